// The predicate policy: the first of the code generator's three policies
// (predicate, stack, generate) in the one walk of a root. Its Enter of every
// node runs before the node's children are entered and hands the jump
// records of dfe_pred_jumps.h down the tree: the three-valued decision of
// every predicate, the NOT, IS TRUTH, AND and OR rewrites, and the targets
// of an IF whose condition is compiled here. Between and Leave do nothing;
// Enter always accepts.
//
// The records live in the label record (dfe_JumpLabels) that the prepare
// walk gave every predicate and IF node; the policy and the generate policy
// copy them to a dfe_PredTargets, work on the copy and write it back.
#pragma once

#include "engine/build/dfe_policy.h"
#include "engine/machine/dfe_pred_jumps.h"

struct dfe_JumpLabels;
struct dfe_ValueLocation;
struct dfm_Emitter;
class dfm_ByteMachine;

// The label record of a prepared node, or none (outside the compile, or a
// node that is neither a predicate nor an IF).
dfe_JumpLabels *dfm_labelsOf(const dfe_Base *node);
void dfm_loadTargets(const dfe_JumpLabels *labels, dfe_PredTargets &t);
void dfm_storeTargets(const dfe_PredTargets &t, dfe_JumpLabels *labels);
// Whether an IS NULL is one "pred_null_opt" over the value location of its
// operand (not compiled here, bound, not a constant) with its jump record
// as the policy left it: then nothing goes on the value stack for it. The
// location is given back when at is not none.
bool dfm_isNullTestedInPlace(dfm_ByteMachine *machine, dfe_Base *node, dfe_ValueLocation *at);

class dfe_PredPolicy : public dfe_VisitorPolicy {
public:
    explicit dfe_PredPolicy(dfm_Emitter *e) : emitter(e) {}

    int EnterBase(dfe_Base *, dfe_Base *) override { return 1; }
    int BetweenBase(dfe_Base *, dfe_Base *, int) override { return 0; }
    int LeaveBase(dfe_Base *, dfe_Base *) override { return 0; }

    int EnterIf(dfe_Base *node, dfe_Base *parent) override;
    int EnterPred(dfe_Base *node, dfe_Base *parent) override;
    int EnterPredNot(dfe_Base *node, dfe_Base *parent) override;
    int EnterPredIsTruth(dfe_Base *node, dfe_Base *parent) override;
    int EnterPredAnd(dfe_Base *node, dfe_Base *parent) override;
    int EnterPredOr(dfe_Base *node, dfe_Base *parent) override;
    int EnterPredMonitorBase(dfe_Base *node, dfe_Base *parent) override;

    dfm_Emitter *emitter;
};
