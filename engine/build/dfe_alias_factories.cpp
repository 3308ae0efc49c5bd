// Factories of named expressions and references to them: a select-list
// item "expression AS name" (built once, the manager remembering what it
// built), a reference to a select-list alias and a reference bound to an
// output expression of a view or derived table. What a reference stands
// for is the manager's to answer first; otherwise the referenced
// expression is built here.
#include "engine/build/dfe_build_manager.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_factory.h"
#include "engine/expr/dfe_base.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/request_error.h"
#include "engine/values/value.h"

void dfe_alias_factories_register();

namespace {

dfe_Base *build_named(dfe_ExprBuilder *builder, const pa_Node *parse) {
    dfe_BuildManager *m = builder->Manager();
    if (m != nullptr) {
        if (dfe_Base *known = m->FindBuiltExpression(parse)) return known;
    }
    dfe_Base *built = builder->BuildFromParseNode(static_cast<const pa_Alias *>(parse)->expr);
    if (built != nullptr && !err_pending() && m != nullptr) m->NoteBuiltExpression(parse, built);
    return built;
}

dfe_Base *build_alias_reference(dfe_ExprBuilder *builder, const pa_Node *parse) {
    const auto *ref = static_cast<const pa_ColumnRef *>(parse);
    dfe_BuildManager *m = builder->Manager();
    if (m != nullptr) {
        if (dfe_Base *n = m->FindReferencedExpression(parse)) return n;
        if (ref->target != nullptr) {
            if (dfe_Base *n = m->FindBuiltExpression(ref->target)) return n;
        }
    }
    return ref->target != nullptr ? builder->BuildFromParseNode(ref->target) : nullptr;
}

dfe_Base *build_view_column(dfe_ExprBuilder *builder, const pa_Node *parse) {
    const auto *ref = static_cast<const pa_ColumnRef *>(parse);
    if (ref->ref_flags & PA_REF_MATERIALISED) {
        dfe_BuildManager *m = builder->Manager();
        return m != nullptr ? m->BuildColumnRef(parse) : nullptr;
    }
    dfe_Base *n = ref->target != nullptr ? builder->BuildFromParseNode(ref->target) : nullptr;
    if (n == nullptr || err_pending()) return n;
    // A column-free string stands in the view's place as a node of its
    // own: a fresh constant of its value, else a no-operation over it, so
    // the reference is no longer taken as column-free.
    if (n->stateFlags & DFE_STATE_STRING_EXPRESSION) {
        if (n->HasCurrentValue()) {
            a_value v;
            val_init(v);
            n->GetCurrentValue(v);
            dfe_Base *c = builder->MakeConstant(v, &n->domain, false);
            val_release(v);
            n = c;
        } else {
            n = builder->BuildNop(n, nullptr, nullptr);
        }
        if (n != nullptr) n->stateFlags &= ~DFE_STATE_STRING_EXPRESSION;
    }
    return n;
}

}  // namespace

void dfe_alias_factories_register() {
    static dfe_FactoryStaticMethod named(E_ALIAS, build_named, nullptr, nullptr);
    static dfe_FactoryStaticMethod alias_reference(E_ALIAS_REF, build_alias_reference, nullptr, nullptr);
    static dfe_FactoryStaticMethod view_column(E_VIEW_COLUMN, build_view_column, nullptr, nullptr);
}
