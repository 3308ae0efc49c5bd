// Links to an arbiter over real TCP connections on the loopback: the
// opening exchange with its refusals (wrong authentication answered
// FAILURE, a connection that does not open with CONNECT, an unknown
// database, another protocol version, no state file), status questions
// answered from the arbiter's state file and reports recorded in it, two
// partners per database and a third refused, a freed slot taken again, two
// databases sharing one state and trace file; a peer that answers with a
// 31-byte status counts as not reached; 300 pages in one long data unit;
// a peer that accepts and never answers fails the link within its reply
// time, over the tests' connector and over the server's own.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/log/mirror_arbiter.h"
#include "engine/server/mirror_connector.h"
#include "tests/engine/mirror/mirror_service.h"
#include "tests/support/test_files.h"

namespace {

struct ArbiterFixture : testing::Test {
    void SetUp() override {
        dir = make_scratch_dir("mlink");
        int message = 0;
        std::string error;
        const std::string params = "AUTH=k1,k2;DBN=db,other;LOG=" + dir + "/arbiter.log";
        server.message = [this](int number, const std::string &text) {
            std::lock_guard<std::mutex> g(told_lock);
            told.emplace_back(number, text);
            told_changed.notify_all();
        };
        ASSERT_TRUE(server.ArbiterSetup(params.c_str(), (dir + "/arb.mirror_state").c_str(), false, &message, &error))
            << error;
        service.reset(new TcpMirrorService(&server));
    }
    void TearDown() override { service.reset(); }
    MirrorPeerParams peer() {
        MirrorPeerParams p;
        p.text = "ENG=arb";
        p.server = "arb";
        p.links = service->links();
        p.encrypted = false;
        return p;
    }
    // Waits until the arbiter has told n messages (two minutes at most).
    std::vector<std::pair<int, std::string>> Told(size_t n) {
        std::unique_lock<std::mutex> g(told_lock);
        told_changed.wait_for(g, std::chrono::minutes(2), [&] { return told.size() >= n; });
        return told;
    }
    std::string dir;
    std::mutex told_lock;
    std::condition_variable told_changed;
    std::vector<std::pair<int, std::string>> told;  // the arbiter's messages
    MirrorServer server{"arb"};
    std::unique_ptr<TcpMirrorService> service;
    TcpConnector connector;
};

MirrorStateRecord rec(int role, uint64_t seq, int state) {
    MirrorStateRecord r;
    r.role = role;
    r.sequence = seq;
    r.state = state;
    return r;
}

TEST_F(ArbiterFixture, StatusAnsweredAndReportsRecorded) {
    auto trace = std::make_shared<MirrorTrace>(dir + "/one.log");
    MirrorLink one(&connector, peer(), true, trace), two(&connector, peer(), true, nullptr);
    ASSERT_EQ(0, one.Connect("db", "k1", "one"));
    EXPECT_TRUE(one.connected());
    MirrorStateRecord r;
    MirrorPosition p;
    ASSERT_TRUE(one.GetStatus(&r, &p));
    EXPECT_EQ(MIRROR_ROLE_UNKNOWN, r.role) << "nothing recorded yet";
    EXPECT_FALSE(p.valid) << "the arbiter has no log";
    ASSERT_TRUE(one.SetMyState(rec(MIRROR_ROLE_PRIMARY, 5, MIRROR_STATE_SYNCHRONIZED)));
    ASSERT_EQ(0, two.Connect("DB", "k1", "two"));
    ASSERT_TRUE(two.GetStatus(&r, &p));
    EXPECT_EQ(MIRROR_ROLE_MIRROR, r.role) << "the arbiter records 'one' as primary";
    EXPECT_EQ(5u, r.sequence);
    EXPECT_EQ(MIRROR_STATE_SYNCHRONIZED, r.state);
    ASSERT_TRUE(one.GetStatus(&r, &p));
    EXPECT_EQ(MIRROR_ROLE_PRIMARY, r.role);
    // A third partner for the database is refused.
    MirrorLink third(&connector, peer(), true, nullptr);
    EXPECT_EQ(2, third.Connect("db", "k1", "three"));
    EXPECT_TRUE(third.flags() & MirrorLink::F_REFUSED);
    // A partner that dropped its link leaves its slot to the next.
    one.Drop();
    std::vector<int> errors = service->WaitEnded(2);
    EXPECT_EQ(std::vector<int>{MIRROR_ERR_PROTOCOL}, errors) << "the third was refused";
    ASSERT_EQ(0, third.Connect("db", "k1", "three"));
    // The second database keeps its own section of the same file.
    MirrorLink other(&connector, peer(), true, nullptr);
    ASSERT_EQ(0, other.Connect("other", "k2", "four"));
    ASSERT_TRUE(other.GetStatus(&r, &p));
    EXPECT_EQ(MIRROR_ROLE_UNKNOWN, r.role);
    EXPECT_EQ(1u, r.sequence);
    ASSERT_TRUE(other.SetMyState(rec(MIRROR_ROLE_PRIMARY, 2, MIRROR_STATE_SYNCHRONIZING)));
    ASSERT_TRUE(third.GetStatus(&r, &p));
    EXPECT_EQ(5u, r.sequence);
    const std::string state = read_file(dir + "/arb.mirror_state");
    EXPECT_NE(std::string::npos, state.find("[db]\nOwner=one\n")) << state;
    EXPECT_NE(std::string::npos, state.find("[other]\nOwner=four\n")) << state;
    const std::string log = read_file(dir + "/arbiter.log");
    EXPECT_NE(std::string::npos, log.find("db: AcceptConn succeeded (1)")) << log;
    EXPECT_NE(std::string::npos, log.find("db: AcceptConn failed (3)")) << log;
    EXPECT_NE(std::string::npos, log.find("other: AcceptConn succeeded")) << log;
    const std::string mine = read_file(dir + "/one.log");
    EXPECT_NE(std::string::npos, mine.find("Log starting at")) << mine;
    EXPECT_NE(std::string::npos, mine.find("> GET_STATUS,arbiter")) << mine;
    EXPECT_NE(std::string::npos, mine.find("< VALUE_STATUS,32,arbiter")) << mine;
}

TEST_F(ArbiterFixture, WrongAuthenticationIsAnsweredFailure) {
    MirrorLink link(&connector, peer(), true, nullptr);
    for (const char *auth : {"k2", "", "k1 ", "k"}) {
        SCOPED_TRACE(auth);
        EXPECT_EQ(2, link.Connect("db", auth, "one"));
        EXPECT_TRUE(link.flags() & MirrorLink::F_REFUSED);
        EXPECT_FALSE(link.connected());
    }
    EXPECT_EQ(0, link.Connect("db", "k1", "one"));
    EXPECT_FALSE(link.flags() & MirrorLink::F_REFUSED) << "a later success clears the refusal";
    // An encrypted link cannot be made by a connector without TLS.
    MirrorPeerParams p = peer();
    p.encrypted = true;
    MirrorLink tls(&connector, p, true, nullptr);
    EXPECT_EQ(2, tls.Connect("db", "k1", "one"));
}

// Raw messages to the serving side: each opening fault is answered FAILURE
// with its error.
// A link that comes up is told on both sides (14740 by the partner, with
// the arbiter's name; 14766 by the arbiter, with the partner's), one that
// is refused on neither; the arbiter tells of a partner's link it lost
// (14767).
TEST_F(ArbiterFixture, LinksThatComeUpAndGoAreTold) {
    std::vector<std::pair<int, std::string>> mine;
    MirrorLink link(&connector, peer(), true, nullptr);
    link.set_message([&](int number, const std::string &text) { mine.emplace_back(number, text); });
    EXPECT_EQ(2, link.Connect("db", "k2", "one"));
    EXPECT_TRUE(mine.empty()) << "a refused link is not up";
    ASSERT_EQ(0, link.Connect("db", "k1", "one"));
    using Lines = std::vector<std::pair<int, std::string>>;
    EXPECT_EQ((Lines{{MIRROR_MSG_ARBITER_LINK_UP, "Database \"db\": the link to the arbiter arb is up"}}), mine);
    EXPECT_EQ((Lines{{MIRROR_MSG_ARBITER_ACCEPTED, "Database \"db\": the partner one connected to this arbiter"}}),
              Told(1));
    link.Drop();
    const Lines all = Told(2);
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ((std::pair<int, std::string>{MIRROR_MSG_ARBITER_LINK_LOST,
                                           "Database \"db\": the link of the partner one to this arbiter is lost"}),
              all[1]);
}

TEST_F(ArbiterFixture, OpeningExchangeFaults) {
    auto version = [](uint32_t v, size_t n) {
        uint8_t b[4];
        mirror_put32(b, v);
        return std::string(reinterpret_cast<char *>(b), n);
    };
    struct Case {
        const char *what;
        std::vector<std::pair<uint8_t, std::string>> units;
        int error;
    } cases[] = {
        {"not CONNECT first", {{MDU_GET_STATUS, ""}}, MIRROR_ERR_PROTOCOL},
        {"an empty message", {}, MIRROR_ERR_PROTOCOL},
        {"unknown database", {{MDU_CONNECT, "nosuch"}, {MDU_VALUE_VERSION, version(2, 4)}}, MIRROR_ERR_NO_OWNER},
        {"version of 3 bytes", {{MDU_CONNECT, "db"}, {MDU_VALUE_VERSION, version(2, 3)}}, MIRROR_ERR_PROTOCOL},
        {"version 3",
         {{MDU_CONNECT, "db"}, {MDU_VALUE_VERSION, version(3, 4)}, {MDU_VALUE_AUTH, "k1"}, {MDU_VALUE_ENGNAME, "x"}},
         MIRROR_ERR_PROTOCOL},
        {"no server name", {{MDU_CONNECT, "db"}, {MDU_VALUE_VERSION, version(2, 4)}, {MDU_VALUE_AUTH, "k1"}},
         MIRROR_ERR_PROTOCOL},
    };
    size_t ended = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TcpChannel ch(tcp_connect(service->port()));
        MirrorWire w(&ch);
        for (auto &u : c.units) w.PutText(u.first, u.second);
        ASSERT_TRUE(w.Sync());
        MirrorUnit u;
        ASSERT_TRUE(w.Get(&u));
        EXPECT_EQ(MDU_FAILURE, u.code);
        ASSERT_TRUE(w.Get(&u));
        EXPECT_EQ(MDU_END, u.code);
        EXPECT_FALSE(w.Get(&u)) << "the connection is dropped";
        std::vector<int> errors = service->WaitEnded(++ended);
        EXPECT_EQ(c.error, errors.back());
    }
    // The arbiter serves status questions only; a short status report is refused.
    MirrorLink link(&connector, peer(), true, nullptr);
    ASSERT_EQ(0, link.Connect("db", "k1", "one"));
    MirrorPagesAnswer pages;
    EXPECT_FALSE(link.RequestLogPages(4, &pages));
    EXPECT_TRUE(link.connected()) << "a refused request leaves the link up";
    MirrorStateRecord r;
    MirrorPosition p;
    EXPECT_TRUE(link.GetStatus(&r, &p));
    link.Drop();
    std::vector<int> errors = service->WaitEnded(++ended);
    EXPECT_EQ(MIRROR_ERR_PROTOCOL, errors.back());
}

TEST(MirrorHostless, NoStateFileRefusesWith704) {
    MirrorServer none("solo");
    int message = 0;
    std::string error;
    ASSERT_TRUE(none.ArbiterSetup(nullptr, nullptr, false, &message, &error));
    EXPECT_FALSE(none.HasStateFile());
    TcpMirrorService service(&none);
    TcpConnector connector;
    MirrorPeerParams p;
    p.server = "solo";
    p.links = service.links();
    p.encrypted = false;
    MirrorLink link(&connector, p, false, nullptr);
    EXPECT_EQ(2, link.Connect("db", "k", "one"));
    EXPECT_EQ(std::vector<int>{MIRROR_ERR_NO_OWNER}, service.WaitEnded(1));
    // Setup refusals: a state file that cannot be updated, unpaired lists.
    const std::string dir = make_scratch_dir("mlink");
    MirrorServer bad("b");
    EXPECT_FALSE(bad.ArbiterSetup(nullptr, (dir + "/no/such/dir/x").c_str(), true, &message, &error));
    EXPECT_EQ(MIRROR_MSG_STATE_FILE, message);
    EXPECT_FALSE(bad.ArbiterSetup("AUTH=a,b;DBN=one", (dir + "/s").c_str(), false, &message, &error));
    EXPECT_EQ(MIRROR_MSG_ARBITER_PARAMS, message);
}

// A peer whose status answer is not one 32-byte VALUE_STATUS is not
// reached (the link stays in step and up).
TEST(MirrorWireTest, OnlyA32ByteStatusCounts) {
    uint16_t port = 0;
    int lfd = tcp_listen(&port);
    ASSERT_GE(lfd, 0);
    std::thread peer([&] {
        TcpChannel ch(accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
        MirrorWire w(&ch);
        MirrorUnit u;
        while (w.Get(&u) && u.code != MDU_END) {
        }
        w.Put(MDU_SUCCESS);
        w.Sync();
        for (size_t n : {size_t(31), size_t(32), size_t(33), size_t(0)}) {
            while (w.Get(&u) && u.code != MDU_END) {
            }
            std::vector<uint8_t> block(n ? n : 32, 0);
            block[24] = MIRROR_ROLE_MIRROR;
            block[8] = 9;
            if (n == 0) w.Put(MDU_VALUE_STATUS, block.data(), 32);  // with a second unit after it
            w.Put(n ? MDU_VALUE_STATUS : MDU_SUCCESS, block.data(), n);
            w.Sync();
        }
        while (w.Get(&u)) {
        }
    });
    TcpConnector connector;
    MirrorPeerParams p;
    p.server = "peer";
    p.links = "tcpip(port=" + std::to_string(port) + ")";
    p.encrypted = false;
    MirrorLink link(&connector, p, false, nullptr);
    ASSERT_EQ(0, link.Connect("db", "k", "me"));
    MirrorStateRecord r;
    MirrorPosition pos;
    EXPECT_FALSE(link.GetStatus(&r, &pos)) << "31 bytes";
    ASSERT_TRUE(link.GetStatus(&r, &pos)) << "32 bytes";
    EXPECT_EQ(MIRROR_ROLE_MIRROR, r.role);
    EXPECT_EQ(9u, r.sequence);
    EXPECT_FALSE(link.GetStatus(&r, &pos)) << "33 bytes";
    EXPECT_FALSE(link.GetStatus(&r, &pos)) << "a status with more after it";
    EXPECT_TRUE(link.connected());
    link.Drop();
    peer.join();
    close(lfd);
}

TEST(MirrorWireTest, LongUnitOverTcp) {
    uint16_t port = 0;
    int lfd = tcp_listen(&port);
    std::vector<uint8_t> pages(size_t(300) * 4096);
    for (size_t i = 0; i < pages.size(); ++i) pages[i] = uint8_t(i * 7 + (i >> 12));
    std::thread peer([&] {
        TcpChannel ch(accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
        MirrorWire w(&ch);
        w.PutLong(MDU_VALUE_LOG_PAGES, pages.data(), pages.size());
        w.Put(MDU_VALUE_FILENAME, "", 0);
        w.Sync();
        uint8_t head[6] = {MDU_VALUE_LOG_PAGES, 251, 0, 0, 0, 0x7F};
        ch.Send(head, sizeof head);
        MirrorUnit u;
        while (w.Get(&u)) {
        }
    });
    TcpChannel ch(tcp_connect(port));
    MirrorWire w(&ch);
    MirrorUnit u;
    ASSERT_TRUE(w.Get(&u));
    EXPECT_EQ(MDU_VALUE_LOG_PAGES, u.code);
    EXPECT_TRUE(u.data == pages) << "read back whole";
    ASSERT_TRUE(w.Get(&u));
    EXPECT_EQ(MDU_VALUE_FILENAME, u.code);
    EXPECT_TRUE(u.data.empty()) << "an empty file name is no name";
    ASSERT_TRUE(w.Get(&u));
    EXPECT_EQ(MDU_END, u.code);
    EXPECT_FALSE(w.Get(&u)) << "a value beyond the largest batch is not taken";
    ch.Close();
    peer.join();
    close(lfd);
}

// A peer that accepts the connection and never answers: the CONNECT (or,
// over the server's connector, the AppConnect before it) gets no reply.
// The link gives up within the reply time of the peer's parameters (LTO,
// here 1 s; the default is 120 s) and fails instead of holding the caller.
TEST(MirrorLinkBound, APeerThatNeverAnswersFailsTheConnectInTime) {
    TcpConnector plain;
    ServerMirrorConnector server;
    struct Case {
        const char *what;
        MirrorConnector *connector;
    } cases[] = {{"mirroring units on a plain connection", &plain}, {"the server's stream link", &server}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        uint16_t port = 0;
        const int lfd = tcp_listen(&port);
        ASSERT_GE(lfd, 0);
        // The peer holds the connection open and silent until the link
        // closes it (bounded: a link that never gives up ends it after 60 s).
        std::atomic<bool> closed_by_link{false};
        std::thread peer([&] {
            const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            for (;;) {
                pollfd e{fd, POLLIN, 0};
                if (poll(&e, 1, 60000) != 1) break;
                char b[512];
                if (recv(fd, b, sizeof b, 0) <= 0) {
                    closed_by_link = true;
                    break;
                }
            }
            ::close(fd);
        });
        MirrorOptions o;
        std::string error;
        const std::string text = "AUTH=k;Partner=(ENG=silent;LINKS=tcpip(host=127.0.0.1;port=" + std::to_string(port) +
                                 ");ENC=none;LTO=1)";
        ASSERT_TRUE(mirror_options_parse(text.c_str(), &o, &error)) << error;
        EXPECT_EQ(1u, o.partner.reply_timeout_s);
        MirrorLink link(k.connector, o.partner, false, nullptr);
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(2, link.Connect("db", "k", "me"));
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_LT(took, std::chrono::seconds(30)) << "the wait for the reply is bounded by the reply time";
        EXPECT_FALSE(link.connected());
        peer.join();
        EXPECT_TRUE(closed_by_link.load()) << "the link closed its connection when it gave up";
        ::close(lfd);
    }
    // Without LTO the reply time is the default.
    MirrorOptions o;
    std::string error;
    ASSERT_TRUE(mirror_options_parse("AUTH=k;Partner=(ENG=b)", &o, &error)) << error;
    EXPECT_EQ(120u, o.partner.reply_timeout_s);
}

}  // namespace
