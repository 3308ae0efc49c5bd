// The tree's locks through the database's lock manager: a row found for
// update is locked against other connections, and a unique insert that
// repeats the key of a row whose writer is still running waits for that
// writer with no latch held, then is refused (605).
#include "engine/table/blink_locks.h"
#include "engine/txn/row_lock.h"
#include "engine/txn/upsert.h"
#include "engine/txn/worker_context.h"
#include "engine/txn/worker_wait.h"
#include "tests/engine/txn/lock_conn.h"
#include "tests/support/memory_hash_pages.h"
#include "tests/utils/tasking/tasking_helpers.h"
// After the lock headers: the C library's flock names would shadow theirs.
#include <unistd.h>

#include <atomic>
#include <functional>

#include "tests/engine/blink/blink_fixture.h"
#include "tests/engine/blink/int_key.h"

namespace {

using namespace blink_test;
using txn_test::Conn;

// Locks through the database's lock manager, for connections that run as
// worker tasks.
class BLinkLocked : public BLinkFiles {
protected:
    void SetUp() override {
        BLinkFiles::SetUp();
        mgr_ = lockmgr_create();
        db_hash_indexes_create(&dbx_, mgr_, &pages_, 0);
        wrk_set_running_count(100);
    }
    void TearDown() override {
        db_hash_indexes_destroy(&dbx_);
        lockmgr_destroy(mgr_);
        BLinkFiles::TearDown();
    }
    LockManager *mgr_ = nullptr;
    MemoryHashPages pages_;
    DbHashIndexes dbx_;
};

TEST_F(BLinkLocked, FindForUpdateLocksTheRowAndAUniqueInsertWaitsForTheWriter) {
    IndexShape shape({5}, {true}, INDEX_DEF_KEY | INDEX_DEF_UNIQUE, INDEX_KIND_OTHER);
    BLink *t = tree(shape);
    Conn a(1, mgr_), b(2, mgr_);
    an_index_key k1, k2, cols;
    blink_int_key(k1, &shape.ref, 9, 0x101);
    blink_int_key(k2, &shape.ref, 9, 0x202);
    blink_columns_key(k1, cols);
    std::atomic<int> inserted{0}, locked{0}, second{0};
    std::atomic<bool> done_a{false}, release_a{false};
    a.fn = [&] {
        BLinkConnLocks locks(&a.state);
        a_blink_caller caller;
        caller.locks = &locks;
        inserted = t->InsertEntry(caller, k1, nullptr);
        // The row's writer holds it until its transaction ends.
        locked = t->FindAndLockForUpdate(caller, cols);
        done_a = true;
        while (!release_a.load()) usleep(200);
        locks_end_transaction(&a.state);
    };
    a.start();
    ASSERT_TRUE(tasking_test::eventually([&] { return done_a.load(); }));
    EXPECT_EQ(inserted.load(), BLINK_ST_OK);
    EXPECT_EQ(locked.load(), BLINK_ST_OK);
    b.fn = [&] {
        BLinkConnLocks locks(&b.state);
        a_blink_caller caller;
        caller.locks = &locks;
        // Another connection cannot read the row locked for update.
        RowLock probe;
        rowlock_init(&probe, &b.state);
        uint32_t out = 0;
        const int read = rowlock_acquire(&probe, WrkLockKey{0x1, 0x01}, 0x20000, &out, 2);
        second = read == WRK_ST_NOT_GRANTED ? 1 : -1;
        // The same key columns: waits for the writer, then is refused.
        second = second.load() == 1 ? t->InsertEntry(caller, k2, nullptr) : -1;
        locks_end_transaction(&b.state);
    };
    b.start();
    ASSERT_TRUE(b.waiting()) << "the unique check waits for the row's writer";
    // No latch is held during the wait: the tree is read meanwhile.
    EXPECT_TRUE(t->EntryExists(k1));
    release_a = true;
    ASSERT_TRUE(a.join());
    ASSERT_TRUE(b.join());
    EXPECT_EQ(second.load(), BLINK_ST_DUPLICATE);
}

}  // namespace
