// Packed decimals and binary doubles, packed BCD fields, and the powers,
// roots and logarithms of NUMERIC values, on top of the base-100 core
// (decimal.h). Caller buffers only (m + 2 bytes for m digit bytes), no state;
// every failure gives the invalid value. The _digits forms take p decimal
// digits (m = p / 2 + 1).
//
// Accuracy: square roots are good to the digit limit, or to about 34
// significant digits for an odd power of ten (the root of ten held); powers of ten to about
// 16 significant digits (the rational form for the last hundredth); base-10
// logarithms to about 15 (a double-precision series), and x^y for a
// non-integral y inherits both. Integral powers are exact up to the digit
// limit (products truncate toward zero).
#pragma once

#include <stdint.h>

// About 17 significant digits of d: the exact value of d rounded half up
// once it is scaled into 64 bits, trailing zeros dropped. False (invalid)
// for infinities, NaN and magnitudes beyond the decimal range; zero and
// denormals give zero.
bool dec_from_double(double d, uint8_t *dst, int m);
bool dec_from_double_digits(double d, uint8_t *dst, int p);
// The double nearest the value; NaN for the invalid value.
double dec_to_double(const uint8_t *v);

// Packed BCD: p digits in p / 2 + 1 bytes, most significant first, the low
// nibble of the last byte the sign (0xC or 0xF positive, 0xD negative), s
// digits after the implied point.
bool dec_from_bcd(const uint8_t *field, int p, int s, uint8_t *dst, int m);
bool dec_from_bcd_digits(const uint8_t *field, int p, int s, uint8_t *dst, int p2);
// Writes the field (digits below 10^-s dropped); false when the integer
// digits do not fit p - s (the field then holds the low digits).
bool dec_to_bcd(const uint8_t *v, uint8_t *field, int p, int s);
// The decimal digit of weight 10^k; 0 outside the stored digits.
int dec_bcd_digit(const uint8_t *v, int k);

void dec_pow_int(uint8_t *dst, const uint8_t *x, int32_t k, int m);
// x^y: integral y in the 32-bit range by repeated squaring (any sign of x),
// else 10^(y log10 x) for positive x; invalid for 0^0, 0 to a negative
// power and a negative x with a non-integral y.
void dec_power(uint8_t *dst, const uint8_t *x, const uint8_t *y, int m);
void dec_power_digits(uint8_t *dst, const uint8_t *x, const uint8_t *y, int p);
void dec_sqrt(uint8_t *dst, const uint8_t *x, int m);
void dec_sqrt_digits(uint8_t *dst, const uint8_t *x, int p);
void dec_pow10(uint8_t *dst, const uint8_t *x, int m);
void dec_pow10_digits(uint8_t *dst, const uint8_t *x, int p);
void dec_log10(uint8_t *dst, const uint8_t *x, int m);
void dec_log10_digits(uint8_t *dst, const uint8_t *x, int p);

// Steps of the functions above, open for their tests.
void dec_pow10_frac(uint8_t *dst, const uint8_t *f, int m);          // 10^|f|, |f| < 1
void dec_scale10(uint8_t *dst, const uint8_t *x, int32_t k, int m);  // x * 10^k
void dec_log10_mantissa(uint8_t *dst, const uint8_t *x, int m);      // digits as [0.01, 1)
