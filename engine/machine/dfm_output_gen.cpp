// The generator's result output (dfe_PresWrite) and NUMBER(*) (dfe_Number).
//
// A select-list column whose value already lives somewhere (a row column, a
// row-buffer column, a value) and is 1, 2, 4 or 8 bytes wide is written
// from there by one "pres_rw_row" or "pres_rw_val": the generate policy's
// Enter emits it and the child is not walked. Every other column is
// computed onto the stack and written by the output opcode the node's
// operation names, behind "pres_w_nullck" when a fixed-size value may be
// NULL (the fixed-width, text and date forms do not look at the null
// indicator; the string and decimal forms do). A string column of a scan
// that supplies row ids, for a statement that asks for text pointers, first
// loads the row's reference ("pres_w_txtptr" from the value location of the
// scan's row id), which the string or NULL output passes on.
#include "engine/build/dfe_build_heap.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_structural.h"
#include "engine/machine/dfm_codegen.h"
#include "engine/machine/dfm_compile.h"
#include "engine/machine/dfm_emitter.h"
#include "engine/machine/dfm_machine.h"

namespace {

// Operations of the output of a 1-, 2-, 4- and 8-byte value.
enum : uint32_t { kOutputFixed1 = 379, kOutputFixed8 = 382 };

uint16_t opcode_of(uint32_t operation) {
    return operation < DFM_OPERATION_COUNT ? uint16_t(dfm_operationOpcodes[operation]) : uint16_t(DFM_OP_oob);
}

bool fixed_length_text(int domain) { return domain == 13 || domain == 14 || domain == 17 || domain == 18; }

enum : int { kClassNstring = 13 };

}  // namespace

int dfe_GeneratePolicy::EnterPresWrite(dfe_Base *node, dfe_Base *parent) {
    dfe_Base *child = node->ChildCount() > 0 ? node->Child(0) : nullptr;
    const uint32_t operation = node->GetOpcode();
    if (child == nullptr || dfm_isCompiledHere(child, machine) || dfm_isRefType(child) ||
        operation < kOutputFixed1 || operation > kOutputFixed8)
        return EnterBase(node, parent);
    const dfe_ValueLocation l = dfm_valueLocation(machine, child);
    // Constants are pushed inline, not read from a location.
    if (l.Kind() == DFE_LOC_CONSTANT || !l.Bound()) return EnterBase(node, parent);
    const uint32_t width = 1u << (operation - kOutputFixed1);
    const uint32_t t = uint32_t(static_cast<dfe_PresWrite *>(node)->presentationType) & 0xFFu;
    visitor.instr = dfm_slot(l.Kind() == DFE_LOC_VALUE ? DFM_OP_pres_rw_val : DFM_OP_pres_rw_row,
                             uint16_t(width << 8 | t), l.code);
    visitor.extra = dfm_words(uint32_t(reinterpret_cast<uintptr_t>(l.object)), 0);
    visitor.EmitInstr(2);
    return 0;
}

dfm_ScanHooks dfm_scanHooks = {nullptr, nullptr};

void dfe_OpGenVisitor::EmitTextPointer(dfe_Base *child) {
    if (heap == nullptr || heap->statement == nullptr || !heap->statement->AsksForTextPointers()) return;
    if (child->domain.representation() != DTYPE_STRING || !child->IsFieldRead()) return;
    a_column_def *column = child->GetColumn();
    qog_Quantifier *q = child->GetQuantifier();
    if (column == nullptr || q == nullptr || dfm_scanHooks.dfo_quantifierHasRowIds == nullptr ||
        dfm_scanHooks.dfo_rowIdExpr == nullptr || !dfm_scanHooks.dfo_quantifierHasRowIds(q))
        return;
    dfe_Base *rowId = dfm_scanHooks.dfo_rowIdExpr(q);
    if (rowId == nullptr) return;
    const dfe_ValueLocation l = dfm_valueLocation(machine, rowId);
    if (!l.Bound()) return;
    instr = dfm_slot(DFM_OP_pres_w_txtptr, 0, l.code);
    extra = dfm_words(uint32_t(reinterpret_cast<uintptr_t>(l.object)), 0);
    const dfm_Slot third = dfm_words(uint32_t(reinterpret_cast<uintptr_t>(column)), 0);
    EmitInstr(3, &third);
}

int dfe_OpGenVisitor::VisitPresWrite(dfe_Base *node) {
    auto *w = static_cast<dfe_PresWrite *>(node);
    dfe_Base *child = node->Child(0);
    const uint16_t t = uint16_t(w->presentationType);
    EmitTextPointer(child);
    if (!dfm_isRefType(child) && dfm_mayBeNull(child)) Emit1(DFM_OP_pres_w_nullck, t);
    const uint16_t opcode = opcode_of(node->GetOpcode());
    if (child->domain.representation() == DTYPE_STRING) {
        uint32_t declared = 0;
        if (w->padBlanks != 0 && fixed_length_text(child->domain.domain()) && fixed_length_text(node->domain.domain()))
            declared = uint32_t(child->domain.length) | uint32_t(child->domain.char_length != 0 ? 1 : 0) << 16;
        instr = dfm_slot(opcode, t, declared);
        const uint32_t kind = 4 + (child->domain.storage_class() == kClassNstring ? 2 : 0) +
                              (node->domain.storage_class() == kClassNstring ? 1 : 0);
        extra = dfm_words(node->domain.length, kind);
        EmitInstr(2);
    } else {
        Emit1(opcode, t, node->domain.length);
    }
    return 0;
}

int dfe_OpGenVisitor::VisitNumber(dfe_Base *node) {
    dfo_Base *op = node->GetPlanLink();
    if (op == nullptr) {
        Fail(106103, "NUMBER(*) is not associated", nullptr);
        PushNull();
        return 0;
    }
    // The operator's object answers the row number (dfm_RowNumberSource).
    Emit1(opcode_of(node->GetOpcode()), 0, machine->RegisterRoot(op));
    return 0;
}
