// The poll thread: 256 loopback TCP pairs at once, each stream in order, on
// descriptors above 1024; partial sends; closes with receives pending;
// cancels racing completions, counted so that a double free or a leak
// shows.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "engine/net/sock_io.h"
#include "tests/engine/net_links/net_links_fixture.h"

using namespace links_test;

namespace {

std::atomic<int> g_live{0};       // counted completions alive
std::atomic<int> g_destroyed{0};  // destroyed (each must be once)

// A heap completion that checks it is alive whenever it is used.
struct Counted : SockCompletion {
    static constexpr uint32_t kAlive = 0xA11FE;
    uint32_t magic = kAlive;
    Counted() { g_live.fetch_add(1); }
    ~Counted() override {
        EXPECT_EQ(kAlive, magic);
        magic = 0xDEAD;
        g_live.fetch_sub(1);
        g_destroyed.fetch_add(1);
    }
    void check() const { ASSERT_EQ(kAlive, magic); }
};

// The byte at offset i of stream s.
uint8_t pattern(int s, uint64_t i) { return uint8_t((i * 131 + uint64_t(s) * 7 + (i >> 9)) & 0xFF); }

struct Stream;

// The receiving side of a stream: each completion checks the bytes at their
// offsets and posts the next receive.
struct Receiver : Counted {
    Stream *stream = nullptr;
    uint8_t buf[4096];
    void Complete() override;
};

struct Stream {
    int index = 0;
    int client = -1, server = -1;
    uint64_t expected = 0, received = 0;
    std::atomic<int> ended{0};
    std::atomic<int> bad{0};
    Receiver *rx = nullptr;
};

void Receiver::Complete() {
    check();
    if (error || transferred <= 0) {
        stream->ended.store(1);
        return;
    }
    const uint8_t *p = buffer - transferred;
    for (int i = 0; i < transferred; ++i)
        if (p[i] != pattern(stream->index, stream->received + uint64_t(i))) stream->bad.fetch_add(1);
    stream->received += uint64_t(transferred);
    StartRecv(stream->server, buf, sizeof buf);
}

class SockIoTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(1, sio_start()); }
    void TearDown() override { sio_stop(); }
};

TEST_F(SockIoTest, ManyPairsExchangeRandomMessagesInOrderAboveDescriptor1024) {
    constexpr int kPairs = 256;
    uint16_t port = 0;
    int lfd = listener(&port);
    ASSERT_GE(lfd, 0);
    std::vector<Stream> streams(kPairs);
    for (int i = 0; i < kPairs; ++i) {
        Stream &s = streams[i];
        s.index = i;
        ASSERT_TRUE(tcp_pair(lfd, port, &s.client, &s.server));
        s.client = move_high(s.client, 1100);
        s.server = move_high(s.server, 1100);
        ASSERT_GT(s.client, 1024);
        ASSERT_GT(s.server, 1024);
        Socket(s.server, SOCK_KIND_TCP).SetBlocking(0);
        s.rx = new Receiver;
        s.rx->stream = &s;
        s.rx->StartRecv(s.server, s.rx->buf, sizeof s.rx->buf);
    }
    close(lfd);
    // Eight senders, each writing messages of random length to its 32
    // streams in turn, through the poll thread (synchronous sends).
    std::vector<std::thread> senders;
    std::atomic<int> send_failures{0};
    for (int t = 0; t < 8; ++t) {
        senders.emplace_back([&, t] {
            std::mt19937 rng(uint32_t(t) * 7919u + 1);
            std::vector<uint64_t> offset(kPairs, 0);
            std::vector<uint8_t> msg;
            for (int round = 0; round < 12; ++round) {
                for (int i = t; i < kPairs; i += 8) {
                    int n = 1 + int(rng() % 24000);
                    msg.resize(size_t(n));
                    for (int k = 0; k < n; ++k) msg[size_t(k)] = pattern(i, offset[size_t(i)] + uint64_t(k));
                    SysSocket c(streams[i].client, SOCK_KIND_TCP);
                    if (c.Send(msg.data(), n) != n) send_failures.fetch_add(1);
                    offset[size_t(i)] += uint64_t(n);
                }
            }
            for (int i = t; i < kPairs; i += 8) streams[i].expected = offset[size_t(i)];
        });
    }
    for (auto &th : senders) th.join();
    EXPECT_EQ(0, send_failures.load());
    // Closing the client ends each stream; everything sent came first.
    for (Stream &s : streams) {
        SysSocket c(s.client, SOCK_KIND_TCP);
        c.Close();
    }
    for (Stream &s : streams)
        while (!s.ended.load()) usleep(1000);
    for (Stream &s : streams) {
        EXPECT_EQ(s.expected, s.received) << s.index;
        EXPECT_EQ(0, s.bad.load()) << s.index;
        SysSocket srv(s.server, SOCK_KIND_TCP);
        srv.Close();
        s.rx->Release();
    }
    EXPECT_EQ(0, g_live.load());
}

// A send larger than the socket buffer completes once, with everything.
struct Sent : Counted {
    std::atomic<int> completions{0};
    void Complete() override {
        check();
        completions.fetch_add(1);
    }
};

TEST_F(SockIoTest, PartialSendCompletesOnceWithTheWholeSize) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    std::vector<uint8_t> big(6 << 20);
    for (size_t i = 0; i < big.size(); ++i) big[i] = pattern(1, i);
    Sent *s = new Sent;
    s->StartSend(sv[0], big.data(), int(big.size()));
    std::vector<uint8_t> got;
    uint8_t b[65536];
    while (got.size() < big.size()) {
        ssize_t n = read(sv[1], b, sizeof b);
        ASSERT_GT(n, 0);
        got.insert(got.end(), b, b + n);
    }
    while (s->completions.load() == 0) usleep(1000);
    EXPECT_EQ(1, s->completions.load());
    EXPECT_EQ(0, s->error);
    EXPECT_EQ(int(big.size()), s->transferred);
    EXPECT_TRUE(got == big);
    s->Release();
    SysSocket(sv[0], SOCK_KIND_OTHER).Close();
    close(sv[1]);
    EXPECT_EQ(0, g_live.load());
}

struct Watched : Counted {
    std::atomic<int> completions{0};
    uint8_t buf[16];
    void Complete() override {
        check();
        completions.fetch_add(1);
    }
};

TEST_F(SockIoTest, CloseEndsPendingReceiveAndEndOfStreamReadsZero) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    Watched *w = new Watched;
    w->StartRecv(sv[0], w->buf, sizeof w->buf);
    SysSocket s(sv[0], SOCK_KIND_OTHER);
    s.Close();  // the receive is delivered before the close is answered
    while (w->completions.load() == 0) usleep(1000);
    EXPECT_EQ(EBADF, w->error);
    EXPECT_EQ(-1, w->transferred);
    w->Release();

    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    close(sv[1]);
    w = new Watched;
    w->StartRecv(sv[0], w->buf, sizeof w->buf);
    while (w->completions.load() == 0) usleep(1000);
    EXPECT_EQ(0, w->error);
    EXPECT_EQ(0, w->transferred);
    w->Release();
    SysSocket(sv[0], SOCK_KIND_OTHER).Close();
    EXPECT_EQ(0, g_live.load());
}

// A SocketIO destroyed while its receive is registered is taken back; the
// handler never runs on it afterwards.
TEST_F(SockIoTest, DestroyingARegisteredSocketIOCancelsIt) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    uint8_t b[8];
    for (int i = 0; i < 50; ++i) {
        SocketIO io;
        SysSocket s(sv[0], SOCK_KIND_OTHER);
        s.RecvAsync(b, sizeof b, &io);
        if (i % 2) usleep(500);  // sometimes already registered, sometimes still posted
    }
    // The descriptor still works for a receive that is waited for.
    ASSERT_EQ(2, write(sv[1], "hi", 2));
    SocketIO io;
    SysSocket(sv[0], SOCK_KIND_OTHER).RecvAsync(b, sizeof b, &io);
    sio_wait_io(&io);
    EXPECT_EQ(2, io.transferred);
    SysSocket(sv[0], SOCK_KIND_OTHER).Close();
    close(sv[1]);
}

// Receives posted, and cancelled at once, while the peer sends: each
// completion ends once, by its handler or by the cancel, and is freed by
// whichever side lets go last; none is freed twice and none is left.
TEST_F(SockIoTest, CancelsRacingCompletionsFreeEachOnce) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    Socket(sv[0], SOCK_KIND_OTHER).SetBlocking(0);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop.load()) {
            if (write(sv[1], "x", 1) < 0) break;
            usleep(50);
        }
    });
    constexpr int kRounds = 3000;
    int destroyed_before = g_destroyed.load();
    int completed = 0;
    std::mt19937 rng(42);
    for (int i = 0; i < kRounds; ++i) {
        Watched *w = new Watched;
        w->StartRecv(sv[0], w->buf, sizeof w->buf);
        int delay = int(rng() % 4);
        if (delay) usleep(unsigned(delay * 40));
        w->Cancel();
        completed += w->completions.load() ? 1 : 0;
        w->Release();
    }
    stop = true;
    writer.join();
    // Handlers still queued finish and drop the last references.
    for (int i = 0; i < 5000 && g_live.load() != 0; ++i) usleep(1000);
    EXPECT_EQ(0, g_live.load());
    EXPECT_EQ(kRounds, g_destroyed.load() - destroyed_before);
    EXPECT_GT(completed, 0);  // both ends of the race were met
    EXPECT_LT(completed, kRounds);
    SysSocket(sv[0], SOCK_KIND_OTHER).Close();
    close(sv[1]);
}

// Stopping with transfers still registered ends them (error 9) and frees
// them; the service starts again afterwards.
TEST(SockIoStop, StopEndsRegisteredTransfersAndRestarts) {
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(1, sio_start());
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        Watched *w = new Watched;
        w->StartRecv(sv[0], w->buf, sizeof w->buf);
        w->Release();  // the service keeps it until it ends
        sio_stop();
        EXPECT_EQ(0, sio_running());
        EXPECT_EQ(0, g_live.load());
        close(sv[0]);
        close(sv[1]);
    }
    EXPECT_EQ(0, sio_stop());
}

}  // namespace
