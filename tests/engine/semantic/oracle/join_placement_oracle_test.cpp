// The join rewrites against PostgreSQL: four small tables with NULLs,
// duplicates and foreign keys (jb.k and jc.k refer to ja.id, jd.k to jb.id),
// made alike in the scratch database and in a private PostgreSQL cluster.
//
// - A table of cases and queries generated from a fixed seed (two to four
//   tables under comma, inner, LEFT, RIGHT and FULL joins, WHERE on either
//   side with IS NULL, OR and concatenation, GROUP BY with HAVING) run as
//   written and as the printout of the rewritten tree: the row multisets
//   are equal. What PostgreSQL cannot run (KEY joins, JOIN without ON,
//   *= and =*) is compared with a reference form written out.
// - After the rewrite every placed conjunct sits at the lowest node where
//   CanPlaceAt holds and never inside the null-supplying input of a join
//   that stays outer (a check walk over every query).
// - The shapes the rewrites leave and the errors they raise.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "engine/catalog/index_def.h"
#include "engine/diag/statement_trace.h"
#include "engine/ddl/options.h"
#include "engine/parser/parser.h"
#include "engine/parser/unparser.h"
#include "engine/request/connection.h"
#include "engine/semantic/join_passes.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/placement.h"
#include "engine/semantic/scope_links.h"
#include "tests/engine/annotation/annotate_fixture.h"
#include "tests/engine/semantic/oracle/factory_check.h"
#include "tests/engine/semantic/oracle/pg_oracle.h"
#include "tests/engine/semantic/oracle/placement_check.h"
#include "tests/engine/semantic/oracle/statement_text.h"
#include "utils/streams/ut_stream.h"

namespace annotation_test {
namespace {

using namespace join_tree;

}  // namespace

class JoinPlacementOracle : public Annotate {
protected:
    static std::unique_ptr<pg_oracle::Cluster> pg;

    static void SetUpTestSuite() {
        ScratchDatabase::SetUpTestSuite();
        in_session(db, [&](Session &s) {
            int status = 0;
            TableDef *have = sem_resolve_table(nullptr, "ja", &status);
            if (have != nullptr) {
                have->Release();
                return;
            }
            err_clear();
            s.begin();
            auto table = [&](const char *name) {
                make_table(s, name,
                           {{"id", D_INT, 0, false}, {"k", D_INT, 0, true}, {"v", D_INT, 0, true},
                            {"s", D_VARCHAR, 10, true}},
                           {{std::string(name) + "_pk", INDEX_KIND_PRIMARY, 0, {{1, true, 0}}}});
            };
            for (const char *n : {"ja", "jb", "jc", "jd", "je"}) table(n);
            auto key = [&](const char *child, const char *parent, const char *role, uint32_t column) {
                TableDef *p = sem_resolve_table(nullptr, parent, &status);
                TableDef *c = sem_resolve_table(nullptr, child, &status);
                ASSERT_NE(p, nullptr);
                ASSERT_NE(c, nullptr);
                a_new_index fk;
                fk.name = role;
                fk.kind = INDEX_KIND_FOREIGN;
                fk.columns = {{column, true, 1}};
                fk.primary_table_id = p->table_id;
                fk.primary_index_id = 0;
                EXPECT_NE(ddl_create_index(c, fk), nullptr) << role << " " << err_current_index();
                p->Release();
                c->Release();
            };
            key("jb", "ja", "jb_ja", 2);
            key("jc", "ja", "jc_ja", 2);
            key("jd", "jb", "jd_jb", 2);
            // je has two keys towards ja: a KEY JOIN of the two is ambiguous,
            // unless a key is named after the table.
            key("je", "ja", "je_one", 2);
            key("je", "ja", "je_two", 3);
            // jr's CHECK constraint and jq's publication condition read the
            // row's own ROWID.
            make_table(s, "jr", {{"id", D_INT, 0, false}, {"v", D_INT, 0, true}}, {});
            add_check(s, "jr", "jr_row", "check (rowid(jr) > 0)");
            make_table(s, "jq", {{"id", D_INT, 0, false}, {"v", D_INT, 0, true}}, {});
            add_articles("jq", {{4, "rowid(jq) > 0", nullptr}});
            EXPECT_FALSE(err_pending()) << err_current_index();
            ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
        });
        if (pg == nullptr) {
            pg = std::make_unique<pg_oracle::Cluster>();
            ASSERT_TRUE(pg->started()) << "the PostgreSQL cluster did not start in " << pg->dir();
            const char *setup =
                "CREATE TABLE ja (id INT NOT NULL PRIMARY KEY, k INT, v INT, s VARCHAR(10));"
                "CREATE TABLE jb (id INT NOT NULL PRIMARY KEY, k INT REFERENCES ja, v INT, s VARCHAR(10));"
                "CREATE TABLE jc (id INT NOT NULL PRIMARY KEY, k INT REFERENCES ja, v INT, s VARCHAR(10));"
                "CREATE TABLE jd (id INT NOT NULL PRIMARY KEY, k INT REFERENCES jb, v INT, s VARCHAR(10));"
                "CREATE TABLE je (id INT NOT NULL PRIMARY KEY, k INT, v INT, s VARCHAR(10));"
                "INSERT INTO ja VALUES (1, 1, 1, 'x'), (2, NULL, 2, NULL), (3, 3, NULL, 'y'), (4, 1, 1, 'x'),"
                " (5, NULL, NULL, NULL);"
                "INSERT INTO jb VALUES (1, 1, 1, 'x'), (2, 1, NULL, 'y'), (3, NULL, 3, NULL), (4, 4, 1, 'x'),"
                " (5, 2, 2, 'z'), (6, NULL, NULL, 'x');"
                "INSERT INTO jc VALUES (1, 2, 2, NULL), (2, 2, 1, 'x'), (3, NULL, NULL, 'y'), (7, 5, 7, 'x');"
                "INSERT INTO jd VALUES (1, 1, 1, 'x'), (2, 6, NULL, NULL), (3, NULL, 2, 'y'), (4, 1, 1, 'x');"
                "INSERT INTO je VALUES (1, 1, 2, 'x'), (2, NULL, 1, NULL);"
                "SELECT 1";
            const pg_oracle::Result r = pg->Query(setup);
            ASSERT_TRUE(r.ok) << r.error;
        }
    }
    static void TearDownTestSuite() { pg.reset(); }

    struct Rewritten {
        bool ok = false;
        std::string sql;
        int error = 715;
        std::string param;
        std::vector<std::string> problems;  // the placement check's findings
        std::string tree;
    };
    Rewritten rewrite(const std::string &text, const std::function<void(Session &)> &prepare = nullptr) {
        Rewritten w;
        Outcome o = run(text.c_str(), 0, prepare, [&](pa_Statement *st, bool after) {
            if (!after) return;
            w.sql = statement_text(st);
            PlacementWalk walk;
            if (st->record != nullptr) ParseTreeAccept(static_cast<pa_Node *>(st->record), &walk);
            w.problems = walk.problems;
            // The check walk: nothing the expression builder cannot build.
            FactoryCheck check;
            if (st->record != nullptr) ParseTreeAccept(static_cast<pa_Node *>(st->record), &check);
            for (uint32_t type : check.found)
                w.problems.push_back("a node type without a factory is left: " + std::to_string(type));
        });
        w.ok = o.rewritten;
        w.error = o.error;
        w.param = o.param;
        w.tree = o.tree_after;
        for (const std::string &p : o.problems) ADD_FAILURE() << text << ": " << p;
        return w;
    }
    // The rewrite's printout gives the rows of the reference (the text
    // itself unless given), and the placement check finds nothing.
    void same_rows(const std::string &text, const char *reference = nullptr,
                   const std::function<void(Session &)> &prepare = nullptr) {
        const Rewritten w = rewrite(text, prepare);
        ASSERT_TRUE(w.ok) << text << ": error " << w.error << " " << w.param;
        for (const std::string &p : w.problems) ADD_FAILURE() << text << ": " << p << "\n  rewritten: " << w.sql;
        const std::string ref = reference != nullptr ? reference : text;
        const pg_oracle::Result a = pg->Query(ref), b = pg->Query(w.sql);
        ASSERT_TRUE(a.ok) << ref << ": " << a.error;
        ASSERT_TRUE(b.ok) << w.sql << ": " << b.error << "\n  from: " << text;
        EXPECT_EQ(a.rows, b.rows) << text << "\n  rewritten: " << w.sql;
    }
    static std::string squeeze(const std::string &text) {
        std::string s;
        for (char ch : text)
            if (ch != ' ') s += char(tolower(static_cast<unsigned char>(ch)));
        return s;
    }
    static void allow_old_joins(Session &s) { opt_set(&s.c->options, OPT_KSQL_OUTER_JOINS, 1u); }
};

std::unique_ptr<pg_oracle::Cluster> JoinPlacementOracle::pg;

// Hand-picked statements: outer joins filtered on either side, IS NULL,
// OR, FULL joins, nested joins, derived tables, subqueries, grouping, and
// the forms only this dialect has against their written-out references.
TEST_F(JoinPlacementOracle, CasesKeepTheirRows) {
    struct Case {
        const char *sql;
        const char *reference;  // null: the text itself runs in PostgreSQL
    };
    const Case cases[] = {
        {"SELECT ja.id, jb.id FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k WHERE jb.v = 1", nullptr},
        {"SELECT ja.id, jb.id FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k WHERE jb.v IS NULL", nullptr},
        {"SELECT ja.id, jb.id FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k WHERE jb.v = 1 OR jb.s = 'z'", nullptr},
        {"SELECT ja.id, jb.id FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k WHERE jb.v = 1 OR ja.v = 2", nullptr},
        {"SELECT ja.id, jb.id FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k WHERE ja.v = 1", nullptr},
        {"SELECT ja.id, jb.id FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k AND jb.v = 1 WHERE ja.s = 'x'", nullptr},
        {"SELECT ja.id, jb.id FROM ja RIGHT OUTER JOIN jb ON ja.id = jb.k WHERE ja.v > 0", nullptr},
        {"SELECT ja.id, jb.id FROM ja RIGHT OUTER JOIN jb ON ja.id = jb.k WHERE jb.v > 0", nullptr},
        {"SELECT ja.id, jb.id FROM ja FULL OUTER JOIN jb ON ja.id = jb.k WHERE ja.v > 0", nullptr},
        {"SELECT ja.id, jb.id FROM ja FULL OUTER JOIN jb ON ja.id = jb.k WHERE jb.v > 0", nullptr},
        {"SELECT ja.id, jb.id FROM ja FULL OUTER JOIN jb ON ja.id = jb.k WHERE ja.v > 0 AND jb.v > 0", nullptr},
        {"SELECT ja.id, jb.id FROM ja FULL OUTER JOIN jb ON ja.id = jb.k WHERE ja.v IS NULL", nullptr},
        // FULL joins made LEFT or RIGHT with ON conjuncts over the
        // null-supplying input alone.
        {"SELECT ja.id, jb.id FROM ja FULL OUTER JOIN jb ON jb.v > 0 AND ja.id = jb.k WHERE ja.v > 0", nullptr},
        {"SELECT ja.id, jb.id FROM ja FULL OUTER JOIN jb ON ja.s = 'x' AND ja.id = jb.k WHERE jb.v > 0", nullptr},
        {"SELECT ja.id, jb.id, jc.id FROM ja FULL OUTER JOIN (jb JOIN jc ON jb.k = jc.k) ON jc.v > 0 AND ja.id = jb.k "
         "WHERE ja.v > 0",
         nullptr},
        {"SELECT ja.id, jb.id, jd.id FROM ja FULL OUTER JOIN (jb LEFT OUTER JOIN jd ON jb.id = jd.k) "
         "ON jd.v IS NULL AND ja.id = jb.k WHERE ja.v > 0",
         nullptr},
        {"SELECT ja.id, jb.id, jd.id FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k LEFT OUTER JOIN jd ON jb.id = jd.k "
         "WHERE jd.v = 1",
         nullptr},
        {"SELECT ja.id, jb.id, jd.id FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k LEFT OUTER JOIN jd ON jb.id = jd.k "
         "WHERE jd.v IS NULL AND ja.v = 1",
         nullptr},
        {"SELECT ja.id, jb.id, jc.id FROM ja LEFT OUTER JOIN (jb JOIN jc ON jb.v = jc.v) ON ja.id = jb.k", nullptr},
        {"SELECT ja.id, jb.id, jc.id FROM ja LEFT OUTER JOIN (jb JOIN jc ON jb.v = jc.v) ON ja.id = jb.k "
         "WHERE jc.s = 'x'",
         nullptr},
        {"SELECT ja.id, jb.id, jc.id FROM ja, jb LEFT OUTER JOIN jc ON jb.v = jc.v WHERE ja.id = jb.k AND jc.id > 1",
         nullptr},
        {"SELECT ja.id, jc.id FROM ja CROSS JOIN jc WHERE ja.k = jc.k", nullptr},
        // The anti-join: jb is unique on its ON equality, but the IS NULL test
        // placed on the join reads it, so the join stays.
        {"SELECT ja.id FROM ja LEFT OUTER JOIN jb ON jb.id = ja.k WHERE jb.id IS NULL", nullptr},
        {"SELECT jb.id FROM ja RIGHT OUTER JOIN jb ON ja.id = jb.k WHERE ja.id IS NULL", nullptr},
        {"SELECT ja.id, jb.id FROM ja JOIN jb ON ja.id = jb.k AND jb.v = 1 WHERE ja.s IS NULL OR ja.v = 1", nullptr},
        {"SELECT d.id, jb.id FROM (SELECT ja.id, ja.v + 1 AS w FROM ja) AS d LEFT OUTER JOIN jb ON d.id = jb.k "
         "WHERE d.w = 2",
         nullptr},
        {"SELECT ja.id FROM ja WHERE EXISTS (SELECT 1 FROM jb LEFT OUTER JOIN jd ON jb.id = jd.k "
         "WHERE jb.k = ja.id AND jd.v = 1)",
         nullptr},
        {"SELECT jb.k, COUNT(*) FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k WHERE jb.v IS NOT NULL GROUP BY jb.k "
         "HAVING COUNT(*) > 0",
         nullptr},
        {"SELECT ja.s, COUNT(jb.id) FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k GROUP BY ja.s HAVING ja.s IS NULL "
         "OR ja.s = 'x'",
         nullptr},
        // NATURAL joins run as written; KEY joins and JOIN without ON
        // against their ON written out.
        {"SELECT ja.id, jb.id FROM ja NATURAL JOIN jb", nullptr},
        {"SELECT ja.id, jb.id FROM ja NATURAL LEFT OUTER JOIN jb", nullptr},
        {"SELECT ja.id, jb.id FROM ja KEY JOIN jb", "SELECT ja.id, jb.id FROM ja JOIN jb ON ja.id = jb.k"},
        {"SELECT ja.id, jb.id FROM ja JOIN jb", "SELECT ja.id, jb.id FROM ja JOIN jb ON ja.id = jb.k"},
        {"SELECT ja.id, jb.id FROM jb KEY RIGHT OUTER JOIN ja",
         "SELECT ja.id, jb.id FROM jb RIGHT OUTER JOIN ja ON jb.k = ja.id"},
        {"SELECT ja.id, jb.id, jd.id FROM ja KEY LEFT OUTER JOIN jb KEY LEFT OUTER JOIN jd",
         "SELECT ja.id, jb.id, jd.id FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k LEFT OUTER JOIN jd ON jb.id = jd.k"},
        {"SELECT ja.id, jb.id FROM ja KEY LEFT OUTER JOIN jb WHERE jb.v = 1",
         "SELECT ja.id, jb.id FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k WHERE jb.v = 1"},
        // KEY joins with derived tables: the key of the body's table, over
        // the columns the derived table gives (aliased, renamed, nested).
        {"SELECT ja.id, q.id FROM ja KEY JOIN (SELECT jb.id, jb.k FROM jb WHERE jb.v IS NOT NULL) AS q",
         "SELECT ja.id, q.id FROM ja JOIN (SELECT jb.id, jb.k FROM jb WHERE jb.v IS NOT NULL) AS q ON ja.id = q.k"},
        {"SELECT p.x, jb.id FROM (SELECT ja.id AS x, ja.v FROM ja) AS p KEY LEFT OUTER JOIN jb",
         "SELECT p.x, jb.id FROM (SELECT ja.id AS x, ja.v FROM ja) AS p LEFT OUTER JOIN jb ON p.x = jb.k"},
        {"SELECT q.a, q.b FROM jd KEY RIGHT OUTER JOIN (SELECT jb.id, jb.v FROM jb) AS q (a, b)",
         "SELECT q.a, q.b FROM jd RIGHT OUTER JOIN (SELECT jb.id, jb.v FROM jb) AS q (a, b) ON jd.k = q.a"},
        {"SELECT ja.id, r.id FROM ja KEY JOIN (SELECT q.id, q.k FROM (SELECT jc.id, jc.k FROM jc) AS q) AS r",
         "SELECT ja.id, r.id FROM ja JOIN (SELECT q.id, q.k FROM (SELECT jc.id, jc.k FROM jc) AS q) AS r "
         "ON ja.id = r.k"},
    };
    for (const Case &c : cases) {
        same_rows(c.sql, c.reference);
        if (HasFailure()) break;
    }
}

// *= and =* in WHERE, against their LEFT joins written out.
TEST_F(JoinPlacementOracle, OldStyleOuterJoinsKeepTheirRows) {
    struct Case {
        const char *sql, *reference;
    };
    const Case cases[] = {
        {"SELECT ja.id, jb.id FROM ja, jb WHERE ja.id *= jb.k",
         "SELECT ja.id, jb.id FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k"},
        {"SELECT ja.id, jb.id FROM ja, jb WHERE jb.k =* ja.id",
         "SELECT ja.id, jb.id FROM ja LEFT OUTER JOIN jb ON jb.k = ja.id"},
        {"SELECT ja.id, jb.id FROM ja, jb WHERE ja.id *= jb.k AND jb.v = 1",
         "SELECT ja.id, jb.id FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k AND jb.v = 1"},
        {"SELECT ja.id, jb.id, jc.id FROM jb, ja, jc WHERE ja.id *= jb.k AND jc.k = ja.id",
         "SELECT ja.id, jb.id, jc.id FROM ja CROSS JOIN jc LEFT OUTER JOIN jb ON ja.id = jb.k WHERE jc.k = ja.id"},
        {"SELECT ja.id, jb.id FROM ja, jb WHERE ja.id *= jb.k AND (jb.v = 1 OR ja.v = 1)",
         "SELECT ja.id, jb.id FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k WHERE jb.v = 1 OR ja.v = 1"},
        // Two tables null-supplying for one, each with its own conditions.
        {"SELECT ja.id, jb.id, jc.id FROM jc, jb, ja WHERE ja.id *= jb.k AND jc.v IS NULL AND ja.id *= jc.k "
         "AND jb.s LIKE 'x%' AND ja.v > 0",
         "SELECT ja.id, jb.id, jc.id FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k AND jb.s LIKE 'x%' "
         "LEFT OUTER JOIN jc ON ja.id = jc.k AND jc.v IS NULL WHERE ja.v > 0"},
        // Subqueries that read the null-supplying table go with it.
        {"SELECT ja.id, jb.id FROM ja, jb WHERE jb.k =* ja.id AND jb.v IN (SELECT jc.v FROM jc WHERE jc.k = jb.k)",
         "SELECT ja.id, jb.id FROM ja LEFT OUTER JOIN jb ON jb.k = ja.id AND jb.v IN "
         "(SELECT jc.v FROM jc WHERE jc.k = jb.k)"},
        {"SELECT ja.id, jb.id FROM ja, jb WHERE ja.id *= jb.k AND jb.v < (SELECT MAX(jc.v) FROM jc)",
         "SELECT ja.id, jb.id FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k AND jb.v < (SELECT MAX(jc.v) FROM jc)"},
        // A condition under CASE stays where it is.
        {"SELECT ja.id, jb.id FROM ja, jb WHERE ja.id *= jb.k AND CASE WHEN jb.v = 1 THEN 1 ELSE 0 END = 0",
         "SELECT ja.id, jb.id FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k WHERE CASE WHEN jb.v = 1 THEN 1 ELSE 0 END = 0"},
    };
    for (const Case &c : cases) {
        same_rows(c.sql, c.reference, allow_old_joins);
        if (HasFailure()) break;
    }
}

namespace {

// Random FROM trees of two to four of the tables under comma, inner, LEFT,
// RIGHT and FULL joins, each ON naming tables of its own join; WHERE
// conjuncts on either side with IS NULL, OR and concatenation; sometimes
// grouped with HAVING.
class JoinMaker {
public:
    explicit JoinMaker(uint32_t seed) : rng_(seed) {}
    std::string query() {
        static const char *const names[] = {"ja", "jb", "jc", "jd", "je"};
        std::vector<std::string> refs;
        const int count = 2 + int(rng_() % 3);
        std::string from;
        size_t chain = 0;
        for (int i = 0; i < count; i++) {
            const std::string r = std::string(names[rng_() % 5]) + " r" + std::to_string(i);
            const std::string me = "r" + std::to_string(i);
            if (i == 0) {
                from = r;
            } else {
                const unsigned style = rng_() % 5;
                if (style == 0) {
                    from += ", " + r;
                    chain = refs.size();
                } else {
                    static const char *const joins[] = {"", " JOIN ", " LEFT OUTER JOIN ", " RIGHT OUTER JOIN ",
                                                        " FULL OUTER JOIN "};
                    const std::string other = refs[chain + rng_() % (refs.size() - chain)];
                    std::string on = other + "." + column() + " = " + me + "." + column();
                    if (rng_() % 3 == 0) on += " AND " + me + "." + column() + " IS NOT NULL";
                    from += joins[style] + r + " ON " + on;
                }
            }
            refs.push_back(me);
        }
        std::vector<std::string> where;
        const unsigned conjuncts = rng_() % 4;
        for (unsigned i = 0; i < conjuncts; i++) where.push_back(condition(refs));
        const bool grouped = rng_() % 4 == 0;
        std::string text;
        const std::string a = refs[rng_() % refs.size()], b = refs[rng_() % refs.size()];
        if (grouped) {
            text = "SELECT " + a + ".v, COUNT(*), MAX(" + b + ".id) FROM " + from;
        } else {
            text = "SELECT " + a + ".id, " + b + ".v, " + refs.back() + ".id FROM " + from;
        }
        for (size_t i = 0; i < where.size(); i++) text += (i == 0 ? " WHERE " : " AND ") + where[i];
        if (grouped) {
            text += " GROUP BY " + a + ".v";
            if (rng_() % 2 == 0) text += " HAVING COUNT(*) > " + std::to_string(rng_() % 2) + " OR " + a + ".v IS NULL";
        }
        return text;
    }

private:
    std::string column() {
        static const char *const cols[] = {"id", "k", "v"};
        return cols[rng_() % 3];
    }
    std::string condition(const std::vector<std::string> &refs) {
        const std::string r = refs[rng_() % refs.size()];
        const std::string o = refs[rng_() % refs.size()];
        switch (rng_() % 6) {
        case 0: return r + "." + column() + " = " + std::to_string(rng_() % 4);
        case 1: return r + "." + column() + " IS NULL";
        case 2: return r + "." + column() + " IS NOT NULL";
        case 3: return "(" + r + "." + column() + " = " + std::to_string(rng_() % 3) + " OR " + o + "." + column() +
                       " > " + std::to_string(rng_() % 3) + ")";
        case 4: return r + "." + column() + " = " + o + "." + column();
        default: return "COALESCE(" + r + ".s, '') || 'x' = 'xx'";
        }
    }
    std::mt19937 rng_;
};

}  // namespace

TEST_F(JoinPlacementOracle, GeneratedJoinsKeepTheirRows) {
    JoinMaker maker(20261218);
    for (int i = 0; i < 250; i++) {
        same_rows(maker.query());
        if (HasFailure()) break;
    }
}

// The shapes the rewrites leave, as printed.
TEST_F(JoinPlacementOracle, RewrittenShapes) {
    struct Case {
        const char *sql;
        const char *has;      // the squeezed printout holds this
        const char *has_not;  // ... and not this (null: nothing)
    };
    const Case cases[] = {
        // KEY JOIN builds the key's equality and becomes JOIN ... ON.
        {"SELECT ja.id FROM ja KEY JOIN jb", "jb.k", "keyjoin"},
        // A plain JOIN without ON is a KEY JOIN.
        {"SELECT jb.id FROM jb JOIN jd", "jd.k", nullptr},
        // A LEFT JOIN filtered in WHERE on its null-supplying side is a comma
        // join; filtered by IS NULL it stays outer.
        {"SELECT ja.id FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k WHERE jb.v = 1", "fromja,jb", "leftouter"},
        {"SELECT ja.id FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k WHERE jb.v IS NULL", "leftouterjoin", nullptr},
        // Concatenation keeps the other operand over a NULL: no rejection.
        {"SELECT ja.id FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k WHERE jb.s || 'x' = 'x'", "leftouterjoin", nullptr},
        // FULL becomes LEFT, RIGHT or a comma join.
        {"SELECT ja.id FROM ja FULL OUTER JOIN jb ON ja.id = jb.k WHERE ja.v > 0", "leftouterjoin", "full"},
        {"SELECT ja.id FROM ja FULL OUTER JOIN jb ON ja.id = jb.k WHERE jb.v > 0", "rightouterjoin", "full"},
        {"SELECT ja.id FROM ja FULL OUTER JOIN jb ON ja.id = jb.k WHERE ja.v > 0 AND jb.v > 0", "fromja,jb", "join"},
        // A condition on the preserved side alone stays in WHERE's place.
        {"SELECT ja.id FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k WHERE ja.v = 1", "leftouterjoin", nullptr},
        // A FULL join made LEFT or RIGHT: its ON conjuncts over the
        // null-supplying input alone pass through that input and come back
        // after the others, with what the input gathered.
        {"SELECT ja.id FROM ja FULL OUTER JOIN jb ON jb.v > 0 AND ja.id = jb.k WHERE ja.v > 0",
         "leftouterjoinjbonja.id=jb.kandjb.v>0", "full"},
        {"SELECT ja.id FROM ja FULL OUTER JOIN jb ON ja.s = 'x' AND ja.id = jb.k WHERE jb.v > 0",
         "rightouterjoinjbonja.id=jb.kandja.s='x'", "full"},
        {"SELECT ja.id FROM ja FULL OUTER JOIN (jb JOIN jc ON jb.k = jc.k) ON jc.v > 0 AND ja.id = jb.k "
         "WHERE ja.v > 0",
         "leftouterjoin(jbcrossjoinjc)onja.id=jb.kandjc.v>0andjb.k=jc.k", "full"},
        // A NATURAL join's common columns.
        {"SELECT ja.id FROM ja NATURAL JOIN jb", "ja.id=jb.idandja.k=jb.kandja.v=jb.vandja.s=jb.s", nullptr},
    };
    for (const Case &c : cases) {
        const Rewritten w = rewrite(c.sql);
        ASSERT_TRUE(w.ok) << c.sql << ": " << w.error;
        const std::string s = squeeze(w.sql);
        EXPECT_NE(s.find(squeeze(c.has)), std::string::npos) << c.sql << "\n  rewritten: " << w.sql;
        if (c.has_not != nullptr) {
            EXPECT_EQ(s.find(squeeze(c.has_not)), std::string::npos) << c.sql << "\n  rewritten: " << w.sql;
        }
        for (const std::string &p : w.problems) ADD_FAILURE() << c.sql << ": " << p;
    }
    // *= becomes a LEFT join.
    const Rewritten old = rewrite("SELECT ja.id FROM ja, jb WHERE ja.id *= jb.k", allow_old_joins);
    ASSERT_TRUE(old.ok) << old.error;
    EXPECT_NE(squeeze(old.sql).find("leftouterjoinjbonja.id=jb.k"), std::string::npos) << old.sql;
}

// The errors of the join rewrites, with the name each one carries.
TEST_F(JoinPlacementOracle, JoinRewriteErrors) {
    struct Case {
        const char *sql;
        bool oldJoins;
        int error;
        const char *param;
    };
    const Case cases[] = {
        // Two keys towards one table, neither named after it.
        {"SELECT ja.id FROM ja KEY JOIN je", false, 643, "ja"},
        // Both sides name one table under one correlation name.
        {"SELECT ja.id FROM ja KEY JOIN ja", false, 653, "ja"},
        // No key between the two.
        {"SELECT jb.id FROM jb KEY JOIN jc", false, 644, "jb"},
        {"SELECT ja.id FROM ja NATURAL JOIN (SELECT jb.id AS z FROM jb) AS q", false, 644, "ja"},
        // A grouped derived table cannot take part in a KEY join.
        {"SELECT ja.id FROM ja KEY JOIN (SELECT jb.k FROM jb GROUP BY jb.k) AS q", false, 644, "ja"},
        // A derived table that does not give the key's column.
        {"SELECT ja.id FROM ja KEY JOIN (SELECT jb.id, jb.k + 0 AS k FROM jb) AS q", false, 644, "ja"},
        {"SELECT q.k FROM (SELECT jb.k FROM jb GROUP BY jb.k) AS q KEY JOIN (ja JOIN jc ON ja.id = jc.k)", false,
         254, "q"},
        // An ON condition naming a table outside its join.
        {"SELECT ja.id FROM ja JOIN jb ON ja.id = jb.k, jc JOIN jd ON ja.id = jd.k", false, 304, "ja"},
        {"SELECT ja.id FROM ja, jb LEFT OUTER JOIN jc ON ja.id = jc.k", false, 304, "ja"},
        // Old-style outer joins: not allowed, conflicting partners, in ON, in
        // HAVING or the select list, mixed with JOIN syntax.
        {"SELECT ja.id FROM ja, jb WHERE ja.id *= jb.k", false, 50, ""},
        {"SELECT ja.id FROM ja, jb, jc WHERE ja.id *= jb.k AND jc.id *= jb.k", true, 654, "jc"},
        {"SELECT ja.id FROM ja, jb WHERE ja.id *= ja.k", true, 654, "ja"},
        // An operand over two tables, or a condition on the null-supplying
        // table that names a third one.
        {"SELECT ja.id FROM ja, jb, jc WHERE ja.id + jc.id *= jb.k", true, 441, ""},
        {"SELECT ja.id FROM ja, jb, jc WHERE ja.id *= jb.k AND jb.v = jc.v", true, 441, ""},
        {"SELECT ja.id FROM ja JOIN jb ON ja.id *= jb.k", true, 440, ""},
        {"SELECT ja.id FROM ja JOIN jb ON ja.id = jb.k, jc WHERE ja.id *= jc.k", true, 440, ""},
        {"SELECT ja.v FROM ja, jb GROUP BY ja.v HAVING ja.v *= 1", true, 440, ""},
    };
    for (const Case &c : cases) {
        const Rewritten w = rewrite(c.sql, c.oldJoins ? std::function<void(Session &)>(allow_old_joins) : nullptr);
        EXPECT_FALSE(w.ok) << c.sql << "\n  rewritten: " << w.sql;
        EXPECT_EQ(w.error, c.error) << c.sql;
        if (c.param[0] != '\0') {
            EXPECT_EQ(w.param, c.param) << c.sql;
        }
    }
}

// The statement as traced after join-type normalisation (stage 2), the
// old-style outer-join conversion (stage 11) and placement (stage 1).
TEST_F(JoinPlacementOracle, TracedStagesShowEachRewrite) {
    struct Case {
        const char *sql;
        int stage;
        const char *has;      // squeezed, in the first record of the stage
        const char *has_not;  // ... and not this (null: nothing)
    };
    const Case cases[] = {
        {"SELECT ja.id FROM ja KEY JOIN jb", 2, "joinjbonja.id=jb.k", "key"},
        {"SELECT jb.id FROM jb JOIN jd", 2, "jb.id=jd.k", nullptr},
        {"SELECT ja.id FROM ja CROSS JOIN jb", 2, "fromja,jb", "cross"},
        {"SELECT ja.id FROM ja, jb WHERE ja.id *= jb.k", 11, "fromjaleftouterjoinjbonja.id=jb.k", "*="},
        {"SELECT ja.id FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k WHERE jb.v = 1", 1, "fromja,jb", "outer"},
        {"SELECT ja.id FROM ja FULL OUTER JOIN jb ON ja.id = jb.k WHERE ja.v > 0", 1, "leftouterjoin", "full"},
        {"SELECT ja.id FROM ja FULL OUTER JOIN jb ON ja.id = jb.k WHERE jb.v > 0", 1, "rightouterjoin", "full"},
    };
    for (const Case &c : cases) {
        std::vector<DiagTraceRecord> records;
        in_session(db, [&](Session &s) {
            allow_old_joins(s);
            DiagStatementTracer tracer;
            tracer.SetEventLevel(TRACE_EVENT_REWRITTEN_STATEMENT, true);
            tracer.SetRewriteCapture(1);
            s.c->statement_tracer = &tracer;
            pa_ParseStatus status;
            a_parsed_statement *p =
                ps_parse_statement_ex(conn_current(), c.sql, strlen(c.sql), 0, nullptr, PS_DIALECT_ANY, 0, &status);
            ASSERT_NE(p, nullptr) << c.sql;
            a_statement_tables *tables = nullptr;
            EXPECT_TRUE(ps_annotate_statement(conn_current(), p, 0, &tables)) << c.sql;
            EXPECT_TRUE(ps_semantic_pass(conn_current(), p, 0, tables)) << c.sql << ": " << err_current_index();
            records = tracer.Records();
            s.c->statement_tracer = nullptr;
            err_clear();
            ps_release_tables(tables);
            ps_parse_free(p);
        });
        const DiagTraceRecord *found = nullptr;
        for (const DiagTraceRecord &r : records)
            if (r.stage == c.stage && found == nullptr) found = &r;
        ASSERT_NE(found, nullptr) << c.sql << ": no record of stage " << c.stage;
        const std::string text = squeeze(found->text);
        EXPECT_NE(text.find(c.has), std::string::npos) << c.sql << "\n  stage " << c.stage << ": " << found->text;
        if (c.has_not != nullptr) {
            EXPECT_EQ(text.find(c.has_not), std::string::npos) << c.sql << "\n  stage " << c.stage << ": " << found->text;
        }
    }
}

namespace {

class TableRefs : public ParseTreeBaseVisitor {
public:
    TableRefs() : ParseTreeBaseVisitor(0) {}
    std::vector<pa_TableName *> found;
    void VisitNode(pa_Node *n) override {
        if (n->type == E_TABLE_NAME) found.push_back(static_cast<pa_TableName *>(n));
        ParseTreeVisitChildren(n, this);
    }
};

}  // namespace

// The outer-join marks on the table references: both inputs of a FULL
// join supply NULLs; a LEFT join's preserved table is its condition table;
// a join made inner marks nothing; in a DISTINCT block a table read only
// outside the select list is marked so.
TEST_F(JoinPlacementOracle, OuterJoinMarks) {
    struct Case {
        const char *sql;
        const char *table;
        uint32_t set, clear;
    };
    const Case cases[] = {
        {"SELECT ja.id FROM ja FULL OUTER JOIN jb ON ja.id = jb.k", "ja", PA_TREF_NULL_SUPPLYING, 0},
        {"SELECT ja.id FROM ja FULL OUTER JOIN jb ON ja.id = jb.k", "jb", PA_TREF_NULL_SUPPLYING, 0},
        {"SELECT ja.id, jb.v FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k", "jb", PA_TREF_NULL_SUPPLYING,
         PA_TREF_CONDITION_SET},
        {"SELECT ja.id, jb.v FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k", "ja", PA_TREF_CONDITION_SET,
         PA_TREF_NULL_SUPPLYING},
        {"SELECT ja.id, jb.v FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k WHERE jb.v = 1", "jb", 0,
         PA_TREF_NULL_SUPPLYING},
        {"SELECT DISTINCT ja.id FROM ja, jb WHERE ja.k = jb.v", "jb", PA_TREF_OUTSIDE_SELECT, 0},
        {"SELECT DISTINCT ja.id FROM ja, jb WHERE ja.k = jb.v", "ja", 0, PA_TREF_OUTSIDE_SELECT},
    };
    for (const Case &c : cases) {
        uint32_t flags = 0;
        bool seen = false;
        Outcome o = run(c.sql, 0, nullptr, [&](pa_Statement *st, bool after) {
            if (!after || st->record == nullptr) return;
            TableRefs refs;
            ParseTreeAccept(static_cast<pa_Node *>(st->record), &refs);
            for (pa_TableName *t : refs.found)
                if (t->table_name != nullptr && strcmp(t->table_name, c.table) == 0) {
                    flags = t->ref_flags;
                    seen = true;
                }
        });
        ASSERT_TRUE(o.rewritten) << c.sql << ": " << o.error;
        ASSERT_TRUE(seen) << c.sql;
        EXPECT_EQ(flags & c.set, c.set) << c.sql << " " << c.table;
        EXPECT_EQ(flags & c.clear, 0u) << c.sql << " " << c.table;
    }
}

namespace {

class OuterJoins : public ParseTreeBaseVisitor {
public:
    OuterJoins() : ParseTreeBaseVisitor(0) {}
    std::vector<pa_Join *> found;
    void VisitNode(pa_Node *n) override {
        if (n->type == E_LEFT_JOIN || n->type == E_RIGHT_JOIN || n->type == E_FULL_OUTER_JOIN)
            found.push_back(static_cast<pa_Join *>(n));
        ParseTreeVisitChildren(n, this);
    }
};

// The names of the references a set holds, in bit order.
std::string set_names(const void *set) {
    const SemTableSet *s = static_cast<const SemTableSet *>(set);
    if (s == nullptr) return "-";
    std::string out;
    for (int32_t b = TableSetNext(s, -1); b >= 0; b = TableSetNext(s, b)) {
        const pa_TableName *t = TableOfBit(s, uint32_t(b));
        out += (out.empty() ? "" : ",") + std::string(t != nullptr && t->table_name != nullptr ? t->table_name : "?");
    }
    return out;
}

}  // namespace

// Each outer join that stays keeps its table sets: the null-supplying
// tables (both inputs of a FULL join) and the tables its condition reads
// besides them (a FULL join's right input); references of an outer block
// are not the join's.
TEST_F(JoinPlacementOracle, OuterJoinsKeepTheirTableSets) {
    struct Case {
        const char *sql;
        const char *nullSupplying, *condition;
    };
    const Case cases[] = {
        {"SELECT ja.id, jb.v FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k", "jb", "ja"},
        {"SELECT ja.id, jb.v FROM ja RIGHT OUTER JOIN jb ON ja.id = jb.k", "ja", "jb"},
        {"SELECT ja.id, jb.v FROM ja FULL OUTER JOIN jb ON ja.id = jb.k", "ja,jb", "jb"},
        {"SELECT ja.id FROM ja, jc LEFT OUTER JOIN jb ON jc.k = jb.k", "jb", "jc"},
        {"SELECT ja.id FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k LEFT OUTER JOIN jd ON jb.id = jd.k", "jd", "jb"},
        {"SELECT jc.id, (SELECT MAX(jb.v) FROM ja LEFT OUTER JOIN jb ON jb.k = jc.k) FROM jc", "jb", ""},
    };
    for (const Case &c : cases) {
        std::string n, k;
        Outcome o = run(c.sql, 0, nullptr, [&](pa_Statement *st, bool after) {
            if (!after || st->record == nullptr) return;
            OuterJoins joins;
            ParseTreeAccept(static_cast<pa_Node *>(st->record), &joins);
            ASSERT_FALSE(joins.found.empty()) << c.sql;
            // The outermost join of the first block that has one.
            n = set_names(joins.found.front()->null_supplying_tables);
            k = set_names(joins.found.front()->condition_tables);
        });
        ASSERT_TRUE(o.rewritten) << c.sql << ": " << o.error;
        EXPECT_EQ(n, c.nullSupplying) << c.sql;
        EXPECT_EQ(k, c.condition) << c.sql;
    }
    // A block whose sets would not fit in one heap piece is 244.
    Outcome o = run("SELECT ja.id FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k", 0, nullptr,
                    [&](pa_Statement *st, bool after) {
                        if (!after || st->record == nullptr) return;
                        pa_Select *s = static_cast<pa_Select *>(st->record);
                        pa_TableName *t = static_cast<pa_TableName *>(s->table_refs->item);
                        const int32_t saved = t->ref_no;
                        t->ref_no = 1 << 24;
                        AnnotationContext context;
                        EXPECT_EQ(TableSetSize(&context, s), 0u);
                        EXPECT_EQ(err_current_index(), 244);
                        err_clear();
                        t->ref_no = saved;
                        EXPECT_GT(TableSetSize(&context, s), 1u);
                    });
    EXPECT_TRUE(o.rewritten) << o.error;
}

// One table named twice under one name in a grouped block or an UPDATE:
// the one reference left is the FROM root, linked under the grouping block
// (or the statement) that holds it, every FROM node under its parent, and
// the rows those of the query naming the table once.
TEST_F(JoinPlacementOracle, SameTableReferenceHangsUnderItsHolder) {
    struct Case {
        const char *sql;
        const char *reference;  // null: not a query
    };
    const Case cases[] = {
        {"SELECT ja.v, COUNT(*) FROM ja, ja WHERE ja.k > 0 GROUP BY ja.v",
         "SELECT ja.v, COUNT(*) FROM ja WHERE ja.k > 0 GROUP BY ja.v"},
        {"SELECT ja.v, COUNT(jb.id) FROM ja, jb, ja WHERE ja.id = jb.k GROUP BY ja.v",
         "SELECT ja.v, COUNT(jb.id) FROM ja, jb WHERE ja.id = jb.k GROUP BY ja.v"},
        {"SELECT ja.v, COUNT(*) FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k, ja GROUP BY ja.v",
         "SELECT ja.v, COUNT(*) FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k GROUP BY ja.v"},
        {"SELECT ja.id FROM ja, ja WHERE ja.v = 1", "SELECT ja.id FROM ja WHERE ja.v = 1"},
        {"UPDATE ja SET v = 1 FROM ja, ja WHERE ja.id = 1", nullptr},
    };
    for (const Case &c : cases) {
        std::vector<std::string> problems;
        std::string sql;
        Outcome o = run(c.sql, 0, nullptr, [&](pa_Statement *st, bool after) {
            if (!after || st->record == nullptr) return;
            sql = statement_text(st);
            pa_Node *block = static_cast<pa_Node *>(st->record);
            pa_Node *holder = block;
            if (block->type == E_SELECT && static_cast<pa_Block *>(block)->input != nullptr &&
                static_cast<pa_Block *>(block)->input->type == E_GROUP)
                holder = static_cast<pa_Block *>(block)->input;
            pa_Node *root = static_cast<pa_Block *>(holder)->input;
            if (GetEnclosingNode(root) != holder) problems.push_back("the FROM root hangs under another node");
            std::vector<pa_Node *> todo = {root};
            while (!todo.empty()) {
                pa_Node *n = todo.back();
                todo.pop_back();
                if (n == nullptr || !is_join(n)) continue;
                for (pa_Node *in : {left_of(n), right_of(n)}) {
                    if (GetEnclosingNode(in) != n) problems.push_back("a join input hangs under another node");
                    todo.push_back(in);
                }
            }
        });
        ASSERT_TRUE(o.rewritten) << c.sql << ": " << o.error << " " << o.param;
        for (const std::string &p : problems) ADD_FAILURE() << c.sql << ": " << p << "\n  " << o.tree_after;
        for (const std::string &p : o.problems) ADD_FAILURE() << c.sql << ": " << p;
        if (c.reference != nullptr) {
            const pg_oracle::Result a = pg->Query(c.reference), b = pg->Query(sql);
            ASSERT_TRUE(a.ok) << c.reference << ": " << a.error;
            ASSERT_TRUE(b.ok) << sql << ": " << b.error;
            EXPECT_EQ(a.rows, b.rows) << c.sql << "\n  rewritten: " << sql;
        }
    }
}

// A subquery goes only where its tables' location is: with jd on a remote
// server of its own, a comparison with a subquery over jd stays above a
// FROM tree of local tables; over local jd it goes to ja.
TEST_F(JoinPlacementOracle, SubqueriesStayWithTheirLocation) {
    const char *sql = "SELECT ja.id, jb.id FROM ja, jb WHERE ja.id = jb.k AND ja.v > (SELECT MAX(jd.v) FROM jd)";
    const std::string onJa = "ja#r1 t0 PLACED[[GT(ja.v";
    const Rewritten local = rewrite(sql);
    ASSERT_TRUE(local.ok) << local.error;
    EXPECT_NE(local.tree.find(onJa), std::string::npos) << local.tree;
    auto server = [](int32_t id) {
        return [id](Session &) {
            int status = 0;
            TableDef *jd = sem_resolve_table(nullptr, "jd", &status);
            ASSERT_NE(jd, nullptr);
            jd->remote_server_id = id;
            jd->Release();
        };
    };
    const Rewritten remote = rewrite(sql, server(7));
    in_session(db, server(0));
    ASSERT_TRUE(remote.ok) << remote.error;
    EXPECT_EQ(remote.tree.find(onJa), std::string::npos) << remote.tree;
    EXPECT_NE(remote.tree.find("WHERE [GT(ja.v"), std::string::npos) << remote.tree;
    for (const std::string &p : remote.problems) ADD_FAILURE() << p;
    const pg_oracle::Result a = pg->Query(sql), b = pg->Query(remote.sql);
    ASSERT_TRUE(a.ok && b.ok) << a.error << b.error;
    EXPECT_EQ(a.rows, b.rows) << remote.sql;
}

// The placement's questions over a rewritten tree: which references a
// join's null-supplying input holds (at the join, not at one below it),
// and the columns an expression reads (a subquery's own columns left out,
// its outer references kept; equivalent ones once unless asked).
TEST_F(JoinPlacementOracle, ColumnAndNullSupplyingQuestions) {
    const char *sql = "SELECT ja.id, (SELECT MAX(jd.v) FROM jd WHERE jd.k = ja.k AND jd.v > ja.k) FROM ja "
                      "LEFT OUTER JOIN (jb JOIN jc ON jb.v = jc.v) ON ja.id = jb.k";
    bool seen = false;
    Outcome o = run(sql, 0, nullptr, [&](pa_Statement *st, bool after) {
        if (!after || st->record == nullptr) return;
        seen = true;
        pa_Select *s = static_cast<pa_Select *>(st->record);
        pa_Node *root = s->input;
        ASSERT_NE(root, nullptr);
        ASSERT_EQ(root->type, uint32_t(E_LEFT_JOIN));
        pa_Node *inner = right_of(root);
        ASSERT_TRUE(is_join(inner));
        auto ref = [&](const char *name) -> pa_Node * {
            for (pa_List *l = s->table_refs; l != nullptr; l = l->next) {
                pa_TableName *t = static_cast<pa_TableName *>(l->item);
                if (t->table_name != nullptr && strcmp(t->table_name, name) == 0) return t;
            }
            return nullptr;
        };
        EXPECT_EQ(IsNullSupplied(ref("jb"), root), 1);
        EXPECT_EQ(IsNullSupplied(ref("jc"), root), 1);
        EXPECT_EQ(IsNullSupplied(ref("jb"), inner), 0);
        EXPECT_EQ(IsNullSupplied(ref("ja"), root), 0);
        pa_Node *item = static_cast<pa_Node *>(s->select_list->next->item);
        AnnotationContext c;
        c.heap = st;
        auto names = [](pa_List *l) {
            std::string out;
            for (; l != nullptr; l = l->next) {
                const pa_ColumnRef *col = static_cast<const pa_ColumnRef *>(l->item);
                const pa_TableName *t = col->table != nullptr && col->table->type == E_TABLE_NAME
                                            ? static_cast<const pa_TableName *>(col->table)
                                            : nullptr;
                out += std::string(out.empty() ? "" : ",") +
                       (t != nullptr && t->table_name != nullptr ? t->table_name : "?") + "." +
                       (col->name != nullptr ? col->name : "?");
            }
            return out;
        };
        pa_List *all = CollectColumnRefs(&c, item, nullptr, true, 0, nullptr);
        EXPECT_EQ(names(all), "ja.k,ja.k");
        pa_List *once = CollectColumnRefs(&c, item, nullptr, false, 0, nullptr);
        EXPECT_EQ(names(once), "ja.k");
        // Only the references of a subtree that holds none of them.
        EXPECT_EQ(CollectColumnRefs(&c, item, nullptr, true, 0, inner), nullptr);
        // Of the ON conditions (the inner join's gathered there too), the
        // columns of the null-supplying input only.
        pa_List *on = nullptr;
        for (pa_List *l = static_cast<pa_Join *>(root)->on_list; l != nullptr; l = l->next)
            on = CollectColumnRefs(&c, static_cast<pa_Node *>(l->item), on, true, 0, inner);
        EXPECT_EQ(names(on), "jb.k,jc.v,jb.v");
        FreeList(all, false);
        FreeList(once, false);
        FreeList(on, false);
    });
    ASSERT_TRUE(o.rewritten) << o.error;
    EXPECT_TRUE(seen);
}

// UPDATE and DELETE place their WHERE conjuncts in their FROM tree as a
// SELECT block does (the target alone without a FROM clause), and the
// printer shows them where they sit. Without a FROM clause the printout
// runs in PostgreSQL as it stands and leaves the table as the original
// does; with one, the rows its FROM tree and conditions select (the
// target's ids) are those of a SELECT written over the same FROM tree.
TEST_F(JoinPlacementOracle, UpdateAndDeletePlaceTheirConditions) {
    struct Case {
        const char *sql;
        const char *has;        // squeezed, the printout holds this
        const char *placedOn;   // the tree holds this placed list (null: nothing)
    };
    const Case cases[] = {
        {"DELETE FROM jd WHERE jd.v = 1", "deletefromjdwherejd.v=1", "jd#r1 t0 TARGET PLACED[[EQ(jd.v"},
        {"DELETE FROM jc WHERE jc.k IS NULL OR jc.v > 1", "where(jc.kisnullorjc.v>1)", "TARGET PLACED[[OR("},
        {"UPDATE ja SET v = 9 WHERE ja.k IS NULL AND ja.s = 'x'", "whereja.kisnullandja.s='x'",
         "TARGET PLACED[[IS_NULL("},
        {"DELETE FROM jc WHERE EXISTS (SELECT 1 FROM jb LEFT OUTER JOIN jd ON jb.id = jd.k WHERE jb.k = jc.k "
         "AND jd.v = 1)",
         "fromjb,jd", nullptr},
    };
    auto table_after = [&](const std::string &change) {
        return pg->Query("BEGIN;" + change +
                         ";SELECT 'a', id, k, v, s FROM ja UNION ALL SELECT 'c', id, k, v, s FROM jc UNION ALL "
                         "SELECT 'd', id, k, v, s FROM jd;ROLLBACK");
    };
    for (const Case &c : cases) {
        const Rewritten w = rewrite(c.sql);
        ASSERT_TRUE(w.ok) << c.sql << ": error " << w.error << " " << w.param;
        for (const std::string &p : w.problems) ADD_FAILURE() << c.sql << ": " << p << "\n  rewritten: " << w.sql;
        EXPECT_NE(squeeze(w.sql).find(c.has), std::string::npos) << c.sql << "\n  rewritten: " << w.sql << "\n  tree: " << w.tree;
        if (c.placedOn != nullptr) {
            EXPECT_NE(w.tree.find(c.placedOn), std::string::npos) << c.sql << "\n  tree: " << w.tree;
        }
        // PostgreSQL names SET targets without a qualifier.
        std::string runnable = std::regex_replace(w.sql, std::regex("(set|,) *[a-z_]+\\.([a-z_]+) *="), "$1 $2 =");
        const pg_oracle::Result a = table_after(c.sql), b = table_after(runnable);
        ASSERT_TRUE(a.ok) << c.sql << ": " << a.error;
        ASSERT_TRUE(b.ok) << runnable << ": " << b.error;
        EXPECT_EQ(a.rows, b.rows) << c.sql << "\n  rewritten: " << runnable;
    }
    struct FromCase {
        const char *sql;
        const char *reference;  // a SELECT of the target's ids over the same FROM tree
        const char *has;        // squeezed, the printout holds this
        const char *target = "ja";
    };
    const FromCase fromCases[] = {
        // A subquery flattened into a join gives the statement a FROM tree.
        {"DELETE FROM jd WHERE jd.k IN (SELECT jb.id FROM jb WHERE jb.v = 1)",
         "SELECT jd.id FROM jd WHERE jd.k IN (SELECT jb.id FROM jb WHERE jb.v = 1)", "fromjb,jdwhere", "jd"},
        {"DELETE ja FROM ja, jb WHERE ja.id = jb.k AND jb.v = 1",
         "SELECT ja.id FROM ja, jb WHERE ja.id = jb.k AND jb.v = 1", "fromja,jbwhere"},
        {"UPDATE ja SET v = jb.v FROM ja, jb WHERE ja.id = jb.k AND ja.s IS NULL",
         "SELECT ja.id FROM ja, jb WHERE ja.id = jb.k AND ja.s IS NULL", "fromja,jbwhere"},
        // Filtered on its null-supplying side the LEFT join is a comma join;
        // by IS NULL it stays outer.
        {"DELETE ja FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k WHERE jb.v = 1",
         "SELECT ja.id FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k WHERE jb.v = 1", "fromja,jbwhere"},
        {"DELETE ja FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k WHERE jb.v IS NULL AND ja.v = 1",
         "SELECT ja.id FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k WHERE jb.v IS NULL AND ja.v = 1", "leftouterjoin"},
        {"UPDATE ja SET v = 1 FROM ja FULL OUTER JOIN jb ON ja.id = jb.k WHERE ja.v > 0",
         "SELECT ja.id FROM ja FULL OUTER JOIN jb ON ja.id = jb.k WHERE ja.v > 0", "leftouterjoin"},
        {"DELETE ja FROM ja, jb LEFT OUTER JOIN jd ON jb.id = jd.k WHERE ja.id = jb.k AND jd.v = 1",
         "SELECT ja.id FROM ja, jb LEFT OUTER JOIN jd ON jb.id = jd.k WHERE ja.id = jb.k AND jd.v = 1", "jd.v=1"},
        // Old-style outer joins in a FROM list.
        {"DELETE ja FROM jb, ja WHERE ja.id *= jb.k AND jb.v IS NULL AND ja.v = 1",
         "SELECT ja.id FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k AND jb.v IS NULL WHERE ja.v = 1",
         "fromjaleftouterjoinjbon"},
        {"UPDATE jb SET v = 1 FROM ja, jb WHERE jb.k =* ja.id AND jb.s = 'x' AND ja.v IS NOT NULL",
         "SELECT jb.id FROM ja LEFT OUTER JOIN jb ON jb.k = ja.id AND jb.s = 'x' WHERE ja.v IS NOT NULL",
         "fromjaleftouterjoinjbon", "jb"},
    };
    for (const FromCase &c : fromCases) {
        const Rewritten w = rewrite(c.sql, allow_old_joins);
        ASSERT_TRUE(w.ok) << c.sql << ": error " << w.error << " " << w.param;
        for (const std::string &p : w.problems) ADD_FAILURE() << c.sql << ": " << p << "\n  rewritten: " << w.sql;
        const std::string s = squeeze(w.sql);
        EXPECT_NE(s.find(c.has), std::string::npos) << c.sql << "\n  rewritten: " << w.sql;
        // The printout's FROM tree and conditions: what follows its last
        // FROM.
        const size_t from = w.sql.rfind(" from ");
        ASSERT_NE(from, std::string::npos) << w.sql;
        const std::string select = "select " + std::string(c.target) + ".id" + w.sql.substr(from);
        const pg_oracle::Result a = pg->Query(c.reference), b = pg->Query(select);
        ASSERT_TRUE(a.ok) << c.reference << ": " << a.error;
        ASSERT_TRUE(b.ok) << select << ": " << b.error << "\n  from: " << c.sql;
        EXPECT_EQ(a.rows, b.rows) << c.sql << "\n  rewritten: " << w.sql;
    }
}

// ---- grouped queries ---------------------------------------------------------
//
// The grouped-query rewrite and its checks over the same tables: GROUP BY
// expressions, HAVING, aggregates over outer joins with NULLs, ROLLUP and
// CUBE (against the UNION ALL of one GROUP BY per grouping set), the shapes
// the rewrite leaves and the statements it refuses.

namespace {

// The grouping block's lists of a rewritten SELECT block, and what its
// select list reads.
struct GroupedShape {
    bool grouped = false;
    size_t groupItems = 0, aggregates = 0, aliases = 0;
    int selectRefs = 0;         // select-list items that are references into the grouping block
    int havingRefs = 0;         // references into the grouping block reachable from HAVING
    bool groupItemsAliased = true;  // every GROUP BY item an unnamed alias of the grouping block
    bool minMarker = false;     // a null-extension marker computed as min(...) by the grouping block
    bool markerDropped = false; // a nullable_constant left with its value alone
    int below = 0;              // conjuncts below the grouping (its WHERE and the FROM tree's placed lists)
    bool unboundBelow = false;  // a column of such a conjunct bound to no table
    int strayRefs = 0;          // references into the grouping block to an alias off its lists or chain
};

class Columns : public ParseTreeBaseVisitor {
public:
    Columns() : ParseTreeBaseVisitor(0) {}
    bool unbound = false;
    void VisitNode(pa_Node *n) override {
        if (n->type == E_COLUMN && static_cast<pa_ColumnRef *>(n)->table == nullptr &&
            (static_cast<pa_ColumnRef *>(n)->ref_flags & PA_REF_UNRESOLVED) == 0)
            unbound = true;
        ParseTreeVisitChildren(n, this);
    }
};

void count_below(pa_Node *n, GroupedShape *out) {
    if (n == nullptr || (n->type != E_FROM_ITEM && n->type != E_GROUP && !join_tree::is_join(n))) return;
    for (pa_List *l = static_cast<pa_Block *>(n)->predicates; l != nullptr; l = l->next) {
        out->below++;
        Columns cols;
        ParseTreeAccept(static_cast<pa_Node *>(l->item), &cols);
        if (cols.unbound) out->unboundBelow = true;
    }
    if (n->type == E_GROUP) count_below(static_cast<pa_Block *>(n)->input, out);
    if (join_tree::is_join(n)) {
        count_below(join_tree::left_of(n), out);
        count_below(join_tree::right_of(n), out);
    }
}

bool refers_into(const pa_Node *n, const pa_Node *group) {
    if (n == nullptr || n->type != E_ALIAS_REF) return false;
    const pa_Node *t = static_cast<const pa_ColumnRef *>(n)->target;
    return t != nullptr && t->type == E_ALIAS && GetEnclosingNode(t) == group;
}

class GroupRefs : public ParseTreeBaseVisitor {
public:
    explicit GroupRefs(const pa_Group *g) : ParseTreeBaseVisitor(0), group(g) {}
    const pa_Group *group;
    int found = 0;
    int stray = 0;  // the alias is on neither the GROUP BY nor the aggregate list, or not chained to the reference
    void VisitNode(pa_Node *n) override {
        if (refers_into(n, group)) {
            found++;
            const pa_Alias *a = static_cast<const pa_Alias *>(static_cast<pa_ColumnRef *>(n)->target);
            bool chained = false;
            for (const pa_ColumnRef *r = a->first_ref; r != nullptr && !chained; r = r->next_ref) chained = r == n;
            if (!chained || (!ListContains(group->group_list, a) && !ListContains(group->aggregate_list, a))) stray++;
            return;
        }
        ParseTreeVisitChildren(n, this);
    }
};

const char *call_text(const pa_Node *n) {
    if (n == nullptr || (n->type != E_FUNC && n->type != E_USER_FUNC)) return "";
    const pa_Node *name = static_cast<const pa_Call *>(n)->name;
    return name != nullptr && name->type == E_COLUMN && static_cast<const pa_ColumnRef *>(name)->name != nullptr
               ? static_cast<const pa_ColumnRef *>(name)->name
               : "";
}

void shape_of(pa_Select *s, GroupedShape *out) {
    if (s->input == nullptr || s->input->type != E_GROUP) return;
    pa_Group *g = static_cast<pa_Group *>(s->input);
    out->grouped = true;
    out->groupItems = pa_list_length(g->group_list);
    out->aggregates = pa_list_length(g->aggregate_list);
    out->aliases = pa_list_length(g->alias_list);
    for (pa_List *l = g->group_list; l != nullptr; l = l->next) {
        const pa_Node *item = static_cast<const pa_Node *>(l->item);
        if (item == nullptr || item->type != E_ALIAS || GetEnclosingNode(item) != g ||
            static_cast<const pa_Alias *>(item)->alias_name != nullptr || !ListContains(g->alias_list, item))
            out->groupItemsAliased = false;
    }
    for (pa_List *l = g->aggregate_list; l != nullptr; l = l->next) {
        const pa_Node *a = static_cast<const pa_Node *>(l->item);
        if (a != nullptr && a->type == E_ALIAS && strcmp(call_text(static_cast<const pa_Alias *>(a)->expr), "min") == 0)
            out->minMarker = true;
    }
    for (pa_List *l = s->select_list; l != nullptr; l = l->next) {
        pa_Node *item = static_cast<pa_Node *>(l->item);
        if (item != nullptr && item->type == E_ALIAS) item = static_cast<pa_Alias *>(item)->expr;
        if (refers_into(item, g)) out->selectRefs++;
        if (strcmp(call_text(item), "nullable_constant") == 0) {
            const pa_List *args = static_cast<const pa_Call *>(item)->args;
            if (args != nullptr && args->next == nullptr) out->markerDropped = true;
        }
    }
    GroupRefs having(g);
    ParseTreeAcceptList(s->predicates, &having);
    out->havingRefs = having.found;
    GroupRefs all(g);
    ParseTreeAccept(s, &all);
    out->strayRefs = all.stray;
    count_below(g, out);
}

// The first grouped SELECT block of the tree (derived bodies included).
class FirstGrouped : public ParseTreeBaseVisitor {
public:
    FirstGrouped() : ParseTreeBaseVisitor(0) {}
    pa_Select *found = nullptr;
    void VisitNode(pa_Node *n) override {
        if (found != nullptr) return;
        if (n->type == E_SELECT && static_cast<pa_Select *>(n)->input != nullptr &&
            static_cast<pa_Select *>(n)->input->type == E_GROUP) {
            found = static_cast<pa_Select *>(n);
            return;
        }
        ParseTreeVisitChildren(n, this);
    }
};

// Grouped queries from a fixed seed: one to three tables under inner, LEFT,
// RIGHT and FULL joins, GROUP BY one or two expressions (columns, sums,
// COALESCE), aggregates over columns the outer joins may null, HAVING over
// aggregates and grouped values, sometimes ROLLUP or CUBE, sometimes
// DISTINCT or ORDER BY.
class GroupMaker {
public:
    explicit GroupMaker(uint32_t seed) : rng_(seed) {}
    std::string query() {
        static const char *const names[] = {"ja", "jb", "jc", "jd", "je"};
        static const char *const joins[] = {" JOIN ", " LEFT OUTER JOIN ", " RIGHT OUTER JOIN ", " FULL OUTER JOIN "};
        const int count = 1 + int(rng_() % 3);
        std::vector<std::string> refs;
        std::string from;
        for (int i = 0; i < count; i++) {
            const std::string me = "r" + std::to_string(i);
            const std::string r = std::string(names[rng_() % 5]) + " " + me;
            if (i == 0) from = r;
            else
                from += joins[rng_() % 4] + r + " ON " + refs[rng_() % refs.size()] + "." + column() + " = " + me +
                        "." + column();
            refs.push_back(me);
        }
        auto ref = [&] { return refs[rng_() % refs.size()]; };
        std::vector<std::string> keys;
        const int nkeys = 1 + int(rng_() % 2);
        for (int i = 0; i < nkeys; i++) {
            switch (rng_() % 4) {
            case 0: keys.push_back(ref() + ".v"); break;
            case 1: keys.push_back(ref() + ".k + 1"); break;
            case 2: keys.push_back("COALESCE(" + ref() + ".s, '-')"); break;
            default: keys.push_back(ref() + "." + column()); break;
            }
        }
        std::vector<std::string> items = keys;
        static const char *const aggs[] = {"COUNT(*)", "COUNT(%.v)", "SUM(%.v)", "MIN(%.k)", "MAX(%.id)",
                                           "COUNT(%.k)"};
        const int naggs = 1 + int(rng_() % 3);
        std::vector<std::string> used;
        for (int i = 0; i < naggs; i++) {
            std::string a = aggs[rng_() % 6];
            const size_t at = a.find('%');
            if (at != std::string::npos) a.replace(at, 1, ref());
            used.push_back(a);
            items.push_back(a);
        }
        // A grouped value inside an expression, and an aggregate inside one.
        if (rng_() % 3 == 0) items.push_back("CASE WHEN " + keys[0] + " IS NULL THEN 0 ELSE 1 END");
        if (rng_() % 3 == 0) items.push_back(used[0] + " + 1");
        std::string text = rng_() % 8 == 0 ? "SELECT DISTINCT " : "SELECT ";
        for (size_t i = 0; i < items.size(); i++) text += (i > 0 ? ", " : "") + items[i];
        text += " FROM " + from;
        if (rng_() % 3 == 0) text += " WHERE " + ref() + "." + column() + " IS NOT NULL";
        unsigned style = rng_() % 6;
        // Under ROLLUP and CUBE two keys that differ only in their table
        // reference may become one expression when a self join is removed;
        // the printout would then name one grouping column twice, which
        // PostgreSQL reads by value rather than by position: such keys are
        // grouped plainly.
        if (style <= 1 && keys.size() == 2 && unref(keys[0]) == unref(keys[1])) style = 2;
        std::string keylist;
        for (size_t i = 0; i < keys.size(); i++) keylist += (i > 0 ? ", " : "") + keys[i];
        if (style == 0) text += " GROUP BY ROLLUP(" + keylist + ")";
        else if (style == 1) text += " GROUP BY CUBE(" + keylist + ")";
        else text += " GROUP BY " + keylist;
        switch (rng_() % 4) {
        case 0: text += " HAVING " + used[0] + " > " + std::to_string(rng_() % 3); break;
        case 1: text += " HAVING " + keys[0] + " IS NULL OR COUNT(*) > 1"; break;
        case 2: text += " HAVING " + used.back() + " IS NOT NULL AND " + keys.back() + " IS NOT NULL"; break;
        default: break;
        }
        return text;
    }

private:
    std::string column() {
        static const char *const cols[] = {"id", "k", "v"};
        return cols[rng_() % 3];
    }
    // The key with its correlation names (r0, r1, ...) taken out.
    static std::string unref(const std::string &key) {
        std::string out;
        for (size_t i = 0; i < key.size(); i++) {
            if (key[i] == 'r' && i + 1 < key.size() && isdigit(static_cast<unsigned char>(key[i + 1]))) {
                i++;
                continue;
            }
            out += key[i];
        }
        return out;
    }
    std::mt19937 rng_;
};

}  // namespace

// Hand-picked grouped statements, and ROLLUP and CUBE against the UNION ALL
// of one GROUP BY per grouping set.
TEST_F(JoinPlacementOracle, GroupedQueriesKeepTheirRows) {
    struct Case {
        const char *sql;
        const char *reference;  // null: the text itself
    };
    const Case cases[] = {
        {"SELECT ja.v, COUNT(*) FROM ja GROUP BY ja.v", nullptr},
        {"SELECT ja.k + 1, COUNT(*), SUM(ja.v) FROM ja GROUP BY ja.k + 1", nullptr},
        {"SELECT (ja.k + 1) * 2, MAX(ja.id) FROM ja GROUP BY ja.k + 1", nullptr},
        {"SELECT ja.v + 1 AS x, SUM(ja.id) FROM ja GROUP BY x", "SELECT ja.v + 1 AS x, SUM(ja.id) FROM ja GROUP BY ja.v + 1"},
        {"SELECT ja.s, COUNT(*) FROM ja GROUP BY ja.s HAVING COUNT(*) > 1", nullptr},
        {"SELECT ja.s, SUM(ja.v) FROM ja GROUP BY ja.s HAVING SUM(ja.v) > 1 OR ja.s IS NULL", nullptr},
        {"SELECT SUM(ja.v), SUM(ja.v) + 1 FROM ja HAVING SUM(ja.v) > 0", nullptr},
        {"SELECT COUNT(*), MIN(ja.k) FROM ja WHERE ja.v IS NULL", nullptr},
        {"SELECT COUNT(jb.id), COUNT(*), SUM(jb.v) FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k", nullptr},
        {"SELECT ja.id, COUNT(jb.id), MAX(jb.s) FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k GROUP BY ja.id", nullptr},
        {"SELECT jb.v, COUNT(ja.id) FROM ja RIGHT OUTER JOIN jb ON ja.id = jb.k GROUP BY jb.v HAVING COUNT(ja.id) = 0",
         nullptr},
        {"SELECT ja.v, jb.v, COUNT(*) FROM ja FULL OUTER JOIN jb ON ja.id = jb.k GROUP BY ja.v, jb.v", nullptr},
        {"SELECT COALESCE(jb.s, '-'), COUNT(*) FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k GROUP BY COALESCE(jb.s, '-')",
         nullptr},
        {"SELECT ja.v, COUNT(*) FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k WHERE jb.v IS NULL GROUP BY ja.v", nullptr},
        {"SELECT ja.v, COUNT(*) FROM ja GROUP BY ja.v ORDER BY ja.v", nullptr},
        {"SELECT DISTINCT ja.v FROM ja GROUP BY ja.v, ja.k", nullptr},
        // GROUP BY items named twice, read from the select list, HAVING,
        // ORDER BY, a subquery and a derived table's outer block.
        {"SELECT ja.v, COUNT(*) FROM ja GROUP BY ja.v, v", nullptr},
        {"SELECT ja.k + 1, ja.v, COUNT(*) FROM ja GROUP BY ja.k + 1, ja.v, 1 + k HAVING ja.k + 1 > 1 OR "
         "COUNT(*) > 1 ORDER BY 1 + ja.k",
         nullptr},
        {"SELECT ja.v + 1 AS x, SUM(ja.k) FROM ja GROUP BY ja.v + 1, x HAVING ja.v + 1 > 1 OR SUM(ja.k) > 1",
         "SELECT ja.v + 1 AS x, SUM(ja.k) FROM ja GROUP BY ja.v + 1 HAVING ja.v + 1 > 1 OR SUM(ja.k) > 1"},
        {"SELECT ja.v + 1 AS x, SUM(ja.k) FROM ja GROUP BY x, ja.v + 1 ORDER BY x",
         "SELECT ja.v + 1 AS x, SUM(ja.k) FROM ja GROUP BY ja.v + 1 ORDER BY x"},
        {"SELECT ja.v, (SELECT COUNT(*) FROM jb WHERE jb.v = ja.v) FROM ja GROUP BY v, ja.v", nullptr},
        {"SELECT d.v, d.n FROM (SELECT ja.v, COUNT(*) AS n FROM ja GROUP BY v, ja.v) AS d WHERE d.v > 1", nullptr},
        {"SELECT jb.id, d.n FROM jb LEFT OUTER JOIN (SELECT ja.v, COUNT(*) AS n FROM ja GROUP BY ja.v, v) AS d "
         "ON jb.v = d.v",
         nullptr},
        // Grouped derived tables, on the null-supplying side too.
        {"SELECT ja.id, d.n FROM ja LEFT OUTER JOIN (SELECT jb.k, COUNT(*) AS n FROM jb GROUP BY jb.k) AS d "
         "ON ja.id = d.k",
         nullptr},
        {"SELECT ja.id, d.one, d.k FROM ja LEFT OUTER JOIN (SELECT 1 AS one, jb.k FROM jb GROUP BY jb.k) AS d "
         "ON ja.id = d.k",
         nullptr},
        {"SELECT d.k, d.n FROM (SELECT jb.k, COUNT(*) AS n FROM jb GROUP BY jb.k) AS d WHERE d.n > 1", nullptr},
        // Subqueries reading grouped values and outer aggregates.
        {"SELECT ja.v, COUNT(*) FROM ja GROUP BY ja.v HAVING EXISTS (SELECT 1 FROM jb WHERE jb.v = ja.v)", nullptr},
        {"SELECT ja.v, (SELECT COUNT(*) FROM jb WHERE jb.v = ja.v) FROM ja GROUP BY ja.v", nullptr},
        {"SELECT ja.v FROM ja GROUP BY ja.v HAVING EXISTS (SELECT 1 FROM jb WHERE jb.id = MAX(ja.id))", nullptr},
        // ROLLUP and CUBE as one GROUP BY per grouping set.
        {"SELECT ja.k, ja.v, COUNT(*) FROM ja GROUP BY ROLLUP(ja.k, ja.v)",
         "SELECT ja.k, ja.v, COUNT(*) FROM ja GROUP BY ja.k, ja.v UNION ALL "
         "SELECT ja.k, NULL, COUNT(*) FROM ja GROUP BY ja.k UNION ALL SELECT NULL, NULL, COUNT(*) FROM ja"},
        {"SELECT ja.k, ja.v, SUM(ja.id) FROM ja GROUP BY CUBE(ja.k, ja.v)",
         "SELECT ja.k, ja.v, SUM(ja.id) FROM ja GROUP BY ja.k, ja.v UNION ALL "
         "SELECT ja.k, NULL, SUM(ja.id) FROM ja GROUP BY ja.k UNION ALL "
         "SELECT NULL, ja.v, SUM(ja.id) FROM ja GROUP BY ja.v UNION ALL SELECT NULL, NULL, SUM(ja.id) FROM ja"},
        {"SELECT jb.v, COUNT(jb.id) FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k GROUP BY ROLLUP(jb.v) "
         "HAVING COUNT(jb.id) > 0",
         "SELECT jb.v, COUNT(jb.id) FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k GROUP BY jb.v HAVING COUNT(jb.id) > 0 "
         "UNION ALL SELECT NULL, COUNT(jb.id) FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k HAVING COUNT(jb.id) > 0"},
        {"SELECT ja.k + 1, COUNT(*) FROM ja GROUP BY ROLLUP(ja.k + 1)",
         "SELECT ja.k + 1, COUNT(*) FROM ja GROUP BY ja.k + 1 UNION ALL SELECT NULL, COUNT(*) FROM ja"},
        // A NOT NULL column reads NULL in the rows of the sets that leave it
        // out: its IS NULL test in HAVING is not folded away.
        {"SELECT ja.id, COUNT(*) FROM ja GROUP BY ROLLUP(ja.id) HAVING ja.id IS NULL",
         "SELECT NULL, COUNT(*) FROM ja"},
        {"SELECT ja.id, jb.id, COUNT(*) FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k GROUP BY ROLLUP(ja.id, jb.id) "
         "HAVING ja.id IS NOT NULL AND COUNT(*) > 0",
         "SELECT ja.id, jb.id, COUNT(*) FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k GROUP BY ja.id, jb.id UNION ALL "
         "SELECT ja.id, NULL, COUNT(*) FROM ja LEFT OUTER JOIN jb ON ja.id = jb.k GROUP BY ja.id"},
        {"SELECT COALESCE(ja.s, '-'), COUNT(*) FROM ja GROUP BY CUBE(COALESCE(ja.s, '-'))",
         "SELECT COALESCE(ja.s, '-'), COUNT(*) FROM ja GROUP BY COALESCE(ja.s, '-') UNION ALL "
         "SELECT NULL, COUNT(*) FROM ja"},
    };
    for (const Case &c : cases) {
        same_rows(c.sql, c.reference);
        if (HasFailure()) break;
    }
}

TEST_F(JoinPlacementOracle, GeneratedGroupedQueriesKeepTheirRows) {
    GroupMaker maker(20261219);
    const char *longRun = getenv("ORV_LONG_RUN");
    const int count = longRun != nullptr && strcmp(longRun, "1") == 0 ? 5000 : 250;
    for (int i = 0; i < count; i++) {
        same_rows(maker.query());
        if (HasFailure()) break;
    }
}

// What the rewrite leaves: GROUP BY items and aggregates as unnamed aliases
// of the grouping block, read through references; one aggregate-list entry
// for equivalent aggregates; a derived table's null-extension marker
// dropped when its value is grouped, else computed as min(...) below the
// grouping.
TEST_F(JoinPlacementOracle, GroupedRewriteShapes) {
    struct Case {
        const char *sql;
        size_t groupItems, aggregates;
        int selectRefs, havingRefs;
        bool minMarker, markerDropped;
        int below;
    };
    const Case cases[] = {
        {"SELECT ja.v, COUNT(*) FROM ja GROUP BY ja.v", 1, 1, 2, 0, false, false, 0},
        // The HAVING conjunct over the grouped value alone goes below the
        // grouping, written over the value's expression.
        {"SELECT ja.v, SUM(ja.k) FROM ja GROUP BY ja.v HAVING SUM(ja.k) > 1 AND ja.v > 0", 1, 1, 2, 1, false, false,
         1},
        {"SELECT ja.v, SUM(ja.k) FROM ja GROUP BY ja.v HAVING ja.v > 0 OR SUM(ja.k) > 1", 1, 1, 2, 2, false, false,
         0},
        // ... but not under grouping sets, nor without GROUP BY.
        {"SELECT ja.v, SUM(ja.k) FROM ja GROUP BY ROLLUP(ja.v) HAVING ja.v > 0", 1, 1, 2, 1, false, false, 0},
        {"SELECT SUM(ja.k), SUM(ja.k) FROM ja HAVING SUM(ja.k) > 1", 0, 1, 2, 1, false, false, 0},
        // Equivalent conjuncts placed on one node: the last stays.
        {"SELECT ja.v, COUNT(*) FROM ja WHERE ja.k > 1 AND ja.k > 1 GROUP BY ja.v HAVING ja.v = 2 AND ja.v = 2", 1, 1,
         2, 0, false, false, 2},
        {"SELECT ja.k + 1, MAX(ja.v), MIN(ja.v) FROM ja GROUP BY ja.k + 1", 1, 2, 3, 0, false, false, 0},
        {"SELECT ja.k, ja.v, COUNT(*) FROM ja GROUP BY ROLLUP(ja.k, ja.v)", 2, 1, 3, 0, false, false, 0},
        // The derived body's constant item: its marker is the body's row id,
        // computed per group.
        {"SELECT d.one FROM ja LEFT OUTER JOIN (SELECT 1 AS one, jb.k FROM jb GROUP BY jb.k) AS d ON ja.id = d.k", 1,
         1, 1, 0, true, false, 0},
        // A GROUP BY item named twice (qualified and not, through a
        // select-list alias) is grouped once, its readers on the item that
        // stays.
        {"SELECT ja.v, COUNT(*) FROM ja GROUP BY ja.v, v", 1, 1, 2, 0, false, false, 0},
        {"SELECT ja.k + 1, ja.v, COUNT(*) FROM ja GROUP BY ja.k + 1, ja.v, 1 + k HAVING ja.k + 1 > 1 OR "
         "COUNT(*) > 1 ORDER BY 1 + ja.k",
         2, 1, 3, 2, false, false, 0},
        {"SELECT ja.v + 1 AS x, SUM(ja.k) FROM ja GROUP BY ja.v + 1, x HAVING x > 1 OR SUM(ja.k) > 1", 1, 1, 2, 2,
         false, false, 0},
        {"SELECT ja.v, (SELECT COUNT(*) FROM jb WHERE jb.v = ja.v) FROM ja GROUP BY v, ja.v", 1, 0, 1, 0, false,
         false, 0},
        // Grouped by the value itself: no marker left.
        {"SELECT d.c FROM ja LEFT OUTER JOIN (SELECT COALESCE(jb.v, 0) AS c FROM jb GROUP BY COALESCE(jb.v, 0)) AS d "
         "ON ja.id = d.c",
         1, 0, 0, 0, false, true, 0},
    };
    for (const Case &c : cases) {
        GroupedShape shape;
        Outcome o = run(c.sql, 0, nullptr, [&](pa_Statement *st, bool after) {
            if (!after || st->record == nullptr) return;
            FirstGrouped first;
            ParseTreeAccept(static_cast<pa_Node *>(st->record), &first);
            if (first.found != nullptr) shape_of(first.found, &shape);
        });
        ASSERT_TRUE(o.rewritten) << c.sql << ": " << o.error << " " << o.param;
        for (const std::string &p : o.problems) ADD_FAILURE() << c.sql << ": " << p;
        ASSERT_TRUE(shape.grouped) << c.sql;
        EXPECT_EQ(shape.groupItems, c.groupItems) << c.sql << "\n  " << o.tree_after;
        EXPECT_TRUE(shape.groupItemsAliased) << c.sql << "\n  " << o.tree_after;
        EXPECT_EQ(shape.aggregates, c.aggregates) << c.sql << "\n  " << o.tree_after;
        EXPECT_EQ(shape.aliases, c.groupItems + c.aggregates) << c.sql << "\n  " << o.tree_after;
        EXPECT_EQ(shape.selectRefs, c.selectRefs) << c.sql << "\n  " << o.tree_after;
        EXPECT_EQ(shape.havingRefs, c.havingRefs) << c.sql << "\n  " << o.tree_after;
        EXPECT_EQ(shape.minMarker, c.minMarker) << c.sql << "\n  " << o.tree_after;
        EXPECT_EQ(shape.markerDropped, c.markerDropped) << c.sql << "\n  " << o.tree_after;
        EXPECT_EQ(shape.below, c.below) << c.sql << "\n  " << o.tree_after;
        EXPECT_FALSE(shape.unboundBelow) << c.sql << "\n  " << o.tree_after;
        EXPECT_EQ(shape.strayRefs, 0) << c.sql << "\n  " << o.tree_after;
    }
}

// The statements the grouped checks and the rewrite refuse, with the name
// each error carries. PostgreSQL refuses each of the grouped ones too.
TEST_F(JoinPlacementOracle, GroupedQueriesRefused) {
    struct Case {
        const char *sql;
        int error;
        const char *param;
        bool pgRefuses;
    };
    const Case cases[] = {
        // A column used above the grouping without being grouped.
        {"SELECT ja.k FROM ja GROUP BY ja.v", 641, "k", true},
        {"SELECT ja.v, SUM(ja.k) FROM ja GROUP BY ja.v HAVING ja.s > 'a'", 641, "s", true},
        {"SELECT ja.v + ja.k FROM ja GROUP BY ja.v", 641, "k", true},
        {"SELECT COUNT(*), ja.k FROM ja", 641, "k", true},
        {"SELECT ja.v FROM ja GROUP BY ja.v HAVING EXISTS (SELECT 1 FROM jb WHERE jb.v = ja.k)", 641, "k", true},
        {"SELECT ja.v, (SELECT jb.id FROM jb WHERE jb.id = ja.id) FROM ja GROUP BY ja.v", 641, "id", true},
        {"SELECT ja.k, ja.v FROM ja GROUP BY ROLLUP(ja.k)", 641, "v", true},
        // ORDER BY what a grouped or DISTINCT block cannot sort by.
        {"SELECT ja.v FROM ja GROUP BY ja.v ORDER BY ja.k", 274, "k", true},
        {"SELECT DISTINCT ja.v FROM ja ORDER BY ja.k", 274, "k", true},
        {"SELECT DISTINCT ja.v FROM ja ORDER BY COUNT(*)", 274, "", true},
        {"SELECT COUNT(*) FROM ja ORDER BY ja.v", 274, "v", true},
        // Ordinals out of range.
        {"SELECT ja.v FROM ja ORDER BY 2", 638, "", true},
        {"SELECT ja.v FROM ja ORDER BY 0", 638, "", true},
        {"SELECT ja.v FROM ja UNION SELECT jb.v FROM jb ORDER BY 2", 638, "", true},
        // The row-numbering call out of place.
        {"SELECT ja.v FROM ja WHERE NUMBER(*) > 1", 265, "", false},
        {"SELECT NUMBER(*) FROM ja ORDER BY 1", 265, "", false},
        {"SELECT DISTINCT NUMBER(*) FROM ja", 265, "", false},
        {"SELECT ja.v FROM ja ORDER BY NUMBER(*)", 265, "", false},
        // A derived table's numbering reaches the result only through one
        // whole select-list item of a block that numbers its rows.
        {"SELECT d.n FROM (SELECT NUMBER(*) AS n FROM ja) AS d WHERE d.n > 1", 265, "", false},
        {"SELECT d.n + 1 FROM (SELECT NUMBER(*) AS n FROM ja) AS d", 265, "", false},
        {"SELECT d.n, d.n FROM (SELECT NUMBER(*) AS n FROM ja) AS d", 265, "", false},
        {"SELECT DISTINCT d.n FROM (SELECT NUMBER(*) AS n FROM ja) AS d", 265, "", false},
        {"SELECT d.n FROM (SELECT NUMBER(*) AS n FROM ja) AS d ORDER BY 1", 265, "", false},
        {"SELECT d.n FROM (SELECT NUMBER(*) AS n FROM ja) AS d UNION SELECT ja.id FROM ja", 265, "", false},
        {"SELECT jb.id, d.n FROM jb LEFT OUTER JOIN (SELECT NUMBER(*) AS n, ja.id FROM ja) AS d ON d.id = jb.k", 265,
         "", false},
        {"SELECT jb.id, d.n FROM jb NATURAL LEFT OUTER JOIN (SELECT NUMBER(*) AS n, ja.id FROM ja) AS d", 265, "",
         false},
        {"INSERT INTO je (id, v) SELECT d.n, 1 FROM (SELECT NUMBER(*) AS n FROM ja) AS d", 265, "", false},
        // An outer aggregate in a subquery outside the HAVING list and the
        // select list of its block.
        {"SELECT ja.v FROM ja GROUP BY ja.v ORDER BY (SELECT COUNT(*) FROM jb WHERE jb.k = MAX(ja.k))", 267, "MAX",
         false},
        {"SELECT ja.v, (SELECT (SELECT COUNT(*) FROM jc WHERE jc.k = MAX(ja.k)) FROM jb) FROM ja GROUP BY ja.v", 267,
         "MAX", false},
        // ROWID of a table in its own CHECK constraint (jr) or publication
        // condition (jq), wherever the table's expressions are attached.
        {"SELECT jr.v FROM jr", 34, "jr", false},
        {"UPDATE jr SET v = 1", 34, "jr", false},
        {"INSERT INTO jr VALUES (1, 2)", 34, "jr", false},
        {"SELECT jq.v FROM jq", 34, "jq", false},
        {"UPDATE jq SET v = 2", 34, "jq", false},
        // Aggregates where none may stand.
        {"SELECT ja.v FROM ja WHERE COUNT(*) > 1", 640, "", true},
        {"SELECT ja.v FROM ja GROUP BY ja.v HAVING SUM(COUNT(*)) > 1", 634, "", true},
    };
    for (const Case &c : cases) {
        const Rewritten w = rewrite(c.sql);
        EXPECT_FALSE(w.ok) << c.sql << "\n  rewritten: " << w.sql;
        EXPECT_EQ(w.error, c.error) << c.sql;
        if (c.param[0] != '\0') {
            EXPECT_EQ(w.param, c.param) << c.sql;
        }
        if (c.pgRefuses) {
            EXPECT_FALSE(pg->Query(c.sql).ok) << c.sql << ": PostgreSQL runs it";
        }
    }
    // What the same checks accept.
    for (const char *sql : {"SELECT NUMBER(*), ja.v FROM ja", "SELECT ja.v FROM ja GROUP BY ja.v ORDER BY ja.v",
                            "SELECT DISTINCT ja.v FROM ja ORDER BY ja.v", "SELECT ja.v FROM ja ORDER BY 1",
                            "SELECT ja.v FROM ja ORDER BY ja.k", "SELECT DISTINCT ja.v FROM ja WHERE ja.k > 0",
                            "SELECT ja.v, COUNT(*) FROM ja GROUP BY ja.v ORDER BY COUNT(*)",
                            "SELECT ja.v FROM ja GROUP BY ja.v HAVING EXISTS (SELECT 1 FROM jb WHERE jb.v = ja.v)",
                            "SELECT d.n FROM (SELECT NUMBER(*) AS n FROM ja) AS d",
                            "SELECT d.n, jb.id FROM (SELECT NUMBER(*) AS n, ja.id FROM ja) AS d, jb WHERE d.id = jb.k",
                            "SELECT e.m FROM (SELECT d.n AS m FROM (SELECT NUMBER(*) AS n FROM ja) AS d) AS e",
                            "SELECT d.id FROM (SELECT NUMBER(*) AS n, ja.id FROM ja) AS d",
                            "INSERT INTO je (id, v) SELECT NUMBER(*), 1 FROM ja",
                            "SELECT SUM(ja.v) OVER (ORDER BY ja.id) AS s, s + 1 FROM ja"}) {
        const Rewritten w = rewrite(sql);
        EXPECT_TRUE(w.ok) << sql << ": error " << w.error << " " << w.param;
    }
    // A window function's alias read in ORDER BY: the rows PostgreSQL gives.
    same_rows("SELECT SUM(ja.v) OVER (ORDER BY ja.id) AS s FROM ja ORDER BY s");
}

}  // namespace annotation_test
