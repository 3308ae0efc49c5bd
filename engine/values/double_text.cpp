// Doubles to decimal text (see double_text.h).
#include "engine/values/double_text.h"

#include <math.h>
#include <string.h>

#include "utils/messages/msg_format.h"

// Turns a double into decimal digits and lays them out in a limited room. num_double_to_text
// scales the value to nine integer digits, keeping the power of ten in k, and draws 18 digits from
// it. It then works out how many digits the positional and the exponent form could show and takes
// the larger count, positional on a tie. Both forms shorten the digits in place through
// num_round_digit_string, whose carry can raise the exponent and so change the text's length.
int num_round_digit_string(char *digits, int count, int *exponent) {
    const int len = int(strlen(digits));
    if (count >= len) count = len;
    if (count < len && digits[count] >= '5') {
        int i = count - 1;
        while (i >= 0 && digits[i] == '9') i--;  // trailing 9s carry away
        if (i < 0) {
            digits[0] = '1';
            digits[1] = 0;
            *exponent += 1;
            return 1;
        }
        // The digit raised here is not a 9, so it ends as 1 to 9 and leaves no zeros to trim: 1299
        // cut to 3 digits becomes 13.
        digits[i] = char(digits[i] + 1);
        digits[i + 1] = 0;
        return i + 1;
    }
    while (count > 1 && digits[count - 1] == '0') count--;
    digits[count] = 0;
    return count;
}

size_t num_double_to_text(double v, char *out, size_t room_in) {
    if (room_in == 0) return 0;
    long room = long(room_in);
    if (v == 0) {
        out[0] = '0';
        return 1;
    }
    if (isnan(v)) return 0;
    size_t at = 0;
    if (v < 0) {
        if (room == 1) return 0;
        out[at++] = '-';
        room--;
        v = -v;
    }
    if (v / 1e9 == v) return 0;  // infinity
    // From here on the value is 0.DDD times ten to the k: 1.5 ends as v = 150000000 with k = 1.
    int k = 9;
    while (v < 1) {
        v *= 1e9;
        k -= 9;
    }
    while (v > 1e17) {
        v /= 1e9;
        k += 9;
    }
    while (v >= 1e9) {
        v /= 10;
        k += 1;
    }
    while (v < 1e8) {
        v *= 10;
        k -= 1;
    }
    // Eighteen digits: nine of the integer part, nine of the fraction.
    double hd = floor(v);
    const double f = v - hd;
    long h = long(hd), d = 0;
    if (f != 0) {
        d = long(floor(f * 1e9 + 0.5));
        if (d >= 1000000000L) {
            d = 0;
            // One more would need a tenth digit, so h restarts at 100000000 and k takes the carry.
            if (h == 999999999L) {
                h = 100000000L;
                k += 1;
            } else {
                h += 1;
            }
        }
    }
    char digits[20];
    for (int i = 8; i >= 0; i--, h /= 10) digits[i] = char('0' + h % 10);
    for (int i = 17; i >= 9; i--, d /= 10) digits[i] = char('0' + d % 10);
    int q = 18;
    while (q > 1 && digits[q - 1] == '0') q--;
    digits[q] = 0;

    // Positional room.
    long F = 0;
    if (room >= k) {
        long m = room - 1;
        // A negative k stands for -k zeros after the point, which use up room.
        if (k < 0) m = m + k < 0 ? 0 : m + k;
        if (room == k) m = k;
        F = q < m ? q : m;
    }
    // Exponent room.
    int x = k - 1;
    char xt[16];
    txt_from_int32(x, xt, 10);
    const long xdigits = long(strlen(xt)) - (x < 0 ? 1 : 0);
    long R = room - 1 - (x < 0 ? 1 : 0) - xdigits - 1;
    if (R > q) R = q;
    if (R < 1) {
        R = 0;
    } else {
        // Digits that rounding would drop are not counted: 9s carry away when the next digit
        // rounds up, zeros are trimmed otherwise.
        const char c = (R < q && digits[R] >= '5') ? '9' : '0';
        while (R > 1 && digits[R - 1] == c) R--;
    }
    if (F < R) {
        for (;;) {
            txt_from_int32(x, xt, 10);
            const long u = room - long(strlen(xt)) - 1;
            if (u <= 1) return 0;
            // A carry can lengthen the exponent (9.99E9 to 1.E10), so the fit is tested again with
            // the new text.
            if (u >= q + 1) break;
            int e = x;
            q = num_round_digit_string(digits, int(u - 1), &e);
            x = e;
        }
        out[at++] = digits[0];
        out[at++] = '.';
        for (int i = 1; i < q; i++) out[at++] = digits[i];
        out[at++] = 'E';
        for (const char *p = xt; *p; p++) out[at++] = *p;
        return at;
    }
    if (F > 0) {
        int e = k;
        const int n = num_round_digit_string(digits, int(F), &e);
        // A carry can lengthen the text (99.9 in 3 places is 100): what no
        // longer fits the room is not written.
        const long need = e < 0 ? 1 - e + n : (n > e ? n + 1 : e);
        if (need > room) return 0;
        if (e < 0) {
            out[at++] = '.';
            for (int i = 0; i < -e; i++) out[at++] = '0';
            for (int i = 0; i < n; i++) out[at++] = digits[i];
        } else {
            int i = 0;
            for (; i < n; i++) {
                if (i == e) out[at++] = '.';
                out[at++] = digits[i];
            }
            for (; i < e; i++) out[at++] = '0';
        }
        return at;
    }
    return 0;
}
