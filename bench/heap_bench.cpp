// Allocation churn on the engine heaps beside the process allocator: four
// threads each keep a ring of live pieces of mixed sizes and replace one
// piece per step, once with a worker heap of their own, once all on the
// shared main heap; the peer runs the same steps on malloc and free.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <mutex>

#include "engine/store/heap.h"

namespace {

// 1024 a thread: 4,096 pieces live at once.
constexpr int kRing = 1024;
constexpr int kThreads = 4;

// Sizes from 16 to 1000 bytes, the same sequence in every thread.
struct Sizes {
    uint32_t v = 12345;
    size_t next() {
        v = v * 1103515245u + 12345u;
        return 16 + (v >> 16) % 985;
    }
};

a_heap_handle g_worker_heaps[kThreads];
std::once_flag g_worker_once;

template <class Alloc, class Free>
void churn(benchmark::State &state, Alloc alloc, Free release) {
    void *ring[kRing];
    Sizes sizes;
    for (auto &p : ring) p = alloc(sizes.next());
    int i = 0;
    for (auto _ : state) {
        release(ring[i]);
        void *p = alloc(sizes.next());
        *static_cast<char *>(p) = 1;
        ring[i] = p;
        i = (i + 1) % kRing;
    }
    for (auto &p : ring) release(p);
    state.SetItemsProcessed(state.iterations());
}

void worker_heaps_ours(benchmark::State &state) {
    std::call_once(g_worker_once, [] {
        for (auto &h : g_worker_heaps) h = heap_create_worker_heap();
    });
    heap_set_current(g_worker_heaps[state.thread_index() % kThreads]);
    churn(
        state, [](size_t n) { return heap_alloc(nullptr, HEAP_TAG_MISC, n); }, [](void *p) { heap_free(p); });
    heap_set_current(0);
}

void main_heap_ours(benchmark::State &state) {
    heap_set_current(0);
    churn(
        state, [](size_t n) { return heap_alloc(nullptr, HEAP_TAG_MISC, n); }, [](void *p) { heap_free(p); });
}

void malloc_peer(benchmark::State &state) {
    churn(
        state, [](size_t n) { return malloc(n); }, [](void *p) { free(p); });
}

}  // namespace

BENCHMARK(worker_heaps_ours)->Name("heap_churn_worker_heaps_4t/ours")->Threads(kThreads)->UseRealTime();
BENCHMARK(malloc_peer)->Name("heap_churn_worker_heaps_4t/peer")->Threads(kThreads)->UseRealTime();
BENCHMARK(main_heap_ours)->Name("heap_churn_main_heap_4t/ours")->Threads(kThreads)->UseRealTime();
BENCHMARK(malloc_peer)->Name("heap_churn_main_heap_4t/peer")->Threads(kThreads)->UseRealTime();

BENCHMARK_MAIN();
