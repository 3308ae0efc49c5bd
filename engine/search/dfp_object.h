// The optimizer's predicate object as expression nodes and the expression
// builder see it until plan search is built: an extra of kind 1 on its
// predicate node that can drop its references to optimizer objects
// (operation 5), answers the optimizer predicate it stands for (operation
// 6), names its class by kind code, and keeps the node, the parse node it
// came from and the estimate fields the printer and the LIKE rewrite read;
// the expression listing also reads its second link, its truth value and
// its answer for a quantifier. The dfp_ classes implement it and the builder creates them through
// dfe_dfpHooks (engine/build/dfe_dfp.h); tests use stand-ins.
#pragma once

#include <stdint.h>

#include "engine/expr/dfe_extra.h"

struct pa_Node;
class qog_Quantifier;

// The class kind codes of the optimizer predicates.
enum : int {
    DFP_KIND_PLAIN = 0,
    DFP_KIND_AND = 1,
    DFP_KIND_BETWEEN = 2,
    DFP_KIND_BLOOM_FILTER = 3,
    DFP_KIND_COMPARES = 4,
    DFP_KIND_EXISTS = 5,
    DFP_KIND_ANY = 6,
    DFP_KIND_ALL = 7,
    DFP_KIND_IS_NULL = 8,
    DFP_KIND_TRUTH = 9,
    DFP_KIND_IN = 10,
    DFP_KIND_IS_TRUE = 11,
    DFP_KIND_IS_FALSE = 12,
    DFP_KIND_IS_UNKNOWN = 13,
    DFP_KIND_LIKE = 14,
    DFP_KIND_LIKE_PREFIX = 15,
    DFP_KIND_NOT = 16,
    DFP_KIND_OR = 17,
};
// Flag byte bit 2: the predicate counts as selectivity 1.0.
enum : uint8_t { DFP_FLAG_SELECTIVITY_ONE = 0x04 };

// An estimate record: a selectivity and the flags saying where it came
// from (31 all sources, else bits 1 Guess ... 256 Computed, 512 Bounded).
struct dfp_Estimate {
    double selectivity;
    uint16_t source;
};

class dfp_Object : public a_dfe_extra {
public:
    dfp_Object() : a_dfe_extra(DFE_EXTRA_OPTIMIZER_PREDICATE) {}
    virtual void DropOptimizerReferences() = 0;
    virtual dfp_Object *OptimizerPredicate() { return this; }
    virtual int DfpKind() const = 0;
    // Recomputes the estimate from the operands' (an AND over new operands,
    // say); the optimizer's classes do, the stand-ins keep what they hold.
    virtual void EstimateFromOperands() {}
    // The optimizer's truth value of the predicate (1 TRUE, 0 FALSE, -1
    // UNKNOWN) and its one-byte answer for a quantifier the predicate's
    // operand reads; what they mean is the optimizer's. Without an
    // optimizer class: UNKNOWN and 0.
    virtual int TruthValue() const { return -1; }
    virtual uint8_t QuantifierAnswer(qog_Quantifier *quantifier) const {
        (void)quantifier;
        return 0;
    }

    dfe_Base *expression = nullptr;         // the predicate node
    const pa_Node *parseNode = nullptr;     // the parse node it was built from
    uint8_t flagByte = 0;
    dfp_Estimate estimate{1.0, 31};
    const dfp_Estimate *alternative = nullptr;  // read in place of estimate when set
    const void *secondLink = nullptr;           // the optimizer's; none while it keeps none
};
