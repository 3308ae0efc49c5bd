// Decimal digit sources and the converters built on them. The limb
// arithmetic stays in 32-bit words: a limb below 65536 times a base of at
// most 65536 plus a limb.
#include "engine/protocol/tds/tds_digits.h"

#include <string.h>

// Numbers move between packed decimal, TDS numeric and 64-bit integers by pulling digits, least
// significant first, from a source. The packed and binary sources walk their bytes backward;
// a_base_x_num drains one of them into limbs in its constructor, then yields the same value in the
// other radix by repeated division. The converters loop while remaining is above zero and place
// digits from the low end of their result. A source serves one pass, since reading moves its
// position.
a_packed_digit_source::a_packed_digit_source(const uint8_t *packed) {
    precision = packed[0];
    scale = packed[1];
    remaining = precision;
    radix = 10;
    current_ = packed + 2 + precision / 2;
    high_ = true;
    uint8_t s = *current_ & 0x0F;
    sign = s == 0x0C || s == 0x0F ? 1 : 0;
}

// The last byte holds the lowest digit in its high nibble and the sign in its low one, so reading
// starts high, steps back a byte, then takes low before high. Precision 3 with bytes 12 3C gives
// 3, 2, 1. A nibble above 9 counts as 0.
uint32_t a_packed_digit_source::NextDigit() {
    if (remaining == 0) return 0;
    --remaining;
    uint32_t d;
    if (high_) {
        d = *current_ >> 4;
        --current_;
    } else {
        d = *current_ & 0x0F;
    }
    high_ = !high_;
    return d > 9 ? 0 : d;
}

a_binary_digit_source::a_binary_digit_source(const uint8_t *bytes, uint32_t length, uint32_t p, uint32_t s) {
    precision = p;
    scale = s;
    radix = 256;
    remaining = length > 0 ? length - 1 : 0;
    current_ = bytes + (length > 0 ? length - 1 : 0);
    sign = length > 0 && (bytes[0] & 1) ? 0 : 1;
}

uint32_t a_binary_digit_source::NextDigit() {
    if (remaining == 0) return 0;
    --remaining;
    return *current_--;
}

a_base_x_num::a_base_x_num(a_digit_source &source) {
    sign = source.sign;
    precision = source.precision;
    scale = source.scale;
    uint32_t in_digits;
    uint32_t r;
    if (source.radix == 10) {
        in_base_ = 10000;
        in_digits = 4;
        r = 10;
        radix = 256;
        out_base_ = 65536;
        out_per_limb_ = 2;
    } else {
        in_base_ = 65536;
        in_digits = 2;
        r = 256;
        radix = 10;
        out_base_ = 10000;
        out_per_limb_ = 4;
    }
    int32_t count = 0;
    while (source.remaining > 0) {
        // Room is checked before each limb, and leading zeros count too: 50 limbs take 200 decimal
        // digits or 100 bytes.
        if (count == kLimbs) {
            fits_ = false;
            break;
        }
        uint32_t limb = 0, weight = 1;
        for (uint32_t i = 0; i < in_digits; ++i) {
            limb += source.NextDigit() * weight;
            weight *= r;
        }
        limbs_[count++] = limb;
    }
    top_ = count - 1;
    while (top_ >= 0 && limbs_[top_] == 0) --top_;
    // From base 256 to 10 this can be too low, as one limb may give five digits: 65535 starts with
    // remaining 4. NextDigit makes up for it.
    remaining = fits_ ? uint32_t(top_ + 1) * out_per_limb_ : 0;
    if (!fits_) top_ = -1;
}

void a_base_x_num::DivideOut() {
    uint32_t rem = 0;
    for (int32_t i = top_; i >= 0; --i) {
        // rem stays below out_base_, so the largest v is 655359999 in both directions and fits 32
        // bits, and each quotient stays below in_base_.
        uint32_t v = rem * in_base_ + limbs_[i];
        limbs_[i] = v / out_base_;
        rem = v % out_base_;
    }
    out_limb_ = rem;
    out_left_ = out_per_limb_;
    while (top_ >= 0 && limbs_[top_] == 0) --top_;
}

uint32_t a_base_x_num::NextDigit() {
    if (remaining == 0) return 0;
    if (out_left_ == 0) DivideOut();
    uint32_t d = out_limb_ % radix;
    out_limb_ /= radix;
    --out_left_;
    // The number ends at its highest nonzero digit, when the output limb and the work area are
    // both empty. Until then remaining stays at 1 or more, so 65535 still yields its fifth digit,
    // 6, after the estimate of 4 has run down.
    if (out_limb_ == 0 && top_ < 0)
        remaining = 0;
    else if (remaining > 1)
        --remaining;
    return d;
}

uint32_t tds_numeric_length(uint32_t precision) { return uint32_t((uint64_t(precision) * 6966589u) >> 24) + 2; }

bool tds_numeric_from_packed(const uint8_t *packed, uint8_t *out, uint32_t room, uint32_t *written) {
    uint32_t p = packed[0];
    uint32_t n = tds_numeric_length(p);
    if (n > room) return false;
    a_packed_digit_source digits(packed);
    a_base_x_num bytes(digits);
    if (!bytes.fits()) return false;
    uint8_t magnitude[256] = {};
    uint32_t count = 0;
    while (bytes.remaining > 0) {
        if (count + 1 >= n) return false;  // more bytes than the precision's length holds
        magnitude[count++] = uint8_t(bytes.NextDigit());
    }
    memset(out, 0, n);
    out[0] = bytes.sign ? 0 : 1;
    for (uint32_t i = 0; i < count; ++i) out[n - 1 - i] = magnitude[i];
    if (written) *written = n;
    return true;
}

namespace {

// Writes the digits of a radix-10 source into a packed decimal of p, s.
bool write_packed(a_base_x_num &decimal, int32_t sign, uint32_t p, uint32_t s, uint8_t *out, uint32_t room) {
    uint32_t n = packed_decimal_length(p);
    if (p > 255 || n > room) return false;
    uint8_t tmp[131] = {};
    tmp[0] = uint8_t(p);
    tmp[1] = uint8_t(s);
    // The lowest digit shares the last byte with the sign, hence the start on a high nibble. An
    // even precision leaves the top nibble of the first digit byte zero.
    uint32_t last = 2 + p / 2;
    uint32_t written = 0;
    uint32_t at = last;
    bool high = true;
    while (decimal.remaining > 0) {
        uint32_t d = decimal.NextDigit();
        // All p digits are placed, so one more nonzero digit is an overflow; out is still
        // untouched because the digits gather in tmp.
        if (written == p) {
            if (d != 0 || decimal.remaining > 0) return false;
            break;
        }
        if (high) {
            tmp[at] = uint8_t(tmp[at] | (d << 4));
            --at;
        } else {
            tmp[at] = uint8_t(tmp[at] | d);
        }
        high = !high;
        ++written;
    }
    tmp[last] = uint8_t(tmp[last] | (sign ? 0x0C : 0x0D));
    memcpy(out, tmp, n);
    return true;
}

}  // namespace

bool packed_from_tds_numeric(const uint8_t *numeric, uint32_t length, uint32_t precision, uint32_t scale, uint8_t *out,
                             uint32_t room) {
    if (length == 0 || length > 101 || precision > 255) return false;
    a_binary_digit_source bytes(numeric, length, precision, scale);
    a_base_x_num decimal(bytes);
    if (!decimal.fits()) return false;
    return write_packed(decimal, decimal.sign, precision, scale, out, room);
}

bool packed_from_money(int64_t value, uint32_t width, uint8_t *out, uint32_t room) {
    if (width != 4 && width != 8) return false;
    uint8_t numeric[9] = {};
    // Negating in unsigned arithmetic keeps INT64_MIN defined: its magnitude is 2^63.
    uint64_t magnitude = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
    numeric[0] = value < 0 ? 1 : 0;
    for (int i = 0; i < 8; ++i) numeric[8 - i] = uint8_t(magnitude >> (8 * i));
    return packed_from_tds_numeric(numeric, 9, width == 4 ? 10 : 20, 4, out, room);
}

bool int64_from_packed(const uint8_t *packed, int64_t *out) {
    a_packed_digit_source digits(packed);
    a_base_x_num bytes(digits);
    if (!bytes.fits()) return false;
    uint64_t v = 0;
    uint32_t count = 0;
    while (bytes.remaining > 0) {
        uint32_t d = bytes.NextDigit();
        // A ninth byte cannot fit, and the test comes before the shift because shifting by 64 is
        // undefined.
        if (count == 8) return false;
        v |= uint64_t(d) << (8 * count);
        ++count;
    }
    if (bytes.sign) {
        if (v > uint64_t(INT64_MAX)) return false;
        *out = int64_t(v);
    } else {
        // The negative side reaches one further, to 2^63, which has no positive int64_t and is
        // therefore mapped to INT64_MIN without negation.
        if (v > uint64_t(INT64_MAX) + 1) return false;
        *out = v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(v);
    }
    return true;
}

bool tds_numeric_text(const uint8_t *numeric, uint32_t length, uint32_t digits, uint32_t scale, char *out,
                      size_t room) {
    if (length == 0 || length > 101 || scale > digits) return false;
    size_t need = 1 + digits + (scale > 0 ? 1 : 0) + 1;
    if (room < need) return false;
    a_binary_digit_source bytes(numeric, length, digits, scale);
    a_base_x_num decimal(bytes);
    if (!decimal.fits()) return false;
    char *end = out + need - 1;
    *end = '\0';
    char *at = end;
    // The text is built backward from its NUL. Value 12345 with 5 digits and scale 2 gives
    // +123.45; once the value is used up NextDigit answers 0, which makes the leading zeros.
    for (uint32_t i = 0; i < digits; ++i) {
        if (scale > 0 && i == scale) *--at = '.';
        *--at = char('0' + decimal.NextDigit());
    }
    // The loop ends before i can reach a scale equal to digits, so the point is put here: value 5
    // with digits and scale 2 gives +.05.
    if (scale > 0 && scale == digits) *--at = '.';
    if (decimal.remaining > 0) return false;  // more digits than asked for
    *--at = decimal.sign ? '+' : '-';
    return true;
}
