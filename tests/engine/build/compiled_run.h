// An expression compiled into a byte-code program and run once without a
// row, never evaluated while building (dfm_evaluateNow folds what it can
// first): what the plan computes for a tree that holds constants only.
#pragma once

#include "engine/build/dfe_build_context.h"
#include "engine/build/dfe_scope.h"
#include "engine/build/dfe_value_location.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_row.h"
#include "engine/machine/dfm_machine.h"
#include "engine/request/request_error.h"
#include "engine/values/row.h"
#include "engine/values/value.h"

// The value into out; false (out NULL) when nothing was computed or an error
// is pending.
inline bool compiled_value(a_value &out, dfe_Base *expr, dfe_BuildManager *manager) {
    dfe_BuildContext context;
    context.Init(manager);
    val_release_to_null(out);
    if (err_pending()) return false;
    dfe_LocationScope *scope = context.CurrentScope();
    a_dfe_row *targets = a_dfe_row::create(context.Heap(), 1);
    targets->set_node(0, expr);
    dfm_ByteMachine *m = context.CompileExprs(scope, targets);
    bool ok = false;
    if (m != nullptr && !err_pending()) {
        m->EvaluateNoRow();
        const dfe_ValueLocation &l = scope->Location(expr);
        const a_value *v = nullptr;
        switch (l.Kind()) {
        case DFE_LOC_VALUE: v = static_cast<const a_value *>(l.object); break;
        case DFE_LOC_ROW_COLUMN:
        case DFE_LOC_BUFFER_COLUMN: v = static_cast<dfv_Row *>(l.object)->ValuePtr(l.Index()); break;
        case DFE_LOC_CONSTANT: v = static_cast<dfe_Base *>(l.object)->CurrentValueAddress(); break;
        case DFE_LOC_LAZY_OUTPUT: v = static_cast<dfm_ByteMachine *>(l.object)->ComputeMemo(l.Index(), nullptr); break;
        default: break;
        }
        if (v != nullptr && !err_pending()) {
            val_copy(out, *v);
            ok = true;
        }
    }
    context.UnbindRow(scope, targets);
    if (m != nullptr)
        delete m;  // the machine owns the vector and the result row
    else
        a_dfe_row::destroy(targets);
    return ok;
}
