// The optimizer's reads of comparison, BETWEEN, IN-list and LIKE-prefix
// nodes under their predicate objects: the fields as stored, operands as
// the optimizer sees them (its representative first), and none for a
// predicate of another kind.
#include <gtest/gtest.h>

#include "engine/build/dfe_dfp_access.h"
#include "engine/expr/dfe_extra.h"
#include "engine/expr/dfe_value_set.h"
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

}  // namespace
