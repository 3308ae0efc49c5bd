// The join rewrites over statements of the scratch database: DISTINCT
// elimination over keys, foreign-key, self and outer join elimination,
// subquery flattening and the equality closure, read from the rewritten
// tree's printout (the tables: join_rewrite_fixture.h).
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/diag/statement_trace.h"
#include "engine/server/rewrite_settings.h"
#include "tests/engine/annotation/join_rewrite_fixture.h"

namespace annotation_test {
namespace {

size_t count_of(const std::string &s, const std::string &what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
    return n;
}

}  // namespace

// DISTINCT goes where the rows are known distinct: a key in the select
// list, a key fixed by a constant with the other table unique through it,
// GROUP BY items all selected. It stays where duplicates can come.
TEST_F(JoinRewrite, DistinctEliminatedOverKeys) {
    struct Case {
        const char *text;
        bool distinct_stays;
    };
    const Case cases[] = {
        {"SELECT DISTINCT a FROM t", false},
        {"SELECT DISTINCT a, b FROM t", false},
        {"SELECT DISTINCT b FROM t", true},
        {"SELECT DISTINCT t.b FROM t, u WHERE t.a = 5 AND u.a = t.b", false},
        {"SELECT DISTINCT t.b FROM t, u WHERE u.a = t.b", true},
        {"SELECT DISTINCT b FROM t GROUP BY b", false},
        {"SELECT DISTINCT x FROM w", true},
    };
    for (const Case &c : cases) {
        bool before = false, after = false;
        Outcome o = run(c.text, 0, nullptr, [&](pa_Statement *st, bool rewritten) {
            pa_Node *q = annotated_tree(st);
            const bool d = q != nullptr && q->type == E_SELECT && (static_cast<pa_Select *>(q)->query_flags & 0x01) != 0;
            (rewritten ? after : before) = d;
        });
        EXPECT_TRUE(o.rewritten) << c.text;
        EXPECT_TRUE(before) << c.text;
        EXPECT_EQ(after, c.distinct_stays) << c.text << "\n" << o.tree_after;
    }
}

// The rewrite stages the tracer records for a statement.
std::vector<int> stages_of(Database *db, const char *text) {
    std::vector<int> stages;
    in_session(db, [&](Session &s) {
        DiagStatementTracer tracer;
        tracer.SetEventLevel(TRACE_EVENT_REWRITTEN_STATEMENT, true);
        tracer.SetRewriteCapture(1);
        s.c->statement_tracer = &tracer;
        pa_ParseStatus status;
        a_parsed_statement *p =
            ps_parse_statement_ex(conn_current(), text, strlen(text), 0, nullptr, PS_DIALECT_ANY, 0, &status);
        ASSERT_NE(p, nullptr);
        a_statement_tables *tables = nullptr;
        EXPECT_TRUE(ps_annotate_statement(conn_current(), p, 0, &tables));
        EXPECT_TRUE(ps_semantic_pass(conn_current(), p, 0, tables)) << err_current_index();
        for (const DiagTraceRecord &r : tracer.Records()) stages.push_back(r.stage);
        s.c->statement_tracer = nullptr;
        ps_release_tables(tables);
        ps_parse_free(p);
    });
    return stages;
}

// Removing DISTINCT over a key is reported as stage 3; a DISTINCT that
// stays reports none.
TEST_F(JoinRewrite, DistinctEliminationReportsItsStage) {
    const std::vector<int> removed = stages_of(db, "SELECT DISTINCT a FROM t");
    EXPECT_EQ(std::count(removed.begin(), removed.end(), 3), 1);
    const std::vector<int> kept = stages_of(db, "SELECT DISTINCT b FROM t");
    EXPECT_EQ(std::count(kept.begin(), kept.end(), 3), 0);
}

// orders-customers loses customers and gains NOT (o.cust IS NULL); a key
// checked at commit may leave orphans, so its join stays; selecting a
// customer's column keeps the join. The joins stand in subqueries: a
// top-level query here is an updatable cursor, which keeps its tables.
TEST_F(JoinRewrite, ForeignKeyJoinsEliminatedOnlyThroughKeysCheckedAtOnce) {
    Outcome top = rewrite("SELECT o.id FROM orders o, customers c WHERE o.cust = c.id");
    EXPECT_NE(top.tree_after.find("customers"), std::string::npos) << top.tree_after;
    Outcome o = rewrite("SELECT t.c FROM t WHERE t.b IN (SELECT o.amount FROM orders o, customers c WHERE o.cust = c.id)");
    EXPECT_EQ(o.tree_after.find("customers"), std::string::npos) << o.tree_after;
    EXPECT_NE(o.tree_after.find("NOT(IS_NULL(o.cust"), std::string::npos) << o.tree_after;

    Outcome late = rewrite("SELECT t.c FROM t WHERE t.b IN (SELECT o.amount FROM late o, customers c WHERE o.cust = c.id)");
    EXPECT_NE(late.tree_after.find("customers"), std::string::npos) << late.tree_after;
    EXPECT_EQ(late.tree_after.find("IS_NULL"), std::string::npos) << late.tree_after;

    Outcome named = rewrite("SELECT t.c FROM t WHERE t.c IN (SELECT c.name FROM orders o, customers c WHERE o.cust = c.id)");
    EXPECT_NE(named.tree_after.find("customers"), std::string::npos) << named.tree_after;

    // A read-only cursor's query is not updatable: the join goes at the top
    // as well, and only through the key checked at once.
    Outcome ro = rewrite("SELECT o.id FROM orders o, customers c WHERE o.cust = c.id FOR READ ONLY");
    EXPECT_EQ(ro.tree_after.find("customers"), std::string::npos) << ro.tree_after;
    EXPECT_NE(ro.tree_after.find("NOT(IS_NULL(o.cust"), std::string::npos) << ro.tree_after;
    Outcome ro_late = rewrite("SELECT o.id FROM late o, customers c WHERE o.cust = c.id FOR READ ONLY");
    EXPECT_NE(ro_late.tree_after.find("customers"), std::string::npos) << ro_late.tree_after;
}

// Two references to one table joined on its whole primary key are one.
TEST_F(JoinRewrite, SelfJoinOnThePrimaryKeyIsOneReference) {
    Outcome o = rewrite("SELECT w.x FROM w WHERE w.b IN (SELECT y.b FROM t x, t y WHERE x.a = y.a AND x.c = 'k')");
    EXPECT_EQ(count_of(o.tree_after, "t AS"), 1u) << o.tree_after;
    Outcome keep = rewrite("SELECT w.x FROM w WHERE w.b IN (SELECT y.b FROM t x, t y WHERE x.b = y.b AND x.c = 'k')");
    EXPECT_EQ(count_of(keep.tree_after, "t AS"), 2u) << keep.tree_after;
    // A top-level query is an updatable cursor here: both references stay.
    Outcome top = rewrite("SELECT x.b, y.c FROM t x, t y WHERE x.a = y.a");
    EXPECT_EQ(count_of(top.tree_after, "#r"), 2u) << top.tree_after;
}

// A LEFT JOIN to a side unique on its ON equality and not read elsewhere
// goes; read in the select list, or not unique, it stays (unless DISTINCT
// makes its duplicates moot).
TEST_F(JoinRewrite, LeftJoinsToUniqueSidesEliminated) {
    struct Case {
        const char *text;
        bool kept;
    };
    const Case cases[] = {
        {"SELECT t.c FROM t LEFT OUTER JOIN u ON t.b = u.a", false},
        {"SELECT t.c, u.d FROM t LEFT OUTER JOIN u ON t.b = u.a", true},
        {"SELECT t.c FROM t LEFT OUTER JOIN u ON t.b = u.d", true},
        {"SELECT DISTINCT t.c FROM t LEFT OUTER JOIN u ON t.b = u.d", false},
        // A grouped block counts the rows DISTINCT would merge.
        {"SELECT DISTINCT t.b, count(*) FROM t LEFT OUTER JOIN u ON t.b = u.d GROUP BY t.b", true},
        {"SELECT DISTINCT t.b, count(*) FROM t LEFT OUTER JOIN u ON t.b = u.a GROUP BY t.b", false},
    };
    for (const Case &c : cases) {
        Outcome o = rewrite(c.text);
        EXPECT_EQ(o.tree_after.find("LEFT_JOIN") != std::string::npos, c.kept) << c.text << "\n" << o.tree_after;
    }
    // A derived table of one row goes with its body: the block's subquery
    // list no longer holds it. Kept, it stays listed.
    const Case derived[] = {
        {"SELECT t.c FROM t LEFT OUTER JOIN (SELECT max(u.d) AS m FROM u) d ON t.b = d.m", false},
        {"SELECT t.c, d.m FROM t LEFT OUTER JOIN (SELECT max(u.d) AS m FROM u) d ON t.b = d.m", true},
    };
    for (const Case &c : derived) {
        int listed = -1;
        Outcome o = run(c.text, 0, nullptr, [&](pa_Statement *st, bool rewritten) {
            if (!rewritten) return;
            listed = 0;
            for (pa_Node *q = static_cast<pa_QueryHead *>(annotated_tree(st))->subqueries; q != nullptr;
                 q = static_cast<pa_Block *>(q)->next_subquery)
                listed++;
        });
        EXPECT_TRUE(o.rewritten) << c.text;
        EXPECT_EQ(o.tree_after.find("LEFT_JOIN") != std::string::npos, c.kept) << c.text << "\n" << o.tree_after;
        EXPECT_EQ(listed, c.kept ? 1 : 0) << c.text << "\n" << o.tree_after;
    }
}

// IN over a key becomes a join without DISTINCT; IN over a column with
// duplicates stays a subquery unless the outer rows are known distinct
// (then DISTINCT is added); EXISTS over one table with a placeable
// correlation stays.
TEST_F(JoinRewrite, SubqueriesFlattenedWhereTheResultKeeps) {
    Outcome in_key = rewrite("SELECT t.c FROM t WHERE t.b IN (SELECT u.a FROM u)");
    EXPECT_EQ(in_key.tree_after.find("ANY("), std::string::npos) << in_key.tree_after;
    EXPECT_NE(in_key.tree_after.find("JOIN_COMMA"), std::string::npos) << in_key.tree_after;
    EXPECT_EQ(in_key.tree_after.find("DISTINCT"), std::string::npos) << in_key.tree_after;

    Outcome in_dup = rewrite("SELECT t.c FROM t WHERE t.b IN (SELECT u.d FROM u)");
    EXPECT_NE(in_dup.tree_after.find("ANY("), std::string::npos) << in_dup.tree_after;

    Outcome in_distinct = rewrite("SELECT t.a FROM t WHERE t.b IN (SELECT u.d FROM u)");
    EXPECT_EQ(in_distinct.tree_after.find("ANY("), std::string::npos) << in_distinct.tree_after;

    Outcome exists = rewrite("SELECT t.c FROM t WHERE EXISTS (SELECT * FROM u WHERE u.d = t.b)");
    EXPECT_NE(exists.tree_after.find("EXISTS"), std::string::npos) << exists.tree_after;
}

// Chains of equalities across three tables gain the transitive one; a
// constant restriction travels to every member; a LEFT JOIN's ON list gets
// no copy of a WHERE restriction on its null-supplying side; HAVING stays
// as written; at most 10 equalities per column.
TEST_F(JoinRewrite, EqualityClosure) {
    Outcome chain = rewrite("SELECT t.c FROM t, u, w WHERE t.b = u.d AND u.d = w.b");
    EXPECT_NE(chain.tree_after.find("EQ(t.b{r1 t0 c2}:5/4, w.b"), std::string::npos) << chain.tree_after;

    Outcome constant = rewrite("SELECT t.c FROM t, u WHERE t.b = u.d AND u.d = 5");
    EXPECT_NE(constant.tree_after.find("EQ(t.b{r1 t0 c2}:5/4, 5"), std::string::npos) << constant.tree_after;

    // A WHERE restriction on the null-supplying side rejects its NULLs: the
    // join is inner then and the restriction travels to t as well.
    Outcome rejected = rewrite("SELECT t.c, u.d FROM t LEFT OUTER JOIN u ON t.b = u.d WHERE u.d = 3");
    EXPECT_EQ(rejected.tree_after.find("LEFT_JOIN"), std::string::npos) << rejected.tree_after;
    EXPECT_NE(rejected.tree_after.find("EQ(t.b{r1 t0 c2}:5/4, 3"), std::string::npos) << rejected.tree_after;
    // One that lets NULLs through keeps the join outer and is not copied.
    Outcome left = rewrite("SELECT t.c, u.d FROM t LEFT OUTER JOIN u ON t.b = u.d WHERE u.d = 3 OR u.d IS NULL");
    EXPECT_NE(left.tree_after.find("LEFT_JOIN"), std::string::npos) << left.tree_after;
    EXPECT_EQ(left.tree_after.find("EQ(t.b{r1 t0 c2}:5/4, 3"), std::string::npos) << left.tree_after;

    Outcome having = rewrite("SELECT b, count(*) FROM t GROUP BY b HAVING b = 1 AND count(*) = b");
    // The simplifier splits HAVING's conjuncts; the closure adds nothing there.
    EXPECT_NE(having.tree_after.find("HAVING ["), std::string::npos) << having.tree_after;
    EXPECT_EQ(having.tree_after.find("EQ(count![], 1"), std::string::npos) << having.tree_after;

    std::string many = "SELECT t.c FROM t";
    std::string where;
    for (int i = 0; i < 14; i++) {
        many += ", w AS w" + std::to_string(i);
        where += std::string(i == 0 ? " WHERE " : " AND ") + "t.b = w" + std::to_string(i) + ".b";
    }
    Outcome wide = rewrite((many + where).c_str());
    // Each of t.b's fourteen written equalities stays; every other member
    // gains at most ten.
    for (int i = 0; i < 14; i++) {
        const std::string col = "w" + std::to_string(i) + ".b{";
        size_t n = 0;
        for (size_t at = wide.tree_after.find("EQ(" + col); at != std::string::npos;
             at = wide.tree_after.find("EQ(" + col, at + 1))
            n++;
        EXPECT_LE(n, 10u) << col;
    }
}

}  // namespace annotation_test

namespace annotation_test {

// In KJ mode a statement over a table the analytic store keeps (server
// type 2, rewritten here on request) gets at most five equalities per
// column from the closure; otherwise ten.
TEST_F(JoinRewrite, KjModeLimitsTheClosureToFiveEqualitiesPerColumn) {
    std::string text = "SELECT t.c FROM t";
    for (int i = 0; i < 8; i++) text += ", w AS w" + std::to_string(i);
    for (int i = 0; i < 8; i++) text += std::string(i == 0 ? " WHERE " : " AND ") + "t.b = w" + std::to_string(i) + ".b";
    auto most_per_member = [&](bool kj) {
        int status = 0;
        TableDef *w = nullptr;
        in_session(db, [&](Session &) { w = sem_resolve_table(nullptr, "w", &status); });
        EXPECT_NE(w, nullptr) << status;
        if (w == nullptr) return size_t(0);
        const uint32_t saved = w->server_type;
        w->server_type = 2;
        srv_set_kj_mode(kj);
        std::string tree;
        in_session(db, [&](Session &) {
            pa_ParseStatus ps;
            a_parsed_statement *p =
                ps_parse_statement_ex(conn_current(), text.c_str(), text.size(), 0, nullptr, PS_DIALECT_ANY, 0, &ps);
            ASSERT_NE(p, nullptr);
            SemOptions options;
            options.rewriteSpecialTables = true;
            SemTableArray *array = nullptr;
            void *heap = reinterpret_cast<void *>(p->heap);
            EXPECT_TRUE(AnnotateStatement(heap, heap, conn_current(), nullptr, &options, false, p->root, nullptr, &array));
            EXPECT_TRUE(RewriteStatement(heap, conn_current(), nullptr, &options, p->root, array)) << err_current_index();
            tree = print_node(annotated_tree(p->root));
            err_clear();
            SemReleaseTableArray(array);
            SemReleaseTableList(static_cast<SemTableList *>(p->root->table_list));
            p->root->table_list = nullptr;
            ps_parse_free(p);
        });
        srv_set_kj_mode(false);
        w->server_type = saved;
        in_session(db, [&](Session &) { w->Release(); });
        size_t most = 0;
        for (int i = 0; i < 8; i++) {
            const std::string col = "EQ(w" + std::to_string(i) + ".b{";
            size_t n = 0;
            for (size_t at = tree.find(col); at != std::string::npos; at = tree.find(col, at + 1)) n++;
            most = std::max(most, n);
        }
        return most;
    };
    // w0.b is written equal to t.b once; the closure gives it the rest of
    // its five (four, to w1.b ... w4.b) in KJ mode, and one to each of the
    // seven later members otherwise.
    EXPECT_EQ(most_per_member(true), 4u);
    EXPECT_EQ(most_per_member(false), 7u);
}

}  // namespace annotation_test

namespace annotation_test {

// UPDATE and DELETE take the flattening that adds no rows (a subquery
// unique on what it is compared with); a DELETE never takes one that needs
// DISTINCT, and neither does an UPDATE, whose rows are not known distinct.
TEST_F(JoinRewrite, UpdateAndDeleteFlattenOnlyUniqueSubqueries) {
    struct Case {
        const char *text;
        bool joined;
    };
    const Case cases[] = {
        {"DELETE FROM t WHERE t.b IN (SELECT u.a FROM u)", true},
        {"DELETE FROM t WHERE t.b IN (SELECT u.d FROM u)", false},
        {"UPDATE t SET c = 'q' WHERE t.b IN (SELECT u.a FROM u)", true},
        {"UPDATE t SET c = 'q' WHERE t.b IN (SELECT u.d FROM u)", false},
        {"DELETE FROM t WHERE t.b IN (SELECT o.amount FROM orders o, customers c WHERE o.cust = c.id AND o.id = 1)",
         true},
        // Flattened, then one reference: the target and the subquery's t
        // are joined on the whole primary key.
        {"DELETE FROM t WHERE t.a IN (SELECT x.a FROM t x WHERE x.c = 'k')", true},
    };
    for (const Case &c : cases) {
        Outcome o = rewrite(c.text);
        EXPECT_EQ(o.tree_after.find("ANY(") == std::string::npos, c.joined) << c.text << "\n" << o.tree_after;
    }
    Outcome self = rewrite("DELETE FROM t WHERE t.a IN (SELECT x.a FROM t x WHERE x.c = 'k')");
    EXPECT_EQ(self.tree_after.find("x.c"), std::string::npos) << self.tree_after;
    EXPECT_NE(self.tree_after.find("t.c"), std::string::npos) << self.tree_after;
}

}  // namespace annotation_test
