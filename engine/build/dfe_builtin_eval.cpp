// Built-in calls evaluated while building: an overload row's callback runs
// through a built-in call frame of its own over the argument values, in the
// builder's value heap and under the statement's option snapshot, exactly
// as the byte-code machine runs it for a row. Used by constant folding of
// call nodes, by the built-in factories' build-time evaluation and by the
// operators that route values to built-ins.
#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_evaluate.h"
#include "engine/build/dfe_factory.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_meta.h"
#include "engine/expr/dtype.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/values/row.h"
#include "engine/values/value.h"

namespace {

enum : uint32_t { kCallOperation = 290 };

const void *value_heap_of(const dfe_Builder *builder) {
    const dfe_BuildHeap *heap = builder != nullptr ? builder->Heap() : nullptr;
    return heap != nullptr ? heap->allocationOwner : nullptr;
}

}  // namespace

bool dfe_call_builtin_row(dfe_Builder *builder, a_value &value, const dfe_Overload *row, const dfv_Row *values,
                          const a_dfe_domain &domain, dfe_Base *owner) {
    if (row == nullptr || row->callback == nullptr || row->opcode != kCallOperation) return false;
    if (!dfe_stack_ok()) return false;
    dfm_CallFrame frame(domain, values);
    frame.callback = row->callback;
    frame.owner = owner;
    if ((row->flags & DFE_OVERLOAD_NULL_ARGUMENTS) == 0) frame.frame_flags |= dfm_CallFrame::FF_NULL_IN_NULL_OUT;
    frame.SetResultNull();
    dfm_CallContext context;
    context.allocator = value_heap_of(builder);
    context.options = builder != nullptr ? builder->Options() : nullptr;
    context.connection = conn_current();
    context.conversion_failed = 0;
    val_init(context.scratch);
    frame.Call(&context);
    val_release(context.scratch);
    if (err_pending()) return false;
    // The result's strings and buffers live in the builder's value heap; the
    // value takes its own reference before the frame gives back its own.
    val_release(value);
    val_init(value);
    val_copy(value, frame.result);
    if (domain.representation() == DTYPE_PACKED_DECIMAL && !value.null && value.prec_scale == 0)
        value.prec_scale = domain.length;
    return true;
}

bool dfe_call_node_row(dfe_Builder *builder, a_value &value, dfe_Base *node, const dfe_Overload *row,
                       const dfv_Row *values, const a_dfe_domain &domain) {
    return dfe_call_builtin_row(builder, value, row, values, domain, node);
}

bool dfe_call_overload_callback(dfe_ExprBuilder *builder, a_value &value, const dfe_Overload *row,
                                const dfv_Row *values, const a_dfe_domain &domain) {
    return dfe_call_builtin_row(builder, value, row, values, domain);
}

bool dfe_evaluate_overload_row(dfe_Builder *builder, a_value &value, const dfe_Overload *row, dfv_Row *values) {
    if (row == nullptr) return false;
    a_dfe_domain domain;
    dfe_domain_init_with_options(&domain, builder != nullptr ? builder->Options() : nullptr, row->result_type, -1, 0,
                                 dtype_class_of(row->result_type) == 13 ? 1 : 0);
    dfe_ExprBuilder *expr = builder != nullptr ? builder->Expr() : nullptr;
    if (values != nullptr && values->ColumnCount() > 0) {
        if (expr == nullptr || !dfe_coerce_values(expr, values, row)) return false;
    }
    return dfe_call_builtin_row(builder, value, row, values, domain);
}

bool dfe_evaluate_builtin_on_values(dfe_Builder *builder, a_value &value, int id, dfv_Row *values) {
    const a_dfe_meta *meta = a_dfe_meta::find_by_id(id);
    if (meta == nullptr || values == nullptr) return false;
    return dfe_evaluate_overload_row(builder, value, dfe_select_overload_for_values(values, meta), values);
}

bool dfe_evaluate_builtin_no_args(dfe_Builder *builder, a_value &value, int id) {
    const a_dfe_meta *meta = a_dfe_meta::find_by_id(id);
    if (meta == nullptr || meta->OverloadCount() == 0) return false;
    return dfe_evaluate_overload_row(builder, value, meta->Overload(0), nullptr);
}
