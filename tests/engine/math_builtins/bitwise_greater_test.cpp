// The bitwise operators written in SQL and run by the byte-code machine
// through their rows' callbacks, and greater/lesser through their factory:
// random int, unsigned int and bigint operands against python3's integers
// (masked to the row's width), bit strings made by set_bit combined and
// counted, and greater/lesser over numbers, mixed classes, strings and
// NULL.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/machine/dfm_compile.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "tests/engine/datetime_builtins/builtin_eval.h"
#include "tests/support/python_oracle.h"

namespace {

using builtin_test::Evaluator;

TEST(BitwiseOperators, RandomOperandsOfEveryWidthAgainstPython) {
    Evaluator e;
    std::mt19937 rng(80);
    struct Width {
        const char *cast;  // SQL type the operands are cast to ("" none: int)
        const char *mask;  // python mask of the result, "" signed of the width
        int bits;
        bool is_unsigned;
    } widths[] = {{"", "", 32, false}, {"UNSIGNED INT", "0xFFFFFFFF", 32, true},
                  {"BIGINT", "", 64, false}, {"UNSIGNED BIGINT", "0xFFFFFFFFFFFFFFFF", 64, true}};
    std::vector<std::string> lines;
    for (const Width &w : widths) {
        for (int k = 0; k < 60; k++) {
            uint64_t ra = (uint64_t(rng()) << 32) | rng(), rb = (uint64_t(rng()) << 32) | rng();
            if (w.bits == 32) {
                ra &= 0xFFFFFFFFu;
                rb &= 0xFFFFFFFFu;
            }
            auto text = [&](uint64_t r) {
                if (w.is_unsigned) return std::to_string(r);
                return w.bits == 32 ? std::to_string(int32_t(uint32_t(r))) : std::to_string(int64_t(r));
            };
            const std::string a = text(ra), b = text(rb);
            // The literals are cast to the width (an int literal stays int;
            // the smallest bigint is written as a difference).
            auto operand = [&](const std::string &t) {
                std::string lit = t == "-9223372036854775808" ? "(-9223372036854775807 - 1)" : "(" + t + ")";
                return *w.cast ? "CAST(" + lit + " AS " + w.cast + ")" : lit;
            };
            const char *ops[] = {"&", "|", "^"};
            for (const char *op : ops) {
                const std::string sql = operand(a) + " " + op + " " + operand(b);
                std::string py = "(" + a + ") " + op + " (" + b + ")";
                if (*w.mask) py = "(" + py + ") & " + w.mask;
                lines.push_back(py + "\t" + e.Eval(sql) + "\t" + sql);
            }
            std::string py = "~(" + a + ")";
            if (*w.mask) py = "(" + py + ") & " + w.mask;
            lines.push_back(py + "\t" + e.Eval("~" + operand(a)) + "\t~" + operand(a));
        }
    }
    expect_oracle_agrees(R"PY(
import sys
with open(sys.argv[1]) as i, open(sys.argv[2], 'w') as o:
    for line in i:
        py, ours, sql = line.rstrip('\n').split('\t')
        want = str(eval(py))
        o.write('ok\n' if want == ours else '%s: %s, want %s\n' % (sql, ours, want))
)PY",
                         lines);
}

TEST(BitwiseOperators, BitStringsAndNulls) {
    Evaluator e;
    const struct {
        const char *sql;
        const char *want;
    } cases[] = {
        {"count_set_bits(set_bit(3) | set_bit(40))", "2"},
        {"count_set_bits(set_bit(3) & set_bit(40))", "0"},
        {"count_set_bits(set_bit(set_bit(3), 9) & set_bit(9))", "1"},
        {"count_set_bits(set_bit(set_bit(3), 9) ^ set_bit(set_bit(9), 70))", "2"},
        {"get_bit(set_bit(set_bit(3), 9) ^ set_bit(9), 3)", "1"},
        {"get_bit(set_bit(set_bit(3), 9) ^ set_bit(9), 9)", "0"},
        // NOT keeps the length: 40 bits with one set leave 39.
        {"count_set_bits(~set_bit(40))", "39"},
        {"count_set_bits(~(set_bit(5) | set_bit(33)))", "31"},
        {"get_bit(~set_bit(40), 40)", "0"},
        {"get_bit(~set_bit(40), 1)", "1"},
        // NULL operands give NULL.
        {"7 & NULL", "NULL"},
        {"~CAST(NULL AS INT)", "NULL"},
        {"count_set_bits(set_bit(3) | NULL)", "NULL"},
    };
    for (const auto &c : cases) EXPECT_EQ(e.Eval(c.sql), c.want) << c.sql;
}

TEST(GreaterLesser, CommonDomainAndTheChosenValue) {
    Evaluator e;
    const struct {
        const char *sql;
        const char *want;
    } cases[] = {
        {"greater(3, 9)", "9"},
        {"lesser(3, 9)", "3"},
        {"greater(-7, -8)", "-7"},
        {"lesser(-7, -8)", "-8"},
        {"greater(4, 4)", "4"},
        {"greater('abc', 'abd')", "abd"},
        {"lesser('abc', 'abd')", "abc"},
        {"greater(CAST(5000000000 AS BIGINT), 7)", "5000000000"},
        {"lesser(CAST(5000000000 AS BIGINT), 7)", "7"},
        {"greater(NULL, 3)", "NULL"},
        {"lesser(3, NULL)", "NULL"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(e.Eval(c.sql), c.want) << c.sql;
    }
    // Mixed classes meet in one domain: an int and a double give a double.
    {
        Parsed p("greater(2, CAST(2.5 AS DOUBLE))");
        ASSERT_TRUE(p.run.ok());
        dfe_Base *n = e.b.builder.BuildExpr(p.node());
        ASSERT_NE(n, nullptr);
        ASSERT_FALSE(err_pending()) << error_text(e.rq);
        EXPECT_EQ(n->domain.domain(), 12);
        // Two constants fold into the chosen one.
        EXPECT_TRUE(n->IsConstant());
        a_value v;
        val_init(v);
        ASSERT_TRUE(dfm_evaluateNow(v, n, &e.b.manager, nullptr, nullptr));
        EXPECT_EQ(val_get_real(v), 2.5);
        val_release(v);
    }
}

}  // namespace
