// Entry maintenance: the operations' own cases, and a property run of
// random sequences of builds, compactions and maintenance steps after each
// of which the entries keep their invariants.
#include <gtest/gtest.h>
#include <string.h>

#include "stats_support.h"

using namespace stats_test;

namespace {

// Loads a histogram from literal boundaries and frequencies, which must be equally long because
// the count comes from b alone. The format is passed as a bare number: the default 64 gives a
// range histogram and 65 a discrete one.
std::unique_ptr<NormalHistogram> make(TestColumn &col, const std::vector<double> &b, const std::vector<float> &f,
                                      double density = -1, int format = 64) {
    auto h = std::make_unique<NormalHistogram>(&col);
    a_hist_description d;
    d.format = format;
    d.capacity = d.count = static_cast<uint16_t>(b.size());
    d.density = density;
    d.step_values.resize(b.size() * 8);
    d.frequencies.resize(f.size() * 4);
    memcpy(&d.step_values[0], b.data(), b.size() * 8);
    memcpy(&d.frequencies[0], f.data(), f.size() * 4);
    EXPECT_EQ(h->LoadFromDescription(d), 1);
    return h;
}

TEST(HistogramEntries, SingletonsComeAndGo) {
    TestColumn col;
    col.rows = 500;  // default steps 10
    auto h = make(col, {0, 100}, {0, 1.0f}, 0.001);
    // Too rare to be a singleton: only the density moves, and only upwards.
    EXPECT_FALSE(h->AddSingleton(1, 50, 0.00005, nullptr, false));
    // A share of 0.00005 of 500 rows is 0.025 of a row, and the call leaves the entries alone.
    EXPECT_EQ(h->count(), 2);
    // Inside a range entry: a zero range entry up to the value, the
    // singleton, and the old entry keeps its frequency above it.
    ASSERT_TRUE(h->AddSingleton(1, 50, 0.2, nullptr, false));
    // The boundaries are now 0, 50, 50, 100. AddSingleton takes nothing from the entry it splits,
    // so the shares add up to 0.2 + 1.0 = 1.2; in LearnFromComparison the entry pays for its
    // singleton.
    ASSERT_EQ(h->count(), 4);
    EXPECT_EQ(h->boundary(1), 50);
    EXPECT_EQ(h->frequency(1), 0.0f);
    EXPECT_EQ(h->boundary(2), 50);
    EXPECT_NEAR(h->frequency(2), 0.2, 1e-7);
    EXPECT_EQ(h->boundary(3), 100);
    EXPECT_EQ(h->frequency(3), 1.0f);
    EXPECT_EQ(h->singleton_count(), 1);
    EXPECT_GT(h->added_entries(), 0);
    // Ten singletons on a small table: a new frequent value evicts the
    // smallest, whose frequency goes to the range entry below it.
    auto t = make(col, {0, 1000}, {0, 0.5f}, 0.001);
    for (int i = 1; i <= 10; ++i) {
        uint16_t e = 0;
        double v = i * 50;
        // Each insertion shifts the indexes above it, so the entry has to be looked up again for
        // every value.
        t->LookupKey(a_hist_key::of(v, 1), &e);
        ASSERT_TRUE(t->AddSingleton(e, v, i == 1 ? 0.004 : 0.02 + 0.001 * i, nullptr, false)) << i;
    }
    EXPECT_EQ(t->singleton_count(), 10);
    EXPECT_NEAR(t->smallest_singleton(), 0.004, 1e-7);
    uint16_t e = 0;
    t->LookupKey(a_hist_key::of(975, 1), &e);
    // Read before the insertion, since the evicted share of 0.004 is about to be added to this
    // entry.
    double below = t->frequency(1);  // the zero range entry ending at 50
    ASSERT_TRUE(t->AddSingleton(e, 975, 0.02, nullptr, false));
    EXPECT_EQ(t->singleton_count(), 10);
    EXPECT_NEAR(t->frequency(1), below + 0.004, 1e-6) << "the evicted frequency went to the entry below it";
    // The sum is checked too and holds: 0.5 in the range entry, 0.234 in the nine singletons left,
    // 0.02 for the new one and the 0.004 moved down make 0.758.
    EXPECT_EQ(check_invariants(*t), "");
}

TEST(HistogramEntries, TopGrowthAndCounterFolds) {
    TestColumn col;
    auto h = make(col, {0, 500, 1000}, {0, 0.5f, 0.5f});
    // The old top entry is stretched from 1000 to 1500 and an empty entry (1500, 1700] follows it,
    // so no row share is invented for values not yet seen.
    ASSERT_TRUE(h->AppendAboveTop(1500, 1));
    ASSERT_EQ(h->count(), 4);
    EXPECT_EQ(h->boundary(2), 1500);
    EXPECT_EQ(h->boundary(3), 1700);
    EXPECT_EQ(h->frequency(3), 0.0f);
    // ExtendTop moves the last boundary in place and adds no entry. A key that is not above the
    // top, such as 10, changes nothing and answers false.
    EXPECT_TRUE(h->ExtendTop(a_hist_key::of(1800, 1)));
    EXPECT_EQ(h->boundary(3), 1800);
    EXPECT_FALSE(h->ExtendTop(a_hist_key::of(10, 1)));
    // Counters: rows 0 only clears them.
    col.rows = 100;
    for (int i = 0; i < 30; ++i) h->CountHit(a_hist_key::of(250, 1), 1);
    EXPECT_EQ(h->counter(1), 30);
    EXPECT_FALSE(h->FoldCounters(0));
    // The 30 hits must be gone here, or they would be counted with the next 100 and the fold below
    // would see 130 hits.
    EXPECT_EQ(h->counter(1), 0);
    // A fold blends what the counters saw into the frequencies.
    for (int i = 0; i < 100; ++i) h->CountHit(a_hist_key::of(250, 1), 1);
    // All 100 hits fall into (0, 500] and the table has 100 rows, so that entry goes from 0.5 to
    // 1.0 and the other one from 0.5 to 0.
    EXPECT_TRUE(h->FoldCounters(100));
    EXPECT_NEAR(h->frequency(1), 1.0, 1e-6);
    EXPECT_NEAR(h->frequency(2), 0.0, 1e-6);
    // Hits above the top widen it to the largest value seen.
    for (int i = 0; i < 10; ++i) h->CountHit(a_hist_key::of(1850 + i, 1), 1);
    EXPECT_EQ(h->largest_seen(), 1859);
    int32_t v = h->version();
    EXPECT_TRUE(h->FoldCounters(100));
    EXPECT_EQ(h->boundary(h->count() - 1), 1859);
    // The fold changes the top boundary as well as frequencies, yet counts as one new version.
    EXPECT_EQ(h->version(), v + 1);
    EXPECT_EQ(check_invariants(*h), "");
}

TEST(HistogramEntries, DiscreteToRangeAndNullFraction) {
    TestColumn col;
    // Entry 0 of a discrete histogram repeats the lowest value and carries the NULL share, here
    // 0.1.
    auto d = make(col, {1, 1, 2, 3}, {0.1f, 0.2f, 0.3f, 0.4f}, -1, 65);
    ASSERT_TRUE(d->MakeRangeHistogram(HOP_EQ, a_hist_key::of(2, 1), 0.1, false));
    EXPECT_EQ(d->kind(), HIST_KIND_RANGE);
    // The six are the NULL entry, a singleton for each of the values 1, 2 and 3, and two range
    // entries between neighbouring values.
    ASSERT_EQ(d->count(), 6);
    EXPECT_EQ(d->singleton_count(), 3);
    a_sel_est e;
    d->EstimateCompare(HOP_EQ, a_hist_key::of(2, 1), e);
    // The 0.1 passed to the conversion does not replace the known 0.3. For "<= 2" the answer is
    // 0.2 + 0.3 = 0.5, without the NULL share.
    EXPECT_NEAR(e.selectivity, 0.3, 1e-7);
    d->EstimateCompare(HOP_LE, a_hist_key::of(2, 1), e);
    EXPECT_NEAR(e.selectivity, 0.5, 1e-7);
    // With HOP_EQ the amount is added, 0.1 + 0.5 = 0.6; with HOP_NE it is taken off, and 0.6 - 2
    // stops at 0.
    d->AdjustNullFraction(HOP_EQ, 0.5);
    EXPECT_NEAR(d->frequency(0), 0.6, 1e-7);
    d->AdjustNullFraction(HOP_NE, 2);
    EXPECT_EQ(d->frequency(0), 0.0f);
    // The result is what the given share and the NULL share leave of 1. With no NULLs that is 1 -
    // 0.5 = 0.5. With NULLs at 0.8 the two exceed 1, so the result is 0 and the NULL share itself
    // is lowered to 0.5 to fit.
    EXPECT_EQ(d->NonNullRestLowering(0.5), 0.5);
    d->AdjustNullFraction(HOP_EQ, 0.8);
    EXPECT_EQ(d->NonNullRestLowering(0.5), 0.0);
    EXPECT_NEAR(d->frequency(0), 0.5, 1e-7);
}

TEST(HistogramEntries, RandomSequencesKeepTheInvariants) {
    // One generator feeds all the runs in turn, so a failing run depends on the draws before it
    // and cannot be repeated by itself.
    std::mt19937 g(2024);
    for (int run = 0; run < 200; ++run) {
        TestColumn col;
        col.eps = run % 3 == 0 ? 1e-300 : 1.0;
        Column c;
        // The size may be 0, so an empty column is among the inputs. The kinds are up to 1000
        // distinct values, seven heavy ones, a rising series without duplicates, and fractional
        // values around 0.
        std::uniform_int_distribution<int> size(0, 3000), kind(0, 3);
        int n = size(g), k = kind(g);
        for (int i = 0; i < n; ++i) {
            if (g() % 10 == 0)
                c.push_back(std::nullopt);
            else if (k == 0)
                c.push_back(g() % 1000);
            else if (k == 1)
                c.push_back(static_cast<double>(g() % 7) * 13);
            else if (k == 2)
                c.push_back(i);
            else
                c.push_back(std::normal_distribution<double>(0, 50)(g));
        }
        auto h = build(col, c, static_cast<int>(g() % 60) - 1, run);
        ASSERT_EQ(check_invariants(*h), "") << "build, run " << run;
        // The values reach beyond most of the generated data on both sides, so operations also hit
        // places below the bottom and above the top.
        std::uniform_real_distribution<double> val(-200, 1500), fr(0, 0.3);
        bool balanced = true;  // the frequencies still sum to at most 1
        for (int step = 0; step < 60; ++step) {
            int op = static_cast<int>(g() % 10);
            // These operations are handed a random share f with nothing taken from other entries
            // to match, so the sum may pass 1. The flag stays false for the rest of the run, as
            // later steps need not bring the sum back.
            if (op == 0 || op == 4 || op == 7 || op == 8 || op == 9) balanced = false;
            double v = val(g), f = fr(g);
            uint16_t e = 0;
            switch (op) {
            case 0:
                h->AddValueForOp(g() % 2 ? HOP_EQ : HOP_NE, v, f, g() % 2);
                break;
            case 1: {
                int16_t a, b;
                h->EvictSmallestSingleton(&a, &b);
                break;
            }
            case 2:
                h->CompactEntries(fr(g) / 10, static_cast<int>(g() % 20), g() % 2);
                break;
            case 3:
                h->ShrinkEntries(static_cast<uint16_t>(g() % 5), 0.001);
                break;
            case 4:
                // The pushed range is not aligned with the current top, so it may also overlap the
                // entries or lie below them.
                h->PushTop(f, v - 100, v);
                break;
            case 5:
                h->AppendAboveTop(v, col.eps == 1.0 ? 1.0 : 0.0);
                break;
            case 6:
                for (int i = 0; i < 20; ++i) h->CountHit(a_hist_key::of(val(g), 1), 1);
                // The row count is 20 to 519, never fewer than the 20 hits just made.
                h->FoldCounters(static_cast<double>(20 + g() % 500));
                break;
            case 7:
                h->AdjustNullFraction(g() % 2 ? HOP_EQ : HOP_NE, f);
                break;
            case 8:
                // Index 0 can be drawn as well, which sets the NULL share.
                if (h->count() > 1) h->SetFrequency(static_cast<uint16_t>(g() % h->count()), f);
                break;
            default:
                // LookupKey supplies the entry to split, so a singleton is added only when the
                // value lies inside one.
                if (h->LookupKey(a_hist_key::of(v, 1), &e) == HPOS_INSIDE)
                    h->AddSingleton(e, v, f, nullptr, true);
                break;
            }
            ASSERT_EQ(check_invariants(*h, balanced), "") << "run " << run << " step " << step << " op " << op;
            a_sel_est est;
            // The estimate must be -1 or within 0 and 1 even when the frequencies add up to more
            // than 1.
            h->EstimateCompare(static_cast<uint8_t>(1 + g() % 6), a_hist_key::of(val(g), 1), est);
            ASSERT_TRUE(est.selectivity == -1.0 || (est.selectivity >= 0 && est.selectivity <= 1));
        }
    }
}

}  // namespace
