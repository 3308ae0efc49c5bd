// The math family's factories: each builds the call through the overload
// rows and then gives a numeric result the precision and scale its
// arguments call for (abs keeps the argument's, remainder the divisor's
// integer digits and the larger scale, round and truncate the argument's);
// abs of an unsigned value builds no call at all.
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_factory.h"
#include "engine/build/option_snapshot.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_meta.h"
#include "engine/request/request_error.h"
#include "engine/values/row.h"
#include "engine/values/value.h"

namespace {

enum : int { kNumericType = 9, kNumericClass = 9, kMaxPrecision = 127 };
enum : uint32_t { kCompareOperation = 217 };

bool unsigned_class(int c) { return c == 1 || c == 2 || c == 4 || c == 6 || c == 8; }

// fit: within the connection's limits too (a precision above the option
// precision cut to it, the digits cut taken from a scale above the option
// scale down to it).
void set_numeric(dfe_ExprBuilder *builder, a_dfe_domain &d, int precision, int scale, bool fit) {
    if (precision > kMaxPrecision) precision = kMaxPrecision;
    if (precision < 1) precision = 1;
    if (scale > precision) scale = precision;
    if (scale < 0) scale = 0;
    dfe_domain_init_with_options(&d, builder->Options(), kNumericType, precision, scale, 0);
    if (fit) dfe_domain_clamp_numeric(&d, builder->Options());
}

// The precision and scale of argument i of a value row (build-time
// evaluation); false when it is not numeric.
bool value_numeric(dfv_Row *values, uint32_t i, int *p, int *s) {
    if (values == nullptr || values->ColumnCount() <= i) return false;
    const a_value *v = values->ValuePtr(i);
    if (v == nullptr || val_class_of_domain(v->domain) != kNumericClass) return false;
    *p = v->prec_scale & 0xFF;
    *s = v->prec_scale >> 8;
    return *p != 0;
}

bool child_numeric(dfe_Base *node, uint32_t i, int *p, int *s) {
    if (node == nullptr || node->ChildCount() <= i || node->Child(i) == nullptr) return false;
    const a_dfe_domain &d = node->Child(i)->domain;
    if (d.storage_class() != kNumericClass) return false;
    *p = d.precision();
    *s = d.scale();
    return true;
}

void mark_read(dfe_ExprBuilder *builder, int entry) {
    const a_option_snapshot *o = builder->Options();
    if (o != nullptr) (void)optsnap_int_value(o, entry);
}

class MathFactory : public dfe_FactoryBuiltinEval {
public:
    MathFactory() : dfe_FactoryBuiltinEval(&dfe_BuiltinFunction::Create) {}

protected:
    dfe_Base *Overload(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse, dfe_Base *const *args) {
        return dfe_FactoryBuiltinEval::BuildFromArgs(builder, meta, parse, args);
    }
    static bool numeric_result(dfe_Base *node) { return node != nullptr && node->domain.storage_class() == kNumericClass; }
};

// A numeric result keeps its argument's precision and scale (abs exactly,
// truncnum within the connection's limits): the call built, and the domain
// once the argument's value is known.
class KeepsArgumentDigits : public MathFactory {
public:
    explicit KeepsArgumentDigits(bool fit) : fit_(fit) {}

protected:
    dfe_Base *BuildKeepingDigits(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                                 dfe_Base *const *args) {
        dfe_Base *node = Overload(builder, meta, parse, args);
        int p, s;
        if (numeric_result(node) && child_numeric(node, 0, &p, &s)) set_numeric(builder, node->domain, p, s, fit_);
        return node;
    }

public:
    void AdjustDomain(a_dfe_domain &domain, dfe_ExprBuilder *builder, const dfe_Overload *, dfv_Row *values) override {
        int p, s;
        if (domain.storage_class() == kNumericClass && value_numeric(values, 0, &p, &s))
            set_numeric(builder, domain, p, s, fit_);
    }

private:
    bool fit_;
};

class AbsFactory final : public KeepsArgumentDigits {
public:
    AbsFactory() : KeepsArgumentDigits(false) {}
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        if (args[0] != nullptr && unsigned_class(args[0]->domain.storage_class())) {
            dfe_Base *nop = builder->BuildNop(args[0], meta, parse);
            if (nop != nullptr) nop->domain = args[0]->domain;
            return nop;
        }
        return BuildKeepingDigits(builder, meta, parse, args);
    }
    // Before building: an argument of an unsigned class is the answer
    // itself (its own domain), any other the chosen row's result.
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                      a_dfe_domain &domain) override {
        uint32_t count = 0;
        a_dfe_domain domains[4];
        if (!builder->DeriveOperandDomains(parse, &count, domains)) return false;
        if (count >= 1 && unsigned_class(domains[0].storage_class())) {
            domain = domains[0];
            return true;
        }
        return dfe_derive_overload_domain(this, builder, meta, parse, domain);
    }
};

// Remainder: the larger scale, and the divisor's integer digits, within
// the connection's limits.
void rem_domain(dfe_ExprBuilder *builder, a_dfe_domain &d, int p1, int s1, int p2, int s2) {
    (void)p1;
    const int scale = s1 > s2 ? s1 : s2;
    const int precision = s2 >= s1 ? p2 : p2 + (s1 - s2);
    set_numeric(builder, d, precision, scale, true);
}

class RemFactory final : public MathFactory {
public:
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        dfe_Base *node = Overload(builder, meta, parse, args);
        int p1, s1, p2, s2;
        if (numeric_result(node) && child_numeric(node, 0, &p1, &s1) && child_numeric(node, 1, &p2, &s2))
            rem_domain(builder, node->domain, p1, s1, p2, s2);
        return node;
    }
    void AdjustDomain(a_dfe_domain &domain, dfe_ExprBuilder *builder, const dfe_Overload *, dfv_Row *values) override {
        int p1, s1, p2, s2;
        if (domain.storage_class() == kNumericClass && value_numeric(values, 0, &p1, &s1) &&
            value_numeric(values, 1, &p2, &s2))
            rem_domain(builder, domain, p1, s1, p2, s2);
    }
};

// round: the argument's precision and scale; a constant argument gains a
// digit (round(9.5, 0) is 10), within the connection's limits.
class RoundFactory final : public MathFactory {
public:
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        mark_read(builder, OPTSNAP_PRECISION);
        mark_read(builder, OPTSNAP_CONVERSION_ERROR);
        dfe_Base *node = Overload(builder, meta, parse, args);
        int p, s;
        if (numeric_result(node) && child_numeric(node, 0, &p, &s)) {
            dfe_Base *a = node->Child(0);
            const bool constant = a != nullptr && a->IsConstant() && !a->IsNullValue();
            set_numeric(builder, node->domain, constant ? p + 1 : p, s, constant);
        }
        return node;
    }
    void AdjustDomain(a_dfe_domain &domain, dfe_ExprBuilder *builder, const dfe_Overload *, dfv_Row *values) override {
        int p, s;
        if (domain.storage_class() == kNumericClass && value_numeric(values, 0, &p, &s)) set_numeric(builder, domain, p + 1, s, true);
    }
    // No domain before the call is built.
    bool DeriveDomain(dfe_ExprBuilder *, const a_dfe_meta *, const pa_Node *, a_dfe_domain &) override { return false; }
};

class TruncateFactory final : public KeepsArgumentDigits {
public:
    TruncateFactory() : KeepsArgumentDigits(true) {}
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        mark_read(builder, OPTSNAP_PRECISION);
        return BuildKeepingDigits(builder, meta, parse, args);
    }
};

// greater and lesser: both arguments cast to their common domain, the
// node the comparison's (operation 217) with that domain; no domain is
// derived from the parse tree without building.
class GreaterLesserFactory final : public dfe_FactoryBuiltin {
public:
    GreaterLesserFactory() : dfe_FactoryBuiltin(&dfe_GreaterLesser::Create) {}
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        if (args[0] == nullptr || args[1] == nullptr || args[2] != nullptr) {
            if (args[0] != nullptr && args[1] != nullptr) err_raise(DFE_ERR_TOO_MANY_ARGUMENTS, meta->name);
            return nullptr;
        }
        dfe_Base *pair[2] = {args[0], args[1]};
        a_dfe_domain common;
        if (!builder->CastRangeToCommonDomain(pair, 0, 2, common, parse) || err_pending()) return nullptr;
        dfe_BuildArgs b{};
        b.count = 2;
        b.children[0] = pair[0];
        b.children[1] = pair[1];
        b.domain = common.domain();
        b.opcode = kCompareOperation;
        b.overload = meta->Overload(0);
        b.meta = meta;
        b.parse_node = parse;
        dfe_Base *node = creator(builder->Heap());
        node->Init(builder, b);
        node->domain = common;
        return node;
    }
    bool DeriveDomain(dfe_ExprBuilder *, const a_dfe_meta *, const pa_Node *, a_dfe_domain &) override {
        return false;
    }
};

}  // namespace

dfe_Factory *blt_factory_greater_lesser() {
    static GreaterLesserFactory f;
    return &f;
}

dfe_Factory *blt_factory_abs() {
    static AbsFactory f;
    return &f;
}
dfe_Factory *blt_factory_rem() {
    static RemFactory f;
    return &f;
}
dfe_Factory *blt_factory_round() {
    static RoundFactory f;
    return &f;
}
dfe_Factory *blt_factory_truncate() {
    static TruncateFactory f;
    return &f;
}
