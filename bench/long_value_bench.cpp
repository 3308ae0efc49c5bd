// Writing and reading one 50 MB long value, beside SQLite's incremental
// blob I/O over the same bytes (sqlite3_blob_write into a zeroblob, then
// sqlite3_blob_read), both in a database file of the same scratch
// directory with a cache of the same size and no syncs. Ours writes the
// value onto pages of its own through the page cache and reads it back
// through a blob string's stream; each write's value is freed afterwards.
// A write ends with every page of it handed to the file (our cache's dirty
// pages flushed, as SQLite's commit writes its pages), neither side syncing.
// bench.sh prints each pair with the ratio peer time / our time; the
// rates are the programs' bytes per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "engine/store/cache_create.h"
#include "engine/store/cache_flush.h"
#include "engine/store/cache_read.h"
#include "engine/store/database_file.h"
#include "engine/table/blob_entry.h"
#include "engine/table/blob_layout.h"
#include "engine/table/blob_string.h"
#include "engine/txn/worker_access.h"
#include "engine/txn/worker_context.h"
#include "engine/values/dbstr_ops.h"
#include "tests/support/cache_blob_table.h"
#include "tests/support/memory_string.h"
#include "tests/support/test_database.h"
#include "tests/support/test_db_settings.h"
#include "tests/support/test_files.h"
#include "utils/tasking/task.h"

namespace {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kValue = 50u * 1024 * 1024;
constexpr uint32_t kCachePages = 4096;  // 16 MB on both sides
constexpr uint32_t kPiece = 64 * 1024;   // the peer's read and write size

const std::vector<uint8_t> &value_bytes() {
    static const std::vector<uint8_t> *v = [] {
        auto *b = new std::vector<uint8_t>(kValue);
        uint32_t x = 7;
        for (uint32_t i = 0; i < kValue; ++i) {
            x = x * 1103515245u + 12345u;
            (*b)[i] = uint8_t(x >> 16);
        }
        return b;
    }();
    return *v;
}

struct Ours {
    HeaderSettings settings;
    DbFileDatabase db;
    DatabaseFile *file = nullptr;
    CacheBlobTable *table = nullptr;
    CacheBlobTables tables;
    a_blob_store *store = nullptr;
    Ours() {
        tsk_current_or_adopt();
        if (!wrk_current()) wrk_context_create(tsk_current());
        const std::string dir = make_scratch_dir("long_value_bench");
        test_db_settings(&settings, 0x5a5a0, kPage);
        test_db_record(&db, &settings, 7, dir);
        cache_create(kPage, kCachePages);
        file = new DatabaseFile(&db, 0);
        file->Open("main.db", O_RDWR | O_CREAT, dir.c_str(), nullptr);
        cache_register_file(file, false);
        db.files[DBFILE_DBSPACE_MAIN] = file;
        table = new CacheBlobTable(&db, file, 700);
        tables.Add(table);
        store = new a_blob_store(&tables, db.database_number, kPage);
    }
    // Writes the value; answers its name.
    bool write(a_row_id *rid) {
        MemoryString s(value_bytes().data(), kValue);
        a_dbstr_stream_storage st;
        IDbIStream *in = s.open_istream(&st, 0, nullptr);
        a_blob_column col;
        bool separate = false;
        uint32_t stored = 0;
        const bool ok = blob_write_value(table, &col, in, kValue, false, rid, &separate, &stored);
        in->~IDbIStream();
        return ok && separate && stored == kValue;
    }
    // Hands every dirty page of the database to the file (no sync).
    void flush() {
        WorkerContext *w = wrk_current();
        wrk_begin_exclusive(w, 0);
        FlushCache(db.database_number, 0);
        wrk_end_exclusive(w);
    }
    uint64_t read(const a_row_id &rid) {
        a_blob_entry *e = store->find(rid, table->TableId(), table, false, nullptr);
        BlobString *s = BlobString::make(nullptr, store, e, kValue, nullptr, 0);
        a_dbstr_stream_storage st;
        IDbIStream *in = s->open_istream(&st, 0, nullptr);
        uint64_t sum = 0;
        while (!in->AtEnd()) {
            if (in->cur_ == in->end_ptr_) {
                in->Fill();
                continue;
            }
            sum += uint32_t(in->end_ptr_ - in->cur_) + in->cur_[0];
            in->cur_ = in->end_ptr_;
        }
        in->~IDbIStream();
        dbstr_release(s);
        return sum;
    }
    void drop(const a_row_id &rid) { store->drop_references(table, rid, 1, true, false, nullptr); }
};

Ours &ours() {
    static Ours *o = new Ours;
    return *o;
}

struct Peer {
    sqlite3 *db = nullptr;
    Peer() {
        const std::string dir = make_scratch_dir("long_value_bench_peer");
        sqlite3_open((dir + "/peer.db").c_str(), &db);
        sqlite3_exec(db, "PRAGMA synchronous=OFF; PRAGMA page_size=4096; PRAGMA cache_size=-16384;", nullptr, nullptr,
                     nullptr);
        sqlite3_exec(db, "CREATE TABLE t(b BLOB)", nullptr, nullptr, nullptr);
    }
    // Inserts a zeroblob and fills it through incremental blob writes.
    sqlite3_int64 write() {
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO t(b) VALUES (zeroblob(?))", -1, &st, nullptr);
        sqlite3_bind_int(st, 1, int(kValue));
        sqlite3_step(st);
        sqlite3_finalize(st);
        const sqlite3_int64 row = sqlite3_last_insert_rowid(db);
        sqlite3_blob *b = nullptr;
        if (sqlite3_blob_open(db, "main", "t", "b", row, 1, &b) != SQLITE_OK) return 0;
        const uint8_t *p = value_bytes().data();
        for (uint32_t at = 0; at < kValue; at += kPiece) sqlite3_blob_write(b, p + at, int(kPiece), int(at));
        sqlite3_blob_close(b);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        return row;
    }
    uint64_t read(sqlite3_int64 row) {
        sqlite3_blob *b = nullptr;
        if (sqlite3_blob_open(db, "main", "t", "b", row, 0, &b) != SQLITE_OK) return 0;
        static std::vector<uint8_t> buf(kPiece);
        uint64_t sum = 0;
        for (uint32_t at = 0; at < kValue; at += kPiece) {
            sqlite3_blob_read(b, buf.data(), int(kPiece), int(at));
            sum += kPiece + buf[0];
        }
        sqlite3_blob_close(b);
        return sum;
    }
    void drop(sqlite3_int64 row) {
        const std::string sql = "DELETE FROM t WHERE rowid = " + std::to_string(row);
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
};

Peer &peer() {
    static Peer *p = new Peer;
    return *p;
}

void write_ours(benchmark::State &state) {
    Ours &o = ours();
    for (auto _ : state) {
        a_row_id rid;
        if (!o.write(&rid)) {
            state.SkipWithError("the value was not written");
            break;
        }
        o.flush();
        state.PauseTiming();
        o.drop(rid);
        o.flush();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kValue);
}

void write_peer(benchmark::State &state) {
    Peer &p = peer();
    for (auto _ : state) {
        const sqlite3_int64 row = p.write();
        if (!row) {
            state.SkipWithError("the blob was not written");
            break;
        }
        state.PauseTiming();
        p.drop(row);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kValue);
}

void read_ours(benchmark::State &state) {
    Ours &o = ours();
    static a_row_id rid;
    static bool written = o.write(&rid);
    if (!written) state.SkipWithError("the value was not written");
    for (auto _ : state) benchmark::DoNotOptimize(o.read(rid));
    state.SetBytesProcessed(int64_t(state.iterations()) * kValue);
}

void read_peer(benchmark::State &state) {
    Peer &p = peer();
    static sqlite3_int64 row = p.write();
    for (auto _ : state) benchmark::DoNotOptimize(p.read(row));
    state.SetBytesProcessed(int64_t(state.iterations()) * kValue);
}

}  // namespace

BENCHMARK(write_ours)->Name("long_value_write_50mb/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(write_peer)->Name("long_value_write_50mb/peer")->Unit(benchmark::kMillisecond);
BENCHMARK(read_ours)->Name("long_value_read_50mb/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(read_peer)->Name("long_value_read_50mb/peer")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
