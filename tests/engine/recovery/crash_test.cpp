// Real crashes of a running database with a transaction log: a child
// process (this program with the child test selected) starts the database,
// runs random transactions of inserts, updates and deletes over three
// tables, commits most and rolls back some, reports each commit it was told
// is done through a pipe, and checkpoints now and then. The parent kills it
// with SIGKILL after a random number of acknowledged commits and a random
// further delay, so the kill lands inside commits, log writes and
// checkpoints; then it starts the database through Database::Start, which
// replays the log. Every acknowledged commit is there (the one in flight
// may be there too), nothing of a rolled-back or unfinished transaction is,
// and the log ends clean: its torn end was cut off.
//
// The tables live in a SQLite file that plays the database's table pages:
// the child writes the committed rows into it at each checkpoint, just
// before the checkpoint, with the log position they hold (the log durable
// up to it, as for the engine's own pages); replay skips the
// records before that position and applies the rest (its own transaction
// per log transaction, committed at the commit record). The child and the
// parent draw the same transactions from the cycle's seed, so the parent
// knows the rows every number of commits leaves.
//
// ORV_RECOVERY_CYCLES sets the number of kill cycles (20 by default).
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/log/auto_checkpoint.h"
#include "engine/log/checkpoint.h"
#include "engine/log/commit.h"
#include "engine/log/log_reader.h"
#include "engine/log/log_replay.h"
#include "engine/log/recovery.h"
#include "engine/log/redo_log.h"
#include "engine/request/connection.h"
#include "engine/server/database.h"
#include "engine/server/database_start.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "tests/engine/database/running_database.h"
#include "tests/engine/database_life/life_support.h"
#include "tests/engine/log/log_test_support.h"
#include "tests/engine/recovery/recovery_support.h"
#include "tests/support/test_files.h"

extern char **environ;

namespace {

using namespace life_test;

using Rows = std::map<int32_t, std::string>;
using Model = std::map<uint32_t, Rows>;
const uint32_t kTables[3] = {301, 302, 303};

// ---- the transactions both processes draw ----

struct Op {
    int kind;  // 1 insert, 2 update, 3 delete
    uint32_t table;
    int32_t id;
    std::string old_v, v;
};
struct Txn {
    std::vector<Op> ops;
    bool commit = true;
};

std::string text_for(std::mt19937 &rng) {
    // Lengths vary so that records end at varied points of a page.
    return std::string(size_t(1 + rng() % 220), char('a' + rng() % 26));
}

// The next transaction over the rows m holds; m becomes the rows after it
// when it commits.
Txn plan(std::mt19937 &rng, Model *m) {
    Txn t;
    Model work = *m;
    int32_t next = 1;
    for (auto &tr : work)
        if (!tr.second.empty()) next = std::max(next, tr.second.rbegin()->first + 1);
    const int n = 1 + int(rng() % 4);
    for (int i = 0; i < n; ++i) {
        const uint32_t table = kTables[rng() % 3];
        Rows &rows = work[table];
        const unsigned what = rng() % 10;
        Op op;
        op.table = table;
        if (what < 5 || rows.empty()) {
            op.kind = 1;
            op.id = next++;
            op.v = text_for(rng);
            rows[op.id] = op.v;
        } else {
            auto it = rows.begin();
            std::advance(it, long(rng() % rows.size()));
            op.id = it->first;
            op.old_v = it->second;
            if (what < 8) {
                op.kind = 2;
                op.v = text_for(rng);
                it->second = op.v;
            } else {
                op.kind = 3;
                rows.erase(it);
            }
        }
        t.ops.push_back(op);
    }
    t.commit = rng() % 5 != 0;
    if (t.commit) *m = work;
    return t;
}

// ---- the table store ----

std::string value_text(const a_value &v) {
    std::vector<uint8_t> b(val_binary_size(v));
    val_write_binary(v, b.data());
    const size_t k = b.empty() ? 0 : b[0] == 255 ? 5 : 1;
    return std::string(b.begin() + long(k), b.end());
}

class Store {
public:
    explicit Store(const std::string &path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        exec("PRAGMA synchronous=FULL");
        for (uint32_t t : kTables)
            exec("CREATE TABLE IF NOT EXISTS t" + std::to_string(t) + "(id INTEGER PRIMARY KEY, v BLOB NOT NULL)");
        exec("CREATE TABLE IF NOT EXISTS mark(pos INTEGER)");
        exec("INSERT INTO mark SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM mark)");
    }
    ~Store() { sqlite3_close(db_); }
    bool exec(const std::string &sql) {
        char *err = nullptr;
        const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
        sqlite3_free(err);
        return rc == SQLITE_OK;
    }
    sqlite3_stmt *prepare(const std::string &sql) {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
        return st;
    }
    uint64_t mark() {
        sqlite3_stmt *st = prepare("SELECT pos FROM mark");
        uint64_t pos = sqlite3_step(st) == SQLITE_ROW ? uint64_t(sqlite3_column_int64(st, 0)) : 0;
        sqlite3_finalize(st);
        return pos;
    }
    Model load() {
        Model m;
        for (uint32_t t : kTables) {
            Rows &rows = m[t];
            sqlite3_stmt *st = prepare("SELECT id, v FROM t" + std::to_string(t));
            while (sqlite3_step(st) == SQLITE_ROW)
                rows[int32_t(sqlite3_column_int64(st, 0))] =
                    std::string(static_cast<const char *>(sqlite3_column_blob(st, 1)), size_t(sqlite3_column_bytes(st, 1)));
            sqlite3_finalize(st);
        }
        return m;
    }
    // The committed rows and the log position they hold, in one transaction.
    bool save(const Model &m, uint64_t position) {
        bool ok = exec("BEGIN");
        for (uint32_t t : kTables) {
            ok = ok && exec("DELETE FROM t" + std::to_string(t));
            auto found = m.find(t);
            if (found == m.end()) continue;
            for (auto &row : found->second) ok = ok && put(t, row.first, row.second);
        }
        ok = ok && exec("UPDATE mark SET pos = " + std::to_string(position));
        return exec(ok ? "COMMIT" : "ROLLBACK") && ok;
    }
    bool put(uint32_t t, int32_t id, const std::string &v) {
        sqlite3_stmt *st = prepare("INSERT INTO t" + std::to_string(t) + " VALUES(?, ?)");
        sqlite3_bind_int64(st, 1, id);
        sqlite3_bind_blob(st, 2, v.data(), int(v.size()), SQLITE_TRANSIENT);
        const bool ok = sqlite3_step(st) == SQLITE_DONE;
        sqlite3_finalize(st);
        return ok;
    }
    bool change(const std::string &sql, int32_t id, const std::string *v) {
        sqlite3_stmt *st = prepare(sql);
        if (v) {
            sqlite3_bind_blob(st, 1, v->data(), int(v->size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(st, 2, id);
        } else {
            sqlite3_bind_int64(st, 1, id);
        }
        const bool ok = sqlite3_step(st) == SQLITE_DONE && sqlite3_changes(db_) == 1;
        sqlite3_finalize(st);
        return ok;
    }
    bool exists(uint32_t t, int32_t id, const std::string *v) {
        sqlite3_stmt *st = prepare("SELECT v FROM t" + std::to_string(t) + " WHERE id = ?");
        sqlite3_bind_int64(st, 1, id);
        bool found = sqlite3_step(st) == SQLITE_ROW;
        if (found && v)
            found = std::string(static_cast<const char *>(sqlite3_column_blob(st, 0)),
                                size_t(sqlite3_column_bytes(st, 0))) == *v;
        sqlite3_finalize(st);
        return found;
    }

private:
    sqlite3 *db_ = nullptr;
};

// The three tables as the log sees them.
struct Tables {
    Tables() {
        for (int i = 0; i < 3; ++i) {
            t[i].id = kTables[i];
            t[i].name = "crash_" + std::to_string(i);
            t[i].cols = {{0, 5, 4, false, "id"}, {1, 15, 255, false, "v"}};
            t[i].uniques = {{1, {0}}};
        }
    }
    TestTable *find(uint32_t id) {
        for (TestTable &x : t)
            if (x.id == id) return &x;
        return nullptr;
    }
    TestTable t[3];
};

std::string g_store_path;

class StoreServices;

// The cursor over one table of the store.
class StoreCursor final : public LogReplayCursor {
public:
    StoreCursor(StoreServices *s, uint32_t table) : s_(s), table_(table) {}
    bool Locate(const LogRowValues &match) override;
    int Insert(const LogRowValues &row) override;
    int Update(const std::vector<LogColumnChange> &changes) override;
    int Delete() override;

private:
    StoreServices *s_;
    uint32_t table_;
    int32_t id_ = 0;
};

// Replay into the store: records before the store's position are in it.
class StoreServices final : public LogReplayServices {
public:
    explicit StoreServices(Database *db) : redo_(static_cast<RedoLog *>(db->logs.redo_log)), store_(g_store_path) {
        mark_ = store_.mark();
    }
    ~StoreServices() override {
        if (open_) store_.exec("ROLLBACK");
    }
    bool skip() const { return redo_->replay_record_position() < mark_; }
    void begin() {
        if (!open_) store_.exec("BEGIN");
        open_ = true;
    }
    LogTable *FindTable(uint32_t id) override { return tables_.find(id); }
    LogReplayCursor *OpenTableCursor(LogTable *t) override { return new StoreCursor(this, t->TableId()); }
    void CloseTableCursor(LogReplayCursor *c) override { delete c; }
    void AfterCatalogChange(uint32_t) override {}
    void RefreshIdCounters() override {}
    int RunStatement(Connection *, const std::string &, const std::string &) override { return 1; }
    int CommitWork(Connection *) override {
        if (open_ && !store_.exec("COMMIT")) return 1;
        open_ = false;
        return LOG_REPLAY_OK;
    }
    int RollbackWork(Connection *) override {
        if (open_ && !store_.exec("ROLLBACK")) return 1;
        open_ = false;
        return LOG_REPLAY_OK;
    }
    void SetReplayFlag(Connection *, bool) override {}
    Store &store() { return store_; }

private:
    RedoLog *redo_;
    Store store_;
    Tables tables_;
    uint64_t mark_ = 0;
    bool open_ = false;
};

bool StoreCursor::Locate(const LogRowValues &match) {
    if (s_->skip()) return true;
    if (match.values.empty() || !match.set[0]) return false;
    id_ = int32_t(match.values[0].v.word0);
    std::string v;
    const bool with_v = match.set.size() > 1 && match.set[1];
    if (with_v) v = value_text(match.values[1].v);
    return s_->store().exists(table_, id_, with_v ? &v : nullptr);
}

int StoreCursor::Insert(const LogRowValues &row) {
    if (s_->skip()) return LOG_REPLAY_OK;
    s_->begin();
    return s_->store().put(table_, int32_t(row.values[0].v.word0), value_text(row.values[1].v)) ? LOG_REPLAY_OK : 1;
}

int StoreCursor::Update(const std::vector<LogColumnChange> &changes) {
    if (s_->skip()) return LOG_REPLAY_OK;
    s_->begin();
    for (const LogColumnChange &c : changes) {
        if (c.position != 1) return 1;
        const std::string v = value_text(c.value.v);
        if (!s_->store().change("UPDATE t" + std::to_string(table_) + " SET v = ? WHERE id = ?", id_, &v)) return 1;
    }
    return LOG_REPLAY_OK;
}

int StoreCursor::Delete() {
    if (s_->skip()) return LOG_REPLAY_OK;
    s_->begin();
    return s_->store().change("DELETE FROM t" + std::to_string(table_) + " WHERE id = ?", id_, nullptr) ? LOG_REPLAY_OK
                                                                                                       : 1;
}

LogReplayServices *make_services(Database *db) { return new StoreServices(db); }
void drop_services(LogReplayServices *s) { delete s; }

DbStartSwitches switches_for(const std::string &log) {
    DbStartSwitches sw;
    sw.log_name = log;
    return sw;
}

// ---- the child ----

void fill_row(TestRow *r, int32_t id, const std::string &v) {
    r->set_int(0, id);
    r->set_text(1, v);
}

// Runs transactions until killed; 'c' for each commit told done, 'k' for
// each checkpoint finished, 'r' when the store took the rows just after a
// rollback (whose records only the flush before the save made durable).
void run_child(const std::string &file, const std::string &log, int fd, uint32_t seed) {
    db_set_catalog_seams(nullptr);
    recovery_set_services(make_services, drop_services);
    // The store takes the table pages at the test's own checkpoints only.
    auto_checkpoint_set_enabled(false);
    Database *db = nullptr;
    if (db_start("crash", file.c_str(), switches_for(log), "NO", DB_RUN_NORMAL, &db) != DB_START_OK) _exit(3);
    // The work runs on a worker until the kill; this task only waits.
    Work work([&] {
        if (!wrk_attach_database(db, 1u << DB_STATE_RUNNING)) _exit(4);
        Connection *internal = conn_create_internal(2);
        wrk_bind_connection(wrk_current(), internal);
        RedoLog *redo = static_cast<RedoLog *>(db->logs.redo_log);
        Store store(g_store_path);
        Model committed = store.load();
        Tables tables;
        Connection k;
        k.number = 77;
        k.user = "crash";
        k.database = db;
        std::mt19937 rng(seed);
        for (uint32_t n = 1;; ++n) {
            Model next = committed;
            const Txn t = plan(rng, &next);
            for (const Op &op : t.ops) {
                TestRow before(2), after(2);
                fill_row(&before, op.id, op.old_v);
                fill_row(&after, op.id, op.v);
                LogRowContext ctx;
                ctx.table = tables.find(op.table);
                std::vector<bool> changed = {false, true};
                LogWriteResult r;
                if (op.kind == 1) {
                    ctx.new_row = &after;
                    r = redo->LogOp1Row(&k, ctx);
                } else if (op.kind == 2) {
                    ctx.old_row = &before;
                    ctx.new_row = &after;
                    ctx.changed = &changed;
                    r = redo->LogOp2(&k, ctx);
                } else {
                    ctx.old_row = &before;
                    r = redo->LogOp3(&k, ctx);
                }
                if (r != LOG_WRITTEN) _exit(5);
            }
            if (t.commit) {
                if (conn_commit_work(&k) != LOG_COMMIT_OK) _exit(6);
                committed = next;
                if (write(fd, "c", 1) != 1) _exit(7);
            } else if (conn_rollback_work(&k) != LOG_COMMIT_OK) {
                _exit(8);
            }
            if (n % 9 == 0) {
                // The table pages reach the store, then the checkpoint moves
                // the start of recovery past them. The log is made durable
                // up to the position first, as the engine's checkpoint does
                // before it writes a page: a rollback does not force its
                // records out, and a kill that cuts them off makes the next
                // run write other records at those positions, which a store
                // marked past them would have the next recovery skip.
                if (!redo->FlushDurable() || !store.save(committed, redo->CurrentPosition())) _exit(9);
                if (!t.commit && write(fd, "r", 1) != 1) _exit(11);
                if (db_checkpoint(1, 0, 0, 1) != CKPT_DONE) _exit(10);
                if (write(fd, "k", 1) != 1) _exit(11);
            }
        }
    });
    tsk_queue_deferred_call(&work);
    for (;;) pause();
}

TEST(RecoveryChild, RunUntilKilled) {
    const char *file = getenv("ORV_RECOVERY_CHILD_FILE");
    const char *fd_text = getenv("ORV_RECOVERY_CHILD_FD");
    if (!file || !fd_text) GTEST_SKIP() << "run by the crash test only";
    g_store_path = getenv("ORV_RECOVERY_CHILD_STORE");
    run_child(file, getenv("ORV_RECOVERY_CHILD_LOG"), atoi(fd_text), uint32_t(atoi(getenv("ORV_RECOVERY_CHILD_SEED"))));
}

// ---- the parent ----

using recovery_test::expect_clean_log;

TEST(RecoveryCrash, KilledRunsLoseNoAcknowledgedCommit) {
    const std::string dir = make_scratch_dir("recovery crash");
    const std::string file = dir + "/crash.odb", log = dir + "/crash.log";
    g_store_path = dir + "/tables.sqlite";
    create_file(file);
    db_set_catalog_seams(nullptr);
    recovery_set_services(make_services, drop_services);
    auto_checkpoint_set_enabled(false);
    Database *db = nullptr;
    ASSERT_EQ(db_start("crash", file.c_str(), switches_for(log), "NO", DB_RUN_CREATE, &db), DB_START_OK);
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();
    Model state;
    {
        Store s(g_store_path);
        state = s.load();
    }
    const char *cycles_text = getenv("ORV_RECOVERY_CYCLES");
    const int cycles = cycles_text ? atoi(cycles_text) : 20;
    std::mt19937 pick(4711);
    int kills_after_checkpoint = 0, kills_at_save = 0, commits_seen = 0;
    bool killed_at_save = false;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const uint32_t seed = 9000 + uint32_t(cycle);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::vector<std::string> env_strings{"ORV_RECOVERY_CHILD_FD=" + std::to_string(fds[1]),
                                             "ORV_RECOVERY_CHILD_FILE=" + file, "ORV_RECOVERY_CHILD_LOG=" + log,
                                             "ORV_RECOVERY_CHILD_STORE=" + g_store_path,
                                             "ORV_RECOVERY_CHILD_SEED=" + std::to_string(seed)};
        for (char **e = environ; *e; ++e) env_strings.push_back(*e);
        std::vector<char *> envp;
        for (auto &s : env_strings) envp.push_back(&s[0]);
        envp.push_back(nullptr);
        std::string self = "/proc/self/exe", filter = "--gtest_filter=RecoveryChild.RunUntilKilled";
        char *argv[] = {&self[0], &filter[0], nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
        close(fds[1]);
        // Some commits, then the kill at a random moment after one; every
        // third cycle the kill lands as soon as the store took the rows
        // after a rollback, before the checkpoint (when that comes first),
        // and the next cycle is killed before its first save, so that its
        // recovery replays what that run wrote where the cut-off records
        // stood.
        const int drawn = 2 + int(pick() % 30);
        const int want = killed_at_save ? 2 + drawn % 5 : drawn;
        const bool at_save = cycle % 3 == 2;
        int acks = 0;
        bool checkpointed_last = false, saved = false;
        while (acks < want && !saved) {
            pollfd p{fds[0], POLLIN, 0};
            ASSERT_GT(poll(&p, 1, 60000), 0) << "the child stopped reporting";
            char ch;
            ASSERT_EQ(read(fds[0], &ch, 1), 1) << "the child ended";
            if (ch == 'c') ++acks;
            saved = at_save && ch == 'r';
        }
        const useconds_t delay = useconds_t(pick() % 4000);
        if (!saved) usleep(delay);
        kill(pid, SIGKILL);
        int wstatus = 0;
        ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(wstatus)) << "the child exited with " << WEXITSTATUS(wstatus);
        char ch;
        while (read(fds[0], &ch, 1) == 1) {
            if (ch == 'c') ++acks;
            checkpointed_last = ch == 'k';
        }
        close(fds[0]);
        kills_after_checkpoint += checkpointed_last;
        killed_at_save = saved;
        kills_at_save += saved;
        commits_seen += acks;

        // The rows after each number of commits of this cycle's transactions.
        std::vector<Model> after{state};
        {
            std::mt19937 rng(seed);
            Model m = state;
            while (int(after.size()) < acks + 2) {
                if (plan(rng, &m).commit) after.push_back(m);
            }
        }

        ASSERT_EQ(db_start("crash", file.c_str(), switches_for(log), "NO", DB_RUN_NORMAL, &db), DB_START_OK);
        EXPECT_FALSE(db->clean_shutdown);
        Model now;
        {
            Store s(g_store_path);
            now = s.load();
        }
        const bool all_acked = now == after[size_t(acks)];
        const bool in_flight_too = now == after[size_t(acks) + 1];
        EXPECT_TRUE(all_acked || in_flight_too) << acks << " commits acknowledged";
        state = now;
        ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
        db->Release();
        expect_clean_log(log);
        if (HasFailure()) break;
    }
    EXPECT_GT(commits_seen, cycles);
    printf("%d kill cycles, %d acknowledged commits checked, %d kills just after a checkpoint, %d just after a save "
           "that followed a rollback\n",
           cycles, commits_seen, kills_after_checkpoint, kills_at_save);
}

}  // namespace
