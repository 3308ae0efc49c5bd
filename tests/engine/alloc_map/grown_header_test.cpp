// The grown page count in a file's header page (state 0x80, byte 200). A
// file the cache serves records it in its cached header page, so a header
// that was cached and changed before the growth and is written back later
// carries the grown count to disk; a file no cache serves has its header
// rewritten on disk at once. Growth from several tasks while a checkpoint's
// part (header latched, then the free-map lock) runs beside it neither
// deadlocks nor lets the recorded count fall behind.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <vector>

#include "engine/store/cache_flush.h"
#include "engine/store/fileset.h"
#include "engine/txn/worker_access.h"
#include "engine/txn/worker_context.h"
#include "tests/engine/alloc_map/store_file_fixture.h"
#include "tests/engine/alloc_map/task_runner.h"

namespace {

using namespace store_file_test;

constexpr uint32_t kMarkOffset = offsetof(DbFileHeader, opaque_106);

class GrownHeader : public StoreFiles {
protected:
    GrownHeader() : StoreFiles("grown_header") {}

    static const DbFileHeader *header_of(const uint8_t *image) { return reinterpret_cast<const DbFileHeader *>(image); }
    // Changes the header page of f in the cache as every header writer does
    // (the main one through the file set), writing a byte no growth touches.
    void change_cached_header(DatabaseFile *f, uint8_t mark) {
        if (f->dbspace() == DBFILE_DBSPACE_MAIN) {
            CacheInfo *e = fileset_header_page(&db_, true);
            ASSERT_NE(e, nullptr);
            e->image[kMarkOffset] = mark;
            fileset_release_header(e);
            return;
        }
        CacheInfo *e = cache_get_page(f->first_page_number(), kDb, 0, 0, 0);
        cache_note_page_change(e);
        e->image[kMarkOffset] = mark;
        cache_release_page(e);
    }
    // The count the cached header page records (0 without state 0x80).
    uint32_t cached_count(DatabaseFile *f) {
        CacheInfo *e = cache_get_page(f->first_page_number(), kDb, 1, 0, 0);
        const DbFileHeader *h = header_of(e->image);
        const uint32_t n = (h->state & HDR_STATE_PAGE_COUNT_VALID) ? h->page_count : 0;
        cache_release_page(e);
        return n;
    }
    // Writes every changed page of the database, as a checkpoint does.
    void flush() {
        if (!wrk_current()) wrk_context_create(tsk_current());
        WorkerContext *w = wrk_current();
        wrk_begin_exclusive(w, 0);
        FlushCache(kDb, 0);
        wrk_end_exclusive(w);
    }
    // Closes f (its pages leave the cache) and opens the file again; the
    // new object takes f's place.
    DatabaseFile *reopen(DatabaseFile *f, const char *name) {
        const uint32_t dbspace = f->dbspace();
        cache_discard_dbspace(kDb, dbspace);
        cache_forget_file(f);
        f->Close(false);
        files_.erase(std::find(files_.begin(), files_.end(), f));
        delete f;
        auto *g = new DatabaseFile(&db_, dbspace);
        files_.push_back(g);
        OSStatus st = g->Open(name, O_RDWR, dir_.c_str(), nullptr);
        EXPECT_FALSE(osf_failed(st)) << name;
        cache_register_file(g, false);
        return g;
    }
    // The header page as the file holds it on disk.
    std::vector<uint8_t> header_on_disk(DatabaseFile *f) {
        std::vector<uint8_t> page(kPageSize);
        EXPECT_TRUE(f->ReadPage(0, page.data(), false));
        return page;
    }
};

TEST_F(GrownHeader, ACachedChangedHeaderWrittenBackKeepsTheGrownCount) {
    struct Case {
        const char *what;
        uint32_t dbspace;
        const char *name;
    };
    const Case cases[] = {
        {"the main file (its header also holds the open flags)", DBFILE_DBSPACE_MAIN, "main.db"},
        {"a dbspace file", kSpace, "space1.db"},
    };
    for (const Case &c : cases) {
        DatabaseFile *f = c.dbspace == DBFILE_DBSPACE_MAIN ? main_ : file_;
        allocate(1, f);  // the first growth; the header may be cached from here on
        change_cached_header(f, 0x5A);
        const uint32_t before = f->published_page_count();
        allocate(before + 40, f);  // more than the file has: it grows again
        const uint32_t grown = f->page_count();
        ASSERT_GT(grown, before) << c.what;
        EXPECT_EQ(cached_count(f), grown) << c.what << ": the cached header records the growth";

        flush();
        f = reopen(f, c.name);
        if (c.dbspace == DBFILE_DBSPACE_MAIN)
            main_ = f;
        else
            file_ = f;
        const std::vector<uint8_t> page = header_on_disk(f);
        const DbFileHeader *h = header_of(page.data());
        EXPECT_EQ(page[kMarkOffset], 0x5A) << c.what << ": the cached header is the one written";
        EXPECT_TRUE(h->state & HDR_STATE_PAGE_COUNT_VALID) << c.what;
        EXPECT_EQ(h->page_count, grown) << c.what << ": the grown count reached the disk";
    }
}

TEST_F(GrownHeader, AFileNoCacheServesHasItsHeaderRewrittenOnDisk) {
    // Opened but never registered: nothing of it is read through the cache.
    auto *f = new DatabaseFile(&db_, 2);
    files_.push_back(f);
    ASSERT_FALSE(osf_failed(f->Open("space2.db", O_RDWR | O_CREAT, dir_.c_str(), nullptr)));
    ASSERT_TRUE(f->Grow(5, true));
    const uint32_t first = f->page_count();
    ASSERT_TRUE(f->Grow(first + 3, true));
    const uint32_t grown = f->page_count();
    ASSERT_GT(grown, first);
    const std::vector<uint8_t> page = header_on_disk(f);
    EXPECT_TRUE(header_of(page.data())->state & HDR_STATE_PAGE_COUNT_VALID);
    EXPECT_EQ(header_of(page.data())->page_count, grown) << "written at once, no flush needed";
    EXPECT_EQ(g_cache->FindCachedPage(page_number_make(2, 0), kDb), nullptr) << "the header was not cached";
}

TEST_F(GrownHeader, GrowthBesideACheckpointNeitherDeadlocksNorLosesTheCount) {
    constexpr int kAllocators = 3;
    constexpr int kRounds = 120;
    allocate(1);
    std::atomic<int> errors{0};
    std::atomic<int> allocators_left{kAllocators};
    std::vector<Runner> runners(kAllocators + 1);
    for (int t = 0; t < kAllocators; ++t) {
        runners[t].fn = [&, t] {
            uint32_t seed = 777u + uint32_t(t);
            for (int r = 0; r < kRounds; ++r) {
                seed = seed * 1103515245u + 12345u;
                const uint32_t n = 1 + (seed >> 16) % 8;
                std::vector<a_page_number> got(n);
                if (file_->AllocatePages(PAGE_USAGE_TABLE, nullptr, n, got.data(), 0) != n) {
                    errors.fetch_add(1);
                    continue;
                }
                // Every other page goes back to wait for the checkpoint.
                for (uint32_t i = 0; i < n; i += 2) file_->FreePage(got[i], false);
            }
            allocators_left.fetch_sub(1);
        };
    }
    // The checkpoint's part of a file: header latched and marked changed,
    // then the deferred frees under the free-map lock, then the header's
    // checkpoint page count.
    runners[kAllocators].fn = [&] {
        while (allocators_left.load() > 0) {
            CacheInfo *e = cache_get_page(file_->first_page_number(), kDb, 0, 0, 0);
            cache_note_page_change(e);
            file_->FreeDeferredPages();
            reinterpret_cast<DbFileHeader *>(e->image)->checkpoint_pages = file_->page_count();
            cache_release_page(e);
            usleep(200);
        }
    };
    ASSERT_TRUE(run_task_bodies(runners, "grow", 180000))
        << "a task never finished: growth and the checkpoint wait on each other";
    EXPECT_EQ(errors.load(), 0);
    EXPECT_GT(file_->page_count(), 100u) << "the file grew many times";
    const uint32_t grown = file_->page_count();
    EXPECT_EQ(cached_count(file_), grown) << "the last growth's count is the one recorded";

    flush();
    file_ = reopen(file_, "space1.db");
    EXPECT_EQ(header_of(header_on_disk(file_).data())->page_count, grown);
}

}  // namespace
