// The expression node base as the catalog's expression lists see it, and
// the expression row: a vector of node pointers in a heap (tag 8) that
// frees its element storage, never the nodes.
#pragma once

#include <stdint.h>

#include "utils/containers/a_base_vector.h"

// Bit 0 of an aggregate's flag word: the aggregate qualifies where a
// CHECK constraint's condition is judged (the all-qualify test).
enum : uint32_t { DFE_AGGREGATE_QUALIFIES = 0x01 };

class dfe_Base {
public:
    virtual ~dfe_Base() = default;
    // Whether the node is an aggregate that is not a window aggregate.
    virtual bool IsNonWindowAggregate() const { return false; }
    // An aggregate node's flag word (0 for other nodes).
    virtual uint32_t AggregateFlags() const { return 0; }
};

enum : uint16_t { HEAP_TAG_DFE_ROW = 8 };

class a_dfe_row_base : public a_ptr_vector {
public:
    using a_ptr_vector::a_ptr_vector;
};

class a_dfe_row : public a_dfe_row_base {
public:
    // A row of count empty slots in the heap of the anchor; none when it
    // cannot be made.
    static a_dfe_row *create(const void *heap_anchor, uint32_t count);
    static void destroy(a_dfe_row *row);
    dfe_Base *node(uint32_t i) const { return static_cast<dfe_Base *>(get(i)); }
    void set_node(uint32_t i, dfe_Base *e) { vec_set_at(i, e); }

private:
    explicit a_dfe_row(uint32_t count) : a_dfe_row_base(count) {}
};
