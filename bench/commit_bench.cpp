// Durable single-row commits per second: each connection (1, 8 or 32 on
// threads of their own) writes an insert record and its commit record and
// waits until the commit is durable (group commit shares the writes), beside
// SQLite in WAL mode with synchronous=FULL inserting one row per
// transaction from as many connections on the same file system; and one
// connection's durable commits beside the raw rate of a 4 KB pwrite plus
// fdatasync, the physical limit.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/log/redo_log.h"
#include "engine/request/connection.h"
#include "engine/store/database_file.h"
#include "engine/store/header_settings.h"
#include "engine/values/value_string.h"
#include "tests/support/test_db_settings.h"
#include "utils/tasking/task.h"

// After the engine headers: with _GNU_SOURCE it defines names the lock modes use.
#include <fcntl.h>

#include "bench/durable_write_peer.h"

namespace {

std::string scratch_dir() { return bench_scratch_dir("commit-bench"); }

struct BenchTable : LogTable {
    std::string name = "bench_rows";
    std::vector<LogColumn> cols = {{0, 5, 4, false, "id"}, {1, 15, 64, true, "v"}};
    std::vector<LogUniqueIndex> uniques = {{1, {0}}};
    std::vector<LogArticle> arts;
    LogTableState state;
    uint32_t TableId() const override { return 900; }
    uint8_t TableType() const override { return 1; }
    uint32_t Creator() const override { return 1; }
    const char *OwnerName() const override { return "DBA"; }
    const std::string &Name() const override { return name; }
    const std::vector<LogColumn> &Columns() const override { return cols; }
    const std::vector<LogUniqueIndex> &UniqueIndexes() const override { return uniques; }
    const std::vector<LogArticle> &Articles() const override { return arts; }
    bool Replicated() const override { return false; }
    bool Encrypted() const override { return false; }
    uint64_t RowCount() const override { return 0; }
    LogTableState &LogState() override { return state; }
};

struct BenchRow : LogRow {
    a_value vals[2];
    BenchRow(int32_t id) {
        for (a_value &v : vals) val_init(v);
        val_set_data(vals[0], uintptr_t(uint32_t(id)), 0, 5, false);
        static const char kText[] = "a row of the commit benchmark";
        val_set_string(vals[1], eval_new_temp_string(nullptr, sizeof kText - 1), 15);
        val_append_bytes(vals[1], reinterpret_cast<const uint8_t *>(kText), sizeof kText - 1);
    }
    ~BenchRow() override {
        for (a_value &v : vals) val_release(v);
    }
    const a_value *Value(uint32_t i) const override { return i < 2 ? &vals[i] : nullptr; }
};

// One log shared by the connections of a run.
struct SharedLog {
    HeaderSettings settings;
    DbFileDatabase db;
    std::unique_ptr<RedoLog> log;
    BenchTable table;
    std::string dir, path;
    std::atomic<int32_t> next_id{0};
    SharedLog() {
        test_db_settings(&settings, 0x11120000u, 4096);
        db.settings = &settings;
        db.collation = "UCA";
        db.charset = "UTF-8";
        dir = scratch_dir();
        path = dir + "/commit.log";
        log = std::make_unique<RedoLog>(&db);
        log->Create(path.c_str(), nullptr, nullptr);
    }
    ~SharedLog() {
        log->CloseFiles();
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

std::mutex g_setup;
std::unique_ptr<SharedLog> g_log;
std::atomic<int> g_users{0};

SharedLog *take_log() {
    std::lock_guard<std::mutex> hold(g_setup);
    if (!g_log) g_log = std::make_unique<SharedLog>();
    ++g_users;
    return g_log.get();
}

void give_log() {
    std::lock_guard<std::mutex> hold(g_setup);
    if (--g_users == 0) g_log.reset();
}

void commits_ours(benchmark::State &state) {
    tsk_current_or_adopt();
    SharedLog *s = take_log();
    Connection c;
    c.number = uint16_t(100 + state.thread_index());
    c.user = "bench";
    for (auto _ : state) {
        BenchRow row(s->next_id.fetch_add(1));
        LogRowContext ctx;
        ctx.table = &s->table;
        ctx.new_row = &row;
        uint32_t page;
        uint16_t offset;
        uint64_t start;
        if (s->log->LogOp1Row(&c, ctx) != LOG_WRITTEN || s->log->LogCommit(&c, nullptr, 0, nullptr) != LOG_WRITTEN) {
            state.SkipWithError("a record was not written");
            break;
        }
        s->log->WritePosition(&start, &page, &offset);
        if (!s->log->MakeDurable(&c, page, offset, false)) {
            state.SkipWithError("the log failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    give_log();
}

std::string g_sqlite_path;
std::mutex g_sqlite_setup;
int g_sqlite_users = 0;
std::string g_sqlite_dir;

void commits_peer(benchmark::State &state) {
    {
        std::lock_guard<std::mutex> hold(g_sqlite_setup);
        if (g_sqlite_users++ == 0) {
            g_sqlite_dir = scratch_dir();
            g_sqlite_path = g_sqlite_dir + "/commit.sqlite";
            sqlite3 *db = nullptr;
            sqlite3_open(g_sqlite_path.c_str(), &db);
            sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)", nullptr,
                         nullptr, nullptr);
            sqlite3_close(db);
        }
    }
    sqlite3 *db = nullptr;
    sqlite3_open(g_sqlite_path.c_str(), &db);
    sqlite3_busy_timeout(db, 60000);
    sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(v) VALUES('a row of the commit benchmark')", -1, &st, nullptr);
    for (auto _ : state) {
        if (sqlite3_step(st) != SQLITE_DONE) {
            state.SkipWithError("the insert failed");
            break;
        }
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations());
    std::lock_guard<std::mutex> hold(g_sqlite_setup);
    if (--g_sqlite_users == 0) {
        for (const char *suffix : {"", "-wal", "-shm"}) unlink((g_sqlite_path + suffix).c_str());
        rmdir(g_sqlite_dir.c_str());
    }
}

void raw_fdatasync(benchmark::State &state) { bench_raw_fdatasync(state, "commit-bench"); }

}  // namespace

BENCHMARK(commits_ours)->Name("durable_commit_1/ours")->Threads(1)->UseRealTime();
BENCHMARK(commits_peer)->Name("durable_commit_1/peer")->Threads(1)->UseRealTime();
BENCHMARK(commits_ours)->Name("durable_commit_8/ours")->Threads(8)->UseRealTime();
BENCHMARK(commits_peer)->Name("durable_commit_8/peer")->Threads(8)->UseRealTime();
BENCHMARK(commits_ours)->Name("durable_commit_32/ours")->Threads(32)->UseRealTime();
BENCHMARK(commits_peer)->Name("durable_commit_32/peer")->Threads(32)->UseRealTime();
BENCHMARK(commits_ours)->Name("durable_commit_vs_fdatasync/ours")->Threads(1)->UseRealTime();
BENCHMARK(raw_fdatasync)->Name("durable_commit_vs_fdatasync/peer")->UseRealTime();

BENCHMARK_MAIN();
