// Typed access to value records: the strings, integers, doubles and
// timestamps callers read out of values, the setters that build values from
// C types, binary images and files, and the position of a value on a number
// line for statistics.
//
// Rules: every setter releases the old owner first and answers false (value
// unchanged) for input its domain cannot hold, except where noted; nothing
// here locks (values belong to one request). Reading a file is SQL-reachable:
// it asks the current user's right to read server files before it opens
// anything (engine/request/server_files.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/values/timestamp.h"
#include "engine/values/value.h"

class UTIStream;

// String access: none for a null value or one without a string.
uint32_t val_string_length(const a_value &v);
// The bytes, contiguous; when the string keeps them in pieces the value's
// string is replaced by a contiguous copy first.
const uint8_t *val_get_bytes(a_value &v);
// The bytes NUL-terminated (same replacement rule).
const char *val_get_cstr(a_value &v);
// Bytes of which at least the first n are contiguous (the same
// replacement rule when they are not).
const uint8_t *val_get_prefix_bytes(a_value &v, uint32_t n);
// The bytes NUL-terminated in a string of the value's own: a string shared
// with other holders is first replaced by a private copy, so the caller may
// change the bytes.
char *val_get_private_cstr(a_value &v);
// The length into *length, then the private bytes as above.
uint8_t *val_get_private_bytes(a_value &v, uint32_t *length);
// A NUL-terminated copy on the current connection's heap (tag 607).
char *val_dup_cstr(a_value &v);
// A NUL-terminated copy in process memory; the caller frees it with mem_free.
char *val_dup_cstr_mem(a_value &v);
// Not null, text given and byte-equal / equal with ASCII letters folded.
bool val_equals_cstr(a_value &v, const char *text);
bool val_equals_cstr_nocase(a_value &v, const char *text);

// Integers: exact by class (1, 2, 4, 6 zero-extended; 3, 5 sign-extended; 7
// as is; 8 when it fits a signed 64-bit number; 9 when the integer part
// fits; 10 and 11 truncated toward zero, true only when that is the number).
bool val_get_int64_exact(const a_value &v, int64_t *out);
// 0 for null; 2^63 - 1 for an unsigned bigint above it and for a decimal or
// floating value outside the 64-bit range; 0 for non-numeric classes.
int64_t val_get_int64(const a_value &v);
// The default for null; the exact value; 2^63 - 1 for an unsigned bigint
// above it; numerics and floating values as val_get_int64; any other value
// through a checked conversion of a copy to bigint (2^63 - 1 when it does
// not convert; the request's error state is left as it was).
int64_t val_get_int64_or(const a_value &v, int64_t default_value);
// Domain 11 widened, domain 12 as is, else 0.
double val_get_real(const a_value &v);
// Timestamp (domain 27), date at midnight (26), today at the time (25),
// else (0, 0).
a_timestamp val_get_timestamp(const a_value &v);
// (precision, scale) of a numeric value's decimal, without the lower bound
// of 1; (1, 0) for null. Precision in the low byte, scale in the high.
uint16_t val_numeric_precision_scale(const a_value &v);

// Range-checked integer store by domain (1-9, 11, 12); domain 9 goes into a
// counted buffer on the anchor's heap.
bool val_set_int64(a_value &v, int domain, int64_t x, const void *heap_anchor);
bool val_set_int32(a_value &v, int domain, int32_t x);
// Unchecked: null of the domain, then for classes 1-8 the number cut to the
// class's width, with the class code as the domain.
void val_set_integer(a_value &v, uint32_t word0, uint32_t word1, int domain);
// Domain 11 within the single range (or 0), domain 12 any double.
bool val_set_real(a_value &v, int domain, double d);
// Conversion from a double by domain (fractions dropped toward zero). A
// magnitude or NaN that the domain cannot hold raises row 632 (value out of
// range) and answers false with the value unchanged; domains without a
// double form answer false and keep the value.
bool val_set_from_double(a_value &v, int domain, double d);
// Domain 26: the date of the minute number; 27: both words; 25: the minute
// of the day and the microseconds; other domains: null of the domain.
void val_set_datetime(a_value &v, uint32_t word0, uint32_t word1, int domain);
// One value from its in-memory image (little-endian words, a packed decimal
// n + 2 bytes, string bytes) by the class of the domain; false (value null
// of the domain) when the image is shorter than the class needs or the
// decimal is not valid.
bool val_set_from_binary(a_value &v, int domain, const uint8_t *bytes, size_t n);
// none: null of the domain with owner kind 1; else a new temporary string
// holding a copy of the bytes. False when no string can hold them.
bool val_set_string_bytes(a_value &v, const void *heap_anchor, const uint8_t *bytes, size_t n, int domain);
bool val_set_cstring(a_value &v, const void *heap_anchor, const char *text, int domain);
// A new temporary string holding the text, on the anchor's heap.
bool val_set_cstr_temp(a_value &v, const void *heap_anchor, const char *text, int domain);
// n bytes from the stream into a new temporary string.
bool val_set_from_istream(a_value &v, UTIStream *in, uint32_t n, int domain, const void *heap_anchor);
// The whole regular file named by the string of name_value, as a value of
// domain 15 (long binary); null when the file cannot be opened or read or
// is larger than one string can hold. The current user must have the right
// to read server files: without it row 668 is raised and nothing is opened.
// Answers whether the value ended not null.
bool val_set_from_file(a_value &v, a_value &name_value, const void *heap_anchor);

// The value as a double on a number line (statistics): integers, decimals,
// floats, seconds of times and timestamps, whole days of dates; the first
// 7 bytes of a string (trailing blanks dropped under blank padding) through
// the database collation's estimate with the flag; 0 for null and the
// other classes.
double val_to_estimate(a_value &v, int flag = 0);
