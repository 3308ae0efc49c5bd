// The code generator: dfe_OpGenVisitor emits the instructions of one node
// by its kind once its children's values are on the stack; the generate
// policy decides, in the one walk it shares with the predicate and stack
// policies, when each node's code is emitted (Enter: a node whose value
// lives elsewhere is loaded and not descended; the saved null indicator and
// the call frame's argument start. Between: the argument moves. Leave: the
// finishing step - the node's visit, the null indicator given back, the
// store of a root that is a stored result, "unset_null" after a nullable
// root).
//
// The visitor keeps the instruction under construction (instr) and the
// second slot of a longer one (extra) between emissions: a field an opcode
// does not name carries no meaning; aux is 0 again after every store.
//
// Predicates compile to control flow (dfe_pred_jumps.h): the predicate
// policy at the head of the walk has handed every predicate its jump record
// before the generate policy enters it; the generate policy's Leave emits the
// node's own instruction (the visit), then its branches and rejects, and
// AND and OR combine or short-circuit between their children. COALESCE,
// ARGN and IF emit nothing of their own: their layouts are the generate
// policy's steps between and after their children.
//
// A nullable BETWEEN is not one instruction: one null indicator cannot tell
// which operand was NULL, and 5 BETWEEN NULL AND 3 is FALSE, not UNKNOWN. The
// policy compiles it as its two comparisons (the tested value is computed
// twice, once for each bound; see EnterPredBetween).
//
// SQL arithmetic of the unsigned and 64-bit forms is emitted with
// DFM_ARITH_CHECKED in aux while ansi_integer_overflow is on, so that it
// raises an overflow as the checked 32-bit forms do.
//
// Failures: a kind without a visit of its own (106105, naming its class),
// a column read compiled here (106104) and any other error of generation
// fail the request and set the emitter's `failed`: generation goes on
// emitting nothing for the node, and the compile driver then fails the
// compile, so no machine built from it is kept or run.
#pragma once

#include <stdint.h>

#include <utility>
#include <vector>

#include "engine/build/dfe_policy.h"
#include "engine/machine/dfm_code.h"

class dfe_BuildHeap;
class dfm_ByteMachine;
struct dfm_Emitter;
class qog_Quantifier;

// What the execution layer tells the generator of a quantifier's scan: it
// can supply row ids, and the expression of its row id. The operators
// install it; without it no scan supplies row ids.
struct dfm_ScanHooks {
    bool (*dfo_quantifierHasRowIds)(qog_Quantifier *q);
    dfe_Base *(*dfo_rowIdExpr)(qog_Quantifier *q);
};
extern dfm_ScanHooks dfm_scanHooks;

class dfe_OpGenVisitor : public dfe_VisitorBase {
public:
    dfe_OpGenVisitor(dfm_ByteMachine *m, dfm_Emitter *e, dfe_BuildHeap *h);

    // The node accepts the visitor once: its own instructions.
    void Visit(dfe_Base *node);
    void LoadValue(dfe_Base *node);
    void PushConstant(dfe_Base *node);
    void PushNull();
    void EmitStore(dfe_Base *node);
    void EmitArgInit(dfe_Base *node);
    void EmitArg(dfe_Base *node, uint32_t i);
    // The call frame of a call node (built-in calls, user functions, XML
    // generation, FOR XML, scalar subqueries, IN lists, bloom filters and
    // subquery predicates): made once per call site and owned by the
    // machine; the argument start of a frame call and its call share it.
    // Any other kind fails the compile with 106105.
    void *CallDescriptor(dfe_Base *node);
    // op(node) in two slots with the node's frame in the extra slot: the
    // end of a call whose arguments went to the frame one by one.
    void EmitFrameCall(dfe_Base *node, uint32_t operand);
    // "null_pop" n when no reference class is involved and a child may be
    // NULL.
    void NullGuard(dfe_Base *node, uint32_t n);
    // One-slot instruction with aux and operand; the instruction and extra
    // fields of the visitor for longer ones.
    void Emit1(uint16_t opcode, uint16_t aux = 0, uint32_t operand = 0);
    void EmitInstr(uint32_t slots, const dfm_Slot *third = nullptr);
    // DFM_ARITH_CHECKED for the unchecked forms of SQL arithmetic.
    uint16_t ArithAux(uint16_t opcode) const;
    // Fails the request with the internal error and the compile with it.
    void Fail(uint32_t number, const char *text, const char *name);

    int VisitBase(dfe_Base *node) override;
    int VisitBinary(dfe_Base *node) override;
    int VisitUnary(dfe_Base *node) override;
    int VisitCast(dfe_Base *node) override;
    int VisitConst(dfe_Base *node) override;
    int VisitPlanHostVariable(dfe_Base *node) override;
    int VisitHostVariable(dfe_Base *node) override;
    int VisitIdentity(dfe_Base *node) override;
    int VisitBuiltinFunction(dfe_Base *node) override;
    // Calls whose arguments always go to the frame: "fcn_call_varargs".
    int VisitUserFunction(dfe_Base *node) override;
    int VisitSubselect(dfe_Base *node) override;
    int VisitFieldRead(dfe_Base *node) override;
    int VisitGreaterLesser(dfe_Base *node) override;
    // Result output and NUMBER(*) (dfm_output_gen.cpp). A string read from
    // a column of a scan that supplies row ids, for a statement that asks
    // for text pointers, is preceded by "pres_w_txtptr" from the scan's row
    // id.
    int VisitPresWrite(dfe_Base *node) override;
    void EmitTextPointer(dfe_Base *child);
    int VisitNumber(dfe_Base *node) override;
    // Pattern compiles, LIKE and the LIKE-prefix range (dfm_pattern_gen.cpp).
    int VisitRegexpCompile(dfe_Base *node) override;
    int VisitPredLike(dfe_Base *node) override;
    int VisitPredLikePrefix(dfe_Base *node) override;
    // Procedure variables, row-variable columns and field writes
    // (dfm_var_gen.cpp).
    int VisitVariable(dfe_Base *node) override;
    int VisitRowVarColumn(dfe_Base *node) override;
    int VisitFieldWrite(dfe_Base *node) override;
    // Aggregates (dfm_agg_gen.cpp); COUNT and SUM are the base form. FOR
    // XML is a frame call whose state is its result-row column
    // ("fcn_agg_varargs").
    int VisitAggregate(dfe_Base *node) override;
    int VisitMinMax(dfe_Base *node) override;
    int VisitFirstLast(dfe_Base *node) override;
    int VisitForXML(dfe_Base *node) override;
    // The accumulator instruction at the node's aggIndex: one slot, or two
    // with the data type in aux and (length word, second) in the extra slot.
    void EmitAggregate(dfe_Base *node, bool twoSlots, uint32_t second);
    int VisitBuiltinNop(dfe_Base *) override { return 0; }
    int VisitOuterReference(dfe_Base *) override { return 0; }
    // Their code is the generate policy's.
    int VisitCoalesce(dfe_Base *) override { return 0; }
    int VisitARGN(dfe_Base *) override { return 0; }
    int VisitIf(dfe_Base *) override { return 0; }

    // Predicates: each sets the predicate register.
    int VisitPredSimple(dfe_Base *node) override;
    int VisitPredCmp(dfe_Base *node) override;
    int VisitPredBetween(dfe_Base *node) override;
    int VisitPredIsNull(dfe_Base *node) override;
    int VisitPredHostVarPresent(dfe_Base *node) override;
    int VisitPredComplexUnary(dfe_Base *node) override;
    // A monitor or an assertion names itself by its node number, so a
    // failing assertion is found again in the build heap and raises its
    // violation.
    int VisitPredMonitorBase(dfe_Base *node) override;
    int VisitPredComplexNAry(dfe_Base *node) override;
    // Predicates answered by their frame's callback ("fcn_pred_var_args"):
    // IN lists, bloom filters, EXISTS, ANY and ALL.
    int VisitPredInList(dfe_Base *node) override { return VisitFramePredicate(node); }
    int VisitPredBloomFilter(dfe_Base *node) override { return VisitFramePredicate(node); }
    int VisitPredSubquery(dfe_Base *node) override { return VisitFramePredicate(node); }
    int VisitFramePredicate(dfe_Base *node);

    dfm_ByteMachine *machine;
    dfm_Slot instr;
    dfm_Slot extra;
    dfm_Emitter *emitter;
    dfe_BuildHeap *heap;
    // Frames of frame calls whose arguments are being moved, innermost
    // last.
    std::vector<std::pair<dfe_Base *, void *>> openFrames;
};

class dfe_GeneratePolicy : public dfe_VisitorPolicy {
public:
    dfe_GeneratePolicy(dfm_Emitter *e, dfm_ByteMachine *m, dfe_BuildHeap *h) : visitor(m, e, h), machine(m) {}

    int EnterBase(dfe_Base *node, dfe_Base *parent) override;
    int BetweenBase(dfe_Base *node, dfe_Base *same, int index) override;
    int LeaveBase(dfe_Base *node, dfe_Base *parent) override { return Finish(node, parent); }
    // The value to write is read from its location: no children, no Leave.
    int EnterFieldWrite(dfe_Base *node, dfe_Base *) override;
    int LeaveAggregate(dfe_Base *node, dfe_Base *parent) override;
    // The direct output of a fixed-size value read from its location: one
    // instruction, the child is not walked (dfm_output_gen.cpp).
    int EnterPresWrite(dfe_Base *node, dfe_Base *parent) override;

    // Predicates (see dfe_pred_jumps.h for the steps).
    int EnterPred(dfe_Base *node, dfe_Base *parent) override;
    int LeavePred(dfe_Base *node, dfe_Base *parent) override;
    int EnterPredIsNull(dfe_Base *node, dfe_Base *parent) override;
    int EnterPredConst(dfe_Base *node, dfe_Base *parent) override;
    int EnterPredBetween(dfe_Base *node, dfe_Base *parent) override;
    int LeavePredComplexUnary(dfe_Base *node, dfe_Base *parent) override;
    int LeavePredMonitorBase(dfe_Base *node, dfe_Base *parent) override;
    int BetweenPredComplexNAry(dfe_Base *node, dfe_Base *same, int index) override;
    int LeavePredComplexNAry(dfe_Base *node, dfe_Base *parent) override;
    // The conditional value kinds.
    int EnterCoalesce(dfe_Base *node, dfe_Base *parent) override;
    int BetweenCoalesce(dfe_Base *node, dfe_Base *same, int index) override;
    int LeaveCoalesce(dfe_Base *node, dfe_Base *parent) override;
    int EnterARGN(dfe_Base *node, dfe_Base *parent) override;
    int BetweenARGN(dfe_Base *node, dfe_Base *same, int index) override;
    int LeaveARGN(dfe_Base *node, dfe_Base *parent) override;
    int EnterIf(dfe_Base *node, dfe_Base *parent) override;
    int BetweenIf(dfe_Base *node, dfe_Base *same, int index) override;
    int LeaveIf(dfe_Base *node, dfe_Base *parent) override;

    // The finishing step of a node compiled here.
    int Finish(dfe_Base *node, dfe_Base *parent);

    dfe_OpGenVisitor visitor;
    dfm_ByteMachine *machine;
    // The walk this policy runs in (the driver's generate walker): a
    // nullable BETWEEN walks its tested value once for each bound.
    dfe_RegionVisitor *walker = nullptr;

private:
    // A comparison of the two values on top of the stack (operation of the
    // class, accept mask), leaving its truth in the predicate register.
    void EmitCompare(int storageClass, uint8_t op, bool nullable);
};
