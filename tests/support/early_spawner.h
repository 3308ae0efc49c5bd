// Programs started from a helper process that was forked while this test
// program was still single-threaded (at its static initialisation), not
// from the test program itself.
//
// Under the user-mode emulator the tests run on, a child spawned from a
// process with many threads is a fork of the emulator, and it can wait for
// ever on an emulator lock that another thread held at the fork (seen with
// the shared-memory link's clients: the child, still a copy of the test
// program, asleep in a futex inside the emulator's own data, all signals
// blocked, never reaching its exec). The helper has one thread, so its
// forks hold no such lock.
//
// The helper takes requests on a socket pair: a start (the program's
// arguments, its environment and the descriptor to give it as standard
// output, passed over the socket) answered with the new process's id, and
// a wait answered with its wait status. It reaps only what it is asked to
// wait for, and ends when the test program goes (its end of the pair
// closes). Requests are one at a time; a wait blocks the helper until that
// process ends. The ids are real process ids: kill() reaches them.
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

extern char **environ;

namespace early_spawner {

inline int &socket_fd() {
    static int fd = -1;
    return fd;
}

inline std::mutex &request_lock() {
    static std::mutex m;
    return m;
}

// Reads exactly n bytes (false at the end or an error).
inline bool read_all(int fd, void *to, size_t n) {
    char *p = static_cast<char *>(to);
    while (n) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

inline bool write_all(int fd, const void *from, size_t n) {
    const char *p = static_cast<const char *>(from);
    while (n) {
        ssize_t r = write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// NUL-separated strings, counted.
inline std::string pack(const std::vector<std::string> &list) {
    std::string out;
    uint32_t n = uint32_t(list.size());
    out.append(reinterpret_cast<const char *>(&n), sizeof n);
    for (const std::string &s : list) out.append(s.c_str(), s.size() + 1);
    return out;
}

inline std::vector<std::string> unpack(const std::string &data) {
    std::vector<std::string> list;
    uint32_t n = 0;
    if (data.size() < sizeof n) return list;
    memcpy(&n, data.data(), sizeof n);
    size_t at = sizeof n;
    for (uint32_t i = 0; i < n && at < data.size(); ++i) {
        size_t end = data.find('\0', at);
        if (end == std::string::npos) break;
        list.push_back(data.substr(at, end - at));
        at = end + 1;
    }
    return list;
}

// The helper's loop (in the forked helper; never returns).
[[noreturn]] inline void serve(int fd) {
    for (;;) {
        // A request: kind byte, payload length, payload; a start carries
        // the output descriptor as its ancillary data.
        char kind = 0;
        uint32_t len = 0;
        int out_fd = -1;
        char head[1 + sizeof len];
        iovec iov{head, sizeof head};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t r;
        do r = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        while (r < 0 && errno == EINTR);
        if (r <= 0) _exit(0);
        if (size_t(r) < sizeof head && !read_all(fd, head + r, sizeof head - size_t(r))) _exit(0);
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) memcpy(&out_fd, CMSG_DATA(c), sizeof out_fd);
        kind = head[0];
        memcpy(&len, head + 1, sizeof len);
        std::string payload(len, '\0');
        if (len && !read_all(fd, &payload[0], len)) _exit(0);
        int32_t answer = -1;
        if (kind == 'S') {
            // Payload: the arguments, then the environment.
            uint32_t args_len = 0;
            memcpy(&args_len, payload.data(), sizeof args_len);
            std::vector<std::string> args = unpack(payload.substr(sizeof args_len, args_len));
            std::vector<std::string> envs = unpack(payload.substr(sizeof args_len + args_len));
            std::vector<char *> argv, envp;
            for (std::string &a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            for (std::string &e : envs) envp.push_back(&e[0]);
            envp.push_back(nullptr);
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
            pid_t pid = -1;
            if (!args.empty() && posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0)
                answer = int32_t(pid);
            posix_spawn_file_actions_destroy(&fa);
        } else if (kind == 'W' && len == sizeof(int32_t)) {
            int32_t pid;
            memcpy(&pid, payload.data(), sizeof pid);
            int status = 0;
            pid_t got;
            do got = waitpid(pid_t(pid), &status, 0);
            while (got < 0 && errno == EINTR);
            answer = got == pid_t(pid) ? int32_t(status) : -1;
        }
        if (out_fd >= 0) close(out_fd);
        if (!write_all(fd, &answer, sizeof answer)) _exit(0);
    }
}

// Forks the helper; called once, at static initialisation.
inline bool start() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    pid_t pid = fork();
    if (pid < 0) {
        close(sv[0]);
        close(sv[1]);
        return false;
    }
    if (pid == 0) {
        close(sv[0]);
        // The helper ignores the signals a test may send its own group.
        signal(SIGINT, SIG_IGN);
        serve(sv[1]);
    }
    close(sv[1]);
    socket_fd() = sv[0];
    return true;
}

inline const bool started = start();

// One request and its answer; -1 when the helper is not there.
inline int32_t ask(char kind, const std::string &payload, int pass_fd) {
    std::lock_guard<std::mutex> g(request_lock());
    const int fd = socket_fd();
    if (fd < 0) return -1;
    char head[1 + sizeof(uint32_t)];
    head[0] = kind;
    const uint32_t len = uint32_t(payload.size());
    memcpy(head + 1, &len, sizeof len);
    iovec iov{head, sizeof head};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (pass_fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &pass_fd, sizeof pass_fd);
    }
    ssize_t r;
    do r = sendmsg(fd, &msg, MSG_NOSIGNAL);
    while (r < 0 && errno == EINTR);
    if (r != ssize_t(sizeof head)) return -1;
    if (!payload.empty() && !write_all(fd, payload.data(), payload.size())) return -1;
    int32_t answer = -1;
    if (!read_all(fd, &answer, sizeof answer)) return -1;
    return answer;
}

// Starts `args` (args[0] the program's path; "/proc/self/exe" is this
// program) with this program's current environment and `extra_env` beside
// it, and `out_fd` as its standard output (-1: this program's own); the
// process id or -1.
inline pid_t spawn(const std::vector<std::string> &args, int out_fd,
                   const std::vector<std::string> &extra_env = {}) {
    std::vector<std::string> envs = extra_env;
    for (char **e = environ; *e; ++e) envs.push_back(*e);
    const std::string packed_args = pack(args);
    const uint32_t args_len = uint32_t(packed_args.size());
    std::string payload(reinterpret_cast<const char *>(&args_len), sizeof args_len);
    payload += packed_args;
    payload += pack(envs);
    return pid_t(ask('S', payload, out_fd));
}

// Waits for a process `spawn` started; its wait status, or -1.
inline int wait(pid_t pid) {
    const int32_t p = int32_t(pid);
    return ask('W', std::string(reinterpret_cast<const char *>(&p), sizeof p), -1);
}

}  // namespace early_spawner
