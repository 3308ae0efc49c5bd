// The memory wrappers: the size-0 and null rules, the copies, the
// out-of-memory hook with its single retry, and the "Out of memory" stop
// of the must-not-fail calls in a forked child (standard output, exit
// status 1, and a system-log record when a logger socket can be watched).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "utils/containers/mem_alloc.h"
#include "utils/containers/os_dynlib.h"

namespace {

// A size no 32-bit process can get: malloc refuses it at once.
constexpr uint32_t kHuge = 0xFFFFFF00u;

// The defaults describe a run that did not end normally: exited stays false and code stays -1 when
// the pipe cannot be made, and a child killed by a signal gives the same pair.
struct Child {
    bool exited = false;
    int code = -1;
    std::string out;
};

// Runs body in a forked child with standard output on a pipe.
Child run_child(const std::function<void()> &body) {
    Child c;
    int fds[2];
    if (pipe(fds) != 0) return c;
    // Text still buffered in the parent would be copied into the child by fork and could come out
    // on the pipe, spoiling the exact comparison of out.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        body();
        // Reached when body returns, which means the call under test did not stop the process. 99
        // differs from the statuses 1 and 7 that the tests expect, and _exit skips the exit
        // handlers copied from the parent.
        _exit(99);
    }
    // While the parent holds a write end open, read never reports end of file and the loop below
    // would hang after the child is gone.
    close(fds[1]);
    // The pipe is drained before waitpid: a child that filled the pipe would block in write while
    // the parent blocked waiting for it.
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) c.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    c.exited = WIFEXITED(status);
    // WEXITSTATUS has a meaning only after WIFEXITED is true.
    c.code = c.exited ? WEXITSTATUS(status) : -1;
    return c;
}

int g_hook_calls = 0;
// What counting_hook answers: 1 asks for another attempt, 0 declines. A forked child changes its
// own copy of both variables.
int g_hook_answer = 0;
int counting_hook() {
    ++g_hook_calls;
    return g_hook_answer;
}

}  // namespace

TEST(MemAlloc, SizeZeroAndNullSources) {
    EXPECT_EQ(mem_alloc(0), nullptr);
    EXPECT_EQ(mem_try_alloc(0), nullptr);
    EXPECT_EQ(mem_calloc(0), nullptr);
    EXPECT_EQ(mem_dup(nullptr, 5), nullptr);
    EXPECT_EQ(mem_strdup(nullptr), nullptr);
    EXPECT_EQ(mem_strndup(nullptr, 5), nullptr);
    mem_free(nullptr);
    // An empty string is not a null source: it gives a real block holding just the terminator,
    // which must be freed.
    char *empty = mem_strdup("");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], '\0');
    mem_free(empty);
}

TEST(MemAlloc, CopiesAndClears) {
    // maximum counts characters without the terminator. "ab\0cd" with 5 stops at the inner zero,
    // "abcde" with 3 is cut to "abc", with 5 it is whole, and with 0 the result is an allocated
    // empty string, not null.
    struct Case {
        const char *src;
        uint32_t maximum;
        const char *expected;
    } cases[] = {
        {"ab\0cd", 5, "ab"}, {"abcde", 3, "abc"}, {"abcde", 5, "abcde"}, {"abcde", 0, ""}, {"", 4, ""},
    };
    for (const Case &c : cases) {
        char *p = mem_strndup(c.src, c.maximum);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p, c.expected) << "maximum " << c.maximum;
        mem_free(p);
    }
    const unsigned char bytes[] = {0, 1, 2, 0, 255};
    // The length decides how much is copied, so the zero bytes at positions 0 and 3 do not end the
    // copy.
    unsigned char *d = static_cast<unsigned char *>(mem_dup(bytes, sizeof bytes));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(memcmp(d, bytes, sizeof bytes), 0);
    mem_free(d);
    char *s = mem_strdup("text");
    EXPECT_STREQ(s, "text");
    mem_free(s);
    unsigned char *z = static_cast<unsigned char *>(mem_calloc(4096));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(z[i], 0);
    mem_free(z);
}

TEST(MemAlloc, ReallocKeepsContentsAndHandlesNullAndZero) {
    char *p = static_cast<char *>(mem_realloc(nullptr, 8));
    ASSERT_NE(p, nullptr) << "a null block is allocated";
    // Eight bytes take the terminator along, so the text can still be compared as a string after
    // the block has grown.
    memcpy(p, "1234567", 8);
    p = static_cast<char *>(mem_realloc(p, 100000));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "1234567");
    p = static_cast<char *>(mem_realloc(p, 4));
    // Four bytes hold "1234" without a terminator, so a string comparison would read past the
    // block.
    EXPECT_EQ(memcmp(p, "1234", 4), 0);
    // p is released here and must not be used or freed again.
    EXPECT_EQ(mem_realloc(p, 0), nullptr) << "size 0 frees the block";
    EXPECT_EQ(mem_realloc(nullptr, kHuge), nullptr) << "a null block takes the may-fail path";
}

// May-fail calls return null only after the hook had its chance; an
// answer of 1 buys exactly one retry.
TEST(MemAlloc, HookRunsOnceAndMayFailCallsReturnNull) {
    mem_set_out_of_memory_hook(counting_hook);
    for (int answer : {0, 1}) {
        g_hook_answer = answer;
        g_hook_calls = 0;
        EXPECT_EQ(mem_try_alloc(kHuge), nullptr);
        // Both answers give one call per failed request: after answer 1 the second attempt fails
        // as well, and the hook is not asked again.
        EXPECT_EQ(g_hook_calls, 1) << "answer " << answer;
        EXPECT_EQ(mem_calloc(kHuge), nullptr);
        EXPECT_EQ(g_hook_calls, 2);
        char src[4] = "abc";
        // src has four bytes, so the request must fail before anything is copied; reading kHuge
        // bytes would run far past it.
        EXPECT_EQ(mem_dup(src, kHuge), nullptr);
        EXPECT_EQ(g_hook_calls, 3);
    }
    g_hook_calls = 0;
    void *ok = mem_alloc(64);
    EXPECT_NE(ok, nullptr);
    EXPECT_EQ(g_hook_calls, 0) << "the hook runs only on failure";
    mem_free(ok);
    // The hook is process-wide, so it is cleared here for the tests that follow and for the
    // children they fork.
    mem_set_out_of_memory_hook(nullptr);
}

// Must-not-fail calls stop the process: "Out of memory" on standard
// output and exit status 1.
TEST(MemAlloc, MustNotFailCallsStopWithOutOfMemory) {
    struct Case {
        const char *what;
        std::function<void()> call;
    } cases[] = {
        {"mem_alloc", [] { mem_alloc(kHuge); }},
        {"mem_realloc", [] { mem_realloc(mem_alloc(16), kHuge); }},
        {"mem_alloc after a hook that answers 1",
         [] {
             // This runs in the child, so neither the answer nor the hook reaches the parent. The
             // retry fails too, and the stop still comes.
             g_hook_answer = 1;
             mem_set_out_of_memory_hook(counting_hook);
             mem_alloc(kHuge);
         }},
    };
    for (const Case &c : cases) {
        Child r = run_child(c.call);
        EXPECT_TRUE(r.exited) << c.what;
        EXPECT_EQ(r.code, 1) << c.what;
        EXPECT_EQ(r.out, "Out of memory\n") << c.what;
    }
}

// The engine routes the stop to its own fatal path.
TEST(MemAlloc, InstalledFatalExitIsUsed) {
    Child r = run_child([] {
        mem_set_fatal_exit([](const char *text) {
            printf("engine stop: %s\n", text);
            // Standard output is a pipe here and therefore fully buffered, and _exit does not
            // flush it; without this call the text would be lost.
            fflush(stdout);
            _exit(7);
        });
        mem_alloc(kHuge);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(r.out, "engine stop: Out of memory\n");
}

// With no system logger running, a socket bound at /dev/log receives the
// stop's record: identity "Orvane", priority LOG_ERR (facility user).
TEST(MemAlloc, OutOfMemoryStopWritesOneSystemLogRecord) {
    struct stat st;
    // lstat looks at the name itself, so even a symbolic link whose target is missing counts as
    // taken and skips the test.
    if (lstat("/dev/log", &st) == 0) GTEST_SKIP() << "a system logger owns /dev/log here";
    int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    if (bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(sock);
        GTEST_SKIP() << "cannot watch /dev/log: " << strerror(errno);
    }
    // The socket is bound before the child starts, so the record waits in its queue until the loop
    // below reads it.
    Child r = run_child([] { mem_alloc(kHuge); });
    std::string record;
    // Other programs may log meanwhile: read until the stop's record shows.
    for (int i = 0; i < 50 && record.find("Out of memory") == std::string::npos; ++i) {
        struct pollfd p = {sock, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[1024];
        ssize_t n = recv(sock, buf, sizeof buf - 1, 0);
        if (n > 0) record.assign(buf, static_cast<size_t>(n));
    }
    close(sock);
    // Closing a Unix socket leaves its name behind, and a leftover name would make the next run
    // skip at the lstat check.
    unlink("/dev/log");
    EXPECT_EQ(r.code, 1);
    // Facility user is 8 and LOG_ERR is 3, which gives 11. Searching backwards from position 0
    // tests for a prefix.
    EXPECT_EQ(record.rfind("<11>", 0), 0u) << record;  // LOG_USER | LOG_ERR
    EXPECT_NE(record.find("Orvane: Out of memory"), std::string::npos) << record;
}

TEST(OsDynlib, LoaderWrappers) {
    EXPECT_EQ(os_dlclose(nullptr), 0);
    EXPECT_EQ(os_dlopen("/nonexistent/libnothing.so"), nullptr);
    void *z = os_dlopen("libz.so.1");
    // The test needs the zlib shared library on the machine and ends here without it.
    ASSERT_NE(z, nullptr);
    EXPECT_NE(os_dlsym(z, "zlibVersion"), nullptr);
    EXPECT_EQ(os_dlsym(z, "no_such_symbol_here"), nullptr);
    EXPECT_EQ(os_dlclose(z), 0);
}

TEST(OsDynlib, EnvironmentCopyIsBounded) {
    setenv("ORV_TEST_FIVE", "abcde", 1);
    unsetenv("ORV_TEST_UNSET");
    // length is the buffer size with the terminator included: 4 leaves room for "abc", 6 is the
    // first size that holds "abcde" whole, and 1 holds just the terminator.
    struct Case {
        const char *name;
        size_t length;
        const char *expected;  // null: no copy
    } cases[] = {{"ORV_TEST_FIVE", 4, "abc"},    {"ORV_TEST_FIVE", 5, "abcd"}, {"ORV_TEST_FIVE", 6, "abcde"},
                 {"ORV_TEST_FIVE", 64, "abcde"}, {"ORV_TEST_FIVE", 1, ""},     {"ORV_TEST_UNSET", 8, nullptr}};
    for (const Case &c : cases) {
        char buf[80];
        // The fill makes untouched bytes visible. The buffer is larger than the longest length,
        // 64, so buf[c.length] stays inside it.
        memset(buf, 'Z', sizeof buf);
        char *r = os_getenv_copy(c.name, buf, c.length);
        if (!c.expected) {
            EXPECT_EQ(r, nullptr);
            EXPECT_EQ(buf[0], 'Z') << "an unset variable leaves the buffer alone";
        } else {
            ASSERT_EQ(r, buf);
            EXPECT_STREQ(buf, c.expected) << "length " << c.length;
            EXPECT_EQ(buf[c.length], 'Z') << "nothing written past the buffer";
        }
    }
}

TEST(OsDynlib, MappingFailureIsNull) {
    // A shared mapping without MAP_ANONYMOUS needs a real descriptor, so -1 fails. mmap itself
    // reports MAP_FAILED, which is not null; the wrapper must turn it into null.
    EXPECT_EQ(os_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, -1, 0), nullptr);
    void *p = os_mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, nullptr);
    // Writing the last byte shows that the mapping is writable up to its full length.
    static_cast<char *>(p)[8191] = 1;
    EXPECT_EQ(os_munmap(p, 8192), 0);
}
