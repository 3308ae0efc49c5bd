// The builder's own factories for parse-node types that need no node class
// of their own: parentheses (the inner expression, its value and domain),
// NULL (the untyped NULL constant), CAST and CONVERT (with the style
// between text and dates), column references (what the build manager
// resolves them to, else a procedure variable of the name; valued while
// building in a heap that does not fold) and scalar subqueries
// (query blocks, UNION, INTERSECT and EXCEPT: what the build manager makes
// of them).
#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_build_manager.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_defaults.h"
#include "engine/build/dfe_factory.h"
#include "engine/build/dfe_global_variables.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_domain.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/request_error.h"
#include "engine/values/value.h"

void dfe_node_factories_register();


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

// CAST and CONVERT: the operand in the declared domain, exactly (mode 2)
// when the target is a string or a decimal whose length or precision is
// given, else the target type with the cast's own length (mode 1). A
// CONVERT style is used between a character string and a date, time or
// timestamp: cast to int (a NULL style the default, -1 reading text and 0
// writing it), then the built-in convert_str_to_time or
// convert_time_to_str over the operand and the style, cast to the target.
enum : int { kBuiltinCoalesce = 22, kBuiltinStrToTime = 237, kBuiltinTimeToStr = 238 };

bool character_class(int c) { return c == 12 || c == 13; }
bool date_time_class(int c) { return c >= 16 && c <= 18; }

dfe_Base *int_constant(dfe_ExprBuilder *builder, int32_t x) {
    a_value v;
    val_init(v);
    val_set_data(v, uint32_t(x), 0, 5, false);
    return builder->BuildConstant(v);
}

// The style as an int, its NULL replaced by the default; none on failure.
dfe_Base *build_style(dfe_ExprBuilder *builder, const pa_Node *style, bool reads_text) {
    dfe_Base *s = builder->BuildFromParseNode(style);
    if (s == nullptr || err_pending()) return nullptr;
    a_dfe_domain int_domain;
    dfe_domain_init_with_options(&int_domain, builder->Options(), 5, -1, 0, 0);
    s = builder->BuildCast(s, int_domain, nullptr, 0);
    if (s == nullptr || err_pending()) return nullptr;
    if (s->IsNullable()) {
        s = builder->BuildBuiltin2(s, int_constant(builder, reads_text ? -1 : 0), nullptr, nullptr, kBuiltinCoalesce,
                                   nullptr);
        if (s == nullptr || err_pending()) return nullptr;
    }
    return builder->FoldConstant(s);
}

dfe_Base *build_cast(dfe_ExprBuilder *builder, const pa_Node *parse) {
    const auto *c = static_cast<const pa_Cast *>(parse);
    if (c->data_type == nullptr) return nullptr;
    dfe_Base *operand = builder->BuildFromParseNode(c->operand);
    if (operand == nullptr || err_pending()) return builder->BuildNull();
    a_declared_type declared{c->data_type->type_name, c->data_type->length, uint16_t(c->data_type->scale),
                             c->data_type->base_type};
    a_dfe_domain d;
    dfe_domain_from_declaration(&d, declared, true);
    const int rep = d.representation();
    const int mode = (rep == DTYPE_STRING || rep == DTYPE_PACKED_DECIMAL) && c->data_type->length != -1 ? 2 : 1;
    const int from = operand->domain.storage_class(), to = d.storage_class();
    const bool styled = c->style != nullptr && c->style->type != E_NULL &&
                        ((character_class(from) && date_time_class(to)) || (date_time_class(from) && character_class(to)));
    if (styled) {
        const bool reads_text = character_class(from);
        dfe_Base *style = build_style(builder, c->style, reads_text);
        if (style == nullptr) return nullptr;
        dfe_Base *call = builder->BuildBuiltin2(operand, style, nullptr, nullptr,
                                                reads_text ? kBuiltinStrToTime : kBuiltinTimeToStr, nullptr);
        if (call == nullptr || err_pending()) return nullptr;
        return builder->BuildCast(call, d, parse, mode);
    }
    dfe_Base *args[4] = {operand, nullptr, nullptr, nullptr};
    return builder->BuildCastCore(args, 1, d, parse, mode);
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

// A name's value while building, only in a heap that does not fold (a
// procedure's evaluation heap): a column reference the manager values (a
// name not marked a variable, with a column binding), else the procedure
// variable or global variable of an unqualified name; a numeric value takes
// its domain's precision word. An unqualified name nothing answers raises
// 647 when asked to (a qualified one gives no value: the managers' row
// variables are not built).
bool column_value(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &value, a_dfe_domain &domain, bool raise) {
    if (!builder->Heap()->noFolding || err_pending()) return false;
    const auto *ref = static_cast<const pa_ColumnRef *>(parse);
    dfe_BuildManager *m = builder->Manager();
    bool found = false;
    if ((ref->ref_flags & PA_REF_UNRESOLVED) == 0 && ref->table != nullptr && m != nullptr)
        found = m->ResolveColumnValue(builder, parse, value, domain) != 0;
    if (!found && !err_pending() && ref->qualifier == nullptr && ref->owner == nullptr)
        found = builder->EvaluateVariable(parse, value, domain);
    if (err_pending()) return false;
    if (!found) {
        if (raise && ref->qualifier == nullptr && ref->owner == nullptr)
            err_raise(DFE_ERR_UNKNOWN_NAME, ref->name != nullptr ? ref->name : "");
        return false;
    }
    if (!value.null && domain.storage_class() == 9) value.prec_scale = domain.length;
    return true;
}
bool evaluate_column(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &value) {
    a_dfe_domain domain;
    return column_value(builder, parse, value, domain, true);
}
bool derive_column(dfe_ExprBuilder *builder, const pa_Node *parse, a_dfe_domain &domain) {
    a_value scratch;
    val_init(scratch);
    const bool ok = column_value(builder, parse, scratch, domain, false);
    val_release(scratch);
    return ok;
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
    static dfe_FactoryStaticMethod column(E_COLUMN, build_column, evaluate_column, derive_column);
    static dfe_FactoryStaticMethod cast(E_CAST, build_cast, nullptr, nullptr);
    static dfe_FactoryStaticMethod paren(E_PAREN, build_paren, evaluate_paren, derive_paren);
    static dfe_FactoryStaticMethod null_literal(E_NULL, build_null, evaluate_null, derive_null);
}
