// The automatic checkpoint's decision model as a table of cases: the rest
// after a checkpoint, an idle database, the checkpoint time reached, the
// recovery bound reached before and after its floor, a recovery time above
// the checkpoint time, and the urgencies. A run with no time left and
// nothing expected must leave the model sane for the runs after it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/log/auto_checkpoint.h"

namespace {

struct Case {
    const char *what;
    uint32_t checkpoint_minutes, recovery_minutes;
    uint64_t at_ms;          // since the last checkpoint
    uint32_t recovery_ios, dirty, cache;
    bool evaluated, checkpoint;
    uint32_t remaining_at_most;  // ~0: not checked
};

TEST(AutoCheckpointModel, DecidesAsTheCasesSay) {
    const Case cases[] = {
        {"resting after a checkpoint", 0, 0, 7999, 50000, 5000, 1000, false, false, ~0u},
        {"idle, early", 0, 0, 10000, 0, 10, 1000, true, false, ~0u},
        {"idle, a third of the checkpoint time gone", 0, 0, 1300000, 0, 10, 1000, true, true, ~0u},
        {"busy cache, checkpoint time not reached", 0, 0, 1300000, 100, 5000, 6000, true, false, ~0u},
        {"checkpoint time reached", 0, 0, 3600000, 100, 5000, 6000, true, true, 0},
        {"recovery bound reached before its floor", 0, 0, 50000, 20000, 5000, 6000, true, false, 70000},
        {"recovery bound reached after its floor", 0, 0, 130000, 20000, 5000, 6000, true, true, 1},
        {"short checkpoint time cuts the recovery time", 1, 5, 60000, 0, 5000, 6000, true, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AutoCheckpointModel m;
        m.SetOptions(c.checkpoint_minutes, c.recovery_minutes);
        m.Reset(1000);
        m.Rearm(1000, 0);
        const AutoCheckpointModel::Decision d = m.Evaluate(1000 + c.at_ms, c.recovery_ios, c.dirty, c.cache);
        EXPECT_EQ(d.evaluated, c.evaluated);
        EXPECT_EQ(d.checkpoint, c.checkpoint) << "remaining " << d.remaining_ms;
        if (c.remaining_at_most != ~0u) {
            EXPECT_LE(d.remaining_ms, c.remaining_at_most);
        }
        EXPECT_LE(d.percent, 100u);
        if (!d.evaluated) {
            EXPECT_EQ(d.delay_ms, 2000u);
        }
    }
}

TEST(AutoCheckpointModel, NoTimeLeftAndNothingExpectedKeepsTheWriteRateSane) {
    AutoCheckpointModel m;
    m.Reset(0);
    m.Rearm(0, 0);
    // The checkpoint time is over, nothing is dirty and the cache is empty:
    // nothing over no time left.
    AutoCheckpointModel::Decision d = m.Evaluate(3600000, 0, 0, 0);
    EXPECT_TRUE(d.checkpoint);
    EXPECT_EQ(d.remaining_ms, 0u);
    EXPECT_TRUE(std::isfinite(m.write_rate())) << "nothing over no time is no rate";
    EXPECT_EQ(m.write_rate(), 0.0);
    // The checkpoint did not happen (it failed): later runs still decide
    // on numbers, and ask for a bounded number of pages.
    for (uint64_t t = 3602000; t < 3620000; t += 2000) {
        d = m.Evaluate(t, 100, uint32_t((t - 3600000) / 10), 5000);
        EXPECT_TRUE(d.checkpoint);
        EXPECT_LE(d.pages, 5000u * 75u);
        EXPECT_TRUE(std::isfinite(m.write_rate()));
    }
    // After a reset the model works from a fresh rate.
    m.Reset(4000000);
    m.Rearm(4000000, 0);
    d = m.Evaluate(4010000, 10, 100, 5000);
    EXPECT_TRUE(d.evaluated);
    EXPECT_FALSE(d.checkpoint);
    EXPECT_LT(d.pages, 1000u);
}

TEST(AutoCheckpointModel, UrgenciesAreShareOfTheirBudgets) {
    AutoCheckpointModel m;
    m.Reset(0);
    // 2 minutes of recovery at 10 ms an I/O hold 12000 I/Os.
    EXPECT_EQ(m.RecoveryUrgency(0), 0u);
    EXPECT_EQ(m.RecoveryUrgency(6000), 50u);
    EXPECT_EQ(m.RecoveryUrgency(24000), 200u);
    EXPECT_EQ(m.CheckpointUrgency(1800000), 50u);
    EXPECT_EQ(m.CheckpointUrgency(3600000), 100u);
    m.SetOptions(10, 1);
    EXPECT_EQ(m.recovery_time_ms(), 60000u);
    EXPECT_EQ(m.checkpoint_time_ms(), 600000u);
}

TEST(AutoCheckpointModel, OptionsInMinutesWithTheirDefaults) {
    const struct {
        uint32_t checkpoint_minutes, recovery_minutes, checkpoint_ms, recovery_ms;
    } cases[] = {
        {0, 0, 3600000, 120000},  // the defaults: 60 and 2 minutes
        {1, 2, 60000, 60000},     // a recovery time above the checkpoint time is cut to it
        {30, 0, 1800000, 120000},
        {0, 90, 3600000, 3600000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.checkpoint_minutes) + " and " + std::to_string(c.recovery_minutes));
        AutoCheckpointModel m;
        m.SetOptions(c.checkpoint_minutes, c.recovery_minutes);
        EXPECT_EQ(m.checkpoint_time_ms(), c.checkpoint_ms);
        EXPECT_EQ(m.recovery_time_ms(), c.recovery_ms);
    }
    AutoCheckpointModel m;
    m.Reset(1000);
    EXPECT_TRUE(m.Resting(8999)) << "8 s of rest after a checkpoint";
    EXPECT_FALSE(m.Resting(9000));
}

// The write pacer's question, on a clock the test gives: the recovery I/O
// samples smooth the rate (gains 0.1 and 0.25), and the answer is the time
// until the checkpoint time, cut short by the planned rate reaching the
// recovery bound (12000 I/Os with the defaults), never below its floor
// (2 minutes) unless the bound is reached already. No time left answers 0
// without any division.
TEST(AutoCheckpointModel, TheTimeToTheNextCheckpointFollowsTheRecoveryEstimate) {
    struct Sample {
        uint64_t at_ms;  // since the last checkpoint
        uint32_t recovery_ios;
    };
    const struct {
        const char *what;
        std::vector<Sample> samples;
        uint32_t elapsed_ms, remaining_ms;
    } cases[] = {
        {"idle, a minute in", {{60000, 0}}, 60000, 3540000},
        {"fast growth is raised to the floor", {{1000, 1000}}, 1000, 119000},
        {"slow growth reaches the bound later", {{1000, 10}}, 1000, 1998333},
        {"two samples: the deviation keeps the plan pessimistic", {{1000, 1000}, {2000, 1000}}, 2000, 118000},
        {"bound reached before its floor", {{50000, 12000}}, 50000, 70000},
        {"bound reached after its floor", {{130000, 12000}}, 130000, 1},
        {"the checkpoint time is over", {{3601000, 0}}, 3601000, 0},
        {"asked at the checkpoint's own time", {{0, 0}}, 0, 3600000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        AutoCheckpointModel m;
        m.Reset(1000);
        m.Rearm(1000, 0);
        uint32_t remaining = 0, elapsed = ~0u;
        for (const Sample &s : c.samples) remaining = m.TimeToCheckpoint(1000 + s.at_ms, s.recovery_ios, &elapsed);
        EXPECT_EQ(elapsed, c.elapsed_ms);
        EXPECT_NEAR(double(remaining), double(c.remaining_ms), 1.0);
        EXPECT_TRUE(std::isfinite(m.pessimistic_io_rate()));
    }
    // The pacer's samples are the runs' too: a run after them plans with
    // the rate they measured.
    AutoCheckpointModel m;
    m.Reset(1000);
    m.Rearm(1000, 0);
    m.TimeToCheckpoint(2000, 1000, nullptr);
    EXPECT_NEAR(m.io_rate(), 0.1, 1e-9);
    const AutoCheckpointModel::Decision d = m.Evaluate(10000, 2000, 10, 1000);
    EXPECT_TRUE(d.evaluated);
    EXPECT_LT(d.remaining_ms, 3600000u - 9000u) << "the measured rate cuts the time short";
}

}  // namespace
