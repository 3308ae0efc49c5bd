// The evaluation kernels by operation code. Integers travel in the data
// words (32-bit values in word 0, 64-bit values low word first), floats in
// word 0, doubles in both words, decimals as counted buffers in word 0.
#include "engine/build/dfe_eval_kernels.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "engine/build/option_snapshot.h"
#include "engine/expr/dtype.h"
#include "engine/machine/dfm_string_shape.h"
#include "engine/request/request_error.h"
#include "engine/values/decimal.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "engine/values/value_text.h"
#include "utils/messages/err_assertion.h"

namespace {

// Carries out single scalar operations by code: arithmetic, conversions, truth steps and string
// fitting. dfe_kernel_run prepares the result value, calls the table's kernel and stores the two
// words it returns unless the kernel set the null flag; dfe_kernel_run_truth instead carries
// three-valued truth in the context from step to step. Kernels report through the shared context,
// where result_null and failed are separate signals. dfe_eval_context_init has to run first, and
// since the run functions do not clear failed, a context that has failed keeps answering failure
// until it is initialized again.
typedef dfe_kernel_words W;
typedef dfe_eval_context Ctx;

constexpr size_t kOperandText = 40;

// The 32-bit value is zero-extended into the pointer-wide word 0, so a negative int leaves the
// upper half clear.
W words(uint32_t w0, uint32_t w1 = 0) { return W{uintptr_t(w0), w1}; }
// For example 0x100000002 becomes word 0 = 2 and word 1 = 1; u64 puts the halves together again.
W words64(uint64_t v) { return W{uintptr_t(uint32_t(v)), uint32_t(v >> 32)}; }
// The flag is what makes the result NULL; dfe_kernel_run ignores the returned words once it is
// set.
W null_result(Ctx *c) {
    *c->result_null = 1;
    return words(0);
}
// Sets both signals: the result is NULL and the run function answers false. It raises no error, so
// callers that want one raise it beforehand.
W fail_null(Ctx *c) {
    c->failed = 1;
    return null_result(c);
}

// Keeps the low 32 bits only, because word 0 is as wide as a pointer.
uint32_t u32(const a_value &v) { return uint32_t(v.word0); }
int32_t i32(const a_value &v) { return int32_t(uint32_t(v.word0)); }
uint64_t u64(const a_value &v) { return (uint64_t(v.word1) << 32) | uint32_t(v.word0); }
int64_t i64(const a_value &v) { return int64_t(u64(v)); }
// Copies the bits with memcpy, since reading an integer through a float pointer would break the
// aliasing rules.
float f32(const a_value &v) {
    const uint32_t b = u32(v);
    float f;
    memcpy(&f, &b, 4);
    return f;
}
double f64(const a_value &v) {
    const uint64_t b = u64(v);
    double d;
    memcpy(&d, &b, 8);
    return d;
}
W of_float(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    return words(b);
}
W of_double(double d) {
    uint64_t b;
    memcpy(&b, &d, 8);
    return words64(b);
}
const uint8_t *dec(const a_value &v) { return reinterpret_cast<const a_numeric_buffer *>(v.word0)->payload; }

// The value's text cut to 40 characters.
void operand_text(const a_value &v, char *out) { val_format_text(v, out, kOperandText + 1, val_default_print_options()); }

// Overflow of an operation: 632 with "a op b" (or "op a" for one operand).
W overflow(Ctx *c, const a_value *a, const char *op, const a_value *b) {
    // With both operands cut to 40 characters and a one-character operator the text needs at most
    // 40 + 3 + 40 + 1 = 84 bytes, which the 88 of the buffer hold.
    char ta[kOperandText + 1], tb[kOperandText + 1], text[2 * kOperandText + 8];
    operand_text(*a, ta);
    if (b != nullptr) {
        operand_text(*b, tb);
        snprintf(text, sizeof text, "%s %s %s", ta, op, tb);
    } else {
        snprintf(text, sizeof text, "%s%s", op, ta);
    }
    err_raise(DFE_ERR_OVERFLOW, text);
    return fail_null(c);
}

// Out-of-range conversion: NULL, or 632 with the value's text when asked.
W out_of_range(Ctx *c, const a_value &v, uint32_t aux) {
    // Without DFE_CONV_RAISE no error is raised here, yet the context is still marked failed, so
    // the caller sees a NULL result together with a false return.
    if ((aux & DFE_CONV_RAISE) != 0) {
        char t[kOperandText + 1];
        operand_text(v, t);
        err_raise(DFE_ERR_OVERFLOW, t);
    }
    return fail_null(c);
}

bool divide_by_zero_is_error(const Ctx *c) {
    // A context without an option snapshot behaves as if the option were on.
    return c->options == nullptr || optsnap_int_value(c->options, OPTSNAP_DIVIDE_BY_ZERO_ERROR) != 0;
}
// Division by zero: failed; 493 and zero when the option is on, else NULL.
W divide_by_zero(Ctx *c) {
    c->failed = 1;
    if (divide_by_zero_is_error(c)) {
        err_raise(DFE_ERR_DIVIDE_BY_ZERO);
        // The null flag stays clear here, so dfe_kernel_run stores a zero value and still answers
        // false.
        return words(0);
    }
    return null_result(c);
}

// --- identity, wrapping and checked integer arithmetic ---------------------
W k_identity(const a_value *a, Ctx *, uint32_t, const void *) {
    uintptr_t w0 = 0;
    uint32_t w1 = 0;
    bool is_null = false;
    // The words are obtained through val_share_data rather than read directly because the result
    // is a value of its own, which dfe_kernel_run releases separately from the argument.
    val_share_data(a[0], &w0, &w1, &is_null);
    return W{w0, w1};
}
// Unsigned arithmetic gives a defined wrap where signed overflow would be undefined, and the low
// 32 bits are the same for both: 2147483647 + 1 reads back as -2147483648.
W k_add32(const a_value *a, Ctx *, uint32_t, const void *) { return words(u32(a[0]) + u32(a[1])); }
W k_sub32(const a_value *a, Ctx *, uint32_t, const void *) { return words(u32(a[0]) - u32(a[1])); }
W k_mul32(const a_value *a, Ctx *, uint32_t, const void *) { return words(u32(a[0]) * u32(a[1])); }

// The 64-bit and unsigned forms have no checked twin among the codes: they
// check while ansi_integer_overflow is on (632 with the operation's text,
// never a wrapped value that reads as a wrong result) and wrap while it is
// off, as the int codes do.
bool overflow_checked(const Ctx *c) {
    return c->options == nullptr || optsnap_int_value(c->options, OPTSNAP_ANSI_INTEGER_OVERFLOW) != 0;
}
template <typename T>
W of_integer(T r) {
    if constexpr (sizeof(T) == 4) return words(uint32_t(r));
    else return words64(uint64_t(r));
}
template <typename T>
T integer(const a_value &v) {
    if constexpr (sizeof(T) == 4) return T(u32(v));
    else return T(u64(v));
}
template <typename T>
W checked_add(const a_value *a, Ctx *c) {
    T r;
    // The builtin stores the wrapped sum in r even when it reports overflow, so with checking off
    // the code simply goes on to return it. For uint32_t, 4294967295 + 1 is an error when checked
    // and 0 when not.
    if (__builtin_add_overflow(integer<T>(a[0]), integer<T>(a[1]), &r) && overflow_checked(c))
        return overflow(c, &a[0], "+", &a[1]);
    return of_integer(r);
}
template <typename T>
W checked_sub(const a_value *a, Ctx *c) {
    T r;
    if (__builtin_sub_overflow(integer<T>(a[0]), integer<T>(a[1]), &r) && overflow_checked(c))
        return overflow(c, &a[0], "-", &a[1]);
    return of_integer(r);
}
template <typename T>
W checked_mul(const a_value *a, Ctx *c) {
    T r;
    if (__builtin_mul_overflow(integer<T>(a[0]), integer<T>(a[1]), &r) && overflow_checked(c))
        return overflow(c, &a[0], "*", &a[1]);
    return of_integer(r);
}
// The template type decides what counts as overflow: 3000000000 + 1000000000 fits uint32_t and
// passes, though the same words read as signed ints mean something else.
W k_addu32(const a_value *a, Ctx *c, uint32_t, const void *) { return checked_add<uint32_t>(a, c); }
W k_mulu32(const a_value *a, Ctx *c, uint32_t, const void *) { return checked_mul<uint32_t>(a, c); }
W k_add64(const a_value *a, Ctx *c, uint32_t, const void *) { return checked_add<int64_t>(a, c); }
W k_addu64(const a_value *a, Ctx *c, uint32_t, const void *) { return checked_add<uint64_t>(a, c); }
W k_sub64(const a_value *a, Ctx *c, uint32_t, const void *) { return checked_sub<int64_t>(a, c); }
W k_mul64(const a_value *a, Ctx *c, uint32_t, const void *) { return checked_mul<int64_t>(a, c); }
W k_mulu64(const a_value *a, Ctx *c, uint32_t, const void *) { return checked_mul<uint64_t>(a, c); }
W k_addf(const a_value *a, Ctx *, uint32_t, const void *) { return of_float(f32(a[0]) + f32(a[1])); }
W k_subf(const a_value *a, Ctx *, uint32_t, const void *) { return of_float(f32(a[0]) - f32(a[1])); }
W k_mulf(const a_value *a, Ctx *, uint32_t, const void *) { return of_float(f32(a[0]) * f32(a[1])); }
W k_addd(const a_value *a, Ctx *, uint32_t, const void *) { return of_double(f64(a[0]) + f64(a[1])); }
W k_subd(const a_value *a, Ctx *, uint32_t, const void *) { return of_double(f64(a[0]) - f64(a[1])); }
W k_muld(const a_value *a, Ctx *, uint32_t, const void *) { return of_double(f64(a[0]) * f64(a[1])); }

// The checked int forms do not consult the options: an overflow here is an error whatever
// ansi_integer_overflow says.
W k_cadd32(const a_value *a, Ctx *c, uint32_t, const void *) {
    int32_t r;
    if (__builtin_add_overflow(i32(a[0]), i32(a[1]), &r)) return overflow(c, &a[0], "+", &a[1]);
    return words(uint32_t(r));
}
W k_csub32(const a_value *a, Ctx *c, uint32_t, const void *) {
    int32_t r;
    if (__builtin_sub_overflow(i32(a[0]), i32(a[1]), &r)) return overflow(c, &a[0], "-", &a[1]);
    return words(uint32_t(r));
}
W k_cmul32(const a_value *a, Ctx *c, uint32_t, const void *) {
    int32_t r;
    if (__builtin_mul_overflow(i32(a[0]), i32(a[1]), &r)) return overflow(c, &a[0], "*", &a[1]);
    return words(uint32_t(r));
}

W k_div32(const a_value *a, Ctx *c, uint32_t, const void *) {
    const int32_t x = i32(a[0]), y = i32(a[1]);
    // The zero test has to come before the division, which is undefined for a zero divisor.
    if (y == 0) return divide_by_zero(c);
    // The one quotient that does not fit: -2147483648 / -1 would be 2147483648. The division
    // itself would be undefined, so it is caught first. Other quotients truncate toward zero, as
    // -7 / 2 gives -3.
    if (x == INT32_MIN && y == -1) return overflow(c, &a[0], "/", &a[1]);
    return words(uint32_t(x / y));
}
W k_divu32(const a_value *a, Ctx *c, uint32_t, const void *) {
    if (u32(a[1]) == 0) return divide_by_zero(c);
    return words(u32(a[0]) / u32(a[1]));
}
W k_div64(const a_value *a, Ctx *c, uint32_t, const void *) {
    const int64_t x = i64(a[0]), y = i64(a[1]);
    if (y == 0) return divide_by_zero(c);
    if (x == INT64_MIN && y == -1) return overflow(c, &a[0], "/", &a[1]);
    return words64(uint64_t(x / y));
}
W k_divu64(const a_value *a, Ctx *c, uint32_t, const void *) {
    if (u64(a[1]) == 0) return divide_by_zero(c);
    return words64(u64(a[0]) / u64(a[1]));
}
W k_divf(const a_value *a, Ctx *c, uint32_t, const void *) {
    // Negative zero compares equal to 0.0f and so counts as a zero divisor too; a NaN divisor does
    // not and goes through the division.
    if (f32(a[1]) == 0.0f) return divide_by_zero(c);
    return of_float(f32(a[0]) / f32(a[1]));
}
W k_divd(const a_value *a, Ctx *c, uint32_t, const void *) {
    if (f64(a[1]) == 0.0) return divide_by_zero(c);
    return of_double(f64(a[0]) / f64(a[1]));
}

W k_neg32(const a_value *a, Ctx *, uint32_t, const void *) { return words(0u - u32(a[0])); }
W k_neg64(const a_value *a, Ctx *c, uint32_t, const void *) {
    // The smallest value has no positive counterpart. With checking off the unsigned subtraction
    // below wraps it back to itself.
    if (i64(a[0]) == INT64_MIN && overflow_checked(c)) return overflow(c, &a[0], "-", nullptr);
    return words64(0ull - u64(a[0]));
}
W k_negf(const a_value *a, Ctx *, uint32_t, const void *) { return of_float(-f32(a[0])); }
W k_negd(const a_value *a, Ctx *, uint32_t, const void *) { return of_double(-f64(a[0])); }
W k_cneg32(const a_value *a, Ctx *c, uint32_t, const void *) {
    if (i32(a[0]) == INT32_MIN) return overflow(c, &a[0], "-", nullptr);
    return words(0u - u32(a[0]));
}

// --- decimals --------------------------------------------------------------
// A new counted buffer for a result of p digits (p / 2 + 3 bytes), with room
// for `extra` more payload bytes.
a_numeric_buffer *new_decimal(Ctx *c, int p, int extra = 0) {
    return eval_new_numeric_buffer(c->value_heap, dec_buffer_size(dec_bytes_for_digits(p)) + 1 + extra);
}
W of_decimal(a_numeric_buffer *b) { return W{reinterpret_cast<uintptr_t>(b), 0}; }
// The low byte of the auxiliary word is the precision and the next byte the scale: 0x0212 means
// precision 18, scale 2. A precision of 0 is taken as 1.
int aux_precision(uint32_t aux) {
    const int p = int(aux & 0xFF);
    return p > 0 ? p : 1;
}
int aux_scale(uint32_t aux) { return int((aux >> 8) & 0xFF); }
// A decimal's first byte counts its digit bytes; buffer sizes and the fit checks are worked out
// from it.
int digit_bytes(const uint8_t *v) { return v[0]; }

W k_dec_add(const a_value *a, Ctx *c, uint32_t aux, const void *) {
    const int p = aux_precision(aux);
    a_numeric_buffer *r = new_decimal(c, p);
    dec_add_digits(r->payload, dec(a[0]), dec(a[1]), p);
    return of_decimal(r);
}
W k_dec_mul(const a_value *a, Ctx *c, uint32_t aux, const void *) {
    const int p = aux_precision(aux);
    a_numeric_buffer *r = new_decimal(c, p);
    dec_mul_digits(r->payload, dec(a[0]), dec(a[1]), p);
    return of_decimal(r);
}
W k_dec_sub(const a_value *a, Ctx *c, uint32_t aux, const void *) {
    const int p = aux_precision(aux);
    // Checked before the buffer is allocated, so the failure path has nothing to release.
    if (!dfe_dec_sub_fits(p, dec(a[0]), dec(a[1]))) {
        err_assertion_request(DFE_INTERR_SUBTRACTION_PRECISION, "Incorrect precision for subtraction");
        return fail_null(c);
    }
    a_numeric_buffer *r = new_decimal(c, p);
    dec_sub_digits(r->payload, dec(a[0]), dec(a[1]), p);
    return of_decimal(r);
}
W k_dec_div(const a_value *a, Ctx *c, uint32_t aux, const void *) {
    const int p = aux_precision(aux);
    if (dec_is_zero(dec(a[1]))) {
        const W zero = divide_by_zero(c);
        // The null flag tells which way divide_by_zero went. With the option on it is clear, and
        // the plain zero words cannot be used, because a decimal result needs a buffer in word 0;
        // the divisor, itself a zero decimal, is answered instead while failed stays set.
        if (*c->result_null) return zero;
        return k_identity(&a[1], c, aux, nullptr);  // the zero divisor itself
    }
    if (!dfe_dec_div_fits(p, dec(a[0]), dec(a[1]))) {
        err_assertion_request(DFE_INTERR_DIVISION_PRECISION, "Incorrect precision for division");
        return fail_null(c);
    }
    a_numeric_buffer *r = new_decimal(c, p);
    dec_div_digits(r->payload, dec(a[0]), dec(a[1]), p);
    return of_decimal(r);
}
W k_dec_neg(const a_value *a, Ctx *c, uint32_t, const void *) {
    const uint8_t *v = dec(a[0]);
    // Sized from the operand and not from the auxiliary word, since negation keeps the number of
    // digits.
    a_numeric_buffer *r = eval_new_numeric_buffer(c->value_heap, dec_buffer_size(digit_bytes(v)));
    dec_negate(r->payload, v);
    return of_decimal(r);
}

// --- integer conversions, range checked --------------------------------------
// The argument as a 64-bit integer by its storage class (unsigned classes
// zero-extended); false for a class that is not an integer class.
bool integer_of(const a_value &v, int64_t *out, bool *is_unsigned64) {
    *is_unsigned64 = false;
    // Narrow classes are cut to their width before widening, so leftover upper bits do not count.
    // The word 0xFFFF reads as -1 in class 3 and as 65535 in class 4.
    switch (val_class_of_domain(v.domain)) {
    case 1:
    case 2: *out = u32(v) & 0xFF; return true;
    case 3: *out = int16_t(u32(v)); return true;
    case 4: *out = u32(v) & 0xFFFF; return true;
    case 5: *out = i32(v); return true;
    case 6: *out = int64_t(u32(v)); return true;
    case 7: *out = i64(v); return true;
    case 8:
        *out = i64(v);
        *is_unsigned64 = true;
        return true;
    default: return false;
    }
}
W to_range(const a_value *a, Ctx *c, uint32_t aux, int64_t lo, int64_t hi) {
    int64_t x = 0;
    bool u = false;
    if (!integer_of(a[0], &x, &u)) x = i32(a[0]);  // a bare int word
    // An unsigned 64-bit value with its top bit set shows up as negative in x. Without the first
    // test 18446744073709551615 would look like -1 and pass the smallint range.
    if ((u && x < 0) || x < lo || x > hi) return out_of_range(c, a[0], aux);
    return words64(uint64_t(x));
}
W k_to_usmallint(const a_value *a, Ctx *c, uint32_t aux, const void *) { return to_range(a, c, aux, 0, 65535); }
W k_to_smallint(const a_value *a, Ctx *c, uint32_t aux, const void *) {
    W w = to_range(a, c, aux, -32768, 32767);
    // to_range answers 64-bit words, so -1 arrives with word 1 all ones; clearing it leaves the
    // form of a 32-bit value, with the sign in word 0 alone.
    w.word1 = 0;
    w.word0 = uintptr_t(uint32_t(w.word0));
    return w;
}
W k_to_tinyint(const a_value *a, Ctx *c, uint32_t aux, const void *) { return to_range(a, c, aux, 0, 255); }
// Accepts just 0 and 1: a 2 is out of range and is not turned into 1.
W k_to_bit(const a_value *a, Ctx *c, uint32_t aux, const void *) { return to_range(a, c, aux, 0, 1); }
W k_int_to_uint(const a_value *a, Ctx *c, uint32_t aux, const void *) {
    if (i32(a[0]) < 0) return out_of_range(c, a[0], aux);
    return words(u32(a[0]));
}
W k_uint_to_int(const a_value *a, Ctx *c, uint32_t aux, const void *) {
    if (u32(a[0]) > 2147483647u) return out_of_range(c, a[0], aux);
    return words(u32(a[0]));
}
// The step through int64_t extends the sign; going straight from the 32-bit word would turn -1
// into 4294967295.
W k_int_to_bigint(const a_value *a, Ctx *, uint32_t, const void *) { return words64(uint64_t(int64_t(i32(a[0])))); }
W k_uint_to_ubigint(const a_value *a, Ctx *, uint32_t, const void *) { return words64(uint64_t(u32(a[0]))); }
W k_bigint_to_ubigint(const a_value *a, Ctx *c, uint32_t aux, const void *) {
    if (i64(a[0]) < 0) return out_of_range(c, a[0], aux);
    return words64(u64(a[0]));
}
W k_ubigint_to_bigint(const a_value *a, Ctx *c, uint32_t aux, const void *) {
    if (u64(a[0]) > uint64_t(INT64_MAX)) return out_of_range(c, a[0], aux);
    return words64(u64(a[0]));
}
W k_bigint_to_int(const a_value *a, Ctx *c, uint32_t aux, const void *) {
    const int64_t x = i64(a[0]);
    if (x < INT32_MIN || x > INT32_MAX) return out_of_range(c, a[0], aux);
    return words(uint32_t(x));
}
W k_ubigint_to_uint(const a_value *a, Ctx *c, uint32_t aux, const void *) {
    // A non-zero high word means exactly that the value is above 4294967295.
    if (a[0].word1 != 0) return out_of_range(c, a[0], aux);
    return words(u32(a[0]));
}

// --- floating conversions --------------------------------------------------
W k_double_to_float(const a_value *a, Ctx *c, uint32_t aux, const void *) {
    const double d = f64(a[0]), m = fabs(d);
    // Written as a negated "at most" so that NaN is refused along with infinity. Non-zero
    // magnitudes below the smallest normal float are refused as well rather than losing digits:
    // 1e-40 is out of range, while 0 passes.
    if (!(m <= 3.4028234663852886e38) || (m != 0 && m < 1.1754943508222875e-38)) return out_of_range(c, a[0], aux);
    return of_float(float(d));
}
W k_float_to_double(const a_value *a, Ctx *, uint32_t, const void *) { return of_double(double(f32(a[0]))); }
W k_double_to_int(const a_value *a, Ctx *c, uint32_t aux, const void *) {
    const double t = trunc(f64(a[0]));
    // The fraction is dropped before the range test, so 2147483647.9 converts to 2147483647. NaN
    // fails both comparisons and is refused by the negation.
    if (!(t >= -2147483648.0 && t <= 2147483647.0)) return out_of_range(c, a[0], aux);
    return words(uint32_t(int32_t(t)));
}
W k_double_to_uint(const a_value *a, Ctx *c, uint32_t aux, const void *) {
    const double t = trunc(f64(a[0]));
    // Values between -1 and 0 pass: -0.9 truncates to negative zero, which compares equal to 0.0
    // and gives 0.
    if (!(t >= 0.0 && t <= 4294967295.0)) return out_of_range(c, a[0], aux);
    return words(uint32_t(t));
}
// 2^63 itself does not fit a signed 64-bit integer, nor 2^64 an unsigned one.
W k_double_to_bigint(const a_value *a, Ctx *c, uint32_t aux, const void *) {
    const double t = trunc(f64(a[0]));
    if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return out_of_range(c, a[0], aux);
    return words64(uint64_t(int64_t(t)));
}
W k_double_to_ubigint(const a_value *a, Ctx *c, uint32_t aux, const void *) {
    const double t = trunc(f64(a[0]));
    if (!(t >= 0.0 && t < 18446744073709551616.0)) return out_of_range(c, a[0], aux);
    // The upper half of the range does not fit int64_t, so 2^63 is taken off before the cast and
    // put back as the top bit: 2^63 + 2048 converts 2048 and then sets bit 63.
    if (t >= 9223372036854775808.0) return words64(uint64_t(int64_t(t - 9223372036854775808.0)) | (1ull << 63));
    return words64(uint64_t(int64_t(t)));
}
W k_int_to_double(const a_value *a, Ctx *, uint32_t, const void *) { return of_double(double(i32(a[0]))); }
W k_uint_to_double(const a_value *a, Ctx *, uint32_t, const void *) { return of_double(double(u32(a[0]))); }

// --- decimal conversions -----------------------------------------------------
int option_precision(const Ctx *c) {
    // Both a missing option snapshot and a stored precision of 0 lead to 30.
    const int p = c->options != nullptr ? int(optsnap_int_value(c->options, OPTSNAP_PRECISION) & 0xFF) : 30;
    return p > 0 ? p : 30;
}
// The decimal truncated to an integer at the option precision, in buf
// (large enough for the value); false when it has more integer digits.
bool truncated_integer(const a_value &v, const Ctx *c, uint8_t *buf) {
    const uint8_t *d = dec(v);
    // Truncation works in place, so it runs on a copy; the operand stays intact and can still be
    // printed by out_of_range.
    memcpy(buf, d, size_t(dec_buffer_size(digit_bytes(d))));
    const int p = option_precision(c);
    dec_truncate_digits(buf, p, 0, p);
    return !dec_is_invalid(buf);
}
W k_dec_to_int(const a_value *a, Ctx *c, uint32_t aux, const void *) {
    uint8_t buf[DEC_MAX_BYTES + 4];
    // The fit is judged after truncation, so a fraction does not push a value at the edge out of
    // range: 2147483647.5 still converts. The || keeps an invalid buffer from reaching
    // dec_fits_int32.
    if (!truncated_integer(a[0], c, buf) || !dec_fits_int32(buf)) return out_of_range(c, a[0], aux);
    return words(uint32_t(dec_to_int32(buf)));
}
W k_dec_to_uint(const a_value *a, Ctx *c, uint32_t aux, const void *) {
    uint8_t buf[DEC_MAX_BYTES + 4];
    if (!truncated_integer(a[0], c, buf) || !dec_fits_uint32(buf)) return out_of_range(c, a[0], aux);
    // Read through the 64-bit conversion because values from 2147483648 to 4294967295 do not fit
    // an int32_t.
    return words(uint32_t(dec_to_int64(buf)));
}
W k_dec_to_bigint(const a_value *a, Ctx *c, uint32_t aux, const void *) {
    uint8_t buf[DEC_MAX_BYTES + 4];
    if (!truncated_integer(a[0], c, buf) || !dec_fits_int64(buf)) return out_of_range(c, a[0], aux);
    return words64(uint64_t(dec_to_int64(buf)));
}
W k_dec_to_ubigint(const a_value *a, Ctx *c, uint32_t aux, const void *) {
    uint8_t buf[DEC_MAX_BYTES + 4];
    if (!truncated_integer(a[0], c, buf) || !dec_fits_uint64(buf)) return out_of_range(c, a[0], aux);
    return words64(uint64_t(dec_to_int64(buf)));
}
// src rounded half away from zero to the aux precision and scale into a new
// buffer; out of range when it has too many integer digits.
W rounded_decimal(const uint8_t *src, const a_value &orig, Ctx *c, uint32_t aux) {
    const int p = aux_precision(aux), s = aux_scale(aux);
    const int n = digit_bytes(src);
    // The source is copied in whole before it is rounded, so the buffer has to hold the larger of
    // source and target: with 12 digit bytes in the source and 5 for the target, room is 12.
    const int room = n > dec_bytes_for_digits(p) ? n : dec_bytes_for_digits(p);
    a_numeric_buffer *r = eval_new_numeric_buffer(c->value_heap, dec_buffer_size(room) + 2);
    memcpy(r->payload, src, size_t(dec_buffer_size(n)));
    dec_round(r->payload, p, s, room + 1);
    if (dec_is_invalid(r->payload)) {
        a_value held;
        // On failure the new buffer is placed in a temporary value so that val_release gives it
        // back; otherwise it would leak on each out-of-range conversion.
        val_init(held);
        val_set_buffer(held, r, 9, 0);
        val_release(held);
        // The error text comes from the original argument, because src may be just the local
        // digits made by one of the integer conversions.
        return out_of_range(c, orig, aux);
    }
    return of_decimal(r);
}
W k_dec_to_dec(const a_value *a, Ctx *c, uint32_t aux, const void *) { return rounded_decimal(dec(a[0]), a[0], c, aux); }
W k_bigint_to_dec(const a_value *a, Ctx *c, uint32_t aux, const void *) {
    uint8_t buf[16];
    // Twenty digits cover every 64-bit integer, signed or unsigned, the largest being
    // 18446744073709551615; the 32-bit forms below need 10. The target precision and scale are
    // applied afterwards by rounded_decimal.
    dec_from_int64_digits(i64(a[0]), buf, 20);
    return rounded_decimal(buf, a[0], c, aux);
}
W k_ubigint_to_dec(const a_value *a, Ctx *c, uint32_t aux, const void *) {
    uint8_t buf[16];
    dec_from_uint64_digits(u64(a[0]), buf, 20);
    return rounded_decimal(buf, a[0], c, aux);
}
W k_int_to_dec(const a_value *a, Ctx *c, uint32_t aux, const void *) {
    uint8_t buf[16];
    dec_from_int32_digits(i32(a[0]), buf, 10);
    return rounded_decimal(buf, a[0], c, aux);
}
W k_uint_to_dec(const a_value *a, Ctx *c, uint32_t aux, const void *) {
    uint8_t buf[16];
    dec_from_uint32_digits(u32(a[0]), buf, 10);
    return rounded_decimal(buf, a[0], c, aux);
}

// --- truth steps -------------------------------------------------------------
W k_is_true(const a_value *, Ctx *c, uint32_t, const void *) {
    // Unknown becomes false: the three tests answer two-valued truth, so a NOT placed after one of
    // them does not meet an unknown.
    c->truth = c->truth == DFE_TRUTH_TRUE ? DFE_TRUTH_TRUE : DFE_TRUTH_FALSE;
    return words(0);
}
W k_is_false(const a_value *, Ctx *c, uint32_t, const void *) {
    c->truth = c->truth == DFE_TRUTH_FALSE ? DFE_TRUTH_TRUE : DFE_TRUTH_FALSE;
    return words(0);
}
W k_is_unknown(const a_value *, Ctx *c, uint32_t, const void *) {
    c->truth = c->truth == DFE_TRUTH_UNKNOWN ? DFE_TRUTH_TRUE : DFE_TRUTH_FALSE;
    return words(0);
}
W k_not(const a_value *, Ctx *c, uint32_t, const void *) {
    // NOT of unknown is unknown, so that state is left as it is.
    if (c->truth != DFE_TRUTH_UNKNOWN) c->truth = c->truth == DFE_TRUTH_TRUE ? DFE_TRUTH_FALSE : DFE_TRUTH_TRUE;
    return words(0);
}

// The assertion step: unknown and true pass as true; false has the owner's
// assertion numbered by the auxiliary word raise its error.
dfe_assertion_raiser assertion_raiser = nullptr;

W k_assert(const a_value *, Ctx *c, uint32_t aux, const void *) {
    if (c->truth != DFE_TRUTH_FALSE) {
        c->truth = DFE_TRUTH_TRUE;
        return words(0);
    }
    // With no raiser installed a false assertion raises nothing here and truth stays false.
    if (assertion_raiser != nullptr) assertion_raiser(c->owner, aux);
    // Failure is judged by the pending error and not by the raiser's return, so a raiser that
    // raises nothing does not mark the context failed.
    if (err_pending()) c->failed = 1;
    return words(0);
}

// --- string conversion -------------------------------------------------------
// The string fitted to the length of the auxiliary word (in characters with
// DFE_CONV_CHARACTERS, under the collation the word names), a non-blank cut
// part raising 483 under DFE_CONV_TRUNCATION; DFE_CONV_SHARE passes the
// string through. The machine's string conversion reads the same word.
W k_string_convert(const a_value *a, Ctx *c, uint32_t aux, const void *) {
    a_string *s = a[0].null ? nullptr : val_string(a[0]);
    if (s == nullptr) return null_result(c);
    // Sharing takes a reference of its own for the result, while fitting receives the value heap
    // for its string; either way the result is released independently of the argument.
    a_string *r = (aux & DFE_CONV_SHARE) != 0
                      ? dbstr_ref(s)
                      : dfm_fitString(nullptr, s, aux & DFE_CONV_LENGTH_MASK, (aux & DFE_CONV_CHARACTERS) != 0 ? 1 : 0,
                                      c->value_heap, (aux & DFE_CONV_TRUNCATION) != 0,
                                      (aux & DFE_CONV_CHAR_COLLATION) != 0, (aux & DFE_CONV_NCHAR_COLLATION) != 0);
    // Errors are looked at before the null test, because the fitting may raise one and still hand
    // back a string, which then has to be released.
    if (err_pending()) {
        if (r != nullptr) dbstr_release(r);
        return fail_null(c);
    }
    if (r == nullptr) return null_result(c);
    return W{reinterpret_cast<uintptr_t>(r), 0};
}

}  // namespace

#include "engine/build/dfe_pattern_kernels.h"
#include "engine/build/dfe_eval_kernels_gen.h"

// The raiser is one variable shared by all contexts: a later call replaces the earlier raiser, and
// null removes it.
void dfe_set_assertion_raiser(dfe_assertion_raiser raiser) { assertion_raiser = raiser; }

// The range test comes first so that the table is not read past its end; a code inside the range
// may still have an empty entry.
bool dfe_kernel_exists(uint32_t code) { return code < uint32_t(DFE_KERNEL_COUNT) && dfe_eval_kernels[code] != nullptr; }

bool dfe_dec_sub_fits(int p, const uint8_t *a, const uint8_t *b) {
    const int size = dec_buffer_size(dec_bytes_for_digits(p));  // p / 2 + 3
    // For p = 10 the size is 10 / 2 + 3 = 8, so each operand may have at most 6 digit bytes.
    return size >= a[0] + 2 && size >= b[0] + 2;
}
// With p = 5 and a divisor of 1 digit byte the dividend may have up to 6; one of 7 is refused.
bool dfe_dec_div_fits(int p, const uint8_t *a, const uint8_t *b) { return p + b[0] >= a[0]; }

void dfe_eval_context_init(dfe_eval_context *ctx, void *owner, const void *value_heap,
                           const a_option_snapshot *options, int *result_null) {
    *result_null = 0;
    ctx->owner = owner;
    ctx->value_heap = value_heap;
    ctx->options = options;
    // The context keeps this pointer and kernels write through it, so the caller's flag has to
    // outlive the context's use.
    ctx->result_null = result_null;
    ctx->truth = DFE_TRUTH_UNKNOWN;
    ctx->failed = 0;
}

bool dfe_kernel_run(uint32_t code, const a_value *args, dfe_eval_context *ctx, uint32_t aux, const void *collation,
                    int result_domain, uint16_t prec_scale, a_value &result) {
    // The old result is released before the kernel reads its arguments, so result must be a valid
    // value on entry and must not be one of args.
    val_release(result);
    val_init(result);
    // Domain, owner and precision are set before the kernel runs, so a NULL or failed result still
    // carries its type.
    result.domain = uint8_t(result_domain);
    const int cls = val_class_of_domain(result_domain);
    result.owner = uint8_t(val_class(cls).row.default_owner);
    if (cls == 9) result.prec_scale = prec_scale;
    // An unknown code answers false without raising an error or touching the context.
    if (!dfe_kernel_exists(code)) return false;
    *ctx->result_null = 0;
    const dfe_kernel_words w = dfe_eval_kernels[code](args, ctx, aux, collation);
    // A kernel that failed may still answer a value (the zero of a division
    // by zero under the option); the value is the caller's either way.
    if (*ctx->result_null == 0) {
        // The words move into the result as they are, so a buffer or string made by the kernel now
        // belongs to it and goes with its next release.
        result.word0 = w.word0;
        result.word1 = w.word1;
        result.null = 0;
    }
    return ctx->failed == 0;
}

bool dfe_kernel_run_truth(uint32_t code, const a_value *args, dfe_eval_context *ctx, bool seed, uint32_t aux,
                          const void *collation, a_value &result) {
    // Seeding loads the incoming truth from the first argument, NULL as unknown, and looks at the
    // low byte only. Without a seed the step continues from the truth the previous one left in the
    // context, which is how steps such as IS TRUE and NOT are chained.
    if (seed) ctx->truth = args[0].null ? DFE_TRUTH_UNKNOWN : ((args[0].word0 & 0xFF) != 0 ? 1 : 0);
    bool ok = dfe_kernel_exists(code);
    if (ok) {
        dfe_eval_kernels[code](args, ctx, aux, collation);
        ok = ctx->failed == 0;
    }
    // Here the result is cleared after the kernel has run, unlike in dfe_kernel_run, so the
    // arguments have been read by then.
    val_release(result);
    val_init(result);
    result.domain = 1;
    // Unknown keeps the value as val_init left it, which is how it reads as NULL. The truth is
    // written out even when the step failed, so the caller has to check the return.
    if (ctx->truth != DFE_TRUTH_UNKNOWN) {
        result.null = 0;
        result.word0 = ctx->truth == DFE_TRUTH_TRUE ? 1 : 0;
    }
    return ok;
}

namespace {
void remainder_overflow(const char *a, const char *b) {
    char text[2 * kOperandText + 8];
    // The doubled percent sign prints as one: "-2147483648 % -1".
    snprintf(text, sizeof text, "%s %% %s", a, b);
    err_raise(DFE_ERR_OVERFLOW, text);
}
}  // namespace

bool dfe_kernel_remainder_int32(int32_t a, int32_t b, dfe_eval_context *ctx, int32_t *out) {
    if (b == 0) {
        // Whether this ends as NULL or as error 493 is up to the option; in both cases out is set
        // to 0 and the answer is false.
        divide_by_zero(ctx);
        *out = 0;
        return false;
    }
    // The remainder would be 0 in mathematics, but the C++ operator is undefined here because the
    // quotient does not fit. It is reported as an overflow, and out is left unwritten.
    if (a == INT32_MIN && b == -1) {
        // The operands are plain integers and not values, so they are printed here instead of by
        // operand_text; the longest, -2147483648, takes 12 bytes with its end.
        char ta[16], tb[16];
        snprintf(ta, sizeof ta, "%d", int(a));
        snprintf(tb, sizeof tb, "%d", int(b));
        remainder_overflow(ta, tb);
        fail_null(ctx);
        return false;
    }
    *out = a % b;
    return true;
}

bool dfe_kernel_remainder_int64(int64_t a, int64_t b, dfe_eval_context *ctx, int64_t *out) {
    if (b == 0) {
        divide_by_zero(ctx);
        *out = 0;
        return false;
    }
    // Same rule as in the 32-bit form, for the one 64-bit quotient that does not fit. Other
    // remainders take the sign of the dividend: -7 and 3 give -1.
    if (a == INT64_MIN && b == -1) {
        char ta[24], tb[24];
        snprintf(ta, sizeof ta, "%lld", (long long)a);
        snprintf(tb, sizeof tb, "%lld", (long long)b);
        remainder_overflow(ta, tb);
        fail_null(ctx);
        return false;
    }
    *out = a % b;
    return true;
}
