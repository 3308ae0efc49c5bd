// The join rewrites against PostgreSQL, where quantified comparisons run as
// written: each statement is annotated and rewritten over the join-rewrite
// tables (keys, a foreign key checked at once, one checked at commit with
// orphans in the data, a unique column holding NULL twice), printed back
// as SQL and run beside its original text; the two answers must be the
// same multiset of rows (duplicates counted). The quantified rewrite is
// off here, so ANY and ALL reach the join rewrites as written.
//
// - A table of quantified comparisons aimed at subquery flattening (IN and
//   the ordered comparisons with ANY, ALL, NOT, correlated or not), saying
//   whether the subquery must have become a join.
// - Random quantified comparisons (this file's own generator) over the
//   same tables, outer blocks with and without distinct rows.
#include <gtest/gtest.h>
#include <ctype.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/annotation/join_rewrite_fixture.h"
#include "tests/engine/semantic/oracle/pg_oracle.h"
#include "tests/engine/semantic/oracle/statement_text.h"

namespace annotation_test {
namespace {

std::string lowered(std::string s) {
    for (char &ch : s) ch = char(tolower(static_cast<unsigned char>(ch)));
    return s;
}

// The rewritten text still compares with a subquery through ANY or ALL.
bool quantified(const std::string &text) {
    const std::string l = lowered(text);
    return l.find("any(") != std::string::npos || l.find("any (") != std::string::npos ||
           l.find("all(") != std::string::npos || l.find("all (") != std::string::npos;
}

std::string rows_text(const pg_oracle::Result &r) {
    if (!r.ok) return "<error " + r.error + ">";
    std::string s;
    for (const std::string &row : r.rows) s += row + "\n";
    return s;
}

}  // namespace

class JoinRewritePg : public JoinRewrite {
protected:
    static std::unique_ptr<pg_oracle::Cluster> pg;

    static void SetUpTestSuite() {
        JoinRewrite::SetUpTestSuite();
        if (pg != nullptr) return;
        pg = std::make_unique<pg_oracle::Cluster>();
        ASSERT_TRUE(pg->started()) << "the PostgreSQL cluster did not start in " << pg->dir();
        const pg_oracle::Result r = pg->Query(
            "CREATE TABLE t (a INT NOT NULL PRIMARY KEY, b INT, c VARCHAR(20));"
            "CREATE TABLE u (a INT NOT NULL PRIMARY KEY, d INT);"
            "CREATE TABLE w (x SMALLINT, b INT);"
            "CREATE TABLE customers (id INT NOT NULL PRIMARY KEY, name VARCHAR(20));"
            "CREATE TABLE orders (id INT NOT NULL PRIMARY KEY, cust INT REFERENCES customers, amount INT);"
            "CREATE TABLE late (id INT NOT NULL PRIMARY KEY, cust INT, amount INT);"
            "CREATE TABLE nq (id INT NOT NULL PRIMARY KEY, n INT UNIQUE);"
            "INSERT INTO t VALUES (1,1,'x'),(2,1,'y'),(3,2,'x'),(4,NULL,'z'),(5,3,NULL),(6,2,'y'),(7,5,'x');"
            "INSERT INTO u VALUES (1,1),(2,1),(3,NULL),(5,2),(6,5);"
            "INSERT INTO w VALUES (1,1),(1,1),(2,2),(NULL,3),(4,NULL),(5,5);"
            "INSERT INTO customers VALUES (1,'ann'),(2,'bob'),(3,'cy'),(5,'di');"
            "INSERT INTO orders VALUES (1,1,1),(2,1,2),(3,2,2),(4,NULL,3),(5,3,1),(6,5,5);"
            // Orphans: customers 9 and 8 do not exist.
            "INSERT INTO late VALUES (1,1,1),(2,9,2),(3,NULL,1),(4,8,3),(5,2,5);"
            "INSERT INTO nq VALUES (1,1),(2,NULL),(3,NULL),(4,2),(5,5);"
            "SELECT 1");
        ASSERT_TRUE(r.ok) << r.error;
    }
    static void TearDownTestSuite() { pg.reset(); }

    struct Texts {
        bool ok = false;
        std::string annotated, rewritten;
    };
    Texts texts(const std::string &text) {
        Texts r;
        Outcome o = run(text.c_str(), 0, nullptr, [&](pa_Statement *st, bool after) {
            (after ? r.rewritten : r.annotated) = statement_text(st);
        });
        r.ok = o.annotated && o.rewritten && o.problems.empty();
        for (const std::string &p : o.problems) ADD_FAILURE() << text << ": " << p;
        return r;
    }
    // PostgreSQL answers the same rows for the text and its rewrite; the
    // answer says whether the rewrite still compares through ANY or ALL.
    bool agree(const std::string &text) {
        Texts r = texts(text);
        EXPECT_TRUE(r.ok) << text;
        const pg_oracle::Result want = pg->Query(text);
        EXPECT_TRUE(want.ok) << text << ": " << want.error;
        const pg_oracle::Result got = pg->Query(r.rewritten);
        EXPECT_EQ(rows_text(got), rows_text(want)) << text << "\nrewritten: " << r.rewritten;
        return quantified(r.rewritten);
    }
};

std::unique_ptr<pg_oracle::Cluster> JoinRewritePg::pg;

TEST_F(JoinRewritePg, QuantifiedComparisonsFlattenOnlyWhereTheRowsKeep) {
    struct Case {
        const char *text;
        bool joined;  // the subquery became a join
    };
    const Case cases[] = {
        // IN over a key, and over a unique column holding NULLs: a join
        // without DISTINCT.
        {"SELECT t.c FROM t WHERE t.b = ANY (SELECT u.a FROM u)", true},
        {"SELECT t.c FROM t WHERE t.b IN (SELECT nq.n FROM nq)", true},
        {"SELECT w.x FROM w WHERE w.b IN (SELECT nq.n FROM nq)", true},
        // Duplicates in the subquery: joined with DISTINCT only when the
        // outer rows are known distinct or the block is DISTINCT already.
        {"SELECT t.a FROM t WHERE t.b IN (SELECT u.d FROM u)", true},
        {"SELECT t.c FROM t WHERE t.b IN (SELECT u.d FROM u)", false},
        {"SELECT w.x FROM w WHERE w.b IN (SELECT w2.b FROM w w2)", false},
        {"SELECT DISTINCT w.x FROM w WHERE w.b IN (SELECT w2.b FROM w w2)", true},
        // The ordered comparisons through ANY.
        {"SELECT t.a FROM t WHERE t.b > ANY (SELECT u.d FROM u)", true},
        {"SELECT t.a, t.c FROM t WHERE t.b <= ANY (SELECT w.b FROM w)", true},
        {"SELECT t.a FROM t WHERE t.b >= ANY (SELECT w.b FROM w WHERE w.x > t.a)", true},
        {"SELECT t.a FROM t WHERE t.b < ANY (SELECT u.d FROM u WHERE u.a <> t.a)", true},
        {"SELECT t.c FROM t WHERE t.b >= ANY (SELECT w.b FROM w)", false},
        {"SELECT DISTINCT t.c FROM t WHERE t.b >= ANY (SELECT w.b FROM w)", true},
        // Never a join: ALL, a negated IN, inequality through ANY, a
        // subquery under OR.
        {"SELECT t.a FROM t WHERE t.b < ALL (SELECT u.d FROM u WHERE u.d IS NOT NULL)", false},
        {"SELECT t.a FROM t WHERE NOT (t.b IN (SELECT u.d FROM u))", false},
        {"SELECT t.a FROM t WHERE t.b <> ANY (SELECT u.d FROM u)", false},
        {"SELECT t.a FROM t WHERE t.b IN (SELECT u.d FROM u) OR t.c = 'z'", false},
        // Foreign-key joins inside IN: the key checked at once lets
        // customers go; the key checked at commit, with orphans, keeps it.
        {"SELECT t.c FROM t WHERE t.b IN (SELECT o.amount FROM orders o, customers c WHERE o.cust = c.id)", false},
        {"SELECT t.a FROM t WHERE t.b IN (SELECT o.amount FROM orders o, customers c WHERE o.cust = c.id)", true},
        {"SELECT t.a FROM t WHERE t.b IN (SELECT o.amount FROM late o, customers c WHERE o.cust = c.id)", true},
        // Self-joins on keys, and LEFT joins to unique sides, inside IN.
        {"SELECT t.a FROM t WHERE t.b IN (SELECT y.b FROM t x, t y WHERE x.a = y.a AND x.c = 'x')", true},
        {"SELECT t.a FROM t WHERE t.b IN (SELECT o.amount FROM orders o LEFT OUTER JOIN customers c "
         "ON o.cust = c.id)",
         true},
    };
    for (const Case &c : cases) {
        const bool kept = agree(c.text);
        EXPECT_EQ(!kept, c.joined) << c.text;
    }
}

namespace {

// Random quantified comparisons: an outer block over one or two tables (a
// comma, inner, LEFT, RIGHT or FULL join), its select list with or without
// a key, DISTINCT or not, or grouped with a count; one WHERE conjunct
// comparing a column with ANY or ALL of a subquery over one or two tables,
// correlated or not, and perhaps further plain conjuncts.
class QuantifiedGenerator {
public:
    explicit QuantifiedGenerator(uint32_t seed) : rng_(seed) {}
    std::string query() {
        n_ = 0;
        const Ref outer = table();
        std::string from = outer.text;
        std::vector<Ref> outers = {outer};
        const bool joined = pick(3) == 0;
        if (joined) {
            // A second table by a comma or an inner, LEFT, RIGHT or FULL
            // join on an equality.
            const Ref second = table();
            static const char *const joins[] = {", ", " JOIN ", " LEFT OUTER JOIN ", " RIGHT OUTER JOIN ",
                                                " FULL OUTER JOIN "};
            const int style = pick(5);
            from += joins[style] + second.text;
            if (style != 0) from += " ON " + col(outer) + " = " + col(second);
            outers.push_back(second);
        }
        std::string select = col(outers[0]);
        // Now and then grouped, counting the rows a flattening would add.
        const bool grouped = pick(5) == 0;
        if (grouped) select += ", count(*)";
        else if (pick(2) == 0) select += ", " + col(outers[size_t(pick(int(outers.size())))]);
        const Ref inner = table();
        std::string body = "SELECT " + col(inner) + " FROM " + inner.text;
        std::vector<std::string> inner_where;
        if (pick(3) == 0) {
            const Ref inner2 = table();
            body += ", " + inner2.text;
            inner_where.push_back(col(inner2) + " = " + col(inner));
        }
        if (pick(2) == 0) inner_where.push_back(col(inner) + " " + op() + " " + col(outers[0]));
        for (size_t i = 0; i < inner_where.size(); i++) body += (i == 0 ? " WHERE " : " AND ") + inner_where[i];
        static const char *const quantifiers[] = {"ANY", "ANY", "ALL"};
        std::vector<std::string> where = {col(outers[size_t(pick(int(outers.size())))]) + " " + op() + " " +
                                          quantifiers[pick(3)] + " (" + body + ")"};
        if (outers.size() > 1 && pick(2) == 0) where.push_back(col(outers[0]) + " = " + col(outers[1]));
        if (pick(3) == 0) where.push_back(col(outers[0]) + " > " + std::to_string(pick(3)));
        std::string text = std::string("SELECT ") + (pick(4) == 0 ? "DISTINCT " : "") + select + " FROM " + from;
        for (size_t i = 0; i < where.size(); i++) text += (i == 0 ? " WHERE " : " AND ") + where[i];
        if (grouped) text += " GROUP BY " + select.substr(0, select.find(','));
        return text;
    }

private:
    struct Ref {
        int table;
        std::string alias, text;
    };
    int pick(int n) { return int(rng_() % uint32_t(n)); }
    const char *op() {
        static const char *const ops[] = {"=", "=", "<", "<=", ">", ">=", "<>"};
        return ops[pick(7)];
    }
    Ref table() {
        static const char *const names[] = {"t", "u", "w", "orders", "nq"};
        Ref r;
        r.table = pick(5);
        r.alias = "q" + std::to_string(n_++);
        r.text = std::string(names[r.table]) + " " + r.alias;
        return r;
    }
    std::string col(const Ref &r) {
        static const std::vector<std::vector<const char *>> columns = {
            {"a", "b"}, {"a", "d"}, {"x", "b"}, {"id", "cust", "amount"}, {"id", "n"}};
        const std::vector<const char *> &c = columns[size_t(r.table)];
        return r.alias + "." + c[size_t(pick(int(c.size())))];
    }
    std::mt19937 rng_;
    int n_ = 0;
};

}  // namespace

TEST_F(JoinRewritePg, RandomQuantifiedComparisonsKeepTheirRows) {
    const char *longRun = getenv("ORV_LONG_RUN");
    const int count = longRun != nullptr && *longRun == '1' ? 5000 : 250;
    QuantifiedGenerator g(20261218);
    int joined = 0;
    for (int i = 0; i < count && !HasFailure(); i++) {
        const std::string text = g.query();
        if (!agree(text)) joined++;
    }
    // The generator reaches the flattening, not only statements it leaves.
    EXPECT_GT(joined, count / 10);
}

}  // namespace annotation_test
