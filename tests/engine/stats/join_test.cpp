// Join estimates between numeric histograms: two discrete histograms give
// the sum of products over their common values for "=", its complement for
// "<>", and the exact pair fractions for "<", "<=", ">", ">="; "=" answers a
// temporary histogram of the join column's values; a histogram of only
// its NULL entry answers -1 and nothing derived; a self-join locks once.
// Joins of generated columns are checked against the exact join counts
// that python3 counts from the same values.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "stats_support.h"
#include "tests/support/python_oracle.h"

using namespace stats_test;

namespace {

std::unique_ptr<NormalHistogram> discrete(TestColumn &col, const std::vector<std::pair<double, float>> &vals,
                                          float nulls = 0) {
    auto h = std::make_unique<NormalHistogram>(&col);
    a_hist_description d;
    d.format = HIST_FORMAT_NEW | HIST_KIND_DISCRETE;
    d.capacity = d.count = static_cast<uint16_t>(vals.size() + 1);
    std::vector<double> b{vals.front().first};
    std::vector<float> f{nulls};
    for (auto &v : vals) {
        b.push_back(v.first);
        f.push_back(v.second);
    }
    d.step_values.assign(reinterpret_cast<const char *>(b.data()), b.size() * 8);
    d.frequencies.assign(reinterpret_cast<const char *>(f.data()), f.size() * 4);
    EXPECT_EQ(h->LoadFromDescription(d), 1);
    return h;
}

double join(NormalHistogram &a, uint8_t op, NormalHistogram &b, std::unique_ptr<IHistogram> *derived = nullptr) {
    a_sel_est e;
    std::unique_ptr<IHistogram> d(a.EstimateJoin(e, op, &b));
    if (e.selectivity != -1.0) {
        EXPECT_EQ(e.source, SEL_SOURCE_STATISTICS);
    }
    if (derived) *derived = std::move(d);
    return e.selectivity;
}

}  // namespace

TEST(HistogramJoin, DiscreteHistogramsGiveTheExactPairFractions) {
    TestColumn ca, cb;
    ca.table_id = 5;
    cb.table_id = 4;  // b sorts first: the locks go in (table, column) order
    ca.rows = cb.rows = 1000;
    auto a = discrete(ca, {{1, 0.2f}, {2, 0.3f}, {3, 0.5f}});
    auto b = discrete(cb, {{2, 0.4f}, {3, 0.1f}, {4, 0.5f}});
    // Pairs counted by hand: = .3x.4 + .5x.1; a < b: .2x1 + .3x.6 + .5x.5.
    const double eq = 0.3 * 0.4 + 0.5 * 0.1, lt = 0.2 + 0.3 * 0.6 + 0.5 * 0.5;
    std::unique_ptr<IHistogram> derived;
    EXPECT_NEAR(join(*a, HOP_EQ, *b, &derived), eq, 1e-6);
    ASSERT_NE(derived, nullptr);
    auto *dh = static_cast<NormalHistogram *>(derived.get());
    EXPECT_TRUE(dh->temporary());
    ASSERT_EQ(dh->count(), 4) << "the singleton 2, a zero range up to 3, the singleton 3";
    a_sel_est e2, e3;
    dh->EstimateCompare(HOP_EQ, a_hist_key::of(2, 1), e2);
    dh->EstimateCompare(HOP_EQ, a_hist_key::of(3, 1), e3);
    EXPECT_NEAR(e2.selectivity, 0.12, 1e-6);
    EXPECT_NEAR(e3.selectivity, 0.05, 1e-6);
    EXPECT_NEAR(join(*a, HOP_NE, *b), 1 - eq, 1e-6);
    EXPECT_NEAR(join(*a, HOP_LT, *b), lt, 1e-6);
    EXPECT_NEAR(join(*a, HOP_LE, *b), lt + eq, 1e-6);
    EXPECT_NEAR(join(*a, HOP_GT, *b), 1 - lt - eq, 1e-6);
    EXPECT_NEAR(join(*a, HOP_GE, *b), 1 - lt, 1e-6);
    // b's values lying between a's: a = {10, 20}, b = {15}: half of a is below.
    auto x = discrete(ca, {{10, 0.5f}, {20, 0.5f}}), y = discrete(cb, {{15, 1.0f}});
    EXPECT_NEAR(join(*x, HOP_LT, *y), 0.5, 1e-6);
    EXPECT_EQ(join(*x, HOP_EQ, *y), -1.0) << "no common value: 0 is no estimate";
    // Only the NULL entry on either side: -1 and nothing derived.
    TestColumn cn;
    cn.table_id = 9;
    NormalHistogram only_null(&cn);
    only_null.BuildFromStatistics(nullptr, -1);
    std::unique_ptr<IHistogram> none;
    EXPECT_EQ(join(*a, HOP_EQ, only_null, &none), -1.0);
    EXPECT_EQ(none, nullptr);
    // A string histogram on the other side: no estimate.
    StringHistogram s(&cn);
    a_sel_est es;
    EXPECT_EQ(a->EstimateJoin(es, HOP_EQ, &s), nullptr);
    EXPECT_EQ(es.selectivity, -1.0);
    // A self-join takes the column's lock once (a second exclusive request
    // of the same lock would wait for itself).
    EXPECT_NEAR(join(*a, HOP_EQ, *a), 0.04 + 0.09 + 0.25, 1e-6);
    EXPECT_EQ(tsk_rwlock_state(&ca.lock), RW_FREE);
    EXPECT_EQ(tsk_rwlock_state(&cb.lock), RW_FREE);
}

TEST(HistogramJoin, GeneratedColumnsAgainstExactJoinCounts) {
    // The factor stated for these columns: "=" within 3x of the exact
    // fraction, the ordering operators within 0.05 of it. The equality
    // part assumes that the fewer distinct values of one side inside an
    // overlap all occur on the other side; where both columns are sparse
    // over a wide domain (the third case: 2,500 rows over 5,000 values each)
    // that overcounts the matching pairs, here by about 2.3x.
    const std::string script = R"(
import sys
lines = open(sys.argv[1]).read().split('\n')
out = open(sys.argv[2], 'w')
for line in lines:
    if not line: continue
    a_part, b_part = line.split('|')
    a = [int(x) for x in a_part.split()]
    b = [int(x) for x in b_part.split()]
    from collections import Counter
    ca, cb = Counter(a), Counter(b)
    eq = sum(n * cb.get(v, 0) for v, n in ca.items())
    sb = sorted(b)
    import bisect
    lt = sum(len(sb) - bisect.bisect_right(sb, v) for v in a)
    out.write('%d %d %d\n' % (len(a) * len(b), eq, lt))
)";
    struct Case {
        int na, nb, ra, rb, offset;
        bool skew;
    };
    const Case cases[] = {
        {3000, 2000, 1000, 1000, 0, false},
        {4000, 1500, 500, 2000, 250, true},
        {2500, 2500, 5000, 5000, 2500, false},
        {3000, 3000, 100, 300, 50, true},
    };
    std::vector<std::string> lines;
    std::vector<std::pair<Column, Column>> data;
    std::mt19937 rng(77);
    for (const Case &c : cases) {
        Column a, b;
        std::ostringstream s;
        for (int i = 0; i < c.na; ++i) {
            int v = static_cast<int>(rng() % c.ra);
            if (c.skew && rng() % 4 == 0) v = v % 10;
            a.push_back(v);
            s << v << ' ';
        }
        s << '|';
        for (int i = 0; i < c.nb; ++i) {
            int v = c.offset + static_cast<int>(rng() % c.rb);
            b.push_back(v);
            s << v << ' ';
        }
        lines.push_back(s.str());
        data.emplace_back(std::move(a), std::move(b));
    }
    const std::vector<std::string> exact = python_oracle(script, lines);
    ASSERT_EQ(exact.size(), lines.size());
    for (size_t k = 0; k < data.size(); ++k) {
        double pairs = 0, eq = 0, lt = 0;
        ASSERT_EQ(sscanf(exact[k].c_str(), "%lf %lf %lf", &pairs, &eq, &lt), 3);
        TestColumn ca, cb;
        ca.table_id = 1;
        cb.table_id = 2;
        auto a = build(ca, data[k].first, -1, 3 + k);
        auto b = build(cb, data[k].second, -1, 4 + k);
        const double x_eq = eq / pairs, x_lt = lt / pairs;
        const double e_eq = join(*a, HOP_EQ, *b), e_lt = join(*a, HOP_LT, *b);
        const double e_le = join(*a, HOP_LE, *b), e_ge = join(*a, HOP_GE, *b);
        printf("case %zu: = %.5f (exact %.5f)  < %.4f (exact %.4f)\n", k, e_eq, x_eq, e_lt, x_lt);
        ASSERT_GT(e_eq, 0) << k;
        EXPECT_LT(e_eq / x_eq, 3.0) << k;
        EXPECT_GT(e_eq / x_eq, 1.0 / 3) << k;
        EXPECT_NEAR(e_lt, x_lt, 0.05) << k;
        EXPECT_NEAR(e_le, x_lt + x_eq, 0.05) << k;
        EXPECT_NEAR(e_ge, 1 - x_lt, 0.05) << k;
    }
}
