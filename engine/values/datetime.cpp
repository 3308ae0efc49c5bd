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

uint32_t join(int64_t day, int64_t minute) {
    if (day < int64_t(DT_FAR_ARITH_DAY))
        return uint32_t(minute + day * 1440);
    return uint32_t(uint64_t(day) - 0x8000000u);
}

}  // namespace

bool dt_is_leap_year(unsigned year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

uint32_t dt_minutes_from_date(unsigned month, unsigned day, unsigned year) {
    if (year == 0)
        return 0;
    uint32_t y, m;
    if (month <= 2) {
        y = year - 1;
        m = month + 9;
    } else {
        y = year;
        m = month - 3;
    }
    uint32_t days = ((y / 100) * 146097) / 4 + ((y % 100) * 1461) / 4 + (153 * m + 2) / 5 + day;
    if (year <= 7910)
        return days * 1440;
    return days | DT_FAR_FLAG;
}

uint32_t dt_minutes_from_ymd(int year, int month, int day) {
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
    if (d == 0) {
        p->year = 0;
        p->month = 0;
        p->day = 0;
        p->day_of_year = 0;
        return;
    }
    uint32_t c = (4 * d - 1) / 146097;
    uint32_t r = (4 * d - 1) % 146097;
    uint32_t y = (r | 3) / 1461;
    uint32_t r2 = (r | 3) % 1461;
    uint32_t t = r2 / 4;
    uint32_t year = 100 * c + y;
    uint32_t k = (5 * t + 2) / 153;
    uint32_t r3 = (5 * t + 2) % 153;
    p->day = uint8_t(r3 / 5 + 1);
    if (k <= 9) {
        p->month = uint8_t(k + 2);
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
    p->second = uint8_t(ts.micros / 1000000);
    p->micros = ts.micros % 1000000;
}

uint32_t a_datetime_parts::to_minutes() const {
    uint32_t m = dt_minutes_from_date(unsigned(month) + 1, day, year);
    if (year <= 7910)
        m += unsigned(hour) * 60 + minute;
    return m;
}

void a_datetime_parts::to_timestamp(a_timestamp *out) const {
    out->minutes = to_minutes();
    out->micros = uint32_t(second) * 1000000 + micros;
}

bool a_datetime_parts::is_valid() const {
    if (year < 1 || year > 9999 || month > 11 || day < 1 || hour > 23 || minute > 59 ||
        second > 59)
        return false;
    if (day > kMonthDays[month])
        return false;
    if (month == 1 && day == 29 && !dt_is_leap_year(year))
        return false;
    return true;
}

void dt_now_parts(a_datetime_parts *p) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    struct tm tm;
    localtime_r(&secs, &tm);
    p->year = uint16_t(tm.tm_year + 1900);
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

uint32_t dt_add_days(uint32_t m, int32_t n) {
    int64_t day, minute;
    split(m, &day, &minute);
    return join(day + n, minute);
}

uint32_t dt_add_hours(uint32_t m, int32_t n) {
    int64_t day, minute;
    split(m, &day, &minute);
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

int dt_timestamp_compare(const a_timestamp &a, const a_timestamp &b) {
    if (a.minutes != b.minutes)
        return a.minutes > b.minutes ? 1 : 2;
    if (a.micros != b.micros)
        return a.micros > b.micros ? 1 : 2;
    return 0;
}
