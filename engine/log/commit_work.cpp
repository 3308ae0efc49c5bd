// The connection's commit and rollback (conn_commit_work and
// conn_rollback_work): the commit or rollback record, the rollback
// log's commit or undo walk, the end of the transaction's holds and locks,
// and the wait that makes a commit durable. A commit whose log write or
// sync failed is reported as failed (error-table entry 680 raised on the
// request), never as done. A database without a transaction log makes a
// changing commit durable with a checkpoint instead; one with a log never
// checkpoints here.
#include "engine/catalog/index_load.h"
#include "engine/catalog/table_def.h"
#include "engine/log/checkpoint.h"
#include "engine/log/commit.h"
#include "engine/log/recovery.h"
#include "engine/log/redo_log.h"
#include "engine/log/undo_log.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/table/table_layout.h"
#include "engine/txn/table_lock.h"
#include "engine/txn/version_manager.h"
#include "engine/txn/worker_access.h"
#include "engine/txn/worker_context.h"
#include "engine/txn/worker_wait.h"
#include "utils/messages/err_assertion.h"

namespace {

enum : uint32_t { ERR_CHECKPOINT_WITHOUT_LOG = 101200 };

RedoLog *log_of(Connection *c) { return c->database ? static_cast<RedoLog *>(c->database->logs.redo_log) : nullptr; }

// Ends the transaction's holds, version and locks.
void end_transaction(Connection *c, bool commit) {
    if (c->database) {
        c->database->checkpoint_gate.ReleaseAll(c);
        if (c->transaction && c->database->version_manager) {
            if (commit)
                vm_commit_transaction(c->database->version_manager, c->transaction);
            else
                vm_rollback_transaction(c->database->version_manager, c->transaction);
        }
    }
    c->transaction = nullptr;
    if (c->locks_attached) locks_end_transaction(&c->lock_state);
}

bool in_exclusive_access() {
    WorkerContext *w = wrk_current();
    return w && w->access.exclusive_count > 0;
}

// Rows of the connection's temporary tables that are deleted at commit: the
// tables' pages and index entries go at once (the commit walk then passes
// over their deleted rows), and the temporary id counter starts again.
void empty_private_tables_at_commit(Connection *c) {
    bool emptied = false;
    for (TableDef *d = c->temp_tables.head; d; d = d->next_in_chain) {
        if (!(d->flags_b & TAB_B_DELETE_AT_COMMIT) || d->object_status != 1) continue;
        if (d->server_type != SERVER_TYPE_LOCAL || !d->layout) continue;
        cat_table_truncate_indexes(d);
        d->layout->FreeAllPages(d);
        emptied = true;
    }
    if (emptied || c->temp_tables.head) cat_temp_table_id_reset(c);
}

// The checkpoint that makes a changing commit durable on a database
// without a transaction log. Exclusive access is left around it (as many
// times as the worker entered it) when others hold the gate or a
// checkpoint runs, which would otherwise wait for this worker.
int checkpoint_instead_of_log(Database *db) {
    WorkerContext *w = wrk_current();
    uint32_t left = 0;
    if (w && w->access.exclusive_count > 0 &&
        (db->checkpoint_gate.holds() > 0 || db->checkpoint_gate.checkpoints_in_progress() > 0))
        while (w->access.exclusive_count > 0) {
            wrk_end_exclusive(w);
            ++left;
        }
    const int answer = db_checkpoint(1, 1, 0, 1);
    if (answer != CKPT_DONE)
        err_assertion(0, ERR_CHECKPOINT_WITHOUT_LOG, "Error during checkpoint when operating without transaction log");
    for (uint32_t i = 0; i < left; ++i) wrk_begin_exclusive(w, 0);
    return answer;
}

}  // namespace

bool conn_hold_off_checkpoint(Connection *c) {
    Database *db = c->database;
    if (!db || in_exclusive_access()) return false;
    if (c->undo_log) c->undo_log->FlushBuffer();
    WorkerContext *w = wrk_current();
    bool cancel_taken = false;
    while (db->checkpoint_gate.Hold(c) != 1)
        if (w && !cancel_taken) cancel_taken = wrk_take_cancel_pending(w);
    if (cancel_taken) wrk_set_cancel_pending(w);
    return true;
}

int conn_commit_work(Connection *c) {
    if (c->commit_suppressed) return LOG_COMMIT_OK;
    RedoLog *redo = log_of(c);
    Database *db = c->database;
    const bool changed = c->undo_log && c->undo_log->HasRecords();
    UndoActions *actions = c->undo_log ? conn_undo_actions(c) : nullptr;
    if (changed && !actions) {
        // The rollback log's pending work cannot be finished: nothing is
        // committed, and the log says nothing of a commit.
        err_raise1(LOG_ENTRY_IO, "the transaction's changes cannot be committed: no table code to finish them");
        return LOG_ENTRY_IO;
    }
    if (c->undo_log && c->undo_log->HasChanges()) conn_hold_off_checkpoint(c);
    empty_private_tables_at_commit(c);
    bool wrote = false;
    uint32_t page = 0;
    uint16_t offset = 0;
    uint64_t start = 0;
    if (redo && !redo->is_open()) c->log_flags &= uint8_t(~LOG_CONN_TRANSACTION_BEGUN);  // replay writes nothing
    if (redo && (c->log_flags & LOG_CONN_TRANSACTION_BEGUN)) {
        const LogWriteResult r = redo->LogCommit(c, nullptr, 0, nullptr);
        if (r == LOG_REFUSED) {
            if (db) db->checkpoint_gate.ReleaseAll(c);
            err_raise1(LOG_ENTRY_IO, "the commit record could not be written");
            return LOG_ENTRY_IO;
        }
        if (r == LOG_WRITTEN) {
            // The writing position now is at or after the commit record's end
            // (read whole beside appenders moving onto the next page).
            redo->WritePosition(&start, &page, &offset);
            wrote = true;
        }
    }
    c->unlogged_changes = 0;
    if (c->undo_log && actions) c->undo_log->Commit(*actions);
    end_transaction(c, true);
    if (wrote && redo && !redo->RecordPositionIfCurrent(c, page, offset, start)) {
        c->commit_flags &= uint8_t(~CONN_COMMIT_CHECKPOINT);
        err_raise1(LOG_ENTRY_IO, "the transaction log could not be made durable; the commit is not done");
        return LOG_ENTRY_IO;
    }
    // Without a transaction log a checkpoint makes the commit durable (not
    // while recovery runs: the start checkpoints once it is done).
    const bool asked = (c->commit_flags & CONN_COMMIT_CHECKPOINT) != 0;
    c->commit_flags &= uint8_t(~CONN_COMMIT_CHECKPOINT);
    if (db && (changed || asked) && !(db->Flags() & DB_FLAG_RECORDS_CHANGES) &&
        !(db->Flags() & DB_FLAG_CHECKPOINT_NOTICES) && !db->IsReadOnly() && !recovery_running(db)) {
        if (checkpoint_instead_of_log(db) != CKPT_DONE) return LOG_ENTRY_IO;
    }
    return LOG_COMMIT_OK;
}

int conn_rollback_work(Connection *c) {
    RedoLog *redo = log_of(c);
    const bool changed = c->undo_log && c->undo_log->HasChanges();
    UndoActions *actions = c->undo_log ? conn_undo_actions(c) : nullptr;
    if (changed && !actions) {
        err_raise1(LOG_ENTRY_IO, "the transaction's changes cannot be rolled back: no table code to undo them");
        return LOG_ENTRY_IO;
    }
    if (changed) conn_hold_off_checkpoint(c);
    if (c->undo_log && actions) c->undo_log->UndoAll(*actions);
    if (redo && redo->is_open() && (c->log_flags & LOG_CONN_TRANSACTION_BEGUN)) redo->LogOp7(c);
    c->log_flags &= uint8_t(~LOG_CONN_TRANSACTION_BEGUN);
    c->unlogged_changes = 0;
    end_transaction(c, false);
    return LOG_COMMIT_OK;
}
