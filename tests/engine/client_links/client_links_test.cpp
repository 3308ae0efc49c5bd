// Client connections of the server program, run as a child process with a
// TCP/IP link on the loopback and driven by clients of our own
// (tests/support/cmdseq_client.h): logins (a wrong password or an unknown
// user refused alike with -103), statements answered -134 naming their
// kind or -131 with the syntax error's position, logout, the connection
// count back to 0; more clients than workers; the stop with clients
// connected (SIGTERM, SIGINT, STOP ENGINE and its refusals); a client that
// stops answering dropped at its liveness time-out. Every wait is bounded
// and generous; nothing asserts speed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cmdseq_client.h"
#include "tests/support/daemon_child.h"
#include "tests/support/run_program.h"
#include "tests/support/server_child.h"
#include "tests/support/test_files.h"

namespace {

using namespace server_child;

int run(const std::vector<std::string> &args) { return daemon_child::run_quiet(args); }

const char kPassword[] = "Tr0ub4dor&3 secret";

class ClientLinks : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        dir = make_scratch_dir("clinks");
        ASSERT_FALSE(dir.empty());
        const std::string pw = dir + "/dba-password";
        write_file(pw, std::string(kPassword) + "\n");
        chmod(pw.c_str(), 0600);
        database = dir + "/demo db.odb";
        ASSERT_EQ(0, run({binary_dir() + "/bin/orvmkdb", "--dba-password-file", pw, database}));
        // The password is kept as a salted hash only.
        std::string bytes = read_file(database);
        EXPECT_EQ(std::string::npos, bytes.find("Tr0ub4dor"));
    }
    void TearDown() override {
        if (!::testing::Test::HasFailure()) remove_tree(dir);
    }
    // Starts the server with a TCP/IP link and the extra switches; the port.
    uint16_t start(Server &s, const std::vector<std::string> &extra) {
        uint16_t port = free_port();
        std::vector<std::string> args = {
            "-n", "cl" + std::to_string(getpid()), "-x",
            "tcpip(MyIP=127.0.0.1;ServerPort=" + std::to_string(port) + ";DoBroadcast=off;BroadcastListener=off)"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(database);
        EXPECT_TRUE(s.start(args));
        EXPECT_TRUE(s.wait_for("Server is running")) << s.text;
        EXPECT_NE(std::string::npos, s.text.find("Client links are up")) << s.text;
        return port;
    }
    static std::string login_text(const char *password);
    std::string dir, database;
};

std::string ClientLinksLogin(const char *password) {
    return std::string("UID=DBA;PWD='") + password + "';DBN=demo db";
}

std::string ClientLinks::login_text(const char *password) { return ClientLinksLogin(password); }

// What one client does on the main road; failures are counted, not
// asserted (threads).
struct Road {
    std::atomic<int> ok{0}, refused{0}, faults{0};
    std::vector<std::string> notes;
    std::mutex m;
    void fault(const std::string &what) {
        faults.fetch_add(1);
        std::lock_guard<std::mutex> g(m);
        if (notes.size() < 20) notes.push_back(what);
    }
};

void one_client(uint16_t port, int i, Road *road) {
    CmdSeqClient c;
    if (!c.Connect(port)) return road->fault("connect " + std::to_string(i));
    const bool wrong = i % 5 == 4;
    // Every tenth login names a user that does not exist.
    std::string login = i % 10 == 9 ? "UID=nobody;PWD='x';DBN=demo db"
                                    : ClientLinksLogin(wrong ? "not the password" : kPassword);
    CmdSeqClient::Reply r = c.Login(login);
    if (wrong) {
        if (!r.received || r.sqlcode != -103) return road->fault("wrong login answered " + std::to_string(r.sqlcode));
        // The refused connection is closed.
        if (!c.SeesClose(60000)) return road->fault("refused login left open");
        road->refused.fetch_add(1);
        return;
    }
    if (!r.received || r.sqlcode != 0) return road->fault("login " + std::to_string(r.sqlcode) + " " + r.text);
    struct Case {
        const char *text;
        int32_t sqlcode;
        const char *param;
    };
    const Case cases[] = {
        {"SELECT 1", -134, "SELECT"},
        {"CREATE TABLE t (a INT)", -134, "CREATE TABLE"},
        {"DELETE FROM t WHERE a = 1", -134, "DELETE"},
        {"USE \"other\"", -134, "USE"},
        {"USE \"demo db\"", 0, nullptr},
    };
    for (const Case &k : cases) {
        r = c.Statement(k.text);
        if (!r.received || r.sqlcode != k.sqlcode ||
            (k.param && (r.params.empty() || r.params[0] != k.param)))
            return road->fault(std::string(k.text) + " answered " + std::to_string(r.sqlcode) + " " + r.text);
    }
    // A syntax error: -131 with the token and its position.
    r = c.Statement("SELECT a FROM t WHERE WHERE");
    if (!r.received || r.sqlcode != -131 || r.params.size() < 2 || r.params[0] != "WHERE")
        return road->fault("syntax error answered " + std::to_string(r.sqlcode) + " " + r.text);
    r = c.Logout();
    if (!r.received || r.sqlcode != 0) return road->fault("logout " + std::to_string(r.sqlcode));
    if (!c.SeesClose(60000)) return road->fault("logout left the connection open");
    road->ok.fetch_add(1);
}

void run_clients(uint16_t port, int count, Road *road) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) threads.emplace_back(one_client, port, i, road);
    for (std::thread &t : threads) t.join();
}

TEST_F(ClientLinks, SixtyFourClientsLogInRunStatementsAndLogOut) {
    Server s;
    uint16_t port = start(s, {"-gn", "8"});
    // An unknown user and a wrong password get the same answer.
    CmdSeqClient a, b;
    ASSERT_TRUE(a.Connect(port));
    ASSERT_TRUE(b.Connect(port));
    CmdSeqClient::Reply ra = a.Login("UID=nobody;PWD='x'"), rb = b.Login("UID=DBA;PWD='x'");
    EXPECT_EQ(-103, ra.sqlcode);
    EXPECT_EQ(ra.sqlcode, rb.sqlcode);
    EXPECT_EQ(ra.text, rb.text);
    EXPECT_EQ(ra.params, rb.params);
    // A connection string the parser refuses, one too long, a statement
    // before login: each refused with its error.
    struct Bad {
        std::string login;
        int32_t sqlcode;
    };
    const Bad bad[] = {{"UID=DBA;PWD='unterminated", -95}, {"UID=DBA;NoSuchKeyword=1", -95},
                       {"UID=DBA;PWD=" + std::string(200, 'x') + ";DBN=none", -83}};
    for (const Bad &k : bad) {
        SCOPED_TRACE(k.login.substr(0, 40));
        CmdSeqClient c;
        ASSERT_TRUE(c.Connect(port));
        EXPECT_EQ(k.sqlcode, c.Login(k.login).sqlcode);
    }
    CmdSeqClient early;
    ASSERT_TRUE(early.Connect(port));
    EXPECT_EQ(-101, early.Statement("SELECT 1").sqlcode);
    // The server closes the refused ones, and the early one once it logs
    // out: a close seen by the client comes after the server stopped
    // counting the connection, so the count at the stop below is exact.
    EXPECT_TRUE(a.SeesClose(60000));
    EXPECT_TRUE(b.SeesClose(60000));
    EXPECT_EQ(0, early.Logout().sqlcode);
    EXPECT_TRUE(early.SeesClose(60000));
    Road road;
    run_clients(port, 64, &road);
    for (const std::string &n : road.notes) ADD_FAILURE() << n;
    EXPECT_EQ(0, road.faults.load());
    EXPECT_EQ(52, road.ok.load());
    EXPECT_EQ(12, road.refused.load());
    kill(s.pid, SIGTERM);
    EXPECT_EQ(0, s.finish());
    EXPECT_NE(std::string::npos, s.text.find("their 0 connections")) << s.text;
    EXPECT_NE(std::string::npos, s.text.find("Database \"demo db\" stopped")) << s.text;
}

// The server as scripts/run.sh starts it (the README's run command): the
// TCP/IP link on the loopback with the port searched (2638, or the first
// free one from 49152) and discovery on; the port is read from its line.
TEST_F(ClientLinks, TheRunCommandsServerServesSixtyFourClients) {
    Server s;
    ASSERT_TRUE(s.start({"-n", "run" + std::to_string(getpid()), "-x", "tcpip(MyIP=127.0.0.1)", database}));
    ASSERT_TRUE(s.wait_for("Server is running")) << s.text;
    uint16_t port = 0;
    for (const char *said : {"listens on the default port ", "listens on port "}) {
        size_t at = s.text.find(said);
        if (at != std::string::npos) port = uint16_t(atoi(s.text.c_str() + at + strlen(said)));
    }
    ASSERT_NE(0, port) << s.text;
    Road road;
    run_clients(port, 64, &road);
    for (const std::string &n : road.notes) ADD_FAILURE() << n;
    EXPECT_EQ(0, road.faults.load());
    EXPECT_EQ(52, road.ok.load());
    EXPECT_EQ(12, road.refused.load());
    kill(s.pid, SIGTERM);
    EXPECT_EQ(0, s.finish());
    EXPECT_NE(std::string::npos, s.text.find("their 0 connections")) << s.text;
}

TEST_F(ClientLinks, MoreClientsThanWorkersAllGetTheirAnswers) {
    Server s;
    uint16_t port = start(s, {"-gn", "4"});
    Road road;
    run_clients(port, 64, &road);
    for (const std::string &n : road.notes) ADD_FAILURE() << n;
    EXPECT_EQ(0, road.faults.load());
    EXPECT_EQ(52 + 12, road.ok.load() + road.refused.load());
    kill(s.pid, SIGTERM);
    EXPECT_EQ(0, s.finish());
    EXPECT_NE(std::string::npos, s.text.find("their 0 connections")) << s.text;
}

// The stop with 64 clients logged in: every client sees its connection
// closed, the database stops with its final checkpoint, status 0.
TEST_F(ClientLinks, TheStopWithClientsConnected) {
    struct Way {
        const char *name;
        int signal;  // 0: STOP ENGINE UNCONDITIONALLY by the DBA
        const char *reason;
    };
    const Way ways[] = {{"SIGTERM", SIGTERM, "SIGTERM"}, {"SIGINT", SIGINT, "SIGINT"},
                        {"STOP ENGINE", 0, "Shutdown requested"}};
    for (const Way &w : ways) {
        SCOPED_TRACE(w.name);
        Server s;
        uint16_t port = start(s, {"-gn", "6"});
        std::vector<std::unique_ptr<CmdSeqClient>> clients;
        for (int i = 0; i < 64; ++i) {
            clients.emplace_back(new CmdSeqClient);
            ASSERT_TRUE(clients.back()->Connect(port));
            ASSERT_EQ(0, clients.back()->Login(login_text(kPassword)).sqlcode);
        }
        if (w.signal) {
            kill(s.pid, w.signal);
        } else {
            // Refused while others are connected unless UNCONDITIONALLY.
            CmdSeqClient::Reply r = clients[0]->Statement("STOP ENGINE");
            EXPECT_EQ(-211, r.sqlcode) << r.text;
            r = clients[0]->Statement("STOP ENGINE UNCONDITIONALLY");
            EXPECT_EQ(0, r.sqlcode) << r.text;
        }
        // A login once the stop has begun is refused (or finds the link
        // gone).
        EXPECT_TRUE(s.wait_for("Closing the client links")) << s.text;
        {
            CmdSeqClient late;
            if (late.Connect(port, 60, 30, 30000)) {
                CmdSeqClient::Reply r = late.Login(login_text(kPassword));
                EXPECT_FALSE(r.received && r.sqlcode == 0);
            }
        }
        int closed = 0;
        for (auto &c : clients) closed += c->SeesClose(120000) ? 1 : 0;
        EXPECT_EQ(64, closed);
        EXPECT_EQ(0, s.finish());
        EXPECT_NE(std::string::npos, s.text.find(w.reason)) << s.text;
        EXPECT_NE(std::string::npos, s.text.find("Database \"demo db\" stopped")) << s.text;
        EXPECT_NE(std::string::npos, s.text.find("The client links are closed")) << s.text;
        // The final checkpoint made the stop clean: the next start has
        // nothing to recover.
        Server again;
        start(again, {});
        EXPECT_EQ(std::string::npos, again.text.find("was not stopped cleanly")) << again.text;
        kill(again.pid, SIGTERM);
        EXPECT_EQ(0, again.finish());
    }
}

// The engine-stop level decides who may stop the server: "none" refuses
// even the DBA with -121. A database whose DBA has the default password
// says so at its start.
TEST_F(ClientLinks, StopEngineRefusedByItsLevel) {
    Server s;
    // Started with the DBA's own password as the default one: the start
    // says that the DBA still has it.
    uint16_t port = start(s, {"-gk", "none", "-dp", kPassword});
    EXPECT_NE(std::string::npos, s.text.find("the DBA user still has the default password")) << s.text;
    CmdSeqClient c;
    ASSERT_TRUE(c.Connect(port));
    ASSERT_EQ(0, c.Login(login_text(kPassword)).sqlcode);
    CmdSeqClient::Reply r = c.Statement("STOP ENGINE UNCONDITIONALLY");
    EXPECT_EQ(-121, r.sqlcode) << r.text;
    // The server still answers.
    EXPECT_EQ(-134, c.Statement("SELECT 1").sqlcode);
    kill(s.pid, SIGTERM);
    EXPECT_EQ(0, s.finish());
}

// A client that stops answering is dropped at its liveness time-out (30 s,
// the least the login step grants), an idle one at its idle time-out (1
// minute), each with its message; one that disconnects mid-request frees
// its worker (the server has one: the next client is served); the count
// returns to 0.
TEST_F(ClientLinks, SilentIdleAndVanishingClientsAreDropped) {
    Server s;
    uint16_t port = start(s, {"-gn", "1"});
    CmdSeqClient silent, idle, vanishing, next;
    ASSERT_TRUE(silent.Connect(port, 30, 0));
    ASSERT_EQ(0, silent.Login(login_text(kPassword)).sqlcode);
    ASSERT_TRUE(idle.Connect(port, 0, 1));
    ASSERT_EQ(0, idle.Login(login_text(kPassword)).sqlcode);
    ASSERT_TRUE(vanishing.Connect(port));
    ASSERT_EQ(0, vanishing.Login(login_text(kPassword)).sqlcode);
    // Mid-request: the request sent, the client gone before its answer.
    ASSERT_TRUE(vanishing.SendOnly(31, "SELECT 1"));
    vanishing.Close();
    ASSERT_TRUE(next.Connect(port));
    ASSERT_EQ(0, next.Login(login_text(kPassword)).sqlcode);
    EXPECT_EQ(-134, next.Statement("SELECT 1").sqlcode);
    EXPECT_EQ(0, next.Logout().sqlcode);
    // The silent client never answers the liveness packets; the idle one
    // answers nothing either but asked for no liveness check.
    EXPECT_TRUE(silent.SeesClose(150000));
    EXPECT_TRUE(s.wait_for("nothing came from the client for 30 seconds", 60)) << s.text;
    EXPECT_TRUE(idle.SeesClose(150000));
    EXPECT_TRUE(s.wait_for("after 1 minutes without activity", 60)) << s.text;
    kill(s.pid, SIGTERM);
    EXPECT_EQ(0, s.finish());
    EXPECT_NE(std::string::npos, s.text.find("their 0 connections")) << s.text;
}

// Statement texts above one item's 250 bytes arrive whole (a long value
// over many packets); one above the bound is refused with -890 and the
// connection goes on. A cancel is answered and the connection stays usable,
// whether it comes while the server's reader waits for the rest of a
// request, with a request, or after its reply; a client gone while its
// long text is read frees the worker; requests sent one behind the other
// are answered in order. The server has one worker, so a
// cancel or a vanished client that left it stuck would show.
TEST_F(ClientLinks, LongStatementTextsAndCancels) {
    Server s;
    uint16_t port = start(s, {"-gn", "1"});
    CmdSeqClient c;
    ASSERT_TRUE(c.Connect(port));
    ASSERT_EQ(0, c.Login(login_text(kPassword)).sqlcode);
    std::string select = "SELECT 1";
    while (select.size() < 9000) select += ", 1";
    CmdSeqClient::Reply r = c.RequestLong(31, select);
    EXPECT_EQ(-134, r.sqlcode) << r.text;
    ASSERT_FALSE(r.params.empty());
    EXPECT_EQ("SELECT", r.params[0]);
    // The syntax error lies past the first 250 bytes: its position shows
    // that the parser saw the whole text.
    const std::string bad = "SELECT a" + std::string(700, ' ') + "FROM t WHERE WHERE";
    r = c.RequestLong(31, bad);
    EXPECT_EQ(-131, r.sqlcode) << r.text;
    ASSERT_GE(r.params.size(), 3u);  // the token, its line and its offset
    EXPECT_EQ("WHERE", r.params[0]);
    EXPECT_EQ("1", r.params[1]);
    EXPECT_GT(atoi(r.params[2].c_str()), 700) << r.params[2];
    r = c.RequestLong(31, std::string((1u << 20) + 1, ' '));
    EXPECT_EQ(-890, r.sqlcode) << r.text;
    EXPECT_EQ(-134, c.Statement("SELECT 2").sqlcode);

    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // The reader waits for the packet that ends the request.
        ASSERT_TRUE(c.SendLong(31, select, true));
        ASSERT_TRUE(c.SendCancel());
        EXPECT_GE(c.ReadToCancelAnswer(), 0);
        r = c.Statement("SELECT 3");
        ASSERT_TRUE(r.received);
        EXPECT_EQ(-134, r.sqlcode) << r.text;
        // A cancel sent right behind a request: the request's reply may
        // come before the answer, or none.
        ASSERT_TRUE(c.SendOnly(31, "SELECT 4"));
        ASSERT_TRUE(c.SendCancel());
        EXPECT_GE(c.ReadToCancelAnswer(), 0);
        // A cancel after the reply.
        EXPECT_EQ(-134, c.Statement("SELECT 5").sqlcode);
        ASSERT_TRUE(c.SendCancel());
        EXPECT_EQ(0, c.ReadToCancelAnswer());
    }
    // Requests sent one behind the other, before any reply: each arriving
    // while the one before runs is read by the connection's item after it,
    // and the replies come in order, none lost.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(c.SendOnly(31, "SELECT 8"));
        ASSERT_TRUE(c.SendOnly(31, "CREATE TABLE t (a INT)"));
        ASSERT_TRUE(c.SendOnly(31, "DELETE FROM t"));
        for (const char *kind : {"SELECT", "CREATE TABLE", "DELETE"}) {
            r = c.ReadReply();
            ASSERT_TRUE(r.received) << kind;
            EXPECT_EQ(-134, r.sqlcode) << kind;
            ASSERT_FALSE(r.params.empty()) << kind;
            EXPECT_EQ(kind, r.params[0]);
        }
    }
    // Clients gone while the server reads the rest of their long texts:
    // the only worker is freed each time (the other client is answered).
    for (int round = 0; round < 5; ++round) {
        CmdSeqClient vanishing;
        ASSERT_TRUE(vanishing.Connect(port));
        ASSERT_EQ(0, vanishing.Login(login_text(kPassword)).sqlcode);
        ASSERT_TRUE(vanishing.SendLong(31, select, true));
        vanishing.Close();
        EXPECT_EQ(-134, c.Statement("SELECT 6").sqlcode);
    }
    EXPECT_EQ(0, c.Logout().sqlcode);
    EXPECT_TRUE(c.SeesClose(60000));
    kill(s.pid, SIGTERM);
    EXPECT_EQ(0, s.finish());
    EXPECT_NE(std::string::npos, s.text.find("their 0 connections")) << s.text;
}

// A request that stopped reading before the end of its message (its text
// refused by its length, its code unknown) leaves the rest of the message
// to be skipped; a cancel that comes in place of that rest ends the
// message: the cancel is answered and the next request is read as a request
// (not skipped as the rest of the cancelled one). Each way ten times on a
// server with one worker, the cancel sent after the request's reply or
// right behind the request (while it may still run).
TEST_F(ClientLinks, ACancelEndsAMessageTheRequestStoppedReading) {
    Server s;
    uint16_t port = start(s, {"-gn", "1"});
    CmdSeqClient c;
    ASSERT_TRUE(c.Connect(port, 60, 30, 60000));
    ASSERT_EQ(0, c.Login(login_text(kPassword)).sqlcode);
    const std::string too_long((1u << 20) + 1, ' ');
    struct Case {
        const char *name;
        uint8_t code;
        const std::string *text;
        int32_t sqlcode;
        bool read_reply_first;
    };
    const std::string short_text(3000, 'x');
    const Case cases[] = {
        {"text over the bound, cancel after the reply", 31, &too_long, -890, true},
        {"text over the bound, cancel behind the request", 31, &too_long, -890, false},
        {"unknown code, cancel after the reply", 77, &short_text, -85, true},
        {"unknown code, cancel behind the request", 77, &short_text, -85, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(round);
            // Every packet but the one that would end the message.
            ASSERT_TRUE(c.SendLong(k.code, *k.text, true));
            if (k.read_reply_first) {
                CmdSeqClient::Reply r = c.ReadReply();
                ASSERT_TRUE(r.received);
                EXPECT_EQ(k.sqlcode, r.sqlcode) << r.text;
            }
            ASSERT_TRUE(c.SendCancel());
            ASSERT_GE(c.ReadToCancelAnswer(), 0);
            CmdSeqClient::Reply r = c.Statement("SELECT 3");
            ASSERT_TRUE(r.received);
            EXPECT_EQ(-134, r.sqlcode) << r.text;
            ASSERT_FALSE(r.params.empty());
            EXPECT_EQ("SELECT", r.params[0]);
        }
    }
    EXPECT_EQ(0, c.Logout().sqlcode);
    EXPECT_TRUE(c.SeesClose(60000));
    kill(s.pid, SIGTERM);
    EXPECT_EQ(0, s.finish());
    EXPECT_NE(std::string::npos, s.text.find("their 0 connections")) << s.text;
}

// Sessions one after another on 8 threads (each a connection, login,
// statement, logout), with the server's tasks as fibers and as threads:
// every one gets its answers, and the server still stops in order. (In
// fiber mode this stalled the server until the TCP link's owner lock
// stopped being an OS mutex held across waits.)
TEST_F(ClientLinks, ManySessionsInARowOnEightThreads) {
    for (const char *mode : {"fibers", "threads"}) {
        SCOPED_TRACE(mode);
        Server s;
        std::vector<std::string> extra = {"-gn", "4"};
        if (!strcmp(mode, "threads")) extra.push_back("-tm");
        uint16_t port = start(s, extra);
        std::atomic<int> done{0};
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 200 && failed.load() == 0; ++i) {
                    CmdSeqClient c;
                    const char *what = !c.Connect(port)                              ? "connect"
                                       : c.Login(login_text(kPassword)).sqlcode != 0 ? "login"
                                       : c.Statement("SELECT 1").sqlcode != -134     ? "statement"
                                       : c.Logout().sqlcode != 0                     ? "logout"
                                       // Closed by the server, so not counted at the stop.
                                       : !c.SeesClose(60000) ? "close"
                                                             : nullptr;
                    if (what) {
                        ADD_FAILURE() << "session " << i << ": " << what;
                        failed.fetch_add(1);
                        return;
                    }
                    done.fetch_add(1);
                }
            });
        for (std::thread &t : threads) t.join();
        EXPECT_EQ(8 * 200, done.load());
        kill(s.pid, SIGTERM);
        EXPECT_EQ(0, s.finish());
        EXPECT_NE(std::string::npos, s.text.find("their 0 connections"));
        EXPECT_NE(std::string::npos, s.text.find("The client links are closed"));
    }
}

}  // namespace
