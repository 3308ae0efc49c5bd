// The generator's visits of procedure variables (dfe_Variable), row-variable
// columns (dfe_RowVarColumn) and field writes (dfe_FieldWrite).
//
// A variable read is "var_read" with the result's length word in the upper
// half of its operand and the variable's nesting level in the lower, the
// interned name in its second slot: the handler finds the variable by name
// at exactly that level. A read that needs a procedure's variable context
// compiled where the code has none raises 634 naming the variable (and the
// compile fails). A row-variable column is "rowvarcol_read": the length word
// and the row variable's slot in the operand, the column number and the row
// variable's identifier in the second slot.
//
// A field write takes its value from the location of its child (the policy
// does not walk the child: EnterFieldWrite) and writes it into the column
// through the write instruction of the column's class, three slots: the
// location's code word, its object, the column.
#include "engine/catalog/column_def.h"
#include "engine/expr/dfe_var_nodes.h"
#include "engine/machine/dfm_codegen.h"
#include "engine/machine/dfm_compile.h"
#include "engine/machine/dfm_emitter.h"
#include "engine/machine/dfm_instr_records.h"
#include "engine/machine/dfm_opdesc.h"
#include "engine/request/request_error.h"
#include "engine/values/value.h"

namespace {

enum : int { kNoVariableContext = 634 };

uint16_t opcode_of(uint32_t operation) {
    return operation < DFM_OPERATION_COUNT ? uint16_t(dfm_operationOpcodes[operation]) : uint16_t(DFM_OP_oob);
}

uint32_t word_of(const void *p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

int dfe_OpGenVisitor::VisitVariable(dfe_Base *node) {
    auto *v = static_cast<dfe_Variable *>(node);
    if (v->needsContext && emitter->context == 0)
        err_raise(kNoVariableContext, v->varText != nullptr ? v->varText : "");
    instr = dfm_slot(opcode_of(node->GetOpcode()), 0, uint32_t(node->domain.length) << 16 | v->varNumber);
    extra = dfm_words(word_of(v->varName), 0);
    EmitInstr(2);
    return 0;
}

int dfe_OpGenVisitor::VisitRowVarColumn(dfe_Base *node) {
    auto *c = static_cast<dfe_RowVarColumn *>(node);
    instr = dfm_slot(opcode_of(node->GetOpcode()), 0, uint32_t(node->domain.length) << 16 | c->rowSlot);
    extra = dfm_words(c->rowColumn, c->rowId);
    EmitInstr(2);
    return 0;
}

int dfe_OpGenVisitor::VisitFieldWrite(dfe_Base *node) {
    auto *w = static_cast<dfe_FieldWrite *>(node);
    dfe_Base *value = w->child;
    if (w->column == nullptr || value == nullptr) return VisitBase(node);
    const dfe_ValueLocation l = dfm_valueLocation(machine, value);
    if (!l.Bound()) {
        Fail(106105, "Unexpected expression type %s while compiling", node->ClassName());
        return 0;
    }
    // The node's operation is its column class's field write.
    instr = dfm_slot(opcode_of(w->GetOpcode()), 0, l.code);
    extra = dfm_words(word_of(l.object), 0);
    const dfm_Slot third = dfm_words(word_of(w->column), 0);
    EmitInstr(3, &third);
    return 0;
}
