// Casts and the call nodes: casts of boundary values between every pair of
// storage classes fold to what the value library's conversion gives, or to
// its error (strict) or NULL (lenient); CAST of SQL text; the untyped NULL
// cast to varchar; fitting to a column; COALESCE, ARGN, GREATER and LESSER
// folding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/build/option_snapshot.h"
#include "engine/builtins/value_conversion.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_const.h"
#include "engine/expr/dfe_extra.h"
#include "engine/expr/dfe_pred.h"
#include "engine/expr/dtype.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "tests/engine/build/build_support.h"

namespace {

// Boundary values of the classes: integers by domain code, floating
// values, and string literals as SQL text.
struct Source {
    int domain;        // 0: the text is a literal to parse
    int64_t integer;   // for domains 1 to 9
    double real;       // for domains 11 and 12
    const char *text;  // for literals
};

const Source kSources[] = {
    {1, 0, 0, nullptr},
    {1, 1, 0, nullptr},
    {2, 255, 0, nullptr},
    {3, -32768, 0, nullptr},
    {3, 32767, 0, nullptr},
    {4, 65535, 0, nullptr},
    {5, -2147483647 - 1, 0, nullptr},
    {5, 2147483647, 0, nullptr},
    {6, 4294967295LL, 0, nullptr},
    {7, INT64_MIN, 0, nullptr},
    {7, INT64_MAX, 0, nullptr},
    {8, 0, 0, nullptr},
    {9, -12345, 0, nullptr},
    {11, 0, 1.5, nullptr},
    {12, 0, -1e300, nullptr},
    {12, 0, 300.75, nullptr},
    {0, 0, 0, "'300'"},
    {0, 0, 0, "'-1'"},
    {0, 0, 0, "'abc'"},
    {0, 0, 0, "'2147483648'"},
};

dfe_Base *source_node(Build &b, const Source &s) {
    if (s.domain == 0) {
        Parsed p(s.text);
        return b.builder.BuildExpr(p.node());
    }
    a_value v;
    val_init(v);
    if (s.domain == 11 || s.domain == 12)
        val_set_real(v, s.domain, s.real);
    else
        val_set_int64(v, s.domain, s.integer, b.heap);
    dfe_Base *n = b.builder.BuildConstantValue(v, nullptr);
    val_release(v);
    return n;
}

std::string describe(const Source &s) {
    return s.domain == 0 ? std::string(s.text) : std::to_string(s.domain) + ":" + std::to_string(s.integer);
}

TEST(Casts, BoundaryValuesFoldAsTheValueConversionConverts) {
    for (const bool strict : {true, false}) {
        OnRequest rq;
        Build b(&rq.conn);
        if (strict)
            b.builder.strictConversion = 1;
        else
            b.builder.lenientConversion = 1;
        for (const Source &s : kSources) {
            for (int cls = 1; cls <= 12; cls++) {
                const std::string shown = describe(s) + " to class " + std::to_string(cls);
                dfe_Base *src = source_node(b, s);
                ASSERT_FALSE(err_pending()) << shown;
                a_value expected;
                val_init(expected);
                src->GetCurrentValue(expected);
                const bool converts = val_convert_by_cast(expected, cls, b.heap);
                const uint32_t entry = rq.entry();
                rq.clear();
                a_dfe_domain d;
                dfe_domain_init_with_options(&d, b.builder.Options(), dtype_class(cls).canonical_domain, -1, 0, 0);
                dfe_Base *cast = b.builder.BuildCast(src, d, nullptr, 0);
                if (converts) {
                    ASSERT_FALSE(err_pending()) << shown << ": " << error_text(rq);
                    ASSERT_TRUE(cast->IsConstant()) << shown;
                    a_value ours;
                    val_init(ours);
                    cast->GetCurrentValue(ours);
                    EXPECT_EQ(val_compare_binary(ours, expected), 2) << shown;
                    EXPECT_EQ(dtype_class_of(ours.domain), cls) << shown;
                    val_release(ours);
                } else if (strict) {
                    EXPECT_EQ(rq.entry(), entry) << shown;
                    rq.clear();
                } else {
                    ASSERT_FALSE(err_pending()) << shown << ": " << error_text(rq);
                    EXPECT_TRUE(cast->IsNullValue()) << shown;
                    EXPECT_TRUE(cast->IsNullable()) << shown;
                }
                val_release(expected);
            }
        }
    }
}

TEST(Casts, SqlCastsTheirModesAndFitting) {
    OnRequest rq;
    {
        Build b(&rq.conn);
        b.builder.strictConversion = 1;
        Parsed p("CAST(300 AS tinyint)");
        b.builder.BuildExpr(p.node());
        EXPECT_EQ(rq.entry(), 632u);
        rq.clear();
    }
    {
        Build b(&rq.conn);
        b.builder.lenientConversion = 1;
        Parsed p("CAST(300 AS tinyint)");
        dfe_Base *n = b.builder.BuildExpr(p.node());
        ASSERT_FALSE(err_pending()) << error_text(rq);
        EXPECT_TRUE(n->IsNullValue());
        EXPECT_EQ(n->domain.domain(), 2);
    }
    Build b(&rq.conn);
    {
        Parsed p("CAST(200 AS tinyint)");
        dfe_Base *n = b.builder.BuildExpr(p.node());
        ASSERT_TRUE(n->IsConstant());
        EXPECT_EQ(n->domain.domain(), 2);
        a_value v;
        val_init(v);
        n->GetCurrentValue(v);
        EXPECT_EQ(val_get_int64(v), 200);
    }
    // The untyped NULL cast to varchar is varchar(1).
    a_dfe_domain varchar;
    dfe_domain_init_with_options(&varchar, b.builder.Options(), 15, -1, 0, 0);
    dfe_Base *null_cast = b.builder.BuildCast(b.builder.BuildNull(), varchar, nullptr, 0);
    EXPECT_EQ(null_cast->domain.domain(), 15);
    EXPECT_EQ(null_cast->domain.length, 1);
    EXPECT_TRUE(null_cast->IsNullValue());
    // A target of code 0, and in mode 0 one of the node's own class, is the
    // node itself.
    Parsed p5("5");
    dfe_Base *five = b.builder.BuildExpr(p5.node());
    a_dfe_domain any, small;
    dfe_domain_init(&any, 0, -1, 0, 0);
    dfe_domain_init_with_options(&small, b.builder.Options(), 3, -1, 0, 0);
    EXPECT_EQ(b.builder.BuildCast(five, any, nullptr, 0), five);
    EXPECT_EQ(b.builder.BuildCast(five, small, nullptr, 0), five);
    // Fitting: only into a narrower column.
    a_dfe_domain v10, v20;
    dfe_domain_init(&v10, 15, 10, 0, 0);
    dfe_domain_init(&v20, 15, 20, 0, 0);
    dfe_Base *p10 = dfe_PlanHostVariable::Create(b.heap);
    static_cast<dfe_PlanHostVariable *>(p10)->AssignDomain(v10);
    p10 = b.builder.FinishNode(p10);
    EXPECT_EQ(b.builder.FitToColumn(p10, v20), p10);
    EXPECT_EQ(b.builder.FitToColumn(p10, v10), p10);  // the same domain
    dfe_Base *p20 = dfe_PlanHostVariable::Create(b.heap);
    static_cast<dfe_PlanHostVariable *>(p20)->AssignDomain(v20);
    p20 = b.builder.FinishNode(p20);
    dfe_Base *narrowed = b.builder.FitToColumn(p20, v10);
    ASSERT_EQ(narrowed->GetKind(), DFE_KIND_Cast);
    EXPECT_EQ(narrowed->domain.length, 10);
    ASSERT_FALSE(err_pending()) << error_text(rq);
}

// An expression known only when it runs is cast by the type rules' steps:
// int to numeric by the int-to-numeric step, smallint to unsigned bigint
// one step at a time, int to varchar by the pair's CAST
// row; a pair no rule converts (time to int) is 633 while strict and the
// NULL constant either way.
TEST(Casts, ExpressionsKnownWhenRunCastByTheTypeRulesSteps) {
    for (const bool strict : {true, false}) {
        OnRequest rq;
        Build b(&rq.conn);
        (strict ? b.builder.strictConversion : b.builder.lenientConversion) = 1;
        auto unknown = [&](int code) {
            a_dfe_domain d;
            dfe_domain_init(&d, code, -1, 0, 0);
            return b.builder.BuildPlaceHolder(d, true);
        };
        auto target = [&](int code, int length, int scale = 0) {
            a_dfe_domain d;
            dfe_domain_init(&d, code, length, scale, 0);
            return d;
        };
        dfe_Base *i = unknown(5);
        dfe_Base *num = b.builder.BuildCast(i, target(9, 10, 2), nullptr, 2);
        ASSERT_FALSE(err_pending()) << error_text(rq);
        ASSERT_EQ(num->GetKind(), DFE_KIND_Cast);
        EXPECT_EQ(num->domain.storage_class(), 9);
        EXPECT_EQ(num->domain.length, 10 | 2 << 8);  // mode 2: exactly the target
        dfe_Base *step = num;
        while (step->GetKind() == DFE_KIND_Cast && step->Child(0) != i) step = step->Child(0);
        EXPECT_EQ(step->GetOpcode(), 87u);  // int to numeric
        // Step by step: every step a cast of its own.
        dfe_Base *small = unknown(3);
        dfe_Base *ubig = b.builder.BuildCast(small, target(8, -1), nullptr, 0);
        ASSERT_FALSE(err_pending()) << error_text(rq);
        EXPECT_EQ(ubig->domain.storage_class(), 8);
        int steps = 0;
        for (dfe_Base *n = ubig; n != small; n = n->Child(0)) {
            ASSERT_EQ(n->GetKind(), DFE_KIND_Cast);
            EXPECT_NE(n->GetOpcode(), DFE_OPCODE_NONE);
            EXPECT_NE(n->Child(0)->domain.storage_class(), n->domain.storage_class());
            steps++;
        }
        EXPECT_GE(steps, 2);
        dfe_Base *text = b.builder.BuildCast(unknown(5), target(15, 20), nullptr, 2);
        ASSERT_FALSE(err_pending()) << error_text(rq);
        EXPECT_EQ(text->GetKind(), DFE_KIND_Cast);
        EXPECT_EQ(text->domain.domain(), 15);
        EXPECT_EQ(text->domain.length, 20);
        // Refused.
        dfe_Base *refused = b.builder.BuildCast(unknown(dtype_class(16).canonical_domain), target(5, -1), nullptr, 0);
        if (strict) {
            EXPECT_EQ(rq.entry(), 633u) << error_text(rq);
            rq.clear();
        } else {
            EXPECT_FALSE(err_pending()) << error_text(rq);
        }
        EXPECT_TRUE(refused->IsNullValue());
    }
}

// A value brought to the class it is compared in with a typed domain:
// within its own group at once, then (when allowed) on to the other's class
// only when it fits exactly; across groups never.
TEST(Casts, ValuesForAComparisonTakeTheComparedClass) {
    OnRequest rq;
    Build b(&rq.conn);
    a_dfe_domain int_domain, numeric;
    dfe_domain_init(&int_domain, 5, -1, 0, 0);
    dfe_domain_init(&numeric, 9, 10, 2, 0);
    const struct {
        const char *literal;
        const a_dfe_domain *with;
        bool allow, answer, second;
        int domain;
    } cases[] = {
        {"3", &int_domain, true, true, false, 5},      {"3", &numeric, false, true, false, 9},
        {"3.0", &int_domain, true, true, true, 5},     {"3.0", &int_domain, false, false, false, 9},
        {"3.5", &int_domain, true, false, false, 9},   {"'abc'", &int_domain, true, false, false, 15},
    };
    for (const auto &c : cases) {
        Parsed p(c.literal);
        a_value v;
        val_init(v);
        ASSERT_TRUE(b.builder.EvaluateParseValue(p.node(), v)) << c.literal;
        bool second = true;
        EXPECT_EQ(b.builder.ConvertValueForCompare(v, *c.with, c.allow, &second), c.answer) << c.literal;
        EXPECT_EQ(second, c.second) << c.literal;
        EXPECT_EQ(dtype_class_of(v.domain), dtype_class_of(c.domain)) << c.literal;
        val_release(v);
        rq.clear();
    }
    // To a type in mode 1: the value takes the code asked for.
    a_value v;
    val_init(v);
    Parsed p("'12'");
    ASSERT_TRUE(b.builder.EvaluateParseValueToType(p.node(), v, 3));
    EXPECT_EQ(v.domain, 3);
    EXPECT_EQ(val_get_int64(v), 12);
    val_release(v);
}

// A cast that reads or makes a packed decimal from text or a double reads
// the precision option (the statement depends on it); an integer cast does
// not.
TEST(Casts, DecimalCastsReadThePrecisionOption) {
    OnRequest rq;
    Build b(&rq.conn);
    auto reads_precision = [&](int from, int to) {
        a_dfe_domain f, t;
        dfe_domain_init(&f, from, from == 9 ? (10 | 2 << 8) : -1, 0, 0);
        dfe_domain_init(&t, to, -1, 0, 0);
        if (dtype_class(dtype_class_of(from)).representation == DTYPE_STRING) f.length = 20;
        dfe_Base *operand = b.builder.BuildPlaceHolder(f, true);
        auto *options = const_cast<a_option_snapshot *>(b.builder.Options());
        optsnap_clear_mask(options);
        b.builder.BuildCast(operand, t, nullptr, 0);
        return (options->read_mask & 1u << OPTSNAP_PRECISION) != 0;
    };
    EXPECT_TRUE(reads_precision(9, 5));    // numeric to int
    EXPECT_TRUE(reads_precision(15, 9));   // varchar to numeric
    EXPECT_TRUE(reads_precision(12, 9));   // double to numeric
    EXPECT_FALSE(reads_precision(5, 7));   // int to bigint
    EXPECT_FALSE(reads_precision(5, 15));  // int to varchar
    ASSERT_FALSE(err_pending()) << error_text(rq);
}

// An n-ary call node over the given children, initialised and finished.
template <class T>
dfe_Base *call(Build &b, std::vector<dfe_Base *> children, const a_dfe_meta *meta = nullptr) {
    dfe_Base *n = T::Create(b.heap);
    dfe_BuildArgs args{};
    args.count = uint32_t(children.size());
    for (size_t i = 0; i < children.size() && i < 4; i++) args.children[i] = children[i];
    args.domain = 5;
    args.opcode = 1;
    args.meta = meta != nullptr ? meta : dfe_Cast::Meta();
    n->Init(&b.builder, args);
    return b.builder.FinishNode(n);
}

int64_t int_value(dfe_Base *n) {
    a_value v;
    val_init(v);
    n->GetCurrentValue(v);
    const int64_t x = v.null ? -999 : val_get_int64(v);
    val_release(v);
    return x;
}

TEST(CallNodes, CoalesceArgnGreaterAndLesserFold) {
    OnRequest rq;
    Build b(&rq.conn);
    auto k = [&](int x) {
        a_value v;
        val_init(v);
        val_set_int32(v, 5, x);
        return b.builder.BuildConstantValue(v, nullptr);
    };
    dfe_Base *null = b.builder.BuildTypedNull(5);
    // A node with no value while building.
    auto unknown = [&]() {
        dfe_Base *p = dfe_PlanHostVariable::Create(b.heap);
        a_dfe_domain d;
        dfe_domain_init(&d, 5, -1, 0, 0);
        static_cast<dfe_PlanHostVariable *>(p)->AssignDomain(d);
        dfe_set_nullable(p, 0);
        return b.builder.FinishNode(p);
    };
    EXPECT_EQ(int_value(call<dfe_Coalesce>(b, {null, k(5)})), 5);
    EXPECT_EQ(int_value(call<dfe_Coalesce>(b, {null, null})), -999);
    EXPECT_TRUE(call<dfe_Coalesce>(b, {null, null})->IsConstant());
    dfe_Base *kept = call<dfe_Coalesce>(b, {unknown(), k(5)});
    EXPECT_EQ(kept->GetKind(), DFE_KIND_Coalesce);
    EXPECT_FALSE(kept->IsNullable());  // one argument cannot be NULL
    // A child known only as an estimate folds nothing: the constant would
    // be whatever the estimate happened to be.
    auto estimated = [&](int x) {
        dfe_Base *p = unknown();
        a_value v;
        val_init(v);
        val_set_int32(v, 5, x);
        dfe_record_estimate(p, v);
        val_release(v);
        return p;
    };
    EXPECT_EQ(call<dfe_Coalesce>(b, {estimated(4), k(5)})->GetKind(), DFE_KIND_Coalesce);
    EXPECT_EQ(call<dfe_ARGN>(b, {estimated(1), k(10), k(20)})->GetKind(), DFE_KIND_ARGN);
    EXPECT_EQ(int_value(call<dfe_ARGN>(b, {k(2), k(10), k(20)})), 20);
    for (dfe_Base *selector : {null, k(0), k(3)})
        EXPECT_EQ(int_value(call<dfe_ARGN>(b, {selector, k(10), k(20)})), -999);
    EXPECT_EQ(call<dfe_ARGN>(b, {unknown(), k(10), k(20)})->GetKind(), DFE_KIND_ARGN);
    EXPECT_TRUE(call<dfe_ARGN>(b, {unknown(), k(10), k(20)})->IsNullable());
    // GREATER (id 78) and LESSER.
    static const uint8_t two[8] = {0, 0, 22, 22, 0, 0, 22, 22};
    static const dfe_SimpleMeta greater("greater", 0, two, 2, 1, nullptr, 0, 78);
    static const dfe_SimpleMeta lesser("lesser", 0, two, 2, 1, nullptr, 0, 104);
    EXPECT_EQ(int_value(call<dfe_GreaterLesser>(b, {k(3), k(7)}, &greater)), 7);
    EXPECT_EQ(int_value(call<dfe_GreaterLesser>(b, {k(3), k(7)}, &lesser)), 3);
    EXPECT_EQ(int_value(call<dfe_GreaterLesser>(b, {k(3), null}, &greater)), -999);
    dfe_Base *g = call<dfe_GreaterLesser>(b, {unknown(), k(7)}, &greater);
    dfe_Base *l = call<dfe_GreaterLesser>(b, {unknown(), k(7)}, &lesser);
    EXPECT_EQ(static_cast<dfe_GreaterLesser *>(g)->cmpCode, 1);
    EXPECT_EQ(static_cast<dfe_GreaterLesser *>(l)->cmpCode, 4);
    EXPECT_FALSE(g->EqualShallow(l, 0));
    ASSERT_FALSE(err_pending()) << error_text(rq);
}

}  // namespace
