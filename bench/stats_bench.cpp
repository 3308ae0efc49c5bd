// Selectivity estimates on a 200-step numeric histogram, beside
// std::lower_bound over the same boundary array: the floor of any lookup,
// as every estimate begins with a binary search of the boundaries. Both
// sides search the same constants in the same order and keep nothing
// between calls. Ours also takes and releases the column's task
// read/write lock shared, as every estimate does in the server.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "tests/engine/stats/stats_support.h"

namespace {

using namespace stats_test;

struct Built {
    TestColumn col;
    std::unique_ptr<NormalHistogram> h;
    std::vector<double> bounds;
    std::vector<double> probes;
    Built() {
        Column c;
        std::mt19937 g(3);
        std::uniform_int_distribution<int> u(0, 1000000);
        for (int i = 0; i < 200000; ++i) c.push_back(u(g));
        h = build(col, c, 200, 1, 200);
        for (uint16_t i = 0; i < h->count(); ++i) bounds.push_back(h->boundary(i));
        for (int i = 0; i < 4096; ++i) probes.push_back(u(g));
    }
};

Built &built() {
    static Built *b = new Built;
    return *b;
}

void equality_ours(benchmark::State &state) {
    Built &b = built();
    size_t n = 0;
    for (auto _ : state) {
        a_sel_est e;
        b.h->EstimateCompare(HOP_EQ, a_hist_key::of(b.probes[n++ & 4095], 1), e);
        benchmark::DoNotOptimize(e.selectivity);
    }
    state.counters["steps"] = b.h->count();
}

void range_ours(benchmark::State &state) {
    Built &b = built();
    size_t n = 0;
    for (auto _ : state) {
        a_sel_est e;
        a_hist_bound hb;
        double lo = b.probes[n & 4095], hi = lo + 50000;
        ++n;
        b.h->EstimateRange(a_hist_key::of(lo, 1), a_hist_key::of(hi, 1), false, false, e, hb);
        benchmark::DoNotOptimize(e.selectivity);
    }
}

void search_peer(benchmark::State &state) {
    Built &b = built();
    size_t n = 0;
    for (auto _ : state) {
        auto it = std::lower_bound(b.bounds.begin(), b.bounds.end(), b.probes[n++ & 4095]);
        benchmark::DoNotOptimize(it);
    }
}

void two_searches_peer(benchmark::State &state) {
    Built &b = built();
    size_t n = 0;
    for (auto _ : state) {
        double lo = b.probes[n & 4095], hi = lo + 50000;
        ++n;
        auto a = std::lower_bound(b.bounds.begin(), b.bounds.end(), lo);
        auto z = std::lower_bound(b.bounds.begin(), b.bounds.end(), hi);
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(z);
    }
}

}  // namespace

BENCHMARK(equality_ours)->Name("histogram_equality_200/ours");
BENCHMARK(search_peer)->Name("histogram_equality_200/peer");
BENCHMARK(range_ours)->Name("histogram_range_200/ours");
BENCHMARK(two_searches_peer)->Name("histogram_range_200/peer");

BENCHMARK_MAIN();
