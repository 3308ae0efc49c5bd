// Predicate and conditional code generation (see dfe_pred_jumps.h).
#include "engine/machine/dfe_pred_jumps.h"

#include "engine/machine/dfm_emitter.h"
#include "engine/machine/dfm_opdesc.h"

namespace {

// The values index kJump and kReject, so the order here and in both arrays has to stay the same.
enum Outcome { TRUE_, FALSE_, UNKNOWN_ };

// One outcome of a record: its target and its jump and reject bits.
struct Action {
    // Counts only while jump is set; set() stores it even when the outcome rejects or falls
    // through.
    uint32_t target;
    bool jump, reject;
};
constexpr uint8_t kJump[] = {JS_JUMP_TRUE, JS_JUMP_FALSE, JS_JUMP_UNKNOWN};
constexpr uint8_t kReject[] = {JS_REJECT_TRUE, JS_REJECT_FALSE, JS_REJECT_UNKNOWN};

uint32_t &target_of(dfe_JumpRecord &s, Outcome o) { return o == TRUE_ ? s.onTrue : o == FALSE_ ? s.onFalse : s.onUnknown; }
// Works on a copy because target_of hands out a writable reference, which a const record cannot
// give.
Action get(const dfe_JumpRecord &s, Outcome o) {
    dfe_JumpRecord copy = s;
    return Action{target_of(copy, o), (s.actions & kJump[o]) != 0, (s.actions & kReject[o]) != 0};
}
// Replaces both bits of the outcome and leaves the other outcomes alone. An Action with neither
// bit set turns the outcome into a fall-through.
void set(dfe_JumpRecord &s, Outcome o, const Action &a) {
    target_of(s, o) = a.target;
    s.actions = uint8_t((s.actions & ~(kJump[o] | kReject[o])) | (a.jump ? kJump[o] : 0) | (a.reject ? kReject[o] : 0));
}
bool has_action(const dfe_JumpRecord &s, Outcome o) { return (s.actions & (kJump[o] | kReject[o])) != 0; }
// Only the bits go. The old target stays in the record, but dfe_EmitJumps reads a target only
// under its jump bit.
void clear(dfe_JumpRecord &s, Outcome o) { s.actions = uint8_t(s.actions & ~(kJump[o] | kReject[o])); }
void jump_to(dfe_JumpRecord &s, Outcome o, uint32_t target) { set(s, o, Action{target, true, false}); }

// UNKNOWN does what FALSE does (or what TRUE does): the consumer cannot tell
// the two apart, so the node may branch two-valued.
bool unknown_like(const dfe_JumpRecord &s, Outcome other) {
    const Action u = get(s, UNKNOWN_), x = get(s, other);
    if (x.reject && u.reject) return true;
    if (x.jump && u.jump && x.target == u.target) return true;
    // Two outcomes that both fall through are alike as well.
    return !has_action(s, other) && !has_action(s, UNKNOWN_);
}

void emit(dfm_Emitter *e, uint16_t op) { e->Emit1(dfm_slot(op)); }
void emit_jump(dfm_Emitter *e, uint16_t op, uint32_t target) { e->EmitJump(dfm_slot(op), target); }

// AND (decider FALSE) and OR (decider TRUE): the outcome that decides the
// node alone short-circuits; the other falls through to the next child.
void n_ary(dfm_Emitter *e, dfe_PredTargets &node, bool mayBeNull, dfe_PredTargets *const *children, uint32_t count,
           Outcome decider) {
    const Outcome passer = decider == FALSE_ ? TRUE_ : FALSE_;
    dfe_PredRewrites::ThreeValuedDecision(node.own, mayBeNull);
    node.doneLabel = e->NewTarget();
    node.inner = node.own;
    // A decider that falls through still has to skip the remaining children, so it jumps to
    // doneLabel. dfe_PredNAryFinish places that label behind the node's own jumps, which belong to
    // the other outcomes.
    if (!has_action(node.own, decider)) {
        jump_to(node.inner, decider, node.doneLabel);
        if (mayBeNull) jump_to(node.inner, UNKNOWN_, node.doneLabel);
    }
    clear(node.inner, passer);
    // Three-valued children only leave their result. dfe_PredCombineStep merges the results and
    // tests them with inner, where just the decider still acts: for AND, an UNKNOWN so far may yet
    // become FALSE, so it must not leave early.
    if (node.own.ThreeValued() && mayBeNull) {
        clear(node.inner, UNKNOWN_);
        for (uint32_t i = 0; i < count; ++i) {
            children[i]->own.actions &= JS_ALWAYS_ACTIONS;
            children[i]->own.mode |= JS_THREE_VALUED;
        }
        return;
    }
    // Two-valued: a child's UNKNOWN that acts like the passing outcome for
    // the node falls through as well.
    if (unknown_like(node.own, passer)) clear(node.inner, UNKNOWN_);
    // For an AND with the record from Init, each child rejects on FALSE and UNKNOWN, and the node
    // itself is left with no action.
    for (uint32_t i = 0; i < count; ++i) children[i]->own = node.inner;
    // When every child passed, the node ends with its passing outcome.
    const Action pass = get(node.own, passer);
    // The children have taken over the conditional actions, so reaching the end already means the
    // passing outcome. If TRUE of an AND jumps to 5, the node ends with a plain jump to 5.
    node.own.onAlways = pass.target;
    node.own.actions = uint8_t((pass.jump ? JS_JUMP_ALWAYS : 0) | (pass.reject ? JS_REJECT_ALWAYS : 0));
}

}  // namespace

// Starts as a filter: FALSE and UNKNOWN reject, TRUE falls through.
void dfe_PredTargets::Init() {
    doneLabel = 0;
    own = dfe_JumpRecord{0, 0, 0, 0, uint8_t(JS_REJECT_FALSE | JS_REJECT_UNKNOWN), 0};
    inner = own;
}

// Settles whether the node must keep UNKNOWN apart from TRUE and FALSE. With TRUE jumping to 5,
// FALSE jumping to 7 and UNKNOWN rejecting it must; if UNKNOWN also jumps to 7, two values are
// enough.
void dfe_PredRewrites::ThreeValuedDecision(dfe_JumpRecord &own, bool mayBeNull) {
    // Has to come before the comparisons below, which would otherwise weigh an action that can't
    // happen.
    if (!mayBeNull) clear(own, UNKNOWN_);
    // A mode set earlier, for example by a parent that combines results, is kept even when the
    // operand can't be null. That is why n_ary tests mayBeNull besides the mode.
    if (own.ThreeValued()) return;
    if (unknown_like(own, FALSE_) || unknown_like(own, TRUE_)) {
        own.mode &= uint8_t(~JS_THREE_VALUED);
        return;
    }
    if (mayBeNull) own.mode |= JS_THREE_VALUED;
    else own.mode &= uint8_t(~JS_THREE_VALUED);
}

// In the two-valued case NOT costs no instruction: the child gets the TRUE and FALSE actions
// swapped and keeps UNKNOWN, since NOT UNKNOWN is UNKNOWN. A node that rejects on FALSE and
// UNKNOWN gives a child that rejects on TRUE and UNKNOWN.
void dfe_PredRewrites::Not(dfe_PredTargets &node, bool mayBeNull, dfe_PredTargets &child) {
    ThreeValuedDecision(node.own, mayBeNull);
    child.own = node.own;
    if (node.own.ThreeValued()) {
        child.own.actions &= JS_ALWAYS_ACTIONS;
        return;
    }
    set(child.own, TRUE_, get(node.own, FALSE_));
    set(child.own, FALSE_, get(node.own, TRUE_));
    // The child now acts for the node; leaving the bits here would make dfe_PredUnaryFinish test
    // the result a second time.
    node.own.actions &= JS_ALWAYS_ACTIONS;
}

// The test itself is never UNKNOWN, so each child outcome is mapped to the node's TRUE or FALSE
// action. When the node is three-valued the child only leaves its value, and dfe_PredUnaryFinish
// emits the instruction for the test.
void dfe_PredRewrites::IsTruth(dfe_PredTargets &node, uint32_t operation, bool mayBeNull, dfe_PredTargets &child) {
    ThreeValuedDecision(node.own, mayBeNull);
    child.own = node.own;
    if (node.own.ThreeValued()) {
        child.own.actions &= JS_ALWAYS_ACTIONS;
        return;
    }
    // Both are read from the node before the child is changed, so the order of the set calls below
    // doesn't matter.
    const Action t = get(node.own, TRUE_), f = get(node.own, FALSE_);
    switch (operation) {
    // TRUE and FALSE already fit from the copy; only UNKNOWN has to join FALSE.
    case DFE_OP_IS_TRUE: set(child.own, UNKNOWN_, f); break;
    case DFE_OP_IS_FALSE:
        set(child.own, UNKNOWN_, f);
        set(child.own, TRUE_, f);
        set(child.own, FALSE_, t);
        break;
    // FALSE keeps the node's FALSE action from the copy, so both known values end there.
    case DFE_OP_IS_UNKNOWN:
        set(child.own, UNKNOWN_, t);
        set(child.own, TRUE_, f);
        break;
    default: break;
    }
    node.own.actions &= JS_ALWAYS_ACTIONS;
}

void dfe_PredRewrites::And(dfm_Emitter *e, dfe_PredTargets &node, bool mayBeNull, dfe_PredTargets *const *children,
                         uint32_t count) {
    n_ary(e, node, mayBeNull, children, count, FALSE_);
}

void dfe_PredRewrites::Or(dfm_Emitter *e, dfe_PredTargets &node, bool mayBeNull, dfe_PredTargets *const *children,
                        uint32_t count) {
    n_ary(e, node, mayBeNull, children, count, TRUE_);
}

// Forces the three-valued form even where two values would do, so the child always leaves its
// result and the jumps stay with the node.
void dfe_PredRewrites::Monitor(dfe_PredTargets &node, bool mayBeNull, dfe_PredTargets &child) {
    ThreeValuedDecision(node.own, mayBeNull);
    node.own.mode |= JS_THREE_VALUED;
    child.own.actions &= JS_ALWAYS_ACTIONS;
    child.own.mode |= JS_THREE_VALUED;
}

void dfe_PredRewrites::If(dfm_Emitter *e, dfe_PredTargets &ifNode, bool unknownIsFalse, dfe_PredTargets *condition) {
    if (condition == nullptr) return;
    jump_to(ifNode.own, FALSE_, e->NewTarget());
    // Uses the FALSE target made just above. With unknownIsFalse both outcomes share one label;
    // otherwise dfe_IfFinish places the second one, so both calls need the same flag.
    jump_to(ifNode.own, UNKNOWN_, unknownIsFalse ? ifNode.own.onFalse : e->NewTarget());
    condition->own = ifNode.own;
}

// Turns a record into as few tests as it can: an ALWAYS action stands alone, and UNKNOWN is merged
// with TRUE or FALSE when both do the same. TRUE and UNKNOWN jumping to 3 with FALSE jumping to 7
// gives br_if_not_false 3, then br_if_false 7. An outcome without bits falls through.
void dfe_EmitJumps(dfm_Emitter *e, const dfe_JumpRecord &record) {
    const uint8_t a = record.actions;
    if (a & JS_REJECT_ALWAYS) return emit(e, DFM_OP_reject);
    if (a & JS_JUMP_ALWAYS) return emit_jump(e, DFM_OP_jmp, record.onAlways);
    // Mark outcomes that a merged test has covered, so they aren't tested again below.
    bool doneTrue = false, doneFalse = false;
    if (a & JS_REJECT_UNKNOWN) {
        if (a & JS_REJECT_TRUE) {
            emit(e, DFM_OP_rj_if_not_false);
            doneTrue = true;
        } else if (a & JS_REJECT_FALSE) {
            emit(e, DFM_OP_rj_if_not_true);
            doneFalse = true;
        } else {
            emit(e, DFM_OP_rj_if_unknown);
        }
    }
    if (!doneTrue && (a & JS_REJECT_TRUE)) {
        emit(e, DFM_OP_rj_if_true);
        doneTrue = true;
    }
    if (!doneFalse && (a & JS_REJECT_FALSE)) {
        emit(e, DFM_OP_rj_if_false);
        doneFalse = true;
    }
    if (a & JS_JUMP_UNKNOWN) {
        if ((a & JS_JUMP_TRUE) && record.onTrue == record.onUnknown) {
            emit_jump(e, DFM_OP_br_if_not_false, record.onTrue);
            doneTrue = true;
        } else if ((a & JS_JUMP_FALSE) && record.onFalse == record.onUnknown) {
            emit_jump(e, DFM_OP_br_if_not_true, record.onFalse);
            doneFalse = true;
        } else {
            emit_jump(e, DFM_OP_br_if_unknown, record.onUnknown);
        }
    }
    if (!doneTrue && (a & JS_JUMP_TRUE)) emit_jump(e, DFM_OP_br_if_true, record.onTrue);
    if (!doneFalse && (a & JS_JUMP_FALSE)) emit_jump(e, DFM_OP_br_if_false, record.onFalse);
}

void dfe_PredFinish(dfm_Emitter *e, const dfe_PredTargets &node, bool anyChildMayBeNull) {
    if (anyChildMayBeNull) emit(e, DFM_OP_unset_null);
    dfe_EmitJumps(e, node.own);
}

// A two-valued node has no opcode to emit, because Not and IsTruth moved its conditional actions
// into the child.
void dfe_PredUnaryFinish(dfm_Emitter *e, const dfe_PredTargets &node, uint16_t opcode) {
    if (node.own.ThreeValued()) emit(e, opcode);
    dfe_EmitJumps(e, node.own);
}

// Runs before child i is compiled. With three children, step 1 tests and stores the first result,
// step 2 combines the first two, and dfe_PredNAryFinish combines the last, so two combines join
// three results.
void dfe_PredCombineStep(dfm_Emitter *e, const dfe_PredTargets &node, uint32_t i, bool mayBeNull, uint16_t combine) {
    if (!node.own.ThreeValued() || !mayBeNull || i == 0) return;
    if (i > 1) emit(e, combine);
    dfe_EmitJumps(e, node.inner);
    emit(e, DFM_OP_pred_store_result);
}

void dfe_PredNAryFinish(dfm_Emitter *e, const dfe_PredTargets &node, bool mayBeNull, uint16_t combine) {
    if (node.own.ThreeValued() && mayBeNull) emit(e, combine);
    dfe_EmitJumps(e, node.own);
    // Placed last, so a short circuit to it skips the node's own jumps.
    e->PlaceTarget(node.doneLabel);
}

bool dfe_PredIsNullShortcutFits(const dfe_PredTargets &node, bool operandCompiledHere) {
    const uint8_t a = node.own.actions;
    // The instruction rejects and never jumps: it stands for the node only
    // when one of TRUE and FALSE rejects and nothing else acts.
    const bool one_reject = ((a & JS_REJECT_TRUE) != 0) != ((a & JS_REJECT_FALSE) != 0);
    // The UNKNOWN bits aren't checked, so the record from Init, which rejects on FALSE and
    // UNKNOWN, fits.
    return !operandCompiledHere && !node.own.ThreeValued() && one_reject &&
           (a & (JS_JUMP_TRUE | JS_JUMP_FALSE | JS_ALWAYS_ACTIONS)) == 0;
}

bool dfe_PredIsNullShortcut(dfm_Emitter *e, const dfe_PredTargets &node, bool operandCompiledHere,
                            uint32_t locationCode, const void *locationObject) {
    if (!dfe_PredIsNullShortcutFits(node, operandCompiledHere)) return false;
    // 1 rejects on TRUE, 0 on FALSE; the check above made sure that exactly one of them is set.
    const uint16_t aux = (node.own.actions & JS_REJECT_TRUE) != 0 ? 1 : 0;
    e->Emit2(dfm_slot(DFM_OP_pred_null_opt, aux, locationCode),
             dfm_words(uint32_t(reinterpret_cast<uintptr_t>(locationObject)), 0));
    return true;
}

bool dfe_PredConstTrueShortcut(const dfe_PredTargets &node, bool constantIsTrue) {
    // Nothing to emit only when TRUE falls through.
    return !node.own.ThreeValued() && constantIsTrue && (node.own.actions & JS_REJECT_FALSE) != 0 &&
           !has_action(node.own, TRUE_) && (node.own.actions & JS_ALWAYS_ACTIONS) == 0;
}

void dfe_EmitPushNull(dfm_Emitter *e) {
    e->Emit2(dfm_slot(DFM_OP_push_64), dfm_words(0, 0));
    emit(e, DFM_OP_set_null);
}

// Follows an operand: a value that isn't null leaves for endLabel with the value kept, while a
// null is dropped and its mark cleared before the next operand.
void dfe_CoalesceStep(dfm_Emitter *e, uint32_t endLabel, uint16_t dropOpcode) {
    emit(e, DFM_OP_pred_null);
    emit_jump(e, DFM_OP_br_if_false, endLabel);
    emit(e, dropOpcode);
    emit(e, DFM_OP_unset_null);
}

// caseLabels needs room for count entries. The end label isn't placed by dfe_ArgnStep, so that is
// left to the caller.
void dfe_ArgnTargets(dfm_Emitter *e, uint32_t count, uint32_t *caseLabels, uint32_t *endLabel) {
    *endLabel = e->NewTarget();
    for (uint32_t j = 0; j < count; ++j) caseLabels[j] = e->NewTarget();
}

// Runs before child i is compiled, child 0 being the selector. With count 3, step 1 emits the
// table with jumps to cases 0, 1 and 2, gives case 0 a NULL, jumps to the end and opens case 1;
// step 2 closes case 1 and opens case 2.
void dfe_ArgnStep(dfm_Emitter *e, uint32_t i, const uint32_t *caseLabels, uint32_t count, uint32_t endLabel) {
    if (i == 0 || i >= count) return;
    if (i == 1) {
        e->Emit1(dfm_slot(DFM_OP_jmptbl, 0, count));
        for (uint32_t j = 0; j < count; ++j) emit_jump(e, DFM_OP_jmp, caseLabels[j]);
        e->PlaceTarget(caseLabels[0]);
        dfe_EmitPushNull(e);
    }
    emit_jump(e, DFM_OP_jmp, endLabel);
    e->PlaceTarget(caseLabels[i]);
}

// Goes between the two branches: the first one jumps over the second, whose start is the FALSE
// target. The jump is kept in inner because dfe_IfFinish emits it again, so this step must run
// first.
void dfe_IfStep(dfm_Emitter *e, dfe_PredTargets &ifNode, uint32_t endLabel) {
    ifNode.inner.onTrue = endLabel;
    ifNode.inner.onAlways = endLabel;
    ifNode.inner.actions = JS_JUMP_ALWAYS;
    dfe_EmitJumps(e, ifNode.inner);
    e->PlaceTarget(ifNode.own.onFalse);
}

void dfe_IfFinish(dfm_Emitter *e, dfe_PredTargets &ifNode, uint32_t endLabel, bool conditionMayBeNull,
                  bool unknownIsFalse) {
    // Only here does UNKNOWN have a label of its own. The second branch jumps over it, and an
    // UNKNOWN condition yields NULL.
    if (conditionMayBeNull && !unknownIsFalse) {
        dfe_EmitJumps(e, ifNode.inner);
        e->PlaceTarget(ifNode.own.onUnknown);
        dfe_EmitPushNull(e);
    }
    e->PlaceTarget(endLabel);
}
