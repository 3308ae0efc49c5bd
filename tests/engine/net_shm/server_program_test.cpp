// The server program (orvsrv, a child process) with the shared-memory link
// alone ("-x SharedMemory"), talked to by client processes (orv_shm_client)
// through its request socket and rings: logins (a wrong password refused
// with -103), a statement and logouts, several clients at once; the stop
// removes its directory and semaphore (checked with the ipcs tool); the
// port semaphore removed from outside (the ipcrm tool) makes the program
// stop by itself. Every wait is bounded and generous.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "tests/engine/net_shm/shm_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/server_child.h"
#include "tests/support/test_files.h"

namespace {

using server_child::Server;

const char kPassword[] = "shm link pass 7";

class ShmServerProgram : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_FALSE(shm_link_dir().empty());
        dir = make_scratch_dir("shmsrv");
        ASSERT_FALSE(dir.empty());
        const std::string pw = dir + "/dba-password";
        write_file(pw, std::string(kPassword) + "\n");
        chmod(pw.c_str(), 0600);
        database = dir + "/demo db.odb";
        std::string out;
        ASSERT_EQ(0, run_program({server_child::binary_dir() + "/bin/orvmkdb", "--dba-password-file", pw, database},
                                 &out))
            << out;
        // Mixed case on the command line; the link's directory is the name
        // in lower case.
        name = "ShmProg" + std::to_string(getpid());
        for (char c : name) link_name += char(tolower(static_cast<unsigned char>(c)));
    }
    void TearDown() override {
        if (!::testing::Test::HasFailure()) remove_tree(dir);
    }
    void start(Server &s) {
        // The child takes this program's link directory ($OVTMP).
        ASSERT_TRUE(s.start({"-n", name, "-x", "SharedMemory", database}));
        ASSERT_TRUE(s.wait_for("Server is running")) << s.text;
        EXPECT_NE(std::string::npos, s.text.find("Client links are up")) << s.text;
        struct stat st{};
        EXPECT_EQ(0, lstat((shm_link_dir() + "/" + link_name + "/lrm_socket").c_str(), &st)) << s.text;
    }
    std::string login(const char *password) const {
        return std::string("UID=DBA;PWD='") + password + "';DBN=demo db";
    }
    std::string dir, database, name, link_name;
};

int port_semaphore_of(const std::string &text) {
    size_t at = text.find("port ");
    return at == std::string::npos ? -1 : atoi(text.c_str() + at + 5);
}

TEST_F(ShmServerProgram, ClientsLogInRunAStatementAndLogOutThroughSharedMemory) {
    Server s;
    start(s);
    int port_sem = -1;
    {
        std::vector<std::unique_ptr<ShmClient>> clients;
        for (int i = 0; i < 4; ++i)
            clients.emplace_back(new ShmClient({"login", link_name, login(kPassword), "USE \"demo db\""}));
        ShmClient wrong({"login", link_name, login("not the password"), "USE \"demo db\""});
        for (auto &c : clients) {
            EXPECT_EQ(0, c->wait()) << c->text << s.text;
            // Login, the statement and the logout each answered with success.
            EXPECT_NE(std::string::npos, c->text.find("sqlcode 0\nsqlcode 0\nsqlcode 0\nok")) << c->text;
            port_sem = port_semaphore_of(c->text);
        }
        EXPECT_EQ(1, wrong.wait()) << wrong.text;
        EXPECT_NE(std::string::npos, wrong.text.find("sqlcode -103\nfail login")) << wrong.text;
    }
    ASSERT_GT(port_sem, 0);
    kill(s.pid, SIGTERM);
    EXPECT_EQ(0, s.finish()) << s.text;
    // Nothing of the server is left: its directory and its semaphore.
    struct stat st{};
    EXPECT_NE(0, lstat((shm_link_dir() + "/" + link_name).c_str(), &st));
    std::string out;
    ASSERT_EQ(0, run_program({"ipcs", "-s"}, &out));
    EXPECT_EQ(std::string::npos, out.find(" " + std::to_string(port_sem) + " ")) << out;
}

TEST_F(ShmServerProgram, ARemovedPortSemaphoreStopsTheServerProgram) {
    Server s;
    start(s);
    ShmClient c({"login", link_name, login(kPassword), "USE \"demo db\""});
    EXPECT_EQ(0, c.wait()) << c.text << s.text;
    const int port_sem = port_semaphore_of(c.text);
    ASSERT_GT(port_sem, 0) << c.text;
    ASSERT_EQ(0, run_program({"ipcrm", "-s", std::to_string(port_sem)}));
    // It stops by itself, within a generous bound, saying why.
    EXPECT_EQ(0, s.finish(180)) << s.text;
    EXPECT_NE(std::string::npos, s.text.find("lost its semaphore")) << s.text;
    struct stat st{};
    EXPECT_NE(0, lstat((shm_link_dir() + "/" + link_name).c_str(), &st));
}

}  // namespace
