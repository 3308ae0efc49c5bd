// The date and time built-ins and their date arithmetic (see
// datetime_builtins.h): the date-part services, the callbacks of the
// datetime and datearith families and their four factories.
#include "engine/builtins/datetime_builtins.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "engine/builtins/builtin_value_io.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_factory.h"
#include "engine/build/option_snapshot.h"
#include "engine/builtins/function_registry.h"
#include "engine/builtins/function_table_gen.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dtype.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/machine/dfm_value_errors.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/conn_settings.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/values/datetime.h"
#include "engine/values/datetime_text.h"
#include "engine/values/decimal.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "utils/etc/collation.h"

// ---- date-part services ----

int date_part_lookup(const UTCollationImplementationBase *collation, const char *name) {
    if (name == nullptr) return -1;
    for (int row = 0; row < BLT_DATEPART_COUNT; ++row) {
        for (int k = 0; k < 2; ++k) {
            const char *text = blt_datepart_names[row][k];
            const bool same = collation != nullptr ? collation->Compare(name, text) == 0 : strcasecmp(name, text) == 0;
            // Each row holds two spellings of one part, so the index encodes both: the second
            // spelling in row 3 is 7, and date_part_code turns 6 and 7 alike into code 4.
            if (same) return 2 * row + k;
        }
    }
    return -1;
}

// Codes start at 1, which leaves 0 for a name that was not found.
int date_part_code(int keyword_index) { return keyword_index < 0 ? 0 : keyword_index / 2 + 1; }

const char *date_part_keyword_text(int keyword_index) { return datepart_name(keyword_index); }

// Turns a code back into the even keyword index of its row. It never returns null, so error texts
// can use the result directly.
const char *date_part_name(int code) {
    const char *name = code >= 1 ? datepart_name(2 * (code - 1)) : nullptr;
    return name != nullptr ? name : "?";
}

// ---- time routines ----

void dt_truncate_ts_to_unit(a_timestamp *ts, uint32_t unit) { ts->micros = dt_truncate_to_unit(ts->micros, unit); }

namespace {

// Widened to a signed 64-bit number so that differences can be negative and products with minutes
// or milliseconds do not wrap.
int64_t day_number(uint32_t m) { return dt_minutes_to_days(m); }

// The minute word of a day number and minute of the day, in range; false
// outside 0001-01-01 .. 9999-12-31.
bool minutes_of(int64_t day, int64_t minute_of_day, uint32_t *out) {
    // The upper bound subtracts the far flag because a far date's word is the flag plus its day
    // number, which makes the two sides comparable.
    if (day < int64_t(DT_FIRST_MINUTE / 1440) || day > int64_t(DT_LAST_MINUTE - DT_FAR_FLAG)) return false;
    // Through the calendar's own carry, so a far date takes the form it keeps.
    *out = dt_add_days(uint32_t(DT_FIRST_MINUTE), int32_t(day - int64_t(DT_FIRST_MINUTE / 1440)));
    // Callers pass a minute of the day from 0 to 1439, so the narrowing loses nothing.
    if (minute_of_day != 0) *out = dt_add_minutes(*out, int32_t(minute_of_day));
    return true;
}

}  // namespace

bool dt_add_minutes_scaled(a_timestamp *ts, int64_t n, int64_t factor, bool wrap) {
    // |n| < 2^31 and factor <= 1440: the product and the sum stay far inside 64 bits.
    const int64_t total = int64_t(day_number(ts->minutes)) * 1440 + dt_minute_of_day(ts->minutes) + n * factor;
    if (wrap) {
        // C++ division truncates toward zero, so a negative total leaves a negative remainder that
        // has to be lifted into 0 to 1439. The wrapped form keeps only the minute of the day.
        int64_t r = total % 1440;
        if (r < 0) r += 1440;
        ts->minutes = uint32_t(r);
        return true;
    }
    int64_t day = total / 1440, minute = total % 1440;
    // Borrows a day for a negative remainder: a total of -30 divides into day 0 and minute -30,
    // which becomes day -1 and minute 1410.
    if (minute < 0) {
        minute += 1440;
        day -= 1;
    }
    uint32_t m;
    // The result goes through a local, so a failed range check leaves *ts as it was. The
    // microseconds are not touched in any case.
    if (!minutes_of(day, minute, &m)) return false;
    ts->minutes = m;
    return true;
}

int64_t dt_seconds_since_origin(const a_timestamp &ts) {
    // Dividing drops the fraction of a second. The microsecond field covers the whole minute, so
    // it supplies the seconds as well.
    return day_number(ts.minutes) * 86400 + int64_t(dt_minute_of_day(ts.minutes)) * 60 + ts.micros / 1000000;
}

namespace {

// ---- frame access ----

a_value &arg(dfm_CallFrame *f, uint32_t i) { return *f->GetArg(i); }
a_timestamp ts_arg(dfm_CallFrame *f, uint32_t i) { return val_get_timestamp(arg(f, i)); }
// Cuts the argument to 32 bits, which keeps the counts taken from it small enough for the 64-bit
// products below.
int32_t int_arg(dfm_CallFrame *f, uint32_t i) { return int32_t(val_get_int64(arg(f, i))); }



void set_int(dfm_CallFrame *f, int64_t x) {
    // Codes 7 and 8 are set through the 64-bit routine with the frame's heap. Other codes get the
    // number as a low and a high word, the high one carrying the sign.
    const int code = blt_result_domain(f);
    if (code == 8 || code == 7)
        val_set_int64(f->result, code, x, blt_heap(f));
    else
        val_set_integer(f->result, uint32_t(x), uint32_t(uint64_t(x) >> 32), code);
}
// The callbacks here pass 26 for a date and 25 for a time of day. The default of 27 serves the
// full timestamps.
void set_ts(dfm_CallFrame *f, const a_timestamp &ts, int code = 27) {
    val_set_datetime(f->result, ts.minutes, ts.micros, code);
}
void set_text(dfm_CallFrame *f, const char *text, size_t n) {
    a_string *s = dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(text), uint32_t(n), blt_heap(f));
    if (s != nullptr) val_set_string(f->result, s, blt_result_domain(f));
}

// The timestamp cut by the options (truncate_timestamp_values and
// default_timestamp_increment).
void truncate_by_options(dfm_CallFrame *f, a_timestamp *ts) {
    // Only the lowest bit of the option switches truncation on. The increment is then forced into
    // 1 to 1000000, so that a zero or an oversized setting cannot reach the truncation.
    if ((blt_option(f, OPTSNAP_TRUNCATE_TIMESTAMP_VALUES, 0) & 1) == 0) return;
    uint32_t unit = blt_option(f, OPTSNAP_DEFAULT_TIMESTAMP_INCREMENT, 1);
    if (unit < 1) unit = 1;
    if (unit > 1000000) unit = 1000000;
    dt_truncate_ts_to_unit(ts, unit);
}

// 632 naming the call: the function, the part's name and the two values
// the call combined.
void raise_range(dfm_CallFrame *f, const char *function, int part, uint32_t a, uint32_t b) {
    // a and b are argument indexes, not values, and part 0 stands for a call that has no date
    // part. Callers return 0 right after this, having left the result NULL.
    dfm_raiseFunctionOverflow(f->eval_context != nullptr ? f->eval_context->options : nullptr, function, part > 0 ? date_part_name(part) : "", arg(f, a), arg(f, b));
    f->SetResultNull();
}

void parts_of(const a_timestamp &ts, a_datetime_parts *p) { dt_timestamp_to_parts(ts, p); }

// The connection's CHAR (or NCHAR) date names: the name at index i of the
// first table that has it; the built-in English names without a connection.
const char *date_name(dfm_CallFrame *f, int i, bool nchar) {
    Connection *c = blt_current_connection(f);
    a_conn_date_names *sets = c != nullptr ? conn_date_names(c) : nullptr;
    if (sets != nullptr) {
        const a_date_names &n = nchar ? sets->nchar_names : sets->char_names;
        // The bound of 3 holds even if count is larger. A missing or empty name does not end the
        // search but passes it to the next table.
        for (uint32_t t = 0; t < n.count && t < 3; ++t) {
            const char *text = n.tables[t] != nullptr ? n.tables[t]->names[i] : nullptr;
            if (text != nullptr && *text != '\0') return text;
        }
    }
    const char *e = dt_english_names()->names[i];
    return e != nullptr ? e : "";
}

// Fills the caller's table with pointers to the names, not copies, so the table is good only while
// the connection's names stay in place.
const a_date_name_table *name_table(dfm_CallFrame *f, bool nchar, a_date_name_table *scratch) {
    for (int i = 0; i < DT_NAME_COUNT; ++i) scratch->names[i] = date_name(f, i, nchar);
    return scratch;
}

uint32_t longest_char_name() {
    // This runs while an expression is being built, when there is no call frame, so the connection
    // comes from conn_current.
    Connection *c = conn_current();
    a_conn_date_names *sets = c != nullptr ? conn_date_names(c) : nullptr;
    uint32_t n = sets != nullptr ? sets->char_names.longest : 0;
    // Without a recorded longest name, the English names that date_name falls back to are measured
    // instead, so the declared length still fits them.
    if (n == 0) {
        for (int i = 0; i < DT_NAME_COUNT; ++i) {
            const char *e = dt_english_names()->names[i];
            if (e != nullptr && strlen(e) > n) n = uint32_t(strlen(e));
        }
    }
    return n;
}

}  // namespace

// ---- callbacks: taking dates apart ----

int fcn_year(dfm_CallFrame *f) {
    // The callbacks in this group take argument 0 apart and store one field. A return of 1 means
    // the result was set, NULL included, while 0 follows a raised error.
    a_datetime_parts p;
    parts_of(ts_arg(f, 0), &p);
    set_int(f, p.year);
    return 1;
}
int fcn_years(dfm_CallFrame *f) { return fcn_year(f); }

int fcn_month(dfm_CallFrame *f) {
    a_datetime_parts p;
    parts_of(ts_arg(f, 0), &p);
    // The parts count months from 0, so January arrives here as 0. Weekdays are counted the same
    // way.
    set_int(f, p.month + 1);
    return 1;
}
int fcn_day(dfm_CallFrame *f) {
    a_datetime_parts p;
    parts_of(ts_arg(f, 0), &p);
    set_int(f, p.day);
    return 1;
}
int fcn_dow(dfm_CallFrame *f) {
    a_datetime_parts p;
    parts_of(ts_arg(f, 0), &p);
    // The numbering here is fixed. Only fcn_datepart applies the first-day-of-week option.
    set_int(f, p.weekday + 1);
    return 1;
}
int fcn_quarter(dfm_CallFrame *f) {
    a_datetime_parts p;
    parts_of(ts_arg(f, 0), &p);
    // With months counted from 0, May is 4, and 4 / 3 + 1 gives quarter 2.
    set_int(f, p.month / 3 + 1);
    return 1;
}
int fcn_hour(dfm_CallFrame *f) {
    a_datetime_parts p;
    parts_of(ts_arg(f, 0), &p);
    set_int(f, p.hour);
    return 1;
}
int fcn_minute(dfm_CallFrame *f) {
    a_datetime_parts p;
    parts_of(ts_arg(f, 0), &p);
    set_int(f, p.minute);
    return 1;
}
int fcn_second(dfm_CallFrame *f) {
    // The microsecond field runs over the whole minute: 37250000 is second 37, so the parts are
    // not needed.
    set_int(f, ts_arg(f, 0).micros / 1000000);
    return 1;
}

// Counts since the origin.
int fcn_months(dfm_CallFrame *f) {
    a_datetime_parts p;
    parts_of(ts_arg(f, 0), &p);
    // With months counted from 0, February 2000 gives 12 * 2000 + 1 - 1 = 24000.
    set_int(f, 12 * int32_t(p.year) + p.month - 1);
    return 1;
}
int fcn_weeks(dfm_CallFrame *f) {
    // Adding 2 sets where a week begins: the count moves to 1 at day number 5 and to 2 at day
    // number 12. Changing the offset would shift every week boundary.
    set_int(f, (day_number(ts_arg(f, 0).minutes) + 2) / 7);
    return 1;
}
int fcn_days(dfm_CallFrame *f) {
    set_int(f, day_number(ts_arg(f, 0).minutes));
    return 1;
}
int fcn_hours(dfm_CallFrame *f) {
    const uint32_t m = ts_arg(f, 0).minutes;
    // Goes through the day number instead of dividing the minute word, because a far date's word
    // does not count minutes.
    set_int(f, day_number(m) * 24 + dt_minute_of_day(m) / 60);
    return 1;
}
int fcn_minutes(dfm_CallFrame *f) {
    set_int(f, int64_t(ts_arg(f, 0).minutes));
    return 1;
}
int fcn_seconds(dfm_CallFrame *f) {
    set_int(f, dt_seconds_since_origin(ts_arg(f, 0)));
    return 1;
}

// ---- names and pictures ----

int fcn_dayname(dfm_CallFrame *f) {
    a_datetime_parts p;
    parts_of(ts_arg(f, 0), &p);
    const char *name = date_name(f, DT_NAME_LONG_WEEKDAY + p.weekday, false);
    set_text(f, name, strlen(name));
    return 1;
}
int fcn_monthname(dfm_CallFrame *f) {
    a_datetime_parts p;
    parts_of(ts_arg(f, 0), &p);
    const char *name = date_name(f, DT_NAME_LONG_MONTH + p.month, false);
    set_text(f, name, strlen(name));
    return 1;
}
int fcn_datename(dfm_CallFrame *f) {
    const int part = int_arg(f, 0);
    const int32_t v = dt_part_value(part, ts_arg(f, 1));
    // dt_part_value numbers months and weekdays from 1 while the name tables start at 0, hence the
    // v - 1. The range tests keep the index inside the group of names, and a value outside them is
    // written as a number.
    if (part == DT_PART_MONTH && v >= 1 && v <= 12) {
        const char *name = date_name(f, DT_NAME_LONG_MONTH + v - 1, false);
        set_text(f, name, strlen(name));
    } else if (part == DT_PART_WEEKDAY && v >= 1 && v <= 7) {
        const char *name = date_name(f, DT_NAME_LONG_WEEKDAY + v - 1, false);
        set_text(f, name, strlen(name));
    } else {
        // An unsigned 32-bit number has at most 10 digits, so 16 bytes always hold it and its NUL.
        char text[16];
        set_text(f, text, size_t(snprintf(text, sizeof text, "%u", uint32_t(v))));
    }
    return 1;
}

int fcn_dateformat(dfm_CallFrame *f) {
    uint32_t capacity = f->result_domain.length;
    // A missing or larger declared length becomes 254, which keeps the output inside the 256-byte
    // out buffer.
    if (capacity > 254 || capacity == 0) capacity = 254;
    a_string *picture = val_string(arg(f, 1));
    char text[256];
    // At most 255 bytes of the picture are read, which leaves room for the NUL stored at text[n].
    // A longer picture is cut there.
    const uint32_t n = picture != nullptr ? dbstr_read(picture, 0, reinterpret_cast<uint8_t *>(text), 255) : 0;
    if (picture == nullptr) {
        err_raise1(DT_ERR_BAD_PARAMETER, "Parameter 2");
        f->SetResultNull();
        return 0;
    }
    text[n] = '\0';
    // The picture's class decides both the set of names and the collation handed to the formatter,
    // so the two must be switched together.
    const bool nchar = blt_arg_class(f, 1) == 13;
    a_date_name_table names;
    name_table(f, nchar, &names);
    a_datetime_parts p;
    parts_of(ts_arg(f, 0), &p);
    const UTCollationImplementationBase *collation = dtype_collation(dtype_class(nchar ? 13 : 12));
    char out[256];
    size_t w = p.format(out, capacity, text, &names, collation);
    // The returned length is capped before it is used as the size of the result text.
    if (w > capacity) w = capacity;
    set_text(f, out, w);
    return 1;
}

// ---- the current time ----

int fcn_now(dfm_CallFrame *f) {
    a_timestamp ts;
    dt_now_timestamp(&ts);
    truncate_by_options(f, &ts);
    set_ts(f, ts);
    return 1;
}
int fcn_getdate(dfm_CallFrame *f) { return fcn_now(f); }

int fcn_timenow(dfm_CallFrame *f) {
    a_timestamp ts;
    dt_now_timestamp(&ts);
    // Drops the day, so what remains is a minute of the day from 0 to 1439, as a time value needs.
    ts.minutes = dt_minute_of_day(ts.minutes);
    truncate_by_options(f, &ts);
    set_ts(f, ts, 25);
    return 1;
}

int fcn_utc_now(dfm_CallFrame *f) {
    a_datetime_parts now;
    dt_now_parts(&now);
    // The offset is worked out from the same reading of the clock that becomes the result, so a
    // change of offset between two readings cannot mix in.
    const int32_t offset = dt_utc_offset_seconds(now);
    a_timestamp ts;
    now.to_timestamp(&ts);
    truncate_by_options(f, &ts);
    // Dividing by -60 turns seconds into minutes and reverses the sign: an offset of 7200 moves
    // the time back 120 minutes. Microseconds are unaffected, so truncating earlier gives the same
    // result.
    ts.minutes = dt_add_minutes(ts.minutes, offset / -60);
    set_ts(f, ts);
    return 1;
}

int fcn_default_timestamp(dfm_CallFrame *f) {
    a_timestamp ts{0, 0};
    Connection *c = blt_current_connection(f);
    // With a connection, the value comes from its own sequence of default timestamps. The clock is
    // read directly only when there is none, and the truncation options apply either way.
    if (c != nullptr)
        c->NextDefaultTimestamp(&ts, false);
    else
        dt_now_timestamp(&ts);
    truncate_by_options(f, &ts);
    set_ts(f, ts);
    return 1;
}
int fcn_default_utc_timestamp(dfm_CallFrame *f) {
    a_timestamp ts{0, 0};
    Connection *c = blt_current_connection(f);
    if (c != nullptr) {
        // The true flag selects the UTC form, so no offset is applied on this branch. The other
        // branch has to shift the local time itself.
        c->NextDefaultTimestamp(&ts, true);
    } else {
        a_datetime_parts now;
        dt_now_parts(&now);
        now.to_timestamp(&ts);
        ts.minutes = dt_add_minutes(ts.minutes, dt_utc_offset_seconds(now) / -60);
    }
    truncate_by_options(f, &ts);
    set_ts(f, ts);
    return 1;
}

int fcn_today(dfm_CallFrame *f) {
    set_ts(f, a_timestamp{dt_truncate_to_day(dt_today_minutes()), 0}, 26);
    return 1;
}

// ---- constructors and identities ----

int fcn_date(dfm_CallFrame *f) {
    set_ts(f, a_timestamp{dt_truncate_to_day(ts_arg(f, 0).minutes), 0}, 26);
    return 1;
}
int fcn_todate(dfm_CallFrame *f) {
    set_ts(f, a_timestamp{ts_arg(f, 0).minutes, 0}, 26);
    return 1;
}
int fcn_datetime(dfm_CallFrame *f) {
    set_ts(f, ts_arg(f, 0));
    return 1;
}
int fcn_ymd(dfm_CallFrame *f) {
    // Months outside 1 to 12 move whole years; the day counts on from the
    // first of the month (the calendar's own folding). A date outside the
    // range is 632.
    const int64_t y = int_arg(f, 0), m = int_arg(f, 1), d = int_arg(f, 2);
    int64_t months = y * 12 + (m - 1);
    // Rounds toward minus infinity so that the month stays within 1 to 12. Year 2001 with month 14
    // is 24025 months, giving year 2002 and month 2; year 2001 with month 0 is 24011, giving year
    // 2000 and month 12.
    const int64_t year = months >= 0 ? months / 12 : -((-months + 11) / 12);
    const int64_t month = months - year * 12 + 1;
    // The year is tested before the day is applied, so a large day count cannot bring an
    // out-of-range year back into range.
    if (year < 1 || year > 9999) {
        raise_range(f, "ymd", 0, 0, 1);
        return 0;
    }
    const uint32_t first = dt_minutes_from_date(unsigned(month), 1, unsigned(year));
    // Day 1 adds nothing and day 0 is the last day of the month before. The sum is 64-bit, so any
    // 32-bit day count reaches the range check intact.
    const int64_t day = day_number(first) + d - 1;
    uint32_t out;
    if (!minutes_of(day, 0, &out)) {
        raise_range(f, "ymd", 0, 0, 1);
        return 0;
    }
    set_ts(f, a_timestamp{out, 0}, 26);
    return 1;
}

int fcn_tsequal(dfm_CallFrame *f) {
    const a_timestamp a = ts_arg(f, 0), b = ts_arg(f, 1);
    // Integer division compares whole milliseconds: 123456 and 123999 microseconds both give 123
    // and count as equal. The NULL result for equality is what the IS NULL built by
    // dfe_FactoryTSEQUAL tests.
    if (a.minutes == b.minutes && a.micros / 1000 == b.micros / 1000) {
        f->SetResultNull();
        return 1;
    }
    set_int(f, 0);
    return 1;
}

// ---- date arithmetic ----

namespace {

// The target year of adding n years (or months) lies in 1 .. 9999.
bool year_in_range(int64_t year) { return year >= 1 && year <= 9999; }

// dateadd and the add rows: the part added in 64 bits, false (the
// timestamp unchanged) when the result would leave the range.
bool add_by_part(int part, int64_t n, a_timestamp *ts) {
    a_datetime_parts p;
    // Three routes follow. Years and months are checked here and then added by the calendar
    // routine at the end, days down to minutes go through scaled minutes, and seconds and
    // milliseconds carry their overflow into minutes.
    dt_minutes_to_parts(ts->minutes, &p);
    switch (part) {
    case DT_PART_YEAR:
        if (!year_in_range(int64_t(p.year) + n)) return false;
        break;
    case DT_PART_MONTH:
    case DT_PART_QUARTER: {
        const int64_t months = int64_t(p.year) * 12 + p.month + n * (part == DT_PART_QUARTER ? 3 : 1);
        // January of year 1 is month count 12, because months start at 0, so anything lower falls
        // before year 1.
        if (months < 12 || months / 12 > 9999) return false;
        if (part == DT_PART_QUARTER) {
            // The check above has already bounded n * 3 to the span of the calendar, so it fits in
            // 32 bits. Without that check the cast could wrap into a plausible date.
            ts->minutes = dt_add_months(ts->minutes, int32_t(n * 3));
            return dt_in_range(ts->minutes);
        }
        break;
    }
    case DT_PART_DAY:
    case DT_PART_WEEKDAY:
    case DT_PART_DAYOFYEAR: return dt_add_minutes_scaled(ts, n, 1440, false);
    case DT_PART_WEEK: return dt_add_minutes_scaled(ts, n, 7 * 1440, false);
    case DT_PART_HOUR: return dt_add_minutes_scaled(ts, n, 60, false);
    case DT_PART_MINUTE: return dt_add_minutes_scaled(ts, n, 1, false);
    case DT_PART_SECOND:
    case DT_PART_MILLISECOND: {
        const int64_t unit = part == DT_PART_SECOND ? 1000000 : 1000;
        // Adding milliseconds first drops the digits below a millisecond, so 123456 microseconds
        // counts as 123000. Adding seconds keeps them.
        int64_t micros = part == DT_PART_SECOND ? int64_t(ts->micros) : int64_t(ts->micros / 1000) * 1000;
        micros += n * unit;
        int64_t minutes = micros / DT_MICROS_PER_MINUTE, rest = micros % DT_MICROS_PER_MINUTE;
        // Borrows a minute when the remainder is negative: one second taken from microsecond 0
        // leaves -1000000, which becomes second 59 of the previous minute.
        if (rest < 0) {
            rest += DT_MICROS_PER_MINUTE;
            minutes -= 1;
        }
        // Works on a copy, so a failed minute step cannot leave the caller with new microseconds
        // on an old minute.
        a_timestamp t = *ts;
        if (!dt_add_minutes_scaled(&t, minutes, 1, false)) return false;
        t.micros = uint32_t(rest);
        *ts = t;
        return true;
    }
    default: return true;  // calendar parts and unknown codes change nothing
    }
    dt_add_by_part(part, int32_t(n), ts);
    return dt_in_range(ts->minutes);
}

}  // namespace

int fcn_dateadd(dfm_CallFrame *f) {
    const int part = int_arg(f, 0);
    const int32_t n = int_arg(f, 1);
    a_timestamp r = ts_arg(f, 2);
    const uint32_t before = r.minutes;
    const bool ok = add_by_part(part, n, &r);
    // Besides the range, the direction is checked: a positive count must not give an earlier
    // minute word, nor a negative count a later one. That catches a wrapped result that happens to
    // land inside the range.
    if (!ok || !dt_in_range(r.minutes) || (n > 0 && r.minutes < before) || (n < 0 && r.minutes > before)) {
        raise_range(f, "dateadd", part, 1, 2);
        return 0;
    }
    // Truncation applies to dateadd only. The add rows behind add_row store their result uncut.
    truncate_by_options(f, &r);
    set_ts(f, r);
    return 1;
}

int fcn_datediff(dfm_CallFrame *f) {
    const int part = int_arg(f, 0);
    const a_timestamp a = ts_arg(f, 1), b = ts_arg(f, 2);
    int64_t wide = 0;
    bool checked = true;
    // Both ends become 64-bit millisecond counts built from day numbers, so normal and far dates
    // can be subtracted from each other.
    const int64_t ams = day_number(a.minutes) * 86400000 + int64_t(dt_minute_of_day(a.minutes)) * 60000 + a.micros / 1000;
    const int64_t bms = day_number(b.minutes) * 86400000 + int64_t(dt_minute_of_day(b.minutes)) * 60000 + b.micros / 1000;
    switch (part) {
    // Seconds count elapsed time, cut toward zero: 1500 milliseconds apart gives 1.
    case DT_PART_SECOND: wide = (bms - ams) / 1000; break;
    case DT_PART_MILLISECOND: wide = bms - ams; break;
    case DT_PART_MINUTE:
        // Minutes ignore the seconds on both sides, so 10:00:59 to 10:01:00 gives 1. Hours divide
        // that minute difference by 60, so 10:59 to 11:00 gives 0.
        wide = (day_number(b.minutes) - day_number(a.minutes)) * 1440 + int64_t(dt_minute_of_day(b.minutes)) -
               int64_t(dt_minute_of_day(a.minutes));
        break;
    case DT_PART_HOUR:
        wide = ((day_number(b.minutes) - day_number(a.minutes)) * 1440 + int64_t(dt_minute_of_day(b.minutes)) -
                int64_t(dt_minute_of_day(a.minutes))) /
               60;
        break;
    default: checked = false; break;
    }
    if (checked) {
        // The difference has to fit in 32 bits. For milliseconds that limit is reached after a
        // little less than 25 days.
        if (wide < INT32_MIN || wide > INT32_MAX) {
            raise_range(f, "datediff", part, 1, 2);
            return 0;
        }
        set_int(f, wide);
        return 1;
    }
    set_int(f, dt_diff_by_part(part, a, b));
    return 1;
}

int fcn_datepart(dfm_CallFrame *f) {
    const int part = int_arg(f, 0);
    int32_t v = dt_part_value(part, ts_arg(f, 1));
    if (part == DT_PART_WEEKDAY) {
        int32_t first = int32_t(blt_option(f, OPTSNAP_FIRST_DAY_OF_WEEK, 7));
        if (first < 1 || first > 7) first = 7;
        // Renumbers the weekday so that the configured first day becomes 1. With first = 7 the
        // value stays as it is; with first = 1, a value of 2 gives (2 - 1 + 6) % 7 + 1 = 1 and a
        // value of 1 gives 7.
        v = ((v - first + 6) % 7 + 7) % 7 + 1;
    }
    set_int(f, v);
    return 1;
}

namespace {

// The add rows of years .. seconds: the part added with the range check of
// dateadd; on a time value the result wraps around midnight.
int add_row(dfm_CallFrame *f, int part, const char *name) {
    const bool time = blt_arg_class(f, 0) == 16;
    const int32_t n = int_arg(f, 1);
    a_timestamp r;
    if (time) {
        const a_value &v = arg(f, 0);
        // A time value's words are read directly, as minute of the day and microseconds. The
        // calendar and its range checks are not involved, so this branch cannot fail.
        r = a_timestamp{uint32_t(v.word0), v.word1};
        int64_t micros = int64_t(r.minutes) * DT_MICROS_PER_MINUTE + r.micros;
        const int64_t unit = part == DT_PART_HOUR ? 3600000000LL : part == DT_PART_MINUTE ? 60000000LL : 1000000LL;
        const int64_t day = 1440LL * DT_MICROS_PER_MINUTE;
        // The count is first reduced to less than a day's worth of units, and adding a day before
        // the last remainder handles negative sums. 23:30 plus 25 hours becomes 1 hour later,
        // 00:30; 00:30 minus 1 hour becomes 23:30.
        micros = ((micros + (int64_t(n) % (day / unit)) * unit) % day + day) % day;
        set_ts(f, a_timestamp{uint32_t(micros / DT_MICROS_PER_MINUTE), uint32_t(micros % DT_MICROS_PER_MINUTE)}, 25);
        return 1;
    }
    r = ts_arg(f, 0);
    if (!add_by_part(part, n, &r)) {
        raise_range(f, name, part, 0, 1);
        return 0;
    }
    set_ts(f, r);
    return 1;
}

}  // namespace

int fcn_years_add(dfm_CallFrame *f) { return add_row(f, DT_PART_YEAR, "years"); }
int fcn_months_add(dfm_CallFrame *f) { return add_row(f, DT_PART_MONTH, "months"); }
int fcn_weeks_add(dfm_CallFrame *f) { return add_row(f, DT_PART_WEEK, "weeks"); }
int fcn_days_add(dfm_CallFrame *f) { return add_row(f, DT_PART_DAY, "days"); }
int fcn_hours_add(dfm_CallFrame *f) { return add_row(f, DT_PART_HOUR, "hours"); }
int fcn_minutes_add(dfm_CallFrame *f) { return add_row(f, DT_PART_MINUTE, "minutes"); }
int fcn_seconds_add(dfm_CallFrame *f) { return add_row(f, DT_PART_SECOND, "seconds"); }

int fcn_years_diff(dfm_CallFrame *f) {
    a_datetime_parts a, b;
    parts_of(ts_arg(f, 0), &a);
    parts_of(ts_arg(f, 1), &b);
    // Subtracts calendar years, not elapsed time: December 31 to the next January 1 counts as 1.
    // The month difference below works the same way on month boundaries.
    set_int(f, int32_t(b.year) - int32_t(a.year));
    return 1;
}
int fcn_months_diff(dfm_CallFrame *f) {
    a_datetime_parts a, b;
    parts_of(ts_arg(f, 0), &a);
    parts_of(ts_arg(f, 1), &b);
    set_int(f, 12 * (int32_t(b.year) - int32_t(a.year)) + int32_t(b.month) - int32_t(a.month));
    return 1;
}
int fcn_weeks_diff(dfm_CallFrame *f) {
    // Counts full spans of seven days, cut toward zero, so six days apart gives 0 in either
    // direction.
    set_int(f, (day_number(ts_arg(f, 1).minutes) - day_number(ts_arg(f, 0).minutes)) / 7);
    return 1;
}
int fcn_days_diff(dfm_CallFrame *f) {
    set_int(f, day_number(ts_arg(f, 1).minutes) - day_number(ts_arg(f, 0).minutes));
    return 1;
}
namespace {
// Puts normal and far dates on one scale of minutes. Their raw minute words cannot be subtracted
// from each other.
int64_t minute_count(uint32_t m) { return day_number(m) * 1440 + dt_minute_of_day(m); }
}  // namespace
int fcn_hours_diff(dfm_CallFrame *f) {
    set_int(f, (minute_count(ts_arg(f, 1).minutes) - minute_count(ts_arg(f, 0).minutes)) / 60);
    return 1;
}
int fcn_minutes_diff(dfm_CallFrame *f) {
    const int64_t d = minute_count(ts_arg(f, 1).minutes) - minute_count(ts_arg(f, 0).minutes);
    // Two valid dates can lie more than 2^31 minutes apart, roughly 4083 years, so this difference
    // is checked before it is stored.
    if (d < INT32_MIN || d > INT32_MAX) {
        raise_range(f, "minutes", 0, 0, 1);
        return 0;
    }
    set_int(f, d);
    return 1;
}
int fcn_seconds_diff(dfm_CallFrame *f) {
    set_int(f, dt_seconds_since_origin(ts_arg(f, 1)) - dt_seconds_since_origin(ts_arg(f, 0)));
    return 1;
}

// Splits a decimal number of days into whole minutes and microseconds, using decimal arithmetic so
// that no binary rounding enters. For 0.0003 days the product is 0.432 minutes, giving 0 minutes
// and 25920000 microseconds.
bool days_to_minutes_micro(dfm_CallFrame *f, uint32_t i, int64_t *minutes, int64_t *micros) {
    const a_value &v = arg(f, i);
    uint8_t days[40], k[40], s[40], whole[40], frac[40], scale[40], u[40];
    if (v.owner == VAL_OWNER_BUFFER && v.word0 != 0) {
        const uint8_t *payload = reinterpret_cast<const a_numeric_buffer *>(v.word0)->payload;
        // The payload's first byte plus 2 is taken as its size, and the copy is held to the 40
        // bytes of the local buffer.
        memcpy(days, payload, size_t(payload[0]) + 2 <= sizeof days ? size_t(payload[0]) + 2 : sizeof days);
    } else {
        dec_from_int64_digits(val_get_int64(v), days, 30);
    }
    dec_from_int32_digits(1440, k, 30);
    dec_mul_digits(s, days, k, 30);
    if (!dec_fits_int64(s)) return false;
    const int64_t m = dec_to_int64(s);
    // Refuses a move longer than the whole date range here, which also keeps the later sums of
    // minutes small.
    if (m > int64_t(DT_RANGE_SPAN) || m < -int64_t(DT_RANGE_SPAN)) return false;
    dec_from_int64_digits(m, whole, 30);
    dec_sub_digits(frac, s, whole, 30);
    // The scale is twice the microseconds in a minute. The remainder is thus counted in halves,
    // and (t + 1) / 2 rounds it to the nearest microsecond. Rounding can reach a full minute,
    // which move carries over.
    dec_from_int32_digits(120000000, scale, 30);
    dec_mul_digits(u, frac, scale, 30);
    const int64_t t = dec_to_int64(u);
    *minutes = m;
    *micros = (t + 1) / 2;
    return true;
}

namespace {

// A timestamp moved by whole minutes and microseconds (either sign), with
// the carry; false when it leaves the range.
bool move(a_timestamp *ts, int64_t minutes, int64_t micros) {
    int64_t us = int64_t(ts->micros) + micros;
    // The carry may be more than one minute or negative. A negative remainder borrows one minute,
    // as in add_by_part, and the timestamp is replaced only once the range check has passed.
    int64_t carry = us / DT_MICROS_PER_MINUTE;
    us %= DT_MICROS_PER_MINUTE;
    if (us < 0) {
        us += DT_MICROS_PER_MINUTE;
        carry -= 1;
    }
    a_timestamp t = *ts;
    if (!dt_add_minutes_scaled(&t, minutes + carry, 1, false)) return false;
    t.micros = uint32_t(us);
    *ts = t;
    return true;
}

// Day counts of these classes may have a fraction and take the decimal route. Other classes are
// read as whole days.
bool is_numeric_class(int c) { return c == 9 || c == 10 || c == 11; }

}  // namespace

int fcn_datetime_add(dfm_CallFrame *f) {
    const int c0 = blt_arg_class(f, 0), c1 = blt_arg_class(f, 1);
    a_timestamp r;
    // A date and a time may come in either order, so each operand is picked by its class. Joining
    // them moves no days and needs no range check.
    if ((c0 == 17 && c1 == 16) || (c0 == 16 && c1 == 17)) {
        const a_value &date = arg(f, c0 == 17 ? 0 : 1);
        const a_value &time = arg(f, c0 == 16 ? 0 : 1);
        dt_timestamp_from_date_and_time(uint32_t(date.word0), a_timestamp{uint32_t(time.word0), time.word1}, &r);
        set_ts(f, r);
        return 1;
    }
    // t is the index of the date or timestamp operand and n that of the day count, which lets 3 +
    // date work like date + 3.
    const uint32_t t = c0 == 18 || c0 == 17 ? 0 : 1;
    const uint32_t n = 1 - t;
    r = ts_arg(f, t);
    bool ok;
    if (is_numeric_class(blt_arg_class(f, n))) {
        int64_t m = 0, us = 0;
        ok = days_to_minutes_micro(f, n, &m, &us) && move(&r, m, us);
    } else {
        ok = dt_add_minutes_scaled(&r, int_arg(f, n), 1440, false);
    }
    if (!ok) {
        raise_range(f, "datetime_add", 0, 0, 1);
        return 0;
    }
    set_ts(f, r);
    return 1;
}

int fcn_datetime_sub(dfm_CallFrame *f) {
    const int c1 = blt_arg_class(f, 1);
    // Subtracting a date or timestamp gives a number of days by day number alone, so the times of
    // day play no part.
    if (c1 == 18 || c1 == 17) {
        set_int(f, day_number(ts_arg(f, 0).minutes) - day_number(ts_arg(f, 1).minutes));
        return 1;
    }
    a_timestamp r = ts_arg(f, 0);
    bool ok;
    if (is_numeric_class(c1)) {
        int64_t m = 0, us = 0;
        // Both parts are negated together, since they carry the same sign, and move does the
        // borrowing.
        ok = days_to_minutes_micro(f, 1, &m, &us) && move(&r, -m, -us);
    } else {
        // Widened before the sign is changed, because the smallest 32-bit integer has no positive
        // counterpart in 32 bits.
        ok = dt_add_minutes_scaled(&r, -int64_t(int_arg(f, 1)), 1440, false);
    }
    if (!ok) {
        raise_range(f, "datetime_sub", 0, 0, 1);
        return 0;
    }
    set_ts(f, r);
    return 1;
}

// ---- factories ----

namespace {

void mark_option(dfe_ExprBuilder *builder, int entry) {
    // The value read is dropped: the call is made only for the reading itself. Without a snapshot
    // nothing is done.
    if (const a_option_snapshot *o = builder->Options()) optsnap_int_value(o, entry);
}

// Builds through the overload rows after recording the options the call
// depends on.
class OptionFactory : public dfe_FactoryBuiltinEval {
public:
    // A second entry of -1 means the call depends on one option only.
    OptionFactory(int a, int b) : dfe_FactoryBuiltinEval(&dfe_BuiltinFunction::Create), first(a), second(b) {}
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        mark_option(builder, first);
        if (second >= 0) mark_option(builder, second);
        return dfe_FactoryBuiltinEval::BuildFromArgs(builder, meta, parse, args);
    }

private:
    int first, second;
};

class dfe_FactoryTsTruncate final : public OptionFactory {
public:
    // These are the two options truncate_by_options reads at run time, so the two places have to
    // name the same entries.
    dfe_FactoryTsTruncate() : OptionFactory(OPTSNAP_TRUNCATE_TIMESTAMP_VALUES, OPTSNAP_DEFAULT_TIMESTAMP_INCREMENT) {}
};

class dfe_FactoryFirstDOW final : public OptionFactory {
public:
    dfe_FactoryFirstDOW() : OptionFactory(OPTSNAP_FIRST_DAY_OF_WEEK, -1) {}
};

void set_length(dfe_ExprBuilder *builder, dfe_Base *node, uint32_t n) {
    a_dfe_domain d;
    // Built in a local first, because the node's present domain supplies the type and character
    // length that are carried over. Only then is it replaced.
    dfe_domain_init_with_options(&d, builder->Options(), node->domain.domain(), int(n), 0, node->domain.char_length);
    node->domain = d;
}

// The picture's declared length, widened by the bytes a character takes,
// within 32767 bytes.
uint32_t picture_length(const a_dfe_domain &result, const a_dfe_domain &picture) {
    uint32_t n = picture.length;
    const int per = dtype_max_char_bytes(result.class_desc());
    if (per > 1) {
        n *= uint32_t(per);
        if (n >= 32768) n = 32767;
        // The second limit leaves room for one more multiplication by the character size. At 3
        // bytes a character, a picture of 5000 becomes 15000, and since three times that exceeds
        // 32767 it is cut to 10922.
        if (n * uint32_t(per) > 32767) n = 32767 / uint32_t(per);
    }
    return n;
}

class dfe_FactoryDateFormat final : public dfe_FactoryBuiltinEval {
public:
    dfe_FactoryDateFormat() : dfe_FactoryBuiltinEval(&dfe_BuiltinFunction::Create) {}
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        dfe_Base *node = dfe_FactoryBuiltinEval::BuildFromArgs(builder, meta, parse, args);
        // A failed build, or a node without a second child, is passed on as it is, since there is
        // no picture to measure.
        if (node == nullptr || node->ChildCount() < 2 || node->Child(1) == nullptr) return node;
        set_length(builder, node, picture_length(node->domain, node->Child(1)->domain));
        return node;
    }
    // The same rule over the description of the picture argument.
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                      a_dfe_domain &domain) override {
        uint32_t count = 0;
        a_dfe_domain args[4];
        // The operands are derived first because the base class derives only the result. Both
        // descriptions are needed before picture_length can be applied, as in BuildFromArgs.
        if (!builder->DeriveOperandDomains(parse, &count, args) || count < 2) return false;
        if (!dfe_FactoryBuiltinEval::DeriveDomain(builder, meta, parse, domain)) return false;
        dfe_domain_init_with_options(&domain, builder->Options(), domain.domain(), int(picture_length(domain, args[1])),
                                     0, domain.char_length);
        return true;
    }
};

class dfe_FactorySetDateStrLen final : public dfe_FactoryBuiltinEval {
public:
    dfe_FactorySetDateStrLen() : dfe_FactoryBuiltinEval(&dfe_BuiltinFunction::Create) {}
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        dfe_Base *node = dfe_FactoryBuiltinEval::BuildFromArgs(builder, meta, parse, args);
        // The length is fixed from the names in force while the expression is built, so the result
        // has room for the longest CHAR name and not just the one returned.
        if (node != nullptr) set_length(builder, node, longest_char_name());
        return node;
    }
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                      a_dfe_domain &domain) override {
        if (!dfe_FactoryBuiltinEval::DeriveDomain(builder, meta, parse, domain)) return false;
        dfe_domain_init_with_options(&domain, builder->Options(), domain.domain(), int(longest_char_name()), 0, 0);
        return true;
    }
};

// tsequal(a, b) written as a search condition (parse-node type 44, over the
// call): the call, which is NULL exactly when the two timestamps are equal
// to the millisecond, under IS NULL.
class dfe_FactoryTSEQUAL final : public dfe_Factory {
public:
    dfe_FactoryTSEQUAL() : dfe_Factory(kParseTsequal) {}
    dfe_Base *Build(dfe_ExprBuilder *builder, const pa_Node *parse) override {
        const pa_Node *call = static_cast<const pa_Unary *>(parse)->operand;
        if (call == nullptr) return nullptr;
        dfe_Base *value = builder->BuildFromParseNode(call);
        // A pending error counts as failure even when a node came back, so no IS NULL is placed
        // over a half-built call.
        if (value == nullptr || err_pending()) return nullptr;
        return builder->BuildIsNull(value, parse);
    }
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *, const pa_Node *, a_dfe_domain &d) override {
        dfe_domain_init_with_options(&d, builder->Options(), 1, -1, 0, 0);
        return true;
    }

private:
    enum : int { kParseTsequal = 44 };
};

}  // namespace

dfe_Factory *blt_factory_ts_truncate() {
    // The family's registration makes the predicate form of tsequal too:
    // constructing it enters it in the parse-node factory table.
    static dfe_FactoryTSEQUAL tsequal_predicate;
    // Both statics are built on the first call to this function and last until the program ends.
    // The predicate is therefore not in the table until this function has run once.
    static dfe_FactoryTsTruncate factory;
    return &factory;
}
dfe_Factory *blt_factory_first_dow() {
    static dfe_FactoryFirstDOW factory;
    return &factory;
}
dfe_Factory *blt_factory_date_format() {
    static dfe_FactoryDateFormat factory;
    return &factory;
}
dfe_Factory *blt_factory_set_date_str_len() {
    static dfe_FactorySetDateStrLen factory;
    return &factory;
}
