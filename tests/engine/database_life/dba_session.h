// A connection of a running database on the current worker, logged like a
// user's, the user DBA (id 1), with its transaction and rollback log begun
// on request; and work run in such a session on a worker attached to the
// database (detached again even when an assertion ends the work).
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "engine/log/undo_log.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/server/database.h"
#include "engine/store/fileset.h"
#include "engine/txn/version_manager.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "tests/engine/database_life/life_support.h"

namespace life_test {

struct DbaSession {
    explicit DbaSession(Database *database) : db(database) {
        c = conn_create_internal(2);
        c->log_flags &= uint8_t(~CONN_LOG_INTERNAL);
        c->user = "DBA";
        c->user_id = 1;
        wrk_bind_connection(wrk_current(), c);
        req.connection = c;
        scope = new RequestScope(&req);
    }
    ~DbaSession() {
        delete scope;
        wrk_bind_connection(wrk_current(), nullptr);
        Connection::Drop(c);
    }
    DbaSession(const DbaSession &) = delete;
    DbaSession &operator=(const DbaSession &) = delete;
    void begin() {
        if (!c->transaction) c->transaction = vm_begin_transaction(db->version_manager, c->number);
        if (!c->undo_log) undo_log_attach(c, db, fileset_find(db, 0), true);
    }
    Database *db;
    Connection *c;
    a_request req;
    RequestScope *scope;
};

// Runs body in a session of type S (a DbaSession or one made from it).
template <class S = DbaSession>
void in_dba_session(Database *db, const std::function<void(S &)> &body) {
    on_worker([&] {
        ASSERT_TRUE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
        {
            S s(db);
            body(s);
        }
        wrk_detach_database();
    });
}

}  // namespace life_test
