// Helpers for tests that run a scenario in a forked child: the child's
// exit status or fatal signal, a pipe to report from the child, and the
// System V semaphore sets the ipcs tool lists.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>

namespace tasks_test {

struct ChildResult {
    bool exited = false;
    int exit_code = -1;
    int signal = 0;
    std::string output;  // what the child wrote to its report pipe
};

// Forks; the child runs body(report_fd, go_fd) and _exits with its result.
// The parent collects the report until the child closes it, then reaps it.
// When the child calls ready_and_wait, the parent runs on_ready with the
// report so far (the child is alive and waiting), then lets it go on.
ChildResult run_child(const std::function<int(int report_fd, int go_fd)> &body,
                      const std::function<void(const std::string &report)> &on_ready = {});

// Passes when the child ended through exit with the given status; a
// failure names the fatal signal or the status, and the child's report.
::testing::AssertionResult exited_with(const ChildResult &result, int code);

// Child side: tells the parent it is ready and blocks until let go.
void ready_and_wait(int report_fd, int go_fd);

// Writes a whole text to a descriptor (child side).
void report(int fd, const std::string &text);

// semid -> {perms, nsems} for every set ipcs -s lists.
struct IpcsSet {
    int perms = 0;
    int nsems = 0;
};
std::map<int, IpcsSet> ipcs_sets();

}  // namespace tasks_test
