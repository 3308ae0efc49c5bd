// Predicates and three-valued logic: AND, OR, NOT and IS TRUE/FALSE/UNKNOWN
// over every combination of TRUE, FALSE, UNKNOWN and a predicate not known
// while building fold as the logic says; the constant cases, written as SQL
// and evaluated through the builder, agree with SQLite.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/build/dfe_evaluate.h"
#include "engine/expr/dfe_pred.h"
#include "engine/expr/dfe_row.h"
#include "engine/values/value.h"
#include "tests/engine/build/build_support.h"
#include "tests/support/python_oracle.h"

namespace {

// Operands by letter: T, F, U (UNKNOWN) and X, a predicate with no value
// while building.
dfe_Base *operand(Build &b, char c) {
    switch (c) {
    case 'T': return b.builder.BuildPredConst(1);
    case 'F': return b.builder.BuildPredConst(0);
    case 'U': return b.builder.BuildPredConst(-1);
    default: return b.builder.BuildPredHostVarPresent(0);
    }
}

// What a built predicate folded to: T, F, U, or X when it kept its node.
char folded(dfe_Base *n) {
    if (n->GetKind() != DFE_KIND_PredConst) return 'X';
    const int t = static_cast<dfe_PredConst *>(n)->truth;
    return t > 0 ? 'T' : t == 0 ? 'F' : 'U';
}

a_dfe_row *row_of(Build &b, const std::string &ops) {
    a_dfe_row *row = a_dfe_row::create(b.heap, uint32_t(ops.size()));
    for (size_t i = 0; i < ops.size(); i++) row->set_node(uint32_t(i), operand(b, ops[i]));
    return row;
}

TEST(ThreeValuedLogic, ConnectivesFoldOverEveryCombination) {
    OnRequest rq;
    Build b(&rq.conn);
    // Operands, then the result of AND and of OR.
    const struct {
        const char *ops, *and_result, *or_result;
    } pairs[] = {
        {"TT", "T", "T"}, {"TF", "F", "T"}, {"TU", "U", "T"}, {"TX", "X", "T"},  //
        {"FT", "F", "T"}, {"FF", "F", "F"}, {"FU", "F", "U"}, {"FX", "F", "X"},  //
        {"UT", "U", "T"}, {"UF", "F", "U"}, {"UU", "U", "U"}, {"UX", "X", "X"},  //
        {"XT", "X", "T"}, {"XF", "F", "X"}, {"XU", "X", "X"}, {"XX", "X", "X"},  //
        {"", "T", "F"},   {"TTU", "U", "T"}, {"XUF", "F", "X"}, {"XUT", "X", "T"},
    };
    for (const auto &c : pairs) {
        EXPECT_EQ(std::string(1, folded(b.builder.BuildAnd(row_of(b, c.ops)))), c.and_result) << "AND " << c.ops;
        EXPECT_EQ(std::string(1, folded(b.builder.BuildOr(row_of(b, c.ops)))), c.or_result) << "OR " << c.ops;
    }
    // NOT, IS TRUE, IS FALSE, IS UNKNOWN of T, F, U, X.
    const struct {
        uint32_t opcode;
        const char *results;
    } unary[] = {{DFE_OP_NOT, "FTUX"}, {DFE_OP_IS_TRUE, "TFFX"}, {DFE_OP_IS_FALSE, "FTFX"}, {DFE_OP_IS_UNKNOWN, "FFTX"}};
    for (const auto &u : unary) {
        for (int i = 0; i < 4; i++) {
            dfe_Base *child = operand(b, "TFUX"[i]);
            dfe_Base *n = u.opcode == DFE_OP_NOT ? dfe_PredNot::Create(b.heap) : dfe_PredIsTruth::Create(b.heap);
            dfe_BuildArgs args{};
            args.count = 1;
            args.children[0] = child;
            args.domain = 1;
            args.opcode = u.opcode;
            args.meta = u.opcode == DFE_OP_NOT ? dfe_PredNot::Meta() : dfe_PredIsTruth::Meta();
            n->Init(&b.builder, args);
            dfe_Base *r = b.builder.FinishNode(n);
            EXPECT_EQ(folded(r), u.results[i]) << u.opcode << " of " << "TFUX"[i];
            if (folded(r) == 'X') {
                // IS TRUTH is never UNKNOWN; NOT is as nullable as its operand.
                EXPECT_EQ(r->IsNullable(), u.opcode == DFE_OP_NOT) << u.opcode;
            }
        }
    }
    ASSERT_FALSE(err_pending()) << error_text(rq);
}

TEST(ThreeValuedLogic, ConstantsNullabilityHashesAndCopies) {
    OnRequest rq;
    Build b(&rq.conn);
    dfe_Base *u = b.builder.BuildPredConst(-1), *t = b.builder.BuildPredConst(5), *f = b.builder.BuildPredConst(0);
    EXPECT_TRUE(u->IsNullable());
    EXPECT_TRUE(u->IsNullValue());
    EXPECT_FALSE(t->IsNullable());
    EXPECT_FALSE(f->IsNullable());
    EXPECT_EQ(static_cast<dfe_PredConst *>(t)->truth, 1);
    EXPECT_EQ(t->GetOpcode(), DFE_OP_SET_TRUE);
    EXPECT_EQ(f->GetOpcode(), DFE_OP_SET_FALSE);
    EXPECT_EQ(u->GetOpcode(), DFE_OP_SET_UNKNOWN);
    EXPECT_FALSE(t->Equivalent(f, 0));
    EXPECT_TRUE(t->Equivalent(b.builder.BuildPredConst(1), 0));
    // Presence tests are equal only for one index and never fold.
    dfe_Base *p0 = b.builder.BuildPredHostVarPresent(0), *p1 = b.builder.BuildPredHostVarPresent(1);
    EXPECT_TRUE(p0->Equivalent(b.builder.BuildPredHostVarPresent(0), 0));
    EXPECT_FALSE(p0->Equivalent(p1, 0));
    // IS TRUE and IS FALSE over one operand differ by their operation code.
    auto is = [&](uint32_t op, dfe_Base *c) {
        dfe_Base *n = dfe_PredIsTruth::Create(b.heap);
        dfe_BuildArgs args{};
        args.count = 1;
        args.children[0] = c;
        args.domain = 1;
        args.opcode = op;
        args.meta = dfe_PredIsTruth::Meta();
        n->Init(&b.builder, args);
        return b.builder.FinishNode(n);
    };
    dfe_Base *it = is(DFE_OP_IS_TRUE, p0), *it2 = is(DFE_OP_IS_TRUE, p0), *ifl = is(DFE_OP_IS_FALSE, p0);
    EXPECT_TRUE(it->Equivalent(it2, 0));
    EXPECT_FALSE(it->Equivalent(ifl, 0));
    // An AND over X and its copy: equivalent, separate rows, shared leaves.
    a_dfe_row *row = a_dfe_row::create(b.heap, 2);
    row->set_node(0, p0);
    row->set_node(1, p1);
    dfe_Base *a = b.builder.BuildAnd(row);
    ASSERT_EQ(a->GetKind(), DFE_KIND_PredAnd);
    dfe_Base *copy = a->Clone(b.heap, 0);
    ASSERT_NE(copy, a);
    EXPECT_TRUE(copy->Equivalent(a, 0));
    EXPECT_EQ(copy->ChildCount(), 2u);
    EXPECT_NE(static_cast<dfe_PredAnd *>(copy)->children, static_cast<dfe_PredAnd *>(a)->children);
    EXPECT_FALSE(a->EvaluatesAllChildren());
    EXPECT_TRUE(a->EvaluatesChildAlways(0));
    EXPECT_FALSE(a->EvaluatesChildAlways(1));
    ASSERT_FALSE(err_pending()) << error_text(rq);
}

// SQLite answers each expression; the dialect's differences are written
// into the SQLite form: IS UNKNOWN is SQLite's IS NULL.
const char *const kSqliteOracle = R"PY(
import sqlite3, sys
db = sqlite3.connect(":memory:")
lines = open(sys.argv[1]).read().splitlines()
with open(sys.argv[2], "w") as out:
    for line in lines:
        expr, ours = line.split("\t")
        v = db.execute("SELECT " + expr.replace("IS UNKNOWN", "IS NULL")).fetchone()[0]
        want = "NULL" if v is None else str(int(v))
        out.write("ok\n" if want == ours else "%s: sqlite %s, ours %s\n" % (expr, want, ours))
)PY";

std::string truth_text(const a_value &v) { return v.null ? "NULL" : (v.word0 & 0xFF) != 0 ? "1" : "0"; }

// Every combination of the three constants through every connective, as
// SQL text; built-time evaluation of the parse tree.
std::vector<std::string> constant_expressions(const std::vector<std::string> &values) {
    std::vector<std::string> out;
    for (const std::string &x : values) {
        out.push_back("NOT " + x);
        for (const char *is : {" IS TRUE", " IS FALSE", " IS UNKNOWN"}) out.push_back("(" + x + ")" + is);
        for (const std::string &y : values) {
            out.push_back(x + " AND " + y);
            out.push_back(x + " OR " + y);
            out.push_back("NOT (" + x + " AND " + y + ")");
            out.push_back("(" + x + " OR " + y + ") IS TRUE");
        }
    }
    return out;
}

TEST(ThreeValuedLogic, ConstantCasesAgreeWithSqlite) {
    OnRequest rq;
    Build b(&rq.conn);
    std::vector<std::string> lines;
    for (const std::string &text : constant_expressions({"(1 = 1)", "(1 = 0)", "(NULL = 1)"})) {
        Parsed p(text, kSearchCondition);
        a_value v;
        val_init(v);
        // Evaluated from the parse tree, and built: the node folds to the
        // same truth.
        ASSERT_TRUE(b.builder.EvaluateConstant(p.node(), v)) << text << ": " << error_text(rq);
        EXPECT_EQ(v.domain, 1) << text;
        dfe_Base *n = b.builder.BuildExpr(p.node());
        ASSERT_FALSE(err_pending()) << text << ": " << error_text(rq);
        ASSERT_EQ(n->GetKind(), DFE_KIND_PredConst) << text;
        EXPECT_EQ(std::string(1, folded(n)), v.null ? "U" : (v.word0 & 0xFF) != 0 ? "T" : "F") << text;
        lines.push_back(text + "\t" + truth_text(v));
        val_release(v);
    }
    expect_oracle_agrees(kSqliteOracle, lines);
}

}  // namespace
