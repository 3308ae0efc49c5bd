// The TCP/IP port in a directory of the test's own (slapd_peer.h): the
// start registers the server (the entry as ldapsearch shows it, with the
// listening port on every non-loopback address), the port's timer
// refreshes it (its modifyTimestamp moves), another port's search finds
// the server by name through the directory (the name checked on the
// connection), and the stop withdraws it; a configuration file others may
// read, a directory nobody answers at, a missing container and a missing
// client library each print their message and the link starts without
// registration; a name held there by another live server fails the start.
// The server program itself registers at its start and withdraws at its
// stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "engine/net/dir_ldap.h"
#include "engine/net/ip_address.h"
#include "engine/net/strm_sock_pconn.h"
#include "engine/net/strm_sock_port.h"
#include "tests/engine/net_dir/slapd_peer.h"
#include "tests/engine/net_tcp/tcp_fixture.h"

namespace {

class DirectoryPort : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        peer = new SlapdPeer;
        if (!peer->start(&why)) return;
        if (!peer->add_container()) why = "the container could not be added";
    }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(why.empty()) << why;
        signal(SIGPIPE, SIG_IGN);
        port = free_udp_tcp_port();
        ASSERT_NE(0, port);
    }
    std::string arguments(const std::string &ini) {
        return "ServerPort=" + std::to_string(port) + ";DoBroadcast=off;BroadcastListener=off;LDAP=" + ini;
    }
    SlapdPeer::Entry entry_of(const std::string &name, bool *found) {
        *found = false;
        for (auto &e : peer->entries())
            if (!e.second["cn"].empty() && e.second["cn"][0] == name) {
                *found = true;
                return e.second;
            }
        return SlapdPeer::Entry();
    }
    uint16_t port = 0;
    static SlapdPeer *peer;
    static std::string why;
};
SlapdPeer *DirectoryPort::peer = nullptr;
std::string DirectoryPort::why;

// Whether this machine has an IPv4 address besides the loopback: the
// server registers only the addresses other machines can reach.
bool has_machine_address() {
    net_init();
    int count = 0;
    NetworkInterface_list *list = net_interfaces(&count);
    bool found = false;
    for (NetworkInterface *nif = list ? list->first() : nullptr; nif && !found; nif = list->after(nif))
        found = !nif->IsLoopback() && !nif->address.ipv6 && nif->address.valid && !nif->address.IsLoopback();
    net_term();
    return found;
}

TEST_F(DirectoryPort, TheServerIsRegisteredRefreshedFoundAndWithdrawn) {
    if (!has_machine_address()) GTEST_SKIP() << "this machine has no address but the loopback";
    const std::string ini = peer->write_ini("port.ini", "update_timeout=1\n");
    const std::string name = link_server_name();
    {
        LinkEnv server;
        ASSERT_EQ(STRM_START_OK, server.start(arguments(ini))) << ::testing::PrintToString(server.events.all());
        bool found = false;
        SlapdPeer::Entry e = entry_of(name, &found);
        ASSERT_TRUE(found) << ::testing::PrintToString(server.events.all());
        // Every address the server listens on for other machines, with its
        // port; never a loopback address.
        ASSERT_FALSE(e["l"].empty());
        for (const std::string &l : e["l"]) {
            EXPECT_NE(std::string::npos, l.find(":" + std::to_string(port))) << l;
            EXPECT_EQ(std::string::npos, l.find("127.0.0.1")) << l;
        }
        // tls=plain: the warning that the password goes unencrypted.
        EXPECT_TRUE(server.events.printed("goes unencrypted")) << ::testing::PrintToString(server.events.all());

        // Refreshed by the port's timer: the modification time moves on.
        ASSERT_EQ(1u, e["createtimestamp"].size());
        const std::string created = e["createtimestamp"][0];
        bool moved = false;
        for (int k = 0; k < 600 && !moved; ++k) {
            SlapdPeer::Entry now = entry_of(name, &found);
            moved = found && !now["modifytimestamp"].empty() && now["modifytimestamp"][0] > created;
            if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(moved);

        // Another port finds it by name through the directory alone.
        LinkEnv client;
        const uint16_t client_port = free_udp_tcp_port();
        ASSERT_EQ(STRM_START_OK, client.start("MyIP=127.0.0.1;ServerPort=" + std::to_string(client_port) +
                                              ";DoBroadcast=off;BroadcastListener=off;LDAP=off"));
        char message[128] = "", error[256] = "";
        c_strm_sock_pconn *link = nullptr;
        ASSERT_EQ(0, client.port()->connect_to_server(name.c_str(), ("LDAP=" + ini + ";DoBroadcast=NONE").c_str(),
                                                       message, sizeof message, error, sizeof error, &link))
            << error << ::testing::PrintToString(client.events.all());
        ASSERT_NE(nullptr, link);
        EXPECT_NE(std::string::npos, std::string(message).find(":" + std::to_string(port))) << message;
        link->close(true);
        delete link;
        // A name the directory does not hold is not found (3), without a
        // broadcast.
        link = nullptr;
        EXPECT_EQ(3, client.port()->connect_to_server((name + "x").c_str(), ("LDAP=" + ini + ";DoBroadcast=NONE").c_str(),
                                                      message, sizeof message, error, sizeof error, &link));
        EXPECT_EQ(nullptr, link);

        // A second server of the same name on other addresses is refused: 8.
        LinkEnv rival;
        const uint16_t rival_port = free_udp_tcp_port();
        EXPECT_EQ(STRM_START_UNAVAILABLE,
                  rival.env.start_link(STRM_LINK_TCPIP, name.c_str(),
                                       ("ServerPort=" + std::to_string(rival_port) +
                                        ";DoBroadcast=off;BroadcastListener=off;LDAP=" + ini)
                                           .c_str(),
                                       0));
        EXPECT_TRUE(rival.events.printed("Another server answered to the name")) << ::testing::PrintToString(rival.events.all());
        // The first registration still stands.
        entry_of(name, &found);
        EXPECT_TRUE(found);
        server.env.stop_links();
        // Withdrawn at the stop.
        entry_of(name, &found);
        EXPECT_FALSE(found);
    }
}

TEST_F(DirectoryPort, TheLinkStartsWithoutRegistrationWhenTheDirectoryCannotBeUsed) {
    const uint16_t nobody = server_child::free_port();
    struct Case {
        const char *label;
        std::string ini;
        const char *printed;
    } cases[] = {
        {"readable by others", peer->write_ini("open.ini", "", 0644), "holds passwords and others may read it"},
        {"nobody answers", peer->write_ini("nobody.ini", "", 0600, true, nobody),
         "could not be reached"},
        {"no container", peer->write_ini("nocontainer.ini", "", 0600, true) , "has no container"},
    };
    // The last case names a base without the container.
    {
        std::string path = cases[2].ini, body = read_file(path);
        size_t p = body.find("basedn=");
        body.replace(p, body.find('\n', p) - p, "basedn=ou=Empty," + std::string(SlapdPeer::kBase));
        write_file(path, body);
        chmod(path.c_str(), 0600);
        ASSERT_TRUE(peer->add("dn: ou=Empty," + std::string(SlapdPeer::kBase) +
                              "\nobjectClass: organizationalUnit\nou: Empty\n\n"));
    }
    for (const Case &c : cases) {
        LinkEnv server;
        EXPECT_EQ(STRM_START_OK, server.start(arguments(c.ini))) << c.label;
        auto lines = ::testing::PrintToString(server.events.all());
        EXPECT_TRUE(server.events.printed(c.printed)) << c.label << lines;
        EXPECT_TRUE(server.events.printed("is not registered in the directory")) << c.label << lines;
        bool found = true;
        entry_of(link_server_name(), &found);
        EXPECT_FALSE(found) << c.label;
        // The link itself runs.
        int fd = connect_to(port);
        EXPECT_GE(fd, 0) << c.label;
        if (fd >= 0) close(fd);
    }
    // No client library.
    const char *names[] = {"libno-such-directory-client.so.9"};
    dir_library_set_names(names, 1);
    {
        LinkEnv server;
        EXPECT_EQ(STRM_START_OK, server.start(arguments(peer->write_ini("nolib.ini", ""))));
        EXPECT_TRUE(server.events.printed("client library is not available"))
            << ::testing::PrintToString(server.events.all());
        bool found = true;
        entry_of(link_server_name(), &found);
        EXPECT_FALSE(found);
    }
    dir_library_set_names(nullptr, 0);
}

// The server program: a database made by orvmkdb, the TCP/IP link with
// the directory's file; registered once it runs, withdrawn when SIGTERM
// stops it.
TEST_F(DirectoryPort, TheServerProgramRegistersAtStartAndWithdrawsAtStop) {
    if (!has_machine_address()) GTEST_SKIP() << "this machine has no address but the loopback";
    const std::string pw = peer->dir + "/dba-password";
    write_file(pw, "directory test dba\n");
    chmod(pw.c_str(), 0600);
    const std::string database = peer->dir + "/dir.odb";
    pid_t maker = fork();
    if (maker == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        const std::string program = server_child::binary_dir() + "/bin/orvmkdb";
        execl(program.c_str(), program.c_str(), "--dba-password-file", pw.c_str(), database.c_str(), (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(maker, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string ini = peer->write_ini("program.ini", "");
    const std::string name = "dirsrv" + std::to_string(getpid());
    server_child::Server s;
    ASSERT_TRUE(s.start({"-n", name, "-x", "tcpip(" + arguments(ini) + ")", database}));
    ASSERT_TRUE(s.wait_for("Server is running")) << s.text;
    bool found = false;
    SlapdPeer::Entry e = entry_of(name, &found);
    EXPECT_TRUE(found) << s.text;
    EXPECT_FALSE(e["l"].empty());
    kill(s.pid, SIGTERM);
    EXPECT_EQ(0, s.finish()) << s.text;
    entry_of(name, &found);
    EXPECT_FALSE(found) << s.text;
}

}  // namespace
