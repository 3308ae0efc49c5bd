// Decimal functions and conversions over the base-100 core (see
// decimal_math.h). Scratch values live on the stack, sized for the largest
// digit limit.
#include "engine/values/decimal_math.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/values/decimal.h"

namespace {

constexpr int kBias = 64;
// Scratch value for up to 255 digit bytes and the two header bytes. It starts uninitialised, so it
// must be written before it is read.
struct Dec {
    uint8_t b[DEC_MAX_BYTES + 2];
    operator uint8_t *() { return b; }
};

inline int n_of(const uint8_t *v) { return v[0]; }
inline int x_of(const uint8_t *v) { return v[1] & 0x7F; }
inline bool positive(const uint8_t *v) { return (v[1] & 0x80) != 0; }

void copy(uint8_t *dst, const uint8_t *src) { memmove(dst, src, size_t(src[0]) + 2); }

void from_text(uint8_t *dst, const char *text, int m) { dec_from_text(text, 0, dst, m, nullptr); }

void set_small(uint8_t *dst, int digit) {  // 1-99
    dst[0] = 1;
    dst[1] = 0x80 | kBias;
    dst[2] = uint8_t(digit);
}

// x's digits with the exponent field that puts the top byte at 100^-1: the
// mantissa in [0.01, 1), positive.
void mantissa_of(uint8_t *dst, const uint8_t *x, int m) {
    Dec t;
    copy(t, x);
    t.b[1] = uint8_t(0x80 | x_of(x));
    // The lowest byte gets weight 100^-n, which leaves the top one at 100^-1: 1234 is held as 34,
    // 12 with field 64 and becomes 0.1234 with field 62.
    dec_normalize(dst, t, kBias - n_of(x), m);
}

// The exponent field moved by delta: below 1 gives zero, above 127 invalid.
void shift_field(uint8_t *v, int delta) {
    // The invalid value has field 0, so adding delta could turn it into an ordinary number.
    if (dec_is_invalid(v) || n_of(v) == 0) return;
    const int nx = x_of(v) + delta;
    if (nx < 1) {
        dec_set_zero(v);
    } else if (nx > 127) {
        dec_set_invalid(v);
    } else {
        v[1] = uint8_t((v[1] & 0x80) | nx);
    }
}

// Horner's rule over coefficients given as texts, highest power first.
void horner(uint8_t *dst, const char *const *coef, int count, const uint8_t *w, int m) {
    // Working in acc leaves dst untouched until the end, so dst may share storage with w.
    Dec acc, c;
    from_text(acc, coef[0], m);
    for (int i = 1; i < count; i++) {
        dec_mul(acc, acc, w, m);
        from_text(c, coef[i], m);
        dec_add(acc, acc, c, m);
    }
    copy(dst, acc);
}

// Relies on normal form: the lowest byte is non-zero, so a field below 64 means a real fraction.
bool is_integral(const uint8_t *v) { return n_of(v) == 0 || x_of(v) >= kBias; }

constexpr uint64_t kPow10[] = {1ull,
                               10ull,
                               100ull,
                               1000ull,
                               10000ull,
                               100000ull,
                               1000000ull,
                               10000000ull,
                               100000000ull,
                               1000000000ull,
                               10000000000ull,
                               100000000000ull,
                               1000000000000ull,
                               10000000000000ull,
                               100000000000000ull,
                               1000000000000000ull,
                               10000000000000000ull,
                               100000000000000000ull,
                               1000000000000000000ull,
                               10000000000000000000ull};

// The integer part of |d| * 100^s from the exact decimal expansion of d
// (the C library prints doubles exactly), as a 64-bit integer.
uint64_t scaled_integer(double a, int s) {
    // Digits are read from the text rather than by multiplying a, so no binary rounding enters;
    // those past the last wanted one are cut off. For a = 12.5 and s = 1, e10 is 1, four digits
    // are wanted and x is 1250. The caller must choose s so that the result fits 64 bits.
    char text[96];
    snprintf(text, sizeof text, "%.60e", a);
    // d.ddd...e[+-]XX
    const char *e = strchr(text, 'e');
    const int e10 = atoi(e + 1);
    const int digits = e10 + 1 + 2 * s;  // digits before the point of a * 100^s
    uint64_t x = 0;
    int taken = 0;
    for (const char *p = text; p < e && taken < digits; p++) {
        if (*p == '.') continue;
        x = x * 10 + uint64_t(*p - '0');
        taken++;
    }
    for (; taken < digits; taken++) x *= 10;
    return x;
}

}  // namespace

bool dec_from_double(double d, uint8_t *dst, int m) {
    uint64_t bits;
    memcpy(&bits, &d, 8);
    const int stored = int((bits >> 52) & 0x7FF);
    const int E = stored - 1075;
    if (stored == 0x7FF || E >= 426) {
        dec_set_invalid(dst);
        return false;
    }
    if (stored == 0 || E < -478) {
        dec_set_zero(dst);
        return true;
    }
    const bool neg = (bits >> 63) != 0;
    const double a = fabs(d);
    int s = 0;
    uint64_t X;
    if (E == 0) {
        X = (bits & ((uint64_t(1) << 52) - 1)) | (uint64_t(1) << 52);
    } else {
        // 646457007 / 2^32 is about 0.1505, the base-100 logarithm of 2, so s is the count of
        // base-100 places that brings |d| between 2^53 and about 1.8 * 10^18. The division
        // truncates toward zero, hence the extra 1 for E <= 0. For 1.0, E is -52, 53 * 0.1505
        // gives 7, s is 8 and X is 10^16.
        s = int((int64_t(1 - E) * 646457007) / (int64_t(1) << 32));
        if (E <= 0) s += 1;
        X = scaled_integer(a, s);
    }
    // Half-up rounding to 10^h, h chosen by the size of X and its trailing
    // zeros.
    int h = (s == 0 && !neg) ? 2 : 3;
    bool last_check = true;
    if (!(X >= kPow10[17] && X % 10 != 0)) {
        h -= 1;
        if (X < kPow10[16]) {
            h -= 1;
            last_check = false;
        }
    }
    if (last_check && X % 100 == 0) h -= 1;
    if (h > 0) {
        const uint64_t q = kPow10[h];
        const uint64_t r = X % q;
        X -= r;
        if (r >= q / 2) X += q;
    }
    uint8_t digits[2 + 10];
    int n = 0;
    for (uint64_t t = X; t > 0 && n < 10; t /= 100) digits[2 + n++] = uint8_t(t % 100);
    digits[0] = uint8_t(n);
    digits[1] = uint8_t(neg ? 0 : 0x80);
    if (n == 0) {
        dec_set_zero(dst);
        return true;
    }
    // X is |d| * 100^s, so its lowest byte has weight 100^-s. For 0.1 the field is 55 with eight
    // zero bytes below the 10; dec_normalize strips them and ends at field 63.
    int field = kBias - s;
    if (field > 127) {  // beyond the decimal range
        dec_set_invalid(dst);
        return false;
    }
    if (field < 1) {
        // Near the bottom of the range the lowest digit bytes give way.
        const int drop = 1 - field;
        // Removing a low byte raises the field by one, so this many must go to reach field 1, the
        // lowest valid one; if that takes them all, the value is zero.
        if (drop >= n) {
            dec_set_zero(dst);
            return true;
        }
        digits[0] = uint8_t(n - drop);
        memmove(digits + 2, digits + 2 + drop, size_t(n - drop));
        field = 1;
    }
    dec_normalize(dst, digits, field, m);
    return !dec_is_invalid(dst);
}

bool dec_from_double_digits(double d, uint8_t *dst, int p) { return dec_from_double(d, dst, dec_bytes_for_digits(p)); }

double dec_to_double(const uint8_t *v) {
    if (dec_is_invalid(v)) {
        uint64_t bits = 0x7FFFFFFFFFFFFFFFull;
        double d;
        memcpy(&d, &bits, 8);
        return d;
    }
    if (n_of(v) == 0) return 0.0;
    // The exact decimal text, rounded once to the nearest double.
    char text[2 * DEC_MAX_BYTES + 16];
    int at = 0;
    if (!positive(v)) text[at++] = '-';
    // Two characters per byte, top byte first, and no decimal point: the exponent carries the
    // scale, so strtod does not depend on the locale's point character. A byte 5 with field 63
    // gives 05e-2.
    for (int i = n_of(v) - 1; i >= 0; i--) {
        text[at++] = char('0' + v[2 + i] / 10);
        text[at++] = char('0' + v[2 + i] % 10);
    }
    at += snprintf(text + at, sizeof text - size_t(at), "e%d", 2 * (x_of(v) - kBias));
    return strtod(text, nullptr);
}

bool dec_from_bcd(const uint8_t *field, int p, int s, uint8_t *dst, int m) {
    const int bytes = p / 2 + 1;
    const int sign = field[bytes - 1] & 0x0F;
    if ((sign != 0xC && sign != 0xD && sign != 0xF) || p < 1 || s < 0 || s > p) {
        dec_set_invalid(dst);
        return false;
    }
    char text[600];
    int at = 0;
    if (sign == 0xD) text[at++] = '-';
    // The digits, most significant first: 2 * bytes - 1 nibbles, the last
    // p of them (the top nibble is unused for an even p).
    const int nibbles = 2 * bytes - 1;
    // i counts nibbles from the top, an even i being a high nibble. For p = 4 there are five
    // before the sign, and the loop starts at 1.
    for (int i = nibbles - p; i < nibbles; i++) {
        const int nib = (i % 2 == 0) ? field[i / 2] >> 4 : field[i / 2] & 0x0F;
        if (nib > 9) {
            dec_set_invalid(dst);
            return false;
        }
        if (i - (nibbles - p) == p - s) text[at++] = '.';
        text[at++] = char('0' + nib);
    }
    text[at] = 0;
    return dec_from_text(text, 0, dst, m, nullptr);
}

bool dec_from_bcd_digits(const uint8_t *field, int p, int s, uint8_t *dst, int p2) {
    return dec_from_bcd(field, p, s, dst, dec_bytes_for_digits(p2));
}

int dec_bcd_digit(const uint8_t *v, int k) {
    if (dec_is_invalid(v) || n_of(v) == 0) return 0;
    // Plain division rounds toward zero, which would put k = -1 in the units byte. For 12.34, held
    // as 34, 12 with field 63, k = -1 gives j = -1, i = 0 and the tens digit of 34, which is 3.
    const int j = k >= 0 ? k / 2 : -((1 - k) / 2);  // floor(k / 2)
    const int i = j - (x_of(v) - kBias);
    if (i < 0 || i >= n_of(v)) return 0;
    const int byte = v[2 + i];
    return (k - 2 * j) == 0 ? byte % 10 : byte / 10;
}

bool dec_to_bcd(const uint8_t *v, uint8_t *field, int p, int s) {
    const int bytes = p / 2 + 1;
    const bool neg = dec_is_negative(v);
    // The last byte pairs the digit of weight 10^-s with the sign; the loop then walks left, two
    // digits a byte. Starting at -s drops smaller digits without rounding.
    field[bytes - 1] = uint8_t(dec_bcd_digit(v, -s) << 4 | (neg ? 0xD : 0xC));
    int k = -s + 1;
    for (int b = bytes - 2; b >= 0; b--, k += 2) {
        const int lo = dec_bcd_digit(v, k);
        // The top nibble of the first byte is unused for an even p.
        const int hi = (b == 0 && p % 2 == 0) ? 0 : dec_bcd_digit(v, k + 1);
        field[b] = uint8_t(hi << 4 | lo);
    }
    if (n_of(v) == 0) return true;
    return p - s >= dec_integer_digits(v, nullptr);
}

void dec_pow_int(uint8_t *dst, const uint8_t *x, int32_t k, int m) {
    Dec result, base;
    set_small(result, 1);
    if (k == 0) {
        copy(dst, result);
        return;
    }
    // 64 bits, because negating the smallest int32_t would overflow.
    int64_t e = k;
    if (e < 0) {
        // The reciprocal is taken once, before the squaring. For x = 0 it makes base invalid,
        // which the check after the loop passes on to result.
        dec_div(base, result, x, m);
        e = -e;
    } else {
        copy(base, x);
    }
    while (e) {
        if (e & 1) dec_mul(result, result, base, m);
        e >>= 1;
        // Squaring stops with the last bit of e: an overflow in a square that is not needed would
        // make base invalid and spoil a good result. For k = 5 the product is x * x^4.
        if (e) dec_mul(base, base, base, m);
        if (dec_is_invalid(result) || dec_is_invalid(base)) break;
    }
    if (dec_is_invalid(base)) dec_set_invalid(result);
    copy(dst, result);
}

void dec_scale10(uint8_t *dst, const uint8_t *x, int32_t k, int m) {
    Dec t;
    copy(t, x);
    if (dec_is_invalid(t) || n_of(t) == 0) {
        copy(dst, t);
        return;
    }
    // The field moves by powers of 100, so an odd k needs one factor of 10; taking 1 off then
    // leaves an even k for either sign: 10^-3 becomes 10 * 100^-2.
    if (k % 2 != 0) {
        Dec ten;
        set_small(ten, 10);
        dec_mul(t, t, ten, m);
        k -= 1;
    }
    int64_t nx = int64_t(x_of(t)) + k / 2;
    if (nx < 2) {
        // Below the exponent range only the lowest bytes are lost: they are
        // dropped (toward zero) while the value's upper digits still fit.
        const int64_t drop = 2 - nx;
        if (drop >= n_of(t)) {
            dec_set_zero(dst);
            return;
        }
        t.b[0] = uint8_t(n_of(t) - drop);
        memmove(t.b + 2, t.b + 2 + drop, t.b[0]);
        nx = 2;
    }
    if (nx >= 127) {
        dec_set_invalid(dst);
        return;
    }
    dec_normalize(dst, t, int(nx), m);
}

void dec_pow10_frac(uint8_t *dst, const uint8_t *f, int m) {
    // Entry j is 10^(2^j / 100), so the bits of c select the factors of 10^(c / 100): 37 is 32 + 4
    // + 1 and uses entries 5, 2 and 0.
    static const char *const kTable[7] = {"1.023292992280754132", "1.047128548050899534", "1.096478196143185014",
                                          "1.202264434617412907", "1.445439770745927513", "2.089296130854039483",
                                          "4.365158322401659675"};
    Dec r, result;
    copy(r, f);
    r.b[1] |= 0x80;  // |f|
    int c = 0;
    // The first two decimals, when the top byte has weight 100^-1.
    if (n_of(r) > 0 && x_of(r) + n_of(r) - 1 == kBias - 1) {
        // 0.3725 is held as 25, 37, so c becomes 37 and r 0.0025. The top byte is stored last, so
        // shortening n removes it without moving the rest or changing the field.
        c = r.b[2 + n_of(r) - 1];
        Dec cut;
        copy(cut, r);
        cut.b[0] = uint8_t(n_of(r) - 1);
        if (cut.b[0] == 0)
            dec_set_zero(r);
        else
            dec_normalize(r, cut, x_of(r), m);
    }
    if (n_of(r) == 0) {
        set_small(result, 1);
    } else {
        // (K + r^2 + r (C1 r^2 + C2)) / (K + r^2 - r (C1 r^2 + C2))
        Dec K, C1, C2, r2, t, num, den;
        from_text(K, "1.886116970116139291", m);
        from_text(C1, "0.1918820910828371403", m);
        from_text(C2, "2.171472409516259138", m);
        // t is the odd part, built once, then added for the numerator and subtracted for the
        // denominator. For small r the quotient is close to 1 + (2 * C2 / K) r, where 2 * C2 / K
        // is about 2.302585, the natural logarithm of 10.
        dec_mul(r2, r, r, m);
        dec_mul(t, C1, r2, m);
        dec_add(t, t, C2, m);
        dec_mul(t, t, r, m);
        dec_add(num, K, r2, m);
        copy(den, num);
        dec_add(num, num, t, m);
        dec_sub(den, den, t, m);
        dec_div(result, num, den, m);
    }
    for (int j = 0; j < 7; j++) {
        if (!(c & (1 << j))) continue;
        Dec p;
        from_text(p, kTable[j], m);
        dec_mul(result, result, p, m);
    }
    copy(dst, result);
}

void dec_pow10(uint8_t *dst, const uint8_t *x, int m) {
    if (dec_is_invalid(x)) {
        dec_set_invalid(dst);
        return;
    }
    if (dec_integer_digits(x, nullptr) > 9) {
        // Far outside the exponent range either way.
        if (dec_is_negative(x))
            dec_set_zero(dst);
        else
            dec_set_invalid(dst);
        return;
    }
    // At most nine integer digits get this far, so the conversion cannot wrap.
    const int32_t k = dec_to_int32(x);  // the integer part toward zero
    Dec factor;
    set_small(factor, 1);
    if (!is_integral(x)) {
        // The bytes of negative weight, with x's sign.
        Dec f;
        const int keep = kBias - x_of(x);  // bytes below the point
        const int n = keep < n_of(x) ? keep : n_of(x);
        f.b[0] = uint8_t(n);
        f.b[1] = x[1];
        memcpy(f.b + 2, x + 2, size_t(n));
        dec_normalize(f, f, x_of(x), m);
        Dec p;
        dec_pow10_frac(p, f, m);
        // dec_pow10_frac ignores the sign, so a negative fraction needs the reciprocal. For -1.25,
        // p is 10^0.25 = 1.7783, factor is 0.5623 and k is -1, giving 0.05623.
        if (dec_is_negative(x)) {
            Dec one;
            set_small(one, 1);
            dec_div(factor, one, p, m);
        } else {
            copy(factor, p);
        }
    }
    dec_scale10(dst, factor, k, m);
}

void dec_log10_mantissa(uint8_t *dst, const uint8_t *x, int m) {
    // One digit byte of 1 or 10 means a mantissa of 0.01 or 0.1, with logarithms of exactly -2 and
    // -1; this keeps the logarithms of powers of ten whole.
    if (n_of(x) == 1 && (x[2] == 1 || x[2] == 10)) {
        set_small(dst, x[2] == 1 ? 2 : 1);
        dst[1] &= 0x7F;  // negative
        return;
    }
    Dec mant, two;
    mantissa_of(mant, x, m);
    set_small(two, 2);
    int i = 0;
    // Doubles the mantissa into [0.5, 1) and counts the doublings, to be taken off again as
    // multiples of log10 2. 5 starts as 0.05 and needs four to reach 0.8.
    while (mant.b[2 + n_of(mant) - 1] < 50 || x_of(mant) + n_of(mant) - 1 < kBias - 1) {
        dec_mul(mant, mant, two, m);
        i++;
    }
    static const char *const kSeries[7] = {"0.169482124880",
                                           "0.18111362679670",
                                           "0.22223823332791",
                                           "0.2857140915904889",
                                           "0.4000000012060489",
                                           "0.6666666666633661",
                                           "2"};
    Dec c, z, num, den, w, P, ln, t;
    // With c the root of 1/2, ln(mant / c) is an odd series in z, so the polynomial runs over w =
    // z^2. Centring on c keeps |z| below about 0.172, where the terms shrink fast.
    from_text(c, "0.7071067811865476", m);
    dec_sub(num, mant, c, m);
    dec_add(den, mant, c, m);
    dec_div(z, num, den, m);
    dec_mul(w, z, z, m);
    horner(P, kSeries, 7, w, m);
    dec_mul(ln, z, P, m);
    // ln c is -ln 2 / 2, so this turns ln(mant / c) into ln(mant); the next factor, 1 / ln 10,
    // changes the base.
    from_text(t, "0.3465735902799726", m);
    dec_sub(ln, ln, t, m);
    from_text(t, "0.4342944819032520", m);
    dec_mul(ln, ln, t, m);
    if (i > 0) {
        Dec k, l2;
        dec_from_int32(-i, k, m);
        from_text(l2, "0.3010299956639810", m);
        dec_mul(k, k, l2, m);
        dec_add(ln, ln, k, m);
    }
    copy(dst, ln);
}

void dec_log10(uint8_t *dst, const uint8_t *x, int m) {
    if (dec_is_invalid(x) || n_of(x) == 0 || !positive(x)) {
        dec_set_invalid(dst);
        return;
    }
    // x is its mantissa times 100^b, so 2b is added to the logarithm. 1000 is one byte 10 with
    // field 65: b is 2, and -1 + 4 gives 3.
    const int b = x_of(x) + n_of(x) - kBias;
    Dec r;
    dec_log10_mantissa(r, x, m);
    if (b != 0) {
        Dec k;
        dec_from_int32(2 * b, k, m);
        dec_add(r, r, k, m);
    }
    copy(dst, r);
}

void dec_sqrt(uint8_t *dst, const uint8_t *x, int m) {
    if (dec_is_invalid(x) || (n_of(x) > 0 && !positive(x))) {
        dec_set_invalid(dst);
        return;
    }
    if (n_of(x) == 0) {
        dec_set_zero(dst);
        return;
    }
    Dec a;
    mantissa_of(a, x, m);
    int e;
    // Brings a into [0.1, 1) while keeping x = a * 10^e: 2 is first 0.02, then 0.2 with e = 1.
    if (a.b[2 + n_of(a) - 1] < 10) {
        Dec ten;
        set_small(ten, 10);
        dec_mul(a, a, ten, m);
        e = 2 * (n_of(x) + x_of(x)) - 129;
    } else {
        e = 2 * (n_of(x) + x_of(x)) - 128;
    }
    static const char *const kNum[4] = {"0.042650229719", "0.073154760138", "0.013506881725", "0.0017783395060"};
    static const char *const kDen[4] = {"1", "0.075953649185", "0.041138149602", "0.0023984574417"};
    Dec N, D, y, q, two;
    horner(N, kNum, 4, a, m);
    horner(D, kDen, 4, a, m);
    dec_div(y, N, D, m);
    set_small(two, 2);
    // Newton steps from the rational start. The start is good to only a
    // digit or two over [0.1, 1), so four steps alone can leave the root
    // wrong in the third digit: the steps go on until the iterate stops
    // changing (or cycles between two neighbours at the digit limit).
    Dec prev, prev2;
    dec_set_zero(prev);
    dec_set_zero(prev2);
    for (int s = 0; s < 4 || (s < 400 && dec_compare(y, prev) != 0 && dec_compare(y, prev2) != 0); s++) {
        // Oldest first: overwriting prev before it is saved would lose the iterate that reveals a
        // two-step cycle.
        copy(prev2, prev);
        copy(prev, y);
        dec_div(q, a, y, m);
        dec_add(y, y, q, m);
        dec_div(y, y, two, m);
    }
    if (e != 0) {
        // The root is y * 10^(e / 2). Flooring leaves a positive half power for an odd e of either
        // sign, so one factor, the root of 10, serves both: e = -3 gives f = -2 and 10^-2 *
        // 10^0.5.
        const int f = e >= 0 ? e / 2 : -((1 - e) / 2);  // floor(e / 2)
        // f / 2 truncates toward zero, so an odd f leaves one power of ten with f's own sign,
        // applied next by a division or a multiplication.
        shift_field(y, f / 2);
        if (f % 2 != 0) {
            Dec ten;
            set_small(ten, 10);
            if (f < 0)
                dec_div(y, y, ten, m);
            else
                dec_mul(y, y, ten, m);
        }
        if (e % 2 != 0) {
            Dec r10;
            from_text(r10, "3.1622776601683793319988935444327185", m);
            dec_mul(y, y, r10, m);
        }
    }
    copy(dst, y);
}

void dec_power(uint8_t *dst, const uint8_t *x, const uint8_t *y, int m) {
    if (dec_is_invalid(x) || dec_is_invalid(y)) {
        dec_set_invalid(dst);
        return;
    }
    if (n_of(x) == 0) {
        // 0^0 and 0 to a negative power have no value.
        if (n_of(y) == 0 || dec_is_negative(y))
            dec_set_invalid(dst);
        else
            dec_set_zero(dst);
        return;
    }
    // Tested before the sign of x, since repeated squaring works for a negative base and the
    // logarithm does not.
    if (is_integral(y) && dec_fits_int32(y)) {
        dec_pow_int(dst, x, dec_to_int32(y), m);
        return;
    }
    if (!positive(x)) {
        dec_set_invalid(dst);
        return;
    }
    Dec l;
    // An absolute error in l becomes a relative one in the result, and a large y magnifies it.
    // 2^0.5 gives l = 0.30103 * 0.5 = 0.150515 and a result of about 1.41421.
    dec_log10(l, x, m);
    dec_mul(l, l, y, m);
    dec_pow10(dst, l, m);
}

void dec_power_digits(uint8_t *dst, const uint8_t *x, const uint8_t *y, int p) {
    dec_power(dst, x, y, dec_bytes_for_digits(p));
}
void dec_sqrt_digits(uint8_t *dst, const uint8_t *x, int p) { dec_sqrt(dst, x, dec_bytes_for_digits(p)); }
void dec_pow10_digits(uint8_t *dst, const uint8_t *x, int p) { dec_pow10(dst, x, dec_bytes_for_digits(p)); }
void dec_log10_digits(uint8_t *dst, const uint8_t *x, int p) { dec_log10(dst, x, dec_bytes_for_digits(p)); }
