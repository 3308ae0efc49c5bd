// Tasks: the event word (pending and awaited reasons), timed waits in each
// mode, the task table and the start-up shape of the mode under test.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tasking_helpers.h"

using namespace tasking_test;

namespace {

// The tests run on the main task against the live task system and spawn a task where a second
// party is needed. Event tests park that task, take its awaited mask as proof that it waits, and
// then wake it. Spawned bodies make no assertions: they store results in atomics, which the main
// task checks once the body is done. The main task is shared by all the tests, so those that wake
// it also consume every reason they raise. The table tests build bare task objects just to use up
// ids.
TEST(TaskMode, StartedInTheModeAskedFor) {
    EXPECT_EQ(tsk_thread_mode(), kFiberMode ? 0 : 1);
    Task *me = tsk_current();
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(me->thread_task, 1u) << "the main routine runs on a thread task in both modes";
    // Count the start-up tasks by name.
    struct Counts {
        int soak = 0, bg = 0, keeper = 0, timer = 0;
    } n;
    // The callback captures nothing, so the counters reach it through the void pointer. A task may
    // have no name, and a std::string must not be built from null.
    tsk_for_each_task(
        [](Task *t, void *p) {
            Counts *c = static_cast<Counts *>(p);
            std::string name = t->name ? t->name : "";
            c->soak += name == "soak_thread";
            c->bg += name == "bg_soak_thread";
            c->keeper += name == "Time keeper thread";
            c->timer += name == "ATimer";
        },
        &n);
    EXPECT_EQ(n.keeper, 1);
    EXPECT_EQ(n.timer, 1);
    // Four processors in use in the fiber program: five pairs.
    EXPECT_EQ(n.soak, kFiberMode ? 5 : 0);
    EXPECT_EQ(n.bg, kFiberMode ? 5 : 0);
    Body b;
    b.fn = [] {};
    Task *t = spawn(b);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->thread_task, kFiberMode ? 0u : 1u);
    EXPECT_TRUE(finished(b, t));
}

TEST(TaskEvent, PendingReasonIsConsumedByTheNextWait) {
    Task *me = tsk_current();
    // The task wakes itself before it waits. The reason has to be remembered, or the Wait below
    // would block the main task for good.
    me->Wake(TSK_REASON_WORK);
    EXPECT_EQ(me->Pending() & TSK_REASON_WORK, TSK_REASON_WORK);
    EXPECT_EQ(me->Wait(TSK_REASON_WORK), TSK_REASON_WORK);
    EXPECT_EQ(me->Pending(), 0u);
    me->Wake(TSK_REASON_START | TSK_REASON_RWLOCK);
    // The result is the overlap of the mask and the pending reasons, and just that overlap is
    // cleared: LOCK was not pending, and START survives for the last call.
    EXPECT_EQ(me->TryConsume(TSK_REASON_RWLOCK | TSK_REASON_LOCK), TSK_REASON_RWLOCK);
    EXPECT_EQ(me->TryConsume(TSK_REASON_RWLOCK), 0u);
    EXPECT_EQ(me->TryConsume(TSK_REASON_START), TSK_REASON_START);
}

// One waiting task, driven from the main task: which reasons end a wait and
// which stay pending.
TEST(TaskEvent, OnlyAwaitedReasonsEndAWait) {
    std::atomic<int> stage{0};
    std::atomic<uint32_t> first{0}, second{0}, third{0}, left{0};
    Body b;
    Task *t = nullptr;
    b.fn = [&] {
        Task *self = tsk_current();
        first = self->Wait(TSK_REASON_LOCK);
        stage = 1;
        second = self->Wait(TSK_REASON_QUEUE);  // left pending by the main task: at once
        stage = 2;
        third = self->Wait(TSK_REASON_LOCK);
        left = self->TryConsume(TSK_REASON_QUEUE);
        stage = 3;
    };
    t = spawn(b);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(eventually([&] { return t->Awaited() == TSK_REASON_LOCK; }));
    t->Wake(TSK_REASON_QUEUE);  // not awaited: stays pending, the task keeps waiting
    // Gives a wrongly woken task time to move on, so that the stage check means something.
    usleep(50000);
    EXPECT_EQ(stage.load(), 0);
    EXPECT_EQ(t->Pending(), TSK_REASON_QUEUE);
    t->Wake(TSK_REASON_LOCK);
    // Stage 2 is stored before the third wait begins, so the awaited mask is checked too.
    // Otherwise the wake could come before the wait and not reach a parked task.
    ASSERT_TRUE(eventually([&] { return stage.load() == 2 && t->Awaited() == TSK_REASON_LOCK; }));
    EXPECT_EQ(first.load(), TSK_REASON_LOCK);
    EXPECT_EQ(second.load(), TSK_REASON_QUEUE);
    t->Wake(TSK_REASON_LOCK | TSK_REASON_QUEUE);  // 1 delivered, 2 left pending
    ASSERT_TRUE(eventually([&] { return stage.load() == 3; }));
    EXPECT_EQ(third.load(), TSK_REASON_LOCK);
    EXPECT_EQ(left.load(), TSK_REASON_QUEUE) << "the reason not awaited stays pending, never dropped";
    EXPECT_TRUE(finished(b, t));
}

// Processor time is charged to a task while it runs, also for the slice it
// is in when it asks (a fiber that never switched out included).
TEST(TaskCpu, TheRunningSliceCounts) {
    std::atomic<uint64_t> charged{0};
    Body b;
    b.fn = [&] {
        Task *self = tsk_current();
        const uint64_t before = self->CpuMs();
        // The spin is measured in processor time of the whole process, to which other threads add.
        // The task's own share can fall short of 40 ms, so the check asks for 30.
        const uint64_t start = tsk_process_cpu_ms();
        volatile uint64_t spin = 0;
        while (tsk_process_cpu_ms() - start < 40) spin = spin + 1;
        charged = self->CpuMs() - before;
    };
    Task *t = spawn(b);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(finished(b, t, 60000));
    EXPECT_GE(charged.load(), 30u);
}

TEST(TaskTimedWait, PastDeadlineTimesOutAtOnce) {
    Task *me = tsk_current();
    uint64_t start = wall_ms();
    // The second argument is a point on the task clock, not a duration, so this deadline passed 10
    // ms ago.
    EXPECT_EQ(me->TimedWait(TSK_REASON_QUEUE, tsk_clock_ms() - 10), TSK_REASON_TIMEOUT);
    EXPECT_EQ(me->Awaited(), 0u) << "a timed-out wait leaves no awaited mask behind";
    EXPECT_LT(wall_ms() - start, 5000u);
}

TEST(TaskTimedWait, WaitOnATaskEndsWithinItsTimeoutPlusThePollingStep) {
    std::atomic<uint32_t> result{0};
    std::atomic<uint64_t> elapsed{0};
    Body b;
    b.fn = [&] {
        Task *self = tsk_current();
        uint64_t start = wall_ms();
        result = self->TimedWait(TSK_REASON_QUEUE, tsk_clock_ms() + 250);
        elapsed = wall_ms() - start;
    };
    Task *t = spawn(b);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(finished(b, t));
    EXPECT_EQ(result.load(), TSK_REASON_TIMEOUT);
    // The deadline runs on the task clock but the measurement on the wall clock, so 50 ms of the
    // 250 are given up for lag between them.
    EXPECT_GE(elapsed.load(), 200u);
    // Fibers are polled every 100 ms; the rest is a loose bound for a loaded,
    // emulated machine.
    EXPECT_LE(elapsed.load(), 250u + 100u + 3000u);
}

TEST(TaskTimedWait, WakeBeforeTheDeadlineReturnsTheReason) {
    std::atomic<uint32_t> result{0};
    Body b;
    b.fn = [&] {
        Task *self = tsk_current();
        // The deadline lies beyond the 30 s allowed for finishing, so a passing run was ended by
        // the wake and not by the timeout.
        result = self->TimedWait(TSK_REASON_QUEUE, tsk_clock_ms() + 60000);
    };
    Task *t = spawn(b);
    ASSERT_TRUE(eventually([&] { return (t->Awaited() & TSK_REASON_QUEUE) != 0; }));
    t->Wake(TSK_REASON_QUEUE);
    ASSERT_TRUE(finished(b, t, 30000));
    EXPECT_EQ(result.load(), TSK_REASON_QUEUE);
}

TEST(TaskTable, GrowsByIdPlus256AndKeepsEveryEntry) {
    std::vector<ThrTask *> made;
    uint32_t cap = tsk_task_table_capacity();
    bool grew = false;
    for (int i = 0; i < 600; ++i) {
        ThrTask *t = new ThrTask(nullptr, 0, 0, nullptr);  // an object only, no thread
        made.push_back(t);
        uint32_t now = tsk_task_table_capacity();
        if (now != cap) {
            // Growth comes when a new id no longer fits. If id 512 is the first beyond a capacity
            // of 512, the table grows to 768 and has room for the next 255 ids.
            EXPECT_EQ(now, t->id + 256u) << "growth to the id plus 256";
            cap = now;
            grew = true;
        }
    }
    EXPECT_TRUE(grew);
    // Looked up after the last growth, so entries made before it must have been carried over.
    for (ThrTask *t : made) EXPECT_EQ(tsk_task_by_id(t->id), t);
    // This holds as long as no other task is created while the loop above runs.
    for (size_t i = 1; i < made.size(); ++i) EXPECT_EQ(made[i]->id, made[i - 1]->id + 1) << "ids are consecutive";
    for (auto it = made.rbegin(); it != made.rend(); ++it) delete *it;
    EXPECT_EQ(tsk_task_by_id(0), nullptr);
}

// A reader that took the table's array before several growths still finds
// every task it held, even after the memory allocator has handed out and
// filled many blocks of the array's size: the array was never freed.
TEST(TaskTable, AnArrayAReaderHoldsOutlivesLaterGrowths) {
    std::vector<ThrTask *> made;
    for (int i = 0; i < 40; ++i) made.push_back(new ThrTask(nullptr, 0, 0, nullptr));
    uint32_t held_capacity = 0;
    // Taken after the 40 tasks exist, so their ids lie within this array. Pointer and capacity are
    // kept as a pair, since later growths change the table's current capacity.
    Task *const *held = tsk_task_table_items(&held_capacity);
    ASSERT_NE(held, nullptr);
    std::vector<ThrTask *> later;
    for (uint32_t i = 0; i < 3 * 256 + 10; ++i) later.push_back(new ThrTask(nullptr, 0, 0, nullptr));
    // From a capacity of 512, growths give 768, 1024 and 1280, and just the third exceeds 512 + 2
    // * 256. The 778 new tasks are enough to reach it.
    ASSERT_GT(tsk_task_table_capacity(), held_capacity + 2 * 256) << "the table grew at least three times";
    std::vector<void *> churn;
    for (int i = 0; i < 400; ++i) {
        void *p = malloc(held_capacity * sizeof(Task *));
        memset(p, 0xEE, held_capacity * sizeof(Task *));
        churn.push_back(p);
    }
    for (ThrTask *t : made) {
        ASSERT_LT(uint32_t(t->id), held_capacity);
        EXPECT_EQ(held[t->id], t) << "id " << t->id;
    }
    for (void *p : churn) free(p);
    for (ThrTask *t : later) EXPECT_EQ(tsk_task_by_id(t->id), t);
    for (auto it = later.rbegin(); it != later.rend(); ++it) delete *it;
    for (auto it = made.rbegin(); it != made.rend(); ++it) delete *it;
}

// Returns the stack left at the deepest of depth + 1 frames. The volatile 2 KB array and noinline
// keep each frame real. Each level adds its depth through the array and subtracts it again, which
// leaves the result unchanged and gives the frame work after the recursive call, so it cannot
// become a tail call.
__attribute__((noinline)) uint32_t remaining_below(Task *t, int depth) {
    volatile char pad[2048];
    pad[0] = static_cast<char>(depth);
    if (depth == 0) return tsk_stack_remaining(t) + static_cast<uint32_t>(pad[0]);
    return remaining_below(t, depth - 1) + static_cast<uint32_t>(pad[0]) - static_cast<uint32_t>(depth);
}

TEST(TaskStack, RemainingShrinksWithDepthAndIsZeroWithoutASize) {
    std::atomic<uint32_t> shallow{0}, deep{0}, zero_size{1};
    Body b;
    b.fn = [&] {
        Task *self = tsk_current();
        shallow = remaining_below(self, 0);
        deep = remaining_below(self, 4);
        uint32_t saved = self->stack_size;
        // The running task changes its own size field just for this one query and restores it
        // before it goes on.
        self->stack_size = 0;
        zero_size = tsk_stack_remaining(self);
        self->stack_size = saved;
    };
    Task *t = spawn(b);
    ASSERT_TRUE(finished(b, t));
    EXPECT_GT(shallow.load(), 0u);
    EXPECT_LE(shallow.load(), kStack);
    // Depth 4 puts four more frames on the stack than depth 0, each with at least 2048 bytes: 4 *
    // 2048 = 8192.
    EXPECT_GE(shallow.load() - deep.load(), 8192u);
    EXPECT_EQ(zero_size.load(), 0u);
}

TEST(TaskYield, YieldIfDueYieldsOnlyWhenDue) {
    Task *me = tsk_current();
    // Dispatched just now, the task is far from a limit of 1000000 ms. Moved back 5000 ms below,
    // it is past a limit of 10, and the result 0 marks the yield.
    me->last_dispatch = tsk_clock_ms();
    EXPECT_LT(tsk_yield_if_due(me, 1000000), 1000000u);
    me->last_dispatch = tsk_clock_ms() - 5000;
    EXPECT_EQ(tsk_yield_if_due(me, 10), 0u);
    EXPECT_LT(tsk_clock_ms() - me->last_dispatch, 5000u) << "the dispatch time is renewed";
}

TEST(SoakThreads, OnlyLongDeferralsAreReported) {
    // Reports start at 10000 ms and stop short of 82800000, and -1 means no report. Seconds are
    // rounded down, so 12500 ms gives 12.
    struct Case {
        uint64_t ms;
        int seconds;
    } cases[] = {{0, -1}, {9999, -1}, {10000, 10}, {12500, 12}, {82799999, 82799}, {82800000, -1}};
    for (const Case &c : cases) EXPECT_EQ(tsk_long_deferral_seconds(c.ms), c.seconds) << c.ms;
}

TEST(TaskClock, DifferenceIsWrapSafe) {
    // The first pair straddles the 32-bit sign boundary and differs by 0x20. The second crosses
    // the 32-bit wrap, where 0x100000005 - 0xFFFFFFFF is 6. The third must come out negative, not
    // as a huge unsigned value.
    EXPECT_GT(tsk_clock_diff(0x80000010u, 0x7FFFFFF0u), 0);
    EXPECT_EQ(tsk_clock_diff(0x100000005ull, 0xFFFFFFFFull), 6);
    EXPECT_LT(tsk_clock_diff(5, 10), 0);
    uint64_t a = tsk_clock_ms();
    usleep(20000);
    // Another thread advances the clock, so the test polls instead of expecting it to have moved
    // after exactly 20 ms.
    EXPECT_TRUE(eventually([&] { return tsk_clock_ms() > a; })) << "the time keeper moves the clock";
}

}  // namespace
