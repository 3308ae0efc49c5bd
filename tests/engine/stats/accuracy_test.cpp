// Selectivity against the truth: generated columns (uniform, Zipf-skewed,
// normal, heavy duplicates, with NULLs, all NULL, one value) go through the
// builder into a histogram of the default 20 steps, and every predicate's
// estimate is compared with the exact fraction of rows counted over the
// same data. The bound: a range predicate within 0.08 (one step of 1/20
// plus what the reduction to 20 steps costs: its rebalancing places the
// boundaries of a thin tail, as in the normal column, by interpolation), an
// equality within 0.02, IS NULL within 0.001. "No estimate" (-1) is accepted only where the histogram
// holds no non-null value.
#include <gtest/gtest.h>

#include <functional>

#include "stats_support.h"

using namespace stats_test;

namespace {

struct DataSet {
    const char *name;
    Column values;
    bool no_values;  // every value NULL: only IS NULL is known
};

std::vector<DataSet> data_sets() {
    std::vector<DataSet> sets;
    const int N = 20000;
    std::mt19937 g(12345);
    {
        Column c;
        std::uniform_int_distribution<int> u(1, 1000);
        for (int i = 0; i < N; ++i) c.push_back(u(g));
        sets.push_back({"uniform", c, false});
    }
    {
        // Zipf over 1..500 with exponent 1.1, shuffled.
        std::vector<double> w;
        for (int k = 1; k <= 500; ++k) w.push_back(1.0 / pow(k, 1.1));
        std::discrete_distribution<int> z(w.begin(), w.end());
        Column c;
        for (int i = 0; i < N; ++i) c.push_back((z(g) + 1) * 3);
        sets.push_back({"zipf", c, false});
    }
    {
        std::normal_distribution<double> n(500, 100);
        Column c;
        for (int i = 0; i < N; ++i) c.push_back(floor(n(g)));
        sets.push_back({"normal", c, false});
    }
    {
        // Ten values, the heaviest half the rows.
        std::discrete_distribution<int> d({50, 10, 8, 7, 6, 5, 5, 4, 3, 2});
        Column c;
        for (int i = 0; i < N; ++i) c.push_back(d(g) * 10 + 5);
        sets.push_back({"duplicates", c, false});
    }
    {
        std::uniform_int_distribution<int> u(1, 1000);
        std::bernoulli_distribution null(0.3);
        Column c;
        for (int i = 0; i < N; ++i) c.push_back(null(g) ? std::optional<double>() : std::optional<double>(u(g)));
        sets.push_back({"with nulls", c, false});
    }
    {
        // Sorted input: the builder sees the values in ascending order.
        Column c;
        for (int i = 0; i < N; ++i) c.push_back(i / 7);
        sets.push_back({"sorted", c, false});
    }
    sets.push_back({"all null", Column(5000, std::nullopt), true});
    sets.push_back({"one value", Column(5000, 42.0), false});
    return sets;
}

struct Pred {
    std::string text;
    std::function<bool(double)> truth;  // on non-null values
    std::function<double(NormalHistogram &)> estimate;
    bool is_range;
};

std::vector<Pred> predicates(const Column &c) {
    std::vector<double> v;
    for (const auto &x : c)
        if (x) v.push_back(*x);
    std::sort(v.begin(), v.end());
    std::vector<double> points;
    if (!v.empty()) {
        for (double q : {0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0}) points.push_back(v[static_cast<size_t>(q * (v.size() - 1))]);
        points.push_back(v.front() - 10);
        points.push_back(v.back() + 10);
    } else {
        points = {1, 100};
    }
    std::vector<Pred> ps;
    for (double p : points) {
        ps.push_back({"= " + std::to_string(p), [p](double x) { return x == p; },
                      [p](NormalHistogram &h) {
                          a_sel_est e;
                          h.EstimateCompare(HOP_EQ, a_hist_key::of(p, 1), e);
                          return e.selectivity;
                      },
                      false});
        ps.push_back({"< " + std::to_string(p), [p](double x) { return x < p; },
                      [p](NormalHistogram &h) {
                          a_sel_est e;
                          h.EstimateCompare(HOP_LT, a_hist_key::of(p, 1), e);
                          return e.selectivity;
                      },
                      true});
        ps.push_back({"<= " + std::to_string(p), [p](double x) { return x <= p; },
                      [p](NormalHistogram &h) {
                          a_sel_est e;
                          h.EstimateCompare(HOP_LE, a_hist_key::of(p, 1), e);
                          return e.selectivity;
                      },
                      true});
    }
    for (size_t i = 0; i + 2 < points.size(); i += 2) {
        double lo = std::min(points[i], points[i + 2]), hi = std::max(points[i], points[i + 2]);
        ps.push_back({"between " + std::to_string(lo) + " and " + std::to_string(hi),
                      [lo, hi](double x) { return x >= lo && x <= hi; },
                      [lo, hi](NormalHistogram &h) {
                          a_sel_est e;
                          a_hist_bound b;
                          h.EstimateRange(a_hist_key::of(lo, 1), a_hist_key::of(hi, 1), false, false, e, b);
                          return e.selectivity;
                      },
                      true});
    }
    return ps;
}

TEST(HistogramAccuracy, EstimatesAgainstExactFractions) {
    for (DataSet &ds : data_sets()) {
        TestColumn col;
        auto h = build(col, ds.values);
        ASSERT_EQ(check_invariants(*h), "") << ds.name;
        const double n = static_cast<double>(ds.values.size());
        double nulls = 0;
        for (const auto &x : ds.values) nulls += !x;
        a_sel_est e;
        h->EstimateCompare(HOP_EQ, a_hist_key::null_key(), e);
        EXPECT_NEAR(e.selectivity, nulls / n, 0.001) << ds.name << " IS NULL";
        double worst_range = 0, worst_eq = 0;
        for (const Pred &p : predicates(ds.values)) {
            double exact = 0;
            for (const auto &x : ds.values) exact += x && p.truth(*x);
            exact /= n;
            double est = p.estimate(*h);
            if (ds.no_values && est == -1.0) continue;
            ASSERT_NE(est, -1.0) << ds.name << " " << p.text;
            ASSERT_GE(est, 0.0);
            ASSERT_LE(est, 1.0);
            double err = fabs(est - exact);
            (p.is_range ? worst_range : worst_eq) = std::max(p.is_range ? worst_range : worst_eq, err);
            EXPECT_LE(err, p.is_range ? 0.08 : 0.02) << ds.name << " " << p.text << ": estimate " << est
                                                      << ", exact " << exact;
        }
        printf("%-10s steps %3u  worst range error %.4f  worst equality error %.4f\n", ds.name, h->count(),
               worst_range, worst_eq);
    }
}

}  // namespace
