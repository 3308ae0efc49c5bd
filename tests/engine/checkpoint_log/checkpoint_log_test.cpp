// Checkpoint log while the database runs: the buffer's size, where the first
// pre-image lands, buffer writes for non-consecutive log pages, flush
// answers, checkpoint steps, deferred frees released only after a commit,
// truncation, growth of the data part moving the log, and concurrent savers
// and flushers. A "crash" here closes the files without another write; the
// forked-child crash rounds are in crash_test.cpp.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/engine/checkpoint_log/ckpt_fixture.h"
#include "tests/support/captured_output.h"
#include "utils/messages/err_assertion.h"

using namespace ckpt_test;

namespace {

class CkptLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = scratch_dir_in("checkpoint_log", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        path = dir + "/main.odb";
    }
    // A main file of 65 pages, opened with its log.
    MiniStore &fresh(uint32_t pages = 65) {
        store.reset();
        chmod(path.c_str(), 0600);
        unlink(path.c_str());
        store.reset(new MiniStore(path));
        store->Create(pages);
        EXPECT_TRUE(store->ok());
        EXPECT_TRUE(store->Open());
        return *store;
    }
    // Reopens after a crash: the log restores dbspace 0.
    MiniStore &reopen() {
        store->Close();
        store.reset(new MiniStore(path));
        EXPECT_TRUE(store->Open());
        return *store;
    }
    static void scribble(MiniStore &s, uint32_t index, uint32_t generation) {
        uint8_t *img = s.Change(index);
        uint8_t keep[24];
        memcpy(keep, img, 24);
        fill_page(img, index, generation);
        memcpy(img, keep, 24);  // header (counter, flags) as the change left it
    }

    std::string dir, path;
    std::unique_ptr<MiniStore> store;
};

TEST(CkptBuffer, SizeFollowsPageSizeAndSettings) {
    struct Case {
        uint32_t page_size;
        bool read_only;
        CheckpointLogOptions options;
        uint32_t pages;
    } cases[] = {
        {2048, false, {}, 32},
        {4096, false, {}, 16},
        {16384, false, {}, 16},                 // 262144 bytes
        {4096, false, {1u << 20, false}, 256},  // configured 1 MiB
        {4096, false, {8192, false}, 16},       // below the range: the default
        {4096, false, {1u << 26, false}, 16},   // above it
        {16384, false, {0, true}, 4},           // small buffer: 65536 bytes
        {16384, true, {1u << 20, false}, 4},    // read-only: 65536 bytes
    };
    for (const Case &c : cases)
        EXPECT_EQ(ckpt_buffer_bytes(c.page_size, c.read_only, c.options) / c.page_size, c.pages)
            << c.page_size << " " << c.options.buffer_bytes;
}

TEST(CkptInfoPage, RecordsAndValidity) {
    std::vector<uint8_t> img(kPageSize);
    ckpt_format_new_info_page(img.data(), kPageSize);
    EXPECT_TRUE(ckpt_info_page_valid(img.data()));
    CheckpointLogRecord r = ckpt_read_record(img.data(), CKPT_OFF_RECORD_A);
    EXPECT_EQ(r.start_page, 0u);
    EXPECT_EQ(r.end_page, 0u);
    // A counter whose high word is all ones reads as its low word.
    page_put64(img.data(), CKPT_OFF_RECORD_A + 8, 0xFFFFFFFF00000007ull);
    EXPECT_EQ(ckpt_read_record(img.data(), CKPT_OFF_RECORD_A).last_checkpoint_counter, 7u);
    EXPECT_FALSE(ckpt_info_page_valid(img.data())) << "record B no longer equals record A";
    ckpt_write_record(img.data(), CKPT_OFF_RECORD_B, ckpt_read_record(img.data(), CKPT_OFF_RECORD_A));
    page_put64(img.data(), CKPT_OFF_RECORD_A + 8, 7);
    EXPECT_TRUE(ckpt_info_page_valid(img.data()));
    img[PAGE_OFF_USAGE] = PAGE_USAGE_HEAP;
    EXPECT_FALSE(ckpt_info_page_valid(img.data()));
}

TEST_F(CkptLogTest, FirstPreImageLandsAtTheFileEndAndIsWrittenBeforeThePage) {
    MiniStore &s = fresh();
    CheckpointLog *log = s.log();
    EXPECT_TRUE(log->empty());
    const uint32_t n = s.file()->allocated_pages();
    scribble(s, 20, 1);
    ASSERT_EQ(log->regions().count, 3u);
    EXPECT_EQ(log->regions().Page(0), n);
    EXPECT_EQ(log->regions().State(0), uint32_t(LOG_REGION_CURRENT));
    EXPECT_EQ(log->regions().Page(2), n + 1) << "the end mark";
    const uint64_t mark = s.Load(20).entry.preimage_mark;
    EXPECT_TRUE(s.Load(20).entry.flags & CACHE_FLAG_PREIMAGE_PENDING);
    EXPECT_LT(log->durable_counter(), mark);
    EXPECT_TRUE(ckpt_preimage_pending(&s.Load(20).entry)) << "an unforced flush does not commit yet";
    ASSERT_TRUE(s.Write(20));
    EXPECT_GE(log->durable_counter(), mark);
    EXPECT_GE(file_pages(path), n + 1) << "the log page is in the file";
    EXPECT_EQ(ReadLogEnd(s.file()), n + 1);
    EXPECT_EQ(log->stats.saved.load(), 1u);
}

TEST_F(CkptLogTest, FlushUpToTheDurableCounterWritesNothing) {
    MiniStore &s = fresh();
    scribble(s, 12, 1);
    ASSERT_TRUE(s.Write(12));
    CheckpointLog *log = s.log();
    const uint64_t durable = log->durable_counter();
    const uint32_t writes = log->stats.buffer_writes.load();
    const uint32_t commits = log->stats.commits.load();
    EXPECT_EQ(log->Flush(durable, false), 0);
    EXPECT_EQ(log->Flush(durable, true), 0);
    EXPECT_EQ(log->Flush(durable - 1, true), 0);
    EXPECT_EQ(log->stats.buffer_writes.load(), writes);
    EXPECT_EQ(log->stats.commits.load(), commits);
    scribble(s, 13, 1);
    EXPECT_EQ(log->Flush(s.Load(13).entry.preimage_mark, true), 1);
}

TEST_F(CkptLogTest, BeginCheckpointOnAnEmptyLogLeavesPage5Alone) {
    MiniStore &s = fresh();
    const std::string before = read_file(path).substr(CKPT_INFO_PAGE * kPageSize, kPageSize);
    s.log()->BeginCheckpoint();
    EXPECT_NE(s.log()->checkpoint_start_counter(), 0u);
    EXPECT_EQ(read_file(path).substr(CKPT_INFO_PAGE * kPageSize, kPageSize), before);
    const uint64_t start = s.log()->checkpoint_start_counter();
    s.log()->EndCheckpoint();
    EXPECT_EQ(s.log()->checkpoint_start_counter(), 0u);
    EXPECT_EQ(s.log()->last_checkpoint_counter(), start);
}

// A page is older than the running checkpoint only while the file is in
// checkpoint mode and its counter lies below the checkpoint's start.
TEST_F(CkptLogTest, OlderThanTheRunningCheckpoint) {
    MiniStore &s = fresh();
    IDatabaseFile *f = s.file();
    s.log()->BeginCheckpoint();
    const uint64_t start = s.log()->checkpoint_start_counter();
    EXPECT_FALSE(f->IsOlderThanCheckpoint(start - 1)) << "not in checkpoint mode";
    f->change_state(DBF_STATE_CHECKPOINT, 0);
    EXPECT_TRUE(f->IsOlderThanCheckpoint(start - 1));
    EXPECT_FALSE(f->IsOlderThanCheckpoint(start));
    EXPECT_FALSE(f->IsOlderThanCheckpoint(start + 1));
    s.log()->EndCheckpoint();
    EXPECT_FALSE(f->IsOlderThanCheckpoint(start - 1)) << "no checkpoint runs";
    f->change_state(0, DBF_STATE_CHECKPOINT);
}

// Log pages are reused after a checkpoint, but never those still holding
// pre-images of the running interval: allocation skips them and the buffer
// is written out before a page that does not follow its last one.
TEST_F(CkptLogTest, ReuseSkipsPreImagesOfTheRunningIntervalAndSplitsBufferWrites) {
    MiniStore &s = fresh();
    const uint32_t n = s.file()->allocated_pages();
    for (uint32_t i : {20u, 21u, 22u}) scribble(s, i, 1);
    std::vector<uint8_t> at_begin;
    bool ok = s.Checkpoint(
        nullptr,
        [&] {
            // A change while the checkpoint runs: its pre-image (page 40 as
            // it was when the checkpoint began) lands after the closing
            // interval's.
            scribble(s, 40, 2);
            ASSERT_TRUE(s.Write(40));
        },
        &at_begin);
    ASSERT_TRUE(ok);
    CheckpointLog *log = s.log();
    const LogRegionList &r = log->regions();
    ASSERT_GE(r.count, 3u);
    EXPECT_EQ(r.Page(0), n);
    EXPECT_EQ(r.State(0), uint32_t(LOG_REGION_FREE)) << "the closed interval's pages are free again";
    EXPECT_EQ(r.Page(1), n + 3);
    EXPECT_EQ(r.State(1), uint32_t(LOG_REGION_CURRENT));
    const uint32_t writes = log->stats.buffer_writes.load();
    for (uint32_t i : {30u, 31u, 32u, 33u}) scribble(s, i, 3);
    EXPECT_EQ(r.State(0), uint32_t(LOG_REGION_CURRENT));
    EXPECT_EQ(r.Page(1), n + 3) << "n .. n+2 reused, n+3 kept";
    EXPECT_EQ(r.State(1), uint32_t(LOG_REGION_CURRENT));
    EXPECT_EQ(log->stats.buffer_writes.load(), writes + 1) << "one write before the page after the gap";
    for (uint32_t i : {30u, 31u, 32u, 33u}) ASSERT_TRUE(s.Write(i));
    scribble(s, 40, 4);  // in this interval already: no second pre-image
    ASSERT_TRUE(s.Write(40));
    MiniStore &r2 = reopen();
    EXPECT_EQ(r2.Snapshot(65), at_begin) << "every page as it was when the completed checkpoint began";
}

TEST_F(CkptLogTest, DeferredFreesWaitForACommit) {
    static std::vector<uint32_t> freed;
    static std::mutex freed_lock;
    freed.clear();
    CheckpointLogHooks hooks;
    hooks.free_page = [](IDatabaseFile *, uint32_t page) {
        std::lock_guard<std::mutex> g(freed_lock);
        freed.push_back(page);
    };
    ckpt_set_hooks(hooks);
    MiniStore &s = fresh();
    CheckpointLog *log = s.log();
    scribble(s, 20, 1);
    for (uint32_t p : {30u, 31u, 32u}) EXPECT_EQ(log->DeferFree(s.file(), p), 1);
    EXPECT_EQ(log->ProcessDeferredFrees(), 0) << "nothing committed yet";
    EXPECT_TRUE(freed.empty());
    log->Commit();
    EXPECT_EQ(log->DeferFree(s.file(), 33), 1);  // after the commit: waits for the next
    EXPECT_EQ(log->ProcessDeferredFrees(), 1);
    EXPECT_EQ(freed, (std::vector<uint32_t>{30, 31, 32}));
    EXPECT_EQ(log->deferred_count(), 1u);
    // A committing flush commits the queue too.
    scribble(s, 21, 1);
    ASSERT_TRUE(s.Write(21));
    EXPECT_EQ(log->ProcessDeferredFrees(), 1);
    EXPECT_EQ(freed.back(), 33u);
    // The list holds 4 x the buffer's capacity.
    const uint32_t capacity = 4 * log->buffer_capacity();
    for (uint32_t i = 0; i < capacity; ++i) ASSERT_EQ(log->DeferFree(s.file(), 100 + i), 1) << i;
    EXPECT_EQ(log->DeferFree(s.file(), 99), 0);
    ckpt_set_hooks(CheckpointLogHooks{});
}

TEST_F(CkptLogTest, TruncateGivesTheLogAreaBackWhenNothingIsUsed) {
    MiniStore &s = fresh();
    for (uint32_t i = 11; i < 30; ++i) scribble(s, i, 1);
    ASSERT_TRUE(s.Checkpoint());
    ASSERT_GT(file_pages(path), 65u);
    s.log()->Truncate();
    EXPECT_EQ(file_pages(path), 65u);
    EXPECT_TRUE(s.log()->empty());
    EXPECT_EQ(ReadLogEnd(s.file()), 0u);
    // The log starts again at the file's end.
    scribble(s, 12, 2);
    EXPECT_EQ(s.log()->regions().Page(0), 65u);
}

// A truncation whose cut of the file fails (or whose information page
// cannot be written) is reported and fails the database instead of ending
// the process; the file keeps its length and reopens.
int g_truncate_fault = 0;
int fail_truncation(int op, const OSFile *, uint64_t, uint32_t) { return op == g_truncate_fault ? EIO : 0; }

TEST_F(CkptLogTest, ATruncationThatFailsIsReportedNotFatal) {
    for (int op : {int(OSF_FAULT_SIZE), int(OSF_FAULT_WRITE)}) {
        SCOPED_TRACE(op == OSF_FAULT_SIZE ? "cut" : "information page");
        MiniStore &s = fresh();
        for (uint32_t i = 11; i < 30; ++i) scribble(s, i, 1);
        ASSERT_TRUE(s.Checkpoint());
        const uint32_t before = file_pages(path);
        ASSERT_GT(before, 65u);
        Captured out;
        g_truncate_fault = op;
        osf_fault_hook = fail_truncation;
        s.log()->Truncate();
        osf_fault_hook = nullptr;
        EXPECT_TRUE(s.db().failed.load()) << "the database stops";
        EXPECT_TRUE(out.has(path.c_str())) << "the report names the file";
        if (op == OSF_FAULT_SIZE) {
            EXPECT_TRUE(out.has("201846"));
        }
        EXPECT_EQ(file_pages(path), before) << "the file was not cut";
        EXPECT_EQ(s.file()->allocated_pages(), before);
        reopen();
        EXPECT_TRUE(store->log() != nullptr && !store->log()->damaged());
    }
}

// The end of a checkpoint whose last write or sync fails (a failed write, a
// short write or a failed sync, at each call the end makes): the end
// answers false, the checkpoint counter stays where it was, the database
// is failed, and a reopen restores the pages of a checkpoint: the previous
// one, or the failed one when its information page reached the file.
struct EndFault {
    int op = 0;        // OSF_FAULT_WRITE or OSF_FAULT_SYNC
    bool short_write = false;
    int fail_at = 0;   // the call of op that fails (1 the first)
    std::atomic<int> calls{0};
};
EndFault g_end_fault;
int fail_end(int op, const OSFile *, uint64_t, uint32_t length) {
    if (op != g_end_fault.op || ++g_end_fault.calls != g_end_fault.fail_at) return 0;
    return g_end_fault.short_write ? int(OSF_FAULT_SHORT | (length / 2)) : EIO;
}

TEST_F(CkptLogTest, AFailedLastWriteOrSyncFailsTheCheckpointAndKeepsItsCounter) {
    const struct {
        const char *name;
        int op;
        bool short_write;
    } faults[] = {{"failed write", OSF_FAULT_WRITE, false},
                  {"short write", OSF_FAULT_WRITE, true},
                  {"failed sync", OSF_FAULT_SYNC, false}};
    for (const auto &f : faults) {
        for (int at = 1;; ++at) {
            SCOPED_TRACE(std::string(f.name) + " at call " + std::to_string(at));
            MiniStore &s = fresh();
            for (uint32_t i = 11; i < 20; ++i) scribble(s, i, 1);
            std::vector<uint8_t> expected;
            ASSERT_TRUE(s.Checkpoint(&expected));
            const uint64_t last = s.log()->last_checkpoint_counter();
            for (uint32_t i = 15; i < 25; ++i) scribble(s, i, 2);
            // The checkpoint up to its end, by hand.
            s.log()->Commit();
            s.log()->BeginCheckpoint();
            const std::vector<uint8_t> at_failed_begin = s.State(65);
            for (uint32_t i = 0; i < 65; ++i) ASSERT_TRUE(s.Write(i));
            ASSERT_TRUE(s.file()->Flush());
            Captured out;
            g_end_fault.op = f.op;
            g_end_fault.short_write = f.short_write;
            g_end_fault.fail_at = at;
            g_end_fault.calls = 0;
            osf_fault_hook = fail_end;
            const bool ended = s.log()->EndCheckpoint();
            osf_fault_hook = nullptr;
            if (g_end_fault.calls.load() < at) {
                // The end makes fewer calls: every one of them was tried.
                EXPECT_TRUE(ended);
                EXPECT_GT(at, 1) << "the end wrote and synced nothing";
                break;
            }
            EXPECT_FALSE(ended) << "the checkpoint is not done";
            EXPECT_EQ(s.log()->last_checkpoint_counter(), last) << "the counter stays";
            EXPECT_TRUE(s.db().failed.load()) << "the database stops";
            EXPECT_TRUE(out.has(path.c_str())) << "the report names the file";
            MiniStore &r = reopen();
            ASSERT_TRUE(r.log() != nullptr && !r.log()->damaged()) << (r.log() ? r.log()->damage() : "");
            // Every page was written and synced before the end: when the
            // information page reached the file all the same (its sync
            // failed, or a short write got its first record out), the
            // failed checkpoint's pages are a consistent state too.
            const std::vector<uint8_t> now = r.Snapshot(65);
            EXPECT_TRUE(now == expected || now == at_failed_begin) << "the pages of one of the checkpoints";
        }
    }
}

// Growth of the data part over the log area: the used log regions below the
// new end move above it first (or the whole log moves), and after a crash
// the moved pre-images still restore the pages.
TEST_F(CkptLogTest, GrowthMovesPreImagesOutOfTheNewDataPages) {
    struct Case {
        uint32_t changed;  // pre-images before the growth
        uint32_t request;  // pages asked of Grow
    } cases[] = {{24, 1}, {6, 40}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        MiniStore &s = fresh();
        const std::vector<uint8_t> at_open = s.Snapshot(65);
        for (uint32_t i = 0; i < c.changed; ++i) {
            scribble(s, 11 + i, 1);
            ASSERT_TRUE(s.Write(11 + i));
        }
        const uint32_t end_before = s.log()->regions().Page(s.log()->regions().count - 1);
        ASSERT_TRUE(s.file()->Grow(c.request, true));
        const uint32_t count = s.page_count();
        EXPECT_GT(count, 65u);
        const LogRegionList &r = s.log()->regions();
        EXPECT_GE(r.Page(0), count) << "no log region below the data pages";
        if (count >= end_before) {
            EXPECT_EQ(r.Page(0), count) << "the whole log moved to the new end";
        }
        EXPECT_GE(s.log()->stats.pages_moved.load(), 1u);
        // New data pages are formatted pages.
        std::vector<uint8_t> img(kPageSize);
        for (uint32_t i = 65; i < count; ++i) {
            ASSERT_TRUE(s.file()->ReadPage(i, img.data(), false)) << i;
            EXPECT_EQ(page_usage(img.data()), PAGE_USAGE_NEW);
        }
        // More changes after the growth, then a crash.
        scribble(s, 50, 2);
        ASSERT_TRUE(s.Write(50));
        MiniStore &r2 = reopen();
        EXPECT_EQ(r2.Snapshot(65), at_open);
    }
}

// Savers and committing flushers on several threads: every pre-image lands
// in its own log page and the crash restores every page.
TEST_F(CkptLogTest, ConcurrentSaversAndFlushers) {
    MiniStore &s = fresh(201);
    const std::vector<uint8_t> at_open = s.Snapshot(201);
    for (uint32_t i = 0; i < 201; ++i) s.Load(i);
    constexpr int kThreads = 4;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (uint32_t round = 1; round <= 3; ++round)
                for (uint32_t i = 11 + uint32_t(t); i < 201; i += kThreads) {
                    if (i == CKPT_INFO_PAGE) continue;
                    scribble(s, i, round);
                    if (!s.Write(i)) failures.fetch_add(1);
                }
        });
    std::thread committer([&] {
        while (!stop.load()) s.log()->Commit();
    });
    for (auto &t : threads) t.join();
    stop = true;
    committer.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(s.log()->regions().UsedPages(false), 190u) << "one pre-image per changed page";
    MiniStore &r2 = reopen();
    EXPECT_EQ(r2.Snapshot(201), at_open);
}

TEST_F(CkptLogTest, NumberedFailures) {
    EXPECT_DEATH(
        {
            err_set_fatal_action(ERR_FATAL_ABORT);
            MiniStore &s = fresh();
            s.log()->Flush(5, true);
        },
        "201802");
    EXPECT_DEATH(
        {
            err_set_fatal_action(ERR_FATAL_ABORT);
            MiniStore &s = fresh();
            scribble(s, 20, 1);
            s.log()->Truncate();
        },
        "201809");
    EXPECT_DEATH(
        {
            err_set_fatal_action(ERR_FATAL_ABORT);
            MiniStore &s = fresh();
            scribble(s, 21, 1);
            DbFileDatabase other;
            DatabaseFile stranger(&other, 0);
            s.log()->DeferFree(&stranger, 20);
            s.log()->Commit();
            s.log()->ProcessDeferredFrees();
        },
        "201861");
    EXPECT_DEATH(
        {
            err_set_fatal_action(ERR_FATAL_ABORT);
            MiniStore &s = fresh();
            Page &p = s.Load(20);
            s.log()->SavePreImage(&p.entry, false);  // never marked changed
        },
        "201805");
}

}  // namespace
