// Discovery: our packets against a peer written in Python from the packet
// layouts (discovery_peer.py), the decoding edge cases, and the responder
// over real UDP sockets on the loopback: each framing answered with one
// datagram, names matched without regard to case, a database that is not
// running left unanswered, the TDS request over TCP, the per-source limit,
// and a second server with the same name refused at its start.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/net/strm_broadcast_pkt.h"
#include "engine/net/strm_name_server.h"
#include "engine/net/strm_sock_port.h"
#include "tests/engine/net/python_peer.h"
#include "tests/engine/net_tcp/tcp_fixture.h"

namespace {

std::string peer(const std::vector<std::string> &args) {
    return run_python_peer("tests/engine/net_tcp/discovery_peer.py", args);
}

Bytes from_hex(const std::string &hex) { return hex_bytes(hex); }
std::string to_hex(const uint8_t *p, size_t n) { return bytes_hex(p, n); }

// The items the peer decoded from a packet.
std::map<std::string, std::string> decoded(const std::string &hex) {
    std::map<std::string, std::string> m;
    std::istringstream in(peer({"decode", hex}));
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
}

std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> w;
    std::istringstream in(line);
    std::string s;
    while (in >> s) w.push_back(s);
    return w;
}

int decode(c_strm_broadcast_pkt &p, const Bytes &b, int consumed = 0) {
    return strm_read_broadcast(&p, b.data(), uint32_t(b.size()), nullptr, consumed);
}

// Running databases as the engine would report them.
std::vector<std::string> g_running;
const strm_engine_services kServices = {
    [](void (*each)(void *, const char *), void *context) {
        for (const std::string &d : g_running) each(context, d.c_str());
    },
    nullptr, nullptr, nullptr};

TEST(DiscoveryPacket, OurRequestEqualsThePeersByteForByte) {
    std::string hex = peer({"build", "text", "abc"});
    ASSERT_EQ(96u, hex.size());
    c_strm_broadcast_pkt ours(STRM_BCAST_TEXT_REQUEST, "abc", 0);
    ASSERT_EQ(48u, ours.encoded_size());
    EXPECT_EQ(hex, to_hex(ours.encoded_bytes(), ours.encoded_size()));
    // And the peer's request decodes into the same fields.
    c_strm_broadcast_pkt back(STRM_BCAST_UNKNOWN, nullptr, 0);
    ASSERT_EQ(1, decode(back, from_hex(hex)));
    EXPECT_EQ(STRM_BCAST_TEXT_REQUEST, back.kind);
    EXPECT_STREQ("abc", back.name);
    EXPECT_EQ(1, back.version);
    EXPECT_EQ(1001, back.item7);
    EXPECT_EQ(ours.items, back.items);
    EXPECT_EQ(0, back.identity_set);
    // Its reply: version 5, item 3 present, the peer reads it.
    c_strm_broadcast_pkt reply(back);
    reply.set_name("abc");
    reply.set_port(5000);
    EXPECT_EQ(5, reply.version);
    auto m = decoded(to_hex(reply.encoded_bytes(), reply.encoded_size()));
    EXPECT_EQ("text", m["tag"]);
    EXPECT_EQ("abc", m["0"]);
    EXPECT_EQ("5000", m["1"]);
    EXPECT_EQ("2", m["3"]);
    EXPECT_EQ("1001", m["7"]);
}

TEST(DiscoveryPacket, DecodingEdgeCases) {
    // A legacy request: no items, and its reply is the legacy tag and name.
    {
        c_strm_broadcast_pkt p(STRM_BCAST_UNKNOWN, nullptr, 0);
        ASSERT_EQ(1, decode(p, from_hex(peer({"build", "legacy", "srv"}))));
        EXPECT_EQ(1, p.legacy);
        EXPECT_EQ(0u, p.items);
        c_strm_broadcast_pkt reply(p);
        reply.set_name("srv");
        std::string want = "_OV60SPXBRESP_srv";
        ASSERT_EQ(want.size() + 1, reply.encoded_size());
        EXPECT_EQ(0, memcmp(reply.encoded_bytes(), want.c_str(), want.size() + 1));
    }
    Bytes tds = from_hex(peer({"build", "tds", "srv"}));
    {
        c_strm_broadcast_pkt p(STRM_BCAST_UNKNOWN, nullptr, 0);
        ASSERT_EQ(1, decode(p, tds));
        EXPECT_EQ(STRM_BCAST_TDS_REQUEST, p.kind);
        EXPECT_STREQ("srv", p.name);
        EXPECT_EQ(1u, p.tds_value);
        // With the TDS header consumed by the caller.
        c_strm_broadcast_pkt q(STRM_BCAST_TDS_REQUEST, nullptr, 0);
        Bytes body(tds.begin() + 8, tds.end());
        EXPECT_EQ(1, decode(q, body, 1));
    }
    struct Case {
        const char *what;
        Bytes bytes;
        int expected;
    };
    Bytes wrong_length = tds;
    wrong_length[3] ^= 1;
    Bytes mark2 = tds;
    mark2[31] = 2;
    Bytes short_tds(tds.begin(), tds.begin() + 31);
    short_tds[2] = 0;
    short_tds[3] = 31;
    // A text response of version 1 with three items.
    Bytes v1 = {'S', 'T', 'R', 'M', 'B', 'R', 'E', 'S', 'P', 'a', 0, 0, 4, 0, 1, 0, 3, 1, 2, 0, 9, 3, 1, 2, 7, 2, 3};
    // An item whose length passes the end.
    Bytes long_item = {'S', 'T', 'R', 'M', 'B', 'R', 'O', 'A', 'D', 'a', 0, 0, 4, 0, 5, 0, 1, 0, 9, 'x'};
    // Trailing bytes after the items, version 5 and 6.
    Bytes trail5 = {'S', 'T', 'R', 'M', 'B', 'R', 'O', 'A', 'D', 'a', 0, 0, 4, 0, 5, 0, 1, 3, 1, 2, 0xEE};
    Bytes trail6 = trail5;
    trail6[14] = 6;
    // An item of type 12 is skipped.
    Bytes type12 = {'S', 'T', 'R', 'M', 'B', 'R', 'O', 'A', 'D', 'a', 0, 0, 4, 0, 5, 0, 1, 12, 2, 1, 1};
    Bytes unterminated = {'S', 'T', 'R', 'M', 'B', 'R', 'O', 'A', 'D', 'a', 'b'};
    const Case cases[] = {
        {"TDS length differs from the bytes", wrong_length, 0},
        {"TDS reply mark 2", mark2, 0},
        {"TDS ending after the TDS value", short_tds, 0},
        {"text response version 1, three items", v1, 1},
        {"item past the end", long_item, 0},
        {"trailing bytes, version 5", trail5, 0},
        {"trailing bytes, version 6", trail6, 1},
        {"item type 12", type12, 1},
        {"name without its NUL", unterminated, 0},
        {"nothing known", Bytes{'h', 'e', 'l', 'l', 'o'}, 0},
    };
    for (const Case &c : cases) {
        c_strm_broadcast_pkt p(STRM_BCAST_UNKNOWN, nullptr, 0);
        EXPECT_EQ(c.expected, decode(p, c.bytes)) << c.what;
        if (std::string(c.what) == "item type 12") {
            EXPECT_EQ(0u, p.items) << c.what;
        }
    }
}

class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        g_running.clear();
        strm_set_engine_services(&kServices);
        port = free_udp_tcp_port();
        ASSERT_NE(0, port);
    }
    void TearDown() override { strm_set_engine_services(nullptr); }
    std::string args() const { return "MyIP=127.0.0.1;ServerPort=" + std::to_string(port) + ";Timeout=1"; }
    std::string udp(const std::vector<std::string> &rest) {
        std::vector<std::string> a = {"udp", std::to_string(port)};
        a.insert(a.end(), rest.begin(), rest.end());
        return peer(a);
    }
    uint16_t port = 0;
};

TEST_F(DiscoveryTest, EachFramingIsAnsweredOnceOnTheLoopback) {
    LinkEnv e;
    ASSERT_EQ(STRM_START_OK, e.start(args()));
    c_strm_sock_port *p = e.port();
    ASSERT_NE(nullptr, p);
    ASSERT_NE(nullptr, p->name_servers);
    const std::string tcp_port = std::to_string(port);

    // Text request, the name in another letter case: answered as written.
    const std::string mixed = "LinkSrv" + link_server_name().substr(7);
    auto replies = words(udp({"text", mixed}));
    ASSERT_EQ(1u, replies.size());
    auto m = decoded(replies[0]);
    EXPECT_EQ("text", m["tag"]);
    EXPECT_EQ(mixed, m["0"]);
    EXPECT_EQ(tcp_port, m["1"]);
    EXPECT_EQ("5", m["version"]);

    // TDS request without a name: one reply with the server name.
    replies = words(udp({"tds", ""}));
    ASSERT_EQ(1u, replies.size());
    m = decoded(replies[0]);
    EXPECT_EQ("tds", m["tag"]);
    EXPECT_EQ("1", m["mark"]);
    EXPECT_EQ(link_server_name(), m["0"]);
    EXPECT_EQ(tcp_port, m["1"]);

    // Legacy request: the legacy tag and the name.
    replies = words(udp({"legacy", link_server_name()}));
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ("_OV60SPXBRESP_" + link_server_name(), std::string(reinterpret_cast<const char *>(from_hex(replies[0]).data())));

    // Another name, and a database that is not running: nothing.
    EXPECT_EQ("none", udp({"text", "someoneelse"}));
    EXPECT_EQ("none", udp({"tds", "", "nodb"}));
    g_running = {"db1", "db2"};
    replies = words(udp({"tds", "", "DB2"}));
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ("db2", decoded(replies[0])["6"]);
    EXPECT_EQ("none", udp({"tds", "", "db3"}));

    // The TDS request over a TCP connection, naming the server it wants.
    std::string over_tcp = peer({"tcp", tcp_port, link_server_name_upper()});
    ASSERT_NE("none", over_tcp);
    m = decoded(over_tcp);
    EXPECT_EQ("tds", m["tag"]);
    EXPECT_EQ(link_server_name(), m["0"]);
    EXPECT_EQ(tcp_port, m["1"]);
    EXPECT_EQ("none", peer({"tcp", tcp_port, link_server_name(), "nodb"}));
}

// A flood from one source gets at most the per-second share of replies.
TEST_F(DiscoveryTest, RepliesToOneSourceAreLimited) {
    LinkEnv e;
    ASSERT_EQ(STRM_START_OK, e.start(args()));
    int fd = socket(AF_INET, SOCK_DGRAM, 17);
    IPAddress from("127.0.0.1");
    from.SetPort(0);
    ASSERT_EQ(0, bind(fd, from.Sockaddr(), from.length));
    c_strm_broadcast_pkt request(STRM_BCAST_TEXT_REQUEST, link_server_name().c_str(), 0);
    IPAddress to("127.0.0.1");
    to.SetPort(port);
    for (int i = 0; i < 40; ++i)
        sendto(fd, request.encoded_bytes(), request.encoded_size(), 0, to.Sockaddr(), to.length);
    int got = 0;
    for (;;) {
        pollfd w{fd, POLLIN, 0};
        if (poll(&w, 1, 1500) != 1) break;
        uint8_t b[700];
        if (recv(fd, b, sizeof b, 0) > 0) ++got;
    }
    close(fd);
    EXPECT_GE(got, 1);
    // 40 requests within a few seconds at most: a generous bound.
    EXPECT_LE(got, SockNameServer::kAnswersPerSecond * 4);
    uint32_t limited = 0;
    for (SockNameServer *r = e.port()->name_servers; r; r = r->next_server) limited += r->limited.load();
    EXPECT_GT(limited, 0u);
}

// The replies (0 or more) to one text request sent from `from` (port 0).
int replies_from(const IPAddress &from, uint16_t to_port, const char *name) {
    int fd = socket(AF_INET, SOCK_DGRAM, 17);
    IPAddress f(from);
    f.SetPort(0);
    if (bind(fd, f.Sockaddr(), f.length) != 0) {
        close(fd);
        return -1;
    }
    c_strm_broadcast_pkt request(STRM_BCAST_TEXT_REQUEST, name, 0);
    IPAddress to("127.0.0.1");
    to.SetPort(to_port);
    sendto(fd, request.encoded_bytes(), request.encoded_size(), 0, to.Sockaddr(), to.length);
    int got = 0;
    pollfd w{fd, POLLIN, 0};
    while (poll(&w, 1, 2000) == 1) {
        uint8_t b[700];
        if (recv(fd, b, sizeof b, 0) > 0) ++got;
    }
    close(fd);
    return got;
}

// A local-only server answers requests that came over the loopback only.
TEST_F(DiscoveryTest, ALocalOnlyServerAnswersOnlyTheLoopback) {
    IPAddress machine;
    bool found = false;
    {
        net_init();
        int count = 0;
        NetworkInterface_list *list = net_interfaces(&count);
        for (NetworkInterface *nif = list ? list->first() : nullptr; nif && !found; nif = list->after(nif)) {
            if (nif->IsLoopback() || nif->address.ipv6 || !nif->address.valid || nif->address.IsLoopback()) continue;
            machine = nif->address;
            found = true;
        }
        net_term();
    }
    if (!found) GTEST_SKIP() << "this machine has no address but the loopback";
    LinkEnv e;
    ASSERT_EQ(STRM_START_OK, e.start(args() + ";LocalOnly=on"));
    EXPECT_EQ(1, replies_from(IPAddress("127.0.0.1"), port, link_server_name().c_str()));
    EXPECT_EQ(0, replies_from(machine, port, link_server_name().c_str()));
    // Without LocalOnly, the same source is answered (the control case; a
    // name of its own, since the first server answers for its own).
    port = free_udp_tcp_port();
    LinkEnv open_port;
    ASSERT_EQ(STRM_START_OK, open_port.env.start_link(STRM_LINK_TCPIP, other_server_name().c_str(), args().c_str(), 0));
    EXPECT_EQ(1, replies_from(machine, port, other_server_name().c_str()));
}

TEST_F(DiscoveryTest, ASecondServerWithTheSameNameFailsItsStart) {
    LinkEnv first;
    ASSERT_EQ(STRM_START_OK, first.start(args()));
    uint16_t other = free_udp_tcp_port();
    ASSERT_NE(0, other);
    LinkEnv second;
    int status = 0;
    c_strm_sock_port *p = c_strm_sock_port::create(&second.events, &second.env, link_server_name_upper().c_str(),
                                                   ("MyIP=127.0.0.1;ServerPort=" + std::to_string(other) + ";Timeout=3").c_str(),
                                                   0, &status);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(8, p->start(nullptr, nullptr, 0));
    EXPECT_TRUE(second.events.printed(link_server_name_upper().c_str()) || second.events.printed(link_server_name().c_str()));
    p->stop();
    p->release_servers();
    delete p;
    // Another name starts.
    p = c_strm_sock_port::create(&second.events, &second.env, other_server_name().c_str(),
                                 ("MyIP=127.0.0.1;ServerPort=" + std::to_string(other) + ";Timeout=1").c_str(), 0,
                                 &status);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0, p->start(nullptr, nullptr, 0));
    p->stop();
    p->release_servers();
    delete p;
}

}  // namespace
