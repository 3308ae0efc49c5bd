// The rollback logs after a crash: every log open at the last checkpoint is
// given back to a recovery connection of its number (or one standing for
// it, see recovery.h).
#include "engine/log/recovery.h"
#include "engine/log/undo_log.h"
#include "engine/request/connection.h"
#include "engine/server/database.h"
#include "engine/store/fileset.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "utils/messages/err_assertion.h"

enum : uint32_t { UNDO_ERR_NO_RECOVERY_CONNECTION = 100710 };

bool UndoLog::AttachAfterCrash(Database *db) {
    IDatabaseFile *system = fileset_find(db, 0);
    if (!system) return false;
    std::vector<OpenLog> open = ReadDirectory(db, system);
    WorkerContext *w = wrk_current();
    Connection *previous = w ? w->connection : nullptr;
    bool ok = true;
    for (const OpenLog &log : open) {
        Connection *c = recovery_connection_for(db, log.connection);
        if (!c) {
            err_assertion(0, UNDO_ERR_NO_RECOVERY_CONNECTION,
                          "Failed to create an appropriate connection during database recovery (conn_id=%d)",
                          int(log.connection));
            ok = false;
            continue;
        }
        UndoLog *u = undo_log_attach(c, db, system, (db->Flags() & DB_FLAG_RECORDS_CHANGES) != 0);
        u->Attach(log.newest, log.oldest);
        c->log_flags |= CONN_LOG_TRANSACTION_BEGUN;
    }
    if (w) wrk_bind_connection(w, previous);
    return ok;
}
