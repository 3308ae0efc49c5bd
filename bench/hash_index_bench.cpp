// Lookups in a hash index of 10^6 keys whose pages are all resident, beside
// std::unordered_map over the same keys. The pages live in process memory
// (the tests' page source: a locked table lookup and a real page latch per
// page, standing in for the cache finding a resident page), so the measure
// is the index's descent, latching and search. The map hashes with a full
// 64-bit mix folded to the word size: std::hash<uint64_t> on i386 keeps
// only the low 32 bits, and the keys here hold their varying bits above
// bit 16, so the library's hash would collide and measure its chains, not
// a lookup.
#include <benchmark/benchmark.h>

#include <cstring>
#include <unordered_map>
#include <vector>

#include "engine/txn/hash_index.h"
#include "tests/support/memory_hash_pages.h"

namespace {

constexpr uint32_t kKeys = 1000000;
uint64_t key_of(uint32_t i) { return hash_key_from48((uint64_t(i) * 0x9E3779B97F4Aull) & 0xFFFFFFFFFFFFull); }

// Probe order: a fixed walk over all keys that jumps around the index.
uint32_t probe(uint32_t n) { return uint32_t((uint64_t(n) * 7919u) % kKeys); }

struct Built {
    MemoryHashPages pages;
    HashIndex index{&pages, 12, false};
    Built() {
        for (uint32_t i = 0; i < kKeys; ++i) {
            uint8_t e[12] = {};
            HashIndex::SetEntryKey(e, key_of(i));
            memcpy(e + 6, &i, 4);
            HashPos pos(&index);
            pos.FindEntry(e);
            pos.Insert(e);
        }
    }
};

void lookup_ours(benchmark::State &state) {
    static Built *built = new Built;
    uint32_t n = 0;
    for (auto _ : state) {
        HashPos pos(&built->index);
        if (!pos.Find(key_of(probe(n++)))) {
            state.SkipWithError("a key was not found");
            break;
        }
        benchmark::DoNotOptimize(pos.Entry());
    }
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

BENCHMARK_MAIN();
