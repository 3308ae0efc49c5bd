// TDS against the real peers: the server program runs as a child with a
// TCP/IP link on the loopback, FreeTDS's tsql and bsqldb log in at TDS 5.0
// and 4.2 and jTDS at 5.0 (right and wrong passwords) and get the server's
// errors with their numbers; a relay between them and the server checks
// their logins and the capability exchange on the wire; a client of our own
// over a plain socket checks the reply
// bytes (LOGINACK, EED with SQLCODE, SQLSTATE and text, DONE), attentions,
// a table of malformed packets, and a client killed by SIGKILL mid-request
// on a server with one worker. Every wait is bounded; nothing asserts speed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/tds/tds_wire.h"
#include "tests/support/server_child.h"
#include "tests/support/test_files.h"

namespace {

const char kPassword[] = "Tr0ub4dor&3 tds";

using namespace server_child;

// A TDS client of our own over a plain socket.
struct RawClient {
    int fd = -1;
    ~RawClient() { Close(); }
    void Close() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    bool Connect(uint16_t port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    bool SendAll(const uint8_t *p, size_t n) {
        while (n > 0) {
            ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= size_t(w);
        }
        return true;
    }
    // One client message in packets of at most `size` body bytes; the last
    // packet carries the end mark unless `last` is false.
    bool Send(uint8_t type, const Bytes &body, size_t size = 504, bool last = true) {
        size_t at = 0;
        do {
            size_t n = body.size() - at < size ? body.size() - at : size;
            bool end = at + n >= body.size();
            Bytes p = {type, uint8_t(end && last ? 1 : 0), uint8_t((n + 8) >> 8), uint8_t(n + 8), 0, 0, 0, 0};
            p.insert(p.end(), body.begin() + at, body.begin() + at + n);
            if (!SendAll(p.data(), p.size())) return false;
            at += n;
        } while (at < body.size());
        return true;
    }
    bool ReadExactly(uint8_t *p, size_t n, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (n > 0) {
            int left = int(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0) return false;
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, left) != 1) return false;
            ssize_t r = recv(fd, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }
    // The body of one reply: its packets up to the one with the end mark.
    // False when the connection closed or nothing came in time.
    bool Reply(Bytes *out, int ms = 120000) {
        out->clear();
        for (;;) {
            uint8_t h[8];
            if (!ReadExactly(h, 8, ms)) return false;
            if (h[0] != 4) return false;
            size_t n = size_t(h[2] << 8 | h[3]);
            if (n < 8) return false;
            Bytes body(n - 8);
            if (!body.empty() && !ReadExactly(body.data(), body.size(), ms)) return false;
            out->insert(out->end(), body.begin(), body.end());
            if (h[1] & 1) return true;
        }
    }
    // Whether the server closes the connection (end of stream) in time.
    bool SeesClose(int ms = 120000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int left = int(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0) return false;
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, left) != 1) return false;
            uint8_t b[512];
            ssize_t r = recv(fd, b, sizeof b, 0);
            if (r <= 0) return true;
        }
    }
    // A 5.0 login with the capability token; the reply's tokens.
    std::vector<Token> LogIn(const std::string &password, const std::string &database = "demo") {
        Login l;
        l.password = password;
        l.server = database;
        Bytes reply;
        if (!Send(2, l.Record() + client_capability(), 504) || !Reply(&reply)) return {};
        return tokens_of(reply);
    }
    std::vector<Token> Language(const std::string &text) {
        Bytes reply;
        if (!Send(1, text_bytes(text)) || !Reply(&reply)) return {};
        return tokens_of(reply);
    }
};

// A relay on the loopback between one client and the server that keeps
// what each side sent: the real clients' packets and the server's replies
// to them, byte for byte.
struct Relay {
    int listener = -1;
    uint16_t port = 0;
    std::thread thread;
    std::mutex lock;
    Bytes up, down;  // client to server, server to client

    bool Start(uint16_t target) {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener, 4) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&a), &n) != 0)
            return false;
        port = ntohs(a.sin_port);
        thread = std::thread([this, target] { Run(target); });
        return true;
    }
    void Run(uint16_t target) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 120000) != 1) return;
        int client = accept(listener, nullptr, nullptr);
        RawClient server;
        if (client < 0 || !server.Connect(target)) {
            if (client >= 0) close(client);
            return;
        }
        int fds[2] = {client, server.fd};
        for (bool open = true; open;) {
            pollfd f[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
            if (poll(f, 2, 120000) <= 0) break;
            for (int i = 0; i < 2 && open; ++i) {
                if (!(f[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                uint8_t b[4096];
                ssize_t r = recv(fds[i], b, sizeof b, 0);
                if (r <= 0 || send(fds[1 - i], b, size_t(r), MSG_NOSIGNAL) != r) {
                    open = false;
                    break;
                }
                std::lock_guard<std::mutex> g(lock);
                Bytes &to = i == 0 ? up : down;
                to.insert(to.end(), b, b + r);
            }
        }
        close(client);
    }
    void Finish() {
        if (thread.joinable()) thread.join();
        if (listener >= 0) close(listener);
        listener = -1;
    }
    ~Relay() { Finish(); }
};

// The messages of one direction of a TDS connection: (type, the bodies of
// its packets joined).
std::vector<std::pair<uint8_t, Bytes>> messages_of(const Bytes &stream) {
    std::vector<std::pair<uint8_t, Bytes>> out;
    Bytes body;
    for (size_t at = 0; at + 8 <= stream.size();) {
        size_t n = size_t(stream[at + 2] << 8 | stream[at + 3]);
        if (n < 8 || at + n > stream.size()) break;
        body.insert(body.end(), stream.begin() + long(at) + 8, stream.begin() + long(at + n));
        if (stream[at + 1] & 1) {
            out.emplace_back(stream[at], body);
            body.clear();
        }
        at += n;
    }
    return out;
}

class TdsPeers : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        dir = make_scratch_dir("tdspeer");
        ASSERT_FALSE(dir.empty());
        const std::string pw = dir + "/dba-password";
        write_file(pw, std::string(kPassword) + "\n");
        chmod(pw.c_str(), 0600);
        database = dir + "/demo.odb";
        ASSERT_EQ(0, run_program({binary_dir() + "/bin/orvmkdb", "--dba-password-file", pw, database}));
        ASSERT_EQ(0, access("/usr/bin/tsql", X_OK))
            << "FreeTDS (freetds-bin) is not installed: scripts/install-deps.sh";
    }
    uint16_t start(Server &s, const std::vector<std::string> &extra = {}) {
        uint16_t port = free_port();
        std::vector<std::string> args = {
            "-n", "tds" + std::to_string(getpid()), "-x",
            "tcpip(MyIP=127.0.0.1;ServerPort=" + std::to_string(port) + ";DoBroadcast=off;BroadcastListener=off)"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(database);
        EXPECT_TRUE(s.start(args));
        EXPECT_TRUE(s.wait_for("Server is running")) << s.text;
        // FreeTDS finds the server by the section named after the database.
        write_file(dir + "/freetds.conf", "[demo]\n\thost = 127.0.0.1\n\tport = " + std::to_string(port) +
                                              "\n\tconnect timeout = 60\n\ttimeout = 120\n");
        setenv("FREETDSCONF", (dir + "/freetds.conf").c_str(), 1);
        return port;
    }
    // A FreeTDS program with TDSVER; its exit status and all its output.
    int freetds(const std::string &version, std::vector<std::string> argv, const std::string &input,
                std::string *output) {
        setenv("TDSVER", version.c_str(), 1);
        std::string in = dir + "/input.sql";
        write_file(in, input);
        std::string out, err;
        int rc = run_program(argv, &out, &err, in);
        *output = out + err;
        unsetenv("TDSVER");
        return rc;
    }
    // TdsLogin.java compiled into the scratch folder; its class folder.
    void CompileJtdsProgram(std::string *classes) {
        ASSERT_EQ(0, access("/usr/share/java/jtds.jar", R_OK)) << "jTDS (libjtds-java) is not installed";
        const char *src = getenv("ORV_SOURCE_DIR");
        *classes = dir + "/classes";
        ASSERT_TRUE(make_dirs(*classes));
        std::string out, err;
        ASSERT_EQ(
            0, run_program({"javac", "-d", *classes, std::string(src ? src : ".") + "/tests/engine/tds/TdsLogin.java"},
                           &out, &err))
            << err;
    }
    std::string dir, database;
};

// tsql and bsqldb log in at 5.0 and 4.2 with the right password and get the
// server's errors with their numbers; a wrong password is refused with the
// client's login-failed message.
TEST_F(TdsPeers, FreeTdsLogsInAndGetsErrorsWithTheirNumbers) {
    Server s;
    start(s);
    for (const char *version : {"5.0", "4.2"}) {
        SCOPED_TRACE(version);
        std::string out;
        int rc = freetds(version, {"tsql", "-S", "demo", "-U", "DBA", "-P", kPassword},
                         "use demo\ngo\nselec 1 from\ngo\nexit\n", &out);
        EXPECT_EQ(0, rc) << out;
        EXPECT_NE(std::string::npos, out.find("Msg 102 (severity 15")) << out;
        EXPECT_NE(std::string::npos, out.find("SQLCODE -131: Syntax error near '1' on line 1, offset 6")) << out;
        EXPECT_EQ(std::string::npos, out.find("problem connecting")) << out;

        rc = freetds(version, {"tsql", "-S", "demo", "-U", "DBA", "-P", "not the password"}, "exit\n", &out);
        EXPECT_NE(0, rc) << out;
        EXPECT_NE(std::string::npos, out.find("Msg 2072")) << out;
        EXPECT_NE(std::string::npos, out.find("SQLCODE -103")) << out;
        EXPECT_NE(std::string::npos, out.find("problem connecting")) << out;

        // bsqldb's library sends a statement of its own once logged in: its
        // refusal (-134, number 2098) shows the login went through, and the
        // program ends with a non-zero status.
        rc = freetds(version, {"bsqldb", "-S", "demo", "-U", "DBA", "-P", kPassword}, "use demo\n", &out);
        EXPECT_NE(0, rc) << out;
        EXPECT_NE(std::string::npos, out.find("Msg 2098, Level 16")) << out;
        EXPECT_NE(std::string::npos, out.find("SQLCODE -134: Not supported: SELECT")) << out;
        rc = freetds(version, {"bsqldb", "-S", "demo", "-U", "DBA", "-P", "wrong"}, "use demo\n", &out);
        EXPECT_NE(0, rc) << out;
        EXPECT_NE(std::string::npos, out.find("Msg 2072, Level 16")) << out;
        EXPECT_EQ(std::string::npos, out.find("Msg 2098")) << out;
    }
    kill(s.pid, SIGTERM);
    EXPECT_EQ(0, s.finish()) << s.text;
    EXPECT_EQ(std::string::npos, s.text.find(kPassword));
}

// The reply bytes for our own client: LOGINACK, the capability reply, EED
// with SQLCODE, SQLSTATE and text, DONE with the error bit; attentions get
// DONE 0x20; a table of malformed packets gets 6555, or a clean close, and
// the server carries on.
TEST_F(TdsPeers, RawClientRepliesAttentionsAndMalformedPackets) {
    Server s;
    uint16_t port = start(s);
    RawClient c;
    ASSERT_TRUE(c.Connect(port));
    std::vector<Token> ts = c.LogIn(kPassword);
    ASSERT_EQ("E3 AD E2 FD", kinds(ts));
    EXPECT_EQ(5, ts[1].body[0]);
    ts = c.Language("select 1");
    ASSERT_EQ("E5 FD", kinds(ts));
    EXPECT_EQ(2098u, eed_number(ts[0]));
    EXPECT_EQ("0A000", eed_state(ts[0]));
    EXPECT_EQ("SQLCODE -134: Not supported: SELECT", eed_text(ts[0]));
    EXPECT_EQ(TDS_DONE_ERROR, done_status(ts[1]));
    ts = c.Language("use demo");
    ASSERT_EQ("FD", kinds(ts));
    EXPECT_EQ(0, done_status(ts[0]));

    // Attention right behind a request: the reply that ends the exchange
    // carries 0x20, whether the attention met the request or followed it.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(c.Send(1, text_bytes("select 2")));
        ASSERT_TRUE(c.Send(6, {}));
        bool attention = false;
        for (int replies = 0; replies < 2 && !attention; ++replies) {
            Bytes reply;
            ASSERT_TRUE(c.Reply(&reply)) << "attention " << i;
            std::vector<Token> r = tokens_of(reply);
            ASSERT_FALSE(r.empty());
            ASSERT_EQ(0xFD, r.back().token);
            attention = (done_status(r.back()) & TDS_DONE_ATTENTION) != 0;
        }
        EXPECT_TRUE(attention) << i;
    }
    ts = c.Language("use demo");
    ASSERT_EQ("FD", kinds(ts));

    struct Case {
        const char *what;
        uint8_t type;
        Bytes body;
        bool closes;  // else: EED 6555 (21, 08W12) and DONE with the error bit
    } cases[] = {
        {"type 8", 8, {1, 2}, false},
        {"type 9", 9, {1}, false},
        {"type 12", 12, {1}, false},
        {"type 14", 14, {1}, false},
        {"type 17", 17, {1}, false},
        {"bulk rows", 7, {1}, false},
        {"a token past the end", 15, {0x21, 0x40, 0, 0, 0, 1, 'x'}, true},
        {"type 18", 18, {1}, true},
        {"type 200", 200, {1}, true},
        {"a login again", 2, {1, 2, 3}, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        RawClient m;
        ASSERT_TRUE(m.Connect(port));
        ASSERT_EQ("E3 AD E2 FD", kinds(m.LogIn(kPassword)));
        ASSERT_TRUE(m.Send(k.type, k.body));
        if (!k.closes) {
            Bytes reply;
            ASSERT_TRUE(m.Reply(&reply));
            std::vector<Token> r = tokens_of(reply);
            ASSERT_EQ("E5 FD", kinds(r));
            EXPECT_EQ(21u, eed_number(r[0]));
            EXPECT_EQ("08W12", eed_state(r[0]));
            EXPECT_TRUE(done_status(r[1]) & TDS_DONE_ERROR);
            EXPECT_EQ("FD", kinds(m.Language("use demo")));
        } else {
            EXPECT_TRUE(m.SeesClose());
        }
    }
    // Packets the link itself refuses: a header length below the header,
    // one beyond what any packet may hold; the connection closes cleanly.
    for (Bytes p : {Bytes{15, 1, 0, 4, 0, 0, 0, 0, 0x71, 0}, Bytes{15, 1, 0x7F, 0xF0, 0, 0, 0, 0, 0x71, 0}}) {
        RawClient m;
        ASSERT_TRUE(m.Connect(port));
        ASSERT_EQ("E3 AD E2 FD", kinds(m.LogIn(kPassword)));
        ASSERT_TRUE(m.SendAll(p.data(), p.size()));
        EXPECT_TRUE(m.SeesClose()) << int(p[2]);
    }
    // A cancel packet of the other protocol (type 16) is the link's own and
    // answers nothing; the connection goes on.
    {
        RawClient m;
        ASSERT_TRUE(m.Connect(port));
        ASSERT_EQ("E3 AD E2 FD", kinds(m.LogIn(kPassword)));
        ASSERT_TRUE(m.Send(16, {1}));
        EXPECT_EQ("FD", kinds(m.Language("use demo")));
    }
    // A login cut short: 6555, the refusal, the close.
    {
        RawClient m;
        ASSERT_TRUE(m.Connect(port));
        Bytes record = Login().Record();
        ASSERT_TRUE(m.Send(2, Bytes(record.begin(), record.begin() + 300)));
        Bytes reply;
        ASSERT_TRUE(m.Reply(&reply));
        std::vector<Token> r = tokens_of(reply);
        ASSERT_EQ("E5 AD FD", kinds(r));
        EXPECT_EQ(6, r[1].body[0]);
        EXPECT_TRUE(m.SeesClose());
    }
    // An option command's SET text reaches the statement dispatcher, which
    // answers it (no SET executor runs yet); an inquiry is answered at once.
    {
        Bytes reply;
        ASSERT_TRUE(c.Send(15, {0xA6, 4, 0, 1, 7, 1, 3}));
        ASSERT_TRUE(c.Reply(&reply));
        std::vector<Token> r = tokens_of(reply);
        ASSERT_EQ("E5 FD", kinds(r));
        EXPECT_EQ(2098u, eed_number(r[0]));
        EXPECT_EQ("SQLCODE -134: Not supported: SET", eed_text(r[0]));
        ASSERT_TRUE(c.Send(15, {0xA6, 3, 0, 3, 7, 0}));
        ASSERT_TRUE(c.Reply(&reply));
        r = tokens_of(reply);
        ASSERT_EQ("A6 FD", kinds(r));
        EXPECT_EQ((Bytes{4, 7, 1, 1}), r[0].body);  // MDY, the default
    }
    // A login packet split over many TCP segments is served as one.
    {
        RawClient m;
        ASSERT_TRUE(m.Connect(port));
        Login l;
        l.password = kPassword;
        Bytes body = l.Record() + client_capability();
        Bytes p = {2, 1, uint8_t((body.size() + 8) >> 8), uint8_t(body.size() + 8), 0, 0, 0, 0};
        p = p + body;
        int one = 1;
        setsockopt(m.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (size_t at = 0; at < p.size(); at += 5)
            ASSERT_TRUE(m.SendAll(p.data() + at, p.size() - at < 5 ? p.size() - at : 5));
        Bytes reply;
        ASSERT_TRUE(m.Reply(&reply));
        EXPECT_EQ("E3 AD E2 FD", kinds(tokens_of(reply)));
    }
    // The server carries on: tsql logs in and out.
    std::string out;
    EXPECT_EQ(0, freetds("5.0", {"tsql", "-S", "demo", "-U", "DBA", "-P", kPassword}, "use demo\ngo\nexit\n", &out))
        << out;
    EXPECT_EQ("FD", kinds(c.Language("use demo")));
    kill(s.pid, SIGTERM);
    EXPECT_EQ(0, s.finish()) << s.text;
}

// A client killed by SIGKILL in the middle of its request (and one in the
// middle of its login) does not hold the server's only worker: the next
// client logs in and is answered, and the server stops in order.
TEST_F(TdsPeers, AClientKilledMidRequestDoesNotHangTheServer) {
    Server s;
    uint16_t port = start(s, {"-gn", "1"});
    for (int round = 0; round < 2; ++round) {
        int ready[2];
        ASSERT_EQ(0, pipe(ready));
        pid_t child = fork();
        if (child == 0) {
            close(ready[0]);
            RawClient k;
            if (!k.Connect(port)) _exit(2);
            if (round == 0) {
                if (kinds(k.LogIn(kPassword)) != "E3 AD E2 FD") _exit(3);
                // The first packet of a statement; the rest never comes.
                if (!k.Send(1, text_bytes(std::string(600, 'x')), 504, false)) _exit(4);
            } else {
                Login l;
                Bytes r = l.Record();
                if (!k.Send(2, Bytes(r.begin(), r.begin() + 300), 504, false)) _exit(4);
            }
            char one = 1;
            if (write(ready[1], &one, 1) != 1) _exit(5);
            for (;;) pause();
        }
        close(ready[1]);
        char got = 0;
        ASSERT_EQ(1, read(ready[0], &got, 1));
        close(ready[0]);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        RawClient next;
        ASSERT_TRUE(next.Connect(port));
        ASSERT_EQ("E3 AD E2 FD", kinds(next.LogIn(kPassword))) << round;
        EXPECT_EQ("FD", kinds(next.Language("use demo")));
    }
    kill(s.pid, SIGTERM);
    EXPECT_EQ(0, s.finish()) << s.text;
}

// Sessions on 12 threads at once against 4 workers, each a connection of
// its own: every fourth login with a wrong password (EED -103, LOGINACK 6,
// then the close), the others a statement that works, one refused, one
// cancelled by an attention, and the LOGOUT token (DONE, then the close).
// Every answer is checked.
TEST_F(TdsPeers, ManySessionsAtOnce) {
    Server s;
    uint16_t port = start(s, {"-gn", "4"});
    std::atomic<int> faults{0}, refused{0}, done{0};
    std::mutex m;
    std::vector<std::string> notes;
    auto fault = [&](const std::string &what) {
        faults.fetch_add(1);
        std::lock_guard<std::mutex> g(m);
        if (notes.size() < 10) notes.push_back(what);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                RawClient c;
                if (!c.Connect(port)) {
                    fault("connect");
                    continue;
                }
                bool wrong = (t + i) % 4 == 0;
                std::vector<Token> ts = c.LogIn(wrong ? "not it" : kPassword);
                if (wrong) {
                    if (kinds(ts) != "E5 AD FD" || ts[1].body[0] != 6 || eed_number(ts[0]) != 2072)
                        fault("refusal: " + kinds(ts));
                    else if (!c.SeesClose())
                        fault("no close after a refusal");
                    else
                        refused.fetch_add(1);
                    continue;
                }
                if (kinds(ts) != "E3 AD E2 FD" || ts[1].body[0] != 5) {
                    fault("login: " + kinds(ts));
                    continue;
                }
                ts = c.Language("use demo");
                if (kinds(ts) != "FD" || done_status(ts[0]) != 0) fault("use: " + kinds(ts));
                ts = c.Language("select " + std::to_string(t));
                if (kinds(ts) != "E5 FD" || eed_number(ts[0]) != 2098) fault("select: " + kinds(ts));
                // An attention right behind a statement: the exchange ends
                // with the DONE that carries 0x20.
                if (!c.Send(1, text_bytes("use demo")) || !c.Send(6, {})) fault("attention send");
                bool attention = false;
                for (int r = 0; r < 2 && !attention; ++r) {
                    Bytes reply;
                    if (!c.Reply(&reply)) break;
                    std::vector<Token> got = tokens_of(reply);
                    attention =
                        !got.empty() && got.back().token == 0xFD && (done_status(got.back()) & TDS_DONE_ATTENTION) != 0;
                }
                if (!attention) fault("no attention answer");
                Bytes reply;
                if (!c.Send(15, {0x71, 0x00}) || !c.Reply(&reply) || kinds(tokens_of(reply)) != "FD")
                    fault("logout");
                else if (!c.SeesClose())
                    fault("no close after logout");
                else
                    done.fetch_add(1);
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(0, faults.load()) << (notes.empty() ? "" : notes[0]);
    EXPECT_EQ(24, refused.load());
    EXPECT_EQ(72, done.load());
    kill(s.pid, SIGTERM);
    EXPECT_EQ(0, s.finish()) << s.text;
}

// What the real clients send at login and what they get, seen on the
// wire: tsql at 5.0 and 4.2 and jTDS get LOGINACK with status 5 and their
// level's version; at 5.0 the server's CAPABILITY answers the client's own
// masks as the capability rules give it; a wrong password gets status 6.
TEST_F(TdsPeers, RealClientsLoginsAndTheCapabilityExchangeOnTheWire) {
    std::string classes;
    ASSERT_NO_FATAL_FAILURE(CompileJtdsProgram(&classes));
    std::string out, err;
    Server s;
    uint16_t port = start(s);
    struct Case {
        const char *client;
        const char *version;  // TDSVER for FreeTDS
        const char *password;
        uint8_t status;
        uint8_t tds_major, tds_minor;
    } cases[] = {
        {"tsql", "5.0", kPassword, 5, 5, 0}, {"tsql", "4.2", kPassword, 5, 4, 2}, {"jtds", "", kPassword, 5, 5, 0},
        {"tsql", "5.0", "wrong", 6, 5, 0},   {"jtds", "", "wrong", 6, 5, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.client) + " " + c.version + " " + (c.status == 5 ? "right" : "wrong"));
        Relay relay;
        ASSERT_TRUE(relay.Start(port));
        if (std::string(c.client) == "tsql") {
            write_file(dir + "/relay.conf", "[relay]\n\thost = 127.0.0.1\n\tport = " + std::to_string(relay.port) +
                                                "\n\tconnect timeout = 60\n\ttimeout = 120\n");
            setenv("FREETDSCONF", (dir + "/relay.conf").c_str(), 1);
            freetds(c.version, {"tsql", "-S", "relay", "-U", "DBA", "-P", c.password}, "selec 1 from\ngo\nexit\n",
                    &out);
        } else {
            run_program({"java", "-cp", "/usr/share/java/jtds.jar:" + classes, "TdsLogin", std::to_string(relay.port),
                         "demo", "DBA", c.password},
                        &out, &err);
        }
        relay.Finish();
        std::vector<std::pair<uint8_t, Bytes>> sent = messages_of(relay.up), got = messages_of(relay.down);
        ASSERT_FALSE(sent.empty()) << out;
        ASSERT_FALSE(got.empty()) << out;
        ASSERT_EQ(2, sent[0].first);
        const Bytes &login = sent[0].second;
        ASSERT_GE(login.size(), size_t(TDS_LOGIN_FIRST_READ));
        EXPECT_EQ(c.tds_major, login[458]);
        bool high_first = login[124] == 2;
        std::vector<Token> reply = tokens_of(got[0].second, high_first);
        const Token *ack = nullptr, *capability = nullptr;
        for (const Token &t : reply) {
            if (t.token == 0xAD) ack = &t;
            if (t.token == 0xE2) capability = &t;
        }
        ASSERT_NE(nullptr, ack) << kinds(reply);
        ASSERT_GE(ack->body.size(), size_t(5));
        EXPECT_EQ(c.status, ack->body[0]);
        EXPECT_EQ(c.tds_major, ack->body[1]);
        EXPECT_EQ(c.tds_minor, ack->body[2]);
        EXPECT_EQ(0xFD, reply.back().token);
        if (c.status == 5 && std::string(c.client) == "tsql") {
            // The syntax error of its statement: EED at 5.0, ERROR at 4.2
            // (whose response mask says it takes no EED), then DONE with
            // the error bit.
            bool seen = false;
            for (size_t i = 1; i < got.size() && !seen; ++i) {
                std::vector<Token> ts = tokens_of(got[i].second, high_first);
                if (ts.size() != 2 || ts[0].body.size() < 4 || eed_number(ts[0]) != 102) continue;
                seen = true;
                EXPECT_EQ(c.tds_major == 5 ? 0xE5 : 0xAA, ts[0].token);
                EXPECT_EQ(0xFD, ts[1].token);
                EXPECT_TRUE(done_status(ts[1]) & TDS_DONE_ERROR);
            }
            EXPECT_TRUE(seen) << out;
        }
        if (c.status != 5 || c.tds_major != 5) {
            EXPECT_EQ(nullptr, capability) << kinds(reply);
            continue;
        }
        // The client's CAPABILITY token follows its 568-byte record.
        ASSERT_GT(login.size(), size_t(TDS_LOGIN_RECORD + 3));
        ASSERT_EQ(0xE2, login[TDS_LOGIN_RECORD]);
        std::vector<Token> client = tokens_of(Bytes(login.begin() + TDS_LOGIN_RECORD, login.end()), high_first);
        ASSERT_FALSE(client.empty());
        ASSERT_NE(nullptr, capability) << kinds(reply);
        EXPECT_EQ(expected_capability_reply(login, client[0].body, capability->body), capability->body);
    }
    kill(s.pid, SIGTERM);
    EXPECT_EQ(0, s.finish()) << s.text;
}

// jTDS (Sybase mode, TDS 5.0) through a small Java program of ours
// (TdsLogin.java, compiled here): the right password logs in and gets its
// statements' answers, a wrong one is refused with the server's -103.
TEST_F(TdsPeers, JtdsLogsIn) {
    std::string classes;
    ASSERT_NO_FATAL_FAILURE(CompileJtdsProgram(&classes));
    std::string out, err;
    Server s;
    uint16_t port = start(s);
    std::string cp = "/usr/share/java/jtds.jar:" + classes;
    int rc = run_program(
        {"java", "-cp", cp, "TdsLogin", std::to_string(port), "demo", "DBA", kPassword, "use demo", "selec 1"}, &out,
        &err);
    // Once logged in, the driver sends a batch of SET statements of its own;
    // while the engine runs no batches it refuses that with -134, which the
    // driver reports as the connection's failure. Either way the login went
    // through: the password was not refused.
    EXPECT_EQ(std::string::npos, out.find("2072")) << out << err;
    if (out.find("logged in") != std::string::npos) {
        EXPECT_EQ(0, rc) << out << err;
        EXPECT_NE(std::string::npos, out.find("error 102 ")) << out;
        EXPECT_NE(std::string::npos, out.find("SQLCODE -131: Syntax error near '1' on line 1, offset 6")) << out;
        EXPECT_NE(std::string::npos, out.find("logged out")) << out;
    } else {
        EXPECT_EQ(3, rc) << out << err;
        EXPECT_NE(std::string::npos, out.find("login refused 2098 ")) << out << err;
        EXPECT_NE(std::string::npos, out.find("SQLCODE -134: Not supported")) << out << err;
    }
    rc = run_program({"java", "-cp", cp, "TdsLogin", std::to_string(port), "demo", "DBA", "wrong"}, &out, &err);
    EXPECT_EQ(3, rc) << out << err;
    EXPECT_NE(std::string::npos, out.find("login refused 2072")) << out << err;
    EXPECT_NE(std::string::npos, out.find("SQLCODE -103")) << out;
    kill(s.pid, SIGTERM);
    EXPECT_EQ(0, s.finish()) << s.text;
}

}  // namespace
