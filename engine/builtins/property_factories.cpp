// The factories of the property built-ins (see property_builtins.h): a
// property argument given by name becomes property_number(name), a database
// argument given by name db_id(name), and a missing database argument the
// current database, db_id(), where the built-in takes one; the result is
// the row's type with length 32000 (db_name 128). The same replacement is
// made on values when a call of constants is evaluated while building, and
// on domains when a call's type is asked before it is built.
#include <stdint.h>

#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_evaluate.h"
#include "engine/build/dfe_factory.h"
#include "engine/builtins/builtin_support.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_meta.h"
#include "engine/expr/dtype.h"
#include "engine/request/request_error.h"
#include "engine/values/row.h"
#include "engine/values/value.h"

namespace {

enum : int {
    ID_DB_ID = 49,
    ID_PROPERTY_NUMBER = 143,
    DOMAIN_INT = 5,
    LENGTH_PROPERTY = 32000,
    LENGTH_DB_NAME = 128,
    NONE = -1,
};

// Where a factory's property and database arguments stand (NONE: it has
// none), whether a missing database argument becomes db_id(), and the
// result length.
struct Shape {
    int property;
    int database;
    bool current_database_when_missing;
    int length;
};

bool numeric_class(int c) { return c > 0 && c < DTYPE_CLASS_COUNT && dtype_class(c).numeric != 0; }

uint32_t count_args(dfe_Base *const *args) {
    uint32_t n = 0;
    while (n < 4 && args[n] != nullptr) n++;
    return n;
}

void set_length(dfe_ExprBuilder *builder, a_dfe_domain &d, int length) {
    dfe_domain_init_with_options(&d, builder->Options(), d.domain(), length, 0, d.char_length);
}

class dfe_FactoryProperty : public dfe_FactoryBuiltinEval {
public:
    explicit dfe_FactoryProperty(Shape s) : dfe_FactoryBuiltinEval(&dfe_BuiltinFunction::Create), shape(s) {}

    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        dfe_Base *own[4] = {args[0], args[1], args[2], args[3]};
        uint32_t n = count_args(own);
        const uint32_t written = n;
        if (!Wrap(builder, own, shape.property, ID_PROPERTY_NUMBER, n)) return nullptr;
        if (!Wrap(builder, own, shape.database, ID_DB_ID, n)) return nullptr;
        if (shape.current_database_when_missing && shape.database != NONE && uint32_t(shape.database) == n && n < 4) {
            own[n] = builder->BuildBuiltin(nullptr, ID_DB_ID, nullptr);
            if (own[n] == nullptr || err_pending()) return nullptr;
            n++;
        }
        // An added argument is not written in the call: the count is checked
        // on the arguments themselves.
        dfe_Base *node = dfe_FactoryBuiltinEval::BuildFromArgs(builder, meta, n == written ? parse : nullptr, own);
        if (node != nullptr) set_length(builder, node->domain, shape.length);
        return node;
    }

    void AdjustDomain(a_dfe_domain &domain, dfe_ExprBuilder *builder, const dfe_Overload *, dfv_Row *) override {
        set_length(builder, domain, shape.length);
    }

    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                      a_dfe_domain &domain) override {
        uint32_t n = 0;
        a_dfe_domain d[4];
        if (meta == nullptr || !builder->DeriveOperandDomains(parse, &n, d)) return false;
        // Each argument typed as the call made of it answers.
        if (shape.property != NONE && uint32_t(shape.property) < n)
            builtin_arg_domain_from_row(builder, d, &n, uint32_t(shape.property), ID_PROPERTY_NUMBER);
        if (shape.database != NONE &&
            (uint32_t(shape.database) < n ||
             (shape.current_database_when_missing && uint32_t(shape.database) == n && n < 4)))
            builtin_arg_domain_from_row(builder, d, &n, uint32_t(shape.database), ID_DB_ID);
        const dfe_Overload *row = dfe_select_overload_for_domains(n, meta, d);
        if (row == nullptr) return false;
        dfe_domain_init_with_options(&domain, builder->Options(), row->result_type, shape.length, 0,
                                     dtype_class_of(row->result_type) == 13 ? 1 : 0);
        return true;
    }

    bool EvaluateWithMeta(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                          a_value &value) override {
        dfv_RowValuesSmall offered;
        dfv_Row *given = builder->EvaluateOperands(parse, &offered);
        if (given == nullptr) return false;
        uint32_t n = given->ColumnCount();
        bool ok = n <= 4;
        const bool add = ok && shape.current_database_when_missing && shape.database != NONE &&
                         uint32_t(shape.database) == n && n < 4;
        dfv_RowValuesSmall values(add ? n + 1 : n);
        for (uint32_t i = 0; ok && i < n; ++i) {
            a_value v;
            val_init(v);
            given->GetValue(i, v);
            if (int(i) == shape.property) ok = Replace(builder, v, ID_PROPERTY_NUMBER);
            if (int(i) == shape.database) ok = ok && Replace(builder, v, ID_DB_ID);
            if (ok) values.SetValue(i, v);
            val_release(v);
        }
        if (given != &offered) delete given;
        if (ok && add) {
            a_value v;
            val_init(v);
            ok = dfe_evaluate_builtin_no_args(builder, v, ID_DB_ID);
            if (ok) values.SetValue(n, v);
            val_release(v);
        }
        return ok && dfe_select_overload_for_values(&values, meta) != nullptr &&
               dfe_evaluate_overload(this, builder, meta, parse, &values, value);
    }

private:
    // Argument `at`, when given and not numeric, as a call of the built-in
    // over it.
    static bool Wrap(dfe_ExprBuilder *builder, dfe_Base **args, int at, int id, uint32_t n) {
        if (at == NONE || uint32_t(at) >= n) return true;
        args[at] = builtin_arg_as_number(builder, args[at], id);
        return args[at] != nullptr && !err_pending();
    }
    // A value that is not numeric, as the built-in's answer for it.
    static bool Replace(dfe_ExprBuilder *builder, a_value &v, int id) {
        if (numeric_class(dtype_class_of(v.domain)) && !v.null) return true;
        if (v.null) {
            // NULL of any type: the built-in's answer is NULL.
            val_release(v);
            val_init(v);
            v.null = 1;
            v.domain = DOMAIN_INT;
            return true;
        }
        dfv_RowValuesSmall one(1);
        one.SetValue(0, v);
        a_value out;
        val_init(out);
        const bool ok = dfe_evaluate_builtin_on_values(builder, out, id, &one);
        val_release(v);
        v = out;
        return ok;
    }

    Shape shape;
};

}  // namespace

// property_name, event_parameter, event_condition, event_condition_name.
dfe_Factory *blt_factory_property() {
    static dfe_FactoryProperty f({NONE, NONE, false, LENGTH_PROPERTY});
    return &f;
}
dfe_Factory *blt_factory_db_name() {
    static dfe_FactoryProperty f({NONE, NONE, false, LENGTH_DB_NAME});
    return &f;
}
// property, property_description, extended_property, connection_property,
// connection_extended_property.
dfe_Factory *blt_factory_property_string() {
    static dfe_FactoryProperty f({0, NONE, false, LENGTH_PROPERTY});
    return &f;
}
// db_property(property, database).
dfe_Factory *blt_factory_prop_db() {
    static dfe_FactoryProperty f({0, 1, true, LENGTH_PROPERTY});
    return &f;
}
// db_extended_property(property [, text [, database]]).
dfe_Factory *blt_factory_db_extended_property() {
    static dfe_FactoryProperty f({0, 2, false, LENGTH_PROPERTY});
    return &f;
}
// next_connection(connection [, database]).
dfe_Factory *blt_factory_parm_db() {
    static dfe_FactoryProperty f({NONE, 1, true, LENGTH_PROPERTY});
    return &f;
}
