// Lookups in a hash index of 10^6 keys whose pages are all resident, beside
// std::unordered_map over the same keys. The index lives where the server
// keeps one: pages of a database's temporary file reached through the page
// cache (TempFileHashPages), in a cache large enough to hold every page, so
// each step of a descent goes back to the page's cache entry (remembered by
// TempFileHashPages and confirmed by the cache under the page latch, or
// looked up in the cache when refused) and takes its latch, then the index
// searches the page (the cache asks for transparent
// huge pages over its range, as in the server; the map's nodes come from
// the allocator with its default pages). The map hashes with a full
// 64-bit mix folded to the word size: std::hash<uint64_t> on i386 keeps
// only the low 32 bits, and the keys here hold their varying bits above
// bit 16, so the library's hash would collide and measure its chains, not
// a lookup.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/store/cache_create.h"
#include "engine/store/cache_read.h"
#include "engine/store/fileset.h"
#include "engine/store/page_cache.h"
#include "engine/txn/hash_index.h"
#include "engine/txn/worker_context.h"
#include "tests/support/test_database.h"
#include "tests/support/test_db_settings.h"
#include "utils/tasking/task.h"
#include "bench/durable_write_peer.h"
#include "bench/bench_main_file.h"

namespace {

constexpr uint32_t kKeys = 1000000;
uint64_t key_of(uint32_t i) { return hash_key_from48((uint64_t(i) * 0x9E3779B97F4Aull) & 0xFFFFFFFFFFFFull); }

// Probe order: a fixed walk over all keys that jumps around the index.
uint32_t probe(uint32_t n) { return uint32_t((uint64_t(n) * 7919u) % kKeys); }

constexpr uint32_t kPage = 4096;
// Every page of the index (about 6,600) stays resident.
constexpr uint32_t kCachePages = 16384;

// A database record over a main file of its own in a scratch folder, its
// temporary file made on demand beside it, and the process's page cache.
struct TempFileDb {
    HeaderSettings settings;
    DbFileDatabase db;
    std::string dir;
    bool ok = false;
    TempFileDb() {
        tsk_current_or_adopt();
        if (!wrk_current()) wrk_context_create(tsk_current());
        dir = bench_scratch_dir("hash-index-bench");
        test_db_settings(&settings, 0x5a5a0, kPage);
        test_db_record(&db, &settings, 7, dir);
        const std::string path = bench_make_main_file(&db, dir, "main.odb", kPage);
        if (path.empty()) return;
        if (!cache_create(kPage, kCachePages)) return;
        ok = !osf_failed(fileset_open_main(&db, path.c_str()));
    }
    // Deletes the database's files and their folder.
    ~TempFileDb() {
        db.unclean_close_allowed = true;
        fileset_delete_all(&db);
        fileset_free_all(&db);
        if (g_cache) cache_destroy();
        rmdir(dir.c_str());
    }
};

struct Built {
    TempFileDb store;
    TempFileHashPages pages{&store.db};
    HashIndex *index = nullptr;
    Built() {
        if (!store.ok) return;
        index = new HashIndex(&pages, 12, false);
        for (uint32_t i = 0; i < kKeys; ++i) {
            uint8_t e[12] = {};
            HashIndex::SetEntryKey(e, key_of(i));
            memcpy(e + 6, &i, 4);
            HashPos pos(index);
            pos.FindEntry(e);
            pos.Insert(e);
        }
    }
    // The temporary file goes as a whole, as when a database stops.
    ~Built() {
        pages.SetDiscarding(true);
        delete index;
    }
};

Built *g_built = nullptr;

void lookup_ours(benchmark::State &state) {
    if (!g_built) g_built = new Built;
    Built *built = g_built;
    if (!built->index) {
        state.SkipWithError("the database's files could not be made");
        return;
    }
    const uint32_t reads_before = cache_physical_reads();
    uint32_t n = 0;
    for (auto _ : state) {
        HashPos pos(built->index);
        if (!pos.Find(key_of(probe(n++)))) {
            state.SkipWithError("a key was not found");
            break;
        }
        benchmark::DoNotOptimize(pos.Entry());
    }
    // 0 when every page stayed resident, as the measure assumes.
    state.counters["pages_read"] = double(cache_physical_reads() - reads_before);
    state.counters["index_pages"] = double(built->index->PageCount());
}

// Two multiply and xor-shift rounds over 64 bits: every key bit reaches
// every bit of the result.
struct MixHash {
    size_t operator()(uint64_t k) const {
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdull;
        k ^= k >> 33;
        k *= 0xc4ceb9fe1a85ec53ull;
        k ^= k >> 33;
        return size_t(k ^ (k >> 32));
    }
};

void lookup_peer(benchmark::State &state) {
    static std::unordered_map<uint64_t, uint32_t, MixHash> *map = [] {
        auto *m = new std::unordered_map<uint64_t, uint32_t, MixHash>;
        for (uint32_t i = 0; i < kKeys; ++i) (*m)[key_of(i)] = i;
        return m;
    }();
    uint32_t n = 0;
    for (auto _ : state) {
        auto it = map->find(key_of(probe(n++)));
        if (it == map->end()) {
            state.SkipWithError("a key was not found");
            break;
        }
        benchmark::DoNotOptimize(it->second);
    }
}

}  // namespace

BENCHMARK(lookup_ours)->Name("hash_index_lookup_1m/ours");
BENCHMARK(lookup_peer)->Name("hash_index_lookup_1m/peer");

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete g_built;
    return 0;
}
