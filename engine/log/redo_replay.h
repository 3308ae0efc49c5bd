// Recovery's replay of the transaction log (RedoLog::Replay, declared with
// the log): the loop over the reader, the connection of each record, the
// handlers of the row, statement and transaction records (log_replay.h)
// and the actions of the remaining records, then the cleaning of the log's
// end so that the writer resumes just after the last complete record.
//
// Replay never passes over a record: a record that cannot be applied, or
// whose action needs a part of the server this build does not have (the
// remote-user and synchronization-subscription updates, the checkpoint of
// a mirror copy, a rollback to a savepoint without the table code's undo
// actions), stops recovery with internal error 100904 and the reason, and
// the database does not start.
#pragma once
#include <stdint.h>

class Connection;

// Internal errors of replay.
enum : uint32_t {
    LOG_ERR_NO_RECOVERY_CONNECTION = 100906,
    LOG_ERR_REDO_FAILED = 100904,
    LOG_ERR_NO_TABLE_FOR_DEFINITION = 100903,
};
// Status of a check-only replay that found more than log start records.
enum : int32_t { LOG_STATUS_NEEDS_RECOVERY = -29990 };

// The connections records are replayed on: found by number (those the
// rollback logs of the last checkpoint brought back included) or made for
// recovery, and ended when the log says they ended.
class LogRecoveryConnections {
public:
    virtual ~LogRecoveryConnections() = default;
    // The connection of the number, bound to the worker; null when none
    // can be had.
    virtual Connection *ConnectionFor(uint16_t number) = 0;
    // The log says the connection ended (its replayed work that no commit
    // ended was rolled back already through the services).
    virtual void Disconnected(Connection *c) = 0;
};
