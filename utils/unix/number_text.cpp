// One unsigned core parses every width; the signed forms fold the sign and
// clamp to their range.
#include "utils/unix/number_text.h"

#include <errno.h>

namespace {

// Converts between text and integers in bases 2 to 36 without using the locale. Parsing runs
// through parse_core, which accumulates digits up to a given maximum and reports through errno;
// the signed path adds sign and range handling, and the unsigned entry points accept a leading
// plus. Formatting runs through txt_from_uint64, which the signed and padded forms extend.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // Being above the largest base, 99 ends the digit loop at any other character, including the
    // terminating NUL.
    return 99;
}

// Parses digits of `base` (0 picks it from the prefix) up to `max`.
uint64_t parse_core(const char *text, const char **end, int base, uint64_t max) {
    const char *p = text;
    if (base == 0) {
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
            base = 16;
            p += 2;
        } else if (p[0] == '0') {
            base = 8;
            p += 1;
        } else {
            base = 10;
        }
    } else if (base < 2 || base > 36) {
        errno = EINVAL;
        if (end != nullptr) *end = text;
        return 0;
    }
    uint64_t v = 0;
    for (;; ++p) {
        int d = digit_value(*p);
        if (d >= base) break;
        // Tests before multiplying, so v cannot wrap. With max 4294967295, base 10 and v
        // 429496729, digit 5 fits, but digit 6 gives a limit of 429496728 and clamps.
        if (v > (max - uint64_t(d)) / uint64_t(base)) {
            errno = ERANGE;
            v = max;
            break;
        }
        v = v * uint64_t(base) + uint64_t(d);
    }
    if (end != nullptr) *end = p;
    return v;
}

int64_t parse_signed(const char *text, const char **end, int base, uint64_t max_pos) {
    const char *p = text;
    if (*p == '-') {
        int saved = errno;
        // Clearing errno separates an error from parse_core from one left earlier; the caller's
        // value returns on success.
        errno = 0;
        uint64_t mag = parse_core(p + 1, end, base, UINT64_MAX);
        if (errno == EINVAL) {
            if (end != nullptr) *end = text;
            return 0;
        }
        // The negative side reaches one further: for 32 bits, 2147483648 is valid after a minus
        // but clamps to 2147483647 without one.
        bool overflow = errno == ERANGE || mag > max_pos + 1;
        errno = saved;
        if (overflow) {
            errno = ERANGE;
            return -int64_t(max_pos) - 1;
        }
        // Negating in unsigned arithmetic lets a magnitude of 2^63 become the smallest int64_t
        // without signed overflow.
        return int64_t(0 - mag);
    }
    if (*p == '+') ++p;
    int saved = errno;
    errno = 0;
    uint64_t v = parse_core(p, end, base, UINT64_MAX);
    if (errno == EINVAL) {
        if (end != nullptr) *end = text;
        return 0;
    }
    bool overflow = errno == ERANGE || v > max_pos;
    errno = saved;
    if (overflow) {
        errno = ERANGE;
        return int64_t(max_pos);
    }
    return int64_t(v);
}

}  // namespace

uint32_t txt_to_uint32(const char *text, const char **end, int base) {
    const char *p = text;
    if (*p == '+') ++p;
    const char *e = nullptr;
    uint32_t v = uint32_t(parse_core(p, &e, base, UINT32_MAX));
    // For an invalid base parse_core stops at p, which may be past a plus; end must then be the
    // original text.
    if (end != nullptr) *end = (e == p && base != 0 && (base < 2 || base > 36)) ? text : e;
    return v;
}

uint64_t txt_to_uint64(const char *text, const char **end, int base) {
    const char *p = text;
    if (*p == '+') ++p;
    const char *e = nullptr;
    uint64_t v = parse_core(p, &e, base, UINT64_MAX);
    if (end != nullptr) *end = (e == p && base != 0 && (base < 2 || base > 36)) ? text : e;
    return v;
}

int32_t txt_to_int32(const char *text, const char **end, int base) {
    return int32_t(parse_signed(text, end, base, 0x7FFFFFFFull));
}

int64_t txt_to_int64(const char *text, const char **end, int base) {
    return parse_signed(text, end, base, 0x7FFFFFFFFFFFFFFFull);
}

// Overflow yields 0 rather than the clamped maximum, and errno is left as it was.
uint64_t txt_to_uint64_dec(const char *text) {
    if (text[0] < '0' || text[0] > '9') return 0;
    int saved = errno;
    errno = 0;
    uint64_t v = parse_core(text, nullptr, 10, UINT64_MAX);
    bool overflow = errno == ERANGE;
    errno = saved;
    return overflow ? 0 : v;
}

int txt_from_uint64(uint64_t value, char *buffer, int base) {
    if (base < 2 || base > 36) {
        buffer[0] = '\0';
        return 0;
    }
    // Base 2 needs up to 64 digits, so the caller's buffer must hold 65 bytes for that case.
    // Digits come out lowest first and are then reversed.
    char tmp[65];
    int n = 0;
    do {
        unsigned d = unsigned(value % unsigned(base));
        tmp[n++] = char(d < 10 ? '0' + d : 'a' + d - 10);
        value /= unsigned(base);
    } while (value != 0);
    for (int i = 0; i < n; ++i) buffer[i] = tmp[n - 1 - i];
    buffer[n] = '\0';
    return n;
}

int txt_from_int64(int64_t value, char *buffer, int base) {
    // Only base 10 prints a minus; elsewhere the two's complement bits are shown, so -1 in base 16
    // gives sixteen f's.
    if (base == 10 && value < 0) {
        buffer[0] = '-';
        return 1 + txt_from_uint64(0 - uint64_t(value), buffer + 1, 10);
    }
    return txt_from_uint64(uint64_t(value), buffer, base);
}

int txt_from_uint64_padded(uint64_t value, char *buffer) {
    char digits[24];
    int n = txt_from_uint64(value, digits, 10);
    // Guarantees at least one leading zero and ten characters: 42 becomes 0000000042, while
    // 1234567890 becomes 01234567890. The longest result needs 22 bytes with its NUL.
    int width = n + 1 > 10 ? n + 1 : 10;
    int pad = width - n;
    for (int i = 0; i < pad; ++i) buffer[i] = '0';
    for (int i = 0; i < n; ++i) buffer[pad + i] = digits[i];
    buffer[width] = '\0';
    return width;
}
