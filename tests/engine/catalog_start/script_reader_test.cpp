// The script reader over files a test writes: statements split at "go"
// lines in any letter case and with blanks around them, "--" lines skipped
// also inside a statement, the last statement run without "go", imports
// followed (and an import loop stopped), a failing callback stopping the
// script, a missing file and a line past the limit refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/ddl/script_reader.h"
#include "engine/request/request_error.h"
#include "tests/support/test_files.h"

namespace {

// Each test writes script files into a scratch folder, runs them through script_run_file with
// collect as the callback, and compares the statements gathered in a Collected with the expected
// list. The reader hands the Collected back to collect as an untyped context pointer, so the
// pointer passed in must be to that type. A result of 1 means the script ran to its end, 0 that it
// was stopped or refused.
struct Collected {
    std::vector<std::string> statements;
    int fail_at = -1;  // the statement whose callback fails
};

bool collect(void *context, const char *text) {
    auto *c = static_cast<Collected *>(context);
    c->statements.push_back(text);
    // The statement just stored has index size - 1, so with fail_at 1 the second call compares 1
    // with 1 and returns false. The default -1 equals no index, so no call fails.
    return int(c->statements.size()) - 1 != c->fail_at;
}

class ScriptReader : public ::testing::Test {
protected:
    void SetUp() override {
        // The blanks in the folder name put blanks into every path, including the unquoted one
        // after "import".
        dir = scratch_dir_in("script", ::testing::UnitTest::GetInstance()->current_test_info()->name()) +
              "/a folder with spaces";
        make_dirs(dir);
    }
    std::string file(const std::string &name, const std::string &text) {
        std::string path = dir + "/" + name;
        write_file(path, text);
        return path;
    }
    std::string dir;
};

TEST_F(ScriptReader, StatementsEndAtGoLinesAndAtTheEnd) {
    // Blank lines vanish even inside a statement while a line's indent stays, "going on" is
    // ordinary text, and a "go" with nothing before it yields no statement.
    struct Case {
        const char *text;
        std::vector<std::string> statements;
    } cases[] = {
        {"create a\ngo\ncreate b\ngo\n", {"create a", "create b"}},
        {"create a\nGO\ncreate b\n", {"create a", "create b"}},
        {"create a\nGo   \ncreate b\n  go\t\n", {"create a", "create b"}},
        {"create a\n  gO\ncreate b", {"create a", "create b"}},
        {"-- a comment\ncreate a (\n-- inside\n x int\n)\ngo\n", {"create a (\n x int\n)"}},
        {"\n\ncreate a\n\n  b\ngo\n\n", {"create a\n  b"}},
        {"go\ngo\ncreate a\n", {"create a"}},
        {"create a\ngoing on\ngo\n", {"create a\ngoing on"}},
        {"create a\r\ngo\r\ncreate b\r\n", {"create a", "create b"}},
        {"", {}},
        {"-- only a comment\n", {}},
    };
    int n = 0;
    for (const Case &k : cases) {
        Collected c;
        std::string path = file("case" + std::to_string(n++) + ".sql", k.text);
        EXPECT_EQ(script_run_file(path.c_str(), collect, &c), 1) << k.text;
        EXPECT_EQ(c.statements, k.statements) << k.text;
    }
}

TEST_F(ScriptReader, ImportsAreReadInPlaceAndLoopsStop) {
    std::string inner = file("inner part.sql", "create inner\ngo\n");
    file("outer.sql", "create first\ngo\nimport " + inner + "\ncreate last\n");
    Collected c;
    EXPECT_EQ(script_run_file((dir + "/outer.sql").c_str(), collect, &c), 1);
    EXPECT_EQ(c.statements, (std::vector<std::string>{"create first", "create inner", "create last"}));

    std::string self = dir + "/loop.sql";
    file("loop.sql", "create x\ngo\nimport " + self + "\n");
    Collected l;
    EXPECT_EQ(script_run_file(self.c_str(), collect, &l), 0);
    // Each reading of loop.sql delivers "create x" once before importing itself, so the outer file
    // plus the permitted nested imports bound the count.
    EXPECT_LE(l.statements.size(), size_t(SCRIPT_IMPORT_DEPTH) + 1);
}

TEST_F(ScriptReader, AFailedStatementStopsTheScript) {
    std::string path = file("three.sql", "one\ngo\ntwo\ngo\nthree\ngo\n");
    Collected c;
    // Index 1 is "two", which is stored before its callback returns false; "three" is not
    // delivered.
    c.fail_at = 1;
    EXPECT_EQ(script_run_file(path.c_str(), collect, &c), 0);
    EXPECT_EQ(c.statements, (std::vector<std::string>{"one", "two"}));
    err_clear();
}

TEST_F(ScriptReader, MissingFilesAndOverlongLinesAreRefused) {
    Collected c;
    EXPECT_EQ(script_run_file((dir + "/no such script.sql").c_str(), collect, &c), 0);
    EXPECT_EQ(script_run_file("no-such-script-anywhere.sql", collect, &c), 0);
    std::string path = file("long.sql", "create a\n" + std::string(SCRIPT_LINE_MAX + 10, 'x') + "\ngo\n");
    EXPECT_EQ(script_run_file(path.c_str(), collect, &c), 0);
    // One Collected serves all three refused runs, so this also shows that "create a", read before
    // the overlong line, was not delivered.
    EXPECT_TRUE(c.statements.empty());
    std::string fits = file("fits.sql", std::string(SCRIPT_LINE_MAX - 1, 'y') + "\n");
    EXPECT_EQ(script_run_file(fits.c_str(), collect, &c), 1);
    ASSERT_EQ(c.statements.size(), 1u);
    EXPECT_EQ(c.statements[0].size(), size_t(SCRIPT_LINE_MAX - 1));
}

}  // namespace
