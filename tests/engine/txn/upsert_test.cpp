// Upsert set and modification-time index: ownership of the set, rows kept
// only while owned, the last change of a row winning, nothing recorded
// without readers, the sweep at the unregistration that moves the oldest
// reader on (also across the 2^32 wrap), and many tasks recording while
// readers come and go.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "engine/request/connection.h"
#include "engine/txn/row_lock.h"
#include "engine/txn/upsert.h"
#include "tests/support/memory_hash_pages.h"
#include "tests/utils/tasking/tasking_helpers.h"

using namespace tasking_test;

namespace {

WrkLockKey row(uint32_t page, uint32_t slot) { return WrkLockKey{page, slot}; }

struct Indexes : ::testing::Test {
    LockManager *mgr = nullptr;
    MemoryHashPages pages;
    DbHashIndexes dbx;
    void SetUp() override {
        mgr = lockmgr_create();
        db_hash_indexes_create(&dbx, mgr, &pages, 0);
    }
    void TearDown() override {
        db_hash_indexes_destroy(&dbx);
        lockmgr_destroy(mgr);
    }
};

TEST_F(Indexes, CreatedWithTheLockIndexUnlessTheStartFlagsSayNo) {
    EXPECT_NE(dbx.upsert, nullptr);
    EXPECT_NE(dbx.modtime, nullptr);
    EXPECT_NE(mgr->index, nullptr);
    db_hash_indexes_destroy(&dbx);
    EXPECT_EQ(mgr->index, nullptr);
    db_hash_indexes_create(&dbx, mgr, &pages, DB_START_NO_LOCK_INDEX);
    EXPECT_EQ(mgr->index, nullptr);
}

TEST_F(Indexes, UpsertSetHasOneOwnerAndForgetsItsRowsAtTheEnd) {
    Connection a, b;
    UpsertSupport *s = dbx.upsert;
    upsert_add(s, row(1, 1));  // no owner: ignored
    EXPECT_FALSE(upsert_contains(s, row(1, 1)));
    ASSERT_EQ(upsert_begin(s, &a), 715);
    EXPECT_EQ(upsert_begin(s, &b), 534);
    EXPECT_EQ(upsert_begin(s, &a), 534);  // the owner itself too
    EXPECT_EQ(upsert_owner(s), &a);
    upsert_add(s, row(1, 1));
    upsert_add(s, row(1, 1));  // an equal row stays one entry
    upsert_add(s, row(0x100, 2));
    EXPECT_TRUE(upsert_contains(s, row(1, 1)));
    EXPECT_TRUE(upsert_contains(s, row(0x100, 2)));
    EXPECT_FALSE(upsert_contains(s, row(1, 2)));
    EXPECT_EQ(upsert_entries(s), 2u);
    upsert_end(s, &b);  // not the owner: nothing happens
    EXPECT_EQ(upsert_owner(s), &a);
    upsert_end(s, &a);
    EXPECT_EQ(upsert_owner(s), nullptr);
    EXPECT_EQ(upsert_entries(s), 0u);
    EXPECT_FALSE(upsert_contains(s, row(1, 1)));
    EXPECT_EQ(upsert_begin(s, &b), 715);
    upsert_end(s, &b);
}

TEST_F(Indexes, ModTimesAreKeptOnlyWhileSomeReaderNeedsThem) {
    ModTimeIndex *ix = dbx.modtime;
    modtime_record(ix, row(5, 5));  // no reader: nothing recorded
    EXPECT_EQ(modtime_entries(ix), 0u);
    EXPECT_EQ(modtime_lookup(ix, row(5, 5), 99), 99u);
    ModTimeReader r1{}, r2{};
    modtime_register(ix, &r1);
    modtime_record(ix, row(5, 5));
    uint32_t first = modtime_lookup(ix, row(5, 5), 0);
    modtime_register(ix, &r2);
    modtime_record(ix, row(6, 6));
    modtime_record(ix, row(5, 5));  // the later change wins, one entry a row
    uint32_t later = modtime_lookup(ix, row(5, 5), 0);
    EXPECT_GT(later, first);
    EXPECT_EQ(modtime_entries(ix), 2u);
    EXPECT_EQ(modtime_lookup(ix, row(7, 7), 42), 42u);
    // r2 leaving moves nothing on: r1 is older and still needs everything.
    modtime_unregister(ix, &r2);
    EXPECT_EQ(modtime_entries(ix), 2u);
    // The last reader leaving sweeps out everything recorded before.
    modtime_unregister(ix, &r1);
    EXPECT_EQ(modtime_entries(ix), 0u);
    EXPECT_EQ(modtime_lookup(ix, row(5, 5), 7), 7u);
}

TEST_F(Indexes, SweepKeepsWhatTheOldestRemainingReaderNeeds) {
    ModTimeIndex *ix = dbx.modtime;
    ModTimeReader old{}, young{};
    modtime_register(ix, &old);
    modtime_record(ix, row(1, 0));  // before young: only old needs it
    modtime_register(ix, &young);
    modtime_record(ix, row(2, 0));  // after young
    modtime_unregister(ix, &old);
    EXPECT_EQ(modtime_lookup(ix, row(1, 0), 0), 0u);
    EXPECT_NE(modtime_lookup(ix, row(2, 0), 0), 0u);
    modtime_unregister(ix, &young);
    EXPECT_EQ(modtime_entries(ix), 0u);
}

TEST_F(Indexes, SequenceWrapDoesNotDropNeededEntries) {
    ModTimeIndex *ix = dbx.modtime;
    ix->counter = 0xfffffff0u;
    ModTimeReader old{}, young{};
    modtime_register(ix, &old);
    for (uint32_t i = 0; i < 40; ++i) modtime_record(ix, row(10 + i, 0));  // the counter wraps
    modtime_register(ix, &young);
    modtime_record(ix, row(100, 0));
    modtime_unregister(ix, &old);
    EXPECT_EQ(modtime_entries(ix), 1u);
    EXPECT_NE(modtime_lookup(ix, row(100, 0), 0xdead), 0xdeadu);
    modtime_unregister(ix, &young);
    EXPECT_EQ(modtime_entries(ix), 0u);
}

// Writers record changes while readers register and unregister; a change
// recorded while a reader is registered is found by it until it leaves.
TEST_F(Indexes, ConcurrentRecordsAndReaders) {
    constexpr int kWriters = 4, kReaders = 3, kRounds = 60;
    ModTimeIndex *ix = dbx.modtime;
    ModTimeReader anchor{};
    modtime_register(ix, &anchor);  // keeps recording on throughout
    std::atomic<int> stop{0}, misses{0};
    std::vector<std::unique_ptr<Body>> bodies;
    std::vector<Task *> tasks;
    for (int i = 0; i < kWriters; ++i) {
        bodies.push_back(std::make_unique<Body>());
        bodies.back()->fn = [&, i] {
            for (uint32_t n = 0; !stop.load(); ++n) {
                modtime_record(ix, row(1000 + static_cast<uint32_t>(i), n % 64));
                if (n % 16 == 0) tsk_current()->Yield();
            }
        };
    }
    for (int i = 0; i < kReaders; ++i) {
        bodies.push_back(std::make_unique<Body>());
        bodies.back()->fn = [&, i] {
            for (int r = 0; r < kRounds; ++r) {
                ModTimeReader me{};
                modtime_register(ix, &me);
                WrkLockKey mine = row(5000 + static_cast<uint32_t>(i), static_cast<uint32_t>(r));
                modtime_record(ix, mine);
                tsk_current()->Yield();
                if (modtime_lookup(ix, mine, 0) == 0) misses.fetch_add(1);
                modtime_unregister(ix, &me);
            }
        };
    }
    for (auto &b : bodies) tasks.push_back(spawn(*b, "modtime"));
    for (int i = kWriters; i < kWriters + kReaders; ++i) ASSERT_TRUE(finished(*bodies[i], tasks[i]));
    stop = 1;
    for (int i = 0; i < kWriters; ++i) ASSERT_TRUE(finished(*bodies[i], tasks[i]));
    EXPECT_EQ(misses.load(), 0);
    modtime_unregister(ix, &anchor);
    EXPECT_EQ(modtime_entries(ix), 0u);
}

}  // namespace
