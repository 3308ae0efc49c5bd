// Growable vectors that live in engine heaps.
//
// `a_base_vector` is the engine's one growable array. Its element storage comes
// from the heap that holds the vector object itself (tag 549), so a vector dies
// with its heap. A heap hands out pieces only up to `max_piece` bytes: while the
// elements fit in one segment they are one flat block, beyond that a table of
// equal segments of `per_segment` elements (a power of two) holds them.
//
// Invariants while storage exists: flat exactly when capacity <= per_segment;
// paged tables hold ceil(capacity / per_segment) segments, all full but the
// last. Without storage capacity is 0. Element i lives at storage + i * size
// (flat) or in segment i >> segment_shift at index i & (per_segment - 1).
// No locking: a vector belongs to its heap's owner, which guards it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/store/heap.h"
#include "engine/store/heap_relocation.h"

// The largest piece the heap holding `object` can give (the process-wide
// maximum for no object).
uint32_t heap_max_piece_for_object(const void *object);

class a_base_vector : public HeapObject {
public:
    enum : uint8_t { FLAG_FLAT = 1 };

    // Answers what set_count answered for a non-zero initial count, else 0.
    a_base_vector(uint32_t layout_tag, uint32_t element_size, uint32_t initial_count = 0);
    ~a_base_vector() override;

    // Growth policy: the capacity that holds n elements.
    virtual uint32_t capacity_for(uint32_t n);

    // Makes count = n; answers the new capacity when storage changed, else 0.
    uint32_t set_count(uint32_t n);
    // Makes capacity = max(count, n) regardless of the policy.
    uint32_t set_capacity(uint32_t n);
    void zero_fill();
    void assign(const a_base_vector &source);
    void release();

    void *at(uint32_t i) const {
        if (flags & FLAG_FLAT) return static_cast<char *>(storage) + i * element_size;
        void **table = static_cast<void **>(storage);
        return static_cast<char *>(table[i >> segment_shift]) + (i & (per_segment - 1)) * element_size;
    }
    uint32_t get_count() const { return count; }
    uint32_t get_capacity() const { return capacity; }
    uint32_t get_per_segment() const { return per_segment; }
    uint32_t get_element_size() const { return element_size; }
    bool is_flat() const { return (flags & FLAG_FLAT) != 0; }
    bool has_storage() const { return storage != nullptr; }
    uint32_t segment_count() const;
    // Hands the storage pointers to a heap relocation walk: the flat
    // block, or the segment table and then each segment (through the
    // table as relocated), so the elements can be reached afterwards.
    void relocate_storage(const HeapWordVisitor &visitor);

protected:
    void change_capacity(uint32_t c);
    void allocate(uint32_t c);
    void grow(uint32_t c);
    void shrink(uint32_t c);
    uint32_t segment_elements(uint32_t segment, uint32_t cap) const;

    void *storage = nullptr;
    uint32_t layout_tag;
    uint32_t element_size;
    uint32_t per_segment = 1;
    int32_t segment_shift = 0;
    uint32_t count = 0;
    uint32_t capacity = 0;
    uint32_t max_piece;
    uint8_t flags = FLAG_FLAT;
};

// The largest count a paged vector of `element_size` elements can hold in the
// heap of `object` (max_piece 0: that heap's largest piece).
uint32_t vec_max_count(uint32_t element_size, const void *object, uint32_t max_piece);

// Records of a fixed size.
class a_struct_vector : public a_base_vector {
public:
    a_struct_vector(uint32_t element_size, uint32_t initial_count = 0, uint32_t layout_tag = 1)
        : a_base_vector(layout_tag, element_size, initial_count) {}
};

// Objects compared and told equal through these two virtual operations when a
// pointer vector is searched by equality or sorted without an ordering.
class a_vector_element : public HeapObject {
public:
    virtual int equals(const a_vector_element *other) const { return this == other; }
    virtual int compare(const a_vector_element *other) const;
};

// Vectors of 4-byte pointers.
class a_ptr_vector : public a_base_vector {
public:
    static constexpr uint32_t NOT_FOUND = 0xFFFFFFFFu;
    typedef int (*match_fn)(void *user, void *element);
    typedef void (*each_fn)(void *user, void *element);

    explicit a_ptr_vector(uint32_t initial_count = 0) : a_base_vector(1, 4, initial_count) {}

    void *get(uint32_t i) const { return *static_cast<void **>(at(i)); }
    uint32_t append(void *element);
    // by_equality 1 uses the elements' `equals`; elements must then be non-null.
    uint32_t vec_find(const void *element, uint32_t start, int by_equality) const;
    void *find_first_match(match_fn callback, void *user, uint32_t start) const;
    void vec_for_each(each_fn callback, void *user) const;
    void vec_replace(void *old_element, void *new_element);
    void *vec_set_at(uint32_t index, void *element);
    // Deletes each distinct non-null element once when asked, then frees storage.
    void reset(int delete_elements);
};

class volcano_vector_base : public a_ptr_vector {
public:
    using a_ptr_vector::a_ptr_vector;
};

class volcano_vector : public volcano_vector_base {
public:
    typedef int (*order_fn)(void *a, void *b);

    volcano_vector(uint32_t initial_capacity, int fixed);
    volcano_vector(const volcano_vector &source, int fixed);

    // A volcano vector never shrinks its storage.
    uint32_t capacity_for(uint32_t n) override;

    void *vec_remove_at(uint32_t index);
    void *vec_remove(void *element, int by_equality);
    // Answers 1 on success, 0 when positions are fixed and the place is taken.
    int insert_at(void *element, uint32_t position);
    void vec_sort(order_fn order);

    int32_t positions_fixed;
    order_fn compare = nullptr;
};

// Appends to the vector in `*slot`, creating it (capacity given, in the heap of
// `owner`) when the slot holds none.
void vec_append_creating(void *element, volcano_vector **slot, uint32_t capacity, const void *owner);

// Walks the non-null elements of a pointer vector.
struct vec_iter {
    const a_ptr_vector *vector;
    uint32_t index;
};
void vec_iter_clear(vec_iter *it);
void vec_iter_init(vec_iter *it, const a_ptr_vector *vector);
void *vec_iter_rewind(vec_iter *it);
bool vec_iter_at_end(const vec_iter *it);
void *vec_iter_current(const vec_iter *it);
void *vec_iter_next(vec_iter *it);

// Typed instances that add nothing but their name.
class a_uint32_vector : public a_struct_vector {
public:
    explicit a_uint32_vector(uint32_t n = 0) : a_struct_vector(4, n) {}
    uint32_t &operator[](uint32_t i) { return *static_cast<uint32_t *>(at(i)); }
};
class a_uint16_vector : public a_struct_vector {
public:
    explicit a_uint16_vector(uint32_t n = 0) : a_struct_vector(2, n) {}
    uint16_t &operator[](uint32_t i) { return *static_cast<uint16_t *>(at(i)); }
};
class a_uint64_vector : public a_struct_vector {
public:
    explicit a_uint64_vector(uint32_t n = 0) : a_struct_vector(8, n) {}
    uint64_t &operator[](uint32_t i) { return *static_cast<uint64_t *>(at(i)); }
};
