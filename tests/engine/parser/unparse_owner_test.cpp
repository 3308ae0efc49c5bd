// Owners filled in by the unparser: a name printed without owner in a
// statement that looks it up gets the owner the catalog answers, under the
// switches of the statement's kind; an object a definition creates gets the
// connection's authority user. Nothing is filled in without a connection
// with a database, with an error already pending, or when the lookup finds
// nothing (and its error is cleared).
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/parser/unparser.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "tests/engine/parser/parse_support.h"
#include "utils/streams/ut_stream.h"

namespace {

constexpr uint32_t FLAGS = PA_OPT_USER_FUNCTIONS | PA_OPT_QUOTED_IDENTIFIER | PA_OPT_NULLS_BY_DEFAULT;

constexpr int ERR_ANY = ERR_FILE_ERROR;  // any error row

struct Lookup {
    std::string name;
    bool first, second, third;
};
std::vector<Lookup> g_lookups;
bool g_fail_with_error = false;

// Tables named t* belong to "alice"; every other name is not found.
bool table_owner(Connection *, const char *, const char *, const char *name, bool first, bool second, bool third,
                 char *owner) {
    g_lookups.push_back({name, first, second, third});
    if (g_fail_with_error) {
        err_raise(ERR_ANY);  // any error: the unparser must clear it
        return false;
    }
    if (name[0] != 't') return false;
    strcpy(owner, "alice");
    return true;
}

bool authority_user(Connection *connection, char *owner) {
    if (connection->UserName() == nullptr) return false;
    strcpy(owner, connection->UserName());
    return true;
}

// Installs the lookups, with a request current for the error state.
struct LookupsInstalled {
    a_request request;
    RequestScope scope{&request};
    LookupsInstalled() {
        pa_set_owner_lookups(table_owner, authority_user);
        g_lookups.clear();
        g_fail_with_error = false;
    }
    ~LookupsInstalled() { pa_set_owner_lookups(nullptr, nullptr); }
};

std::string printed(Connection *connection, const char *text) {
    ParseRun run(text, 0, nullptr, nullptr, FLAGS);
    if (!run.ok()) return "parse error: " + std::string(run.status.text);
    pa_ParseOptions options = default_parse_options();
    options.flags = FLAGS;
    pa_UnparseSettings settings{&options, PA_DIALECT_SERVER, false, true};
    std::vector<char> area(1 << 14);
    UTBufOStream out(area.data(), unsigned(area.size()));
    pa_ParseStatus status;
    if (pa_unparse(&out, nullptr, connection, nullptr, &settings, &status, run.root, PA_UNPARSE_STATEMENTS, false, true,
                   0, nullptr) != 1)
        return "error " + std::to_string(status.code);
    return std::string(area.data(), out.Length());
}

// A connection that has a database open (the unparser only asks whether one
// is there) and a user.
struct OpenConnection {
    Connection connection;
    alignas(8) char database_stand_in[8] = {};
    OpenConnection() {
        connection.database = reinterpret_cast<Database *>(database_stand_in);
        connection.user = "bob";
    }
    ~OpenConnection() { connection.database = nullptr; }
};

TEST(UnparseOwners, LookupsFillInOwnersByStatementKind) {
    LookupsInstalled installed;
    OpenConnection open;
    const struct {
        const char *text;
        const char *expected;
        int switches;  // first, second, third as bits 2, 1, 0; -1: no lookup
    } cases[] = {
        {"DROP TABLE t1", "drop table alice.t1", 6},
        {"DROP VIEW tv", "drop view alice.tv", 6},
        {"TRUNCATE TABLE t2", "truncate table alice.t2", 1},
        {"ALTER TABLE t3 ADD c INT", "alter table alice.t3 add   c integer null", 7},
        {"CREATE INDEX ix ON t4 (a)", "create index ix on alice.t4(a)", 7},
        // Written owners stay; names not found print as written.
        {"DROP TABLE carol.t1", "drop table carol.t1", -1},
        {"DROP TABLE u1", "drop table u1", 6},
        // Queries and INSERT look nothing up.
        {"SELECT a FROM t5", "select a from t5", -1},
        {"INSERT INTO t6 VALUES (1)", "insert into t6 values( 1) ", -1},
        // Created objects belong to the authority user.
        {"CREATE TABLE t7 (a INT)", "create table bob.t7(   a integer null,   )", -1},
        {"CREATE GLOBAL TEMPORARY TABLE t8 (a INT)",
         "create global temporary table bob.t8(   a integer null,   ) on commit delete rows", -1},
        {"CREATE VIEW v1 AS SELECT 1", "create view bob.v1 as select 1", -1},
        {"CREATE PROCEDURE p1 () BEGIN END", nullptr, -1},
        {"CREATE TEMPORARY PROCEDURE p2 () BEGIN END", nullptr, -1},
    };
    for (const auto &c : cases) {
        g_lookups.clear();
        std::string text = printed(&open.connection, c.text);
        if (c.expected != nullptr) {
            EXPECT_EQ(text, c.expected) << c.text;
        } else if (strstr(c.text, "TEMPORARY") != nullptr) {
            EXPECT_EQ(text.find("bob."), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find("procedure bob.p1"), std::string::npos) << text;
        }
        if (c.switches < 0) {
            EXPECT_TRUE(g_lookups.empty()) << c.text;
        } else {
            ASSERT_EQ(g_lookups.size(), 1U) << c.text;
            EXPECT_EQ(g_lookups[0].first, (c.switches & 4) != 0) << c.text;
            EXPECT_EQ(g_lookups[0].second, (c.switches & 2) != 0) << c.text;
            EXPECT_EQ(g_lookups[0].third, (c.switches & 1) != 0) << c.text;
        }
        EXPECT_FALSE(err_pending()) << c.text;
    }
}

TEST(UnparseOwners, NothingIsFilledInWithoutAnOpenDatabaseOrWithAnErrorPending) {
    LookupsInstalled installed;
    Connection closed;
    closed.user = "bob";
    EXPECT_EQ(printed(&closed, "DROP TABLE t1"), "drop table t1");
    EXPECT_EQ(printed(nullptr, "CREATE TABLE t7 (a INT)"), "create table t7(   a integer null,   )");
    EXPECT_TRUE(g_lookups.empty());

    OpenConnection open;
    // A lookup that fails with an error prints no owner and leaves no error.
    g_fail_with_error = true;
    EXPECT_EQ(printed(&open.connection, "DROP TABLE t1"), "drop table t1");
    EXPECT_FALSE(err_pending());
    // An error already pending is not the lookup's to clear: no lookup.
    g_fail_with_error = false;
    g_lookups.clear();
    err_raise(ERR_ANY);
    EXPECT_EQ(printed(&open.connection, "DROP TABLE t1"), "drop table t1");
    EXPECT_TRUE(g_lookups.empty());
    EXPECT_TRUE(err_pending());
    err_clear();
}

}  // namespace
