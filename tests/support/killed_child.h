// A child process forked for a crash test, with a pipe back to the parent:
// the child reports where it stands by writing single bytes, the parent
// waits for them with a bound and then ends the child with SIGKILL and
// reaps it. The child's body must never return (it leaves by _exit or is
// killed); if it does, the child exits with 127 so the parent sees it.
#pragma once
#include <poll.h>
#include <stdint.h>
#include <signal.h>
#include <stdio.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

struct PipedChild {
    pid_t pid = -1;
    int from_child = -1;  // the parent's read end of the pipe
};

// Makes the pipe and forks. Buffered output is flushed first, so the child
// does not write it a second time. In the child body(write end) runs.
// False when the pipe or the fork could not be made.
template <typename Body>
bool fork_piped_child(PipedChild *c, Body body) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        body(fds[1]);
        _exit(127);
    }
    close(fds[1]);
    c->pid = pid;
    c->from_child = fds[0];
    return true;
}

// Reads the child's bytes until `want` comes; false when none comes within
// timeout_ms of the last one, or the child closed its end.
inline bool wait_for_child_byte(int fd, char want, int timeout_ms) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        char c;
        if (read(fd, &c, 1) != 1) return false;
        if (c == want) return true;
    }
}

inline void close_child_pipe(PipedChild *c) {
    if (c->from_child >= 0) close(c->from_child);
    c->from_child = -1;
}

// Sends SIGKILL and reaps the child: waitpid's result (the child's pid
// when it was reaped), its status in *status.
inline pid_t kill_and_reap(PipedChild *c, int *status) {
    kill(c->pid, SIGKILL);
    *status = 0;
    return waitpid(c->pid, status, 0);
}

// Waits for the child to end on its own (exit or a kill from inside) and
// reads what it wrote as 32-bit numbers: the last of them, -1 when none.
// waitpid's result in *reaped, the status in *status; the pipe is closed.
inline int32_t reap_and_read_last_number(PipedChild *c, pid_t *reaped, int *status) {
    *status = 0;
    *reaped = waitpid(c->pid, status, 0);
    int32_t last = -1, n = 0;
    while (read(c->from_child, &n, sizeof n) == sizeof n) last = n;
    close_child_pipe(c);
    return last;
}

inline bool ended_by_sigkill(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
