// Packed decimals: the base-100 sign-and-exponent form of NUMERIC and DECIMAL
// values, with normalisation, comparison, the four operations, truncation and
// rounding to a precision and scale, and text and integer conversions.
//
// Layout: byte 0 = n digit bytes, byte 1 = sign (bit 7, 1 = positive or zero)
// and exponent field x (bits 0-6, bias 64: the power of 100 of the lowest digit
// byte), then n digits 0-99, least significant first. x = 0 is the invalid
// value (overflow, division by zero); zero is n = 0. Every result is in normal
// form (no zero byte at either end). A buffer for m digit bytes needs m + 2
// bytes. The functions work on caller buffers only: no heap, no state, no locks.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Bytes a buffer needs for a result of m digit bytes / of p decimal digits.
constexpr int dec_buffer_size(int m) { return m + 2; }
constexpr int dec_bytes_for_digits(int p) { return p / 2 + 1; }
// The largest digit count a value can hold (n is one byte).
constexpr int DEC_MAX_BYTES = 255;

bool dec_is_invalid(const uint8_t *v);
bool dec_is_zero(const uint8_t *v);
bool dec_is_negative(const uint8_t *v);
void dec_set_zero(uint8_t *dst);
void dec_set_invalid(uint8_t *dst);

// dst = src's digits and sign brought to normal form under exponent field x,
// keeping at most m digit bytes (lower bytes dropped); dst may be src.
void dec_normalize(uint8_t *dst, const uint8_t *src, int x, int m);
void dec_normalize_digits(uint8_t *dst, const uint8_t *src, int x, int p);

// Negative, zero or positive; only the sign is meaningful. The invalid value
// compares like zero.
int dec_compare(const uint8_t *a, const uint8_t *b);
void dec_negate(uint8_t *dst, const uint8_t *src);

// dst may be one of the operands. Precision loss truncates toward zero.
void dec_add(uint8_t *dst, const uint8_t *a, const uint8_t *b, int m);
void dec_sub(uint8_t *dst, const uint8_t *a, const uint8_t *b, int m);
void dec_mul(uint8_t *dst, const uint8_t *a, const uint8_t *b, int m);
void dec_div(uint8_t *dst, const uint8_t *a, const uint8_t *b, int m);
void dec_add_digits(uint8_t *dst, const uint8_t *a, const uint8_t *b, int p);
void dec_sub_digits(uint8_t *dst, const uint8_t *a, const uint8_t *b, int p);
void dec_mul_digits(uint8_t *dst, const uint8_t *a, const uint8_t *b, int p);
void dec_div_digits(uint8_t *dst, const uint8_t *a, const uint8_t *b, int p);

// In place, to `scale` decimal places; a value with more than
// precision - scale integer digits becomes invalid. Rounding is half away
// from zero.
void dec_truncate(uint8_t *v, int precision, int scale, int m);
void dec_round(uint8_t *v, int precision, int scale, int m);
void dec_truncate_digits(uint8_t *v, int precision, int scale, int p);
void dec_round_digits(uint8_t *v, int precision, int scale, int p);

// Significant decimal digits / digits before the point; both write the scale.
int dec_digit_count(const uint8_t *v, int *scale);
int dec_integer_digits(const uint8_t *v, int *scale);

// Parses leading spaces, a sign, digits, a point and digits, and (when length
// is above 0) an exponent; length 0 reads a zero-terminated text. consumed
// (when given) gets the characters read, 0 when no digit was found. False
// when the result is invalid.
bool dec_from_text(const char *text, size_t length, uint8_t *dst, int m, size_t *consumed);
bool dec_from_text_digits(const char *text, size_t length, uint8_t *dst, int p, size_t *consumed);
// dec_from_text_digits that also refuses a number it could not hold exactly
// (digits dropped at the precision, or a non-zero value too small to show).
bool dec_from_text_exact(const char *text, size_t length, uint8_t *dst, int p);
// Only spaces may follow the number; more decimal places than `scale` are
// rounded; true when the text is a number that fits precision and scale.
bool dec_from_text_checked(const char *text, size_t length, uint8_t *dst, int precision, int scale, int p);

// Writes at most `length` characters and a zero byte (out holds length + 1);
// returns the length written, 0 when the value cannot be shown.
int dec_to_text(const uint8_t *v, char *out, int length);
int dec_to_text_fixed(const uint8_t *v, char *out, int length, int places);

void dec_from_uint32(uint32_t value, uint8_t *dst, int m);
void dec_from_int32(int32_t value, uint8_t *dst, int m);
void dec_from_uint64(uint64_t value, uint8_t *dst, int m);
void dec_from_int64(int64_t value, uint8_t *dst, int m);
void dec_from_uint32_digits(uint32_t value, uint8_t *dst, int p);
void dec_from_int32_digits(int32_t value, uint8_t *dst, int p);
void dec_from_uint64_digits(uint64_t value, uint8_t *dst, int p);
void dec_from_int64_digits(int64_t value, uint8_t *dst, int p);

// The integer part (toward zero) modulo 2^32 / 2^64; 0 when invalid or at
// least 10^10 / 10^20.
int32_t dec_to_int32(const uint8_t *v);
int64_t dec_to_int64(const uint8_t *v);
bool dec_fits_int32(const uint8_t *v);
bool dec_fits_uint32(const uint8_t *v);
bool dec_fits_int64(const uint8_t *v);
bool dec_fits_uint64(const uint8_t *v);
