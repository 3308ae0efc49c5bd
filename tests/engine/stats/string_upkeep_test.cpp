// Keeping string histograms current: seeds, learning (the design's cases:
// 0.005 adds nothing and 0.02 an entry, ">" over a value entry, "<>"
// without one, NULL comparands, ranges), pruning (range entries as pairs),
// and merging changed rows (a frequent value's rows all deleted goes, 10%
// inserted, an update's two calls, a removal of a value without an entry
// writing nothing), then a stream of inserts and deletes over a generated
// text column whose equality estimates stay near the exact fractions (also
// of the values the inserts never hold).
#include <gtest/gtest.h>
#include <string.h>

#include <map>

#include "stats_support.h"

using namespace stats_test;

namespace {

a_sel_est est(StringHistogram &h, uint8_t op, const a_hist_key &k) {
    a_sel_est e;
    h.EstimateCompare(op, k, e);
    return e;
}

// Every frequency within [0, 1] and the count within the capacity.
std::string string_invariants(const StringHistogram &h) {
    if (h.count() > h.capacity()) return "count above capacity";
    for (uint16_t i = 0; i < h.count(); ++i)
        if (!(h.frequency(i) >= 0.0f && h.frequency(i) <= 1.0f)) return "frequency " + std::to_string(i);
    return "";
}

// A builder that saw the given hashes (0: NULL).
std::unique_ptr<ExactHistogram> saw(const std::vector<uint32_t> &values) {
    auto b = std::make_unique<ExactHistogram>(double(values.size()), 100, nullptr, nullptr);
    for (uint32_t v : values) b->Add(v ? a_hist_key::of_hash(v) : a_hist_key::null_key());
    return b;
}

TEST(StringUpkeep, SeedsAndLearning) {
    TestColumn col;
    col.rows = 1000;
    StringHistogram h(&col);
    // LIKE seeded at 0.005: only the NULL entry.
    h.SeedFromComparison(HOP_LIKE, a_hist_key::of_hash(9), false, 0.005, 0.1);
    EXPECT_EQ(h.count(), 1);
    EXPECT_NEAR(h.frequency(0), 0.1, 1e-7);
    // "=" 0.1 on value 5.
    h.SeedFromComparison(HOP_EQ, a_hist_key::of_hash(5), false, 0.1, 0.1);
    ASSERT_EQ(h.count(), 2);
    EXPECT_EQ(h.entry_kind(1), SH_VALUE);
    // Learning 0.005 for an unknown value adds nothing; 0.02 adds an entry.
    a_sel_est e = est(h, HOP_EQ, a_hist_key::of_hash(6));
    const int32_t v = h.version();
    h.LearnFromComparison(HOP_EQ, a_hist_key::of_hash(6), false, e, 0.005, false);
    EXPECT_EQ(h.count(), 2);
    EXPECT_EQ(h.version(), v) << "an entry that was not added takes the version back";
    h.LearnFromComparison(HOP_EQ, a_hist_key::of_hash(6), false, e, 0.02, false);
    ASSERT_EQ(h.count(), 3);
    EXPECT_NEAR(est(h, HOP_EQ, a_hist_key::of_hash(6)).selectivity, 0.02, 1e-7);
    EXPECT_EQ(h.version(), v + 1);
    // ">" 0.25 for value 5 (value entry 0.1): an at-least entry of 0.35.
    e = est(h, HOP_GT, a_hist_key::of_hash(5));
    EXPECT_EQ(e.selectivity, -1.0);
    h.LearnFromComparison(HOP_GT, a_hist_key::of_hash(5), false, e, 0.25, false);
    ASSERT_EQ(h.count(), 4);
    EXPECT_EQ(h.entry_kind(3) & ~SH_USED, SH_AT_LEAST);
    EXPECT_NEAR(h.frequency(3), 0.35, 1e-6);
    EXPECT_NEAR(est(h, HOP_GE, a_hist_key::of_hash(5)).selectivity, 0.35, 1e-6);
    EXPECT_NEAR(est(h, HOP_GT, a_hist_key::of_hash(5)).selectivity, 0.25, 1e-6);
    // A found entry is updated: ">=" observed at 0.5.
    e = est(h, HOP_GE, a_hist_key::of_hash(5));
    h.LearnFromComparison(HOP_GE, a_hist_key::of_hash(5), false, e, 0.5, false);
    EXPECT_NEAR(est(h, HOP_GE, a_hist_key::of_hash(5)).selectivity, 0.5, 1e-6);
    EXPECT_EQ(h.count(), 4);
    // NULL comparand: the NULL fraction moves by the difference.
    e = est(h, HOP_EQ, a_hist_key::null_key());
    h.LearnFromComparison(HOP_EQ, a_hist_key::null_key(), false, e, 0.3, false);
    EXPECT_NEAR(h.NullFraction(), 0.3, 1e-6);
    EXPECT_EQ(string_invariants(h), "");

    // "<>" 0.7 for a value without an entry, no density, NULL 0.1: 0.2.
    StringHistogram g(&col);
    g.SeedFromComparison(HOP_EQ, a_hist_key::of_hash(1), false, 0.5, 0.1);
    e = est(g, HOP_NE, a_hist_key::of_hash(2));
    EXPECT_EQ(e.selectivity, -1.0);
    g.LearnFromComparison(HOP_NE, a_hist_key::of_hash(2), false, e, 0.7, false);
    ASSERT_EQ(g.count(), 3);
    EXPECT_NEAR(g.frequency(2), 0.2, 1e-6);
    // "<>" observed at 0.95 leaves less than nothing: the NULL fraction
    // gives way and the entry holds 0.
    e = est(g, HOP_NE, a_hist_key::of_hash(1));
    g.LearnFromComparison(HOP_NE, a_hist_key::of_hash(1), false, e, 0.95, false);
    EXPECT_EQ(g.frequency(1), 0.0f);
    EXPECT_NEAR(g.frequency(0), 0.05, 1e-6);
    EXPECT_EQ(string_invariants(g), "");
}

TEST(StringUpkeep, RangesAndPruning) {
    TestColumn col;
    col.rows = 1000;
    StringHistogram h(&col);
    h.SeedFromRange(a_hist_key::of_hash(10), a_hist_key::of_hash(20), false, false, false, 0.3, -1);
    ASSERT_EQ(h.count(), 3);
    EXPECT_EQ(h.frequency(0), 0.06f);
    a_sel_est e;
    a_hist_bound hb;
    h.EstimateRange(a_hist_key::of_hash(10), a_hist_key::of_hash(20), false, false, e, hb);
    EXPECT_NEAR(e.selectivity, 0.3, 1e-7);
    // Learned: the found range takes the observation; an unknown one is
    // appended; one below 0.01 is not.
    h.LearnFromRange(a_hist_key::of_hash(10), a_hist_key::of_hash(20), false, false, false, e, hb, 0.4, false);
    h.EstimateRange(a_hist_key::of_hash(10), a_hist_key::of_hash(20), false, false, e, hb);
    EXPECT_NEAR(e.selectivity, 0.4, 1e-7);
    h.EstimateRange(a_hist_key::of_hash(30), a_hist_key::of_hash(40), false, false, e, hb);
    h.LearnFromRange(a_hist_key::of_hash(30), a_hist_key::of_hash(40), false, false, false, e, hb, 0.005, false);
    EXPECT_EQ(h.count(), 3);
    h.LearnFromRange(a_hist_key::of_hash(30), a_hist_key::of_hash(40), false, false, false, e, hb, 0.0015 + 0.2,
                     false);
    ASSERT_EQ(h.count(), 5);
    e = est(h, HOP_EQ, a_hist_key::of_hash(7));
    h.LearnFromComparison(HOP_EQ, a_hist_key::of_hash(7), false, e, 0.02, false);
    ASSERT_EQ(h.count(), 6);
    // Pruning at 0.05: the value entry goes, both ranges stay as pairs.
    h.Prune(0.05);
    ASSERT_EQ(h.count(), 5);
    for (auto [lo, hi, want] : {std::tuple{10u, 20u, 0.4}, std::tuple{30u, 40u, 0.2015}}) {
        h.EstimateRange(a_hist_key::of_hash(lo), a_hist_key::of_hash(hi), false, false, e, hb);
        EXPECT_NEAR(e.selectivity, want, 1e-6) << lo;
    }
    // At 0.3 the second range goes as a pair; the first is still found.
    h.Prune(0.3);
    ASSERT_EQ(h.count(), 3);
    h.EstimateRange(a_hist_key::of_hash(10), a_hist_key::of_hash(20), false, false, e, hb);
    EXPECT_NEAR(e.selectivity, 0.4, 1e-6);
    EXPECT_EQ(h.entry_key(2), 20u);
}

TEST(StringUpkeep, MergingChangedRows) {
    TestColumn col;
    // 1,000 rows: value 1 in 400, value 2 in 300, value 3 in 200, 100 NULL.
    std::vector<uint32_t> rows;
    for (int i = 0; i < 400; ++i) rows.push_back(1);
    for (int i = 0; i < 300; ++i) rows.push_back(2);
    for (int i = 0; i < 200; ++i) rows.push_back(3);
    for (int i = 0; i < 100; ++i) rows.push_back(0);
    col.rows = 1000;
    StringHistogram h(&col);
    h.BuildFromBuilder(saw(rows).get(), -1);
    ASSERT_NEAR(est(h, HOP_EQ, a_hist_key::of_hash(1)).selectivity, 0.4, 1e-6);
    // 100 rows of value 1 inserted (1,100 rows now).
    col.rows = 1100;
    h.ApplyDelta(saw(std::vector<uint32_t>(100, 1)).get(), 100, 1, 1000);
    EXPECT_NEAR(est(h, HOP_EQ, a_hist_key::of_hash(1)).selectivity, 500.0 / 1100, 1e-6);
    EXPECT_NEAR(h.NullFraction(), 0.1 * (1 - 100.0 / 1100), 1e-6);
    // The values the insert did not hold are as many rows among more.
    EXPECT_NEAR(est(h, HOP_EQ, a_hist_key::of_hash(3)).selectivity, 200.0 / 1100, 1e-6);
    EXPECT_NEAR(est(h, HOP_EQ, a_hist_key::of_hash(2)).selectivity, 300.0 / 1100, 1e-6);
    // Every row of value 3 deleted (900 rows): its entry goes.
    col.rows = 900;
    h.ApplyDelta(saw(std::vector<uint32_t>(200, 3)).get(), 200, 2, 1100);
    uint16_t p = 0;
    EXPECT_FALSE(h.Find(SH_VALUE, 3, &p)) << "driven to 0 and pruned";
    // Deleting rows of a value without an entry writes nothing below 0.
    const uint16_t n = h.count();
    h.ApplyDelta(saw(std::vector<uint32_t>(90, 77)).get(), 90, 2, 900);
    EXPECT_EQ(h.count(), n);
    EXPECT_EQ(string_invariants(h), "");
    // An update of value 2 rows to value 4 (old values, then new ones):
    // the old values' call keeps entries for the second call's pruning.
    const int32_t v = h.version();
    h.ApplyDelta(saw(std::vector<uint32_t>(150, 2)).get(), 150, 6, 900);
    EXPECT_EQ(h.version(), v + 1);
    h.ApplyDelta(saw(std::vector<uint32_t>(150, 4)).get(), 150, 4, 900);
    EXPECT_EQ(h.version(), v + 2);
    EXPECT_NEAR(est(h, HOP_EQ, a_hist_key::of_hash(4)).selectivity, 150.0 / 900, 1e-6);
    EXPECT_EQ(string_invariants(h), "");
}

// A generated text column (40 word hashes, skewed) changed by a stream of
// inserts and deletes: after every merge the equality estimates of the
// frequent values stay within 0.05 of the exact fractions.
TEST(StringUpkeep, AStreamOfChangesKeepsTheEstimatesClose) {
    std::mt19937 g(404);
    std::vector<double> weights;
    for (int k = 1; k <= 40; ++k) weights.push_back(1.0 / k);
    std::discrete_distribution<int> word(weights.begin(), weights.end());
    auto hash_of = [](int w) { return 0x01000193u * uint32_t(w + 1) ^ 0x811C9DC5u; };
    std::vector<uint32_t> table;
    for (int i = 0; i < 3000; ++i) table.push_back(hash_of(word(g)));
    TestColumn col;
    col.rows = double(table.size());
    StringHistogram h(&col);
    h.BuildFromBuilder(saw(table).get(), -1);
    double worst = 0;
    for (int round = 0; round < 30; ++round) {
        const double before = double(table.size());
        if (round % 2 == 0) {
            std::vector<uint32_t> added;
            for (int i = 0; i < 200; ++i) added.push_back(hash_of(word(g) % 12));
            table.insert(table.end(), added.begin(), added.end());
            col.rows = double(table.size());
            h.ApplyDelta(saw(added).get(), double(added.size()), 1, before);
        } else {
            std::shuffle(table.begin(), table.end(), g);
            std::vector<uint32_t> gone(table.end() - 150, table.end());
            table.resize(table.size() - 150);
            col.rows = double(table.size());
            h.ApplyDelta(saw(gone).get(), double(gone.size()), 2, before);
        }
        ASSERT_EQ(string_invariants(h), "") << round;
        std::map<uint32_t, int> counts;
        for (uint32_t v : table) ++counts[v];
        for (int w = 0; w < 16; ++w) {
            const double exact = double(counts[hash_of(w)]) / table.size();
            const double got = est(h, HOP_EQ, a_hist_key::of_hash(hash_of(w))).selectivity;
            worst = std::max(worst, fabs(got - exact));
            EXPECT_NEAR(got, exact, 0.05) << "round " << round << " word " << w;
        }
    }
    printf("string merges: worst equality error %.4f\n", worst);
}

}  // namespace
