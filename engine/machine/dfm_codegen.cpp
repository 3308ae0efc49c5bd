// The code generator visitor and the generate policy (see dfm_codegen.h).
#include "engine/machine/dfm_codegen.h"

#include "engine/build/dfe_compile_set.h"
#include "engine/build/option_snapshot.h"
#include "engine/build/dfe_scope.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_const.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_cond.h"
#include "engine/expr/dfe_pred.h"
#include "engine/expr/dfe_pred_cmp.h"
#include "engine/machine/dfe_pred_jumps.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/machine/dfm_compile.h"
#include "engine/machine/dfm_emitter.h"
#include "engine/machine/dfm_family_ops.h"
#include "engine/machine/dfm_pred_policy.h"
#include "engine/machine/dfm_instr_records.h"
#include "engine/machine/dfm_machine.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "utils/messages/err_assertion.h"

#include <vector>

namespace {

// Turns an expression tree into stack machine instructions. The generate policy is called as the
// walk enters a node, passes between its children and leaves it: it loads values that are not
// compiled here, moves computed arguments into call frames and places jumps, then has the visitor
// emit the node's own instruction. The visitor builds most multi-slot instructions in its shared
// instr and extra members, so these must be filled just before they are emitted. Open call frames
// are kept on a stack, which ties argument loads to the later call. A failure marks the emitter
// and generation carries on.
enum : uint16_t { AUX_NULL_ALLOWED = 0x8000 };

uint16_t op_of(uint32_t operation) {
    // An operation number past the end of the table becomes the "oob" opcode instead of reading
    // beyond the array.
    return operation < DFM_OPERATION_COUNT ? uint16_t(dfm_operationOpcodes[operation]) : uint16_t(DFM_OP_oob);
}

uint16_t value_aux(const dfe_Base *node) {
    // The low byte carries the domain number and the top bit says that NULL is possible: a
    // nullable node of domain 5 gives 0x8005.
    return uint16_t((node->domain.domain() & 0xFF) | (node->IsNullable() ? AUX_NULL_ALLOWED : 0));
}

uint8_t stack_flags(const dfe_Base *node) {
    // A node without compile data has no flags, so its arguments stay on the stack and it gets no
    // null bracket.
    const a_dfe_comp_extra *e = dfe_comp_extra(node);
    return e != nullptr ? e->stackFlags : 0;
}

// drop, dup2 and pick by storage kind: fixed, string, numeric.
uint16_t by_kind(int kind, uint16_t fix, uint16_t str, uint16_t num) {
    return kind == DTYPE_STRING ? str : kind == DTYPE_PACKED_DECIMAL ? num : fix;
}

}  // namespace

// --- the visitor -----------------------------------------------------------

dfe_OpGenVisitor::dfe_OpGenVisitor(dfm_ByteMachine *m, dfm_Emitter *e, dfe_BuildHeap *h)
    : machine(m), instr(dfm_slot(0)), extra(dfm_words(0)), emitter(e), heap(h) {}

void dfe_OpGenVisitor::Visit(dfe_Base *node) { node->Accept(this); }

void dfe_OpGenVisitor::Emit1(uint16_t opcode, uint16_t aux, uint32_t operand) {
    emitter->Emit1(dfm_slot(opcode, aux, operand));
}

// Sends out the instruction held in instr and extra. The third slot is not kept in the visitor, so
// a caller asking for three slots must pass one; the pointer is not checked.
void dfe_OpGenVisitor::EmitInstr(uint32_t slots, const dfm_Slot *third) {
    if (slots == 1)
        emitter->Emit1(instr);
    else if (slots == 2)
        emitter->Emit2(instr, extra);
    else
        emitter->Emit3(instr, extra, *third);
}

// With a name, text is used as a format that takes it; without one, text is printed through "%s"
// so that a percent sign in it is harmless. The call returns, so callers go on and may still emit
// instructions, and the failed mark is what tells that the code is unusable.
void dfe_OpGenVisitor::Fail(uint32_t number, const char *text, const char *name) {
    if (name != nullptr)
        err_assertion_request(number, text, name);
    else
        err_assertion_request(number, "%s", text);
    emitter->failed = 1;
}

void dfe_OpGenVisitor::LoadValue(dfe_Base *node) {
    const dfe_ValueLocation l = dfm_valueLocation(machine, node);
    // A constant whose location is also a constant goes straight into the code. One that has been
    // given another location is read from there like any other value.
    if (node->IsConstant() && l.Kind() == DFE_LOC_CONSTANT) {
        PushConstant(node);
        return;
    }
    const dfm_ValueInstrRecord &r = dfm_valueInstrRecordOf(node->domain.storage_class());
    // A storage class without a read operation pushes nothing.
    if (r.readOp == DFM_OPERATION_NONE) return;
    instr = dfm_slot(op_of(r.readOp), value_aux(node), l.code);
    extra.w[0] = uint32_t(reinterpret_cast<uintptr_t>(l.object));
    EmitInstr(2);
}

// A NULL still takes a stack slot, so the depth is the same as for a real value. The slot is zero
// and therefore holds no reference, and the null indicator is set only after the push.
void dfe_OpGenVisitor::PushNull() {
    instr = dfm_slot(DFM_OP_push_64);
    extra = dfm_words(0, 0);
    EmitInstr(2);
    Emit1(DFM_OP_set_null);
}

void dfe_OpGenVisitor::PushConstant(dfe_Base *node) {
    if (node->IsNullValue()) {
        PushNull();
        return;
    }
    a_value v;
    val_init(v);
    node->GetConstantValue(v);
    // The node may not report itself as NULL and still deliver a NULL value, so the fetched value
    // is tested as well.
    if (v.null) {
        PushNull();
        return;
    }
    const int kind = node->domain.representation();
    if (kind == DTYPE_STRING || kind == DTYPE_PACKED_DECIMAL) {
        // The code holds one reference of its constant (dfm_Code::Destroy
        // drops it).
        if (kind == DTYPE_STRING)
            dbstr_ref(reinterpret_cast<a_string *>(v.word0));
        else
            ++reinterpret_cast<a_numeric_buffer *>(v.word0)->refs;
        instr = dfm_slot(kind == DTYPE_STRING ? DFM_OP_push_str : DFM_OP_push_num);
        extra = dfm_words(uint32_t(v.word0), 0);
        EmitInstr(2);
    } else if (dfm_valueInstrRecordOf(node->domain.storage_class()).twoWords) {
        // Classes of two words need the extra slot for both halves; the remaining ones fit the
        // operand of a single-slot push.
        instr = dfm_slot(DFM_OP_push_64);
        extra = dfm_words(uint32_t(v.word0), v.word1);
        EmitInstr(2);
    } else {
        Emit1(DFM_OP_push_32, 0, uint32_t(v.word0));
    }
    // Released only after the code has taken its own reference, so the string or buffer named by
    // the instruction outlives v.
    val_release(v);
}

void dfe_OpGenVisitor::EmitStore(dfe_Base *node) {
    const dfe_ValueLocation l = dfm_valueLocation(machine, node);
    const dfm_ValueInstrRecord &r = dfm_valueInstrRecordOf(node->domain.storage_class());
    const uint16_t op = op_of(r.writeOp);
    instr = dfm_slot(op, value_aux(node), l.code);
    extra.w[0] = uint32_t(reinterpret_cast<uintptr_t>(l.object));
    // The numeric write alone takes a third slot, which carries the length of the target domain.
    if (op == DFM_OP_mem_write_num) {
        const dfm_Slot third = dfm_words(node->domain.length, 0);
        EmitInstr(3, &third);
    } else {
        EmitInstr(2);
    }
    instr.instr.aux = 0;
    // The value is marked as used only when code is emitted outside memo mode and the machine has
    // a scope.
    if (!emitter->memoMode && machine->scope != nullptr)
        static_cast<dfe_LocationScope *>(machine->scope)->MarkUsed(node);
}

// Makes the frame before the arguments are computed and remembers it under its node, so that the
// call emitted after them names the same frame. For f(g(x)) the stack holds f, then g; the call of
// g takes its entry off, and f is on top again for its own argument and call.
void dfe_OpGenVisitor::EmitArgInit(dfe_Base *node) {
    void *frame = CallDescriptor(node);
    openFrames.emplace_back(node, frame);
    instr = dfm_slot(DFM_OP_fcn_arg_init);
    extra = dfm_words(uint32_t(reinterpret_cast<uintptr_t>(frame)), 0);
    EmitInstr(2);
}

void dfe_OpGenVisitor::EmitArg(dfe_Base *node, uint32_t i) {
    dfe_Base *child = node->Child(i);
    const int cls = child != nullptr ? child->domain.storage_class() : 0;
    // The child's storage class picks the load instruction, and the operand is the argument's
    // index in the frame. At run time the load pops the value and expects the frame pointer right
    // below it, so it must follow the child's code directly.
    Emit1(op_of(dfm_valueInstrRecordOf(cls).argOp), 0, i);
}

namespace {

// The kinds whose node says what its frame's call runs (FillCallInfo).
bool has_call_frame(const dfe_Base *node) {
    return node->IsA(DFE_KIND_BuiltinFunction) || node->IsA(DFE_KIND_UserFunction) ||
           node->IsA(DFE_KIND_ForXML) || node->IsA(DFE_KIND_Subselect) || node->IsA(DFE_KIND_PredInList) ||
           node->IsA(DFE_KIND_PredBloomFilter) || node->IsA(DFE_KIND_PredSubquery);
}

}  // namespace

void *dfe_OpGenVisitor::CallDescriptor(dfe_Base *node) {
    // Only the top entry is compared, which is enough because calls nest: an inner call has taken
    // its entry off before the outer one asks. A node with no open frame, such as one whose
    // arguments stay on the stack, gets a new frame here.
    if (!openFrames.empty() && openFrames.back().first == node) {
        void *frame = openFrames.back().second;
        openFrames.pop_back();
        return frame;
    }
    if (!has_call_frame(node)) {
        // The caller still emits its instruction, with a zero frame pointer, into code already
        // marked as failed.
        Fail(106105, "Unexpected expression type %s while compiling", node->ClassName());
        return nullptr;
    }
    dfm_CallFrame *frame = dfm_CallFrame::Create(machine, node);
    // The machine is given the frame because the instruction stores only its address, and
    // dfm_Code::Destroy does not free frames.
    machine->AdoptCallFrame(frame);
    return frame;
}

void dfe_OpGenVisitor::EmitFrameCall(dfe_Base *node, uint32_t operand) {
    instr = dfm_slot(op_of(node->GetOpcode()), 0, operand);
    extra = dfm_words(uint32_t(reinterpret_cast<uintptr_t>(CallDescriptor(node))), 0);
    EmitInstr(2);
}

// Frame arguments end with "fcn_call_varargs" (the frame pointer slot
// goes); stack arguments are guarded against a NULL and moved by the call.
int dfe_OpGenVisitor::VisitBuiltinFunction(dfe_Base *node) {
    const a_dfe_comp_extra *e = dfe_comp_extra(node);
    uint16_t op;
    if (e != nullptr && (e->stackFlags & DFE_SF_HANDLES_NULL)) {
        op = DFM_OP_fcn_call_varargs;
    } else {
        const uint32_t n = node->ChildCount();
        // The operand is the number of slots lost when the arguments are replaced by one result:
        // three arguments give 2. With no arguments it stays 0 instead of wrapping below zero.
        NullGuard(node, n > 0 ? n - 1 : 0);
        op = op_of(node->GetOpcode());
    }
    instr = dfm_slot(op, 0, node->domain.length);
    extra = dfm_words(uint32_t(reinterpret_cast<uintptr_t>(CallDescriptor(node))), 0);
    EmitInstr(2);
    return 0;
}

// A user-defined function: its arguments went to the frame, whose callback
// has the procedure layer run the function.
int dfe_OpGenVisitor::VisitUserFunction(dfe_Base *node) {
    EmitFrameCall(node, node->domain.length);
    return 0;
}

// A scalar subquery: its correlation values go to the frame, whose
// callback has the plan evaluate the subquery.
int dfe_OpGenVisitor::VisitSubselect(dfe_Base *node) {
    EmitFrameCall(node, node->domain.length);
    return 0;
}

// An IN list, a bloom filter, EXISTS, ANY or ALL: the tested values go to
// the frame, whose callback answers the truth into the predicate register.
int dfe_OpGenVisitor::VisitFramePredicate(dfe_Base *node) {
    EmitFrameCall(node, 0);
    return 0;
}

void dfe_OpGenVisitor::NullGuard(dfe_Base *node, uint32_t n) {
    // Nothing is emitted when no child can be NULL, which saves an instruction per operator, nor
    // for nodes with a reference operand.
    if (dfm_hasRefOperand(node) || !dfm_anyChildNullable(node)) return;
    Emit1(DFM_OP_null_pop, 0, n);
}

int dfe_OpGenVisitor::VisitBase(dfe_Base *node) {
    Fail(106105, "Unexpected expression type %s while compiling", node->ClassName());
    return 0;
}

int dfe_OpGenVisitor::VisitFieldRead(dfe_Base *) {
    Fail(106104, "Field unexpected during compilation", nullptr);
    return 0;
}

// SQL arithmetic: the forms without a checked opcode of their own
// (unsigned 32-bit, signed and unsigned 64-bit) raise on overflow by the aux
// bit while ansi_integer_overflow is on, the option under which the builder
// picks the checked 32-bit forms; the wrapping 32-bit forms stay wrapping.
uint16_t dfe_OpGenVisitor::ArithAux(uint16_t opcode) const {
    switch (opcode) {
    case DFM_OP_add_uint32:
    case DFM_OP_add_int64:
    case DFM_OP_add_uint64:
    case DFM_OP_sub_uint32:
    case DFM_OP_sub_int64:
    case DFM_OP_sub_uint64:
    case DFM_OP_mul_uint32:
    case DFM_OP_mul_int64:
    case DFM_OP_mul_uint64:
    case DFM_OP_neg_int64: break;
    default: return 0;
    }
    const auto *o = static_cast<const a_option_snapshot *>(machine->options);
    // A machine without an option snapshot is treated as if the option were on, so overflow
    // raises. Only the lowest bit of the option value counts.
    return o == nullptr || (optsnap_int_value(o, OPTSNAP_ANSI_INTEGER_OVERFLOW) & 1) != 0 ? DFM_ARITH_CHECKED : 0;
}

int dfe_OpGenVisitor::VisitBinary(dfe_Base *node) {
    // The guard comes before the operator, which would otherwise compute with the placeholder of a
    // NULL. Its operand is 1 because two operands become one result; a unary operator passes 0.
    NullGuard(node, 1);
    const uint16_t op = op_of(node->GetOpcode());
    Emit1(op, ArithAux(op), node->domain.length);
    return 0;
}

int dfe_OpGenVisitor::VisitUnary(dfe_Base *node) {
    NullGuard(node, 0);
    const uint16_t op = op_of(node->GetOpcode());
    Emit1(op, ArithAux(op), node->domain.length);
    return 0;
}

int dfe_OpGenVisitor::VisitCast(dfe_Base *node) {
    const uint32_t operation = node->GetOpcode();
    // A cast that needs no conversion emits nothing: the child's value stays on the stack and
    // serves as the result.
    if (operation == DFM_OPERATION_NONE) return 0;
    NullGuard(node, 0);
    if (operation == DFM_OPERATION_CALL) {
        // The child's value is still on the stack here, so the form that collects its arguments
        // from the stack is used, not the one that expects them in the frame.
        instr = dfm_slot(DFM_OP_fcn_call_stackargs);
        extra.w[0] = uint32_t(reinterpret_cast<uintptr_t>(CallDescriptor(node)));
        EmitInstr(2);
        return 0;
    }
    uint32_t operand = dfe_cast_flags(node);
    // Conversion flags and target length share the one operand; an inline representation passes
    // the flags alone.
    if (node->domain.representation() != DTYPE_INLINE) operand |= node->domain.length;
    Emit1(op_of(operation), 0, operand);
    return 0;
}

// A constant compiled here is an output of its own: pushed like a loaded one.
int dfe_OpGenVisitor::VisitConst(dfe_Base *node) {
    PushConstant(node);
    return 0;
}

int dfe_OpGenVisitor::VisitPlanHostVariable(dfe_Base *) {
    PushNull();
    return 0;
}

int dfe_OpGenVisitor::VisitHostVariable(dfe_Base *node) {
    Emit1(op_of(node->GetOpcode()), 0, uint32_t(static_cast<dfe_HostVariable *>(node)->number));
    return 0;
}

// The column's next autoincrement value: the descriptor rides in slot 2.
int dfe_OpGenVisitor::VisitIdentity(dfe_Base *node) {
    instr = dfm_slot(op_of(node->GetOpcode()));
    extra = dfm_words(uint32_t(reinterpret_cast<uintptr_t>(static_cast<dfe_Identity *>(node)->column)), 0);
    EmitInstr(2);
    return 0;
}

int dfe_OpGenVisitor::VisitGreaterLesser(dfe_Base *node) {
    dfe_Base *first = node->Child(0);
    const int kind = first != nullptr ? first->domain.representation() : DTYPE_INLINE;
    const int cls = first != nullptr ? first->domain.storage_class() : 0;
    const uint8_t mask = static_cast<dfe_GreaterLesser *>(node)->cmpCode;
    // The comparison uses up its operands, so the pair is duplicated first and the pick then
    // leaves one of the originals as the result. All three instructions depend on the first
    // child's type, so both children must share a storage class. The operand holds the class in
    // the low half and the outcome mask from bit 16: class 3 with mask 1 gives 0x00010003.
    Emit1(by_kind(kind, DFM_OP_dup2_fix, DFM_OP_dup2_str, DFM_OP_dup2_num));
    Emit1(op_of(node->GetOpcode()), 0, uint32_t(cls) | uint32_t(mask) << 16);
    Emit1(by_kind(kind, DFM_OP_pick_fix, DFM_OP_pick_str, DFM_OP_pick_num));
    return 0;
}

// --- the generate policy ---------------------------------------------------

int dfe_GeneratePolicy::EnterBase(dfe_Base *node, dfe_Base *) {
    // A value that is not compiled here is loaded from its location, and returning 0 keeps the
    // walk away from its children and its leave step. Returning 1 lets the walk go on to both.
    if (!dfm_isCompiledHere(node, machine)) {
        visitor.LoadValue(node);
        return 0;
    }
    const uint8_t f = stack_flags(node);
    // Emitted before the frame is opened and before the children run; Finish emits the matching
    // "unprsv_null" after the node's own instruction, so the two enclose all of the node's code.
    if (f & DFE_SF_PRESERVE_NULL) visitor.Emit1(DFM_OP_prsv_null);
    if (f & DFE_SF_ARGS_TO_FRAME) visitor.EmitArgInit(node);
    return 1;
}

int dfe_GeneratePolicy::BetweenBase(dfe_Base *node, dfe_Base *, int index) {
    // Between children index - 1 and index, the value just computed belongs to index - 1. With
    // three children, the calls for 1 and 2 load arguments 0 and 1, and Finish loads argument 2.
    if ((stack_flags(node) & DFE_SF_ARGS_TO_FRAME) && dfm_isCompiledHere(node, machine))
        visitor.EmitArg(node, uint32_t(index - 1));
    return 0;
}

// The common end of value nodes, also used by COALESCE, ARGN and IF. The order matters: the last
// argument must be in the frame before the call is emitted, and the result must be complete before
// it is stored.
int dfe_GeneratePolicy::Finish(dfe_Base *node, dfe_Base *parent) {
    const uint8_t f = stack_flags(node);
    const uint32_t n = node->ChildCount();
    if ((f & DFE_SF_ARGS_TO_FRAME) && n > 0) visitor.EmitArg(node, n - 1);
    visitor.Visit(node);
    if (f & DFE_SF_PRESERVE_NULL) visitor.Emit1(DFM_OP_unprsv_null);
    if (dfm_isStoredResult(node, machine)) {
        // Only the root of the walk is stored.
        if (parent != nullptr) return 0;
        visitor.EmitStore(node);
    }
    // The null indicator is shared by all code of the machine, so a root that may have set it
    // clears it before the next expression runs. Inside a tree it stays set, because the parent
    // still has to see it.
    if (parent == nullptr && node->IsNullable()) visitor.Emit1(DFM_OP_unset_null);
    return 0;
}

int dfe_GeneratePolicy::EnterFieldWrite(dfe_Base *node, dfe_Base *) {
    visitor.Visit(node);
    return 0;
}

int dfe_GeneratePolicy::LeaveAggregate(dfe_Base *node, dfe_Base *parent) {
    const uint8_t f = stack_flags(node);
    const uint32_t n = node->ChildCount();
    if ((f & DFE_SF_ARGS_TO_FRAME) && n > 0) visitor.EmitArg(node, n - 1);
    // Recorded before Visit, so the index is already in the compile data when the aggregate's own
    // instruction is emitted.
    if (a_dfe_comp_extra *e = dfe_comp_extra(node)) e->aggIndex = machine->TargetIndex(node);
    visitor.Visit(node);
    if (parent == nullptr) {
        dfe_Base *first = n > 0 ? node->Child(0) : nullptr;
        // The first child counts as well as the aggregate: a COUNT is not NULL itself, but
        // computing a nullable argument may have left the indicator set.
        if (node->IsNullable() || (first != nullptr && first->IsNullable())) visitor.Emit1(DFM_OP_unset_null);
    }
    return 0;
}

// --- predicates: the node's own instruction ----------------------------------

namespace {

// The class and the storage kind of a node's first child.
int child_class(dfe_Base *node) {
    dfe_Base *c = node->ChildCount() > 0 ? node->Child(0) : nullptr;
    return c != nullptr ? c->domain.storage_class() : 0;
}
int child_kind(dfe_Base *node) {
    dfe_Base *c = node->ChildCount() > 0 ? node->Child(0) : nullptr;
    return c != nullptr ? c->domain.representation() : DTYPE_INLINE;
}

// The accept mask of a comparison operator: its outcomes (1 greater, 2
// equal, 4 less) are the operator's own bits.
uint32_t accept_mask(dfe_cmp_op op) { return uint32_t(op) & 7; }

}  // namespace

int dfe_OpGenVisitor::VisitPredSimple(dfe_Base *node) {
    // A predicate leaves its truth in the predicate register and no value on the stack, so the
    // guard covers every child rather than one less.
    NullGuard(node, node->ChildCount());
    Emit1(op_of(node->GetOpcode()));
    return 0;
}

int dfe_OpGenVisitor::VisitPredCmp(dfe_Base *node) {
    auto *cmp = static_cast<dfe_PredCmp *>(node);
    const uint32_t operation = node->GetOpcode();
    if (operation == DFE_OP_CMP_GENERIC) {
        // The generic comparison carries the storage class in the low half and the accepted
        // outcomes from bit 16, and gets no null guard in front. For >= (greater 1 plus equal 2)
        // on class 3 the operand is 0x00030003.
        Emit1(op_of(operation), 0, uint32_t(child_class(node)) | accept_mask(cmp->GetOp()) << 16);
        return 0;
    }
    if (dfm_anyChildNullable(node)) Emit1(DFM_OP_null_pop, 0, 2);
    Emit1(op_of(operation));
    return 0;
}

int dfe_OpGenVisitor::VisitPredBetween(dfe_Base *node) {
    auto *b = static_cast<dfe_PredBetween *>(node);
    const uint32_t operation = node->GetOpcode();
    const uint32_t low = accept_mask(b->lowOp), high = accept_mask(b->highOp);
    if (operation == DFE_OP_BETWEEN_GENERIC) {
        // The mask of the upper bound starts at bit 16 and that of the lower bound at bit 24. With
        // low >= (3) and high <= (6), the operand is 0x03060000 plus the class.
        Emit1(op_of(operation), 0, uint32_t(child_class(node)) | high << 16 | low << 24);
        return 0;
    }
    if (dfm_anyChildNullable(node)) Emit1(DFM_OP_null_pop, 0, 3);
    // The typed forms need to know only whether each bound is inclusive: bit 1 for the lower, bit
    // 0 for the upper. An ordinary BETWEEN gives 3; x > low AND x <= high gives 1.
    Emit1(op_of(operation), 0, (low & 2) | (high & 2) >> 1);
    return 0;
}

int dfe_OpGenVisitor::VisitPredIsNull(dfe_Base *node) {
    Emit1(op_of(node->GetOpcode()));
    const uint16_t drop = by_kind(child_kind(node), DFM_OP_drop_fix, DFM_OP_drop_str, DFM_OP_drop_num);
    // The test leaves the tested value on the stack, so it is dropped here with the instruction
    // for its storage kind.
    Emit1(drop);
    return 0;
}

int dfe_OpGenVisitor::VisitPredHostVarPresent(dfe_Base *node) {
    Emit1(op_of(node->GetOpcode()), 0, uint32_t(static_cast<dfe_PredHostVarPresent *>(node)->hostVarIndex));
    return 0;
}

// Only reached when three-valued (the generate policy decides).
int dfe_OpGenVisitor::VisitPredComplexUnary(dfe_Base *node) {
    Emit1(op_of(node->GetOpcode()));
    return 0;
}
int dfe_OpGenVisitor::VisitPredMonitorBase(dfe_Base *node) {
    Emit1(op_of(node->GetOpcode()), 0, uint32_t(node->nodeNumber));
    return 0;
}
int dfe_OpGenVisitor::VisitPredComplexNAry(dfe_Base *node) {
    Emit1(op_of(node->GetOpcode()));
    return 0;
}

// --- predicates: the generate policy -----------------------------------------

namespace {

// A working copy of the jump targets kept in a node's labels; a node without labels gets freshly
// initialised ones. Changes stay in the copy until Save is called, so a step whose successor
// depends on them must save.
struct Targets {
    explicit Targets(dfe_Base *n) : labels(dfm_labelsOf(n)) {
        if (labels != nullptr)
            dfm_loadTargets(labels, t);
        else
            t.Init();
    }
    void Save() {
        if (labels != nullptr) dfm_storeTargets(t, labels);
    }
    dfe_JumpLabels *labels;
    dfe_PredTargets t;
};

}  // namespace

int dfe_GeneratePolicy::EnterPred(dfe_Base *node, dfe_Base *) {
    if (stack_flags(node) & DFE_SF_ARGS_TO_FRAME) visitor.EmitArgInit(node);
    return 1;
}

int dfe_GeneratePolicy::LeavePred(dfe_Base *node, dfe_Base *) {
    const uint32_t n = node->ChildCount();
    if ((stack_flags(node) & DFE_SF_ARGS_TO_FRAME) && n > 0) visitor.EmitArg(node, n - 1);
    visitor.Visit(node);
    // Runs after the predicate's own instruction, because the jumps test the truth which that
    // instruction leaves in the register.
    dfe_PredFinish(visitor.emitter, Targets(node).t, dfm_anyChildNullable(node));
    return 0;
}

int dfe_GeneratePolicy::EnterPredIsNull(dfe_Base *node, dfe_Base *parent) {
    dfe_ValueLocation l;
    // The location is used only once the first test has succeeded and filled it in. When the
    // shortcut also succeeds, the value is tested where it lies, so the child is never computed;
    // otherwise the general path follows.
    if (dfm_isNullTestedInPlace(machine, node, &l) &&
        dfe_PredIsNullShortcut(visitor.emitter, Targets(node).t, false, l.code, l.object))
        return 0;
    return EnterPred(node, parent);
}

int dfe_GeneratePolicy::EnterPredConst(dfe_Base *node, dfe_Base *parent) {
    // Only a truth above 0 counts as true here; FALSE and UNKNOWN are passed on alike, and when
    // the shortcut declines, the constant is compiled as an ordinary predicate.
    if (dfe_PredConstTrueShortcut(Targets(node).t, static_cast<dfe_PredConst *>(node)->truth > 0)) return 0;
    return EnterPred(node, parent);
}

void dfe_GeneratePolicy::EmitCompare(int storageClass, uint8_t op, bool nullable) {
    const uint32_t operation = dfe_cmp_opcode(storageClass, op);
    if (operation == DFE_OP_CMP_GENERIC) {
        visitor.Emit1(op_of(operation), 0, uint32_t(storageClass) | accept_mask(op) << 16);
    } else {
        if (nullable) visitor.Emit1(DFM_OP_null_pop, 0, 2);
        visitor.Emit1(op_of(operation));
    }
    // Clears the indicator so that a NULL met by this comparison does not make the operands of the
    // next one look NULL.
    if (nullable) visitor.Emit1(DFM_OP_unset_null);
}

// A BETWEEN whose bounds may be NULL: (x lowOp low) AND (x highOp high) in
// three-valued logic, the first comparison's truth saved on the stack at
// the node's slot while the second runs above it. A NULL x makes both
// UNKNOWN, as the one instruction would; only a NULL bound needs this.
int dfe_GeneratePolicy::EnterPredBetween(dfe_Base *node, dfe_Base *parent) {
    auto *b = static_cast<dfe_PredBetween *>(node);
    a_dfe_comp_extra *e = dfe_comp_extra(node);
    // The single instruction serves when neither bound can be NULL. Otherwise it could lose a
    // known answer: for 5 BETWEEN 10 AND NULL the first half is FALSE and the second UNKNOWN,
    // which combine to FALSE, while a null guard over all three operands would give UNKNOWN.
    if (walker == nullptr || e == nullptr || b->tested == nullptr || b->low == nullptr || b->high == nullptr ||
        !(dfm_mayBeNull(b->low) || dfm_mayBeNull(b->high)))
        return EnterPred(node, parent);
    const uint32_t base = e->stackSlot;
    const int cls = b->tested->domain.storage_class();
    auto walk = [&](dfe_Base *child, uint32_t slot) {
        // The tested value is compiled twice at different depths, so its slot is set anew before
        // each walk. With base 4, the first round uses slots 4 and 5; the saved truth then takes
        // slot 4, and the second round uses 5 and 6.
        if (a_dfe_comp_extra *c = dfe_comp_extra(child)) c->stackSlot = uint16_t(slot);
        dfe_walk_full(walker, child, node);
    };
    walk(b->tested, base);
    walk(b->low, base + 1);
    EmitCompare(cls, b->lowOp, dfm_mayBeNull(b->tested) || dfm_mayBeNull(b->low));
    visitor.Emit1(DFM_OP_pred_store_result);
    walk(b->tested, base + 1);
    walk(b->high, base + 2);
    EmitCompare(cls, b->highOp, dfm_mayBeNull(b->tested) || dfm_mayBeNull(b->high));
    visitor.Emit1(DFM_OP_pred_and);
    dfe_EmitJumps(visitor.emitter, Targets(node).t.own);
    // The children have been walked and the jumps emitted already, so 0 keeps the walk from doing
    // either again.
    return 0;
}

int dfe_GeneratePolicy::LeavePredComplexUnary(dfe_Base *node, dfe_Base *) {
    dfe_PredUnaryFinish(visitor.emitter, Targets(node).t, op_of(node->GetOpcode()));
    return 0;
}

// As any unary predicate, with the monitor's or assertion's node number as
// the operand.
int dfe_GeneratePolicy::LeavePredMonitorBase(dfe_Base *node, dfe_Base *) {
    const Targets targets(node);
    // With two-valued targets the instruction is left out and the child's truth goes straight to
    // the jumps.
    if (targets.t.own.ThreeValued()) visitor.Emit1(op_of(node->GetOpcode()), 0, uint32_t(node->nodeNumber));
    dfe_EmitJumps(visitor.emitter, targets.t.own);
    return 0;
}

int dfe_GeneratePolicy::BetweenPredComplexNAry(dfe_Base *node, dfe_Base *, int index) {
    dfe_PredCombineStep(visitor.emitter, Targets(node).t, uint32_t(index), node->IsNullable(),
                        op_of(node->GetOpcode()));
    return 0;
}

int dfe_GeneratePolicy::LeavePredComplexNAry(dfe_Base *node, dfe_Base *) {
    dfe_PredNAryFinish(visitor.emitter, Targets(node).t, node->IsNullable(), op_of(node->GetOpcode()));
    return 0;
}

// --- COALESCE, ARGN, IF --------------------------------------------------------

int dfe_GeneratePolicy::EnterCoalesce(dfe_Base *node, dfe_Base *parent) {
    // The label must exist before the children are walked, since the steps between them refer to
    // it. A value that is only loaded needs none.
    if (dfm_isCompiledHere(node, machine))
        if (a_dfe_comp_extra *e = dfe_comp_extra(node)) e->endLabel = visitor.emitter->NewTarget();
    return EnterBase(node, parent);
}

int dfe_GeneratePolicy::BetweenCoalesce(dfe_Base *node, dfe_Base *, int) {
    if (!dfm_isCompiledHere(node, machine)) return 0;
    const a_dfe_comp_extra *e = dfe_comp_extra(node);
    if (e == nullptr) return 0;
    // The drop for a NULL argument is chosen from the first child, so it suits the others only if
    // they share its storage kind.
    const uint16_t drop = by_kind(child_kind(node), DFM_OP_drop_fix, DFM_OP_drop_str, DFM_OP_drop_num);
    dfe_CoalesceStep(visitor.emitter, e->endLabel, drop);
    return 0;
}

int dfe_GeneratePolicy::LeaveCoalesce(dfe_Base *node, dfe_Base *parent) {
    // Placed before Finish, so whichever argument supplied the value, control reaches the code
    // that stores the result and clears the null indicator.
    if (const a_dfe_comp_extra *e = dfe_comp_extra(node)) visitor.emitter->PlaceTarget(e->endLabel);
    return Finish(node, parent);
}

// The case labels are the targets made right after the end label.
int dfe_GeneratePolicy::EnterARGN(dfe_Base *node, dfe_Base *parent) {
    if (dfm_isCompiledHere(node, machine)) {
        if (a_dfe_comp_extra *e = dfe_comp_extra(node)) {
            // Serves only to receive the numbers; nothing keeps the list, and BetweenARGN works
            // them out again from the end label.
            std::vector<uint32_t> cases(node->ChildCount());
            dfe_ArgnTargets(visitor.emitter, uint32_t(cases.size()), cases.data(), &e->endLabel);
        }
    }
    return EnterBase(node, parent);
}

int dfe_GeneratePolicy::BetweenARGN(dfe_Base *node, dfe_Base *, int index) {
    if (!dfm_isCompiledHere(node, machine)) return 0;
    const a_dfe_comp_extra *e = dfe_comp_extra(node);
    if (e == nullptr) return 0;
    std::vector<uint32_t> cases(node->ChildCount());
    // Relies on the labels having been made in one run, one for each child: an end label of 7 with
    // three children gives 8, 9 and 10. Nested nodes make theirs later and do not disturb the
    // sequence.
    for (uint32_t j = 0; j < cases.size(); ++j) cases[j] = e->endLabel + 1 + j;
    dfe_ArgnStep(visitor.emitter, uint32_t(index), cases.data(), uint32_t(cases.size()), e->endLabel);
    return 0;
}

int dfe_GeneratePolicy::LeaveARGN(dfe_Base *node, dfe_Base *parent) {
    if (const a_dfe_comp_extra *e = dfe_comp_extra(node)) visitor.emitter->PlaceTarget(e->endLabel);
    return Finish(node, parent);
}

int dfe_GeneratePolicy::EnterIf(dfe_Base *node, dfe_Base *parent) {
    if (dfm_isCompiledHere(node, machine))
        if (a_dfe_comp_extra *e = dfe_comp_extra(node)) e->endLabel = visitor.emitter->NewTarget();
    return EnterBase(node, parent);
}

int dfe_GeneratePolicy::BetweenIf(dfe_Base *node, dfe_Base *, int index) {
    // Work is needed only once the second child is finished and before the third starts, where the
    // first branch must leave for the end label.
    if (index != 2 || !dfm_isCompiledHere(node, machine)) return 0;
    const a_dfe_comp_extra *e = dfe_comp_extra(node);
    if (e == nullptr) return 0;
    Targets t(node);
    dfe_IfStep(visitor.emitter, t.t, e->endLabel);
    // LeaveIf loads the targets again from the labels, so what this step changed would be lost
    // without saving it.
    t.Save();
    return 0;
}

int dfe_GeneratePolicy::LeaveIf(dfe_Base *node, dfe_Base *parent) {
    if (const a_dfe_comp_extra *e = dfe_comp_extra(node)) {
        Targets t(node);
        dfe_Base *condition = node->Child(0);
        // The last step is told whether the condition can be NULL. It comes before Finish, so both
        // branches have met again when the result is stored.
        dfe_IfFinish(visitor.emitter, t.t, e->endLabel, condition != nullptr && condition->IsNullable(),
                     static_cast<dfe_If *>(node)->HasCaseMark());
        t.Save();
    }
    return Finish(node, parent);
}
