// A server program run as a child process by the tests that talk to it over
// loopback TCP: the build's program folder, a loopback port free at the
// moment of asking, and the child with its output collected and its exit
// status reaped.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace server_child {

inline std::string binary_dir() {
    const char *b = getenv("ORV_BINARY_DIR");
    return b ? b : ".";
}

// A loopback TCP port free at the moment of asking.
inline uint16_t free_port() {
    int t = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(t, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(t, reinterpret_cast<sockaddr *>(&a), &n);
    close(t);
    return ntohs(a.sin_port);
}

// The server as a child: its standard output collected (standard error
// joins it), its exit status.
struct Server {
    pid_t pid = -1;
    int out = -1;
    std::string text;

    // The server program of the build, or another (a path) given.
    bool start(const std::vector<std::string> &args, const std::string &other_program = "") {
        int o[2];
        if (pipe(o) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(o[1], 1);
            dup2(o[1], 2);
            int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            close(o[0]);
            std::vector<char *> argv;
            std::string program = other_program.empty() ? binary_dir() + "/bin/orvsrv" : other_program;
            argv.push_back(program.data());
            std::vector<std::string> copy = args;
            for (std::string &a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(o[1]);
        out = o[0];
        return pid > 0;
    }
    void pump(int ms) {
        pollfd p{out, POLLIN, 0};
        if (out < 0 || poll(&p, 1, ms) != 1) return;
        char b[4096];
        ssize_t r = read(out, b, sizeof b);
        if (r > 0)
            text.append(b, size_t(r));
        else {
            close(out);
            out = -1;
        }
    }
    bool wait_for(const std::string &what, int limit_s = 180) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
        while (text.find(what) == std::string::npos) {
            if (out < 0 || std::chrono::steady_clock::now() > end) return false;
            pump(200);
        }
        return true;
    }
    // The exit status (1000 + signal), reaped within limit_s; -1 when it
    // had to be killed.
    int finish(int limit_s = 180) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
        int status = 0;
        for (;;) {
            pump(100);
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) break;
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                pid = -1;
                return -1;
            }
        }
        while (out >= 0) pump(100);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
    ~Server() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
};

}  // namespace server_child
