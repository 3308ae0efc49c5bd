// Real crashes of a database whose tables are the engine's own: the
// database is created through the database file creation and the creating
// start, and three user tables (id int not null, grp int not null, v
// varchar) are made by the catalog's own table and index creation, each
// with a primary key on id and an index on grp. A child process (this
// program with the child test selected) starts the database and runs random transactions of inserts,
// updates and deletes through the DML writer, committed with
// conn_commit_work or rolled back with conn_rollback_work, reporting each
// commit it was told is done through a pipe; now and then it checkpoints,
// also in the middle of a transaction. The parent kills it with SIGKILL at
// random points, starts the database through db_start (which replays the
// log into the tables and undoes what no commit ended), and checks: every
// acknowledged commit is there (the one in flight may be too), nothing
// else is, the log ends clean, and the tables and their trees validate.
// The next child goes on from the recovered state; every tenth cycle starts
// on a new database, so that the log each cycle dumps stays short.
//
// The checkpoints the workload takes are in turn forced ones, which write
// the cache inside exclusive access, and automatic ones, which write it
// after leaving exclusive access, between their start record (50) and
// their end record (51). Each saves the tables' counters and page lists
// into their ISYSTAB rows itself. The tables and their indexes are loaded
// by the catalog's own loader; nothing of the test loads or rebuilds them.
//
// ORV_TABLE_CRASH_CYCLES sets the number of kill cycles (a short run by
// default; CI runs several shards, ORV_TABLE_CRASH_SHARD, each with seeds
// of its own; scripts/table_crash_soak.sh runs many more). A quarter of the
// kills land soon after an acknowledged commit, before the next commit or
// checkpoint begins (the child is told to stop there, so a parent slow to
// wake still kills it in between), a quarter just after a commit began, a
// quarter just after a checkpoint began and a quarter while an automatic
// checkpoint writes the cache.
#include <gtest/gtest.h>

#include <thread>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/catalog_load.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/table_create.h"
#include "engine/catalog/table_def.h"
#include "engine/catalog/table_chain.h"
#include "engine/catalog/table_stats.h"
#include "engine/ddl/catalog_init.h"
#include "engine/exec/dml_row_image.h"
#include "engine/exec/dml_undo.h"
#include "engine/exec/dml_writer.h"
#include "engine/log/auto_checkpoint.h"
#include "engine/log/checkpoint.h"
#include "engine/log/commit.h"
#include "engine/log/recovery.h"
#include "engine/log/table_counters.h"
#include "engine/log/redo_log.h"
#include "engine/log/undo_log.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/server/database.h"
#include "engine/server/database_start.h"
#include "engine/server/server_object.h"
#include "engine/store/cache_flush.h"
#include "engine/store/fileset.h"
#include "engine/store/heap.h"
#include "engine/store/page_bitmap.h"
#include "engine/table/blink.h"
#include "engine/table/blink_walk.h"
#include "engine/table/row_scan.h"
#include "engine/table/table_layout_pages.h"
#include "engine/table/table_validate.h"
#include "engine/txn/version_manager.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/compare_convert.h"
#include "utils/tasking/task_clock.h"
#include "engine/values/value_convert.h"
#include "tests/engine/database_life/life_support.h"
#include "tests/engine/recovery/table_support.h"
#include "tests/engine/recovery/recovery_support.h"
#include "tests/support/captured_output.h"
#include "tests/support/test_files.h"

namespace {

using namespace life_test;
using namespace recovery_tables;

constexpr int kInt = 5;
constexpr int kVarchar = 15;
constexpr int kTableCount = 3;
const char *const kNames[kTableCount] = {"crash_people", "crash_places", "crash_things"};

// ---- the rows both processes draw ----

struct Row {
    int32_t grp = 0;
    std::string v;
    bool operator==(const Row &o) const { return grp == o.grp && v == o.v; }
};
using Rows = std::map<int32_t, Row>;
using Model = std::vector<Rows>;  // by table index

void PrintTo(const Model &m, std::ostream *os) {
    for (size_t t = 0; t < m.size(); ++t) {
        *os << "\n table " << t << ":";
        for (const auto &r : m[t]) *os << " " << r.first << "(" << r.second.grp << "," << r.second.v.size() << ")";
    }
}

struct Op {
    int kind;  // 1 insert, 2 update, 3 delete
    int table;
    int32_t id;
    Row row;
};
struct Txn {
    std::vector<Op> ops;
    bool commit = true;
    int checkpoint_after = -1;  // a checkpoint after this many operations
};

std::string text_for(std::mt19937 &rng) {
    // Lengths vary so that records end at varied points of a log page.
    return std::string(size_t(1 + rng() % 180), char('a' + rng() % 26));
}

// The next transaction for the committed rows; *m becomes the rows after it
// when it commits.
Txn plan(std::mt19937 &rng, Model *m) {
    Model work = *m;
    Txn t;
    const int n = 1 + int(rng() % 6);
    for (int i = 0; i < n; ++i) {
        Op op;
        op.table = int(rng() % kTableCount);
        Rows &rows = work[size_t(op.table)];
        const uint32_t what = rng() % 10;
        if (what < 5 || rows.empty()) {
            op.kind = 1;
            op.id = rows.empty() ? 1 : rows.rbegin()->first + 1 + int32_t(rng() % 3);
            op.row = {int32_t(rng() % 8), text_for(rng)};
            rows[op.id] = op.row;
        } else {
            auto it = rows.begin();
            std::advance(it, long(rng() % rows.size()));
            op.id = it->first;
            if (what < 8) {
                op.kind = 2;
                op.row = {rng() % 2 ? int32_t(rng() % 8) : it->second.grp, text_for(rng)};
                it->second = op.row;
            } else {
                op.kind = 3;
                rows.erase(it);
            }
        }
        t.ops.push_back(op);
    }
    t.commit = rng() % 5 != 0;
    if (rng() % 7 == 0) t.checkpoint_after = int(rng() % uint32_t(n + 1));
    if (t.commit) *m = work;
    return t;
}

// The catalog's own table loader, and recovery through the table code's
// own replay (another test of this program may have installed its own).
void use_table_code() {
    db_set_catalog_seams(nullptr);
    recovery_set_services(nullptr, nullptr);
}

DbStartSwitches switches_for(const std::string &log) {
    DbStartSwitches sw;
    sw.log_name = log;
    return sw;
}

TableDef *find_table(Database *db, const char *name) {
    a_catalog_cursor *cur = catcur_open_table(db->catalog.pinned[1]);
    TableDef *found = nullptr;
    while (!found && catcur_fetch_next(cur)) {
        const char *text = catcur_get_cstring(cur, SYSTAB_TABLE_NAME);
        if (!text || std::string(text) != name) continue;
        found = cat_find_table(db, catcur_get_int(cur, SYSTAB_TABLE_ID), 0x20000, true, false);
    }
    catcur_free(cur);
    if (found && !found->EnsureIndexesLoaded()) {
        found->Release();
        return nullptr;
    }
    return found;
}

struct Tables {
    explicit Tables(Database *db) {
        for (int i = 0; i < kTableCount; ++i) def[i] = find_table(db, kNames[i]);
    }
    ~Tables() {
        for (TableDef *d : def)
            if (d) d->Release();
    }
    bool ok() const { return def[0] && def[1] && def[2]; }
    TableDef *def[kTableCount] = {};
};

// A forced checkpoint: the cache is written inside exclusive access.
bool checkpoint() { return db_checkpoint(1, 0, 0, 1) == CKPT_DONE; }

Model read_model(const Tables &t) {
    Model m(kTableCount);
    for (int i = 0; i < kTableCount; ++i)
        scan_rows(t.def[i], [&](const a_row_id &, const dfv_Row &row) {
            Row r;
            r.grp = int32_t(row.ValuePtr(1)->word0);
            a_value &v = *const_cast<dfv_Row &>(row).ValuePtr(2);
            r.v.assign(reinterpret_cast<const char *>(val_get_bytes(v)), val_string_length(v));
            m[size_t(i)][int32_t(row.ValuePtr(0)->word0)] = r;
        });
    return m;
}

// The table's pages and both trees: structure, entry counts, every entry
// against the live rows.
void validate(TableDef *def, size_t rows) {
    struct Live : BLinkRowSet {
        std::set<std::pair<uint32_t, uint16_t>> live;
        bool Has(const a_row_id &r) override { return live.count({r.page_index, r.slot}) != 0; }
    } live;
    scan_rows(def, [&](const a_row_id &rid, const dfv_Row &) { live.live.insert({rid.page_index, rid.slot}); });
    EXPECT_EQ(live.live.size(), rows) << def->NameText();
    for (an_index_ref *ref = def->indexes; ref; ref = ref->next) {
        auto *tree = dynamic_cast<BLink *>(ref->physical);
        ASSERT_NE(tree, nullptr);
        a_blink_check check;
        tree->Validate(&check);
        EXPECT_TRUE(check.ok) << def->NameText() << ": " << check.problem;
        EXPECT_EQ(check.data_entries, rows) << def->NameText();
        a_blink_caller caller;
        a_blink_report report;
        EXPECT_EQ(tree->ValidateIndex(caller, &live, true, &report), 1) << def->NameText();
        for (const auto &m : report.messages) ADD_FAILURE() << "index message " << m.first << ": " << m.second;
    }
    struct Report : a_validate_report {
        void Message(uint32_t number, const std::string &text) override {
            ADD_FAILURE() << "validation message " << number << ": " << text;
        }
    } report;
    EXPECT_EQ(table_validate(def, true, &report, false, true), VAL_ST_VALID) << def->NameText();
}

// ---- the creating run ----

void insert_column(Database *db, uint32_t table_id, uint32_t column_id, uint32_t domain, uint32_t width, bool nulls,
                   const char *name) {
    a_catalog_cursor *cur = catcur_create(db->catalog.pinned[2], 0);
    const uint32_t words[] = {table_id, column_id, uint32_t(val_domain(int(domain)).catalog_id), 0, width, 0};
    for (uint32_t n = 0; n < 6; ++n) catcur_set_column_data(cur, n, words[n]);
    catcur_set_column_string(cur, 3, nulls ? "Y" : "N");
    catcur_set_column_bigint(cur, 6, 0xFFFFFFFFu, 0xFFFFFFFFu);
    catcur_set_column_string(cur, 8, name);
    catcur_set_column_string(cur, 11, "R");
    catcur_set_column_data(cur, 12, 0);
    catcur_set_column_data(cur, 13, 1);
    EXPECT_EQ(catcur_insert_row(cur, 1, 0), 1) << name;
    catcur_free(cur);
}

// The three tables as the catalog makes them, each with a primary key on
// id and an index on grp. On a database with a log the catalog rows go
// into it, in the bracket a schema change writes, and the tables get no
// indexes (an index creation is not replayed from the log).
void create_tables(Database *db) {
    in_session(db, [&](Session &s) {
        s.begin();
        s.c->user = "DBA";
        s.c->user_id = 1;
        RedoLog *redo = static_cast<RedoLog *>(db->logs.redo_log);
        const bool logged = redo && redo->is_open();
        if (logged) {
            ASSERT_EQ(redo->LogOp34(s.c, 2), LOG_WRITTEN);
        }
        for (const char *name : kNames) {
            int status = 0;
            TableDef *t = ddl_create_table(s.c, name, 1,
                                           {{"id", kInt, 0, false}, {"grp", kInt, 0, false}, {"v", kVarchar, 200, false}},
                                           &status);
            ASSERT_NE(t, nullptr) << name << ": " << status << ", error " << err_current_index();
            if (!logged) {
                EXPECT_NE(ddl_create_index(t, {std::string(name) + "_pk", INDEX_KIND_PRIMARY, 0, {{1, true, 0}}}),
                          nullptr);
                EXPECT_NE(ddl_create_index(t, {std::string(name) + "_grp", INDEX_KIND_OTHER, NEW_INDEX_NOT_UNIQUE,
                                               {{2, true, 0}}}),
                          nullptr);
            }
            t->Release();
        }
        EXPECT_FALSE(err_pending()) << err_current_index();
        if (logged) {
            ASSERT_EQ(redo->LogOp35(s.c, false, nullptr), LOG_WRITTEN);
        }
        ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
    });
}

// ---- the child ----

// A writer of one table for the session's connection.
struct Writer : TableWriter {
    using TableWriter::TableWriter;
    void set(int32_t id, const Row &r, bool with_id) {
        dml_undefine_all(source);
        a_value v;
        val_init(v);
        if (with_id) {
            val_set_data(v, uintptr_t(uint32_t(id)), 0, kInt, false);
            source->SetValue(0, v);
        }
        val_set_data(v, uintptr_t(uint32_t(r.grp)), 0, kInt, false);
        source->SetValue(1, v);
        val_init(v);
        val_set_bytes(v, kVarchar, owner(), reinterpret_cast<const uint8_t *>(r.v.data()), uint32_t(r.v.size()));
        source->SetValue(2, v);
        val_release(v);
        dml_reset_rows(w);
    }
};

// The paced flush of the child's automatic checkpoints, watched: 'P' as
// the first page due is found (exclusive access is left by then, and the
// checkpoint's start record written), then a pause that keeps the window
// open for the kill, and each page due is slowed a little so that a kill
// may find the writes in progress too.
int g_paced_fd = -1;
std::atomic<bool> g_paced_told{false};
uint32_t paced_budget(uint32_t) { return 0; }
bool paced_due(CacheInfo *) {
    if (!g_paced_told.exchange(true)) {
        if (write(g_paced_fd, "P", 1) != 1) _exit(14);
        usleep(20000);
    }
    usleep(300);
    return true;
}
bool paced_may_pause(uint32_t) { return false; }
const PacedFlushPolicy kWatchedFlush{paced_budget, paced_due, paced_may_pause};

// Runs transactions until killed: 'C' as a commit begins and 'c' once it
// is told done, 'K' as a checkpoint begins and 'k' once it is done, 'P'
// inside an automatic checkpoint's write of the cache. The checkpoints are
// forced and automatic in turn. A child told to hold (hold > 0) stops for
// good where it would tell the next 'C' or 'K' after its hold-th
// acknowledged commit, so that a kill aimed between two reports lands
// there however late the parent sends it.
void run_child(const std::string &file, const std::string &log, int fd, uint32_t seed, int hold) {
    use_table_code();
    // The database's automatic checkpoints are taken by the workload only
    // (its timer is stopped).
    auto_checkpoint_set_enabled(true);
    Database *db = nullptr;
    if (db_start("tcrash", file.c_str(), switches_for(log), "NO", DB_RUN_NORMAL, &db) != DB_START_OK) _exit(3);
    auto_checkpoint_set_enabled(false);
    DbAutoCkpt *automatic = auto_checkpoint_of(db);
    if (!automatic) _exit(15);
    automatic->Stop();
    g_paced_fd = fd;
    cache_set_paced_flush_policy(&kWatchedFlush);
    uint32_t checkpoints = 0;
    int acknowledged = 0;
    auto tell_begin = [&](const char *what, int code) {
        if (hold > 0 && acknowledged >= hold)
            for (;;) pause();
        if (write(fd, what, 1) != 1) _exit(code);
    };
    auto take_checkpoint = [&] {
        tell_begin("K", 7);
        bool done;
        if (++checkpoints % 2 == 0) {
            g_paced_told = false;
            done = automatic->TakeCheckpoint() == 2000u && db->last_checkpoint_ok;
        } else {
            done = checkpoint();
        }
        if (!done) _exit(6);
        if (write(fd, "k", 1) != 1) _exit(7);
    };
    Work work([&] {
        if (!wrk_attach_database(db, 1u << DB_STATE_RUNNING)) _exit(4);
        Session s(db);
        Tables tables(db);
        if (!tables.ok()) _exit(5);
        Model committed = read_model(tables);
        std::vector<std::map<int32_t, a_row_id>> where(kTableCount);
        for (int i = 0; i < kTableCount; ++i)
            scan_rows(tables.def[i], [&](const a_row_id &rid, const dfv_Row &row) {
                where[size_t(i)][int32_t(row.ValuePtr(0)->word0)] = rid;
            });
        std::vector<std::unique_ptr<Writer>> writers;
        for (TableDef *def : tables.def) writers.push_back(std::make_unique<Writer>(s, def));
        std::mt19937 rng(seed);
        for (uint32_t n = 1;; ++n) {
            Model next = committed;
            const Txn t = plan(rng, &next);
            auto now = where;
            for (size_t i = 0; i <= t.ops.size(); ++i) {
                if (int(i) == t.checkpoint_after) take_checkpoint();
                if (i == t.ops.size()) break;
                const Op &op = t.ops[i];
                Writer &w = *writers[size_t(op.table)];
                s.begin();
                int done = 0;
                if (op.kind == 1) {
                    a_row_id rid{0, 0, ROW_NO_SLOT};
                    w.set(op.id, op.row, true);
                    done = dml_insert(w.w, &rid, 1, 1, 0, 0, nullptr, nullptr);
                    now[size_t(op.table)][op.id] = rid;
                } else if (op.kind == 2) {
                    w.set(op.id, op.row, false);
                    done = dml_update(w.w, now[size_t(op.table)].at(op.id), 1, 1, 0, 0, nullptr);
                } else {
                    dml_undefine_all(w.source);
                    dml_reset_rows(w.w);
                    done = dml_delete(w.w, now[size_t(op.table)].at(op.id), 1, 1, 0, 0, nullptr);
                    now[size_t(op.table)].erase(op.id);
                }
                if (done != 1) _exit(8);
            }
            if (t.commit) {
                tell_begin("C", 10);
                if (conn_commit_work(s.c) != LOG_COMMIT_OK) _exit(9);
                committed = next;
                where = now;
                if (write(fd, "c", 1) != 1) _exit(10);
                ++acknowledged;
            } else if (conn_rollback_work(s.c) != LOG_COMMIT_OK) {
                _exit(11);
            }
            if (n % 9 == 0) take_checkpoint();
        }
    });
    tsk_queue_deferred_call(&work);
    for (;;) pause();
}

TEST(TableCrashChild, RunUntilKilled) {
    const char *file = getenv("ORV_TABLE_CRASH_FILE");
    const char *fd_text = getenv("ORV_TABLE_CRASH_FD");
    if (!file || !fd_text) GTEST_SKIP() << "run by the table crash test only";
    const char *hold = getenv("ORV_TABLE_CRASH_HOLD");
    run_child(file, getenv("ORV_TABLE_CRASH_LOG"), atoi(fd_text), uint32_t(atoi(getenv("ORV_TABLE_CRASH_SEED"))),
              hold ? atoi(hold) : 0);
}

// ---- the parent ----

// The recovered rows, validated.
Model recovered(Database *db) {
    Model m;
    in_session(db, [&](Session &) {
        Tables tables(db);
        ASSERT_TRUE(tables.ok());
        m = read_model(tables);
        for (int i = 0; i < kTableCount; ++i) validate(tables.def[i], m[size_t(i)].size());
    });
    return m;
}

int env_number(const char *name, int fallback) {
    const char *text = getenv(name);
    return text && *text ? atoi(text) : fallback;
}

// A new database file with the three tables, stopped. The tables are made
// before the database has a log.
void create_database_with_tables(const char *name, const std::string &file) {
    create_file(file);
    use_table_code();
    auto_checkpoint_set_enabled(false);
    Database *db = nullptr;
    ASSERT_EQ(db_start(name, file.c_str(), DbStartSwitches(), "NO", DB_RUN_CREATE, &db), DB_START_OK);
    create_tables(db);
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();
}

// Where a cycle's kill lands.
enum KillPoint { KILL_ANYWHERE, KILL_IN_COMMIT, KILL_IN_CHECKPOINT, KILL_IN_PACED_FLUSH, KILL_POINTS };
constexpr int kFreshEvery = 10;

TEST(TableCrash, KilledWorkloadsOverRealTablesRecover) {
    const int cycles = env_number("ORV_TABLE_CRASH_CYCLES", 12);
    if (cycles <= 0) GTEST_SKIP() << "ORV_TABLE_CRASH_CYCLES asks for no kill cycles";
    const uint32_t shard = uint32_t(env_number("ORV_TABLE_CRASH_SHARD", 0));
    const std::string dir = make_scratch_dir("table crash");
    const std::string file = dir + "/tables.odb", log = dir + "/tables.log";
    use_table_code();
    auto_checkpoint_set_enabled(false);
    Database *db = nullptr;
    Model state;

    std::mt19937 pick(4242 + shard);
    int commits_seen = 0;
    int kills_at[KILL_POINTS] = {};
    const auto began = std::chrono::steady_clock::now();
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE("shard " + std::to_string(shard) + " cycle " + std::to_string(cycle));
        if (cycle % kFreshEvery == 0) {
            // A new database replaces the file and its log.
            unlink(file.c_str());
            unlink(log.c_str());
            ASSERT_NO_FATAL_FAILURE(create_database_with_tables("tcrash", file));
            state = Model(kTableCount);
        }
        const uint32_t seed = 7000 + shard * 100000 + uint32_t(cycle);
        // Where the kill lands: soon after some commits were acknowledged, or
        // just after a commit, a checkpoint or an automatic checkpoint's
        // write of the cache began (inside it, or just after it when it
        // was quick). A kill aimed at no point has the child hold before it
        // begins the commit or checkpoint after the wanted acknowledgement.
        const int mode = int(pick() % KILL_POINTS);
        const char inside = "\0CKP"[mode];
        const int want = 1 + int(pick() % 6);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = spawn_child("TableCrashChild.RunUntilKilled",
                                      {"ORV_TABLE_CRASH_FD=" + std::to_string(fds[1]), "ORV_TABLE_CRASH_FILE=" + file,
                                       "ORV_TABLE_CRASH_LOG=" + log, "ORV_TABLE_CRASH_SEED=" + std::to_string(seed),
                                       "ORV_TABLE_CRASH_HOLD=" + std::to_string(inside ? 0 : want)});
        ASSERT_GT(pid, 0);
        close(fds[1]);
        int acks = 0;
        for (bool armed = false; !armed;) {
            pollfd p{fds[0], POLLIN, 0};
            const int ready = poll(&p, 1, 120000);
            if (ready <= 0) show_and_end_silent_child(pid);
            ASSERT_GT(ready, 0) << "the child stopped reporting";
            char ch;
            if (read(fds[0], &ch, 1) != 1) {
                int st = 0;
                waitpid(pid, &st, 0);
                FAIL() << "the child ended with " << (WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st));
            }
            if (ch == 'c') ++acks;
            armed = acks >= want && (inside == 0 || ch == inside);
        }
        // A kill aimed at no point lands soon after an acknowledgement, while
        // the child works on its next transaction or where it holds: without
        // the hold, a parent slow to wake on a loaded machine let the child
        // run into its next commit, and no kill landed elsewhere.
        usleep(useconds_t(inside == 'P' ? pick() % 15000 : inside ? pick() % 1500 : pick() % 300));
        kill(pid, SIGKILL);
        int wstatus = 0;
        ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(wstatus)) << "the child exited with " << WEXITSTATUS(wstatus);
        char ch, last = inside;
        while (read(fds[0], &ch, 1) == 1) {
            if (ch == 'c') ++acks;
            last = ch;
        }
        close(fds[0]);
        commits_seen += acks;
        // The last report before the kill tells where it landed.
        ++kills_at[last == 'C' ? KILL_IN_COMMIT : last == 'K' ? KILL_IN_CHECKPOINT
                   : last == 'P' ? KILL_IN_PACED_FLUSH : KILL_ANYWHERE];

        // The rows after each number of this cycle's commits.
        std::vector<Model> after{state};
        {
            std::mt19937 rng(seed);
            Model m = state;
            while (int(after.size()) < acks + 2)
                if (plan(rng, &m).commit) after.push_back(m);
        }
        ASSERT_EQ(db_start("tcrash", file.c_str(), switches_for(log), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
        EXPECT_FALSE(db->clean_shutdown);
        const Model now = recovered(db);
        EXPECT_TRUE(now == after[size_t(acks)] || now == after[size_t(acks) + 1])
            << acks << " commits acknowledged; recovered:" << ::testing::PrintToString(now)
            << "\nexpected:" << ::testing::PrintToString(after[size_t(acks)])
            << "\nor, with the commit in flight:" << ::testing::PrintToString(after[size_t(acks) + 1]);
        state = now;
        ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
        db->Release();
        recovery_test::expect_clean_log(log);
        if (HasFailure()) break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    printf("%d kill cycles in %.1f s (%.0f a minute), %d acknowledged commits; kills inside a commit %d, inside a "
           "checkpoint %d, inside an automatic checkpoint's write of the cache %d, elsewhere %d\n",
           cycles, seconds, seconds > 0 ? cycles * 60 / seconds : 0.0, commits_seen, kills_at[KILL_IN_COMMIT],
           kills_at[KILL_IN_CHECKPOINT], kills_at[KILL_IN_PACED_FLUSH], kills_at[KILL_ANYWHERE]);
    EXPECT_GE(commits_seen, cycles);
    // A run of some length lands kills at each point.
    if (cycles >= 40) {
        for (int k = 0; k < KILL_POINTS; ++k) EXPECT_GT(kills_at[k], 0) << "no kill landed at point " << k;
    }
}

// ---- concurrent committers killed ----

// Eight connections commit at once, each on a worker of its own, so that
// their commits share the log's syncs: connection k's transaction j inserts
// the row base + k + 8 j into the first table and the same id into the
// second, commits, and reports (k, j) through the pipe once it is told the
// commit is done. The first connection takes a forced checkpoint after
// every 16th of its commits while the others go on committing.
constexpr int kCommitters = 8;

void run_group_child(const std::string &file, const std::string &log, int fd, int32_t base) {
    use_table_code();
    auto_checkpoint_set_enabled(false);
    Database *db = nullptr;
    if (db_start("gcrash", file.c_str(), switches_for(log), "NO", DB_RUN_NORMAL, &db) != DB_START_OK) _exit(3);
    std::vector<std::unique_ptr<Work>> work;
    for (int k = 0; k < kCommitters; ++k)
        work.push_back(std::make_unique<Work>([db, fd, base, k] {
            if (!wrk_attach_database(db, 1u << DB_STATE_RUNNING)) _exit(4);
            Session s(db);
            Tables tables(db);
            if (!tables.ok()) _exit(5);
            Writer first(s, tables.def[0]), second(s, tables.def[1]);
            for (uint32_t j = 0;; ++j) {
                const int32_t id = base + k + kCommitters * int32_t(j);
                // Lengths vary so that records end at varied points of a page.
                const Row row{k, std::string(size_t(1 + (j * 37 + uint32_t(k) * 11) % 150), char('a' + k))};
                s.begin();
                for (Writer *w : {&first, &second}) {
                    a_row_id rid{0, 0, ROW_NO_SLOT};
                    w->set(id, row, true);
                    if (dml_insert(w->w, &rid, 1, 1, 0, 0, nullptr, nullptr) != 1) _exit(8);
                }
                if (conn_commit_work(s.c) != LOG_COMMIT_OK) _exit(9);
                const uint32_t told[2] = {uint32_t(k), j};
                if (write(fd, told, sizeof told) != ssize_t(sizeof told)) _exit(10);
                if (k == 0 && j % 16 == 15 && !checkpoint()) _exit(6);
            }
        }));
    for (auto &w : work) tsk_queue_deferred_call(w.get());
    for (;;) pause();
}

TEST(GroupCommitChild, RunUntilKilled) {
    const char *file = getenv("ORV_GROUP_COMMIT_FILE");
    const char *fd_text = getenv("ORV_GROUP_COMMIT_FD");
    if (!file || !fd_text) GTEST_SKIP() << "run by the group commit crash test only";
    run_group_child(file, getenv("ORV_GROUP_COMMIT_LOG"), atoi(fd_text), atoi(getenv("ORV_GROUP_COMMIT_BASE")));
}

// Reads one (connection, transaction) report; false at the end of the pipe.
bool read_told(int fd, uint32_t told[2]) {
    size_t got = 0;
    while (got < 2 * sizeof(uint32_t)) {
        const ssize_t n = read(fd, reinterpret_cast<char *>(told) + got, 2 * sizeof(uint32_t) - got);
        if (n <= 0) return false;
        got += size_t(n);
    }
    return true;
}

// The kill lands after a random number of acknowledged commits and a random
// further delay, so inside commits, syncs and checkpoints of any connection.
// After the restart through db_start, for every connection: its rows form
// its first transactions without a gap, both tables hold the same ones
// (each transaction whole or not at all), every transaction it was told
// is done is there, and at most the one in flight beyond them. The log
// ends clean.
TEST(GroupCommitCrash, ConcurrentConnectionsLoseNoAcknowledgedCommit) {
    const int cycles = env_number("ORV_GROUP_COMMIT_CYCLES", 5);
    if (cycles <= 0) GTEST_SKIP() << "ORV_GROUP_COMMIT_CYCLES asks for no kill cycles";
    const std::string dir = make_scratch_dir("group commit crash");
    const std::string file = dir + "/grouped.odb", log = dir + "/grouped.log";
    ASSERT_NO_FATAL_FAILURE(create_database_with_tables("gcrash", file));
    std::mt19937 pick(5151);
    int commits_seen = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const int32_t base = 1 + cycle * 1000000;
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = spawn_child("GroupCommitChild.RunUntilKilled",
                                      {"ORV_GROUP_COMMIT_FD=" + std::to_string(fds[1]), "ORV_GROUP_COMMIT_FILE=" + file,
                                       "ORV_GROUP_COMMIT_LOG=" + log, "ORV_GROUP_COMMIT_BASE=" + std::to_string(base)});
        ASSERT_GT(pid, 0);
        close(fds[1]);
        std::vector<int64_t> last_told(kCommitters, -1);
        const int want = 8 + int(pick() % 200);
        int acks = 0;
        uint32_t told[2];
        while (acks < want) {
            pollfd p{fds[0], POLLIN, 0};
            const int ready = poll(&p, 1, 120000);
            if (ready <= 0) show_and_end_silent_child(pid);
            ASSERT_GT(ready, 0) << "the child stopped reporting";
            if (!read_told(fds[0], told)) {
                int st = 0;
                waitpid(pid, &st, 0);
                FAIL() << "the child ended with " << (WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st));
            }
            ASSERT_LT(told[0], uint32_t(kCommitters));
            last_told[told[0]] = told[1];
            ++acks;
        }
        usleep(useconds_t(pick() % 5000));
        kill(pid, SIGKILL);
        int wstatus = 0;
        ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(wstatus)) << "the child exited with " << WEXITSTATUS(wstatus);
        while (read_told(fds[0], told)) {
            ASSERT_LT(told[0], uint32_t(kCommitters));
            last_told[told[0]] = told[1];
            ++acks;
        }
        close(fds[0]);
        commits_seen += acks;

        Database *db = nullptr;
        ASSERT_EQ(db_start("gcrash", file.c_str(), switches_for(log), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
        EXPECT_FALSE(db->clean_shutdown);
        const Model now = recovered(db);
        // Transaction numbers per connection, per table, of this cycle.
        std::vector<std::vector<std::set<int64_t>>> found(2, std::vector<std::set<int64_t>>(kCommitters));
        for (size_t t = 0; t < 2; ++t)
            for (const auto &r : now[t]) {
                if (r.first < base || r.first >= base + 1000000) continue;
                const int32_t n = r.first - base;
                EXPECT_EQ(r.second.grp, n % kCommitters) << "row " << r.first;
                found[t][size_t(n % kCommitters)].insert(n / kCommitters);
            }
        for (int k = 0; k < kCommitters; ++k) {
            SCOPED_TRACE("connection " + std::to_string(k));
            const std::set<int64_t> &rows = found[0][size_t(k)];
            EXPECT_EQ(rows, found[1][size_t(k)]) << "a transaction recovered in part";
            const int64_t count = int64_t(rows.size());
            EXPECT_TRUE(rows.empty() || (*rows.begin() == 0 && *rows.rbegin() == count - 1))
                << "a gap in the connection's transactions";
            EXPECT_GE(count, last_told[size_t(k)] + 1) << "an acknowledged commit was lost";
            EXPECT_LE(count, last_told[size_t(k)] + 2) << "more than the transaction in flight came back";
        }
        ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
        db->Release();
        recovery_test::expect_clean_log(log);
        if (HasFailure()) break;
    }
    printf("%d kill cycles of %d concurrent committers, %d acknowledged commits\n", cycles, kCommitters,
           commits_seen);
    EXPECT_GE(commits_seen, cycles * 8);
}

}  // namespace

namespace {

// ---- commits and checkpoints of a database with and without a log ----

std::atomic<int> g_fail_writes{0};
// Page writes of the database file fail (the log's go on).
int fail_writes(int op, const OSFile *f, uint64_t, uint32_t) {
    const std::string name = f && f->name ? f->name : "";
    const bool database_file = name.size() > 4 && name.compare(name.size() - 4, 4, ".odb") == 0;
    return op == OSF_FAULT_WRITE && database_file && g_fail_writes.load() ? EIO : 0;
}

class CommitCheckpoints : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_scratch_dir("commit checkpoints");
        file = dir + "/commits.odb";
        log = dir + "/commits.log";
        create_file(file);
        use_table_code();
        auto_checkpoint_set_enabled(false);
        Database *db = nullptr;
        ASSERT_EQ(db_start("ckcommit", file.c_str(), DbStartSwitches(), "NO", DB_RUN_CREATE, &db), DB_START_OK);
        create_tables(db);
        ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
        db->Release();
    }
    void TearDown() override { osf_fault_hook = nullptr; }
    // Inserts a row and commits it; the checkpoints the commit took.
    uint32_t checkpoints_of_a_commit(Database *db, int32_t id) {
        uint32_t taken = 0;
        in_session(db, [&](Session &s) {
            Tables tables(db);
            ASSERT_TRUE(tables.ok());
            Writer w(s, tables.def[0]);
            s.begin();
            w.set(id, Row{1, "row"}, true);
            a_row_id rid{0, 0, ROW_NO_SLOT};
            ASSERT_EQ(dml_insert(w.w, &rid, 1, 1, 0, 0, nullptr, nullptr), 1) << err_current_index();
            const uint32_t before = db->logs.checkpoint_count;
            EXPECT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
            taken = db->logs.checkpoint_count - before;
        });
        return taken;
    }
    std::string dir, file, log;
};

TEST_F(CommitCheckpoints, OnlyADatabaseWithoutALogCheckpointsAtACommit) {
    Database *db = nullptr;
    ASSERT_EQ(db_start("ckcommit", file.c_str(), DbStartSwitches(), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
    EXPECT_EQ(checkpoints_of_a_commit(db, 1), 1u) << "a changing commit without a log is made durable by a checkpoint";
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();

    ASSERT_EQ(db_start("ckcommit", file.c_str(), switches_for(log), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
    EXPECT_EQ(checkpoints_of_a_commit(db, 2), 0u) << "a commit with a log is made durable by the log";
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();
}

// ISYSTAB's layout outlives the bootstrap definition it was made for: a
// row of it changed inside a transaction after a start copies the old image
// for older readers through the definition that holds the layout now.
TEST_F(CommitCheckpoints, ACatalogRowChangedInATransactionAfterAStart) {
    Database *db = nullptr;
    ASSERT_EQ(db_start("ckcommit", file.c_str(), switches_for(log), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
    in_session(db, [&](Session &s) {
        Tables tables(db);
        ASSERT_TRUE(tables.ok());
        EXPECT_TRUE(checkpoint());
        EXPECT_TRUE(checkpoint());
    });
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();
}

TEST_F(CommitCheckpoints, AFailedPageWriteFailsTheCheckpoint) {
    Database *db = nullptr;
    ASSERT_EQ(db_start("ckcommit", file.c_str(), switches_for(log), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
    checkpoints_of_a_commit(db, 3);  // changed pages for the checkpoint to write
    int answer = 0;
    on_worker([&] {
        ASSERT_TRUE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
        Connection *c = conn_create_internal(2);
        wrk_bind_connection(wrk_current(), c);
        g_fail_writes = 1;
        osf_fault_hook = fail_writes;
        answer = db_checkpoint(1, 0, 0, 1);
        osf_fault_hook = nullptr;
        g_fail_writes = 0;
        wrk_bind_connection(wrk_current(), nullptr);
        Connection::Drop(c);
        wrk_detach_database();
    });
    EXPECT_EQ(answer, CKPT_FAILED) << "a checkpoint whose page write failed is not done";
    EXPECT_FALSE(db->last_checkpoint_ok);
    db->Stop(0, 0);
    db->Release();
}

// A commit asked to checkpoint (the connection's commit flag) takes one
// only on a database without a log, and the request ends with the commit.
TEST_F(CommitCheckpoints, ACommitAskedToCheckpointTakesOneOnlyWithoutALog) {
    for (const bool with_log : {false, true}) {
        SCOPED_TRACE(with_log ? "with a log" : "without a log");
        Database *db = nullptr;
        ASSERT_EQ(db_start("ckcommit", file.c_str(), with_log ? switches_for(log) : DbStartSwitches(), "NO",
                           DB_RUN_NORMAL, &db),
                  DB_START_OK);
        in_session(db, [&](Session &s) {
            s.begin();
            s.c->commit_flags |= CONN_COMMIT_CHECKPOINT;
            const uint32_t before = db->logs.checkpoint_count;
            EXPECT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
            EXPECT_EQ(db->logs.checkpoint_count - before, with_log ? 0u : 1u);
            EXPECT_EQ(s.c->commit_flags & CONN_COMMIT_CHECKPOINT, 0);
        });
        ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
        db->Release();
    }
}

// A commit empties the connection's temporary tables whose rows go at
// commit; the others keep theirs.
TEST_F(CommitCheckpoints, ACommitEmptiesTheTemporaryTablesWhoseRowsGoAtCommit) {
    Database *db = nullptr;
    ASSERT_EQ(db_start("ckcommit", file.c_str(), switches_for(log), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
    in_session(db, [&](Session &s) {
        TableDef *temp[2] = {};
        for (int i = 0; i < 2; ++i) {
            a_table_values v;
            v.name = i == 0 ? "rows_go_at_commit" : "rows_kept";
            v.table_id = cat_temp_table_id_next(s.c);
            v.table_type = TABLE_TYPE_LOCAL_TEMPORARY;
            v.creator = 1;
            int status = -1;
            temp[i] = cat_table_make(db, v, &status);
            ASSERT_EQ(status, 0);
            ASSERT_NE(temp[i]->layout, nullptr);
            cat_table_publish(temp[i]);
            temp[i]->layout->SetRowCount(3);
        }
        temp[0]->flags_b |= TAB_B_DELETE_AT_COMMIT;
        s.begin();
        EXPECT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
        EXPECT_EQ(temp[0]->layout->RowCount(), 0u) << "its rows went with the commit";
        EXPECT_EQ(temp[1]->layout->RowCount(), 3u);
        for (TableDef *d : temp) d->Release();  // the connection's chain keeps them
    });
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();
}

// The table code's undo actions, watched: while the commit walk runs, the
// committing connection holds its database's checkpoint gate, so no
// checkpoint falls between the commit record and the walk.
struct WatchedUndoActions : UndoActions {
    UndoActions *inner = nullptr;
    Connection *c = nullptr;
    uint32_t commits_seen = 0, commits_held = 0;
    UndoSavepointListener *SavepointListener() override { return inner->SavepointListener(); }
    bool Recovering() const override { return inner->Recovering(); }
    int ColumnDomain(uint32_t t, uint16_t col) override { return inner->ColumnDomain(t, col); }
    void DeleteRow(const UndoRecord &r, bool t, bool p) override { inner->DeleteRow(r, t, p); }
    void RestoreRow(const UndoRecord &r, bool t) override { inner->RestoreRow(r, t); }
    void UndoUpdate(const UndoRecord &r, bool t) override { inner->UndoUpdate(r, t); }
    void DropCreatedTable(uint32_t t) override { inner->DropCreatedTable(t); }
    void DropCreatedIndex(uint32_t t, uint32_t i) override { inner->DropCreatedIndex(t, i); }
    void DiscardDefinition(uint32_t t) override { inner->DiscardDefinition(t); }
    void EmptyTableAgain(uint32_t t) override { inner->EmptyTableAgain(t); }
    void CommitInsert(const UndoRecord &r, uint32_t m, uint64_t v) override {
        ++commits_seen;
        if (c->checkpoint_gate_holds > 0 && c->database->checkpoint_gate.holds() > 0) ++commits_held;
        inner->CommitInsert(r, m, v);
    }
    void CommitDelete(const UndoRecord &r, uint32_t m, uint64_t v) override { inner->CommitDelete(r, m, v); }
    void CommitUpdate(const UndoRecord &r, uint32_t m, uint64_t v) override { inner->CommitUpdate(r, m, v); }
    void CommitTemporaryDelete(const UndoRecord &r) override { inner->CommitTemporaryDelete(r); }
    uint32_t CommitMinute() override { return inner->CommitMinute(); }
    uint64_t NextVersion() override { return inner->NextVersion(); }
};
WatchedUndoActions g_watched;
UndoActions *watched_actions(Connection *c) {
    g_watched.inner = dml_undo_actions(c);
    g_watched.c = c;
    return &g_watched;
}

TEST_F(CommitCheckpoints, ACommitHoldsOffCheckpointsWhileItsRollbackLogIsWalked) {
    Database *db = nullptr;
    ASSERT_EQ(db_start("ckcommit", file.c_str(), switches_for(log), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
    g_watched = WatchedUndoActions();
    conn_set_undo_actions(watched_actions);
    checkpoints_of_a_commit(db, 7);
    conn_set_undo_actions(dml_undo_actions);
    EXPECT_EQ(g_watched.commits_seen, 1u);
    EXPECT_EQ(g_watched.commits_held, 1u) << "the commit walk ran under the connection's hold of the gate";
    EXPECT_EQ(db->checkpoint_gate.holds(), 0u) << "the commit let its hold go";
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();
}

// An automatic checkpoint writes the cache with exclusive access left: the
// log shows it as a start (50) and an end (51), the gate is free after it,
// its work is counted, and the database restarts with the rows committed
// before it.
TEST_F(CommitCheckpoints, AnAutomaticCheckpointWritesTheCacheOutsideExclusiveAccess) {
    auto_checkpoint_set_enabled(true);
    Database *db = nullptr;
    ASSERT_EQ(db_start("ckcommit", file.c_str(), switches_for(log), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
    auto_checkpoint_set_enabled(false);
    DbAutoCkpt *automatic = auto_checkpoint_of(db);
    ASSERT_NE(automatic, nullptr);
    checkpoints_of_a_commit(db, 8);
    const uint32_t counted = db->GetCounter(DBC_IDLE_CHKPT);
    const uint32_t before = db->logs.checkpoint_count;
    uint32_t delay = 0;
    on_worker([&] {
        ASSERT_TRUE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
        delay = automatic->TakeCheckpoint();
        wrk_detach_database();
    });
    EXPECT_EQ(delay, 2000u) << "the checkpoint completed";
    EXPECT_EQ(db->logs.checkpoint_count - before, 1u);
    EXPECT_TRUE(db->last_checkpoint_ok);
    if (srv_counting_on()) {
        EXPECT_EQ(db->GetCounter(DBC_IDLE_CHKPT) - counted, 1u);
    }
    EXPECT_FALSE(automatic->IsOwnCheckpoint());
    EXPECT_EQ(db->checkpoint_gate.holds(), 0u);
    EXPECT_EQ(db->checkpoint_gate.checkpoints_in_progress(), 0u);
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();

    std::string out;
    const char *src = getenv("ORV_SOURCE_DIR");
    ASSERT_EQ(run_program({"python3", std::string(src ? src : ".") + "/tools/log_dump.py", log}, &out), 0) << out;
    const size_t began = out.find("\ncheckpoint_start ");
    ASSERT_NE(began, std::string::npos) << out;
    EXPECT_NE(out.find("\ncheckpoint_end ", began), std::string::npos) << out;

    ASSERT_EQ(db_start("ckcommit", file.c_str(), switches_for(log), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
    Model m = recovered(db);
    ASSERT_EQ(m.size(), size_t(kTableCount));
    EXPECT_EQ(m[0].count(8), 1u);
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();
}

// Rows of long texts in one transaction, so that many pages are dirty.
void commit_long_rows(Database *db, int32_t first, int32_t count) {
    in_session(db, [&](Session &s) {
        Tables tables(db);
        ASSERT_TRUE(tables.ok());
        Writer w(s, tables.def[1]);
        s.begin();
        for (int32_t id = first; id < first + count; ++id) {
            w.set(id, Row{2, std::string(190, char('a' + id % 26))}, true);
            a_row_id rid{0, 0, ROW_NO_SLOT};
            ASSERT_EQ(dml_insert(w.w, &rid, 1, 1, 0, 0, nullptr, nullptr), 1) << err_current_index();
        }
        ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
    });
}

// The peaks of active requests back to none (the windows rolled twice).
void forget_active_requests() {
    ResetMaxRequestsTimer roll;
    roll.OnExpire();
    roll.OnExpire();
}

// An automatic checkpoint's paced write of the cache asks the database's
// model for the time left before each batch, pauses between batches while
// requests were active lately, and takes the pages it wrote off the
// recovery estimate, while another connection goes on committing. The
// checkpoint finishes and the database restarts with every row. The
// model's answer on a clock the test gives is the time to the next
// checkpoint, and IOToRecover is published with it.
TEST_F(CommitCheckpoints, APacedCheckpointAsksItsModelAndFinishesWhileRowsAreCommitted) {
    auto_checkpoint_set_enabled(true);
    Database *db = nullptr;
    ASSERT_EQ(db_start("ckcommit", file.c_str(), switches_for(log), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
    auto_checkpoint_set_enabled(false);
    DbAutoCkpt *automatic = auto_checkpoint_of(db);
    ASSERT_NE(automatic, nullptr);
    auto checkpoint = [&](uint64_t *took) {
        uint32_t delay = 0;
        const uint64_t began = tsk_clock_ms();
        on_worker([&] {
            ASSERT_TRUE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
            delay = automatic->TakeCheckpoint();
            wrk_detach_database();
        });
        if (took) *took = tsk_clock_ms() - began;
        return delay;
    };
    cache_note_active_requests(1);

    // Alone: every batch asks first, the batches are paced, and the pages
    // the pacer wrote are counted as written and taken off again.
    commit_long_rows(db, 1, 1200);
    const uint32_t dirty = db->checkpoint_dirty_pages.load();
    ASSERT_GT(dirty, 64u);
    uint32_t asked = automatic->pacer_asks();
    uint32_t before = db->logs.checkpoint_count;
    uint64_t took = 0;
    EXPECT_EQ(checkpoint(&took), 2000u) << "the checkpoint completed";
    EXPECT_EQ(db->logs.checkpoint_count - before, 1u);
    EXPECT_TRUE(db->last_checkpoint_ok);
    EXPECT_GE(automatic->pacer_asks() - asked, dirty / 32) << "asked before every batch";
    EXPECT_GE(took, 100u) << "the pacer paused between its batches";
    EXPECT_LT(db->recovery_ios.load(), dirty / 4) << "the pacer's writes stay in the recovery estimate";

    // While another connection commits.
    commit_long_rows(db, 5001, 1200);
    asked = automatic->pacer_asks();
    before = db->logs.checkpoint_count;
    std::atomic<bool> checkpointed{false};
    std::vector<int32_t> committed;
    std::thread committer([&] {
        for (int32_t id = 1000; !checkpointed.load() || committed.size() < 3; ++id) {
            checkpoints_of_a_commit(db, id);
            committed.push_back(id);
        }
    });
    const uint32_t delay = checkpoint(nullptr);
    checkpointed.store(true);
    committer.join();
    forget_active_requests();
    EXPECT_EQ(delay, 2000u) << "the checkpoint completed";
    EXPECT_EQ(db->logs.checkpoint_count - before, 1u);
    EXPECT_TRUE(db->last_checkpoint_ok);
    EXPECT_GT(automatic->pacer_asks() - asked, 0u);

    // On a given clock: right after the checkpoint nearly all the
    // checkpoint time is left, and the estimate is published.
    const uint64_t now = tsk_clock_ms();
    const uint32_t left = automatic->TimeToCheckpointAt(now + 1000);
    EXPECT_GT(left, 60000u);
    EXPECT_LE(left, 3600000u);
    if (srv_counting_on()) {
        EXPECT_EQ(db->GetCounter(DBC_IO_TO_RECOVER), db->recovery_ios.load());
    }
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();

    ASSERT_EQ(db_start("ckcommit", file.c_str(), switches_for(log), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
    Model m = recovered(db);
    ASSERT_EQ(m.size(), size_t(kTableCount));
    EXPECT_EQ(m[1].size(), 2400u);
    for (int32_t id : committed) EXPECT_EQ(m[0].count(id), 1u) << id;
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();
}

}  // namespace

namespace {

// ---- a record whose replay fails ends recovery ----

// The frame of the children that work on the first table: the database
// started with its log, then body runs on a worker attached to it, in a
// session with a writer of the first table; the child then waits to be
// killed.
void run_on_first_table(const char *name, const std::string &file, const std::string &log,
                        const std::function<void(Database *, Session &, Writer &)> &body) {
    auto_checkpoint_set_enabled(false);
    Database *db = nullptr;
    if (db_start(name, file.c_str(), switches_for(log), "NO", DB_RUN_NORMAL, &db) != DB_START_OK) _exit(3);
    Work work([&] {
        if (!wrk_attach_database(db, 1u << DB_STATE_RUNNING)) _exit(4);
        Session s(db);
        Tables tables(db);
        if (!tables.ok()) _exit(5);
        Writer w(s, tables.def[0]);
        body(db, s, w);
    });
    tsk_queue_deferred_call(&work);
    for (;;) pause();
}

// The child: a row inserted and committed without a transaction log record
// (so a restart does not know it), then its logged delete and a logged
// insert after it, committed; 'c' once both commits are done.
void run_unreplayable_child(const std::string &file, const std::string &log, int fd) {
    use_table_code();
    run_on_first_table("unredo", file, log, [&](Database *, Session &s, Writer &w) {
        a_row_id rid{0, 0, ROW_NO_SLOT}, other{0, 0, ROW_NO_SLOT};
        s.begin();
        w.set(1, Row{1, "never logged"}, true);
        if (dml_insert(w.w, &rid, 0, 1, 0, 0, nullptr, nullptr) != 1) _exit(6);
        if (conn_commit_work(s.c) != LOG_COMMIT_OK) _exit(7);
        s.begin();
        dml_undefine_all(w.source);
        dml_reset_rows(w.w);
        if (dml_delete(w.w, rid, 1, 1, 0, 0, nullptr) != 1) _exit(8);
        w.set(2, Row{2, "after the failing record"}, true);
        if (dml_insert(w.w, &other, 1, 1, 0, 0, nullptr, nullptr) != 1) _exit(9);
        if (conn_commit_work(s.c) != LOG_COMMIT_OK) _exit(10);
        if (write(fd, "c", 1) != 1) _exit(11);
    });
}

TEST(UnreplayableChild, RunUntilKilled) {
    const char *file = getenv("ORV_UNREDO_FILE");
    const char *fd_text = getenv("ORV_UNREDO_FD");
    if (!file || !fd_text) GTEST_SKIP() << "run by the unreplayable record test only";
    run_unreplayable_child(file, getenv("ORV_UNREDO_LOG"), atoi(fd_text));
}

// Runs this program with only the child test selected, its environment
// given plus the write end of a pipe in fd_variable; once the child reports
// (or after two minutes) it is killed with SIGKILL. The report must be
// the one expected.
void run_child_until_report(const std::string &test, const std::string &fd_variable,
                            std::vector<std::string> env_strings, char expected) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    env_strings.push_back(fd_variable + "=" + std::to_string(fds[1]));
    const pid_t pid = spawn_child(test, env_strings);
    ASSERT_GT(pid, 0);
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    const bool ready = poll(&p, 1, 120000) > 0;
    char ch = 0;
    const bool reported = ready && read(fds[0], &ch, 1) == 1 && ch == expected;
    kill(pid, SIGKILL);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    close(fds[0]);
    ASSERT_TRUE(ready) << "the child did not report";
    ASSERT_TRUE(reported) << "the child exited with " << (WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1);
}

// ---- the checkpoint's pre-pass ----

// The child: rows committed, a checkpoint (its pre-pass makes the counter
// save's pages ready outside exclusive access), more rows committed; 'c'
// once all are done.
void run_prepass_child(const std::string &file, const std::string &log, int fd) {
    use_table_code();
    run_on_first_table("prepass", file, log, [&](Database *db, Session &s, Writer &w) {
        for (int32_t id = 101; id <= 140; ++id) {
            if (id == 121) {
                db->catalog.pinned[1]->row_needs_saving = true;
                if (db_checkpoint(1, 0, 0, 1) != CKPT_DONE || !db->last_checkpoint_ok) _exit(6);
            }
            s.begin();
            w.set(id, Row{id % 3, std::string(size_t(10 + id), 'p')}, true);
            a_row_id rid{0, 0, ROW_NO_SLOT};
            if (dml_insert(w.w, &rid, 1, 1, 0, 0, nullptr, nullptr) != 1) _exit(7);
            if (conn_commit_work(s.c) != LOG_COMMIT_OK) _exit(8);
        }
        if (write(fd, "c", 1) != 1) _exit(9);
    });
}

TEST(PrePassChild, RunUntilKilled) {
    const char *file = getenv("ORV_PREPASS_FILE");
    const char *fd_text = getenv("ORV_PREPASS_FD");
    if (!file || !fd_text) GTEST_SKIP() << "run by the pre-pass test only";
    run_prepass_child(file, getenv("ORV_PREPASS_LOG"), atoi(fd_text));
}

TEST(RecoveryFailure, ARecordThatCannotBeRedoneStopsTheStart) {
    const std::string dir = make_scratch_dir("unredo");
    const std::string file = dir + "/unredo.odb", log = dir + "/unredo.log";
    ASSERT_NO_FATAL_FAILURE(create_database_with_tables("unredo", file));
    ASSERT_NO_FATAL_FAILURE(run_child_until_report("UnreplayableChild.RunUntilKilled", "ORV_UNREDO_FD",
                                                   {"ORV_UNREDO_FILE=" + file, "ORV_UNREDO_LOG=" + log}, 'c'));
    Database *db = nullptr;

    // The delete names a row the restored file never had: recovery stops
    // there, and the database does not start.
    // The start's refusal as the console shows it.
    auto refusal = [&] {
        Captured console;
        EXPECT_NE(db_start("unredo", file.c_str(), switches_for(log), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
        for (const auto &line : console.lines)
            if (line.text.find("Cannot start the database") != std::string::npos) return line.text;
        return std::string("no refusal shown");
    };
    const std::string first = refusal();
    EXPECT_NE(first.find("the row to delete from table"), std::string::npos) << first;
    EXPECT_EQ(dblist_find("unredo"), nullptr);
    // Nor on a second try, for the same reason: the failed start cut
    // nothing from the log and left none of its connections behind.
    EXPECT_EQ(refusal(), first);
}

// The pre-pass makes ready the pages the checkpoint's counter save will
// change: the ISYSTAB row pages of the tables that need saving and, for
// ISYSTAB itself, the reserved chains its page sets are saved into. The
// real save then finds every pre-image taken. A kill after such a
// checkpoint recovers every committed row, and the tables validate.
TEST(PrePass, TheCounterSaveFindsItsPreImagesTakenAndAKillAfterTheCheckpointRecovers) {
    const std::string dir = make_scratch_dir("pre pass");
    const std::string file = dir + "/prepass.odb", log = dir + "/prepass.log";
    ASSERT_NO_FATAL_FAILURE(create_database_with_tables("prepass", file));
    Database *db = nullptr;
    ASSERT_EQ(db_start("prepass", file.c_str(), switches_for(log), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
    in_session(db, [&](Session &s) {
        Tables tables(db);
        ASSERT_TRUE(tables.ok());
        Writer w(s, tables.def[0]);
        // The first checkpoint after the first change inserts the indexes'
        // ISYSPHYSIDX rows (no pre-pass can know where an insert goes); the
        // second change only updates rows that exist.
        for (int32_t id = 1; id <= 2; ++id) {
            ASSERT_EQ(db_checkpoint(1, 0, 0, 1), CKPT_DONE);
            s.begin();
            w.set(id, Row{1, "counted"}, true);
            a_row_id rid{0, 0, ROW_NO_SLOT};
            ASSERT_EQ(dml_insert(w.w, &rid, 1, 1, 0, 0, nullptr, nullptr), 1) << err_current_index();
            ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
        }
        TableDef *systab = db->catalog.pinned[1];
        // As a catalog change since the checkpoint leaves it.
        systab->row_needs_saving = true;
        ASSERT_TRUE(cat_table_needs_saving(tables.def[0], true));

        const uint32_t at_start = db->checkpoint_page_saves.load();
        TableIterApproximate all(db);
        ASSERT_TRUE(SaveTableStatistics(db, all, true));
        const uint32_t touched = db->checkpoint_page_saves.load() - at_start;
        // A row page of ISYSTAB, one of ISYSPHYSIDX, and the first pages of
        // both reserved chains (9, 10).
        EXPECT_GE(touched, 4u);
        EXPECT_TRUE(cat_table_needs_saving(tables.def[0], true)) << "touching saves nothing";
        ASSERT_TRUE(SaveTableCounters(tables.def[0], false, false));
        ASSERT_TRUE(SaveTableCounters(systab, false, false));
        EXPECT_EQ(db->checkpoint_page_saves.load() - at_start, touched) << "the save found every pre-image taken";
    });
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();

    ASSERT_NO_FATAL_FAILURE(run_child_until_report("PrePassChild.RunUntilKilled", "ORV_PREPASS_FD",
                                                   {"ORV_PREPASS_FILE=" + file, "ORV_PREPASS_LOG=" + log}, 'c'));
    ASSERT_EQ(db_start("prepass", file.c_str(), switches_for(log), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
    Model m = recovered(db);
    ASSERT_EQ(m.size(), size_t(kTableCount));
    EXPECT_EQ(m[0].size(), 42u);
    EXPECT_EQ(m[0].count(1), 1u);
    EXPECT_EQ(m[0].count(2), 1u);
    for (int32_t id = 101; id <= 140; ++id) EXPECT_EQ(m[0].count(id), 1u) << id;
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();
}

}  // namespace

namespace {

// Tables enough for ISYSTAB and ISYSTABCOL to grow past their first pages,
// numbered from first in their names.
void create_many_tables(Database *db, int first, int count) {
    in_session(db, [&](Session &s) {
        s.begin();
        TableDef *systab = db->catalog.pinned[1];
        for (int i = first; i < first + count; ++i) {
            const std::string name = "a_table_with_a_rather_long_name_" + std::to_string(i);
            dfv_RowValues *row = cat_table_new_row_values(systab);
            const uint32_t fields[][2] = {{SYSTAB_CREATOR, 1}, {SYSTAB_FILE_ID, 0}, {SYSTAB_SERVER_TYPE, 1},
                                          {SYSTAB_COMMIT_ACTION, 0}, {SYSTAB_SHARE_TYPE, 0}};
            for (const auto &f : fields) {
                a_value *p = row->ValuePtr(f[0]);
                val_set_data(*p, f[1], 0, p->domain, false);
            }
            row->SetColumnCString(SYSTAB_ENCRYPTED, "N");
            row->ValuePtr(SYSTAB_ENCRYPTED)->domain = uint8_t(row->ColumnDomain(SYSTAB_ENCRYPTED));
            ASSERT_EQ(cat_table_create(s.c, name.c_str(), *row, nullptr, nullptr, nullptr, false), CAT_ST_OK)
                << name << ": error " << err_current_index();
            const uint32_t id = uint32_t(row->GetInt32(SYSTAB_TABLE_ID));
            delete row;
            for (uint32_t c = 1; c <= 4; ++c)
                insert_column(db, id, c, kInt, 4, false, ("a_column_named_at_length_" + std::to_string(c)).c_str());
        }
        ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
    });
}

// The rows of a catalog table whose first column is the table id, counted
// by the table id.
std::map<uint32_t, int> catalog_rows(Database *db, uint32_t which) {
    std::map<uint32_t, int> rows;
    in_session(db, [&](Session &s) {
        a_catalog_cursor *cur = which == 1 ? catcur_open_table(db->catalog.pinned[1]) : catcur_create(db->catalog.pinned[2], 0);
        while (catcur_fetch_next(cur)) ++rows[catcur_get_int(cur, 0)];
        catcur_free(cur);
    });
    return rows;
}

// The child: the tables made on a database with a log, committed, then
// 'c'; it waits to be killed. With ORV_CATLOG_MANY, that many tables on a
// database without a log (each commit checkpoints).
void run_catalog_child(const std::string &file, const std::string &log, int fd) {
    use_table_code();
    auto_checkpoint_set_enabled(false);
    Database *db = nullptr;
    const int many = getenv("ORV_CATLOG_MANY") ? atoi(getenv("ORV_CATLOG_MANY")) : 0;
    const DbStartSwitches sw = many ? DbStartSwitches() : switches_for(log);
    if (db_start("catlog", file.c_str(), sw, "NO", DB_RUN_NORMAL, &db) != DB_START_OK) _exit(3);
    if (many)
        create_many_tables(db, 1000, many);
    else
        create_tables(db);
    if (::testing::Test::HasFailure()) _exit(4);
    if (write(fd, "c", 1) != 1) _exit(5);
    for (;;) pause();
}

TEST(CatalogLoggingChild, RunUntilKilled) {
    const char *file = getenv("ORV_CATLOG_FILE");
    const char *fd_text = getenv("ORV_CATLOG_FD");
    if (!file || !fd_text) GTEST_SKIP() << "run by the catalog logging test only";
    run_catalog_child(file, getenv("ORV_CATLOG_LOG"), atoi(fd_text));
}

// New tables' catalog rows go into the log: after a kill that leaves no
// checkpoint behind them, the restart's replay brings the tables back, and
// they take rows that outlive a clean stop.
TEST(CatalogLogging, TablesMadeOnALoggedDatabaseSurviveAKill) {
    const std::string dir = make_scratch_dir("catlog");
    const std::string file = dir + "/cat.odb", log = dir + "/cat.log";
    create_file(file);
    use_table_code();
    auto_checkpoint_set_enabled(false);
    Database *db = nullptr;
    ASSERT_EQ(db_start("catlog", file.c_str(), DbStartSwitches(), "NO", DB_RUN_CREATE, &db), DB_START_OK);
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = spawn_child("CatalogLoggingChild.RunUntilKilled", {"ORV_CATLOG_FD=" + std::to_string(fds[1]),
                                                                         "ORV_CATLOG_FILE=" + file, "ORV_CATLOG_LOG=" + log});
    ASSERT_GT(pid, 0);
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 120000), 0) << "the child did not report";
    char ch = 0;
    const bool reported = read(fds[0], &ch, 1) == 1 && ch == 'c';
    kill(pid, SIGKILL);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    close(fds[0]);
    ASSERT_TRUE(reported) << "the child exited with " << (WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1);

    ASSERT_EQ(db_start("catlog", file.c_str(), switches_for(log), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
    EXPECT_FALSE(db->clean_shutdown);
    in_session(db, [&](Session &s) {
        Tables tables(db);
        ASSERT_TRUE(tables.ok()) << "a table made before the kill is missing";
        for (int i = 0; i < kTableCount; ++i) {
            const std::vector<a_column_def *> cols = dml_table_columns(tables.def[i]);
            ASSERT_EQ(cols.size(), 3u) << kNames[i];
            EXPECT_STREQ(cols[0]->name(), "id");
            EXPECT_STREQ(cols[2]->name(), "v");
            Writer w(s, tables.def[i]);
            s.begin();
            w.set(7, Row{i, std::string(size_t(10 + i), 'r')}, true);
            a_row_id rid{0, 0, ROW_NO_SLOT};
            ASSERT_EQ(dml_insert(w.w, &rid, 1, 1, 0, 0, nullptr, nullptr), 1) << err_current_index();
            ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
        }
    });
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();
    recovery_test::expect_clean_log(log);

    ASSERT_EQ(db_start("catlog", file.c_str(), switches_for(log), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
    EXPECT_TRUE(db->clean_shutdown);
    const Model m = recovered(db);
    for (int i = 0; i < kTableCount; ++i) {
        ASSERT_EQ(m[size_t(i)].size(), 1u) << kNames[i];
        EXPECT_EQ(m[size_t(i)].begin()->first, 7);
        EXPECT_EQ(m[size_t(i)].begin()->second, (Row{i, std::string(size_t(10 + i), 'r')}));
    }
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();
}

}  // namespace

namespace {

// ISYSTAB and ISYSTABCOL grown past their first pages keep every row
// across a clean stop and across a kill after the checkpoint of a commit:
// ISYSTAB's page sets are saved by the page store, ISYSTABCOL's in its
// ISYSTAB row, and the start reads them whole.
TEST(CatalogPages, CatalogTablesGrownPastTheirFirstPagesKeepTheirRows) {
    const std::string dir = make_scratch_dir("catpages");
    const std::string file = dir + "/pages.odb";
    create_file(file);
    use_table_code();
    auto_checkpoint_set_enabled(false);
    Database *db = nullptr;
    ASSERT_EQ(db_start("catpages", file.c_str(), DbStartSwitches(), "NO", DB_RUN_CREATE, &db), DB_START_OK);
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();
    ASSERT_EQ(db_start("catpages", file.c_str(), DbStartSwitches(), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
    // The tables of a new catalog, each with its ISYSTABCOL rows.
    const size_t catalog_tables = catalog_rows(db, 1).size();
    ASSERT_EQ(catalog_rows(db, 2).size(), catalog_tables);
    create_many_tables(db, 0, 60);
    const auto tables = catalog_rows(db, 1);
    const auto columns = catalog_rows(db, 2);
    ASSERT_EQ(tables.size(), catalog_tables + 60);
    ASSERT_EQ(columns.size(), catalog_tables + 60);
    ASSERT_GT(db->catalog.pinned[1]->layout->main.page_count, 1u);
    ASSERT_GT(db->catalog.pinned[2]->layout->main.page_count, 1u);
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();

    ASSERT_EQ(db_start("catpages", file.c_str(), DbStartSwitches(), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
    EXPECT_TRUE(db->catalog.pinned[1]->layout->main.pages->Test(CAT_SYSTAB_FIRST_PAGE));
    EXPECT_EQ(catalog_rows(db, 1), tables);
    EXPECT_EQ(catalog_rows(db, 2), columns);
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();

    ASSERT_NO_FATAL_FAILURE(run_child_until_report(
        "CatalogLoggingChild.RunUntilKilled", "ORV_CATLOG_FD",
        {"ORV_CATLOG_FILE=" + file, "ORV_CATLOG_LOG=" + dir + "/unused.log", "ORV_CATLOG_MANY=40"}, 'c'));

    ASSERT_EQ(db_start("catpages", file.c_str(), DbStartSwitches(), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
    EXPECT_FALSE(db->clean_shutdown);
    EXPECT_EQ(catalog_rows(db, 1).size(), catalog_tables + 100);
    EXPECT_EQ(catalog_rows(db, 2).size(), catalog_tables + 100);
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();
}

}  // namespace

namespace {

// ---- ISYSTABCOL's key, whose root the database header keeps ----

// The root the main file's header records for the key (byte 146).
uint32_t header_key_root(const std::string &file) {
    uint8_t bytes[4] = {0, 0, 0, 0};
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    const bool read_all = pread(fd, bytes, 4, 146) == 4;
    ::close(fd);
    return read_all ? uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24
                    : 0;
}

// The row ids of a table, as the key validation checks its entries against.
class CatalogRows : public BLinkRowSet {
public:
    bool Has(const a_row_id &row) override { return rows.count({row.page_index, row.slot}) != 0; }
    std::set<std::pair<uint32_t, uint32_t>> rows;
};

// The key ISYSTABCOL's definition holds validates against the table's rows
// and holds one entry per row.
void expect_key_valid(Database *db) {
    in_session(db, [&](Session &) {
        TableDef *tabcol = db->catalog.pinned[2];
        ASSERT_NE(tabcol, nullptr);
        a_physical_index *key = nullptr;
        for (an_index_ref *r = tabcol->indexes; r; r = r->next)
            if (r->physical && cat_is_tabcol_key(r->physical)) key = r->physical;
        ASSERT_NE(key, nullptr) << "ISYSTABCOL holds no key";
        ASSERT_NE(key->root, 0u);
        CatalogRows rows;
        a_catalog_cursor *cur = catcur_create(tabcol, 0);
        while (catcur_fetch_next(cur)) {
            const a_row_id rid = catcur_current_rowid(cur);
            rows.rows.insert({rid.page_index, rid.slot});
        }
        catcur_free(cur);
        a_blink_caller caller;
        a_blink_report report;
        EXPECT_EQ(key->ValidateIndex(caller, &rows, true, &report), 1);
        EXPECT_EQ(report.verdict, BLINK_VALID);
        EXPECT_EQ(report.live_entries, rows.rows.size());
        for (const auto &m : report.messages) ADD_FAILURE() << m.first << ": " << m.second;
    });
}

// Every table ISYSTAB names, opened, has as many columns as its ISYSTABCOL
// rows; the tables' columns are found through the key.
void expect_every_table_whole(Database *db) {
    const auto columns = catalog_rows(db, 2);
    const auto tables = catalog_rows(db, 1);
    in_session(db, [&](Session &) {
        for (const auto &t : tables) {
            TableDef *def = cat_find_table(db, t.first, 0x20000, true, false);
            ASSERT_NE(def, nullptr) << "table " << t.first << ": error " << err_current_index();
            const auto c = columns.find(t.first);
            EXPECT_EQ(def->column_count, c == columns.end() ? 0u : uint32_t(c->second)) << "table " << t.first;
            def->Release();
        }
    });
}

// A catalog whose ISYSTABCOL runs over many pages: the header keeps the
// key's root from the creating start on, every start finds each table's
// columns through it, and it stays valid across a clean stop and a kill.
TEST(CatalogKey, ISYSTABCOLsKeyFindsEveryTablesColumnsAcrossRestartsAndAKill) {
    const std::string dir = make_scratch_dir("catalog key");
    const std::string file = dir + "/key.odb";
    create_file(file);
    EXPECT_EQ(header_key_root(file), 0u);
    use_table_code();
    auto_checkpoint_set_enabled(false);
    Database *db = nullptr;
    ASSERT_EQ(db_start("catkey", file.c_str(), DbStartSwitches(), "NO", DB_RUN_CREATE, &db), DB_START_OK);
    ASSERT_NO_FATAL_FAILURE(expect_key_valid(db));
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();
    EXPECT_NE(header_key_root(file), 0u) << "the creating start recorded no root";

    // The creating start's own tables, written past ISYSTABCOL's first page,
    // are whole after a restart.
    ASSERT_EQ(db_start("catkey", file.c_str(), DbStartSwitches(), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
    EXPECT_GT(db->catalog.pinned[2]->layout->main.page_count, 1u);
    ASSERT_NO_FATAL_FAILURE(expect_every_table_whole(db));
    const size_t catalog_tables = catalog_rows(db, 1).size();
    create_many_tables(db, 0, 150);
    ASSERT_GT(db->catalog.pinned[2]->layout->main.page_count, 4u);
    ASSERT_NO_FATAL_FAILURE(expect_key_valid(db));
    const auto columns = catalog_rows(db, 2);
    const uint32_t own_columns[3] = {0, db->catalog.pinned[1]->column_count, db->catalog.pinned[2]->column_count};
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();
    const uint32_t grown_root = header_key_root(file);
    EXPECT_NE(grown_root, 0u);

    ASSERT_EQ(db_start("catkey", file.c_str(), DbStartSwitches(), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
    EXPECT_EQ(db->catalog.pinned[1]->column_count, own_columns[1]);
    EXPECT_EQ(db->catalog.pinned[2]->column_count, own_columns[2]);
    EXPECT_EQ(catalog_rows(db, 2), columns);
    ASSERT_NO_FATAL_FAILURE(expect_key_valid(db));
    ASSERT_NO_FATAL_FAILURE(expect_every_table_whole(db));
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();

    // Tables made by a child killed after the checkpoints of its commits.
    ASSERT_NO_FATAL_FAILURE(run_child_until_report(
        "CatalogLoggingChild.RunUntilKilled", "ORV_CATLOG_FD",
        {"ORV_CATLOG_FILE=" + file, "ORV_CATLOG_LOG=" + dir + "/unused.log", "ORV_CATLOG_MANY=80"}, 'c'));
    ASSERT_EQ(db_start("catkey", file.c_str(), DbStartSwitches(), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
    EXPECT_FALSE(db->clean_shutdown);
    EXPECT_EQ(catalog_rows(db, 1).size(), catalog_tables + 230);
    EXPECT_EQ(catalog_rows(db, 2).size(), catalog_tables + 230);
    ASSERT_NO_FATAL_FAILURE(expect_key_valid(db));
    ASSERT_NO_FATAL_FAILURE(expect_every_table_whole(db));
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();
}

}  // namespace

namespace {

// ---- a commit whose log write or sync fails ----

std::atomic<int> g_log_fault{0};
// The operation g_log_fault names fails on the transaction log file.
int fail_log(int op, const OSFile *f, uint64_t, uint32_t) {
    const std::string name = f && f->name ? f->name : "";
    const bool log_file = name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0;
    return log_file && op == g_log_fault.load() ? EIO : 0;
}

// The child: row 1 committed; then the log's writes (or syncs) fail, and the
// commit of row 2 must fail; after it the database is stopped: the insert
// of row 3 is refused (680) and so is a checkpoint. 'f' once all were so.
void run_failing_commit_child(const std::string &file, const std::string &log, int fd, int fault) {
    use_table_code();
    run_on_first_table("faults", file, log, [&](Database *, Session &s, Writer &w) {
        for (int32_t id = 1; id <= 3; ++id) {
            if (id == 2) {
                g_log_fault = fault;
                osf_fault_hook = fail_log;
            }
            a_row_id rid{0, 0, ROW_NO_SLOT};
            s.begin();
            w.set(id, Row{id, "row " + std::to_string(id)}, true);
            const bool inserted = dml_insert(w.w, &rid, 1, 1, 0, 0, nullptr, nullptr) == 1;
            if (id == 3) {
                if (inserted || err_current_index() != int(LOG_ENTRY_IO)) _exit(9);
                err_clear();
                break;
            }
            if (!inserted) _exit(6);
            const bool done = conn_commit_work(s.c) == LOG_COMMIT_OK;
            if (done != (id == 1)) _exit(7);  // told done exactly when it is durable
            err_clear();
        }
        if (db_checkpoint(1, 0, 0, 1) == CKPT_DONE) _exit(10);
        if (write(fd, "f", 1) != 1) _exit(8);
    });
}

TEST(FailingCommitChild, RunUntilKilled) {
    const char *file = getenv("ORV_FAULT_FILE");
    const char *fd_text = getenv("ORV_FAULT_FD");
    if (!file || !fd_text) GTEST_SKIP() << "run by the failing commit test only";
    run_failing_commit_child(file, getenv("ORV_FAULT_LOG"), atoi(fd_text), atoi(getenv("ORV_FAULT_OP")));
}

// A failed log write or fdatasync fails the commit and stops the database
// (no later change is taken, no checkpoint completes), and after a kill the
// database starts with the commit told done, without the changes that came
// after the failure, and with its table and indexes valid. A commit whose
// write went out but whose sync failed may come back (it was never told
// done, and its record is in the file).
TEST(CommitFaults, AFailedLogWriteOrSyncFailsTheCommitAndARestartIsConsistent) {
    for (const int fault : {int(OSF_FAULT_WRITE), int(OSF_FAULT_SYNC)}) {
        SCOPED_TRACE(fault == OSF_FAULT_WRITE ? "log write fails" : "log fdatasync fails");
        const std::string dir = make_scratch_dir("commit faults");
        const std::string file = dir + "/faults.odb", log = dir + "/faults.log";
        ASSERT_NO_FATAL_FAILURE(create_database_with_tables("faults", file));
        ASSERT_NO_FATAL_FAILURE(run_child_until_report(
            "FailingCommitChild.RunUntilKilled", "ORV_FAULT_FD",
            {"ORV_FAULT_FILE=" + file, "ORV_FAULT_LOG=" + log, "ORV_FAULT_OP=" + std::to_string(fault)}, 'f'));
        // Recovery replays through the table code's own services (another
        // test of this program may have installed its own).
        recovery_set_services(nullptr, nullptr);
        Database *db = nullptr;
        ASSERT_EQ(db_start("faults", file.c_str(), switches_for(log), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
        Model m = recovered(db);
        ASSERT_EQ(m.size(), size_t(kTableCount));
        const Rows &rows = m[0];
        EXPECT_EQ(rows.count(1), 1u) << "the commit told done is there";
        EXPECT_EQ(rows.count(3), 0u) << "no commit after the failure is";
        if (fault == OSF_FAULT_WRITE) {
            EXPECT_EQ(rows.count(2), 0u) << "the commit whose write failed is not there";
        }
        ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
        db->Release();
    }
}

}  // namespace

namespace {

// ---- a connection's work across a checkpoint or a log restart ----

// The log renamed to its archive name and a new one started, with the
// checkpoint the restart runs, inside the log operation of c.
bool restart_log(Database *db, Connection *c) {
    RedoLog *redo = static_cast<RedoLog *>(db->logs.redo_log);
    std::vector<Connection *> all = connlist_of_db(db, true);
    const LogConnections list{all.data(), uint32_t(all.size())};
    if (!redo || redo->BeginLogOperation(c, false, list) != LOG_ENTRY_OK) return false;
    std::string archive;
    bool checkpointed = false;
    const OSStatus st =
        redo->Restart(c, false, &archive, list, [&] { checkpointed = db->CheckpointIfWritable(true); });
    return !osf_failed(st) && checkpointed && !archive.empty();
}

// The child: on one connection, row 1 committed; row 2 inserted and, with
// it open, a checkpoint taken (its rollback log is in the checkpoint's
// directory, its insert before the checkpoint's position) or, with
// ORV_ACROSS_RESTART, the log renamed and restarted; row 3 inserted and the
// three committed; row 4 inserted and left open. The connection's number
// goes into the number file, then 'c'; it waits to be killed.
void run_across_child(const std::string &file, const std::string &log, const std::string &number_file, int fd,
                      bool restart) {
    use_table_code();
    run_on_first_table("across", file, log, [&](Database *db, Session &s, Writer &w) {
        for (int32_t id = 1; id <= 4; ++id) {
            a_row_id rid{0, 0, ROW_NO_SLOT};
            s.begin();
            w.set(id, Row{id, "row " + std::to_string(id)}, true);
            if (dml_insert(w.w, &rid, 1, 1, 0, 0, nullptr, nullptr) != 1) _exit(6);
            if (id == 2 && !(restart ? restart_log(db, s.c) : checkpoint())) _exit(7);
            if ((id == 1 || id == 3) && conn_commit_work(s.c) != LOG_COMMIT_OK) _exit(8);
        }
        FILE *out = fopen(number_file.c_str(), "w");
        if (!out || fprintf(out, "%u\n", unsigned(s.c->number)) <= 0 || fclose(out) != 0) _exit(9);
        if (write(fd, "c", 1) != 1) _exit(10);
    });
}

TEST(AcrossChild, RunUntilKilled) {
    const char *file = getenv("ORV_ACROSS_FILE");
    const char *fd_text = getenv("ORV_ACROSS_FD");
    if (!file || !fd_text) GTEST_SKIP() << "run by the tests of work across a checkpoint or a log restart only";
    run_across_child(file, getenv("ORV_ACROSS_LOG"), getenv("ORV_ACROSS_NUMBER"), atoi(fd_text),
                     getenv("ORV_ACROSS_RESTART") != nullptr);
}

// The child run and killed over a new database; the number its connection
// had.
unsigned run_across(const std::string &dir, bool restart) {
    const std::string file = dir + "/across.odb", log = dir + "/across.log", number_file = dir + "/number";
    create_database_with_tables("across", file);
    std::vector<std::string> env = {"ORV_ACROSS_FILE=" + file, "ORV_ACROSS_LOG=" + log,
                                    "ORV_ACROSS_NUMBER=" + number_file};
    if (restart) env.push_back("ORV_ACROSS_RESTART=1");
    run_child_until_report("AcrossChild.RunUntilKilled", "ORV_ACROSS_FD", env, 'c');
    unsigned number = 0;
    if (FILE *in = fopen(number_file.c_str(), "r")) {
        if (fscanf(in, "%u", &number) != 1) number = 0;
        fclose(in);
    }
    return number;
}

// The recovered database holds rows 1-3 of the child's first table (row 2
// inserted before the checkpoint and committed after it, row 4 never
// committed), and its log ends clean after a stop.
void expect_rows_across(Database *db, const std::string &log) {
    const Model m = recovered(db);
    ASSERT_EQ(m.size(), size_t(kTableCount));
    std::set<int32_t> ids;
    for (const auto &r : m[0]) ids.insert(r.first);
    EXPECT_EQ(ids, (std::set<int32_t>{1, 2, 3}));
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();
    recovery_test::expect_clean_log(log);
}

// While the database recovers, the number the crashed connection had is
// held by an internal connection of no database: the connection's open
// rollback log and its logged records after the checkpoint still reach one
// recovery connection (standing for the number under a free one), so its
// commit keeps the rows inserted before and after the checkpoint, and the
// insert no commit ended is undone. The holder keeps its number.
TEST(RecoveryConnections, ALoggedNumberHeldByAnotherConnectionIsRecoveredUnderAFreeOne) {
    const std::string dir = make_scratch_dir("held number");
    const unsigned number = run_across(dir, false);
    ASSERT_FALSE(HasFailure());
    ASSERT_GT(number, 0u);

    Server *server = srv_current();
    auto *holder = new Connection();
    holder->number = uint16_t(number);
    holder->log_flags |= CONN_LOG_INTERNAL;
    ASSERT_TRUE(server->AddConnectionAt(holder, uint16_t(number))) << "the slot of number " << number << " is taken";
    recovery_set_services(nullptr, nullptr);
    Database *db = nullptr;
    const int started = db_start("across", (dir + "/across.odb").c_str(), switches_for(dir + "/across.log"), "NO",
                                 DB_RUN_NORMAL, &db);
    EXPECT_EQ(server->SlotConnection(uint16_t(number)), holder) << "the holder keeps its number";
    tsk_lock(server->SlotLock(uint16_t(number)));
    server->RemoveConnectionLocked(uint16_t(number));
    tsk_unlock(server->SlotLock(uint16_t(number)));
    delete holder;
    ASSERT_EQ(started, DB_START_OK);
    expect_rows_across(db, dir + "/across.log");
}

// A log renamed to its archive name and restarted while a transaction is
// open: after a kill, the database recovers from the checkpoint of the
// restart through the new file (the open transaction announced at its
// start), and the archive keeps the old records, ending clean.
TEST(LogRestart, ALogRenamedAndRestartedRecoversThroughTheNewFile) {
    const std::string dir = make_scratch_dir("log restart");
    ASSERT_GT(run_across(dir, true), 0u);
    ASSERT_FALSE(HasFailure());
    const std::string log = dir + "/across.log";
    recovery_test::expect_clean_log(log + ".L00");
    recovery_set_services(nullptr, nullptr);
    Database *db = nullptr;
    ASSERT_EQ(db_start("across", (dir + "/across.odb").c_str(), switches_for(log), "NO", DB_RUN_NORMAL, &db),
              DB_START_OK);
    EXPECT_FALSE(db->clean_shutdown);
    expect_rows_across(db, log);
}

}  // namespace
