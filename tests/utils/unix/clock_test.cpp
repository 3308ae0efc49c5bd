// The process millisecond clock: wrap rule, steadiness under concurrent
// readers, the time keeper's stored tick, and conversion to timestamps.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "engine/values/datetime.h"
#include "utils/unix/clock.h"

namespace {

struct AdvanceCase {
    uint64_t last, source, expected;
};

TEST(ClockAdvance, WrapRuleTable) {
    const AdvanceCase cases[] = {
        {0x7FFFFFF0ull, 0x10, 0x80000010ull},          // 31-bit source wrapped
        {0x40000100ull, 0x100, 0x100},                 // step back of exactly 2^30: no wrap
        {0x40000101ull, 0x100, 0x80000100ull},         // one more: wrap
        {0x100000005ull, 0x7FFFFFFF, 0x17FFFFFFFull},  // high bits kept
        {0xFFFFFFF0ull, 0x20, 0x100000020ull},         // second wrap carries into bit 32
        {1000, 2000, 2000},
        {0, 0xFFFFFFFFull, 0x7FFFFFFFull},  // only 31 source bits used
    };
    for (const auto &c : cases)
        EXPECT_EQ(clock_advance(c.last, c.source), c.expected) << std::hex << c.last << " " << c.source;
}

TEST(ClockAdvance, WrappedReadingsCompareInOrder) {
    uint64_t before = 0x7FFFFFF0ull;
    uint64_t after = clock_advance(before, 0x10);
    EXPECT_GT(after, before);
    EXPECT_EQ(clock_diff_ms(after, before), 0x20);
    EXPECT_EQ(clock_diff_us(after, before), 0x20 * 1000);
}

TEST(Clock, StartsAnHourInAndNeverGoesBack) {
    int64_t first = clock_ms();
    EXPECT_GE(first, 3600000);
    EXPECT_LT(first, 3600000 + 600000);  // the test program is young
    std::vector<std::thread> threads;
    std::atomic<int> backwards{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            uint64_t prev = 0;
            for (int i = 0; i < 20000; ++i) {
                uint64_t now = clock_read_ms();
                if (now < prev) backwards++;
                prev = now;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(backwards.load(), 0);
}

TEST(Clock, KeeperTickIsWhatReadersSee) {
    clock_keeper_update();
    int64_t stored = clock_ms();
    // Without further ticks the stored value stands.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(clock_ms(), stored);
    clock_keeper_update();
    EXPECT_GE(clock_ms(), stored + 20);
    clock_keeper_stop();
    EXPECT_GE(clock_ms(), stored + 20);
}

// The reader itself across the wrap of its 31-bit source, in a child process
// so that the walk to 2^31 does not move this program's clock.
TEST(Clock, ReaderStaysOrderedAcrossTheSourceWrap) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int bad = 0;
        clock_keeper_store(0x7FFFFFF0);
        uint64_t before = clock_read_ms();
        if ((before & 0x7FFFFFFF) != 0x7FFFFFF0) bad |= 1;
        clock_keeper_store(0x80000010LL);  // the source's low 31 bits are 0x10 now
        uint64_t after = clock_read_ms();
        if (after != (before & ~uint64_t(0x7FFFFFFF)) + 0x80000010ull) bad |= 2;
        if (!(after > before) || clock_diff_ms(after, before) != 0x20) bad |= 4;
        clock_keeper_store(0x80000011LL + 0x40000000LL);  // a forward step within range
        if (clock_read_ms() != after + 0x40000001ull) bad |= 8;
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks, bit mask";
}

struct TsCase {
    uint64_t reading, anchor;
    a_timestamp anchor_ts, expected;
};

TEST(Clock, ReadingToTimestampTable) {
    const TsCase cases[] = {
        {1061000, 1000000, {500, 59500000}, {502, 500000}},  // 61 s after, carries 2 minutes
        {0, 1000000, {500, 1}, {0, 0}},                      // reading 0: no time
        {1000000, 1000000, {7, 123}, {7, 123}},
        {999000, 1000000, {500, 500000}, {499, 59500000}},  // before the anchor
    };
    for (const auto &c : cases) {
        a_timestamp ts{1, 1};
        clock_to_timestamp_at(c.reading, &ts, c.anchor, c.anchor_ts);
        EXPECT_EQ(ts.minutes, c.expected.minutes) << c.reading;
        EXPECT_EQ(ts.micros, c.expected.micros) << c.reading;
    }
}

TEST(Clock, FirstAnchorIsNearTheLocalTime) {
    uint64_t now = clock_read_ms();
    a_timestamp ts;
    clock_to_timestamp_first(now, &ts);
    a_timestamp wall;
    dt_now_timestamp(&wall);
    int64_t diff_us = (int64_t(wall.minutes) - ts.minutes) * 60000000 + (int64_t(wall.micros) - ts.micros);
    EXPECT_LT(llabs(diff_us), 120 * 1000000ll);
}

}  // namespace
