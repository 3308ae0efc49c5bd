// The transaction log's write path beside what a user would compare it
// with: appends of 32-byte records through the append exclusion into log
// pages (written behind in 64 KB blocks) beside buffered stdio appends to
// a file; and durable flushes (one record, then the partly filled page
// written and fdatasync'ed) beside the raw rate of a 4 KB pwrite plus
// fdatasync on the same file system, the physical limit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/durable_write_peer.h"
#include "engine/log/redo_log.h"
#include "engine/store/database_file.h"
#include "engine/store/header_settings.h"
#include "tests/support/test_db_settings.h"

namespace {

std::string scratch_dir() { return bench_scratch_dir("log-bench"); }

struct BenchLog {
    HeaderSettings settings;
    DbFileDatabase db;
    std::unique_ptr<RedoLog> log;
    std::string dir, path;
    BenchLog() {
        test_db_settings(&settings, 0x11110000u, 4096);
        db.settings = &settings;
        db.collation = "UCA";
        db.charset = "UTF-8";
        dir = scratch_dir();
        path = dir + "/bench.log";
        unlink(path.c_str());
        log = std::make_unique<RedoLog>(&db);
        log->Create(path.c_str(), nullptr, nullptr);
    }
    ~BenchLog() {
        log->CloseFiles();
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

const uint8_t kRecord[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

void append_ours(benchmark::State &state) {
    BenchLog b;
    for (auto _ : state) {
        b.log->BeginAppend();
        b.log->Write(kRecord, sizeof kRecord);
        b.log->EndAppend();
    }
    if (!b.log->Flush()) state.SkipWithError("the log failed");
    state.SetItemsProcessed(state.iterations());
}

void append_peer(benchmark::State &state) {
    const std::string dir = scratch_dir(), path = dir + "/bench.stdio";
    FILE *f = fopen(path.c_str(), "wb");
    for (auto _ : state) fwrite(kRecord, 1, sizeof kRecord, f);
    fflush(f);
    fclose(f);
    unlink(path.c_str());
    rmdir(dir.c_str());
    state.SetItemsProcessed(state.iterations());
}

void durable_flush_ours(benchmark::State &state) {
    BenchLog b;
    for (auto _ : state) {
        b.log->BeginAppend();
        b.log->Write(kRecord, sizeof kRecord);
        b.log->EndAppend();
        if (!b.log->FlushDurable()) {
            state.SkipWithError("the log failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void durable_flush_peer(benchmark::State &state) { bench_raw_fdatasync(state, "log-bench"); }

}  // namespace

BENCHMARK(append_ours)->Name("log_append_32b/ours");
BENCHMARK(append_peer)->Name("log_append_32b/peer");
BENCHMARK(durable_flush_ours)->Name("log_durable_flush/ours")->UseRealTime();
BENCHMARK(durable_flush_peer)->Name("log_durable_flush/peer")->UseRealTime();

BENCHMARK_MAIN();
