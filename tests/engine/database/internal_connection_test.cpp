// A database opened through the page store facade, with its store bound
// through the store entry point and its transaction set-up on the cache:
// a queued version purge and a cleaner pass each run on workers for an
// internal connection of their own, which is gone afterwards; dropping an
// internal connection ends its locks (a worker waiting for its table lock
// gets it) and gives the worker back unbound; a stopping database gets no
// cleaner pass.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>

#include "engine/request/connection.h"
#include "engine/request/internal_item.h"
#include "engine/request/request_context.h"
#include "engine/server/database.h"
#include "engine/server/name_intern.h"
#include "engine/server/server.h"
#include "engine/server/server_object.h"
#include "engine/store/fileset.h"
#include "engine/store/page_bitmap.h"
#include "engine/txn/db_cleaner.h"
#include "engine/txn/worker_bind.h"
#include "tests/engine/database/running_database.h"
#include "tests/engine/fileset/store_fixture.h"
#include "tests/tasks/eventually.h"

// <fcntl.h> defines LOCK_WRITE as a macro of its own; the lock mode is meant.
#undef LOCK_WRITE

namespace {

using tasks_test::eventually;

// What the work saw of its connection.
struct Seen {
    // Counts the finished recordings. A test waits on this one first and then reads the other
    // fields.
    std::atomic<int> runs{0};
    std::atomic<int> internal{0}, purge_flag{0}, create_flags{0}, same_database{0}, current{0}, found{0};
    std::atomic<int> number{0};
    // Runs on the worker that does the work, as the current worker and its connection are looked
    // up from the calling thread. Without a connection only the run is counted, and the other
    // fields keep their earlier values.
    void record(Database *db) {
        WorkerContext *w = wrk_current();
        Connection *c = w ? w->connection : nullptr;
        if (c) {
            internal = c->IsInternal();
            purge_flag = (c->flags & CONN_FLAG_VERSION_PURGE) != 0;
            create_flags = int(c->create_flags);
            // Both must agree: the database the connection belongs to and the one the worker is
            // attached to.
            same_database = c->database == db && wrk_current_database() == db;
            current = conn_current() == c;
            number = c->number;
            // A slot that is found comes back locked, so it is unlocked below even when it holds a
            // different connection; a null result has no lock to give back.
            Connection *slot = conn_find_slot_locked(c->number);
            found = slot == c;
            if (slot) conn_slot_unlock(slot);
        }
        // Comes last, so that a thread which sees the new count also sees the fields stored above.
        runs.fetch_add(1);
    }
};

// Global because the purge hook is a plain function pointer and cannot carry the test's own state.
Seen g_purge;
Database *g_db = nullptr;

// Stands in for the real purge: it removes no versions and just records the connection it was
// called on.
void purge_probe(VersionDatabase *, uint64_t) { g_purge.record(g_db); }

class ProbeCleaner : public DbFileCleaner {
public:
    bool CleanPagesFor(uint64_t, uint32_t budget_ms, bool) override {
        // Not atomic, so it has to be written before record raises the run count; the test reads
        // it after it has seen that count.
        budget = budget_ms;
        seen.record(g_db);
        return true;
    }
    Seen seen;
    uint32_t budget = 0;
};

class InternalConnections : public RunningDatabase {
protected:
    // The workers are shared by the tests of the suite. The lock test needs two at the same time,
    // one holding the table lock and one blocked on it.
    static void SetUpTestSuite() { ASSERT_EQ(srv_start_workers(3), 3); }
    static void TearDownTestSuite() { srv_stop_workers(); }

    void SetUp() override {
        RunningDatabase::SetUp();
        // The base SetUp provides db, so the probes' copy can be taken only after it.
        g_db = db;
    }
    void TearDown() override {
        // The base goes first, so a probe still running during the teardown would compare with the
        // right database.
        RunningDatabase::TearDown();
        g_db = nullptr;
    }
};

TEST_F(InternalConnections, TheStoreIsBoundThroughTheEntryPointAndFilesAreFoundByPage) {
    ASSERT_NE(db->store, nullptr);
    EXPECT_EQ(db->store->GetStoreKind(), uint32_t(STORE_KIND_BUILTIN));
    // The file number within the page number picks the file: number 0 gives the first file, number
    // 5 has none and gives null.
    EXPECT_EQ(db->FileForPage(page_number_make(0, 3), true), db->files[0]);
    EXPECT_EQ(db->FileForPage(page_number_make(5, 3), true), nullptr);
    a_page_bit_map *bits = db->CreateFileBitMap(0);
    ASSERT_NE(bits, nullptr);
    bits->Set(page_number_make(0, 7));
    // The search starts at page 0 and skips the clear bits up to page 7, the one bit that was set.
    EXPECT_EQ(bits->FindNext(page_number_make(0, 0)), page_number_make(0, 7));
    bits->DeleteThis();
    // The image of an unexpected page goes to "assert.dmp" beside the file.
    std::vector<uint8_t> image(kStorePageSize, 0xAB);
    ASSERT_TRUE(db->DumpInvalidPage(image.data(), page_number_make(0, 9)));
    struct stat st;
    ASSERT_EQ(stat((dir + "/assert.dmp").c_str(), &st), 0);
    // Readable and writable by the owner alone, since the dump holds raw page contents.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Larger than one page, so the dump holds something besides the image.
    EXPECT_GT(st.st_size, off_t(kStorePageSize));
}

TEST_F(InternalConnections, AQueuedVersionPurgeRunsOnAnInternalConnectionOfItsOwn) {
    // The recorder outlives a single test, so a repeated run must start again from zero for the
    // wait on exactly one run.
    g_purge.runs = 0;
    db->versions.purge_versions = purge_probe;
    a_version_manager *vm = db->version_manager;
    Transaction *t = vm_begin_transaction(vm, 1);
    for (int i = 0; i < 20; ++i) vm_count_version(vm, t);
    vm_commit_transaction(vm, t);  // 20 versions pending, none live: a purge is queued
    ASSERT_TRUE(eventually([] { return g_purge.runs.load() == 1; }));
    // The probe has already returned its record by now, but the worker may still be finishing; the
    // cleared flag shows that another purge could be queued.
    ASSERT_TRUE(eventually([&] { return (vm->transactions->flags & TXL_PURGE_QUEUED) == 0; }));
    EXPECT_EQ(g_purge.internal.load(), 1);
    EXPECT_EQ(g_purge.purge_flag.load(), 1);
    EXPECT_EQ(g_purge.create_flags.load(), 2);
    EXPECT_EQ(g_purge.same_database.load(), 1);
    EXPECT_EQ(g_purge.current.load(), 1) << "the request context names the purge's connection";
    EXPECT_EQ(g_purge.found.load(), 1);
    // The connection is gone and its number free again.
    ASSERT_TRUE(eventually([] { return srv_current()->connection_count.load() == 0; }));
    // The lookup gives null for a free number, so there is no slot lock to release here.
    EXPECT_EQ(conn_find_slot_locked(uint16_t(g_purge.number.load())), nullptr);
    EXPECT_TRUE(eventually([&] { return __atomic_load_n(&db->versions.references, __ATOMIC_SEQ_CST) == 0; }));
}

TEST_F(InternalConnections, ACleanerPassRunsOnAnInternalConnectionAndNotWhileStopping) {
    ProbeCleaner probe;
    db->file_cleaners[0] = &probe;
    ASSERT_TRUE(db->cleaner->Queue());
    // The probe counts its run in the middle of the pass, and queued falls to 0 later. Waiting for
    // both lets the pass counters below be read without further waiting.
    ASSERT_TRUE(eventually([&] { return probe.seen.runs.load() == 1 && db->cleaner->queued.load() == 0; }));
    EXPECT_EQ(probe.seen.internal.load(), 1);
    // Tells the cleaner's connection from a purge's, which carries the flag.
    EXPECT_EQ(probe.seen.purge_flag.load(), 0);
    EXPECT_EQ(probe.seen.create_flags.load(), 2);
    EXPECT_EQ(probe.seen.same_database.load(), 1);
    EXPECT_EQ(probe.seen.current.load(), 1);
    EXPECT_EQ(probe.budget, uint32_t(DBC_BUDGET_MS));
    EXPECT_EQ(db->cleaner->passes.load(), 1u);
    EXPECT_EQ(db->cleaners_running, 0u);
    EXPECT_EQ(db->references(), 1) << "the queued run's reference is given back";
    EXPECT_TRUE(eventually([] { return srv_current()->connection_count.load() == 0; }));

    // A stopping database is not attached: the pass does not run.
    db->SetState(DB_STATE_STOP_ASKED);
    // Queueing still succeeds for a stopping database. The refusal comes on the worker, so queued
    // returns to 0 while the runs and passes stay at 1.
    ASSERT_TRUE(db->cleaner->Queue());
    ASSERT_TRUE(eventually([&] { return db->cleaner->queued.load() == 0; }));
    EXPECT_EQ(probe.seen.runs.load(), 1);
    EXPECT_EQ(db->cleaner->passes.load(), 1u);
    db->SetState(DB_STATE_RUNNING);
    // The probe lives on this test's stack and must not stay reachable from the database after the
    // test.
    db->file_cleaners[0] = nullptr;
}

TEST_F(InternalConnections, DroppingAConnectionEndsItsLocksAndUnbindsTheWorker) {
    std::atomic<int> held{0}, release{0}, waiter_bound{0};
    std::atomic<int> holder_number{0}, waiter_status{0};
    std::atomic<int> unbound_after{0}, slot_free_after{0};
    std::atomic<Connection *> waiter{nullptr};
    Work holder([&] {
        // The second argument is a mask with one bit for each state in which attaching is allowed.
        ASSERT_TRUE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
        Connection *c = conn_create_internal(2);
        ASSERT_NE(c, nullptr);
        WorkerContext *w = wrk_current();
        wrk_bind_connection(w, c);
        EXPECT_EQ(lock_table(&c->lock_state, 500, LOCK_WRITE, 1), WRK_ST_GRANTED);
        holder_number = c->number;
        // Set after the lock is granted and the number is stored, so the test can use both once it
        // sees this.
        held = 1;
        while (!release.load()) tsk_sleep_ms(2);
        // Kept aside because c must not be used after the drop.
        uint16_t number = c->number;
        // The table lock is deliberately still held here, so its release has to come from the drop
        // itself.
        Connection::Drop(c);
        unbound_after = w->connection == nullptr && w->wait.owner == nullptr && conn_current() == nullptr;
        slot_free_after = conn_find_slot_locked(number) == nullptr;
        wrk_detach_database();
    });
    tsk_queue_deferred_call(&holder);
    // The second work is queued only once the lock is held; otherwise it could get the lock first
    // and would not wait.
    ASSERT_TRUE(eventually([&] { return held.load() == 1; }));

    Work blocked([&] {
        ASSERT_TRUE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
        Connection *c = conn_create_internal(2);
        ASSERT_NE(c, nullptr);
        wrk_bind_connection(wrk_current(), c);
        // Published before the lock call blocks, so the test thread can watch whom this connection
        // waits for.
        waiter = c;
        waiter_bound = 1;

        waiter_status = lock_table(&c->lock_state, 500, LOCK_WRITE, 1);  // waits for the holder
        Connection::Drop(c);
        wrk_detach_database();
    });
    tsk_queue_deferred_call(&blocked);
    // Release is given only when the second connection names the first as its blocker, so the
    // wake-up is really tested. Reading c is possible because its worker stays in lock_table, and
    // cannot drop it, as long as release is 0.
    ASSERT_TRUE(eventually([&] {
        Connection *c = waiter.load();
        return c && c->lock_owner.blocker_number == uint32_t(holder_number.load());
    })) << "the second connection waits for the first one's table lock; status "
        << waiter_status.load() << " done " << blocked.done.load() << " bound " << waiter_bound.load();
    release = 1;
    // Both works refer to locals of this test, so they must be done before it ends.
    ASSERT_TRUE(eventually([&] { return holder.done.load() == 1 && blocked.done.load() == 1; }));
    EXPECT_EQ(waiter_status.load(), WRK_ST_GRANTED) << "the drop released the lock and woke the waiter";
    EXPECT_EQ(unbound_after.load(), 1);
    EXPECT_EQ(slot_free_after.load(), 1);
    EXPECT_TRUE(eventually([] { return srv_current()->connection_count.load() == 0; }));
    EXPECT_TRUE(eventually([&] { return db->references() == 1; })) << "each connection's reference is given back";
}

TEST_F(InternalConnections, NamesAreInternedInTheAttachedDatabase) {
    on_worker([&] {
        ASSERT_TRUE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
        InternedName *n = name_intern("Orders", 6);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->table, db->names);
        // The count goes from 1 back to 0 with the release, so an entry leaves the table with its
        // last reference.
        EXPECT_EQ(nametab_count(db->names), 1u);
        nametab_release(n);
        EXPECT_EQ(nametab_count(db->names), 0u);
        wrk_detach_database();
    });
    // Runs on the test's own thread, which is attached to no database, unlike the worker above.
    EXPECT_EQ(name_intern("Orders", 6), nullptr) << "no database, no interned name";
}

TEST_F(InternalConnections, OnlyARunningDatabaseIsAttachedAndNoConnectionWithoutOne) {
    on_worker([&] {
        // The worker is not attached yet, so there is no database for the connection to belong to.
        EXPECT_EQ(conn_create_internal(2), nullptr);
        db->SetState(DB_STATE_STOPPING);
        EXPECT_FALSE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
        // The same state passes once its bit is in the mask, so the refusal above came from the
        // mask alone.
        EXPECT_TRUE(wrk_attach_database(db, (1u << DB_STATE_RUNNING) | (1u << DB_STATE_STOPPING)));
        EXPECT_TRUE(wrk_attach_database(db, 1u << DB_STATE_STOPPING)) << "attaching again nests";
        // Two attaches need two detaches: after the first the database is still current, after the
        // second there is none.
        wrk_detach_database();
        EXPECT_EQ(wrk_current_database(), db);
        wrk_detach_database();
        EXPECT_EQ(wrk_current_database(), nullptr);
        db->SetState(DB_STATE_RUNNING);
    });
}

TEST_F(InternalConnections, NumbersAreHandedOutLowestFreeFirstAndASlotLockHoldsOffTheDrop) {
    on_worker([&] {
        ASSERT_TRUE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
        Connection *a = conn_create_internal(2);
        Connection *b = conn_create_internal(2);
        Connection *c = conn_create_internal(2);
        ASSERT_TRUE(a && b && c);
        // The numbers follow one another. If a gets 1, b and c get 2 and 3; dropping b frees 2,
        // and d takes it instead of 4.
        EXPECT_EQ(b->number, a->number + 1);
        EXPECT_EQ(c->number, b->number + 1);
        EXPECT_EQ(srv_current()->connection_count.load(), 3u);
        uint16_t middle = b->number;
        Connection::Drop(b);
        Connection *d = conn_create_internal(2);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->number, middle) << "the lowest free number again";
        // Number 0 stands for no connection, so the lookup finds nothing.
        EXPECT_EQ(conn_find_slot_locked(0), nullptr);
        // The slot lock taken by this lookup is kept on purpose until the unlock further down.
        Connection *found = conn_find_slot_locked(d->number);
        EXPECT_EQ(found, d);

        // A drop of a connection whose slot lock someone holds waits for it.
        std::atomic<int> dropped{0};
        // The drop runs on another worker, because this one holds the slot lock and would wait for
        // itself.
        Work dropper([&] {
            Connection::Drop(d);
            dropped = 1;
        });
        tsk_queue_deferred_call(&dropper);
        // Gives the other worker time to reach the lock; a drop that did not wait would very
        // likely be finished by then.
        tsk_sleep_ms(50);
        EXPECT_EQ(dropped.load(), 0);
        conn_slot_unlock(found);
        // The dropper refers to locals of this block, so it must finish before they go.
        EXPECT_TRUE(eventually([&] { return dropper.done.load() == 1; }));
        EXPECT_EQ(dropped.load(), 1);
        Connection::Drop(a);
        Connection::Drop(c);
        EXPECT_EQ(srv_current()->connection_count.load(), 0u);
        wrk_detach_database();
    });
}

}  // namespace
