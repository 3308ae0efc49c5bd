// Expressions and search conditions through the expression (1) and search
// condition (3) entries: the trees the grammar's builders make, printed as
// nested forms; operator precedence; names and member chains; data types;
// the builders' errors.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/parser/expressions.h"
#include "engine/parser/node_types_gen.h"
#include "engine/parser/statements.h"
#include "engine/values/decimal.h"
#include "tests/engine/parser/parse_support.h"
#include "tests/engine/parser/tree_print.h"

namespace {

using tree_print::print;

// The tree of an expression (kind 1) or a search condition (kind 3), or
// the error's status and text.
std::string tree(const std::string &text, int kind = 1, uint32_t flags = PA_OPT_USER_FUNCTIONS) {
    // The flags passed here replace the default, they do not add to it. A caller that wants
    // another option together with user functions has to name both.
    ParseRun run(text, kind, nullptr, nullptr, flags);
    if (!run.ok()) return "error " + std::to_string(run.status.code) + " " + run.status.text;
    // The root of both entries has this kind, and its record is the expression node itself rather
    // than a statement's record. The cast below depends on that.
    EXPECT_EQ(run.root->kind, PA_KIND_CREATE_DBSPACE) << text;
    return print(static_cast<const pa_Node *>(run.root->record));
}

// The second text is either the printed tree or, for a refused input, "error" with the status code
// and the status text, so one table can hold both.
struct Case {
    const char *text;
    const char *tree;
};

// From loosest to tightest the rows give ||, then + and -, then * / %, then unary - and ~, then &
// | ^. So "-a * b" negates a alone, while "-a & b" negates the result of the &.
TEST(Expressions, OperatorPrecedence) {
    // Operators of one level group to the left, as in SUB(SUB(a, b), c), except ||, which groups
    // to the right. Unary plus leaves no node, and written parentheses stay in the tree as PAREN.
    const Case cases[] = {
        {"-a & b", "NEG(BITAND(a, b))"},
        {"-a * b", "MUL(NEG(a), b)"},
        {"a + b & c", "ADD(a, BITAND(b, c))"},
        {"a || b + c", "CONCAT(a, ADD(b, c))"},
        {"a || b || c", "CONCAT(a, CONCAT(b, c))"},
        {"a - b - c", "SUB(SUB(a, b), c)"},
        {"a / b * c % d", "MOD(MUL(DIV(a, b), c), d)"},
        {"a & b | c ^ d", "BITXOR(BITOR(BITAND(a, b), c), d)"},
        {"a * b + c * d", "ADD(MUL(a, b), MUL(c, d))"},
        {"~a + b", "ADD(BITNOT(a), b)"},
        {"~a | b", "BITNOT(BITOR(a, b))"},
        {"+a - -b", "SUB(a, NEG(b))"},
        {"(a + b) * c", "MUL(PAREN(ADD(a, b)), c)"},
        {"- - a", "NEG(NEG(a))"},
    };
    for (const Case &c : cases) EXPECT_EQ(tree(c.text), c.tree) << c.text;
}

TEST(Expressions, FormsAndLeaves) {
    // In the printed forms "-" is a part that was not written and square brackets hold an argument
    // list. A searched CASE keeps its first branch in the CASE node and chains later ones as WHEN,
    // with ELSE at the end of the chain. CONVERT without a style has a NULL node where CAST
    // without FORMAT has nothing. Decimals show digits, precision and scale: 12345678901.25 has 13
    // digits, 2 of them after the point.
    const Case cases[] = {
        {"f(1, 'x', 2.5e300)", "USER_FUNC(f, [1 'x' FLOAT:2.5e300])"},
        {"count(*)", "FUNC(count, [])agg"},
        {"count()", "FUNC(count, [])agg"},
        {"f(DISTINCT x, ALL y, DEFAULT)", "USER_FUNC(f, [DISTINCT_ARG(x) y DEFAULT])"},
        {"f(NAME abc)", "USER_FUNC(f, ['abc'])"},
        {"o.f(x)", "USER_FUNC(MEMBER(o, f), [x])"},
        {"left(s, 2) || char(65)", "CONCAT(FUNC(left, [s 2]), FUNC(char, [65]))"},
        {"CASE WHEN a = 1 THEN 'x' END", "CASE(EQ(a, 1), 'x', -)"},
        {"CASE a WHEN 1 THEN 'x' ELSE 'y' END", "CASE_VALUE(a, WHEN(1, 'x', 'y'))"},
        {"CASE a WHEN 1 THEN 'x' WHEN 2 THEN 'y' END", "CASE_VALUE(a, WHEN(1, 'x', WHEN(2, 'y', -)))"},
        {"CASE WHEN a IS NULL THEN 0 WHEN b < 2 OR c > 3 THEN 1 ELSE 2 END",
         "CASE(IS_NULL(a), 0, WHEN(OR(LT(b, 2), GT(c, 3)), 1, 2))"},
        {"IF a <> b THEN 1 ENDIF", "IF(NE(a, b), 1, -)"},
        {"IF NOT a >= b THEN 1 ELSE 2 ENDIF + 1", "ADD(IF(NOT(GE(a, b)), 1, 2), 1)"},
        {"CAST(x AS INTEGER)", "CAST(x, T5/0/0, -)"},
        {"CAST(x AS TIMESTAMP FORMAT 'yyyy')", "CAST(x, T27/0/0, 'yyyy')"},
        {"CONVERT(VARCHAR(10), d)", "CAST(d, T15/10/0, NULL)"},
        {"CONVERT(VARCHAR(10), d, 120)", "CAST(d, T15/10/0, 120)"},
        {"NULL", "NULL"},
        {"12345678901.25", "N12345678901.25/13,2"},
        {"0.5", "N.5/1,1"},
        {"CURRENT DATE || CURRENT_TIMESTAMP || CURRENT UTC TIMESTAMP",
         "CONCAT(CURRENT_DATE, CONCAT(CURRENT_TIMESTAMP, CURRENT_UTC_TIMESTAMP))"},
        {"USER + CURRENT USER + CURRENT REMOTE USER + CURRENT PUBLISHER + CURRENT DATABASE",
         "ADD(ADD(ADD(ADD(CURRENT_USER, CURRENT_USER), CURRENT_REMOTE_USER), CURRENT_PUBLISHER), CURRENT_DATABASE)"},
        {"SQLCODE + SQLSTATE", "ADD(SQLCODE, SQLSTATE)"},
        {"a.b", "MEMBER(a, b)"},
        {"a.b.c.d", "MEMBER(MEMBER(MEMBER(a, b), c), d)"},
        {"a..b", "MEMBER(MEMBER(a, -), b)"},
        {"c >> m", "MEMBER>>(c, m)"},
        {"\"select\" + [max]", "ADD(select, max)"},
    };
    for (const Case &c : cases) EXPECT_EQ(tree(c.text), c.tree) << c.text;
}

TEST(Expressions, SearchConditions) {
    // The negated forms have no nodes of their own: NOT LIKE, NOT IN, NOT BETWEEN and IS NOT put a
    // NOT around the plain test. In contrast, !< becomes GE and !> becomes LE. The first AND after
    // BETWEEN belongs to it, and a later one joins conditions. TSEQUAL checks its argument count
    // like a built-in function, hence error 636 for one argument.
    const Case cases[] = {
        {"NOT a = 1 AND b = 2", "AND(NOT(EQ(a, 1)), EQ(b, 2))"},
        {"a = 1 OR b = 2 AND c = 3", "OR(EQ(a, 1), AND(EQ(b, 2), EQ(c, 3)))"},
        {"(a = 1 OR b = 2) AND c = 3", "AND(PAREN(OR(EQ(a, 1), EQ(b, 2))), EQ(c, 3))"},
        {"a + b = c", "EQ(ADD(a, b), c)"},
        {"a || b LIKE c", "LIKE(CONCAT(a, b), c, -)"},
        {"a NOT LIKE 'x%' ESCAPE '!'", "NOT(LIKE(a, 'x%', '!'))"},
        {"x IN (1)", "IN(x, [1])"},
        {"x NOT IN (1, y, 2 + 3)", "NOT(IN(x, [1 y ADD(2, 3)]))"},
        {"x BETWEEN 1 AND 2 AND y IS NOT NULL", "AND(BETWEEN(x, 1, 2), NOT(IS_NULL(y)))"},
        {"x NOT BETWEEN a - 1 AND a + 1", "NOT(BETWEEN(x, SUB(a, 1), ADD(a, 1)))"},
        {"(a = 1) IS NOT TRUE", "NOT(IS_TRUE(PAREN(EQ(a, 1))))"},
        {"(a = 1) IS UNKNOWN OR (b = 2) IS FALSE", "OR(IS_UNKNOWN(PAREN(EQ(a, 1))), IS_FALSE(PAREN(EQ(b, 2))))"},
        {"(a = b, 30)", "ESTIMATE(EQ(a, b), 30)"},
        {"a *= b AND c =* d", "AND(LEFT_OUTER_EQ(a, b), RIGHT_OUTER_EQ(c, d))"},
        {"(a) < (b)", "LT(PAREN(a), PAREN(b))"},
        {"a != b AND a !< b AND a !> b", "AND(AND(NE(a, b), GE(a, b)), LE(a, b))"},
        {"INSERTING OR UPDATING AND NOT DELETING", "OR(TRIGGER_EVENT(52), AND(TRIGGER_EVENT(53), NOT(TRIGGER_EVENT(54))))"},
        {"TSEQUAL(ts, @t) AND a = 1", "AND(TSEQUAL(FUNC(tsequal, [ts @t])), EQ(a, 1))"},
        {"TSEQUAL(ts)", "error 636 tsequal"},
    };
    for (const Case &c : cases) EXPECT_EQ(tree(c.text, 3), c.tree) << c.text;
}

TEST(Expressions, DataTypes) {
    // A type prints as its number, its length or precision, and a third value that is the scale
    // for DECIMAL and NUMERIC. FLOAT(24) gives the same type as REAL and FLOAT(25) the same as
    // DOUBLE. VARCHAR accepts 32767 but neither 0 nor 32768. DECIMAL(5, 7) is refused at the
    // closing parenthesis, when both numbers are known and the scale exceeds the precision.
    const Case cases[] = {
        {"CHAR(10 CHAR)", "T14/10/1"},   {"NCHAR(10)", "T18/10/1"},   {"DECIMAL(10)", "T10/10/0"},
        {"DECIMAL", "T10/-1/0"},         {"NUMERIC(10, 2)", "T9/10/2"}, {"FLOAT(24)", "T11/24/0"},
        {"FLOAT(25)", "T12/25/0"},       {"REAL", "T11/0/0"},         {"DOUBLE PRECISION", "T12/0/0"},
        {"LONG VARCHAR", "T16/-1/0"},    {"CHAR VARYING(5)", "T15/5/0"}, {"LONG NVARCHAR", "T20/-1/1"},
        {"BINARY VARYING(8)", "T22/8/0"}, {"LONG BIT VARYING", "T32/-1/0"}, {"UNSIGNED BIGINT", "T8/0/0"},
        {"VARCHAR(32767)", "T15/32767/0"}, {"XML", "T33/-1/0"},         {"UNIQUEIDENTIFIER", "T24/-1/0"},
        {"DECIMAL(5, 7)", "error 659 )"}, {"VARCHAR(0)", "error 659 0"}, {"VARCHAR(32768)", "error 659 32768"},
        {"NUMERIC(128)", "error 659 128"},
    };
    for (const Case &c : cases) {
        std::string t = tree(std::string("CAST(x AS ") + c.text + ")");
        // Cuts the type out of the printed CAST: 8 characters go in front and the 4 of ", -)" at
        // the end, so "CAST(x, T15/5/0, -)" leaves "T15/5/0". An error text lacks the prefix and
        // is compared whole.
        if (t.rfind("CAST(x, ", 0) == 0) t = t.substr(8, t.size() - 8 - 4);
        EXPECT_EQ(t, c.tree) << c.text;
    }
    // FLOAT without a precision is DOUBLE when the options say so.
    EXPECT_EQ(tree("CAST(x AS FLOAT)"), "CAST(x, T11/0/0, -)");
    EXPECT_EQ(tree("CAST(x AS FLOAT)", 1, PA_OPT_USER_FUNCTIONS | PA_OPT_FLOAT_IS_DOUBLE), "CAST(x, T12/0/0, -)");
}

TEST(Expressions, NamesAndTheirTargets) {
    // Addition groups to the left, so the tree is ((a.b.c + x.y) + p.q.r.s) + f(1).z. The casts
    // below walk down the left side to reach each name.
    ParseRun run("a.b.c + x.y + p.q.r.s + f(1).z", 1, nullptr, nullptr, PA_OPT_USER_FUNCTIONS);
    ASSERT_TRUE(run.ok()) << run.status.text;
    const pa_Binary *top = static_cast<const pa_Binary *>(run.root->record);
    const pa_Binary *mid = static_cast<const pa_Binary *>(top->left);
    const pa_Binary *low = static_cast<const pa_Binary *>(mid->left);
    const pa_Member *abc = static_cast<const pa_Member *>(low->left);
    const pa_Member *xy = static_cast<const pa_Member *>(low->right);
    const pa_Member *pqrs = static_cast<const pa_Member *>(mid->right);
    EXPECT_EQ(print(abc->target), "a.b.c");
    EXPECT_EQ(abc->member_flags, 0x01);
    EXPECT_EQ(print(xy->target), "x.y");
    EXPECT_EQ(pqrs->target, nullptr) << "four names are not a column reference";
    // The flag is set although the target is null, so the flag alone does not promise that a
    // target exists.
    EXPECT_EQ(pqrs->member_flags & 0x01, 0x01);
    // The leftmost part of f(1).z is a call: no candidate and no target.
    EXPECT_EQ(static_cast<const pa_Member *>(top->right)->member_flags, 0);
    EXPECT_EQ(static_cast<const pa_Member *>(top->right)->target, nullptr);
    const pa_ColumnRef *name = static_cast<const pa_ColumnRef *>(xy->object);
    EXPECT_EQ(name->ref_flags, PA_REF_MATERIALISED | PA_REF_STAYS_REFERENCE);
    // Lines come from the first operand.
    ParseRun lines("a\n+\nb\n*\nc", 1);
    ASSERT_TRUE(lines.ok());
    const pa_Binary *add = static_cast<const pa_Binary *>(lines.root->record);
    EXPECT_EQ(add->line, 1);
    EXPECT_EQ(add->right->line, 3);
    EXPECT_EQ(static_cast<const pa_Binary *>(add->right)->right->line, 5);
}

TEST(Expressions, HostVariables) {
    // Walking the input: ?(5) takes index 5, the plain ? finds one entry in the list and takes 1,
    // :x takes 2, the next ? takes 3, the second :x adds nothing, and :y takes 4. An explicit
    // index does not move the count.
    ParseRun run("?(5) + ? + :x + ? + :x + :y", 1);
    ASSERT_TRUE(run.ok()) << run.status.text;
    std::vector<std::pair<int, std::string>> seen;
    for (const pa_List *l = run.root->host_variables; l != nullptr; l = l->next) {
        const pa_HostVar *h = static_cast<const pa_HostVar *>(l->item);
        seen.push_back({h->index, h->var_name != nullptr ? h->var_name : "?"});
    }
    // ?(5) is 5, the next plain ? counts the list; :x is one variable.
    const std::vector<std::pair<int, std::string>> expected = {{5, "?"}, {1, "?"}, {2, "x"}, {3, "?"}, {4, "y"}};
    EXPECT_EQ(seen, expected);
    EXPECT_NE(run.root->flags2 & 0x40, 0);
    const pa_Binary *top = static_cast<const pa_Binary *>(run.root->record);
    // top->left is the sum that ends in the second :x. Two steps further down its left side is the
    // sum that ends in the first :x, so the check compares the right operands of those two sums.
    const pa_Binary *second_x = static_cast<const pa_Binary *>(top->left);
    EXPECT_EQ(second_x->right, static_cast<const pa_Binary *>(static_cast<const pa_Binary *>(second_x->left)->left)->right)
        << "both uses of :x are one node";
}

TEST(Expressions, BuilderErrors) {
    // Each case has its own flags, because whether an unknown function name is an error depends on
    // PA_OPT_USER_FUNCTIONS. With error 659 the text is the word at which the parse stopped. The
    // row with 4294967296 is no error: the number becomes a decimal of 10 digits. The long USING
    // name of 36 characters appears in the status cut to its first 32.
    const struct {
        const char *text;
        uint32_t flags;
        const char *result;
    } cases[] = {
        {"f(x)", 0, "error 642 f"},                       // no such built-in, user functions not allowed
        {"o.g(x)", 0, "error 642 g"},
        {"left(s)", 0, "error 636 left"},                // keyword names are built-ins, checked alike
        {"f(x AS y)", PA_OPT_USER_FUNCTIONS, "error 659 as"},
        {"(a + b)(x)", PA_OPT_USER_FUNCTIONS, "error 659 the end of the statement"},
        {"f(USING abcdefghijklmnopqrstuvwxyz0123456789)", PA_OPT_USER_FUNCTIONS,
         "error 656 USING abcdefghijklmnopqrstuvwxyz012345"},
        {"4294967296 + 1", PA_OPT_USER_FUNCTIONS, "ADD(N4294967296/10,0, 1)"},
        {"a +", PA_OPT_USER_FUNCTIONS, "error 659 the end of the statement"},
        {"CASE END", PA_OPT_USER_FUNCTIONS, "error 659 END"},
        {"a = 1", PA_OPT_USER_FUNCTIONS, "error 659 ="},  // a condition is not an expression
    };
    for (const auto &c : cases) EXPECT_EQ(tree(c.text, 1, c.flags), c.result) << c.text;
    // The closing parenthesis is still fine, since a comparison could follow it as in "(a + 1) >
    // b". The error therefore comes at the end of the text.
    EXPECT_EQ(tree("(a + 1)", 3), "error 659 the end of the statement") << "an expression is not a condition";
    // An estimate of 2147483648, one more than a signed 32-bit integer holds, is refused. Only the
    // first nine characters, "error 659", are compared, which leaves the reported text open.
    EXPECT_EQ(tree("(a = 1, 2147483648)", 3).substr(0, 9), "error 659");
}

}  // namespace
