// Encrypted sessions on client connections of the server program (run as a
// child with a TCP/IP link on the loopback and its encryption levels given
// by -ec): a client that asks for RSA or ECC TLS gets it, completes the
// handshake against the server's certificate (checked against the test CA
// and the host name) and logs in, runs statements and logs out through it,
// many at once; `openssl s_client`, relayed onto a connection whose clear
// AppConnect exchange the test did, carries a whole session too; a clear
// client and a simple-encryption one still work where the server allows
// them. A server that allows only TLS refuses clear clients (the AppConnect
// status, or the handshake that a clear client cannot make), TDS logins and
// the shared-memory link. A bad handshake, and a client that refuses the
// server's certificate, close that connection alone; one that never starts
// its handshake is dropped at twice its liveness time. Levels the server
// cannot use stop its start, naming the level but never its certificate
// password. The certificates are made by the openssl command in the test's
// scratch directory.
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cmdseq_client.h"
#include "tests/support/run_program.h"
#include "tests/support/server_child.h"
#include "tests/support/test_files.h"

namespace {

using namespace server_child;

const char kPassword[] = "Tr0ub4dor&3 secret";
// The password of the server's RSA key: it must never be printed.
const char kKeyPassword[] = "Key-Pass-7781";

bool openssl(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out, err;
    return run_program(argv, &out, &err) == 0;
}

// The test's certificates: a CA with an RSA server certificate for
// localhost (its key under a password) and an ECC one, and another CA that
// signed neither.
struct Certificates {
    std::string dir;
    std::string f(const char *name) const { return dir + "/" + name; }
    bool make() {
        dir = make_scratch_dir("cltls");
        if (dir.empty()) return false;
        write_file(f("san.ext"), "subjectAltName=DNS:localhost\n");
        const std::string pass = std::string("pass:") + kKeyPassword;
        bool ok = openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f("ca.key"), "-out", f("ca.pem"),
                           "-days", "30", "-subj", "/CN=Client Links Test CA"}) &&
                  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f("other.key"), "-out",
                           f("other.pem"), "-days", "30", "-subj", "/CN=Another CA"}) &&
                  openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-aes256", "-pass", pass,
                           "-out", f("rsa.key")}) &&
                  openssl({"req", "-new", "-key", f("rsa.key"), "-passin", pass, "-subj", "/CN=localhost", "-out",
                           f("rsa.csr")}) &&
                  openssl({"x509", "-req", "-in", f("rsa.csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"),
                           "-CAcreateserial", "-days", "10", "-extfile", f("san.ext"), "-out", f("rsa.pem")}) &&
                  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                           f("ec.key"), "-subj", "/CN=localhost", "-out", f("ec.csr")}) &&
                  openssl({"x509", "-req", "-in", f("ec.csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"),
                           "-CAcreateserial", "-days", "10", "-extfile", f("san.ext"), "-out", f("ec.pem")});
        if (!ok) return false;
        write_file(f("rsa_full.pem"), read_file(f("rsa.pem")) + read_file(f("rsa.key")));
        write_file(f("ec_full.pem"), read_file(f("ec.pem")) + read_file(f("ec.key")));
        chmod(f("rsa_full.pem").c_str(), 0600);
        chmod(f("ec_full.pem").c_str(), 0600);
        return true;
    }
    std::string rsa_level() const {
        return "tls(tls_type=rsa;certificate=" + f("rsa_full.pem") + ";certificate_password=" + kKeyPassword + ")";
    }
    std::string ecc_level() const { return "tls(tls_type=ecc;certificate=" + f("ec_full.pem") + ")"; }
};

// The client's TLS on the system's TLS library, over the connection's
// socket after the clear AppConnect exchange.
struct SslTransport : CmdSeqClient::Transport {
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    int fd = -1;
    long verify = -1;
    ~SslTransport() override {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
    }
    // The handshake, the server's certificate checked against the CA file
    // and the host name localhost.
    bool handshake(int socket_fd, const std::string &ca) {
        fd = socket_fd;
        ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx) return false;
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) return false;
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, "localhost");
        SSL_set1_host(ssl, "localhost");
        int r = SSL_connect(ssl);
        verify = SSL_get_verify_result(ssl);
        return r == 1;
    }
    bool write_all(const uint8_t *p, size_t n) override { return SSL_write(ssl, p, int(n)) == int(n); }
    ssize_t read_some(uint8_t *p, size_t n, int wait_ms) override {
        if (SSL_pending(ssl) == 0) {
            pollfd e{fd, POLLIN, 0};
            if (poll(&e, 1, wait_ms) != 1) return -1;
        }
        int r = SSL_read(ssl, p, int(n));
        return r > 0 ? r : 0;
    }
};

// A program's standard input and output as the client's bytes (the
// program's standard error goes to a file).
struct PipeTransport : CmdSeqClient::Transport {
    pid_t pid = -1;
    int in = -1, out = -1;
    bool start(const std::vector<std::string> &args, const std::string &error_file) {
        int i[2], o[2];
        if (pipe(i) != 0 || pipe(o) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(i[0], 0);
            dup2(o[1], 1);
            int e = open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (e >= 0) dup2(e, 2);
            close(i[1]);
            close(o[0]);
            std::vector<std::string> copy = args;
            std::vector<char *> argv;
            for (std::string &a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(i[0]);
        close(o[1]);
        in = i[1];
        out = o[0];
        return pid > 0;
    }
    bool write_all(const uint8_t *p, size_t n) override {
        while (n) {
            ssize_t w = write(in, p, n);
            if (w <= 0) return false;
            p += w;
            n -= size_t(w);
        }
        return true;
    }
    ssize_t read_some(uint8_t *p, size_t n, int wait_ms) override {
        pollfd e{out, POLLIN, 0};
        if (poll(&e, 1, wait_ms) != 1) return -1;
        ssize_t r = read(out, p, n);
        return r > 0 ? r : 0;
    }
    // The program's exit status, reaped within limit_s (killed past it: -1).
    int finish(int limit_s) {
        if (in >= 0) close(in);
        in = -1;
        int status = 0;
        for (int waited = 0; waited < limit_s * 10; ++waited) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            }
            pollfd e{out, POLLIN, 0};
            uint8_t b[512];
            if (poll(&e, 1, 100) == 1 && read(out, b, sizeof b) <= 0) usleep(1000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
        return -1;
    }
    ~PipeTransport() override {
        if (pid > 0) finish(30);
        if (out >= 0) close(out);
    }
};

// Carries bytes both ways between the connection a program makes to a
// loopback listener and the client's socket, until either side ends.
struct Relay {
    int listener = -1;
    uint16_t port = 0;
    std::thread pump;
    bool start(int fd) {
        listener = socket(AF_INET, SOCK_STREAM, 6);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener, 1) != 0) return false;
        socklen_t n = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
        pump = std::thread([this, fd] {
            pollfd l{listener, POLLIN, 0};
            if (poll(&l, 1, 60000) != 1) return;
            int peer = accept(listener, nullptr, nullptr);
            pollfd p[2] = {{peer, POLLIN, 0}, {fd, POLLIN, 0}};
            for (bool done = false; !done;) {
                if (poll(p, 2, 120000) <= 0) break;
                for (int i = 0; i < 2; ++i) {
                    if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    uint8_t buf[4096];
                    ssize_t k = recv(p[i].fd, buf, sizeof buf, 0);
                    if (k <= 0 || send(p[1 - i].fd, buf, size_t(k), MSG_NOSIGNAL) != k) done = true;
                }
            }
            close(peer);
            shutdown(fd, SHUT_RDWR);
        });
        return true;
    }
    ~Relay() {
        if (pump.joinable()) pump.join();
        if (listener >= 0) close(listener);
    }
};

int run_quiet(const std::vector<std::string> &args) {
    std::string out, err;
    return run_program(args, &out, &err);
}

class TlsSessions : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        certs = new Certificates;
        ASSERT_TRUE(certs->make());
    }
    static void TearDownTestSuite() {
        if (!::testing::Test::HasFailure()) remove_tree(certs->dir);
        delete certs;
        certs = nullptr;
    }
    void SetUp() override {
        dir = make_scratch_dir("cltlsdb");
        ASSERT_FALSE(dir.empty());
        const std::string pw = dir + "/dba-password";
        write_file(pw, std::string(kPassword) + "\n");
        chmod(pw.c_str(), 0600);
        database = dir + "/tls.odb";
        ASSERT_EQ(0, run_quiet({binary_dir() + "/bin/orvmkdb", "--dba-password-file", pw, database}));
    }
    void TearDown() override {
        if (!::testing::Test::HasFailure()) remove_tree(dir);
    }
    // Starts the server with the encryption levels and more links; the
    // port, or 0 when the start was to fail (then the status is in *failed).
    uint16_t start(Server &s, const std::string &levels, const std::string &more_links = "",
                   const std::vector<std::string> &extra = {}) {
        uint16_t port = free_port();
        std::vector<std::string> args = {"-n",
                                         "tls" + std::to_string(getpid()),
                                         "-gn",
                                         "8",
                                         "-ec",
                                         levels,
                                         "-x",
                                         "tcpip(MyIP=127.0.0.1;ServerPort=" + std::to_string(port) +
                                             ";DoBroadcast=off;BroadcastListener=off;TDS=yes)" + more_links};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(database);
        EXPECT_TRUE(s.start(args));
        EXPECT_TRUE(s.wait_for("Server is running")) << s.text;
        return port;
    }
    static std::string login() { return std::string("UID=DBA;PWD='") + kPassword + "';DBN=tls"; }
    static Certificates *certs;
    std::string dir, database;
};

Certificates *TlsSessions::certs = nullptr;

// One whole session over TLS of a kind: AppConnect asking for it, the
// handshake, login, two statements, logout, the close. nullptr, or what
// failed.
const char *tls_session(uint16_t port, uint16_t kind, const std::string &ca) {
    CmdSeqClient c;
    if (!c.ConnectAsking(port, kind, 10)) return "appconnect";
    if (c.Chosen() != kind) return "kind chosen";
    auto *t = new SslTransport;
    c.UseTransport(t);
    if (!t->handshake(c.fd(), ca)) return "handshake";
    if (t->verify != X509_V_OK) return "verify";
    CmdSeqClient::Reply r = c.Login(std::string("UID=DBA;PWD='") + kPassword + "';DBN=tls");
    if (!r.received || r.sqlcode != 0) return "login";
    r = c.Statement("SELECT 1");
    if (!r.received || r.sqlcode != -134 || r.params.empty() || r.params[0] != "SELECT") return "statement";
    r = c.Statement("SELECT a FROM t WHERE WHERE");
    if (!r.received || r.sqlcode != -131) return "syntax error";
    r = c.Logout();
    if (!r.received || r.sqlcode != 0) return "logout";
    if (!c.SeesClose(60000)) return "close";
    return nullptr;
}

// Clear, simple, RSA TLS and ECC TLS side by side: each client gets what it
// asks for; 16 threads run TLS sessions of both kinds at once; s_client
// carries a session; the password of the server's key is printed nowhere.
TEST_F(TlsSessions, AClientAsksForTlsAndGetsIt) {
    Server s;
    const uint16_t port = start(s, "none,simple," + certs->rsa_level() + "," + certs->ecc_level());
    EXPECT_NE(std::string::npos, s.text.find("may use the encryption: none, simple, rsa_tls, ecc_tls")) << s.text;

    // Clear and simple encryption (every packet scrambled both ways).
    for (uint16_t kind : {0, 1}) {
        SCOPED_TRACE(kind);
        CmdSeqClient c;
        ASSERT_TRUE(c.ConnectAsking(port, kind, 10));
        EXPECT_EQ(kind, c.Chosen());
        EXPECT_EQ(0, c.Login(login()).sqlcode);
        EXPECT_EQ(-134, c.Statement("SELECT 1").sqlcode);
        EXPECT_EQ(0, c.Logout().sqlcode);
        EXPECT_TRUE(c.SeesClose(60000));
    }
    // A client that asks for FIPS RSA TLS gets RSA TLS.
    {
        CmdSeqClient c;
        ASSERT_TRUE(c.ConnectAsking(port, 4, 10));
        EXPECT_EQ(3, c.Chosen());
    }
    // Many TLS sessions at once, both kinds.
    std::atomic<int> done{0};
    std::mutex m;
    std::vector<std::string> faults;
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4; ++i) {
                const char *why = tls_session(port, t % 2 ? 2 : 3, certs->f("ca.pem"));
                if (why) {
                    std::lock_guard<std::mutex> g(m);
                    faults.push_back("thread " + std::to_string(t) + ": " + why);
                    return;
                }
                done.fetch_add(1);
            }
        });
    for (std::thread &t : threads) t.join();
    for (const std::string &f : faults) ADD_FAILURE() << f;
    EXPECT_EQ(64, done.load());

    // openssl s_client relayed onto a connection whose clear exchange asked
    // for RSA TLS: the handshake verifies, and a whole session goes
    // through it.
    {
        CmdSeqClient c;
        ASSERT_TRUE(c.ConnectAsking(port, 3, 10));
        ASSERT_EQ(3, c.Chosen());
        Relay relay;
        ASSERT_TRUE(relay.start(c.fd()));
        auto *p = new PipeTransport;
        const std::string errors = dir + "/s_client.err";
        ASSERT_TRUE(p->start(
            {"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(relay.port), "-CAfile",
             certs->f("ca.pem"), "-servername", "localhost", "-verify_hostname", "localhost", "-verify_return_error"},
            errors));
        c.UseTransport(p);
        CmdSeqClient::Reply r = c.Login(login());
        EXPECT_TRUE(r.received) << read_file(errors);
        EXPECT_EQ(0, r.sqlcode);
        r = c.Statement("CREATE TABLE t (a INT)");
        EXPECT_EQ(-134, r.sqlcode);
        ASSERT_FALSE(r.params.empty());
        EXPECT_EQ("CREATE TABLE", r.params[0]);
        EXPECT_EQ(0, c.Logout().sqlcode);
        EXPECT_TRUE(c.SeesClose(60000));
        // s_client ends when the server closes (its status says the close
        // came without a closing alert); the certificate verified.
        p->finish(60);
        const std::string said = read_file(errors);
        EXPECT_NE(std::string::npos, said.find("depth=0 CN = localhost\nverify return:1")) << said;
        EXPECT_EQ(std::string::npos, said.find("verify error")) << said;
    }
    kill(s.pid, SIGTERM);
    EXPECT_EQ(0, s.finish());
    EXPECT_NE(std::string::npos, s.text.find("their 0 connections")) << s.text;
    EXPECT_EQ(std::string::npos, s.text.find(kKeyPassword)) << s.text;
}

// A bad handshake and a client that refuses the server's certificate each
// close their own connection; a TLS client in session meanwhile goes on. A
// client that agrees on TLS and then never starts its handshake is dropped
// once a second liveness time (30 s) has passed.
TEST_F(TlsSessions, ABadHandshakeClosesOnlyItsConnection) {
    Server s;
    const uint16_t port = start(s, certs->rsa_level());
    CmdSeqClient stalled;
    ASSERT_TRUE(stalled.ConnectAsking(port, 3, 10, 30));
    CmdSeqClient good;
    ASSERT_TRUE(good.ConnectAsking(port, 3, 10));
    auto *t = new SslTransport;
    good.UseTransport(t);
    ASSERT_TRUE(t->handshake(good.fd(), certs->f("ca.pem")));
    ASSERT_EQ(0, good.Login(login()).sqlcode);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        {
            // Records the TLS layer cannot read.
            CmdSeqClient bad;
            ASSERT_TRUE(bad.ConnectAsking(port, 3, 10));
            const uint8_t junk[] = {0x16, 0x03, 0x01, 0x00, 0x20, 1,  2,  3,  4,  5,  6,  7,  8,
                                    9,    10,   11,   12,   13,   14, 15, 16, 17, 18, 19, 20, 21,
                                    22,   23,   24,   25,   26,   27, 28, 29, 30, 31, 32};
            ASSERT_EQ(ssize_t(sizeof junk), send(bad.fd(), junk, sizeof junk, MSG_NOSIGNAL));
            EXPECT_TRUE(bad.SeesClose(60000));
        }
        {
            // Another CA: our client refuses the certificate.
            CmdSeqClient refusing;
            ASSERT_TRUE(refusing.ConnectAsking(port, 3, 10));
            auto *r = new SslTransport;
            refusing.UseTransport(r);
            EXPECT_FALSE(r->handshake(refusing.fd(), certs->f("other.pem")));
            EXPECT_TRUE(refusing.SeesClose(60000));
        }
        {
            // s_client refuses it too.
            CmdSeqClient c;
            ASSERT_TRUE(c.ConnectAsking(port, 3, 10));
            Relay relay;
            ASSERT_TRUE(relay.start(c.fd()));
            PipeTransport p;
            ASSERT_TRUE(p.start({"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(relay.port),
                                 "-CAfile", certs->f("other.pem"), "-servername", "localhost", "-verify_return_error"},
                                dir + "/refused.err"));
            EXPECT_NE(0, p.finish(60));
        }
        CmdSeqClient::Reply r = good.Statement("SELECT 2");
        ASSERT_TRUE(r.received);
        EXPECT_EQ(-134, r.sqlcode);
    }
    EXPECT_EQ(0, good.Logout().sqlcode);
    EXPECT_TRUE(good.SeesClose(60000));
    EXPECT_TRUE(stalled.SeesClose(180000));
    EXPECT_TRUE(s.wait_for("nothing came from the client for 60 seconds", 60)) << s.text;
    kill(s.pid, SIGTERM);
    EXPECT_EQ(0, s.finish());
    EXPECT_NE(std::string::npos, s.text.find("their 0 connections")) << s.text;
}

// A server that allows only TLS: a clear or simple client is refused by
// its AppConnect status (4: no level of its own, database version above
// 7), or gets the server's TLS kind and cannot talk in the clear; a TDS
// login is refused; the shared-memory link is not started. TLS clients
// are served, and the stop with TLS sessions logged in closes each.
TEST_F(TlsSessions, AServerRequiringTlsRefusesClearClients) {
    Server s;
    const uint16_t port = start(s, certs->rsa_level(), ",SharedMemory");
    EXPECT_NE(std::string::npos, s.text.find("The SharedMemory link offers no TLS and is not started")) << s.text;
    for (uint16_t kind : {0, 1}) {
        SCOPED_TRACE(kind);
        CmdSeqClient c;
        EXPECT_FALSE(c.ConnectAsking(port, kind, 10));
        EXPECT_EQ(4, c.Status());
        EXPECT_TRUE(c.SeesClose(60000));
    }
    {
        // An older client (database version 7) is given the server's RSA
        // TLS; talking on in the clear gets it closed, not served.
        CmdSeqClient c;
        ASSERT_TRUE(c.ConnectAsking(port, 0, 7));
        EXPECT_EQ(3, c.Chosen());
        CmdSeqClient::Reply r = c.Login(login());
        EXPECT_FALSE(r.received && r.sqlcode == 0);
        EXPECT_TRUE(c.SeesClose(60000));
    }
    {
        // A TDS login packet: the connection is closed.
        int fd = socket(AF_INET, SOCK_STREAM, 6);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a)) << (s.pump(2000), s.text);
        std::vector<uint8_t> p(8 + 64, 0);
        p[0] = 2;
        p[1] = 1;
        p[2] = uint8_t(p.size() >> 8);
        p[3] = uint8_t(p.size());
        ASSERT_EQ(ssize_t(p.size()), send(fd, p.data(), p.size(), MSG_NOSIGNAL));
        bool closed = false;
        for (int waited = 0; waited < 600 && !closed; ++waited) {
            pollfd e{fd, POLLIN, 0};
            uint8_t b[512];
            if (poll(&e, 1, 100) == 1) closed = recv(fd, b, sizeof b, 0) <= 0;
        }
        EXPECT_TRUE(closed);
        close(fd);
    }
    const char *why = tls_session(port, 3, certs->f("ca.pem"));
    if (why) s.pump(2000);
    EXPECT_EQ(nullptr, why) << why << "\n" << s.text;
    // The stop with TLS sessions logged in: each sees its connection closed.
    std::vector<std::unique_ptr<CmdSeqClient>> live;
    for (int i = 0; i < 4; ++i) {
        live.emplace_back(new CmdSeqClient);
        ASSERT_TRUE(live.back()->ConnectAsking(port, 3, 10));
        auto *t = new SslTransport;
        live.back()->UseTransport(t);
        ASSERT_TRUE(t->handshake(live.back()->fd(), certs->f("ca.pem")));
        ASSERT_EQ(0, live.back()->Login(login()).sqlcode);
    }
    kill(s.pid, SIGTERM);
    for (auto &c : live) EXPECT_TRUE(c->SeesClose(120000));
    EXPECT_EQ(0, s.finish());
    EXPECT_NE(std::string::npos, s.text.find("their 4 connections")) << s.text;
    EXPECT_NE(std::string::npos, s.text.find("A TDS client was refused: the server requires TLS")) << s.text;
}

// Levels the server cannot use stop its start with status 1 and the reason;
// the certificate password is not printed.
TEST_F(TlsSessions, LevelsTheServerCannotUseStopItsStart) {
    struct Case {
        std::string levels;
        const char *said;
    };
    const std::string missing = dir + "/no-such-certificate.pem";
    const Case cases[] = {
        {"none,scrambled", "The encryption level 'scrambled' is not known"},
        {"tls(tls_type=dsa;certificate=x)", "The encryption level 'dsa' is not known"},
        {"tls(tls_type=rsa;fips=maybe)", "The parameters of the encryption level 'tls' are not valid"},
        {"tls(tls_type=rsa;certificate=" + certs->f("rsa_full.pem") + ";certificate_password=" + kKeyPassword +
             ";no_such_parameter=1)",
         "Invalid crypto option: no_such_parameter"},
        {"tls(tls_type=rsa;certificate=" + missing + ";certificate_password=" + kKeyPassword + ")",
         "Client links could not be started"},
        {"tls(tls_type=rsa;certificate=" + certs->f("rsa_full.pem") + ";certificate_password=wrong)",
         "Client links could not be started"},
        {"tls(tls_type=ecc;certificate=" + certs->f("rsa_full.pem") + ";certificate_password=" + kKeyPassword + ")",
         "Client links could not be started"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.levels);
        Server s;
        const uint16_t port = free_port();
        ASSERT_TRUE(s.start(
            {"-n", "tlsbad" + std::to_string(getpid()), "-ec", k.levels, "-x",
             "tcpip(MyIP=127.0.0.1;ServerPort=" + std::to_string(port) + ";DoBroadcast=off;BroadcastListener=off)",
             database}));
        EXPECT_EQ(1, s.finish());
        EXPECT_NE(std::string::npos, s.text.find(k.said)) << s.text;
        EXPECT_EQ(std::string::npos, s.text.find(kKeyPassword)) << s.text;
        EXPECT_EQ(std::string::npos, s.text.find("Server is running")) << s.text;
    }
}

}  // namespace
