// Long lists parse in linear time, shown by counting work, not by timing:
// the links walked to find list ends stay proportional to the items (a
// walk from the head for each item would be quadratic), and the constant
// tree of a statement with many names in order stays of logarithmic height.
#include <gtest/gtest.h>

#include <string>

#include "engine/parser/constants.h"
#include "tests/engine/parser/parse_support.h"

namespace {

size_t tree_height(const pa_Constant *c) {
    if (c == nullptr) return 0;
    size_t lower = tree_height(c->next_piece), higher = tree_height(c->last_piece);
    return 1 + (lower > higher ? lower : higher);
}

size_t log2_ceiling(size_t n) {
    size_t bits = 0;
    while ((size_t(1) << bits) < n) ++bits;
    return bits;
}

std::string joined(size_t n, const std::string &prefix, const std::string &separator) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i != 0) s += separator;
        s += prefix + std::to_string(i);
    }
    return s;
}

}  // namespace

TEST(ParseGrowth, LongListsAndBatchesWalkLinearly) {
    constexpr size_t N = 20000;
    const struct {
        const char *what;
        int kind;
        std::string text;
    } cases[] = {
        {"select list", 0, "select " + joined(N, "a", ",") + " from t"},
        {"IN list", 0, "select 1 from t where x in (" + joined(N, "", ",") + ")"},
        {"procedure arguments", 0, "call p(" + joined(N, "", ",") + ")"},
        {"insert columns", 0, "insert into t (" + joined(N, "b", ",") + ") values (1)"},
        {"ORDER BY", 0, "select 1 from t order by " + joined(N, "c", ",")},
        {"VALUES", 0, "insert into t values (" + joined(N, "", ",") + ")"},
        {"second-dialect batch", 5, joined(N, "select ", " ")},
        {"second-dialect batch with a DECLARE", 5, "declare @v int " + joined(N, "print ", " ")},
        {"procedure body", 4, "begin " + joined(N, "set v = ", "; ") + " end"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ParseRun run(c.text, c.kind);
        EXPECT_TRUE(run.ok()) << run.status.code << " " << run.status.text << " at " << run.status.offset;
        // A walk from the head for each item would be about N*N/2 steps.
        EXPECT_LE(run.context.list_steps, 4 * N);
    }
}

TEST(ParseGrowth, ConstantTreeStaysShallowForNamesInOrder) {
    for (size_t n : {size_t(1000), size_t(50000)}) {
        SCOPED_TRACE(n);
        ParseRun run("select " + joined(n, "a", ",") + "," + joined(n, "'s", "',") + "' from t");
        ASSERT_TRUE(run.ok()) << run.status.text;
        ASSERT_NE(run.root, nullptr);
        // Names, then strings: every name went in after the one before it.
        EXPECT_LE(tree_height(run.root->constants), 2 * log2_ceiling(2 * n) + 4);
        // Each name is one shared constant.
        ParseRun twice("select " + joined(n, "a", ",") + "," + joined(n, "a", ",") + " from t");
        ASSERT_TRUE(twice.ok());
        EXPECT_LE(twice.context.constant_count, n + 8);
    }
}
