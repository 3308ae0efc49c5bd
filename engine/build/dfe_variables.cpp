// Procedure variables named by identifiers: look-up in the current
// procedure scope, the variable node, and the value while building (see
// dfe_variables.h and dfe_builder.h).
#include "engine/build/dfe_variables.h"

#include <string.h>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_global_variables.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dtype.h"
#include "engine/expr/dfe_var_nodes.h"
#include "engine/machine/dfm_variables.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/store/heap.h"
#include "engine/values/value.h"

namespace {

const void *no_identity(const char *) { return nullptr; }
const dfe_VariableNames kNoNames = {no_identity};
const dfe_VariableNames *g_names = &kNoNames;

const pa_ColumnRef *plain_name(const pa_Node *identifier) {
    if (identifier == nullptr || identifier->type != E_COLUMN) return nullptr;
    const auto *ref = static_cast<const pa_ColumnRef *>(identifier);
    if (ref->qualifier != nullptr || ref->owner != nullptr || ref->name == nullptr) return nullptr;
    return ref;
}

// The variable keeps its declared type as its value's domain code, and a
// numeric's precision and scale in the value's precision word.
void declared_domain(a_dfe_domain *d, const a_option_snapshot *options, const a_value &value) {
    const int code = value.domain;
    const int cls = dtype_table(code).storage_class->id;
    if (cls == 9 && value.prec_scale != 0)
        dfe_domain_init(d, code, value.prec_scale & 0xFF, value.prec_scale >> 8, 0);
    else
        dfe_domain_init_with_options(d, options, code, -1, 0, cls == 13 ? 1 : 0);
}

}  // namespace

void dfe_set_variable_names(const dfe_VariableNames *names) {
    g_names = names != nullptr && names->identity != nullptr ? names : &kNoNames;
}

dfm_Variable *dfe_ExprBuilder::FindVariable(const pa_Node *identifier) {
    const pa_ColumnRef *ref = plain_name(identifier);
    if (ref == nullptr) return nullptr;
    dfm_ProcContext *context = dfm_currentProcContext();
    if (context == nullptr || context->scope == nullptr) return nullptr;
    const void *name = g_names->identity(ref->name);
    if (name == nullptr) return nullptr;
    // The scope's last find when it is this name at this level, else its
    // search at the current level.
    return dfm_find_variable(context, name, context->scope->currentLevel);
}

dfe_Base *dfe_ExprBuilder::BuildVariableNode(const pa_Node *identifier, uint32_t flag) {
    const pa_ColumnRef *ref = plain_name(identifier);
    if (ref == nullptr) return nullptr;
    dfm_Variable *v = FindVariable(identifier);
    if (v == nullptr) {
        // The global variable of the name, else NULL where the connection
        // lets a name no variable bears stand as one.
        if (dfe_Base *global = dfe_build_global_variable(this, ref->name)) return global;
        if (err_pending()) return nullptr;
        const Connection *c = heap->connection;
        return c != nullptr && c->allows_undefined_variables ? BuildNull() : nullptr;
    }
    // One node per variable, level and flag in the heap, also where
    // finishing shares nothing.
    if (dfe_Base *known = dfe_heap_find_variable(heap, v->name, v->level, flag)) return known;
    a_dfe_domain d;
    declared_domain(&d, Options(), v->value);
    // The name's text lives as long as the heap: the parse tree may go first.
    const size_t n = strlen(ref->name);
    auto *text = static_cast<char *>(heap_new(heap->allocationOwner, HEAP_TAG_MISC, n + 1));
    memcpy(text, ref->name, n + 1);
    dfe_Variable *node = dfe_Variable::Create(heap, v->name, text, v->level, d);
    node->varFlag = flag;
    return FinishNode(node);
}

bool dfe_ExprBuilder::EvaluateVariable(const pa_Node *identifier, a_value &value, a_dfe_domain &domain) {
    const pa_ColumnRef *ref = plain_name(identifier);
    if (ref == nullptr) return false;
    if (dfm_Variable *v = FindVariable(identifier)) {
        declared_domain(&domain, Options(), v->value);
        val_release(value);
        val_copy(value, v->value);
        if (!value.null && domain.storage_class() == 9) value.prec_scale = domain.length;
        return true;
    }
    // The global variables answer the rest: the value of the built node.
    dfe_Base *global = dfe_build_global_variable(this, ref->name);
    if (global == nullptr || err_pending()) return false;
    domain = global->domain;
    return global->GetCurrentValue(value);
}
