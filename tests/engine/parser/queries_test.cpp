// Queries through the statement entry: the trees the query builders make
// (select blocks, set operations, FROM trees with joins, derived tables and
// hints, grouping, ordering, row limits, FOR clauses, windows, subqueries),
// printed by the test printer; the statement kinds of queries; the errors
// the builders raise; the grouping-set iterators; node initialisers;
// expression equivalence; the hint record on bad statements; and a fuzz
// run over mutated queries.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "engine/ddl/matview_option.h"
#include "engine/parser/expressions.h"
#include "engine/parser/grouping.h"
#include "engine/parser/publication.h"
#include "engine/parser/queries.h"
#include "engine/parser/query_statements.h"
#include "engine/parser/statements.h"
#include "engine/semantic/equivalence.h"
#include "engine/semantic/node_init.h"
#include "tests/engine/parser/parse_support.h"
#include "tests/engine/parser/tree_print.h"

namespace {

using tree_print::print;
using tree_print::print_sets;

// The statement's kind and tree, or the error's status and text.
std::string statement(const std::string &text, uint32_t flags = PA_OPT_USER_FUNCTIONS) {
    // The second argument picks the parser entry: 0 reads whole statements, while tests further
    // down pass 1 for a bare expression and 3 for a condition. User functions are allowed by
    // default, so a call to an unknown name such as f(x) does not fail a case that is about
    // something else.
    ParseRun run(text, 0, nullptr, nullptr, flags);
    // The status text follows the code after one space, so an error without text yields a string
    // that ends in that space, as in "error 639 ". Expected strings must keep the trailing space.
    if (!run.ok()) return "error " + std::to_string(run.status.code) + " " + run.status.text;
    // The kind comes first because queries with similar trees can be different statements: a plain
    // select gives 19, SELECT * INTO a table gives 111 and a lone SELECT @x = 5 gives 33. This is
    // reached after a successful parse only, when the root and its record can be read.
    return std::to_string(run.root->kind) + " " + print(static_cast<const pa_Node *>(run.root->record));
}

// One table serves good and bad input: tree holds either the kind and printed tree or the "error"
// string, exactly as statement() builds them. A refused query can therefore stand beside an
// accepted one that differs in a single word.
struct Case {
    const char *text;
    const char *tree;
};

// Uses EXPECT, so a mismatch does not stop the loop and the remaining rows still run. The query
// text is added to the message because the loop index alone would not identify the row. Cases that
// need other flags must call statement() directly.
void check(const Case *cases, size_t n) {
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(statement(cases[i].text), cases[i].tree) << cases[i].text;
}

// The rows fix the defaults of a block. Without FROM the input is SYS.DUMMY marked implicit, and
// TOP without START AT starts at 1. Each pair of parentheses around a query adds one ^ to its
// print, so ((SELECT a FROM t) ORDER BY a) ends in ^^ with the ordering inside the one block.
TEST(Queries, SelectBlocks) {
    // GROUP BY or HAVING puts a GROUP node between the block and its FROM tree, and HAVING alone
    // gives that node an empty BY list. An aggregate without grouping marks the block "aggregate"
    // instead, also when the call is nested in an expression, as in 1 + sum(DISTINCT a).
    const Case cases[] = {
        {"SELECT 1", "19 SELECT([1] FROM SYS.DUMMY implicit)"},
        {"SELECT a, b x, c AS y, d 'z' FROM t WHERE a = 1",
         "19 SELECT([a ALIAS(b x) ALIAS(c y) ALIAS(d z)] FROM t WHERE [EQ(a, 1)])"},
        {"SELECT DISTINCT * FROM o.t AS u", "19 SELECT(DISTINCT [*] FROM o.t AS u)"},
        {"SELECT t.*, o.t.* FROM t", "19 SELECT([t.* o.t.*] FROM t)"},
        {"SELECT TOP 5 START AT 10 x FROM t", "19 SELECT(TOP 5 START 10 [x] FROM t)"},
        {"SELECT TOP (3) x FROM t", "19 SELECT(TOP 3 START 1 [x] FROM t)"},
        {"SELECT TOP n x FROM t", "19 SELECT(TOP n START 1 [x] FROM t)"},
        {"SELECT FIRST x FROM t", "19 SELECT(FIRST [x] FROM t)"},
        {"SELECT a FROM t ORDER BY a, b DESC", "19 SELECT([a] FROM t ORDER [a b DESC])"},
        {"SELECT a FROM t FOR READ ONLY", "19 SELECT([a] FROM t FOR 2/0)"},
        {"SELECT a FROM t FOR UPDATE OF a, b", "19 SELECT([a] FROM t FOR 4096/0)"},
        {"SELECT a FROM t FOR UPDATE BY LOCK", "19 SELECT([a] FROM t FOR 4608/0)"},
        {"SELECT a FROM t FOR UPDATE BY VALUES", "19 SELECT([a] FROM t FOR 12800/0)"},
        {"SELECT a FROM t FOR UPDATE BY TIMESTAMP", "19 SELECT([a] FROM t FOR 12288/0)"},
        {"SELECT count(*) FROM t", "19 SELECT([FUNC(count, [])agg] FROM t aggregate)"},
        {"SELECT 1 + sum(DISTINCT a) FROM t", "19 SELECT([ADD(1, FUNC(sum, [DISTINCT_ARG(a)])agg)] FROM t aggregate)"},
        {"SELECT count(*) FROM t GROUP BY a", "19 SELECT([FUNC(count, [])agg] FROM GROUP(t BY [a]))"},
        {"SELECT a FROM t HAVING a > 1", "19 SELECT([a] FROM GROUP(t BY []) HAVING [GT(a, 1)])"},
        {"SELECT a INTO x, @y FROM t", "19 SELECT([a] INTO x,@y FROM t)"},
        {"(SELECT a FROM t)", "19 SELECT([a] FROM t)^"},
        {"((SELECT a FROM t) ORDER BY a)", "19 SELECT([a] FROM t ORDER [a])^^"},
    };
    // The element count must be taken here, where cases is still an array. Inside check() it is a
    // plain pointer and sizeof would give the size of the pointer.
    check(cases, sizeof cases / sizeof cases[0]);
}

// The trees fix the precedence: INTERSECT binds tighter than UNION, while UNION and EXCEPT share
// one level and group from the left. DISTINCT is the default, so INTERSECT DISTINCT prints like a
// bare INTERSECT and only ALL changes the operator's name. An ORDER BY behind a parenthesised
// union belongs to the union node, not to its last arm.
TEST(Queries, SetOperationsAndCommonTables) {
    const Case cases[] = {
        {"SELECT a FROM t UNION SELECT b FROM u INTERSECT SELECT c FROM v",
         "19 UNION(SELECT([a] FROM t), INTERSECT(SELECT([b] FROM u), SELECT([c] FROM v)))"},
        {"SELECT a FROM t UNION ALL SELECT b FROM u EXCEPT SELECT c FROM v",
         "19 EXCEPT(UNION_ALL(SELECT([a] FROM t), SELECT([b] FROM u)), SELECT([c] FROM v))"},
        {"SELECT 1 INTERSECT ALL SELECT 2 INTERSECT DISTINCT SELECT 3",
         "19 INTERSECT(INTERSECT_ALL(SELECT([1] FROM SYS.DUMMY implicit), SELECT([2] FROM SYS.DUMMY implicit)), "
         "SELECT([3] FROM SYS.DUMMY implicit))"},
        {"(SELECT a FROM t UNION SELECT b FROM u) ORDER BY 1",
         "19 UNION(SELECT([a] FROM t), SELECT([b] FROM u) ORDER [1])^"},
        {"WITH c (x) AS (SELECT a FROM t) SELECT x FROM c",
         "19 SELECT([x] FROM c WITH c=SELECT([a] FROM t))"},
        {"WITH RECURSIVE c AS (SELECT 1), d AS (SELECT 2) SELECT * FROM c, d",
         "19 SELECT([*] FROM JOIN_COMMA(c, d) WITH RECURSIVE c=SELECT([1] FROM SYS.DUMMY implicit) "
         "d=SELECT([2] FROM SYS.DUMMY implicit))"},
    };
    check(cases, sizeof cases / sizeof cases[0]);
}

// A comma binds looser than a join, so "a, b JOIN c" joins b to c first, and a chain of joins
// nests to the left. The == operator builds the same INNER_JOIN as the word JOIN. LATERAL around a
// join has no query of its own, so the builder supplies a SELECT * block over the join to get a
// derived table.
TEST(Queries, FromTreesJoinsAndHints) {
    // Among hints of the same sort the later one shows: READCOMMITTED followed by REPEATABLEREAD
    // prints iso2, and FORCE INDEX(a) INDEX(b.c) prints b.c alone. NOHOLDLOCK, WITH () and the
    // older (INDEX i PREFETCH 4 MRU) form are accepted yet print no hints. Empty leading name
    // parts are dropped, so ..t prints as t.
    const Case cases[] = {
        {"SELECT * FROM a, b JOIN c ON p = 1", "19 SELECT([*] FROM JOIN_COMMA(a, INNER_JOIN(b, c ON [EQ(p, 1)])))"},
        {"SELECT * FROM a JOIN b ON p = 1 JOIN c ON q = 2",
         "19 SELECT([*] FROM INNER_JOIN(INNER_JOIN(a, b ON [EQ(p, 1)]), c ON [EQ(q, 2)]))"},
        {"SELECT * FROM a == b ON p = 1", "19 SELECT([*] FROM INNER_JOIN(a, b ON [EQ(p, 1)]))"},
        {"SELECT * FROM a NATURAL JOIN b KEY LEFT OUTER JOIN c",
         "19 SELECT([*] FROM KEY_LEFT_JOIN(NATURAL_JOIN(a, b), c))"},
        {"SELECT * FROM a RIGHT JOIN b ON 1 = 1 FULL JOIN c ON 2 = 2 NATURAL FULL OUTER JOIN d",
         "19 SELECT([*] FROM NATURAL_FULL_OUTER_JOIN(FULL_OUTER_JOIN(RIGHT_JOIN(a, b ON [EQ(1, 1)]), c ON [EQ(2, 2)]), "
         "d))"},
        {"SELECT * FROM a CROSS JOIN b INNER JOIN c ON 1 = 1 KEY JOIN d NATURAL RIGHT JOIN e",
         "19 SELECT([*] FROM NATURAL_RIGHT_JOIN(KEY_JOIN(INNER_JOIN(CROSS_JOIN(a, b), c ON [EQ(1, 1)]), d), e))"},
        {"SELECT * FROM (a JOIN b ON 1 = 1), c", "19 SELECT([*] FROM JOIN_COMMA(INNER_JOIN(a, b ON [EQ(1, 1)])^, c))"},
        {"SELECT * FROM s.d.o.t, d..t, .o.t, ..t",
         "19 SELECT([*] FROM JOIN_COMMA(JOIN_COMMA(JOIN_COMMA(s:d/o.t, d/t), o.t), t))"},
        {"SELECT * FROM (SELECT a FROM t) AS x (c1, c2)", "19 SELECT([*] FROM DERIVED(SELECT([a] FROM t) (c1,c2)) AS x)"},
        {"SELECT * FROM LATERAL (SELECT a FROM t) x", "19 SELECT([*] FROM LATERAL DERIVED(SELECT([a] FROM t)) AS x)"},
        {"SELECT * FROM LATERAL (t JOIN u ON 1 = 1) AS x",
         "19 SELECT([*] FROM LATERAL DERIVED(SELECT([*] FROM INNER_JOIN(t, u ON [EQ(1, 1)]))) AS x)"},
        {"SELECT * FROM t WITH (NOLOCK INDEX(i))", "19 SELECT([*] FROM t {iso0 idx4:i})"},
        {"SELECT * FROM t WITH (INDEX(o.t.i) XLOCK READPAST FASTFIRSTROW PARALLEL 4)",
         "19 SELECT([*] FROM t {lock2 flags3 par4 idx4:o.t.i})"},
        {"SELECT * FROM t WITH (NO INDEX UPDLOCK READCOMMITTED CLUSTERED INDEX REPEATABLEREAD)",
         "19 SELECT([*] FROM t {iso2 lock1 idx3})"},
        {"SELECT * FROM t WITH ()", "19 SELECT([*] FROM t)"},
        {"SELECT * FROM t HOLDLOCK", "19 SELECT([*] FROM t {iso3})"},
        {"SELECT * FROM t x WITH (SERIALIZABLE)", "19 SELECT([*] FROM t AS x {iso3})"},
        {"SELECT * FROM t NOHOLDLOCK", "19 SELECT([*] FROM t)"},
        {"SELECT * FROM t FORCE INDEX(a) INDEX(b.c)", "19 SELECT([*] FROM t {idx4:b.c})"},
        {"SELECT * FROM t (INDEX i PREFETCH 4 MRU)", "19 SELECT([*] FROM t)"},
        {"SELECT * FROM t u (INDEX i LRU) HOLDLOCK", "19 SELECT([*] FROM t AS u {iso3})"},
        {"SELECT * FROM p(1, 'a') WITH (c1 INT, c2 CHAR(3)) AS r",
         "19 SELECT([*] FROM p[1 'a'] col:c1/T5 col:c2/T14 AS r)"},
        {"SELECT * FROM openxml(d) WITH (c1 INT 'a/b')", "19 SELECT([*] FROM openxml[d] col:c1/T5'a/b')"},
    };
    check(cases, sizeof cases / sizeof cases[0]);
}

// The numbers in SETS are positions in the BY list, counted from 0. Several items in one GROUP BY
// multiply: CUBE(a) has 2 sets and ROLLUP(b) has 2, giving the 4 sets () (0) (1) (0,1). A plain x
// before ROLLUP(a) has just one set, so its position 0 is in both results.
TEST(Queries, Grouping) {
    // Equivalent expressions share one position: a + 1 and 1 + a collapse into one, a - 1 and 1 -
    // a stay two. Only expressions are merged, not sets, so (a, b) and (b, a) in GROUPING SETS
    // give (0,1) twice. Dropping the repeat would lose a group of result rows.
    const Case cases[] = {
        {"SELECT a FROM t WHERE b = 1 GROUP BY a", "19 SELECT([a] FROM GROUP(t WHERE [EQ(b, 1)] BY [a]))"},
        {"SELECT a FROM t GROUP BY a, a, b", "19 SELECT([a] FROM GROUP(t BY [a b]))"},
        {"SELECT a FROM t GROUP BY ()", "19 SELECT([a] FROM GROUP(t BY []))"},
        {"SELECT a FROM t GROUP BY ROLLUP(a, b)", "19 SELECT([a] FROM GROUP(t BY [a b] SETS () (0) (0,1)))"},
        {"SELECT a FROM t GROUP BY CUBE(a, b)", "19 SELECT([a] FROM GROUP(t BY [a b] SETS () (0) (1) (0,1)))"},
        {"SELECT a FROM t GROUP BY x, ROLLUP(a)", "19 SELECT([a] FROM GROUP(t BY [x a] SETS (0) (0,1)))"},
        {"SELECT a FROM t GROUP BY CUBE(a), ROLLUP(b)", "19 SELECT([a] FROM GROUP(t BY [a b] SETS () (0) (1) (0,1)))"},
        {"SELECT a FROM t GROUP BY a, ROLLUP(b, c)", "19 SELECT([a] FROM GROUP(t BY [a b c] SETS (0) (0,1) (0,1,2)))"},
        {"SELECT a FROM t GROUP BY GROUPING SETS ((a), CUBE(b), (c))",
         "19 SELECT([a] FROM GROUP(t BY [b PAREN(a) PAREN(c)] SETS (1) (2) () (0)))"},
        {"SELECT a FROM t GROUP BY GROUPING SETS ((a, b), (b, a), ())",
         "19 SELECT([a] FROM GROUP(t BY [a b] SETS (0,1) (0,1) ()))"},
        {"SELECT a FROM t GROUP BY a, b WITH ROLLUP", "19 SELECT([a] FROM GROUP(t BY [a b] SETS () (0) (0,1)))"},
        {"SELECT a FROM t GROUP BY a WITH CUBE", "19 SELECT([a] FROM GROUP(t BY [PAREN(a)] SETS () (0)))"},
        {"SELECT a FROM t GROUP BY a + 1, 1 + a", "19 SELECT([a] FROM GROUP(t BY [ADD(a, 1)]))"},
        {"SELECT a FROM t GROUP BY a - 1, 1 - a", "19 SELECT([a] FROM GROUP(t BY [SUB(a, 1) SUB(1, a)]))"},
    };
    check(cases, sizeof cases / sizeof cases[0]);
}

// IN over a query is rewritten to = ANY, NOT IN to NOT around that, and SOME is the same as ANY.
// This applies when the query is the sole item: x IN ((SELECT y FROM u), 2) stays a list whose
// first item is a scalar subquery.
TEST(Queries, SubqueriesInExpressions) {
    // Parentheses that belong to the subquery print as ^, while those around a larger expression
    // make a PAREN node; the two rows with (SELECT 1) + 1 show the difference. The FOR XML row
    // selects two columns and is still valid as a scalar, because the wrapping block returns the
    // single forxml value.
    const Case cases[] = {
        {"SELECT (SELECT b FROM u) FROM t", "19 SELECT([SELECT([b] FROM u)^] FROM t)"},
        {"SELECT * FROM t WHERE x IN (SELECT y FROM u)",
         "19 SELECT([*] FROM t WHERE [EQ(x, ANY(SELECT([y] FROM u)^))])"},
        {"SELECT * FROM t WHERE x NOT IN (SELECT y FROM u)",
         "19 SELECT([*] FROM t WHERE [NOT(EQ(x, ANY(SELECT([y] FROM u)^)))])"},
        {"SELECT * FROM t WHERE x IN ((SELECT y FROM u))",
         "19 SELECT([*] FROM t WHERE [EQ(x, ANY(SELECT([y] FROM u)^^))])"},
        {"SELECT * FROM t WHERE x IN ((SELECT y FROM u), 2)",
         "19 SELECT([*] FROM t WHERE [IN(x, [SELECT([y] FROM u)^ 2])])"},
        {"SELECT * FROM t WHERE x IN (1)", "19 SELECT([*] FROM t WHERE [IN(x, [1])])"},
        {"SELECT * FROM t WHERE x > ALL (SELECT y FROM u) AND x = SOME (SELECT z FROM v)",
         "19 SELECT([*] FROM t WHERE [AND(GT(x, ALL(SELECT([y] FROM u)^)), EQ(x, ANY(SELECT([z] FROM v)^)))])"},
        {"SELECT * FROM t WHERE EXISTS (SELECT * FROM u WHERE u.a = t.a)",
         "19 SELECT([*] FROM t WHERE [EXISTS(SELECT([*] FROM u WHERE [EQ(MEMBER(u, a), MEMBER(t, a))])^)])"},
        {"SELECT * FROM t WHERE (SELECT 1) + 1 = 2",
         "19 SELECT([*] FROM t WHERE [EQ(ADD(SELECT([1] FROM SYS.DUMMY implicit)^, 1), 2)])"},
        {"SELECT * FROM t WHERE ((SELECT 1) + 1) = 2",
         "19 SELECT([*] FROM t WHERE [EQ(PAREN(ADD(SELECT([1] FROM SYS.DUMMY implicit)^, 1)), 2)])"},
        {"SELECT (SELECT a, b FROM t FOR XML RAW)",
         "19 SELECT([SELECT([FUNC(forxml, [1])] FROM DERIVED(SELECT([a b] FROM t FOR 0/1)) AS xmltab forxml-source)^] "
         "FROM SYS.DUMMY implicit)"},
    };
    check(cases, sizeof cases / sizeof cases[0]);
}

// A FOR XML query is moved into a derived table named xmltab, and a new outer block calls forxml
// on it. INTO and WITH go to the outer block, since they concern the final result, while the FOR
// clause stays inside.
TEST(Queries, ForXmlIsWrapped) {
    // The argument of forxml repeats the second FOR number. The rows give RAW 1, AUTO 2 and
    // EXPLICIT 4, ROOT adds 128 (RAW with ROOT is 129) and ELEMENTS adds 32, so AUTO, ELEMENTS,
    // ROOT is 2 + 32 + 128 = 162. EXPLICIT does not combine with ELEMENTS and is refused at that
    // word.
    const Case cases[] = {
        {"SELECT a FROM t FOR XML AUTO",
         "19 SELECT([FUNC(forxml, [2])] FROM DERIVED(SELECT([a] FROM t FOR 2/2)) AS xmltab forxml-source)"},
        {"SELECT a FROM t FOR XML AUTO, ELEMENTS, ROOT",
         "19 SELECT([FUNC(forxml, [162])] FROM DERIVED(SELECT([a] FROM t FOR 2/162)) AS xmltab forxml-source)"},
        {"WITH c AS (SELECT 1) SELECT a INTO #x FROM c FOR XML RAW, ROOT",
         "111 INSERT(#x SELECT([FUNC(forxml, [129])] INTO #x temp FROM DERIVED(SELECT([a] FROM c FOR 2/129)) AS xmltab "
         "forxml-source WITH c=SELECT([1] FROM SYS.DUMMY implicit)))"},
        {"SELECT a FROM t FOR XML EXPLICIT", "19 SELECT([FUNC(forxml, [4])] FROM DERIVED(SELECT([a] FROM t FOR 2/4)) "
                                             "AS xmltab forxml-source)"},
        {"SELECT a FROM t FOR XML EXPLICIT, ELEMENTS", "error 659 elements"},
    };
    check(cases, sizeof cases / sizeof cases[0]);
}

// A call with OVER loses the "agg" mark and leaves its block without "aggregate", so sum(x) OVER
// (...) does not turn the query into a grouped one. WITHIN GROUP and an ORDER BY inside list()
// also print as OVER, yet these calls remain aggregates and keep both marks.
TEST(Queries, WindowsAndCalls) {
    // A frame given by its start alone ends at the current row: ROWS 2 PRECEDING prints the same
    // end, 2, as BETWEEN 1 PRECEDING AND CURRENT ROW. A frame whose end lies before its start is
    // refused at the offending bound. Error 636 marks a wrong number of arguments, while 659
    // carries the word at which the clause was refused.
    const Case cases[] = {
        {"SELECT sum(x) OVER (PARTITION BY a ORDER BY b DESC ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t",
         "19 SELECT([FUNC(sum, [x]) OVER(PARTITION [a] ORDER [b DESC] ROWS 3:1..2 f0)] FROM t)"},
        {"SELECT sum(x) OVER w FROM t WINDOW w AS (ORDER BY a RANGE UNBOUNDED PRECEDING)",
         "19 SELECT([FUNC(sum, [x]) OVER(w f4)] FROM t WINDOW w=(ORDER [a] RANGE 0..2 f0))"},
        {"SELECT avg(x) OVER (w ROWS 2 PRECEDING) FROM t", "19 SELECT([FUNC(avg, [x]) OVER(w ROWS 3:2..2 f0)] FROM t)"},
        {"SELECT max(x) OVER (ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING) FROM t",
         "19 SELECT([FUNC(max, [x]) OVER(ROWS 0..1 f0)] FROM t)"},
        {"SELECT rank() OVER (ORDER BY a), row_number() OVER (PARTITION BY b) FROM t",
         "19 SELECT([FUNC(rank, []) OVER(ORDER [a] f64) FUNC(row_number, []) OVER(PARTITION [b] f64)] FROM t)"},
        {"SELECT first_value(x IGNORE NULLS) OVER (ORDER BY a) FROM t",
         "19 SELECT([FUNC(first_value, [x]) OVER(ORDER [a] f0)] FROM t)"},
        {"SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY a) FROM t",
         "19 SELECT([FUNC(percentile_cont, [N.5/1,1])agg OVER(ORDER [a] f2)] FROM t aggregate)"},
        {"SELECT list(a ORDER BY b DESC) FROM t", "19 SELECT([FUNC(list, [a])agg OVER(ORDER [b DESC] f1)] FROM t aggregate)"},
        {"SELECT datediff(day, a, b), dateadd(mi, 1, c) FROM t",
         "19 SELECT([FUNC(datediff, [DATEPART a b]) FUNC(dateadd, [DATEPART 1 c])] FROM t)"},
        {"SELECT sum(x) OVER (ROWS BETWEEN 1 FOLLOWING AND CURRENT ROW) FROM t", "error 659 following"},
        {"SELECT sum(x) OVER (ROWS BETWEEN UNBOUNDED FOLLOWING AND 2 FOLLOWING) FROM t", "error 659 following"},
        {"SELECT sum(x) OVER (ROWS BETWEEN CURRENT ROW AND 1 PRECEDING) FROM t", "error 659 preceding"},
        {"SELECT sum(x) OVER (ROWS BETWEEN 1 PRECEDING AND UNBOUNDED PRECEDING) FROM t", "error 659 preceding"},
        {"SELECT sum(x) OVER (ROWS 1 PRECEDING EXCLUDE TIES) FROM t", "error 659 exclude"},
        {"SELECT rank() FROM t", "error 659 FROM"},
        {"SELECT rank(x) OVER (ORDER BY a) FROM t", "error 636 rank"},
        {"SELECT percentile_cont(0.5) OVER (ORDER BY a) FROM t", "error 659 over"},
        {"SELECT upper(a) OVER (ORDER BY a) FROM t", "error 659 over"},
        {"SELECT upper(a) WITHIN GROUP (ORDER BY a) FROM t", "error 659 within"},
        {"SELECT sum(x) WITHIN GROUP (w ORDER BY a) FROM t", "error 659 w"},
        {"SELECT upper(a ORDER BY b) FROM t", "error 659 order by"},
        {"SELECT list(a ORDER BY b) OVER (ORDER BY c) FROM t", "error 659 FROM"},
        {"SELECT sum(x IGNORE NULLS) FROM t", "error 659 ignore nulls"},
        {"SELECT datediff(fortnight, a, b) FROM t", "error 659 datediff"},
        {"SELECT substring(a) FROM t", "error 636 substring"},
        {"SELECT upper(a, b) FROM t", "error 636 upper"},
        {"SELECT xmlforest(a AS x, b AS y) FROM t", "19 SELECT([FUNC(xmlforest, [ALIAS(a x) ALIAS(b y)])] FROM t)"},
        {"SELECT xmlgen('<a/>' AS t) FROM t", "error 659 as"},
        {"SELECT upper(a AS x) FROM t", "error 659 as"},
    };
    check(cases, sizeof cases / sizeof cases[0]);
    // With the flag off an unknown function name is refused with 642 and the name as text. The
    // built-in upper must still parse, which shows that the flag governs user functions alone.
    EXPECT_EQ(statement("SELECT f(x) FROM t", 0), "error 642 f");
    EXPECT_EQ(statement("SELECT upper(x) FROM t", 0), "19 SELECT([FUNC(upper, [x])] FROM t)");
}

// The statement kinds of queries and their records.
TEST(Queries, StatementKinds) {
    // A single assignment without FROM becomes a SET, but with a FROM or a second assignment it is
    // a select whose targets move to an INTO list. INTO a plain name is decided by the select
    // list: * makes v a table to fill (111), a named column makes it a variable (19). A # name or
    // an owner prefix also means a table.
    const Case cases[] = {
        {"SELECT @x = 5", "33 SET_VAR(@x = 5)"},
        {"SELECT @x = a FROM t", "19 SELECT([a] INTO @x FROM t)"},
        {"SELECT @x = a, @y = b", "19 SELECT([a b] INTO @x,@y FROM SYS.DUMMY implicit)"},
        {"SELECT * INTO #t FROM s", "111 INSERT(#t SELECT([*] INTO #t temp FROM s))"},
        {"SELECT * INTO o.t FROM s", "111 INSERT(o.t SELECT([*] INTO o.t FROM s))"},
        {"SELECT * INTO v FROM s", "111 INSERT(v SELECT([*] INTO v FROM s))"},
        {"SELECT a INTO v FROM s", "19 SELECT([a] INTO v FROM s)"},
    };
    check(cases, sizeof cases / sizeof cases[0]);
    ParseRun run("SELECT @x = 1", 0);
    // ASSERT is needed here, since the root's record is read below and a failed parse has no valid
    // one to cast.
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run.root->second_dialect, 1);
    const pa_SetVar *v = static_cast<const pa_SetVar *>(run.root->record);
    // The tree is that of a SET statement, so from_select, together with second_dialect on the
    // root, is what still tells that it was written as a SELECT.
    EXPECT_EQ(v->from_select, 1);
    ParseRun plain("SELECT a FROM t", 0);
    EXPECT_EQ(plain.context.result_query, plain.root) << "the first query without INTO is the result set";
}

// The text of a 659 is the word where the builder gave up, which need not be the word at fault. In
// "@a = 1, b FROM" the mix of assignment and plain column is noticed at FROM, when the list is
// complete; in "b, @a = 1" it is noticed at the equals sign.
TEST(Queries, BuilderErrors) {
    // A subquery used as a value or behind IN must have one column, or it fails with 639. EXISTS
    // does not read the columns, so the same two-column query is accepted there. Column names
    // after WITH are compared without regard to case: c and C clash with 677.
    const Case cases[] = {
        {"SELECT @a = 1, b FROM t", "error 659 FROM"},
        {"SELECT b, @a = 1 FROM t", "error 659 ="},
        {"SELECT @a = 1 UNION SELECT @b = 2", "error 659 ="},
        {"SELECT a FROM t WHERE EXISTS (SELECT @b = 1)", "error 659 ="},
        {"SELECT a FROM t UNION SELECT b INTO x FROM u", "error 659 into"},
        {"SELECT (SELECT a, b FROM t)", "error 639 "},
        {"SELECT * FROM t WHERE x IN (SELECT a, b FROM u)", "error 639 "},
        {"SELECT * FROM t WHERE EXISTS (SELECT a, b FROM u)", "19 SELECT([*] FROM t WHERE [EXISTS(SELECT([a b] FROM u)^)])"},
        {"SELECT TOP 0 a FROM t", "error 447 "},
        {"(SELECT a FROM t ORDER BY a) ORDER BY b", "error 659 the end of the statement"},
        {"SELECT * FROM t WITH (NOLOCK, INDEX(i))", "error 659 ,"},
        {"SELECT * FROM a JOIN b JOIN c ON 1 = 1 ON 2 = 2", "error 659 ON"},
        {"SELECT * FROM p(1) WITH (c INT, C CHAR)", "error 677 C"},
        {"SELECT * FROM p(1) WITH (c INT 'x/y')", "error 659 the end of the statement"},
        {"SELECT a.b.c.d.* FROM t", "error 659 .*"},
        {"SELECT a FROM t GROUP BY a, (b, c) WITH ROLLUP", "error 659 ("},
        {"SELECT a FROM t GROUP BY (), a WITH CUBE", "error 659 ("},
        {"SELECT a FROM t GROUP BY ROLLUP(a) WITH CUBE", "error 659 rollup"},
        {"SELECT a FROM t GROUP BY CUBE(a) WITH ROLLUP", "error 659 cube"},
        {"SELECT select FROM t", "error 659 select"},
        {"SELECT", "error 659 the end of the statement"},
    };
    check(cases, sizeof cases / sizeof cases[0]);
    // A table name of 129 characters is too long, and the error must carry the whole name, not a
    // shortened one.
    std::string long_name(129, 'n');
    EXPECT_EQ(statement("SELECT * FROM " + long_name), "error 567 " + long_name);
}

// OPTION ( ... ): one merged record on the statement; FORCE OPTIMIZATION
// marks the statement.
TEST(Queries, OptionClause) {
    ParseRun run("SELECT a FROM t OPTION (PLAN FROM FILE 'p.txt', FORCE OPTIMIZATION)", 0);
    ASSERT_TRUE(run.ok()) << run.status.text;
    const pa_QueryOptions *o = static_cast<const pa_QueryOptions *>(run.root->options);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(print(o->plan), "'p.txt'");
    // Compared for equality rather than bit by bit, so a stray extra flag would fail the test too.
    EXPECT_EQ(o->flags, PA_OPTION_PLAN_FROM_FILE | PA_OPTION_FORCE);
    EXPECT_NE(run.root->flags2 & PA_STMT_FORCE_OPTIMIZATION, 0);
    // PLAN FROM takes an expression, not just a literal, and the clause is accepted on a DELETE as
    // well. Without FORCE OPTIMIZATION the statement's own mark must stay clear, which the last
    // check of this parse verifies.
    ParseRun dml("DELETE FROM t OPTION (PLAN FROM 'x' || y)", 0);
    ASSERT_TRUE(dml.ok()) << dml.status.text;
    ASSERT_NE(dml.root->options, nullptr);
    EXPECT_EQ(print(static_cast<const pa_QueryOptions *>(dml.root->options)->plan), "CONCAT('x', y)");
    EXPECT_EQ(dml.root->flags2 & PA_STMT_FORCE_OPTIMIZATION, 0);
    // Settings in their written order, merged with the other items; a word
    // is the string of its text, NULL or nothing is NULL.
    const struct {
        const char *text, *options;
    } settings[] = {
        {"SELECT a FROM t OPTION (a = 1, PUBLIC.b = ON, c = off, d = NULL, e = , f = 'x', g = word, precision = 2.5)",
         "OPTION(a=1 PUBLIC.b='ON' c='off' d=NULL e=NULL f='x' g='word' precision=N2.5/2,1)"},
        {"SELECT a FROM t OPTION (x = 1, FORCE OPTIMIZATION, y = 2, PLAN FROM 'p', z = 3)",
         "OPTION(plan 'p' force x=1 y=2 z=3)"},
        {"SELECT a FROM t OPTION (MATERIALIZED VIEW OPTIMIZATION 'Stale', x = 1)", "OPTION(matview 'Stale' x=1)"},
        {"DELETE FROM t OPTION (materialized = 1)", "OPTION(materialized=1)"},
    };
    // The whole record is compared as one string, so the order of the settings and the merging of
    // PLAN, FORCE and the settings are checked together. In the second row x, y and z keep their
    // order although other items stand between them.
    for (const auto &c : settings) {
        ParseRun r(c.text, 0);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.status.text;
        EXPECT_EQ(tree_print::print_options(static_cast<const pa_QueryOptions *>(r.root->options)), c.options)
            << c.text;
    }
    // PLAN, FORCE and MATERIALIZED VIEW may each come once; the second one is refused at its first
    // word, even if its value differs. A setting takes a single value, so a = 1 + 2 stops at the
    // plus sign, and an empty list is an error at the closing parenthesis.
    const Case cases[] = {
        {"SELECT a FROM t OPTION (MATERIALIZED VIEW OPTIMIZATION 'Sometimes')", "error 659 Sometimes"},
        {"SELECT a FROM t OPTION (MATERIALIZED VIEW OPTIMIZATION 'Fresh', MATERIALIZED VIEW OPTIMIZATION '1 day')",
         "error 659 MATERIALIZED"},
        {"SELECT a FROM t OPTION (a = 1 + 2)", "error 659 +"},
        {"SELECT a FROM t OPTION (FORCE OPTIMIZATION, FORCE OPTIMIZATION)", "error 659 FORCE"},
        {"UPDATE t SET a = 1 OPTION (PLAN FROM 'a', PLAN FROM FILE f)", "error 659 PLAN"},
        {"SELECT a FROM t OPTION ()", "error 659 )"},
    };
    check(cases, sizeof cases / sizeof cases[0]);
}

// The grouping limits: 15 expressions in a CUBE, 64 in a ROLLUP, 64
// distinct grouping expressions, on every road to the iterators.
TEST(Queries, GroupingLimits) {
    // Builds a comma-separated list of distinct column names: names("c", 3) is "c0, c1, c2". They
    // must be distinct, because equal grouping expressions share one position and would not count
    // towards the limits.
    auto names = [](const char *prefix, int n) {
        std::string s;
        // The prefix is turned into a std::string first, since two character pointers cannot be
        // added.
        for (int i = 0; i < n; ++i) s += (i ? ", " : "") + std::string(prefix) + std::to_string(i);
        return s;
    };
    // Only the code is returned, because the texts here can hold dozens of names and the limit is
    // told by the code alone.
    auto status = [](const std::string &text) {
        ParseRun run(text, 0);
        return run.status.code;
    };
    // Each limit is tested on both sides. A CUBE of 15 expressions stands for 2^15 = 32768 sets
    // and passes; one more expression would double that and is refused.
    EXPECT_EQ(status("SELECT 1 FROM t GROUP BY CUBE(" + names("c", 15) + ")"), PA_STATUS_SUCCESS);
    EXPECT_EQ(status("SELECT 1 FROM t GROUP BY CUBE(" + names("c", 16) + ")"), PA_STATUS_GROUPING_LIMIT);
    EXPECT_EQ(status("SELECT 1 FROM t GROUP BY ROLLUP(" + names("c", 64) + ")"), PA_STATUS_SUCCESS);
    EXPECT_EQ(status("SELECT 1 FROM t GROUP BY ROLLUP(" + names("c", 65) + ")"), PA_STATUS_GROUPING_LIMIT);
    // The limit of 64 holds for the whole GROUP BY, not for each item: 40 plain columns and a
    // ROLLUP of 24 make exactly 64 and pass, while 40 and 25 make 65 and fail although either item
    // alone is small enough.
    EXPECT_EQ(status("SELECT 1 FROM t GROUP BY " + names("a", 40) + ", ROLLUP(" + names("c", 24) + ")"),
              PA_STATUS_SUCCESS);
    EXPECT_EQ(status("SELECT 1 FROM t GROUP BY " + names("a", 40) + ", ROLLUP(" + names("c", 25) + ")"),
              PA_STATUS_GROUPING_LIMIT);
    EXPECT_EQ(status("SELECT 1 FROM t GROUP BY " + names("a", 65)), PA_STATUS_GROUPING_LIMIT);
    EXPECT_EQ(status("SELECT 1 FROM t GROUP BY a, b WITH CUBE"), PA_STATUS_SUCCESS);
    // WITH CUBE after a plain list must reach the same check as CUBE( ... ), so 16 columns fail
    // here as well.
    EXPECT_EQ(status("SELECT 1 FROM t GROUP BY " + names("c", 16) + " WITH CUBE"), PA_STATUS_GROUPING_LIMIT);
    // GROUPING SETS keeps the same limits: a CUBE of 16 would be 2^16 sets,
    // 65 columns would not fit the masks.
    EXPECT_EQ(status("SELECT 1 FROM t GROUP BY GROUPING SETS (CUBE(" + names("c", 15) + "))"), PA_STATUS_SUCCESS);
    EXPECT_EQ(status("SELECT 1 FROM t GROUP BY GROUPING SETS ((a), CUBE(" + names("c", 16) + "))"),
              PA_STATUS_GROUPING_LIMIT);
    EXPECT_EQ(status("SELECT 1 FROM t GROUP BY GROUPING SETS ((" + names("c", 64) + "))"), PA_STATUS_SUCCESS);
    // The second set has a single column, but it is the 65th distinct one of the statement: the
    // columns are counted across all the sets together.
    EXPECT_EQ(status("SELECT 1 FROM t GROUP BY GROUPING SETS ((" + names("c", 64) + "), (x))"),
              PA_STATUS_GROUPING_LIMIT);
    EXPECT_EQ(status("SELECT 1 FROM t GROUP BY GROUPING SETS (ROLLUP(" + names("c", 65) + "))"),
              PA_STATUS_GROUPING_LIMIT);
}

// The group node of the select's GROUP BY.
const pa_Group *group_of(const ParseRun &run) {
    // The run must have succeeded and its root must be a select, since the cast is not checked.
    const pa_Select *s = static_cast<const pa_Select *>(run.root->record);
    // Without a GROUP BY the input is the FROM tree itself, or null, and the result is null.
    // Callers that dereference the result directly rely on their query having a GROUP BY.
    return s->input != nullptr && s->input->type == E_GROUP ? static_cast<const pa_Group *>(s->input) : nullptr;
}

TEST(GroupingSets, IteratorsResetCloneAndAddColumns) {
    ParseRun run("SELECT 1 FROM t GROUP BY x, CUBE(a, b), ROLLUP(c)", 0);
    ASSERT_TRUE(run.ok()) << run.status.text;
    const pa_Group *g = group_of(run);
    ASSERT_NE(g, nullptr);
    // The iterators are nested, one for each GROUP BY item, and the outermost belongs to the last
    // item. That is why this one is a rollup although the statement also has a plain column and a
    // cube.
    pa_GroupIter *it = g->grouping_iter;
    ASSERT_TRUE(it->IsRollup());
    EXPECT_FALSE(it->IsCube() || it->IsSingle() || it->IsGroupingSets());
    // x is 0, a 1, b 2, c 3: the cube's sets for each rollup prefix.
    const std::string all = "(0) (0,1) (0,2) (0,1,2) (0,3) (0,1,3) (0,2,3) (0,1,2,3)";
    EXPECT_EQ(print_sets(it), all);
    EXPECT_EQ(print_sets(it), all) << "after a reset the same sequence";
    // A clone taken half-way goes on from the same point, apart from the
    // original.
    for (int i = 0; i < 3; ++i) it->Next();
    // Next() returns a mask in which bit i stands for position i, so the eight sets are 1, 3, 5,
    // 7, 9, 11, 13 and 15. Three have been taken, and the copy must go on with 7.
    pa_GroupIter *copy = it->Clone(run.heap.owner());
    std::string rest;
    while (copy->HasMore()) rest += std::to_string(copy->Next()) + " ";
    EXPECT_EQ(rest, "7 9 11 13 15 ");
    EXPECT_EQ(it->Next(), 7u) << "the original stays where it was";
    // The original has given four sets by now. The reset takes it back to the start before its
    // sets are changed, so that the full sequence can be compared.
    it->Reset();
    // The new position joins each set the iterator yields: (0), mask 1, becomes (0,5), mask 33.
    // The number and order of the sets do not change.
    it->AddColumn(5);
    EXPECT_EQ(print_sets(it), "(0,5) (0,1,5) (0,2,5) (0,1,2,5) (0,3,5) (0,1,3,5) (0,2,3,5) (0,1,2,3,5)");
    // The copy was run to its end above, so this also shows that print_sets starts from a reset
    // and not from where the iterator stands.
    EXPECT_EQ(print_sets(copy), all) << "the clone has inner iterators of its own: the column did not reach them";
}

TEST(GroupingSets, GroupingSetIteratorClonesAndResets) {
    ParseRun run("SELECT 1 FROM t GROUP BY GROUPING SETS ((a), ROLLUP(b, c), (a, d), CUBE(e))", 0);
    ASSERT_TRUE(run.ok()) << run.status.text;
    // The result of group_of is used without a null check because the statement above has a GROUP
    // BY.
    pa_GroupIter *it = group_of(run)->grouping_iter;
    ASSERT_TRUE(it->IsGroupingSets());
    // The CUBE and ROLLUP take their positions as they are met (b 0, c 1,
    // e 2), the plain sets theirs after (a 3, d 4); the plain sets come first.
    const std::string all = "(3) (3,4) () (0) (0,1) () (2)";
    EXPECT_EQ(print_sets(it), all);
    // As masks the seven sets are 8, 24, 0, 1, 3, 0 and 4. Four are taken here, which leaves "3 0
    // 4" for the copy. The 0 is the empty set of the CUBE and not an end mark, so loops must ask
    // HasMore() and not test the value of Next().
    for (int i = 0; i < 4; ++i) it->Next();
    pa_GroupIter *copy = it->Clone(run.heap.owner());
    std::string rest;
    while (copy->HasMore()) rest += std::to_string(copy->Next()) + " ";
    EXPECT_EQ(rest, "3 0 4 ");
    copy->Reset();
    EXPECT_EQ(print_sets(copy), all);
}

// Many grouping sets split the mask array into nested chunks that each fit
// one heap piece (the last plain sets come first, then each chunk); no set
// is lost or doubled.
TEST(GroupingSets, LongGroupingSetListsStayInOrder) {
    std::string text = "SELECT 1 FROM t GROUP BY GROUPING SETS (";
    // The 1500 sets use just 60 different columns, which keeps the statement below the limit of 64
    // grouping expressions while the list of sets is long. Each column appears in 1500 / 60 = 25
    // sets.
    const int n = 1500;
    for (int i = 0; i < n; ++i) text += std::string(i ? ", " : "") + "(c" + std::to_string(i % 60) + ")";
    ParseRun run(text + ")", 0);
    ASSERT_TRUE(run.ok()) << run.status.text;
    pa_GroupIter *it = group_of(run)->grouping_iter;
    std::vector<int> per_column(60, 0);
    int count = 0;
    while (it->HasMore()) {
        uint64_t m = it->Next();
        // Clearing the lowest set bit leaves 0 when there is at most one bit. An empty mask passes
        // this test too, so the next line has to rule it out.
        ASSERT_EQ(m & (m - 1), 0u) << "one column a set";
        ASSERT_NE(m, 0u);
        // The number of trailing zeros is the position of the only bit. The builtin is undefined
        // for 0, so the two ASSERTs above must come first and must stop the test.
        ++per_column[__builtin_ctzll(m)];
        ++count;
    }
    EXPECT_EQ(count, n);
    // The total alone would not notice one set lost and another doubled; the count for each column
    // does.
    EXPECT_EQ(per_column, std::vector<int>(60, n / 60));
    // Repeated columns share one position, so the list has 60 entries and not 1500.
    EXPECT_EQ(pa_list_length(group_of(run)->group_list), 60u);
}

TEST(NodeInitialisers, ClearTheirFieldsAndKeepTheMarks) {
    RequestHeap heap;
    pa_Select *s = static_cast<pa_Select *>(pa_node_new(heap.owner(), E_SELECT, 3));
    // The flag bytes are filled with ones first, so that the checks after the call show which bits
    // the initialiser clears and which it keeps. A fresh node could not show this if its bytes
    // were zero already.
    s->mark = 0xFF;
    s->block_flags = 0xFF;
    s->block_flags2 = 0xFF;
    s->group_flags = 0xFF;
    s->query_flags = 0xFF;
    // Any pointer that is not null will do here. It is not followed, it only has to be gone after
    // the initialiser has run.
    s->select_list = reinterpret_cast<pa_List *>(s);
    s->predicates = reinterpret_cast<pa_List *>(s);
    s->block_no = 9;
    InitSelectNode(s, 2, nullptr);
    EXPECT_EQ(s->type, uint32_t(E_SELECT));
    // Only the lowest bit is cleared; the other marks belong to the node and must survive.
    EXPECT_EQ(s->mark, 0xFE);
    EXPECT_EQ(s->block_flags, 0);
    // 0xE2 is 1110 0010 in binary: bits 0, 2, 3 and 4 are cleared and bits 1, 5, 6 and 7 are kept.
    // A new flag in this byte has to be put on the right side of that split.
    EXPECT_EQ(s->block_flags2, 0xE2);
    EXPECT_EQ(s->group_flags, 0x80);
    // The mask limits the check to the low six bits: bit 0 is set and bits 1 to 5 are cleared.
    // Nothing is asserted about the top two.
    EXPECT_EQ(s->query_flags & 0x3F, 0x01) << "kind 2 is DISTINCT";
    EXPECT_EQ(s->select_list, nullptr);
    EXPECT_EQ(s->predicates, nullptr);
    EXPECT_EQ(s->block_no, 0);
    // The node still has the DISTINCT bit from the call before, so this shows that kind 1 clears
    // the bit and does not merely leave it unset.
    InitSelectNode(s, 1, nullptr);
    EXPECT_EQ(s->query_flags & 0x01, 0);
    pa_Delete *d = static_cast<pa_Delete *>(pa_node_new(heap.owner(), E_DELETE, 1));
    d->subqueries = reinterpret_cast<pa_Node *>(d);
    d->delete_flags = 0x5A;
    InitDeleteNode(d, 0, nullptr);
    // -1 stands for a word that was not given, which keeps it apart from a given value of 0.
    EXPECT_EQ(d->word1, -1);
    EXPECT_EQ(d->word2, -1);
    EXPECT_EQ(d->row_limit, nullptr);
    EXPECT_EQ(d->subqueries, nullptr);
    EXPECT_EQ(d->delete_flags, 0x5A) << "left alone";
    pa_SetOperation *u = static_cast<pa_SetOperation *>(pa_node_new(heap.owner(), E_UNION, 1));
    InitSetOpNode(u, 3, E_UNION);
    EXPECT_EQ(u->set_flags & 1, 1);
    // The second call runs on the same node on purpose: kind 2 must clear the bit that kind 3 set,
    // and the type must follow the third argument although the node was made as E_UNION.
    InitSetOpNode(u, 2, E_EXCEPT);
    EXPECT_EQ(u->set_flags & 1, 0);
    EXPECT_EQ(u->type, uint32_t(E_EXCEPT));
}

// Expression equivalence over parsed conditions.
TEST(Equivalence, StructuralWithCommutationAndMirrors) {
    const struct {
        const char *a, *b;
        // With list_mode 1 the items of an IN list may come in different order, so (1, 2) matches
        // (2, 1); with 0 they are compared in place. The items must still be the same: (1, 2) and
        // (1, 3) differ in either mode.
        int list_mode;
        int equivalent;
    } cases[] = {
        {"a + b = 1", "b + a = 1", 0, 1},      {"a - b = 1", "b - a = 1", 0, 0},
        {"a & b = 1", "b & a = 1", 0, 0},      {"a = b", "b = a", 0, 1},
        {"a < b", "b > a", 0, 1},              {"a <= b", "b >= a", 0, 1},
        {"a < b", "a > b", 0, 0},              {"x IN (1, 2)", "x IN (2, 1)", 1, 1},
        {"x IN (1, 2)", "x IN (2, 1)", 0, 0},  {"x IN (1, 2)", "x IN (1, 3)", 1, 0},
        {"x LIKE y", "x LIKE y", 0, 1},        {"x BETWEEN 1 AND 2", "x BETWEEN 1 AND 2", 0, 1},
        {"A.B = 1", "a.b = 1", 0, 1},          {"t.a = 1", "a = 1", 0, 0},
        {"NULL IS NULL", "NULL IS NULL", 0, 1}, {"CURRENT DATE = 1", "CURRENT DATE = 1", 0, 1},
        {"a = 1", "a = 1.0", 0, 0},            {"upper(a) = 'x'", "UPPER(a) = 'x'", 0, 1},
        {"upper(a) = 'x'", "lower(a) = 'x'", 0, 0}, {"(a) = 1", "a = 1", 0, 1},
        {"CAST(a AS INT) = 1", "CAST(a AS INT) = 1", 0, 1}, {"CAST(a AS INT) = 1", "CAST(a AS BIGINT) = 1", 0, 0},
        {"a = 'x'", "a = 'X'", 0, 0},          {"a = 1 AND b = 2", "b = 2 AND a = 1", 0, 1},
    };
    // The rows draw the line of equivalence. + and AND commute, - and & do not, and a < b equals
    // its mirror b > a. Parentheses and the case of names are ignored, but 'x' differs from 'X', 1
    // from 1.0, and t.a from a, since no names are resolved here.
    for (const auto &c : cases) {
        // The two sides are parsed separately and share no nodes, so a match has to come from the
        // structure and cannot come from equal pointers.
        ParseRun ra(c.a, 3, nullptr, nullptr, PA_OPT_USER_FUNCTIONS), rb(c.b, 3, nullptr, nullptr, PA_OPT_USER_FUNCTIONS);
        ASSERT_TRUE(ra.ok() && rb.ok()) << c.a << " / " << c.b;
        pa_Node *a = static_cast<pa_Node *>(ra.root->record), *b = static_cast<pa_Node *>(rb.root->record);
        EXPECT_EQ(ExprEquivalent(ra.context.collation, a, b, c.list_mode), c.equivalent) << c.a << " ~ " << c.b;
        // Equivalence must not depend on the order of the arguments, so each pair is also compared
        // the other way round.
        EXPECT_EQ(ExprEquivalent(ra.context.collation, b, a, c.list_mode), c.equivalent) << c.b << " ~ " << c.a;
    }
}

// Replacing equivalent subexpressions: every occurrence (up to
// equivalence) becomes a copy of the replacement; with copy_first the
// source stays as it was.
TEST(Equivalence, ReplaceExprAndReplaceExprList) {
    ParseRun tree("a + c * b - f(b * c) + (b * c)", 1, nullptr, nullptr, PA_OPT_USER_FUNCTIONS);
    ParseRun from("b * c", 1), to("d + 1", 1), other_from("a", 1), other_to("z", 1);
    ASSERT_TRUE(tree.ok() && from.ok() && to.ok());
    AnnotationContext context;
    // The context borrows the factory and the heap of tree, so tree must outlive both the context
    // and the nodes made through it.
    context.factory = &tree.context;
    context.heap = const_cast<void *>(tree.heap.owner());
    pa_Node *root = static_cast<pa_Node *>(tree.root->record);
    const std::string before = print(root);
    // Three places match b * c: the commuted c * b, the argument of f, and the parenthesised (b *
    // c). The call f needs the user function flag given to the parse of tree above.
    pa_Node *copied = ReplaceExpr(&context, root, static_cast<pa_Node *>(from.root->record),
                                  static_cast<pa_Node *>(to.root->record), 1);
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(print(copied), "ADD(SUB(ADD(a, ADD(d, 1)), USER_FUNC(f, [ADD(d, 1)])), ADD(d, 1))")
        << "(b * c) is equivalent to b * c: it is replaced whole";
    EXPECT_EQ(print(root), before) << "copy_first leaves the source alone";
    // The two lists run in parallel: the first source, b * c, goes with d + 1 and the second, a,
    // with z. The inner append starts from a null list, which creates it.
    pa_List *froms = pa_list_append(&tree.context, pa_list_append(&tree.context, nullptr, from.root->record),
                                    other_from.root->record);
    pa_List *tos = pa_list_append(&tree.context, pa_list_append(&tree.context, nullptr, to.root->record),
                                  other_to.root->record);
    pa_Node *both = ReplaceExprList(&context, root, froms, tos, 1);
    ASSERT_NE(both, nullptr);
    EXPECT_EQ(print(both), "ADD(SUB(ADD(z, ADD(d, 1)), USER_FUNC(f, [ADD(d, 1)])), ADD(d, 1))");
    // Source and replacement are the same expression and no copy is asked for, so the caller must
    // get back its own root and not an equal tree.
    EXPECT_EQ(ReplaceExpr(&context, root, static_cast<pa_Node *>(from.root->record),
                          static_cast<pa_Node *>(from.root->record), 0),
              root)
        << "nothing to change";
    // Grouping expressions are found by equivalence.
    pa_List *list = pa_list_append(&tree.context, nullptr, other_from.root->record);
    list = pa_list_append(&tree.context, list, to.root->record);
    ParseRun probe("(1 + d)", 1);
    // The probe is both parenthesised and commuted, yet it matches d + 1, the second item. What
    // comes back is the list cell, hence list->next, and not the expression in it.
    EXPECT_EQ(FindEquivalentInList(&context, list, static_cast<pa_Node *>(probe.root->record)), list->next);
    EXPECT_EQ(FindEquivalentInList(&context, list, static_cast<pa_Node *>(from.root->record)), nullptr);
}

// The hint record comes from the C allocator: a statement that fails inside
// or after its hints leaves none behind, and a good one consumes its own.
TEST(TableHints, NoRecordOutlivesItsParse) {
    // The count is compared with its value at the start and not with zero, so the test does not
    // depend on what ran before it.
    const long before = pa_table_hints_live();
    // The statements stop at different moments: inside an open hint list, at a number too large
    // for 32 bits, after a finished hint, and in a join after a complete list. In the last one the
    // alias comes after the hints, where it is not accepted.
    const char *bad[] = {
        "SELECT * FROM t WITH (NOLOCK, INDEX(i))",
        "SELECT * FROM t WITH (INDEX(a.b.c) XLOCK",
        "SELECT * FROM t WITH (READPAST PARALLEL 99999999999)",
        "SELECT * FROM t FORCE INDEX(a) INDEX(",
        "SELECT * FROM t HOLDLOCK WHERE",
        "SELECT * FROM t WITH (INDEX(i) INDEX(j) UPDLOCK) JOIN",
        "SELECT * FROM t WITH (NOLOCK) u",
    };
    for (int round = 0; round < 200; ++round)
        for (const char *text : bad) {
            {
                // The block ends the run before the count is taken, so records released by the
                // parse or by the run's destructor are both accounted for.
                ParseRun run(text, 0);
                EXPECT_FALSE(run.ok()) << text;
            }
            ASSERT_EQ(pa_table_hints_live(), before) << text;
        }
    ParseRun good("SELECT * FROM t WITH (INDEX(i) INDEX(j.k)), u HOLDLOCK", 0);
    ASSERT_TRUE(good.ok()) << good.status.text;
    // Unlike the failing cases, the run is still alive here. The count can only be back to its old
    // value if the parse itself has used up the records.
    EXPECT_EQ(pa_table_hints_live(), before) << "each FROM item consumed its record";
}

// Mutated queries and random bytes: every parse ends with a status (no
// crash, no hang) and leaves no hint record behind.
TEST(QueryFuzz, MutatedStatementsEndCleanly) {
    const char *corpus[] = {
        "SELECT a, b x FROM t WHERE a = 1 GROUP BY ROLLUP(a, b) HAVING count(*) > 1 ORDER BY 1 DESC",
        "WITH RECURSIVE c (x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT TOP 5 START AT 2 * FROM c",
        "SELECT * FROM a JOIN b ON a.x = b.x LEFT OUTER JOIN (SELECT y FROM c) AS d ON 1 = 1, e WITH (NOLOCK INDEX(i))",
        "SELECT sum(x) OVER (PARTITION BY a ORDER BY b ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) FROM t FOR XML AUTO",
        "SELECT * FROM t WHERE x IN (SELECT y FROM u) AND EXISTS (SELECT 1) OR z = ANY (SELECT w FROM v)",
        "SELECT a FROM t GROUP BY GROUPING SETS ((a), CUBE(b, c), ()) UNION SELECT b FROM u INTERSECT SELECT c FROM v",
        "SELECT @a = max(x) FROM t; SELECT * INTO #t FROM p(1) WITH (c INT) r FOR UPDATE OF c",
        "SELECT NEW a.C(1) FROM p(x = 1, DEFAULT) OPTION (MATERIALIZED VIEW OPTIMIZATION '2 hours', o.a = ON, b = )",
        "UPDATE t SET c.m(1, 'x'), d = 2 WHERE e = 3 OPTION (PLAN FROM 'p', FORCE OPTIMIZATION); SET @v = (SELECT 1)",
    };
    // The fixed seed repeats the same sequence in each run, so a text printed by a failure comes
    // up again when the test is rerun.
    std::mt19937 rng(4242);
    const char pieces[] = "(),.*=<>'\"@#;:?+-|0123456789abcSELECTFROMWHERE \t\n";
    const long before = pa_table_hints_live();
    int accepted = 0, runs = 0;
    for (int i = 0; i < 2500; ++i) {
        std::string text = corpus[rng() % (sizeof corpus / sizeof corpus[0])];
        int edits = 1 + int(rng() % 4);
        // An erase may remove the whole text, and a remainder by a size of 0 is undefined, so the
        // edits end as soon as the text is empty.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            size_t at = rng() % text.size();
            switch (rng() % 4) {
            // The size of pieces includes the closing zero byte; subtracting 1 keeps it out of the
            // choice.
            case 0: text[at] = pieces[rng() % (sizeof pieces - 1)]; break;
            case 1: text.erase(at, 1 + rng() % 8); break;
            // Doubles a stretch of the text at another place, which produces repeated clauses and
            // unbalanced parentheses. substr makes a copy first, so inserting into the same string
            // is well defined, and it stops at the end of the text when the length reaches beyond
            // it.
            case 2: text.insert(at, text.substr(rng() % text.size(), 1 + rng() % 12)); break;
            default: text[at] = char(rng() % 256); break;
            }
        }
        // Every tenth text is replaced by 0 to 63 arbitrary bytes, so empty input and zero bytes
        // are covered as well. The edits made above are thrown away for it.
        if (i % 10 == 0) {  // a random byte string
            text.clear();
            for (int k = int(rng() % 64); k > 0; --k) text += char(rng() % 256);
        }
        {
            // Odd runs allow user functions and even runs refuse them, so calls to unknown names
            // take both ways through the builder.
            ParseRun run(text, 0, nullptr, nullptr, i % 2 ? uint32_t(PA_OPT_USER_FUNCTIONS) : 0u);
            ++runs;
            accepted += run.ok();
            ASSERT_NE(run.status.code, 0x5A5A5A5A) << text;
            // strnlen gives the full buffer size when it finds no end, so a smaller result proves
            // that the text is terminated inside its buffer. Printing it with << would otherwise
            // read past the end.
            ASSERT_LT(strnlen(run.status.text, PA_STATUS_TEXT_SIZE), size_t(PA_STATUS_TEXT_SIZE)) << text;
            // The root must exist for refused texts too, not just for accepted ones.
            ASSERT_NE(run.root, nullptr) << text;
        }
        ASSERT_EQ(pa_table_hints_live(), before) << text;
    }
    EXPECT_EQ(runs, 2500);
    // If no mutated text parsed any more, the run would cover just the error paths; this makes
    // sure that some get through.
    EXPECT_GT(accepted, 0);
}

// The MATERIALIZED VIEW OPTIMIZATION texts: the three words, or a count
// of minutes, hours, days, weeks or months.
TEST(Queries, MaterializedViewSettings) {
    // The words give negative values (fresh -1, stale -2, disabled -3) and the rest are minutes. A
    // month counts as 30 days, 43200 minutes: 49710 months are 2147472000 and fit, 49711 would be
    // 2147515200 and exceed 32 bits. The largest 32-bit number itself is refused as well. Case,
    // outer spaces, the plural and the space before the unit do not matter.
    const struct {
        const char *text;
        int ok;
        int32_t value;
    } cases[] = {
        {"Stale", 1, -2}, {"disabled", 1, -3}, {" FRESH ", 1, -1}, {"1 Minute", 1, 1}, {"90 minutes", 1, 90},
        {"2 Hours", 1, 120}, {"3 day", 1, 4320}, {"1 Week", 1, 10080}, {"2 months", 1, 86400}, {"5Days", 1, 7200},
        {"49710 Months", 1, 2147472000}, {"49711 Months", 0, 0}, {"2147483646 minutes", 1, 2147483646},
        {"2147483647 minutes", 0, 0}, {"99999999999999999999 minutes", 0, 0}, {"0 minutes", 0, 0},
        {"-1 minutes", 0, 0}, {"10", 0, 0}, {"10 years", 0, 0}, {"minutes", 0, 0}, {"stale now", 0, 0},
        {"", 0, 0}, {"1 minute 2", 0, 0},
    };
    for (const auto &c : cases) {
        // The start value is one that no row expects, so the second check shows that a refused
        // text leaves the caller's variable untouched.
        int32_t value = 12345;
        EXPECT_EQ(matview_option_parse(c.text, &value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : 12345) << c.text;
    }
    EXPECT_EQ(matview_option_parse(nullptr, nullptr), 0);
}

// NEW, procedure-call arguments in FROM and their depth.
TEST(Queries, NewObjectsAndCallArguments) {
    // Subqueries are refused anywhere inside the argument list, also deep in an expression or
    // under EXISTS, and are allowed again once the list is closed. A trailing comma is accepted
    // and adds no argument. The printer shows a = 1 as just 1, so the names are checked on the
    // records below.
    const Case cases[] = {
        {"SELECT NEW a.b.C(1, x) FROM t", "19 SELECT([NEW USER_FUNC(MEMBER(MEMBER(a, b), C), [1 x])] FROM t)"},
        {"SELECT NEW C() FROM t", "19 SELECT([NEW USER_FUNC(C, [])] FROM t)"},
        {"SELECT * FROM p(a = 1, DEFAULT, 2,) AS c", "19 SELECT([*] FROM p[1 DEFAULT 2] AS c)"},
        {"SELECT * FROM p()", "19 SELECT([*] FROM p[])"},
        {"SELECT * FROM p((SELECT 1))", "error 659 )"},
        {"SELECT * FROM p(1 + (SELECT 1))", "error 659 )"},
        {"SELECT * FROM p(EXISTS (SELECT 1))", "error 659 EXISTS"},
        {"SELECT * FROM p(a AS b)", "error 659 AS"},
        // after the list, subqueries are allowed again
        {"SELECT (SELECT 1) FROM p(1)", "19 SELECT([SELECT([1] FROM SYS.DUMMY implicit)^] FROM p[1])"},
    };
    check(cases, sizeof cases / sizeof cases[0]);
    ParseRun named("SELECT * FROM p(a = 1, 2)", 0);
    ASSERT_TRUE(named.ok()) << named.status.text;
    const pa_Select *q = static_cast<const pa_Select *>(named.root->record);
    // The call hangs on the table name: the FROM item's table is the name node, and its call_args
    // is the head of the chain of arguments.
    const pa_TableName *t = static_cast<const pa_TableName *>(static_cast<const pa_FromItem *>(q->input)->table);
    const pa_FromCallArg *a = static_cast<const pa_FromCallArg *>(t->call_args);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->name, "a");
    ASSERT_NE(a->next, nullptr);
    // A positional argument may follow a named one and is told apart by its null name.
    EXPECT_EQ(a->next->name, nullptr);
    // A NEW object is checked as any call: user functions must be allowed.
    EXPECT_EQ(statement("SELECT NEW C() FROM t", 0), "error 642 C");
    // NEW does not bypass the check of built-in functions: abs with two arguments is refused for
    // their number.
    EXPECT_EQ(statement("SELECT NEW abs(1, 2) FROM t"), "error 636 abs");
}

// The publication clause's record, and the mark on the query blocks of a
// SUBSCRIBE BY expression (nested ones too, none outside it).
TEST(DataManipulation, PublicationClauseRecords) {
    // The expression nests query blocks in three ways: a scalar subquery, an EXISTS in its WHERE,
    // and the two arms of a UNION. The mark has to reach each of them.
    ParseRun run("s + (SELECT max(a) FROM t WHERE EXISTS (SELECT 1 UNION SELECT 2))", 1);
    ASSERT_TRUE(run.ok()) << run.status.text;
    ParseRun other("(SELECT b FROM u)", 1);
    ASSERT_TRUE(other.ok()) << other.status.text;
    pa_Node *by = static_cast<pa_Node *>(run.root->record), *where = static_cast<pa_Node *>(other.root->record);
    // The same pointer comes back, and null passes through, so a call can be used in place of the
    // expression without a check for an absent clause.
    EXPECT_EQ(pa_mark_subscribe_by(&run.context, by), by);
    EXPECT_EQ(pa_mark_subscribe_by(&run.context, nullptr), nullptr);
    // The root is the addition, with s on the left and the subquery on the right.
    const pa_Select *outer = static_cast<const pa_Select *>(static_cast<const pa_Binary *>(by)->right);
    ASSERT_EQ(outer->type, E_SELECT);
    EXPECT_NE(outer->block_flags & PA_BLOCK_SUBSCRIBE_BY, 0);
    const pa_Node *exists = static_cast<const pa_Node *>(outer->predicates->item);
    const pa_Block *set = static_cast<const pa_Block *>(static_cast<const pa_Unary *>(exists)->operand);
    ASSERT_EQ(set->type, E_UNION);
    EXPECT_NE(set->block_flags & PA_BLOCK_SUBSCRIBE_BY, 0);
    const pa_Block *arm = static_cast<const pa_Block *>(set->input);
    EXPECT_NE(arm->block_flags & PA_BLOCK_SUBSCRIBE_BY, 0);
    // The arms of a set operation are chained through next from its input, so a walk that followed
    // input alone would miss the second one.
    EXPECT_NE(static_cast<const pa_Block *>(arm->next)->block_flags & PA_BLOCK_SUBSCRIBE_BY, 0);
    // This must be checked before the call further down marks this expression too.
    EXPECT_EQ(static_cast<const pa_Block *>(where)->block_flags & PA_BLOCK_SUBSCRIBE_BY, 0);
    // Only a query that is the whole expression stands for a list of values.
    EXPECT_EQ(outer->block_flags & PA_BLOCK_LIST_VALUED, 0);
    // Here the query is the whole expression, so it gets the list mark that the subquery inside s
    // + ( ... ) did not get.
    EXPECT_EQ(pa_mark_subscribe_by(&run.context, where), where);
    EXPECT_NE(static_cast<const pa_Block *>(where)->block_flags & PA_BLOCK_LIST_VALUED, 0);

    pa_ObjectName *name = pa_new_record<pa_ObjectName>(&run.context, 1);
    // The first two expressions go to the new_ fields and the two nulls to the old_ fields, as the
    // checks below confirm. The clause keeps the very pointers, not copies.
    pa_PublicationClause *p = pa_publication_article_where(&run.context, where, by, nullptr, nullptr, name);
    EXPECT_EQ(p->new_where, where);
    EXPECT_EQ(p->new_subscribe_by, by);
    EXPECT_EQ(p->old_where, nullptr);
    EXPECT_EQ(p->old_subscribe_by, nullptr);
    EXPECT_EQ(p->publication, name);
}

// A target that also stands in the FROM list takes over the alias used there: DELETE t FROM t AS
// x, u prints t AS x. If the target has an alias of its own as well, the statement fails with 651.
// A target missing from the list, as in DELETE t FROM u, stays as written.
TEST(DataManipulation, InsertUpdateDeleteRecords) {
    // ORDER BY after a parenthesised INSERT query joins the block inside the parentheses. DELETE
    // FIRST is stored as TOP 1. A joined target cannot be combined with a further FROM and fails
    // with 656. In SET, a method call needs a column in front of it, so m(1) is refused while
    // c.m(1) is not.
    const Case cases[] = {
        {"INSERT INTO t VALUES (1, DEFAULT, 'x',)", "18 INSERT(t VALUES [1 DEFAULT 'x'])"},
        {"INSERT t (a, o.b) VALUES (1, 2)", "18 INSERT(t [a b] VALUES [1 2])"},
        {"INSERT INTO o.t ON EXISTING UPDATE DEFAULTS ON VALUES (1)", "18 INSERT(o.t existing4 VALUES [1])"},
        {"INSERT INTO t ON EXISTING SKIP SKIP 3 SELECT a FROM u", "18 INSERT(t existing2 opt24=3 SELECT([a] FROM u))"},
        {"INSERT INTO t WITH AUTO NAME SELECT a FROM u", "18 INSERT(t opt13=1 SELECT([a] FROM u))"},
        {"INSERT INTO t (SELECT a FROM u) ORDER BY 1", "18 INSERT(t SELECT([a] FROM u ORDER [1])^)"},
        {"INSERT INTO t (a) SELECT b FROM u UNION SELECT c FROM v",
         "18 INSERT(t [a] UNION(SELECT([b] FROM u), SELECT([c] FROM v)))"},
        {"INSERT INTO t (a) WITH AUTO NAME SELECT b FROM u", "error 659 with auto name"},
        {"UPDATE t SET c1 = 1, c2 = c1 + 2 WHERE k = 3",
         "20 UPDATE(t SET c1=1 c2=ADD(c1, 2) WHERE [EQ(k, 3)])"},
        {"UPDATE TOP 2 t AS x SET x.c = 1", "20 UPDATE(TOP 2 t AS x SET MEMBER_ASSIGN(MEMBER(x, c), 1))"},
        {"UPDATE t SET c = 1 FROM t AS x, u WHERE x.k = u.k",
         "20 UPDATE(t AS x SET c=1 FROM JOIN_COMMA(t AS x, u) WHERE [EQ(MEMBER(x, k), MEMBER(u, k))])"},
        {"UPDATE t SET c = 1 WHERE CURRENT OF cur", "20 UPDATE(t SET c=1 CURRENT OF cur)"},
        {"UPDATE a JOIN b ON 1 = 1 SET c = 1", "20 UPDATE(INNER_JOIN(a, b ON [EQ(1, 1)]) SET c=1)"},
        {"UPDATE a JOIN b ON 1 = 1 SET c = 1 FROM d", "error 656 "},
        {"UPDATE t x SET c = 1 FROM t", "error 651 t"},
        {"DELETE FROM t WHERE a = 1", "7 DELETE(t WHERE [EQ(a, 1)])"},
        {"DELETE FIRST FROM t", "7 DELETE(TOP 1 t)"},
        {"DELETE t FROM t AS x, u WHERE x.a = u.a",
         "7 DELETE(t AS x FROM JOIN_COMMA(t AS x, u) WHERE [EQ(MEMBER(x, a), MEMBER(u, a))])"},
        {"DELETE o.t y FROM o.t, u", "error 651 t"},
        {"DELETE t FROM u", "7 DELETE(t FROM u)"},
        {"DELETE FROM t WHERE CURRENT OF c", "7 DELETE(t CURRENT OF c)"},
        {"DELETE WHERE CURRENT OF c", "7 DELETE(- CURRENT OF c)"},
        // method calls on columns: no target, the call marked
        {"UPDATE t SET c.m(1), a = 2", "20 UPDATE(t SET USER_FUNC(MEMBER(c, m), [1])method a=2)"},
        {"UPDATE t SET o.c.m()", "20 UPDATE(t SET USER_FUNC(MEMBER(MEMBER(o, c), m), [])method)"},
        {"UPDATE t SET m(1)", "error 659 the end of the statement"},
    };
    check(cases, sizeof cases / sizeof cases[0]);
    // The DELETE body's optional words are not given; SET items keep their order.
    ParseRun run("DELETE FROM t", 0);
    ASSERT_TRUE(run.ok());
    const pa_Delete *d = static_cast<const pa_Delete *>(run.root->record);
    // The value is the -1 that InitDeleteNode sets, so the parse has left both words alone.
    EXPECT_EQ(d->word1, -1);
    EXPECT_EQ(d->word2, -1);
}

}  // namespace
