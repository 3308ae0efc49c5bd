// The unparser: parse, unparse and parse again gives an equal tree for every
// expression and search-condition form of the grammar, and unparsing is
// stable; the exact texts of spacing, literals and quoting; the three
// printing faults (a "--" pair, lost grouping, a float joined to a word);
// comment replay and line layout; query nodes built by hand (SELECT, joins,
// hints, set operations, windows, ORDER BY, row limits, FOR XML, OPTION);
// random expression trees; the errors.
#include "engine/parser/unparser.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/parser/constants.h"
#include "engine/parser/definitions.h"
#include "engine/parser/query_records.h"
#include "engine/parser/statements.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation_context.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/tree_copy.h"
#include "engine/store/heap.h"
#include "engine/values/decimal.h"
#include "tests/engine/parser/parse_support.h"
#include "tests/engine/parser/tree_print.h"
#include "utils/streams/ut_stream.h"
#include "utils/tasking/task.h"

namespace {

// The outcome of one unparse call. The text holds whatever reached the stream, on failure too, so
// the error test can check what was written before the printer stopped.
struct Printed {
    int result = 0;
    int code = 0;
    std::string text;
};

// Runs pa_unparse with the settings most tests share. The root's type must match the kind: a
// pa_Statement for PA_UNPARSE_STATEMENTS, otherwise a tree node. It goes in as a void pointer, so
// the compiler catches no mismatch.
Printed unparse(const void *root, uint32_t kind, uint32_t option_flags = PA_OPT_QUOTED_IDENTIFIER,
                uint16_t dialect = PA_DIALECT_SERVER, bool one_line = false) {
    pa_ParseOptions options = default_parse_options();
    // The flags replace the default ones instead of being added to them, so a caller that passes
    // option_flags must name the full set it wants.
    options.flags = option_flags;
    pa_UnparseSettings settings{&options, dialect, false, false};
    std::vector<char> area(1 << 16);
    UTBufOStream out(area.data(), unsigned(area.size()));
    pa_ParseStatus status;
    Printed p;
    // The zero and null at the end ask for no option prologue; the CR LF test passes a count and
    // an id there. The false after the kind leaves host-printer mode off, and no printer object is
    // given.
    p.result = pa_unparse(&out, nullptr, nullptr, nullptr, &settings, &status, root, kind, false, one_line, 0, nullptr);
    p.code = status.code;
    // The text is taken by the stream's length, not up to a terminator, and copied before the
    // buffer goes out of scope.
    p.text.assign(area.data(), out.Length());
    return p;
}

// Renders a tree as a string so that two trees from different parses can be compared by value.
// With skip_parens the parenthesis nodes are looked through, which is needed when one tree was
// built without them and the other was read from text that has them.
std::string form(const pa_Node *n, bool skip_parens = false) {
    Walk w;
    w.skip_parens = skip_parens;
    w.node(n);
    return w.out;
}

// Used for both the parse and the print in a round trip. The two must agree on quoting: with
// PA_OPT_QUOTED_IDENTIFIER "select" in double quotes is a name, without it a string.
constexpr uint32_t FLAGS = PA_OPT_USER_FUNCTIONS | PA_OPT_QUOTED_IDENTIFIER;

// Parse (entry 1 or 3), unparse, parse again: the trees' forms must agree
// and the second text must equal the first.
void expect_round_trip(const std::string &text, int entry, uint32_t flags = FLAGS) {
    // The helper serves long case tables, so the trace puts the source text into each failure
    // message.
    SCOPED_TRACE(text);
    ParseRun first(text, entry, nullptr, nullptr, flags);
    ASSERT_TRUE(first.ok()) << first.status.text;
    const pa_Node *tree = static_cast<const pa_Node *>(first.root->record);
    // The entry picks the kind: entry 3 reads a search condition and prints as one, and any other
    // value given here is treated as an expression.
    uint32_t kind = entry == 3 ? PA_UNPARSE_SEARCH_CONDITION : PA_UNPARSE_EXPRESSION;
    Printed p = unparse(tree, kind, flags);
    ASSERT_EQ(p.result, 1) << p.code;
    ParseRun second(p.text, entry, nullptr, nullptr, flags);
    ASSERT_TRUE(second.ok()) << "printed: [" << p.text << "] " << second.status.text;
    const pa_Node *again = static_cast<const pa_Node *>(second.root->record);
    // Equal texts would not be enough. If a-(b-c) lost its parentheses it would print as a-b-c,
    // and that text would print as itself again, perfectly stable, yet the tree would now be
    // (a-b)-c. Comparing the forms catches this.
    EXPECT_EQ(form(again), form(tree)) << "printed: [" << p.text << "]";
    Printed p2 = unparse(again, kind, flags);
    // The second text is compared with the first print and not with the source, because printing
    // normalises: 0.5 comes out as .5 and keywords come out in lower case.
    EXPECT_EQ(p2.text, p.text);
}

// A statement through the statement entry: its kind and tree as the test
// printer shows them.
std::string statement_form(const pa_Statement *s) {
    // The options hang on the statement and not on its record, so they are appended separately;
    // otherwise a lost OPTION clause would go unnoticed. The kind in front tells apart statements
    // whose records print alike.
    return std::to_string(s->kind) + " " + tree_print::print(static_cast<const pa_Node *>(s->record)) + " " +
           tree_print::print_options(static_cast<const pa_QueryOptions *>(s->options));
}

// Parse a statement, unparse it, parse the text again: the same kind and
// tree, and the second text equals the first.
void expect_statement_round_trip(const std::string &text, uint32_t flags = FLAGS,
                                 uint16_t dialect = PA_DIALECT_SERVER) {
    SCOPED_TRACE(text);
    ParseRun first(text, 0, nullptr, nullptr, flags);
    ASSERT_TRUE(first.ok()) << first.status.text;
    // The statement itself is passed here, not its record as in expect_round_trip, because this
    // kind prints the statement with its options. The dialect affects the print alone.
    Printed p = unparse(first.root, PA_UNPARSE_STATEMENTS, flags, dialect);
    ASSERT_EQ(p.result, 1) << p.code;
    // The text is read with the same flags whatever dialect it was printed in, so second-dialect
    // output must stay within the grammar this parser accepts.
    ParseRun second(p.text, 0, nullptr, nullptr, flags);
    ASSERT_TRUE(second.ok()) << "printed: [" << p.text << "] " << second.status.text;
    EXPECT_EQ(statement_form(second.root), statement_form(first.root)) << "printed: [" << p.text << "]";
    Printed p2 = unparse(second.root, PA_UNPARSE_STATEMENTS, flags, dialect);
    EXPECT_EQ(p2.text, p.text);
}

// Checks trees and stability, not exact spelling, so a case may print differently from its source.
// Parenthesis nodes count in this comparison: "(a)" must come back with its parentheses, and "(a
// || b) || c" must stay distinct from "a || b || c".
TEST(Unparse, ExpressionFormsReadBackAsTheSameTree) {
    const char *const cases[] = {
        // operators and their levels
        "-a & b", "-a * b", "a + b & c", "a || b + c", "a || b || c", "(a || b) || c", "a - b - c", "a - (b - c)",
        "a / b * c % d", "a & b | c ^ d", "a * b + c * d", "~a + b", "~a | b", "+a - -b", "(a + b) * c", "- - a",
        "a - -1", "a - - - b", "-(-a)", "a * (b + c)", "a / -b", "a%b", "(a)",
        // literals
        "1", "2147483647", "2147483648", "0.5", "5.0", "5.00", "1e2", "-0.25", "12345678901.25", "1.5e300", "'it''s'", "''", "N'national'",
        "0x0aFF", "123456789012345678901234567890123.25", "NULL",
        // names, members, host variables
        "a", "t.c", "o.t.c", "a.b.c.d", "a..b", "c >> m", "\"select\"", "\"two words\"", "[max]", ":x", "?",
        "?(5) + ? + :x", "@v", "#t",
        // calls, CASE, IF, casts
        "f(1, 'x', 2.5e300)", "count(*)", "count()", "f(DISTINCT x, ALL y, DEFAULT)", "o.f(x)",
        "left(s, 2) || char(65)", "f(g(h(1)))", "CASE WHEN a = 1 THEN 'x' END", "CASE a WHEN 1 THEN 'x' ELSE 'y' END",
        "CASE a WHEN 1 THEN 'x' WHEN 2 THEN 'y' END",
        "CASE WHEN a IS NULL THEN 0 WHEN b < 2 OR c > 3 THEN 1 ELSE 2 END", "IF a <> b THEN 1 ENDIF",
        "IF NOT a >= b THEN 1 ELSE 2 ENDIF + 1", "CAST(x AS INTEGER)", "CAST(x AS TIMESTAMP FORMAT 'yyyy')",
        "CONVERT(VARCHAR(10), d)", "CONVERT(VARCHAR(10), d, 120)", "CAST(x AS DECIMAL(10, 2))", "CAST(x AS CHAR(10 CHAR))",
        "CAST(x AS NCHAR(10))", "CAST(x AS LONG NVARCHAR)", "CAST(x AS FLOAT(25))", "CAST(x AS REAL)",
        "CAST(x AS DOUBLE PRECISION)", "CAST(x AS UNSIGNED BIGINT)", "CAST(x AS BINARY VARYING(8))",
        "CAST(x AS LONG BIT VARYING)", "CAST(x AS XML)", "CAST(x AS UNIQUEIDENTIFIER)", "CAST(x AS NUMERIC)",
        // special values
        "CURRENT DATE || CURRENT_TIMESTAMP || CURRENT UTC TIMESTAMP",
        "USER + CURRENT USER + CURRENT REMOTE USER + CURRENT PUBLISHER + CURRENT DATABASE", "SQLCODE + SQLSTATE",
        "CURRENT TIME",
        // date parts keep the name as written, short or long
        "datediff(day, a, b) + dateadd(mi, 1, c) + datepart(cdw, d) + datepart(caldayofweek, d)",
    };
    // Entry 1 reads a lone expression, so a case added to this table must not be a bare condition
    // such as a = 1; those belong in the next test.
    for (const char *c : cases) expect_round_trip(c, 1);
}

// Pairs such as "a = 1 AND b = 2 AND c = 3" and "a = 1 AND (b = 2 AND c = 3)" mean the same but
// differ in their trees, and the comparison requires that the difference survives printing.
TEST(Unparse, SearchConditionFormsReadBackAsTheSameTree) {
    const char *const cases[] = {
        "NOT a = 1 AND b = 2", "a = 1 OR b = 2 AND c = 3", "(a = 1 OR b = 2) AND c = 3", "a + b = c", "a || b LIKE c",
        "a NOT LIKE 'x%' ESCAPE '!'", "x IN (1)", "x NOT IN (1, y, 2 + 3)", "x BETWEEN 1 AND 2 AND y IS NOT NULL",
        "x NOT BETWEEN a - 1 AND a + 1", "(a = 1) IS NOT TRUE", "(a = 1) IS UNKNOWN OR (b = 2) IS FALSE",
        "(a = b, 30)", "a *= b AND c =* d", "(a) < (b)", "a != b AND a !< b AND a !> b",
        "INSERTING OR UPDATING AND NOT DELETING", "a = 1 AND b = 2 AND c = 3", "a = 1 AND (b = 2 AND c = 3)",
        "a = 1 OR b = 2 OR c = 3", "NOT (a = 1 OR b = 2)", "x = 0 OR (c = 1 AND (NOT a = 2 OR NOT b = 3))",
        "a >= 1 AND a <= 2 AND a > 0 AND a < 3 AND a <> 5", "x IS NULL OR y IS NOT NULL",
        "CASE WHEN x = 1 THEN y END = 2 OR z LIKE 'a' || 'b'",
    };
    for (const char *c : cases) expect_round_trip(c, 3);
}

TEST(Unparse, BackslashesAndControlBytesReadBack) {
    // With backslash escapes a control byte prints as \xHH and a backslash
    // doubles; without them both are written as they are.
    expect_round_trip("'a\\x09b' || 'c\\\\d' || 'e\\nf'", 1, FLAGS | PA_OPT_BACKSLASH_ESCAPES);
    // Here the C++ literal puts a real tab byte and a single backslash into the source, while the
    // case before spells them as escape sequences for the parser to decode.
    expect_round_trip("'a\tb' || 'c\\d'", 1, FLAGS);
    ParseRun run("'a\\x09b\\\\'", 1, nullptr, nullptr, FLAGS | PA_OPT_BACKSLASH_ESCAPES);
    ASSERT_TRUE(run.ok());
    // The parser turns \x09 into a tab and the doubled backslash into one backslash; the printer
    // must encode both again, which gives back exactly the source text.
    EXPECT_EQ(unparse(run.root->record, 1, FLAGS | PA_OPT_BACKSLASH_ESCAPES).text, "'a\\x09b\\\\'");
    // Without the quoted-identifier option "..." is a string: names that
    // need quotes are bracketed.
    ParseRun names("[two words] + [select]", 1, nullptr, nullptr, PA_OPT_USER_FUNCTIONS);
    ASSERT_TRUE(names.ok());
    // The print gets the same reduced flags as the parse. With quoted identifiers on, the printer
    // would write such names in double quotes, and this parse would then read them as strings.
    Printed p = unparse(names.root->record, 1, PA_OPT_USER_FUNCTIONS);
    EXPECT_EQ(p.text, "[two words]+[select]");
    expect_round_trip("[two words] + [select]", 1, PA_OPT_USER_FUNCTIONS);
}

// A source text, the parser entry that reads it (1 or 3), and the exact text expected from the
// printer, spaces included.
struct TextCase {
    const char *source;
    int entry;
    const char *printed;
};

// Pins exact output where a small change of spacing would alter the meaning. In "a- -b" the space
// stays because "a--b" would begin a line comment. 2147483648 is one more than a 32-bit signed
// integer holds and must still keep its digits, and 5.0 must not shrink to 5.
TEST(Unparse, SpacingLiteralsAndTheThreeMends) {
    const TextCase cases[] = {
        {"x IN (1, 2)", 3, "x in( 1,2) "},
        {"5.0", 1, "5.0"},
        {"0.5", 1, ".5"},
        {"2147483648", 1, "2147483648"},
        {"a*(b+c)", 1, "a*(b+c)"},
        {"f(x)", 1, "f(x)"},
        {"decimal_col IS NULL", 3, "decimal_col is null"},
        {"CAST(x AS DECIMAL(10,2))", 1, "cast(x as decimal(10,2))"},
        {"CAST(x AS VARCHAR(10 CHAR))", 1, "cast(x as varchar(10 char))"},
        {"a - -b", 1, "a- -b"},
        {"- - a", 1, "- -a"},
        {"a - -1", 1, "a- -1"},
        {"count(*)", 1, "count(*)"},
        {"count(DISTINCT x)", 1, "count(distinct x)"},
        {"'it''s'", 1, "'it''s'"},
        {"N'x'", 1, "N'x'"},
        {"0x0aff", 1, "0x0AFF"},
        {"c >> m", 1, "c >> m"},
        {"a..b", 1, "a..b"},
        {"?(7)", 1, "?(7)"},
        {"\"select\" + \"two words\"", 1, "\"select\"+\"two words\""},
        {"(a = b, 30)", 3, "(a = b,30)"},
        {"a *= b", 3, "a *= b"},
    };
    for (const TextCase &c : cases) {
        ParseRun run(c.source, c.entry, nullptr, nullptr, FLAGS);
        ASSERT_TRUE(run.ok()) << c.source;
        // The print runs with the default flags, without PA_OPT_USER_FUNCTIONS, although the parse
        // had it; the expected texts hold even so.
        Printed p = unparse(run.root->record, c.entry == 3 ? 3 : 1);
        EXPECT_EQ(p.text, c.printed) << c.source;
    }
    // A float text without exponent before ELSE keeps its space: "5else"
    // would read as an exponent.
    std::string big = "123456789012345678901234567890123456.5";
    std::string text = "CASE WHEN a = 1 THEN " + big + " ELSE 2 END";
    // The round trip shows that the number still reads as the same value; the search below
    // additionally pins the space itself.
    expect_round_trip(text, 1);
    ParseRun run(text, 1, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(run.ok());
    // The printer writes keywords in lower case, so the search is for " else" although the source
    // has ELSE.
    EXPECT_NE(unparse(run.root->record, 1).text.find(big + " else"), std::string::npos);
}

// Trees the parser never makes: parentheses removed by a rewrite.
struct Trees {
    // Declared before the context because the constructor passes heap.owner() to pa_context_init,
    // and because members are destroyed in reverse order, which keeps the heap alive longest.
    RequestHeap heap;
    // A member and not a local of the constructor, because the context is set up with its address.
    pa_ParseOptions options = default_parse_options();
    pa_ParseContext context;
    pa_ParseStatus status;
    // The flags are set before pa_context_init receives the options, and the status record is
    // attached before the first statement begins. When the constructor ends, context.root points
    // to a statement that a test can fill by hand.
    Trees() {
        options.flags = FLAGS;
        pa_context_init(&context, &options, nullptr, heap.owner(), nullptr, nullptr);
        pa_parse_status_reset(&status);
        context.status_record = &status;
        pa_statement_begin(&context);
    }
    // The destructor body runs before the members are destroyed, so the heap still exists while
    // the context is released.
    ~Trees() { pa_context_release(&context); }
    // Creates a node of the given type in this object's heap. The cast is unchecked: T must be the
    // record that belongs to the type, such as pa_Binary for E_EQ. With the default line, a
    // hand-built tree claims to stand on one source line.
    template <class T>
    T *make(uint32_t type, int line = 1) {
        return static_cast<T *>(pa_node_new(heap.owner(), type, line));
    }
    // Interns the name in the context, so the pointer is meant for use while this Trees object
    // lives. The length is passed explicitly.
    char *ident(const char *s) { return pa_constant_intern(&context, E_IDENT, s, strlen(s), false); }
    pa_Node *name(const char *s) {
        pa_ColumnRef *c = make<pa_ColumnRef>(E_COLUMN);
        c->name = ident(s);
        return c;
    }
    // Takes negative values as well. integer(-5) is a single leaf holding -5, unlike un(E_NEG,
    // integer(5)), and the printer has to cope with its leading minus sign.
    pa_Node *integer(int v) {
        pa_IntegerLeaf *n = make<pa_IntegerLeaf>(E_INTEGER);
        n->value = v;
        return n;
    }
    // Neither this nor bin adds a parenthesis node. Grouping exists just in the shape of the tree,
    // so the printer must work out where parentheses are needed.
    pa_Node *un(uint32_t type, pa_Node *x) {
        pa_Unary *n = make<pa_Unary>(type);
        n->operand = x;
        return n;
    }
    pa_Node *bin(uint32_t type, pa_Node *l, pa_Node *r) {
        pa_Binary *n = make<pa_Binary>(type);
        n->left = l;
        n->right = r;
        return n;
    }
    // Builds a list in the given order. The cells hold untyped pointers, so the same helper serves
    // nodes, names and plain records; the field that receives the list decides how they are read.
    // No items give a null list.
    pa_List *list(std::initializer_list<void *> items) {
        pa_List *l = nullptr;
        for (void *i : items) l = pa_list_append_one(l, pa_list_cell(heap.owner(), i, 0));
        return l;
    }
    // For records that are not tree nodes, such as row limits and windows. They are cleared here
    // so that unset pointers are null and unset counts zero; the orders helper relies on this for
    // the end of its chain. T must be a type that may be filled with zero bytes.
    template <class T>
    T *record(uint16_t tag) {
        T *r = static_cast<T *>(heap_alloc(heap.owner(), tag, sizeof(T)));
        memset(r, 0, sizeof(T));
        return r;
    }
};

TEST(Unparse, GroupingWithoutParenthesisNodesReadsBackTheSame) {
    Trees t;
    // x OR (c AND (NOT a OR NOT b)) with its E_PAREN nodes gone.
    auto is1 = [&t](const char *n) { return t.bin(E_EQ, t.name(n), t.integer(1)); };
    // The inner OR sits under an AND, which binds tighter. Printed without parentheses, the text
    // would read as (c = 1 AND NOT a = 1) OR NOT b = 1, a different condition.
    pa_Node *tree = t.bin(E_OR, is1("x"), t.bin(E_AND, is1("c"), t.bin(E_OR, t.un(E_NOT, is1("a")), t.un(E_NOT, is1("b")))));
    // The tree is a condition, but the expression kind must group it correctly too. Both texts are
    // read back through entry 3, since entry 1 does not read conditions.
    for (uint32_t kind : {PA_UNPARSE_EXPRESSION, PA_UNPARSE_SEARCH_CONDITION}) {
        Printed p = unparse(tree, kind);
        ASSERT_EQ(p.result, 1);
        ParseRun back(p.text, 3, nullptr, nullptr, FLAGS);
        ASSERT_TRUE(back.ok()) << p.text;
        // The parentheses added by the printer come back as nodes that the built tree lacks, so
        // both sides are compared with parentheses looked through.
        EXPECT_EQ(form(static_cast<pa_Node *>(back.root->record), true), form(tree, true)) << p.text;
    }
    // (a - b) - ... and a - (b - c), a * (b + c), -(a + b), (a = 1) = (b = 2).
    pa_Node *arith = t.bin(E_SUB, t.name("a"), t.bin(E_SUB, t.name("b"), t.name("c")));
    // With a = 5, b = 3 and c = 1 the tree means 5-(3-1) = 3, whereas a-b-c would read as (5-3)-1
    // = 1.
    EXPECT_EQ(unparse(arith, 1).text, "a-(b-c)");
    // With 2, 3 and 4 the tree gives 2*(3+4) = 14; without the parentheses the text would give
    // 2*3+4 = 10.
    EXPECT_EQ(unparse(t.bin(E_MUL, t.name("a"), t.bin(E_ADD, t.name("b"), t.name("c"))), 1).text, "a*(b+c)");
    EXPECT_EQ(unparse(t.un(E_NEG, t.bin(E_ADD, t.name("a"), t.name("b"))), 1).text, "-(a+b)");
    // The two possible groupings differ: for a = 1 and b = 2, (-a)&b is 2 while -(a&b) is 0. The
    // text therefore spells the grouping out.
    EXPECT_EQ(unparse(t.bin(E_BITAND, t.un(E_NEG, t.name("a")), t.name("b")), 1).text, "(-a)&b");
    // The minus comes from the leaf's value and not from an operator node, and it still needs the
    // space, since "a--5" would start a comment.
    EXPECT_EQ(unparse(t.bin(E_SUB, t.name("a"), t.integer(-5)), 1).text, "a- -5");
}

// Random expression trees of every operator, printed, read back and
// compared with the parentheses looked through.
TEST(Unparse, RandomExpressionTreesReadBack) {
    // The fixed seed makes a failing tree appear again on the next run of the same build. Another
    // compiler may build other trees, because the order in which the two operand calls draw from
    // rng is left open by the language.
    std::mt19937 rng(4321);
    Trees t;
    // The eight entries here and the six in compare_ops must match the moduli 8 and 6 used below
    // to index them.
    const uint32_t value_ops[] = {E_ADD, E_SUB, E_MUL, E_DIV, E_CONCAT, E_BITAND, E_BITOR, E_BITXOR};
    const uint32_t compare_ops[] = {E_EQ, E_NE, E_GT, E_GE, E_LE, E_LT};
    // A std::function, because the lambda has to call itself by name. At depth 0 the pick is
    // limited to 0 to 2, which are leaves, so the recursion ends. Above that, three picks in nine
    // give a leaf, one a unary operator and five a binary one.
    std::function<pa_Node *(int)> value = [&](int depth) -> pa_Node * {
        int pick = depth <= 0 ? int(rng() % 3) : int(rng() % 9);
        switch (pick) {
        case 0: return t.name(rng() % 2 ? "a" : "b");
        case 1: return t.integer(int(rng() % 100));
        case 2: return t.name("c");
        case 3: return t.un(rng() % 2 ? E_NEG : E_BITNOT, value(depth - 1));
        default: return t.bin(value_ops[rng() % 8], value(depth - 1), value(depth - 1));
        }
    };
    // Works like value, but for conditions. At depth 0 it makes a comparison, so the recursion
    // ends; the value operands start at their own depth of 2 whatever the depth here. Picks 3 and
    // 4 both lead to AND or OR, two chances in five.
    std::function<pa_Node *(int)> condition = [&](int depth) -> pa_Node * {
        int pick = depth <= 0 ? 0 : int(rng() % 5);
        switch (pick) {
        case 0: return t.bin(compare_ops[rng() % 6], value(2), value(2));
        case 1: return t.un(E_NOT, condition(depth - 1));
        case 2: return t.un(E_IS_NULL, value(2));
        default: return t.bin(rng() % 2 ? E_AND : E_OR, condition(depth - 1), condition(depth - 1));
        }
    };
    // Odd rounds test a value through entry 1 and even rounds a condition through entry 3, 150
    // trees of each sort.
    for (int i = 0; i < 300; ++i) {
        pa_Node *tree = i % 2 ? value(4) : condition(4);
        int entry = i % 2 ? 1 : 3;
        Printed p = unparse(tree, entry == 3 ? 3 : 1);
        ASSERT_EQ(p.result, 1);
        ParseRun back(p.text, entry, nullptr, nullptr, FLAGS);
        ASSERT_TRUE(back.ok()) << p.text;
        const pa_Node *again = static_cast<const pa_Node *>(back.root->record);
        // NOT NOT x prints as x.
        std::string want = form(tree, true), got = form(again, true);
        // Such a tree loses both NOT nodes on the way, so its form cannot match. The comparison is
        // skipped for it, while the parse and the stability checks still apply.
        if (want.find("NOT(NOT(") == std::string::npos) {
            EXPECT_EQ(got, want) << p.text;
        }
        // Prints one tree twice: the first print must leave nothing in the nodes that changes the
        // second.
        EXPECT_EQ(unparse(again, entry == 3 ? 3 : 1).text, unparse(again, entry == 3 ? 3 : 1).text);
        // Stability is measured on the parsed tree, which has parenthesis nodes wherever the first
        // print added them, and not on the random one.
        Printed stable = unparse(again, entry == 3 ? 3 : 1);
        ParseRun third(stable.text, entry, nullptr, nullptr, FLAGS);
        ASSERT_TRUE(third.ok());
        EXPECT_EQ(unparse(third.root->record, entry == 3 ? 3 : 1).text, stable.text);
    }
}

// The source mixes a line comment, a blank line, a block comment over two lines and a trailing
// "//" comment, so one text shows how each is replayed in three output modes.
TEST(Unparse, CommentsAndLinesAreReplayed) {
    const char *text = "a + -- first\n\n  b /* block\n spans */ * c\n// last\n";
    ParseRun run(text, 1, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(run.ok()) << run.status.text;
    // Passes the root although entry 1 parsed a mere expression: the replay of comments and lines
    // is tested on the statement kind, not on the bare expression.
    Printed p = unparse(run.root, PA_UNPARSE_STATEMENTS);
    ASSERT_EQ(p.result, 1) << p.code;
    // The operator waits for its right operand's line; the comments come
    // back where they stood, blank lines do not.
    EXPECT_EQ(p.text, "a -- first\n+b /* block\n spans */\n*c\n// last\n");
    ParseRun back(p.text, 1, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(back.ok()) << p.text;
    // The text was laid out anew, with the operators moved to the start of the next line, so the
    // trees are compared to show that moving tokens around the comments changed nothing.
    EXPECT_EQ(form(static_cast<pa_Node *>(back.root->record)), form(static_cast<pa_Node *>(run.root->record)));
    // One-line mode turns line ends into spaces, and a line comment there
    // becomes a block comment so that it swallows nothing.
    Printed one = unparse(run.root, PA_UNPARSE_STATEMENTS, PA_OPT_QUOTED_IDENTIFIER, PA_DIALECT_SERVER, true);
    // The newline inside the block comment belongs to the comment's own text, so even one-line
    // mode keeps it. The closing marks after "first" are what lets +b on the same line be read.
    EXPECT_EQ(one.text, "a /* first*/ +b /* block\n spans */ *c /* last*/ ");
    ParseRun back_one(one.text, 1, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(back_one.ok());
    EXPECT_EQ(form(static_cast<pa_Node *>(back_one.root->record)), form(static_cast<pa_Node *>(run.root->record)));
    // In the second dialect a "//" comment prints with "--".
    Printed second = unparse(run.root, PA_UNPARSE_STATEMENTS, PA_OPT_QUOTED_IDENTIFIER, PA_DIALECT_SECOND);
    EXPECT_EQ(second.text, "a -- first\n+b /* block\n spans */\n*c\n-- last\n");
}

TEST(Unparse, SecondDialectForms) {
    // One condition covers three rewrites: = NULL, <> NULL and CAST. Printing the same tree in the
    // server dialect afterwards shows that the dialect changes the text and not the tree.
    ParseRun run("x = NULL AND y <> NULL AND CAST(z AS INTEGER) = 1", 3, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(unparse(run.root->record, 3, PA_OPT_QUOTED_IDENTIFIER, PA_DIALECT_SECOND).text,
              "x is null and y is not null and convert(integer,z) = 1");
    EXPECT_EQ(unparse(run.root->record, 3).text, "x = null and y <> null and cast(z as integer) = 1");
    Trees t;
    pa_Alias *alias = t.make<pa_Alias>(E_ALIAS);
    alias->alias_name = t.ident("total");
    alias->expr = t.bin(E_ADD, t.name("a"), t.integer(1));
    // The name = expression form is a select-list item's: an alias
    // anywhere else, or one named by an @ variable, prints with AS.
    EXPECT_EQ(unparse(alias, 1, PA_OPT_QUOTED_IDENTIFIER, PA_DIALECT_SECOND).text, "a+1 as total");
    EXPECT_EQ(unparse(alias, 1).text, "a+1 as total");
    pa_Select *s = t.make<pa_Select>(E_SELECT);
    // The list holds the alias node itself, not a copy, so renaming it below changes what the same
    // select prints.
    s->select_list = t.list({alias});
    EXPECT_EQ(unparse(s, 1, PA_OPT_QUOTED_IDENTIFIER, PA_DIALECT_SECOND).text, "select total=a+1");
    // With the @ the assignment form would read as setting a variable, so the printer falls back
    // to AS for this name.
    alias->alias_name = t.ident("@total");
    EXPECT_EQ(unparse(s, 1, PA_OPT_QUOTED_IDENTIFIER, PA_DIALECT_SECOND).text, "select a+1 as @total");
}

// Covers nodes and flags built by hand, checked by exact text alone and without a reading back.
TEST(Unparse, LeavesWithoutGrammar) {
    Trees t;
    pa_TypedLiteral *typed = t.make<pa_TypedLiteral>(E_TYPED_LITERAL);
    typed->kind_letter = 'I';
    typed->value_no = 5;
    EXPECT_EQ(unparse(typed, 1).text, "?(!I5)");
    pa_Call *call = t.make<pa_Call>(E_FUNC);
    // This function is a wrapper inside the tree: the printer drops the call and writes its
    // argument alone.
    call->name = t.name("nullable_constant");
    call->args = t.list({t.integer(5)});
    EXPECT_EQ(unparse(call, 1).text, "5");
    // The constant has no keyword here and prints as a comparison that holds, with a space on both
    // sides so that it cannot join a neighbouring word.
    EXPECT_EQ(unparse(t.make<pa_Node>(E_TRUE), 1).text, " 1=1 ");
    pa_GlobalAutoincrement *g = t.make<pa_GlobalAutoincrement>(E_GLOBAL_AUTOINCREMENT);
    g->operand = t.integer(1000);
    EXPECT_EQ(unparse(g, 1).text, "global autoincrement(1000)");
    // A null literal as operand stands for no size given, so the parentheses disappear along with
    // it.
    g->operand = t.make<pa_Node>(E_NULL);
    EXPECT_EQ(unparse(g, 1).text, "global autoincrement");
    // "%" where it is the operator; where it starts a comment, the function.
    EXPECT_EQ(unparse(t.bin(E_MOD, t.name("a"), t.integer(2)), 1).text, "a%2");
    EXPECT_EQ(unparse(t.bin(E_MOD, t.name("a"), t.integer(2)), 1, PA_OPT_PERCENT_COMMENT).text, "remainder(a,2)");
    // An alias reference stands for its expression unless it stays.
    pa_Alias *alias = t.make<pa_Alias>(E_ALIAS);
    alias->alias_name = t.ident("s");
    alias->expr = t.bin(E_ADD, t.name("a"), t.name("b"));
    pa_ColumnRef *ref = t.make<pa_ColumnRef>(E_ALIAS_REF);
    ref->name = t.ident("s");
    ref->target = alias;
    // The expression put in place of the reference is a sum under a product and has to be grouped:
    // for a = 1 and b = 2 the result is (1+2)*2 = 6, not 1+2*2 = 5.
    EXPECT_EQ(unparse(t.bin(E_MUL, ref, t.integer(2)), 1).text, "(a+b)*2");
    // A double negation prints its operand alone.
    EXPECT_EQ(unparse(t.un(E_NOT, t.un(E_NOT, t.bin(E_EQ, t.name("a"), t.integer(1)))), 3).text, "a = 1");
    // The flag goes onto the node used in the product above, so the next print differs by this
    // flag alone and writes the alias name.
    ref->ref_flags = PA_REF_STAYS_REFERENCE;
    EXPECT_EQ(unparse(t.bin(E_MUL, ref, t.integer(2)), 1).text, "s*2");
    // Qualified star and qualifier-only references.
    pa_ColumnRef *star = t.make<pa_ColumnRef>(E_COLUMN);
    // A column reference with a qualifier but no name prints as a star; the flag set below turns
    // the same node into the bare qualifier.
    star->qualifier = t.ident("t");
    EXPECT_EQ(unparse(star, 1).text, "t.*");
    star->ref_flags = PA_REF_QUALIFIER_ONLY;
    EXPECT_EQ(unparse(star, 1).text, "t");
}

// ---- queries built by hand -----------------------------------------------------

struct Query : Trees {
    // The correlation and the owner are optional. A null leaves the field unset, and the printer
    // then writes no "as" or no owner prefix.
    pa_TableName *table(const char *name, const char *correlation = nullptr, const char *owner = nullptr) {
        pa_TableName *n = make<pa_TableName>(E_TABLE_NAME);
        n->table_name = ident(name);
        if (correlation) n->correlation = ident(correlation);
        if (owner) n->owner = ident(owner);
        return n;
    }
    pa_FromItem *from(pa_Node *t) {
        pa_FromItem *f = make<pa_FromItem>(E_FROM_ITEM);
        f->table = t;
        return f;
    }
    // The condition becomes a list with a single predicate. A null input gives a select without a
    // FROM clause.
    pa_Select *select(pa_List *items, pa_Node *input, pa_Node *where = nullptr) {
        pa_Select *s = make<pa_Select>(E_SELECT);
        s->select_list = items;
        s->input = input;
        if (where) s->predicates = list({where});
        return s;
    }
    // A join has one input pointer; its second operand is reached through the first one's next
    // link. The left node must therefore be a pa_Block, and as it has one next link it can serve
    // in one join at a time, so the tests make new FROM items for each join.
    pa_Join *join(uint32_t type, pa_Node *left, pa_Node *right, pa_Node *on = nullptr) {
        pa_Join *j = make<pa_Join>(type);
        j->input = left;
        static_cast<pa_Block *>(left)->next = right;
        if (on) j->on_list = list({on});
        return j;
    }
    // Direction 0 means that none was written: the item then prints without asc or desc.
    pa_OrderItem *order(pa_Node *e, int direction) {
        pa_OrderItem *o = record<pa_OrderItem>(PA_TAG_ORDER_ITEM);
        o->expr = e;
        o->direction = direction;
        return o;
    }
    // ORDER BY items chained in order.
    pa_OrderItem *orders(std::initializer_list<pa_OrderItem *> items) {
        // The tail points at the link to be filled next, so the first item needs no special case.
        // The last item's next is already null, because record cleared it.
        pa_OrderItem *head = nullptr, **tail = &head;
        for (pa_OrderItem *o : items) {
            *tail = o;
            tail = &o->next;
        }
        return head;
    }
};

TEST(Unparse, SelectBlocksJoinsAndClauses) {
    Query q;
    pa_Select *s = q.select(q.list({q.name("a"), q.name("b")}),
                            q.join(E_LEFT_JOIN, q.from(q.table("t", "x")), q.from(q.table("u", nullptr, "dba")),
                                   q.bin(E_EQ, q.name("a"), q.name("b"))),
                            q.bin(E_OR, q.bin(E_GT, q.name("a"), q.integer(1)), q.bin(E_LT, q.name("b"), q.integer(2))));
    s->query_flags = 1;
    pa_RowLimit *limit = q.record<pa_RowLimit>(PA_TAG_ROW_LIMIT);
    limit->kind = PA_LIMIT_TOP;
    limit->count = q.integer(10);
    // A start of 1 is the first row and prints nothing. The later check with 5 brings out "start
    // at 5".
    limit->start = q.integer(1);
    s->row_limit = limit;
    // The select declares this field as a pa_List but keeps a chain of pa_OrderItem records in it,
    // hence the cast. The order_by of a window takes the same chain without one.
    s->order_by = reinterpret_cast<pa_List *>(q.orders({q.order(q.name("a"), PA_ORDER_DESC), q.order(q.name("b"), 0)}));
    EXPECT_EQ(unparse(s, 1).text,
              "select distinct top 10 a,b from t as x left outer join dba.u on a = b where(a > 1 or b < 2) "
              "order by a desc,b");
    limit->start = q.integer(5);
    limit->kind = PA_LIMIT_TOP;
    s->order_by = nullptr;
    EXPECT_NE(unparse(s, 1).text.find("top 10 start at 5 a,b"), std::string::npos);
    // A kind outside the known ones must end in an error and not in a guessed clause.
    limit->kind = 7;
    EXPECT_EQ(unparse(s, 1).code, PA_STATUS_UNPARSE_ERROR);
    limit->kind = PA_LIMIT_FIRST;
    // Compares just the first 22 characters, the length of "select distinct first " with its final
    // space. The count and start set earlier are still in the record.
    EXPECT_EQ(unparse(s, 1).text.substr(0, 22), "select distinct first ");

    // Every join type's words; a join without ON prints no "on".
    const std::pair<uint32_t, const char *> joins[] = {
        {E_JOIN_COMMA, "t,u"},
        {E_CROSS_JOIN, "t cross join u"},
        {E_INNER_JOIN, "t join u"},
        {E_NATURAL_JOIN, "t natural join u"},
        {E_KEY_JOIN, "t key join u"},
        {E_NATURAL_LEFT_JOIN, "t natural left outer join u"},
        {E_KEY_RIGHT_JOIN, "t key right outer join u"},
        {E_FULL_JOIN, "t full join u"},
        {E_NATURAL_FULL_JOIN, "t natural full join u"},
        {E_KEY_FULL_OUTER_JOIN, "t key full outer join u"},
    };
    // Fresh tables are built on each pass, because a join writes into its left operand's next
    // link.
    for (const auto &j : joins)
        EXPECT_EQ(unparse(q.join(j.first, q.from(q.table("t")), q.from(q.table("u"))), 1).text, j.second);

    // GROUP BY and HAVING: the WHERE sits in the group block.
    pa_Group *g = q.make<pa_Group>(E_GROUP);
    g->input = q.from(q.table("t"));
    g->predicates = q.list({q.bin(E_EQ, q.name("c"), q.integer(1))});
    g->group_list = q.list({q.name("a"), q.name("b")});
    // Since the input is a group block, the condition given to this select is the one applied
    // after grouping and prints as HAVING. The WHERE was put into the group's own predicates
    // above.
    pa_Select *grouped = q.select(q.list({q.name("a")}), g, q.bin(E_GT, q.name("a"), q.integer(3)));
    EXPECT_EQ(unparse(grouped, 1).text, "select a from t where c = 1 group by a,b having a > 3");

    // A query written without FROM: only the WHERE.
    pa_TableName *dummy = q.table("DUMMY", nullptr, "SYS");
    // The table stays in the tree, owner and all; the flag is what makes the printer leave the
    // whole FROM clause out.
    dummy->ref_flags = PA_TREF_IMPLICIT;
    EXPECT_EQ(unparse(q.select(q.list({q.integer(1)}), q.from(dummy)), 1).text, "select 1");
}

TEST(Unparse, TableNamesHintsAndDerivedTables) {
    Query q;
    pa_TableName *t = q.table("t", "x");
    // With a server but neither of the two name parts between, their dots must stay: "srv...t" has
    // two empty places, and fewer dots would put the server's name in another position.
    t->server = q.ident("srv");
    EXPECT_EQ(unparse(q.from(t), 1).text, "srv...t as x");
    pa_TableName *h = q.table("t");
    EXPECT_EQ(unparse(q.from(h), 1).text, "t");  // hints at their defaults
    // Sets the hints together so that the expected text fixes their order and shows that spaces,
    // not commas, part them.
    h->index_mode = 4;
    h->index_name = q.ident("ix");
    h->lock_granularity = 2;
    h->isolation = 3;
    h->lock_mode = 1;
    h->hint_flags = 3;
    h->parallel_degree = 4;
    EXPECT_EQ(unparse(q.from(h), 1).text, "t with(index(ix) tablock holdlock updlock readpast fastfirstrow parallel 4)");
    pa_TableName *d = q.table("dt", "dt");
    // The subquery takes the place of the table's name in the text; the correlation name and the
    // column list follow it.
    d->derived_query = q.select(q.list({q.name("a")}), q.from(q.table("t")));
    d->column_names = q.list({q.ident("c1"), q.ident("c2")});
    pa_FromItem *f = q.from(d);
    // The lateral mark is a flag of the FROM item and not of the derived table inside it.
    f->block_flags2 = 0x10;
    EXPECT_EQ(unparse(f, 1).text, "lateral(select a from t) as dt( c1,c2) ");
    pa_TableName *p = q.table("myproc");
    // The flag makes the table name print as a call. Its arguments are a chain of records, not a
    // pa_List, and an argument that has a name prints as name = value.
    p->ref_flags = PA_TREF_PROCEDURE;
    pa_FromCallArg *arg = q.record<pa_FromCallArg>(PA_TAG_CALL_ARGUMENT);
    arg->name = q.ident("n");
    arg->expr = q.integer(3);
    p->call_args = arg;
    EXPECT_EQ(unparse(q.from(p), 1).text, "myproc(n = 3)");
}

TEST(Unparse, SetOperationsWindowsAndOptions) {
    Query q;
    pa_Select *one = q.select(q.list({q.integer(1)}), nullptr);
    pa_Select *two = q.select(q.list({q.integer(2)}), nullptr);
    // Parentheses around query blocks are a count on the block, not nodes of their own as in
    // expressions. The union has its own count, which gives the outer pair.
    one->paren_count = 1;
    two->paren_count = 1;
    pa_SetOperation *u = q.make<pa_SetOperation>(E_UNION);
    u->input = one;
    // The operands are linked like those of a join: the operation points to the first block, and
    // the first block's next leads to the second.
    one->next = two;
    u->paren_count = 1;
    EXPECT_EQ(unparse(u, 1).text, "((select 1) union all(select 2))");
    // With the flags at zero the print above says "union all"; setting this bit drops the "all".
    // The type is changed in place, so both operators are tested on one tree.
    u->set_flags = 1;
    u->type = E_EXCEPT;
    EXPECT_EQ(unparse(u, 1).text, "((select 1) except(select 2))");

    // This one window record is changed step by step through the checks below. Each relies on what
    // the earlier ones left in it, so their order matters.
    pa_Window *w = q.record<pa_Window>(PA_TAG_WINDOW);
    w->partition_by = q.list({q.name("a")});
    w->order_by = q.order(q.name("b"), PA_ORDER_ASC);
    pa_WindowFrame *f = q.record<pa_WindowFrame>(PA_TAG_WINDOW_FRAME);
    f->unit = 0;
    f->start_kind = PA_BOUND_PRECEDING;
    f->start_offset = q.integer(2);
    f->end_kind = PA_BOUND_CURRENT_ROW;
    f->exclusion = 3;
    w->frame = f;
    pa_Call *rank = q.make<pa_Call>(E_FUNC);
    rank->name = q.name("sum");
    rank->args = q.list({q.name("x")});
    rank->window = w;
    EXPECT_EQ(unparse(rank, 1).text, "sum(x) over(partition by a order by b asc rows between 2 preceding and current "
                                     "row exclude ties)");
    // With a single bound the end bound is left out, although end_kind is still set. The start
    // offset is likewise still there but does not print for an unbounded start.
    f->single_bound = 1;
    f->unit = 1;
    f->start_kind = PA_BOUND_UNBOUNDED_PRECEDING;
    f->exclusion = 0;
    // The window's name now stands where the partition list was. The list is still in the record
    // but is not printed.
    w->flags = PA_WINDOW_NAMED_PARTITION;
    w->name = q.ident("base");
    EXPECT_EQ(unparse(rank, 1).text, "sum(x) over(base order by b asc range unbounded preceding)");
    // Just the name is printed; the ORDER BY and the frame that the record still holds are passed
    // over.
    w->flags = PA_WINDOW_NAME_ONLY;
    EXPECT_EQ(unparse(rank, 1).text, "sum(x) over base");
    // The ordering moves inside the call's own parentheses, after the arguments, and no "over" is
    // written.
    w->flags = PA_WINDOW_ORDERED_AGGREGATE;
    EXPECT_EQ(unparse(rank, 1).text, "sum(x order by b asc)");
    w->flags = PA_WINDOW_WITHIN_GROUP;
    w->name = nullptr;
    w->partition_by = nullptr;
    w->frame = nullptr;
    EXPECT_EQ(unparse(rank, 1).text, "sum(x) within group(order by b asc)");

    // A WINDOW clause, FOR XML and the OPTION clause of a query statement.
    pa_Select *s = q.select(q.list({rank}), q.from(q.table("t")));
    pa_Alias *item = q.make<pa_Alias>(E_ALIAS);
    item->alias_name = q.ident("w1");
    // An entry of the WINDOW clause borrows the alias node, and its expression pointer carries a
    // window record, which is no node; the cast is needed for that. The same record also serves
    // the call in the select list, yet here it prints as a plain definition.
    item->expr = reinterpret_cast<pa_Node *>(w);
    s->window_list = q.list({item});
    EXPECT_EQ(unparse(s, 1).text, "select sum(x) within group(order by b asc) from t window w1 as(order by b asc)");

    pa_TableName *xml = q.table("xmltab", "xmltab");
    xml->derived_query = q.select(q.list({q.name("a")}), q.from(q.table("t")));
    // In the tree FOR XML is an outer select that calls forxml over a derived table. The flag
    // tells the printer to fold this back: it writes the inner query and turns the call's argument
    // into the clause, and the outer select leaves no trace.
    xml->ref_flags = PA_TREF_FOR_XML;
    pa_Call *forxml = q.make<pa_Call>(E_FUNC);
    forxml->name = q.name("forxml");
    forxml->args = q.list({q.integer(PA_XML_AUTO | PA_XML_ELEMENTS)});
    EXPECT_EQ(unparse(q.select(q.list({forxml}), q.from(xml)), 1).text, "select a from t for xml auto,elements");

    // Uses the statement that the Trees constructor began, so no second one has to be made.
    pa_Statement *statement = q.context.root;
    statement->kind = PA_KIND_QUERY;
    statement->record = q.select(q.list({q.name("a")}), q.from(q.table("t")));
    pa_QueryOptions *o = q.record<pa_QueryOptions>(PA_TAG_QUERY_OPTION);
    o->flags = PA_OPTION_FORCE;
    pa_OptionSetting *setting = q.record<pa_OptionSetting>(PA_TAG_OPTION_SETTING);
    setting->name = q.ident("isolation_level");
    setting->value = q.integer(1);
    o->settings = q.list({setting});
    // The options are attached to the statement, so they print in the statement kind used here;
    // the record alone does not carry them.
    statement->options = o;
    EXPECT_EQ(unparse(statement, PA_UNPARSE_STATEMENTS).text,
              "select a from t option( force optimization,isolation_level = 1 )");
}

// A host printer that makes its calls visible in the output: variables appear as $ and a number,
// name references in angle brackets. It writes straight to the printer's stream, so its text lands
// in place between the operators.
struct DollarPrinter : pa_HostPrinter {
    void PrintHostVariable(UTBufferedOStream *out, int number) override {
        std::string t = "$" + std::to_string(number);
        out->Write(t.data(), unsigned(t.size()));
    }
    void PrintNameReference(UTBufferedOStream *out, const pa_ColumnRef *r) override {
        std::string t = std::string("<") + r->name + ">";
        out->Write(t.data(), unsigned(t.size()));
    }
};

TEST(Unparse, HostPrinterModeCrLfAndSecondDialectAssignments) {
    ParseRun run(":x + ? + c", 1, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(run.ok());
    pa_ParseOptions options = default_parse_options();
    pa_UnparseSettings settings{&options, PA_DIALECT_SERVER, false, false};
    char area[256];
    UTBufOStream out(area, sizeof area);
    pa_ParseStatus status;
    DollarPrinter host;
    // The sum groups to the left as (:x + ?) + c, so the root's right operand is c. The flag marks
    // it as unresolved, which sends it to PrintNameReference.
    static_cast<pa_ColumnRef *>(static_cast<pa_Binary *>(run.root->record)->right)->ref_flags |= PA_REF_UNRESOLVED;
    ASSERT_EQ(pa_unparse(&out, nullptr, nullptr, &host, &settings, &status, run.root->record, 1, true, false, 0,
                         nullptr),
              1);
    // Named and unnamed host variables share one numbering, which starts at 0. The text is copied
    // into a string here, before the buffer is used again for the next stream.
    EXPECT_EQ(std::string(area, out.Length()), "$0+$1+<c>");
    // A statement read with CR LF line ends is printed with them.
    ParseRun crlf("a +\r\nb", 1, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(crlf.ok());
    EXPECT_EQ(unparse(crlf.root, PA_UNPARSE_STATEMENTS).text, "a\r\n+b");
    // The option prologue's block keeps the CR LF line ends; without a
    // connection it asks no option.
    UTBufOStream none(area, sizeof area);
    uint32_t ids[] = {1};
    // The count of 1 asks for the prologue. Without a connection the option itself is skipped, but
    // the begin and end block is still written, with the statement indented by two spaces and
    // closed by a semicolon.
    EXPECT_EQ(pa_unparse(&none, nullptr, nullptr, nullptr, &settings, &status, crlf.root, 0, false, false, 1, ids), 1);
    EXPECT_EQ(std::string(area, none.Length()), "begin\r\n  a\r\n  +b;\r\nend\r\n");

    // In the second dialect a SELECT INTO "@" variables, one for each
    // item, prints as assignments; in the server's dialect, and with fewer
    // or more variables than items, with INTO.
    Trees t;
    pa_Select *s = t.make<pa_Select>(E_SELECT);
    s->select_list = t.list({t.name("a"), t.name("b"), t.name("c")});
    pa_IntoClause *into = t.record<pa_IntoClause>(PA_TAG_INTO_CLAUSE);
    pa_IntoVariable *v1 = t.record<pa_IntoVariable>(PA_TAG_INTO_VARIABLE);
    pa_IntoVariable *v2 = t.record<pa_IntoVariable>(PA_TAG_INTO_VARIABLE);
    v1->name = t.ident("@x");
    v2->name = t.ident("@y");
    into->variables = t.list({v1, v2});
    s->into = into;
    // Three items face two variables, so they cannot be paired and the second dialect keeps INTO
    // too.
    EXPECT_EQ(unparse(s, 1, PA_OPT_QUOTED_IDENTIFIER, PA_DIALECT_SECOND).text, "select a,b,c into @x,@y");
    EXPECT_EQ(unparse(s, 1).text, "select a,b,c into @x,@y");
    // Now there are two items for two variables, and each variable is paired with the item at its
    // own position.
    s->select_list = t.list({t.name("a"), t.name("b")});
    EXPECT_EQ(unparse(s, 1, PA_OPT_QUOTED_IDENTIFIER, PA_DIALECT_SECOND).text, "select @x = a,@y = b");
    s->select_list = t.list({t.name("a")});
    EXPECT_EQ(unparse(s, 1, PA_OPT_QUOTED_IDENTIFIER, PA_DIALECT_SECOND).text, "select a into @x,@y");
}

TEST(Unparse, Errors) {
    Trees t;
    pa_Node *x = t.name("x");
    // The kind is rejected before anything is printed, which is why the text must be empty here,
    // unlike in the next case.
    Printed bad_kind = unparse(x, 7);
    EXPECT_EQ(bad_kind.result, 0);
    EXPECT_EQ(bad_kind.code, PA_STATUS_UNPARSE_ERROR);
    EXPECT_EQ(bad_kind.text, "");
    // An unknown node keeps what was written before it.
    Printed unknown = unparse(t.bin(E_ADD, x, t.make<pa_Node>(E_CUBE)), 1);
    EXPECT_EQ(unknown.result, 0);
    EXPECT_EQ(unknown.code, PA_STATUS_UNPARSE_ERROR);
    EXPECT_EQ(unknown.text, "x+");
    // A tree deeper than the stack allows fails with 244 instead of
    // overflowing it.
    pa_Node *deep = x;
    // The chain leans to the left, so the tree is 20000 levels deep and a printer that descends
    // into the left operand goes down one level for each operator.
    for (int i = 0; i < 20000; ++i) deep = t.bin(E_ADD, deep, t.integer(i));
    Task *task = tsk_current_or_adopt();
    uint32_t saved_size = task->stack_size;
    uintptr_t saved_entry = task->entry_stack;
    char here;
    // Makes the task believe that its stack starts at this frame and is 64 KiB long. The depth
    // limit is then reached quickly, while the thread's real stack still has room to report it.
    task->entry_stack = reinterpret_cast<uintptr_t>(&here);
    task->stack_size = 64 * 1024;
    Printed deep_result = unparse(deep, 1);
    // The real bounds are put back before the checks, so that neither a failed check nor a later
    // test on this thread runs with the false ones.
    task->stack_size = saved_size;
    task->entry_stack = saved_entry;
    EXPECT_EQ(deep_result.result, 0);
    EXPECT_EQ(deep_result.code, PA_STATUS_STACK_OR_MEMORY);
}

// A thread that runs no task (here one with a 256 KiB stack, and the
// program's own) gets the same error for a 10^5-deep operator chain, never
// a crash.
TEST(Unparse, DeepTreesFailClearlyOutsideATask) {
    Trees t;
    pa_Node *deep = t.name("x");
    // Alternates products and sums: x*0, then x*0+1, then (x*0+1)*2 and so on. Grouping is thus
    // needed at every other level, and the depth is 100000.
    for (int i = 0; i < 100000; ++i) deep = t.bin(i % 2 ? E_ADD : E_MUL, deep, t.integer(i));
    // Carries the tree into the thread and the result back. It lives on this function's stack,
    // which is enough because the thread is joined before the function leaves its scope.
    struct Job {
        const pa_Node *tree;
        Printed result;
    } job{deep, {}};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    // The plus sign turns the captureless lambda into the plain function pointer that
    // pthread_create expects; the state goes in through the void pointer instead.
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  +[](void *arg) -> void * {
                      Job *j = static_cast<Job *>(arg);
                      // The thread just stores the result. The checks wait until after the join,
                      // when this write is sure to be complete and visible.
                      j->result = unparse(j->tree, 1);
                      return nullptr;
                  },
                  &job),
              0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(job.result.result, 0);
    EXPECT_EQ(job.result.code, PA_STATUS_STACK_OR_MEMORY);
    // The calling thread prints the same tree, so the error must not depend on the small stack
    // chosen for the other thread.
    Printed here = unparse(deep, 1);
    EXPECT_EQ(here.result, 0);
    EXPECT_EQ(here.code, PA_STATUS_STACK_OR_MEMORY);
}

// Every query form the grammar has.
const char *const QUERY_CASES[] = {
        // select blocks, row limits, DISTINCT
        "SELECT 1", "SELECT a, b x, c AS y FROM t WHERE a = 1", "SELECT DISTINCT * FROM o.t AS u",
        "SELECT t.*, o.t.* FROM t", "SELECT TOP 5 START AT 10 x FROM t", "SELECT TOP 3 x FROM t",
        "SELECT TOP n x FROM t", "SELECT FIRST x FROM t", "SELECT a FROM t ORDER BY a, b DESC, c ASC",
        // joins of every kind
        "SELECT * FROM a, b", "SELECT * FROM a CROSS JOIN b", "SELECT * FROM a JOIN b ON a.x = b.x",
        "SELECT * FROM a INNER JOIN b ON a.x = b.x", "SELECT * FROM a NATURAL JOIN b", "SELECT * FROM a KEY JOIN b",
        "SELECT * FROM a LEFT JOIN b ON a.x = b.x", "SELECT * FROM a LEFT OUTER JOIN b ON 1 = 1",
        "SELECT * FROM a NATURAL LEFT JOIN b", "SELECT * FROM a KEY LEFT OUTER JOIN b",
        "SELECT * FROM a RIGHT JOIN b ON a.x = b.x", "SELECT * FROM a NATURAL RIGHT OUTER JOIN b",
        "SELECT * FROM a KEY RIGHT JOIN b", "SELECT * FROM a FULL JOIN b ON a.x = b.x",
        "SELECT * FROM a FULL OUTER JOIN b ON a.x = b.x", "SELECT * FROM a NATURAL FULL OUTER JOIN b",
        "SELECT * FROM a KEY FULL JOIN b", "SELECT * FROM a JOIN b ON a.x = b.x LEFT JOIN c ON b.y = c.y",
        "SELECT * FROM a JOIN (b JOIN c ON b.y = c.y) ON a.x = b.x",
        // derived and lateral tables, calls in FROM, hints
        "SELECT * FROM (SELECT a FROM t) AS d", "SELECT * FROM (SELECT a, b FROM t) AS d (x, y)",
        "SELECT * FROM t, LATERAL (SELECT a FROM u WHERE u.k = t.k) AS l",
        "SELECT * FROM p(1, 'x') AS c", "SELECT * FROM p() WITH (a INTEGER, b VARCHAR(10)) AS c",
        "SELECT * FROM openxml(h, '/r') WITH (a INTEGER '@a') AS x",
        "SELECT * FROM t WITH (NOLOCK)", "SELECT * FROM t AS x WITH (UPDLOCK READPAST)",
        "SELECT * FROM t WITH (INDEX (i1) HOLDLOCK)", "SELECT * FROM t HOLDLOCK", "SELECT * FROM t WITH (NO INDEX)",
        "SELECT * FROM t WITH (FASTFIRSTROW)",
        // grouping, HAVING
        "SELECT a, count(*) FROM t GROUP BY a", "SELECT a FROM t GROUP BY a, b HAVING count(*) > 1",
        "SELECT a FROM t HAVING a > 1", "SELECT a, b FROM t GROUP BY ROLLUP (a, b)",
        "SELECT a, b FROM t GROUP BY CUBE (a, b)", "SELECT a, b FROM t GROUP BY a, ROLLUP (b, c)",
        "SELECT a FROM t GROUP BY GROUPING SETS ((a), (b, c), ())",
        "SELECT a FROM t GROUP BY GROUPING SETS ((a), CUBE (b), (c))", "SELECT a FROM t GROUP BY ROLLUP (a)",
        "SELECT a FROM t GROUP BY b, ROLLUP (a, b)", "SELECT a FROM t GROUP BY c, CUBE (b, a, c)",
        // windows
        "SELECT sum(x) OVER (PARTITION BY a ORDER BY b) FROM t",
        "SELECT sum(x) OVER (ORDER BY b ROWS BETWEEN 1 PRECEDING AND 2 FOLLOWING) FROM t",
        "SELECT sum(x) OVER (ORDER BY b RANGE UNBOUNDED PRECEDING) FROM t",
        "SELECT sum(x) OVER (ROWS BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING) FROM t",
        "SELECT sum(x) OVER w FROM t WINDOW w AS (PARTITION BY a)",
        "SELECT sum(x) OVER (w ORDER BY b) FROM t WINDOW w AS (PARTITION BY a), v AS (ORDER BY c)",
        "SELECT rank() OVER (ORDER BY a DESC) FROM t",
        // set operations, WITH
        "SELECT a FROM t UNION SELECT b FROM u", "SELECT a FROM t UNION ALL SELECT b FROM u ORDER BY 1",
        "SELECT a FROM t EXCEPT SELECT b FROM u", "SELECT a FROM t INTERSECT ALL SELECT b FROM u",
        "SELECT a FROM t UNION SELECT b FROM u INTERSECT SELECT c FROM v",
        "(SELECT a FROM t UNION SELECT b FROM u) EXCEPT SELECT c FROM v",
        "WITH c AS (SELECT 1 x) SELECT * FROM c",
        "WITH c (x) AS (SELECT 1), d AS (SELECT 2) SELECT * FROM c, d",
        "WITH RECURSIVE c (x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5) SELECT * FROM c",
        // subqueries of every kind
        "SELECT (SELECT max(b) FROM u) FROM t", "SELECT a FROM t WHERE a IN (SELECT b FROM u)",
        "SELECT a FROM t WHERE a NOT IN (SELECT b FROM u)", "SELECT a FROM t WHERE EXISTS (SELECT * FROM u)",
        "SELECT a FROM t WHERE NOT EXISTS (SELECT * FROM u WHERE u.k = t.k)",
        "SELECT a FROM t WHERE a > ANY (SELECT b FROM u)", "SELECT a FROM t WHERE a = ALL (SELECT b FROM u)",
        "SELECT a FROM t WHERE a < SOME (SELECT b FROM u)",
        // FOR clauses, FOR XML, OPTION
        "SELECT a FROM t FOR READ ONLY", "SELECT a FROM t FOR UPDATE", "SELECT a FROM t FOR UPDATE OF a, b",
        "SELECT a FROM t FOR UPDATE BY LOCK", "SELECT a FROM t FOR UPDATE BY TIMESTAMP",
        "SELECT a FROM t FOR UPDATE BY VALUES", "SELECT a FROM t FOR XML RAW", "SELECT a FROM t FOR XML AUTO, ELEMENTS",
        "SELECT a FROM t FOR XML EXPLICIT", "SELECT a FROM t OPTION (FORCE OPTIMIZATION)",
        "SELECT a FROM t OPTION (PLAN FROM 'p')",
        "SELECT a FROM t OPTION (MATERIALIZED VIEW OPTIMIZATION '12 Hours')",
        "SELECT a FROM t OPTION (isolation_level = 2, PUBLIC.ansinull = ON, b = OFF, c = NULL, d = , e = word)",
        "SELECT a FROM t OPTION (f = 'text', precision = 12.5, \"two words\" = 7, PLAN FROM FILE p, FORCE OPTIMIZATION)",
        // procedure-call arguments by position, by name, DEFAULT; NEW
        "SELECT * FROM p(a = 1, DEFAULT, 2 + 3,) AS c", "SELECT * FROM o.p(x = y) WITH (a INTEGER) AS c",
        "SELECT NEW pkg.Cls(1, 'x'), NEW Cls() FROM t",
        // INTO
        "SELECT a INTO @v FROM t", "SELECT a, b INTO @v, @w FROM t",
};

// The copy test runs over this table as well as the round trip, so a statement added here must
// also be one that CopyParseTree accepts.
const char *const DML_CASES[] = {
        "INSERT INTO t VALUES (1, 'x')", "INSERT INTO t (a, b) VALUES (1, 2)", "INSERT INTO t SELECT a FROM u",
        "INSERT INTO o.t (a) SELECT a FROM u WHERE a > 1", "INSERT INTO t ON EXISTING UPDATE VALUES (1)",
        "UPDATE t SET a = 1", "UPDATE t SET a = 1, b = b + 1 WHERE c = 2", "UPDATE t AS x SET a = 1 FROM t AS x, u",
        "UPDATE TOP 3 t SET a = 1 ORDER BY b", "DELETE FROM t", "DELETE FROM t WHERE a = 1",
        "DELETE t FROM t, u WHERE t.k = u.k", "DELETE TOP 2 FROM t ORDER BY a",
        "SELECT * INTO #tmp FROM t",
        "UPDATE t SET c.m(1, 'x')", "UPDATE t SET a = 1, c.m(), o.c.n(a + 1) WHERE b = 2",
        "UPDATE t SET a = 1 OPTION (isolation_level = 3)",
};

// SET variable statements (a copy of the tree refuses their node).
const char *const SET_CASES[] = {
        "SET @v = 1 + 2", "SET v = (SELECT max(a) FROM t)", "SELECT @v = f(1)", "SET o.v = CASE WHEN a = 1 THEN 2 END",
};

// Each form is printed in both dialects and read by the same parser, so the wording of the second
// dialect has to give back the tree that the server wording came from.
TEST(Unparse, QueryFormsReadBackAsTheSameTree) {
    for (uint16_t dialect : {PA_DIALECT_SERVER, PA_DIALECT_SECOND})
        for (const char *c : QUERY_CASES) expect_statement_round_trip(c, FLAGS, dialect);
}

TEST(Unparse, DataManipulationReadsBackAsTheSameTree) {
    for (uint16_t dialect : {PA_DIALECT_SERVER, PA_DIALECT_SECOND})
        for (const char *c : DML_CASES) expect_statement_round_trip(c, FLAGS, dialect);
}

TEST(Unparse, SetVariablesReadBackAsTheSameTree) {
    for (uint16_t dialect : {PA_DIALECT_SERVER, PA_DIALECT_SECOND})
        for (const char *c : SET_CASES) expect_statement_round_trip(c, FLAGS, dialect);
}

// SET variable: SET in the server dialect; an assignment select stays a
// SELECT in the second, and takes in the assignment selects after it on
// its line.
TEST(Unparse, SetVariableStatements) {
    ParseRun set("SET @v = 1", 0, nullptr, nullptr, FLAGS);
    ParseRun a("SELECT @a = 1", 0, nullptr, nullptr, FLAGS), b("SELECT @b = 'x'", 0, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(set.ok() && a.ok() && b.ok());
    ASSERT_EQ(set.root->kind, PA_KIND_SET_VARIABLE);
    ASSERT_EQ(a.root->kind, PA_KIND_SET_VARIABLE);
    // SET and an assignment SELECT share one statement kind, and this field is the sole mark
    // checked here that tells them apart. The server dialect ignores it and prints SET for both.
    EXPECT_EQ(static_cast<const pa_SetVar *>(set.root->record)->from_select, 0);
    EXPECT_EQ(static_cast<const pa_SetVar *>(a.root->record)->from_select, 1);
    EXPECT_EQ(unparse(set.root, PA_UNPARSE_STATEMENTS, FLAGS, PA_DIALECT_SECOND).text, "set @v=1");
    EXPECT_EQ(unparse(a.root, PA_UNPARSE_STATEMENTS, FLAGS, PA_DIALECT_SERVER).text, "set @a=1");
    EXPECT_EQ(unparse(a.root, PA_UNPARSE_STATEMENTS, FLAGS, PA_DIALECT_SECOND).text, "select @a=1");
    // Joins two separately parsed statements by hand, so that the printer sees them as one
    // sequence. The line numbers set below then decide whether they merge.
    a.root->next = b.root;
    b.root->line = a.root->line;
    EXPECT_EQ(unparse(a.root, PA_UNPARSE_STATEMENTS, FLAGS, PA_DIALECT_SECOND).text, "select @a=1,@b='x'");
    // One line further down, the second statement is no longer taken in and prints as a SELECT on
    // its own line.
    b.root->line = uint16_t(a.root->line + 1);
    EXPECT_EQ(unparse(a.root, PA_UNPARSE_STATEMENTS, FLAGS, PA_DIALECT_SECOND).text, "select @a=1\nselect @b='x'");
    b.root->line = a.root->line;
    // The server dialect does not merge even on the same line; the statements follow each other
    // with a space.
    EXPECT_EQ(unparse(a.root, PA_UNPARSE_STATEMENTS, FLAGS, PA_DIALECT_SERVER).text, "set @a=1 set @b='x'");
    // Undoes the link. b is destroyed before a, so a statement still pointing into b would outlive
    // what it points to.
    a.root->next = nullptr;
}

// The column tests of trigger bodies read back as inside a trigger: the
// parse has the trigger's correlation names.
TEST(Unparse, TriggerColumnTestsReadBack) {
    // Prepares the context before a parse. It is passed to both parses of a round trip, because
    // the printed text is refused without the trigger's correlation name too. The name is static,
    // so the pointer stays valid after the lambda returns.
    auto in_trigger = [](pa_ParseContext *c) {
        static char correlation[] = "inserted";
        pa_trigger_referencing(c, nullptr, PA_CORRELATION_NEW, correlation, false);
    };
    const char *const cases[] = {
        "UPDATE(c) AND NOT CONFLICT(d)", "UPDATING('c') OR UPDATING('two words')", "UPDATE(\"select\") OR INSERTING",
    };
    for (uint16_t dialect : {PA_DIALECT_SERVER, PA_DIALECT_SECOND})
        for (const char *text : cases) {
            SCOPED_TRACE(text);
            ParseRun first(text, 3, nullptr, nullptr, FLAGS, in_trigger);
            ASSERT_TRUE(first.ok()) << first.status.text;
            const pa_Node *tree = static_cast<const pa_Node *>(first.root->record);
            Printed p = unparse(tree, PA_UNPARSE_SEARCH_CONDITION, FLAGS, dialect);
            ASSERT_EQ(p.result, 1) << p.code;
            ParseRun second(p.text, 3, nullptr, nullptr, FLAGS, in_trigger);
            ASSERT_TRUE(second.ok()) << "printed: [" << p.text << "] " << second.status.text;
            EXPECT_EQ(form(static_cast<const pa_Node *>(second.root->record)), form(tree)) << p.text;
            EXPECT_EQ(unparse(second.root->record, PA_UNPARSE_SEARCH_CONDITION, FLAGS, dialect).text, p.text);
        }
    // Outside a trigger the tests are refused.
    ParseRun outside("UPDATE(c)", 3, nullptr, nullptr, FLAGS);
    // Shows that the hook is what makes the cases above parse, and not a grammar that takes these
    // tests anywhere.
    EXPECT_EQ(outside.status.code, PA_STATUS_SYNTAX_ERROR);
}

// Collects every node a full walk reaches.
struct NodeSet : ParseTreeBaseVisitor {
    std::set<const pa_Node *> nodes;
    NodeSet() : ParseTreeBaseVisitor(0) {}
    void VisitNode(pa_Node *n) override {
        // A node already in the set is not walked again, so shared nodes are taken once and a loop
        // of references ends.
        if (!nodes.insert(n).second) return;
        ParseTreeVisitChildren(n, this);
    }
};

// The records of a select block that a rewrite edits in place.
void expect_records_apart(const pa_Node *a, const pa_Node *b) {
    // Looks at the top block alone. The second tree is cast by the type of the first, so the
    // caller must pass a tree and its copy.
    if (a->type != E_SELECT) return;
    const pa_Select *s = static_cast<const pa_Select *>(a), *t = static_cast<const pa_Select *>(b);
    EXPECT_NE(s->row_limit, t->row_limit);
    // An absent clause is null on both sides, and two nulls are equal, so the pointers are
    // compared just where the source has the clause.
    if (s->order_by != nullptr) {
        EXPECT_NE(s->order_by, t->order_by);
    }
    if (s->into != nullptr) {
        EXPECT_NE(s->into, t->into);
    }
    if (s->for_clause != nullptr) {
        EXPECT_NE(s->for_clause, t->for_clause);
    }
    if (s->window_list != nullptr) {
        // Compares the first item and not the list: a new list cell that still pointed at the
        // source's window record would pass a comparison of the lists.
        EXPECT_NE(s->window_list->item, t->window_list->item);
    }
    if (s->with_list != nullptr) {
        EXPECT_NE(s->with_list->item, t->with_list->item);
    }
}

// A copy of a parsed statement's tree, made in another heap, reads and
// prints as the original does and shares no node with it.
TEST(Unparse, CopiesOfParsedTreesEqualTheOriginalAndShareNothing) {
    a_request request;
    RequestScope scope{&request};
    // Takes in the queries and the data changes but not SET_CASES, whose node a copy refuses.
    std::vector<const char *> cases(std::begin(QUERY_CASES), std::end(QUERY_CASES));
    cases.insert(cases.end(), std::begin(DML_CASES), std::end(DML_CASES));
    for (const char *text : cases) {
        SCOPED_TRACE(text);
        ParseRun run(text, 0, nullptr, nullptr, FLAGS);
        ASSERT_TRUE(run.ok()) << run.status.text;
        RequestHeap other;
        AnnotationContext context;
        // The copy is made in a heap of its own for each case, apart from the one the parse used,
        // and both stay alive until the comparisons are done.
        context.heap = other.owner();
        pa_Node *source = static_cast<pa_Node *>(run.root->record);
        pa_Node *copy = CopyParseTree(&context, source);
        ASSERT_NE(copy, nullptr);
        // A copy that is not null is not enough: an error could have been recorded in the request
        // on the way, so that is checked as well.
        ASSERT_EQ(err_current_index(), ERR_SUCCESS);
        EXPECT_EQ(tree_print::print(copy), tree_print::print(source));
        // A shallow copy of the statement with just the record exchanged. It still shares the
        // options with the parsed one, so both print as whole statements and any difference in the
        // text comes from the copied tree.
        pa_Statement copied = *run.root;
        copied.record = copy;
        EXPECT_EQ(unparse(&copied, PA_UNPARSE_STATEMENTS, FLAGS).text, unparse(run.root, PA_UNPARSE_STATEMENTS, FLAGS).text);
        NodeSet original, copied_nodes;
        ParseTreeAccept(source, &original);
        ParseTreeAccept(copy, &copied_nodes);
        // Equal printed forms would also result from a copy that reused the source's nodes, so the
        // two sets of addresses must have nothing in common.
        for (const pa_Node *n : copied_nodes.nodes)
            EXPECT_EQ(original.nodes.count(n), 0u) << "shared node of type " << n->type;
        // Row limits, INTO clauses and the like are records and not nodes, so the visitor's sets
        // do not cover them and they are compared here.
        expect_records_apart(source, copy);
    }
}

}  // namespace
