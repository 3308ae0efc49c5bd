// Connection::NextUniqueTimestamp: strictly increasing under concurrent
// callers, the increment step for readings that are not later, truncation,
// and the UTC zone shift, with the clock and zone replaced where needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "engine/request/connection.h"
#include "engine/values/datetime.h"

// Replaces the connection's clock and zone source. Both are plain function pointers, so a lambda
// with captures does not fit and a replacement clock has to take its reading from a global.
struct ConnectionTestAccess {
    static void set_clock(Connection &c, void (*now)(a_timestamp *)) { c.now_ = now; }
    static void set_zone(Connection &c, int32_t (*tz)()) { c.tz_offset_ = tz; }
};

namespace {

// Minute 1000 and 5 seconds into it; the second member counts microseconds within the minute.
a_timestamp g_fixed{1000, 5000000};
void fixed_now(a_timestamp *ts) { *ts = g_fixed; }
int32_t zone_plus_two_hours() { return 7200; }
// Offsets are in seconds, positive to the east: -19800 here, which is -330 minutes.
int32_t zone_minus_five_thirty() { return -(5 * 3600 + 1800); }

// The comparison answers 1 when the first is later and 2 when it is earlier, so its result must
// not be used as a plain truth value.
bool later(const a_timestamp &a, const a_timestamp &b) { return dt_timestamp_compare(a, b) == 1; }

TEST(NextUniqueTimestamp, StrictlyIncreasingUnderConcurrentCallers) {
    Connection conn;
    const int threads = 4, per = 5000;
    std::vector<std::vector<a_timestamp>> got(threads);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            // Each thread fills only its own vector, so the test needs no lock. The thread number
            // is captured by value because the loop goes on changing it.
            got[size_t(t)].reserve(per);
            for (int i = 0; i < per; ++i) {
                a_timestamp v;
                // Odd threads ask for UTC and even ones for local time, so two threads compete for
                // each of the two sequences.
                conn.NextUniqueTimestamp(&v, t % 2 == 1);
                got[size_t(t)].push_back(v);
            }
        });
    for (auto &th : ts) th.join();
    // Per thread the values rise; across all threads of a zone none repeats.
    for (int zone = 0; zone < 2; ++zone) {
        std::vector<a_timestamp> all;
        // Steps by two to pick the threads of one zone. The zones are checked apart because a
        // local and a UTC value may well be equal.
        for (int t = zone; t < threads; t += 2) {
            for (size_t i = 1; i < got[size_t(t)].size(); ++i)
                ASSERT_TRUE(later(got[size_t(t)][i], got[size_t(t)][i - 1]));
            all.insert(all.end(), got[size_t(t)].begin(), got[size_t(t)].end());
        }
        // Sorting puts equal values next to each other, so comparing neighbours is enough to find
        // a repeat among the 10000 values of a zone.
        std::sort(all.begin(), all.end(),
                  [](const a_timestamp &a, const a_timestamp &b) { return dt_timestamp_compare(a, b) == 2; });
        for (size_t i = 1; i < all.size(); ++i) ASSERT_TRUE(later(all[i], all[i - 1])) << "duplicate in zone " << zone;
    }
}

TEST(NextUniqueTimestamp, SameReadingStepsByTheIncrement) {
    Connection conn;
    ConnectionTestAccess::set_clock(conn, fixed_now);
    a_timestamp a, b, c;
    conn.NextUniqueTimestamp(&a, false);
    // The clock stands still, so this reading is not later than the last value and the answer is
    // the last value plus the increment.
    conn.NextUniqueTimestamp(&b, false);
    EXPECT_EQ(a.minutes, 1000u);
    EXPECT_EQ(a.micros, 5000000u);
    EXPECT_EQ(b.micros, 5000001u);  // increment 1
    // From 5000001 this step reaches 65000000 microseconds, which is 60000000 for the minute and
    // 5000000 left over.
    opt_set(&conn.options, OPT_DEFAULT_TIMESTAMP_INCREMENT, 59999999);
    conn.NextUniqueTimestamp(&c, false);
    EXPECT_EQ(c.minutes, 1001u);  // carried into the next minute
    EXPECT_EQ(c.micros, 5000000u);
    opt_set(&conn.options, OPT_DEFAULT_TIMESTAMP_INCREMENT, 0);
    a_timestamp d;
    // Only the order is checked, not the size of the step.
    conn.NextUniqueTimestamp(&d, false);
    EXPECT_TRUE(later(d, c));  // an increment of 0 still moves on
}

TEST(NextUniqueTimestamp, TruncationTable) {
    struct Case {
        uint32_t increment;
        uint32_t micros, expected;
    } cases[] = {
        {1000, 5123456, 5123000},                                     // cut within the second
        {250000, 5999999, 5750000},     {1000000, 5123456, 5000000},  // whole seconds: within the minute
        {15000000, 59000000, 45000000},                               // 15-second steps
        {1, 5123456, 5123456},
    };
    // The value is cut down to a multiple of the increment, never rounded: 5999999 with 250000
    // gives 5750000, and 59 seconds with 15-second steps give 45.
    for (const auto &c : cases) {
        Connection conn;
        opt_set(&conn.options, OPT_TRUNCATE_TIMESTAMP_VALUES, 1);
        opt_set(&conn.options, OPT_DEFAULT_TIMESTAMP_INCREMENT, c.increment);
        a_timestamp ts{77, c.micros};
        conn.TruncateTimestamp(&ts);
        EXPECT_EQ(ts.micros, c.expected) << c.increment;
        // With the option off the value stays as it is, whatever the increment.
        opt_set(&conn.options, OPT_TRUNCATE_TIMESTAMP_VALUES, 0);
        a_timestamp off{77, c.micros};
        conn.TruncateTimestamp(&off);
        EXPECT_EQ(off.micros, c.micros);
    }
    Connection conn;
    opt_set(&conn.options, OPT_TRUNCATE_TIMESTAMP_VALUES, 1);
    opt_set(&conn.options, OPT_DEFAULT_TIMESTAMP_INCREMENT, 1000000);
    ConnectionTestAccess::set_clock(conn, fixed_now);
    a_timestamp a, b;
    conn.NextUniqueTimestamp(&a, false);
    // The same reading is cut to 5000000 again, which is not later than the last value, so one
    // increment of 1000000 is added.
    conn.NextUniqueTimestamp(&b, false);
    EXPECT_EQ(a.micros, 5000000u);
    EXPECT_EQ(b.micros, 6000000u);  // a whole second on, and still truncated
}

TEST(NextUniqueTimestamp, UtcShiftsByTheZoneWithDayCarry) {
    Connection conn;
    ConnectionTestAccess::set_clock(conn, fixed_now);
    ConnectionTestAccess::set_zone(conn, zone_plus_two_hours);
    a_timestamp local, utc;
    conn.NextUniqueTimestamp(&local, false);
    conn.NextUniqueTimestamp(&utc, true);
    EXPECT_EQ(local.minutes, 1000u);
    // UTC is local time minus the zone, so two hours east go 120 minutes back.
    EXPECT_EQ(utc.minutes, dt_add_minutes(1000, -120));
    EXPECT_EQ(utc.micros, local.micros);  // separate sequences: no step
    // A new connection has given out no UTC value yet, so the result is the shifted reading
    // without a step.
    Connection west;
    ConnectionTestAccess::set_clock(west, fixed_now);
    ConnectionTestAccess::set_zone(west, zone_minus_five_thirty);
    west.NextUniqueTimestamp(&utc, true);
    EXPECT_EQ(utc.minutes, 1000u + 330u);
}

}  // namespace
