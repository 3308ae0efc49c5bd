// Builders and builds: the equal-error builder's boundaries, rounding and
// emission, the distinct sampler, the requested and default steps, and
// compaction's merges, prunes and splits.
#include <gtest/gtest.h>
#include <string.h>

#include "stats_support.h"

using namespace stats_test;

namespace {

Column ints(int from, int to) {
    Column c;
    for (int i = from; i <= to; ++i) c.push_back(i);
    return c;
}

TEST(StatsBuilder, AscendingValuesExtendTheTop) {
    HistRandom rnd(7);
    EqErrHistogram b(10, 64, 0, &rnd);
    for (int i = 1; i <= 10; ++i) b.AddValue(i);
    EXPECT_EQ(b.boundaries(), 10u);
    // Full: only every 101st value above the top adds a boundary.
    for (int i = 11; i <= 110; ++i) b.AddValue(i);
    // The 100 values from 11 to 110 add no boundary, yet the top one still follows the largest
    // value, from 10 to 110. It is then no longer exact, as the flag below shows.
    EXPECT_EQ(b.boundaries(), 10u);
    EXPECT_EQ(b.bucket(10).x, 110);
    EXPECT_FALSE(b.bucket(10).exact);
    b.AddValue(111);
    EXPECT_EQ(b.bucket(10).x, 111);
    EXPECT_TRUE(b.bucket(10).exact) << "the 101st value made a boundary of its own";
    // Value 111 took a place in a builder that was already full, so older boundaries had to give
    // way. Whatever was joined, boundaries must stay strictly ascending and the running counts
    // must not fall.
    for (uint32_t i = 2; i <= b.boundaries(); ++i) {
        EXPECT_LT(b.bucket(i - 1).x, b.bucket(i).x);
        EXPECT_LE(b.bucket(i - 1).c, b.bucket(i).c);
    }
    // No value is lost when boundaries are joined: 111 values were added, and the last running
    // total is 111.
    EXPECT_EQ(b.bucket(b.boundaries()).c, 111u);
    EXPECT_EQ(b.bucket(1).x, 1) << "boundary 1 stays the smallest value";
}

TEST(StatsBuilder, RoundingMergesEqualBoundaries) {
    HistRandom rnd(7);
    EqErrHistogram b(10, 64, 0, &rnd);
    for (double x : {1.0, 2.4, 2.5, 2.6}) b.AddValue(x);
    ASSERT_EQ(b.boundaries(), 4u);
    // At resolution 1, 2.4 becomes 2 and 2.6 becomes 3. 2.5 lands on one of them whichever way a
    // half is rounded, so two of the four boundaries coincide and three remain. Since c is
    // cumulative, the last one still has to read 4.
    b.RoundToResolution(1);
    ASSERT_EQ(b.boundaries(), 3u);
    EXPECT_EQ(b.bucket(2).x, 2);
    EXPECT_EQ(b.bucket(3).x, 3);
    EXPECT_TRUE(b.bucket(3).exact);
    EXPECT_EQ(b.bucket(3).c, 4u) << "the kept boundary holds the values of both";
}

TEST(StatsBuilder, OnlyNullsAndNothing) {
    HistRandom rnd(7);
    EqErrHistogram b(10, 64, 10, &rnd);
    EXPECT_TRUE(b.IsEmpty());
    // A NULL adds no boundary but does count as input: the builder leaves the empty state and
    // enters the all-NULL one.
    b.Add(a_hist_key::null_key());
    EXPECT_TRUE(b.AllNull());
    EXPECT_FALSE(b.IsEmpty());
    TestColumn col;
    Column nulls(50, std::nullopt);
    auto h = build(col, nulls);
    // Entry 0 of a histogram is reserved for the NULL fraction, so a column of 50 NULLs needs that
    // entry alone. The count is 1, not 0, and the result takes the discrete format 65 instead of
    // the range format 64.
    EXPECT_EQ(h->format(), 65);
    EXPECT_EQ(h->count(), 1);
    EXPECT_EQ(h->NullFraction(), 1.0);
    EXPECT_EQ(hist_new_builder(false, 100, false, 64, true, 10, &rnd), nullptr);
}

TEST(DistinctSampler, ExactBelowCapacityAndCloseAbove) {
    HistRandom rnd(11);
    a_distinct_sampler few(100, rnd);
    for (int rep = 0; rep < 3; ++rep)
        for (uint64_t v = 1; v <= 60; ++v) few.Add(v * 977);
    // 180 adds bring only 60 different values, and repeats must not count. While these fit the
    // capacity of 100 the level stays 0 and the estimate is exact.
    EXPECT_EQ(few.level(), 0u);
    EXPECT_EQ(few.Estimate(), 60.0);
    for (uint64_t seed = 1; seed <= 5; ++seed) {
        HistRandom r(seed);
        // The product below is formed in 64 bits and doesn't wrap, so the 20000 inputs stay
        // different. The second round adds only repeats.
        a_distinct_sampler many(100, r);
        for (int rep = 0; rep < 2; ++rep)
            for (uint64_t v = 1; v <= 20000; ++v) many.Add(v * 2654435761u);
        // Past the capacity the sampler raises its level to keep at most 100 samples, and the
        // estimate turns approximate: anything from 10000 to 30000 is accepted, for each of five
        // seeds.
        EXPECT_LE(many.sampled(), 100u);
        EXPECT_GT(many.level(), 0u);
        EXPECT_NEAR(many.Estimate(), 20000, 20000 * 0.5) << "seed " << seed;
    }
}

TEST(HistogramBuild, TheRandomSourceMakesBuildsReproducible) {
    Column c;
    std::mt19937 g(9);
    // The standard fixes the sequence of mt19937 for a given seed, so the column is the same on
    // every run and only the histogram's own random source can vary.
    for (int i = 0; i < 30000; ++i) c.push_back(static_cast<double>(g() % 20000));
    TestColumn col;
    auto a = build(col, c, -1, 77), b = build(col, c, -1, 77);
    ASSERT_EQ(a->count(), b->count());
    EXPECT_EQ(a->density(), b->density()) << "the sampler drew the same coefficients";
    for (uint16_t i = 0; i < a->count(); ++i) {
        EXPECT_EQ(a->boundary(i), b->boundary(i));
        EXPECT_EQ(a->frequency(i), b->frequency(i));
    }
    // A different seed may or may not change the result. Only a usable, positive density is
    // required here.
    auto other = build(col, c, -1, 78);
    EXPECT_GT(other->density(), 0);
}

TEST(HistogramBuild, DefaultSteps) {
    struct {
        double rows;
        uint16_t steps;
    } cases[] = {{2000000, 100}, {1000000, 99}, {27000, 29}, {500, 10}, {0, 10}, {1e12, 100}};
    // The result stays between 10 and 100. Between these limits it follows the cube root of the
    // rows, one below it for the exact cubes: 1000000 has root 100 and gives 99, 27000 has root 30
    // and gives 29. 500, with a root near 8, is raised to 10.
    for (const auto &c : cases) EXPECT_EQ(NormalHistogram::DefaultSteps(c.rows), c.steps) << c.rows;
    TestColumn col;
    NormalHistogram temp(&col, true);
    EXPECT_EQ(temp.DefaultSteps(), 100);
}

TEST(HistogramBuild, RequestedStepsAndCapacity) {
    TestColumn col;
    Column c = ints(1, 5000);
    struct {
        int requested;
        size_t piece;
        uint16_t capacity, most;
    } cases[] = {{3, 4028, 200, 5}, {-1, 4028, 200, 20}, {0, 4028, 200, 5}, {500, 2400, 300, 300},
                 {60, 4028, 200, 60}};
    // Capacity and count are checked apart. With piece 4028 the capacity is 200 for each of the
    // four requests, so it doesn't follow the request, while most is only an upper limit on the
    // entries built.
    for (const auto &k : cases) {
        col.piece = k.piece;
        auto h = build(col, c, k.requested);
        EXPECT_EQ(h->capacity(), k.capacity) << k.requested;
        EXPECT_LE(h->count(), k.most) << k.requested;
        EXPECT_GE(h->count(), 3) << k.requested;
        EXPECT_EQ(h->format(), 64);
        EXPECT_EQ(check_invariants(*h), "");
        EXPECT_GT(col.changed, 0);
        EXPECT_TRUE(h->flags() & HF_TIGHT);
    }
    NormalHistogram temp(&col, true);
    // With no builder, a temporary histogram gets its single NULL entry at once, whereas the
    // ordinary one below keeps a count of 0 until a description is loaded.
    temp.BuildFromStatistics(nullptr, -1);
    EXPECT_EQ(temp.count(), 1);
    EXPECT_EQ(temp.DistinctCount(nullptr), 0.0);
    NormalHistogram waiting(&col);
    waiting.BuildFromStatistics(nullptr, -1);
    EXPECT_EQ(waiting.count(), 0) << "without a builder it waits for a description";
}

TEST(HistogramBuild, DistinctCountAndDensity) {
    TestColumn col;
    Column c;
    for (int rep = 0; rep < 10; ++rep)
        for (int v = 1; v <= 300; ++v) c.push_back(v);
    auto h = build(col, c);
    double d = h->DistinctCount(nullptr);
    // The column has 3000 values, 300 of them different, ten of each. The distinct count is an
    // estimate, so 150 to 450 passes, but it may never exceed the number of rows.
    EXPECT_NEAR(d, 300, 150);
    EXPECT_LE(d, col.rows);
    EXPECT_NEAR(h->ValueDensity(), 1.0 / 300, 1.0 / 300);
    // The unique flag is read when the density is asked for: the same histogram, not rebuilt, now
    // answers one row out of all.
    col.unique = true;
    EXPECT_DOUBLE_EQ(h->ValueDensity(), 1.0 / col.rows);
    col.unique = false;
    // A distinct count known from an index takes precedence over the estimate. 42 can't come from
    // the data, which holds 300 different values.
    col.index_distinct = 42;
    auto h2 = build(col, c);
    EXPECT_EQ(h2->DistinctCount(nullptr), 42);
}

// Hand-made entries through a description.
std::unique_ptr<NormalHistogram> make(TestColumn &col, const std::vector<double> &b, const std::vector<float> &f) {
    auto h = std::make_unique<NormalHistogram>(&col);
    a_hist_description d;
    d.format = 64;
    // Entry i covers the values above b[i-1] up to b[i] with frequency f[i]; entry 0 holds the
    // lowest bound and the NULL fraction. Capacity equals count, so there is no spare room, and a
    // split depends on a merge having freed an entry first.
    d.capacity = d.count = static_cast<uint16_t>(b.size());
    d.step_values.resize(b.size() * 8);
    d.frequencies.resize(f.size() * 4);
    memcpy(&d.step_values[0], b.data(), b.size() * 8);
    memcpy(&d.frequencies[0], f.data(), f.size() * 4);
    EXPECT_EQ(h->LoadFromDescription(d), 1);
    return h;
}

TEST(HistogramCompaction, MergesPrunesAndSplits) {
    TestColumn col;
    // Equal frequency per unit width: distance 0, merged first; the other
    // pair is far apart and stays.
    auto h = make(col, {0, 10, 20, 30, 40}, {0, 0.1f, 0.1f, 0.4f, 0.4f});
    h->CompactEntries(0.001, 1, false);
    ASSERT_EQ(h->count(), 4);
    // (0,10] and (10,20] became (0,20] with 0.1 + 0.1 = 0.2.
    EXPECT_EQ(h->boundary(1), 20);
    EXPECT_NEAR(h->frequency(1), 0.2, 1e-6);
    EXPECT_TRUE(h->flags() & HF_TIGHT);
    // A singleton below 0.99 of the threshold goes with its frequency.
    auto s = make(col, {0, 10, 10, 20}, {0.001f, 0.5f, 0.009f, 0.49f});
    s->PruneSingletons(0.01);
    // The repeated boundary 10, 10 marks entry 2 as the singleton. Its 0.009 is below 0.99 x 0.01
    // = 0.0099, so it goes and the boundaries 0, 10, 20 remain. With no singleton left, the
    // smallest one reads -1.
    EXPECT_EQ(s->count(), 3);
    EXPECT_EQ(s->frequency(0), 0.0f) << "a NULL fraction below the threshold is dropped too";
    EXPECT_EQ(s->singleton_count(), 0);
    EXPECT_EQ(s->smallest_singleton(), -1.0f);
    EXPECT_EQ(check_invariants(*s), "");
    // Splitting: a heavy wide entry takes the merged-away room on an
    // integer column, never on a double one.
    std::vector<double> b{0};
    std::vector<float> f{0};
    // Twenty light entries of width 10 hold 0.1 together, and one entry from 200 to 1000 holds the
    // other 0.9. The light ones are alike, so merging them frees entries for the heavy one.
    for (int i = 1; i <= 20; ++i) {
        b.push_back(i * 10.0);
        f.push_back(0.005f);
    }
    b.push_back(1000);
    f.push_back(0.9f);
    for (double eps : {1.0, 1e-300}) {
        col.eps = eps;
        auto w = make(col, b, f);
        w->CompactEntries(0.001, 0, true);
        EXPECT_EQ(check_invariants(*w), "") << eps;
        // An entry starts at the boundary before it, so those starting at 200 or above are the
        // parts of the heavy entry: exactly one if it was not split.
        int wide_parts = 0;
        for (uint16_t i = 1; i < w->count(); ++i)
            if (w->boundary(i - 1) >= 200) ++wide_parts;
        if (eps == 1.0)
            EXPECT_GT(wide_parts, 1) << "the heavy entry was split";
        else
            EXPECT_EQ(wide_parts, 1) << "a double column never splits";
    }
    // The loop ended with the double column's step, so the integer one is set again.
    col.eps = 1;
    auto small = make(col, {0, 10}, {0.5f, 0.5f});
    small->CompactEntries(0.001, 0, true);
    EXPECT_EQ(small->count(), 2);
    auto shrink = make(col, b, f);
    // b has 22 boundaries, so giving up five entries leaves at most 17.
    EXPECT_TRUE(shrink->ShrinkEntries(5, 0.001));
    EXPECT_LE(shrink->count(), 22 - 5);
}

}  // namespace
