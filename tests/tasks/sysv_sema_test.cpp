// Shared semaphore sets, seen from outside through the ipcs tool. Every
// scenario runs in a forked child so that each decides its own set size;
// a child that plays the main process calls UnixForkProtection_Reset, as
// the server does after turning itself into a daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tasks/onsig.h"
#include "tasks/sysv_sema.h"
#include "tests/tasks/child_process.h"

using tasks_test::ChildResult;
using tasks_test::exited_with;
using tasks_test::ipcs_sets;
using tasks_test::ready_and_wait;
using tasks_test::report;
using tasks_test::run_child;

namespace {

// Reads "semid ..." numbers the child reported as "ids: a b c\n".
std::vector<int> reported_ids(const std::string &out) {
    std::vector<int> ids;
    size_t at = out.find("ids:");
    if (at == std::string::npos) return ids;
    std::istringstream in(out.substr(at + 4, out.find('\n', at) - at - 4));
    int id;
    while (in >> id) ids.push_back(id);
    return ids;
}

std::string ids_line(const std::set<int> &ids) {
    std::string s = "ids:";
    for (int id : ids) s += " " + std::to_string(id);
    return s + "\n";
}

// Deliberate crashes write no core file.
void no_core_files() {
    struct rlimit l = {0, 0};
    setrlimit(RLIMIT_CORE, &l);
}

int semval(const sysv_semaphore_ref &r) {
    return semctl(static_cast<int>(r.semid), static_cast<int>(r.member), GETVAL);
}

void expect_listed(const std::vector<int> &ids, int nsems) {
    auto sets = ipcs_sets();
    for (int id : ids) {
        ASSERT_TRUE(sets.count(id)) << "set " << id << " is not listed by ipcs";
        EXPECT_EQ(sets[id].nsems, nsems) << "set " << id;
        EXPECT_EQ(sets[id].perms, 0600) << "set " << id << " must be owner-only";
    }
}

void expect_gone(const std::vector<int> &ids) {
    auto sets = ipcs_sets();
    for (int id : ids) EXPECT_FALSE(sets.count(id)) << "set " << id << " was left behind";
}

}  // namespace

// Four members per set: five opens make two sets, members 0-3 and 0; a
// freed member is handed out again; the sets vanish at a normal exit.
TEST(SysvSemaphoreSets, MembersAreSharedAndFreedMembersReused) {
    ChildResult r = run_child(
        [](int out, int go) {
            UnixForkProtection_Reset();
            setenv("OVX_MAX_NSEMS", "4", 1);
            if (!sysv_list_is_empty()) return 10;
            sysv_semaphore_ref ref[6];
            for (int i = 0; i < 5; ++i)
                if (sysv_open_semaphore(&ref[i], 100 + i) != 1) return 11;
            for (int i = 0; i < 4; ++i)
                if (ref[i].semid != ref[0].semid || ref[i].member != static_cast<uint32_t>(i)) return 12;
            if (ref[4].semid == ref[0].semid || ref[4].member != 0) return 13;
            for (int i = 0; i < 5; ++i)
                if (semval(ref[i]) != 100 + i) return 14;
            sysv_close_semaphore(&ref[2]);
            if (sysv_open_semaphore(&ref[5], 7) != 1) return 15;
            if (ref[5].semid != ref[0].semid || ref[5].member != 2 || semval(ref[5]) != 7) return 16;
            if (sysv_list_is_empty()) return 17;
            report(out, ids_line({static_cast<int>(ref[0].semid), static_cast<int>(ref[4].semid)}));
            ready_and_wait(out, go);
            exit(0);  // a normal exit runs the library's unload
        },
        [](const std::string &out) { expect_listed(reported_ids(out), 4); });
    ASSERT_TRUE(exited_with(r, 0));
    ASSERT_EQ(reported_ids(r.output).size(), 2u);
    expect_gone(reported_ids(r.output));
}

// One member per set: every open creates its own set, every close removes it.
TEST(SysvSemaphoreSets, OneMemberSetsComeAndGoWithTheirMember) {
    ChildResult r = run_child([](int out, int) {
        UnixForkProtection_Reset();
        setenv("OVX_MAX_NSEMS", "1", 1);
        sysv_semaphore_ref a, b;
        if (!sysv_open_semaphore(&a, 1) || !sysv_open_semaphore(&b, 2)) return 10;
        if (a.semid == b.semid || a.member != 0 || b.member != 0) return 11;
        auto sets = ipcs_sets();
        if (!sets.count(a.semid) || !sets.count(b.semid) || sets[a.semid].nsems != 1) return 12;
        sysv_close_semaphore(&a);
        sets = ipcs_sets();
        if (sets.count(a.semid) || !sets.count(b.semid)) return 13;
        sysv_close_semaphore(&b);
        if (ipcs_sets().count(b.semid)) return 14;
        if (!sysv_list_is_empty()) return 15;
        return 0;
    });
    ASSERT_TRUE(exited_with(r, 0));
}

// Sets wider than one 32-bit word of the member map: members are handed
// out lowest first across the word boundary, freed ones on either side of
// it come back, and only a full set sends the next open to a new set.
TEST(SysvSemaphoreSets, MembersBeyondTheFirstMapWordAreTracked) {
    ChildResult r = run_child([](int, int) {
        UnixForkProtection_Reset();
        setenv("OVX_MAX_NSEMS", "40", 1);
        sysv_semaphore_ref ref[40];
        for (int i = 0; i < 40; ++i) {
            if (sysv_open_semaphore(&ref[i], i) != 1) return 10;
            if (ref[i].semid != ref[0].semid || ref[i].member != static_cast<uint32_t>(i)) return 11;
        }
        if (semval(ref[39]) != 39) return 12;
        if (ipcs_sets()[ref[0].semid].nsems != 40) return 13;
        sysv_close_semaphore(&ref[33]);
        sysv_close_semaphore(&ref[5]);
        sysv_semaphore_ref again[2];
        if (sysv_open_semaphore(&again[0], 1) != 1 || again[0].semid != ref[0].semid || again[0].member != 5) return 14;
        if (sysv_open_semaphore(&again[1], 1) != 1 || again[1].semid != ref[0].semid || again[1].member != 33)
            return 15;
        sysv_semaphore_ref next;
        if (sysv_open_semaphore(&next, 1) != 1 || next.semid == ref[0].semid || next.member != 0) return 16;
        sysv_close_semaphore(&next);
        for (int i = 0; i < 40; ++i)
            if (i != 5 && i != 33) sysv_close_semaphore(&ref[i]);
        if (!ipcs_sets().count(ref[0].semid)) return 17;
        sysv_close_semaphore(&again[0]);
        sysv_close_semaphore(&again[1]);
        if (ipcs_sets().count(ref[0].semid) || !sysv_list_is_empty()) return 18;
        return 0;
    });
    ASSERT_TRUE(exited_with(r, 0));
}

// References that name no set of this process change nothing.
TEST(SysvSemaphoreSets, ForeignAndEmptyReferencesAreIgnored) {
    ChildResult r = run_child([](int, int) {
        UnixForkProtection_Reset();
        setenv("OVX_MAX_NSEMS", "3", 1);
        sysv_semaphore_ref a;
        if (!sysv_open_semaphore(&a, 0)) return 10;
        sysv_semaphore_ref zero = {0, 0};
        sysv_close_semaphore(&zero);
        sysv_close_semaphore(nullptr);
        sysv_semaphore_ref unknown = {a.semid + 1, 0};
        sysv_close_semaphore(&unknown);
        // Member 1 was never handed out: giving it back must not free the set.
        sysv_semaphore_ref not_out = {a.semid, 1};
        sysv_close_semaphore(&not_out);
        if (!ipcs_sets().count(a.semid)) return 11;
        sysv_close_semaphore(&a);
        sysv_close_semaphore(&a);  // twice: the set is gone, nothing happens
        if (ipcs_sets().count(a.semid) || !sysv_list_is_empty()) return 12;
        return 0;
    });
    ASSERT_TRUE(exited_with(r, 0));
}

// Threads take and give back members concurrently; a member is never
// handed to two holders at once (each holder's value stays its own), and
// nothing is left when all are given back.
TEST(SysvSemaphoreSets, ConcurrentOpenAndCloseNeverShareAMember) {
    ChildResult r = run_child([](int out, int) {
        UnixForkProtection_Reset();
        setenv("OVX_MAX_NSEMS", "5", 1);
        constexpr int kThreads = 4, kRounds = 60, kHeld = 3;
        std::atomic<int> failures{0};
        std::set<int> seen;
        std::mutex seen_lock;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < kRounds; ++round) {
                    sysv_semaphore_ref held[kHeld];
                    for (int k = 0; k < kHeld; ++k) {
                        int value = t * 100 + k + 1;
                        if (!sysv_open_semaphore(&held[k], value)) ++failures;
                        std::lock_guard<std::mutex> g(seen_lock);
                        seen.insert(static_cast<int>(held[k].semid));
                    }
                    for (int k = 0; k < kHeld; ++k)
                        if (semval(held[k]) != t * 100 + k + 1) ++failures;
                    for (int k = 0; k < kHeld; ++k) sysv_close_semaphore(&held[k]);
                }
            });
        }
        for (auto &th : threads) th.join();
        report(out, ids_line(seen));
        if (failures.load()) return 10;
        if (!sysv_list_is_empty()) return 11;
        return 0;
    });
    EXPECT_TRUE(exited_with(r, 0));
    EXPECT_FALSE(reported_ids(r.output).empty());
    expect_gone(reported_ids(r.output));
}

// A crash ends the process through the library's handler, whose clean-up
// removes every set before the process aborts.
class SysvCrash : public ::testing::TestWithParam<int> {};

TEST_P(SysvCrash, SetsAreRemovedWhenTheProcessCrashes) {
    const int sig = GetParam();
    ChildResult r = run_child(
        [sig](int out, int go) {
            UnixForkProtection_Reset();
            no_core_files();
            setenv("OVX_MAX_NSEMS", "2", 1);
            ut_onsig_install_signal_handlers(nullptr);
            std::set<int> ids;
            for (int i = 0; i < 3; ++i) {
                sysv_semaphore_ref ref;
                if (!sysv_open_semaphore(&ref, i)) return 10;
                ids.insert(static_cast<int>(ref.semid));
            }
            report(out, ids_line(ids));
            ready_and_wait(out, go);
            if (sig == SIGSEGV) {
                *static_cast<volatile int *>(nullptr) = 1;
            } else if (sig == SIGFPE) {
                // zero / zero with two volatile reads cannot be folded away.
                volatile int zero = 0;
                volatile int q = zero / zero;
                (void)q;
            } else {
                kill(getpid(), sig);
            }
            return 20;  // not reached
        },
        [](const std::string &out) { expect_listed(reported_ids(out), 2); });
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, SIGABRT) << "the handler ends the process with abort";
    ASSERT_EQ(reported_ids(r.output).size(), 2u);
    expect_gone(reported_ids(r.output));
}

INSTANTIATE_TEST_SUITE_P(Signals, SysvCrash, ::testing::Values(SIGSEGV, SIGFPE, SIGBUS, SIGTERM, SIGINT),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

// A child created by fork shares its parent's list: neither its normal
// exit nor its crash removes the parent's sets.
TEST(SysvSemaphoreSets, ForkedChildLeavesParentSetsAlone) {
    ChildResult r = run_child([](int out, int) {
        UnixForkProtection_Reset();
        no_core_files();
        setenv("OVX_MAX_NSEMS", "2", 1);
        ut_onsig_install_signal_handlers(nullptr);
        sysv_semaphore_ref ref;
        if (!sysv_open_semaphore(&ref, 3)) return 10;
        report(out, ids_line({static_cast<int>(ref.semid)}));
        for (int crash = 0; crash < 2; ++crash) {
            pid_t pid = fork();
            if (pid == 0) {
                if (!UnixForkProtection_IsChild()) _exit(30);
                if (crash) *static_cast<volatile int *>(nullptr) = 1;
                exit(0);  // runs the library's unload in the child
            }
            int status = 0;
            waitpid(pid, &status, 0);
            if (crash ? !WIFSIGNALED(status) : !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return 11 + crash;
            if (!ipcs_sets().count(ref.semid) || semval(ref) != 3) return 13 + crash;
        }
        exit(0);
    });
    EXPECT_TRUE(exited_with(r, 0));
    expect_gone(reported_ids(r.output));
}
