// Calendar arithmetic against python3's datetime (datetime_cases.txt, written
// by make_datetime_cases.py beside this file), the far range included: every
// date from 7911 on reads back to its parts and through the interchange form,
// and arithmetic near the switch to the far form never produces a minute
// number that reads back as another day.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>

#include <sstream>
#include <string>

#include "engine/values/datetime.h"
#include "tests/engine/values/case_lines.h"

namespace {

uint32_t build(int y, int mo, int d, int h, int mi) {
    a_datetime_parts p;
    dt_parts_init(&p);
    p.year = uint16_t(y);
    p.month = uint8_t(mo - 1);
    p.day = uint8_t(d);
    p.hour = uint8_t(h);
    p.minute = uint8_t(mi);
    return p.to_minutes();
}

std::string show(uint32_t m) {
    a_datetime_parts p;
    dt_minutes_to_parts(m, &p);
    std::ostringstream o;
    o << p.year << " " << p.month + 1 << " " << int(p.day) << " " << int(p.hour) << " " << int(p.minute);
    return o.str();
}

TEST(DatetimePython, ArithmeticTable) {
    const std::vector<std::string> lines = case_lines("datetime_cases.txt");
    ASSERT_FALSE(lines.empty());
    int count = 0;
    for (const std::string &line : lines) {
        std::istringstream ls(line);
        std::string op;
        ls >> op;
        if (op == "diff") {
            int y1, m1, d1, y2, m2, d2, days, weekday, yday;
            ls >> y1 >> m1 >> d1 >> y2 >> m2 >> d2 >> days >> weekday >> yday;
            a_timestamp a{build(y1, m1, d1, 0, 0), 0}, b{build(y2, m2, d2, 0, 0), 0};
            EXPECT_EQ(dt_diff_by_part(DT_PART_DAY, a, b), days) << line;
            EXPECT_EQ(dt_diff_weeks(a.minutes, b.minutes), days / 7) << line;
            EXPECT_EQ(dt_part_value(DT_PART_WEEKDAY, b), weekday) << line;
            EXPECT_EQ(dt_part_value(DT_PART_DAYOFYEAR, b), yday) << line;
            count++;
            continue;
        }
        int y, mo, d, h, mi, n;
        ls >> y >> mo >> d >> h >> mi >> n;
        std::string expect;
        std::getline(ls, expect);
        expect.erase(0, expect.find_first_not_of(' '));
        const uint32_t m = build(y, mo, d, h, mi);
        uint32_t r = 0;
        if (op == "days") r = dt_add_days(m, n);
        if (op == "hours") r = dt_add_hours(m, n);
        if (op == "minutes") r = dt_add_minutes(m, n);
        if (op == "months") r = dt_add_months(m, n);
        if (op == "years") r = dt_add_years(m, n);
        EXPECT_EQ(show(r), expect) << line;
        count++;
    }
    EXPECT_GT(count, 1500);
}

TEST(DatetimePython, FarDatesRoundTrip) {
    // Every day from 7911-01-01 to 9999-12-31 in the far form: its parts are
    // a valid date one day after the previous one, rebuild to the same value
    // and pass through the interchange form unchanged. Date arithmetic
    // reaches the same day (in the normal form below day 2,889,410).
    const uint32_t first = build(7911, 1, 1, 0, 0);
    const uint32_t last = build(9999, 12, 31, 0, 0);
    ASSERT_EQ(first, DT_FAR_FLAG | 2889374u);
    a_datetime_parts prev;
    dt_minutes_to_parts(build(7910, 12, 31, 0, 0), &prev);
    int days = 0;
    for (uint32_t m = first; m <= last; m++) {
        a_datetime_parts p;
        dt_minutes_to_parts(m, &p);
        ASSERT_TRUE(p.is_valid()) << m;
        ASSERT_EQ(p.to_minutes(), m);
        ASSERT_EQ(dt_minutes_from_1600_base(dt_minutes_to_1600_base(m)), m);
        const bool next_day = p.day == prev.day + 1 && p.month == prev.month && p.year == prev.year;
        const bool next_month =
            p.day == 1 && (p.month == prev.month + 1 || (p.month == 0 && prev.month == 11 && p.year == prev.year + 1));
        ASSERT_TRUE(next_day || next_month) << m;
        ASSERT_EQ(dt_minutes_to_days(dt_add_days(first, days)), m & DT_FAR_DAY_MASK);
        prev = p;
        days++;
    }
    EXPECT_EQ(days, 762992);  // python3: the ordinal difference plus one
}

TEST(DatetimePython, NoMinuteNumberReadsAsAnotherDay) {
    // Day 2,889,409 (7911-02-05) at 10:08 would reach 0xF8000000 in the
    // normal form: results from there on take the far form of their day.
    const uint32_t day = 2889409;
    const uint32_t before = day * 1440 + 607;  // 10:07, still normal
    EXPECT_LT(before, DT_FAR_FLAG);
    const uint32_t next = dt_add_minutes(before, 1);
    EXPECT_EQ(next, DT_FAR_FLAG | day);
    EXPECT_EQ(show(next), "7911 2 5 0 0");
    EXPECT_EQ(dt_add_hours(day * 1440, 23), DT_FAR_FLAG | day);
    EXPECT_EQ(dt_add_days(2889408u * 1440 + 700, 1), DT_FAR_FLAG | day);
    EXPECT_EQ(dt_add_days(2889408u * 1440 + 600, 1), day * 1440 + 600);
    // One minute on from any minute of the last normal days lands on the
    // day that minute belongs to.
    for (uint32_t m = 2889300u * 1440; m < DT_FAR_FLAG - 1; m += 7) {
        const uint32_t r = dt_add_minutes(m, 1);
        ASSERT_EQ(dt_minutes_to_days(r), (m + 1) / 1440) << m;
    }
}

TEST(DatetimePython, DateWithTimeAndTodayForms) {
    a_timestamp t{13 * 60 + 45, 12 * 1000000 + 345};
    a_timestamp out;
    dt_timestamp_from_date_and_time(build(2005, 1, 1, 8, 0), t, &out);
    EXPECT_EQ(out.minutes, build(2005, 1, 1, 13, 45));
    EXPECT_EQ(out.micros, 12000345u);
    a_datetime_parts p;
    dt_parts_of_date(2005, 1, 1, &p);
    EXPECT_EQ(p.weekday, 6);
    EXPECT_EQ(dt_week_number(build(2005, 1, 1, 0, 0)), (732253u + 2) / 7);
    dt_today_parts(&p);
    EXPECT_TRUE(p.is_valid());
    EXPECT_EQ(p.hour + p.minute + p.second, 0);
    EXPECT_EQ(dt_today_minutes() % 1440, 0u);
    a_timestamp now;
    dt_now_timestamp_seconds(&now);
    EXPECT_EQ(now.micros % 1000000, 0u);
}

}  // namespace
