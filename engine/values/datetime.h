// Dates and times: day numbers, minute numbers, broken-down parts, calendar
// arithmetic and the current local time.
//
// Day 1 is 0000-03-01 of the proleptic Gregorian calendar; day 0 means no
// date. A minute number is day * 1440 + minute of the day (normal form, up to
// 0xF7FFFFFF) or 0xF8000000 | day (far form, no time of day) for dates beyond
// 7910-12-31 when built from parts. Functions keep no state; the clock reads
// use the reentrant C library calls.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/values/timestamp.h"

struct a_date_name_table;
class UTCollationImplementationBase;

constexpr uint32_t DT_FAR_FLAG = 0xF8000000u;
constexpr uint32_t DT_FAR_DAY_MASK = 0x7FFFFFFu;
constexpr uint32_t DT_MICROS_PER_MINUTE = 60000000u;
// Date arithmetic switches to the far form from this day number on.
constexpr uint32_t DT_FAR_ARITH_DAY = 2889410u;

struct a_datetime_parts {
    uint16_t year;         // 1-9999; 0 for no date
    uint8_t month;         // 0-based: 0 = January
    uint8_t weekday;       // 0 = Sunday (output only)
    uint16_t day_of_year;  // 0-based (output only)
    uint8_t day;           // 1-31
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint32_t micros;  // within the second, 0-999,999

    uint32_t to_minutes() const;
    void to_timestamp(a_timestamp *out) const;
    bool is_valid() const;
    // Text by a picture (datetime_text.h): the bytes written, no
    // terminator; the _terminated form writes at most size - 1 and a zero.
    size_t format(char *out, size_t size, const char *picture, const a_date_name_table *names,
                  const UTCollationImplementationBase *collation) const;
    size_t format_terminated(char *out, size_t size, const char *picture, const a_date_name_table *names,
                             const UTCollationImplementationBase *collation) const;
};

bool dt_is_leap_year(unsigned year);
// Midnight of (month 1-based, day, year) with the folding rules of the day
// formula; year 0 gives 0, years above 7910 the far form.
uint32_t dt_minutes_from_date(unsigned month, unsigned day, unsigned year);
uint32_t dt_minutes_from_ymd(int year, int month, int day);
uint32_t dt_minutes_to_days(uint32_t m);
uint32_t dt_minute_of_day(uint32_t m);
// A microsecond count within a minute cut down to a unit of microseconds: for
// a unit up to 999999 the part below one second becomes a multiple of the
// unit and whole seconds stay; a larger unit makes the whole count a
// multiple of it. Units 0 and 1 change nothing.
uint32_t dt_truncate_to_unit(uint32_t microseconds, uint32_t unit);
void dt_minutes_to_parts(uint32_t m, a_datetime_parts *parts);
void dt_timestamp_to_parts(const a_timestamp &ts, a_datetime_parts *parts);
void dt_parts_init(a_datetime_parts *parts);
uint32_t dt_truncate_to_day(uint32_t m);

// The current local date and time; the today forms have no time of day,
// the seconds form no fraction of the second.
void dt_now_parts(a_datetime_parts *parts);
void dt_now_timestamp(a_timestamp *out);
void dt_today_parts(a_datetime_parts *parts);
uint32_t dt_now_minutes();
uint32_t dt_today_minutes();
void dt_now_timestamp_seconds(a_timestamp *out);

// Parts of (year, month 1-based, day) with the folding of dt_minutes_from_date.
void dt_parts_of_date(unsigned year, unsigned month, unsigned day, a_datetime_parts *parts);
// The date of `date` with the time of day of `time`.
void dt_timestamp_from_date_and_time(uint32_t date, const a_timestamp &time, a_timestamp *out);
// Whole weeks of days from a to b (toward zero); the count of Sunday
// boundaries since the calendar's base.
int32_t dt_diff_weeks(uint32_t a, uint32_t b);
uint32_t dt_week_number(uint32_t m);

uint32_t dt_add_days(uint32_t m, int32_t n);
uint32_t dt_add_hours(uint32_t m, int32_t n);
uint32_t dt_add_minutes(uint32_t m, int32_t n);
void dt_timestamp_add_seconds(a_timestamp *ts, int32_t n);
void dt_timestamp_add_microseconds(a_timestamp *ts, int32_t n);
// 0 when equal, 1 when a is later, 2 when a is earlier.
int dt_timestamp_compare(const a_timestamp &a, const a_timestamp &b);

// Years and months keep the time of day; a day of the month that the target
// month lacks gives its last day (29 February + 1 year = 28 February).
uint32_t dt_add_years(uint32_t m, int32_t n);
uint32_t dt_add_months(uint32_t m, int32_t n);
uint32_t dt_add_weeks(uint32_t m, int32_t n);

// Date part codes of the built-in functions.
enum : int {
    DT_PART_YEAR = 1,
    DT_PART_MONTH = 2,
    DT_PART_DAY = 3,
    DT_PART_HOUR = 4,
    DT_PART_MINUTE = 5,
    DT_PART_SECOND = 6,
    DT_PART_WEEKDAY = 7,
    DT_PART_QUARTER = 8,
    DT_PART_WEEK = 9,
    DT_PART_DAYOFYEAR = 10,
    DT_PART_MILLISECOND = 11,
    DT_PART_CALWEEK = 12,
    DT_PART_CALYEAR = 13,
    DT_PART_CALDAYOFWEEK = 14,
};

// Adds n of the part to the timestamp in place; unknown parts change nothing.
void dt_add_by_part(int part, int32_t n, a_timestamp *ts);
// b minus a counted in the part; 0 for parts without a difference.
int32_t dt_diff_by_part(int part, const a_timestamp &a, const a_timestamp &b);
// The value of one part of a timestamp.
int32_t dt_part_value(int part, const a_timestamp &ts);
// Whole seconds from a to b.
int64_t dt_timestamp_diff_seconds(const a_timestamp &a, const a_timestamp &b);

// The offset of local time from UTC in seconds (east positive) in force at
// the date and time of the parts; years outside 1970-2038 use a year of the
// same calendar shape inside that range.
int32_t dt_utc_offset_seconds(const a_datetime_parts &parts);

// The interchange form written to value streams and logs: minutes counted
// from 1600-03-01 (modulo 2^32); far values keep their own range.
uint32_t dt_minutes_to_1600_base(uint32_t m);
uint32_t dt_minutes_from_1600_base(uint32_t x);
