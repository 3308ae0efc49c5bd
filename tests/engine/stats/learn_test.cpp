// Learning from feedback: the design's cases (an overestimate or an error
// of 1e-7 changes nothing, "=" inside a range entry adds a singleton that
// takes its rows from the entry, ">" above the top appends an entry of the
// observed selectivity, the 200th learned entry compacts), a range inside
// one entry moving the boundaries to its constants, and a histogram built
// from the wrong data that repeated feedback with the exact fractions of
// the right data brings closer, its invariants holding after every step.
#include <gtest/gtest.h>
#include <string.h>

#include "stats_support.h"

using namespace stats_test;

namespace {

// Loads a range histogram from literal numbers. b[i] is the upper end of entry i and f[i] its
// share of the rows; entry 0 holds the share of the NULLs, and b[0] is the low end of entry 1. The
// count is taken from b alone, so f must have the same length. Both are copied as raw bytes, 8 for
// a boundary and 4 for a frequency.
std::unique_ptr<NormalHistogram> make(TestColumn &col, const std::vector<double> &b, const std::vector<float> &f,
                                      double density = -1) {
    auto h = std::make_unique<NormalHistogram>(&col);
    a_hist_description d;
    d.format = HIST_FORMAT_NEW;
    d.capacity = d.count = static_cast<uint16_t>(b.size());
    d.density = density;
    d.step_values.assign(reinterpret_cast<const char *>(b.data()), b.size() * 8);
    d.frequencies.assign(reinterpret_cast<const char *>(f.data()), f.size() * 4);
    EXPECT_EQ(h->LoadFromDescription(d), 1);
    return h;
}

// Returns the whole estimate and not just the selectivity, because LearnFromComparison is given
// the estimate it has to correct, and the tests first check its position.
a_sel_est estimate(NormalHistogram &h, uint8_t op, double v) {
    a_sel_est e;
    h.EstimateCompare(op, a_hist_key::of(v, 1), e);
    return e;
}

TEST(HistogramLearning, TheDesignsCases) {
    TestColumn col;
    col.rows = 1000;
    {
        SCOPED_TRACE("an overestimate, and an error of 1e-7");
        auto h = make(col, {0, 100, 200}, {0, 0.5f, 0.5f});
        a_sel_est e = estimate(*h, HOP_LT, 50);
        const int32_t v = h->version();
        // The version stands as the witness here: it must not move when nothing is learned. The
        // last argument is the force flag, and with it off an observed value 0.1 below the
        // estimate is dropped.
        h->LearnFromComparison(HOP_LT, a_hist_key::of(50, 1), false, e, e.selectivity - 0.1, false);
        EXPECT_EQ(h->version(), v);
        // The force flag is on this time, so it is the size of the error, 1e-7, that keeps the
        // histogram as it was.
        h->LearnFromComparison(HOP_LT, a_hist_key::of(50, 1), false, e, e.selectivity + 1e-7, true);
        EXPECT_EQ(h->version(), v);
        h->LearnFromComparison(HOP_LT, a_hist_key::of(50, 1), false, e, e.selectivity - 0.1, true);
        EXPECT_EQ(h->version(), v + 1) << "forced, an overestimate is learned";
        EXPECT_LT(estimate(*h, HOP_LT, 50).selectivity, e.selectivity);
    }
    {
        SCOPED_TRACE("= inside a range entry at 0.05");
        auto h = make(col, {0, 100, 200}, {0, 0.5f, 0.5f});
        a_sel_est e = estimate(*h, HOP_EQ, 150);
        ASSERT_EQ(e.position, HPOS_INSIDE);
        // The entry (100, 200] of 0.5 gives 0.05 to the value 150, and the remaining 0.45 is cut
        // at 150 into two halves of 0.225. The boundaries become 0, 100, 150, 150, 200: a
        // singleton is an entry whose boundary repeats the one before it, so index 2 is the range
        // part and index 3 the value itself.
        h->LearnFromComparison(HOP_EQ, a_hist_key::of(150, 1), false, e, 0.05, false);
        ASSERT_EQ(h->count(), 5);
        EXPECT_EQ(h->boundary(2), 150.0);
        EXPECT_EQ(h->boundary(3), 150.0);
        EXPECT_NEAR(h->frequency(3), 0.05, 1e-7);
        EXPECT_NEAR(h->frequency(2), 0.225, 1e-6) << "the rest 0.45 shared by width";
        EXPECT_NEAR(h->frequency(4), 0.225, 1e-6);
        // The entry that does not contain 150 keeps its share, so the total stays 0.5 + 0.225 +
        // 0.05 + 0.225 = 1.
        EXPECT_NEAR(h->frequency(1), 0.5, 1e-7);
        EXPECT_NEAR(estimate(*h, HOP_EQ, 150).selectivity, 0.05, 1e-7);
        EXPECT_EQ(check_invariants(*h), "");
    }
    {
        SCOPED_TRACE("> above the top");
        auto h = make(col, {0, 100, 200}, {0, 0.5f, 0.5f});
        a_sel_est e = estimate(*h, HOP_GT, 500);
        ASSERT_EQ(e.position, HPOS_ABOVE);
        // The old top entry is stretched from 200 to 500 and a new entry (500, 700] takes the
        // observed 0.1. The constant is now a boundary, so "> 500" reads the new entry whole, with
        // no interpolation.
        h->LearnFromComparison(HOP_GT, a_hist_key::of(500, 1), false, e, 0.1, false);
        ASSERT_EQ(h->count(), 4);
        EXPECT_EQ(h->boundary(2), 500.0);
        EXPECT_EQ(h->boundary(3), 700.0);
        EXPECT_NEAR(h->frequency(3), 0.1, 1e-7);
        EXPECT_NEAR(estimate(*h, HOP_GT, 500).selectivity, 0.1, 1e-6);
    }
    {
        SCOPED_TRACE("< below the bottom");
        auto h = make(col, {1000, 1100, 1200}, {0, 0.5f, 0.5f});
        a_sel_est e = estimate(*h, HOP_LT, 500);
        ASSERT_EQ(e.position, HPOS_BELOW);
        h->LearnFromComparison(HOP_LT, a_hist_key::of(500, 1), false, e, 0.2, false);
        EXPECT_EQ(h->count(), 4);
        // With false the check does not ask that the frequencies sum to at most 1. The old entries
        // already sum to 1, so a share learned below the bottom may carry the total past it.
        EXPECT_EQ(check_invariants(*h, false), "");
        EXPECT_GT(estimate(*h, HOP_LT, 500).selectivity, 0.0);
    }
    {
        SCOPED_TRACE("the 200th learned entry compacts");
        TestColumn big;
        big.rows = 100000;
        big.piece = 1 << 20;
        auto h = make(big, {0, 100000}, {0, 1.0f});
        bool compacted = false;
        // Each ">" above the top appends an entry learned from it.
        for (int k = 1; k <= 400 && !compacted; ++k) {
            // The top moves up with each learned entry, so the constant is taken afresh from the
            // last boundary; a fixed one would soon lie inside the histogram and no longer append.
            // The limit of 400 rounds ends the loop if no compaction comes.
            const double v = h->boundary(h->count() - 1) + 1000.0;
            a_sel_est e = estimate(*h, HOP_GT, v);
            ASSERT_EQ(e.position, HPOS_ABOVE);
            const int16_t before = h->added_entries();
            h->LearnFromComparison(HOP_GT, a_hist_key::of(v, 1), false, e, 0.001, false);
            ASSERT_EQ(check_invariants(*h, false), "") << k;
            // A learned entry can only raise the counter, so a fall across one call means that
            // this call compacted.
            compacted = h->added_entries() < before;
            if (compacted) {
                EXPECT_EQ(before, 199) << "at the 200th added entry";
            }
        }
        EXPECT_TRUE(compacted);
        EXPECT_LT(h->added_entries(), 200);
    }
}

TEST(HistogramLearning, ARangeInsideOneEntryMovesTheBoundaries) {
    TestColumn col;
    col.rows = 1000;
    auto h = make(col, {0, 1000, 2000}, {0, 0.5f, 0.5f});
    a_sel_est e;
    a_hist_bound hb;
    h->EstimateRange(a_hist_key::of(300, 1), a_hist_key::of(400, 1), false, false, e, hb);
    ASSERT_EQ(e.position, HPOS_INSIDE);
    const int32_t v = h->version();
    // The estimate and the bound must come from the EstimateRange call on the same constants. By
    // width the range holds 0.5 x 100 / 1000 = 0.05 of the rows, far under the observed 0.4, so it
    // is learned without force.
    h->LearnFromRange(a_hist_key::of(300, 1), a_hist_key::of(400, 1), false, false, false, e, hb, 0.4, false);
    EXPECT_EQ(h->version(), v + 1);
    // The entry (0, 1000] is narrowed to (300, 400] instead of being split, so the bottom of the
    // histogram rises from 0 to 300.
    EXPECT_EQ(h->boundary(0), 300.0);
    EXPECT_EQ(h->boundary(1), 400.0);
    EXPECT_EQ(check_invariants(*h, false), "");
    h->EstimateRange(a_hist_key::of(300, 1), a_hist_key::of(400, 1), false, false, e, hb);
    EXPECT_GT(e.selectivity, 0.3) << "moved towards the observed 0.4";
    // H below L: nothing.
    h->LearnFromRange(a_hist_key::of(400, 1), a_hist_key::of(300, 1), true, false, false, e, hb, 0.9, true);
    // Reversed bounds are ignored even with the force flag on, so the version still shows just the
    // one change from before.
    EXPECT_EQ(h->version(), v + 1);
}

// The histogram is built from uniform values while the column holds normal
// ones; feedback of the exact fractions of the normal values on random
// predicates lowers the mean error over a fixed set of probes.
TEST(HistogramLearning, FeedbackBringsAWrongHistogramCloser) {
    std::mt19937 g(77);
    std::normal_distribution<double> normal(500, 100);
    std::vector<double> truth;
    for (int i = 0; i < 20000; ++i) truth.push_back(floor(normal(g)));
    // The binary searches in fraction need sorted values.
    std::sort(truth.begin(), truth.end());
    // Counts the values between two bounds exactly. An inclusive low bound starts at the first
    // equal value and an exclusive one after the last; the high bound is the mirror of this. In
    // {4, 5, 5, 7} the range [5, 5] runs from index 1 to 3 and gives 2 / 4 = 0.5, while (5, 5)
    // runs from 3 back to 1, which the b > a test turns into 0.
    auto fraction = [&](double lo, bool lo_in, double hi, bool hi_in) {
        auto a = lo_in ? std::lower_bound(truth.begin(), truth.end(), lo) : std::upper_bound(truth.begin(), truth.end(), lo);
        auto b = hi_in ? std::upper_bound(truth.begin(), truth.end(), hi) : std::lower_bound(truth.begin(), truth.end(), hi);
        return b > a ? double(b - a) / truth.size() : 0.0;
    };
    TestColumn col;
    Column wrong;
    std::uniform_int_distribution<int> u(0, 1000);
    for (int i = 0; i < 20000; ++i) wrong.push_back(double(u(g)));
    auto h = build(col, wrong, 40, 5, 200);
    struct Probe {
        double lo, hi;
    };
    std::vector<Probe> probes;
    // The probes are 60 wide and start from 250 up to 737.5, so they overlap and cover the bulk of
    // the normal values around 500. They stay fixed so that both means are taken over the same
    // ranges.
    for (int k = 0; k < 40; ++k) {
        double a = 250 + 12.5 * k, b = a + 60;
        probes.push_back({a, b});
    }
    auto mean_error = [&] {
        double sum = 0;
        for (const Probe &p : probes) {
            a_sel_est e;
            a_hist_bound hb;
            h->EstimateRange(a_hist_key::of(p.lo, 1), a_hist_key::of(p.hi, 1), false, false, e, hb);
            // A selectivity of -1 means no estimate and is counted as 0, so it costs the full
            // exact fraction and not one more.
            sum += fabs((e.selectivity < 0 ? 0 : e.selectivity) - fraction(p.lo, true, p.hi, true));
        }
        return sum / probes.size();
    };
    const double before = mean_error();
    std::uniform_real_distribution<double> where(150, 850);
    for (int round = 0; round < 400; ++round) {
        // The width is a whole number from 15 to 84, so the bounds are never reversed, a case from
        // which nothing would be learned.
        double a = floor(where(g)), b = a + floor(where(g) / 10);
        a_sel_est e;
        a_hist_bound hb;
        const int kind = round % 3;
        if (kind == 0) {
            h->EstimateRange(a_hist_key::of(a, 1), a_hist_key::of(b, 1), false, false, e, hb);
            // Feedback is forced because the uniform histogram overestimates the tails of the
            // normal values, and an overestimate is otherwise skipped.
            h->LearnFromRange(a_hist_key::of(a, 1), a_hist_key::of(b, 1), false, false, false, e, hb,
                              fraction(a, true, b, true), true);
        } else {
            const uint8_t op = kind == 1 ? HOP_LT : HOP_GT;
            h->EstimateCompare(op, a_hist_key::of(a, 1), e);
            // The bounds of -1e9 and 1e9 lie far outside the values and stand for an open end; a
            // itself is excluded on both sides, as "<" and ">" require.
            const double x = op == HOP_LT ? fraction(-1e9, true, a, false) : fraction(a, false, 1e9, true);
            h->LearnFromComparison(op, a_hist_key::of(a, 1), false, e, x, true);
        }
        // Checked in each round, so a broken entry is reported at the feedback that caused it; the
        // sum of the frequencies is left out of the check.
        ASSERT_EQ(check_invariants(*h, false), "") << "round " << round;
        ASSERT_LE(h->count(), h->capacity());
    }
    const double after = mean_error();
    printf("feedback: mean range error %.4f before, %.4f after\n", before, after);
    EXPECT_LT(after, 0.6 * before);
}

}  // namespace
