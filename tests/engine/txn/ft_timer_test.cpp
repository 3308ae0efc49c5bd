// The daily timer's delay table, its arming, and the 64-bit store never
// seen half done by a concurrent reader.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/txn/ft_timer.h"

namespace {

TEST(DailyTimer, MinutesUntil2355) {
    const uint32_t day = 732253u * 1440u;  // a midnight
    // At 23:55 itself the wait is a full day, 1440, not 0; at 23:59 it is 1440 - 4 = 1436.
    struct Case {
        uint32_t minute_of_day, want;
    } cases[] = {{23 * 60 + 54, 1}, {23 * 60 + 55, 1440}, {0, 1435}, {23 * 60 + 59, 1436}, {12 * 60, 715}};
    for (const Case &c : cases) EXPECT_EQ(minutes_until_2355(day + c.minute_of_day), c.want) << c.minute_of_day;
}

TEST(DailyTimer, StartArmsOnceAndStopFrees) {
    ftt_start();
    FTTimer *t = ftt_timer();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->armed, 1);
    // A second start must keep the existing timer, hence the pointer comparison.
    ftt_start();
    EXPECT_EQ(ftt_timer(), t) << "one per process";
    ftt_stop();
    EXPECT_EQ(ftt_timer(), nullptr);
}

TEST(Atomic64, StoresAreNeverSeenTorn) {
    alignas(8) volatile uint64_t word = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    // The values differ in both 32-bit halves, so a mix such as 0x1111111144444444 equals neither
    // and is counted.
    const uint64_t a = 0x1111111122222222ull, b = 0x3333333344444444ull;
    // Stored before the reader starts, because the initial 0 would count as torn.
    atomic_store_u64(&word, a);
    std::thread reader([&] {
        while (!stop.load()) {
            uint64_t v = u64_read(&word);
            if (v != a && v != b) torn.fetch_add(1);
        }
    });
    for (int i = 0; i < 200000; ++i) atomic_store_u64(&word, (i & 1) ? a : b);
    // The reader loops until this is set, so it must come before the join.
    stop.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    u64_clear(&word);
    EXPECT_EQ(u64_read(&word), 0u);
}

}  // namespace
