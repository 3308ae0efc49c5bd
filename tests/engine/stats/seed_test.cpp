// Seeding: a first histogram from one observed comparison or range on a
// column that has only its NULL entry, and the one-entry discrete
// histogram that MakeRangeHistogram seeds. The worked cases of the design
// (= 5 at 0.3; < 100 at 0.4 on an integer column without NULLs: 20
// entries from 0 to 4,005) and, over a table of comparisons, the
// selectivity the seeded histogram answers back for the observed predicate.
#include <gtest/gtest.h>

#include "stats_support.h"

using namespace stats_test;

namespace {

// An empty histogram of the column: only its NULL entry, NULL fraction 0.
std::unique_ptr<NormalHistogram> only_null_entry(TestColumn &col) {
    auto h = std::make_unique<NormalHistogram>(&col);
    a_hist_description d;
    d.format = HIST_FORMAT_NEW | HIST_KIND_DISCRETE;
    d.capacity = d.count = 1;
    d.step_values.assign(8, '\0');
    d.frequencies.assign(4, '\0');
    EXPECT_EQ(h->LoadFromDescription(d), 1);
    return h;
}

TEST(HistogramSeed, TheWorkedCases) {
    {
        SCOPED_TRACE("= 5 observed at 0.3");
        TestColumn col;
        auto h = only_null_entry(col);
        col.changed = 0;
        EXPECT_EQ(h->SeedFromComparison(HOP_EQ, a_hist_key::of(5, 1), false, 0.3, -1), 0u);
        EXPECT_EQ(h->kind(), HIST_KIND_DISCRETE);
        ASSERT_EQ(h->count(), 2);
        EXPECT_EQ(h->boundary(1), 5.0);
        EXPECT_EQ(h->frequency(1), 0.3f);
        EXPECT_GT(col.changed, 0);
        a_sel_est e;
        h->EstimateCompare(HOP_EQ, a_hist_key::of(5, 1), e);
        EXPECT_NEAR(e.selectivity, 0.3, 1e-7);
    }
    {
        SCOPED_TRACE("< 100 observed at 0.4, no NULLs");
        TestColumn col;
        col.nullable = false;
        auto h = only_null_entry(col);
        h->SeedFromComparison(HOP_LT, a_hist_key::of(100, 1), false, 0.4, -1);
        EXPECT_EQ(h->kind(), HIST_KIND_RANGE);
        ASSERT_EQ(h->count(), 20);
        EXPECT_EQ(h->frequency(0), 0.0f);
        EXPECT_EQ(h->boundary(0), 0.0);
        EXPECT_EQ(h->boundary(1), 99.0);
        EXPECT_EQ(h->frequency(1), 0.4f);
        for (int i = 2; i < 20; ++i) {
            EXPECT_EQ(h->boundary(i), 99.0 + 217.0 * (i - 1)) << i;
            EXPECT_NEAR(h->frequency(i), 0.6 / 18, 1e-7) << i;
        }
        EXPECT_EQ(h->boundary(19), 4005.0);
        EXPECT_EQ(check_invariants(*h), "");
    }
    {
        SCOPED_TRACE("a nullable column, NULL fraction unknown");
        TestColumn col;
        auto h = only_null_entry(col);
        h->SeedFromComparison(HOP_GT, a_hist_key::of(1000, 1), false, 0.25, -1);
        EXPECT_EQ(h->frequency(0), 0.06f);
        h = only_null_entry(col);
        h->SeedFromComparison(HOP_GT, a_hist_key::of(1000, 1), false, 0.97, -1);
        EXPECT_NEAR(h->frequency(0), 0.03, 1e-7) << "lowered so that NULLs and the observed rows fit";
    }
}

// Every comparison seeded at an observed selectivity answers about that
// selectivity back, and the entries keep their invariants.
TEST(HistogramSeed, TheSeededHistogramAnswersTheObservation) {
    struct Case {
        uint8_t op;
        double value, x, u;
        bool nullable;
    };
    const Case cases[] = {
        {HOP_LT, 100, 0.4, -1, false}, {HOP_LE, 100, 0.4, -1, false}, {HOP_GT, 100, 0.3, 0.1, true},
        {HOP_GE, 100, 0.7, -1, true},  {HOP_LT, 50000, 0.9, 0, true},  {HOP_GT, -300, 0.5, -1, false},
        {HOP_LE, 1e7, 0.05, 0.2, true}, {HOP_GE, 0, 0.99, -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "op " << int(c.op) << " value " << c.value << " at " << c.x);
        TestColumn col;
        col.nullable = c.nullable;
        auto h = only_null_entry(col);
        h->SeedFromComparison(c.op, a_hist_key::of(c.value, 1), false, c.x, c.u);
        EXPECT_EQ(check_invariants(*h), "");
        a_sel_est e;
        h->EstimateCompare(c.op, a_hist_key::of(c.value, 1), e);
        EXPECT_NEAR(e.selectivity, c.x, 0.02);
        if (c.nullable) {
            EXPECT_NEAR(h->NullFraction(), std::min(c.u == -1 ? 0.06 : c.u, 1 - c.x), 1e-6);
        }
    }
}

TEST(HistogramSeed, FromARange) {
    TestColumn col;
    auto h = only_null_entry(col);
    h->SeedFromRange(a_hist_key::of(10, 1), a_hist_key::of(20, 1), false, false, false, 0.25, -1);
    ASSERT_EQ(h->count(), 2);
    EXPECT_EQ(h->kind(), HIST_KIND_RANGE);
    EXPECT_EQ(h->boundary(0), 9.0) << "the entry excludes its lower boundary; 10 is admitted";
    EXPECT_EQ(h->boundary(1), 20.0);
    EXPECT_EQ(h->frequency(1), 0.25f);
    EXPECT_EQ(h->frequency(0), 0.06f);
    a_sel_est e;
    a_hist_bound hb;
    h->EstimateRange(a_hist_key::of(10, 1), a_hist_key::of(20, 1), false, false, e, hb);
    EXPECT_NEAR(e.selectivity, 0.25, 1e-6);
    // Exclusive bounds: (10, 20) on integers is 11..19.
    h->SeedFromRange(a_hist_key::of(10, 1), a_hist_key::of(20, 1), true, true, false, 0.97, 0.1);
    EXPECT_EQ(h->boundary(0), 10.0);
    EXPECT_EQ(h->boundary(1), 19.0);
    EXPECT_NEAR(h->frequency(0), 0.03, 1e-7);
    // An empty range (x > 5 and x < 5) keeps the boundaries in order.
    h->SeedFromRange(a_hist_key::of(5, 1), a_hist_key::of(5, 1), true, true, false, 0.0, -1);
    EXPECT_EQ(check_invariants(*h), "");
    // A NULL bound admits nothing and seeds nothing.
    const int32_t v = h->version();
    EXPECT_EQ(h->SeedFromRange(a_hist_key::null_key(), a_hist_key::of(5, 1), false, false, false, 0.5, -1), 0u);
    EXPECT_EQ(h->version(), v);
    EXPECT_EQ(h->boundary(0), 5.0);
}

// MakeRangeHistogram on a discrete histogram of only its NULL entry seeds it
// from the comparison (keeping its NULL fraction), then counts the change.
TEST(HistogramSeed, MakeRangeHistogramOfTheNullEntrySeeds) {
    TestColumn col;
    auto h = std::make_unique<NormalHistogram>(&col);
    a_hist_description d;
    d.format = HIST_FORMAT_NEW | HIST_KIND_DISCRETE;
    d.capacity = d.count = 1;
    const float nulls = 0.1f;
    d.step_values.assign(8, '\0');
    d.frequencies.assign(reinterpret_cast<const char *>(&nulls), 4);
    ASSERT_EQ(h->LoadFromDescription(d), 1);
    const int32_t v = h->version();
    EXPECT_FALSE(h->MakeRangeHistogram(HOP_LT, a_hist_key::of(100, 1), 0.001, false)) << "too rare to learn from";
    ASSERT_TRUE(h->MakeRangeHistogram(HOP_LT, a_hist_key::of(100, 1), 0.4, false));
    EXPECT_EQ(h->kind(), HIST_KIND_RANGE);
    EXPECT_EQ(h->count(), 20);
    EXPECT_EQ(h->version(), v + 1);
    EXPECT_EQ(h->frequency(0), 0.1f);
    EXPECT_EQ(h->boundary(1), 99.0);
    EXPECT_EQ(check_invariants(*h), "");
    a_sel_est e;
    h->EstimateCompare(HOP_LT, a_hist_key::of(100, 1), e);
    EXPECT_NEAR(e.selectivity, 0.4, 1e-6);
    // An equality seeds a discrete entry, which stays discrete.
    auto g = std::make_unique<NormalHistogram>(&col);
    ASSERT_EQ(g->LoadFromDescription(d), 1);
    ASSERT_TRUE(g->MakeRangeHistogram(HOP_EQ, a_hist_key::of(7, 1), 0.2, false));
    EXPECT_EQ(g->count(), 2);
    EXPECT_EQ(g->boundary(1), 7.0);
    EXPECT_EQ(g->frequency(1), 0.2f);
}

}  // namespace
