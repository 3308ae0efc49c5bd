// Cleanable-page sets: the counters of adding and removing, the timed pass
// handing cached table and index pages to the page cleaner (pages not in
// the cache stay for a later pass), the 2 percent rule while requests wait,
// and a pass cut by its budget resuming where it stopped.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "engine/store/cleanable_set.h"
#include "engine/store/fileset.h"
#include "engine/store/tarrow_store.h"
#include "tests/engine/fileset/store_fixture.h"
#include "utils/tasking/task_clock.h"

namespace {

constexpr uint32_t kPages = 1000;

struct Seen {
    std::vector<uint32_t> pages;
    bool waiting = false;
};

void clean_page(void *user, CacheInfo *e, uint8_t usage, uint32_t owner) {
    EXPECT_EQ(usage, PAGE_USAGE_TABLE);
    EXPECT_EQ(owner, 0x55u);
    static_cast<Seen *>(user)->pages.push_back(page_number_index(e->page));
}
bool waiting(void *user) { return static_cast<Seen *>(user)->waiting; }

class Cleanable : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        main_path = make_file(0, "main.odb", kPages, [](uint32_t i, uint8_t *p) {
            if (i >= 11 && i != CKPT_INFO_PAGE) {
                p[PAGE_OFF_USAGE] = PAGE_USAGE_TABLE;
                page_put32(p, 24, 0x55);
            }
        });
        open_main(64);
        ops.clean_page = clean_page;
        ops.requests_waiting = waiting;
        ops.user = &seen;
    }
    void TearDown() override {
        drop_files();
        StoreFixture::TearDown();
    }
    void cache_page(uint32_t index) {
        CacheInfo *e = cache_get_page(page_number_make(0, index), db.database_number, 1, 0, 0);
        ASSERT_NE(e, nullptr);
        cache_release_page(e);
    }
    CleanableOps ops;
    Seen seen;
};

TEST_F(Cleanable, CountersOfAddingAndRemoving) {
    CleanableSet s(&db, 0, ops);
    s.SetPageCleanable(page_number_make(0, 20), true, false);
    s.SetPageCleanable(page_number_make(0, 20), true, false);  // already there: no change
    s.SetPageCleanable(page_number_make(0, 21), true, false);
    EXPECT_EQ(s.added.load(), 2u);
    EXPECT_TRUE(s.changed.load());
    s.SetPageCleanable(page_number_make(0, 21), false, true);  // a freed page: undo
    EXPECT_EQ(s.added.load(), 1u);
    EXPECT_EQ(s.cleaned.load(), 0u);
    s.SetPageCleanable(page_number_make(0, 20), false, false);
    EXPECT_EQ(s.cleaned.load(), 1u);
    EXPECT_EQ(s.Count(), 0u);
}

TEST_F(Cleanable, PassCleansCachedPagesAndKeepsTheOthers) {
    CleanableSet s(&db, 0, ops);
    for (uint32_t i = 100; i < 140; ++i) s.SetPageCleanable(page_number_make(0, i), true, false);
    for (uint32_t i = 100; i < 140; i += 2) cache_page(i);
    EXPECT_TRUE(s.CleanPagesFor(tsk_clock_ms(), 1750, false));
    EXPECT_EQ(seen.pages.size(), 20u);
    for (uint32_t p : seen.pages) EXPECT_EQ(p % 2, 0u);
    EXPECT_EQ(s.Count(), 20u) << "pages not in the cache stay";
    EXPECT_EQ(s.cleaned.load(), 20u);
    for (uint32_t i = 101; i < 140; i += 2) cache_page(i);
    EXPECT_TRUE(s.CleanPagesFor(tsk_clock_ms(), 1750, true));
    EXPECT_EQ(s.Count(), 0u);
    EXPECT_EQ(seen.pages.size(), 40u);
}

TEST_F(Cleanable, FewerThanTwoPercentWaitWhileRequestsWait) {
    CleanableSet s(&db, 0, ops);
    seen.waiting = true;
    // The smallest count that is 2 percent of the file's pages.
    const uint32_t pages = fileset_find(&db, 0)->page_count(), enough = (pages * 2 + 99) / 100;
    for (uint32_t i = 0; i + 1 < enough; ++i) {
        s.SetPageCleanable(page_number_make(0, 200 + i), true, false);
        cache_page(200 + i);
    }
    EXPECT_TRUE(s.CleanPagesFor(tsk_clock_ms(), 1750, false));
    EXPECT_EQ(s.Count(), enough - 1) << "under 2 percent: not worth a worker while requests wait";
    s.SetPageCleanable(page_number_make(0, 199), true, false);
    cache_page(199);
    s.CleanPagesFor(tsk_clock_ms(), 1750, false);
    EXPECT_EQ(s.Count(), 0u) << "2 percent are cleaned";
}

TEST_F(Cleanable, ABudgetSpentStopsThePassAndTheNextResumes) {
    CleanableSet s(&db, 0, ops);
    for (uint32_t i = 300; i < 310; ++i) {
        s.SetPageCleanable(page_number_make(0, i), true, false);
        cache_page(i);
    }
    EXPECT_FALSE(s.CleanPagesFor(tsk_clock_ms() - 5000, 1750, false)) << "no time left";
    EXPECT_EQ(s.Count(), 10u);
    EXPECT_TRUE(s.CleanPagesFor(tsk_clock_ms(), 1750, false));
    EXPECT_EQ(s.Count(), 0u);
}

}  // namespace
