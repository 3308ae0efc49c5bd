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
#include <string.h>

#include <functional>
#include <memory>
#include <random>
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
#include "tests/engine/semantic/oracle/statement_text.h"
#include "utils/streams/ut_stream.h"

namespace annotation_test {
namespace {

using namespace join_tree;

bool is_from_node(const pa_Node *n) { return n != nullptr && (n->type == E_FROM_ITEM || is_join(n)); }

// The placement check over one FROM tree: each placed conjunct that refers
// to the tree can be evaluated where it sits, at no input it could have
// gone to, and never below the null-supplying input of an outer join.
void check_placement(pa_Node *root, pa_Node *node, std::vector<std::string> *problems) {
    if (!is_from_node(node)) return;
    AnnotationContext none;
    std::vector<pa_Node *> inputs;
    if (is_join(node)) {
        if (node->type == E_JOIN_COMMA || node->type == E_CROSS_JOIN || node->type == E_INNER_JOIN)
            inputs = {left_of(node), right_of(node)};
        else if (node->type == E_LEFT_JOIN) inputs = {left_of(node)};
        else if (node->type == E_RIGHT_JOIN) inputs = {right_of(node)};
    }
    for (pa_List *l = static_cast<pa_Block *>(node)->predicates; l != nullptr; l = l->next) {
        pa_Node *c = static_cast<pa_Node *>(l->item);
        if (c == nullptr || IsIndependentOf(c, node)) continue;
        if (CanPlaceAt(&none, c, root, node) != 1) problems->push_back("a conjunct sits where it cannot be evaluated");
        for (pa_Node *in : inputs)
            if (is_from_node(in) && CanPlaceAt(&none, c, root, in) == 1)
                problems->push_back("a conjunct could go lower");
        if (NullSupplyingJoinAbove(node, root) != nullptr && node != root)
            problems->push_back("a conjunct sits on the null-supplying side of an outer join");
    }
    if (is_join(node)) {
        check_placement(root, left_of(node), problems);
        check_placement(root, right_of(node), problems);
    }
}

// Every SELECT block of the tree (subqueries and derived tables included):
// its FROM tree checked, and its WHERE holding nothing its FROM root could
// take.
class PlacementWalk : public ParseTreeBaseVisitor {
public:
    PlacementWalk() : ParseTreeBaseVisitor(0) {}
    std::vector<std::string> problems;
    void VisitNode(pa_Node *n) override {
        if (n->type == E_SELECT) {
            pa_Select *s = static_cast<pa_Select *>(n);
            pa_Node *owner = s, *root = s->input;
            if (root != nullptr && root->type == E_GROUP) {
                owner = root;
                root = static_cast<pa_Block *>(root)->input;
            }
            if (is_from_node(root)) {
                check_placement(root, root, &problems);
                AnnotationContext none;
                for (pa_List *l = static_cast<pa_Block *>(owner)->predicates; l != nullptr; l = l->next) {
                    pa_Node *c = static_cast<pa_Node *>(l->item);
                    if (c != nullptr && !IsIndependentOf(c, root) && CanPlaceAt(&none, c, root, root) == 1)
                        problems.push_back("a WHERE conjunct was left above its FROM tree");
                }
            }
        }
        ParseTreeVisitChildren(n, this);
    }
};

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

}  // namespace annotation_test
