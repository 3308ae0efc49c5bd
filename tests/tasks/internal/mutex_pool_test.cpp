// The mutex and condition pools' bookkeeping, through the library's own
// objects (linked directly, so the hidden counters can be read).
#include <gtest/gtest.h>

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
