// Connections per second over the TCP/IP link beside bare sockets on the
// loopback, from 8 client threads. Every connection on both sides does the
// same work: the client connects, sends one AppConnect packet, reads one
// reply packet of the same size and closes; nothing is written to disk on
// either side. Ours: the TCP/IP port started through the stream
// environment (listener thread, poll thread and its worker, link and server
// connections, the registry's periodic pass), with one server thread doing
// the AppConnect check and reply and releasing each connection when its
// client has gone. The peer: one thread accepting on a bare listening
// socket, reading the request and writing a reply of the same length, then
// closing. The clients are the same raw sockets for both.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/net/ip_address.h"
#include "engine/net/strm_appconnect.h"
#include "engine/net/strm_env.h"
#include "engine/net/strm_hooks.h"
#include "engine/net/strm_notifier.h"
#include "engine/net/strm_registry.h"
#include "engine/net/strm_sconn.h"
#include "engine/net/strm_sock_port.h"

namespace {

constexpr int kClients = 8;

// The AppConnect packet a client sends (sub-version 10, 4096-byte packets).
std::vector<uint8_t> request_packet() {
    std::vector<uint8_t> r(AC_SIZE_V10, 0);
    auto put16 = [&](size_t at, uint32_t v) {
        r[at] = uint8_t(v);
        r[at + 1] = uint8_t(v >> 8);
    };
    put16(AC_LENGTH, AC_SIZE_V10);
    r[AC_MAJOR] = 2;
    put16(AC_KIND, 2);
    r[AC_DB_VERSION] = 7;
    put16(AC_LIVENESS, 60);
    put16(AC_TOKEN1, 0x3344);
    put16(AC_TOKEN1 + 2, 0x1122);
    put16(AC_TOKEN2, 0x7788);
    put16(AC_TOKEN2 + 2, 0x5566);
    put16(AC_SUB_VERSION, 10);
    put16(AC_IDLE, 30);
    put16(AC_MAX_PACKET, 4096);
    memcpy(&r[AC_CHARSET], "UTF-8", 5);
    memcpy(&r[AC_LANGUAGE], "english", 7);
    memcpy(&r[AC_CHARSET_FULL], "UTF-8", 5);
    std::vector<uint8_t> p(5 + r.size());
    p[0] = STRM_PKT_APPCONNECT;
    p[1] = STRM_ST_EOM | STRM_ST_SCRAMBLED;
    p[4] = uint8_t(r.size());
    memcpy(p.data() + 5, r.data(), r.size());
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    strm_packet_scramble(p.data(), uint32_t(p.size()), false);
    return p;
}

bool read_packet(int fd, uint8_t *p, size_t size) {
    size_t have = 0, want = 4;
    while (have < want) {
        ssize_t n = recv(fd, p + have, want - have, 0);
        if (n <= 0) return false;
        have += size_t(n);
        if (have == 4) {
            want = size_t(p[2]) << 8 | p[3];
            if (want < 4 || want > size) return false;
        }
    }
    return true;
}

int connect_to(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 6);
    IPAddress a("127.0.0.1");
    a.SetPort(port);
    if (connect(fd, a.Sockaddr(), a.length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One client connection; false when the exchange failed.
bool one_connection(uint16_t port, const std::vector<uint8_t> &request) {
    int fd = connect_to(port);
    if (fd < 0) return false;
    uint8_t reply[512];
    bool ok = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size()) &&
              read_packet(fd, reply, sizeof reply);
    close(fd);
    return ok;
}

// ---- ours ----

struct Work {
    c_strm_sconn *connection;
    int code;
};

class Queue {
public:
    void push(Work w) {
        std::lock_guard<std::mutex> g(m_);
        q_.push_back(w);
        cv_.notify_one();
    }
    bool pop(Work *w) {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return !q_.empty(); });
        *w = q_.front();
        q_.pop_front();
        return w->connection != nullptr;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Work> q_;
};

class ConnEvents : public c_strm_conn_notifier {
public:
    explicit ConnEvents(Queue *q) : q_(q) {}
    void close() override { delete this; }
    bool wait_signal(uint32_t) override { return true; }
    void event(int code) override {
        if (code == STRM_EVENT_APPCONNECT || code == STRM_EVENT_TERMINATED) q_->push({connection_, code});
    }
    void setup(c_strm_sconn *c, int32_t) override { connection_ = c; }
    bool exchange(c_strm_conn_notifier *, bool) override { return true; }
    uint32_t connection_number() override { return 1; }

private:
    Queue *q_;
    c_strm_sconn *connection_ = nullptr;
};

class EnvEvents : public c_strm_env_notifier {
public:
    explicit EnvEvents(Queue *q) : q_(q) {}
    void wake() override {}
    void message(const char *) override {}
    c_strm_conn_notifier *connection_slot(uint32_t, int, int, int) override { return new ConnEvents(q_); }

private:
    Queue *q_;
};

struct OursServer {
    Queue queue;
    EnvEvents events{&queue};
    c_strm_env *env = nullptr;
    std::thread service, server;
    std::atomic<bool> running{true};
    uint16_t port = 0;

    OursServer() {
        strm_hook_table t{};
        t.alloc = [](uint32_t n) -> void * { return malloc(n); };
        t.free = [](void *p) { free(p); };
        t.resize = [](void *p, uint32_t n) -> void * { return realloc(p, n); };
        t.debug_print = [](int32_t, const char *) {};
        t.second_print = [](int32_t, const char *) {};
        t.debug_on = [](int32_t) { return 0; };
        t.console_print = [](int32_t, const char *) {};
        strm_set_hooks(&t);
        env = new c_strm_env(&events, 0);
        env->registry->set_engine_settings(nullptr);
        strm_sock_port_install();
        service = std::thread([this] {
            while (running.load()) {
                env->service();
                usleep(1000);
            }
        });
        server = std::thread([this] {
            strm_appconnect_policy policy;
            Work w;
            while (queue.pop(&w)) {
                c_strm_sconn *c = w.connection;
                if (w.code == STRM_EVENT_TERMINATED) {
                    c->close_and_release();
                    continue;
                }
                if (!c->appconnect || !strm_check_appconnect(c, c->appconnect, c->appconnect_size, false)) {
                    c->close();
                    continue;
                }
                uint8_t r[AC_MAX_REPLY];
                uint32_t n = strm_appconnect_fill_reply(&policy, c->appconnect, c->appconnect_size, r);
                c->send_appconnect_reply(r, n);
            }
        });
        if (env->start_link(STRM_LINK_TCPIP, "benchsrv", "MyIP=127.0.0.1", 0) == STRM_START_OK)
            port = static_cast<c_strm_sock_port *>(env->registry->port_of_type(STRM_LINK_TCPIP))->tcp_port;
    }
};

OursServer *ours() {
    static OursServer *s = new OursServer;  // kept for the process
    return s;
}

// ---- the peer ----

struct PeerServer {
    int listener = -1;
    uint16_t port = 0;
    std::thread acceptor;
    PeerServer() {
        listener = socket(AF_INET, SOCK_STREAM, 6);
        IPAddress a("127.0.0.1");
        a.SetPort(0);
        bind(listener, a.Sockaddr(), a.length);
        listen(listener, 128);
        sockaddr_in bound{};
        socklen_t n = sizeof bound;
        getsockname(listener, reinterpret_cast<sockaddr *>(&bound), &n);
        port = ntohs(bound.sin_port);
        acceptor = std::thread([this] {
            std::vector<uint8_t> reply = request_packet();
            uint8_t request[512];
            for (;;) {
                int fd = accept(listener, nullptr, nullptr);
                if (fd < 0) continue;
                if (read_packet(fd, request, sizeof request))
                    (void)!send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                close(fd);
            }
        });
    }
};

PeerServer *peer() {
    static PeerServer *s = new PeerServer;
    return s;
}

// The servers are made on first use (never during static initialisation:
// the stream layer's own globals may not be set up yet then).
void run(benchmark::State &state, uint16_t port) {
    static const std::vector<uint8_t> request = request_packet();
    if (port == 0) {
        state.SkipWithError("the server did not start");
        return;
    }
    for (auto _ : state)
        if (!one_connection(port, request)) {
            state.SkipWithError("a connection failed");
            break;
        }
    state.SetItemsProcessed(state.iterations());
}

void BM_Connections_Ours(benchmark::State &state) {
    signal(SIGPIPE, SIG_IGN);
    run(state, ours()->port);
}
void BM_Connections_Peer(benchmark::State &state) {
    signal(SIGPIPE, SIG_IGN);
    run(state, peer()->port);
}

}  // namespace

BENCHMARK(BM_Connections_Ours)->Name("tcp_connections/ours")->Threads(kClients)->UseRealTime();
BENCHMARK(BM_Connections_Peer)->Name("tcp_connections/peer")->Threads(kClients)->UseRealTime();

BENCHMARK_MAIN();
