// The procedure evaluation context (see dfe_proc_eval.h).
#include "engine/build/dfe_proc_eval.h"

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_build_manager.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_evaluate.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dtype.h"
#include "engine/request/request_error.h"
#include "engine/store/heap.h"
#include "engine/values/row.h"
#include "engine/values/value_cast.h"
#include "engine/builtins/value_conversion.h"

// Converts values and evaluates expressions for a procedure's statements, using the builder that
// init creates on the manager's heap and fini destroys; the statement accessors reach the manager
// through it, so they need it in place. Init leaves `owner` alone: it is set separately, before
// the conversions and evaluations that pass it on. Both conversions try the value layer first and
// then the builder. Assignments convert into a temporary and store it only on success, and
// evaluation copies its result out before the build heap is released.
void dfe_proc_eval_init(dfe_ProcEvalContext *context, dfe_BuildManagerProc *manager) {
    context->builder = dfe_Builder::Create(manager->GetHeap(), manager);
    val_init(context->value);
    context->value.null = 1;
    context->value.defined = 1;
    context->value.prec_scale = 0;
}

void dfe_proc_eval_fini(dfe_ProcEvalContext *context) {
    if (context->builder != nullptr) {
        context->builder->~dfe_ExprBuilder();
        heap_delete(context->builder);
        context->builder = nullptr;
    }
    val_release(context->value);
    val_init(context->value);
}

const void *dfe_proc_eval_owner(const dfe_ProcEvalContext *context) { return context->owner; }
void dfe_proc_eval_set_owner(dfe_ProcEvalContext *context, const void *owner) { context->owner = owner; }

const void *dfe_proc_eval_statement(const dfe_ProcEvalContext *context) {
    return static_cast<dfe_BuildManagerProc *>(context->builder->Manager())->procedureStatement;
}

void dfe_proc_eval_set_statement(dfe_ProcEvalContext *context, const void *statement) {
    static_cast<dfe_BuildManagerProc *>(context->builder->Manager())->procedureStatement = statement;
}

namespace {

// The input into the output, sharing an owner, with its precision word.
void copy_in(a_value &out, const a_value &in) {
    // Releasing out would also destroy the input when both are the same object.
    if (&out == &in) return;
    val_release(out);
    val_init(out);
    val_copy(out, in);
}

}  // namespace

int dfe_convert_to_domain(dfe_ProcEvalContext *context, a_value &out, const a_dfe_domain &domain, const a_value &in) {
    copy_in(out, in);
    if (val_fit_domain(out, domain, context->owner, VAL_CONVERT_CHECKED)) {
        // A NULL that already carries a domain code keeps it; a NULL with code 0 and a non-null
        // value take the target's code.
        if (!out.null || out.domain == 0) out.domain = uint8_t(domain.domain());
        return 1;
    }
    // The builder writes into out, so it reads from a separate copy that holds even when in and
    // out are one object.
    a_value source;
    val_init(source);
    val_copy(source, in);
    const bool ok = context->builder->ConvertValue(out, domain, nullptr, source, 2);
    val_release(source);
    return ok ? 1 : 0;
}

int dfe_convert_value(dfe_ProcEvalContext *context, a_value &out, int type, const a_value &in) {
    copy_in(out, in);
    const int to = dtype_class_of(type);
    const int from = dtype_class_of(out.domain);
    // Relabelling leaves the stored value alone: with to = 5, a value of domain code 3 only has
    // its code changed.
    if (from == to || (to == 5 && out.domain >= 1 && out.domain <= 5)) {
        out.domain = uint8_t(type);
        return 1;
    }
    if (val_convert_by_cast(out, to, context->owner)) {
        out.domain = uint8_t(type);
        return 1;
    }
    // The value layer may have raised for what the builder can still do.
    if (err_pending()) req_set_status(ERR_SUCCESS);
    a_dfe_domain d;
    dfe_domain_init_with_options(&d, context->builder->Options(), type, -1, 0, to == 13 ? 1 : 0);
    a_value source;
    val_init(source);
    val_copy(source, in);
    const bool ok = context->builder->ConvertValue(out, d, nullptr, source, 0);
    val_release(source);
    return ok ? 1 : 0;
}

int dfe_assign_variable(dfe_ProcEvalContext *context, dfe_ProcVariable *variable, const a_value &in) {
    // v is released right after Store, so a Store that keeps the value needs its own share or
    // copy.
    a_value v;
    val_init(v);
    const int ok = dfe_convert_to_domain(context, v, variable->Domain(), in);
    if (ok) variable->Store(v);
    val_release(v);
    return ok;
}

int dfe_assign_target(dfe_ProcEvalContext *context, const a_dfe_assign_target &target, const a_value &in) {
    // A variable wins over a row and brings its own domain, leaving target.domain unused.
    if (target.variable != nullptr) return dfe_assign_variable(context, target.variable, in);
    a_value v;
    val_init(v);
    const int ok = dfe_convert_to_domain(context, v, target.domain, in);
    if (ok && target.row != nullptr) target.row->SetValue(target.column, v);
    val_release(v);
    return ok;
}

int dfe_eval_to_domain(dfe_ProcEvalContext *context, a_value &out, const a_dfe_domain *domain, dfe_Base *expression,
                       void *second) {
    (void)second;  // build-time evaluation stands in for compiled code and gives nothing more
    dfe_ExprBuilder *b = context->builder;
    if (domain != nullptr && expression != nullptr && !dfe_domain_equal(*domain, expression->domain))
        expression = b->BuildCast(expression, *domain, nullptr, 0);
    // Tested after the cast, so that an error or a missing node from building it ends here too.
    if (err_pending() || expression == nullptr) {
        val_release(out);
        val_init(out);
        return 0;
    }
    a_value v;
    val_init(v);
    const int code = b->EvaluateNode(expression, v);
    const bool ok = code == DFE_EVAL_EXACT && !err_pending();
    val_release(out);
    val_init(out);
    // The value outlives the nodes: its owner moves to the owner's heap.
    if (ok) {
        out.prec_scale = v.prec_scale;
        val_copy_to_heap(out, v, context->owner, true);
    }
    val_release(v);
    // This comes last because v may point into the build heap until it has been copied and
    // released.
    dfe_heap_release(b->Heap(), false);
    return ok ? code : 0;
}
