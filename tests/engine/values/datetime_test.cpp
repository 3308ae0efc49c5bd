// Calendar arithmetic checked against the C library's own calendar (gmtime_r
// over every day it covers) and against the documented edge cases.
#include <gtest/gtest.h>

#include <time.h>

#include "engine/values/datetime.h"

namespace {

// Day number of 1970-01-01: 1969 full years from 0000-03-01 ... computed once
// through the formula and pinned here, so a change of the formula shows.
constexpr uint32_t kEpochDay = 719469;

TEST(Datetime, KnownDayNumbers) {
    EXPECT_EQ(dt_minutes_from_date(1, 1, 1) / 1440, 307u);
    EXPECT_EQ(dt_minutes_from_date(1, 1, 1900) / 1440, 693902u);
    EXPECT_EQ(dt_minutes_from_date(1, 1, 2005) / 1440, 732253u);
    EXPECT_EQ(dt_minutes_from_date(1, 1, 1970) / 1440, kEpochDay);
    a_datetime_parts p;
    dt_minutes_to_parts(dt_minutes_from_date(1, 1, 2005), &p);
    EXPECT_EQ(p.weekday, 6);  // Saturday
    dt_minutes_to_parts(1 * 1440, &p);
    EXPECT_EQ(p.year, 0);
    EXPECT_EQ(p.month, 2);
    EXPECT_EQ(p.day, 1);
    EXPECT_EQ(p.weekday, 3);  // 0000-03-01 is a Wednesday
    dt_minutes_to_parts(0, &p);
    EXPECT_EQ(p.year, 0);
    EXPECT_EQ(p.day, 0);
    EXPECT_EQ(p.weekday, 2);
    EXPECT_EQ(dt_minutes_from_date(5, 5, 0), 0u);  // year 0: no date
}

TEST(Datetime, AgreesWithTheCLibraryCalendar) {
    // 1601-01-01 .. 2200 with a 64-bit time_t, else the 1902 .. 2037 range
    // that a 32-bit time_t covers.
    const bool wide = sizeof(time_t) == 8;
    const int64_t first = wide ? -134774 : -24800;  // days from 1970-01-01
    const int64_t last = wide ? first + 146097 * 2 : 24800;
    for (int64_t d = first; d < last; ++d) {
        time_t secs = time_t(d * 86400);
        struct tm tm;
        ASSERT_NE(gmtime_r(&secs, &tm), nullptr);
        uint32_t day = uint32_t(int64_t(kEpochDay) + d);
        uint32_t m = dt_minutes_from_date(unsigned(tm.tm_mon + 1), unsigned(tm.tm_mday),
                                          unsigned(tm.tm_year + 1900));
        ASSERT_EQ(m, day * 1440) << tm.tm_year + 1900 << "-" << tm.tm_mon + 1 << "-" << tm.tm_mday;
        a_datetime_parts p;
        dt_minutes_to_parts(m + 13 * 60 + 7, &p);
        ASSERT_EQ(p.year, tm.tm_year + 1900);
        ASSERT_EQ(p.month, tm.tm_mon);
        ASSERT_EQ(p.day, tm.tm_mday);
        ASSERT_EQ(p.weekday, tm.tm_wday);
        ASSERT_EQ(p.day_of_year, tm.tm_yday);
        ASSERT_EQ(p.hour, 13);
        ASSERT_EQ(p.minute, 7);
        ASSERT_EQ(p.to_minutes(), m + 13 * 60 + 7);
    }
}

TEST(Datetime, FarForm) {
    uint32_t last_normal = dt_minutes_from_date(12, 31, 7910) + 23 * 60 + 59;
    EXPECT_EQ(last_normal, 4160698559u);
    EXPECT_EQ(dt_minutes_from_date(1, 1, 7911), DT_FAR_FLAG | 2889374u);
    // Arithmetic stays normal below day 2,889,410.
    EXPECT_EQ(dt_add_days(dt_minutes_from_date(12, 31, 7910), 1), 2889374u * 1440);
    a_datetime_parts p;
    dt_minutes_to_parts(DT_FAR_FLAG | 2889374u, &p);
    EXPECT_EQ(p.year, 7911);
    EXPECT_EQ(p.month, 0);
    EXPECT_EQ(p.day, 1);
    EXPECT_EQ(dt_add_days(2889409u * 1440, 1), uint32_t(2889410u - 0x8000000u));
    EXPECT_EQ(dt_minutes_to_days(uint32_t(2889410u - 0x8000000u)), 2889410u);
}

TEST(Datetime, MonthFolding) {
    EXPECT_EQ(dt_minutes_from_ymd(2005, 0, 1), dt_minutes_from_date(12, 1, 2004));
    EXPECT_EQ(dt_minutes_from_ymd(2005, 13, 1), dt_minutes_from_date(1, 1, 2006));
    EXPECT_EQ(dt_minutes_from_ymd(2005, -1, 1), dt_minutes_from_date(11, 1, 2004));
    EXPECT_EQ(dt_minutes_from_ymd(2005, 12, 1), dt_minutes_from_date(12, 1, 2005));
    // day 0 is the last of the previous month, day 32 of January is 1 February
    EXPECT_EQ(dt_minutes_from_date(3, 0, 2004), dt_minutes_from_date(2, 29, 2004));
    EXPECT_EQ(dt_minutes_from_date(1, 32, 2005), dt_minutes_from_date(2, 1, 2005));
}

TEST(Datetime, MinuteAndTimestampArithmetic) {
    uint32_t midnight = dt_minutes_from_date(3, 1, 2005);
    a_datetime_parts p;
    dt_minutes_to_parts(dt_add_minutes(midnight, -5), &p);
    EXPECT_EQ(p.day, 28);
    EXPECT_EQ(p.month, 1);
    EXPECT_EQ(p.hour, 23);
    EXPECT_EQ(p.minute, 55);
    EXPECT_EQ(dt_add_hours(midnight + 23 * 60, 2), midnight + 1440 + 60);
    EXPECT_EQ(dt_add_minutes(midnight + 1439, 1), midnight + 1440);

    struct Case {
        a_timestamp start;
        int32_t n;
        bool seconds;
        a_timestamp expected;
    } cases[] = {
        {{100, 59999999}, 1, false, {101, 0}},
        {{100, 0}, -1, false, {99, 59999999}},
        {{100, 500}, -60000000, false, {99, 500}},
        {{100, 59000000}, 1, true, {101, 0}},
        {{100, 0}, -61, true, {98, 59000000}},
        {{100, 123}, 120, true, {102, 123}},
    };
    for (const auto &c : cases) {
        a_timestamp ts = c.start;
        if (c.seconds)
            dt_timestamp_add_seconds(&ts, c.n);
        else
            dt_timestamp_add_microseconds(&ts, c.n);
        EXPECT_EQ(ts.minutes, c.expected.minutes) << c.n;
        EXPECT_EQ(ts.micros, c.expected.micros) << c.n;
    }
    EXPECT_EQ(dt_timestamp_compare({5, 1}, {5, 1}), 0);
    EXPECT_EQ(dt_timestamp_compare({5, 2}, {5, 1}), 1);
    EXPECT_EQ(dt_timestamp_compare({4, 59999999}, {5, 0}), 2);
}

TEST(Datetime, Validity) {
    struct Case {
        uint16_t year;
        uint8_t month, day;
        bool valid;
    } cases[] = {
        {0, 0, 1, false},    {10000, 0, 1, false}, {2005, 12, 1, false}, {2005, 3, 31, false},
        {1900, 1, 29, false}, {2000, 1, 29, true},  {2004, 1, 29, true},  {9999, 11, 31, true},
        {2005, 0, 0, false},
    };
    for (const auto &c : cases) {
        a_datetime_parts p;
        dt_parts_init(&p);
        p.year = c.year;
        p.month = c.month;
        p.day = c.day;
        EXPECT_EQ(p.is_valid(), c.valid) << c.year << "-" << int(c.month) << "-" << int(c.day);
    }
}

}  // namespace
