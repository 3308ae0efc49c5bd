// Kerberos logins to the server program (a child with a TCP/IP link on the
// loopback) against an MIT KDC of the test's own: a token made by the
// library's initiator logs in through request 18 as the database user of
// the principal's name (DBA: it may then stop the server), the server's
// answer token in the reply; a token for another service, a stale ticket,
// random bytes and a principal that names no user are refused with -103
// and the connection closed; a password login still works on a new
// connection. Without -kr, or with a library that cannot be loaded,
// request 18 answers -134.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/net/gss_wrap.h"
#include "tests/engine/net/net_fixture.h"
#include "tests/engine/net_gss/kdc_peer.h"
#include "tests/support/cmdseq_client.h"
#include "tests/support/daemon_child.h"
#include "tests/support/server_child.h"
#include "tests/support/test_files.h"

namespace {

using namespace server_child;

const char kPassword[] = "kerberos-test dba";

int run(const std::vector<std::string> &args) { return daemon_child::run_quiet(args); }

void hook(const char *, int32_t) {}

std::vector<uint8_t> token_for(const char *service) {
    void *context = nullptr;
    uint8_t *bytes = nullptr;
    uint32_t n = 0;
    std::vector<uint8_t> out;
    if (gssw_initiate(service, KdcPeer::kHost, &context, &bytes, &n)) out.assign(bytes, bytes + n);
    free(bytes);
    gssw_delete_context(&context);
    return out;
}

class KerberosLogin : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        PrintLog::get().install();
        peer = new KdcPeer;
        if (!peer->start(&why)) return;
        if (!gssw_load(nullptr, hook, nullptr, 0)) why = "the test's own GSS-API library could not be loaded";
    }
    static void TearDownTestSuite() {
        while (gssw_use_count() > 0) gssw_unload();
        delete peer;
        peer = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(why.empty()) << why;
        signal(SIGPIPE, SIG_IGN);
        dir = make_scratch_dir("krblogin");
        const std::string pw = dir + "/dba-password";
        write_file(pw, std::string(kPassword) + "\n");
        chmod(pw.c_str(), 0600);
        database = dir + "/krb.odb";
        ASSERT_EQ(0, run({binary_dir() + "/bin/orvmkdb", "--dba-password-file", pw, database}));
    }
    uint16_t start(Server &s, const std::vector<std::string> &extra) {
        uint16_t port = free_port();
        std::vector<std::string> args = {
            "-n", "krb" + std::to_string(getpid()), "-x",
            "tcpip(MyIP=127.0.0.1;ServerPort=" + std::to_string(port) + ";DoBroadcast=off;BroadcastListener=off)"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(database);
        EXPECT_TRUE(s.start(args));
        EXPECT_TRUE(s.wait_for("Server is running")) << s.text;
        return port;
    }
    std::string dir, database;
    static KdcPeer *peer;
    static std::string why;
};
KdcPeer *KerberosLogin::peer = nullptr;
std::string KerberosLogin::why;

const std::string kDatabase = "DBN=krb";

TEST_F(KerberosLogin, ATokenLogsInAsTheUserOfThePrincipal) {
    Server s;
    uint16_t port = start(s, {"-kr", "orvsrv@db.test.invalid"});
    EXPECT_NE(std::string::npos, s.text.find("Kerberos logins are on for the service orvsrv@db.test.invalid"))
        << s.text;
    peer->kdestroy();
    ASSERT_TRUE(peer->kinit("dba"));
    std::vector<uint8_t> token = token_for("orvsrv");
    ASSERT_GT(token.size(), 250u);  // sent as a long value

    CmdSeqClient c;
    ASSERT_TRUE(c.Connect(port));
    CmdSeqClient::Reply r = c.RequestToken(kDatabase, token);
    ASSERT_TRUE(r.received);
    EXPECT_EQ(0, r.sqlcode) << r.text;
    // The status item (complete) and the server's token for mutual
    // authentication, which the client's context takes.
    ASSERT_GE(r.raw.size(), 2u);
    ASSERT_EQ(4u, r.raw[0].size());
    EXPECT_EQ(0, r.raw[0][0] & 1);
    const size_t length = size_t(r.raw[0][2]) | size_t(r.raw[0][3]) << 8;
    std::vector<uint8_t> answer;
    for (size_t i = 1; i < r.raw.size(); ++i) answer.insert(answer.end(), r.raw[i].begin(), r.raw[i].end());
    EXPECT_EQ(length, answer.size());
    EXPECT_GT(answer.size(), 0u);
    // Logged in: a second login on the connection is refused, and the user
    // is the DBA, who may stop the server.
    EXPECT_EQ(-85, c.RequestToken(kDatabase, token).sqlcode);
    CmdSeqClient::Reply stop = c.Statement("STOP ENGINE UNCONDITIONALLY");
    EXPECT_EQ(0, stop.sqlcode) << stop.text;
    EXPECT_EQ(0, s.finish());
}

TEST_F(KerberosLogin, RefusedTokensEndTheConnectionAndPasswordsStillWork) {
    Server s;
    uint16_t port = start(s, {"-kr", "orvsrv@db.test.invalid"});
    peer->kdestroy();
    ASSERT_TRUE(peer->kinit("jane"));
    std::vector<uint8_t> no_user = token_for("orvsrv");  // jane is no user of the database
    peer->kdestroy();
    ASSERT_TRUE(peer->kinit("dba"));
    std::vector<uint8_t> other = token_for("other");
    peer->kdestroy();
    ASSERT_TRUE(peer->kinit("dba", "2s"));
    std::vector<uint8_t> stale = token_for("orvsrv");
    std::mt19937 random(11);
    std::vector<uint8_t> noise(700);
    for (uint8_t &b : noise) b = uint8_t(random());
    ASSERT_FALSE(no_user.empty());
    ASSERT_FALSE(other.empty());
    ASSERT_FALSE(stale.empty());
    const time_t made = time(nullptr);
    // Past the ticket's end by more than the skew allowed.
    while (time(nullptr) < made + 3 + KdcPeer::kClockSkewSeconds)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    struct Case {
        const char *label;
        std::vector<uint8_t> token;
    } cases[] = {{"a principal that names no user", no_user},
                 {"a token for another service", other},
                 {"a stale ticket", stale},
                 {"random bytes", noise},
                 {"one random byte", {0x5a}}};
    for (const Case &k : cases) {
        CmdSeqClient c;
        ASSERT_TRUE(c.Connect(port)) << k.label;
        CmdSeqClient::Reply r = c.RequestToken(kDatabase, k.token);
        EXPECT_TRUE(r.received) << k.label;
        EXPECT_EQ(-103, r.sqlcode) << k.label << ": " << r.text;
        EXPECT_TRUE(r.raw.empty()) << k.label;
        EXPECT_TRUE(c.SeesClose(30000)) << k.label;
    }
    // The server goes on: a password login on a new connection.
    CmdSeqClient c;
    ASSERT_TRUE(c.Connect(port));
    EXPECT_EQ(0, c.Login("UID=DBA;PWD='" + std::string(kPassword) + "';" + kDatabase).sqlcode);
    EXPECT_EQ(0, c.Statement("STOP ENGINE UNCONDITIONALLY").sqlcode);
    EXPECT_EQ(0, s.finish());
}

TEST_F(KerberosLogin, WithoutTheSwitchOrTheLibraryRequest18Answers134) {
    peer->kdestroy();
    ASSERT_TRUE(peer->kinit("dba"));
    std::vector<uint8_t> token = token_for("orvsrv");
    ASSERT_FALSE(token.empty());
    struct Case {
        const char *label;
        std::vector<std::string> extra;
        const char *printed;
    } cases[] = {{"no -kr", {}, nullptr},
                 {"a library that cannot be loaded", {"-kr", "orvsrv@db.test.invalid", "-kl", "/nonexistent/libgss.so"},
                  "/nonexistent/libgss.so could not be loaded"},
                 {"a service without a key", {"-kr", "nokey@db.test.invalid"},
                  "Kerberos logins are off: the server credential for nokey@db.test.invalid"}};
    for (const Case &k : cases) {
        Server s;
        uint16_t port = start(s, k.extra);
        if (k.printed) {
            EXPECT_NE(std::string::npos, s.text.find(k.printed)) << k.label << s.text;
        }
        CmdSeqClient c;
        ASSERT_TRUE(c.Connect(port)) << k.label;
        CmdSeqClient::Reply r = c.RequestToken(kDatabase, token);
        EXPECT_EQ(-134, r.sqlcode) << k.label << ": " << r.text;
        // The connection stays for an ordinary login.
        EXPECT_EQ(0, c.Login("UID=DBA;PWD='" + std::string(kPassword) + "';" + kDatabase).sqlcode) << k.label;
        EXPECT_EQ(0, c.Statement("STOP ENGINE UNCONDITIONALLY").sqlcode) << k.label;
        EXPECT_EQ(0, s.finish()) << k.label;
    }
}

}  // namespace
