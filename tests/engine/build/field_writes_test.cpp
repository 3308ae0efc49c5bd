// The row of column writes of a table: one write per column in column
// order, each over the value at its position, typed and nullable as its
// column; never shared; none when values are missing.
#include <gtest/gtest.h>

#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/expr/dfe_row.h"
#include "engine/expr/dtype.h"
#include "engine/expr/dfe_var_nodes.h"
#include "engine/machine/dfm_instr_records.h"
#include "engine/machine/dfm_opdesc.h"
#include "engine/values/value.h"
#include "tests/engine/build/build_support.h"

namespace {

TEST(FieldWrites, OnePerColumnFromItsPosition) {
    OnRequest rq;
    Build b(&rq.conn);
    TableDef table(nullptr, 511);
    const struct {
        const char *name;
        bool nulls;
        int code;
    } cols[] = {{"a", true, 5}, {"b", false, 3}, {"c", true, 15}};
    a_column_def *defs[3];
    for (uint32_t i = 0; i < 3; i++)
        defs[i] = a_column_def::make_new(&table, i + 1, cols[i].name, cols[i].nulls, nullptr, cols[i].code);
    a_dfe_row *values = b.builder.BuildPlaceHolderRow(3);
    a_dfe_row *writes = b.builder.BuildFieldWrites(values, &table);
    ASSERT_NE(writes, nullptr);
    ASSERT_EQ(writes->get_count(), 3u);
    for (uint32_t i = 0; i < 3; i++) {
        dfe_Base *w = writes->node(i);
        ASSERT_EQ(w->GetKind(), DFE_KIND_FieldWrite) << i;
        EXPECT_EQ(static_cast<dfe_FieldWrite *>(w)->column, defs[i]) << i;
        EXPECT_EQ(w->Child(0), values->node(i)) << i;
        EXPECT_EQ(w->domain.domain(), cols[i].code) << i;
        EXPECT_EQ(w->IsNullable(), cols[i].nulls) << i;
    }
    // Each write's operation is the field write of its column's class,
    // the instruction the code generator emits for it.
    TableDef other(nullptr, 512);
    for (int code = 1; code < DTYPE_COUNT; code++) {
        const int cls = val_class_of_domain(code);
        if (cls <= 0) continue;
        const std::string name = "w" + std::to_string(code);
        a_column_def *c = a_column_def::make_new(&other, uint32_t(code), name.c_str(), true, nullptr, code);
        ASSERT_NE(c, nullptr) << "domain " << code;
        dfe_Base *w = b.builder.BuildPlaceHolderRow(1)->node(0);
        dfe_FieldWrite *write = dfe_FieldWrite::Create(b.heap, w, c);
        ASSERT_LT(write->GetOpcode(), uint32_t(DFM_OPERATION_COUNT)) << "domain " << code;
        EXPECT_EQ(dfm_operationOpcodes[write->GetOpcode()], dfm_fieldInstrRecordOf(cls).ops[DFM_FIELD_WRITE])
            << "domain " << code;
    }
    // Two writes of the same value to the same column are still two.
    a_dfe_row *again = b.builder.BuildFieldWrites(values, &table);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again->node(0), writes->node(0));
    EXPECT_FALSE(again->node(0)->Equivalent(writes->node(0), 0));
    // Fewer values than columns: no row.
    EXPECT_EQ(b.builder.BuildFieldWrites(b.builder.BuildPlaceHolderRow(2), &table), nullptr);
    EXPECT_FALSE(err_pending()) << error_text(rq);
}

}  // namespace
