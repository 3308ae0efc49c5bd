// The TDS presentation on a link in memory: logins at 5.0 and 4.2 with the
// capability exchange byte for byte, the connection string of hostile login
// fields, packet sizes, the refused login (EED, LOGINACK 6, DONE with the
// error bit), statements, errors as EED and ERROR, attentions, a table of
// malformed packets, option commands, and the trace of a login.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/ddl/options.h"
#include "engine/protocol/tds/tds_pres.h"
#include "engine/request/conn_settings.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/server/server_object.h"
#include "tests/engine/net/net_fixture.h"
#include "tests/engine/tds/memory_link.h"
#include "tests/engine/tds/tds_wire.h"
#include "utils/config/cfg_params.h"
#include "utils/messages/err_table.h"
#include "utils/messages/msg_output.h"

namespace {

// ---- the server's side ----

struct TdsFixture : ::testing::Test {
    Database &db = *new Database("demo", "/nonexistent/demo.db");
    Connection conn;
    a_request request;
    std::unique_ptr<RequestScope> scope;
    MemoryLink link;
    std::unique_ptr<TDSPres> pres;
    std::string last_text;

    TdsFixture() {
        PrintLog::get().install();
        msg_set_server_catalog(&PrintLog::get().catalog);
        db.charset = "UTF-8";
        db.charset2 = "UTF-8";
        conn.database = &db;
        request.connection = &conn;
        scope = std::make_unique<RequestScope>(&request);
        pres = std::make_unique<TDSPres>(&link);
    }
    // One request of the cycle as the dispatcher runs it; its code.
    int Serve(void (*body)(TdsFixture &, uint8_t code) = nullptr) {
        PresItem item;
        if (pres->ReadRequestHeader(item) != PRES_LINK_OK) return -1;
        if (body) body(*this, item.type);
        pres->SendStatus(&conn, true, true);
        pres->FinishReply();
        pres->Flush();
        req_clear_error(&request.error);
        return item.type;
    }
    static void Accept(TdsFixture &f, uint8_t code) {
        if (code == 16) {
            f.pres->AttachDatabase(&f.db);
            f.pres->PrepareLink(nullptr);
        }
    }
    // A 5.0 login accepted; the login reply.
    Bytes LogIn(Login l = Login()) {
        link.Message(2, l.Record() + client_capability());
        EXPECT_EQ(16, Serve(Accept));
        EXPECT_EQ(PRES_REQUEST_NOTHING, Serve());
        EXPECT_EQ(1u, link.replies.size());
        return link.replies.empty() ? Bytes() : link.replies.back();
    }
};

TdsCapabilityMask bits(std::initializer_list<int> list) {
    TdsCapabilityMask m;
    for (int b : list) m.set(uint32_t(b));
    return m;
}

TEST_F(TdsFixture, A50LoginGetsLoginAckAndTheCapabilitiesByteForByte) {
    Bytes reply = LogIn();
    EXPECT_EQ(TDS_LEVEL_50, pres->tds_level());
    EXPECT_EQ(TDS_CLIENT_UNKNOWN, pres->client_kind());
    EXPECT_EQ(0x00, pres->format_flags());  // little-endian client
    EXPECT_EQ(0x07, pres->login_flags());
    std::vector<Token> ts = tokens_of(reply);
    ASSERT_EQ("E3 AD E2 FD", kinds(ts)) << kinds(ts);
    // ENVCHANGE: the character set, its name lower-cased, no old value.
    EXPECT_EQ(3, ts[0].body[0]);
    std::string name(ts[0].body.begin() + 2, ts[0].body.begin() + 2 + ts[0].body[1]);
    EXPECT_EQ(name, [&] {
        std::string s = name;
        for (char &c : s) c = char(tolower(c));
        return s;
    }());
    EXPECT_FALSE(name.empty());
    const Bytes ack = {5, 5, 0, 0, 0, 6, 'O', 'r', 'v', 'a', 'n', 'e', 10, 0, 0, 0};
    EXPECT_EQ(ack, ts[1].body);
    // The capability reply: the client's lengths (14) echoed with padding,
    // the request mask ANDed with the server's, the response mask the
    // client's no-bits and the server's.
    TdsCapabilityMask request =
        bits({1,  2,  5,  6,  7,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
              29, 30, 31, 32, 39, 40, 45, 46, 47, 49, 50, 51, 54, 58, 61, 62, 63, 64, 66, 67, 71, 72, 81, 82, 83});
    // Bit 34 is cleared again: the database's first property bit is clear.
    TdsCapabilityMask response =
        bits({1, 29, 30, 33, 37, 39, 48, 49, 50, 53, 54, 57, 58, 59, 60, 61, 62, 63, 64, 3, 38, 41, 42, 43, 44, 45});
    Bytes cap = {1, 14, 0, 0};
    cap.insert(cap.end(), request.bytes, request.bytes + 12);
    cap.push_back(2);
    cap.push_back(14);
    cap.push_back(0xFF);
    cap.push_back(0xFF);
    cap.insert(cap.end(), response.bytes, response.bytes + 12);
    EXPECT_EQ(cap, ts[2].body);
    EXPECT_EQ(Bytes(8, 0), ts[3].body);  // one final DONE, nothing counted
    EXPECT_EQ(512, link.packet_size);
}

TEST_F(TdsFixture, TheCapabilityAdjustmentsFollowTheLoginFlags) {
    // Floating-point formats the server does not know: request bits 22, 23
    // and 49 cleared, response bits 16 and 17 set; a client without both
    // request bits 71 and 72 loses them and gets response 51 and 52.
    Login l;
    l.flt = 7;
    l.flt4 = 99;
    Bytes token = {0xE2, 10, 0, 1, 3, 0xFF, 0xFF, 0xFF, 2, 3, 0, 0, 0};
    token[1] = uint8_t(token.size() - 3);
    link.Message(2, l.Record() + token);
    PresItem item;
    ASSERT_EQ(PRES_LINK_OK, pres->ReadRequestHeader(item));
    const TdsCapabilityMask &req = pres->request_mask();
    const TdsCapabilityMask &resp = pres->response_mask();
    EXPECT_FALSE(req.get(22));
    EXPECT_FALSE(req.get(23));
    EXPECT_TRUE(req.get(21));
    EXPECT_FALSE(req.get(3));  // not in the server's request mask
    EXPECT_TRUE(resp.get(16));
    EXPECT_TRUE(resp.get(17));
    EXPECT_TRUE(resp.get(51));
    EXPECT_TRUE(resp.get(52));
    EXPECT_FALSE(resp.get(2));
}

TEST_F(TdsFixture, TheConnectionStringQuotesEveryHostileField) {
    Login l;
    l.user = "a;uid=dba";
    l.password = "p'w;DBF=/etc/x";
    l.server = "demo';dbf=x";
    l.host = "h;APP=z";
    l.application = "x'y";
    link.Message(2, l.Record() + client_capability());
    PresItem item;
    ASSERT_EQ(PRES_LINK_OK, pres->ReadRequestHeader(item));
    ASSERT_EQ(16, item.type);
    std::string text(reinterpret_cast<const char *>(item.data), item.length);
    EXPECT_EQ("uid='a;uid=dba';pwd='p''w;DBF=/etc/x';dbn='demo'';dbf=x';APP='HOST=''h;APP=z'';PID=4242;EXE=''x''''y'''",
              text);
    // Parsed back, each field is exactly one value and nothing is added.
    cfg_params set;
    cfg_params_init(&set, CFG_CONNECTION_COUNT);
    ASSERT_TRUE(pres->ParseConnectionParameters(text.data(), uint32_t(text.size()), &set));
    EXPECT_STREQ("a;uid=dba", cfg_params_value(&set, CFG_UID));
    EXPECT_STREQ("p'w;DBF=/etc/x", cfg_params_value(&set, CFG_PWD));
    EXPECT_STREQ("demo';dbf=x", cfg_params_value(&set, CFG_DBN));
    const char *dbf = cfg_params_value(&set, CFG_DBF);
    EXPECT_TRUE(dbf == nullptr || *dbf == '\0');
    cfg_params_free(&set);
}

TEST_F(TdsFixture, PacketSizesAndLoginLevels) {
    struct Case {
        const char *size;
        uint16_t kept;
    } sizes[] = {{"4096", 512}, {"256", 256}, {"512", 512}, {"0", 512}, {"", 512}, {"1234567", 512}, {"12a", 512}};
    for (const Case &c : sizes) {
        MemoryLink l2;
        TDSPres p(&l2);
        Login l;
        l.packet_size = c.size;
        l2.Message(2, l.Record());
        PresItem item;
        ASSERT_EQ(PRES_LINK_OK, p.ReadRequestHeader(item)) << c.size;
        EXPECT_EQ(c.kept, p.packet_size()) << c.size;
        EXPECT_EQ(c.kept, l2.packet_size) << c.size;
    }
    struct Level {
        uint8_t v0, v1;
        const char *application;
        uint32_t level;
        size_t queued;
    } levels[] = {{5, 0, "tsql", TDS_LEVEL_50, 2},
                  {4, 6, "tsql", TDS_LEVEL_46, 1},
                  {4, 2, "tsql", TDS_LEVEL_42, 1},
                  {4, 2, "aMSb", TDS_LEVEL_42_MS, 1}};
    for (const Level &c : levels) {
        MemoryLink l2;
        TDSPres p(&l2);
        Login l;
        l.version[0] = c.v0;
        l.version[1] = c.v1;
        l.application = c.application;
        l2.Message(2, l.Record());
        PresItem item;
        ASSERT_EQ(PRES_LINK_OK, p.ReadRequestHeader(item));
        EXPECT_EQ(c.level, p.tds_level());
        EXPECT_EQ(c.queued, p.queued());
        if (c.level == TDS_LEVEL_46) {
            EXPECT_EQ(TDS_CLIENT_PK, p.client_kind());
        }
        if (c.level <= TDS_LEVEL_42_MS) {
            EXPECT_TRUE(p.login_flags() & 0x08);
        }
    }
    // Client libraries by name, compared over the client's length.
    struct Library {
        const char *name;
        int32_t kind;
    } libs[] = {{"RN-Library", TDS_CLIENT_RN},     {"rn", TDS_CLIENT_RN},     {"", TDS_CLIENT_RN},
                {"jLinkra", TDS_CLIENT_JLINKRA},   {"ODBC", TDS_CLIENT_ODBC}, {"OLEDB", TDS_CLIENT_OLEDB},
                {"CT-Library", TDS_CLIENT_UNKNOWN}};
    for (const Library &c : libs) {
        MemoryLink l2;
        TDSPres p(&l2);
        Login l;
        l.library = c.name;
        l2.Message(2, l.Record());
        PresItem item;
        ASSERT_EQ(PRES_LINK_OK, p.ReadRequestHeader(item));
        EXPECT_EQ(c.kind, p.client_kind()) << c.name;
    }
}

TEST_F(TdsFixture, JLinkraRemotePasswordAreaGivesOnlyItsDatabaseAndCharset) {
    Login l;
    l.library = "jLinkra";
    std::string items[] = {"DBN=other", "DBF=/etc/passwd", "UID=root", "CS=utf8"};
    for (const std::string &i : items) {
        l.remote_password.push_back(uint8_t(i.size()));
        l.remote_password.insert(l.remote_password.end(), i.begin(), i.end());
    }
    std::vector<std::string> lines;
    pres->trace().SetSink(
        [](void *c, const char *line) { static_cast<std::vector<std::string> *>(c)->push_back(line); }, &lines);
    pres->SetProtocolTrace(1);
    link.Message(2, l.Record());
    PresItem item;
    ASSERT_EQ(PRES_LINK_OK, pres->ReadRequestHeader(item));
    std::string text(reinterpret_cast<const char *>(item.data), item.length);
    EXPECT_EQ(0u, text.find("dbn=other;uid=DBA;"));
    // The trace names the database the login asks for.
    bool named = false;
    for (const std::string &s : lines) named = named || s.find("database 'other'") != std::string::npos;
    EXPECT_TRUE(named);
    EXPECT_EQ(std::string::npos, text.find("DBF")) << text;
    EXPECT_EQ(std::string::npos, text.find("root")) << text;
    EXPECT_EQ(std::string::npos, text.find("dbn=demo")) << text;
}

TEST_F(TdsFixture, ARefusedLoginGetsTheErrorLoginAck6AndDone) {
    link.Message(2, Login().Record() + client_capability());
    int code = Serve([](TdsFixture &, uint8_t code) {
        EXPECT_EQ(16, code);
        err_raise(684);  // -103: the user name or password is not valid
    });
    EXPECT_EQ(16, code);
    ASSERT_EQ(1u, link.replies.size());
    std::vector<Token> ts = tokens_of(link.replies[0]);
    ASSERT_EQ("E5 AD FD", kinds(ts));
    EXPECT_EQ(2072u, eed_number(ts[0]));
    EXPECT_EQ(16, ts[0].body[5]);
    EXPECT_EQ("28000", eed_state(ts[0]));
    EXPECT_NE(std::string::npos, eed_text(ts[0]).find("-103")) << eed_text(ts[0]);
    EXPECT_EQ(6, ts[1].body[0]);
    EXPECT_EQ(TDS_DONE_ERROR, done_status(ts[2]));
    // No capability reply follows, and the connection closes.
    EXPECT_TRUE(pres->closing());
    PresItem item;
    EXPECT_EQ(PRES_LINK_DROPPED, pres->ReadRequestHeader(item));
}

TEST_F(TdsFixture, StatementsGetTheirTextsAndErrorsAsEedOrError) {
    LogIn();
    // A language token, then a language packet of 2000 bytes in packets of 300.
    Bytes token = {0x21, 0, 0, 0, 0, 0};
    std::string stmt = "create table t(a int)";
    token[1] = uint8_t(stmt.size() + 1);
    link.Message(15, token + text_bytes(stmt));
    std::string long_text(2000, 'x');
    link.Message(1, text_bytes(long_text), 300);
    std::string got[2];
    for (std::string &g : got) {
        int c = Serve([](TdsFixture &f, uint8_t code) {
            EXPECT_EQ(31, code);
            char buffer[258];
            char *out = nullptr;
            ASSERT_TRUE(f.pres->ReadTextInto(out, buffer, sizeof buffer));
            f.last_text = out;
            err_raise_syntax("near");
        });
        EXPECT_EQ(31, c);
        g = last_text;
    }
    EXPECT_EQ(stmt, got[0]);
    EXPECT_EQ(long_text, got[1]);
    ASSERT_EQ(3u, link.replies.size());
    for (int i = 1; i <= 2; ++i) {
        std::vector<Token> ts = tokens_of(link.replies[i]);
        ASSERT_EQ("E5 FD", kinds(ts));
        EXPECT_EQ(102u, eed_number(ts[0]));  // the syntax error's number for these clients
        EXPECT_EQ("42W04", eed_state(ts[0]));
        EXPECT_EQ(TDS_DONE_ERROR, done_status(ts[1]));
    }
}

TEST_F(TdsFixture, ErrorTokensForClientsThatTakeNoEed) {
    // Response bit 2 set by the client: ERROR (no SQLSTATE) instead of EED.
    Login l;
    Bytes token = {0xE2, 0, 0, 1, 1, 0xFF, 2, 1, 0x04};
    token[1] = uint8_t(token.size() - 3);
    link.Message(2, l.Record() + token);
    EXPECT_EQ(16, Serve(Accept));
    EXPECT_EQ(PRES_REQUEST_NOTHING, Serve());
    ASSERT_TRUE(pres->response_mask().get(2));
    link.Message(1, text_bytes("x"));
    Serve([](TdsFixture &, uint8_t) { err_raise(656, "SELECT"); });
    std::vector<Token> ts = tokens_of(link.replies.back());
    ASSERT_EQ("AA FD", kinds(ts));
    EXPECT_EQ(2098u, eed_number(ts[0]));
    uint32_t n = ts[0].body[6] | ts[0].body[7] << 8;
    EXPECT_EQ(ts[0].body.size(), size_t(12 + n));
    std::string text(ts[0].body.begin() + 8, ts[0].body.begin() + 8 + n);
    EXPECT_EQ("SQLCODE -134: Not supported: SELECT", text);
}

TEST_F(TdsFixture, AttentionsAreAnsweredWithTheAttentionBit) {
    LogIn();
    // During a request: the reply ends with DONE 0x20 and no error.
    link.Message(1, text_bytes("waitfor delay"));
    Serve([](TdsFixture &f, uint8_t) {
        f.link.state = TDS_LINK_STATE_ATTENTION;
        err_raise(ERR_INTERRUPTED);
    });
    std::vector<Token> ts = tokens_of(link.replies.back());
    ASSERT_EQ("FD", kinds(ts));
    EXPECT_EQ(TDS_DONE_ATTENTION | TDS_DONE_ERROR, done_status(ts[0]));
    EXPECT_EQ(1, link.cancels_answered);
    // Between requests: answered at once by a request that runs nothing.
    link.state = TDS_LINK_STATE_ATTENTION;
    EXPECT_TRUE(pres->InputPending());
    EXPECT_EQ(PRES_REQUEST_NOTHING, Serve());
    ts = tokens_of(link.replies.back());
    ASSERT_EQ("FD", kinds(ts));
    EXPECT_EQ(TDS_DONE_ATTENTION, done_status(ts[0]));
    EXPECT_EQ(2, link.cancels_answered);
    // And the connection goes on.
    link.Message(1, text_bytes("y"));
    EXPECT_EQ(31, Serve());
    EXPECT_EQ(0, done_status(tokens_of(link.replies.back())[0]));
    // An attention seen only once the request has run goes the cancel way
    // (the cancel's answer, then the end of the reply, no flush of its
    // own): the reply still goes out, ending with DONE 0x20.
    link.Message(1, text_bytes("z"));
    PresItem item;
    ASSERT_EQ(PRES_LINK_OK, pres->ReadRequestHeader(item));
    link.state = TDS_LINK_STATE_ATTENTION;
    size_t before = link.replies.size();
    ASSERT_TRUE(pres->IsAttentionPending());
    EXPECT_EQ(1, pres->RespondToCancel());
    pres->FinishReply();
    ASSERT_EQ(before + 1, link.replies.size());
    ts = tokens_of(link.replies.back());
    ASSERT_EQ("FD", kinds(ts));
    EXPECT_EQ(TDS_DONE_ATTENTION, done_status(ts[0]));
    EXPECT_EQ(3, link.cancels_answered);
    // A flush after it sends nothing more, and the connection goes on.
    EXPECT_EQ(1, pres->Flush());
    EXPECT_EQ(before + 1, link.replies.size());
    link.Message(1, text_bytes("w"));
    EXPECT_EQ(31, Serve());
    EXPECT_EQ(0, done_status(tokens_of(link.replies.back())[0]));
}

// Malformed and unexpected packets: each gets 6555 (or 6554 for a token),
// is ignored, or ends with a clean close; nothing is read past the bytes.
TEST_F(TdsFixture, MalformedPacketsTable) {
    struct Case {
        const char *what;
        uint8_t type;
        Bytes body;
        size_t split;
        const char *reply;  // tokens; "" no reply at all
        uint32_t message;   // the EED's message text number, 0 none
        bool closes;
    } cases[] = {
        {"type 8", 8, {1, 2, 3}, 504, "E5 FD", 6555, false},
        {"type 9", 9, {1}, 504, "E5 FD", 6555, false},
        {"type 10", 10, {1}, 504, "E5 FD", 6555, false},
        {"type 11", 11, {1}, 504, "E5 FD", 6555, false},
        {"type 12", 12, {1}, 504, "E5 FD", 6555, false},
        {"type 14", 14, {1}, 504, "E5 FD", 6555, false},
        {"type 16", 16, {1}, 504, "E5 FD", 6555, false},
        {"type 17", 17, {1}, 504, "E5 FD", 6555, false},
        {"bulk rows without bulk copy", 7, {1}, 504, "E5 FD", 6555, false},
        {"RPC", 3, {1, 'p'}, 504, "E5 FD", 6555, false},
        {"type 18", 18, {1}, 504, "", 0, false},
        {"type 200", 200, {1, 2}, 504, "", 0, false},
        {"type 0", 0, {1}, 504, "", 0, false},
        {"unknown token", 15, {0x99, 1, 0, 7}, 504, "E5 FD", 6554, false},
        {"token past the end", 15, {0x21, 100, 0, 0, 0, 1, 'a'}, 3, "E5 FD", 6555, true},
        {"length field cut", 15, {0xA6, 9}, 504, "E5 FD", 6555, true},
        {"capability string past its token", 15, {0xE2, 3, 0, 1, 40, 1, 2, 3, 4, 5, 6}, 504, "E5 FD", 6555, true},
        {"option past its token", 15, {0xA6, 2, 0, 1, 13, 1, 1}, 504, "E5 FD", 6555, true},
    };
    const std::string t6555 = PrintLog::get().file.text(6555).substr(0, 20);
    const std::string t6554 = PrintLog::get().file.text(6554).substr(0, 14);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Logged in first: a failure before the login is a refused login.
        MemoryLink l2;
        TDSPres p(&l2);
        l2.Message(2, Login().Record() + client_capability());
        PresItem item;
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(PRES_LINK_OK, p.ReadRequestHeader(item));
            if (item.type == 16) {
                p.AttachDatabase(&db);
                p.PrepareLink(nullptr);
            }
            p.SendStatus(&conn, true, true);
            p.FinishReply();
            p.Flush();
        }
        l2.replies.clear();
        l2.Message(c.type, c.body, c.split);
        l2.Message(1, text_bytes("after"));
        ASSERT_EQ(PRES_LINK_OK, p.ReadRequestHeader(item));
        p.SendStatus(&conn, true, true);
        p.FinishReply();
        p.Flush();
        req_clear_error(&request.error);
        std::string got = l2.replies.empty() ? "" : kinds(tokens_of(l2.replies[0]));
        EXPECT_EQ(c.reply, got);
        if (c.message != 0 && !l2.replies.empty()) {
            std::vector<Token> ts = tokens_of(l2.replies[0]);
            EXPECT_EQ(21u, eed_number(ts[0]));
            EXPECT_EQ("08W12", eed_state(ts[0]));
            EXPECT_NE(std::string::npos, eed_text(ts[0]).find(c.message == 6555 ? t6555 : t6554)) << eed_text(ts[0]);
            EXPECT_TRUE(done_status(ts.back()) & TDS_DONE_ERROR);
        }
        EXPECT_EQ(c.closes, p.closing());
        // The next message is served unless the connection closes.
        int r = p.ReadRequestHeader(item);
        if (c.closes) {
            EXPECT_EQ(PRES_LINK_DROPPED, r);
        } else {
            ASSERT_EQ(PRES_LINK_OK, r);
            EXPECT_EQ(31, item.type);
        }
    }
}

TEST_F(TdsFixture, ALoginCutShortOrSplitIntoTinyPackets) {
    {
        MemoryLink l2;
        TDSPres p(&l2);
        Bytes record = Login().Record();
        l2.Message(2, Bytes(record.begin(), record.begin() + 300));
        PresItem item;
        ASSERT_EQ(PRES_LINK_OK, p.ReadRequestHeader(item));
        EXPECT_EQ(PRES_REQUEST_NOTHING, item.type);
        p.SendStatus(&conn, true, true);
        p.FinishReply();
        p.Flush();
        req_clear_error(&request.error);
        ASSERT_EQ(1u, l2.replies.size());
        EXPECT_EQ("E5 AD FD", kinds(tokens_of(l2.replies[0])));
        EXPECT_TRUE(p.closing());
    }
    // The same login in packets of 7 bytes reads as in one.
    link.Message(2, Login().Record() + client_capability(), 7);
    PresItem item;
    ASSERT_EQ(PRES_LINK_OK, pres->ReadRequestHeader(item));
    EXPECT_EQ(16, item.type);
    EXPECT_EQ(2u, pres->queued());
    EXPECT_EQ(TDS_LEVEL_50, pres->tds_level());
    EXPECT_TRUE(pres->response_mask().get(45));
}

TEST_F(TdsFixture, OptionCommandsQueueTheirSetTextOrAnswerAnInquiry) {
    LogIn();
    link.Message(15, {0xA6, 4, 0, 1, 7, 1, 3});  // set DATEFORMAT 3
    Serve([](TdsFixture &f, uint8_t code) {
        EXPECT_EQ(31, code);
        char buffer[64];
        char *out = nullptr;
        ASSERT_TRUE(f.pres->ReadTextInto(out, buffer, sizeof buffer));
        f.last_text = out;
    });
    EXPECT_EQ("SET DATEFORMAT YMD", last_text);
    link.Message(15, {0xA6, 3, 0, 3, 2, 0});  // inquire TEXTSIZE
    EXPECT_EQ(PRES_REQUEST_NOTHING, Serve());
    std::vector<Token> ts = tokens_of(link.replies.back());
    ASSERT_EQ("A6 FD", kinds(ts));
    EXPECT_EQ((Bytes{4, 2, 4, 0x00, 0x80, 0x00, 0x00}), ts[0].body);
    link.Message(15, {0xA6, 3, 0, 1, 3, 0});  // set of an unsupported option
    Serve();
    ts = tokens_of(link.replies.back());
    ASSERT_EQ("E5 FD", kinds(ts));
    EXPECT_NE(std::string::npos, eed_text(ts[0]).find("option 3")) << eed_text(ts[0]);
}

// TEXTSIZE and ROWCOUNT are answered from the connection's limits (the
// text size's 0 is the presentation's default), as SET TEXTSIZE and SET
// ROWCOUNT leave them.
TEST_F(TdsFixture, InquiriesOfTextSizeAndRowCountReadTheConnectionsLimits) {
    LogIn();
    struct Case {
        uint8_t option;
        uint32_t text_size, row_count, answer;
    } cases[] = {
        {2, 0, 0, 32768}, {2, 4096, 0, 4096}, {2, 2147483647, 7, 2147483647}, {5, 0, 0, 0}, {5, 4096, 25, 25},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.option) + " " + std::to_string(c.text_size) + " " + std::to_string(c.row_count));
        conn.text_size_limit = c.text_size;
        conn.row_count_limit = c.row_count;
        link.Message(15, {0xA6, 3, 0, 3, c.option, 0});
        EXPECT_EQ(PRES_REQUEST_NOTHING, Serve());
        std::vector<Token> ts = tokens_of(link.replies.back());
        ASSERT_EQ("A6 FD", kinds(ts));
        EXPECT_EQ((Bytes{4, c.option, 4, uint8_t(c.answer), uint8_t(c.answer >> 8), uint8_t(c.answer >> 16),
                         uint8_t(c.answer >> 24)}),
                  ts[0].body);
    }
}

// What the connection's options tell its presentation when it applies them
// (at login and at every refresh): empty strings as NULL, and the trace
// while the server's debugging-information setting is on, unless
// suppress_tds_debugging; with the setting off the trace is left alone.
TEST_F(TdsFixture, TheConnectionsOptionsSwitchTheTraceAndEmptyStrings) {
    Server server;
    srv_install(&server);
    conn.presentation = pres.get();
    struct Case {
        bool debugging, suppress, empty_is_null, trace_before, trace_after;
    } cases[] = {
        {true, false, false, false, true}, {true, true, true, true, false}, {true, true, false, false, false},
        {false, false, true, false, false}, {false, true, false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.debugging) + std::to_string(c.suppress) + std::to_string(c.empty_is_null));
        if (c.debugging)
            server.server_flags |= SRV_FLAG_DEBUGGING_INFORMATION;
        else
            server.server_flags &= ~uint32_t(SRV_FLAG_DEBUGGING_INFORMATION);
        pres->SetProtocolTrace(c.trace_before ? 1 : 0);
        opt_set(&conn.options, OPT_SUPPRESS_TDS_DEBUGGING, c.suppress ? 1 : 0);
        opt_set(&conn.options, OPT_TDS_EMPTY_STRING_IS_NULL, c.empty_is_null ? 1 : 0);
        conn_refresh_settings(&conn);
        EXPECT_EQ(c.trace_after, pres->trace().on());
        EXPECT_EQ(c.empty_is_null, pres->empty_string_is_null());
    }
    pres->SetProtocolTrace(0);
    conn.presentation = nullptr;
    srv_install(nullptr);
}

TEST_F(TdsFixture, TheTraceOfALoginHasNoPasswordAndShortLines) {
    struct Lines {
        std::vector<std::string> all;
    } lines;
    pres->trace().SetSink([](void *c, const char *line) { static_cast<Lines *>(c)->all.push_back(line); }, &lines);
    pres->SetProtocolTrace(1);
    Login l;
    l.password = "Pa55-word-never-shown";
    l.user = std::string(30, 'u');
    l.application = std::string(30, 'a');
    link.Message(2, l.Record() + client_capability());
    ASSERT_EQ(16, Serve(Accept));
    Serve();
    ASSERT_GE(lines.all.size(), 4u);
    bool details = false;
    for (const std::string &s : lines.all) {
        EXPECT_LE(s.size(), size_t(TDS_TRACE_LINE)) << s;
        EXPECT_EQ(std::string::npos, s.find("Pa55")) << s;
        EXPECT_EQ(0u, s.find("TDS ")) << s;
        if (s.find(l.user) != std::string::npos) details = true;
    }
    EXPECT_TRUE(details);
    // Statement texts: a short one escaped between quotes under its event,
    // one above 250 bytes by its length alone.
    lines.all.clear();
    link.Message(1, text_bytes("select\r1"));
    Serve();
    link.Message(1, text_bytes(std::string(300, 'q')));
    Serve();
    Bytes token = {0x21, 0, 1, 0, 0, 0};
    link.Message(15, token + text_bytes(std::string(255, 'r')));
    Serve();
    std::vector<std::string> texts;
    for (const std::string &s : lines.all)
        if (s.find("Language") != std::string::npos || s.find("Long text") != std::string::npos) texts.push_back(s);
    ASSERT_EQ(3u, texts.size());
    EXPECT_NE(std::string::npos, texts[0].find(": Language: 'select\\x0D1'")) << texts[0];
    EXPECT_NE(std::string::npos, texts[1].find(": Long text (300 bytes pending)")) << texts[1];
    EXPECT_EQ(std::string::npos, texts[1].find("qqq")) << texts[1];
    EXPECT_NE(std::string::npos, texts[2].find(": Long text (255 bytes pending)")) << texts[2];
    // A line of 1200 characters goes out in runs of 500; a carriage
    // return shows as its escape.
    lines.all.clear();
    TdsTrace &t = pres->trace();
    t.LineStart();
    std::string big(1200, 'z');
    big[700] = '\r';
    t.PutEscaped(reinterpret_cast<const uint8_t *>(big.data()), big.size());
    t.LineEnd();
    ASSERT_EQ(3u, lines.all.size());
    EXPECT_EQ(500u, lines.all[0].size());
    EXPECT_EQ(500u, lines.all[1].size());
    std::string joined = lines.all[0] + lines.all[1] + lines.all[2];
    EXPECT_NE(std::string::npos, joined.find("z\\x0Dz"));
    pres->SetProtocolTrace(0);
    EXPECT_FALSE(pres->trace().on());
}

// A new connection traces while the server's debugging-information setting
// is on, and not otherwise.
TEST_F(TdsFixture, NewConnectionsTraceWhileTheServersDebuggingInformationIsOn) {
    EXPECT_FALSE(pres->trace().on());
    Server server;
    srv_install(&server);
    server.server_flags |= SRV_FLAG_DEBUGGING_INFORMATION;
    {
        MemoryLink l2;
        TDSPres p(&l2);
        EXPECT_TRUE(p.trace().on());
        p.SetProtocolTrace(0);  // the connection's suppress_tds_debugging
        EXPECT_FALSE(p.trace().on());
    }
    server.server_flags &= ~uint32_t(SRV_FLAG_DEBUGGING_INFORMATION);
    {
        MemoryLink l2;
        TDSPres p(&l2);
        EXPECT_FALSE(p.trace().on());
    }
    srv_install(nullptr);
}

// Results are not built: a column described or a value sent is refused
// with 6538 (class 21) and the request fails, never dropped unseen.
TEST_F(TdsFixture, ValuesWithoutAFormatListAreRefused) {
    LogIn();
    link.Message(1, text_bytes("select 1"));
    Serve([](TdsFixture &f, uint8_t) {
        EXPECT_EQ(0, f.pres->DescribeColumn(nullptr, "a", 1, nullptr, nullptr, nullptr, 0, 0, 4, 4, 0, 0, 0));
        EXPECT_EQ(ERR_COMM_ERROR, int(f.request.error.entry));
        const uint8_t one[4] = {1, 0, 0, 0};
        EXPECT_EQ(0, f.pres->SendValue(0, one, 4, 4, nullptr, 0));
        EXPECT_EQ(0, f.pres->SendNull(0, nullptr));
    });
    std::vector<Token> ts = tokens_of(link.replies.back());
    ASSERT_EQ("E5 E5 E5 FD", kinds(ts));
    EXPECT_EQ(21, ts[0].body[5]);
    EXPECT_EQ(TDS_DONE_ERROR, done_status(ts.back()));
}

// DONE: a row count of 5 gives status 0x10 and count 5, no count status 0
// and count 0; a "no more rows" warning (SQLCODE 100) sends no EED; the
// engine's end-of-statement kinds 7-12 send their DONE variants with the
// "more" bit inside the reply.
TEST_F(TdsFixture, DoneCountsWarningsAndEndOfStatementKinds) {
    LogIn();
    link.Message(1, text_bytes("update t set a = 1"));
    Serve([](TdsFixture &f, uint8_t) { f.conn.pending_count = 5; });
    std::vector<Token> ts = tokens_of(link.replies.back());
    ASSERT_EQ("FD", kinds(ts));
    EXPECT_EQ((Bytes{0x10, 0, 0, 0, 5, 0, 0, 0}), ts[0].body);
    link.Message(1, text_bytes("fetch"));
    Serve([](TdsFixture &, uint8_t) { err_raise(ERR_ROW_NOT_FOUND); });
    ts = tokens_of(link.replies.back());
    ASSERT_EQ("FD", kinds(ts));
    EXPECT_EQ(Bytes(8, 0), ts[0].body);
    link.Message(1, text_bytes("call p()"));
    Serve([](TdsFixture &f, uint8_t) {
        f.pres->SendDone(7, 1, 3);  // a count inside a procedure
        f.pres->SendDone(8, 1, 2);  // the procedure's end
        f.pres->SendDone(10, 0, uint32_t(-1));
        f.pres->SendDone(3, 0, uint32_t(-1));  // other kinds only record
    });
    ts = tokens_of(link.replies.back());
    ASSERT_EQ("FF FE FD FD", kinds(ts));
    EXPECT_EQ((Bytes{0x11, 0, 1, 0, 3, 0, 0, 0}), ts[0].body);
    EXPECT_EQ((Bytes{0x11, 0, 1, 0, 2, 0, 0, 0}), ts[1].body);
    EXPECT_EQ((Bytes{0x01, 0, 0, 0, 0, 0, 0, 0}), ts[2].body);
    EXPECT_EQ(0, done_status(ts[3]) & TDS_DONE_MORE);
}

// A message of the engine goes out as an EED at once (no SQLSTATE, class
// 10, the state of its kind) and the reply goes on to its DONE.
TEST_F(TdsFixture, MessagesAreSentAtOnce) {
    LogIn();
    link.Message(1, text_bytes("message 'hello'"));
    Serve([](TdsFixture &f, uint8_t) {
        EXPECT_EQ(1, f.pres->SendMessage(1, 17, "hello"));
        EXPECT_EQ(1, f.link.flushes);
        EXPECT_EQ(1, f.pres->SendMessage(3, 18, "again"));
    });
    std::vector<Token> ts = tokens_of(link.replies.back());
    ASSERT_EQ("E5 E5 FD", kinds(ts));
    EXPECT_EQ(17u, eed_number(ts[0]));
    EXPECT_EQ(130, ts[0].body[4]);
    EXPECT_EQ(10, ts[0].body[5]);
    EXPECT_EQ("", eed_state(ts[0]));
    EXPECT_EQ(129, ts[1].body[4]);
    EXPECT_EQ(size_t(16 + 5), ts[0].body.size());
    EXPECT_EQ(0, done_status(ts[2]));
}

}  // namespace
