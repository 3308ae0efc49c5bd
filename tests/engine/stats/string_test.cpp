// String histograms and their builder: the hash-counting builder's table
// size, exact counts while it has room, thinning once it is full (a heavy
// value still emitted, rare ones given up, reproducible under one seed),
// value and pattern hashes kept apart; the string histogram's estimates
// (the design's cases: density with quality 0, "<" as an at-most entry
// less the value's share, NULL comparands, the NULL entry alone, ranges),
// its distinct count, take-over, the NULL counter, and its ISYSCOLSTAT row
// (5n bytes of step values read by python3 struct; a wrong length loads as
// none).
#include <gtest/gtest.h>
#include <string.h>

#include "stats_support.h"
#include "tests/support/python_oracle.h"

using namespace stats_test;

namespace {

// Feeds rows of (hash, times) to a fresh string builder.
std::unique_ptr<ExactHistogram> exact(const std::vector<std::pair<uint32_t, int>> &rows, double estimate,
                                      uint64_t seed = 3, uint32_t sampler = 100, int nulls = 0) {
    static HistRandom *rnd = nullptr;
    delete rnd;
    rnd = new HistRandom(seed);
    auto b = std::make_unique<ExactHistogram>(estimate, sampler, rnd, nullptr);
    // Interleaved, so that no hash arrives all at once.
    size_t left = 0;
    for (auto &r : rows) left += size_t(r.second);
    std::vector<int> done(rows.size(), 0);
    while (left > 0) {
        for (size_t i = 0; i < rows.size(); ++i)
            if (done[i] < rows[i].second) {
                b->Add(a_hist_key::of_hash(rows[i].first));
                ++done[i];
                --left;
            }
    }
    for (int i = 0; i < nulls; ++i) b->Add(a_hist_key::null_key());
    return b;
}

struct Emitted {
    std::vector<uint8_t> kinds;
    std::vector<uint32_t> keys;
    std::vector<float> F;
    double density = 0;
    uint16_t last_pattern = 0;
    uint16_t n = 0;
};

Emitted emit(ExactHistogram &b, uint16_t m = 200) {
    Emitted e;
    e.kinds.resize(m);
    e.keys.resize(m);
    e.F.resize(m);
    e.n = b.EmitEntries(20, m, e.kinds.data(), e.keys.data(), e.F.data(), &e.density, &e.last_pattern);
    return e;
}

TEST(StringBuilder, TableSizeAndExactCountsWhileThereIsRoom) {
    for (auto [estimate, slots] : std::vector<std::pair<double, uint32_t>>{
             {0, 1024}, {1, 128}, {100, 128}, {129, 256}, {300, 512}, {1024, 1024}, {1e9, 1024}}) {
        ExactHistogram b(estimate, 0, nullptr, nullptr);
        EXPECT_EQ(b.slots(), slots) << estimate;
        EXPECT_TRUE(b.IsEmpty());
    }
    // 10,000 rows: one value in 49% of them, twenty at exactly 1% and 300
    // at 0.1%, 100 NULL.
    std::vector<std::pair<uint32_t, int>> rows = {{0xAAAA5555u, 4900}};
    for (uint32_t i = 0; i < 20; ++i) rows.push_back({0x1000u + i * 977u, 100});
    for (uint32_t i = 0; i < 300; ++i) rows.push_back({0x900000u + i * 131u, 10});
    auto b = exact(rows, 10000, 3, 100, 100);
    EXPECT_EQ(b->rate(), 2147483647.0) << "no thinning while slots are free";
    EXPECT_EQ(b->CountOf(0xAAAA5555u, false), 4900u);
    EXPECT_EQ(b->rows(), 10000u);
    EXPECT_FALSE(b->AllNull());
    const Emitted e = emit(*b);
    ASSERT_EQ(e.n, 22);
    EXPECT_NEAR(e.F[0], 0.01, 1e-7);
    EXPECT_EQ(e.kinds[1], SH_VALUE);
    EXPECT_EQ(e.keys[1], 0xAAAA5555u);
    EXPECT_NEAR(e.F[1], 0.49, 1e-6);
    for (int i = 2; i < 22; ++i) {
        EXPECT_EQ(e.kinds[i], SH_VALUE);
        EXPECT_NEAR(e.F[i], 0.01, 1e-7) << "rows at 1% and above are emitted, rarer ones never";
    }
    EXPECT_GT(e.density, 0.0);
    EXPECT_EQ(e.last_pattern, 0);
    // Without a sampler there is no density.
    auto plain = exact(rows, 10000, 3, 0, 100);
    EXPECT_EQ(emit(*plain).density, -1.0);
}

TEST(StringBuilder, AFullTableThinsAndStillFindsTheHeavyValue) {
    // 128 slots, 4,000 distinct rare values and one value in 30% of the rows.
    std::vector<std::pair<uint32_t, int>> rows = {{0xBEEFu, 1800}};
    for (uint32_t i = 0; i < 4000; ++i) rows.push_back({0x50000u + i * 7919u, 1});
    auto b = exact(rows, 100, 11);
    EXPECT_LT(b->rate(), 2147483647.0);
    const Emitted e = emit(*b);
    ASSERT_GE(e.n, 2);
    EXPECT_EQ(e.keys[1], 0xBEEFu);
    EXPECT_NEAR(e.F[1], 0.31, 0.08);
    for (int i = 2; i < e.n; ++i) EXPECT_GE(e.F[i], 0.01f);
    // The same seed gives the same entries.
    auto again = exact(rows, 100, 11);
    const Emitted f = emit(*again);
    ASSERT_EQ(f.n, e.n);
    for (int i = 0; i < e.n; ++i) {
        EXPECT_EQ(f.keys[i], e.keys[i]);
        EXPECT_EQ(f.F[i], e.F[i]);
    }
}

TEST(StringBuilder, PatternsAndValuesAreCountedApart) {
    ExactHistogram b(50, 0, nullptr, nullptr);
    const uint32_t pats[] = {77, 78};
    for (int i = 0; i < 30; ++i) b.AddHash(77, pats, 2);
    for (int i = 0; i < 10; ++i) b.Add(a_hist_key::null_key());
    EXPECT_EQ(b.CountOf(77, false), 30u);
    EXPECT_EQ(b.CountOf(77, true), 30u);
    EXPECT_EQ(b.CountOf(78, true), 30u);
    EXPECT_EQ(b.CountOf(78, false), 0u);
    Emitted e = emit(b);
    ASSERT_EQ(e.n, 4);
    int values = 0, patterns = 0;
    for (int i = 1; i < 4; ++i) {
        (e.kinds[i] == SH_VALUE ? values : patterns)++;
        EXPECT_NEAR(e.F[i], 30.0 / 40, 1e-7);
    }
    EXPECT_EQ(values, 1);
    EXPECT_EQ(patterns, 2);
    EXPECT_EQ(e.kinds[e.last_pattern], SH_PATTERN);
    ExactHistogram nulls(0, 0, nullptr, nullptr);
    nulls.Add(a_hist_key::null_key());
    EXPECT_TRUE(nulls.AllNull());
    EXPECT_FALSE(nulls.IsEmpty());
}

// A string histogram from a description: (kind, key, frequency) from entry
// 1 on, entry 0 the NULL fraction.
std::unique_ptr<StringHistogram> described(TestColumn &col, float nulls,
                                           const std::vector<std::tuple<uint8_t, uint32_t, float>> &entries,
                                           double density) {
    auto h = std::make_unique<StringHistogram>(&col);
    a_hist_description d;
    d.format = HIST_FORMAT_STRING;
    const uint16_t n = uint16_t(entries.size() + 1);
    d.capacity = d.count = n;
    d.density = density;
    std::string keys(4 * n, '\0'), kinds(n, '\0');
    d.frequencies.assign(reinterpret_cast<const char *>(&nulls), 4);
    for (size_t i = 0; i < entries.size(); ++i) {
        const uint32_t key = std::get<1>(entries[i]);
        memcpy(&keys[4 * (i + 1)], &key, 4);
        kinds[i + 1] = char(std::get<0>(entries[i]));
        const float f = std::get<2>(entries[i]);
        d.frequencies.append(reinterpret_cast<const char *>(&f), 4);
    }
    d.step_values = keys + kinds;
    EXPECT_EQ(h->LoadFromDescription(d), 1);
    return h;
}

TEST(StringHistogramEstimates, TheDesignsCases) {
    TestColumn col;
    col.rows = 1000;
    auto h = described(col, 0.1f,
                       {{SH_AT_MOST, 5, 0.3f}, {SH_VALUE, 5, 0.1f}, {SH_PATTERN, 9, 0.25f}, {SH_RANGE, 20, 0.4f},
                        {SH_RANGE, 30, 0.0f}, {SH_VALUE, 20, 0.05f}, {SH_AT_LEAST, 6, 0.7f}},
                       0.002);
    struct Case {
        uint8_t op;
        a_hist_key key;
        double want;
        uint32_t position;
        uint32_t word;
    };
    const Case cases[] = {
        {HOP_LT, a_hist_key::of_hash(5), 0.2, SH_AT_MOST, 10},   // at most 0.3 less the value's 0.1
        {HOP_LE, a_hist_key::of_hash(5), 0.3, SH_AT_MOST, 10},
        {HOP_GT, a_hist_key::of_hash(5), -1, 5, 10},             // no at-least entry
        {HOP_GE, a_hist_key::of_hash(6), 0.7, SH_AT_LEAST, 10},
        {HOP_GT, a_hist_key::of_hash(6), 0.698, SH_AT_LEAST, 10},  // less the density
        {HOP_EQ, a_hist_key::of_hash(5), 0.1, SH_VALUE, 10},
        {HOP_EQ, a_hist_key::of_hash(123), 0.002, 5, 0},         // the density, quality 0
        {HOP_NE, a_hist_key::of_hash(123), 0.898, 5, 0},         // (1 - density) - NULL fraction
        {HOP_NE, a_hist_key::of_hash(5), 0.8, SH_VALUE, 10},
        {HOP_LIKE, a_hist_key::of_hash(9), 0.25, SH_PATTERN, 10},
        {HOP_LIKE, a_hist_key::of_hash(5), -1, 5, 10},
        {HOP_EQ, a_hist_key::null_key(), 0.1, HPOS_NULL, 10},
        {HOP_NE, a_hist_key::null_key(), 0.9, HPOS_NULL, 10},
        {HOP_LT, a_hist_key::null_key(), 0.0, HPOS_NULL, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "op " << int(c.op) << " key " << c.key.hash);
        a_sel_est e;
        if (c.op == HOP_LIKE)
            h->EstimateLike(c.key, e);
        else
            h->EstimateCompare(c.op, c.key, e);
        EXPECT_NEAR(e.selectivity, c.want, 1e-6);
        EXPECT_EQ(e.position, c.position);
        EXPECT_EQ(e.word, c.word);
        EXPECT_EQ(e.source, c.want == -1 ? SEL_SOURCE_NONE : SEL_SOURCE_STATISTICS);
    }
    // A lookup leaves its used mark.
    EXPECT_TRUE(h->entry_kind(3) & SH_USED);
    // Ranges: the pair of keys, less the shares of exclusive bounds.
    a_sel_est e;
    a_hist_bound hb;
    h->EstimateRange(a_hist_key::of_hash(20), a_hist_key::of_hash(30), false, false, e, hb);
    EXPECT_NEAR(e.selectivity, 0.4, 1e-6);
    EXPECT_EQ(e.position, SH_RANGE);
    h->EstimateRange(a_hist_key::of_hash(20), a_hist_key::of_hash(30), true, true, e, hb);
    EXPECT_NEAR(e.selectivity, 0.4 - 0.05 - 0.002, 1e-6);
    h->EstimateRange(a_hist_key::of_hash(30), a_hist_key::of_hash(20), false, false, e, hb);
    EXPECT_EQ(e.selectivity, -1.0) << "the bounds in the other order are another range";
    h->EstimateRange(a_hist_key::null_key(), a_hist_key::of_hash(20), false, false, e, hb);
    EXPECT_EQ(e.selectivity, 0.0);

    // Only the NULL entry: "=" the density, "<>" its complement, ranges -1.
    auto empty = described(col, 0.2f, {}, 0.01);
    empty->EstimateCompare(HOP_EQ, a_hist_key::of_hash(1), e);
    EXPECT_NEAR(e.selectivity, 0.01, 1e-9);
    EXPECT_EQ(e.position, HPOS_ONLY_NULL);
    empty->EstimateCompare(HOP_NE, a_hist_key::of_hash(1), e);
    EXPECT_NEAR(e.selectivity, 0.79, 1e-6);
    for (uint8_t op : {HOP_LT, HOP_LE, HOP_GT, HOP_GE, HOP_LIKE}) {
        empty->EstimateCompare(op, a_hist_key::of_hash(1), e);
        EXPECT_EQ(e.selectivity, -1.0) << int(op);
    }
    // "<>" never answers below 0, even when the stored entry says more
    // than the rows that are not NULL.
    auto over = described(col, 0.5f, {{SH_VALUE, 1, 0.9f}}, -1);
    over->EstimateCompare(HOP_NE, a_hist_key::of_hash(1), e);
    EXPECT_EQ(e.selectivity, 0.0);
}

TEST(StringHistogramEstimates, DistinctCountTakeOverAndTheNullCounter) {
    TestColumn col;
    col.rows = 1000;
    // Values 0.3 + 0.2, NULL 0.1, the rest 0.4 at density 0.004: 2 + 100.
    auto h = described(col, 0.1f, {{SH_VALUE, 1, 0.3f}, {SH_VALUE, 2, 0.2f}, {SH_PATTERN, 3, 0.5f}}, 0.004);
    EXPECT_NEAR(h->DistinctCount(nullptr), 102.0, 1e-3);
    EXPECT_NEAR(h->ValueDensity(), 0.9 / 102.0, 1e-6);
    // Without a density the rest is spread at the mean value share, capped
    // at 0.01: 2 + 0.4 / 0.01.
    auto nodensity = described(col, 0.1f, {{SH_VALUE, 1, 0.3f}, {SH_VALUE, 2, 0.2f}}, -1);
    EXPECT_NEAR(nodensity->DistinctCount(nullptr), 42.0, 1e-3);
    col.rows = 30;
    auto capped = described(col, 0.1f, {{SH_VALUE, 1, 0.3f}, {SH_VALUE, 2, 0.2f}}, 0.004);
    EXPECT_EQ(capped->DistinctCount(nullptr), 30.0) << "never above the table's rows";
    col.rows = 1000;

    // Take-over: refused from a numeric histogram and into a temporary one.
    NormalHistogram numeric(&col);
    EXPECT_EQ(h->TakeOver(&numeric), 0);
    StringHistogram temp(&col, true);
    EXPECT_EQ(temp.TakeOver(h.get()), 0);
    StringHistogram fresh(&col);
    ASSERT_EQ(fresh.TakeOver(h.get()), 1);
    EXPECT_EQ(fresh.count(), 4);
    EXPECT_EQ(fresh.entry_key(2), 2u);
    EXPECT_EQ(h->count(), 0);

    // NULL hits counted, then folded: (300 + 700 x 0.1) / 1000.
    fresh.CountHit(a_hist_key::null_key(), 300);
    fresh.CountHit(a_hist_key::of_hash(1), 50);
    EXPECT_EQ(fresh.counter(0), 300);
    EXPECT_TRUE(fresh.FoldNullCounter(1000));
    EXPECT_NEAR(fresh.frequency(0), 0.37, 1e-6);
    EXPECT_EQ(fresh.counter(0), 0);
    EXPECT_FALSE(fresh.FoldNullCounter(1000));
}

TEST(StringHistogramEstimates, JoinOfTwoStringColumns) {
    TestColumn ca, cb;
    ca.table_id = 10;
    cb.table_id = 11;
    auto a = described(ca, 0.1f, {{SH_VALUE, 1, 0.3f}, {SH_VALUE, 2, 0.2f}, {SH_PATTERN, 1, 0.4f}}, 0.004);
    auto b = described(cb, 0.0f, {{SH_VALUE, 1, 0.5f}, {SH_VALUE, 3, 0.1f}}, 0.01);
    a_sel_est e;
    // Matching values 0.3 x 0.5; the rests 0.4 and 0.4 at densities 0.004
    // and 0.01: min(100, 40) x 0.004 x 0.01.
    EXPECT_EQ(a->EstimateJoin(e, HOP_EQ, b.get()), nullptr);
    EXPECT_NEAR(e.selectivity, 0.15 + 40 * 0.004 * 0.01, 1e-6);
    EXPECT_EQ(e.source, SEL_SOURCE_STATISTICS);
    a_sel_est back;
    b->EstimateJoin(back, HOP_EQ, a.get());
    EXPECT_NEAR(back.selectivity, e.selectivity, 1e-6) << "the same from either side";
    a_sel_est self;
    a->EstimateJoin(self, HOP_EQ, a.get());
    EXPECT_GT(self.selectivity, 0.0) << "a column joined with itself locks once";
    for (uint8_t op : {HOP_LT, HOP_NE, HOP_LIKE}) {
        a_sel_est other;
        a->EstimateJoin(other, op, b.get());
        EXPECT_EQ(other.selectivity, -1.0) << int(op);
    }
    NormalHistogram numeric(&cb);
    a->EstimateJoin(e, HOP_EQ, &numeric);
    EXPECT_EQ(e.selectivity, -1.0);
    EXPECT_EQ(tsk_rwlock_state(&ca.lock), RW_FREE);
    EXPECT_EQ(tsk_rwlock_state(&cb.lock), RW_FREE);
}

TEST(StringHistogramRow, StepValuesReadByPythonStructAndReloaded) {
    TestColumn col;
    std::vector<std::pair<uint32_t, int>> rows = {{0xCAFEF00Du, 400}, {0x12345678u, 250}, {0xFFFFFFFFu, 30}};
    for (uint32_t i = 0; i < 100; ++i) rows.push_back({i, 2});
    auto b = exact(rows, 1000, 5, 100, 120);
    StringHistogram h(&col);
    col.changed = 0;
    h.BuildFromBuilder(b.get(), -1);
    EXPECT_GT(col.changed, 0);
    ASSERT_EQ(h.count(), 4);
    EXPECT_EQ(h.capacity(), 200);
    a_colstat_row row;
    h.FillRow(row);
    EXPECT_EQ(row.format_id, 66);
    EXPECT_EQ(row.max_steps, 200);
    ASSERT_EQ(row.step_values.size(), 5u * h.count());
    std::string hexed;
    for (unsigned char ch : row.step_values) {
        static const char *d = "0123456789abcdef";
        hexed += d[ch >> 4];
        hexed += d[ch & 15];
    }
    const char *script = R"(import struct, sys
n, b = open(sys.argv[1]).read().split()
n, b = int(n), bytes.fromhex(b)
with open(sys.argv[2], "w") as out:
    for v in struct.unpack("<%dI%dB" % (n, n), b):
        out.write("%d\n" % v)
)";
    const std::vector<std::string> got = python_oracle(script, {std::to_string(h.count()) + " " + hexed});
    ASSERT_EQ(got.size(), 2u * h.count());
    for (uint16_t i = 0; i < h.count(); ++i) {
        EXPECT_EQ(strtoul(got[i].c_str(), nullptr, 10), h.entry_key(i)) << i;
        EXPECT_EQ(strtoul(got[h.count() + i].c_str(), nullptr, 10), h.entry_kind(i)) << i;
    }
    EXPECT_EQ(h.entry_key(1), 0xCAFEF00Du);

    StringHistogram back(&col);
    ASSERT_TRUE(back.LoadFromRow(row, a_colstat_row_id{3, 0, 7}));
    for (uint32_t key : {0xCAFEF00Du, 0x12345678u, 0xFFFFFFFFu, 55u}) {
        a_sel_est a, c;
        h.EstimateCompare(HOP_EQ, a_hist_key::of_hash(key), a);
        back.EstimateCompare(HOP_EQ, a_hist_key::of_hash(key), c);
        EXPECT_FLOAT_EQ(float(a.selectivity), float(c.selectivity)) << key << ": the density is stored as a float";
    }
    // 5n + 1 bytes, or a numeric format word: loaded as none.
    a_colstat_row bad = row;
    bad.step_values.push_back('\0');
    col.changed = 0;
    StringHistogram none(&col);
    EXPECT_FALSE(none.LoadFromRow(bad, a_colstat_row_id{3, 0, 7}));
    EXPECT_EQ(none.count(), 1);
    EXPECT_GT(col.changed, 0);
    bad = row;
    bad.format_id = 64;
    EXPECT_FALSE(none.LoadFromRow(bad, a_colstat_row_id{3, 0, 7}));
    a_hist_description d;
    d.format = HIST_FORMAT_STRING;
    d.capacity = d.count = 2;
    d.step_values.assign(11, '\0');
    d.frequencies.assign(8, '\0');
    EXPECT_EQ(none.LoadFromDescription(d), 0) << "5n + 1 bytes of step values";
    d.format = 64;
    d.step_values.assign(10, '\0');
    EXPECT_EQ(none.LoadFromDescription(d), 0) << "a numeric format word";
}

}  // namespace
