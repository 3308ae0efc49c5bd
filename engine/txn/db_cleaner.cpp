// The database cleaner and its timer.
#include "engine/txn/db_cleaner.h"

#include "engine/request/connection.h"
#include "engine/server/database.h"
#include "engine/table/blob_database.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "utils/tasking/deferral.h"
#include "utils/tasking/task.h"

void DbCleanerTimer::OnExpire() { cleaner_->Queue(); }

// The swap from 0 to 1 lets one caller win when several queue at once. The mark stays set until
// Done, so a call made during a run is refused as well.
bool DbCleaner::Queue() {
    int expected = 0;
    if (!queued.compare_exchange_strong(expected, 1)) return false;
    // Taken before the item is handed over, since a worker may run Execute and Done before this
    // call returns.
    database->AddRef();
    tsk_queue_deferred_call(this);
    return true;
}

void DbCleaner::Execute() {
    Database *db = database;
    // Stopping or stopped: no new arming until dbc_start.
    if (!wrk_attach_database(db, 1u << DB_STATE_RUNNING)) return;
    runs.fetch_add(1);
    tsk_lock(&db->cleaner_lock);
    ++db->cleaners_running;
    tsk_unlock(&db->cleaner_lock);
    uint32_t delay = Run();
    tsk_lock(&db->cleaner_lock);
    if (--db->cleaners_running == 0) wrk_wake_all(&db->cleaner_waiters);
    tsk_unlock(&db->cleaner_lock);
    wrk_detach_database();
    // Armed last, so the delay counts from the end of a pass and a long pass cannot overlap the
    // next.
    timer.Arm(delay);
}

void DbCleaner::Done() {
    Database *db = database;
    queued.store(0);
    db->Release();  // may free the database and this cleaner: nothing after it
}

uint32_t DbCleaner::Run() {
    Database *db = database;
    // This return and the next still answer the delay, so the timer goes on and a later run tries
    // again.
    if (db->no_clean) return delay_ms;
    Connection *c = conn_create_internal(2);
    if (!c) return delay_ms;
    WorkerContext *w = wrk_current();
    Connection *previous = wrk_bind_connection(w, c);
    db->Clean(true, DBC_BUDGET_MS);
    // Long values whose last reader went while their freeing was deferred.
    blob_timed_free_pending(db);
    passes.fetch_add(1);
    // What the pass changed ends with it.
    if (c->transaction && db->version_manager) {
        // Must come before the connection is dropped, while its transaction can still be reached.
        vm_commit_transaction(db->version_manager, c->transaction);
        c->transaction = nullptr;
    }
    // The worker gets its former connection back before this one goes, so it is not left bound to
    // a dropped connection.
    wrk_bind_connection(w, previous);
    Connection::Drop(c, 1);
    return delay_ms;
}

void dbc_start(Database *db) {
    int s = db->State();
    if (!db->cleaner || (db->mode_flags & DB_MODE_CLEANER_OFF) || s == DB_STATE_STOP_ASKED || s == DB_STATE_STOPPING)
        return;
    db->cleaner->timer.Arm(db->cleaner->delay_ms);
}

void dbc_stop(Database *db) {
    if (!db->cleaner) return;
    // The wait below goes by the queued mark, which also covers a run still waiting for a worker;
    // cleaners_running counts just those past the attach.
    db->cleaner->timer.Cancel();
    while (db->cleaner->queued.load()) tsk_sleep_ms(1);
}

void dbc_wait_idle(Database *db) {
    tsk_lock(&db->cleaner_lock);
    while (db->cleaners_running > 0) wrk_queue_wait_mask(&db->cleaner_waiters, &db->cleaner_lock, 0);
    tsk_unlock(&db->cleaner_lock);
}
