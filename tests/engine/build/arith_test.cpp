// Arithmetic and bitwise expressions: result types as a table (overload
// rows, precision and scale rules with the clamp, routing of + and - to the
// string and date built-ins), the checked codes and nullability under the
// options, unary minus and the -32768 boundary, folding through the builder,
// decimal folding against python3's decimal module, and the value path
// (evaluation from the parse tree) giving what the built node gives.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "engine/build/dfe_eval_kernels.h"
#include "engine/build/dfe_evaluate.h"
#include "engine/build/option_snapshot.h"
#include "engine/expr/dfe_arith.h"
#include "engine/expr/dfe_const.h"
#include "engine/values/decimal.h"
#include "engine/values/value.h"
#include "tests/engine/build/build_support.h"
#include "tests/engine/build/builtin_standins.h"
#include "tests/support/python_oracle.h"

namespace {

// For a numeric value word0 is a pointer to its buffer, so this must be called only on non-null
// values of class 9. A failed conversion gives a question mark, which no expected decimal text
// equals.
std::string decimal_text(const a_value &v) {
    char out[300];
    const uint8_t *d = reinterpret_cast<const a_numeric_buffer *>(v.word0)->payload;
    return dec_to_text(d, out, 290) > 0 ? std::string(out) : std::string("?");
}

// A constant of a domain code (a small value of the type; numeric from
// its text with the given precision and scale).
dfe_Base *typed_constant(Build &b, int code, int p = 0, int s = 0, const char *text = "1") {
    // Three routes by class: numerics are packed from the text, strings are parsed as a quoted
    // literal, and everything else is stored inline as the value 1. The last route ignores the
    // text argument, so asking for "2" changes only numeric and string operands.
    a_value v;
    val_init(v);
    if (dtype_class_of(code) == 9) {
        uint8_t packed[DEC_MAX_BYTES + 2];
        EXPECT_TRUE(dec_from_text_exact(text, strlen(text), packed, 60)) << text;
        return b.builder.BuildConstAPNum(packed, p, s);
    }
    if (dtype_class(dtype_class_of(code)).representation == DTYPE_STRING) {
        // The text is put between quotes unescaped, so it must not contain a quote itself.
        Parsed lit(std::string("'") + text + "'");
        dfe_Base *c = b.builder.BuildExpr(lit.node());
        return c;
    }
    val_set_data(v, 1, 0, code, false);
    a_dfe_domain d;
    dfe_domain_init_with_options(&d, b.builder.Options(), code, -1, 0, 0);
    return b.builder.MakeConstant(v, &d, true);
}

// Writes straight into the connection's options. The tests call it before they construct Build, so
// that the builder works under the chosen setting from the start.
void set_option(OnRequest &rq, int entry, uint32_t value) {
    opt_set(&rq.conn.options, 2 * optsnap_option_row(entry), value);
}

TEST(ArithmeticTypes, ResultTypesAsATable) {
    OnRequest rq;
    set_option(rq, OPTSNAP_ANSI_INTEGER_OVERFLOW, 0);  // the rows' own codes
    Build b(&rq.conn);
    b.heap->noFolding = true;  // the nodes themselves, not their values
    // These descriptors supply the built-ins that + and - are routed to for strings and dates.
    // They exist only within this test; the following test relies on the string one being absent.
    StandinBuiltin concat("string", 192, dfe_BuiltinFunction::Create, 16, 2);
    StandinBuiltin dadd("datetime_add", 239, dfe_BuiltinFunction::Create, 27, 2);
    StandinBuiltin dsub("datetime_sub", 240, dfe_BuiltinFunction::Create, 5, 2);
    struct Operand {
        int code, p, s;
    };
    // Precision and scale matter only for the numeric operands; the other codes carry zeros.
    const Operand smallint{3, 0, 0}, tinyint{2, 0, 0}, uint{6, 0, 0}, ubig{8, 0, 0}, integer{5, 0, 0},
        big{7, 0, 0}, dbl{12, 0, 0}, dec30{9, 30, 6}, dec52{9, 5, 2}, dec31{9, 3, 1}, date{26, 0, 0}, time{25, 0, 0},
        ts{27, 0, 0}, str{15, 0, 0}, usmall{4, 0, 0}, flt{11, 0, 0};
    // Operator types 2, 3, 4 and 5 are add, subtract, multiply and divide. An opcode of -1 limits
    // the row to the node kind, and a zero p or builtin skips that check. For numeric(5,2) with
    // numeric(3,1), a sum has scale max(2,1) = 2 and precision 2 + max(3,2) + 1 = 6; a product has
    // 5 + 3 = 8 and 2 + 1 = 3; a quotient has scale 2 + 3 - 1 + 1 = 5 and precision 5 + 3 + 1 = 9.
    // Adding two numeric(30,6) gives precision 31, which is clamped back to 30.
    const struct {
        Operand a, b;
        int type;  // parse-node type of the operator
        int kind, domain, opcode;
        int p = 0, s = 0;  // for numeric results
        int builtin = 0;
    } cases[] = {
        {smallint, smallint, 4, DFE_KIND_Mul, 5, 29},
        {smallint, smallint, 2, DFE_KIND_Add, 3, 9},
        {smallint, smallint, 3, DFE_KIND_Sub, 3, 19},
        {smallint, smallint, 5, DFE_KIND_Div, 3, 39},
        {tinyint, tinyint, 3, DFE_KIND_Sub, 3, 20},
        {tinyint, tinyint, 2, DFE_KIND_Add, 4, 10},
        {uint, uint, 3, DFE_KIND_Sub, 7, 15},
        {uint, uint, 2, DFE_KIND_Add, 6, 3},
        {usmall, usmall, 3, DFE_KIND_Sub, 5, 13},
        {usmall, smallint, 2, DFE_KIND_Add, 5, 2},
        {uint, integer, 4, DFE_KIND_Mul, 7, 24},
        // No row of its own: widened to numeric, each operand cast to the
        // canonical numeric domain (the options' 30, 6).
        {ubig, ubig, 3, DFE_KIND_Sub, 9, 18, 30, 6},
        {integer, integer, 2, DFE_KIND_Add, 5, 2},
        {integer, big, 2, DFE_KIND_Add, 7, 4},
        {integer, dbl, 4, DFE_KIND_Mul, 12, 27},
        {flt, flt, 5, DFE_KIND_Div, 11, 36},
        {dec30, dbl, 2, DFE_KIND_Add, 12, 7},
        {dec30, dec30, 4, DFE_KIND_Mul, 9, 28, 30, 6},
        {dec30, dec30, 2, DFE_KIND_Add, 9, 8, 30, 6},
        {dec52, dec31, 2, DFE_KIND_Add, 9, 8, 6, 2},
        {dec52, dec31, 3, DFE_KIND_Sub, 9, 18, 6, 2},
        {dec52, dec31, 4, DFE_KIND_Mul, 9, 28, 8, 3},
        {dec52, dec31, 5, DFE_KIND_Div, 9, 38, 9, 5},
        {dec52, integer, 2, DFE_KIND_Add, 9, 8, 30, 6},  // the int operand is cast to numeric(30, 6)
        {date, integer, 2, DFE_KIND_BuiltinFunction, 27, 290, 0, 0, 239},
        {integer, date, 2, DFE_KIND_BuiltinFunction, 27, 290, 0, 0, 239},
        {ts, time, 2, DFE_KIND_Add, 0, -1},
        {time, ts, 2, DFE_KIND_Add, 0, -1},
        {date, date, 3, DFE_KIND_BuiltinFunction, 5, 290, 0, 0, 240},
        {date, time, 3, DFE_KIND_Sub, 0, -1},
        {str, str, 2, DFE_KIND_BuiltinFunction, 16, 290, 0, 0, 192},
    };
    for (const auto &c : cases) {
        dfe_Base *l = typed_constant(b, c.a.code, c.a.p, c.a.s);
        dfe_Base *r = typed_constant(b, c.b.code, c.b.p, c.b.s, "2");
        const std::string what = std::to_string(c.a.code) + " op" + std::to_string(c.type) + " " +
                                 std::to_string(c.b.code);
        dfe_Base *n = b.builder.BuildOperator(l, r, c.type);
        ASSERT_NE(n, nullptr) << what;
        ASSERT_FALSE(err_pending()) << what << ": " << error_text(rq);
        EXPECT_EQ(n->GetKind(), c.kind) << what;
        if (c.opcode >= 0) {
            EXPECT_EQ(n->domain.domain(), c.domain) << what;
            EXPECT_EQ(n->GetOpcode(), uint32_t(c.opcode)) << what;
        }
        if (c.p != 0) {
            EXPECT_EQ(n->domain.precision(), c.p) << what;
            EXPECT_EQ(n->domain.scale(), c.s) << what;
        }
        if (c.builtin != 0) {
            ASSERT_NE(n->meta, nullptr);
            EXPECT_EQ(n->meta->id, c.builtin) << what;
        }
        // Only numeric results are checked here: both children must have class 9, so integer
        // operands such as the two of code 8 must have been wrapped in casts. Built-in calls and
        // rows without an opcode are left out.
        if (c.kind != DFE_KIND_BuiltinFunction && c.opcode >= 0) {
            // Operands reach the kernel in the row's class.
            const int row_class = dtype_class_of(c.domain) == 9 ? 9 : -1;
            if (row_class == 9) {
                EXPECT_EQ(n->Child(0)->domain.storage_class(), 9) << what;
                EXPECT_EQ(n->Child(1)->domain.storage_class(), 9) << what;
            }
        }
    }
    // The unclamped product of two DEC(30,6) is (60,12); 'a' + 'b' derives
    // the concatenation domain, 'a' * 'b' the domain its build gives.
    a_dfe_domain d;
    dfe_domain_init(&d, 9, 0, 0, 0);
    // Folding is switched back on because the '2' * '3' case below reads a constant value from the
    // built node.
    b.heap->noFolding = false;
    {
        Parsed p("'a' + 'b'");
        // DeriveDomain works from the parse tree without building a node, so its answer has to
        // match the domain that BuildExpr produces for the same text.
        ASSERT_TRUE(b.builder.DeriveDomain(p.node(), d));
        EXPECT_EQ(d.domain(), 16);
        dfe_Base *n = b.builder.BuildExpr(p.node());
        ASSERT_FALSE(err_pending()) << error_text(rq);
        EXPECT_TRUE(n->IsBuiltin(192));
    }
    {
        Parsed p("'2' * '3'");
        ASSERT_TRUE(b.builder.DeriveDomain(p.node(), d));
        EXPECT_EQ(d.storage_class(), 9);
        dfe_Base *n = b.builder.BuildExpr(p.node());
        ASSERT_FALSE(err_pending()) << error_text(rq);
        EXPECT_EQ(n->domain.storage_class(), 9);
        a_value v;
        val_init(v);
        ASSERT_TRUE(n->GetConstantValue(v));
        // Compared as a number because the count of decimals in the text is not the point here; 6
        // is exact in a double.
        EXPECT_EQ(std::stod(decimal_text(v)), 6.0) << decimal_text(v);
        val_release(v);
    }
}

// Without the string built-in's descriptor 'a' + 'b' has nothing to build
// it: 634 naming the expression.
TEST(ArithmeticTypes, RoutingWithoutTheBuiltinNamesTheExpression) {
    OnRequest rq;
    Build b(&rq.conn);
    Parsed p("'a' + 'b'");
    dfe_Base *n = b.builder.BuildExpr(p.node());
    EXPECT_EQ(error_text(rq), "634 'a'+'b'");
    EXPECT_TRUE(n->IsNullValue());
}

TEST(ArithmeticTypes, CheckedCodesAndNullabilityFollowTheOptions) {
    for (int ansi = 0; ansi <= 1; ansi++) {
        for (int dz = 0; dz <= 1; dz++) {
            OnRequest rq;
            set_option(rq, OPTSNAP_ANSI_INTEGER_OVERFLOW, uint32_t(ansi));
            set_option(rq, OPTSNAP_DIVIDE_BY_ZERO_ERROR, uint32_t(dz));
            Build b(&rq.conn);
            // With folding on, these constant operands would collapse into values and there would
            // be no operator node whose opcode could be read.
            b.heap->noFolding = true;
            const std::string what = "ansi " + std::to_string(ansi) + " dz " + std::to_string(dz);
            // Both operands get the same code, so no operand cast influences which opcode is
            // chosen.
            auto op = [&](int code, int type) {
                return b.builder.BuildOperator(typed_constant(b, code), typed_constant(b, code), type);
            };
            // The option moves int arithmetic to a separate set of codes: add from 2 to 11,
            // subtract from 12 to 21, multiply from 22 to 31 and negate from 41 to 47.
            EXPECT_EQ(op(5, 2)->GetOpcode(), ansi ? 11u : 2u) << what;
            EXPECT_EQ(op(5, 3)->GetOpcode(), ansi ? 21u : 12u) << what;
            EXPECT_EQ(op(5, 4)->GetOpcode(), ansi ? 31u : 22u) << what;
            EXPECT_EQ(b.builder.BuildNegate(typed_constant(b, 5))->GetOpcode(), ansi ? 47u : 41u) << what;
            // smallint, tinyint and unsigned codes never switch.
            EXPECT_EQ(op(3, 2)->GetOpcode(), 9u) << what;
            EXPECT_EQ(op(2, 3)->GetOpcode(), 20u) << what;
            EXPECT_EQ(op(6, 4)->GetOpcode(), 23u) << what;
            // The code for 64-bit add stays 4 under both settings, so the opcode alone does not
            // tell whether overflow raises. The folding test further down checks that the option
            // still decides it.
            EXPECT_EQ(op(7, 2)->GetOpcode(), 4u) << what;
            EXPECT_EQ(b.builder.BuildNegate(typed_constant(b, 3))->GetOpcode(), 46u) << what;
            // A division is nullable unless it raises on zero.
            dfe_Base *div = op(5, 5);
            EXPECT_EQ(div->IsNullable(), dz == 0) << what;
            // The operands are non-null constants, so unlike the division above, the add has
            // nothing that could make it nullable.
            EXPECT_FALSE(op(5, 2)->IsNullable()) << what;
            ASSERT_FALSE(err_pending()) << what << ": " << error_text(rq);
        }
    }
}

TEST(ArithmeticTypes, UnaryMinusAndTheSmallintBoundary) {
    OnRequest rq;
    Build b(&rq.conn);
    // 32768 alone does not fit a smallint, but its negation does, so -32768 is expected as domain
    // 3 while -32769 becomes domain 5. The parenthesised form follows the same rule. The 0 beside
    // - 1.5 is a filler, since numeric rows skip the value comparison.
    const struct {
        const char *text;
        int domain;
        int64_t value;
    } cases[] = {
        {"-32768", 3, -32768}, {"-32769", 5, -32769}, {"-32767", 3, -32767}, {"-(32768)", 3, -32768},
        {"-2147483647", 5, -2147483647}, {"-(-5)", 3, 5}, {"- 1.5", 9, 0}, {"-(1 + 2)", 3, -3},
    };
    for (const auto &c : cases) {
        Parsed p(c.text);
        dfe_Base *n = b.builder.BuildExpr(p.node());
        ASSERT_FALSE(err_pending()) << c.text << ": " << error_text(rq);
        ASSERT_TRUE(n->IsConstant()) << c.text;
        EXPECT_EQ(n->domain.domain(), c.domain) << c.text;
        // The type is checked on two routes, the built constant and the derivation from the parse
        // tree, and both must treat the boundary alike.
        a_dfe_domain d;
        ASSERT_TRUE(b.builder.DeriveDomain(p.node(), d)) << c.text;
        EXPECT_EQ(d.domain(), c.domain) << c.text;
        // A numeric keeps a pointer in word0, so reading its low 32 bits as a number makes sense
        // only for the integer rows.
        if (c.domain != 9) {
            a_value v;
            val_init(v);
            ASSERT_TRUE(n->GetConstantValue(v));
            // Takes the low 32 bits and reads them as signed, which is how a negative inline
            // integer is recovered from the unsigned word.
            EXPECT_EQ(int32_t(uint32_t(v.word0)), c.value) << c.text;
            // The value path: the same number (int-typed there).
            a_value e;
            val_init(e);
            ASSERT_TRUE(b.builder.EvaluateConstant(p.node(), e)) << c.text;
            EXPECT_EQ(int32_t(uint32_t(e.word0)), c.value) << c.text;
            val_release(v);
        }
    }
    // Unbuilt: the node itself is typed smallint with the int code.
    b.heap->noFolding = true;
    Parsed p("-32768");
    dfe_Base *n = b.builder.BuildExpr(p.node());
    // With folding off, the minus stays as a node above the literal instead of merging into the
    // constant -32768.
    ASSERT_EQ(n->GetKind(), DFE_KIND_Neg);
    EXPECT_EQ(n->domain.domain(), 3);
    EXPECT_EQ(n->GetOpcode(), 47u);  // ansi_integer_overflow is on by default
    // Negation is not part of the Arith kind while addition is, so code that looks for arithmetic
    // nodes through IsA(DFE_KIND_Arith) has to handle DFE_KIND_Neg separately.
    EXPECT_FALSE(n->IsA(DFE_KIND_Arith));
    EXPECT_TRUE(b.builder.BuildAdd(n, n)->IsA(DFE_KIND_Arith));
}

// Bitwise nodes: typed by their rows and bit-string rule, never folded by
// the builder.
TEST(ArithmeticTypes, BitwiseNodesAreTypedAndStayNodes) {
    OnRequest rq;
    Build b(&rq.conn);
    // Small literals give an int result here, not a smallint, and a numeric operand moves the
    // result to domain 7.
    const struct {
        const char *text;
        int kind, domain;
    } cases[] = {
        {"1 & 2", DFE_KIND_Bit_And, 5}, {"1 | 2", DFE_KIND_Bit_Or, 5}, {"1 ^ 2", DFE_KIND_Bit_Xor, 5},
        {"~1", DFE_KIND_Bit_Not, 5},    {"1.5 & 2", DFE_KIND_Bit_And, 7},
    };
    for (const auto &c : cases) {
        Parsed p(c.text);
        // Folding is left on for this test, so finding the operator kind on the result shows that
        // the constant operands were not evaluated.
        dfe_Base *n = b.builder.BuildExpr(p.node());
        ASSERT_FALSE(err_pending()) << c.text << ": " << error_text(rq);
        EXPECT_EQ(n->GetKind(), c.kind) << c.text;
        EXPECT_EQ(n->domain.domain(), c.domain) << c.text;
        // Each of the four operators carries the same opcode, 290, which the routed built-ins in
        // the type table have too. Only the node kind tells them apart.
        EXPECT_EQ(n->GetOpcode(), 290u) << c.text;
        EXPECT_TRUE(n->IsA(DFE_KIND_BuiltinFunction)) << c.text;
        EXPECT_FALSE(n->IsNullable()) << c.text;
    }
    // Bit strings: the longer length; long varbit when either is (a long
    // type's length is the long maximum).
    a_dfe_domain vb10, vb20, lvb;
    dfe_domain_init(&vb10, 31, 10, 0, 0);
    dfe_domain_init(&vb20, 31, 20, 0, 0);
    dfe_domain_init(&lvb, 32, 20, 0, 0);
    const struct {
        const a_dfe_domain *x, *y;
        int domain, length;
    } bits[] = {{&vb10, &vb20, 31, 20}, {&vb20, &vb10, 31, 20}, {&vb10, &lvb, 32, 32767}};
    for (const auto &c : bits) {
        // Typed nulls are enough as operands because only the domain and length of the result are
        // examined. Unused argument slots are filled with null pointers.
        dfe_Base *args[4] = {b.builder.BuildNullOfDomain(*c.x), b.builder.BuildNullOfDomain(*c.y), nullptr, nullptr};
        dfe_Base *n = dfe_factory_for(E_BITAND)->BuildNode(&b.builder, nullptr, args);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->domain.domain(), c.domain);
        EXPECT_EQ(n->domain.length, c.length);
        // The complement has one operand and keeps its length: 10 stays 10 and 20 stays 20. The x
        // operand is domain 31 in all three rows, so that is the expected result type.
        dfe_Base *one[4] = {b.builder.BuildNullOfDomain(*c.x), nullptr, nullptr, nullptr};
        dfe_Base *m = dfe_factory_for(E_BITNOT)->BuildNode(&b.builder, nullptr, one);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->domain.domain(), 31);
        EXPECT_EQ(m->domain.length, c.x->length);
    }
    ASSERT_FALSE(err_pending()) << error_text(rq);
}

// Parsed integer expressions fold through the builder: a table against
// SQLite (integer division truncates in both), the overflow and division
// rules of the options.
TEST(ArithmeticFolding, IntegerExpressionsFoldThroughTheBuilder) {
    OnRequest rq;
    Build b(&rq.conn);
    // All results fit in 32 bits. SQLite computes in 64 bits, so an expression that wraps here
    // would disagree with it; overflow has its own test. The cases include truncation toward zero
    // (-7 / 2 is -3) and a sum that leaves the smallint range (32767 + 1).
    const char *texts[] = {"1 + 2",      "7 - 10",         "6 * 7",         "7 / 2",        "-7 / 2",
                           "(1 + 2) * 3", "100000 * 3",    "32767 + 1",     "-(3 - 5) * 2", "1 + 2 * 3 - 4 / 2",
                           "1000 * 1000 * 2", "2147483647 - 1", "9 / 3 / 3",   "-32768 - 1",   "5 - -5"};
    std::vector<std::string> lines;
    for (const char *t : texts) {
        Parsed p(t);
        dfe_Base *n = b.builder.BuildExpr(p.node());
        ASSERT_FALSE(err_pending()) << t << ": " << error_text(rq);
        ASSERT_TRUE(n->IsConstant()) << t;
        a_value v;
        val_init(v);
        ASSERT_TRUE(n->GetConstantValue(v));
        // Inline integers keep 32 bits whatever their type (a smallint sum
        // is not range checked).
        const int32_t x = int32_t(uint32_t(v.word0));
        a_value e;
        val_init(e);
        ASSERT_TRUE(b.builder.EvaluateConstant(p.node(), e)) << t;
        // The node path and the value path must agree first; only the node's result is then sent
        // to SQLite.
        EXPECT_EQ(int32_t(uint32_t(e.word0)), x) << t;
        // The script splits on the tab, so an expression must not contain one.
        lines.push_back(std::string(t) + "\t" + std::to_string(x));
    }
    // Reads one expression and our result from each input line and writes one line back, either ok
    // or a description of the mismatch.
    static const char *const kSqlite = R"PY(
import sqlite3, sys
db = sqlite3.connect(":memory:")
with open(sys.argv[1]) as f, open(sys.argv[2], "w") as out:
    for line in f.read().splitlines():
        expr, ours = line.split("\t")
        want = str(db.execute("SELECT " + expr).fetchone()[0])
        out.write("ok\n" if want == ours else "%s: sqlite %s, ours %s\n" % (expr, want, ours))
)PY";
    expect_oracle_agrees(kSqlite, lines);
}

TEST(ArithmeticFolding, OverflowAndDivisionByZeroOnBothPaths) {
    // Wrapped results are the low 32 bits: 2147483647 + 1 becomes -2147483648, and 65536 * 65536
    // is 2^32, whose low word is 0. In -(-2147483647 - 1) the inner subtraction still fits and
    // folds first, so the 632 text shows a minus in front of the folded -2147483648.
    const struct {
        const char *text;
        int ansi, dz;
        const char *want;  // error text, the int value, or "node" (no value while building)
    } cases[] = {
        {"2147483647 + 1", 1, 1, "632 2147483647 + 1"},
        {"2147483647 + 1", 0, 1, "-2147483648"},
        {"-2147483647 - 2", 1, 1, "632 -2147483647 - 2"},
        {"65536 * 65536", 1, 1, "632 65536 * 65536"},
        {"65536 * 65536", 0, 1, "0"},
        {"7 / 0", 0, 1, "493"},
        // Off, a division by zero is NULL when it runs: the kernel reports
        // no value, so the node stays and the value path has none.
        {"7 / 0", 0, 0, "node"},
        {"-(-2147483647 - 1)", 1, 1, "632 --2147483648"},
        // The 64-bit forms have no checked opcode of their own: the option
        // decides for them too (wrapped, 2^63 has low word 0).
        {"CAST(9223372036854775807 AS BIGINT) + 1", 1, 1, "632 9223372036854775807 + 1"},
        {"CAST(9223372036854775807 AS BIGINT) + 1", 0, 1, "0"},
        {"CAST(-9223372036854775807 AS BIGINT) - 2", 1, 1, "632 -9223372036854775807 - 2"},
        {"CAST(4294967296 AS BIGINT) * CAST(4294967296 AS BIGINT)", 1, 1, "632 4294967296 * 4294967296"},
    };
    for (const auto &c : cases) {
        const std::string what = std::string(c.text) + " ansi " + std::to_string(c.ansi) + " dz " +
                                 std::to_string(c.dz);
        // Path 0 builds a node and path 1 evaluates the parse tree. Each path gets its own request
        // and builder, so an error left pending by one cannot change what the other reports.
        for (int path = 0; path < 2; path++) {
            OnRequest rq;
            set_option(rq, OPTSNAP_ANSI_INTEGER_OVERFLOW, uint32_t(c.ansi));
            set_option(rq, OPTSNAP_DIVIDE_BY_ZERO_ERROR, uint32_t(c.dz));
            Build b(&rq.conn);
            Parsed p(c.text);
            a_value v;
            val_init(v);
            std::string got;
            bool known = true;
            if (path == 0) {
                dfe_Base *n = b.builder.BuildExpr(p.node());
                known = n->IsConstant();
                // The value is read only when no error is pending, because a failed build also
                // returns a node and its value would mean nothing.
                if (!err_pending() && known) n->GetConstantValue(v);
            } else {
                known = b.builder.EvaluateConstant(p.node(), v);
            }
            // Having no value is not enough to report "node", since a failed evaluation has none
            // either. The pending error separates the two cases.
            if (!err_pending() && !known) {
                got = "node";
            } else if (err_pending()) {
                // For 632 the whole message is compared, including the expression it names; other
                // errors are compared by number alone.
                got = rq.entry() == 632 ? error_text(rq) : std::to_string(rq.entry());
            } else {
                // NULL and "node" are kept distinct: the first is a known null value, the second
                // means that nothing was known while building.
                got = v.null ? "NULL" : std::to_string(int32_t(uint32_t(v.word0)));
            }
            val_release(v);
            EXPECT_EQ(got, c.want) << what << (path == 0 ? " (node)" : " (value)");
        }
    }
}

// ---- decimals against python3 ----

// A value fitted to its precision and scale (rounded half away from zero;
// too many integer digits raises 632).
std::string fitted(OnRequest &rq, Build &b, const a_value &v, uint16_t ps) {
    // The folded value may carry more digits than its type allows, so the conversion kernel is run
    // directly to bring it to the declared precision and scale, the same last step the Python
    // script applies. An overflow becomes E632, matching the script's notation.
    int result_null = 0;
    dfe_eval_context ctx;
    dfe_eval_context_init(&ctx, b.heap, b.heap->allocationOwner, b.builder.Options(), &result_null);
    a_value out;
    val_init(out);
    dfe_kernel_run(84, &v, &ctx, ps | DFE_CONV_RAISE, nullptr, 9, ps, out);
    std::string r;
    if (err_pending()) {
        r = "E" + std::to_string(rq.entry());
        // Clears the error just recorded so that the evaluation that follows in the caller starts
        // with none pending.
        rq.clear();
    } else {
        r = out.null ? "NULL" : decimal_text(out);
    }
    val_release(out);
    return r;
}

// Produces exactly int_digits digits before the point and scale digits after it. Three and two
// might give -407.15, while zero integer digits give a single 0 before the point.
std::string random_decimal(std::mt19937 &rng, int int_digits, int scale) {
    std::string s = rng() % 2 ? "-" : "";
    // The first digit is drawn from 1 to 9, because a leading zero would make the number shorter
    // than requested.
    s += int_digits == 0 ? "0" : std::to_string(1 + rng() % 9);
    for (int i = 1; i < int_digits; i++) s += char('0' + rng() % 10);
    if (scale > 0) {
        s += ".";
        for (int i = 0; i < scale; i++) s += char('0' + rng() % 10);
    }
    return s;
}

// Each line holds op, a, p1, s1, b, p2, s2, our type and our value, separated by bars. The script
// derives the type itself and compares it before the value. In clamp, (60,12) has an excess of 30
// and drops to (30,6), while (32,12) has an excess of 2 and keeps scale 10. A precision of 30
// leaves 16 base-100 digits in trunc100. Values are compared as Decimal, so trailing zeros or a
// negative zero do not count as differences.
const char *const kDecimalOracle = R"PY(
import sys
from decimal import Decimal, getcontext, ROUND_HALF_UP, ROUND_DOWN
getcontext().prec = 400
PREC, SCALE = 30, 6

def clamp(p, s):
    if p <= PREC:
        return p, s
    excess = p - PREC
    if s > SCALE:
        s = SCALE if s - SCALE < excess else s - excess
    return PREC, s

def trunc100(x, m):
    # The kernels keep m base-100 digits from the top, the rest dropped
    # toward zero.
    if x == 0:
        return x
    e = 0
    a = abs(x)
    while a >= Decimal(100) ** (e + 1):
        e += 1
    while a < Decimal(100) ** e:
        e -= 1
    unit = Decimal(100) ** (e - m + 1)
    return (x / unit).to_integral_value(rounding=ROUND_DOWN) * unit

def fit(x, p, s):
    q = x.quantize(Decimal(1).scaleb(-s), rounding=ROUND_HALF_UP)
    if abs(q) >= Decimal(10) ** (p - s):
        return 'E632'
    return str(q)

with open(sys.argv[1]) as f, open(sys.argv[2], 'w') as out:
    for line in f:
        op, a, p1, s1, b, p2, s2, ours_ps, ours = line.rstrip('\n').split('|')
        p1, s1, p2, s2 = int(p1), int(s1), int(p2), int(s2)
        a, b = Decimal(a), Decimal(b)
        i1, i2 = p1 - s1, p2 - s2
        if op in '+-':
            s = max(s1, s2); p = s + max(i1, i2) + 1
        elif op == '*':
            s = s1 + s2; p = p1 + p2
        elif op == '/':
            s = s1 + p2 - s2 + 1; p = p1 + p2 + 1
        else:
            p, s = p1, s1
        p, s = clamp(p, s)
        m = p // 2 + 1
        if op == '/' and b == 0:
            want = 'E493'
        else:
            r = a + b if op == '+' else a - b if op == '-' else a * b if op == '*' else a / b if op == '/' else -a
            want = fit(trunc100(r, m), p, s)
        want_ps = '%d,%d' % (p, s)
        if ours_ps != want_ps:
            out.write('%s: type %s, want %s\n' % (line.strip(), ours_ps, want_ps))
        elif ours == want or (want[0] != 'E' and ours[0] != 'E' and Decimal(ours) == Decimal(want)):
            out.write('ok\n')
        else:
            out.write('%s: want %s\n' % (line.strip(), want))
)PY";

TEST(ArithmeticFolding, DecimalsAgreeWithPythonOnBothPaths) {
    OnRequest rq;
    Build b(&rq.conn);
    // A fixed seed makes each run produce the same 600 cases, so a reported mismatch can be
    // reproduced.
    std::mt19937 rng(20261217);
    const char ops[] = {'+', '-', '*', '/', 'n'};
    std::vector<std::string> lines;
    for (int i = 0; i < 600; i++) {
        // The five operators take turns, which gives 120 cases each.
        const char op = ops[i % 5];
        // Precisions up to 30 digits so that the clamp is used.
        // A scale of at least 1: the literals are exact numerics.
        const int i1 = int(rng() % 16), s1 = 1 + int(rng() % 12), i2 = int(rng() % 16), s2 = 1 + int(rng() % 12);
        // The operands have at most 15 integer and 12 fraction digits. The product of two long
        // ones has a type well above 30 digits, which brings the clamp into play.
        std::string a = random_decimal(rng, i1, s1), c = random_decimal(rng, i2, s2);
        // Guarantees some zero right operands. At i = 3, 188, 373 and 558 the operator is a
        // division, so 493 is expected there. The random digits are already drawn, so the
        // replacement does not shift the later cases.
        if (i % 37 == 3) c = "0.0";
        // Negation has no right operand; the 0 only fills the field so that the script can split
        // every line the same way.
        if (op == 'n') c = "0";
        // The parentheses keep the signs of the operands apart from the operator. Without them,
        // negating -1.5 would read --1.5, which SQL takes as the start of a comment.
        const std::string text = op == 'n' ? "-(" + a + ")" : "(" + a + ") " + op + " (" + c + ")";
        // Each literal's own type, as the literal builds.
        auto literal_ps = [&](const std::string &lit, int *p, int *s) {
            // The builder is asked for the type instead of counting digits here, so the script
            // starts from the operand types the expression really uses.
            Parsed q(lit);
            dfe_Base *n = b.builder.BuildExpr(q.node());
            *p = n->domain.precision();
            *s = n->domain.scale();
        };
        int p1, q1, p2, q2;
        literal_ps(a, &p1, &q1);
        literal_ps(c, &p2, &q2);
        Parsed p(text);
        dfe_Base *n = b.builder.BuildExpr(p.node());
        // The type is read before the error check and the script compares it for failed cases too,
        // so a fold that raises must still return a node of the result type.
        std::string ours, fold_error, ours_ps = std::to_string(n->domain.precision()) + "," +
                                                 std::to_string(n->domain.scale());
        a_value node_value;
        val_init(node_value);
        if (err_pending()) {
            // Only errors raised by the fold itself are remembered in fold_error. An overflow
            // found later by fitted goes into ours alone, and in that case the value path is still
            // expected to succeed.
            fold_error = ours = "E" + std::to_string(rq.entry());
            rq.clear();
        } else {
            ASSERT_TRUE(n->IsConstant()) << text;
            ASSERT_EQ(n->domain.storage_class(), 9) << text;
            n->GetConstantValue(node_value);
            // For a numeric domain the length field holds precision and scale packed together, the
            // form the conversion kernel takes.
            ours = node_value.null ? "NULL" : fitted(rq, b, node_value, n->domain.length);
        }
        // The value path: the same value, or the same error.
        a_value v;
        val_init(v);
        const bool ok = b.builder.EvaluateConstant(p.node(), v);
        // Where the fold failed, the value path must fail with the same entry. The error is then
        // cleared for the next case.
        if (!fold_error.empty()) {
            EXPECT_FALSE(ok) << text;
            EXPECT_EQ("E" + std::to_string(rq.entry()), fold_error) << text;
            rq.clear();
        } else {
            ASSERT_TRUE(ok) << text << ": " << error_text(rq);
            // Both paths are compared before fitting, digit for digit, which is stricter than the
            // numeric comparison in the script.
            EXPECT_EQ(v.prec_scale, node_value.prec_scale) << text;
            EXPECT_EQ(decimal_text(v), decimal_text(node_value)) << text;
        }
        val_release(v);
        val_release(node_value);
        // The order of the fields must match the split at the top of the script's loop; the bar
        // appears in none of the operands or results.
        lines.push_back(std::string(1, op == 'n' ? 'n' : op) + "|" + a + "|" + std::to_string(p1) + "|" +
                        std::to_string(q1) + "|" + c + "|" + std::to_string(p2) + "|" + std::to_string(q2) + "|" +
                        ours_ps + "|" + ours);
    }
    expect_oracle_agrees(kDecimalOracle, lines);
}

}  // namespace
