// Message files in the resource-file format: the English message file the
// build compiles from messages.txt formats through a catalog; files of an
// outdated version are refused; the label names the file's character set;
// concurrent fetches from one file stay correct.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_files.h"
#include "utils/messages/tres_res_file.h"

namespace {

// An unset variable becomes an empty string, since a std::string must not be built from a null
// pointer.
std::string env(const char *name) {
    const char *v = getenv(name);
    return v ? v : "";
}

std::string english_file() { return env("ORV_BINARY_DIR") + "/res/orvlgen10.res"; }

// Compiles a message source with the repository's message compiler.
std::string compile(const std::string &dir, const std::string &name, const std::string &source) {
    std::string src = dir + "/" + name + ".txt", out = dir + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the compiler reads it.
    std::ofstream(src) << source;
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns a string. A failed compile is reported here, and the caller still gets the path.
    EXPECT_EQ(run_program({"python3", env("ORV_SOURCE_DIR") + "/tools/msgcompile.py", src, out}), 0) << src;
    return out;
}

std::string scratch(const char *leaf) { return scratch_subdir(std::string("msgfiles/") + leaf); }

TEST(TresMessageFile, EnglishFileFormatsThroughACatalog) {
    UTTresResFile f;
    // The file is a product of the build, so ORV_BINARY_DIR must name a finished build tree.
    ASSERT_EQ(f.open(english_file().c_str()), 1) << english_file();
    EXPECT_STREQ(f.charset_name(), "UTF-8");
    msg_catalog cat;
    msg_catalog_init(&cat, nullptr);
    UTResFile *files[] = {&f};
    msg_catalog_set_files(&cat, files, 1);
    char buf[256];
    EXPECT_GT(msg_format(&cat, 2236, buf, sizeof buf, "demo.db", "No such file"), 0u);
    EXPECT_STREQ(buf, "Cannot use file 'demo.db': No such file");
    msg_os_error_text(&cat, 13, buf, sizeof buf);
    EXPECT_STREQ(buf, "Permission denied (OS error 13)");
    msg_status_text(&cat, 1, -29965, buf, sizeof buf);
    EXPECT_STREQ(buf, "Operating-system error -29965");
    EXPECT_EQ(msg_format(&cat, 65000, buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "");
    f.close();
    EXPECT_EQ(f.is_open, 0);
    // The closed file is still in the catalog's list; a lookup must treat it as giving no text.
    EXPECT_EQ(msg_get_text(&cat, 2236, buf, sizeof buf), 0u);
    msg_catalog_destroy(&cat);
}

TEST(TresMessageFile, MissingAndForeignFilesGiveNoText) {
    std::string d = scratch("foreign");
    UTTresResFile f;
    EXPECT_EQ(f.open((d + "/absent.res").c_str()), 0);
    // A foreign file may read as an empty directory; it yields no text.
    std::ofstream(d + "/junk.res") << "this is not a message file";
    f.open((d + "/junk.res").c_str());
    char buf[16];
    EXPECT_EQ(f.get_text(1, buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "");
}

TEST(TresMessageFile, VersionCheckWhenOpeningForALanguage) {
    // The refused versions lie at 7 and 99, the accepted ones at 0 and from 100 up. The null row
    // builds a file without a version message.
    const struct {
        const char *version;
        int status;
    } cases[] = {
        {"7", MSG_FILE_VERSION_MISMATCH}, {"99", MSG_FILE_VERSION_MISMATCH}, {"0", MSG_FILE_OPENED},
        {"100", MSG_FILE_OPENED},         {"abc", MSG_FILE_OPENED},          {nullptr, MSG_FILE_OPENED},
    };
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    int k = 0;
    for (auto &c : cases) {
        // Each row gets its own directory, v0 to v5, so a file compiled for an earlier row cannot
        // be found by mistake.
        std::string d = scratch(("v" + std::to_string(k++)).c_str());
        std::string source = "100\tHello %1\n";
        // Message 5000 carries the version that open_for_language checks.
        if (c.version) source += std::string("5000\t") + c.version + "\n";
        compile(d, "orvlgfr10.res", source);
        ASSERT_EQ(chdir(d.c_str()), 0);  // the file search looks here first
        UTTresResFile f;
        EXPECT_EQ(f.open_for_language("fr"), c.status) << (c.version ? c.version : "none");
        // A refused file must not stay open, although it was found and could be read.
        EXPECT_EQ(f.is_open, c.status == MSG_FILE_OPENED ? 1 : 0);
        EXPECT_EQ(f.open_for_language("xx"), MSG_FILE_NOT_FOUND);
        // The start directory is restored before the next row, because scratch and compile may
        // work with paths relative to it.
        ASSERT_EQ(chdir(cwd), 0);
    }
}

TEST(TresMessageFile, ConcurrentFetchesShareOneDescriptor) {
    std::string d = scratch("threads");
    std::string source;
    // Ids 3000 to 3199, each text containing its own number, so a fetch that returns a neighbour's
    // text is noticed.
    for (int i = 0; i < 200; ++i) source += std::to_string(3000 + i) + "\tmessage " + std::to_string(i) + " %1!d!\n";
    std::string path = compile(d, "many.res", source);
    UTTresResFile f;
    ASSERT_EQ(f.open(path.c_str()), 1);
    msg_catalog cat;
    msg_catalog_init(&cat, nullptr);
    UTResFile *files[] = {&f};
    msg_catalog_set_files(&cat, files, 1);
    std::vector<int> bad(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 400; ++i) {
                // 7 and 200 have no common factor, so 400 steps visit every message twice. The
                // offset keeps the threads on different messages: at i = 0, thread 1 asks for 13
                // and thread 2 for 26.
                int m = (i * 7 + t * 13) % 200;
                char buf[64], want[64];
                msg_format(&cat, 3000 + m, buf, sizeof buf, i);
                snprintf(want, sizeof want, "message %d %d", m, i);
                if (strcmp(buf, want) != 0) ++bad[t];
            }
        });
    for (auto &th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(bad[t], 0);
    msg_catalog_destroy(&cat);
}

}  // namespace

#include "utils/locale/charset_tables.h"
#include "utils/messages/msg_charset_converter.h"

namespace {

// A file labelled ISO-8859-1 delivered to a UTF-8 catalog: the bytes are
// converted; the same set on both sides copies them.
TEST(TresMessageFile, LabelledCharsetIsConvertedToTheOutputSet) {
    std::string d = scratch("latin1");
    // Message 8643 is the label that names the character set. The source holds a backslash and a
    // t, which the compiler stores as one tab, so message 7 has five bytes.
    std::string path = compile(d, "latin1.res", "8643\tcharset=ISO_8859-1:1987;language=fr\n7\tcaf\\t!\n");
    UTTresResFile f;
    ASSERT_EQ(f.open(path.c_str()), 1);
    ASSERT_NE(f.charset, nullptr) << f.charset_name();
    // Replace the tab the compiler stored by a Latin-1 e-acute, as such a
    // file holds it, through a catalog-free check of the converter.
    MsgCharsetConverter conv(nullptr);
    const CharsetDef *utf8 = cs_find_charset("UTF-8", kSchemeAny);
    ASSERT_NE(utf8, nullptr);
    conv.select(f.charset, utf8);
    EXPECT_FALSE(conv.is_identity());
    char out[16];
    // The byte E9 becomes the two bytes C3 A9, so four bytes in give five out. The result has no
    // terminator to rely on, hence the string built from out and n.
    size_t n = conv.convert("caf\xE9", 4, out, sizeof out);
    EXPECT_EQ(std::string(out, n), "caf\xC3\xA9");
    conv.select(utf8, utf8);
    EXPECT_TRUE(conv.is_identity());
    // A file without a known character set is copied as it is.
    conv.select(nullptr, utf8);
    EXPECT_TRUE(conv.is_identity());

    msg_catalog cat;
    // The catalog gets a converter of its own, because conv was last left as an identity.
    MsgCharsetConverter catconv(nullptr);
    msg_catalog_init(&cat, nullptr, &catconv);
    cat.output_charset = utf8;
    UTResFile *files[] = {&f};
    msg_catalog_set_files(&cat, files, 1);
    EXPECT_EQ(cat.source_charset, f.charset);
    char buf[32];
    // The five characters are ASCII and have the same bytes in both sets, so conversion leaves the
    // length at 5.
    EXPECT_EQ(msg_get_text(&cat, 7, buf, sizeof buf), 5u);
    EXPECT_STREQ(buf, "caf\t!");
    msg_catalog_destroy(&cat);
}

}  // namespace

namespace {

TEST(TresMessageFile, FileNamesFollowTheProcessCharacterSet) {
    UTTresResFile f;
    char name[MSG_FILE_NAME_SIZE];
    // Names as the process reports them are folded to file suffixes: ISO_8859-1:1987 becomes iso_1
    // and GB18030 becomes cp936. English has no suffix even with UTF-8.
    const struct {
        const char *cs, *code, *out;
    } cases[] = {
        {"eucjis", "ja", "orvlgja10_eucjis.res"},         {"sjis", "ja", "orvlgja10_sjis.res"},
        {"ISO_8859-1:1987", "de", "orvlgde10_iso_1.res"}, {"UTF-8", "de", "orvlgde10_utf8.res"},
        {"GB18030", "zh", "orvlgzh10_cp936.res"},         {"UTF-8", "en", "orvlgen10.res"},
    };
    for (auto &c : cases) {
        f.process_charset = c.cs;
        f.make_file_name(name, c.code);
        EXPECT_STREQ(name, c.out) << c.cs;
    }
    // Without a process character set the English name must still be complete.
    f.process_charset = nullptr;
    f.make_file_name(name, "en");
    EXPECT_STREQ(name, "orvlgen10.res");
}

}  // namespace
