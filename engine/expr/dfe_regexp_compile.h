// The pattern-compile node `dfe_RegexpCompile`: the pattern (and, for the
// LIKE form, the escape when the LIKE has an ESCAPE clause) as its
// children; its value is the compiled pattern, "binary". Operation 97
// compiles a LIKE pattern with its escape, 98 a PATINDEX pattern (searched
// for, no escape). The node folds: a constant pattern (and escape) is
// compiled once while building, by the kernels of
// engine/build/dfe_pattern_kernels.h, into the compiled pattern the machine
// itself makes. A constant pattern the compiler refuses (492, 491, 515) is
// not folded: the node stays, and the machine raises the compiler's error
// when the statement runs and compiles it, as it does for a pattern known
// only then. A NULL operand gives a NULL compiled pattern.
//
// Nodes are made by the pattern-compile factory (`dfe_FactoryRegexpCompile`,
// engine/build/dfe_regexp_factory.h), which takes `patternBytes` and
// `collation` from the pattern operand.
#pragma once

#include "engine/expr/dfe_builtin.h"

class UTCollationImplementationBase;

enum : uint32_t { DFE_OP_LIKE_COMPILE = 97, DFE_OP_SEARCH_COMPILE = 98 };

class dfe_RegexpCompile final : public dfe_Builtin {
    DFE_NODE_KIND(RegexpCompile)
public:
    // The factory's creation function: a bare node, patternBytes 0.
    static dfe_Base *Create(dfe_BuildHeap *heap);
    dfe_RegexpCompile(const dfe_RegexpCompile &source, dfe_BuildHeap *heap);

    // The n-ary Init; nullable.
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    int FoldLevel(int) override { return 3; }
    // The compile kernel of the node's operation over the pattern (and the
    // escape) with the node's pattern size and collation: 3; 1 (the
    // compiler's error cleared) for a pattern it refuses.
    int ComputeAtBuildTime(dfe_Builder *builder, a_value &value, const dfv_Row *arguments) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    dfe_Base *Pattern() { return ChildCount() > 0 ? Child(0) : nullptr; }
    dfe_Base *Escape() { return ChildCount() > 1 ? Child(1) : nullptr; }

    uint32_t patternBytes = 0;
    const UTCollationImplementationBase *collation = nullptr;

    dfe_RegexpCompile() = default;
};

// 254 for a long pattern type, else twice the length plus 2 below 127, else
// 254.
uint32_t dfe_regexp_pattern_bytes(const a_dfe_domain &pattern);
