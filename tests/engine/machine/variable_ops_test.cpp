// Host-variable and identity opcodes on hand-emitted programs: the value of
// a supplied, a NULL and a missing host variable, presence, and the next
// autoincrement value of identity columns of every width (NULL when the
// column has no room).
#include <gtest/gtest.h>

#include <stdint.h>

#include "engine/build/dfe_build_heap.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/values/hostvar_values.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "tests/engine/build/build_support.h"
#include "tests/engine/machine/machine_test_support.h"

namespace {

using machine_test::I;
using machine_test::I2;
using machine_test::Program;

TEST(VariableOps, HostVariablesReadAndPresent) {
    OnRequest rq;
    Build b{&rq.conn};
    a_hostvar_values *list = a_hostvar_values::create(b.heap, nullptr);
    a_value v;
    val_init(v);
    val_set_int32(v, 5, 42);
    list->set_value(0, v);
    val_init(v);
    list->set_value(1, v);  // NULL
    dfe_heap_set_hostvars(b.heap, list, true);
    const struct {
        uint32_t number;
        uint32_t pushed;
        int32_t nullFlag, present;
    } cases[] = {{0, 42, 0, 1}, {1, 0, 1, 1}, {7, 0, 1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.number);
        Program p;
        p.m->buildHeap = b.heap;
        p.emit({I(DFM_OP_hostvar_read, c.number), I(DFM_OP_hostvar_present, c.number)});
        p.finish();
        const dfm_RunState s = p.run();
        EXPECT_EQ(p.stack(), std::vector<uint32_t>{c.pushed});
        EXPECT_EQ(s.nullFlag, c.nullFlag);
        EXPECT_EQ(s.pred, c.present);
        p.clear_stack();
    }
}

TEST(VariableOps, IdentityColumnsTakeTheTablesNextValue) {
    OnRequest rq;
    const struct {
        uint32_t domain;
        int64_t value;
        uint32_t w0, w1;
        int32_t nullFlag;
    } cases[] = {
        {DOM_INT, 41, 42, 0, 0},
        {DOM_TINYINT, 255, 0, 0, 1},                                   // no room: 632, rejected
        {7 /* bigint */, 0x100000004LL, 5, 1, 0},                      // both words
        {DOM_UNSIGNED_INT, 4294967294LL, 4294967295u, 0, 0},           // one word
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.domain);
        TableDef t(nullptr, 100);
        a_column_def *col = a_column_def::make_new(&t, 1, "id", false, "autoincrement", c.domain);
        ASSERT_NE(col, nullptr);
        col->autoincrement = c.value;
        Program p;
        p.emit(I2(DFM_OP_col_identity, 0, uint32_t(reinterpret_cast<uintptr_t>(col))));
        p.finish();
        const dfm_RunState s = p.run();
        EXPECT_EQ(s.nullFlag, c.nullFlag);
        if (c.nullFlag) {
            // An exhausted counter fails the row instead of inserting the NULL.
            EXPECT_EQ(error_text(rq), "632 id");
            EXPECT_EQ(s.runFlags & (RF_DONE | RF_ACCEPT), RF_DONE);
            rq.clear();
            continue;
        }
        ASSERT_EQ(p.stack().size(), 1u);
        uint8_t tag;
        const a_stack_cell cell = *p.m->valueStack->Pop(&tag);
        EXPECT_EQ(cell.w0, c.w0);
        EXPECT_EQ(cell.w1, c.w1);
        EXPECT_FALSE(err_pending()) << error_text(rq);
    }
}

}  // namespace
