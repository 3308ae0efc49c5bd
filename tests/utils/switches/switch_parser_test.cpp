// The switch parser against a table of every switch type: prefix matching,
// boolean forms, values in place and in the next item, sizes, scopes of the
// secondary table, defaults, @ references and their faults.
#include "utils/containers/switch_parser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include "tests/support/test_files.h"

namespace {

// The row order matters twice: the parser takes the first row whose switch is a prefix of the
// argument, and the enum below names rows by position. The last column is the default as text,
// read by the row's type, so "8" for a size becomes 8192. The null row ends the table and is not
// counted.
const switch_row kPrimary[] = {
    {"ge", "ge", SWITCH_TEXT, 0, ""},       {"gf", "gf", SWITCH_TEXT, 0, ""},
    {"x", "flag", SWITCH_BOOL, 0, "FALSE"}, {"n", "name", SWITCH_TEXT, 0, "all"},
    {"c", "count", SWITCH_NUMBER, 0, "-1"}, {"k", "km", SWITCH_NUMBER_KM, 0, "0"},
    {"s", "size", SWITCH_SIZE, 0, "8"},     {nullptr, nullptr, 0, 0, nullptr},
};
// Here g stands before ge, so it catches "-ge" first and the second row is never reached.
const switch_row kShadowing[] = {
    {"g", "g", SWITCH_TEXT, 0, ""},
    {"ge", "ge", SWITCH_TEXT, 0, ""},
    {nullptr, nullptr, 0, 0, nullptr},
};
const switch_row kSecondary[] = {
    {"dx", "dx", SWITCH_BOOL, 0, "FALSE"},
    {"dy", "dy", SWITCH_TEXT, 0, "none"},
    {nullptr, nullptr, 0, 0, nullptr},
};

// Builds an argv as main would get it and parses it at once. The program name takes index 0, so a
// result of 1 means the first argument a test lists.
struct Parsed {
    SwitchParser p;
    int32_t result;
    Parsed(std::vector<std::string> args, const switch_row *primary = kPrimary,
           const switch_row *secondary = kSecondary) {
        args.insert(args.begin(), "prog");
        std::vector<char *> v;
        // The pointers lead into args, so it must not change after this loop. It also dies with
        // the constructor, so what a test later reads from p must not point into it.
        for (auto &a : args) v.push_back(&a[0]);
        v.push_back(nullptr);
        result = p.parse((int)args.size(), v.data(), primary, secondary);
    }
    // Scope -1 means the primary table; 0 and up mean the secondary table for the positional item
    // of that index.
    switch_value *value(int row, int scope = -1) {
        switch_value *v = nullptr;
        EXPECT_EQ(p.value_of(row, scope, &v), 0);
        return v;
    }
};

// These are row indices into kPrimary and must follow its order.
enum { GE, GF, X, N, C, K, S };

TEST(SwitchParser, ResultCases) {
    // The result is 0 on success, -1 when nothing was given, and otherwise the argv index of the
    // fault. A bad value in an item of its own reports that item ("-c", "12k" gives 2), one in
    // place reports the switch ("-c12x" gives 1). For "-n" alone, 2 is the place where the value
    // is missing. "-s99999999M" is refused because it exceeds 32 bits, and "-dx" because no item
    // comes before it.
    const struct {
        std::vector<std::string> args;
        int32_t result;
    } cases[] = {
        {{}, -1},           {{"-gfv"}, 0},     {{"-x"}, 0},          {{"-x+"}, 0},       {{"-x-"}, 0},
        {{"--x"}, 0},       {{"-xz"}, 1},      {{"--x+"}, 1},        {{"db", "-xz"}, 2}, {{"-n"}, 2},
        {{"-q"}, 1},        {{"-c", "12"}, 0}, {{"-c", "12k"}, 2},   {{"-c12x"}, 1},     {{"-cabc"}, 1},
        {{"-s", "8KB"}, 2}, {{"-k5G"}, 1},     {{"-s99999999M"}, 1}, {{"-dx"}, 1},
    };
    for (const auto &c : cases) {
        std::string t;
        for (auto &a : c.args) t += a + " ";
        SCOPED_TRACE(t);
        Parsed r(c.args);
        EXPECT_EQ(r.result, c.result);
    }
}

TEST(SwitchParser, PrefixMatchingFollowsTableOrder) {
    // "ge" does not match the start of "gfv", "gf" does, and the remaining "v" is its value.
    Parsed a({"-gfv"});
    ASSERT_EQ(a.result, 0);
    EXPECT_TRUE(a.p.is_given(GF, -1));
    EXPECT_STREQ(a.value(GF)->text, "v");
    Parsed b({"-ge", "v"}, kShadowing);
    ASSERT_EQ(b.result, 0);
    EXPECT_TRUE(b.p.is_given(0, -1));  // g, with the rest "e" as value
    EXPECT_STREQ(b.value(0)->text, "e");
    // The value was already found in place, so "v" is left over as a positional item.
    EXPECT_EQ(b.p.positional_count, 1);
}

TEST(SwitchParser, ValuesByType) {
    // A bare size is scaled when small and taken as bytes when large: 100 becomes 100 * 1024 =
    // 102400, but 20000 stays 20000. The KM type does not do this, so 7 stays 7. A null text in a
    // case means it is not checked.
    const struct {
        const char *arg;
        const char *next;
        int row;
        uint8_t flag;
        uint32_t number;
        const char *text;
    } cases[] = {
        {"-x", nullptr, X, 1, 0, nullptr},         {"-x+", nullptr, X, 1, 0, nullptr},
        {"-x-", nullptr, X, 0, 0, nullptr},        {"--x", nullptr, X, 0, 0, nullptr},
        {"-n", "name", N, 0, 0, "name"},           {"-nname", nullptr, N, 0, 0, "name"},
        {"-c", "42", C, 0, 42, nullptr},           {"-k", "3k", K, 0, 3072, nullptr},
        {"-k3M", nullptr, K, 0, 3145728, nullptr}, {"-k", "7", K, 0, 7, nullptr},
        {"-s", "100", S, 0, 102400, nullptr},      {"-s", "20000", S, 0, 20000, nullptr},
        {"-s", "8K", S, 0, 8192, nullptr},         {"-s", "2M", S, 0, 2097152, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        std::vector<std::string> args{c.arg};
        if (c.next) args.push_back(c.next);
        Parsed r(args);
        ASSERT_EQ(r.result, 0);
        switch_value *v = r.value(c.row);
        EXPECT_EQ(v->flag, c.flag);
        EXPECT_EQ(v->number, c.number);
        if (c.text) {
            EXPECT_STREQ(v->text, c.text);
        }
    }
}

TEST(SwitchParser, DefaultsAreMadeOnceAndRemembered) {
    Parsed r({"db"});
    ASSERT_EQ(r.result, 0);
    EXPECT_FALSE(r.p.is_given(N, -1));
    switch_value *n = r.value(N);
    EXPECT_STREQ(n->text, "all");
    // The same pointer comes back, so a caller may hold on to a default after asking for it again.
    EXPECT_EQ(r.value(N), n);
    EXPECT_EQ(r.value(C)->number, 0xFFFFFFFFu);  // "-1" read as strtoul reads it
    EXPECT_EQ(r.value(S)->number, 8192u);
    EXPECT_EQ(r.value(X)->flag, 0);     // "FALSE" is not "true"
    EXPECT_FALSE(r.p.is_given(N, -1));  // a default is no given switch
    EXPECT_STREQ(r.p.row_name(S, -1), "s");
    EXPECT_STREQ(r.p.row_name(1, 0), "dy");
    // The primary table has 7 rows, so index 9 is past its end and gives null.
    EXPECT_EQ(r.p.row_name(9, -1), nullptr);
    EXPECT_EQ(r.p.table_rows(-1), 7);
    EXPECT_EQ(r.p.table_rows(0), 2);
}

TEST(SwitchParser, SecondarySwitchesBelongToTheItemBefore) {
    // "-dx" falls to db1 (scope 0) and "-dy v" to db2 (scope 1). The primary "-n" has no such tie
    // and may stand anywhere.
    Parsed r({"-x", "db1", "-dx", "db2", "-dy", "v", "-n", "late"});
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.p.positional_count, 2);
    EXPECT_STREQ(r.p.positional_name(0), "db1");
    EXPECT_STREQ(r.p.positional_name(1), "db2");
    EXPECT_EQ(r.p.positional_name(2), nullptr);
    EXPECT_TRUE(r.p.is_given(0, 0));
    EXPECT_FALSE(r.p.is_given(0, 1));
    EXPECT_TRUE(r.p.is_given(1, 1));
    EXPECT_STREQ(r.value(1, 1)->text, "v");
    // db1 was given no "-dy", so its scope falls back to the default even though db2 has a value.
    EXPECT_STREQ(r.value(1, 0)->text, "none");
    EXPECT_TRUE(r.p.is_given(N, -1));  // a primary switch after an item
    EXPECT_STREQ(r.value(N)->text, "late");
}

std::string scratch(const char *name) {
    // Option files have no quoting: a path written inside one holds no
    // space, so these files live under the system temporary directory
    // rather than under the tests' scratch root (which may hold spaces).
    static const std::string root = make_scratch_dir_under("/tmp", "switches");
    std::string d = root + "/" + name;
    make_dirs(d);
    return d;
}

// The function returns void because ASSERT_NE needs that; a failure leaves only this helper, not
// the test that called it.
void write(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
}

TEST(SwitchParser, OptionFilesAndVariables) {
    std::string d = scratch("files");
    write(d + "/inner", "-c 7 # the count\n");
    // A # opens a comment only at the start of a token, so "a#b" stays whole. The nested @ is
    // expanded in place, and its "-c 7" counts as if written here.
    write(d + "/opts", "# a comment line\n-x -n a#b  # trailing\n@" + d + "/inner\n db\n");
    Parsed r({"@" + d + "/opts", "-k1"});
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.value(X)->flag, 1);
    EXPECT_STREQ(r.value(N)->text, "a#b");
    EXPECT_EQ(r.value(C)->number, 7u);
    EXPECT_STREQ(r.p.positional_name(0), "db");
    // In a variable, unlike in a file, # has no special meaning, so "#notacomment" becomes the
    // second positional item.
    setenv("H7_SWITCHES", "-x  db #notacomment", 1);
    Parsed e({"@H7_SWITCHES"});
    ASSERT_EQ(e.result, 0);
    EXPECT_STREQ(e.p.positional_name(0), "db");
    EXPECT_STREQ(e.p.positional_name(1), "#notacomment");
    setenv("H7_EMPTY", "", 1);
    // An empty variable adds no items and is no fault.
    EXPECT_EQ(Parsed({"@H7_EMPTY", "-x"}).result, 0);
    unsetenv("H7_SWITCHES");
    unsetenv("H7_EMPTY");
    EXPECT_EQ(Parsed({"-x", "@" + d + "/nosuch"}).result, 2);  // the @ argument's index in argv
}

TEST(SwitchParser, LongTokensAndCyclesAreRefused) {
    std::string d = scratch("faults");
    // 255 characters is the longest token accepted; the file with 256 below is refused, and the
    // fault is charged to the @ argument.
    write(d + "/long", "-n " + std::string(255, 'a') + "\n");
    Parsed ok({"@" + d + "/long"});
    ASSERT_EQ(ok.result, 0);
    EXPECT_EQ(std::string(ok.value(N)->text).size(), 255u);
    write(d + "/toolong", "-n " + std::string(256, 'a') + "\n");
    EXPECT_EQ(Parsed({"@" + d + "/toolong"}).result, 1);
    write(d + "/huge", "-n " + std::string(100000, 'b') + "\n");
    EXPECT_EQ(Parsed({"-x", "@" + d + "/huge"}).result, 2);
    // A reference that leads back to itself must be refused rather than followed forever, whether
    // directly, through a second file, or through a variable.
    write(d + "/self", "-x @" + d + "/self\n");
    EXPECT_EQ(Parsed({"@" + d + "/self"}).result, 1);
    write(d + "/a", "@" + d + "/b");
    write(d + "/b", "@" + d + "/a");
    EXPECT_EQ(Parsed({"@" + d + "/a"}).result, 1);
    setenv("H7_LOOP", "@H7_LOOP", 1);
    EXPECT_EQ(Parsed({"@H7_LOOP"}).result, 1);
    unsetenv("H7_LOOP");
    c_utils_name_list list;
    // The file holds two tokens, "-n" and the long value. The caller owns the names: the closing
    // loop deletes the first until none is left, which relies on a deleted name leaving the list.
    EXPECT_EQ(SwitchParser::read_option_file((d + "/long").c_str(), &list), 0);
    int n = 0;
    for (c_utils_name *x = list.first(); x; x = list.after(x)) ++n;
    EXPECT_EQ(n, 2);
    while (c_utils_name *x = list.first()) delete x;
}

}  // namespace
