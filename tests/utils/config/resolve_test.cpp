// Connection resolution: positional form, SQLCONNECT, ODBC data sources
// (the same file that unixODBC's odbcinst lists), the Encryption check, and
// the typed settings with their defaults and bounds.
#include "test_dir.h"
#include "utils/config/conn_resolve.h"
#include "utils/config/encrypt_level.h"
#include "utils/config/inifile.h"

#include <gtest/gtest.h>
#include <cstring>
#include <vector>

namespace {

// Feeds connection strings to the parser and resolver and compares the resulting slots as text,
// with a null slot shown as "<null>" so that absence can be checked like a value. The plain tests
// call the parser and the gap filler directly, without any environment. The fixture tests write an
// odbc.ini, point ODBCINI at it and then resolve, so values can also come from the data source or
// SQLCONNECT. A cfg_params is freed before it is filled again, and the environment is put back
// when the fixture goes away.
std::string v(const cfg_params &s, unsigned i) {
    const char *t = cfg_params_value(&s, i);
    return t ? t : "<null>";
}

TEST(Resolve, PositionalForm) {
    // Without an engine field the engine comes from the third field: the path and everything from
    // the first dot are dropped, so c:\dir\file.x.db gives "file", while host@svc gives the part
    // after the @.
    const struct {
        const char *text;
        int code;
        unsigned slot;
        // Holds the expected slot text on success and the expected error text on failure. The
        // fifth field of "a,b,c,d,e" gives code 7 and error ",e"; the slot of that row is not
        // read.
        const char *value;
    } cases[] = {
        {"dba,,/data/demo.db", 0, CFG_UID, "dba"},
        {"dba,,/data/demo.db", 0, CFG_PWD, "<null>"},
        {"dba,,/data/demo.db", 0, CFG_DBF, "/data/demo.db"},
        {"dba,,/data/demo.db", 0, CFG_ENG, "demo"},
        {"u,p,c:\\dir\\file.x.db,conn", 0, CFG_ENG, "file"},
        {"u,p,host@svc", 0, CFG_ENG, "svc"},
        {"u,p,db,conn", 0, CFG_CON, "conn"},
        {"", 0, CFG_UID, "<null>"},
        {"a,b,c,d,e", 7, 0, ",e"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        cfg_params s;
        EXPECT_EQ(cfg_params_parse_connect(c.text, &s), c.code);
        if (c.code == 0) {
            EXPECT_EQ(v(s, c.slot), c.value);
            EXPECT_TRUE(s.positional);
        } else {
            EXPECT_STREQ(cfg_params_error(&s), c.value);
        }
        cfg_params_free(&s);
    }
}

TEST(Resolve, FillGapsMovesCredentialsTogether) {
    cfg_params t, s;
    // The target has a password but no UserID, so the source's UID and PWD both move in and "mine"
    // is lost; DBN is not a credential and keeps its own value.
    ASSERT_EQ(cfg_params_parse_connect("PWD=mine;DBN=keep", &t), 0);
    ASSERT_EQ(cfg_params_parse_connect("UID=u;PWD=p;DBN=other;ENG=e", &s), 0);
    // Receives the indexes of the moved slots, ended by -1. Here that is UID, PWD, ENG; DBN is
    // absent because the target already had one.
    int order[8];
    cfg_params_fill_gaps(&t, &s, order, 8);
    EXPECT_EQ(v(t, CFG_UID), "u");
    EXPECT_EQ(v(t, CFG_PWD), "p");
    EXPECT_EQ(v(t, CFG_DBN), "keep");
    EXPECT_EQ(v(t, CFG_ENG), "e");
    EXPECT_EQ(v(s, CFG_ENG), "<null>");  // moved
    EXPECT_EQ(order[0], (int)CFG_UID);
    EXPECT_EQ(order[1], (int)CFG_PWD);
    EXPECT_EQ(order[2], (int)CFG_ENG);
    EXPECT_EQ(order[3], -1);
    cfg_params_free(&t);
    cfg_params_free(&s);

    // A target with its own UserID takes none of the three.
    ASSERT_EQ(cfg_params_parse_connect("UID=me", &t), 0);
    ASSERT_EQ(cfg_params_parse_connect("UID=u;PWD=p;ENP=0101", &s), 0);
    cfg_params_fill_gaps(&t, &s);
    EXPECT_EQ(v(t, CFG_PWD), "<null>");
    EXPECT_EQ(v(t, CFG_ENP), "<null>");
    cfg_params_free(&t);
    cfg_params_free(&s);
}

struct OdbcFixture : ::testing::Test {
    // A fixture object is built for each test, so the variables are restored between tests as
    // well.
    EnvGuard env{odbc_ini_release};
    std::string dir, path;
    void SetUp() override {
        // Naming the directory after the running test keeps the fixtures from sharing an odbc.ini.
        dir = scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        path = dir + "/odbc.ini";
        // Section x mixes long and short keywords and has a DSN entry of its own, which must not
        // replace the requested name.
        write_file(path,
                   "[x]\nDriver=none\nUserID=dsuser\nPWD=dspass\nENG=dsengine\nDatabaseName=dsdb\n"
                   "LINKS=tcpip(host=h;port=2)\nDSN=ignored\n\n"
                   "[y]\nServerName=fromy\nCommBufferSize=100k\n\n");
        env.set("ODBCINI", path.c_str());
        // Cleared so that settings of the user running the tests cannot leak into the results.
        env.set("ODBC_INI", nullptr);
        env.set("SQLCONNECT", nullptr);
    }
};

TEST_F(OdbcFixture, DataSourceResolvesAsOdbcinstListsIt) {
    // odbcinst is optional: without it this part is skipped. The child process inherits ODBCINI,
    // so it lists the file written by SetUp.
    if (system("command -v odbcinst >/dev/null 2>&1") == 0) {
        FILE *p = popen("odbcinst -q -s", "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
        EXPECT_NE(out.find("[x]"), std::string::npos) << out;
    }
    cfg_params s;
    // The source fills the missing ENG and LINKS, while DBN=mine from the request wins over dsdb.
    ASSERT_EQ(cfg_params_resolve("DSN=x;PWD=request;DBN=mine", &s), 0);
    EXPECT_EQ(v(s, CFG_UID), "dsuser");
    EXPECT_EQ(v(s, CFG_PWD), "dspass");  // replaced together with the UserID
    EXPECT_EQ(v(s, CFG_ENG), "dsengine");
    EXPECT_EQ(v(s, CFG_DBN), "mine");
    EXPECT_EQ(v(s, CFG_LINKS), "tcpip(host=h;port=2)");
    EXPECT_EQ(v(s, CFG_DSN), "x");
    EXPECT_STREQ(cfg_params_error(&s), "");
    cfg_params_free(&s);

    ASSERT_EQ(cfg_params_resolve("DSN=nosuch", &s), CFG_SOURCE_UNKNOWN);
    EXPECT_STREQ(cfg_params_error(&s), "nosuch");
    char msg[256];
    cfg_params_message(CFG_SOURCE_UNKNOWN, &s, msg, sizeof msg);
    EXPECT_NE(std::string(msg).find("nosuch"), std::string::npos);
    cfg_params_free(&s);

    // Every variable set here leads away from a real file, so the result is "file missing" rather
    // than the "source unknown" that an existing file without the section gives.
    env.set("ODBCINI", (dir + "/absent.ini").c_str());
    env.set("HOME", (dir + "/nohome").c_str());
    env.set("PATH", "/nonexistent");
    env.set("ODBCHOME", nullptr);
    ASSERT_EQ(cfg_params_resolve("DSN=x", &s), CFG_SOURCE_FILE_MISSING);
    cfg_params_free(&s);
}

TEST_F(OdbcFixture, FileDataSourceAndRemoteMode) {
    std::string f = dir + "/file.dsn";
    write_file(f, "[ODBC]\nUID=fileuser\nDSN=remote\nSIZE=20\n");
    cfg_params s;
    ASSERT_EQ(cfg_params_resolve(("FILEDSN=" + f).c_str(), &s), 0);
    EXPECT_EQ(v(s, CFG_UID), "fileuser");
    cfg_params remote;
    bool found;
    // Reads the source again in remote mode into a second cfg_params, which needs its own free;
    // DSN and SIZE are then found in slots 0 and 6.
    ASSERT_EQ(cfg_params_read_data_source(&s, &remote, &found, true), 0);
    EXPECT_TRUE(found);
    EXPECT_EQ(v(remote, 0), "remote");
    EXPECT_EQ(v(remote, 6), "20");
    cfg_params_free(&remote);
    cfg_params_free(&s);
}

TEST_F(OdbcFixture, SqlconnectFillsGapsUnlessIgnored) {
    env.set("SQLCONNECT", "DSN=y;CON=fromenv;UID=envuser");
    cfg_params s;
    // Two steps chain here: the request names no source, SQLCONNECT supplies DSN=y, and section y
    // then supplies the engine.
    ASSERT_EQ(cfg_params_resolve("DBN=d", &s), 0);
    EXPECT_EQ(v(s, CFG_CON), "fromenv");
    EXPECT_EQ(v(s, CFG_UID), "envuser");
    EXPECT_EQ(v(s, CFG_ENG), "fromy");  // the data source it named
    cfg_params_free(&s);
    ASSERT_EQ(cfg_params_resolve("DBN=d;IgnoreSQLCONNECT=yes", &s), 0);
    EXPECT_EQ(v(s, CFG_CON), "<null>");
    cfg_params_free(&s);
    env.set("SQLCONNECT", "NOSUCH=1");
    // The request itself is valid; the bad keyword in the variable is enough to fail the call and
    // becomes the error text.
    ASSERT_EQ(cfg_params_resolve("DBN=d", &s), CFG_UNKNOWN_KEYWORD);
    EXPECT_STREQ(cfg_params_error(&s), "NOSUCH");
    cfg_params_free(&s);
}

TEST_F(OdbcFixture, EncryptionIsCheckedAndNormalised) {
    const struct {
        const char *text;
        int code;
        // On success the parentheses are stored as braces; on failure the error text is the whole
        // value as given, whichever code is returned.
        const char *stored_or_error;
    } cases[] = {
        {"ENC=RSA_TLS(trusted_certificates=x)", 0, "RSA_TLS{trusted_certificates=x}"},
        {"ENC=rsa(x)", 7, "rsa(x)"},
        {"ENC=rsa_tls(x", 6, "rsa_tls(x"},
        {"ENC=tls(x) y", 4, "tls(x) y"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        cfg_params s;
        EXPECT_EQ(cfg_params_resolve(c.text, &s), c.code);
        if (c.code == 0)
            EXPECT_EQ(v(s, CFG_ENC), c.stored_or_error);
        else
            EXPECT_STREQ(cfg_params_error(&s), c.stored_or_error);
        cfg_params_free(&s);
    }
}

TEST_F(OdbcFixture, TypedSettings) {
    const struct {
        const char *text;
        int code;
        unsigned index;
        int32_t number;
        // Out-of-range numbers are clamped and stored as clamped: LTO=10 becomes 30, CBSIZE=100k
        // becomes 16000. PBUF=64k is in range and keeps its suffix, yet CBSIZE=1k is stored as
        // 1024. Null skips the text check.
        const char *stored;
    } cases[] = {
        {"LTO=0", 0, CFG_LTO, 0, "0"},
        {"LTO=10", 0, CFG_LTO, 30, "30"},
        {"LTO=99999", 0, CFG_LTO, 32767, "32767"},
        {"CBSIZE=100k", 0, CFG_CBSIZE, 16000, "16000"},
        {"CBSIZE=1k", 0, CFG_CBSIZE, 1024, "1024"},
        {"PBUF=64k", 0, CFG_PBUF, 65536, "64k"},
        {"PBUF=16m", 0, CFG_PBUF, 8388608, "8388608"},
        {"PROWS=5k", 7, CFG_PROWS, 10, nullptr},
        {"DBN=x", 0, CFG_PROWS, 10, nullptr},
        {"DBN=x", 0, CFG_IDLE, -1, nullptr},
        {"RetryConnTO=0x10", 0, CFG_RETRY_TO, 16, "16"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        cfg_conn_settings s;
        EXPECT_EQ(s.parse(c.text, true), c.code);
        EXPECT_EQ(s.number_value(c.index), c.number);
        if (c.stored) {
            EXPECT_STREQ(s.value(c.index), c.stored);
        }
        // PROWS=5k is the one rejected row, hence the fixed text; its number stays at the default
        // 10.
        if (c.code == CFG_BAD_VALUE) {
            EXPECT_STREQ(cfg_params_error(&s.params), "5k");
        }
    }
    cfg_conn_settings s;
    // Nothing is parsed yet, so these are defaults; a setting without a boolean value reads as 0.
    EXPECT_EQ(s.bool_value(CFG_ASTOP), 1);
    EXPECT_EQ(s.bool_value(CFG_DBN), 0);
    ASSERT_EQ(s.parse("ASTOP=no;UNC=yes;UID=u;PWD=p", false), 0);
    EXPECT_EQ(s.bool_value(CFG_ASTOP), 0);
    EXPECT_EQ(s.bool_value(CFG_UNC), 1);
    EXPECT_TRUE(s.is_set(CFG_UID));
    EXPECT_FALSE(s.is_set(CFG_DBN));
    // The text follows a fixed keyword order, not the input order, and booleans come back in
    // capitals.
    EXPECT_STREQ(s.text(), "UID=u;PWD=p;UNC=YES;ASTOP=NO");
    // The mask has eight stars although the password has one character, so its length is not
    // shown. The caller owns the string and releases it with free.
    char *shown = s.display_text();
    EXPECT_STREQ(shown, "UID=u;PWD=********;UNC=YES;ASTOP=NO");
    free(shown);
    ASSERT_TRUE(s.set_bool(CFG_DBG, true));
    EXPECT_STREQ(s.value(CFG_DBG), "TRUE");
    ASSERT_TRUE(s.set_number(CFG_PROWS, 50));
    // UID is not numeric, so the call is refused and the text below shows it unchanged.
    EXPECT_FALSE(s.set_number(CFG_UID, 5));
    EXPECT_STREQ(s.text(), "UID=u;PWD=p;UNC=YES;ASTOP=NO;DBG=TRUE;PROWS=50");
    // Text that is no known boolean word is stored as FALSE, not refused.
    ASSERT_TRUE(s.set_text(CFG_ASTOP, "whatever"));
    EXPECT_STREQ(s.value(CFG_ASTOP), "FALSE");
    // Reset writes the default where there is one; UID has none and becomes null.
    ASSERT_TRUE(s.reset_to_default(CFG_ASTOP));
    EXPECT_STREQ(s.value(CFG_ASTOP), "TRUE");
    ASSERT_TRUE(s.reset_to_default(CFG_UID));
    EXPECT_EQ(s.value(CFG_UID), nullptr);

    // Starts at a level and text other than the expected ones, so a call that left the object
    // untouched would fail the check.
    c_encrypt_level level(3, "x");
    EXPECT_EQ(cfg_params_get_encryption(s, &level), 0);
    EXPECT_EQ(level.level, 0);
    ASSERT_EQ(s.parse("ENC=tls(tls_type=ecc)", true), 0);
    EXPECT_EQ(cfg_params_get_encryption(s, &level), 0);
    EXPECT_EQ(level.level, 2);
    EXPECT_STREQ(level.param_text, "tls_type=ecc");
    ASSERT_EQ(s.parse("a,b,/x/y.db", false), 0);
    EXPECT_TRUE(s.is_positional());
}

}  // namespace
