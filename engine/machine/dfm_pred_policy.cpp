// The predicate policy (see dfm_pred_policy.h).
#include "engine/machine/dfm_pred_policy.h"

#include <vector>

#include "engine/build/dfe_compile_set.h"
#include "engine/build/dfe_value_location.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_cond.h"
#include "engine/machine/dfm_compile.h"

// Answers null for a null node, for a node without a compile extra and for an extra that holds no
// label record, so callers need just one test before they touch the labels.
dfe_JumpLabels *dfm_labelsOf(const dfe_Base *node) {
    const a_dfe_comp_extra *e = node != nullptr ? dfe_comp_extra(node) : nullptr;
    return e != nullptr ? e->predTargets : nullptr;
}

namespace {

// The target slots are positional: 0 true, 1 false, 2 unknown, 3 always. store_record must keep
// the same order, or a record that is loaded and written back would have its branches swapped.
void load_record(const dfe_JumpGroup &g, dfe_JumpRecord &r) {
    r.onTrue = g.targets[0];
    r.onFalse = g.targets[1];
    r.onUnknown = g.targets[2];
    r.onAlways = g.targets[3];
    r.actions = g.flags;
    r.mode = g.more;
}

void store_record(const dfe_JumpRecord &r, dfe_JumpGroup &g) {
    g.targets[0] = r.onTrue;
    g.targets[1] = r.onFalse;
    g.targets[2] = r.onUnknown;
    g.targets[3] = r.onAlways;
    g.flags = r.actions;
    g.more = r.mode;
}

// The records of a node and of its predicate children, copied out for one
// rewrite and written back when it is done. A child without a label record
// (none is a predicate but may not be prepared) gets a scratch record.
struct Family {
    // The node must not be null, since its child count is read here. When the node itself has no
    // labels, own is not loaded and must not be used; the callers test for that first.
    explicit Family(dfe_Base *n) : node(n), labels(dfm_labelsOf(n)) {
        if (labels != nullptr) dfm_loadTargets(labels, own);
        const uint32_t count = n->ChildCount();
        kids.resize(count);
        kidLabels.resize(count);
        ptrs.resize(count);
        for (uint32_t i = 0; i < count; ++i) {
            kidLabels[i] = dfm_labelsOf(n->Child(i));
            if (kidLabels[i] != nullptr)
                dfm_loadTargets(kidLabels[i], kids[i]);
            else
                kids[i].Init();
            // These pointers reach into kids, which is sized once above. Resizing kids after this
            // point would leave them dangling.
            ptrs[i] = &kids[i];
        }
    }
    // Writes back on every way out of the scope. The records are thus in the labels when an Enter
    // method returns, before the walk enters the children, and each child loads the targets its
    // parent has just given it.
    ~Family() {
        if (labels != nullptr) dfm_storeTargets(own, labels);
        for (size_t i = 0; i < kids.size(); ++i)
            if (kidLabels[i] != nullptr) dfm_storeTargets(kids[i], kidLabels[i]);
    }
    Family(const Family &) = delete;
    Family &operator=(const Family &) = delete;

    bool ok() const { return labels != nullptr && !kids.empty(); }
    bool mayBeNull() const { return node->IsNullable(); }

    dfe_Base *node;
    dfe_JumpLabels *labels;
    dfe_PredTargets own;
    std::vector<dfe_PredTargets> kids;
    std::vector<dfe_JumpLabels *> kidLabels;
    std::vector<dfe_PredTargets *> ptrs;
};

}  // namespace

// The node must not be null. The answer depends on the jump record as it stands now, so asking
// before the policy has entered the node can give another result. The location is written to at
// only when the answer is true.
bool dfm_isNullTestedInPlace(dfm_ByteMachine *machine, dfe_Base *node, dfe_ValueLocation *at) {
    dfe_Base *operand = node->Child(0);
    const dfe_JumpLabels *labels = dfm_labelsOf(node);
    // The operand's location is asked for only once it is known that this machine does not compile
    // the operand.
    if (operand == nullptr || labels == nullptr || dfm_isCompiledHere(operand, machine)) return false;
    const dfe_ValueLocation l = dfm_valueLocation(machine, operand);
    if (!l.Bound() || l.Kind() == DFE_LOC_CONSTANT) return false;
    dfe_PredTargets t;
    dfm_loadTargets(labels, t);
    if (!dfe_PredIsNullShortcutFits(t, false)) return false;
    if (at != nullptr) *at = l;
    return true;
}

// Group 0 is the node's own record and group 1 the inner one; dfm_storeTargets mirrors this
// layout.
void dfm_loadTargets(const dfe_JumpLabels *labels, dfe_PredTargets &t) {
    t.doneLabel = labels->lead;
    load_record(labels->groups[0], t.own);
    load_record(labels->groups[1], t.inner);
}

void dfm_storeTargets(const dfe_PredTargets &t, dfe_JumpLabels *labels) {
    labels->lead = t.doneLabel;
    store_record(t.own, labels->groups[0]);
    store_record(t.inner, labels->groups[1]);
}

int dfe_PredPolicy::EnterIf(dfe_Base *node, dfe_Base *) {
    // An IF outside the region is loaded: it has no record and nothing
    // below it is compiled.
    Family f(node);
    if (f.labels == nullptr || f.kids.empty()) return 1;
    // A condition without labels is passed as null, not as its scratch record, so the rewrite can
    // tell that there is nothing to hand targets to. The other children's records go back as they
    // were loaded.
    dfe_PredTargets *condition = f.kidLabels[0] != nullptr ? f.ptrs[0] : nullptr;
    dfe_PredRewrites::If(emitter, f.own, static_cast<dfe_If *>(node)->HasCaseMark(), condition);
    return 1;
}

// No child record is touched, so a plain copy does instead of a Family. Only t.own is decided; the
// inner record and the done label return unchanged.
int dfe_PredPolicy::EnterPred(dfe_Base *node, dfe_Base *) {
    if (dfe_JumpLabels *l = dfm_labelsOf(node)) {
        dfe_PredTargets t;
        dfm_loadTargets(l, t);
        dfe_PredRewrites::ThreeValuedDecision(t.own, node->IsNullable());
        dfm_storeTargets(t, l);
    }
    return 1;
}

int dfe_PredPolicy::EnterPredNot(dfe_Base *node, dfe_Base *parent) {
    Family f(node);
    if (!f.ok()) return EnterPred(node, parent);
    // Both records are changed in place in the Family's copies; its destructor carries them to the
    // labels.
    dfe_PredRewrites::Not(f.own, f.mayBeNull(), f.kids[0]);
    return 1;
}

int dfe_PredPolicy::EnterPredIsTruth(dfe_Base *node, dfe_Base *parent) {
    Family f(node);
    if (!f.ok()) return EnterPred(node, parent);
    dfe_PredRewrites::IsTruth(f.own, node->GetOpcode(), f.mayBeNull(), f.kids[0]);
    return 1;
}

int dfe_PredPolicy::EnterPredAnd(dfe_Base *node, dfe_Base *parent) {
    Family f(node);
    if (!f.ok()) return EnterPred(node, parent);
    // The array has one entry for each child and none is null: a child without labels is
    // represented by its scratch record, whose changes are dropped afterwards.
    dfe_PredRewrites::And(emitter, f.own, f.mayBeNull(), f.ptrs.data(), uint32_t(f.ptrs.size()));
    return 1;
}

int dfe_PredPolicy::EnterPredOr(dfe_Base *node, dfe_Base *parent) {
    Family f(node);
    if (!f.ok()) return EnterPred(node, parent);
    dfe_PredRewrites::Or(emitter, f.own, f.mayBeNull(), f.ptrs.data(), uint32_t(f.ptrs.size()));
    return 1;
}

int dfe_PredPolicy::EnterPredMonitorBase(dfe_Base *node, dfe_Base *parent) {
    Family f(node);
    if (!f.ok()) return EnterPred(node, parent);
    // Only the first child takes part in the rewrite.
    dfe_PredRewrites::Monitor(f.own, f.mayBeNull(), f.kids[0]);
    return 1;
}
