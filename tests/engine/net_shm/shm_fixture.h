// The shared-memory link's test environment: the link directory is a fresh
// private directory of this test program ($OVTMP, set before anything reads
// it), a stream environment with the link's port factory installed and its
// service run on a thread the way the engine's notifier task runs it, and
// client processes (orv_shm_client) started without a shell.
#pragma once
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/net/shm_port.h"
#include "tests/support/early_spawner.h"
#include "tests/engine/net_tcp/tcp_fixture.h"

extern char **environ;

// The link directory of this program: made once, before the first use.
const std::string &shm_link_dir();

// This program's server name (one of its own, so that copies of the
// program run at once never share a name) and its directory name.
inline const std::string &shm_server_name() {
    static const std::string name = "shmsrv" + std::to_string(getpid());
    return name;
}

struct ShmEnv {
    LinkEvents events;
    c_strm_env env{&events, 0};
    std::atomic<bool> running{true};
    std::thread service;
    bool stopped = false;
    ShmEnv() {
        PrintLog::get().install();
        PrintLog::get().clear();
        env.registry->set_engine_settings(nullptr);
        strm_shm_port_install();
        service = std::thread([this] {
            while (running.load()) {
                env.service();
                usleep(2000);
            }
        });
    }
    ~ShmEnv() { stop(); }
    void stop() {
        if (stopped) return;
        stopped = true;
        env.stop_links();
        running = false;
        service.join();
        strm_set_port_factory(STRM_LINK_SHARED_MEMORY, nullptr);
    }
    // 1 started, 0 refused (error_text holds why).
    int start(const std::string &name = shm_server_name()) {
        int started = 0;
        error[0] = 0;
        env.start_shared_memory(name.c_str(), &started, error, 0);
        return started;
    }
    c_strm_shm_port *port() {
        return static_cast<c_strm_shm_port *>(env.registry->port_of_type(STRM_LINK_SHARED_MEMORY));
    }
    bool buffers_back() {
        for (int k = 0; k < 30000; ++k) {
            if (env.buffers->free_buffers.load() == env.buffers->total_buffers.load()) return true;
            usleep(1000);
        }
        return false;
    }
    char error[256] = "";
};

// A client process with its standard output on a pipe.
struct ShmClient {
    pid_t pid = -1;
    int out = -1;
    std::string text;
    ShmClient(const std::vector<std::string> &args) {
        const char *bin = getenv("ORV_BINARY_DIR");
        std::vector<std::string> argv = {std::string(bin ? bin : ".") + "/testbin/orv_shm_client"};
        argv.insert(argv.end(), args.begin(), args.end());
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return;
        // Started by the early helper: see early_spawner.h for why not
        // from here.
        pid = early_spawner::spawn(argv, p[1]);
        close(p[1]);
        out = p[0];
    }
    ~ShmClient() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            early_spawner::wait(pid);
        }
        if (out >= 0) close(out);
    }
    // Reads output until a line holding `part` came (true), the output
    // ended, or nothing came for `quiet_ms` (a generous bound: a client
    // that hangs fails the test, with what it was doing, instead of
    // stopping the run; it is killed then).
    bool read_until(const std::string &part, int quiet_ms = 300000) {
        while (text.find(part) == std::string::npos) {
            pollfd p{out, POLLIN, 0};
            int r = poll(&p, 1, quiet_ms);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                text += "[no output for " + std::to_string(quiet_ms / 1000) + " s; the client was " + state() + "]";
                if (pid > 0) kill(pid, SIGKILL);
                return false;
            }
            char buf[256];
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) return false;
            text.append(buf, size_t(n));
        }
        return true;
    }
    // What the process runs and its state, for a failure message.
    std::string state() const {
        std::string s;
        if (pid <= 0) return "gone";
        for (const char *what : {"cmdline", "status"}) {
            int fd = open(("/proc/" + std::to_string(pid) + "/" + what).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            char buf[2048];
            ssize_t n = read(fd, buf, sizeof buf);
            close(fd);
            if (n <= 0) continue;
            std::string part(buf, size_t(n));
            if (what[0] == 'c') {
                for (char &c : part)
                    if (c == 0) c = ' ';
                s += "running \"" + part + "\"";
            } else {
                size_t at = part.find("State:");
                if (at != std::string::npos) s += ", " + part.substr(at, part.find('\n', at) - at);
                at = part.find("Threads:");
                if (at != std::string::npos) s += ", " + part.substr(at, part.find('\n', at) - at);
            }
        }
        return s;
    }
    // The exit status (waits); the output read to its end.
    int wait() {
        read_until("\x01never");
        int status = 0;
        if (pid > 0 && (status = early_spawner::wait(pid)) != -1) pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    int semaphore() {
        if (!read_until("\n")) return -1;
        size_t at = text.find("sem ");
        return at == std::string::npos ? -1 : atoi(text.c_str() + at + 4);
    }
};
