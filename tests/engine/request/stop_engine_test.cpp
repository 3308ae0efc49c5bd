// STOP ENGINE as the statement dispatcher runs it for a connection: the
// engine-stop level decides who may stop the server (all: anyone; dba: the
// DBA user only, another user refused with -121; none: nobody), other
// client connections refuse it (-211) unless UNCONDITIONALLY, and only an
// allowed stop reaches the stop hook, with reason 0. (A second user cannot
// log in over a link yet: no statement creates users.)
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>

#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/request/statement_front.h"
#include "engine/request/stmt_dispatch.h"

namespace {

std::atomic<int> g_stops{0}, g_reason{-1};
std::atomic<uint32_t> g_clients{1};

TEST(StopEngine, TheLevelAndTheOtherConnectionsDecide) {
    stmt_set_stop_hooks([](int reason) { g_stops.fetch_add(1), g_reason.store(reason); },
                        [] { return g_clients.load(); });
    struct Case {
        const char *text;
        int level;
        int32_t user_id;  // 1 is the DBA
        uint32_t clients;
        int entry;  // 0: the stop is asked for
    };
    const Case cases[] = {
        {"STOP ENGINE", STMT_STOP_LEVEL_DBA, 1, 1, 0},
        {"STOP ENGINE", STMT_STOP_LEVEL_DBA, 2, 1, ERR_PERMISSION},
        {"STOP ENGINE UNCONDITIONALLY", STMT_STOP_LEVEL_DBA, 2, 1, ERR_PERMISSION},
        {"STOP ENGINE", STMT_STOP_LEVEL_ALL, 2, 1, 0},
        {"STOP ENGINE", STMT_STOP_LEVEL_NONE, 1, 1, ERR_PERMISSION},
        {"STOP ENGINE", STMT_STOP_LEVEL_DBA, 1, 3, STMT_ERR_OTHERS_CONNECTED},
        {"STOP ENGINE UNCONDITIONALLY", STMT_STOP_LEVEL_DBA, 1, 3, 0},
        {"STOP ENGINE UNCONDITIONALLY", STMT_STOP_LEVEL_ALL, 7, 3, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.text) + " level " + std::to_string(k.level) + " user " + std::to_string(k.user_id) +
                     " clients " + std::to_string(k.clients));
        Connection conn;
        conn.user_id = k.user_id;
        conn.user = k.user_id == 1 ? "DBA" : "someone";
        a_request req;
        req.connection = &conn;
        RequestScope scope(&req);
        stmt_set_engine_stop_level(k.level);
        g_clients.store(k.clients);
        const int before = g_stops.load();
        a_parsed_statement *p = ps_parse_statement(k.text, strlen(k.text), 0, nullptr);
        ASSERT_NE(nullptr, p);
        conn_dispatch_statement(&conn, p->root);
        ps_parse_free(p);
        if (k.entry == 0) {
            EXPECT_FALSE(err_pending());
            EXPECT_EQ(before + 1, g_stops.load());
            EXPECT_EQ(0, g_reason.load());
        } else {
            EXPECT_EQ(k.entry, int(err_current_index()));
            EXPECT_EQ(before, g_stops.load());
        }
        err_clear();
    }
    stmt_set_engine_stop_level(STMT_STOP_LEVEL_DBA);
    stmt_set_stop_hooks(nullptr, nullptr);
}

}  // namespace
