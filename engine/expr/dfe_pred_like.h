// The LIKE predicate `dfe_PredLike` (string, pattern and the compiled
// pattern as its three children; the collation it matches under). The
// compiled pattern is a pattern-compile node (`dfe_RegexpCompile`,
// dfe_regexp_compile.h) over the pattern and, when the LIKE has an ESCAPE
// clause, the escape; a constant pattern and escape fold it into the
// compiled pattern while building. "No escape" is the absence of the escape
// child, never a byte: a pattern or an escape holding byte 0 means what it
// says.
//
// Matching at build time compiles the pattern with the LIKE compiler of
// utils/etc under the node's collation (the compile kernels of
// engine/build/dfe_pattern_kernels.h) and matches the string as the
// machine's LIKE does: NULL string, pattern or escape give UNKNOWN; an
// escape that is not exactly one byte raises 492.
#pragma once

#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_pred.h"
#include "engine/expr/dfe_regexp_compile.h"

class UTCollationImplementationBase;

enum : uint32_t { DFE_OP_LIKE = 96 };
enum : int { DFE_ERR_LIKE_ESCAPE = 492 };  // SQLCODE -629

// 1 match, 0 none, -1 UNKNOWN (a NULL operand), -2 failed with an error
// pending. escape none: no escape.
int dfe_like_truth(const UTCollationImplementationBase *collation, const a_value &string, const a_value &pattern,
                   const a_value *escape);

class dfe_PredLike final : public dfe_PredSimple {
    DFE_NODE_KIND(PredLike)
public:
    // A bare node (all fields none, three children).
    static dfe_PredLike *Create(dfe_BuildHeap *heap);
    dfe_PredLike(const dfe_PredLike &source, dfe_BuildHeap *heap);

    // The children from the record; nullable when one is.
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    uint32_t ChildCount() const override { return 3; }
    dfe_Base **GetChild(uint32_t i) override {
        return i == 0 ? &string : i == 1 ? &pattern : i == 2 ? &compiledPattern : nullptr;
    }
    int FoldLevel(int) override { return 3; }
    int GetCategory() const override { return DFCAT_LIKE; }
    // The match when the string, the pattern and the compiled pattern are
    // known; UNKNOWN as soon as the string or the pattern is NULL (and for
    // a NULL compiled pattern, a NULL escape's).
    int EvaluateAtBuildTime(dfe_Builder *builder, int flags, a_value &value) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    // The escape node of a compiled pattern not folded yet (none: no
    // escape, or the pattern is compiled already).
    dfe_Base *Escape() const;
    // "LIKE".
    static const a_dfe_meta *Meta();

    dfe_Base *string = nullptr;
    dfe_Base *pattern = nullptr;
    dfe_Base *compiledPattern = nullptr;
    const UTCollationImplementationBase *collation = nullptr;

    dfe_PredLike() { childCount = 3; }
};
