// The structural node classes that give every concrete node its shape:
// dfe_Leaf (no children), dfe_Unary (one), dfe_Binary (two) and dfe_NAry
// (a row of children in the node's heap). They own the child storage (never
// the children), attach the children of the build record in Init, derive
// the nullable flag from them, and copy them when a node is cloned: unary
// and binary nodes clone their operands (sharing what Clone shares), an
// n-ary node takes a new row holding the same child nodes. And
// dfe_PresWrite, the unary node that writes one result column to the
// client.
//
// Children are replaced in place only (through GetChild or SetChild, or by
// ResolveReplacedChildren); childCount always equals ChildCount().
#pragma once

#include "engine/expr/dfe_base.h"

class dfe_Leaf : public dfe_Base {
public:
    dfe_Leaf() = default;
    dfe_Leaf(const dfe_Leaf &source, dfe_BuildHeap *heap) : dfe_Base(source, heap) {}
};

class dfe_Unary : public dfe_Base {
public:
    dfe_Unary() { childCount = 1; }
    explicit dfe_Unary(dfe_Base *operand) : child(operand) { childCount = 1; }
    // The operand cloned with sharing.
    dfe_Unary(const dfe_Unary &source, dfe_BuildHeap *heap);

    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    uint32_t ChildCount() const override { return 1; }
    dfe_Base **GetChild(uint32_t) override { return &child; }  // every index
    virtual void SetChild(uint32_t, dfe_Base *node) { child = node; }

    dfe_Base *child = nullptr;
};

class dfe_Binary : public dfe_Base {
public:
    dfe_Binary() { childCount = 2; }
    dfe_Binary(const dfe_Binary &source, dfe_BuildHeap *heap);

    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    uint32_t ChildCount() const override { return 2; }
    dfe_Base **GetChild(uint32_t i) override { return i == 0 ? &left : i == 1 ? &right : nullptr; }
    virtual void SetChild(uint32_t i, dfe_Base *node);

    dfe_Base *left = nullptr;
    dfe_Base *right = nullptr;
};

class dfe_NAry : public dfe_Base {
public:
    dfe_NAry() = default;
    explicit dfe_NAry(a_dfe_row *row);
    // A new row in the heap with the same child nodes.
    dfe_NAry(const dfe_NAry &source, dfe_BuildHeap *heap);
    // Frees the row, never the children.
    ~dfe_NAry() override;

    // Makes the row from the record when the node has none (a node with
    // more than four children must have its row already).
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    uint32_t ChildCount() const override { return children ? children->get_count() : 0; }
    // No bounds check beyond the row: i must be below the count.
    dfe_Base **GetChild(uint32_t i) override {
        return children && i < children->get_count() ? static_cast<dfe_Base **>(children->at(i)) : nullptr;
    }
    virtual void SetChild(uint32_t i, dfe_Base *node);

    a_dfe_row *children = nullptr;
};

// Writes its child's value as one result column of the client.
class dfe_PresWrite : public dfe_Unary {
    DFE_NODE_KIND(PresWrite)
public:
    dfe_PresWrite() = default;
    dfe_PresWrite(int32_t type, const void *output_column) : presentationType(type), column(output_column) {}
    // The blank-padding flag is copied with the rest: a cloned writer pads
    // as its source does.
    dfe_PresWrite(const dfe_PresWrite &source, dfe_BuildHeap *heap);

    // Pads fixed-length character values when the statement's ansi_blanks
    // option is on and the database pads.
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    bool EqualShallow(dfe_Base *, int) override { return false; }  // two writers are never equal
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    // The class's internal descriptor "dfe_PresWrite" (id 253, never
    // registered).
    static const a_dfe_meta *Meta();

    int32_t presentationType = 0;
    const void *column = nullptr;  // the presentation's output column (not owned)
    int32_t padBlanks = 0;
};
