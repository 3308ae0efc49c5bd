// Merging changed rows into a numeric histogram: inserting 10% new rows
// that hold no new value (only NULLs) scales every non-null estimate by 0.9
// and adds 0.1 to the NULL fraction; an update (old values, then new ones)
// keeps the scale at 1 and compacts only after its second half; a change of
// more than half the table forgets the density; a value above the top
// becomes a singleton there; an UPDATE whose rows the feedback counters
// already saw never turns the scale above 1; a discrete histogram becomes a
// range histogram when ranges of values arrive. Then random streams of
// inserts, deletes and updates against the exact distribution: after every
// step the invariants hold and the range estimates stay within the stated
// error of the true fractions.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "stats_support.h"

using namespace stats_test;

namespace {

std::unique_ptr<Histogram> builder_of(const Column &values, double rows, uint64_t seed = 5) {
    static HistRandom rnd(1);
    rnd = HistRandom(seed);
    std::unique_ptr<Histogram> b(hist_new_builder(true, 100, false, HIST_FORMAT_NEW, true, rows, &rnd));
    for (const auto &v : values) b->Add(v ? a_hist_key::of(*v, 1.0) : a_hist_key::null_key());
    return b;
}

double le(NormalHistogram &h, double v) {
    a_sel_est e;
    h.EstimateCompare(HOP_LE, a_hist_key::of(v, 1.0), e);
    return e.selectivity;
}

double exact_le(const std::multiset<double> &rows, size_t nulls, double v) {
    const size_t n = rows.size() + nulls;
    return n ? static_cast<double>(std::distance(rows.begin(), rows.upper_bound(v))) / n : 0.0;
}

}  // namespace

TEST(HistogramMerge, TheDesignsCases) {
    // 900 rows 0..899, no NULL; then 100 rows of NULL arrive.
    TestColumn col;
    col.nullable = true;
    Column c;
    for (int i = 0; i < 900; ++i) c.push_back(i);
    auto h = build(col, c);
    std::vector<double> before;
    for (double v : {99.0, 249.0, 499.0, 749.0, 898.0}) before.push_back(le(*h, v));
    const double null_before = h->NullFraction();
    const int32_t version = h->version();
    col.rows = 1000;
    col.changed = 0;
    auto b = builder_of(Column(100, std::nullopt), 1000);
    h->ApplyDelta(b.get(), 100, 1, 900);
    EXPECT_EQ(check_invariants(*h), "");
    EXPECT_NEAR(h->NullFraction(), null_before * 0.9 + 0.1, 1e-6);
    size_t k = 0;
    for (double v : {99.0, 249.0, 499.0, 749.0, 898.0}) {
        // <= v counts the NULL entry out: the non-null part scales by 0.9.
        EXPECT_NEAR(le(*h, v), before[k] * 0.9, 2e-3) << v;
        ++k;
    }
    EXPECT_EQ(h->version(), version + 1);
    EXPECT_GT(col.changed, 0) << "the column is marked changed after the delta is gone";

    // An update: old values out (kind 6), new ones in (kind 4); the row
    // count stays and only the second half compacts. On three blocks of
    // different density (0..299 once, 300..599 twice, 600..899 once) the
    // update moves 50 rows from the first block into the second.
    TestColumn uc;
    Column blocks;
    for (int i = 0; i < 900; ++i) {
        blocks.push_back(i);
        if (i >= 300 && i < 600) blocks.push_back(i);
    }
    auto u = build(uc, blocks);
    const double density = u->density();
    Column old_vals, new_vals;
    for (int i = 0; i < 50; ++i) {
        old_vals.push_back(i);
        new_vals.push_back(520 + i);
    }
    auto b6 = builder_of(old_vals, 1200), b4 = builder_of(new_vals, 1200);
    const double first = le(*u, 299), second = le(*u, 599) - le(*u, 299);
    const int16_t added = u->added_entries();
    u->ApplyDelta(b6.get(), 50, 6, 1200);
    EXPECT_EQ(check_invariants(*u, false), "");
    EXPECT_EQ(u->added_entries(), added) << "the first half of an update does not compact";
    EXPECT_NEAR(le(*u, 899), 1.0 - 50.0 / 1200, 0.005) << "the old values left";
    u->ApplyDelta(b4.get(), 50, 4, 1200);
    EXPECT_EQ(check_invariants(*u), "");
    EXPECT_EQ(u->added_entries(), 0);
    EXPECT_NEAR(le(*u, 899), 1.0, 0.005) << "the scale stays 1: as many rows as before";
    EXPECT_NEAR(le(*u, 299), first - 50.0 / 1200, 0.01);
    EXPECT_NEAR(le(*u, 599) - le(*u, 299), second + 50.0 / 1200, 0.01);
    EXPECT_EQ(u->density(), density) << "a change of 4% keeps the density";

    // More than half the table at once forgets the density.
    Column many;
    for (int i = 0; i < 1200; ++i) many.push_back(i % 900);
    col.rows = 2200;
    auto bm = builder_of(many, 2200);
    h->ApplyDelta(bm.get(), 1200, 1, 1000);
    EXPECT_EQ(h->density(), -1.0);
    EXPECT_EQ(check_invariants(*h), "");

    // A value above the top becomes a singleton above the top.
    col.rows = 2300;
    auto bt = builder_of(Column(100, 5000.0), 2300);
    h->ApplyDelta(bt.get(), 100, 1, 2200);
    EXPECT_EQ(check_invariants(*h), "");
    ASSERT_GE(h->count(), 2);
    EXPECT_EQ(h->boundary(h->count() - 1), 5000.0);
    EXPECT_TRUE(h->IsSingleton(static_cast<uint16_t>(h->count() - 1)));
    a_sel_est e;
    h->EstimateCompare(HOP_EQ, a_hist_key::of(5000, 1), e);
    EXPECT_NEAR(e.selectivity, 100.0 / 2300, 0.005);
}

TEST(HistogramMerge, CountedRowsNeverTurnTheScaleUpAndDiscreteBecomesRange) {
    TestColumn col;
    col.nullable = false;
    Column c;
    for (int i = 0; i < 1000; ++i) c.push_back(i % 500);
    auto h = build(col, c);
    // Feedback counters that saw rows: an UPDATE of 3 rows on a table of
    // 1000 rows (h = 5 x 3 = 15 > 3) must not drive the changed rows
    // negative.
    h->CountHit(a_hist_key::of(10, 1), 2);
    ASSERT_TRUE(h->has_counters());
    const double at = le(*h, 249);
    Column old_vals{10.0, 11.0, 12.0}, new_vals{10.0, 11.0, 12.0};
    auto b6 = builder_of(old_vals, 1000), b4 = builder_of(new_vals, 1000);
    h->ApplyDelta(b6.get(), 3, 6, 1000);
    h->ApplyDelta(b4.get(), 3, 4, 1000);
    EXPECT_EQ(check_invariants(*h), "");
    EXPECT_NEAR(le(*h, 249), at, 0.02) << "nothing moved: the scale stayed at 1";
    // A deletion whose counted rows exceed the rows deleted keeps the
    // frequencies where they were rather than scaling them up.
    h->CountHit(a_hist_key::of(10, 1), 2);
    const double at2 = le(*h, 249);
    auto b2 = builder_of(Column{400.0}, 999);
    col.rows = 999;
    h->ApplyDelta(b2.get(), 1, 2, 1000);
    EXPECT_EQ(check_invariants(*h), "");
    EXPECT_NEAR(le(*h, 249), at2, 0.01);

    // A discrete histogram of three values meets arriving ranges.
    TestColumn dc;
    dc.rows = 100;
    NormalHistogram d(&dc);
    a_hist_description desc;
    desc.format = HIST_FORMAT_NEW | HIST_KIND_DISCRETE;
    desc.capacity = desc.count = 4;
    const double bv[4] = {1, 1, 2, 3};
    const float fv[4] = {0, 0.3f, 0.3f, 0.4f};
    desc.step_values.assign(reinterpret_cast<const char *>(bv), sizeof bv);
    desc.frequencies.assign(reinterpret_cast<const char *>(fv), sizeof fv);
    ASSERT_EQ(d.LoadFromDescription(desc), 1);
    Column spread;
    for (int i = 0; i < 100; ++i) spread.push_back(100 + i * 7);
    dc.rows = 200;
    auto bs = builder_of(spread, 200);
    d.ApplyDelta(bs.get(), 100, 1, 100);
    EXPECT_EQ(check_invariants(d), "");
    EXPECT_FALSE(d.discrete());
    EXPECT_NEAR(le(d, 3), 0.5, 0.02);
    EXPECT_NEAR(le(d, 800), 1.0, 0.02);
    EXPECT_NEAR(le(d, 450) - le(d, 3), 0.25, 0.05);
}

TEST(HistogramMerge, RandomStreamsStayCloseToTheTrueDistribution) {
    // Error bound stated for these streams (the arriving values drift by
    // two standard deviations over the stream): the mean absolute error of
    // the <= estimates at nine quantiles stays below 0.08 and no single one
    // goes above 0.16 after any step, and at the end the merged histogram's
    // mean error is under half that of the histogram as first built. Part
    // of the error is there from the start: the builder leaves a value of
    // 10% of the rows inside a range entry rather than as a singleton.
    for (uint64_t seed : {11u, 12u, 13u}) {
        std::mt19937_64 rng(seed);
        TestColumn col;
        std::multiset<double> rows;
        size_t nulls = 0;
        Column start;
        std::normal_distribution<double> nd(5000, 1500);
        for (int i = 0; i < 3000; ++i) {
            if (rng() % 20 == 0) {
                start.push_back(std::nullopt);
                ++nulls;
                continue;
            }
            double v = std::round(std::clamp(nd(rng), 0.0, 10000.0));
            if (rng() % 10 == 0) v = 2000;  // a heavy value
            start.push_back(v);
            rows.insert(v);
        }
        auto h = build(col, start, -1, seed);
        TestColumn stale_col;
        auto stale = build(stale_col, start, -1, seed);
        double worst_mean = 0, worst_one = 0;
        double drift = 0;
        for (int step = 0; step < 150; ++step) {
            const double before = static_cast<double>(rows.size() + nulls);
            const int kind_pick = static_cast<int>(rng() % 3);
            const int k = 1 + static_cast<int>(rng() % 120);
            drift += 20;  // arriving values wander upwards
            auto new_value = [&]() -> std::optional<double> {
                if (rng() % 25 == 0) return std::nullopt;
                return std::round(std::clamp(nd(rng) + drift, 0.0, 20000.0));
            };
            auto take = [&](Column &out) {
                for (int i = 0; i < k && !rows.empty(); ++i) {
                    if (nulls > 0 && rng() % 25 == 0) {
                        --nulls;
                        out.push_back(std::nullopt);
                        continue;
                    }
                    auto it = rows.begin();
                    std::advance(it, static_cast<long>(rng() % rows.size()));
                    out.push_back(*it);
                    rows.erase(it);
                }
            };
            if (kind_pick == 0 || rows.size() < 500) {
                Column in;
                for (int i = 0; i < k; ++i) {
                    auto v = new_value();
                    in.push_back(v);
                    if (v)
                        rows.insert(*v);
                    else
                        ++nulls;
                }
                col.rows = static_cast<double>(rows.size() + nulls);
                auto b = builder_of(in, col.rows, seed * 1000 + step);
                h->ApplyDelta(b.get(), static_cast<double>(in.size()), 1, before);
            } else if (kind_pick == 1) {
                Column out;
                take(out);
                col.rows = static_cast<double>(rows.size() + nulls);
                auto b = builder_of(out, col.rows, seed * 1000 + step);
                h->ApplyDelta(b.get(), static_cast<double>(out.size()), 2, before);
            } else {
                Column out, in;
                take(out);
                for (size_t i = 0; i < out.size(); ++i) {
                    auto v = new_value();
                    in.push_back(v);
                    if (v)
                        rows.insert(*v);
                    else
                        ++nulls;
                }
                col.rows = static_cast<double>(rows.size() + nulls);
                auto b6 = builder_of(out, col.rows, seed * 1000 + step);
                h->ApplyDelta(b6.get(), static_cast<double>(out.size()), 6, before);
                ASSERT_EQ(check_invariants(*h, false), "") << "seed " << seed << " step " << step;
                auto b4 = builder_of(in, col.rows, seed * 2000 + step);
                h->ApplyDelta(b4.get(), static_cast<double>(in.size()), 4, before);
            }
            ASSERT_EQ(check_invariants(*h), "") << "seed " << seed << " step " << step;
            ASSERT_LE(h->count(), h->capacity());
            std::vector<double> sorted(rows.begin(), rows.end());
            double sum = 0, one = 0;
            for (int q = 1; q <= 9; ++q) {
                const double v = sorted[sorted.size() * q / 10];
                const double err = fabs(le(*h, v) - exact_le(rows, nulls, v));

                sum += err;
                one = std::max(one, err);
            }
            worst_mean = std::max(worst_mean, sum / 9);
            worst_one = std::max(worst_one, one);
            a_sel_est e;
            h->EstimateCompare(HOP_EQ, a_hist_key::null_key(), e);
            EXPECT_NEAR(e.selectivity, static_cast<double>(nulls) / (rows.size() + nulls), 0.03)
                << "seed " << seed << " step " << step;
        }
        std::vector<double> sorted(rows.begin(), rows.end());
        double merged_end = 0, stale_end = 0;
        for (int q = 1; q <= 9; ++q) {
            const double v = sorted[sorted.size() * q / 10];
            merged_end += fabs(le(*h, v) - exact_le(rows, nulls, v)) / 9;
            stale_end += fabs(le(*stale, v) - exact_le(rows, nulls, v)) / 9;
        }
        printf("seed %llu: at the end merged %.4f, as first built %.4f\n", static_cast<unsigned long long>(seed),
               merged_end, stale_end);
        EXPECT_LT(merged_end, 0.5 * stale_end) << "seed " << seed;
        EXPECT_LT(worst_mean, 0.08) << "seed " << seed;
        EXPECT_LT(worst_one, 0.16) << "seed " << seed;
        RecordProperty("worst_mean_" + std::to_string(seed), std::to_string(worst_mean));
        printf("seed %llu: worst mean error %.4f, worst single %.4f\n", static_cast<unsigned long long>(seed),
               worst_mean, worst_one);
    }
}
