// The aggregate accumulator opcodes (86-133), the NULL skip in front of
// them (135) and the window ranking opcodes (81-85).
//
// Each keeps its running value in column `operand` of the machine's result
// row (the grouping or window operator gave it its start value: counts and
// ranks 0, a list's accumulator an empty string, every other NULL); the
// column before it is the companion count some forms read. The argument is
// the top cell of the value stack and is always popped; strings and
// decimals give back the reference the cell held.
//
// Ranges: a count, a rank or a 32-bit sum that would leave the 32-bit range
// raises 632 with the two values and keeps the accumulator; a decimal sum
// that leaves its precision does the same. Decimals an accumulator holds
// are its own: a buffer shared with another holder (or static) is copied
// before any sum or inverse sum changes it in place.
//
// NULL arguments: the forms that see the null indicator skip the value
// and, under ansinull, note warning 724 (unless an error is recorded).
#include <string.h>

#include "engine/build/dfe_eval_kernels.h"
#include "engine/build/option_snapshot.h"
#include "engine/machine/dfm_agg_hooks.h"
#include "engine/machine/dfm_family_ops.h"
#include "engine/machine/dfm_value_errors.h"
#include "engine/request/request_error.h"
#include "engine/values/decimal.h"
#include "engine/values/dbstr_ops.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "utils/messages/err_assertion.h"

// Performs the per-row step of aggregates and window rankings on the machine's result row. Each
// handler near the end picks a template or helper. That helper takes the accumulator column from
// the current instruction, pops the argument if the form has one, moves over a second instruction
// slot where the form has one, and then updates the column. The inverse forms take a value back
// out of a running count or sum, and several forms also read the column before the accumulator.
// The two hooks start as null, so the bit-string steps test them before calling.
dfm_AggHooks dfm_aggHooks = {nullptr, nullptr};

namespace {

// The masks match the second word of the extra slot, where VisitMinMax puts 4 for MIN and 1 for
// MAX. The handlers AND that word with the result of val_compare(argument, held).
enum : int { kWarnNullEliminated = 724, kMaskGreater = 1, kMaskLess = 4 };

inline dfm_ValueStack &stack(dfm_RunState *s) { return *s->machine->valueStack; }
inline dfv_Row *acc_row(dfm_RunState *s) { return s->machine->resultRow; }
inline uint32_t operand(dfm_RunState *s) { return s->cursor.cur->instr.operand; }
inline uint16_t aux(dfm_RunState *s) { return s->cursor.cur->instr.aux; }
inline const a_option_snapshot *options(dfm_RunState *s) {
    return static_cast<const a_option_snapshot *>(s->machine->options);
}
// The extra slot of a two-slot form.
inline const dfm_Slot &extra(dfm_RunState *s) {
    // This moves the cursor, so operand() and aux() must be read before it: afterwards they would
    // read the second slot as if it were the instruction. Two-slot handlers call it on every path,
    // even where the words are discarded, so the cursor ends on the same slot whatever the
    // argument was.
    s->cursor.NextSlot();
    return *s->cursor.cur;
}

void note_null_eliminated(dfm_RunState *s) {
    if ((s->machine->machineFlags & MF_ANSINULL) == 0 || err_pending()) return;
    err_raise(kWarnNullEliminated);
}

// A popped cell: its words, tag and whether the argument was NULL.
struct Arg {
    uint32_t w0, w1;
    uint8_t tag;
    bool null;
    // The tag alone decides whether w0 is a pointer, so the words of a plain number are not taken
    // for a string or a buffer.
    a_string *string() const { return tag == STACK_TAG_STRING ? reinterpret_cast<a_string *>(uintptr_t(w0)) : nullptr; }
    a_numeric_buffer *buffer() const {
        return tag == STACK_TAG_BUFFER ? reinterpret_cast<a_numeric_buffer *>(uintptr_t(w0)) : nullptr;
    }
    // Gives back the reference the cell held.
    void Drop() {
        if (a_string *t = string()) dbstr_release(t);
        if (a_numeric_buffer *b = buffer()) {
            // A static buffer's count goes down like any other, but the buffer is not deleted when
            // the count reaches 0.
            if (--b->refs == 0 && (b->flags & VAL_BUFFER_STATIC) == 0) heap_delete(b);
        }
        // With the tag back to plain, string() and buffer() answer none, so a second Drop releases
        // nothing.
        tag = STACK_TAG_PLAIN;
    }
};
Arg pop(dfm_RunState *s) {
    uint8_t tag = 0;
    a_stack_cell *c = stack(s).Pop(&tag);
    // NULL comes from the machine's single indicator, not from the cell, so this must run while
    // the indicator still describes the argument. Two pops in a row under the same indicator
    // report the same answer.
    return Arg{c->w0, c->w1, tag, s->nullFlag != 0};
}

// A value record over words with no reference of its own (for comparing).
a_value view(uintptr_t w0, uint32_t w1, int domain, uint8_t owner, uint16_t prec_scale) {
    a_value v;
    val_init(v);
    v.word0 = w0;
    v.word1 = w1;
    v.null = 0;
    v.defined = 1;
    v.domain = uint8_t(domain);
    // The owner says what word0 points to, but no reference is taken. The string or buffer must
    // outlive the view, and the min/max callers do not release the view, since that would give
    // back a count it never took.
    v.owner = owner;
    v.prec_scale = prec_scale;
    return v;
}

// 632 naming the accumulator and the argument.
void raise_range(dfm_RunState *s, int domain, uint64_t left, uint64_t right) {
    a_value a, b;
    val_init(a);
    val_init(b);
    val_set_int64(a, domain, int64_t(left), nullptr);
    val_set_int64(b, domain, int64_t(right), nullptr);
    // The operator is fixed to '+', so callers that subtract from a held value pass the negated
    // amount: an inverse count step is reported as n + -1.
    dfm_raiseArithOverflow(options(s), '+', a, &b);
    val_release(a);
    val_release(b);
}

// ---- counts ----

void count_step(dfm_RunState *s, int32_t by) {
    const uint32_t i = operand(s);
    a_value *v = acc_row(s)->PrepareWrite(i);
    // The count is held as 32 bits in a possibly wider word. Going through uint32_t and then
    // int32_t restores the sign: a stored 0xFFFFFFFF reads as -1.
    const int32_t n = int32_t(uint32_t(v->word0));
    int32_t r;
    // On overflow the function returns before word0 is written. With n = 2147483647 and by = 1,
    // the count stays 2147483647 and the error is raised.
    if (__builtin_add_overflow(n, by, &r)) {
        raise_range(s, 5, uint64_t(int64_t(n)), uint64_t(int64_t(by)));
        return;
    }
    v->word0 = uint32_t(r);
}

// A NULL string or decimal argument is not counted.
void count_ref(dfm_RunState *s, int32_t by, bool note) {
    Arg a = pop(s);
    const bool null = a.null;
    a.Drop();
    if (null) {
        // The inverse forms pass note as false, so a NULL that is taken back out raises no second
        // warning.
        if (note) note_null_eliminated(s);
        return;
    }
    count_step(s, by);
}

// ---- sums ----

void sum_int32(dfm_RunState *s, bool inverse) {
    const uint32_t i = operand(s);
    const Arg a = pop(s);
    dfv_Row *row = acc_row(s);
    const int32_t v = int32_t(a.w0);
    // The first value becomes the sum itself. For an inverse step on a NULL sum the start is 0 -
    // v, so removing 7 leaves -7 and a later 10 brings it to 3. Only v = -2147483648 has no 32-bit
    // negative, hence the checked subtraction.
    if (row->IsNull(i)) {
        int32_t start = v;
        if (inverse && __builtin_sub_overflow(0, v, &start)) {
            raise_range(s, 5, 0, uint64_t(int64_t(v)));
            return;
        }
        row->SetInt32(i, uint32_t(start));
        return;
    }
    // A companion count of 0 means no values remain, so the sum goes back to NULL rather than to
    // 0. This needs the count in column i - 1 to have been lowered before the inverse sum runs.
    if (inverse && row->GetInt32(i - 1) == 0) {
        row->SetNull(i);
        return;
    }
    a_value *acc = row->PrepareWrite(i);
    const int32_t cur = int32_t(uint32_t(acc->word0));
    int32_t r;
    if (inverse ? __builtin_sub_overflow(cur, v, &r) : __builtin_add_overflow(cur, v, &r)) {
        // The negation is done in 64 bits because -(-2147483648) does not fit in 32.
        raise_range(s, 5, uint64_t(int64_t(cur)), uint64_t(int64_t(inverse ? -int64_t(v) : v)));
        return;
    }
    acc->word0 = uint32_t(r);
}

// w1 is the high half: 1.0 has the bits 0x3FF0000000000000, so w0 is 0 and w1 is 0x3FF00000. The
// memcpy reinterprets the bits without breaking the aliasing rules.
double as_double(uint32_t w0, uint32_t w1) {
    const uint64_t b = uint64_t(w1) << 32 | w0;
    double d;
    memcpy(&d, &b, 8);
    return d;
}
void double_words(double d, uint32_t *w0, uint32_t *w1) {
    uint64_t b;
    memcpy(&b, &d, 8);
    *w0 = uint32_t(b);
    *w1 = uint32_t(b >> 32);
}

void sum_d(dfm_RunState *s, bool inverse) {
    const uint32_t i = operand(s);
    const Arg a = pop(s);
    dfv_Row *row = acc_row(s);
    const double v = as_double(a.w0, a.w1);
    uint32_t w0, w1;
    if (row->IsNull(i)) {
        double_words(inverse ? -v : v, &w0, &w1);
        row->SetData(i, w0, w1);
        return;
    }
    if (inverse && row->GetInt32(i - 1) == 0) {
        row->SetNull(i);
        return;
    }
    a_value *acc = row->WritableValue(i);
    // There is no range test here, unlike the integer and decimal sums: a result too large for a
    // double becomes an infinity by the usual floating-point rules.
    double_words(as_double(uint32_t(acc->word0), acc->word1) + (inverse ? -v : v), &w0, &w1);
    // Writing the words directly is enough, because this point is reached only when the
    // accumulator is not NULL and its null mark needs no change.
    acc->word0 = w0;
    acc->word1 = w1;
}

// A new buffer of the result row's heap for p digits holding d.
a_numeric_buffer *new_decimal(dfm_RunState *s, int p, const uint8_t *d) {
    // The room follows the declared precision, so later sums can be written in place: p = 10 gives
    // 10 / 2 + 3 = 8 bytes. The first payload byte is a length and d[0] + 2 bytes are copied, so a
    // longer input widens the room: d[0] = 9 gives 11.
    int room = p / 2 + 3;
    if (d[0] + 2 > room) room = d[0] + 2;
    a_numeric_buffer *b = eval_new_numeric_buffer(s->machine->heap, room);
    memcpy(b->payload, d, size_t(d[0]) + 2);
    return b;
}
void store_buffer(dfv_Row *row, uint32_t i, a_numeric_buffer *b) {
    row->SetData64(i, uint64_t(reinterpret_cast<uintptr_t>(b)));
}

// The accumulator's buffer, made this accumulator's own first when it is
// shared or static.
a_numeric_buffer *private_buffer(dfm_RunState *s, dfv_Row *row, uint32_t i, int p) {
    auto *b = static_cast<a_numeric_buffer *>(row->GetPointer(i));
    // Writing into a shared buffer would change the value seen by its other holders, and a static
    // one must stay as it is. In both cases the digits are copied and the column is pointed at the
    // copy.
    if (b->refs > 1 || (b->flags & VAL_BUFFER_STATIC) != 0) {
        a_numeric_buffer *own = new_decimal(s, p, b->payload);
        a_value *v = row->WritableValue(i);
        // Precision, scale and domain are read before the value is overwritten and then handed
        // back, so the column keeps its type while its buffer changes.
        const uint16_t ps = v->prec_scale;
        const int domain = v->domain;
        val_set_buffer(*v, own, domain, ps);
        return own;
    }
    return b;
}

void sum_num(dfm_RunState *s, bool inverse) {
    const uint32_t i = operand(s);
    Arg a = pop(s);
    // The extra slot is consumed before the NULL test, so the early return leaves the cursor in
    // the right place. The low byte of its first word is the precision.
    const int p = extra(s).w[0] & 0xFF;
    if (a.null) {
        if (!inverse) note_null_eliminated(s);
        a.Drop();
        return;
    }
    if (p > 127) {
        if (inverse)
            err_assertion_request(106803, "Inverse Sum of invalid numeric");
        else
            err_assertion_request(106802, "Sum of invalid numeric");
    }
    // x points into the argument's own buffer, so each Drop below must come after the last use of
    // x.
    const uint8_t *x = a.buffer() != nullptr ? a.buffer()->payload : nullptr;
    dfv_Row *row = acc_row(s);
    if (x == nullptr) {
        a.Drop();
        return;
    }
    if (row->IsNull(i)) {
        // As in the integer sum, an inverse step on a NULL accumulator starts from the negated
        // value. new_decimal copies the digits, so later in-place sums do not touch the argument.
        uint8_t neg[DEC_MAX_BYTES + 2];
        if (inverse) dec_negate(neg, x);
        store_buffer(row, i, new_decimal(s, p, inverse ? neg : x));
        a.Drop();
        return;
    }
    if (inverse && row->GetInt32(i - 1) == 0) {
        row->SetNull(i);
        a.Drop();
        return;
    }
    a_numeric_buffer *acc = private_buffer(s, row, i, p);
    const int room = p / 2 + 3;
    if (inverse && !dfe_dec_sub_fits(p, acc->payload, x)) {
        err_assertion_request(105202, "Incorrect precision for subtraction");
        a.Drop();
        return;
    }
    // The result is built in a scratch array and copied over the accumulator only after the test
    // below, so a sum that does not fit leaves the old digits intact.
    uint8_t r[DEC_MAX_BYTES + 8];
    if (inverse)
        dec_sub_digits(r, acc->payload, x, p);
    else
        dec_add_digits(r, acc->payload, x, p);
    // The length byte plus 2 is compared with the room that new_decimal gives for this precision:
    // for p = 10 the room is 8, so a result with r[0] = 7 would need 9 bytes and is refused.
    if (dec_is_invalid(r) || r[0] + 2 > room) {
        a_value left = view(reinterpret_cast<uintptr_t>(acc), 0, 9, VAL_OWNER_BUFFER, 0);
        a_value right = view(reinterpret_cast<uintptr_t>(a.buffer()), 0, 9, VAL_OWNER_BUFFER, 0);
        val_set_numeric(left, acc);
        val_set_numeric(right, a.buffer());
        dfm_raiseArithOverflow(options(s), inverse ? '-' : '+', left, &right);
        a.Drop();
        return;
    }
    memcpy(acc->payload, r, size_t(r[0]) + 2);
    a.Drop();
}

// ---- minimum and maximum of fixed types ----

template <typename T>
T value_of(uint32_t w0, uint32_t w1) {
    if constexpr (sizeof(T) == 8) {
        const uint64_t b = uint64_t(w1) << 32 | w0;
        T t;
        memcpy(&t, &b, 8);
        return t;
    } else {
        T t;
        memcpy(&t, &w0, 4);
        return t;
    }
}

// T chooses how the same words compare: 0xFFFFFFFF is -1 as int32_t but 4294967295 as uint32_t.
// The argument is not tested for NULL here, so a nullable one needs null_agg_arg in front of this
// instruction.
template <typename T, bool Max>
void minmax_fixed(dfm_RunState *s) {
    const uint32_t i = operand(s);
    const Arg a = pop(s);
    dfv_Row *row = acc_row(s);
    // Any value beats a NULL accumulator, so the first one is stored without a comparison. On a
    // tie later on, the held value stays.
    if (row->IsNull(i)) {
        if constexpr (sizeof(T) == 8)
            row->SetData(i, a.w0, a.w1);
        else
            row->SetInt32(i, a.w0);
        return;
    }
    const a_value *cur = row->ValuePtr(i);
    const T held = value_of<T>(uint32_t(cur->word0), cur->word1), v = value_of<T>(a.w0, a.w1);
    // A comparison with a NaN is false: a held NaN stays, a NaN never wins.
    if (Max ? v > held : v < held) {
        if constexpr (sizeof(T) == 8)
            row->SetData(i, a.w0, a.w1);
        else
            row->SetInt32(i, a.w0);
    }
}

// ---- minimum and maximum through the value comparison ----

void minmax_datetime(dfm_RunState *s, int domain) {
    const uint32_t i = operand(s);
    const Arg a = pop(s);
    // One handler serves both MIN and MAX, and the direction comes from this mask. It is read
    // before the NULL accumulator path returns, so the second slot is always passed.
    const uint8_t mask = uint8_t(extra(s).w[1] & 0xFF);
    dfv_Row *row = acc_row(s);
    if (row->IsNull(i)) {
        row->SetData(i, a.w0, a.w1);
        return;
    }
    const dfv_Data d = row->GetData(i);
    const a_value cur = view(d.word0, d.word1, domain, VAL_OWNER_INLINE, 0);
    const a_value arg = view(a.w0, a.w1, domain, VAL_OWNER_INLINE, 0);
    // The argument is the left side, so mask 4 replaces the held value when the argument is
    // smaller and mask 1 when it is greater. Swapping the two operands would exchange MIN and MAX.
    if ((val_compare(arg, cur) & mask) != 0) row->SetData(i, a.w0, a.w1);
}

void store_decimal_copy(dfm_RunState *s, dfv_Row *row, uint32_t i, const uint8_t *d, int domain, uint16_t w) {
    a_value v;
    val_init(v);
    // The low byte of w sizes the new buffer, while the whole word is stored as precision and
    // scale. Copying lets the caller drop the argument afterwards without affecting the
    // accumulator.
    val_set_buffer(v, new_decimal(s, w & 0xFF, d), domain, w);
    row->SetValue(i, v);
    val_release(v);
}

void store_string_copy(dfm_RunState *s, dfv_Row *row, uint32_t i, a_string *t, int domain) {
    a_value v;
    val_init(v);
    // The copy is made in the result row's heap, so the accumulator does not depend on the
    // lifetime of the argument's string.
    val_set_string(v, dbstr_copy_to_temp(s->machine->heap, t), domain);
    row->SetValue(i, v);
    val_release(v);
}

void minmax_num(dfm_RunState *s) {
    const uint32_t i = operand(s);
    Arg a = pop(s);
    const dfm_Slot &x = extra(s);
    const uint16_t w = uint16_t(x.w[0]);
    const uint8_t mask = uint8_t(x.w[1] & 0xFF);
    if (w & 0x80) err_assertion_request(106804, "min/max of invalid numeric");
    if (a.null || a.buffer() == nullptr) {
        if (a.null) note_null_eliminated(s);
        a.Drop();
        return;
    }
    dfv_Row *row = acc_row(s);
    const uint8_t *d = a.buffer()->payload;
    if (row->IsNull(i)) {
        store_decimal_copy(s, row, i, d, 9, w);
    } else {
        auto *held = static_cast<a_numeric_buffer *>(row->GetPointer(i));
        // Both views carry the same precision and scale word, taken from the instruction, so the
        // two buffers are compared at one scale.
        const a_value cur = view(reinterpret_cast<uintptr_t>(held), 0, 9, VAL_OWNER_BUFFER, w);
        const a_value arg = view(reinterpret_cast<uintptr_t>(a.buffer()), 0, 9, VAL_OWNER_BUFFER, w);
        if ((val_compare(arg, cur) & mask) != 0) store_decimal_copy(s, row, i, d, 9, w);
    }
    a.Drop();
}

void minmax_str(dfm_RunState *s) {
    const uint32_t i = operand(s);
    // aux holds the node's data type; it goes into both comparison views and into the stored copy.
    const int domain = aux(s);
    Arg a = pop(s);
    const uint8_t mask = uint8_t(extra(s).w[1] & 0xFF);
    if (a.null || a.string() == nullptr) {
        if (a.null) note_null_eliminated(s);
        a.Drop();
        return;
    }
    dfv_Row *row = acc_row(s);
    if (row->IsNull(i)) {
        store_string_copy(s, row, i, a.string(), domain);
    } else {
        const a_value cur = view(reinterpret_cast<uintptr_t>(row->GetPointer(i)), 0, domain, VAL_OWNER_STRING, 0);
        const a_value arg = view(reinterpret_cast<uintptr_t>(a.string()), 0, domain, VAL_OWNER_STRING, 0);
        if ((val_compare(arg, cur) & mask) != 0) store_string_copy(s, row, i, a.string(), domain);
    }
    a.Drop();
}

// ---- first and last values ----

template <bool TwoWords>
void first_fixed(dfm_RunState *s) {
    const uint32_t i = operand(s);
    const Arg a = pop(s);
    dfv_Row *row = acc_row(s);
    // Only the row at which the companion count is exactly 1 may store. If that row's argument is
    // NULL nothing is written, and later rows, with a higher count, do not replace it.
    if (a.null || row->GetInt32(i - 1) != 1) return;
    if (TwoWords)
        row->SetData(i, a.w0, a.w1);
    else
        row->SetInt32(i, a.w0);
}
template <bool TwoWords>
void last_fixed(dfm_RunState *s) {
    const uint32_t i = operand(s);
    const Arg a = pop(s);
    dfv_Row *row = acc_row(s);
    // A NULL clears the column, so the result follows the latest row even when an earlier one had
    // a value.
    if (a.null) {
        row->SetNull(i);
        return;
    }
    if (TwoWords)
        row->SetData(i, a.w0, a.w1);
    else
        row->SetInt32(i, a.w0);
}

// LAST lets a NULL overwrite the held value; LAST_NONNULL keeps the held value and may note the
// warning instead. For the values A, NULL the first ends as NULL and the second as A.
enum Which { FIRST, LAST, LAST_NONNULL };

template <Which W, bool Num>
void first_last_ref(dfm_RunState *s) {
    const uint32_t i = operand(s);
    const int domain = aux(s);
    Arg a = pop(s);
    // Only the decimal forms have a second slot, as VisitFirstLast emits them. Reading one for a
    // string would move the cursor onto the next instruction.
    const uint16_t w = Num ? uint16_t(extra(s).w[0]) : 0;
    dfv_Row *row = acc_row(s);
    const bool null = a.null || (Num ? a.buffer() == nullptr : a.string() == nullptr);
    if (W == FIRST) {
        if (!null && row->GetInt32(i - 1) == 1) {
            if (Num)
                store_decimal_copy(s, row, i, a.buffer()->payload, domain, w);
            else
                store_string_copy(s, row, i, a.string(), domain);
        }
    } else if (null) {
        if (W == LAST)
            row->SetNull(i);
        else
            note_null_eliminated(s);
    } else if (Num) {
        store_decimal_copy(s, row, i, a.buffer()->payload, domain, w);
    } else {
        store_string_copy(s, row, i, a.string(), domain);
    }
    a.Drop();
}

// ---- concatenations ----

// The accumulator's string when it may be appended to in place.
DbMutableString *appendable(dfv_Row *row, uint32_t i) {
    if (row->IsNull(i)) return nullptr;
    auto *t = static_cast<a_string *>(row->GetPointer(i));
    // With more than one reference, growing the text in place would also change it for the other
    // holder, so the caller has to copy.
    if (t == nullptr || t->refs != 1) return nullptr;
    return dynamic_cast<DbMutableString *>(t);
}

// A new temporary string of the result row's heap holding s, with room
// for at least `room` bytes in place.
DbTempString *copy_with_room(dfm_RunState *s, a_string *from, uint32_t room) {
    DbTempString *t = dbstr_new_temp(s->machine->heap, room, 1, nullptr, nullptr, false);
    // A none or empty source leaves the new string empty but with its room reserved.
    if (t != nullptr && from != nullptr && from->length != 0) dbstr_append_string(t, from, from->length);
    return t;
}

void store_string(dfv_Row *row, uint32_t i, a_string *t, int domain) {
    a_value v;
    val_init(v);
    val_set_string(v, t, domain);
    row->SetValue(i, v);
    val_release(v);
}

// acc := acc + delimiter + value (the value alone when acc is empty or
// NULL). The accumulator grows in place; when its room runs out (or it is
// shared) it moves to a copy with twice the room it needs, so n appends
// copy the running value O(log n) times.
void append_to(dfm_RunState *s, dfv_Row *row, uint32_t i, int domain, a_string *delimiter, a_string *value) {
    a_string *held = row->IsNull(i) ? nullptr : static_cast<a_string *>(row->GetPointer(i));
    const uint32_t dl = delimiter != nullptr ? delimiter->length : 0;
    if (held == nullptr || held->length == 0) {
        // The first value is stored without a delimiter and with at least 64 bytes of room, so
        // short lists can grow for a few rows before a copy is needed.
        DbTempString *t = copy_with_room(s, value, value->length < 64 ? 64 : value->length);
        store_string(row, i, t, domain);
        return;
    }
    // The sum is made in 64 bits, so neither it nor the doubling below can wrap at 32 bits.
    const uint64_t need = uint64_t(held->length) + dl + value->length;
    DbMutableString *m = appendable(row, i);
    auto *temp = dynamic_cast<DbTempString *>(m);
    // A string that already has a page chain can grow whatever its capacity. Without one, the
    // whole new length must fit. A mutable string that is not a DbTempString counts as not fitting
    // and is copied.
    const bool fits = temp != nullptr && (temp->page_chain != nullptr || need <= temp->capacity);
    if (m == nullptr || !fits) {
        // Doubling stops at 65535: a need of 100 gives 200, a need of 40000 gives 65535, and a
        // need of 70000 gives exactly 70000.
        const uint64_t room = need * 2 > 0xFFFF ? (need > 0xFFFF ? need : 0xFFFF) : need * 2;
        DbTempString *t = copy_with_room(s, held, uint32_t(room));
        if (t == nullptr) return;
        store_string(row, i, t, domain);
        // The row now holds the copy, so the appends below through m go straight into the
        // accumulator.
        m = t;
    }
    if (dl != 0) dbstr_append_string(m, delimiter, dl);
    dbstr_append_string(m, value, value->length);
}

void op_list_impl(dfm_RunState *s) {
    const uint32_t i = operand(s);
    const int domain = aux(s);
    // One indicator covers both operands, so when it is set the value is left out of the list.
    const bool null = s->nullFlag != 0;
    // The delimiter was pushed last and so comes off first; reversing the two pops would exchange
    // delimiter and value.
    Arg delimiter = pop(s);
    Arg value = pop(s);
    (void)extra(s);
    if (null || value.string() == nullptr) {
        if (null) note_null_eliminated(s);
    } else if (value.string()->length != 0) {
        // Empty values do not get here, so they add neither text nor a delimiter: a, empty, b with
        // a comma gives a,b.
        append_to(s, acc_row(s), i, domain, delimiter.string(), value.string());
    }
    delimiter.Drop();
    value.Drop();
}

void op_xmlagg_impl(dfm_RunState *s) {
    const uint32_t i = operand(s);
    const int domain = aux(s);
    Arg a = pop(s);
    (void)extra(s);
    if (a.null || a.string() == nullptr) {
        if (a.null) note_null_eliminated(s);
    } else if (a.string()->length != 0) {
        // No delimiter is passed, so the pieces are joined directly.
        append_to(s, acc_row(s), i, domain, nullptr, a.string());
    }
    a.Drop();
}

// ---- bit strings ----

void bit_combine(dfm_RunState *s, int op) {
    const uint32_t i = operand(s);
    const int domain = aux(s);
    Arg a = pop(s);
    (void)extra(s);
    dfv_Row *row = acc_row(s);
    if (a.null || a.string() == nullptr) {
        if (a.null) note_null_eliminated(s);
    } else if (row->IsNull(i)) {
        // The first string is copied as it is, since combining it with a NULL accumulator has no
        // meaning.
        store_string_copy(s, row, i, a.string(), domain);
    } else if (dfm_aggHooks.bitCombine != nullptr) {
        // The hook returns a new string rather than changing the held one, so the result replaces
        // the accumulator through a value record.
        a_string *r = dfm_aggHooks.bitCombine(s->machine->heap, static_cast<a_string *>(row->GetPointer(i)), a.string(), op);
        a_value v;
        val_init(v);
        val_set_string(v, r, domain);
        row->SetValue(i, v);
        val_release(v);
    }
    a.Drop();
}

void bit_set(dfm_RunState *s) {
    const uint32_t i = operand(s);
    const int domain = aux(s);
    // The argument is a plain bit position without a reference, so this function never calls Drop.
    const Arg a = pop(s);
    (void)extra(s);
    dfv_Row *row = acc_row(s);
    if (a.null) {
        note_null_eliminated(s);
        return;
    }
    if (dfm_aggHooks.bitSet == nullptr) return;
    // A NULL accumulator passes none, which the hook treats as an empty string, so the first
    // position starts the result.
    a_string *source = row->IsNull(i) ? nullptr : static_cast<a_string *>(row->GetPointer(i));
    a_string *r = dfm_aggHooks.bitSet(s->machine->heap, source, a.w0, "set_bits");
    // A string returned alongside a recorded error is released here, because it will not reach the
    // row. The accumulator keeps its old value and the step ends as a reject.
    if (err_pending() || r == nullptr) {
        if (r != nullptr) dbstr_release(r);
        dfm_finishReject(s);
        return;
    }
    a_value v;
    val_init(v);
    val_set_string(v, r, domain);
    row->SetValue(i, v);
    val_release(v);
}

// ---- ranking ----

void rank_add(dfm_RunState *s, uint32_t i, int32_t by, bool set, int32_t to) {
    a_value *v = acc_row(s)->PrepareWrite(i);
    // With set, the rank is replaced by `to` and `by` is ignored; otherwise `by` is added with an
    // overflow check that leaves the old rank in place.
    if (set) {
        v->word0 = uint32_t(to);
        return;
    }
    int32_t r;
    if (__builtin_add_overflow(int32_t(uint32_t(v->word0)), by, &r)) {
        raise_range(s, 5, uint64_t(int64_t(int32_t(uint32_t(v->word0)))), uint64_t(int64_t(by)));
        return;
    }
    v->word0 = uint32_t(r);
}

void set_rank_double(dfm_RunState *s, uint32_t i, double d) {
    a_value *v = acc_row(s)->WritableValue(i);
    uint32_t w0, w1;
    double_words(d, &w0, &w1);
    v->word0 = w0;
    v->word1 = w1;
    // The words are written directly, so the null mark has to be cleared here as well.
    v->null = 0;
}

}  // namespace

// ---- handlers ----

void dfm_op_row_number(dfm_RunState *s) { rank_add(s, operand(s), 1, false, 0); }
void dfm_op_rank(dfm_RunState *s) {
    // Rows that tie with the previous one keep its rank. With the row number in column i - 1, the
    // values 10, 10, 20 have row numbers 1, 2, 3 and get ranks 1, 1, 3, while dense_rank below
    // gives 1, 1, 2.
    if ((s->runFlags & RF_NEW_PEER_GROUP) == 0) return;
    const uint32_t i = operand(s);
    rank_add(s, i, 0, true, int32_t(acc_row(s)->GetInt32(i - 1)));
}
void dfm_op_dense_rank(dfm_RunState *s) {
    if ((s->runFlags & RF_NEW_PEER_GROUP) == 0) return;
    rank_add(s, operand(s), 1, false, 0);
}
void dfm_op_percent_rank(dfm_RunState *s) {
    if ((s->runFlags & RF_NEW_PEER_GROUP) == 0) return;
    const uint32_t i = operand(s);
    const double r = double(int32_t(acc_row(s)->GetInt32(i - 1))) - 1.0;
    // With fewer than two rows the divisor would be 0, so the result is 0.0. For 10, 10, 20 the
    // new peer groups begin at 1 and 3, giving 0 / 2 = 0.0 and 2 / 2 = 1.0; the tied row keeps
    // 0.0.
    set_rank_double(s, i, s->windowRows < 2 ? 0.0 : r / double(s->windowRows - 1));
}
void dfm_op_cume_dist(dfm_RunState *s) {
    const uint32_t i = operand(s);
    // There is no peer test here, so tied rows agree only if column i - 1 holds the same count for
    // each. Counts of 2, 2, 3 over three rows give 2/3, 2/3 and 1.
    set_rank_double(s, i, double(int32_t(acc_row(s)->GetInt32(i - 1))) / double(s->windowRows));
}

// Nothing is popped: this form counts rows and has no argument on the stack.
void dfm_op_count(dfm_RunState *s) { count_step(s, 1); }
// The popped cell can be discarded because a fixed-size value holds no reference. NULL is not
// tested here; null_agg_arg must already have skipped it.
void dfm_op_count_fix(dfm_RunState *s) {
    (void)pop(s);
    count_step(s, 1);
}
void dfm_op_count_str(dfm_RunState *s) { count_ref(s, 1, true); }
void dfm_op_count_num(dfm_RunState *s) { count_ref(s, 1, true); }
void dfm_op_inv_count(dfm_RunState *s) { count_step(s, -1); }
void dfm_op_inv_count_fix(dfm_RunState *s) {
    (void)pop(s);
    count_step(s, -1);
}
void dfm_op_inv_count_str(dfm_RunState *s) { count_ref(s, -1, false); }
void dfm_op_inv_count_num(dfm_RunState *s) { count_ref(s, -1, false); }

void dfm_op_first_value_V4(dfm_RunState *s) { first_fixed<false>(s); }
void dfm_op_first_value_V8(dfm_RunState *s) { first_fixed<true>(s); }
void dfm_op_first_value_str(dfm_RunState *s) { first_last_ref<FIRST, false>(s); }
void dfm_op_first_value_num(dfm_RunState *s) { first_last_ref<FIRST, true>(s); }
void dfm_op_last_value_V4(dfm_RunState *s) { last_fixed<false>(s); }
void dfm_op_last_value_V8(dfm_RunState *s) { last_fixed<true>(s); }
void dfm_op_last_value_str(dfm_RunState *s) { first_last_ref<LAST, false>(s); }
void dfm_op_last_value_num(dfm_RunState *s) { first_last_ref<LAST, true>(s); }
void dfm_op_last_nonnull_value_str(dfm_RunState *s) { first_last_ref<LAST_NONNULL, false>(s); }
void dfm_op_last_nonnull_value_num(dfm_RunState *s) { first_last_ref<LAST_NONNULL, true>(s); }

void dfm_op_list(dfm_RunState *s) { op_list_impl(s); }
void dfm_op_xmlagg(dfm_RunState *s) { op_xmlagg_impl(s); }

void dfm_op_sum_int32(dfm_RunState *s) { sum_int32(s, false); }
void dfm_op_sum_d(dfm_RunState *s) { sum_d(s, false); }
void dfm_op_sum_num(dfm_RunState *s) { sum_num(s, false); }
void dfm_op_inv_sum_int32(dfm_RunState *s) { sum_int32(s, true); }
void dfm_op_inv_sum_d(dfm_RunState *s) { sum_d(s, true); }
void dfm_op_inv_sum_num(dfm_RunState *s) { sum_num(s, true); }

void dfm_op_min_int32(dfm_RunState *s) { minmax_fixed<int32_t, false>(s); }
void dfm_op_min_uint32(dfm_RunState *s) { minmax_fixed<uint32_t, false>(s); }
// Dates compare as unsigned 32-bit words.
void dfm_op_min_date(dfm_RunState *s) { minmax_fixed<uint32_t, false>(s); }
void dfm_op_min_int64(dfm_RunState *s) { minmax_fixed<int64_t, false>(s); }
void dfm_op_min_uint64(dfm_RunState *s) { minmax_fixed<uint64_t, false>(s); }
void dfm_op_min_f(dfm_RunState *s) { minmax_fixed<float, false>(s); }
void dfm_op_min_d(dfm_RunState *s) { minmax_fixed<double, false>(s); }
void dfm_op_max_int32(dfm_RunState *s) { minmax_fixed<int32_t, true>(s); }
void dfm_op_max_uint32(dfm_RunState *s) { minmax_fixed<uint32_t, true>(s); }
void dfm_op_max_date(dfm_RunState *s) { minmax_fixed<uint32_t, true>(s); }
void dfm_op_max_int64(dfm_RunState *s) { minmax_fixed<int64_t, true>(s); }
void dfm_op_max_uint64(dfm_RunState *s) { minmax_fixed<uint64_t, true>(s); }
void dfm_op_max_f(dfm_RunState *s) { minmax_fixed<float, true>(s); }
void dfm_op_max_d(dfm_RunState *s) { minmax_fixed<double, true>(s); }

// Time and timestamp share one helper; the number passed is the domain given to both comparison
// views.
void dfm_op_minmax_time(dfm_RunState *s) { minmax_datetime(s, 25); }
void dfm_op_minmax_ts(dfm_RunState *s) { minmax_datetime(s, 27); }
void dfm_op_minmax_num(dfm_RunState *s) { minmax_num(s); }
void dfm_op_minmax_str(dfm_RunState *s) { minmax_str(s); }

void dfm_op_agg_and_bitstr(dfm_RunState *s) { bit_combine(s, 0); }
void dfm_op_agg_or_bitstr(dfm_RunState *s) { bit_combine(s, 1); }
void dfm_op_agg_xor_bitstr(dfm_RunState *s) { bit_combine(s, 2); }
void dfm_op_bit_set_agg(dfm_RunState *s) { bit_set(s); }

void dfm_op_null_agg_arg(dfm_RunState *s) {
    // A non-NULL argument stays on the stack for the accumulator instruction that follows.
    if (s->nullFlag == 0) return;
    // The skipped accumulator would have popped the argument, so this handler does it below;
    // otherwise the cell would stay on the stack.
    s->cursor.SkipInstr();
    note_null_eliminated(s);
    uint8_t tag = 0;
    a_stack_cell *c = stack(s).Pop(&tag);
    Arg a{c->w0, c->w1, tag, true};
    a.Drop();
}
