// The math and conversion built-ins written in SQL, built through the
// registry and run by the byte-code machine: a table of cases whose answers
// python3 computes (math, decimal with ROUND_HALF_UP for round and
// truncnum, int(x, 16) for hextoint, uuid for the UUID texts), random
// arguments of every double function against python3's math module, the
// generator against the minimal-standard recurrence written out here, the
// result domains the factories give, the bit-string functions against
// python3 integers, and the errors.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/build/dfe_build_context.h"
#include "engine/build/dfe_variables.h"
#include "engine/builtins/math_builtins.h"
#include "engine/expr/dfe_var_nodes.h"
#include "engine/machine/dfm_machine.h"
#include "engine/machine/dfm_variables.h"
#include "engine/procs/proc_variables.h"
#include "engine/values/row.h"
#include "engine/values/decimal.h"
#include "engine/values/value_convert.h"
#include "tests/engine/datetime_builtins/builtin_eval.h"
#include "tests/support/python_oracle.h"
#include "tests/engine/value_strings/value_test_support.h"
#include "engine/values/value_string.h"
#include "utils/streams/bit_runs.h"

namespace {

using builtin_test::Evaluator;

// A value as the oracle reads it: N (NULL), F:<%.17g> (float, double),
// D:<text> (numeric), S:<hex bytes> (strings), I:<integer> (the rest).
std::string encode(const a_value &v) {
    // A NULL returns before its class or payload is read, so a NULL of any type gives the same
    // "N", the one text the oracle accepts where Python answers None.
    if (v.null) return "N";
    char text[300];
    const int c = val_class_of_domain(v.domain);
    if (c == 10 || c == 11) {
        // Seventeen significant digits are enough to read the same double back, so the oracle's
        // 1e-13 tolerance covers differences in the computation and not digits lost in printing.
        snprintf(text, sizeof text, "F:%.17g", val_get_real(v));
        return text;
    }
    if (c == 9) {
        const uint8_t *d = reinterpret_cast<a_numeric_buffer *>(v.word0)->payload;
        // The length comes from the return value, so the text needs no terminator. A zero or
        // negative result leaves a bare "D:", because a negative count cast to size_t would be
        // enormous.
        const int n = dec_to_text(d, text, int(sizeof text) - 1);
        return "D:" + std::string(text, n > 0 ? size_t(n) : 0);
    }
    // Strings go out as hex because the oracle's lines are split at a tab and end at a newline,
    // and a value may hold either byte or, as a UUID does, arbitrary binary. The loop variable is
    // unsigned so that a byte above 127 cannot become a negative index into the digit table: byte
    // 0x1f gives '1' then 'f'.
    if (v.owner == VAL_OWNER_STRING) {
        static const char *h = "0123456789abcdef";
        std::string raw = builtin_test::value_text(v), out = "S:";
        for (unsigned char k : raw) {
            out += h[k >> 4];
            out += h[k & 15];
        }
        return out;
    }
    return "I:" + builtin_test::value_text(v);
}

// The expression's encoded value, "E<entry>" when building or running it
// raised an error (cleared), "PARSE" when it does not parse; *domain gets
// the built node's data type and length word.
std::string eval(Evaluator &e, const std::string &sql, int *domain = nullptr, int *length = nullptr) {
    Parsed p(sql);
    if (!p.run.ok()) return "PARSE";
    dfe_Base *n = e.b.builder.BuildExpr(p.node());
    // Building can already raise the error, for instance when constants are folded. The entry
    // number is taken before the request is cleared, and the clearing lets the next expression on
    // the same Evaluator start without a pending error.
    if (err_pending() || n == nullptr) {
        const std::string out = "E" + std::to_string(e.rq.entry());
        e.rq.clear();
        return out;
    }
    // The data type is written once the node exists and before it is run, so the caller still gets
    // it when evaluation fails. After a parse or build error the caller's variables keep what they
    // held.
    if (domain != nullptr) *domain = n->domain.domain();
    if (length != nullptr) *length = n->domain.length;
    a_value v;
    val_init(v);
    const bool ok = dfm_evaluateNow(v, n, &e.b.manager, nullptr, nullptr);
    // The value is encoded before it is released, since encode follows word0 into the payload of a
    // numeric or a string.
    std::string out = ok ? encode(v) : "";
    val_release(v);
    // An error left pending counts as a failure even if the evaluation returned true, and replaces
    // the text encoded above.
    if (err_pending() || !ok) {
        out = "E" + std::to_string(e.rq.entry());
        e.rq.clear();
    }
    return out;
}

// The oracle: each line is "python expression<TAB>our answer"; it answers
// ok when they agree (doubles to 1e-13 relative, decimals by value).
const char *kOracle = R"PY(
import sys, math, decimal, uuid
from decimal import Decimal as Dec, ROUND_HALF_UP, ROUND_DOWN
decimal.getcontext().prec = 200
def rnd(x, d):
    return Dec(x).quantize(Dec(1).scaleb(-d), rounding=ROUND_HALF_UP)
def trunc(x, d):
    return Dec(x).quantize(Dec(1).scaleb(-d), rounding=ROUND_DOWN)
def rem(a, b):
    a, b = Dec(a), Dec(b)
    return a - b * (a / b).to_integral_value(rounding=ROUND_DOWN)
def nanull(f, *a):
    try:
        r = f(*a)
    except (ValueError, OverflowError, ZeroDivisionError):
        return None
    if isinstance(r, float) and (math.isnan(r) or math.isinf(r)):
        return None
    return r
def cot(x):
    s = math.sin(x)
    if s == 0: raise ValueError()
    return math.cos(x) / s
def atan2(y, x):
    if y == 0 and x == 0: raise ValueError()
    return math.atan2(y, x)
def h(s):
    return s.encode().hex()
def hexint(t):
    v = int(t, 16)
    return v - (1 << 32) if v >= (1 << 31) else v
def agree(want, got):
    if want is None: return got == 'N'
    if isinstance(want, bool): want = int(want)
    if isinstance(want, float):
        if not got.startswith('F:'): return False
        g = float(got[2:])
        return g == want or abs(g - want) <= 1e-13 * max(abs(want), abs(g))
    if isinstance(want, Dec):
        return got.startswith('D:') and Dec(got[2:]) == want
    if isinstance(want, int): return got == 'I:%d' % want
    if isinstance(want, bytes): return got == 'S:' + want.hex()
    if isinstance(want, str) and want.startswith('E'): return got == want
    return got == 'S:' + h(want)
out = open(sys.argv[2], 'w')
for line in open(sys.argv[1]):
    expr, got = line.rstrip('\n').split('\t')
    want = eval(expr)
    out.write('ok\n' if agree(want, got) else 'want %r\n' % (want,))
)PY";

// One comparison: sql is run by the engine and py is evaluated by the oracle script, which can use
// its helpers such as rnd, trunc, rem and nanull. Neither the Python text nor the encoded answer
// may hold a tab or a newline, since each case travels as one line split at its tab.
struct Case {
    std::string sql, py;
};

// Evaluates all the SQL first and then starts python3 once for the whole batch. Verdicts are
// matched to cases by position, so the size check guards the indexing below against an oracle that
// stopped early.
void check(Evaluator &e, const std::vector<Case> &cases) {
    std::vector<std::string> lines;
    for (const Case &c : cases) {
        // The expression is printed before it is evaluated, so if the engine crashes the last line
        // shown names the case.
        if (getenv("ORV_SHOW_SQL") != nullptr) fprintf(stderr, "%s\n", c.sql.c_str());
        lines.push_back(c.py + "\t" + eval(e, c.sql));
    }
    std::vector<std::string> verdicts = python_oracle(kOracle, lines);
    ASSERT_EQ(verdicts.size(), cases.size());
    int failures = 0;
    // Reporting stops after 15 failures, so that one broken function does not bury the output
    // under hundreds of messages.
    for (size_t i = 0; i < cases.size() && failures < 15; ++i)
        if (verdicts[i] != "ok") {
            ++failures;
            ADD_FAILURE() << cases[i].sql << " gave " << lines[i].substr(lines[i].find('\t') + 1) << "; python3 "
                          << verdicts[i];
        }
}

TEST(MathBuiltins, TableOfCasesAgainstPython) {
    Evaluator e;
    // The table pins the edges of each rule. Ties round away from zero: -2.5 gives -3 and 1250 at
    // -2 places gives 1300. A remainder takes the sign of the dividend: remainder(-7, 3) is -1 and
    // remainder(7, -3) is 1. abs of the smallest smallint or int answers in a wider type instead
    // of overflowing. hextoint accepts extra leading F digits as sign extension, so FFFFFFFFF0 is
    // -16, while nine digits starting with 0 raise 632.
    check(e, {
                 {"abs(-32768)", "32768"},
                 {"abs(CAST(-32768 AS smallint))", "32768"},
                 {"abs(CAST(-2147483648 AS int))", "2147483648"},
                 {"abs(CAST(-2.5 AS double))", "2.5"},
                 {"abs(CAST(-12.345 AS numeric(6,3)))", "Dec('12.345')"},
                 {"abs(CAST(7 AS unsigned int))", "7"},
                 {"sign(CAST(-0.0 AS double))", "0"},
                 {"sign(CAST(0 AS numeric(5,2)))", "0"},
                 {"sign(CAST(-3.5 AS numeric(5,2)))", "-1"},
                 {"sign(17)", "1"},
                 {"sign(-17)", "-1"},
                 {"round(CAST(2.5 AS double), 0)", "3.0"},
                 {"round(CAST(-2.5 AS double), 0)", "-3.0"},
                 {"round(CAST(1234.5678 AS double), -2)", "1200.0"},
                 {"truncnum(CAST(-2.7 AS double), 0)", "-2.0"},
                 {"round(CAST(1234.5678 AS numeric(8,4)), 2)", "rnd('1234.5678', 2)"},
                 {"round(CAST(-1234.5650 AS numeric(8,4)), 2)", "rnd('-1234.5650', 2)"},
                 {"round(CAST(1234.5678 AS numeric(8,4)), 6)", "Dec('1234.5678')"},
                 {"round(CAST(1250 AS numeric(8,0)), -2)", "Dec(1300)"},
                 {"round(CAST(1234 AS numeric(4,0)), -5)", "Dec(0)"},
                 {"truncnum(CAST(123.456 AS numeric(6,3)), 5)", "Dec('123.456')"},
                 {"truncnum(CAST(-123.456 AS numeric(6,3)), -1)", "Dec(-120)"},
                 {"truncnum(CAST(-123.456 AS numeric(6,3)), 1)", "trunc('-123.456', 1)"},
                 {"truncnum(CAST(98.765 AS numeric(5,3)), 2)", "trunc('98.765', 2)"},
                 {"remainder(-7, 3)", "-1"},
                 {"remainder(7, -3)", "1"},
                 {"mod(CAST(-7 AS smallint), CAST(3 AS smallint))", "-1"},
                 {"mod(CAST(-2147483648 AS int), -1)", "0"},
                 {"remainder(CAST(5.5 AS numeric(3,1)), CAST(2 AS numeric(3,0)))", "Dec('1.5')"},
                 {"remainder(CAST(-7 AS numeric(3,0)), CAST(3 AS numeric(3,0)))", "rem(-7, 3)"},
                 {"mod(CAST(1.0 AS numeric(3,1)), CAST(0.0 AS numeric(3,1)))", "None"},
                 {"mod(1, 0)", "'E493'"},
                 {"pi()", "math.pi"},
                 {"degrees(pi())", "180.0"},
                 {"radians(CAST(180 AS double))", "math.pi"},
                 {"atan2(0e0, 0e0)", "None"},
                 {"atn2(1e0, 1e0)", "math.atan2(1, 1)"},
                 {"cot(0e0)", "None"},
                 {"power(-8e0, 0.5e0)", "None"},
                 {"power(2e0, 10e0)", "1024.0"},
                 {"sqrt(-1e0)", "None"},
                 {"log(0e0)", "None"},
                 {"exp(1000e0)", "None"},
                 {"acos(2e0)", "None"},
                 {"ceiling(CAST(-1.5 AS double))", "-1.0"},
                 {"floor(CAST(-1.5 AS double))", "-2.0"},
                 {"abs(NULL)", "None"},
                 // Conversions.
                 {"isnumeric(' 1.5e3 ')", "1"},
                 {"isnumeric(' 42 ')", "1"},
                 {"isnumeric('0x1A')", "0"},
                 {"isnumeric('inf')", "0"},
                 {"isnumeric('1,000')", "0"},
                 {"isnumeric('1e999')", "0"},
                 {"isnumeric('')", "0"},
                 {"isnumeric('   ')", "0"},
                 {"isnumeric(NULL)", "0"},
                 {"isdate(NULL)", "0"},
                 {"isdate('2024-02-29')", "1"},
                 {"isdate('2023-02-29')", "0"},
                 {"isdate('not a date')", "0"},
                 {"hextoint('0x1F')", "hexint('1F')"},
                 {"hextoint(' 1f ')", "hexint('1f')"},
                 {"hextoint('7FFFFFFF')", "hexint('7FFFFFFF')"},
                 {"hextoint('FFFFFFFF')", "hexint('FFFFFFFF')"},
                 {"hextoint('80000000')", "hexint('80000000')"},
                 {"hextoint('FFFFFFFFF0')", "-16"},
                 {"hextoint('FFFFFFF')", "int('FFFFFFF', 16)"},
                 {"hextoint('0FFFFFFFF')", "'E632'"},
                 {"hextoint('-1')", "'E59'"},
                 {"hextoint('')", "'E59'"},
                 {"hextoint(NULL)", "None"},
                 {"inttohex(26)", "'%08x' % 26"},
                 {"inttohex(-1)", "'%08x' % ((-1) & 0xffffffff)"},
                 {"inttohex(CAST(255 AS bigint))", "'%016x' % 255"},
                 {"inttohex(CAST(-2 AS bigint))", "'%016x' % ((-2) & ((1 << 64) - 1))"},
                 {"inttohex(NULL)", "None"},
                 {"strtouuid('12345678-9abc-def0-1234-56789abcdef0')",
                  "uuid.UUID('12345678-9abc-def0-1234-56789abcdef0').bytes"},
                 {"strtouuid('123456789ABCDEF0123456789abcdef0')", "uuid.UUID('123456789abcdef0123456789abcdef0').bytes"},
                 {"strtouuid('123456789-abc-def0-1234-56789abcdef0')", "'E633'"},
                 {"strtouuid('12345678-9abc-def0-1234-56789abcdef0ab')", "'E633'"},
                 {"strtouuid('12345678-9abc-def0-1234-56789abcdefg')", "'E633'"},
                 {"uuidtostr(strtouuid('12345678-9abc-def0-1234-56789abcdef0'))",
                  "str(uuid.UUID('12345678-9abc-def0-1234-56789abcdef0'))"},
                 {"uuidtostr(NULL)", "None"},
             });
}

// Random arguments of every double function: what the built-in answers is
// what python3's math module answers (NULL where it raises, or the answer
// is not finite).
TEST(MathBuiltins, DoubleFunctionsOnRandomArgumentsAgainstPython) {
    Evaluator e;
    // The fixed seed makes a failing argument come back on the next run with the same standard
    // library.
    std::mt19937 rng(80);
    // The narrow range reaches past 1 on both sides, so asin and acos also get arguments outside
    // their domain, where NULL is expected. The wide range does the same for log and sqrt through
    // its negative half.
    std::uniform_real_distribution<double> wide(-50, 50), unit(-1.2, 1.2);
    const char *one[][2] = {{"sin", "math.sin"},   {"cos", "math.cos"},     {"tan", "math.tan"},
                            {"asin", "math.asin"}, {"acos", "math.acos"},   {"atan", "math.atan"},
                            {"exp", "math.exp"},   {"log", "math.log"},     {"log10", "math.log10"},
                            {"sqrt", "math.sqrt"}, {"floor", "math.floor"}, {"ceiling", "math.ceil"},
                            {"cot", "cot"}};
    std::vector<Case> cases;
    char sql[200], py[200];
    for (int i = 0; i < 400; ++i) {
        const auto &f = one[i % 13];
        // Positions 3 and 4 of the table are asin and acos; almost all of the wide range would be
        // outside their domain. The 13 is the table's length, so adding or reordering functions
        // means changing these three numbers together.
        const bool small = i % 13 == 3 || i % 13 == 4;
        const double x = small ? unit(rng) : wide(rng);
        // The same 17 digits go to both sides, so the engine and Python start from the same
        // double. Quoting them and casting the string keeps a minus sign or an exponent inside one
        // literal.
        snprintf(sql, sizeof sql, "%s(CAST('%.17g' AS double))", f[0], x);
        // The float() is needed because math.floor and math.ceil return Python integers, which the
        // oracle would compare with an "I:" answer and not with the "F:" a double function gives.
        snprintf(py, sizeof py, "nanull(lambda x: float(%s(x)), %.17g)", f[1], x);
        cases.push_back({sql, py});
    }
    for (int i = 0; i < 100; ++i) {
        // Every fifth exponent is a whole number. A negative base then has a finite power, while
        // with a fractional exponent math.pow raises and the answer must be NULL; without the
        // whole numbers negative bases would be tried almost solely on the NULL path.
        const double x = wide(rng), y = i % 5 == 0 ? double(int(wide(rng) / 10)) : wide(rng) / 10;
        snprintf(sql, sizeof sql, "power(CAST('%.17g' AS double), CAST('%.17g' AS double))", x, y);
        snprintf(py, sizeof py, "nanull(math.pow, %.17g, %.17g)", x, y);
        cases.push_back({sql, py});
        snprintf(sql, sizeof sql, "atan2(CAST('%.17g' AS double), CAST('%.17g' AS double))", x, y);
        snprintf(py, sizeof py, "nanull(atan2, %.17g, %.17g)", x, y);
        cases.push_back({sql, py});
    }
    check(e, cases);
}

// Random decimals rounded and truncated to random places: Python's
// decimal with ROUND_HALF_UP and ROUND_DOWN.
TEST(MathBuiltins, NumericRoundingOnRandomValuesAgainstPython) {
    Evaluator e;
    std::mt19937 rng(8080);
    std::vector<Case> cases;
    char sql[200], py[200];
    for (int i = 0; i < 300; ++i) {
        // The whole part runs from -1000000 to 999999, at most seven digits, which with four
        // decimals fits numeric(12,4).
        const long long whole = (long long)(rng() % 2000000) - 1000000;
        const unsigned frac = rng() % 10000;
        char text[64];
        // The sign is written apart from the digits so that the fraction moves the value away from
        // zero: whole -1 with fraction 5000 becomes -1.5000, not -0.5.
        snprintf(text, sizeof text, "%s%lld.%04u", whole < 0 ? "-" : "", whole < 0 ? -whole : whole, frac);
        // Places run from 0 to 4. At 4, the scale of the argument, both functions must return the
        // value unchanged.
        const int d = int(rng() % 5);
        const char *f = i % 2 == 0 ? "round" : "truncnum";
        snprintf(sql, sizeof sql, "%s(CAST(%s AS numeric(12,4)), %d)", f, text, d);
        // The decimal is quoted for Python, so that Dec reads its exact digits and not a binary
        // float near them, which could fall on the other side of a tie.
        snprintf(py, sizeof py, "%s('%s', %d)", i % 2 == 0 ? "rnd" : "trunc", text, d);
        cases.push_back({sql, py});
    }
    check(e, cases);
}

// The generator: Park and Miller's minimal standard, by Schrage's method, on
// a state kept XOR-ed with 123459876, clamped into (0, 1).
TEST(MathBuiltins, RandIsTheMinimalStandardGenerator) {
    // Advances the state by one step and returns its number. From state 5, x is 5 ^ 123459876 =
    // 123459873, so hi is 966 and lo is 31155; t is 16807 * 31155 - 2836 * 966 = 520882509, and
    // the result is about 0.2426. The new state is t with the mask applied again.
    auto reference = [](int32_t *state) {
        int64_t x = int64_t(*state ^ 123459876);
        // Schrage's method, without its trick: 64-bit arithmetic gives the
        // same number where the trick avoids the overflow.
        int32_t hi = int32_t(x / 127773), lo = int32_t(x % 127773);
        // The subtraction can go below zero, and adding 2147483647 once is enough to bring it
        // back. For any 32-bit state, negative ones included, the result then fits an int32_t.
        int64_t t = 16807LL * lo - 2836LL * hi;
        if (t < 0) t += 2147483647;
        // The test compares doubles for exact equality, so this multiplies by the reciprocal; a
        // plain division may round the last bit differently.
        double r = double(t) * (1.0 / 2147483647.0);
        // A state equal to the mask gives x = 0 and t = 0. Without the lower bound the answer
        // would be 0, which the assertions below exclude.
        r = r < 1.2e-7 ? 1.2e-7 : r > 0.99999988 ? 0.99999988 : r;
        *state = int32_t(t) ^ 123459876;
        return r;
    };
    std::mt19937 rng(16807);
    for (int seed_case = 0; seed_case < 200; ++seed_case) {
        // Both states start from the same 32 random bits, so about half the seeds are negative.
        // The two generators then advance separately, and comparing the states as well as the
        // numbers catches a drift that the clamp would hide.
        int32_t a = int32_t(rng()), b = a;
        for (int i = 0; i < 50; ++i) {
            const double want = reference(&a), got = rand_next(&b);
            ASSERT_EQ(got, want) << seed_case << " " << i;
            ASSERT_EQ(a, b);
            ASSERT_GT(got, 0.0);
            ASSERT_LT(got, 1.0);
        }
    }
    // rand(5) then rand() in SQL: the same two values as the recurrence.
    Evaluator e;
    // The two SQL calls must run in this order on one Evaluator: rand(5) sets the connection's
    // state and rand() continues from it. The last check shows that each call advanced the state
    // exactly once, with no extra step while building.
    int32_t s = 5;
    const double first = reference(&s), second = reference(&s);
    char want[64];
    snprintf(want, sizeof want, "F:%.17g", first);
    EXPECT_EQ(eval(e, "rand(5)"), want);
    snprintf(want, sizeof want, "F:%.17g", second);
    EXPECT_EQ(eval(e, "rand()"), want);
    EXPECT_EQ(e.rq.conn.random_state, s);
}

TEST(MathBuiltins, ResultDomainsOfTheFactories) {
    Evaluator e;
    // For a numeric, length packs the precision in the low byte and the scale in the next, so
    // numeric(7,2) is 7 | 2 << 8 = 519; for the other types it is a size in bytes. round gets one
    // more digit than its argument because a carry may need it: 99999.95 to one place is 100000.0.
    // In the two small remainder cases the precision is the divisor's whole digits plus the larger
    // scale, 2 + 2 = 4 and 3 + 3 = 6.
    struct D {
        const char *sql;
        int type, length;
    } cases[] = {
        {"abs(CAST(-1.5 AS numeric(7,2)))", 9, 7 | 2 << 8},
        {"round(CAST(-1.5 AS numeric(7,2)), 1)", 9, 8 | 2 << 8},
        {"truncnum(CAST(-1.5 AS numeric(7,2)), 1)", 9, 7 | 2 << 8},
        {"remainder(CAST(5.5 AS numeric(5,1)), CAST(2 AS numeric(4,2)))", 9, 4 | 2 << 8},
        {"remainder(CAST(5.5 AS numeric(5,3)), CAST(2 AS numeric(4,1)))", 9, 6 | 3 << 8},
        // Past the option precision (30, scale 6): remainder, truncnum and
        // a constant's round within it, abs exactly the argument's.
        {"remainder(CAST(1 AS numeric(40,10)), CAST(1 AS numeric(35,5)))", 9, 30 | 6 << 8},
        {"truncnum(CAST(1 AS numeric(40,10)), 2)", 9, 30 | 6 << 8},
        {"round(CAST(1 AS numeric(30,8)), 2)", 9, 30 | 7 << 8},
        {"abs(CAST(-1 AS numeric(40,10)))", 9, 40 | 10 << 8},
        {"abs(CAST(3 AS unsigned int))", 6, 4},
        {"abs(CAST(-3 AS smallint))", 4, 2},
        {"inttohex(1)", 15, 8},
        {"inttohex(CAST(1 AS bigint))", 15, 16},
        {"strtouuid('12345678-9abc-def0-1234-56789abcdef0')", 24, 16},
    };
    for (const D &c : cases) {
        // The -1 values stay in place when an expression does not parse or build. A "PARSE" answer
        // passes the check for 'E' but then fails on the type.
        int type = -1, length = -1;
        const std::string v = eval(e, c.sql, &type, &length);
        EXPECT_EQ(v[0] == 'E', false) << c.sql << " " << v;
        EXPECT_EQ(type, c.type) << c.sql;
        EXPECT_EQ(length, c.length) << c.sql;
    }
    // uuidtostr: 36 characters with hyphens, 32 without.
    int type = 0, length = 0;
    // The option is read afresh because each eval parses and builds the expression again; the same
    // text therefore gives two lengths.
    e.Set(OPTSNAP_UUID_HAS_HYPHENS, 1);
    eval(e, "uuidtostr(strtouuid('12345678-9abc-def0-1234-56789abcdef0'))", &type, &length);
    EXPECT_EQ(length, 36);
    e.Set(OPTSNAP_UUID_HAS_HYPHENS, 0);
    const std::string bare = eval(e, "uuidtostr(strtouuid('12345678-9abc-def0-1234-56789abcdef0'))", &type, &length);
    EXPECT_EQ(length, 32);
    // Two characters for "S:" and two hex digits for each of the 32 characters.
    EXPECT_EQ(bare.size(), 2u + 64u) << bare;
    // The domain derived before building is the built one: abs of an
    // unsigned value is that value, in its own domain.
    for (const char *sql : {"abs(abs(-3))", "abs(abs(-100000))", "abs(-3)", "abs(sqrt(4))", "sqrt(4)", "mod(5, 3)"}) {
        // The domain is asked of the parse tree before any node is built from it, so the
        // derivation cannot lean on the builder's result. Callers that plan with the derived type
        // would otherwise disagree with the value they get.
        Parsed p(sql);
        a_dfe_domain derived;
        ASSERT_TRUE(e.b.builder.DeriveDomain(p.node(), derived)) << sql;
        dfe_Base *n = e.b.builder.BuildExpr(p.node());
        ASSERT_NE(n, nullptr) << sql;
        EXPECT_EQ(derived.domain(), n->domain.domain()) << sql;
        EXPECT_EQ(derived.length, n->domain.length) << sql;
    }
}

TEST(MathBuiltins, Errors) {
    Evaluator e;
    // Division by zero in the integer remainder: 493 with the option on,
    // NULL without.
    e.Set(OPTSNAP_DIVIDE_BY_ZERO_ERROR, 1);
    EXPECT_EQ(eval(e, "mod(1, 0)"), "E493");
    e.Set(OPTSNAP_DIVIDE_BY_ZERO_ERROR, 0);
    EXPECT_EQ(eval(e, "mod(1, 0)"), "N");
    // hextoint of text that is not hexadecimal: 59 naming the function,
    // argument 1 and the text from its first non-blank on, 0x kept.
    for (const auto &[sql, shown] : {std::pair{"hextoint('   0x1G ')", "0x1G "}, {"hextoint('-1')", "-1"},
                                     {"hextoint('')", ""}, {"hextoint('  ')", ""}}) {
        // This repeats the steps of eval by hand because eval clears the error, and here its
        // parameters must still be readable. For '   0x1G ' the three leading blanks are dropped
        // and the trailing one is kept.
        Parsed p(sql);
        dfe_Base *n = e.b.builder.BuildExpr(p.node());
        a_value v;
        // The value is initialized even if the evaluation below is skipped, because the release
        // runs in both cases. It is skipped when folding the constant has already raised the error
        // while building.
        val_init(v);
        if (n != nullptr && !err_pending()) dfm_evaluateNow(v, n, &e.b.manager, nullptr, nullptr);
        val_release(v);
        ASSERT_EQ(e.rq.entry(), 59u) << sql;
        EXPECT_STREQ(req_error_param(&e.rq.req.error, 0), "hextoint") << sql;
        EXPECT_STREQ(req_error_param(&e.rq.req.error, 1), "1") << sql;
        EXPECT_STREQ(req_error_param(&e.rq.req.error, 2), shown) << sql;
        e.rq.clear();
    }
    // round of a numeric whose rounded value leaves the result domain.
    e.Set(OPTSNAP_CONVERSION_ERROR, 1);
    // 999 rounded to tens is 1000, one digit more than the operands' three. Just the prefix is
    // compared: the test asks for a numeric answer without an error and leaves its digits open.
    EXPECT_EQ(eval(e, "round(CAST(999 AS numeric(3,0)) + CAST(0 AS numeric(3,0)), -1)").substr(0, 2), "D:");
}

// Bit strings made and read through the run-compressed format.
a_string *make_bits(const void *heap, const std::string &bits) {
    // Writes the length in bits as four bytes, lowest first, and then the bits as 32-bit words
    // through the run writer. The caller owns the returned string and gives it back with
    // dbstr_release.
    DbTempString *t = dbstr_new_temp(heap, 512, 1, nullptr, nullptr, false);
    a_dbstr_stream_storage storage;
    IDbOStream *out = t->open_ostream(&storage, nullptr);
    const uint32_t n = uint32_t(bits.size());
    const uint8_t head[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    out->Write(head, 4);
    BitRunWriter w(out);
    for (uint32_t k = 0; k < n; k += 32) {
        uint8_t b[4] = {0, 0, 0, 0};
        // The first bit is the highest bit of the first byte: bit 9 goes to byte 1 with mask 0x40.
        // Positions past the end are left zero, which gives the pad bits the value the functions
        // under test rely on.
        for (uint32_t j = 0; j < 32 && k + j < n; ++j)
            if (bits[k + j] == '1') b[j / 8] |= uint8_t(0x80 >> (j % 8));
        uint32_t word;
        memcpy(&word, b, 4);
        w.PutWord(word);
    }
    // The writer is flushed while its stream still exists. The stream was opened in the local
    // storage, so it is ended by calling its destructor and not by delete.
    w.Flush();
    out->~IDbOStream();
    return t;
}
// The bits of a bit string as '0'/'1', and its last word's pad bits (the
// ones past the length) as a count of set bits.
std::string read_bits(a_string *s, int *pad_ones) {
    DbStringReader in(s);
    uint8_t head[4] = {0, 0, 0, 0};
    dbstr_read_full(in.get(), head, 4);
    uint32_t n;
    memcpy(&n, head, 4);
    BitRunReader r(in.get());
    // The word count rounds up: 33 bits take two words, and the second holds 31 pad bits. A length
    // of zero reads no word at all.
    r.Start((n + 31) / 32);
    std::string out;
    *pad_ones = 0;
    for (uint32_t k = 0; k < (n + 31) / 32; ++k) {
        const uint32_t w = r.NextWord();
        uint8_t b[4];
        memcpy(b, &w, 4);
        for (uint32_t j = 0; j < 32; ++j) {
            // The inverse of the mask in make_bits: bit 9 is read from byte 1 shifted right by 6.
            const bool one = (b[j / 8] >> (7 - j % 8)) & 1;
            if (k * 32 + j < n)
                out += one ? '1' : '0';
            else
                *pad_ones += one ? 1 : 0;
        }
    }
    return out;
}
std::string via(const void *heap, bool (*f)(UTBufferedOStream *, a_string *, a_string *, a_bitstr_op), a_string *a,
                a_string *b, a_bitstr_op op, int *pad) {
    // Runs one operation into a fresh string and returns its bits as text. The stream is ended
    // before the string is read back, and the string is released here because the text is a copy;
    // a and b remain the caller's.
    DbTempString *t = dbstr_new_temp(heap, 512, 1, nullptr, nullptr, false);
    a_dbstr_stream_storage storage;
    IDbOStream *out = t->open_ostream(&storage, nullptr);
    f(out, a, b, op);
    out->~IDbOStream();
    const std::string bits = read_bits(t, pad);
    dbstr_release(t);
    return bits;
}

// Random bit strings (with long runs) as python3 integers: AND, OR and XOR
// of strings of different lengths (the shorter zero-padded), NOT (pad bits
// stay zero, so count_set_bits of NOT s is its length less its ones),
// set_bit and the counts.
TEST(MathBuiltins, BitStringsAgainstPython) {
    value_test::RequestHeap heap;
    std::mt19937 rng(31);
    auto bits = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += char('0' + (rng() % 3 == 0 ? 1 : 0));
        // About a third of the bits are ones, which seldom gives equal words. In strings longer
        // than 100 bits, positions 5 to 99 are therefore set to one value, so that words 1 and 2
        // (bits 32 to 95) are identical and form a run.
        if (n > 100) std::fill(s.begin() + 5, s.begin() + 100, rng() % 2 ? '1' : '0');
        return s;
    };
    std::vector<std::string> lines;
    const char *names[] = {"and", "or", "xor"};
    for (int i = 0; i < 120; ++i) {
        const std::string a = bits(1 + int(rng() % 200)), b = bits(1 + int(rng() % 200));
        a_string *x = make_bits(heap.owner(), a), *y = make_bits(heap.owner(), b);
        int pad = 0;
        // The cast relies on the operators being numbered in the order of names: and, or, xor.
        const a_bitstr_op op = a_bitstr_op(i % 3);
        const std::string r = via(heap.owner(), bitstr_combine, x, y, op, &pad);
        EXPECT_EQ(pad, 0);
        lines.push_back(std::string(names[i % 3]) + " " + a + " " + b + " " + r);
        // bitstr_not takes one string, so a lambda adapts it to the signature via expects and
        // ignores the second string and the operator. It captures nothing, which is what lets it
        // convert to a function pointer.
        const std::string n = via(
            heap.owner(), [](UTBufferedOStream *o, a_string *p, a_string *, a_bitstr_op) { return bitstr_not(o, p); }, x,
            nullptr, op, &pad);
        EXPECT_EQ(pad, 0) << "NOT leaves pad bits set";
        // The dash fills the unused third field, since the oracle splits each line into exactly
        // four.
        lines.push_back("not " + a + " - " + n);
        EXPECT_EQ(bitstr_count_ones(x), uint32_t(std::count(a.begin(), a.end(), '1')));
        // Positions go up to 259 while strings have at most 200 bits, so some calls write past the
        // end. The result then grows to the position with zeros between, for clearing too: setting
        // bit 5 of 101 gives 10101 and clearing it gives 10100. Position 0 is treated as 1.
        const uint32_t position = rng() % 260;
        DbTempString *t = dbstr_new_temp(heap.owner(), 512, 1, nullptr, nullptr, false);
        a_dbstr_stream_storage storage;
        IDbOStream *out = t->open_ostream(&storage, nullptr);
        bitstr_set_bit(out, x, position, i % 2 == 0);
        out->~IDbOStream();
        lines.push_back(std::string(i % 2 == 0 ? "set " : "clear ") + a + " " + std::to_string(position) + " " +
                        read_bits(t, &pad));
        EXPECT_EQ(pad, 0);
        dbstr_release(t);
        dbstr_release(x);
        dbstr_release(y);
    }
    // Bit 1 is the leftmost character, so the shorter string is padded on its right before the
    // integers are combined, and the result is formatted to the full width to keep its leading
    // zeros.
    expect_oracle_agrees(R"PY(
import sys
out = open(sys.argv[2], 'w')
for line in open(sys.argv[1]):
    op, a, b, got = line.split()
    if op in ('and', 'or', 'xor'):
        n = max(len(a), len(b))
        x, y = int(a.ljust(n, '0'), 2), int(b.ljust(n, '0'), 2)
        v = x & y if op == 'and' else x | y if op == 'or' else x ^ y
        want = format(v, '0%db' % n)
    elif op == 'not':
        want = ''.join('1' if c == '0' else '0' for c in a)
    else:
        k = max(int(b), 1)
        s = a.ljust(k, '0')
        want = s[:k - 1] + ('1' if op == 'set' else '0') + s[k:]
    out.write('ok\n' if want == got else 'want %s\n' % want)
)PY",
                         lines);
}

// The bit-string built-ins in SQL over set_bit's own strings.
TEST(MathBuiltins, BitStringBuiltinsInSql) {
    Evaluator e;
    // Reading follows the same position rules as setting: bit 500 of a shorter string is 0 and not
    // an error, and position 0 means bit 1. A third argument of 0 clears, so setting 70 and 3 and
    // then clearing 3 leaves one bit. 2147483648 is one more than a signed int holds, and raises
    // 59.
    EXPECT_EQ(eval(e, "count_set_bits(set_bit(74))"), "I:1");
    EXPECT_EQ(eval(e, "get_bit(set_bit(74), 74)"), "I:1");
    EXPECT_EQ(eval(e, "get_bit(set_bit(74), 73)"), "I:0");
    EXPECT_EQ(eval(e, "get_bit(set_bit(74), 500)"), "I:0");
    EXPECT_EQ(eval(e, "get_bit(set_bit(1), 0)"), "I:1");
    EXPECT_EQ(eval(e, "count_set_bits(set_bit(set_bit(set_bit(70), 3), 40))"), "I:3");
    EXPECT_EQ(eval(e, "count_set_bits(set_bit(set_bit(set_bit(70), 3), 3, 0))"), "I:1");
    EXPECT_EQ(eval(e, "get_bit(set_bit(3), CAST(2147483648 AS unsigned int))"), "E59");
}

// A call over a procedure variable of a statement whose variables change
// between its runs (a kept plan) is never folded while building, even
// though the variable has a value then: the compiled statement reads the
// variable at every run (a kept plan never holds a stale value); a call
// of constants folds.
const char kVariableX[] = "x";
const void *variable_identity(const char *text) { return strcmp(text, "x") == 0 ? kVariableX : nullptr; }
const dfe_VariableNames kVariableNames = {variable_identity};

TEST(MathBuiltins, AVariableArgumentIsReadAtEveryRun) {
    Evaluator e;
    // This is set before anything is built, because it is the builder that decides whether a call
    // over a variable may be folded.
    e.b.heap->variablesVary = true;
    dfe_set_variable_names(&kVariableNames);
    proc_install_variable_services();
    proc_Context ctx;
    dfm_Variable *x = ctx.variables.Declare(kVariableX, 1, 5);
    ctx.variables.currentLevel = 1;
    ProcContextScope current(&e.rq.req, &ctx);
    val_set_int32(x->value, 5, -7);
    // The expected answers at both values differ in each row, so a result kept from building would
    // show at 9. In the last row abs(-2) may fold by itself, but the sum around it may not.
    const struct {
        const char *sql;
        const char *at_minus_7, *at_9;
    } cases[] = {
        {"abs(x)", "I:7", "I:9"},
        {"sign(x)", "I:-1", "I:1"},
        {"mod(x, 4)", "I:-3", "I:1"},
        {"power(x, 2)", "F:49", "F:81"},
        {"abs(x) + abs(-2)", "I:9", "I:11"},
    };
    // The parses are held until the end of the test, so the trees outlive the nodes and the
    // machine built from them.
    std::vector<Parsed *> parses;
    a_dfe_row *row = a_dfe_row::create(e.b.heap, sizeof cases / sizeof cases[0]);
    for (uint32_t i = 0; i < row->get_count(); ++i) {
        parses.push_back(new Parsed(cases[i].sql));
        dfe_Base *n = e.b.builder.BuildExpr(parses.back()->node());
        ASSERT_NE(n, nullptr) << cases[i].sql << ": " << error_text(e.rq);
        EXPECT_FALSE(n->IsConstant()) << cases[i].sql;
        // The variable is still in the tree.
        bool reads_x = false;
        // A depth-first walk with its own stack, since the variable may sit below the root as in
        // abs(x) + abs(-2). Absent children are skipped.
        std::vector<dfe_Base *> stack = {n};
        while (!stack.empty()) {
            dfe_Base *t = stack.back();
            stack.pop_back();
            reads_x = reads_x || t->GetKind() == DFE_KIND_Variable;
            for (uint32_t k = 0; k < t->ChildCount(); ++k)
                if (t->Child(k) != nullptr) stack.push_back(t->Child(k));
        }
        EXPECT_TRUE(reads_x) << cases[i].sql;
        row->set_node(i, n);
    }
    dfe_BuildContext context;
    context.Init(&e.b.manager);
    // All the expressions are compiled once, as one row, before the loop. Between the two runs
    // just the variable's value changes, so a different answer can come from nothing but reading
    // it again.
    dfm_ByteMachine *m = context.CompileExprs(context.NewChildScope(), row);
    ASSERT_NE(m, nullptr) << error_text(e.rq);
    for (int value : {-7, 9}) {
        val_set_int32(x->value, 5, value);
        ASSERT_TRUE(m->Evaluate(nullptr)) << error_text(e.rq);
        for (uint32_t i = 0; i < row->get_count(); ++i)
            EXPECT_EQ(encode(*m->resultRow->ValuePtr(i)), value < 0 ? cases[i].at_minus_7 : cases[i].at_9)
                << cases[i].sql << " at " << value;
    }
    // The machine goes before the parses it was compiled from, and the name lookup is reset so
    // that later tests in this process do not resolve "x" through it.
    delete m;
    for (Parsed *p : parses) delete p;
    dfe_set_variable_names(nullptr);
}

}  // namespace
