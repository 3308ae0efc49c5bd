// The machine-wide hold on the discovery port for the TCP/IP link's tests.
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "engine/net/strm_broadcast_pkt.h"
#include "engine/net/strm_sock_params.h"
#include "utils/config/cs_list.h"

// The discovery port 2638 (TCP and UDP) and the default port search that
// begins with it belong to the whole machine, not to one test program: a
// server of one copy of the tests sitting on 127.0.0.1:2638 takes the TCP
// name probes and the unicast discovery requests another copy sends there
// (and the connection it counts on is then a stranger's), and responders
// of several programs bound to 127.0.0.1:2638 share the requests between
// them. A test that binds, searches from or sends to 2638 holds this
// machine-wide lock (flock on a fixed path) while it runs; holds nest
// within a process.
class DiscoveryPortHold {
public:
    DiscoveryPortHold() {
        std::lock_guard<std::mutex> g(state().m);
        if (state().holds++ > 0) return;
        int fd = open(kPath, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            ADD_FAILURE() << "cannot open " << kPath;
            return;
        }
        int r;
        do r = flock(fd, LOCK_EX);
        while (r != 0 && errno == EINTR);
        if (r != 0) ADD_FAILURE() << "cannot lock " << kPath;
        state().fd = fd;
    }
    ~DiscoveryPortHold() {
        std::lock_guard<std::mutex> g(state().m);
        if (--state().holds > 0 || state().fd < 0) return;
        close(state().fd);  // lets the lock go
        state().fd = -1;
    }
    DiscoveryPortHold(const DiscoveryPortHold &) = delete;
    DiscoveryPortHold &operator=(const DiscoveryPortHold &) = delete;

    // Whether a TCP/IP port started with these arguments would use 2638:
    // no ServerPort (the search starts there), 2638 among the ports, or
    // responders (a responder on 2638 and the name check sent there).
    // Arguments that do not parse count as using it.
    static bool wanted_for(const std::string &arguments) {
        strm_sock_params *p = nullptr;
        if (strm_parse_server_params(arguments.c_str(), nullptr, 0, &p) != 0 || !p) {
            strm_sock_params_free(p);
            return true;
        }
        bool uses = !p->given(STRM_SP_SERVER_PORT) || !cfg_option_is_off(&p->rows[STRM_SP_BROADCAST_LISTENER]);
        for (uint32_t i = 0; !uses && i < p->rows[STRM_SP_SERVER_PORT].count; ++i)
            uses = p->ports(STRM_SP_SERVER_PORT)[i] == STRM_DISCOVERY_PORT;
        strm_sock_params_free(p);
        return uses;
    }

private:
    static constexpr const char *kPath = "/tmp/orv-test-discovery-port.lock";
    struct State {
        std::mutex m;
        int holds = 0;
        int fd = -1;
    };
    static State &state() {
        static State s;
        return s;
    }
};
