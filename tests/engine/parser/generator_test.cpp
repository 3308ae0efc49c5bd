// The parse-table generator refuses a grammar whose conflicts precedence does
// not resolve (so such a grammar fails the build) or that defines a rule name
// twice, and packs one whose conflicts precedence resolves. Runs the build's own steps: the script,
// bison with the build's flags, the script again.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <string>

#include "tests/support/run_program.h"
#include "tests/support/test_files.h"

namespace {

std::string source_dir() {
    const char *d = getenv("ORV_SOURCE_DIR");
    return d != nullptr ? d : ".";
}

// 0 when every step succeeded, else the number of the step that failed.
int generate(const std::string &dir, const std::string &grammar_text) {
    std::string gen = source_dir() + "/engine/parser/gen_parse_tables.py";
    std::string keywords = source_dir() + "/engine/parser/keywords.txt";
    std::string grammar = dir + "/g.y";
    std::ofstream(grammar) << grammar_text;
    if (run_capture({"python3", gen, "bison-input", grammar, keywords, dir + "/b.y"}).exit_code != 0) return 1;
    if (run_capture({"bison", "-Wall", "-Werror", "--xml=" + dir + "/b.xml", "-o", dir + "/b.c", dir + "/b.y"})
            .exit_code != 0)
        return 2;
    if (run_capture({"python3", gen, "tables", grammar, keywords, dir + "/b.xml", "g", dir}).exit_code != 0) return 3;
    return 0;
}

TEST(ParseTableGenerator, ConflictsFailUnlessPrecedenceResolvesThem) {
    std::string dir = scratch_subdir("generator");
    const char *sums = "%%\nunit\n    : START_STATEMENT sum\n    ;\nsum\n    : sum '+' sum\n    | IDENTIFIER\n    ;\n";
    EXPECT_EQ(generate(dir, sums), 2) << "a shift/reduce conflict";
    EXPECT_EQ(generate(dir, std::string("%left '+'\n") + sums), 0) << "resolved by precedence";
    EXPECT_EQ(generate(dir, "%%\nunit\n    : START_STATEMENT a\n    | START_STATEMENT b\n    ;\n"
                            "a\n    : IDENTIFIER\n    ;\nb\n    : IDENTIFIER\n    ;\n"),
              2)
        << "a reduce/reduce conflict";
    EXPECT_EQ(generate(dir, "%%\nunit\n    : START_STATEMENT x { $$ = $2; }\n    ;\n"
                            "x\n    : IDENTIFIER { $$ = $3; }\n    ;\n"),
              3)
        << "a value outside the rule";
    // Two definitions of one name would be merged by bison without a
    // conflict, joining alternatives whose values differ in kind.
    EXPECT_EQ(generate(dir, "%%\nunit\n    : START_STATEMENT x\n    ;\n"
                            "x\n    : IDENTIFIER\n    ;\nx\n    : STRING_LITERAL\n    ;\n"),
              1)
        << "a rule name defined twice";
    EXPECT_EQ(generate(dir, "%%\nunit\n    : START_STATEMENT x\n    ;\n"
                            "x\n    : IDENTIFIER\n    | STRING_LITERAL\n    ;\n"),
              0)
        << "the same alternatives under one definition";
}

}  // namespace
