// Sockets: kinds, close-on-exec, sends with a yield callback, shutdown,
// closing once, failed receives answering their error, waits on descriptors
// above 1024, and calls interrupted by signals repeated.
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "engine/net/sock_io.h"
#include "tests/engine/net_links/net_links_fixture.h"

using namespace links_test;

namespace {

// Exercises the socket classes and the sock_ call wrappers on real loopback TCP and Unix-domain
// descriptors, between net_init and net_term. Some tests open sockets through the classes, others
// wrap a descriptor they made and close it themselves. The last two tests park a second thread in
// a blocking call, hit it with SIGUSR1 from the test thread, and then let the call finish; the
// threads report back through atomics.
class SocketTest : public ::testing::Test {
protected:
    void SetUp() override { net_init(); }
    void TearDown() override { net_term(); }
};

TEST_F(SocketTest, KindsFollowFamilyAndProtocol) {
    // The expected kind goes with the protocol number, 6 for TCP and 17 for UDP, and protocol 0
    // gives the other kind. The address family decides only the ipv6 flag checked below.
    struct Case {
        int family, type, protocol, kind;
    } cases[] = {{AF_INET, SOCK_STREAM, 6, SOCK_KIND_TCP},
                 {AF_INET, SOCK_DGRAM, 17, SOCK_KIND_UDP},
                 {AF_UNIX, SOCK_STREAM, 0, SOCK_KIND_OTHER},
                 {AF_INET6, SOCK_STREAM, 6, SOCK_KIND_TCP}};
    for (const Case &c : cases) {
        Socket s;
        ASSERT_EQ(1, s.Open(c.family, c.type, c.protocol));
        EXPECT_EQ(c.kind, s.kind);
        EXPECT_EQ(c.family == AF_INET6, s.ipv6 == 1);
        EXPECT_EQ(0, s.closed);
        s.Close();
    }
    // A refused kind must leave the object closed with descriptor -1, so no stale number remains
    // in it.
    for (int kind : {0, 4}) {
        Socket s;
        EXPECT_EQ(0, s.OpenKind(kind, 0));
        EXPECT_EQ(1, s.closed);
        EXPECT_EQ(-1, s.descriptor);
    }
    Socket local;
    ASSERT_EQ(1, local.OpenKind(SOCK_KIND_LOCAL, 0));
    EXPECT_EQ(SOCK_KIND_OTHER, local.kind);  // protocol 0, not 3
    local.Close();
    // The version parts are compared as numbers: as text, "2.6.13" would sort before "2.6.9" and
    // these two answers would be swapped. A suffix such as "-1-generic" does not disturb the
    // result.
    EXPECT_FALSE(sock_kernel_needs_scope_zero("2.6.13"));
    EXPECT_TRUE(sock_kernel_needs_scope_zero("2.6.9"));
    EXPECT_TRUE(sock_kernel_needs_scope_zero("2.6.0-1-generic"));
    EXPECT_FALSE(sock_kernel_needs_scope_zero("6.1.0"));
}

TEST_F(SocketTest, ListenAcceptConnectShutdownAndClose) {
    Socket l;
    ASSERT_EQ(1, l.OpenKind(SOCK_KIND_TCP, 1));
    IPAddress any;
    // No port is set, so the system picks one at Bind; it is read back below to build the address
    // to connect to.
    any.SetAny(l.ipv6);
    ASSERT_EQ(0, l.Bind(any));
    ASSERT_EQ(0, l.Listen(128));
    EXPECT_TRUE(fcntl(l.descriptor, F_GETFD) & FD_CLOEXEC);
    IPAddress bound;
    ASSERT_EQ(0, l.GetLocalAddress(&bound));
    ASSERT_NE(0, bound.Port());
    IPAddress named = IPAddress::FromSocketName(l);
    EXPECT_TRUE(named.valid);
    EXPECT_EQ(bound.Port(), named.Port());
    EXPECT_EQ(l.ipv6, named.ipv6);
    // The family is taken from l.ipv6 here and for the client, instead of being assumed from the
    // argument given to OpenKind.
    IPAddress to = ip_loopback(l.ipv6);
    to.SetPort(bound.Port());
    TcpOutboundSocket c;
    ASSERT_EQ(1, c.OpenKind(SOCK_KIND_TCP, l.ipv6));
    // One thread can connect before it accepts, because the kernel completes the connection into
    // the listener's queue.
    ASSERT_EQ(0, c.Connect(to));
    EXPECT_TRUE(fcntl(c.descriptor, F_GETFD) & FD_CLOEXEC);
    IPAddress peer;
    Socket a;
    ASSERT_EQ(0, l.Accept(&peer, &a));
    EXPECT_TRUE(peer.valid);
    EXPECT_EQ(SOCK_KIND_TCP, a.kind);
    EXPECT_EQ(0, a.ipv6);  // even on an IPv6 listener
    EXPECT_TRUE(fcntl(a.descriptor, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(0, c.SetNoDelay(1));

    // Shutdown(0) stops sending only: the peer reads the end, and data the
    // peer sends still arrives.
    EXPECT_EQ(0, c.Shutdown(0));
    char b[8];
    // Zero is the orderly end of the stream caused by the peer's Shutdown.
    EXPECT_EQ(0, a.Recv(b, sizeof b));
    EXPECT_EQ(3, a.Send("abc", 3));
    EXPECT_EQ(3, c.Socket::Recv(b, sizeof b));

    // Close twice closes once: the number taken again by a new descriptor
    // survives the second Close.
    int number = a.descriptor;
    a.Close();
    // dup takes the lowest free number, usually the one just closed. If something else got it
    // first, the check is skipped, since the second Close would then prove nothing.
    int again = dup(c.descriptor);
    if (again == number) {
        a.Close();
        // F_GETFD fails on a closed descriptor, so any other answer shows that the second Close
        // left it alone.
        EXPECT_NE(-1, fcntl(again, F_GETFD));
    }
    close(again);
    c.Socket::Close();
    l.Close();
    Socket unset;
    IPAddress invalid;
    // A marker value: connecting to an invalid address answers -1 without touching errno, so
    // callers cannot learn the reason from it.
    errno = 1234;
    EXPECT_EQ(-1, unset.Connect(invalid));
    EXPECT_EQ(1234, errno);
}

TEST_F(SocketTest, SendAllWithYieldStopsAtFirstEagain) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    Socket s(sv[0], SOCK_KIND_OTHER);
    // Nobody reads the other end, so a blocking send of these 8 MiB would never return.
    ASSERT_EQ(0, s.SetBlocking(0));
    std::vector<char> big(8 << 20, 'x');
    int calls = 0;
    // Counts its calls through the pointer and answers 0, upon which SendAll gives up instead of
    // trying again.
    auto no = [](void *p) {
        ++*static_cast<int *>(p);
        return 0;
    };
    // The bytes already sent are reported as a partial count, not as a failure. Only when nothing
    // could be sent, as in the next call, is the answer -1 with EAGAIN.
    int sent = s.SendAll(big.data(), int(big.size()), no, &calls);
    ASSERT_GT(sent, 0);
    EXPECT_LT(sent, int(big.size()));
    EXPECT_EQ(1, calls);
    errno = 0;
    EXPECT_EQ(-1, s.SendAll(big.data(), int(big.size()), no, &calls));  // buffer full: nothing went
    EXPECT_EQ(EAGAIN, errno);
    // An empty send succeeds with 0 even while the buffer is full.
    EXPECT_EQ(0, s.SendAll(big.data(), 0, no, &calls));
    close(sv[0]);
    close(sv[1]);
}

// A failed receive answers the failure, never 0 (which reads as an orderly
// end of the stream).
TEST_F(SocketTest, FailedSysSocketReceivesAnswerTheirError) {
    // The answers have to be the same with communication debugging off and on. The setting
    // outlives the socket, so it is put back to 0 after the loop.
    for (int debug : {0, 1}) {
        net_set_comm_debug(debug);
        SysSocket s;
        ASSERT_EQ(1, s.OpenKind(SOCK_KIND_TCP, 0));
        ASSERT_EQ(0, s.SetBlocking(0));
        char b[4];
        errno = 0;
        // Two conventions meet here: Recv answers -1 and leaves the reason in errno, while
        // RecvFromRaw and RecvFrom return the negated error itself. An unconnected TCP socket
        // gives ENOTCONN in each case.
        EXPECT_EQ(-1, s.Recv(b, sizeof b));
        EXPECT_EQ(ENOTCONN, errno);
        // The bytes are used as a socket address, which needs stricter alignment than a byte array
        // has by itself.
        alignas(8) uint8_t from[128];
        socklen_t len = sizeof from;
        EXPECT_EQ(-ENOTCONN, s.RecvFromRaw(b, sizeof b, reinterpret_cast<sockaddr *>(from), &len));
        IPAddress sender;
        EXPECT_EQ(-ENOTCONN, s.RecvFrom(b, sizeof b, &sender));
        EXPECT_FALSE(sender.valid);
        s.Socket::Close();
    }
    net_set_comm_debug(0);
}

TEST_F(SocketTest, WaitWorksAboveDescriptor1024) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    int high = move_high(sv[0], 1500);
    // move_high returns the old descriptor when it cannot move it, for instance under a low
    // descriptor limit. Numbers from 1024 up do not fit in the fd_set of select, so a wait built
    // on that would fail here.
    ASSERT_GE(high, 1500);
    Socket s(high, SOCK_KIND_OTHER);
    // The flags go in as what to wait for and come out as what is ready. Nothing has been written
    // yet, so it is the writable side that lets this Wait return.
    bool rd = true, wr = true;
    ASSERT_EQ(1, s.Wait(&rd, &wr));
    EXPECT_FALSE(rd);
    EXPECT_TRUE(wr);
    ASSERT_EQ(1, write(sv[1], "z", 1));
    rd = true;
    // The socket is still writable, so asking for that too would let Wait return without having
    // seen the byte.
    wr = false;
    ASSERT_EQ(1, s.Wait(&rd, &wr));
    EXPECT_TRUE(rd);
    close(high);
    close(sv[1]);
}

// Blocked calls hit by signals again and again carry on to their result.
TEST_F(SocketTest, InterruptedCallsAreRepeated) {
    install_interrupting_signal();
    uint16_t port = 0;
    int lfd = listener(&port);
    ASSERT_GE(lfd, 0);
    // Counts the calls the thread has finished. Each result is stored before the phase moves on,
    // so a result can be read once its phase is reached.
    std::atomic<int> phase{0};
    std::atomic<int> accepted{-1}, received{-1}, polled{-1}, received_from{-1};
    std::thread blocked([&] {
        accepted = sock_accept(lfd, nullptr, nullptr);
        phase = 1;
        char b[4];
        received = sock_recv(accepted, b, sizeof b, 0);
        phase = 2;
        // Polling does not consume the byte, so the sock_recvfrom after it finds the same "c" and
        // needs no further write.
        pollfd p = {accepted.load(), POLLIN, 0};
        polled = sock_poll(&p, 1, -1);
        phase = 3;
        received_from = sock_recvfrom(accepted, b, sizeof b, 0, nullptr, nullptr);
        phase = 4;
    });
    pthread_t th = blocked.native_handle();
    // Sends 20 signals over about 40 ms, checks that the current call has not returned, then does
    // what lets it finish and keeps signalling until it has. With until_phase 2, the phase must
    // stay 1 through the signals and becomes 2 after "ab" is written.
    auto interrupt_then = [&](int until_phase, const std::function<void()> &act) {
        for (int i = 0; i < 20; ++i) {
            pthread_kill(th, SIGUSR1);
            usleep(2000);
        }
        EXPECT_EQ(until_phase - 1, phase.load());  // still blocked
        act();
        while (phase.load() < until_phase) {
            pthread_kill(th, SIGUSR1);
            usleep(1000);
        }
    };
    int client = socket(AF_INET, SOCK_STREAM, 6);
    interrupt_then(1, [&] {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ASSERT_EQ(0, sock_connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a));
    });
    EXPECT_GE(accepted.load(), 0);
    interrupt_then(2, [&] { ASSERT_EQ(2, write(client, "ab", 2)); });
    EXPECT_EQ(2, received.load());
    interrupt_then(3, [&] { ASSERT_EQ(1, write(client, "c", 1)); });
    EXPECT_EQ(1, polled.load());
    blocked.join();  // the data was there: the receive did not block
    EXPECT_EQ(1, received_from.load());
    close(client);
    close(accepted);
    close(lfd);
}

// A connect that blocks (the listener's queue is full) and is hit by
// signals goes on to its outcome instead of failing with EINTR or EALREADY.
TEST_F(SocketTest, InterruptedConnectCompletes) {
    install_interrupting_signal();
    int lfd = socket(AF_INET, SOCK_STREAM, 6);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a));
    ASSERT_EQ(0, listen(lfd, 0));
    socklen_t len = sizeof a;
    // Fills in the port the system picked; the connects below use the same structure.
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
    // Fill the queue until a connect would block.
    std::vector<int> queued;
    int blocking = -1;
    for (int i = 0; i < 16 && blocking < 0; ++i) {
        // Each probe is non-blocking. It counts as queued if it connects at once or becomes
        // writable within 300 ms; the first one that does neither shows that the queue is full.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 6);
        int r = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        if (r == 0) {
            queued.push_back(fd);
            continue;
        }
        ASSERT_EQ(EINPROGRESS, errno);
        pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, 300) == 1) {
            queued.push_back(fd);
            continue;
        }
        close(fd);
        blocking = 1;
    }
    // Without a full queue the connect would finish at once, and the signals would have nothing to
    // interrupt.
    if (blocking < 0) GTEST_SKIP() << "the listener's queue never filled";
    std::atomic<int> result{1000}, error{0};
    std::atomic<bool> done{false};
    std::thread t([&] {
        int fd = socket(AF_INET, SOCK_STREAM, 6);
        int r = sock_connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        // errno belongs to this thread, so it is copied out here, before close can change it.
        error = errno;
        result = r;
        done = true;
        close(fd);
    });
    // Up to 250 ms of signals while the connect has no room to complete.
    for (int i = 0; i < 50 && !done.load(); ++i) {
        pthread_kill(t.native_handle(), SIGUSR1);
        usleep(5000);
    }
    // Make room: the kernel's next retry gets through.
    for (int fd : queued) {
        int s = accept(lfd, nullptr, nullptr);
        if (s >= 0) close(s);
        close(fd);
    }
    // Keeps the queue from filling again until the connect is through. The 50 ms limit on poll
    // lets the loop notice done; waiting in accept could hold up the join for good.
    std::thread drain([&] {
        while (!done.load()) {
            pollfd p = {lfd, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                int s = accept(lfd, nullptr, nullptr);
                if (s >= 0) close(s);
            }
        }
    });
    // The signals go on through the wait for the kernel's retry, so the final stretch of the
    // connect is interrupted as well.
    while (!done.load()) {
        pthread_kill(t.native_handle(), SIGUSR1);
        usleep(20000);
    }
    t.join();
    drain.join();
    EXPECT_EQ(0, result.load()) << strerror(error.load());
    close(lfd);
}

}  // namespace
