// Gregorian calendar arithmetic on day numbers, minute numbers and
// timestamps, and the current local time.
//
// The day formula counts from 0000-03-01 so that the leap day ends each
// counted year; months are shifted to start in March. Arithmetic on minute
// numbers keeps the documented carry rules (a negative minute count is not
// normalised into the day) because stored values and callers rely on them.
#include "engine/values/datetime.h"

#include <string.h>
#include <sys/time.h>
#include <time.h>

namespace {

// Converts between packed date values and calendar parts and does date arithmetic on them. A value
// below the far flag is a day number times 1440 plus the minute of the day; from the flag on it
// holds a day number alone. Steps of days, hours and minutes go through split and join, month and
// year steps through the parts and back. A timestamp adds the microseconds within the minute. In
// the parts, month and day_of_year count from 0 and day from 1. February has 29 days in this
// table; is_valid tests the leap year itself.
const uint8_t kMonthDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool is_far(uint32_t m) { return m >= DT_FAR_FLAG; }

// Day number and minute of the day of a minute number, for arithmetic: the
// far form's day comes back through the 2^32 wrap of (m + 0x8000000).
void split(uint32_t m, int64_t *day, int64_t *minute) {
    if (is_far(m)) {
        *day = uint32_t(m + 0x8000000u);
        *minute = 0;
    } else {
        *day = m / 1440;
        *minute = m % 1440;
    }
}

// The far form is day + 0xF8000000 modulo 2^32, which split undoes by adding 0x8000000; its minute
// is dropped. A negative minute works as a borrow in the normal form: day 100 with minute -60
// gives 143940, which is day 99 at 23:00.
uint32_t join(int64_t day, int64_t minute) {
    // Below the switch day the normal form is kept, except where its minute
    // number would reach the far range (day 2,889,409 from 10:08 on) and so
    // read back as another day: those results take the far form too.
    if (day < int64_t(DT_FAR_ARITH_DAY) && minute + day * 1440 < int64_t(DT_FAR_FLAG))
        return uint32_t(minute + day * 1440);
    return uint32_t(uint64_t(day) - 0x8000000u);
}

}  // namespace

bool dt_is_leap_year(unsigned year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

uint32_t dt_minutes_from_date(unsigned month, unsigned day, unsigned year) {
    // Year 0 marks an empty date with the value 0; dt_minutes_to_parts turns day 0 back into a
    // zero date.
    if (year == 0) return 0;
    uint32_t y, m;
    if (month <= 2) {
        y = year - 1;
        m = month + 9;
    } else {
        y = year;
        m = month - 3;
    }
    // Days of whole centuries, years and months, then the day. 1 January 2000 has y 1999 and m 10:
    // 693960 + 36159 + 306 + 1 = 730426. The day is not limited, so 30 February runs on into
    // March, which the month and year steps rely on.
    uint32_t days = ((y / 100) * 146097) / 4 + ((y % 100) * 1461) / 4 + (153 * m + 2) / 5 + day;
    // 31 December 7910 is day 2889373, whose last minute still lies below the far range.
    if (year <= 7910) return days * 1440;
    return days | DT_FAR_FLAG;
}

uint32_t dt_minutes_from_ymd(int year, int month, int day) {
    // The month may lie outside 1 to 12: 13 becomes January of the next year, 0 December and -1
    // November of the year before. For 12 the quotient adds a year and the zero remainder takes it
    // back.
    int q = month / 12;
    int r = month % 12;
    year += q;
    if (r <= 0) {
        r += 12;
        year -= 1;
    }
    return dt_minutes_from_date(unsigned(r), unsigned(day), unsigned(year));
}

uint32_t dt_minutes_to_days(uint32_t m) { return is_far(m) ? (m & DT_FAR_DAY_MASK) : m / 1440; }

uint32_t dt_minute_of_day(uint32_t m) { return is_far(m) ? 0 : m % 1440; }

uint32_t dt_truncate_to_day(uint32_t m) { return is_far(m) ? m : m - m % 1440; }

void dt_parts_init(a_datetime_parts *p) { memset(p, 0, sizeof *p); }

void dt_minutes_to_parts(uint32_t m, a_datetime_parts *p) {
    uint32_t d = dt_minutes_to_days(m);
    uint32_t mod = dt_minute_of_day(m);
    p->hour = uint8_t(mod / 60);
    p->minute = uint8_t(mod % 60);
    p->second = 0;
    p->micros = 0;
    p->weekday = uint8_t((d + 2) % 7);
    // Day 0 has no date, but the hour and minute set above are kept, so a time alone survives the
    // way back through to_minutes.
    if (d == 0) {
        p->year = 0;
        p->month = 0;
        p->day = 0;
        p->day_of_year = 0;
        return;
    }
    // Undoes the day formula in quarter days: for day 730426, c is 19 and r 145860, then y is 99
    // and t 306, so the year is 1999 until the shift to March is taken back.
    uint32_t c = (4 * d - 1) / 146097;
    uint32_t r = (4 * d - 1) % 146097;
    // r | 3 is 4n + 3 for day n of the century, counted from 0, which gives a leap year its 366th
    // day: n = 1460 yields 5843 / 1461 = 3 with t = 365.
    uint32_t y = (r | 3) / 1461;
    uint32_t r2 = (r | 3) % 1461;
    uint32_t t = r2 / 4;
    uint32_t year = 100 * c + y;
    // k counts months from March: t = 306 gives 1532 / 153 = 10 with rest 2, so the date is day 2
    // / 5 + 1 = 1 of January.
    uint32_t k = (5 * t + 2) / 153;
    uint32_t r3 = (5 * t + 2) % 153;
    p->day = uint8_t(r3 / 5 + 1);
    if (k <= 9) {
        p->month = uint8_t(k + 2);
        // Counted from 0, 1 March is day 59, or 60 in a leap year. January and February below
        // instead take off the 306 days from March to December.
        p->day_of_year = uint16_t(t + 59 + (dt_is_leap_year(year) ? 1 : 0));
    } else {
        year += 1;
        p->month = uint8_t(k - 10);
        p->day_of_year = uint16_t(t - 306);
    }
    p->year = uint16_t(year);
}

void dt_timestamp_to_parts(const a_timestamp &ts, a_datetime_parts *p) {
    dt_minutes_to_parts(ts.minutes, p);
    // Has to follow dt_minutes_to_parts, which clears the second and the microseconds.
    p->second = uint8_t(ts.micros / 1000000);
    p->micros = ts.micros % 1000000;
}

uint32_t a_datetime_parts::to_minutes() const {
    uint32_t m = dt_minutes_from_date(unsigned(month) + 1, day, year);
    // A far value has no place for the time; adding minutes to it would move the day.
    if (year <= 7910) m += unsigned(hour) * 60 + minute;
    return m;
}

void a_datetime_parts::to_timestamp(a_timestamp *out) const {
    out->minutes = to_minutes();
    out->micros = uint32_t(second) * 1000000 + micros;
}

bool a_datetime_parts::is_valid() const {
    // The month test must come first, since month indexes kMonthDays next. micros, weekday and
    // day_of_year are not looked at.
    if (year < 1 || year > 9999 || month > 11 || day < 1 || hour > 23 || minute > 59 || second > 59) return false;
    if (day > kMonthDays[month]) return false;
    if (month == 1 && day == 29 && !dt_is_leap_year(year)) return false;
    return true;
}

void dt_now_parts(a_datetime_parts *p) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    struct tm tm;
    localtime_r(&secs, &tm);
    p->year = uint16_t(tm.tm_year + 1900);
    // struct tm counts months and days of the year from 0 as the parts do, so both are copied
    // without a shift.
    p->month = uint8_t(tm.tm_mon);
    p->weekday = uint8_t(tm.tm_wday);
    p->day_of_year = uint16_t(tm.tm_yday);
    p->day = uint8_t(tm.tm_mday);
    p->hour = uint8_t(tm.tm_hour);
    p->minute = uint8_t(tm.tm_min);
    // A leap second reads as the last second of its minute.
    p->second = uint8_t(tm.tm_sec > 59 ? 59 : tm.tm_sec);
    p->micros = uint32_t(tv.tv_usec);
}

void dt_now_timestamp(a_timestamp *out) {
    a_datetime_parts p;
    dt_now_parts(&p);
    p.to_timestamp(out);
}

void dt_today_parts(a_datetime_parts *p) {
    dt_now_parts(p);
    p->hour = p->minute = p->second = 0;
    p->micros = 0;
}

uint32_t dt_now_minutes() {
    a_datetime_parts p;
    dt_now_parts(&p);
    return p.to_minutes();
}

uint32_t dt_today_minutes() {
    a_datetime_parts p;
    dt_today_parts(&p);
    return p.to_minutes();
}

void dt_now_timestamp_seconds(a_timestamp *out) {
    a_datetime_parts p;
    dt_now_parts(&p);
    p.micros = 0;
    p.to_timestamp(out);
}

void dt_parts_of_date(unsigned year, unsigned month, unsigned day, a_datetime_parts *p) {
    // The round trip fills weekday and day_of_year and moves a day past the month's end: 30
    // February 2001 comes out as 2 March.
    dt_minutes_to_parts(dt_minutes_from_date(month, day, year), p);
}

void dt_timestamp_from_date_and_time(uint32_t date, const a_timestamp &time, a_timestamp *out) {
    a_datetime_parts d, t;
    dt_minutes_to_parts(date, &d);
    dt_timestamp_to_parts(time, &t);
    // The clock of the time value replaces that of the date. Beyond year 7910 to_minutes drops the
    // hour and minute, while second and microseconds stay in out->micros.
    d.hour = t.hour;
    d.minute = t.minute;
    d.second = t.second;
    d.micros = t.micros;
    d.to_timestamp(out);
}

int32_t dt_diff_weeks(uint32_t a, uint32_t b) {
    // Whole spans of 7 days, cut toward zero, so 6 days give 0. DT_PART_WEEK in dt_diff_by_part
    // counts week starts instead.
    return int32_t(int64_t(dt_minutes_to_days(b)) - int64_t(dt_minutes_to_days(a))) / 7;
}

// The added 2 matches the weekday formula, so the number steps up on Sundays.
uint32_t dt_week_number(uint32_t m) { return (dt_minutes_to_days(m) + 2) / 7; }

uint32_t dt_add_days(uint32_t m, int32_t n) {
    int64_t day, minute;
    split(m, &day, &minute);
    return join(day + n, minute);
}

uint32_t dt_add_hours(uint32_t m, int32_t n) {
    int64_t day, minute;
    split(m, &day, &minute);
    // The remainder keeps the sign of n. Passing midnight carries a day below; a minute under 0 is
    // left for join to borrow.
    minute += int64_t(n % 24) * 60;
    day += n / 24;
    if (minute > 1439) {
        minute -= 1440;
        day += 1;
    }
    return join(day, minute);
}

uint32_t dt_add_minutes(uint32_t m, int32_t n) {
    int64_t day, minute;
    split(m, &day, &minute);
    minute += n % 1440;
    day += n / 1440;
    if (minute > 1439) {
        minute -= 1440;
        day += 1;
    }
    return join(day, minute);
}

namespace {

// Adds q whole minutes and a rest of the same sign. A negative rest borrows a minute first: 10 s
// with -15 s gives 55 s and one minute less, while 10 s with -5 s gives 65 s, cut to 5 s with the
// minute unchanged.
void add_in_minute(a_timestamp *ts, int32_t q, int64_t r_us, bool negative) {
    int64_t s = int64_t(ts->micros) + r_us + (negative ? DT_MICROS_PER_MINUTE : 0);
    if (s < int64_t(DT_MICROS_PER_MINUTE)) {
        ts->micros = uint32_t(s);
        ts->minutes += uint32_t(q - (negative ? 1 : 0));
    } else {
        ts->micros = uint32_t(s - DT_MICROS_PER_MINUTE);
        ts->minutes += uint32_t(q + (negative ? 0 : 1));
    }
}

}  // namespace

void dt_timestamp_add_microseconds(a_timestamp *ts, int32_t n) {
    int32_t q = n / int32_t(DT_MICROS_PER_MINUTE);
    int32_t r = n % int32_t(DT_MICROS_PER_MINUTE);
    add_in_minute(ts, q, r, r < 0);
}

void dt_timestamp_add_seconds(a_timestamp *ts, int32_t n) {
    int32_t q = n / 60;
    int32_t r = n % 60;
    add_in_minute(ts, q, int64_t(r) * 1000000, r < 0);
}

// 1 means a is later, 2 earlier and 0 equal, unlike the codes in compare_convert.h. Far values
// sort after normal ones because their numbers are larger.
int dt_timestamp_compare(const a_timestamp &a, const a_timestamp &b) {
    if (a.minutes != b.minutes) return a.minutes > b.minutes ? 1 : 2;
    if (a.micros != b.micros) return a.micros > b.micros ? 1 : 2;
    return 0;
}

namespace {

// The parts' date rebuilt with its time of day (none beyond 7910).
uint32_t rebuild(const a_datetime_parts &p) { return p.to_minutes(); }

int32_t hour_number(uint32_t m) {
    if (is_far(m)) return int32_t((m & DT_FAR_DAY_MASK) * 24);
    return int32_t(m / 60);
}

// Weekday (0 = Sunday) of 1 January of a year.
unsigned jan1_weekday(unsigned year) {
    a_datetime_parts p;
    dt_minutes_to_parts(dt_minutes_from_date(1, 1, year), &p);
    return p.weekday;
}

// Days at the start of the year that belong to the previous year's last
// calendar week, and the offset that numbers the rest (weeks begin Monday).
void first_week_offset(unsigned year, int *lead, int *offset) {
    // 1 January on a Friday (5) gives lead 3 and offset -3: days 0 to 2 belong to the old year and
    // day 3, a Monday, gets (3 - 3) / 7 + 1 = week 1. On a Thursday (4) lead is 0 and offset 3, so
    // week 2 starts at day 4.
    unsigned w = jan1_weekday(year);
    if (w == 0) {
        *lead = 1;
        *offset = -1;
    } else if (w >= 5) {
        *lead = int(8 - w);
        *offset = int(w) - 8;
    } else {
        *lead = 0;
        *offset = int(w) - 1;
    }
}

int32_t calendar_week(const a_datetime_parts &p, bool want_year) {
    // The last days of December that share their week with 4 January of
    // the next year (a December 31 on Monday to Wednesday) are that year's
    // week 1.
    if (p.month == 11) {
        // The weekday before the next 1 January. For 2024 it is Tuesday (2), so 30 and 31 December
        // fall in week 1 of 2025.
        const unsigned dec31 = (jan1_weekday(unsigned(p.year) + 1) + 6) % 7;
        if (dec31 >= 1 && dec31 <= 3 && p.day > 31 - dec31) return want_year ? p.year + 1 : 1;
    }
    int lead, offset;
    first_week_offset(p.year, &lead, &offset);
    int t = p.day_of_year;
    int year = p.year;
    // 1 January 2000 is a Saturday with lead 2, so it belongs to 1999: day 364 with offset -3
    // gives 361 / 7 + 1 = week 52.
    if (lead >= t + 1) {
        year -= 1;
        if (want_year) return year;
        first_week_offset(unsigned(year), &lead, &offset);
        a_datetime_parts dec31;
        dt_minutes_to_parts(dt_minutes_from_date(12, 31, unsigned(year)), &dec31);
        t = dec31.day_of_year;
    } else if (want_year) {
        return year;
    }
    return (t + offset) / 7 + 1;
}

}  // namespace

uint32_t dt_add_years(uint32_t m, int32_t n) {
    a_datetime_parts p;
    dt_minutes_to_parts(m, &p);
    uint8_t day = p.day;
    p.year = uint16_t(p.year + n);
    // 29 February 2024 plus one year is built as 29 February 2025 and reads back as 1 March; the
    // changed day reveals it.
    uint32_t r = rebuild(p);
    a_datetime_parts q;
    dt_minutes_to_parts(r, &q);
    // Back one day to the month's last day; a far value counts days, not
    // minutes, so it steps back by 1.
    if (q.day != day) r -= is_far(r) ? 1u : 1440u;
    return r;
}

uint32_t dt_add_months(uint32_t m, int32_t n) {
    a_datetime_parts p;
    dt_minutes_to_parts(m, &p);
    uint8_t day = p.day;
    int32_t total = int32_t(p.month) + n;
    int32_t q = total / 12, r = total % 12;
    int32_t year = int32_t(p.year) + q;
    // A remainder of 0 or less moves up by 12 and the year back by 1: March minus 3 has total -1,
    // so r is 11, December of the year before.
    if (r <= 0) {
        r += 12;
        year -= 1;
    }
    // A month index of 12 reads as January of the next year in the day formula.
    p.year = uint16_t(year);
    p.month = uint8_t(r);
    uint32_t mins = rebuild(p);
    a_datetime_parts check;
    dt_minutes_to_parts(mins, &check);
    // 31 January 2023 plus one month is built as 31 February and reads back as 3 March; going back
    // 3 days gives 28 February.
    if (check.day != day) mins -= uint32_t(check.day) * (is_far(mins) ? 1u : 1440u);
    return mins;
}

uint32_t dt_add_weeks(uint32_t m, int32_t n) { return dt_add_days(m, int32_t(int64_t(n) * 7)); }

int64_t dt_timestamp_diff_seconds(const a_timestamp &a, const a_timestamp &b) {
    // Cut to milliseconds before subtracting, then to seconds toward zero; the result is positive
    // when b is later.
    int64_t ams = int64_t(a.minutes) * 60000 + a.micros / 1000;
    int64_t bms = int64_t(b.minutes) * 60000 + b.micros / 1000;
    return (bms - ams) / 1000;
}

void dt_add_by_part(int part, int32_t n, a_timestamp *ts) {
    switch (part) {
    case DT_PART_YEAR:
        ts->minutes = dt_add_years(ts->minutes, n);
        break;
    case DT_PART_MONTH:
        ts->minutes = dt_add_months(ts->minutes, n);
        break;
    case DT_PART_DAY:
    case DT_PART_WEEKDAY:
    case DT_PART_DAYOFYEAR:
        ts->minutes = dt_add_days(ts->minutes, n);
        break;
    case DT_PART_HOUR:
        ts->minutes = dt_add_hours(ts->minutes, n);
        break;
    case DT_PART_MINUTE:
        ts->minutes = dt_add_minutes(ts->minutes, n);
        break;
    case DT_PART_QUARTER:
        ts->minutes = dt_add_months(ts->minutes, int32_t(int64_t(n) * 3));
        break;
    case DT_PART_WEEK:
        ts->minutes = dt_add_weeks(ts->minutes, n);
        break;
    case DT_PART_SECOND: {
        // At 10 s with n = -15, s is -5, so a minute is borrowed and 55 s stored. The microseconds
        // below the second are kept.
        int32_t q = n / 60, r = n % 60;
        int32_t s = int32_t(ts->micros / 1000000) + r;
        int32_t q2 = s / 60, r2 = s % 60;
        ts->minutes = dt_add_minutes(ts->minutes, q + q2 - (r2 < 0 ? 1 : 0));
        ts->micros = uint32_t((r2 < 0 ? r2 + 60 : r2) * 1000000) + ts->micros % 1000000;
        break;
    }
    case DT_PART_MILLISECOND: {
        int32_t q = n / 60000, r = n % 60000;
        int32_t s = int32_t(ts->micros / 1000) + r;
        int32_t q2 = s / 60000, r2 = s % 60000;
        ts->minutes = dt_add_minutes(ts->minutes, q + q2 - (r2 < 0 ? 1 : 0));
        // Digits below the millisecond are dropped: 12345678 microseconds plus 1 ms become
        // 12346000.
        ts->micros = uint32_t((r2 < 0 ? r2 + 60000 : r2) * 1000);
        break;
    }
    // Other parts, the calendar week ones among them, leave the timestamp as it is.
    default:
        break;
    }
}

int32_t dt_diff_by_part(int part, const a_timestamp &a, const a_timestamp &b) {
    a_datetime_parts pa, pb;
    switch (part) {
    case DT_PART_YEAR:
        dt_minutes_to_parts(a.minutes, &pa);
        dt_minutes_to_parts(b.minutes, &pb);
        // Counts changes of year, not elapsed years: 31 December to the next day is 1. Months and
        // quarters work alike.
        return int32_t(pb.year) - int32_t(pa.year);
    case DT_PART_MONTH:
        dt_minutes_to_parts(a.minutes, &pa);
        dt_minutes_to_parts(b.minutes, &pb);
        return (int32_t(pb.year) - int32_t(pa.year)) * 12 + int32_t(pb.month) - int32_t(pa.month);
    case DT_PART_DAY:
        return int32_t(dt_minutes_to_days(b.minutes)) - int32_t(dt_minutes_to_days(a.minutes));
    case DT_PART_HOUR:
        // Elapsed minutes divided by 60, so 10:59 to 11:01 is 0. A far value on either side
        // switches to subtracting hour numbers.
        if (a.minutes < 0xF7FFFFFFu && b.minutes < 0xF7FFFFFFu) return (int32_t(b.minutes) - int32_t(a.minutes)) / 60;
        return hour_number(b.minutes) - hour_number(a.minutes);
    case DT_PART_MINUTE:
        return int32_t(b.minutes - a.minutes);
    case DT_PART_SECOND:
        return int32_t(dt_timestamp_diff_seconds(a, b));
    case DT_PART_QUARTER:
        dt_minutes_to_parts(a.minutes, &pa);
        dt_minutes_to_parts(b.minutes, &pb);
        return (int32_t(pb.year) * 4 + pb.month / 3) - (int32_t(pa.year) * 4 + pa.month / 3);
    case DT_PART_WEEK: {
        dt_minutes_to_parts(a.minutes, &pa);
        dt_minutes_to_parts(b.minutes, &pb);
        // Both sides move back to the Sunday of their week, so a Saturday to the next day counts
        // as 1.
        uint32_t sa = dt_add_minutes(a.minutes, -int32_t(pa.weekday) * 1440);
        uint32_t sb = dt_add_minutes(b.minutes, -int32_t(pb.weekday) * 1440);
        return (int32_t(dt_minutes_to_days(sb)) - int32_t(dt_minutes_to_days(sa))) / 7;
    }
    case DT_PART_DAYOFYEAR:
        dt_minutes_to_parts(a.minutes, &pa);
        dt_minutes_to_parts(b.minutes, &pb);
        // The years are left out, so 31 December to the next day gives a negative number.
        return int32_t(pb.day_of_year) - int32_t(pa.day_of_year);
    case DT_PART_MILLISECOND:
        return int32_t(b.minutes * 60000u + b.micros / 1000 - a.micros / 1000 - a.minutes * 60000u);
    default:
        return 0;
    }
}

int32_t dt_part_value(int part, const a_timestamp &ts) {
    a_datetime_parts p;
    dt_minutes_to_parts(ts.minutes, &p);
    switch (part) {
    case DT_PART_YEAR:
        return p.year;
    case DT_PART_MONTH:
        return p.month + 1;
    case DT_PART_DAY:
        return p.day;
    case DT_PART_HOUR:
        return p.hour;
    case DT_PART_MINUTE:
        return p.minute;
    case DT_PART_SECOND:
        return int32_t(ts.micros / 1000000);
    case DT_PART_WEEKDAY:
        return p.weekday + 1;
    case DT_PART_QUARTER:
        return p.month / 3 + 1;
    case DT_PART_WEEK:
        // Weeks start on Sunday and week 1 holds 1 January: 2000 began on a Saturday (6), so 2
        // January gives (1 + 6) / 7 + 1 = 2.
        return int32_t((p.day_of_year + jan1_weekday(p.year)) / 7 + 1);
    case DT_PART_DAYOFYEAR:
        return p.day_of_year + 1;
    case DT_PART_MILLISECOND:
        return int32_t((ts.micros % 1000000) / 1000);
    case DT_PART_CALWEEK:
        return calendar_week(p, false);
    case DT_PART_CALYEAR:
        return calendar_week(p, true);
    case DT_PART_CALDAYOFWEEK:
        return p.weekday == 0 ? 7 : p.weekday;
    default:
        return 0;
    }
}

int32_t dt_utc_offset_seconds(const a_datetime_parts &parts) {
    int year = parts.year;
    // A year outside the range borrows the first one inside it with the same length and first
    // weekday, hence the same calendar: 2040 is a leap year beginning on a Sunday, so 1984 is
    // used, with the daylight saving rules of that year.
    if (year < 1970 || year > 2038) {
        bool leap = dt_is_leap_year(unsigned(year));
        unsigned w = jan1_weekday(unsigned(year));
        for (int y = 1970; y <= 2038; ++y) {
            if (dt_is_leap_year(unsigned(y)) == leap && jan1_weekday(unsigned(y)) == w) {
                year = y;
                break;
            }
        }
    }
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = parts.month;
    tm.tm_mday = parts.day;
    tm.tm_hour = parts.hour;
    tm.tm_min = parts.minute;
    tm.tm_sec = parts.second;
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    struct tm utc;
    gmtime_r(&t, &utc);
    int32_t local = int32_t(parts.hour) * 3600 + parts.minute * 60 + parts.second;
    int32_t u = utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec;
    // 384 is 12 * 32, so these codes sort by date. They need the borrowed year, since utc holds it
    // too. At 20:00 with UTC at 01:00 the next day, u becomes 3600 + 86400 and the offset 72000 -
    // 90000 = -18000.
    int local_date = year * 384 + parts.month * 32 + parts.day;
    int utc_date = (utc.tm_year + 1900) * 384 + utc.tm_mon * 32 + utc.tm_mday;
    if (utc_date > local_date)
        u += 86400;
    else if (utc_date < local_date)
        u -= 86400;
    return local - u;
}

uint32_t dt_minutes_to_1600_base(uint32_t m) {
    // Far days follow straight on from the normal values in wrapping unsigned arithmetic: the last
    // normal value, 0xF7FFFFFF, maps to 3319230847 and far day 1 to 3319230848.
    if (is_far(m)) return (m & DT_FAR_DAY_MASK) - 975736449u;
    // 841518720 is 584388 days of 1440 minutes, the day number of 29 February 1600.
    return m - 841518720u;
}

uint32_t dt_minutes_from_1600_base(uint32_t x) {
    // The sum is the far day less 1, so the test picks out the block that far days map to; other
    // numbers give a sum above the limit.
    if (x + 975736448u <= 0x7FFFFFFu) return (x + 975736449u) | DT_FAR_FLAG;
    return x + 841518720u;
}

uint32_t dt_truncate_to_unit(uint32_t microseconds, uint32_t unit) {
    if (unit <= 1) return microseconds;
    if (unit <= 999999) {
        // Truncates within the second, so the steps restart there: 1950000 with unit 300000 gives
        // 1900000, not 1800000.
        const uint32_t below = microseconds % 1000000;
        return microseconds - below + below / unit * unit;
    }
    return microseconds / unit * unit;
}
