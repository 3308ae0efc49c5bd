// The math family's callbacks (see math_builtins.h). Every row but rand's
// takes no NULL argument, so a callback sees values only; it writes the
// result as a value of the frame's result domain or leaves it NULL.
#include "engine/builtins/math_builtins.h"

#include <errno.h>
#include <math.h>
#include <string.h>

#include <optional>

#include "engine/build/dfe_operator_callbacks.h"
#include "engine/build/option_snapshot.h"
#include "engine/builtins/builtin_value_io.h"
#include "engine/builtins/double_round.h"
#include "engine/machine/dfm_agg_hooks.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/machine/dfm_value_errors.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/values/decimal.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "utils/streams/bit_runs.h"

// ---- shared routines ----

double rand_next(int32_t *state) {
    // This is the Park-Miller generator, next = 16807 * x mod 2147483647. The exclusive OR lets a
    // state of 0 work, since a plain 0 would only ever produce 0; the same mask is applied again
    // when the state is stored. State 0 gives x = 123459876, then 520932930, and returns about
    // 0.2426.
    int32_t x = *state ^ 123459876;
    // Schrage's split computes the product without leaving 32 bits: 2147483647 = 16807 * 127773 +
    // 2836, so neither partial product overflows an int32_t. The difference can be negative, and
    // the next line adds the modulus back.
    x = 16807 * (x % 127773) - 2836 * (x / 127773);
    if (x < 0) x += 2147483647;
    double r = double(x) * (1.0 / 2147483647.0);
    // The two bounds keep the result strictly between 0 and 1, so a caller may scale it without
    // ever meeting either end.
    if (r < 1.2e-7) r = 1.2e-7;
    if (r > 0.99999988) r = 0.99999988;
    *state = x ^ 123459876;
    return r;
}

namespace {

// The shared exit for computed doubles: a reported failure, a NaN or an infinity becomes NULL. The
// domain is set again after the release so that the NULL is still typed as domain 12.
void set_double_or_null(a_value &result, double r, bool failed) {
    if (failed || isnan(r) || !isfinite(r)) {
        val_release_to_null(result);
        result.domain = 12;
        return;
    }
    val_set_real(result, 12, r);
}

}  // namespace

// Library functions set errno on failure but do not clear it on success, so it is zeroed first;
// otherwise an older error would turn a good result into NULL. It is zeroed again afterwards so
// that a failure here does not leak to later code. sqrt(-1) reports EDOM and exp(1000) ERANGE, and
// both end as NULL.
void math_apply1(a_value &result, double x, double (*f)(double)) {
    errno = 0;
    const double r = f(x);
    const bool failed = errno != 0;
    errno = 0;
    set_double_or_null(result, r, failed);
}

// Same errno protocol as math_apply1. `f` may also set errno itself to ask for NULL, as
// atan2_checked does; the value it returns is then ignored.
void math_apply2(a_value &result, double x, double y, double (*f)(double, double)) {
    errno = 0;
    const double r = f(x, y);
    const bool failed = errno != 0;
    errno = 0;
    set_double_or_null(result, r, failed);
}

namespace {

// ---- frame access ----

a_value &arg(dfm_CallFrame *f, uint32_t i) { return *f->GetArg(i); }
double dbl(dfm_CallFrame *f, uint32_t i) { return val_get_real(arg(f, i)); }
int64_t whole(dfm_CallFrame *f, uint32_t i) { return val_get_int64(arg(f, i)); }
const a_option_snapshot *options_of(dfm_CallFrame *f) {
    return f->eval_context != nullptr ? f->eval_context->options : nullptr;
}
// The digit count decimal arithmetic is sized by: option precision.
int digits_option(dfm_CallFrame *f) {
    // Clamped to 1 through 127, so callers can use it directly as a working precision for the
    // decimal routines.
    int p = int(blt_option(f, OPTSNAP_PRECISION, 30));
    if (p < 1) p = 1;
    if (p > 127) p = 127;
    return p;
}
// The pointer leads into the argument's own buffer, so callers treat it as read-only and copy to a
// DecBuf before changing anything. Byte 0 counts the digit bytes, the whole value takes that count
// plus 2 bytes, and a count of 0 means zero.
const uint8_t *dec_arg(dfm_CallFrame *f, uint32_t i) {
    return reinterpret_cast<a_numeric_buffer *>(arg(f, i).word0)->payload;
}
void set_int(dfm_CallFrame *f, int64_t x, int domain) {
    // The 64-bit value is split into low and high words; -1 gives 0xFFFFFFFF in both.
    val_set_integer(f->result, uint32_t(x), uint32_t(uint64_t(x) >> 32), domain);
}
// Copies the digits into a new buffer from the frame's heap, so `d` may point at a local DecBuf.
// Domain 9 stands in when the frame names no result domain.
void set_dec(dfm_CallFrame *f, const uint8_t *d) {
    a_numeric_buffer *b = eval_new_numeric_buffer(blt_heap(f), d[0] + 2);
    memcpy(b->payload, d, size_t(d[0]) + 2);
    val_set_buffer(f->result, b, blt_result_domain(f) != 0 ? blt_result_domain(f) : 9, f->result_domain.length);
}
void set_null(dfm_CallFrame *f) { f->SetResultNull(); }

// A buffer for any packed decimal: 255 digit bytes and the two head bytes.
struct DecBuf {
    uint8_t b[DEC_MAX_BYTES + 2 + 6];
};

// Where the sine is 0 the cotangent has no value, so errno is set and math_apply1 turns the result
// into NULL; the 0 returned is never seen.
double cot(double x) {
    const double s = sin(x);
    if (s != 0) return cos(x) / s;
    errno = EDOM;
    return 0;
}
// Two zeros give no angle. The C library may answer 0 for them without an error, so the case is
// caught here and becomes NULL through math_apply2.
double atan2_checked(double y, double x) {
    if (y == 0 && x == 0) {
        errno = EDOM;
        return 0;
    }
    return atan2(y, x);
}

// x / 10^k, rounded (or truncated) to a whole number, times 10^k: rounding
// to tens, hundreds, ...
void dec_round_negative_digits(uint8_t *x, int k, int precision, bool round, int digits) {
    // Holds the text of 10^k, a 1 and up to 130 zeros, 131 characters at most; the cap on k below
    // keeps the loop inside the array.
    char text[140];
    text[0] = '1';
    if (k > 130) k = 130;
    for (int i = 0; i < k; ++i) text[1 + i] = '0';
    DecBuf t, q;
    size_t used = 0;
    // If the power of ten cannot be built at this precision, the result is zero.
    if (!dec_from_text_digits(text, size_t(k) + 1, t.b, digits + k, &used)) {
        dec_set_zero(x);
        return;
    }
    // With x = 1267 and k = 2 the quotient is 12.67; rounding gives 13 and then 1300, truncating
    // gives 12 and then 1200. The k extra working digits make room for the places that the
    // division moves behind the point.
    dec_div_digits(q.b, x, t.b, digits + k);
    if (round)
        dec_round_digits(q.b, precision, 0, digits + k);
    else
        dec_truncate_digits(q.b, precision, 0, digits + k);
    dec_mul_digits(x, q.b, t.b, digits + k);
}

}  // namespace

// ---- one- and two-argument double functions ----

#define MATH_APPLY1(name, fn)                               \
    int name(dfm_CallFrame *f) {                            \
        math_apply1(f->result, dbl(f, 0), fn);              \
        return 1;                                           \
    }
// Arguments outside a function's range, such as acos(2) or log(0), come back as NULL through
// math_apply1. `cot` is the checked function above; the rest are the C library's.
MATH_APPLY1(fcn_acos, ::acos)
MATH_APPLY1(fcn_asin, ::asin)
MATH_APPLY1(fcn_atan, ::atan)
MATH_APPLY1(fcn_ceiling, ::ceil)
MATH_APPLY1(fcn_cos, ::cos)
MATH_APPLY1(fcn_cot, cot)
MATH_APPLY1(fcn_exp, ::exp)
MATH_APPLY1(fcn_floor, ::floor)
MATH_APPLY1(fcn_log, ::log)
MATH_APPLY1(fcn_log10, ::log10)
MATH_APPLY1(fcn_sin, ::sin)
MATH_APPLY1(fcn_sqrt, ::sqrt)
MATH_APPLY1(fcn_tan, ::tan)
#undef MATH_APPLY1

int fcn_atan2(dfm_CallFrame *f) {
    // The first argument is y and the second x, the C library's order.
    math_apply2(f->result, dbl(f, 0), dbl(f, 1), atan2_checked);
    return 1;
}
int fcn_power(dfm_CallFrame *f) {
    // A negative base with a fractional exponent is a domain error in the library, so pow(-8, 0.5)
    // gives NULL.
    math_apply2(f->result, dbl(f, 0), dbl(f, 1), ::pow);
    return 1;
}

int fcn_pi(dfm_CallFrame *f) {
    val_set_real(f->result, 12, 3.141592653589793);
    return 1;
}
int fcn_degrees(dfm_CallFrame *f) {
    // The volatile makes the product a stored double before the division, so the compiler cannot
    // merge the two steps or carry extra precision across them, which could change the last digit.
    // A product that overflows to infinity ends as NULL.
    const volatile double t = dbl(f, 0) * 180.0;
    set_double_or_null(f->result, t / 3.141592653589793, false);
    return 1;
}
int fcn_radians(dfm_CallFrame *f) {
    // Divides first, with the quotient stored for the same reason as in fcn_degrees; this order
    // cannot overflow on the way.
    const volatile double t = dbl(f, 0) / 180.0;
    set_double_or_null(f->result, t * 3.141592653589793, false);
    return 1;
}

// ---- sign and abs ----

int fcn_sign_double(dfm_CallFrame *f) {
    const double x = dbl(f, 0);
    set_int(f, x == 0 ? 0 : x > 0 ? 1 : -1, 3);
    return 1;
}
int fcn_sign_int(dfm_CallFrame *f) {
    const int64_t x = whole(f, 0);
    set_int(f, x == 0 ? 0 : x > 0 ? 1 : -1, 3);
    return 1;
}
int fcn_sign_numeric(dfm_CallFrame *f) {
    const uint8_t *d = dec_arg(f, 0);
    // The sign is tested first; a value that is not negative is positive exactly when it has digit
    // bytes.
    set_int(f, dec_is_negative(d) ? -1 : d[0] != 0 ? 1 : 0, 3);
    return 1;
}

int fcn_abs_smallint(dfm_CallFrame *f) {
    // Widened to 32 bits before negating, so -32768 becomes 32768 instead of wrapping.
    const int32_t x = int16_t(uint16_t(arg(f, 0).word0));
    set_int(f, x < 0 ? -x : x, 4);
    return 1;
}
int fcn_abs_int(dfm_CallFrame *f) {
    // Negated in 64 bits: the smallest int, -2147483648, becomes 2147483648, which does not fit a
    // signed int. The result domain is therefore 6, the unsigned one, not 5.
    const int64_t x = int32_t(uint32_t(arg(f, 0).word0));
    set_int(f, x < 0 ? -x : x, 6);
    return 1;
}
int fcn_abs_float(dfm_CallFrame *f) {
    // A float lives as its raw bits in the low word; memcpy moves it in and out without converting
    // the number.
    uint32_t bits = uint32_t(arg(f, 0).word0);
    float x;
    memcpy(&x, &bits, 4);
    if (x < 0) x = -x;
    memcpy(&bits, &x, 4);
    val_set_data(f->result, bits, 0, 11, false);
    return 1;
}
int fcn_abs_double(dfm_CallFrame *f) {
    double x = dbl(f, 0);
    if (x < 0) x = -x;
    val_set_real(f->result, 12, x);
    return 1;
}
int fcn_abs_numeric(dfm_CallFrame *f) {
    const uint8_t *d = dec_arg(f, 0);
    // The sign is changed in a local copy, leaving the argument's buffer as it was.
    DecBuf c;
    if (dec_is_negative(d))
        dec_negate(c.b, d);
    else
        memcpy(c.b, d, size_t(d[0]) + 2);
    set_dec(f, c.b);
    return 1;
}

// ---- rounding ----

int fcn_round_double(dfm_CallFrame *f) {
    set_double_or_null(f->result, double_round_digits(dbl(f, 0), int(whole(f, 1)), true), false);
    return 1;
}
int fcn_truncate_double(dfm_CallFrame *f) {
    set_double_or_null(f->result, double_round_digits(dbl(f, 0), int(whole(f, 1)), false), false);
    return 1;
}

// Three cases by digit count d against the result's scale s: negative d rounds left of the point,
// d below s rounds at d places, and d at or above s leaves the value alone. For a result of
// precision 5 and scale 2, 123.47 becomes 123.5 with d = 1, 100 with d = -2, and 0 with d = -5,
// where no digit position is left.
int fcn_round_numeric(dfm_CallFrame *f) {
    const uint8_t *x = dec_arg(f, 0);
    const int64_t d = whole(f, 1);
    const int p = f->result_domain.precision(), s = f->result_domain.scale(), P = digits_option(f);
    DecBuf c;
    memcpy(c.b, x, size_t(x[0]) + 2);
    if (d < 0) {
        if (int64_t(p) > -d)
            dec_round_negative_digits(c.b, int(-d), p, true, P > p ? P : p);
        else
            dec_set_zero(c.b);
    } else if (d < s) {
        dec_round_digits(c.b, p, int(d), P > p ? P : p);
    }
    // Rounding can carry into a new digit, as 999.96 to 1000.0, so a copy is brought to the
    // result's precision and scale to see whether it fits. The copy is then dropped; the value
    // stored is `c`.
    DecBuf check;
    memcpy(check.b, c.b, size_t(c.b[0]) + 2);
    dec_round_digits(check.b, p, s, P > p ? P : p);
    if (dec_is_invalid(check.b) || dec_is_invalid(c.b)) {
        f->ConversionFailed();
        return 1;
    }
    set_dec(f, c.b);
    return 1;
}

// Follows fcn_round_numeric but drops digits instead of rounding, and an invalid result becomes
// NULL without a conversion error being raised. A digit count of 127 or more leaves the value
// unchanged.
int fcn_truncate_numeric(dfm_CallFrame *f) {
    const uint8_t *x = dec_arg(f, 0);
    const int64_t d = whole(f, 1);
    const int p = f->result_domain.precision(), s = f->result_domain.scale(), P = digits_option(f);
    DecBuf c;
    memcpy(c.b, x, size_t(x[0]) + 2);
    if (d < 0) {
        if (int64_t(p) > -d)
            dec_round_negative_digits(c.b, int(-d), p, false, P > p ? P : p);
        else
            dec_set_zero(c.b);
    } else if (d < 127) {
        // When more places are asked for than the scale has, the precision grows by the difference
        // so that the whole digits keep their room: precision 5, scale 2 and d = 4 give keep = 7.
        const int keep = d > s ? p + int(d - s) : p;
        dec_truncate_digits(c.b, keep, int(d), P > keep ? P : keep);
    }
    if (dec_is_invalid(c.b)) {
        set_null(f);
        return 1;
    }
    set_dec(f, c.b);
    return 1;
}

// ---- remainder and mod ----

int fcn_rem_smallint(dfm_CallFrame *f) {
    // Both operands are widened to 32 bits, so -32768 by -1 is an ordinary division with remainder
    // 0. The remainder takes the dividend's sign: -7 by 3 gives -1.
    const int32_t a = int16_t(uint16_t(arg(f, 0).word0)), b = int16_t(uint16_t(arg(f, 1).word0));
    if (b == 0) {
        // The options are passed on so that the handler can decide how to report the division; the
        // result is NULL in either case if control returns here.
        dfm_on_divide_by_zero(options_of(f));
        set_null(f);
        return 1;
    }
    set_int(f, a % b, 3);
    return 1;
}
int fcn_rem_int(dfm_CallFrame *f) {
    const int32_t a = int32_t(uint32_t(arg(f, 0).word0)), b = int32_t(uint32_t(arg(f, 1).word0));
    if (b == 0) {
        dfm_on_divide_by_zero(options_of(f));
        set_null(f);
        return 1;
    }
    // The smallest int by -1 divides out exactly: remainder 0, where the
    // machine's division would trap.
    set_int(f, b == -1 ? 0 : a % b, 5);
    return 1;
}
int fcn_rem_numeric(dfm_CallFrame *f) {
    const uint8_t *x = dec_arg(f, 0), *y = dec_arg(f, 1);
    // A divisor without digit bytes is zero and has to be caught before the division.
    if (y[0] == 0) {
        set_null(f);
        return 1;
    }
    // The working precision is the option's, raised to the larger operand precision so that
    // neither operand loses digits; a frame without an owner uses the full 127.
    int D = digits_option(f);
    if (f->owner != nullptr) {
        const int p1 = arg(f, 0).prec_scale & 0xFF, p2 = arg(f, 1).prec_scale & 0xFF;
        if (p1 > D) D = p1;
        if (p2 > D) D = p2;
    } else {
        D = 127;
    }
    DecBuf q, qy, r;
    // The remainder is x - trunc(x / y) * y. For 7.5 and 2 the quotient 3.75 is cut to 3, the
    // product is 6 and the remainder 1.5; for -7.5 it is -1.5, because truncation goes toward
    // zero.
    dec_div_digits(q.b, x, y, D);
    dec_truncate_digits(q.b, D, 0, D);
    dec_mul_digits(qy.b, q.b, y, D);
    dec_sub_digits(r.b, x, qy.b, D);
    dec_round_digits(r.b, f->result_domain.precision(), f->result_domain.scale(), D);
    if (dec_is_invalid(r.b)) {
        f->ConversionFailed();
        return 1;
    }
    set_dec(f, r.b);
    return 1;
}

// ---- rand ----

int fcn_rand(dfm_CallFrame *f) {
    // The generator's state belongs to the connection, so each connection has its own sequence;
    // calls without one share a state per thread.
    Connection *c = blt_current_connection(f);
    static thread_local int32_t no_connection = 0;
    int32_t *state = c != nullptr ? &c->random_state : &no_connection;
    // A seed replaces the state before the draw, so the same seed returns the same number and
    // later calls without a seed continue from it. A NULL seed is ignored, which is why the null
    // flag is tested before the value is read.
    if (f->ArgCount() >= 1 && !arg(f, 0).null) *state = int32_t(whole(f, 0));
    val_set_real(f->result, 12, rand_next(state));
    return 1;
}

// ---- bit strings ----

namespace {

// A bit string's words one at a time, in stored form; no string reads as
// the empty bit string.
class BitSource {
public:
    // The order matters: the 4-byte bit count at the head is read from the same stream the run
    // reader uses, so it must be consumed before Start, which also needs the word count derived
    // from it. A head shorter than 4 bytes leaves the count at 0.
    explicit BitSource(a_string *s) {
        if (s == nullptr) return;
        reader_.emplace(s);
        runs_.emplace(reader_->get());
        uint8_t b[4] = {0, 0, 0, 0};
        if (dbstr_read_full(reader_->get(), b, 4) == 4) memcpy(&bits_, b, 4);
        runs_->Start(words());
    }
    uint32_t bits() const { return bits_; }
    // The sum is taken in 64 bits because a count near the 32-bit limit would wrap when 31 is
    // added. 33 bits need 2 words.
    uint32_t words() const { return uint32_t((uint64_t(bits_) + 31) / 32); }
    uint32_t Next() { return runs_ ? runs_->NextWord() : 0; }
    uint32_t Skip(uint32_t n) { return runs_ ? runs_->SkipWords(n) : n; }

private:
    // Declared before runs_, which reads from its stream, so that it is built first and destroyed
    // last.
    std::optional<DbStringReader> reader_;
    std::optional<BitRunReader> runs_;
    uint32_t bits_ = 0;
};

// Stored form <-> the number whose bit 31 is the word's first bit.
uint32_t to_msb(uint32_t w) { return __builtin_bswap32(w); }
// Swapping bytes is its own inverse, so both directions are the same operation; the two names show
// which form a value is in.
uint32_t from_msb(uint32_t w) { return __builtin_bswap32(w); }

// The last word's bits past the length cleared (stored form).
uint32_t clear_pad(uint32_t w, uint32_t index, uint32_t bits) {
    // For a 40-bit string, word 1 starts at bit 32 and keeps 8 bits: the mask is 0xFF000000 in
    // number form, which is the word's first stored byte.
    const uint64_t first = uint64_t(index) * 32;
    if (first + 32 <= bits) return w;
    const uint32_t keep = bits > first ? uint32_t(bits - first) : 0;
    // Zero kept bits are handled apart because shifting a 32-bit value by 32 is undefined in C++.
    const uint32_t mask = keep == 0 ? 0 : uint32_t(0xFFFFFFFFu << (32 - keep));
    return from_msb(to_msb(w) & mask);
}

// Writes the bit count low byte first, the head that BitSource and bitstr_length read back. It
// must go out before any word.
void put_count(UTBufferedOStream *out, uint32_t bits) {
    const uint8_t head[4] = {uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24)};
    out->Write(head, 4);
}

}  // namespace

// Reads only the head, so the cost does not depend on the string's size. No string, or one too
// short for a head, has length 0.
uint32_t bitstr_length(a_string *s) {
    uint8_t b[4] = {0, 0, 0, 0};
    if (s == nullptr || dbstr_read(s, 0, b, 4) < 4) return 0;
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// The last word is masked before counting so that stray bits past the length are not counted.
uint32_t bitstr_count_ones(a_string *s) {
    BitSource in(s);
    uint32_t n = 0;
    for (uint32_t i = 0, words = in.words(); i < words; ++i) n += uint32_t(__builtin_popcount(clear_pad(in.Next(), i, in.bits())));
    return n;
}

// The result is as long as the longer operand, with the shorter one extended by zero bits. An
// 8-bit string combined with a 40-bit one gives 40 bits; under AND, all bits after the eighth are
// 0.
bool bitstr_combine(UTBufferedOStream *out, a_string *a, a_string *b, a_bitstr_op op) {
    BitSource x(a), y(b);
    const uint32_t bits = x.bits() > y.bits() ? x.bits() : y.bits();
    put_count(out, bits);
    BitRunWriter w(out);
    const uint32_t words = uint32_t((uint64_t(bits) + 31) / 32);
    for (uint32_t i = 0; i < words; ++i) {
        const uint32_t u = i < x.words() ? clear_pad(x.Next(), i, x.bits()) : 0;
        const uint32_t v = i < y.words() ? clear_pad(y.Next(), i, y.bits()) : 0;
        const uint32_t r = op == BITSTR_AND ? (u & v) : op == BITSTR_OR ? (u | v) : (u ^ v);
        w.PutWord(r);
    }
    w.Flush();
    return true;
}

bool bitstr_not(UTBufferedOStream *out, a_string *a) {
    BitSource x(a);
    put_count(out, x.bits());
    BitRunWriter w(out);
    // The mask is applied after the complement, because inverting turns zero padding into ones.
    for (uint32_t i = 0, words = x.words(); i < words; ++i) w.PutWord(clear_pad(~x.Next(), i, x.bits()));
    w.Flush();
    return true;
}

// Positions count from 1, and 0 is taken as 1. The result grows to reach the position, with zeros
// in the gap: setting bit 40 of a 4-bit string gives 40 bits, with target word 1 and bit 39 % 32 =
// 7 from that word's front. Clearing a bit past the end extends the string in the same way.
bool bitstr_set_bit(UTBufferedOStream *out, a_string *source, uint32_t position, bool value) {
    if (position == 0) position = 1;
    const uint32_t m = position - 1, target = m / 32;
    const uint32_t mask = from_msb(1u << (31 - m % 32));
    BitSource x(source);
    const uint32_t bits = x.bits() > position ? x.bits() : position;
    put_count(out, bits);
    BitRunWriter w(out);
    const uint32_t words = uint32_t((uint64_t(bits) + 31) / 32);
    for (uint32_t i = 0; i < words; ++i) {
        uint32_t u = i < x.words() ? clear_pad(x.Next(), i, x.bits()) : 0;
        if (i == target) u = value ? (u | mask) : (u & ~mask);
        w.PutWord(u);
    }
    w.Flush();
    return true;
}

namespace {

// Runs `fill` on a temporary output and makes that the frame's result. The callback is a plain
// function pointer, so its inputs travel through `context`; it is called before this returns, so
// callers can pass the address of a local.
int bit_result(dfm_CallFrame *f, bool (*fill)(UTBufferedOStream *, void *), void *context) {
    BltTempOutput out(f, 16);
    if (!out.ok()) return 1;
    fill(out.get(), context);
    return out.Finish(f);
}

}  // namespace

int fcn_count_set_bits(dfm_CallFrame *f) {
    set_int(f, bitstr_count_ones(blt_arg_string(f, 0)), 6);
    return 1;
}

int fcn_get_bit(dfm_CallFrame *f) {
    const uint32_t n = uint32_t(whole(f, 1));
    // The position is narrowed to 32 bits and then checked as signed, so a negative one raises an
    // error and gives NULL.
    if (int32_t(n) < 0) {
        f->RaiseBadArgument("get_bit", 1);
        set_null(f);
        return 1;
    }
    const uint32_t m = n > 0 ? n - 1 : 0;
    BitSource x(blt_arg_string(f, 0));
    uint32_t bit = 0;
    // A position past the end reads as 0. Position 34 gives m = 33: one word is skipped and the
    // next is shifted right by 30, leaving its second bit.
    if (m < x.bits()) {
        x.Skip(m / 32);
        bit = (to_msb(x.Next()) >> (31 - m % 32)) & 1;
    }
    set_int(f, bit, 1);
    return 1;
}

int fcn_set_bit(dfm_CallFrame *f) {
    const uint32_t n_args = f->ArgCount();
    // One argument is a position alone, starting from an empty string; with two or more the source
    // comes first. Without a third argument the bit is set to 1.
    const bool has_source = n_args >= 2;
    const uint32_t position = uint32_t(whole(f, has_source ? 1 : 0));
    if (int32_t(position) < 0) {
        f->RaiseBadArgument("set_bit", has_source ? 1 : 0);
        // After the error the result is an empty output, not NULL as in fcn_get_bit.
        BltTempOutput out(f, 0);
        return out.Finish(f);
    }
    struct Context {
        a_string *source;
        uint32_t position;
        bool value;
    } c{has_source ? blt_arg_string(f, 0) : nullptr, position, n_args < 3 || whole(f, 2) != 0};
    return bit_result(
        f,
        [](UTBufferedOStream *out, void *p) {
            auto *k = static_cast<Context *>(p);
            return bitstr_set_bit(out, k->source, k->position, k->value);
        },
        &c);
}

// ---- the bitwise operators ----

namespace {

// An integer operand's bits: 64-bit classes as they are stored (an
// unsigned bigint past the signed range too), 32-bit ones widened by their
// sign.
uint64_t integer_bits(dfm_CallFrame *f, uint32_t i) {
    const a_value &v = arg(f, i);
    switch (val_class_of_domain(v.domain)) {
    case 7:
    case 8: return uint64_t(uint32_t(v.word1)) << 32 | uint32_t(v.word0);
    // Zero-extended, unlike class 5: 4294967295 fills only the low 32 bits, while an int of -1
    // fills all 64. This matters when the other operand is 64 bits wide.
    case 6: return uint32_t(v.word0);
    case 5: return uint64_t(int64_t(int32_t(uint32_t(v.word0))));
    default: return uint64_t(whole(f, i));
    }
}

bool bit_string_result(dfm_CallFrame *f) {
    const int d = blt_result_domain(f);
    return d == 31 || d == 32;
}

// AND, OR and exclusive OR of two integers in the row's width (int and
// unsigned int 32 bits, bigint and unsigned bigint 64), or of two bit
// strings word by word.
int bitwise_pair(dfm_CallFrame *f, a_bitstr_op op) {
    // The result domain, not the arguments' own classes, chooses between the bit-string path and
    // the integer one.
    if (bit_string_result(f)) {
        struct Context {
            a_string *a, *b;
            a_bitstr_op op;
        } c{blt_arg_string(f, 0), blt_arg_string(f, 1), op};
        return bit_result(
            f,
            [](UTBufferedOStream *out, void *p) {
                auto *k = static_cast<Context *>(p);
                return bitstr_combine(out, k->a, k->b, k->op);
            },
            &c);
    }
    const uint64_t a = integer_bits(f, 0), b = integer_bits(f, 1);
    uint64_t r = op == BITSTR_AND ? a & b : op == BITSTR_OR ? a | b : a ^ b;
    const int d = blt_result_domain(f);
    // The work is done in 64 bits, so a 32-bit result is narrowed here: domain 5 repeats its sign
    // in the high word and domain 6 clears it.
    if (d == 5) r = uint64_t(int64_t(int32_t(uint32_t(r))));
    if (d == 6) r = uint32_t(r);
    set_int(f, int64_t(r), d);
    return 1;
}

}  // namespace

int fcn_bit_and(dfm_CallFrame *f) { return bitwise_pair(f, BITSTR_AND); }
int fcn_bit_or(dfm_CallFrame *f) { return bitwise_pair(f, BITSTR_OR); }
int fcn_bit_xor(dfm_CallFrame *f) { return bitwise_pair(f, BITSTR_XOR); }
int fcn_bit_not(dfm_CallFrame *f) {
    if (bit_string_result(f)) {
        a_string *a = blt_arg_string(f, 0);
        // The string itself serves as the context, since it is the only input.
        return bit_result(
            f, [](UTBufferedOStream *out, void *p) { return bitstr_not(out, static_cast<a_string *>(p)); }, a);
    }
    // The complement also flips the high 32 bits, so the narrowing below is needed: for domain 6,
    // the complement of 0 becomes 4294967295 and not a 64-bit value of all ones.
    uint64_t r = ~integer_bits(f, 0);
    const int d = blt_result_domain(f);
    if (d == 5) r = uint64_t(int64_t(int32_t(uint32_t(r))));
    if (d == 6) r = uint32_t(r);
    set_int(f, int64_t(r), d);
    return 1;
}

// ---- what the bit-string aggregates ask of this family ----

namespace {

// Builds the combined string as a new temporary on `anchor`; null means that it could not be
// created. `op` must hold an a_bitstr_op value.
a_string *combine_hook(const void *anchor, a_string *a, a_string *b, int op) {
    DbTempString *t = dbstr_new_temp(anchor, 16, 1, nullptr, nullptr, false);
    if (t == nullptr) return nullptr;
    a_dbstr_stream_storage storage;
    IDbOStream *out = t->open_ostream(&storage, conn_current());
    if (out != nullptr) {
        bitstr_combine(out, a, b, a_bitstr_op(op));
        // The stream is opened with local storage, so it is ended by an explicit destructor call
        // rather than delete, and before the string is handed back.
        out->~IDbOStream();
    }
    return t;
}

// Returns a new string with the bit set and only reads `source`; a null source acts as an empty
// bit string. A negative position raises a bad-argument error under the caller's `name` and
// returns null.
a_string *set_bit_hook(const void *anchor, a_string *source, uint32_t position, const char *name) {
    if (int32_t(position) < 0) {
        a_value v;
        val_init(v);
        val_set_integer(v, position, 0, 6);
        dfm_raiseBadArgumentValue(nullptr, name, 0, v);
        return nullptr;
    }
    DbTempString *t = dbstr_new_temp(anchor, source != nullptr ? source->length : 12, 1, nullptr, nullptr, false);
    if (t == nullptr) return nullptr;
    a_dbstr_stream_storage storage;
    IDbOStream *out = t->open_ostream(&storage, conn_current());
    if (out != nullptr) {
        bitstr_set_bit(out, source, position, true);
        out->~IDbOStream();
    }
    return t;
}

}  // namespace

// Connects the bitwise operators and the bit-string aggregates to this family through function
// pointers, so both use the same word-by-word routines as the functions above.
void blt_install_math_hooks() {
    dfe_set_bitwise_callbacks(fcn_bit_and, fcn_bit_or, fcn_bit_xor, fcn_bit_not);
    dfm_aggHooks.bitCombine = combine_hook;
    dfm_aggHooks.bitSet = set_bit_hook;
}
