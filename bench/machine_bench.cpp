// The byte-code machine per row beside SQLite.
//
// row_expr_a3bc_1e6: `a * 3 + b - c` over 10^6 rows of three integers. Ours:
// the program the code generator emits for that tree over a row buffer
// (three column reads, the checked multiply, add and subtract, the store of
// the result into a value), run once per row by Evaluate after the row's
// three values are placed in the buffer, the result read back. Peer: an
// in-memory SQLite table of the same rows, `SELECT a * 3 + b - c FROM t`
// prepared once and stepped to its end, its column read per row. Both run
// in memory in one thread.
//
// Not measured yet: a scan's read machine over stored rows evaluating a
// predicate beside SQLite's count(*) (the read machine builder is not
// built).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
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
    std::vector<int32_t> a, b, c;
    Data() {
        std::mt19937 rng(79);
        for (int r = 0; r < kRows; ++r) {
            a.push_back(int32_t(rng() % 200000) - 100000);
            b.push_back(int32_t(rng() % 200000) - 100000);
            c.push_back(int32_t(rng() % 200000) - 100000);
        }
    }
};
const Data &data() {
    static const Data d;
    return d;
}

uint32_t addr(const void *p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

void ours(benchmark::State &state) {
    const Data &x = data();
    uintptr_t heap = 0;
    heap_create(&heap, HEAP_KIND_PLAIN);
    void *owner = reinterpret_cast<void *>(heap);
    dfv_RowValues *row = dfv_RowValues::New(owner, 3);
    a_value v;
    val_init(v);
    val_set_int32(v, 5, 0);
    for (unsigned i = 0; i < 3; ++i) row->SetValue(i, v);
    a_value result;
    val_init(result);
    val_set_int32(result, 5, 0);
    dfm_ByteMachine *m = dfm_ByteMachine::Create(owner, false);
    dfm_Emitter *e = dfm_Emitter::Create(owner, m->code, 0);
    e->Begin(-1);
    auto read = [&](uint32_t i) {
        e->Emit2(dfm_slot(DFM_OP_mem_read_V4, 5, dfe_ValueLocation::Code(DFE_LOC_ROW_COLUMN, i)), dfm_words(addr(row), 0));
    };
    read(0);
    e->Emit1(dfm_slot(DFM_OP_push_32, 0, 3));
    e->Emit1(dfm_slot(DFM_OP_cmul_int32));
    read(1);
    e->Emit1(dfm_slot(DFM_OP_cadd_int32));
    read(2);
    e->Emit1(dfm_slot(DFM_OP_csub_int32));
    e->Emit2(dfm_slot(DFM_OP_mem_write_V4, 5, dfe_ValueLocation::Code(DFE_LOC_VALUE, 0)), dfm_words(addr(&result), 0));
    e->Emit1(dfm_slot(DFM_OP_end));
    e->ReleaseTargets();
    m->stackDepth = 2;
    if (!m->FinishCompile()) state.SkipWithError("no value stack");
    for (auto _ : state) {
        uint64_t sum = 0;
        for (int r = 0; r < kRows; ++r) {
            row->ValuePtr(0)->word0 = uint32_t(x.a[size_t(r)]);
            row->ValuePtr(1)->word0 = uint32_t(x.b[size_t(r)]);
            row->ValuePtr(2)->word0 = uint32_t(x.c[size_t(r)]);
            m->Evaluate(nullptr);
            sum += uint32_t(result.word0);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    dfm_Emitter::Destroy(e);
    delete m;
    delete row;
    heap_destroy(&heap);
}

void peer(benchmark::State &state) {
    const Data &x = data();
    sqlite3 *db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE t (a INTEGER, b INTEGER, c INTEGER); BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &ins, nullptr);
    for (int r = 0; r < kRows; ++r) {
        sqlite3_bind_int(ins, 1, x.a[size_t(r)]);
        sqlite3_bind_int(ins, 2, x.b[size_t(r)]);
        sqlite3_bind_int(ins, 3, x.c[size_t(r)]);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt *q = nullptr;
    sqlite3_prepare_v2(db, "SELECT a * 3 + b - c FROM t", -1, &q, nullptr);
    for (auto _ : state) {
        uint64_t sum = 0;
        while (sqlite3_step(q) == SQLITE_ROW) sum += uint64_t(sqlite3_column_int64(q, 0));
        sqlite3_reset(q);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    sqlite3_finalize(q);
    sqlite3_close(db);
}

}  // namespace

BENCHMARK(ours)->Name("row_expr_a3bc_1e6/ours")->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(peer)->Name("row_expr_a3bc_1e6/peer")->Iterations(5)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
