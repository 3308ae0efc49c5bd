// The connection flags that let the rows a connection writes skip the value
// checks of the write opcodes (CONN_FLAG_NO_VALUE_CHECKS,
// CONN_FLAG_BULK_COPY) are internal: no statement a user sends sets them.
// Statements of every family an ordinary user (and the DBA) might try, the
// option settings and the bulk loads among them, run through the statement
// dispatcher; the flags stay clear whatever each answers.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/request/statement_front.h"
#include "engine/request/stmt_dispatch.h"

namespace {

TEST(WriteCheckFlags, NoStatementOfAUserSetsThem) {
    const char *const statements[] = {
        "INSERT INTO t (a) VALUES (1)",
        "INSERT INTO t SELECT * FROM u",
        "UPDATE t SET a = 2 WHERE b = 3",
        "DELETE FROM t WHERE a = 1",
        "SELECT a FROM t",
        "LOAD TABLE t FROM 'rows.txt'",
        "LOAD TABLE t FROM 'rows.txt' CHECK CONSTRAINTS OFF",
        "SET OPTION public.wait_for_commit = 'On'",
        "SET TEMPORARY OPTION blocking = 'Off'",
        "SET TEMPORARY OPTION truncate_timestamp_values = 'Off'",
        "SET OPTION public.verify_all_columns = 'Off'",
        "CREATE TABLE t2 (a INT NOT NULL, b DATE)",
        "ALTER TABLE t ADD c VARCHAR(10)",
        "CREATE INDEX i ON t (a)",
        "CALL p(1)",
        "BEGIN TRANSACTION",
        "COMMIT",
        "ROLLBACK",
        "GRANT SELECT ON t TO u",
        "TRUNCATE TABLE t",
        "UNLOAD TABLE t TO 'rows.txt'",
        "CREATE VARIABLE v INT",
        "SET v = 3",
        "USE other",
        "STOP ENGINE",
    };
    stmt_set_engine_stop_level(STMT_STOP_LEVEL_NONE);
    for (int32_t user : {7, 1}) {  // an ordinary user, then the DBA
        for (const char *text : statements) {
            SCOPED_TRACE(std::string(text) + " as user " + std::to_string(user));
            Connection conn;
            conn.user_id = user;
            conn.user = user == 1 ? "DBA" : "someone";
            a_request req;
            req.connection = &conn;
            RequestScope scope(&req);
            pa_ParseStatus status{};
            a_parsed_statement *p = ps_parse_statement(text, strlen(text), 0, &status);
            ASSERT_NE(p, nullptr) << status.text;
            conn_dispatch_statement(&conn, p->root);
            ps_parse_free(p);
            EXPECT_EQ(conn.flags & (CONN_FLAG_NO_VALUE_CHECKS | CONN_FLAG_BULK_COPY), 0u);
            err_clear();
        }
    }
    stmt_set_engine_stop_level(STMT_STOP_LEVEL_DBA);
}

}  // namespace
