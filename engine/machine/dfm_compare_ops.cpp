// Typed comparison opcodes (169-211, 244): they pop their operands and set
// the predicate register.
//
// The typed forms compare raw machine numbers (Int32, UInt32 and Float in a
// slot's first word, the 64-bit types in both words, low word first) and
// never answer UNKNOWN; floating forms follow IEEE (a NaN is unordered, so
// only neq holds; -0.0 equals 0.0). BETWEEN pops the upper bound, the lower
// bound, then the value; operand bit 0 makes the upper bound inclusive, bit
// 1 the lower one. pred_cmp_val and pred_btw_val compare SQL values of the
// storage class in operand bits 0-15 through val_compare against accept
// masks of its outcomes (1 greater, 2 equal, 4 less), and answer UNKNOWN
// while the null indicator is set.
#include <string.h>

#include "engine/machine/dfm_family_ops.h"
#include "engine/values/value.h"

namespace {

inline dfm_ValueStack &stack(dfm_RunState *s) { return *s->machine->valueStack; }

template <typename T>
inline T slot_as(const a_stack_cell *c) {
    if constexpr (sizeof(T) == 4) {
        T v;
        memcpy(&v, &c->w0, 4);
        return v;
    } else {
        const uint64_t bits = uint64_t(c->w1) << 32 | c->w0;
        T v;
        memcpy(&v, &bits, 8);
        return v;
    }
}

enum Op { EQ, NEQ, LT, GT, LTE, GTE };

template <typename T, Op O>
inline bool holds(T a, T b) {
    switch (O) {
    case EQ: return a == b;
    case NEQ: return a != b;
    case LT: return a < b;
    case GT: return a > b;
    case LTE: return a <= b;
    default: return a >= b;
    }
}

template <typename T, Op O>
void typed_compare(dfm_RunState *s) {
    const T right = slot_as<T>(stack(s).PopKind(STACK_TAG_PLAIN));
    const T left = slot_as<T>(stack(s).PopKind(STACK_TAG_PLAIN));
    s->pred = holds<T, O>(left, right) ? 1 : 0;
}

template <typename T>
void typed_between(dfm_RunState *s) {
    const T upper = slot_as<T>(stack(s).PopKind(STACK_TAG_PLAIN));
    const T lower = slot_as<T>(stack(s).PopKind(STACK_TAG_PLAIN));
    const T v = slot_as<T>(stack(s).PopKind(STACK_TAG_PLAIN));
    const uint32_t bits = s->pc->instr.operand;
    // Written so that a NaN anywhere fails both tests.
    const bool above = (bits & 2) ? v >= lower : v > lower;
    const bool below = (bits & 1) ? v <= upper : v < upper;
    s->pred = above && below ? 1 : 0;
}

// A popped slot as a value of the class's canonical domain; a NULL (null
// indicator set) gives its string or buffer back at once and holds none.
struct SlotValue {
    a_value v;
    SlotValue(dfm_RunState *s, int storage_class) {
        uint8_t tag;
        const a_stack_cell *c = stack(s).Pop(&tag);
        v.word0 = c->w0;
        v.word1 = c->w1;
        v.defined = 1;
        v.domain = uint8_t(val_class(storage_class).row.default_domain);
        v.owner = tag == STACK_TAG_STRING ? VAL_OWNER_STRING : tag == STACK_TAG_BUFFER ? VAL_OWNER_BUFFER : VAL_OWNER_INLINE;
        v.prec_scale = 0;
        v.null = c->w0 == 0 && v.owner != VAL_OWNER_INLINE ? 1 : 0;
        if (s->nullFlag != 0) {
            if (!v.null) val_release(v);
            v.null = 1;
            v.word0 = 0;
            v.owner = VAL_OWNER_INLINE;
        }
    }
    ~SlotValue() { val_release(v); }
};

inline bool accepts(uint32_t mask, int outcome) { return (mask & uint32_t(outcome)) != 0; }

void compare_values(dfm_RunState *s) {
    const uint32_t operand = s->pc->instr.operand;
    const int storage_class = int(operand & 0xFFFF);
    SlotValue right(s, storage_class);
    SlotValue left(s, storage_class);
    if (s->nullFlag != 0) {
        s->pred = -1;
        return;
    }
    s->pred = accepts(operand >> 16 & 0xFF, val_compare(left.v, right.v)) ? 1 : 0;
}

void between_values(dfm_RunState *s) {
    const uint32_t operand = s->pc->instr.operand;
    const int storage_class = int(operand & 0xFFFF);
    SlotValue upper(s, storage_class);
    SlotValue lower(s, storage_class);
    SlotValue value(s, storage_class);
    if (s->nullFlag != 0) {
        s->pred = -1;
        return;
    }
    if (!accepts(operand >> 24 & 0xFF, val_compare(value.v, lower.v))) {
        s->pred = 0;
        return;
    }
    s->pred = accepts(operand >> 16 & 0xFF, val_compare(value.v, upper.v)) ? 1 : 0;
}

using Int32 = int32_t;
using UInt32 = uint32_t;
using Int64 = int64_t;
using UInt64 = uint64_t;
using Float = float;
using Double = double;

}  // namespace

#define DFM_DEFINE_CMP_TYPE(T)                                                          \
    void dfm_op_pred_eq_##T(dfm_RunState *s) { typed_compare<T, EQ>(s); }               \
    void dfm_op_pred_neq_##T(dfm_RunState *s) { typed_compare<T, NEQ>(s); }             \
    void dfm_op_pred_lt_##T(dfm_RunState *s) { typed_compare<T, LT>(s); }               \
    void dfm_op_pred_gt_##T(dfm_RunState *s) { typed_compare<T, GT>(s); }               \
    void dfm_op_pred_lte_##T(dfm_RunState *s) { typed_compare<T, LTE>(s); }             \
    void dfm_op_pred_gte_##T(dfm_RunState *s) { typed_compare<T, GTE>(s); }             \
    void dfm_op_pred_btw_##T(dfm_RunState *s) { typed_between<T>(s); }
DFM_CMP_TYPES(DFM_DEFINE_CMP_TYPE)
#undef DFM_DEFINE_CMP_TYPE

void dfm_op_pred_cmp_val(dfm_RunState *s) { compare_values(s); }
void dfm_op_pred_btw_val(dfm_RunState *s) { between_values(s); }
