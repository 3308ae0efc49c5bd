// The checkpoint: db_checkpoint and the database's checkpoint core, finish
// and final checkpoint.
#include "engine/log/checkpoint.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <functional>
#include <vector>

#include "engine/catalog/dbspace_maps.h"
#include "engine/catalog/table_chain.h"
#include "engine/log/auto_checkpoint.h"
#include "engine/log/redo_log.h"
#include "engine/log/table_counters.h"
#include "engine/log/undo_log.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/server/database.h"
#include "engine/store/cache_flush.h"
#include "engine/store/cleanable_set.h"
#include "engine/store/database_file.h"
#include "engine/store/fileset.h"
#include "engine/store/page_cache.h"
#include "engine/txn/worker_access.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "engine/txn/worker_wait.h"
#include "engine/server/server_object.h"
#include "utils/messages/msg_output.h"

namespace {

void print_checkpoint_message(Database *db, uint32_t id, const char *fallback) {
    if (!(db->Flags() & DB_FLAG_CHECKPOINT_NOTICES) || srv_messages_suppressed()) return;
    const char *file = db->FileName();
    const char *slash = strrchr(file, '/');
    time_t now = time(nullptr);
    struct tm local;
    char when[40] = "";
    if (localtime_r(&now, &local)) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    char text[MSG_TEXT_SIZE];
    msg_format_server(text, sizeof text, id, fallback, db->Name(), slash ? slash + 1 : file, when);
    msg_print(text);
}

}  // namespace

bool Database::FailStopped() {
    RedoLog *redo = static_cast<RedoLog *>(logs.redo_log);
    if (redo && redo->failed() && !failed.load()) {
        char text[600];
        snprintf(text, sizeof text, "The transaction log %s failed a write or a synchronisation",
                 logs.log_name.empty() ? "" : logs.log_name.c_str());
        dbfile_note_failure(this, text, true);
    }
    return failed.load();
}

bool Database::CheckpointCore(bool synchronous) {
    if (FailStopped()) return false;
    print_checkpoint_message(this, CKPT_MSG_START, "Starting checkpoint of \"%1!s!\" (%2!s!) at %3!s!");
    Connection *c = conn_current();
    std::vector<Connection *> all = connlist_of_db(this, true);
    RedoLog *redo = static_cast<RedoLog *>(logs.redo_log);
    // The recovery model starts again: what is dirty from now on is the
    // next recovery's work.
    auto_checkpoint_reset(this);
    // The table counters reach the catalog rows before the pages are
    // written, so the flushed database holds them.
    TableIterNoLock tables(this);
    if (!SaveTableStatistics(this, tables, false)) return false;
    // The files' long-value maps reach their ISYSFILE rows the same way.
    if (!cat_save_dbspace_maps(this, false)) return false;
    // So do the files' cleanable-page sets: a restart from this checkpoint
    // cleans what was left to clean at it.
    cleanable_save_all(this);
    if (redo && (Flags() & DB_FLAG_LOG_APPENDING)) {
        LogConnections list{all.data(), uint32_t(all.size())};
        redo->LogOp12(c, list, (Flags() & DB_FLAG_NO_CHECKPOINT_RECORDS) == 0, synchronous);
    }
    // The open rollback logs: every connection that writes the log.
    std::vector<UndoLog *> open;
    for (Connection *k : all)
        if (!(k->log_flags & CONN_LOG_INTERNAL) && k->undo_log) open.push_back(k->undo_log);
    if (IDatabaseFile *system = fileset_find(this, 0))
        if (!UndoLog::SaveDirectory(this, system, open.data(), uint32_t(open.size()))) return false;
    int begun = fileset_checkpoint_begin(this);
    if (begun == 0) return true;
    if (begun < 0) return false;
    if (synchronous) {
        FlushCache(database_number, 0);
    } else {
        // The pages are written while other connections go on working: the
        // gate becomes the connection's shared hold (so no other checkpoint
        // starts), exclusive access is left, and the log shows the
        // checkpoint as a start (50) and an end (51) with their records
        // between. Pages changed meanwhile keep their checkpoint pre-images.
        WorkerContext *w = wrk_current();
        checkpoint_gate.EndCheckpoint(c, true);
        wrk_end_exclusive(w);
        g_cache->PacedFlush(database_number);
        wrk_begin_exclusive(w, 1);
    }
    // The log's checkpoint record, or a commit while the pages were
    // written, may have failed: the end then refuses the checkpoint.
    FailStopped();
    return fileset_checkpoint_end(this);
}

void Database::CheckpointFinish(bool synchronous) {
    RedoLog *redo = static_cast<RedoLog *>(logs.redo_log);
    if (!synchronous && redo && (Flags() & DB_FLAG_LOG_APPENDING))
        redo->LogOp51(conn_current(), (Flags() & DB_FLAG_NO_CHECKPOINT_RECORDS) == 0);
    ++logs.checkpoint_count;
    AddToCounter(DBC_CHECKPOINTS, 1);
    print_checkpoint_message(this, CKPT_MSG_END, "Finished checkpoint of \"%1!s!\" (%2!s!) at %3!s!");
    auto_checkpoint_rearm(this);
}

bool Database::CheckpointIfWritable(bool synchronous) {
    if (IsReadOnly()) return true;
    bool ok = CheckpointCore(synchronous);
    if (ok) CheckpointFinish(synchronous);
    return ok;
}

bool Database::FinalCheckpoint() { return CheckpointIfWritable(true); }

namespace {

// The checkpoint's steps in their lock order: the gate (entered
// exclusively), then exclusive access, never the other way round (a
// connection that holds the gate steps aside for a pending exclusive
// access, so an owner that waited for the gate would wait for good).
// inside, when given, runs under the same exclusive access after a
// checkpoint that succeeded; its answer is the checkpoint's.
int checkpoint_steps(int force, int release_mode, int wait, const std::function<bool()> *inside) {
    WorkerContext *w = wrk_current();
    Database *db = wrk_current_database();
    Connection *c = conn_current();
    if (!w || !db) return CKPT_NOT_ADMITTED;
    bool cancel_taken = false;
    while (db->checkpoint_gate.BeginCheckpoint(c) != 1) {
        if (!wait) return CKPT_NOT_ADMITTED;
        // A waiting checkpoint cannot be cancelled; the cancel still reaches
        // the request afterwards.
        if (!cancel_taken) cancel_taken = wrk_take_cancel_pending(w);
    }
    bool ok = true;
    // Pre-pass under the gate only: the pages the counter save will change
    // are brought in while other connections keep working.
    if (!db->IsReadOnly()) {
        TableIterApproximate tables(db);
        ok = SaveTableStatistics(db, tables, true) && cat_save_dbspace_maps(db, true);
    }
    wrk_begin_exclusive(w, 1);
    const bool truncate = (db->Flags() & DB_FLAG_TRUNCATE_LOG) && (db->Flags() & DB_FLAG_CHECKPOINT_NOTICES) &&
                          !(w->flags & WRK_FLAG_STARTING_DATABASE);
    // The cache is written inside exclusive access when the checkpoint is
    // forced, truncates the log, or runs inside an exclusive access the
    // worker held already; otherwise (an automatic checkpoint) outside it.
    const bool synchronous = force || truncate || w->access.exclusive_count > 1 || !c;
    if (ok && (force || auto_checkpoint_is_own(db))) {
        ok = db->CheckpointIfWritable(synchronous);
        RedoLog *redo = static_cast<RedoLog *>(db->logs.redo_log);
        if (ok && truncate && redo && !db->IsReadOnly()) {
            std::vector<Connection *> all = connlist_of_db(db, true);
            ok = !osf_failed(redo->RestartInPlace(c, true, LogConnections{all.data(), uint32_t(all.size())}));
        }
    }
    const bool inside_ok = !inside || (ok && (*inside)());
    db_purge_cached_entries(db);
    wrk_end_exclusive(w);
    db->checkpoint_gate.EndCheckpoint(c, release_mode != 0);
    if (cancel_taken) wrk_set_cancel_pending(w);
    db->last_checkpoint_ok = ok;
    // A checkpoint whose catalog save or page writes failed did not happen:
    // its callers are told so.
    return ok && inside_ok ? CKPT_DONE : CKPT_FAILED;
}

}  // namespace

int db_checkpoint(int force, int, int release_mode, int wait) {
    return checkpoint_steps(force, release_mode, wait, nullptr);
}

int db_checkpoint_then(const std::function<bool()> &inside) { return checkpoint_steps(1, 0, 1, &inside); }
