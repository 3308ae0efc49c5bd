// The miscellaneous built-ins: a table of calls and their answers, the
// error state after an error, the sizes of long values, text pointers, and
// script_hash against sha256sum over the installation's folder only.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "engine/builtins/misc_builtins.h"
#include "engine/request/server_files.h"
#include "tests/engine/misc_builtins/misc_call.h"
#include "tests/support/run_program.h"
#include "tests/support/test_files.h"

namespace {

// Calls built-in callbacks through call frames and compares their results and the error state with
// known answers. Most tests use call(), which builds the frame, copies the outcome into plain
// values and clears a pending error. The test of the error state builds its frames by hand, since
// that clearing would hide the error from its second callback. The script_hash tests run against
// temporary folders, with OVDIR and the file read check replaced for each test and put back
// afterwards.
class MiscBuiltins : public MiscCallFixture {};

TEST_F(MiscBuiltins, ATableOfCallsGivesTheirAnswers) {
    const std::string long_text = pattern(300000, 7);
    // A case with a text compares the text, otherwise the number; the unused one is a filler. For
    // event_condition_name the cases stand at both edges: 0 and 13 have names, while -1 and 14
    // give NULL without an error.
    struct Case {
        const char *what;
        int (*cb)(dfm_CallFrame *);
        int domain;
        std::vector<Arg> args;
        bool null;
        int64_t number;
        const char *text;
    } cases[] = {
        {"user_id() without a user", fcn_user_id, D_INT, {}, false, -1, nullptr},
        {"user_name() without a user", fcn_user_name, D_LONG_VARCHAR, {}, true, 0, nullptr},
        {"lang_message(NULL)", fcn_lang_message, D_VARCHAR, {Null()}, true, 0, nullptr},
        {"varexists('')", fcn_varexists, D_INT, {Text("")}, false, 0, nullptr},
        {"varexists(NULL)", fcn_varexists, D_INT, {Null(D_LONG_VARCHAR)}, true, 0, nullptr},
        {"varexists('nosuch')", fcn_varexists, D_INT, {Text("nosuch")}, false, 0, nullptr},
        {"datalength of an int", fcn_datalength, D_UINT, {Int(12345)}, false, 4, nullptr},
        {"datalength of a smallint", fcn_datalength, D_UINT, {Int(7, D_SMALLINT)}, false, 2, nullptr},
        {"datalength of a bigint", fcn_datalength, D_UINT, {Int(7, 7)}, false, 8, nullptr},
        {"datalength of a 3-byte string", fcn_datalength, D_UINT, {Text("abc")}, false, 3, nullptr},
        {"datalength of an empty string", fcn_datalength, D_UINT, {Text("")}, false, 0, nullptr},
        {"datalength of a long value", fcn_datalength, D_UINT, {Text(long_text)}, false, 300000, nullptr},
        {"datalength(NULL)", fcn_datalength, D_UINT, {Null()}, true, 0, nullptr},
        {"event_condition_name(0)", fcn_event_condition_name, D_VARCHAR, {Int(0)}, false, 0, "ConnectionID"},
        {"event_condition_name(13)", fcn_event_condition_name, D_VARCHAR, {Int(13)}, false, 0, "DBSize"},
        {"event_condition_name(14)", fcn_event_condition_name, D_VARCHAR, {Int(14)}, true, 0, nullptr},
        {"event_condition_name(-1)", fcn_event_condition_name, D_VARCHAR, {Int(-1)}, true, 0, nullptr},
        {"sqlcode with no error", fcn_sqlcode, D_INT, {}, false, 0, nullptr},
        {"sqlstate with no error", fcn_sqlstate, D_CHAR, {}, false, 0, "00000"},
    };
    for (const Case &c : cases) {
        const auto o = call(c.cb, c.domain, c.args);
        EXPECT_EQ(o.error, 0) << c.what;
        EXPECT_EQ(o.null, c.null) << c.what;
        // A NULL outcome keeps its default text and number, so there is no value to compare.
        if (c.null || o.null) continue;
        if (c.text != nullptr)
            EXPECT_EQ(o.text, c.text) << c.what;
        else
            EXPECT_EQ(o.number, c.number) << c.what;
    }
}

TEST_F(MiscBuiltins, SqlstateAndSqlcodeAfterADivisionByZero) {
    // The error has to stay pending across both callbacks below, as they answer from it.
    err_raise(493);  // division by zero, as the arithmetic raises it
    a_dfe_domain d;
    dfe_domain_init(&d, D_CHAR, 0, 0, 0);
    {
        dfm_CallFrame f(d, nullptr);
        dfm_CallContext ctx{nullptr, nullptr, &conn, 0, {}};
        f.eval_context = &ctx;
        fcn_sqlstate(&f);
        ASSERT_FALSE(f.result.null);
        a_string *s = val_string(f.result);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(read_all(s), "22012");
        EXPECT_EQ(s->length, 5u);
        dfe_domain_init(&d, D_INT, 0, 0, 0);
        dfm_CallFrame g(d, nullptr);
        g.eval_context = &ctx;
        fcn_sqlcode(&g);
        // The SQL code differs from the number raised: 493 goes in and -628 comes out.
        EXPECT_EQ(val_get_int64(g.result), -628);
        // ctx is declared after f and so is destroyed before it; clearing the pointers keeps a
        // frame from outliving the context it points to.
        f.eval_context = g.eval_context = nullptr;
    }
    err_clear();
}

TEST_F(MiscBuiltins, TextPointerPacksTheTableAndTheRowId) {
    const uint32_t table = 0x00000123, r0 = 0x0A0B0C0D, r1 = 0x11223344;
    const auto o = call(fcn_textptr_ex, D_BINARY, {Int(table, D_UINT), Words(r0, r1, D_RID)});
    ASSERT_FALSE(o.null);
    // The word reader below indexes up to byte 15, so the size must be settled first.
    ASSERT_EQ(o.text.size(), 16u);
    // Reads the i-th 32-bit word with its lowest byte first, whatever the byte order of the host.
    auto word = [&](int i) {
        uint32_t w = 0;
        for (int b = 3; b >= 0; --b) w = (w << 8) | uint8_t(o.text[size_t(4 * i + b)]);
        return w;
    };
    EXPECT_EQ(word(0), r0);
    EXPECT_EQ(word(1), r1);
    EXPECT_EQ(word(2), table);
    // The last word mixes parts of the other three by OR, and they may overlap: 0x0C0D0000,
    // 0x00012300 and 0x00001122 give 0x0C0D3322.
    EXPECT_EQ(word(3), (r0 << 16) | (table << 8) | (r1 >> 16));
}

// script_hash reads only files the installation ships, and only for a user
// who may read server files.
class ScriptHash : public MiscCallFixture {
protected:
    static bool allow() { return true; }
    // The old OVDIR is copied before setenv replaces it, since the pointer from getenv may not
    // survive the change. had_ovdir keeps an unset variable apart from one set to an empty text.
    void SetUp() override {
        MiscCallFixture::SetUp();
        install = make_temp_dir("h83inst");
        outside = make_temp_dir("h83outside");
        ASSERT_FALSE(install.empty());
        ASSERT_FALSE(outside.empty());
        const char *old = getenv("OVDIR");
        had_ovdir = old != nullptr;
        if (had_ovdir) old_ovdir = old;
        setenv("OVDIR", install.c_str(), 1);
        perm_set_server_file_read_check(allow);
    }
    // The environment and the read check belong to the whole process, so both are reset here for
    // the tests that follow. A variable that was unset before is removed again, not left empty.
    void TearDown() override {
        perm_set_server_file_read_check(nullptr);
        if (had_ovdir)
            setenv("OVDIR", old_ovdir.c_str(), 1);
        else
            unsetenv("OVDIR");
        remove_tree(install);
        remove_tree(outside);
        MiscCallFixture::TearDown();
    }
    // The stream closes when the function returns, so the bytes are in the file before a caller
    // hashes it.
    static void write(const std::string &path, const std::string &bytes) {
        std::ofstream f(path, std::ios::binary);
        f << bytes;
    }
    static std::string sha256sum(const std::string &path) {
        const ProgramResult r = run_capture({"sha256sum", path});
        EXPECT_TRUE(r.started);
        EXPECT_EQ(r.exit_code, 0);
        // The tool prints the digest and then the file name; a SHA-256 digest is 32 bytes, hence
        // 64 hex digits.
        return r.out.substr(0, 64);
    }
    std::string install, outside, old_ovdir;
    bool had_ovdir = false;
};

TEST_F(ScriptHash, AnInstalledFileHashesAsSha256sumDoes) {
    // Sizes around the 4096-byte read pieces.
    for (size_t n : {size_t(1), size_t(4095), size_t(4096), size_t(4097), size_t(100000)}) {
        const std::string name = "h83_script_" + std::to_string(n) + ".sql";
        // A .sql file lives in the installation's scripts folder.
        ASSERT_TRUE(make_dirs(install + "/scripts"));
        const std::string path = install + "/scripts/" + name;
        // The size 4097 leaves a single byte for a second piece, and 100000 makes 24 full pieces
        // and 1696 bytes more.
        write(path, pattern(n, uint32_t(n)));
        // Only the bare name is passed, so the built-in has to find the scripts folder by itself.
        const auto o = call(fcn_script_hash, D_VARCHAR, {Text(name)});
        ASSERT_FALSE(o.null) << n;
        EXPECT_EQ(o.error, 0);
        EXPECT_EQ(o.text, sha256sum(path)) << n;
    }
}

// An empty file gives a hash, unlike a missing one, which gives NULL. The fixed digest checks the
// answer independently of the external tool.
TEST_F(ScriptHash, AnEmptyFileGivesTheHashOfNoBytes) {
    write(install + "/h83_empty.txt", "");
    const auto o = call(fcn_script_hash, D_VARCHAR, {Text("h83_empty.txt")});
    ASSERT_FALSE(o.null);
    EXPECT_EQ(o.text, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(o.text, sha256sum(install + "/h83_empty.txt"));
}

// A refusal is NULL with no error row. The outside file and the one in the subfolder are really
// created, so their NULLs do not come from absent files.
TEST_F(ScriptHash, PathsParentsAndFilesOutsideAreRefused) {
    write(install + "/h83_inside.txt", "inside");
    write(outside + "/h83_outside.txt", "outside");
    ASSERT_TRUE(make_dirs(install + "/sub"));
    write(install + "/sub/h83_deeper.txt", "deeper");
    // The working directory is not searched: a file there stays out of reach.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // From inside the outside folder, the bare name h83_outside.txt would open if the working
    // directory were searched.
    ASSERT_EQ(chdir(outside.c_str()), 0);
    const std::vector<std::string> refused = {
        outside + "/h83_outside.txt", "h83_outside.txt", "../h83inst/h83_inside.txt", "..", ".",
        "sub/h83_deeper.txt",         "/etc/passwd",     "", "h83_missing.txt",
    };
    for (const std::string &name : refused) {
        const auto o = call(fcn_script_hash, D_VARCHAR, {Text(name)});
        EXPECT_TRUE(o.null) << name;
        EXPECT_EQ(o.error, 0) << name;
    }
    // An allowed name still hashes from this directory, which shows that the NULLs above come from
    // the names and not from a broken setup.
    EXPECT_FALSE(call(fcn_script_hash, D_VARCHAR, {Text("h83_inside.txt")}).null);
    // The working directory is shared by the process and must be restored before TearDown removes
    // the folder it points to.
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(ScriptHash, AUserWhoMayNotReadServerFilesGetsNull) {
    write(install + "/h83_inside.txt", "inside");
    // With no check installed reading is denied, so a file that hashes under the fixture's check
    // gives NULL here.
    perm_set_server_file_read_check(nullptr);
    const auto o = call(fcn_script_hash, D_VARCHAR, {Text("h83_inside.txt")});
    EXPECT_TRUE(o.null);
    EXPECT_EQ(o.error, 0);
}

}  // namespace
