// The mutex and condition pools' bookkeeping and the semaphore-set size
// probe, through the library's own
// objects (linked directly, so the hidden counters can be read).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tasks/os_mutex.h"
#include "tasks/tasks_internal.h"

TEST(MutexPool, RefillsFiftyAtATimeAndEmptiesWhenIdle) {
    ASSERT_EQ(ut_pools_counts().mutex_in_use, 0);
    ut_safe_pthread_mutex_clean();
    std::vector<SafeMutex> held(51, nullptr);
    ASSERT_EQ(ut_safe_pthread_mutex_init(&held[0], nullptr), 0);
    EXPECT_EQ(ut_pools_counts().mutex_free, 49) << "the first take creates 50";
    for (int i = 1; i < 50; ++i) ASSERT_EQ(ut_safe_pthread_mutex_init(&held[i], nullptr), 0);
    EXPECT_EQ(ut_pools_counts().mutex_free, 0);
    ASSERT_EQ(ut_safe_pthread_mutex_init(&held[50], nullptr), 0);
    EXPECT_EQ(ut_pools_counts().mutex_free, 49) << "the 51st holder makes 50 more";
    EXPECT_EQ(ut_pools_counts().mutex_in_use, 51);
    // Every holder has its own working mutex.
    for (size_t i = 0; i < held.size(); ++i) {
        for (size_t j = i + 1; j < held.size(); ++j) ASSERT_NE(held[i], held[j]);
        ASSERT_EQ(pthread_mutex_trylock(held[i]), 0);
        pthread_mutex_unlock(held[i]);
    }
    for (size_t i = 0; i + 1 < held.size(); ++i) {
        ut_safe_pthread_mutex_destroy(&held[i]);
        EXPECT_EQ(held[i], nullptr);
    }
    EXPECT_EQ(ut_pools_counts().mutex_free, 99);
    ut_safe_pthread_mutex_destroy(&held[50]);
    EXPECT_EQ(ut_pools_counts().mutex_free, 0) << "returning the last one empties the pool";
    EXPECT_EQ(ut_pools_counts().mutex_in_use, 0);
}

TEST(MutexPool, AllocAddsExactlyAndTheNextRefillIsFiftyAgain) {
    ut_safe_pthread_mutex_clean();
    ASSERT_EQ(ut_safe_pthread_mutex_alloc(5), 0);
    EXPECT_EQ(ut_pools_counts().mutex_free, 5);
    std::vector<SafeMutex> held(6, nullptr);
    for (auto &h : held) ASSERT_EQ(ut_safe_pthread_mutex_init(&h, nullptr), 0);
    EXPECT_EQ(ut_pools_counts().mutex_free, 49);
    for (auto &h : held) ut_safe_pthread_mutex_destroy(&h);
    EXPECT_EQ(ut_pools_counts().mutex_free, 0);
}

TEST(ConditionPool, EventsTakeAndReturnOneOfEach) {
    ut_safe_pthread_cond_clean();
    UTSemaphore a, b;
    ASSERT_EQ(ut_pthread_open_semaphore(&a, 0), 0);
    ASSERT_EQ(ut_pthread_open_semaphore(&b, 0), 0);
    ut_pool_counts c = ut_pools_counts();
    EXPECT_EQ(c.cond_in_use, 2);
    EXPECT_EQ(c.cond_free, 48);
    EXPECT_EQ(c.mutex_in_use, 2);
    ut_pthread_close_semaphore(&a);
    ut_pthread_close_semaphore(&b);
    c = ut_pools_counts();
    EXPECT_EQ(c.cond_in_use, 0);
    EXPECT_EQ(c.cond_free, 0);
    EXPECT_EQ(c.mutex_in_use, 0);
    ASSERT_EQ(ut_safe_pthread_cond_alloc(3), 0);
    EXPECT_EQ(ut_pools_counts().cond_free, 3);
    ut_safe_pthread_cond_clean();
    EXPECT_EQ(ut_pools_counts().cond_free, 0);
}

// Threads take and return pooled mutexes at once: no mutex is ever handed
// to two holders (a holder's trylock of its own mutex always succeeds
// while it holds it locked), and the pool ends empty.
TEST(MutexPool, ConcurrentHoldersNeverShareAnEntry) {
    constexpr int kThreads = 4, kRounds = 400, kHeld = 8;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                SafeMutex held[kHeld] = {};
                for (auto &h : held) {
                    if (ut_safe_pthread_mutex_init(&h, nullptr) != 0) ++failures;
                    if (pthread_mutex_trylock(h) != 0) ++failures;  // shared with a holder that has it locked
                }
                for (auto &h : held) {
                    pthread_mutex_unlock(h);
                    ut_safe_pthread_mutex_destroy(&h);
                }
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(ut_pools_counts().mutex_in_use, 0);
    EXPECT_EQ(ut_pools_counts().mutex_free, 0);
}

TEST(SemaphoreSetSize, FromTheEnvironmentOrTheSystemLimit) {
    struct seminfo info;
    union {
        int val;
        struct seminfo *info;
    } arg;
    arg.info = &info;
    int system_limit = semctl(0, 0, SEM_INFO, arg) >= 0 && info.semmsl > 0 ? info.semmsl : 1;
    struct Case {
        const char *value;  // null: unset
        int expected;
    } cases[] = {{"7", 7},
                 {"1", 1},
                 {nullptr, system_limit},
                 {"", system_limit},
                 {"-3", system_limit},
                 {"0", system_limit},
                 {"abc", system_limit}};
    for (const Case &c : cases) {
        if (c.value)
            setenv("OVX_MAX_NSEMS", c.value, 1);
        else
            unsetenv("OVX_MAX_NSEMS");
        int n = sysv_probe_set_size();
        // A trial set that comes back with id 0 makes the probe settle on 1.
        EXPECT_TRUE(n == c.expected || n == 1) << (c.value ? c.value : "(unset)") << " gave " << n;
    }
    unsetenv("OVX_MAX_NSEMS");
}
