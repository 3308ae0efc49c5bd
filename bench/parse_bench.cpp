// Statements parsed per second: a table of typical statements (queries with
// joins, grouping and subqueries, INSERT, UPDATE, DELETE, CREATE TABLE)
// through the statement front end's ps_parse_statement_ex (mode 0, the
// connection's options, a heap of its own per statement, freed after each)
// beside SQLite's sqlite3_prepare_v2 of the same texts on an in-memory
// database that has their tables, each statement finalized after it. Both
// turn every text into the form their engine runs from and free it; SQLite's
// prepare also resolves names and generates its program, ours stops at the
// parse tree (name resolution is a later pass). One statement is one item.
//
// Long texts (parse_long_lists): one select list, one IN list and one
// second-dialect batch of n items each (n from 5,000 to 40,000); one item
// is one list item or statement, so items per second stay flat as n grows
// when parse time is linear in the list's length. The peer prepares the
// same IN list, and the batch's statements (separated by ';') one after
// another through the tail sqlite3_prepare_v2 answers, each finalized; it
// has no select-list row, since SQLite refuses more than 2,000 result
// columns.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <string.h>

#include <string>

#include "engine/request/connection.h"
#include "engine/request/statement_front.h"

namespace {

const char *const kStatements[] = {
    "SELECT a, b FROM t WHERE a > 10 AND b LIKE 'x%' ORDER BY a",
    "SELECT t.a, u.c, COUNT(*) FROM t JOIN u ON t.a = u.a WHERE u.c IS NOT NULL GROUP BY t.a, u.c HAVING COUNT(*) > 1",
    "SELECT a FROM t WHERE b IN (SELECT c FROM u WHERE u.a = t.a) OR a BETWEEN 1 AND 100",
    "INSERT INTO t (a, b) VALUES (1, 'one')",
    "UPDATE t SET b = 'changed', a = a + 1 WHERE a = 42",
    "DELETE FROM u WHERE c < 0 AND a NOT IN (SELECT a FROM t)",
    "CREATE TABLE w (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(40), amount NUMERIC(10, 2) DEFAULT 0)",
    "SELECT CASE WHEN t.a > 0 THEN 'pos' ELSE 'neg' END, COALESCE(b, '') FROM t LEFT OUTER JOIN u ON t.a = u.a",
};
constexpr size_t kCount = sizeof kStatements / sizeof *kStatements;

void parse_ours(benchmark::State &state) {
    Connection conn;
    size_t lengths[kCount];
    for (size_t i = 0; i < kCount; ++i) lengths[i] = strlen(kStatements[i]);
    for (auto _ : state) {
        for (size_t i = 0; i < kCount; ++i) {
            a_parsed_statement *p = ps_parse_statement_ex(&conn, kStatements[i], lengths[i], 0, nullptr,
                                                          PS_DIALECT_ANY, PS_PARSE_NO_RAISE, nullptr);
            if (p == nullptr) {
                state.SkipWithError("a statement did not parse");
                return;
            }
            ps_parse_free(p);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kCount));
}

void parse_peer(benchmark::State &state) {
    sqlite3 *db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE t (a INTEGER, b TEXT); CREATE TABLE u (a INTEGER, c INTEGER)", nullptr, nullptr,
                 nullptr);
    for (auto _ : state) {
        for (size_t i = 0; i < kCount; ++i) {
            sqlite3_stmt *s = nullptr;
            if (sqlite3_prepare_v2(db, kStatements[i], -1, &s, nullptr) != SQLITE_OK) {
                state.SkipWithError(sqlite3_errmsg(db));
                sqlite3_close(db);
                return;
            }
            sqlite3_finalize(s);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kCount));
    sqlite3_close(db);
}

// The texts of parse_long_lists: kind 0 a select list, 1 an IN list, 2 a
// batch of SELECT statements.
std::string long_text(int kind, int64_t n, const char *statement_separator = " ") {
    std::string s = kind == 0 ? "select " : kind == 1 ? "select 1 from t where x in (" : "";
    for (int64_t i = 0; i < n; ++i) {
        if (i != 0) s += kind == 2 ? statement_separator : ",";
        s += (kind == 0 ? "a" : kind == 2 ? "select " : "") + std::to_string(i);
    }
    s += kind == 0 ? " from t" : kind == 1 ? ")" : "";
    return s;
}

void parse_long_lists(benchmark::State &state) {
    Connection conn;
    const int kind = int(state.range(0));
    const std::string text = long_text(kind, state.range(1));
    const uint32_t dialect = kind == 2 ? PS_DIALECT_SECOND : PS_DIALECT_NATIVE;
    for (auto _ : state) {
        a_parsed_statement *p =
            ps_parse_statement_ex(&conn, text.data(), text.size(), 0, nullptr, dialect, PS_PARSE_NO_RAISE, nullptr);
        if (p == nullptr) {
            state.SkipWithError("the long text did not parse");
            return;
        }
        ps_parse_free(p);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(1));
    state.SetLabel(kind == 0 ? "select list" : kind == 1 ? "IN list" : "second-dialect batch");
}

void parse_long_lists_peer(benchmark::State &state) {
    sqlite3 *db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE t (x INTEGER)", nullptr, nullptr, nullptr);
    const int kind = int(state.range(0));
    const std::string text = long_text(kind, state.range(1), "; ");
    for (auto _ : state) {
        const char *at = text.c_str();
        while (*at != 0) {
            sqlite3_stmt *st = nullptr;
            const char *tail = nullptr;
            if (sqlite3_prepare_v2(db, at, -1, &st, &tail) != SQLITE_OK) {
                state.SkipWithError(sqlite3_errmsg(db));
                sqlite3_close(db);
                return;
            }
            sqlite3_finalize(st);
            at = tail;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(1));
    state.SetLabel(kind == 1 ? "IN list" : "batch");
    sqlite3_close(db);
}

}  // namespace

BENCHMARK(parse_long_lists)
    ->ArgsProduct({{0, 1, 2}, {5000, 10000, 20000, 40000}})
    ->Unit(benchmark::kMillisecond)
    ->Name("parse_long_lists/ours");
BENCHMARK(parse_long_lists_peer)
    ->ArgsProduct({{1, 2}, {5000, 10000, 20000, 40000}})
    ->Unit(benchmark::kMillisecond)
    ->Name("parse_long_lists/peer");
BENCHMARK(parse_ours)->Name("parse_statements/ours");
BENCHMARK(parse_peer)->Name("parse_statements/peer");

BENCHMARK_MAIN();
