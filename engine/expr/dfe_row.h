// Expression collections. `a_dfe_row` is an ordered vector of expression
// pointers (an n-ary node's children, a select list, a call's arguments);
// `a_dfe_set` a vector of distinct expressions whose members remember their
// position in every set that holds them (in their optimizer extra), so a
// membership test costs no search and positions never move (a removed
// member leaves a null slot); `a_dfe_subset` a bit set over a set's
// positions; `dfe_dict` a small hash dictionary of expressions that finds an
// equivalent expression or a predicate implying another. The collections
// hold pointers only: they never own or free the expressions. Rows and sets
// live in a heap under tag 8, subsets under tag 476, dictionary keys under
// tag 383. One task uses them at a time; nothing locks.
#pragma once

#include <stdint.h>

#include "engine/optimizer/volcano_dict.h"
#include "utils/containers/a_base_vector.h"
#include "utils/containers/a_bit_vector.h"

class dfe_Base;

enum : uint16_t { HEAP_TAG_DFE_ROW = 8 };

// The pointer-vector operations of expression vectors.
class a_dfe_row_base : public a_ptr_vector {
public:
    using a_ptr_vector::a_ptr_vector;
    dfe_Base *node(uint32_t i) const { return static_cast<dfe_Base *>(get(i)); }
    void set_node(uint32_t i, dfe_Base *e) { vec_set_at(i, e); }

    // Index of the first element at or after start equal to the pointer; -1.
    int32_t find_ptr_from(const void *p, uint32_t start) const;
    bool contains_ptr(const void *p) const { return find_ptr_from(p, 0) >= 0; }
    void add_ptr_unique(void *p);
    void *append_ptr(void *p);
    // Appends every element of the other vector in order; the last one
    // appended (none for an empty vector).
    void *append_all(const a_ptr_vector &other);
    void append_all_unique(const a_ptr_vector &other);
    // The non-null elements to the front, in order; the count their number.
    void compact_ptrs();
    bool has_duplicate_ptrs() const;
};

class a_dfe_row : public a_dfe_row_base {
public:
    // A row of count empty slots in the heap of the anchor; none when it
    // cannot be made.
    static a_dfe_row *create(const void *heap_anchor, uint32_t count);
    static void destroy(a_dfe_row *row);
    // New rows in the heap holding elements of a row: all, the first n,
    // from start on, start to end - 1 (*after: the position after the last
    // copied), the non-null ones, and start to end - 1 (or the first n)
    // each taken once.
    static a_dfe_row *copy(const a_dfe_row &row, const void *heap_anchor);
    static a_dfe_row *copy_first(const a_dfe_row &row, const void *heap_anchor, uint32_t n);
    static a_dfe_row *copy_from(const a_dfe_row &row, const void *heap_anchor, uint32_t start);
    static a_dfe_row *copy_range(const a_dfe_row &row, const void *heap_anchor, uint32_t start, uint32_t end,
                                 uint32_t *after = nullptr);
    static a_dfe_row *copy_non_null(const a_dfe_row &row, const void *heap_anchor);
    static a_dfe_row *copy_range_unique(const a_dfe_row &row, const void *heap_anchor, uint32_t start, uint32_t end);
    static a_dfe_row *copy_first_unique(const a_dfe_row &row, const void *heap_anchor, uint32_t n);

private:
    explicit a_dfe_row(uint32_t count) : a_dfe_row_base(count) {}
};

class a_dfe_set : public a_dfe_row_base {
public:
    // 0 when the element matches the expression.
    typedef int (*comparator_fn)(dfe_Base *element, dfe_Base *expression);

    static a_dfe_set *create(const void *heap_anchor, uint32_t initial_capacity);
    static void destroy(a_dfe_set *set);
    // Members' extras forget the set.
    ~a_dfe_set() override;
    // Grows exactly to what is asked.
    uint32_t capacity_for(uint32_t n) override;

    // The position recorded in the expression's optimizer extra (made when
    // it has none), else the first match from start; -1.
    int32_t find(dfe_Base *expression, uint32_t start);
    // Nulls the member's slot and drops its record; its position or -1.
    int32_t remove(dfe_Base *expression);

    comparator_fn comparator = nullptr;

private:
    explicit a_dfe_set(uint32_t initial_capacity);
};

// The expression's position in *holder's set, adding it (and making the
// set in the heap with the capacity when there is none) when absent.
int32_t dfe_set_add(dfe_Base *expression, a_dfe_set **holder, uint32_t initial_capacity, const void *heap_anchor);

class a_dfe_subset : public a_base_subset {
public:
    // As many positions as the set has elements (none for no set).
    explicit a_dfe_subset(a_dfe_set *over);
    explicit a_dfe_subset(const a_dfe_subset *other);
    static a_dfe_subset *create(const void *heap_anchor, a_dfe_set *over);

    a_dfe_set *set;
};

// Keys (expression, hash modulo 20) to expressions.
class dfe_dict : public volcano_dict {
public:
    enum : uint16_t { BUCKETS = 20 };
    explicit dfe_dict(uint16_t buckets = BUCKETS);
    // Destroys the keys it holds.
    ~dfe_dict() override;
};

void dfe_dict_add(dfe_dict *dict, dfe_Base *expression, uint32_t hash);
bool dfe_dict_contains(const dfe_dict *dict, dfe_Base *expression, uint32_t hash);
// An entry of the expression's bucket with the same hash that the
// expression is equivalent to; with a set, a member of the set first, else
// the last candidate that has an optimizer extra.
dfe_Base *dfe_dict_find_equivalent(const dfe_dict *dict, dfe_Base *expression, const a_dfe_set *set);
// The first entry of the predicate's sarg-key bucket with the same key
// that the predicate's range implies.
dfe_Base *dfe_dict_find_implying(const dfe_dict *dict, dfe_Base *predicate);
