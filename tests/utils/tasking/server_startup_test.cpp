// The start-up services the task system uses: the version-checked call, the
// one-time shutdown signal and multi-page buffer completion.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "engine/server/server_startup.h"

namespace {

// Cases that redirect output or raise a signal run in a forked child, which reports through its
// exit status and, for output, a pipe; the rest run in the test process. The counter records what
// the called routine received. A fork gives the child its own copy, so resetting it there leaves
// the parent's value alone.
int g_calls = 0;
void count_call(uintptr_t add) { g_calls += static_cast<int>(add); }

// Runs the version-checked call in a child with stdout on a pipe.
std::string child_output(int version, const char *env) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        if (env)
            setenv("OV_PRINT_VERSION_ON_STARTUP", env, 1);
        else
            unsetenv("OV_PRINT_VERSION_ON_STARTUP");
        g_calls = 0;
        srv_version_checked_call(count_call, 1, version);
        fflush(stdout);
        // _exit skips the exit handlers and stream flushing inherited from the test program, which
        // is why stdout is flushed by hand first.
        _exit(g_calls == 1 ? 0 : 9);
    }
    // With its own write end open the parent would never read end of file, and the loop below
    // would hang.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The marker makes even a comparison with an empty string fail when the child did not run the
    // routine exactly once.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "<routine not run once>";
    return out;
}

TEST(ServerStartup, VersionCheckPrintsOnlyForAForeignVersionWhenAsked) {
    g_calls = 0;
    srv_version_checked_call(count_call, 2, SRV_ENGINE_VERSION);
    EXPECT_EQ(g_calls, 2);
    EXPECT_EQ(child_output(SRV_ENGINE_VERSION, "1"), "");
    EXPECT_EQ(child_output(5, nullptr), "");
    EXPECT_EQ(child_output(5, ""), "");
    std::string out = child_output(5, "1");
    std::string line = "Version: 5 vs " + std::to_string(SRV_ENGINE_VERSION) + "\n";
    ASSERT_GE(out.size(), 2 * line.size());
    EXPECT_EQ(out[0], '[');
    EXPECT_NE(out.find("] " + line), std::string::npos) << out;
    EXPECT_EQ(SRV_ENGINE_VERSION, 0x0A010E83);
}

TEST(ServerStartup, ShutdownRequestSignalsOnce) {
    pid_t pid = fork();
    if (pid == 0) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGHUP);
        // Blocked, the signal stays pending instead of ending the child, so sigpending can find
        // it.
        sigprocmask(SIG_BLOCK, &set, nullptr);
        int first = srv_request_shutdown();
        int second = srv_request_shutdown();
        sigset_t pending;
        sigpending(&pending);
        _exit(first == 1 && second == 0 && sigismember(&pending, SIGHUP) ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ServerStartup, MultipageBufferCompletionCopiesPagesAndGoesIdle) {
    static char data[MULTIPAGE_BUFFER_BYTES];
    char a[512], b[512];
    for (int i = 0; i < 1024; ++i) data[i] = static_cast<char>(i);
    MultipageBuffer mb = {};
    mb.data = data;
    mb.page_size = 512;
    mb.page_count = 2;
    mb.dest[0] = b;
    mb.dest[1] = a;
    mb.busy = 1;
    // Destination i is checked against the 512 bytes at data + i * 512, so b belongs to offset 0
    // and a to offset 512.
    multipage_buffer_complete(&mb);
    EXPECT_EQ(mb.busy, 0);
    EXPECT_EQ(0, memcmp(b, data, 512));
    EXPECT_EQ(0, memcmp(a, data + 512, 512));
}

}  // namespace
