// Statements annotated against the scratch database: their annotated
// printouts, the errors of bad statements, literal types and the driver's
// cases. After every pass the tree check runs, and after every statement,
// failed ones too, the tables' definitions hold the references they held
// before it.
#include <string.h>

#include <string>
#include <vector>

#include "engine/parser/statement_kinds.h"
#include "engine/procs/proc_references.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/statement_annotation.h"
#include "engine/store/heap.h"
#include "tests/engine/annotation/annotate_fixture.h"

namespace annotation_test {

// Statements and their annotated printouts: bound columns with their
// reference numbers, table numbers and column numbers, types (domain and
// width), expanded stars, aliases taken before columns, EXISTS bodies
// reduced to 1, grouping blocks for aggregates without GROUP BY.
TEST_F(Annotate, StatementsPrintAnnotated) {
    struct Case {
        const char *text;
        const char *printout;
    };
    const Case cases[] = {
        {"SELECT a, b FROM t WHERE a > 1",
         "SELECT [t.a{r1 t0 c1}:5/4, t.b{r1 t0 c2}:5/4] FROM t#r1 t0 WHERE [GT(t.a{r1 t0 c1}:5/4, 1:3):3]"},
        {"SELECT * FROM t",
         "SELECT [t.a{r1 t0 c1}:5/4, t.b{r1 t0 c2}:5/4, t.c{r1 t0 c3}:15/20] FROM t#r1 t0"},
        {"SELECT u.*, t.a FROM t, u WHERE t.a = u.a",
         "SELECT [u.a{r2 t1 c1}:5/4, u.d{r2 t1 c2}:5/4, t.a{r1 t0 c1}:5/4] FROM JOIN_COMMA(t#r1 t0, u#r2 t1) WHERE [EQ(t.a{r1 t0 c1}:5/4, u.a{r2 t1 c1}:5/4):3]"},
        {"SELECT a + 1 AS b, b * 2 AS c FROM t",
         "SELECT [(ADD(t.a{r1 t0 c1}:5/4, 1:3):0 AS b), (MUL(^b:0, 2:3):0 AS c)] FROM t#r1 t0"},
        {"SELECT a FROM t WHERE EXISTS (SELECT * FROM u WHERE u.a = t.a)",
         "SELECT [t.a{r1 t0 c1}:5/4] FROM t#r1 t0 WHERE [EXISTS(SELECT [1:3] FROM u#r2 t1 WHERE [EQ(u.a{r2 t1 c1}:5/4, t.a{r1 t0 c1}:5/4):3]):3]"},
        {"SELECT max(b) FROM t WHERE a > 2",
         "SELECT [max![t.b{r1 t0 c2}:5/4]] GROUP([] FROM t#r1 t0 WHERE [GT(t.a{r1 t0 c1}:5/4, 2:3):3])"},
        {"SELECT a, count(*) FROM t GROUP BY a HAVING count(*) > 1",
         "SELECT [t.a{r1 t0 c1}:5/4, count![]] GROUP([t.a{r1 t0 c1}:5/4] FROM t#r1 t0) HAVING [GT(count![], 1:3):3]"},
        {"SELECT d.x FROM (SELECT a, b FROM t) AS d(x, y)",
         "SELECT [d.x{r1 c1}:5/4] FROM d#r1 (SELECT [t.a{r2 t0 c1}:5/4, t.b{r2 t0 c2}:5/4] FROM t#r2 t0) (x,y)"},
        {"SELECT bb FROM v",
         "SELECT [v.bb{r1 t0 c2}:0] FROM v#r1 t0 (SELECT [t.a{r2 t1 c1}:5/4, (ADD(t.b{r2 t1 c2}:5/4, 1:3):0 AS bb)] FROM t#r2 t1 WHERE [GT(t.a{r2 t1 c1}:5/4, 0:3):3]) (a,bb)"},
        {"SELECT x FROM w JOIN t ON w.b = t.b",
         "SELECT [w.x{r1 t0 c1}:3/2] FROM INNER_JOIN(w#r1 t0, t#r2 t1 ON [EQ(w.b{r1 t0 c2}:5/4, t.b{r2 t1 c2}:5/4):3])"},
        {"SELECT a FROM t UNION SELECT a FROM u ORDER BY a",
         "UNION(SELECT [t.a{r2 t1 c1}:5/4] FROM t#r2 t1 | SELECT [u.a{r1 t0 c1}:5/4] FROM u#r1 t0) ORDER [a@1:5/4]"},
        {"WITH q (k) AS (SELECT a FROM u) SELECT k FROM q",
         "SELECT [q.k{r1 c1}:5/4] FROM q#r1 (SELECT [u.a{r2 t0 c1}:5/4] FROM u#r2 t0) (k)"},
        {"SELECT a FROM t WITH (INDEX (t_b))",
         "SELECT [t.a{r1 t0 c1}:5/4] FROM t#r1 t0 INDEX t_b=1"},
        // A procedure in FROM: its result columns from the catalog.
        // A procedure's result columns typed as its ISYSPROCPARM rows
        // declare them, or as the call lists them.
        {"SELECT x, p.y FROM pr() AS p WHERE x > 1",
         "SELECT [p.x{r1 c1}:5/4, p.y{r1 c2}:15/10] FROM pr AS p#r1 (x,y) WHERE [GT(p.x{r1 c1}:5/4, 1:3):3]"},
        {"SELECT * FROM DBA.pr()", "SELECT [pr.x{r1 c1}:5/4, pr.y{r1 c2}:15/10] FROM pr#r1 (x,y)"},
        {"SELECT q FROM pr() WITH (q SMALLINT, r VARCHAR(3))", "SELECT [pr.q{r1 c1}:3] FROM pr#r1 (q,r)"},
        // A procedure whose body is one query is inlined: that query is the
        // reference's body, named by the result columns.
        {"SELECT p.b FROM pq() AS p WHERE p.a > 1",
         "SELECT [p.b{r1 c2}:5/4] FROM pq AS p#r1 (SELECT [t.a{r2 t0 c1}:5/4, t.b{r2 t0 c2}:5/4] FROM t#r2 t0 WHERE "
         "[GT(t.a{r2 t0 c1}:5/4, 0:3):3]) (a,b) WHERE [GT(p.a{r1 c1}:5/4, 1:3):3]"},
        {"SELECT * FROM DBA.pq()",
         "SELECT [pq.a{r1 c1}:5/4, pq.b{r1 c2}:5/4] FROM pq#r1 (SELECT [t.a{r2 t0 c1}:5/4, t.b{r2 t0 c2}:5/4] FROM "
         "t#r2 t0 WHERE [GT(t.a{r2 t0 c1}:5/4, 0:3):3]) (a,b)"},
        // Arguments paired with parameters: hi has a default, n is OUT.
        {"SELECT x FROM pa(1)", "SELECT [pa.x{r1 c1}:5/4] FROM pa#r1 (x)"},
        {"SELECT x FROM pa(hi = 3, lo = 1)", "SELECT [pa.x{r1 c1}:5/4] FROM pa#r1 (x)"},
        {"SELECT x FROM pa(1, 2, 3)", "SELECT [pa.x{r1 c1}:5/4] FROM pa#r1 (x)"},
        // DELETE settles its target: alone it is the FROM tree; naming a
        // table of its FROM clause it is that reference (its columns
        // bound to it); else it joins the FROM clause on the right.
        {"DELETE FROM t WHERE b > 1", "DELETE t#r1 t0 TARGET FROM t#r1 t0 TARGET WHERE [GT(t.b{r1 t0 c2}:5/4, 1:3):3]"},
        {"DELETE t FROM t, u WHERE t.a = u.a AND t.b > 1",
         "DELETE t#r1 t0 TARGET FROM JOIN_COMMA(t#r1 t0 TARGET, u#r2 t1) WHERE [AND(EQ(t.a{r1 t0 c1}:5/4, "
         "u.a{r2 t1 c1}:5/4):3, GT(t.b{r1 t0 c2}:5/4, 1:3):3):0]"},
        {"DELETE t FROM u WHERE t.a = u.a",
         "DELETE t#r1 t0 TARGET FROM JOIN_COMMA(u#r2 t1, t#r1 t0 TARGET) WHERE [EQ(t.a{r1 t0 c1}:5/4, "
         "u.a{r2 t1 c1}:5/4):3]"},
        {"SELECT a FROM t WHERE a IN (SELECT a FROM u)",
         "SELECT [t.a{r1 t0 c1}:5/4] FROM t#r1 t0 WHERE [EQ(t.a{r1 t0 c1}:5/4, ANY(SELECT [u.a{r2 t1 c1}:5/4] FROM u#r2 t1):0):3]"},
    };
    for (const Case &c : cases) {
        Outcome o = run(c.text);
        EXPECT_TRUE(o.annotated) << c.text << " error " << o.error;
        EXPECT_TRUE(o.rewritten) << c.text;
        EXPECT_EQ(o.printout, c.printout) << c.text;
        for (const std::string &p : o.problems) ADD_FAILURE() << c.text << ": " << p;
    }
}

}  // namespace annotation_test

namespace annotation_test {

// Bad statements and the error rows they end with.
TEST_F(Annotate, BadStatementsEndWithTheirErrors) {
    // Twenty-one select-list aliases each naming the one before: the last
    // nests 21 alias references, one more than allowed.
    std::string deep = "SELECT a AS a0", deep20;
    for (int i = 1; i <= 21; i++) {
        deep += ", a" + std::to_string(i - 1) + " AS a" + std::to_string(i);
        if (i == 20) deep20 = deep + " FROM t";
    }
    deep += " FROM t";
    Outcome ok20 = run(deep20.c_str());
    EXPECT_TRUE(ok20.annotated) << "20 nested alias references pass: " << ok20.error;
    struct Case {
        std::string text;
        int error;
    };
    const Case cases[] = {
        {"SELECT a FROM t, u", 646},
        {"SELECT x.a FROM t", 648},
        {"SELECT t.a FROM t AS x", 648},
        {"SELECT o.x.a FROM t AS x", 283},
        {"SELECT zz FROM t", 647},
        {"SELECT 1 FROM t AS x, u AS x", 651},
        {"SELECT a AS x, b AS x FROM t", 298},
        {deep, 297},
        {"SELECT a, b FROM t UNION SELECT a FROM u", 637},
        {"SELECT a FROM t UNION SELECT a FROM u ORDER BY a + 1", 638},
        {"SELECT * FROM (SELECT a, b, c FROM t) AS d(x, y)", 627},
        {"SELECT * FROM (SELECT a, b + 1 FROM t) AS d", 627},
        {"SELECT * FROM (SELECT a FROM t) AS d(x, y)", 316},
        {"WITH w (k) AS (SELECT a FROM w) SELECT * FROM w", 199},
        {"WITH RECURSIVE w AS (SELECT 1 AS k FROM w) SELECT * FROM w", 214},
        {"SELECT a FROM t WITH (INDEX (u.t_b))", 618},
        {"SELECT a FROM t WITH (INDEX (nosuch))", 618},
        {"SELECT a FROM t WHERE max(b) > 1", 640},
        {"SELECT a FROM t ORDER BY max(b)", 274},
        {"SELECT a FROM nosuch", 649},
        {"SELECT z FROM pr()", 647},
        {"SELECT x FROM nosuch()", 560},
        {"SELECT x FROM SYS.pr()", 560},  // pr is DBA's
        {"SELECT x FROM pa()", 636},        // lo has no value
        {"SELECT x FROM pa(1, 2, 3, 4)", 636},
        {"SELECT x FROM pr(1)", 636},
        {"SELECT x FROM pa(lo = 1, 2)", 482},
        {"SELECT x FROM pa(lo = 1, zz = 2)", 506},
        {"SELECT x FROM srv.db.DBA.pr()", 659},
    };
    for (const Case &c : cases) {
        Outcome o = run(c.text.c_str());
        EXPECT_FALSE(o.annotated && o.rewritten) << c.text;
        EXPECT_EQ(o.error, c.error) << c.text;
        for (const std::string &p : o.problems) ADD_FAILURE() << c.text << ": " << p;
    }
}

// Literals are typed by value: 16-bit signed values smallint (3), others
// int (5); a negated literal by its negated value; string pieces by the
// sum of their lengths.
TEST_F(Annotate, LiteralTypes) {
    Outcome o = run("SELECT 32767, 32768, -32768, -32769 FROM w");
    ASSERT_TRUE(o.annotated) << o.error;
    EXPECT_EQ(o.printout, "SELECT [32767:3, 32768:5, NEG(32768:0):3, NEG(32769:0):5] FROM w#r1 t0");
    // A literal the lexer kept as a chain of pieces (2, 3 and 4 bytes).
    in_session(db, [&](Session &) {
        uintptr_t heap = 0;
        heap_create(&heap, HEAP_KIND_PLAIN);
        void *owner = reinterpret_cast<void *>(heap);
        pa_Constant *head = nullptr, *last = nullptr;
        for (const char *piece : {"ab", "cde", "fghi"}) {
            const size_t n = strlen(piece);
            auto *k = static_cast<pa_Constant *>(heap_alloc(owner, PA_TAG_TEXT_LEAF, PA_CONSTANT_TEXT_OFFSET + n + 1));
            memset(k, 0, PA_CONSTANT_TEXT_OFFSET + n + 1);
            k->type = E_STRING_PIECES;
            k->text_len = uint16_t(n);
            k->text_flags = PA_TEXT_CHAINED;
            memcpy(k->text, piece, n);
            if (head == nullptr) head = k;
            else last->next_piece = k;
            last = k;
        }
        head->last_piece = last;
        AnnotationContext context;
        context.heap = owner;
        context.connection = conn_current();
        ASSERT_EQ(AnnotateExpr(&context, head), head);
        EXPECT_EQ(head->domain(), 13);
        EXPECT_EQ(head->size, 9);
        heap_destroy(&heap);
    });
}

}  // namespace annotation_test

namespace annotation_test {

// The tree check follows every pass of the rewrite, in the driver's order,
// and finds the faults it looks for: a table reference missing from its
// block's list, a node that does not hold the node it was reached from.
TEST_F(Annotate, TheTreeCheckFollowsEveryPass) {
    const std::vector<std::string> block_road = {
        "LinkScopes",       "PlaceNullableConstants",   "ValidateAggregates",   "RewriteGroupedQueries",
        "NormalizeJoins",   "UnifySameTableRefs",       "ConvertOldOuterJoins", "CheckJoinScopes",
        "MergeViews",       "WrapListDerivedTables",    "CopyCheckOptionConditions",
        "cond_normalize_statement", "PlacePredicatesRewrite", "rewrite_joins", "RewriteQuantifiedSubqueries",
        "PlacePredicates",  "MarkOuterJoinTables"};
    std::vector<std::string> found_unlisted, found_unlinked;
    Outcome o = run("SELECT t.a FROM t JOIN u ON t.a = u.a WHERE t.b > 1", 0, nullptr, [&](pa_Statement *st, bool after) {
        if (!after) return;
        pa_Select *block = static_cast<pa_Select *>(st->record);
        ASSERT_EQ(block->type, E_SELECT);
        // A block whose list lost its references.
        pa_List *refs = block->table_refs;
        block->table_refs = nullptr;
        check_tree(st, true, &found_unlisted);
        block->table_refs = refs;
        // A select-list item that lost its links.
        pa_Node *item = static_cast<pa_Node *>(block->select_list->item);
        pa_List *scope = item->scope;
        item->scope = nullptr;
        check_tree(st, true, &found_unlinked);
        item->scope = scope;
    });
    ASSERT_TRUE(o.annotated && o.rewritten) << o.error;
    EXPECT_EQ(o.passes, block_road);
    for (const std::string &p : o.problems) ADD_FAILURE() << p;
    ASSERT_FALSE(found_unlisted.empty());
    EXPECT_NE(found_unlisted[0].find("not on its block's list"), std::string::npos) << found_unlisted[0];
    ASSERT_FALSE(found_unlinked.empty());
    EXPECT_NE(found_unlinked[0].find("no link to its parent"), std::string::npos) << found_unlinked[0];

    // The shorter roads: the reduced run merges views and ends; with
    // deferred names only the outer-join marks follow the merge.
    const std::vector<std::string> reduced = {"LinkScopes", "PlaceNullableConstants", "MergeViews",
                                              "WrapListDerivedTables", "CopyCheckOptionConditions"};
    Outcome r = run("SELECT bb FROM v WHERE a > 1", PS_REQUEST_REDUCED);
    ASSERT_TRUE(r.annotated && r.rewritten) << r.error;
    EXPECT_EQ(r.passes, reduced);
    std::vector<std::string> deferred(block_road.begin(), block_road.begin() + 11);
    deferred.push_back("MarkOuterJoinTables");
    Outcome d = run("SELECT bb FROM v WHERE a > 1", PS_REQUEST_DEFERRED_NAMES);
    ASSERT_TRUE(d.annotated && d.rewritten) << d.error;
    EXPECT_EQ(d.passes, deferred);
    for (const std::string &p : r.problems) ADD_FAILURE() << "reduced: " << p;
    for (const std::string &p : d.problems) ADD_FAILURE() << "deferred: " << p;
}

}  // namespace annotation_test

namespace annotation_test {

// An inlined procedure's query is merged into the calling block as a view's
// body is; a procedure called (not inlined) stays a procedure reference.
TEST_F(Annotate, InlinedProceduresMergeIntoTheirBlock) {
    Outcome inlined = run("SELECT p.b FROM pq() AS p WHERE p.a > 1");
    ASSERT_TRUE(inlined.annotated && inlined.rewritten) << inlined.error;
    EXPECT_EQ(inlined.tree_after.find("(SELECT"), std::string::npos) << inlined.tree_after;
    EXPECT_NE(inlined.tree_after.find("FROM t#"), std::string::npos) << inlined.tree_after;
    Outcome called = run("SELECT x FROM pa(1)");
    ASSERT_TRUE(called.annotated && called.rewritten) << called.error;
    EXPECT_NE(called.tree_after.find("FROM pa#"), std::string::npos) << called.tree_after;
}

}  // namespace annotation_test

namespace annotation_test {

// A procedure opened by a parse-tree name: the name's parts as written, its
// stored body with its owner's name, and the errors of names that name none.
TEST_F(Annotate, ProceduresOpenByTheirParseTreeNames) {
    struct Case {
        const char *text;  // the first select-list item is the name
        const char *owner;  // of the body opened, or null for an error
        int error;
    };
    const Case cases[] = {
        {"SELECT pr FROM t", "DBA", 0},
        {"SELECT DBA.pr FROM t", "DBA", 0},
        {"SELECT SYS.pr FROM t", nullptr, 560},
        {"SELECT nosuch FROM t", nullptr, 560},
        {"SELECT pr + 1 FROM t", nullptr, 659},
    };
    for (const Case &c : cases) {
        in_session(db, [&](Session &) {
            pa_ParseStatus status;
            a_parsed_statement *p = ps_parse_statement_ex(conn_current(), c.text, strlen(c.text), 0, nullptr,
                                                          PS_DIALECT_ANY, 0, &status);
            ASSERT_NE(p, nullptr) << c.text;
            pa_Select *block = static_cast<pa_Select *>(p->root->record);
            const pa_Node *name = static_cast<const pa_Node *>(block->select_list->item);
            proc_Body *body = proc_body_open_by_name(name);
            if (c.owner != nullptr) {
                ASSERT_NE(body, nullptr) << c.text << " " << err_current_index();
                EXPECT_EQ(body->OwnerName(), c.owner) << c.text;
                EXPECT_EQ(body->Name(), "pr");
                ASSERT_NE(body->Definition(), nullptr);
                EXPECT_EQ(body->Definition()->kind, PA_KIND_CREATE_PROCEDURE);
                body->Release();
            } else {
                EXPECT_EQ(body, nullptr) << c.text;
                EXPECT_EQ(err_current_index(), c.error) << c.text;
            }
            err_clear();
            ps_parse_free(p);
        });
    }
}

}  // namespace annotation_test
