// The default-port search: 2638 taken by a socket the test holds moves the
// listeners to 49152 and up; a candidate taken on one listener's address
// moves all of them on; no free candidate ends with the link's message.
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/net/ip_address.h"
#include "engine/net/sock_io.h"
#include "engine/net/stream_server.h"
#include "engine/net/strm_hooks.h"
#include "engine/net/strm_sock_port.h"
#include "tests/engine/net/net_fixture.h"
#include "tests/engine/net_tcp/discovery_port_hold.h"

namespace {

struct Lines : c_strm_env_notifier {
    std::vector<std::string> lines;
    void wake() override {}
    void message(const char *text) override { lines.push_back(text); }
    c_strm_conn_notifier *connection_slot(uint32_t, int, int, int) override { return nullptr; }
};

class Listener : public StreamServer {
public:
    explicit Listener(const char *ip) {
        address = IPAddress(ip);
        address.SetPort(0);
    }
    ~Listener() override {
        Stop();
        for (int fd : accepted) close(fd);
    }
    void NewConnection(TcpSysSocket &s, const char *, const IPAddress &, const IPAddress &) override {
        accepted.push_back(s.descriptor);
    }
    std::vector<int> accepted;
};

// A socket bound (and listening) on ip:port, or -1 when the port is taken.
int hold(const char *ip, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 6);
    // Over connections of earlier tests still in TIME_WAIT, as a listener binds.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    IPAddress a(ip);
    a.SetPort(port);
    if (bind(fd, a.Sockaddr(), a.length) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    return ntohs(a.sin_port);
}

class PortSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        PrintLog::get().install();
        ASSERT_EQ(1, sio_start());
        sink.set(&lines);
    }
    void TearDown() override { sio_stop(); }
    Lines lines;
    c_strm_msg_sink sink;
    DiscoveryPortHold discovery_port;  // 2638 is held and searched from
};

TEST_F(PortSearchTest, TakenDefaultPortMovesToTheSearchRange) {
    int held = hold("127.0.0.1", 2638);  // -1: someone else holds it, which is as good
    Listener l("127.0.0.1");
    StreamServer *ls[] = {&l};
    uint16_t port = strm_search_default_port(ls, 1, &sink, 0);
    ASSERT_GE(port, 49152);
    EXPECT_LE(port, 65534);
    EXPECT_EQ(port, l.address.Port());
    ASSERT_EQ(0, l.Start());
    // A client reaches the listener on the port found.
    int c = socket(AF_INET, SOCK_STREAM, 6);
    ASSERT_EQ(0, connect(c, l.address.Sockaddr(), l.address.length));
    close(c);
    if (held >= 0) close(held);
}

TEST_F(PortSearchTest, ACandidateTakenOnOneAddressMovesEveryListener) {
    int taken = hold("127.0.0.2", 0);
    ASSERT_GE(taken, 0);
    uint16_t x = port_of(taken);
    // A port free on both addresses for the range (held here, let go just
    // before the search).
    int spare = hold("0.0.0.0", 0);
    uint16_t y = port_of(spare);
    close(spare);
    Listener a("127.0.0.1"), b("127.0.0.2");
    StreamServer *ls[] = {&a, &b};
    PrintLog::get().debug_on = true;
    ASSERT_EQ(y, strm_search_port(ls, 2, x, y, y, &sink, 0));
    EXPECT_EQ(y, a.address.Port());
    EXPECT_EQ(y, b.address.Port());
    EXPECT_EQ(1, a.bound);
    EXPECT_EQ(1, b.bound);
    // The address found in use was named (port included).
    ASSERT_FALSE(lines.lines.empty());
    EXPECT_NE(std::string::npos, lines.lines[0].find("127.0.0.2:" + std::to_string(x))) << lines.lines[0];
    // x on 127.0.0.1 was let go again when 127.0.0.2 refused it.
    int again = hold("127.0.0.1", x);
    EXPECT_GE(again, 0);
    if (again >= 0) close(again);
    close(taken);
}

TEST_F(PortSearchTest, NoFreeCandidateEndsWithTheMessageAndNoListener) {
    int p1 = hold("127.0.0.1", 0), p2 = hold("127.0.0.1", 0);
    ASSERT_GE(p1, 0);
    ASSERT_GE(p2, 0);
    Listener l("127.0.0.1");
    StreamServer *ls[] = {&l};
    PrintLog::get().debug_on = false;
    EXPECT_EQ(0, strm_search_port(ls, 1, port_of(p1), port_of(p2), port_of(p2), &sink, 0));
    EXPECT_EQ(0, l.bound);
    ASSERT_EQ(1u, lines.lines.size());
    char want[256];
    msg_format(&PrintLog::get().catalog, 6345, want, sizeof want, "TCPIP");
    EXPECT_EQ(std::string(want) + "\n", lines.lines[0]);
    PrintLog::get().debug_on = true;
    close(p1);
    close(p2);
}

}  // namespace
