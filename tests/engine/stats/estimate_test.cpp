// Numeric selectivity: the lookup codes, the comparison and range
// estimates on hand-made histograms (the cases the estimates must get
// right), the moments and the normal table against libm's erf.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "stats_support.h"

using namespace stats_test;

namespace {

// Packs the values as raw 8-byte doubles in the machine's own byte order, the form a description's
// step values take; floats below does the same with 4 bytes each.
std::string doubles(const std::vector<double> &v) {
    std::string s(v.size() * 8, '\0');
    for (size_t i = 0; i < v.size(); ++i) memcpy(&s[i * 8], &v[i], 8);
    return s;
}
std::string floats(const std::vector<float> &v) {
    std::string s(v.size() * 4, '\0');
    for (size_t i = 0; i < v.size(); ++i) memcpy(&s[i * 4], &v[i], 4);
    return s;
}

// Loads a histogram from parallel lists: b[0] is the lowest bound and f[0] the NULL fraction, and
// entry i covers the values above b[i-1] up to b[i] with frequency f[i]. Two equal neighbours in b
// make a singleton. A density of -1 stands for unknown.
std::unique_ptr<NormalHistogram> make(TestColumn &col, int format, const std::vector<double> &b,
                                      const std::vector<float> &f, double density = -1) {
    auto h = std::make_unique<NormalHistogram>(&col);
    a_hist_description d;
    d.format = format;
    d.capacity = d.count = static_cast<uint16_t>(b.size());
    d.density = density;
    d.step_values = doubles(b);
    d.frequencies = floats(f);
    EXPECT_EQ(h->LoadFromDescription(d), 1);
    return h;
}

// NULL 0.1; (0,10] 0.2; singleton 10 0.3; (10,20] 0.2; (20,30] 0.2.
std::unique_ptr<NormalHistogram> sample(TestColumn &col, double density = -1) {
    return make(col, 64, {0, 10, 10, 20, 30}, {0.1f, 0.2f, 0.3f, 0.2f, 0.2f}, density);
}

// eps is the distance between neighbouring values of the column; 1 makes it an integer column,
// where one value takes 1/width of its entry.
double cmp(NormalHistogram &h, uint8_t op, double v, double eps = 1.0) {
    a_sel_est e;
    h.EstimateCompare(op, a_hist_key::of(v, eps), e);
    return e.selectivity;
}

// lx and hx exclude the low and the high end of the range; by default both ends belong to it.
double range(NormalHistogram &h, double lo, double hi, bool lx = false, bool hx = false, double eps = 1.0) {
    a_sel_est e;
    a_hist_bound hb;
    h.EstimateRange(a_hist_key::of(lo, eps), a_hist_key::of(hi, eps), lx, hx, e, hb);
    return e.selectivity;
}

TEST(HistogramLookup, PositionCodesAndEntries) {
    TestColumn col;
    auto h = sample(col);
    struct {
        double v;
        bool null;
        uint32_t code;
        uint16_t entry;
    } cases[] = {
        {0, true, HPOS_NULL, 0},     {35, false, HPOS_ABOVE, 5},   {-5, false, HPOS_BELOW, 0},
        {10, false, HPOS_SINGLETON, 2}, {20, false, HPOS_TOP, 3},  {25, false, HPOS_INSIDE, 4},
        {5, false, HPOS_INSIDE, 1},  {30, false, HPOS_TOP, 4},     {0, false, HPOS_INSIDE, 1},
    };
    for (const auto &c : cases) {
        // 99 is no valid entry, so a lookup that left the entry unset would fail the check. A
        // value above everything reports the count, 5, which is one past the last entry. The
        // lowest bound 0 belongs to entry 1, and 10 is found as the singleton, not as the top of
        // (0,10].
        uint16_t e = 99;
        EXPECT_EQ(h->LookupKey(c.null ? a_hist_key::null_key() : a_hist_key::of(c.v, 1), &e), c.code) << c.v;
        EXPECT_EQ(e, c.entry) << c.v;
    }
    NormalHistogram only_null(&col);
    // With only the NULL entry reserved there is no boundary to compare a value with, which has a
    // code of its own.
    ASSERT_TRUE(only_null.Reserve(1, 0, 0));
    uint16_t e = 0;
    EXPECT_EQ(only_null.LookupKey(a_hist_key::of(1, 1), &e), HPOS_ONLY_NULL);
    // In the discrete format 65 every entry after the first stands for a single value. So 7 is a
    // singleton too, although the boundary before it differs.
    auto d = make(col, 65, {3, 3, 7}, {0, 0.5f, 0.5f});
    EXPECT_EQ(d->LookupKey(a_hist_key::of(3, 1), &e), HPOS_SINGLETON);
    EXPECT_EQ(e, 1);
    EXPECT_EQ(d->LookupKey(a_hist_key::of(7, 1), &e), HPOS_SINGLETON);
    EXPECT_EQ(e, 2);
}

TEST(HistogramEstimates, ComparisonsOnARangeHistogram) {
    TestColumn col;
    auto h = sample(col);
    // No comparison with a value counts the NULL rows, so all shares come out of 0.9: NE 10 is 0.9
    // - 0.3 = 0.6. At 25, GT takes half of the last entry, 0.1; GE adds one value, 0.2 / 10 =
    // 0.02, for 0.12; and LT is the rest, 0.9 - 0.12 = 0.78.
    struct {
        uint8_t op;
        double v, want;
    } cases[] = {
        // singleton 10
        {HOP_EQ, 10, 0.3}, {HOP_GT, 10, 0.4}, {HOP_GE, 10, 0.7}, {HOP_LT, 10, 0.2}, {HOP_LE, 10, 0.5},
        {HOP_NE, 10, 0.6},
        // below and above every boundary
        {HOP_GT, -5, 0.9}, {HOP_EQ, -5, 1e-6}, {HOP_NE, -5, 0.9}, {HOP_LT, 35, 0.9}, {HOP_GT, 35, 1e-6},
        // top of (10,20]: one value of a 10 wide entry of 0.2 -> 0.02
        {HOP_EQ, 20, 0.02}, {HOP_LE, 20, 0.7}, {HOP_LT, 20, 0.68}, {HOP_GT, 20, 0.2}, {HOP_GE, 20, 0.22},
        // inside (20,30] at 25: half of 0.2 above, with eps 1
        {HOP_GT, 25, 0.1}, {HOP_GE, 25, 0.12}, {HOP_LT, 25, 0.78}, {HOP_LE, 25, 0.8},
        // the lower bound itself: nothing below it
        {HOP_LT, 0, 0.0}, {HOP_GE, 0, 0.9},
    };
    for (const auto &c : cases) EXPECT_NEAR(cmp(*h, c.op, c.v), c.want, 1e-6) << int(c.op) << " " << c.v;
    a_sel_est e;
    // Equality with a NULL key answers the NULL fraction, while an ordering comparison with it
    // matches nothing.
    h->EstimateCompare(HOP_EQ, a_hist_key::null_key(), e);
    EXPECT_NEAR(e.selectivity, 0.1, 1e-7);
    EXPECT_EQ(e.position, HPOS_NULL);
    EXPECT_EQ(e.source, SEL_SOURCE_STATISTICS);
    EXPECT_EQ(e.word, 10u);
    h->EstimateCompare(HOP_LT, a_hist_key::null_key(), e);
    EXPECT_EQ(e.selectivity, 0.0);
}

TEST(HistogramEstimates, OneValueBoundsAndDensity) {
    TestColumn col;
    // A very wide entry and an unknown density: 0.05, capped by the frequency.
    auto wide = make(col, 64, {0, 1e9}, {0, 1.0f});
    // One value out of a width of 1e9 would get a share of about 1e-9, so with no density known
    // 0.05 is used instead. The entry below holds only 0.01 in total, and one value can't have
    // more than that.
    EXPECT_NEAR(cmp(*wide, HOP_EQ, 5e8), 0.05, 1e-9);
    auto thin = make(col, 64, {0, 1e9}, {0, 0.01f});
    EXPECT_NEAR(cmp(*thin, HOP_EQ, 5e8), 0.01, 1e-9);
    // A known density larger than the interpolated share stands in.
    auto dens = sample(col, 0.04);
    // Interpolation gives 0.2 / 10 = 0.02 for 25, so the density of 0.04 wins.
    EXPECT_NEAR(cmp(*dens, HOP_EQ, 25), 0.04, 1e-9);
    // The probes leave out 10, whose singleton frequency of 0.3 would rightly exceed the limit.
    for (double v : {1.0, 5.0, 15.0, 20.0, 29.0}) EXPECT_LE(cmp(*dens, HOP_EQ, v), 0.2 + 1e-7);
}

TEST(HistogramEstimates, DiscreteHistograms) {
    TestColumn col;
    // Values 1, 2, 3 with 0.1, 0.3, 0.6.
    auto d = make(col, 65, {1, 1, 2, 3}, {0, 0.1f, 0.3f, 0.6f});
    EXPECT_EQ(cmp(*d, HOP_EQ, 1.5), -1.0) << "between two discrete entries there is no estimate";
    // The entries below 2 hold only 0.1, which is raised to 0.25. GE 2 further down is above that
    // floor and is the plain sum 0.3 + 0.6.
    EXPECT_NEAR(cmp(*d, HOP_LT, 2), 0.25, 1e-9) << "floored at 0.25";
    EXPECT_NEAR(cmp(*d, HOP_EQ, 2), 0.3, 1e-7);
    EXPECT_NEAR(cmp(*d, HOP_GE, 2), 0.9, 1e-7);
    EXPECT_NEAR(range(*d, 1.5, 2.5), 0.3, 1e-7) << "only the value 2 lies in the range";
    // A range that falls between two discrete values answers 0, unlike the equality above, which
    // answers -1 for no estimate.
    EXPECT_NEAR(range(*d, 1.2, 1.8), 0.0, 1e-7);
}

TEST(HistogramEstimates, Ranges) {
    TestColumn col;
    auto h = sample(col);
    struct {
        double lo, hi;
        bool lx, hx;
        double want;
    } cases[] = {
        {10, 10, false, false, 0.3}, {10, 10, true, true, 0.0}, {0, 30, false, false, 0.9},
        {-100, 100, false, false, 0.9}, {10, 20, false, false, 0.5}, {10, 20, true, false, 0.2},
        {25, 28, false, false, 0.2 * 0.3}, {5, 25, false, false, 0.1 + 0.3 + 0.2 + 0.1},
        {20, 20, false, false, 0.02}, {12, 18, false, false, 0.2 * 0.6},
    };
    // The tolerance is just over the share of one value, 0.2 / 10 = 0.02, so it doesn't matter
    // whether an end inside an entry is counted. For 5 to 25 the sum is half of (0,10], the
    // singleton, all of (10,20] and half of (20,30]: 0.1 + 0.3 + 0.2 + 0.1 = 0.7.
    for (const auto &c : cases)
        EXPECT_NEAR(range(*h, c.lo, c.hi, c.lx, c.hx), c.want, 0.021) << c.lo << ".." << c.hi;
    // A range whose ends are reversed has no estimate, which differs from the empty range 10 to 10
    // with both ends excluded, whose answer is 0.
    EXPECT_EQ(range(*h, 20, 10), -1.0);
    a_sel_est e;
    // Set beforehand so that the check below proves the call clears the three low bits and doesn't
    // merely leave them alone.
    e.flags = 7;
    a_hist_bound hb;
    h->EstimateRange(a_hist_key::null_key(), a_hist_key::of(5, 1), false, false, e, hb);
    EXPECT_EQ(e.selectivity, 0.0);
    EXPECT_EQ(e.flags & 7, 0);
    h->EstimateRange(a_hist_key::of(5, 1), a_hist_key::of(25, 1), false, false, e, hb);
    // The bound describes the high end of the range: 25 lies inside entry 4, (20,30], while the
    // low end 5 would be in entry 1.
    EXPECT_EQ(hb.position, HPOS_INSIDE);
    EXPECT_EQ(hb.entry, 4);
}

TEST(HistogramEstimates, AgainstStatistics) {
    TestColumn col;
    col.rows = 100;
    // Uniform over (0, 100] in ten entries, nothing NULL: mean 50.
    std::vector<double> b{0};
    std::vector<float> f{0};
    for (int i = 1; i <= 10; ++i) {
        b.push_back(10.0 * i);
        f.push_back(0.1f);
    }
    auto h = make(col, 64, b, f);
    // The mean has to be computed before the estimates that use it. With equal weights it is the
    // average of the entries' midpoints 5, 15, ... 95, which is 50.
    ASSERT_TRUE(h->RecomputeMoments());
    EXPECT_NEAR(h->mean(), 50, 1e-4);
    // The second argument selects the statistic: 0 the mean, 1 the first boundary, 2 the top; 7 is
    // none of them and gives -1. The mean 50 is itself a boundary, with 0.5 at or below it, so LT
    // takes off one value, 0.1 / 10 = 0.01, and gives 0.49.
    EXPECT_NEAR(h->EstimateAgainstStatistic(HOP_LT, 0), 0.5 - 0.1 / 10, 1e-4);  // < mean: one value less
    EXPECT_NEAR(h->EstimateAgainstStatistic(HOP_GT, 2), 1e-6, 1e-9);            // > top
    EXPECT_NEAR(h->EstimateAgainstStatistic(HOP_LE, 1), 0.1, 1e-6);             // <= boundary 1
    EXPECT_EQ(h->EstimateAgainstStatistic(HOP_LT, 7), -1.0);
    // Four values of mean 50 are expected to sum to 200, and a normal distribution lies half above
    // its mean.
    EXPECT_NEAR(h->SumExceedsProbability(4, 200), 0.5, 1e-12) << "a sum equal to n times the mean";
    NormalHistogram empty(&col);
    EXPECT_EQ(empty.EstimateAgainstStatistic(HOP_LT, 1), -1.0);
}

TEST(HistogramEstimates, NormalTableAgainstErf) {
    // The table with linear interpolation stays within its own resolution
    // of the exact distribution function.
    for (double z = 0; z <= 6; z += 0.01) {
        // The normal distribution function written with erf, which needs its argument divided by
        // the square root of 2.
        double exact = 0.5 * (1 + erf(z / sqrt(2.0)));
        EXPECT_NEAR(hist_normal_table(z), exact, 0.004) << z;
    }
    // The rows themselves are the distribution's values to their digits.
    for (double z : {0.5, 1.0, 1.5, 2.0, 3.0}) EXPECT_NEAR(hist_normal_table(z), 0.5 * (1 + erf(z / sqrt(2.0))), 1e-4);
    // Through the histogram: the sum of n values above n x mean + k x sd x sqrt(n).
    TestColumn col;
    auto h = make(col, 64, {0, 10, 20}, {0, 0.5f, 0.5f});
    ASSERT_TRUE(h->RecomputeMoments());
    for (unsigned n : {1u, 4u, 25u})
        for (double k : {-2.0, -0.7, 0.0, 1.0, 2.5, 6.0}) {
            // A sum of n independent values has mean n x mean and deviation sd x sqrt(n), so v
            // lies k deviations above its expected value. The chance of exceeding it then depends
            // on k alone: about 0.159 for k = 1, whatever n is.
            double v = n * h->mean() + k * h->stddev() * sqrt(static_cast<double>(n));
            double exact = 0.5 * erfc(k / sqrt(2.0));
            EXPECT_NEAR(h->SumExceedsProbability(n, v), exact, 0.004) << n << " " << k;
        }
}

}  // namespace
