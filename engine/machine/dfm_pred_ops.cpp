// Stored predicate comparisons (212-243) and the predicate register opcodes
// (245-252).
//
// A stored predicate tests the value just written into the result row (the
// value before dest) against a comparand: a constant of the instruction
// (the operand, or the extra slot for 8-byte types and references) or a
// value fetched through a column source code (operand) and its object
// (extra slot). The outcome is 1 (stored value greater), 2 (equal) or 4
// (less) and the row passes when it is in the accept mask (aux bits 0-2):
// postIndex then counts the pass; otherwise the reject is counted and the
// run ends rejected.
//
// Three-valued rules: a stored predicate passes only when its comparison
// is TRUE. A NULL stored value or a NULL comparand makes it UNKNOWN, so the
// row is rejected whatever the mask (a NULL comparand's stale data words
// are never compared). A NaN on either side is unordered, as the typed
// comparisons have it: only <> (a mask holding both 1 and 4) holds, every
// other mask rejects, so a pushed-down predicate and the same predicate in
// a program agree.
//
// The register opcodes set, save and combine pred (1 TRUE, 0 FALSE, -1
// UNKNOWN); pred_and and pred_or combine a value saved by pred_store_result
// with the register in SQL's three-valued AND and OR.
#include <math.h>
#include <string.h>

#include "engine/machine/dfm_family_ops.h"
#include "engine/machine/dfm_source_value.h"
#include "engine/values/decimal.h"
#include "engine/values/value.h"
#include "utils/containers/a_base_vector.h"

namespace {

enum : int { kGreater = 1, kEqual = 2, kLess = 4, kUnordered = 8, kUnknown = 0 };

inline dfm_ValueStack &stack(dfm_RunState *s) { return *s->machine->valueStack; }

enum StoreType { STR, NUMERIC, BIT, BYTE, INT16, UINT16, INT32, UINT32, INT64, UINT64, FLOAT, DOUBLE, DATE, TIMESTAMP, TIME, RID };

// The comparand as two data words and its NULL-ness (constant forms are
// never NULL).
struct Comparand {
    uint32_t w0 = 0, w1 = 0;
    bool null = false;
};

template <typename T>
inline int order(T a, T b) {
    return a == b ? kEqual : a > b ? kGreater : kLess;
}
inline uint64_t words64(uint32_t lo, uint32_t hi) { return uint64_t(hi) << 32 | lo; }

template <StoreType T>
int compare_words(const a_value &stored, const Comparand &c) {
    const uint32_t a0 = uint32_t(stored.word0), a1 = stored.word1;
    if constexpr (T == BIT || T == BYTE || T == INT16 || T == UINT16 || T == INT32) {
        return order(int32_t(a0), int32_t(c.w0));
    } else if constexpr (T == UINT32 || T == DATE) {
        return order(a0, c.w0);
    } else if constexpr (T == INT64) {
        return order(int64_t(words64(a0, a1)), int64_t(words64(c.w0, c.w1)));
    } else if constexpr (T == UINT64) {
        return order(words64(a0, a1), words64(c.w0, c.w1));
    } else if constexpr (T == FLOAT) {
        float x, y;
        memcpy(&x, &a0, 4);
        memcpy(&y, &c.w0, 4);
        return isnan(x) || isnan(y) ? kUnordered : order(x, y);
    } else if constexpr (T == DOUBLE) {
        const uint64_t bx = words64(a0, a1), by = words64(c.w0, c.w1);
        double x, y;
        memcpy(&x, &bx, 8);
        memcpy(&y, &by, 8);
        return isnan(x) || isnan(y) ? kUnordered : order(x, y);
    } else if constexpr (T == TIMESTAMP || T == TIME) {
        return a0 != c.w0 ? order(a0, c.w0) : order(a1, c.w1);
    } else if constexpr (T == RID) {
        // (dbspace, page) first, then the slot.
        const uint32_t fa = a1 & 0xFFFF, fb = c.w1 & 0xFFFF;
        if (fa != fb) return order(fa, fb);
        if (a0 != c.w0) return order(a0, c.w0);
        return order(a1 >> 16, c.w1 >> 16);
    } else if constexpr (T == NUMERIC) {
        if (stored.word0 == 0 || c.w0 == 0) return kUnknown;
        const auto *x = reinterpret_cast<const a_numeric_buffer *>(stored.word0);
        const auto *y = reinterpret_cast<const a_numeric_buffer *>(uintptr_t(c.w0));
        const int r = dec_compare(x->payload, y->payload);
        return r == 0 ? kEqual : r > 0 ? kGreater : kLess;
    } else {
        // Strings: the stored value's class decides, through a value holding
        // the comparand's pointer under the stored value's domain.
        if (stored.word0 == 0 || c.w0 == 0) return kUnknown;
        switch (val_class_of_domain(stored.domain)) {
        case 12:
        case 13:
        case 14:
        case 15:
        case 20:
        case 21: break;
        default: return kLess;
        }
        a_value other = stored;
        other.word0 = c.w0;
        other.word1 = c.w1;
        return val_compare(stored, other);
    }
}

// Whether the outcome makes the comparison TRUE.
inline bool holds(int outcome, uint32_t mask) {
    if (outcome == kUnordered) return (mask & (kGreater | kLess)) == (kGreater | kLess);
    return (uint32_t(outcome) & mask) != 0;
}

template <StoreType T>
void decide(dfm_RunState *s, uint32_t mask, const Comparand &c) {
    const a_value &stored = s->dest[-1];
    const int outcome = stored.null || c.null ? kUnknown : compare_words<T>(stored, c);
    if (outcome != kUnknown && holds(outcome, mask)) {
        ++s->machine->postIndex;
        return;
    }
    dfm_countReject(s->machine);
    dfm_finishReject(s);
}

template <StoreType T>
void store_pred_fetched(dfm_RunState *s) {
    const uint32_t mask = s->cursor.cur->instr.aux & 7u;
    const uint32_t code = s->cursor.cur->instr.operand;
    s->cursor.NextSlot();
    const void *object = reinterpret_cast<const void *>(uintptr_t(s->cursor.cur->w[0]));
    dfm_SourceValue src;
    Comparand c;
    if (dfm_sourceValue(s, code, object, &src) && src.value != nullptr) {
        c.null = src.value->null != 0;
        c.w0 = uint32_t(src.value->word0);
        c.w1 = src.value->word1;
    } else {
        c.null = true;
    }
    decide<T>(s, mask, c);
}

constexpr bool two_slot(StoreType t) {
    return t == STR || t == NUMERIC || t == INT64 || t == UINT64 || t == DOUBLE || t == TIMESTAMP || t == TIME ||
           t == RID;
}

template <StoreType T>
void store_pred_const(dfm_RunState *s) {
    const uint32_t mask = s->cursor.cur->instr.aux & 7u;
    Comparand c;
    if constexpr (two_slot(T)) {
        s->cursor.NextSlot();
        c.w0 = s->cursor.cur->w[0];
        c.w1 = s->cursor.cur->w[1];
    } else {
        c.w0 = s->cursor.cur->instr.operand;
    }
    decide<T>(s, mask, c);
}

void pred_null_opt(dfm_RunState *s) {
    const uint32_t rejecting = s->cursor.cur->instr.aux != 0 ? 1u : 0u;
    const uint32_t code = s->cursor.cur->instr.operand;
    s->cursor.NextSlot();
    const void *object = reinterpret_cast<const void *>(uintptr_t(s->cursor.cur->w[0]));
    dfm_SourceValue src;
    const bool null = dfm_sourceValue(s, code, object, &src) && src.value != nullptr && src.value->null != 0;
    if ((null ? 1u : 0u) == rejecting) {
        dfm_countReject(s->machine);
        dfm_finishReject(s);
    }
}

}  // namespace

#define DFM_DEFINE_STORE_PRED(T, K)                                                  \
    void dfm_op_store_pred_cmp_##T(dfm_RunState *s) { store_pred_fetched<K>(s); }    \
    void dfm_op_store_pred_cmp_const_##T(dfm_RunState *s) { store_pred_const<K>(s); }
DFM_DEFINE_STORE_PRED(Str, STR)
DFM_DEFINE_STORE_PRED(Numeric, NUMERIC)
DFM_DEFINE_STORE_PRED(Bit, BIT)
DFM_DEFINE_STORE_PRED(Byte, BYTE)
DFM_DEFINE_STORE_PRED(Int16, INT16)
DFM_DEFINE_STORE_PRED(UInt16, UINT16)
DFM_DEFINE_STORE_PRED(Int32, INT32)
DFM_DEFINE_STORE_PRED(UInt32, UINT32)
DFM_DEFINE_STORE_PRED(Int64, INT64)
DFM_DEFINE_STORE_PRED(UInt64, UINT64)
DFM_DEFINE_STORE_PRED(Float, FLOAT)
DFM_DEFINE_STORE_PRED(Double, DOUBLE)
DFM_DEFINE_STORE_PRED(Date, DATE)
DFM_DEFINE_STORE_PRED(Timestamp, TIMESTAMP)
DFM_DEFINE_STORE_PRED(Time, TIME)
DFM_DEFINE_STORE_PRED(RID, RID)
#undef DFM_DEFINE_STORE_PRED

void dfm_op_pred_null(dfm_RunState *s) { s->pred = s->nullFlag != 0 ? 1 : 0; }
void dfm_op_pred_null_opt(dfm_RunState *s) { pred_null_opt(s); }
void dfm_op_pred_store_result(dfm_RunState *s) { stack(s).Push(uint32_t(s->pred), 0, STACK_TAG_PLAIN); }
void dfm_op_pred_and(dfm_RunState *s) {
    const int32_t x = int32_t(stack(s).PopKind(STACK_TAG_PLAIN)->w0);
    if (s->pred == 1) s->pred = x;
    // SQL AND: FALSE on either side is FALSE, else UNKNOWN beats TRUE.
    else if (s->pred == -1 && x == 0) s->pred = 0;
}
void dfm_op_pred_or(dfm_RunState *s) {
    const int32_t x = int32_t(stack(s).PopKind(STACK_TAG_PLAIN)->w0);
    if (s->pred == 0) s->pred = x;
    else if (s->pred == -1 && x == 1) s->pred = 1;
}
void dfm_op_pred_set_true(dfm_RunState *s) { s->pred = 1; }
void dfm_op_pred_set_false(dfm_RunState *s) { s->pred = 0; }
void dfm_op_pred_set_unknown(dfm_RunState *s) { s->pred = -1; }

// A NULL operand (null indicator set): the next instruction, the operation
// on fixed-size operands, is skipped with its slots, the predicate register
// is UNKNOWN and n operand slots go; the first operand's slot, when n leaves
// it, is the NULL result and the indicator stays set.
void dfm_op_null_pop(dfm_RunState *s) {
    if (s->nullFlag == 0) return;
    s->pred = -1;
    s->cursor.SkipInstr();
    for (uint32_t n = s->pc->instr.operand; n > 0; --n) stack(s).PopKind(STACK_TAG_PLAIN);
}
