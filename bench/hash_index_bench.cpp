// Lookups in a hash index of 10^6 keys whose pages are all resident, beside
// std::unordered_map over the same keys. The pages live in process memory
// with real page latches (what a cached page costs once the cache has
// found it), so the measure is the index's own descent, latching and
// search.
#include <benchmark/benchmark.h>

#include <cstring>
#include <unordered_map>
#include <vector>

#include "engine/store/page_cache.h"
#include "engine/txn/hash_index.h"
#include "utils/tasking/rwlock.h"

namespace {

constexpr uint32_t kKeys = 1000000;
constexpr uint32_t kPageSize = 4096;

class ResidentPages : public HashIndexPages {
 public:
  ~ResidentPages() override {
    for (CacheInfo *e : entries_) {
      delete[] e->image;
      delete e;
    }
  }
  uint32_t PageSize() override { return kPageSize; }
  uint32_t Trailer() override { return 4; }
  CacheInfo *NewPage() override {
    CacheInfo *e;
    if (!free_.empty()) {
      e = free_.back();
      free_.pop_back();
    } else {
      e = new CacheInfo{};
      e->image = new uint8_t[kPageSize];
      e->page = 0xF0000000u | uint32_t(entries_.size() + 1);
      tsk_rwlock_init(&e->latch);
      entries_.push_back(e);
    }
    tsk_rwlock_exclusive(&e->latch);
    memset(e->image, 0, kPageSize);
    return e;
  }
  CacheInfo *GetPage(uint32_t page, bool shared) override {
    CacheInfo *e = entries_[(page & 0x0FFFFFFFu) - 1];
    if (shared)
      tsk_rwlock_shared(&e->latch);
    else
      tsk_rwlock_exclusive(&e->latch);
    return e;
  }
  CacheInfo *TryResidentPage(uint32_t page) override {
    CacheInfo *e = entries_[(page & 0x0FFFFFFFu) - 1];
    return tsk_rwlock_try_exclusive(&e->latch) ? e : nullptr;
  }
  void NoteChange(CacheInfo *) override {}
  void Release(CacheInfo *e) override { tsk_rwlock_release(&e->latch); }
  void FreePage(CacheInfo *e) override {
    tsk_rwlock_release(&e->latch);
    free_.push_back(e);
  }
  bool DiscardsAll() override { return false; }

 private:
  std::vector<CacheInfo *> entries_, free_;
};

uint64_t key_of(uint32_t i) { return hash_key_from48((uint64_t(i) * 0x9E3779B97F4Aull) & 0xFFFFFFFFFFFFull); }

// Probe order: a fixed walk over all keys that jumps around the index.
uint32_t probe(uint32_t n) { return uint32_t((uint64_t(n) * 7919u) % kKeys); }

struct Built {
  ResidentPages pages;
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

void lookup_peer(benchmark::State &state) {
  static std::unordered_map<uint64_t, uint32_t> *map = [] {
    auto *m = new std::unordered_map<uint64_t, uint32_t>;
    for (uint32_t i = 0; i < kKeys; ++i) (*m)[key_of(i)] = i;
    return m;
  }();
  uint32_t n = 0;
  for (auto _ : state) {
    auto it = map->find(key_of(probe(n++)));
    benchmark::DoNotOptimize(it);
  }
}

}  // namespace

BENCHMARK(lookup_ours)->Name("hash_index_lookup_1m/ours");
BENCHMARK(lookup_peer)->Name("hash_index_lookup_1m/peer");

BENCHMARK_MAIN();
