// Concatenation built from SQL through its factories: string(x1, ..., xn)
// and the operator ||. Each expression is evaluated three ways (folded
// while building, evaluated from the parse tree, built without folding,
// compiled and run); long argument lists build a balanced tree of
// two-argument calls of depth ceil(log2 n) whose value equals a python3
// join of the pieces; the result domains of the build and of the parse
// tree; NULLs and empty strings.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_variables.h"
#include "engine/builtins/builtin_registry.h"
#include "engine/expr/dfe_base.h"
#include "engine/machine/dfm_compile.h"
#include "engine/machine/dfm_variables.h"
#include "engine/procs/proc_variables.h"
#include "engine/values/compare_convert.h"
#include "engine/values/value_convert.h"
#include "tests/engine/build/build_support.h"
#include "tests/engine/datetime_builtins/builtin_eval.h"
#include "tests/support/run_program.h"

namespace {

using builtin_test::value_text;

class Concat {
public:
    Concat() {
        blt_registry_start();
        dfm_installCompiler();
    }
    std::string Folded(const std::string &sql) {
        Build b(&rq.conn);
        Parsed p(sql);
        dfe_Base *n = b.builder.BuildExpr(p.node());
        if (err_pending() || n == nullptr) return Failure();
        if (!n->IsConstant()) return "node";
        return ConstantText(n);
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
    // Built without folding, compiled and run; the tree's depth in
    // two-argument calls and their count.
    std::string Run(const std::string &sql, int *depth = nullptr, int *calls = nullptr, a_dfe_domain *domain = nullptr) {
        Build b(&rq.conn);
        b.heap->noFolding = true;
        Parsed p(sql);
        dfe_Base *n = b.builder.BuildExpr(p.node());
        if (err_pending() || n == nullptr) return Failure();
        if (depth != nullptr) *depth = Depth(n);
        if (calls != nullptr) *calls = Calls(n);
        if (domain != nullptr) *domain = n->domain;
        if (n->IsConstant()) return ConstantText(n);
        a_value v;
        val_init(v);
        const bool ok = dfm_evaluateNow(v, n, &b.manager, nullptr, nullptr);
        std::string t = err_pending() ? Failure() : ok ? value_text(v) : "none";
        val_release(v);
        return t;
    }
    a_request *Request() { return &rq.req; }
    bool Derived(const std::string &sql, a_dfe_domain *domain) {
        Build b(&rq.conn);
        Parsed p(sql);
        const bool ok = b.builder.DeriveDomain(p.node(), *domain);
        rq.clear();
        return ok;
    }

private:
    static bool IsJoin(dfe_Base *n) { return n != nullptr && !n->IsConstant() && n->ChildCount() == 2; }
    static int Depth(dfe_Base *n) {
        if (!IsJoin(n)) return 0;
        const int l = Depth(n->Child(0)), r = Depth(n->Child(1));
        return 1 + (l > r ? l : r);
    }
    static int Calls(dfe_Base *n) { return IsJoin(n) ? 1 + Calls(n->Child(0)) + Calls(n->Child(1)) : 0; }
    std::string ConstantText(dfe_Base *n) {
        a_value v;
        val_init(v);
        n->GetConstantValue(v);
        std::string t = value_text(v);
        val_release(v);
        return t;
    }
    std::string Failure() {
        std::string t = "E" + std::to_string(rq.entry());
        rq.clear();
        return t;
    }
    OnRequest rq;
};

std::string sql_text(const std::string &s) { return "'" + s + "'"; }

TEST(ConcatFactory, NullsEmptiesAndClassesOnEveryPath) {
    Concat c;
    struct Case {
        const char *sql, *expected;
    } cases[] = {
        {"'ab' || NULL", "ab"},
        {"NULL || 'ab'", "ab"},
        {"NULL || NULL", "NULL"},
        {"string(NULL)", "NULL"},
        {"string('x')", "x"},
        {"string(NULL, NULL, 'a')", "a"},
        {"'' || ''", ""},
        {"string('', '')", ""},
        {"string(1, 2, 3)", "123"},
        {"'a' || 'b' || 'c'", "abc"},
        {"string('ab', 12, 'cd', NULL, 'e')", "ab12cde"},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(c.Folded(k.sql), k.expected) << k.sql;
        EXPECT_EQ(c.Valued(k.sql), k.expected) << k.sql;
        EXPECT_EQ(c.Run(k.sql), k.expected) << k.sql;
    }
}

// Interned variable names as the procedure layer hands them out.
const char kName[] = "name", kCount[] = "count", kUnset[] = "unset";
const void *variable_identity(const char *text) {
    if (strcmp(text, "name") == 0) return kName;
    if (strcmp(text, "count") == 0) return kCount;
    if (strcmp(text, "unset") == 0) return kUnset;
    return nullptr;
}
const dfe_VariableNames kVariableNames = {variable_identity};

// Inside a procedure the operator's operands may be its variables: their
// current values are joined while building, as literals are.
TEST(ConcatFactory, ProcedureVariablesJoinWhileBuilding) {
    Concat c;
    dfe_set_variable_names(&kVariableNames);
    proc_install_variable_services();
    proc_Context ctx;
    dfm_Variable *name = ctx.variables.Declare(kName, 1, 15);
    dfm_Variable *count = ctx.variables.Declare(kCount, 1, 5);
    ctx.variables.Declare(kUnset, 1, 15);
    ctx.variables.currentLevel = 1;
    const std::string text = "ab";
    ASSERT_TRUE(val_set_bytes(name->value, 15, nullptr, reinterpret_cast<const uint8_t *>(text.data()),
                              uint32_t(text.size())));
    val_set_int32(count->value, 5, 12);
    {
        ProcContextScope current(c.Request(), &ctx);
        const struct {
            const char *sql, *expected;
        } cases[] = {
            {"name || 'c'", "abc"},
            {"'<' || name", "<ab"},
            {"name || name", "abab"},
            {"count || name", "12ab"},
            {"(name) || 7", "ab7"},
            {"unset || name", "ab"},
            {"unset || unset", "NULL"},
        };
        for (const auto &k : cases) EXPECT_EQ(c.Valued(k.sql), k.expected) << k.sql;
    }
    val_release(name->value);
    dfe_set_variable_names(nullptr);
}

// Many pieces: the tree is balanced (depth ceil(log2 n), n - 1 joins) and
// every path equals python3's join.
TEST(ConcatFactory, LongListsAreBalancedAndEqualAPythonJoin) {
    Concat c;
    std::mt19937 rng(113);
    std::vector<std::string> lines, sqls, ours;
    std::vector<int> ns;
    for (int n = 1; n <= 70; n += (n < 12 ? 1 : 7)) ns.push_back(n);
    for (int n : ns) {
        std::vector<std::string> pieces;
        std::string line, sql = "string(";
        for (int i = 0; i < n; ++i) {
            std::string piece;
            for (int k = int(rng() % 5); k > 0; --k) piece += char('a' + rng() % 26);
            pieces.push_back(piece);
            line += (i ? " " : "") + hex_text(piece);
            sql += (i ? ", " : "") + sql_text(piece);
        }
        sql += ")";
        // Empty pieces leave blanks in the line: python splits on single blanks.
        lines.push_back(line);
        sqls.push_back(sql);
        int depth = -1, calls = -1;
        const std::string run = c.Run(sql, &depth, &calls);
        int want = 0;
        while ((1 << want) < n) ++want;
        EXPECT_EQ(depth, n == 1 ? 1 : want) << n << " arguments";
        EXPECT_EQ(calls, n == 1 ? 1 : n - 1) << n << " arguments";
        EXPECT_EQ(c.Folded(sql), run) << sql;
        EXPECT_EQ(c.Valued(sql), run) << sql;
        ours.push_back(run);
    }
    std::vector<std::string> joined;
    ASSERT_TRUE(python_lines(R"(
import sys
out = open(sys.argv[2], 'w')
for line in open(sys.argv[1]).read().split('\n')[:-1]:
    out.write(''.join(bytes.fromhex(p).decode() for p in line.split(' ')) + '|\n')
)",
                             lines, &joined));
    ASSERT_EQ(joined.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i] + "|", joined[i]) << sqls[i];
}

// The build's domain: the summed length of varying operands, long past
// 32766 or with a long operand; the class by the fold; the parse tree's
// domain is the class's long type.
TEST(ConcatFactory, ResultDomains) {
    Concat c;
    struct Case {
        const char *sql;
        int domain, length;
    } cases[] = {
        {"CAST('a' AS VARCHAR(10)) || CAST('b' AS VARCHAR(20))", 15, 30},
        {"string(CAST('a' AS VARCHAR(10)), CAST('b' AS VARCHAR(20)))", 15, 30},
        {"string(CAST('a' AS VARCHAR(10)), CAST('b' AS VARCHAR(20)), CAST('c' AS VARCHAR(5)))", 15, 35},
        {"CAST('a' AS VARCHAR(20000)) || CAST('b' AS VARCHAR(20000))", 16, -1},
        {"CAST('a' AS LONG VARCHAR) || CAST('b' AS VARCHAR(3))", 16, -1},
        {"string(1, CAST('b' AS VARCHAR(3)))", 16, -1},
        {"CAST('a' AS NVARCHAR(3)) || CAST('b' AS VARCHAR(4))", 20, -1},
        {"CAST('a' AS VARBINARY(3)) || CAST('b' AS VARBINARY(4))", 22, 7},
        {"CAST('a' AS VARBINARY(3)) || CAST('b' AS VARCHAR(4))", 16, -1},
    };
    for (const Case &k : cases) {
        a_dfe_domain d;
        const std::string v = c.Run(k.sql, nullptr, nullptr, &d);
        EXPECT_NE(v.substr(0, 1), "E") << k.sql << " " << v;
        EXPECT_EQ(d.domain(), k.domain) << k.sql;
        if (k.length >= 0) {
            EXPECT_EQ(int(d.length), k.length) << k.sql;
        }
    }
    struct Derived {
        const char *sql;
        int domain;
    } derived[] = {
        {"'a' || 'b'", 16},
        {"string('a', 'b', 'c')", 16},
        {"N'a' || 'b'", 20},
        {"string('a', N'b')", 20},
        {"1 || 2", 16},
    };
    for (const Derived &k : derived) {
        a_dfe_domain d;
        ASSERT_TRUE(c.Derived(k.sql, &d)) << k.sql;
        EXPECT_EQ(d.domain(), k.domain) << k.sql;
    }
}

}  // namespace
