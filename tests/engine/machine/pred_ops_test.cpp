// Stored predicate comparisons and the predicate register: a table of
// constant-form cases over every storage type (signedness, word order, NULLs,
// NaN), fetched comparands (a NULL comparand is UNKNOWN, never its stale
// words), the one NaN rule shared with the typed comparisons on random
// pairs, pred_null_opt, and pred_and / pred_or against SQLite's AND and OR.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "engine/machine/dfm_family_ops.h"
#include "engine/values/decimal.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "tests/engine/machine/machine_test_support.h"
#include "tests/support/python_oracle.h"

namespace {

using machine_test::I;
using machine_test::I2;
using machine_test::Instr;
using machine_test::Program;

uint64_t dbits(double d) {
    uint64_t b;
    memcpy(&b, &d, 8);
    return b;
}
uint32_t fbits(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

// A program whose result row holds the stored value in column 0 and whose
// dest stands after it, as after a read to the destination.
struct StoredRow {
    Program p;
    explicit StoredRow(const a_value &stored) {
        dfv_RowValues *row = dfv_RowValues::New(p.heap.owner(), 2);
        row->SetValue(0, stored);
        p.m->resultRow = row;
        p.emit(I(DFM_OP_set_dest, 1));
    }
    // Runs; answers whether the row passed and checks postIndex.
    bool run() {
        p.finish(4);
        p.m->postIndex = 0;
        const dfm_RunState s = p.run();
        const bool passed = (s.runFlags & RF_ACCEPT) != 0;
        EXPECT_EQ(p.m->postIndex, passed ? 1u : 0u);
        return passed;
    }
};

a_value inline_of(int domain, uint64_t bits, bool null = false) {
    a_value v;
    val_init(v);
    val_set_data(v, uint32_t(bits), uint32_t(bits >> 32), domain, null);
    return v;
}

struct ConstCase {
    const char *what;
    uint16_t op;
    int domain;
    uint64_t stored;
    bool stored_null;
    uint64_t constant;
    uint16_t mask;
    bool passes;
};

// Constant slots: 4-byte types in the operand, the others in the extra slot.
Instr const_instr(uint16_t op, uint16_t mask, uint64_t constant) {
    if (dfm_slotCount(op) == 1) return I(op, uint32_t(constant), mask);
    return {dfm_slot(op, mask, 0), dfm_words(uint32_t(constant), uint32_t(constant >> 32))};
}

TEST(PredOps, StoredConstantComparisons) {
    const uint64_t ts_a = 100ull << 32 | 7, ts_b = 5ull << 32 | 8;  // first word 7 < 8
    const uint64_t rid_a = (1ull << 16 | 2) << 32 | 900;            // slot 1, dbspace 2, page 900
    const uint64_t rid_b = (9ull << 16 | 1) << 32 | 901;            // dbspace 1 sorts first
    const ConstCase cases[] = {
        {"int32 <= 10 with 10", DFM_OP_store_pred_cmp_const_Int32, 5, 10, false, 10, 6, true},
        {"int32 <= 10 with 11", DFM_OP_store_pred_cmp_const_Int32, 5, 11, false, 10, 6, false},
        {"int32 signed", DFM_OP_store_pred_cmp_const_Int32, 5, 0xFFFFFFFFu, false, 1, 4, true},
        {"uint32 unsigned", DFM_OP_store_pred_cmp_const_UInt32, 6, 0xFFFFFFFFu, false, 1, 1, true},
        {"int16 negative", DFM_OP_store_pred_cmp_const_Int16, 3, uint32_t(-5), false, uint32_t(-4), 4, true},
        {"bit equal", DFM_OP_store_pred_cmp_const_Bit, 1, 1, false, 1, 2, true},
        {"byte <>", DFM_OP_store_pred_cmp_const_Byte, 2, 200, false, 200, 5, false},
        {"uint16", DFM_OP_store_pred_cmp_const_UInt16, 4, 65535, false, 1, 1, true},
        {"int64 high bit", DFM_OP_store_pred_cmp_const_Int64, 7, 1ull << 63, false, 1, 4, true},
        {"uint64 high bit", DFM_OP_store_pred_cmp_const_UInt64, 8, 1ull << 63, false, 1, 1, true},
        {"date unsigned", DFM_OP_store_pred_cmp_const_Date, 26, 0x80000000u, false, 1, 1, true},
        {"timestamp first word first", DFM_OP_store_pred_cmp_const_Timestamp, 27, ts_a, false, ts_b, 4, true},
        {"time second word", DFM_OP_store_pred_cmp_const_Time, 25, 7ull << 32 | 3, false, 8ull << 32 | 3, 4, true},
        {"rid dbspace first", DFM_OP_store_pred_cmp_const_RID, 29, rid_a, false, rid_b, 1, true},
        {"rid slot last", DFM_OP_store_pred_cmp_const_RID, 29, rid_a, false, (2ull << 16 | 2) << 32 | 900, 4, true},
        {"double -0.0 = 0.0", DFM_OP_store_pred_cmp_const_Double, 12, dbits(-0.0), false, dbits(0.0), 2, true},
        {"double <", DFM_OP_store_pred_cmp_const_Double, 12, dbits(-1e300), false, dbits(1e-300), 4, true},
        {"float >", DFM_OP_store_pred_cmp_const_Float, 11, fbits(2.5f), false, fbits(2.25f), 1, true},
        // A stored NULL is UNKNOWN: rejected whatever the mask.
        {"NULL with mask 7", DFM_OP_store_pred_cmp_const_Int32, 5, 0, true, 0, 7, false},
        {"NULL double", DFM_OP_store_pred_cmp_const_Double, 12, 0, true, 0, 5, false},
        // NaN is unordered: only <> holds (as pred_neq_Float has it).
        {"float NaN <", DFM_OP_store_pred_cmp_const_Float, 11, fbits(NAN), false, fbits(1.0f), 4, false},
        {"float NaN =", DFM_OP_store_pred_cmp_const_Float, 11, fbits(NAN), false, fbits(NAN), 2, false},
        {"float NaN >", DFM_OP_store_pred_cmp_const_Float, 11, fbits(NAN), false, fbits(1.0f), 1, false},
        {"float NaN <>", DFM_OP_store_pred_cmp_const_Float, 11, fbits(NAN), false, fbits(1.0f), 5, true},
        {"double NaN <=", DFM_OP_store_pred_cmp_const_Double, 12, dbits(1.0), false, dbits(NAN), 6, false},
        {"double NaN >=", DFM_OP_store_pred_cmp_const_Double, 12, dbits(NAN), false, dbits(1.0), 3, false},
        {"double NaN <>", DFM_OP_store_pred_cmp_const_Double, 12, dbits(1.0), false, dbits(NAN), 5, true},
    };
    for (const ConstCase &c : cases) {
        StoredRow r(inline_of(c.domain, c.stored, c.stored_null));
        r.p.emit(const_instr(c.op, c.mask, c.constant));
        EXPECT_EQ(r.run(), c.passes) << c.what;
    }
}

TEST(PredOps, StoredStringsAndDecimals) {
    value_test::RequestHeap heap;
    auto str = [&heap](const char *t) {
        return dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(t), uint32_t(strlen(t)), heap.owner());
    };
    auto num = [&heap](const char *t) {
        a_numeric_buffer *b = eval_new_numeric_buffer(heap.owner(), dec_buffer_size(20));
        EXPECT_TRUE(dec_from_text(t, 0, b->payload, 20, nullptr));
        return b;
    };
    struct Case {
        const char *stored, *constant;
        uint16_t mask;
        bool passes;
    } strings[] = {{"abc", "abd", 4, true}, {"abc", "abc", 2, true}, {"b", "abc", 1, true}, {"abc", "abc", 5, false}},
      numbers[] = {{"12.5", "12.50", 2, true}, {"-3", "2", 4, true}, {"100", "99.99", 6, false}, {"0", "-0.001", 1, true}};
    for (const Case &c : strings) {
        a_value v;
        val_init(v);
        val_set_string(v, str(c.stored), 15);  // varchar: the database collation
        StoredRow r(v);
        val_release(v);
        a_string *k = str(c.constant);  // the code holds this reference
        r.p.emit(Instr{dfm_slot(DFM_OP_store_pred_cmp_const_Str, c.mask, 0), dfm_words(uint32_t(uintptr_t(k)), 0)});
        EXPECT_EQ(r.run(), c.passes) << c.stored << " " << c.constant << " " << c.mask;
    }
    for (const Case &c : numbers) {
        a_value v;
        val_init(v);
        val_set_buffer(v, num(c.stored), 9, 30);
        StoredRow r(v);
        val_release(v);
        a_numeric_buffer *k = num(c.constant);
        r.p.emit(Instr{dfm_slot(DFM_OP_store_pred_cmp_const_Numeric, c.mask, 0), dfm_words(uint32_t(uintptr_t(k)), 0)});
        EXPECT_EQ(r.run(), c.passes) << c.stored << " " << c.constant << " " << c.mask;
    }
}

// A fetched comparand that is NULL makes the comparison UNKNOWN, even when
// its data words equal the stored value; a present one compares.
TEST(PredOps, FetchedComparandsAndNullComparands) {
    for (bool comparand_null : {false, true}) {
        for (uint16_t mask : {2, 6, 7}) {
            a_value comparand = inline_of(5, 0, comparand_null);  // c = :h with h NULL, data words 0
            StoredRow r(inline_of(5, 0));
            const uint32_t code = DFV_SOURCE_VALUE << 20;
            r.p.emit(Instr{dfm_slot(DFM_OP_store_pred_cmp_Int32, mask, code), dfm_words(uint32_t(uintptr_t(&comparand)), 0)});
            EXPECT_EQ(r.run(), !comparand_null) << comparand_null << " " << mask;
        }
    }
    // A row's column as the comparand (source kind 1).
    value_test::RequestHeap heap;
    dfv_RowValues *source = dfv_RowValues::New(heap.owner(), 3);
    source->SetValue(2, inline_of(7, 41));
    StoredRow r(inline_of(7, 42));
    r.p.emit(Instr{dfm_slot(DFM_OP_store_pred_cmp_Int64, 1, DFV_SOURCE_ROW << 20 | 2), dfm_words(uint32_t(uintptr_t(source)), 0)});
    EXPECT_TRUE(r.run());
    delete source;
}

// The same comparison, pushed into the scan as a stored predicate or run as a
// typed comparison in a program, accepts the same rows: random doubles and
// floats with NaNs, infinities and signed zeros, every relation.
TEST(PredOps, StoredAndTypedComparisonsShareOneNanRule) {
    std::mt19937 rng(76);
    const double specials[] = {NAN, -NAN, INFINITY, -INFINITY, 0.0, -0.0, 1.0, -1.0, 1e308, 5e-324};
    const uint16_t masks[] = {2, 5, 4, 1, 6, 3};  // eq neq lt gt lte gte
    const uint16_t typed_double[] = {DFM_OP_pred_eq_Double, DFM_OP_pred_neq_Double, DFM_OP_pred_lt_Double,
                                     DFM_OP_pred_gt_Double, DFM_OP_pred_lte_Double, DFM_OP_pred_gte_Double};
    const uint16_t typed_float[] = {DFM_OP_pred_eq_Float, DFM_OP_pred_neq_Float, DFM_OP_pred_lt_Float,
                                    DFM_OP_pred_gt_Float, DFM_OP_pred_lte_Float, DFM_OP_pred_gte_Float};
    for (int n = 0; n < 150; n++) {
        const double a = specials[rng() % 10], b = n % 3 ? specials[rng() % 10] : double(int(rng() % 5) - 2);
        for (int m = 0; m < 6; m++) {
            for (bool single : {false, true}) {
                const uint64_t wa = single ? fbits(float(a)) : dbits(a), wb = single ? fbits(float(b)) : dbits(b);
                Program typed;
                typed.emit({I2(DFM_OP_push_64, 0, uint32_t(wa), uint32_t(wa >> 32)),
                            I2(DFM_OP_push_64, 0, uint32_t(wb), uint32_t(wb >> 32)),
                            I(single ? typed_float[m] : typed_double[m])});
                typed.finish(4);
                const int32_t pred = typed.run().pred;
                StoredRow r(inline_of(single ? 11 : 12, wa));
                r.p.emit(const_instr(single ? DFM_OP_store_pred_cmp_const_Float : DFM_OP_store_pred_cmp_const_Double,
                                     masks[m], wb));
                EXPECT_EQ(r.run(), pred == 1) << a << " " << b << " mask " << masks[m] << (single ? " float" : " double");
            }
        }
    }
}

TEST(PredOps, NullTestRejectsByTheColumnsNullness) {
    for (bool null : {false, true}) {
        for (uint16_t rejecting : {0, 1}) {
            a_value column = inline_of(5, 3, null);
            Program p;
            p.emit(Instr{dfm_slot(DFM_OP_pred_null_opt, rejecting, DFV_SOURCE_VALUE << 20),
                         dfm_words(uint32_t(uintptr_t(&column)), 0)});
            p.finish(4);
            p.m->postIndex = 0;
            const dfm_RunState s = p.run();
            EXPECT_EQ((s.runFlags & RF_ACCEPT) != 0, null != (rejecting != 0)) << null << rejecting;
            EXPECT_EQ(p.m->postIndex, 0u);  // passing does not count
        }
    }
    // pred_null reads the null indicator.
    Program p;
    p.emit({I(DFM_OP_set_null), I(DFM_OP_pred_null), I(DFM_OP_pred_store_result), I(DFM_OP_unset_null),
            I(DFM_OP_pred_null)});
    p.finish(4);
    const dfm_RunState s = p.run();
    EXPECT_EQ(s.pred, 0);
    EXPECT_EQ(p.stack(), std::vector<uint32_t>{1});
    p.clear_stack();
}

// pred_store_result saves the earlier operand; pred_and / pred_or combine it
// with the register: SQLite's AND and OR over TRUE, FALSE and NULL.
TEST(PredOps, AndOrAgreeWithSqlite) {
    const uint16_t set[] = {DFM_OP_pred_set_true, DFM_OP_pred_set_false, DFM_OP_pred_set_unknown};
    const char *sql[] = {"1", "0", "NULL"};
    std::vector<std::string> lines;
    for (int x = 0; x < 3; x++) {
        for (int y = 0; y < 3; y++) {
            for (int op = 0; op < 2; op++) {
                Program p;
                p.emit({I(set[x]), I(DFM_OP_pred_store_result), I(set[y]), I(op == 0 ? DFM_OP_pred_and : DFM_OP_pred_or)});
                p.finish(4);
                const dfm_RunState s = p.run();
                EXPECT_TRUE(p.stack().empty());
                const std::string ours = s.pred == -1 ? "NULL" : std::to_string(s.pred);
                lines.push_back(std::string("(") + sql[x] + (op == 0 ? " AND " : " OR ") + sql[y] + ")\t" + ours);
            }
        }
    }
    const std::string script = R"PY(
import sqlite3, sys
db = sqlite3.connect(":memory:")
with open(sys.argv[2], "w") as out:
    for line in open(sys.argv[1]).read().splitlines():
        expr, ours = line.split("\t")
        v = db.execute("SELECT " + expr).fetchone()[0]
        want = "NULL" if v is None else str(int(v))
        out.write("ok\n" if want == ours else "%s: sqlite %s, ours %s\n" % (expr, want, ours))
)PY";
    expect_oracle_agrees(script, lines);
}

}  // namespace
