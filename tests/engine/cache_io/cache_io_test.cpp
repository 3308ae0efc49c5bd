// Page I/O of the cache under real tasks: a stress run of readers, writers,
// prefetches and group reads while the sweep replaces and writes pages ends with every page's
// last content in the cache and on disk (pinned pages untouched); dirty
// victims reach the file before their frame is reused; group reads fetch a
// run of pages in one transfer (holes, the file's end, a damaged page in
// the run); prefetch; deferred writes; write failures reported with the page
// kept dirty; FlushCache leaves no dirty page and refuses a worker outside
// exclusive access; paced flush pacing (no division by a zero count, no
// hang); the idle writer, skipped once on request.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "engine/store/cache_flush.h"
#include "engine/store/cache_io.h"
#include "engine/txn/worker_context.h"
#include "tests/engine/page_cache/cache_fixture.h"
#include "tests/support/captured_output.h"
#include "utils/tasking/deferral.h"
#include "utils/tasking/task_io.h"

namespace {

using namespace cache_test;

void mark_and_count(IDatabaseFile *file, CacheInfo *e) {
    if (!cache_mark_entry_changed(e) && file) dbfile_count_dirty(file);
}
bool never_older(IDatabaseFile *, uint64_t) { return false; }
const CacheChangeOps kPlainChanges = {mark_and_count, never_older};

constexpr uint32_t kValueAt = 200;

class CacheIO : public PageCache {
protected:
    void SetUp() override {
        PageCache::SetUp();
        saved_ = cache_change_ops();
        cache_set_change_ops(&kPlainChanges);
    }
    void TearDown() override {
        cache_set_change_ops(saved_);
        cache_set_paced_flush_policy(nullptr);
        PageCache::TearDown();
    }
    // Fresh cache of n entries (the fixture's has 16).
    void Recreate(uint32_t n) {
        cache_destroy();
        ASSERT_NE(cache_create(kPageSize, n), nullptr);
    }
    void Change(uint32_t page, uint32_t value) {
        CacheInfo *e = cache_get_page(page, kDb, 0, 0, 0);
        ASSERT_NE(e, nullptr);
        page_put32(e->image, kValueAt, value);
        cache_note_page_change(e);
        cache_release_page(e);
    }
    uint32_t Cached(uint32_t page) {
        CacheInfo *e = cache_get_page(page, kDb, 1, 0, 0);
        uint32_t v = page_get32(e->image, kValueAt);
        EXPECT_EQ(e->image[100], uint8_t(page * 7)) << "page " << page;
        cache_release_page(e);
        return v;
    }
    uint32_t OnDisk(uint32_t page) {
        std::vector<uint8_t> img(kPageSize);
        EXPECT_TRUE(file_->ReadPage(page, img.data(), false));
        return page_get32(img.data(), kValueAt);
    }
    static uint32_t Dirty() {
        uint32_t n = 0;
        for (uint32_t i = 0; i < g_cache_impl->entry_count; ++i)
            n += (g_cache_impl->entries[i].flags & CACHE_FLAG_DIRTY) != 0;
        return n;
    }
    static void Flush() {
        WorkerContext *w = wrk_current();
        wrk_begin_exclusive(w, 0);
        FlushCache(kDb, 0);
        wrk_end_exclusive(w);
    }
    const CacheChangeOps *saved_ = nullptr;
};

TEST_F(CacheIO, StressEndsWithEveryPageLastContentInCacheAndOnDisk) {
    Recreate(24);
    std::vector<CacheInfo *> pinned(4);
    for (int i = 0; i < 4; ++i) memset(g_cache->AllocHeapPage(&pinned[i]), 0xA0 + i, kPageSize);
    constexpr uint32_t kPages = 40;  // twice the unpinned entries: pages are replaced and written
    constexpr int kTasks = 6, kOps = 1500;
    std::vector<std::atomic<uint32_t>> expected(kPages);
    std::atomic<uint32_t> bad{0};
    uint32_t writes_before = cache_physical_writes();
    std::vector<Runner> runners(kTasks);
    for (int t = 0; t < kTasks; ++t) {
        runners[t].fn = [&, t] {
            uint32_t seed = 777u + t * 31u;
            for (int i = 0; i < kOps; ++i) {
                seed = seed * 1103515245u + 12345u;
                uint32_t p = (seed >> 8) % kPages;
                bool write = (seed >> 20) % 3 == 0;
                // Reads left in flight mix in: prefetches and group reads whose
                // IOCBs other tasks complete or take over.
                if ((seed >> 24) % 16 == 0) cache_prefetch_page((p + 7) % kPages, kDb, 0);
                if ((seed >> 24) % 16 == 1) g_cache->ReadPageGroup(file_, (p + 3) % (kPages - 4), 0xF);
                CacheInfo *e = cache_get_page(p, kDb, write ? 0 : 1, 0, 0);
                if (!e || page_stored_number(e->image) != p || e->image[100] != uint8_t(p * 7)) {
                    bad.fetch_add(1);
                    if (e) cache_release_page(e);
                    continue;
                }
                // Under the latch the image and the expected value change together.
                if (page_get32(e->image, kValueAt) != expected[p].load()) bad.fetch_add(1);
                if (write) {
                    uint32_t v = expected[p].load() + 1;
                    page_put32(e->image, kValueAt, v);
                    cache_note_page_change(e);
                    expected[p].store(v);
                }
                cache_release_page(e);
            }
        };
    }
    run_tasks(runners);
    EXPECT_EQ(bad.load(), 0u) << "a reader saw an image other than the last written (a lost or stale write)";
    EXPECT_GT(cache_physical_writes(), writes_before) << "the sweep wrote dirty victims";
    for (uint32_t p = 0; p < kPages; ++p) EXPECT_EQ(Cached(p), expected[p].load()) << "page " << p;
    Flush();
    EXPECT_EQ(Dirty(), 0u);
    EXPECT_EQ(file_->changed_pages(), 0u);
    for (uint32_t p = 0; p < kPages; ++p) EXPECT_EQ(OnDisk(p), expected[p].load()) << "page " << p;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(pinned[i]->state, uint32_t(CACHE_STATE_PINNED));
        for (uint32_t b = 0; b < kPageSize; b += 509) ASSERT_EQ(pinned[i]->image[b], uint8_t(0xA0 + i));
        g_cache->FreeHeapPage(pinned[i]);
    }
}

TEST_F(CacheIO, DirtyVictimsReachTheFileBeforeTheirFrameIsReused) {
    uint32_t writes = cache_physical_writes();
    for (uint32_t p = 1; p <= 10; ++p) Change(p, 1000 + p);
    for (uint32_t p = 20; p < 50; ++p) Cached(p);  // many more pages than the 16 entries
    EXPECT_EQ(Dirty(), 0u) << "every changed page was replaced";
    EXPECT_EQ(cache_physical_writes() - writes, 10u) << "each written once, when its frame was wanted";
    for (uint32_t p = 1; p <= 10; ++p) {
        EXPECT_EQ(OnDisk(p), 1000 + p) << "page " << p;
        EXPECT_EQ(Cached(p), 1000 + p) << "read back after its frame was reused";
    }
}

TEST_F(CacheIO, GroupReadFetchesARunInOneTransfer) {
    Recreate(64);
    uint32_t served = aio_requests_served(), reads = db_.disk_reads.load();
    ASSERT_EQ(g_cache->ReadPageGroup(file_, 8, 0xFF), 8u);
    for (uint32_t p = 8; p < 16; ++p) EXPECT_EQ(Cached(p), 0u);
    EXPECT_EQ(aio_requests_served() - served, 1u) << "eight pages, one transfer";
    EXPECT_EQ(db_.disk_reads.load() - reads, 8u);

    // A cached page in the middle leaves an empty slot; the run is still one transfer.
    Change(20, 55);
    served = aio_requests_served();
    ASSERT_EQ(g_cache->ReadPageGroup(file_, 18, 0xF), 3u);
    for (uint32_t p = 18; p < 22; ++p) EXPECT_EQ(Cached(p), p == 20 ? 55u : 0u);
    EXPECT_EQ(aio_requests_served() - served, 1u);

    // A group that would reach the file's end, or an empty mask, does nothing.
    const uint32_t group = 65536 / kPageSize;
    const uint32_t end = file_->page_count();
    EXPECT_EQ(g_cache->ReadPageGroup(file_, end - group, 1), 0u);
    EXPECT_EQ(g_cache->ReadPageGroup(file_, 30, 0), 0u);
    EXPECT_EQ(g_cache->ReadPageGroup(file_, end - group - 1, 1), 1u);
    EXPECT_EQ(Cached(end - group - 1), 0u);
}

TEST_F(CacheIO, ADamagedPageInAGroupIsReportedNeverReturned) {
    Recreate(64);
    ASSERT_TRUE(flip_byte_on_disk(path_, off_t(26) * kPageSize + 300, 0x08));
    Captured out;
    ASSERT_EQ(g_cache->ReadPageGroup(file_, 24, 0xF), 4u);
    CacheInfo *e = cache_get_page(26, kDb, 1, 0, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(out.has("200502"));
    EXPECT_TRUE(e->flags & CACHE_FLAG_NUMBER_MISMATCH);
    for (uint32_t i = 24; i < kPageSize; ++i) ASSERT_EQ(e->image[i], 0) << "damaged byte handed out at " << i;
    cache_release_page(e);
    for (uint32_t p : {24u, 25u, 27u}) EXPECT_EQ(Cached(p), 0u);
}

TEST_F(CacheIO, AStrictReaderOfAPageMarkedWrongStops) {
    CacheInfo *e = cache_get_page(kFilePages - 1, kDb, 1, 0, 1);  // names page 5
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->flags & CACHE_FLAG_NUMBER_MISMATCH);
    cache_release_page(e);
    // A strict reader of the page so marked stops instead of using it.
    EXPECT_DEATH(cache_get_page(kFilePages - 1, kDb, 1, 0, 0), "101412");
}

TEST_F(CacheIO, PrefetchLeavesTheReadToTheNextAsker) {
    uint32_t served = aio_requests_served();
    EXPECT_EQ(cache_prefetch_page(30, kDb, 0), 1);
    EXPECT_EQ(cache_prefetch_page(30, kDb, 0), 0) << "already cached (or in flight)";
    EXPECT_EQ(Cached(30), 0u);
    EXPECT_EQ(aio_requests_served() - served, 1u);
    EXPECT_EQ(cache_available_io(), uint32_t(CACHE_IOCB_COUNT)) << "the IOCB was given back";
    EXPECT_FALSE(g_cache->IsPageBusy(30, kDb));
}

TEST_F(CacheIO, DeferredWriteThroughTheIOWorkers) {
    Change(4, 4444);
    CacheInfo *e = cache_get_page(4, kDb, 0, 0, 0);
    uint32_t served = aio_requests_served();
    IOCB *io = cache_start_write(e, 0);
    EXPECT_EQ(cache_iocb_of(e), io);
    EXPECT_EQ(cache_iocb_finish(io, 1, 0, 0), 1);
    EXPECT_EQ(e->state, uint32_t(CACHE_STATE_NORMAL));
    EXPECT_FALSE(e->flags & CACHE_FLAG_DIRTY);
    EXPECT_EQ(page_get32(e->image, kValueAt), 4444u) << "the cached image is plain again";
    cache_release_page(e);
    EXPECT_EQ(aio_requests_served() - served, 1u);
    EXPECT_EQ(OnDisk(4), 4444u);
}

// The descriptor the database file writes through, found by its path.
int file_descriptor_of(const std::string &path) {
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    int found = -1;
    while (dirent *de = readdir(d)) {
        char link[512];
        std::string p = std::string("/proc/self/fd/") + de->d_name;
        ssize_t n = readlink(p.c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = 0;
        if (path == link) found = atoi(de->d_name);
    }
    closedir(d);
    return found;
}

TEST_F(CacheIO, AFailedWriteIsReportedAndThePageStaysDirty) {
    char real[512];
    ASSERT_NE(realpath(path_.c_str(), real), nullptr);
    int fd = file_descriptor_of(real);
    ASSERT_GE(fd, 0);
    int saved = dup(fd);
    int read_only = open(real, O_RDONLY);
    ASSERT_GE(read_only, 0);
    ASSERT_GE(dup2(read_only, fd), 0);  // writes through the file's descriptor fail now
    Change(6, 66);
    {
        Captured out;
        Flush();
        EXPECT_TRUE(out.has("I/O error writing")) << "the failure is reported";
    }
    EXPECT_EQ(Dirty(), 1u) << "the change is kept for a later write";
    EXPECT_EQ(Cached(6), 66u);
    ASSERT_GE(dup2(saved, fd), 0);
    close(saved);
    close(read_only);
    Flush();
    EXPECT_EQ(Dirty(), 0u);
    EXPECT_EQ(OnDisk(6), 66u);
}

TEST_F(CacheIO, FlushCacheOutsideExclusiveAccessStops) {
    Change(2, 2);
    EXPECT_DEATH(FlushCache(kDb, 0), "101403");
}

TEST_F(CacheIO, DiscardingADatabaseDropsItsPages) {
    for (uint32_t p = 0; p < 8; ++p) Cached(p);
    cache_discard_database(kDb);
    EXPECT_EQ(g_cache_impl->counters.file, 0u);
    EXPECT_EQ(g_cache->FindCachedPage(3, kDb), nullptr);
}

TEST(PacedFlushDelay, BudgetSharedOverTheRemainingPages) {
    struct Case {
        uint32_t batch, remaining;
        double per_page;
        uint32_t budget, delay;
    } cases[] = {
        {32, 64, 1.0, 1000, 100},  // 32 * (1000 - 64) / 64 = 468: capped at 100
        {32, 320, 2.0, 1000, 36},  // 32 * (1000 - 640) / 320
        {32, 320, 4.0, 1000, 0},   // the pages left need more than the budget
        {32, 0, 1.0, 1000, 0},     // nothing left: no division by zero
        {0, 10, 1.0, 1000, 0},     // an empty batch
        {32, 64, 0.0, 64, 32},     // a rate of zero: the whole budget is spare
        {32, 64, -5.0, 64, 32},    // a clock that stepped back reads as zero
        {32, 64, NAN, 1000, 0},   {32, 64, INFINITY, 1000, 0}, {32, 64, 1.0, 0, 0},  // no budget
    };
    for (const Case &c : cases)
        EXPECT_EQ(paced_flush_delay(c.batch, c.remaining, c.per_page, c.budget), c.delay)
            << c.batch << " " << c.remaining << " " << c.per_page << " " << c.budget;
}

uint32_t huge_budget(uint32_t) { return 1000000000u; }
bool all_due(CacheInfo *) { return true; }
bool none_due(CacheInfo *) { return false; }
bool pause_ok(uint32_t) { return true; }

TEST_F(CacheIO, PacedFlushPausesBetweenBatchesAndFinishes) {
    Recreate(48);
    for (uint32_t p = 1; p <= 40; ++p) Change(p, p);
    // Nothing due for the checkpoint: no batch, no pause, nothing written.
    PacedFlushPolicy nothing = {huge_budget, none_due, pause_ok};
    cache_set_paced_flush_policy(&nothing);
    uint32_t dirty = Dirty(), writes = cache_physical_writes();
    g_cache->PacedFlush(kDb);
    EXPECT_EQ(Dirty(), dirty);
    EXPECT_EQ(cache_physical_writes(), writes);
    // Requests were active and the budget is far away: every batch pauses
    // (at most 100 ms), and the flush still ends with everything written.
    cache_note_active_requests(3);
    PacedFlushPolicy all = {huge_budget, all_due, pause_ok};
    cache_set_paced_flush_policy(&all);
    g_cache->PacedFlush(kDb);
    EXPECT_EQ(Dirty(), 0u);
    for (uint32_t p = 1; p <= 40; ++p) EXPECT_EQ(OnDisk(p), p);
}

TEST_F(CacheIO, IdleWriterSkipsOneRunOnRequest) {
    for (uint32_t p = 1; p <= 3; ++p) Change(p, 10 + p);
    IdleIOProcessor *idle = g_cache_impl->idle_writer;
    ASSERT_NE(idle, nullptr);
    g_cache->SkipNextIdleWrite();
    idle->Pass();
    EXPECT_EQ(Dirty(), 3u) << "the skipped run wrote nothing";
    idle->Pass();
    EXPECT_EQ(Dirty(), 0u);
    for (uint32_t p = 1; p <= 3; ++p) EXPECT_EQ(OnDisk(p), 10 + p);
    EXPECT_EQ(g_cache_impl->counters.idle_writes, 3u);
}

TEST_F(CacheIO, IdleWriterScanStartsAtTwiceItsPosition) {
    Recreate(64);
    EXPECT_EQ(cache_idle_write(kDb, 5, 10), 5u + 64u) << "nothing dirty: the whole scan limit is walked";
    Change(1, 1);
    uint32_t at = cache_idle_write(kDb, 0, 10);
    EXPECT_LE(at, 64u);
    EXPECT_EQ(Dirty(), 0u);
}

struct StopCall : DeferredCall {
    int Run(WorkerContext *) override { return 0; }
};
std::atomic<int> g_worker_done{0};
void worker_entry(uintptr_t) {
    Task *self = tsk_current();
    wrk_context_create(self);
    tsk_worker_take_work();
    wrk_context_destroy(self);
    g_worker_done.store(1);
}

TEST_F(CacheIO, IdleWriterWritesDirtyPagesWhileTheServerIsIdle) {
    // Re-made so that its timer is armed now, with a worker to run it.
    Recreate(32);
    // This task is a worker too: it waits at safe points, so the new worker
    // can join the worker list (an engine-wide exclusive access).
    WorkerContext *self = wrk_current();
    ASSERT_NE(tsk_create_task(worker_entry, 0, 256 * 1024, "worker"), nullptr);
    for (uint32_t p = 1; p <= 5; ++p) Change(p, 500 + p);
    bool written = false;
    for (int i = 0; i < 60000 && !written; i += 10) {
        written = Dirty() == 0;
        if (!written) usleep(10000);
        wrk_poll(self);
    }
    EXPECT_TRUE(written) << "the idle writer left dirty pages";
    EXPECT_GE(g_cache_impl->idle_writer->runs, 1u);
    for (uint32_t p = 1; p <= 5; ++p) EXPECT_EQ(OnDisk(p), 500 + p);
    static StopCall stop;
    tsk_queue_deferred_call(&stop);
    for (int i = 0; i < 60000 && !g_worker_done.load(); i += 10) {
        usleep(10000);
        wrk_poll(self);
    }
    EXPECT_TRUE(g_worker_done.load());
}

}  // namespace
