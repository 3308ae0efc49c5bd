// Work on a started database as one connection's transaction, for the
// catalog start's tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "tests/engine/database_life/life_support.h"

namespace life_test {

// Runs fn on a worker with an internal connection in a transaction,
// committed after (an error fn left is cleared).
inline void in_transaction(Database *db, const std::function<void(Connection *)> &fn) {
    on_worker([&] {
        ASSERT_TRUE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
        Connection *c = conn_create_internal(2);
        ASSERT_NE(c, nullptr);
        wrk_bind_connection(wrk_current(), c);
        c->transaction = vm_begin_transaction(db->version_manager, c->number);
        fn(c);
        vm_commit_transaction(db->version_manager, c->transaction);
        c->transaction = nullptr;
        locks_end_transaction(&c->lock_state);
        err_clear();
        wrk_bind_connection(wrk_current(), nullptr);
        Connection::Drop(c);
        wrk_detach_database();
    });
}

}  // namespace life_test
