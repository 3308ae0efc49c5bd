// The join rewrites against SQLite: each statement is run there as written
// and as the rewrite left it (printed back as SQL), over rows with
// duplicates on both sides, NULL foreign keys and, for the key checked at
// commit, orphan rows; the two answers must be the same multiset of rows.
// Random statements over the same tables (this file's own generator) go
// through parse, annotation, rewrite, printing and parsing again: no
// error, the printed text reads back as the same tree, and SQLite agrees
// with the original. ORV_LONG_RUN=1 in the environment runs many more.
#include <ctype.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/annotation/join_rewrite_fixture.h"

namespace annotation_test {
namespace {

class Oracle {
public:
    Oracle() {
        sqlite3_open(":memory:", &db_);
        exec("CREATE TABLE t (a INTEGER NOT NULL PRIMARY KEY, b INTEGER, c VARCHAR(20));"
             "CREATE TABLE u (a INTEGER NOT NULL PRIMARY KEY, d INTEGER);"
             "CREATE TABLE w (x SMALLINT, b INTEGER);"
             "CREATE TABLE customers (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(20));"
             "CREATE TABLE orders (id INTEGER NOT NULL PRIMARY KEY, cust INTEGER REFERENCES customers, amount INTEGER);"
             "CREATE TABLE late (id INTEGER NOT NULL PRIMARY KEY, cust INTEGER, amount INTEGER);"
             "CREATE TABLE nq (id INTEGER NOT NULL PRIMARY KEY, n INTEGER UNIQUE);"
             "INSERT INTO t VALUES (1,1,'x'),(2,1,'y'),(3,2,'x'),(4,NULL,'z'),(5,3,NULL),(6,2,'y');"
             "INSERT INTO u VALUES (1,1),(2,1),(3,NULL),(5,2);"
             "INSERT INTO w VALUES (1,1),(1,1),(2,2),(NULL,3),(4,NULL),(5,5);"
             "INSERT INTO customers VALUES (1,'ann'),(2,'bob'),(3,'cy');"
             "INSERT INTO orders VALUES (1,1,1),(2,1,2),(3,2,2),(4,NULL,3),(5,3,1);"
             // Orphans: customers 9 and 8 do not exist.
             "INSERT INTO late VALUES (1,1,1),(2,9,2),(3,NULL,1),(4,8,3);"
             // A unique column holding NULL twice.
             "INSERT INTO nq VALUES (1,1),(2,NULL),(3,NULL),(4,2),(5,5);");
    }
    ~Oracle() { sqlite3_close(db_); }
    // The rows of the query as sorted text lines; "<error ...>" when
    // SQLite refuses it.
    std::vector<std::string> rows(const std::string &text) {
        std::vector<std::string> out;
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db_, text.c_str(), -1, &st, nullptr) != SQLITE_OK)
            return {std::string("<error ") + sqlite3_errmsg(db_) + ">"};
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string line;
            for (int i = 0; i < sqlite3_column_count(st); i++) {
                const unsigned char *v = sqlite3_column_text(st, i);
                line += v != nullptr ? std::string(reinterpret_cast<const char *>(v)) : "NULL";
                line += "|";
            }
            out.push_back(line);
        }
        sqlite3_finalize(st);
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    void exec(const char *sql) {
        char *err = nullptr;
        sqlite3_exec(db_, sql, nullptr, nullptr, &err);
        EXPECT_EQ(err, nullptr) << err;
        sqlite3_free(err);
    }
    sqlite3 *db_ = nullptr;
};

// Our printout in SQLite's words: "= any(" is an IN list of a subquery;
// a derived table's column names (which repeat its select list's) and a
// cursor's FOR READ ONLY are not written.
std::string for_sqlite(std::string s) {
    for (size_t at = s.find(" = any("); at != std::string::npos; at = s.find(" = any(", at)) s.replace(at, 7, " in (");
    for (size_t at = s.find(") as "); at != std::string::npos; at = s.find(") as ", at + 1)) {
        size_t name = at + 5;
        while (name < s.size() && (isalnum(static_cast<unsigned char>(s[name])) || s[name] == '_')) name++;
        if (name >= s.size() || s[name] != '(') continue;
        const size_t close = s.find(')', name);
        if (close != std::string::npos) s.erase(name, close + 1 - name);
    }
    const std::string read_only = " for read only";
    for (size_t at = s.find(read_only); at != std::string::npos; at = s.find(read_only, at)) s.erase(at, read_only.size());
    return s;
}

std::string ungrouped(const std::string &s) {
    std::string out;
    for (char ch : s) {
        if (ch == '(' || ch == ')') ch = ' ';
        if (ch == ' ' && (out.empty() || out.back() == ' ')) continue;
        if (ch == ',' && !out.empty() && out.back() == ' ') out.pop_back();
        out += ch;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The words of a printout, sorted: conjuncts moved to another place in
// the FROM tree print in another order, which alone is no change.
std::string word_multiset(const std::string &s) {
    std::vector<std::string> words;
    std::string w;
    for (char ch : ungrouped(s) + " ") {
        if (ch != ' ') {
            w += ch;
            continue;
        }
        if (!w.empty()) words.push_back(w);
        w.clear();
    }
    std::sort(words.begin(), words.end());
    std::string out;
    for (const std::string &x : words) out += x + " ";
    return out;
}

std::string join_rows(const std::vector<std::string> &rows) {
    std::string s;
    for (const std::string &r : rows) s += r + " ";
    return s;
}

}  // namespace

class JoinRewriteOracle : public JoinRewrite {
protected:
    struct Result {
        bool ok = false;
        std::string rewritten, annotated;
    };
    // The statement's text as annotation left it and as the rewrite left it.
    Result texts(const std::string &text) {
        Result r;
        Outcome o = run(text.c_str(), 0, nullptr, [&](pa_Statement *st, bool rewritten) {
            (rewritten ? r.rewritten : r.annotated) = unparsed(st);
        });
        r.ok = o.annotated && o.rewritten && o.problems.empty();
        for (const std::string &p : o.problems) ADD_FAILURE() << text << ": " << p;
        return r;
    }
    // SQLite answers the same rows for the text and its rewrite; the
    // rewrite's text reads back as the same tree.
    // `peer` (when given) is the statement in SQLite's words.
    void agree(Oracle &sqlite, const std::string &text, bool *changed = nullptr, const char *peer = nullptr) {
        Result r = texts(text);
        ASSERT_TRUE(r.ok) << text;
        const std::vector<std::string> want = sqlite.rows(peer != nullptr ? peer : text);
        // A quantified form the rewrite kept has no SQLite text to run.
        const std::string runnable = for_sqlite(r.rewritten);
        const bool quantified = runnable.find("any(") != std::string::npos || runnable.find("all(") != std::string::npos;
        if (!(peer != nullptr && quantified)) {
            const std::vector<std::string> got = sqlite.rows(runnable);
            EXPECT_EQ(join_rows(got), join_rows(want)) << text << "\nrewritten: " << r.rewritten;
        }
        ASSERT_FALSE(!want.empty() && want[0].rfind("<error", 0) == 0) << text << " " << want[0];
        Result again = texts(r.rewritten);
        ASSERT_TRUE(again.ok) << r.rewritten;
        // A predicate list of several conjuncts prints as their AND and
        // reads back as one: the texts are compared without grouping.
        EXPECT_EQ(ungrouped(again.annotated), ungrouped(r.rewritten)) << text << "\nrewritten: " << r.rewritten;
        // The simplifier before the join rewrites regroups conjuncts: that
        // alone is no change.
        if (changed != nullptr) *changed = word_multiset(r.rewritten) != word_multiset(r.annotated);
    }
};

// Quantified comparisons, which SQLite does not have, against their
// EXISTS forms written out for it (a WHERE conjunct cannot tell unknown
// from false, so the forms agree there): flattened with DISTINCT where the
// outer rows are known distinct, kept as subqueries where not.
TEST_F(JoinRewriteOracle, QuantifiedComparisonsKeepTheirRows) {
    Oracle sqlite;
    struct Case {
        const char *text, *peer;
        bool rewritten;
    };
    const Case cases[] = {
        {"SELECT t.a FROM t WHERE t.b > ANY (SELECT u.d FROM u)",
         "SELECT t.a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE t.b > u.d)", true},
        {"SELECT t.a, t.c FROM t WHERE t.b <= ANY (SELECT w.b FROM w)",
         "SELECT t.a, t.c FROM t WHERE EXISTS (SELECT 1 FROM w WHERE t.b <= w.b)", true},
        {"SELECT t.c FROM t WHERE t.b >= ANY (SELECT w.b FROM w)",
         "SELECT t.c FROM t WHERE EXISTS (SELECT 1 FROM w WHERE t.b >= w.b)", false},
        {"SELECT w.x FROM w WHERE w.b < ANY (SELECT u.d FROM u)",
         "SELECT w.x FROM w WHERE EXISTS (SELECT 1 FROM u WHERE w.b < u.d)", false},
        {"SELECT t.a FROM t WHERE t.b IS NOT NULL AND t.b < ALL (SELECT u.d FROM u WHERE u.d IS NOT NULL)",
         "SELECT t.a FROM t WHERE t.b IS NOT NULL AND NOT EXISTS (SELECT 1 FROM u WHERE u.d IS NOT NULL AND t.b >= u.d)",
         false},
    };
    for (const Case &c : cases) {
        bool changed = false;
        agree(sqlite, c.text, &changed, c.peer);
        EXPECT_EQ(changed, c.rewritten) << c.text;
    }
}

TEST_F(JoinRewriteOracle, QueriesAimedAtThePassesKeepTheirRows) {
    Oracle sqlite;
    struct Case {
        const char *text;
        bool rewritten;  // the rewrite changes the statement
    };
    const Case cases[] = {
        // DISTINCT over keys, and where it must stay.
        {"SELECT DISTINCT a FROM t", true},
        {"SELECT DISTINCT b FROM t", false},
        {"SELECT DISTINCT t.b FROM t, u WHERE t.a = 5 AND u.a = t.b", true},
        {"SELECT DISTINCT b FROM t GROUP BY b", true},
        // Foreign-key joins: NULL and non-NULL keys; the key checked at
        // commit has orphans in the data and keeps its join.
        {"SELECT t.c FROM t WHERE t.b IN (SELECT o.amount FROM orders o, customers c WHERE o.cust = c.id)", true},
        {"SELECT t.c FROM t WHERE t.b IN (SELECT o.amount FROM late o, customers c WHERE o.cust = c.id)", false},
        {"SELECT o.id FROM orders o, customers c WHERE o.cust = c.id", false},
        // Self-joins on keys.
        {"SELECT w.x FROM w WHERE w.b IN (SELECT y.b FROM t x, t y WHERE x.a = y.a AND x.c = 'x')", true},
        {"SELECT w.x FROM w WHERE w.b IN (SELECT y.a FROM t x, t y WHERE x.b = y.b)", false},
        // LEFT joins to unique sides.
        {"SELECT t.c FROM t LEFT OUTER JOIN u ON t.b = u.a", true},
        {"SELECT t.c, u.d FROM t LEFT OUTER JOIN u ON t.b = u.a", false},
        {"SELECT DISTINCT t.c FROM t LEFT OUTER JOIN u ON t.b = u.d", true},
        {"SELECT t.c FROM t LEFT OUTER JOIN u ON t.b = u.d", false},
        // IN and EXISTS over tables with and without duplicates.
        {"SELECT t.c FROM t WHERE t.b IN (SELECT u.a FROM u)", true},
        {"SELECT t.a FROM t WHERE t.b IN (SELECT u.d FROM u)", true},
        {"SELECT t.c FROM t WHERE t.b IN (SELECT u.d FROM u)", false},
        {"SELECT w.x FROM w WHERE w.b IN (SELECT u.d FROM u)", false},
        {"SELECT w.x FROM w WHERE w.b IN (SELECT t.a FROM t)", true},
        {"SELECT w.b FROM w WHERE w.x IN (SELECT t.b FROM t)", false},
        {"SELECT t.a FROM t WHERE EXISTS (SELECT * FROM u, w WHERE u.d = t.b AND w.b = u.a)", true},
        {"SELECT t.c FROM t WHERE EXISTS (SELECT * FROM u, w WHERE u.d = t.b AND w.b = u.a)", false},
        {"SELECT t.c FROM t WHERE EXISTS (SELECT * FROM u WHERE u.d = t.b)", false},
        // Chains of equalities across three tables.
        {"SELECT t.c, w.x FROM t, u, w WHERE t.b = u.d AND u.d = w.b", true},
        {"SELECT t.c FROM t, u, w WHERE t.b = u.a AND u.a = w.b AND w.b = 1", true},
        // A unique column that holds NULL twice: selecting it leaves
        // duplicates for DISTINCT to remove; an equality on it still fixes
        // one row.
        {"SELECT DISTINCT n FROM nq", false},
        {"SELECT DISTINCT nq.n, t.c FROM nq, t WHERE t.a = 1", false},
        {"SELECT DISTINCT nq.n, t.a FROM nq, t WHERE nq.n = t.b", true},
        {"SELECT t.c FROM t LEFT OUTER JOIN nq ON t.b = nq.n", true},
        {"SELECT t.c FROM t WHERE t.b IN (SELECT nq.n FROM nq)", true},
        {"SELECT w.x FROM w WHERE w.b IN (SELECT nq.n FROM nq)", true},
        // Derived tables of one row, or unique by their GROUP BY.
        {"SELECT DISTINCT d.g FROM (SELECT b AS g, count(*) AS n FROM t GROUP BY b) d", true},
        {"SELECT DISTINCT d.n FROM (SELECT b AS g, count(*) AS n FROM t GROUP BY b) d", false},
        {"SELECT t.c FROM t LEFT OUTER JOIN (SELECT max(u.d) AS m FROM u) d ON t.b = d.m", true},
        {"SELECT t.c, d.m FROM t LEFT OUTER JOIN (SELECT max(u.d) AS m FROM u) d ON t.b = d.m", false},
        // A plain body is merged (the text changes; the join to u stays, u.d
        // not being unique); a body kept as a derived table that is not
        // unique on the joined column keeps its join.
        {"SELECT t.c FROM t LEFT OUTER JOIN (SELECT u.d FROM u) d ON t.b = d.d", true},
        {"SELECT t.c FROM t LEFT OUTER JOIN (SELECT u.d, u.a FROM u GROUP BY u.d, u.a) d ON t.b = d.d", false},
        // Subqueries whose select item is named, computed, compared
        // directly, nested, or whose block orders by what it does not
        // select.
        {"SELECT t.a FROM t WHERE t.b IN (SELECT u.a AS k FROM u WHERE k > 1)", false},
        {"SELECT t.a FROM t WHERE t.b IN (SELECT u.a AS k FROM u WHERE u.a > 1)", true},
        {"SELECT t.a FROM t WHERE t.b IN (SELECT u.a + 0 FROM u)", true},
        {"SELECT t.a FROM t WHERE t.b = (SELECT u.d FROM u WHERE u.a = t.a)", true},
        {"SELECT t.a FROM t WHERE t.b IN (SELECT u.a FROM u WHERE u.d IN (SELECT w.b FROM w))", true},
        {"SELECT t.c FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.a = t.b AND u.d IN (SELECT w.b FROM w WHERE w.x = t.a))",
         true},
        {"SELECT t.c FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.a = t.b AND EXISTS (SELECT 1 FROM w WHERE w.b = u.d))",
         true},
        {"SELECT t.a FROM t WHERE t.b IN (SELECT u.d FROM u) ORDER BY t.c", false},
        {"SELECT t.a FROM t WHERE t.b IN (SELECT u.d FROM u) ORDER BY t.a", true},
        // Grouped blocks take only the flattening that adds no rows.
        {"SELECT count(*) FROM t WHERE t.b IN (SELECT u.a FROM u)", true},
        {"SELECT count(*) FROM t WHERE t.b IN (SELECT u.d FROM u)", false},
        {"SELECT t.b, count(*) FROM t WHERE EXISTS (SELECT 1 FROM u, w WHERE u.d = t.b AND w.b = u.a) GROUP BY t.b",
         false},
        {"SELECT DISTINCT t.b FROM t WHERE t.b IN (SELECT u.d FROM u)", true},
        // DISTINCT over a grouped block does not make an outer join's extra
        // rows moot: they are counted before it (the join stays; the
        // DISTINCT goes, all GROUP BY items being selected).
        {"SELECT DISTINCT t.b, count(*) FROM t LEFT OUTER JOIN w ON t.b = w.b GROUP BY t.b", true},
        {"SELECT DISTINCT t.b, count(*) FROM t LEFT OUTER JOIN u ON t.b = u.a GROUP BY t.b", true},
        // Set operations: each arm on its own; a union under IN.
        {"SELECT t.a FROM t WHERE t.b IN (SELECT u.a FROM u) UNION ALL SELECT w.b FROM w", true},
        {"SELECT t.c FROM t WHERE t.b IN (SELECT u.d FROM u UNION SELECT w.b FROM w)", true},
    };
    for (const Case &c : cases) {
        bool changed = false;
        agree(sqlite, c.text, &changed);
        EXPECT_EQ(changed, c.rewritten) << c.text;
    }
    // Read-only cursors, whose tables may go at the top: the key checked at
    // once, with NULL and non-NULL foreign keys, loses customers; the key
    // checked at commit, with orphans in the data, keeps its join.
    const Case read_only[] = {
        {"SELECT o.id, o.amount FROM orders o, customers c WHERE o.cust = c.id", true},
        {"SELECT o.id FROM late o, customers c WHERE o.cust = c.id", false},
        {"SELECT x.b, y.c FROM t x, t y WHERE x.a = y.a", true},
    };
    for (const Case &c : read_only) {
        bool changed = false;
        agree(sqlite, std::string(c.text) + " FOR READ ONLY", &changed, c.text);
        EXPECT_EQ(changed, c.rewritten) << c.text;
    }
}

namespace {

// Random statements over the fixture's tables: one to three tables
// joined by commas, inner or left joins on column equalities (the SQLite
// at hand answers RIGHT and FULL joins differently as the comma items
// around them are ordered; tests/engine/semantic/oracle runs those on
// PostgreSQL), a select list of one or two columns, DISTINCT or not, and WHERE conjuncts of
// equalities, constants, IN and EXISTS subqueries (an IN nested in an
// EXISTS correlated with the outermost block); base tables with keys,
// foreign keys and a unique column holding NULLs, and derived tables;
// now and then a grouped block counting its rows.
class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}
    std::string query() {
        n_ = 0;
        std::vector<Ref> refs;
        const int count = 1 + pick(3);
        std::string from;
        std::vector<std::string> where;
        // The comma binds loosest: an ON condition may name only the
        // tables joined since the last comma.
        size_t chain = 0;
        for (int i = 0; i < count; i++) {
            Ref r = table();
            if (i == 0) {
                from = r.text;
            } else {
                const int style = pick(3);
                const size_t from_ref = style == 0 ? 0 : chain;
                const std::string eq =
                    col(refs[from_ref + size_t(pick(int(refs.size() - from_ref)))]) + " = " + col(r);
                if (style == 0) {
                    from += ", " + r.text;
                    where.push_back(eq);
                    chain = refs.size();
                } else {
                    from += std::string(style == 1 ? " JOIN " : " LEFT OUTER JOIN ") + r.text + " ON " + eq;
                }
            }
            refs.push_back(r);
        }
        const int conjuncts = pick(3);
        for (int i = 0; i < conjuncts; i++) {
            const Ref &r = refs[size_t(pick(int(refs.size())))];
            switch (pick(5)) {
            case 0: where.push_back(col(r) + " = " + std::to_string(pick(4))); break;
            case 1: where.push_back(col(r) + " = " + col(refs[size_t(pick(int(refs.size())))])); break;
            case 2: {
                Ref s = table();
                where.push_back(col(r) + " IN (SELECT " + col(s) + " FROM " + s.text + ")");
                break;
            }
            default: {
                Ref s = table(), s2 = table();
                std::string body = "SELECT * FROM " + s.text;
                std::string cond = col(s) + " = " + col(r);
                if (pick(2) == 0) {
                    body += ", " + s2.text;
                    cond += " AND " + col(s2) + " = " + col(s);
                }
                if (pick(3) == 0) {
                    // Nested, and correlated with the outermost block.
                    Ref s3 = table();
                    cond += " AND " + col(s) + " IN (SELECT " + col(s3) + " FROM " + s3.text + " WHERE " + col(s3) +
                            " = " + col(r) + ")";
                }
                where.push_back("EXISTS (" + body + " WHERE " + cond + ")");
                break;
            }
            }
        }
        std::string select = col(refs[size_t(pick(int(refs.size())))]);
        // Now and then a grouped block: counts change with every row a
        // rewrite adds or loses.
        const bool grouped = pick(5) == 0;
        if (grouped) select += ", count(*)";
        else if (pick(2) == 0) select += ", " + col(refs[size_t(pick(int(refs.size())))]);
        std::string text = std::string("SELECT ") + (pick(3) == 0 ? "DISTINCT " : "") + select + " FROM " + from;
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
    Ref table() {
        // The last two are derived tables: unique by their GROUP BY, and
        // of one row.
        static const char *const names[] = {"t",
                                            "u",
                                            "w",
                                            "customers",
                                            "orders",
                                            "nq",
                                            "(SELECT b AS g, count(*) AS k FROM t GROUP BY b)",
                                            "(SELECT max(u.d) AS m FROM u)"};
        Ref r;
        r.table = pick(8);
        r.alias = "r" + std::to_string(n_++);
        r.text = std::string(names[r.table]) + " " + r.alias;
        return r;
    }
    std::string col(const Ref &r) {
        static const std::vector<std::vector<const char *>> columns = {
            {"a", "b"}, {"a", "d"}, {"x", "b"}, {"id"}, {"id", "cust", "amount"}, {"id", "n"}, {"g", "k"}, {"m"}};
        const std::vector<const char *> &c = columns[size_t(r.table)];
        return r.alias + "." + c[size_t(pick(int(c.size())))];
    }
    std::mt19937 rng_;
    int n_ = 0;
};

}  // namespace

TEST_F(JoinRewriteOracle, RandomStatementsRoundTripAndKeepTheirRows) {
    Oracle sqlite;
    const char *longRun = getenv("ORV_LONG_RUN");
    const int count = longRun != nullptr && *longRun == '1' ? 20000 : 300;
    Generator g(20261217);
    int changed = 0;
    for (int i = 0; i < count && !HasFailure(); i++) {
        const std::string text = g.query();
        bool c = false;
        agree(sqlite, text, &c);
        changed += c ? 1 : 0;
    }
    // The generator reaches the rewrites, not only statements they leave.
    EXPECT_GT(changed, count / 10);
}

}  // namespace annotation_test
