// Liveness and idle time-outs over real TCP connections of the TCP/IP port:
// a client that stops answering gets liveness packets and is dropped after
// its liveness time-out with the time-out messages; one that keeps talking
// is not; an idle connection is dropped after its idle time-out unless a
// request runs for it; and the engine dump writes its records and its list
// lines only where the server's setting allows.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "engine/net/strm_engine_dump.h"
#include "engine/net/strm_sconn.h"
#include "engine/net/strm_sock_port.h"
#include "tests/engine/net_tcp/tcp_fixture.h"
#include "utils/unix/clock.h"

namespace {

std::atomic<int> g_busy{0};
const strm_engine_services kServices = {nullptr, nullptr, [](void *) { return g_busy.load(); }, nullptr};

// A client of the port: connected, AppConnect exchanged, logged in.
struct Client {
    int fd = -1;
    c_strm_sconn *server = nullptr;
    TestNotifier *events = nullptr;

    bool open(LinkEnv &e, uint16_t port, size_t index, uint32_t flags = 0) {
        fd = connect_to(port);
        if (fd < 0) return false;
        Bytes record = request_record(10);
        put32(record, AC_FLAGS, flags);
        Bytes packet = appconnect_packet(record);
        if (send(fd, packet.data(), packet.size(), 0) != ssize_t(packet.size())) return false;
        events = e.events.wait_notifier(index);
        if (!events || !events->wait_event(STRM_EVENT_APPCONNECT)) return false;
        for (int k = 0; k < 3000 && !events->connection; ++k) usleep(1000);
        server = events->connection;
        if (!server || appconnect_login(server, strm_appconnect_policy()) != AC_ACCEPTED) return false;
        uint8_t head[4];
        if (!read_exact(fd, head, 4)) return false;
        Bytes rest(strm_header_length(head) - 4);
        if (!read_exact(fd, rest.data(), rest.size())) return false;
        server->mark_logged_in();
        return true;
    }
    // Reads packets for up to ms; the number of liveness packets among them.
    int read_liveness(int ms) {
        int n = 0;
        uint64_t end = clock_read_ms() + uint64_t(ms);
        while (clock_read_ms() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            uint8_t head[4];
            if (!read_exact(fd, head, 4)) break;
            uint32_t length = strm_header_length(head);
            Bytes rest(length > 4 ? length - 4 : 0);
            if (!rest.empty() && !read_exact(fd, rest.data(), rest.size())) break;
            n += head[0] == STRM_PKT_LIVENESS && length == 4;
        }
        return n;
    }
    ~Client() {
        if (fd >= 0) close(fd);
    }
};

class LivenessTest : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        g_busy = 0;
        strm_set_engine_services(&kServices);
        port = free_udp_tcp_port();
    }
    void TearDown() override { strm_set_engine_services(nullptr); }
    std::string args() const { return "MyIP=127.0.0.1;ServerPort=" + std::to_string(port) + ";DoBroadcast=off;BroadcastListener=off"; }
    uint16_t port = 0;
};

TEST_F(LivenessTest, ASilentClientIsDroppedAfterItsTimeOutAndATalkingOneIsNot) {
    LinkEnv e;
    ASSERT_EQ(STRM_START_OK, e.start(args()));
    Client silent, talking;
    ASSERT_TRUE(silent.open(e, port, 0));
    ASSERT_TRUE(talking.open(e, port, 1));
    for (Client *c : {&silent, &talking}) {
        // The registry checks every few seconds (at most every 5 s): T = 9
        // lets a liveness packet go out (every 3 s) before the drop.
        c->server->set_liveness_timeout(9);
        c->server->activate();
        EXPECT_EQ(3, c->server->liveness_period);
    }
    PrintLog::get().clear();
    // The talking client sends a liveness packet every 300 ms.
    std::atomic<bool> stop{false};
    std::thread talker([&] {
        const uint8_t live[4] = {STRM_PKT_LIVENESS, 0, 0, 4};
        while (!stop) {
            send(talking.fd, live, 4, MSG_NOSIGNAL);
            usleep(300000);
        }
    });
    uint64_t began = clock_read_ms();
    // The silent one hears liveness packets (a third of T apart), then is dropped.
    EXPECT_GE(silent.read_liveness(8000), 1);
    ASSERT_TRUE(silent.events->wait_event(STRM_EVENT_DROPPED));
    uint64_t took = clock_read_ms() - began;
    EXPECT_GE(took, 8900u);   // not before its time-out
    EXPECT_LT(took, 30000u);  // a generous bound
    EXPECT_EQ(1u, silent.server->get_close_reason());
    EXPECT_EQ(1, PrintLog::get().debug_count(10360));
    // The talking one has outlived several time-outs of the silent one.
    while (clock_read_ms() - began < 20000) usleep(100000);
    stop = true;
    talker.join();
    EXPECT_EQ(0, talking.events->count(STRM_EVENT_DROPPED));
    EXPECT_LT(talking.server->get_state(), 5);
    for (Client *c : {&silent, &talking}) c->server->close_and_release();
}

// Minutes are too long to wait for: the check runs on the real connection
// with its clock moved on, the way the periodic pass would call it later.
TEST_F(LivenessTest, AnIdleClientIsDroppedUnlessARequestRuns) {
    LinkEnv e;
    ASSERT_EQ(STRM_START_OK, e.start(args()));
    Client c;
    ASSERT_TRUE(c.open(e, port, 0));
    c.server->set_login_setting(0);
    c.server->activate();
    uint64_t later = clock_read_ms() + 3600000;
    EXPECT_EQ(STRM_TIME_NONE, c.server->idle_check(later));  // I = 0: never
    c.server->set_login_setting(2);
    uint64_t deadline = c.server->idle_check(clock_read_ms());
    EXPECT_NE(STRM_TIME_NONE, deadline);
    EXPECT_GE(deadline, clock_read_ms() + 60000);
    g_busy = 1;
    EXPECT_EQ(later + 120000, c.server->idle_check(later));  // busy: active now
    EXPECT_EQ(0, c.events->count(STRM_EVENT_DROPPED));
    g_busy = 0;
    PrintLog::get().clear();
    EXPECT_EQ(STRM_TIME_NONE, c.server->idle_check(later + 120001));
    ASSERT_TRUE(c.events->wait_event(STRM_EVENT_DROPPED));
    EXPECT_EQ(2u, c.server->get_close_reason());
    EXPECT_EQ(1, PrintLog::get().debug_count(10361));
    c.server->close_and_release();
}

std::string make_scratch() {
    const char *base = getenv("ORV_TEST_TMP");
    std::string root = base && *base ? base : "/tmp";
    mkdir(root.c_str(), 0755);
    std::string pattern = root + "/dumpXXXXXX";
    std::vector<char> t(pattern.begin(), pattern.end());
    t.push_back(0);
    return mkdtemp(t.data()) ? std::string(t.data()) : "";
}

int count_dumps(const std::string &dir) {
    int n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) n += strncmp(e->d_name, "eng_", 4) == 0;
        closedir(d);
    }
    return n;
}

TEST_F(LivenessTest, EngineDumpsOnlyWhereTheServerAllows) {
    std::string dir = make_scratch();
    ASSERT_FALSE(dir.empty());
    strm_dump_reset_counter();
    // Files 1 and 2 exist already: the next is 3.
    for (const char *f : {"/eng_1.dmp", "/eng_2.dmp"}) close(open((dir + f).c_str(), O_CREAT | O_WRONLY, 0600));
    {
        // No dump directory configured: a client asking for a dump gets none.
        LinkEnv e;
        c_strm_comm_params settings;
        e.env.registry->set_engine_settings(&settings);
        ASSERT_EQ(STRM_START_OK, e.start(args()));
        Client c;
        ASSERT_TRUE(c.open(e, port, 0, AC_FLAG_DUMP));
        c.server->open_dump(nullptr);
        EXPECT_EQ(nullptr, c.server->dump);
        c.server->close_and_release();
    }
    port = free_udp_tcp_port();
    {
        LinkEnv e;
        c_strm_comm_params settings;
        settings.dump_dir = const_cast<char *>(dir.c_str());
        e.env.registry->set_engine_settings(&settings);
        ASSERT_EQ(STRM_START_OK, e.start(args()));
        close(open((dir + "/engdump.lst").c_str(), O_CREAT | O_WRONLY, 0600));
        Client c;
        ASSERT_TRUE(c.open(e, port, 0));
        c.server->open_dump(nullptr);
        ASSERT_NE(nullptr, c.server->dump);
        EXPECT_EQ(dir + "/eng_3.dmp", std::string(c.server->dump->file_name));
        struct stat st;
        ASSERT_EQ(0, stat(c.server->dump->file_name, &st));
        EXPECT_EQ(0600u, st.st_mode & 0777);
        c.server->dump_connect_line("", 17);
        // A packet from the client is recorded.
        Bytes body(10, 0x41);
        Bytes packet = make_packet(STRM_PKT_DATA, STRM_ST_EOM, body);
        send(c.fd, packet.data(), packet.size(), 0);
        for (int k = 0; k < 3000 && c.server->counter(c_strm_sconn::CNT_PACKETS_RECEIVED) < 2; ++k) usleep(1000);
        c.server->dump_disconnect_line("", 17);
        std::string name = c.server->dump->file_name;
        c.server->close_and_release();
        // Records: text (connection information), connect, the packet.
        int fd = open(name.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        uint8_t buffer[4096];
        ssize_t n = read(fd, buffer, sizeof buffer);
        close(fd);
        ASSERT_GT(n, 0);
        std::vector<int> types;
        bool saw_packet = false;
        for (ssize_t at = 0; at + 23 <= n;) {
            uint16_t payload;
            memcpy(&payload, buffer + at, 2);
            EXPECT_EQ(6, buffer[at + 2]);
            EXPECT_EQ(3, buffer[at + 18]);  // TCP/IP
            types.push_back(buffer[at + 3]);
            if (buffer[at + 3] == STRM_DUMP_RECEIVED && payload == packet.size())
                saw_packet = memcmp(buffer + at + 23, packet.data(), packet.size()) == 0;
            at += 23 + payload;
        }
        ASSERT_GE(types.size(), 2u);
        EXPECT_EQ(STRM_DUMP_CONNECT, types[0]);
        EXPECT_EQ(STRM_DUMP_TEXT, types[1]);
        EXPECT_TRUE(saw_packet);
        // The list got both lines.
        fd = open((dir + "/engdump.lst").c_str(), O_RDONLY);
        n = read(fd, buffer, sizeof buffer - 1);
        close(fd);
        buffer[n > 0 ? n : 0] = 0;
        std::string list(reinterpret_cast<char *>(buffer));
        EXPECT_NE(std::string::npos, list.find(" connected over TCPIP, id 17, file " + name));
        EXPECT_NE(std::string::npos, list.find(" disconnected, id 17"));
    }
    EXPECT_EQ(3, count_dumps(dir));
}

}  // namespace
