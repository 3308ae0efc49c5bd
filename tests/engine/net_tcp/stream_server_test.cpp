// The stream server: a listener on a port the system picks hands every
// accepted connection over; stopping ends the listener thread; an accept
// that runs out of descriptors backs off and accepts the queued connections
// once descriptors are free again. The Unix-domain listener does the same
// on a socket path, on its own thread or on the caller's, and never
// replaces a path that exists.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/net/ip_address.h"
#include "engine/net/sock_io.h"
#include "engine/net/stream_server.h"
#include "tests/support/test_files.h"

namespace {

class Collecting : public StreamServer {
public:
    void NewConnection(TcpSysSocket &s, const char *peer_text, const IPAddress &local,
                       const IPAddress &peer) override {
        std::lock_guard<std::mutex> g(m);
        descriptors.push_back(s.descriptor);
        peers.push_back(peer_text);
        local_ports.push_back(local.Port());
        cv.notify_all();
    }
    // Waits for n connections (no time limit: the event is what counts).
    void wait_for(size_t n) {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return descriptors.size() >= n; });
    }
    ~Collecting() override {
        Stop();
        for (int fd : descriptors) close(fd);
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> descriptors;
    std::vector<std::string> peers;
    std::vector<uint16_t> local_ports;
};

int connect_loopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 6);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class StreamServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(1, sio_start()); }
    void TearDown() override { sio_stop(); }
};

TEST_F(StreamServerTest, PortZeroGetsTheChosenPortAndEveryConnectionIsHandedOver) {
    Collecting server;
    server.address = IPAddress("127.0.0.1");
    server.address.SetPort(0);
    ASSERT_EQ(0, server.Start());
    uint16_t port = server.address.Port();
    ASSERT_NE(0, port);
    EXPECT_EQ(1, server.listening.load());
    std::vector<int> clients;
    for (int i = 0; i < 20; ++i) {
        int fd = connect_loopback(port);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
    }
    server.wait_for(clients.size());
    for (size_t i = 0; i < clients.size(); ++i) {
        EXPECT_EQ("127.0.0.1", server.peers[i]);
        EXPECT_EQ(port, server.local_ports[i]);
        // Handed over non-blocking.
        EXPECT_TRUE(fcntl(server.descriptors[i], F_GETFL) & O_NONBLOCK);
    }
    // A byte from a client arrives on the descriptor handed over.
    ASSERT_EQ(1, write(clients[3], "x", 1));
    char c = 0;
    pollfd p{server.descriptors[3], POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, -1));
    EXPECT_EQ(1, read(server.descriptors[3], &c, 1));
    EXPECT_EQ('x', c);
    server.Stop();
    EXPECT_EQ(0, server.listening.load());
    EXPECT_EQ(1, server.WaitStopped());
    // Nobody listens any more.
    EXPECT_EQ(-1, connect_loopback(port));
    for (int fd : clients) close(fd);
}

TEST_F(StreamServerTest, StopWithoutStartAndTwice) {
    Collecting server;
    server.address = IPAddress("127.0.0.1");
    server.Stop();
    server.Stop();
    EXPECT_EQ(0, server.listening.load());
}

TEST_F(StreamServerTest, ABindFailureReturnsTheErrorNumber) {
    Collecting first;
    first.address = IPAddress("127.0.0.1");
    first.address.SetPort(0);
    ASSERT_EQ(0, first.Start());
    Collecting second;
    second.address = IPAddress("127.0.0.1");
    second.address.SetPort(first.address.Port());
    EXPECT_EQ(EADDRINUSE, second.Start());
    EXPECT_EQ(0, second.listening.load());
}

TEST_F(StreamServerTest, RunningOutOfDescriptorsBacksOffAndGoesOn) {
    Collecting server;
    server.address = IPAddress("127.0.0.1");
    server.address.SetPort(0);
    ASSERT_EQ(0, server.Start());
    uint16_t port = server.address.Port();
    // Client sockets first, then every other descriptor taken.
    constexpr int kClients = 4;
    int clients[kClients];
    for (int &fd : clients) fd = socket(AF_INET, SOCK_STREAM, 6);
    rlimit old{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
    rlimit low = old;
    low.rlim_cur = 256;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    std::vector<int> fillers;
    for (;;) {
        int fd = dup(0);
        if (fd < 0) break;
        fillers.push_back(fd);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    for (int fd : clients) ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a));
    // The listener is told of the queued connection and fails to accept it.
    while (server.accept_backoffs.load() == 0) usleep(1000);
    EXPECT_TRUE(server.descriptors.empty());
    for (int fd : fillers) close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    server.wait_for(kClients);
    EXPECT_EQ(size_t(kClients), server.descriptors.size());
    server.Stop();
    for (int fd : clients) close(fd);
}

// Answers each accepted local connection on the loop's thread: reads one
// byte and sends it back doubled, then closes.
class Echoing : public DomainStreamServer {
public:
    void NewConnection(UnixDomainSysSocket &s) override {
        EXPECT_TRUE(fcntl(s.descriptor, F_GETFD) & FD_CLOEXEC);
        char c = 0;
        if (read(s.descriptor, &c, 1) == 1) {
            char twice[2] = {c, c};
            if (write(s.descriptor, twice, 2) == 2) served.fetch_add(1);
        }
        close(s.descriptor);
    }
    ~Echoing() override { Stop(); }
    std::atomic<int> served{0};
};

int connect_path(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One exchange with the echoing server: true when the byte came back twice.
bool echo(const std::string &path, char c) {
    int fd = connect_path(path);
    if (fd < 0) return false;
    char got[2] = {};
    bool ok = write(fd, &c, 1) == 1 && read(fd, got, 1) == 1 && read(fd, got + 1, 1) == 1;
    close(fd);
    return ok && got[0] == c && got[1] == c;
}

TEST_F(StreamServerTest, ALocalListenerServesClientsOnEightThreadsAndStops) {
    const std::string path = make_scratch_dir("domain") + "/sock";
    Echoing server;
    ASSERT_EQ(0, server.Bind(path.c_str()));
    ASSERT_EQ(0, server.Start(50, "Local Listener"));
    EXPECT_EQ(1, server.listening.load());
    constexpr int kThreads = 8, kEach = 25;
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < kEach; ++k)
                if (!echo(path, char('a' + (t + k) % 26))) failed.fetch_add(1);
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(0, failed.load());
    server.Stop();
    // Counted once the loop's last answer is done, which Stop waits for.
    EXPECT_EQ(kThreads * kEach, server.served.load());
    EXPECT_EQ(0, server.listening.load());
    // The path stays the owner's; nobody answers on it any more.
    struct stat st{};
    EXPECT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_EQ(-1, connect_path(path));
    server.Stop();
}

TEST_F(StreamServerTest, ALocalLoopOnTheCallersThreadEndsWhenStopped) {
    const std::string path = make_scratch_dir("domain") + "/sock";
    Echoing server;
    ASSERT_EQ(0, server.Bind(path.c_str()));
    ASSERT_EQ(0, server.Listen(50));
    std::thread loop([&] { server.Run(); });
    EXPECT_TRUE(echo(path, 'q'));
    server.Stop();
    loop.join();
    EXPECT_EQ(0, server.listening.load());
    EXPECT_EQ(1, server.served.load());
}

TEST_F(StreamServerTest, ALocalBindNeverReplacesAnExistingPath) {
    const std::string dir = make_scratch_dir("domain");
    const std::string file = dir + "/taken";
    write_file(file, "mine");
    Echoing a;
    EXPECT_EQ(EADDRINUSE, a.Bind(file.c_str()));
    EXPECT_EQ("mine", read_file(file));
    Echoing b;
    const std::string sock = dir + "/sock";
    ASSERT_EQ(0, b.Bind(sock.c_str()));
    ASSERT_EQ(0, b.Start(50, "Local Listener"));
    Echoing c;
    EXPECT_EQ(EADDRINUSE, c.Bind(sock.c_str()));
    EXPECT_TRUE(echo(sock, 'z'));
    EXPECT_EQ(EDESTADDRREQ, c.Listen(5));
}

}  // namespace
