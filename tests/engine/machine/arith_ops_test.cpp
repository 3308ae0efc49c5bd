// Arithmetic opcodes: a boundary table of every integer and floating form
// (32- and 64-bit extremes, -1 and 0 divisors, -0.0, NULL operands, the
// checked forms and the aux check bit, divide_by_zero_error on and off), the
// error texts, and the decimal forms against python3's decimal module.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/build/dfe_eval_kernels.h"
#include "engine/build/option_snapshot.h"
#include "engine/machine/dfm_family_ops.h"
#include "engine/machine/dfm_opdesc.h"
#include "engine/machine/dfm_value_errors.h"
#include "engine/request/request_error.h"
#include "engine/values/decimal.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "tests/engine/machine/machine_test_support.h"
#include "tests/support/python_oracle.h"

namespace {

using machine_test::I;
using machine_test::I2;
using machine_test::Program;

// Copies the exact bit pattern, so results are compared as bits and not as numbers. That tells
// -0.0 from 0.0 and lets a NaN equal itself, neither of which a comparison of doubles would do.
uint64_t bits_of(double d) {
    uint64_t b;
    memcpy(&b, &d, 8);
    return b;
}
// The 32 float bits are widened to 64 with a zero upper half, so a float fits the same operand
// columns as the other forms.
uint64_t bits_of_float(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}
// The cast to uint32_t comes before the widening, so the sign is not extended: u32(-1) is
// 0x00000000FFFFFFFF, while u64(-1) has all 64 bits set.
uint64_t u32(int32_t v) { return uint32_t(v); }
uint64_t u64(int64_t v) { return uint64_t(v); }

// The two words of the topmost cell and the number of cells. An empty stack leaves all three at
// zero.
struct Top {
    uint32_t w0 = 0, w1 = 0;
    uint32_t depth = 0;
};
// Counts the cells by popping them from a local copy of the stack's chunks member, so the
// machine's own stack position does not move and the caller can still clear the stack afterwards.
// Call it before clear_stack.
Top top_of(Program &p) {
    Top t;
    a_operand_stack copy = p.m->valueStack->chunks;
    while (!stack_empty(&copy)) {
        a_stack_cell *c = stack_pop(&copy);
        // The post-increment makes the condition true for the first popped cell alone, which is
        // the top; the cells below it are just counted.
        if (t.depth++ == 0) t.w0 = c->w0, t.w1 = c->w1;
    }
    return t;
}

// DZ_NONE runs the machine with no option snapshot attached, DZ_OFF with a snapshot whose value is
// 0, DZ_ON with the value 1. The table expects no snapshot to act like the option being on: 5 / 0
// gives error 493 in both.
enum Dz { DZ_NONE, DZ_OFF, DZ_ON };

// One row: an opcode, its operands as raw bits and what the run must leave behind. Integers,
// floats and doubles share the same 64-bit columns, and the opcode decides how the bits are read.
struct Case {
    const char *what;
    uint16_t op;
    uint16_t aux;
    uint64_t left;
    // For a unary row the right column is never pushed, so its value does not matter.
    bool unary;
    uint64_t right;
    Dz dz;
    // Sets the null flag before the operands are pushed, which is how a NULL operand is expressed
    // here.
    bool null_in;
    // expected
    uint64_t result;  // low 32 bits only for 32-bit forms
    // Chooses whether the second word of the result cell is compared as well as the first.
    bool wide;
    // The null flag expected after the run. It is not compared for rows that expect error 493.
    int null_out;
    int entry;  // 0: no error
    // The first parameter of the raised error; a null pointer skips the comparison.
    const char *text;
};

// Both minimums as operand bits: kMin32 is 0x80000000 with a zero upper half, kMin64 is
// 0x8000000000000000.
const uint64_t kMin32 = u32(INT32_MIN), kMin64 = u64(INT64_MIN);

// In a row with an error the result column is not compared, because the failed run leaves no cell
// to read. In a NULL row a nonzero result is still compared: cadd_int32 of a NULL expects
// 2147483647 + 1 to wrap to kMin32 with the null flag set and no error. The single precision row
// adds 1 to 16777216 (2 to the 24th); 16777217 has no float form and the tie goes to the even
// neighbour, so the sum stays 16777216.
const Case kCases[] = {
    // Wrapping forms and their checked twins.
    {"add_int32 wraps", DFM_OP_add_int32, 0, 2147483647, false, 1, DZ_ON, false, kMin32, false, 0, 0, nullptr},
    {"cadd_int32 overflows", DFM_OP_cadd_int32, 0, 2147483647, false, 1, DZ_ON, false, kMin32, false, 1, 632, "2147483647 + 1"},
    {"cadd_int32 in range", DFM_OP_cadd_int32, 0, u32(-5), false, 3, DZ_ON, false, u32(-2), false, 0, 0, nullptr},
    {"csub_int32 overflows", DFM_OP_csub_int32, 0, kMin32, false, 1, DZ_ON, false, 2147483647, false, 1, 632, "-2147483648 - 1"},
    {"cmul_int32 overflows", DFM_OP_cmul_int32, 0, 65536, false, 65536, DZ_ON, false, 0, false, 1, 632, "65536 * 65536"},
    {"mul_int32 keeps low bits", DFM_OP_mul_int32, 0, 65536, false, 65536, DZ_ON, false, 0, false, 0, 0, nullptr},
    {"cneg_int32 of the minimum", DFM_OP_cneg_int32, 0, kMin32, true, 0, DZ_ON, false, kMin32, false, 1, 632, "--2147483648"},
    {"neg_int32 of the minimum", DFM_OP_neg_int32, 0, kMin32, true, 0, DZ_ON, false, kMin32, false, 0, 0, nullptr},
    {"cadd_int32 of a NULL", DFM_OP_cadd_int32, 0, 2147483647, false, 1, DZ_ON, true, kMin32, false, 1, 0, nullptr},
    {"sub_int32 wraps", DFM_OP_sub_int32, 0, kMin32, false, 1, DZ_ON, false, 2147483647, false, 0, 0, nullptr},
    {"csub_int32 in range", DFM_OP_csub_int32, 0, kMin32, false, u32(-1), DZ_ON, false, u32(INT32_MIN + 1), false, 0, 0,
     nullptr},
    {"cmul_int32 of the minimum by -1", DFM_OP_cmul_int32, 0, kMin32, false, u32(-1), DZ_ON, false, kMin32, false, 1, 632,
     "-2147483648 * -1"},
    {"cneg_int32 in range", DFM_OP_cneg_int32, 0, 2147483647, true, 0, DZ_ON, false, u32(-2147483647), false, 0, 0, nullptr},
    // 64-bit and unsigned forms: wrap, or raise with the aux check bit.
    {"add_int64 wraps", DFM_OP_add_int64, 0, u64(INT64_MAX), false, 1, DZ_ON, false, kMin64, true, 0, 0, nullptr},
    {"add_int64 checked", DFM_OP_add_int64, DFM_ARITH_CHECKED, u64(INT64_MAX), false, 1, DZ_ON, false, kMin64, true, 1, 632,
     "9223372036854775807 + 1"},
    {"sub_int64 checked", DFM_OP_sub_int64, DFM_ARITH_CHECKED, kMin64, false, 1, DZ_ON, false, u64(INT64_MAX), true, 1, 632,
     "-9223372036854775808 - 1"},
    {"mul_int64 checked", DFM_OP_mul_int64, DFM_ARITH_CHECKED, 1ull << 32, false, 1ull << 31, DZ_ON, false, kMin64, true, 1,
     632, "4294967296 * 2147483648"},
    {"mul_int64 checked in range", DFM_OP_mul_int64, DFM_ARITH_CHECKED, u64(-3), false, 1ull << 40, DZ_ON, false,
     u64(-3ll << 40), true, 0, 0, nullptr},
    {"neg_int64 checked", DFM_OP_neg_int64, DFM_ARITH_CHECKED, kMin64, true, 0, DZ_ON, false, kMin64, true, 1, 632,
     "--9223372036854775808"},
    {"neg_int64 wraps", DFM_OP_neg_int64, 0, kMin64, true, 0, DZ_ON, false, kMin64, true, 0, 0, nullptr},
    {"neg_int64 checked in range", DFM_OP_neg_int64, DFM_ARITH_CHECKED, u64(INT64_MAX), true, 0, DZ_ON, false,
     u64(-INT64_MAX), true, 0, 0, nullptr},
    {"sub_int64 wraps", DFM_OP_sub_int64, 0, kMin64, false, 1, DZ_ON, false, u64(INT64_MAX), true, 0, 0, nullptr},
    {"mul_int64 wraps", DFM_OP_mul_int64, 0, 1ull << 32, false, 1ull << 31, DZ_ON, false, kMin64, true, 0, 0, nullptr},
    {"add_int64 checked NULL", DFM_OP_add_int64, DFM_ARITH_CHECKED, u64(INT64_MAX), false, 1, DZ_ON, true, kMin64, true, 1, 0,
     nullptr},
    {"add_uint64 wraps", DFM_OP_add_uint64, 0, ~0ull, false, 1, DZ_ON, false, 0, true, 0, 0, nullptr},
    {"sub_uint64 wraps", DFM_OP_sub_uint64, 0, 0, false, 1, DZ_ON, false, ~0ull, true, 0, 0, nullptr},
    {"mul_uint64 wraps", DFM_OP_mul_uint64, 0, 1ull << 32, false, 1ull << 32, DZ_ON, false, 0, true, 0, 0, nullptr},
    {"sub_uint32 wraps", DFM_OP_sub_uint32, 0, 0, false, 1, DZ_ON, false, 4294967295u, false, 0, 0, nullptr},
    {"mul_uint32 wraps", DFM_OP_mul_uint32, 0, 65536, false, 65536, DZ_ON, false, 0, false, 0, 0, nullptr},
    {"add_uint32 checked", DFM_OP_add_uint32, DFM_ARITH_CHECKED, 4294967295u, false, 1, DZ_ON, false, 0, false, 1, 632,
     "4294967295 + 1"},
    {"add_uint32 wraps", DFM_OP_add_uint32, 0, 4294967295u, false, 1, DZ_ON, false, 0, false, 0, 0, nullptr},
    {"sub_uint32 checked", DFM_OP_sub_uint32, DFM_ARITH_CHECKED, 0, false, 1, DZ_ON, false, 4294967295u, false, 1, 632, "0 - 1"},
    {"mul_uint32 checked", DFM_OP_mul_uint32, DFM_ARITH_CHECKED, 65536, false, 65536, DZ_ON, false, 0, false, 1, 632,
     "65536 * 65536"},
    {"add_uint64 checked", DFM_OP_add_uint64, DFM_ARITH_CHECKED, ~0ull, false, 1, DZ_ON, false, 0, true, 1, 632,
     "18446744073709551615 + 1"},
    {"sub_uint64 checked", DFM_OP_sub_uint64, DFM_ARITH_CHECKED, 0, false, 1, DZ_ON, false, ~0ull, true, 1, 632, "0 - 1"},
    {"mul_uint64 checked", DFM_OP_mul_uint64, DFM_ARITH_CHECKED, 1ull << 32, false, 1ull << 32, DZ_ON, false, 0, true, 1,
     632, "4294967296 * 4294967296"},
    {"sub_uint64 checked NULL", DFM_OP_sub_uint64, DFM_ARITH_CHECKED, 0, false, 1, DZ_ON, true, ~0ull, true, 1, 0, nullptr},
    // Divisions.
    {"div_int32 truncates", DFM_OP_div_int32, 0, u32(7), false, u32(-2), DZ_ON, false, u32(-3), false, 0, 0, nullptr},
    {"div_uint32 unsigned", DFM_OP_div_uint32, 0, 4294967294u, false, 2, DZ_ON, false, 2147483647, false, 0, 0, nullptr},
    {"div_int32 min by -1", DFM_OP_div_int32, 0, kMin32, false, u32(-1), DZ_ON, false, kMin32, false, 1, 632,
     "-2147483648 / -1"},
    {"div_int64 min by -1", DFM_OP_div_int64, 0, kMin64, false, u64(-1), DZ_ON, false, kMin64, true, 1, 632,
     "-9223372036854775808 / -1"},
    {"div_int32 by -1", DFM_OP_div_int32, 0, 2147483647, false, u32(-1), DZ_ON, false, u32(-2147483647), false, 0, 0,
     nullptr},
    {"div_uint32 by all ones", DFM_OP_div_uint32, 0, 4294967295u, false, 4294967295u, DZ_ON, false, 1, false, 0, 0, nullptr},
    {"div_uint32 of the high bit", DFM_OP_div_uint32, 0, kMin32, false, 2, DZ_ON, false, 1u << 30, false, 0, 0, nullptr},
    {"div_uint64 by all ones", DFM_OP_div_uint64, 0, 1ull << 63, false, ~0ull, DZ_ON, false, 0, true, 0, 0, nullptr},
    {"div_int64 by -1", DFM_OP_div_int64, 0, u64(INT64_MAX), false, u64(-1), DZ_ON, false, u64(-INT64_MAX), true, 0, 0, nullptr},
    {"div_uint64 high bit", DFM_OP_div_uint64, 0, 1ull << 63, false, 2, DZ_ON, false, 1ull << 62, true, 0, 0, nullptr},
    {"div_int32 by 0 option off", DFM_OP_div_int32, 0, 5, false, 0, DZ_OFF, false, 0, false, 1, 0, nullptr},
    {"div_int32 by 0 option on", DFM_OP_div_int32, 0, 5, false, 0, DZ_ON, false, 0, false, 0, 493, nullptr},
    {"div_int32 by 0 no snapshot", DFM_OP_div_int32, 0, 5, false, 0, DZ_NONE, false, 0, false, 0, 493, nullptr},
    {"div_int32 by a NULL zero", DFM_OP_div_int32, 0, 5, false, 0, DZ_ON, true, 0, false, 1, 0, nullptr},
    {"div_uint32 by 0", DFM_OP_div_uint32, 0, 5, false, 0, DZ_OFF, false, 0, false, 1, 0, nullptr},
    {"div_int64 by 0", DFM_OP_div_int64, 0, 5, false, 0, DZ_ON, false, 0, true, 0, 493, nullptr},
    {"div_uint64 by 0", DFM_OP_div_uint64, 0, 5, false, 0, DZ_OFF, false, 0, true, 1, 0, nullptr},
    {"div_int64 min by -1 of a NULL", DFM_OP_div_int64, 0, kMin64, false, u64(-1), DZ_ON, true, 0, true, 1, 0, nullptr},
    // Floating forms: IEEE results kept, -0.0 is a zero divisor.
    {"add_d overflows to infinity", DFM_OP_add_d, 0, bits_of(1.7976931348623157e308), false, bits_of(1.7976931348623157e308),
     DZ_ON, false, bits_of(INFINITY), true, 0, 0, nullptr},
    {"div_d by -0.0 option off", DFM_OP_div_d, 0, bits_of(1.0), false, bits_of(-0.0), DZ_OFF, false, 0, true, 1, 0, nullptr},
    {"div_d by -0.0 option on", DFM_OP_div_d, 0, bits_of(1.0), false, bits_of(-0.0), DZ_ON, false, 0, true, 0, 493, nullptr},
    {"div_d by infinity", DFM_OP_div_d, 0, bits_of(-1.0), false, bits_of(INFINITY), DZ_ON, false, bits_of(-0.0), true, 0, 0, nullptr},
    {"div_d by NaN", DFM_OP_div_d, 0, bits_of(1.0), false, bits_of(NAN), DZ_ON, false, bits_of(NAN), true, 0, 0, nullptr},
    {"div_f by -0.0 option on", DFM_OP_div_f, 0, bits_of_float(1.0f), false, bits_of_float(-0.0f), DZ_ON, false, 0, false, 0,
     493, nullptr},
    {"div_f of a NULL by 0", DFM_OP_div_f, 0, bits_of_float(1.0f), false, 0, DZ_ON, true, 0, false, 1, 0, nullptr},
    {"div_d of a NULL by 0", DFM_OP_div_d, 0, bits_of(1.0), false, 0, DZ_ON, true, 0, true, 1, 0, nullptr},
    {"div_d of the largest by the smallest", DFM_OP_div_d, 0, bits_of(1.7976931348623157e308), false, bits_of(4.9e-324),
     DZ_ON, false, bits_of(INFINITY), true, 0, 0, nullptr},
    {"div_d", DFM_OP_div_d, 0, bits_of(-1.0), false, bits_of(8.0), DZ_ON, false, bits_of(-0.125), true, 0, 0, nullptr},
    {"add_d keeps an infinity", DFM_OP_add_d, 0, bits_of(INFINITY), false, bits_of(-1.0), DZ_ON, false, bits_of(INFINITY),
     true, 0, 0, nullptr},
    {"div_f by 0", DFM_OP_div_f, 0, bits_of_float(1.0f), false, bits_of_float(0.0f), DZ_OFF, false, 0, false, 1, 0, nullptr},
    {"div_f", DFM_OP_div_f, 0, bits_of_float(1.0f), false, bits_of_float(4.0f), DZ_ON, false, bits_of_float(0.25f), false, 0, 0,
     nullptr},
    {"mul_f to infinity", DFM_OP_mul_f, 0, bits_of_float(3e38f), false, bits_of_float(10.0f), DZ_ON, false,
     bits_of_float(INFINITY), false, 0, 0, nullptr},
    {"add_f rounds once to single", DFM_OP_add_f, 0, bits_of_float(16777216.0f), false, bits_of_float(1.0f), DZ_ON, false,
     bits_of_float(16777216.0f), false, 0, 0, nullptr},
    {"sub_f", DFM_OP_sub_f, 0, bits_of_float(1.5f), false, bits_of_float(0.25f), DZ_ON, false, bits_of_float(1.25f), false, 0, 0,
     nullptr},
    {"sub_d", DFM_OP_sub_d, 0, bits_of(0.0), false, bits_of(0.0), DZ_ON, false, bits_of(0.0), true, 0, 0, nullptr},
    {"mul_d", DFM_OP_mul_d, 0, bits_of(-2.0), false, bits_of(0.0), DZ_ON, false, bits_of(-0.0), true, 0, 0, nullptr},
    {"neg_d of 0.0", DFM_OP_neg_d, 0, bits_of(0.0), true, 0, DZ_ON, false, bits_of(-0.0), true, 0, 0, nullptr},
    {"neg_f of 1.0", DFM_OP_neg_f, 0, bits_of_float(1.0f), true, 0, DZ_ON, false, bits_of_float(-1.0f), false, 0, 0, nullptr},
    {"neg_f of -infinity", DFM_OP_neg_f, 0, bits_of_float(-INFINITY), true, 0, DZ_ON, false, bits_of_float(INFINITY), false, 0,
     0, nullptr},
    {"neg_d of infinity", DFM_OP_neg_d, 0, bits_of(INFINITY), true, 0, DZ_ON, false, bits_of(-INFINITY), true, 0, 0, nullptr},
};

// The decimal forms, checked against python3 below.
const uint16_t kDecimalOps[] = {DFM_OP_add_num, DFM_OP_sub_num, DFM_OP_mul_num, DFM_OP_div_num, DFM_OP_neg_num};

// Every arithmetic opcode, add_int32 through cneg_int32, has a row of the
// boundary table or is a decimal form.
TEST(ArithOps, BoundaryTableCoversEveryOpcode) {
    // Walks the opcodes by numeric value, so it relies on the arithmetic forms being numbered
    // without foreign opcodes between the two ends. A new opcode inside the range fails here by
    // name until it gets a row or joins kDecimalOps.
    for (uint16_t op = DFM_OP_add_int32; op <= DFM_OP_cneg_int32; ++op) {
        bool found = std::find(std::begin(kDecimalOps), std::end(kDecimalOps), op) != std::end(kDecimalOps);
        for (const Case &c : kCases) found = found || c.op == op;
        EXPECT_TRUE(found) << dfm_opcodeName(op);
    }
}

TEST(ArithOps, BoundaryTable) {
    // Each row gets its own request, option snapshot and program, so an error or null flag from
    // one row cannot reach the next.
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        OnRequest request;
        a_option_snapshot options{};
        // DZ_NONE stores 0 here as well, but the snapshot is then not attached to the machine, so
        // the value goes unread.
        options.values[OPTSNAP_DIVIDE_BY_ZERO_ERROR] = c.dz == DZ_ON ? 1 : 0;
        Program p;
        // The machine keeps a pointer to this local snapshot, so the snapshot has to live until
        // the run is over.
        if (c.dz != DZ_NONE) p.m->options = &options;
        if (c.null_in) p.emit(I(DFM_OP_set_null));
        // A marker below the operands shows what the opcode leaves.
        p.emit(I(DFM_OP_push_32, 0xABCD));
        // The 32-bit forms are fed by push_64 too; their upper word is simply zero. One value
        // takes one stack cell whatever its width, which is what makes the depth check below the
        // same for all rows.
        p.emit(I2(DFM_OP_push_64, 0, uint32_t(c.left), uint32_t(c.left >> 32)));
        if (!c.unary) p.emit(I2(DFM_OP_push_64, 0, uint32_t(c.right), uint32_t(c.right >> 32)));
        p.emit(I(c.op, 0, c.aux));
        p.finish(4);
        const dfm_RunState s = p.run();
        // Taken right after the run, while the stack still holds what the opcode left.
        const Top t = top_of(p);
        const bool failed = c.entry != 0;
        if (failed) {
            // A failed run gives its stack back.
            EXPECT_EQ(t.depth, 0u);
            EXPECT_EQ(int(request.entry()), c.entry);
        } else {
            // Two cells are the marker and the result: the opcode must have replaced one or two
            // operands by a single cell.
            EXPECT_EQ(t.depth, 2u);
            EXPECT_EQ(request.entry(), uint32_t(ERR_SUCCESS));
            // A NULL row with a zero in its result column makes no claim about the words left in
            // the cell. A NULL row with a nonzero result does, as for the wrapped sums.
            if (c.null_out == 0 || c.result != 0) {
                EXPECT_EQ(t.w0, uint32_t(c.result));
                if (c.wide) {
                    // The upper word is left out for 32-bit forms, since the table states just
                    // their low 32 bits.
                    EXPECT_EQ(t.w1, uint32_t(c.result >> 32));
                }
            }
        }
        // Overflow errors (632) are expected to set the null flag as well. For 493 the flag is not
        // part of the check.
        if (c.entry != 493) {
            EXPECT_EQ(s.nullFlag != 0, c.null_out != 0);
        }
        // The text quotes the operands with the operator between them, and in a unary form the
        // operator comes first: negating -2147483648 reads "--2147483648".
        if (c.text != nullptr) {
            EXPECT_STREQ(req_error_param(&request.req.error, 0), c.text);
        }
        // An error ends the run rejected; otherwise the program runs to its end
        // and accepts.
        EXPECT_TRUE((s.runFlags & RF_DONE) != 0);
        EXPECT_EQ((s.runFlags & RF_ACCEPT) != 0, !failed);
        p.clear_stack();
    }
}

// Error texts quote the offending values cut to 40 bytes.
TEST(ArithOps, ErrorTextsCutValuesToFortyBytes) {
    OnRequest request;
    a_value v;
    val_init(v);
    // Sixty bytes are well past the limit of 40, so the cut must show.
    const std::string sixty(60, 'x');
    value_test::RequestHeap heap;
    // The string comes from the request heap, so the value holding it is released at the end of
    // the test, before the heap goes out of scope.
    a_string *s = dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(sixty.data()), 60, heap.owner());
    val_set_string(v, s, 15);
    dfm_raiseOutOfRange(nullptr, v);
    EXPECT_EQ(int(request.entry()), DFM_ERR_OUT_OF_RANGE);
    const std::string text = req_error_param(&request.req.error, 0);
    EXPECT_EQ(text.size(), 40u);
    // The opening quote counts toward the 40 bytes: the text is the quote and 39 of the 60
    // letters, and the closing quote is cut off.
    EXPECT_EQ(text, ("'" + sixty).substr(0, 40));
    // Without this the next raise would go unseen, because a request keeps its first error. The
    // same holds for the other clear calls in this test.
    request.clear();
    a_value n;
    val_init(n);
    // A null second operand selects the unary form, where the operator is followed directly by the
    // value. A value that was just initialized prints as NULL.
    dfm_raiseArithOverflow(nullptr, '-', n, nullptr);
    EXPECT_STREQ(req_error_param(&request.req.error, 0), "-NULL");
    request.clear();
    a_value one;
    val_init(one);
    val_set_data(one, 1, 0, 5, false);
    // The argument position is passed counting from 0 and reported counting from 1, so position 2
    // appears as "3" in the second parameter.
    dfm_raiseBadArgumentValue(nullptr, "substr", 2, one);
    EXPECT_EQ(int(request.entry()), DFM_ERR_BAD_ARGUMENT);
    EXPECT_STREQ(req_error_param(&request.req.error, 0), "substr");
    EXPECT_STREQ(req_error_param(&request.req.error, 1), "3");
    EXPECT_STREQ(req_error_param(&request.req.error, 2), "1");
    request.clear();
    dfm_raiseFunctionOverflow(nullptr, "dateadd", "day", one, v);
    // The cut applies to each value and not to the whole text: 14 bytes of "dateadd(day,1,", then
    // the 40 bytes of the cut string, then the closing parenthesis make 55 bytes.
    EXPECT_EQ(std::string(req_error_param(&request.req.error, 0)), "dateadd(day,1," + text + ")");
    request.clear();
    dfm_raiseConversionErrorToType(nullptr, one, 9, nullptr);
    EXPECT_EQ(int(request.entry()), DFM_ERR_CONVERSION);
    EXPECT_STREQ(req_error_param(&request.req.error, 0), "1");
    // The shift binds tighter than the or, so this is 5 + 512 = 517: 5 in the low byte and 2 in
    // the high byte. The checks below look for both numbers in the type's text.
    const uint16_t ps = 5 | 2 << 8;
    request.clear();
    dfm_raiseConversionErrorToType(nullptr, one, 9, &ps);
    EXPECT_NE(strstr(req_error_param(&request.req.error, 1), "5"), nullptr) << req_error_param(&request.req.error, 1);
    EXPECT_NE(strstr(req_error_param(&request.req.error, 1), "2"), nullptr);
    // The first error of a request stands.
    dfm_raiseOutOfRange(nullptr, one);
    // There was no clear before the last raise, so the conversion error must still be the one on
    // record.
    EXPECT_EQ(int(request.entry()), DFM_ERR_CONVERSION);
    val_release(v);
}

// Every report quotes a long value by its first 40 bytes, in each place the
// value stands in its parameters.
TEST(ArithOps, EveryReportCutsLongValues) {
    value_test::RequestHeap heap;
    std::string sixty;
    // Changing letters show where the cut falls, which a run of equal letters could not. The 39
    // letters kept end in the 'm' at index 38 (38 % 26 = 12).
    for (int i = 0; i < 60; ++i) sixty += char('a' + i % 26);
    a_string *str = dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(sixty.data()), 60, heap.owner());
    a_value v;
    val_init(v);
    val_set_string(v, str, 15);
    // The quoted and cut form of the value, from which the expected texts below are put together.
    // A report with two values must contain it twice, each cut by itself.
    const std::string cut = ("'" + sixty).substr(0, 40);
    // One way of raising an error with the long value. The raise member is a plain function
    // pointer, so the lambdas capture nothing and get the value as their argument.
    struct Report {
        const char *what;
        int entry;
        void (*raise)(const a_value &);
        // Which parameter of the error carries the text; the bad argument report has the value in
        // its third, after the function name and the position.
        unsigned param;
        std::string want;
    };
    const Report reports[] = {
        {"out of range", DFM_ERR_OUT_OF_RANGE, [](const a_value &x) { dfm_raiseOutOfRange(nullptr, x); }, 0, cut},
        {"binary overflow", DFM_ERR_OUT_OF_RANGE, [](const a_value &x) { dfm_raiseArithOverflow(nullptr, '*', x, &x); }, 0,
         cut + " * " + cut},
        {"unary overflow", DFM_ERR_OUT_OF_RANGE, [](const a_value &x) { dfm_raiseArithOverflow(nullptr, '-', x, nullptr); },
         0, "-" + cut},
        {"function overflow", DFM_ERR_OUT_OF_RANGE,
         [](const a_value &x) { dfm_raiseFunctionOverflow(nullptr, "dateadd", "day", x, x); }, 0,
         "dateadd(day," + cut + "," + cut + ")"},
        {"conversion", DFM_ERR_CONVERSION, [](const a_value &x) { dfm_raiseConversionErrorToType(nullptr, x, 9, nullptr); },
         0, cut},
        {"bad argument", DFM_ERR_BAD_ARGUMENT, [](const a_value &x) { dfm_raiseBadArgumentValue(nullptr, "left", 0, x); }, 2,
         cut},
    };
    for (const Report &r : reports) {
        SCOPED_TRACE(r.what);
        // A new request for each report, since an error already on record would hide the next one.
        OnRequest request;
        r.raise(v);
        EXPECT_EQ(int(request.entry()), r.entry);
        EXPECT_EQ(std::string(req_error_param(&request.req.error, r.param)), r.want);
    }
    val_release(v);
}

// Decimal forms: random operands against python3's decimal, NULLs, the zero
// divisor under both settings, the precision checks.
struct Decimal {
    // The object owns one reference to this buffer. There is no destructor, so the tests give the
    // reference back by calling drop.
    a_numeric_buffer *b = nullptr;
    Decimal(const void *heap, const std::string &text) {
        // Leaves room for 40 digit bytes, more than the longest operand of these tests needs (17),
        // so parsing an operand is not limited by space.
        b = eval_new_numeric_buffer(heap, dec_buffer_size(40));
        EXPECT_TRUE(dec_from_text(text.c_str(), 0, b->payload, 40, nullptr)) << text;
    }
    // The word of a push_num constant: the code takes one reference.
    uint32_t w() const {
        // Call this once for each push_num emitted: the reference counted here belongs to the
        // program and goes away with it, and the tests then expect the count to be back at 1. The
        // method can be const because it changes the buffer and not the pointer.
        ++b->refs;
        // The address travels as a single 32-bit word and text_of turns it back into a pointer, so
        // the buffer must lie in the low 4 GiB of the address space.
        return uint32_t(reinterpret_cast<uintptr_t>(b));
    }
    uint32_t word() const { return uint32_t(reinterpret_cast<uintptr_t>(b)); }
    // Gives back the object's own reference by wrapping the buffer in a value and unreferencing
    // that. The pointer is cleared, so the object must not be used afterwards.
    void drop() {
        a_value v;
        val_init(v);
        val_set_buffer(v, b, 9, 30);
        val_unref_buffer(v);
        b = nullptr;
    }
};

std::string text_of(uint32_t w) {
    // A zero word is the null pointer a NULL result leaves. It is also what top_of reports for an
    // empty stack, so a failed run reads as "NULL" too.
    if (w == 0) return "NULL";
    char out[128];
    const int n = dec_to_text(reinterpret_cast<a_numeric_buffer *>(uintptr_t(w))->payload, out, 120);
    return std::string(out, size_t(n));
}

// A packed decimal's stored bytes in hex (its digit-byte count, exponent
// and digit bytes).
std::string bytes_of(const uint8_t *d) {
    std::string out;
    char h[4];
    // The first byte holds the count of digit bytes, and the size derived from it ends the loop at
    // the stored number, not at the end of the allocated buffer.
    for (int i = 0; i < dec_buffer_size(d[0]); i++) {
        // Two hex digits and the terminating zero need three of the four bytes.
        snprintf(h, sizeof h, "%02x", d[i]);
        out += h;
    }
    return out;
}

// Runs one decimal opcode; answers the result's text ("NULL" for a null
// pointer), its stored bytes in *bytes_out when asked, and leaves the
// machine's stack empty.
std::string run_decimal(uint16_t op, uint32_t precision, const Decimal &a, const Decimal *b, bool null_in = false,
                        int *null_out = nullptr, std::string *bytes_out = nullptr) {
    // The program is local, so the references its code holds are gone when this function returns.
    // Callers can check the operands' counts right after the call.
    Program p;
    if (null_in) p.emit(I(DFM_OP_set_null));
    // Passing the same operand twice is allowed: w() is called for each push, so two references
    // are counted.
    p.emit(I2(DFM_OP_push_num, 0, a.w()));
    if (b != nullptr) p.emit(I2(DFM_OP_push_num, 0, b->w()));
    p.emit(I(op, precision));
    p.finish(4);
    const dfm_RunState s = p.run();
    if (null_out != nullptr) *null_out = s.nullFlag;
    const Top t = top_of(p);
    // The text is copied out before clear_stack, which gives up the cells and with them the
    // result's buffer.
    const std::string text = text_of(t.w0);
    if (bytes_out != nullptr)
        *bytes_out = t.w0 == 0 ? "NULL" : bytes_of(reinterpret_cast<a_numeric_buffer *>(uintptr_t(t.w0))->payload);
    p.clear_stack();
    return text;
}

TEST(ArithOps, DecimalsAgreeWithPythonDecimal) {
    OnRequest request;
    value_test::RequestHeap heap;
    // The fixed seed makes the same operands come up in each run, so a failure can be repeated.
    std::mt19937 rng(75);
    auto random_text = [&rng]() {
        // One to 12 whole digits, up to 6 decimals, and a minus sign in one case out of four.
        // Leading zeros such as "007.50" can occur and are wanted as input too.
        std::uniform_int_distribution<int> digits(1, 12), places(0, 6), digit(0, 9), sign(0, 3);
        std::string t = sign(rng) == 0 ? "-" : "";
        const int n = digits(rng), k = places(rng);
        for (int i = 0; i < n; i++) t += char('0' + digit(rng));
        if (k > 0) {
            t += '.';
            for (int i = 0; i < k; i++) t += char('0' + digit(rng));
        }
        return t;
    };
    // Up to 20 digits on either side of the point, so that a sum spans more
    // digits than the precision holds.
    auto wide_text = [&rng]() {
        std::uniform_int_distribution<int> digits(0, 20), digit(0, 9), sign(0, 3);
        std::string t = sign(rng) == 0 ? "-" : "";
        // The digits before and after the point add up to 20 at most. With no whole digits at
        // least one decimal is forced: n = 0 gives "0." and 1 to 20 decimals, while n = 20 leaves
        // none.
        const int n = digits(rng), k = std::uniform_int_distribution<int>(n == 0 ? 1 : 0, 20 - n)(rng);
        t += n == 0 ? "0" : "";
        // The first digit is never 0, so the number really has n whole digits: 1 + digit % 9 maps
        // 0 to 1, 8 to 9, and 9 back to 1.
        for (int i = 0; i < n; i++) t += char('0' + (i == 0 ? 1 + digit(rng) % 9 : digit(rng)));
        if (k > 0) {
            t += '.';
            for (int i = 0; i < k; i++) t += char('0' + digit(rng));
        }
        return t;
    };
    const uint16_t ops[] = {DFM_OP_add_num, DFM_OP_sub_num, DFM_OP_mul_num, DFM_OP_div_num};
    const char *names[] = {"+", "-", "*", "/"};
    std::vector<std::string> lines;
    // At 30 digits, then at precisions that cut sums and differences too.
    static const uint32_t small[] = {20, 21, 24, 25};
    for (int i = 0; i < 800; i++) {
        // The first 400 rounds use short operands, the other 400 use wide ones.
        const std::string x = i < 400 ? random_text() : wide_text(), y = i < 400 ? random_text() : wide_text();
        Decimal a(heap.owner(), x), b(heap.owner(), y);
        const int o = i % 4;
        // A zero divisor has no quotient to compare; the next test covers it.
        if (o == 3 && dec_is_zero(b.b->payload)) continue;
        // The operator changes every round and the precision every fourth, so 16 rounds in a row
        // meet all pairings. Round 405 has 405 % 4 = 1, a subtraction, and 405 / 4 = 101, 101 % 4
        // = 1, so 21 digits.
        const uint32_t p = i < 400 ? 30 : small[(i / 4) % 4];
        const std::string ours = run_decimal(ops[o], p, a, &b);
        // The request is shared by all rounds and not cleared, so after a first error the
        // following rounds report it as well. The earliest message is the one to look at.
        EXPECT_EQ(request.entry(), uint32_t(ERR_SUCCESS)) << x << names[o] << y;
        // The script splits a line at blanks into exactly five fields, so the order and the single
        // blanks matter: precision, left, operator, right, our result.
        lines.push_back(std::to_string(p) + " " + x + " " + names[o] + " " + y + " " + ours);
        a.drop();
        b.drop();
    }
    // Sums and differences of these operands are exact at 30 digits; any
    // result is the exact one cut toward zero (never rounded up), keeping at
    // least p - 2 significant digits (the digit routines keep whole base-100
    // digit bytes) unless it is exact.
    const std::string script = R"(
import sys
from decimal import Decimal, getcontext, ROUND_DOWN
getcontext().prec = 200
out = open(sys.argv[2], "w")
for line in open(sys.argv[1]):
    p, x, op, y, ours = line.split()
    p, a, b, r = int(p), Decimal(x), Decimal(y), Decimal(ours)
    if op == "+": want = a + b
    elif op == "-": want = a - b
    elif op == "*": want = a * b
    else: want = a / b
    if op in "+-" and p == 30:
        ok = r == want
    else:
        cut = want.quantize(Decimal(1).scaleb(r.normalize().as_tuple().exponent if r != 0 else 0), rounding=ROUND_DOWN)
        digits = len(r.normalize().as_tuple().digits)
        ok = cut == r and (r == want or digits >= p - 2)
    out.write("ok\n" if ok else "%s %s %s: ours %s, decimal %s\n" % (x, op, y, ours, want))
)";
    // The script computes the exact value to 200 digits and cuts it at the last decimal place of
    // our result; the two must then be equal. A result of 0.66 for 2 / 3 would pass that cut, so
    // the digit count is checked too: at precision 20 an inexact result needs at least 18
    // significant digits.
    expect_oracle_agrees(script, lines);
}

TEST(ArithOps, DecimalNullsZeroDivisorsAndPrecisionChecks) {
    value_test::RequestHeap heap;
    Decimal a(heap.owner(), "12.5"), zero(heap.owner(), "0"), big(heap.owner(), "123456789012345678901234567890");
    {
        // A NULL gives a null pointer and the operands are given back.
        OnRequest request;
        int null_out = 0;
        // The same operand serves as left and right, so the run has two references to give back.
        EXPECT_EQ(run_decimal(DFM_OP_add_num, 30, a, &a, true, &null_out), "NULL");
        EXPECT_EQ(null_out, 1);
        EXPECT_EQ(run_decimal(DFM_OP_neg_num, 30, a, nullptr, true, &null_out), "NULL");
        // Two NULL runs are over and their programs gone; any reference not given back would leave
        // the count above 1.
        EXPECT_EQ(a.b->refs, 1u);
        EXPECT_EQ(run_decimal(DFM_OP_neg_num, 30, a, nullptr), "-12.5");
        // The negated zero must print without a sign.
        EXPECT_EQ(run_decimal(DFM_OP_neg_num, 30, zero, nullptr), "0");
        EXPECT_EQ(request.entry(), uint32_t(ERR_SUCCESS));
    }
    {
        // Zero divisor, option off: NULL, no error.
        OnRequest request;
        // The empty braces zero the snapshot, which turns the option off. The null pointer default
        // would not do, since a machine without a snapshot raises the error.
        a_option_snapshot options{};
        Program p;
        p.m->options = &options;
        p.emit({I2(DFM_OP_push_num, 0, a.w()), I2(DFM_OP_push_num, 0, zero.w()), I(DFM_OP_div_num, 30)});
        p.finish(4);
        const dfm_RunState s = p.run();
        EXPECT_EQ(s.nullFlag, 1);
        // The result cell is there but holds the null pointer, matching the null flag.
        EXPECT_EQ(top_of(p).w0, 0u);
        EXPECT_EQ(request.entry(), uint32_t(ERR_SUCCESS));
        EXPECT_EQ(zero.b->refs, 2u);  // ours and the code's
        p.clear_stack();
    }
    {
        // Option on: 493, the run ends, the zero divisor itself is the result.
        OnRequest request;
        a_option_snapshot options{};
        options.values[OPTSNAP_DIVIDE_BY_ZERO_ERROR] = 1;
        Program p;
        p.m->options = &options;
        p.emit({I2(DFM_OP_push_num, 0, a.w()), I2(DFM_OP_push_num, 0, zero.w()), I(DFM_OP_div_num, 30)});
        p.finish(4);
        const dfm_RunState s = p.run();
        EXPECT_EQ(int(request.entry()), 493);
        // Not accepting is what separates a run ended by an error from one that reached its end.
        EXPECT_EQ(s.runFlags & RF_ACCEPT, 0);
        // The result (the divisor with one more reference) went with the
        // stack the failed run gave back: ours and the code's remain.
        EXPECT_EQ(top_of(p).depth, 0u);
        EXPECT_EQ(zero.b->refs, 2u);
    }
    {
        // A result too small for the operands: the internal errors.
        OnRequest request;
        EXPECT_EQ(run_decimal(DFM_OP_sub_num, 4, big, &a), "NULL");
        EXPECT_NE(request.entry(), uint32_t(ERR_SUCCESS));
        // Lets the quotient below prove its own error instead of finding the one from the
        // difference.
        request.clear();
        EXPECT_EQ(run_decimal(DFM_OP_div_num, 2, big, &a), "NULL");
        EXPECT_NE(request.entry(), uint32_t(ERR_SUCCESS));
    }
    {
        // The division's check counts digit bytes: p and the divisor's
        // bytes (1) cover a dividend of three bytes, not one of four.
        Decimal one(heap.owner(), "1"), three(heap.owner(), "123456"), four(heap.owner(), "12345678");
        OnRequest request;
        // "123456" is stored as the three bytes 12 34 56, and 2 + 1 = 3 covers them. "12345678"
        // takes four bytes and is refused.
        EXPECT_NE(run_decimal(DFM_OP_div_num, 2, three, &one), "NULL");
        EXPECT_EQ(request.entry(), uint32_t(ERR_SUCCESS));
        EXPECT_EQ(run_decimal(DFM_OP_div_num, 2, four, &one), "NULL");
        EXPECT_EQ(int(request.entry()), 534);
        EXPECT_NE(strstr(req_error_param(&request.req.error, 0), "105200"), nullptr) << req_error_param(&request.req.error, 0);
        for (Decimal *d : {&one, &three, &four}) d->drop();
    }
    // By now the programs are gone, so one reference each is what must be left, including after
    // the runs that failed.
    for (Decimal *d : {&a, &zero, &big}) {
        EXPECT_EQ(d->b->refs, 1u);
        d->drop();
    }
}

// Folding while building and the compiled instruction answer the same for
// a decimal difference or quotient, its size checks included: one table
// run through the build-time kernels (codes 18 and 38) and through sub_num
// and div_num, compared byte for byte and error for error.
TEST(ArithOps, DecimalSizeChecksAgreeWithFolding) {
    value_test::RequestHeap heap;
    // Limits traced for both operations: a quotient at p = 2 with a two-byte divisor covers 2 + 2
    // = 4 dividend bytes, so "12345678" passes and "1234567890" with 5 does not. A difference at p
    // = 5 allows 5 / 2 + 1 = 3 bytes, rounding down, so "12345" passes and "123456.7", stored as
    // 12 34 56 70, does not. Bytes are paired from the decimal point, so "12345" takes three.
    const struct Case {
        bool divide;
        int p;
        const char *a, *b;
        int a_bytes, b_bytes;  // digit bytes of the operands
        uint32_t internal;     // the internal error expected, or 0
    } cases[] = {
        // p and the divisor's one byte cover a dividend of three bytes, not
        // one of four.
        {true, 2, "123456", "1", 3, 1, 0},
        {true, 2, "12345678", "1", 4, 1, 105200},
        {true, 2, "12345678", "1234", 4, 2, 0},
        {true, 2, "1234567890", "1234", 5, 2, 105200},
        {true, 1, "123", "7", 2, 1, 0},
        {true, 1, "12345", "7", 3, 1, 105200},
        {true, 30, "123456789012345678901234567890", "1.5", 15, 2, 0},
        {true, 4, "123456789012345678901234567890", "1.5", 15, 2, 105200},
        {true, 6, "-98765.4321", "0.003", 5, 1, 0},
        // The difference's result of p / 2 + 3 bytes holds operands of up
        // to p / 2 + 1 digit bytes.
        {false, 4, "123456", "1", 3, 1, 0},
        {false, 4, "1234567", "1", 4, 1, 105202},
        {false, 4, "1", "1234567", 1, 4, 105202},
        {false, 2, "1234", "-12.5", 2, 2, 0},
        {false, 2, "123456", "12", 3, 1, 105202},
        {false, 5, "12345", "0.25", 3, 1, 0},
        {false, 5, "123456.7", "0.25", 4, 1, 105202},
        {false, 30, "123456789012345678901234567890", "1.5", 15, 2, 0},
        {false, 30, "1234567890123456789012345678901234", "1", 17, 1, 105202},
    };
    // Turns the request's error into a text such as "E534 ..." and an empty string when there is
    // none. It also clears the request, so the second of the two runs starts without an error on
    // record.
    auto failure = [](OnRequest &request) {
        if (request.entry() == uint32_t(ERR_SUCCESS)) return std::string();
        // A missing parameter is replaced by an empty text, because building a string from a null
        // pointer is undefined.
        const char *param = req_error_param(&request.req.error, 0);
        std::string t = "E" + std::to_string(request.entry()) + " " + (param != nullptr ? param : "");
        request.clear();
        return t;
    };
    for (const Case &c : cases) {
        const std::string what = std::to_string(c.p) + ": " + c.a + (c.divide ? " / " : " - ") + c.b;
        Decimal a(heap.owner(), c.a), b(heap.owner(), c.b);
        // The table's byte counts are the premise of its expected errors. If the stored form of an
        // operand differs, the test stops here instead of reporting a wrong limit.
        ASSERT_EQ(int(a.b->payload[0]), c.a_bytes) << what;
        ASSERT_EQ(int(b.b->payload[0]), c.b_bytes) << what;
        OnRequest request;
        std::string machine_bytes;
        run_decimal(c.divide ? DFM_OP_div_num : DFM_OP_sub_num, uint32_t(c.p), a, &b, false, nullptr, &machine_bytes);
        // Must come before the kernel runs: an error left on the request would hide the kernel's
        // own.
        const std::string machine_error = failure(request);

        a_value args[2];
        for (int i = 0; i < 2; i++) {
            val_init(args[i]);
            // The values borrow the operands' buffers. They are not released here, and the counts
            // checked at the end are still expected to be 1.
            val_set_buffer(args[i], i == 0 ? a.b : b.b, 9, uint16_t(c.p));
        }
        a_option_snapshot options{};
        int result_null = 0;
        dfe_eval_context ctx;
        // The context is given the addresses of options and result_null, so both are declared
        // before it and outlive the kernel call.
        dfe_eval_context_init(&ctx, nullptr, heap.owner(), &options, &result_null);
        a_value folded;
        val_init(folded);
        const bool ok = dfe_kernel_run(c.divide ? 38 : 18, args, &ctx, uint32_t(c.p), nullptr, 9, uint16_t(c.p), folded);
        const std::string folded_error = failure(request);
        // A failed or NULL fold gives the same word that run_decimal reports, so the two strings
        // can be compared directly in the error rows as well.
        const std::string folded_bytes =
            ok && !folded.null ? bytes_of(reinterpret_cast<const a_numeric_buffer *>(folded.word0)->payload) : "NULL";
        // Comes after the bytes are copied, since the result's buffer may go with the value.
        val_release(folded);

        // Comparing stored bytes is stricter than comparing text: the count, exponent and digit
        // bytes must match, not just the printed number.
        EXPECT_EQ(folded_bytes, machine_bytes) << what;
        EXPECT_EQ(folded_error, machine_error) << what;
        if (c.internal == 0) {
            EXPECT_EQ(machine_error, "") << what;
            EXPECT_NE(machine_bytes, "NULL") << what;
        } else {
            // Searching backwards from position 0 can match at the start alone, so this tests for
            // the prefix "E534 ".
            EXPECT_EQ(machine_error.rfind("E534 ", 0), 0u) << what << ": " << machine_error;
            EXPECT_NE(machine_error.find(std::to_string(c.internal)), std::string::npos) << what << ": " << machine_error;
            EXPECT_EQ(machine_bytes, "NULL") << what;
        }
        // Neither the machine run nor the fold may keep or lose a reference, in the rows that fail
        // as in those that succeed.
        EXPECT_EQ(a.b->refs, 1u) << what;
        EXPECT_EQ(b.b->refs, 1u) << what;
        a.drop();
        b.drop();
    }
}

}  // namespace
