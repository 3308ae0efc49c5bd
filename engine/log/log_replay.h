// The replay of row, statement and transaction records: what recovery does
// with a record the reader (log_reader.h) has decoded whole. Rows are
// replayed through the database's internal table cursor: a row is located
// by the values the record carries (its log key's, or its whole image) and
// then inserted, updated or deleted like any catalog row.
//
// A record that cannot be applied (a row that is not there, a user that
// does not exist, a table without a definition, a cursor operation that
// fails) is never passed over: Apply answers the failure and recovery stops
// with it, so no later record is redone on a database that lost step.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "engine/log/log_reader.h"

class Connection;
class RedoLog;

// The internal table cursor as replay uses it. Operations answer an entry
// of the error table, 715 meaning success.
class LogReplayCursor {
public:
    virtual ~LogReplayCursor() = default;
    // Positions on a row whose set columns hold exactly the given values
    // (a NULL matches a NULL); false when there is none.
    virtual bool Locate(const LogRowValues &match) = 0;
    virtual int Insert(const LogRowValues &row) = 0;
    // The located row gets the changed columns' values.
    virtual int Update(const std::vector<LogColumnChange> &changes) = 0;
    virtual int Delete() = 0;
};

// What replay needs of the database and its connections.
class LogReplayServices {
public:
    virtual ~LogReplayServices() = default;
    // The table's definition as it now is (null: none).
    virtual LogTable *FindTable(uint32_t table_id) = 0;
    virtual LogReplayCursor *OpenTableCursor(LogTable *t) = 0;
    virtual void CloseTableCursor(LogReplayCursor *cursor) = 0;
    // A catalog table's row changed: the catalog refreshes what it holds.
    virtual void AfterCatalogChange(uint32_t table_id) = 0;
    // The database's id counters 0 and 14 are read again.
    virtual void RefreshIdCounters() = 0;
    // Runs a statement text on the connection as the named user: 715, or
    // 716 when there is no such user, or the statement's failure.
    virtual int RunStatement(Connection *c, const std::string &user, const std::string &text) = 0;
    // Why the last RunStatement failed, when the services can say (empty:
    // nothing more than the statement's text).
    virtual std::string StatementFailure() const { return std::string(); }
    virtual int CommitWork(Connection *c) = 0;
    virtual int RollbackWork(Connection *c) = 0;
    // The connection's replay flag (set by legacy record 46, cleared by 44
    // and at every commit and rollback).
    virtual void SetReplayFlag(Connection *c, bool on) = 0;
};

// Entries and statuses of replay.
enum : int { LOG_REPLAY_OK = 715, LOG_REPLAY_NO_USER = 716 };
enum : uint32_t { LOG_ERR_NO_TABLE_FOR_RECORD = 100902 };

class LogReplayer {
public:
    LogReplayer(RedoLog *log, LogReplayServices *services);

    // Whether Apply handles the opcode (the others are recovery's own).
    static bool Handles(uint8_t opcode);
    // Applies a complete record for its connection: 715, or the entry of
    // the failure (error() says what failed). Records this replayer has
    // nothing to do for answer 715.
    int Apply(const LogRecord &r, Connection *c);
    const std::string &error() const { return error_; }

    // The counters-refresh flag: catalog inserts or deletes of table 1 were
    // replayed and the id counters must be read again at a rollback.
    bool counters_refresh() const { return counters_refresh_; }

private:
    int Fail(int entry, const std::string &why);
    void CatalogRowsChanged(uint32_t table_id);
    int ReplayInsert(const LogRecord &r);
    int ReplayDelete(const LogRecord &r);
    int ReplayUpdate(const LogRecord &r, bool apply);
    int ReplayRowMark(const LogRecord &r);
    int ReplayStatement(const LogRecord &r, Connection *c);
    LogReplayCursor *Open(const LogRecord &r, LogTable **table);

    RedoLog *log_;
    LogReplayServices *services_;
    bool counters_refresh_ = false;
    std::string error_;
};
