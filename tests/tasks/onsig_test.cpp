// On-signal callbacks, the library's signal handler, core-dump control and
// fork protection. Scenarios that install handlers or end the process run
// in forked children.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tasks/onsig.h"
#include "tests/tasks/child_process.h"

using tasks_test::ChildResult;
using tasks_test::exited_with;
using tasks_test::report;
using tasks_test::run_child;

namespace {

std::vector<std::string> g_calls;

int record_call(int sig, void *value, int changed, int chained, int will_end, siginfo_t *, void *) {
    g_calls.push_back(static_cast<const char *>(value));
    return 0;
}

// Callback for the crash scenarios: reports what the handler told it.
int g_report_fd = -1;
int report_flags(int sig, void *value, int changed, int chained, int will_end, siginfo_t *info, void *) {
    std::string line = "sig=" + std::to_string(sig) + " changed=" + std::to_string(changed) +
                       " chained=" + std::to_string(chained) + " will_end=" + std::to_string(will_end) +
                       " cleanup=" + std::to_string(ut_onsig_will_do_cleanup()) +
                       " info=" + std::to_string(info ? info->si_signo : -1) + "\n";
    report(g_report_fd, line);
    return 0;
}

bool disposition_is_default(int sig) {
    struct sigaction a;
    sigaction(sig, nullptr, &a);
    return !(a.sa_flags & SA_SIGINFO) && a.sa_handler == SIG_DFL;
}

}  // namespace

// Registrations 10000, 0, 1000, 0 run as 0, 0 (slot order), 1000, 10000;
// priorities outside 0..32000 never run.
TEST(OnSignalCallbacks, RunInAscendingPriorityThenSlotOrder) {
    g_calls.clear();
    struct Reg {
        int priority;
        const char *name;
    } regs[] = {{10000, "a"}, {0, "b"}, {1000, "c"}, {0, "d"}, {32001, "never"}, {-1, "negative"}};
    std::vector<OnSigSlot *> handles;
    for (const Reg &r : regs) {
        OnSigSlot *h = ut_onsig_call_add(r.priority, record_call, const_cast<char *>(r.name));
        ASSERT_NE(h, nullptr);
        handles.push_back(h);
    }
    ut_onsig_call_now(SIGUSR1, 0, 0, 0, nullptr, nullptr);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"b", "d", "c", "a"}));
    for (OnSigSlot *h : handles) ut_onsig_call_del(h, record_call);
    g_calls.clear();
    ut_onsig_call_now(SIGUSR1, 0, 0, 0, nullptr, nullptr);
    EXPECT_TRUE(g_calls.empty());
}

// Eight slots in all (the library's own semaphore clean-up holds one); a
// freed slot is the next one handed out; del needs the matching callback.
TEST(OnSignalCallbacks, EightSlotsAndFreedSlotsAreReused) {
    std::vector<OnSigSlot *> handles;
    for (;;) {
        OnSigSlot *h = ut_onsig_call_add(5, record_call, const_cast<char *>("x"));
        if (!h) break;
        handles.push_back(h);
        ASSERT_LE(handles.size(), 8u);
    }
    EXPECT_EQ(handles.size(), 7u) << "the semaphore-set clean-up holds the eighth slot";
    ut_onsig_call_del(handles[3], report_flags);  // wrong callback: stays
    EXPECT_EQ(ut_onsig_call_add(5, record_call, const_cast<char *>("y")), nullptr);
    ut_onsig_call_del(handles[3], record_call);
    EXPECT_EQ(ut_onsig_call_add(5, record_call, const_cast<char *>("y")), handles[3]);
    ut_onsig_call_del(nullptr, record_call);
    for (OnSigSlot *h : handles) ut_onsig_call_del(h, record_call);
}

// A crash with no earlier handler: the callbacks hear that the process
// ends, then it aborts. A termination signal does the same.
class HandlerEndsProcess : public ::testing::TestWithParam<int> {};

TEST_P(HandlerEndsProcess, CallbacksSeeWillEndAndProcessAborts) {
    const int sig = GetParam();
    ChildResult r = run_child([sig](int out, int) {
        g_report_fd = out;
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        ut_onsig_install_signal_handlers(nullptr);
        ut_onsig_call_add(0, report_flags, nullptr);
        if (sig == SIGSEGV)
            *static_cast<volatile int *>(nullptr) = 1;
        else
            raise(sig);
        report(out, "survived\n");
        return 0;
    });
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, SIGABRT);
    std::string expected =
        "sig=" + std::to_string(sig) + " changed=0 chained=0 will_end=1 cleanup=1 info=" + std::to_string(sig) + "\n";
    EXPECT_EQ(r.output, expected);
}

INSTANTIATE_TEST_SUITE_P(Signals, HandlerEndsProcess,
                         ::testing::Values(SIGSEGV, SIGILL, SIGABRT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

// A handler installed before the library's is chained to: the process goes
// on, and the callbacks hear that it does.
namespace {
int g_previous_calls = 0;
void previous_handler(int) { ++g_previous_calls; }
}  // namespace

// The interrupted thread goes on with its own thread storage: a thread
// started before the signals is joined after them (a handler return that
// left the thread another thread's storage fails the join with EDEADLK).
TEST(SignalHandler, ChainsToTheEarlierHandlerAndGoesOn) {
    ChildResult r = run_child([](int out, int) {
        g_report_fd = out;
        int wake[2];
        if (pipe(wake) != 0) return 3;
        pthread_t other;
        if (pthread_create(&other, nullptr, [](void *fd) -> void * {
                char c;
                (void)!read(*static_cast<int *>(fd), &c, 1);
                return nullptr;
            }, &wake[0]) != 0)
            return 4;
        signal(SIGINT, previous_handler);
        ut_onsig_install_signal_handlers(nullptr);
        ut_onsig_call_add(0, report_flags, nullptr);
        raise(SIGINT);
        raise(SIGINT);
        report(out, "previous=" + std::to_string(g_previous_calls) + "\n");
        if (write(wake[1], "x", 1) != 1) return 5;
        report(out, "joined=" + std::to_string(pthread_join(other, nullptr)) + "\n");
        return ut_onsig_will_do_cleanup();
    });
    ASSERT_TRUE(exited_with(r, 0));
    std::string once = "sig=2 changed=0 chained=1 will_end=0 cleanup=0 info=2\n";
    EXPECT_EQ(r.output, once + once + "previous=2\njoined=0\n");
}

// Termination signals end without a core file: the core limit is 0 when
// the process aborts, unless OV_ALWAYS_GEN_CORE is set. An earlier SIGABRT
// handler, put back by the restore, observes the limit.
namespace {
void report_core_limit(int) {
    struct rlimit l;
    getrlimit(RLIMIT_CORE, &l);
    report(g_report_fd, "core=" + std::to_string(static_cast<unsigned long long>(l.rlim_cur)) + "\n");
    _exit(42);
}
}  // namespace

TEST(SignalHandler, TerminationSignalsTurnCoreFilesOffUnlessAsked) {
    for (bool always : {false, true}) {
        ChildResult r = run_child([always](int out, int) {
            g_report_fd = out;
            if (always) setenv("OV_ALWAYS_GEN_CORE", "1", 1);
            struct rlimit l;
            getrlimit(RLIMIT_CORE, &l);
            l.rlim_cur = l.rlim_max == RLIM_INFINITY ? 4096 : l.rlim_max;
            setrlimit(RLIMIT_CORE, &l);
            getrlimit(RLIMIT_CORE, &l);
            report(out, "before=" + std::to_string(static_cast<unsigned long long>(l.rlim_cur)) + "\n");
            signal(SIGABRT, report_core_limit);
            ut_onsig_install_signal_handlers(nullptr);
            raise(SIGTERM);
            return 0;
        });
        ASSERT_TRUE(exited_with(r, 42));
        size_t b = r.output.find("before=");
        ASSERT_NE(b, std::string::npos);
        std::string before = r.output.substr(b + 7, r.output.find('\n', b) - b - 7);
        EXPECT_NE(r.output.find("core=" + (always ? before : std::string("0")) + "\n"), std::string::npos) << r.output;
    }
}

// OV_INSTALL_SIG_HANDLERS: "N" changes nothing, "C" takes only the crash
// signals, anything else all nine.
TEST(SignalHandler, InstallModes) {
    struct Case {
        const char *mode;
        bool crash_taken;
        bool termination_taken;
    } cases[] = {{"N", false, false}, {"n", false, false}, {"C", true, false},
                 {"s", true, false},  {"", true, true},    {"yes", true, true}};
    for (const Case &c : cases) {
        ChildResult r = run_child([&c](int, int) {
            setenv("OV_INSTALL_SIG_HANDLERS", c.mode, 1);
            ut_onsig_install_signal_handlers(nullptr);
            int code = 0;
            if (disposition_is_default(SIGSEGV) == c.crash_taken) code |= 1;
            if (disposition_is_default(SIGBUS) == c.crash_taken) code |= 2;
            if (disposition_is_default(SIGTERM) == c.termination_taken) code |= 4;
            if (disposition_is_default(SIGHUP) == c.termination_taken) code |= 8;
            if (!disposition_is_default(SIGUSR1)) code |= 16;
            return code;
        });
        EXPECT_TRUE(exited_with(r, 0)) << "mode '" << c.mode << "'";
    }
}

TEST(CoreDumps, WantNoCoreSetsTheSoftLimitToZero) {
    ChildResult r = run_child([](int, int) {
        if (ut_want_no_core() != 0) return 1;
        struct rlimit l;
        getrlimit(RLIMIT_CORE, &l);
        return l.rlim_cur == 0 ? 0 : 2;
    });
    ASSERT_TRUE(exited_with(r, 0));
}

TEST(ForkProtection, ChildKnowsItIsAChildUntilReset) {
    EXPECT_EQ(UnixForkProtection_IsChild(), 0);
    ChildResult r = run_child([](int, int) {
        if (UnixForkProtection_IsChild() != 1) return 1;
        UnixForkProtection_Reset();
        if (UnixForkProtection_IsChild() != 0) return 2;
        // A grandchild is a child again.
        pid_t pid = fork();
        if (pid == 0) _exit(UnixForkProtection_IsChild() == 1 ? 0 : 3);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
    });
    ASSERT_TRUE(exited_with(r, 0));
    EXPECT_EQ(UnixForkProtection_IsChild(), 0);
}
