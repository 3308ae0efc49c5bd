// Connection parameter texts: parse cases, result codes with their failing
// text, the text form with quoting and masking, and wiping of secrets.
#include "utils/config/cfg_fixed.h"
#include "utils/config/cfg_params.h"
#include "utils/config/cfg_text.h"
#include "utils/messages/msg_catalog.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Parsed {
    cfg_params set;
    int code;
    Parsed(const char *text, bool keep_first = false, bool ignore_unknown = false) {
        // gtest's ASSERT macros can't be used in a constructor, so a failed init is reported with
        // EXPECT.
        EXPECT_TRUE(cfg_params_init(&set, CFG_CONNECTION_COUNT));
        code = cfg_params_parse(text, &set, cfg_connection_table.rows, true, keep_first, ignore_unknown);
    }
    ~Parsed() { cfg_params_free(&set); }
    // A slot without a value is null, which a std::string can't be built from; the marker lets the
    // tests compare it like a value.
    std::string v(unsigned i) const {
        const char *s = cfg_params_value(&set, i);
        return s ? s : "<null>";
    }
    std::string err() const { return cfg_params_error(&set); }
};

struct Case {
    const char *text;
    int code;
    unsigned slot;      // slot checked on success, or ignored
    const char *value;  // expected value of slot, or the failing text when code > 1
};

TEST(ConnectionText, TableOfCases) {
    // Semicolons in the brackets after -x, -xs or -ec, and in LINKS, belong to the value. In "a
    // (b;c)" no such option precedes the bracket, so START ends at the semicolon and "c)" is left
    // as an entry without a value, code 2. An unclosed bracket gives code 6 with the whole rest of
    // the text. Booleans are stored as YES or NO, while sizes such as "4k" keep their spelling
    // once checked.
    const Case cases[] = {
        {"UID=a;;PWD=b", 0, CFG_PWD, "b"},
        {"UID#a", 0, CFG_UID, "a"},
        {"uid=a;UID=b", 0, CFG_UID, "b"},
        {"  UserID = a b  ;", 0, CFG_UID, "a b"},
        {"EngineName=srv", 0, CFG_ENG, "srv"},
        {"Data Source=x", 0, CFG_DSN, "x"},
        {"CON='it''s'", 0, CFG_CON, "it's"},
        {"CON=\" padded \"", 0, CFG_CON, " padded "},
        {"CON='x' y", 7, 0, "CON"},
        {"CON='x without closing quote", 3, 0, "CON"},
        {"UNC=maybe", 7, 0, "maybe"},
        {"UNC=On", 0, CFG_UNC, "YES"},
        {"ASTOP=f", 0, CFG_ASTOP, "NO"},
        {"CBSIZE=4k", 0, CFG_CBSIZE, "4k"},
        {"CBSIZE=0x10", 0, CFG_CBSIZE, "0x10"},
        {"CBSIZE= x1", 7, 0, "x1"},
        {"CBSIZE=4kb", 7, 0, "4kb"},
        {"CBSIZE=99999999999", 7, 0, "99999999999"},
        {"START=orvsrv -x tcpip(host=h;port=2);DBN=d", 0, CFG_START, "orvsrv -x tcpip(host=h;port=2)"},
        {"START=orvsrv -X tcpip{host=h;port=2} -n s;DBN=d", 0, CFG_START, "orvsrv -X tcpip{host=h;port=2} -n s"},
        {"START=orvsrv -ec simple(a=1;b=2) -x tcpip;DBN=d", 0, CFG_START, "orvsrv -ec simple(a=1;b=2) -x tcpip"},
        {"START=orvsrv -xs http(port=80;x=1);DBN=d", 0, CFG_START, "orvsrv -xs http(port=80;x=1)"},
        {"START=orvsrv -x tcpip(host=h;port=2", 6, 0, "orvsrv -x tcpip(host=h;port=2"},
        {"START=a (b;c)", 2, 0, "c)"},
        {"LINKS=tcpip(a=1;b=(2));ENC=simple", 0, CFG_LINKS, "tcpip(a=1;b=(2))"},
        {"LINKS=tcpip{a=1;b={2}};ENC=simple", 0, CFG_LINKS, "tcpip{a=1;b={2}}"},
        {"LINKS=tcpip(a=1;b=(2);ENC=simple", 6, 0, "tcpip(a=1;b=(2);ENC=simple"},
        {"NOSUCH=1", 5, 0, "NOSUCH"},
        {"UID", 2, 0, "UID"},
        {"DBN=d;PWD", 2, 0, "PWD"},
        {"", 0, CFG_UID, "<null>"},
        {"UID=", 0, CFG_UID, "<null>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Parsed p(c.text);
        EXPECT_EQ(p.code, c.code);
        if (c.code == 0)
            EXPECT_EQ(p.v(c.slot), c.value);
        else
            EXPECT_EQ(p.err(), c.value);
    }
}

// The table checks one slot per text; this makes sure the keyword after the bracketed value is
// still parsed on its own and not swallowed.
TEST(ConnectionText, StartLineKeepsFollowingKeywords) {
    Parsed p("START=orvsrv -x tcpip(host=h;port=2);DBN=d");
    ASSERT_EQ(p.code, 0);
    EXPECT_EQ(p.v(CFG_DBN), "d");
    Parsed e("LINKS=tcpip(a=1;b=(2));ENC=simple");
    EXPECT_EQ(e.v(CFG_ENC), "simple");
}

TEST(ConnectionText, KeepFirstIgnoreUnknownAndOrder) {
    // With keep_first the earlier value stays. Without it the later one wins, as "uid=a;UID=b" in
    // the table above shows.
    Parsed first("uid=a;UID=b", true);
    EXPECT_EQ(first.v(CFG_UID), "a");
    Parsed skip("NOSUCH=1;UID=u", false, true);
    EXPECT_EQ(skip.code, 0);
    EXPECT_EQ(skip.v(CFG_UID), "u");

    cfg_params set;
    ASSERT_TRUE(cfg_params_init(&set, CFG_CONNECTION_COUNT));
    int order[4];
    // More values than the order array holds: it stays terminated, never overruns.
    EXPECT_EQ(cfg_params_parse("DBN=d;UID=u;PWD=p;CON=c;ENG=e", &set, cfg_connection_table.rows, true, false, false,
                               order, 4),
              0);
    // The slots are recorded in the order of the text. Of the five values the first three are
    // noted and the last element is kept for the -1 that ends the list; parsing still returns 0.
    EXPECT_EQ(order[0], (int)CFG_DBN);
    EXPECT_EQ(order[1], (int)CFG_UID);
    EXPECT_EQ(order[2], (int)CFG_PWD);
    EXPECT_EQ(order[3], -1);
    cfg_params_free(&set);
}

TEST(ConnectionText, ServerNameCutTo250AndErrorBufferBounded) {
    std::string eng = "ENG=" + std::string(400, 'e');
    Parsed p(eng.c_str());
    // A server name of 400 characters is cut to 250 rather than refused. The failing text of an
    // unknown keyword is cut as well, here from 600 characters to 255.
    EXPECT_EQ(p.v(CFG_ENG).size(), 250u);
    std::string bad = std::string(600, 'k') + "=1";
    Parsed q(bad.c_str());
    EXPECT_EQ(q.code, 5);
    EXPECT_EQ(q.err().size(), 255u);
}

TEST(ConnectionText, ToTextQuotesAndMasksEverySecret) {
    Parsed p("UID=a b;PWD=secret;ENP=0a0b;DBKEY=k;CON=it's");
    ASSERT_EQ(p.code, 0);
    char *t = cfg_params_to_text(&p.set, cfg_connection_table.rows, ';', true);
    // The output follows the order of the slots, not of the input: CON was given last but comes
    // before ENP. A value is quoted when it holds a space or a quote, and an inner quote is
    // doubled. The mask is eight stars whatever the length, so "k" and "secret" look the same.
    EXPECT_STREQ(t, "UID='a b';PWD=********;CON='it''s';ENP=********;DBKEY=********");
    free(t);
    t = cfg_params_to_text(&p.set, cfg_connection_table.rows, ';', false);
    EXPECT_STREQ(t, "UID='a b';PWD=secret;CON='it''s';ENP=0a0b;DBKEY=k");
    // The unmasked text parses back to the same values.
    Parsed back(t);
    EXPECT_EQ(back.v(CFG_CON), "it's");
    EXPECT_EQ(back.v(CFG_UID), "a b");
    free(t);
    char *d = cfg_params_display_text(cfg_connection_table, &p.set);
    // The display text has no argument for masking, so it must hide secrets by itself.
    EXPECT_EQ(std::string(d).find("secret"), std::string::npos);
    free(d);
}

TEST(ConnectionText, OtherTablesMaskTheirSecrets) {
    cfg_params tls;
    // cfg_params_parse_table sets up the set itself, so no cfg_params_init comes before it, but
    // the caller still frees the set.
    ASSERT_EQ(cfg_params_parse_table(cfg_tls_table, "certificate=c.pem;certificate_password=hush;fips=y", &tls), 0);
    char *t = cfg_params_display_text(cfg_tls_table, &tls);
    EXPECT_STREQ(t, "certificate=c.pem;certificate_password=********;fips=YES");
    free(t);
    cfg_params_free(&tls);

    cfg_params sync;
    ASSERT_EQ(cfg_params_parse_table(cfg_sync_table, "TesslinePwd=a;NTP=b;Verbose=on", &sync), 0);
    t = cfg_params_display_text(cfg_sync_table, &sync);
    // This table prints short names separated by commas, again in slot order, and the long name
    // TesslinePwd comes out as TP. Both passwords are masked.
    EXPECT_STREQ(t, "V=YES,NTP=********,TP=********");
    free(t);
    cfg_params_free(&sync);

    cfg_params info;
    // The unknown NEWTHING doesn't make the parse fail with this table, and the values on both
    // sides of it are still stored.
    ASSERT_EQ(cfg_params_parse_table(cfg_client_info_table, "HOST=h;NEWTHING=1;PID=7", &info), 0);
    EXPECT_STREQ(cfg_params_value(&info, 1), "h");
    EXPECT_STREQ(cfg_params_value(&info, 3), "7");
    cfg_params_free(&info);
}

// Freeing wipes every value. The check reads the released block right after
// the free: the allocator reuses only its first words for its own lists, so a
// value that was not wiped would still show past them.
TEST(ConnectionText, SecretsAreWipedWhenTheSetIsFreed) {
    cfg_params set;
    ASSERT_TRUE(cfg_params_init(&set, CFG_CONNECTION_COUNT));
    ASSERT_EQ(cfg_params_parse("PWD=wipe-me-please-right-now-0123456789;DBKEY=another-long-secret-value-here", &set,
                               cfg_connection_table.rows, true, false, false),
              0);
    // The pointers and lengths are taken before the free, because afterwards slots is null and the
    // ends of the texts are gone. volatile makes the compiler carry out the reads below.
    const volatile char *pwd = set.slots[CFG_PWD];
    const volatile char *key = set.slots[CFG_DBKEY];
    size_t n = strlen(set.slots[CFG_PWD]), m = strlen(set.slots[CFG_DBKEY]);
    cfg_params_free(&set);
    EXPECT_EQ(set.slots, nullptr);
    for (size_t i = 16; i < n; ++i) EXPECT_EQ(pwd[i], 0) << i;
    for (size_t i = 16; i < m; ++i) EXPECT_EQ(key[i], 0) << i;
}

TEST(ConnectionText, BooleanWords) {
    // With exact set, just the listed words and single letters pass. Without it the beginning
    // decides: "yesterday" reads as true and "nope" as false, while "maybe" still fails.
    const struct {
        const char *text;
        bool exact;
        bool ok;
        bool value;
    } cases[] = {
        {"yes", true, true, true},         {"ON", true, true, true},         {"1", true, true, true},
        {"True", true, true, true},        {"y", true, true, true},          {"t", true, true, true},
        {"no", true, true, false},         {"OFF", true, true, false},       {"0", true, true, false},
        {"false", true, true, false},      {"N", true, true, false},         {"f", true, true, false},
        {"yesterday", true, false, false}, {"yesterday", false, true, true}, {"nope", false, true, false},
        {"maybe", false, false, false},    {"", true, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from the opposite of the expected value shows up a call that reports success
        // without storing a result.
        bool v = !c.value;
        EXPECT_EQ(cfg_bool_parse(c.text, &v, c.exact), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
}

TEST(ConnectionText, KeywordNames) {
    const char *l, *s, *a;
    ASSERT_TRUE(cfg_keyword_describe(5, &l, &s, &a));
    EXPECT_STREQ(l, "ServerName");
    EXPECT_STREQ(s, "ENG");
    EXPECT_STREQ(a, "EngineName");
    // 59 is the last keyword index and 60 is out of range, which is reported by false. The remote
    // table ends at 6 in the same way.
    ASSERT_TRUE(cfg_keyword_describe(59, &l, &s, &a));
    EXPECT_STREQ(l, "SuppressWarnings");
    EXPECT_FALSE(cfg_keyword_describe(60, &l, &s, &a));
    ASSERT_TRUE(cfg_remote_keyword_describe(6, &l, &s, &a));
    EXPECT_STREQ(s, "SIZE");
    EXPECT_FALSE(cfg_remote_keyword_describe(7, &l, &s, &a));
}

TEST(ConnectionText, MessagesNameTheFailingText) {
    const struct {
        const char *text;
        int code;
        const char *part;
    } cases[] = {
        {"NOSUCH=1", 5, "NOSUCH"}, {"UID", 2, "UID"},         {"CON='x", 3, "CON"},
        {"LINKS=a(b", 6, "a(b"},   {"UNC=maybe", 7, "maybe"},
    };
    for (const auto &c : cases) {
        Parsed p(c.text);
        ASSERT_EQ(p.code, c.code);
        char buf[256];
        cfg_params_message(p.code, &p.set, buf, sizeof buf);
        EXPECT_NE(std::string(buf).find(c.part), std::string::npos) << buf;
    }
    // Code 10 doesn't come from this parse, which succeeds. Its message takes the data source name
    // from the DSN value in the set.
    Parsed d("DSN=mydsn");
    char buf[256];
    cfg_params_message(10, &d.set, buf, sizeof buf);
    EXPECT_NE(std::string(buf).find("mydsn"), std::string::npos) << buf;
    char tiny[8];
    cfg_params_message(5, &d.set, tiny, sizeof tiny);
    // A message that doesn't fit is cut and still terminated: 7 characters and the null fill the 8
    // bytes.
    EXPECT_EQ(strlen(tiny), 7u);
}

TEST(ConnectionText, EncryptedPasswordDecodes) {
    // Mix a known password the way stored values are mixed, then decode it.
    const char *plain = "a password longer than fourteen";
    std::string hex;
    unsigned char prev = 0;
    // Each byte is combined with the mixing table and with the mixed byte before it, the first one
    // with 0. Decoding therefore needs the previous stored byte, not the previous plain one. The
    // password has 31 characters, so the 14-byte table is gone through more than twice and its
    // wrapping is tested.
    for (size_t i = 0; plain[i]; ++i) {
        unsigned char raw = (unsigned char)plain[i] ^ cfg_password_mixing[i % 14] ^ prev;
        char h[3];
        snprintf(h, sizeof h, "%02X", raw);
        hex += h;
        prev = raw;
    }
    unsigned char out[64];
    size_t n = 0;
    ASSERT_TRUE(cfg_decode_encrypted_password(hex.c_str(), out, sizeof out, &n));
    // The length returned in n bounds the text, so the test doesn't rely on a terminating null.
    EXPECT_EQ(std::string((char *)out, n), plain);
    // The three refusals are an odd number of digits, characters that aren't hex digits, and an
    // output buffer of 4 bytes for 31.
    EXPECT_FALSE(cfg_decode_encrypted_password("abc", out, sizeof out, &n));
    EXPECT_FALSE(cfg_decode_encrypted_password("zz", out, sizeof out, &n));
    EXPECT_FALSE(cfg_decode_encrypted_password(hex.c_str(), out, 4, &n));
}

}  // namespace

namespace {

// A message file that knows one text, standing in for a language file.
class OneTextFile : public UTResFile {
public:
    int open(const char *) override { return is_open = 1; }
    void close() override { is_open = 0; }
    size_t get_text(uint32_t id, char *buffer, size_t size) override {
        // Returning 0 means that the text isn't known, which sends the caller on to its built-in
        // text.
        if (id != 7944 || size == 0) return 0;
        snprintf(buffer, size, "%s", "Unbekannter Parameter %1");
        return strlen(buffer);
    }
    size_t get_wide_text(uint32_t, uint16_t *, size_t) override { return 0; }
    void make_file_name(char *buffer, const char *) override { buffer[0] = 0; }
};

TEST(ConnectionText, MessagesComeFromTheCatalogWhenItHasThem) {
    OneTextFile file;
    file.open("x");
    msg_catalog catalog;
    msg_catalog_init(&catalog, nullptr);
    UTResFile *files[] = {&file};
    msg_catalog_set_files(&catalog, files, 1);
    // The catalog is set for the whole module and not for one call. It has to be initialized and
    // given its files first, since the messages below look texts up in it.
    cfg_msg_set_catalog(&catalog);
    Parsed p("NOSUCH=1");
    char buf[128];
    cfg_params_message(p.code, &p.set, buf, sizeof buf);
    // %1 in the catalog's text is replaced by the failing text, here the unknown keyword.
    EXPECT_STREQ(buf, "Unbekannter Parameter NOSUCH");
    Parsed q("UID");
    cfg_params_message(q.code, &q.set, buf, sizeof buf);  // not in the file: built-in text
    EXPECT_NE(std::string(buf).find("UID"), std::string::npos);
    // The catalog and the file are local to this test, so the module must let go of them before
    // the catalog is destroyed; later messages would otherwise use a dead object.
    cfg_msg_set_catalog(nullptr);
    msg_catalog_destroy(&catalog);
}

}  // namespace
