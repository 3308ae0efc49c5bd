// The build-time evaluation driver and the kernel runners.
#include "engine/build/dfe_evaluate.h"

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_eval_kernels.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_extra.h"
#include "engine/request/request_error.h"
#include "engine/values/row.h"
#include "engine/values/value.h"

// Follows the chain of replacements first, so the flags, stored values and estimate below belong
// to the node that finally stands in the tree, not to the one passed in.
int dfe_evaluate_node(dfe_Base *node, dfe_Builder *builder, int flags, a_value &value) {
    while ((node->stateFlags & DFE_STATE_REPLACED) != 0 && node->Replacement() != nullptr) node = node->Replacement();
    // Stored values are asked for before the flag test, so a node already attempted can still
    // answer 3 or 2 instead of 1.
    if (node->GetCurrentValue(value)) return DFE_EVAL_EXACT;
    if (node->GetKnownValue(value)) return DFE_EVAL_ESTIMATE;
    if ((node->flags & DFE_FLAG_EVALUATED) != 0) return DFE_EVAL_NOT_NOW;
    // Set before the call, so a node reached again during its own evaluation gets 1 instead of
    // recursing, and a failed attempt is not repeated.
    node->flags |= DFE_FLAG_EVALUATED;
    const int r = node->EvaluateAtBuildTime(builder, flags, value);
    // A pending error overrides whatever code came back, and no estimate is recorded then.
    if (err_pending()) return DFE_EVAL_FAILED;
    if (r == DFE_EVAL_ESTIMATE) dfe_record_estimate(node, value);
    return r;
}

int dfe_evaluate_children(dfe_Base *node, dfe_Builder *builder, int flags, dfv_Row *arguments, bool *null_seen,
                          bool stop_at_null) {
    int lowest = DFE_EVAL_EXACT;
    const uint32_t n = node->ChildCount();
    for (uint32_t i = 0; i < n; i++) {
        dfe_Base *child = node->Child(i);
        // A missing child makes the whole node unevaluable for now; the row may already hold
        // earlier children's values.
        if (child == nullptr) return DFE_EVAL_NOT_NOW;
        a_value v;
        val_init(v);
        const int c = dfe_evaluate_node(child, builder, flags, v);
        if (err_pending()) {
            val_release(v);
            return DFE_EVAL_FAILED;
        }
        // Only an exact NULL counts. An estimated NULL may differ at run time, so it must not
        // decide the result.
        if (c == DFE_EVAL_EXACT && v.null) {
            *null_seen = true;
            if (stop_at_null) {
                val_release(v);
                // Discards the lowest code so far: children answering 1 and then an exact NULL
                // still give 3, and later children are not visited.
                return DFE_EVAL_EXACT;
            }
        }
        // A child below 2 leaves its column unset; the lowered code then keeps the caller from
        // computing over the row.
        if (c >= DFE_EVAL_ESTIMATE) arguments->SetValue(i, v);
        val_release(v);
        // Codes 3, 2, 3 give 2: one estimated argument makes the result an estimate at best.
        if (c < lowest) lowest = c;
    }
    return lowest;
}

int dfe_Base::EvaluateAtBuildTime(dfe_Builder *builder, int flags, a_value &value) {
    if (!dfe_stack_ok()) return DFE_EVAL_FAILED;
    const uint32_t n = ChildCount();
    // Built with no columns when n is too large for it; row then moves to the heap-allocated one.
    dfv_RowValuesSmall small(n <= dfv_RowValuesSmall::kMaxColumns ? n : 0);
    dfv_Row *row = &small;
    dfv_RowValues *big = nullptr;
    if (n > dfv_RowValuesSmall::kMaxColumns) {
        const void *anchor = builder != nullptr ? static_cast<const void *>(builder->Heap()) : nullptr;
        if (n > dfv_RowValues::MaxColumns(anchor)) {
            err_raise(DFE_ERR_STACK_EXHAUSTED);
            return DFE_EVAL_FAILED;
        }
        big = dfv_RowValues::New(anchor, n);
        row = big;
    }
    const bool stop_at_null = !AcceptsNullArguments();
    bool null_seen = false;
    int c = dfe_evaluate_children(this, builder, flags, row, &null_seen, stop_at_null);
    // A strict node with an exact NULL argument becomes a NULL of its own domain, without
    // consulting FoldLevel or the never-fold flag.
    if (c != DFE_EVAL_FAILED && stop_at_null && null_seen) {
        val_release(value);
        val_init(value);
        value.domain = uint8_t(domain.domain());
        value.owner = uint8_t(domain.representation());
        if (domain.representation() == DTYPE_PACKED_DECIMAL) value.prec_scale = domain.length;
        c = DFE_EVAL_EXACT;
    } else {
        // Caps the children's code: exact children (3) with a fold level of 2 go on as 2, while a
        // never-fold node drops to 1 and is not computed.
        const int d = (flags2 & DFE_FLAG2_NEVER_FOLD) != 0 ? DFE_EVAL_NOT_NOW : FoldLevel(flags);
        if (d < c) c = d;
        if (c >= DFE_EVAL_ESTIMATE) c = ComputeAtBuildTime(builder, value, row);
    }
    if (big != nullptr) delete big;
    return c;
}

namespace {
const void *value_heap(dfe_Builder *builder) {
    return builder != nullptr && builder->Heap() != nullptr ? builder->Heap()->allocationOwner : nullptr;
}

// The row's values as a plain array for the kernels (at most four are
// read by any kernel).
void argument_array(const dfv_Row *row, a_value out[4]) {
    // Slots beyond the row's columns stay initialised, so a kernel never reads raw memory; columns
    // past the fourth are ignored.
    for (unsigned i = 0; i < 4; i++) {
        val_init(out[i]);
        if (row != nullptr && i < row->ColumnCount()) row->PeekValue(i, out[i]);
    }
}
}  // namespace

namespace {
// The kernels' context over the builder's heap and snapshot.
struct KernelCall {
    a_value args[4];
    // The context keeps a pointer to this field, so a KernelCall must stay where it was built and
    // not be copied.
    int result_null = 0;
    dfe_eval_context ctx;
    KernelCall(dfe_Builder *builder, const dfv_Row *arguments) {
        argument_array(arguments, args);
        dfe_eval_context_init(&ctx, builder != nullptr ? builder->Heap() : nullptr, value_heap(builder),
                              builder != nullptr ? builder->Options() : nullptr, &result_null);
    }
};
}  // namespace

bool dfe_run_kernel(dfe_Builder *builder, uint32_t code, int result_domain, a_value &value, const dfv_Row *arguments,
                    uint32_t aux, const void *collation, uint16_t prec_scale) {
    KernelCall k(builder, arguments);
    return dfe_kernel_run(code, k.args, &k.ctx, aux, collation, result_domain, prec_scale, value);
}

void dfe_run_predicate_kernel(dfe_Builder *builder, uint32_t code, a_value &value, bool seed,
                              const dfv_Row *arguments, uint32_t aux, const void *collation, bool *failed) {
    // A fresh context for each run. An unknown outcome is a NULL value with *failed false,
    // distinct from a kernel failure.
    KernelCall k(builder, arguments);
    *failed = !dfe_kernel_run_truth(code, k.args, &k.ctx, seed, aux, collation, value);
}
