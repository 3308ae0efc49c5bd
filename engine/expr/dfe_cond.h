// Conditional nodes: dfe_If (child 0 the condition, a predicate; child 1
// the value when it is TRUE; child 2 the value otherwise). IF, searched and
// simple CASE, NULLIF, ifnull and nullable_constant are all built as
// dfe_If nodes (engine/build/dfe_cond_factories.cpp).
//
// The CASE mark (set on nodes built from CASE, simple CASE and NULLIF,
// never cleared, kept by copies, compared by equality) decides an UNKNOWN
// condition: with it the node gives child 2, without it (IF) NULL. So
// IF NULL THEN a ELSE b ENDIF is NULL and CASE WHEN NULL THEN a ELSE b END
// is b. The condition is always evaluated, a branch only when chosen.
#pragma once

#include "engine/expr/dfe_structural.h"

// The CASE mark, one of the class flag bits equality compares.
enum : uint8_t { DFE_IF_CASE_MARK = 0x04 };

class dfe_Conditional : public dfe_NAry {
public:
    using dfe_NAry::dfe_NAry;
    bool EvaluatesAllChildren() const override { return false; }
    bool EvaluatesChildAlways(uint32_t i) const override { return i == 0; }
    bool AcceptsNullArguments() const override { return true; }
};

class dfe_If final : public dfe_Conditional {
    DFE_NODE_KIND(If)
public:
    dfe_If() = default;
    dfe_If(const dfe_If &source, dfe_BuildHeap *heap) : dfe_Conditional(source, heap) {}
    static dfe_If *Create(dfe_BuildHeap *heap);

    // The n-ary Init; nullable when any of the three children is.
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    bool HasCaseMark() const { return (flags & DFE_IF_CASE_MARK) != 0; }
    void SetCaseMark() { flags |= DFE_IF_CASE_MARK; }
    // The condition, then the chosen child: the lower of the two codes; an
    // UNKNOWN condition without the mark gives NULL of the node's type.
    int EvaluateAtBuildTime(dfe_Builder *builder, int flags, a_value &value) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
};
