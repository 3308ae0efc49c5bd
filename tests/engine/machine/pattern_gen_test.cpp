// The generator's pattern compiles: patindex calls built from SQL compile
// their hidden pattern argument with "patindex_regexp_compile" (the
// collation in its second slot) and run it; the checked copy of this
// program checks every emitted instruction against its descriptor and the
// stack depth. Literal patterns between '%' agree with SQLite's instr over
// random text.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>
#include <string>

#include "tests/engine/datetime_builtins/builtin_eval.h"

namespace {

using builtin_test::Evaluator;

TEST(PatternGen, PatindexCompilesItsPatternAndRuns) {
    Evaluator e;
    const struct {
        const char *sql, *want;
    } cases[] = {
        {"patindex('%b%', 'abc')", "2"},     {"patindex('%x%', 'abc')", "0"},
        {"patindex('%b%', NULL)", "0"},      {"patindex('_b%', 'abc')", "1"},
        {"patindex('%[c]', 'abc')", "3"},    {"patindex('%a_c%', 'xxabcx')", "3"},
        {"patindex('c%', 'abc')", "0"},      {"patindex(substr('%bc%', 1), 'aabc')", "3"},
    };
    for (const auto &c : cases) EXPECT_EQ(e.Eval(c.sql), c.want) << c.sql;
}

TEST(PatternGen, LiteralPatternsAgreeWithSQLiteInstr) {
    Evaluator e;
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    std::mt19937 rng(76);
    auto word = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "abc"[rng() % 3];
        return s;
    };
    int hits = 0;
    for (int i = 0; i < 200; ++i) {
        const std::string s = word(int(rng() % 20)), p = word(1 + int(rng() % 3));
        sqlite3_stmt *st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, ("SELECT instr('" + s + "', '" + p + "')").c_str(), -1, &st, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        const std::string want = std::to_string(sqlite3_column_int(st, 0));
        sqlite3_finalize(st);
        hits += want != "0";
        EXPECT_EQ(e.Eval("patindex('%" + p + "%', '" + s + "')"), want) << s << " " << p;
    }
    EXPECT_GT(hits, 50);
    sqlite3_close(db);
}

}  // namespace
