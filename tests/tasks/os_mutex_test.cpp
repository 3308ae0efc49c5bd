// Recursive mutexes, auto-reset events, the mutex object and the process
// records, with real threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tasks/os_mutex.h"
#include "tests/tasks/eventually.h"

using tasks_test::eventually;

// Give answers the number of holds left. Three gets and one try make four holds, so the gives
// return 3, 2, 1 and, after the other thread's failed try, 0.
TEST(RecursiveMutex, HoldsNestAndTheLastGiveUnlocks) {
    OSMutex m;
    ASSERT_EQ(OS_MutexInit(&m), 0);
    EXPECT_EQ(OS_MutexGet(&m), 0);
    EXPECT_EQ(OS_MutexGet(&m), 0);
    EXPECT_EQ(OS_MutexGet(&m), 0);
    EXPECT_EQ(m.count, 3);
    EXPECT_EQ(OS_MutexTryGet(&m), 1) << "the owner may always take it again";
    EXPECT_EQ(OS_MutexGive(&m), 3);
    EXPECT_EQ(OS_MutexGive(&m), 2);
    EXPECT_EQ(OS_MutexGive(&m), 1);
    int other = -1;
    // The try needs a thread of its own, since the owner's would succeed. Joining at once makes it
    // safe to read the plain int afterwards.
    std::thread([&] { other = OS_MutexTryGet(&m); }).join();
    EXPECT_EQ(other, 0) << "still held once";
    EXPECT_EQ(m.count, 1) << "a failed try leaves the holds alone";
    EXPECT_EQ(OS_MutexGive(&m), 0);
    // The last give also clears the owner, so no thread is still taken for the holder.
    EXPECT_EQ(m.owner, static_cast<pthread_t>(0));
    std::thread([&] {
        // This try succeeds now that the mutex is free, and the same thread gives it back, so
        // nothing holds it when it is finished below.
        other = OS_MutexTryGet(&m);
        OS_MutexGive(&m);
    }).join();
    EXPECT_EQ(other, 1);
    OS_MutexFini(&m);
}

// Threads taking the mutex at nested depths never overlap inside it.
TEST(RecursiveMutex, ExcludesOtherThreadsUnderStress) {
    OSMutex m;
    ASSERT_EQ(OS_MutexInit(&m), 0);
    constexpr int kThreads = 4, kRounds = 3000;
    // Both counters are plain variables guarded only by the mutex. If two threads got in together,
    // inside could pass 1 or an increment of total could be lost.
    int inside = 0;
    long total = 0;
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Depths run from 1 to 3 and differ between threads in the same round: with i = 3,
                // thread 0 takes one hold and thread 2 takes 1 + 5 % 3 = 3.
                int depth = 1 + (i + t) % 3;
                for (int d = 0; d < depth; ++d) {
                    // Odd rounds take the first hold by polling with the try, even rounds by the
                    // blocking get, so both ways in compete with each other. Nested holds use the
                    // get.
                    if (d == 0 && (i & 1)) {
                        while (!OS_MutexTryGet(&m)) sched_yield();
                    } else {
                        OS_MutexGet(&m);
                    }
                }
                if (++inside != 1) ++overlaps;
                ++total;
                --inside;
                // Each give must report the holds that remain: a depth of 3 returns 2, 1, 0, and
                // only the last lets another thread in.
                for (int d = depth; d > 0; --d) EXPECT_EQ(OS_MutexGive(&m), d - 1);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(overlaps.load(), 0);
    // Four threads of 3000 rounds must add up to 12000.
    EXPECT_EQ(total, static_cast<long>(kThreads) * kRounds);
    OS_MutexFini(&m);
}

TEST(AutoResetEvent, PendingSignalIsConsumedByOneWait) {
    UTSemaphore s;
    ASSERT_EQ(ut_pthread_open_semaphore(&s, 0), 0);
    // Testing only looks at the flag and does not consume it; the later test that returns 1 is
    // still followed by a wait that returns at once.
    EXPECT_EQ(ut_pthread_test_semaphore(&s), 0);
    ut_pthread_signal_semaphore(&s);
    ut_pthread_signal_semaphore(&s);
    EXPECT_EQ(ut_pthread_test_semaphore(&s), 1);
    ut_pthread_waiton_semaphore(&s);  // returns at once
    EXPECT_EQ(ut_pthread_test_semaphore(&s), 0) << "two signals leave one pending wake-up, now used";
    std::atomic<bool> woke{false};
    // The wait runs in its own thread because it has to block until this thread signals.
    std::thread waiter([&] {
        ut_pthread_waiton_semaphore(&s);
        woke = true;
    });
    // Gives the waiter 50 ms to return wrongly. A slow start can only hide such a return, never
    // fail a correct event.
    usleep(50000);
    EXPECT_FALSE(woke.load()) << "the second wait must block";
    ut_pthread_signal_semaphore(&s);
    waiter.join();
    EXPECT_TRUE(woke.load());

    ASSERT_EQ(ut_pthread_close_semaphore(&s), 0);
    // The same record is opened again after its close, this time with the initial state set, so a
    // wake-up is pending without a signal.
    ASSERT_EQ(ut_pthread_open_semaphore(&s, 1), 0);
    EXPECT_EQ(ut_pthread_test_semaphore(&s), 1) << "opened signalled";
    ut_pthread_reset_semaphore(&s);
    EXPECT_EQ(ut_pthread_test_semaphore(&s), 0);
    ut_pthread_close_semaphore(&s);
}

// Four waiters, one signal: exactly one waiter returns; each further
// signal releases exactly one more.
TEST(AutoResetEvent, OneSignalReleasesExactlyOneOfManyWaiters) {
    UTSemaphore s;
    ASSERT_EQ(ut_pthread_open_semaphore(&s, 0), 0);
    constexpr int kWaiters = 4;
    std::atomic<int> started{0}, returned{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            // Counted before the wait, so a waiter may not be blocked yet when the first signal
            // comes; the signal then stays pending until one of them takes it.
            ++started;
            ut_pthread_waiton_semaphore(&s);
            ++returned;
        });
    }
    ASSERT_TRUE(eventually([&] { return started.load() == kWaiters; }));
    for (int n = 1; n <= kWaiters; ++n) {
        // A signal given while the flag is still set is merged; wait until the
        // previous one was consumed before giving the next.
        ASSERT_TRUE(eventually([&] { return ut_pthread_test_semaphore(&s) == 0; }));
        ut_pthread_signal_semaphore(&s);
        ASSERT_TRUE(eventually([&] { return returned.load() >= n; }));
        // Leaves time for a wrongly released second waiter to raise the count before the exact
        // check.
        usleep(20000);
        EXPECT_EQ(returned.load(), n) << "one signal released more than one waiter";
    }
    for (auto &t : waiters) t.join();
    ut_pthread_close_semaphore(&s);
}

// Ping-pong between two threads through two events: no wake-up is lost.
TEST(AutoResetEvent, PingPongLosesNoWakeUp) {
    UTSemaphore ping, pong;
    ASSERT_EQ(ut_pthread_open_semaphore(&ping, 0), 0);
    ASSERT_EQ(ut_pthread_open_semaphore(&pong, 0), 0);
    constexpr int kRounds = 5000;
    // A plain int is enough because the events make the threads take turns: the other thread adds
    // one only after ping, and this one reads only after pong.
    int counter = 0;
    std::thread other([&] {
        for (int i = 0; i < kRounds; ++i) {
            ut_pthread_waiton_semaphore(&ping);
            ++counter;
            ut_pthread_signal_semaphore(&pong);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        ut_pthread_signal_semaphore(&ping);
        ut_pthread_waiton_semaphore(&pong);
        // After round i the count must be i + 1; a lost wake-up would instead leave both threads
        // waiting.
        ASSERT_EQ(counter, i + 1);
    }
    other.join();
    ut_pthread_close_semaphore(&ping);
    ut_pthread_close_semaphore(&pong);
}

TEST(MutexObject, LocksThroughItsVirtualOperations) {
    a_ut_vmutex *m = UT_Vmutex_Create();
    ASSERT_NE(m, nullptr);
    // Only the object's lock guards this plain counter, so overlapping threads could lose
    // increments and miss 3 * 5000 = 15000.
    long total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                m->lock();
                ++total;
                m->unlock();
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(total, 15000);
    m->destroy();
}

// Holds on this mutex nest: the main thread takes it twice, and the other thread gets in only
// after the second give.
TEST(TmpCleanerMutex, ActsOnlyWhileRunningAsTheEngine) {
    OS_GetTmpCleanerMutex();  // not the engine: nothing to take or give
    OS_GiveTmpCleanerMutex();
    OS_SetRunningAsEngine(1);
    OS_GetTmpCleanerMutex();
    OS_GetTmpCleanerMutex();
    std::atomic<bool> got{false};
    std::thread other([&] {
        OS_GetTmpCleanerMutex();
        got = true;
        OS_GiveTmpCleanerMutex();
    });
    // The pause gives the other thread time to reach the mutex, so that a wrongly granted hold
    // would show in got.
    usleep(30000);
    EXPECT_FALSE(got.load());
    OS_GiveTmpCleanerMutex();
    usleep(30000);
    EXPECT_FALSE(got.load()) << "one hold is left";
    OS_GiveTmpCleanerMutex();
    other.join();
    EXPECT_TRUE(got.load());
    OS_SetRunningAsEngine(1);  // unchanged: no second mutex
    // Turns the engine state off again, so it does not carry over into later tests in this
    // process.
    OS_SetRunningAsEngine(0);
}

TEST(ProcessRecords, RootPidIsRecordedOnce) {
    // Clears any earlier record first. With none recorded, the answer is the caller's own process
    // id.
    OS_ResetRootPid();
    EXPECT_EQ(OS_GetRootPid(), getpid());
    OS_SetRootPid(100);
    // The first recorded id stays: 200 is ignored and 100 is still the answer until the reset.
    OS_SetRootPid(200);
    EXPECT_EQ(OS_GetRootPid(), 100);
    OS_ResetRootPid();
    EXPECT_EQ(OS_GetRootPid(), getpid());
}

// An empty or null name matches nothing, not even an empty name that was set; otherwise the names
// must be equal.
TEST(ProcessRecords, EngineName) {
    struct Case {
        const char *set;
        const char *ask;
        int answer;
    } cases[] = {{"alpha", "alpha", 1}, {"alpha", "beta", 0}, {"alpha", "", 0},     {"alpha", nullptr, 0},
                 {"", "", 0},           {"", "alpha", 0},     {nullptr, "alpha", 0}};
    for (const Case &c : cases) {
        OS_SetEngineName(c.set);
        EXPECT_EQ(OS_IsEngineName(c.ask), c.answer)
            << (c.set ? c.set : "(null)") << " / " << (c.ask ? c.ask : "(null)");
    }
    std::string longname(400, 'n');
    OS_SetEngineName(longname.c_str());
    // The 400 characters are cut to 251, which with the ending zero fill the 252 bytes.
    EXPECT_EQ(OS_IsEngineName(longname.substr(0, 251).c_str()), 1) << "cut to the 252-byte record";
    // Clears the long name so that later tests do not find it.
    OS_SetEngineName(nullptr);
}
