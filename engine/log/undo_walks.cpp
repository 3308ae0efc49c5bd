// The undo and commit walks of the rollback log (see undo_log.h), and its
// attachment to connections: a rollback to a mark writes its transaction
// log record and undoes the newest records while checkpoints are held off.
//
// A count filler (kind 4) stands for m + 1 changes without records of their
// own. A rollback to a mark that lies inside those changes undoes only the
// part after the mark: a filler for the rest is left as the newest record,
// so the record count lands exactly on the mark and the walk never runs
// past it.
#include "engine/log/checkpoint_gate.h"
#include "engine/log/redo_log.h"
#include "engine/log/undo_log.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/store/database_file.h"
#include "engine/txn/worker_context.h"
#include "engine/txn/worker_wait.h"
#include "utils/messages/err_assertion.h"

namespace {

enum : uint32_t { ENTRY_BAD_RECORD = 524 };

// The request's error state, saved and cleared for the walk.
struct QuietErrors {
    QuietErrors() {
        req_save_error(&saved);
        err_clear();
    }
    ~QuietErrors() { req_restore_error(&saved); }
    a_request_error_state saved;
};

}  // namespace

void UndoLog::Undo(int64_t count, int32_t savepoint_value, uint32_t rollback_value, UndoActions &actions) {
    FlushBuffer();
    QuietErrors quiet;
    const UndoColumnDomain domain = [&actions](uint32_t t, uint16_t c) { return actions.ColumnDomain(t, c); };
    const bool partial = count != -1;
    const bool recovering = actions.Recovering();
    // Pages allocated for the transaction's tracked operations go back.
    FreeAllocatedPagesAgain();
    if (count != 0 && has_pages()) {
        int64_t remaining = count;
        UndoRecord r;
        while (ReadRecord(&r, domain)) {
            uint32_t counted = 1;  // taken off the record count
            int64_t undone = 1;    // taken off the remaining count
            switch (r.kind) {
                case UNDO_INSERT:
                    actions.DeleteRow(r, false, partial);
                    break;
                case UNDO_TEMP_INSERT:
                    if (!recovering) actions.DeleteRow(r, true, false);
                    break;
                case UNDO_UPDATE:
                    actions.UndoUpdate(r, false);
                    break;
                case UNDO_TEMP_UPDATE:
                    if (!recovering) actions.UndoUpdate(r, true);
                    break;
                case UNDO_DELETE:
                    actions.RestoreRow(r, false);
                    break;
                case UNDO_TEMP_DELETE:
                    if (!recovering) actions.RestoreRow(r, true);
                    break;
                case UNDO_COUNT_FILLER: {
                    const uint64_t stands_for = uint64_t(r.count) + 1;
                    counted = uint32_t(stands_for);
                    if (!partial || int64_t(stands_for) <= remaining) {
                        undone = int64_t(stands_for);
                    } else if (int64_t(r.count) == remaining) {
                        undone = remaining;
                    } else {
                        // The mark lies inside the filler's changes: the
                        // older ones stay, as a filler of their own.
                        const uint32_t rest = uint32_t(stands_for - uint64_t(remaining));
                        record_count_ = record_count_ >= counted ? record_count_ - counted : 0;
                        LogCountFiller(rest);
                        FlushBuffer();
                        counted = 0;
                        undone = remaining;
                    }
                    break;
                }
                case UNDO_TABLE_CREATED:
                    actions.DropCreatedTable(r.table_id);
                    break;
                case UNDO_INDEX_CREATED:
                    actions.DropCreatedIndex(r.table_id, r.index_id);
                    break;
                case UNDO_TABLE_CHANGED:
                    actions.DiscardDefinition(r.table_id);
                    break;
                case UNDO_TABLE_TRUNCATED:
                    actions.EmptyTableAgain(r.table_id);
                    break;
                default:
                    err_fatal_message(ENTRY_BAD_RECORD, 5064);
                    return;
            }
            remaining -= undone;
            record_count_ = record_count_ >= counted ? record_count_ - counted : 0;
            PauseForCancel();
            if (!has_pages()) break;
            if (partial && remaining <= 0) {
                rollback_value_ = rollback_value;
                break;
            }
        }
        if (!has_pages()) {
            record_count_ = 0;
            rollback_value_ = 0;
        }
    } else if (count != 0) {
        record_count_ = 0;
        rollback_value_ = 0;
    } else {
        rollback_value_ = rollback_value;
    }
    ReleasePage();
    savepoint_value_ = savepoint_value;
    UndoSavepointListener *listener = actions.SavepointListener();
    if (listener && savepoint_value != -1) listener->RolledBackToSavepoint(connection_, savepoint_value);
}

void UndoLog::Commit(UndoActions &actions) {
    FlushBuffer();
    const UndoColumnDomain domain = [&actions](uint32_t t, uint16_t c) { return actions.ColumnDomain(t, c); };
    HandOverPageSets();
    const uint32_t minute = actions.CommitMinute();
    const uint64_t version = actions.NextVersion();
    const bool recovering = actions.Recovering();
    UndoRecord r;
    while (has_pages() && ReadRecord(&r, domain)) {
        switch (r.kind) {
            case UNDO_INSERT:
                actions.CommitInsert(r, minute, version);
                break;
            case UNDO_UPDATE:
                actions.CommitUpdate(r, minute, version);
                break;
            case UNDO_DELETE:
                actions.CommitDelete(r, minute, version);
                break;
            case UNDO_TEMP_DELETE:
                if (!recovering) actions.CommitTemporaryDelete(r);
                break;
            case UNDO_COUNT_FILLER:
            case UNDO_TEMP_INSERT:
            case UNDO_TEMP_UPDATE:
            case UNDO_TABLE_CREATED:
            case UNDO_INDEX_CREATED:
            case UNDO_TABLE_CHANGED:
            case UNDO_TABLE_TRUNCATED:
                break;
            default:
                err_fatal_message(ENTRY_BAD_RECORD, 5064);
                return;
        }
        PauseForCancel();
    }
    ReleasePage();
    record_count_ = 0;
    rollback_value_ = 0;
    savepoint_value_ = -1;
}

UndoLog *undo_log_attach(Connection *c, DbFileDatabase *db, IDatabaseFile *file, bool recording) {
    if (!c->undo_log) c->undo_log = new UndoLog(db, file, c->number, recording);
    if (c->database) c->undo_log->CountPagesIn(c->database);
    return c->undo_log;
}

void undo_rollback_to(Connection *c, RedoLog *redo, CheckpointGate *gate, const UndoMark &mark,
                      UndoActions &actions) {
    UndoLog *log = c->undo_log;
    if (!log) return;
    const UndoMark now = log->Position();
    const uint32_t n = now.record_count > mark.record_count ? now.record_count - mark.record_count : 0;
    // Nothing to undo: only a savepoint listener has to hear of it.
    if (n == 0 && !actions.SavepointListener()) return;
    if (!log->recording()) {
        log->UndoAll(actions);
        return;
    }
    bool held = false;
    uint32_t checkpoints = 0;
    if (gate && log->HasRecords() && c->checkpoint_gate_holds == 0) {
        log->FlushBuffer();
        // Waited for until it is had: a wait that a request for exclusive
        // access (a checkpoint's own) or a cancel ended is asked again. An
        // undo without the hold let a checkpoint fall between the rollback's
        // log record and its undo: the replay from that checkpoint never
        // sees the record, and the checkpoint's pages held the undo in part
        // or not at all (rolled-back changes came back after a crash). A
        // cancel that came meanwhile reaches the request afterwards.
        WorkerContext *w = wrk_current();
        bool cancel_taken = false;
        while (gate->Hold(c) != 1)
            if (w && !cancel_taken) cancel_taken = wrk_take_cancel_pending(w);
        if (cancel_taken) wrk_set_cancel_pending(w);
        held = true;
        checkpoints = gate->checkpoint_count();
    }
    if (redo && !(c->log_flags & CONN_LOG_DDL_RUNNING)) redo->LogRollbackToMark(c, n);
    log->Undo(n, mark.savepoint_value, mark.rollback_value, actions);
    if (held) {
        if (gate->checkpoint_count() != checkpoints)
            err_assertion(1, UNDO_ERR_CHECKPOINT_WHILE_UNDOING, "Checkpoint happened while undoing");
        gate->ReleaseOne(c);
    }
}
