// The page cache under real tasks: reads through to a database-like file and
// hits afterwards, one read for many tasks asking for the same absent page,
// shared and exclusive latches excluding each other under a stress run with
// replacement, pinned heap pages never replaced, no-wait answers, and the
// fatal refusals (another database's page, a page whose number does not
// match, with its dump) checked in forked children; a byte flipped on disk
// reported by the database file and never handed out as page data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "engine/store/cache_create.h"
#include "engine/store/cache_read.h"
#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/page_cache.h"
#include "tests/engine/page_cache/cache_fixture.h"
#include "tests/support/captured_output.h"
#include "tests/support/test_files.h"
#include "utils/messages/msg_output.h"
#include "utils/streams/output_router.h"
#include "utils/tasking/task.h"

namespace {

using namespace cache_test;

TEST_F(PageCache, ReadsOnceThenHits) {
    // Room for every page beside the free ring's reserve, so nothing is replaced.
    cache_destroy();
    // The fixture's cache has 16 unpinned entries, as PinnedPagesAreNeverReplaced counts them, so
    // it is rebuilt larger here. A replaced page would be read twice and upset the exact read
    // counts below.
    ASSERT_NE(cache_create(kPageSize, 64), nullptr);
    uint32_t before = cache_physical_reads();
    for (int round = 0; round < 2; ++round) {
        for (uint32_t p = 0; p < 10; ++p) {
            // The round number doubles as the shared argument, so round 0 reads the pages in under
            // exclusive holds and round 1 must hit them under shared ones.
            CacheInfo *e = cache_get_page(p, kDb, round, 0, 0);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(page_stored_number(e->image), p);
            EXPECT_EQ(e->image[100], uint8_t(p * 7));
            EXPECT_EQ(e->state, uint32_t(CACHE_STATE_NORMAL));
            cache_release_page(e);
        }
    }
    EXPECT_EQ(cache_physical_reads() - before, 10u) << "the second round is served from the cache";
    EXPECT_EQ(g_cache_impl->counters.file, 10u);
    CacheInfo *e = g_cache->FindCachedPage(4, kDb);
    ASSERT_NE(e, nullptr);
    // The lookup hands back a held entry. Discarding takes the page away but not the hold, so the
    // release must still follow.
    EXPECT_EQ(g_cache->DiscardEntry(e), 0);
    cache_release_page(e);
    EXPECT_EQ(g_cache->FindCachedPage(4, kDb), nullptr);
    e = cache_get_page(4, kDb, 1, 0, 0);
    // The total of 11 is the first ten reads plus this one, which also shows that the failed
    // lookup of page 4 read nothing.
    EXPECT_EQ(cache_physical_reads() - before, 11u) << "a discarded page is read again";
    cache_release_page(e);
}

TEST_F(PageCache, ManyTasksAskingForOneAbsentPageCauseOneRead) {
    constexpr int kTasks = 4;
    constexpr uint32_t kPages = 40;
    for (int shared_mix = 0; shared_mix < 2; ++shared_mix) {
        cache_destroy();
        ASSERT_NE(cache_create(kPageSize, 64), nullptr);  // nothing is replaced during the run
        uint32_t before = cache_physical_reads();
        // The arrival count is not reset between pages: with four tasks, page 0 opens at 4
        // arrivals and page 1 at 8. A task adds one per page, so none can run ahead.
        std::atomic<uint32_t> arrived{0}, bad{0};
        std::vector<Runner> runners(kTasks);
        for (int t = 0; t < kTasks; ++t) {
            runners[t].fn = [&, t] {
                for (uint32_t p = 0; p < kPages; ++p) {
                    // Everybody starts on the same page at about the same moment.
                    arrived.fetch_add(1);
                    while (arrived.load() < (p + 1) * kTasks) {
                    }
                    // In the first pass all tasks ask shared. In the second, tasks 1 and 3 ask
                    // shared and 0 and 2 exclusive, so the single read must hold for mixed askers
                    // too.
                    int shared = shared_mix ? (t & 1) : 1;
                    CacheInfo *e = cache_get_page(p, kDb, shared, 0, 0);
                    // Byte 100 holds the page number times 7, cut to eight bits: page 37 gives
                    // 259, stored as 3. Failures are counted, not asserted, because a task that
                    // returned early would stop adding arrivals and leave the others spinning.
                    if (!e || page_stored_number(e->image) != p || e->image[100] != uint8_t(p * 7)) bad.fetch_add(1);
                    if (e) cache_release_page(e);
                }
            };
        }
        run_tasks(runners);
        EXPECT_EQ(bad.load(), 0u);
        // Four tasks asked for each of 40 absent pages at once: one read each.
        EXPECT_EQ(cache_physical_reads() - before, kPages) << "mix " << shared_mix;
    }
}

// Waits (bounded) until a task has registered as waiting on the entry.
bool wait_for_waiter(CacheInfo *e) {
    // At one millisecond a turn this gives up after about two minutes, so a waiter that does not
    // register fails the caller's assertion and does not hang the test.
    for (int i = 0; i < 120000; ++i) {
        if ((__atomic_load_n(&e->reference, __ATOMIC_ACQUIRE) & CACHE_REF_WAITERS) != 0) return true;
        usleep(1000);
    }
    return false;
}

TEST_F(PageCache, SecondAskerWaitsForTheFirstReadInsteadOfReadingAgain) {
    for (int shared : {0, 1}) {
        // Pages 20 and 21 give each pass a page of its own, still absent from the cache. The state
        // check below depends on that.
        uint32_t page = 20 + shared;
        uint32_t before = cache_physical_reads();
        // The first half of a get: the new entry is linked and latched, not yet read.
        CacheInfo *first = cache_find_entry(page, kDb, 0, 0);
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(first->state, uint32_t(CACHE_STATE_NEW));
        std::atomic<CacheInfo *> got{nullptr};
        std::atomic<int> right{0};
        std::vector<Runner> second(1);
        second[0].fn = [&] {
            CacheInfo *e = cache_get_page(page, kDb, shared, 0, 0);
            right.store(e && page_stored_number(e->image) == page && e->image[100] == uint8_t(page * 7));
            got.store(e);
            if (e) cache_release_page(e);
        };
        // The asker is started by hand, not through run_tasks, because this thread must go on to
        // finish the read while the asker is blocked.
        ASSERT_NE(tsk_create_thread_task(run_entry, reinterpret_cast<uintptr_t>(&second[0]), 256 * 1024, "asker"),
                  nullptr);
        ASSERT_TRUE(wait_for_waiter(first)) << "the second asker waits on the new entry";
        // The asker is known to be waiting and the entry is still latched, so an answer already
        // stored here would mean it was given an image not yet read.
        EXPECT_EQ(got.load(), nullptr);
        // This is the second half of the get, done under the latch that cache_find_entry took.
        // Releasing before it would let the asker in ahead of the data.
        cache_read_in(first, 0, 0);
        cache_release_page(first);
        wait_tasks(second);
        EXPECT_EQ(got.load(), first);
        EXPECT_TRUE(right.load());
        EXPECT_EQ(cache_physical_reads() - before, 1u) << "shared " << shared;
    }
}

TEST_F(PageCache, WaiterOfADiscardedEntryReadsThePageAfresh) {
    // The exclusive hold is what makes the shared asker below wait. The read count is taken
    // afterwards, so the one read expected at the end is the waiter's own.
    CacheInfo *e = cache_get_page(9, kDb, 0, 0, 0);
    ASSERT_NE(e, nullptr);
    uint32_t before = cache_physical_reads();
    std::atomic<int> right{0};
    std::vector<Runner> waiter(1);
    waiter[0].fn = [&] {
        CacheInfo *w = cache_get_page(9, kDb, 1, 0, 0);
        right.store(w && page_stored_number(w->image) == 9 && w->image[100] == uint8_t(9 * 7));
        if (w) cache_release_page(w);
    };
    ASSERT_NE(tsk_create_thread_task(run_entry, reinterpret_cast<uintptr_t>(&waiter[0]), 256 * 1024, "waiter"),
              nullptr);
    ASSERT_TRUE(wait_for_waiter(e));
    uint32_t free_before = g_cache_impl->counters.free;
    g_cache->DiscardEntry(e);
    // With a waiter registered, the discard must not put the entry on the free list, where it
    // could be taken for another page while the waiter still refers to it. State and free count
    // therefore stay as they were.
    EXPECT_EQ(e->state, uint32_t(CACHE_STATE_NORMAL)) << "kept for its waiter";
    EXPECT_EQ(g_cache_impl->counters.free, free_before);
    cache_release_page(e);
    wait_tasks(waiter);
    EXPECT_TRUE(right.load());
    EXPECT_EQ(cache_physical_reads() - before, 1u);
    EXPECT_EQ(tsk_rwlock_state(&e->latch), RW_FREE);
}

TEST_F(PageCache, LatchesExcludeUnderStressWithReplacement) {
    constexpr int kTasks = 6;
    constexpr int kOps = 3000;
    std::atomic<uint32_t> violations{0}, misses{0};
    std::vector<Runner> runners(kTasks);
    for (int t = 0; t < kTasks; ++t) {
        runners[t].fn = [&, t] {
            // Each task starts from its own fixed seed, so the page sequences differ between tasks
            // but repeat from run to run.
            uint32_t seed = 12345u + t * 977u;
            for (int i = 0; i < kOps; ++i) {
                seed = seed * 1103515245u + 12345u;
                uint32_t p = (seed >> 8) % 30;  // more pages than entries: pages are replaced
                // Two bits of the seed decide the hold: three values of four ask shared and one
                // asks exclusive.
                int shared = (seed >> 20) % 4 != 0;
                CacheInfo *e = cache_get_page(p, kDb, shared, 0, 0);
                if (!e) {
                    misses.fetch_add(1);
                    continue;
                }
                if (page_stored_number(e->image) != p) violations.fetch_add(1);
                // Byte 200 is zero in a page nobody is writing, and a writer keeps 1 to 6 there
                // while it holds the latch. Volatile makes the compiler load it again after the
                // yield.
                volatile uint8_t *mark = e->image + 200;
                if (shared) {
                    if (*mark != 0) violations.fetch_add(1);  // a writer is inside
                    sched_yield();
                    if (*mark != 0) violations.fetch_add(1);
                } else {
                    // A nonzero mark here means another writer is inside. The second look, after
                    // the yield, catches one that came in later and changed or cleared the mark.
                    // It must be zero again before the release, or the next holder would count a
                    // violation.
                    if (*mark != 0) violations.fetch_add(1);
                    *mark = static_cast<uint8_t>(t + 1);
                    sched_yield();
                    if (*mark != t + 1) violations.fetch_add(1);
                    *mark = 0;
                }
                cache_release_page(e);
            }
        };
    }
    run_tasks(runners);
    EXPECT_EQ(violations.load(), 0u);
    EXPECT_EQ(misses.load(), 0u);
    // Without replacements the run would not have tested latches on entries that change pages, so
    // a pass needs at least one.
    EXPECT_GT(g_cache_impl->counters.replacements, 0u);
    for (uint32_t i = 0; i < g_cache_impl->entry_count; ++i)
        EXPECT_EQ(tsk_rwlock_state(&g_cache_impl->entries[i].latch), RW_FREE) << "entry " << i;
}

TEST_F(PageCache, PinnedPagesAreNeverReplaced) {
    std::vector<CacheInfo *> pinned;
    for (int i = 0; i < 10; ++i) {
        CacheInfo *e = nullptr;
        void *image = g_cache->AllocHeapPage(&e);
        ASSERT_EQ(image, e->image);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(image) % kPageSize, 0u) << "images are page aligned";
        // Each pinned page gets its own fill, 0xC0 to 0xC9, so an image overwritten or swapped
        // with another shows up in the check after the run.
        memset(image, 0xC0 + i, kPageSize);
        pinned.push_back(e);
    }
    EXPECT_EQ(g_cache->UnpinnedPageCount(), 6u);
    // Many more pages than the six unpinned entries, from several tasks.
    std::atomic<uint32_t> bad{0};
    std::vector<Runner> runners(3);
    for (int t = 0; t < 3; ++t) {
        runners[t].fn = [&, t] {
            for (uint32_t i = 0; i < 300; ++i) {
                // Since 7 and 40 share no factor, each task walks through all 40 pages in every 40
                // steps. Task 1 starts at 13, then goes to 20 and 27.
                uint32_t p = (i * 7 + t * 13) % 40;
                CacheInfo *e = cache_get_page(p, kDb, 1, 0, 0);
                if (!e || page_stored_number(e->image) != p) bad.fetch_add(1);
                if (e) cache_release_page(e);
            }
        };
    }
    run_tasks(runners);
    EXPECT_EQ(bad.load(), 0u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(pinned[i]->state, uint32_t(CACHE_STATE_PINNED));
        for (uint32_t b = 0; b < kPageSize; b += 511) ASSERT_EQ(pinned[i]->image[b], uint8_t(0xC0 + i)) << i;
        g_cache->FreeHeapPage(pinned[i]);
    }
    EXPECT_EQ(g_cache->UnpinnedPageCount(), 16u);
    EXPECT_EQ(g_cache_impl->counters.allocated, 0u);
}

TEST_F(PageCache, NoWaitAnswersNoneWhileAnotherTaskHoldsTheLatch) {
    std::atomic<int> held{0}, go{0};
    // The answers start at 1 so that a null result can be told from an ask that did not happen.
    std::atomic<uintptr_t> answer_excl{1}, answer_shared{1};
    std::vector<Runner> holder(1), asker(1);
    holder[0].fn = [&] {
        CacheInfo *e = cache_get_page(2, kDb, 0, 0, 0);
        held.store(1);
        while (!go.load()) usleep(1000);
        cache_release_page(e);
    };
    asker[0].fn = [&] {
        while (!held.load()) usleep(1000);
        // The holder lets go only after both asks are done, so an ask that waited would hang the
        // test.
        answer_excl = reinterpret_cast<uintptr_t>(cache_get_page(2, kDb, 0, 1, 0));
        answer_shared = reinterpret_cast<uintptr_t>(cache_get_page(2, kDb, 1, 1, 0));
        go.store(1);
    };
    std::vector<Runner> both(2);
    both[0].fn = holder[0].fn;
    both[1].fn = asker[0].fn;
    run_tasks(both);
    EXPECT_EQ(answer_excl.load(), 0u);
    EXPECT_EQ(answer_shared.load(), 0u);
    CacheInfo *e = cache_get_page(2, kDb, 1, 1, 0);
    ASSERT_NE(e, nullptr) << "free again once released";
    cache_release_page(e);
}

TEST_F(PageCache, MismatchedPageNumberTolerantMarksStrictStopsAndDumps) {
    CacheInfo *e = cache_get_page(kFilePages - 1, kDb, 0, 0, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->flags & CACHE_FLAG_NUMBER_MISMATCH);
    EXPECT_EQ(page_stored_number(e->image), kFilePages - 1) << "header rewritten from the entry";
    // The tolerant entry is dropped so that the strict read below goes to the file again and does
    // not find this marked image in the cache.
    EXPECT_EQ(g_cache->DiscardEntry(e), 0);
    cache_release_page(e);
    // The child's memory is lost when it dies, but the dump it wrote stays on disk, where the
    // parent can check it. Under req_run_under_frame, a strict read of this page fails the request
    // with entry 529 and does not end the process.
    EXPECT_DEATH(cache_get_page(kFilePages - 1, kDb, 1, 0, 0), "101412");
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/assert.dmp").c_str(), &st), 0) << "the image was dumped beside the database";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PageCache, AByteFlippedOnDiskIsReportedNeverReturned) {
    constexpr uint32_t kDamaged = 12;
    ASSERT_TRUE(flip_byte_on_disk(path_, off_t(kDamaged) * kPageSize + 300, 0x10));

    CacheInfo *e = nullptr;
    {
        Captured out;
        e = cache_get_page(kDamaged, kDb, 0, 0, 1);
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(out.has("200502")) << "the file reports the checksum failure";
        EXPECT_EQ(e->file, file_);
        // The check starts past the header, which a tolerant read rewrites from the entry and
        // which therefore need not be zero.
        for (uint32_t i = 24; i < kPageSize; ++i) ASSERT_EQ(e->image[i], 0) << "damaged bytes left at " << i;
        EXPECT_TRUE(e->flags & CACHE_FLAG_NUMBER_MISMATCH)
            << "a tolerant reader learns the page is not what it asked for";
        cache_release_page(e);

        // The strict read of page 11 must leave this count unchanged, which ties the earlier
        // report to page 12 alone.
        size_t reports = out.lines.size();
        e = cache_get_page(kDamaged - 1, kDb, 1, 0, 0);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->file, file_);
        EXPECT_EQ(page_stored_number(e->image), kDamaged - 1);
        EXPECT_EQ(e->image[100], uint8_t((kDamaged - 1) * 7)) << "the page beside it is intact";
        EXPECT_FALSE(e->flags & CACHE_FLAG_NUMBER_MISMATCH);
        EXPECT_EQ(out.lines.size(), reports) << "an intact page is read without a report";
        cache_release_page(e);
    }

    // Page 0 with no file to read it from: a zero image would carry its
    // number, yet the read is still answered as failed.
    cache_forget_file(file_);
    e = cache_get_page(0, kDb, 0, 0, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->flags & CACHE_FLAG_NUMBER_MISMATCH);
    EXPECT_EQ(e->image[100], 0);
    EXPECT_EQ(e->file, nullptr);
    // Page 0 must leave the cache, or the strict read in the child could find this entry and not
    // try the missing file.
    EXPECT_EQ(g_cache->DiscardEntry(e), 0);
    cache_release_page(e);
    EXPECT_DEATH(cache_get_page(0, kDb, 1, 0, 0), "101412");
    struct stat st;
    EXPECT_NE(stat((dir_ + "/assert.dmp").c_str(), &st), 0) << "no dump of an image that was never read";
}

TEST_F(PageCache, PageOfAnotherDatabaseIsRefused) {
    // Page 1 is intact and its file is known. Only the current database differs from the one asked
    // for, so the refusal can come from nothing else.
    g_current_db = kDb + 1;
    EXPECT_DEATH(cache_get_page(1, kDb, 1, 0, 0), "101417");
}

}  // namespace
