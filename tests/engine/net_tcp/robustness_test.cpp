// Clients that misbehave on a TCP/IP link connection: one that closes
// half-way through a packet (in its header, in its body, after a whole
// packet in the next one), and a half-open one that stops reading while the
// server sends more than every buffer on the way holds. Each ends in a clean
// close of that connection alone: the server connection is terminated, its
// sender returns, every packet buffer goes back; nothing hangs. And a link
// whose receiving is started from several threads at once posts one
// receive.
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
#include "tests/engine/net_tcp/tcp_fixture.h"

namespace {

class TcpRobustnessTest : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        port = free_udp_tcp_port();
        ASSERT_NE(0, port);
    }
    // A port of its own and no responders: nothing but the test's own
    // clients connects to it.
    std::string args() const {
        return "MyIP=127.0.0.1;ServerPort=" + std::to_string(port) + ";BroadcastListener=off";
    }
    uint16_t port = 0;
};

TEST_F(TcpRobustnessTest, AClientClosingHalfWayThroughAPacket) {
    const Bytes hello = appconnect_packet(request_record(10));
    const Bytes data = make_packet(STRM_PKT_DATA, STRM_ST_EOM, Bytes(300, 7));
    struct Case {
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"in the first header", Bytes(hello.begin(), hello.begin() + 2)},
        {"in the first body", Bytes(hello.begin(), hello.begin() + long(hello.size() / 2))},
        {"in the second packet", [&] {
             Bytes b = hello;
             b.insert(b.end(), data.begin(), data.begin() + 150);
             return b;
         }()},
    };
    LinkEnv e;
    ASSERT_EQ(STRM_START_OK, e.start(args()));
    size_t i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_to(e.port()->tcp_port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ssize_t(c.bytes.size()), send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL));
        TestNotifier *n = e.events.wait_notifier(i++);
        ASSERT_NE(nullptr, n);
        close(fd);
        ASSERT_TRUE(n->wait_event(STRM_EVENT_TERMINATED));
        ASSERT_NE(nullptr, n->connection);
        EXPECT_GE(n->connection->get_state(), 6);
        n->connection->close_and_release();
        EXPECT_TRUE(e.buffers_back());
    }
}

// The client asks for nothing more and reads nothing; the server's sender
// is stopped by closing its connection, and returns with a failure.
TEST_F(TcpRobustnessTest, AHalfOpenClientThatStopsReading) {
    LinkEnv e;
    ASSERT_EQ(STRM_START_OK, e.start(args() + ";SndBufSz=8k"));
    int fd = connect_to(e.port()->tcp_port, 4096);
    ASSERT_GE(fd, 0);
    Bytes hello = appconnect_packet(request_record(10, 4096));
    ASSERT_EQ(ssize_t(hello.size()), send(fd, hello.data(), hello.size(), MSG_NOSIGNAL));
    TestNotifier *n = e.events.wait_notifier(0);
    ASSERT_NE(nullptr, n);
    ASSERT_TRUE(n->wait_event(STRM_EVENT_APPCONNECT));
    c_strm_sconn *server = n->connection;
    ASSERT_EQ(AC_ACCEPTED, appconnect_login(server, strm_appconnect_policy()));
    uint8_t header[4];
    ASSERT_TRUE(read_exact(fd, header, 4));
    uint32_t length = uint32_t(header[2]) << 8 | header[3];
    Bytes rest(length - 4);
    ASSERT_TRUE(read_exact(fd, rest.data(), rest.size()));

    // 16 MB: more than the socket buffers on both sides hold.
    std::atomic<int> rounds{0}, result{-1};
    std::atomic<bool> done{false};
    std::thread sender([&] {
        Bytes value(8192, 0x5A);
        int r = STRM_OK;
        for (int k = 0; k < 2048 && r == STRM_OK; ++k) {
            r = server->put_value(3, value.data(), uint32_t(value.size()), 0);
            if (r == STRM_OK) r = server->flush();
            rounds.fetch_add(1);
        }
        result = r;
        done = true;
    });
    for (int k = 0; k < 30000 && rounds.load() < 2; ++k) usleep(1000);
    EXPECT_GE(rounds.load(), 2);
    server->close(true);
    for (int k = 0; k < 60000 && !done.load(); ++k) usleep(1000);
    EXPECT_TRUE(done.load()) << "the sender still waits after the close";
    if (!done.load()) close(fd);  // lets a stuck sender go before the join
    sender.join();
    EXPECT_NE(STRM_OK, result.load());
    EXPECT_LT(rounds.load(), 2048);
    EXPECT_TRUE(n->wait_event(STRM_EVENT_TERMINATED));
    server->close_and_release();
    EXPECT_TRUE(e.buffers_back());
    // The client sees the end.
    uint8_t buf[65536];
    ssize_t k = 1;
    pollfd p{fd, POLLIN, 0};
    while (k > 0 && poll(&p, 1, 30000) == 1) k = recv(fd, buf, sizeof buf, 0);
    EXPECT_LE(k, 0);
    close(fd);
}

// Starts of receiving on one link from several threads at once (the
// registry's pass for the newly registered connection is one of them): one
// receive is posted, never the same completion twice, and the link then
// carries its AppConnect exchange. A completion posted twice would be a
// node linked to itself on the socket service's posted stack, which the
// poll thread would walk for ever: every transfer of the process would
// stop.
TEST_F(TcpRobustnessTest, StartsOfReceivingFromSeveralThreadsAtOncePostOneReceive) {
    // The client connections' notifiers outlive the environments, whose
    // registries delete those connections last.
    std::vector<std::unique_ptr<TestNotifier>> notifiers;
    LinkEnv server, client;
    ASSERT_EQ(STRM_START_OK, server.start(args()));
    IPAddress to("127.0.0.1");
    to.SetPort(port);
    constexpr int kRounds = 40, kStarters = 8;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        TcpOutboundSocket s(AF_INET, SOCK_STREAM, 6);
        ASSERT_EQ(0, s.Connect(to));
        s.SetBlocking(0);
        auto *link = new c_strm_sock_pconn(s, to, nullptr, &client.env, uint32_t(100 + round));
        notifiers.emplace_back(new TestNotifier(12));
        c_strm_sconn *c = client.env.registry->new_outbound(link, nullptr, "s", notifiers.back().get(), 12);
        ASSERT_NE(nullptr, c);
        c->register_conn();
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> starters;
        for (int i = 0; i < kStarters; ++i)
            starters.emplace_back([&] {
                ready.fetch_add(1);
                while (!go.load()) std::this_thread::yield();
                c->link->start_receive();
            });
        while (ready.load() < kStarters) std::this_thread::yield();
        go = true;
        for (auto &t : starters) t.join();

        Bytes request = request_record(10, 4096);
        uint8_t reply[AC_MAX_REPLY] = {};
        int received = -1;
        std::thread connecting(
            [&] { received = c->receive(request.data(), uint32_t(request.size()), reply, sizeof reply, 30); });
        TestNotifier *at_server = server.events.wait_notifier(size_t(round));
        bool asked = at_server && at_server->wait_event(STRM_EVENT_APPCONNECT);
        if (asked) {
            EXPECT_EQ(AC_ACCEPTED, appconnect_login(at_server->connection, strm_appconnect_policy()));
        }
        connecting.join();  // its receive ends within 30 s without an answer
        ASSERT_TRUE(asked);
        EXPECT_EQ(0, received);
        EXPECT_EQ(AC_ACCEPTED, reply[AC_STATUS]);
        c->close_and_release();
        at_server->connection->close_and_release();
    }
}

}  // namespace
