// Decimal rounding of doubles for the math built-ins.
#pragma once

// x rounded (or, without `round`, truncated toward zero) to `digits`
// places after the point; a negative digit count rounds to tens, hundreds,
// ... Halves round away from zero.
double double_round_digits(double x, int digits, bool round);
