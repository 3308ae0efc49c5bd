// Bounded text routines for fixed buffers, and the parser of size values.
//
// "size" is always the whole buffer including the terminator. Copy and
// append report whether the whole source fit (1) or was cut (0), and may
// report where the terminator went (end) and how much room is left (left).
// Every routine leaves a terminated text in a buffer of size >= 1 and never
// writes outside the buffer.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// Position of the first zero byte within n bytes of p, or n.
size_t txt_bounded_length(const char *p, size_t n);

// Copies the text of src (at most srclen bytes, stopping at a zero byte)
// into dst and terminates it; cut to size - 1 bytes when it does not fit.
// A null src returns 0 and touches nothing, not even end and left.
// left: room after the text including the terminator's byte, 0 when only
// the terminator's byte remains or size is 0. end: dst + size - left.
int txt_copy_n(char *dst, size_t size, const char *src, size_t srclen, char **end, size_t *left);
int txt_copy(char *dst, size_t size, const char *src, char **end, size_t *left);
// As txt_copy_n, into the part of buf after the terminated text already in
// it. When that text fills the buffer, nothing is appended and 0 returned.
int txt_append_n(char *buf, size_t size, const char *src, size_t srclen, char **end, size_t *left);
int txt_append(char *buf, size_t size, const char *src, char **end, size_t *left);

// vsnprintf into buf (size >= 1); the last byte is always zero. Returns the
// text length, or -1 when the text was cut (or could not be formatted).
int txt_vformat(char *buf, size_t size, const char *format, va_list args) __attribute__((format(printf, 3, 0)));
int txt_format(char *buf, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));

// Parses a size: optional leading white space, decimal digits or "0x" and
// hexadecimal digits, then optionally a unit k/m/g (powers of 1024, when
// units_allowed) or a percentage 'p'/'%' of total (when total != 0; at
// most 100). The unit or percent sign ends the number. Returns 1 on
// success, 0 on a bad percentage, on a value beyond 64 bits, or, when
// strict, on any other character. stop (optional) receives where parsing
// ended. A null text is 0 and succeeds.
int txt_parse_size(const char *text, uint64_t *value, uint64_t total, int units_allowed, int strict, const char **stop);
