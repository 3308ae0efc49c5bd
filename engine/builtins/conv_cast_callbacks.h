// The conversion routines CAST rows name, as call-frame callbacks: text to
// the integer classes, double and numeric; the integers, doubles and
// numerics to text; numeric to double and back. Each reads argument 0 and
// writes the frame's result in the result domain. A value out of the
// target's range fails through the frame's ConversionFailed (632), text
// that is not a number of the target through ConversionFailedTyped (633);
// whether either is an error or a NULL result is the cast's own choice
// (its strictness, taken from conversion_error when it was built).
//
// Text is trimmed of blanks and read whole: at most 255 bytes remain or the
// conversion fails; an empty or all-blank text is the number 0. Numbers are
// decimal: an optional sign, digits, and for double and numeric a point and
// an exponent; nothing else (no hexadecimal, no "inf" or "nan").
#pragma once

#include "engine/expr/dfe_meta.h"

// The callback of routine `routine` (a BLT_CONV_ code): these, those of
// conv_type_callbacks.h, none for a routine neither builds (a cast of such
// a row runs the value conversion instead).
dfe_Callback conv_cast_callback(int routine);

int conv_text_to_int(dfm_CallFrame *frame);
int conv_text_to_uint(dfm_CallFrame *frame);
int conv_text_to_bigint(dfm_CallFrame *frame);
int conv_text_to_ubigint(dfm_CallFrame *frame);
int conv_text_to_double(dfm_CallFrame *frame);
int conv_text_to_numeric_fixed(dfm_CallFrame *frame);
int conv_int_to_text(dfm_CallFrame *frame);
int conv_uint_to_text(dfm_CallFrame *frame);
int conv_bigint_to_text(dfm_CallFrame *frame);
int conv_ubigint_to_text(dfm_CallFrame *frame);
int conv_double_to_text(dfm_CallFrame *frame);
int conv_numeric_to_text(dfm_CallFrame *frame);
int conv_numeric_to_double(dfm_CallFrame *frame);
int conv_double_to_numeric(dfm_CallFrame *frame);
// Any cast by the value conversion the builder folds constants with
// (`val_convert_by_cast`): the compiled form of a cast that names no
// routine of its own (installed for the machine by the registry's start).
// A value that does not convert raises the conversion's error when the
// cast is strict, else gives NULL.
int conv_cast_by_value_conversion(dfm_CallFrame *frame);
