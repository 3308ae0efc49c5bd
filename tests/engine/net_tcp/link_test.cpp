// TCP link connections end to end: our client (a TCP socket in a link
// connection with an outbound server connection of the registry) connects
// to a listener on 127.0.0.1 (2638, or 49152 and up when 2638 is held by a
// socket of this test) and gets an AppConnect reply; then several clients
// at once (64) exchange items and long values with their server connections; a
// first packet of the wrong type and a bad length are dropped with 100001.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/net/sock_io.h"
#include "engine/net/stream_server.h"
#include "engine/net/strm_sock_pconn.h"
#include "engine/net/strm_sock_port.h"
#include "tests/engine/net/net_fixture.h"
#include "tests/engine/net_tcp/discovery_port_hold.h"

namespace {

// The listening side: every accepted socket becomes a link connection and a
// server connection of the registry, with the notifier the test set.
class Listener : public StreamServer {
public:
    explicit Listener(NetEnv &e) : e_(e) { address = IPAddress("127.0.0.1"); }
    ~Listener() override { Stop(); }
    void NewConnection(TcpSysSocket &s, const char *peer_text, const IPAddress &local,
                       const IPAddress &peer) override {
        std::lock_guard<std::mutex> g(m);
        uint32_t number = uint32_t(100 + servers.size());
        auto *link = new c_strm_sock_pconn(s, peer_text, 0, peer, local.Port(), &e_.port, &e_.env, number);
        e_.env_events.next = next_notifier;
        c_strm_sconn *c = e_.env.registry->accept_link(link, &e_.port);
        if (c) c->link->start_receive();
        servers.push_back(c);
        cv.notify_all();
    }
    c_strm_sconn *wait_server(size_t i) {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return servers.size() > i; });
        return servers[i];
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<c_strm_sconn *> servers;
    TestNotifier *next_notifier = nullptr;

private:
    NetEnv &e_;
};

// Our client: a connected socket in a link connection, owned by an outbound
// server connection.
c_strm_sconn *connect_client(NetEnv &e, const IPAddress &to, TestNotifier *events, uint32_t number) {
    TcpOutboundSocket s(AF_INET, SOCK_STREAM, 6);
    if (s.Connect(to) != 0) return nullptr;
    s.SetBlocking(0);
    auto *link = new c_strm_sock_pconn(s, to, &e.port, &e.env, number);
    c_strm_sconn *c = e.env.registry->new_outbound(link, &e.port, "s", events, number);
    if (!c) return nullptr;
    c->register_conn();
    c->link->start_receive();
    return c;
}

class TcpLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(1, sio_start());
    }
    void TearDown() override { sio_stop(); }
    // Holds 2638 when it can, finds the listener's port and starts it.
    void start(Listener &l) {
        int held = socket(AF_INET, SOCK_STREAM, 6);
        // Over connections of earlier tests still in TIME_WAIT, as a listener binds.
        int on = 1;
        setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        IPAddress a("127.0.0.1");
        a.SetPort(2638);
        held_2638 = bind(held, a.Sockaddr(), a.length) == 0 && listen(held, 1) == 0;
        holder = held;
        StreamServer *ls[] = {&l};
        port = strm_search_default_port(ls, 1, nullptr, 0);
        ASSERT_NE(0, port);
        ASSERT_EQ(0, l.Start());
    }
    ~TcpLinkTest() override {
        if (holder >= 0) close(holder);
    }
    bool held_2638 = false;
    int holder = -1;
    uint16_t port = 0;
    DiscoveryPortHold discovery_port;  // 2638 is held and searched from
};

TEST_F(TcpLinkTest, OurClientGetsAnAppConnectReply) {
    NetEnv e;
    {
        Listener l(e);
        start(l);
        // 2638 held by this test (or by someone else): the search range.
        EXPECT_GE(port, 49152);
        TestNotifier server_events(100), client_events(12);
        l.next_notifier = &server_events;
        c_strm_sconn *client = connect_client(e, l.address, &client_events, 12);
        ASSERT_NE(nullptr, client);
        c_strm_sconn *server = l.wait_server(0);
        ASSERT_NE(nullptr, server);
        Bytes request = request_record(10, 4096);
        uint8_t reply[AC_MAX_REPLY] = {};
        int received = -1;
        std::thread connecting(
            [&] { received = client->receive(request.data(), uint32_t(request.size()), reply, sizeof reply, 30); });
        ASSERT_TRUE(server_events.wait_event(STRM_EVENT_APPCONNECT));
        EXPECT_EQ(AC_ACCEPTED, appconnect_login(server, strm_appconnect_policy()));
        connecting.join();
        ASSERT_EQ(0, received);
        EXPECT_EQ(AC_ACCEPTED, reply[AC_STATUS]);
        EXPECT_EQ(4096, get16(reply, AC_MAX_PACKET));
        EXPECT_EQ(2, server->get_state());
        // The server connection came over the port the listener found.
        EXPECT_EQ(port, server->link->local_port());
        client->close_and_release();
        ASSERT_TRUE(server_events.wait_event(STRM_EVENT_TERMINATED));
        server->close_and_release();
        e.env.registry->delete_dead(true);
    }
    EXPECT_EQ(e.env.buffers->free_buffers.load(), e.env.buffers->total_buffers.load());
}

// 64 clients at once, each on its own thread against its own server
// worker: requests of a text and a long value of varying length (split over
// packets and packed together), answered with the value's sum.
TEST_F(TcpLinkTest, SeveralClientsAtOnceExchangeItems) {
    NetEnv e;
    constexpr int kClients = 64, kRequests = 20;
    std::vector<std::unique_ptr<TestNotifier>> notifiers;
    std::vector<c_strm_sconn *> servers, clients;
    {
        Listener l(e);
        start(l);
        for (int i = 0; i < kClients; ++i) {
            notifiers.emplace_back(new TestNotifier(uint32_t(100 + i)));
            l.next_notifier = notifiers.back().get();
            notifiers.emplace_back(new TestNotifier(uint32_t(200 + i)));
            clients.push_back(connect_client(e, l.address, notifiers.back().get(), uint32_t(200 + i)));
            ASSERT_NE(nullptr, clients.back());
            servers.push_back(l.wait_server(size_t(i)));
            ASSERT_NE(nullptr, servers.back());
        }
        std::vector<std::thread> threads;
        std::vector<int> failures(kClients * 2, 0);
        for (int i = 0; i < kClients; ++i) {
            threads.emplace_back([&, i] {
                c_strm_sconn *s = servers[size_t(i)];
                int &fail = failures[size_t(2 * i)];
                if (!notifiers[size_t(2 * i)]->wait_event(STRM_EVENT_APPCONNECT)) return void(fail = 1);
                if (appconnect_login(s, strm_appconnect_policy()) != AC_ACCEPTED) return void(fail = 2);
                for (int r = 0; r < kRequests; ++r) {
                    uint8_t t;
                    uint32_t n, total;
                    const uint8_t *d;
                    if (s->get_item(&t, &n, &d) != STRM_OK || t != STRM_ITEM_TEXT) return void(fail = 3);
                    uint32_t id = uint32_t(atoi(std::string((const char *)d, n).c_str()));
                    if (s->get_item(&t, &n, &d) != STRM_OK || s->get_long_begin(&total) != STRM_OK)
                        return void(fail = 4);
                    Bytes v(total);
                    for (uint32_t at = 0; at < total;) {
                        uint32_t k = s->get_long_data(v.data() + at, total - at);
                        if (k == 0) return void(fail = 5);
                        at += k;
                    }
                    s->get_long_end();
                    uint32_t sum = 0;
                    for (uint8_t x : v) sum += x;
                    if (s->put_int4(1, id, 0) != STRM_OK || s->put_int4(2, sum, 0) != STRM_OK ||
                        s->sync_point() != STRM_OK)
                        return void(fail = 6);
                }
            });
            threads.emplace_back([&, i] {
                c_strm_sconn *c = clients[size_t(i)];
                int &fail = failures[size_t(2 * i + 1)];
                Bytes request = request_record(10, 1460);
                uint8_t reply[AC_MAX_REPLY];
                if (c->receive(request.data(), uint32_t(request.size()), reply, sizeof reply, 30) != 0)
                    return void(fail = 1);
                uint32_t seed = uint32_t(i * 7919 + 1);
                for (int r = 0; r < kRequests; ++r) {
                    seed = seed * 1103515245u + 12345u;
                    Bytes v(300 + (seed >> 8) % 9000);  // long values (shorter ones go as plain items)
                    uint32_t sum = 0;
                    for (size_t k = 0; k < v.size(); ++k) sum += (v[k] = uint8_t(k * 13 + uint32_t(r) + seed));
                    std::string id = std::to_string(r);
                    if (c->put_text(id.c_str(), 0) != STRM_OK ||
                        c->put_value(3, v.data(), uint32_t(v.size()), 0) != STRM_OK || c->sync_point() != STRM_OK)
                        return void(fail = 2);
                    uint8_t t;
                    uint32_t n;
                    const uint8_t *d;
                    if (c->get_item(&t, &n, &d) != STRM_OK || t != 1 || n != 4) return void(fail = 3);
                    if (uint32_t(d[0] | d[1] << 8 | d[2] << 16 | uint32_t(d[3]) << 24) != uint32_t(r))
                        return void(fail = 4);
                    if (c->get_item(&t, &n, &d) != STRM_OK || t != 2 || n != 4) return void(fail = 5);
                    if (uint32_t(d[0] | d[1] << 8 | d[2] << 16 | uint32_t(d[3]) << 24) != sum) return void(fail = 6);
                }
            });
        }
        for (auto &t : threads) t.join();
        for (int i = 0; i < kClients * 2; ++i) EXPECT_EQ(0, failures[size_t(i)]) << "thread " << i;
        for (c_strm_sconn *c : clients) c->close_and_release();
        for (int i = 0; i < kClients; ++i) {
            EXPECT_TRUE(notifiers[size_t(2 * i)]->wait_event(STRM_EVENT_TERMINATED));
            servers[size_t(i)]->close_and_release();
        }
        e.env.registry->delete_dead(true);
    }
    EXPECT_EQ(e.env.buffers->free_buffers.load(), e.env.buffers->total_buffers.load());
}

// Raw clients that break the framing: the server connection is terminated
// with 100001 and its buffers go back.
TEST_F(TcpLinkTest, BadFirstPacketAndBadLengthAreDropped) {
    NetEnv e;
    const Bytes bad_type = make_packet(1, 1, Bytes(10, 0));
    Bytes short_length = make_packet(25, 1, Bytes(10, 0));
    short_length[2] = 0;
    short_length[3] = 3;
    Bytes too_long = make_packet(25, 1, Bytes(10, 0));
    too_long[2] = 0xFF;
    too_long[3] = 0xFF;
    const Bytes *cases[] = {&bad_type, &short_length, &too_long};
    {
        Listener l(e);
        start(l);
        size_t i = 0;
        for (const Bytes *bytes : cases) {
            TestNotifier events(uint32_t(100 + i));
            l.next_notifier = &events;
            int fd = socket(AF_INET, SOCK_STREAM, 6);
            ASSERT_EQ(0, connect(fd, l.address.Sockaddr(), l.address.length));
            c_strm_sconn *server = l.wait_server(i++);
            ASSERT_NE(nullptr, server);
            ASSERT_EQ(ssize_t(bytes->size()), write(fd, bytes->data(), bytes->size()));
            ASSERT_TRUE(events.wait_event(STRM_EVENT_TERMINATED));
            EXPECT_EQ(6, server->get_state());
            close(fd);
            server->close_and_release();
            e.env.registry->delete_dead(true);
        }
    }
    EXPECT_EQ(e.env.buffers->free_buffers.load(), e.env.buffers->total_buffers.load());
}

}  // namespace
