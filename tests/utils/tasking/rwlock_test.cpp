// Task read/write locks: holder counts and recursion, waiting writers
// blocking readers unless they bypass, upgrade and downgrade, a release that
// wakes every waiter, owners with task ids from 0x8000 up, and a stress run.
#include <gtest/gtest.h>

#include <vector>

#include "tasking_helpers.h"
#include "utils/tasking/rwlock.h"

using namespace tasking_test;

namespace {

// The tests drive a lock on the test's own stack from the main task and from spawned ones. They
// check the state value, where 0x8000 means free and each shared hold adds one, and this helper's
// upper half of the lock word, which shows the id of the task that queued last. Where order
// matters, the main task polls until the expected state or waiter id appears before it takes the
// next step, so the outcome does not hang on scheduling. Spawned bodies capture the lock by
// reference, so a passing test waits for its tasks before the lock goes out of scope.
uint16_t rw_waiter(TaskRwLock *l) { return static_cast<uint16_t>(__atomic_load_n(&l->word, __ATOMIC_SEQ_CST) >> 16); }

TEST(RwLock, SharedHoldsAreCounted) {
    TaskRwLock l;
    tsk_rwlock_init(&l);
    Task *me = tsk_current();
    // The count belongs to the task and spans all its locks, so the checks are relative to its
    // value on entry.
    uint16_t held = me->held_lock_count;
    tsk_rwlock_shared(&l);
    tsk_rwlock_shared(&l);
    EXPECT_EQ(tsk_rwlock_state(&l), 0x8002);
    EXPECT_EQ(me->held_lock_count, held + 2);
    // An upgrade needs the caller's hold to be the sole one. A refusal changes nothing, so both
    // holds still have to be released.
    EXPECT_EQ(tsk_rwlock_try_upgrade(&l), 0) << "two holds cannot upgrade";
    EXPECT_EQ(tsk_rwlock_state(&l), 0x8002);
    tsk_rwlock_release(&l);
    EXPECT_EQ(tsk_rwlock_state(&l), 0x8001);
    tsk_rwlock_release(&l);
    EXPECT_EQ(tsk_rwlock_state(&l), 0x8000);
    EXPECT_EQ(me->held_lock_count, held);
}

TEST(RwLock, ExclusiveOwnerRecursesInsteadOfDeadlocking) {
    TaskRwLock l;
    tsk_rwlock_init(&l);
    Task *me = tsk_current();
    uint16_t held = me->held_lock_count;
    tsk_rwlock_exclusive(&l);
    EXPECT_EQ(tsk_rwlock_state(&l), RW_EXCLUSIVE);
    EXPECT_EQ(l.owner, me->id);
    // A shared request by the exclusive owner is booked as recursion, not as a shared hold. With
    // the two tries below that makes one exclusive hold plus three recursions, hence held + 4.
    tsk_rwlock_shared(&l);
    EXPECT_EQ(l.recursion, 1);
    EXPECT_EQ(tsk_rwlock_try_exclusive(&l), 1);
    EXPECT_EQ(tsk_rwlock_try_shared(&l), 1);
    EXPECT_EQ(l.recursion, 3);
    EXPECT_EQ(me->held_lock_count, held + 4);
    for (int i = 0; i < 3; ++i) tsk_rwlock_release(&l);
    EXPECT_EQ(tsk_rwlock_state(&l), RW_EXCLUSIVE) << "still held after the recursive releases";
    tsk_rwlock_release(&l);
    EXPECT_EQ(tsk_rwlock_state(&l), 0x8000);
    EXPECT_EQ(me->held_lock_count, held);
}

TEST(RwLock, UpgradeAndDowngrade) {
    TaskRwLock l;
    tsk_rwlock_init(&l);
    tsk_rwlock_shared(&l);
    EXPECT_EQ(tsk_rwlock_try_upgrade(&l), 1);
    EXPECT_EQ(tsk_rwlock_state(&l), RW_EXCLUSIVE);
    tsk_rwlock_exclusive(&l);  // recursion 1
    Task *me = tsk_current();
    // Read after both acquisitions. The downgrade turns the exclusive hold and its one recursion
    // into two shared holds, 0x8000 + 2, so the task's count must not move.
    uint16_t held = me->held_lock_count;
    tsk_rwlock_downgrade(&l);
    EXPECT_EQ(tsk_rwlock_state(&l), 0x8002);
    EXPECT_EQ(l.recursion, 0);
    EXPECT_EQ(me->held_lock_count, held);
    tsk_rwlock_release(&l);
    // The release above left one shared hold, which is what an upgrade requires. The result is one
    // exclusive hold without recursion, so a single release frees the lock.
    EXPECT_EQ(tsk_rwlock_upgrade(&l), 1);
    tsk_rwlock_release(&l);
    EXPECT_EQ(tsk_rwlock_state(&l), 0x8000);
}

TEST(RwLock, WaitingWriterBlocksReadersUnlessTheyBypass) {
    TaskRwLock l;
    tsk_rwlock_init(&l);
    TaskEvent done_reading;
    tsk_event_init(&done_reading, 0);
    tsk_rwlock_shared(&l);  // reader one: this task
    Body reader2, writer, reader3, bypasser;
    std::atomic<int> wrote{0}, read3{0}, bypassed{0};
    reader2.fn = [&] {
        tsk_rwlock_shared(&l);
        tsk_event_wait(&done_reading);
        tsk_rwlock_release(&l);
    };
    Task *r2 = spawn(reader2);
    // Reader two must be in before the writer queues, otherwise it would be held back behind the
    // writer like reader three.
    ASSERT_TRUE(eventually([&] { return tsk_rwlock_state(&l) == 0x8002; }));
    int writer_waits = 0;
    writer.fn = [&] {
        tsk_rwlock_exclusive(&l, &writer_waits);
        wrote = 1;
        tsk_rwlock_release(&l);
    };
    Task *w = spawn(writer);
    ASSERT_TRUE(eventually([&] { return rw_waiter(&l) == w->id; }));
    EXPECT_EQ(tsk_rwlock_try_shared(&l), 0) << "a queued writer keeps new readers out";
    reader3.fn = [&] {
        tsk_rwlock_shared(&l);
        read3 = 1;
        tsk_rwlock_release(&l);
    };
    Task *r3 = spawn(reader3);
    // The waiter field keeps one id, so reader three's id replacing the writer's proves that it
    // queued rather than got in.
    ASSERT_TRUE(eventually([&] { return rw_waiter(&l) == r3->id; }));
    EXPECT_EQ(read3.load(), 0);
    bypasser.fn = [&] {
        // The flag sits on the task, not on the request, so the body sets it on itself before
        // asking. The state then reaches 0x8003: the main task, reader two and the bypasser.
        tsk_current()->bypass = 1;
        tsk_rwlock_shared(&l);
        bypassed = 1;
        tsk_event_wait(&done_reading);
        tsk_rwlock_release(&l);
    };
    Task *bp = spawn(bypasser);
    ASSERT_TRUE(eventually([&] { return bypassed.load() == 1; }));
    EXPECT_EQ(tsk_rwlock_state(&l), 0x8003);
    EXPECT_EQ(wrote.load(), 0);
    // This leaves two shared holds, both parked on the event. Setting it lets them go, and their
    // releases make way for the writer and reader three.
    tsk_rwlock_release(&l);
    tsk_event_set(&done_reading);
    ASSERT_TRUE(finished(reader2, r2));
    ASSERT_TRUE(finished(writer, w));
    ASSERT_TRUE(finished(reader3, r3));
    ASSERT_TRUE(finished(bypasser, bp));
    EXPECT_GE(writer_waits, 1) << "the counter counts each wait";
    EXPECT_EQ(tsk_rwlock_state(&l), 0x8000);
    EXPECT_EQ(rw_waiter(&l), 0);
}

TEST(RwLock, AReleaseWakesEveryWaiter) {
    TaskRwLock l;
    tsk_rwlock_init(&l);
    TaskEvent hold;
    tsk_event_init(&hold, 0);
    tsk_rwlock_exclusive(&l);
    Body b[3];
    Task *t[3];
    for (int i = 0; i < 3; ++i) {
        b[i].fn = [&] {
            tsk_rwlock_shared(&l);
            tsk_event_wait(&hold);
            tsk_rwlock_release(&l);
        };
        t[i] = spawn(b[i]);
        // Waiting for each id in turn makes sure that all three are queued before the release,
        // since the field shows just the latest.
        ASSERT_TRUE(eventually([&] { return rw_waiter(&l) == t[i]->id; }));
    }
    tsk_rwlock_release(&l);
    // Each reader keeps its hold until the event is set, so 0x8003 needs all three inside at once.
    // Waking one reader alone would stop at 0x8001.
    ASSERT_TRUE(eventually([&] { return tsk_rwlock_state(&l) == 0x8003; })) << "all three readers got in";
    tsk_event_set(&hold);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(finished(b[i], t[i]));
    EXPECT_EQ(tsk_rwlock_state(&l), 0x8000);
}

TEST(RwLock, OwnersWithHighTaskIdsAreNotMistakenForSharedHolds) {
    // Use up ids below 0x8000 with task objects that never run.
    {
        std::vector<ThrTask *> burn;
        for (;;) {
            ThrTask *t = new ThrTask(nullptr, 0, 0, nullptr);
            burn.push_back(t);
            if (t->id >= 0x8000) break;
        }
        for (auto it = burn.rbegin(); it != burn.rend(); ++it) delete *it;
    }
    TaskRwLock l;
    tsk_rwlock_init(&l);
    TaskEvent release;
    tsk_event_init(&release, 0);
    // -1 stands for "not reported yet", so the main task can tell that apart from a failed check,
    // which stores 0.
    std::atomic<int> recursed{-1};
    Body b;
    b.fn = [&] {
        tsk_rwlock_exclusive(&l);
        recursed = tsk_rwlock_try_shared(&l) && l.recursion == 1;
        tsk_event_wait(&release);
        tsk_rwlock_release(&l);
        tsk_rwlock_release(&l);
    };
    Task *t = spawn(b);
    ASSERT_NE(t, nullptr);
    // The burnt objects are already deleted here, so this also requires that new ids carry on
    // upwards instead of returning to the freed low ones. An id such as 0x8001 looks the same as
    // the state of one shared hold.
    ASSERT_GE(t->id, 0x8000);
    ASSERT_TRUE(eventually([&] { return recursed.load() != -1; }));
    EXPECT_EQ(recursed.load(), 1) << "the owner's shared request must recurse";
    EXPECT_EQ(tsk_rwlock_try_shared(&l), 0) << "another task must not get a shared hold";
    EXPECT_EQ(tsk_rwlock_try_exclusive(&l), 0);
    EXPECT_EQ(l.owner, t->id);
    tsk_event_set(&release);
    ASSERT_TRUE(finished(b, t));
    EXPECT_EQ(tsk_rwlock_state(&l), 0x8000);
}

TEST(RwLock, ReadersAndWritersUnderStress) {
    TaskRwLock l;
    tsk_rwlock_init(&l);
    const int kReaders = kFiberMode ? 8 : 5, kWriters = 3, kIters = 5000;
    int a = 0, b = 0;  // writers keep a == b
    std::atomic<int> torn{0};
    // A Body holds an atomic and cannot be copied or moved, and its task keeps its address, so the
    // vector stores pointers.
    std::vector<Body *> bodies;
    std::vector<Task *> tasks;
    for (int i = 0; i < kReaders + kWriters; ++i) {
        Body *body = new Body;
        bool writer = i < kWriters;
        body->fn = [&, writer, i] {
            if (i % 2) tsk_current()->bypass = 1;
            for (int k = 0; k < kIters; ++k) {
                if (writer) {
                    tsk_rwlock_exclusive(&l);
                    ++a;
                    // Yielding between the two increments leaves a and b unequal while the lock is
                    // held, so a reader wrongly let in would count a torn read.
                    if (k % 16 == 0) tsk_current()->Yield();
                    ++b;
                    tsk_rwlock_release(&l);
                } else {
                    tsk_rwlock_shared(&l);
                    if (a != b) ++torn;
                    // A failed try keeps the shared hold and a successful one is downgraded back
                    // to it, so the one release below fits both paths.
                    if (k % 16 == 0 && tsk_rwlock_try_upgrade(&l)) {
                        ++a;
                        ++b;
                        tsk_rwlock_downgrade(&l);
                    }
                    tsk_rwlock_release(&l);
                }
            }
        };
        bodies.push_back(body);
        tasks.push_back(spawn(*body, "rw stress"));
    }
    for (size_t i = 0; i < bodies.size(); ++i) ASSERT_TRUE(finished(*bodies[i], tasks[i], 240000)) << "task " << i;
    EXPECT_EQ(torn.load(), 0);
    // The writers alone add 3 * 5000 = 15000. Successful upgrades add an unpredictable number on
    // top, so this can only be a lower bound.
    EXPECT_GE(a, kWriters * kIters);
    EXPECT_EQ(a, b);
    EXPECT_EQ(tsk_rwlock_state(&l), 0x8000);
    for (Task *t : tasks) EXPECT_EQ(t->held_lock_count, 0);
    for (Body *body : bodies) delete body;
}

}  // namespace
