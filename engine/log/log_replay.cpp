// Replay of row, statement and transaction records (see log_replay.h), and
// the bookkeeping of transactions that were open when a log file started.
#include "engine/log/log_replay.h"

#include "engine/log/log_key.h"
#include "engine/log/log_opcodes_gen.h"
#include "engine/log/redo_log.h"
#include "engine/request/connection.h"
#include "utils/messages/err_assertion.h"

namespace {

// Redoes decoded log records, one call each, against the live database. Apply clears the last
// error and picks a handler by opcode; the row handlers look up the table, make sure it has a log
// key and work through a cursor that is closed again when they return. Failures travel back as
// entry numbers, with their text kept in error_. One flag outlives a record: inserts and deletes
// in table 1 raise counters_refresh_, and the next commit or rollback lowers it. The two RedoLog
// methods keep track of connections whose transaction was already open.
constexpr uint32_t kUserTable = 1;  // the catalog table whose rows move the id counters

// Holds a table cursor for the length of one record.
struct CursorHold {
    // Accepts a null cursor, so the result of Open can be handed over before it is tested. A copy
    // of this struct would close the same cursor a second time: keep it a plain local.
    CursorHold(LogReplayServices *s, LogReplayCursor *c) : services(s), cursor(c) {}
    ~CursorHold() {
        if (cursor) services->CloseTableCursor(cursor);
    }
    LogReplayServices *services;
    LogReplayCursor *cursor;
};

}  // namespace

// announced_ counts connections, not calls. A second note for the same connection moves
// log_begin_position but finds the flag set: notes at 400 and then 700 leave the position at 700
// and the count up by one.
void RedoLog::NoteOpenTransaction(Connection *c, uint64_t begin) {
    LogAppendHold hold(this);
    c->log_begin_position = begin;
    if (!(c->catalog_log_flags & LOG_CONN_ANNOUNCED_OPEN)) {
        c->catalog_log_flags |= LOG_CONN_ANNOUNCED_OPEN;
        ++announced_;
    }
}

void RedoLog::EndOpenTransaction(Connection *c) {
    LogAppendHold hold(this);
    EndAnnouncedTransaction(c);
}

LogReplayer::LogReplayer(RedoLog *log, LogReplayServices *services) : log_(log), services_(services) {}

// Must stay in step with Apply: an opcode given a case there has to be listed here too. The
// reverse does not hold: trigger brackets, DDL brackets and several legacy opcodes are accepted
// here, reach Apply's default and answer 715 with nothing done.
bool LogReplayer::Handles(uint8_t opcode) {
    switch (opcode) {
        case LOG_OP_INSERT:
        case LOG_OP_UPDATE:
        case LOG_OP_DELETE:
        case LOG_OP_STATEMENT:
        case LOG_OP_COMMIT:
        case LOG_OP_ROLLBACK:
        case LOG_OP_STATEMENT_LEGACY:
        case LOG_OP_UPDATE_BY_IMAGE_LEGACY:
        case LOG_OP_UPDATE_ALL_LEGACY:
        case LOG_OP_UPDATE_SECOND_FORM:
        case LOG_OP_ROW_MARK:
        case LOG_OP_COMMIT_WITH_DATA:
        case LOG_OP_STATEMENT_NOT_REEXECUTED:
        case LOG_OP_LEGACY_44:
        case LOG_OP_LEGACY_46:
        case LOG_OP_CONNECT_NAME_ONLY:
        case LOG_OP_OPEN_TRANSACTION:
        case LOG_OP_TRIGGER_BEGIN:
        case LOG_OP_TRIGGER_END:
        case LOG_OP_PROCEDURE_CALL_MARK:
        case LOG_OP_BEGIN_TRANSACTION:
        case LOG_OP_REPLICATED_TABLE:
        case LOG_OP_RESOLVE_BEGIN:
        case LOG_OP_RESOLVE_END:
        case LOG_OP_DDL_BEGIN:
        case LOG_OP_DDL_END:
        case LOG_OP_LEGACY_37:
        case LOG_OP_LEGACY_38:
        case LOG_OP_LEGACY_39:
            return true;
        default:
            return false;
    }
}

// Hands its first argument back, so a caller records the text and returns the entry in one
// statement.
int LogReplayer::Fail(int entry, const std::string &why) {
    error_ = why;
    return entry;
}

// Null means the reason is already in error_, so callers answer LOG_STATUS_BAD_PAGE without
// calling Fail again. *table is set in either case, to null when there is no definition.
LogReplayCursor *LogReplayer::Open(const LogRecord &r, LogTable **table) {
    LogTable *t = services_->FindTable(r.table_id);
    *table = t;
    if (!t) {
        err_assertion(0, LOG_ERR_NO_TABLE_FOR_RECORD,
                      "Unable to find table definition for table referenced in transaction log (table %u)",
                      r.table_id);
        Fail(LOG_STATUS_BAD_PAGE, "no definition of table " + std::to_string(r.table_id));
        return nullptr;
    }
    EnsureLogKey(t);
    LogReplayCursor *cursor = services_->OpenTableCursor(t);
    if (!cursor) Fail(LOG_STATUS_BAD_PAGE, "no cursor on table " + std::to_string(r.table_id));
    return cursor;
}

// Rows of table 1 come and go: the id counters are read again now, and
// again if the transaction rolls back.
void LogReplayer::CatalogRowsChanged(uint32_t table_id) {
    if (table_id != kUserTable) return;
    services_->RefreshIdCounters();
    counters_refresh_ = true;
}

int LogReplayer::ReplayInsert(const LogRecord &r) {
    // Called before the lookup, so FindTable is asked after the catalog has refreshed what it
    // holds.
    services_->AfterCatalogChange(r.table_id);
    LogTable *t;
    CursorHold cursor(services_, Open(r, &t));
    if (!cursor.cursor) return LOG_STATUS_BAD_PAGE;
    const int status = cursor.cursor->Insert(r.row);
    if (status != LOG_REPLAY_OK)
        return Fail(status, "the insert into table " + std::to_string(r.table_id) + " failed");
    // Reached only when the row is in: a failed insert leaves the counters and the flag as they
    // were.
    CatalogRowsChanged(r.table_id);
    return LOG_REPLAY_OK;
}

int LogReplayer::ReplayDelete(const LogRecord &r) {
    services_->AfterCatalogChange(r.table_id);
    LogTable *t;
    CursorHold cursor(services_, Open(r, &t));
    if (!cursor.cursor) return LOG_STATUS_BAD_PAGE;
    // Delete works on the row the cursor stands on. A row that is not found means database and log
    // have parted, so it is a failure and not a delete already done.
    if (!cursor.cursor->Locate(r.row))
        return Fail(LOG_STATUS_BAD_PAGE, "the row to delete from table " + std::to_string(r.table_id) + " is not there");
    const int status = cursor.cursor->Delete();
    if (status != LOG_REPLAY_OK)
        return Fail(status, "the delete from table " + std::to_string(r.table_id) + " failed");
    CatalogRowsChanged(r.table_id);
    return LOG_REPLAY_OK;
}

// With apply false the row must still be found but is left unchanged. Unlike inserts and deletes,
// an update of table 1 does not touch the id counters.
int LogReplayer::ReplayUpdate(const LogRecord &r, bool apply) {
    if (r.opcode != LOG_OP_UPDATE_ALL_LEGACY && r.opcode != LOG_OP_UPDATE_BY_IMAGE_LEGACY)
        services_->AfterCatalogChange(r.table_id);
    LogTable *t;
    CursorHold cursor(services_, Open(r, &t));
    if (!cursor.cursor) return LOG_STATUS_BAD_PAGE;
    if (!cursor.cursor->Locate(r.row))
        return Fail(LOG_STATUS_BAD_PAGE, "the row to update in table " + std::to_string(r.table_id) + " is not there");
    if (!apply) return LOG_REPLAY_OK;
    const int status = cursor.cursor->Update(r.changes);
    if (status != LOG_REPLAY_OK)
        return Fail(status, "the update of table " + std::to_string(r.table_id) + " failed");
    return LOG_REPLAY_OK;
}

// The same as ReplayUpdate does for LOG_OP_UPDATE_ALL_LEGACY: the row has to be there, and nothing
// is written to it.
int LogReplayer::ReplayRowMark(const LogRecord &r) {
    LogTable *t;
    CursorHold cursor(services_, Open(r, &t));
    if (!cursor.cursor) return LOG_STATUS_BAD_PAGE;
    if (!cursor.cursor->Locate(r.row))
        return Fail(LOG_STATUS_BAD_PAGE, "the marked row of table " + std::to_string(r.table_id) + " is not there");
    return LOG_REPLAY_OK;
}

int LogReplayer::ReplayStatement(const LogRecord &r, Connection *c) {
    // LogOp36 writes this opcode while the connection logs its catalog rows. Those rows are
    // replayed from their own records, so running the text too would apply the change twice.
    if (r.opcode == LOG_OP_STATEMENT_NOT_REEXECUTED) {
        services_->RefreshIdCounters();
        return LOG_REPLAY_OK;
    }
    // With this byte zero the text is not run, and the record still counts as applied.
    if (r.flags[1] == 0) return LOG_REPLAY_OK;
    const int status = services_->RunStatement(c, r.user.text, r.text);
    // A missing user gets the same entry as a missing table or row; other failures keep the entry
    // the services gave.
    if (status == LOG_REPLAY_NO_USER)
        return Fail(LOG_STATUS_BAD_PAGE, "the statement's user " + r.user.text + " does not exist");
    if (status != LOG_REPLAY_OK) {
        const std::string why = services_->StatementFailure();
        return Fail(status, "the statement failed" + (why.empty() ? std::string() : " (" + why + ")") + ": " + r.text);
    }
    return LOG_REPLAY_OK;
}

int LogReplayer::Apply(const LogRecord &r, Connection *c) {
    error_.clear();
    switch (r.opcode) {
        case LOG_OP_INSERT:
            return ReplayInsert(r);
        case LOG_OP_DELETE:
            return ReplayDelete(r);
        case LOG_OP_UPDATE:
        case LOG_OP_UPDATE_SECOND_FORM:
        case LOG_OP_UPDATE_BY_IMAGE_LEGACY:
            return ReplayUpdate(r, true);
        case LOG_OP_UPDATE_ALL_LEGACY:
            return ReplayUpdate(r, false);
        case LOG_OP_ROW_MARK:
            return ReplayRowMark(r);
        case LOG_OP_STATEMENT:
        case LOG_OP_STATEMENT_LEGACY:
        case LOG_OP_STATEMENT_NOT_REEXECUTED:
            return ReplayStatement(r, c);
        case LOG_OP_COMMIT:
        case LOG_OP_COMMIT_WITH_DATA: {
            // The commit data belongs to the store extension that wrote it;
            // the record commits like a plain commit.
            const int status = services_->CommitWork(c);
            // The replay flag and the counters mark are reset even when the commit failed; the
            // status is looked at afterwards.
            services_->SetReplayFlag(c, false);
            counters_refresh_ = false;
            return status == LOG_REPLAY_OK ? status : Fail(status, "the commit failed");
        }
        case LOG_OP_ROLLBACK: {
            const int status = services_->RollbackWork(c);
            services_->SetReplayFlag(c, false);
            // The refresh has to follow RollbackWork: an insert into table 1 made the counters be
            // read with its row present, and the rollback has just taken that row back. After a
            // commit the row stays, so the mark is dropped there without another read.
            if (counters_refresh_) {
                services_->RefreshIdCounters();
                counters_refresh_ = false;
            }
            return status == LOG_REPLAY_OK ? status : Fail(status, "the rollback failed");
        }
        case LOG_OP_LEGACY_44:
            services_->SetReplayFlag(c, false);
            return LOG_REPLAY_OK;
        case LOG_OP_LEGACY_46:
            services_->SetReplayFlag(c, true);
            return LOG_REPLAY_OK;
        case LOG_OP_OPEN_TRANSACTION:
            log_->NoteOpenTransaction(c, r.first);
            return LOG_REPLAY_OK;
        default:
            return LOG_REPLAY_OK;
    }
}
