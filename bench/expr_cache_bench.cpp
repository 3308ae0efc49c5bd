// The expression result cache beside std::unordered_map. Ours: 10^6
// evaluations of one deterministic call whose int argument takes 100
// distinct values in a fixed random order, each looked up in the call's
// cache and, on a miss, computed and recorded (the machine's order), so
// the cache warms up, fills and then answers hits. Peer: the same 10^6
// keys looked up in a std::unordered_map<int64_t, int64_t>, each miss
// computed and inserted. The computation is one multiply-add on both
// sides, so what is compared is the look-up and the recording.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <random>
#include <unordered_map>
#include <vector>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_build_manager.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_expr_cache.h"
#include "engine/expr/dfe_base.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/store/heap.h"
#include "engine/values/row.h"
#include "engine/values/value.h"

namespace {

constexpr int kCalls = 1000000;
constexpr int kDistinct = 100;

const std::vector<int32_t> &keys() {
    static const std::vector<int32_t> k = [] {
        std::vector<int32_t> v;
        std::mt19937 rng(11);
        for (int i = 0; i < kCalls; i++) v.push_back(int32_t(rng() % kDistinct) * 7919 - 3);
        return v;
    }();
    return k;
}

inline int64_t compute(int32_t x) { return int64_t(x) * 2654435761ll + 17; }

void ours(benchmark::State &state) {
    Connection conn;
    a_request req;
    a_request_context ctx{&req, &conn};
    ctx_set_current(&ctx);
    a_heap_handle h = 0;
    heap_create(&h, HEAP_KIND_PLAIN);
    const void *owner = reinterpret_cast<const void *>(h);
    dfe_BuildHeap *heap = dfe_heap_create(owner, &conn);
    dfe_BuildManagerSimple manager(heap);
    dfe_ExprBuilder builder(&manager);
    a_dfe_domain d;
    dfe_domain_init(&d, 5, -1, 0, 0);
    dfe_Base *node = builder.BuildNegate(builder.BuildPlaceHolder(d, true));
    const std::vector<int32_t> &k = keys();
    uint64_t hits = 0, misses = 0;
    for (auto _ : state) {
        dfv_RowValuesSmall args(1);
        a_value result;
        val_init(result);
        a_dfe_cache_call call{node, &args, &result, owner};
        a_dfe_expr_cache cache;
        ExprCacheInit(&cache, &call);
        for (int i = 0; i < kCalls; i++) {
            a_value v;
            val_init(v);
            val_set_data(v, uintptr_t(uint32_t(k[i])), 0, 5, false);
            args.SetValue(0, v);
            if (ExprCacheLookup(&cache)) {
                hits++;
            } else {
                misses++;
                const int64_t r = compute(k[i]);
                val_set_data(result, uintptr_t(uint32_t(uint64_t(r))), uint32_t(uint64_t(r) >> 32), 7, false);
                ExprCacheRecord(&cache);
            }
            benchmark::DoNotOptimize(result.word0);
        }
        state.counters["state"] = double(cache.state);
        ExprCacheRelease(&cache);
        val_release(result);
    }
    state.counters["hits"] = double(hits) / double(state.iterations());
    state.counters["misses"] = double(misses) / double(state.iterations());
    state.SetItemsProcessed(state.iterations() * kCalls);
    dfe_heap_destroy(heap);
    heap_destroy(&h);
    ctx_set_current(nullptr);
}

void peer(benchmark::State &state) {
    const std::vector<int32_t> &k = keys();
    uint64_t hits = 0, misses = 0;
    for (auto _ : state) {
        std::unordered_map<int64_t, int64_t> map;
        for (int i = 0; i < kCalls; i++) {
            auto it = map.find(k[i]);
            int64_t r;
            if (it != map.end()) {
                hits++;
                r = it->second;
            } else {
                misses++;
                r = compute(k[i]);
                map.emplace(k[i], r);
            }
            benchmark::DoNotOptimize(r);
        }
    }
    state.counters["hits"] = double(hits) / double(state.iterations());
    state.counters["misses"] = double(misses) / double(state.iterations());
    state.SetItemsProcessed(state.iterations() * kCalls);
}

// Prints our time per call over the map's, as bench.sh does for every pair.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            const std::string name = r.benchmark_name();
            if (name.find("/ours") != std::string::npos) ours_ = r.GetAdjustedRealTime();
            if (name.find("/peer") != std::string::npos) peer_ = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (ours_ > 0 && peer_ > 0)
            printf("expr_cache_call_1e6: peer time / our time = %.3f (our time is %.2f times the map's)\n",
                   peer_ / ours_, ours_ / peer_);
    }

private:
    double ours_ = 0, peer_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::RegisterBenchmark("expr_cache_call_1e6/ours", ours)->Iterations(5)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("expr_cache_call_1e6/peer", peer)->Iterations(5)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
