// Inserts and lookups of 10^6 integer keys in a B-link tree whose pages all
// stay in the page cache (a real database file behind it, real page
// latches), beside an in-memory SQLite table whose INTEGER PRIMARY KEY
// B-tree holds the same keys, filled in one transaction and probed through
// a prepared statement. Keys go in a scrambled order; every lookup probes a
// key that is there. Deletes of half a million keys of a filled tree beside
// SQLite's deletes by key; every delete on both sides must find its key.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "engine/catalog/column_def.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/table_def.h"
#include "engine/store/cache_create.h"
#include "engine/store/cache_read.h"
#include "engine/store/database_file.h"
#include "engine/store/page_cache.h"
#include "engine/table/blink.h"
#include "tests/engine/blink/int_key.h"
#include "tests/support/test_database.h"
#include "tests/support/test_db_settings.h"
#include "utils/tasking/task.h"

namespace {

constexpr uint32_t kKeys = 1000000;
constexpr uint32_t kDb = 3;

uint32_t scrambled(uint32_t i) { return uint32_t((uint64_t(i) * 2654435761u) % 4294967291u); }
uint32_t probe(uint32_t n) { return scrambled(uint32_t((uint64_t(n) * 7919u) % kKeys)); }

// One database file with one unique integer index, pages cached.
struct Tree {
    std::string dir;
    HeaderSettings settings;
    DbFileDatabase db;
    DatabaseFile *file = nullptr;
    TableDef table{nullptr, 100};
    an_index def;
    an_index_ref ref;
    BLink *tree = nullptr;

    Tree() {
        tsk_current_or_adopt();
        char tmpl[] = "/tmp/blink_bench.XXXXXX";
        dir = mkdtemp(tmpl);
        test_db_settings(&settings, 0x5a5a0, 4096);
        test_db_record(&db, &settings, kDb, dir);
        cache_create(4096, 16384);
        file = new DatabaseFile(&db, 0);
        file->Open("bench.db", O_RDWR | O_CREAT, dir.c_str(), nullptr);
        cache_register_file(file, false);
        db.files[0] = file;
        an_index_column c;
        c.column = a_column_def::make_new(&table, 1, "k", false, nullptr, 5);
        def.columns.push_back(c);
        table.NumberColumns();
        def.table = &table;
        def.flags = INDEX_DEF_KEY | INDEX_DEF_UNIQUE;
        def.kind = INDEX_KIND_PRIMARY;
        // No foreign key references this key, and the definition says so
        // (as the catalog's load of referencing keys would mark it): a key
        // index whose referencing keys were never loaded refuses a delete
        // (534) when no catalog is there to load them, as here.
        def.load_flags |= 0x01;
        cat_index_attach(&ref, &def);
        fresh();
    }
    // The tree holds every key (the lookups' ground); any benchmark that
    // starts afresh clears it, whatever order the runs take.
    bool full = false;
    void fresh() {
        full = false;
        delete tree;
        tree = new BLink(&ref, &table, &db, 0, 1);
        ref.physical = tree;
        tree->Open();
    }
};

Tree *tree_of() {
    static Tree *t = new Tree;
    return t;
}

void insert_ours(benchmark::State &state) {
    Tree *t = tree_of();
    for (auto _ : state) {
        state.PauseTiming();
        t->fresh();
        state.ResumeTiming();
        a_blink_caller caller;
        for (uint32_t i = 0; i < kKeys; i++) {
            an_index_key k;
            blink_int_key(k, &t->ref, scrambled(i), i);
            if (t->tree->InsertEntry(caller, k, nullptr) != BLINK_ST_OK) {
                state.SkipWithError("an insert failed");
                return;
            }
        }
        t->full = true;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kKeys);
}

void lookup_ours(benchmark::State &state) {
    Tree *t = tree_of();
    if (!t->full) {
        t->fresh();
        a_blink_caller caller;
        for (uint32_t i = 0; i < kKeys; i++) {
            an_index_key k;
            blink_int_key(k, &t->ref, scrambled(i), i);
            if (t->tree->InsertEntry(caller, k, nullptr) != BLINK_ST_OK) {
                state.SkipWithError("an insert failed");
                return;
            }
        }
        t->full = true;
    }
    uint32_t n = 0;
    for (auto _ : state) {
        an_index_key k, cols;
        blink_int_key(k, &t->ref, probe(n++), 0);
        blink_columns_key(k, cols);
        a_row_id row;
        if (!t->tree->FindRowId(cols, &row)) {
            state.SkipWithError("a key was not found");
            break;
        }
        benchmark::DoNotOptimize(row);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// An in-memory table of the first n scrambled keys, filled in one
// transaction.
sqlite3 *peer_make(uint32_t n) {
    sqlite3 *db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE t(k INTEGER PRIMARY KEY, r INTEGER)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &ins, nullptr);
    for (uint32_t i = 0; i < n; i++) {
        sqlite3_bind_int64(ins, 1, scrambled(i));
        sqlite3_bind_int64(ins, 2, i);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    return db;
}

sqlite3 *peer_fill(bool keep) {
    static sqlite3 *kept = nullptr;
    if (keep && kept) return kept;
    sqlite3 *db = peer_make(kKeys);
    if (keep) kept = db;
    return db;
}

void insert_peer(benchmark::State &state) {
    for (auto _ : state) {
        sqlite3 *db = peer_fill(false);
        state.PauseTiming();
        sqlite3_close(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kKeys);
}

void lookup_peer(benchmark::State &state) {
    sqlite3 *db = peer_fill(true);
    sqlite3_stmt *sel = nullptr;
    sqlite3_prepare_v2(db, "SELECT r FROM t WHERE k = ?", -1, &sel, nullptr);
    uint32_t n = 0;
    for (auto _ : state) {
        sqlite3_bind_int64(sel, 1, probe(n++));
        if (sqlite3_step(sel) != SQLITE_ROW) {
            state.SkipWithError("a key was not found");
            break;
        }
        benchmark::DoNotOptimize(sqlite3_column_int64(sel, 0));
        sqlite3_reset(sel);
    }
    sqlite3_finalize(sel);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// Deletes: every key of a filled tree (or table) deleted in a scrambled
// order; the fill is not timed. Ours removes entries at once (no row locks)
// and merges the pages that empty; SQLite deletes by its B-tree key in one
// transaction through a prepared statement.
constexpr uint32_t kDeletes = 500000;

void delete_ours(benchmark::State &state) {
    Tree *t = tree_of();
    for (auto _ : state) {
        state.PauseTiming();
        t->fresh();
        a_blink_caller caller;
        for (uint32_t i = 0; i < kDeletes; i++) {
            an_index_key k;
            blink_int_key(k, &t->ref, scrambled(i), i);
            t->tree->InsertEntry(caller, k, nullptr);
        }
        state.ResumeTiming();
        for (uint32_t n = 0; n < kDeletes; n++) {
            const uint32_t i = uint32_t((uint64_t(n) * 7919u) % kDeletes);
            an_index_key k;
            blink_int_key(k, &t->ref, scrambled(i), i);
            if (t->tree->DeleteEntry(caller, k, true, nullptr) != BLINK_ST_OK) {
                state.SkipWithError("a delete failed");
                return;
            }
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kDeletes);
}

void delete_peer(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        sqlite3 *db = peer_make(kDeletes);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt *del = nullptr;
        sqlite3_prepare_v2(db, "DELETE FROM t WHERE k = ?", -1, &del, nullptr);
        state.ResumeTiming();
        for (uint32_t n = 0; n < kDeletes; n++) {
            const uint32_t i = uint32_t((uint64_t(n) * 7919u) % kDeletes);
            sqlite3_bind_int64(del, 1, scrambled(i));
            if (sqlite3_step(del) != SQLITE_DONE || sqlite3_changes(db) != 1) {
                state.SkipWithError("a delete failed");
                break;
            }
            sqlite3_reset(del);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        state.PauseTiming();
        sqlite3_finalize(del);
        sqlite3_close(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kDeletes);
}

}  // namespace

BENCHMARK(insert_ours)->Name("blink_insert_1m/ours")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(insert_peer)->Name("blink_insert_1m/peer")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(lookup_ours)->Name("blink_lookup_1m/ours");
BENCHMARK(lookup_peer)->Name("blink_lookup_1m/peer");
BENCHMARK(delete_ours)->Name("blink_delete_500k/ours")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(delete_peer)->Name("blink_delete_500k/peer")->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
