// TLS sessions of ours against the openssl tool over loopback, as client
// (to s_server) and as server (to s_client), with certificate checks; the
// connection's buffering rules without a peer; many connections of ours
// talking to each other on real threads; failed handshakes seen by a writer
// and a reader of one connection at once. Throwaway certificates are made
// with the openssl command in the test's scratch directory.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/crypto/crypto_error.h"
#include "engine/crypto/option_list.h"
#include "engine/crypto/provider_set.h"
#include "engine/crypto/tls_session.h"
#include "tests/engine/crypto/test_util.h"
#include "utils/unix/clock.h"

namespace {

// Drives TLS sessions and connections over real sockets. make_certificates fills g_dir once for
// the suite, and the Tls fixture starts a provider set, an error record and a context for each
// test. A test sets up a session from option text, builds a connection on a socket, stores it in
// Host::conn and then starts the receiving thread, which feeds socket bytes in while the test
// thread reads and writes. The way down is fixed too: stop the host, delete the connection,
// release the session. ORV_TLS_TIMEOUT_PROGRAM selects the silent-peer test in place of the
// others.
const char kKeyPassword[] = "s3cret pass";
// Generous bound for a handshake with a peer under emulation: a hang, not
// a speed check.
const int64_t kPeerLimitMs = 90000;

// Empty until make_certificates runs; SetUp checks that. The shell lines put it in single quotes,
// so it must not contain one.
std::string g_dir;

// True when cmd exits with 0. The outer shell line ends in echo, whose own status says nothing
// about cmd, so the real one travels through the file rc. The parentheses let the redirection
// cover a whole chain of commands. Calls share rc and so must not run at the same time.
bool sh(const std::string &cmd) {
    int st = 0;
    run_command("cd '" + g_dir + "' && (" + cmd + ") >/dev/null 2>&1; echo $? > rc", &st);
    std::string rc = run_command("cat '" + g_dir + "/rc'");
    return rc == "0\n";
}

// Order matters: the CAs come first, then the extension file, then the certificates that use them.
// ca.pem signs the RSA, EC and expired server certificates; ca2.pem signs none of them and serves
// as the CA that does not match. The function returns void because the ASSERT macros leave it with
// a plain return.
void make_certificates() {
    g_dir = scratch_dir("tls");
    ASSERT_TRUE(sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj /CN=TestCA"));
    ASSERT_TRUE(
        sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca2.key -out ca2.pem -days 30 -subj /CN=OtherCA"));
    // Puts localhost into the certificates as a DNS name, which the certificate_name checks
    // compare with.
    ASSERT_TRUE(sh("printf 'subjectAltName=DNS:localhost\\n' > san.ext"));
    // RSA server certificate for localhost, key protected by a password.
    ASSERT_TRUE(sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes-256-cbc -pass 'pass:" +
                   std::string(kKeyPassword) + "' -out srv.key"));
    ASSERT_TRUE(sh("openssl req -new -key srv.key -passin 'pass:" + std::string(kKeyPassword) +
                   "' -subj '/O=Orvane Test/OU=Engine/CN=localhost' -out srv.csr"));
    ASSERT_TRUE(
        sh("openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 10 "
           "-extfile san.ext -out srv.pem"));
    // The certificate option names one file, so certificate and key are joined; the key in it is
    // still encrypted.
    ASSERT_TRUE(sh("cat srv.pem srv.key > srv_full.pem"));
    // s_server is started without a password, so it needs this unencrypted copy of the key.
    ASSERT_TRUE(sh("openssl rsa -in srv.key -passin 'pass:" + std::string(kKeyPassword) + "' -out srv_plain.key"));
    // EC server certificate.
    ASSERT_TRUE(sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key"));
    ASSERT_TRUE(sh("openssl req -new -key ec.key -subj /CN=localhost -out ec.csr"));
    ASSERT_TRUE(
        sh("openssl x509 -req -in ec.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 10 "
           "-extfile san.ext -out ec.pem"));
    ASSERT_TRUE(sh("cat ec.pem ec.key > ec_full.pem"));
    // An expired certificate, signed by the trusted CA.
    ASSERT_TRUE(
        sh("printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=index.txt\\nnew_certs_dir=.\\nserial=serial\\n"
           "default_md=sha256\\npolicy=p\\nunique_subject=no\\ncopy_extensions=copy\\n[p]\\n"
           "commonName=supplied\\n[x]\\nsubjectAltName=DNS:localhost\\n' > ca.cnf && : > index.txt && "
           "echo 01 > serial"));
    // The openssl ca call that follows takes an explicit start and end, both in the past, so the
    // certificate is expired from the moment it is made.
    ASSERT_TRUE(sh("openssl req -newkey rsa:2048 -nodes -keyout old.key -subj /CN=localhost -out old.csr"));
    ASSERT_TRUE(
        sh("openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in old.csr -out old.pem "
           "-startdate 20200101000000Z -enddate 20200201000000Z -extensions x -notext"));
}

// Gives a full path, since the peers and our own sessions do not run inside g_dir the way sh
// commands do.
std::string path(const char *f) { return g_dir + "/" + f; }

// ---- a host: one socket, a receiving thread that pushes into the connection ----

int host_send(void *raw, const void *data, uint32_t n) {
    // raw points to the int that holds the socket; the tests pass the address of Host::fd, so the
    // Host must outlive its connection.
    int fd = *static_cast<int *>(raw);
    size_t done = 0;
    while (done < n) {
        // send may take only part of the data. The loop goes on from done, so the result is either
        // n or -1, not a short count. MSG_NOSIGNAL turns a write to a closed peer into an error
        // instead of a signal.
        ssize_t w = ::send(fd, static_cast<const char *>(data) + done, n - done, MSG_NOSIGNAL);
        if (w <= 0) return -1;
        done += size_t(w);
    }
    return int(done);
}
void host_print(const char *) {}
// Sleeps 1000 microseconds, one millisecond, so that a caller waiting in a loop does not spin.
void host_wait(void *) { usleep(1000); }

// Filled by position, with send first and the wait last; a field inserted into TlsHostOps would
// shift the entries after it.
const TlsHostOps kOps = {host_send, host_print, nullptr, nullptr, nullptr, nullptr, host_wait};

// conn must be set before start_receiving, because the thread uses it without a check. stop must
// run before the object goes away: destroying a std::thread that can still be joined ends the
// program. The thread also holds this, so a started Host must not move.
struct Host {
    int fd = -1;
    TlsConnection *conn = nullptr;
    std::thread receiver;
    void start_receiving() {
        receiver = std::thread([this] {
            char buf[4096];
            for (;;) {
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                // 0 means the peer hung up and a negative value is an error. Both end the loop and
                // mark the connection closed, so a reader waiting for data sees an end.
                if (n <= 0) break;
                conn->push_received(buf, uint32_t(n));
            }
            conn->mark_closed();
        });
    }
    void stop() {
        // shutdown makes the blocked recv return, so the join can finish. The socket is closed
        // only after that; closed earlier, its number could be given to another socket while the
        // thread still reads from it. A second call finds fd at -1 and nothing to join.
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        if (receiver.joinable()) receiver.join();
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Writes, retrying "nothing yet" answers until the limit. Returns the status.
uint32_t write_all(TlsConnection *c, const std::string &s) { return c->write(s.data(), uint32_t(s.size())); }

// Reads until text contains want, the connection fails, or the limit passes.
uint32_t read_until(TlsConnection *c, const std::string &want, std::string *got) {
    const int64_t start = clock_ms();
    for (;;) {
        char buf[256];
        // n goes in as the room in buf and comes back as the number of bytes read, so it is set
        // again for each read.
        uint32_t n = sizeof buf;
        uint32_t st = c->read(buf, &n);
        // Text is added and searched before the status is judged, so bytes that arrive together
        // with a failure still count.
        got->append(buf, n);
        if (got->find(want) != std::string::npos) return 0;
        if (st != TLS_OK && st != TLS_NO_DATA) return st;
        // 999 is this helper's own answer for a passed limit, meant to differ from the statuses
        // the tests expect.
        if (clock_ms() - start > kPeerLimitMs) return 999;
        if (st == TLS_NO_DATA) usleep(2000);
    }
}

// Binds to port 0, which lets the kernel choose, reads the chosen number back and closes the
// socket so that the openssl server can bind it. The port is not reserved after the return.
int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// The server process may not be listening yet, so a refused attempt is repeated every 50 ms. Each
// attempt uses a new socket, as one whose connect failed cannot portably be used again. Returns -1
// when the limit passes.
int connect_loopback(int port) {
    const int64_t start = clock_ms();
    for (;;) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return s;
        ::close(s);
        if (clock_ms() - start > kPeerLimitMs) return -1;
        usleep(50000);
    }
}

// A child running the openssl tool; stdin from a pipe, stdout to a file.
struct Peer {
    pid_t pid = -1;
    int in = -1;
    std::string out_file;
    void spawn(const std::vector<std::string> &args, const std::string &out) {
        out_file = out;
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // From here the child reads its input from the pipe and writes both output streams to
            // the file.
            dup2(p[0], 0);
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(o, 2);
            // If the child kept a copy of the write end, its own standard input would not reach
            // end of file when the parent closes its end.
            close(p[1]);
            std::vector<char *> argv;
            // execvp wants pointers to non-const char. They point into args, which stays alive
            // until the exec replaces the process.
            for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            // Reached only when execvp fails. _exit leaves without running the exit handlers or
            // flushing the buffers inherited from the test process.
            _exit(127);
        }
        close(p[0]);
        in = p[1];
    }
    // Gives what has been written so far; the text is complete only once the child has ended.
    std::string output() { return run_command("cat '" + out_file + "'"); }
    // Can be called again: both fields go to -1, and waitpid collects the child so that no zombie
    // remains. Code that collects the child itself must set pid to -1, or the destructor would
    // signal a number that may belong to another process by then.
    void stop() {
        if (in >= 0) close(in);
        in = -1;
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    ~Peer() { stop(); }
};

// Turns option text into the chain that setup and the connection constructor take. The chain is
// freed with this object, so it has to stay in scope during those calls, and longer when used() is
// asked afterwards.
struct Options {
    OptionListImpl list;
    CryptoOption *chain = nullptr;
    explicit Options(const std::string &text) {
        EXPECT_EQ(list.parse(text.c_str()), 0);
        crypto_option_chain_build(&list, crypto_host_callbacks(), nullptr, &chain);
    }
    ~Options() { crypto_option_chain_free(&chain, crypto_host_callbacks(), nullptr); }
    // Looks at the first option of that name, in any case. An absent name gives false, the same as
    // one that was not used.
    bool used(const char *name) {
        for (CryptoOption *o = chain; o; o = o->next)
            if (strcasecmp(o->name, name) == 0) return o->used != 0;
        return false;
    }
};

class Tls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A write to the input pipe of a peer that has already exited would otherwise end the
        // whole test program.
        signal(SIGPIPE, SIG_IGN);
        make_certificates();
    }
    static void TearDownTestSuite() { run_command("rm -rf '" + g_dir + "'"); }
    void SetUp() override {
        // An empty g_dir means the suite set-up did not get as far as making its directory, so no
        // test could find its certificates.
        ASSERT_FALSE(g_dir.empty());
        // err is initialised before start receives it and is released again in TearDown.
        crypto_error_init(&err);
        ASSERT_EQ(set.start(false, "OV Server", nullptr, &err), 0);
        ctx = tls_context_init(nullptr, &msgs, 0);
    }
    void TearDown() override {
        tls_context_destroy(ctx);
        crypto_error_free_messages(&err);
    }
    // A client session of kind; status of its set-up.
    uint32_t client_session(TlsSession **s, int kind, const std::string &options) {
        *s = new TlsSession(&set, kind, TLS_ROLE_CLIENT);
        // The options live only until setup returns, so the session cannot lean on this chain
        // later.
        Options o(options);
        return (*s)->setup(&kOps, ctx, nullptr, o.chain);
    }
    // Runs our client against s_server with the server's cert and key files.
    // Returns the status of the first failing step, 0 when the reversed echo came.
    uint32_t talk_to_s_server(int kind, const char *cert, const char *key, const std::string &conn_options,
                              std::string *error_text) {
        int port = free_port();
        Peer server;
        // With -rev the server sends each line back reversed, so "dlrow olleh" shows that data
        // passed correctly in both directions.
        server.spawn({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", path(cert),
                      "-key", path(key), "-rev", "-quiet"},
                     path("s_server.out"));
        TlsSession *session = nullptr;
        // The session gets no options here. Trusted certificates and the expected name come with
        // conn_options, through the connection constructor below, so this helper tests the options
        // of a connection.
        uint32_t st = client_session(&session, kind, "");
        EXPECT_EQ(st, 0u) << tls_context_text(ctx);
        // The Peer destructor stops the server on this early return.
        if (st) {
            session->release();
            return st;
        }
        Host host;
        host.fd = connect_loopback(port);
        EXPECT_GE(host.fd, 0);
        Options o(conn_options);
        TlsContext *cc = tls_context_init(&host, &msgs, 0);
        auto *conn = new TlsConnection(&host.fd, &set, session, cc, o.chain);
        EXPECT_TRUE(conn->constructed());
        host.conn = conn;
        host.start_receiving();
        // The first write drives the handshake, so a refused certificate shows up as the status of
        // this call and the read is skipped.
        st = write_all(conn, "hello world\n");
        std::string got;
        if (st == 0) st = read_until(conn, "dlrow olleh", &got);
        // Copied now, because the text must be taken before the connection is deleted. On success
        // *error_text is left as it was.
        if (st) *error_text = conn->error_text();
        // The receiving thread uses conn, so it has to be joined before the delete.
        host.stop();
        delete conn;
        session->release();
        server.stop();
        return st;
    }

    // Our RSA server with the test certificate, and our client trusting the
    // CA file `trusted` (its status record in *client_ctx), for connections
    // of our own talking to each other: false when a set-up failed.
    bool own_sessions(TlsSession **server, TlsSession **client, TlsContext **client_ctx, const char *trusted) {
        *server = new TlsSession(&set, TLS_KIND_RSA, TLS_ROLE_SERVER);
        Options so("certificate=" + path("srv_full.pem") + ";certificate_password=" + kKeyPassword);
        *client = new TlsSession(&set, TLS_KIND_RSA, TLS_ROLE_CLIENT);
        Options co("trusted_certificates=" + path(trusted) + ";certificate_name=localhost");
        *client_ctx = tls_context_init(nullptr, &msgs, 0);
        // The client is not set up when the server's set-up fails. Both chains stay alive until
        // both calls are done. The caller releases the two sessions and destroys *client_ctx.
        return (*server)->setup(&kOps, ctx, nullptr, so.chain) == 0 &&
               (*client)->setup(&kOps, *client_ctx, nullptr, co.chain) == 0;
    }

    CryptoProviderSet set{false};
    CryptoError err;
    // Contexts are given the address of msgs, so it is a member and lasts as long as the test.
    FileMessages msgs;
    TlsContext *ctx = nullptr;
};

#ifndef ORV_TLS_TIMEOUT_PROGRAM
// The RSA and the EC pair take the same path through talk_to_s_server; the session kind has to
// match the type of the server's key.
TEST_F(Tls, ClientTalksToOpensslServer) {
    std::string why;
    EXPECT_EQ(talk_to_s_server(TLS_KIND_RSA, "srv.pem", "srv_plain.key",
                               "trusted_certificates=" + path("ca.pem") + ";certificate_name=localhost", &why),
              0u)
        << why;
    EXPECT_EQ(talk_to_s_server(TLS_KIND_ECC, "ec.pem", "ec.key",
                               "trusted_certificates=" + path("ca.pem") + ";certificate_name=localhost", &why),
              0u)
        << why;
}

// text is the expected start of the error text, not the whole of it, so details after the colon
// may vary.
struct RefusalCase {
    const char *what;
    const char *cert;
    const char *key;
    std::string options;
    uint32_t status;
    const char *text;
};

// A wrong name gives 20, a passed validity period 19 and an issuer that is not trusted 14. The
// expired certificate is signed by the trusted CA and names localhost, so its dates are the one
// thing wrong with it.
TEST_F(Tls, ClientRefusesBadServerCertificates) {
    const RefusalCase cases[] = {
        {"wrong name", "srv.pem", "srv_plain.key",
         "trusted_certificates=" + path("ca.pem") + ";certificate_name=db.example.org", 20,
         "The peer certificate does not name the expected host"},
        {"expired", "old.pem", "old.key", "trusted_certificates=" + path("ca.pem") + ";certificate_name=localhost", 19,
         "The certificate has expired or is not valid yet"},
        {"untrusted issuer", "srv.pem", "srv_plain.key",
         "trusted_certificates=" + path("ca2.pem") + ";certificate_name=localhost", 14,
         "TLS certificate check failed:"},
        {"no trusted certificates: the system store does not know the test CA", "srv.pem", "srv_plain.key",
         "certificate_name=localhost", 14, "TLS certificate check failed:"},
        {"company differs", "srv.pem", "srv_plain.key",
         "trusted_certificates=" + path("ca.pem") + ";certificate_name=localhost", 0, ""},
    };
    for (const auto &c : cases) {
        std::string why;
        uint32_t st = talk_to_s_server(TLS_KIND_RSA, c.cert, c.key, c.options, &why);
        EXPECT_EQ(st, c.status) << c.what << ": " << why;
        // why stays empty on success. An empty expected text compares nothing, which leaves the
        // status as the only check of that row.
        EXPECT_EQ(why.substr(0, std::strlen(c.text)), c.text) << c.what;
    }
}

// certificate_company and certificate_unit are compared with the O and OU fields of the subject in
// srv.pem. Here the options go to the session set-up and the connection gets none, the opposite of
// talk_to_s_server.
TEST_F(Tls, ClientChecksCompanyAndUnit) {
    struct {
        const char *opts;
        uint32_t status;
    } cases[] = {
        {"certificate_company=Orvane Test;certificate_unit=Engine", 0},
        {"certificate_company=Someone Else", 14},
        {"certificate_unit=Sales", 14},
    };
    for (const auto &c : cases) {
        int port = free_port();
        Peer server;
        server.spawn({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", path("srv.pem"),
                      "-key", path("srv_plain.key"), "-rev", "-quiet"},
                     path("s_server.out"));
        TlsSession *session = nullptr;
        ASSERT_EQ(
            client_session(&session, TLS_KIND_RSA,
                           std::string(c.opts) + ";certificate_name=localhost;trusted_certificates=" + path("ca.pem")),
            0u);
        Host host;
        host.fd = connect_loopback(port);
        auto *conn = new TlsConnection(&host.fd, &set, session, tls_context_init(&host, &msgs, 0), nullptr);
        host.conn = conn;
        host.start_receiving();
        uint32_t st = write_all(conn, "abc\n");
        std::string got;
        // Reads only after a good write, so st keeps the first failure.
        if (st == 0) st = read_until(conn, "cba", &got);
        EXPECT_EQ(st, c.status) << c.opts << ": " << conn->error_text();
        host.stop();
        delete conn;
        session->release();
    }
}

// Our server: accepts one connection from s_client, reads a line, answers.
struct ServerRun {
    // write_status keeps its 0 when the read failed and no write was tried, so read_status has to
    // be checked as well.
    uint32_t early_write = 0, read_status = 0, write_status = 0;
    std::string received, client_output;
};

ServerRun serve_one(CryptoProviderSet *set, const CryptoMessageSource *msgs, TlsSession *session,
                    const std::vector<std::string> &client_args) {
    ServerRun r;
    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(ls, reinterpret_cast<sockaddr *>(&a), &len);
    ::listen(ls, 1);
    // The socket is already listening when the client starts, so the client can connect at once
    // without a retry; the port is the one the kernel chose.
    std::vector<std::string> args = {"openssl", "s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(ntohs(a.sin_port))};
    args.insert(args.end(), client_args.begin(), client_args.end());
    Peer client;
    client.spawn(args, path("s_client.out"));
    Host host;
    host.fd = ::accept(ls, nullptr, nullptr);
    ::close(ls);
    auto *conn = new TlsConnection(&host.fd, set, session, tls_context_init(&host, msgs, 0), nullptr);
    EXPECT_TRUE(conn->constructed());
    host.conn = conn;
    // A server may not write before the handshake. The call comes before start_receiving, so no
    // byte from the client can have reached the connection and the answer does not depend on
    // timing.
    r.early_write = write_all(conn, "too early");
    host.start_receiving();
    // s_client sends its line once the handshake is done.
    EXPECT_EQ(::write(client.in, "ping from peer\n", 15), 15);
    r.read_status = read_until(conn, "ping from peer\n", &r.received);
    if (r.read_status == 0) r.write_status = write_all(conn, "pong from engine\n");
    // Hanging up is what makes s_client end, so it comes before the wait below.
    host.stop();
    delete conn;
    if (client.in >= 0) close(client.in);
    client.in = -1;
    // s_client ends when we hang up; a peer that does not is stopped.
    const int64_t wait_start = clock_ms();
    // With WNOHANG the call returns 0 while the child still runs, which lets the loop watch the
    // limit.
    while (waitpid(client.pid, nullptr, WNOHANG) == 0) {
        if (clock_ms() - wait_start > kPeerLimitMs) {
            kill(client.pid, SIGTERM);
            waitpid(client.pid, nullptr, 0);
            break;
        }
        usleep(10000);
    }
    // The child has been collected, so the destructor must not signal this number again.
    client.pid = -1;
    // Read after the client has ended, when its output file is complete.
    r.client_output = client.output();
    return r;
}

TEST_F(Tls, ServerTalksToOpensslClient) {
    struct {
        int kind;
        std::string options;
    } cases[] = {
        {TLS_KIND_RSA, "certificate=" + path("srv_full.pem") + ";certificate_password=" + kKeyPassword},
        {TLS_KIND_ECC, "certificate=" + path("ec_full.pem")},
    };
    for (const auto &c : cases) {
        auto *session = new TlsSession(&set, c.kind, TLS_ROLE_SERVER);
        Options o(c.options);
        ASSERT_EQ(session->setup(&kOps, ctx, nullptr, o.chain), 0u) << tls_context_text(ctx);
        // The module's used marks must be visible in the chain the caller passed in.
        EXPECT_TRUE(o.used("certificate"));
        // With -verify_return_error the client breaks off when the chain or the name does not
        // check out, so the answer showing up in its output also means that it accepted our
        // certificate.
        ServerRun r =
            serve_one(&set, &msgs, session,
                      {"-CAfile", path("ca.pem"), "-verify_hostname", "localhost", "-verify_return_error", "-quiet"});
        EXPECT_EQ(r.early_write, uint32_t(TLS_EARLY_WRITE));
        EXPECT_EQ(r.read_status, 0u);
        EXPECT_EQ(r.write_status, 0u);
        EXPECT_NE(r.client_output.find("pong from engine"), std::string::npos) << r.client_output;
        session->release();
    }
}

// A certificate that is absent, cannot be opened, does not match the kind or has the wrong
// password gives 6. The refused FIPS kind gives 21, and fips=yes with the EC file gives 23.
TEST_F(Tls, ServerSetupRefusals) {
    struct {
        int kind;
        std::string options;
        uint32_t status;
    } cases[] = {
        {TLS_KIND_RSA, "", 6},  // no certificate
        {TLS_KIND_RSA, "certificate=" + path("srv_full.pem") + ";certificate_password=wrong", 6},
        {TLS_KIND_RSA, "certificate=" + path("nonexistent.pem"), 6},
        {TLS_KIND_RSA, "certificate=" + path("ec_full.pem"), 6},  // EC key for the RSA module
        {TLS_KIND_ECC, "certificate=" + path("srv_full.pem") + ";certificate_password=" + kKeyPassword, 6},
        {TLS_KIND_RSA_FIPS, "certificate=" + path("srv_full.pem"), 21},  // refused by the factory
        {TLS_KIND_RSA, "fips=yes;certificate=" + path("ec_full.pem"), 23},
    };
    for (const auto &c : cases) {
        auto *session = new TlsSession(&set, c.kind, TLS_ROLE_SERVER);
        Options o(c.options);
        EXPECT_EQ(session->setup(&kOps, ctx, nullptr, o.chain), c.status) << c.options;
        // The context is shared by the rows, so the text is copied right after the set-up it
        // belongs to.
        std::string text = tls_context_text(ctx);
        // The password never shows in what is reported.
        EXPECT_EQ(text.find(kKeyPassword), std::string::npos) << text;
        // "wrong" is the password of the second row, but it is searched for in every row. A
        // message text containing that word would fail here too.
        EXPECT_EQ(text.find("wrong"), std::string::npos) << text;
        session->release();
    }
}

// ---- connection rules without a peer ----

int g_send_answer = 0;
// Ignores the data and reports whatever count the test has chosen, so short and empty sends can be
// produced at will.
int fixed_send(void *, const void *, uint32_t) { return g_send_answer; }

// Uses the raw calls directly, with no socket and no receiving thread, so each step has one exact
// outcome.
TEST_F(Tls, ConnectionBufferingRules) {
    auto *session = new TlsSession(&set, TLS_KIND_RSA, TLS_ROLE_SERVER);
    Options o("certificate=" + path("srv_full.pem") + ";certificate_password=" + kKeyPassword);
    TlsHostOps ops = kOps;
    // The set-up is given the address of this copy, which therefore has to outlive the session.
    ops.send = fixed_send;
    ASSERT_EQ(session->setup(&ops, ctx, nullptr, o.chain), 0u);
    auto *conn = new TlsConnection(nullptr, &set, session, tls_context_init(nullptr, &msgs, 0), nullptr);
    ASSERT_TRUE(conn->constructed());
    EXPECT_EQ(conn->push_received("abc", 3), 0u);
    char buf[8];
    uint32_t count = 0;
    EXPECT_EQ(conn->raw_read(buf, 5, &count), OVCI_IO_AGAIN);  // 3 of 5: nothing taken
    EXPECT_EQ(conn->buffered(), 3u);
    EXPECT_EQ(conn->push_received("defg", 4), 0u);
    EXPECT_EQ(conn->raw_read(buf, 5, &count), OVCI_IO_DONE);  // across two nodes, in order
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(std::string(buf, 5), "abcde");
    // 3 + 4 bytes came in and 5 were taken, so the second node is left partly read with "fg".
    EXPECT_EQ(conn->buffered(), 2u);
    g_send_answer = 3;
    EXPECT_EQ(conn->raw_write("12345", 5), 1);  // fewer bytes than asked
    g_send_answer = 0;
    EXPECT_EQ(conn->raw_write("", 0), 1);  // 0 never counts as sent
    g_send_answer = 5;
    EXPECT_EQ(conn->raw_write("12345", 5), 0);
    EXPECT_EQ(conn->write("x", 1), uint32_t(TLS_EARLY_WRITE));
    conn->mark_closed();
    // Data pushed after the close is refused and not stored; the count of 2 below still belongs to
    // "fg".
    EXPECT_EQ(conn->push_received("zz", 2), uint32_t(TLS_CLOSED));
    EXPECT_EQ(conn->buffered(), 2u);
    // What arrived before the close is still handed out; then the close shows.
    EXPECT_EQ(conn->raw_read(buf, 2, &count), OVCI_IO_DONE);
    EXPECT_EQ(std::string(buf, 2), "fg");
    EXPECT_EQ(conn->raw_read(buf, 1, &count), OVCI_IO_AGAIN);
    EXPECT_EQ(std::string(conn->error_text()), "The TLS connection is closed");
    // n goes in as 8 and must come back as 0, so a caller that appends n bytes adds nothing after
    // a close.
    uint32_t n = sizeof buf;
    EXPECT_EQ(conn->read(buf, &n), uint32_t(TLS_CLOSED));
    EXPECT_EQ(n, 0u);
    char small[4];
    // A null buffer is refused, while a size of 0 with a real buffer counts as success. With 4
    // bytes the text is cut to "The" and its terminating zero.
    EXPECT_FALSE(conn->copy_error_text(nullptr, 5));
    EXPECT_TRUE(conn->copy_error_text(small, 0));
    EXPECT_TRUE(conn->copy_error_text(small, sizeof small));
    EXPECT_STREQ(small, "The");
    delete conn;
    session->release();
}

// ---- the old option names of earlier module versions ----

TEST_F(Tls, OldModuleVersionsGetOldOptionNames) {
    // The module that renames the option finds the CA and connects. The other does not know
    // trusted_roots, so it has no trusted CA and the check fails with 14.
    struct {
        const char *file;
        uint32_t status;
        bool marked;
    } cases[] = {
        {"libovcistub_oldnames.so", 0, true},  // {1,2,0,5}: trusted_roots arrives as trusted_root_file
        {"libovcistub_v1301.so", 14, false},   // {1,3,0,1}: passed unchanged, unknown to the module
    };
    for (const auto &c : cases) {
        const char *b = std::getenv("ORV_BINARY_DIR");
        // A provider set of its own, since dll_name is read by start and the fixture's set has
        // already been started without it.
        CryptoProviderSet stub(true);
        Options start("dll_name=" + std::string(b ? b : ".") + "/testlib/" + c.file);
        ASSERT_EQ(stub.start(false, "OV Server", start.chain, &err), 0);
        int port = free_port();
        Peer server;
        server.spawn({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", path("srv.pem"),
                      "-key", path("srv_plain.key"), "-rev", "-quiet"},
                     path("s_server.out"));
        auto *session = new TlsSession(&stub, TLS_KIND_RSA, TLS_ROLE_CLIENT);
        ASSERT_EQ(session->setup(&kOps, ctx, nullptr, nullptr), 0u) << tls_context_text(ctx);
        Host host;
        host.fd = connect_loopback(port);
        // The options are given to the connection, not to the session, so it is the connection
        // constructor that has to rename them.
        Options o("trusted_roots=" + path("ca.pem") + ";certificate_name=localhost");
        auto *conn = new TlsConnection(&host.fd, &stub, session, tls_context_init(&host, &msgs, 0), o.chain);
        ASSERT_TRUE(conn->constructed()) << conn->error_text();
        // The mark is expected on the name the caller wrote, even though the module was given
        // another one. It can be read as soon as the constructor returns, before any handshake.
        EXPECT_EQ(o.used("trusted_roots"), c.marked) << c.file;
        host.conn = conn;
        host.start_receiving();
        uint32_t st = write_all(conn, "hello world\n");
        std::string got;
        if (st == 0) st = read_until(conn, "dlrow olleh", &got);
        EXPECT_EQ(st, c.status) << c.file << ": " << conn->error_text();
        host.stop();
        delete conn;
        session->release();
    }
}

// The same renaming on the server side, through the session set-up. A server without a certificate
// is refused with 6, so status 0 means the identity file was found under its other name.
TEST_F(Tls, OldModuleVersionsGetOldIdentityNames) {
    const char *b = std::getenv("ORV_BINARY_DIR");
    CryptoProviderSet stub(true);
    Options start("dll_name=" + std::string(b ? b : ".") + "/testlib/libovcistub_oldnames.so");
    ASSERT_EQ(stub.start(false, "OV Server", start.chain, &err), 0);
    auto *session = new TlsSession(&stub, TLS_KIND_RSA, TLS_ROLE_SERVER);
    Options o("identity=" + path("srv_full.pem") + ";identity_password=" + kKeyPassword + ";other=1");
    EXPECT_EQ(session->setup(&kOps, ctx, nullptr, o.chain), 0u) << tls_context_text(ctx);
    EXPECT_TRUE(o.used("identity"));
    EXPECT_TRUE(o.used("identity_password"));
    // An option the module does not know leaves the set-up successful and stays unmarked.
    EXPECT_FALSE(o.used("other"));
    session->release();
}

// ---- our own client and server on real threads, many at once ----

TEST_F(Tls, ManyConnectionsOnThreads) {
    // Each session is shared by six connections on different threads, so this also exercises their
    // use from several threads at once.
    TlsSession *server, *client;
    TlsContext *cctx;
    ASSERT_TRUE(own_sessions(&server, &client, &cctx, "ca.pem"));
    const int pairs = 6, rounds = 20;
    std::vector<std::thread> threads;
    // Sized before the threads start. Each thread writes its own element and the vector does not
    // grow, so no lock is needed.
    std::vector<int> failures(pairs * 2, 0);
    for (int p = 0; p < pairs; ++p) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        for (int side = 0; side < 2; ++side) {
            // p, side and the socket are copied because they change or go out of scope with the
            // loop. The rest is taken by reference and lives until the joins below.
            threads.emplace_back([&, p, side, fd = sv[side]] {
                Host host;
                host.fd = fd;
                TlsSession *s = side == 0 ? server : client;
                auto *conn = new TlsConnection(&host.fd, &set, s, tls_context_init(&host, &msgs, 0), nullptr);
                host.conn = conn;
                host.start_receiving();
                // Side 0 of pair 3 uses element 6 and side 1 uses element 7.
                int &bad = failures[size_t(p * 2 + side)];
                for (int r = 0; r < rounds && !bad; ++r) {
                    std::string msg = "pair " + std::to_string(p) + " round " + std::to_string(r) + "\n";
                    std::string got;
                    uint32_t st;
                    // The client speaks first, as its write drives the handshake; a server that
                    // wrote first would get TLS_EARLY_WRITE. The text carries pair and round, so
                    // an answer from another connection or an earlier round does not match.
                    if (side == 1) {
                        if ((st = write_all(conn, msg)) != 0 || (st = read_until(conn, "ok " + msg, &got)) != 0)
                            bad = int(st);
                    } else {
                        if ((st = read_until(conn, msg, &got)) != 0 || (st = write_all(conn, "ok " + msg)) != 0)
                            bad = int(st);
                    }
                    if (bad) fprintf(stderr, "side %d round %d: %s\n", side, r, conn->error_text());
                }
                host.stop();
                delete conn;
            });
        }
    }
    for (auto &t : threads) t.join();
    for (int i = 0; i < pairs * 2; ++i) EXPECT_EQ(failures[size_t(i)], 0) << "connection " << i;
    // Released only after the joins, when the connections that use the sessions are gone.
    tls_context_destroy(cctx);
    client->release();
    server->release();
}

// A client whose handshake fails while one thread writes through it (the
// write drives the handshake) and another pushes what arrives and reads
// what it can, the way a link's socket service does: both see the failure
// at once, each takes the reason, and the reason stays readable. Many
// connections at once, on real threads.
TEST_F(Tls, FailedHandshakeSeenByWriterAndReaderAtOnce) {
    // The client trusts another CA than the one that signed the server's.
    TlsSession *server, *client;
    TlsContext *cctx;
    ASSERT_TRUE(own_sessions(&server, &client, &cctx, "ca2.pem"));
    const int pairs = 4, rounds = 40;
    std::vector<std::thread> threads;
    // One text per pair, empty while things go well. The first fault ends the rounds of its pair,
    // so it is not overwritten.
    std::vector<std::string> faults(pairs);
    for (int p = 0; p < pairs; ++p) {
        threads.emplace_back([&, p] {
            for (int r = 0; r < rounds && faults[size_t(p)].empty(); ++r) {
                int sv[2];
                if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return void(faults[size_t(p)] = "socketpair");
                Host ours, theirs;
                ours.fd = sv[0];
                theirs.fd = sv[1];
                auto *peer = new TlsConnection(&theirs.fd, &set, server, tls_context_init(&theirs, &msgs, 0), nullptr);
                theirs.conn = peer;
                theirs.start_receiving();
                // Waits for a text that does not come; the reads carry the server's half of the
                // handshake until it fails. The shutdown then ends any recv still waiting on
                // either end.
                std::thread peer_side([&] {
                    std::string got;
                    read_until(peer, "never", &got);
                    ::shutdown(theirs.fd, SHUT_RDWR);
                });
                auto *conn = new TlsConnection(&ours.fd, &set, client, tls_context_init(&ours, &msgs, 0), nullptr);
                uint32_t read_status = 0;
                std::string read_text;
                // Takes the place of Host::start_receiving, because this thread must also read
                // from the connection while the main one is inside write.
                std::thread reader([&] {
                    char buf[4096];
                    for (;;) {
                        ssize_t n = ::recv(ours.fd, buf, sizeof buf, 0);
                        if (n <= 0) break;
                        if (conn->push_received(buf, uint32_t(n)) != 0) break;
                        uint32_t st;
                        // Drains what can be read after each push. TLS_NO_DATA just means more
                        // bytes are needed; another status is the failure this test is after.
                        do {
                            char out[512];
                            uint32_t got = sizeof out;
                            st = conn->read_available(out, &got);
                        } while (st == TLS_OK);
                        if (st != TLS_NO_DATA) {
                            // The text is copied into a buffer of this thread, since the writer
                            // may be taking the same reason at that moment.
                            read_status = st;
                            char text[1024];
                            conn->copy_error_text(text, sizeof text);
                            read_text = text;
                            conn->mark_closed();
                            ::shutdown(ours.fd, SHUT_RDWR);
                            break;
                        }
                    }
                    // Covers the exits where recv ended or the push was refused, so a writer still
                    // waiting for the handshake sees the close.
                    conn->mark_closed();
                });
                uint32_t write_status = write_all(conn, "hello\n");
                // read_status and read_text are written by the reader thread without a lock, so
                // they may be looked at only after this join. Both threads also use connections
                // that are deleted below.
                reader.join();
                peer_side.join();
                const std::string text = conn->error_text(), reason = "TLS certificate check failed:";
                const std::string at = "round " + std::to_string(r) + ": ";
                // The write must fail, and the connection must still give the certificate reason
                // after both threads have seen the failure. The reader's text counts only if it
                // saw a failure of its own; when the writer is first, the reader may see no error
                // or just TLS_CLOSED.
                if (write_status == 0)
                    faults[size_t(p)] = at + "the write went through";
                else if (text.compare(0, reason.size(), reason) != 0)
                    faults[size_t(p)] = at + "the reason became '" + text + "'";
                else if (read_status != 0 && read_status != TLS_CLOSED &&
                         read_text.compare(0, reason.size(), reason) != 0)
                    faults[size_t(p)] = at + "the reader read '" + read_text + "'";
                // No receiver was started on ours, so this only closes the socket, while theirs
                // also joins its thread. Both come before the deletes.
                ours.stop();
                theirs.stop();
                delete conn;
                delete peer;
            }
        });
    }
    for (auto &t : threads) t.join();
    for (int p = 0; p < pairs; ++p) EXPECT_EQ(faults[size_t(p)], "") << "pair " << p;
    tls_context_destroy(cctx);
    client->release();
    server->release();
}

#endif

#ifdef ORV_TLS_TIMEOUT_PROGRAM
// A peer that accepts and never answers: the handshake gives up after the
// wait limit with "nothing exchanged".
TEST_F(Tls, SilentPeerTimesOut) {
    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(ls, reinterpret_cast<sockaddr *>(&a), &len);
    ::listen(ls, 1);
    TlsSession *session = nullptr;
    ASSERT_EQ(client_session(&session, TLS_KIND_RSA, "trusted_certificates=" + path("ca.pem")), 0u);
    Host host;
    host.fd = connect_loopback(ntohs(a.sin_port));
    // Accepted and then left alone: the connection stands, so the client's bytes are taken, but no
    // answer comes back.
    int peer = ::accept(ls, nullptr, nullptr);
    auto *conn = new TlsConnection(&host.fd, &set, session, tls_context_init(&host, &msgs, 0), nullptr);
    host.conn = conn;
    host.start_receiving();
    const int64_t start = clock_ms();
    // One byte is enough to start the handshake, and the call blocks until the wait limit is
    // reached.
    EXPECT_EQ(write_all(conn, "x"), uint32_t(TLS_TIMEOUT));
    // Shows that the status came from waiting and not from an early failure. There is no upper
    // bound, so a slow machine does not fail the test.
    EXPECT_GE(clock_ms() - start, kTlsWaitLimitMs);
    host.stop();
    delete conn;
    session->release();
    ::close(peer);
    ::close(ls);
}

#endif

}  // namespace
