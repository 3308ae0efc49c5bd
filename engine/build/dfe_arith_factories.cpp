// The arithmetic and bitwise operator factories: the descriptors "dfe_Add",
// "dfe_Sub", "dfe_Mul", "dfe_Div", "dfe_Neg" and "dfe_Bit_*" with their
// overload rows (dfe_arith_rows.txt), the routing of + and - on strings and
// dates to the built-ins string (192), datetime_add (239) and datetime_sub
// (240), build-time evaluation from the parse tree and over values, and the
// derived result domain.
//
// Operands reach a kernel only in the class its row reads: an operand of
// another class is cast (a node) or converted (a value) to the row's
// coercion class, or, for a row that names none, to the row's argument
// class, unless both are 32-bit integer classes the kernel reads alike.
// The value path uses the checked int codes under ansi_integer_overflow,
// as the nodes do, so both give one answer (an overflow included).
#include <stdint.h>

#include "engine/build/dfe_arith_rows_gen.h"
#include "engine/build/dfe_operator_callbacks.h"
#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_evaluate.h"
#include "engine/build/dfe_factory.h"
#include "engine/builtins/value_conversion.h"
#include "engine/expr/dfe_arith.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_meta.h"
#include "engine/expr/dtype.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/request_error.h"
#include "engine/values/row.h"
#include "engine/values/value.h"

void dfe_arith_factories_register();

namespace {

enum : int { kBuiltinString = 192, kBuiltinDatetimeAdd = 239, kBuiltinDatetimeSub = 240 };

bool string_class(int c) { return c != 0 && dtype_class(c).representation == DTYPE_STRING; }
bool date_family(int c) { return c >= 16 && c <= 18; }
bool small_int_class(int c) { return c >= 1 && c <= 5; }

// The class an operand is brought to for the row's argument j: the row's
// coercion class, else its argument class when the operand is of another
// (two 32-bit integer classes excepted); 0 for none.
int target_class(const dfe_Overload *row, int j, int operand_class) {
    const int coerce = row->ArgType(4 + j);
    if (coerce != 0) return coerce == operand_class ? 0 : coerce;
    const int match = row->ArgType(j);
    if (operand_class == 0 || match == 0 || match == DFE_CLASS_MISSING || match == operand_class) return 0;
    if (small_int_class(operand_class) && small_int_class(match)) return 0;
    return match;
}

bool inline_small(const a_value &v) {
    return v.owner == VAL_OWNER_INLINE && !v.null && v.domain >= 1 && v.domain <= 5;
}
int32_t small_value(const a_value &v) {
    switch (v.domain) {
    case 1:
    case 2: return int32_t(uint32_t(v.word0) & 0xFF);
    case 3: return int16_t(uint32_t(v.word0));
    case 4: return int32_t(uint32_t(v.word0) & 0xFFFF);
    default: return int32_t(uint32_t(v.word0));
    }
}

void set_int(a_value &v, int64_t x) {
    val_release(v);
    val_init(v);
    val_set_data(v, uint32_t(int32_t(x)), 0, 5, false);
}

void null_of_type(a_value &v, int code) {
    val_release(v);
    val_init(v);
    v.domain = uint8_t(code);
    v.owner = uint8_t(dtype_class(dtype_class_of(code)).representation);
}

// The precision/scale word of a value.
uint16_t value_word(const a_value &v, const a_option_snapshot *options) {
    a_dfe_domain d;
    dfe_domain_init_with_options(&d, options, v.domain, -1, 0, 0);
    if (dtype_class_of(v.domain) == 9) return v.prec_scale;
    return dfe_numeric_word(d, options);
}

// A value brought to a class in place; false (no error left pending) when
// it does not convert.
bool convert_value(dfe_ExprBuilder *builder, a_value &v, int c) {
    if (v.null) {
        v.domain = uint8_t(dtype_class(c).canonical_domain);
        v.owner = uint8_t(dtype_class(c).representation);
        return true;
    }
    if (c == 5 && small_int_class(dtype_class_of(v.domain))) {
        const int32_t x = small_value(v);
        set_int(v, x);
        return true;
    }
    if (val_convert_to_type(v, c, builder->Heap())) {
        v.domain = uint8_t(dtype_class(c).canonical_domain);
        return true;
    }
    if (err_pending()) req_set_status(ERR_SUCCESS);
    return false;
}

class dfe_FactoryArith : public dfe_FactoryOperator {
public:
    dfe_FactoryArith(int type, a_dfe_meta *meta, dfe_NodeCreator create, int precision_rule)
        : dfe_FactoryOperator(type, meta, create), rule(precision_rule) {}

    // The overload build with every operand in its row's class.
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override;
    dfe_Base *BuildNode(dfe_ExprBuilder *builder, const pa_Node *parse, dfe_Base *const *args) override {
        const int id = RouteOf(args[0] != nullptr ? args[0]->domain.storage_class() : 0,
                               args[1] != nullptr ? args[1]->domain.storage_class() : 0);
        if (id != 0) return builder->BuildBuiltin(args, id, parse);
        return BuildFromArgs(builder, GetMeta(), parse, args);
    }
    bool EvaluateAtBuild(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &value) override;
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                      a_dfe_domain &domain) override;
    // The operator over one or two values (none for the second of unary
    // minus).
    virtual bool EvaluateValues(dfe_ExprBuilder *builder, a_value &result, const a_value &left, const a_value *right);
    // The numeric result's precision and scale from the operands' words.
    void ResultPrecision(dfe_ExprBuilder *builder, uint16_t left, uint16_t right, a_dfe_domain &d) const {
        dfe_arith_precision(&d, rule, left, right, builder->Options());
    }

protected:
    // The built-in an operator over these classes is a call of; 0 for the
    // operator's own node.
    virtual int RouteOf(int, int) const { return 0; }
    // Whether the operator's values go to a built-in: they are evaluated
    // by that built-in's row (the one RouteOf names for their classes).
    virtual bool ValuesRouted(const a_value &, const a_value *) const { return false; }
    int rule;
    ~dfe_FactoryArith() = default;
};

dfe_Base *dfe_FactoryArith::BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                                          dfe_Base *const *args) {
    uint32_t n = 0;
    while (n < 4 && args[n] != nullptr) n++;
    if (!dfe_check_argument_count(n, meta)) return nullptr;
    int classes[4] = {DFE_CLASS_MISSING, DFE_CLASS_MISSING, DFE_CLASS_MISSING, DFE_CLASS_MISSING};
    for (uint32_t j = 0; j < n; j++) classes[j] = args[j]->domain.storage_class();
    const dfe_Overload *row = dfe_select_overload(n, meta, classes);
    if (row->count != n) return nullptr;
    dfe_BuildArgs b = dfe_args_for_row(row, meta, n, parse);
    for (uint32_t j = 0; j < n; j++) {
        b.children[j] = dfe_coerce_argument(this, builder, args[j], target_class(row, int(j), classes[j]), parse);
        if (b.children[j] == nullptr || err_pending()) return nullptr;
    }
    dfe_Base *node = creator(builder->Heap());
    node->Init(builder, b);
    return node;
}

bool dfe_FactoryArith::EvaluateAtBuild(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &value) {
    const auto *p = static_cast<const pa_Binary *>(parse);
    a_value l, r;
    val_init(l);
    val_init(r);
    bool ok = dfe_operand_value(builder, p->left, l) && dfe_operand_value(builder, p->right, r);
    if (ok && inline_small(l) && inline_small(r)) {
        const int64_t a = small_value(l), b = small_value(r);
        int64_t x = 0;
        bool fits = true;
        switch (parse->type) {
        case E_ADD: x = a + b; break;
        case E_SUB: x = a - b; break;
        case E_MUL: x = a * b; break;
        default:
            fits = b != 0 && !(a == INT32_MIN && b == -1);
            if (fits) x = a / b;
            break;
        }
        if (fits && x >= INT32_MIN && x <= INT32_MAX) {
            set_int(value, x);
            val_release(l);
            val_release(r);
            return true;
        }
    }
    if (ok) ok = EvaluateValues(builder, value, l, &r);
    val_release(l);
    val_release(r);
    return ok;
}

bool dfe_FactoryArith::EvaluateValues(dfe_ExprBuilder *builder, a_value &result, const a_value &left,
                                      const a_value *right) {
    if (ValuesRouted(left, right)) {
        const int id = RouteOf(dtype_class_of(left.domain), dtype_class_of(right->domain));
        if (id == 0) return false;
        dfv_RowValuesSmall routed(2);
        routed.SetValue(0, left);
        routed.SetValue(1, *right);
        return dfe_evaluate_builtin_on_values(builder, result, id, &routed);
    }
    const uint32_t n = right != nullptr ? 2 : 1;
    dfv_RowValuesSmall row(n);
    row.SetValue(0, left);
    if (right != nullptr) row.SetValue(1, *right);
    const dfe_Overload *o = dfe_select_overload_for_values(&row, GetMeta());
    if (o == nullptr || o->count != n) return false;
    a_value v[2];
    val_init(v[0]);
    val_init(v[1]);
    bool ok = true, any_null = false;
    for (uint32_t j = 0; j < n && ok; j++) {
        row.GetValue(j, v[j]);
        const int c = target_class(o, int(j), dtype_class_of(v[j].domain));
        if (c != 0) ok = convert_value(builder, v[j], c);
        any_null = any_null || v[j].null;
    }
    if (ok && any_null) {
        null_of_type(result, o->result_type);
    } else if (ok) {
        const a_option_snapshot *options = builder->Options();
        uint16_t ps = 0;
        if (dtype_class_of(o->result_type) == 9) {
            a_dfe_domain d;
            dfe_domain_init_with_options(&d, options, o->result_type, -1, 0, 0);
            const uint16_t w0 = value_word(v[0], options);
            ResultPrecision(builder, w0, n == 2 ? value_word(v[1], options) : w0, d);
            ps = d.length;
        }
        dfv_RowValuesSmall args(n);
        for (uint32_t j = 0; j < n; j++) args.SetValue(j, v[j]);
        ok = dfe_run_kernel(builder, dfe_checked_int_code(o->opcode, options), o->result_type, result, &args, ps,
                            nullptr, ps);
    }
    val_release(v[0]);
    val_release(v[1]);
    return ok;
}

// The result domain the build gives, without building.
bool dfe_FactoryArith::DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                                    a_dfe_domain &domain) {
    const auto *p = static_cast<const pa_Binary *>(parse);
    a_dfe_domain d[2];
    if (!builder->DeriveDomain(p->left, d[0]) || !builder->DeriveDomain(p->right, d[1])) return false;
    const int a = d[0].storage_class(), b = d[1].storage_class();
    switch (RouteOf(a, b)) {
    case kBuiltinString: {
        const int c = dtype_common_class(a, b);
        const int code = c == 13 || a == 13 || b == 13 ? 20 : c == 14 || c == 15 ? 23 : 16;
        dfe_domain_init_with_options(&domain, builder->Options(), code, -1, 0, code == 20 ? 1 : 0);
        return true;
    }
    case kBuiltinDatetimeAdd:
    case kBuiltinDatetimeSub: dfe_domain_init_with_options(&domain, builder->Options(), 27, -1, 0, 0); return true;
    default: break;
    }
    const dfe_Overload *row = dfe_select_overload_for_domains(2, meta, d);
    if (row == nullptr) return false;
    dfe_domain_init_with_options(&domain, builder->Options(), row->result_type, -1, 0, 0);
    if (domain.storage_class() == 9)
        ResultPrecision(builder, dfe_numeric_word(d[0], builder->Options()), dfe_numeric_word(d[1], builder->Options()),
                        domain);
    return true;
}

class dfe_FactoryAdd final : public dfe_FactoryArith {
public:
    using dfe_FactoryArith::dfe_FactoryArith;

protected:
    int RouteOf(int a, int b) const override {
        if (string_class(a) && string_class(b)) return kBuiltinString;
        if (a == 17 || a == 18 || b == 17 || b == 18) {
            // timestamp + time is the operator's own (a time and no date).
            if ((a == 16 || b == 16) && a != 17 && b != 17) return 0;
            return kBuiltinDatetimeAdd;
        }
        return 0;
    }
    bool ValuesRouted(const a_value &l, const a_value *r) const override {
        if (r == nullptr) return false;
        if (l.owner == VAL_OWNER_STRING && r->owner == VAL_OWNER_STRING) return true;
        return date_family(dtype_class_of(l.domain)) || date_family(dtype_class_of(r->domain));
    }
};

class dfe_FactorySub final : public dfe_FactoryArith {
public:
    using dfe_FactoryArith::dfe_FactoryArith;

protected:
    int RouteOf(int a, int b) const override {
        if (a == 16 || b == 16) return 0;
        return a == 17 || a == 18 || b == 17 || b == 18 ? kBuiltinDatetimeSub : 0;
    }
    bool ValuesRouted(const a_value &l, const a_value *r) const override {
        if (r == nullptr) return false;
        const int a = dtype_class_of(l.domain), b = dtype_class_of(r->domain);
        return (date_family(a) || date_family(b)) && a != 16 && b != 16;
    }
};

class dfe_FactoryMulDiv final : public dfe_FactoryArith {
public:
    using dfe_FactoryArith::dfe_FactoryArith;
};

// Unary minus: one operand.
class dfe_FactoryNeg final : public dfe_FactoryArith {
public:
    using dfe_FactoryArith::dfe_FactoryArith;
    dfe_Base *BuildNode(dfe_ExprBuilder *builder, const pa_Node *parse, dfe_Base *const *args) override {
        return BuildFromArgs(builder, GetMeta(), parse, args);
    }
    bool EvaluateAtBuild(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &value) override {
        a_value v;
        val_init(v);
        bool ok = dfe_operand_value(builder, static_cast<const pa_Unary *>(parse)->operand, v);
        if (ok && inline_small(v) && small_value(v) != INT32_MIN) {
            set_int(value, -int64_t(small_value(v)));
        } else if (ok) {
            ok = EvaluateValues(builder, value, v, nullptr);
        }
        val_release(v);
        return ok;
    }
    // The row's result for the operand's domain (-32768 a smallint).
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                      a_dfe_domain &domain) override {
        const pa_Node *operand = dfe_skip_parens(static_cast<const pa_Unary *>(parse)->operand);
        a_dfe_domain d[1];
        if (!builder->DeriveDomain(operand, d[0])) return false;
        if (operand->type == E_INTEGER && static_cast<const pa_IntegerLeaf *>(operand)->value == 32768) {
            dfe_domain_init_with_options(&domain, builder->Options(), 3, -1, 0, 0);
            return true;
        }
        const dfe_Overload *row = dfe_select_overload_for_domains(1, meta, d);
        if (row == nullptr) return false;
        dfe_domain_init_with_options(&domain, builder->Options(), row->result_type, -1, 0, 0);
        if (domain.storage_class() == 9) {
            const uint16_t w = dfe_numeric_word(d[0], builder->Options());
            ResultPrecision(builder, w, w, domain);
        }
        return true;
    }
};

// An operator's descriptor: internal (id 253) over its rows, linked to its
// factory when the factory is made.
struct OperatorMeta {
    int count;
    const dfe_Overload *rows;
    dfe_OverloadedMeta meta;
    OperatorMeta(const char *name, const char *rows_name)
        : count(0), rows(dfe_arith_rows(rows_name, &count)), meta(name, nullptr, DFE_META_INTERNAL_ID, false, rows, count) {}
};

}  // namespace

// Made once, in the order division, multiplication, addition,
// subtraction, unary minus, AND, OR, exclusive OR and NOT; never freed
// while the library is loaded.
void dfe_arith_factories_register() {
    static OperatorMeta div_meta("dfe_Div", "div"), mul_meta("dfe_Mul", "mul"), add_meta("dfe_Add", "add"),
        sub_meta("dfe_Sub", "sub"), neg_meta("dfe_Neg", "neg"), and_meta("dfe_Bit_And", "bit_and"),
        or_meta("dfe_Bit_Or", "bit_or"), xor_meta("dfe_Bit_Xor", "bit_xor"), not_meta("dfe_Bit_Not", "bit_not");
    static dfe_FactoryMulDiv div(E_DIV, &div_meta.meta, dfe_Div::Create, DFE_PRECISION_QUOTIENT);
    static dfe_FactoryMulDiv mul(E_MUL, &mul_meta.meta, dfe_Mul::Create, DFE_PRECISION_PRODUCT);
    static dfe_FactoryAdd add(E_ADD, &add_meta.meta, dfe_Add::Create, DFE_PRECISION_SUM);
    static dfe_FactorySub sub(E_SUB, &sub_meta.meta, dfe_Sub::Create, DFE_PRECISION_SUM);
    static dfe_FactoryNeg neg(E_NEG, &neg_meta.meta, dfe_Neg::Create, DFE_PRECISION_NEGATION);
    static dfe_FactoryOperator bit_and(E_BITAND, &and_meta.meta, dfe_Bit_And::Create);
    static dfe_FactoryOperator bit_or(E_BITOR, &or_meta.meta, dfe_Bit_Or::Create);
    static dfe_FactoryOperator bit_xor(E_BITXOR, &xor_meta.meta, dfe_Bit_Xor::Create);
    static dfe_FactoryOperator bit_not(E_BITNOT, &not_meta.meta, dfe_Bit_Not::Create);
}

void dfe_set_bitwise_callbacks(dfe_Callback bit_and, dfe_Callback bit_or, dfe_Callback bit_xor, dfe_Callback bit_not) {
    const char *names[] = {"bit_and", "bit_or", "bit_xor", "bit_not"};
    const dfe_Callback callbacks[] = {bit_and, bit_or, bit_xor, bit_not};
    for (int k = 0; k < 4; k++) {
        int count = 0;
        // The generated rows are writable storage; only their callbacks
        // change, once, before any statement is built.
        auto *rows = const_cast<dfe_Overload *>(dfe_arith_rows(names[k], &count));
        for (int i = 0; i < count; i++) rows[i].callback = callbacks[k];
    }
}
