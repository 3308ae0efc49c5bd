// Built-in call nodes: dfe_Builtin, the n-ary base of every call of a
// built-in function (its descriptor names the built-in, its children are
// the arguments), and dfe_BuiltinNop, the pass-through node that gives an
// expression a second identity: it has the exact domain of its one child,
// hashes like it, and equivalence looks through it.
//
// Built so far: these two classes, as Duplicate needs them. The other call
// nodes (function, cast, GREATER and LESSER, COALESCE, ARGN) are not built
// yet.
#pragma once

#include "engine/expr/dfe_structural.h"

class dfe_Builtin : public dfe_NAry {
public:
    using dfe_NAry::dfe_NAry;
    // The n-ary hash XOR the descriptor's id.
    uint32_t ComputeHash() override;
    bool IsBuiltin(int id) const override { return meta != nullptr && meta->id == id; }
};

// Copies a domain into the node's (the result takes an argument's exact
// domain).
void dfe_set_domain(dfe_Base *node, const a_dfe_domain &d);

class dfe_BuiltinNop : public dfe_Builtin {
    DFE_NODE_KIND(BuiltinNop)
public:
    // A pass-through node over the child in the heap, with the descriptor
    // (the internal "dfe_NOP" when none is given); not adopted.
    static dfe_BuiltinNop *Wrap(dfe_BuildHeap *heap, dfe_Base *child, const a_dfe_meta *descriptor = nullptr);
    dfe_BuiltinNop(const dfe_BuiltinNop &source, dfe_BuildHeap *heap) : dfe_Builtin(source, heap) {}

    int FoldLevel(int) override { return 3; }
    uint32_t ComputeHash() override;  // the child's hash
    // The value of argument 0; exact.
    int ComputeAtBuildTime(dfe_Builder *builder, a_value &value, const dfv_Row *arguments) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    // "dfe_NOP": result domain 0, arguments 22, 22, 22, 22, id 253.
    static const a_dfe_meta *NopMeta();

private:
    dfe_BuiltinNop() = default;
};
