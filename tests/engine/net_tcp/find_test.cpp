// Finding a server by name over the loopback: directly at a host and port
// (the name checked over the TCP connection), through discovery requests to
// a host list (answered by the server's responder on the discovery port),
// and refusals: a wrong name, a name in another letter case, nothing to
// look at. Each search ends within its Timeout, even against a host whose
// listener takes no connection; the connection found carries an AppConnect
// exchange.
#include <gtest/gtest.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "engine/net/strm_sock_pconn.h"
#include "engine/net/strm_sock_port.h"
#include "tests/engine/net_tcp/tcp_fixture.h"
#include "utils/config/cfg_params.h"
#include "utils/unix/clock.h"

namespace {

class FindTest : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        server_port = free_udp_tcp_port();
        client_port = free_udp_tcp_port();
        ASSERT_NE(0, server_port);
        ASSERT_NE(0, client_port);
        ASSERT_EQ(STRM_START_OK, server.start("MyIP=127.0.0.1;ServerPort=" + std::to_string(server_port) + ";Timeout=1"));
        // The searching side answers no discovery itself: two responders on
        // 127.0.0.1:2638 would share its unicast requests between them.
        ASSERT_EQ(STRM_START_OK, client.start("MyIP=127.0.0.1;ServerPort=" + std::to_string(client_port) +
                                              ";DoBroadcast=off;BroadcastListener=off"));
    }
    // The search from the client's port: its result, the link in *link.
    int find(const char *name, const std::string &params, c_strm_sock_pconn **link, std::string *where = nullptr) {
        char message[128] = "", error[256] = "";
        int rc = client.port()->connect_to_server(name, params.c_str(), message, sizeof message, error, sizeof error,
                                                  link);
        if (where) *where = message;
        last_error = error;
        return rc;
    }
    // The link found gets an AppConnect reply from the server it reached.
    void expect_appconnect(c_strm_sock_pconn *link) {
        // The connection's notifier outlives it (the registry deletes it later).
        outbound_events.emplace_back(new TestNotifier(12));
        c_strm_sconn *c = client.env.registry->new_outbound(link, client.port(), "s", outbound_events.back().get(), 12);
        ASSERT_NE(nullptr, c);
        c->register_conn();
        c->link->start_receive();
        Bytes request = request_record(10, 4096);
        uint8_t reply[AC_MAX_REPLY] = {};
        int received = -1;
        std::thread connecting(
            [&] { received = c->receive(request.data(), uint32_t(request.size()), reply, sizeof reply, 30); });
        // The client's thread is joined before any failure returns (its
        // receive ends within its 30 s without an answer).
        TestNotifier *at_server = server.events.wait_notifier(accepted);
        bool asked = at_server && at_server->wait_event(STRM_EVENT_APPCONNECT);
        if (asked) {
            EXPECT_EQ(AC_ACCEPTED, appconnect_login(at_server->connection, strm_appconnect_policy()));
        }
        connecting.join();
        if (!asked) {
            for (const std::string &l : server.events.all()) ADD_FAILURE() << "server: " << l;
            for (const std::string &l : client.events.all()) ADD_FAILURE() << "client: " << l;
            if (at_server) ADD_FAILURE() << "server events " << at_server->events.size();
        }
        ASSERT_NE(nullptr, at_server);
        ASSERT_TRUE(asked);
        ++accepted;
        EXPECT_EQ(0, received);
        EXPECT_EQ(AC_ACCEPTED, reply[AC_STATUS]);
        c->close_and_release();
        at_server->connection->close_and_release();
    }
    std::vector<std::unique_ptr<TestNotifier>> outbound_events;  // destroyed after the environments
    LinkEnv server, client;
    uint16_t server_port = 0, client_port = 0;
    size_t accepted = 0;
    std::string last_error;
};

TEST_F(FindTest, DirectlyAtAHostAndPort) {
    c_strm_sock_pconn *link = nullptr;
    std::string where;
    ASSERT_EQ(0, find(link_server_name().c_str(), "Host=127.0.0.1:" + std::to_string(server_port) + ";DoBroadcast=DIRECT", &link, &where));
    ASSERT_NE(nullptr, link);
    EXPECT_EQ("127.0.0.1:" + std::to_string(server_port), where);
    // The probe's own connection answered the name, then the link came.
    expect_appconnect(link);
}

// The registry's outbound connect names the server it wants: the port finds
// it with the link's arguments.
TEST_F(FindTest, TheRegistrysOutboundConnectFindsTheServerByName) {
    cfg_params p;
    ASSERT_TRUE(cfg_params_init(&p, CFG_CONNECTION_COUNT));
    std::string links = "TCPIP(Host=127.0.0.1:" + std::to_string(server_port) + ";DoBroadcast=DIRECT)";
    const std::string wanted = "LinkSrv" + link_server_name().substr(7);
    cfg_params_set_value(&p, CFG_ENG, wanted.c_str());
    cfg_params_set_value(&p, CFG_LINKS, links.c_str());
    char error[256] = "";
    c_strm_sconn *c = nullptr;
    // The registry looks for the name in lower case, as the server has it.
    ASSERT_EQ(0, client.env.registry->connect(&p, 1, error, sizeof error, 0, &c)) << error;
    ASSERT_NE(nullptr, c);
    EXPECT_STREQ(link_server_name().c_str(), c->target_name);
    c->close_and_release();
    cfg_params_set_value(&p, CFG_ENG, "nosuchserver");
    c = nullptr;
    EXPECT_NE(0, client.env.registry->connect(&p, 1, error, sizeof error, 0, &c));
    EXPECT_EQ(nullptr, c);
    cfg_params_free(&p);
}

TEST_F(FindTest, ThroughDiscoveryRequestsToTheHostList) {
    // The host has no port: the discovery port 2638, where the server's
    // responder answers with its TCP port.
    c_strm_sock_pconn *link = nullptr;
    std::string where;
    uint64_t began = clock_read_ms();
    ASSERT_EQ(0, find(link_server_name().c_str(), "Host=127.0.0.1;DoBroadcast=DIRECT;Timeout=5", &link, &where));
    EXPECT_LT(clock_read_ms() - began, 30000u);
    ASSERT_NE(nullptr, link);
    EXPECT_EQ("127.0.0.1:" + std::to_string(server_port), where);
    expect_appconnect(link);
}

TEST_F(FindTest, AWrongNameIsRefusedWithinTheTimeOut) {
    struct Case {
        const char *name;
        std::string params;
        int expected;
    };
    const std::string at = "Host=127.0.0.1:" + std::to_string(server_port);
    const std::string upper = link_server_name_upper();
    const Case cases[] = {
        {"someoneelse", at + ";DoBroadcast=DIRECT;Timeout=2", 3},
        // Letter case counts: the responder echoes the name asked for, the
        // check over TCP before connecting answers the server's own.
        {upper.c_str(), at + ";DoBroadcast=DIRECT;Timeout=2", 3},
        {link_server_name().c_str(), "DoBroadcast=NONE", 4},                      // nothing to look at
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c_strm_sock_pconn *link = nullptr;
        uint64_t began = clock_read_ms();
        EXPECT_EQ(c.expected, find(c.name, c.params, &link));
        EXPECT_EQ(nullptr, link);
        EXPECT_LT(clock_read_ms() - began, 30000u);
    }
    EXPECT_FALSE(last_error.empty());
    // Without checking the name, the server at the host is taken as it is.
    c_strm_sock_pconn *link = nullptr;
    ASSERT_EQ(0, find("someoneelse", at + ";DoBroadcast=DIRECT;VerifyServerName=off", &link));
    ASSERT_NE(nullptr, link);
    link->close(true);
    delete link;
    EXPECT_EQ(1, client.port()->probe_server(link_server_name().c_str(), "127.0.0.1", server_port));
    EXPECT_EQ(0, client.port()->probe_server("other", "127.0.0.1", server_port));
}

// A host whose listener takes no more connections (its queue is full and
// nobody accepts): the kernel drops the probe's SYN and sends it again for
// about two minutes, so a connect left to the kernel would hold the search
// that long for each host. Each probe gives up when its Timeout runs out
// (ETIMEDOUT), and the search ends not found; six such hosts would keep an
// unbounded search past the test program's time-out.
TEST_F(FindTest, AProbeOfAHostThatTakesNoConnectionEndsWithItsTimeOut) {
    int full = socket(AF_INET, SOCK_STREAM, 6);
    IPAddress a("127.0.0.1");
    a.SetPort(0);
    ASSERT_EQ(0, bind(full, a.Sockaddr(), a.length));
    ASSERT_EQ(0, listen(full, 0));
    sockaddr_in bound{};
    socklen_t n = sizeof bound;
    ASSERT_EQ(0, getsockname(full, reinterpret_cast<sockaddr *>(&bound), &n));
    a.SetPort(ntohs(bound.sin_port));
    // The one place in the queue taken.
    int queued = socket(AF_INET, SOCK_STREAM, 6);
    ASSERT_EQ(0, connect(queued, a.Sockaddr(), a.length));
    constexpr int kHosts = 6;
    std::string hosts;
    for (int i = 0; i < kHosts; ++i) hosts += std::string(i ? "," : "") + "127.0.0.1:" + std::to_string(a.Port());
    client.events.lines.clear();
    c_strm_sock_pconn *link = nullptr;
    EXPECT_EQ(3, find(link_server_name().c_str(), "Host=" + hosts + ";DoBroadcast=DIRECT;Timeout=1", &link));
    EXPECT_EQ(nullptr, link);
    // Every probe ended by its own time-out, none by a refusal.
    EXPECT_EQ(kHosts, client.events.count("connect() failed with error " + std::to_string(ETIMEDOUT)));
    EXPECT_EQ(0, client.events.count("failed with error " + std::to_string(ECONNREFUSED)));
    close(queued);
    close(full);
}

}  // namespace
