// Typed comparison opcodes: the edge cases of each type, random pairs of
// every type against the value comparison (IEEE rules for NaNs), BETWEEN at
// its bounds, the value forms over every storage class with NULLs, and the
// signed 64-bit and double forms against SQLite.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/values/compare_convert.h"
#include "engine/values/decimal.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "tests/engine/machine/machine_test_support.h"
#include "tests/support/python_oracle.h"

namespace {

using machine_test::I;
using machine_test::Program;

enum Type { INT32, UINT32, INT64, UINT64, FLOAT, DOUBLE };
const uint16_t kFirst[] = {DFM_OP_pred_eq_Int32, DFM_OP_pred_eq_UInt32, DFM_OP_pred_eq_Int64,
                           DFM_OP_pred_eq_UInt64, DFM_OP_pred_eq_Float, DFM_OP_pred_eq_Double};
const int kClass[] = {5, 6, 7, 8, 10, 11};
// Accept masks of eq, neq, lt, gt, lte, gte.
const uint32_t kMask[] = {2, 5, 4, 1, 6, 3};

struct Cell {
    uint32_t w0, w1;
};

// Runs: push the cells, then one instruction; answers pred.
int32_t run_op(const std::vector<Cell> &cells, uint16_t op, uint32_t operand = 0, bool null_flag = false) {
    Program p;
    if (null_flag) p.emit(I(DFM_OP_set_null));
    for (const Cell &c : cells) p.emit(machine_test::I2(DFM_OP_push_64, 0, c.w0, c.w1));
    p.emit(I(op, operand));
    p.finish(4);
    dfm_RunState s = p.run();
    EXPECT_TRUE(p.stack().empty());
    return s.pred;
}

Cell cell_of(Type t, double x, uint64_t bits) {
    switch (t) {
    case FLOAT: {
        float f = float(x);
        uint32_t w;
        memcpy(&w, &f, 4);
        return {w, 0};
    }
    case DOUBLE: {
        uint64_t b;
        memcpy(&b, &x, 8);
        return {uint32_t(b), uint32_t(b >> 32)};
    }
    case INT32:
    case UINT32: return {uint32_t(bits), 0};
    default: return {uint32_t(bits), uint32_t(bits >> 32)};
    }
}

a_value value_of(Type t, const Cell &c) {
    a_value v;
    val_init(v);
    val_set_data(v, c.w0, c.w1, val_class(kClass[t]).row.default_domain, false);
    return v;
}

bool is_nan(Type t, const Cell &c) {
    if (t == FLOAT) {
        float f;
        memcpy(&f, &c.w0, 4);
        return isnan(f);
    }
    if (t == DOUBLE) {
        uint64_t b = uint64_t(c.w1) << 32 | c.w0;
        double d;
        memcpy(&d, &b, 8);
        return isnan(d);
    }
    return false;
}

// Zeros, signs, infinities, a NaN, the largest and the smallest numbers.
const double kEdges[] = {0.0, -0.0, 1.0, -1.0, std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                         std::numeric_limits<float>::max()};
const uint64_t kIntEdges[] = {0, 1, ~uint64_t(0), uint64_t(1) << 63, (uint64_t(1) << 63) - 1, 0x7FFFFFFF,
                              0x80000000u, 0xFFFFFFFFu};

// A scalar of the storage class as its value holds it: small numbers, the
// edges above (cut to the class's width, sign-extended for the signed
// narrow classes) or any bits.
void scalar_words(int cls, uint64_t r, uint32_t *w0, uint32_t *w1) {
    const int pick = int(r % 4);
    if (cls == 10 || cls == 11) {
        const double d = pick < 2 ? kEdges[(r >> 8) % 10] : double(int64_t(r >> 16) % 9) / 4.0;
        const double x = (r & 0x100000) ? -d : d;
        if (cls == 10) {
            const float f = float(x);
            memcpy(w0, &f, 4);
            *w1 = 0;
        } else {
            uint64_t b;
            memcpy(&b, &x, 8);
            *w0 = uint32_t(b);
            *w1 = uint32_t(b >> 32);
        }
        return;
    }
    uint64_t bits = pick < 2 ? kIntEdges[(r >> 8) % 8] : pick == 2 ? (r >> 40) % 5 : r >> 3;
    switch (cls) {
    case 1: bits &= 1; break;
    case 2: bits &= 0xFF; break;
    case 3: bits = uint64_t(int64_t(int16_t(bits))); break;
    case 4: bits &= 0xFFFF; break;
    case 5: bits = uint64_t(int64_t(int32_t(bits))); break;
    case 6: bits &= 0xFFFFFFFFu; break;
    default: break;
    }
    *w0 = uint32_t(bits);
    *w1 = cls <= 6 ? 0 : uint32_t(bits >> 32);
}

TEST(CompareOps, EdgeCases) {
    const uint32_t m1 = 0xFFFFFFFFu;
    EXPECT_EQ(run_op({{m1, 0}, {0, 0}}, DFM_OP_pred_lt_Int32), 1);
    EXPECT_EQ(run_op({{m1, 0}, {0, 0}}, DFM_OP_pred_lt_UInt32), 0);
    EXPECT_EQ(run_op({{0, 0x80000000u}, {1, 0}}, DFM_OP_pred_gt_UInt64), 1);
    EXPECT_EQ(run_op({{0, 0x80000000u}, {1, 0}}, DFM_OP_pred_gt_Int64), 0);
    const Cell nan = cell_of(DOUBLE, std::numeric_limits<double>::quiet_NaN(), 0);
    const Cell one = cell_of(DOUBLE, 1.0, 0);
    EXPECT_EQ(run_op({nan, one}, DFM_OP_pred_neq_Double), 1);
    EXPECT_EQ(run_op({nan, nan}, DFM_OP_pred_eq_Double), 0);
    EXPECT_EQ(run_op({cell_of(DOUBLE, -0.0, 0), cell_of(DOUBLE, 0.0, 0)}, DFM_OP_pred_eq_Double), 1);
    EXPECT_EQ(run_op({cell_of(FLOAT, -0.0, 0), cell_of(FLOAT, 0.0, 0)}, DFM_OP_pred_lt_Float), 0);
    EXPECT_EQ(run_op({{5, 0}, {5, 0}, {10, 0}}, DFM_OP_pred_btw_Int32, 3), 1);
    EXPECT_EQ(run_op({{5, 0}, {5, 0}, {10, 0}}, DFM_OP_pred_btw_Int32, 1), 0);
    EXPECT_EQ(run_op({{10, 0}, {5, 0}, {10, 0}}, DFM_OP_pred_btw_Int32, 2), 0);
    EXPECT_EQ(run_op({{10, 0}, {5, 0}, {10, 0}}, DFM_OP_pred_btw_Int32, 1), 1);
    for (double v : {0.0, 5.0, 7.5, 10.0, 20.0})
        EXPECT_EQ(run_op({cell_of(DOUBLE, v, 0), cell_of(DOUBLE, 10, 0), cell_of(DOUBLE, 5, 0)}, DFM_OP_pred_btw_Double, 3), 0);
    EXPECT_EQ(run_op({nan, cell_of(DOUBLE, -1e300, 0), cell_of(DOUBLE, 1e300, 0)}, DFM_OP_pred_btw_Double, 3), 0);
    // Typed forms leave the null indicator alone and never answer UNKNOWN.
    EXPECT_EQ(run_op({{1, 0}, {1, 0}}, DFM_OP_pred_eq_Int32, 0, true), 1);
}

// Random pairs (with the extremes, zeros and NaNs mixed in): every typed
// opcode agrees with val_compare under its mask, and with IEEE for NaNs.
TEST(CompareOps, TypedFormsAgreeWithTheValueComparison) {
    std::mt19937_64 rng(75);
    const double *edges = kEdges;
    const uint64_t *int_edges = kIntEdges;
    for (int t = INT32; t <= DOUBLE; t++) {
        SCOPED_TRACE(t);
        for (int n = 0; n < 300; n++) {
            Cell c[3];
            for (Cell &x : c) {
                const uint64_t r = rng();
                const int pick = int(r % 8);
                if (t >= FLOAT) {
                    const double d = pick < 3 ? edges[(r >> 8) % 10]
                                              : (pick < 6 ? double(int64_t(r >> 16) % 1000) / 8.0 : ldexp(double(r >> 11), int(r % 200) - 100));
                    x = cell_of(Type(t), (r & 0x100000) ? -d : d, 0);
                } else {
                    x = cell_of(Type(t), 0, pick < 3 ? int_edges[(r >> 8) % 8] : pick < 6 ? (r >> 40) % 5 : r);
                }
            }
            a_value a = value_of(Type(t), c[0]), b = value_of(Type(t), c[1]), u = value_of(Type(t), c[2]);
            const bool nan = is_nan(Type(t), c[0]) || is_nan(Type(t), c[1]);
            const int outcome = val_compare(a, b);
            for (int op = 0; op < 6; op++) {
                const int32_t want = nan ? (op == 1 ? 1 : 0) : (kMask[op] & uint32_t(outcome)) != 0;
                EXPECT_EQ(run_op({c[0], c[1]}, uint16_t(kFirst[t] + op)), want) << "op " << op << " n " << n;
            }
            // BETWEEN a AND u with every inclusiveness.
            const bool nan3 = nan || is_nan(Type(t), c[2]);
            const int upper = val_compare(b, u);
            for (uint32_t bits = 0; bits < 4; bits++) {
                const int lo = val_compare(b, a);  // value b against lower a
                const bool above = (bits & 2) ? (lo & 3) != 0 : lo == 1;
                const bool below = (bits & 1) ? (upper & 6) != 0 : upper == 4;
                const int32_t want = !nan3 && above && below;
                EXPECT_EQ(run_op({c[1], c[0], c[2]}, uint16_t(kFirst[t] + 6), bits), want) << "btw " << bits;
            }
        }
    }
}

// The value forms over every storage class (numbers with their edges: NaN,
// -0.0, infinities, the extremes of each width): NULL answers UNKNOWN
// whatever the mask and gives strings back at once; otherwise val_compare
// decides.
TEST(CompareOps, ValueFormsOverEveryClass) {
    value_test::RequestHeap heap;
    std::mt19937 rng(7);
    for (int cls = 1; cls <= 21; cls++) {
        SCOPED_TRACE(cls);
        const int domain = val_class(cls).row.default_domain;
        const int owner = val_class(cls).row.default_owner;
        for (int n = 0; n < 40; n++) {
            a_value v[3];
            for (a_value &x : v) {
                val_init(x);
                const uint32_t r = rng() % 4;
                if (owner == VAL_OWNER_STRING) {
                    const std::string s(r, char('a' + rng() % 3));
                    ASSERT_TRUE(val_set_bytes(x, domain, heap.owner(), reinterpret_cast<const uint8_t *>(s.data()), uint32_t(s.size())));
                } else if (owner == VAL_OWNER_BUFFER) {
                    uint8_t packed[32];
                    const std::string text = std::to_string(int(rng() % 7) - 3) + "." + std::to_string(rng() % 10);
                    ASSERT_TRUE(dec_from_text(text.c_str(), 0, packed, 30, nullptr));
                    a_numeric_buffer *nb = eval_new_numeric_buffer(heap.owner(), packed[0] + 2);
                    memcpy(nb->payload, packed, size_t(packed[0]) + 2);
                    val_set_buffer(x, nb, domain, 0);
                } else {
                    uint32_t w0, w1;
                    scalar_words(cls, uint64_t(rng()) << 32 | rng(), &w0, &w1);
                    val_set_data(x, w0, w1, domain, false);
                }
            }
            for (bool null_flag : {false, true}) {
                for (uint32_t mask = 1; mask < 8; mask++) {
                    Program p;
                    if (null_flag) p.emit(I(DFM_OP_set_null));
                    p.emit(I(DFM_OP_pred_cmp_val, uint32_t(cls) | mask << 16));
                    p.finish(4);
                    p.m->valueStack->PushValue(v[0]);
                    p.m->valueStack->PushValue(v[1]);
                    dfm_RunState s = p.run();
                    EXPECT_TRUE(p.stack().empty());
                    const int32_t want = null_flag ? -1 : (mask & uint32_t(val_compare(v[0], v[1]))) != 0;
                    EXPECT_EQ(s.pred, want) << mask;
                    // BETWEEN v0 AND ... : lower mask 3 (>=), upper mask 6 (<=).
                    Program q;
                    if (null_flag) q.emit(I(DFM_OP_set_null));
                    q.emit(I(DFM_OP_pred_btw_val, uint32_t(cls) | 6u << 16 | 3u << 24));
                    q.finish(4);
                    q.m->valueStack->PushValue(v[0]);
                    q.m->valueStack->PushValue(v[1]);
                    q.m->valueStack->PushValue(v[2]);
                    dfm_RunState t = q.run();
                    const int lo = val_compare(v[0], v[1]), hi = val_compare(v[0], v[2]);
                    const int32_t want_btw = null_flag ? -1 : ((lo & 3) != 0 && (hi & 6) != 0);
                    EXPECT_EQ(t.pred, want_btw);
                }
            }
            // The values still hold their one reference: every pushed copy
            // was given back.
            for (a_value &x : v) {
                if (a_string *s = val_string(x)) {
                    EXPECT_EQ(s->refs, 1u);
                }
                if (x.owner == VAL_OWNER_BUFFER) {
                    EXPECT_EQ(reinterpret_cast<a_numeric_buffer *>(x.word0)->refs, 1u);
                }
                val_release(x);
            }
        }
    }
}

// Signed 64-bit and double comparisons and BETWEEN against SQLite.
const char *const kSqlite = R"PY(
import sqlite3, sys
db = sqlite3.connect(":memory:")
with open(sys.argv[2], "w") as out:
    for line in open(sys.argv[1]).read().splitlines():
        expr, ours = line.split("\t")
        v = db.execute("SELECT " + expr).fetchone()[0]
        want = "NULL" if v is None else str(int(v))
        out.write("ok\n" if want == ours else "%s: sqlite %s, ours %s\n" % (expr, want, ours))
)PY";

TEST(CompareOps, IntegersAndDoublesAgreeWithSqlite) {
    std::mt19937_64 rng(11);
    const char *ops[] = {"=", "<>", "<", ">", "<=", ">="};
    std::vector<std::string> lines;
    const int64_t ints[] = {0, 1, -1, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min() + 1,
                            2147483647, -2147483648LL, 5, 10};
    for (int n = 0; n < 120; n++) {
        const int64_t a = n % 2 ? ints[rng() % 9] : int64_t(rng() % 21) - 10;
        const int64_t b = n % 3 ? ints[rng() % 9] : int64_t(rng() % 21) - 10;
        const int64_t c = int64_t(rng() % 21) - 10;
        const Cell ca = cell_of(INT64, 0, uint64_t(a)), cb = cell_of(INT64, 0, uint64_t(b)), cc = cell_of(INT64, 0, uint64_t(c));
        for (int op = 0; op < 6; op++) {
            lines.push_back(std::to_string(a) + " " + ops[op] + " " + std::to_string(b) + "\t" +
                            std::to_string(run_op({ca, cb}, uint16_t(DFM_OP_pred_eq_Int64 + op))));
        }
        lines.push_back(std::to_string(a) + " BETWEEN " + std::to_string(b) + " AND " + std::to_string(c) + "\t" +
                        std::to_string(run_op({ca, cb, cc}, DFM_OP_pred_btw_Int64, 3)));
        const double x = double(int64_t(rng() % 2001) - 1000) / 4.0, y = n % 4 ? double(int64_t(rng() % 2001) - 1000) / 4.0 : x;
        char text[128];
        for (int op = 0; op < 6; op++) {
            snprintf(text, sizeof text, "%.17g %s %.17g", x, ops[op], y);
            lines.push_back(std::string(text) + "\t" +
                            std::to_string(run_op({cell_of(DOUBLE, x, 0), cell_of(DOUBLE, y, 0)}, uint16_t(DFM_OP_pred_eq_Double + op))));
        }
        snprintf(text, sizeof text, "%.17g BETWEEN %.17g AND %.17g", x, y, y + 1.0);
        lines.push_back(std::string(text) + "\t" +
                        std::to_string(run_op({cell_of(DOUBLE, x, 0), cell_of(DOUBLE, y, 0), cell_of(DOUBLE, y + 1.0, 0)},
                                              DFM_OP_pred_btw_Double, 3)));
    }
    expect_oracle_agrees(kSqlite, lines);
}

}  // namespace
