// Caseless comparison tables, the path search, the signal-proof sleep,
// starting programs (real children: exit status, a killed child, a missing
// program) and the compare-and-swap under real threads.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_files.h"
#include "utils/containers/portability.h"

#include <cstdarg>

// The system log as this program sees it: syslog_write's calls land here
// (the program's own definitions stand before the C library's), so a test
// reads exactly what reached the log.
namespace {
struct SyslogRecord {
    std::string ident;
    int option, facility, priority;
    std::string text;
    bool opened;
};
std::vector<SyslogRecord> g_syslog;
std::string g_syslog_ident;
int g_syslog_option = -1, g_syslog_facility = -1;
bool g_syslog_open = false;
constexpr int LOG_ERR_LEVEL = 3;           // LOG_ERR
constexpr int LOG_USER_FACILITY = 1 << 3;  // LOG_USER
}  // namespace

extern "C" void openlog(const char *ident, int option, int facility) {
    g_syslog_ident = ident ? ident : "";
    g_syslog_option = option;
    g_syslog_facility = facility;
    g_syslog_open = true;
}
extern "C" void closelog(void) { g_syslog_open = false; }
extern "C" void vsyslog(int priority, const char *format, va_list args) {
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    g_syslog.push_back({g_syslog_ident, g_syslog_option, g_syslog_facility, priority, text, g_syslog_open});
}
extern "C" void syslog(int priority, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}
extern "C" void __syslog_chk(int priority, int, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

namespace {

int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

TEST(CaselessText, Table) {
    struct Case {
        const char *a, *b;
        int expected;  // sign
    } cases[] = {
        {"A", "a", 0}, {"Hello", "hELLO", 0}, {"abc", "abd", -1},   {"abd", "ABC", 1},
        {"", "", 0},   {"a", "", 1},          {"\xC4", "\xE4", -1},  // only A-Z fold: 0xC4 and 0xE4 differ
        {"Z", "[", 1},                                               // Z folds to 0x7A, above '[' (0x5B)
    };
    for (const auto &c : cases) EXPECT_EQ(sign(txt_icmp(c.a, c.b)), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(txt_icmp("\xFF", "a") > 0, true);  // bytes compare unsigned
    EXPECT_EQ(txt_nicmp("abcX", "ABCy", 3), 0);
    EXPECT_NE(txt_nicmp("abcX", "ABCy", 4), 0);
    EXPECT_EQ(txt_nicmp("ab", "AB", 10), 0);  // stops after the NUL
    EXPECT_EQ(txt_memicmp("a\0B", "A\0b", 3), 0);
    EXPECT_NE(txt_memicmp("a\0B", "A\0c", 3), 0);  // NUL does not stop it
    char text[] = "MiXeD 123 \xC4";
    EXPECT_STREQ(txt_lower_ascii(text), "mixed 123 \xC4");
    EXPECT_EQ(txt_is_ascii7("plain", 5), 1);
    EXPECT_EQ(txt_is_ascii7("caf\xC3\xA9", 5), 0);
    EXPECT_EQ(txt_is_ascii7(nullptr, 10), 1);
}

std::string scratch(const char *name) { return scratch_subdir(std::string("portability/") + name); }

TEST(FindOnPath, ExistingNamesAndPathElements) {
    std::string d1 = scratch("d1"), d2 = scratch("d2");
    std::string target = d2 + "/needle";
    int fd = open(target.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string value = d1 + "::\"" + d2 + "\"";
    setenv("H2_TEST_PATH", value.c_str(), 1);
    char result[OS_PATH_BUFFER];
    errno = 1234;
    os_find_on_path("needle", "H2_TEST_PATH", result);
    EXPECT_EQ(std::string(result), d2 + "/needle");
    EXPECT_EQ(errno, 1234);  // restored after the search
    os_find_on_path("missing-file", "H2_TEST_PATH", result);
    EXPECT_STREQ(result, "");
    os_find_on_path("needle", "H2_NO_SUCH_VARIABLE", result);
    EXPECT_STREQ(result, "");
    // An existing name: ./x unchanged, a plain name made absolute.
    ASSERT_EQ(chdir(d2.c_str()), 0);
    os_find_on_path("./needle", "H2_TEST_PATH", result);
    EXPECT_STREQ(result, "./needle");
    os_find_on_path("needle", "H2_TEST_PATH", result);
    EXPECT_EQ(std::string(result), d2 + "/needle");
    ASSERT_EQ(chdir("/"), 0);
}

std::atomic<int> g_alarms{0};
void on_alarm(int) { g_alarms++; }

TEST(SleepMs, ZeroReturnsAndSignalsDoNotCutTheSleep) {
    EXPECT_EQ(os_sleep_ms(0), 0);
    struct sigaction sa = {}, old;
    sa.sa_handler = on_alarm;  // no SA_RESTART: nanosleep sees EINTR
    sigaction(SIGUSR2, &sa, &old);
    // The sleeper is not the main thread: the emulator this runs under
    // mishandles thread-local storage when a handler interrupts the main
    // thread of a threaded process.
    std::atomic<bool> done{false};
    int result = -2;
    double elapsed_ms = 0;
    std::thread sleeper([&] {
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        result = os_sleep_ms(300);
        clock_gettime(CLOCK_MONOTONIC, &b);
        elapsed_ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
        done = true;
    });
    while (!done) {
        pthread_kill(sleeper.native_handle(), SIGUSR2);
        struct timespec t = {0, 10 * 1000000L};
        nanosleep(&t, nullptr);
        if (g_alarms.load() >= 5) break;
    }
    sleeper.join();
    sigaction(SIGUSR2, &old, nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_GE(g_alarms.load(), 1);
    EXPECT_GE(elapsed_ms, 290.0);  // the whole time, despite the interruptions
}

TEST(SpawnPath, ChildrenReportTheirEnd) {
    char *exit3[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>("exit 3"), nullptr};
    EXPECT_EQ(os_spawn_path(SPAWN_WAIT, "sh", exit3), 3);
    char *killed[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>("kill -9 $$"), nullptr};
    EXPECT_EQ(os_spawn_path(SPAWN_WAIT, "sh", killed), -1);
    char *missing[] = {const_cast<char *>("h2-no-such-program"), nullptr};
    EXPECT_EQ(os_spawn_path(SPAWN_WAIT, "h2-no-such-program", missing), 255);
    char *quick[] = {const_cast<char *>("true"), nullptr};
    int pid = os_spawn_path(SPAWN_NOWAIT, "true", quick);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    errno = 0;
    EXPECT_EQ(os_spawn_path(7, "true", quick), -1);
    EXPECT_EQ(errno, EINVAL);
    while (waitpid(-1, nullptr, 0) > 0) {  // the mode-7 child ran all the same
    }
}

TEST(SpawnPath, ReplaceModeRunsTheProgramInPlace) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>("exit 4"), nullptr};
        os_spawn_path(SPAWN_REPLACE, "sh", argv);
        _exit(99);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
}

TEST(CompareAndSwap, CountsExactlyUnderThreads) {
    volatile uint32_t word = 0;
    const int threads = 4, per = 20000;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < per; ++i) {
                uint32_t seen = word;
                while (!sync_compare_and_swap32(&word, &seen, seen + 1)) {
                }
            }
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(word, uint32_t(threads * per));
    uint32_t expected = 5;
    EXPECT_EQ(sync_compare_and_swap32(&word, &expected, 1), 0);
    EXPECT_EQ(expected, uint32_t(threads * per));  // told the current value
}

TEST(Syslog, EachRecordGoesOutUnderItsIdentityAndTheLogIsClosedAgain) {
    g_syslog.clear();
    syslog_write("first record", nullptr);
    syslog_write("second record", "srv");
    syslog_write("100% of %s", "");
    ASSERT_EQ(g_syslog.size(), 3u);
    const struct {
        const char *ident, *text;
    } expect[] = {
        {"ORVANE 10.0 Admin (10.0)", "first record"},
        {"ORVANE 10.0 Admin (srv)", "second record"},
        {"ORVANE 10.0 Admin (10.0)", "100% of %s"},  // the text is data, never a format
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g_syslog[i].ident, expect[i].ident);
        EXPECT_EQ(g_syslog[i].text, expect[i].text);
        EXPECT_EQ(g_syslog[i].priority, LOG_ERR_LEVEL);
        EXPECT_EQ(g_syslog[i].facility, LOG_USER_FACILITY);
        EXPECT_EQ(g_syslog[i].option, 0);
        EXPECT_TRUE(g_syslog[i].opened) << "written while the log was open";
    }
    EXPECT_FALSE(g_syslog_open) << "the log is closed after each record";
}

}  // namespace
