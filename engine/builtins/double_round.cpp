// Decimal rounding of doubles (see double_round.h).
#include "engine/builtins/double_round.h"

#include <math.h>

// Shifts the wanted digit to the units place, rounds there and shifts back: 1250 with -2 becomes
// 12.5, then 13, then 1300.
double double_round_digits(double x, int digits, bool round) {
    const int n = digits < 0 ? -digits : digits;
    const double scale = pow(10.0, double(n));
    double y = digits >= 0 ? x * scale : x / scale;
    if (y >= 0)
        y = floor(round ? y + 0.5 : y);
    else
        y = ceil(round ? y - 0.5 : y);
    return digits >= 0 ? y / scale : y * scale;
}
