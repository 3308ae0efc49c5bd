// The TCP/IP link's test environment: a stream environment with the
// link's port factory installed and its service run on a thread the way the
// engine's notifier task runs it, and an environment notifier that hands
// out a recording connection notifier for every accepted connection and
// keeps the port's console lines.
#pragma once
#include <ctype.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/net/ip_address.h"
#include "engine/net/strm_sock_port.h"
#include "tests/engine/net/net_fixture.h"
#include "tests/engine/net_tcp/discovery_port_hold.h"

// The test server's name: one of this process's own, so that copies of the
// test program run at once on one machine never find each other's server
// under their name (a second server of one name refuses to start).
inline const std::string &link_server_name() {
    static const std::string name = "linksrv" + std::to_string(getpid());
    return name;
}
// A second name of this process's own, and the first in capitals.
inline const std::string &other_server_name() {
    static const std::string name = "othersrv" + std::to_string(getpid());
    return name;
}
inline std::string link_server_name_upper() {
    std::string upper = link_server_name();
    for (char &ch : upper) ch = char(toupper(static_cast<unsigned char>(ch)));
    return upper;
}

// A loopback port free for both TCP and UDP at the moment of asking (0 when
// fifty tries found none).
inline uint16_t free_udp_tcp_port() {
    for (int k = 0; k < 50; ++k) {
        int t = socket(AF_INET, SOCK_STREAM, 6);
        IPAddress a("127.0.0.1");
        a.SetPort(0);
        bind(t, a.Sockaddr(), a.length);
        sockaddr_in got{};
        socklen_t n = sizeof got;
        getsockname(t, reinterpret_cast<sockaddr *>(&got), &n);
        int u = socket(AF_INET, SOCK_DGRAM, 17);
        bool ok = bind(u, reinterpret_cast<sockaddr *>(&got), n) == 0;
        close(u);
        close(t);
        if (ok) return ntohs(got.sin_port);
    }
    return 0;
}

// A plain client socket connected to the loopback port (its receive buffer
// set when asked), or -1.
inline int connect_to(uint16_t port, int receive_buffer = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 6);
    if (receive_buffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    IPAddress a("127.0.0.1");
    a.SetPort(port);
    if (connect(fd, a.Sockaddr(), a.length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads exactly n bytes, waiting at most 30 s for each piece.
inline bool read_exact(int fd, uint8_t *p, size_t n) {
    while (n) {
        pollfd e{fd, POLLIN, 0};
        if (poll(&e, 1, 30000) != 1) return false;
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

class LinkEvents : public c_strm_env_notifier {
public:
    void wake() override {}
    void message(const char *text) override {
        std::lock_guard<std::mutex> g(m);
        lines.push_back(text);
    }
    c_strm_conn_notifier *connection_slot(uint32_t number, int, int, int) override {
        std::lock_guard<std::mutex> g(m);
        notifiers.emplace_back(new TestNotifier(number));
        return notifiers.back().get();
    }
    // The notifier of the i-th accepted connection, waiting up to 30 s.
    TestNotifier *wait_notifier(size_t i) {
        for (int k = 0; k < 30000; ++k) {
            {
                std::lock_guard<std::mutex> g(m);
                if (notifiers.size() > i) return notifiers[i].get();
            }
            usleep(1000);
        }
        return nullptr;
    }
    size_t slots() {
        std::lock_guard<std::mutex> g(m);
        return notifiers.size();
    }
    // Lines holding `part`.
    int count(const std::string &part) {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (const std::string &l : lines) n += l.find(part) != std::string::npos;
        return n;
    }
    bool printed(const std::string &part) { return count(part) > 0; }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> g(m);
        return lines;
    }
    std::mutex m;
    std::vector<std::string> lines;
    std::vector<std::unique_ptr<TestNotifier>> notifiers;
};

struct LinkEnv {
    // First, so that it is let go after everything below has closed.
    std::unique_ptr<DiscoveryPortHold> port_hold;
    LinkEvents events;
    c_strm_env env{&events, 0};
    std::atomic<bool> running{true};
    std::thread service;
    LinkEnv() {
        PrintLog::get().install();
        PrintLog::get().clear();
        env.registry->set_engine_settings(nullptr);
        strm_sock_port_install();
        service = std::thread([this] {
            while (running.load()) {
                env.service();
                usleep(2000);
            }
        });
    }
    ~LinkEnv() {
        env.stop_links();
        running = false;
        service.join();
        strm_set_port_factory(STRM_LINK_TCPIP, nullptr);
    }
    c_strm_sock_port *port() {
        return static_cast<c_strm_sock_port *>(env.registry->port_of_type(STRM_LINK_TCPIP));
    }
    // Holds the discovery port first when the arguments use it.
    int start(const std::string &arguments) {
        if (!port_hold && DiscoveryPortHold::wanted_for(arguments)) port_hold.reset(new DiscoveryPortHold);
        return env.start_link(STRM_LINK_TCPIP, link_server_name().c_str(), arguments.c_str(), 0);
    }
    // Waits (up to 30 s) until every buffer is back in the free lists.
    bool buffers_back() {
        for (int k = 0; k < 30000; ++k) {
            if (env.buffers->free_buffers.load() == env.buffers->total_buffers.load()) return true;
            usleep(1000);
        }
        return false;
    }
};
