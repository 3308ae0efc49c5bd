// Durable single-row insert transactions, the same work on both sides: a
// table (id INT NOT NULL, v VARCHAR(64) NOT NULL) with a unique index on
// id, and one transaction per row: the insert (the row and its index entry)
// and the commit, which returns once the commit is durable.
//
// Ours: a database started as the server starts it (its transaction log
// beside it, automatic checkpoints as the server has them), the table and
// index made by the catalog's own creation; each connection inserts through
// the DML writer (`dml_insert`, which also writes the row's log record) and
// commits with `conn_commit_work`, on a worker of its own. The peer: SQLite
// in WAL mode with synchronous=FULL (every commit synced; its WAL
// checkpoints itself), the same table with a unique index on id, one
// prepared INSERT per transaction, its files in the same kind of scratch
// folder. The clock runs only over the transactions on both sides (not over
// handing the work to a worker or a thread); one iteration is one
// transaction of one connection.
//
// The same from 1, 8 and 32 connections at once beside PostgreSQL 15's
// server (the machine's build, started in a scratch folder: fsync on,
// synchronous commit, group commit through its shared WAL flushes), each
// connection with its own statement prepared once and one transaction per
// execution; an iteration is one transaction on every connection, timed
// from the first start to the last end on both sides. SQLite is no peer
// for many connections: its writers take turns through busy-wait sleeps.
//
// And one connection's durable transactions beside the raw rate of a 4 KB
// pwrite plus fdatasync in the same folder, the physical limit.
#include <benchmark/benchmark.h>
#include <semaphore.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/catalog/index_def.h"
#include "engine/catalog/name_cache.h"
#include "engine/catalog/table_def.h"
#include "engine/ddl/catalog_init.h"
#include "engine/exec/dml_row_image.h"
#include "engine/exec/dml_writer.h"
#include "engine/log/commit.h"
#include "engine/log/recovery.h"
#include "engine/log/undo_log.h"
#include "engine/request/connection.h"
#include "engine/request/internal_item.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/server/database_start.h"
#include "engine/server/server.h"
#include "engine/server/server_object.h"
#include "engine/store/cache_create.h"
#include "engine/store/create_database_file.h"
#include "engine/store/fileset.h"
#include "engine/store/heap.h"
#include "engine/txn/version_manager.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/compare_convert.h"
#include "engine/values/value_convert.h"
#include "bench/bench_database.h"
#include "utils/tasking/atimer.h"
#include "utils/tasking/deferral.h"
#include "utils/tasking/task_system.h"
#include "utils/unix/os_file.h"

// After the engine headers: with _GNU_SOURCE it defines names the lock modes use.
#include <fcntl.h>

#include "bench/durable_write_peer.h"
#include "bench/pg_peer.h"
#include "bench/bench_task_main.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kPage = 4096;
constexpr uint32_t kInt = 5, kVarchar = 15;
const char *const kTable = "bench_rows";
const char kText[] = "a row of the commit benchmark";

// A function run as an internal request on a worker attached to the
// database; the caller waits on the semaphore.
class OnWorker : public RQInternalBaseItem {
public:
    OnWorker(Database *db, std::function<void()> fn, sem_t *done) : db_(db), fn_(std::move(fn)), done_(done) {}
    void Execute() override {
        if (wrk_attach_database(db_, 1u << DB_STATE_RUNNING)) {
            fn_();
            wrk_detach_database();
        }
    }
    void Done() override { sem_post(done_); }

private:
    Database *db_;
    std::function<void()> fn_;
    sem_t *done_;
};

// Runs every function on a worker of its own, all at once, and waits.
void on_workers(Database *db, const std::vector<std::function<void()>> &fns) {
    sem_t done;
    sem_init(&done, 0, 0);
    std::vector<std::unique_ptr<OnWorker>> items;
    for (const auto &fn : fns) items.push_back(std::make_unique<OnWorker>(db, fn, &done));
    for (auto &w : items) tsk_queue_deferred_call(w.get());
    for (size_t i = 0; i < items.size(); ++i)
        while (sem_wait(&done) != 0) {
        }
    sem_destroy(&done);
}

// A connection logged like a user's (the user DBA) with a row writer of the
// table; it lives across iterations and is bound to the worker that runs
// each of its turns (attach, detach).
struct Session {
    Database *db;
    Connection *c = nullptr;
    a_request req;
    RequestScope *scope = nullptr;
    TableDef *table = nullptr;
    uintptr_t heap = 0;
    dfv_RowValues *source = nullptr;
    DMLRowWriter *w = nullptr;

    explicit Session(Database *database) : db(database) {
        c = conn_create_internal(2);
        c->log_flags &= uint8_t(~CONN_LOG_INTERNAL);
        c->user = "DBA";
        c->user_id = 1;
        req.connection = c;
        attach();
    }
    // On the worker that ends it.
    ~Session() {
        if (!scope) attach();
        if (w) dml_writer_free(w);
        delete source;
        if (heap) heap_destroy(&heap);
        if (table) table->Release();
        detach();
        Connection::Drop(c);
    }
    void attach() {
        wrk_bind_connection(wrk_current(), c);
        scope = new RequestScope(&req);
    }
    void detach() {
        delete scope;
        scope = nullptr;
        wrk_bind_connection(wrk_current(), nullptr);
    }
    void begin() {
        if (!c->transaction) c->transaction = vm_begin_transaction(db->version_manager, c->number);
        if (!c->undo_log) undo_log_attach(c, db, fileset_find(db, 0), true);
    }
    // The table by its name with its indexes, and a writer of it.
    bool open_table() {
        const int32_t users[] = {1, -1};
        int status = 0;
        table = cat_find_table_by_name(users, kTable, false, false, &status);
        if (!table || !table->EnsureIndexesLoaded()) return false;
        heap_create(&heap, HEAP_KIND_PLAIN);
        const void *owner = reinterpret_cast<const void *>(heap);
        source = dml_typed_null_row(table, owner);
        w = dml_writer_create(owner, table, c, nullptr, source);
        dml_writer_prepare(w, 1);
        return true;
    }
    // One transaction: the row with this id inserted (logged), committed.
    bool insert_and_commit(int32_t id) {
        begin();
        dml_undefine_all(source);
        a_value v;
        val_init(v);
        val_set_data(v, uintptr_t(uint32_t(id)), 0, kInt, false);
        source->SetValue(0, v);
        val_init(v);
        val_set_bytes(v, kVarchar, reinterpret_cast<const void *>(heap), reinterpret_cast<const uint8_t *>(kText),
                      sizeof kText - 1);
        source->SetValue(1, v);
        val_release(v);
        dml_reset_rows(w);
        a_row_id rid{0, 0, ROW_NO_SLOT};
        if (dml_insert(w, &rid, 1, 1, 0, 0, nullptr, nullptr) != 1) return false;
        return conn_commit_work(c) == LOG_COMMIT_OK;
    }
};

// The started database with the table, made once.
struct CommitDb {
    std::string dir, path, log;
    Database *db = nullptr;
    std::atomic<int32_t> next_id{0};
    bool ok = false;

    CommitDb() {
        dir = bench_scratch_dir("commit-bench");
        path = dir + "/commit.odb";
        log = dir + "/commit.log";
        if (!bench_create_and_start(path, "commitbench", kPage, &db)) return;
        bool created = false;
        on_workers(db, {[&] {
                       Session s(db);
                       s.begin();
                       int status = 0;
                       TableDef *t = ddl_create_table(s.c, kTable, 1,
                                                      {{"id", kInt, 0, false}, {"v", kVarchar, 64, false}}, &status);
                       if (!t) return;
                       const bool indexed =
                           ddl_create_index(t, {"bench_id", INDEX_KIND_OTHER, NEW_INDEX_UNIQUE, {{1, true, 0}}}) !=
                           nullptr;
                       t->Release();
                       created = indexed && !err_pending() && conn_commit_work(s.c) == LOG_COMMIT_OK;
                   }});
        if (db->Stop(0, 0) != DB_START_OK) return;
        db->Release();
        db = nullptr;
        if (!created) return;
        DbStartSwitches sw;
        sw.log_name = log;
        ok = db_start("commitbench", path.c_str(), sw, "NO", DB_RUN_NORMAL, &db) == DB_START_OK;
    }
    ~CommitDb() {
        if (db) {
            db->Stop(0, 0);
            db->Release();
        }
        unlink(path.c_str());
        unlink(log.c_str());
        rmdir(dir.c_str());
    }
};

CommitDb *g_db = nullptr;

// n connections at once, one transaction each per iteration; the iteration
// lasts from the first transaction's start to the last one's end.
template <int n>
void commits_ours(benchmark::State &state) {
    if (!g_db || !g_db->ok) {
        state.SkipWithError("the database could not be made");
        return;
    }
    // Each connection's session lives across the iterations, on its worker.
    struct Lane {
        std::unique_ptr<Session> s;
        Clock::time_point start, end;
        bool ok = true;
    };
    std::vector<Lane> lanes(static_cast<size_t>(n));
    // Counts the connections of a turn that are ready: a multiple of n
    // once every one of them is.
    std::atomic<uint32_t> ready{0};
    std::vector<std::function<void()>> open, turn, close;
    for (Lane &lane : lanes) {
        open.push_back([&lane] {
            lane.s = std::make_unique<Session>(g_db->db);
            lane.ok = lane.s->open_table();
            lane.s->detach();
        });
        turn.push_back([&lane, &ready] {
            lane.s->attach();
            // The connections start together, as the peer's threads do.
            ready.fetch_add(1);
            while (ready.load() % n != 0) std::this_thread::yield();
            lane.start = Clock::now();
            lane.ok = lane.s->insert_and_commit(g_db->next_id.fetch_add(1));
            lane.end = Clock::now();
            lane.s->detach();
        });
        close.push_back([&lane] { lane.s.reset(); });
    }
    on_workers(g_db->db, open);
    for (auto _ : state) {
        on_workers(g_db->db, turn);
        Clock::time_point first = lanes[0].start, last = lanes[0].end;
        bool ok = true;
        for (const Lane &lane : lanes) {
            ok = ok && lane.ok;
            if (lane.start < first) first = lane.start;
            if (lane.end > last) last = lane.end;
        }
        if (!ok) {
            state.SkipWithError("an insert or its commit failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(last - first).count());
    }
    on_workers(g_db->db, close);
    state.SetItemsProcessed(state.iterations() * n);
}

struct PeerDb {
    std::string dir, path;
    sqlite3 *db = nullptr;
    sqlite3_stmt *ins = nullptr;
    int32_t next_id = 0;
    PeerDb() {
        dir = bench_scratch_dir("commit-bench-peer");
        path = dir + "/commit.sqlite";
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db,
                     "PRAGMA page_size=4096; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                     "CREATE TABLE t(id INTEGER NOT NULL, v TEXT NOT NULL); CREATE UNIQUE INDEX t_id ON t(id)",
                     nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?1, ?2)", -1, &ins, nullptr);
    }
    ~PeerDb() {
        sqlite3_finalize(ins);
        sqlite3_close(db);
        for (const char *suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
        rmdir(dir.c_str());
    }
    bool insert_and_commit() {
        sqlite3_bind_int(ins, 1, next_id++);
        sqlite3_bind_text(ins, 2, kText, int(sizeof kText - 1), SQLITE_STATIC);
        const bool done = sqlite3_step(ins) == SQLITE_DONE;
        sqlite3_reset(ins);
        return done;
    }
};

// One connection: its transaction (autocommit: the INSERT is one).
PeerDb *g_peer = nullptr;

void commits_peer(benchmark::State &state) {
    if (!g_peer) g_peer = new PeerDb;
    PeerDb *peer = g_peer;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        const bool done = peer->insert_and_commit();
        const Clock::time_point end = Clock::now();
        if (!done) {
            state.SkipWithError("the insert failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetItemsProcessed(state.iterations());
}

PgServer *g_pg = nullptr;
std::atomic<int32_t> g_pg_next_id{0};

// n connections of the PostgreSQL server, one transaction each per
// iteration on threads of their own, started together.
template <int n>
void commits_pg(benchmark::State &state) {
    if (!g_pg || !g_pg->ok) {
        state.SkipWithError("the PostgreSQL server could not be started");
        return;
    }
    struct Lane {
        PgConn conn;
        Clock::time_point start, end;
        bool ok = true;
    };
    std::vector<std::unique_ptr<Lane>> lanes;
    for (int i = 0; i < n; ++i) {
        lanes.push_back(std::make_unique<Lane>());
        if (!lanes.back()->conn.Connect(g_pg->dir) ||
            !lanes.back()->conn.Prepare("INSERT INTO t VALUES($1::int, $2::varchar(64))")) {
            state.SkipWithError("a PostgreSQL connection failed");
            return;
        }
    }
    const std::string text = kText;
    for (auto _ : state) {
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (auto &lane : lanes)
            threads.emplace_back([&, l = lane.get()] {
                ready.fetch_add(1);
                while (ready.load() < n) std::this_thread::yield();
                l->start = Clock::now();
                l->ok = l->conn.Run({std::to_string(g_pg_next_id.fetch_add(1)), text});
                l->end = Clock::now();
            });
        for (auto &t : threads) t.join();
        Clock::time_point first = lanes[0]->start, last = lanes[0]->end;
        bool ok = true;
        for (auto &lane : lanes) {
            ok = ok && lane->ok;
            if (lane->start < first) first = lane->start;
            if (lane->end > last) last = lane->end;
        }
        if (!ok) {
            state.SkipWithError("a PostgreSQL insert failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(last - first).count());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void raw_fdatasync(benchmark::State &state) { bench_raw_fdatasync(state, "commit-bench"); }

}  // namespace

BENCHMARK(commits_ours<1>)->Name("durable_commit_1/ours")->UseManualTime();
BENCHMARK(commits_peer)->Name("durable_commit_1/peer")->UseManualTime();
BENCHMARK(commits_ours<1>)->Name("durable_commit_pg_1/ours")->UseManualTime();
BENCHMARK(commits_pg<1>)->Name("durable_commit_pg_1/peer")->UseManualTime();
BENCHMARK(commits_ours<8>)->Name("durable_commit_pg_8/ours")->UseManualTime();
BENCHMARK(commits_pg<8>)->Name("durable_commit_pg_8/peer")->UseManualTime();
BENCHMARK(commits_ours<32>)->Name("durable_commit_pg_32/ours")->UseManualTime();
BENCHMARK(commits_pg<32>)->Name("durable_commit_pg_32/peer")->UseManualTime();
BENCHMARK(commits_ours<1>)->Name("durable_commit_vs_fdatasync/ours")->UseManualTime();
BENCHMARK(raw_fdatasync)->Name("durable_commit_vs_fdatasync/peer")->UseRealTime();

namespace {

void server_routine(uintptr_t) {
    srv_start_workers(36);
    cache_create(kPage, 4096);
    g_db = new CommitDb;
    g_pg = new PgServer;
    if (g_pg->ok) {
        PgConn c;
        g_pg->ok = c.Connect(g_pg->dir) &&
                   c.Exec("CREATE TABLE t(id INT NOT NULL, v VARCHAR(64) NOT NULL); CREATE UNIQUE INDEX t_id ON t(id)");
    }
    benchmark::Initialize(&bench_argc, bench_argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete g_pg;
    delete g_peer;
    delete g_db;
    srv_stop_workers();
    tsk_timer_stop();
}

}  // namespace

int main(int argc, char **argv) { return run_benchmarks_in_task_system(argc, argv, server_routine); }
