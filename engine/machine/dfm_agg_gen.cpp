// The generator's visits of aggregates (dfe_Aggregate, dfe_Count, dfe_Sum,
// dfe_MinMax, dfe_FirstLast). The argument is on the stack; the
// accumulator instruction names the result-row column that holds the
// running value (the node's aggIndex, which the policy's Leave set).
//
// The aggregate guard: when neither the node nor an argument is of a
// reference class (strings, decimals) and an argument may be NULL,
// "null_agg_arg" goes first and skips the accumulator for a NULL (the
// reference forms look at the null indicator themselves). A node of a
// reference class takes a second slot: aux the node's data type, the low
// half of its first word the length word. MIN and MAX take it also for
// times and timestamps and every string or decimal argument, with the
// compare mask (4 MIN, 1 MAX) in its second word. FIRST_VALUE and
// LAST_VALUE guard only when they skip NULLs, and take the second slot for
// decimals. FOR XML moved its values into its call frame one by one;
// "fcn_agg_varargs" calls the frame with the column's running state.
#include "engine/expr/dfe_aggregate.h"
#include "engine/expr/dfe_base.h"
#include "engine/machine/dfm_codegen.h"
#include "engine/machine/dfm_compile.h"
#include "engine/machine/dfm_opdesc.h"

namespace {

enum : int { kClassTime = 16, kClassTimestamp = 18 };

uint16_t opcode_of(uint32_t operation) {
    return operation < DFM_OPERATION_COUNT ? uint16_t(dfm_operationOpcodes[operation]) : uint16_t(DFM_OP_oob);
}

bool guarded(dfe_Base *node) { return !dfm_hasRefOperand(node) && dfm_anyChildNullable(node); }

}  // namespace

void dfe_OpGenVisitor::EmitAggregate(dfe_Base *node, bool twoSlots, uint32_t second) {
    const uint32_t index = dfm_aggIndexOf(node);
    const uint16_t opcode = opcode_of(node->GetOpcode());
    if (!twoSlots) {
        Emit1(opcode, 0, index);
        return;
    }
    instr = dfm_slot(opcode, uint16_t(node->domain.domain()), index);
    extra = dfm_words(uint32_t(node->domain.length) & 0xFFFF, second);
    EmitInstr(2);
}

int dfe_OpGenVisitor::VisitAggregate(dfe_Base *node) {
    if (guarded(node)) Emit1(DFM_OP_null_agg_arg, 0, dfm_aggIndexOf(node));
    EmitAggregate(node, dfm_isRefType(node), 0);
    return 0;
}

int dfe_OpGenVisitor::VisitMinMax(dfe_Base *node) {
    const auto *m = static_cast<const dfe_MinMax *>(node);
    if (guarded(node)) Emit1(DFM_OP_null_agg_arg, 0, dfm_aggIndexOf(node));
    const int cls = node->domain.storage_class();
    const int kind = node->domain.representation();
    const bool two = dfm_isRefType(node) || cls == kClassTime || cls == kClassTimestamp || kind == DTYPE_STRING ||
                     kind == DTYPE_PACKED_DECIMAL;
    EmitAggregate(node, two, m->variant == DFE_AGG_MIN ? 4u : 1u);
    return 0;
}

int dfe_OpGenVisitor::VisitFirstLast(dfe_Base *node) {
    const auto *f = static_cast<const dfe_FirstLast *>(node);
    if (guarded(node) && (f->variant & DFE_AGG_SKIP_NULLS) != 0) Emit1(DFM_OP_null_agg_arg, 0, dfm_aggIndexOf(node));
    const uint32_t index = dfm_aggIndexOf(node);
    const uint16_t opcode = opcode_of(node->GetOpcode());
    const uint16_t type = uint16_t(node->domain.domain());
    if (node->domain.representation() == DTYPE_PACKED_DECIMAL) {
        instr = dfm_slot(opcode, type, index);
        extra = dfm_words(uint32_t(node->domain.length) & 0xFFFF, 0);
        EmitInstr(2);
    } else {
        Emit1(opcode, type, index);
    }
    return 0;
}

int dfe_OpGenVisitor::VisitForXML(dfe_Base *node) {
    EmitFrameCall(node, dfm_aggIndexOf(node));
    return 0;
}
