// Column defaults, computed columns and inserted rows, over a scratch table:
// autoincrement values (a column that takes NULL keeps a given NULL), an
// exhausted counter raising 632 instead of a silent NULL, DEFAULT TIMESTAMP
// fitted to the column, an absent host variable taking the default, and
// computed columns built through each other (71 for a cycle).
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/build/dfe_defaults.h"
#include "engine/build/dfe_evaluate.h"
#include "engine/build/dfe_visitor.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_const.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_row.h"
#include "engine/values/hostvar_values.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "tests/engine/build/build_support.h"
#include "tests/engine/build/builtin_standins.h"

namespace {

struct Statement final : dfe_Statement {
    a_hostvar_values *supplied = nullptr;
    bool VariablesVary() const override { return false; }
    uint32_t StoredOptionCount() const override { return 0; }
    void StoredOption(uint32_t, uint32_t *, uint32_t *) const override {}
    a_hostvar_values *SuppliedHostvars() const override { return supplied; }
    bool BuiltWithoutValues() const override { return false; }
};

// id int autoincrement NOT NULL, idn int autoincrement NULL, n int
// DEFAULT 5, h int DEFAULT 7, ts date DEFAULT TIMESTAMP.
struct Table {
    TableDef t{nullptr, 100};
    a_column_def *id, *idn, *n, *h, *ts;
    Table() {
        id = a_column_def::make_new(&t, 1, "id", false, "autoincrement", 5);
        idn = a_column_def::make_new(&t, 2, "idn", true, "autoincrement", 5);
        n = a_column_def::make_new(&t, 3, "n", true, "5", 5);
        h = a_column_def::make_new(&t, 4, "h", true, "7", 5);
        ts = a_column_def::make_new(&t, 5, "ts", true, "timestamp", 26);
        t.NumberColumns();
    }
};

a_value int_value(uint32_t w) {
    a_value v;
    val_init(v);
    val_set_data(v, w, 0, 5, false);
    return v;
}

TEST(ColumnDefaults, RowValuesTakeTheNextCounterValueUnlessTheColumnTakesNull) {
    OnRequest rq;
    Build b(&rq.conn);
    Table tb;
    for (uint32_t round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        dfv_RowValues row(5);
        a_value null_int;
        val_init(null_int);
        null_int.null = 1;
        null_int.domain = 5;
        row.SetValue(0, null_int);  // id: NULL given
        row.SetValue(1, null_int);  // idn: NULL given, the column takes NULL
        a_value three = int_value(3);
        row.SetValue(3, three);  // h: given
        row.SetValue(4, null_int);  // ts: given (NULL)
        row.ValuePtr(2)->defined = 0;  // n: not given
        ASSERT_TRUE(b.builder.EvaluateRowDefaults(&row, &tb.t, false)) << error_text(rq);
        a_value v;
        val_init(v);
        row.PeekValue(0, v);
        EXPECT_FALSE(v.null);
        EXPECT_EQ(v.domain, 5);
        EXPECT_EQ(uint32_t(v.word0), round);
        EXPECT_TRUE(row.IsNull(1));
        ASSERT_TRUE(row.IsDefined(2));
        EXPECT_FALSE(row.IsNull(2));
        row.PeekValue(2, v);
        EXPECT_EQ(uint32_t(v.word0), 5u);  // n: missing, its default
        row.PeekValue(3, v);
        EXPECT_EQ(uint32_t(v.word0), 3u);
        EXPECT_TRUE(row.IsNull(4));
    }
    EXPECT_EQ(tb.idn->autoincrement, 0);  // the NULL kept took no value
    a_value v;
    val_init(v);
    ASSERT_TRUE(b.builder.EvaluateColumnDefault(tb.n, v)) << error_text(rq);
    EXPECT_EQ(v.domain, 5);
    EXPECT_EQ(uint32_t(v.word0), 5u);
}

TEST(ColumnDefaults, AnExhaustedCounterRaisesTheOverflowNamingTheColumn) {
    OnRequest rq;
    Build b(&rq.conn);
    Table tb;
    tb.id->autoincrement = 2147483646;  // one value left for an int
    for (int k = 0; k < 2; k++) {
        dfv_RowValues row(5);
        a_value three = int_value(3);
        for (unsigned i = 1; i < 5; i++) row.SetValue(i, three);
        const bool ok = b.builder.EvaluateRowDefaults(&row, &tb.t, false);
        if (k == 0) {
            ASSERT_TRUE(ok) << error_text(rq);
            a_value v;
            val_init(v);
            row.PeekValue(0, v);
            EXPECT_EQ(uint32_t(v.word0), 2147483647u);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error_text(rq), "632 id");
            EXPECT_TRUE(row.IsNull(0));
            rq.clear();
        }
    }
    // The value form of one default says the same.
    a_value v;
    val_init(v);
    EXPECT_FALSE(b.builder.EvaluateColumnDefault(tb.id, v));
    EXPECT_EQ(rq.entry(), 632u);
    EXPECT_TRUE(v.null);
    EXPECT_EQ(v.domain, 5);
    rq.clear();
}

TEST(ColumnDefaults, InsertExpressionsGetDefaultsFittedToTheirColumns) {
    StandinBuiltin coalesce("coalesce", 22, dfe_Coalesce::Create, 0, 2);
    StandinBuiltin timestamp("default_timestamp", 241, dfe_BuiltinFunction::Create, 27, 0);
    OnRequest rq;
    RequestHeap values;
    Statement st;
    st.supplied = a_hostvar_values::create(values.owner(), nullptr);
    a_value nine = int_value(9);
    st.supplied->set_value(0, nine);
    Build b(&rq.conn, &st);
    ASSERT_TRUE(dfe_heap_bind_hostvars(b.heap, false));
    Table tb;
    a_dfe_row *given = a_dfe_row::create(b.owner.owner(), 5);
    a_dfe_row *out = a_dfe_row::create(b.owner.owner(), 5);
    a_dfe_domain int_domain;
    dfe_domain_init(&int_domain, 5, -1, 0, 0);
    given->set_node(0, b.builder.BuildPlaceHolder(int_domain, true));
    given->set_node(1, b.builder.BuildNull());
    dfe_Base *host = b.builder.HostVariableNode(0);
    ASSERT_NE(host, nullptr);
    given->set_node(3, host);
    ASSERT_TRUE(b.builder.ApplyInsertDefaults(given, &tb.t, out)) << error_text(rq);

    // id: coalesce(the value, the next counter value); idn keeps its NULL.
    dfe_Base *id = given->node(0);
    EXPECT_TRUE(dfe_find_node(id, [](dfe_Base *x) { return x->GetKind() == DFE_KIND_Coalesce; }, false));
    EXPECT_TRUE(dfe_find_node(id, [](dfe_Base *x) { return x->GetKind() == DFE_KIND_PlaceHolder; }, false));
    EXPECT_TRUE(dfe_find_node(id, [](dfe_Base *x) { return x->GetKind() == DFE_KIND_Identity; }, false));
    EXPECT_EQ(out->node(0), id);
    EXPECT_TRUE(given->node(1)->IsConstant());
    EXPECT_FALSE(dfe_find_node(given->node(1), [](dfe_Base *x) { return x->GetKind() == DFE_KIND_Identity; }, false));
    // n: its default text; no value was given, so nothing goes to out.
    EXPECT_TRUE(given->node(2)->IsConstant());
    EXPECT_EQ(out->node(2), nullptr);
    // ts: a default_timestamp call fitted to the date column.
    dfe_Base *ts = given->node(4);
    EXPECT_EQ(ts->domain.domain(), 26);
    EXPECT_TRUE(dfe_find_node(ts, [](dfe_Base *x) { return x->meta != nullptr && x->meta->id == 241; }, false));
    for (unsigned i = 0; i < 4; i++) EXPECT_EQ(given->node(i)->domain.domain(), 5) << i;

    // h: IF(host variable present, it, DEFAULT 7); the present test is
    // never folded (the machine runs it: engine_machine_test's
    // InsertDefaults).
    dfe_Base *h = given->node(3);
    EXPECT_EQ(h->GetKind(), DFE_KIND_If);
    EXPECT_EQ(out->node(3), h);
    a_value v;
    val_init(v);
    val_release(v);
    a_dfe_row::destroy(given);
    a_dfe_row::destroy(out);
    ASSERT_FALSE(err_pending()) << error_text(rq);
}

// Column names resolve to the reads of the stored values.
struct StoredManager final : dfe_BuildManager {
    dfe_BuildHeap *heap;
    TableDef *table;
    a_dfe_row *stored = nullptr;
    StoredManager(dfe_BuildHeap *h, TableDef *t) : heap(h), table(t) {}
    dfe_Base *ResolveColumn(dfe_ExprBuilder *, const pa_Node *column) override {
        a_column_def *c = nullptr;
        table->FindColumnByName(static_cast<const pa_ColumnRef *>(column)->name, &c);
        return c != nullptr ? stored->node(c->column_number()) : nullptr;
    }
    dfe_BuildHeap *GetHeap() override { return heap; }
};

TEST(ComputedColumns, BuiltThroughEachOtherAndACycleRaises71) {
    OnRequest rq;
    RequestHeap owner;
    dfe_BuildHeap *heap = dfe_heap_create(owner.owner(), &rq.conn);
    TableDef t(nullptr, 101);
    ASSERT_NE(a_column_def::make_new(&t, 1, "a", true, nullptr, 5), nullptr);
    a_column_def *bc = a_column_def::make_new(&t, 2, "b", true, nullptr, 5);
    a_column_def *cc = a_column_def::make_new(&t, 3, "c", true, nullptr, 5);
    t.NumberColumns();
    bc->flags_b |= COL_B_COMPUTED;
    cc->flags_b |= COL_B_COMPUTED;
    {
        StoredManager m(heap, &t);
        dfe_ExprBuilder b(&m);
        m.stored = b.BuildTableColumnReads(&t, false, false);
        // b = a + 1, c = b * 2: c is built over b's expression.
        Parsed be("a + 1"), ce("b * 2");
        const a_dfe_computed_entry entries[] = {{3, ce.node()}, {2, be.node()}};
        const a_dfe_computed_columns description{entries, 2};
        a_dfe_row *row = b.BuildDefaultsForColumns(&t, &description, m.stored);
        ASSERT_FALSE(err_pending()) << error_text(rq);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->node(0), nullptr);
        ASSERT_NE(row->node(1), nullptr);
        ASSERT_NE(row->node(2), nullptr);
        static a_column_def *b_column;
        b_column = bc;
        EXPECT_FALSE(dfe_find_node(row->node(2), [](dfe_Base *x) { return x->GetColumn() == b_column; }, false));
        EXPECT_TRUE(dfe_find_node(row->node(2), [](dfe_Base *x) { return x->GetColumn() != nullptr; }, false));
        // The stored values stand in for the computed expressions.
        EXPECT_EQ(row->node(1)->GetComputedReplacement(), m.stored->node(1));
        EXPECT_EQ(row->node(2)->GetComputedReplacement(), m.stored->node(2));
        EXPECT_EQ(b.defaultsContext, nullptr);
        a_dfe_row::destroy(row);

        // No description: nothing to build.
        const a_dfe_computed_columns empty{entries, 0};
        EXPECT_EQ(b.BuildDefaultsForColumns(&t, &empty, m.stored), nullptr);
        EXPECT_EQ(b.BuildDefaultsForColumns(&t, nullptr, m.stored), nullptr);

        // b = c + 1, c = b * 2: defined through each other.
        Parsed loop_b("c + 1");
        const a_dfe_computed_entry cycle[] = {{2, loop_b.node()}, {3, ce.node()}};
        const a_dfe_computed_columns cyclic{cycle, 2};
        a_dfe_row *bad = b.BuildDefaultsForColumns(&t, &cyclic, m.stored);
        EXPECT_EQ(rq.entry(), 71u);
        EXPECT_EQ(b.defaultsContext, nullptr);
        if (bad != nullptr) a_dfe_row::destroy(bad);
        rq.clear();
        a_dfe_row::destroy(m.stored);
    }
    dfe_heap_destroy(heap);
}

}  // namespace
