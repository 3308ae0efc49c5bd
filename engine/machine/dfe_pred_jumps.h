// Predicate and conditional code generation: jump records, their rewrites
// down a predicate tree, and the instructions they turn into.
//
// Every predicate node and every IF node has a dfe_PredTargets record: what
// its truth value does when TRUE, FALSE or UNKNOWN (jump to an emitter
// target, reject the row, or fall through). The rewrites (dfe_PredRewrites,
// run in the walk's pre step, parent before child) hand the records down,
// exchanging TRUE and FALSE under NOT, mapping UNKNOWN under IS
// TRUE/FALSE/UNKNOWN and giving AND and OR children their short-circuit
// exits, so that most predicates branch without ever holding a truth value.
// Only a predicate whose consumer must tell UNKNOWN from both TRUE and FALSE
// is three-valued: it leaves its value in the predicate register, and AND and
// OR combine saved partial results with "pred_and" / "pred_or".
//
// The generation steps (the dfe_Pred* functions below) are what the code
// generator's policy emits around a node's own instruction and between its
// children; the generator itself visits the nodes and emits each node's own
// instruction. A root predicate starts rejecting on FALSE and on UNKNOWN, so a
// row passes a predicate list only when every predicate is TRUE.
#pragma once

#include <stdint.h>

#include "engine/expr/dfe_pred.h"  // IS TRUE, IS FALSE, IS UNKNOWN by their operation codes

struct dfm_Emitter;

enum : uint8_t {
    JS_JUMP_TRUE = 0x01,
    JS_JUMP_FALSE = 0x02,
    JS_JUMP_UNKNOWN = 0x04,
    JS_JUMP_ALWAYS = 0x08,
    JS_REJECT_TRUE = 0x10,
    JS_REJECT_FALSE = 0x20,
    JS_REJECT_UNKNOWN = 0x40,
    JS_REJECT_ALWAYS = 0x80,
    JS_ALWAYS_ACTIONS = JS_JUMP_ALWAYS | JS_REJECT_ALWAYS,
};
enum : uint8_t { JS_THREE_VALUED = 0x01 };

struct dfe_JumpRecord {
    uint32_t onTrue;
    uint32_t onFalse;
    uint32_t onUnknown;
    uint32_t onAlways;
    uint8_t actions;
    uint8_t mode;

    bool ThreeValued() const { return (mode & JS_THREE_VALUED) != 0; }
};

struct dfe_PredTargets {
    uint32_t doneLabel;  // after the node's code; made by AND and OR
    dfe_JumpRecord own;    // what the node's truth value does
    dfe_JumpRecord inner;  // what AND and OR give their children; IF's jump to the end

    // doneLabel 0, both records rejecting FALSE and UNKNOWN, two-valued.
    void Init();
};

// The rewrites of the pre step, which the code generator's predicate policy
// (its Enter callbacks, one per node kind) runs for each node before its
// children. mayBeNull is the node's own (whether its truth value can be
// UNKNOWN).
class dfe_PredRewrites {
public:
    // Every predicate: whether the node must hold its value three-valued.
    static void ThreeValuedDecision(dfe_JumpRecord &own, bool mayBeNull);
    static void Not(dfe_PredTargets &node, bool mayBeNull, dfe_PredTargets &child);
    // operation: DFE_OP_IS_TRUE, DFE_OP_IS_FALSE or DFE_OP_IS_UNKNOWN.
    static void IsTruth(dfe_PredTargets &node, uint32_t operation, bool mayBeNull, dfe_PredTargets &child);
    static void And(dfm_Emitter *e, dfe_PredTargets &node, bool mayBeNull, dfe_PredTargets *const *children,
                    uint32_t count);
    static void Or(dfm_Emitter *e, dfe_PredTargets &node, bool mayBeNull, dfe_PredTargets *const *children,
                   uint32_t count);
    // Monitors and assertions: the child materialises its value.
    static void Monitor(dfe_PredTargets &node, bool mayBeNull, dfe_PredTargets &child);
    // IF whose condition is compiled here (condition none: nothing to do):
    // FALSE and UNKNOWN jump to new targets (one target when UNKNOWN counts
    // as FALSE), TRUE falls through into THEN.
    static void If(dfm_Emitter *e, dfe_PredTargets &ifNode, bool unknownIsFalse, dfe_PredTargets *condition);
};

// The branch and reject instructions of one record: a reject-always or a
// jump-always alone, else up to three conditional instructions.
void dfe_EmitJumps(dfm_Emitter *e, const dfe_JumpRecord &record);

// After a predicate's own instruction: "unset_null" when a child may be NULL
// (the operands' NULL indication is consumed), then the node's jumps.
void dfe_PredFinish(dfm_Emitter *e, const dfe_PredTargets &node, bool anyChildMayBeNull);
// NOT and IS TRUTH after their child: the node's instruction (opcode: pred_not,
// pred_is_true, ...) only when three-valued, then its jumps.
void dfe_PredUnaryFinish(dfm_Emitter *e, const dfe_PredTargets &node, uint16_t opcode);
// AND and OR before child i (i >= 1): when three-valued and nullable, the
// combine (from the second on), the short-circuit exits and
// "pred_store_result". combine: DFM_OP_pred_and or DFM_OP_pred_or.
void dfe_PredCombineStep(dfm_Emitter *e, const dfe_PredTargets &node, uint32_t i, bool mayBeNull, uint16_t combine);
// AND and OR after their last child: the last combine when three-valued and
// nullable, the node's jumps, then doneLabel.
void dfe_PredNAryFinish(dfm_Emitter *e, const dfe_PredTargets &node, bool mayBeNull, uint16_t combine);
// IS NULL over a value held in a value location (not compiled here): a
// two-valued record that rejects on TRUE or FALSE becomes one
// "pred_null_opt"; true when it was emitted (the node needs nothing else).
// Fits answers whether it would be.
bool dfe_PredIsNullShortcutFits(const dfe_PredTargets &node, bool operandCompiledHere);
bool dfe_PredIsNullShortcut(dfm_Emitter *e, const dfe_PredTargets &node, bool operandCompiledHere,
                            uint32_t locationCode, const void *locationObject);
// A constant TRUE predicate that only rejects on FALSE needs no code: true
// when nothing is to be emitted.
bool dfe_PredConstTrueShortcut(const dfe_PredTargets &node, bool constantIsTrue);

// "push_64" (0, 0) then "set_null".
void dfe_EmitPushNull(dfm_Emitter *e);
// COALESCE before alternative i (i >= 1): a non-NULL value just computed is
// the result (jump to endLabel); a NULL one is dropped (dropOpcode by its
// storage kind) and the indicator cleared.
void dfe_CoalesceStep(dfm_Emitter *e, uint32_t endLabel, uint16_t dropOpcode);
// ARGN: endLabel and one case label per child (caseLabels holds count).
void dfe_ArgnTargets(dfm_Emitter *e, uint32_t count, uint32_t *caseLabels, uint32_t *endLabel);
// ARGN before child i (i >= 1): after the index, the jump table and the NULL
// of an index that selects no argument; then the jump to the end of the
// previous alternative and the label of this one.
void dfe_ArgnStep(dfm_Emitter *e, uint32_t i, const uint32_t *caseLabels, uint32_t count, uint32_t endLabel);
// IF before its ELSE branch: the jump to the end after THEN, the FALSE label.
void dfe_IfStep(dfm_Emitter *e, dfe_PredTargets &ifNode, uint32_t endLabel);
// IF after its ELSE branch: a NULL for an UNKNOWN condition (when it may be
// NULL and UNKNOWN does not count as FALSE), then endLabel.
void dfe_IfFinish(dfm_Emitter *e, dfe_PredTargets &ifNode, uint32_t endLabel, bool conditionMayBeNull,
                  bool unknownIsFalse);
