// The stream environment over a TCP test link: link lists and their
// messages, accepted links turned into server connections, the periodic
// pass deleting released ones, close-all, the liveness batch, and stopping
// with 64 connections open (bounded, every thread gone, every descriptor
// closed).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/net/sock_io.h"
#include "engine/net/strm_env.h"
#include "engine/net/strm_hooks.h"
#include "engine/net/strm_notifier.h"
#include "engine/net/strm_pconn.h"
#include "engine/net/strm_port.h"
#include "engine/net/strm_registry.h"
#include "engine/net/strm_sconn.h"
#include "tests/engine/net/net_fixture.h"
#include "tests/engine/net_links/net_links_fixture.h"
#include "utils/config/cfg_params.h"
#include "utils/config/encrypt_level.h"
#include "utils/messages/msg_output.h"
#include "utils/unix/clock.h"

using namespace links_test;

namespace {

// ---- what the engine would install ----

struct Printed {
    // Held by add, any_contains and clear, so a hook that prints from another thread cannot change
    // a list while a test scans it.
    std::mutex m;
    std::vector<std::string> debug, console;
    // The text is copied into a string here, so the caller's buffer need not outlive the hook. The
    // list is passed by reference but touched only once the lock is held.
    void add(std::vector<std::string> &to, const char *t) {
        std::lock_guard<std::mutex> g(m);
        to.push_back(t);
    }
    // A substring search over both lists. The tests use it both ways: to see that a message came,
    // and to see that a password did not.
    bool any_contains(const std::string &s) {
        std::lock_guard<std::mutex> g(m);
        for (auto *v : {&debug, &console})
            for (auto &line : *v)
                if (line.find(s) != std::string::npos) return true;
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m);
        debug.clear();
        console.clear();
    }
};
// Global because the hooks are plain function pointers made from lambdas without captures, which
// have no object to reach a list through.
Printed g_printed;

// The table starts zeroed, so a hook not set here stays null. Both debug_print and second_print go
// to the debug list; the environment refuses a table without console_print.
strm_hook_table test_hooks() {
    strm_hook_table t{};
    t.alloc = [](uint32_t n) -> void * { return malloc(n); };
    t.free = [](void *p) { free(p); };
    t.resize = [](void *p, uint32_t n) -> void * { return realloc(p, n); };
    t.debug_print = [](int32_t, const char *text) { g_printed.add(g_printed.debug, text); };
    t.second_print = [](int32_t, const char *text) { g_printed.add(g_printed.debug, text); };
    t.debug_on = [](int32_t) { return 1; };
    t.console_print = [](int32_t, const char *text) { g_printed.add(g_printed.console, text); };
    return t;
}

// Counts the ConnNotifier objects alive: up in the constructor, down in the destructor. TearDown
// expects zero, so a connection that goes without closing its notifier fails the test.
std::atomic<int> g_notifiers{0};

struct ConnNotifier : c_strm_conn_notifier {
    uint32_t number;
    explicit ConnNotifier(uint32_t n) : number(n) { g_notifiers.fetch_add(1); }
    ~ConnNotifier() override { g_notifiers.fetch_sub(1); }
    // The notifier deletes itself, so it must come from new, and whoever calls close must not
    // touch it afterwards.
    void close() override { delete this; }
    bool wait_signal(uint32_t) override { return false; }
    void event(int) override {}
    void setup(c_strm_sconn *, int32_t) override {}
    bool exchange(c_strm_conn_notifier *, bool) override { return false; }
    uint32_t connection_number() override { return number; }
};

struct EnvNotifier : c_strm_env_notifier {
    std::atomic<int> wakes{0};
    // Numbers start at 1 and are taken atomically, so two calls at once still get different ones.
    std::atomic<uint32_t> next{1};
    bool refuse = false;
    void wake() override { wakes.fetch_add(1); }
    void message(const char *text) override { g_printed.add(g_printed.console, text); }
    // With refuse set it returns null, which is how a test plays an engine that has no room for a
    // connection.
    c_strm_conn_notifier *connection_slot(uint32_t, int, int, int) override {
        return refuse ? nullptr : new ConnNotifier(next.fetch_add(1));
    }
};

// ---- a TCP link for the tests (the real TCP/IP link plugs in the same way) ----

class TestLink;

// The link's receive: a heap completion that outlives the link when the
// poll thread or the worker still holds it.
struct LinkRx : SockCompletion {
    // Guards the link pointer. Complete holds it for its whole run, so the link's destructor waits
    // for a running completion before it goes on.
    std::mutex m;
    TestLink *link;
    uint8_t buf[512];
    explicit LinkRx(TestLink *l) : link(l) {}
    void Complete() override;
};

std::atomic<int> g_links{0};
std::atomic<uint64_t> g_bytes{0};

class TestLink : public c_strm_pconn {
public:
    // The link starts with no receive pending; start_receive begins the first. The completion is
    // made with new because it can outlive the link, and is given up by Release, not by delete.
    explicit TestLink(int fd, uint32_t number) : c_strm_pconn(number), sock(fd, SOCK_KIND_TCP), rx(new LinkRx(this)) {
        g_links.fetch_add(1);
    }
    ~TestLink() override {
        {
            // The pointer is cleared first: a completion that comes later finds no link and
            // returns. Without this it could call start_receive on a link already destroyed. The
            // socket is closed, the receive cancelled and the link's hold on the completion
            // released only after that.
            std::lock_guard<std::mutex> g(rx->m);
            rx->link = nullptr;
        }
        close(true);
        rx->Cancel();
        rx->Release();
        g_links.fetch_sub(1);
    }
    // Called once from outside to begin, then by Complete after each successful receive, so one
    // receive at a time uses the single buffer. A closed link starts no more.
    int start_receive() override {
        if (is_closed()) return STRM_LINK_CLOSED;
        sock.RecvAsync(rx->buf, sizeof rx->buf, rx);
        return STRM_LINK_OK;
    }
    // The test link carries data inward only; both ways of sending report failure.
    int send(c_strm_buffer *) override { return STRM_LINK_FAILED; }
    int send_now(c_strm_buffer *) override { return STRM_LINK_FAILED; }
    void close(bool) override {
        // The flag is tested and set under the lock, so the socket is closed once however many
        // callers come. The destructor calls close again on a link closed earlier, and a second
        // close of the same descriptor number could hit one opened since.
        std::lock_guard<std::mutex> g(close_m);
        if (flags & kClosed) return;
        flags |= kClosed;
        sock.Close();
    }
    std::mutex close_m;
    TcpSysSocket sock;
    LinkRx *rx;
};

void LinkRx::Complete() {
    std::lock_guard<std::mutex> g(m);
    // No new receive follows a lost link, an error or an end of stream (zero bytes), which ends
    // the chain. For "ping" transferred is 4: g_bytes grows by 4 and the next receive starts over
    // the same buffer.
    if (!link || error || transferred <= 0) return;
    g_bytes.fetch_add(uint64_t(transferred));
    link->start_receive();
}

class TestPort : public c_strm_port {
public:
    TestPort(c_strm_env *env) : c_strm_port(env->notifier, env) {}
    // The listener thread is joined before the socket service is stopped. The service is stopped
    // only if this port started it, so each sio_start has its one sio_stop.
    ~TestPort() override {
        stop();
        if (sio) sio_stop();
    }
    // Returns 8 when the socket service does not start, 1 when the listening socket cannot be
    // opened, bound or set listening, and 0 on success.
    int start(c_strm_buff_frlist *, void *, int32_t) override {
        if (!sio_start()) return 8;
        // Set before the steps that can still fail, so the destructor gives the service back after
        // a failed start too.
        sio = true;
        if (!listening.OpenKind(SOCK_KIND_TCP, 0)) return 1;
        IPAddress a(0x7F000001u);
        if (listening.Bind(a) != 0 || listening.Listen(128) != 0) return 1;
        IPAddress bound;
        // No port was asked for, so the one the system chose is read back; connect_clients uses
        // it.
        listening.GetLocalAddress(&bound);
        port = bound.Port();
        // Started last, when the socket listens and port is set. Until then the thread is not
        // joinable and stop does nothing.
        listener = std::thread([this] { listen_loop(); });
        return 0;
    }
    void listen_loop() {
        uint32_t number = 1000;
        while (!stopping.load()) {
            pollfd p = {listening.descriptor, POLLIN, 0};
            // The wait is limited to 100 ms so that the loop looks at stopping again even when no
            // client comes; stop's join depends on it.
            if (sock_poll(&p, 1, 100) <= 0) continue;
            IPAddress peer;
            Socket accepted;
            if (listening.Accept(&peer, &accepted) != 0) continue;
            accepted.SetBlocking(0);
            // The new link takes over the descriptor, and the registry takes over the link: the
            // loop does not touch it again, as a refused link is deleted.
            env->registry->accept_link(new TestLink(accepted.descriptor, number++), this);
        }
    }
    void stop() override {
        // After the first stop the thread is no longer joinable, so release_servers and the
        // destructor may call it again. The join comes before the close, so the loop never polls a
        // closed descriptor.
        if (listener.joinable()) {
            stopping = true;
            listener.join();
            listening.Close();
        }
    }
    void release_servers() override { stop(); }
    // Outbound: the arguments name the port on the loopback.
    int connect(const char *address, const char *, const c_encrypt_level &, char *, size_t, int32_t,
                c_strm_pconn **link) override {
        // Looks for "port=" anywhere in the arguments and reads the digits after it: "port=40123"
        // gives 40123. Without it the result is 3; a connection that fails gives 4, which the
        // registry's connect hands on to its caller.
        const char *p = address ? strstr(address, "port=") : nullptr;
        if (!p) return 3;
        TcpOutboundSocket s;
        s.OpenKind(SOCK_KIND_TCP, 0);
        IPAddress to(0x7F000001u);
        to.SetPort(uint16_t(atoi(p + 5)));
        if (s.Connect(to) != 0) {
            s.Socket::Close();
            return 4;
        }
        *link = new TestLink(s.descriptor, 5000);
        return 0;
    }
    uint16_t link_header_length() override { return 0; }
    int link_query() override { return 0; }
    int link_type() override { return STRM_LINK_TCPIP; }
    int add_server_name(const char *, int) override { return 0; }
    int remove_server_name(const char *) override { return 0; }

    TcpSysSocket listening;
    std::thread listener;
    std::atomic<bool> stopping{false};
    bool sio = false;
    uint16_t port = 0;
};

// The port made last by the factory. The environment owns it, so it is not deleted here; it is
// valid only after a link list has started TCPIP and until that environment is destroyed.
TestPort *g_port = nullptr;

// The names a TCPIP link accepts in these tests, ended by the entry without a name. "bogus" is
// missing on purpose of the bad-parameter cases, and certificate_password is the one entry with
// the last flag set.
const cfg_keyword kTestKeywords[] = {
    {"port", nullptr, nullptr, nullptr, false, false},
    {"host", nullptr, nullptr, nullptr, true, false},
    {"certificate", nullptr, nullptr, nullptr, false, false},
    {"certificate_password", nullptr, nullptr, nullptr, false, true},
    {nullptr, nullptr, nullptr, nullptr, false, false},
};

const strm_port_factory kTestFactory = {
    kTestKeywords,
    [](c_strm_env *env, const char *, const char *, const cfg_params *, int, int, int *) -> c_strm_port * {
        g_port = new TestPort(env);
        return g_port;
    },
};

// The message texts of the source tree, for what the hooks print.
msg_catalog *source_catalog() {
    // Built on the first call and kept in statics, because the message code goes on using the
    // catalog after the call. Without ORV_SOURCE_DIR the text file is looked for from the current
    // directory.
    static msg_catalog *catalog = [] {
        static SourceMessages file;
        static msg_catalog c;
        const char *src = getenv("ORV_SOURCE_DIR");
        file.open((std::string(src ? src : ".") + "/utils/messages/messages.txt").c_str());
        msg_catalog_init(&c, nullptr);
        UTResFile *files[] = {&file};
        msg_catalog_set_files(&c, files, 1);
        return &c;
    }();
    return catalog;
}

class EnvTest : public ::testing::Test {
protected:
    void SetUp() override {
        strm_set_message_catalog(source_catalog());
        msg_set_server_catalog(source_catalog());  // the server's texts are the same
        g_printed.clear();
        strm_set_port_factory(STRM_LINK_TCPIP, &kTestFactory);
        strm_hook_table hooks = test_hooks();
        ASSERT_EQ(0, strm_env_create(&env, &notifier, 0, &hooks, 1, source_catalog()));
        env->set_comm_parameters(nullptr);
    }
    void TearDown() override {
        // The environment goes first, since its connections, links and notifiers must be gone
        // before the two counts are read. A test that has destroyed it already leaves env null.
        if (env) env->destroy(false);
        strm_set_port_factory(STRM_LINK_TCPIP, nullptr);
        g_port = nullptr;
        EXPECT_EQ(0, g_notifiers.load());
        EXPECT_EQ(0, g_links.load());
    }
    // A connect completes once the system has queued it, before the listener accepts it, so
    // callers use wait_active next. The 64 clients of the largest test fit the listen queue of
    // 128. The caller closes the descriptors.
    std::vector<int> connect_clients(int n) {
        std::vector<int> fds;
        for (int i = 0; i < n; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM, 6);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(g_port->port);
            EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a));
            fds.push_back(fd);
        }
        return fds;
    }
    bool wait_active(int n) {
        // Waits for exactly n connections, for about 20 seconds at least before it gives up.
        for (int i = 0; i < 20000; ++i) {
            if (env->registry->active_count == n) return true;
            usleep(1000);
        }
        return false;
    }
    EnvNotifier notifier;
    c_strm_env *env = nullptr;
};

TEST_F(EnvTest, LinkListsAndTheirMessages) {
    char error[256];
    EXPECT_EQ(1, strm_check_link_list("tcp,ShMem,all,NONE", error));
    EXPECT_EQ(0, strm_check_link_list("TCPIP,Nonsense", error));
    EXPECT_NE(std::string::npos, std::string(error).find("'Nonsense'"));
    EXPECT_EQ(0, strm_check_link_list("TCPIP(port=1", error));
    struct Name {
        const char *text;
        int type;
    } names[] = {{"ALL", 0}, {"none", 1}, {"ShMem", 2}, {"sharedmemory", 2}, {"tcp", 6}, {"TCPIP", 6}, {"x", 9}};
    for (const Name &n : names) EXPECT_EQ(n.type, strm_link_type_parse(n.text)) << n.text;

    // A bad parameter gives the parameter parser's message, naming the
    // parameter and never its value.
    const struct {
        const char *list;
        uint32_t id;
        const char *named;
        // Text that must appear neither in the error nor in anything printed; null when the case
        // holds no secret.
        const char *hidden;
    } bad[] = {{"TCPIP(bogus=1)", 7944, "bogus", nullptr},
               {"TCPIP(certificate_password=\"hunter2)", 7943, "certificate_password", "hunter2"},
               {"TCPIP(port)", 7942, "port", nullptr}};
    for (const auto &b : bad) {
        SCOPED_TRACE(b.list);
        g_printed.clear();
        // Starts at -1, so the zero expected below proves that the call wrote it.
        int started = -1;
        EXPECT_EQ(0, strm_start_links(b.list, env, "srv", &started, error, 0));
        EXPECT_EQ(0, started);
        cfg_params parsed;
        uint32_t id = 0;
        char argument[64];
        const char *open = strchr(b.list, '(') + 1;
        // Drops the last character, the closing bracket: "TCPIP(port)" gives "port". The password
        // case keeps its opening quote and has no closing one, which is its error.
        std::string args(open, strlen(open) - 1);
        EXPECT_EQ(0, strm_link_param_error(args.c_str(), kTestKeywords, &parsed, &id, argument, sizeof argument));
        cfg_params_free(&parsed);
        EXPECT_EQ(b.id, id);
        EXPECT_STREQ(b.named, argument);
        EXPECT_NE(std::string::npos, std::string(error).find(b.named)) << error;
        if (b.hidden) {
            EXPECT_EQ(std::string::npos, std::string(error).find(b.hidden)) << error;
            EXPECT_FALSE(g_printed.any_contains(b.hidden));
        }
        EXPECT_FALSE(env->registry->has_port(STRM_LINK_TCPIP));
    }

    // TCPIP, NONE, SharedMemory: only TCPIP starts. Twice: one port.
    int started = 0;
    ASSERT_EQ(1, strm_start_links("TCPIP(port=0),NONE,SharedMemory", env, "srv", &started, error, 0));
    EXPECT_EQ(1, started);
    // Asking for a running link again succeeds but starts nothing, so started is 0 and the port
    // count stays 1.
    ASSERT_EQ(1, strm_start_links("tcp,TCPIP", env, "srv", &started, error, 0));
    EXPECT_EQ(0, started);
    EXPECT_EQ(1, env->registry->port_count);
    EXPECT_EQ(1, env->start_tcpip("srv", error));
    // Shared memory has no factory here: not available.
    EXPECT_EQ(0, strm_start_links("SharedMemory", env, "srv", &started, error, 0));

    // Only TLS allowed: the shared-memory link is not started.
    env->set_allowed_encryption(1u << 3);
    g_printed.clear();
    EXPECT_EQ(0, strm_start_links("SharedMemory", env, "srv", &started, error, 0));
    EXPECT_EQ(0, started);
    EXPECT_TRUE(g_printed.any_contains("RSA TLS"));
    EXPECT_NE(std::string::npos, std::string(error).find("TLS")) << error;
    // Here the result is 1 although nothing started: to this call a link that the encryption
    // setting rules out is no failure, while the list above returns 0 for it.
    EXPECT_EQ(1, env->start_shared_memory("srv", &started, error, 0));
    EXPECT_EQ(0, started);
}

TEST_F(EnvTest, HookTableWithoutConsolePrintIsRefused) {
    strm_hook_table hooks = test_hooks();
    hooks.console_print = nullptr;
    c_strm_env *other = nullptr;
    EXPECT_EQ(1, strm_env_create(&other, &notifier, 0, &hooks, 1, nullptr));
    EXPECT_EQ(nullptr, other);
    // The full table is put back, so that the rest of the test and TearDown run with a
    // console_print hook.
    hooks = test_hooks();
    strm_set_hooks(&hooks);
    EXPECT_EQ(120, env->liveness_default());
    env->set_liveness_default(0);
    EXPECT_EQ(0, env->liveness_default());
    char digest[33];
    strm_name_digest("abc", digest, sizeof digest);
    // The well-known MD5 digest of "abc": 32 hexadecimal digits, and the buffer's 33rd byte for
    // the end.
    EXPECT_STREQ("900150983cd24fb0d6963f7d28e17f72", digest);
}

TEST_F(EnvTest, AcceptedLinksBecomeConnectionsAndThePassDeletesReleasedOnes) {
    char error[256];
    ASSERT_EQ(1, strm_start_links("TCPIP", env, "srv", nullptr, error, 0));
    std::vector<int> clients = connect_clients(8);
    ASSERT_TRUE(wait_active(8));
    EXPECT_EQ(0, env->service());  // starts the receives
    EXPECT_TRUE(env->registry->proxies.empty());
    ASSERT_EQ(4, write(clients[0], "ping", 4));
    for (int i = 0; i < 5000 && g_bytes.load() < 4; ++i) usleep(1000);
    EXPECT_GE(g_bytes.load(), 4u);
    // Release three: the next pass deletes them.
    for (int k = 0; k < 3; ++k) {
        // A release takes the connection off the active list, so first gives another one each
        // time. The three wait on the dead list, and their links live on until the next service
        // call: 8 links become 5.
        c_strm_sconn *c = env->registry->active.first();
        c->close_and_release();
    }
    EXPECT_EQ(5, env->registry->active_count);
    EXPECT_FALSE(env->registry->dead.empty());
    EXPECT_EQ(0, env->service());
    EXPECT_TRUE(env->registry->dead.empty());
    EXPECT_EQ(5, g_links.load());
    // A connection refused by the engine costs only its link.
    notifier.refuse = true;
    std::vector<int> more = connect_clients(1);
    // The count is 5 already until the listener takes the new client, so this loop can end at
    // once; the 20 ms after it give the accept and the refusal time to happen.
    for (int i = 0; i < 5000 && g_links.load() != 5; ++i) usleep(1000);
    usleep(20000);
    EXPECT_EQ(5, env->registry->active_count);
    notifier.refuse = false;
    // Close-all closes every one.
    env->stop_links();
    // The links were stopped first, so no listener adds a connection meanwhile. No service pass is
    // needed afterwards: the links are gone when this returns.
    EXPECT_EQ(1, env->registry->close_all());
    EXPECT_TRUE(env->registry->active.empty());
    EXPECT_EQ(0, g_links.load());
    for (int fd : clients) close(fd);
    for (int fd : more) close(fd);
}

TEST_F(EnvTest, StopWith64ConnectionsOpenJoinsEverythingAndClosesEveryDescriptor) {
    // The environment made by SetUp is destroyed before the descriptors and threads are counted,
    // so that the counts hold nothing of it.
    env->destroy(false);
    env = nullptr;
    int fds_before = open_descriptors();
    const std::set<long> threads_before = thread_ids();
    strm_hook_table hooks = test_hooks();
    ASSERT_EQ(0, strm_env_create(&env, &notifier, 0, &hooks, 1, nullptr));
    char error[256];
    ASSERT_EQ(1, strm_start_links("TCPIP", env, "srv", nullptr, error, 0));
    std::vector<int> clients = connect_clients(64);
    ASSERT_TRUE(wait_active(64));
    EXPECT_EQ(0, env->service());
    EXPECT_FALSE(threads_started_since(threads_before).empty()) << "the links run threads of their own";
    auto t0 = std::chrono::steady_clock::now();
    env->stop_links();
    // A result of 5 asks for another pass, so service is called until it returns something else,
    // and only then is the environment destroyed.
    while (env->service() == 5) {
    }
    env->destroy(false);
    env = nullptr;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(seconds, 20.0);  // close-all waits at most a second for the engine
    EXPECT_EQ(0, g_links.load());
    EXPECT_EQ(0, sio_running());
    // The clients' ends are descriptors of this same process; all 64 must be closed before the
    // count can match the one taken at the start.
    for (int fd : clients) close(fd);
    EXPECT_EQ(fds_before, open_descriptors());
    // Every thread the environment started is joined: once the system has
    // reaped them, no thread is left that was not there before (threads of
    // earlier tests still ending may go meanwhile).
    for (int i = 0; i < 30000 && !threads_started_since(threads_before).empty(); ++i) usleep(1000);
    EXPECT_EQ(std::set<long>{}, threads_started_since(threads_before));
    EXPECT_EQ(0, strm_env_instance_count());
}

TEST_F(EnvTest, OutboundConnectionsOverThePorts) {
    char error[256];
    ASSERT_EQ(1, strm_start_links("TCPIP", env, "srv", nullptr, error, 0));
    uint16_t port = 0;
    // A plain listener of the test's own, apart from the TestPort, stands for the other server.
    int lfd = listener(&port);
    ASSERT_GE(lfd, 0);
    cfg_params p;
    ASSERT_TRUE(cfg_params_init(&p, CFG_CONNECTION_COUNT));
    std::string links = "TCPIP(port=" + std::to_string(port) + ")";
    cfg_params_set_value(&p, CFG_ENG, "Other");
    cfg_params_set_value(&p, CFG_LINKS, links.c_str());
    c_strm_sconn *c = nullptr;
    ASSERT_EQ(0, env->registry->connect_and_register(&p, 1, error, sizeof error, 0, &c));
    ASSERT_NE(nullptr, c);
    EXPECT_TRUE(c->flags_a & c_strm_sconn::A_OUTBOUND);
    // The name was given as "Other": the connection keeps it in lower case. The "SRV" case below
    // likewise matches the server's own name "srv".
    EXPECT_STREQ("other", c->target_name);
    EXPECT_EQ(1, env->registry->active_count);
    // Does not hang: the connection made above is already waiting in the listener's queue.
    int served = accept(lfd, nullptr, nullptr);
    EXPECT_GE(served, 0);
    // Refusals: the server's own name, a first link other than TCPIP, an
    // unknown link, a port that offers no TLS, no answer.
    struct Case {
        const char *eng, *links, *enc;
        int rc;
        const char *says;
    } cases[] = {{"SRV", links.c_str(), nullptr, 10, "own name"},
                 {"other", "SharedMemory,TCPIP", nullptr, 10, ""},
                 {"other", "TCPIP,Bogus", nullptr, 10, "Bogus"},
                 {"other", links.c_str(), "tls(tls_type=rsa)", 10, "TLS"},
                 {"other", "TCPIP(port=1)", nullptr, 4, "No server answered"}};  // the port's result
    for (const Case &k : cases) {
        SCOPED_TRACE(k.links);
        // The same parameter block serves every case, so all three values are set each time. The
        // null encryption must clear the TLS setting of the case before, or the last case would
        // end with 10 instead of 4.
        cfg_params_set_value(&p, CFG_ENG, k.eng);
        cfg_params_set_value(&p, CFG_LINKS, k.links);
        cfg_params_set_value(&p, CFG_ENC, k.enc);
        c_strm_sconn *none = nullptr;
        EXPECT_EQ(k.rc, env->registry->connect(&p, 1, error, sizeof error, 0, &none));
        EXPECT_EQ(nullptr, none);
        EXPECT_NE(std::string::npos, std::string(error).find(k.says)) << error;
    }
    cfg_params_free(&p);
    // Still only the first connection: the refused attempts left nothing in the registry.
    EXPECT_EQ(1, env->registry->active_count);
    close(served);
    close(lfd);
}

// The liveness batch: 1000 connections with a shortest time-out of 120 s
// are checked 62 at a time; no connections, or a time-out below 3 s, never
// divide by zero.
TEST(LivenessBatch, BatchesFollowTheConnectionsAndTimeOuts) {
    struct Case {
        int connections;
        int16_t timeout;
        int batch;
    } cases[] = {{1000, 120, 62}, {10, 30, 10}, {0, 120, 0}, {40, 2, 40}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.connections);
        c_strm_sconn_registry r(nullptr, nullptr, nullptr, nullptr, nullptr);
        // Static because the check is a function pointer and its lambda can capture nothing; it is
        // set to zero again for each case.
        static std::atomic<int> checked;
        checked = 0;
        // Replaces the real check: it counts the call, reports a message sent and makes the
        // connection due again 1000 ms later.
        r.liveness_check = [](c_strm_sconn *, uint64_t now, bool *sent) {
            *sent = true;
            checked.fetch_add(1);
            return now + 1000;
        };
        for (int i = 0; i < k.connections; ++i) {
            c_strm_sconn *c = new c_strm_sconn(&r);
            // The connections are put in directly, without links, so the count and the shortest
            // time-out, which the batch size is worked out from, must be set by hand as well.
            r.active.append(c);
            r.active_count++;
        }
        r.shortest_liveness = k.timeout;
        r.liveness_pass(clock_read_ms());
        EXPECT_EQ(k.batch, checked.load());
        if (k.connections == 0) {
            // With nothing to check there is no next time; with connections the pass must leave
            // one set.
            EXPECT_EQ(STRM_TIME_NONE, r.next_check);
        } else {
            EXPECT_NE(STRM_TIME_NONE, r.next_check);
        }
        if (k.connections > k.batch) {
            // Of 1000 connections 62 were checked, so 938 are left and resume must point into the
            // list. In the other cases one pass covers them all.
            EXPECT_NE(nullptr, r.resume);  // the next pass goes on from there
        }
        // The connections were built with a pointer to this registry, so they are closed before it
        // goes out of scope.
        r.close_all();
    }
}

}  // namespace
