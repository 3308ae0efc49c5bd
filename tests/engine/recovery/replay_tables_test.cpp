// Replay into tables the catalog made (their ISYSTAB, ISYSTABCOL and index
// rows), after real kills: a child process starts the database with a log,
// runs logged transactions and reports once they are in the log; the parent
// kills it with SIGKILL and starts the database again, which replays the
// log through the table code's own services.
//
// - Rows: a table with a primary key, one whose only key is a unique index
//   on a NOT NULL column, and one with no index; most rows share their
//   non-key values, and the key-less table holds rows that are equal in
//   every column. Updates and deletes find their rows through the log key's
//   index (the first two) or by their whole image (the third); after the
//   start every table holds what the committed transactions left, nothing
//   of the one left open, and each index holds one entry per row. A table
//   made and filled inside the replayed log is there with its rows, and the
//   id counters hand out no table id already in use.
// - Statements: a logged COMMIT statement is run again (the change before
//   it is kept although no commit record follows); a statement kind that
//   cannot be run during recovery stops the start with a refusal naming it.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/id_counters.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/name_cache.h"
#include "engine/catalog/table_create.h"
#include "engine/catalog/table_def.h"
#include "engine/ddl/catalog_init.h"
#include "engine/log/auto_checkpoint.h"
#include "engine/log/commit.h"
#include "engine/log/recovery.h"
#include "engine/log/redo_log.h"
#include "engine/log/undo_log.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/server/database_start.h"
#include "engine/server/server_object.h"
#include "engine/store/fileset.h"
#include "engine/table/blink.h"
#include "engine/txn/version_manager.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "tests/engine/database_life/dba_session.h"
#include "tests/engine/database_life/life_support.h"
#include "tests/support/captured_output.h"
#include "tests/support/test_files.h"

extern char **environ;

namespace {

using namespace life_test;

enum : uint32_t { D_INT = 5, D_VARCHAR = 15 };
constexpr int32_t kOwner = 1;
const char *const kTables[] = {"keyed", "uniq", "bare"};

// A row of the three tables (a, b, v); INT32_MIN and "\x01" stand for NULL.
constexpr int32_t kNull = INT32_MIN;
const char *const kNullText = "\x01";
struct Row {
    int32_t a, b;
    std::string v;
    std::string Text() const {
        auto n = [](int32_t x) { return x == kNull ? std::string("-") : std::to_string(x); };
        return n(a) + "|" + n(b) + "|" + (v == kNullText ? std::string("-") : v);
    }
};
using Contents = std::multiset<std::string>;

// One change: an insert of now, or the update (to now) or delete of a row
// equal to was.
struct Op {
    int table;
    char kind;  // 'i', 'u', 'd'
    Row was, now;
};

// The committed transactions of the rows scenario, then the one left open.
std::vector<std::vector<Op>> committed_work() {
    std::vector<Op> first, second;
    for (int32_t i = 1; i <= 30; ++i) {
        first.push_back({0, 'i', {}, {i, i % 3, "same"}});
        first.push_back({1, 'i', {}, {i % 2 ? kNull : 7, i, i % 2 ? "same" : kNullText}});
        first.push_back({2, 'i', {}, {i % 4, 1, "dup"}});
    }
    second = {
        {0, 'u', {5, 2, "same"}, {5, 2, "five"}},
        {0, 'u', {6, 0, "same"}, {6, 9, "same"}},
        {0, 'd', {7, 1, "same"}, {}},
        {1, 'u', {kNull, 3, "same"}, {kNull, 3, "three"}},
        {1, 'd', {7, 4, kNullText}, {}},
        {2, 'd', {1, 1, "dup"}, {}},
        {2, 'u', {2, 1, "dup"}, {2, 1, "changed"}},
        {2, 'u', {2, 1, "dup"}, {kNull, 1, "dup"}},
    };
    return {first, second};
}
const std::vector<Op> kOpenWork = {
    {0, 'i', {}, {100, 1, "never committed"}},
    {0, 'u', {1, 1, "same"}, {1, 1, "lost"}},
    {2, 'd', {3, 1, "dup"}, {}},
};

Contents expected(int table) {
    Contents c;
    for (const std::vector<Op> &t : committed_work())
        for (const Op &op : t) {
            if (op.table != table) continue;
            if (op.kind != 'i') c.erase(c.find(op.was.Text()));
            if (op.kind != 'd') c.insert(op.now.Text());
        }
    return c;
}

// ---- a connection of the workload ----

struct Session : life_test::DbaSession {
    using DbaSession::DbaSession;
    RedoLog *log() const { return static_cast<RedoLog *>(db->logs.redo_log); }
};

void in_session(Database *db, const std::function<void(Session &)> &body) {
    life_test::in_dba_session<Session>(db, body);
}

TableDef *table_named(const char *name) {
    const int32_t users[] = {kOwner, -1};
    int status = 0;
    TableDef *t = cat_find_table_by_name(users, name, false, false, &status);
    if (t) {
        EXPECT_TRUE(t->EnsureIndexesLoaded()) << name;
    }
    return t;
}

void set_row(a_catalog_cursor *cur, const Row &r) {
    for (uint32_t n = 0; n < 2; ++n) {
        const int32_t x = n == 0 ? r.a : r.b;
        if (x == kNull)
            catcur_set_column_null(cur, n);
        else
            catcur_set_column_int(cur, n, x);
    }
    if (r.v == kNullText)
        catcur_set_column_null(cur, 2);
    else
        catcur_set_column_string(cur, 2, r.v.c_str());
}

Row row_at(a_catalog_cursor *cur) {
    Row r;
    r.a = catcur_is_null(cur, 0) ? kNull : int32_t(catcur_get_int(cur, 0));
    r.b = catcur_is_null(cur, 1) ? kNull : int32_t(catcur_get_int(cur, 1));
    r.v = catcur_is_null(cur, 2) ? std::string(kNullText) : std::string(catcur_get_cstring(cur, 2));
    return r;
}

// Applies one change through the catalog cursor, logged.
bool apply(TableDef *t, const Op &op) {
    a_catalog_cursor *cur = catcur_create(t, 0);
    bool ok = true;
    if (op.kind == 'i') {
        set_row(cur, op.now);
        ok = catcur_insert_row(cur, 1, 0) == 1;
    } else {
        ok = false;
        while (!ok && catcur_fetch_next(cur) == 1) ok = row_at(cur).Text() == op.was.Text();
        if (ok && op.kind == 'u') {
            set_row(cur, op.now);
            ok = catcur_update_row(cur, 1, 0) == 1;
        } else if (ok) {
            ok = catcur_delete_row(cur, 1, 0) == 1;
        }
    }
    catcur_free(cur);
    return ok && !err_pending();
}

Contents contents_of(TableDef *t) {
    Contents c;
    a_catalog_cursor *cur = catcur_create(t, 0);
    while (catcur_fetch_next(cur) == 1) c.insert(row_at(cur).Text());
    catcur_free(cur);
    return c;
}

void expect_valid_indexes(TableDef *t, size_t rows) {
    for (an_index_ref *r = t->indexes; r; r = r->next) {
        auto *tree = dynamic_cast<BLink *>(r->physical);
        ASSERT_NE(tree, nullptr) << t->NameText();
        a_blink_check check;
        tree->Validate(&check, [](void *, const a_blink_key &) {}, nullptr);
        EXPECT_TRUE(check.ok) << t->NameText() << ": " << check.problem;
        EXPECT_EQ(check.data_entries, rows) << t->NameText();
    }
}

// ---- the database and the child ----

DbStartSwitches with_log(const std::string &log) {
    DbStartSwitches sw;
    sw.log_name = log;
    return sw;
}

void use_catalog_tables() {
    db_set_catalog_seams(nullptr);
    recovery_set_services(nullptr, nullptr);
    auto_checkpoint_set_enabled(false);
}

// A new database (its first users SYS and DBA) with the three tables and their keys,
// stopped (its last checkpoint behind every row the scenarios write).
void create_database(const std::string &file) {
    use_catalog_tables();
    create_file(file);
    Database *db = nullptr;
    ASSERT_EQ(db_start("replaytab", file.c_str(), DbStartSwitches(), "NO", DB_RUN_CREATE, &db), DB_START_OK);
    in_session(db, [&](Session &s) {
        s.begin();
        for (int i = 0; i < 3; ++i) {
            int status = 0;
            TableDef *t = ddl_create_table(s.c, kTables[i], kOwner,
                                           {{"a", D_INT, 0, i != 0}, {"b", D_INT, 0, i != 1}, {"v", D_VARCHAR, 40, true}},
                                           &status);
            ASSERT_NE(t, nullptr) << status;
            if (i == 0) {
                EXPECT_NE(ddl_create_index(t, {"keyed_pk", INDEX_KIND_PRIMARY, 0, {{1, true, 0}}}), nullptr);
                EXPECT_NE(ddl_create_index(t, {"keyed_b", INDEX_KIND_OTHER, NEW_INDEX_NOT_UNIQUE, {{2, true, 0}}}),
                          nullptr);
            } else if (i == 1) {
                EXPECT_NE(ddl_create_index(t, {"uniq_b", INDEX_KIND_OTHER, NEW_INDEX_UNIQUE, {{2, true, 0}}}), nullptr);
            }
            t->Release();
        }
        EXPECT_FALSE(err_pending()) << err_current_index();
        ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
    });
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();
}

// The child's work by scenario; 'c' once it is in the log.
void child_rows(Session &s) {
    TableDef *t[3] = {table_named(kTables[0]), table_named(kTables[1]), table_named(kTables[2])};
    if (!t[0] || !t[1] || !t[2]) _exit(5);
    for (const std::vector<Op> &work : committed_work()) {
        s.begin();
        for (const Op &op : work)
            if (!apply(t[op.table], op)) _exit(6);
        if (conn_commit_work(s.c) != LOG_COMMIT_OK) _exit(7);
    }
    // A table made after the checkpoint: its ISYSTAB and ISYSTABCOL rows
    // are logged inside the bracket of a schema change.
    s.begin();
    if (s.log()->LogOp34(s.c, 2) != LOG_WRITTEN) _exit(8);
    int status = 0;
    TableDef *late = ddl_create_table(s.c, "late", kOwner, {{"a", D_INT, 0, false}}, &status);
    if (!late || s.log()->LogOp35(s.c, false, nullptr) != LOG_WRITTEN) _exit(9);
    if (conn_commit_work(s.c) != LOG_COMMIT_OK) _exit(11);
    late->Release();
    s.begin();
    for (const Op &op : kOpenWork)
        if (!apply(t[op.table], op)) _exit(12);
    if (!s.log()->FlushDurable()) _exit(13);
    for (TableDef *d : t) d->Release();
}

// The row the statement scenario of the text inserts (a key of its own
// for each text).
Row statement_row(const std::string &text) { return {int32_t(500 + text.size()), 5, "kept by the statement"}; }

// A row, then a statement record of the text that asks to be run again,
// and no commit record.
void child_statement(Session &s, const char *text) {
    TableDef *t = table_named(kTables[0]);
    if (!t) _exit(5);
    s.begin();
    if (!apply(t, {0, 'i', {}, statement_row(text)})) _exit(6);
    if (s.log()->LogOp36(s.c, text, 1, 0, 0) != LOG_WRITTEN || !s.log()->FlushDurable()) _exit(7);
    t->Release();
}

TEST(ReplayTablesChild, RunUntilKilled) {
    const char *file = getenv("ORV_REPLAYTAB_FILE");
    const char *fd_text = getenv("ORV_REPLAYTAB_FD");
    if (!file || !fd_text) GTEST_SKIP() << "run by the replay tests only";
    const std::string scenario = getenv("ORV_REPLAYTAB_SCENARIO");
    use_catalog_tables();
    Database *db = nullptr;
    if (db_start("replaytab", file, with_log(getenv("ORV_REPLAYTAB_LOG")), "NO", DB_RUN_NORMAL, &db) != DB_START_OK)
        _exit(3);
    Work work([&] {
        if (!wrk_attach_database(db, 1u << DB_STATE_RUNNING)) _exit(4);
        {
            Session s(db);
            if (scenario == "rows")
                child_rows(s);
            else
                child_statement(s, scenario.c_str());
        }
        if (write(atoi(fd_text), "c", 1) != 1) _exit(14);
    });
    tsk_queue_deferred_call(&work);
    for (;;) pause();
}

// Runs the child with the scenario until it reports, then kills it.
void run_and_kill(const std::string &file, const std::string &log, const std::string &scenario) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<std::string> env = {"ORV_REPLAYTAB_FILE=" + file, "ORV_REPLAYTAB_LOG=" + log,
                                    "ORV_REPLAYTAB_SCENARIO=" + scenario, "ORV_REPLAYTAB_FD=" + std::to_string(fds[1])};
    for (char **e = environ; *e; ++e) env.push_back(*e);
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=ReplayTablesChild.RunUntilKilled";
    char *argv[] = {&self[0], &filter[0], nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    char ch = 0;
    const bool reported = poll(&p, 1, 120000) > 0 && read(fds[0], &ch, 1) == 1 && ch == 'c';
    kill(pid, SIGKILL);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    close(fds[0]);
    ASSERT_TRUE(reported) << "the child exited with " << (WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1);
}

class ReplayTables : public ::testing::Test {
protected:
    void SetUp() override {
        dir = scratch_dir_in("replaytab", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        file = dir + "/replay tables.odb";
        log = dir + "/replay tables.log";
        ASSERT_NO_FATAL_FAILURE(create_database(file));
    }
    std::string dir, file, log;
};

TEST_F(ReplayTables, RowsFoundByKeyIndexOrImageAndATableMadeInTheLog) {
    ASSERT_NO_FATAL_FAILURE(run_and_kill(file, log, "rows"));
    use_catalog_tables();
    Database *db = nullptr;
    ASSERT_EQ(db_start("replaytab", file.c_str(), with_log(log), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
    EXPECT_FALSE(db->clean_shutdown);
    in_session(db, [&](Session &s) {
        for (int i = 0; i < 3; ++i) {
            TableDef *t = table_named(kTables[i]);
            ASSERT_NE(t, nullptr) << kTables[i];
            const Contents want = expected(i);
            EXPECT_EQ(contents_of(t), want) << kTables[i];
            expect_valid_indexes(t, want.size());
            t->Release();
        }
        // The table made in the log has its ISYSTAB row back, and the
        // table-id counter stands at least at its id: the next table gets a
        // new one.
        uint32_t late_id = 0;
        a_catalog_cursor *tab = catcur_open_table(db->catalog.pinned[1]);
        while (catcur_fetch_next(tab) == 1)
            if (std::string(catcur_get_cstring(tab, SYSTAB_TABLE_NAME)) == "late")
                late_id = catcur_get_int(tab, SYSTAB_TABLE_ID);
        catcur_free(tab);
        ASSERT_NE(late_id, 0u) << "the table made in the log is missing";
        // Its column rows were logged with it: the definition comes back
        // whole, not as a table without columns.
        TableDef *late = table_named("late");
        ASSERT_NE(late, nullptr);
        EXPECT_EQ(late->column_count, 1u);
        ASSERT_NE(late->columns, nullptr);
        EXPECT_STREQ(late->columns->name(), "a");
        late->Release();
        EXPECT_GE(db->catalog.id_counters.Get(ID_COUNTER_TABLE), late_id);
        s.begin();
        int status = 0;
        TableDef *next = ddl_create_table(s.c, "next", kOwner, {{"a", D_INT, 0, true}}, &status);
        ASSERT_NE(next, nullptr) << status;
        EXPECT_GT(next->table_id, late_id);
        EXPECT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
        next->Release();
    });
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();
}

TEST_F(ReplayTables, AStatementRecordIsRunAgainOrStopsTheStartNamingItsKind) {
    ASSERT_NO_FATAL_FAILURE(run_and_kill(file, log, "commit"));
    use_catalog_tables();
    Database *db = nullptr;
    ASSERT_EQ(db_start("replaytab", file.c_str(), with_log(log), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
    in_session(db, [&](Session &) {
        TableDef *t = table_named(kTables[0]);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(contents_of(t).count(statement_row("commit").Text()), 1u);
        t->Release();
    });
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();

    // A statement this build cannot run again: the start is refused with
    // the statement named, and the log keeps it for a later build.
    ASSERT_NO_FATAL_FAILURE(run_and_kill(file, log, "create table t9 (a int)"));
    for (int attempt = 0; attempt < 2; ++attempt) {
        Captured console;
        EXPECT_NE(db_start("replaytab", file.c_str(), with_log(log), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
        std::string refusal = "no refusal shown";
        for (const auto &line : console.lines)
            if (line.text.find("Cannot start the database") != std::string::npos) refusal = line.text;
        EXPECT_NE(refusal.find("a CREATE TABLE statement"), std::string::npos) << refusal;
        EXPECT_EQ(dblist_find("replaytab"), nullptr);
    }
}

}  // namespace
