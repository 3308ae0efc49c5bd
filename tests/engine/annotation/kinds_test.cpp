// Statements other than queries and plain DML: ALTER TABLE, CREATE INDEX on
// a function key and LOAD TABLE annotated as a block over their table,
// UNLOAD of a query, READTEXT and WRITETEXT bound to their column, and the
// FOR UPDATE check of a query. The wrapped statements are rewritten as
// their query and get their kind and record back.
#include <string>

#include "engine/parser/ddl_builders.h"
#include "engine/parser/dml_statements.h"
#include "engine/parser/statement_kinds.h"
#include "engine/semantic/annotation.h"
#include "tests/engine/annotation/annotate_fixture.h"

namespace annotation_test {

TEST_F(Annotate, StatementKindsAnnotateTheirTables) {
    struct Case {
        const char *text;
        int kind;
        const char *printout;  // of the tree annotation works on ("-": none built)
        const char *after = nullptr;  // the tree after the rewrite, when it differs
    };
    const Case cases[] = {
        {"ALTER TABLE t ADD z INT", PA_KIND_ALTER_TABLE, "SELECT [1:3] FROM t#r1 t0 TARGET"},
        {"CREATE INDEX i ON t (upper(c) AS uc)", PA_KIND_CREATE_INDEX, "SELECT [1:3] FROM t#r1 t0 TARGET"},
        {"CREATE INDEX i ON t (a)", PA_KIND_CREATE_INDEX, "-"},
        {"LOAD TABLE u FROM 'f'", PA_KIND_LOAD_TABLE, "SELECT [1:3] FROM u#r1 t0 TARGET"},
        {"UNLOAD SELECT a, c FROM t TO 'f'", PA_KIND_UNLOAD_QUERY,
         "SELECT [t.a{r1 t0 c1}:5/4, t.c{r1 t0 c3}:15/20] FROM t#r1 t0"},
        {"WRITETEXT t.c @p 'data'", PA_KIND_WRITETEXT, "WRITETEXT(t#r1 t0 TARGET, t.c{r1 t0 c3}:15/20 assigned)"},
        {"READTEXT t.c @p 0 10", PA_KIND_READTEXT, "READTEXT(t#r1 t0, t.c{r1 t0 c3}:15/20 read)"},
        {"SELECT a FROM t FOR UPDATE", PA_KIND_QUERY, "SELECT [t.a{r1 t0 c1}:5/4] FROM t#r1 t0"},
        // WITH AUTO NAME: the columns are the names of the source's items.
        {"INSERT INTO u WITH AUTO NAME SELECT a, b AS d FROM t", PA_KIND_INSERT,
         "INSERT u#r1 t0 TARGET [u.a{r1 t0 c1}:5/4, u.d{r1 t0 c2}:5/4] SELECT [t.a{r2 t1 c1}:5/4, (t.b{r2 t1 c2}:5/4 AS "
         "d)] FROM t#r2 t1"},
        {"INSERT INTO u WITH AUTO NAME SELECT * FROM (SELECT a, b AS d FROM t) AS s", PA_KIND_INSERT,
         "INSERT u#r1 t0 TARGET [u.a{r1 t0 c1}:5/4, u.d{r1 t0 c2}:5/4] SELECT [s.a{r2 c1}:5/4, s.d{r2 c2}:5/4] FROM "
         "s#r2 (SELECT [t.a{r3 t1 c1}:5/4, (t.b{r3 t1 c2}:5/4 AS d)] FROM t#r3 t1) (a,d)",
         // The derived table is merged: its FROM tree takes its place.
         "INSERT u#r1 t0 TARGET [u.a{r1 t0 c1}:5/4, u.d{r1 t0 c2}:5/4] SELECT [s.a{r2 c1}:5/4, s.d{r2 c2}:5/4] FROM "
         "t#r3 t1"},
    };
    for (const Case &c : cases) {
        Outcome o = run(c.text);
        EXPECT_EQ(o.kind, c.kind) << c.text;
        EXPECT_TRUE(o.annotated) << c.text << " error " << o.error;
        EXPECT_TRUE(o.rewritten) << c.text;
        EXPECT_EQ(o.printout, c.printout) << c.text;
        // The rewrite works on the query as kind 19 and puts the statement back.
        EXPECT_EQ(o.kind_after, c.kind) << c.text;
        const char *after = c.after != nullptr ? c.after : c.printout;
        EXPECT_EQ(o.tree_after, std::string(after) == "-" ? "" : after) << c.text;
        for (const std::string &p : o.problems) ADD_FAILURE() << c.text << ": " << p;
    }
}

// The LOAD TABLE block: aggregates not allowed, the load-target mark, and
// the CHECK CONSTRAINTS choice (on unless turned off); the block counts as
// updatable.
TEST_F(Annotate, LoadTableBlockCarriesItsChoices) {
    struct Case {
        const char *text;
        uint8_t flags2;
    };
    const Case cases[] = {
        {"LOAD TABLE u FROM 'f'", SEM_BLOCK2_LOAD_TARGET | SEM_BLOCK2_LOAD_CHECKS},
        {"LOAD TABLE u FROM 'f' CHECK CONSTRAINTS ON", SEM_BLOCK2_LOAD_TARGET | SEM_BLOCK2_LOAD_CHECKS},
        {"LOAD TABLE u FROM 'f' CHECK CONSTRAINTS OFF", SEM_BLOCK2_LOAD_TARGET},
    };
    for (const Case &c : cases) {
        int seen = 0;
        Outcome o = run(c.text, 0, nullptr, [&](pa_Statement *st, bool) {
            ASSERT_EQ(st->kind, PA_KIND_LOAD_TABLE);
            const pa_Select *s = static_cast<const pa_Select *>(static_cast<pa_LoadTable *>(st->record)->query_block);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->block_flags2 & 0x03, c.flags2) << c.text;
            EXPECT_NE(s->group_flags & SEM_GROUP_NO_AGG_1, 0) << c.text;
            EXPECT_NE(s->block_flags & SEM_BLOCK_UPDATABLE, 0) << c.text;
            seen++;
        });
        EXPECT_TRUE(o.annotated) << c.text << " error " << o.error;
        EXPECT_EQ(seen, 2) << c.text;
    }
}

// Bad statements of these kinds end with their errors and keep their kind.
TEST_F(Annotate, StatementKindsEndWithTheirErrors) {
    struct Case {
        const char *text;
        int error;
    };
    const Case cases[] = {
        {"SELECT DISTINCT a FROM t FOR UPDATE", 315},
        {"SELECT a, count(*) FROM t GROUP BY a FOR UPDATE", 315},
        {"SELECT a FROM t UNION SELECT a FROM u FOR UPDATE", 315},
        {"UNLOAD SELECT zz FROM t TO 'f'", 647},
        {"READTEXT t.zz @p 0 10", 647},
        {"WRITETEXT nosuch.c @p 'x'", 649},
        {"LOAD TABLE nosuch FROM 'f'", 649},
        {"ALTER TABLE nosuch ADD z INT", 649},
        {"CREATE INDEX i ON nosuch (upper(c) AS uc)", 649},
        {"INSERT INTO u WITH AUTO NAME SELECT a, b + 1 FROM t", 634},
        {"INSERT INTO u WITH AUTO NAME SELECT a, b AS zz FROM t", 647},
    };
    for (const Case &c : cases) {
        Outcome o = run(c.text);
        EXPECT_FALSE(o.annotated) << c.text;
        EXPECT_EQ(o.error, c.error) << c.text;
        for (const std::string &p : o.problems) ADD_FAILURE() << c.text << ": " << p;
    }
}

}  // namespace annotation_test
