// The shared-memory link end to end, against client processes started by
// the test (orv_shm_client, written from the link's layouts): clients find
// the server by name through its request socket, exchange AppConnect and
// random values through the rings and read them back exactly, sixteen at
// once; clients that break the rings or name objects that are not theirs
// are disconnected alone while others go on; a client killed with SIGKILL
// is noticed by the peer check and its semaphore set is gone after the
// server stops (checked with the ipcs tool); clients that cut objects the
// server has mapped do not end it; a port semaphore removed with the ipcrm
// tool asks for the server's shutdown; a second server of the same name,
// and a link directory that is a link or open to others, refuse the start;
// stopping with clients connected returns.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/net/shm_conn.h"
#include "engine/net/shm_guard.h"
#include "tests/engine/net_shm/shm_fixture.h"
#include "tests/support/test_files.h"

namespace {

// The folder the link directories of these tests go under: the tests'
// scratch root, unless it is too long for a link directory (whose base the
// link keeps under 68 characters, for the request socket's path); then /tmp.
std::string short_scratch_root() {
    const std::string root = test_scratch_root();
    return root.size() <= 40 ? root : "/tmp";
}

// The link directory is decided once per process: it is set before main.
std::string make_link_dir() {
    std::string dir = make_scratch_dir_under(short_scratch_root(), "shmlink");
    // A child run of this program (below) brings its own.
    if (!getenv("ORV_SHM_CHILD")) setenv("OVTMP", dir.c_str(), 1);
    return dir;
}
const std::string g_link_dir = make_link_dir();

}  // namespace

const std::string &shm_link_dir() { return g_link_dir; }

namespace {

// The server's side of one connection: the login step, then requests of a
// count and that many values, each value sent back. 0 when the client
// went away, else the step that failed.
int serve(TestNotifier *events) {
    if (!events || !events->wait_event(STRM_EVENT_APPCONNECT)) return 1;
    c_strm_sconn *s = events->connection;
    if (appconnect_login(s, strm_appconnect_policy()) != AC_ACCEPTED) return 2;
    s->login_completed();
    for (;;) {
        uint8_t t;
        uint32_t n;
        const uint8_t *d;
        if (s->get_item(&t, &n, &d) != STRM_OK) return 0;
        if (t != STRM_ITEM_TEXT) return 3;
        uint32_t k = uint32_t(atoi(std::string(reinterpret_cast<const char *>(d), n).c_str()));
        for (uint32_t i = 0; i < k; ++i) {
            if (s->get_item(&t, &n, &d) != STRM_OK) return 4;
            std::vector<uint8_t> copy(d, d + n);
            if (s->put_value(3, copy.data(), n, 0) != STRM_OK) return 5;
        }
        if (s->sync_point() != STRM_OK) return 6;
    }
}

// Runs serve for connections first..first+count-1 on threads of their own;
// the results land in `results`.
struct Servers {
    std::vector<std::thread> threads;
    std::vector<int> results;
    std::vector<int> ended;
    ShmEnv &e;
    Servers(ShmEnv &env, size_t count) : results(count, -1), ended(count, 0), e(env) {
        for (size_t i = 0; i < count; ++i)
            threads.emplace_back([this, i] {
                TestNotifier *n = e.events.wait_notifier(i);
                results[i] = serve(n);
                if (n) {
                    // Ended by the client (terminated) or by the peer check (dropped).
                    ended[i] = n->wait_either(STRM_EVENT_TERMINATED, STRM_EVENT_DROPPED);
                    n->connection->close_and_release();
                }
            });
    }
    void join() {
        for (auto &t : threads) t.join();
        threads.clear();
    }
    ~Servers() { join(); }
};

class ShmLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_FALSE(g_link_dir.empty());
    }
    std::string dir() { return shm_server_name(); }
};

TEST_F(ShmLinkTest, SixteenClientProcessesExchangeValuesThroughTheRings) {
    ShmEnv e;
    ASSERT_EQ(1, e.start()) << e.error;
    ASSERT_NE(nullptr, e.port());
    // Published: the request socket in the server's directory, owner-only.
    struct stat st{};
    ASSERT_EQ(0, lstat((g_link_dir + "/" + dir() + "/lrm_socket").c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0u, st.st_mode & 077);
    constexpr int kClients = 16;
    {
        Servers servers(e, kClients);
        std::vector<std::unique_ptr<ShmClient>> clients;
        // Every fourth over a segment of the second layout (request type 3).
        for (int i = 0; i < kClients; ++i)
            clients.emplace_back(
                new ShmClient({i % 4 == 3 ? "good1" : "good", dir(), std::to_string(17 + i * 7919), "30"}));
        for (int i = 0; i < kClients; ++i) {
            EXPECT_EQ(0, clients[size_t(i)]->wait()) << i << ": " << clients[size_t(i)]->text;
            EXPECT_NE(std::string::npos, clients[size_t(i)]->text.find("ok")) << clients[size_t(i)]->text;
        }
        servers.join();
        for (int i = 0; i < kClients; ++i) EXPECT_EQ(0, servers.results[size_t(i)]) << i;
    }
    EXPECT_EQ(kClients, e.port()->connections_made.load());
    e.env.registry->delete_dead(true);
    EXPECT_TRUE(e.buffers_back());
}

TEST_F(ShmLinkTest, ClientsBreakingTheRingsOrNamingOthersObjectsAreDisconnectedAlone) {
    ShmEnv e;
    ASSERT_EQ(1, e.start()) << e.error;
    {
        Servers servers(e, 7);
        // Two good clients run all along.
        ShmClient good1({"good", dir(), "5", "400"});
        ShmClient good2({"good", dir(), "6", "400"});
        ShmClient other({"hang", dir(), "8"});
        ASSERT_TRUE(other.read_until("ready")) << other.text;
        std::vector<std::unique_ptr<ShmClient>> bad;
        bad.emplace_back(new ShmClient({"bad-index", dir(), "9"}));
        bad.emplace_back(new ShmClient({"bad-ref", dir(), "10"}));
        bad.emplace_back(new ShmClient({"control", dir(), "11"}));
        bad.emplace_back(new ShmClient({"foreign", dir(), std::to_string(other.pid)}));
        for (auto &b : bad) EXPECT_EQ(0, b->wait()) << b->text;
        EXPECT_EQ(0, good1.wait()) << good1.text;
        EXPECT_EQ(0, good2.wait()) << good2.text;
        EXPECT_NE(std::string::npos, good1.text.find("ok"));
        EXPECT_NE(std::string::npos, good2.text.find("ok"));
        EXPECT_GE(e.port()->refused.load(), 4);
        // The client whose objects were named goes on; killed now and not
        // waited for (a zombie), it is still noticed as gone.
        kill(other.pid, SIGKILL);
        servers.join();
        for (size_t i = 0; i < servers.ended.size(); ++i) EXPECT_EQ(1, servers.ended[i]) << i;
    }
}

// Clients cut objects the server has mapped (files of the same user, so
// any client can): its own heap under a packet it names and its own
// connection segment lose it its connection alone, while a client running
// all along goes on; the server's bit-signal block and heap cut away are
// grown back and serve every later exchange exactly. The server (this
// process) lives through every one of the SIGBUS faults.
TEST_F(ShmLinkTest, ClientsCuttingObjectsTheServerHasMappedDoNotEndIt) {
    ShmEnv e;
    ASSERT_EQ(1, e.start()) << e.error;
    const uint32_t replaced = shm_guard_replaced(), regrown = shm_guard_regrown();
    {
        Servers servers(e, 5);
        ShmClient good({"good", dir(), "31", "300"});
        ShmClient heap({"shrink-heap", dir(), "32"});
        ShmClient segment({"shrink-segment", dir(), "33"});
        EXPECT_EQ(0, heap.wait()) << heap.text;
        EXPECT_EQ(0, segment.wait()) << segment.text;
        EXPECT_EQ(0, good.wait()) << good.text;
        EXPECT_NE(std::string::npos, good.text.find("ok")) << good.text;
        // Both cut pages were met under the server and replaced.
        EXPECT_GE(shm_guard_replaced() - replaced, 2u);
        // Alone, so that no other client touches the server's objects while
        // they are cut (a client of its own would fault on them).
        ShmClient server_cut({"shrink-server", dir(), "34", "40"});
        EXPECT_EQ(0, server_cut.wait()) << server_cut.text;
        EXPECT_NE(std::string::npos, server_cut.text.find("ok")) << server_cut.text;
        EXPECT_GE(shm_guard_regrown() - regrown, 2u);
        ShmClient after({"good", dir(), "35", "40"});
        EXPECT_EQ(0, after.wait()) << after.text;
        servers.join();
        for (size_t i = 0; i < servers.ended.size(); ++i) EXPECT_EQ(1, servers.ended[i]) << i;
        for (size_t i = 0; i < servers.results.size(); ++i) EXPECT_EQ(0, servers.results[i]) << i;
    }
    e.env.registry->delete_dead(true);
    EXPECT_TRUE(e.buffers_back());
}

// The port semaphore removed from outside (the ipcrm tool): the listener
// can never be woken again, so it prints 10258 on the console and asks the
// engine to stop the server, once; stopping the port then returns.
std::mutex g_asked_mutex;
std::condition_variable g_asked_cv;
int g_shutdown_asked = 0;

TEST_F(ShmLinkTest, ALostPortSemaphoreAsksForTheServersShutdown) {
    static const strm_engine_services services = [] {
        strm_engine_services s{};
        s.request_shutdown = [] {
            std::lock_guard<std::mutex> g(g_asked_mutex);
            ++g_shutdown_asked;
            g_asked_cv.notify_all();
        };
        return s;
    }();
    {
        std::lock_guard<std::mutex> g(g_asked_mutex);
        g_shutdown_asked = 0;  // a repeated run counts afresh
    }
    strm_set_engine_services(&services);
    {
        ShmEnv e;
        ASSERT_EQ(1, e.start()) << e.error;
        // Served before the semaphore goes.
        {
            Servers servers(e, 1);
            ShmClient c({"good", dir(), "41", "5"});
            EXPECT_EQ(0, c.wait()) << c.text;
        }
        EXPECT_EQ(0, PrintLog::get().console_count(10258));
        const int sem = int(e.port()->port_sem.semid);
        ASSERT_GT(sem, 0);
        ASSERT_EQ(0, run_program({"ipcrm", "-s", std::to_string(sem)}));
        {
            std::unique_lock<std::mutex> g(g_asked_mutex);
            // A generous bound: a listener that never notices fails the test.
            EXPECT_TRUE(g_asked_cv.wait_for(g, std::chrono::seconds(120), [] { return g_shutdown_asked > 0; }));
            EXPECT_EQ(1, g_shutdown_asked);
        }
        EXPECT_EQ(1, e.port()->listener_lost.load());
        EXPECT_EQ(1, PrintLog::get().console_count(10258));
        auto ending = std::async(std::launch::async, [&] { e.stop(); });
        EXPECT_EQ(std::future_status::ready, ending.wait_for(std::chrono::seconds(120)));
    }
    strm_set_engine_services(nullptr);
}

TEST_F(ShmLinkTest, AKilledClientIsNoticedAndItsSemaphoreAndSegmentsGo) {
    int client_sem = -1, port_sem = -1;
    std::string client_set;
    {
        ShmEnv e;
        ASSERT_EQ(1, e.start()) << e.error;
        port_sem = int(e.port()->port_sem.semid);
        Servers servers(e, 1);
        ShmClient c({"hang", dir(), "3"});
        client_sem = c.semaphore();
        ASSERT_GT(client_sem, 0) << c.text;
        ASSERT_TRUE(c.read_until("ready")) << c.text;
        client_set = g_link_dir + "/__OrvaneCli__" + std::to_string(c.pid);
        struct stat st{};
        ASSERT_EQ(0, lstat(client_set.c_str(), &st));
        kill(c.pid, SIGKILL);
        EXPECT_EQ(128 + SIGKILL, c.wait());
        TestNotifier *n = e.events.wait_notifier(0);
        ASSERT_NE(nullptr, n);
        // The peer check runs every few seconds: well within the wait.
        EXPECT_TRUE(n->wait_event(STRM_EVENT_DROPPED)) << "the peer check did not notice";
        servers.join();
        EXPECT_EQ(1, servers.ended[0]);
        e.env.registry->delete_dead(true);
        e.stop();
    }
    // The system's own view of the semaphores: neither set is left.
    std::string out;
    ASSERT_EQ(0, run_program({"ipcs", "-s"}, &out));
    auto listed = [&](int id) {
        std::string word = " " + std::to_string(id) + " ";
        return out.find(word) != std::string::npos;
    };
    EXPECT_FALSE(listed(client_sem)) << out;
    EXPECT_FALSE(listed(port_sem)) << out;
    struct stat st{};
    EXPECT_NE(0, lstat(client_set.c_str(), &st)) << "the killed client's objects are left";
    EXPECT_NE(0, lstat((g_link_dir + "/" + dir()).c_str(), &st)) << "the server's directory is left";
}

// A request header of another kind, a bad length or type: the refusal
// status; a version query: 3.
TEST_F(ShmLinkTest, RequestSocketRefusals) {
    ShmEnv e;
    ASSERT_EQ(1, e.start()) << e.error;
    struct Case {
        uint32_t kind, length, second, type, status;
    } cases[] = {{1, 0, 0, 0, 0}, {2, 172, 172, 1, 6}, {0, 176, 172, 1, 7}, {0, 172, 171, 1, 8}, {0, 172, 172, 9, 11}};
    for (const Case &c : cases) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s/%s/lrm_socket", g_link_dir.c_str(), dir().c_str());
        ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a));
        uint32_t h[5] = {c.kind, 0, c.length, c.second, c.type};
        ASSERT_EQ(ssize_t(sizeof h), write(fd, h, sizeof h));
        uint32_t reply[5] = {};
        ASSERT_TRUE(read_exact(fd, reinterpret_cast<uint8_t *>(reply), 16)) << c.kind;
        EXPECT_EQ(c.status, reply[0]) << c.kind << " " << c.type;
        EXPECT_EQ(uint32_t(getpid()), reply[1]);
        EXPECT_EQ(3u, reply[3]);
        if (c.kind == 1) {
            ASSERT_EQ(4u, reply[2]);
            ASSERT_TRUE(read_exact(fd, reinterpret_cast<uint8_t *>(reply + 4), 4));
            EXPECT_EQ(3u, reply[4]);
        } else {
            EXPECT_EQ(0u, reply[2]);
        }
        close(fd);
    }
    // A connect request whose record names nothing: answered with zeros.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s/%s/lrm_socket", g_link_dir.c_str(), dir().c_str());
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a));
    uint8_t request[20 + 172] = {};
    uint32_t h[5] = {0, 0, 172, 172, 1};
    memcpy(request, h, sizeof h);
    int32_t pid = getpid();
    memcpy(request + 20 + 92, &pid, 4);
    ASSERT_EQ(ssize_t(sizeof request), write(fd, request, sizeof request));
    uint8_t reply[16 + 172];
    ASSERT_TRUE(read_exact(fd, reply, sizeof reply));
    for (size_t i = 16; i < sizeof reply; ++i) ASSERT_EQ(0, reply[i]) << i;
    close(fd);
    EXPECT_EQ(0, e.port()->connections_made.load());
}

// Stopping with clients connected (one of them in the middle of a request
// on the request socket) returns: the port stops taking requests (its
// request manager woken and joined) while the connections go on until the
// engine ends them; then the environment goes with the clients still alive.
TEST_F(ShmLinkTest, StoppingWithClientsConnectedReturns) {
    std::vector<std::unique_ptr<ShmClient>> clients;
    int idle = -1;
    {
        ShmEnv e;
        ASSERT_EQ(1, e.start()) << e.error;
        Servers servers(e, 3);
        for (int i = 0; i < 3; ++i) {
            clients.emplace_back(new ShmClient({"hang", dir(), std::to_string(i)}));
            ASSERT_TRUE(clients.back()->read_until("ready")) << clients.back()->text;
        }
        idle = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s/%s/lrm_socket", g_link_dir.c_str(), dir().c_str());
        ASSERT_EQ(0, connect(idle, reinterpret_cast<sockaddr *>(&a), sizeof a));
        uint32_t half[2] = {0, 0};
        ASSERT_EQ(ssize_t(sizeof half), write(idle, half, sizeof half));
        auto stopping = std::async(std::launch::async, [&] { e.env.stop_links(); });
        // A generous bound: a hang fails the test instead of stopping it.
        ASSERT_EQ(std::future_status::ready, stopping.wait_for(std::chrono::seconds(120)));
        // No more requests: the socket is gone.
        ShmClient late({"good", dir(), "1", "1"});
        EXPECT_NE(0, late.wait());
        EXPECT_NE(std::string::npos, late.text.find("fail connect")) << late.text;
        // The engine ends its connections; the clients see them closed.
        for (size_t i = 0; i < 3; ++i) e.events.wait_notifier(i)->connection->close(true);
        servers.join();
        auto ending = std::async(std::launch::async, [&] { e.stop(); });
        ASSERT_EQ(std::future_status::ready, ending.wait_for(std::chrono::seconds(120)));
    }
    close(idle);
    for (auto &c : clients) kill(c->pid, SIGKILL);
}

// ---- refused starts, each in a run of this program of its own (the link
// directory is decided once per process) ----

// The child's part: starts the link and prints what came of it.
TEST(ShmChild, StartTheLink) {
    if (!getenv("ORV_SHM_CHILD")) GTEST_SKIP() << "run by the refusal tests";
    ShmEnv e;
    int started = e.start(getenv("ORV_SHM_NAME"));
    printf("started=%d\n", started);
    for (const std::string &l : e.events.all()) printf("line: %s\n", l.c_str());
    fflush(stdout);
    if (getenv("ORV_SHM_HOLD")) {
        // Keeps the name until standard input ends.
        char c;
        while (read(0, &c, 1) > 0) {
        }
    }
}

struct ChildRun {
    std::string out;
    int rc = -1;
};

ChildRun run_child(const std::string &link_dir, const std::string &name) {
    std::vector<std::string> env_kept;
    std::string self = "/proc/self/exe";
    char exe[4096];
    ssize_t n = readlink(self.c_str(), exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = 0;
    setenv("ORV_SHM_CHILD", "1", 1);
    setenv("ORV_SHM_NAME", name.c_str(), 1);
    std::string old = getenv("OVTMP") ? getenv("OVTMP") : "";
    setenv("OVTMP", link_dir.c_str(), 1);
    ChildRun r;
    r.rc = run_program({exe, "--gtest_filter=ShmChild.StartTheLink"}, &r.out);
    setenv("OVTMP", old.c_str(), 1);
    unsetenv("ORV_SHM_CHILD");
    unsetenv("ORV_SHM_NAME");
    return r;
}

TEST_F(ShmLinkTest, ASecondServerWithTheSameNameRefusesToStart) {
    ShmEnv e;
    ASSERT_EQ(1, e.start()) << e.error;
    ChildRun second = run_child(g_link_dir, shm_server_name());
    EXPECT_EQ(0, second.rc) << second.out;
    EXPECT_NE(std::string::npos, second.out.find("started=0")) << second.out;
    EXPECT_NE(std::string::npos, second.out.find("is already running")) << second.out;
    // The running one is untouched and still serves.
    Servers servers(e, 1);
    ShmClient c({"good", dir(), "4", "5"});
    EXPECT_EQ(0, c.wait()) << c.text;
    servers.join();
    // Another name in the same directory starts.
    ChildRun other = run_child(g_link_dir, "other" + std::to_string(getpid()));
    EXPECT_NE(std::string::npos, other.out.find("started=1")) << other.out;
}

TEST_F(ShmLinkTest, ALinkDirectoryThatIsALinkOrOpenToOthersRefusesTheStart) {
    std::string scratch = make_scratch_dir_under(short_scratch_root(), "shmdirs");
    std::string real = scratch + "/real";
    ASSERT_EQ(0, mkdir(real.c_str(), 0700));
    std::string linked = scratch + "/linked";
    ASSERT_EQ(0, symlink(real.c_str(), linked.c_str()));
    std::string open_dir = scratch + "/open";
    ASSERT_EQ(0, mkdir(open_dir.c_str(), 0700));
    ASSERT_EQ(0, chmod(open_dir.c_str(), 0777));
    struct Case {
        std::string dir, why;
        int started;
    } cases[] = {{linked, "symbolic link", 0}, {open_dir, "other users may use it", 0}, {real, "", 1},
                 {scratch + "/made/below", "", 1}};
    for (const Case &c : cases) {
        ChildRun r = run_child(c.dir, "dirs" + std::to_string(getpid()));
        EXPECT_NE(std::string::npos, r.out.find("started=" + std::to_string(c.started))) << c.dir << r.out;
        if (!c.why.empty()) {
            EXPECT_NE(std::string::npos, r.out.find(c.why)) << r.out;
            EXPECT_NE(std::string::npos, r.out.find("is not a private directory")) << r.out;
        }
    }
    // Nothing was made through the link or in the open directory.
    struct stat st{};
    EXPECT_NE(0, lstat((real + "/dirs" + std::to_string(getpid())).c_str(), &st));
    EXPECT_NE(0, lstat((open_dir + "/dirs" + std::to_string(getpid())).c_str(), &st));
    // A directory the start made is owner-only.
    ASSERT_EQ(0, lstat((scratch + "/made/below").c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 077);
}

}  // namespace
