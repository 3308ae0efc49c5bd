// Doubles as decimal text that fits a given room: positional notation or an
// exponent form ("1.5E-7"), whichever shows more significant digits, never
// more characters than the room. Up to 18 digits come from scaling in double
// arithmetic, so the last places can carry scaling noise (relative error
// below about 1e-15 once parsed back). Caller buffers only; no terminator.
#pragma once

#include <stddef.h>

// Characters written at out (at most room); 0 when the value (an infinity,
// a NaN) or its chosen form does not fit.
size_t num_double_to_text(double v, char *out, size_t room);
// Rounds a string of decimal digits to count digits, half up, dropping
// trailing zeros (at least one digit stays); a carry out of the first digit
// gives "1" with the exponent raised by one. Answers the digits kept.
int num_round_digit_string(char *digits, int count, int *exponent);
