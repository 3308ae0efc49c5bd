// Calendar arithmetic checked against the C library's own calendar (gmtime_r
// over every day it covers) and against the documented edge cases.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>
#include <string>

#include "engine/values/datetime.h"

namespace {

// Day number of 1970-01-01: 1969 full years from 0000-03-01 ... computed once
// through the formula and pinned here, so a change of the formula shows.
constexpr uint32_t kEpochDay = 719469;

// Day 1 is 0000-03-01, so a date's day number is its minutes / 1440. From 1 March to 31 December
// there are 306 days, which puts 0001-01-01 on day 307.
TEST(Datetime, KnownDayNumbers) {
    EXPECT_EQ(dt_minutes_from_date(1, 1, 1) / 1440, 307u);
    EXPECT_EQ(dt_minutes_from_date(1, 1, 1900) / 1440, 693902u);
    EXPECT_EQ(dt_minutes_from_date(1, 1, 2005) / 1440, 732253u);
    EXPECT_EQ(dt_minutes_from_date(1, 1, 1970) / 1440, kEpochDay);
    a_datetime_parts p;
    dt_minutes_to_parts(dt_minutes_from_date(1, 1, 2005), &p);
    // Weekdays follow from the day number as (day + 2) % 7 with Sunday as 0: (732253 + 2) % 7 = 6.
    EXPECT_EQ(p.weekday, 6);  // Saturday
    dt_minutes_to_parts(1 * 1440, &p);
    EXPECT_EQ(p.year, 0);
    // The month in the parts counts from 0, so 2 is March; dt_minutes_from_date takes it counted
    // from 1.
    EXPECT_EQ(p.month, 2);
    EXPECT_EQ(p.day, 1);
    EXPECT_EQ(p.weekday, 3);  // 0000-03-01 is a Wednesday
    // Minute 0 reads back as day 0 of year 0, and a date in year 0 is turned into that same 0
    // below, so 0 serves as the value for no date.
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
    // 146097 days make one 400-year Gregorian cycle, so the wide range runs through two of them,
    // up to the end of 2400, and meets century years of both kinds. On the narrow side 24800 *
    // 86400 = 2142720000 still fits a signed 32-bit time_t.
    const int64_t last = wide ? first + 146097 * 2 : 24800;
    for (int64_t d = first; d < last; ++d) {
        time_t secs = time_t(d * 86400);
        struct tm tm;
        ASSERT_NE(gmtime_r(&secs, &tm), nullptr);
        uint32_t day = uint32_t(int64_t(kEpochDay) + d);
        // tm_mon counts from 0 and tm_year from 1900, while the function wants month, day, year in
        // that order with plain values.
        uint32_t m = dt_minutes_from_date(unsigned(tm.tm_mon + 1), unsigned(tm.tm_mday), unsigned(tm.tm_year + 1900));
        ASSERT_EQ(m, day * 1440) << tm.tm_year + 1900 << "-" << tm.tm_mon + 1 << "-" << tm.tm_mday;
        a_datetime_parts p;
        // Adding 13:07 (787 minutes) shows that the time of day is split off without disturbing
        // the date, and that to_minutes puts both together again.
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

// The normal form counts minutes and the far form is DT_FAR_FLAG plus a day number, without a
// time. Building a date switches to the far form at 7911-01-01, but arithmetic switches only when
// the minute count would run into the flag, so one day can have two encodings.
TEST(Datetime, FarForm) {
    uint32_t last_normal = dt_minutes_from_date(12, 31, 7910) + 23 * 60 + 59;
    // Day 2889374 starts at minute 2889374 * 1440 = 4160698560; this is the minute before it.
    EXPECT_EQ(last_normal, 4160698559u);
    EXPECT_EQ(dt_minutes_from_date(1, 1, 7911), DT_FAR_FLAG | 2889374u);
    // Arithmetic stays normal below day 2,889,410.
    EXPECT_EQ(dt_add_days(dt_minutes_from_date(12, 31, 7910), 1), 2889374u * 1440);
    a_datetime_parts p;
    dt_minutes_to_parts(DT_FAR_FLAG | 2889374u, &p);
    EXPECT_EQ(p.year, 7911);
    EXPECT_EQ(p.month, 0);
    EXPECT_EQ(p.day, 1);
    // Day 2889410 would start at minute 4160750400, past 0xF8000000 = 4160749568, so the result
    // has to be far. Subtracting 0x8000000 wraps in 32 bits to the same as adding 0xF8000000.
    EXPECT_EQ(dt_add_days(2889409u * 1440, 1), uint32_t(2889410u - 0x8000000u));
    EXPECT_EQ(dt_minutes_to_days(uint32_t(2889410u - 0x8000000u)), 2889410u);
}

// Months outside 1 to 12 carry into the year: month 0 of 2005 is December 2004, -1 is November
// 2004 and 13 is January 2006. Note the argument order, year first here and month first in
// dt_minutes_from_date.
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
    // Going back across midnight has to borrow a day, and here a month too: five minutes before
    // 2005-03-01 is 28 February 23:55, month 1 in the parts.
    dt_minutes_to_parts(dt_add_minutes(midnight, -5), &p);
    EXPECT_EQ(p.day, 28);
    EXPECT_EQ(p.month, 1);
    EXPECT_EQ(p.hour, 23);
    EXPECT_EQ(p.minute, 55);
    EXPECT_EQ(dt_add_hours(midnight + 23 * 60, 2), midnight + 1440 + 60);
    EXPECT_EQ(dt_add_minutes(midnight + 1439, 1), midnight + 1440);

    // The seconds flag picks the function under test. Micros must end up within 0 to 59999999
    // whatever the sign of n, with the rest carried into minutes: from {100, 0}, -61 seconds is
    // two minutes back and 59 seconds forward, {98, 59000000}.
    struct Case {
        a_timestamp start;
        int32_t n;
        bool seconds;
        a_timestamp expected;
    } cases[] = {
        {{100, 59999999}, 1, false, {101, 0}},     {{100, 0}, -1, false, {99, 59999999}},
        {{100, 500}, -60000000, false, {99, 500}}, {{100, 59000000}, 1, true, {101, 0}},
        {{100, 0}, -61, true, {98, 59000000}},     {{100, 123}, 120, true, {102, 123}},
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
    // The comparison returns a code and not a sign: 0 for equal, 1 for first later, 2 for first
    // earlier. Testing it for a negative value would miss the earlier case.
    EXPECT_EQ(dt_timestamp_compare({5, 1}, {5, 1}), 0);
    EXPECT_EQ(dt_timestamp_compare({5, 2}, {5, 1}), 1);
    EXPECT_EQ(dt_timestamp_compare({4, 59999999}, {5, 0}), 2);
}

// Months count from 0 here, so {2005, 3, 31} is 31 April and {2005, 12, 1} a thirteenth month.
// Years run from 1 to 9999, and 1900 has no 29 February while 2000 has one.
TEST(Datetime, Validity) {
    struct Case {
        uint16_t year;
        uint8_t month, day;
        bool valid;
    } cases[] = {
        {0, 0, 1, false},    {10000, 0, 1, false}, {2005, 12, 1, false}, {2005, 3, 31, false}, {1900, 1, 29, false},
        {2000, 1, 29, true}, {2004, 1, 29, true},  {9999, 11, 31, true}, {2005, 0, 0, false},
    };
    for (const auto &c : cases) {
        a_datetime_parts p;
        dt_parts_init(&p);
        p.year = c.year;
        p.month = c.month;
        p.day = c.day;
        // The casts make month and day print as numbers; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(p.is_valid(), c.valid) << c.year << "-" << int(c.month) << "-" << int(c.day);
    }
}

}  // namespace

namespace {

// The time is simply added, which holds only for dates in the normal form. A far value counts
// days, so adding 60 to it would move it by 60 days.
uint32_t ymd(unsigned y, unsigned m, unsigned d, unsigned hh = 0, unsigned mm = 0) {
    return dt_minutes_from_date(m, d, y) + hh * 60 + mm;
}

void expect_date(uint32_t m, unsigned y, unsigned mo, unsigned d, const char *what) {
    a_datetime_parts p;
    dt_minutes_to_parts(m, &p);
    EXPECT_EQ(p.year, y) << what;
    EXPECT_EQ(p.month + 1u, mo) << what;
    EXPECT_EQ(p.day, d) << what;
}

// A day that the target month lacks is pulled back to that month's last day: 31 March less one
// month is 28 February. Months carry into years in both directions, so February 2005 less 14
// months is December 2003.
TEST(DatetimeArithmetic, YearsAndMonthsTable) {
    struct Case {
        const char *name;
        uint32_t start;
        bool years;
        int32_t n;
        unsigned y, m, d;
    } cases[] = {
        {"29 Feb + 1 year", ymd(2004, 2, 29, 10, 30), true, 1, 2005, 2, 28},
        {"29 Feb + 4 years", ymd(2004, 2, 29), true, 4, 2008, 2, 29},
        {"31 Jan + 1 month", ymd(2005, 1, 31), false, 1, 2005, 2, 28},
        {"31 Jan 2004 + 1 month", ymd(2004, 1, 31), false, 1, 2004, 2, 29},
        {"31 Mar - 1 month", ymd(2005, 3, 31), false, -1, 2005, 2, 28},
        {"Nov + 3 months", ymd(2005, 11, 15), false, 3, 2006, 2, 15},
        {"Feb - 14 months", ymd(2005, 2, 15), false, -14, 2003, 12, 15},
        {"Jan - 1 month", ymd(2005, 1, 10), false, -1, 2004, 12, 10},
        {"Dec + 1 month", ymd(2005, 12, 10), false, 1, 2006, 1, 10},
    };
    for (const auto &c : cases) {
        uint32_t r = c.years ? dt_add_years(c.start, c.n) : dt_add_months(c.start, c.n);
        expect_date(r, c.y, c.m, c.d, c.name);
        EXPECT_EQ(dt_minute_of_day(r), dt_minute_of_day(c.start)) << c.name;  // time kept
    }
}

TEST(DatetimeArithmetic, AddByPartKeepsOrDropsTheFraction) {
    a_timestamp ts{ymd(2005, 6, 1, 12, 0), 59000000 + 1123};  // 12:00:59.001123
    a_timestamp ms = ts;
    // Micros are cut to whole milliseconds before the addition: 59001123 becomes 59001000, then
    // 59002000.
    dt_add_by_part(DT_PART_MILLISECOND, 1, &ms);
    EXPECT_EQ(ms.minutes, ts.minutes);
    EXPECT_EQ(ms.micros, 59002000u);  // the 123 us below the millisecond are gone
    a_timestamp s = ts;
    // 59 seconds plus one fills the minute, so the minute count goes up and only the fraction of
    // 1123 remains.
    dt_add_by_part(DT_PART_SECOND, 1, &s);
    EXPECT_EQ(s.minutes, ts.minutes + 1);
    EXPECT_EQ(s.micros, 1123u);  // the fraction of the second stays
    a_timestamp back = ts;
    dt_add_by_part(DT_PART_SECOND, -60, &back);
    EXPECT_EQ(back.minutes, ts.minutes - 1);
    EXPECT_EQ(back.micros, ts.micros);
    a_timestamp q = ts;
    // A quarter is three months, so 1 June moves to 1 September.
    dt_add_by_part(DT_PART_QUARTER, 1, &q);
    expect_date(q.minutes, 2005, 9, 1, "quarter");
    a_timestamp none = ts;
    // A part code the function does not handle leaves the timestamp as it was.
    dt_add_by_part(99, 5, &none);
    EXPECT_TRUE(none == ts);
}

TEST(DatetimeArithmetic, DiffAndPartValues) {
    a_timestamp a{ymd(2004, 12, 31), 0}, b{ymd(2005, 1, 1), 0};
    // Years, quarters and months count the calendar boundaries between the two dates, not elapsed
    // time: a single day across New Year gives 1 for each.
    EXPECT_EQ(dt_diff_by_part(DT_PART_YEAR, a, b), 1);
    // For the day of the year the two part values are subtracted: 1 - 366 = -365, as 2004 is a
    // leap year.
    EXPECT_EQ(dt_diff_by_part(DT_PART_DAYOFYEAR, a, b), -365);
    EXPECT_EQ(dt_diff_by_part(DT_PART_QUARTER, a, b), 1);
    EXPECT_EQ(dt_diff_by_part(DT_PART_MONTH, a, b), 1);
    EXPECT_EQ(dt_diff_by_part(DT_PART_DAY, b, a), -1);
    EXPECT_EQ(dt_diff_by_part(DT_PART_HOUR, a, b), 24);
    EXPECT_EQ(dt_diff_by_part(DT_PART_MINUTE, a, b), 1440);
    a_timestamp c{ymd(2005, 1, 1), 1500000};
    // 1.5 seconds count as one whole second, while in milliseconds nothing is lost.
    EXPECT_EQ(dt_diff_by_part(DT_PART_SECOND, b, c), 1);
    EXPECT_EQ(dt_diff_by_part(DT_PART_MILLISECOND, b, c), 1500);
    EXPECT_EQ(dt_diff_by_part(DT_PART_WEEKDAY, b, c), 0);
    // 2005-01-01 is a Saturday: Sunday 2005-01-02 starts the next week.
    a_timestamp sun{ymd(2005, 1, 2), 0};
    EXPECT_EQ(dt_diff_by_part(DT_PART_WEEK, b, sun), 1);

    // DT_PART_WEEKDAY runs from Sunday 1 to Saturday 7, DT_PART_CALDAYOFWEEK from Monday 1 to
    // Sunday 7. DT_PART_WEEK starts at 1 on 1 January and steps on each Sunday, so 2005-01-02 is
    // already in week 2, whereas the CALWEEK and CALYEAR pair still puts 2005-01-01 in week 53 of
    // 2004.
    struct PartCase {
        unsigned y, m, d;
        int part;
        int32_t value;
    } parts[] = {
        {2005, 1, 1, DT_PART_CALWEEK, 53},     {2005, 1, 1, DT_PART_CALYEAR, 2004},
        {2005, 1, 3, DT_PART_CALWEEK, 1},      {2005, 1, 3, DT_PART_CALYEAR, 2005},
        // 2007-12-31 is a Monday: its week holds 4 January 2008, so it is
        // week 1 of 2008 (ISO 8601), not a 53rd week of 2007.
        {2007, 12, 31, DT_PART_CALWEEK, 1},    {2007, 12, 31, DT_PART_CALYEAR, 2008},
        {2007, 12, 30, DT_PART_CALWEEK, 52},   {2007, 12, 30, DT_PART_CALYEAR, 2007},
        {2005, 1, 1, DT_PART_WEEKDAY, 7},      {2005, 1, 2, DT_PART_CALDAYOFWEEK, 7},
        {2005, 1, 3, DT_PART_CALDAYOFWEEK, 1}, {2005, 12, 31, DT_PART_DAYOFYEAR, 365},
        {2005, 8, 15, DT_PART_QUARTER, 3},     {2005, 1, 2, DT_PART_WEEK, 2},
        {2005, 1, 1, DT_PART_WEEK, 1},         {2005, 8, 15, DT_PART_MONTH, 8},
    };
    for (const auto &p : parts) {
        a_timestamp ts{ymd(p.y, p.m, p.d), 0};
        EXPECT_EQ(dt_part_value(p.part, ts), p.value) << p.y << "-" << p.m << "-" << p.d << " part " << p.part;
    }
    a_timestamp f{ymd(2005, 1, 1, 7, 8), 9123456};
    EXPECT_EQ(dt_part_value(DT_PART_SECOND, f), 9);
    // The millisecond is the fraction within the second, cut and not rounded: 9123456 gives 9 and
    // 123.
    EXPECT_EQ(dt_part_value(DT_PART_MILLISECOND, f), 123);
    EXPECT_EQ(dt_part_value(DT_PART_HOUR, f), 7);
    EXPECT_EQ(dt_part_value(DT_PART_MINUTE, f), 8);
}

TEST(DatetimeInterchange, SixteenHundredBase) {
    // The other base sits at 1600-02-29, 584388 days after day 0 of the normal form, which is
    // 841518720 minutes.
    EXPECT_EQ(dt_minutes_to_1600_base(ymd(1600, 3, 1)), 1440u);
    EXPECT_EQ(dt_minutes_to_1600_base(ymd(1600, 2, 29)), 0u);
    // The samples take in dates before the 1600 base, both forms and the 0 that means no date;
    // each must survive the trip out and back.
    const uint32_t samples[] = {ymd(1, 1, 1),
                                ymd(1599, 12, 31, 23, 59),
                                ymd(2005, 6, 7, 8, 9),
                                ymd(7910, 12, 31, 23, 59),
                                DT_FAR_FLAG | 2889374u,
                                DT_FAR_FLAG | 3652059u,
                                0u};
    for (uint32_t m : samples) EXPECT_EQ(dt_minutes_from_1600_base(dt_minutes_to_1600_base(m)), m) << m;
    // The bound is DT_FAR_FLAG less the distance between the bases: 4160749568 - 841518720 =
    // 3319230848.
    EXPECT_GE(dt_minutes_to_1600_base(DT_FAR_FLAG | 2889374u), 3319230848u);
}

TEST(DatetimeZone, UtcOffsetAgreesWithTheCLibrary) {
    const char *saved = getenv("TZ");
    // The text is copied because the setenv calls below may overwrite or free what getenv
    // returned.
    std::string keep = saved != nullptr ? saved : "";
    // POSIX zone strings count hours west of UTC as positive, the expected offsets are seconds
    // east: EST5EDT gives -18000 in winter and IST-5:30 gives 19800.
    struct Zone {
        const char *tz;
        int32_t winter, summer;
    } zones[] = {{"UTC0", 0, 0},
                 {"EST5EDT,M3.2.0,M11.1.0", -5 * 3600, -4 * 3600},
                 {"IST-5:30", 19800, 19800},
                 {"CET-1CEST,M3.5.0,M10.5.0/3", 3600, 7200}};
    for (const auto &z : zones) {
        setenv("TZ", z.tz, 1);
        // tzset makes the C library take up the changed TZ before the offsets are asked for.
        tzset();
        a_datetime_parts p;
        dt_minutes_to_parts(ymd(2005, 1, 15, 12, 0), &p);
        EXPECT_EQ(dt_utc_offset_seconds(p), z.winter) << z.tz;
        dt_minutes_to_parts(ymd(2005, 7, 15, 12, 0), &p);
        EXPECT_EQ(dt_utc_offset_seconds(p), z.summer) << z.tz;
        dt_minutes_to_parts(ymd(2105, 7, 15, 23, 30), &p);  // outside the range: same shape of year
        EXPECT_EQ(dt_utc_offset_seconds(p), z.summer) << z.tz;
    }
    // The zone belongs to the whole process, so it is put back for later tests, and a TZ that was
    // unset is unset again instead of left empty. The checks above are EXPECTs, so a failed one
    // still gets here.
    if (saved != nullptr)
        setenv("TZ", keep.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace
