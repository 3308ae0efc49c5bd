// Real crashes of a writer that allocates, changes and frees pages and
// takes checkpoints: a forked child opens the database through the facade
// and works at random (new pages, changes to the pages it holds, frees now
// or deferred, whole checkpoints) in a small cache, so pages and map pages
// are written out between checkpoints. At the start of every checkpoint
// the child saves every page of the file as the checkpoint fixes it, in a
// file named by the checkpoint's start counter, before the checkpoint can
// end. Once the child has written pages the parent kills it with SIGKILL a
// few milliseconds later, reads the last completed checkpoint's counter
// from the log's information page, reopens the database and compares every
// page in use -- the allocation map bit by bit included -- with that
// checkpoint's pages. The end of that recovery is the next cycle's
// checkpoint. The cycles run on one database; the second round is
// AES-encrypted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "engine/store/alloc_map.h"
#include "engine/store/fileset.h"
#include "engine/store/tarrow_store.h"
#include "tests/engine/fileset/checkpoint_snapshots.h"
#include "tests/engine/fileset/store_fixture.h"
#include "tests/support/killed_child.h"
#include "tests/support/test_files.h"

namespace {

using namespace ckpt_snap;

constexpr uint32_t kPages = 41;  // map page 1, pages 11-40 free
constexpr uint32_t kMarkOffset = 200;
constexpr uint32_t kMaxHeld = 48;

class AllocCrash : public StoreFixture {
protected:
    // A whole checkpoint; the pages it fixes are saved before it can end.
    void checkpoint_with_snapshot() {
        if (fileset_checkpoint_begin(&db) != 1) return;
        IDatabaseFile *main = fileset_find(&db, 0);
        save_snap(dir, db.checkpoint_log->checkpoint_start_counter(), snapshot(&db, main->page_count()));
        flush_pages();
        fileset_checkpoint_end(&db);
    }

    // The end of recovery is a checkpoint: its pages are saved (as the
    // comparison just found them) before the files close.
    void close_after_recovery(DbFileDatabase *d) {
        save_snap(dir, d->checkpoint_log->last_checkpoint_counter(), snapshot(d, fileset_find(d, 0)->page_count()));
        d->unclean_close_allowed = true;
        tarrow_store()->CloseAllFiles(d);
        tarrow_store()->FreeAllFiles(d);
        cache_destroy();
    }

    void mark(CacheInfo *e, uint32_t value) {
        for (uint32_t k = 0; k < 16; ++k) e->image[kMarkOffset + k] = uint8_t(value >> (k % 4 * 8)) ^ uint8_t(k);
    }

    [[noreturn]] void run_child(int fd, uint32_t seed) {
        IPhysicalStore *store = tarrow_store();
        if (osf_failed(store->OpenMainFiles(&db, main_path.c_str()))) _exit(2);
        finish_recovery(&db);
        IDatabaseFile *main = fileset_find(&db, 0);
        // Its own end of recovery may have been a checkpoint too.
        save_snap(dir, db.checkpoint_log->last_checkpoint_counter(), snapshot(&db, main->page_count()));
        std::vector<a_page_number> held;
        // The pages allocated when the child starts are its own again.
        for (uint32_t i = MAP_FIRST_ALLOCATABLE; i < main->page_count(); ++i)
            if (!map_is_map_position(i, map_pages_per_map(kStorePageSize)) && !main->IsPageFree(i)) held.push_back(i);
        if (write(fd, "R", 1) != 1) _exit(4);
        std::minstd_rand rng(seed);
        uint32_t value = seed;
        bool told = false;
        for (;;) {
            const uint32_t op = rng() % 100;
            if (op < 30 && held.size() < kMaxHeld) {
                CacheInfo *e = fileset_new_page(&db, 0, PAGE_USAGE_HEAP, 0xFFFFFFFFu);
                if (!e) _exit(5);
                mark(e, ++value);
                held.push_back(page_number_index(e->page));
                cache_release_page(e);
            } else if (op < 65 && !held.empty()) {
                CacheInfo *e = cache_get_page(held[rng() % held.size()], db.database_number, 0, 0, 0);
                if (!e) _exit(6);
                cache_note_page_change(e);
                mark(e, ++value);
                cache_release_page(e);
            } else if (op < 90 && !held.empty()) {
                const size_t k = rng() % held.size();
                const a_page_number pn = held[k];
                held[k] = held.back();
                held.pop_back();
                if (rng() % 2)
                    fileset_release_page(&db, pn, PAGE_USAGE_HEAP, 0xFFFFFFFFu);
                else
                    main->FreePage(pn, false);
            } else if (op < 96) {
                flush_pages();
                // Pages newer than the checkpoint may be on disk now.
                if (!told && write(fd, "W", 1) != 1) _exit(7);
                told = true;
            } else {
                checkpoint_with_snapshot();
            }
        }
    }
};

TEST_F(AllocCrash, EveryKilledWriterReopensAsItsLastCheckpoint) {
    // AES costs much more under emulation: fewer cycles of it.
    constexpr int kRounds = 2;
    constexpr int kCycles[kRounds] = {140, 40};
    int restoring = 0;  // cycles whose files held pages newer than the checkpoint
    uint32_t total_differing = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round == 1) encrypt("crash key");
        main_path = make_file(0, "alloc_crash" + std::to_string(round) + ".odb", kPages,
                              [](uint32_t i, uint8_t *page) { free_map_fill(kPages, i, page); });
        // The first checkpoint's pages; each cycle's recovery then saves the
        // pages of the checkpoint that ends it.
        make_cache(300);
        {
            DbFileDatabase first;
            test_db_record(&first, &settings, db.database_number, dir);
            ASSERT_FALSE(osf_failed(tarrow_store()->OpenMainFiles(&first, main_path.c_str())));
            finish_recovery(&first);
            close_after_recovery(&first);
        }
        std::mt19937 rng(20261215u + uint32_t(round));
        for (int cycle = 0; cycle < kCycles[round]; ++cycle) {
            SCOPED_TRACE("cycle " + std::to_string(cycle));
            make_cache(48);
            PipedChild child;
            ASSERT_TRUE(fork_piped_child(&child, [&](int fd) { run_child(fd, uint32_t(round * 1000 + cycle + 1)); }));
            const bool ready =
                wait_for_child_byte(child.from_child, 'R', 60000) && wait_for_child_byte(child.from_child, 'W', 60000);
            if (ready) usleep(useconds_t(rng() % 15000));
            int status = 0;
            ASSERT_EQ(kill_and_reap(&child, &status), child.pid);
            close_child_pipe(&child);
            ASSERT_TRUE(ready) << "the child opened, checkpointed and wrote pages (status " << status << ")";
            ASSERT_TRUE(ended_by_sigkill(status)) << status;
            cache_destroy();

            // What the crash left: the last completed checkpoint, and
            // whether the files hold pages written after it.
            uint64_t last = ~0ull;
            std::string expected;
            uint32_t n = 0;
            {
                DatabaseFile left(&db, 0);
                ASSERT_FALSE(osf_failed(left.Open(main_path.c_str(), O_RDONLY, nullptr, nullptr)));
                std::vector<uint8_t> img(kStorePageSize);
                if (left.ReadPage(CKPT_INFO_PAGE, img.data(), false))
                    last = ckpt_read_record(img.data(), CKPT_OFF_RECORD_A).last_checkpoint_counter;
                expected = read_file(snap_name(dir, last));
                n = uint32_t(expected.size() / kStorePageSize);
                bool newer = false;
                for (uint32_t i = 0; i < n && !newer; ++i) {
                    if (!compared_page(i) || !in_use(expected, i)) continue;
                    if (!left.ReadPage(i, img.data(), true)) continue;
                    mask(img.data());
                    newer = memcmp(img.data(), expected.data() + size_t(i) * kStorePageSize, kStorePageSize) != 0;
                }
                restoring += newer;
                left.Close(false);
            }
            ASSERT_GT(n, 0u) << "the pages of checkpoint " << last;

            make_cache(300);
            DbFileDatabase again;
            test_db_record(&again, &settings, db.database_number, dir);
            IPhysicalStore *store = tarrow_store();
            OSStatus st = store->OpenMainFiles(&again, main_path.c_str());
            ASSERT_FALSE(osf_failed(st)) << st.code;
            const std::vector<uint8_t> now = snapshot(&again, n, &expected);
            const Difference diff = compare(now, expected);
            total_differing += diff.pages;
            EXPECT_EQ(diff.pages, 0u) << "pages differ from checkpoint " << last << ", first " << diff.first << "; "
                                      << diff.map_bits << " map bits differ";
            finish_recovery(&again);
            close_after_recovery(&again);
            if (total_differing > 0) return;  // one broken reopen is enough to show the fault
        }
    }
    EXPECT_GE(restoring, (kCycles[0] + kCycles[1]) / 4) << "kills leave pages for the log to restore";
}

}  // namespace
