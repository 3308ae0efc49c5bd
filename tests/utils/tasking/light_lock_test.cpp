// Light locks (arrival order, barging, hand-over after futile wake-ups),
// wait queues, events, semaphores, sleep, calls from threads that are not
// tasks, and a stress run of many tasks over all of them.
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

#include "engine/server/server_startup.h"
#include "engine/txn/worker_context.h"
#include "tasking_helpers.h"

using namespace tasking_test;

namespace {

uint16_t waiter_field(LightLock *l) { return static_cast<uint16_t>(__atomic_load_n(l, __ATOMIC_SEQ_CST) >> 16); }
uint16_t owner_field(LightLock *l) { return static_cast<uint16_t>(__atomic_load_n(l, __ATOMIC_SEQ_CST) & 0xFFFF); }

int ring_length(TaskQueue q) {
    if (!q) return 0;
    int n = 0;
    Task *t = q;
    do {
        ++n;
        t = t->queue_link;
    } while (t != q);
    return n;
}

TEST(LightLock, QueuedTasksGetTheLockInArrivalOrder) {
    LightLock lock = 0;
    std::string order;
    std::atomic<uint32_t> last_word{0xFFFFFFFF};
    tsk_lock(&lock);
    Body b[3];
    Task *t[3];
    for (int i = 0; i < 3; ++i) {
        b[i].fn = [&, i] {
            tsk_lock(&lock);
            order += static_cast<char>('B' + i);
            if (i == 2) last_word = __atomic_load_n(&lock, __ATOMIC_SEQ_CST);
            tsk_unlock(&lock);
        };
        t[i] = spawn(b[i]);
        ASSERT_NE(t[i], nullptr);
        ASSERT_TRUE(eventually([&] { return waiter_field(&lock) == t[i]->id; })) << "task " << i << " did not queue";
    }
    EXPECT_EQ(owner_field(&lock), tsk_current()->id);
    tsk_unlock(&lock);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(finished(b[i], t[i]));
    EXPECT_EQ(order, "BCD");
    EXPECT_EQ(last_word.load(), static_cast<uint32_t>(t[2]->id)) << "the last waiter owns it with no waiter left";
    EXPECT_EQ(lock, 0u);
}

TEST(LightLock, ABargerTakesAFreedLockAndTheWaiterCountsAFutileWake) {
    LightLock lock = 0;
    std::atomic<int> got{0};
    tsk_lock(&lock);
    Body b;
    b.fn = [&] {
        tsk_lock(&lock);
        got = 1;
        tsk_unlock(&lock);
    };
    Task *t = spawn(b);
    ASSERT_TRUE(eventually([&] { return waiter_field(&lock) == t->id; }));
    tsk_unlock(&lock);
    if (tsk_try_lock(&lock)) {
        // Either the woken waiter already had its turn (it sets got before its
        // release), or we overtook it: then it finds the lock taken, counts a
        // futile wake-up and sleeps again.
        if (!got.load()) {
            ASSERT_TRUE(eventually([&] { return __atomic_load_n(&t->futile_wake_count, __ATOMIC_SEQ_CST) == 1u; }));
            EXPECT_EQ(got.load(), 0);
        }
        tsk_unlock(&lock);
    }
    ASSERT_TRUE(finished(b, t));
    EXPECT_EQ(got.load(), 1);
    EXPECT_EQ(lock, 0u);
}

TEST(LightLock, AWaiterOvertakenTenTimesIsHandedTheLock) {
    LightLock lock = 0;
    tsk_lock(&lock);
    Body b;
    b.fn = [&] {
        tsk_lock(&lock);
        tsk_unlock(&lock);
    };
    Task *t = spawn(b);
    ASSERT_TRUE(eventually([&] { return waiter_field(&lock) == t->id && t->Awaited() == TSK_REASON_LOCK; }));
    __atomic_store_n(&t->futile_wake_count, 10u, __ATOMIC_SEQ_CST);  // as after ten overtakes
    tsk_unlock(&lock);
    // The owner field names the waiter before it even runs: nobody can barge.
    uint32_t w = __atomic_load_n(&lock, __ATOMIC_SEQ_CST);
    EXPECT_TRUE(w == t->id || (b.done.load() && w == 0)) << std::hex << w;
    EXPECT_EQ(tsk_try_lock(&lock) && (tsk_unlock(&lock), true), b.done.load() != 0);
    ASSERT_TRUE(finished(b, t));
    EXPECT_EQ(lock, 0u);
}

TEST(WaitQueue, WakeAllWakesOldestFirstAndEmptiesTheQueue) {
    LightLock lock = 0;
    TaskQueue q = nullptr;
    std::atomic<int> woken{0};
    Body b[3];
    Task *t[3];
    for (int i = 0; i < 3; ++i) {
        b[i].fn = [&] {
            tsk_lock(&lock);
            tsk_wait_on_queue(&q, &lock);
            ++woken;
            tsk_unlock(&lock);
        };
        t[i] = spawn(b[i]);
        ASSERT_TRUE(eventually([&] {
            tsk_lock(&lock);
            int n = ring_length(q);
            tsk_unlock(&lock);
            return n == i + 1;
        }));
    }
    tsk_lock(&lock);
    // Oldest first: the newest links to the oldest, each to the next newer.
    Task *p = q->queue_link;
    for (int i = 0; i < 3; ++i, p = p->queue_link) EXPECT_EQ(p, t[i]) << i;
    tsk_wake_all(&q);
    EXPECT_EQ(q, nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(t[i]->queue_link, nullptr);
    tsk_unlock(&lock);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(finished(b[i], t[i]));
    EXPECT_EQ(woken.load(), 3);
}

// A waiter that returns without the lock: many waiters and a waker that
// wakes all of them over and over. A waiter never returns before a waker
// dequeued it (the waker's round, counted under the lock, has moved past the
// one it saw before queueing, even when a wake-up of an earlier round is
// still pending), never holds the lock on return, and none is lost.
TEST(WaitQueue, AnUnlockedWaitEndsOnlyOnceDequeuedAndWithoutTheLock) {
    constexpr int kWaiters = 6, kRounds = 3000;
    LightLock lock = 0;
    TaskQueue q = nullptr;
    uint32_t round = 0;  // under the lock
    std::atomic<int> early{0}, holding{0}, waits{0};
    Body waiter[kWaiters], waker;
    Task *wt[kWaiters];
    for (int i = 0; i < kWaiters; ++i) {
        waiter[i].fn = [&] {
            for (int k = 0; k < kRounds; ++k) {
                tsk_lock(&lock);
                const uint32_t seen = round;
                tsk_wait_on_queue_unlocked(&q, &lock);
                if (__atomic_load_n(&round, __ATOMIC_ACQUIRE) == seen) early.fetch_add(1);
                if (owner_field(&lock) == tsk_current()->id) holding.fetch_add(1);
                waits.fetch_add(1);
            }
        };
        wt[i] = spawn(waiter[i]);
    }
    waker.fn = [&] {
        while (waits.load() < kWaiters * kRounds) {
            tsk_lock(&lock);
            if (q) {
                __atomic_store_n(&round, round + 1, __ATOMIC_RELEASE);
                tsk_wake_all(&q);
            }
            tsk_unlock(&lock);
            tsk_current()->Yield();
        }
    };
    Task *wk = spawn(waker);
    for (int i = 0; i < kWaiters; ++i) ASSERT_TRUE(finished(waiter[i], wt[i]));
    ASSERT_TRUE(finished(waker, wk));
    EXPECT_EQ(early.load(), 0) << "a waiter returned before it was dequeued";
    EXPECT_EQ(holding.load(), 0) << "a waiter returned holding the lock";
    EXPECT_EQ(waits.load(), kWaiters * kRounds);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(lock, 0u);
}

TEST(WaitQueue, TimedWaitReportsTimeOutOrWake) {
    LightLock lock = 0;
    TaskQueue q = nullptr;
    tsk_lock(&lock);
    uint64_t start = wall_ms();
    EXPECT_EQ(tsk_timed_wait_on_queue(&q, &lock, tsk_clock_ms() + 100), 0);
    EXPECT_GE(wall_ms() - start, 50u);
    EXPECT_EQ(q, nullptr) << "a timed-out task takes itself off the queue";
    EXPECT_EQ(owner_field(&lock), tsk_current()->id);
    tsk_unlock(&lock);

    std::atomic<int> r{-1};
    Body b;
    b.fn = [&] {
        tsk_lock(&lock);
        r = tsk_timed_wait_on_queue(&q, &lock, tsk_clock_ms() + 60000);
        tsk_unlock(&lock);
    };
    Task *t = spawn(b);
    ASSERT_TRUE(eventually([&] {
        tsk_lock(&lock);
        bool queued = q != nullptr;
        tsk_unlock(&lock);
        return queued;
    }));
    tsk_lock(&lock);
    tsk_wake_one(&q);
    tsk_unlock(&lock);
    ASSERT_TRUE(finished(b, t));
    EXPECT_EQ(r.load(), 1);
    EXPECT_EQ(t->Pending() & TSK_REASON_QUEUE, 0u);
}

// The time-out and the waker race: the task's timed wait runs out while the
// waker holds the lock, and the waker then dequeues and wakes it. The task
// must report the wake-up and must not keep the reason pending afterwards
// (a stale reason would end its next queue wait before anyone woke it).
TEST(WaitQueue, TimeOutLosingToAWakerStillReportsTheWakeUp) {
    LightLock lock = 0;
    TaskQueue q = nullptr;
    std::atomic<int> r{-1};
    std::atomic<uint32_t> pending_after{0xFFFF};
    Body b;
    b.fn = [&] {
        tsk_lock(&lock);
        r = tsk_timed_wait_on_queue(&q, &lock, tsk_clock_ms() + 50);
        tsk_unlock(&lock);
        pending_after = tsk_current()->Pending();
    };
    Task *t = spawn(b);
    ASSERT_TRUE(eventually([&] {
        tsk_lock(&lock);
        bool queued = q != nullptr;
        tsk_unlock(&lock);
        return queued;
    }));
    tsk_lock(&lock);
    // Hold the lock past the deadline: the task's wait runs out and it blocks
    // on the lock, still on the queue.
    ASSERT_TRUE(eventually([&] { return waiter_field(&lock) == t->id; }, 30000));
    ASSERT_EQ(q, t);
    tsk_wake_one(&q);
    tsk_unlock(&lock);
    ASSERT_TRUE(finished(b, t));
    EXPECT_EQ(r.load(), 1) << "the wake-up was reported as a time-out";
    EXPECT_EQ(pending_after.load() & TSK_REASON_QUEUE, 0u) << "the wake-up was left pending";
}

TEST(TaskEvents, ManualReleasesAllAutoResetReleasesOne) {
    for (int auto_reset = 0; auto_reset < 2; ++auto_reset) {
        TaskEvent e;
        tsk_event_init(&e, auto_reset);
        Body b[2];
        Task *t[2];
        for (int i = 0; i < 2; ++i) {
            b[i].fn = [&] { tsk_event_wait(&e); };
            t[i] = spawn(b[i]);
        }
        ASSERT_TRUE(eventually([&] {
            tsk_lock(&e.lock);
            int n = ring_length(e.queue);
            tsk_unlock(&e.lock);
            return n == 2;
        }));
        tsk_event_set(&e);
        if (!auto_reset) {
            for (int i = 0; i < 2; ++i) ASSERT_TRUE(finished(b[i], t[i]));
            EXPECT_EQ(e.signalled, 1);
            continue;
        }
        ASSERT_TRUE(eventually([&] { return b[0].done + b[1].done >= 1; }));
        usleep(100000);
        EXPECT_EQ(b[0].done + b[1].done, 1) << "an auto-reset event releases one waiter";
        tsk_lock(&e.lock);
        EXPECT_EQ(e.signalled, 0);
        tsk_unlock(&e.lock);
        tsk_event_set(&e);
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(finished(b[i], t[i]));
    }
}

TEST(TaskSleep, SleepsAtLeastTheTimeAndZeroReturnsAtOnce) {
    uint64_t start = wall_ms();
    tsk_sleep_ms(0);
    EXPECT_LT(wall_ms() - start, 2000u);
    start = wall_ms();
    tsk_sleep_ms(120);
    EXPECT_GE(wall_ms() - start, 60u);
    // And on a task of the mode under test.
    std::atomic<uint64_t> slept{0};
    Body b;
    b.fn = [&] {
        uint64_t s = wall_ms();
        tsk_sleep_ms(150);
        slept = wall_ms() - s;
    };
    Task *t = spawn(b);
    ASSERT_TRUE(finished(b, t));
    EXPECT_GE(slept.load(), 75u);
    EXPECT_LE(slept.load(), 150u + 100u + 3000u);
}

TEST(LightLock, LockWaitTimingCountsContendedWaitsOfWorkers) {
    srv_task_settings().lock_wait_timing = 1;
    LightLock lock = 0;
    int passes = 0;
    std::atomic<uint32_t> contended{0};
    tsk_lock(&lock);
    Body b;
    b.fn = [&] {
        Task *self = tsk_current();
        wrk_context_create(self);
        tsk_lock(&lock, self, &passes);
        tsk_unlock(&lock);
        contended = static_cast<WorkerContext *>(self->task_data)->stats->contended;
        wrk_context_destroy(self);
    };
    Task *t = spawn(b);
    ASSERT_TRUE(eventually([&] { return waiter_field(&lock) == t->id; }));
    tsk_unlock(&lock);
    ASSERT_TRUE(finished(b, t));
    srv_task_settings().lock_wait_timing = 0;
    EXPECT_EQ(contended.load(), 1u);
    EXPECT_GE(passes, 1);
}

TEST(TaskEvents, BackgroundTasksAreWokenToo) {
    TaskEvent e;
    tsk_event_init(&e, 0);
    Body b;
    std::atomic<int> ran{0};
    b.fn = [&] {
        tsk_set_background(tsk_current(), 1);
        tsk_event_wait(&e);
        tsk_current()->Yield();  // a yield goes back through the background queue
        ran = 1;
    };
    Task *t = spawn(b);
    ASSERT_TRUE(eventually([&] { return t->background == 1u && t->Awaited() != 0; }));
    tsk_event_set(&e);
    ASSERT_TRUE(finished(b, t));
    EXPECT_EQ(ran.load(), 1);
}

// A thread the task system did not make (like an I/O worker or the time
// keeper) uses light locks and semaphores beside real tasks.
struct Shared {
    LightLock lock = 0;
    int counter = 0;
    TaskSemaphore sem;
};

void *foreign_thread(void *p) {
    Shared *s = static_cast<Shared *>(p);
    for (int i = 0; i < 2000; ++i) {
        tsk_lock(&s->lock);
        ++s->counter;
        tsk_unlock(&s->lock);
    }
    tsk_sem_post(&s->sem);
    return nullptr;
}

TEST(LightLock, ThreadsThatAreNotTasksCanUseThem) {
    Shared s;
    tsk_sem_init(&s.sem, 0);
    Body b;
    b.fn = [&] {
        for (int i = 0; i < 2000; ++i) {
            tsk_lock(&s.lock);
            ++s.counter;
            tsk_unlock(&s.lock);
        }
        tsk_sem_wait(&s.sem);  // posted by the foreign thread
    };
    Task *t = spawn(b);
    pthread_t th;
    ASSERT_EQ(pthread_create(&th, nullptr, foreign_thread, &s), 0);
    pthread_join(th, nullptr);
    ASSERT_TRUE(finished(b, t));
    EXPECT_EQ(s.counter, 4000);
    EXPECT_EQ(s.lock, 0u);
}

// ---- stress ----------------------------------------------------------------
// Many tasks over light locks, semaphores, auto-reset events and timed queue
// waits at once. A lost wake-up or a deadlock leaves a task blocked for good,
// which the bounded wait at the end turns into a failure.
struct Stress {
    LightLock lock = 0;
    int counter = 0;
    TaskSemaphore items;
    std::atomic<int> consumed{0};
    TaskEvent ping[3], pong[3];
    int rounds_done[3] = {0, 0, 0};
    // A counting semaphore whose waiters use timed queue waits with short
    // deadlines, racing time-outs against posts.
    LightLock tlock = 0;
    TaskQueue tqueue = nullptr;
    int tcount = 0;
    std::atomic<int> tconsumed{0}, timeouts{0};
};

TEST(TaskStress, NoLostWakeUpAndNoDeadlock) {
    const int kLockTasks = kFiberMode ? 16 : 8, kLockIters = 20000;
    const int kProducers = 4, kConsumers = 4, kItems = 20000;
    const int kPairs = 3, kRounds = 5000;
    const int kTimed = 3, kTimedItems = 6000;
    Stress s;
    tsk_sem_init(&s.items, 0);
    for (int i = 0; i < kPairs; ++i) {
        tsk_event_init(&s.ping[i], 1);
        tsk_event_init(&s.pong[i], 1);
    }
    std::vector<Body *> bodies;
    std::vector<Task *> tasks, timed_consumers;
    auto add = [&](std::function<void()> fn) {
        Body *b = new Body;
        b->fn = std::move(fn);
        bodies.push_back(b);
        Task *t = spawn(*b, "stress");
        EXPECT_NE(t, nullptr);
        tasks.push_back(t);
        return t;
    };
    for (int i = 0; i < kLockTasks; ++i)
        add([&] {
            for (int k = 0; k < kLockIters; ++k) {
                tsk_lock(&s.lock);
                ++s.counter;
                if (k % 64 == 0) tsk_current()->Yield();  // hold it across a switch now and then
                tsk_unlock(&s.lock);
            }
        });
    for (int i = 0; i < kProducers; ++i)
        add([&] {
            for (int k = 0; k < kItems; ++k) tsk_sem_post(&s.items);
        });
    for (int i = 0; i < kConsumers; ++i)
        add([&] {
            for (int k = 0; k < kItems; ++k) {
                tsk_sem_wait(&s.items);
                ++s.consumed;
            }
        });
    for (int i = 0; i < kPairs; ++i) {
        add([&, i] {
            for (int k = 0; k < kRounds; ++k) {
                tsk_event_set(&s.ping[i]);
                tsk_event_wait(&s.pong[i]);
            }
        });
        add([&, i] {
            for (int k = 0; k < kRounds; ++k) {
                tsk_event_wait(&s.ping[i]);
                ++s.rounds_done[i];
                tsk_event_set(&s.pong[i]);
            }
        });
    }
    for (int i = 0; i < kTimed; ++i) {
        timed_consumers.push_back(add([&] {
            for (int k = 0; k < kTimedItems; ++k) {
                tsk_lock(&s.tlock);
                while (s.tcount == 0)
                    if (!tsk_timed_wait_on_queue(&s.tqueue, &s.tlock, tsk_clock_ms() + 1 + k % 3)) ++s.timeouts;
                --s.tcount;
                tsk_unlock(&s.tlock);
                ++s.tconsumed;
            }
        }));
        add([&] {
            for (int k = 0; k < kTimedItems; ++k) {
                tsk_lock(&s.tlock);
                ++s.tcount;
                if (s.tqueue) tsk_wake_one(&s.tqueue);
                tsk_unlock(&s.tlock);
                if (k % 4 == 0) tsk_current()->Yield();
            }
        });
    }
    for (size_t i = 0; i < bodies.size(); ++i)
        ASSERT_TRUE(finished(*bodies[i], tasks[i], 240000))
            << "task " << i << " never finished: lost wake-up or deadlock";
    EXPECT_EQ(s.counter, kLockTasks * kLockIters);
    EXPECT_EQ(s.consumed.load(), kProducers * kItems);
    EXPECT_EQ(s.items.count, 0);
    for (int i = 0; i < kPairs; ++i) EXPECT_EQ(s.rounds_done[i], kRounds);
    EXPECT_EQ(s.lock, 0u);
    EXPECT_EQ(s.tconsumed.load(), kTimed * kTimedItems);
    EXPECT_EQ(s.tcount, 0);
    EXPECT_EQ(s.tqueue, nullptr);
    // A wake-up that raced a time-out was taken, not left behind as stale.
    for (Task *t : timed_consumers) EXPECT_EQ(t->Pending() & TSK_REASON_QUEUE, 0u);
    printf("timed waits that ran out: %d\n", s.timeouts.load());
    for (Body *b : bodies) delete b;
}

}  // namespace
