// Built-in calls written in SQL, evaluated three ways over the registry's
// real descriptors and callbacks: folded while the expression is built (the
// call node becomes a constant through a call frame of its own), evaluated
// from the parse tree by the call's factory without building, and built
// without folding, compiled and run by the byte-code machine. The three
// agree, and agree with SQLite computing the same calls under its names
// where they differ: substr for substring, instr for locate, || for + of
// two strings, CASE for ifnull (whose value for a non-NULL first argument
// is its third); in the random calls replace and locate find their
// patterns ignoring letter case, as the default collation compares. The
// folding kernels' 64-bit overflow raises the 632 the compiled program
// raises.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/option_snapshot.h"
#include "engine/builtins/builtin_registry.h"
#include "engine/expr/dfe_base.h"
#include "engine/machine/dfm_compile.h"
#include "engine/ddl/options.h"
#include "tests/engine/build/build_support.h"
#include "tests/engine/datetime_builtins/builtin_eval.h"
#include "tests/support/python_oracle.h"

namespace {

using builtin_test::value_text;

// The answer of one path: the value's text, "E<entry>" for an error (with
// its first parameter for 632), "node" when the fold left a node.
struct Answers {
    std::string folded, valued, run;
};

class Paths {
public:
    Paths() {
        blt_registry_start();
        dfm_installCompiler();
    }
    void SetOption(int entry, uint32_t value) { opt_set(&rq.conn.options, 2 * optsnap_option_row(entry), value); }

    Answers Of(const std::string &sql) {
        Answers a;
        a.folded = Folded(sql);
        a.valued = Valued(sql);
        a.run = Run(sql);
        return a;
    }

private:
    std::string Failure() {
        std::string t = "E" + std::to_string(rq.entry());
        if (rq.entry() == 632) {
            const char *p = req_error_param(&rq.req.error, 0);
            if (p != nullptr) t += std::string(" ") + p;
        }
        rq.clear();
        return t;
    }
    std::string Folded(const std::string &sql) {
        Build b(&rq.conn);
        Parsed p(sql);
        dfe_Base *n = b.builder.BuildExpr(p.node());
        if (err_pending()) return Failure();
        if (!n->IsConstant()) return "node";
        a_value v;
        val_init(v);
        n->GetConstantValue(v);
        std::string t = value_text(v);
        val_release(v);
        return t;
    }
    std::string Valued(const std::string &sql) {
        Build b(&rq.conn);
        Parsed p(sql);
        a_value v;
        val_init(v);
        const bool ok = b.builder.EvaluateConstant(p.node(), v);
        std::string t = err_pending() ? Failure() : ok ? value_text(v) : "none";
        val_release(v);
        return t;
    }
    std::string Run(const std::string &sql) {
        Build b(&rq.conn);
        b.heap->noFolding = true;
        Parsed p(sql);
        dfe_Base *n = b.builder.BuildExpr(p.node());
        if (err_pending()) return Failure();
        a_value v;
        val_init(v);
        // A bare literal is a constant whatever the heap: nothing to run.
        const bool ok = n->IsConstant() ? n->GetConstantValue(v) : dfm_evaluateNow(v, n, &b.manager, nullptr, nullptr);
        std::string t = err_pending() ? Failure() : ok ? value_text(v) : "none";
        val_release(v);
        return t;
    }
    OnRequest rq;
};

const char *const kSqlite = R"PY(
import re, sqlite3, sys
db = sqlite3.connect(":memory:")
# The server compares characters under its default collation, which ignores
# letter case: replace and locate find their patterns in either case.
def ci_replace(s, f, t):
    if s is None or f is None or t is None:
        return None
    return re.sub(re.escape(f), lambda m: t, s, flags=re.IGNORECASE) if f else s
def ci_instr(h, n):
    if h is None or n is None:
        return None
    return h.lower().find(n.lower()) + 1
db.create_function("ci_replace", 3, ci_replace)
db.create_function("ci_instr", 2, ci_instr)
with open(sys.argv[1]) as f, open(sys.argv[2], "w") as out:
    for line in f.read().split("\n")[:-1]:
        expr, ours = line.split("\t")
        v = db.execute("SELECT " + expr).fetchone()[0]
        want = "NULL" if v is None else str(v)
        out.write("ok\n" if want == ours else "%s: sqlite [%s], ours [%s]\n" % (expr, want, ours))
)PY";

struct Call {
    std::string ours, sqlite;
};

// Every path gives one answer, a folded one: the lines for SQLite.
void check_paths(Paths &paths, const std::vector<Call> &calls, std::vector<std::string> &lines) {
    for (const Call &c : calls) {
        const Answers a = paths.Of(c.ours);
        EXPECT_NE(a.folded, "node") << c.ours << ": a call of constants folds while building";
        EXPECT_EQ(a.valued, a.folded) << c.ours << ": evaluated from the parse tree";
        EXPECT_EQ(a.run, a.folded) << c.ours << ": compiled and run";
        lines.push_back(c.sqlite + "\t" + a.folded);
    }
}

TEST(BuiltinFolding, CallsAsATableAgreeWithSqlite) {
    Paths paths;
    const std::vector<Call> calls = {
        {"length('hello')", "length('hello')"},
        {"length('')", "length('')"},
        {"length(NULL)", "length(NULL)"},
        {"char_length('abc de')", "length('abc de')"},
        // An int argument of a string row is converted to its text first.
        {"length(12345)", "length(12345)"},
        {"upper(12)", "upper(12)"},
        {"substring('hello world', 2, 3)", "substr('hello world', 2, 3)"},
        {"substring('hello', 2)", "substr('hello', 2)"},
        {"substring('hello', 10, 2)", "substr('hello', 10, 2)"},
        {"substring('hello', 1, 0)", "substr('hello', 1, 0)"},
        {"substring('hello', NULL, 2)", "substr('hello', NULL, 2)"},
        {"substring(NULL, 1, 2)", "substr(NULL, 1, 2)"},
        {"upper('MiXed case')", "upper('MiXed case')"},
        {"lower('MiXed CASE')", "lower('MiXed CASE')"},
        {"upper(NULL)", "upper(NULL)"},
        {"trim('  both  ')", "trim('  both  ')"},
        {"ltrim('  left  ')", "ltrim('  left  ')"},
        {"rtrim('  right  ')", "rtrim('  right  ')"},
        {"replace('abcabc', 'b', 'xy')", "replace('abcabc', 'b', 'xy')"},
        {"replace('aaa', 'a', 'bb')", "replace('aaa', 'a', 'bb')"},
        {"replace('abc', 'z', 'y')", "replace('abc', 'z', 'y')"},
        {"locate('hello', 'l')", "instr('hello', 'l')"},
        {"locate('hello', 'z')", "instr('hello', 'z')"},
        // + of two strings is their concatenation (the built-in string).
        {"'ab' + 'cd'", "'ab' || 'cd'"},
        {"'ab' + upper('cd')", "'ab' || upper('cd')"},
        // + and - on dates go to the date arithmetic built-ins.
        {"CAST('2020-01-31' AS date) + 1", "datetime('2020-01-31', '+1 day') || '.000000'"},
        {"CAST('2021-03-01 10:30:00' AS timestamp) - 1", "datetime('2021-03-01 10:30:00', '-1 day') || '.000000'"},
        // ifnull(a, b [, c]) is b when a is NULL, else c (NULL when absent).
        {"ifnull(NULL, 'x')", "CASE WHEN NULL IS NULL THEN 'x' END"},
        {"ifnull('a', 'x')", "CASE WHEN 'a' IS NULL THEN 'x' END"},
        {"ifnull(upper('a'), 'x', lower('Y'))", "CASE WHEN upper('a') IS NULL THEN 'x' ELSE lower('Y') END"},
        {"nullif(upper('a'), 'A')", "nullif(upper('a'), 'A')"},
        // Nested calls fold from the inside out.
        {"length(upper(substring('abcdef', 2, 3)))", "length(upper(substr('abcdef', 2, 3)))"},
        {"upper(replace(trim('  xy  '), 'x', 'z'))", "upper(replace(trim('  xy  '), 'x', 'z'))"},
        {"length('abc' + substring('defgh', 2, 2)) + 1", "length('abc' || substr('defgh', 2, 2)) + 1"},
    };
    std::vector<std::string> lines;
    check_paths(paths, calls, lines);
    expect_oracle_agrees(kSqlite, lines);
}

// Random nested string calls over literals of letters and blanks.
class Generator {
public:
    explicit Generator(uint32_t seed) : rng(seed) {}
    Call String(int depth) {
        const int pick = depth <= 0 ? 0 : int(rng() % 9);
        switch (pick) {
        case 1: return Wrap("upper", String(depth - 1));
        case 2: return Wrap("lower", String(depth - 1));
        case 3: return Wrap("trim", String(depth - 1));
        case 4: return Wrap(rng() % 2 ? "ltrim" : "rtrim", String(depth - 1));
        case 5: {
            const Call s = String(depth - 1);
            const std::string from = Literal(1, 2), to = Literal(0, 3);
            return {"replace(" + s.ours + ", " + from + ", " + to + ")",
                    "ci_replace(" + s.sqlite + ", " + from + ", " + to + ")"};
        }
        case 6: {
            const Call s = String(depth - 1);
            const std::string args = ", " + std::to_string(1 + rng() % 7) + ", " + std::to_string(rng() % 7) + ")";
            return {"substring(" + s.ours + args, "substr(" + s.sqlite + args};
        }
        case 7: {
            const Call l = String(depth - 1), r = String(depth - 1);
            return {"(" + l.ours + " + " + r.ours + ")", "(" + l.sqlite + " || " + r.sqlite + ")"};
        }
        default: {
            const std::string t = Literal(0, 9);
            return {t, t};
        }
        }
    }
    Call Int(int depth) {
        const Call s = String(depth);
        if (rng() % 2) return Wrap("length", s);
        const std::string needle = Literal(1, 2);
        return {"locate(" + s.ours + ", " + needle + ")", "ci_instr(" + s.sqlite + ", " + needle + ")"};
    }

private:
    static Call Wrap(const char *f, const Call &c) {
        return {std::string(f) + "(" + c.ours + ")", std::string(f) + "(" + c.sqlite + ")"};
    }
    std::string Literal(uint32_t least, uint32_t most) {
        static const char kChars[] = "abcABC  xyz";
        const uint32_t n = least + rng() % (most - least + 1);
        std::string s = "'";
        for (uint32_t i = 0; i < n; i++) s += kChars[rng() % (sizeof kChars - 1)];
        return s + "'";
    }
    std::mt19937 rng;
};

TEST(BuiltinFolding, RandomNestedCallsAgreeWithSqlite) {
    Paths paths;
    const uint32_t seed = 6801;
    Generator g(seed);
    std::vector<Call> calls;
    for (int i = 0; i < 300; i++) calls.push_back(i % 3 == 0 ? g.Int(3) : g.String(4));
    std::vector<std::string> lines;
    check_paths(paths, calls, lines);
    SCOPED_TRACE("seed " + std::to_string(seed));
    expect_oracle_agrees(kSqlite, lines);
}

// The 64-bit and unsigned folding kernels check their result while
// ansi_integer_overflow is on, as the compiled program does: the same 632
// and text folded, evaluated and run; off, every path wraps.
TEST(BuiltinFolding, SixtyFourBitOverflowIsTheSameErrorFoldedAndRun) {
    const struct {
        const char *text;
        int ansi;
        const char *want;
    } cases[] = {
        {"CAST(9223372036854775807 AS bigint) + 1", 1, "E632 9223372036854775807 + 1"},
        {"CAST(9223372036854775807 AS bigint) + 1", 0, "-9223372036854775808"},
        {"CAST(-9223372036854775807 AS bigint) - 2", 1, "E632 -9223372036854775807 - 2"},
        {"CAST(4294967296 AS bigint) * CAST(4294967296 AS bigint)", 1, "E632 4294967296 * 4294967296"},
        {"CAST(4294967296 AS bigint) * CAST(4294967296 AS bigint)", 0, "0"},
        {"CAST(3037000500 AS bigint) * CAST(3037000500 AS bigint)", 1, "E632 3037000500 * 3037000500"},
        {"CAST(3037000499 AS bigint) * CAST(3037000499 AS bigint)", 1, "9223372030926249001"},
        {"CAST(9223372036854775806 AS bigint) + 1", 1, "9223372036854775807"},
        {"-(CAST(-9223372036854775807 AS bigint) - 1)", 1, "E632 --9223372036854775808"},
        {"CAST(4294967295 AS unsigned int) + CAST(1 AS unsigned int)", 1, "E632 4294967295 + 1"},
        {"CAST(4294967295 AS unsigned int) + CAST(1 AS unsigned int)", 0, "0"},
        // The difference of two unsigned ints is a signed bigint: no overflow.
        {"CAST(0 AS unsigned int) - CAST(1 AS unsigned int)", 1, "-1"},
        {"CAST(18446744073709551615 AS unsigned bigint) + CAST(1 AS unsigned bigint)", 1,
         "E632 18446744073709551615 + 1"},
    };
    for (const auto &c : cases) {
        Paths paths;
        paths.SetOption(OPTSNAP_ANSI_INTEGER_OVERFLOW, uint32_t(c.ansi));
        const Answers a = paths.Of(c.text);
        const std::string what = std::string(c.text) + " ansi " + std::to_string(c.ansi);
        EXPECT_EQ(a.folded, c.want) << what << " (folded)";
        EXPECT_EQ(a.valued, c.want) << what << " (evaluated)";
        EXPECT_EQ(a.run, c.want) << what << " (run)";
    }
}

}  // namespace
