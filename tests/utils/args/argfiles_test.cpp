// Argument sources: @variable and @file expansion with the directive lines
// chosen per program, hidden files, cycles and depth, the word rules, and the
// engine-entry splitter.
#include "utils/config/argfiles.h"
#include "test_dir.h"
#include "utils/config/cfg_fixed.h"
#include "utils/config/inifile.h"

#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Drives argument expansion over word vectors, environment variables and files written to a
// scratch directory, then checks the words, the result code and the failure reason. Most tests go
// through expand(), which builds an argv, calls args_expand, copies the outcome into an Expanded
// and releases the library's vector. The fixture gives each test a directory named after it, and
// file() returns the full path that an @ reference needs. Line selection, splitting of plain text
// and the switch-word splitter are called directly. Environment variables belong to the whole
// process, so the tests that set them also unset them.
struct Expanded {
    int result;
    std::vector<std::string> words;
    std::string error;
    args_failure why;
};

Expanded expand(std::vector<std::string> args, const char *tool) {
    // The pointers lead into the strings of args, which is taken by value and so lives until the
    // return. The null at the end closes the vector as in a real argv.
    std::vector<char *> v;
    for (auto &a : args) v.push_back(&a[0]);
    v.push_back(nullptr);
    Expanded e;
    int count;
    char **out;
    char err[4096];
    e.result = args_expand(v.data(), &count, &out, err, sizeof err, tool, &e.why);
    e.error = err;
    if (e.result) {
        // The words are copied before args_free releases the vector; out[count] must be null as
        // well, so the result can be used as an argv.
        for (int i = 0; i < count; ++i) e.words.push_back(out[i]);
        EXPECT_EQ(out[count], nullptr);
        args_free(out);
    } else {
        // A failed expansion must leave a null vector and a zero count, so there is nothing for
        // the caller to free.
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(count, 0);
    }
    return e;
}

using W = std::vector<std::string>;

struct ArgFiles : ::testing::Test {
    std::string dir;
    void SetUp() override { dir = scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name()); }
    std::string file(const std::string &name, const std::string &text) {
        write_file(dir + "/" + name, text);
        return dir + "/" + name;
    }
};

TEST_F(ArgFiles, DirectivesChooseLinesPerProgram) {
    std::string f = file("tools", "#if tool=orvsrv,orveng\n-x tcpip\n#else\n-x shmem\n#endif\n-n one\n");
    // Either name in the comma list selects the first branch. Any other program, the empty name
    // included, falls to #else, and the line after #endif reaches all of them.
    EXPECT_EQ(expand({"prog", "@" + f}, "orvsrv").words, (W{"prog", "-x", "tcpip", "-n", "one"}));
    EXPECT_EQ(expand({"prog", "@" + f}, "orveng").words, (W{"prog", "-x", "tcpip", "-n", "one"}));
    EXPECT_EQ(expand({"prog", "@" + f}, "orvrun").words, (W{"prog", "-x", "shmem", "-n", "one"}));
    EXPECT_EQ(expand({"prog", "@" + f}, "").words, (W{"prog", "-x", "shmem", "-n", "one"}));
}

TEST_F(ArgFiles, DirectiveCases) {
    // A kept line ends in one space instead of its line break, so "a\n" gives "a ". An empty line
    // still adds its space, while a # comment line adds nothing. With a tab after #if the text is
    // accepted but the block is left out even for the named program. Rows that must be refused
    // carry a null out, which is not compared.
    const struct {
        const char *text;
        const char *tool;
        bool ok;
        const char *out;
    } cases[] = {
        {"#IF TOOL=ORVSRV\na\n#ENDIF\n", "orvsrv", true, "a "},
        {"#if tool=orvsrv # network only\na\n#endif\n", "orvsrv", true, "a "},
        {"#if tool=orvsrv # network only\na\n#endif\n", "orvrun", true, ""},
        {"#if orvsrv\na\n#elif orvrun\nb\n#else\nc\n#endif", "orvrun", true, "b "},
        {"#if orvsrv\na\n#elif orvrun\nb\n#else\nc\n#endif", "x", true, "c "},
        {"#if orvsrv\na\n#elif orvrun\nb\n#else\nc\n#endif", "orvsrv", true, "a "},
        {"#if\ttool=orvsrv\na\n#endif\n", "orvsrv", true, ""},
        {"#if tool= orvsrv\na\n#endif\n", "orvsrv", false, nullptr},
        {"#if tool=a,,b\na\n#endif\n", "a", false, nullptr},
        {"#if tool=a,\na\n#endif\n", "a", false, nullptr},
        {"#if tool=,a\na\n#endif\n", "a", false, nullptr},
        {"#if tool\na\n#endif\n", "a", false, nullptr},
        {"#if a,b\nx\n#endif\n", "a", false, nullptr},
        {"#if a junk\nx\n#endif\n", "a", false, nullptr},
        {"#endif\n", "a", false, nullptr},
        {"#else\n", "a", false, nullptr},
        {"#if a\nx\n", "a", false, nullptr},
        // A nested block inside a skipped one is skipped whole, its conditions unread.
        {"#if b\n#if tool= bad\ny\n#endif\n#else\nz\n#endif\n", "a", true, "z "},
        {"#if a\n#if b\ny\n#else\nw\n#endif\n#endif\n", "a", true, "w "},
        {"  indented\r\n\r\n# comment\r\nlast", "a", true, "  indented  last "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char out[256];
        EXPECT_EQ(args_select_lines(c.text, c.tool, out, sizeof out), c.ok);
        if (c.ok) {
            EXPECT_STREQ(out, c.out);
        }
    }
    // Five bytes hold four characters and the terminator.
    char small[5];
    EXPECT_TRUE(args_select_lines("abcdefgh\n", "a", small, sizeof small));
    EXPECT_STREQ(small, "abcd");  // cut at the capacity, not an error
}

// An @ reference written inside a file, quoted so that a path with spaces
// stays one word.
std::string at(const std::string &path) { return "\"@" + path + "\""; }

TEST_F(ArgFiles, VariablesNestedSourcesAndQuotes) {
    // A quote groups words only where it begins one: "my file" stays whole, while x"y z" splits at
    // the space and keeps both quote characters.
    std::string other = file("other", "-o \"my file\" x\"y z\"\n");
    // The nested words are spliced in where the reference stands, after "one" and before the "db"
    // that follows on the command line.
    std::string f = file("ARGS_H7", "-n one\n" + at(other) + "\n");
    EXPECT_EQ(expand({"p", "@" + f, "db"}, "orvsrv").words,
              (W{"p", "-n", "one", "-o", "my file", "x\"y", "z\"", "db"}));
    // The variable wins over a file of the same name.
    std::string cwd_name = "ARGS_H7_VAR";
    file(cwd_name, "-from file");
    // The value holds a reference of its own, which resolves to a second variable whose quotes
    // keep "two words" together. The double space yields no empty word.
    setenv(cwd_name.c_str(), "-from  variable @H7_INNER", 1);
    setenv("H7_INNER", "\"two words\"", 1);
    EXPECT_EQ(expand({"p", "@" + cwd_name}, "").words, (W{"p", "-from", "variable", "two words"}));
    // EXPECT does not leave the test on failure, so the variables are removed before other tests
    // run.
    unsetenv(cwd_name.c_str());
    unsetenv("H7_INNER");
    char **v;
    int n;
    // The last argument becomes word 0, ahead of the words from the text, and a quote left open
    // runs to the end of the text. The count is asserted because the lines below index by it.
    ASSERT_TRUE(args_from_text("a \"b c\" \"open end", &n, &v, "first"));
    ASSERT_EQ(n, 4);
    EXPECT_STREQ(v[0], "first");
    EXPECT_STREQ(v[2], "b c");
    EXPECT_STREQ(v[3], "open end");
    EXPECT_EQ(v[4], nullptr);
    args_free(v);
}

TEST_F(ArgFiles, FailuresNameTheItem) {
    Expanded e = expand({"p", "@" + dir + "/nosuch"}, "");
    EXPECT_EQ(e.result, 0);
    EXPECT_EQ(e.why, ARGS_FAIL_MISSING);
    // The error text is the bare path, without the @.
    EXPECT_EQ(e.error, dir + "/nosuch");
    std::string bad = file("bad", "#if tool=a,,b\n-x\n#endif\n");
    e = expand({"p", "@" + bad}, "a");
    EXPECT_EQ(e.why, ARGS_FAIL_DIRECTIVE);
    // For a bad directive the error names the file that holds it, not the directive line.
    EXPECT_EQ(e.error, bad);
}

TEST_F(ArgFiles, SelfReferenceIsRefusedNotEndless) {
    std::string a = dir + "/a", b = dir + "/b";
    write_file(a, "-a " + at(b) + "\n");
    write_file(b, "-b " + at(a) + "\n");
    Expanded e = expand({"p", "@" + a}, "");
    EXPECT_EQ(e.result, 0);
    EXPECT_EQ(e.why, ARGS_FAIL_CYCLE);
    // The chain is a, b, a: the error names the source that would be entered a second time.
    EXPECT_EQ(e.error, a);
    // The text refers to the very path that file() is about to write, so the file includes itself.
    std::string self = file("self", at(dir + "/self") + "\n");
    EXPECT_EQ(expand({"p", "@" + self}, "").why, ARGS_FAIL_CYCLE);
    // The same file twice side by side is no cycle.
    std::string leaf = file("leaf", "-l");
    std::string twice = file("twice", at(leaf) + " " + at(leaf));
    // Both copies are expected, so the cycle check may count only the sources still being
    // expanded, not every source seen before.
    EXPECT_EQ(expand({"p", "@" + twice}, "").words, (W{"p", "-l", "-l"}));
    // Variables can form a cycle just as files can.
    setenv("H7_LOOP", "-v @H7_LOOP", 1);
    e = expand({"p", "@H7_LOOP"}, "");
    EXPECT_EQ(e.why, ARGS_FAIL_CYCLE);
    unsetenv("H7_LOOP");
    // A long chain of distinct files stops at the depth limit.
    for (int i = 0; i < ARGS_MAX_DEPTH + 4; ++i)
        file("chain" + std::to_string(i), "-c" + std::to_string(i) + " " + at(dir + "/chain" + std::to_string(i + 1)));
    // The last file refers to nothing, so the chain has no cycle and no missing member, and only
    // the depth limit can stop it.
    file("chain" + std::to_string(ARGS_MAX_DEPTH + 4), "-end");
    e = expand({"p", "@" + dir + "/chain0"}, "");
    EXPECT_EQ(e.why, ARGS_FAIL_DEPTH);
}

TEST_F(ArgFiles, HiddenFiles) {
    std::string payload = "#if tool=orvsrv\n-hidden yes\n#endif\n";
    // Six bytes come before the payload: four integrity bytes, then the length in byte 4 with byte
    // 5 zero. The payload is 35 bytes long, so one byte holds its length.
    std::string b(6 + payload.size(), '\0');
    memcpy(&b[0], cfg_hidden_file_integrity, 4);
    b[4] = (char)payload.size();
    b[5] = 0;
    memcpy(&b[6], payload.data(), payload.size());
    // Scrambling comes last because it covers the header as well as the payload.
    cfg_scramble(reinterpret_cast<unsigned char *>(&b[0]), b.size());
    std::string h = file("hidden", b);
    Expanded e = expand({"p", "@" + h}, "orvsrv");
    // A hidden file named directly on the command line gives 2 instead of 1, and the directives
    // inside it still choose lines by program.
    EXPECT_EQ(e.result, 2);
    EXPECT_EQ(e.words, (W{"p", "-hidden", "yes"}));
    std::string outer = file("outer", at(h));
    EXPECT_EQ(expand({"p", "@" + outer}, "orvsrv").result, 1);  // not named directly
    // One byte short, the file has 34 payload bytes where the header was written for 35, and this
    // must be refused.
    std::string broken = file("broken", b.substr(0, b.size() - 1));
    e = expand({"p", "@" + broken}, "orvsrv");
    EXPECT_EQ(e.why, ARGS_FAIL_HIDDEN);
}

TEST(SwitchWords, Cases) {
    // Spaces and CR LF part words, but a tab stays inside its word. In a quoted word \" gives a
    // quote and a doubled backslash gives one, except where the word itself begins with two
    // backslashes: then all pairs stay as written. Null and empty text both give just the program
    // name.
    const struct {
        const char *text;
        std::vector<std::string> words;
    } cases[] = {
        {nullptr, {"prog"}},
        {"", {"prog"}},
        {"-x tcpip\r\n-n\tname", {"prog", "-x", "tcpip", "-n\tname"}},
        {"\"a b\" c", {"prog", "a b", "c"}},
        {"\"say \\\"hi\\\"\" x", {"prog", "say \"hi\"", "x"}},
        {"\"a\\\\b\"", {"prog", "a\\b"}},
        {"\"\\\\server\\\\share\"", {"prog", "\\\\server\\\\share"}},
        {"@\"my \\\"args\\\"\"", {"prog", "@my \"args\""}},
        {"un\\\"quoted", {"prog", "un\"quoted"}},
        {"  lead   trail  ", {"prog", "lead", "trail"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        // switch_words takes a writable buffer, so the text is copied into buf, which stays alive
        // until the words have been compared and freed.
        std::string buf = c.text ? c.text : "";
        char **v;
        int n = switch_words(c.text ? &buf[0] : nullptr, "prog", &v);
        ASSERT_EQ(n, (int)c.words.size());
        for (int i = 0; i < n; ++i) EXPECT_EQ(v[i], c.words[i]);
        EXPECT_EQ(v[n], nullptr);
        switch_words_free(v);
    }
}

}  // namespace
