// The TCP/IP port started through the stream environment by its port
// factory: our client gets an AppConnect reply over the port the search
// chose; the start's parameter cases (listeners per address and port,
// addresses that do not resolve or will not bind, TDS off); a local-only
// port refuses a peer on a non-loopback address of this machine before
// reading a byte, and accepts loopback peers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/net/ip_address.h"
#include "engine/net/sock_io.h"
#include "engine/net/strm_sock_pconn.h"
#include "engine/net/strm_sock_port.h"
#include "tests/engine/net_tcp/tcp_fixture.h"

namespace {

int listeners_of(c_strm_sock_port *p) {
    int n = 0;
    for (SockListener *l = p->listeners; l; l = l->next_listener) ++n;
    return n;
}

// The port a socket is bound to.
uint16_t bound_port(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    return ntohs(a.sin_port);
}

// A free port of the loopback (the system's choice, released at once).
uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 6);
    IPAddress a("127.0.0.1");
    a.SetPort(0);
    bind(fd, a.Sockaddr(), a.length);
    uint16_t port = bound_port(fd);
    close(fd);
    return port;
}

// A client socket from `from` (none: the system's choice) to `to`.
int connect_from(const IPAddress *from, const IPAddress &to) {
    int fd = socket(to.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 6);
    if (from) {
        IPAddress f(*from);
        f.SetPort(0);
        if (bind(fd, f.Sockaddr(), f.length) != 0) {
            close(fd);
            return -1;
        }
    }
    if (connect(fd, to.Sockaddr(), to.length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the peer closed the socket (orderly or reset) within the wait.
bool closed_by_peer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return false;
    char c;
    ssize_t n = recv(fd, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// A non-loopback IPv4 address of this machine, or none.
bool machine_address(IPAddress *out) {
    net_init();
    int count = 0;
    NetworkInterface_list *list = net_interfaces(&count);
    bool found = false;
    for (NetworkInterface *nif = list ? list->first() : nullptr; nif && !found; nif = list->after(nif)) {
        if (nif->IsLoopback() || nif->address.ipv6 || !nif->address.valid || nif->address.IsLoopback()) continue;
        *out = nif->address;
        found = true;
    }
    net_term();
    return found;
}

class TcpPortTest : public ::testing::Test {
protected:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
    ~TcpPortTest() override {
        if (holder >= 0) close(holder);
    }
    // Holds 127.0.0.1:2638 when it can, so that the search moves on.
    void hold_2638() {
        holder = socket(AF_INET, SOCK_STREAM, 6);
        // Over connections of earlier tests still in TIME_WAIT, as a listener binds.
        int on = 1;
        setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        IPAddress a("127.0.0.1");
        a.SetPort(2638);
        if (bind(holder, a.Sockaddr(), a.length) != 0 || listen(holder, 1) != 0) {
            close(holder);
            holder = -1;
        }
    }
    int holder = -1;
    DiscoveryPortHold discovery_port;  // the search starts at 2638, which the tests hold too
};

TEST_F(TcpPortTest, OurClientGetsAnAppConnectReplyOverTheSearchedPort) {
    hold_2638();
    LinkEnv e;
    ASSERT_EQ(STRM_START_OK, e.start("MyIP=127.0.0.1"));
    c_strm_sock_port *p = e.port();
    ASSERT_NE(nullptr, p);
    EXPECT_GE(p->tcp_port, 49152);
    EXPECT_TRUE(e.events.printed(std::to_string(p->tcp_port)));
    char last[128];
    strm_last_listener_address(last, sizeof last);
    EXPECT_EQ("127.0.0.1:" + std::to_string(p->tcp_port), std::string(last));
    EXPECT_EQ(1, p->tds_allowed());
    EXPECT_EQ(1, p->supports_tls());

    IPAddress to("127.0.0.1");
    to.SetPort(p->tcp_port);
    TcpOutboundSocket s(AF_INET, SOCK_STREAM, 6);
    ASSERT_EQ(0, s.Connect(to));
    s.SetBlocking(0);
    TestNotifier client_events(900);
    TestPort client_port(&e.env, &e.events);
    auto *link = new c_strm_sock_pconn(s, to, &client_port, &e.env, 900);
    c_strm_sconn *client = e.env.registry->new_outbound(link, &client_port, "portsrv", &client_events, 900);
    ASSERT_NE(nullptr, client);
    client->register_conn();  // the service's next pass starts its receiving
    TestNotifier *server_events = e.events.wait_notifier(0);
    ASSERT_NE(nullptr, server_events);
    Bytes request = request_record(10, 4096);
    uint8_t reply[AC_MAX_REPLY] = {};
    int received = -1;
    std::thread connecting(
        [&] { received = client->receive(request.data(), uint32_t(request.size()), reply, sizeof reply, 30); });
    ASSERT_TRUE(server_events->wait_event(STRM_EVENT_APPCONNECT));
    c_strm_sconn *server = server_events->connection;
    ASSERT_NE(nullptr, server);
    EXPECT_EQ(AC_ACCEPTED, appconnect_login(server, strm_appconnect_policy()));
    connecting.join();
    ASSERT_EQ(0, received);
    EXPECT_EQ(AC_ACCEPTED, reply[AC_STATUS]);
    EXPECT_EQ(p->tcp_port, server->link->local_port());
    // A loopback peer's address shows as the empty blob.
    EXPECT_STREQ("", strm_address_blob_text(server->link->address_blob));
    client->close_and_release();
    ASSERT_TRUE(server_events->wait_event(STRM_EVENT_TERMINATED));
    server->close_and_release();
}

// Start cases: the result, the listeners made and the TCP port number.
TEST_F(TcpPortTest, StartCases) {
    const uint16_t a = free_port(), b = free_port();
    int held = socket(AF_INET, SOCK_STREAM, 6);
    IPAddress h("127.0.0.1");
    h.SetPort(0);
    ASSERT_EQ(0, bind(held, h.Sockaddr(), h.length));
    ASSERT_EQ(0, listen(held, 1));
    const uint16_t taken = bound_port(held);
    struct Case {
        std::string text;
        int result;
        int listeners;
        uint16_t port;
        const char *printed;  // a part of a console line, or none
        int tds;
    } cases[] = {
        {"MyIP=127.0.0.1;ServerPort=" + std::to_string(a) + "," + std::to_string(b), STRM_START_OK, 2, a, nullptr, 1},
        {"Me=127.0.0.1;Port=" + std::to_string(a) + ";TDS=off", STRM_START_OK, 1, a, nullptr, 0},
        {"MyIP=none", STRM_START_FAILED, 0, 0, "none", 1},
        {"MyIP=127.0.0.1;ServerPort=" + std::to_string(taken), STRM_START_FAILED, 0, 0, nullptr, 1},
        {"MyIP=127.0.0.1;ipv6=only", STRM_START_FAILED, 0, 0, nullptr, 1},
        {"ServerPort=0", STRM_START_REFUSED, 0, 0, nullptr, 1},
        {"MyIP=localhost", STRM_START_REFUSED, 0, 0, nullptr, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        LinkEnv e;
        EXPECT_EQ(c.result, e.start(c.text));
        c_strm_sock_port *p = e.port();
        if (c.result != STRM_START_OK) {
            EXPECT_EQ(nullptr, p);
            if (c.printed) {
                EXPECT_TRUE(e.events.printed(c.printed));
            }
            continue;
        }
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(c.listeners, listeners_of(p));
        EXPECT_EQ(c.port, p->tcp_port);
        EXPECT_EQ(c.tds, p->tds_allowed());
        for (SockListener *l = p->listeners; l; l = l->next_listener) {
            int fd = connect_from(nullptr, l->address);
            EXPECT_GE(fd, 0) << l->address.Port();
            if (fd >= 0) close(fd);
        }
    }
    close(held);
}

// A local-only port closes a connection from a non-loopback address of this
// machine before reading from it (no connection slot is asked for); loopback
// peers get through. Without LocalOnly the same peer gets through too.
TEST_F(TcpPortTest, LocalOnlyRefusesAPeerOnAnotherAddress) {
    IPAddress other;
    if (!machine_address(&other)) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
    for (bool local_only : {true, false}) {
        SCOPED_TRACE(local_only ? "LocalOnly=on" : "LocalOnly off");
        LinkEnv e;
        ASSERT_EQ(STRM_START_OK, e.start(std::string("MyIP=0.0.0.0") + (local_only ? ";LocalOnly=on" : "")));
        c_strm_sock_port *p = e.port();
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(local_only ? 1 : 0, p->local_only);
        IPAddress loopback("127.0.0.1");
        loopback.SetPort(p->tcp_port);

        int remote = connect_from(&other, loopback);
        ASSERT_GE(remote, 0);
        Bytes hello = appconnect_packet(request_record(10));
        // Sent at once: a refused connection must not have read it.
        (void)!write(remote, hello.data(), hello.size());
        if (local_only) {
            EXPECT_TRUE(closed_by_peer(remote));
            EXPECT_EQ(1u, p->refused_remote.load());
            EXPECT_EQ(0u, e.events.slots());
        } else {
            TestNotifier *n = e.events.wait_notifier(0);
            ASSERT_NE(nullptr, n);
            EXPECT_TRUE(n->wait_event(STRM_EVENT_APPCONNECT));
        }
        close(remote);

        int local = connect_from(nullptr, loopback);
        ASSERT_GE(local, 0);
        (void)!write(local, hello.data(), hello.size());
        TestNotifier *n = e.events.wait_notifier(local_only ? 0 : 1);
        ASSERT_NE(nullptr, n);
        EXPECT_TRUE(n->wait_event(STRM_EVENT_APPCONNECT));
        close(local);
        EXPECT_TRUE(n->wait_event(STRM_EVENT_TERMINATED));
    }
}

}  // namespace
