// The refresh of a numeric histogram from a single-column index's keys: a
// seed on a column with an index reads its keys into at most 20 steps whose
// equal keys never straddle two steps and whose fractions are exact at
// their boundaries; with the index switched off (HistFromIndex) no key is
// read. Between two bounds the steps are spliced into the old entries (the
// design's case: an old entry (0, 100] of 0.2 cut by the low bound 40 keeps
// 0.08 as an entry ending at 40), and over random old histograms, indexes
// and bounds (below the old bottom, inside one entry, on singletons at
// either end, above the top, on a discrete histogram) the invariants hold.
#include <gtest/gtest.h>

#include <random>

#include "stats_support.h"

using namespace stats_test;

namespace {

std::unique_ptr<NormalHistogram> described(TestColumn &col, int kind, const std::vector<double> &b,
                                           const std::vector<float> &f) {
    auto h = std::make_unique<NormalHistogram>(&col);
    a_hist_description d;
    d.format = HIST_FORMAT_NEW | kind;
    d.capacity = d.count = static_cast<uint16_t>(b.size());
    d.step_values.assign(reinterpret_cast<const char *>(b.data()), b.size() * 8);
    d.frequencies.assign(reinterpret_cast<const char *>(f.data()), f.size() * 4);
    EXPECT_EQ(h->LoadFromDescription(d), 1);
    return h;
}

double le(NormalHistogram &h, double v) {
    a_sel_est e;
    h.EstimateCompare(HOP_LE, a_hist_key::of(v, 1.0), e);
    return e.selectivity;
}

}  // namespace

TEST(HistogramIndexRefresh, ASeedReadsTheIndexInStepsOfWholeValues) {
    TestColumn col;
    std::vector<std::optional<double>> keys;
    std::mt19937 rng(5);
    for (int i = 0; i < 100; ++i) keys.push_back(std::nullopt);
    for (int i = 0; i < 1900; ++i) keys.push_back(static_cast<double>(rng() % 300));
    for (int i = 0; i < 600; ++i) keys.push_back(42.0);  // one heavy value
    col.SetIndex(keys);
    col.rows = static_cast<double>(keys.size());
    auto h = described(col, HIST_KIND_DISCRETE, {0}, {0});
    ASSERT_EQ(h->count(), 1);
    EXPECT_EQ(h->SeedFromComparison(HOP_LT, a_hist_key::of(100, 1), true, 0.4, -1), 0x10001u);
    EXPECT_EQ(col.from_index_marks, 1);
    EXPECT_EQ(check_invariants(*h), "");
    EXPECT_EQ(h->kind(), HIST_KIND_RANGE);
    EXPECT_LE(h->count(), 21);
    EXPECT_GE(h->count(), 10);
    EXPECT_NEAR(h->frequency(0), 100.0 / keys.size(), 1e-6);
    // At every boundary the estimate is the exact fraction of keys at or
    // below it: no value is split between two steps.
    std::vector<double> sorted;
    for (auto &k : keys)
        if (k) sorted.push_back(*k);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(h->boundary(0), sorted.front() - 1) << "the first key less the column's epsilon";
    for (uint16_t i = 1; i < h->count(); ++i) {
        const double v = h->boundary(i);
        const double exact =
            static_cast<double>(std::upper_bound(sorted.begin(), sorted.end(), v) - sorted.begin()) / keys.size();
        EXPECT_NEAR(le(*h, v), exact, 1e-5) << "boundary " << i << " = " << v;
    }
    // The heavy value spans several steps' worth of keys: a cut falls
    // inside its run, so the step runs on to its last key and ends at 42.
    bool ends_at_42 = false;
    for (uint16_t i = 1; i < h->count(); ++i) ends_at_42 = ends_at_42 || h->boundary(i) == 42.0;
    EXPECT_TRUE(ends_at_42);

    // A range seed reads the index too; with HistFromIndex off nothing is read.
    TestColumn col2;
    col2.SetIndex(keys);
    auto h2 = described(col2, HIST_KIND_DISCRETE, {0}, {0});
    EXPECT_EQ(h2->SeedFromRange(a_hist_key::of(10, 1), a_hist_key::of(20, 1), false, false, true, 0.1, -1),
              0x10001u);
    TestColumn off;
    off.SetIndex(keys);
    off.hist_from_index = false;
    auto h3 = described(off, HIST_KIND_DISCRETE, {0}, {0});
    EXPECT_EQ(h3->SeedFromComparison(HOP_EQ, a_hist_key::of(5, 1), false, 0.3, -1), 0u);
    EXPECT_EQ(off.from_index_marks, 0);
    EXPECT_EQ(h3->count(), 2) << "the synthetic seed";
    // An index holding only NULLs leaves the NULL entry, all NULL.
    TestColumn nulls;
    nulls.SetIndex(std::vector<std::optional<double>>(50, std::nullopt));
    auto h4 = described(nulls, HIST_KIND_DISCRETE, {0}, {0});
    EXPECT_EQ(h4->SeedFromComparison(HOP_GT, a_hist_key::of(5, 1), false, 0.3, -1), 0x10001u);
    EXPECT_EQ(h4->count(), 1);
    EXPECT_EQ(h4->frequency(0), 1.0f);
}

TEST(HistogramIndexRefresh, SpliceBetweenBoundsKeepsTheOutsideShares) {
    TestColumn col;
    // Old entries (0,100] 0.2, (100,200] 0.8; the index holds 40..150.
    std::vector<std::optional<double>> keys;
    for (int v = 0; v < 200; ++v) keys.push_back(static_cast<double>(v));
    col.SetIndex(keys);
    col.rows = 200;
    auto h = described(col, HIST_KIND_RANGE, {0, 100, 200}, {0, 0.2f, 0.8f});
    const a_hist_key lo = a_hist_key::of(40, 1), hi = a_hist_key::of(150, 1);
    ASSERT_TRUE(h->RefreshFromIndex(20, true, &lo, &hi));
    EXPECT_EQ(check_invariants(*h, false), "");
    EXPECT_EQ(h->boundary(0), 0.0);
    EXPECT_EQ(h->boundary(1), 40.0);
    EXPECT_NEAR(h->frequency(1), 0.08, 1e-6) << "0.2 x 40 / 100 below the low bound";
    EXPECT_EQ(h->boundary(h->count() - 1), 200.0);
    EXPECT_NEAR(h->frequency(h->count() - 1), 0.4, 1e-6) << "0.8 x 50 / 100 above the high bound";
    EXPECT_EQ(h->boundary(h->count() - 2), 150.0);
    // The steps between hold the keys from 40 to 150, each a fraction of
    // the index's 200 keys.
    EXPECT_NEAR(le(*h, 150) - le(*h, 40), 111.0 / 200, 1e-5);
}

TEST(HistogramIndexRefresh, RandomSplicesKeepTheInvariants) {
    std::mt19937 rng(91);
    int refreshed = 0;
    for (int round = 0; round < 600; ++round) {
        TestColumn col;
        // An old histogram: range with singletons, or discrete.
        const bool disc = rng() % 4 == 0;
        std::vector<double> b;
        std::vector<float> f;
        const int n = 2 + static_cast<int>(rng() % 12);
        double x = static_cast<double>(rng() % 50);
        b.push_back(disc ? x + 1 : x);
        f.push_back(static_cast<float>(rng() % 10) / 100.0f);
        for (int i = 1; i < n; ++i) {
            if (disc || rng() % 4 != 0) x += 1 + rng() % 40;  // else a singleton
            b.push_back(x);
            f.push_back(static_cast<float>(rng() % 100) / 1000.0f);
        }
        if (disc) b[0] = b[1];
        auto h = described(col, disc ? HIST_KIND_DISCRETE : HIST_KIND_RANGE, b, f);
        std::vector<std::optional<double>> keys;
        const int nk = 1 + static_cast<int>(rng() % 400);
        for (int i = 0; i < nk; ++i) {
            if (rng() % 15 == 0)
                keys.push_back(std::nullopt);
            else
                keys.push_back(static_cast<double>(static_cast<int>(rng() % 700) - 100));
        }
        col.SetIndex(keys);
        col.rows = nk;
        // Bounds: none, one, both; on old boundaries (singletons) or anywhere.
        auto pick = [&]() -> double {
            if (rng() % 3 == 0) return b[rng() % b.size()];
            return static_cast<double>(static_cast<int>(rng() % 800) - 150);
        };
        double L = pick(), H = pick();
        if (H < L) std::swap(L, H);
        const a_hist_key kl = a_hist_key::of(L, 1), kh = a_hist_key::of(H, 1);
        const int which = static_cast<int>(rng() % 4);
        const a_hist_key *pl = which & 1 ? &kl : nullptr, *ph = which & 2 ? &kh : nullptr;
        const uint16_t extra = static_cast<uint16_t>(1 + rng() % 25);
        if (h->RefreshFromIndex(extra, true, pl, ph)) ++refreshed;
        ASSERT_EQ(check_invariants(*h, false), "") << "round " << round;
        ASSERT_LE(h->count(), h->capacity());
        for (uint16_t i = 1; i < h->count(); ++i) ASSERT_TRUE(std::isfinite(h->boundary(i)));
    }
    EXPECT_GT(refreshed, 300);
}
