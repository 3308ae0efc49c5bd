// The conversion routines' shared text, number and binary services (see
// conversion_support.h).
#include "engine/builtins/conversion_support.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "engine/builtins/builtin_value_io.h"
#include "engine/expr/dtype.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/values/datetime.h"
#include "engine/values/dbstr_ops.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "utils/streams/html_url_escape.h"

namespace {

constexpr uint32_t kMinutesPerDay = 1440;

bool is_blank_byte(uint8_t c) { return c == ' '; }

}  // namespace

// The result may point into the value's own string instead of buffer, so it is usable only while
// that string is. The capacity check comes after that path, so text returned in place can be
// longer than the buffer, and trim has nothing to do there.
const char *conv_get_text(Connection *, const a_value &value, char *buffer, size_t capacity, bool trim,
                          size_t *length) {
    a_string *s = value.null ? nullptr : val_string(value);
    if (s == nullptr || capacity == 0) return nullptr;
    uint32_t count = 0;
    const uint8_t *own = s->contiguous_data(&count);
    if (own != nullptr && count >= s->length &&
        (s->length == 0 || (!is_blank_byte(own[0]) && !is_blank_byte(own[s->length - 1])))) {
        // Taken as it is when the string keeps a NUL after its bytes.
        if (const char *p = s->c_str_min(s->length)) {
            if (length != nullptr) *length = s->length;
            return p;
        }
    }
    uint32_t from = 0, to = s->length;
    if (trim) {
        const UTCollationImplementationBase *c = dtype_collation(dtype_class(dtype_class_of(value.domain)));
        from = dbstr_leading_blank_bytes(s, c);
        // A string of nothing but blanks leaves from at its length, so the text becomes empty
        // instead of a negative span.
        to = from < s->length ? dbstr_trimmed_end(s, c) : from;
        if (to < from) to = from;
    }
    const uint32_t n = to - from;
    // One byte stays free for the NUL: a capacity of 8 takes at most 7 bytes.
    if (size_t(n) >= capacity) return nullptr;
    const uint32_t got = n != 0 ? dbstr_read(s, from, reinterpret_cast<uint8_t *>(buffer), n) : 0;
    buffer[got] = '\0';
    if (length != nullptr) *length = got;
    return buffer;
}

const char *conv_get_arg_text(dfm_CallFrame *frame, char *buffer, size_t capacity, bool trim, size_t *length) {
    if (frame->ArgCount() == 0) return nullptr;
    return conv_get_text(blt_current_connection(frame), *frame->GetArg(0), buffer, capacity, trim, length);
}

double conv_scan_number(const char *text, size_t start, size_t end, size_t *stop, bool *range_error) {
    *stop = start;
    *range_error = false;
    size_t i = start;
    while (i < end && (text[i] == ' ' || text[i] == '\t')) ++i;
    // All-blank text leaves *stop at start, not after the blanks, so a caller sees that no number
    // was read.
    if (i == end) return 0;
    // strtod reads up to a NUL: a bounded copy of the rest.
    const std::string rest(text + i, end - i);
    char *after = nullptr;
    // strtod sets errno only on trouble, so a stale ERANGE would look like an overflow here. It is
    // cleared again afterwards so that callers do not inherit it.
    errno = 0;
    const double d = strtod(rest.c_str(), &after);
    const bool range = errno == ERANGE;
    errno = 0;
    const size_t used = size_t(after - rest.c_str());
    if (used == 0) return 0;
    // strtod also accepts forms such as "0x1F", and the 'x' is what turns that one away. Returning
    // here leaves *stop at start.
    for (size_t k = 0; k < used; ++k) {
        const char c = rest[k];
        if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == 'e' || c == 'E' || c == '.')) return 0;
    }
    size_t j = i + used;
    while (j < end && text[j] == ' ') ++j;
    *stop = j;
    *range_error = range;
    return d;
}

// The range is tested before narrowing, since 304 cut to a byte would be 48, the digit '0'.
int conv_hex_digit(int c) { return c < 0 || c > 255 ? -1 : hex_digit_value(uint8_t(c)); }

bool conv_hex_to_bytes(const char *text, uint8_t *out, size_t digits) {
    for (size_t k = 0; k < digits / 2; ++k) {
        // The cast keeps a character above 127 from arriving as a negative number. On failure the
        // bytes of the earlier pairs have already been written to out.
        const int hi = conv_hex_digit(uint8_t(text[2 * k])), lo = conv_hex_digit(uint8_t(text[2 * k + 1]));
        if (hi < 0 || lo < 0) return false;
        out[k] = uint8_t(hi << 4 | lo);
    }
    return true;
}

bool conv_parse_uuid_text(const char *text, uint8_t out[16]) {
    char digits[32];
    size_t n = 0;
    for (size_t i = 0; i < 36; ++i) {
        // Testing for the NUL first keeps a short text from being read past its end. Characters
        // after the 36th are not looked at.
        if (text[i] == '\0') return false;
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        // One comparison demands a dash at the four places and refuses one anywhere else, which
        // leaves exactly 32 digits.
        if (dash_place != (text[i] == '-')) return false;
        if (!dash_place) digits[n++] = text[i];
    }
    return conv_hex_to_bytes(digits, out, 32);
}

bool conv_days_to_minutes(double days, uint32_t *out) {
    // The half rounds to the nearest minute: 1.5 days gives 2160.5, stored as 2160. The range test
    // below is written as a negation so that a NaN fails it too.
    const double minutes = days * double(kMinutesPerDay) + 0.5;
    // A day number of the normal range: day 1 (0000-03-01) on, below the
    // far dates.
    if (!(minutes >= double(kMinutesPerDay) && minutes < double(DT_FAR_FLAG))) return false;
    *out = uint32_t(minutes);
    return true;
}

int64_t conv_days_to_minutes_trunc(double days) {
    const double m = trunc(days * double(kMinutesPerDay));
    if (isnan(m)) return 0;
    // The bound is 2^63 because INT64_MAX has no exact double. Casting a value outside the range
    // would be undefined, so both limits are tested first.
    if (m >= 9223372036854775808.0) return INT64_MAX;
    if (m < -9223372036854775808.0) return INT64_MIN;
    return int64_t(m);
}

double conv_minutes_to_days(uint32_t minutes) {
    return (minutes & DT_FAR_FLAG) == DT_FAR_FLAG ? double(dt_minutes_to_days(minutes))
                                                  : double(minutes) / double(kMinutesPerDay);
}

void conv_read_binary(dfm_CallFrame *frame, uint8_t *buffer, uint32_t n, bool from_start, uint32_t *out_length) {
    memset(buffer, 0, n);
    *out_length = 0;
    a_string *s = blt_arg_string(frame, 0);
    if (s == nullptr || s->length == 0) return;
    const uint32_t take = s->length < n ? s->length : n;
    // With n = 4, a 10-byte value is read from byte 6, or from byte 0 with from_start.
    const uint32_t at = s->length > n && !from_start ? s->length - n : 0;
    *out_length = dbstr_read(s, at, buffer, take);
}

uint64_t conv_binary_to_uint(dfm_CallFrame *frame, uint32_t n, bool *ok) {
    uint8_t b[8];
    uint32_t got = 0;
    conv_read_binary(frame, b, n < 8 ? n : 8, false, &got);
    if (ok != nullptr) *ok = blt_arg_string(frame, 0) != nullptr;
    uint64_t x = 0;
    // Only the bytes read are shifted in, so the two bytes 01 02 give 258 whatever n is.
    for (uint32_t i = 0; i < got; ++i) x = x << 8 | b[i];
    return x;
}

int conv_int_to_binary(dfm_CallFrame *frame, uint32_t w0, uint32_t w1, uint32_t n) {
    const uint64_t x = uint64_t(w1) << 32 | w0;
    uint8_t b[8];
    if (n > 8) n = 8;
    for (uint32_t i = 0; i < n; ++i) b[n - 1 - i] = uint8_t(x >> (8 * i));
    const uint32_t length = frame->result_domain.length;
    // A result length of 0 sets no limit. With n = 8 and a result length of 4, the copy starts at
    // b + 4 and keeps the low-order half.
    const uint32_t keep = length != 0 && length < n ? length : n;
    return blt_result_bytes(frame, b + (n - keep), keep);
}
