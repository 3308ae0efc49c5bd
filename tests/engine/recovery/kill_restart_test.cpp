// Committed work survives a kill, and nothing else does, when the database
// is started again only the way the server starts it.
//
// The table is made by the catalog's own table and index creation
// (ISYSTAB, ISYSTABCOL, ISYSIDX rows and their trees): id INT NOT NULL,
// a INT NOT NULL, b INT NOT NULL, v VARCHAR(9000) NOT NULL, with a primary
// key on id, a unique index on a and an index on (b, a). A workload child
// (this program with one child test selected) starts the database with its
// log through db_start and works on it; the parent kills it with SIGKILL.
// The restart runs in a fresh child of its own, so that nothing the
// workload or an earlier test put in place in a process helps it: db_start,
// then the rows are read, the database's own cleaner runs once (as it would
// in a server up for its delay), every index is validated against the table
// and the table fully validated (a long value named by no row is a
// finding), and the rows are written to a file the parent compares with
// what was acknowledged.
//
// `KillRestart.SequencesRestartRight`: short deterministic sequences on one
// connection (transactions open across checkpoints, rollbacks and savepoint
// rollbacks before and after checkpoints, delayed commits, long values),
// each followed by a kill; some are killed inside too, and go on in a new
// child after its db_start recovered (a rollback whose records the kill
// cut off, then commits written where they stood).
//
// `CrashCycles`: randomized kill cycles of several connections at once,
// with kills during recovery too (see its own comment further down).
#include <gtest/gtest.h>
#include <zlib.h>

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/catalog/index_def.h"
#include "engine/catalog/name_cache.h"
#include "engine/catalog/table_def.h"
#include "engine/ddl/catalog_init.h"
#include "engine/ddl/options.h"
#include "engine/exec/dml_row_image.h"
#include "engine/exec/dml_writer.h"
#include "engine/log/auto_checkpoint.h"
#include "engine/catalog/db_history.h"
#include "engine/log/backup_history.h"
#include "engine/log/backup_image.h"
#include "engine/log/backup_job.h"
#include "engine/log/backup_handlers.h"
#include "engine/log/backup_scratch.h"
#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/sysfile_cursor.h"
#include "engine/parser/parser.h"
#include "engine/parser/statement_kinds.h"
#include "engine/parser/utility_builders.h"
#include "engine/request/statement_front.h"
#include "engine/log/backup_archive.h"
#include "engine/log/checkpoint.h"
#include "engine/log/checkpoint_gate.h"
#include "engine/log/commit.h"
#include "engine/log/recovery.h"
#include "engine/log/redo_log.h"
#include "engine/log/undo_log.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/server/database.h"
#include "engine/server/database_start.h"
#include "engine/store/backup_copies.h"
#include "engine/store/backup_reads.h"
#include "engine/store/cache_flush.h"
#include "engine/store/cleanable_set.h"
#include "engine/store/db_page.h"
#include "engine/store/fileset.h"
#include "engine/store/page_cache.h"
#include "engine/store/heap.h"
#include "engine/table/blink.h"
#include "engine/table/blink_walk.h"
#include "engine/table/row_scan.h"
#include "engine/table/table_validate.h"
#include "engine/txn/db_cleaner.h"
#include "engine/txn/version_manager.h"
#include "engine/txn/worker_access.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "engine/values/row.h"
#include "engine/values/compare_convert.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "tests/engine/database_life/life_support.h"
#include "tests/engine/recovery/recovery_support.h"
#include "tests/engine/recovery/table_support.h"
#include "tests/engine/log/archive_decoder.h"
#include "tests/support/captured_output.h"
#include "tests/support/killed_child.h"
#include "tests/support/python_oracle.h"
#include "tests/support/test_files.h"

namespace {

using namespace life_test;
using namespace recovery_tables;

enum : uint32_t { D_INT = 5, D_VARCHAR = 15 };
constexpr int32_t kOwner = 1;
const char *const kTable = "kr_rows";

// ---- the rows ----

struct Row {
    int32_t a = 0, b = 0;
    std::string v;
    bool operator==(const Row &o) const { return a == o.a && b == o.b && v == o.v; }
};
using Rows = std::map<int32_t, Row>;

// A value of the given length whose bytes depend on the tag, so that a
// value cut short or mixed with another one shows.
std::string value_of(uint32_t tag, uint32_t length) {
    std::string v(length, ' ');
    uint32_t x = tag * 2654435761u + 12345u;
    for (uint32_t i = 0; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        v[i] = char('a' + (x >> 16) % 26);
    }
    return v;
}

uint64_t fnv(const std::string &s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char ch : s) h = (h ^ ch) * 1099511628211ull;
    return h;
}

// One line per row, as the checker writes them and the parent expects them.
std::string rows_text(const Rows &rows) {
    std::string out;
    char line[128];
    for (const auto &r : rows) {
        snprintf(line, sizeof line, "%d %d %d %u %016llx\n", r.first, r.second.a, r.second.b,
                 unsigned(r.second.v.size()), static_cast<unsigned long long>(fnv(r.second.v)));
        out += line;
    }
    return out;
}

// ---- the table ----

// The table by its name, its indexes loaded (as a statement naming it
// finds it).
TableDef *the_table() {
    const int32_t users[] = {kOwner, -1};
    int status = 0;
    TableDef *t = cat_find_table_by_name(users, kTable, false, false, &status);
    if (t && !t->EnsureIndexesLoaded()) {
        t->Release();
        return nullptr;
    }
    return t;
}

struct Writer : TableWriter {
    using TableWriter::TableWriter;
    void set_int(uint32_t column, int32_t x) {
        a_value v;
        val_init(v);
        val_set_data(v, uintptr_t(uint32_t(x)), 0, D_INT, false);
        source->SetValue(column, v);
    }
    void set(int32_t id, const Row &r, bool with_id) {
        dml_undefine_all(source);
        if (with_id) set_int(0, id);
        set_int(1, r.a);
        set_int(2, r.b);
        a_value v;
        val_init(v);
        val_set_bytes(v, D_VARCHAR, owner(), reinterpret_cast<const uint8_t *>(r.v.data()), uint32_t(r.v.size()));
        source->SetValue(3, v);
        val_release(v);
        dml_reset_rows(w);
    }
    bool insert(int32_t id, const Row &r, a_row_id *rid) {
        *rid = a_row_id{0, 0, ROW_NO_SLOT};
        set(id, r, true);
        return dml_insert(w, rid, 1, 1, 0, 0, nullptr, nullptr) == 1;
    }
    bool update(const a_row_id &rid, const Row &r) {
        set(0, r, false);
        return dml_update(w, rid, 1, 1, 0, 0, nullptr) == 1;
    }
    bool remove(const a_row_id &rid) {
        dml_undefine_all(source);
        dml_reset_rows(w);
        return dml_delete(w, rid, 1, 1, 0, 0, nullptr) == 1;
    }
};

Rows read_rows(TableDef *t, std::map<int32_t, a_row_id> *where) {
    Rows rows;
    scan_rows(t, [&](const a_row_id &rid, const dfv_Row &row) {
        Row r;
        const int32_t id = int32_t(row.ValuePtr(0)->word0);
        r.a = int32_t(row.ValuePtr(1)->word0);
        r.b = int32_t(row.ValuePtr(2)->word0);
        // The value's bytes through its stream (a long one is read whole).
        a_string *v = val_string(*row.ValuePtr(3));
        r.v.assign(v ? v->length : 0, '\0');
        if (v && v->length && dbstr_read(v, 0, reinterpret_cast<uint8_t *>(&r.v[0]), v->length) != v->length)
            ADD_FAILURE() << "the value of row " << id << " cannot be read whole";
        if (rows.count(id)) ADD_FAILURE() << "row " << id << " is there twice";
        rows[id] = r;
        if (where) (*where)[id] = rid;
    });
    return rows;
}


// Every tree against the live rows, and the table's storage in full (a
// long value named by no row is a finding).
void validate(TableDef *def, size_t rows) {
    struct Live : BLinkRowSet {
        std::set<std::pair<uint32_t, uint16_t>> live;
        bool Has(const a_row_id &r) override { return live.count({r.page_index, r.slot}) != 0; }
    } live;
    scan_rows(def, [&](const a_row_id &rid, const dfv_Row &) { live.live.insert({rid.page_index, rid.slot}); });
    EXPECT_EQ(live.live.size(), rows);
    int trees = 0;
    for (an_index_ref *ref = def->indexes; ref; ref = ref->next) {
        auto *tree = dynamic_cast<BLink *>(ref->physical);
        if (!tree) continue;
        ++trees;
        a_blink_check check;
        tree->Validate(&check);
        EXPECT_TRUE(check.ok) << "index " << trees << ": " << check.problem;
        EXPECT_EQ(check.data_entries, rows) << "index " << trees;
        a_blink_caller caller;
        a_blink_report report;
        EXPECT_EQ(tree->ValidateIndex(caller, &live, true, &report), 1) << "index " << trees;
        for (const auto &m : report.messages) ADD_FAILURE() << "index " << trees << " message " << m.first << ": " << m.second;
    }
    EXPECT_EQ(trees, 3) << "the table's three indexes";
    struct Report : a_validate_report {
        void Message(uint32_t number, const std::string &text) override {
            ADD_FAILURE() << "validation message " << number << ": " << text;
        }
    } report;
    EXPECT_EQ(table_validate(def, true, &report, false, true), VAL_ST_VALID);
}

DbStartSwitches with_log(const std::string &log) {
    DbStartSwitches sw;
    sw.log_name = log;
    return sw;
}

// ---- the database ----

// A new database with the table and its three indexes, stopped.
void create_database(const std::string &file) {
    db_set_catalog_seams(nullptr);
    recovery_set_services(nullptr, nullptr);
    auto_checkpoint_set_enabled(false);
    create_file(file);
    Database *db = nullptr;
    ASSERT_EQ(db_start("killrestart", file.c_str(), DbStartSwitches(), "NO", DB_RUN_CREATE, &db), DB_START_OK);
    in_session(db, [&](Session &s) {
        s.begin();
        int status = 0;
        TableDef *t = ddl_create_table(
            s.c, kTable, kOwner,
            {{"id", D_INT, 0, false}, {"a", D_INT, 0, false}, {"b", D_INT, 0, false}, {"v", D_VARCHAR, 9000, false}},
            &status);
        ASSERT_NE(t, nullptr) << status;
        EXPECT_NE(ddl_create_index(t, {"kr_pk", INDEX_KIND_PRIMARY, 0, {{1, true, 0}}}), nullptr);
        EXPECT_NE(ddl_create_index(t, {"kr_a", INDEX_KIND_OTHER, NEW_INDEX_UNIQUE, {{2, true, 0}}}), nullptr);
        EXPECT_NE(ddl_create_index(t, {"kr_ba", INDEX_KIND_OTHER, NEW_INDEX_NOT_UNIQUE, {{3, true, 0}, {2, true, 0}}}),
                  nullptr);
        t->Release();
        EXPECT_FALSE(err_pending()) << err_current_index();
        ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
    });
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();
}

// ---- child processes ----

// Spawns the child with a pipe in fd_variable, waits for the byte wanted
// (within timeout_ms of the last byte), kills it with SIGKILL and reaps it.
// The bytes it sent before the kill are in *sent.
void run_until_report_then_kill(const std::string &test, const std::string &fd_variable,
                                std::vector<std::string> env, char wanted, std::string *sent) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    env.push_back(fd_variable + "=" + std::to_string(fds[1]));
    PipedChild child;
    child.pid = spawn_child(test, env);
    close(fds[1]);
    child.from_child = fds[0];
    ASSERT_GT(child.pid, 0);
    std::string got;
    bool reported = false;
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 120000) <= 0) break;
        char ch;
        if (read(fds[0], &ch, 1) != 1) break;
        got += ch;
        if (ch == wanted) {
            reported = true;
            break;
        }
    }
    int status = 0;
    ASSERT_EQ(kill_and_reap(&child, &status), child.pid);
    char ch;
    while (read(fds[0], &ch, 1) == 1) got += ch;
    close_child_pipe(&child);
    if (sent) *sent = got;
    ASSERT_TRUE(reported) << "the child did not report '" << wanted << "' (it sent \"" << got << "\", status "
                          << status << ")";
}

std::string read_file(const std::string &path);

// A child's findings reach its parent even when the parent's kill lands
// before the child has written its end: every failure the child's test
// records (its check, or a read of its workload) is appended to the child's
// output file as it happens, one line "failure <where>: <message>", in the
// file (the kernel's) as soon as the listener returns.
// The output file is opened for appending (its own lines land after them).
class FailuresToFile final : public ::testing::EmptyTestEventListener {
public:
    explicit FailuresToFile(std::string path) : path_(std::move(path)) {}
    void OnTestPartResult(const ::testing::TestPartResult &result) override {
        if (!result.failed()) return;
        std::string line = std::string("failure ") + (result.file_name() ? result.file_name() : "?") + ":" +
                           std::to_string(result.line_number()) + ": " + result.message();
        for (char &ch : line)
            if (ch == '\n') ch = '|';
        line += '\n';
        if (FILE *f = fopen(path_.c_str(), "a")) {
            fputs(line.c_str(), f);
            fclose(f);
        }
    }

private:
    std::string path_;
};

// Opens the child's output file empty, for appending, with its failures
// appended to it from now on.
FILE *open_child_output(const char *path) {
    FILE *empty = fopen(path, "w");
    if (!empty || fclose(empty) != 0) return nullptr;
    FILE *out = fopen(path, "a");
    if (!out) return nullptr;
    ::testing::UnitTest::GetInstance()->listeners().Append(new FailuresToFile(path));
    return out;
}

// The "failure" lines a child appended to its output, taken out of it.
std::string take_failures(std::string *text) {
    std::string failures, rest;
    size_t at = 0;
    while (at < text->size()) {
        size_t eol = text->find('\n', at);
        if (eol == std::string::npos) eol = text->size() - 1;
        const std::string line = text->substr(at, eol + 1 - at);
        (line.compare(0, 8, "failure ") == 0 ? failures : rest) += line;
        at = eol + 1;
    }
    *text = rest;
    return failures;
}

// Starts the database in a fresh process (the checker), which writes what
// it found into the output file; the output, or the reason it failed.
struct CheckResult {
    bool started = false;
    bool valid = false;
    std::string rows;     // rows_text of the table
    std::string failure;  // the start's refusal, or the checker's end
};

CheckResult check_in_fresh_process(const std::string &file, const std::string &log, const std::string &out) {
    CheckResult r;
    unlink(out.c_str());
    const pid_t pid = spawn_child("KillRestartCheck.StartAndRead",
                                  {"ORV_KR_FILE=" + file, "ORV_KR_LOG=" + log, "ORV_KR_OUT=" + out});
    if (pid <= 0) {
        r.failure = "the checker could not be started";
        return r;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::string text;
    if (FILE *in = fopen(out.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
        fclose(in);
    }
    const std::string failures = take_failures(&text);
    // The first line says how the start went: "started" or "refused <why>".
    const size_t eol = text.find('\n');
    const std::string head = text.substr(0, eol);
    r.started = head == "started";
    if (!r.started) {
        r.failure = head.empty() ? "the checker wrote nothing (status " + std::to_string(status) + ")" : head;
        if (!failures.empty()) r.failure += ":\n" + failures;
        return r;
    }
    const std::string body = eol == std::string::npos ? "" : text.substr(eol + 1);
    const size_t end = body.rfind("end ");
    r.rows = body.substr(0, end == std::string::npos ? body.size() : end);
    r.valid = WIFEXITED(status) && WEXITSTATUS(status) == 0 && end != std::string::npos &&
              body.compare(end, 9, "end valid") == 0 && failures.empty();
    if (!r.valid) r.failure = "the checker found the database invalid (its findings are in its output above)";
    if (!failures.empty()) r.failure += ":\n" + failures;
    return r;
}

// One pass of the database's own cleaner, waited for.
void run_cleaner_pass(Database *db) {
    const uint32_t passes = db->cleaner->passes.load();
    db->cleaner->Queue();  // or it is queued or running already
    for (int i = 0; i < 6000 && db->cleaner->passes.load() == passes; ++i) usleep(10000);
    if (db->cleaner->passes.load() == passes) ADD_FAILURE() << "the database's cleaner did not run";
}

// The pages the files' cleanable sets still hold.
uint32_t cleanable_pages(Database *db) {
    uint32_t n = 0;
    for (DbFileCleaner *c : db->file_cleaners)
        if (auto *set = dynamic_cast<CleanableSet *>(c)) n += set->Count();
    return n;
}

// Brings up to limit pages of the cleanable sets into the cache (the
// cleaner passes over a page that is not cached, keeping it for later).
void cache_cleanable_pages(Database *db, uint32_t limit) {
    uint32_t brought = 0;
    for (DbFileCleaner *c : db->file_cleaners) {
        auto *set = dynamic_cast<CleanableSet *>(c);
        IDatabaseFile *file = set ? db->files[set->dbspace() & 15] : nullptr;
        if (!file) continue;
        for (uint32_t index = 1; index < file->page_count() && brought < limit; ++index) {
            const uint32_t pn = page_number_make(set->dbspace(), index);
            if (!set->Contains(pn)) continue;
            if (CacheInfo *e = cache_get_page(pn, db->database_number, 1, 0, 0)) cache_release_page(e);
            ++brought;
        }
    }
}

// What the checker does with a started database: the rows to out, then the
// database's own cleaner until its sets are empty, as a server that has
// been up long enough and read its pages again has had (rows whose removal
// waits for it, a rolled-back insert or a committed delete under row
// versions, still name their long values until it runs; a pass cleans only
// pages in the cache, so the pages of the sets are brought in some at a
// time, as reads would bring them), then every index and the table
// validated (findings are test failures).
void check_started(Database *db, FILE *out) {
    size_t count = 0;
    in_session(db, [&](Session &) {
        TableDef *t = the_table();
        ASSERT_NE(t, nullptr) << "the table is not there";
        const Rows rows = read_rows(t, nullptr);
        fputs(rows_text(rows).c_str(), out);
        fflush(out);
        count = rows.size();
        t->Release();
    });
    if (db->cleaner) {
        run_cleaner_pass(db);
        // Until a pass over pages all in the cache leaves the sets as they
        // were (pages of tables that are not cleaned stay).
        for (uint32_t before = cleanable_pages(db), rounds = 0; before > 0 && rounds < 1000; ++rounds) {
            in_session(db, [&](Session &) { cache_cleanable_pages(db, 64); });
            run_cleaner_pass(db);
            const uint32_t after = cleanable_pages(db);
            if (after == before) break;
            before = after;
        }
    }
    in_session(db, [&](Session &) {
        TableDef *t = the_table();
        ASSERT_NE(t, nullptr) << "the table is not there";
        validate(t, count);
        t->Release();
    });
}

// A child whose check finds a fault and is killed before it ends: what it
// found is in its output all the same (the kill tests' parents read it
// there), with the lines it wrote itself apart.
TEST(KillRestartCheckChild, FailsThenWaitsForTheKill) {
    const char *out_name = getenv("ORV_KR_OUT");
    const char *fd_text = getenv("ORV_KR_FD");
    if (!out_name || !fd_text) GTEST_SKIP() << "run by the kill tests only";
    FILE *out = open_child_output(out_name);
    if (!out) _exit(14);
    fputs("started\n", out);
    fflush(out);
    ADD_FAILURE() << "a finding the test makes up\nof two lines";
    fputs("7 70 0 20 0000000000000000\n", out);
    fflush(out);
    EXPECT_EQ(1, 2) << "a second finding";
    if (write(atoi(fd_text), "r", 1) != 1) _exit(13);
    for (;;) pause();
}

TEST(KillRestartCheck, FailuresOfAChildKilledBeforeItsEndReachTheParent) {
    const std::string dir = make_scratch_dir("child failures");
    const std::string out = dir + "/check.out";
    // A stale output of an earlier child is not this one's.
    {
        FILE *stale = fopen(out.c_str(), "w");
        ASSERT_NE(stale, nullptr);
        fputs("failure of another child\n", stale);
        fclose(stale);
    }
    std::string sent;
    ASSERT_NO_FATAL_FAILURE(run_until_report_then_kill("KillRestartCheckChild.FailsThenWaitsForTheKill", "ORV_KR_FD",
                                                       {"ORV_KR_OUT=" + out}, 'r', &sent));
    std::string text = read_file(out);
    const std::string failures = take_failures(&text);
    EXPECT_EQ(text, "started\n7 70 0 20 0000000000000000\n");
    EXPECT_NE(failures.find("a finding the test makes up|of two lines"), std::string::npos) << failures;
    EXPECT_NE(failures.find("a second finding"), std::string::npos) << failures;
    EXPECT_EQ(std::count(failures.begin(), failures.end(), '\n'), 2) << failures;
    EXPECT_EQ(failures.find("another child"), std::string::npos) << failures;
}

// The checker: starts the database as the server does, reads the table,
// lets the database's cleaner run once, validates the table, writes what it
// found and stops the database cleanly.
TEST(KillRestartCheck, StartAndRead) {
    const char *file = getenv("ORV_KR_FILE");
    const char *out_name = getenv("ORV_KR_OUT");
    if (!file || !out_name) GTEST_SKIP() << "run by the kill tests only";
    FILE *out = open_child_output(out_name);
    ASSERT_NE(out, nullptr);
    auto_checkpoint_set_enabled(false);
    Database *db = nullptr;
    int started;
    std::string refusal;
    {
        Captured console;
        started = db_start("killrestart", file, with_log(getenv("ORV_KR_LOG")), "NO", DB_RUN_NORMAL, &db);
        for (const auto &line : console.lines)
            if (line.text.find("annot") != std::string::npos)
                refusal += line.text + " | ";
    }
    if (started != DB_START_OK) {
        for (char &ch : refusal)
            if (ch == '\n') ch = ' ';
        fprintf(out, "refused (%d): %s\n", started, refusal.c_str());
        fclose(out);
        _exit(3);
    }
    fprintf(out, "started\n");
    fflush(out);
    check_started(db, out);
    EXPECT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();
    fprintf(out, "end %s\n", ::testing::Test::HasFailure() ? "invalid" : "valid");
    fclose(out);
    fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
}

// ---- the deterministic sequences ----

// One step of a sequence: insert, update or delete of a row (its value of
// the given length), savepoint, rollback to the newest savepoint, commit,
// delayed commit, rollback, forced checkpoint, and a kill inside the
// sequence (the next steps run in a new child, whose db_start recovers).
struct Step {
    char kind;  // 'i' 'u' 'd' 'S' 'R' 'C' 'D' 'X' 'K' 'Z'
    int32_t id = 0;
    uint32_t length = 20;
};

struct Sequence {
    const char *name;
    std::vector<Step> steps;
    // Long values given back: 1, of rolled-back inserts (the cleaner
    // removes their rows), run by KillRestart.LongValuesOfRemovedRowsAreGivenBack;
    // 2, replaced or deleted after an update that copied the row for
    // snapshot readers, run by KillRestart.DISABLED_ReplacedLongValuesAreGivenBack.
    int long_values = 0;
};

// The rows an insert or the n-th update of a row writes.
Row row_for(int32_t id, uint32_t version, uint32_t length) {
    return Row{id * 10 + int32_t(version), int32_t(version % 3), value_of(uint32_t(id) * 1000 + version, length)};
}

// The rows the sequence may leave after a kill at its end: the committed
// ones, and, when the last commit was a delayed one (its write may not
// have happened), the committed ones before it too.
std::vector<Rows> outcomes(const Sequence &q) {
    Rows committed, work;
    std::vector<Rows> marks;
    std::map<int32_t, uint32_t> versions;
    Rows before_delayed;
    bool delayed = false;
    for (const Step &s : q.steps) {
        switch (s.kind) {
            case 'i':
            case 'u':
                work[s.id] = row_for(s.id, ++versions[s.id], s.length);
                break;
            case 'd':
                work.erase(s.id);
                break;
            case 'S':
                marks.push_back(work);
                break;
            case 'R':
                work = marks.back();
                marks.pop_back();
                break;
            case 'C':
            case 'D':
                delayed = s.kind == 'D';
                if (delayed) before_delayed = committed;
                committed = work;
                marks.clear();
                break;
            case 'X':
                work = committed;
                marks.clear();
                break;
            case 'K':
                // A checkpoint makes every commit before it durable.
                delayed = false;
                break;
            case 'Z':
                // A kill inside the sequence: the open work is gone. (No
                // sequence leaves a delayed commit in doubt at one.)
                EXPECT_FALSE(delayed) << q.name << ": a delayed commit in doubt at a kill inside the sequence";
                work = committed;
                marks.clear();
                break;
        }
    }
    std::vector<Rows> may{committed};
    if (delayed) may.push_back(before_delayed);
    return may;
}

const std::vector<Sequence> &sequences() {
    static const std::vector<Sequence> all = {
        {"long values inserted, some replayed", {{'i', 1, 6000}, {'i', 2, 4000}, {'C'}, {'K'}, {'i', 3, 9000}, {'C'}}},
        // The two traced ones: an open transaction across a checkpoint,
        // rolled back after it; then one more commit after the rollback.
        {"open across a checkpoint, rolled back after it", {{'i', 1}, {'C'}, {'i', 2}, {'K'}, {'X'}}},
        {"rolled back after a checkpoint, then a commit", {{'i', 1}, {'C'}, {'i', 2}, {'K'}, {'X'}, {'i', 3}, {'C'}}},
        {"delete and update rolled back after a checkpoint, then a commit",
         {{'i', 1}, {'i', 2}, {'C'}, {'d', 1}, {'u', 2}, {'K'}, {'X'}, {'i', 3}, {'C'}}},
        {"open at the kill, begun before a checkpoint", {{'i', 1}, {'i', 2}, {'C'}, {'u', 1}, {'d', 2}, {'K'}, {'i', 3}}},
        {"rolled back before a checkpoint", {{'i', 1}, {'C'}, {'i', 2}, {'d', 1}, {'X'}, {'K'}, {'i', 3}, {'C'}}},
        {"savepoint rollback before a checkpoint", {{'i', 1}, {'S'}, {'i', 2}, {'u', 1}, {'R'}, {'K'}, {'i', 3}, {'C'}}},
        {"savepoint rollback after a checkpoint, then a commit",
         {{'i', 1}, {'C'}, {'S'}, {'i', 2}, {'d', 1}, {'K'}, {'R'}, {'i', 3}, {'C'}}},
        {"savepoint rollback after a checkpoint, left open",
         {{'i', 1}, {'C'}, {'i', 4}, {'S'}, {'i', 2}, {'K'}, {'R'}, {'i', 3}}},
        {"savepoint taken before a checkpoint, rolled back after it with no checkpoint between its changes",
         {{'i', 1}, {'C'}, {'S'}, {'K'}, {'i', 2}, {'u', 1}, {'R'}, {'C'}}},
        {"nested savepoints across two checkpoints",
         {{'i', 1}, {'S'}, {'i', 2}, {'K'}, {'S'}, {'u', 1}, {'d', 2}, {'R'}, {'K'}, {'i', 3}, {'R'}, {'i', 5}, {'C'}}},
        {"a rollback, a savepoint rollback and commits after one checkpoint",
         {{'i', 1}, {'i', 2}, {'C'}, {'K'}, {'d', 1}, {'X'}, {'S'}, {'u', 2}, {'R'}, {'u', 1}, {'C'}}},
        // The update changes its row in place on a page the first checkpoint
        // wrote, with nothing else on that page changed: the second
        // checkpoint writes it only when the change marked it first.
        {"a row changed in place on a page a checkpoint had written, then a checkpoint",
         {{'i', 1}, {'i', 2}, {'C'}, {'K'}, {'u', 1}, {'C'}, {'K'}}},
        {"delayed commit at the end", {{'i', 1}, {'C'}, {'i', 2}, {'D'}}},
        {"delayed commit taken along by a commit", {{'i', 1}, {'D'}, {'i', 2}, {'C'}}},
        {"delayed commit, checkpoint, rollback", {{'i', 1}, {'D'}, {'K'}, {'i', 2}, {'X'}}},
        {"long values inserted, one open across a checkpoint rolled back at the restart",
         {{'i', 1, 6000}, {'C'}, {'i', 2, 9000}, {'K'}, {'u', 1, 100}}},
        // A rollback does not force its records out: the kill cuts them off,
        // the next run writes its records where they stood, and the start
        // after the next kill must replay those.
        {"a rollback cut off by a kill, then commits where its records stood",
         {{'i', 1}, {'C'}, {'i', 2, 3000}, {'u', 1, 2000}, {'X'}, {'Z'}, {'i', 3}, {'C'}, {'u', 3, 500}, {'C'}}},
        {"a rollback after a checkpoint cut off by a kill, then commits over two more kills",
         {{'i', 1}, {'C'}, {'K'}, {'i', 2, 6000}, {'d', 1}, {'X'}, {'Z'}, {'i', 3}, {'u', 1, 300}, {'C'}, {'Z'},
          {'u', 3, 4000}, {'d', 1}, {'C'}, {'i', 4}}},
        {"an open transaction undone at a restart, then a commit and a checkpoint",
         {{'i', 1}, {'C'}, {'i', 2}, {'u', 1}, {'Z'}, {'i', 3}, {'C'}, {'K'}, {'u', 3}, {'Z'}, {'d', 3}, {'C'}}},
        {"long values inserted, a rollback of inserts of long values replayed",
         {{'i', 1, 6000}, {'C'}, {'i', 2, 9000}, {'K'}, {'i', 3, 7000}, {'X'}, {'i', 4, 5000}, {'C'}},
         1},
        {"a long value inserted and rolled back before a checkpoint", {{'i', 1, 6000}, {'C'}, {'i', 2, 9000}, {'X'}, {'K'}}, 1},
        {"a long value replaced, committed before a checkpoint", {{'i', 1, 6000}, {'C'}, {'u', 1, 7000}, {'C'}, {'K'}}, 2},
        {"long values replaced and deleted, rolled back after a checkpoint",
         {{'i', 1, 6000}, {'i', 2, 9000}, {'C'}, {'u', 1, 8000}, {'d', 2}, {'i', 3, 7000}, {'K'}, {'X'}, {'i', 4, 100}, {'C'}},
         2},
        {"long values replaced and deleted, committed across a checkpoint",
         {{'i', 1, 9000}, {'K'}, {'u', 1, 3000}, {'i', 2, 6000}, {'C'}, {'d', 1}, {'C'}},
         2},
    };
    return all;
}

// The steps of one part of a sequence (the parts are split by its kills).
std::vector<Step> part_of(const Sequence &q, int part, std::map<int32_t, uint32_t> *versions_before) {
    std::vector<Step> steps;
    int at = 0;
    for (const Step &st : q.steps) {
        if (st.kind == 'Z') {
            ++at;
        } else if (at == part) {
            steps.push_back(st);
        } else if (at < part && (st.kind == 'i' || st.kind == 'u')) {
            ++(*versions_before)[st.id];
        }
    }
    return steps;
}

int parts_of(const Sequence &q) {
    int n = 1;
    for (const Step &st : q.steps) n += st.kind == 'Z';
    return n;
}

// The workload child: runs one part of the sequence on one connection (a
// part after a kill finds the rows where the start left them), then 'e'
// and waits for the kill.
void run_sequence(const std::string &file, const std::string &log, const Sequence &q, int part, int fd) {
    auto_checkpoint_set_enabled(false);
    Database *db = nullptr;
    if (db_start("killrestart", file.c_str(), with_log(log), "NO", DB_RUN_NORMAL, &db) != DB_START_OK) _exit(3);
    Work work([&] {
        if (!wrk_attach_database(db, 1u << DB_STATE_RUNNING)) _exit(4);
        Session s(db);
        TableDef *t = the_table();
        if (!t) _exit(5);
        Writer w(s, t);
        std::map<int32_t, a_row_id> where, committed_where;
        std::vector<std::map<int32_t, a_row_id>> where_marks;
        std::map<int32_t, uint32_t> versions;
        std::vector<UndoMark> marks;
        const std::vector<Step> steps = part_of(q, part, &versions);
        if (part > 0) {
            read_rows(t, &where);
            // A finding of the read (a row twice, a value cut short) ends the
            // child before its report, so the parent fails.
            if (::testing::Test::HasFailure()) _exit(16);
            committed_where = where;
        }
        for (const Step &st : steps) {
            int failed = 0;
            switch (st.kind) {
                case 'i': {
                    s.begin();
                    a_row_id rid;
                    if (!w.insert(st.id, row_for(st.id, ++versions[st.id], st.length), &rid)) failed = 6;
                    where[st.id] = rid;
                    break;
                }
                case 'u':
                    s.begin();
                    if (!w.update(where.at(st.id), row_for(st.id, ++versions[st.id], st.length))) failed = 7;
                    break;
                case 'd':
                    s.begin();
                    if (!w.remove(where.at(st.id))) failed = 8;
                    where.erase(st.id);
                    break;
                case 'S':
                    s.begin();
                    marks.push_back(s.c->undo_log->Position());
                    where_marks.push_back(where);
                    break;
                case 'R': {
                    UndoActions *actions = conn_undo_actions(s.c);
                    if (!actions) _exit(9);
                    undo_rollback_to(s.c, static_cast<RedoLog *>(db->logs.redo_log), &db->checkpoint_gate,
                                     marks.back(), *actions);
                    marks.pop_back();
                    where = where_marks.back();
                    where_marks.pop_back();
                    break;
                }
                case 'C':
                case 'D':
                    opt_set(&s.c->options, OPT_DELAYED_COMMITS, st.kind == 'D' ? 1 : 0);
                    if (conn_commit_work(s.c) != LOG_COMMIT_OK) failed = 10;
                    opt_set(&s.c->options, OPT_DELAYED_COMMITS, 0);
                    committed_where = where;
                    marks.clear();
                    where_marks.clear();
                    break;
                case 'X':
                    if (conn_rollback_work(s.c) != LOG_COMMIT_OK) failed = 11;
                    where = committed_where;
                    marks.clear();
                    where_marks.clear();
                    break;
                case 'K':
                    if (db_checkpoint(1, 0, 0, 1) != CKPT_DONE) failed = 12;
                    break;
            }
            if (failed) _exit(failed);
        }
        t->Release();
        if (write(fd, "e", 1) != 1) _exit(13);
        for (;;) pause();
    });
    tsk_queue_deferred_call(&work);
    for (;;) pause();
}

TEST(KillRestartSequenceChild, RunUntilKilled) {
    const char *file = getenv("ORV_KR_FILE");
    const char *fd_text = getenv("ORV_KR_FD");
    if (!file || !fd_text) GTEST_SKIP() << "run by the kill tests only";
    run_sequence(file, getenv("ORV_KR_LOG"), sequences().at(size_t(atoi(getenv("ORV_KR_CASE")))),
                 atoi(getenv("ORV_KR_PART")), atoi(fd_text));
}

std::string describe(const std::vector<Rows> &may) {
    std::string text;
    for (size_t i = 0; i < may.size(); ++i) text += (i ? "\nor:\n" : "") + rows_text(may[i]);
    return text;
}

// Runs each sequence of the kind of long-value ending given on a
// new database, killed after its last step: the start after the kill, and
// the start after its clean stop, find exactly the acknowledged commits,
// valid indexes and no long value named by no row.
void run_sequences(int long_values) {
    const std::string dir = make_scratch_dir("kill restart");
    const std::string file = dir + "/kr.odb", log = dir + "/kr.log", out = dir + "/check.out";
    for (size_t n = 0; n < sequences().size(); ++n) {
        const Sequence &q = sequences()[n];
        if (q.long_values != long_values) continue;
        SCOPED_TRACE(q.name);
        unlink(file.c_str());
        unlink(log.c_str());
        ASSERT_NO_FATAL_FAILURE(create_database(file));
        for (int part = 0; part < parts_of(q); ++part)
            ASSERT_NO_FATAL_FAILURE(run_until_report_then_kill(
                "KillRestartSequenceChild.RunUntilKilled", "ORV_KR_FD",
                {"ORV_KR_FILE=" + file, "ORV_KR_LOG=" + log, "ORV_KR_CASE=" + std::to_string(n),
                 "ORV_KR_PART=" + std::to_string(part)},
                'e', nullptr))
                << "part " << part;
        const std::vector<Rows> may = outcomes(q);
        for (int start = 0; start < 2; ++start) {
            SCOPED_TRACE(start == 0 ? "the start after the kill" : "the start after its clean stop");
            const CheckResult r = check_in_fresh_process(file, log, out);
            EXPECT_TRUE(r.started && r.valid) << r.failure;
            if (!r.started) break;
            bool matches = false;
            for (const Rows &m : may) matches = matches || rows_text(m) == r.rows;
            EXPECT_TRUE(matches) << "recovered:\n" << r.rows << "expected:\n" << describe(may);
        }
    }
}

TEST(KillRestart, SequencesRestartRight) { run_sequences(0); }

// A long value written by an insert that is rolled back is given back: the
// rows whose removal waits for the cleaner are
// removed by the cleaner of a database the server started, from the set the
// last checkpoint saved or that recovery noted.
TEST(KillRestart, LongValuesOfRemovedRowsAreGivenBack) { run_sequences(1); }

// A long value replaced (or later deleted) after an update that copied the
// row for snapshot readers is given back: the copy holds the values only in
// memory, the version purge gives the copy and them back, and a kill leaves
// the value pending for the next start.
TEST(KillRestart, ReplacedLongValuesAreGivenBack) { run_sequences(2); }

// ---- faults of the transaction log and the checkpoint log ----

// One fault: the at-th call of op (a write, a short write or a sync) on
// the transaction log (".log") or the database file, whose checkpoint log
// it holds (".odb"), fails, while a commit or a checkpoint runs.
struct Fault {
    const char *phase;  // "commit" or "checkpoint"
    const char *file;   // ".log" or ".odb"
    int op;             // OSF_FAULT_WRITE or OSF_FAULT_SYNC
    bool short_write;
    // A short write of the log's tail in a commit: run on its own by
    // KillRestart.AShortLogWriteLeavesAStartableLog.
    bool open_fault = false;
};
struct FaultState {
    Fault f{};
    int at = 0;
    std::atomic<int> calls{0};
    std::atomic<bool> armed{false};
};
FaultState g_fault;

int inject(int op, const OSFile *file, uint64_t, uint32_t length) {
    if (!g_fault.armed.load() || op != g_fault.f.op) return 0;
    const std::string name = file && file->name ? file->name : "";
    const size_t n = strlen(g_fault.f.file);
    if (name.size() < n || name.compare(name.size() - n, n, g_fault.f.file) != 0) return 0;
    if (++g_fault.calls != g_fault.at) return 0;
    return g_fault.f.short_write ? int(OSF_FAULT_SHORT | (length > 1 ? length / 2 : 0)) : EIO;
}

const Fault kFaults[] = {
    {"commit", ".log", OSF_FAULT_WRITE, false},      {"commit", ".log", OSF_FAULT_WRITE, true, true},
    {"commit", ".log", OSF_FAULT_SYNC, false},       {"checkpoint", ".log", OSF_FAULT_WRITE, false},
    {"checkpoint", ".log", OSF_FAULT_WRITE, true},   {"checkpoint", ".log", OSF_FAULT_SYNC, false},
    {"checkpoint", ".odb", OSF_FAULT_WRITE, false},  {"checkpoint", ".odb", OSF_FAULT_WRITE, true},
    {"checkpoint", ".odb", OSF_FAULT_SYNC, false},
};

// The child: row 1 committed; row 2 inserted and, in the commit phase, its
// commit made with the fault armed, or, in the checkpoint phase, committed
// and then a checkpoint taken with the fault armed. Then row 3 inserted and
// committed and another checkpoint taken. What each was told goes into the
// report file ("calls told2 told_checkpoint told3 told_checkpoint2"), then
// 'e'; it waits for the kill.
void run_fault_child(const std::string &file, const std::string &log, int fd, const Fault &f, int at,
                     const std::string &report) {
    auto_checkpoint_set_enabled(false);
    Database *db = nullptr;
    if (db_start("killrestart", file.c_str(), with_log(log), "NO", DB_RUN_NORMAL, &db) != DB_START_OK) _exit(3);
    // The cache's idle writer writes dirty pages of the file once a second;
    // one of its writes taking the armed fault would take it from the
    // checkpoint it is aimed at (the page stays dirty, the checkpoint
    // writes it again and rightly completes, and the checks below would
    // find a checkpoint told done after its write failed). So only the
    // commit and the checkpoint write here.
    cache_idle_writer_stop(g_cache_impl);
    Work work([&] {
        if (!wrk_attach_database(db, 1u << DB_STATE_RUNNING)) _exit(4);
        Session s(db);
        TableDef *t = the_table();
        if (!t) _exit(5);
        Writer w(s, t);
        a_row_id rid;
        s.begin();
        if (!w.insert(1, row_for(1, 1, 3000), &rid) || conn_commit_work(s.c) != LOG_COMMIT_OK) _exit(6);
        const bool in_commit = strcmp(f.phase, "commit") == 0;
        g_fault.f = f;
        g_fault.at = at;
        g_fault.calls = 0;
        osf_fault_hook = inject;
        s.begin();
        if (!w.insert(2, row_for(2, 1, 3000), &rid)) _exit(7);
        if (in_commit) g_fault.armed = true;
        const bool told2 = conn_commit_work(s.c) == LOG_COMMIT_OK;
        err_clear();
        if (!in_commit) g_fault.armed = true;
        const bool told_checkpoint = db_checkpoint(1, 0, 0, 1) == CKPT_DONE;
        g_fault.armed = false;
        err_clear();
        s.begin();
        bool told3 = w.insert(3, row_for(3, 1, 3000), &rid);
        err_clear();
        told3 = conn_commit_work(s.c) == LOG_COMMIT_OK && told3;
        err_clear();
        const bool told_checkpoint2 = db_checkpoint(1, 0, 0, 1) == CKPT_DONE;
        t->Release();
        FILE *out = fopen(report.c_str(), "w");
        if (!out) _exit(8);
        fprintf(out, "%d %d %d %d %d\n", g_fault.calls.load(), told2, told_checkpoint, told3, told_checkpoint2);
        fclose(out);
        if (write(fd, "e", 1) != 1) _exit(9);
        for (;;) pause();
    });
    tsk_queue_deferred_call(&work);
    for (;;) pause();
}

TEST(KillRestartFaultChild, RunUntilKilled) {
    const char *file = getenv("ORV_KR_FILE");
    const char *fd_text = getenv("ORV_KR_FD");
    if (!file || !fd_text) GTEST_SKIP() << "run by the kill tests only";
    run_fault_child(file, getenv("ORV_KR_LOG"), atoi(fd_text), kFaults[atoi(getenv("ORV_KR_FAULT"))],
                    atoi(getenv("ORV_KR_AT")), getenv("ORV_KR_REPORT"));
}

// Each fault at every call of its kind the commit or the checkpoint makes
// (until one makes fewer calls): nobody is told success for what is not
// durable, after the fault no change is taken and no checkpoint completes,
// and after a kill the database starts with what was acknowledged (row 1,
// row 2 when its commit was told done, row 3 only when told done), valid.
void run_faults(bool open_faults) {
    const std::string dir = make_scratch_dir("kill faults");
    const std::string file = dir + "/kr.odb", log = dir + "/kr.log", out = dir + "/check.out",
                      report = dir + "/report";
    int runs = 0;
    for (size_t n = 0; n < sizeof kFaults / sizeof kFaults[0]; ++n) {
        const Fault &f = kFaults[n];
        if (f.open_fault != open_faults) continue;
        const std::string name = std::string(f.short_write ? "short write" : f.op == OSF_FAULT_SYNC ? "sync" : "write") +
                                 " of " + f.file + " in a " + f.phase;
        int calls = 0;
        for (int at = 1; at <= 40; at = at < 8 ? at + 1 : at * 2) {
            SCOPED_TRACE(name + ", call " + std::to_string(at));
            unlink(file.c_str());
            unlink(log.c_str());
            unlink(report.c_str());
            ASSERT_NO_FATAL_FAILURE(create_database(file));
            ASSERT_NO_FATAL_FAILURE(run_until_report_then_kill(
                "KillRestartFaultChild.RunUntilKilled", "ORV_KR_FD",
                {"ORV_KR_FILE=" + file, "ORV_KR_LOG=" + log, "ORV_KR_FAULT=" + std::to_string(n),
                 "ORV_KR_AT=" + std::to_string(at), "ORV_KR_REPORT=" + report},
                'e', nullptr));
            ++runs;
            int told2 = 0, told_ck = 0, told3 = 0, told_ck2 = 0;
            FILE *in = fopen(report.c_str(), "r");
            ASSERT_NE(in, nullptr);
            ASSERT_EQ(fscanf(in, "%d %d %d %d %d", &calls, &told2, &told_ck, &told3, &told_ck2), 5);
            fclose(in);
            const bool hit = calls >= at;
            if (hit) {
                // A commit may be told done when the failed call came after
                // its record was durable (its row must then come back).
                if (strcmp(f.phase, "commit") == 0) {
                    EXPECT_FALSE(told_ck) << "a checkpoint after the fault completes";
                } else {
                    EXPECT_TRUE(told2);
                    EXPECT_FALSE(told_ck) << "a checkpoint whose write failed is told done";
                }
                // A failed write of a database page only fails its checkpoint
                // (the page stays dirty and the next checkpoint writes it
                // again); every other fault stops the database.
                const bool page_write = strcmp(f.file, ".odb") == 0 && f.op == OSF_FAULT_WRITE;
                if (!page_write) {
                    EXPECT_FALSE(told3) << "a change after the fault is taken";
                    EXPECT_FALSE(told_ck2) << "a checkpoint after the fault completes";
                }
            } else {
                EXPECT_TRUE(told2 && told_ck && told3 && told_ck2) << told2 << told_ck << told3 << told_ck2;
            }
            const CheckResult r = check_in_fresh_process(file, log, out);
            EXPECT_TRUE(r.started && r.valid) << r.failure;
            Rows with2, without2;
            with2[1] = without2[1] = row_for(1, 1, 3000);
            with2[2] = row_for(2, 1, 3000);
            if (told3) with2[3] = without2[3] = row_for(3, 1, 3000);
            // A commit told it failed may still come back when its record
            // reached the file (it is in doubt); one told done must.
            const bool matches = r.rows == rows_text(with2) || (!told2 && r.rows == rows_text(without2));
            EXPECT_TRUE(matches) << "recovered:\n" << r.rows << "told: " << told2 << told_ck << told3 << told_ck2;
            if (!hit) break;
        }
        EXPECT_GT(calls, 0) << name << ": the fault's kind of call was never made";
    }
    printf("%d fault runs, each killed and restarted\n", runs);
}

TEST(KillRestart, LogAndCheckpointLogFaultsStopTheDatabase) { run_faults(false); }

// A short write of a log page in a commit (a torn write of the page the log
// grows by): the page that holds records already durable (the checkpoint's
// position among them) is never written again, so the next start opens the
// log and finds every record acknowledged before the fault. Were that page
// rewritten in place, the torn copy would fail its checks and the start
// would refuse the log ("the transaction log cannot be opened").
TEST(KillRestart, AShortLogWriteLeavesAStartableLog) { run_faults(true); }

// An image backup of a database another worker has committed one insert
// after the other into (still running when concurrent): the copy starts
// through db_start (recovering from the copied log) and holds rows 1..k
// with no gap, k at least the commits acknowledged before the backup began
// and at most the inserts begun before it ended.
void run_image_backup(bool concurrent) {
    const std::string dir = make_scratch_dir("image backup");
    const std::string file = dir + "/kr.odb", log = dir + "/kr.log", out = dir + "/check.out";
    const std::string copy_dir = dir + "/copy";
    ASSERT_NO_FATAL_FAILURE(create_database(file));
    auto_checkpoint_set_enabled(false);
    Database *db = nullptr;
    ASSERT_EQ(db_start("killrestart", file.c_str(), with_log(log), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
    std::atomic<int32_t> begun{0}, acknowledged{0};
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    Work writer([&] {
        if (!wrk_attach_database(db, 1u << DB_STATE_RUNNING)) {
            failed = 1;
            return;
        }
        {
            Session s(db);
            TableDef *t = the_table();
            if (!t) {
                failed = 2;
            } else {
                Writer w(s, t);
                for (int32_t id = 1; !stop.load() && id < 100000 && !failed; ++id) {
                    s.begin();
                    begun = id;
                    a_row_id rid;
                    if (!w.insert(id, row_for(id, 1, 40 + uint32_t(id % 300)), &rid)) failed = 3;
                    else if (conn_commit_work(s.c) != LOG_COMMIT_OK) failed = 4;
                    else acknowledged = id;
                }
                t->Release();
            }
        }
        wrk_detach_database();
    });
    tsk_queue_deferred_call(&writer);
    ASSERT_TRUE(tasks_test::eventually([&] { return acknowledged.load() >= 50 || failed.load(); }));
    int32_t before = 0, after = 0;
    std::vector<std::string> targets;
    if (!concurrent) {
        stop = true;
        ASSERT_TRUE(tasks_test::eventually([&] { return writer.done.load() == 1; }));
    }
    in_session(db, [&](Session &s) {
        BackupParameters p;
        p.mode = BACKUP_MODE_IMAGE;
        p.target = copy_dir;
        before = acknowledged.load();
        const bool ok = backup_image_copy(db, p, &targets);
        after = begun.load();
        EXPECT_TRUE(ok) << err_current_index() << " " << (req_error_param(&s.req.error, 0) ? req_error_param(&s.req.error, 0) : "");
    });
    stop = true;
    ASSERT_TRUE(tasks_test::eventually([&] { return writer.done.load() == 1; }));
    ASSERT_EQ(failed.load(), 0);
    EXPECT_EQ(targets, (std::vector<std::string>{copy_dir + "/kr.odb", copy_dir + "/kr.log"}));
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();
    struct stat st;
    ASSERT_EQ(stat(copy_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the backup directory is owner-only";

    const CheckResult r = check_in_fresh_process(copy_dir + "/kr.odb", copy_dir + "/kr.log", out);
    ASSERT_TRUE(r.started && r.valid) << r.failure;
    int32_t k = 0, id = 0;
    for (size_t at = 0; at < r.rows.size();) {
        ASSERT_EQ(sscanf(r.rows.c_str() + at, "%d", &id), 1);
        ASSERT_EQ(id, k + 1) << "the copy's rows have a gap";
        k = id;
        at = r.rows.find('\n', at);
        if (at == std::string::npos) break;
        ++at;
    }
    EXPECT_GE(k, before) << "a commit acknowledged before the backup is missing";
    EXPECT_LE(k, after) << "the copy holds a row begun after the backup ended";
}

TEST(KillRestart, ImageBackupOfAQuietDatabaseStartsWithEveryCommit) { run_image_backup(false); }

// Taken while the writer goes on committing: pages the writer changed
// after the copy's checkpoint reach the copy (put back from their saved
// pre-images, which carry the counter of their saving, or read above the
// checkpoint), so the copy must start with a database counter above them;
// a start takes its counter from page 5 alone, so the copy's page 5 names
// its last checkpoint at that counter (201502 at the first change else).
// The backup's checkpoint comes while commits hold the checkpoint gate
// (BackupJob.AnImageBackupTakesTheGateBeforeItsExclusiveAccess shows the
// order it must keep).
TEST(KillRestart, ImageBackupWhileWritersCommitStartsWithEveryCommit) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        ASSERT_NO_FATAL_FAILURE(run_image_backup(true));
    }
}

// ---- the backup job ----

// A started database of the kill tests (stopped by the caller) and its
// scratch directory.
struct StartedCopySource {
    std::string dir, file, log;
    Database *db = nullptr;
    void Start(const char *name) {
        dir = make_scratch_dir(name);
        file = dir + "/kr.odb";
        log = dir + "/kr.log";
        ASSERT_NO_FATAL_FAILURE(create_database(file));
        auto_checkpoint_set_enabled(false);
        ASSERT_EQ(db_start("killrestart", file.c_str(), with_log(log), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
    }
    void Insert(int32_t from, int32_t to) {
        in_session(db, [&](Session &s) {
            TableDef *t = the_table();
            ASSERT_NE(t, nullptr);
            Writer w(s, t);
            for (int32_t id = from; id <= to; ++id) {
                s.begin();
                a_row_id rid;
                ASSERT_TRUE(w.insert(id, row_for(id, 1, 500), &rid));
                ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
            }
            t->Release();
        });
    }
    void Stop() {
        ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
        db->Release();
        db = nullptr;
    }
    // A test that ended early leaves no database running for the next.
    ~StartedCopySource() {
        if (db) {
            db->Stop(0, 0);
            db->Release();
        }
    }
};

// The planning on one device: one reader group, MAX PARALLEL READ and MAX
// BLOCK obeyed, the main file's item before the log's.
TEST(BackupJob, PlanningFollowsMaxParallelReadAndMaxBlock) {
    StartedCopySource src;
    ASSERT_NO_FATAL_FAILURE(src.Start("backup plan"));
    Database *db = src.db;
    const uint32_t ps = db->page_size;
    struct Case {
        uint32_t max_readers, max_block_pages;
    };
    for (const Case &c : {Case{0, 0}, Case{1, 0}, Case{0, (1u << 20) / ps}, Case{2, 3}}) {
        SCOPED_TRACE("MAX PARALLEL READ " + std::to_string(c.max_readers) + ", MAX BLOCK " +
                     std::to_string(c.max_block_pages) + " pages");
        BackupJob job(db);
        job.max_readers = c.max_readers;
        job.max_block_pages = c.max_block_pages;
        IDatabaseFile *main = fileset_find(db, 0);
        ASSERT_NE(job.AddTarget(0, main, main->page_count(), src.dir + "/a"), nullptr);
        ASSERT_NE(job.AddTarget(13, nullptr, 0, src.dir + "/b"), nullptr);
        EXPECT_EQ(job.AddTarget(13, nullptr, 0, src.dir + "/c"), nullptr) << "one target per file";
        ASSERT_TRUE(job.Plan());
        EXPECT_EQ(job.device_group_count(), 1u) << "both files lie on one device";
        EXPECT_EQ(job.reader_group_count(), 1u);
        EXPECT_EQ(job.reader_count(), 1u) << "one stream per device";
        EXPECT_EQ(job.buffer_count(), job.reader_count() + 2);
        if (c.max_block_pages) {
            EXPECT_LE(job.buffer_count() * job.pages_per_buffer(), std::max(c.max_block_pages, job.buffer_count()));
        } else {
            const uint32_t want = std::max(main->page_count() + main->page_count() / 8, 64u);
            EXPECT_EQ(job.pages_per_buffer(), std::min(want, (1u << 20) / ps));
        }
        const BackupWorkItem *first = job.reader_group(0)->head.load();
        ASSERT_NE(first, nullptr);
        ASSERT_NE(first->next, nullptr);
        EXPECT_EQ(first->file, 0u);
        EXPECT_EQ(first->next->file, 13u) << "the log is copied last";
        EXPECT_EQ(first->next->next, nullptr);
    }
    ASSERT_NO_FATAL_FAILURE(src.Stop());
}

// The names in a directory.
std::set<std::string> names_in(const std::string &dir) {
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// TRANSACTION LOG RENAME, RENAME MATCH and TRUNCATE after an image backup:
// the copy starts with every commit made before it; the database's log is
// a new file, the old one kept under a new name (RENAME) or gone
// (TRUNCATE); with MATCH the copied log has that new name. The database,
// committing on after the restart, starts again with every row.
TEST(KillRestart, ImageBackupRenamesOrTruncatesTheLog) {
    struct Case {
        const char *name;
        uint8_t rename, truncate, match;
    };
    for (const Case &c : {Case{"RENAME", 1, 0, 0}, Case{"RENAME MATCH", 1, 0, 1}, Case{"TRUNCATE", 0, 1, 0}}) {
        SCOPED_TRACE(c.name);
        StartedCopySource src;
        ASSERT_NO_FATAL_FAILURE(src.Start("backup log step"));
        ASSERT_NO_FATAL_FAILURE(src.Insert(1, 30));
        const std::string copy_dir = src.dir + "/copy";
        std::vector<std::string> targets;
        in_session(src.db, [&](Session &s) {
            BackupParameters p;
            p.mode = BACKUP_MODE_IMAGE;
            p.target = copy_dir;
            p.rename = c.rename;
            p.truncate = c.truncate;
            p.match = c.match;
            const bool ok = backup_image_copy(src.db, p, &targets);
            const char *param = req_error_param(&s.req.error, 0);
            EXPECT_TRUE(ok) << err_current_index() << " " << (param ? param : "");
        });
        ASSERT_NO_FATAL_FAILURE(src.Insert(31, 35));
        ASSERT_NO_FATAL_FAILURE(src.Stop());
        std::set<std::string> live = names_in(src.dir);
        live.erase("copy");
        std::set<std::string> archived = live;
        archived.erase("kr.odb");
        archived.erase("kr.log");
        EXPECT_TRUE(live.count("kr.log")) << "a new log under the old name";
        if (c.truncate) {
            EXPECT_TRUE(archived.empty()) << "the truncated log is gone: " << *archived.begin();
        } else {
            EXPECT_EQ(archived.size(), 1u) << "the old log under a new name";
        }
        const std::set<std::string> copied = names_in(copy_dir);
        std::string copied_log = "kr.log";
        if (c.match && archived.size() == 1) copied_log = *archived.begin();
        EXPECT_EQ(copied, (std::set<std::string>{"kr.odb", copied_log}));
        EXPECT_EQ(targets, (std::vector<std::string>{copy_dir + "/kr.odb", copy_dir + "/" + copied_log}));
        const CheckResult copy = check_in_fresh_process(copy_dir + "/kr.odb", copy_dir + "/" + copied_log,
                                                        src.dir + "/copy.out");
        ASSERT_TRUE(copy.started && copy.valid) << copy.failure;
        EXPECT_EQ(std::count(copy.rows.begin(), copy.rows.end(), '\n'), 30);
        const CheckResult r = check_in_fresh_process(src.file, src.log, src.dir + "/check.out");
        ASSERT_TRUE(r.started && r.valid) << r.failure;
        EXPECT_EQ(std::count(r.rows.begin(), r.rows.end(), '\n'), 35);
    }
}

// A connection that holds the checkpoint gate and steps aside for a
// pending exclusive access, as a commit does while it walks its rollback
// log: the image backup enters the gate before it takes exclusive access
// (its checkpoint's order), so it waits until the holder lets go, and both
// end. Taking exclusive access first made each wait for the other for
// good: the holder stepped aside for the backup, the backup's checkpoint
// waited for the holder's gate.
TEST(BackupJob, AnImageBackupTakesTheGateBeforeItsExclusiveAccess) {
    StartedCopySource src;
    ASSERT_NO_FATAL_FAILURE(src.Start("backup gate"));
    ASSERT_NO_FATAL_FAILURE(src.Insert(1, 5));
    Database *db = src.db;
    std::atomic<int> held{0}, polls{0};
    Work holder([&] {
        if (!wrk_attach_database(db, 1u << DB_STATE_RUNNING)) return;
        Connection *c = conn_create_internal(2);
        if (c) {
            WorkerContext *w = wrk_current();
            Connection *previous = wrk_bind_connection(w, c);
            if (db->checkpoint_gate.Hold(c) == 1) {
                held = 1;
                // Let go once the backup waits for the gate.
                while (db->checkpoint_gate.waiting() == 0) {
                    wrk_poll(w);
                    ++polls;
                    tsk_sleep_ms(1);
                }
                db->checkpoint_gate.ReleaseOne(c);
            }
            wrk_bind_connection(w, previous);
            Connection::Drop(c);
        }
        wrk_detach_database();
    });
    tsk_queue_deferred_call(&holder);
    ASSERT_TRUE(tasks_test::eventually([&] { return held.load() == 1; }));
    const std::string copy_dir = src.dir + "/copy";
    std::vector<std::string> targets;
    bool ok = false;
    in_session(db, [&](Session &) {
        BackupParameters p;
        p.mode = BACKUP_MODE_IMAGE;
        p.target = copy_dir;
        ok = backup_image_copy(db, p, &targets);
    });
    EXPECT_TRUE(ok) << err_current_index();
    ASSERT_TRUE(tasks_test::eventually([&] { return holder.done.load() == 1; }));
    EXPECT_GT(polls.load(), 0);
    ASSERT_NO_FATAL_FAILURE(src.Stop());
    const CheckResult r = check_in_fresh_process(copy_dir + "/kr.odb", copy_dir + "/kr.log", src.dir + "/copy.out");
    ASSERT_TRUE(r.started && r.valid) << r.failure;
    EXPECT_EQ(std::count(r.rows.begin(), r.rows.end(), '\n'), 5);
}

std::string g_failing_target;
int fail_target_writes(int op, const OSFile *f, uint64_t, uint32_t) {
    return op == OSF_FAULT_WRITE && f->name && g_failing_target == f->name ? EIO : 0;
}

// The LAST_BACKUP rows of a running database's history.
std::vector<a_history_row> last_backups(Database *db) {
    std::vector<a_history_row> out;
    in_session(db, [&](Session &) {
        TableDef *t = cat_find_table(db, HISTORY_TABLE_ID, 0x20000, false, false);
        ASSERT_NE(t, nullptr);
        HistoryRows rows(t);
        EXPECT_TRUE(rows.Load());
        for (auto &e : rows.rows)
            if (e.row.operation == "LAST_BACKUP") out.push_back(e.row);
        t->Release();
    });
    return out;
}

// A BACKUP that ends well leaves the history entry of the last backup
// (kept over a restart: the backup's checkpoint made it durable) and its
// line in backup.kml; one whose copy fails leaves neither.
TEST(KillRestart, ImageBackupRecordsItsHistoryOnlyWhenItEndsWell) {
    StartedCopySource src;
    ASSERT_NO_FATAL_FAILURE(src.Start("backup history"));
    const std::string logdir = src.dir + "/logdir";
    ASSERT_EQ(mkdir(logdir.c_str(), 0700), 0);
    const char *old = getenv("OVLOGDIR");
    const std::string saved = old ? old : "";
    setenv("OVLOGDIR", logdir.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(src.Insert(1, 5));
    BackupParameters p;
    p.mode = BACKUP_MODE_IMAGE;
    p.target = src.dir + "/copy";
    p.comment = "nightly 'full'";
    g_failing_target = p.target + "/kr.odb";
    in_session(src.db, [&](Session &) {
        osf_fault_hook = &fail_target_writes;
        EXPECT_FALSE(backup_run_image(src.db, p));
        osf_fault_hook = nullptr;
        err_clear();
    });
    std::vector<BackupHistoryEntry> lines;
    ASSERT_TRUE(ov_read_backup_history(&lines));
    EXPECT_TRUE(lines.empty()) << "a failed backup left a history line";
    EXPECT_TRUE(last_backups(src.db).empty()) << "a failed backup left a history entry";
    in_session(src.db, [&](Session &) { EXPECT_TRUE(backup_run_image(src.db, p)) << err_current_index(); });
    ASSERT_TRUE(ov_read_backup_history(&lines));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].operation, "BACKUP");
    EXPECT_EQ(lines[0].db_name, "kr.odb");
    EXPECT_EQ(lines[0].kind, "Full");
    EXPECT_EQ(lines[0].media, "Imag");
    EXPECT_EQ(lines[0].target, p.target);
    EXPECT_EQ(lines[0].comment, "nightly 'full'");
    EXPECT_EQ(lines[0].user, "DBA");
    ASSERT_NO_FATAL_FAILURE(src.Stop());
    ASSERT_EQ(db_start("killrestart", src.file.c_str(), with_log(src.log), "NO", DB_RUN_NORMAL, &src.db), DB_START_OK);
    const std::vector<a_history_row> rows = last_backups(src.db);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].details.find("BU=Type:Full 'Imag';"), std::string::npos) << rows[0].details;
    ASSERT_NO_FATAL_FAILURE(src.Stop());
    if (old)
        setenv("OVLOGDIR", saved.c_str(), 1);
    else
        unsetenv("OVLOGDIR");
}

// A write error on one target stops the writes, lets the readers finish
// and fails the backup with the target's path; the database runs on.
TEST(BackupJob, AWriteFailureFailsTheBackupNamingItsTarget) {
    StartedCopySource src;
    ASSERT_NO_FATAL_FAILURE(src.Start("backup write failure"));
    ASSERT_NO_FATAL_FAILURE(src.Insert(1, 40));
    const std::string copy_dir = src.dir + "/copy";
    for (const char *name : {"/kr.log", "/kr.odb"}) {
        SCOPED_TRACE(name);
        g_failing_target = copy_dir + name;
        std::vector<std::string> targets;
        in_session(src.db, [&](Session &s) {
            BackupParameters p;
            p.mode = BACKUP_MODE_IMAGE;
            p.target = copy_dir;
            osf_fault_hook = &fail_target_writes;
            const bool ok = backup_image_copy(src.db, p, &targets);
            osf_fault_hook = nullptr;
            EXPECT_FALSE(ok);
            EXPECT_EQ(err_current_index(), int(ERR_BACKUP_DIRECTORY));
            const char *param = req_error_param(&s.req.error, 0);
            EXPECT_EQ(std::string(param ? param : ""), g_failing_target);
            err_clear();
        });
    }
    ASSERT_NO_FATAL_FAILURE(src.Insert(41, 45));
    ASSERT_NO_FATAL_FAILURE(src.Stop());
    const CheckResult r = check_in_fresh_process(src.file, src.log, src.dir + "/check.out");
    ASSERT_TRUE(r.started && r.valid) << r.failure;
    EXPECT_EQ(std::count(r.rows.begin(), r.rows.end(), '\n'), 45);
}

// ---- BACKUP and RESTORE statements ----

// The text as a string literal.
std::string sql_text(const std::string &s) {
    std::string out = "'";
    for (char ch : s) out += ch == '\'' ? std::string("''") : std::string(1, ch);
    return out + "'";
}

// Runs a BACKUP or RESTORE text through its handler on the session's
// connection: the error entry (715 when it succeeded) and its first text.
struct Outcome {
    int entry = 0;
    std::string param;
};
// The statements run with full authority: the session's connection is
// marked internal meanwhile (a user's authority is checked through the
// user cache of the database, which these databases are not given).
Outcome run_backup_text(Session &s, const std::string &text) {
    Outcome o;
    const uint8_t flags = s.c->log_flags;
    s.c->log_flags |= CONN_LOG_INTERNAL;
    struct Restore {
        Connection *c;
        uint8_t flags;
        ~Restore() { c->log_flags = flags; }
    } restore{s.c, flags};
    pa_ParseStatus st;
    a_parsed_statement *parsed = ps_parse_statement_ex(s.c, text.c_str(), uint32_t(text.size()), 0, nullptr,
                                                       PS_DIALECT_ANY, PS_PARSE_NO_RAISE, &st);
    if (!parsed) {
        ADD_FAILURE() << "does not parse: " << text;
        o.entry = -1;
        return o;
    }
    bool ok = false;
    if (parsed->kind == PA_KIND_BACKUP_DATABASE)
        ok = backup_statement(static_cast<const pa_Backup *>(parsed->root->record));
    else if (parsed->kind == PA_KIND_RESTORE_DATABASE)
        ok = restore_statement(static_cast<const pa_Restore *>(parsed->root->record));
    else
        ADD_FAILURE() << "not a BACKUP or RESTORE: " << text;
    ps_parse_free(parsed);
    o.entry = ok ? 715 : err_current_index();
    if (!ok) {
        const char *p = req_error_param(&s.req.error, 0);
        o.param = p ? p : "";
    }
    EXPECT_EQ(s.c->backup_in_progress, 0) << "the backup flag outlived its statement";
    err_clear();
    return o;
}

// Another worker inserting and committing rows 1, 2, ... one by one until
// stopped: the last id begun and the last one acknowledged.
struct CommittingWriter {
    std::atomic<int32_t> begun{0}, acknowledged{0};
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    std::unique_ptr<Work> work;
    void Start(Database *db, uint32_t length_base = 40) {
        work.reset(new Work([this, db, length_base] {
            if (!wrk_attach_database(db, 1u << DB_STATE_RUNNING)) {
                failed = 1;
                return;
            }
            {
                Session s(db);
                TableDef *t = the_table();
                if (!t) {
                    failed = 2;
                } else {
                    Writer w(s, t);
                    for (int32_t id = 1; !stop.load() && id < 100000 && !failed; ++id) {
                        s.begin();
                        begun = id;
                        a_row_id rid;
                        if (!w.insert(id, row_for(id, 1, length_base + uint32_t(id % 300)), &rid)) failed = 3;
                        else if (conn_commit_work(s.c) != LOG_COMMIT_OK) failed = 4;
                        else acknowledged = id;
                    }
                    t->Release();
                }
            }
            wrk_detach_database();
        }));
        tsk_queue_deferred_call(work.get());
    }
    void Stop() {
        stop = true;
        ASSERT_TRUE(tasks_test::eventually([&] { return work->done.load() == 1; }));
        ASSERT_EQ(failed.load(), 0);
    }
    ~CommittingWriter() {
        stop = true;
        while (work && work->done.load() != 1) tsk_sleep_ms(10);
    }
};

// The rows 1..k of a check, no gap: k (or -1 after a failure).
int32_t rows_without_gap(const std::string &rows) {
    int32_t k = 0, id = 0;
    for (size_t at = 0; at < rows.size();) {
        if (sscanf(rows.c_str() + at, "%d", &id) != 1 || id != k + 1) {
            ADD_FAILURE() << "the rows have a gap after " << k;
            return -1;
        }
        k = id;
        at = rows.find('\n', at);
        if (at == std::string::npos) break;
        ++at;
    }
    return k;
}

std::string crc_of_file(const std::string &path) {
    const std::string s = read_file(path);
    return std::to_string(crc32(0, reinterpret_cast<const Bytef *>(s.data()), uInt(s.size())));
}

uint64_t pages_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) / 4096 : 0;
}

// The names in a directory that start with a dot (the hidden files a
// RESTORE or an archive backup works in).
std::set<std::string> hidden_in(const std::string &dir) {
    std::set<std::string> out;
    for (const std::string &n : names_in(dir))
        if (n[0] == '.') out.insert(n);
    return out;
}

// An archive backup through BACKUP ... TO over two devices of the test
// library (the default one, called on the worker), taken while another
// worker commits one insert after the other; RESTORE ... FROM both devices
// into a folder of its own; the restored database starts through db_start
// in a fresh process with rows 1..k, no gap, k at least the commits
// acknowledged before the backup began and at most the inserts begun
// before it ended. The independent Python reader finds every record of the
// archive and, run by run, exactly the pages of the restored files; the
// working folder of the backup is gone, no hidden file is left beside the
// restored files, and both statements left their history lines. Rounds 2
// and 3 add TRANSACTION LOG RENAME and RENAME MATCH: the restored log then
// holds, record for record by the dump tool, the log as it was renamed at
// the backup's end (under that log's new name with MATCH).
TEST(KillRestart, ArchiveBackupWhileWritersCommitRestoresWithEveryCommit) {
    backup_set_library_dirs(ORV_KML_TEST_DIR);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        StartedCopySource src;
        ASSERT_NO_FATAL_FAILURE(src.Start("archive backup"));
        const std::string logdir = src.dir + "/logdir";
        ASSERT_EQ(mkdir(logdir.c_str(), 0700), 0);
        const char *old = getenv("OVLOGDIR");
        const std::string saved = old ? old : "";
        setenv("OVLOGDIR", logdir.c_str(), 1);
        const std::string a = src.dir + "/dev a", b = src.dir + "/dev b", out = src.dir + "/restored";
        ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
        CommittingWriter writer;
        writer.Start(src.db);
        ASSERT_TRUE(tasks_test::eventually([&] { return writer.acknowledged.load() >= 50 || writer.failed.load(); }));
        int32_t before = 0, after = 0;
        Outcome backup, restore;
        // The second and third rounds rename the log at the backup's end:
        // the log the database wrote up to that point is then a file of its
        // own, which the restored log must hold record for record; with
        // RENAME MATCH the archive names the log copy after it.
        const bool rename = round >= 1, match = round == 2;
        in_session(src.db, [&](Session &s) {
            before = writer.acknowledged.load();
            backup = run_backup_text(s, "BACKUP DATABASE TO " + sql_text(a) + " TO " + sql_text(b) +
                                            (match ? " TRANSACTION LOG RENAME MATCH" : rename ? " TRANSACTION LOG RENAME" : "") +
                                            " WITH COMMENT 'archive ''one'''");
            after = writer.begun.load();
        });
        ASSERT_NO_FATAL_FAILURE(writer.Stop());
        ASSERT_EQ(backup.entry, 715) << backup.param;
        in_session(src.db, [&](Session &s) {
            restore = run_backup_text(s, "RESTORE DATABASE " + sql_text(out + "/kr.odb") + " FROM " + sql_text(a) +
                                             " FROM " + sql_text(b));
        });
        ASSERT_EQ(restore.entry, 715) << restore.param;
        ASSERT_NO_FATAL_FAILURE(src.Stop());
        EXPECT_TRUE(hidden_in(src.dir).empty()) << "the backup's working folder is left: " << *hidden_in(src.dir).begin();
        // The old log under the name the rename gave it.
        std::set<std::string> others = names_in(src.dir);
        for (const char *n : {"kr.odb", "kr.log", "logdir", "dev a", "dev b", "restored"}) others.erase(n);
        ASSERT_EQ(others.size(), rename ? 1u : 0u) << "the renamed log";
        const std::string renamed_name = rename ? *others.begin() : "";
        const std::string log_name = match ? renamed_name : "kr.log";
        EXPECT_EQ(names_in(out), (std::set<std::string>{"kr.odb", log_name}));

        // The archive read independently, beside the restored files.
        const std::vector<std::string> lines = python_oracle(kArchiveDecoder, {a});
        const std::string main = out + "/kr.odb", log = out + "/" + log_name;
        const uint64_t main_pages = pages_of(main), log_pages_min = 1;
        ASSERT_EQ(lines.size(), 8u);
        EXPECT_EQ(lines[0], "header kr.odb OVXn Full 5 Arch " + a);
        EXPECT_EQ(lines[1].compare(0, 17, "plan kr.odb 4096 "), 0) << lines[1];
        EXPECT_EQ(lines[2], "file system " + src.file + " " + std::to_string(main_pages) + " 0 1");
        EXPECT_EQ(lines[3].compare(0, 15 + log_name.size(), "file translog " + log_name + " "), 0) << lines[3];
        EXPECT_EQ(lines[4], "begin kr.odb 0");
        EXPECT_EQ(lines[5], "pages 0 " + std::to_string(main_pages) + " " + crc_of_file(main));
        EXPECT_EQ(lines[6], "pages 13 " + std::to_string(pages_of(log)) + " " + crc_of_file(log));
        EXPECT_GE(pages_of(log), log_pages_min);
        EXPECT_EQ(lines[7], "end 0");
        if (rename) {
            // Every record of the log as it was renamed, read by the dump
            // tool, is in the restored log, in order, and nothing else.
            const char *source_dir = getenv("ORV_SOURCE_DIR");
            const std::string tool = std::string(source_dir ? source_dir : ".") + "/tools/log_dump.py";
            std::string renamed, restored;
            EXPECT_EQ(run_program({recovery_test::python_interpreter(), tool, src.dir + "/" + renamed_name}, &renamed), 0);
            EXPECT_EQ(run_program({recovery_test::python_interpreter(), tool, log}, &restored), 0);
            const size_t at_renamed = renamed.find('\n'), at_restored = restored.find('\n');
            EXPECT_GT(std::count(renamed.begin(), renamed.end(), '\n'), 50);
            EXPECT_TRUE(renamed.substr(at_renamed) == restored.substr(at_restored))
                << "the restored log differs from the log at the backup's end:\n"
                << renamed.substr(renamed.size() > 1500 ? renamed.size() - 1500 : 0) << "\n---\n"
                << restored.substr(restored.size() > 1500 ? restored.size() - 1500 : 0);
        }

        const CheckResult r = check_in_fresh_process(main, log, src.dir + "/check.out");
        ASSERT_TRUE(r.started && r.valid) << r.failure;
        const int32_t k = rows_without_gap(r.rows);
        EXPECT_GE(k, before) << "a commit acknowledged before the backup is missing";
        EXPECT_LE(k, after) << "the restored database holds a row begun after the backup ended";

        std::vector<BackupHistoryEntry> history;
        ASSERT_TRUE(ov_read_backup_history(&history));
        ASSERT_EQ(history.size(), 2u);
        EXPECT_EQ(history[0].operation, "BACKUP");
        EXPECT_EQ(history[0].media, "Arch");
        EXPECT_EQ(history[0].target, a);
        EXPECT_EQ(history[0].comment, "archive 'one'");
        EXPECT_EQ(history[1].operation, "RESTORE");
        EXPECT_EQ(history[1].media, "Arch");
        EXPECT_EQ(history[1].comment, "");
        if (old)
            setenv("OVLOGDIR", saved.c_str(), 1);
        else
            unsetenv("OVLOGDIR");
    }
    backup_set_library_dirs(nullptr);
}

// Stores of the analytic kind (files table rows of store type 2) are
// recorded in an archive as role-2 file records in the files table's
// order, with their subkind by dbspace name ("KJ_SYSTEM_MSG" 2,
// "KJ_SYSTEM_TEMP" 3, any other 1) and no pages, read so by the independent
// decoder; TRANSACTION LOG ONLY records none. RESTORE writes nothing for
// them, takes their recorded names as they stand (an absolute one too,
// since nothing is written there) and renames one on RENAME.
TEST(KillRestart, AnArchiveRecordsStoresOfTheAnalyticKindWithoutPages) {
    backup_set_library_dirs(ORV_KML_TEST_DIR);
    StartedCopySource src;
    ASSERT_NO_FATAL_FAILURE(src.Start("analytic rows"));
    ASSERT_NO_FATAL_FAILURE(src.Insert(1, 30));
    struct Store {
        uint16_t id;
        const char *dbspace, *file;
        int subkind;
    };
    const Store stores[] = {{20, "kj_system_temp", "/nowhere/kj temp.iq", 3},
                            {21, "KJ_SYSTEM_MSG", "kj msg.iqmsg", 2},
                            {22, "kj_user", "kj user.iq", 1}};
    in_session(src.db, [&](Session &s) {
        s.begin();
        for (const Store &st : stores) {
            a_catalog_cursor *c = cat_catalog_cursor(src.db, CATID_ISYSFILE);
            ASSERT_NE(c, nullptr);
            catcur_set_column_data(c, SYSFILE_FILE_ID, st.id);
            catcur_set_column_string(c, SYSFILE_FILE_NAME, st.file);
            catcur_set_column_string(c, SYSFILE_DBSPACE_NAME, st.dbspace);
            catcur_set_column_data(c, SYSFILE_STORE_TYPE, 2);
            catcur_set_column_null(c, SYSFILE_LOB_MAP);
            EXPECT_NE(catcur_insert_row(c, 1, 0), 0);
            catcur_free(c);
        }
        ASSERT_FALSE(err_pending()) << err_current_index();
        ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
    });
    const std::string a = src.dir + "/dev a", logs = src.dir + "/dev logs", out = src.dir + "/restored";
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    in_session(src.db, [&](Session &s) {
        ASSERT_EQ(run_backup_text(s, "BACKUP DATABASE TO " + sql_text(a) + " HISTORY OFF").entry, 715);
        ASSERT_EQ(run_backup_text(s, "BACKUP DATABASE TO " + sql_text(logs) + " TRANSACTION LOG ONLY HISTORY OFF").entry, 715);
    });
    ASSERT_NO_FATAL_FAILURE(src.Stop());
    auto decoded = [&](const std::string &device) { return python_oracle(kArchiveDecoder, {device}); };
    std::vector<std::string> lines = decoded(a);
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[2].compare(0, 12 + src.file.size(), "file system " + src.file), 0) << lines[2];
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(lines[3 + i], std::string("file ") + stores[i].dbspace + " " + stores[i].file + " 0 " +
                                    std::to_string(stores[i].id) + " 2 " + std::to_string(stores[i].subkind));
    EXPECT_EQ(lines[6].compare(0, 14, "file translog "), 0) << lines[6];
    for (const std::string &l : decoded(logs)) EXPECT_EQ(l.find(" 2 "), std::string::npos) << "log only: " << l;

    ASSERT_EQ(db_start("killrestart", src.file.c_str(), with_log(src.log), "NO", DB_RUN_NORMAL, &src.db), DB_START_OK);
    in_session(src.db, [&](Session &s) {
        const Outcome o = run_backup_text(s, "RESTORE DATABASE " + sql_text(out + "/kr.odb") + " FROM " + sql_text(a) +
                                                 " RENAME kj_user TO 'kj renamed.iq'");
        EXPECT_EQ(o.entry, 715) << o.param;
    });
    ASSERT_NO_FATAL_FAILURE(src.Stop());
    EXPECT_EQ(names_in(out), (std::set<std::string>{"kr.odb", "kr.log"})) << "a recorded store was written";
    Database *restored = nullptr;
    ASSERT_EQ(db_start("restored", (out + "/kr.odb").c_str(), with_log(out + "/kr.log"), "NO", DB_RUN_NORMAL, &restored),
              DB_START_OK);
    in_session(restored, [&](Session &) {
        for (const Store &st : stores) {
            SysfileCursor row(restored, st.id);
            ASSERT_NE(row.FileName(), nullptr) << st.dbspace;
            EXPECT_EQ(std::string(row.FileName()), st.id == 22 ? out + "/kj renamed.iq" : std::string(st.file));
        }
    });
    ASSERT_EQ(restored->Stop(0, 0), DB_START_OK);
    restored->Release();
    backup_set_library_dirs(nullptr);
}

// A device failing mid-way (its eighth write, a page run) fails BACKUP with
// the library's text (424): no history line or entry, no working folder
// left, the backup flag cleared, the database runs on. RESTORE of the cut
// archive fails with the library's "end of archive" and leaves nothing at
// or beside its target; a RESTORE of a running database's own file is 710,
// and one of an archive of pages larger than the cache's is 690.
TEST(KillRestart, AnArchiveDeviceFailingMidwayFailsTheBackupAndLeavesNoTrace) {
    backup_set_library_dirs(ORV_KML_TEST_DIR);
    StartedCopySource src;
    ASSERT_NO_FATAL_FAILURE(src.Start("archive failure"));
    const std::string logdir = src.dir + "/logdir";
    ASSERT_EQ(mkdir(logdir.c_str(), 0700), 0);
    const char *old = getenv("OVLOGDIR");
    const std::string saved = old ? old : "";
    setenv("OVLOGDIR", logdir.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(src.Insert(1, 200));
    const std::string a = src.dir + "/dev a", b = src.dir + "/dev b", out = src.dir + "/restored";
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    in_session(src.db, [&](Session &s) {
        const Outcome o = run_backup_text(s, "BACKUP DATABASE TO " + sql_text(a + "?fail_write=8") + " TO " + sql_text(b));
        EXPECT_EQ(o.entry, int(ERR_BACKUP_LIBRARY));
        EXPECT_EQ(o.param, "device full at write 8");
        const Outcome r = run_backup_text(s, "RESTORE DATABASE " + sql_text(out + "/kr.odb") + " FROM " + sql_text(a));
        EXPECT_EQ(r.entry, int(ERR_BACKUP_LIBRARY));
        EXPECT_EQ(r.param, "end of archive");
        // A good archive, then RESTORE over the running database's own file.
        ASSERT_EQ(run_backup_text(s, "BACKUP DATABASE TO " + sql_text(b) + " HISTORY OFF").entry, 715);
        const Outcome running = run_backup_text(s, "RESTORE DATABASE " + sql_text(src.file) + " FROM " + sql_text(b));
        EXPECT_EQ(running.entry, int(ERR_RESTORE_DB_RUNNING));
        // An archive of pages larger than the cache's: 690 before any file.
        const std::string big = src.dir + "/dev big";
        {
            ArchiveDeviceSet set({BackupDevice{big, 0, 0}}, "kr.odb", false, BACKUP_KIND_FULL);
            ASSERT_TRUE(set.Open(1, true));
            BackupHeader h;
            backup_header_init(&h, "kr.odb", false, BACKUP_KIND_FULL, BACKUP_MODE_ARCHIVE);
            BackupPlan plan;
            BACKUP_SET(plan.db_name, "kr.odb");
            plan.page_size = 65536;
            plan.file_count = 1;
            std::vector<BackupFileEntry> files(1);  // a store recorded only: no pages follow
            BACKUP_SET(files[0].dbspace, "recorded");
            files[0].index = 1;
            files[0].role = 2;
            files[0].subkind = 1;
            struct NoPages final : ArchivePageSource {
                bool Read(const BackupFileEntry &, uint32_t, void *, uint32_t, uint32_t *got) override {
                    *got = 0;
                    return true;
                }
            } none;
            ASSERT_TRUE(archive_write(&set, h, plan, files, BACKUP_KIND_FULL, &none));
            set.CloseAll(0);
        }
        ASSERT_LT(g_cache->page_size, 65536u);
        const Outcome large = run_backup_text(s, "RESTORE DATABASE " + sql_text(out + "/kr.odb") + " FROM " + sql_text(big));
        EXPECT_EQ(large.entry, int(ERR_RESTORE_PAGE_SIZE));
    });
    EXPECT_TRUE(names_in(out).empty()) << "a failed RESTORE left " << *names_in(out).begin();
    EXPECT_TRUE(hidden_in(src.dir).empty()) << "the backup's working folder is left";
    std::vector<BackupHistoryEntry> lines;
    ASSERT_TRUE(ov_read_backup_history(&lines));
    EXPECT_TRUE(lines.empty()) << "a failed backup or restore left a history line";
    const std::vector<a_history_row> entries = last_backups(src.db);
    EXPECT_EQ(entries.size(), 1u) << "only the backup that ended well has its entry";
    ASSERT_NO_FATAL_FAILURE(src.Insert(201, 205));
    ASSERT_NO_FATAL_FAILURE(src.Stop());
    const CheckResult r = check_in_fresh_process(src.file, src.log, src.dir + "/check.out");
    ASSERT_TRUE(r.started && r.valid) << r.failure;
    EXPECT_EQ(std::count(r.rows.begin(), r.rows.end(), '\n'), 205);
    if (old)
        setenv("OVLOGDIR", saved.c_str(), 1);
    else
        unsetenv("OVLOGDIR");
    backup_set_library_dirs(nullptr);
}

// A database file beside the main one: dbspace 1 made by the page store
// and its files table row (logged, committed).
void add_dbspace(Database *db, const std::string &path, const char *name) {
    in_session(db, [&](Session &s) {
        ASSERT_FALSE(osf_failed(fileset_create_dbspace(db, path.c_str(), 1)));
        s.begin();
        a_catalog_cursor *c = cat_catalog_cursor(db, CATID_ISYSFILE);
        ASSERT_NE(c, nullptr);
        catcur_set_column_data(c, SYSFILE_FILE_ID, 1);
        catcur_set_column_string(c, SYSFILE_FILE_NAME, path.c_str());
        catcur_set_column_string(c, SYSFILE_DBSPACE_NAME, name);
        catcur_set_column_data(c, SYSFILE_STORE_TYPE, 1);
        catcur_set_column_null(c, SYSFILE_LOB_MAP);
        EXPECT_NE(catcur_insert_row(c, 1, 0), 0);
        catcur_free(c);
        EXPECT_FALSE(err_pending()) << err_current_index();
        ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
    });
}

// RESTORE with RENAME: the dbspace's file is written under exactly the
// name given (quotes and statement text in it are a name, nothing runs),
// the restored database is started under "a_restore" and its files table
// row of the dbspace names the new file; it then starts through db_start
// with every row. RENAME of "system" is refused by name; CATALOG ONLY
// reads the records, writes no file and leaves its history line.
TEST(KillRestart, RestoreRenamesADbspaceExactlyAndCatalogOnlyWritesNothing) {
    backup_set_library_dirs(ORV_KML_TEST_DIR);
    StartedCopySource src;
    ASSERT_NO_FATAL_FAILURE(src.Start("restore rename"));
    const std::string logdir = src.dir + "/logdir";
    ASSERT_EQ(mkdir(logdir.c_str(), 0700), 0);
    const char *old = getenv("OVLOGDIR");
    const std::string saved = old ? old : "";
    setenv("OVLOGDIR", logdir.c_str(), 1);
    const std::string space = src.dir + "/space1.dbs";
    ASSERT_NO_FATAL_FAILURE(add_dbspace(src.db, space, "space one"));
    ASSERT_NO_FATAL_FAILURE(src.Insert(1, 20));
    // Started again: the dbspace is not open until something uses it, and
    // the backup must still take it.
    ASSERT_NO_FATAL_FAILURE(src.Stop());
    ASSERT_EQ(db_start("killrestart", src.file.c_str(), with_log(src.log), "NO", DB_RUN_NORMAL, &src.db), DB_START_OK);
    ASSERT_FALSE(fileset_find(src.db, 1) && fileset_find(src.db, 1)->is_open()) << "the start opened the dbspace";
    const std::string dev = src.dir + "/dev", out = src.dir + "/restored", catalog = src.dir + "/catalog";
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(catalog.c_str(), 0700), 0);
    const std::string weird = "it's \"x\"; drop table kr_rows; --.dbs";
    in_session(src.db, [&](Session &s) {
        ASSERT_EQ(run_backup_text(s, "BACKUP DATABASE TO " + sql_text(dev)).entry, 715);
        const Outcome system = run_backup_text(s, "RESTORE DATABASE " + sql_text(out + "/kr.odb") + " FROM " +
                                                      sql_text(dev) + " RENAME system TO 'x.db'");
        EXPECT_EQ(system.entry, int(ERR_RESTORE_TARGET));
        EXPECT_EQ(system.param, "system");
        const Outcome r = run_backup_text(s, "RESTORE DATABASE " + sql_text(out + "/kr.odb") + " FROM " + sql_text(dev) +
                                                 " RENAME \"space one\" TO " + sql_text(weird));
        EXPECT_EQ(r.entry, 715) << r.param;
        const Outcome c = run_backup_text(s, "RESTORE DATABASE " + sql_text(catalog + "/kr.odb") + " FROM " +
                                                 sql_text(dev) + " CATALOG ONLY");
        EXPECT_EQ(c.entry, 715) << c.param;
    });
    ASSERT_NO_FATAL_FAILURE(src.Stop());
    EXPECT_EQ(names_in(out), (std::set<std::string>{"kr.odb", "kr.log", weird}));
    EXPECT_EQ(pages_of(out + "/" + weird), pages_of(space));
    EXPECT_TRUE(names_in(catalog).empty());
    std::vector<BackupHistoryEntry> lines;
    ASSERT_TRUE(ov_read_backup_history(&lines));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].operation, "RESTORE");
    EXPECT_EQ(lines[2].operation, "RESTORE");
    // The source still names its own dbspace file; the copy the new one.
    Database *db = nullptr;
    ASSERT_EQ(db_start("restored", (out + "/kr.odb").c_str(), with_log(out + "/kr.log"), "NO", DB_RUN_NORMAL, &db),
              DB_START_OK);
    in_session(db, [&](Session &) {
        SysfileCursor row(db, uint16_t(1));
        ASSERT_NE(row.FileName(), nullptr);
        EXPECT_EQ(std::string(row.FileName()), out + "/" + weird);
        EXPECT_EQ(std::string(row.DbspaceName() ? row.DbspaceName() : ""), "space one");
        TableDef *t = the_table();
        ASSERT_NE(t, nullptr) << "the table is gone: the name ran as a statement";
        EXPECT_EQ(read_rows(t, nullptr).size(), 20u);
        t->Release();
    });
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();
    const CheckResult check = check_in_fresh_process(out + "/kr.odb", out + "/kr.log", src.dir + "/check.out");
    ASSERT_TRUE(check.started && check.valid) << check.failure;
    EXPECT_EQ(std::count(check.rows.begin(), check.rows.end(), '\n'), 20);
    if (old)
        setenv("OVLOGDIR", saved.c_str(), 1);
    else
        unsetenv("OVLOGDIR");
    backup_set_library_dirs(nullptr);
}

// A quiet database's image copy beside its source right after the copy
// (nothing has changed the source since the copy's checkpoint), compared by
// `cmp`: the copy of the log is its source byte for byte over the copy's
// length (the source may hold empty pages beyond it); the main file's copy
// differs only in its header (page 0: the backup copy mark, the counter the
// copy is stamped with, the page's check) and in page 5 (the copy names an
// empty checkpoint log), and it ends at the checkpoint's page count, before
// the checkpoint log pages the source keeps beyond.
TEST(KillRestart, AQuietImageCopyIsItsSourcePageForPage) {
    StartedCopySource src;
    ASSERT_NO_FATAL_FAILURE(src.Start("quiet copy"));
    ASSERT_NO_FATAL_FAILURE(src.Insert(1, 200));
    const std::string copy = src.dir + "/copy";
    std::vector<std::string> targets;
    in_session(src.db, [&](Session &) {
        BackupParameters p;
        p.mode = BACKUP_MODE_IMAGE;
        p.target = copy;
        EXPECT_TRUE(backup_image_copy(src.db, p, &targets)) << err_current_index();
    });
    const uint64_t checkpoint_pages = fileset_find(src.db, 0)->checkpoint_page_count();
    // Compared while the database still runs: its stop's checkpoint would
    // change the source.
    const std::string log = src.dir + "/kr.log", log_copy = copy + "/kr.log";
    ASSERT_GT(pages_of(log_copy), 0u);
    ASSERT_LE(pages_of(log_copy), pages_of(log));
    const std::string log_bytes = std::to_string(pages_of(log_copy) * 4096);
    std::string out;
    EXPECT_EQ(run_program({"cmp", "-n", log_bytes, log, log_copy}, &out), 0) << out;
    const std::string main = src.dir + "/kr.odb", main_copy = copy + "/kr.odb";
    EXPECT_EQ(pages_of(main_copy), checkpoint_pages);
    ASSERT_LE(pages_of(main_copy), pages_of(main));
    out.clear();
    const std::string main_bytes = std::to_string(pages_of(main_copy) * 4096);
    EXPECT_EQ(run_program({"cmp", "-l", "-n", main_bytes, main, main_copy}, &out), 1) << "the copy carries no mark";
    std::set<uint64_t> pages;
    std::istringstream in(out);
    uint64_t at = 0;
    std::string a, b;
    while (in >> at >> a >> b) pages.insert((at - 1) / 4096);
    EXPECT_EQ(pages, (std::set<uint64_t>{0, 5})) << out.substr(0, 2000);
    ASSERT_NO_FATAL_FAILURE(src.Stop());
}

// BACKUP ... DIRECTORY '' TRANSACTION LOG ONLY TRANSACTION LOG TRUNCATE:
// nothing is copied (no file appears in the working directory), the log is
// restarted with the old one deleted, the history line names an empty
// target, and the database, committing on, starts again with every row.
TEST(KillRestart, ALogOnlyTruncateIntoNoDirectoryCopiesNothing) {
    StartedCopySource src;
    ASSERT_NO_FATAL_FAILURE(src.Start("log only truncate"));
    const std::string logdir = src.dir + "/logdir";
    ASSERT_EQ(mkdir(logdir.c_str(), 0700), 0);
    const char *old = getenv("OVLOGDIR");
    const std::string saved = old ? old : "";
    setenv("OVLOGDIR", logdir.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(src.Insert(1, 30));
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::set<std::string> before = names_in(cwd);
    in_session(src.db, [&](Session &s) {
        const Outcome o =
            run_backup_text(s, "BACKUP DATABASE DIRECTORY '' TRANSACTION LOG ONLY TRANSACTION LOG TRUNCATE");
        EXPECT_EQ(o.entry, 715) << o.param;
    });
    EXPECT_EQ(names_in(cwd), before) << "a backup into no directory wrote a file";
    std::set<std::string> live = names_in(src.dir);
    EXPECT_EQ(live, (std::set<std::string>{"kr.odb", "kr.log", "logdir"})) << "the truncated log is kept";
    std::vector<BackupHistoryEntry> lines;
    ASSERT_TRUE(ov_read_backup_history(&lines));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].kind, "LGFO");
    EXPECT_EQ(lines[0].target, "");
    ASSERT_NO_FATAL_FAILURE(src.Insert(31, 35));
    ASSERT_NO_FATAL_FAILURE(src.Stop());
    const CheckResult r = check_in_fresh_process(src.file, src.log, src.dir + "/check.out");
    ASSERT_TRUE(r.started && r.valid) << r.failure;
    EXPECT_EQ(std::count(r.rows.begin(), r.rows.end(), '\n'), 35);
    if (old)
        setenv("OVLOGDIR", saved.c_str(), 1);
    else
        unsetenv("OVLOGDIR");
}

// The backup-size hook hears of image backups above 5 GiB only (with
// CHECKPOINT LOG AUTO and no WAIT BEFORE START): the total is the open
// files' pages, the log's alone for TRANSACTION LOG ONLY and none of the
// log's for DBFILE ONLY.
std::vector<uint64_t> g_announced;
void note_backup_size(Database *, uint64_t total) { g_announced.push_back(total); }

TEST(BackupJob, OnlyTotalsAbove5GiBAreAnnouncedToTheBackupSizeHook) {
    StartedCopySource src;
    ASSERT_NO_FATAL_FAILURE(src.Start("backup size hook"));
    ASSERT_NO_FATAL_FAILURE(src.Insert(1, 20));
    g_announced.clear();
    EXPECT_FALSE(backup_announce_size(src.db, 6ull << 30)) << "told with no hook";
    src.db->logs.backup_size_hook = &note_backup_size;
    in_session(src.db, [&](Session &s) {
        EXPECT_EQ(run_backup_text(s, "BACKUP DATABASE DIRECTORY " + sql_text(src.dir + "/copy")).entry, 715);
    });
    EXPECT_TRUE(g_announced.empty()) << "a small backup was announced";
    const uint64_t all = backup_image_total_bytes(src.db, BACKUP_KIND_FULL);
    const uint64_t files = backup_image_total_bytes(src.db, BACKUP_KIND_DBFILES);
    const uint64_t log = backup_image_total_bytes(src.db, BACKUP_KIND_LOG_ONLY);
    EXPECT_GT(files, 0u);
    EXPECT_GT(log, 0u);
    EXPECT_EQ(all, files + log);
    EXPECT_EQ(files % 4096, 0u);
    EXPECT_FALSE(backup_announce_size(src.db, BACKUP_SIZE_ANNOUNCED_ABOVE));
    EXPECT_TRUE(backup_announce_size(src.db, BACKUP_SIZE_ANNOUNCED_ABOVE + 1));
    EXPECT_EQ(g_announced, std::vector<uint64_t>{BACKUP_SIZE_ANNOUNCED_ABOVE + 1});
    src.db->logs.backup_size_hook = nullptr;
    ASSERT_NO_FATAL_FAILURE(src.Stop());
}

// The targets of an image backup: a plain file of a target's name is
// replaced (the copy owner-only), ON EXISTING ERROR refuses it (170 with
// the path), and a symbolic link at a target is refused with 170 whatever
// the options, the file it points at left as it was.
TEST(KillRestart, AnImageBackupReplacesAPlainTargetAndRefusesALink) {
    StartedCopySource src;
    ASSERT_NO_FATAL_FAILURE(src.Start("image targets"));
    ASSERT_NO_FATAL_FAILURE(src.Insert(1, 10));
    const std::string copy = src.dir + "/copy", precious = src.dir + "/precious";
    ASSERT_EQ(mkdir(copy.c_str(), 0700), 0);
    write_file(copy + "/kr.odb", "old copy");
    ASSERT_EQ(chmod((copy + "/kr.odb").c_str(), 0444), 0);
    write_file(precious, "keep");
    in_session(src.db, [&](Session &s) {
        const Outcome refused =
            run_backup_text(s, "BACKUP DATABASE DIRECTORY " + sql_text(copy) + " ON EXISTING ERROR HISTORY OFF");
        EXPECT_EQ(refused.entry, int(ERR_BACKUP_TARGET_EXISTS));
        EXPECT_EQ(refused.param, copy + "/kr.odb");
        EXPECT_EQ(read_file(copy + "/kr.odb"), "old copy");
        EXPECT_EQ(run_backup_text(s, "BACKUP DATABASE DIRECTORY " + sql_text(copy) + " HISTORY OFF").entry, 715);
        struct stat st;
        ASSERT_EQ(stat((copy + "/kr.odb").c_str(), &st), 0);
        EXPECT_GT(st.st_size, 4096);
        for (const std::string &n : names_in(copy)) {
            ASSERT_EQ(stat((copy + "/" + n).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << n << ": a copy readable by others";
        }
        ASSERT_EQ(unlink((copy + "/kr.log").c_str()), 0);
        ASSERT_EQ(symlink(precious.c_str(), (copy + "/kr.log").c_str()), 0);
        const Outcome link = run_backup_text(s, "BACKUP DATABASE DIRECTORY " + sql_text(copy) + " HISTORY OFF");
        EXPECT_EQ(link.entry, int(ERR_BACKUP_TARGET_EXISTS));
        EXPECT_EQ(link.param, copy + "/kr.log");
    });
    EXPECT_EQ(read_file(precious), "keep");
    struct stat st;
    ASSERT_EQ(lstat((copy + "/kr.log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
    ASSERT_NO_FATAL_FAILURE(src.Stop());
}

// A client-mode job (a backup the client drives): no writer, the runs
// taken off the queue by the caller as a request handler would, each
// buffer given back; the runs hand out every page of the main file and of
// the log once, equal to the quiet database's files (but the header and
// page 5, which the copy keeps of its own), in runs of at most the client's
// block; the queue ends once the readers did. Ending the backup on the
// connection stops a job whose client took one run and no more (its
// readers waiting for room) and frees it.
TEST(BackupJob, AClientModeJobHandsOutEveryPageOnceAndItsEndStopsItsReaders) {
    StartedCopySource src;
    ASSERT_NO_FATAL_FAILURE(src.Start("client mode"));
    ASSERT_NO_FATAL_FAILURE(src.Insert(1, 300));
    const uint32_t ps = src.db->page_size;
    in_session(src.db, [&](Session &s) {
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round ? "ended early" : "taken whole");
            std::vector<uint8_t> header(ps), info(ps);
            int begun = 0;
            ASSERT_EQ(db_checkpoint_then([&] {
                          begun = backup_begin_copy(src.db, header.data());
                          return true;
                      }),
                      int(ERR_SUCCESS));
            ASSERT_EQ(begun, 1);
            ASSERT_TRUE(conn_begin_backup(s.c));
            auto *job = new BackupJob(src.db);
            job->client_block_pages = round ? 1 : 5;
            IDatabaseFile *main = fileset_find(src.db, 0);
            const uint32_t main_pages = main->checkpoint_page_count();
            ASSERT_NE(job->AddTarget(0, main, main_pages, ""), nullptr);
            ASSERT_NE(job->AddTarget(BACKUP_FILE_TRANSACTION_LOG, nullptr, 0, ""), nullptr);
            job->main_header = header.data();
            job->info_page = info.data();
            s.c->backup_job = job;
            ASSERT_TRUE(job->StartClient()) << err_current_index();
            EXPECT_EQ(job->writer_count(), 0u);
            EXPECT_EQ(job->pages_per_buffer(), round ? 1u : 5u);
            std::map<uint32_t, std::string> got;
            std::map<uint32_t, std::vector<int>> times;
            BackupRun run;
            bool stopped_early = false;
            while (job->NextRun(&run)) {
                EXPECT_LE(run.bytes, job->pages_per_buffer() * ps);
                EXPECT_EQ(run.bytes % ps, 0u);
                std::string &f = got[run.file];
                const size_t at = size_t(run.first_page) * ps;
                if (f.size() < at + run.bytes) f.resize(at + run.bytes);
                memcpy(&f[at], run.buffer, run.bytes);
                std::vector<int> &t = times[run.file];
                if (t.size() < run.first_page + run.bytes / ps) t.resize(run.first_page + run.bytes / ps);
                for (uint32_t k = 0; k < run.bytes / ps; ++k) ++t[run.first_page + k];
                if (round == 1) {
                    // The client stops here: the run is not even given back.
                    stopped_early = true;
                    break;
                }
                job->GiveBack(run.buffer);
            }
            if (round == 1) {
                EXPECT_TRUE(stopped_early);
                conn_end_backup(s.c);
                EXPECT_EQ(s.c->backup_job, nullptr);
                EXPECT_EQ(s.c->backup_in_progress, 0);
                backup_end(src.db);
                continue;
            }
            EXPECT_TRUE(job->FinishClient()) << err_current_index();
            backup_end(src.db);
            conn_end_backup(s.c);
            EXPECT_EQ(s.c->backup_job, nullptr);
            // Compared while the database runs quietly (its stop would
            // change the files).
            const std::string main_file = read_file(src.file), log_file = read_file(src.log);
            // The main file is read to its end, which may lie past the
            // checkpoint's count (the checkpoint log's area above it).
            ASSERT_GE(got[0].size(), size_t(main_pages) * ps);
            ASSERT_LE(got[0].size(), main_file.size());
            for (uint32_t pg = 1; pg < got[0].size() / ps; ++pg) {
                EXPECT_EQ(times[0][pg], 1) << "main page " << pg;
                if (pg == 5) continue;
                EXPECT_EQ(memcmp(got[0].data() + size_t(pg) * ps, main_file.data() + size_t(pg) * ps, ps), 0)
                    << "main page " << pg;
            }
            ASSERT_GT(got[13].size(), 0u);
            ASSERT_LE(got[13].size(), log_file.size());
            for (size_t pg = 1; pg < times[13].size(); ++pg) EXPECT_EQ(times[13][pg], 1) << "log page " << pg;
            EXPECT_TRUE(got[13].compare(ps, got[13].size() - ps, log_file, ps, got[13].size() - ps) == 0)
                << "the log's runs differ from the log";
        }
    });
    ASSERT_NO_FATAL_FAILURE(src.Stop());
}

// ---- kills during a backup or a restore ----

// The child: starts the database, stalls at the ORV_KR_AT-th write into
// the image copy's folder (reporting 'b'), or runs the archive backup or
// the RESTORE whose device stalls (the test library reports 's'); it is
// killed there.
std::atomic<int> g_stall_at{0}, g_stall_writes{0};
std::atomic<int64_t> g_stall_offset{-1};
std::string g_stall_prefix;
int g_stall_fd = -1;
// At the ORV_KR_AT-th write into the folder, or (ORV_KR_OFFSET) at the
// first single-page write at that offset: the main file's page 5, written
// once every run and the log are copied and before the repair.
int stall_copy_writes(int op, const OSFile *f, uint64_t offset, uint32_t length) {
    if (op != OSF_FAULT_WRITE || !f->name || strncmp(f->name, g_stall_prefix.c_str(), g_stall_prefix.size()) != 0)
        return 0;
    const bool at_offset = g_stall_offset.load() >= 0 && offset == uint64_t(g_stall_offset.load()) && length == 4096;
    if (at_offset || ++g_stall_writes == g_stall_at.load()) {
        if (write(g_stall_fd, "b", 1) != 1) _exit(9);
        for (;;) pause();
    }
    return 0;
}

TEST(KillRestartBackupChild, RunUntilKilled) {
    const char *file = getenv("ORV_KR_FILE");
    const char *fd_text = getenv("ORV_KR_FD");
    if (!file || !fd_text) GTEST_SKIP() << "run by the kill tests only";
    backup_set_library_dirs(ORV_KML_TEST_DIR);
    auto_checkpoint_set_enabled(false);
    const std::string what = getenv("ORV_KR_WHAT"), text = getenv("ORV_KR_TEXT");
    g_stall_fd = atoi(fd_text);
    setenv("KML_TEST_STALL_FD", fd_text, 1);
    if (what == "hold") {
        // Holds a scratch folder of the database's naming with a file in
        // it, as a running archive backup does, until killed.
        std::string path;
        int fd = -1;
        const std::string f = file;
        if (!backup_scratch_make_dir(f.substr(0, f.rfind('/')), backup_scratch_archive_prefix("kr.odb"), &path, &fd))
            _exit(4);
        const int inside = open((path + "/kr.odb").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (inside < 0 || write(inside, "x", 1) != 1) _exit(5);
        if (write(g_stall_fd, "h", 1) != 1) _exit(9);
        for (;;) pause();
    }
    Database *db = nullptr;
    if (db_start("killrestart", file, with_log(getenv("ORV_KR_LOG")), "NO", DB_RUN_NORMAL, &db) != DB_START_OK) _exit(3);
    if (what == "image") {
        g_stall_prefix = getenv("ORV_KR_PREFIX");
        g_stall_at = atoi(getenv("ORV_KR_AT"));
        if (const char *o = getenv("ORV_KR_OFFSET")) g_stall_offset = atoll(o);
        osf_fault_hook = &stall_copy_writes;
    }
    in_session(db, [&](Session &s) { run_backup_text(s, text); });
    // Ended without stalling: the parent is told so.
    if (write(g_stall_fd, "d", 1) != 1) _exit(9);
    for (;;) pause();
}

// Kills during a backup or a restore, at a point the child reports: the
// original database starts with every row; an image copy cut short does
// not start (its header is written last); an archive cut short is refused
// by RESTORE, which leaves nothing at its target; a RESTORE cut short
// leaves no file under a target name (only its hidden work files), and a
// RESTORE run again afterwards gives a database that starts with every
// row.
TEST(KillRestart, AKillDuringBackupOrRestoreLeavesTheOriginalAndNoHalfDatabase) {
    backup_set_library_dirs(ORV_KML_TEST_DIR);
    StartedCopySource src;
    ASSERT_NO_FATAL_FAILURE(src.Start("backup kills"));
    ASSERT_NO_FATAL_FAILURE(src.Insert(1, 300));
    const std::string good = src.dir + "/good dev";
    in_session(src.db, [&](Session &s) {
        ASSERT_EQ(run_backup_text(s, "BACKUP DATABASE TO " + sql_text(good) + " HISTORY OFF").entry, 715);
    });
    ASSERT_NO_FATAL_FAILURE(src.Stop());
    const std::vector<std::string> base = {"ORV_KR_FILE=" + src.file, "ORV_KR_LOG=" + src.log};
    auto original_whole = [&] {
        const CheckResult r = check_in_fresh_process(src.file, src.log, src.dir + "/check.out");
        ASSERT_TRUE(r.started && r.valid) << r.failure;
        EXPECT_EQ(std::count(r.rows.begin(), r.rows.end(), '\n'), 300);
    };
    // An image backup killed at its first write into the main file's copy
    // (a run of pages), once every page and the log are copied at the write
    // of the main file's page 5 before the repair (the copy's pages then
    // hold changes its checkpoint does not account for), and at the write
    // of the header, after every other page of the copy is durable.
    struct Kill {
        const char *name;
        int at;
        int64_t offset;
    };
    for (const Kill &k : {Kill{"first run", 1, -1}, Kill{"page 5", 0, 5 * 4096}, Kill{"header", 0, 0}}) {
        SCOPED_TRACE(std::string("image backup killed at its write of the ") + k.name);
        const std::string copy = src.dir + "/copy " + k.name;
        std::vector<std::string> env = base;
        env.push_back("ORV_KR_WHAT=image");
        env.push_back("ORV_KR_TEXT=BACKUP DATABASE DIRECTORY " + sql_text(copy));
        env.push_back("ORV_KR_PREFIX=" + copy + "/kr.odb");
        env.push_back("ORV_KR_AT=" + std::to_string(k.at));
        if (k.offset >= 0) env.push_back("ORV_KR_OFFSET=" + std::to_string(k.offset));
        ASSERT_NO_FATAL_FAILURE(run_until_report_then_kill("KillRestartBackupChild.RunUntilKilled", "ORV_KR_FD", env, 'b', nullptr));
        ASSERT_NO_FATAL_FAILURE(original_whole());
        const CheckResult r = check_in_fresh_process(copy + "/kr.odb", copy + "/kr.log", src.dir + "/copy.out");
        EXPECT_FALSE(r.started) << "an image copy cut short started as if whole";
    }
    // An archive backup killed at its seventh device write (a page run).
    const std::string cut = src.dir + "/cut dev", out = src.dir + "/restored";
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    {
        SCOPED_TRACE("archive backup killed");
        std::vector<std::string> env = base;
        env.push_back("ORV_KR_WHAT=archive");
        env.push_back("ORV_KR_TEXT=BACKUP DATABASE TO " + sql_text(cut + "?stall_write=7"));
        ASSERT_NO_FATAL_FAILURE(run_until_report_then_kill("KillRestartBackupChild.RunUntilKilled", "ORV_KR_FD", env, 's', nullptr));
        ASSERT_NO_FATAL_FAILURE(original_whole());
    }
    // A RESTORE killed at its eighth device read (a block of pages).
    {
        SCOPED_TRACE("restore killed");
        std::vector<std::string> env = base;
        env.push_back("ORV_KR_WHAT=restore");
        env.push_back("ORV_KR_TEXT=RESTORE DATABASE " + sql_text(out + "/kr.odb") + " FROM " +
                      sql_text(good + "?stall_read=8"));
        ASSERT_NO_FATAL_FAILURE(run_until_report_then_kill("KillRestartBackupChild.RunUntilKilled", "ORV_KR_FD", env, 's', nullptr));
        for (const std::string &n : names_in(out)) EXPECT_EQ(n[0], '.') << "a RESTORE cut short left " << n;
        const CheckResult r = check_in_fresh_process(out + "/kr.odb", out + "/kr.log", src.dir + "/restored.out");
        EXPECT_FALSE(r.started) << "a RESTORE cut short left a database that starts";
        ASSERT_NO_FATAL_FAILURE(original_whole());
    }
    // The cut archive is refused; RESTORE of the good one afterwards works.
    ASSERT_EQ(db_start("killrestart", src.file.c_str(), with_log(src.log), "NO", DB_RUN_NORMAL, &src.db), DB_START_OK);
    in_session(src.db, [&](Session &s) {
        const Outcome o = run_backup_text(s, "RESTORE DATABASE " + sql_text(out + "/kr.odb") + " FROM " + sql_text(cut));
        EXPECT_NE(o.entry, 715) << "a cut archive was restored";
        for (const std::string &n : names_in(out)) EXPECT_EQ(n[0], '.') << "a refused RESTORE left " << n;
        const Outcome again = run_backup_text(s, "RESTORE DATABASE " + sql_text(out + "/kr.odb") + " FROM " + sql_text(good));
        EXPECT_EQ(again.entry, 715) << again.param;
    });
    ASSERT_NO_FATAL_FAILURE(src.Stop());
    const CheckResult r = check_in_fresh_process(out + "/kr.odb", out + "/kr.log", src.dir + "/restored.out");
    ASSERT_TRUE(r.started && r.valid) << r.failure;
    EXPECT_EQ(std::count(r.rows.begin(), r.rows.end(), '\n'), 300);
    backup_set_library_dirs(nullptr);
}

// The names in a directory that begin with a prefix.
std::set<std::string> names_with(const std::string &dir, const std::string &prefix) {
    std::set<std::string> out;
    for (const std::string &n : names_in(dir))
        if (n.compare(0, prefix.size(), prefix) == 0) out.insert(n);
    return out;
}

// A child that holds a scratch folder of the database's naming (with a
// file in it) as a running archive backup does; alive until Kill.
struct ScratchHolder {
    PipedChild child;
    void Start(const std::string &file) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        child.pid = spawn_child("KillRestartBackupChild.RunUntilKilled",
                                {"ORV_KR_FILE=" + file, "ORV_KR_WHAT=hold", "ORV_KR_TEXT=", "ORV_KR_FD=" + std::to_string(fds[1])});
        close(fds[1]);
        child.from_child = fds[0];
        ASSERT_GT(child.pid, 0);
        pollfd p{fds[0], POLLIN, 0};
        char ch = 0;
        ASSERT_EQ(poll(&p, 1, 120000), 1);
        ASSERT_EQ(read(fds[0], &ch, 1), 1);
        ASSERT_EQ(ch, 'h');
    }
    void Kill() {
        if (child.pid <= 0) return;
        int status = 0;
        EXPECT_EQ(kill_and_reap(&child, &status), child.pid);
        close_child_pipe(&child);
        child.pid = -1;
    }
    ~ScratchHolder() { Kill(); }
};

// The work files a SIGKILL leaves: an archive backup killed once its copy
// is made leaves its hidden scratch folder (a whole copy of the database)
// beside the database file, and the next start of the database removes it;
// a RESTORE killed mid-way leaves hidden files beside its targets, and the
// next RESTORE into them removes them. Only what no live process holds is
// removed: beside a folder that a killed process held, one held by a live
// process stays through an archive backup (which removes the other) and
// goes at the next backup once its holder is killed too.
TEST(KillRestart, WorkFilesAKilledBackupOrRestoreLeftAreRemovedByTheNextOne) {
    backup_set_library_dirs(ORV_KML_TEST_DIR);
    StartedCopySource src;
    ASSERT_NO_FATAL_FAILURE(src.Start("backup leftovers"));
    ASSERT_NO_FATAL_FAILURE(src.Insert(1, 200));
    const std::string good = src.dir + "/good dev", scratch = backup_scratch_archive_prefix("kr.odb");
    in_session(src.db, [&](Session &s) {
        ASSERT_EQ(run_backup_text(s, "BACKUP DATABASE TO " + sql_text(good) + " HISTORY OFF").entry, 715);
    });
    EXPECT_TRUE(names_with(src.dir, scratch).empty()) << "a backup that ended left its scratch folder";
    ASSERT_NO_FATAL_FAILURE(src.Stop());
    const std::vector<std::string> base = {"ORV_KR_FILE=" + src.file, "ORV_KR_LOG=" + src.log};
    {
        SCOPED_TRACE("archive backup killed, then a start");
        std::vector<std::string> env = base;
        env.push_back("ORV_KR_WHAT=archive");
        env.push_back("ORV_KR_TEXT=BACKUP DATABASE TO " + sql_text(src.dir + "/cut dev?stall_write=7"));
        ASSERT_NO_FATAL_FAILURE(run_until_report_then_kill("KillRestartBackupChild.RunUntilKilled", "ORV_KR_FD", env, 's', nullptr));
        const std::set<std::string> left = names_with(src.dir, scratch);
        ASSERT_EQ(left.size(), 1u) << "the killed backup's scratch folder is not there to be removed";
        EXPECT_FALSE(names_in(src.dir + "/" + *left.begin()).empty());
        ASSERT_EQ(db_start("killrestart", src.file.c_str(), with_log(src.log), "NO", DB_RUN_NORMAL, &src.db), DB_START_OK);
        EXPECT_TRUE(names_with(src.dir, scratch).empty()) << "the start left the killed backup's scratch folder";
    }
    {
        SCOPED_TRACE("a dead and a live holder, then archive backups");
        ScratchHolder dead, live;
        ASSERT_NO_FATAL_FAILURE(dead.Start(src.file));
        const std::set<std::string> first = names_with(src.dir, scratch);
        dead.Kill();
        ASSERT_NO_FATAL_FAILURE(live.Start(src.file));
        std::set<std::string> held = names_with(src.dir, scratch);
        for (const std::string &n : first) held.erase(n);
        ASSERT_EQ(first.size(), 1u);
        ASSERT_EQ(held.size(), 1u);
        in_session(src.db, [&](Session &s) {
            ASSERT_EQ(run_backup_text(s, "BACKUP DATABASE TO " + sql_text(good) + " HISTORY OFF").entry, 715);
        });
        EXPECT_EQ(names_with(src.dir, scratch), held) << "the dead holder's folder should go, the live one's stay";
        EXPECT_EQ(names_in(src.dir + "/" + *held.begin()), (std::set<std::string>{"kr.odb"}));
        live.Kill();
        in_session(src.db, [&](Session &s) {
            ASSERT_EQ(run_backup_text(s, "BACKUP DATABASE TO " + sql_text(good) + " HISTORY OFF").entry, 715);
        });
        EXPECT_TRUE(names_with(src.dir, scratch).empty()) << "a folder whose holder was killed stayed";
    }
    ASSERT_NO_FATAL_FAILURE(src.Stop());
    const std::string out = src.dir + "/restored";
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    {
        SCOPED_TRACE("restore killed, then a restore");
        std::vector<std::string> env = base;
        env.push_back("ORV_KR_WHAT=restore");
        env.push_back("ORV_KR_TEXT=RESTORE DATABASE " + sql_text(out + "/kr.odb") + " FROM " +
                      sql_text(good + "?stall_read=8"));
        ASSERT_NO_FATAL_FAILURE(run_until_report_then_kill("KillRestartBackupChild.RunUntilKilled", "ORV_KR_FD", env, 's', nullptr));
        const std::set<std::string> left = hidden_in(out);
        ASSERT_FALSE(left.empty()) << "the killed RESTORE left no hidden file to remove";
        for (const std::string &n : left) EXPECT_EQ(n.find(".restore-") != std::string::npos, true) << n;
        ASSERT_EQ(db_start("killrestart", src.file.c_str(), with_log(src.log), "NO", DB_RUN_NORMAL, &src.db), DB_START_OK);
        in_session(src.db, [&](Session &s) {
            const Outcome o = run_backup_text(s, "RESTORE DATABASE " + sql_text(out + "/kr.odb") + " FROM " + sql_text(good));
            EXPECT_EQ(o.entry, 715) << o.param;
        });
        EXPECT_TRUE(hidden_in(out).empty()) << "the next RESTORE left the killed one's hidden files";
        ASSERT_NO_FATAL_FAILURE(src.Stop());
    }
    const CheckResult r = check_in_fresh_process(out + "/kr.odb", out + "/kr.log", src.dir + "/restored.out");
    ASSERT_TRUE(r.started && r.valid) << r.failure;
    EXPECT_EQ(std::count(r.rows.begin(), r.rows.end(), '\n'), 200);
    backup_set_library_dirs(nullptr);
}

// ---- randomized kill cycles: several connections, kills anywhere ----
//
// CrashCycles.CommittedWorkSurvivesKillsAnywhere: a workload child runs
// three connections at once on the table (each on ids of its own, so no
// two wait for each other's rows, all on the same pages, trees and log),
// with inserts, updates and deletes of values of 20 to 9000 bytes,
// savepoints and rollbacks to them, commits, delayed commits and
// rollbacks, a task forcing checkpoints at random times and the automatic
// checkpoints. Before a commit the connection writes what the commit
// changes to a side file (a line, fdatasync'd), and after the commit
// returned it writes that it did; checkpoints are written there the same
// way. The parent kills the child with SIGKILL at random: while its db_start
// recovers, at a random moment of the work, right after a commit returned,
// or inside a checkpoint. Each child checks the database its db_start
// recovered before it works (the rows, one cleaner run, every index and the
// table validated) and writes what it found; the parent compares the rows
// with the side file: every commit that returned is there, no rolled-back
// or unfinished change is; the transaction in flight at the kill, and a
// delayed commit nothing made durable since, may be there or not, but a
// connection's transactions only ever survive as a prefix in their order.
// The last check runs in a fresh process after a clean stop.
// ORV_CRASH_CYCLES sets the kills (40), ORV_CRASH_SEED the seed (printed
// with every failure; by default one from the clock and the shard number
// ORV_CRASH_SHARD, so shards started at once differ).

// The workload's connections (ORV_CRASH_CONNECTIONS, 3 by default).
int cycle_connections() {
    const char *text = getenv("ORV_CRASH_CONNECTIONS");
    const int n = text ? atoi(text) : 3;
    return n >= 1 && n <= 9 ? n : 3;
}
constexpr int32_t kIdsPerConnection = 40;
const uint32_t kCycleLengths[] = {20, 200, 1500, 3000, 6000, 9000};

int32_t connection_of(int32_t id) { return id / 1000; }

Row cycle_row(int32_t id, uint32_t version, uint32_t length) {
    return Row{id * 1000 + int32_t(version % 1000), int32_t(version % 7), value_of(uint32_t(id) * 7919u + version, length)};
}

// One row as the checker writes it, without the end of line.
std::string row_line(int32_t id, const Row &r) {
    std::string line = rows_text(Rows{{id, r}});
    line.pop_back();
    return line;
}

// The side file: lines appended whole and made durable one by one.
struct SideFile {
    int fd = -1;
    std::mutex lock;
    void put(const std::string &line) {
        std::lock_guard<std::mutex> hold(lock);
        const std::string text = line + "\n";
        if (write(fd, text.data(), text.size()) != ssize_t(text.size()) || fdatasync(fd) != 0) _exit(20);
    }
};

uint64_t clock_ms_now() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// A step of the workload that failed ends the child with its code, the
// request's error on its output.
thread_local std::string g_cycle_step;
[[noreturn]] void cycle_failed(int code, int conn, const Session &s) {
    std::string params = " at " + g_cycle_step;
    for (int i = 0; i < 4; ++i)
        if (const char *p = req_error_param(&s.req.error, i)) params += std::string(" [") + p + "]";
    fprintf(stderr, "connection %d: step %d failed with error %d%s\n", conn, code, err_pending() ? err_current_index() : 0,
            params.c_str());
    fflush(stderr);
    _exit(code);
}

// One connection of the workload child: transactions on its own ids until
// the kill, from its rows where the child found them (where).
void cycle_connection(Database *db, int conn, uint32_t seed, uint32_t cycle, SideFile *side, int fd,
                      std::map<int32_t, a_row_id> where) {
    if (!wrk_attach_database(db, 1u << DB_STATE_RUNNING)) _exit(4);
    Session s(db);
    TableDef *t = the_table();
    if (!t) _exit(5);
    Writer w(s, t);
    std::mt19937 rng(seed * 31u + uint32_t(conn));
    struct Mark {
        UndoMark undo;
        std::map<int32_t, a_row_id> where;
        std::map<int32_t, std::optional<Row>> changes;
    };
    for (uint32_t n = 1;; ++n) {
        const std::string txn = std::to_string(cycle) + "." + std::to_string(n);
        const std::map<int32_t, a_row_id> committed_where = where;
        std::map<int32_t, std::optional<Row>> changes;
        std::optional<Mark> mark;
        const int ops = 1 + int(rng() % 6);
        for (int i = 0; i < ops; ++i) {
            const int32_t id = conn * 1000 + 1 + int32_t(rng() % kIdsPerConnection);
            const uint32_t length = kCycleLengths[rng() % (sizeof kCycleLengths / sizeof kCycleLengths[0])];
            s.begin();
            auto at = where.find(id);
            g_cycle_step = "id " + std::to_string(id) + (at == where.end() ? std::string(" new") : " rid " + std::to_string(at->second.page_index) + ":" + std::to_string(at->second.slot)) + " op " + std::to_string(i) + " txn " + txn;
            if (at == where.end()) {
                const Row r = cycle_row(id, 1 + rng() % 999, length);
                a_row_id rid;
                if (!w.insert(id, r, &rid)) cycle_failed(6, conn, s);
                where[id] = rid;
                changes[id] = r;
            } else if (rng() % 3 != 0) {
                const Row r = cycle_row(id, 1 + rng() % 999, length);
                if (!w.update(at->second, r)) cycle_failed(7, conn, s);
                changes[id] = r;
            } else {
                if (!w.remove(at->second)) cycle_failed(8, conn, s);
                where.erase(at);
                changes[id] = std::nullopt;
            }
            const uint32_t r = rng() % 8;
            if (r == 0 && !mark) {
                mark = Mark{s.c->undo_log->Position(), where, changes};
            } else if (r == 1 && mark) {
                UndoActions *actions = conn_undo_actions(s.c);
                if (!actions) cycle_failed(9, conn, s);
                undo_rollback_to(s.c, static_cast<RedoLog *>(db->logs.redo_log), &db->checkpoint_gate, mark->undo,
                                 *actions);
                if (err_pending()) cycle_failed(9, conn, s);
                where = mark->where;
                changes = mark->changes;
                mark.reset();
            }
        }
        const uint32_t end = rng() % 10;
        if (end < 3) {
            if (conn_rollback_work(s.c) != LOG_COMMIT_OK) cycle_failed(11, conn, s);
            where = committed_where;
            if (write(fd, "x", 1) != 1) _exit(13);
            continue;
        }
        const bool delayed = end < 5;
        std::string line = "P " + std::to_string(conn) + " " + txn;
        for (const auto &c : changes) {
            std::string text = c.second ? row_line(c.first, *c.second) : std::to_string(c.first) + " -";
            std::replace(text.begin(), text.end(), ' ', ',');
            line += " " + text;
        }
        side->put(line);
        if (write(fd, "C", 1) != 1) _exit(13);
        opt_set(&s.c->options, OPT_DELAYED_COMMITS, delayed ? 1 : 0);
        if (conn_commit_work(s.c) != LOG_COMMIT_OK) cycle_failed(10, conn, s);
        opt_set(&s.c->options, OPT_DELAYED_COMMITS, 0);
        side->put("A " + std::to_string(conn) + " " + txn + (delayed ? " delayed" : " now"));
        if (write(fd, "c", 1) != 1) _exit(13);
    }
}

// The checkpoint task of the workload child.
void cycle_checkpoints(Database *db, uint32_t seed, SideFile *side, int fd) {
    if (!wrk_attach_database(db, 1u << DB_STATE_RUNNING)) _exit(4);
    Session s(db);
    std::mt19937 rng(seed * 17u + 5u);
    for (uint32_t n = 1;; ++n) {
        tsk_sleep_ms(30 + rng() % 250);
        side->put("k " + std::to_string(n));
        if (write(fd, "k", 1) != 1) _exit(13);
        if (db_checkpoint(1, 0, 0, 1) != CKPT_DONE) _exit(12);
        side->put("K " + std::to_string(n));
        if (write(fd, "K", 1) != 1) _exit(13);
    }
}

// A kill can cut the write of a side-file line short; the next child drops
// that torn end before it appends (else its own first line would join it):
// what the line told is lost with it, which the model allows (a P line is
// written before its commit is tried, an A line after its commit returned
// leaves the commit in doubt, k and K lines only make commits durable).
bool drop_torn_line(const char *path) {
    FILE *in = fopen(path, "r");
    if (!in) return errno == ENOENT;
    long size = fseek(in, 0, SEEK_END) == 0 ? ftell(in) : -1;
    long keep = size;
    while (keep > 0 && fseek(in, keep - 1, SEEK_SET) == 0 && fgetc(in) != '\n') --keep;
    fclose(in);
    return size >= 0 && (keep == size || truncate(path, off_t(keep)) == 0);
}

TEST(CrashCyclesChild, RunUntilKilled) {
    const char *file = getenv("ORV_CC_FILE");
    const char *fd_text = getenv("ORV_CC_FD");
    if (!file || !fd_text) GTEST_SKIP() << "run by the kill tests only";
    const int fd = atoi(fd_text);
    const uint32_t seed = uint32_t(strtoul(getenv("ORV_CC_SEED"), nullptr, 10));
    const uint32_t cycle = uint32_t(strtoul(getenv("ORV_CC_CYCLE"), nullptr, 10));
    auto_checkpoint_set_enabled(true);
    if (write(fd, "b", 1) != 1) _exit(13);
    Database *db = nullptr;
    FILE *out = open_child_output(getenv("ORV_CC_OUT"));
    if (!out) _exit(14);
    const int started = db_start("killrestart", file, with_log(getenv("ORV_CC_LOG")), "NO", DB_RUN_NORMAL, &db);
    if (started != DB_START_OK) {
        fprintf(out, "refused (%d)\n", started);
        fclose(out);
        if (write(fd, "f", 1) != 1) _exit(13);
        _exit(3);
    }
    fprintf(out, "started\n");
    check_started(db, out);
    fprintf(out, "end %s\n", ::testing::Test::HasFailure() ? "invalid" : "valid");
    if (fclose(out) != 0) _exit(14);
    static SideFile side;
    if (!drop_torn_line(getenv("ORV_CC_SIDE"))) _exit(15);
    FILE *side_file = fopen(getenv("ORV_CC_SIDE"), "a");  // appends, made if missing
    if (!side_file) _exit(15);
    side.fd = fileno(side_file);
    // Where each connection's rows are, read before any connection works: a
    // read while the others work (no locks) could meet a row of theirs
    // twice, deleted behind the read and inserted again ahead of it.
    static std::map<int, std::map<int32_t, a_row_id>> rows_of;
    in_session(db, [&](Session &) {
        TableDef *t = the_table();
        ASSERT_NE(t, nullptr) << "the table is not there";
        std::map<int32_t, a_row_id> all;
        read_rows(t, &all);
        for (const auto &r : all) rows_of[connection_of(r.first)].insert(r);
        t->Release();
    });
    side.put("R " + std::to_string(cycle));
    if (write(fd, ::testing::Test::HasFailure() ? "f" : "r", 1) != 1) _exit(13);
    if (::testing::Test::HasFailure()) _exit(1);
    static std::vector<std::unique_ptr<Work>> works;
    for (int c = 1; c <= cycle_connections(); ++c)
        works.push_back(std::make_unique<Work>(
            [db, c, seed, cycle, fd] { cycle_connection(db, c, seed, cycle, &side, fd, rows_of[c]); }));
    works.push_back(std::make_unique<Work>([db, seed, fd] { cycle_checkpoints(db, seed, &side, fd); }));
    for (auto &w : works) tsk_queue_deferred_call(w.get());
    for (;;) pause();
}

// What the parent knows from the side file.
struct CycleModel {
    struct Txn {
        std::map<int32_t, std::string> changes;  // id -> row line, "" deleted
        size_t p_line = 0, a_line = 0;
        bool acknowledged = false, delayed = false;
    };
    std::map<int32_t, std::string> certain;  // id -> row line
    std::map<int, std::vector<Txn>> open;    // by connection, in order: not known durable
    std::map<std::string, size_t> checkpoint_begun;
    size_t lines = 0, offset = 0;
    uint32_t acknowledged = 0, in_doubt_kept = 0, in_doubt_lost = 0;

    void apply(std::map<int32_t, std::string> *rows, const Txn &t) {
        for (const auto &c : t.changes)
            if (c.second.empty())
                rows->erase(c.first);
            else
                (*rows)[c.first] = c.second;
    }
    // The connection's transactions up to and including the index are durable.
    void confirm(int conn, size_t upto) {
        std::vector<Txn> &list = open[conn];
        for (size_t i = 0; i <= upto && i < list.size(); ++i) apply(&certain, list[i]);
        list.erase(list.begin(), list.begin() + std::min(list.size(), upto + 1));
    }
    // Delayed commits that returned before the given line are durable.
    void confirm_before(size_t line) {
        for (auto &o : open) {
            size_t last = SIZE_MAX;
            for (size_t i = 0; i < o.second.size(); ++i)
                if (o.second[i].acknowledged && o.second[i].a_line < line) last = i;
            if (last != SIZE_MAX) confirm(o.first, last);
        }
    }
    // Reads the side file's new lines up to the marker "R <cycle>" (all of
    // them when stop is empty); answers whether the marker came.
    bool read(const std::string &path, const std::string &stop) {
        FILE *in = fopen(path.c_str(), "r");
        if (!in) return false;
        fseek(in, long(offset), SEEK_SET);
        char buffer[65536];
        bool found = false;
        while (fgets(buffer, sizeof buffer, in)) {
            std::string line(buffer);
            if (line.empty() || line.back() != '\n') break;  // torn by the kill
            offset += line.size();
            line.pop_back();
            ++lines;
            if (!stop.empty() && line == stop) {
                found = true;
                break;
            }
            std::vector<std::string> words;
            size_t at = 0;
            while (at <= line.size()) {
                size_t sp = line.find(' ', at);
                if (sp == std::string::npos) sp = line.size();
                words.push_back(line.substr(at, sp - at));
                at = sp + 1;
            }
            if (words[0] == "P") {
                Txn t;
                t.p_line = lines;
                for (size_t i = 3; i < words.size(); ++i) {
                    std::string w = words[i];
                    std::replace(w.begin(), w.end(), ',', ' ');
                    const int32_t id = int32_t(atoi(w.c_str()));
                    t.changes[id] = w.find(" -") != std::string::npos && w.size() == w.find(' ') + 2 ? "" : w;
                }
                open[atoi(words[1].c_str())].push_back(t);
            } else if (words[0] == "A") {
                const int conn = atoi(words[1].c_str());
                std::vector<Txn> &list = open[conn];
                EXPECT_FALSE(list.empty() || list.back().acknowledged) << "a commit answered that was not begun: " << line;
                if (list.empty()) continue;
                Txn &t = list.back();
                t.acknowledged = true;
                t.a_line = lines;
                t.delayed = words[3] == "delayed";
                ++acknowledged;
                if (!t.delayed) {
                    const size_t p = t.p_line;
                    confirm(conn, list.size() - 1);
                    confirm_before(p);
                }
            } else if (words[0] == "k") {
                checkpoint_begun[words[1]] = lines;
            } else if (words[0] == "K") {
                confirm_before(checkpoint_begun[words[1]]);
            }
        }
        fclose(in);
        return found;
    }
    // The rows a start recovered: each connection's must be its durable
    // rows with a prefix of its open transactions applied, which then
    // become durable; the rest are gone for good.
    bool resolve(const std::string &recovered_text, std::string *why) {
        std::map<int32_t, std::string> recovered;
        size_t at = 0;
        while (at < recovered_text.size()) {
            size_t eol = recovered_text.find('\n', at);
            if (eol == std::string::npos) eol = recovered_text.size();
            const std::string line = recovered_text.substr(at, eol - at);
            if (!line.empty()) recovered[int32_t(atoi(line.c_str()))] = line;
            at = eol + 1;
        }
        for (const auto &r : recovered)
            if (connection_of(r.first) < 1 || connection_of(r.first) > cycle_connections()) {
                *why = "a row no connection wrote: " + r.second;
                return false;
            }
        for (int conn = 1; conn <= cycle_connections(); ++conn) {
            auto mine = [conn](const std::map<int32_t, std::string> &rows) {
                std::map<int32_t, std::string> out;
                for (const auto &r : rows)
                    if (connection_of(r.first) == conn) out.insert(r);
                return out;
            };
            const std::map<int32_t, std::string> got = mine(recovered);
            std::map<int32_t, std::string> want = mine(certain);
            std::vector<Txn> &list = open[conn];
            size_t kept = SIZE_MAX;
            for (size_t k = 0;; ++k) {
                if (want == got) {
                    kept = k;
                    break;
                }
                if (k == list.size()) break;
                apply(&want, list[k]);
            }
            if (kept == SIZE_MAX) {
                std::string text = "connection " + std::to_string(conn) + " recovered:\n";
                for (const auto &r : got) text += r.second + "\n";
                text += "its durable rows:\n";
                for (const auto &r : mine(certain)) text += r.second + "\n";
                text += std::to_string(list.size()) + " transactions in doubt";
                for (const Txn &t : list) {
                    text += "\n  changes:";
                    for (const auto &c : t.changes) text += " [" + (c.second.empty() ? std::to_string(c.first) + " deleted" : c.second) + "]";
                }
                *why = text;
                return false;
            }
            in_doubt_kept += uint32_t(kept);
            in_doubt_lost += uint32_t(list.size() - kept);
            for (size_t i = 0; i < kept; ++i) apply(&certain, list[i]);
            list.clear();
        }
        return true;
    }
};

std::string read_file(const std::string &path) {
    std::string text;
    if (FILE *in = fopen(path.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
        fclose(in);
    }
    return text;
}

// Reads the child's bytes until one in wanted comes (answered), or the
// time runs out or the child's end closes (0).
char wait_for_one_of(int fd, const char *wanted, int timeout_ms, std::string *seen) {
    const uint64_t until = clock_ms_now() + uint64_t(timeout_ms);
    for (;;) {
        const uint64_t now = clock_ms_now();
        if (now >= until) return 0;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(until - now)) <= 0) return 0;
        char ch;
        if (read(fd, &ch, 1) != 1) return 0;
        *seen += ch;
        if (strchr(wanted, ch)) return ch;
    }
}

// CI runs it in shards of its own (engine_recovery_crash_cycles_N, each
// with a seed of its own from the clock and ORV_CRASH_SHARD), and
// scripts/crash-soak.sh for as long as asked.
TEST(CrashCycles, CommittedWorkSurvivesKillsAnywhere) {
    const char *cycles_text = getenv("ORV_CRASH_CYCLES");
    const char *seed_text = getenv("ORV_CRASH_SEED");
    const int cycles = cycles_text ? atoi(cycles_text) : 40;
    const char *shard_text = getenv("ORV_CRASH_SHARD");
    const uint32_t shard = shard_text ? uint32_t(atoi(shard_text)) : 0;
    const uint32_t seed =
        seed_text ? uint32_t(strtoul(seed_text, nullptr, 10)) : uint32_t(time(nullptr)) * 7919u + shard * 104729u;
    SCOPED_TRACE("seed " + std::to_string(seed) + " (ORV_CRASH_SEED=" + std::to_string(seed) + " runs it again)");
    printf("crash cycles: seed %u, %d cycles\n", seed, cycles);
    std::mt19937 rng(seed);
    const std::string dir = make_scratch_dir("crash cycles");
    const std::string file = dir + "/kr.odb", log = dir + "/kr.log", side = dir + "/side.txt", out = dir + "/check.out";
    ASSERT_NO_FATAL_FAILURE(create_database(file));
    CycleModel model;
    uint64_t start_ms = 400;  // how long a start and its check took last
    int checked = 0, in_recovery = 0, after_commit = 0, in_checkpoint = 0, in_work = 0;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const int mode = int(rng() % 4);
        // With ORV_CRASH_KEEP_START_FILES the files this cycle's start
        // recovers from are copied beside them (".before"): with
        // ORV_TEST_KEEP=1 a start that went wrong can be run again on them
        // (KillRestartCheck.StartAndRead) as often as needed.
        if (getenv("ORV_CRASH_KEEP_START_FILES")) {
            for (const std::string &p : {file, log}) {
                const std::string text = read_file(p);
                FILE *copy = fopen((p + ".before").c_str(), "w");
                ASSERT_NE(copy, nullptr);
                ASSERT_EQ(fwrite(text.data(), 1, text.size(), copy), text.size());
                ASSERT_EQ(fclose(copy), 0);
            }
        }
        // Gone before the child starts, so that what the parent reads is
        // this child's only (and a file the child opened stays named).
        unlink(out.c_str());
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        PipedChild child;
        child.pid = spawn_child("CrashCyclesChild.RunUntilKilled",
                                {"ORV_CC_FILE=" + file, "ORV_CC_LOG=" + log, "ORV_CC_SIDE=" + side, "ORV_CC_OUT=" + out,
                                 "ORV_CC_FD=" + std::to_string(fds[1]), "ORV_CC_SEED=" + std::to_string(rng()),
                                 "ORV_CC_CYCLE=" + std::to_string(cycle)});
        close(fds[1]);
        child.from_child = fds[0];
        ASSERT_GT(child.pid, 0);
        std::string seen;
        bool ready = false, failed = false;
        const int limit = 120000;
        if (wait_for_one_of(fds[0], "b", limit, &seen) != 'b') failed = true;
        const uint64_t began = clock_ms_now();
        if (!failed && mode == 0) {
            // Inside the start (its recovery) most of the time: the kill
            // lands before the start and its check end.
            const char got = wait_for_one_of(fds[0], "rf", int(rng() % (start_ms + 1)), &seen);
            ready = got == 'r';
            failed = got == 'f';
            if (!ready && !failed) ++in_recovery;
        } else if (!failed) {
            const char got = wait_for_one_of(fds[0], "rf", limit, &seen);
            ready = got == 'r';
            failed = got != 'r';
            if (ready) start_ms = clock_ms_now() - began;
            if (ready && mode == 1) {
                usleep(useconds_t(1000 * (20 + rng() % 800)));
                ++in_work;
            } else if (ready && mode == 2) {
                const int commits = 1 + int(rng() % 8);
                for (int i = 0; i < commits; ++i)
                    if (!wait_for_one_of(fds[0], "c", limit, &seen)) failed = true;
                ++after_commit;
            } else if (ready && mode == 3) {
                if (!wait_for_one_of(fds[0], "k", limit, &seen)) failed = true;
                usleep(useconds_t(1000 * (rng() % 40)));
                ++in_checkpoint;
            }
        }
        int status = 0;
        ASSERT_EQ(kill_and_reap(&child, &status), child.pid);
        char ch;
        while (read(fds[0], &ch, 1) == 1) seen += ch;
        close_child_pipe(&child);
        // Only the kill may end a child: one that left on its own failed a step.
        failed = failed || !ended_by_sigkill(status);
        std::string check = read_file(out);
        // What the child's check (or its workload's reads) found fails the
        // run even when the kill came before the child could say so.
        const std::string failures = take_failures(&check);
        ASSERT_EQ(failures, "") << "the child recorded failures before its kill (it sent \"" << seen.substr(0, 200)
                                << "\"); its check:\n"
                                << check.substr(0, 4000);
        ASSERT_FALSE(failed) << "the child ended or stopped on its own (it sent \"" << seen.substr(0, 200)
                             << "\", status " << status << "); its check:\n"
                             << check.substr(0, 4000);
        if (!ready) continue;
        // The child's start recovered what the kill before it left.
        ASSERT_EQ(check.compare(0, 8, "started\n"), 0) << check.substr(0, 400);
        const size_t end = check.rfind("end ");
        ASSERT_NE(end, std::string::npos) << check.substr(0, 4000);
        ASSERT_EQ(check.compare(end, 9, "end valid"), 0) << "the child found the database invalid";
        ASSERT_TRUE(model.read(side, "R " + std::to_string(cycle))) << "the child's start marker is missing";
        std::string why;
        ASSERT_TRUE(model.resolve(check.substr(8, end - 8), &why)) << why;
        ++checked;
    }
    // The last kill's work, checked by a fresh process after a clean start
    // and stop, then once more after that stop.
    model.read(side, "");
    for (int start = 0; start < 2; ++start) {
        const CheckResult r = check_in_fresh_process(file, log, out);
        ASSERT_TRUE(r.started && r.valid) << r.failure;
        std::string why;
        ASSERT_TRUE(model.resolve(r.rows, &why)) << why;
    }
    printf("crash cycles: %d kills (%d in a start, %d in work, %d after a commit, %d in a checkpoint), %d starts "
           "checked, %u commits acknowledged, %u in doubt kept, %u lost\n",
           cycles, in_recovery, in_work, after_commit, in_checkpoint, checked, model.acknowledged,
           model.in_doubt_kept, model.in_doubt_lost);
}

}  // namespace

namespace {

// ---- the log's in-use mark and the check of a cleanly stopped file ----

// Rows 1..n as row_for(id, 1, 40) writes them.
Rows first_rows(int32_t n) {
    Rows rows;
    for (int32_t id = 1; id <= n; ++id) rows[id] = row_for(id, 1, 40);
    return rows;
}

// Starts the database with its log in this process, commits the inserts of
// the rows given and stops it cleanly.
void commit_rows_and_stop(const std::string &file, const std::string &log, const std::vector<int32_t> &ids) {
    auto_checkpoint_set_enabled(false);
    Database *db = nullptr;
    ASSERT_EQ(db_start("killrestart", file.c_str(), with_log(log), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
    in_session(db, [&](Session &s) {
        TableDef *t = the_table();
        ASSERT_NE(t, nullptr);
        Writer w(s, t);
        a_row_id rid;
        s.begin();
        for (int32_t id : ids) EXPECT_TRUE(w.insert(id, row_for(id, 1, 40), &rid)) << id;
        EXPECT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
        t->Release();
    });
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();
}

std::string file_bytes(const std::string &name) {
    std::string bytes;
    if (FILE *in = fopen(name.c_str(), "rb")) {
        char buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) bytes.append(buffer, n);
        fclose(in);
    }
    return bytes;
}

void copy_file(const std::string &from, const std::string &to) {
    const std::string bytes = file_bytes(from);
    FILE *out = fopen(to.c_str(), "wb");
    ASSERT_NE(out, nullptr) << to;
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
    ASSERT_EQ(fclose(out), 0);
}

// A database file put back from a copy taken at an earlier clean stop,
// beside the log that went on after it: the file says it was stopped
// cleanly, and the log holds changes after the file's last checkpoint.
// The start only checks the log, finds them and is refused before it writes
// anything, with the file and the log left byte for byte as they were (a
// start that went on would write over the later records). The file that
// belongs to the log starts with every row.
TEST(KillRestart, AFileOlderThanItsLogIsRefusedAndBothAreLeftAsTheyWere) {
    const std::string dir = make_scratch_dir("older file");
    const std::string file = dir + "/kr.odb", log = dir + "/kr.log", out = dir + "/check.out";
    const std::string older = dir + "/older.odb", newer = dir + "/newer.odb";
    ASSERT_NO_FATAL_FAILURE(create_database(file));
    ASSERT_NO_FATAL_FAILURE(commit_rows_and_stop(file, log, {1}));
    ASSERT_NO_FATAL_FAILURE(copy_file(file, older));
    ASSERT_NO_FATAL_FAILURE(commit_rows_and_stop(file, log, {2, 3}));
    ASSERT_NO_FATAL_FAILURE(copy_file(file, newer));
    ASSERT_NO_FATAL_FAILURE(copy_file(older, file));
    const std::string log_before = file_bytes(log);
    ASSERT_FALSE(log_before.empty());
    // Refused, and refused again: the first refusal left the file as it was
    // (still saying it was stopped cleanly).
    const std::string file_before = file_bytes(file);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt + 1));
        const CheckResult refused = check_in_fresh_process(file, log, out);
        EXPECT_FALSE(refused.started) << "the older file started beside the later log";
        EXPECT_NE(refused.failure.find("holds changes after"), std::string::npos) << refused.failure;
        EXPECT_TRUE(file_bytes(log) == log_before) << "the refused start changed the log";
        EXPECT_TRUE(file_bytes(file) == file_before) << "the refused start changed the database file";
    }
    ASSERT_NO_FATAL_FAILURE(copy_file(newer, file));
    const CheckResult r = check_in_fresh_process(file, log, out);
    ASSERT_TRUE(r.started && r.valid) << r.failure;
    EXPECT_EQ(r.rows, rows_text(first_rows(3)));
}

// The child of the start after a clean stop: it kills itself (SIGKILL) as
// the n-th write of the main file's header page is about to happen, the
// first ones included, so the kill falls before, between and after the
// header writes of its start; 's' when the start ended first.
std::atomic<int> g_header_writes{0};
int g_kill_at_header_write = 0;

int kill_at_header_write(int op, const OSFile *f, uint64_t offset, uint32_t) {
    if (op != OSF_FAULT_WRITE || offset != 0 || !f || !f->name) return 0;
    const size_t n = strlen(f->name);
    if (n < 4 || strcmp(f->name + n - 4, ".odb") != 0) return 0;
    if (++g_header_writes == g_kill_at_header_write) raise(SIGKILL);
    return 0;
}

TEST(KillRestartStartChild, RunUntilKilled) {
    const char *file = getenv("ORV_KR_FILE");
    const char *fd_text = getenv("ORV_KR_FD");
    if (!file || !fd_text) GTEST_SKIP() << "run by the kill tests only";
    auto_checkpoint_set_enabled(false);
    g_kill_at_header_write = atoi(getenv("ORV_KR_AT"));
    osf_fault_hook = kill_at_header_write;
    Database *db = nullptr;
    if (db_start("killrestart", file, with_log(getenv("ORV_KR_LOG")), "NO", DB_RUN_NORMAL, &db) != DB_START_OK)
        _exit(3);
    if (write(atoi(fd_text), "s", 1) != 1) _exit(4);
    for (;;) pause();
}

// A start after a clean stop (which only checks the log) killed at each
// write of the main header during that start: the next start takes the
// database as it was left and finds every row. No kill leaves records after
// the recorded position beside a header that says the file was stopped
// cleanly and the log is not in use (the next start's check would refuse
// the database as older than its log).
TEST(KillRestart, AStartAfterACleanStopKilledAtAnyHeaderWriteStartsAgain) {
    const std::string dir = make_scratch_dir("killed start");
    const std::string file = dir + "/kr.odb", log = dir + "/kr.log", out = dir + "/check.out";
    ASSERT_NO_FATAL_FAILURE(create_database(file));
    ASSERT_NO_FATAL_FAILURE(commit_rows_and_stop(file, log, {1, 2}));
    int kills = 0;
    for (int at = 1; at <= 12; ++at) {
        SCOPED_TRACE("killed at header write " + std::to_string(at));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        PipedChild child;
        child.pid = spawn_child("KillRestartStartChild.RunUntilKilled",
                                {"ORV_KR_FILE=" + file, "ORV_KR_LOG=" + log, "ORV_KR_AT=" + std::to_string(at),
                                 "ORV_KR_FD=" + std::to_string(fds[1])});
        close(fds[1]);
        child.from_child = fds[0];
        ASSERT_GT(child.pid, 0);
        char ch = 0;
        const bool started = read(fds[0], &ch, 1) == 1 && ch == 's';
        int status = 0;
        ASSERT_EQ(kill_and_reap(&child, &status), child.pid);
        close_child_pipe(&child);
        ASSERT_TRUE(ended_by_sigkill(status)) << "status " << status;
        const CheckResult r = check_in_fresh_process(file, log, out);
        ASSERT_TRUE(r.started && r.valid) << r.failure;
        EXPECT_EQ(r.rows, rows_text(first_rows(2)));
        if (started) break;
        ++kills;
    }
    EXPECT_GT(kills, 0) << "the start wrote no header page";
    printf("%d starts killed at a header write\n", kills);
}

}  // namespace
