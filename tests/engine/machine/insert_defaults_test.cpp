// The expressions ApplyInsertDefaults makes for an inserted row, compiled
// and run per row: a NULL given for an autoincrement column takes the next
// counter value (a column that takes NULL keeps it), and a host variable
// the client marks absent gives way to the column's default.
#include <gtest/gtest.h>

#include <stdint.h>

#include "engine/build/dfe_build_context.h"
#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_scope.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_const.h"
#include "engine/expr/dfe_row.h"
#include "engine/machine/dfm_compile.h"
#include "engine/machine/dfm_machine.h"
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

// The row's expressions compiled into one machine that writes its result
// row.
dfm_ByteMachine *compile(Build &b, dfe_BuildContext &context, a_dfe_row *row) {
    dfm_installCompiler();
    context.Init(&b.manager);
    return context.CompileExprs(context.NewChildScope(), row);
}

TEST(InsertDefaults, CompiledRowsTakeCounterValuesAndDefaultsForAbsentHostVariables) {
    StandinBuiltin coalesce("coalesce", 22, dfe_Coalesce::Create, 0, 2);
    OnRequest rq;
    RequestHeap values;
    Statement st;
    st.supplied = a_hostvar_values::create(values.owner(), nullptr);
    a_value nine, null_int;
    val_init(nine);
    val_set_data(nine, 9, 0, 5, false);
    val_init(null_int);
    null_int.null = 1;
    null_int.domain = 5;
    st.supplied->set_value(0, nine);      // ? 0: for h
    st.supplied->set_value(1, null_int);  // ? 1: NULL for id and idn
    Build b(&rq.conn, &st);
    ASSERT_TRUE(dfe_heap_bind_hostvars(b.heap, false));
    // id int autoincrement NOT NULL, idn int autoincrement NULL, h int DEFAULT 7.
    TableDef t(nullptr, 100);
    a_column_def::make_new(&t, 1, "id", false, "autoincrement", 5);
    a_column_def::make_new(&t, 2, "idn", true, "autoincrement", 5);
    a_column_def::make_new(&t, 3, "h", true, "7", 5);
    t.NumberColumns();
    a_dfe_row *row = a_dfe_row::create(b.owner.owner(), 3);
    row->set_node(0, b.builder.HostVariableNode(1));
    row->set_node(1, b.builder.HostVariableNode(1));
    row->set_node(2, b.builder.HostVariableNode(0));
    ASSERT_TRUE(b.builder.ApplyInsertDefaults(row, &t, nullptr)) << error_text(rq);

    dfe_BuildContext context;
    dfm_ByteMachine *m = compile(b, context, row);
    ASSERT_NE(m, nullptr) << error_text(rq);
    auto result = [&](unsigned i, bool *null) {
        const a_value &v = *m->resultRow->ValuePtr(i);
        *null = v.null != 0;
        return int32_t(v.word0);
    };
    bool null = false;
    for (int32_t k = 1; k <= 3; k++) {
        SCOPED_TRACE(k);
        if (k == 3) st.supplied->mark_not_supplied(0);  // the client marks h's value absent
        ASSERT_TRUE(m->Evaluate(nullptr)) << error_text(rq);
        EXPECT_EQ(result(0, &null), k);  // the next counter value
        EXPECT_FALSE(null);
        result(1, &null);
        EXPECT_TRUE(null);  // a column that takes NULL keeps it
        EXPECT_EQ(result(2, &null), k == 3 ? 7 : 9);
        EXPECT_FALSE(null);
    }
    delete m;  // with its targets and result row
    EXPECT_FALSE(err_pending()) << error_text(rq);
}

// A compiled row whose counter has no value left raises the overflow
// naming the column and is rejected, instead of inserting a NULL.
TEST(InsertDefaults, AnExhaustedCounterRejectsTheCompiledRow) {
    StandinBuiltin coalesce("coalesce", 22, dfe_Coalesce::Create, 0, 2);
    OnRequest rq;
    Build b(&rq.conn);
    TableDef t(nullptr, 100);
    a_column_def *id = a_column_def::make_new(&t, 1, "id", false, "autoincrement", 5);
    t.NumberColumns();
    id->autoincrement = 2147483646;  // one value left for an int
    a_dfe_row *row = a_dfe_row::create(b.owner.owner(), 1);
    ASSERT_TRUE(b.builder.ApplyInsertDefaults(row, &t, nullptr)) << error_text(rq);
    dfe_BuildContext context;
    dfm_ByteMachine *m = compile(b, context, row);
    ASSERT_NE(m, nullptr) << error_text(rq);
    ASSERT_TRUE(m->Evaluate(nullptr)) << error_text(rq);
    EXPECT_EQ(int32_t(m->resultRow->ValuePtr(0)->word0), 2147483647);
    EXPECT_FALSE(m->Evaluate(nullptr));
    EXPECT_EQ(error_text(rq), "632 id");
    rq.clear();
    delete m;
}

}  // namespace
