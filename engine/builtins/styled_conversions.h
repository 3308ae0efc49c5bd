// CONVERT of dates and times with a style number: a date, time or
// timestamp as text by the style's picture (convert_time_to_str), and text
// as a timestamp read by the style's picture or free-form for style -1
// (convert_str_to_time). The rows of both built-ins name these callbacks
// (family_rows.txt); their factories are blt_factory_convert_time_to_str
// and blt_factory_convert_str_to_time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/values/datetime.h"

struct a_option_snapshot;
class dfm_CallFrame;
class dfe_Factory;

// The storage classes the pictures are chosen by.
enum : int { CONV_CLASS_TIME = 16, CONV_CLASS_DATE = 17, CONV_CLASS_TIMESTAMP = 18 };

// The picture of a style for a value of the class: the time picture of the
// style for a time, its date picture for a date or timestamp; a style
// without one takes the option's picture (date_format, time_format or
// timestamp_format from the snapshot, which marks it read; the option
// table's default without a snapshot). Never none.
const char *conv_style_picture(int storage_class, int style, const a_option_snapshot *options, size_t *length);

// The parts written by the picture into out (capacity bytes) with the
// current connection's date names; the bytes written.
size_t conv_format_datetime(const a_datetime_parts &parts, const char *picture, char *out, size_t capacity);

// Truncation of a timestamp's microseconds by an increment: for 1000000
// and more the microseconds within the minute become a multiple of it;
// otherwise the fraction of the second does and whole seconds stay.
void conv_truncate_timestamp(a_timestamp *ts, uint32_t increment);

int conv_date_to_text_styled(dfm_CallFrame *f);
int conv_time_to_text_styled(dfm_CallFrame *f);
int conv_timestamp_to_text_styled(dfm_CallFrame *f);
int conv_text_to_timestamp_styled(dfm_CallFrame *f);

dfe_Factory *blt_factory_convert_time_to_str();
dfe_Factory *blt_factory_convert_str_to_time();
