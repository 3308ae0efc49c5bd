// A full scan of a table of 10^6 rows (two integers and a text of 20 to 25
// bytes, a user's table that grows as a user's does) in a page cache of
// 256 MB through the row scan, beside SQLite's full scan of an in-memory
// table holding the same rows (sqlite3_step over SELECT id, grp, note,
// reading the three columns), and a range scan of half the rows through an
// index on the first integer (the B-link scan visiting each row) beside
// SQLite's SELECT id, grp, note ... WHERE id >= ? AND id < ? through its
// index on id. Both read every row's three values; rows per second are
// printed as items per second. The table fits the cache many times over, so
// a scan reads no page from the file: pages_read (pages our database read
// from its file per scan) shows it. Both tables' bytes per row (pages times
// page size over rows) are printed once, ours when it is made and SQLite's
// before its first scan.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/catalog/table_def.h"
#include "engine/server/database.h"
#include "engine/server/server_object.h"
#include "engine/store/cache_create.h"
#include "engine/store/checkpoint_log.h"
#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/file_header.h"
#include "engine/store/fileset.h"
#include "engine/store/page_cache.h"
#include "engine/catalog/index_def.h"
#include "engine/table/blink.h"
#include "engine/table/blink_scan.h"
#include "engine/table/row_ops.h"
#include "engine/table/row_scan.h"
#include "engine/table/row_writer.h"
#include "engine/table/table_layout_pages.h"
#include "engine/txn/worker_context.h"
#include "tests/engine/blink/int_key.h"
#include "tests/support/test_database.h"
#include "tests/support/test_db_settings.h"
#include "utils/tasking/atimer.h"
#include "utils/tasking/task_system.h"
#include "bench/bench_task_main.h"
#include "bench/bench_main_file.h"

// Last: <fcntl.h> defines LOCK_WRITE, a name of the lock modes above.
#include <fcntl.h>

namespace {

constexpr uint32_t kRows = 1000000;
constexpr uint32_t kPage = 4096;
constexpr uint32_t kCachePages = 65536;  // 256 MB
// The range of the index scans: half the rows.
constexpr uint32_t kLow = kRows / 4, kHigh = kRows / 4 * 3;

std::string note_of(uint32_t i) { return "the row numbered " + std::to_string(i * 2654435761u % 10000000); }

std::string scratch_dir() {
    const char *base = getenv("ORV_TEST_TMP");
    if (!base || !*base) base = getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/scan-bench.XXXXXX";
    std::vector<char> d(t.begin(), t.end());
    d.push_back(0);
    return mkdtemp(d.data()) ? std::string(d.data()) : std::string("/tmp");
}

class Image : public a_row_image {
public:
    int32_t id = 0, grp = 0;
    std::string note;
    uint32_t NullableCount() override { return 1; }
    bool Plan(a_row_writer *w) override {
        w->plan_null_bit(true);
        return w->plan_value(4) && w->plan_value(4) && w->plan_value(1 + uint32_t(note.size()));
    }
    bool Write(a_row_writer *w) override {
        return w->write_fixed(&id, 4) && w->write_fixed(&grp, 4) &&
               w->write_variable(reinterpret_cast<const uint8_t *>(note.data()), uint32_t(note.size()), nullptr, 0);
    }
};

// Reads the three values of every row, as a projection of the columns does.
class Reader : public a_scan_consumer {
public:
    bool Evaluate(a_row_access *a, const a_row_id &) override {
        int32_t id = 0, grp = 0;
        uint8_t text[64];
        uint32_t n = 0, ref_len = 0;
        uint8_t ref[17];
        if (!a->row.ReadBytes(&id, 4) || !a->row.ReadBytes(&grp, 4)) return false;
        if (a->next_present() && !a->row.ReadVariable(text, sizeof text, &n, ref, &ref_len)) return false;
        sum += uint32_t(id) + uint32_t(grp) + n;
        rows++;
        return true;
    }
    bool Full() override { return false; }
    uint64_t sum = 0, rows = 0;
};

// One database with the table, made once.
struct ScanDb {
    HeaderSettings settings;
    DbFileDatabase probe;
    Database *db = nullptr;
    TableDef *table = nullptr;
    // The index over id.
    an_index def;
    an_index_ref ref;
    BLink *tree = nullptr;
    std::string dir, path;
    bool ok = false;

    ScanDb() {
        tsk_current_or_adopt();
        if (!wrk_current()) wrk_context_create(tsk_current());
        test_db_settings(&settings, 0x5a5a0, kPage);
        dir = scratch_dir();
        test_db_record(&probe, &settings, 7, dir);
        path = bench_make_main_file(&probe, dir, "scan.odb", kPage);
        if (path.empty()) return;
        if (!cache_create(kPage, kCachePages)) return;
        db = new Database("scanbench", path.c_str());
        if (!srv_current()->AddDatabase(db)) return;
        db->settings = &settings;
        db->collation = "UCA";
        db->charset = "UTF-8";
        db->temp_directory = dir;
        if (osf_failed(fileset_open_main(db, path.c_str())) || !db->BindStore(0, 0)) return;
        db->SetPageSize(kPage, true);
        db->SetUpTransactions();
        db->SetState(DB_STATE_RUNNING);
        static const a_catalog_seams seams{table_layout_make, nullptr, nullptr};
        cat_set_seams(db, &seams);
        table = cat_table_new(db, 0, TABLE_TYPE_BASE, SERVER_TYPE_LOCAL, true);
        table->table_id = 100;
        // A user's table: past 32 pages it grows by the database's growth
        // count, as tables users fill do.
        table->creator = 1;
        table->nullable_count = 1;
        Image image;
        def.table = table;
        def.kind = INDEX_KIND_OTHER;
        cat_index_attach(&ref, &def);
        tree = new BLink(&ref, table, db, 0, 1);
        ref.physical = tree;
        a_blink_caller caller;
        for (uint32_t i = 0; i < kRows; i++) {
            image.id = int32_t(i);
            image.grp = int32_t(i % 7);
            image.note = note_of(i);
            a_row_id rid;
            if (row_insert(table, &image, nullptr, nullptr, &rid) != 715) return;
            an_index_key key;
            blink_int_key(key, &ref, i, rid.page_index << 8 | rid.slot);
            if (rid.slot > 0xFF || tree->InsertEntry(caller, key, nullptr) != BLINK_ST_OK) return;
        }
        ok = true;
        const uint32_t pages = TableLayout::Of(table)->main.page_count;
        fprintf(stderr, "bench: our table takes %u pages of %u bytes, %.1f bytes per row\n", pages, kPage,
                double(pages) * kPage / kRows);
    }
};

ScanDb *g_scan = nullptr;

void full_scan_ours(benchmark::State &state) {
    if (!g_scan || !g_scan->ok) {
        state.SkipWithError("the table could not be made");
        return;
    }
    uint64_t rows = 0;
    // Every page the database's files read, through the cache's own reads,
    // read-ahead groups and prefetches alike.
    const uint32_t reads_before = g_scan->db->disk_reads.load();
    for (auto _ : state) {
        Reader r;
        a_scan_definition d;
        d.table = g_scan->table;
        d.consumer = &r;
        d.flags = SCAN_SKIP_DELETED;
        df_RowScanValues *scan = row_scan_create(d);
        scan->Open();
        scan->Restart(1);
        if (scan->Fetch(1) != SCAN_END) state.SkipWithError("the scan failed");
        delete scan;
        if (r.rows != kRows) state.SkipWithError("rows missing");
        benchmark::DoNotOptimize(r.sum);
        rows += r.rows;
    }
    state.SetItemsProcessed(int64_t(rows));
    state.counters["pages_read"] =
        double(g_scan->db->disk_reads.load() - reads_before) / double(state.iterations());
}

// SQLite's in-memory table of the same rows, with an index on id when asked.
sqlite3 *peer_table(bool indexed) {
    sqlite3 *db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE t(id INTEGER, grp INTEGER, note TEXT)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?1, ?2, ?3)", -1, &ins, nullptr);
    for (uint32_t i = 0; i < kRows; i++) {
        const std::string note = note_of(i);
        sqlite3_bind_int(ins, 1, int(i));
        sqlite3_bind_int(ins, 2, int(i % 7));
        sqlite3_bind_text(ins, 3, note.data(), int(note.size()), SQLITE_TRANSIENT);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    if (indexed) sqlite3_exec(db, "CREATE INDEX t_id ON t(id)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    return db;
}

// One of SQLite's PRAGMAs answering a number.
int64_t pragma_number(sqlite3 *db, const char *sql) {
    sqlite3_stmt *st = nullptr;
    int64_t n = 0;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
}

void full_scan_peer(benchmark::State &state) {
    sqlite3 *db = peer_table(false);
    static bool told = false;
    if (!told) {
        // Its page count times its page size over the rows, beside ours.
        const int64_t pages = pragma_number(db, "PRAGMA page_count"), size = pragma_number(db, "PRAGMA page_size");
        fprintf(stderr, "bench: SQLite's table takes %lld pages of %lld bytes, %.1f bytes per row\n",
                static_cast<long long>(pages), static_cast<long long>(size), double(pages) * double(size) / kRows);
        told = true;
    }
    sqlite3_stmt *sel = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, grp, note FROM t", -1, &sel, nullptr);
    uint64_t rows = 0;
    for (auto _ : state) {
        uint64_t sum = 0, n = 0;
        while (sqlite3_step(sel) == SQLITE_ROW) {
            sum += uint32_t(sqlite3_column_int(sel, 0)) + uint32_t(sqlite3_column_int(sel, 1)) +
                   uint32_t(sqlite3_column_bytes(sel, 2));
            n++;
        }
        sqlite3_reset(sel);
        benchmark::DoNotOptimize(sum);
        rows += n;
    }
    sqlite3_finalize(sel);
    sqlite3_close(db);
    state.SetItemsProcessed(int64_t(rows));
}

// A bound of the index scan: the value's key with a row-id part before or
// after every row of that value.
void bound_key(an_index_key &k, const an_index_ref *ref, uint32_t value, uint8_t marker) {
    blink_int_key(k, ref, value, 0);
    k.flags = 0;
    k.bytes[5] = marker;
}

void index_range_ours(benchmark::State &state) {
    if (!g_scan || !g_scan->ok) {
        state.SkipWithError("the table could not be made");
        return;
    }
    uint64_t rows = 0;
    for (auto _ : state) {
        Reader r;
        a_scan_definition d;
        d.table = g_scan->table;
        d.consumer = &r;
        d.direction = 1;
        d.flags = SCAN_SKIP_DELETED;
        auto *walker = new BLinkScan(g_scan->tree, g_scan->table, 0);
        df_RowScanValues scan(d, walker);
        walker->ResetBounds();
        bound_key(walker->LowerBound(), &g_scan->ref, kLow, KEY_ROWID_BEFORE);
        bound_key(walker->UpperBound(), &g_scan->ref, kHigh - 1, KEY_ROWID_AFTER);
        scan.Open();
        scan.Restart(1);
        if (scan.Fetch(1) != SCAN_END) state.SkipWithError("the scan failed");
        scan.Close();
        if (r.rows != kHigh - kLow) state.SkipWithError("rows missing");
        benchmark::DoNotOptimize(r.sum);
        rows += r.rows;
    }
    state.SetItemsProcessed(int64_t(rows));
}

void index_range_peer(benchmark::State &state) {
    sqlite3 *db = peer_table(true);
    sqlite3_stmt *sel = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, grp, note FROM t WHERE id >= ?1 AND id < ?2", -1, &sel, nullptr);
    uint64_t rows = 0;
    for (auto _ : state) {
        sqlite3_bind_int(sel, 1, int(kLow));
        sqlite3_bind_int(sel, 2, int(kHigh));
        uint64_t sum = 0, n = 0;
        while (sqlite3_step(sel) == SQLITE_ROW) {
            sum += uint32_t(sqlite3_column_int(sel, 0)) + uint32_t(sqlite3_column_int(sel, 1)) +
                   uint32_t(sqlite3_column_bytes(sel, 2));
            n++;
        }
        sqlite3_reset(sel);
        if (n != kHigh - kLow) state.SkipWithError("rows missing");
        benchmark::DoNotOptimize(sum);
        rows += n;
    }
    sqlite3_finalize(sel);
    sqlite3_close(db);
    state.SetItemsProcessed(int64_t(rows));
}

BENCHMARK(full_scan_ours)->Name("full_scan_1e6/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(full_scan_peer)->Name("full_scan_1e6/peer")->Unit(benchmark::kMillisecond);
BENCHMARK(index_range_ours)->Name("index_range_scan_5e5_of_1e6/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(index_range_peer)->Name("index_range_scan_5e5_of_1e6/peer")->Unit(benchmark::kMillisecond);

void server_routine(uintptr_t) {
    g_scan = new ScanDb;
    benchmark::Initialize(&bench_argc, bench_argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tsk_timer_stop();
}

}  // namespace

int main(int argc, char **argv) { return run_benchmarks_in_task_system(argc, argv, server_routine); }
