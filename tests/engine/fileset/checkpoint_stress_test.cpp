// Checkpoints beside allocation, with real task threads: allocator tasks
// take pages of dbspace 0 and of dbspace 1, change them as writers do (the
// first change of an interval records the file's open flag in the main
// header), give them back at once or after the next checkpoint and grow
// the files, while the test's own task runs whole checkpoints (begin, the
// cache's writes, end: open flags cleared) in a loop. Nothing may wait
// forever (a watchdog ends the program with a message); afterwards every
// page is free in the map exactly when no task holds it, and the database
// closes cleanly and opens again with the same free pages.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/store/alloc_map.h"
#include "engine/store/cache_read.h"
#include "engine/store/fileset.h"
#include "engine/store/tarrow_store.h"
#include "tests/engine/alloc_map/task_runner.h"
#include "tests/engine/fileset/store_fixture.h"

namespace {

using store_file_test::Runner;
using store_file_test::start_task_bodies;
using store_file_test::wait_task_bodies;

constexpr uint32_t kMainPages = 41;  // pages 11-40 free in the main file's map
constexpr uint32_t kMaxIndex = 1u << 15;
constexpr int kAllocators = 4;
constexpr int kRounds = 1500;
// The watchdog's bound: far beyond what the work takes even emulated on
// two loaded cores, and still inside a test program's time.
constexpr int kWatchdogSeconds = 90;

class CheckpointStress : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        // The main file's page 1 is its allocation map: the system pages
        // 2-10 taken, the data pages above them free.
        main_path = make_file(0, "main.odb", kMainPages, [](uint32_t i, uint8_t *page) {
            if (i != 1) return;
            map_format_page(page, kStorePageSize, page_number_make(0, 1));
            for (uint32_t p = MAP_FIRST_ALLOCATABLE; p < kMainPages; ++p)
                map_give(page, map_pages_per_map(kStorePageSize), p - 1);
        });
        make_cache(2048);
        ASSERT_FALSE(osf_failed(tarrow_store()->OpenMainFiles(&db, main_path.c_str())));
        finish_recovery(&db);
        ASSERT_FALSE(osf_failed(fileset_create_dbspace(&db, "space1.odb", 1)));
        for (auto &space : owner) {
            space.reset(new std::atomic<int>[kMaxIndex]);
            for (uint32_t i = 0; i < kMaxIndex; ++i) space[i].store(-1);
        }
    }
    void TearDown() override {
        db.unclean_close_allowed = true;
        fileset_delete_all(&db);
        fileset_free_all(&db);
        StoreFixture::TearDown();
    }
    // One whole checkpoint of the files, as the server's checkpoint runs it.
    void checkpoint() {
        if (fileset_checkpoint_begin(&db)) {
            flush_pages();
            fileset_checkpoint_end(&db);
        }
    }
    // Changes a page as a writer does: latched exclusive, the change rule,
    // a byte written.
    bool change(a_page_number pn, uint8_t value) {
        CacheInfo *e = cache_get_page(pn, db.database_number, 0, 0, 0);
        if (!e) return false;
        cache_note_page_change(e);
        e->image[300] = value;
        cache_release_page(e);
        return true;
    }
    // A clean close (open flags cleared, the header written), then both
    // files open again.
    void close_and_reopen() {
        for (uint32_t d : {1u, 0u}) tarrow_store()->RecordFileOpen(&db, fileset_find(&db, d), false);
        flush_pages();
        tarrow_store()->CloseAllFiles(&db);
        fileset_free_all(&db);
        cache_destroy();
        make_cache(2048);
        ASSERT_FALSE(osf_failed(tarrow_store()->OpenMainFiles(&db, main_path.c_str())));
        finish_recovery(&db);
        ASSERT_FALSE(osf_failed(fileset_open_dbspace(&db, "space1.odb", 1)));
    }
    // The pages of a file the map counts as free.
    static std::vector<bool> free_pages(IDatabaseFile *f) {
        std::vector<bool> free(f->published_page_count());
        for (uint32_t i = 0; i < free.size(); ++i) free[i] = f->IsPageFree(f->first_page_number() | i);
        return free;
    }

    // owner[d][i]: the allocator holding page i of dbspace d, or -1.
    std::unique_ptr<std::atomic<int>[]> owner[2];
};

TEST_F(CheckpointStress, AllocationBesideCheckpointsNeverHangsAndKeepsTheMapExact) {
    IDatabaseFile *files[2] = {fileset_find(&db, 0), fileset_find(&db, 1)};
    ASSERT_TRUE(files[0] && files[1]);
    std::atomic<int> errors{0}, twice{0}, allocators_left{kAllocators}, checkpoints{0};
    std::vector<Runner> runners(kAllocators);
    for (int t = 0; t < kAllocators; ++t) {
        runners[t].fn = [&, t] {
            std::vector<a_page_number> held;
            uint32_t seed = 4242u + uint32_t(t) * 7919u;
            for (int r = 0; r < kRounds; ++r) {
                seed = seed * 1103515245u + 12345u;
                const uint32_t d = (seed >> 20) & 1;
                IDatabaseFile *f = files[d];
                const uint32_t n = 1 + (seed >> 16) % 6;
                std::vector<a_page_number> got(n);
                if (f->AllocatePages(PAGE_USAGE_TABLE, nullptr, n, got.data(), 0) != n) {
                    errors.fetch_add(1);
                    continue;
                }
                for (a_page_number pn : got) {
                    int none = -1;
                    const uint32_t i = page_number_index(pn);
                    if (page_number_dbspace(pn) != d || i >= kMaxIndex ||
                        !owner[d][i].compare_exchange_strong(none, t)) {
                        twice.fetch_add(1);
                        continue;
                    }
                    if (!change(pn, uint8_t(r))) errors.fetch_add(1);
                    held.push_back(pn);
                }
                // Give back about half of what is held, at once or after
                // the next checkpoint.
                while (held.size() > 16 || (!held.empty() && (seed & 2))) {
                    const a_page_number pn = held.back();
                    held.pop_back();
                    owner[page_number_dbspace(pn)][page_number_index(pn)].store(-1);
                    files[page_number_dbspace(pn)]->FreePage(pn, (seed & 4) != 0);
                    seed = seed * 1103515245u + 12345u;
                }
                if (r % 25 == 24 && !fileset_grow(&db, d, 8, true)) errors.fetch_add(1);
            }
            allocators_left.fetch_sub(1);
        };
    }
    // A stuck store lock leaves tasks that hold it: no teardown could run,
    // so the watchdog reports and ends the program.
    std::mutex watch_lock;
    std::condition_variable watch_cv;
    bool finished = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> guard(watch_lock);
        if (watch_cv.wait_for(guard, std::chrono::seconds(kWatchdogSeconds), [&] { return finished; })) return;
        fprintf(stderr,
                "watchdog: allocation beside checkpoints did not finish within %d s (%d allocators left, "
                "%d checkpoints done): the free-map lock, a map page latch and the main header latch "
                "wait on each other\n",
                kWatchdogSeconds, allocators_left.load(), checkpoints.load());
        fflush(stderr);
        _exit(1);
    });
    // This task (a worker, as the server's checkpoint is) runs whole
    // checkpoints until the allocators are done.
    const bool started = start_task_bodies(runners, "ckpt-stress");
    while (started && allocators_left.load() > 0) {
        checkpoint();
        checkpoints.fetch_add(1);
    }
    const bool all_done = started && wait_task_bodies(runners, 2 * 1000 * kWatchdogSeconds);
    {
        std::lock_guard<std::mutex> guard(watch_lock);
        finished = true;
    }
    watch_cv.notify_all();
    watchdog.join();
    ASSERT_TRUE(all_done) << "the allocator tasks did not finish";
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(twice.load(), 0) << "a page was handed out while another task held it";
    EXPECT_GT(checkpoints.load(), 1) << "checkpoints ran beside the allocation";

    // Two last checkpoints let the deferred frees go; then the map says free
    // exactly for the allocatable pages nobody holds, and the reopen below
    // (which returns to the last checkpoint) gives the same whole map. A
    // file grown past one map page's reach has a second map page (at index
    // D + 1), which is in use and never handed out.
    checkpoint();
    checkpoint();
    const uint32_t per_map = map_pages_per_map(kStorePageSize);
    std::vector<bool> before[2];
    for (uint32_t d = 0; d < 2; ++d) {
        before[d] = free_pages(files[d]);
        EXPECT_GT(before[d].size(), d == 0 ? kMainPages : 16u) << "dbspace " << d << " grew";
        for (uint32_t i = MAP_FIRST_ALLOCATABLE; i < before[d].size(); ++i) {
            const bool map_page = map_is_map_position(i, per_map);
            ASSERT_EQ(before[d][i], !map_page && owner[d][i].load() < 0)
                << "dbspace " << d << " page " << i << (map_page ? " (a map page)" : "");
        }
        EXPECT_EQ(files[d]->CountFreePages(),
                  uint32_t(std::count(before[d].begin() + MAP_FIRST_ALLOCATABLE, before[d].end(), true)))
            << "dbspace " << d;
    }
    // The end of a checkpoint changes the main header, which records dbspace
    // 0's flag anew; a dbspace nobody changed since has its flag cleared.
    EXPECT_FALSE(fileset_open_flag_set(&db, page_number_make(1, 0))) << "the checkpoint cleared dbspace 1's flag";

    // A clean close (open flags cleared, the header written), then the files
    // open again with the same free pages.
    close_and_reopen();
    if (HasFatalFailure()) return;
    for (uint32_t d = 0; d < 2; ++d) {
        IDatabaseFile *f = fileset_find(&db, d);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(free_pages(f), before[d]) << "dbspace " << d << " after reopening";
    }
}

// The window the stress above hits now and then, held open: a page freed
// for the next checkpoint while a checkpoint runs for its file (after the
// file's waiting pages went back, while another task holds the file's
// header latched) is given back by the next checkpoint. Before, the
// checkpoint cleared the file's changed mark after that free, the later
// checkpoints passed the file by, and a close forgot the page.
TEST_F(CheckpointStress, APageFreedWhileItsFileIsCheckpointedGoesBackAtTheNextCheckpoint) {
    IDatabaseFile *f = fileset_find(&db, 1);
    ASSERT_NE(f, nullptr);
    a_page_number got[2] = {0, 0};
    ASSERT_EQ(f->AllocatePages(PAGE_USAGE_TABLE, nullptr, 2, got, 0), 2u);
    for (a_page_number pn : got) ASSERT_TRUE(change(pn, 1));
    checkpoint();
    checkpoint();
    f->FreePage(got[0], false);
    ASSERT_EQ(f->DeferredFreeCount(), 1u);
    std::atomic<int> latched{0}, errors{0};
    std::vector<Runner> runners(1);
    runners[0].fn = [&] {
        CacheInfo *header = cache_get_page(page_number_make(1, 0), db.database_number, 1, 0, 0);
        if (!header) errors.fetch_add(1);
        latched.store(1);
        // The checkpoint gives the first page back, then waits for the
        // header: the second page is freed in that window.
        int polls = 0;
        while (f->DeferredFreeCount() != 0 && ++polls < 240000) usleep(500);
        if (polls >= 240000) errors.fetch_add(1);
        f->FreePage(got[1], false);
        if (header) cache_release_page(header);
    };
    ASSERT_TRUE(start_task_bodies(runners, "header-holder"));
    while (!latched.load()) usleep(500);
    checkpoint();
    ASSERT_TRUE(wait_task_bodies(runners, 2 * 1000 * kWatchdogSeconds));
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(f->DeferredFreeCount(), 1u) << "the second page waits for the next checkpoint";
    checkpoint();
    EXPECT_EQ(f->DeferredFreeCount(), 0u) << "the next checkpoint took the file and gave the page back";
    EXPECT_TRUE(f->IsPageFree(got[1]));

    // A clean close and reopen keep it free.
    close_and_reopen();
    if (HasFatalFailure()) return;
    f = fileset_find(&db, 1);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->IsPageFree(got[0]));
    EXPECT_TRUE(f->IsPageFree(got[1])) << "after reopening";
}

}  // namespace
