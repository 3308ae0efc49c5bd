// The code generator visitor and the generate policy (see dfm_codegen.h).
#include "engine/machine/dfm_codegen.h"

#include "engine/build/dfe_compile_set.h"
#include "engine/build/dfe_scope.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_const.h"
#include "engine/machine/dfm_compile.h"
#include "engine/machine/dfm_emitter.h"
#include "engine/machine/dfm_instr_records.h"
#include "engine/machine/dfm_machine.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "utils/messages/err_assertion.h"

namespace {

enum : uint16_t { AUX_NULL_ALLOWED = 0x8000 };

uint16_t op_of(uint32_t operation) {
    return operation < DFM_OPERATION_COUNT ? uint16_t(dfm_operationOpcodes[operation]) : uint16_t(DFM_OP_oob);
}

uint16_t value_aux(const dfe_Base *node) {
    return uint16_t((node->domain.domain() & 0xFF) | (node->IsNullable() ? AUX_NULL_ALLOWED : 0));
}

uint8_t stack_flags(const dfe_Base *node) {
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

void dfe_OpGenVisitor::EmitInstr(uint32_t slots, const dfm_Slot *third) {
    if (slots == 1)
        emitter->Emit1(instr);
    else if (slots == 2)
        emitter->Emit2(instr, extra);
    else
        emitter->Emit3(instr, extra, *third);
}

void dfe_OpGenVisitor::Fail(uint32_t number, const char *text, const char *name) {
    if (name != nullptr)
        err_assertion_request(number, text, name);
    else
        err_assertion_request(number, "%s", text);
    emitter->failed = 1;
}

void dfe_OpGenVisitor::LoadValue(dfe_Base *node) {
    const dfe_ValueLocation l = dfm_valueLocation(machine, node);
    if (node->IsConstant() && l.Kind() == DFE_LOC_CONSTANT) {
        PushConstant(node);
        return;
    }
    const dfm_ValueInstrRecord &r = dfm_valueInstrRecordOf(node->domain.storage_class());
    if (r.readOp == DFM_OPERATION_NONE) return;
    instr = dfm_slot(op_of(r.readOp), value_aux(node), l.code);
    extra.w[0] = uint32_t(reinterpret_cast<uintptr_t>(l.object));
    EmitInstr(2);
}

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
        instr = dfm_slot(DFM_OP_push_64);
        extra = dfm_words(uint32_t(v.word0), v.word1);
        EmitInstr(2);
    } else {
        Emit1(DFM_OP_push_32, 0, uint32_t(v.word0));
    }
    val_release(v);
}

void dfe_OpGenVisitor::EmitStore(dfe_Base *node) {
    const dfe_ValueLocation l = dfm_valueLocation(machine, node);
    const dfm_ValueInstrRecord &r = dfm_valueInstrRecordOf(node->domain.storage_class());
    const uint16_t op = op_of(r.writeOp);
    instr = dfm_slot(op, value_aux(node), l.code);
    extra.w[0] = uint32_t(reinterpret_cast<uintptr_t>(l.object));
    if (op == DFM_OP_mem_write_num) {
        const dfm_Slot third = dfm_words(node->domain.length, 0);
        EmitInstr(3, &third);
    } else {
        EmitInstr(2);
    }
    instr.instr.aux = 0;
    if (!emitter->memoMode && machine->scope != nullptr)
        static_cast<dfe_LocationScope *>(machine->scope)->MarkUsed(node);
}

void dfe_OpGenVisitor::EmitArgInit(dfe_Base *node) {
    instr = dfm_slot(DFM_OP_fcn_arg_init);
    extra.w[0] = uint32_t(reinterpret_cast<uintptr_t>(CallDescriptor(node)));
    EmitInstr(2);
}

void dfe_OpGenVisitor::EmitArg(dfe_Base *node, uint32_t i) {
    dfe_Base *child = node->Child(i);
    const int cls = child != nullptr ? child->domain.storage_class() : 0;
    Emit1(op_of(dfm_valueInstrRecordOf(cls).argOp), 0, i);
}

void *dfe_OpGenVisitor::CallDescriptor(dfe_Base *node) {
    Fail(106105, "Unexpected expression type %s while compiling", node->ClassName());
    return nullptr;
}

void dfe_OpGenVisitor::NullGuard(dfe_Base *node, uint32_t n) {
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

int dfe_OpGenVisitor::VisitBinary(dfe_Base *node) {
    NullGuard(node, 1);
    Emit1(op_of(node->GetOpcode()), 0, node->domain.length);
    return 0;
}

int dfe_OpGenVisitor::VisitUnary(dfe_Base *node) {
    NullGuard(node, 0);
    Emit1(op_of(node->GetOpcode()), 0, node->domain.length);
    return 0;
}

int dfe_OpGenVisitor::VisitCast(dfe_Base *node) {
    const uint32_t operation = node->GetOpcode();
    if (operation == DFM_OPERATION_NONE) return 0;
    NullGuard(node, 0);
    if (operation == DFM_OPERATION_CALL) {
        instr = dfm_slot(DFM_OP_fcn_call_stackargs);
        extra.w[0] = uint32_t(reinterpret_cast<uintptr_t>(CallDescriptor(node)));
        EmitInstr(2);
        return 0;
    }
    uint32_t operand = dfe_cast_flags(node);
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

int dfe_OpGenVisitor::VisitGreaterLesser(dfe_Base *node) {
    dfe_Base *first = node->Child(0);
    const int kind = first != nullptr ? first->domain.representation() : DTYPE_INLINE;
    const int cls = first != nullptr ? first->domain.storage_class() : 0;
    const uint8_t mask = static_cast<dfe_GreaterLesser *>(node)->cmpCode;
    Emit1(by_kind(kind, DFM_OP_dup2_fix, DFM_OP_dup2_str, DFM_OP_dup2_num));
    Emit1(op_of(node->GetOpcode()), 0, uint32_t(cls) | uint32_t(mask) << 16);
    Emit1(by_kind(kind, DFM_OP_pick_fix, DFM_OP_pick_str, DFM_OP_pick_num));
    return 0;
}

// --- the generate policy ---------------------------------------------------

int dfe_GeneratePolicy::EnterBase(dfe_Base *node, dfe_Base *) {
    if (!dfm_isCompiledHere(node, machine)) {
        visitor.LoadValue(node);
        return 0;
    }
    const uint8_t f = stack_flags(node);
    if (f & DFE_SF_PRESERVE_NULL) visitor.Emit1(DFM_OP_prsv_null);
    if (f & DFE_SF_ARGS_TO_FRAME) visitor.EmitArgInit(node);
    return 1;
}

int dfe_GeneratePolicy::BetweenBase(dfe_Base *node, dfe_Base *, int index) {
    if ((stack_flags(node) & DFE_SF_ARGS_TO_FRAME) && dfm_isCompiledHere(node, machine))
        visitor.EmitArg(node, uint32_t(index - 1));
    return 0;
}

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
    if (a_dfe_comp_extra *e = dfe_comp_extra(node)) e->aggIndex = machine->TargetIndex(node);
    visitor.Visit(node);
    if (parent == nullptr) {
        dfe_Base *first = n > 0 ? node->Child(0) : nullptr;
        if (node->IsNullable() || (first != nullptr && first->IsNullable())) visitor.Emit1(DFM_OP_unset_null);
    }
    return 0;
}
