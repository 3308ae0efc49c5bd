// The shared-memory link's test environment: the link directory is a fresh
// private directory of this test program ($OVTMP, set before anything reads
// it), a stream environment with the link's port factory installed and its
// service run on a thread the way the engine's notifier task runs it, and
// client processes (orv_shm_client) started without a shell.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/net/shm_port.h"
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
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        std::vector<char *> cargs;
        for (const std::string &a : argv) cargs.push_back(const_cast<char *>(a.c_str()));
        cargs.push_back(nullptr);
        if (posix_spawn(&pid, cargs[0], &fa, nullptr, cargs.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(p[1]);
        out = p[0];
    }
    ~ShmClient() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
    // Reads output until a line holding `part` came (true) or the output
    // ended.
    bool read_until(const std::string &part) {
        while (text.find(part) == std::string::npos) {
            char buf[256];
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) return false;
            text.append(buf, size_t(n));
        }
        return true;
    }
    // The exit status (waits); the output read to its end.
    int wait() {
        read_until("\x01never");
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) == pid) pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    int semaphore() {
        if (!read_until("\n")) return -1;
        size_t at = text.find("sem ");
        return at == std::string::npos ? -1 : atoi(text.c_str() + at + 4);
    }
};
