// Growing, shrinking and automatically resizing the page cache: a cache made
// from sized records over the fixture's 64-page file, with the resize
// step's world (clock, resident size, free memory, databases) given by the
// test.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "engine/store/cache_create.h"
#include "engine/store/cache_resize.h"
#include "engine/store/cache_sizing.h"
#include "engine/store/heap.h"
#include "engine/store/page_cache.h"
#include "tests/engine/page_cache/cache_fixture.h"

namespace cache_test {
namespace {

constexpr uint32_t kPages = 600;     // the file grown for these tests
constexpr uint32_t kBadPage = kFilePages - 1;  // names another page
uint64_t g_clock = 0, g_resident = 0, g_free = 0, g_db_bytes = 0;
bool g_running = false;
std::vector<uint32_t> g_armed;

uint64_t test_clock() { return g_clock; }
uint64_t test_resident() { return g_resident; }
uint64_t test_free() { return g_free; }
uint64_t test_db_bytes(bool *running) {
    *running = g_running;
    return g_db_bytes;
}
void test_arm(uint32_t ms) { g_armed.push_back(ms); }

// The fixture's file grown to 600 marked pages, with a cache of a 200-page
// budget that may shrink to the smallest one (100 pages) and grow to 500
// (records from the cache's own budget rule, so a byte size maps back onto
// them).
class CacheResize : public PageCache {
protected:
    void SetUp() override {
        PageCache::SetUp();
        cache_forget_file(file_);
        cache_destroy();
        ASSERT_TRUE(file_->Grow(kPages, true));
        std::vector<uint8_t> page(kPageSize);
        for (uint32_t i = kFilePages; i < kPages; ++i) {
            page_format(page.data(), kPageSize, i, PAGE_USAGE_HEAP, true);
            page[100] = static_cast<uint8_t>(i * 7);
            ASSERT_TRUE(file_->WritePage(i, page.data()));
        }
        CacheSizeRecord min = record(0), max = record(500), cur = record(200);
        ASSERT_NE(cache_create_records(kPageSize, min, max, cur, true), nullptr);
        cache_register_file(file_, false);
        g_clock = 100000;
        g_resident = 0;
        g_free = 0;
        g_db_bytes = 0;
        g_running = false;
        g_armed.clear();
        CacheResizeHooks h;
        h.clock_ms = test_clock;
        h.resident_bytes = test_resident;
        h.free_memory_bytes = test_free;
        h.database_bytes = test_db_bytes;
        h.arm = test_arm;
        cache_set_resize_hooks(&h);
    }
    void TearDown() override {
        cache_set_resize_hooks(nullptr);
        PageCache::TearDown();
    }
    // The record of a budget of that many pages' worth of bytes.
    static CacheSizeRecord record(uint32_t pages) {
        return cache_size_for_bytes(uint64_t(pages * (kPageSize + 93.2)), kPageSize, kPageSize);
    }
    static uint32_t images() { return g_cache->ImageCount(); }
    // Reads pages [from, to) and releases them.
    static void touch(uint32_t from, uint32_t to) {
        for (uint32_t p = from; p < to; ++p) {
            if (p == kBadPage) continue;
            CacheInfo *e = cache_get_page(p, kDb, 1, 0, 0);
            ASSERT_NE(e, nullptr);
            ASSERT_EQ(e->image[100], uint8_t(p * 7));
            cache_release_page(e);
        }
    }
};

TEST_F(CacheResize, RequestsAreHitsPlusDiskReads) {
    touch(0, 100);
    touch(0, 100);
    touch(200, 500);  // more pages than entries: replacements
    const CacheCounters &k = g_cache_impl->counters;
    EXPECT_EQ(k.reads, k.hits + k.disk_reads);
    EXPECT_EQ(k.reads, 99u + 99u + 300u);
    EXPECT_GE(k.disk_reads, 99u + 300u);
    EXPECT_GT(k.replacements, 0u);
}

TEST_F(CacheResize, GrowsWithinTheMaximumAndKeepsEveryPage) {
    uint32_t start = images();
    EXPECT_EQ(start, record(200).images);
    touch(0, 150);
    EXPECT_TRUE(g_cache->EnsureUnpinnedPages(start, false));
    EXPECT_FALSE(g_cache->EnsureUnpinnedPages(start + 10, false));
    EXPECT_TRUE(g_cache->EnsureUnpinnedPages(start + 10, true));
    EXPECT_EQ(images(), start + 64);  // at least 64 pages at a time
    touch(0, kPages);
    touch(0, kPages);
    // Beyond the maximum nothing happens.
    EXPECT_FALSE(g_cache->EnsureUnpinnedPages(2000, true));
    EXPECT_LE(images(), record(500).images);
    const CacheCounters &k = g_cache_impl->counters;
    EXPECT_EQ(k.reads, k.hits + k.disk_reads);
}

TEST_F(CacheResize, SetSizeIsClampedAndTheSameSizeChangesNothing) {
    // The bucket count stays the initial one: only the other fields follow.
    auto same = [](const CacheSizeRecord &a, const CacheSizeRecord &b) {
        return a.images == b.images && a.entries == b.entries && a.ring_slots == b.ring_slots;
    };
    uint64_t max = cache_total_bytes(g_cache->MaxSize());
    EXPECT_EQ(g_cache->SetSizeBytes(uint64_t(1) << 40), 1);  // clamped to the maximum
    EXPECT_TRUE(same(g_cache->CurrentSize(), g_cache->MaxSize()));
    EXPECT_EQ(images(), record(500).images);
    EXPECT_EQ(g_cache->SetSizeBytes(max), 0);
    touch(0, 400);
    EXPECT_EQ(g_cache->SetSizeBytes(0), 1);  // clamped to the minimum
    EXPECT_EQ(images(), record(0).images);
    EXPECT_TRUE(same(g_cache->CurrentSize(), g_cache->MinSize()));
    touch(0, kPages);  // still serves pages
}

TEST_F(CacheResize, ShrinkLeavesPinnedDirtyAndLatchedPagesInPlace) {
    ASSERT_EQ(g_cache->SetSizeBytes(cache_total_bytes(record(300))), 1);
    uint32_t full = images();
    ASSERT_EQ(full, record(300).images);
    touch(0, full - 20);
    // A dirty page, a latched page and a pinned heap page near the end.
    CacheInfo *dirty = nullptr, *latched = nullptr, *pinned = nullptr;
    for (uint32_t i = full - 1; i > 0 && !(dirty && latched); --i) {
        CacheInfo *e = &g_cache_impl->entries[i];
        if (e->page == CACHE_NO_PAGE || e->state != CACHE_STATE_NORMAL) continue;
        if (!dirty) {
            tsk_rwlock_exclusive(&e->latch);
            e->flags |= CACHE_FLAG_DIRTY;
            tsk_rwlock_release(&e->latch);
            dirty = e;
        } else {
            latched = cache_get_page(e->page, kDb, 1, 0, 0);
        }
    }
    ASSERT_TRUE(dirty && latched);
    g_cache->AllocHeapPage(&pinned);
    uint32_t dirty_page = dirty->page, latched_page = latched->page;
    EXPECT_EQ(g_cache->SetSizeBytes(0), 1);
    EXPECT_LT(images(), full);
    EXPECT_GE(images(), record(0).images);
    EXPECT_EQ(dirty->state, CACHE_STATE_NORMAL);
    EXPECT_EQ(dirty->page, dirty_page);
    EXPECT_TRUE(dirty->flags & CACHE_FLAG_DIRTY);
    EXPECT_EQ(latched->page, latched_page);
    EXPECT_EQ(pinned->state, CACHE_STATE_PINNED);
    uint32_t with_image = 0;
    for (uint32_t i = 0; i < g_cache_impl->entry_count; ++i)
        if (g_cache_impl->entries[i].state != CACHE_STATE_NO_IMAGE) with_image++;
    EXPECT_EQ(with_image, images());
    EXPECT_TRUE(cache_is_entry(dirty) && cache_is_entry(latched) && cache_is_entry(pinned));
    cache_release_page(latched);
    tsk_rwlock_exclusive(&dirty->latch);
    dirty->flags &= uint8_t(~CACHE_FLAG_DIRTY);
    tsk_rwlock_release(&dirty->latch);
    g_cache->FreeHeapPage(pinned);
    // The entries dropped get their images back on the next growth.
    EXPECT_EQ(g_cache->SetSizeBytes(cache_total_bytes(record(300))), 1);
    EXPECT_EQ(images(), full);
    touch(0, kPages);
}

TEST_F(CacheResize, AutoResizeFollowsItsCadenceAndGrowsUnderReplacement) {
    CacheAutoResize *r = g_cache_impl->resizer;
    ASSERT_NE(r, nullptr);
    g_cache->ResizeNow();
    ASSERT_EQ(g_armed.size(), 1u);
    EXPECT_EQ(g_armed[0], 0u);
    // The first step only takes a snapshot; six quick periods follow.
    r->running = 1;
    EXPECT_EQ(cache_auto_resize_step(r), 5000u);
    EXPECT_EQ(images(), record(200).images);
    // Replacements under load, /proc unreadable: the cache grows toward
    // the minimum plus the peak heap pages, never above the maximum.
    touch(0, kPages);
    g_clock += 5000;
    r->running = 1;
    uint64_t before = cache_used_bytes();
    EXPECT_EQ(cache_auto_resize_step(r), 5000u);
    uint64_t after = cache_used_bytes();
    EXPECT_LE(after, cache_max_bytes());
    HeapCounters heaps = heap_counters();
    uint64_t target =
        std::min(cache_total_bytes(g_cache->MinSize()) + uint64_t(heaps.main_heap_pages_peak) * kPageSize,
                 cache_max_bytes());
    uint64_t want = uint64_t(0.75 * double(target) + 0.25 * double(uint32_t(before)));
    if (want > before + 65535)
        EXPECT_GT(after, before);
    else
        EXPECT_EQ(after, before);
    // Without /proc the cache never shrinks.
    for (int i = 0; i < 5; ++i) {
        g_clock += 5000;
        r->running = 1;
        EXPECT_EQ(cache_auto_resize_step(r), 5000u);
        EXPECT_GE(cache_used_bytes(), after);
    }
    g_clock += 5000;
    r->running = 1;
    EXPECT_EQ(cache_auto_resize_step(r), 60000u);  // the quick periods are over
    EXPECT_EQ(r->running, 0u);
    EXPECT_EQ(g_armed.back(), 60000u);
}

TEST_F(CacheResize, AutoResizeShrinksToWhatTheDatabasesNeedAndStopsWhenFixed) {
    CacheAutoResize *r = g_cache_impl->resizer;
    ASSERT_EQ(g_cache->SetSizeBytes(cache_total_bytes(record(400))), 1);
    g_cache->ResizeNow();
    r->running = 1;
    cache_auto_resize_step(r);
    // Plenty of memory, but the running databases need only 16 pages.
    touch(0, kPages);
    g_resident = 64ull << 20;
    g_free = 1ull << 30;
    g_running = true;
    g_db_bytes = 16 * kPageSize;
    uint64_t last = cache_used_bytes();
    for (int i = 0; i < 12; ++i) {
        g_clock += 5000;
        r->running = 1;
        cache_auto_resize_step(r);
        EXPECT_LE(cache_used_bytes(), last);
        last = cache_used_bytes();
    }
    EXPECT_LT(last, cache_total_bytes(record(400)));
    EXPECT_GE(last, cache_total_bytes(g_cache->MinSize()));
    // Fixed: the step stops and arms nothing more.
    cache_set_size_fixed(cache_total_bytes(record(200)));
    EXPECT_EQ(images(), record(200).images);
    size_t armed = g_armed.size();
    r->running = 1;
    EXPECT_EQ(cache_auto_resize_step(r), 0u);
    EXPECT_EQ(g_armed.size(), armed);
    EXPECT_EQ(images(), record(200).images);
    cache_resume_auto_resize();
    EXPECT_EQ(g_armed.back(), 0u);
}

TEST_F(CacheResize, ReadersUnderRepeatedGrowthAndShrinkAlwaysSeeTheirPages) {
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<Runner> readers(3);
    for (int r = 0; r < 3; ++r) {
        readers[r].fn = [r, &stop, &wrong] {
            uint32_t x = 777u + uint32_t(r);
            while (!stop.load()) {
                x = x * 1103515245u + 12345u;
                uint32_t p = (x >> 8) % kPages;
                if (p == kBadPage) continue;
                CacheInfo *e = cache_get_page(p, kDb, (x & 1) != 0, 0, 0);
                if (!e || e->page != p || e->image[100] != uint8_t(p * 7)) wrong.fetch_add(1);
                if (e) cache_release_page(e);
            }
        };
    }
    for (auto &r : readers)
        ASSERT_NE(tsk_create_thread_task(run_entry, reinterpret_cast<uintptr_t>(&r), 256 * 1024, "resize reader"),
                  nullptr);
    int grew = 0, shrank = 0;
    for (int round = 0; round < 12; ++round) {
        uint32_t before = images();
        g_cache->SetSizeBytes(cache_total_bytes(record(round % 2 ? 120 : 450)));
        grew += images() > before;
        shrank += images() < before;
        usleep(20000);
    }
    EXPECT_GT(grew, 0);
    EXPECT_GT(shrank, 0);
    stop.store(true);
    wait_tasks(readers);
    EXPECT_EQ(wrong.load(), 0);
    const CacheCounters &k = g_cache_impl->counters;
    EXPECT_EQ(k.reads, k.hits + k.disk_reads);
    uint32_t with_image = 0;
    for (uint32_t i = 0; i < g_cache_impl->entry_count; ++i)
        if (g_cache_impl->entries[i].state != CACHE_STATE_NO_IMAGE) with_image++;
    EXPECT_EQ(with_image, images());
}

TEST(CacheVmem, SwitchLettersApplyInOrder) {
    struct Case {
        const char *text;
        int config;
    } cases[] = {{"", 1}, {"A", 3}, {"N", 0}, {"R", 3}, {"NR", 2}, {"AN", 2}, {"NY", 1}, {"x", 1}};
    for (const Case &c : cases) EXPECT_EQ(vmem_parse_config(c.text), c.config) << c.text;
}

TEST(CacheMultiPage, BlocksAreAlignedAndCounted) {
    tsk_current_or_adopt();
    ASSERT_NE(cache_create(4096, 16), nullptr);
    MultiPageBlock b;
    ASSERT_TRUE(g_cache->AllocMultiPageBlock(5, 4096, &b, false));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.pages) % 4096, 0u);
    EXPECT_EQ(g_cache_impl->counters.multi_page_allocs, 1u);
    memset(b.pages, 0xAB, 5 * 4096);
    g_cache->FreeMultiPageBlock(&b);
    EXPECT_EQ(g_cache_impl->counters.multi_page_allocs, 0u);
    MultiPageBlock huge;
    EXPECT_FALSE(g_cache->AllocMultiPageBlock(0x7FFFFFFF, 65536, &huge, true));
    g_cache->FreeMultiPageBlock(&huge);
    cache_destroy();
}

}  // namespace
}  // namespace cache_test
