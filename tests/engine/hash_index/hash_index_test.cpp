// Hash index over pages: geometry, unsigned key order, splits and directory
// growth, overflow chains for runs of one key, equal entries refused, sweeps
// that merge sparse buckets, the search cache after its page was freed, and
// a threaded stress test whose contents must match a std::map exactly.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "engine/txn/hash_index.h"
#include "tests/support/memory_hash_pages.h"

namespace {

// Entries of 12 bytes: the key, a 32-bit payload that the compare also
// orders by (so one key may have many entries), and a drop mark for sweeps.
struct TestIndex : HashIndex {
    explicit TestIndex(HashIndexPages *p, bool atomic = true) : HashIndex(p, 12, atomic) {}
    int Compare(const uint8_t *a, const uint8_t *b) override {
        int c = HashIndex::Compare(a, b);
        if (c) return c;
        uint32_t pa = payload(a), pb = payload(b);
        return pa < pb ? -1 : pa > pb ? 1 : 0;
    }
    uint32_t SweepEntries(uint8_t *e, uint32_t n, void *) override {
        uint32_t kept = 0;
        for (uint32_t i = 0; i < n; ++i)
            if (e[i * 12 + 10] == 0) memmove(e + 12 * kept++, e + 12 * i, 12);
        return kept;
    }
    static uint32_t payload(const uint8_t *e) {
        uint32_t v;
        memcpy(&v, e + 6, 4);
        return v;
    }
};

void make_entry(uint8_t *e, uint64_t key, uint32_t payload, uint8_t drop = 0) {
    memset(e, 0, 12);
    HashIndex::SetEntryKey(e, key);
    memcpy(e + 6, &payload, 4);
    e[10] = drop;
}

uint32_t insert(HashIndex &ix, uint64_t key, uint32_t payload, uint8_t drop = 0) {
    uint8_t e[12];
    make_entry(e, key, payload, drop);
    HashPos pos(&ix);
    pos.FindEntry(e);
    return pos.Insert(e);
}

// Every entry in key order, read with NextInOrder.
std::vector<std::pair<uint64_t, uint32_t>> contents(HashIndex &ix) {
    std::vector<std::pair<uint64_t, uint32_t>> out;
    HashPos pos(&ix);
    pos.key = 0;
    while (out.size() < 1000000 && pos.NextInOrder())
        out.push_back({pos.EntryKeyAt(), TestIndex::payload(pos.Entry())});
    return out;
}

// Spreads a counter over the key space the way the row keys do: the
// fastest-changing bits first.
uint64_t spread(uint32_t i) { return hash_key_from48((uint64_t(i) * 0x9E3779B97F4Aull) & 0xFFFFFFFFFFFFull); }

TEST(HashIndex, GeometryFollowsThePageSize) {
    struct Case {
        uint32_t page, entry;
        uint16_t d, cb, cd;
    } cases[] = {
        {4096, 18, 9, 225, 111},  // usable 4052: 2^9 < 1013
        {2048, 18, 8, 111, 54},   // usable 2004: 2^8 < 501
        {1024, 12, 7, 81, 39},    // usable 980: 2^7 < 245
        {512, 12, 6, 39, 17},     // usable 468: 2^6 < 117
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.page);
        MemoryHashPages pages(c.page);
        HashIndex ix(&pages, static_cast<uint16_t>(c.entry), false);
        EXPECT_EQ(ix.directory_bits(), c.d);
        EXPECT_EQ(ix.directory_slots(), 1u << c.d);
        EXPECT_EQ(ix.bucket_capacity(), c.cb);
        EXPECT_EQ(ix.directory_capacity(), c.cd);
        EXPECT_EQ(ix.PageCount(), 1);
    }
}

TEST(HashIndex, IdsAreDistinct) {
    MemoryHashPages pages;
    HashIndex a(&pages, 12, false), b(&pages, 12, false);
    EXPECT_NE(a.index_id(), 0u);
    EXPECT_NE(a.index_id(), b.index_id());
}

TEST(HashIndex, RootAreaHoldsTheFirstEntriesThenSplits) {
    MemoryHashPages pages;
    TestIndex ix(&pages);
    uint32_t cd = ix.directory_capacity();
    for (uint32_t i = 0; i < cd; ++i) ASSERT_EQ(insert(ix, spread(i), i), HASH_STATUS_INSERTED);
    EXPECT_EQ(ix.PageCount(), 1);
    ASSERT_EQ(insert(ix, spread(cd), cd), HASH_STATUS_INSERTED);
    EXPECT_GT(ix.PageCount(), 1);
    EXPECT_EQ(ix.EntryCount(), static_cast<int32_t>(cd + 1));
    for (uint32_t i = 0; i <= cd; ++i) {
        HashPos pos(&ix);
        ASSERT_TRUE(pos.Find(spread(i))) << i;
        EXPECT_EQ(TestIndex::payload(pos.Entry()), i);
    }
}

TEST(HashIndex, KeysCompareAsUnsigned64Bit) {
    MemoryHashPages pages;
    TestIndex ix(&pages);
    const uint64_t keys[] = {0xFFFFFFFFFFFF0000ull, 0x8000000000000000ull, 0x7FFFFFFFFFFF0000ull, 0,
                             0x0000000000010000ull, 0x8000000000010000ull, 0xFFFF000000000000ull};
    for (uint32_t round = 0; round < 40; ++round)
        for (uint64_t k : keys) ASSERT_EQ(insert(ix, k, round), HASH_STATUS_INSERTED);
    auto all = contents(ix);
    ASSERT_EQ(all.size(), 40u * 7);
    for (size_t i = 1; i < all.size(); ++i) ASSERT_LE(all[i - 1], all[i]) << i;
    EXPECT_EQ(all.front().first, 0u);
    EXPECT_EQ(all.back().first, 0xFFFFFFFFFFFF0000ull);
    HashPos pos(&ix);
    EXPECT_TRUE(pos.Find(0x8000000000000000ull));
    EXPECT_FALSE(pos.Find(0x8000000000020000ull));
}

TEST(HashIndex, ManyKeysGrowTheDirectory) {
    struct Case {
        const char *name;
        uint64_t (*key)(uint32_t);
    } cases[] = {
        {"spread", spread},
        // Keys sharing their top 32 bits: new directory levels below the root.
        {"clustered", [](uint32_t i) { return 0x12345678ull << 32 | (uint64_t(i) << 16); }},
        // Keys that differ only in the low bits of the 48: deep levels.
        {"dense", [](uint32_t i) { return 0xABCDEF000000ull << 16 | (uint64_t(i * 7) << 16); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemoryHashPages pages(1024);
        TestIndex ix(&pages);
        const uint32_t n = 6000;
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(insert(ix, c.key(i), i), HASH_STATUS_INSERTED) << i;
        EXPECT_EQ(ix.EntryCount(), static_cast<int32_t>(n));
        EXPECT_GT(ix.directory_pages, 1) << "the directory grew below the root";
        EXPECT_EQ(ix.PageCount(), pages.Live());
        for (uint32_t i = 0; i < n; ++i) {
            HashPos pos(&ix);
            ASSERT_TRUE(pos.Find(c.key(i))) << i;
            ASSERT_EQ(TestIndex::payload(pos.Entry()), i);
        }
        EXPECT_EQ(contents(ix).size(), n);
        EXPECT_EQ(pages.Faults(), 0);
    }
}

TEST(HashIndex, EqualEntryIsRefusedAndChangesNothing) {
    MemoryHashPages pages;
    TestIndex ix(&pages);
    for (uint32_t i = 0; i < 500; ++i) insert(ix, spread(i), 1);
    int pages_before = ix.PageCount();
    EXPECT_EQ(insert(ix, spread(77), 1), HASH_STATUS_EQUAL_EXISTS);
    EXPECT_EQ(ix.EntryCount(), 500);
    EXPECT_EQ(ix.PageCount(), pages_before);
    EXPECT_EQ(insert(ix, spread(77), 2), HASH_STATUS_INSERTED) << "same key, other entry";
}

TEST(HashIndex, RunsOfOneKeyUseOverflowChainsThatDeletionFrees) {
    MemoryHashPages pages;
    TestIndex ix(&pages);
    for (uint32_t i = 0; i < 300; ++i) insert(ix, spread(i), 0);
    const uint64_t k = spread(1000);
    const uint32_t n = ix.bucket_capacity() * 3 + 5;
    int pages_before = ix.PageCount();
    // Payloads in a scrambled order: the chain must stay sorted.
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(insert(ix, k, (i * 37) % n), HASH_STATUS_INSERTED) << i;
    EXPECT_GE(ix.PageCount(), pages_before + 3) << "overflow pages were made";
    {
        HashPos pos(&ix);
        ASSERT_TRUE(pos.Find(k));
        uint32_t seen = 0;
        do {
            ASSERT_EQ(TestIndex::payload(pos.Entry()), seen);
            ++seen;
        } while (pos.Next());
        EXPECT_EQ(seen, n);
        ASSERT_TRUE(pos.Find(k));
        ASSERT_TRUE(pos.SeekLast());
        EXPECT_EQ(TestIndex::payload(pos.Entry()), n - 1);
    }
    EXPECT_EQ(insert(ix, k, 5), HASH_STATUS_EQUAL_EXISTS) << "found in the chain";
    // Other keys next to the chain still go in and are found.
    EXPECT_EQ(insert(ix, k + 0x10000, 1), HASH_STATUS_INSERTED);
    EXPECT_EQ(insert(ix, k - 0x10000, 1), HASH_STATUS_INSERTED);
    ASSERT_EQ(contents(ix).size(), 302 + n) << "a walk in key order sees every entry once";
    int with_chain = ix.PageCount();
    // Delete from the front, every second one from the chain's end.
    for (uint32_t i = 0; i < n; ++i) {
        HashPos pos(&ix);
        ASSERT_TRUE(pos.Find(k, true)) << i;
        if (i % 2) {
            ASSERT_TRUE(pos.SeekLast());
        }
        pos.Delete();
        pos.Release();
        ASSERT_EQ(ix.EntryCount(), static_cast<int32_t>(302 + n - i - 1)) << i;
        ASSERT_EQ(contents(ix).size(), 302 + n - i - 1) << i;
        HashPos p2(&ix);
        ASSERT_TRUE(p2.Find(k + 0x10000)) << "a neighbour of the chain is kept " << i;
    }
    HashPos pos(&ix);
    EXPECT_FALSE(pos.Find(k));
    pos.Release();
    EXPECT_EQ(ix.EntryCount(), 302);
    EXPECT_LE(ix.PageCount(), with_chain - 3) << "the overflow pages went back";
    EXPECT_EQ(ix.PageCount(), pages.Live());
    EXPECT_EQ(pages.Faults(), 0);
}

// A chain emptied from its end: each overflow page that empties is unlinked
// and freed at once, so the index ends with the pages of one emptied from
// its front (where every deletion pulls the chain forward).
TEST(HashIndex, AnOverflowPageEmptiedAtTheChainsEndIsFreed) {
    const uint64_t k = spread(1000);
    auto build = [&](TestIndex &ix, uint32_t *n) {
        for (uint32_t i = 0; i < 300; ++i) insert(ix, spread(i), 0);
        *n = ix.bucket_capacity() * 3 + 5;
        for (uint32_t i = 0; i < *n; ++i) ASSERT_EQ(insert(ix, k, i), HASH_STATUS_INSERTED) << i;
    };
    MemoryHashPages front_pages, end_pages;
    TestIndex front(&front_pages), from_end(&end_pages);
    uint32_t n = 0;
    build(front, &n);
    build(from_end, &n);
    const int with_chain = from_end.PageCount();
    for (uint32_t i = 0; i < n; ++i) {
        HashPos pos(&front);
        ASSERT_TRUE(pos.Find(k, true)) << i;
        pos.Delete();
    }
    int last_count = with_chain;
    for (uint32_t i = 0; i < n; ++i) {
        HashPos pos(&from_end);
        ASSERT_TRUE(pos.Find(k, true)) << i;
        ASSERT_TRUE(pos.SeekLast()) << i;
        EXPECT_EQ(TestIndex::payload(pos.Entry()), n - 1 - i) << "the chain's last entry";
        pos.Delete();
        pos.Release();
        EXPECT_LE(from_end.PageCount(), last_count) << i;
        last_count = from_end.PageCount();
    }
    EXPECT_EQ(from_end.EntryCount(), 300);
    EXPECT_LE(from_end.PageCount(), with_chain - 3) << "the overflow pages went back";
    EXPECT_EQ(from_end.PageCount(), front.PageCount()) << "an emptied overflow page stayed linked";
    EXPECT_EQ(from_end.PageCount(), end_pages.Live());
    EXPECT_EQ(front_pages.Faults() + end_pages.Faults(), 0);
}

TEST(HashIndex, SweepMergesSparseBucketsOnlyBelowAnEighth) {
    MemoryHashPages pages(1024);
    TestIndex ix(&pages);
    const uint32_t n = 4000;
    // Keep one in 40 entries: far below an eighth of the capacity.
    for (uint32_t i = 0; i < n; ++i) insert(ix, spread(i), i, i % 40 != 0);
    int before = ix.PageCount();
    ix.Sweep(nullptr);
    EXPECT_EQ(ix.EntryCount(), static_cast<int32_t>(n / 40));
    EXPECT_LT(ix.PageCount(), before / 2) << "sparse neighbours were merged";
    EXPECT_EQ(ix.PageCount(), pages.Live());
    auto all = contents(ix);
    ASSERT_EQ(all.size(), n / 40);
    for (auto &kv : all) EXPECT_EQ(kv.second % 40, 0u);
    for (uint32_t i = 0; i < n; i += 40) {
        HashPos pos(&ix);
        ASSERT_TRUE(pos.Find(spread(i))) << i;
    }
    // The index keeps working after the merges.
    for (uint32_t i = n; i < 2 * n; ++i) ASSERT_EQ(insert(ix, spread(i), i), HASH_STATUS_INSERTED);
    EXPECT_EQ(contents(ix).size(), n / 40 + n);

    // A sweep that keeps more than an eighth changes no page structure.
    MemoryHashPages pages2(1024);
    TestIndex full(&pages2);
    for (uint32_t i = 0; i < n; ++i) insert(full, spread(i), i, i % 2);
    int structure = full.PageCount();
    full.Sweep(nullptr);
    EXPECT_EQ(full.EntryCount(), static_cast<int32_t>(n / 2));
    EXPECT_EQ(full.PageCount(), structure);
    EXPECT_EQ(pages.Faults() + pages2.Faults(), 0);
}

// The shrink rule's threshold is an eighth of the capacity exactly: a sweep
// keeping between an eighth and a quarter changes no page structure.
TEST(HashIndex, SweepKeepingBetweenAnEighthAndAQuarterChangesNoStructure) {
    const uint32_t n = 4000;
    MemoryHashPages probe_pages(1024);
    TestIndex probe(&probe_pages);
    for (uint32_t i = 0; i < n; ++i) insert(probe, spread(i), i);
    const int64_t capacity = int64_t(probe.directory_pages) * probe.directory_capacity() +
                             int64_t(probe.bucket_pages) * probe.bucket_capacity();
    // Keep one in m so that the kept entries are about 3/16 of the capacity.
    const uint32_t m = uint32_t((int64_t(n) * 16 + capacity * 3 / 2) / (capacity * 3));
    ASSERT_GE(m, 2u);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < n; ++i) kept += i % m == 0;
    ASSERT_GE(int64_t(kept) * 8, capacity) << "at least an eighth kept";
    ASSERT_LT(int64_t(kept) * 4, capacity) << "less than a quarter kept";
    MemoryHashPages pages(1024);
    TestIndex ix(&pages);
    for (uint32_t i = 0; i < n; ++i) insert(ix, spread(i), i, i % m != 0);
    ASSERT_EQ(ix.PageCount(), probe.PageCount()) << "the same keys make the same structure";
    const int structure = ix.PageCount();
    ix.Sweep(nullptr);
    EXPECT_EQ(ix.EntryCount(), static_cast<int32_t>(kept));
    EXPECT_EQ(ix.PageCount(), structure);
    EXPECT_EQ(pages.Faults(), 0);
}

TEST(HashIndex, SweepOfEverythingFoldsBackToTheRoot) {
    MemoryHashPages pages(1024);
    TestIndex ix(&pages);
    for (uint32_t i = 0; i < 3000; ++i) insert(ix, spread(i), i, 1);
    ix.Sweep(nullptr);
    EXPECT_EQ(ix.EntryCount(), 0);
    EXPECT_EQ(ix.PageCount(), 1);
    EXPECT_EQ(pages.Live(), 1);
    EXPECT_EQ(insert(ix, spread(5), 5), HASH_STATUS_INSERTED);
}

TEST(HashIndex, SearchCacheNeverAnswersAFreedBucket) {
    MemoryHashPages pages(1024);
    TestIndex ix(&pages);
    for (uint32_t i = 0; i < 2000; ++i) insert(ix, spread(i), i, i != 1234);
    LastHashSearch search;
    {
        HashPos pos(&ix);
        ASSERT_TRUE(pos.FindCached(spread(1234), &search, 0));
    }
    ASSERT_TRUE(search.valid);
    uint32_t cached = search.page;
    {
        HashPos pos(&ix);
        ASSERT_TRUE(pos.FindCached(spread(1234), &search, 0)) << "a second search uses the cache";
        EXPECT_EQ(pos.entry->page, cached);
    }
    // The sweep merges the buckets away; freed pages are handed out again by
    // the new entries below, with other key ranges.
    ix.Sweep(nullptr);
    for (uint32_t i = 5000; i < 5600; ++i) insert(ix, spread(i), i);
    for (uint32_t i = 0; i < 2000; ++i) {
        HashPos pos(&ix);
        bool found = pos.FindCached(spread(i), &search, 0);
        ASSERT_EQ(found, i == 1234) << i;
    }
    for (uint32_t i = 5000; i < 5600; ++i) {
        HashPos pos(&ix);
        ASSERT_TRUE(pos.FindCached(spread(i), &search, 1)) << i;
    }
    ix.ForgetSearch(&search);
    EXPECT_EQ(pages.Faults(), 0);
}

// Each thread owns the keys i with i % threads == t (so their entries share
// buckets with the other threads' keys) and keeps its own std::map of what
// it inserted; lookups of its own keys must match the map exactly while the
// others split, chain and compact around them.
TEST(HashIndex, ThreadedStressKeepsExactContents) {
    MemoryHashPages pages(1024);
    TestIndex ix(&pages);
    const int threads = 4;
    const uint32_t ops = 20000, keys = 3000;
    std::atomic<int> running{threads};
    std::atomic<int> mismatches{0};
    std::vector<std::map<std::pair<uint64_t, uint32_t>, int>> maps(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::mt19937 rng(77 + t);
            auto &mine = maps[t];
            LastHashSearch search;
            for (uint32_t n = 0; n < ops; ++n) {
                uint32_t i = (rng() % keys) * threads + t;
                // A few keys get long runs of entries (overflow chains).
                uint64_t k = spread(i);
                uint32_t payload = (i % 97 == 0) ? rng() % 400 : 0;
                auto id = std::make_pair(k, payload);
                uint32_t what = rng() % 10;
                if (what < 5) {
                    uint32_t st = insert(ix, k, payload);
                    bool had = mine.count(id) != 0;
                    if (st != (had ? HASH_STATUS_EQUAL_EXISTS : HASH_STATUS_INSERTED)) ++mismatches;
                    mine[id] = 1;
                } else if (what < 8) {
                    uint8_t e[12];
                    make_entry(e, k, payload);
                    HashPos pos(&ix);
                    bool found = pos.FindEntry(e);
                    if (found != (mine.count(id) != 0)) ++mismatches;
                    if (found) pos.Delete();
                    mine.erase(id);
                } else {
                    HashPos pos(&ix);
                    bool found = what == 8 ? pos.Find(k) : pos.FindCached(k, &search, 0);
                    auto it = mine.lower_bound(std::make_pair(k, 0u));
                    bool expect = it != mine.end() && it->first.first == k;
                    if (found != expect) ++mismatches;
                }
            }
            ix.ForgetSearch(&search);
            --running;
        });
    }
    // Sweeps run beside the changes: they keep every entry but compact
    // chains and, when deletions left the index sparse, merge and fold.
    std::thread sweeper([&] {
        while (running.load() > 0) ix.Sweep(nullptr);
    });
    for (auto &w : workers) w.join();
    sweeper.join();
    EXPECT_EQ(mismatches.load(), 0);
    std::map<std::pair<uint64_t, uint32_t>, int> all;
    for (auto &m : maps) all.insert(m.begin(), m.end());
    auto got = contents(ix);
    ASSERT_EQ(got.size(), all.size());
    size_t i = 0;
    for (auto &kv : all) {
        ASSERT_EQ(got[i].first, kv.first.first) << i;
        ASSERT_EQ(got[i].second, kv.first.second) << i;
        ++i;
    }
    EXPECT_EQ(ix.EntryCount(), static_cast<int32_t>(all.size()));
    EXPECT_EQ(ix.PageCount(), pages.Live());
    EXPECT_EQ(pages.Faults(), 0);
}

// Sweeps that drop entries run while other threads insert, delete and look
// up: entries marked to be dropped come and go, so buckets merge and
// directory pages fold under the writers; the entries each writer keeps
// must stay exactly as its own std::set says.
TEST(HashIndex, SweepsThatShrinkBesideWritersKeepWhatIsKept) {
    MemoryHashPages pages(1024);
    TestIndex ix(&pages);
    const int threads = 3;
    std::atomic<int> running{threads}, mismatches{0};
    std::vector<std::set<uint32_t>> kept(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::mt19937 rng(5 + t);
            auto &mine = kept[t];
            for (uint32_t n = 0; n < 16000; ++n) {
                uint32_t i = (rng() % 300) * threads + t;
                uint32_t what = rng() % 8;
                if (what < 4) {
                    // Junk under neighbouring keys, dropped by the next sweep.
                    for (uint32_t j = 0; j < 8; ++j) insert(ix, spread(i + 7919 * (j + 1)), 1000 + j, 1);
                } else if (what < 6) {
                    uint32_t st = insert(ix, spread(i), 0);
                    if (st != (mine.count(i) ? HASH_STATUS_EQUAL_EXISTS : HASH_STATUS_INSERTED)) ++mismatches;
                    mine.insert(i);
                } else {
                    uint8_t e[12];
                    make_entry(e, spread(i), 0);
                    HashPos pos(&ix);
                    bool found = pos.FindEntry(e);
                    if (found != (mine.count(i) != 0)) ++mismatches;
                    if (found && what == 7) {
                        pos.Delete();
                        mine.erase(i);
                    }
                }
            }
            --running;
        });
    }
    std::thread sweeper([&] {
        while (running.load() > 0) ix.Sweep(nullptr);
    });
    for (auto &w : workers) w.join();
    sweeper.join();
    ix.Sweep(nullptr);
    EXPECT_EQ(mismatches.load(), 0);
    size_t total = 0;
    for (auto &m : kept) total += m.size();
    auto all = contents(ix);
    ASSERT_EQ(all.size(), total);
    for (auto &kv : all) EXPECT_EQ(kv.second, 0u);
    EXPECT_EQ(ix.PageCount(), pages.Live());
    EXPECT_EQ(pages.Faults(), 0);
}

TEST(HashIndex, DestructionFreesEveryPage) {
    MemoryHashPages pages(1024);
    {
        TestIndex ix(&pages);
        for (uint32_t i = 0; i < 3000; ++i) insert(ix, spread(i % 1500), i);
        EXPECT_GT(pages.Live(), 10);
    }
    EXPECT_EQ(pages.Live(), 0);
    EXPECT_EQ(pages.Faults(), 0);
}

}  // namespace
