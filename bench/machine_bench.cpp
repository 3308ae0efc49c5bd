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
// read_pred_1e6: `a * 3 + b > c AND s >= 'ab' AND s < 'ac'` over 10^6
// stored rows (three integers and a varchar of 1 to 3 letters, none NULL)
// kept in memory pages (the page cache's hit path: every row is on a page
// already held in memory). Ours: the read machine dfm_buildReadMachine makes
// for a scan of the four columns with the two string comparisons marked as
// stored predicates (folded into the read of s) and the arithmetic
// comparison compiled after the reads, run by Evaluate on a stored-row
// cursor positioned on each row by its id; the accepted rows counted. Peer:
// SQLite's prepared `SELECT count(*) FROM t WHERE ...` with the same
// predicate over an in-memory table of the same rows, stepped once. The two
// counts must agree.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "engine/build/dfe_build_context.h"
#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_build_manager.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_scope.h"
#include "engine/build/dfe_value_location.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/exec/dml_row_image.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_pred_cmp.h"
#include "engine/expr/dfe_row.h"
#include "engine/machine/dfm_compile.h"
#include "engine/machine/dfm_read_machine.h"
#include "engine/table/row_writer.h"
#include "engine/table/stored_row.h"
#include "engine/values/compare_convert.h"
#include "tests/support/current_request.h"
#include "tests/support/memory_table_pages.h"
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

// --- the read machine over stored rows ---------------------------------------

const char *const kPredicate = "a * 3 + b > c AND s >= 'ab' AND s < 'ac'";

struct StoredData {
    std::vector<int32_t> a, b, c;
    std::vector<std::string> s;
    StoredData() {
        std::mt19937 rng(7979);
        for (int r = 0; r < kRows; ++r) {
            a.push_back(int32_t(rng() % 2000) - 1000);
            b.push_back(int32_t(rng() % 2000) - 1000);
            c.push_back(int32_t(rng() % 2000) - 1000);
            std::string t(1 + rng() % 3, 'a');
            for (char &ch : t) ch = char('a' + rng() % 3);
            s.push_back(t);
        }
    }
};
const StoredData &stored_data() {
    static const StoredData d;
    return d;
}

// t(a int, b int, c int, s varchar(8)), every row stored once by the row
// codec into memory pages.
struct StoredTable {
    TableDef def{nullptr, 900};
    MemoryTablePages pages{4096, 900};
    std::vector<a_column_def *> cols;
    std::vector<a_row_id> rids;
    StoredTable() {
        def.check_names = false;
        const char *names[] = {"a", "b", "c", "s"};
        for (uint32_t i = 0; i < 4; ++i) {
            a_column_def *col = a_column_def::make_new(&def, i + 1, names[i], false, nullptr, i < 3 ? 5 : 15);
            col->domain.length = 8;
            cols.push_back(col);
        }
        def.NumberColumns();
        const StoredData &x = stored_data();
        uintptr_t heap = 0;
        heap_create(&heap, HEAP_KIND_PLAIN);
        void *owner = reinterpret_cast<void *>(heap);
        dfv_RowValues *values = dml_typed_null_row(&def, owner);
        rids.reserve(size_t(kRows));
        for (int r = 0; r < kRows; ++r) {
            a_value v;
            val_init(v);
            val_set_int32(v, 5, x.a[size_t(r)]);
            values->SetValue(0, v);
            val_set_int32(v, 5, x.b[size_t(r)]);
            values->SetValue(1, v);
            val_set_int32(v, 5, x.c[size_t(r)]);
            values->SetValue(2, v);
            val_init(v);
            val_set_bytes(v, 15, owner, reinterpret_cast<const uint8_t *>(x.s[size_t(r)].data()),
                          uint32_t(x.s[size_t(r)].size()));
            values->SetValue(3, v);
            val_release(v);
            DmlValuesImage image(&def, values);
            RowPtr ptr(&def, &pages);
            a_row_writer w(&def, &ptr, pages.MaxSegment());
            uint8_t bits[2] = {0, 0};
            w.plan_start(bits, image.NullableCount());
            image.Plan(&w);
            w.plan_finish();
            a_row_id rid{0, 0, ROW_NO_SLOT};
            pages.InsertSegment(w.first_header(), false, &rid);
            ptr.Open(rid, a_row_cursor::WRITE);
            w.start(bits);
            image.Write(&w);
            w.keep_strings();
            ptr.Release();
            rids.push_back(rid);
        }
        delete values;
        heap_destroy(&heap);
    }
};
StoredTable &stored_table() {
    static StoredTable t;
    return t;
}

// Mode 0: the whole predicate; 1: the cursor positioned and released per
// row, no machine run; 2: the reads alone (no predicate); 3: the reads and
// the two folded string comparisons. The modes after 0 break our time down.
void ours_read(benchmark::State &state) {
    const int mode = int(state.range(0));
    StoredTable &t = stored_table();
    OnRequest rq;
    uintptr_t heap = 0;
    heap_create(&heap, HEAP_KIND_PLAIN);
    void *owner = reinterpret_cast<void *>(heap);
    dfm_installCompiler();
    dfe_BuildHeap *bh = dfe_heap_for_statement(owner, &rq.conn, nullptr);
    {
        dfe_BuildManagerSimple manager(bh);
        dfe_ExprBuilder builder(&manager);
        dfe_BuildContext context;
        context.Init(&manager);
        dfe_Base *reads[4];
        a_dfe_row *columns = a_dfe_row::create(bh, 4);
        for (uint32_t i = 0; i < 4; ++i) {
            reads[i] = builder.BuildFieldRead(t.cols[i], nullptr, nullptr);
            reads[i]->SetRange(0x00020001);
            columns->set_node(i, reads[i]);
        }
        a_value v;
        val_init(v);
        val_set_int32(v, 5, 3);
        dfe_Base *arith = builder.BuildCompare(builder.BuildAdd(builder.BuildMultiply(reads[0], builder.BuildConstant(v)), reads[1]),
                                               reads[2], DFE_CMP_GT);
        dfe_Base *low = builder.BuildCompare(reads[3], builder.BuildStringConstant("ab"), DFE_CMP_GE);
        dfe_Base *high = builder.BuildCompare(reads[3], builder.BuildStringConstant("ac"), DFE_CMP_LT);
        low->flags3 |= DFE_FLAG3_PREDICATE_MARK;
        high->flags3 |= DFE_FLAG3_PREDICATE_MARK;
        a_dfe_row *preds = a_dfe_row::create(bh, mode == 2 ? 0 : mode == 3 ? 2 : 3);
        if (mode != 2) {
            preds->set_node(0, low);
            preds->set_node(1, high);
        }
        if (mode == 0 || mode == 1) preds->set_node(2, arith);
        dfm_ByteMachine *m = dfm_buildReadMachine(&context, &t.def, context.NewChildScope(), columns, true, preds);
        if (m == nullptr) {
            state.SkipWithError("no read machine");
        } else {
            a_stored_row row(&t.def, &t.pages, owner, 0);
            int64_t count = 0;
            for (auto _ : state) {
                count = 0;
                for (const a_row_id &rid : t.rids) {
                    row.Position(rid);
                    count += mode == 1 ? 1 : m->Evaluate(&row) ? 1 : 0;
                    row.row.Release();
                }
                benchmark::DoNotOptimize(count);
            }
            // The same predicate over the data itself.
            const StoredData &x = stored_data();
            int64_t want = 0;
            for (size_t r = 0; r < size_t(kRows); ++r)
                want += x.a[r] * 3 + x.b[r] > x.c[r] && x.s[r] >= "ab" && x.s[r] < "ac";
            if (mode == 0 && count != want) state.SkipWithError("the read machine accepted other rows");
            state.counters["rows_accepted"] = double(count);
            state.SetItemsProcessed(state.iterations() * kRows);
            delete m;
        }
    }
    dfe_heap_destroy(bh);
    heap_destroy(&heap);
}

void peer_read(benchmark::State &state) {
    const StoredData &x = stored_data();
    sqlite3 *db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE t (a INTEGER, b INTEGER, c INTEGER, s VARCHAR(8)); BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &ins, nullptr);
    for (int r = 0; r < kRows; ++r) {
        sqlite3_bind_int(ins, 1, x.a[size_t(r)]);
        sqlite3_bind_int(ins, 2, x.b[size_t(r)]);
        sqlite3_bind_int(ins, 3, x.c[size_t(r)]);
        sqlite3_bind_text(ins, 4, x.s[size_t(r)].c_str(), -1, SQLITE_STATIC);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt *q = nullptr;
    const std::string text = std::string("SELECT count(*) FROM t WHERE ") + kPredicate;
    sqlite3_prepare_v2(db, text.c_str(), -1, &q, nullptr);
    int64_t count = 0;
    for (auto _ : state) {
        count = sqlite3_step(q) == SQLITE_ROW ? sqlite3_column_int64(q, 0) : -1;
        sqlite3_reset(q);
        benchmark::DoNotOptimize(count);
    }
    state.counters["rows_accepted"] = double(count);
    state.SetItemsProcessed(state.iterations() * kRows);
    sqlite3_finalize(q);
    sqlite3_close(db);
}

}  // namespace

BENCHMARK(ours_read)->Name("read_pred_1e6/ours")->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(peer_read)->Name("read_pred_1e6/peer")->Iterations(5)->Unit(benchmark::kMillisecond);
// Where our time goes (not pairs): positioning only, reads only, reads and
// the folded string comparisons.
BENCHMARK(ours_read)->Name("read_pred_1e6/ours_parts")->Arg(1)->Arg(2)->Arg(3)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(ours)->Name("row_expr_a3bc_1e6/ours")->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(peer)->Name("row_expr_a3bc_1e6/peer")->Iterations(5)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
