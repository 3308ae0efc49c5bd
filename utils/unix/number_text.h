// Number text: text to 32- and 64-bit integers in bases 2 to 36 with explicit
// overflow rules, and integers to text.
//
// Parsing: base 0 picks 16 for "0x"/"0X", 8 for a leading "0", else 10; a base
// outside 2..36 (other than 0) sets EINVAL, answers 0 and leaves the end at the
// start. Overflow sets ERANGE and answers the limit. No white space is
// skipped. Output uses lower-case digits; buffers hold at least 66 bytes.
#pragma once

#include <stdint.h>

uint32_t txt_to_uint32(const char *text, const char **end, int base);
uint64_t txt_to_uint64(const char *text, const char **end, int base);
int32_t txt_to_int32(const char *text, const char **end, int base);
int64_t txt_to_int64(const char *text, const char **end, int base);
// Decimal only; 0 when the text does not start with a digit or overflows.
uint64_t txt_to_uint64_dec(const char *text);

// Each answers the number of characters written (a NUL follows).
int txt_from_uint64(uint64_t value, char *buffer, int base);
// Signed only in base 10; other bases print the two's-complement bits.
int txt_from_int64(int64_t value, char *buffer, int base);
// Decimal right-aligned in max(10, digits + 1) characters padded with '0'.
int txt_from_uint64_padded(uint64_t value, char *buffer);
