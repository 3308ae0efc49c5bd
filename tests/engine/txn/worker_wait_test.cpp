// Worker waits with real tasks of the mode under test: wake bits and the
// cancel bit, queue waits under stress with exact totals, lock waits ended
// by the releaser, blocking off, all-blocked, cancel, and deadlocks between
// connections with the victim chosen by blocking time-out, under repetition.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "engine/txn/worker_context.h"
#include "engine/txn/worker_wait.h"
#include "tests/utils/tasking/tasking_helpers.h"

using namespace tasking_test;

namespace {

// A body run as a task that has a worker context for its lifetime.
struct WorkerBody {
    Body body;
    std::atomic<WorkerContext *> worker{nullptr};
    Task *task = nullptr;
    std::function<void(WorkerContext *)> fn;
    void start(const char *name = "worker") {
        body.fn = [this] {
            Task *self = tsk_current();
            wrk_context_create(self);
            WorkerContext *w = static_cast<WorkerContext *>(self->task_data);
            worker.store(w);
            fn(w);
            worker.store(nullptr);
            wrk_context_destroy(self);
        };
        task = spawn(body, name);
        ASSERT_NE(task, nullptr);
    }
    bool join() { return finished(body, task); }
};

// True once the worker sleeps with bit set in its waited mask.
bool sleeping_for(WorkerBody &b, uint16_t bit) {
    return eventually([&] {
        WorkerContext *w = b.worker.load();
        if (!w) return false;
        tsk_lock(&w->wait.flag_lock);
        bool s = (w->wait.waited & bit) != 0;
        tsk_unlock(&w->wait.flag_lock);
        return s;
    });
}

TEST(WorkerWait, UnmatchedBitsWaitAndCancelStaysPosted) {
    std::atomic<int> first{0}, second{0}, taken{0};
    WorkerBody b;
    b.fn = [&](WorkerContext *w) {
        first = wrk_wait_mask(WRK_BIT_QUEUE);
        // The event bit posted earlier was kept for a later wait.
        second = wrk_wait_mask(WRK_BIT_EVENT);
        wrk_post_cancel(w);
        // A posted cancel ends every wait, and stays until taken.
        int a = wrk_wait_mask(WRK_BIT_QUEUE);
        int c = wrk_wait_mask(WRK_BIT_QUEUE);
        taken =
            (a == WRK_BIT_CANCEL && c == WRK_BIT_CANCEL && wrk_take_cancel_pending(w) && !wrk_take_cancel_pending(w))
                ? 1
                : 0;
    };
    b.start();
    ASSERT_TRUE(sleeping_for(b, WRK_BIT_QUEUE));
    wrk_post_bits(b.worker.load(), WRK_BIT_EVENT);  // not waited for: no wake-up
    wrk_post_bits(b.worker.load(), WRK_BIT_QUEUE);
    ASSERT_TRUE(b.join());
    EXPECT_EQ(first.load(), WRK_BIT_QUEUE);
    EXPECT_EQ(second.load(), WRK_BIT_EVENT);
    EXPECT_EQ(taken.load(), 1);
}

TEST(WorkerWait, TimedWaitPostsTimerBitAtDeadline) {
    std::atomic<int> got{0};
    std::atomic<uint64_t> took{0};
    WorkerBody b;
    b.fn = [&](WorkerContext *) {
        uint64_t t0 = wall_ms();
        got = wrk_wait_mask_until(WRK_BIT_QUEUE, tsk_clock_ms() + 300);
        took = wall_ms() - t0;
    };
    b.start();
    ASSERT_TRUE(b.join());
    EXPECT_EQ(got.load(), WRK_BIT_TIMER);
    EXPECT_GE(took.load(), 150u);  // the task clock may lag the wall clock a little
}

// Producers hand items to consumers through a worker queue under a light
// lock: every item is consumed exactly once, nobody sleeps through a wake.
TEST(WorkerWait, QueueWaitsUnderStressLoseNoWakeUp) {
    constexpr int kConsumers = 6, kProducers = 3, kItems = 400;
    LightLock lock = 0;
    WorkerQueue queue = nullptr;
    int available = 0, closed = 0;
    std::atomic<int> consumed{0};
    std::vector<std::unique_ptr<WorkerBody>> all;
    for (int i = 0; i < kConsumers; ++i) {
        auto b = std::make_unique<WorkerBody>();
        b->fn = [&](WorkerContext *) {
            tsk_lock(&lock);
            for (;;) {
                if (available > 0) {
                    --available;
                    consumed.fetch_add(1);
                    continue;
                }
                if (closed) break;
                wrk_queue_wait_mask(&queue, &lock, 10);
            }
            tsk_unlock(&lock);
        };
        all.push_back(std::move(b));
    }
    for (int i = 0; i < kProducers; ++i) {
        auto b = std::make_unique<WorkerBody>();
        b->fn = [&](WorkerContext *) {
            for (int n = 0; n < kItems; ++n) {
                tsk_lock(&lock);
                ++available;
                wrk_wake_one(&queue);
                tsk_unlock(&lock);
                if (n % 16 == 0) tsk_current()->Yield();
            }
        };
        all.push_back(std::move(b));
    }
    for (auto &b : all) b->start();
    for (int i = kConsumers; i < kConsumers + kProducers; ++i) ASSERT_TRUE(all[i]->join());
    tsk_lock(&lock);
    closed = 1;
    wrk_wake_all(&queue);
    tsk_unlock(&lock);
    for (int i = 0; i < kConsumers; ++i) ASSERT_TRUE(all[i]->join());
    EXPECT_EQ(consumed.load(), kProducers * kItems);
    EXPECT_EQ(queue, nullptr);
}

// Sets b to wait, as a worker of owner, for the lock key held by blocker;
// the wait's status lands in status.
void wait_for_lock(WorkerBody &b, WrkLockOwner *owner, WrkLockOwner *blocker, WrkLockKey key,
                   std::atomic<int> &status) {
    b.fn = [owner, blocker, key, &status](WorkerContext *w) {
        w->wait.owner = owner;
        wrk_set_blocker(w, blocker, key);
        status = wrk_lock_wait(w);
    };
}

// Two lock owner connections and one worker each.
struct LockPair : ::testing::Test {
    WrkLockOwner c1, c2;
    void SetUp() override {
        c1.number = 1;
        c2.number = 2;
        wrk_set_running_count(100);
    }
};

TEST_F(LockPair, ReleaseOfTheKeyEndsTheWaitWithRetry) {
    std::atomic<int> status{0};
    const WrkLockKey key{7, 42};
    WorkerBody a;
    wait_for_lock(a, &c1, &c2, key, status);
    a.start();
    ASSERT_TRUE(sleeping_for(a, WRK_BIT_LOCK_END));
    EXPECT_EQ(c1.blocker_number, 2u);
    conn_wake_key_waiters(&c2, WrkLockKey{7, 43});  // another key: still waiting
    EXPECT_TRUE(sleeping_for(a, WRK_BIT_LOCK_END));
    conn_wake_key_waiters(&c2, key);
    ASSERT_TRUE(a.join());
    EXPECT_EQ(status.load(), WRK_ST_GRANTED);
    EXPECT_EQ(c2.waiters, nullptr);
    EXPECT_EQ(c1.blocker_number, 0u);
}

TEST_F(LockPair, ReleaseBeforeSleepingReturnsAtOnce) {
    std::atomic<int> status{0};
    WorkerBody a;
    a.fn = [&](WorkerContext *w) {
        w->wait.owner = &c1;
        wrk_set_blocker(w, &c2, WrkLockKey{1, 1});
        conn_wake_key_waiters(&c2, WrkLockKey{1, 1});
        status = wrk_lock_wait(w);
    };
    a.start();
    ASSERT_TRUE(a.join());
    EXPECT_EQ(status.load(), WRK_ST_GRANTED);
}

TEST_F(LockPair, BlockingOffFailsAtOnce) {
    std::atomic<int> status{0};
    c1.blocking = 0;
    WorkerBody a;
    wait_for_lock(a, &c1, &c2, WrkLockKey{1, 1}, status);
    a.start();
    ASSERT_TRUE(a.join());
    EXPECT_EQ(status.load(), WRK_ST_NOT_GRANTED);
    EXPECT_EQ(c2.waiters, nullptr);
}

TEST_F(LockPair, BlockingTimeOutFails) {
    std::atomic<int> status{0};
    c1.blocking_timeout_ms = 200;
    WorkerBody a;
    wait_for_lock(a, &c1, &c2, WrkLockKey{1, 1}, status);
    a.start();
    ASSERT_TRUE(a.join());
    EXPECT_EQ(status.load(), WRK_ST_NOT_GRANTED);
}

TEST_F(LockPair, CancelEndsTheWaitAndStaysPosted) {
    std::atomic<int> status{0}, still{0};
    WorkerBody a;
    a.fn = [&](WorkerContext *w) {
        w->wait.owner = &c1;
        wrk_set_blocker(w, &c2, WrkLockKey{1, 1});
        status = wrk_lock_wait(w);
        still = wrk_take_cancel_pending(w) ? 1 : 0;
    };
    a.start();
    ASSERT_TRUE(sleeping_for(a, WRK_BIT_LOCK_END));
    wrk_cancel(a.worker.load());
    ASSERT_TRUE(a.join());
    EXPECT_EQ(status.load(), WRK_ST_INTERRUPTED);
    EXPECT_EQ(still.load(), 1);
}

TEST_F(LockPair, LastRunningWorkerGetsAllBlocked) {
    wrk_set_running_count(2);
    std::atomic<int> sa{0}, sb{0};
    WorkerBody a, b;
    wait_for_lock(a, &c1, &c2, WrkLockKey{1, 1}, sa);
    a.start();
    ASSERT_TRUE(sleeping_for(a, WRK_BIT_LOCK_END));
    EXPECT_EQ(wrk_running_count(), 1);
    // b (of a third connection) waits for c1 while a waits for c2: no cycle,
    // and b is the last running worker.
    WrkLockOwner c3;
    c3.number = 3;
    wait_for_lock(b, &c3, &c1, WrkLockKey{9, 9}, sb);
    b.start();
    ASSERT_TRUE(b.join());
    EXPECT_EQ(sb.load(), WRK_ST_ALL_BLOCKED);
    conn_wake_all_waiters(&c2);
    ASSERT_TRUE(a.join());
    EXPECT_EQ(sa.load(), WRK_ST_GRANTED);
    EXPECT_EQ(wrk_running_count(), 2);
}

struct DeadlockCase {
    uint64_t timeout1, timeout2;  // blocking time-outs of the first and second connection
    int victim;                   // 1: the first to block, 2: the searcher that closes the cycle
};

class Deadlock : public LockPair, public ::testing::WithParamInterface<DeadlockCase> {};

TEST_P(Deadlock, OneVictimChosenByTimeOut) {
    const DeadlockCase k = GetParam();
    c1.blocking_timeout_ms = k.timeout1;
    c2.blocking_timeout_ms = k.timeout2;
    uint32_t found = wrk_deadlocks_found();
    std::atomic<int> s1{0}, s2{0};
    WorkerBody a, b;
    wait_for_lock(a, &c1, &c2, WrkLockKey{1, 2}, s1);
    wait_for_lock(b, &c2, &c1, WrkLockKey{1, 1}, s2);
    a.start();
    ASSERT_TRUE(sleeping_for(a, WRK_BIT_LOCK_END));
    b.start();
    WorkerBody &victim = k.victim == 1 ? a : b;
    WorkerBody &other = k.victim == 1 ? b : a;
    ASSERT_TRUE(victim.join());
    EXPECT_EQ((k.victim == 1 ? s1 : s2).load(), WRK_ST_DEADLOCK);
    EXPECT_EQ(wrk_deadlocks_found(), found + 1);
    // The victim's connection rolls back and releases its locks.
    conn_wake_all_waiters(k.victim == 1 ? &c1 : &c2);
    ASSERT_TRUE(other.join());
    EXPECT_EQ((k.victim == 1 ? s2 : s1).load(), WRK_ST_GRANTED);
}

INSTANTIATE_TEST_SUITE_P(Cases, Deadlock,
                         ::testing::Values(DeadlockCase{0, 0, 2}, DeadlockCase{10000, 20000, 1},
                                           DeadlockCase{20000, 10000, 2}, DeadlockCase{0, 30000, 2},
                                           DeadlockCase{30000, 0, 1}));

// Three connections block each other in a ring, all at once, many rounds:
// exactly one victim per round, the others granted once the victim's
// connection lets go; no round hangs.
TEST(DeadlockStress, RingOfThreeHasExactlyOneVictimPerRound) {
    wrk_set_running_count(100);
    constexpr int kRounds = 25;
    for (int round = 0; round < kRounds; ++round) {
        WrkLockOwner c[3];
        for (int i = 0; i < 3; ++i) c[i].number = static_cast<uint32_t>(10 + i);
        std::atomic<int> status[3] = {{0}, {0}, {0}};
        std::atomic<int> victims{0};
        WorkerBody b[3];
        for (int i = 0; i < 3; ++i) {
            b[i].fn = [&, i](WorkerContext *w) {
                w->wait.owner = &c[i];
                wrk_set_blocker(w, &c[(i + 1) % 3], WrkLockKey{1, static_cast<uint32_t>(i)});
                int s = wrk_lock_wait(w);
                if (s == WRK_ST_DEADLOCK) {
                    victims.fetch_add(1);
                    conn_wake_all_waiters(&c[i]);  // the victim rolls back
                } else {
                    conn_wake_all_waiters(&c[i]);  // granted: finishes and releases its locks
                }
                status[i] = s;
            };
        }
        for (int i = 0; i < 3; ++i) b[i].start();
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(b[i].join()) << "round " << round;
        int granted = 0;
        for (int i = 0; i < 3; ++i) granted += status[i].load() == WRK_ST_GRANTED;
        ASSERT_EQ(victims.load(), 1) << "round " << round;
        ASSERT_EQ(granted, 2) << "round " << round;
    }
}

}  // namespace

namespace {

// Producers signal a worker semaphore, consumers take units; an auto-reset
// event hands a token round a set of workers. Totals are exact.
TEST(WorkerSync, SemaphoreAndAutoResetEventUnderStress) {
    wrk_set_running_count(100);
    constexpr int kConsumers = 5, kUnits = 300;
    WorkerSemaphore sem;
    std::atomic<int> taken{0};
    std::vector<std::unique_ptr<WorkerBody>> all;
    for (int i = 0; i < kConsumers; ++i) {
        auto b = std::make_unique<WorkerBody>();
        b->fn = [&](WorkerContext *) {
            for (int n = 0; n < kUnits / kConsumers; ++n)
                if (wrk_sem_wait(&sem)) taken.fetch_add(1);
        };
        all.push_back(std::move(b));
    }
    WorkerEvent ev;
    ev.auto_reset = 1;
    int token_passes = 0;  // changed only by the event holder
    constexpr int kHolders = 4, kPasses = 100;
    for (int i = 0; i < kHolders; ++i) {
        auto b = std::make_unique<WorkerBody>();
        b->fn = [&](WorkerContext *) {
            for (int n = 0; n < kPasses; ++n) {
                if (!wrk_event_wait(&ev)) return;
                ++token_passes;
                wrk_event_set(&ev);
            }
        };
        all.push_back(std::move(b));
    }
    for (auto &b : all) b->start();
    wrk_event_set(&ev);
    WorkerBody producer;
    producer.fn = [&](WorkerContext *) {
        for (int n = 0; n < kUnits; ++n) {
            wrk_sem_signal(&sem);
            if (n % 8 == 0) tsk_current()->Yield();
        }
    };
    producer.start();
    ASSERT_TRUE(producer.join());
    for (auto &b : all) ASSERT_TRUE(b->join());
    EXPECT_EQ(taken.load(), kUnits);
    EXPECT_EQ(sem.count, 0);
    EXPECT_EQ(token_passes, kHolders * kPasses);
}

TEST(WorkerSync, CancelInterruptsASemaphoreWait) {
    WorkerSemaphore sem;
    std::atomic<int> result{-1};
    WorkerBody b;
    b.fn = [&](WorkerContext *w) {
        result = wrk_sem_wait(&sem);
        wrk_take_cancel_pending(w);
    };
    b.start();
    ASSERT_TRUE(sleeping_for(b, WRK_BIT_QUEUE));
    wrk_cancel(b.worker.load());
    ASSERT_TRUE(b.join());
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(sem.queue, nullptr);
}

}  // namespace
