// The builder's own factories for parse-node types that need no node class
// of their own: parentheses (the inner expression, its value and domain),
// NULL (the untyped NULL constant), CAST and CONVERT (without their
// style argument), column references (what the build manager resolves
// them to, else a procedure variable of the name) and scalar subqueries
// (query blocks, UNION, INTERSECT and EXCEPT: what the build manager makes
// of them).
#include "engine/build/dfe_build_manager.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_defaults.h"
#include "engine/build/dfe_factory.h"
#include "engine/build/dfe_global_variables.h"
#include "engine/expr/dfe_domain.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/request_error.h"
#include "engine/values/value.h"

void dfe_node_factories_register();

enum : int { DFE_ERR_UNKNOWN_NAME = 647 };  // SQLCODE -143

namespace {

const pa_Node *inner(const pa_Node *parse) { return static_cast<const pa_Unary *>(parse)->operand; }

dfe_Base *build_paren(dfe_ExprBuilder *builder, const pa_Node *parse) {
    return builder->BuildFromParseNode(inner(parse));
}
bool evaluate_paren(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &value) {
    return builder->EvaluateConstant(inner(parse), value);
}
bool derive_paren(dfe_ExprBuilder *builder, const pa_Node *parse, a_dfe_domain &domain) {
    return builder->DeriveDomain(inner(parse), domain);
}

dfe_Base *build_null(dfe_ExprBuilder *builder, const pa_Node *) { return builder->BuildNull(); }
bool evaluate_null(dfe_ExprBuilder *, const pa_Node *, a_value &value) {
    val_release(value);
    val_init(value);
    return true;
}
bool derive_null(dfe_ExprBuilder *builder, const pa_Node *, a_dfe_domain &domain) {
    dfe_domain_init_with_options(&domain, builder->Options(), 0, -1, 0, 0);
    return true;
}

// CAST and CONVERT: the operand in exactly the declared domain (a string
// type without a length has length 1).
dfe_Base *build_cast(dfe_ExprBuilder *builder, const pa_Node *parse) {
    const auto *c = static_cast<const pa_Cast *>(parse);
    if (c->data_type == nullptr) return nullptr;
    dfe_Base *operand = builder->BuildFromParseNode(c->operand);
    if (operand == nullptr || err_pending()) return nullptr;
    a_declared_type declared{c->data_type->type_name, c->data_type->length, uint16_t(c->data_type->scale),
                             c->data_type->base_type};
    a_dfe_domain d;
    dfe_domain_from_declaration(&d, declared, true);
    dfe_Base *args[4] = {operand, nullptr, nullptr, nullptr};
    return builder->BuildCastCore(args, 1, d, parse, 2);
}

// A name nothing resolves raises 647 naming it (the enclosing expression's
// 634 then does not replace it). A plain name beginning with "@@" is a
// global variable (dfe_global_variables.h).
dfe_Base *build_column(dfe_ExprBuilder *builder, const pa_Node *parse) {
    const auto *ref = static_cast<const pa_ColumnRef *>(parse);
    if (ref->qualifier == nullptr && ref->owner == nullptr && ref->name != nullptr && ref->name[0] == '@' &&
        ref->name[1] == '@') {
        if (dfe_Base *global = dfe_build_global_variable(builder, ref->name)) return global;
        if (err_pending()) return nullptr;
    }
    dfe_BuildManager *m = builder->Manager();
    dfe_Base *node = m != nullptr ? m->ResolveColumn(builder, parse) : nullptr;
    // While computed columns are built, a reference to another computed
    // column stands for that column's expression.
    if (node != nullptr && builder->defaultsContext != nullptr) node = dfe_defaults_replace_reference(builder, node);
    // An unqualified name nothing else answers may be a procedure variable.
    if (node == nullptr && !err_pending()) node = builder->BuildVariableNode(parse, 0);
    if (node == nullptr && !err_pending()) {
        const char *name = static_cast<const pa_ColumnRef *>(parse)->name;
        err_raise(DFE_ERR_UNKNOWN_NAME, name != nullptr ? name : "");
    }
    return node;
}

// A query expression standing for a value: the build manager builds the
// subquery (its plan, its dfe_Subselect); the answer is the manager's.
class dfe_FactorySubselect final : public dfe_Factory {
public:
    explicit dfe_FactorySubselect(int type) : dfe_Factory(type) {}
    dfe_Base *Build(dfe_ExprBuilder *builder, const pa_Node *parse) override {
        dfe_BuildManager *m = builder->Manager();
        return m != nullptr ? m->BuildSubselect(parse) : nullptr;
    }
};

}  // namespace

void dfe_node_factories_register() {
    static dfe_FactorySubselect select(E_SELECT), unions(E_UNION), intersect(E_INTERSECT), except(E_EXCEPT);
    static dfe_FactoryStaticMethod column(E_COLUMN, build_column, nullptr, nullptr);
    static dfe_FactoryStaticMethod cast(E_CAST, build_cast, nullptr, nullptr);
    static dfe_FactoryStaticMethod paren(E_PAREN, build_paren, evaluate_paren, derive_paren);
    static dfe_FactoryStaticMethod null_literal(E_NULL, build_null, evaluate_null, derive_null);
}
