// The hooks that login and disconnect call (engine/request/conn_events.h),
// through the server program built with test functions in them
// (hooks_child/, which prints one line per call) and driven by our clients
// over TCP/IP: a login runs the login procedure, then "Connect", then the
// debugger's start, each on the connection's worker with its database; a
// refused one (wrong password, unknown user, or the login procedure's
// refusal with its own error or none) fires "ConnectFailed" with the user
// name and application information and never "Connect"; each connection
// whose "Connect" fired gets "Disconnect" with its reason (1 logout, 1 a
// client gone, 6 the stop) and the debugger's end exactly once; no password
// reaches any hook.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cmdseq_client.h"
#include "tests/support/run_program.h"
#include "tests/support/server_child.h"
#include "tests/support/test_files.h"

namespace {

using namespace server_child;

const char kPassword[] = "Hook-Pass 42";

class LoginHooks : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        dir = make_scratch_dir("clhooks");
        ASSERT_FALSE(dir.empty());
        const std::string pw = dir + "/dba-password";
        write_file(pw, std::string(kPassword) + "\n");
        chmod(pw.c_str(), 0600);
        database = dir + "/hooks.odb";
        std::string out, err;
        ASSERT_EQ(0, run_program({binary_dir() + "/bin/orvmkdb", "--dba-password-file", pw, database}, &out, &err));
    }
    void TearDown() override {
        if (!::testing::Test::HasFailure()) remove_tree(dir);
    }
    uint16_t start(Server &s) {
        uint16_t port = free_port();
        EXPECT_TRUE(s.start(
            {"-n", "hooks" + std::to_string(getpid()), "-gn", "4", "-x",
             "tcpip(MyIP=127.0.0.1;ServerPort=" + std::to_string(port) + ";DoBroadcast=off;BroadcastListener=off)",
             database},
            binary_dir() + "/testbin/orv_login_hooks_child"));
        EXPECT_TRUE(s.wait_for("Server is running")) << s.text;
        return port;
    }
    static std::string login(const char *password, const char *app) {
        return std::string("UID=DBA;PWD='") + password + "';DBN=hooks;APP='" + app + "'";
    }
    std::string dir, database;
};

// The hook lines of the output, in order.
std::vector<std::string> hook_lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // The hooks write to standard error, the server's console to standard
    // output: a hook line may land inside a console line in the one pipe.
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("hook ");
        if (at != std::string::npos) out.push_back(line.substr(at));
    }
    return out;
}

// The connection number a line names.
std::string number_of(const std::string &line) {
    size_t at = line.find("conn=");
    if (at == std::string::npos) return "";
    size_t end = line.find(' ', at);
    return line.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
}

TEST_F(LoginHooks, LoginAndDisconnectCallTheirHooksInOrder) {
    Server s;
    const uint16_t port = start(s);

    // Refusals: each fires "ConnectFailed" with the user and the
    // application information, and the client gets its error.
    struct Refusal {
        std::string login;
        int32_t sqlcode;
        const char *line;
    };
    const Refusal refusals[] = {
        {login("not the password", "wrong password"), -103, "hook connect_failed db=hooks user=DBA app=wrong password"},
        {"UID=nobody;PWD='x';DBN=hooks;APP=stranger", -103, "hook connect_failed db=hooks user=nobody app=stranger"},
        {login(kPassword, "refuse me"), -134, "hook connect_failed db=hooks user=DBA app=refuse me"},
        {login(kPassword, "refuse quietly"), -103, "hook connect_failed db=hooks user=DBA app=refuse quietly"},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.line);
        CmdSeqClient c;
        ASSERT_TRUE(c.Connect(port));
        CmdSeqClient::Reply reply = c.Login(r.login);
        EXPECT_TRUE(reply.received);
        EXPECT_EQ(r.sqlcode, reply.sqlcode) << reply.text;
        EXPECT_TRUE(c.SeesClose(60000));
        EXPECT_TRUE(s.wait_for(r.line, 60)) << s.text;
    }

    // Sessions ended by a logout (4 at once), by a client gone, and by the
    // stop.
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([port, i] {
            CmdSeqClient c;
            if (!c.Connect(port)) return ADD_FAILURE() << "connect " << i;
            EXPECT_EQ(0, c.Login(login(kPassword, "logs out")).sqlcode);
            EXPECT_EQ(-134, c.Statement("SELECT 1").sqlcode);
            EXPECT_EQ(0, c.Logout().sqlcode);
            EXPECT_TRUE(c.SeesClose(60000));
        });
    for (std::thread &t : threads) t.join();
    {
        CmdSeqClient gone;
        ASSERT_TRUE(gone.Connect(port));
        ASSERT_EQ(0, gone.Login(login(kPassword, "goes")).sqlcode);
        gone.Close();
    }
    CmdSeqClient stays;
    ASSERT_TRUE(stays.Connect(port));
    ASSERT_EQ(0, stays.Login(login(kPassword, "stays")).sqlcode);
    EXPECT_TRUE(s.wait_for("reason=1", 60));
    kill(s.pid, SIGTERM);
    EXPECT_TRUE(stays.SeesClose(120000));
    EXPECT_EQ(0, s.finish());

    const std::vector<std::string> lines = hook_lines(s.text);
    EXPECT_EQ(std::string::npos, s.text.find(kPassword)) << s.text;
    // The calls of each use of a connection number, in order (a number is
    // used again only once its connection has gone).
    std::map<std::string, std::vector<std::string>> open;
    std::vector<std::vector<std::string>> uses;
    for (const std::string &l : lines) {
        const std::string n = number_of(l);
        if (n.empty()) continue;  // "ConnectFailed" names no connection
        if (l.rfind("hook login_procedure", 0) == 0 && !open[n].empty()) uses.push_back(open[n]), open[n].clear();
        open[n].push_back(l);
    }
    for (auto &kv : open)
        if (!kv.second.empty()) uses.push_back(kv.second);
    std::map<std::string, int> reasons;
    int sessions = 0, refused = 0;
    for (const std::vector<std::string> &mine : uses) {
        SCOPED_TRACE(mine[0]);
        const std::string n = number_of(mine[0]);
        ASSERT_EQ(0u, mine[0].find("hook login_procedure conn=" + n + " user=DBA db=hooks app=")) << s.text;
        EXPECT_NE(std::string::npos, mine[0].find(" bound"));
        if (mine[0].find("app=refuse") != std::string::npos) {
            // Refused by the procedure: nothing more for it.
            EXPECT_EQ(1u, mine.size()) << s.text;
            ++refused;
            continue;
        }
        ASSERT_EQ(5u, mine.size()) << s.text;
        EXPECT_EQ("hook connect conn=" + n + " user=DBA bound", mine[1]);
        EXPECT_EQ("hook debug_start conn=" + n, mine[2]);
        EXPECT_EQ(0u, mine[3].find("hook disconnect conn=" + n + " user=DBA reason="));
        EXPECT_NE(std::string::npos, mine[3].find(" bound"));
        EXPECT_EQ("hook debug_end conn=" + n, mine[4]);
        const bool stop = mine[0].find("app=stays") != std::string::npos;
        EXPECT_NE(std::string::npos, mine[3].find(stop ? "reason=6" : "reason=1")) << mine[3];
        ++reasons[stop ? "stop" : "client"];
        ++sessions;
    }
    EXPECT_EQ(6, sessions) << s.text;
    EXPECT_EQ(5, reasons["client"]);
    EXPECT_EQ(1, reasons["stop"]);
    EXPECT_EQ(2, refused);
}

}  // namespace
