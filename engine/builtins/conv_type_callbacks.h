// The CAST rows' conversion routines of the classes other than numbers and
// their text: binary images of numbers and numbers of binary images, record
// ids, dates and times (to and from numbers, text and each other),
// uniqueidentifier text and bit strings. Each is a call-frame callback that
// reads argument 0 (already in the row's argument class) and writes the
// frame's result in the result domain; the cast built from the row runs it
// compiled and while folding alike.
//
// Failures: a text or value that is not one of the target fails through
// the frame's ConversionFailedTyped (633), whether that is an error or a
// NULL result being the cast's choice; a result cut shorter than its source
// raises 483 (right truncation) when the cut part holds data and the cast
// was built under string_rtruncation, and is cut either way.
//
// Binary images: integers are big-endian (the result keeps the last bytes
// when it is shorter), floats and doubles in memory order (the result keeps
// the first bytes); read back the same way, a shorter binary zero-filled
// (on the left for integers, on the right for floats and doubles).
//
// Dates: a date is a minute number at midnight, its day number the minute
// number / 1440 (day 1 is 0000-03-01); a number converts to a date as a day
// number (rounded to the minute), an integer as date text ("20261218").
// Dates to integers read the date written by date_format as a number, else
// by the picture "YYYYMMDD". Text converts to a timestamp free-form under
// date_order and nearest_century, truncated by default_timestamp_increment
// when truncate_timestamp_values is on; dates and times become text by
// date_format, time_format and timestamp_format.
//
// Bit strings: a count of bits, then the bits first to last (the stored
// form of math_builtins.h). Integers give their bits most significant first
// at the type's width (1 for bit); bit strings read back as the number of
// their first 64 bits. The truncation check of an integer looks at the
// bits of the type's width that a shorter target drops.
#pragma once

#include <stdint.h>

#include "engine/expr/dfe_meta.h"

// The callback of routine `routine` (a BLT_CONV_ code) among these; none
// for the routines not built here.
dfe_Callback conv_type_callback(int routine);

// The progress of a copy that streams a value (bit-string words, character
// set conversion bytes): *units grows by n, and each time it passes another
// 32768 the request's cancel state is polled. True, with the interrupt
// (535) raised, when the request was cancelled: the copy ends there.
bool conv_copy_cancelled(uint64_t *units, uint64_t n);

int conv_int_to_binary32(dfm_CallFrame *frame);
int conv_uint_to_binary(dfm_CallFrame *frame);
int conv_bigint_to_binary(dfm_CallFrame *frame);
int conv_ubigint_to_binary(dfm_CallFrame *frame);
int conv_float_to_binary(dfm_CallFrame *frame);
int conv_double_to_binary(dfm_CallFrame *frame);
int conv_binary_to_int(dfm_CallFrame *frame);
int conv_binary_to_uint32(dfm_CallFrame *frame);
int conv_binary_to_bigint(dfm_CallFrame *frame);
int conv_binary_to_ubigint(dfm_CallFrame *frame);
int conv_binary_to_float(dfm_CallFrame *frame);
int conv_binary_to_double(dfm_CallFrame *frame);
int conv_recordid_to_text(dfm_CallFrame *frame);
int conv_recordid_to_ubigint(dfm_CallFrame *frame);
int conv_int_to_date(dfm_CallFrame *frame);
int conv_double_to_date(dfm_CallFrame *frame);
int conv_datetime_to_double(dfm_CallFrame *frame);
int conv_date_to_int(dfm_CallFrame *frame);
int conv_date_to_timestamp(dfm_CallFrame *frame);
int conv_time_to_timestamp(dfm_CallFrame *frame);
int conv_timestamp_to_date(dfm_CallFrame *frame);
int conv_timestamp_to_time(dfm_CallFrame *frame);
int conv_text_to_datetime(dfm_CallFrame *frame);
int conv_date_to_text(dfm_CallFrame *frame);
int conv_time_to_text(dfm_CallFrame *frame);
int conv_timestamp_to_text(dfm_CallFrame *frame);
int conv_int_to_varbit(dfm_CallFrame *frame);
int conv_varbit_to_integer(dfm_CallFrame *frame);
int conv_binary_to_varbit(dfm_CallFrame *frame);
int conv_varbit_to_binary(dfm_CallFrame *frame);
int conv_text_to_varbit(dfm_CallFrame *frame);
int conv_varbit_to_text(dfm_CallFrame *frame);
int conv_varbit_to_varbit(dfm_CallFrame *frame);
// CHAR text to NCHAR and back (conv_charset_callbacks.cpp): the bytes
// converted from the database's CHAR character set to its NCHAR one (or
// back), then cut to the result's length as a string cast cuts. A
// conversion the connection's setting refuses, or that cannot be made,
// gives NULL.
int conv_string_to_nstring(dfm_CallFrame *frame);
int conv_nstring_to_string(dfm_CallFrame *frame);
