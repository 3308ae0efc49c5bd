// Allocation map and page change tests. The map page scan as a table of free
// sets and answers; a dbspace file created empty and grown through
// allocation (pages 2-10 free in the map but never handed out, map pages at
// 1 and D + 1); runs preferred over scattered pages and the hint going back
// to a short run; double frees and frees past the file stopping the server
// (forked children); pages released at once or after the next checkpoint
// by whether their checkpoint image is needed; the first change of a page
// saving its pre-image once per checkpoint interval; a header image install
// keeping every open flag; fill levels and marks; the temporary file; and
// tasks allocating and freeing at once while the map stays exact.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/store/alloc_map.h"
#include "engine/store/cache_create.h"
#include "engine/store/cache_read.h"
#include "engine/store/checkpoint_log.h"
#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/file_header.h"
#include "engine/store/page_bitmap.h"
#include "engine/store/page_cache.h"
#include "tests/engine/alloc_map/store_file_fixture.h"
#include "tests/engine/alloc_map/task_runner.h"
#include "tests/support/test_files.h"
#include "utils/tasking/task.h"

namespace {

using namespace store_file_test;

// ---- the map page scan, on a synthetic map page ------------------------

struct ScanCase {
    const char *what;
    std::vector<uint32_t> free_pages;
    uint32_t start, wanted, n;  // n: the allocation size that sets run and candidate limits
    std::vector<uint32_t> expected;
    uint32_t skipped;
    uint32_t position;
};

TEST(MapScan, PrefersRunsAndStopsAfterTheCandidateLimit) {
    std::vector<uint32_t> alternate;
    for (uint32_t p = 11; p < 60; p += 2) alternate.push_back(p);
    std::vector<uint32_t> dense;
    for (uint32_t p = 11; p < 300; ++p) dense.push_back(p);
    const ScanCase cases[] = {
        {"short run passed over", {11, 12, 20, 21, 22}, 11, 3, 3, {20, 21, 22}, 11, 23},
        {"no run of 3 among 12 candidates", alternate, 11, 3, 3, {11, 13, 15}, 0, 16},
        {"one page takes the first", {15, 16}, 11, 1, 1, {15}, 0, 16},
        {"fewer than wanted: the short run is still passed over", {11, 12, 40}, 11, 5, 5, {40}, 11, 300},
        {"a run of 8 kept, then the rest",
         {11, 12, 13, 14, 15, 16, 17, 18, 30, 31},
         11,
         10,
         10,
         {11, 12, 13, 14, 15, 16, 17, 18, 30, 31},
         0,
         32},
        {"a kept run, then a short run passed over", {11, 12, 13, 20, 30, 31}, 11, 5, 2, {11, 12, 13, 30, 31}, 20, 32},
        {"a kept run, then the candidate limit", {11, 12, 20, 22, 24, 26, 28, 30, 32}, 11, 6, 2, {11, 12, 30}, 20, 31},
        {"start beyond the first free pages", {11, 12, 50, 51}, 40, 2, 2, {50, 51}, 0, 52},
        {"stops at a multiple of 64", dense, 11, 100, 100, {}, 0, 75},
    };
    for (const ScanCase &c : cases) {
        std::vector<uint8_t> image(kPageSize);
        map_format_page(image.data(), kPageSize, kBase | 1);
        for (uint32_t p : c.free_pages) map_give(image.data(), kD, p - 1);
        MapScan scan{c.start, c.wanted, std::min(c.n, 8u), std::min(4 * c.n, 64u), 0};
        std::vector<uint32_t> result(c.wanted);
        const uint32_t k = map_scan(image.data(), kD, 1, 300, 300, &scan, result.data());
        result.resize(k);
        std::vector<uint32_t> expected = c.expected;
        if (expected.empty())
            for (uint32_t p = 11; p < 75; ++p) expected.push_back(p);
        EXPECT_EQ(result, expected) << c.what;
        EXPECT_EQ(scan.skipped, c.skipped) << c.what;
        EXPECT_EQ(scan.position, c.position) << c.what;
    }
}

TEST(MapGeometry, PositionsAndFillLevels) {
    EXPECT_EQ(map_pages_per_map(kPageSize), kD);
    EXPECT_EQ(map_page_of(4065, kD), 4065u) << "the second map page";
    EXPECT_EQ(map_page_of(4064, kD), 1u);
    EXPECT_EQ(map_bit_of(4064, kD), 4063u);
    EXPECT_EQ(map_bit_of(4065, kD), 0u) << "a map page describes itself at bit 0";
    EXPECT_TRUE(map_is_map_position(1, kD));
    EXPECT_TRUE(map_is_map_position(2 * kD + 1, kD));
    EXPECT_FALSE(map_is_map_position(2, kD));

    std::vector<uint8_t> image(kPageSize);
    map_format_page(image.data(), kPageSize, kBase | 1);
    EXPECT_EQ(page_flags(image.data()), 0x09);
    EXPECT_EQ(page_usage(image.data()), PAGE_USAGE_ALLOC_MAP);
    for (uint32_t level = 0; level <= 4; ++level) {
        map_take(image.data(), kD, 100);
        map_set_fill_level(image.data(), kD, 100, level);
        EXPECT_EQ(map_fill_level(image.data(), kD, 100), int(level));
        EXPECT_TRUE(map_bits_consistent(image.data(), kD, 100));
    }
    map_set(image.data(), kD, 2, 100, false);
    map_set(image.data(), kD, 3, 100, true);  // 1 set, 2 cleared, 3 set: not a level
    EXPECT_FALSE(map_bits_consistent(image.data(), kD, 100));
    map_set(image.data(), kD, MAP_BIT_MARK, 100, true);
    map_give(image.data(), kD, 100);
    EXPECT_TRUE(map_bits_consistent(image.data(), kD, 100)) << "freeing clears bitmaps 1-5";
    EXPECT_TRUE(map_test(image.data(), kD, MAP_BIT_MARK, 100)) << "the mark is kept";
}

using AllocMap = StoreFiles;

TEST_F(AllocMap, ANewDbspaceGrowsOnFirstAllocationAndNeverHandsOutPages2To10) {
    ASSERT_EQ(file_->page_count(), 1u) << "a new file holds its header page only";
    std::vector<uint32_t> got = allocate(3);
    EXPECT_EQ(got, (std::vector<uint32_t>{11, 12, 13}));
    EXPECT_GE(file_->published_page_count(), 14u) << "allocation past the end grows the file";
    for (uint32_t p = 2; p <= 10; ++p) {
        EXPECT_TRUE(map_free_bit(p)) << "page " << p << " is free in the map";
        EXPECT_FALSE(file_->IsPageFree(kBase | p)) << "page " << p << " is never allocatable";
    }
    EXPECT_FALSE(file_->IsPageFree(kBase | 1)) << "the map page";
    EXPECT_FALSE(file_->IsPageFree(kBase | 12));
    EXPECT_TRUE(file_->IsPageFree(kBase | 14));
    // Only allocatable pages count as free space.
    EXPECT_EQ(file_->CountFreePages(), file_->published_page_count() - 14);

    // A map page is an ordinary cached page of the file.
    CacheInfo *e = cache_get_page(kBase | 1, kDb, 1, 0, 0);
    EXPECT_EQ(page_usage(e->image), PAGE_USAGE_ALLOC_MAP);
    EXPECT_EQ(page_flags(e->image), 0x09);
    EXPECT_TRUE(e->flags & CACHE_FLAG_DIRTY);
    cache_release_page(e);
}

TEST_F(AllocMap, ARunIsPreferredAndTheHintReturnsToTheShortRun) {
    std::vector<uint32_t> got = allocate(20);
    for (uint32_t i = 0; i < 20; ++i) ASSERT_EQ(got[i], 11 + i);
    // Keep only 11, 12, 20, 21, 22 free below the end.
    const uint32_t end = file_->published_page_count();
    std::vector<uint32_t> rest = allocate(end - 31);
    EXPECT_EQ(rest.front(), 31u);
    for (uint32_t p : {11u, 12u, 20u, 21u, 22u}) file_->FreePage(kBase | p, true);
    EXPECT_EQ(file_->allocation_hint(), 11u);
    EXPECT_EQ(allocate(3), (std::vector<uint32_t>{20, 21, 22}));
    EXPECT_EQ(file_->allocation_hint(), 11u) << "the skipped run is looked at again";
    EXPECT_EQ(allocate(2), (std::vector<uint32_t>{11, 12}));
    EXPECT_EQ(file_->published_page_count(), end) << "no growth while free pages remain";
    std::vector<uint32_t> more = allocate(2);
    EXPECT_EQ(more, (std::vector<uint32_t>{end, end + 1})) << "the file grew for these";
}

TEST_F(AllocMap, TheSecondMapPageDescribesPagesFromDPlus1) {
    std::vector<uint32_t> got = allocate(kD + 20);
    std::set<uint32_t> unique(got.begin(), got.end());
    ASSERT_EQ(unique.size(), got.size());
    EXPECT_EQ(unique.count(kD + 1), 0u) << "the second map page is never handed out";
    EXPECT_EQ(unique.count(kD), 1u);
    EXPECT_EQ(unique.count(kD + 2), 1u);
    CacheInfo *e = cache_get_page(kBase | (kD + 1), kDb, 1, 0, 0);
    EXPECT_EQ(page_usage(e->image), PAGE_USAGE_ALLOC_MAP);
    cache_release_page(e);
    file_->FreePage(kBase | (kD + 2), true);
    EXPECT_TRUE(map_free_bit(kD + 2));
    EXPECT_TRUE(file_->IsPageFree(kBase | (kD + 2)));
}

TEST_F(AllocMap, BadFreesStopTheServer) {
    std::vector<uint32_t> got = allocate(4);
    file_->FreePage(kBase | got[0], true);
    EXPECT_DEATH(file_->FreePage(kBase | got[0], true), "201135");
    EXPECT_DEATH(file_->FreePage(kBase | 0x0FFFFFF0u, true), "201111");
    file_->FreePage(kBase | got[1], false);
    EXPECT_DEATH(file_->FreePage(kBase | got[1], true), "201135") << "deferred, then freed again";
    EXPECT_DEATH(file_->ReleasePageNumber(0, PAGE_USAGE_NEW, 0xFFFFFFFFu), "201121");
}

TEST_F(AllocMap, ReleaseFreesAtOnceOrAfterTheNextCheckpoint) {
    std::vector<uint32_t> old_pages = allocate(4);
    checkpoint();  // the four pages exist at this checkpoint
    ASSERT_EQ(file_->checkpoint_page_count(), file_->page_count());
    // Unchanged since the checkpoint: its checkpoint image is still needed.
    file_->ReleasePageNumber(old_pages[0], PAGE_USAGE_TABLE, 0);
    EXPECT_FALSE(map_free_bit(old_pages[0]));
    EXPECT_TRUE(file_->IsPageFree(kBase | old_pages[0]));
    EXPECT_EQ(file_->DeferredFreeCount(), 1u);
    // Changed since the checkpoint: its image is saved, so it is free now.
    change(old_pages[1], 0x51);
    file_->ReleasePageNumber(old_pages[1], PAGE_USAGE_TABLE, 0);
    EXPECT_TRUE(map_free_bit(old_pages[1]));
    // Made after the checkpoint (beyond its page count): free now.
    const uint32_t before = file_->published_page_count();
    std::vector<uint32_t> fresh = allocate(before - old_pages[3] + 1);  // takes the rest and grows
    const uint32_t beyond = *std::max_element(fresh.begin(), fresh.end());
    ASSERT_GE(beyond, file_->checkpoint_page_count());
    CacheInfo *e = file_->NewPageImage(beyond);
    file_->ReleasePage(e, 0, 0, 0);
    EXPECT_TRUE(map_free_bit(beyond));
    EXPECT_EQ(g_cache->FindCachedPage(kBase | beyond, kDb), nullptr) << "the entry was dropped";
    // The deferred page waits for the checkpoint and is never allocated before.
    std::vector<uint32_t> again = allocate(2);
    EXPECT_EQ(std::count(again.begin(), again.end(), old_pages[0]), 0);
    checkpoint();
    EXPECT_TRUE(map_free_bit(old_pages[0]));
    EXPECT_EQ(file_->DeferredFreeCount(), 0u);
}

TEST_F(AllocMap, APreImageIsSavedOncePerCheckpointInterval) {
    std::vector<uint32_t> pages = allocate(2);
    checkpoint();
    const uint32_t saves = db_.checkpoint_page_saves.load();
    db_.modification_counter = 100;
    change(pages[0], 1);
    EXPECT_EQ(db_.checkpoint_page_saves.load(), saves + 1);
    EXPECT_TRUE(file_->state() & DBF_STATE_CHANGED);
    db_.modification_counter = 150;
    change(pages[0], 2);
    EXPECT_EQ(db_.checkpoint_page_saves.load(), saves + 1) << "the second change only stamps";
    CacheInfo *e = cache_get_page(kBase | pages[0], kDb, 1, 0, 0);
    EXPECT_EQ(page_get64(e->image, PAGE_OFF_MOD_COUNTER), 150u);
    cache_release_page(e);
    checkpoint();
    change(pages[0], 3);
    EXPECT_EQ(db_.checkpoint_page_saves.load(), saves + 2) << "a new interval saves it again";
    // A new page has no checkpoint image to save (the map page's is saved
    // by the first allocation of the interval).
    allocate(1);
    const uint32_t s2 = db_.checkpoint_page_saves.load();
    CacheInfo *n = file_->AllocateFormattedPage(PAGE_USAGE_HEAP, 0xFFFFFFFFu, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(db_.checkpoint_page_saves.load(), s2);
    EXPECT_EQ(page_usage(n->image), PAGE_USAGE_HEAP);
    EXPECT_EQ(page_flags(n->image), PAGE_FLAG_FORMATTED);
    for (uint32_t i = page_header_length(PAGE_USAGE_HEAP); i < kPageSize - 4; ++i)
        ASSERT_EQ(n->image[i], 0) << "body byte " << i;
    cache_release_page(n);
}

TEST_F(AllocMap, AHeaderImageInstallKeepsEveryOpenFlag) {
    std::vector<uint8_t> saved(kPageSize);
    ASSERT_TRUE(file_->ReadPage(0, saved.data(), false));
    DbFileHeader *img = reinterpret_cast<DbFileHeader *>(saved.data());
    img->dbspace_open[1] = 1;
    img->dbspace_open[2] = 0;
    img->page_count = 3;
    // The current header has another dbspace open and a grown page count.
    CacheInfo *e = cache_get_page(kBase, kDb, 0, 0, 0);
    DbFileHeader *cur = reinterpret_cast<DbFileHeader *>(e->image);
    cur->dbspace_open[2] = 1;
    cur->state |= HDR_STATE_PAGE_COUNT_VALID;
    cur->page_count = 77;
    cache_release_page(e);
    ASSERT_TRUE(file_->InstallPageImage(saved.data()));
    e = cache_get_page(kBase, kDb, 1, 0, 0);
    cur = reinterpret_cast<DbFileHeader *>(e->image);
    EXPECT_EQ(cur->dbspace_open[1], 1);
    EXPECT_EQ(cur->dbspace_open[2], 1);
    EXPECT_EQ(cur->page_count, 77u);
    EXPECT_TRUE(e->flags & CACHE_FLAG_DIRTY);
    cache_release_page(e);

    // Any other page: the image becomes the page's current one.
    std::vector<uint32_t> pages = allocate(1);
    std::vector<uint8_t> table(kPageSize);
    page_format(table.data(), kPageSize, kBase | pages[0], PAGE_USAGE_TABLE, true);
    page_put32(table.data(), 24, 4242);
    table[300] = 0x77;
    ASSERT_TRUE(file_->InstallPageImage(table.data()));
    e = cache_get_page(kBase | pages[0], kDb, 1, 0, 0);
    EXPECT_EQ(e->image[300], 0x77);
    EXPECT_EQ(e->owner, 4242u);
    EXPECT_TRUE(e->flags & CACHE_FLAG_TTPAGE);
    cache_release_page(e);
}

TEST_F(AllocMap, FillLevelsAndMarks) {
    std::vector<uint32_t> pages = allocate(6);
    const uint32_t levels[] = {0, 1, 2, 3, 4, 2};
    for (uint32_t i = 0; i < 6; ++i) file_->SetPageFillLevel(kBase | pages[i], levels[i]);
    CacheInfo *e = cache_get_page(kBase | 1, kDb, 1, 0, 0);
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(map_fill_level(e->image, kD, map_bit_of(pages[i], kD)), int(levels[i]));
    cache_release_page(e);

    PageBitMap set(kPageSize, kSpace, kSpace, false, nullptr);
    for (uint32_t p : pages) set.Set(kBase | p);
    // Bit level + 1 set: the page is below level + 1.
    EXPECT_EQ(file_->FindPageWithFillLevel(&set, 0, 2), kBase | pages[0]);
    EXPECT_EQ(file_->FindPageWithFillLevel(&set, kBase | pages[0], 2), kBase | pages[1]);
    EXPECT_EQ(file_->FindPageWithFillLevel(&set, kBase | pages[1], 2), kBase | pages[2]);
    EXPECT_EQ(file_->FindPageWithFillLevel(&set, kBase | pages[2], 2), kBase | pages[5]);
    EXPECT_EQ(file_->FindPageWithFillLevel(&set, kBase | pages[5], 2), 0u) << "none left";
    EXPECT_EQ(file_->FindPageWithFillLevel(&set, kBase | pages[3], 4), kBase | pages[4]) << "above 3 any page";

    file_->SetPageMark(kBase | pages[1], true);
    EXPECT_TRUE(file_->PageMark(kBase | pages[1]));
    EXPECT_FALSE(file_->PageMark(kBase | pages[2]));
    file_->FreePage(kBase | pages[1], true);
    EXPECT_TRUE(file_->PageMark(kBase | pages[1])) << "freeing keeps the mark";
}

TEST_F(AllocMap, FreeingASetNowOrDeferred) {
    std::vector<uint32_t> pages = allocate(100);
    checkpoint();
    PageBitMap now(kPageSize, kSpace, kSpace, false, nullptr), later(kPageSize, kSpace, kSpace, false, nullptr);
    for (uint32_t i = 0; i < 100; ++i) (i < 70 ? now : later).Set(kBase | pages[i]);
    file_->FreePageSet(&now, true);
    file_->FreePageSet(&later, false);
    for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(map_free_bit(pages[i]), i < 70) << "page " << pages[i];
    EXPECT_EQ(file_->DeferredFreeCount(), 30u);
    const uint32_t free_before = file_->CountFreePages();
    checkpoint();
    EXPECT_EQ(file_->CountFreePages(), free_before) << "deferred pages were counted as free already";
    for (uint32_t i = 70; i < 100; ++i) ASSERT_TRUE(map_free_bit(pages[i]));
}

TEST_F(AllocMap, TheTemporaryFileFreesAtOnceAndRecordsNothing) {
    DatabaseFile *temp = open_file(DBFILE_DBSPACE_TEMP, nullptr);
    CacheInfo *e = temp->AllocateFormattedPage(PAGE_USAGE_HASH_INDEX, 0xFFFFFFFFu, 0);
    ASSERT_NE(e, nullptr);
    const uint32_t pn = e->page;
    EXPECT_EQ(page_number_dbspace(pn), DBFILE_DBSPACE_TEMP);
    EXPECT_GE(page_number_index(pn), 11u);
    EXPECT_EQ(db_.checkpoint_page_saves.load(), 0u);
    // A map page of the temporary file is changed but neither stamped nor recorded.
    CacheInfo *m = cache_get_page(page_number_make(DBFILE_DBSPACE_TEMP, 1), kDb, 1, 0, 0);
    EXPECT_TRUE(m->flags & CACHE_FLAG_DIRTY);
    EXPECT_EQ(page_get64(m->image, PAGE_OFF_MOD_COUNTER), 0u);
    cache_release_page(m);
    temp->ReleasePage(e, 0, 0, 0);
    EXPECT_TRUE(temp->IsPageFree(pn));
    EXPECT_FALSE(temp->state() & DBF_STATE_CHANGED);
}

// ---- tasks allocating and freeing at once -----------------------------

TEST_F(AllocMap, ConcurrentAllocationAndFreeingKeepTheMapExact) {
    constexpr int kTasks = 4;
    constexpr int kRounds = 600;
    allocate(1);  // the file exists with its first map page
    std::vector<std::atomic<int>> owner(20000);
    for (auto &o : owner) o.store(-1);
    std::atomic<int> errors{0};
    std::vector<Runner> runners(kTasks);
    for (int t = 0; t < kTasks; ++t) {
        runners[t].fn = [&, t] {
            std::vector<uint32_t> held;
            uint32_t seed = 12345u + uint32_t(t);
            for (int r = 0; r < kRounds; ++r) {
                seed = seed * 1103515245u + 12345u;
                const uint32_t n = 1 + (seed >> 16) % 9;
                std::vector<uint32_t> got(n);
                if (file_->AllocatePages(PAGE_USAGE_TABLE, nullptr, n, got.data(), 0) != n) {
                    errors.fetch_add(1);
                    continue;
                }
                for (uint32_t pn : got) {
                    int expected = -1;
                    const uint32_t i = page_number_index(pn);
                    if (i >= owner.size() || !owner[i].compare_exchange_strong(expected, t))
                        errors.fetch_add(1);  // handed out twice
                    held.push_back(i);
                }
                // Give back about half of what is held.
                while (held.size() > 12 || (!held.empty() && (seed & 1))) {
                    const uint32_t i = held.back();
                    held.pop_back();
                    owner[i].store(-1);
                    file_->FreePage(kBase | i, true);
                    seed >>= 1;
                }
            }
        };
    }
    ASSERT_TRUE(run_task_bodies(runners, "alloc", 240000)) << "tasks did not finish";
    EXPECT_EQ(errors.load(), 0);
    // The map says free exactly for the allocatable pages nobody holds.
    uint32_t held = 0;
    for (uint32_t i = MAP_FIRST_ALLOCATABLE; i < file_->published_page_count(); ++i) {
        const bool mine = owner[i].load() >= 0 || i == 11;  // page 11: the first allocation
        held += mine;
        ASSERT_EQ(map_free_bit(i), !mine) << "page " << i;
    }
    EXPECT_EQ(file_->CountFreePages(), file_->published_page_count() - MAP_FIRST_ALLOCATABLE - held);
}

}  // namespace

// ---- with the checkpoint log of the main file --------------------------

namespace {

class WithLog : public StoreFiles {
protected:
    void SetUp() override {
        StoreFiles::SetUp();
        allocate(1, main_);  // the main file's pages 2-10 exist
        std::vector<uint8_t> info(kPageSize);
        ckpt_format_new_info_page(info.data(), kPageSize);
        ASSERT_TRUE(main_->WritePage(CKPT_INFO_PAGE, info.data()));
        db_.files[DBFILE_DBSPACE_MAIN] = main_;
        db_.files[kSpace] = file_;
        log_ = CheckpointLog::Create(&db_, main_, CheckpointLogOptions{});
        ASSERT_NE(log_, nullptr);
        db_.checkpoint_log = log_;
        log_->FinishRecovery();
    }
    void TearDown() override {
        db_.checkpoint_log = nullptr;
        if (log_) log_->DeleteThis();
        db_.files[DBFILE_DBSPACE_MAIN] = db_.files[kSpace] = nullptr;
        StoreFiles::TearDown();
    }
    CheckpointLog *log_ = nullptr;
};

TEST_F(WithLog, AChangedPageSavesOnePreImageAndItsFreeWaitsForTheLog) {
    std::vector<uint32_t> pages = allocate(2);
    checkpoint();
    const uint32_t saved = log_->stats.saved.load();
    change(pages[0], 1);
    change(pages[0], 2);
    EXPECT_EQ(log_->stats.saved.load(), saved + 1) << "one pre-image for two changes";
    CacheInfo *e = cache_get_page(kBase | pages[0], kDb, 1, 0, 0);
    const uint64_t mark = e->preimage_mark;
    EXPECT_TRUE(e->flags & CACHE_FLAG_DIRTY);
    cache_release_page(e);

    file_->ReleasePageNumber(pages[0], PAGE_USAGE_TABLE, 0);
    // Whether the release committed the log or queued the free, the page is
    // free in the map only once its pre-image is durable.
    if (map_free_bit(pages[0])) {
        EXPECT_GE(log_->durable_counter(), mark);
    }
    log_->Commit();
    log_->ProcessDeferredFrees();
    EXPECT_TRUE(map_free_bit(pages[0]));
    EXPECT_GE(log_->durable_counter(), mark);
}

}  // namespace
