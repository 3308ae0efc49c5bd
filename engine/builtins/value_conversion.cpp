// Value conversions between storage classes (see value_conversion.h): the
// cast conversion first, then the retyping of constants.
#include "engine/builtins/value_conversion.h"

#include "engine/builtins/conversion_support.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "engine/request/request_error.h"
#include "engine/values/compare_convert.h"
#include "engine/values/datetime.h"
#include "engine/values/datetime_text.h"
#include "engine/values/decimal.h"
#include "engine/values/decimal_math.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "engine/values/value_text.h"
#include "engine/values/double_text.h"
#include "utils/unix/number_text.h"

namespace {

// Changes a value in place to another storage class, through two entries that treat failure
// differently. val_convert_by_cast raises an error and returns false; val_convert_to_type just
// returns false and is stricter about what it accepts. The cast reads numbers and numeric text
// into a Number, and the to_ functions store from it. Retyping goes by the pair of source and
// target classes, and its helpers mostly build the new value aside and release the old one once
// that has worked. Both entries give a null the new type without converting anything.
constexpr int kDecimalBytes = 64;  // the widest packed decimal: 127 digits
// Two to the 63rd is exact as a double while INT64_MAX is not, so range tests compare with "less
// than" this value.
constexpr double kTwo63 = 9223372036854775808.0;

// These tests define how class numbers are grouped for both entries: 1 to 8 integers, 9 decimal,
// 10 and 11 floating, 12 and 13 text, 16 to 18 times and dates, and 14, 15 and 21 bytes.
bool is_integer_class(int c) { return c >= 1 && c <= 8; }
bool is_text_class(int c) { return c == 12 || c == 13; }
bool is_byte_class(int c) { return c == 14 || c == 15 || c == 21; }
bool is_date_class(int c) { return c >= 16 && c <= 18; }

// word0 can hold a pointer and so be wider than 32 bits; the cast keeps its low half from spilling
// into the bits of word1.
uint64_t u64_of(const a_value &v) { return (uint64_t(v.word1) << 32) | uint32_t(v.word0); }
// Valid for a non-null value of class 9 alone, where word0 is the address of the numeric buffer.
const uint8_t *decimal_of(const a_value &v) { return reinterpret_cast<a_numeric_buffer *>(v.word0)->payload; }

// Returns false so that a caller can raise and leave in one statement.
bool fail(int entry, const char *what) {
    err_raise(entry, what);
    return false;
}

// All bytes of the value's string.
std::string string_bytes(const a_value &v) {
    // The bytes are copied out, so a caller can overwrite v while still using them. A missing
    // string gives empty text.
    a_string *s = val_string(v);
    std::string out;
    if (s == nullptr) return out;
    out.resize(s->length);
    if (s->length) dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&out[0]), s->length);
    return out;
}

std::string trimmed(const std::string &s) {
    // Blanks and tabs go from both ends; line breaks stay. Text of nothing but blanks becomes
    // empty.
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) a++;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) b--;
    return s.substr(a, b - a);
}

// A number read from a value of a numeric class or from text, as one of
// three forms.
struct Number {
    // kind tells which of i, u, dec and d holds the number. dec is not initialised, so it must not
    // be read for another kind.
    enum Kind { SIGNED, UNSIGNED, DECIMAL, DOUBLE } kind;
    int64_t i = 0;
    uint64_t u = 0;
    // Two leading bytes come before the digits: the first counts the bytes that follow them, so a
    // decimal is copied as dec[0] + 2 bytes.
    uint8_t dec[kDecimalBytes + 2];
    double d = 0;
};

bool read_number(const a_value &v, Number *n) {
    const int c = val_class_of_domain(v.domain);
    // Class 8 is tested before the other integers because its upper half does not fit the signed
    // form.
    if (c == 8) {
        n->kind = Number::UNSIGNED;
        n->u = u64_of(v);
        return true;
    }
    if (is_integer_class(c)) {
        n->kind = Number::SIGNED;
        return val_get_int64_exact(v, &n->i);
    }
    if (c == 9) {
        n->kind = Number::DECIMAL;
        const uint8_t *d = decimal_of(v);
        memcpy(n->dec, d, size_t(d[0]) + 2);
        // A second byte of 0 marks a decimal that cannot be used as a number; to_decimal makes the
        // same test on its result.
        return d[1] != 0;
    }
    if (c == 10 || c == 11) {
        n->kind = Number::DOUBLE;
        n->d = val_get_real(v);
        return true;
    }
    if (is_text_class(c)) {
        const std::string t = trimmed(string_bytes(v));
        if (t.empty()) return false;
        int64_t x;
        // Text is tried in the order signed, unsigned, decimal, double, so the exact forms win
        // over the rounded one.
        if (ParseInteger(t.c_str(), &x, true)) {
            n->kind = Number::SIGNED;
            n->i = x;
            return true;
        }
        if (ParseInteger(t.c_str(), &x, false)) {
            n->kind = Number::UNSIGNED;
            n->u = uint64_t(x);
            return true;
        }
        size_t used = 0;
        // Text with an exponent skips the decimal attempt: 1e3 goes on to strtod and becomes the
        // double 1000. A decimal must also use up the whole text.
        if (t.find_first_of("eE") == std::string::npos &&
            dec_from_text(t.c_str(), t.size(), n->dec, kDecimalBytes, &used) && used == t.size()) {
            n->kind = Number::DECIMAL;
            return true;
        }
        char *end = nullptr;
        errno = 0;
        const double d = strtod(t.c_str(), &end);
        if (end == t.c_str() || *end != 0 || isnan(d)) return false;
        // An overflow such as 1e999 is refused, while an underflow passes with the tiny or zero
        // result. A spelled-out infinity passes here too and is refused by the range tests of the
        // callers.
        if (errno == ERANGE && isinf(d)) return false;
        n->kind = Number::DOUBLE;
        n->d = d;
        return true;
    }
    return false;
}

// Reads v completely into n before storing into it. Class 8 has its own branches because
// val_set_int64 takes a signed number.
bool to_integer(a_value &v, int c, const void *anchor) {
    Number n;
    if (!read_number(v, &n)) return fail(ERR_CANNOT_CONVERT, val_domain(val_class(c).row.default_domain).name);
    const int domain = val_class(c).row.default_domain;
    switch (n.kind) {
    case Number::UNSIGNED:
        if (c == 8) {
            val_set_integer(v, uint32_t(n.u), uint32_t(n.u >> 32), 8);
            return true;
        }
        // An unsigned source above 9223372036854775807 has no signed equivalent.
        if (n.u > uint64_t(INT64_MAX)) return fail(ERR_VALUE_OUT_OF_RANGE, nullptr);
        n.i = int64_t(n.u);
        break;
    case Number::DECIMAL:
        // The integer part, toward zero.
        if (c == 8 ? !dec_fits_uint64(n.dec) : !dec_fits_int64(n.dec)) return fail(ERR_VALUE_OUT_OF_RANGE, nullptr);
        if (c == 8) {
            const uint64_t u = uint64_t(dec_to_int64(n.dec));
            val_set_integer(v, uint32_t(u), uint32_t(u >> 32), 8);
            return true;
        }
        n.i = dec_to_int64(n.dec);
        break;
    case Number::DOUBLE: {
        // Rounds toward zero: 2.9 gives 2 and -2.9 gives -2.
        const double t = trunc(n.d);
        // The upper unsigned half is put together from two parts: for 2^63 + 2048, the 2048 is
        // converted and the top bit is added as an integer.
        if (c == 8 && t >= kTwo63 && t < 2 * kTwo63) {
            const uint64_t u = uint64_t(t - kTwo63) + (uint64_t(1) << 63);
            val_set_integer(v, uint32_t(u), uint32_t(u >> 32), 8);
            return true;
        }
        // Written as a negated test so that NaN, for which both comparisons are false, is refused.
        // The lower bound itself is accepted, the upper one is not.
        if (!(t >= -kTwo63 && t < kTwo63)) return fail(ERR_VALUE_OUT_OF_RANGE, nullptr);
        n.i = int64_t(t);
        break;
    }
    case Number::SIGNED:
        break;
    }
    // The target's own range is checked here, after the number is known to fit 64 bits.
    if (!val_set_int64(v, domain, n.i, anchor)) return fail(ERR_VALUE_OUT_OF_RANGE, nullptr);
    return true;
}

bool to_decimal(a_value &v, const void *anchor) {
    Number n;
    if (!read_number(v, &n)) return fail(ERR_CANNOT_CONVERT, "numeric");
    uint8_t d[kDecimalBytes + 2];
    switch (n.kind) {
    case Number::SIGNED:
        dec_from_int64(n.i, d, 11);
        break;
    case Number::UNSIGNED:
        dec_from_uint64(n.u, d, 11);
        break;
    case Number::DECIMAL:
        memcpy(d, n.dec, size_t(n.dec[0]) + 2);
        break;
    case Number::DOUBLE:
        // Infinity and NaN have no decimal form, and dec_from_double can also refuse a finite
        // number.
        if (!isfinite(n.d) || !dec_from_double(n.d, d, kDecimalBytes)) return fail(ERR_VALUE_OUT_OF_RANGE, nullptr);
        break;
    }
    if (d[1] == 0) return fail(ERR_VALUE_OUT_OF_RANGE, nullptr);
    // d lives on the stack, so its bytes are copied into a buffer made from the anchor before v
    // refers to them.
    a_numeric_buffer *b = eval_new_numeric_buffer(anchor, d[0] + 2);
    memcpy(b->payload, d, size_t(d[0]) + 2);
    val_set_numeric(v, b);
    v.domain = 9;
    return true;
}

bool to_floating(a_value &v, int c) {
    Number n;
    if (!read_number(v, &n)) return fail(ERR_CANNOT_CONVERT, c == 10 ? "float" : "double");
    double d = 0;
    switch (n.kind) {
    case Number::SIGNED:
        // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
        d = double(n.i);
        break;
    case Number::UNSIGNED:
        d = double(n.u);
        break;
    case Number::DECIMAL:
        d = dec_to_double(n.dec);
        break;
    case Number::DOUBLE:
        d = n.d;
        break;
    }
    // Domain numbers are not class numbers: class 10 is stored in domain 11 and class 11 in domain
    // 12.
    if (!isfinite(d) || !val_set_real(v, c == 10 ? 11 : 12, d)) return fail(ERR_VALUE_OUT_OF_RANGE, nullptr);
    return true;
}

// The value's text: a string's own bytes, else its text form without
// quotes (numbers, dates by the default pictures).
bool text_of(const a_value &v, std::string *out) {
    const int c = val_class_of_domain(v.domain);
    if (is_text_class(c) || is_byte_class(c)) {
        *out = string_bytes(v);
        return true;
    }
    // These classes are refused, as is domain 30 within class 5; other domains of class 5 go on to
    // the formatter.
    if (c == 0 || c == 19 || c == 20 || (c == 5 && v.domain == 30)) return false;
    char buf[300];
    const size_t n = val_format_text(v, buf, sizeof buf, val_default_print_options());
    out->assign(buf, n);
    return true;
}

bool to_string(a_value &v, int c, const void *anchor) {
    // The text is finished in t before v is overwritten, since v is its source.
    std::string t;
    if (!text_of(v, &t)) return fail(ERR_CANNOT_CONVERT, val_domain(val_class(c).row.default_domain).name);
    const int domain = val_class(c).row.default_domain;
    if (!val_set_string_bytes(v, anchor, reinterpret_cast<const uint8_t *>(t.data()), t.size(), domain))
        return fail(ERR_NO_MEMORY, nullptr);
    return true;
}

bool to_date(a_value &v, int c) {
    const int s = val_class_of_domain(v.domain);
    a_timestamp ts;
    if (is_text_class(s)) {
        const std::string t = trimmed(string_bytes(v));
        a_datetime_parts p;
        // The error names the trimmed text that could not be read.
        if (!conn_parse_datetime(t.c_str(), &p, nullptr)) return fail(ERR_CANNOT_CONVERT, t.c_str());
        p.to_timestamp(&ts);
    } else if (is_date_class(s)) {
        // A plain date has no time of day to give, so this pair is refused, while a timestamp can
        // become a time.
        if (s == 17 && c == 16) return fail(ERR_CANNOT_CONVERT, "time");
        ts = val_get_timestamp(v);  // a time gets today's date
    } else {
        return fail(ERR_CANNOT_CONVERT, val_domain(val_class(c).row.default_domain).name);
    }
    // A time keeps the minute of the day, a date its midnight.
    val_set_datetime(v, ts.minutes, ts.micros, val_class(c).row.default_domain);
    return true;
}

bool to_bytes(a_value &v, int c, const void *anchor) {
    const int s = val_class_of_domain(v.domain);
    if (!is_text_class(s) && !is_byte_class(s))
        return fail(ERR_CANNOT_CONVERT, val_domain(val_class(c).row.default_domain).name);
    const std::string t = string_bytes(v);
    // The 16 bytes are taken raw, with no padding, cutting or reading of hexadecimal digits, so a
    // 36-character written form is refused.
    if (c == 15 && t.size() != 16) return fail(ERR_CANNOT_CONVERT, "uniqueidentifier");
    if (!val_set_string_bytes(v, anchor, reinterpret_cast<const uint8_t *>(t.data()), t.size(),
                              val_class(c).row.default_domain))
        return fail(ERR_NO_MEMORY, nullptr);
    return true;
}

}  // namespace

bool val_convert_by_cast(a_value &v, int c, const void *heap_anchor) {
    // Tested before val_class(c) is used; a number outside the table has no name to report.
    if (c < 0 || c >= val_class_count()) return fail(ERR_CANNOT_CONVERT, "?");
    const int s = val_class_of_domain(v.domain);
    // A value already of the class is left untouched, including its domain and even if it is null.
    if (s == c) return true;
    // A null takes the target's default domain and owner, and its old precision and scale are
    // cleared.
    if (v.null) {
        val_release_to_null(v);
        v.domain = uint8_t(val_class(c).row.default_domain);
        v.owner = uint8_t(val_class(c).row.default_owner);
        v.prec_scale = 0;
        return true;
    }
    if (is_integer_class(c)) return to_integer(v, c, heap_anchor);
    if (c == 9) return to_decimal(v, heap_anchor);
    if (c == 10 || c == 11) return to_floating(v, c);
    if (is_text_class(c)) return to_string(v, c, heap_anchor);
    if (is_date_class(c)) return to_date(v, c);
    if (is_byte_class(c)) return to_bytes(v, c, heap_anchor);
    return fail(ERR_CANNOT_CONVERT, val_domain(val_class(c).row.default_domain).name);
}

// ---- retyping a constant ----

namespace {

// The top of a class's promotion chain.
int group_of(int c) {
    // The decimal belongs to the integers' chain and the floating classes have their own. A class
    // outside the chains is its own top, so group_of(c) == 11 holds just for 10 and 11.
    if (c >= 1 && c <= 9) return 9;
    if (c == 10 || c == 11) return 11;
    if (is_text_class(c)) return 13;
    if (is_date_class(c)) return 18;
    return c;
}

bool is_number_class(int c) { return c >= 1 && c <= 11; }

// Whether the decimal has no fractional digit other than 0.
bool decimal_is_integer(const uint8_t *d) {
    char b[2 * kDecimalBytes + 16];
    const int n = dec_to_text(d, b, int(sizeof b) - 1);
    const char *point = n > 0 ? static_cast<const char *>(memchr(b, '.', size_t(n))) : nullptr;
    // Text without a point is whole as long as there is text: 12 and 12.00 pass, 12.50 stops at
    // the 5, and a failed conversion answers false.
    if (point == nullptr) return n > 0;
    for (const char *p = point + 1; p < b + n; ++p)
        if (*p != '0') return false;
    return true;
}

// Decimal digits with an optional sign, or nothing at all.
bool integer_syntax(const std::string &t) {
    size_t i = t.empty() || (t[0] != '+' && t[0] != '-') ? 0 : 1;
    // Reached with nothing after the optional sign: empty text passes, a lone + or - does not.
    if (i == t.size()) return t.empty();
    for (; i < t.size(); ++i)
        if (t[i] < '0' || t[i] > '9') return false;
    return true;
}

bool store_text(a_value &v, const char *text, size_t n, int domain, const void *heap) {
    a_value t;
    val_init(t);
    if (!val_set_string_bytes(t, heap, reinterpret_cast<const uint8_t *>(text), n, domain)) {
        val_release(t);
        return false;
    }
    // The old value goes once the new one exists, so a failure leaves v as it was. After the
    // assignment v owns the string, and t must not be released.
    val_release(v);
    v = t;
    return true;
}

// The value replaced by the integer stored in the domain; false, the value
// kept, when the domain cannot hold it.
bool replace_with_int64(a_value &v, int domain, int64_t x, const void *heap) {
    a_value w;
    val_init(w);
    if (!val_set_int64(w, domain, x, heap)) {
        val_release(w);
        return false;
    }
    // As in store_text, the plain assignment hands over what w owns.
    val_release(v);
    v = w;
    return true;
}

// A number of a numeric class as the text of the string group.
bool number_to_text(a_value &v, int s, int domain, const void *heap) {
    char b[300];
    size_t n = 0;
    if (s == 9) {
        const uint8_t *d = decimal_of(v);
        int own_scale = 0;
        (void)dec_digit_count(d, &own_scale);
        // No declared scale: the decimal's own.
        const int scale = v.prec_scale != 0 ? int(v.prec_scale >> 8) : own_scale;
        // A declared scale, the upper byte of prec_scale, may not cost digits: 0x020A gives scale
        // 2, so a decimal with 3 fractional digits is refused instead of rounded.
        if (own_scale > scale) return false;
        const int w = dec_to_text_fixed(d, b, 255, scale);
        if (w <= 0) return false;
        n = size_t(w);
    } else if (s == 10 || s == 11) {
        n = num_double_to_text(val_get_real(v), b, 255);
    } else if (v.owner == VAL_OWNER_INLINE && s <= 5) {
        n = size_t(snprintf(b, sizeof b, "%d", int32_t(v.word0)));
    } else if (s == 8) {
        // Class 8 must be handled before the signed read below, which cannot express its upper
        // half.
        n = size_t(snprintf(b, sizeof b, "%llu", (unsigned long long)u64_of(v)));
    } else {
        int64_t x;
        if (!val_get_int64_exact(v, &x)) return false;
        n = size_t(snprintf(b, sizeof b, "%lld", (long long)x));
    }
    return store_text(v, b, n, domain, heap);
}

bool number_to_number(a_value &v, int s, int c, int domain, const void *heap) {
    const bool floating_source = s == 10 || s == 11;
    // A decimal or floating source goes to a floating class directly; an integer source takes the
    // path at the end.
    if ((s == 9 || floating_source) && group_of(c) == 11) {
        a_value w;
        val_init(w);
        if (!val_set_real(w, domain, s == 9 ? dec_to_double(decimal_of(v)) : val_get_real(v))) return false;
        val_release(v);
        v = w;
        return true;
    }
    // Here a fraction is dropped, so the double 12.5 becomes 12, while the decimal 12.5 is refused
    // further down.
    if (floating_source && is_integer_class(c)) {
        const double t = trunc(val_get_real(v));
        // NaN and magnitudes beyond 64 bits are out of range.
        if (!(t >= -kTwo63 && t < kTwo63)) return false;
        return replace_with_int64(v, domain, int64_t(t), heap);
    }
    int64_t x;
    // The remaining pairs pass through a 64-bit integer, so a floating value becomes a decimal
    // just when this exact read succeeds.
    if (!val_get_int64_exact(v, &x)) return false;
    // A decimal answers its integer part: exact only without a fraction.
    if (s == 9 && !decimal_is_integer(decimal_of(v))) return false;
    return replace_with_int64(v, domain, x, heap);
}

bool text_to_value(a_value &v, int c, int domain, const void *heap) {
    std::string t = trimmed(string_bytes(v));
    // The parsers below are mostly given terminated text and would stop at a zero byte inside it.
    if (t.find('\0') != std::string::npos) return false;
    if (is_integer_class(c)) {
        if (!integer_syntax(t)) return false;
        const char *end = nullptr;
        // errno is cleared so that ERANGE can come just from this call. The end must also match
        // the text's full length.
        errno = 0;
        const int64_t x = txt_to_int64(t.c_str(), &end, 10);
        if (errno == ERANGE || end != t.c_str() + t.size()) return false;
        return replace_with_int64(v, domain, x, heap);
    }
    if (group_of(c) == 11) {
        size_t stop = 0;
        bool range = false;
        const double d = conv_scan_number(t.data(), 0, t.size(), &stop, &range);
        // Trailing characters and numbers out of range are refused, with v unchanged.
        if (stop != t.size() || range) return false;
        a_value w;
        val_init(w);
        if (!val_set_real(w, domain, d)) return false;
        val_release(v);
        v = w;
        return true;
    }
    if (c == 9) {
        uint8_t d[kDecimalBytes + 2];
        size_t used = 0;
        // Empty text is refused here, although integer_syntax lets it through for the integer
        // classes.
        if (t.empty() || !dec_from_text_digits(t.c_str(), t.size(), d, 127, &used) || used != t.size()) return false;
        a_numeric_buffer *b = eval_new_numeric_buffer(heap, d[0] + 2);
        if (b == nullptr) return false;
        memcpy(b->payload, d, size_t(d[0]) + 2);
        // d is separate from v, so the old value can go before the new buffer is attached. Each
        // failure has returned by now.
        val_release(v);
        val_init(v);
        val_set_numeric(v, b);
        v.domain = uint8_t(domain);
        return true;
    }
    if (is_date_class(c)) {
        a_timestamp ts;
        // Parsed into ts first, so text that is no timestamp leaves v as it was.
        if (!conn_parse_timestamp(t.c_str(), &ts)) return false;
        val_release(v);
        val_init(v);
        val_set_datetime(v, ts.minutes, ts.micros, domain);
        return true;
    }
    return false;
}

}  // namespace

bool val_convert_to_type(a_value &v, int c, const void *heap) {
    if (c < 0 || c >= val_class_count()) return false;
    const int domain = val_class(c).row.default_domain;
    if (v.null) {
        val_release_to_null(v);
        v.domain = uint8_t(domain);
        v.owner = uint8_t(val_class(c).row.default_owner);
        v.prec_scale = 0;
        return true;
    }
    const int s = val_class_of_domain(v.domain);
    // An inline integer of classes 1 to 5 already has its number in word0, so a change to class 5
    // needs just a new domain.
    if (c == 5 && v.owner == VAL_OWNER_INLINE && s >= 1 && s <= 5) {
        v.domain = uint8_t(domain);
        return true;
    }
    if (is_number_class(s) && is_number_class(c)) return number_to_number(v, s, c, domain, heap);
    if (is_number_class(s) && group_of(c) == 13) return number_to_text(v, s, domain, heap);
    // Any pair of time and date classes is accepted, including a date to a time, which the cast
    // refuses.
    if (is_date_class(s) && is_date_class(c)) {
        const a_timestamp ts = val_get_timestamp(v);
        val_set_datetime(v, ts.minutes, ts.micros, domain);
        return true;
    }
    // Text converts to numbers and dates; a text or byte target falls through text_to_value and
    // answers false.
    if (is_text_class(s)) return text_to_value(v, c, domain, heap);
    // Other pairs, such as a date to text, leave the value as it is.
    return false;
}
