// Predicates compiled as the stored predicates of a table scan: random WHERE
// lists over rows the DML row codec stores (five integer columns, c0..c3
// nullable, c4 NOT NULL) go into read machines, once with every predicate
// the scan may fold marked and once with none. The lists mix what folds
// into the column reads (comparisons and BETWEENs with constants or with a
// value held outside the machine that may be NULL, IS NULL under NOTs) with
// random trees of AND, OR, NOT, IS TRUE/FALSE/UNKNOWN, IS NULL, comparisons,
// BETWEEN, COALESCE, ARGN and IF that the machine's program computes. The rows
// each machine accepts are checked against the tree interpreter of
// pred_tree_support.h, against SQLite's WHERE for the same expression, and
// the held value is changed between runs of one machine. Then stored doubles
// with NaNs: a comparison folded into the read and the same comparison in the
// program accept the same rows.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/build/dfe_build_context.h"
#include "engine/build/dfe_scope.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_pred_cmp.h"
#include "engine/machine/dfm_code.h"
#include "engine/machine/dfm_compile.h"
#include "engine/machine/dfm_machine.h"
#include "engine/machine/dfm_opdesc.h"
#include "engine/machine/dfm_read_machine.h"
#include "engine/request/request_error.h"
#include "engine/table/stored_row.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "tests/engine/machine/pred_tree_nodes.h"
#include "tests/engine/machine/pred_tree_support.h"
#include "tests/engine/machine/stored_table_support.h"
#include "tests/engine/value_strings/value_test_support.h"
#include "tests/support/python_oracle.h"
#include "utils/containers/a_base_vector.h"

namespace {

using namespace pred_tree;
using machine_test::ColumnShape;
using machine_test::StoredTable;

// The instructions of a program (their first slots), in order.
std::vector<dfm_Slot> instructions_of(const dfm_ByteMachine *m) {
    std::vector<dfm_Slot> out;
    dfm_CodeCursor c;
    c.Start(m->code);
    for (;;) {
        while (c.cur->instr.opcode == DFM_OP_pagepad) c.NextSlot();
        const dfm_Slot s = *c.cur;
        if (s.instr.opcode == DFM_OP_end) break;
        out.push_back(s);
        for (uint32_t k = 0; k < dfm_slotCount(s.instr.opcode); ++k) c.NextSlot();
    }
    return out;
}
std::string names_of(const dfm_ByteMachine *m) {
    std::string out;
    for (const dfm_Slot &s : instructions_of(m)) out += std::string(out.empty() ? "" : " ") + dfm_opcodeName(s.instr.opcode);
    return out;
}

void mark(const a_dfe_row *preds, const std::vector<bool> &marked) {
    for (uint32_t i = 0; i < preds->get_count(); ++i) {
        dfe_Base *p = preds->node(i);
        p->flags3 = uint8_t(marked[i] ? p->flags3 | DFE_FLAG3_PREDICATE_MARK : p->flags3 & ~DFE_FLAG3_PREDICATE_MARK);
    }
}

// A machine over the stored rows: reads of the table's columns, a scope of
// its own, and a value held outside the machine that its predicates may
// compare with.
struct ScanFixture {
    OnRequest rq;
    Build b{&rq.conn};
    dfe_BuildContext context;
    StoredTable t;
    std::vector<a_row_id> rids;
    std::vector<dfe_Base *> reads;
    TableDef outerTable{nullptr, 761};
    dfe_Base *held = nullptr;  // the outer reference
    a_value heldValue;

    explicit ScanFixture(const std::vector<ColumnShape> &shapes, int heldDomain) : t(shapes, 760) {
        dfm_installCompiler();
        context.Init(&b.manager);
        for (a_column_def *c : t.cols) {
            dfe_Base *r = b.builder.BuildFieldRead(c, nullptr, nullptr);
            r->SetRange(0x00020001);  // used above the scan
            reads.push_back(r);
        }
        outerTable.check_names = false;
        a_column_def *x = a_column_def::make_new(&outerTable, 1, "x", true, nullptr, uint32_t(heldDomain));
        outerTable.NumberColumns();
        held = dfe_OuterReference::Create(b.heap, b.builder.BuildFieldRead(x, nullptr, nullptr));
        b.heap->Adopt(held);
        val_init(heldValue);
    }

    // The read machine of every column with the predicates, or none.
    dfm_ByteMachine *Machine(const a_dfe_row *preds) {
        dfe_LocationScope *scope = context.NewChildScope();
        scope->Bind(held, dfe_location(DFE_LOC_VALUE, &heldValue, 0));
        a_dfe_row *columns = a_dfe_row::create(b.heap, uint32_t(reads.size()));
        for (size_t i = 0; i < reads.size(); ++i) columns->set_node(uint32_t(i), reads[i]);
        dfm_ByteMachine *m = dfm_buildReadMachine(&context, &t.def, scope, columns, true, preds);
        EXPECT_NE(m, nullptr) << error_text(rq);
        if (m != nullptr) {
            m->rejectCounts = ::new (heap_alloc(m, HEAP_TAG_MACHINE_VECTOR, sizeof(a_uint64_vector)))
                a_uint64_vector(3 * (preds != nullptr ? preds->get_count() : 0) + 8);
            for (uint32_t i = 0; i < m->rejectCounts->get_count(); ++i) (*m->rejectCounts)[i] = 0;
        }
        return m;
    }

    // The stored value of column c in the machine's result row.
    const a_value *ResultOf(dfm_ByteMachine *m, size_t c) {
        const dfe_ValueLocation &l = static_cast<dfe_LocationScope *>(m->scope)->Location(reads[c]);
        for (unsigned i = 0; i < m->resultRow->ColumnCount(); ++i)
            if (l.object == m->resultRow->ValuePtr(i) || (l.object == m->resultRow && l.Index() == i))
                return m->resultRow->ValuePtr(i);
        return nullptr;
    }

    // Runs the machine over every stored row: whether each is accepted, each
    // accepted row handed to check with the machine. Every rejected row is
    // counted once in the reject counts.
    template <typename Check>
    std::vector<bool> Run(dfm_ByteMachine *m, Check check) {
        std::vector<bool> out;
        value_test::RequestHeap heap;
        for (uint32_t i = 0; i < m->rejectCounts->get_count(); ++i) (*m->rejectCounts)[i] = 0;
        for (const a_row_id &rid : rids) {
            a_stored_row sr(&t.def, &t.pages, heap.owner(), t.nullable());
            EXPECT_TRUE(sr.Position(rid));
            out.push_back(m->Evaluate(&sr));
            sr.row.Release();
            if (out.back()) check(m, out.size() - 1);
            EXPECT_FALSE(err_pending()) << error_text(rq);
        }
        uint64_t counted = 0;
        for (uint32_t i = 0; i < m->rejectCounts->get_count(); ++i) counted += (*m->rejectCounts)[i];
        EXPECT_EQ(counted, uint64_t(std::count(out.begin(), out.end(), false)));
        return out;
    }
};

// One conjunct of a WHERE list: a random tree, or a shape the scan can fold,
// whose comparands may be the held value (the model takes its value then).
enum LeafKind { TREE, CMP_CONST, CMP_HELD, BTW_CONST, BTW_HELD_LOW, BTW_HELD_HIGH, IS_NULL };
struct Conjunct {
    LeafKind kind = TREE;
    P tree;  // TREE
    int column = 0, mask = 2, a = 0, b = 0, nots = 0;

    // The model with the held value h.
    P Model(std::optional<int> h) const {
        auto held = [&h] { return h ? constant(*h) : node(NULLC); };
        auto btw = [this](P lo, P hi) {
            std::vector<P> k;
            k.push_back(pred_tree::column(column));
            k.push_back(std::move(lo));
            k.push_back(std::move(hi));
            return node(BTW, std::move(k));
        };
        switch (kind) {
        case TREE: return clone(*tree);
        case CMP_CONST: return compare(pred_tree::column(column), constant(a), uint16_t(mask));
        case CMP_HELD: return compare(pred_tree::column(column), held(), uint16_t(mask));
        case BTW_CONST: return btw(constant(a), constant(b));
        case BTW_HELD_LOW: return btw(held(), constant(b));
        case BTW_HELD_HIGH: return btw(constant(a), held());
        case IS_NULL: {
            std::vector<P> k;
            k.push_back(pred_tree::column(column));
            P n = node(ISNULL, std::move(k));
            for (int i = 0; i < nots; ++i) {
                std::vector<P> inner;
                inner.push_back(std::move(n));
                n = node(NOT, std::move(inner));
            }
            return n;
        }
        }
        return nullptr;
    }
    // The builder's node.
    dfe_Base *Build(ScanFixture &f, NodeMaker &nodes) const {
        dfe_Base *col = f.reads[size_t(column)];
        switch (kind) {
        case TREE: return nodes.Tree(*tree);
        case CMP_CONST: return f.b.builder.BuildCompare(col, nodes.Int(a), uint8_t(mask));
        case CMP_HELD: return f.b.builder.BuildCompare(col, f.held, uint8_t(mask));
        case BTW_CONST: return f.b.builder.BuildBetween(col, nodes.Int(a), nodes.Int(b), false, false);
        case BTW_HELD_LOW: return f.b.builder.BuildBetween(col, f.held, nodes.Int(b), false, false);
        case BTW_HELD_HIGH: return f.b.builder.BuildBetween(col, nodes.Int(a), f.held, false, false);
        case IS_NULL: {
            dfe_Base *n = f.b.builder.BuildIsNull(col, nullptr);
            for (int i = 0; i < nots; ++i) n = f.b.builder.BuildNot(n);
            return n;
        }
        }
        return nullptr;
    }
};

std::vector<ColumnShape> model_shapes() {
    std::vector<ColumnShape> s;
    for (int c = 0; c < kColumns; ++c) s.push_back({5, c < 4});
    return s;
}

TEST(StoredPredicateTrees, RandomListsAcceptWhatTheInterpreterAndSqliteAccept) {
    ScanFixture f(model_shapes(), 5);
    NodeMaker nodes{f.b, f.reads.data()};
    // The stored rows: values -1..2, a third of the nullable ones NULL.
    std::vector<Row> rows;
    std::mt19937 rng(7676);
    rows.push_back({std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0});
    for (int i = 0; i < 39; ++i) {
        Row r;
        for (int c = 0; c < kColumns; ++c)
            r[size_t(c)] = c < 4 && rng() % 3 == 0 ? std::nullopt : std::optional<int>(int(rng() % 4) - 1);
        rows.push_back(r);
    }
    {
        value_test::RequestHeap keep;
        for (const Row &r : rows) {
            dfv_RowValues *values = dml_typed_null_row(&f.t.def, keep.owner());
            for (int c = 0; c < kColumns; ++c) {
                if (!r[size_t(c)]) continue;
                a_value v;
                val_init(v);
                val_set_int32(v, 5, *r[size_t(c)]);
                values->SetValue(uint32_t(c), v);
            }
            f.rids.push_back(f.t.store(values));
            delete values;
        }
    }

    Generator g;
    g.keepBetween = true;  // the code generator splits a nullable BETWEEN itself
    auto pick = [&rng](int n) { return int(rng() % uint32_t(n)); };
    static const uint16_t masks[] = {2, 5, 4, 1, 6, 3};
    std::vector<std::string> lines;
    uint32_t folded = 0, foldedHeld = 0, nullTests = 0;
    for (int n = 0; n < 250; ++n) {
        std::vector<Conjunct> list(size_t(1 + pick(4)));
        for (Conjunct &c : list) {
            c.column = pick(kColumns);
            c.mask = masks[pick(6)];
            c.a = pick(4) - 1;
            c.b = c.a + pick(3);
            const int k = pick(10);
            if (k < 3) {
                c.kind = TREE;
                c.tree = g.predicate(1 + pick(3));
            } else if (k < 5) {
                c.kind = CMP_CONST;
            } else if (k < 6) {
                c.kind = CMP_HELD;
            } else if (k < 7) {
                c.kind = BTW_CONST;
            } else if (k < 8) {
                c.kind = pick(2) ? BTW_HELD_LOW : BTW_HELD_HIGH;
            } else {
                c.kind = IS_NULL;
                c.nots = pick(3);
            }
        }
        // Mostly in column order with the trees last, as a scan orders what
        // it folds; else as they came, so that the folding stops early.
        if (pick(3) != 0) {
            std::stable_sort(list.begin(), list.end(), [](const Conjunct &x, const Conjunct &y) {
                const int kx = x.kind == TREE ? kColumns : x.column, ky = y.kind == TREE ? kColumns : y.column;
                return kx < ky;
            });
        }
        std::vector<dfe_Base *> built;
        std::vector<bool> marked;
        for (const Conjunct &c : list) {
            built.push_back(c.Build(f, nodes));
            ASSERT_NE(built.back(), nullptr);
            marked.push_back(pick(8) != 0);
        }
        ASSERT_FALSE(err_pending()) << error_text(f.rq);
        a_dfe_row *preds = nodes.RowOf(built);

        mark(preds, marked);
        dfm_ByteMachine *pushed = f.Machine(preds);
        mark(preds, std::vector<bool>(marked.size(), false));
        dfm_ByteMachine *plain = f.Machine(preds);
        ASSERT_TRUE(pushed != nullptr && plain != nullptr);
        for (const dfm_Slot &s : instructions_of(pushed)) {
            const uint16_t op = s.instr.opcode;
            folded += op == DFM_OP_store_pred_cmp_const_Int32 || op == DFM_OP_store_pred_cmp_Int32;
            foldedHeld += op == DFM_OP_store_pred_cmp_Int32;
            nullTests += op == DFM_OP_field_rn_w_f4 && s.instr.aux != 0;
        }

        // Two held values per machine: the comparand is read on every run.
        const std::optional<int> heldValues[] = {pick(3) == 0 ? std::nullopt : std::optional<int>(pick(4) - 1),
                                                 pick(3) == 0 ? std::nullopt : std::optional<int>(pick(4) - 1)};
        for (const std::optional<int> &h : heldValues) {
            if (h) {
                val_set_int32(f.heldValue, 5, *h);
            } else {
                val_init(f.heldValue);
                val_set_data(f.heldValue, 0, 0, 5, true);  // a NULL whose data words equal a stored 0
            }
            std::vector<P> models;
            std::string where;
            for (const Conjunct &c : list) {
                models.push_back(c.Model(h));
                where += (where.empty() ? "" : " AND ") + sql(*models.back());
            }
            // An accepted row leaves every column's stored value in the
            // result row.
            auto values = [&f, &rows](dfm_ByteMachine *m, size_t r) {
                for (size_t c = 0; c < size_t(kColumns); ++c) {
                    const a_value *v = f.ResultOf(m, c);
                    ASSERT_NE(v, nullptr);
                    EXPECT_EQ(v->null != 0, !rows[r][c]) << "row " << r << " c" << c;
                    if (!v->null && rows[r][c]) {
                        EXPECT_EQ(int32_t(v->word0), *rows[r][c]) << "row " << r << " c" << c;
                    }
                }
            };
            const std::vector<bool> got = f.Run(pushed, values), base = f.Run(plain, values);
            ASSERT_EQ(got.size(), rows.size());
            std::string ids;
            for (size_t i = 0; i < rows.size(); ++i) {
                bool want = true;
                for (const P &m : models) want = want && truth_of(*m, rows[i]) == 1;
                EXPECT_EQ(got[i], want) << where << " row " << i << ": " << names_of(pushed);
                EXPECT_EQ(base[i], want) << where << " row " << i << " (nothing folded)";
                if (got[i]) ids += (ids.empty() ? "" : ",") + std::to_string(i);
            }
            lines.push_back(where + "\t" + ids);
        }
        delete pushed;
        delete plain;
        a_dfe_row::destroy(preds);
    }
    // The lists did fold: comparisons with constants and with the held
    // value, and NULL tests absorbed into the reads.
    EXPECT_GT(folded, 100u);
    EXPECT_GT(foldedHeld, 20u);
    EXPECT_GT(nullTests, 50u);
    expect_oracle_agrees(sqlite_script(rows), lines);
}

// Stored doubles and floats with NaNs, infinities and signed zeros: a
// comparison or BETWEEN with a constant or the held value, folded into the
// read (stored comparisons) or computed by the program (typed comparisons),
// accepts the rows IEEE order gives (a NaN is unordered: only <> holds), so
// a row's fate does not depend on where the predicate runs.
TEST(StoredPredicateTrees, NanFollowsOneRuleFoldedOrNot) {
    const double specials[] = {NAN, INFINITY, -INFINITY, 0.0, -0.0, 1.0, -1.0, 2.5, 1e300};
    ScanFixture f({{12, true}, {11, true}}, 12);
    std::vector<std::optional<double>> rows;
    {
        value_test::RequestHeap keep;
        for (size_t i = 0; i < 2 * std::size(specials) + 2; ++i) {
            const std::optional<double> d = i < 2 ? std::nullopt : std::optional<double>(specials[(i - 2) / 2]);
            rows.push_back(d);
            dfv_RowValues *values = dml_typed_null_row(&f.t.def, keep.owner());
            if (d) {
                uint64_t bits;
                memcpy(&bits, &*d, 8);
                a_value v;
                val_init(v);
                val_set_data(v, uint32_t(bits), uint32_t(bits >> 32), 12, false);
                values->SetValue(0, v);
                const float x = float(*d);
                uint32_t fb;
                memcpy(&fb, &x, 4);
                val_set_data(v, fb, 0, 11, false);
                values->SetValue(1, v);
            }
            f.rids.push_back(f.t.store(values));
            delete values;
        }
    }
    auto constant_of = [&f](double d, bool single) {
        a_value v;
        val_init(v);
        if (single) {
            const float x = float(d);
            uint32_t b;
            memcpy(&b, &x, 4);
            val_set_data(v, b, 0, 11, false);
        } else {
            uint64_t b;
            memcpy(&b, &d, 8);
            val_set_data(v, uint32_t(b), uint32_t(b >> 32), 12, false);
        }
        return f.b.builder.BuildConstant(v);
    };
    // IEEE: the comparison holds when the outcome is in the mask, and a NaN
    // on either side holds only for <>.
    auto holds = [](double x, double k, int mask) {
        if (isnan(x) || isnan(k)) return mask == 5;
        return ((x > k ? 1 : x == k ? 2 : 4) & mask) != 0;
    };
    static const uint8_t masks[] = {2, 5, 4, 1, 6, 3};
    uint32_t stored = 0, typed = 0;
    for (double k : specials) {
        for (bool single : {false, true}) {
            for (int shape = 0; shape < 8; ++shape) {
                const bool between = shape >= 6, heldComparand = shape % 2 == 1 && !between;
                const uint8_t mask = masks[shape % 6];
                const double kk = single ? double(float(k)) : k;
                dfe_Base *col = f.reads[single ? 1 : 0];
                dfe_Base *pred;
                if (between) {
                    // k BETWEEN -1 AND k, or BETWEEN k AND 2.5.
                    pred = shape == 6 ? f.b.builder.BuildBetween(col, constant_of(-1.0, single), constant_of(k, single),
                                                                 false, false)
                                      : f.b.builder.BuildBetween(col, constant_of(k, single), constant_of(2.5, single),
                                                                 false, false);
                } else {
                    pred = f.b.builder.BuildCompare(col, heldComparand && !single ? f.held : constant_of(k, single),
                                                    mask);
                }
                ASSERT_NE(pred, nullptr);
                ASSERT_FALSE(err_pending()) << error_text(f.rq);
                uint64_t hb;
                memcpy(&hb, &k, 8);
                val_set_data(f.heldValue, uint32_t(hb), uint32_t(hb >> 32), 12, false);
                a_dfe_row *preds = a_dfe_row::create(f.b.heap, 1);
                preds->set_node(0, pred);
                mark(preds, {true});
                dfm_ByteMachine *pushed = f.Machine(preds);
                mark(preds, {false});
                dfm_ByteMachine *plain = f.Machine(preds);
                ASSERT_TRUE(pushed != nullptr && plain != nullptr);
                for (const dfm_Slot &s : instructions_of(pushed)) {
                    const uint16_t op = s.instr.opcode;
                    stored += op >= DFM_OP_store_pred_cmp_Str && op <= DFM_OP_store_pred_cmp_const_RID;
                }
                for (const dfm_Slot &s : instructions_of(plain)) {
                    const std::string name = dfm_opcodeName(s.instr.opcode);
                    typed += name.find("_Double") != std::string::npos || name.find("_Float") != std::string::npos;
                }
                auto none = [](dfm_ByteMachine *, size_t) {};
                const std::vector<bool> got = f.Run(pushed, none), base = f.Run(plain, none);
                for (size_t i = 0; i < rows.size(); ++i) {
                    bool want = false;
                    if (rows[i]) {
                        const double x = single ? double(float(*rows[i])) : *rows[i];
                        if (shape == 6) {
                            want = holds(x, -1.0, 3) && holds(x, kk, 6);
                        } else if (shape == 7) {
                            want = holds(x, kk, 3) && holds(x, 2.5, 6);
                        } else {
                            want = holds(x, kk, mask);
                        }
                    }
                    const std::string what = std::string(single ? "float" : "double") + " row " +
                                             std::to_string(i) + " shape " + std::to_string(shape) + " k " +
                                             std::to_string(k);
                    EXPECT_EQ(got[i], want) << what << ": " << names_of(pushed);
                    EXPECT_EQ(base[i], want) << what << " (in the program): " << names_of(plain);
                }
                delete pushed;
                delete plain;
                a_dfe_row::destroy(preds);
            }
        }
    }
    // Both paths ran: stored comparisons in the folded machines, the typed
    // floating comparisons in the others.
    EXPECT_GT(stored, 100u);
    EXPECT_GT(typed, 100u);
    val_init(f.heldValue);
}

}  // namespace
