// Statements made ready per second: parse, annotation and rewrite (the
// join rewrites included) through the statement front end
// (ps_parse_statement_ex, ps_annotate_statement, ps_semantic_pass, then
// the tables released and the parse freed) of a point SELECT, a four-table
// join and a grouped query with an IN subquery, on a started database
// that has their tables with their keys, beside SQLite's sqlite3_prepare_v2
// (then finalize) of the same texts on an in-memory database with the same
// tables and keys. SQLite's prepare resolves names, plans and generates its
// program; ours stops at the rewritten tree. One statement is one item;
// both run on one thread, measured in real time. The end of the report
// prints each pair's rates and their ratio.
#include <benchmark/benchmark.h>
#include <semaphore.h>
#include <sqlite3.h>
#include <string.h>

#include <stdio.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/catalog/index_def.h"
#include "engine/catalog/table_def.h"
#include "engine/ddl/catalog_init.h"
#include "engine/log/commit.h"
#include "engine/log/undo_log.h"
#include "engine/request/connection.h"
#include "engine/request/internal_item.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/request/statement_front.h"
#include "engine/semantic/statement_semantics.h"
#include "engine/server/database.h"
#include "engine/server/server.h"
#include "engine/server/server_object.h"
#include "engine/store/cache_create.h"
#include "engine/store/fileset.h"
#include "engine/txn/version_manager.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "bench/bench_database.h"
#include "utils/tasking/atimer.h"
#include "utils/tasking/task_system.h"

#include "bench/durable_write_peer.h"
#include "bench/bench_task_main.h"

namespace {

// One page size serves both the cache that server_routine makes and the database file that
// SemanticDb creates.
constexpr uint32_t kPage = 4096;
constexpr uint32_t kInt = 5, kVarchar = 15;

const char *const kPoint = "SELECT c FROM t WHERE a = 5";
// Three equalities chain the four tables together (orders to customers, t to orders, u to t) and
// one constant pins c.id.
const char *const kJoin4 =
    "SELECT o.id, c.name, t.c, u.d FROM orders o, customers c, t, u "
    "WHERE o.cust = c.id AND t.a = o.amount AND u.a = t.b AND c.id = 3";
const char *const kGroupedIn = "SELECT t.b, COUNT(*) FROM t WHERE t.a IN (SELECT u.a FROM u WHERE u.d > 1) GROUP BY t.b";

// Mirrors the tables, nullability and keys that SemanticDb builds; change both together, or the
// two sides prepare against different schemas. Neither side inserts any rows, since the statements
// are prepared and not run.
const char *const kPeerSchema =
    "CREATE TABLE t (a INTEGER NOT NULL PRIMARY KEY, b INTEGER, c VARCHAR(20));"
    "CREATE TABLE u (a INTEGER NOT NULL PRIMARY KEY, d INTEGER);"
    "CREATE TABLE customers (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(20));"
    "CREATE TABLE orders (id INTEGER NOT NULL PRIMARY KEY, cust INTEGER REFERENCES customers(id), amount INTEGER);";

// Carries a function to a worker and signals when the item is finished. The function runs only if
// the worker could attach to the database, but Done posts the semaphore either way, so the waiter
// is released even when nothing ran.
class OnWorker : public RQInternalBaseItem {
public:
    OnWorker(Database *db, std::function<void()> fn, sem_t *done) : db_(db), fn_(std::move(fn)), done_(done) {}
    void Execute() override {
        if (wrk_attach_database(db_, 1u << DB_STATE_RUNNING)) {
            fn_();
            wrk_detach_database();
        }
    }
    // The post lets on_worker return and destroy this item, so it has to be the last use of a
    // member.
    void Done() override { sem_post(done_); }

private:
    Database *db_;
    std::function<void()> fn_;
    sem_t *done_;
};

// Blocks until the item is done. The item and its semaphore live in this stack frame, and the
// functions passed in capture their callers' locals by reference, so returning earlier would leave
// the worker with dangling references.
void on_worker(Database *db, const std::function<void()> &fn) {
    sem_t done;
    sem_init(&done, 0, 0);
    OnWorker w(db, fn, &done);
    tsk_queue_deferred_call(&w);
    // sem_wait also returns nonzero when a signal interrupts it; the loop then waits again.
    while (sem_wait(&done) != 0) {
    }
    sem_destroy(&done);
}

// A connection of the user DBA bound to the current worker.
struct Session {
    Connection *c = nullptr;
    a_request req;
    // Held by pointer so that it can be built after req.connection is set and destroyed before the
    // connection is unbound.
    RequestScope *scope = nullptr;
    Session() {
        c = conn_create_internal(2);
        c->log_flags &= uint8_t(~CONN_LOG_INTERNAL);
        c->user = "DBA";
        c->user_id = 1;
        wrk_bind_connection(wrk_current(), c);
        req.connection = c;
        scope = new RequestScope(&req);
    }
    ~Session() {
        // Undoes the constructor in reverse: the scope goes first, then the worker's binding, and
        // the connection is dropped once the worker no longer points to it.
        delete scope;
        wrk_bind_connection(wrk_current(), nullptr);
        Connection::Drop(c);
    }
};

// Owns the database for the whole run. A non-null db alone does not mean success: ok becomes true
// only after the tables are committed, and the benchmarks check it before they start.
struct SemanticDb {
    Database *db = nullptr;
    bool ok = false;
    SemanticDb() {
        const std::string dir = bench_scratch_dir("semantic-bench");
        if (!bench_create_and_start(dir + "/semantic.odb", "semanticbench", kPage, &db)) return;
        on_worker(db, [&] {
            Session s;
            // The tables are made by direct calls and not by SQL statements, so the transaction
            // and its undo log are set up by hand before the first one.
            s.c->transaction = vm_begin_transaction(db->version_manager, s.c->number);
            undo_log_attach(s.c, db, fileset_find(db, 0), true);
            int status = 0;
            // Makes a table with a primary key on its first column. A non-null result carries a
            // reference that is released below; null means the table was not created.
            auto table = [&](const char *name, const std::vector<a_new_column> &cols) -> TableDef * {
                TableDef *t = ddl_create_table(s.c, name, 1, cols, &status);
                if (t != nullptr) ddl_create_index(t, {std::string(name) + "_pk", INDEX_KIND_PRIMARY, 0, {{1, true, 0}}});
                return t;
            };
            // The third value is the length, 20 for the VARCHAR(20) columns and 0 for integers;
            // the last says whether nulls are allowed, so it is false for the key columns.
            TableDef *t = table("t", {{"a", kInt, 0, false}, {"b", kInt, 0, true}, {"c", kVarchar, 20, true}});
            TableDef *u = table("u", {{"a", kInt, 0, false}, {"d", kInt, 0, true}});
            TableDef *c = table("customers", {{"id", kInt, 0, false}, {"name", kVarchar, 20, true}});
            TableDef *o = table("orders", {{"id", kInt, 0, false}, {"cust", kInt, 0, true}, {"amount", kInt, 0, true}});
            if (t && u && c && o) {
                a_new_index fk;
                fk.name = "orders_fk";
                fk.kind = INDEX_KIND_FOREIGN;
                // Column 2 of orders, cust, refers to column 1 of customers, id.
                fk.columns = {{2, true, 1}};
                fk.primary_table_id = c->table_id;
                ddl_create_index(o, fk);
            }
            for (TableDef *d : {t, u, c, o})
                if (d) d->Release();
            // The commit comes last in the chain, so it is tried only when all four tables exist
            // and no error is pending. The pointers are merely compared with null here, as their
            // references are already released.
            ok = t && u && c && o && !err_pending() && conn_commit_work(s.c) == LOG_COMMIT_OK;
        });
    }
    ~SemanticDb() {
        if (db) {
            db->Stop(0, 0);
            db->Release();
        }
    }
};

SemanticDb *g_db = nullptr;

// The whole timed loop runs inside one on_worker call, so the handover to the worker and the
// session's setup stay out of the measured time.
void ours(benchmark::State &state, const char *text) {
    if (!g_db->ok) {
        state.SkipWithError("the database was not made");
        return;
    }
    const size_t length = strlen(text);
    on_worker(g_db->db, [&] {
        Session s;
        for (auto _ : state) {
            a_parsed_statement *p =
                ps_parse_statement_ex(s.c, text, length, 0, nullptr, PS_DIALECT_ANY, PS_PARSE_NO_RAISE, nullptr);
            a_statement_tables *tables = nullptr;
            // Each stage needs the one before it: annotation fills tables, which the semantic pass
            // then takes. The chain stops at the first failure.
            const bool done = p != nullptr && ps_annotate_statement(s.c, p, 0, &tables) &&
                              ps_semantic_pass(s.c, p, 0, tables);
            // The cleanup is timed too, as sqlite3_finalize is in peer, and it also runs after a
            // failed stage.
            ps_release_tables(tables);
            if (p != nullptr) ps_parse_free(p);
            if (!done) {
                err_clear();
                // SkipWithError only marks the run; the break is what leaves the loop.
                state.SkipWithError("a statement was not made ready");
                break;
            }
        }
    });
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// Each call opens and fills its own in-memory database before the timed loop begins.
void peer(benchmark::State &state, const char *text) {
    sqlite3 *db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, kPeerSchema, nullptr, nullptr, nullptr);
    for (auto _ : state) {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db, text, -1, &s, nullptr) != SQLITE_OK) {
            state.SkipWithError(sqlite3_errmsg(db));
            break;
        }
        sqlite3_finalize(s);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    sqlite3_close(db);
}

}  // namespace

// While ours works, the benchmark's own task waits on a semaphore, so processor time could miss
// that work; real time counts it, and the items per second are derived from it.
BENCHMARK_CAPTURE(ours, point, kPoint)->Name("semantic_point_select/ours")->UseRealTime();
BENCHMARK_CAPTURE(peer, point, kPoint)->Name("semantic_point_select/peer")->UseRealTime();
BENCHMARK_CAPTURE(ours, join4, kJoin4)->Name("semantic_four_table_join/ours")->UseRealTime();
BENCHMARK_CAPTURE(peer, join4, kJoin4)->Name("semantic_four_table_join/peer")->UseRealTime();
BENCHMARK_CAPTURE(ours, grouped, kGroupedIn)->Name("semantic_grouped_in/ours")->UseRealTime();
BENCHMARK_CAPTURE(peer, grouped, kGroupedIn)->Name("semantic_grouped_in/peer")->UseRealTime();

namespace {

// The console report, keeping each run's statements per second so that
// the pairs can be printed side by side with their ratio at the end.
class RateReporter : public benchmark::ConsoleReporter {
public:
    RateReporter() : ConsoleReporter(OO_None) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            auto it = r.counters.find("items_per_second");
            // The key is the full run name, so a later run of the same name replaces the earlier
            // rate.
            if (it != r.counters.end()) rates[r.benchmark_name()] = double(it->second);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        for (const auto &ours : rates) {
            const std::string &name = ours.first;
            // Searched for anywhere in the name, because UseRealTime appends a suffix:
            // semantic_point_select/ours/real_time pairs with
            // semantic_point_select/peer/real_time.
            const size_t at = name.find("/ours");
            if (at == std::string::npos) continue;
            std::string peer_name = name;
            peer_name.replace(at, 5, "/peer");
            auto peer = rates.find(peer_name);
            // A pair is left out when its peer did not run, for example under a benchmark filter,
            // or when the peer's rate would make the division meaningless.
            if (peer == rates.end() || peer->second <= 0) continue;
            printf("%s: ours %.0f/s, sqlite3_prepare_v2 %.0f/s, ratio ours/peer %.3f\n",
                   name.substr(0, at).c_str(), ours.second, peer->second, ours.second / peer->second);
        }
    }
    std::map<std::string, double> rates;
};

// The workers must be running before SemanticDb is made, as its constructor hands work to one and
// waits, and they stop only after it is deleted.
void server_routine(uintptr_t) {
    srv_start_workers(4);
    // 4096 pages of 4096 bytes, a 16 MB cache.
    cache_create(kPage, 4096);
    g_db = new SemanticDb;
    benchmark::Initialize(&bench_argc, bench_argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    delete g_db;
    srv_stop_workers();
    tsk_timer_stop();
}

}  // namespace

int main(int argc, char **argv) { return run_benchmarks_in_task_system(argc, argv, server_routine); }
