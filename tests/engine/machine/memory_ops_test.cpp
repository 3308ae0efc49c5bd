// Memory opcodes (136-143) over value locations of kinds 0 (a value
// record), 1 (a row column), 3 (a node holding its own value) and 4 (an
// on-demand output of another machine): what a read pushes and how it sets
// the null indicator, the NULL-allowed bit and the internal errors without
// it, what a write stores, and the reference counts of strings and decimal
// buffers through reads, writes and NULL writes.
#include <gtest/gtest.h>

#include <string.h>

#include "engine/build/dfe_value_location.h"
#include "engine/machine/dfm_opdesc.h"
#include "engine/request/request_error.h"
#include "engine/values/decimal.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "tests/engine/machine/machine_test_support.h"
#include "utils/containers/a_base_vector.h"
#include "utils/messages/err_assertion.h"

namespace {

using machine_test::Instr;
using machine_test::Program;

constexpr uint16_t kNullOk = 0x8000;

uint32_t code(uint32_t kind, uint32_t index) { return dfe_ValueLocation::Code(kind, index); }
uint32_t addr(const void *p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

Instr mem(uint16_t op, uint16_t aux, uint32_t kind, uint32_t index, const void *object) {
    return {dfm_slot(op, aux, code(kind, index)), dfm_words(addr(object), 0)};
}

a_string *text(const void *owner, const char *s) {
    return dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(s), uint32_t(strlen(s)), owner);
}

TEST(MemoryOps, ReadsOfFixedValuesAndTheirNulls) {
    OnRequest request;
    value_test::RequestHeap heap;
    a_value i32 = value_test::inline_value(5, 77);
    a_value i64 = value_test::inline_value(7, 0x89ABCDEF, 0x01234567);
    a_value null = value_test::inline_value(5, 99);
    null.null = 1;
    dfv_RowValues *row = dfv_RowValues::New(heap.owner(), 2);
    row->SetValue(0, i32);
    row->SetNullTyped(1, 5);
    const struct {
        const char *name;
        Instr read;
        uint32_t w0, w1;
        int32_t nullFlag;
        uint32_t error;  // internal error expected, 0 for none
    } cases[] = {
        {"V4 of a value", mem(DFM_OP_mem_read_V4, 0, DFE_LOC_VALUE, 0, &i32), 77, 0, 0, 0},
        {"V8 of a value", mem(DFM_OP_mem_read_V8, 0, DFE_LOC_VALUE, 0, &i64), 0x89ABCDEF, 0x01234567, 0, 0},
        {"V4 of a row column", mem(DFM_OP_mem_read_V4, 0, DFE_LOC_ROW_COLUMN, 0, row), 77, 0, 0, 0},
        // A NULL reaches its consumer as NULL: zero words, the indicator set.
        {"NULL allowed", mem(DFM_OP_mem_read_V4, kNullOk | 5, DFE_LOC_VALUE, 0, &null), 0, 0, 1, 0},
        {"NULL column allowed", mem(DFM_OP_mem_read_V8, kNullOk, DFE_LOC_ROW_COLUMN, 1, row), 0, 0, 1, 0},
        {"NULL not allowed", mem(DFM_OP_mem_read_V4, 5, DFE_LOC_VALUE, 0, &null), 0, 0, 1, 106900},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        request.clear();
        Program q;
        q.emit(c.read);
        q.finish(1);
        dfm_RunState s = q.run();
        EXPECT_EQ(s.nullFlag, c.nullFlag);
        if (c.error != 0) {
            // The run ended with an error pending: its cells are released.
            EXPECT_TRUE(q.m->valueStack->Empty());
            EXPECT_EQ(request.entry(), ERR_INDEX_REQUEST_ASSERTION);
            EXPECT_NE(
                std::string(request.req.error.params, request.req.error.param_length).find(std::to_string(c.error)),
                std::string::npos);
            continue;
        }
        EXPECT_FALSE(err_pending());
        a_operand_stack copy = q.m->valueStack->chunks;
        ASSERT_FALSE(stack_empty(&copy));
        const a_stack_cell cell = *stack_pop(&copy);
        EXPECT_EQ(cell.w0, c.w0);
        EXPECT_EQ(cell.w1, c.w1);
        q.clear_stack();
    }
    delete row;
}

TEST(MemoryOps, StringAndDecimalReadsAndWritesKeepTheirCounts) {
    OnRequest request;
    Program p;
    a_string *s = text(p.heap.owner(), "hello");
    a_value sv = value_test::fresh();
    val_set_string(sv, s, 15);
    uint8_t packed[DEC_MAX_BYTES + 2];
    ASSERT_TRUE(dec_from_text_exact("-12.345", 7, packed, 10));
    a_numeric_buffer *buf = eval_new_numeric_buffer(p.heap.owner(), packed[0] + 2);
    memcpy(buf->payload, packed, size_t(packed[0]) + 2);
    a_value nv = value_test::fresh();
    val_set_buffer(nv, buf, 9, 5 | 3 << 8);
    dfv_RowValues *out = dfv_RowValues::New(p.heap.owner(), 2);
    out->SetNullTyped(0, 15);
    out->SetNullTyped(1, 9);
    a_value target = value_test::fresh();
    // Read the string and the decimal, write them to the row's columns, and
    // the decimal once more into a value record with a new precision and
    // scale.
    p.emit(mem(DFM_OP_mem_read_str, 0, DFE_LOC_VALUE, 0, &sv));
    p.emit(mem(DFM_OP_mem_write_str, 15, DFE_LOC_ROW_COLUMN, 0, out));
    p.emit(mem(DFM_OP_mem_read_num, 0, DFE_LOC_VALUE, 0, &nv));
    p.emit(mem(DFM_OP_mem_read_num, 0, DFE_LOC_VALUE, 0, &nv));
    p.emit(Instr{dfm_slot(DFM_OP_mem_write_num, 9, code(DFE_LOC_ROW_COLUMN, 1)), dfm_words(addr(out)),
                 dfm_words(5 | 3 << 8)});
    p.emit(Instr{dfm_slot(DFM_OP_mem_write_num, 9, code(DFE_LOC_VALUE, 0)), dfm_words(addr(&target)),
                 dfm_words(7 | 4 << 8)});
    p.finish(2);
    ASSERT_TRUE(p.m->Evaluate(nullptr));
    EXPECT_FALSE(err_pending());
    EXPECT_TRUE(p.m->valueStack->Empty());
    EXPECT_EQ(out->ValuePtr(0)->word0, uintptr_t(s));
    EXPECT_EQ(s->refs, 2u);  // sv and the row
    EXPECT_EQ(out->ValuePtr(1)->word0, uintptr_t(buf));
    EXPECT_EQ(target.word0, uintptr_t(buf));
    EXPECT_EQ(target.prec_scale, 7 | 4 << 8);
    EXPECT_EQ(target.domain, 9);
    EXPECT_EQ(buf->refs, 3u);  // nv, the row and target
    // A NULL write gives the popped reference back and makes the column
    // NULL; the indicator stays set.
    {
        Program q;
        q.emit(mem(DFM_OP_mem_read_str, 0, DFE_LOC_VALUE, 0, &sv));
        q.emit(machine_test::I(DFM_OP_set_null));
        q.emit(mem(DFM_OP_mem_write_str, kNullOk | 15, DFE_LOC_ROW_COLUMN, 0, out));
        q.finish(1);
        dfm_RunState st = q.run();
        EXPECT_EQ(st.nullFlag, 1);
        EXPECT_TRUE(out->IsNull(0));
        EXPECT_EQ(s->refs, 1u);
        EXPECT_FALSE(err_pending());
    }
    // Without the NULL-allowed bit the same write also fails the request.
    {
        Program q;
        q.emit(mem(DFM_OP_mem_read_num, 0, DFE_LOC_VALUE, 0, &nv));
        q.emit(machine_test::I(DFM_OP_set_null));
        q.emit(Instr{dfm_slot(DFM_OP_mem_write_num, 9, code(DFE_LOC_VALUE, 0)), dfm_words(addr(&target)),
                     dfm_words(7 | 4 << 8)});
        q.finish(1);
        q.run();
        EXPECT_TRUE(target.null);
        EXPECT_EQ(buf->refs, 2u);  // nv and the row
        EXPECT_EQ(request.entry(), ERR_INDEX_REQUEST_ASSERTION);
        EXPECT_NE(std::string(request.req.error.params, request.req.error.param_length).find("106901"),
                  std::string::npos);
    }
    delete out;
    EXPECT_EQ(buf->refs, 1u);
    val_release(nv);
    val_release(sv);
}

// Kind 4: the value an on-demand expression of another machine leaves in
// its result row, computed by the first read and kept until its Reset.
TEST(MemoryOps, OnDemandReadsRunTheOtherMachineOnce) {
    OnRequest request;
    Program a;
    a_value source = value_test::inline_value(5, 11);
    a.m->resultRow = dfv_RowValues::New(a.heap.owner(), 1);
    a.m->resultRow->SetNullTyped(0, 5);
    a.emit(machine_test::I(DFM_OP_exit));
    const dfm_CodePos entry = a.e->NextPos();
    a.emit(mem(DFM_OP_mem_read_V4, 0, DFE_LOC_VALUE, 0, &source));
    a.emit(mem(DFM_OP_mem_write_V4, 5, DFE_LOC_ROW_COLUMN, 0, a.m->resultRow));
    a.finish(1);
    a.m->memoSlots = ::new (heap_alloc(a.m, HEAP_TAG_MACHINE_VECTOR, sizeof(a_struct_vector))) a_struct_vector(6, 1);
    auto *memo = static_cast<dfm_MemoEntry *>(a.m->memoSlots->at(0));
    *memo = dfm_MemoEntry{entry, 0, 1};

    Program b;
    a_value got = value_test::fresh();
    b.emit(mem(DFM_OP_mem_read_V4, 0, DFE_LOC_LAZY_OUTPUT, 0, a.m));
    b.emit(mem(DFM_OP_mem_read_V4, 0, DFE_LOC_LAZY_OUTPUT, 0, a.m));
    b.emit(machine_test::I(DFM_OP_pop_32));
    b.emit(mem(DFM_OP_mem_write_V4, 5, DFE_LOC_VALUE, 0, &got));
    b.finish(2);
    ASSERT_TRUE(b.m->Evaluate(nullptr));
    EXPECT_EQ(got.word0, 11u);
    EXPECT_EQ(memo->done, 1);
    source.word0 = 12;
    ASSERT_TRUE(b.m->Evaluate(nullptr));
    EXPECT_EQ(got.word0, 11u);
    a.m->Reset();
    ASSERT_TRUE(b.m->Evaluate(nullptr));
    EXPECT_EQ(got.word0, 12u);
    // Not cacheable: every read runs it.
    memo->cacheable = 0;
    source.word0 = 13;
    ASSERT_TRUE(b.m->Evaluate(nullptr));
    EXPECT_EQ(got.word0, 12u);  // done from before the Reset's run
    a.m->Reset();
    ASSERT_TRUE(b.m->Evaluate(nullptr));
    EXPECT_EQ(got.word0, 13u);
    source.word0 = 14;
    ASSERT_TRUE(b.m->Evaluate(nullptr));
    EXPECT_EQ(got.word0, 14u);
    EXPECT_FALSE(err_pending());
}

}  // namespace

namespace {

// A row program's run: the row being written is the current row while it
// runs and none afterwards; the answer says whether the program accepted
// (a failed write check rejects and the writer gives the row up).
TEST(MemoryOps, WriteRowAnswersWhetherTheRowProgramAccepted) {
    OnRequest request;
    int target = 0;
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        Program p;
        if (!accept) p.emit(machine_test::I(DFM_OP_reject));
        p.finish(1);
        EXPECT_EQ(p.m->WriteRow(&target), accept);
        EXPECT_EQ(p.m->currentRow, nullptr);
    }
}

}  // namespace
