// Shared helpers of the link tests: loopback TCP pairs, moving descriptors
// above 1024, counting the process's open descriptors, the threads started
// since a moment, and a signal that interrupts blocked calls.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <string>

#include "engine/net/ip_address.h"
#include "engine/net/socket.h"

namespace links_test {

inline int count_entries(const char *dir) {
    DIR *d = opendir(dir);
    if (!d) return -1;
    int n = 0;
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n - 1;  // the directory stream's own descriptor (or nothing for tasks)
}
inline int open_descriptors() { return count_entries("/proc/self/fd"); }

// The ids of the process's threads now. A thread another test joined may
// still be listed for a while (its join returns before the system has
// reaped it), so a count taken before and after says nothing sound: what
// a test started is told by the ids that were not there before.
inline std::set<long> thread_ids() {
    std::set<long> ids;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ids.insert(strtol(e->d_name, nullptr, 10));
        closedir(d);
    }
    return ids;
}
// The threads running now that were not in before.
inline std::set<long> threads_started_since(const std::set<long> &before) {
    std::set<long> started;
    for (long id : thread_ids())
        if (!before.count(id)) started.insert(id);
    return started;
}

// Moves a descriptor to the first free number at or above `at`.
inline int move_high(int fd, int at) {
    int high = fcntl(fd, F_DUPFD_CLOEXEC, at);
    if (high < 0) return fd;
    close(fd);
    return high;
}

// A listening loopback socket on a port the system picks.
inline int listener(uint16_t *port) {
    int fd = socket(AF_INET, SOCK_STREAM, 6);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 512) != 0) return -1;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// A connected pair over loopback TCP: client and server descriptors.
inline bool tcp_pair(int lfd, uint16_t port, int *client, int *server) {
    *client = socket(AF_INET, SOCK_STREAM, 6);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(*client, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
    *server = accept(lfd, nullptr, nullptr);
    return *server >= 0;
}

// A handler for SIGUSR1 that only interrupts (no SA_RESTART).
inline void install_interrupting_signal() {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGUSR1, &sa, nullptr);
}

}  // namespace links_test
