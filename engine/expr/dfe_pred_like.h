// The LIKE predicate `dfe_PredLike` (string, pattern and the compiled
// pattern as its three children; the collation it matches under) and the
// pattern-compile node `dfe_RegexpCompile` (the pattern and, when the LIKE
// has an ESCAPE clause, the escape; its value is the compiled program,
// "binary"). "No escape" is the absence of the escape child, never a byte:
// a pattern or an escape holding byte 0 means what it says.
//
// Matching at build time (`dfe_like_truth`) compiles the pattern with the
// LIKE compiler of utils/etc under the node's collation and runs it over
// the string: NULL string, pattern or escape give UNKNOWN; an escape that is
// not exactly one byte raises 492.
#pragma once

#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_pred.h"

class UTCollationImplementationBase;

enum : uint32_t { DFE_OP_LIKE = 96, DFE_OP_LIKE_COMPILE = 97 };
enum : int { DFE_ERR_LIKE_ESCAPE = 492 };  // SQLCODE -629

// 1 match, 0 none, -1 UNKNOWN (a NULL operand), -2 failed with an error
// pending. escape none: no escape.
int dfe_like_truth(const UTCollationImplementationBase *collation, const a_value &string, const a_value &pattern,
                   const a_value *escape);

class dfe_RegexpCompile final : public dfe_Builtin {
    DFE_NODE_KIND(RegexpCompile)
public:
    // Over the pattern and the escape (none: no escape), initialised, not
    // adopted; patternBytes and the collation from the pattern's domain.
    static dfe_RegexpCompile *Create(dfe_Builder *builder, dfe_Base *pattern, dfe_Base *escape);
    dfe_RegexpCompile(const dfe_RegexpCompile &source, dfe_BuildHeap *heap);

    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    // The compiled program is the machine's; nothing to fold here.
    int EvaluateAtBuildTime(dfe_Builder *, int, a_value &) override { return 1; }
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    dfe_Base *Pattern() { return Child(0); }
    dfe_Base *Escape() { return ChildCount() > 1 ? Child(1) : nullptr; }
    // "LIKE_COMP".
    static const a_dfe_meta *Meta();

    uint32_t patternBytes = 0;
    const UTCollationImplementationBase *collation = nullptr;

    dfe_RegexpCompile() = default;
};

// 254 for a long pattern type, else twice the length plus 2 below 127, else
// 254.
uint32_t dfe_regexp_pattern_bytes(const a_dfe_domain &pattern);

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
    // The match when string, pattern and escape are known; UNKNOWN as soon
    // as the string or the pattern is NULL.
    int EvaluateAtBuildTime(dfe_Builder *builder, int flags, a_value &value) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    // The escape node of the compiled pattern (none: no escape).
    dfe_Base *Escape() const;
    // "LIKE".
    static const a_dfe_meta *Meta();

    dfe_Base *string = nullptr;
    dfe_Base *pattern = nullptr;
    dfe_Base *compiledPattern = nullptr;
    const UTCollationImplementationBase *collation = nullptr;

    dfe_PredLike() { childCount = 3; }
};
