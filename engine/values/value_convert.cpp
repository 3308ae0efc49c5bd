// Typed access to value records, setters from C types, binary images and
// files, and number-line estimates (see value_convert.h).
#include "engine/values/value_convert.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "engine/builtins/value_conversion.h"
#include "engine/request/request_error.h"
#include "engine/request/server_files.h"
#include "engine/values/compare_convert.h"
#include "engine/values/datetime.h"
#include "engine/values/decimal.h"
#include "engine/values/dbstr_ops.h"
#include "engine/values/decimal_math.h"
#include "engine/values/value_string.h"
#include "utils/containers/mem_alloc.h"
#include "utils/containers/portability.h"
#include "utils/etc/collation.h"
#include "utils/streams/ut_stream.h"

namespace {

// Both powers of two are exact as doubles, while INT64_MAX is not and would round up to 2^63.
// Range tests therefore use them as exclusive upper bounds.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;
constexpr int64_t kInt64Max = INT64_C(0x7FFFFFFFFFFFFFFF);
// The highest minute count val_set_from_double accepts for domains 25, 26 and 27.
constexpr uint32_t kLastNormalMinute = 0xF7FFFFFFu;

// word0 can also hold a pointer, so it is cut to 32 bits before the halves are joined; otherwise
// its upper bits would mix with word1.
uint64_t u64_of(const a_value &v) { return (uint64_t(v.word1) << 32) | uint32_t(v.word0); }
// Valid only while the value owns a numeric buffer. For an inline value the word is a number and
// would be followed as an address.
const uint8_t *decimal_of(const a_value &v) { return reinterpret_cast<a_numeric_buffer *>(v.word0)->payload; }

void store_inline(a_value &v, uint32_t w0, uint32_t w1, int domain) {
    // The old content is released before word0 is overwritten, since word0 may be the only link to
    // the value's string or buffer. The precision/scale word is not touched.
    val_release(v);
    v.word0 = w0;
    v.word1 = w1;
    v.null = 0;
    v.owner = VAL_OWNER_INLINE;
    v.domain = uint8_t(domain);
}

uint32_t load32(const uint8_t *p) {
    // Built byte by byte, so p needs no alignment and the image is little-endian on every host: 01
    // 02 00 00 gives 513.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The value's string replaced by a contiguous copy of all its bytes (the
// precision/scale word and the defined flag stay); none when no string can
// hold them.
a_string *make_contiguous(a_value &v) {
    a_string *s = val_string(v);
    std::vector<uint8_t> bytes(s->length);
    // A short read and a failed copy both return before v is changed, so the value keeps its
    // original string.
    if (s->length && dbstr_read(s, 0, bytes.data(), s->length) != s->length) return nullptr;
    a_string *copy = text_from_bytes(nullptr, bytes.data(), s->length);
    if (copy == nullptr) return nullptr;
    const uint16_t ps = v.prec_scale;
    val_set_string(v, copy, v.domain);
    v.prec_scale = ps;
    return copy;
}

// Copies a decimal payload into a new counted buffer and stores it with the
// domain and the precision/scale the decimal needs.
void store_decimal(a_value &v, const uint8_t *d, int domain, const void *heap_anchor) {
    a_numeric_buffer *b = eval_new_numeric_buffer(heap_anchor, d[0] + 2);
    // The payload is copied before v gives up its old content, so d may point into the buffer v
    // holds now.
    memcpy(b->payload, d, size_t(d[0]) + 2);
    val_set_numeric(v, b);
    v.domain = uint8_t(domain);
}

// Whether a double, truncated, lies within [lo, hi) (NaN never does).
bool truncated_within(double d, double lo, double hi) {
    // Truncation comes before the test, so for the range 0 to 256 both -0.5 and 255.9 pass, as 0
    // and 255.
    const double t = trunc(d);
    return t >= lo && t < hi;
}

}  // namespace

uint32_t val_string_length(const a_value &v) {
    const a_string *s = val_string(v);
    // Zero stands for both an empty string and no string; callers that must tell them apart test
    // for null.
    return s ? s->length : 0;
}

// The value is not const because a string kept in pieces is replaced by a contiguous copy on the
// way. The pointer belongs to the string v holds and is good only until v is changed or released.
const uint8_t *val_get_bytes(a_value &v) {
    a_string *s = val_string(v);
    if (s == nullptr) return nullptr;
    if (const uint8_t *p = s->contiguous_data_min(s->length)) return p;
    s = make_contiguous(v);
    return s ? s->contiguous_data_min(s->length) : nullptr;
}

// Works as val_get_bytes does, with a terminated text as the result. The bytes can include NULs,
// so the length comes from val_string_length and not from strlen.
const char *val_get_cstr(a_value &v) {
    a_string *s = val_string(v);
    if (s == nullptr) return nullptr;
    if (const char *p = s->c_str_min(s->length)) return p;
    s = make_contiguous(v);
    return s ? s->c_str_min(s->length) : nullptr;
}

namespace {
// Gives the address of the word itself, which lets the string routines put another string in the
// value's place.
a_string **holder_of(a_value &v) { return reinterpret_cast<a_string **>(&v.word0); }
}  // namespace

const uint8_t *val_get_prefix_bytes(a_value &v, uint32_t n) {
    a_string *s = val_string(v);
    if (s == nullptr) return nullptr;
    // A request for 100 bytes of a 5-byte string is cut to 5, and the caller is not told. It must
    // bound its reading by val_string_length as well.
    if (n > s->length) n = s->length;
    if (const uint8_t *p = s->contiguous_data_min(n)) return p;
    return reinterpret_cast<const uint8_t *>(dbstr_get_contiguous_cstr(holder_of(v), n));
}

char *val_get_private_cstr(a_value &v) {
    a_string *s = val_string(v);
    if (s == nullptr) return nullptr;
    // Bytes in place only when no other holder or literal shares them.
    if (s->refs < 2 && !(s->flags & DBSTR_NEVER_FREED))
        if (const char *p = s->c_str_min(s->length)) return const_cast<char *>(p);
    // The result may be written to, so a string that others share is replaced in v by a private
    // one; writing in place would change their values too.
    return const_cast<char *>(dbstr_make_private_cstr(holder_of(v), s->length));
}

uint8_t *val_get_private_bytes(a_value &v, uint32_t *length) {
    *length = val_string_length(v);
    return reinterpret_cast<uint8_t *>(val_get_private_cstr(v));
}

char *val_dup_cstr(a_value &v) {
    a_string *s = val_string(v);
    return s ? s->dup_cstr() : nullptr;
}

// The caller owns the block, which comes from mem_alloc and so has to go back to the matching
// release routine. The text is copied by length, so NULs inside it survive.
char *val_dup_cstr_mem(a_value &v) {
    const char *p = val_get_cstr(v);
    if (p == nullptr) return nullptr;
    const uint32_t n = val_string_length(v);
    char *out = static_cast<char *>(mem_alloc(n + 1));
    memcpy(out, p, n);
    out[n] = 0;
    return out;
}

bool val_equals_cstr(a_value &v, const char *text) {
    if (v.null || text == nullptr) return false;
    const char *p = val_get_cstr(v);
    // Equal lengths are required before memcmp, which keeps the comparison inside both buffers and
    // makes a value with a NUL inside differ from its shorter prefix.
    return p != nullptr && strlen(text) == val_string_length(v) && memcmp(p, text, val_string_length(v)) == 0;
}

bool val_equals_cstr_nocase(a_value &v, const char *text) {
    if (v.null || text == nullptr) return false;
    const char *p = val_get_cstr(v);
    // txt_icmp gets no lengths. The strlen test refuses a value with a NUL inside, which would
    // otherwise be compared by its first part only.
    return p != nullptr && strlen(p) == val_string_length(v) && txt_icmp(p, text) == 0;
}

// Answers false instead of rounding or saturating; the two getters below build their fallbacks on
// that. For a double with a fraction out is still written, so it may be used only after true.
bool val_get_int64_exact(const a_value &v, int64_t *out) {
    if (v.null) return false;
    const uint32_t w0 = uint32_t(v.word0);
    switch (val_class_of_domain(v.domain)) {
    case 1:
    case 2:
        *out = w0 & 0xFF;
        return true;
    case 4:
        *out = w0 & 0xFFFF;
        return true;
    case 6:
        *out = w0;
        return true;
    case 3:
        *out = int16_t(w0);
        return true;
    case 5:
        *out = int32_t(w0);
        return true;
    case 7:
        *out = int64_t(u64_of(v));
        return true;
    case 8:
        // The top bit of the high word means 2^63 or more, which int64_t cannot hold.
        if (int32_t(v.word1) < 0) return false;
        *out = int64_t(u64_of(v));
        return true;
    case 9:
        if (!dec_fits_int64(decimal_of(v))) return false;
        *out = dec_to_int64(decimal_of(v));
        return true;
    case 10:
    case 11: {
        double d;
        // A float widens to double without loss, so one range and fraction test serves both
        // classes.
        if (val_class_of_domain(v.domain) == 10) {
            float f;
            memcpy(&f, &v.word0, 4);
            d = f;
        } else {
            const uint64_t b = u64_of(v);
            memcpy(&d, &b, 8);
        }
        // The range must be tested before the cast, because converting an out-of-range double to
        // an integer is undefined in C++.
        if (!truncated_within(d, -kTwo63, kTwo63)) return false;
        *out = int64_t(trunc(d));
        // 3.0 compares equal and answers true; 2.5 gives 2, which differs, and answers false.
        return double(*out) == d;
    }
    default:
        return false;
    }
}

int64_t val_get_int64(const a_value &v) {
    if (v.null) return 0;
    int64_t x;
    if (val_get_int64_exact(v, &x)) return x;
    const int c = val_class_of_domain(v.domain);
    // The exact getter refuses class 8 only from 2^63 up, so what arrives here is too large.
    if (c == 8) return kInt64Max;
    if (c == 9) {
        // The integer part toward zero when it fits, else the largest.
        const uint8_t *d = decimal_of(v);
        return dec_fits_int64(d) ? dec_to_int64(d) : kInt64Max;
    }
    if (c == 10 || c == 11) {
        const double d = c == 10 ? double(val_get_real(v)) : val_get_real(v);
        // Reached for fractions and out-of-range numbers: 2.9 gives 2 and -2.9 gives -2. A number
        // beyond either end, or a NaN, gives kInt64Max.
        return truncated_within(d, -kTwo63, kTwo63) ? int64_t(trunc(d)) : kInt64Max;
    }
    // Strings and other classes give 0 here; val_get_int64_or tries to convert them.
    return 0;
}

int64_t val_get_int64_or(const a_value &v, int64_t default_value) {
    // The default answers for null only. A value that cannot be converted gives kInt64Max instead.
    if (v.null) return default_value;
    int64_t x;
    if (val_get_int64_exact(v, &x)) return x;
    if (v.domain == 8) return kInt64Max;
    const int c = val_class_of_domain(v.domain);
    if (c >= 9 && c <= 11) return val_get_int64(v);
    // Any other class: a checked conversion of a copy to bigint, which
    // leaves the request's error state as it found it.
    a_value copy;
    val_init(copy);
    val_copy(copy, v);
    a_request_error_state saved;
    req_save_error(&saved);
    // The conversion changes the type of its operand and can raise errors of its own, hence the
    // copy and the saved error state.
    const bool ok = val_convert_by_cast(copy, 7, nullptr);
    req_restore_error(&saved);
    // The string '42' becomes the bigint 42 and is read exactly; a failure of either step
    // saturates.
    if (!ok || !val_get_int64_exact(copy, &x)) x = kInt64Max;
    val_release(copy);
    return x;
}

double val_get_real(const a_value &v) {
    if (v.null) return 0;
    // These are domain numbers, one above the class numbers: domain 11 is class 10, the float, and
    // domain 12 is class 11, the double. Integers and decimals are not converted and fall through
    // to 0.
    if (v.domain == 11) {
        float f;
        memcpy(&f, &v.word0, 4);
        return f;
    }
    if (v.domain == 12) {
        const uint64_t b = u64_of(v);
        double d;
        memcpy(&d, &b, 8);
        return d;
    }
    return 0;
}

a_timestamp val_get_timestamp(const a_value &v) {
    if (v.null) return a_timestamp{0, 0};
    switch (v.domain) {
    case 27:
        return a_timestamp{uint32_t(v.word0), v.word1};
    case 26:
        return a_timestamp{uint32_t(v.word0), 0};
    case 25:
        // A time alone has no day, so today's is added: 10:30 is minute 630 and becomes 630
        // minutes after today's midnight.
        return a_timestamp{dt_today_minutes() + uint32_t(v.word0), v.word1};
    default:
        return a_timestamp{0, 0};
    }
}

uint16_t val_numeric_precision_scale(const a_value &v) {
    // The word 1 reads as precision 1 and scale 0, the least a decimal type can have.
    if (v.null || v.owner != VAL_OWNER_BUFFER) return 1;
    const uint8_t *d = decimal_of(v);
    int s = 0;
    const int t = dec_digit_count(d, &s);
    const int i = dec_integer_digits(d, nullptr);
    // Precision is the largest of three counts. Trailing integer zeros can make the integer digits
    // outnumber the stored ones, and leading zeros after the point can make the scale larger than
    // both. With 1 digit, 0 integer digits and scale 3 the precision becomes 3 and the word
    // 0x0303.
    int p = t > i ? t : i;
    if (s > p) p = s;
    return uint16_t(uint16_t(p & 0xFF) | uint16_t((s & 0xFF) << 8));
}

// The first switch finds the range and the second stores, so a refused number leaves v as it was.
// No error is raised; the caller decides what false means.
bool val_set_int64(a_value &v, int domain, int64_t x, const void *heap_anchor) {
    int64_t lo = 0, hi = 0;
    switch (domain) {
    case 1:
        lo = 0;
        hi = 1;
        break;
    case 2:
        lo = 0;
        hi = 255;
        break;
    case 3:
        lo = -32768;
        hi = 32767;
        break;
    case 4:
        lo = 0;
        hi = 65535;
        break;
    case 5:
        lo = INT32_MIN;
        hi = INT32_MAX;
        break;
    case 6:
        lo = 0;
        hi = UINT32_MAX;
        break;
    // These bounds admit every argument. Domains 11 and 12 may still round it: a float has 24
    // significant bits, so 16777217 is stored as 16777216.
    case 7:
    case 9:
    case 11:
    case 12:
        lo = INT64_MIN;
        hi = kInt64Max;
        break;
    case 8:
        // The argument is signed, so the upper half of domain 8 cannot arrive here;
        // val_set_integer takes such numbers as two words.
        lo = 0;
        hi = kInt64Max;
        break;
    default:
        return false;
    }
    if (x < lo || x > hi) return false;
    switch (domain) {
    case 9: {
        // Two header bytes and up to 11 digit bytes, the limit passed to dec_from_int64.
        uint8_t d[13];
        dec_from_int64(x, d, 11);
        store_decimal(v, d, 9, heap_anchor);
        return true;
    }
    case 11: {
        const float f = float(x);
        uint32_t b;
        memcpy(&b, &f, 4);
        store_inline(v, b, 0, 11);
        return true;
    }
    case 12: {
        const double d = double(x);
        uint64_t b;
        memcpy(&b, &d, 8);
        store_inline(v, uint32_t(b), uint32_t(b >> 32), 12);
        return true;
    }
    case 3:
        // The sign is extended over all 32 bits. val_fit_domain depends on this when it relabels a
        // smallint as an int without converting it.
        store_inline(v, uint32_t(int32_t(int16_t(x))), 0, 3);
        return true;
    case 7:
    case 8:
        // The shift is made on the unsigned form, so a negative number keeps its bit pattern: -1
        // gives 0xFFFFFFFF in both words.
        store_inline(v, uint32_t(x), uint32_t(uint64_t(x) >> 32), domain);
        return true;
    default:
        store_inline(v, uint32_t(x), 0, domain);
        return true;
    }
}

bool val_set_int32(a_value &v, int domain, int32_t x) { return val_set_int64(v, domain, x, nullptr); }

void val_set_integer(a_value &v, uint32_t word0, uint32_t word1, int domain) {
    // The value is made null first and stays so when the domain is not of an integer class. There
    // is no range test: bits beyond the width are dropped, so 0x1FF in class 2 is stored as 0xFF.
    val_set_data(v, 0, 0, domain, true);
    const int c = val_class_of_domain(domain);
    switch (c) {
    case 1:
    case 2:
        store_inline(v, word0 & 0xFF, 0, c);
        break;
    case 3:
        store_inline(v, uint32_t(int32_t(int16_t(word0))), 0, c);
        break;
    case 4:
        store_inline(v, word0 & 0xFFFF, 0, c);
        break;
    case 5:
    case 6:
        store_inline(v, word0, 0, c);
        break;
    case 7:
    case 8:
        store_inline(v, word0, word1, c);
        break;
    default:
        break;
    }
}

bool val_set_real(a_value &v, int domain, double d) {
    if (domain == 11) {
        const double a = fabs(d);
        // Written as a negation so that a NaN, which fails every comparison, is refused too. The
        // limits are the largest float and the smallest normal one: 1e-40 is refused, while zero
        // is let through.
        if (!(a <= 3.4028235e38) || (a != 0 && a < 1.1754944e-38)) return false;
        const float f = float(d);
        uint32_t b;
        memcpy(&b, &f, 4);
        store_inline(v, b, 0, 11);
        return true;
    }
    if (domain == 12) {
        uint64_t b;
        memcpy(&b, &d, 8);
        store_inline(v, uint32_t(b), uint32_t(b >> 32), 12);
        return true;
    }
    return false;
}

bool val_set_from_double(a_value &v, int domain, double d) {
    // The range each domain can hold, checked on the truncated number (a
    // NaN is never within), before anything is stored.
    bool fits = true;
    switch (domain) {
    case 1:
        // The upper bound is exclusive and applies to the truncated number, so 1.9 is accepted and
        // stored as 1.
        fits = truncated_within(d, 0, 2);
        break;
    case 2:
        fits = truncated_within(d, 0, 256);
        break;
    case 3:
        fits = truncated_within(d, -32768, 32768);
        break;
    case 4:
        fits = truncated_within(d, 0, 65536);
        break;
    case 5:
        fits = truncated_within(d, -2147483648.0, 2147483648.0);
        break;
    case 6:
        fits = truncated_within(d, 0, 4294967296.0);
        break;
    case 7:
        fits = truncated_within(d, -kTwo63, kTwo63);
        break;
    case 8:
        fits = truncated_within(d, 0, kTwo64);
        break;
    case 9:
    case 10:
    case 12:
        fits = !isnan(d);
        break;
    case 11:
        // There is no lower limit as in val_set_real, so 1e-40 is accepted here.
        fits = !isnan(d) && fabs(d) <= 3.4028235e38;
        break;
    case 25:
    case 27:
        // For these domains d counts seconds and is tested as minutes. Adding 1 to the exclusive
        // bound lets the last minute itself in.
        fits = truncated_within(d / 60, 0, double(kLastNormalMinute) + 1);
        break;
    case 26:
        // For domain 26 d counts days, each of 1440 minutes.
        fits = truncated_within(d * 1440, 0, double(kLastNormalMinute) + 1);
        break;
    default:
        // An unsupported domain answers false without an error, unlike a number out of range.
        return false;
    }
    if (!fits) {
        char text[40];
        // Seventeen significant digits identify a double exactly, and with sign, point and
        // exponent they fit well within 40 characters.
        snprintf(text, sizeof text, "%.17g", d);
        err_raise1(ERR_VALUE_OUT_OF_RANGE, text);
        return false;
    }
    switch (domain) {
    case 1:
    case 2:
        store_inline(v, uint32_t(int32_t(trunc(d))) & 0xFF, 0, domain);
        break;
    case 3:
        store_inline(v, uint32_t(int32_t(int16_t(int32_t(trunc(d))))), 0, domain);
        break;
    case 4:
        store_inline(v, uint32_t(int32_t(trunc(d))) & 0xFFFF, 0, domain);
        break;
    case 5:
        store_inline(v, uint32_t(int32_t(trunc(d))), 0, domain);
        break;
    case 6:
        // Goes through int64_t because numbers up to 4294967295 do not fit the 32-bit cast used
        // for the smaller domains.
        store_inline(v, uint32_t(int64_t(trunc(d))), 0, domain);
        break;
    case 7: {
        const uint64_t x = uint64_t(int64_t(trunc(d)));
        store_inline(v, uint32_t(x), uint32_t(x >> 32), domain);
        break;
    }
    case 8: {
        // From 2^63 up the double does not fit int64_t, so 2^63 is taken off before the cast and
        // added back as an integer. For 2^63 + 2048 the cast sees 2048.
        const uint64_t x =
            d < kTwo63 ? uint64_t(int64_t(trunc(d))) : uint64_t(int64_t(trunc(d - kTwo63))) + (uint64_t(1) << 63);
        store_inline(v, uint32_t(x), uint32_t(x >> 32), domain);
        break;
    }
    case 9:
    case 10:
    case 12: {
        // The decimal domains 9 and 10 are stored as a double too, so v.domain is 12 afterwards
        // and not the one asked for.
        uint64_t b;
        memcpy(&b, &d, 8);
        store_inline(v, uint32_t(b), uint32_t(b >> 32), 12);
        break;
    }
    case 11: {
        const float f = float(d);
        uint32_t b;
        memcpy(&b, &f, 4);
        store_inline(v, b, 0, 11);
        break;
    }
    case 25:
    case 27: {
        // The first word takes whole minutes and the second the microseconds within the minute:
        // 90.5 seconds gives 1 and 30500000.
        const double minutes = trunc(d / 60);
        const double micros = trunc(fmod(d, 60) * 1000000.0);
        store_inline(v, uint32_t(minutes), uint32_t(micros), domain);
        break;
    }
    case 26:
        store_inline(v, uint32_t(trunc(d * 1440)), 0, domain);
        break;
    }
    return true;
}

void val_set_datetime(a_value &v, uint32_t word0, uint32_t word1, int domain) {
    switch (domain) {
    case 26:
        // Integer division cuts a minute count back to midnight: 3000 becomes 2880. A word
        // carrying the whole DT_FAR_FLAG pattern is kept as it is, because the division would
        // destroy the flag.
        store_inline(v, (word0 & DT_FAR_FLAG) == DT_FAR_FLAG ? word0 : word0 / 1440 * 1440, 0, 26);
        break;
    case 27:
        store_inline(v, word0, word1, 27);
        break;
    case 25:
        // Only the time of day is kept; the day part of word0 is dropped.
        store_inline(v, dt_minute_of_day(word0), word1, 25);
        break;
    default:
        val_set_data(v, 0, 0, domain, true);
        break;
    }
}

bool val_set_from_binary(a_value &v, int domain, const uint8_t *p, size_t n) {
    const int c = val_class_of_domain(domain);
    const int width = val_class(c).row.width;
    // Fixed-width classes need their whole width; a shorter image makes the
    // value null of the domain rather than reading past it.
    if (width > 0 && (p == nullptr || n < size_t(width))) {
        val_set_data(v, 0, 0, domain, true);
        return false;
    }
    switch (c) {
    case 1:
    case 2:
        store_inline(v, p[0], 0, c);
        return true;
    case 3:
        store_inline(v, uint32_t(int32_t(int16_t(p[0] | p[1] << 8))), 0, c);
        return true;
    case 4:
        store_inline(v, uint32_t(p[0] | p[1] << 8), 0, c);
        return true;
    case 5:
    case 6:
        store_inline(v, load32(p), 0, c);
        return true;
    case 7:
    case 8:
        store_inline(v, load32(p), load32(p + 4), c);
        return true;
    case 10:
        // The float's bits are moved unchanged. The class number is not the domain number here, so
        // 11 is written out, as 12 is for class 11.
        store_inline(v, load32(p), 0, 11);
        return true;
    case 11:
        store_inline(v, load32(p), load32(p + 4), 12);
        return true;
    case 16:
    case 18:
        store_inline(v, load32(p), load32(p + 4), domain);
        return true;
    case 17:
        store_inline(v, load32(p), 0, domain);
        return true;
    case 19:
        store_inline(v, load32(p), uint32_t(p[4] | p[5] << 8) | uint32_t(p[6] | p[7] << 8) << 16, 29);
        return true;
    case 9: {
        // A packed decimal image: n, sign/exponent, then n digit bytes.
        if (p == nullptr || n < 2 || n < size_t(p[0]) + 2) break;
        uint8_t d[DEC_MAX_BYTES + 2];
        memcpy(d, p, size_t(p[0]) + 2);
        // Each byte holds a base-100 digit, so 99 is the largest allowed. The goto is needed
        // because a break would leave only this loop and let the bad image through.
        for (int i = 0; i < d[0]; i++)
            if (d[2 + i] > 99) goto bad;
        if (dec_is_invalid(d)) break;
        dec_normalize(d, d, d[1] & 0x7F, DEC_MAX_BYTES);
        store_decimal(v, d, domain, nullptr);
        return true;
    }
    case 12:
    case 13:
    case 14:
    case 15:
    case 20:
    case 21: {
        static const int kDomainOf[] = {13, 17, 23, 24};
        // The table is indexed by class less 12, so class 14 gives domain 23. The value gets this
        // domain of its class, even when another was passed in.
        const int target = c <= 15 ? kDomainOf[c - 12] : (c == 20 ? 32 : 33);
        // An empty image counts as success whatever the setter answers.
        return val_set_string_bytes(v, nullptr, p, n, target) || (n == 0);
    }
    default:
        break;
    }
bad:
    // Every rejected image ends here, by break or by goto, and leaves a null of the requested
    // domain.
    val_set_data(v, 0, 0, domain, true);
    return false;
}

bool val_set_string_bytes(a_value &v, const void *heap_anchor, const uint8_t *bytes, size_t n, int domain) {
    // A null pointer without length makes a null value that keeps the string owner, and that is a
    // success. A non-null pointer with length 0 goes on to val_set_bytes instead.
    if (bytes == nullptr && n == 0) {
        val_set_data(v, 0, 0, domain, true);
        v.owner = VAL_OWNER_STRING;
        return true;
    }
    // Stopping at 0xFFFFFFFE leaves room for a terminator in 32 bits: val_dup_cstr_mem adds 1 to
    // the length, and one byte more would wrap that sum to 0.
    if (n > 0xFFFFFFFEu) {
        val_set_data(v, 0, 0, domain, true);
        return false;
    }
    return val_set_bytes(v, domain, heap_anchor, bytes, uint32_t(n));
}

bool val_set_cstring(a_value &v, const void *heap_anchor, const char *text, int domain) {
    // A null text has length 0 and so becomes a null value; val_set_cstr_temp turns it into an
    // empty string first.
    return val_set_string_bytes(v, heap_anchor, reinterpret_cast<const uint8_t *>(text), text ? strlen(text) : 0,
                                domain);
}

bool val_set_cstr_temp(a_value &v, const void *heap_anchor, const char *text, int domain) {
    return val_set_cstring(v, heap_anchor, text ? text : "", domain);
}

bool val_set_from_istream(a_value &v, UTIStream *in, uint32_t n, int domain, const void *heap_anchor) {
    std::vector<uint8_t> bytes(n);
    const uint32_t got = n ? dbstr_read_full(in, bytes.data(), n) : 0;
    // When the stream ends early the bytes that did arrive are stored all the same, and the answer
    // is false.
    return val_set_string_bytes(v, heap_anchor, bytes.data(), got, domain) && got == n;
}

bool val_set_from_file(a_value &v, a_value &name_value, const void *heap_anchor) {
    // The name points into the string of name_value and is used after v has been set to null, so
    // the two must be different values.
    const char *name = val_get_cstr(name_value);
    // Made null before anything can fail, so each early return leaves a null of domain 15.
    val_set_data(v, 0, 0, 15, true);
    if (name == nullptr) return false;
    // The right to read server files is asked before the name reaches the
    // file system.
    if (!perm_may_read_server_file(name)) return false;
    // Without O_NONBLOCK the open itself would wait on a pipe that has no writer, before fstat
    // could reject it. O_CLOEXEC keeps the descriptor out of programs the process starts.
    const int fd = open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    // Only a regular file: a pipe or device could block the worker forever.
    struct stat st;
    const size_t limit = dbstr_piece_limit();
    // The test is made on the open descriptor and not on the name, so it describes the very file
    // that is read. An oversized file is refused before any of it is loaded.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > limit) {
        close(fd);
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[400];
    bool failed = false;
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        // A signal can interrupt the read before any data arrives; that is no failure and the read
        // is repeated.
        if (got < 0 && errno == EINTR) continue;
        // The limit is tested again because the file can grow after fstat reported its size.
        if (got < 0 || bytes.size() + size_t(got) > limit) {
            failed = true;
            break;
        }
        if (got == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    close(fd);
    if (failed) return false;
    if (!val_set_string_bytes(v, heap_anchor, bytes.data(), bytes.size(), 15)) {
        val_set_data(v, 0, 0, 15, true);
        return false;
    }
    // An empty file leaves the vector without data, and a null data pointer makes the setter store
    // a null; the answer is then false.
    return !v.null;
}

double val_to_estimate(a_value &v, int flag) {
    if (v.null) return 0;
    const int d = v.domain;
    if (d >= 1 && d <= 8) {
        // Domain 8 is read as unsigned directly, because the exact getter refuses its upper half
        // and x would stay 0.
        if (d == 8) return double(u64_of(v));
        int64_t x = 0;
        val_get_int64_exact(v, &x);
        return double(x);
    }
    if (d == 9 || d == 10) return dec_to_double(decimal_of(v));
    if (d == 11 || d == 12) return val_get_real(v);
    // In seconds, with the part below a second dropped: minute 2 with 30500000 microseconds gives
    // 150.
    if (d == 25 || d == 27) return double(uint32_t(v.word0)) * 60 + double(v.word1 / 1000000u);
    // In days, rounded to the nearest: 2160 minutes are 1.5 days and give 2.
    if (d == 26) return floor(double(uint32_t(v.word0)) / 1440 + 0.5);
    if ((d >= 13 && d <= 24) || (d >= 31 && d <= 33)) {
        // The first 7 bytes (trailing blanks dropped under blank padding)
        // placed by the database collation's estimate.
        const uint32_t len = val_string_length(v);
        const uint8_t *p = val_get_bytes(v);
        if (p == nullptr) return 0;
        size_t n = len < 7 ? len : 7;
        const a_value_collations &k = val_current_collations();
        // Blanks are dropped from the 7-byte prefix only. For 'ab', five blanks and 'xyz' the
        // prefix ends in blanks and shrinks to 2 bytes, although the whole string has none at its
        // end.
        if (k.blank_padding) n = text_length_without_trailing_blanks(p, n);
        return k.database->SortValue(p, n, flag, 7);
    }
    return 0;
}
