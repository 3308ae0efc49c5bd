// Arithmetic opcodes (2-38): add, subtract, multiply, divide and negate over
// 32- and 64-bit integers, floats, doubles and packed decimals.
//
// Binary integer and floating forms work in place: the right operand is
// popped and the left one (the new top) replaced by the result; 32-bit
// values and floats live in a slot's first word and the second is left
// alone. The plain integer forms wrap; the checked forms raise 632 with the
// operation's text ("2147483647 + 1", "-" directly before a negated
// operand), set the null indicator, still store the wrapped bits and end
// the run rejected. cadd/csub/cmul/cneg_int32 are always checked; the other
// integer forms are checked when their instruction's aux has
// DFM_ARITH_CHECKED (SQL arithmetic; the code generator's own counters keep
// the wrapping forms).
//
// A NULL operand (null indicator set) makes the result NULL before any test:
// no overflow is raised and no division-by-zero step is taken for the stale
// bits of a NULL's slot. Divisions pop both operands and push the quotient;
// a zero divisor (-0.0 counts) takes the division-by-zero step: 493 and a
// rejected run when divide_by_zero_error is on, else a NULL quotient. The
// one quotient that does not fit, the smallest signed integer divided by -1,
// raises 632 as the checked forms do (it must never reach the processor,
// which traps on it). Floating results keep IEEE infinities and NaNs.
//
// Decimal forms pop their operands (counted buffers, tag 0x80) and push a
// new buffer of p / 2 + 3 bytes (p: the operand's low byte) from the
// machine's base heap; with the null indicator set they release the
// operands and push a null pointer.
#include <stdint.h>
#include <string.h>

#include <limits>
#include <type_traits>

#include "engine/build/dfe_eval_kernels.h"
#include "engine/machine/dfm_family_ops.h"
#include "engine/machine/dfm_value_errors.h"
#include "engine/request/request_error.h"
#include "engine/values/decimal.h"
#include "engine/values/value.h"
#include "utils/messages/err_assertion.h"

namespace {

enum : uint32_t { kDivisionPrecision = 105200, kSubtractionPrecision = 105202 };

inline dfm_ValueStack &stack(dfm_RunState *s) { return *s->machine->valueStack; }
inline const a_option_snapshot *options(dfm_RunState *s) {
    return static_cast<const a_option_snapshot *>(s->machine->options);
}
inline uint16_t aux(dfm_RunState *s) { return s->cursor.cur->instr.aux; }
inline uint32_t operand(dfm_RunState *s) { return s->cursor.cur->instr.operand; }

template <typename T>
inline T get(const a_stack_cell *c) {
    T v;
    if constexpr (sizeof(T) == 4) {
        memcpy(&v, &c->w0, 4);
    } else {
        const uint64_t bits = uint64_t(c->w1) << 32 | c->w0;
        memcpy(&v, &bits, 8);
    }
    return v;
}
template <typename T>
inline void put(a_stack_cell *c, T v) {
    if constexpr (sizeof(T) == 4) {
        memcpy(&c->w0, &v, 4);
    } else {
        uint64_t bits;
        memcpy(&bits, &v, 8);
        c->w0 = uint32_t(bits);
        c->w1 = uint32_t(bits >> 32);
    }
}
template <typename T>
inline void push(dfm_RunState *s, T v) {
    a_stack_cell c{0, 0};
    put(&c, v);
    stack(s).Push(c.w0, c.w1, STACK_TAG_PLAIN);
}

// The value domain an integer type's operands are written as.
template <typename T>
constexpr int domain_of() {
    if constexpr (sizeof(T) == 4) return std::is_signed_v<T> ? 5 : 6;
    else return std::is_signed_v<T> ? 7 : 8;
}
template <typename T>
a_value value_of(T x) {
    a_value v;
    val_init(v);
    a_stack_cell c{0, 0};
    put(&c, x);
    val_set_data(v, c.w0, c.w1, domain_of<T>(), false);
    return v;
}

// The overflow of a checked form: 632, NULL, the run ended rejected.
template <typename T>
void overflow(dfm_RunState *s, char op, T left, const T *right) {
    const a_value l = value_of(left);
    if (right != nullptr) {
        const a_value r = value_of(*right);
        dfm_raiseArithOverflow(options(s), op, l, &r);
    } else {
        dfm_raiseArithOverflow(options(s), op, l, nullptr);
    }
    s->nullFlag = 1;
    dfm_finishReject(s);
}

enum Arith { ADD, SUB, MUL };
constexpr char kOpChar[] = {'+', '-', '*'};

template <typename T, Arith A>
inline bool overflows(T a, T b, T *r) {
    if constexpr (A == ADD) return __builtin_add_overflow(a, b, r);
    else if constexpr (A == SUB) return __builtin_sub_overflow(a, b, r);
    else return __builtin_mul_overflow(a, b, r);
}

// Integer forms: Checked 1 always checked, 0 checked by the aux bit.
template <typename T, Arith A, bool Checked>
void op_integer(dfm_RunState *s) {
    dfm_ValueStack &vs = stack(s);
    const T right = get<T>(vs.Pop());
    a_stack_cell *top = vs.Top();
    const T left = get<T>(top);
    T r;
    const bool over = overflows<T, A>(left, right, &r);
    put(top, r);
    if (over && s->nullFlag == 0 && (Checked || (aux(s) & DFM_ARITH_CHECKED) != 0)) overflow(s, kOpChar[A], left, &right);
}

template <typename T, Arith A>
void op_floating(dfm_RunState *s) {
    dfm_ValueStack &vs = stack(s);
    const T right = get<T>(vs.Pop());
    a_stack_cell *top = vs.Top();
    const T left = get<T>(top);
    T r;
    if constexpr (A == ADD) r = left + right;
    else if constexpr (A == SUB) r = left - right;
    else r = left * right;
    put(top, r);
}

// The division-by-zero step: 493 and the run ended, or a NULL quotient.
void divide_by_zero(dfm_RunState *s) {
    if (dfm_on_divide_by_zero(options(s))) {
        dfm_finishReject(s);
    } else {
        s->nullFlag = 1;
    }
}

template <typename T>
void op_divide(dfm_RunState *s) {
    dfm_ValueStack &vs = stack(s);
    const T right = get<T>(vs.Pop());
    const T left = get<T>(vs.Pop());
    if (s->nullFlag != 0) {
        vs.Push(0, 0, STACK_TAG_PLAIN);
        return;
    }
    if (right == T(0)) {
        vs.Push(0, 0, STACK_TAG_PLAIN);
        divide_by_zero(s);
        return;
    }
    if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        if (left == std::numeric_limits<T>::min() && right == T(-1)) {
            push(s, left);
            overflow(s, '/', left, &right);
            return;
        }
    }
    push(s, T(left / right));
}

template <typename T>
void op_negate_integer(dfm_RunState *s, bool checked) {
    a_stack_cell *top = stack(s).Top();
    const T v = get<T>(top);
    using U = std::make_unsigned_t<T>;
    put(top, T(U(0) - U(v)));
    if (checked && s->nullFlag == 0 && v == std::numeric_limits<T>::min()) overflow<T>(s, '-', v, nullptr);
}
template <typename T>
void op_negate_floating(dfm_RunState *s) {
    a_stack_cell *top = stack(s).Top();
    put(top, T(-get<T>(top)));
}

// --- decimals ---------------------------------------------------------------
inline uint8_t *digits(uint32_t w0) { return reinterpret_cast<a_numeric_buffer *>(uintptr_t(w0))->payload; }
inline void release(uint32_t w0) { stack_release_cell(w0, STACK_TAG_BUFFER); }
inline int precision(dfm_RunState *s) {
    const int p = int(operand(s) & 0xFF);
    return p > 0 ? p : 1;
}
a_numeric_buffer *new_result(dfm_RunState *s, int p) {
    // One byte more than the p / 2 + 3 the result takes: the digit routines
    // carry into it before normalising, as the build-time kernels allow.
    return eval_new_numeric_buffer(s->machine->baseHeap, dec_buffer_size(dec_bytes_for_digits(p)) + 1);
}
inline void push_buffer(dfm_RunState *s, const a_numeric_buffer *b) {
    stack(s).Push(uint32_t(reinterpret_cast<uintptr_t>(b)), 0, STACK_TAG_BUFFER);
}
// A NULL result: the operands given back, a null pointer pushed.
void null_decimal(dfm_RunState *s, uint32_t left, uint32_t right) {
    release(left);
    release(right);
    s->nullFlag = 1;
    stack(s).Push(0, 0, STACK_TAG_BUFFER);
}

enum DecOp { DADD, DSUB, DMUL, DDIV };

template <DecOp O>
void op_decimal(dfm_RunState *s) {
    dfm_ValueStack &vs = stack(s);
    const uint32_t right = vs.PopKind(STACK_TAG_BUFFER)->w0;
    const uint32_t left = vs.PopKind(STACK_TAG_BUFFER)->w0;
    // A null pointer is a NULL decimal whatever the indicator says.
    if (s->nullFlag != 0 || left == 0 || right == 0) {
        null_decimal(s, left, right);
        return;
    }
    const int p = precision(s);
    const uint8_t *a = digits(left), *b = digits(right);
    if constexpr (O == DSUB) {
        if (!dfe_dec_sub_fits(p, a, b)) {
            err_assertion_request(kSubtractionPrecision, "Incorrect precision for subtraction");
            null_decimal(s, left, right);
            dfm_finishReject(s);
            return;
        }
    }
    if constexpr (O == DDIV) {
        if (dec_is_zero(b)) {
            if (dfm_on_divide_by_zero(options(s))) {
                ++reinterpret_cast<a_numeric_buffer *>(uintptr_t(right))->refs;
                release(left);
                release(right);
                vs.Push(right, 0, STACK_TAG_BUFFER);
                dfm_finishReject(s);
            } else {
                null_decimal(s, left, right);
            }
            return;
        }
        if (!dfe_dec_div_fits(p, a, b)) {
            err_assertion_request(kDivisionPrecision, "Incorrect precision for division");
            null_decimal(s, left, right);
            dfm_finishReject(s);
            return;
        }
    }
    a_numeric_buffer *r = new_result(s, p);
    if constexpr (O == DADD) dec_add_digits(r->payload, a, b, p);
    else if constexpr (O == DSUB) dec_sub_digits(r->payload, a, b, p);
    else if constexpr (O == DMUL) dec_mul_digits(r->payload, a, b, p);
    else dec_div_digits(r->payload, a, b, p);
    release(left);
    release(right);
    push_buffer(s, r);
}

void op_neg_decimal(dfm_RunState *s) {
    dfm_ValueStack &vs = stack(s);
    const uint32_t w = vs.PopKind(STACK_TAG_BUFFER)->w0;
    if (s->nullFlag != 0 || w == 0) {
        release(w);
        s->nullFlag = 1;
        vs.Push(0, 0, STACK_TAG_BUFFER);
        return;
    }
    const uint8_t *v = digits(w);
    a_numeric_buffer *r = eval_new_numeric_buffer(s->machine->baseHeap, dec_buffer_size(v[0]));
    dec_negate(r->payload, v);
    release(w);
    push_buffer(s, r);
}

}  // namespace

void dfm_op_add_int32(dfm_RunState *s) { op_integer<int32_t, ADD, false>(s); }
void dfm_op_add_uint32(dfm_RunState *s) { op_integer<uint32_t, ADD, false>(s); }
void dfm_op_add_int64(dfm_RunState *s) { op_integer<int64_t, ADD, false>(s); }
void dfm_op_add_uint64(dfm_RunState *s) { op_integer<uint64_t, ADD, false>(s); }
void dfm_op_add_f(dfm_RunState *s) { op_floating<float, ADD>(s); }
void dfm_op_add_d(dfm_RunState *s) { op_floating<double, ADD>(s); }
void dfm_op_add_num(dfm_RunState *s) { op_decimal<DADD>(s); }
void dfm_op_cadd_int32(dfm_RunState *s) { op_integer<int32_t, ADD, true>(s); }
void dfm_op_sub_int32(dfm_RunState *s) { op_integer<int32_t, SUB, false>(s); }
void dfm_op_sub_uint32(dfm_RunState *s) { op_integer<uint32_t, SUB, false>(s); }
void dfm_op_sub_int64(dfm_RunState *s) { op_integer<int64_t, SUB, false>(s); }
void dfm_op_sub_uint64(dfm_RunState *s) { op_integer<uint64_t, SUB, false>(s); }
void dfm_op_sub_f(dfm_RunState *s) { op_floating<float, SUB>(s); }
void dfm_op_sub_d(dfm_RunState *s) { op_floating<double, SUB>(s); }
void dfm_op_sub_num(dfm_RunState *s) { op_decimal<DSUB>(s); }
void dfm_op_csub_int32(dfm_RunState *s) { op_integer<int32_t, SUB, true>(s); }
void dfm_op_mul_int32(dfm_RunState *s) { op_integer<int32_t, MUL, false>(s); }
void dfm_op_mul_uint32(dfm_RunState *s) { op_integer<uint32_t, MUL, false>(s); }
void dfm_op_mul_int64(dfm_RunState *s) { op_integer<int64_t, MUL, false>(s); }
void dfm_op_mul_uint64(dfm_RunState *s) { op_integer<uint64_t, MUL, false>(s); }
void dfm_op_mul_f(dfm_RunState *s) { op_floating<float, MUL>(s); }
void dfm_op_mul_d(dfm_RunState *s) { op_floating<double, MUL>(s); }
void dfm_op_mul_num(dfm_RunState *s) { op_decimal<DMUL>(s); }
void dfm_op_cmul_int32(dfm_RunState *s) { op_integer<int32_t, MUL, true>(s); }
void dfm_op_div_int32(dfm_RunState *s) { op_divide<int32_t>(s); }
void dfm_op_div_uint32(dfm_RunState *s) { op_divide<uint32_t>(s); }
void dfm_op_div_int64(dfm_RunState *s) { op_divide<int64_t>(s); }
void dfm_op_div_uint64(dfm_RunState *s) { op_divide<uint64_t>(s); }
void dfm_op_div_f(dfm_RunState *s) { op_divide<float>(s); }
void dfm_op_div_d(dfm_RunState *s) { op_divide<double>(s); }
void dfm_op_div_num(dfm_RunState *s) { op_decimal<DDIV>(s); }
void dfm_op_neg_int32(dfm_RunState *s) { op_negate_integer<int32_t>(s, false); }
void dfm_op_neg_int64(dfm_RunState *s) { op_negate_integer<int64_t>(s, (aux(s) & DFM_ARITH_CHECKED) != 0); }
void dfm_op_neg_f(dfm_RunState *s) { op_negate_floating<float>(s); }
void dfm_op_neg_d(dfm_RunState *s) { op_negate_floating<double>(s); }
void dfm_op_neg_num(dfm_RunState *s) { op_neg_decimal(s); }
void dfm_op_cneg_int32(dfm_RunState *s) { op_negate_integer<int32_t>(s, true); }
