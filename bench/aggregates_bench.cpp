// The aggregate accumulators per row beside SQLite.
//
// agg_sum_count_min_max_1e6: SUM, COUNT, MIN and MAX of an int and SUM of a
// double over 10^6 rows (b nullable, one row in ten NULL). Ours: one
// aggregate program of the accumulator opcodes (each argument read from the
// input row, COUNT(b) behind its NULL skip, sum_int32, min_int32, max_int32,
// sum_d) over a result row of five accumulators, run once per row by
// Evaluate after the row's values are placed in the input row, the five
// results read at the end. Peer: an in-memory SQLite table of the same rows,
// `SELECT sum(a), count(b), min(a), max(a), sum(d) FROM t` prepared once and
// stepped. Both in memory, one thread.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <string.h>

#include <random>
#include <vector>

#include "engine/build/dfe_value_location.h"
#include "engine/machine/dfm_emitter.h"
#include "engine/machine/dfm_machine.h"
#include "engine/store/heap.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"

namespace {

constexpr int kRows = 1000000;

struct Data {
    std::vector<int32_t> a, b;
    std::vector<bool> b_null;
    std::vector<double> d;
    Data() {
        std::mt19937 rng(80);
        for (int r = 0; r < kRows; ++r) {
            a.push_back(int32_t(rng() % 2000) - 1000);
            b.push_back(int32_t(rng() % 1000));
            b_null.push_back(rng() % 10 == 0);
            d.push_back(double(rng() % 100000) / 7.0);
        }
    }
};
const Data &data() {
    static const Data d;
    return d;
}

uint32_t addr(const void *p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }
constexpr uint16_t kNullOk = 0x8000;

void ours(benchmark::State &state) {
    const Data &x = data();
    uintptr_t heap = 0;
    heap_create(&heap, HEAP_KIND_PLAIN);
    void *owner = reinterpret_cast<void *>(heap);
    dfv_RowValues *in = dfv_RowValues::New(owner, 3);
    dfv_RowValues *acc = dfv_RowValues::New(owner, 5);
    in->SetInt32(0, 0);
    in->SetInt32(1, 0);
    in->SetData(2, 0, 0);
    in->ValuePtr(2)->domain = 12;
    dfm_ByteMachine *m = dfm_ByteMachine::Create(owner, false);
    m->resultRow = acc;
    dfm_Emitter *e = dfm_Emitter::Create(owner, m->code, 0);
    e->Begin(-1);
    auto read = [&](uint16_t op, uint32_t i) {
        e->Emit2(dfm_slot(op, kNullOk, dfe_ValueLocation::Code(DFE_LOC_ROW_COLUMN, i)), dfm_words(addr(in), 0));
    };
    // 0 sum(a), 1 count(b), 2 min(a), 3 max(a), 4 sum(d).
    read(DFM_OP_mem_read_V4, 0);
    e->Emit1(dfm_slot(DFM_OP_sum_int32, 0, 0));
    e->Emit1(dfm_slot(DFM_OP_unset_null));
    read(DFM_OP_mem_read_V4, 1);
    e->Emit1(dfm_slot(DFM_OP_null_agg_arg, 0, 1));
    e->Emit1(dfm_slot(DFM_OP_count_fix, 0, 1));
    e->Emit1(dfm_slot(DFM_OP_unset_null));
    read(DFM_OP_mem_read_V4, 0);
    e->Emit1(dfm_slot(DFM_OP_min_int32, 0, 2));
    read(DFM_OP_mem_read_V4, 0);
    e->Emit1(dfm_slot(DFM_OP_max_int32, 0, 3));
    read(DFM_OP_mem_read_V8, 2);
    e->Emit1(dfm_slot(DFM_OP_sum_d, 0, 4));
    e->Emit1(dfm_slot(DFM_OP_end));
    e->ReleaseTargets();
    m->stackDepth = 2;
    if (!m->FinishCompile()) state.SkipWithError("no value stack");
    for (auto _ : state) {
        acc->SetNullTyped(0, 5);
        acc->SetNullTyped(1, 5);
        acc->SetInt32(1, 0);
        acc->SetNullTyped(2, 5);
        acc->SetNullTyped(3, 5);
        acc->SetNullTyped(4, 12);
        a_value *a = in->ValuePtr(0), *b = in->ValuePtr(1), *d = in->ValuePtr(2);
        for (int r = 0; r < kRows; ++r) {
            a->word0 = uint32_t(x.a[size_t(r)]);
            b->word0 = uint32_t(x.b[size_t(r)]);
            b->null = x.b_null[size_t(r)] ? 1 : 0;
            uint64_t bits;
            memcpy(&bits, &x.d[size_t(r)], 8);
            d->word0 = uint32_t(bits);
            d->word1 = uint32_t(bits >> 32);
            m->Evaluate(nullptr);
        }
        benchmark::DoNotOptimize(acc->GetInt32(0) + acc->GetInt32(1) + acc->GetInt32(2) + acc->GetInt32(3));
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    m->resultRow = nullptr;
    dfm_Emitter::Destroy(e);
    delete m;
    delete acc;
    delete in;
    heap_destroy(&heap);
}

void peer(benchmark::State &state) {
    const Data &x = data();
    sqlite3 *db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE t (a INTEGER, b INTEGER, d REAL); BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &ins, nullptr);
    for (int r = 0; r < kRows; ++r) {
        sqlite3_bind_int(ins, 1, x.a[size_t(r)]);
        if (x.b_null[size_t(r)])
            sqlite3_bind_null(ins, 2);
        else
            sqlite3_bind_int(ins, 2, x.b[size_t(r)]);
        sqlite3_bind_double(ins, 3, x.d[size_t(r)]);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt *q = nullptr;
    sqlite3_prepare_v2(db, "SELECT sum(a), count(b), min(a), max(a), sum(d) FROM t", -1, &q, nullptr);
    for (auto _ : state) {
        int64_t sum = 0;
        while (sqlite3_step(q) == SQLITE_ROW)
            sum += sqlite3_column_int64(q, 0) + sqlite3_column_int64(q, 1) + sqlite3_column_int64(q, 2) +
                   sqlite3_column_int64(q, 3);
        sqlite3_reset(q);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    sqlite3_finalize(q);
    sqlite3_close(db);
}

}  // namespace

BENCHMARK(ours)->Name("agg_sum_count_min_max_1e6/ours")->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(peer)->Name("agg_sum_count_min_max_1e6/peer")->Iterations(5)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
