// Bit vectors, fixed paged arrays and bit-set subsets in engine heaps.
//
// `a_bit_vector` is a growable array of 32-bit words used as a set of bit
// positions (bit p is bit p & 31 of word p >> 5, least significant first),
// flat while its words fit one heap piece and paged beyond, like
// `a_base_vector`. It never shrinks while it has bits; resize(0) frees it.
// `a_paged_array` is created once with its final count. `a_base_subset` and
// its subclasses are sets of positions of an object vector, expressed as a
// bit vector; building a `volcano_vector_subset` over a vector fixes that
// vector's positions. Nothing here locks: the owner (one statement's
// optimizer or executor) does.
#pragma once

#include <stdint.h>

#include "engine/store/heap.h"

class volcano_vector;

class a_bit_vector {
public:
    explicit a_bit_vector(uint32_t bits = 0);
    ~a_bit_vector() { release(); }
    a_bit_vector(const a_bit_vector &) = delete;
    a_bit_vector &operator=(const a_bit_vector &) = delete;

    static void *operator new(size_t size, const void *owner) { return heap_new(owner, 13, size); }
    static void *operator new(size_t size) { return heap_new(nullptr, 13, size); }
    static void operator delete(void *p) { heap_delete(p); }
    static void operator delete(void *p, const void *) { heap_delete(p); }

    // A new bit vector in the heap of `owner`, equal to this one.
    a_bit_vector *clone(const void *owner) const;
    void resize(uint32_t n);
    void assign(const a_bit_vector &source);
    void clear_all();
    void release();

    uint32_t count() const;
    bool is_empty() const { return count() == 0; }
    bool test(uint32_t p) const { return p < bit_count && (word(p >> 5) >> (p & 31) & 1u); }
    void set(uint32_t p) { word(p >> 5) |= 1u << (p & 31); }
    void clear(uint32_t p) { word(p >> 5) &= ~(1u << (p & 31)); }

    uint32_t &word(uint32_t i) const {
        if (flat) return words[i];
        return reinterpret_cast<uint32_t **>(words)[i >> segment_shift][i & segment_mask];
    }
    uint32_t get_bit_count() const { return bit_count; }
    uint32_t get_word_count() const { return word_count; }
    bool is_flat() const { return flat != 0; }
    uint32_t words_per_segment() const { return uint32_t(segment_mask) + 1; }

    // Grows the storage to at least w words (new words cleared).
    void ensure_words(uint32_t w);

private:
    void allocate(uint32_t w);
    void grow(uint32_t w);
    uint32_t max_words() const;

    uint32_t *words = nullptr;
    uint32_t bit_count = 0;
    uint32_t word_count = 0;
    uint32_t flat = 1;
    uint16_t segment_shift = 0;
    uint16_t segment_mask = 0;
    uint32_t max_piece;
};

// A fixed-size array, one heap piece when it fits, else a header with a table
// of pages. Elements start zeroed.
struct a_paged_array {
    uint32_t user_word;
    uint32_t element_size;
    uint32_t per_page;
    uint32_t page_shift;
    uint32_t count;
    uint32_t bit_count;
    uint32_t single;

    static a_paged_array *create(const void *owner, uint16_t tag, uint32_t user_word, uint32_t element_size,
                                 uint32_t count);
    static a_paged_array *create_bits(const void *owner, uint32_t bits, uint16_t tag = 14);
    static uint32_t max_elements(uint32_t element_size, const void *object);

    void *at(uint32_t i) {
        uint32_t off = (i & (per_page - 1)) * element_size;
        if (single) return reinterpret_cast<char *>(this + 1) + i * element_size;
        return static_cast<char *>(pages()[i >> page_shift]) + off;
    }
    void clear();
    void free_pages();
    uint32_t page_count() const { return count / per_page + (count % per_page != 0); }
    uint32_t unite_count(a_paged_array *other);

private:
    void **pages() { return reinterpret_cast<void **>(this + 1); }
};

class a_base_subset : public HeapObject {
public:
    explicit a_base_subset(uint32_t n);
    explicit a_base_subset(a_bit_vector *adopted);
    explicit a_base_subset(const a_base_subset *other);
    ~a_base_subset() override;

    virtual int add(uint32_t position);
    virtual void remove(uint32_t position);
    virtual int intersects(const a_base_subset *other) const;
    virtual uint32_t count_not_in(const a_base_subset *other) const;
    virtual uint32_t count_common(const a_base_subset *other) const;
    virtual int contains(const a_base_subset *other) const;
    virtual int is_within(const a_base_subset *other) const;
    virtual void unite(const a_base_subset *other);
    virtual void intersect(const a_base_subset *other);
    virtual void assign_intersection(const a_base_subset *a, const a_base_subset *b);
    virtual void subtract(const a_base_subset *other);
    virtual int equals(const a_base_subset *other) const;
    virtual void resize(uint32_t n);

    uint32_t count() const { return bits ? bits->count() : 0; }
    bool has(uint32_t position) const { return bits && bits->test(position); }
    a_bit_vector *get_bits() const { return bits; }

protected:
    a_bit_vector *bits;
    uint8_t owns_bits;
};


class volcano_vector_subset : public a_base_subset {
public:
    explicit volcano_vector_subset(volcano_vector *set);
    explicit volcano_vector_subset(const volcano_vector_subset *other);

    volcano_vector *set;
};

typedef void (*subset_each_fn)(void *element, void *user);

int subset_add_creating(uint32_t position, volcano_vector_subset **slot, volcano_vector *set, const void *owner);
void subset_unite_creating(const a_base_subset *other, volcano_vector_subset **slot, volcano_vector *set,
                           const void *owner);
int base_subset_add_creating(uint32_t position, a_base_subset **slot, const void *owner);
int subset_add_element(void *element, volcano_vector_subset **slot, volcano_vector *set, const void *owner);
void subset_rebind(volcano_vector_subset *subset, volcano_vector *set);
void subset_assign(volcano_vector_subset *subset, const volcano_vector_subset *other);
void subset_fill(volcano_vector_subset *subset);
void subset_for_each(const volcano_vector_subset *subset, subset_each_fn callback, void *user = nullptr);

// Walks the members of a subset in ascending order, four bits at a time
// through a five-entry cache.
struct subset_member_iter {
    const a_base_subset *subset;
    uint32_t end;
    uint32_t word;
    uint32_t cache[5];
    uint8_t index;
};
// Positions the iterator on the first member; answers false for an empty walk.
bool subset_iter_start(subset_member_iter *it, const a_base_subset *subset);
bool subset_iter_at_end(const subset_member_iter *it);
uint32_t subset_iter_current(const subset_member_iter *it);
void subset_iter_advance(subset_member_iter *it);
