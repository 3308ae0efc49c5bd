// The text, number and binary routines the conversion callbacks share (and
// the other families that read text arguments or binary images):
// argument text trimmed into a bounded buffer, the number scan ISNUMERIC
// and the text-to-double conversions read with, hexadecimal digits and
// uniqueidentifier text, day numbers and minute numbers, and big-endian
// binary images of integers.
//
// Bounds: a text that does not fit the caller's buffer is no text (the
// conversion fails); binary images are at most 8 bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

class Connection;
class dfm_CallFrame;
struct a_value;

// The bytes of a string value as NUL-terminated text. The value's own bytes
// when they are contiguous and empty or neither start nor end with a blank;
// else read into buffer, with `trim` the leading and trailing blanks of
// the value's character set dropped. None (nullptr) for a value without a
// string, or when the text needs capacity bytes or more. *length (when
// given) gets the text's length, which an embedded NUL makes longer than
// strlen.
const char *conv_get_text(Connection *connection, const a_value &value, char *buffer, size_t capacity, bool trim,
                          size_t *length = nullptr);
// conv_get_text of the frame's argument 0.
const char *conv_get_arg_text(dfm_CallFrame *frame, char *buffer, size_t capacity, bool trim,
                              size_t *length = nullptr);

// The number at text[start, end): leading tabs and spaces skipped, a
// number read as the platform's strtod reads one, the spaces after it
// skipped. *stop is where the scan ended: `start` when no number was read
// or when the number is written with anything but digits, signs, exponent
// letters and the point (so hexadecimal, infinity and NaN forms read as
// nothing). *range_error tells an overflow or underflow. Answers the number
// (0 when none was read).
double conv_scan_number(const char *text, size_t start, size_t end, size_t *stop, bool *range_error);

// 0-9 for '0'-'9', 10-15 for 'a'-'f' and 'A'-'F', -1 otherwise.
int conv_hex_digit(int c);
// digits / 2 bytes from pairs of hexadecimal digits, high nibble first;
// false at a character that is no hexadecimal digit.
bool conv_hex_to_bytes(const char *text, uint8_t *out, size_t digits);
// The 36-character uniqueidentifier layout (groups of 8, 4, 4, 4 and 12
// hexadecimal digits joined by '-') into 16 bytes; false otherwise.
bool conv_parse_uuid_text(const char *text, uint8_t out[16]);

// A day number as a minute number: days x 1440 + 0.5 truncated; false when
// that is no minute of a valid date (day 1, 0000-03-01, and later, below
// the far dates).
bool conv_days_to_minutes(double days, uint32_t *out);
// days x 1440 truncated toward zero to a 64-bit integer (0 for a NaN, the
// limit for a magnitude beyond it).
int64_t conv_days_to_minutes_trunc(double days);
// A minute number as a day number: minutes / 1440 (a far date by its own
// day count).
double conv_minutes_to_days(uint32_t minutes);

// n bytes (at most 8) of binary argument 0 into buffer: a shorter value
// whole into a zero-filled buffer; a longer one its last n bytes, or its
// first n with from_start. *out_length gets the bytes read.
void conv_read_binary(dfm_CallFrame *frame, uint8_t *buffer, uint32_t n, bool from_start, uint32_t *out_length);
// The last n bytes (at most 8) of binary argument 0 as a big-endian
// unsigned number, a shorter value zero-extended on the left; *ok (when
// given) false when the argument holds no bytes.
uint64_t conv_binary_to_uint(dfm_CallFrame *frame, uint32_t n, bool *ok);
// The 64-bit number (w1:w0) as an n-byte big-endian image as the frame's
// result: its last min(result length, n) bytes.
int conv_int_to_binary(dfm_CallFrame *frame, uint32_t w0, uint32_t w1, uint32_t n);
