// The date and time built-ins: the date-part services the parser, the
// builder and the unparser share, the time routines of the family, and the
// callbacks and factories of the date/time and date arithmetic families
// (their rows are in family_rows.txt, families datetime and datearith).
//
// Date parts: keyword index k names row k / 2 of the one date-part table
// (function_registry's, from functions.txt), the full name when k is even,
// the abbreviation when odd; the row's code is k / 2 + 1 (1 year .. 14
// caldayofweek).
//
// Values: a date is a minute number at midnight, a timestamp the minute
// number and the microseconds within the minute, a time the minute of the
// day and the microseconds (engine/values/datetime.h). The range of the
// arithmetic is 0001-01-01 00:00 to 9999-12-31; a result outside raises 632.
#pragma once

#include <stdint.h>

#include "engine/values/timestamp.h"

class UTCollationImplementationBase;
class dfm_CallFrame;
class dfe_Factory;

// Date-part services. The lookup compares the name with each row's full
// name, then its abbreviation, under the collation (ASCII case folded when
// none): 2i for a full-name match of row i, 2i + 1 for an abbreviation, -1
// for none.
int date_part_lookup(const UTCollationImplementationBase *collation, const char *name);
int date_part_code(int keyword_index);
const char *date_part_keyword_text(int keyword_index);
// The full name of a code; "?" for a code no row has.
const char *date_part_name(int code);

enum : uint32_t {
    DT_FIRST_MINUTE = 442080u,      // 0001-01-01 00:00
    DT_LAST_MINUTE = 4164401933u,   // 9999-12-31 (far form)
    DT_RANGE_SPAN = 4163959853u,    // DT_LAST_MINUTE - DT_FIRST_MINUTE
    DT_ERR_OUT_OF_RANGE = 632,      // SQLCODE -158
    DT_ERR_BAD_PARAMETER = 164,     // SQLCODE -973
};

// Time routines of the family.
// The microseconds word cut to the unit (1 to 1000000 microseconds; above
// 999999 the whole word becomes a multiple of it).
void dt_truncate_ts_to_unit(a_timestamp *ts, uint32_t unit);
// The minute word moved by n * factor minutes (computed in 64 bits; false,
// nothing changed, when the result leaves the range); with wrap the result
// is reduced to the minute of the day (a time).
bool dt_add_minutes_scaled(a_timestamp *ts, int64_t n, int64_t factor, bool wrap);
// Day number * 86400 + minute of the day * 60 + whole seconds.
int64_t dt_seconds_since_origin(const a_timestamp &ts);
// Whether a minute word lies in 0001-01-01 .. 9999-12-31.
inline bool dt_in_range(uint32_t minutes) { return minutes - DT_FIRST_MINUTE <= DT_RANGE_SPAN; }

// The factory objects of the family (one each, shared by their built-ins).
dfe_Factory *blt_factory_ts_truncate();
dfe_Factory *blt_factory_first_dow();
dfe_Factory *blt_factory_date_format();
dfe_Factory *blt_factory_set_date_str_len();

// Days as a numeric value (argument i of the frame) in whole minutes and
// microseconds (rounded half up); false when the count leaves the range of
// the arithmetic.
bool days_to_minutes_micro(dfm_CallFrame *frame, uint32_t i, int64_t *minutes, int64_t *micros);
