// SQL flagger levels set on a connection: the options' conformance codes and
// the legacy values 0-3 reach the flagger, a construct outside the error
// level fails the parse with 494 and one outside the warning level leaves
// it parsed with warning 723; stored texts are never flagged.
#include <gtest/gtest.h>

#include <string.h>

#include "engine/ddl/flagger.h"
#include "engine/ddl/options.h"
#include "engine/parser/statement_kinds.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/statement_front.h"

namespace {

TEST(FrontFlagger, LevelsMapToConformanceCodes) {
    struct Case {
        int value;
        uint16_t code;
    } cases[] = {{0, 0x8001}, {1, 0x8002}, {2, 0x8004}, {3, 0x8000},         {0x8001, 0x8001}, {0x8004, 0x8004},
                 {0x8010, 0x8010}, {0x8000, 0x8000}, {4, FLAGGER_OFF}, {-1, FLAGGER_OFF}, {0x9001, FLAGGER_OFF}};
    for (const Case &c : cases) {
        a_flagger_settings f;
        flagger_settings_init(&f);
        flagger_settings_set_level(&f, c.value);
        EXPECT_EQ(f.level, c.code) << c.value;
        flagger_settings_set_level2(&f, c.value);
        EXPECT_EQ(f.level2, c.code) << c.value;
    }
    // The connection's options fill both levels.
    Connection conn;
    a_flagger_settings f;
    EXPECT_FALSE(ps_flagger_settings(&f, &conn)) << "both options Off";
    opt_set(&conn.options, OPT_SQL_FLAGGER_WARNING_LEVEL, 0x8002);
    EXPECT_TRUE(ps_flagger_settings(&f, &conn));
    EXPECT_EQ(f.level, 0x8000);
    EXPECT_EQ(f.level2, 0x8002);
}

struct Case {
    const char *text;
    uint32_t error_level;    // sql_flagger_error_level
    uint32_t warning_level;  // sql_flagger_warning_level
    int status;              // 494, 723 or 715
    const char *construct;   // the status text for 494 and 723
};

TEST(FrontFlagger, NonStandardConstructs) {
    const Case cases[] = {
        {"COMMIT TRANSACTION", 0x8001, 0x8000, 494, "commit transaction"},
        {"USE @db", 0x8001, 0x8000, 494, nullptr},
        {"USE db", 0x8001, 0x8000, 715, nullptr},
        {"SELECT a FROM t", 0x8001, 0x8000, 715, nullptr},
        {"USE @db", 0x8000, 0x8001, 723, nullptr},
        {"PREPARE TRANSACTION", 0x8000, 0x8001, 723, "prepare transaction"},
        {"COMMIT TRANSACTION", 0x8000, 0x8000, 715, nullptr},
        // The legacy value 2 acts as SQL:1992/Full.
        {"USE db", 2, 0x8000, 715, nullptr},
        // A built-in outside the standard, with the legacy error levels and
        // as a warning (two constructs: the first is named).
        {"SELECT list(a) FROM t", 0, 3, 494, "list"},
        {"SELECT list(a) FROM t", 1, 3, 494, "list"},
        {"SELECT list(a) FROM t", 0x8010, 0x8000, 494, "list"},
        {"SELECT list(a), list(b) FROM t", 3, 0, 723, "list"},
        {"ROLLBACK TRANSACTION", 0x8001, 0x8000, 494, "rollback transaction"},
        {"ROLLBACK TRANSACTION", 3, 0x8004, 723, "rollback transaction"},
        // Both levels Off (the legacy 3 and the code): nothing is flagged.
        {"SELECT list(a) FROM t", 3, 3, 715, nullptr},
        {"SELECT list(a) FROM t", 0x8000, 0x8000, 715, nullptr},
    };
    for (const Case &c : cases) {
        Connection conn;
        a_request req;
        req.connection = &conn;
        RequestScope scope(&req);
        opt_set(&conn.options, OPT_SQL_FLAGGER_ERROR_LEVEL, c.error_level);
        opt_set(&conn.options, OPT_SQL_FLAGGER_WARNING_LEVEL, c.warning_level);
        pa_ParseStatus st;
        a_parsed_statement *p = ps_parse_statement(c.text, strlen(c.text), 0, &st);
        EXPECT_EQ(st.code, c.status) << c.text;
        EXPECT_EQ(p != nullptr, c.status != 494) << c.text;
        EXPECT_EQ(err_current_index(), c.status) << c.text;
        EXPECT_EQ(err_pending(), c.status == 494) << c.text << ": a warning is no error";
        if (c.construct != nullptr) {
            EXPECT_STREQ(st.text, c.construct) << c.text;
            EXPECT_STREQ(req_error_param(&req.error, 0), c.construct) << c.text;
        }
        if (p != nullptr) {
            EXPECT_EQ(p->status.code, c.status) << c.text;
        }
        ps_parse_free(p);
        // A stored text is never flagged.
        err_clear();
        p = ps_parse_statement_ex(&conn, c.text, strlen(c.text), 0, nullptr, PS_DIALECT_ANY, PS_PARSE_STORED, &st);
        EXPECT_NE(p, nullptr) << c.text;
        EXPECT_EQ(st.code, PA_STATUS_SUCCESS) << c.text;
        ps_parse_free(p);
    }
}

}  // namespace
