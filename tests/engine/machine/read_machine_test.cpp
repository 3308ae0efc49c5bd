// Read machines over rows the DML row codec stores: the program's layout
// (skips, reads, row ids first, NULL tests and stored comparisons folded into
// the reads), and on random rows the rows a machine with the predicates
// pushed into its reads accepts against the same predicates compiled into
// the program and against SQLite's WHERE over the same table, with the
// reject counts the folded steps keep. Then the failures (columns out of
// order, a column the table lacks) and the trivial machine.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/build/dfe_build_context.h"
#include "engine/build/dfe_scope.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/exec/dml_row_image.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_pred_cmp.h"
#include "engine/expr/dfe_var_nodes.h"
#include "engine/machine/dfm_emitter.h"
#include "engine/machine/dfm_compile.h"
#include "engine/machine/dfm_machine.h"
#include "engine/machine/dfm_read_machine.h"
#include "engine/request/request_error.h"
#include "engine/table/row_writer.h"
#include "engine/table/stored_row.h"
#include "engine/values/compare_convert.h"
#include "engine/values/row.h"
#include "engine/values/value_convert.h"
#include "engine/values/row_view.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "tests/engine/build/build_support.h"
#include "tests/engine/build/scope_support.h"
#include "tests/engine/machine/stored_table_support.h"
#include "tests/engine/value_strings/value_test_support.h"
#include "tests/support/memory_table_pages.h"
#include "utils/containers/a_base_vector.h"
#include "utils/streams/ut_stream.h"

namespace {

// t(c1 int NULL, c2 int NOT NULL, c3 varchar(20) NULL, c4 int NULL,
//   c5 varchar(20) NULL, c6 int NULL, c7 int NULL)
const machine_test::ColumnShape kShapes[] = {{5, true},  {5, false}, {15, true}, {5, true},
                                             {15, true}, {5, true},  {5, true}};
constexpr unsigned kColumns = sizeof kShapes / sizeof kShapes[0];

struct Table : machine_test::StoredTable {
    Table() : StoredTable(std::vector<machine_test::ColumnShape>(std::begin(kShapes), std::end(kShapes)), 700) {}
};

// One stored row: the integer columns (INT32_MIN for NULL) and strings.
constexpr int32_t kNull = INT32_MIN;
struct Row {
    int32_t ints[kColumns];
    std::string strs[kColumns];
    bool strNull[kColumns];
    a_row_id rid;
};

std::string program_text(dfm_ByteMachine *m) {
    static char area[1 << 16];
    UTBufOStream out(area, sizeof area);
    dfm_CodeCursor c;
    c.Start(m->code);
    for (;;) {
        while (c.cur->instr.opcode == DFM_OP_pagepad) c.NextSlot();
        const uint16_t op = c.cur->instr.opcode;
        dfm_ByteMachine::dumpInstruction(&c, &out);
        if (op == DFM_OP_end) break;
        c.NextSlot();
    }
    return std::string(area, out.Length());
}

// The opcode names and aux words of the program, one "name/aux" each.
std::string shape_of(dfm_ByteMachine *m) {
    std::string out;
    dfm_CodeCursor c;
    c.Start(m->code);
    for (;;) {
        while (c.cur->instr.opcode == DFM_OP_pagepad) c.NextSlot();
        const dfm_Slot s = *c.cur;
        if (!out.empty()) out += " ";
        out += dfm_opcodeName(s.instr.opcode);
        if (s.instr.aux != 0) out += "/" + std::to_string(s.instr.aux);
        if (s.instr.opcode == DFM_OP_end) break;
        const uint32_t n = dfm_slotCount(s.instr.opcode);
        for (uint32_t k = 0; k < n; ++k) c.NextSlot();
    }
    return out;
}

struct Fixture {
    OnRequest rq;
    Build b{&rq.conn};
    dfe_BuildContext context;
    Table t;
    std::vector<Row> rows;
    dfe_Base *reads[kColumns] = {};
    dfe_Base *rid = nullptr;
    sqlite3 *db = nullptr;

    Fixture() {
        dfm_installCompiler();
        context.Init(&b.manager);
        for (unsigned i = 0; i < kColumns; ++i) {
            reads[i] = b.builder.BuildFieldRead(t.cols[i], nullptr, nullptr);
            // Used above the scan: read whatever the predicates.
            reads[i]->SetRange(0x00020001);
        }
        rid = b.builder.BuildFieldRID(nullptr, nullptr);
        rid->SetRange(0x00020001);
        EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, c1, c2, c3, c4, c5, c6, c7)", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
    }
    ~Fixture() { sqlite3_close(db); }

    void Fill(unsigned n, uint32_t seed) {
        std::mt19937 rng(seed);
        value_test::RequestHeap keep;
        sqlite3_stmt *ins = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?,?,?,?,?,?,?,?)", -1, &ins, nullptr), SQLITE_OK);
        for (unsigned r = 0; r < n; ++r) {
            Row row;
            dfv_RowValues *values = dml_typed_null_row(&t.def, keep.owner());
            sqlite3_bind_int(ins, 1, int(r));
            for (unsigned i = 0; i < kColumns; ++i) {
                const bool null = kShapes[i].nullable && rng() % 5 == 0;
                row.ints[i] = kNull;
                row.strNull[i] = true;
                if (kShapes[i].domain == 15) {
                    if (!null) {
                        row.strNull[i] = false;
                        row.strs[i] = std::string(rng() % 3, char('a' + rng() % 3));
                        a_value v;
                        val_init(v);
                        ASSERT_TRUE(val_set_bytes(v, 15, keep.owner(),
                                                  reinterpret_cast<const uint8_t *>(row.strs[i].data()),
                                                  uint32_t(row.strs[i].size())));
                        values->SetValue(i, v);
                        val_release(v);
                        sqlite3_bind_text(ins, int(i) + 2, row.strs[i].c_str(), -1, SQLITE_TRANSIENT);
                    } else {
                        sqlite3_bind_null(ins, int(i) + 2);
                    }
                } else if (!null) {
                    row.ints[i] = int32_t(rng() % 12) - 3;
                    a_value v;
                    val_init(v);
                    val_set_int32(v, 5, row.ints[i]);
                    values->SetValue(i, v);
                    sqlite3_bind_int(ins, int(i) + 2, row.ints[i]);
                } else {
                    sqlite3_bind_null(ins, int(i) + 2);
                }
            }
            row.rid = t.store(values);
            delete values;
            ASSERT_EQ(sqlite3_step(ins), SQLITE_DONE);
            sqlite3_reset(ins);
            rows.push_back(row);
        }
        sqlite3_finalize(ins);
    }

    std::set<unsigned> Sqlite(const std::string &where) {
        std::set<unsigned> out;
        sqlite3_stmt *st = nullptr;
        const std::string q = "SELECT id FROM t WHERE " + where;
        EXPECT_EQ(sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr), SQLITE_OK) << q;
        while (sqlite3_step(st) == SQLITE_ROW) out.insert(unsigned(sqlite3_column_int(st, 0)));
        sqlite3_finalize(st);
        return out;
    }

    dfe_Base *Int(int32_t x) {
        a_value v;
        val_init(v);
        val_set_int32(v, 5, x);
        return b.builder.BuildConstant(v);
    }
    dfe_Base *Str(const char *s) { return b.builder.BuildStringConstant(s); }

    // Runs the machine over every row: the accepted rows, with the values
    // each accepted row leaves in the result row checked against it.
    std::set<unsigned> Run(dfm_ByteMachine *m, const a_dfe_row *columns) {
        std::set<unsigned> out;
        value_test::RequestHeap heap;
        for (unsigned r = 0; r < rows.size(); ++r) {
            a_stored_row sr(&t.def, &t.pages, heap.owner(), t.nullable());
            EXPECT_TRUE(sr.Position(rows[r].rid));
            const bool accepted = m->Evaluate(&sr);
            sr.row.Release();
            EXPECT_FALSE(err_pending()) << error_text(rq);
            if (!accepted) continue;
            out.insert(r);
            dfe_LocationScope *scope = static_cast<dfe_LocationScope *>(m->scope);
            for (uint32_t k = 0; k < columns->get_count(); ++k) {
                dfe_Base *e = columns->node(k);
                const dfe_ValueLocation &l = scope->Location(e);
                EXPECT_TRUE(l.Bound());
                const a_value *v = nullptr;
                for (unsigned i = 0; i < m->resultRow->ColumnCount(); ++i)
                    if (l.object == m->resultRow->ValuePtr(i) || (l.object == m->resultRow && l.Index() == i))
                        v = m->resultRow->ValuePtr(i);
                EXPECT_NE(v, nullptr);
                if (v == nullptr) continue;
                if (e == rid) {
                    EXPECT_EQ(uint32_t(v->word0), rows[r].rid.page_index);
                    continue;
                }
                const unsigned c = e->GetColumn()->column_id() - 1;
                if (kShapes[c].domain == 15) {
                    EXPECT_EQ(v->null, rows[r].strNull[c]) << "row " << r << " c" << c + 1;
                    if (!v->null) {
                        a_string *str = val_string(*v);
                        uint32_t n = 0;
                        const uint8_t *bytes = str != nullptr ? str->contiguous_data(&n) : nullptr;
                        const std::string text = bytes != nullptr ? std::string(reinterpret_cast<const char *>(bytes), n) : "";
                        EXPECT_EQ(text, rows[r].strs[c])
                            << "row " << r << " c" << c + 1;
                    }
                } else {
                    EXPECT_EQ(v->null, rows[r].ints[c] == kNull) << "row " << r << " c" << c + 1;
                    if (!v->null) {
                        EXPECT_EQ(int32_t(v->word0), rows[r].ints[c]) << "row " << r << " c" << c + 1;
                    }
                }
            }
        }
        return out;
    }
};

a_dfe_row *row_of(dfe_BuildHeap *heap, std::initializer_list<dfe_Base *> nodes) {
    a_dfe_row *row = a_dfe_row::create(heap, uint32_t(nodes.size()));
    uint32_t i = 0;
    for (dfe_Base *n : nodes) row->set_node(i++, n);
    return row;
}

void mark(const a_dfe_row *preds, bool on) {
    for (uint32_t i = 0; i < preds->get_count(); ++i) {
        dfe_Base *p = preds->node(i);
        p->flags3 = uint8_t(on ? p->flags3 | DFE_FLAG3_PREDICATE_MARK : p->flags3 & ~DFE_FLAG3_PREDICATE_MARK);
    }
}

struct Case {
    const char *name;
    std::string where;     // SQLite's text of the same predicates
    std::string shape;     // the pushed program, opcode names and aux words
    std::vector<uint64_t> (*rejects)(const std::vector<Row> &);  // expected counts, none: not checked
};

// The scan reads c1, c2, c4 and c6 and the row id (last requested, read
// first); c3 and c5 are skipped, c7 is not reached.
TEST(ReadMachine, PushedPredicatesAcceptWhatTheProgramAndSqliteAccept) {
    Fixture f;
    f.Fill(400, 79);
    auto c = [&f](unsigned i) { return f.reads[i - 1]; };
    struct Built {
        Case c;
        a_dfe_row *preds;
    };
    auto cmp = [&f](dfe_Base *l, dfe_Base *r, uint8_t op) { return f.b.builder.BuildCompare(l, r, op); };
    auto rejects_eq5 = [](const std::vector<Row> &rows) {
        // The NULL test counts at 0, a value other than 5 at 1.
        std::vector<uint64_t> n(3, 0);
        for (const Row &r : rows) n[r.ints[0] == kNull ? 0 : r.ints[0] == 5 ? 2 : 1] += r.ints[0] != 5;
        n.resize(2);
        return n;
    };
    auto rejects_isnull = [](const std::vector<Row> &rows) {
        std::vector<uint64_t> n(2, 0);
        for (const Row &r : rows) n[0] += r.ints[0] != kNull;
        return n;
    };
    const std::vector<Built> cases = {
        {{"c = 5", "c1 = 5", "field_rid field_rn_w_f4/1 store_pred_cmp_const_Int32/2 field_r_w_f4 field_skipn_str "
                             "field_rn_w_f4 field_skipn_str field_rn_w_f4 end",
          rejects_eq5},
         row_of(f.b.heap, {cmp(c(1), f.Int(5), DFE_CMP_EQ)})},
        {{"c IS NULL", "c1 IS NULL", "field_rid field_rn_w_f4/3 field_r_w_f4 field_skipn_str field_rn_w_f4 "
                                     "field_skipn_str field_rn_w_f4 end",
          rejects_isnull},
         row_of(f.b.heap, {f.b.builder.BuildIsNull(c(1), nullptr)})},
        {{"c IS NOT NULL", "c1 IS NOT NULL", "field_rid field_rn_w_f4/1 field_r_w_f4 field_skipn_str field_rn_w_f4 "
                                             "field_skipn_str field_rn_w_f4 end",
          nullptr},
         row_of(f.b.heap, {f.b.builder.BuildNot(f.b.builder.BuildIsNull(c(1), nullptr))})},
        {{"c BETWEEN", "c1 BETWEEN 0 AND 4",
          "field_rid field_rn_w_f4/1 store_pred_cmp_const_Int32/3 store_pred_cmp_const_Int32/6 field_r_w_f4 "
          "field_skipn_str field_rn_w_f4 field_skipn_str field_rn_w_f4 end",
          nullptr},
         row_of(f.b.heap, {f.b.builder.BuildBetween(c(1), f.Int(0), f.Int(4), false, false)})},
        {{"three columns", "c1 IS NOT NULL AND c1 >= 0 AND c2 < 3 AND c4 <> 1 AND c6 IS NULL",
          "field_rid field_rn_w_f4/1 store_pred_cmp_const_Int32/3 field_r_w_f4 store_pred_cmp_const_Int32/4 "
          "field_skipn_str field_rn_w_f4/1 store_pred_cmp_const_Int32/5 field_skipn_str field_rn_w_f4/3 end",
          nullptr},
         row_of(f.b.heap, {f.b.builder.BuildNot(f.b.builder.BuildIsNull(c(1), nullptr)), cmp(c(1), f.Int(0), DFE_CMP_GE),
                           cmp(c(2), f.Int(3), DFE_CMP_LT), cmp(c(4), f.Int(1), DFE_CMP_NE),
                           f.b.builder.BuildIsNull(c(6), nullptr)})},
        // A comparison of the column with another column is compiled into
        // the program (the comparand is read by this same machine).
        {{"column against column", "c1 = 2 AND c4 > c2",
          "field_rid field_rn_w_f4/1 store_pred_cmp_const_Int32/2 field_r_w_f4 field_skipn_str field_rn_w_f4 "
          "field_skipn_str field_rn_w_f4",
          nullptr},
         row_of(f.b.heap, {cmp(c(1), f.Int(2), DFE_CMP_EQ), cmp(c(4), c(2), DFE_CMP_GT)})},
        // IS NULL of a NOT NULL column is left to the program (it is FALSE
        // for every row), and so is everything after it.
        {{"IS NULL of a NOT NULL column", "c2 IS NULL AND c4 = 1", "field_rid field_rn_w_f4 field_r_w_f4 ", nullptr},
         row_of(f.b.heap, {f.b.builder.BuildIsNull(c(2), nullptr), cmp(c(4), f.Int(1), DFE_CMP_EQ)})},
        // A predicate on an earlier column than the one being read (out of
        // order) stops the folding instead of being applied to the later
        // column.
        {{"predicate out of column order", "c4 = 1 AND c1 IS NULL",
          "field_rid field_rn_w_f4 field_r_w_f4 field_skipn_str field_rn_w_f4/1 store_pred_cmp_const_Int32/2 "
          "field_skipn_str field_rn_w_f4 ",
          nullptr},
         row_of(f.b.heap, {cmp(c(4), f.Int(1), DFE_CMP_EQ), f.b.builder.BuildIsNull(c(1), nullptr)})},
        // NOT over a comparison is not folded.
        {{"NOT c = 5", "NOT (c1 = 5)", "field_rid field_rn_w_f4 field_r_w_f4 ", nullptr},
         row_of(f.b.heap, {f.b.builder.BuildNot(cmp(c(1), f.Int(5), DFE_CMP_EQ))})},
    };
    for (const Built &k : cases) {
        SCOPED_TRACE(k.c.name);
        a_dfe_row *columns = row_of(f.b.heap, {c(1), c(2), c(4), c(6), f.rid});
        const std::set<unsigned> want = f.Sqlite(k.c.where);

        mark(k.preds, true);
        dfe_LocationScope *pushedScope = f.context.NewChildScope();
        dfm_ByteMachine *pushed = dfm_buildReadMachine(&f.context, &f.t.def, pushedScope, columns, true, k.preds);
        ASSERT_NE(pushed, nullptr) << error_text(f.rq);
        const std::string shape = shape_of(pushed);
        if (k.c.shape.back() == ' ' || k.c.shape.find(" end") == std::string::npos) {
            EXPECT_EQ(shape.substr(0, k.c.shape.size()), k.c.shape) << program_text(pushed);
        } else {
            EXPECT_EQ(shape, k.c.shape) << program_text(pushed);
        }
        pushed->rejectCounts = ::new (heap_alloc(pushed, HEAP_TAG_MACHINE_VECTOR, sizeof(a_uint64_vector)))
            a_uint64_vector(3 * k.preds->get_count() + 1);
        // Each folded step (a NULL test, each stored comparison) counts one.
        for (uint32_t i = 0; i < pushed->rejectCounts->get_count(); ++i) (*pushed->rejectCounts)[i] = 0;
        const std::set<unsigned> got = f.Run(pushed, columns);
        EXPECT_EQ(got, want);
        uint64_t rejected = 0;
        for (uint32_t i = 0; i < pushed->rejectCounts->get_count(); ++i) rejected += (*pushed->rejectCounts)[i];
        EXPECT_EQ(rejected, f.rows.size() - want.size());
        if (k.c.rejects != nullptr) {
            const std::vector<uint64_t> counts = k.c.rejects(f.rows);
            for (size_t i = 0; i < counts.size(); ++i) EXPECT_EQ((*pushed->rejectCounts)[i], counts[i]) << "at " << i;
        }
        delete pushed;

        mark(k.preds, false);
        dfe_LocationScope *plainScope = f.context.NewChildScope();
        a_dfe_row *columns2 = row_of(f.b.heap, {c(1), c(2), c(4), c(6), f.rid});
        dfm_ByteMachine *plain = dfm_buildReadMachine(&f.context, &f.t.def, plainScope, columns2, true, k.preds);
        ASSERT_NE(plain, nullptr) << error_text(f.rq);
        EXPECT_EQ(shape_of(plain).substr(0, 60), std::string("field_rid field_rn_w_f4 field_r_w_f4 field_skipn_str "
                                                            "field_rn_w_f4").substr(0, 60));
        EXPECT_EQ(f.Run(plain, columns2), want);
        delete plain;
        EXPECT_FALSE(err_pending());
    }
}

// A comparand that lives at a location outside the machine (a value of an
// outer block) folds into "store_pred_cmp_Int32" and is read where it lives
// on every run: changing the value changes the rows accepted.
TEST(ReadMachine, AComparandAtALocationIsReadOnEveryRun) {
    Fixture f;
    f.Fill(200, 11);
    TableDef other(nullptr, 702);
    other.check_names = false;
    a_column_def *x = a_column_def::make_new(&other, 1, "x", true, nullptr, 5);
    other.NumberColumns();
    dfe_Base *outer = dfe_OuterReference::Create(f.b.heap, f.b.builder.BuildFieldRead(x, nullptr, nullptr));
    f.b.heap->Adopt(outer);
    a_value held;
    val_init(held);
    val_set_int32(held, 5, 5);
    dfe_LocationScope *scope = f.context.NewChildScope();
    scope->Bind(outer, dfe_location(DFE_LOC_VALUE, &held, 0));
    dfe_Base *pred = f.b.builder.BuildCompare(f.reads[0], outer, DFE_CMP_EQ);
    ASSERT_EQ(dfm_testedColumn(pred), f.reads[0]);
    a_dfe_row *preds = row_of(f.b.heap, {pred});
    mark(preds, true);
    a_dfe_row *columns = row_of(f.b.heap, {f.reads[0], f.reads[1]});
    dfm_ByteMachine *m = dfm_buildReadMachine(&f.context, &f.t.def, scope, columns, true, preds);
    ASSERT_NE(m, nullptr) << error_text(f.rq);
    EXPECT_EQ(shape_of(m), "field_rn_w_f4/1 store_pred_cmp_Int32/2 field_r_w_f4 end") << program_text(m);
    EXPECT_EQ(f.Run(m, columns), f.Sqlite("c1 = 5"));
    val_set_int32(held, 5, 2);
    EXPECT_EQ(f.Run(m, columns), f.Sqlite("c1 = 2"));
    // A NULL comparand makes the comparison UNKNOWN: no row passes.
    held.null = 1;
    EXPECT_TRUE(f.Run(m, columns).empty());
    delete m;
}

// The build context's row program is the row write program: rows written
// by it read back through a read machine as the values given, a NULL for
// the NOT NULL column fails the row before it is stored, and a value of
// another field form than its column's fails the row's sizing. The generator's
// field writes (one dfe_FieldWrite per column over values bound to the same
// row) compile to the same code and write the same rows.
TEST(ReadMachine, RowsWrittenByTheContextsRowProgramReadBack) {
    Fixture f;
    value_test::RequestHeap keep;
    dfv_RowValues *values = dml_typed_null_row(&f.t.def, keep.owner());
    dfm_ByteMachine *rowProgram = f.context.CompileRowProgram(f.context.NewChildScope(), &f.t.def, values);
    ASSERT_NE(rowProgram, nullptr) << error_text(f.rq);
    dfm_ByteMachine *fieldWrites = nullptr;
    {
        dfe_LocationScope *scope = f.context.NewChildScope();
        a_dfe_row *sources = a_dfe_row::create(f.b.heap, kColumns);
        a_dfe_row *writes = a_dfe_row::create(f.b.heap, kColumns);
        for (unsigned i = 0; i < kColumns; ++i) {
            dfe_Base *source = scope_test::column(f.b.heap, int32_t(i));
            dfe_domain_of_column(&source->domain, f.t.cols[i]);
            sources->set_node(i, source);
            dfe_FieldWrite *w = dfe_FieldWrite::Create(f.b.heap, source, f.t.cols[i]);
            f.b.heap->Adopt(w);
            writes->set_node(i, w);
        }
        scope->BindToRow(values, sources, false);
        a_dfe_row::destroy(sources);
        dfm_Emitter *em = nullptr;
        fieldWrites = dfm_createMachine(&f.context, scope, nullptr, nullptr, &em);
        em->Begin(-1);
        bool ok = dfm_compileTail(&f.context, fieldWrites, em, writes, 0) &&
                  dfm_compilePredicates(&f.context, fieldWrites, em, nullptr, 0);
        if (ok) ok = fieldWrites->FinishCompile();
        dfm_discardEmitter(em);
        ASSERT_TRUE(ok) << error_text(f.rq);
        EXPECT_EQ(program_text(fieldWrites), program_text(rowProgram));
    }
    std::mt19937 rng(5);
    for (int r = 0; r < 80; ++r) {
        dfm_ByteMachine *writer = r % 2 == 0 ? rowProgram : fieldWrites;
        Row row;
        for (unsigned i = 0; i < kColumns; ++i) {
            row.ints[i] = kNull;
            row.strNull[i] = true;
            const bool null = (kShapes[i].nullable || r >= 78) && rng() % 3 == 0;
            if (null) {
                dml_set_typed_null(values, i, kShapes[i].domain);
                continue;
            }
            a_value v;
            val_init(v);
            if (kShapes[i].domain == 15) {
                row.strNull[i] = false;
                row.strs[i] = std::string(rng() % 4, char('k' + r % 5));
                ASSERT_TRUE(val_set_bytes(v, 15, keep.owner(), reinterpret_cast<const uint8_t *>(row.strs[i].data()),
                                          uint32_t(row.strs[i].size())));
            } else {
                row.ints[i] = int32_t(rng() % 100);
                val_set_int32(v, 5, row.ints[i]);
            }
            values->SetValue(i, v);
            val_release(v);
        }
        if (r >= 78) dml_set_typed_null(values, 1, 5);  // c2 is NOT NULL
        DmlValuesImage image(&f.t.def, values);
        a_stored_row out(&f.t.def, &f.t.pages, keep.owner(), f.t.nullable());
        a_row_writer w(&f.t.def, &out.row, f.t.pages.MaxSegment());
        std::vector<uint8_t> bits((f.t.nullable() + 7) / 8 + 1);
        w.plan_start(bits.data(), image.NullableCount());
        ASSERT_TRUE(image.Plan(&w));
        w.plan_finish();
        ASSERT_TRUE(f.t.pages.InsertSegment(w.first_header(), false, &row.rid));
        ASSERT_TRUE(out.row.Open(row.rid, a_row_cursor::WRITE));
        w.start(bits.data());
        out.writer = &w;
        const bool written = (writer->Execute(&out) & RF_ACCEPT) != 0;
        w.keep_strings();
        out.row.Release();
        if (r >= 78) {
            EXPECT_FALSE(written) << r;
            EXPECT_TRUE(err_pending()) << r;
            f.rq.clear();
            continue;
        }
        ASSERT_TRUE(written) << error_text(f.rq);
        f.rows.push_back(row);
    }
    // A value of another field form than its column's (text for the int
    // c2) is refused while the row is sized: 106216, nothing planned.
    {
        a_value v;
        val_init(v);
        ASSERT_TRUE(val_set_bytes(v, 15, keep.owner(), reinterpret_cast<const uint8_t *>("7"), 1));
        values->SetValue(1, v);
        val_release(v);
        DmlValuesImage image(&f.t.def, values);
        a_stored_row out(&f.t.def, &f.t.pages, keep.owner(), f.t.nullable());
        a_row_writer w(&f.t.def, &out.row, f.t.pages.MaxSegment());
        std::vector<uint8_t> bits((f.t.nullable() + 7) / 8 + 1);
        w.plan_start(bits.data(), image.NullableCount());
        EXPECT_FALSE(image.Plan(&w));
        EXPECT_NE(error_text(f.rq).find("106216"), std::string::npos) << error_text(f.rq);
        f.rq.clear();
    }
    delete rowProgram;
    delete fieldWrites;
    delete values;
    // Every column read back (Run checks each accepted row's values).
    a_dfe_row *columns = row_of(f.b.heap, {f.reads[0], f.reads[1], f.reads[2], f.reads[3], f.reads[4], f.reads[5],
                                           f.reads[6]});
    dfm_ByteMachine *reader = dfm_buildReadMachine(&f.context, &f.t.def, f.context.NewChildScope(), columns, true, nullptr);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(f.Run(reader, columns).size(), f.rows.size());
    delete reader;
}

// Reads with nothing but the columns: a string column read between skips,
// and a machine with nothing to read or test is trivial.
TEST(ReadMachine, LayoutsAndTheTrivialMachine) {
    Fixture f;
    f.Fill(20, 7);
    a_dfe_row *columns = row_of(f.b.heap, {f.reads[1], f.reads[4]});
    dfm_ByteMachine *m = dfm_buildReadMachine(&f.context, &f.t.def, f.context.NewChildScope(), columns, true, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(shape_of(m), "field_skipn_f4 field_r_w_f4 field_skipn_str field_skipn_f4 field_rn_w_str end")
        << program_text(m);
    EXPECT_EQ(f.Run(m, columns).size(), f.rows.size());
    delete m;

    // Nothing used above the scan and no predicate: nothing to read.
    dfe_Base *unused = f.b.builder.BuildFieldRead(f.t.cols[0], nullptr, nullptr);
    a_dfe_row *none = row_of(f.b.heap, {unused});
    dfm_ByteMachine *trivial = dfm_buildReadMachine(&f.context, &f.t.def, f.context.NewChildScope(), none, true, nullptr);
    ASSERT_NE(trivial, nullptr);
    EXPECT_NE(trivial->machineFlags & MF_TRIVIAL, 0u);
    delete trivial;
}

// Columns out of stored order (106101) or one the table does not hold
// (106102): the request fails and no machine is answered.
TEST(ReadMachine, ColumnsTheTableDoesNotHoldInOrderGiveNoMachine) {
    struct Failure {
        const char *name;
        uint32_t entry;
        bool foreign;
    } cases[] = {{"out of order", 106101, false}, {"missing", 106102, true}};
    for (const Failure &k : cases) {
        SCOPED_TRACE(k.name);
        Fixture f;
        TableDef other(nullptr, 701);
        other.check_names = false;
        // The ninth column of another table: stored after every column of t.
        a_column_def *alien = nullptr;
        for (uint32_t id = 1; id <= 9; ++id)
            alien = a_column_def::make_new(&other, id, ("x" + std::to_string(id)).c_str(), true, nullptr, 5);
        other.NumberColumns();
        dfe_Base *alienRead = f.b.builder.BuildFieldRead(alien, nullptr, nullptr);
        alienRead->SetRange(0x00020001);
        a_dfe_row *columns = k.foreign ? row_of(f.b.heap, {f.reads[0], alienRead})
                                       : row_of(f.b.heap, {f.reads[3], f.reads[1]});
        a_dfe_row *preds = row_of(f.b.heap, {f.b.builder.BuildCompare(f.reads[0], f.Int(1), DFE_CMP_EQ)});
        dfm_ByteMachine *m = dfm_buildReadMachine(&f.context, &f.t.def, f.context.NewChildScope(), columns, true, preds);
        EXPECT_EQ(m, nullptr);
        EXPECT_NE(error_text(f.rq).find(std::to_string(k.entry)), std::string::npos) << error_text(f.rq);
        if (m != nullptr) delete m;
    }
}

}  // namespace
