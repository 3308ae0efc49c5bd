// The database cleaner end to end: cleanable sets installed into the
// database's cleaners, the cleaner armed by dbc_start running on its timer
// (a short delay stands in for the 20 seconds), each run cleaning the
// cached pages it finds and handing table pages to the page cleaner, and
// re-arming itself so pages marked later are cleaned by a later run; the
// sets' counts reach the database counters and survive a save and a load.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "engine/server/database.h"
#include "engine/server/server.h"
#include "engine/store/cleanable_set.h"
#include "engine/store/fileset.h"
#include "engine/txn/db_cleaner.h"
#include "tests/engine/database/running_database.h"

namespace {

using tasks_test::eventually;

struct Cleaned {
    std::mutex lock;
    std::set<uint32_t> pages;
    std::atomic<int> runs_seen{0};
};
Cleaned g_cleaned;

CacheInfo *clean_page(void *, CacheInfo *e, uint8_t usage, uint32_t owner) {
    std::lock_guard<std::mutex> hold(g_cleaned.lock);
    if (usage == PAGE_USAGE_TABLE && owner == 0x77) g_cleaned.pages.insert(page_number_index(e->page));
    return e;
}
void count(void *user, bool added, int32_t delta) {
    static_cast<Database *>(user)->AddToCounter(added ? DBC_CLEANABLE_ADDED : DBC_CLEANABLE_CLEANED, delta);
}

class CleanerOnItsTimer : public RunningDatabase {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(srv_start_workers(2), 2); }
    static void TearDownTestSuite() { srv_stop_workers(); }
    void SetUp() override {
        RunningDatabase::SetUp();
        std::lock_guard<std::mutex> hold(g_cleaned.lock);
        g_cleaned.pages.clear();
    }
    void TearDown() override {
        dbc_stop(db);
        cleanable_remove_all(db);
        RunningDatabase::TearDown();
    }
    // Page i becomes a cached table page of table 0x77 and cleanable.
    void mark(uint32_t i) {
        CacheInfo *e = cache_get_page(page_number_make(0, i), db->database_number, 0, 0, 0);
        ASSERT_NE(e, nullptr);
        cache_note_page_change(e);
        e->image[PAGE_OFF_USAGE] = PAGE_USAGE_TABLE;
        page_put32(e->image, 24, 0x77);
        cache_release_page(e);
        db->cleanable[0]->SetPageCleanable(page_number_make(0, i), true, false);
    }
    size_t cleaned() {
        std::lock_guard<std::mutex> hold(g_cleaned.lock);
        return g_cleaned.pages.size();
    }
    CleanableOps ops() {
        CleanableOps o;
        o.clean_page = clean_page;
        o.count = count;
        o.user = db;
        return o;
    }
};

TEST_F(CleanerOnItsTimer, RunsOnItsTimerAndCleansThePagesItIsGiven) {
    cleanable_install(db, ops());
    ASSERT_NE(db->cleanable[0], nullptr);
    EXPECT_EQ(db->file_cleaners[0], db->cleanable[0]);
    EXPECT_NE(fileset_find(db, 0)->state() & DBF_STATE_CLEANABLE, 0);
    EXPECT_EQ(db->cleanable[15], nullptr) << "the temporary file keeps no set";
    for (uint32_t i = 11; i < 21; ++i) mark(i);
    EXPECT_EQ(db->GetCounter(DBC_CLEANABLE_ADDED), 10u);

    db->cleaner->delay_ms = 40;
    dbc_start(db);
    ASSERT_TRUE(eventually([&] { return cleaned() == 10; })) << "cleaned " << cleaned();
    EXPECT_EQ(db->cleanable[0]->Count(), 0u);
    EXPECT_EQ(db->GetCounter(DBC_CLEANABLE_CLEANED), 10u);
    const uint32_t runs = db->cleaner->runs.load();
    EXPECT_GE(runs, 1u);
    // The cleaner armed itself again: pages marked now are cleaned by a
    // later run, without anyone queueing it.
    for (uint32_t i = 30; i < 35; ++i) mark(i);
    ASSERT_TRUE(eventually([&] { return cleaned() == 15; })) << "cleaned " << cleaned();
    EXPECT_GT(db->cleaner->runs.load(), runs);
    EXPECT_EQ(db->cleaner->passes.load(), db->cleaner->runs.load());
}

TEST_F(CleanerOnItsTimer, ASavedSetIsLoadedWhenTheSetsAreInstalledAgain) {
    cleanable_install(db, ops());
    for (uint32_t i = 22; i < 27; ++i) mark(i);
    cleanable_remove_all(db);  // saves the changed set
    EXPECT_EQ(db->file_cleaners[0], nullptr);
    EXPECT_EQ(fileset_find(db, 0)->state() & DBF_STATE_CLEANABLE, 0);
    const uint32_t before = db->GetCounter(DBC_CLEANABLE_ADDED);
    cleanable_install(db, ops());
    ASSERT_NE(db->cleanable[0], nullptr);
    EXPECT_EQ(db->cleanable[0]->Count(), 5u);
    EXPECT_EQ(db->GetCounter(DBC_CLEANABLE_ADDED), before + 5) << "loaded pages count as added";
    for (uint32_t i = 22; i < 27; ++i) EXPECT_TRUE(db->cleanable[0]->Contains(page_number_make(0, i)));
}

}  // namespace
