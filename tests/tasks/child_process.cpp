// Forked-child runner and the ipcs reader shared by the tests of this
// folder.
#include "tests/tasks/child_process.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace tasks_test {

namespace {
// The newlines set the marker apart from report text; it stays in the collected output, so the
// text given to on_ready holds it too.
const char kReady[] = "\n--ready--\n";
}

::testing::AssertionResult exited_with(const ChildResult &result, int code) {
    // The signal case comes first because exit_code keeps its initial -1 when the child did not
    // exit.
    if (!result.exited)
        return ::testing::AssertionFailure()
               << "child ended by signal " << result.signal << "; report: " << result.output;
    if (result.exit_code != code)
        return ::testing::AssertionFailure()
               << "child exit status " << result.exit_code << ", expected " << code << "; report: " << result.output;
    return ::testing::AssertionSuccess();
}

// The read ends on the parent's byte or, with a result of 0, when the parent's end of the go pipe
// is closed.
void ready_and_wait(int report_fd, int go_fd) {
    report(report_fd, kReady);
    char c;
    while (read(go_fd, &c, 1) < 0) {
    }
}

ChildResult run_child(const std::function<int(int, int)> &body,
                      const std::function<void(const std::string &)> &on_ready) {
    ChildResult result;
    int fds[2], go[2];
    if (pipe(fds) != 0) return result;
    if (pipe(go) != 0) return result;
    // A child that died before being let go must not kill the parent.
    signal(SIGPIPE, SIG_IGN);
    // Empties the stdio buffers before the fork, so the child gets no copy of pending text that it
    // could print a second time.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        close(go[1]);
        int code = body(fds[1], go[0]);
        close(fds[1]);
        // _exit skips the exit handlers and static destructors that the child copied from the test
        // program.
        _exit(code);
    }
    // The read loop ends only when every write end is closed, so the parent must drop its own copy
    // or it would wait forever.
    close(fds[1]);
    close(go[0]);
    bool fired = false;
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
        result.output.append(buffer, static_cast<size_t>(n));
        // Searches the whole output, not just the new piece, because the marker may arrive split
        // over two reads; fired keeps on_ready to one run.
        if (!fired && result.output.find(kReady) != std::string::npos) {
            fired = true;
            if (on_ready) on_ready(result.output);
            char c = 'g';
            if (write(go[1], &c, 1) != 1) {
            }
        }
    }
    close(go[1]);
    close(fds[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) {
        result.exited = WIFEXITED(status);
        if (result.exited) result.exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    }
    return result;
}

void report(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        // A write may take only part of the text, so done moves on by what was accepted; an error
        // drops the rest.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::map<int, IpcsSet> ipcs_sets() {
    std::map<int, IpcsSet> sets;
    FILE *p = popen("ipcs -s 2>/dev/null", "r");
    if (!p) return sets;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        // key semid owner perms nsems
        std::istringstream in(line);
        std::string key, owner;
        int semid = -1, nsems = 0;
        std::string perms;
        // Headings fail here, since their second word is not a number.
        if (!(in >> key >> semid >> owner >> perms >> nsems)) continue;
        if (key.rfind("0x", 0) != 0) continue;
        IpcsSet s;
        // The permissions are printed in octal: "600" becomes 384.
        s.perms = static_cast<int>(strtol(perms.c_str(), nullptr, 8));
        s.nsems = nsems;
        sets[semid] = s;
    }
    pclose(p);
    return sets;
}

}  // namespace tasks_test
