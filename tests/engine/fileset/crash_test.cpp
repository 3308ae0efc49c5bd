// Crash safety through the store facade: a forked child opens a database
// through the facade, changes pages, checkpoints, then keeps changing and
// writing pages (each write after its pre-image is durable) until the
// parent kills it with SIGKILL at a random moment. Reopening through the
// facade restores the checkpoint log's pre-images: every data page is as it
// was at the checkpoint. Several rounds, each with its own kill delay.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "engine/store/cache_flush.h"
#include "engine/store/checkpoint_log.h"
#include "engine/store/fileset.h"
#include "engine/store/tarrow_store.h"
#include "tests/engine/fileset/store_fixture.h"
#include "tests/support/killed_child.h"

namespace {

constexpr uint32_t kPages = 41;        // 1 + five growth steps of 8
constexpr uint32_t kMarkOffset = 200;  // where a page carries its mark
constexpr uint32_t kMarkBytes = 64;

// The mark of a page in a generation: distinct for every (page, generation).
uint8_t mark_byte(uint32_t page, uint32_t generation, uint32_t k) { return uint8_t(page * 31 + generation * 7 + k); }
bool data_page(uint32_t i) { return i != 0 && i != CKPT_INFO_PAGE; }

class StoreCrash : public StoreFixture {
protected:
    // Writes a generation's mark into a page through the cache, following
    // the change-marking rule.
    void change(uint32_t page, uint32_t generation) {
        CacheInfo *e = cache_get_page(page, db.database_number, 0, 0, 0);
        ASSERT_NE(e, nullptr);
        cache_note_page_change(e);
        for (uint32_t k = 0; k < kMarkBytes; ++k) e->image[kMarkOffset + k] = mark_byte(page, generation, k);
        cache_release_page(e);
    }
    // The generation a page's mark belongs to, or -1: on disk, or as the
    // cache gives the page.
    int generation_on_disk(IDatabaseFile *file, uint32_t page) {
        std::vector<uint8_t> image(kStorePageSize);
        if (!file->ReadPage(page, image.data(), false)) return -1;
        return generation_of(image.data(), page);
    }
    static int generation_cached(DbFileDatabase *d, uint32_t page) {
        CacheInfo *e = cache_get_page(page, d->database_number, 1, 0, 0);
        if (!e) return -1;
        const int g = generation_of(e->image, page);
        cache_release_page(e);
        return g;
    }
    static int generation_of(const uint8_t *image, uint32_t page) {
        for (uint32_t g = 0; g < 1000; ++g) {
            bool all = true;
            for (uint32_t k = 0; all && k < kMarkBytes; ++k) all = image[kMarkOffset + k] == mark_byte(page, g, k);
            if (all) return int(g);
        }
        return -1;
    }

    // The child: open, change, checkpoint, report, then change and write
    // until killed. Never returns.
    [[noreturn]] void run_child(int ready_fd, uint32_t seed) {
        IPhysicalStore *store = tarrow_store();
        if (osf_failed(store->OpenMainFiles(&db, main_path.c_str()))) _exit(2);
        finish_recovery(&db);
        for (uint32_t p = 10; p < 20; ++p) change(p, 1);
        if (store->BeginFileCheckpoint(&db) != 1) _exit(3);
        flush_pages();
        store->EndFileCheckpoint(&db);
        if (write(ready_fd, "1", 1) != 1) _exit(4);
        std::minstd_rand rng(seed);
        for (uint32_t generation = 2;; ++generation) {
            for (int n = 0; n < 6; ++n) {
                uint32_t p = 1 + rng() % (kPages - 1);
                if (data_page(p)) change(p, generation);
            }
            flush_pages();
        }
    }
};

TEST_F(StoreCrash, ReopenGivesTheDatabaseAsAtTheCheckpoint) {
    std::random_device entropy;
    const uint32_t base_seed = entropy();
    uint32_t changed_on_disk = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + " seed " + std::to_string(base_seed));
        main_path = make_file(0, "crash.odb", kPages, [](uint32_t i, uint8_t *page) {
            if (data_page(i))
                for (uint32_t k = 0; k < kMarkBytes; ++k) page[kMarkOffset + k] = mark_byte(i, 0, k);
        });
        make_cache(16);  // small: the child's changes are written out early
        PipedChild child;
        ASSERT_TRUE(fork_piped_child(&child, [&](int fd) { run_child(fd, base_seed + uint32_t(round)); }));
        // A child that never reaches its checkpoint fails the round (bounded).
        const bool ready = wait_for_child_byte(child.from_child, '1', 120000);
        close_child_pipe(&child);
        if (ready) {
            std::minstd_rand rng(base_seed ^ uint32_t(round * 7919));
            usleep(useconds_t(20000 + rng() % 400000));
        }
        int status = 0;
        ASSERT_EQ(kill_and_reap(&child, &status), child.pid);
        ASSERT_TRUE(ready) << "the child did not reach its checkpoint (status " << status << ")";
        ASSERT_TRUE(ended_by_sigkill(status)) << status;

        // What the crash left on disk: pages written after the checkpoint.
        {
            DatabaseFile left(&db, 0);
            ASSERT_FALSE(osf_failed(left.Open(main_path.c_str(), O_RDONLY, nullptr, nullptr)));
            for (uint32_t p = 1; p < kPages; ++p)
                if (data_page(p) && generation_on_disk(&left, p) >= 2) ++changed_on_disk;
            left.Close(false);
        }

        // Reopen in this process with a fresh cache.
        cache_destroy();
        make_cache(64);
        DbFileDatabase again;
        HeaderSettings again_settings;
        reset_settings(&again_settings);
        again.settings = &again_settings;
        again.database_number = db.database_number;
        again.temp_directory = dir;
        IPhysicalStore *store = tarrow_store();
        OSStatus st = store->OpenMainFiles(&again, main_path.c_str());
        ASSERT_FALSE(osf_failed(st)) << st.code;
        IDatabaseFile *main = fileset_find(&again, 0);
        for (uint32_t p = 1; p < kPages; ++p)
            if (data_page(p)) {
                EXPECT_EQ(generation_cached(&again, p), p >= 10 && p < 20 ? 1 : 0) << "page " << p;
            }
        // The end of recovery writes the restored pages to the file.
        finish_recovery(&again);
        for (uint32_t p = 1; p < kPages; ++p)
            if (data_page(p)) {
                EXPECT_EQ(generation_on_disk(main, p), p >= 10 && p < 20 ? 1 : 0) << "page " << p << " on disk";
            }
        again.unclean_close_allowed = true;
        store->DeleteAllFiles(&again);
        store->FreeAllFiles(&again);
        cache_destroy();
        unlink(main_path.c_str());
    }
    EXPECT_GT(changed_on_disk, 0u) << "no crash left a page changed after the checkpoint on disk";
}

}  // namespace
