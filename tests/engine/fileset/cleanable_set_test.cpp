// Cleanable-page sets: the counters of adding and removing, the timed pass
// handing cached table and index pages to the page cleaner (pages not in
// the cache stay for a later pass), the 2 percent rule while requests wait,
// a pass cut by its budget resuming where it stopped, the untimed pass
// ending at a page not in the cache, the saved chain named by header byte
// 102 and reused by later saves, and a freed page leaving the set.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "engine/store/cleanable_set.h"
#include "engine/store/file_header.h"
#include "engine/store/fileset.h"
#include "engine/store/tarrow_store.h"
#include "tests/engine/fileset/store_fixture.h"
#include "utils/tasking/task_clock.h"

namespace {

// Size of dbspace 0's file, well above the highest page index used below, so pages can be added to
// a set by plain index without growing the file.
constexpr uint32_t kPages = 1000;

// What the two callbacks and a test share through ops.user: clean_page appends to pages, and the
// test reads them after a pass. They accumulate over passes, so later checks compare running
// totals.
struct Seen {
    std::vector<uint32_t> pages;
    bool waiting = false;
};

// Stands in for the page cleaner. The usage and owner it checks are the ones SetUp wrote into each
// data page, so a wrong page or a misread owner fails here. It hands back the entry it was given
// and leaves the page as it was.
CacheInfo *clean_page(void *user, CacheInfo *e, uint8_t usage, uint32_t owner) {
    EXPECT_EQ(usage, PAGE_USAGE_TABLE);
    EXPECT_EQ(owner, 0x55u);
    static_cast<Seen *>(user)->pages.push_back(page_number_index(e->page));
    return e;
}
// False unless a test sets the flag, so the other tests' passes are not held back by the 2 percent
// rule.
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
        // Filled in before a test body runs, because each test builds its CleanableSet from ops.
        ops.clean_page = clean_page;
        ops.requests_waiting = waiting;
        ops.user = &seen;
    }
    void TearDown() override {
        drop_files();
        StoreFixture::TearDown();
    }
    // Brings a page into the cache and lets go of it at once, so a pass finds it cached and not
    // held by the test.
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
    // The undo flag takes back the adding: added falls from 2 to 1 and cleaned stays 0. The
    // removal of page 20 below, without the flag, counts as a cleaning instead.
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
    // Only the 20 even pages of the 40 are cached, so the first pass can clean exactly those.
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
    // Stops one page short of enough, at 19 pages when enough is 20.
    for (uint32_t i = 0; i + 1 < enough; ++i) {
        s.SetPageCleanable(page_number_make(0, 200 + i), true, false);
        cache_page(200 + i);
    }
    // A pass held back by the rule still returns true; false is what a pass cut by its budget
    // returns.
    EXPECT_TRUE(s.CleanPagesFor(tsk_clock_ms(), 1750, false));
    EXPECT_EQ(s.Count(), enough - 1) << "under 2 percent: not worth a worker while requests wait";
    // This page makes the count reach enough while requests are still waiting, so the count alone
    // lets the pass run.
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
    // The start time lies 5000 ms back and the budget is 1750 ms, so it is spent before the first
    // page and all ten stay.
    EXPECT_FALSE(s.CleanPagesFor(tsk_clock_ms() - 5000, 1750, false)) << "no time left";
    EXPECT_EQ(s.Count(), 10u);
    EXPECT_TRUE(s.CleanPagesFor(tsk_clock_ms(), 1750, false));
    EXPECT_EQ(s.Count(), 0u);
}

// Reads the header through the cache, so a chain just recorded is seen before it is written out.
// The value is copied before the release, as the image may not be used after it. Zero means no
// chain is recorded.
uint32_t header_root(DbFileDatabase *db) {
    CacheInfo *h = cache_get_page(page_number_make(0, 0), db->database_number, 1, 0, 0);
    const uint32_t r = reinterpret_cast<DbFileHeader *>(h->image)->cleanable_set_page;
    cache_release_page(h);
    return r;
}

TEST_F(Cleanable, TheSetIsSavedIntoAChainTheHeaderNamesAndLoadedBack) {
    std::set<uint32_t> pages;
    {
        CleanableSet s(&db, 0, ops);
        // The odd pages from 11 to 999, 495 in all; the set named pages mirrors what the cleanable
        // set should hold.
        for (uint32_t i = 11; i < kPages; i += 2) {
            s.SetPageCleanable(page_number_make(0, i), true, false);
            pages.insert(i);
        }
        EXPECT_EQ(header_root(&db), 0u);
        const uint32_t root = s.Save();
        ASSERT_NE(root, 0u);
        EXPECT_FALSE(s.changed.load());
        EXPECT_EQ(header_root(&db), root) << "a first save records its chain in byte 102";
        CacheInfo *e = cache_get_page(page_number_make(0, root), db.database_number, 1, 0, 0);
        EXPECT_EQ(page_usage(e->image), PAGE_USAGE_CLEANABLE_STREAM);
        cache_release_page(e);
        // Fewer pages, saved again: the same chain is written over.
        for (uint32_t i = 11; i < 600; i += 2) {
            s.SetPageCleanable(page_number_make(0, i), false, false);
            pages.erase(i);
        }
        EXPECT_EQ(s.Save(), root);
        EXPECT_EQ(header_root(&db), root);
    }
    // The pages survive a restart (written out and read again).
    flush_pages();
    // Must follow the flush: the cached pages are dropped here, so Load has to read the chain from
    // the file, and changes not yet written would be lost.
    cache_discard_database(db.database_number);
    CleanableSet t(&db, 0, ops);
    ASSERT_TRUE(t.Load());
    EXPECT_EQ(t.Count(), uint32_t(pages.size()));
    EXPECT_EQ(t.added.load(), uint32_t(pages.size())) << "loaded pages count as added";
    // Checks the even pages too, so a page loaded by mistake is caught as well as a lost one.
    for (uint32_t i = 11; i < kPages; ++i) EXPECT_EQ(t.Contains(page_number_make(0, i)), pages.count(i) == 1) << i;
    // While the no-save switch is on nothing is written.
    cleanable_set_no_save(true);
    t.SetPageCleanable(page_number_make(0, 12), true, false);
    // Page 12 was just added, so there is something to save, yet Save returns 1 without writing.
    EXPECT_EQ(t.Save(), 1u);
    // The switch is set by a free function and does not belong to this set, so it is turned off
    // again for whatever runs next.
    cleanable_set_no_save(false);
}

TEST_F(Cleanable, AFreedPageLeavesTheSetAsAnUndo) {
    CleanableSet s(&db, 0, ops);
    // Registers the set with the database, which is how FreePage below reaches it.
    db.cleanable[0] = &s;
    IDatabaseFile *f = fileset_find(&db, 0);
    uint32_t got[1];
    ASSERT_EQ(f->AllocatePages(PAGE_USAGE_TABLE, nullptr, 1, got, 0x55), 1u);
    s.SetPageCleanable(got[0], true, false);
    EXPECT_EQ(s.added.load(), 1u);
    f->FreePage(got[0], true);
    EXPECT_FALSE(s.Contains(got[0]));
    EXPECT_EQ(s.added.load(), 0u);
    EXPECT_EQ(s.cleaned.load(), 0u);
    // The set is a local of this test, so the database must drop its pointer before the set is
    // destroyed and TearDown closes the files.
    db.cleanable[0] = nullptr;
}

TEST_F(Cleanable, TheUntimedPassEndsAtAPageNotInTheCache) {
    CleanableSet s(&db, 0, ops);
    for (uint32_t i = 400; i < 410; ++i) {
        s.SetPageCleanable(page_number_make(0, i), true, false);
        // Page 405 is the single gap, with cached pages on both sides of it.
        if (i != 405) cache_page(i);
    }
    EXPECT_EQ(s.CleanPages(), 0);
    EXPECT_EQ(seen.pages.size(), 5u) << "pages 400-404";
    EXPECT_EQ(s.Count(), 5u);
    // Goes on behind the gap and cleans 406 to 409, leaving only 405. The return value is 0 for a
    // pass that stopped and for one that reached the end, so the counts tell them apart.
    EXPECT_EQ(s.CleanPages(), 0);
    EXPECT_EQ(s.Count(), 1u) << "the next pass resumes after it and walks to the end";
    cache_page(405);
    EXPECT_EQ(s.CleanPages(), 0);
    EXPECT_EQ(s.Count(), 0u) << "and the one after that starts from the beginning";
}

}  // namespace
