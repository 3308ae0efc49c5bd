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

#include "engine/parser/expressions.h"
#include "engine/parser/grouping.h"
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
    ParseRun run(text, 0, nullptr, nullptr, flags);
    if (!run.ok()) return "error " + std::to_string(run.status.code) + " " + run.status.text;
    return std::to_string(run.root->kind) + " " + print(static_cast<const pa_Node *>(run.root->record));
}

struct Case {
    const char *text;
    const char *tree;
};

void check(const Case *cases, size_t n) {
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(statement(cases[i].text), cases[i].tree) << cases[i].text;
}

TEST(Queries, SelectBlocks) {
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
    check(cases, sizeof cases / sizeof cases[0]);
}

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

TEST(Queries, FromTreesJoinsAndHints) {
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

TEST(Queries, Grouping) {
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

TEST(Queries, SubqueriesInExpressions) {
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

TEST(Queries, ForXmlIsWrapped) {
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

TEST(Queries, WindowsAndCalls) {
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
    EXPECT_EQ(statement("SELECT f(x) FROM t", 0), "error 642 f");
    EXPECT_EQ(statement("SELECT upper(x) FROM t", 0), "19 SELECT([FUNC(upper, [x])] FROM t)");
}

// The statement kinds of queries and their records.
TEST(Queries, StatementKinds) {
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
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run.root->second_dialect, 1);
    const pa_SetVar *v = static_cast<const pa_SetVar *>(run.root->record);
    EXPECT_EQ(v->from_select, 1);
    ParseRun plain("SELECT a FROM t", 0);
    EXPECT_EQ(plain.context.result_query, plain.root) << "the first query without INTO is the result set";
}

TEST(Queries, BuilderErrors) {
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
    std::string long_name(129, 'n');
    EXPECT_EQ(statement("SELECT * FROM " + long_name), "error 567 " + long_name);
}

// The grouping limits: 15 expressions in a CUBE, 64 in a ROLLUP, 64
// distinct grouping expressions, on every road to the iterators.
TEST(Queries, GroupingLimits) {
    auto names = [](const char *prefix, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += (i ? ", " : "") + std::string(prefix) + std::to_string(i);
        return s;
    };
    auto status = [](const std::string &text) {
        ParseRun run(text, 0);
        return run.status.code;
    };
    EXPECT_EQ(status("SELECT 1 FROM t GROUP BY CUBE(" + names("c", 15) + ")"), PA_STATUS_SUCCESS);
    EXPECT_EQ(status("SELECT 1 FROM t GROUP BY CUBE(" + names("c", 16) + ")"), PA_STATUS_GROUPING_LIMIT);
    EXPECT_EQ(status("SELECT 1 FROM t GROUP BY ROLLUP(" + names("c", 64) + ")"), PA_STATUS_SUCCESS);
    EXPECT_EQ(status("SELECT 1 FROM t GROUP BY ROLLUP(" + names("c", 65) + ")"), PA_STATUS_GROUPING_LIMIT);
    EXPECT_EQ(status("SELECT 1 FROM t GROUP BY " + names("a", 40) + ", ROLLUP(" + names("c", 24) + ")"),
              PA_STATUS_SUCCESS);
    EXPECT_EQ(status("SELECT 1 FROM t GROUP BY " + names("a", 40) + ", ROLLUP(" + names("c", 25) + ")"),
              PA_STATUS_GROUPING_LIMIT);
    EXPECT_EQ(status("SELECT 1 FROM t GROUP BY " + names("a", 65)), PA_STATUS_GROUPING_LIMIT);
    EXPECT_EQ(status("SELECT 1 FROM t GROUP BY a, b WITH CUBE"), PA_STATUS_SUCCESS);
    EXPECT_EQ(status("SELECT 1 FROM t GROUP BY " + names("c", 16) + " WITH CUBE"), PA_STATUS_GROUPING_LIMIT);
    // GROUPING SETS keeps the same limits: a CUBE of 16 would be 2^16 sets,
    // 65 columns would not fit the masks.
    EXPECT_EQ(status("SELECT 1 FROM t GROUP BY GROUPING SETS (CUBE(" + names("c", 15) + "))"), PA_STATUS_SUCCESS);
    EXPECT_EQ(status("SELECT 1 FROM t GROUP BY GROUPING SETS ((a), CUBE(" + names("c", 16) + "))"),
              PA_STATUS_GROUPING_LIMIT);
    EXPECT_EQ(status("SELECT 1 FROM t GROUP BY GROUPING SETS ((" + names("c", 64) + "))"), PA_STATUS_SUCCESS);
    EXPECT_EQ(status("SELECT 1 FROM t GROUP BY GROUPING SETS ((" + names("c", 64) + "), (x))"),
              PA_STATUS_GROUPING_LIMIT);
    EXPECT_EQ(status("SELECT 1 FROM t GROUP BY GROUPING SETS (ROLLUP(" + names("c", 65) + "))"),
              PA_STATUS_GROUPING_LIMIT);
}

}  // namespace
