// Conditions pushed into derived tables and views that stay derived
// (DISTINCT, GROUP BY, set operations), against PostgreSQL: two small
// tables with NULLs and duplicates and views over them, made alike in the
// scratch database and in a private cluster.
//
// - A table of cases: the rewritten printout gives the rows of the text,
//   the pushed conditions are inside the body and no longer outside, and
//   the ones that must stay (row limits, windows, aggregates, calls whose
//   value changes, arms of differing types, null-supplying inputs of outer
//   joins) stay.
// - Queries generated from a fixed seed over derived tables of every kind
//   under comma, inner and outer joins, with the placement check walk.
#include <gtest/gtest.h>
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/diag/statement_trace.h"
#include "engine/parser/parse_nodes.h"
#include "engine/parser/parser.h"
#include "engine/request/connection.h"
#include "engine/semantic/parse_visitor.h"
#include "tests/engine/annotation/annotate_fixture.h"
#include "tests/engine/semantic/oracle/factory_check.h"
#include "tests/engine/semantic/oracle/pg_oracle.h"
#include "tests/engine/semantic/oracle/placement_check.h"
#include "tests/engine/semantic/oracle/statement_text.h"

namespace annotation_test {

class DerivedPushdownOracle : public Annotate {
protected:
    static std::unique_ptr<pg_oracle::Cluster> pg;

    struct View {
        const char *name, *body;
    };
    static constexpr View kViews[] = {
        {"pv_d", "SELECT DISTINCT g, v FROM pd"},
        {"pv_g", "SELECT g, count(*) AS n, sum(v) AS sv FROM pd GROUP BY g"},
        {"pv_u", "SELECT g, v FROM pd UNION SELECT g, w FROM pe"},
        {"pv_ua", "SELECT g, v + 1 AS v FROM pd UNION ALL SELECT g, w FROM pe"},
    };

    static void SetUpTestSuite() {
        ScratchDatabase::SetUpTestSuite();
        in_session(db, [&](Session &s) {
            int status = 0;
            TableDef *have = sem_resolve_table(nullptr, "pd", &status);
            if (have != nullptr) {
                have->Release();
                return;
            }
            err_clear();
            s.begin();
            make_table(s, "pd",
                       {{"id", D_INT, 0, false}, {"g", D_INT, 0, true}, {"v", D_INT, 0, true},
                        {"s", D_VARCHAR, 10, true}},
                       {{"pd_pk", INDEX_KIND_PRIMARY, 0, {{1, true, 0}}}});
            make_table(s, "pe", {{"id", D_INT, 0, false}, {"g", D_INT, 0, true}, {"w", D_INT, 0, true}},
                       {{"pe_pk", INDEX_KIND_PRIMARY, 0, {{1, true, 0}}}});
            ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
            s.begin();
            for (const View &v : kViews) make_view(s, v.name, v.body);
            ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
        });
        if (pg == nullptr) {
            pg = std::make_unique<pg_oracle::Cluster>();
            ASSERT_TRUE(pg->started()) << "the PostgreSQL cluster did not start in " << pg->dir();
            std::string setup =
                "CREATE TABLE pd (id INT NOT NULL PRIMARY KEY, g INT, v INT, s VARCHAR(10));"
                "CREATE TABLE pe (id INT NOT NULL PRIMARY KEY, g INT, w INT);"
                "INSERT INTO pd VALUES (1, 1, 1, 'x'), (2, 1, NULL, 'y'), (3, 2, 3, NULL), (4, 1, 1, 'x'),"
                " (5, NULL, 2, 'z'), (6, NULL, NULL, NULL), (7, 3, 2, 'x'), (8, 2, 3, 'y');"
                "INSERT INTO pe VALUES (1, 1, 1), (2, 2, NULL), (3, NULL, 2), (4, 3, 3), (5, 1, 1);";
            for (const View &v : kViews) setup += std::string("CREATE VIEW ") + v.name + " AS " + v.body + ";";
            const pg_oracle::Result r = pg->Query(setup + "SELECT 1");
            ASSERT_TRUE(r.ok) << r.error;
        }
    }
    static void TearDownTestSuite() { pg.reset(); }

    struct Rewritten {
        bool ok = false;
        int error = 715;
        std::string sql;
        std::vector<std::string> problems;
        // Conjuncts outside the derived tables' bodies that read derived
        // columns alone: what was not pushed.
        int left = 0;
    };
    Rewritten rewrite(const std::string &text) {
        Rewritten w;
        Outcome o = run(text.c_str(), 0, nullptr, [&](pa_Statement *st, bool after) {
            if (!after || st->record == nullptr) return;
            w.sql = statement_text(st);
            PlacementWalk walk;
            ParseTreeAccept(static_cast<pa_Node *>(st->record), &walk);
            w.problems = walk.problems;
            FactoryCheck check;
            ParseTreeAccept(static_cast<pa_Node *>(st->record), &check);
            for (uint32_t type : check.found)
                w.problems.push_back("a node type without a factory is left: " + std::to_string(type));
            w.left = derived_only_conjuncts(static_cast<pa_Node *>(st->record));
        });
        w.ok = o.rewritten;
        w.error = o.error;
        for (const std::string &p : o.problems) ADD_FAILURE() << text << ": " << p;
        return w;
    }
    // Rows of the printout against the rows of the reference (the text
    // itself unless given); the placement check finds nothing.
    Rewritten same_rows(const std::string &text, const char *reference = nullptr) {
        Rewritten w = rewrite(text);
        EXPECT_TRUE(w.ok) << text << ": error " << w.error;
        if (!w.ok) return w;
        for (const std::string &p : w.problems) ADD_FAILURE() << text << ": " << p << "\n  rewritten: " << w.sql;
        const std::string ref = reference != nullptr ? reference : text;
        const pg_oracle::Result a = pg->Query(ref), b = pg->Query(w.sql);
        EXPECT_TRUE(a.ok) << ref << ": " << a.error;
        EXPECT_TRUE(b.ok) << w.sql << ": " << b.error << "\n  from: " << text;
        EXPECT_EQ(a.rows, b.rows) << text << "\n  rewritten: " << w.sql;
        return w;
    }
    static std::string squeeze(const std::string &text) {
        std::string s;
        for (char ch : text)
            if (ch != ' ') s += char(tolower(static_cast<unsigned char>(ch)));
        return s;
    }

    // Counts the conjuncts of every predicate list (WHERE, HAVING, placed
    // and ON lists) that read the columns of one derived table and no
    // other column.
    class DerivedOnly : public ParseTreeBaseVisitor {
    public:
        DerivedOnly() : ParseTreeBaseVisitor(0) {}
        int count = 0;
        void VisitNode(pa_Node *n) override {
            const pa_NodeClass cls = pa_node_class(n->type);
            if (cls == PA_CLASS_BLOCK || cls == PA_CLASS_JOIN) {
                look(static_cast<pa_Block *>(n)->predicates);
                if (cls == PA_CLASS_JOIN) look(static_cast<pa_Join *>(n)->on_list);
            }
            ParseTreeVisitChildren(n, this);
        }

    private:
        struct Reads final : ParseTreeBaseVisitor {
            Reads() : ParseTreeBaseVisitor(0) {}
            int derived = 0, other = 0;
            const pa_Node *table = nullptr;
            void VisitNode(pa_Node *n) override {
                if (n->type == E_VIEW_COLUMN && (static_cast<pa_ColumnRef *>(n)->ref_flags & PA_REF_MATERIALISED) != 0) {
                    const pa_Node *t = static_cast<pa_ColumnRef *>(n)->table;
                    if (table != nullptr && t != table) other++;
                    table = t;
                    derived++;
                    return;
                }
                if (n->type == E_COLUMN) other++;
                ParseTreeVisitChildren(n, this);
            }
        };
        void look(pa_List *list) {
            for (pa_List *l = list; l != nullptr; l = l->next) {
                Reads r;
                if (l->item != nullptr) ParseTreeAccept(static_cast<pa_Node *>(l->item), &r);
                if (r.derived > 0 && r.other == 0) count++;
            }
        }
    };
    static int derived_only_conjuncts(pa_Node *tree) {
        DerivedOnly d;
        ParseTreeAccept(tree, &d);
        return d.count;
    }
};

std::unique_ptr<pg_oracle::Cluster> DerivedPushdownOracle::pg;
constexpr DerivedPushdownOracle::View DerivedPushdownOracle::kViews[];


// Each case: the rows of the printout against the text's (or a reference
// form's), the conjuncts left outside the bodies on derived columns alone,
// and a piece of the squeezed printout that shows the condition inside.
TEST_F(DerivedPushdownOracle, PushedConditionsKeepTheirRows) {
    struct Case {
        const char *sql;
        int left;
        const char *inside;  // null: nothing to look for
    };
    const Case cases[] = {
        // DISTINCT bodies.
        {"SELECT pv_d.g FROM pv_d WHERE pv_d.v = 1", 0, "frompdwherepd.v=1)"},
        {"SELECT pv_d.g, pv_d.v FROM pv_d WHERE pv_d.v IS NULL", 0, "frompdwherepd.visnull)"},
        {"SELECT pv_d.g FROM pv_d WHERE pv_d.v = 1 OR pv_d.g IS NULL", 0, "where(pd.v=1orpd.gisnull))"},
        {"SELECT pv_d.g FROM pv_d WHERE pv_d.g IN (1, 3) AND pv_d.v > 0", 0, "pd.gin(1,3)"},
        {"SELECT pv_d.g FROM pv_d WHERE COALESCE(pv_d.v, 0) = 0", 0, "coalesce(pd.v,0)=0"},
        {"SELECT pv_d.g FROM pv_d WHERE pv_d.g < abs(0 - 2)", 0, "wherepd.g<abs(0-2)"},
        {"SELECT d.g FROM (SELECT DISTINCT pd.g, pd.v + 1 AS w FROM pd) d WHERE d.w = 2", 0, "wherepd.v+1=2)"},
        {"SELECT d.g FROM (SELECT DISTINCT pd.g, pd.v FROM pd WHERE pd.id > 1) d WHERE d.g + d.v > 3", 0,
         "pd.g+pd.v>3"},
        // Grouped bodies: a condition on the grouped value goes below the
        // grouping, one on an aggregate stays outside.
        {"SELECT pv_g.g, pv_g.n FROM pv_g WHERE pv_g.g = 1", 0, "frompdwherepd.g=1groupby"},
        {"SELECT pv_g.g, pv_g.n FROM pv_g WHERE pv_g.g = 1 AND pv_g.n > 1", 1, "frompdwherepd.g=1groupby"},
        {"SELECT pv_g.g, pv_g.sv FROM pv_g WHERE pv_g.g IS NULL OR pv_g.sv > 2", 1, nullptr},
        {"SELECT d.h, d.n FROM (SELECT pd.g + 1 AS h, count(*) AS n FROM pd GROUP BY pd.g + 1) d WHERE d.h = 2",
         0, "wherepd.g+1=2groupby"},
        // ROLLUP: the condition stays above the grouping, in HAVING.
        {"SELECT d.g, d.n FROM (SELECT pd.g, count(*) AS n FROM pd GROUP BY ROLLUP (pd.g)) d WHERE d.g IS NULL", 0,
         "havingpd.gisnull"},
        {"SELECT d.g, d.n FROM (SELECT pd.g, count(*) AS n FROM pd GROUP BY ROLLUP (pd.g)) d WHERE d.g = 1", 0,
         "havingpd.g=1"},
        // Set operations: into every arm.
        {"SELECT pv_u.g FROM pv_u WHERE pv_u.v > 1", 0, "wherepd.v>1unionselectpe.g,pe.wfrompewherepe.w>1"},
        {"SELECT d.g FROM (SELECT pd.g, pd.v FROM pd UNION ALL SELECT pe.g, pe.w FROM pe) d WHERE d.g = 1", 0,
         "wherepe.g=1"},
        {"SELECT d.g FROM (SELECT pd.g FROM pd INTERSECT SELECT pe.g FROM pe) d WHERE d.g < 3", 0, "wherepe.g<3"},
        {"SELECT d.g FROM (SELECT pd.g FROM pd EXCEPT SELECT pe.g FROM pe) d WHERE d.g IS NULL OR d.g > 2", 0,
         "where(pe.gisnullorpe.g>2))"},
        {"SELECT d.g FROM (SELECT pd.g, pd.v FROM pd UNION SELECT pe.g, pe.w FROM pe UNION ALL SELECT pd.id, pd.v "
         "FROM pd) d WHERE d.v = 3",
         0, "frompdwherepd.v=3)"},
        // Next to other tables: what reads the derived table alone goes in,
        // the join condition stays (with the NOT NULL test its equality
        // implies, which the closure adds before the push-down).
        {"SELECT pv_d.g, pe.id FROM pv_d, pe WHERE pv_d.g = pe.g AND pv_d.v = 1", 0,
         "frompdwherepd.gisnotnullandpd.v=1"},
        {"SELECT pv_d.g, pe.id FROM pv_d LEFT OUTER JOIN pe ON pv_d.g = pe.g WHERE pv_d.v = 1", 0,
         "frompdwherepd.v=1"},
        {"SELECT pe.id, pv_d.v FROM pe RIGHT OUTER JOIN pv_d ON pv_d.g = pe.g WHERE pv_d.v > 1", 0, "pd.v>1"},
        {"SELECT pv_d.g, pe.id FROM pv_d FULL OUTER JOIN pe ON pv_d.g = pe.g WHERE pv_d.v = 1", 0, "pd.v=1"},
        // The null-supplying side: rejected NULLs make the join inner and the
        // condition goes in; IS NULL keeps the join outer and the condition
        // outside; an ON condition stays in ON.
        {"SELECT pe.id, pv_d.v FROM pe LEFT OUTER JOIN pv_d ON pe.g = pv_d.g WHERE pv_d.v = 1", 0, "pd.v=1"},
        {"SELECT pe.id, pv_d.v FROM pe LEFT OUTER JOIN pv_d ON pe.g = pv_d.g WHERE pv_d.v IS NULL", 1, nullptr},
        {"SELECT pe.id, pv_d.v FROM pe LEFT OUTER JOIN pv_d ON pe.g = pv_d.g AND pv_d.v = 1", 1, nullptr},
        {"SELECT pe.id, pv_g.n FROM pe LEFT OUTER JOIN pv_g ON pe.g = pv_g.g WHERE pv_g.g IS NULL", 1, nullptr},
        {"SELECT pe.id, pv_d.v FROM pv_d FULL OUTER JOIN pe ON pe.g = pv_d.g WHERE pv_d.v IS NULL", 1, nullptr},
        // Two derived tables, each with its own condition.
        {"SELECT x.g, y.g FROM (SELECT DISTINCT pd.g, pd.v FROM pd) x, (SELECT pe.g, count(*) AS n FROM pe GROUP BY "
         "pe.g) y WHERE x.g = y.g AND x.v = 1 AND y.g < 3",
         0, "wherepe.g<3"},
        // A grouped outer block: HAVING on a grouped value reaches the body.
        {"SELECT pv_d.g, count(*) FROM pv_d GROUP BY pv_d.g HAVING pv_d.g > 1", 0, "frompdwherepd.g>1"},
        // Nested derived tables: through both bodies.
        {"SELECT d.w FROM (SELECT DISTINCT e.g, e.v + 1 AS w FROM (SELECT pd.g, pd.v FROM pd UNION SELECT pe.g, "
         "pe.w FROM pe) e) d WHERE d.w = 2",
         0, "frompewherepe.w+1=2"},
        // In subqueries: the correlated equality stays, the rest goes in.
        {"SELECT pe.id FROM pe WHERE EXISTS (SELECT 1 FROM pv_d WHERE pv_d.g = pe.g AND pv_d.v = 1)", 0,
         "frompdwherepd.v=1"},
        {"SELECT pe.id FROM pe WHERE pe.w IN (SELECT pv_u.v FROM pv_u WHERE pv_u.g = 1)", 0, "wherepe.g=1"},
        // DISTINCT over the key goes in the join rewrites and the body
        // merges, taking what was pushed into it along.
        {"SELECT d.id FROM (SELECT DISTINCT pd.id, pd.g FROM pd) d WHERE d.g = 1 AND d.id > 2", 0, nullptr},
        // A set operation that orders its rows keeps the condition outside.
        {"SELECT d.g FROM (SELECT pd.g FROM pd UNION SELECT pe.g FROM pe ORDER BY 1) d WHERE d.g = 2", 1,
         nullptr},
        // What must stay outside: an aggregate, a subquery item, a
        // concatenation (not mapped), a plain column with the derived one.
        {"SELECT pv_g.g FROM pv_g WHERE pv_g.n > 2", 1, nullptr},
        {"SELECT d.g FROM (SELECT DISTINCT pd.g, (SELECT max(pe.w) FROM pe) AS m FROM pd) d WHERE d.m > 2", 1,
         nullptr},
        {"SELECT d.g FROM (SELECT DISTINCT pd.g, pd.s || 'x' AS t FROM pd) d WHERE d.t = 'xx'", 1, nullptr},
        // Arms whose types differ from the result's: each arm would compare
        // in its own type (here integer division against the result's
        // numeric one).
        {"SELECT d.x FROM (SELECT pd.v AS x FROM pd UNION ALL SELECT 1.5 FROM pe) d WHERE d.x / 2 = 0.5", 1,
         nullptr},
        // A window over the body: filtering first would change its ranks.
        {"SELECT d.g, d.r FROM (SELECT pd.g, rank() OVER (ORDER BY pd.v) AS r FROM pd) d WHERE d.g = 1", 1,
         nullptr},
    };
    for (const Case &c : cases) {
        const Rewritten w = same_rows(c.sql);
        EXPECT_EQ(w.left, c.left) << c.sql << "\n  rewritten: " << w.sql;
        if (c.inside != nullptr) {
            EXPECT_NE(squeeze(w.sql).find(c.inside), std::string::npos) << c.sql << "\n  rewritten: " << w.sql;
        }
    }
}

}  // namespace annotation_test


namespace annotation_test {

// What the printer cannot show (a WITH reference prints by its name, a
// kept row limit in this dialect, rand has no twin there), seen on the
// tree: each reference to a WITH entry has a body of its own and only the
// filtered one takes the condition; a row limit keeps the WHERE above it;
// a call whose value changes from call to call is never pushed nor pushed
// over.
TEST_F(DerivedPushdownOracle, ShapesTheTreeKeeps) {
    struct Case {
        const char *sql;
        const char *has;      // the tree holds this
        const char *has_not;  // ... and not this (null: nothing)
    };
    const Case cases[] = {
        {"WITH c AS (SELECT DISTINCT g, v FROM pd) SELECT x.g, y.v FROM c x, c y WHERE x.g = y.g AND x.v = 1",
         "EQ(^(pd.v{r2 t0", "EQ(^(pd.v{r4 t0"},
        {"SELECT d.g FROM (SELECT TOP 3 pd.g, pd.v FROM pd ORDER BY pd.id) d WHERE d.v = 1",
         "WHERE [EQ(d.v", "PLACED"},
        {"SELECT d.g FROM (SELECT DISTINCT pd.g, pd.v FROM pd ORDER BY pd.g) d WHERE d.v = 1", "WHERE [EQ(d.v",
         "PLACED"},
        {"SELECT d.g FROM (SELECT DISTINCT pd.g, rand() AS r FROM pd) d WHERE d.r < 2", "PLACED[[LT(d.r",
         "FROM pd#r2 t0 PLACED"},
        {"SELECT d.g FROM (SELECT DISTINCT pd.g FROM pd) d WHERE d.g < rand() + 5", "PLACED[[LT(d.g",
         "FROM pd#r2 t0 PLACED"},
        {"SELECT d.g FROM (SELECT DISTINCT pd.g FROM pd) d WHERE d.g < abs(0 - 5)", "FROM pd#r2 t0 PLACED[[LT(",
         "(g) PLACED"},
    };
    for (const Case &c : cases) {
        const Outcome o = run(c.sql);
        ASSERT_TRUE(o.rewritten) << c.sql << ": error " << o.error;
        for (const std::string &p : o.problems) ADD_FAILURE() << c.sql << ": " << p;
        EXPECT_NE(o.tree_after.find(c.has), std::string::npos) << c.sql << "\n  tree: " << o.tree_after;
        if (c.has_not != nullptr) {
            EXPECT_EQ(o.tree_after.find(c.has_not), std::string::npos) << c.sql << "\n  tree: " << o.tree_after;
        }
    }
}

}  // namespace annotation_test

namespace annotation_test {
namespace {

// Random queries over one or two derived tables (DISTINCT, grouped, with
// HAVING, UNION, UNION ALL, INTERSECT, EXCEPT, arithmetic items, nested)
// and a base table, under comma, inner, LEFT, RIGHT and FULL joins, with
// WHERE conjuncts on the derived columns (comparisons, IS NULL, OR, IN,
// arithmetic, COALESCE) and join conditions between the inputs.
class DerivedMaker {
public:
    explicit DerivedMaker(uint32_t seed) : rng_(seed) {}
    std::string query() {
        const int derived = 1 + int(rng_() % 2);
        std::vector<std::string> names;
        std::string from;
        chain_ = 0;
        for (int i = 0; i < derived; i++) {
            const std::string name = "d" + std::to_string(i);
            const std::string item = "(" + body() + ") " + name;
            if (i == 0) from = item;
            else from += join(names, name, item);
            names.push_back(name);
        }
        if (rng_() % 2 == 0) {
            from += join(names, "b", "pe b");
            names.push_back("b");
        }
        std::vector<std::string> where;
        const unsigned n = 1 + rng_() % 3;
        candidates = 0;
        for (unsigned i = 0; i < n; i++) where.push_back(condition(names));
        std::string text = "SELECT " + column_of(names[0]) + ", " + column_of(names.back()) + " FROM " + from;
        for (size_t i = 0; i < where.size(); i++) text += (i == 0 ? " WHERE " : " AND ") + where[i];
        return text;
    }

private:
    // Each body has the output columns a and b.
    std::string body() {
        switch (rng_() % 9) {
        case 0: return "SELECT DISTINCT pd.g AS a, pd.v AS b FROM pd";
        case 1: return "SELECT pd.g AS a, count(*) AS b FROM pd GROUP BY pd.g";
        case 2: return "SELECT pd.g AS a, max(pd.v) AS b FROM pd WHERE pd.id > 1 GROUP BY pd.g HAVING count(*) > 1";
        case 3: return "SELECT pd.g AS a, pd.v AS b FROM pd UNION SELECT pe.g, pe.w FROM pe";
        case 4: return "SELECT pd.g AS a, pd.v AS b FROM pd UNION ALL SELECT pe.w, pe.g FROM pe";
        case 5: return "SELECT pd.g AS a, pd.v AS b FROM pd INTERSECT SELECT pe.g, pe.w FROM pe";
        case 6: return "SELECT pd.g AS a, pd.v AS b FROM pd EXCEPT SELECT pe.g, pe.w FROM pe";
        case 7: return "SELECT DISTINCT pd.g + 1 AS a, pd.v * 2 AS b FROM pd WHERE pd.s IS NOT NULL";
        default: return "SELECT DISTINCT e.a, e.b - 1 AS b FROM (SELECT pd.v AS a, pd.g AS b FROM pd UNION SELECT pe.g, "
                        "pe.id FROM pe) e";
        }
    }
    std::string column_of(const std::string &name) {
        if (name == "b") return rng_() % 2 == 0 ? "b.g" : "b.w";
        return name + (rng_() % 2 == 0 ? ".a" : ".b");
    }
    // An ON condition names only tables of its own join (the comma binds
    // loosest).
    std::string join(const std::vector<std::string> &names, const std::string &me, const std::string &item) {
        const std::string other = names[chain_ + rng_() % (names.size() - chain_)];
        const std::string on = " ON " + column_of(other) + " = " + column_of(me);
        switch (rng_() % 5) {
        case 0: chain_ = names.size(); return ", " + item;
        case 1: return " JOIN " + item + on;
        case 2: return " LEFT OUTER JOIN " + item + on;
        case 3: return " RIGHT OUTER JOIN " + item + on;
        default: return " FULL OUTER JOIN " + item + on;
        }
    }
    std::string condition(const std::vector<std::string> &names) {
        const std::string r = names[rng_() % names.size()];
        const std::string c = column_of(r);
        const std::string k = std::to_string(rng_() % 4);
        const unsigned kind = rng_() % 9;
        if (r != "b" && kind != 8) candidates++;
        switch (kind) {
        case 0: return c + " = " + k;
        case 1: return c + " > " + k;
        case 2: return c + " IS NULL";
        case 3: return c + " IS NOT NULL";
        case 4: return "(" + c + " = " + k + " OR " + column_of(r) + " IS NULL)";
        case 5: return c + " IN (1, " + k + ")";
        case 6: return c + " + " + column_of(r) + " > " + k;
        case 7: return "COALESCE(" + c + ", 0) = " + k;
        default: return c + " = " + column_of(names[rng_() % names.size()]);
        }
    }
    std::mt19937 rng_;
    size_t chain_ = 0;

public:
    // Conditions of the last query on one derived table alone.
    int candidates = 0;
};

}  // namespace

// The generated queries keep their rows, pass the placement check walk,
// and a good part of their conditions go into the bodies.
TEST_F(DerivedPushdownOracle, GeneratedQueriesKeepTheirRows) {
    DerivedMaker maker(20261218);
    const int count = getenv("ORV_LONG_RUN") != nullptr ? 3000 : 200;
    int candidates = 0, left = 0;
    for (int i = 0; i < count; i++) {
        const std::string text = maker.query();
        const Rewritten w = same_rows(text);
        candidates += maker.candidates;
        left += w.left;
        if (HasFailure()) break;
    }
    printf("conditions on one derived table: %d, left outside: %d\n", candidates, left);
    EXPECT_LT(left, candidates / 2);
}

}  // namespace annotation_test

namespace annotation_test {

// Conditions pushed in are folded where they land, and one copied into a
// body before the join rewrites and moved there after them is there once.
TEST_F(DerivedPushdownOracle, PushedConditionsAreFoldedAndKeptOnce) {
    struct Case {
        const char *sql;
        const char *has;
        const char *has_not;
        const char *once;  // appears exactly once (null: nothing)
    };
    const Case cases[] = {
        {"SELECT d.g, d.n FROM (SELECT pd.g, 1 AS k, count(*) AS n FROM pd GROUP BY pd.g) d WHERE d.k = 1",
         "frompdgroupby", "1=1", nullptr},
        {"SELECT d.g, d.n FROM (SELECT pd.g, 1 AS k, count(*) AS n FROM pd GROUP BY pd.g) d WHERE d.k = 2",
         "frompdwhere1=0groupby", "1=2", nullptr},
        {"SELECT pv_d.g, pe.id FROM pv_d, pe WHERE pv_d.g = 1 AND pe.g = pv_d.g", "frompdwhere", nullptr,
         "pd.g=1"},
        {"SELECT pv_u.g, pe.id FROM pv_u JOIN pe ON pe.g = pv_u.g WHERE pv_u.g = 2", "frompewherepe.gisnotnullandpe.g=2", nullptr,
         "pd.g=2"},
    };
    for (const Case &c : cases) {
        const Rewritten w = same_rows(c.sql);
        const std::string s = squeeze(w.sql);
        EXPECT_NE(s.find(c.has), std::string::npos) << c.sql << "\n  rewritten: " << w.sql;
        if (c.has_not != nullptr) {
            EXPECT_EQ(s.find(c.has_not), std::string::npos) << c.sql << "\n  rewritten: " << w.sql;
        }
        if (c.once != nullptr) {
            const size_t first = s.find(c.once);
            EXPECT_NE(first, std::string::npos) << c.sql << "\n  rewritten: " << w.sql;
            if (first != std::string::npos) {
                EXPECT_EQ(s.find(c.once, first + 1), std::string::npos) << c.sql << "\n  rewritten: " << w.sql;
            }
        }
    }
}

}  // namespace annotation_test

namespace annotation_test {

// Before the join rewrites (the first record of trace stage 1): an
// equality on a derived table is copied into its body and stays outside
// for the rewrites, anything else is moved in.
TEST_F(DerivedPushdownOracle, EqualitiesAreCopiedBeforeTheJoinRewrites) {
    const char *sql = "SELECT pv_d.g, pe.id FROM pv_d, pe WHERE pv_d.g = 1 AND pv_d.v > 0 AND pe.g = pv_d.g";
    std::vector<DiagTraceRecord> records;
    in_session(db, [&](Session &s) {
        DiagStatementTracer tracer;
        tracer.SetEventLevel(TRACE_EVENT_REWRITTEN_STATEMENT, true);
        tracer.SetRewriteCapture(1);
        s.c->statement_tracer = &tracer;
        pa_ParseStatus status;
        a_parsed_statement *p = ps_parse_statement_ex(conn_current(), sql, strlen(sql), 0, nullptr, PS_DIALECT_ANY, 0,
                                                      &status);
        ASSERT_NE(p, nullptr);
        a_statement_tables *tables = nullptr;
        EXPECT_TRUE(ps_annotate_statement(conn_current(), p, 0, &tables));
        EXPECT_TRUE(ps_semantic_pass(conn_current(), p, 0, tables)) << err_current_index();
        records = tracer.Records();
        s.c->statement_tracer = nullptr;
        err_clear();
        ps_release_tables(tables);
        ps_parse_free(p);
    });
    const DiagTraceRecord *first = nullptr;
    for (const DiagTraceRecord &r : records)
        if (r.stage == 1 && first == nullptr) first = &r;
    ASSERT_NE(first, nullptr);
    const std::string text = squeeze(first->text);
    const size_t body_end = text.find(")aspv_d");
    ASSERT_NE(body_end, std::string::npos) << first->text;
    const std::string body = text.substr(0, body_end), outside = text.substr(body_end);
    EXPECT_NE(body.find("pd.g=1"), std::string::npos) << first->text;
    EXPECT_NE(body.find("pd.v>0"), std::string::npos) << first->text;
    EXPECT_NE(outside.find("pv_d.g=1"), std::string::npos) << first->text;
    EXPECT_EQ(outside.find("pv_d.v>0"), std::string::npos) << first->text;
    same_rows(sql);
}

}  // namespace annotation_test
