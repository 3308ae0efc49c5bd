// Peer programs the tests start as children of their own: a daemon (a
// directory server, a key distribution centre) with its input from
// /dev/null and its output and errors in a log file, stopped by SIGTERM
// and, when it has not ended within 30 s, by SIGKILL; and a program run
// to its end with its output dropped. Programs are named by absolute path
// and run without a shell.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace daemon_child {

// The daemon's process id, or -1 when it could not be started.
inline pid_t spawn_daemon(std::vector<std::string> args, const std::string &log) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// Whether the daemon has ended (it is reaped then and *pid set to -1).
inline bool daemon_ended(pid_t *pid) {
    int status = 0;
    if (*pid > 0 && waitpid(*pid, &status, WNOHANG) == *pid) {
        *pid = -1;
        return true;
    }
    return *pid <= 0;
}

inline void stop_daemon(pid_t *pid) {
    if (*pid > 0) {
        kill(*pid, SIGTERM);
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (waitpid(*pid, &status, WNOHANG) != *pid) {
            if (std::chrono::steady_clock::now() > end) {
                kill(*pid, SIGKILL);
                waitpid(*pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    *pid = -1;
}

// Runs the program to its end, its standard output dropped; its exit
// status, or -1 when it did not exit normally.
inline int run_quiet(const std::vector<std::string> &args) {
    pid_t p = fork();
    if (p == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        std::vector<char *> argv;
        std::vector<std::string> copy = args;
        for (std::string &a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(p, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace daemon_child
