// What the rollback log's walks do besides undoing records, on a started
// database: pages allocated for a tracked operation are free again after a
// rollback, pages freed by it are handed to the file at commit (the first
// set at once, the second at the next checkpoint), and the tracking is the
// owner's to end; the savepoint listener hears of rollbacks to a savepoint
// (and a rollback with nothing to undo tells only it); and a long rollback
// gives way between records to another worker's exclusive access.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "engine/log/undo_log.h"
#include "engine/request/connection.h"
#include "engine/store/cache_flush.h"
#include "engine/store/db_page.h"
#include "engine/store/fileset.h"
#include "engine/store/page_bitmap.h"
#include "engine/store/page_cache.h"
#include "engine/store/tarrow_store.h"
#include "engine/txn/file_bitmaps.h"
#include "engine/txn/worker_access.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_services.h"
#include "tests/support/killed_child.h"
#include "tests/engine/database/running_database.h"
#include "tests/engine/txn/worker_task.h"
#include "tests/utils/tasking/tasking_helpers.h"

namespace {

// Walk actions that only count, with an optional pause per record.
struct CountingActions : UndoActions {
    std::atomic<uint32_t> undone{0};
    std::atomic<int> *inside_exclusive = nullptr;
    std::atomic<int> overlaps{0};
    // When not 0: after undoing this many definition records the walk holds
    // (the record done, the next safe point not yet reached) until another
    // worker's exclusive access of the walker's database is pending; `held`
    // is 1 once it was seen, 2 when it never came within 20 seconds.
    uint32_t hold_after = 0;
    std::atomic<int> held{0};
    UndoSavepointListener *listener = nullptr;
    UndoSavepointListener *SavepointListener() override { return listener; }
    int ColumnDomain(uint32_t, uint16_t) override { return 5; }
    void DeleteRow(const UndoRecord &, bool, bool) override { ++undone; }
    void RestoreRow(const UndoRecord &, bool) override { ++undone; }
    void UndoUpdate(const UndoRecord &, bool) override { ++undone; }
    void DropCreatedTable(uint32_t) override { ++undone; }
    void DropCreatedIndex(uint32_t, uint32_t) override { ++undone; }
    void DiscardDefinition(uint32_t) override {
        if (inside_exclusive && inside_exclusive->load()) ++overlaps;
        if (++undone == hold_after) hold_until_exclusive_pending();
        tsk_current()->Yield();
    }
    void hold_until_exclusive_pending() {
        WorkerContext *w = wrk_current();
        for (int ms = 0; ms < 20000; ++ms) {
            if (w && wrk_exclusive_pending(w)) {
                held.store(1);
                return;
            }
            tsk_sleep_ms(1);
        }
        held.store(2);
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
    // The first set follows the file's rule: these pages were in the file
    // at the last checkpoint and no image of them was saved since, so they
    // wait for the checkpoint too (reused at once, a crash would bring the
    // checkpoint's map back over another page's bytes).
    EXPECT_EQ(file()->DeferredFreeCount(), deferred + 4) << "the second set waits for the checkpoint";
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

// Counter 57 counts the pages the rollback logs hold: up with every page a
// log takes, down with every page the walk gives back.
TEST_F(UndoWalkExtrasTest, CounterFiftySevenFollowsTheRollbackLogsPages) {
    // The rollback-log pages of the file (allocated, of their usage).
    auto log_pages = [&] {
        uint32_t n = 0;
        for (uint32_t i = 1; i < file()->published_page_count(); ++i) {
            const a_page_number p = page_number_make(0, i);
            if (file()->IsPageFree(p)) continue;
            CacheInfo *e = cache_get_page(p, db->database_number, 1, 0, 1);
            if (e == nullptr) continue;
            n += page_usage(e->image) == UNDO_PAGE_USAGE ? 1 : 0;
            cache_release_page(e);
        }
        return n;
    };
    const uint32_t before = db->GetCounter(DBC_UNDO_PAGES), pages_before = log_pages();
    UndoLog log(db, file(), 12, true);
    log.CountPagesIn(db);
    for (uint32_t i = 0; i < 3000; ++i) log.LogInsert(300, false, 40 + i / 100, uint16_t(i % 100), false);
    log.FlushBuffer();
    const uint32_t taken = log_pages() - pages_before;
    ASSERT_GT(taken, 2u) << "the records fill several pages";
    EXPECT_EQ(db->GetCounter(DBC_UNDO_PAGES), before + taken);
    CountingActions actions;
    log.UndoAll(actions);
    EXPECT_EQ(actions.undone.load(), 3000u);
    EXPECT_EQ(db->GetCounter(DBC_UNDO_PAGES), before) << "every page given back was counted down";
}

// The store's side of page tracking: a connection's tracked operation on a
// table gets every page the file allocates for the table and every page of
// it given up into its rollback log's sets; a page given up stays allocated
// (its bytes untouched) across checkpoints until the commit, and a rollback
// frees the allocated pages again.
class PageTrackingTest : public UndoWalkExtrasTest {
protected:
    static constexpr uint32_t kTable = 300, kOther = 301;
    // A page of the table as a table page, with marker bytes.
    a_page_number table_page(uint8_t mark) {
        CacheInfo *e = file()->AllocateFormattedPage(PAGE_USAGE_TABLE, kTable, 1);
        EXPECT_NE(e, nullptr);
        if (!e) return 0;
        page_put32(e->image, 24, kTable);  // the owner word of a table page
        for (uint32_t k = 100; k < 200; ++k) e->image[k] = uint8_t(mark + k);
        const a_page_number p = e->page;
        cache_release_page(e);
        return p;
    }
    bool marked(a_page_number p, uint8_t mark) {
        CacheInfo *e = cache_get_page(p, db->database_number, 1, 0, 0);
        if (!e) return false;
        bool same = true;
        for (uint32_t k = 100; k < 200; ++k) same = same && e->image[k] == uint8_t(mark + k);
        cache_release_page(e);
        return same;
    }
    // A whole checkpoint of the store: deferred frees reach the map.
    void checkpoint() {
        ASSERT_EQ(fileset_checkpoint_begin(db), 1);
        WorkerContext *w = wrk_current();
        wrk_begin_exclusive(w, 0);
        FlushCache(db->database_number, 0);
        wrk_end_exclusive(w);
        ASSERT_TRUE(fileset_checkpoint_end(db));
    }
    // The connection the test task works for, with its rollback log.
    Connection *connect(uint16_t number) {
        EXPECT_TRUE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
        Connection *c = conn_for_recovery(number);
        EXPECT_NE(c, nullptr);
        EXPECT_NE(c ? c->undo_log : nullptr, nullptr);
        return c;
    }
    void disconnect(Connection *c) {
        wrk_bind_connection(wrk_current(), nullptr);
        (void)c;
        wrk_detach_database();
    }
    static bool in(const FileBitmaps *sets, int map, a_page_number p) {
        return sets && sets->maps[map] && sets->maps[map]->Test(p);
    }
    // Whether each page of dbspace 0 is free, by index.
    static std::vector<bool> free_map(IDatabaseFile *f) {
        std::vector<bool> map(f->published_page_count());
        for (uint32_t i = 0; i < map.size(); ++i) map[i] = f->IsPageFree(page_number_make(0, i));
        return map;
    }
    // In the child: its map as it stands (after its last checkpoint), one
    // byte a page, to the parent.
    void send_map(int fd) {
        std::string bytes;
        for (bool free : free_map(file())) bytes.push_back(free ? 'f' : 'a');
        if (write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) _exit(20);
    }
    // The child's bytes up to its 'W' (false: none came within two
    // minutes, or the child closed its end first).
    static bool read_until_done(int fd, std::string *sent) {
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            char c;
            if (poll(&p, 1, 120000) <= 0 || read(fd, &c, 1) != 1) return false;
            if (c == 'W') return true;
            sent->push_back(c);
        }
    }
    static std::vector<bool> map_sent(const std::string &sent) {
        std::vector<bool> map;
        for (char c : sent) map.push_back(c == 'f');
        return map;
    }
    // Runs body in a forked child until it writes 'W', kills it, and opens
    // a copy of the main file as a database of its own: its recovery
    // returns to the child's last checkpoint. The parent's view is left
    // alone. The caller closes the copy (close_copy).
    // What the child sends before its 'W' comes back in *sent.
    IDatabaseFile *kill_and_open_copy(const std::function<void(int fd)> &body, const char *name,
                                      DbFileDatabase *again, std::string *sent) {
        PipedChild child;
        EXPECT_TRUE(fork_piped_child(&child, body));
        const bool written = read_until_done(child.from_child, sent);
        int status = 0;
        EXPECT_EQ(kill_and_reap(&child, &status), child.pid);
        close_child_pipe(&child);
        EXPECT_TRUE(written) << "the child did its work (status " << status << ")";
        EXPECT_TRUE(ended_by_sigkill(status)) << status;
        if (!written) return nullptr;
        const std::string copy_dir = dir + "/" + name;
        EXPECT_EQ(mkdir(copy_dir.c_str(), 0700), 0);
        const std::string copy = copy_dir + "/main.odb";
        write_file(copy, read_file(main_path));
        test_db_record(again, &settings, 9, copy_dir);
        if (osf_failed(tarrow_store()->OpenMainFiles(again, copy.c_str()))) return nullptr;
        finish_recovery(again);
        return fileset_find(again, 0);
    }
    static void close_copy(DbFileDatabase *again) {
        again->unclean_close_allowed = true;
        tarrow_store()->CloseAllFiles(again);
        tarrow_store()->FreeAllFiles(again);
    }
    // In the child: a whole checkpoint, or the child's exit code on failure.
    void child_checkpoint(int code) {
        if (fileset_checkpoint_begin(db) != 1) _exit(code);
        WorkerContext *w = wrk_current();
        wrk_begin_exclusive(w, 0);
        FlushCache(db->database_number, 0);
        wrk_end_exclusive(w);
        if (!fileset_checkpoint_end(db)) _exit(code + 1);
    }
    void child_flush() {
        WorkerContext *w = wrk_current();
        wrk_begin_exclusive(w, 0);
        FlushCache(db->database_number, 0);
        wrk_end_exclusive(w);
    }
    // Compares a recovered free map with the one wanted: pages past the
    // wanted map (the child grew the file) must not be in the copy.
    static void expect_same_map(const std::vector<bool> &want, const std::vector<bool> &got) {
        ASSERT_EQ(got.size(), want.size()) << "the copy has the checkpoint's page count";
        uint32_t differ = 0;
        for (uint32_t i = 0; i < want.size(); ++i)
            if (want[i] != got[i] && ++differ <= 8)
                ADD_FAILURE() << "page " << i << " is " << (got[i] ? "free" : "allocated") << " after recovery";
        EXPECT_EQ(differ, 0u);
    }
};

TEST_F(PageTrackingTest, TheFileReportsTrackedPagesAndKeepsFreedOnesUntilCommit) {
    Connection *c = connect(61);
    ASSERT_NE(c, nullptr);
    UndoLog *log = c->undo_log;
    CountingActions actions;
    const a_page_number kept = table_page(7);
    const a_page_number other_kept = table_page(9);
    checkpoint();

    // Rollback: the allocated pages are free again, the page given up is
    // there as it was.
    log->BeginPageTracking(db, kTable, 0);
    std::vector<a_page_number> made;
    for (int i = 0; i < 4; ++i) made.push_back(table_page(uint8_t(i)));
    std::vector<a_page_number> run(3);
    ASSERT_EQ(file()->AllocatePages(PAGE_USAGE_TABLE, nullptr, 3, run.data(), kTable), 3u);
    made.insert(made.end(), run.begin(), run.end());
    a_page_number untracked = 0;
    ASSERT_EQ(file()->AllocatePages(PAGE_USAGE_TABLE, nullptr, 1, &untracked, kOther), 1u);
    file()->ReleasePageNumber(page_number_index(kept), PAGE_USAGE_TABLE, kTable);
    const FileBitmaps *sets = log->page_set(0);
    ASSERT_NE(sets, nullptr);
    for (a_page_number p : made) EXPECT_TRUE(in(sets, 0, p)) << p;
    EXPECT_FALSE(in(sets, 0, untracked)) << "another table's page is not this operation's";
    EXPECT_TRUE(in(sets, 1, kept));
    EXPECT_FALSE(file()->IsPageFree(kept)) << "given up, but not before the commit";
    // A checkpoint does not free it, and nobody is handed it.
    checkpoint();
    EXPECT_FALSE(file()->IsPageFree(kept));
    std::vector<a_page_number> more(40);
    ASSERT_EQ(file()->AllocatePages(PAGE_USAGE_TABLE, nullptr, 40, more.data(), kOther), 40u);
    for (a_page_number p : more) ASSERT_NE(p, kept);
    for (a_page_number p : more) file()->ReleasePageNumber(page_number_index(p), PAGE_USAGE_TABLE, kOther);
    log->LogTableChanged(kTable);
    log->UndoAll(actions);
    for (a_page_number p : made) EXPECT_TRUE(file()->IsPageFree(p)) << p;
    EXPECT_FALSE(file()->IsPageFree(untracked));
    EXPECT_FALSE(file()->IsPageFree(kept));
    EXPECT_TRUE(marked(kept, 7)) << "the rolled-back free left the page's bytes";
    EXPECT_EQ(wrk_store_word(), 0u) << "the walk ended the tracking";
    EXPECT_EQ(log->page_set(0), nullptr);

    // Commit: the page given up is free, the allocated ones stay.
    log->BeginPageTracking(db, kTable, 0);
    const a_page_number new_page = table_page(3);
    file()->ReleasePage(cache_get_page(other_kept, db->database_number, 0, 0, 0), 0, 0, 0);
    EXPECT_FALSE(file()->IsPageFree(other_kept)) << "a latched page given up is kept as well";
    checkpoint();
    file()->ReleasePageNumber(page_number_index(kept), PAGE_USAGE_TABLE, kTable);
    log->LogTableChanged(kTable);
    log->Commit(actions);
    EXPECT_TRUE(file()->IsPageFree(kept));
    EXPECT_TRUE(file()->IsPageFree(other_kept));
    EXPECT_FALSE(file()->IsPageFree(new_page));
    EXPECT_EQ(wrk_store_word(), 0u);
    // Once the tracking is over, a page given up is free at once.
    file()->ReleasePageNumber(page_number_index(new_page), PAGE_USAGE_TABLE, kTable);
    EXPECT_TRUE(file()->IsPageFree(new_page));
    checkpoint();
    disconnect(c);
}

// A real crash: a forked child gives up a page of the table in a tracked
// operation, takes a checkpoint (which would have freed an untracked page
// given up before it), writes every page out and is killed before it
// commits. The copy of the file opened after the kill has the page
// allocated with its bytes.
TEST_F(PageTrackingTest, AKilledUncommittedOperationLeavesThePageItGaveUp) {
    const a_page_number kept = table_page(5);
    checkpoint();
    PipedChild child;
    ASSERT_TRUE(fork_piped_child(&child, [&](int fd) {
        Connection *c = connect(62);
        if (!c) _exit(2);
        c->undo_log->BeginPageTracking(db, kTable, 0);
        file()->ReleasePageNumber(page_number_index(kept), PAGE_USAGE_TABLE, kTable);
        if (file()->IsPageFree(kept)) _exit(3);
        if (fileset_checkpoint_begin(db) != 1) _exit(4);
        WorkerContext *w = wrk_current();
        wrk_begin_exclusive(w, 0);
        FlushCache(db->database_number, 0);
        wrk_end_exclusive(w);
        if (!fileset_checkpoint_end(db)) _exit(5);
        if (file()->IsPageFree(kept)) _exit(6);
        send_map(fd);
        // Pages of another table are allocated after the checkpoint and
        // reach the file too.
        for (int i = 0; i < 6; ++i) {
            a_page_number p = 0;
            if (file()->AllocatePages(PAGE_USAGE_TABLE, nullptr, 1, &p, kOther) != 1 || p == kept) _exit(7);
        }
        wrk_begin_exclusive(w, 0);
        FlushCache(db->database_number, 0);
        wrk_end_exclusive(w);
        if (write(fd, "W", 1) != 1) _exit(8);
        for (;;) pause();
    }));
    std::string sent;
    const bool written = read_until_done(child.from_child, &sent);
    int status = 0;
    ASSERT_EQ(kill_and_reap(&child, &status), child.pid);
    close_child_pipe(&child);
    ASSERT_TRUE(written) << "the child gave up the page, checkpointed and wrote (status " << status << ")";
    ASSERT_TRUE(ended_by_sigkill(status)) << status;

    // The parent's own view is left alone; a copy of the file is opened as
    // a database of its own, and its recovery brings back the checkpoint.
    const std::string copy_dir = dir + "/after kill";
    ASSERT_EQ(mkdir(copy_dir.c_str(), 0700), 0);
    const std::string copy = copy_dir + "/main.odb";
    write_file(copy, read_file(main_path));
    DbFileDatabase again;
    test_db_record(&again, &settings, 9, copy_dir);
    ASSERT_FALSE(osf_failed(tarrow_store()->OpenMainFiles(&again, copy.c_str())));
    finish_recovery(&again);
    IDatabaseFile *f = fileset_find(&again, 0);
    ASSERT_NE(f, nullptr);
    const a_page_number kept_there = page_number_make(0, page_number_index(kept));
    EXPECT_FALSE(f->IsPageFree(kept_there)) << "the uncommitted free did not survive the crash";
    CacheInfo *e = cache_get_page(kept_there, again.database_number, 1, 0, 0);
    ASSERT_NE(e, nullptr);
    bool same = true;
    for (uint32_t k = 100; k < 200; ++k) same = same && e->image[k] == uint8_t(5 + k);
    cache_release_page(e);
    EXPECT_TRUE(same) << "the page kept its bytes";
    // Pages the child allocated after its checkpoint (and wrote) are free
    // again: the map is the checkpoint's.
    expect_same_map(map_sent(sent), free_map(f));
    again.unclean_close_allowed = true;
    tarrow_store()->CloseAllFiles(&again);
    tarrow_store()->FreeAllFiles(&again);
}

// A real crash after a rolled-back tracked operation: the pages it
// allocated (some before a checkpoint, so their free waited for the next
// one) are free again after the kill and the restart, and pages allocated
// and written after the last checkpoint are free as well.
TEST_F(PageTrackingTest, ARolledBackOperationsPagesAreFreeAfterAKill) {
    table_page(1);
    checkpoint();
    DbFileDatabase again;
    std::string sent;
    IDatabaseFile *f = kill_and_open_copy(
        [&](int fd) {
            Connection *c = connect(63);
            if (!c) _exit(2);
            UndoLog *log = c->undo_log;
            log->BeginPageTracking(db, kTable, 0);
            std::vector<a_page_number> made;
            for (int i = 0; i < 5; ++i) made.push_back(table_page(uint8_t(20 + i)));
            std::vector<a_page_number> run(3);
            if (file()->AllocatePages(PAGE_USAGE_TABLE, nullptr, 3, run.data(), kTable) != 3) _exit(3);
            made.insert(made.end(), run.begin(), run.end());
            child_checkpoint(4);
            for (a_page_number p : made)
                if (file()->IsPageFree(p)) _exit(6);
            CountingActions actions;
            log->LogTableChanged(kTable);
            log->UndoAll(actions);
            for (a_page_number p : made)
                if (!file()->IsPageFree(p)) _exit(7);
            child_checkpoint(8);
            for (a_page_number p : made)
                if (!file()->IsPageFree(p)) _exit(9);
            send_map(fd);
            // Pages allocated after the last checkpoint, written out.
            for (int i = 0; i < 4; ++i)
                if (!table_page(uint8_t(40 + i))) _exit(10);
            std::vector<a_page_number> more(6);
            if (file()->AllocatePages(PAGE_USAGE_TABLE, nullptr, 6, more.data(), kOther) != 6) _exit(11);
            child_flush();
            if (write(fd, "W", 1) != 1) _exit(12);
            for (;;) pause();
        },
        "after rollback and kill", &again, &sent);
    ASSERT_NE(f, nullptr);
    expect_same_map(map_sent(sent), free_map(f));
    close_copy(&again);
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
    // The walk waits after its tenth record until the request below is
    // queued, so the request is always pending while records remain.
    actions.hold_after = 10;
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
    EXPECT_EQ(actions.held.load(), 1) << "the walk saw the exclusive request pending";
    EXPECT_EQ(got_in.load(), 1) << "exclusive access got in while the rollback ran";
    EXPECT_LT(undone_when_in.load(), kRecords);
    EXPECT_EQ(actions.overlaps.load(), 0) << "no record was undone inside the exclusive access";
    EXPECT_EQ(actions.undone.load(), kRecords) << "the rollback finished every record";
    EXPECT_FALSE(log.has_pages());
}

}  // namespace
