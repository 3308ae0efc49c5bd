// Numeric conversion opcodes (39-68): between the integer widths and
// signednesses, between integers, floating values and packed decimals,
// between decimal precisions, and a string cut to a bounded length.
//
// Widening forms always succeed. A narrowing form whose value does not fit
// takes the failure step: RF_ROW_ERROR is set, and the value becomes NULL
// (operand bit 16 clear) or error 632 is raised with the value's text and the
// run ends rejected (bit 16 set). The integer and floating forms test the
// slot's bits whatever the null indicator says, but a value that is already
// NULL never fails: its bits are no value. A NaN fails every conversion to an
// integer (it is in no range), and d_to_f never makes a subnormal float or a
// zero of a non-zero value. The decimal forms and str_to_str look at the
// null indicator first and then neither test nor raise.
//
// A NULL result of a decimal or string form is a null pointer: no slot whose
// value is NULL holds a counted reference.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "engine/build/option_snapshot.h"
#include "engine/machine/dfm_family_ops.h"
#include "engine/machine/dfm_string_shape.h"
#include "engine/machine/dfm_value_errors.h"
#include "engine/request/request_error.h"
#include "engine/values/decimal.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"

namespace {

enum : uint32_t { kRaise = 0x10000 };
enum : int { kInt = 5, kUInt = 6, kBigint = 7, kUBigint = 8, kNumeric = 9, kDouble = 12 };
// Room for any decimal (255 digit bytes and the header) and a carry.
enum : int { kScratch = DEC_MAX_BYTES + 8 };

inline dfm_ValueStack &stack(dfm_RunState *s) { return *s->machine->valueStack; }
inline const a_option_snapshot *options(dfm_RunState *s) {
    return static_cast<const a_option_snapshot *>(s->machine->options);
}
inline uint32_t operand(dfm_RunState *s) { return s->cursor.cur->instr.operand; }

int precision_option(dfm_RunState *s) {
    const a_option_snapshot *o = options(s);
    int p = o != nullptr ? int(optsnap_int_value(o, OPTSNAP_PRECISION)) : 30;
    if (p < 1) p = 1;
    if (p > 127) p = 127;
    return p;
}

// The failure step. Answers true when it raised (the run is finished).
bool fail(dfm_RunState *s, const a_value &source) {
    if (s->nullFlag != 0) return false;  // a NULL does not fail
    s->runFlags |= RF_ROW_ERROR;
    if ((operand(s) & kRaise) == 0) {
        s->nullFlag = 1;
        return false;
    }
    dfm_raiseOutOfRange(options(s), source);
    dfm_finishReject(s);
    return true;
}
bool fail_words(dfm_RunState *s, uint32_t w0, uint32_t w1, int domain) {
    if (s->nullFlag != 0) return false;
    a_value v;
    val_init(v);
    val_set_data(v, w0, w1, domain, false);
    return fail(s, v);
}
bool fail_double(dfm_RunState *s, double d) {
    uint64_t bits;
    memcpy(&bits, &d, 8);
    return fail_words(s, uint32_t(bits), uint32_t(bits >> 32), kDouble);
}
bool fail_decimal(dfm_RunState *s, uint32_t w0) {
    if (s->nullFlag != 0) return false;
    auto *b = reinterpret_cast<a_numeric_buffer *>(uintptr_t(w0));
    ++b->refs;
    a_value v;
    val_init(v);
    val_set_buffer(v, b, kNumeric, 0);
    const bool raised = fail(s, v);
    val_release(v);
    return raised;
}

inline double get_double(const a_stack_cell *c) {
    const uint64_t bits = uint64_t(c->w1) << 32 | c->w0;
    double d;
    memcpy(&d, &bits, 8);
    return d;
}
inline float get_float(const a_stack_cell *c) {
    float f;
    memcpy(&f, &c->w0, 4);
    return f;
}
inline void push64(dfm_RunState *s, uint64_t v) { stack(s).Push(uint32_t(v), uint32_t(v >> 32), STACK_TAG_PLAIN); }
inline void push_double(dfm_RunState *s, double d) {
    uint64_t bits;
    memcpy(&bits, &d, 8);
    push64(s, bits);
}
inline void push_float(dfm_RunState *s, float f) {
    uint32_t bits;
    memcpy(&bits, &f, 4);
    stack(s).Push(bits, 0, STACK_TAG_PLAIN);
}

// --- integers -----------------------------------------------------------------

// In place: the 32-bit slot tested, reported as an int (or unsigned int).
template <typename Test>
void test32(dfm_RunState *s, Test fits, int domain) {
    const a_stack_cell *top = stack(s).Top();
    if (!fits(top->w0)) fail_words(s, top->w0, 0, domain);
}

// --- floating -----------------------------------------------------------------

// Ordered comparisons: a NaN is in no range.
inline bool in_closed(double d, double lo, double hi) { return d >= lo && d <= hi; }

template <typename Int>
void d_to_32(dfm_RunState *s, double lo, double hi) {
    const double d = get_double(stack(s).Pop());
    if (!in_closed(d, lo, hi)) {
        fail_double(s, d);
        stack(s).Push(0, 0, STACK_TAG_PLAIN);
        return;
    }
    stack(s).Push(uint32_t(Int(d)), 0, STACK_TAG_PLAIN);
}

// --- decimals -----------------------------------------------------------------

inline const uint8_t *digits(uint32_t w0) { return reinterpret_cast<a_numeric_buffer *>(uintptr_t(w0))->payload; }
inline void release_buffer(uint32_t w0) { stack_release_cell(w0, STACK_TAG_BUFFER); }
inline void push_buffer(dfm_RunState *s, const a_numeric_buffer *b) {
    stack(s).Push(uint32_t(reinterpret_cast<uintptr_t>(b)), 0, STACK_TAG_BUFFER);
}
inline void push_null_buffer(dfm_RunState *s) { stack(s).Push(0, 0, STACK_TAG_BUFFER); }

// The rounded decimal in a buffer of p / 2 + 3 bytes from the base heap.
a_numeric_buffer *decimal_result(dfm_RunState *s, const uint8_t *v, int p) {
    const int size = dec_buffer_size(dec_bytes_for_digits(p));
    a_numeric_buffer *b = eval_new_numeric_buffer(s->machine->baseHeap, size);
    memcpy(b->payload, v, size_t(v[0]) + 2);
    return b;
}

enum Target { I32, U32, I64, U64 };

template <Target T>
void num_to_int(dfm_RunState *s) {
    const uint32_t w0 = stack(s).PopKind(STACK_TAG_BUFFER)->w0;
    if (s->nullFlag != 0 || w0 == 0) {
        release_buffer(w0);
        s->nullFlag = 1;
        stack(s).Push(0, 0, STACK_TAG_PLAIN);
        return;
    }
    uint8_t scratch[kScratch];
    const uint8_t *v = digits(w0);
    memcpy(scratch, v, size_t(v[0]) + 2);
    const int p = precision_option(s);
    dec_truncate_digits(scratch, p, 0, p);
    bool fits;
    if constexpr (T == I32) fits = dec_fits_int32(scratch);
    else if constexpr (T == U32) fits = dec_fits_uint32(scratch);
    else if constexpr (T == I64) fits = dec_fits_int64(scratch);
    else fits = dec_fits_uint64(scratch);
    uint64_t r = 0;
    if (fits) {
        if constexpr (T == I32 || T == U32) r = uint32_t(dec_to_int32(scratch));
        else r = uint64_t(dec_to_int64(scratch));
    } else {
        fail_decimal(s, w0);
    }
    release_buffer(w0);
    if constexpr (T == I32 || T == U32) stack(s).Push(uint32_t(r), 0, STACK_TAG_PLAIN);
    else push64(s, r);
}

// The integer made a decimal of (p, s): p is operand bits 0-7, s 8-15.
void int_to_num(dfm_RunState *s, uint32_t w0, uint32_t w1, int domain) {
    if (s->nullFlag != 0) {
        push_null_buffer(s);
        return;
    }
    const int p = int(operand(s) & 0xFF) > 0 ? int(operand(s) & 0xFF) : 1;
    const int sc = int(operand(s) >> 8 & 0xFF);
    uint8_t scratch[kScratch];
    switch (domain) {
    case kInt: dec_from_int32(int32_t(w0), scratch, 8); break;
    case kUInt: dec_from_uint32(w0, scratch, 8); break;
    case kBigint: dec_from_int64(int64_t(uint64_t(w1) << 32 | w0), scratch, 12); break;
    default: dec_from_uint64(uint64_t(w1) << 32 | w0, scratch, 12); break;
    }
    dec_round_digits(scratch, p, sc, precision_option(s));
    if (dec_is_invalid(scratch) || scratch[0] + 2 > dec_buffer_size(dec_bytes_for_digits(p))) {
        fail_words(s, w0, w1, domain);
        s->nullFlag = 1;
        push_null_buffer(s);
        return;
    }
    push_buffer(s, decimal_result(s, scratch, p));
}

}  // namespace

void dfm_op_int_to_uint16(dfm_RunState *s) {
    test32(s, [](uint32_t v) { return v <= 65535u; }, kInt);
}
void dfm_op_int_to_int16(dfm_RunState *s) {
    test32(s, [](uint32_t v) { return int32_t(v) >= -32768 && int32_t(v) <= 32767; }, kInt);
}
void dfm_op_int_to_tiny(dfm_RunState *s) {
    test32(s, [](uint32_t v) { return v <= 255u; }, kInt);
}
void dfm_op_int_to_bit(dfm_RunState *s) {
    test32(s, [](uint32_t v) { return v <= 1u; }, kInt);
}
void dfm_op_int32_to_uint32(dfm_RunState *s) {
    test32(s, [](uint32_t v) { return int32_t(v) >= 0; }, kInt);
}
void dfm_op_int32_to_int64(dfm_RunState *s) {
    const uint32_t w0 = stack(s).Pop()->w0;
    push64(s, uint64_t(int64_t(int32_t(w0))));
}
void dfm_op_uint32_to_int32(dfm_RunState *s) {
    test32(s, [](uint32_t v) { return v <= 2147483647u; }, kUInt);
}
void dfm_op_uint32_to_uint64(dfm_RunState *s) {
    const uint32_t w0 = stack(s).Pop()->w0;
    push64(s, w0);
}
void dfm_op_int64_to_uint64(dfm_RunState *s) {
    const a_stack_cell *top = stack(s).Top();
    if (int32_t(top->w1) < 0) fail_words(s, top->w0, top->w1, kBigint);
}
void dfm_op_int64_to_int32(dfm_RunState *s) {
    const a_stack_cell c = *stack(s).Pop();
    const uint32_t extension = int32_t(c.w0) < 0 ? 0xFFFFFFFFu : 0;
    if (c.w1 != extension) fail_words(s, c.w0, c.w1, kBigint);
    stack(s).Push(c.w0, 0, STACK_TAG_PLAIN);
}
void dfm_op_uint64_to_int64(dfm_RunState *s) {
    const a_stack_cell *top = stack(s).Top();
    if ((top->w1 & 0x80000000u) != 0) fail_words(s, top->w0, top->w1, kUBigint);
}
void dfm_op_uint64_to_uint32(dfm_RunState *s) {
    const a_stack_cell c = *stack(s).Pop();
    if (c.w1 != 0) fail_words(s, c.w0, c.w1, kUBigint);
    stack(s).Push(c.w0, 0, STACK_TAG_PLAIN);
}

void dfm_op_d_to_f(dfm_RunState *s) {
    const double d = get_double(stack(s).Pop());
    if (isnan(d)) {
        push_float(s, float(d));
        return;
    }
    const double m = fabs(d);
    if (m > 3.4028234663852886e+38 || (m != 0.0 && m < 1.1754943508222875e-38)) {
        fail_double(s, d);
        push_float(s, 0.0f);
        return;
    }
    push_float(s, float(d));
}
void dfm_op_f_to_d(dfm_RunState *s) { push_double(s, double(get_float(stack(s).Pop()))); }
void dfm_op_d_to_int32(dfm_RunState *s) { d_to_32<int32_t>(s, -2147483648.0, 2147483647.0); }
void dfm_op_d_to_uint32(dfm_RunState *s) { d_to_32<uint32_t>(s, 0.0, 4294967295.0); }
void dfm_op_d_to_int64(dfm_RunState *s) {
    a_stack_cell *top = stack(s).Top();
    const double d = get_double(top);
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
        fail_double(s, d);
        return;
    }
    const uint64_t v = uint64_t(int64_t(d));
    top->w0 = uint32_t(v);
    top->w1 = uint32_t(v >> 32);
}
void dfm_op_d_to_uint64(dfm_RunState *s) {
    a_stack_cell *top = stack(s).Top();
    const double d = get_double(top);
    if (!(d >= 0.0 && d < 18446744073709551616.0)) {
        fail_double(s, d);
        return;
    }
    uint64_t v;
    if (d >= 9223372036854775808.0)
        v = uint64_t(int64_t(d - 9223372036854775808.0)) + (uint64_t(1) << 63);
    else
        v = uint64_t(int64_t(d));
    top->w0 = uint32_t(v);
    top->w1 = uint32_t(v >> 32);
}
void dfm_op_int32_to_d(dfm_RunState *s) { push_double(s, double(int32_t(stack(s).Pop()->w0))); }
void dfm_op_uint32_to_d(dfm_RunState *s) { push_double(s, double(stack(s).Pop()->w0)); }

void dfm_op_num_to_int32(dfm_RunState *s) { num_to_int<I32>(s); }
void dfm_op_num_to_uint32(dfm_RunState *s) { num_to_int<U32>(s); }
void dfm_op_num_to_int64(dfm_RunState *s) { num_to_int<I64>(s); }
void dfm_op_num_to_uint64(dfm_RunState *s) { num_to_int<U64>(s); }

void dfm_op_num_to_num(dfm_RunState *s) {
    const uint32_t w0 = stack(s).PopKind(STACK_TAG_BUFFER)->w0;
    if (s->nullFlag != 0 || w0 == 0) {
        release_buffer(w0);
        s->nullFlag = 1;
        push_null_buffer(s);
        return;
    }
    const int p = int(operand(s) & 0xFF) > 0 ? int(operand(s) & 0xFF) : 1;
    const int sc = int(operand(s) >> 8 & 0xFF);
    uint8_t scratch[kScratch];
    const uint8_t *v = digits(w0);
    memcpy(scratch, v, size_t(v[0]) + 2);
    dec_round_digits(scratch, p, sc, precision_option(s));
    a_numeric_buffer *r = nullptr;
    if (!dec_is_invalid(scratch) && scratch[0] + 2 <= dec_buffer_size(dec_bytes_for_digits(p))) {
        r = decimal_result(s, scratch, p);
    } else if (fail_decimal(s, w0)) {
        r = eval_new_numeric_buffer(s->machine->baseHeap, 2);
        dec_set_zero(r->payload);
    }
    release_buffer(w0);
    if (r != nullptr)
        push_buffer(s, r);
    else
        push_null_buffer(s);
}

void dfm_op_int64_to_num(dfm_RunState *s) {
    const a_stack_cell c = *stack(s).Pop();
    int_to_num(s, c.w0, c.w1, kBigint);
}
void dfm_op_uint64_to_num(dfm_RunState *s) {
    const a_stack_cell c = *stack(s).Pop();
    int_to_num(s, c.w0, c.w1, kUBigint);
}
void dfm_op_int32_to_num(dfm_RunState *s) { int_to_num(s, stack(s).Pop()->w0, 0, kInt); }
void dfm_op_uint32_to_num(dfm_RunState *s) { int_to_num(s, stack(s).Pop()->w0, 0, kUInt); }

// Operand bits: 0-14 the limit, 15 characters, 17 report truncation, 18 pass
// through, 19 the connection's NCHAR collation, 20 its CHAR collation.
void dfm_op_str_to_str(dfm_RunState *s) {
    const uint32_t w0 = stack(s).PopKind(STACK_TAG_STRING)->w0;
    auto *str = reinterpret_cast<a_string *>(uintptr_t(w0));
    if (s->nullFlag != 0 || str == nullptr) {
        stack_release_cell(w0, STACK_TAG_STRING);
        s->nullFlag = 1;
        stack(s).Push(0, 0, STACK_TAG_STRING);
        return;
    }
    const uint32_t o = operand(s);
    a_string *result;
    if (o & (1u << 18)) {
        result = dbstr_ref(str);
    } else {
        result = dfm_fitString(nullptr, str, o & 0x7FFF, (o & (1u << 15)) ? 1 : 0, s->machine->baseHeap,
                               (o & (1u << 17)) != 0, (o & (1u << 20)) != 0, (o & (1u << 19)) != 0);
    }
    stack_release_cell(w0, STACK_TAG_STRING);
    stack(s).Push(uint32_t(reinterpret_cast<uintptr_t>(result)), 0, STACK_TAG_STRING);
    if (err_pending()) dfm_finishReject(s);
}
