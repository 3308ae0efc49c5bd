// Conditional expressions: IF, searched and simple CASE, NULLIF, IFNULL
// and nullable_constant as dfe_If chains with one common result domain; the
// CASE mark and UNKNOWN conditions; folding and the value path; constant
// cases against SQLite with the dialect's differences written into the
// SQLite form: IF over UNKNOWN gives NULL (SQLite's CASE gives the ELSE);
// ifnull(a, b) is b when a is NULL and NULL otherwise, and takes a third
// argument for the otherwise case (SQLite's two-argument ifnull is
// coalesce); CASE x WHEN NULL never matches, as in SQLite; nullif is
// SQLite's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/build/dfe_evaluate.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_cond.h"
#include "engine/expr/dfe_const.h"
#include "engine/values/decimal.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "tests/engine/build/build_support.h"
#include "tests/support/python_oracle.h"

namespace {

std::string value_text(const a_value &v) {
    if (v.null) return "NULL";
    if (dtype_class_of(v.domain) == 9) {
        char out[300];
        const uint8_t *d = reinterpret_cast<const a_numeric_buffer *>(v.word0)->payload;
        return dec_to_text(d, out, 290) > 0 ? std::string(out) : std::string("?");
    }
    return std::to_string(int32_t(uint32_t(v.word0)));
}

std::string node_text(dfe_Base *n) {
    if (!n->IsConstant()) return "node";
    a_value v;
    val_init(v);
    n->GetConstantValue(v);
    std::string t = value_text(v);
    val_release(v);
    return t;
}

// The value of a node that may keep a pass-through node over a constant.
std::string evaluated(Build &b, dfe_Base *n) {
    a_value v;
    val_init(v);
    const int r = b.builder.EvaluateNode(n, v);
    std::string t = r == 3 ? value_text(v) : "node";
    val_release(v);
    return t;
}

dfe_Base *int_constant(Build &b, int32_t x) {
    a_value v;
    val_init(v);
    val_set_data(v, uint32_t(x), 0, 5, false);
    return b.builder.BuildConstant(v);
}

// What a built-in form builds from constants (none: "none").
dfe_Base *call(Build &b, int id, dfe_Base *x, dfe_Base *y, dfe_Base *z = nullptr) {
    dfe_Base *args[4] = {x, y, z, nullptr};
    return b.builder.BuildBuiltin(args, id, nullptr);
}

TEST(Conditionals, FoldingTheCasesOfTheirRules) {
    OnRequest rq;
    Build b(&rq.conn);
    const struct {
        const char *text, *want;
    } cases[] = {
        {"IF 1 = 1 THEN 'a' ELSE 'b' ENDIF", "a"},
        {"IF NULL = 1 THEN 1 ELSE 2 ENDIF", "NULL"},
        {"CASE WHEN NULL = 1 THEN 1 ELSE 2 END", "2"},
        {"CASE WHEN 1 = 0 THEN 1 WHEN 2 = 2 THEN 3 ELSE 4 END", "3"},
        {"CASE WHEN 1 = 0 THEN 1 END", "NULL"},
        {"CASE 3 WHEN 1 THEN 10 WHEN 3 THEN 30 ELSE 0 END", "30"},
        {"CASE NULL WHEN NULL THEN 1 ELSE 2 END", "2"},
        {"CASE 1 WHEN NULL THEN 1 ELSE 2 END", "2"},
        {"CASE 5 WHEN 1 THEN 10 END", "NULL"},
        {"CASE WHEN 1 = 1 THEN 1 ELSE 2.5 END", "1.0"},
        {"IF 1 = 0 THEN 1 ENDIF", "NULL"},
    };
    for (const auto &c : cases) {
        Parsed p(c.text);
        dfe_Base *n = b.builder.BuildExpr(p.node());
        ASSERT_FALSE(err_pending()) << c.text << ": " << error_text(rq);
        std::string got = node_text(n);
        if (n->IsConstant() && n->domain.storage_class() == 12) {
            // A string constant: its text.
            a_value v;
            val_init(v);
            n->GetConstantValue(v);
            got = val_get_cstr(v);
            val_release(v);
        }
        if (std::string(c.want) == "1.0") {
            // The common domain of int and numeric: the result is numeric.
            EXPECT_EQ(n->domain.storage_class(), 9) << c.text;
            EXPECT_EQ(std::stod(got), 1.0) << c.text;
        } else {
            EXPECT_EQ(got, c.want) << c.text;
        }
        // The value path gives the same.
        a_value v;
        val_init(v);
        ASSERT_TRUE(b.builder.EvaluateConstant(p.node(), v)) << c.text << ": " << error_text(rq);
        if (got != "a") {
            if (std::string(c.want) == "1.0")
                EXPECT_EQ(std::stod(value_text(v)), 1.0) << c.text;
            else
                EXPECT_EQ(value_text(v), got) << c.text;
        }
        val_release(v);
    }
}

TEST(Conditionals, NodesMarksDomainsAndNullability) {
    OnRequest rq;
    Build b(&rq.conn);
    // Unfolded, so that a comparison of constants is a condition with no
    // value while building.
    b.heap->noFolding = true;
    Parsed cond("1 = 2", kSearchCondition);
    dfe_Base *c = b.builder.BuildExpr(cond.node());
    // Not nullable when no child is; a missing ELSE makes it nullable.
    dfe_Base *n = b.builder.BuildIf(c, int_constant(b, 1), int_constant(b, 2));
    ASSERT_FALSE(c->IsNullable());
    ASSERT_FALSE(n->Child(1)->IsNullable());
    ASSERT_FALSE(n->Child(2)->IsNullable());
    ASSERT_EQ(n->GetKind(), DFE_KIND_If);
    EXPECT_FALSE(n->IsNullable());
    EXPECT_FALSE(static_cast<dfe_If *>(n)->HasCaseMark());
    EXPECT_TRUE(b.builder.BuildIf(c, int_constant(b, 1), nullptr)->IsNullable());
    EXPECT_FALSE(n->EvaluatesAllChildren());
    EXPECT_TRUE(n->EvaluatesChildAlways(0));
    EXPECT_FALSE(n->EvaluatesChildAlways(1));
    // Int and numeric: both branches cast to the common domain.
    Parsed dec("2.5");
    dfe_Base *m = b.builder.BuildIf(c, int_constant(b, 1), b.builder.BuildExpr(dec.node()));
    ASSERT_EQ(m->GetKind(), DFE_KIND_If);
    EXPECT_EQ(m->domain.storage_class(), 9);
    EXPECT_EQ(m->Child(1)->domain.storage_class(), 9);
    EXPECT_EQ(m->Child(2)->domain.storage_class(), 9);
    // A copy keeps the CASE mark; IF and CASE over one condition differ.
    Parsed q("CASE WHEN 1 = 1 THEN 1 ELSE 2 END");
    dfe_Base *k = b.builder.BuildExpr(q.node());
    ASSERT_EQ(k->GetKind(), DFE_KIND_If);
    EXPECT_TRUE(static_cast<dfe_If *>(k)->HasCaseMark());
    dfe_Base *copy = k->Clone(b.heap, 0);
    ASSERT_EQ(copy->GetKind(), DFE_KIND_If);
    EXPECT_TRUE(static_cast<dfe_If *>(copy)->HasCaseMark());
    Parsed r("IF 1 = 1 THEN 1 ELSE 2 ENDIF");
    dfe_Base *i = b.builder.BuildExpr(r.node());
    ASSERT_EQ(i->GetKind(), DFE_KIND_If);
    EXPECT_FALSE(i->Equivalent(k, 0));
    // A simple CASE: If(x = e1, r1, If(x' = e2, r2, NULL)), each marked,
    // the inner comparing a duplicate of x.
    Parsed s("CASE 7 WHEN 1 THEN 10 WHEN 2 THEN 20 END");
    dfe_Base *top = b.builder.BuildExpr(s.node());
    ASSERT_EQ(top->GetKind(), DFE_KIND_If);
    dfe_Base *inner = top->Child(2);
    ASSERT_EQ(inner->GetKind(), DFE_KIND_If);
    EXPECT_TRUE(static_cast<dfe_If *>(top)->HasCaseMark());
    EXPECT_TRUE(static_cast<dfe_If *>(inner)->HasCaseMark());
    EXPECT_EQ(top->Child(0)->GetKind(), DFE_KIND_PredCmp);
    EXPECT_EQ(inner->Child(0)->GetKind(), DFE_KIND_PredCmp);
    EXPECT_NE(top->Child(0)->Child(0), inner->Child(0)->Child(0));
    // The missing ELSE: NULL cast to the common type (not folded here).
    EXPECT_TRUE(inner->Child(2)->IsNullValue() || inner->Child(2)->Child(0)->IsNullValue());
    EXPECT_EQ(inner->Child(2)->domain.storage_class(), 3);  // 10 and 20 are smallints
    ASSERT_FALSE(err_pending()) << error_text(rq);
}

TEST(Conditionals, BuiltinForms) {
    OnRequest rq;
    Build b(&rq.conn);
    dfe_Base *null = b.builder.BuildNull();
    EXPECT_EQ(node_text(call(b, 91, null, int_constant(b, 1))), "1");
    EXPECT_EQ(node_text(call(b, 91, int_constant(b, 5), int_constant(b, 1))), "NULL");
    EXPECT_EQ(node_text(call(b, 91, int_constant(b, 5), int_constant(b, 1), int_constant(b, 7))), "7");
    EXPECT_EQ(node_text(call(b, 129, int_constant(b, 3), int_constant(b, 3))), "NULL");
    // nullif(3, 4) is a distinct node computing 3 (a duplicate of 3).
    EXPECT_EQ(evaluated(b, call(b, 129, int_constant(b, 3), int_constant(b, 4))), "3");
    EXPECT_EQ(call(b, 129, null, int_constant(b, 4)), null);  // an untyped NULL comes back as it is
    dfe_Base *kept = call(b, 128, int_constant(b, 5), nullptr);
    EXPECT_EQ(kept->GetKind(), DFE_KIND_BuiltinNop);
    EXPECT_TRUE(kept->IsNullable());
    EXPECT_FALSE(kept->IsConstant());
    EXPECT_EQ(node_text(call(b, 128, int_constant(b, 5), null)), "NULL");
    EXPECT_EQ(node_text(call(b, 128, int_constant(b, 5), int_constant(b, 0))), "5");
    // Over a value known only when running: nullif is a marked If, ifnull
    // an unmarked one over IS NULL.
    dfe_Base *c = b.builder.BuildPredHostVarPresent(0);
    dfe_Base *x = b.builder.BuildIf(c, int_constant(b, 1), int_constant(b, 2));
    dfe_Base *ni = call(b, 129, x, int_constant(b, 1));
    ASSERT_EQ(ni->GetKind(), DFE_KIND_If);
    EXPECT_TRUE(static_cast<dfe_If *>(ni)->HasCaseMark());
    EXPECT_TRUE(ni->IsNullable());
    dfe_Base *in = call(b, 91, x, int_constant(b, 1), int_constant(b, 2));
    ASSERT_EQ(in->GetKind(), DFE_KIND_If);
    EXPECT_FALSE(static_cast<dfe_If *>(in)->HasCaseMark());
    EXPECT_EQ(in->Child(0)->GetKind(), DFE_KIND_PredIsNull);
    ASSERT_FALSE(err_pending()) << error_text(rq);
}

// Every combination of three conditions and four values through IF, both
// CASE forms and nested forms; SQLite answers the same texts (IF written
// as a CASE that gives NULL for an UNKNOWN condition).
TEST(Conditionals, ConstantCasesAgreeWithSqlite) {
    OnRequest rq;
    Build b(&rq.conn);
    const std::vector<std::string> conds = {"1 = 1", "1 = 0", "NULL = 1"};
    const std::vector<std::string> values = {"1", "2", "NULL", "7"};
    struct Case {
        std::string ours, sqlite;
        bool folds = true;  // to a constant; else a node of a known value
    };
    std::vector<Case> cases;
    for (const std::string &c : conds) {
        for (const std::string &x : values) {
            for (const std::string &y : values) {
                cases.push_back({"IF " + c + " THEN " + x + " ELSE " + y + " ENDIF",
                                 "CASE WHEN (" + c + ") IS NULL THEN NULL WHEN " + c + " THEN " + x + " ELSE " + y +
                                     " END"});
                cases.push_back({"CASE WHEN " + c + " THEN " + x + " ELSE " + y + " END",
                                 "CASE WHEN " + c + " THEN " + x + " ELSE " + y + " END"});
                for (const std::string &d : conds) {
                    const std::string t = "CASE WHEN " + c + " THEN " + x + " WHEN " + d + " THEN " + y + " END";
                    cases.push_back({t, t});
                }
            }
            cases.push_back({"IF " + c + " THEN " + x + " ENDIF",
                             "CASE WHEN (" + c + ") IS NULL THEN NULL WHEN " + c + " THEN " + x + " END"});
        }
    }
    for (const std::string &x : values) {
        for (const std::string &w : values) {
            const std::string t = "CASE " + x + " WHEN " + w + " THEN 10 WHEN 2 THEN 20 ELSE 30 END";
            cases.push_back({t, t});
            const std::string u = "CASE " + x + " + 1 WHEN " + w + " + 1 THEN 10 END";
            cases.push_back({u, u});
            cases.push_back({"ifnull(" + x + ", " + w + ")", "CASE WHEN " + x + " IS NULL THEN " + w + " END"});
            for (const std::string &z : values)
                cases.push_back({"ifnull(" + x + ", " + w + ", " + z + ")",
                                 "CASE WHEN " + x + " IS NULL THEN " + w + " ELSE " + z + " END"});
            // nullif gives a copy of its first operand when it does not
            // match: a node of its own computing that constant.
            cases.push_back({"nullif(" + x + ", " + w + ")", "nullif(" + x + ", " + w + ")", false});
            cases.push_back({"nullif(" + x + " + 1, " + w + " * 2)", "nullif(" + x + " + 1, " + w + " * 2)", false});
        }
    }
    std::vector<std::string> lines;
    for (const Case &c : cases) {
        Parsed p(c.ours);
        dfe_Base *n = b.builder.BuildExpr(p.node());
        ASSERT_FALSE(err_pending()) << c.ours << ": " << error_text(rq);
        const std::string got = c.folds ? node_text(n) : evaluated(b, n);
        ASSERT_NE(got, "node") << c.ours;
        a_value v;
        val_init(v);
        ASSERT_TRUE(b.builder.EvaluateConstant(p.node(), v)) << c.ours << ": " << error_text(rq);
        EXPECT_EQ(value_text(v), got) << c.ours;
        val_release(v);
        lines.push_back(c.sqlite + "\t" + got);
    }
    static const char *const kSqlite = R"PY(
import sqlite3, sys
db = sqlite3.connect(":memory:")
with open(sys.argv[1]) as f, open(sys.argv[2], "w") as out:
    for line in f.read().splitlines():
        expr, ours = line.split("\t")
        v = db.execute("SELECT " + expr).fetchone()[0]
        want = "NULL" if v is None else str(v)
        out.write("ok\n" if want == ours else "%s: sqlite %s, ours %s\n" % (expr, want, ours))
)PY";
    expect_oracle_agrees(kSqlite, lines);
}

}  // namespace
