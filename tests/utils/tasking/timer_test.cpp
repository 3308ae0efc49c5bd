// The ATimer service: the timer task listed before the main routine
// begins, periodic re-arming, re-arming before firing, the
// firing order of timers due together, negative delays, early rescans,
// cancelling while a timer fires (also from its own action), and a stress of
// timers armed, cancelled and destroyed from several tasks.
#include <gtest/gtest.h>

#include <vector>

#include "tasking_helpers.h"
#include "utils/tasking/atimer.h"

using namespace tasking_test;

// Set by the main routine before any test ran: whether the timer task's
// context was in the worker list by then.
extern int g_timer_listed_at_start;

namespace {

std::atomic<int> g_sequence{0};

struct Recorder : ATimer {
    std::atomic<int> fires{0};
    std::atomic<int> order{0};    // the sequence number of the last firing
    std::atomic<uint64_t> at{0};        // wall clock of the last firing
    std::atomic<uint64_t> clock_at{0};  // task clock (the timers' own) of the last firing
    int64_t rearm = -1;           // re-arm with this delay while fires < limit
    int limit = 0;
    uint64_t times[16] = {};
    void OnExpire() override {
        int n = fires.load();
        if (n < 16) times[n] = wall_ms();
        at = wall_ms();
        clock_at = tsk_clock_ms();
        order = ++g_sequence;
        fires = n + 1;
        if (rearm >= 0 && n + 1 < limit) Arm(rearm);
    }
    ~Recorder() override { Cancel(); }
};

// The task system's start returns to the main routine only once the timer
// task runs with its context in the worker list: joining that list later,
// whenever the task first got a processor, would be an engine-wide
// exclusive access in the middle of the main routine's work (or, after it,
// a wait for the main task's activity lock while the main task waits for
// the timer task to stop).
TEST(ATimer, TheTimerTaskIsListedBeforeTheMainRoutineBegins) { EXPECT_EQ(1, g_timer_listed_at_start); }

TEST(ATimer, PeriodicTimerFiresAboutOnceASecondAndReArms) {
    Recorder t;
    t.rearm = 1000;
    t.limit = 3;
    uint64_t start = wall_ms();
    t.Arm(1000);
    ASSERT_TRUE(eventually([&] { return t.fires.load() == 3; }, 30000));
    usleep(1500000);
    EXPECT_EQ(t.fires.load(), 3) << "no firing past the last re-arm";
    uint64_t prev = start;
    for (int i = 0; i < 3; ++i) {
        uint64_t gap = t.times[i] - prev;
        EXPECT_GE(gap, 900u) << "firing " << i << " came early";
        EXPECT_LE(gap, 1000u + 4000u) << "firing " << i << " came very late";
        prev = t.times[i];
    }
    EXPECT_EQ(t.armed, 0);
}

TEST(ATimer, ArmingAgainBeforeItFiresMovesTheDueTime) {
    Recorder t;
    uint64_t start = wall_ms();
    t.Arm(100);
    t.Arm(1500);
    usleep(800000);
    EXPECT_EQ(t.fires.load(), 0) << "the first arming was replaced";
    ASSERT_TRUE(eventually([&] { return t.fires.load() == 1; }, 30000));
    EXPECT_GE(t.at.load() - start, 1400u);
    usleep(300000);
    EXPECT_EQ(t.fires.load(), 1);
}

struct Blocker : ATimer {
    TaskEvent release;
    std::atomic<int> entered{0};
    Blocker() { tsk_event_init(&release, 0); }
    void OnExpire() override {
        entered = 1;
        tsk_event_wait(&release);
    }
    ~Blocker() override { Cancel(); }
};

TEST(ATimer, OfTimersDueTogetherTheLastArmedFiresFirst) {
    Blocker block;
    block.Arm(0);
    ASSERT_TRUE(eventually([&] { return block.entered.load() == 1; }));
    // While the timer task is busy both become due.
    Recorder first, second;
    first.Arm(0);
    second.Arm(0);
    tsk_event_set(&block.release);
    ASSERT_TRUE(eventually([&] { return first.fires.load() == 1 && second.fires.load() == 1; }));
    EXPECT_LT(second.order.load(), first.order.load());
}

TEST(ATimer, NegativeDelayMeansTheLongestDelay) {
    Recorder t;
    uint64_t now = tsk_clock_ms();
    t.Arm(-5);
    EXPECT_EQ(t.armed, 1);
    EXPECT_GE(t.due - now, 2147483647u);
    EXPECT_LE(t.due - now, 2147483647u + 5000u);
    usleep(300000);
    EXPECT_EQ(t.fires.load(), 0);
    t.Cancel();
    EXPECT_EQ(t.armed, 0);
}

// The earlier timer fires long before the late one, and not before its own
// delay has passed on the task clock the timers run by (that clock is kept
// by the time keeper thread: on a loaded machine it can lag the wall clock
// by more than any margin, so the wall clock bounds nothing here).
TEST(ATimer, AnEarlierTimerMakesTheTimerTaskRescanAtOnce) {
    Recorder late, soon;
    late.Arm(120000);
    usleep(200000);  // the timer task now sleeps for about two minutes
    const uint64_t start = tsk_clock_ms();
    soon.Arm(200);
    ASSERT_TRUE(eventually([&] { return soon.fires.load() == 1; }, 60000));
    EXPECT_GE(soon.clock_at.load() - start, 200u);
    EXPECT_EQ(late.fires.load(), 0);
}

struct Slow : ATimer {
    std::atomic<int> entered{0}, finished{0}, fires{0};
    void OnExpire() override {
        entered = 1;
        tsk_sleep_ms(300);
        ++fires;
        finished = 1;
    }
    ~Slow() override { Cancel(); }
};

TEST(ATimer, CancelWhileFiringWaitsForTheFiringToEnd) {
    Slow t;
    t.Arm(0);
    ASSERT_TRUE(eventually([&] { return t.entered.load() == 1; }));
    t.Cancel();
    EXPECT_EQ(t.finished.load(), 1) << "Cancel returned while the action still ran";
    EXPECT_EQ(t.firing_count, 0);
    EXPECT_EQ(t.cancelled, 1);
    t.Arm(0);
    EXPECT_EQ(t.armed, 0) << "a cancelled timer is never armed again";
    usleep(200000);
    EXPECT_EQ(t.fires.load(), 1);
}

struct SelfCancel : ATimer {
    std::atomic<int> fired{0};
    void OnExpire() override {
        Cancel();  // from its own action, on the timer task
        fired = 1;
    }
    ~SelfCancel() override { Cancel(); }
};

TEST(ATimer, CancelFromItsOwnActionDoesNotDeadlock) {
    SelfCancel t;
    t.Arm(0);
    ASSERT_TRUE(eventually([&] { return t.fired.load() == 1; }));
    Recorder after;
    after.Arm(0);
    ASSERT_TRUE(eventually([&] { return after.fires.load() == 1; })) << "the timer task is stuck";
}

struct Churn : ATimer {
    std::atomic<int> *fires;
    void OnExpire() override {
        ++*fires;
        Arm(1);
    }
    ~Churn() override { Cancel(); }
};

TEST(ATimer, ArmCancelAndDestroyFromSeveralTasksIsSafe) {
    std::atomic<int> fires{0};
    const int kTasks = 3, kRounds = 40, kTimers = 8;
    Body b[kTasks];
    Task *t[kTasks];
    for (int i = 0; i < kTasks; ++i) {
        b[i].fn = [&, i] {
            for (int r = 0; r < kRounds; ++r) {
                Churn *timers[kTimers];
                for (int k = 0; k < kTimers; ++k) {
                    timers[k] = new Churn;
                    timers[k]->fires = &fires;
                    timers[k]->Arm((k + r + i) % 3);
                }
                tsk_current()->Yield();
                if (r % 4 == 0) tsk_sleep_ms(2);
                for (int k = 0; k < kTimers; ++k) delete timers[k];  // cancels, waiting for a firing
            }
        };
        t[i] = spawn(b[i]);
    }
    for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(finished(b[i], t[i], 240000));
    int settled = fires.load();
    usleep(200000);
    EXPECT_EQ(fires.load(), settled) << "a destroyed timer fired";
    EXPECT_GT(settled, 0);
}

}  // namespace
