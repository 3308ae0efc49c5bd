// Dates and times as text: formatting by a picture ("yyyy-mm-dd hh:nn:ss.sss"),
// parsing by a picture and free-form under a date order and a nearest
// century, the month, weekday and AM/PM names, the pictures of the numeric
// date styles, and the entries that read the current connection's options.
//
// Text is single-byte here: names match and change case by ASCII letters
// (the collation arguments are kept for the callers' sake and may be none).
// Parsers answer false for text they cannot read and raise nothing;
// formatters never fail ("ERR" for a month or weekday out of range,
// asterisks for a number wider than its run) and stop at the end of the
// buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/values/datetime.h"

class UTCollationImplementationBase;

// 46 names: long weekdays (Sunday first), none, short weekdays, none, long
// months, none, short months, none, long AM, long PM, short AM, short PM.
enum : int {
    DT_NAME_LONG_WEEKDAY = 0,
    DT_NAME_SHORT_WEEKDAY = 8,
    DT_NAME_LONG_MONTH = 16,
    DT_NAME_SHORT_MONTH = 29,
    DT_NAME_LONG_AM = 42,
    DT_NAME_LONG_PM = 43,
    DT_NAME_SHORT_AM = 44,
    DT_NAME_SHORT_PM = 45,
    DT_NAME_COUNT = 46,
};
struct a_date_name_table {
    const char *names[DT_NAME_COUNT];
};
const a_date_name_table *dt_english_names();

// A connection's names: up to three tables searched in order (formatting
// uses the first), and the longest name over all of them.
struct a_date_names {
    const UTCollationImplementationBase *collation;
    uint32_t reserved_a, reserved_b;
    uint32_t longest;
    uint32_t count;
    const a_date_name_table *tables[3];
    a_date_name_table own;
};
// An own (empty) table, then the built-in English one.
void dt_names_with_english(a_date_names *names, const UTCollationImplementationBase *collation);
// Installs up to three tables (more are ignored).
void dt_names_set_tables(a_date_names *names, const a_date_name_table *const *tables, int count);
// Fills the context's own table from the catalog's texts (none: the
// server's catalog); a text the catalog lacks leaves its position empty, so
// the next table answers for it. The old texts of the own table are freed
// first; the longest name is recomputed.
struct msg_catalog;
void dt_names_load_language(a_date_names *names, msg_catalog *catalog);
// Frees the texts of a loaded language table and empties it.
void dt_names_free(a_date_name_table *table);

// The picture of a numeric date style and the time part used when only a
// time is converted ("" for date-only styles); none for other codes.
const char *dt_style_picture(int code);
const char *dt_style_time_picture(int code);

// Matchers over every table in order; true with the bytes matched and the
// index (month 0-11, weekday 0-6).
bool dt_match_month_name(const a_date_names *names, const char *text, size_t length, size_t *matched, int *index);
bool dt_match_weekday_name(const a_date_names *names, const char *text, size_t length, size_t *matched, int *index);
bool dt_match_am(const a_date_names *names, const char *text, size_t length, size_t *matched);
bool dt_match_pm(const a_date_names *names, const char *text, size_t length, size_t *matched);
int dt_weekday_index_of_name(const char *text, const UTCollationImplementationBase *collation,
                             const a_date_names *names);

// Date orders of the free-form parser.
enum : int { DT_ORDER_YMD = 1, DT_ORDER_MDY = 2, DT_ORDER_DMY = 3 };
bool dt_parse_by_picture(const char *text, a_datetime_parts *out, const char *picture,
                         const UTCollationImplementationBase *collation, int nearest_century,
                         const a_date_names *names);
bool dt_parse_text(const char *text, a_datetime_parts *out, int date_order,
                   const UTCollationImplementationBase *collation, int nearest_century, const a_date_names *names);

// The current connection's names (English without a connection) and its
// options date_order and nearest_century.
size_t conn_format_datetime(const a_datetime_parts &parts, char *out, size_t size, const char *picture);
bool conn_parse_datetime(const char *text, a_datetime_parts *parts, const char *picture);
bool conn_parse_datetime_n(a_datetime_parts *parts, const char *text, size_t length);
// Midnight of the parsed date; 0 when the text does not parse.
uint32_t conn_parse_date(const char *text);
// False (out unchanged) when the text does not parse; else the timestamp,
// truncated as the connection's options ask (the _exact form does not).
bool conn_parse_timestamp(const char *text, a_timestamp *out);
bool conn_parse_timestamp_exact(const char *text, a_timestamp *out);
