// TLS on TCP/IP link connections of the port: after the clear AppConnect
// exchange that negotiates RSA TLS, a client on the system's TLS library
// completes the handshake against the server's test certificate (checked
// against the test CA) and carries items through it; `openssl s_client`,
// relayed onto a connection by the test, completes its handshake with verify
// return 0; a failed handshake prints one line for its connection, without
// the bytes the peer sent, and closes that connection alone while another
// goes on; a client that stops reading holds up only the sender writing to
// it: its own input is still read and other connections go on; our own
// outgoing connection as the TLS client talks to `openssl s_server`. The
// certificates are made by the openssl command at run time in
// the test's scratch directory.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/crypto/tls_session.h"
#include "engine/net/ip_address.h"
#include "engine/net/sock_io.h"
#include "engine/net/strm_sock_pconn.h"
#include "engine/net/strm_sock_port.h"
#include "tests/engine/net_tcp/tcp_fixture.h"
#include "tests/support/test_files.h"

namespace {

std::string g_dir;

bool openssl(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out, err;
    return run_program(argv, &out, &err) == 0;
}

// A CA and a server certificate for localhost signed by it.
bool make_certificates() {
    if (!g_dir.empty()) return true;
    std::string d = make_scratch_dir("tcptls");
    auto f = [&](const char *name) { return d + "/" + name; };
    write_file(f("san.ext"), "subjectAltName=DNS:localhost\n");
    bool ok = openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f("ca.key"), "-out", f("ca.pem"),
                       "-days", "30", "-subj", "/CN=Link Test CA"}) &&
              openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", f("srv.key"), "-subj", "/CN=localhost",
                       "-out", f("srv.csr")}) &&
              openssl({"x509", "-req", "-in", f("srv.csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"),
                       "-CAcreateserial", "-days", "10", "-extfile", f("san.ext"), "-out", f("srv.pem")});
    if (!ok) return false;
    write_file(f("srv_full.pem"), read_file(f("srv.pem")) + read_file(f("srv.key")));
    g_dir = d;
    return true;
}
std::string cert(const char *name) { return g_dir + "/" + name; }

int apply_tls(void *context, int kind) {
    return static_cast<c_strm_sconn *>(context)->set_encryption(c_encrypt_level(kind)) ? 0 : 5;
}

// The server's side of one connection: the login step with RSA TLS, then
// requests of a count and that many items, answered with the count and the
// sum of their bytes. 0, or the step that failed.
int serve(TestNotifier *events) {
    if (!events->wait_event(STRM_EVENT_APPCONNECT)) return 1;
    c_strm_sconn *s = events->connection;
    strm_appconnect_policy policy;
    policy.allowed_kinds = 1u << c_encrypt_level::RSA_TLS;
    policy.first_level_kind = c_encrypt_level::RSA_TLS;
    policy.apply_encryption = apply_tls;
    policy.context = s;
    if (appconnect_login(s, policy) != AC_ACCEPTED) return 2;
    s->login_completed();
    for (;;) {
        uint8_t t;
        uint32_t n;
        const uint8_t *d;
        if (s->get_item(&t, &n, &d) != STRM_OK) return 0;  // the client has gone
        if (t != STRM_ITEM_TEXT) return 3;
        uint32_t k = uint32_t(atoi(std::string(reinterpret_cast<const char *>(d), n).c_str()));
        uint32_t sum = 0;
        for (uint32_t i = 0; i < k; ++i) {
            if (s->get_item(&t, &n, &d) != STRM_OK) return 4;
            for (uint32_t j = 0; j < n; ++j) sum += d[j];
        }
        if (s->put_int4(1, k, 0) != STRM_OK || s->put_int4(2, sum, 0) != STRM_OK || s->sync_point() != STRM_OK)
            return 5;
    }
}

// The environment with the server's RSA TLS session and the port started.
struct TlsEnv : LinkEnv {
    uint16_t port = 0;
    bool start(const std::string &more = "") {
        char message[256] = "";
        if (!strm_tls_session_create(&env, c_encrypt_level::RSA_TLS, TLS_ROLE_SERVER,
                                     ("certificate=" + cert("srv_full.pem")).c_str(), message, sizeof message)) {
            ADD_FAILURE() << message;
            return false;
        }
        // A port of its own and no responders: the discovery port and the
        // default search are left to the tests of those.
        uint16_t chosen = free_udp_tcp_port();
        if (chosen == 0) {
            ADD_FAILURE() << "no free port";
            return false;
        }
        const std::string own = "MyIP=127.0.0.1;ServerPort=" + std::to_string(chosen) + ";BroadcastListener=off";
        if (LinkEnv::start(own + more) != STRM_START_OK) return false;
        port = LinkEnv::port()->tcp_port;
        return true;
    }
};

// The clear AppConnect exchange asking for RSA TLS: true when the reply
// accepts it.
bool appconnect_for_tls(int fd) {
    Bytes record = request_record(10, 4096);
    put16(record, AC_ENCRYPTION, c_encrypt_level::RSA_TLS);
    Bytes packet = appconnect_packet(record);
    if (send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) != ssize_t(packet.size())) return false;
    uint8_t p[1024];
    if (!read_exact(fd, p, 4)) return false;
    uint32_t length = uint32_t(p[2]) << 8 | p[3];
    if (length < 6 || length > sizeof p || !read_exact(fd, p + 4, length - 4)) return false;
    if (p[1] & STRM_ST_SCRAMBLED) strm_packet_scramble(p, length, true);
    const uint8_t *reply = p + 5;
    return reply[AC_STATUS] == AC_ACCEPTED && get16(reply, AC_ENCRYPTION) == c_encrypt_level::RSA_TLS;
}

// A client on the system's TLS library over an accepted clear exchange.
struct LibClient {
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    int fd = -1;
    long verify = -1;
    ~LibClient() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
        if (fd >= 0) close(fd);
    }
    bool open(uint16_t port, int receive_buffer = 0) {
        fd = connect_to(port, receive_buffer);
        if (fd < 0 || !appconnect_for_tls(fd)) return false;
        ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_load_verify_locations(ctx, cert("ca.pem").c_str(), nullptr) != 1) return false;
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, "localhost");
        SSL_set1_host(ssl, "localhost");
        int r = SSL_connect(ssl);
        verify = SSL_get_verify_result(ssl);
        return r == 1;
    }
    bool read_all(uint8_t *p, int n) {
        while (n > 0) {
            int r = SSL_read(ssl, p, n);
            if (r <= 0) return false;
            p += r;
            n -= r;
        }
        return true;
    }
    // One request of random items; true when the answer is right.
    bool exchange(uint32_t *seed) {
        auto next = [&] { return (*seed = *seed * 1103515245u + 12345u) >> 8; };
        uint32_t k = 1 + next() % 8, sum = 0;
        Bytes body;
        std::string count = std::to_string(k);
        body.push_back(uint8_t(count.size() + 1));
        body.push_back(STRM_ITEM_TEXT);
        body.insert(body.end(), count.begin(), count.end());
        for (uint32_t i = 0; i < k; ++i) {
            uint32_t n = 1 + next() % 160;
            body.push_back(uint8_t(n + 1));
            body.push_back(3);
            for (uint32_t j = 0; j < n; ++j) {
                uint8_t b = uint8_t(next());
                body.push_back(b);
                sum += b;
            }
        }
        Bytes packet = make_packet(STRM_PKT_DATA, STRM_ST_EOM, body);
        if (SSL_write(ssl, packet.data(), int(packet.size())) != int(packet.size())) return false;
        uint8_t p[512];
        if (!read_all(p, 4)) return false;
        uint32_t length = uint32_t(p[2]) << 8 | p[3];
        if (length < 4 + 12 || length > sizeof p || !read_all(p + 4, int(length - 4))) return false;
        if (p[1] & STRM_ST_SCRAMBLED) strm_packet_scramble(p, length, true);
        const uint8_t *item = p + 4;
        auto u32 = [](const uint8_t *d) { return uint32_t(d[0] | d[1] << 8 | d[2] << 16 | uint32_t(d[3]) << 24); };
        return item[0] == 5 && item[1] == 1 && u32(item + 2) == k && item[6] == 5 && item[7] == 2 &&
               u32(item + 8) == sum;
    }
};

class TcpTlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(make_certificates());
    }
};

TEST_F(TcpTlsTest, AClientOnTheTlsLibraryCarriesItems) {
    TlsEnv e;
    ASSERT_TRUE(e.start());
    constexpr int kClients = 4, kRounds = 30;
    std::vector<std::thread> threads;
    std::vector<int> results(kClients * 2, -1);
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            LibClient c;
            if (!c.open(e.port)) return void(results[size_t(2 * i)] = 1);
            if (c.verify != X509_V_OK) return void(results[size_t(2 * i)] = 2);
            uint32_t seed = uint32_t(i * 7919 + 3);
            for (int r = 0; r < kRounds; ++r)
                if (!c.exchange(&seed)) return void(results[size_t(2 * i)] = 10 + r);
            results[size_t(2 * i)] = 0;
        });
        threads.emplace_back([&, i] { results[size_t(2 * i + 1)] = serve(e.events.wait_notifier(size_t(i))); });
        // One connection at a time takes the next notifier.
        ASSERT_NE(nullptr, e.events.wait_notifier(size_t(i)));
    }
    for (auto &t : threads) t.join();
    for (int i = 0; i < kClients * 2; ++i) EXPECT_EQ(0, results[size_t(i)]) << "thread " << i;
    EXPECT_EQ(0, e.events.count("TLS failed"));
}

// s_client on a relay the test runs between it and a connection whose clear
// AppConnect exchange the test did.
TEST_F(TcpTlsTest, OpensslClientCompletesTheHandshakeOverTheConnection) {
    TlsEnv e;
    ASSERT_TRUE(e.start());
    int fd = connect_to(e.port);
    ASSERT_GE(fd, 0);
    std::thread server([&] { serve(e.events.wait_notifier(0)); });
    ASSERT_TRUE(appconnect_for_tls(fd));
    int relay = socket(AF_INET, SOCK_STREAM, 6);
    IPAddress r("127.0.0.1");
    r.SetPort(0);
    ASSERT_EQ(0, bind(relay, r.Sockaddr(), r.length));
    ASSERT_EQ(0, listen(relay, 1));
    sockaddr_in bound{};
    socklen_t n = sizeof bound;
    getsockname(relay, reinterpret_cast<sockaddr *>(&bound), &n);
    r.SetPort(ntohs(bound.sin_port));
    std::thread pump([&] {
        pollfd a{relay, POLLIN, 0};
        if (poll(&a, 1, 60000) != 1) return;
        int peer = accept(relay, nullptr, nullptr);
        pollfd p[2] = {{peer, POLLIN, 0}, {fd, POLLIN, 0}};
        for (;;) {
            if (poll(p, 2, 60000) <= 0) break;
            bool done = false;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                uint8_t buf[4096];
                ssize_t k = recv(p[i].fd, buf, sizeof buf, 0);
                if (k <= 0 || send(p[1 - i].fd, buf, size_t(k), MSG_NOSIGNAL) != k) done = true;
            }
            if (done) break;
        }
        close(peer);
        shutdown(fd, SHUT_RDWR);
    });
    std::string out, err;
    int rc = run_program({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(r.Port()), "-CAfile",
                          cert("ca.pem"), "-servername", "localhost", "-verify_hostname", "localhost",
                          "-verify_return_error"},
                         &out, &err);
    pump.join();
    server.join();
    close(relay);
    close(fd);
    EXPECT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find("Verify return code: 0 (ok)")) << out;
    EXPECT_EQ(0, e.events.count("TLS failed"));
}

// A handshake that fails: one line for its connection (the peer's address,
// not its bytes), that connection closed; a connection already running goes
// on.
TEST_F(TcpTlsTest, AFailedHandshakeClosesOnlyItsConnection) {
    TlsEnv e;
    ASSERT_TRUE(e.start());
    LibClient good;
    int served = -1;
    std::thread server([&] { served = serve(e.events.wait_notifier(0)); });
    ASSERT_TRUE(good.open(e.port));
    uint32_t seed = 7;
    ASSERT_TRUE(good.exchange(&seed));

    int bad = connect_to(e.port);
    ASSERT_GE(bad, 0);
    std::thread bad_server([&] { serve(e.events.wait_notifier(1)); });
    ASSERT_TRUE(appconnect_for_tls(bad));
    // A handshake record the TLS layer cannot read, twice over.
    Bytes junk = {0x16, 0x03, 0x01, 0x00, 0x20};
    const std::string marker = "PEERBYTES-PEERBYTES-PEERBYTES-XY";
    junk.insert(junk.end(), marker.begin(), marker.end());
    junk.insert(junk.end(), junk.begin(), junk.end());
    ASSERT_EQ(ssize_t(junk.size()), send(bad, junk.data(), junk.size(), MSG_NOSIGNAL));
    // The server ends the connection: whatever it sent, then the end.
    uint8_t buf[256];
    pollfd p{bad, POLLIN, 0};
    ssize_t k = 1;
    while (k > 0 && poll(&p, 1, 30000) == 1) k = recv(bad, buf, sizeof buf, 0);
    EXPECT_LE(k, 0);
    TestNotifier *bad_events = e.events.wait_notifier(1);
    ASSERT_NE(nullptr, bad_events);
    EXPECT_TRUE(bad_events->wait_event(STRM_EVENT_TERMINATED));
    bad_server.join();
    close(bad);

    for (int r = 0; r < 10; ++r) EXPECT_TRUE(good.exchange(&seed)) << r;
    EXPECT_EQ(1, e.events.count("TLS failed"));
    for (const std::string &l : e.events.all()) {
        EXPECT_EQ(std::string::npos, l.find("PEERBYTES")) << l;
        if (l.find("TLS failed") != std::string::npos) {
            EXPECT_NE(std::string::npos, l.find("127.0.0.1")) << l;
        }
    }
    SSL_shutdown(good.ssl);
    shutdown(good.fd, SHUT_RDWR);
    server.join();
    EXPECT_EQ(0, served);
}

// One client stops reading while its server connection sends it 16 MB
// through TLS, so the sender waits for room. Meanwhile that client's own
// packet (a cancel) is still read by the socket service, and another TLS
// connection carries its requests: the waiting sender holds no lock that
// the service's reads of its connection need. Closing the connection ends
// the sender with a failure.
TEST_F(TcpTlsTest, AClientThatStopsReadingHoldsUpOnlyItsSender) {
    TlsEnv e;
    ASSERT_TRUE(e.start(";SndBufSz=8k"));
    LibClient good;
    int served = -1;
    std::thread good_server([&] { served = serve(e.events.wait_notifier(0)); });
    ASSERT_TRUE(good.open(e.port));
    // A fault shows as a failed read, not a hang of the client.
    timeval limit{30, 0};
    setsockopt(good.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    uint32_t seed = 11;
    ASSERT_TRUE(good.exchange(&seed));

    LibClient slow;
    TestNotifier *slow_events = nullptr;
    std::atomic<int> rounds{0}, result{-1};
    std::atomic<bool> done{false};
    std::thread slow_server([&] {
        slow_events = e.events.wait_notifier(1);
        if (!slow_events || !slow_events->wait_event(STRM_EVENT_APPCONNECT)) return void(done = true);
        c_strm_sconn *s = slow_events->connection;
        strm_appconnect_policy policy;
        policy.allowed_kinds = 1u << c_encrypt_level::RSA_TLS;
        policy.first_level_kind = c_encrypt_level::RSA_TLS;
        policy.apply_encryption = apply_tls;
        policy.context = s;
        if (appconnect_login(s, policy) != AC_ACCEPTED) return void(done = true);
        s->login_completed();
        // Waits for the client's first request, then answers without end.
        uint8_t t;
        uint32_t n;
        const uint8_t *d;
        if (s->get_item(&t, &n, &d) != STRM_OK) return void(done = true);
        Bytes value(8192, 0x5A);
        int r = STRM_OK;
        for (int k = 0; k < 2048 && r == STRM_OK; ++k) {
            r = s->put_value(3, value.data(), uint32_t(value.size()), 0);
            if (r == STRM_OK) r = s->flush();
            rounds.fetch_add(1);
        }
        result = r;
        done = true;
    });
    ASSERT_TRUE(slow.open(e.port, 4096));
    Bytes ask = {2, STRM_ITEM_TEXT, '0'};
    Bytes request = make_packet(STRM_PKT_DATA, STRM_ST_EOM, ask);
    ASSERT_EQ(int(request.size()), SSL_write(slow.ssl, request.data(), int(request.size())));
    for (int k = 0; k < 30000 && rounds.load() < 1 && !done.load(); ++k) usleep(1000);
    if (rounds.load() < 1 || done.load()) {
        ADD_FAILURE() << "rounds " << rounds.load() << " result " << result.load();
        for (const std::string &l : e.events.all()) ADD_FAILURE() << l;
        if (slow_events) slow_events->connection->close(true);
        slow_server.join();
        SSL_shutdown(good.ssl);
        shutdown(good.fd, SHUT_RDWR);
        good_server.join();
        return;
    }
    ASSERT_NE(nullptr, slow_events);

    // The slow client's own packet is read while its sender waits.
    Bytes cancel = make_packet(STRM_PKT_CANCEL, STRM_ST_EOM, Bytes());
    ASSERT_EQ(int(cancel.size()), SSL_write(slow.ssl, cancel.data(), int(cancel.size())));
    EXPECT_TRUE(slow_events->wait_event(STRM_EVENT_CANCEL));
    // Another connection goes on.
    for (int r = 0; r < 10; ++r) EXPECT_TRUE(good.exchange(&seed)) << r;
    EXPECT_FALSE(done.load()) << "16 MB went to a client that reads nothing";

    slow_events->connection->close(true);
    slow_server.join();
    EXPECT_NE(STRM_OK, result.load());
    EXPECT_LT(rounds.load(), 2048);

    SSL_shutdown(good.ssl);
    shutdown(good.fd, SHUT_RDWR);
    good_server.join();
    EXPECT_EQ(0, served);
}

// `openssl s_server` on a port of the loopback, its standard input on a
// pipe the test writes and its output on one the test reads.
struct OpensslServer {
    pid_t pid = -1;
    int in = -1, out = -1;
    uint16_t port = 0;
    std::string text;
    bool start(const std::string &cert_file, const std::string &key_file) {
        int s = socket(AF_INET, SOCK_STREAM, 6);
        IPAddress a("127.0.0.1");
        a.SetPort(0);
        bind(s, a.Sockaddr(), a.length);
        sockaddr_in got{};
        socklen_t n = sizeof got;
        getsockname(s, reinterpret_cast<sockaddr *>(&got), &n);
        port = ntohs(got.sin_port);
        close(s);
        int i[2], o[2];
        if (pipe2(i, O_CLOEXEC) != 0 || pipe2(o, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, i[0], 0);
        posix_spawn_file_actions_adddup2(&fa, o[1], 1);
        posix_spawn_file_actions_adddup2(&fa, o[1], 2);
        std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                         "-cert", cert_file, "-key", key_file};
        std::vector<char *> argv;
        for (std::string &x : args) argv.push_back(x.data());
        argv.push_back(nullptr);
        int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(i[0]);
        close(o[1]);
        in = i[1];
        out = o[0];
        return rc == 0 && read_until("ACCEPT");
    }
    // Reads its output until `part` shows (true) or 30 s pass without output.
    bool read_until(const std::string &part) {
        while (text.find(part) == std::string::npos) {
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 30000) != 1) return false;
            char buf[512];
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) return false;
            text.append(buf, size_t(n));
        }
        return true;
    }
    ~OpensslServer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (in >= 0) close(in);
        if (out >= 0) close(out);
    }
};

// Our outgoing connection as the TLS client (to a mirroring partner), over
// the TCP link to `openssl s_server`: it checks the server's certificate
// against the CA it is given; its packet reaches s_server, and a packet
// written into s_server comes back to it. Given a CA that did not sign the
// server's certificate, the handshake fails and nothing is carried.
TEST_F(TcpTlsTest, OurClientTalksToOpensslServer) {
    ASSERT_TRUE(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", cert("other_ca.key"), "-out",
                         cert("other_ca.pem"), "-days", "30", "-subj", "/CN=Another CA"}));
    ASSERT_EQ(1, sio_start());
    for (bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "the test CA" : "another CA");
        OpensslServer server;
        ASSERT_TRUE(server.start(cert("srv.pem"), cert("srv.key"))) << server.text;
        LinkEnv e;
        TestNotifier events(31);
        IPAddress to("127.0.0.1");
        to.SetPort(server.port);
        TcpOutboundSocket s(AF_INET, SOCK_STREAM, 6);
        ASSERT_EQ(0, s.Connect(to));
        s.SetBlocking(0);
        auto *link = new c_strm_sock_pconn(s, to, nullptr, &e.env, 31);
        c_strm_sconn *c = e.env.registry->new_outbound(link, nullptr, "partner", &events, 31);
        ASSERT_NE(nullptr, c);
        c->flags_a |= c_strm_sconn::A_MIRROR;  // the partner's TLS client
        c->register_conn();
        c->link->start_receive();
        const std::string options =
            "trusted_certificates=" + cert(trusted ? "ca.pem" : "other_ca.pem") + ";certificate_name=localhost";
        ASSERT_EQ(1, c->set_encryption(c_encrypt_level("rsa_tls", options.c_str())));
        c->login_completed();
        int put = c->put_text("HELLO-FROM-THE-LINK", 0);
        int flushed = put == STRM_OK ? c->sync_point() : put;
        if (!trusted) {
            EXPECT_NE(STRM_OK, flushed);
            EXPECT_TRUE(server.read_until("ERROR") || server.text.find("HELLO") == std::string::npos) << server.text;
            EXPECT_EQ(std::string::npos, server.text.find("HELLO-FROM-THE-LINK")) << server.text;
            c->close_and_release();
            e.env.registry->delete_dead(true);
            continue;
        }
        ASSERT_EQ(STRM_OK, flushed);
        EXPECT_TRUE(server.read_until("HELLO-FROM-THE-LINK")) << server.text;
        // Typed into s_server: an AppConnect record (a connection's first
        // packet must be one), then a packet of one text item.
        const std::string word = "HELLO-FROM-S-SERVER";
        Bytes body = {uint8_t(word.size() + 1), STRM_ITEM_TEXT};
        body.insert(body.end(), word.begin(), word.end());
        Bytes packet = appconnect_packet(request_record(10, 4096));
        Bytes data = make_packet(STRM_PKT_DATA, STRM_ST_EOM, body);
        packet.insert(packet.end(), data.begin(), data.end());
        ASSERT_EQ(ssize_t(packet.size()), write(server.in, packet.data(), packet.size()));
        uint8_t t = 0;
        uint32_t n = 0;
        const uint8_t *d = nullptr;
        int got = c->get_item(&t, &n, &d);
        ASSERT_EQ(STRM_OK, got) << server.text << " events " << events.events.size();
        EXPECT_EQ(STRM_ITEM_TEXT, t);
        EXPECT_EQ(word, std::string(reinterpret_cast<const char *>(d), n));
        c->close_and_release();
        e.env.registry->delete_dead(true);
    }
    sio_stop();
}

}  // namespace
