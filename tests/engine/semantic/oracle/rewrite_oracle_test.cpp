// The rewrite oracle. Each statement is parsed, annotated and rewritten in
// the annotation tests' scratch database; the rewritten tree is printed back
// as SQL and run beside the original text in a private PostgreSQL cluster
// that holds the same tables with rows (NULLs and duplicates among them): the
// result multisets must be equal.
//
// - Quantified comparisons (IN, NOT IN, ANY, ALL; correlated or not; NULLs
//   on either side) from a table of cases that also says whether the EXISTS
//   form is expected.
// - Simplification by brute force: random conditions from a fixed seed over
//   a table g holding every assignment of three columns over {NULL, 0, 1, 2};
//   the rows where the simplified condition is TRUE are those where the
//   original one is.
// - The simplification's own cases as a table of printed conditions, the
//   NULL mode of the dialect with the option both ways, and the read-back of
//   a simplified tree.
// - After the rewrite no tree of the corpus holds a node the expression
//   builder has no factory for.
#include <gtest/gtest.h>
#include <ctype.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine/parser/definitions.h"
#include "engine/parser/parser.h"
#include "engine/parser/unparser.h"
#include "engine/request/connection.h"
#include "engine/ddl/options.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/server/rewrite_settings.h"
#include "tests/engine/annotation/annotate_fixture.h"
#include "tests/engine/semantic/oracle/factory_check.h"
#include "tests/engine/semantic/oracle/pg_oracle.h"
#include "tests/engine/semantic/oracle/statement_text.h"
#include "utils/streams/ut_stream.h"

namespace annotation_test {

class RewriteOracle : public Annotate {
protected:
    static std::unique_ptr<pg_oracle::Cluster> pg;

    static void SetUpTestSuite() {
        ScratchDatabase::SetUpTestSuite();
        // g: every assignment of three nullable columns over {NULL, 0, 1, 2}.
        in_session(db, [&](Session &s) {
            int status = 0;
            TableDef *g = sem_resolve_table(nullptr, "g", &status);
            if (g != nullptr) {
                g->Release();
                return;
            }
            err_clear();
            s.begin();
            make_table(s, "g", {{"p", D_INT, 0, true}, {"q", D_INT, 0, true}, {"r", D_INT, 0, true}}, {});
            ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
        });
        if (pg == nullptr) {
            pg = std::make_unique<pg_oracle::Cluster>();
            ASSERT_TRUE(pg->started()) << "the PostgreSQL cluster did not start in " << pg->dir();
            const char *setup =
                "CREATE TABLE t (a INT NOT NULL PRIMARY KEY, b INT, c VARCHAR(20));"
                "CREATE TABLE u (a INT NOT NULL PRIMARY KEY, d INT);"
                "CREATE TABLE w (x SMALLINT, b INT);"
                "CREATE TABLE g (p INT, q INT, r INT);"
                "INSERT INTO t VALUES (1, 1, 'x'), (2, NULL, 'y'), (3, 3, NULL), (4, 1, 'x'), (5, 7, 'z'), (6, NULL, NULL);"
                "INSERT INTO u VALUES (1, 1), (3, NULL), (5, 3), (7, 7), (8, 1);"
                "INSERT INTO w VALUES (1, 1), (NULL, 3), (3, NULL), (1, 1), (9, 9);"
                "INSERT INTO g SELECT p.v, q.v, r.v FROM (VALUES (NULL::INT), (0), (1), (2)) p(v), "
                "(VALUES (NULL::INT), (0), (1), (2)) q(v), (VALUES (NULL::INT), (0), (1), (2)) r(v);"
                "SELECT 1";
            const pg_oracle::Result r = pg->Query(setup);
            ASSERT_TRUE(r.ok) << r.error;
        }
    }
    static void TearDownTestSuite() { pg.reset(); }

    struct Rewritten {
        bool ok = false;
        std::string sql;  // the rewritten statement printed back
        std::string error;
        std::set<uint32_t> unbuildable;
    };
    // The statement annotated and rewritten, printed back as SQL.
    Rewritten rewrite(const std::string &text, const std::function<void(Session &)> &prepare = nullptr) {
        Rewritten w;
        Outcome o = run(text.c_str(), 0, prepare, [&](pa_Statement *st, bool after) {
            if (!after) return;
            w.sql = statement_text(st);
            FactoryCheck check;
            if (st->record != nullptr) ParseTreeAccept(static_cast<pa_Node *>(st->record), &check);
            w.unbuildable = check.found;
        });
        w.ok = o.rewritten;
        if (!o.rewritten) w.error = std::to_string(o.error) + " " + o.param;
        for (const std::string &p : o.problems) ADD_FAILURE() << text << ": " << p;
        return w;
    }
    // Original and rewritten text give the same multiset of rows.
    void same_rows(const std::string &text, const Rewritten &w) {
        ASSERT_TRUE(w.ok) << text << ": " << w.error;
        EXPECT_TRUE(w.unbuildable.empty()) << text << ": a node type without a factory is left: "
                                           << *w.unbuildable.begin();
        const pg_oracle::Result a = pg->Query(text), b = pg->Query(w.sql);
        ASSERT_TRUE(a.ok) << text << ": " << a.error;
        ASSERT_TRUE(b.ok) << w.sql << ": " << b.error;
        EXPECT_EQ(a.rows, b.rows) << text << "\n  rewritten: " << w.sql;
    }
    // The WHERE condition of a statement text, lower case, without spaces
    // (the printer writes keywords in lower case and sets parentheses tight).
    static std::string squeeze(const std::string &text) {
        std::string s;
        for (char ch : text)
            if (ch != ' ') s += char(tolower(static_cast<unsigned char>(ch)));
        return s;
    }
    static std::string where_of(const std::string &sql) {
        const std::string s = squeeze(sql);
        const size_t at = s.find("where");
        return at == std::string::npos ? std::string() : s.substr(at + 5);
    }
    static bool has_exists(const std::string &sql) { return squeeze(sql).find("exists") != std::string::npos; }
    // A comparison with a subquery's values is left (IN, ANY, ALL).
    static bool has_quantified(const std::string &sql) {
        const std::string s = squeeze(sql);
        return s.find("any(") != std::string::npos || s.find("all(") != std::string::npos ||
               s.find("in(select") != std::string::npos;
    }
    static void set_ansinull(Session &s, bool on) { opt_set(&s.c->options, OPT_ANSINULL, on ? 1u : 0u); }
};

std::unique_ptr<pg_oracle::Cluster> RewriteOracle::pg;

// x op ANY, x op ALL, IN and NOT IN, correlated or not, with NULLs on either
// side: the EXISTS form where the NULL semantics allow it, the same rows
// always.
TEST_F(RewriteOracle, QuantifiedComparisonsKeepTheirRows) {
    struct Case {
        const char *sql;
        bool exists;  // the rewritten text holds an EXISTS test
    };
    const Case cases[] = {
        // Neither side nullable: IN and NOT IN, correlated or not.
        {"SELECT t.a FROM t WHERE t.a IN (SELECT u.a FROM u)", true},
        {"SELECT t.a FROM t WHERE t.a NOT IN (SELECT u.a FROM u)", true},
        {"SELECT t.a FROM t WHERE t.a <> ALL (SELECT u.a FROM u)", true},
        {"SELECT t.a FROM t WHERE t.a IN (SELECT u.a FROM u WHERE u.d = t.b)", true},
        // > ALL and >= ALL: only correlated ones.
        {"SELECT t.a FROM t WHERE t.a > ALL (SELECT u.a FROM u)", false},
        {"SELECT t.a FROM t WHERE t.a > ALL (SELECT u.a FROM u WHERE u.d = t.b)", true},
        {"SELECT t.a FROM t WHERE t.a >= ALL (SELECT u.a FROM u WHERE u.d < t.a)", true},
        {"SELECT t.a FROM t WHERE t.a > ANY (SELECT u.a FROM u)", false},
        {"SELECT t.a FROM t WHERE t.a > ANY (SELECT u.a FROM u WHERE u.d = t.b)", true},
        {"SELECT t.a FROM t WHERE t.a < ANY (SELECT u.a FROM u WHERE u.a <> t.a)", true},
        // Nullable sides: ANY at the top of WHERE may still become EXISTS
        // (UNKNOWN and FALSE both drop the row); ALL and negated ANY not.
        {"SELECT t.a FROM t WHERE t.b IN (SELECT u.d FROM u)", true},
        {"SELECT t.a FROM t WHERE t.b = ANY (SELECT u.d FROM u WHERE u.a > t.a)", true},
        {"SELECT t.a FROM t WHERE t.b NOT IN (SELECT u.d FROM u)", false},
        {"SELECT t.a FROM t WHERE NOT (t.b IN (SELECT u.d FROM u))", false},
        {"SELECT t.a FROM t WHERE t.b <> ALL (SELECT u.a FROM u)", false},
        {"SELECT t.a FROM t WHERE t.a <> ALL (SELECT u.d FROM u)", false},
        {"SELECT t.a FROM t WHERE t.b > ALL (SELECT u.d FROM u WHERE u.a = t.a)", false},
        {"SELECT t.a FROM t WHERE t.a IS NULL OR t.a IN (SELECT u.a FROM u)", true},
        {"SELECT w.x, w.b FROM w WHERE w.x IN (SELECT t.b FROM t)", true},
        {"SELECT w.x, w.b FROM w WHERE w.x NOT IN (SELECT t.a FROM t)", false},
        // Never: DISTINCT, ORDER BY, TOP, an aggregate item.
        {"SELECT t.a FROM t WHERE t.a IN (SELECT DISTINCT u.a FROM u)", false},
        {"SELECT t.a FROM t WHERE t.a IN (SELECT MAX(u.a) FROM u)", false},
        // Under OR and AND.
        {"SELECT t.a FROM t WHERE t.c IS NULL OR t.a IN (SELECT u.a FROM u WHERE u.d > 1)", true},
        {"SELECT t.a FROM t WHERE t.b > 0 AND t.a NOT IN (SELECT u.a FROM u WHERE u.d IS NOT NULL)", true},
    };
    for (const Case &c : cases) {
        const std::string sql = c.sql;
        const Rewritten w = rewrite(sql);
        same_rows(sql, w);
        // The join rewrites that run next may flatten the EXISTS into a
        // join: then the quantified comparison is gone all the same.
        if (c.exists)
            EXPECT_TRUE(has_exists(w.sql) || !has_quantified(w.sql)) << sql << "\n  rewritten: " << w.sql;
        else
            EXPECT_FALSE(has_exists(w.sql)) << sql << "\n  rewritten: " << w.sql;
    }
}

// The server's switch and the statement's setting both keep the quantified
// comparison as written.
TEST_F(RewriteOracle, TheServerSwitchKeepsQuantifiedComparisons) {
    // A correlated ALL, which the join rewrites never flatten: kept, or
    // rewritten to NOT EXISTS.
    const std::string sql = "SELECT t.a FROM t WHERE t.a > ALL (SELECT u.a FROM u WHERE u.d = t.b)";
    srv_set_quantified_rewrite_off(true);
    const Rewritten off = rewrite(sql);
    srv_set_quantified_rewrite_off(false);
    const Rewritten on = rewrite(sql);
    ASSERT_TRUE(off.ok && on.ok);
    EXPECT_FALSE(has_exists(off.sql)) << off.sql;
    EXPECT_TRUE(has_quantified(off.sql)) << off.sql;
    EXPECT_TRUE(has_exists(on.sql)) << on.sql;
    same_rows(sql, off);
    same_rows(sql, on);
}

namespace {

// Random search conditions over g's columns with small constants.
class ConditionMaker {
public:
    explicit ConditionMaker(uint32_t seed) : rng_(seed) {}
    std::string make(int depth) {
        const int pick = int(rng_() % (depth <= 0 ? 6u : 10u));
        switch (pick) {
        case 0: return column() + " " + op() + " " + value();
        case 1: return column() + " " + op() + " " + column();
        case 2: return value() + " " + op() + " " + value();
        case 3: return column() + " BETWEEN " + value() + " AND " + value();
        case 4: return column() + (rng_() % 2 ? " IN (" : " NOT IN (") + values() + ")";
        case 5: return column() + (rng_() % 2 ? " IS NULL" : " IS NOT NULL");
        case 6: return "NOT (" + make(depth - 1) + ")";
        case 7: return "(" + make(depth - 1) + " AND " + make(depth - 1) + ")";
        case 8: return "(" + make(depth - 1) + " OR " + make(depth - 1) + ")";
        default: return arithmetic() + " " + op() + " " + value();
        }
    }

private:
    std::string column() { return std::string(1, "pqr"[rng_() % 3]); }
    std::string value() {
        static const char *const v[] = {"0", "1", "2", "3", "NULL"};
        return v[rng_() % (rng_() % 6 == 0 ? 5 : 4)];
    }
    std::string values() {
        std::string s = value();
        const unsigned n = rng_() % 3;
        for (unsigned i = 0; i < n; ++i) s += ", " + value();
        return s;
    }
    std::string op() {
        static const char *const ops[] = {"=", "<>", "<", "<=", ">", ">="};
        return ops[rng_() % 6];
    }
    std::string arithmetic() {
        switch (rng_() % 4) {
        case 0: return column() + " + 0";
        case 1: return "0 + " + column();
        case 2: return column() + " - 0";
        default: return "(1 + 2) * " + std::to_string(rng_() % 2);
        }
    }
    std::mt19937 rng_;
};

}  // namespace

TEST_F(RewriteOracle, SimplifiedConditionsKeepTheirTrueRows) {
    ConditionMaker maker(20261217);
    int simplified = 0;
    for (int i = 0; i < 300; ++i) {
        const std::string cond = maker.make(3);
        const std::string sql = "SELECT g.p, g.q, g.r FROM g WHERE " + cond;
        const Rewritten w = rewrite(sql);
        same_rows(sql, w);
        if (where_of(w.sql) != where_of(sql)) ++simplified;
        if (HasFailure()) break;
    }
    EXPECT_GT(simplified, 100) << "the conditions were mostly left as written";
}

// The simplification's cases: the rewritten WHERE as printed.
TEST_F(RewriteOracle, SimplificationCases) {
    struct Case {
        const char *where, *expected;
    };
    const Case cases[] = {
        {"1 = 1 AND t.b > 5", "t.b > 5"},
        {"t.b > 5 AND 2 < 1", "1 = 0"},
        {"3 + 4 = 7", ""},
        {"65536 * 65536 = 0", "65536 * 65536 = 0"},
        {"NOT (t.a = 1 OR t.b >= 2)", "t.a <> 1 AND t.b < 2"},
        {"NOT (t.a = ANY (SELECT u.d FROM u))", "t.a <> ALL (SELECT u.d FROM u)"},
        {"t.b IN (5)", "t.b = 5"},
        {"t.a = t.a", ""},
        {"t.b = t.b", "t.b IS NOT NULL"},
        {"NOT (t.b = t.b)", "t.b <> t.b"},
        {"t.b BETWEEN 10 AND 5", "1 = 0"},
        {"NOT (t.b BETWEEN 10 AND 5)", "t.b NOT BETWEEN 10 AND 5"},
        {"t.b + 0 > 1", "t.b > 1"},
        {"t.a IS NULL", "1 = 0"},
        {"t.b IS NULL OR 1 = 1", ""},
        {"NOT (NOT (t.b > 1))", "t.b > 1"},
    };
    for (const Case &c : cases) {
        const std::string sql = std::string("SELECT t.a FROM t WHERE ") + c.where;
        const Rewritten w = rewrite(sql);
        ASSERT_TRUE(w.ok) << sql << ": " << w.error;
        EXPECT_EQ(where_of(w.sql), squeeze(c.expected)) << sql << "\n  rewritten: " << w.sql;
        // The product overflows the peer's integers as it would ours.
        if (strstr(c.where, "65536") == nullptr) same_rows(sql, w);
    }
    // Select lists lose only additions and subtractions of zero.
    const Case items[] = {
        {"t.b + 0", "t.b"},
        {"0 + t.b - 0, t.a", "t.b, t.a"},
        {"t.b * 1", "t.b * 1"},
        {"1 + 2", "1 + 2"},
    };
    for (const Case &c : items) {
        const std::string sql = std::string("SELECT ") + c.where + " FROM t";
        const Rewritten w = rewrite(sql);
        ASSERT_TRUE(w.ok) << sql << ": " << w.error;
        EXPECT_EQ(squeeze(w.sql), squeeze(std::string("SELECT ") + c.expected + " FROM t")) << sql;
        same_rows(sql, w);
    }
}

// Estimates go down to the leaves: AND splits 36 into 60 and 60, OR into 18
// and 18, NOT keeps 36 over the complement.
TEST_F(RewriteOracle, EstimatesSplitToTheLeaves) {
    struct Case {
        const char *where, *expected;
    };
    const Case cases[] = {
        {"(t.a > 1 AND t.b > 2, 36)", "(t.a > 1, 60) AND (t.b > 2, 60)"},
        {"(t.a > 1 OR t.b > 2, 36)", "((t.a > 1, 18) OR (t.b > 2, 18))"},
        {"(NOT t.a > 1, 36)", "(t.a <= 1, 36)"},
    };
    for (const Case &c : cases) {
        const std::string sql = std::string("SELECT t.a FROM t WHERE ") + c.where;
        const Rewritten w = rewrite(sql);
        ASSERT_TRUE(w.ok) << sql << ": " << w.error;
        EXPECT_EQ(where_of(w.sql), squeeze(c.expected)) << sql << "\n  rewritten: " << w.sql;
        EXPECT_TRUE(w.unbuildable.empty()) << sql;
    }
}

// The printed simplified condition reads back as the same tree: rewriting
// the printout again gives the printout unchanged.
TEST_F(RewriteOracle, SimplifiedTreesReadBackAsThemselves) {
    ConditionMaker maker(4242);
    for (int i = 0; i < 80; ++i) {
        const std::string sql = "SELECT g.p, g.q, g.r FROM g WHERE " + maker.make(3);
        const Rewritten once = rewrite(sql);
        ASSERT_TRUE(once.ok) << sql << ": " << once.error;
        const Rewritten twice = rewrite(once.sql);
        ASSERT_TRUE(twice.ok) << once.sql << ": " << twice.error;
        EXPECT_EQ(twice.sql, once.sql) << sql;
    }
}

// The dialect's NULL mode: with ansinull off, x = NULL is x IS NULL and an
// outer reference compared with a nullable column matches NULL with NULL;
// with it on both stay standard comparisons.
TEST_F(RewriteOracle, NonStandardNullComparisonsFollowTheOption) {
    struct Case {
        const char *sql;
        const char *reference_off;  // the rows with ansinull off
    };
    const Case cases[] = {
        {"SELECT t.a FROM t WHERE t.b = NULL", "SELECT t.a FROM t WHERE t.b IS NULL"},
        {"SELECT t.a FROM t WHERE t.b <> NULL", "SELECT t.a FROM t WHERE t.b IS NOT NULL"},
        {"SELECT t.a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.d = t.b)",
         "SELECT t.a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.d = t.b OR (u.d IS NULL AND t.b IS NULL))"},
    };
    for (const Case &c : cases) {
        const Rewritten off = rewrite(c.sql, [](Session &s) { set_ansinull(s, false); });
        ASSERT_TRUE(off.ok) << c.sql << ": " << off.error;
        const pg_oracle::Result got = pg->Query(off.sql), want = pg->Query(c.reference_off);
        ASSERT_TRUE(got.ok) << off.sql << ": " << got.error;
        ASSERT_TRUE(want.ok) << want.error;
        EXPECT_EQ(got.rows, want.rows) << c.sql << "\n  rewritten: " << off.sql;
        const Rewritten on = rewrite(c.sql, [](Session &s) { set_ansinull(s, true); });
        same_rows(c.sql, on);
    }
    // A host variable compared with a nullable column: with ansinull off a
    // NULL value matches the NULL rows. The printout is run with the
    // variable's marker replaced by each value.
    const std::string host = "SELECT t.a FROM t WHERE t.b = ?";
    const Rewritten off = rewrite(host, [](Session &s) { set_ansinull(s, false); });
    const Rewritten on = rewrite(host, [](Session &s) { set_ansinull(s, true); });
    ASSERT_TRUE(off.ok && on.ok) << off.error << " " << on.error;
    for (const char *value : {"CAST(NULL AS INT)", "1", "3"}) {
        const std::regex marker(R"(\?\(0\))");
        const bool null_value = value[0] == 'C';
        const std::string want_off = null_value ? std::string("SELECT t.a FROM t WHERE t.b IS NULL")
                                                : std::string("SELECT t.a FROM t WHERE t.b = ") + value;
        const std::string want_on = std::string("SELECT t.a FROM t WHERE t.b = ") + value;
        for (const auto &[w, want] : {std::pair{&off, want_off}, std::pair{&on, want_on}}) {
            const std::string sql = std::regex_replace(w->sql, marker, value);
            ASSERT_NE(sql, w->sql) << "no host variable printed in " << w->sql;
            const pg_oracle::Result got = pg->Query(sql), expected = pg->Query(want);
            ASSERT_TRUE(got.ok) << sql << ": " << got.error;
            ASSERT_TRUE(expected.ok) << want << ": " << expected.error;
            EXPECT_EQ(got.rows, expected.rows) << host << " with " << value << "\n  rewritten: " << sql;
        }
    }
}

}  // namespace annotation_test

namespace annotation_test {

// UPDATE's target in its one FROM tree: merged with a FROM reference to the
// same table, joined on the right of any other FROM clause, the FROM tree by
// itself without one; the rows changed are those the original names.
TEST_F(RewriteOracle, UpdateTargetsTakeTheirPlaceInTheFromTree) {
    struct Case {
        const char *sql;
        int refs_of_t;       // table references to t in the FROM tree
        bool target_right;   // the target is the right input of a comma join
    };
    const Case cases[] = {
        {"UPDATE t SET c = 'q'", 1, false},
        {"UPDATE t SET c = u.d FROM t, u WHERE t.a = u.a", 1, false},
        {"UPDATE t SET c = 'q' FROM u WHERE t.a = u.a", 1, true},
    };
    for (const Case &c : cases) {
        int refs = -1;
        bool right = false, bound = true;
        Outcome o = run(c.sql, 0, nullptr, [&](pa_Statement *st, bool after) {
            if (after) return;
            pa_Update *u = static_cast<pa_Update *>(st->record);
            std::vector<pa_TableName *> found;
            std::function<void(pa_Node *)> collect = [&](pa_Node *n) {
                if (n == nullptr) return;
                if (n->type == E_FROM_ITEM) {
                    pa_Node *t = static_cast<pa_FromItem *>(n)->table;
                    if (t != nullptr && t->type == E_TABLE_NAME) found.push_back(static_cast<pa_TableName *>(t));
                    return;
                }
                if (n->type == E_TABLE_NAME) {
                    found.push_back(static_cast<pa_TableName *>(n));
                    return;
                }
                if (pa_node_class(n->type) == PA_CLASS_JOIN) {
                    pa_Node *left = static_cast<pa_Block *>(n)->input;
                    collect(left);
                    if (left != nullptr) collect(static_cast<pa_Block *>(left)->next);
                }
            };
            collect(u->input);
            refs = 0;
            pa_TableName *target = static_cast<pa_TableName *>(static_cast<pa_FromItem *>(u->table)->table);
            for (pa_TableName *t : found)
                if (strcmp(t->table_name, "t") == 0) {
                    ++refs;
                    EXPECT_EQ(t, target) << c.sql << ": the target is the FROM tree's reference";
                }
            // Every column of t is bound to that one reference.
            for (pa_ColumnRef *r = target->ref_chain; r != nullptr; r = r->next_in_table)
                if (r->table != target) bound = false;
            pa_Node *from = u->input;
            right = from != nullptr && from->type == E_JOIN_COMMA &&
                    static_cast<pa_Block *>(static_cast<pa_Block *>(from)->input)->next == u->table;
        });
        ASSERT_TRUE(o.annotated) << c.sql << ": " << o.error << " " << o.param;
        EXPECT_EQ(refs, c.refs_of_t) << c.sql;
        EXPECT_EQ(right, c.target_right) << c.sql;
        EXPECT_TRUE(bound) << c.sql;
        EXPECT_TRUE(o.problems.empty()) << c.sql << ": " << (o.problems.empty() ? "" : o.problems[0]);
    }
    // The FROM clause's reference takes the target's hints where it has
    // none of its own.
    const char *hinted = "UPDATE t WITH (INDEX (t_b)) SET c = 'q' FROM t, u WHERE t.a = u.a";
    std::string index;
    Outcome o = run(hinted, 0, nullptr, [&](pa_Statement *st, bool after) {
        if (after) return;
        const auto *target = static_cast<pa_TableName *>(
            static_cast<pa_FromItem *>(static_cast<pa_Update *>(st->record)->table)->table);
        if (target->index_mode == 4 && target->index_name != nullptr) index = target->index_name;
    });
    ASSERT_TRUE(o.annotated) << hinted << ": " << o.error << " " << o.param;
    EXPECT_EQ(index, "t_b") << hinted;
}

TEST_F(RewriteOracle, UpdateErrors) {
    struct Case {
        const char *sql;
        uint32_t words;
        int error;
        const char *param;
    };
    const Case cases[] = {
        {"UPDATE t SET b = 1, b = 2", 0, 282, "b"},
        {"UPDATE t SET b = 1, c = 'x', b = 3", 0, 282, "b"},
        // Qualified targets name their column through the member chain;
        // a method call on a name that is the column itself assigns nothing.
        {"UPDATE t SET t.b = 1, t.c = 'x'", 0, 715, ""},
        {"UPDATE t SET t.b = 1, b = 2", 0, 282, "b"},
        {"UPDATE t SET t.b(1)", 0, 282, "b"},
        {"UPDATE t SET t.zz(1)", 0, 647, "zz"},
        {"UPDATE t SET t.b.x = 1", 0, 648, "b"},  // owner t, table b
        {"UPDATE t SET b = 1 ORDER BY 1", 0, 638, ""},
        {"UPDATE t SET b = 1 ORDER BY t.b", PS_REQUEST_REFUSE_ORDER_ON_ASSIGNED, 314, "b"},
        {"UPDATE t SET b = 1 ORDER BY t.b + 1", PS_REQUEST_REFUSE_ORDER_ON_ASSIGNED, 314, "b"},
        {"UPDATE t SET b = 1 ORDER BY t.c", PS_REQUEST_REFUSE_ORDER_ON_ASSIGNED, 715, ""},
        {"UPDATE t SET b = 1 ORDER BY t.b", 0, 715, ""},
        {"UPDATE t SET b = 1, c = 'x'", 0, 715, ""},
        {"UPDATE pr() SET x = 1", 0, 609, ""},
        {"UPDATE t, u PUBLICATION p WHERE t.b = 1", 0, 660, ""},
    };
    for (const Case &c : cases) {
        Outcome o = run(c.sql, c.words);
        ASSERT_TRUE(o.parsed) << c.sql;
        EXPECT_EQ(o.error, c.error) << c.sql;
        if (c.error != 715) {
            EXPECT_EQ(o.param, c.param) << c.sql;
        }
    }
}

}  // namespace annotation_test

namespace annotation_test {

// Normal-form factoring: the rewritten WHERE as printed, and the same rows.
// Common factors come out, equalities on one column become an IN list,
// absorbed clauses go, and a disjunction too large to convert keeps its
// form with the simple conjuncts it implies added. A condition that repeats
// nothing, holds an IN list of more than 20 values or a subquery, or whose
// clauses times distinct terms pass 1000, is left as it is.
TEST_F(RewriteOracle, NormalFormCases) {
    auto no_parens = [](std::string t) {
        t.erase(std::remove_if(t.begin(), t.end(), [](char ch) { return ch == '(' || ch == ')'; }), t.end());
        return t;
    };
    struct Case {
        const char *where, *expected;
    };
    std::string wide = "g.p = 0";
    for (int i = 1; i <= 34; ++i) wide += " OR (g.q = " + std::to_string(i) + " AND g.r = " + std::to_string(i) + ")";
    std::string many = "g.p IN (0";
    for (int i = 1; i <= 20; ++i) many += ", " + std::to_string(i);
    many += ")";
    const std::string many_or = "(" + many + " AND g.q = 1) OR (" + many + " AND g.r = 1)";
    const Case cases[] = {
        {"(g.p = 1 AND g.q = 2) OR (g.p = 1 AND g.r = 0)", "g.p = 1 AND (g.q = 2 OR g.r = 0)"},
        {"g.p = 1 OR g.p = 2 OR g.p = 0", "g.p IN (1, 2, 0)"},
        {"g.p = 1 OR g.p IN (2, 0) OR g.p = 1", "g.p IN (1, 2, 0)"},
        {"(g.p = 1 AND g.q = 2) OR (g.p = 0 AND g.q = 1)",
         "g.p IN (1, 0) AND (g.p = 1 OR g.q = 1) AND (g.q = 2 OR g.p = 0) AND g.q IN (2, 1)"},
        {"g.p > 1 AND (g.p > 1 OR g.q = 2)", "g.p > 1"},
        {"(g.p = 1 OR g.q = 2) AND (g.p = 1 OR g.r = 0)", "(g.p = 1 OR g.q = 2) AND (g.p = 1 OR g.r = 0)"},
        // Partial: the given disjunction stays beside what it implies.
        {"(g.p = 1 AND g.q = 2) OR (g.p = 0 AND g.q = 1) OR (g.p = 2 AND g.r = 1)",
         "g.p IN (1, 0, 2) AND (g.p = 1 AND g.q = 2 OR g.p = 0 AND g.q = 1 OR g.p = 2 AND g.r = 1)"},
        // The common factor comes out; the rest converts in full.
        {"(g.p = 1 AND g.q = 1 AND g.r = 1) OR (g.p = 1 AND g.q = 2 AND g.r = 2)",
         "g.p = 1 AND g.q IN (1, 2) AND (g.q = 1 OR g.r = 2) AND (g.r = 1 OR g.q = 2) AND g.r IN (1, 2)"},
        // Partial, with an implied one-term clause taken out of the given
        // condition.
        {"(g.p = 1 AND g.q = 1 AND g.r = 1) OR (g.p = 1 AND g.q = 2 AND g.r = 2) OR (g.p = 1 AND g.q = 0 AND g.r = 0)",
         "g.p = 1 AND g.q IN (1, 2, 0) AND g.r IN (1, 2, 0) AND "
         "(g.q = 1 AND g.r = 1 OR g.q = 2 AND g.r = 2 OR g.q = 0 AND g.r = 0)"},
        // An implied two-term clause (g.p > 1 OR g.p < 1) says nothing of
        // either term alone: neither is taken out of the given condition.
        {"(g.p > 1 AND g.q = 1 AND g.r = 1) OR (g.p < 1 AND g.q = 2 AND g.r = 2)",
         "(g.p > 1 OR g.p < 1) AND g.q IN (1, 2) AND g.r IN (1, 2) AND "
         "(g.p > 1 AND g.q = 1 AND g.r = 1 OR g.p < 1 AND g.q = 2 AND g.r = 2)"},
        // Nothing repeats; a subquery; more than 20 values in a list.
        {"(g.p = 1 AND g.q = 2) OR g.r = 0", "(g.p = 1 AND g.q = 2 OR g.r = 0)"},
        {"(g.p = 1 AND g.q = 2) OR (g.p = 1 AND g.r IN (SELECT u.d FROM u))",
         "(g.p = 1 AND g.q = 2 OR g.p = 1 AND EXISTS (SELECT u.d FROM u WHERE g.r = u.d))"},
        {many_or.c_str(), nullptr},
        {wide.c_str(), nullptr},
    };
    for (const Case &c : cases) {
        const std::string sql = std::string("SELECT g.p, g.q, g.r FROM g WHERE ") + c.where;
        const Rewritten w = rewrite(sql);
        ASSERT_TRUE(w.ok) << sql << ": " << w.error;
        if (c.expected != nullptr) {
            EXPECT_EQ(where_of(w.sql), squeeze(c.expected)) << sql << "\n  rewritten: " << w.sql;
        } else if (c.where == many_or || c.where == wide) {
            EXPECT_EQ(no_parens(where_of(w.sql)), no_parens(where_of(sql))) << sql << "\n  rewritten: " << w.sql;
        }
        same_rows(sql, w);
    }
    // A call that may answer differently each time is no repeated term: the
    // condition stays as written (its rows are random, so only the text is
    // compared).
    const std::string volatile_sql =
        "SELECT g.p FROM g WHERE (RAND() < 0.5 AND g.p = 1) OR (RAND() < 0.5 AND g.p = 1) OR g.q = 2";
    const Rewritten w = rewrite(volatile_sql);
    ASSERT_TRUE(w.ok) << w.error;
    const std::string where = where_of(w.sql);
    auto count = [&](const std::string &word) {
        int n = 0;
        for (size_t at = where.find(word); at != std::string::npos; at = where.find(word, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("rand"), 2) << w.sql;
    EXPECT_EQ(count("g.p=1"), 2) << w.sql;
    EXPECT_EQ(count("g.q=2"), 1) << w.sql;
}

}  // namespace annotation_test

namespace annotation_test {
namespace {

// Random AND/OR trees over a few predicates drawn from a small pool, so that
// predicates, columns and tables repeat and the factoring has work to do.
class RepeatingConditionMaker {
public:
    explicit RepeatingConditionMaker(uint32_t seed) : rng_(seed) {}
    std::string make() {
        static const char *const pool[] = {
            "g.p = 1",       "g.p = 2",        "g.p = 0",         "g.q = 0",          "g.q = 1",
            "g.q IS NULL",   "g.r > 1",        "g.r <= 0",        "g.p IN (0, 2)",    "g.r = g.p",
            "g.q BETWEEN 1 AND 2", "g.p <> g.q", "g.r IN (1, NULL)", "g.q = NULL",      "g.r IS NOT NULL",
        };
        const size_t n = sizeof pool / sizeof pool[0];
        atoms_.clear();
        const unsigned count = 2 + rng_() % 4;
        for (unsigned i = 0; i < count; ++i) atoms_.push_back(pool[rng_() % n]);
        return tree(4);
    }

private:
    std::string tree(int depth) {
        const unsigned pick = depth <= 0 ? 0 : rng_() % 9;
        if (pick < 3) return atoms_[rng_() % atoms_.size()];
        if (pick == 3) return "NOT (" + tree(depth - 1) + ")";
        const char *op = pick % 2 ? " AND " : " OR ";
        return "(" + tree(depth - 1) + op + tree(depth - 1) + ")";
    }
    std::mt19937 rng_;
    std::vector<std::string> atoms_;
};

// A condition's shape without its parentheses: node types, leaves as the
// annotation tests print them.
std::string shape(const pa_Node *n) {
    while (n != nullptr && n->type == E_PAREN) n = static_cast<const pa_Unary *>(n)->operand;
    if (n == nullptr) return "-";
    const std::string name = pa_node_type_names[n->type];
    switch (pa_node_class(n->type)) {
    case PA_CLASS_UNARY: return name + "(" + shape(static_cast<const pa_Unary *>(n)->operand) + ")";
    case PA_CLASS_BINARY:
        return name + "(" + shape(static_cast<const pa_Binary *>(n)->left) + "," +
               shape(static_cast<const pa_Binary *>(n)->right) + ")";
    case PA_CLASS_TERNARY: {
        const auto *t = static_cast<const pa_Ternary *>(n);
        return name + "(" + shape(t->first) + "," + shape(t->second) + "," + shape(t->third) + ")";
    }
    case PA_CLASS_IN_LIST: {
        const auto *in = static_cast<const pa_InList *>(n);
        std::string s = name + "(" + shape(in->operand);
        for (const pa_List *l = in->values; l != nullptr; l = l->next) s += "," + shape(static_cast<const pa_Node *>(l->item));
        return s + ")";
    }
    default: return print_node(n);
    }
}

void split_conjuncts(const pa_Node *n, std::vector<std::string> *out) {
    while (n != nullptr && n->type == E_PAREN) n = static_cast<const pa_Unary *>(n)->operand;
    if (n != nullptr && n->type == E_AND) {
        split_conjuncts(static_cast<const pa_Binary *>(n)->left, out);
        split_conjuncts(static_cast<const pa_Binary *>(n)->right, out);
        return;
    }
    out->push_back(shape(n));
}

// The WHERE conjuncts of a one-table SELECT, wherever the rewrite placed them.
std::vector<std::string> where_conjuncts(const pa_Statement *st) {
    std::vector<std::string> out;
    const auto *b = static_cast<const pa_Block *>(st->record);
    if (b == nullptr || b->type != E_SELECT) return out;
    for (const pa_List *l = b->predicates; l != nullptr; l = l->next) split_conjuncts(static_cast<const pa_Node *>(l->item), &out);
    if (b->input != nullptr && b->input->type == E_FROM_ITEM)
        for (const pa_List *l = static_cast<const pa_FromItem *>(b->input)->predicates; l != nullptr; l = l->next)
            split_conjuncts(static_cast<const pa_Node *>(l->item), &out);
    return out;
}

int count_of(const std::string &text, const std::string &word) {
    int n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

}  // namespace

// Factoring by brute force: every assignment of g's three columns over
// {NULL, 0, 1, 2} is a row of g, so equal result multisets mean the factored
// condition is TRUE exactly where the given one is. The printed result reads
// back as itself (printed again before any rewrite).
TEST_F(RewriteOracle, FactoredConditionsKeepTheirTrueRows) {
    RepeatingConditionMaker maker(20261218);
    int changed = 0, in_lists = 0;
    for (int i = 0; i < 400; ++i) {
        const std::string sql = "SELECT g.p, g.q, g.r FROM g WHERE " + maker.make();
        const Rewritten w = rewrite(sql);
        same_rows(sql, w);
        if (HasFailure()) break;
        if (where_of(w.sql) != where_of(sql)) ++changed;
        if (count_of(squeeze(w.sql), "in(") > count_of(squeeze(sql), "in(")) ++in_lists;
        // Read back: the printout parsed and annotated, before any rewrite,
        // is the rewritten condition (parentheses aside).
        std::vector<std::string> rewritten, read_back;
        run(sql.c_str(), 0, nullptr, [&](pa_Statement *st, bool after) {
            if (after) rewritten = where_conjuncts(st);
        });
        Outcome o = run(w.sql.c_str(), 0, nullptr, [&](pa_Statement *st, bool after) {
            if (!after) read_back = where_conjuncts(st);
        });
        ASSERT_TRUE(o.annotated) << w.sql;
        EXPECT_EQ(read_back, rewritten) << sql << "\n  rewritten: " << w.sql;
    }
    EXPECT_GT(changed, 150) << "the conditions were mostly left as written";
    EXPECT_GT(in_lists, 5) << "few equalities became IN lists";
}

}  // namespace annotation_test

namespace annotation_test {
namespace {

// The table references of a FROM tree, left to right.
void from_refs(pa_Node *n, std::vector<pa_TableName *> *out) {
    if (n == nullptr) return;
    if (n->type == E_FROM_ITEM) {
        pa_Node *t = static_cast<pa_FromItem *>(n)->table;
        if (t != nullptr && t->type == E_TABLE_NAME) out->push_back(static_cast<pa_TableName *>(t));
        return;
    }
    if (pa_node_class(n->type) == PA_CLASS_JOIN) {
        pa_Node *left = static_cast<pa_Block *>(n)->input;
        from_refs(left, out);
        if (left != nullptr) from_refs(static_cast<pa_Block *>(left)->next, out);
    }
}

pa_Node *from_root(pa_Statement *st) {
    pa_Node *r = static_cast<pa_Node *>(st->record);
    if (r != nullptr && r->type == E_INSERT) r = static_cast<pa_Insert *>(r)->query;  // its source query's
    if (r == nullptr) return nullptr;
    if (r->type == E_UPDATE) return static_cast<pa_Update *>(r)->from != nullptr ? static_cast<pa_Update *>(r)->from
                                                                                 : static_cast<pa_Update *>(r)->table;
    if (r->type == E_DELETE) return static_cast<pa_Delete *>(r)->from != nullptr ? static_cast<pa_Delete *>(r)->from
                                                                                 : static_cast<pa_Delete *>(r)->table;
    pa_Node *in = static_cast<pa_Block *>(r)->input;
    if (in != nullptr && in->type == E_GROUP) in = static_cast<pa_Block *>(in)->input;
    return in;
}

}  // namespace

// One table named twice under one name becomes one reference: every column
// reference is bound to it, the rows are those of the query naming the
// table once (PostgreSQL refuses the doubled name, so the reference is
// written out), and a target named again in its FROM clause is one
// reference too.
TEST_F(RewriteOracle, SameTableReferencesBecomeOne) {
    struct Case {
        const char *sql;
        const char *reference;  // the same rows, each table named once; null: not a query
        int refs_of_t;
        int refs;
    };
    const Case cases[] = {
        {"SELECT t.a, t.b FROM t, t WHERE t.b > 0", "SELECT t.a, t.b FROM t WHERE t.b > 0", 1, 1},
        {"SELECT t.a, u.d FROM t, u, t WHERE t.a = u.a", "SELECT t.a, u.d FROM t, u WHERE t.a = u.a", 1, 2},
        {"SELECT t.a, u.d FROM t CROSS JOIN u, t WHERE t.b = u.d", "SELECT t.a, u.d FROM t, u WHERE t.b = u.d", 1, 2},
        {"SELECT t.a FROM t, t, t", "SELECT t.a FROM t", 1, 1},
        {"SELECT t.a FROM t WHERE EXISTS (SELECT 1 FROM u, u WHERE u.a = t.a)",
         "SELECT t.a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.a = t.a)", 1, 2},  // flattened into u, t
        {"UPDATE t SET c = 'q' FROM t, t WHERE t.a = 1", nullptr, 1, 1},
        {"UPDATE t SET c = 'q' FROM t, u, t WHERE t.a = u.a", nullptr, 1, 2},
        {"DELETE FROM t FROM t, t WHERE t.a = 1", nullptr, 1, 1},
        // An INSERT's source query.
        {"INSERT INTO w SELECT t.a, t.b FROM t, t WHERE t.b > 0", nullptr, 1, 1},
        {"INSERT INTO w SELECT t.a, u.d FROM t, u, t WHERE t.a = u.a", nullptr, 1, 2},
    };
    for (const Case &c : cases) {
        int refs_of_t = -1, refs = -1;
        bool bound = true;
        std::string sql_after;
        Outcome o = run(c.sql, 0, nullptr, [&](pa_Statement *st, bool after) {
            if (!after) return;
            sql_after = statement_text(st);
            std::vector<pa_TableName *> found;
            from_refs(from_root(st), &found);
            refs = int(found.size());
            refs_of_t = 0;
            for (pa_TableName *t : found) {
                if (strcmp(t->table_name, "t") == 0) ++refs_of_t;
                EXPECT_EQ(t->linked, t) << c.sql << ": the ring holds more than the one reference";
                for (pa_ColumnRef *r = t->ref_chain; r != nullptr; r = r->next_in_table)
                    if (r->table != t) bound = false;
            }
        });
        ASSERT_TRUE(o.rewritten) << c.sql << ": " << o.error << " " << o.param;
        EXPECT_EQ(refs_of_t, c.refs_of_t) << c.sql << "\n  rewritten: " << sql_after;
        EXPECT_EQ(refs, c.refs) << c.sql << "\n  rewritten: " << sql_after;
        EXPECT_TRUE(bound) << c.sql;
        if (c.reference != nullptr) {
            const pg_oracle::Result a = pg->Query(c.reference), b = pg->Query(sql_after);
            ASSERT_TRUE(a.ok) << a.error;
            ASSERT_TRUE(b.ok) << sql_after << ": " << b.error;
            EXPECT_EQ(a.rows, b.rows) << c.sql << "\n  rewritten: " << sql_after;
        }
    }
}

// References that no comma or cross join brings together on preserved
// sides (653), and hints that disagree while hints are reconciled (167);
// with reconciliation a reference without hints takes the other's.
TEST_F(RewriteOracle, SameTableReferenceErrors) {
    struct Case {
        const char *sql;
        uint32_t words;
        int error;
        const char *param;
    };
    const Case cases[] = {
        {"SELECT t.a FROM t LEFT OUTER JOIN t ON t.a = 1", 0, 653, "t"},
        {"SELECT t.a FROM u LEFT OUTER JOIN (t, t) ON u.a = 1", 0, 715, ""},
        {"SELECT t.a FROM t, u LEFT OUTER JOIN t ON u.a = 1", 0, 653, "t"},
        {"SELECT t.a FROM t FULL OUTER JOIN u ON t.a = u.a, t", 0, 653, "t"},
        {"SELECT t.a FROM t WITH (NOLOCK), t WITH (HOLDLOCK)", PS_REQUEST_HINT_RECONCILIATION, 167, "t"},
        {"SELECT t.a FROM t WITH (NOLOCK), t WITH (HOLDLOCK)", 0, 715, ""},
        {"SELECT t.a FROM t WITH (NOLOCK), t WITH (NOLOCK)", PS_REQUEST_HINT_RECONCILIATION, 715, ""},
        {"SELECT t.a FROM t WITH (NOLOCK), t", PS_REQUEST_HINT_RECONCILIATION, 715, ""},
        {"SELECT t.a FROM t, t WITH (NOLOCK)", PS_REQUEST_HINT_RECONCILIATION, 715, ""},
        {"SELECT t.a FROM t LEFT OUTER JOIN u ON t.a = u.a, t", PS_REQUEST_HINT_RECONCILIATION, 715, ""},
        {"SELECT t.a FROM t LEFT OUTER JOIN t ON t.a = 1", PS_REQUEST_HINT_RECONCILIATION, 653, "t"},
        // Index hints: one reference's goes to the other; names agree
        // whatever their case.
        {"SELECT t.a FROM t WITH (INDEX (t_b)), t", PS_REQUEST_HINT_RECONCILIATION, 715, ""},
        {"SELECT t.a FROM t, t WITH (INDEX (t_b))", PS_REQUEST_HINT_RECONCILIATION, 715, ""},
        {"SELECT t.a FROM t WITH (INDEX (t_b)), t WITH (INDEX (T_B))", PS_REQUEST_HINT_RECONCILIATION, 715, ""},
        {"SELECT t.a FROM t WITH (INDEX (t_b)), t WITH (INDEX (t_pk))", PS_REQUEST_HINT_RECONCILIATION, 167, "t"},
    };
    for (const Case &c : cases) {
        int isolation = -1;
        std::string index;
        Outcome o = run(c.sql, c.words, nullptr, [&](pa_Statement *st, bool after) {
            if (!after) return;
            std::vector<pa_TableName *> found;
            from_refs(from_root(st), &found);
            for (pa_TableName *t : found)
                if (strcmp(t->table_name, "t") == 0) {
                    isolation = t->isolation;
                    if (t->index_mode == 4 && t->index_name != nullptr) index = t->index_name;
                }
        });
        ASSERT_TRUE(o.parsed) << c.sql;
        EXPECT_EQ(o.error, c.error) << c.sql << " " << o.param;
        if (c.error != 715) {
            EXPECT_EQ(o.param, c.param) << c.sql;
        } else if (strstr(c.sql, "NOLOCK") != nullptr && (c.words & PS_REQUEST_HINT_RECONCILIATION) != 0) {
            EXPECT_EQ(isolation, 0) << c.sql << ": the one reference keeps the NOLOCK hint";
        } else if (strstr(c.sql, "INDEX") != nullptr) {
            EXPECT_EQ(strcasecmp(index.c_str(), "t_b"), 0) << c.sql << ": the one reference keeps the index hint, not "
                                                           << index;
        }
    }
}

}  // namespace annotation_test

namespace annotation_test {

// DELETE's target in its FROM tree as UPDATE's: the FROM tree by itself
// without a FROM clause, merged with a FROM reference to the same table,
// else joined on the right of the FROM clause.
TEST_F(RewriteOracle, DeleteTargetsTakeTheirPlaceInTheFromTree) {
    struct Case {
        const char *sql;
        int refs_of_t, refs;
        bool target_right;  // the target is the right input of a comma join at the root
    };
    const Case cases[] = {
        {"DELETE FROM t WHERE t.a = 1", 1, 1, false},
        {"DELETE t FROM t, u WHERE t.a = u.a", 1, 2, false},
        {"DELETE t FROM u WHERE t.a = u.a", 1, 2, true},
        {"DELETE t FROM u, t, t WHERE t.a = u.a", 1, 2, true},
    };
    for (const Case &c : cases) {
        int refs_of_t = -1, refs = -1;
        bool right = false, target_in_tree = false, bound = true;
        Outcome o = run(c.sql, 0, nullptr, [&](pa_Statement *st, bool after) {
            if (!after) return;
            pa_Delete *d = static_cast<pa_Delete *>(st->record);
            std::vector<pa_TableName *> found;
            from_refs(from_root(st), &found);
            refs = int(found.size());
            refs_of_t = 0;
            pa_TableName *target = static_cast<pa_TableName *>(static_cast<pa_FromItem *>(d->table)->table);
            for (pa_TableName *t : found) {
                if (strcmp(t->table_name, "t") == 0) ++refs_of_t;
                if (t == target) target_in_tree = true;
            }
            for (pa_ColumnRef *r = target->ref_chain; r != nullptr; r = r->next_in_table)
                if (r->table != target) bound = false;
            pa_Node *from = from_root(st);
            pa_Node *second = from != nullptr && from->type == E_JOIN_COMMA
                                  ? static_cast<pa_Block *>(static_cast<pa_Block *>(from)->input)->next
                                  : nullptr;
            right = second != nullptr && second->type == E_FROM_ITEM &&
                    static_cast<pa_FromItem *>(second)->table == target;
        });
        ASSERT_TRUE(o.rewritten) << c.sql << ": " << o.error << " " << o.param;
        EXPECT_EQ(refs_of_t, c.refs_of_t) << c.sql;
        EXPECT_EQ(refs, c.refs) << c.sql;
        EXPECT_EQ(right, c.target_right) << c.sql;
        EXPECT_TRUE(target_in_tree) << c.sql << ": the target is a reference of the FROM tree";
        EXPECT_TRUE(bound) << c.sql;
    }
}

}  // namespace annotation_test

namespace annotation_test {

// Quantified comparisons against derived tables and views with NULLs on
// both sides, and derived tables of every shape kept as they are: the same
// rows as the original.
TEST_F(RewriteOracle, DerivedTablesKeepTheirRows) {
    const char *const cases[] = {
        "SELECT d.a FROM (SELECT t.a, t.b FROM t WHERE t.b IS NOT NULL) d WHERE d.b > 0",
        "SELECT d.b FROM (SELECT DISTINCT t.b FROM t) d",
        "SELECT d.b, d.n FROM (SELECT t.b, COUNT(*) AS n FROM t GROUP BY t.b) d WHERE d.n > 1",
        "SELECT d.x FROM (SELECT t.b AS x FROM t UNION SELECT u.d FROM u) d WHERE d.x IS NOT NULL",
        "SELECT d.x FROM (SELECT t.b AS x FROM t UNION ALL SELECT u.d FROM u) d",
        "SELECT t.a FROM t WHERE t.b IN (SELECT d.x FROM (SELECT u.d AS x FROM u) d)",
        "SELECT t.a FROM t WHERE t.b NOT IN (SELECT d.x FROM (SELECT u.d AS x FROM u WHERE u.d IS NOT NULL) d)",
        "SELECT t.a FROM t WHERE t.b > ALL (SELECT d.x FROM (SELECT u.d AS x FROM u) d WHERE d.x < t.a)",
        "SELECT t.a FROM t WHERE t.b < ANY (SELECT d.x FROM (SELECT w.b AS x FROM w) d WHERE d.x <> t.a)",
        "SELECT w.x FROM w WHERE w.x <> ALL (SELECT d.b FROM (SELECT DISTINCT t.b FROM t) d)",
        "SELECT w.x FROM w WHERE w.x = ANY (SELECT d.b FROM (SELECT t.b FROM t GROUP BY t.b) d)",
    };
    for (const char *sql : cases) {
        const Rewritten w = rewrite(sql);
        same_rows(sql, w);
    }
}

}  // namespace annotation_test

namespace annotation_test {

// Views over t and u, made alike in the scratch database and in the
// PostgreSQL cluster: plain bodies (merged), and bodies with DISTINCT,
// GROUP BY, a row limit or a set operation (kept as derived tables).
class ViewMergeOracle : public RewriteOracle {
protected:
    struct View {
        const char *name, *body;
    };
    static constexpr View kViews[] = {
        {"mv_w", "SELECT a, b, c FROM t WHERE b > 1"},
        {"mv_n", "SELECT a, b FROM mv_w WHERE a < 5"},
        {"mv_d", "SELECT DISTINCT b FROM t"},
        {"mv_g", "SELECT b, count(*) AS n FROM t GROUP BY b"},
        {"mv_u", "SELECT b AS x FROM t UNION SELECT d FROM u"},
        {"mv_j", "SELECT t.a, t.b, u.d FROM t, u WHERE t.a = u.a"},
        {"mv_lj", "SELECT t.a, t.b, u.d FROM t LEFT OUTER JOIN u ON t.b = u.a"},
        {"mv_k", "SELECT a, 'k' AS tag, b + 1 AS b1 FROM t"},
    };
    static void SetUpTestSuite() {
        RewriteOracle::SetUpTestSuite();
        in_session(db, [&](Session &s) {
            int status = 0;
            TableDef *known = sem_resolve_table(nullptr, "mv_k", &status);
            if (known != nullptr) {
                known->Release();
                return;
            }
            err_clear();
            s.begin();
            for (const View &v : kViews) make_view(s, v.name, v.body);
            // A row limit in the server dialect's form (here only: the
            // printout of a kept body is not PostgreSQL's).
            make_view(s, "mv_top", "SELECT TOP 3 a, b FROM t ORDER BY a");
            // Checked through a subquery (PostgreSQL has it without the
            // check: its rows are all the cases read).
            make_view(s, "mv_q", "CREATE VIEW mv_q AS SELECT a, b FROM t WHERE b IN (SELECT u.a FROM u) WITH CHECK OPTION");
            ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
        });
        std::string setup;
        for (const View &v : kViews) setup += std::string("CREATE OR REPLACE VIEW ") + v.name + " AS " + v.body + ";";
        setup += "CREATE OR REPLACE VIEW mv_q AS SELECT a, b FROM t WHERE b IN (SELECT u.a FROM u);";
        setup += "CREATE OR REPLACE VIEW mv_top AS SELECT a, b FROM t ORDER BY a LIMIT 3;";
        const pg_oracle::Result r = pg->Query(setup + "SELECT 1");
        ASSERT_TRUE(r.ok) << r.error;
    }
    // The derived tables (views and derived tables kept as such) the
    // rewritten tree still has.
    struct Kept {
        Rewritten w;
        int derived = 0;
    };
    Kept rewrite_counting(const std::string &text) {
        Kept k;
        Outcome o = run(text.c_str(), 0, nullptr, [&](pa_Statement *st, bool after) {
            if (!after) return;
            k.w.sql = statement_text(st);
            FactoryCheck check;
            if (st->record != nullptr) ParseTreeAccept(static_cast<pa_Node *>(st->record), &check);
            k.w.unbuildable = check.found;
            struct Count final : ParseTreeBaseVisitor {
                int *n;
                explicit Count(int *to) : ParseTreeBaseVisitor(0), n(to) {}
                void VisitNode(pa_Node *node) override {
                    if (node->type == E_TABLE_NAME && static_cast<pa_TableName *>(node)->derived_query != nullptr) ++*n;
                    ParseTreeVisitChildren(node, this);
                }
            } count(&k.derived);
            if (st->record != nullptr) ParseTreeAccept(static_cast<pa_Node *>(st->record), &count);
        });
        k.w.ok = o.rewritten;
        if (!o.rewritten) k.w.error = std::to_string(o.error) + " " + o.param;
        for (const std::string &p : o.problems) ADD_FAILURE() << text << ": " << p;
        return k;
    }
};
constexpr ViewMergeOracle::View ViewMergeOracle::kViews[];

TEST_F(ViewMergeOracle, ViewsMergeOrStayAndKeepTheirRows) {
    struct Case {
        const char *sql;
        int derived;  // derived tables left after the rewrite
    };
    const Case cases[] = {
        {"SELECT mv_w.a FROM mv_w", 0},
        {"SELECT x.a, x.b FROM mv_w x WHERE x.a > 2", 0},
        {"SELECT p.a, q.a FROM mv_w p, mv_w q WHERE p.a = q.b", 0},
        {"SELECT mv_w.b, mv_w.b + 1 FROM mv_w", 0},
        {"SELECT mv_n.a, mv_n.b FROM mv_n", 0},
        {"SELECT mv_j.a, mv_j.d FROM mv_j WHERE mv_j.b IS NULL OR mv_j.d IS NULL", 0},
        {"SELECT DISTINCT mv_lj.d FROM mv_lj", 0},
        {"SELECT mv_lj.a, mv_lj.d FROM mv_lj WHERE mv_lj.d IS NULL", 0},
        {"SELECT mv_w.b, count(*) FROM mv_w GROUP BY mv_w.b", 0},
        {"SELECT t.a, mv_w.b FROM t LEFT OUTER JOIN mv_w ON t.a = mv_w.a", 0},
        {"SELECT mv_w.a, u.d FROM mv_w LEFT OUTER JOIN u ON mv_w.a = u.a", 0},
        {"SELECT w.x, mv_j.b FROM w LEFT OUTER JOIN mv_j ON w.b = mv_j.a", 0},
        {"SELECT mv_j.a, w.x FROM w RIGHT OUTER JOIN mv_j ON w.b = mv_j.a", 0},
        {"SELECT t.a FROM t WHERE t.b IN (SELECT mv_w.b FROM mv_w)", 0},
        {"SELECT t.a FROM t WHERE t.b NOT IN (SELECT mv_w.b FROM mv_w WHERE mv_w.a < 4)", 0},
        {"SELECT w.x FROM w WHERE w.b > ALL (SELECT mv_j.d FROM mv_j WHERE mv_j.a <> w.x)", 0},
        {"SELECT w.x FROM w WHERE w.b = ANY (SELECT mv_lj.d FROM mv_lj WHERE mv_lj.a < w.x)", 0},
        {"SELECT w.x FROM w WHERE w.x NOT IN (SELECT mv_j.d FROM mv_j)", 0},
        {"SELECT mv_d.b FROM mv_d", 1},
        {"SELECT mv_g.b, mv_g.n FROM mv_g WHERE mv_g.n > 1", 1},
        {"SELECT mv_u.x FROM mv_u WHERE mv_u.x IS NOT NULL", 1},
        {"SELECT mv_d.b, mv_w.a FROM mv_d, mv_w WHERE mv_d.b = mv_w.b", 1},
        {"SELECT t.a FROM t WHERE t.b IN (SELECT mv_g.n FROM mv_g)", 1},
        {"SELECT d.a FROM (SELECT t.a, t.b FROM t WHERE t.b IS NOT NULL) d WHERE d.b > 0", 0},
        {"SELECT d.a, e.d FROM (SELECT t.a FROM t) d, (SELECT u.a, u.d FROM u WHERE u.d > 0) e WHERE d.a = e.a", 0},
        {"SELECT d.a FROM (SELECT e.a FROM (SELECT t.a FROM t WHERE t.b = 1) e) d", 0},
        {"SELECT d.b FROM (SELECT DISTINCT t.b FROM t) d", 1},
        // DISTINCT over the key goes in the join rewrites; the body then
        // merges (the loop's second merge).
        {"SELECT d.a FROM (SELECT DISTINCT t.a FROM t) d", 0},
        {"SELECT d.a, u.d FROM (SELECT DISTINCT t.a, t.b FROM t WHERE t.b > 0) d, u WHERE d.a = u.a", 0},
        {"SELECT w.x, d.c FROM w LEFT OUTER JOIN (SELECT DISTINCT t.a, t.c FROM t) d ON w.b = d.a", 0},
        {"SELECT t.a, d.n FROM t LEFT OUTER JOIN (SELECT t.b, count(*) AS n FROM t GROUP BY t.b) d ON t.b = d.b", 1},
    };
    for (const Case &c : cases) {
        const Kept k = rewrite_counting(c.sql);
        same_rows(c.sql, k.w);
        EXPECT_EQ(k.derived, c.derived) << c.sql << "\n  rewritten: " << k.w.sql;
    }
    // A body with a row limit is kept; its printout writes the limit as
    // TOP, which PostgreSQL reads as LIMIT at the end of the body.
    const Case limited[] = {
        {"SELECT mv_top.a, mv_top.b FROM mv_top", 1},
        {"SELECT mv_top.a FROM mv_top WHERE mv_top.b IS NOT NULL", 1},
        {"SELECT t.a FROM t WHERE t.a IN (SELECT mv_top.a FROM mv_top)", 1},
        {"SELECT u.a, mv_top.b FROM u LEFT OUTER JOIN mv_top ON u.a = mv_top.a", 1},
    };
    const std::regex top(R"(select top (\d+) ([^()]*)\))", std::regex::icase);
    for (const Case &c : limited) {
        Kept k = rewrite_counting(c.sql);
        ASSERT_TRUE(k.w.ok) << c.sql << ": " << k.w.error;
        EXPECT_EQ(k.derived, c.derived) << c.sql << "\n  rewritten: " << k.w.sql;
        const std::string printed = k.w.sql;
        k.w.sql = std::regex_replace(printed, top, "select $2 limit $1)");
        ASSERT_NE(k.w.sql, printed) << c.sql << ": no row limit printed in " << printed;
        same_rows(c.sql, k.w);
    }
}

}  // namespace annotation_test

namespace annotation_test {

// UPDATE, DELETE and INSERT through merged views change the base table: the
// target is a FROM item over t (or t itself for INSERT), and the rewritten
// statement, printed and run in PostgreSQL, leaves t as the original does
// through PostgreSQL's own updatable views. Targets that do not map onto
// one base table, and INSERT columns that are not base columns, give 609.
TEST_F(ViewMergeOracle, ViewTargetsMapOntoTheirBaseTables) {
    const char *const changes[] = {
        "UPDATE mv_w SET c = 'q' WHERE a = 3",
        "UPDATE mv_w SET b = b + 10",
        "UPDATE mv_n SET b = 7 WHERE a = 4",
        "DELETE FROM mv_w WHERE a > 3",
        "DELETE FROM mv_n",
        "INSERT INTO mv_w (a, b) VALUES (10, 5)",
        "INSERT INTO mv_w VALUES (11, 4, 'z')",
        "INSERT INTO mv_k (a) VALUES (12)",
    };
    // The rows of t after the statement, the change rolled back.
    auto t_after = [&](const std::string &change) {
        return pg->Query("BEGIN;" + change + ";SELECT a, b, c FROM t;ROLLBACK");
    };
    for (const char *sql : changes) {
        std::string target;
        bool has_body = true;
        std::string printed;
        Outcome o = run(sql, 0, nullptr, [&](pa_Statement *st, bool after) {
            if (!after) return;
            printed = statement_text(st);
            pa_Node *root = static_cast<pa_Node *>(st->record);
            pa_Node *t = root->type == E_INSERT   ? static_cast<pa_Insert *>(root)->table
                         : root->type == E_UPDATE ? static_cast<pa_Update *>(root)->table
                                                  : static_cast<pa_Delete *>(root)->table;
            if (t != nullptr && t->type == E_FROM_ITEM) t = static_cast<pa_FromItem *>(t)->table;
            if (t != nullptr && t->type == E_TABLE_NAME) {
                const pa_TableName *ref = static_cast<const pa_TableName *>(t);
                target = ref->table_name != nullptr ? ref->table_name : "";
                has_body = ref->derived_query != nullptr;
            }
        });
        ASSERT_TRUE(o.rewritten) << sql << ": " << o.error << " " << o.param;
        for (const std::string &p : o.problems) ADD_FAILURE() << sql << ": " << p;
        EXPECT_EQ(target, "t") << sql;
        EXPECT_FALSE(has_body) << sql;
        // PostgreSQL names SET targets and INSERT columns without a qualifier.
        std::string runnable = std::regex_replace(printed, std::regex("(set|,) *[a-z_]+\\.([a-z_]+) *="), "$1 $2 =");
        if (runnable.rfind("insert", 0) == 0) runnable = std::regex_replace(runnable, std::regex("[a-z_]+\\.([a-z_]+)"), "$1");
        const pg_oracle::Result a = t_after(sql), b = t_after(runnable);
        ASSERT_TRUE(a.ok) << sql << ": " << a.error;
        ASSERT_TRUE(b.ok) << runnable << ": " << b.error;
        EXPECT_EQ(a.rows, b.rows) << sql << "\n  rewritten: " << runnable;
    }
    const char *const refused[] = {
        "INSERT INTO mv_k (b1) VALUES (1)",
        "INSERT INTO mv_k (a, tag) VALUES (1, 'x')",
        "DELETE FROM mv_g",
        "DELETE FROM mv_d WHERE b = 1",
        "UPDATE mv_d SET b = 1",
        "UPDATE mv_u SET x = 1",
        "INSERT INTO mv_g (b) VALUES (1)",
    };
    for (const char *sql : refused) {
        Outcome o = run(sql);
        ASSERT_TRUE(o.parsed) << sql;
        EXPECT_EQ(o.error, 609) << sql;
    }
}

// What the column references of a view become: an E_VIEW_COLUMN standing
// for the select-list expression of a merged body (two references to one
// column share it through one unnamed alias), or a materialised one bound
// to the output of a body kept as a derived table (an E_QUERY_COLUMN
// ordinal for a set operation).
TEST_F(ViewMergeOracle, ColumnReferencesBecomeViewColumns) {
    struct Case {
        const char *sql;
        const char *shape;  // per select-list item of the outer block
    };
    const Case cases[] = {
        {"SELECT mv_w.a FROM mv_w", "V:87"},
        {"SELECT mv_w.b, mv_w.b FROM mv_w", "V:alias1,V:alias1"},
        {"SELECT mv_k.b1 FROM mv_k", "V:alias"},
        {"SELECT mv_d.b FROM mv_d", "M:alias"},
        {"SELECT mv_g.n, mv_g.b FROM mv_g", "M:alias,M:alias"},
        {"SELECT mv_u.x FROM mv_u", "M:q1"},
        {"SELECT mv_top.b, mv_top.a FROM mv_top WHERE mv_top.b > 0", "M:alias,M:alias"},
        {"SELECT d.a FROM (SELECT TOP 2 t.a FROM t ORDER BY t.a) d", "M:alias"},
        {"SELECT d.y, d.x FROM (SELECT t.a AS x, t.b AS y FROM t UNION ALL SELECT u.a, u.d FROM u) d", "M:q2,M:q1"},
    };
    for (const Case &c : cases) {
        std::string shape;
        Outcome o = run(c.sql, 0, nullptr, [&](pa_Statement *st, bool after) {
            if (!after) return;
            const pa_Node *alias_seen = nullptr;
            for (pa_List *l = static_cast<pa_Select *>(st->record)->select_list; l != nullptr; l = l->next) {
                const pa_ColumnRef *v = static_cast<const pa_ColumnRef *>(l->item);
                if (!shape.empty()) shape += ",";
                if (v->type != E_VIEW_COLUMN) {
                    shape += "type " + std::to_string(v->type);
                    continue;
                }
                shape += (v->ref_flags & PA_REF_MATERIALISED) != 0 ? "M:" : "V:";
                const pa_Node *t = v->target;
                if (t == nullptr) shape += "none";
                else if (t->type == E_ALIAS_REF) {
                    const pa_Node *a = static_cast<const pa_ColumnRef *>(t)->target;
                    shape += "alias";
                    // Two references of one column: the same alias.
                    if (c.sql == std::string("SELECT mv_w.b, mv_w.b FROM mv_w")) {
                        if (alias_seen == nullptr) alias_seen = a;
                        if (a == alias_seen && static_cast<const pa_Alias *>(a)->alias_name == nullptr) shape += "1";
                    }
                } else if (t->type == E_QUERY_COLUMN)
                    shape += "q" + std::to_string(static_cast<const pa_ColumnRef *>(t)->column_no);
                else shape += std::to_string(t->type);
            }
        });
        ASSERT_TRUE(o.rewritten) << c.sql << ": " << o.error << " " << o.param;
        for (const std::string &p : o.problems) ADD_FAILURE() << c.sql << ": " << p;
        EXPECT_EQ(shape, c.shape) << c.sql;
    }
}

// The check-option conditions a base table takes from the views it lies in
// are the views' WHERE conditions; once the body is merged those move into
// the FROM tree, where the later passes edit them: the table keeps a copy
// of its own, which still reads as the view's condition.
TEST_F(ViewMergeOracle, CheckOptionConditionsAreCopiesOfTheirOwn) {
    const char *const cases[] = {"UPDATE vc SET b = 5", "SELECT vc.a FROM vc WHERE vc.a > 2",
                                 "INSERT INTO vc VALUES (1, 2)"};
    for (const char *sql : cases) {
        std::vector<const pa_Node *> before;
        const pa_Node *after_condition = nullptr;
        std::string printed;
        Outcome o = run(sql, 0, nullptr, [&](pa_Statement *st, bool after) {
            struct Find final : ParseTreeBaseVisitor {
                std::vector<const pa_Node *> *conditions;
                const pa_Node **check;
                Find(std::vector<const pa_Node *> *c, const pa_Node **k) : ParseTreeBaseVisitor(0), conditions(c), check(k) {}
                void VisitNode(pa_Node *n) override {
                    if (n->type == E_TABLE_NAME) {
                        pa_TableName *t = static_cast<pa_TableName *>(n);
                        if (t->check_option != nullptr && strcmp(t->table_name, "t") == 0) {
                            conditions->push_back(t->check_option);
                            *check = t->check_option;
                        }
                        if (t->derived_query != nullptr) ParseTreeAccept(t->derived_query, this);
                    }
                    ParseTreeVisitChildren(n, this);
                }
            };
            std::vector<const pa_Node *> found;
            const pa_Node *check = nullptr;
            Find f(&found, &check);
            pa_Node *root = static_cast<pa_Node *>(st->record);
            ParseTreeAccept(root, &f);
            if (root->type == E_INSERT) {
                pa_Node *target = static_cast<pa_Insert *>(root)->table;
                if (target != nullptr && target->type == E_TABLE_NAME) {
                    check = static_cast<pa_TableName *>(target)->check_option;
                    found.push_back(check);
                }
            }
            if (!after) before = found;
            else {
                after_condition = check;
                if (check != nullptr) printed = print_node(check);
            }
        });
        ASSERT_TRUE(o.rewritten) << sql << ": " << o.error << " " << o.param;
        ASSERT_FALSE(before.empty()) << sql;
        ASSERT_NE(after_condition, nullptr) << sql;
        EXPECT_NE(after_condition, before.front()) << sql << ": the condition is still the view's own node";
        EXPECT_NE(printed.find("GT(t.b"), std::string::npos) << sql << ": " << printed;
    }
}

// A check-option condition that reads a subquery: the copy the base table
// keeps reads a copy of the subquery, listed first in the statement's
// subquery list and marked as a check-option copy, which the quantified
// rewrite leaves as written (the WHERE's own subquery may become EXISTS).
TEST_F(ViewMergeOracle, CheckOptionSubqueriesAreListedAsCopies) {
    const char *const cases[] = {"SELECT mv_q.a FROM mv_q WHERE mv_q.a > 1", "UPDATE mv_q SET b = 3 WHERE a = 1",
                                 "DELETE FROM mv_q WHERE a = 4", "INSERT INTO mv_q VALUES (9, 1)"};
    for (const char *sql : cases) {
        std::string check, first;
        bool marked = false, in_check = false, listed_twice = false;
        Outcome o = run(sql, 0, nullptr, [&](pa_Statement *st, bool after) {
            if (!after) return;
            pa_QueryHead *h = static_cast<pa_QueryHead *>(st->record);
            pa_Node *cond = nullptr;
            if (h->type == E_INSERT) cond = static_cast<pa_TableName *>(static_cast<pa_Insert *>(h)->table)->check_option;
            for (pa_List *l = h->table_refs; l != nullptr && cond == nullptr; l = l->next)
                cond = static_cast<pa_TableName *>(l->item)->check_option;
            ASSERT_NE(cond, nullptr) << sql;
            check = print_node(cond);
            pa_Node *q = h->subqueries;
            ASSERT_NE(q, nullptr) << sql;
            ASSERT_EQ(q->type, E_SELECT) << sql;
            first = print_node(q);
            marked = (static_cast<pa_Select *>(q)->group_flags & 0x20) != 0;
            struct Holds final : ParseTreeBaseVisitor {
                const pa_Node *wanted;
                bool found = false;
                explicit Holds(const pa_Node *w) : ParseTreeBaseVisitor(0), wanted(w) {}
                void VisitNode(pa_Node *n) override {
                    if (n == wanted) found = true;
                    ParseTreeVisitChildren(n, this);
                }
            } holds(q);
            ParseTreeAccept(cond, &holds);
            in_check = holds.found;
            for (pa_Node *r = static_cast<pa_Block *>(q)->next_subquery; r != nullptr;
                 r = static_cast<pa_Block *>(r)->next_subquery)
                if (r == q) listed_twice = true;
        });
        ASSERT_TRUE(o.rewritten) << sql << ": " << o.error << " " << o.param;
        for (const std::string &p : o.problems) ADD_FAILURE() << sql << ": " << p;
        EXPECT_TRUE(marked) << sql << ": " << first;
        EXPECT_TRUE(in_check) << sql << ": the first subquery is not the check condition's\n  " << check << "\n  "
                              << first;
        EXPECT_FALSE(listed_twice) << sql;
        // Still the quantified comparison the view wrote.
        EXPECT_NE(check.find("ANY"), std::string::npos) << sql << ": " << check;
        EXPECT_EQ(check.find("EXISTS"), std::string::npos) << sql << ": " << check;
    }
    const Kept k = rewrite_counting(cases[0]);
    same_rows(cases[0], k.w);
}

// A constant item of a view merged on the null-supplying side of an outer
// join stands for NULL where no row was supplied: it is the
// nullable_constant wrapper annotation made, with its rowid witness.
TEST_F(ViewMergeOracle, NullSuppliedConstantsKeepTheirWrapper) {
    std::string stands_for;
    Outcome o = run("SELECT t.a, mv_k.tag FROM t LEFT OUTER JOIN mv_k ON t.b = mv_k.a", 0, nullptr,
                    [&](pa_Statement *st, bool after) {
                        if (!after) return;
                        pa_List *items = static_cast<pa_Select *>(st->record)->select_list;
                        pa_Node *tag = items != nullptr && items->next != nullptr
                                           ? static_cast<pa_Node *>(items->next->item)
                                           : nullptr;
                        if (tag != nullptr && tag->type == E_VIEW_COLUMN) stands_for = print_node(UnwrapParseNode(tag));
                    });
    ASSERT_TRUE(o.rewritten) << o.error << " " << o.param;
    for (const std::string &p : o.problems) ADD_FAILURE() << p;
    EXPECT_EQ(o.tree_after.find("mv_k#"), std::string::npos) << o.tree_after;
    EXPECT_NE(stands_for.find("nullable_constant"), std::string::npos) << stands_for;
    EXPECT_NE(stands_for.find("rowid"), std::string::npos) << stands_for;
}

}  // namespace annotation_test

namespace annotation_test {

// The row-presence witness of constants null-supplied through a body that
// reads a derived table names that derived table; once the derived table is
// merged, the witness names the tables it read: coalesce(rowid(e)) becomes
// coalesce(rowid(u), ...), and in a grouped body, where the grouped rewrite
// made it the group's min(rowid(e)), the min of each of them. Where the
// grouped body stays a derived table the rows are those of the original
// (the printer shows a wrapped constant as the constant alone, so a body
// merged into the outer join is checked on the tree only).
TEST_F(ViewMergeOracle, RowWitnessesOfMergedBodiesNameTheirTables) {
    struct Case {
        const char *sql;
        const char *witness;  // among the wrappers after the rewrite
        bool rows;
    };
    const Case cases[] = {
        {"SELECT t.a, d.c FROM t LEFT OUTER JOIN (SELECT 5 AS c FROM (SELECT u.a FROM u) e) d ON t.a = d.c",
         "coalesce[rowid[u.a{r4 t1 c1}:5/4]]", false},
        {"SELECT t.a, d.c, d.n FROM t LEFT OUTER JOIN (SELECT 5 AS c, count(*) AS n FROM (SELECT u.a FROM u) e) d "
         "ON t.a = d.n",
         "coalesce[^(min![rowid[u.a{r4 t1 c1}:5/4]]):0]", true},
        {"SELECT t.a, d.c, d.n FROM t LEFT OUTER JOIN (SELECT 5 AS c, count(*) AS n FROM (SELECT u.a FROM u, w "
         "WHERE u.a = w.x) e GROUP BY e.a) d ON t.a = d.n",
         "coalesce[^(min![rowid[u.a{r4 t1 c1}:5/4]]):0, ^(min![rowid[w.x{r5 t2 c1}:3/2]]):0]", true},
        // Two witnesses share one min; a second table beside the merged one.
        {"SELECT t.a, d.c, d.k, d.n FROM t LEFT OUTER JOIN (SELECT 5 AS c, 'x' AS k, count(*) AS n FROM (SELECT "
         "u.a FROM u) e) d ON t.a = d.n",
         "nullable_constant['x':13/1, coalesce[^(min![rowid[u.a{r4 t1 c1}:5/4]]):0]]", true},
        {"SELECT t.a, d.c, d.n FROM t LEFT OUTER JOIN (SELECT 5 AS c, count(*) AS n FROM (SELECT u.a FROM u) e, "
         "w) d ON t.a = d.n",
         "coalesce[^(min![rowid[w.x{r5 t2 c1}:3/2]]):0, ^(min![rowid[u.a{r4 t1 c1}:5/4]]):0]", true},
    };
    // Every nullable_constant call of the tree, printed.
    struct Wrappers final : ParseTreeBaseVisitor {
        std::string printed;
        Wrappers() : ParseTreeBaseVisitor(0) {}
        void VisitNode(pa_Node *n) override {
            if (n->type == E_FUNC) {
                const pa_Node *name = static_cast<pa_Call *>(n)->name;
                if (name != nullptr && name->type == E_COLUMN &&
                    strcmp(static_cast<const pa_ColumnRef *>(name)->name, "nullable_constant") == 0)
                    printed += print_node(n) + "; ";
            }
            if (n->type == E_VIEW_COLUMN && static_cast<pa_ColumnRef *>(n)->target != nullptr)
                ParseTreeAccept(UnwrapParseNode(n), this);
            if (n->type == E_TABLE_NAME && static_cast<pa_TableName *>(n)->derived_query != nullptr)
                ParseTreeAccept(static_cast<pa_TableName *>(n)->derived_query, this);
            ParseTreeVisitChildren(n, this);
        }
    };
    for (const Case &c : cases) {
        if (c.rows) {
            const Kept k = rewrite_counting(c.sql);
            same_rows(c.sql, k.w);
            EXPECT_EQ(k.derived, 1) << c.sql << "\n  rewritten: " << k.w.sql;
        }
        std::string wrappers;
        Outcome o = run(c.sql, 0, nullptr, [&](pa_Statement *st, bool after) {
            if (!after) return;
            Wrappers w;
            ParseTreeAccept(static_cast<pa_Node *>(st->record), &w);
            wrappers = w.printed;
        });
        ASSERT_TRUE(o.rewritten) << c.sql << ": " << o.error << " " << o.param;
        for (const std::string &p : o.problems) ADD_FAILURE() << c.sql << ": " << p;
        EXPECT_NE(wrappers.find(c.witness), std::string::npos) << c.sql << "\n  " << wrappers;
        EXPECT_EQ(wrappers.find("rowid[e."), std::string::npos) << c.sql << "\n  " << wrappers;
        EXPECT_EQ(o.tree_after.find("e#r3"), std::string::npos) << c.sql << "\n  " << o.tree_after;
    }
}

// What the merge refuses on trees the annotation hands over: a generated
// rowid of a merged body that no coalesce or grouped min holds (648 with the
// argument's name), and a column past the body's select list (673 with the
// reference's name). Each tree is edited after its annotation.
TEST_F(ViewMergeOracle, BodiesThatCannotBeBoundAreRefused) {
    // The witness coalesce(rowid(e)) renamed to another function.
    auto rename_coalesce = [](pa_Statement *st, bool after) {
        if (after) return;
        struct Rename final : ParseTreeBaseVisitor {
            Rename() : ParseTreeBaseVisitor(0) {}
            void VisitNode(pa_Node *n) override {
                if (n->type == E_FUNC) {
                    pa_Node *name = static_cast<pa_Call *>(n)->name;
                    if (name != nullptr && name->type == E_COLUMN &&
                        strcmp(static_cast<pa_ColumnRef *>(name)->name, "coalesce") == 0)
                        static_cast<pa_ColumnRef *>(name)->name = const_cast<char *>("isnull");
                }
                if (n->type == E_TABLE_NAME && static_cast<pa_TableName *>(n)->derived_query != nullptr)
                    ParseTreeAccept(static_cast<pa_TableName *>(n)->derived_query, this);
                ParseTreeVisitChildren(n, this);
            }
        } rename;
        ParseTreeAccept(static_cast<pa_Node *>(st->record), &rename);
    };
    Outcome o = run("SELECT t.a, d.c FROM t LEFT OUTER JOIN (SELECT 5 AS c FROM (SELECT u.a FROM u) e) d ON t.a = d.c",
                    0, nullptr, rename_coalesce);
    ASSERT_TRUE(o.annotated);
    EXPECT_FALSE(o.rewritten);
    EXPECT_EQ(o.error, 648);
    EXPECT_EQ(o.param, "a");
    // The same body without the edit merges (the case above).
    o = run("SELECT t.a, d.c FROM t LEFT OUTER JOIN (SELECT 5 AS c FROM (SELECT u.a FROM u) e) d ON t.a = d.c");
    EXPECT_TRUE(o.rewritten) << o.error << " " << o.param;

    // The body's select list cut after its first item: d.b has no column.
    for (const char *sql : {"SELECT d.b FROM (SELECT t.a, t.b FROM t) d", "SELECT d.b FROM (SELECT DISTINCT t.a, t.b FROM t) d"}) {
        o = run(sql, 0, nullptr, [](pa_Statement *st, bool after) {
            if (after) return;
            pa_Node *from = static_cast<pa_Select *>(st->record)->input;
            if (from != nullptr && from->type == E_GROUP) from = static_cast<pa_Block *>(from)->input;
            ASSERT_EQ(from->type, E_FROM_ITEM);
            pa_Node *ref = static_cast<pa_FromItem *>(from)->table;
            pa_Select *body = static_cast<pa_Select *>(static_cast<pa_TableName *>(ref)->derived_query);
            body->select_list->next = nullptr;
        });
        ASSERT_TRUE(o.annotated) << sql;
        EXPECT_FALSE(o.rewritten) << sql;
        EXPECT_EQ(o.error, 673) << sql;
        EXPECT_EQ(o.param, "d") << sql;
    }
}

}  // namespace annotation_test

namespace annotation_test {
namespace {

// The IF statement of a parsed batch `IF condition statement`.
pa_Statement *if_statement_of(a_parsed_statement *p) {
    if (p == nullptr || p->root == nullptr || p->root->kind != PA_KIND_PROCEDURE_UNIT) return nullptr;
    for (pa_Statement *s = static_cast<pa_RoutineDefinition *>(p->root->record)->body; s != nullptr; s = s->next)
        if (s->kind == PA_KIND_IF) return s;
    return nullptr;
}

}  // namespace

// Quantified comparisons in a SET statement's value and in a condition
// statement (an IF's condition), which keep no subquery list of their own:
// rewritten where the NULL rules allow it, as in a query (a CASE WHEN and
// an IF take UNKNOWN as FALSE), including the comparisons inside their
// subqueries; the value is the original's in PostgreSQL.
TEST_F(RewriteOracle, QuantifiedComparisonsUnderSetAndConditions) {
    struct Case {
        const char *condition;
        bool exists;  // the rewritten text holds an EXISTS test
    };
    const Case cases[] = {
        {"3 IN (SELECT u.a FROM u)", true},
        {"2 IN (SELECT u.a FROM u)", true},
        {"2 IN (SELECT u.d FROM u)", true},
        {"NULL IN (SELECT u.a FROM u)", true},
        // Only a column or a leaf is taken as the outer operand.
        {"CAST(NULL AS INT) IN (SELECT u.a FROM u)", false},
        {"2 NOT IN (SELECT u.a FROM u)", true},
        {"2 NOT IN (SELECT u.d FROM u)", false},
        {"2 <> ALL (SELECT u.a FROM u)", true},
        {"2 > ALL (SELECT u.a FROM u)", false},
        {"2 > ANY (SELECT u.a FROM u)", false},
        {"NOT (3 IN (SELECT u.d FROM u))", false},
        {"3 IN (SELECT u.a FROM u WHERE u.d IN (SELECT t.b FROM t))", true},
        // Inside a subquery, correlated to it.
        {"0 < (SELECT COUNT(*) FROM t WHERE t.a > ALL (SELECT u.a FROM u WHERE u.d = t.b))", true},
        {"0 < (SELECT COUNT(*) FROM t WHERE t.b > ALL (SELECT u.d FROM u WHERE u.a = t.a))", false},
    };
    const auto declare = [](Session &s) {
        a_variable_domain d;
        d.code = 5;
        d.size = 4;
        s.c->variables.Create(nullptr, "v1", nullptr, d);
    };
    auto same_value = [&](const std::string &original, const std::string &rewritten) {
        const pg_oracle::Result a = pg->Query("SELECT " + original), b = pg->Query("SELECT " + rewritten);
        ASSERT_TRUE(a.ok) << original << ": " << a.error;
        ASSERT_TRUE(b.ok) << rewritten << ": " << b.error;
        EXPECT_EQ(a.rows, b.rows) << original << "\n  rewritten: " << rewritten;
    };
    for (const Case &c : cases) {
        // SET v1 = CASE WHEN condition THEN 1 ELSE 0 END.
        const std::string value = std::string("CASE WHEN ") + c.condition + " THEN 1 ELSE 0 END";
        const Rewritten w = rewrite("SET v1 = " + value, declare);
        ASSERT_TRUE(w.ok) << value << ": " << w.error;
        EXPECT_TRUE(w.unbuildable.empty()) << value << ": a node type without a factory is left";
        const size_t at = w.sql.find('=');
        ASSERT_NE(at, std::string::npos) << w.sql;
        same_value(value, w.sql.substr(at + 1));
        EXPECT_EQ(has_exists(w.sql), c.exists) << value << "\n  rewritten: " << w.sql;

        // IF condition SELECT 1: the condition statement alone.
        const std::string text = std::string("IF ") + c.condition + " SELECT 1";
        std::string printed;
        bool rewritten = false;
        std::set<uint32_t> unbuildable;
        in_session(db, [&](Session &) {
            pa_ParseStatus status;
            a_parsed_statement *p = ps_parse_statement_ex(conn_current(), text.c_str(), text.size(), 0, nullptr,
                                                          PS_DIALECT_ANY, 0, &status);
            pa_Statement *branch = if_statement_of(p);
            ASSERT_NE(branch, nullptr) << text;
            pa_Statement *condition = static_cast<pa_IfRecord *>(branch->record)->condition;
            ASSERT_EQ(condition->kind, PA_KIND_EXPRESSION_STATEMENT) << text;
            pa_Statement *root = p->root;
            p->root = condition;
            a_statement_tables *tables = nullptr;
            if (ps_annotate_statement(conn_current(), p, 0, &tables))
                rewritten = ps_semantic_pass(conn_current(), p, 0, tables);
            if (rewritten) {
                pa_Node *expr = static_cast<pa_ExprStmt *>(condition->record)->expr;
                printed = unparsed_text(expr, PA_UNPARSE_SEARCH_CONDITION);
                FactoryCheck check;
                ParseTreeAccept(expr, &check);
                unbuildable = check.found;
            }
            ps_release_tables(tables);
            SemReleaseTableList(static_cast<SemTableList *>(condition->table_list));
            condition->table_list = nullptr;
            p->root = root;
            err_clear();
            ps_parse_free(p);
        });
        ASSERT_TRUE(rewritten) << text;
        EXPECT_TRUE(unbuildable.empty()) << text << ": a node type without a factory is left";
        same_value(value, std::string("CASE WHEN ") + printed + " THEN 1 ELSE 0 END");
        EXPECT_EQ(has_exists(printed), c.exists) << text << "\n  rewritten: " << printed;
    }
}

}  // namespace annotation_test
