// What the rollback log's walks do besides undoing records, on a started
// database: pages allocated for a tracked operation are free again after a
// rollback, pages freed by it are handed to the file at commit (the first
// set at once, the second at the next checkpoint), and the tracking is the
// owner's to end; the savepoint listener hears of rollbacks to a savepoint
// (and a rollback with nothing to undo tells only it); and a long rollback
// gives way between records to another worker's exclusive access.
#include <gtest/gtest.h>

#include <atomic>

#include "engine/log/undo_log.h"
#include "engine/request/connection.h"
#include "engine/store/page_bitmap.h"
#include "engine/txn/file_bitmaps.h"
#include "engine/txn/worker_access.h"
#include "tests/engine/database/running_database.h"
#include "tests/engine/txn/worker_task.h"
#include "tests/utils/tasking/tasking_helpers.h"

namespace {

// Walk actions that only count, with an optional pause per record.
struct CountingActions : UndoActions {
    std::atomic<uint32_t> undone{0};
    std::atomic<int> *inside_exclusive = nullptr;
    std::atomic<int> overlaps{0};
    UndoSavepointListener *listener = nullptr;
    UndoSavepointListener *SavepointListener() override { return listener; }
    int ColumnDomain(uint32_t, uint16_t) override { return 5; }
    void DeleteInsertedRow(const UndoRecord &, bool, bool) override { ++undone; }
    void RestoreDeletedRow(const UndoRecord &, bool) override { ++undone; }
    void RestoreOldValues(const UndoRecord &, bool) override { ++undone; }
    void DropCreatedTable(uint32_t) override { ++undone; }
    void DropCreatedIndex(uint32_t, uint32_t) override { ++undone; }
    void DiscardDefinition(uint32_t) override {
        if (inside_exclusive && inside_exclusive->load()) ++overlaps;
        ++undone;
        tsk_current()->Yield();
    }
    void EmptyTableAgain(uint32_t) override { ++undone; }
    void CommitInsert(const UndoRecord &, uint32_t, uint64_t) override {}
    void CommitDelete(const UndoRecord &, uint32_t, uint64_t) override {}
    void CommitUpdate(const UndoRecord &, uint32_t, uint64_t) override {}
    void CommitTemporaryDelete(const UndoRecord &) override {}
    uint32_t CommitMinute() override { return 1; }
    uint64_t NextVersion() override { return 3; }
};

struct Listener : UndoSavepointListener {
    std::vector<std::pair<uint16_t, int32_t>> told;
    void RolledBackToSavepoint(uint16_t connection, int32_t value) override { told.push_back({connection, value}); }
};

class UndoWalkExtrasTest : public RunningDatabase {
protected:
    IDatabaseFile *file() { return fileset_find(db, 0); }
    std::vector<a_page_number> allocate(uint32_t n) {
        std::vector<a_page_number> pages(n);
        EXPECT_EQ(file()->AllocatePages(PAGE_USAGE_TABLE, nullptr, n, pages.data(), 300), n);
        return pages;
    }
};

TEST_F(UndoWalkExtrasTest, RollbackFreesTrackedPagesAndCommitHandsFreedPagesOver) {
    UndoLog log(db, file(), 12, true);
    CountingActions actions;
    // Rollback: the pages the operation allocated go back to the file.
    log.BeginPageTracking(db, 300, 0);
    EXPECT_EQ(db->logs.page_tracking_owner, 12u);
    EXPECT_EQ(db->logs.page_tracking_table, 300u);
    std::vector<a_page_number> made = allocate(5);
    log.TrackAllocatedPages(made.data(), uint32_t(made.size()));
    log.LogTableCreated(300);
    ASSERT_NE(log.page_set(0), nullptr);
    for (a_page_number p : made) ASSERT_FALSE(file()->IsPageFree(p));
    // Another connection ending tracking leaves this one's alone.
    UndoLog other(db, file(), 13, true);
    other.CreatePageSets(db, 0);
    other.EndPageTracking();
    EXPECT_EQ(db->logs.page_tracking_owner, 12u);
    log.UndoAll(actions);
    for (a_page_number p : made) EXPECT_TRUE(file()->IsPageFree(p)) << p;
    EXPECT_EQ(db->logs.page_tracking_owner, 0u);
    EXPECT_EQ(log.page_set(0), nullptr) << "the walk frees the sets";
    EXPECT_EQ(actions.undone.load(), 1u);

    // Commit: pages freed in the first set are free at once, those of the
    // second once the next checkpoint no longer needs their images.
    std::vector<a_page_number> freed = allocate(4);
    log.BeginPageTracking(db, 300, 0);
    log.TrackFreedPage(freed[0], true);
    log.TrackFreedPage(freed[1], true);
    log.TrackFreedPage(freed[2], false);
    log.TrackFreedPage(freed[3], false);
    log.LogTableChanged(300);
    const uint32_t deferred = file()->DeferredFreeCount();
    log.Commit(actions);
    EXPECT_TRUE(file()->IsPageFree(freed[0]));
    EXPECT_TRUE(file()->IsPageFree(freed[1]));
    EXPECT_EQ(file()->DeferredFreeCount(), deferred + 2) << "the second set waits for the checkpoint";
    file()->FreeDeferredPages();
    EXPECT_TRUE(file()->IsPageFree(freed[2]));
    EXPECT_TRUE(file()->IsPageFree(freed[3]));
    EXPECT_EQ(db->logs.page_tracking_owner, 0u);
    EXPECT_EQ(log.page_set(0), nullptr);
    // Pages of an operation that committed stay allocated.
    std::vector<a_page_number> kept = allocate(2);
    log.BeginPageTracking(db, 300, 0);
    log.TrackAllocatedPages(kept.data(), 2);
    log.Commit(actions);
    for (a_page_number p : kept) EXPECT_FALSE(file()->IsPageFree(p));
}

TEST_F(UndoWalkExtrasTest, TheSavepointListenerHearsOfRollbacksToASavepoint) {
    Connection c;
    c.number = 21;
    c.undo_log = new UndoLog(db, file(), 21, true);
    UndoLog *log = c.undo_log;
    Listener listener;
    CountingActions actions;
    log->LogTableChanged(1000);
    const UndoMark mark = log->Position();
    log->LogTableChanged(1001);
    log->LogTableChanged(1002);
    // Without a listener a rollback with nothing to undo changes nothing.
    UndoMark here = log->Position();
    here.savepoint_value = 4;
    here.rollback_value = 77;
    undo_rollback_to(&c, nullptr, nullptr, here, actions);
    EXPECT_EQ(log->Position().rollback_value, 0u);
    EXPECT_EQ(log->record_count(), 3u);
    // With one it hears of it all the same.
    actions.listener = &listener;
    undo_rollback_to(&c, nullptr, nullptr, here, actions);
    ASSERT_EQ(listener.told.size(), 1u);
    EXPECT_EQ(listener.told[0], std::make_pair(uint16_t(21), int32_t(4)));
    EXPECT_EQ(log->record_count(), 3u);
    // A rollback to a savepoint undoes to it and tells the listener.
    UndoMark savepoint = mark;
    savepoint.savepoint_value = 9;
    undo_rollback_to(&c, nullptr, nullptr, savepoint, actions);
    EXPECT_EQ(log->record_count(), 1u);
    EXPECT_EQ(actions.undone.load(), 2u);
    ASSERT_EQ(listener.told.size(), 2u);
    EXPECT_EQ(listener.told[1], std::make_pair(uint16_t(21), int32_t(9)));
    // A statement mark (savepoint value -1) is not a savepoint.
    log->UndoAll(actions);
    EXPECT_EQ(listener.told.size(), 2u);
    EXPECT_FALSE(log->HasRecords());
}

TEST_F(UndoWalkExtrasTest, ALongRollbackGivesWayToExclusiveAccessBetweenRecords) {
    constexpr uint32_t kRecords = 3000;
    DbAccess access;
    access.slot = 6;
    std::atomic<int> undoing{0}, inside{0}, got_in{0};
    std::atomic<uint32_t> undone_when_in{0};
    CountingActions actions;
    actions.inside_exclusive = &inside;
    UndoLog log(db, file(), 30, true);
    for (uint32_t i = 0; i < kRecords; ++i) log.LogTableChanged(2000 + i);
    log.FlushBuffer();
    WorkerTask roller, exclusive;
    roller.fn = [&](WorkerContext *w) {
        wrk_attach_access(w, &access);
        undoing.store(1);
        log.UndoAll(actions);
        undoing.store(2);
        wrk_detach_access(w);
    };
    exclusive.fn = [&](WorkerContext *w) {
        while (undoing.load() == 0 || actions.undone.load() < 10) tsk_sleep_ms(1);
        wrk_attach_access(w, &access);
        wrk_begin_exclusive(w, 0);
        inside.store(1);
        undone_when_in.store(actions.undone.load());
        got_in.store(undoing.load() == 1 ? 1 : 2);
        tsk_sleep_ms(20);
        inside.store(0);
        wrk_end_exclusive(w);
        wrk_detach_access(w);
    };
    roller.start();
    exclusive.start();
    ASSERT_TRUE(roller.join());
    ASSERT_TRUE(exclusive.join());
    EXPECT_EQ(got_in.load(), 1) << "exclusive access got in while the rollback ran";
    EXPECT_LT(undone_when_in.load(), kRecords);
    EXPECT_EQ(actions.overlaps.load(), 0) << "no record was undone inside the exclusive access";
    EXPECT_EQ(actions.undone.load(), kRecords) << "the rollback finished every record";
    EXPECT_FALSE(log.has_pages());
}

}  // namespace
