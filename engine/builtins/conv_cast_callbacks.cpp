// The CAST rows' conversion routines (see conv_cast_callbacks.h).
#include "engine/builtins/conv_cast_callbacks.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "engine/build/option_snapshot.h"
#include "engine/builtins/builtin_value_io.h"
#include "engine/builtins/conv_type_callbacks.h"
#include "engine/builtins/type_rules_gen.h"
#include "engine/builtins/value_conversion.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dtype.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/request/request_error.h"
#include "engine/values/decimal.h"
#include "engine/values/double_text.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "utils/messages/err_assertion.h"

namespace {

// Measured after trimming, so padding does not count. conv_double_to_text also sizes its buffer by
// this bound.
enum : size_t { kTextRoom = 255 };

// Argument 0 trimmed of blanks; false (the conversion fails) when more than
// 255 bytes remain.
bool arg_text(dfm_CallFrame *f, std::string *out) {
    std::string t;
    // An argument that yields no text goes on as empty text: the integer and double routines then
    // give 0, the numeric one fails.
    if (!blt_arg_text(f, 0, &t)) t.clear();
    size_t a = 0, b = t.size();
    while (a < b && t[a] == ' ') ++a;
    while (b > a && t[b - 1] == ' ') --b;
    // Tested after the blanks are gone: 255 digits with 40 blanks around them pass, 256 digits do
    // not.
    if (b - a > kTextRoom) return false;
    *out = t.substr(a, b - a);
    return true;
}

// The return value is 0 here as on success; the failure is recorded through the frame, so callers
// just return what this gives them.
int failed_typed(dfm_CallFrame *f) {
    f->ConversionFailedTyped();
    return 0;
}
// For input that is a number but does not fit the target. Text that cannot be read as one goes to
// failed_typed instead.
int failed_range(dfm_CallFrame *f) {
    f->ConversionFailed();
    return 0;
}

// The low half goes to the first word and the high half to the second. A negative value arrives as
// 64-bit two's complement, so -5 stores 0xFFFFFFFB and 0xFFFFFFFF, for a 32-bit target too.
int set_words(dfm_CallFrame *f, uint64_t v) {
    val_release(f->result);
    val_set_data(f->result, uint32_t(v), uint32_t(v >> 32), f->result_domain.domain(), false);
    return 0;
}

// An optional sign and decimal digits, all of the text. 1 a number in
// *magnitude (*negative for '-'), 0 not a number, -1 more digits than any
// 64-bit value.
int scan_integer(const std::string &t, bool *negative, uint64_t *magnitude) {
    size_t i = 0;
    *negative = false;
    *magnitude = 0;
    if (t.empty()) return 1;  // nothing left to read: 0
    if (t[0] == '+' || t[0] == '-') {
        *negative = t[0] == '-';
        ++i;
    }
    // A sign with no digit after it is not a number, although wholly empty text is 0.
    if (i == t.size()) return 0;
    // Overflow is only noted, and the scan goes on, because a later non-digit must still turn the
    // answer into 0 (not a number) rather than -1.
    bool overflow = false;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return 0;
        const uint64_t d = uint64_t(t[i] - '0');
        // Tests magnitude * 10 + d against the limit without computing it. With magnitude
        // 1844674407370955161, d = 5 gives exactly UINT64_MAX and passes, while d = 6 lowers the
        // quotient to 1844674407370955160 and overflows.
        if (*magnitude > (UINT64_MAX - d) / 10) overflow = true;
        else *magnitude = *magnitude * 10 + d;
    }
    return overflow ? -1 : 1;
}

// Signed targets: lo is the magnitude of the smallest value.
int text_to_signed(dfm_CallFrame *f, uint64_t hi, uint64_t lo) {
    std::string t;
    if (!arg_text(f, &t)) return failed_typed(f);
    bool negative;
    uint64_t m;
    const int r = scan_integer(t, &negative, &m);
    if (r == 0) return failed_typed(f);
    // The two limits differ by one: for int, "-2147483648" has magnitude 2147483648, which equals
    // lo and passes, while "2147483648" is above hi and fails.
    if (r < 0 || (negative ? m > lo : m > hi)) return failed_range(f);
    // Negating in unsigned arithmetic wraps to two's complement and stays defined even for the
    // magnitude 9223372036854775808, which a signed negation could not handle.
    return set_words(f, negative ? uint64_t(0) - m : m);
}

// hi is the largest value of the target. Syntax is judged before range, so "-x" is a typed failure
// and "-5" a range failure.
int text_to_unsigned(dfm_CallFrame *f, uint64_t hi) {
    std::string t;
    if (!arg_text(f, &t)) return failed_typed(f);
    bool negative;
    uint64_t m;
    const int r = scan_integer(t, &negative, &m);
    if (r == 0) return failed_typed(f);
    // A '-' overflows (even "-0": no negative unsigned text is read).
    if (r < 0 || negative || m > hi) return failed_range(f);
    return set_words(f, m);
}

// sign, digits, an optional point and digits, an optional exponent; at
// least one digit. True when it is all of the text.
bool decimal_syntax(const std::string &t) {
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    // Counts digits on both sides of the point, so "5." and ".5" pass while "." and a lone sign do
    // not.
    size_t digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        size_t e = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++e;
        // An exponent mark needs at least one digit: "1e5" passes, "1e" and "1e+" fail.
        if (e == 0) return false;
    }
    // Anything left over rejects the text; "0x10" stops at the 'x' after one digit and fails here.
    return i == t.size();
}

// Both a value that is not finite and one val_set_real refuses for the result's domain are range
// failures. The old result is released before the new one is set.
int set_double(dfm_CallFrame *f, double d) {
    if (isnan(d) || isinf(d)) return failed_range(f);
    val_release(f->result);
    val_init(f->result);
    if (!val_set_real(f->result, f->result_domain.domain(), d)) return failed_range(f);
    return 0;
}

// The result is kept within 1 to 127 whatever the option says, because callers hand it on as a
// digit count for decimal work.
int precision_option(dfm_CallFrame *f) {
    int p = int(blt_option(f, OPTSNAP_PRECISION, 30));
    return p < 1 ? 1 : p > 127 ? 127 : p;
}

// The decimal as the result, in a buffer of p / 2 + 3 bytes. A decimal
// that needs more room (the rounding should have prevented it) is the
// internal error `overrun` names, and the result numeric zero.
int set_decimal(dfm_CallFrame *f, const uint8_t *v, uint32_t overrun, const char *text) {
    const int p = f->result_domain.precision() > 0 ? f->result_domain.precision() : 1;
    const int size = dec_buffer_size(dec_bytes_for_digits(p));
    static const uint8_t zero[2] = {0, 0x81};
    // A decimal takes v[0] + 2 bytes in all, and the copy below uses that size. The test must
    // therefore come first, or the copy would run past the buffer; the substituted zero takes 2
    // bytes.
    if (v[0] + 2 > size) {
        err_assertion_request(overrun, "%s", text);
        v = zero;
    }
    a_numeric_buffer *b = eval_new_numeric_buffer(blt_heap(f), size);
    memcpy(b->payload, v, size_t(v[0]) + 2);
    val_release(f->result);
    val_init(f->result);
    val_set_buffer(f->result, b, f->result_domain.domain(), f->result_domain.length);
    return 0;
}

// Text is not cut to fit: "12345" for a result of length 3 fails instead of giving "123". Length 0
// is also how callers report that no text could be made.
int text_result(dfm_CallFrame *f, const char *text, size_t n) {
    if (n == 0 || n > f->result_domain.length) return failed_typed(f);
    return blt_result_bytes(f, reinterpret_cast<const uint8_t *>(text), uint32_t(n));
}

// The pointer leads into the argument's own buffer, so callers must not change it and copy it
// before rounding. A null pointer stands for a NULL argument or one without a buffer.
const uint8_t *arg_decimal(dfm_CallFrame *f) {
    const a_value &v = *f->GetArg(0);
    return v.null || v.word0 == 0 ? nullptr : reinterpret_cast<a_numeric_buffer *>(v.word0)->payload;
}

}  // namespace

int conv_text_to_int(dfm_CallFrame *f) { return text_to_signed(f, 2147483647u, 2147483648u); }
int conv_text_to_uint(dfm_CallFrame *f) { return text_to_unsigned(f, 4294967295u); }
int conv_text_to_bigint(dfm_CallFrame *f) {
    return text_to_signed(f, 9223372036854775807ull, 9223372036854775808ull);
}
// With this limit the m > hi test cannot fail, so too large a number is caught solely by the
// overflow answer of scan_integer.
int conv_text_to_ubigint(dfm_CallFrame *f) { return text_to_unsigned(f, UINT64_MAX); }

int conv_text_to_double(dfm_CallFrame *f) {
    std::string t;
    if (!arg_text(f, &t)) return failed_typed(f);
    if (t.empty()) return set_double(f, 0.0);
    // This check comes before strtod because strtod would also take hexadecimal, "inf" and "nan",
    // and would quietly stop at trailing text.
    if (!decimal_syntax(t)) return failed_typed(f);
    errno = 0;
    const double d = strtod(t.c_str(), nullptr);
    // strtod may report ERANGE for underflow as well; testing for infinity lets "1e-400" through
    // as the tiny or zero value it returns, while "1e400" fails.
    if (errno == ERANGE && isinf(d)) return failed_range(f);
    return set_double(f, d);
}

int conv_text_to_numeric_fixed(dfm_CallFrame *f) {
    std::string t;
    // Empty text is a typed failure here, unlike in the integer and double routines, which read it
    // as 0.
    if (!arg_text(f, &t) || t.empty() || !decimal_syntax(t)) return failed_typed(f);
    const int p = f->result_domain.precision() > 0 ? f->result_domain.precision() : 1;
    // The length packs precision in the low byte and scale above it: numeric(10,2) is 2 * 256 + 10
    // = 522, and 522 >> 8 is 2.
    const int s = f->result_domain.length >> 8;
    uint8_t v[DEC_MAX_BYTES + 8];
    const int limit = precision_option(f);
    size_t used = 0;
    // The text is read at 127 digits, not at the precision option, so that the digits are still
    // there when the rounding below applies the target's precision and scale.
    if (!dec_from_text_digits(t.c_str(), t.size(), v, 127, &used) || used != t.size()) return failed_range(f);
    dec_round_digits(v, p, s, limit);
    if (dec_is_invalid(v)) return failed_range(f);
    return set_decimal(f, v, 105400, "conv_str_num overrun");
}

int conv_int_to_text(dfm_CallFrame *f) {
    char b[32];
    return text_result(f, b, size_t(snprintf(b, sizeof b, "%d", int32_t(f->GetArg(0)->word0))));
}
int conv_uint_to_text(dfm_CallFrame *f) {
    char b[32];
    return text_result(f, b, size_t(snprintf(b, sizeof b, "%u", uint32_t(f->GetArg(0)->word0))));
}
int conv_bigint_to_text(dfm_CallFrame *f) {
    const a_value &v = *f->GetArg(0);
    char b[32];
    // The cast keeps just the low 32 bits of word0, so nothing above them can leak into the half
    // that word1 supplies.
    const int64_t x = int64_t(uint64_t(v.word1) << 32 | uint32_t(v.word0));
    return text_result(f, b, size_t(snprintf(b, sizeof b, "%lld", (long long)x)));
}
int conv_ubigint_to_text(dfm_CallFrame *f) {
    const a_value &v = *f->GetArg(0);
    char b[32];
    const uint64_t x = uint64_t(v.word1) << 32 | uint32_t(v.word0);
    return text_result(f, b, size_t(snprintf(b, sizeof b, "%llu", (unsigned long long)x)));
}
int conv_double_to_text(dfm_CallFrame *f) {
    const double d = val_get_real(*f->GetArg(0));
    char b[kTextRoom + 1];
    // The smaller of the result's length and 255; the buffer has one byte more than that bound.
    const size_t room = f->result_domain.length < size_t(kTextRoom) ? size_t(f->result_domain.length) : size_t(kTextRoom);
    return text_result(f, b, num_double_to_text(d, b, room));
}
int conv_numeric_to_text(dfm_CallFrame *f) {
    const uint8_t *d = arg_decimal(f);
    if (d == nullptr) return blt_result_null(f);
    uint8_t v[DEC_MAX_BYTES + 8];
    // Rounding works in place, so it is done on a copy and the argument keeps its value.
    memcpy(v, d, size_t(d[0]) + 2);
    const uint16_t ps = f->GetArg(0)->prec_scale;
    // The argument's own precision and scale are applied, not the result's: 522 means 10 digits, 2
    // of them after the point. With 0 there is nothing to round to and the value is written as it
    // is.
    if (ps != 0) dec_round_digits(v, ps & 0xFF, ps >> 8, precision_option(f));
    char b[2 * DEC_MAX_BYTES + 16];
    // An invalid decimal becomes length 0, which text_result turns into a typed failure.
    const int n = dec_is_invalid(v) ? 0 : dec_to_text(v, b, int(sizeof b) - 1);
    return text_result(f, b, size_t(n > 0 ? n : 0));
}
// Goes through decimal text and strtod. A missing decimal gives NULL, a failed rendering a typed
// failure, and a value too large for a double a range failure.
int conv_numeric_to_double(dfm_CallFrame *f) {
    const uint8_t *d = arg_decimal(f);
    if (d == nullptr) return blt_result_null(f);
    char b[2 * DEC_MAX_BYTES + 16];
    const int n = dec_to_text(d, b, int(sizeof b) - 1);
    if (n <= 0) return failed_typed(f);
    errno = 0;
    const double x = strtod(b, nullptr);
    if (errno == ERANGE && isinf(x)) return failed_range(f);
    return set_double(f, x);
}
int conv_double_to_numeric(dfm_CallFrame *f) {
    const double d = val_get_real(*f->GetArg(0));
    // Caught before formatting, since "%.17g" would print words instead of digits. This is a typed
    // failure, whereas set_double treats such values as out of range.
    if (isnan(d) || isinf(d)) return failed_typed(f);
    // The double's shortest exact-enough text, then the target's rounding.
    char b[64];
    const int n = snprintf(b, sizeof b, "%.17g", d);
    uint8_t v[DEC_MAX_BYTES + 8];
    size_t used = 0;
    // The digits are first read at the precision option and only then rounded to the target: 0.1
    // prints as 0.10000000000000001 and becomes 0.10 at scale 2.
    if (n <= 0 || !dec_from_text_digits(b, size_t(n), v, precision_option(f), &used)) return failed_range(f);
    const int p = f->result_domain.precision() > 0 ? f->result_domain.precision() : 1;
    dec_round_digits(v, p, f->result_domain.length >> 8, precision_option(f));
    if (dec_is_invalid(v)) return failed_range(f);
    return set_decimal(f, v, 105401, "conv_fp_num overrun");
}

int conv_cast_by_value_conversion(dfm_CallFrame *f) {
    a_value v;
    val_init(v);
    // The conversion rewrites its value in place, so it gets a copy and the argument stays as it
    // was.
    val_copy(v, *f->GetArg(0));
    if (v.null) {
        val_release(v);
        return blt_result_null(f);
    }
    const int to = f->result_domain.storage_class();
    const void *anchor = f->eval_context != nullptr ? f->eval_context->allocator : nullptr;
    if (dtype_class_of(v.domain) != to && !val_convert_to_type(v, to, anchor)) {
        val_release(v);
        // A frame without an owning node counts as lenient.
        const bool strict = f->owner != nullptr && (f->owner->flags & DFE_CAST_STRICT) != 0;
        // A lenient cast answers NULL; a strict one leaves the error raised.
        if (!strict && err_pending()) req_set_status(ERR_SUCCESS);
        return blt_result_null(f);
    }
    v.domain = uint8_t(f->result_domain.domain());
    if (f->result_domain.representation() == DTYPE_PACKED_DECIMAL) v.prec_scale = f->result_domain.length;
    val_release(f->result);
    // The result takes over what v holds by plain assignment, so v is not released on this path,
    // while each early return above releases it.
    f->result = v;
    return 0;
}

dfe_Callback conv_cast_callback(int routine) {
    switch (routine) {
    case BLT_CONV_STRING_TO_INT: return conv_text_to_int;
    case BLT_CONV_STRING_TO_UINT: return conv_text_to_uint;
    case BLT_CONV_STRING_TO_BIGINT: return conv_text_to_bigint;
    case BLT_CONV_STRING_TO_UBIGINT: return conv_text_to_ubigint;
    case BLT_CONV_STRING_TO_DOUBLE: return conv_text_to_double;
    case BLT_CONV_STRING_TO_NUM: return conv_text_to_numeric_fixed;
    case BLT_CONV_INT_TO_STRING: return conv_int_to_text;
    case BLT_CONV_UINT_TO_STRING: return conv_uint_to_text;
    case BLT_CONV_BIGINT_TO_STRING: return conv_bigint_to_text;
    case BLT_CONV_UBIGINT_TO_STRING: return conv_ubigint_to_text;
    case BLT_CONV_DOUBLE_TO_STRING: return conv_double_to_text;
    case BLT_CONV_NUM_TO_STRING: return conv_numeric_to_text;
    case BLT_CONV_NUM_TO_DOUBLE: return conv_numeric_to_double;
    case BLT_CONV_DOUBLE_TO_NUM: return conv_double_to_numeric;
    // Routines beyond numbers and their text are looked up in the second table, whose null answer
    // is passed on unchanged.
    default: return conv_type_callback(routine);
    }
}
