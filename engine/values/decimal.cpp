// Packed decimal arithmetic and conversions in base 100.
//
// Every operation builds its digits in stack scratch sized for the largest
// operands (255 digit bytes each) and then goes through one normalisation
// step, which drops zero bytes at both ends, truncates to the caller's digit
// byte limit and turns exponent under- and overflow into zero and the invalid
// value. Operands are read completely before dst is written, so dst may alias
// an operand.
#include "engine/values/decimal.h"

#include <string.h>

namespace {

// The bit is set for positive values, so a second byte without it means negative. Flipping it is
// all a sign change takes.
constexpr uint8_t kSignPositive = 0x80;
// The exponent field gives the weight of the lowest digit byte: byte i of the digits counts
// 100^(field - 64 + i). The value 1.5 is stored as count 2, second byte 0xBF (positive, field 63),
// then the digits 50 and 1, because 50/100 + 1 = 1.5.
constexpr int kBias = 64;
// Scratch for sums, products and dividends of two 255-byte operands.
constexpr int kScratch = 2 * DEC_MAX_BYTES + 8;

inline int n_of(const uint8_t *v) { return v[0]; }
inline int x_of(const uint8_t *v) { return v[1] & 0x7F; }
inline uint8_t sign_of(const uint8_t *v) { return v[1] & kSignPositive; }

// The stored count is a single byte, so a larger limit from a caller has to be cut down before it
// decides how many digits are kept.
int clamp_m(int m) { return m > DEC_MAX_BYTES ? DEC_MAX_BYTES : m; }

// The normalisation step shared by every operation: `digits` (count bytes,
// least significant first) with sign bit `sign` and exponent field x.
void put_normal(uint8_t *dst, const uint8_t *digits, int count, uint8_t sign, long x, int m) {
    m = clamp_m(m);
    // t ends up one past the highest nonzero byte and i at the lowest byte that stays. For digits
    // {0, 0, 5, 0} with x = 62 and m = 2, t is 3 and i starts at 1, then moves to 2, leaving the
    // single byte 5 with field 64.
    int t = count;
    while (t > 0 && digits[t - 1] == 0) t--;
    int i = t > m ? t - m : 0;
    while (i < t && digits[i] == 0) i++;
    // Each byte dropped at the low end raises the weight of the new lowest byte by one power of
    // 100, so the field grows by the same count.
    const long nx = x + i;
    // A zero result loses its sign here, since dec_set_zero stores the positive form. This keeps a
    // negative zero from arising out of truncation.
    if (i >= t || nx <= 0) {
        dec_set_zero(dst);
        return;
    }
    if (nx > 127) {
        dec_set_invalid(dst);
        return;
    }
    // The digits may overlap dst: dec_truncate passes the value's own bytes. memmove allows that,
    // and the two header bytes are written after the move.
    memmove(dst + 2, digits + i, static_cast<size_t>(t - i));
    dst[0] = static_cast<uint8_t>(t - i);
    dst[1] = static_cast<uint8_t>(sign | nx);
}

// Magnitude comparison of two equally long little-endian digit strings.
int cmp_digits(const uint8_t *a, const uint8_t *b, int len) {
    // Starts at the top, since the highest differing byte decides.
    for (int i = len - 1; i >= 0; i--)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

// Quotient of u (nu bytes) by v (nv bytes, top byte nonzero) into q, which
// gets nu - nv + 1 bytes (or 1 zero byte when nu < nv). Base-100 long
// division: each digit is estimated from the top bytes of the scaled
// operands, corrected, and the product subtracted with an add-back.
int long_divide(const uint8_t *u_in, int nu, const uint8_t *v_in, int nv, uint8_t *q) {
    // A dividend with fewer bytes than the divisor has quotient zero. The single zero byte gives
    // put_normal something to strip down to zero.
    if (nu < nv || nu == 0) {
        q[0] = 0;
        return 1;
    }
    // A one-byte divisor needs no estimate, and the general path could not serve it because it
    // reads v[nv - 2]. The remainder stays below d, so every quotient digit stays below 100.
    if (nv == 1) {
        const unsigned d = v_in[0];
        unsigned rem = 0;
        for (int i = nu - 1; i >= 0; i--) {
            const unsigned cur = rem * 100 + u_in[i];
            q[i] = static_cast<uint8_t>(cur / d);
            rem = cur % d;
        }
        return nu;
    }
    int u[kScratch + 1];
    int v[DEC_MAX_BYTES + 1];
    // Scaling both operands by f leaves the quotient alone but brings the divisor's top byte to at
    // least 50, which keeps the digit estimates close. A top byte of 7 gives f = 100 / 8 = 12 and
    // becomes at least 84.
    const int f = 100 / (v_in[nv - 1] + 1);
    int carry = 0;
    for (int i = 0; i < nu; i++) {
        const int t = u_in[i] * f + carry;
        u[i] = t % 100;
        carry = t / 100;
    }
    // The scaled dividend can grow by one byte, which the first estimate reads as u[j + nv]. This
    // is why u has one element more than the scratch size.
    u[nu] = carry;
    // The divisor cannot grow: f times (top byte + 1) is at most 100, so the carry left after the
    // loop below is zero and needs no place.
    carry = 0;
    for (int i = 0; i < nv; i++) {
        const int t = v_in[i] * f + carry;
        v[i] = t % 100;
        carry = t / 100;
    }
    const int vt = v[nv - 1], vs = v[nv - 2];
    for (int j = nu - nv; j >= 0; j--) {
        // The estimate divides the top two bytes of the current remainder by the divisor's top
        // byte. It can be too large but never too small, so corrections go downwards.
        const int num = u[j + nv] * 100 + u[j + nv - 1];
        int qhat = num / vt;
        int rhat = num % vt;
        // The second divisor byte refines the estimate. Once rhat reaches 100 the test can no
        // longer succeed, because qhat * vs is then below 10000, so the loop leaves early.
        while (qhat >= 100 || qhat * vs > rhat * 100 + u[j + nv - 2]) {
            qhat--;
            rhat += vt;
            if (rhat >= 100) break;
        }
        int borrow = 0;
        int mcarry = 0;
        // Subtracts qhat times the divisor in one pass, with separate carries for the product and
        // for the subtraction.
        for (int i = 0; i < nv; i++) {
            const int p = qhat * v[i] + mcarry;
            mcarry = p / 100;
            int t = u[i + j] - p % 100 - borrow;
            borrow = 0;
            if (t < 0) {
                t += 100;
                borrow = 1;
            }
            u[i + j] = t;
        }
        int top = u[j + nv] - mcarry - borrow;
        if (top < 0) {
            // The estimate was one too large: add the divisor back.
            qhat--;
            int c = 0;
            for (int i = 0; i < nv; i++) {
                int t = u[i + j] + v[i] + c;
                c = t >= 100;
                u[i + j] = t - (c ? 100 : 0);
            }
            // The carry out of the add-back cancels the -1 in top, so the stored remainder is
            // nonnegative again.
            top += c;
        }
        u[j + nv] = top;
        q[j] = static_cast<uint8_t>(qhat);
    }
    return nu - nv + 1;
}

}  // namespace

// Judged by the exponent field alone; field 0 is reserved for this, which is why put_normal
// refuses results whose field would fall to 0 or below.
bool dec_is_invalid(const uint8_t *v) { return x_of(v) == 0; }
bool dec_is_zero(const uint8_t *v) { return v[0] == 0 && x_of(v) != 0; }
// A value without digit bytes is not negative, whatever its sign bit says.
bool dec_is_negative(const uint8_t *v) { return v[0] != 0 && sign_of(v) == 0; }
void dec_set_zero(uint8_t *dst) {
    dst[0] = 0;
    dst[1] = 0x81;
}
void dec_set_invalid(uint8_t *dst) {
    dst[0] = 0;
    dst[1] = 0x80;
}

// The exponent comes from the argument x, not from src, so a caller can rescale by powers of 100:
// the digits of 5 passed with x = 65 give 500.
void dec_normalize(uint8_t *dst, const uint8_t *src, int x, int m) {
    put_normal(dst, src + 2, n_of(src), sign_of(src), x, m);
}

int dec_compare(const uint8_t *a, const uint8_t *b) {
    // Values without digit bytes are handled first because their exponent field says nothing about
    // size. The form dec_set_invalid stores also has none, so it compares here like zero; callers
    // must test for it themselves.
    if (n_of(a) == 0) {
        if (n_of(b) == 0) return 0;
        return sign_of(b) ? -1 : 1;
    }
    if (n_of(b) == 0) return sign_of(a) ? 1 : -1;
    if (sign_of(a) != sign_of(b)) return sign_of(a) ? 1 : -1;
    const int flip = sign_of(a) ? 1 : -1;
    const int na = n_of(a), nb = n_of(b);
    // Count plus field gives the weight just above the top byte, and with a nonzero top byte the
    // larger sum is the larger magnitude. 100 is {1} with field 65, sum 66; 99 is {99} with field
    // 64, sum 65. The answer's sign matters, not its size.
    const int ta = na + x_of(a), tb = nb + x_of(b);
    if (ta != tb) return flip * (ta - tb);
    int i = na - 1, j = nb - 1;
    for (; i >= 0 && j >= 0; i--, j--)
        if (a[2 + i] != b[2 + j]) return flip * (a[2 + i] - b[2 + j]);
    // All shared bytes were equal, so the operand with bytes left over is larger in magnitude, as
    // normalised values have a nonzero lowest byte. For 1.5 against 1 the byte 50 remains and the
    // answer is 1.
    return flip * ((i + 1) - (j + 1));
}

void dec_negate(uint8_t *dst, const uint8_t *src) {
    const int n = n_of(src);
    memmove(dst, src, static_cast<size_t>(n) + 2);
    // Zero and the invalid form keep their second byte, so no negative zero is made. dst may be
    // src, as dec_from_int64 uses it.
    if (n != 0) dst[1] ^= kSignPositive;
}

void dec_add(uint8_t *dst, const uint8_t *a, const uint8_t *b, int m) {
    if (dec_is_invalid(a) || dec_is_invalid(b)) {
        dec_set_invalid(dst);
        return;
    }
    m = clamp_m(m);
    // A zero may carry any exponent field; it must not hide the other operand.
    if (n_of(a) == 0 || n_of(b) == 0) {
        const uint8_t *o = n_of(a) == 0 ? b : a;
        put_normal(dst, o + 2, n_of(o), sign_of(o), x_of(o), m);
        return;
    }
    // Afterwards a has the larger exponent field, so the shift s is not negative and b's lowest
    // byte is the lowest of the sum.
    if (x_of(a) < x_of(b)) {
        const uint8_t *t = a;
        a = b;
        b = t;
    }
    const int na = n_of(a), nb = n_of(b);
    const int s = x_of(a) - x_of(b);
    // Both in b's exponent frame (s is at most 126, so this fits scratch).
    // The sum is formed exactly even when b lies wholly below the digits that
    // can be kept: a carry or borrow from it can still reach them, and the
    // result must be the exact sum truncated toward zero.
    const int len = (s + na > nb ? s + na : nb) + 1;
    // For 1 + 0.5, s is 1: da becomes {0, 1}, db {50, 0}, and the sum {50, 1, 0} with b's field 63
    // is 1.5. The extra top byte receives a final carry and is stripped if it stays zero.
    uint8_t da[kScratch], db[kScratch], r[kScratch];
    memset(da, 0, static_cast<size_t>(len));
    memset(db, 0, static_cast<size_t>(len));
    memcpy(da + s, a + 2, static_cast<size_t>(na));
    memcpy(db, b + 2, static_cast<size_t>(nb));
    uint8_t sign;
    if (sign_of(a) == sign_of(b)) {
        int carry = 0;
        for (int i = 0; i < len; i++) {
            int t = da[i] + db[i] + carry;
            carry = t >= 100;
            r[i] = static_cast<uint8_t>(carry ? t - 100 : t);
        }
        sign = sign_of(a);
    } else {
        // With different signs the smaller magnitude is subtracted from the larger, so no borrow
        // is left at the end and the result takes the larger one's sign.
        const int c = cmp_digits(da, db, len);
        if (c == 0) {
            dec_set_zero(dst);
            return;
        }
        const uint8_t *big = c > 0 ? da : db;
        const uint8_t *small = c > 0 ? db : da;
        sign = c > 0 ? sign_of(a) : sign_of(b);
        int borrow = 0;
        for (int i = 0; i < len; i++) {
            int t = big[i] - small[i] - borrow;
            borrow = t < 0;
            r[i] = static_cast<uint8_t>(borrow ? t + 100 : t);
        }
    }
    put_normal(dst, r, len, sign, x_of(b), m);
}

void dec_sub(uint8_t *dst, const uint8_t *a, const uint8_t *b, int m) {
    if (a == b) {
        dec_set_zero(dst);
        return;
    }
    // The negated operand goes into a local copy so the caller's b stays unchanged; the two extra
    // bytes are for count and exponent.
    uint8_t nb[DEC_MAX_BYTES + 2];
    dec_negate(nb, b);
    dec_add(dst, a, nb, m);
}

void dec_mul(uint8_t *dst, const uint8_t *a, const uint8_t *b, int m) {
    if (dec_is_invalid(a) || dec_is_invalid(b)) {
        dec_set_invalid(dst);
        return;
    }
    const int na = n_of(a), nb = n_of(b);
    uint32_t acc[kScratch];
    const int len = na + nb;
    memset(acc, 0, sizeof(uint32_t) * static_cast<size_t>(len + 1));
    for (int i = 0; i < na; i++) {
        // The carry stays below 100, since 99 + 99 * 99 + 99 = 9999, and acc[i + nb] is still zero
        // when row i ends, so adding the carry there leaves a proper base-100 digit.
        uint32_t carry = 0;
        for (int j = 0; j < nb; j++) {
            uint32_t t = acc[i + j] + static_cast<uint32_t>(a[2 + i]) * b[2 + j] + carry;
            acc[i + j] = t % 100;
            carry = t / 100;
        }
        acc[i + nb] += carry;
    }
    uint8_t r[kScratch];
    for (int k = 0; k < len; k++) r[k] = static_cast<uint8_t>(acc[k]);
    const uint8_t sign = sign_of(a) == sign_of(b) ? kSignPositive : 0;
    // Each field includes the bias, so one bias comes off the sum. 0.5 * 0.5 multiplies 50 by 50
    // into {0, 25} with field 63 + 63 - 64 = 62; dropping the zero byte gives {25} with field 63,
    // which is 0.25.
    put_normal(dst, r, len, sign, static_cast<long>(x_of(a)) + x_of(b) - kBias, m);
}

void dec_div(uint8_t *dst, const uint8_t *a, const uint8_t *b, int m) {
    // Division by zero answers the invalid value, like an invalid operand.
    if (dec_is_invalid(a) || dec_is_invalid(b) || n_of(b) == 0) {
        dec_set_invalid(dst);
        return;
    }
    m = clamp_m(m);
    const int na = n_of(a), nb = n_of(b);
    // This shift makes the quotient m + 1 bytes long, so m significant bytes remain even if the
    // top one is zero. For 1 / 3 with m = 2, c is 2 and 10000 / 3 gives {33, 33, 0} with field 62,
    // which is 0.3333.
    int c = m + nb - na;
    // Keeps the exponent field of the shifted dividend at 1 or more. Here c cannot be negative,
    // because a valid operand has a field of at least 1.
    if (c > x_of(a) - 1) c = x_of(a) - 1;
    // The dividend shifted c bytes left (c < 0 drops its lowest bytes, which
    // does not change the truncated quotient).
    uint8_t u[kScratch];
    int nu;
    if (c >= 0) {
        memset(u, 0, static_cast<size_t>(c));
        memcpy(u + c, a + 2, static_cast<size_t>(na));
        nu = na + c;
    } else {
        nu = na + c > 0 ? na + c : 0;
        memcpy(u, a + 2 - c, static_cast<size_t>(nu));
    }
    uint8_t q[kScratch];
    const int nq = long_divide(u, nu, b + 2, nb, q);
    const uint8_t sign = sign_of(a) == sign_of(b) ? kSignPositive : 0;
    // Shifting the dividend up lowered its field by c; subtracting the divisor's field removes the
    // bias, so it is added back.
    put_normal(dst, q, nq, sign, static_cast<long>(x_of(a)) - c - x_of(b) + kBias, m);
}

// The forms ending in _digits take their limit as a count of decimal digits and convert it to
// digit bytes before calling the byte form.
void dec_normalize_digits(uint8_t *dst, const uint8_t *src, int x, int p) {
    dec_normalize(dst, src, x, dec_bytes_for_digits(p));
}
void dec_add_digits(uint8_t *dst, const uint8_t *a, const uint8_t *b, int p) {
    dec_add(dst, a, b, dec_bytes_for_digits(p));
}
void dec_sub_digits(uint8_t *dst, const uint8_t *a, const uint8_t *b, int p) {
    dec_sub(dst, a, b, dec_bytes_for_digits(p));
}
void dec_mul_digits(uint8_t *dst, const uint8_t *a, const uint8_t *b, int p) {
    dec_mul(dst, a, b, dec_bytes_for_digits(p));
}
void dec_div_digits(uint8_t *dst, const uint8_t *a, const uint8_t *b, int p) {
    dec_div(dst, a, b, dec_bytes_for_digits(p));
}

void dec_truncate(uint8_t *v, int precision, int scale, int m) {
    if (dec_is_invalid(v) || n_of(v) == 0) return;
    const int n = n_of(v), x = x_of(v);
    // r is the number of integer bytes allowed minus those in use. With an odd number of integer
    // digits the top byte may hold one digit only: for precision 5 and scale 2, 1234 has r = 0 and
    // top byte 12, so it becomes invalid, while 999 with top byte 9 passes.
    const int r = (precision - scale + 1) / 2 - x - n + kBias;
    if (r < 0 || (r == 0 && (precision - scale) % 2 != 0 && v[2 + n - 1] > 9)) {
        dec_set_invalid(v);
        return;
    }
    // k counts the digit bytes wholly below the scale. When it is negative the value has fewer
    // fraction bytes than the scale allows and is left as it is, without applying m.
    const int k = kBias - x - (scale + 1) / 2;
    if (k < 0) return;
    if (k >= n) {
        dec_set_zero(v);
        return;
    }
    // An odd scale ends in the tens place of byte k, so its units digit goes. 1.29 at scale 1 has
    // k = 0 and the byte 29 becomes 20, giving 1.2.
    if (scale % 2 != 0) v[2 + k] = static_cast<uint8_t>(v[2 + k] - v[2 + k] % 10);
    // The bytes are cleared rather than shifted, so x still fits the digits; put_normal strips
    // them and raises the field.
    memset(v + 2, 0, static_cast<size_t>(k));
    put_normal(v, v + 2, n, sign_of(v), x, m);
}

void dec_round(uint8_t *v, int precision, int scale, int m) {
    if (dec_is_invalid(v) || n_of(v) == 0) return;
    // hx is the exponent field of the byte holding the first dropped digit, and g is that byte's
    // index in v. If g is negative there is nothing to round; if g reaches past the top byte the
    // value is below the half and truncation settles it.
    const int hx = 63 - scale / 2;
    const int g = hx - x_of(v);
    if (g >= 0 && g < n_of(v) && hx >= 1) {
        // Half a unit of the last kept place, with the value's own sign, so ties move away from
        // zero. At scale 1 it is 0.05: 1.25 becomes 1.30 and is cut to 1.3.
        const uint8_t half[3] = {1, static_cast<uint8_t>(sign_of(v) | hx),
                                 static_cast<uint8_t>(scale % 2 == 0 ? 50 : 5)};
        dec_add(v, v, half, m);
    }
    // The check for too many integer digits comes after the addition because rounding can add one:
    // 99.5 at precision 2 and scale 0 becomes 100 and turns invalid.
    dec_truncate(v, precision, scale, m);
}

void dec_truncate_digits(uint8_t *v, int precision, int scale, int p) {
    dec_truncate(v, precision, scale, dec_bytes_for_digits(p));
}
void dec_round_digits(uint8_t *v, int precision, int scale, int p) {
    dec_round(v, precision, scale, dec_bytes_for_digits(p));
}

int dec_digit_count(const uint8_t *v, int *scale) {
    if (scale) *scale = 0;
    if (dec_is_invalid(v) || n_of(v) == 0) return 0;
    const int n = n_of(v), x = x_of(v);
    const bool bottom10 = v[2] % 10 == 0;
    // Two digits a byte, less a leading zero in the top byte and a trailing zero in the lowest.
    // 1.5 as {50, 1} gives 4 - 1 - 1 = 2 digits and scale 2 - 1 = 1. For 10 the answer is 1, as
    // its trailing zero is not counted.
    const int digits = 2 * n - (v[2 + n - 1] < 10) - bottom10;
    if (scale) *scale = x >= kBias ? 0 : 2 * (kBias - x) - bottom10;
    return digits;
}

int dec_integer_digits(const uint8_t *v, int *scale) {
    int s = 0;
    const int digits = dec_digit_count(v, &s);
    if (scale) *scale = s;
    if (digits == 0) return 0;
    const int n = n_of(v), x = x_of(v);
    if (x < kBias) {
        // For 0.05 this is 1 digit minus scale 2, which is negative and means no integer digits.
        const int d = digits - s;
        return d > 0 ? d : 0;
    }
    // Count from the top byte down to the units place: a trailing zero of the
    // lowest byte is an integer digit, not a dropped one.
    return 2 * (n + x - kBias) - (v[2 + n - 1] < 10);
}

bool dec_from_text(const char *text, size_t length, uint8_t *dst, int m, size_t *consumed) {
    // Length 0 means NUL-terminated text. In that form an exponent is not read, and parsing stops
    // in front of the letter.
    const bool bounded = length > 0;
    const size_t end = bounded ? length : strlen(text);
    size_t pos = 0;
    while (pos < end && text[pos] == ' ') pos++;
    bool negative = false;
    if (pos < end && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
    const size_t int_start = pos;
    while (pos < end && text[pos] >= '0' && text[pos] <= '9') pos++;
    const size_t int_end = pos;
    size_t frac_start = pos, frac_end = pos;
    if (pos < end && text[pos] == '.') {
        frac_start = ++pos;
        while (pos < end && text[pos] >= '0' && text[pos] <= '9') pos++;
        frac_end = pos;
    }
    const size_t int_count = int_end - int_start, frac_count = frac_end - frac_start;
    // Text without digits answers true with a zero value; a consumed count of 0 is how a caller
    // tells it from a written zero, as dec_from_text_checked does.
    if (int_count + frac_count == 0) {
        if (consumed) *consumed = 0;
        dec_set_zero(dst);
        return true;
    }
    long long exponent = 0;
    if (bounded && pos < end && (text[pos] == 'e' || text[pos] == 'E')) {
        size_t e = pos + 1;
        bool eneg = false;
        if (e < end && (text[e] == '+' || text[e] == '-')) eneg = text[e++] == '-';
        // An 'e' without digits after it is not part of the number, so pos stays in front of it
        // and consumed ends there.
        if (e < end && text[e] >= '0' && text[e] <= '9') {
            // Saturated far beyond any exponent field, so a huge exponent
            // overflows or underflows instead of wrapping around.
            while (e < end && text[e] >= '0' && text[e] <= '9') {
                if (exponent < 1000000000LL) exponent = exponent * 10 + (text[e] - '0');
                e++;
            }
            if (eneg) exponent = -exponent;
            pos = e;
        }
    }
    if (consumed) *consumed = pos;

    // The mantissa digits as one string: integer part then fraction.
    auto digit_at = [&](size_t i) -> int {
        return i < int_count ? text[int_start + i] - '0' : text[frac_start + i - int_count] - '0';
    };
    size_t first = 0, last = int_count + frac_count;  // [first, last)
    while (first < last && digit_at(first) == 0) first++;
    // e_last is the power of ten of the last kept mantissa digit: for "1.25" the digits are 125
    // and e_last is -2.
    long long e_last = exponent - static_cast<long long>(frac_count);
    m = clamp_m(m);
    // Drops digits from the end while they are zeros, exceed m bytes, or lie below the smallest
    // exponent field; -126 corresponds to field 1. An odd e_last costs one padding digit, since
    // each byte starts at an even power of ten. A number far too small loses all its digits and
    // becomes zero.
    while (first < last) {
        const long long d = static_cast<long long>(last - first);
        const long long pad = (e_last % 2 != 0) ? 1 : 0;
        const bool fits = (d + pad + 1) / 2 <= m;
        if (digit_at(last - 1) != 0 && fits && e_last >= -126) break;
        last--;
        e_last++;
    }
    if (first >= last) {
        dec_set_zero(dst);
        return true;
    }
    uint8_t bytes[DEC_MAX_BYTES + 2];
    int nbytes = 0;
    size_t i = last;
    long long e = e_last;
    // For "12.5" the digits are 125 with e_last = -1: the 5 becomes the byte 50, the next byte is
    // 12, and the field is 63. Testing against 0 also catches negative odd values, whose remainder
    // is -1.
    if (e % 2 != 0) {
        // The last digit takes the tens place of the first byte.
        bytes[nbytes++] = static_cast<uint8_t>(digit_at(--i) * 10);
        e++;
    }
    while (i > first) {
        int lo = digit_at(--i);
        int hi = i > first ? digit_at(--i) : 0;
        bytes[nbytes++] = static_cast<uint8_t>(hi * 10 + lo);
    }
    // Field of the first byte: floor(e_last / 2) + 64.
    const long long fx = (e_last >= 0 ? e_last / 2 : -((-e_last + 1) / 2)) + kBias;
    put_normal(dst, bytes, nbytes, negative ? 0 : kSignPositive, static_cast<long>(fx), m);
    // False means the exponent overflowed; a number too small to hold is a zero and answers true.
    return !dec_is_invalid(dst);
}

bool dec_from_text_digits(const char *text, size_t length, uint8_t *dst, int p, size_t *consumed) {
    return dec_from_text(text, length, dst, dec_bytes_for_digits(p), consumed);
}

bool dec_from_text_exact(const char *text, size_t length, uint8_t *dst, int p) {
    if (!dec_from_text_digits(text, length, dst, p, nullptr)) return false;
    // Significant digits of the text's mantissa, first to last non-zero digit.
    const size_t end = length > 0 ? length : strlen(text);
    // Positions count from 1, so 0 in first means no nonzero digit was met yet.
    size_t first = 0, last = 0, seen = 0;
    for (size_t i = 0; i < end; i++) {
        char c = text[i];
        // Exponent digits must not be counted as mantissa digits.
        if (c == 'e' || c == 'E') break;
        if (c < '0' || c > '9') continue;
        seen++;
        if (c != '0') {
            if (first == 0) first = seen;
            last = seen;
        }
    }
    const size_t wanted = first == 0 ? 0 : last - first + 1;
    // Digits of the result: 2 a byte, less a leading zero and a trailing zero.
    size_t held = 0;
    if (dst[0] > 0) {
        held = 2u * dst[0];
        if (dst[1 + dst[0]] < 10) held--;
        if (dst[2] % 10 == 0) held--;
    }
    // Fewer digits held than written means some were cut. With room for two bytes, "12345" is kept
    // as 12300: three digits held against five wanted, so the answer is false.
    return held >= wanted;
}

bool dec_from_text_checked(const char *text, size_t length, uint8_t *dst, int precision, int scale, int p) {
    size_t used = 0;
    if (!dec_from_text_digits(text, length, dst, p, &used)) return false;
    // Text that holds no number is refused rather than read as zero.
    if (used == 0) return false;
    const size_t end = length > 0 ? length : strlen(text);
    // Blanks may follow the number; other characters refuse the text. dst has been written by
    // then, so its content must not be used after a false answer.
    for (size_t i = used; i < end; i++)
        if (text[i] != ' ') return false;
    int s = 0;
    dec_digit_count(dst, &s);
    if (s > scale) dec_round_digits(dst, precision, scale, p);
    if (dec_is_invalid(dst)) return false;
    // Also needed when no rounding took place, since dec_round_digits is what would have applied
    // the precision.
    return dec_integer_digits(dst, nullptr) + scale <= precision;
}

int dec_to_text(const uint8_t *v, char *out, int length) { return dec_to_text_fixed(v, out, length, 0); }

int dec_to_text_fixed(const uint8_t *v, char *out, int length, int places) {
    // The answer is the number of characters without the terminating NUL, or 0 when the value does
    // not fit. The text may use all of length, so out needs length + 1 bytes.
    if (length < 1) return 0;
    if (dec_is_invalid(v)) {
        out[0] = '?';
        out[1] = 0;
        return 1;
    }
    const int n = n_of(v);
    if (n == 0) {
        int w = 0;
        out[w++] = '0';
        if (places > length - 2) places = length < 2 ? 0 : length - 2;
        if (places > 0) {
            out[w++] = '.';
            for (int i = 0; i < places; i++) out[w++] = '0';
        }
        out[w] = 0;
        return w;
    }
    // Significant digits from the top.
    char digs[2 * DEC_MAX_BYTES + 2];
    int d = 0;
    for (int i = n - 1; i >= 0; i--) {
        digs[d++] = static_cast<char>('0' + v[2 + i] / 10);
        digs[d++] = static_cast<char>('0' + v[2 + i] % 10);
    }
    int start = digs[0] == '0' ? 1 : 0;
    int e = 2 * (x_of(v) - kBias);
    // A trailing zero digit is dropped and moved into the power of ten, so that places below
    // counts no needless zero.
    if (digs[d - 1] == '0') {
        d--;
        e++;
    }
    const char *sd = digs + start;
    const int D = d - start;
    const int I = D + e;
    const int sign = dec_is_negative(v) ? 1 : 0;
    // Zero places asks for as many as the value has. A value below 1 is written without a leading
    // zero: 0.05 has D = 1, I = -1 and two places, giving ".05".
    if (e < 0 && places == 0) places = -e;
    const int int_len = I > 0 ? I : 0;
    if (int_len + sign <= length) {
        int avail = length - sign - int_len - 1;
        // Places that do not fit are cut off without rounding.
        if (places > avail) places = avail > 0 ? avail : 0;
        if (int_len > 0 || places > 0) {
            int w = 0;
            if (sign) out[w++] = '-';
            for (int k = 0; k < int_len; k++) out[w++] = k < D ? sd[k] : '0';
            if (places > 0) {
                out[w++] = '.';
                for (int k = 0; k < places; k++) {
                    const int idx = I + k;
                    out[w++] = idx >= 0 && idx < D ? sd[idx] : '0';
                }
            }
            out[w] = 0;
            return w;
        }
    }
    if (length < 9) return 0;
    char buf[2 * DEC_MAX_BYTES + 32];
    int w = 0;
    if (sign) buf[w++] = '-';
    buf[w++] = sd[0];
    // Eight characters are set aside for the sign, the first digit, the point, the 'E', the
    // exponent's sign and up to three exponent digits; the rest of length goes to mantissa digits,
    // and surplus ones are dropped.
    int more = D - 1 < length - 8 ? D - 1 : length - 8;
    if (more > 0) {
        buf[w++] = '.';
        for (int k = 1; k <= more; k++) buf[w++] = sd[k];
    }
    buf[w++] = 'E';
    // One digit stands before the point, so the exponent is I - 1: 123 followed by 18 zeros has I
    // = 21 and reads 1.23E20 when length is too short for it in full.
    int ex = I - 1;
    if (ex < 0) {
        buf[w++] = '-';
        ex = -ex;
    }
    char rev[12];
    int r = 0;
    do {
        rev[r++] = static_cast<char>('0' + ex % 10);
        ex /= 10;
    } while (ex);
    while (r) buf[w++] = rev[--r];
    if (w > length) return 0;
    memcpy(out, buf, static_cast<size_t>(w));
    out[w] = 0;
    return w;
}

void dec_from_uint64(uint64_t value, uint8_t *dst, int m) {
    uint8_t d[12] = {};  // value 0 passes no digits, but put_normal takes the array
    int n = 0;
    while (value) {
        d[n++] = static_cast<uint8_t>(value % 100);
        value /= 100;
    }
    // The lowest byte holds the units, hence the field kBias. 500 gives {0, 5}, which put_normal
    // stores as {5} with field 65.
    put_normal(dst, d, n, kSignPositive, kBias, m);
}
void dec_from_uint32(uint32_t value, uint8_t *dst, int m) { dec_from_uint64(value, dst, m); }
void dec_from_int64(int64_t value, uint8_t *dst, int m) {
    // Negating in unsigned arithmetic also gives the right magnitude for INT64_MIN, which has no
    // positive int64_t counterpart.
    const uint64_t mag = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    dec_from_uint64(mag, dst, m);
    if (value < 0) dec_negate(dst, dst);
}
void dec_from_int32(int32_t value, uint8_t *dst, int m) { dec_from_int64(value, dst, m); }
void dec_from_uint32_digits(uint32_t value, uint8_t *dst, int p) {
    dec_from_uint32(value, dst, dec_bytes_for_digits(p));
}
void dec_from_int32_digits(int32_t value, uint8_t *dst, int p) { dec_from_int32(value, dst, dec_bytes_for_digits(p)); }
void dec_from_uint64_digits(uint64_t value, uint8_t *dst, int p) {
    dec_from_uint64(value, dst, dec_bytes_for_digits(p));
}
void dec_from_int64_digits(int64_t value, uint8_t *dst, int p) { dec_from_int64(value, dst, dec_bytes_for_digits(p)); }

namespace {
uint64_t integer_part(const uint8_t *v, int limit, bool *ok) {
    *ok = false;
    if (dec_is_invalid(v) || n_of(v) == 0) return 0;
    const int n = n_of(v), x = x_of(v);
    // The sum is the number of bytes before the decimal point. Too large a value answers 0, as do
    // zero and the invalid value, with ok left false in all three cases.
    if (x - kBias + n > limit) return 0;
    *ok = true;
    uint64_t c = 0;
    // Bytes below this index belong to the fraction and are skipped, so the result is cut toward
    // zero; a pure fraction leaves c at 0.
    const int low = kBias - x > 0 ? kBias - x : 0;
    for (int i = n - 1; i >= low; i--) c = c * 100 + v[2 + i];
    for (int i = 0; i < x - kBias; i++) c *= 100;
    return c;
}
}  // namespace

int32_t dec_to_int32(const uint8_t *v) {
    bool ok;
    // Five bytes can hold more than 32 bits, and the cast keeps the low 32: 4294967297 gives 1.
    // dec_fits_int32 tells beforehand whether the value is in range.
    uint32_t c = static_cast<uint32_t>(integer_part(v, 5, &ok));
    if (dec_is_negative(v)) c = 0 - c;
    return static_cast<int32_t>(c);
}

int64_t dec_to_int64(const uint8_t *v) {
    bool ok;
    uint64_t c = integer_part(v, 10, &ok);
    // The sign is applied in unsigned arithmetic, so the magnitude of INT64_MIN passes through
    // without signed overflow.
    if (dec_is_negative(v)) c = 0 - c;
    return static_cast<int64_t>(c);
}

bool dec_fits_int32(const uint8_t *v) {
    if (dec_is_zero(v)) return true;
    // A field below the bias means digits after the decimal point, so 1.5 does not fit, however
    // small it is.
    if (dec_is_invalid(v) || x_of(v) < kBias) return false;
    // Four bytes reach at most 99999999, inside the range; beyond that the value is compared with
    // the exact limits, which take five bytes each.
    if (x_of(v) - kBias + n_of(v) <= 4) return true;
    uint8_t lo[8], hi[8];
    dec_from_int64(INT32_MIN, lo, 5);
    dec_from_int64(INT32_MAX, hi, 5);
    return dec_compare(v, lo) >= 0 && dec_compare(v, hi) <= 0;
}

bool dec_fits_uint32(const uint8_t *v) {
    if (dec_is_zero(v)) return true;
    if (dec_is_invalid(v) || dec_is_negative(v) || x_of(v) < kBias) return false;
    if (x_of(v) - kBias + n_of(v) <= 4) return true;
    uint8_t hi[8];
    dec_from_uint64(UINT32_MAX, hi, 5);
    return dec_compare(v, hi) <= 0;
}

bool dec_fits_int64(const uint8_t *v) {
    if (dec_is_invalid(v)) return false;
    // Nine bytes stay below 10^18 and so fit. The fraction is not looked at here, unlike in
    // dec_fits_int32: 1.5 answers true.
    if (n_of(v) == 0 || x_of(v) - kBias + n_of(v) <= 9) return true;
    uint8_t lo[14], hi[14];
    dec_from_int64(INT64_MIN, lo, 10);
    dec_from_int64(INT64_MAX, hi, 10);
    return dec_compare(v, lo) >= 0 && dec_compare(v, hi) <= 0;
}

bool dec_fits_uint64(const uint8_t *v) {
    if (dec_is_invalid(v)) return false;
    if (n_of(v) == 0) return true;
    // Any negative value is refused, even one such as -0.5 whose integer part is zero.
    if (dec_is_negative(v)) return false;
    if (x_of(v) - kBias + n_of(v) <= 9) return true;
    uint8_t hi[14];
    dec_from_uint64(UINT64_MAX, hi, 10);
    return dec_compare(v, hi) <= 0;
}
