// Deferred calls and the worker pool: exact totals under a light lock,
// pending work first in first out, the newest idle worker first, a call that
// ends its worker, hand-over to idle workers only, and the ready queues.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "engine/txn/worker_context.h"
#include "tasking_helpers.h"
#include "utils/tasking/deferral.h"
#include "utils/tasking/deferral_withdraw.h"

using namespace tasking_test;

namespace {

// The context exists before the first call is taken and is destroyed only after
// tsk_worker_take_work returns, so each call this task runs in between can be handed a live
// context. CountCall checks that it gets one.
void worker_entry(uintptr_t) {
    Task *self = tsk_current();
    wrk_context_create(self);
    tsk_worker_take_work();
    wrk_context_destroy(self);
}

// Returning 0 ends the worker that ran the call, while the other call types here return 1 and
// leave it serving. One stop therefore uses up one worker.
struct StopCall final : DeferredCall {
    int Run(WorkerContext *) override { return 0; }
};

struct CountCall : DeferredCall {
    LightLock *lock = nullptr;
    int *counter = nullptr;
    std::atomic<int> *done = nullptr;
    int Run(WorkerContext *c) override {
        if (!c) return 1;  // every worker has a context: a missing one leaves the count short
        tsk_lock(lock);
        ++*counter;
        tsk_unlock(lock);
        // Raised only after the counter, so a test that sees done reach its target knows the
        // matching increments are complete.
        ++*done;
        return 1;
    }
};

struct RecordCall : DeferredCall {
    LightLock *lock = nullptr;
    std::string *log = nullptr;
    char tag = '?';
    std::atomic<Task *> ran_on{nullptr};
    int Run(WorkerContext *) override {
        tsk_lock(lock);
        *log += tag;
        tsk_unlock(lock);
        // Stored after the tag is in the log and the lock is free, so a non-null ran_on tells a
        // waiting test that this call's entry can be read.
        ran_on.store(tsk_current());
        return 1;
    }
};

struct BlockCall : DeferredCall {
    TaskEvent *release = nullptr;
    std::atomic<int> entered{0};
    int Run(WorkerContext *) override {
        // Set before the wait, so a test can tell that the worker is occupied and that calls
        // queued from then on will stay pending.
        entered = 1;
        tsk_event_wait(release);
        return 1;
    }
};

// A few worker tasks for one test, ended by stop calls at its end.
struct Pool {
    std::vector<Task *> workers;
    std::vector<StopCall *> stops;
    // Waits until the idle count has grown by exactly one before returning, so workers become idle
    // in the order they were added. This needs a quiet pool: another worker going idle or busy
    // meanwhile would upset the count.
    Task *add() {
        int before = tsk_idle_worker_count();
        Task *t = tsk_create_task(worker_entry, 0, kStack, "worker");
        EXPECT_NE(t, nullptr);
        EXPECT_TRUE(eventually([&] { return tsk_idle_worker_count() == before + 1; }));
        workers.push_back(t);
        return t;
    }
    // Queues one stop per listed worker, since each stop ends just one. A worker still held by a
    // BlockCall must be released first or its stop is not reached.
    void stop_all() {
        for (size_t i = 0; i < workers.size(); ++i) {
            stops.push_back(new StopCall);
            tsk_queue_deferred_call(stops.back());
        }
        // The queue works with bare pointers, so the stop calls may be freed only once every
        // worker task is done.
        for (Task *t : workers)
            EXPECT_TRUE(eventually([&] { return tsk_task_done(t) != 0; })) << "a worker did not end";
        EXPECT_EQ(tsk_idle_worker_count(), 0);
        for (StopCall *s : stops) delete s;
    }
};

TEST(WorkerPool, TenThousandCallsUnderALightLockGiveAnExactTotal) {
    ASSERT_EQ(tsk_idle_worker_count(), 0);
    Pool pool;
    for (int i = 0; i < 4; ++i) pool.add();
    const int kCalls = 10000;
    // Sized once and not resized, because the queue is given the addresses of the elements.
    std::vector<CountCall> calls(kCalls);
    LightLock lock = 0;
    int counter = 0;
    std::atomic<int> done{0};
    for (CountCall &c : calls) {
        c.lock = &lock;
        c.counter = &counter;
        c.done = &done;
    }
    // Half queued by this task, half by another task at the same time.
    Body other;
    // This task queues calls 5000 to 9999 and the test queues 0 to 4999, so no call is queued
    // twice.
    other.fn = [&] {
        for (int i = kCalls / 2; i < kCalls; ++i) tsk_queue_deferred_call(&calls[i]);
    };
    Task *t = spawn(other);
    for (int i = 0; i < kCalls / 2; ++i) tsk_queue_deferred_call(&calls[i]);
    ASSERT_TRUE(finished(other, t));
    ASSERT_TRUE(eventually([&] { return done.load() == kCalls; }, 240000)) << done.load() << " calls ran";
    tsk_lock(&lock);
    EXPECT_EQ(counter, kCalls);
    tsk_unlock(&lock);
    EXPECT_EQ(tsk_pending_call_count(), 0);
    pool.stop_all();
}

TEST(WorkerPool, PendingCallsRunFirstInFirstOut) {
    Pool pool;
    // A single worker makes the log order equal to the order in which calls leave the queue; two
    // could interleave their tags.
    pool.add();
    TaskEvent release;
    tsk_event_init(&release, 0);
    BlockCall block;
    block.release = &release;
    tsk_queue_deferred_call(&block);
    ASSERT_TRUE(eventually([&] { return block.entered.load() == 1; }));
    LightLock lock = 0;
    std::string log;
    RecordCall rec[3];
    for (int i = 0; i < 3; ++i) {
        rec[i].lock = &lock;
        rec[i].log = &log;
        rec[i].tag = static_cast<char>('A' + i);
        tsk_queue_deferred_call(&rec[i]);
        ASSERT_TRUE(eventually([&] { return tsk_pending_call_count() == i + 1; }));
    }
    tsk_event_set(&release);
    // The newest call is the one to wait for: with one worker and first in first out order, A and
    // B have finished by the time C has run.
    ASSERT_TRUE(eventually([&] { return rec[2].ran_on.load() != nullptr; }));
    tsk_lock(&lock);
    EXPECT_EQ(log, "ABC");
    tsk_unlock(&lock);
    pool.stop_all();
}

// A pending call taken back never runs, whichever place of the ring it
// held (oldest, middle, newest, the only one); the rest keep their order;
// a call no queue holds (run already, or never queued) is not taken back.
TEST(WorkerPool, APendingCallTakenBackNeverRuns) {
    const struct {
        int calls, withdrawn;
        const char *ran;
    } cases[] = {{3, 0, "BC"}, {3, 1, "AC"}, {3, 2, "AB"}, {1, 0, ""}};
    for (const auto &k : cases) {
        Pool pool;
        pool.add();
        TaskEvent release;
        tsk_event_init(&release, 0);
        BlockCall block;
        block.release = &release;
        tsk_queue_deferred_call(&block);
        ASSERT_TRUE(eventually([&] { return block.entered.load() == 1; }));
        LightLock lock = 0;
        std::string log;
        RecordCall rec[3];
        for (int i = 0; i < k.calls; ++i) {
            rec[i].lock = &lock;
            rec[i].log = &log;
            rec[i].tag = static_cast<char>('A' + i);
            tsk_queue_deferred_call(&rec[i]);
            ASSERT_TRUE(eventually([&] { return tsk_pending_call_count() == i + 1; }));
        }
        // Done while the only worker is still blocked; after the release it could take the call
        // first and the result would depend on timing.
        EXPECT_EQ(tsk_withdraw_deferred_call(&rec[k.withdrawn]), 1);
        EXPECT_EQ(tsk_withdraw_deferred_call(&rec[k.withdrawn]), 0) << "taken back once only";
        EXPECT_EQ(rec[k.withdrawn].pending_link, nullptr);
        EXPECT_EQ(tsk_pending_call_count(), k.calls - 1);
        tsk_event_set(&release);
        // Index of the newest call that still runs. With 3 calls, taking back call 2 gives 1 and
        // taking back call 0 gives 2; with a single call it gives -1, so there is nothing to wait
        // for.
        const int last = k.withdrawn == k.calls - 1 ? k.calls - 2 : k.calls - 1;
        if (last >= 0) {
            ASSERT_TRUE(eventually([&] { return rec[last].ran_on.load() != nullptr; }));
        }
        EXPECT_TRUE(eventually([&] { return tsk_pending_call_count() == 0; }));
        if (last >= 0) {
            EXPECT_EQ(tsk_withdraw_deferred_call(&rec[last]), 0) << "a call that ran is in no queue";
        }
        // The workers are ended before the log is checked, so a call that was wrongly left queued
        // can no longer add its tag after the comparison.
        pool.stop_all();
        tsk_lock(&lock);
        EXPECT_EQ(log, k.ran) << k.calls << " calls, call " << k.withdrawn << " taken back";
        tsk_unlock(&lock);
        EXPECT_EQ(rec[k.withdrawn].ran_on.load(), nullptr);
    }
}

TEST(WorkerPool, NewestIdleWorkerTakesNewWork) {
    Pool pool;
    pool.add();
    // Added last, and add() returns only once the worker is idle, so this is the most recently
    // idle of the two.
    Task *w2 = pool.add();
    LightLock lock = 0;
    std::string log;
    RecordCall rec;
    rec.lock = &lock;
    rec.log = &log;
    tsk_queue_deferred_call(&rec);
    ASSERT_TRUE(eventually([&] { return rec.ran_on.load() != nullptr; }));
    EXPECT_EQ(rec.ran_on.load(), w2);
    pool.stop_all();
}

TEST(WorkerPool, ACallReturningZeroEndsOnlyItsWorker) {
    Pool pool;
    pool.add();
    pool.add();
    StopCall stop;
    tsk_queue_deferred_call(&stop);
    // A sum of 1 means exactly one of the two workers has ended; which one is left open.
    ASSERT_TRUE(eventually([&] { return tsk_task_done(pool.workers[0]) + tsk_task_done(pool.workers[1]) == 1; }));
    EXPECT_TRUE(eventually([&] { return tsk_idle_worker_count() == 1; }));
    LightLock lock = 0;
    int counter = 0;
    std::atomic<int> done{0};
    // An ordinary call after the stop shows that the surviving worker still serves.
    CountCall c;
    c.lock = &lock;
    c.counter = &counter;
    c.done = &done;
    tsk_queue_deferred_call(&c);
    ASSERT_TRUE(eventually([&] { return done.load() == 1; }));
    // Stop what is left.
    Task *left = tsk_task_done(pool.workers[0]) ? pool.workers[1] : pool.workers[0];
    // Only the survivor stays listed, so stop_all queues one stop. A second would find no worker
    // to run it and would still be queued when deleted.
    pool.workers = {left};
    pool.stop_all();
}

TEST(WorkerPool, GiveIdleWorkerOnlyHandsToAnIdleWorker) {
    ASSERT_EQ(tsk_idle_worker_count(), 0);
    LightLock lock = 0;
    std::string log;
    RecordCall rec;
    rec.lock = &lock;
    rec.log = &log;
    EXPECT_EQ(tsk_give_idle_worker(&rec), 0);
    EXPECT_EQ(tsk_pending_call_count(), 0) << "a call nobody took is in no queue";
    EXPECT_EQ(rec.pending_link, nullptr);
    Pool pool;
    Task *w = pool.add();
    // The same call object can be offered again because the refused attempt left it in no queue.
    EXPECT_EQ(tsk_give_idle_worker(&rec), 1);
    ASSERT_TRUE(eventually([&] { return rec.ran_on.load() != nullptr; }));
    EXPECT_EQ(rec.ran_on.load(), w);
    pool.stop_all();
}

struct Marker : Deferral {
    int posted = 0;
    void Post() override { ++posted; }
    const char *Name() override { return "marker"; }
};

struct DelayedPut {
    ReadyQueue *q;
    Deferral *d;
};

void *delayed_put(void *p) {
    DelayedPut *dp = static_cast<DelayedPut *>(p);
    // Gives the test time to be waiting inside TimedTake before the put arrives.
    usleep(50000);
    dp->q->Put(dp->d);
    return nullptr;
}

TEST(ReadyQueues, TakeOrderAndTimeOuts) {
    ReadyQueue q;
    struct timeval t0, t1;
    gettimeofday(&t0, nullptr);
    EXPECT_EQ(q.TimedTake(0), nullptr);
    EXPECT_EQ(q.TimedTake(30), nullptr);
    // The 29000 microsecond floor leaves 1 ms of slack under the 30 ms wait, and with no upper
    // bound a slow machine does not fail. From 10.990000 s to 11.020500 s the sum is 1000000 -
    // 969500 = 30500.
    gettimeofday(&t1, nullptr);
    // The take's deadline is wall-clock time: measure with the same clock.
    EXPECT_GE((t1.tv_sec - t0.tv_sec) * 1000000L + (t1.tv_usec - t0.tv_usec), 29000L);
    Marker a, b, c;
    q.Put(&a);
    q.Put(&b);
    q.Put(&c);
    // With entries present, the plain, zero and unlimited takes all return the oldest one at once.
    EXPECT_EQ(q.Take(), &a);
    EXPECT_EQ(q.TimedTake(0), &b);
    EXPECT_EQ(q.TimedTake(-1), &c);
    // Taking an entry clears its link, and the same marker is put again below.
    EXPECT_EQ(a.ready_link, nullptr);
    EXPECT_TRUE(q.Empty());
    DelayedPut dp = {&q, &a};
    pthread_t th;
    ASSERT_EQ(pthread_create(&th, nullptr, delayed_put, &dp), 0);
    EXPECT_EQ(q.TimedTake(-1), &a) << "an unlimited take waits for the put";
    // Joined before q, a and dp leave scope, since the helper thread uses all three.
    pthread_join(th, nullptr);
}

TEST(WorkerContexts, QueueWaitEndsOnWakeOrOnCancel) {
    LightLock lock = 0;
    TaskQueue q = nullptr;
    // Starts at -1 so that a wait that never returned differs from a cancelled one (0) and a woken
    // one (1).
    std::atomic<int> result[2] = {{-1}, {-1}};
    Body b[2];
    Task *t[2];
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop moves on while the task is still
        // running.
        b[i].fn = [&, i] {
            Task *self = tsk_current();
            wrk_context_create(self);
            tsk_lock(&lock);
            // Entered with the lock held and expected to return with it held, as the unlock below
            // relies on. It has to be free during the wait, or the second task could not join the
            // queue.
            result[i] = wrk_wait_queue(&q, &lock) ? 1 : 0;
            tsk_unlock(&lock);
            wrk_context_destroy(self);
        };
        t[i] = spawn(b[i]);
        // Waits until the task has its context and is linked in the queue. This fixes the order as
        // t[0], t[1] and makes task_data valid for the cancel below.
        ASSERT_TRUE(eventually([&] { return t[i]->task_data != nullptr && t[i]->queue_link != nullptr; }));
    }
    wrk_cancel(static_cast<WorkerContext *>(t[0]->task_data));
    ASSERT_TRUE(finished(b[0], t[0]));
    EXPECT_EQ(result[0].load(), 0);
    tsk_lock(&lock);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q, t[1]) << "the cancelled worker left the queue";
    // The queue is circular: a sole waiter links to itself.
    EXPECT_EQ(q->queue_link, t[1]);
    wrk_wake_all(&q);
    tsk_unlock(&lock);
    ASSERT_TRUE(finished(b[1], t[1]));
    EXPECT_EQ(result[1].load(), 1);
}

}  // namespace
