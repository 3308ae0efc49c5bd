// The optimizer's reads of comparison, BETWEEN, IN-list and LIKE-prefix
// nodes under their predicate objects: the fields as stored, operands as
// the optimizer sees them (its representative first), and none for a
// predicate of another kind.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/build/dfe_dfp.h"
#include "engine/build/dfe_dfp_access.h"
#include "engine/request/conn_settings.h"
#include "engine/store/heap.h"
#include "engine/expr/dfe_extra.h"
#include "engine/expr/dfe_value_set.h"
#include "engine/values/value_convert.h"
#include "engine/search/dfp_object.h"
#include "tests/engine/build/column_fixture.h"

namespace {

using column_fixture::Branches;

struct Dfp final : dfp_Object {
    explicit Dfp(dfe_Base *node) { expression = node; }
    void DropOptimizerReferences() override {}
    int DfpKind() const override { return 0; }
};

TEST(OptimizerReads, ComparisonFieldsAndResolvedOperands) {
    OnRequest rq;
    Branches b(rq);
    dfe_Base *node = b.build("5 < i", kSearchCondition);
    ASSERT_EQ(node->GetKind(), DFE_KIND_PredCmp);
    auto *cmp = static_cast<dfe_PredCmp *>(node);
    Dfp p(node);
    EXPECT_EQ(dfp_cmp_node(&p), cmp);
    EXPECT_EQ(dfp_cmp_op(&p), DFE_CMP_GT);
    EXPECT_EQ(dfp_cmp_left(&p), cmp->leftOperand);
    EXPECT_EQ(dfp_cmp_right(&p), cmp->rightOperand);
    EXPECT_EQ(dfp_cmp_left_common(&p), cmp->leftCommon);
    EXPECT_EQ(dfp_cmp_right_common(&p), cmp->rightCommon);
    EXPECT_EQ(dfp_cmp_right_cross(&p), cmp->rightCrossCast);
    EXPECT_EQ(dfp_cmp_left_cross(&p), cmp->leftCrossCast);
    EXPECT_FALSE(dfp_cmp_left_cross_inexact(&p));
    EXPECT_FALSE(dfp_cmp_is_plain_equality(&p));  // not an equality
    // The optimizer's representative stands for the operand.
    dfe_Base *other = b.build("n");
    cmp->leftOperand->GetOptimizerExtra()->representative = other;
    EXPECT_EQ(dfp_cmp_left(&p), other);
    cmp->leftOperand->GetOptimizerExtra()->representative = nullptr;
    // Plain equalities: classes of one chain, no inexact cross cast.
    const struct {
        const char *text;
        bool plain;
    } eq[] = {{"i = n", true},  {"s = w", true}, {"i = 3", true}, {"m = 300000", true}, {"i <> n", false},
              // m cannot hold every int: the cast of i to m's type is lossy.
              {"i = m", false}, {"i = s", false}};
    for (const auto &c : eq) {
        dfe_Base *e = b.build(c.text, kSearchCondition);
        Dfp q(e);
        ASSERT_EQ(e->GetKind(), DFE_KIND_PredCmp) << c.text;
        EXPECT_EQ(dfp_cmp_is_plain_equality(&q), c.plain) << c.text;
    }
    // Another kind answers none.
    Dfp in(b.build("i IN (1, 2)", kSearchCondition));
    EXPECT_EQ(dfp_cmp_node(&in), nullptr);
    EXPECT_EQ(dfp_cmp_left(&in), nullptr);
    EXPECT_EQ(dfp_between_node(&in), nullptr);
    EXPECT_EQ(dfp_like_prefix_node(&in), nullptr);
    Dfp empty(nullptr);
    EXPECT_EQ(dfp_in_node(&empty), nullptr);
}

TEST(OptimizerReads, BetweenAndInListFields) {
    OnRequest rq;
    Branches b(rq);
    dfe_Base *lo = b.build("1"), *hi = b.build("9");
    dfe_Base *btw = b.builder.BuildBetween(b.build("i"), lo, hi, true, false);
    ASSERT_EQ(btw->GetKind(), DFE_KIND_PredBetween) << error_text(rq);
    auto *n = static_cast<dfe_PredBetween *>(btw);
    Dfp p(btw);
    EXPECT_EQ(dfp_between_node(&p), n);
    EXPECT_EQ(dfp_between_tested(&p), n->tested);
    EXPECT_EQ(dfp_between_low(&p), n->low);
    EXPECT_EQ(dfp_between_high(&p), n->high);
    EXPECT_EQ(dfp_between_low_op(&p), DFE_CMP_GT);  // exclusive low bound
    EXPECT_EQ(dfp_between_high_op(&p), DFE_CMP_LE);
    dfe_Base *in = b.build("i IN (4, 5, 6, 5)", kSearchCondition);
    ASSERT_EQ(in->GetKind(), DFE_KIND_PredInList);
    auto *list = static_cast<dfe_PredInList *>(in);
    Dfp q(in);
    EXPECT_EQ(dfp_in_node(&q), list);
    EXPECT_EQ(dfp_in_tested_row(&q), list->tested);
    EXPECT_EQ(dfp_in_tested(&q), list->tested->node(0));
    EXPECT_TRUE(dfp_in_tested(&q)->IsFieldRead());
    ASSERT_EQ(dfp_in_values(&q), list->values);
    EXPECT_EQ(dfp_in_values(&q)->Count(), 3u);
    EXPECT_TRUE(dfp_in_fits_vector(&q));
}

std::vector<int64_t> set_values(const dfe_ValueSet &s) {
    std::vector<int64_t> out;
    for (uint32_t i = 0; i < s.Count(); i++) out.push_back(val_get_int64(s.At(i)));
    return out;
}

a_value int_value(int32_t x) {
    a_value v;
    val_init(v);
    val_set_data(v, uint32_t(x), 0, 5, false);
    return v;
}

// An IN list keeps its values in the tested class (a numeric that converts
// exactly joins as an int). Sorting them keeps the set (the same object, the
// same values) and orders it; later inserts keep the order and every
// look-up, now by halves, finds what a model set holds.
TEST(OptimizerReads, InListValuesKeepTheTestedClassSortOnceAndStayFound) {
    OnRequest rq;
    Branches b(rq);
    // -2147483648 and 6.0 are numerics that convert to int exactly: the
    // set holds them as ints, like the others.
    dfe_Base *in = b.build("i IN (40, -3, 17, 5, -3, 0, 2147483647, -2147483648, 6.0)", kSearchCondition);
    ASSERT_EQ(in->GetKind(), DFE_KIND_PredInList) << error_text(rq);
    Dfp q(in);
    dfe_ValueSet *set = dfp_in_values(&q);
    ASSERT_NE(set, nullptr);
    EXPECT_FALSE(set->IsSorted());
    for (uint32_t k = 0; k < set->Count(); k++) EXPECT_EQ(set->At(k).domain, 5) << k;
    for (int32_t x : {INT32_MIN, 6, 40})
        EXPECT_TRUE(set->Contains(int_value(x))) << x;
    dfp_in_sort_values(&q);
    ASSERT_EQ(dfp_in_values(&q), set);
    EXPECT_TRUE(set->IsSorted());
    EXPECT_EQ(set_values(*set), (std::vector<int64_t>{-2147483648LL, -3, 0, 5, 6, 17, 40, 2147483647}));
    dfp_in_sort_values(&q);  // a second time changes nothing
    EXPECT_EQ(set_values(*set).size(), 8u);

    std::mt19937 rng(4711);
    for (int round = 0; round < 20; round++) {
        dfe_ValueSet *s = dfe_ValueSet::Open(set, 5, 0);
        ASSERT_NE(s, nullptr);
        std::set<int64_t> model;
        const int sort_at = int(rng() % 60);
        for (int k = 0; k < 60; k++) {
            if (k == sort_at) s->Sort();
            const int32_t x = int32_t(rng() % 41) - 20;
            a_value v = int_value(x);
            EXPECT_EQ(s->Insert(v), model.insert(x).second);
        }
        EXPECT_TRUE(s->IsSorted());
        EXPECT_EQ(set_values(*s), std::vector<int64_t>(model.begin(), model.end()));
        for (int32_t x = -25; x <= 25; x++) EXPECT_EQ(s->Contains(int_value(x)), model.count(x) != 0) << x;
        dfe_ValueSet *c = s->Copy(set);
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(c->IsSorted());
        EXPECT_TRUE(c->SameValues(*s));
        EXPECT_EQ(set_values(*c), set_values(*s));
        delete c;
        delete s;
    }
}

}  // namespace

namespace {

// The optimizer's predicate objects as a test makes them.
uint16_t g_source_before = 31;
dfp_Object *make_dfp(int, dfe_ExprBuilder *builder, dfe_Base *node) {
    Dfp *p = new (builder->Heap(), HEAP_TAG_MISC) Dfp(node);
    p->estimate = dfp_Estimate{0.5, g_source_before};
    return p;
}

struct WithOptimizerPredicates {
    WithOptimizerPredicates() { dfe_dfpHooks.create = make_dfp; }
    ~WithOptimizerPredicates() { dfe_dfpHooks.create = nullptr; }
};

// A user estimate sets the condition's estimate record by user_estimates:
// 1 always, 3 while the record may still be replaced (source bit 0), else
// never; an invalid one warns (733) and leaves the record as it was.
TEST(OptimizerReads, UserEstimatesSetTheConditionsRecordByTheOption) {
    WithOptimizerPredicates hooks;
    const struct {
        const char *text;
        int option;
        uint16_t source_before;
        bool warned, set;
    } cases[] = {
        {"(i = 1, 25)", 1, 31, false, true},  {"(i = 1, 25)", 1, 2, false, true},
        {"(i = 1, 25)", 3, 31, false, true},  {"(i = 1, 25)", 3, 2, false, false},
        {"(i = 1, 25)", 0, 31, false, false}, {"(i = 1, 25)", 2, 31, false, false},
        {"(i = 1, 150)", 1, 31, true, false}, {"(i = 1, 101)", 1, 31, true, false},
        {"(i = 2, 0)", 1, 31, false, true},
    };
    for (const auto &c : cases) {
        OnRequest rq;
        auto settings = std::make_shared<a_conn_settings>();
        settings->user_estimates = uint8_t(c.option);
        rq.conn.settings = settings;
        Branches b(rq);
        g_source_before = c.source_before;
        Parsed parsed(c.text, kSearchCondition);
        dfe_Base *n = b.builder.BuildExpr(parsed.node());
        ASSERT_EQ(n->GetKind(), DFE_KIND_PredCmp) << c.text;
        EXPECT_EQ(rq.entry(), c.warned ? 733u : 715u) << c.text;
        rq.clear();
        // The condition's record, made now when the estimate made none.
        dfp_Object *p = dfe_make_dfp(&b.builder, n);
        ASSERT_NE(p, nullptr);
        if (c.set) {
            EXPECT_EQ(p->estimate.source, 32u) << c.text << " option " << c.option;
            const double want = std::string(c.text).find(", 25") != std::string::npos ? 0.25 : 0.0;
            EXPECT_DOUBLE_EQ(p->estimate.selectivity, want) << c.text;
        } else {
            EXPECT_EQ(p->estimate.source, c.source_before) << c.text << " option " << c.option;
            EXPECT_DOUBLE_EQ(p->estimate.selectivity, 0.5) << c.text;
        }
    }
}

}  // namespace
