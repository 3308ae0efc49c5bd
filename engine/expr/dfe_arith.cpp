// Arithmetic and bitwise nodes (see dfe_arith.h).
#include "engine/expr/dfe_arith.h"

#include <new>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_evaluate.h"
#include "engine/build/option_snapshot.h"
#include "engine/expr/dfe_const.h"
#include "engine/expr/dtype.h"
#include "engine/values/value.h"

namespace {

template <class T>
dfe_Base *create(dfe_BuildHeap *heap) {
    return ::new (heap_new(heap, dfe_kind_heap_tags[T::kKind], sizeof(T))) T();
}

template <class T>
dfe_Base *copy(const T &source, dfe_BuildHeap *heap) {
    return ::new (heap_new(heap, dfe_kind_heap_tags[T::kKind], sizeof(T))) T(source, heap);
}

// Runs the node's operation through the same kernel for binary arithmetic and unary minus. The
// precision and scale word is passed only for packed decimals, else 0. A nonzero kernel answer
// becomes 3, success 0.
int arith_kernel(dfe_Base *node, dfe_Builder *builder, a_value &value, const dfv_Row *arguments) {
    const a_dfe_domain &d = node->domain;
    const uint16_t ps = d.representation() == DTYPE_PACKED_DECIMAL ? d.length : 0;
    return dfe_run_kernel(builder, node->GetOpcode(), d.domain(), value, arguments, ps, nullptr, ps) ? 3 : 0;
}

}  // namespace

// A word holds precision in its low byte and scale in its high byte, so (10,2) is 0x020A. The rule
// gives the exact result shape first, and the limits are applied afterwards.
void dfe_arith_precision(a_dfe_domain *d, int rule, uint16_t left, uint16_t right, const a_option_snapshot *options) {
    const int p1 = left & 0xFF, s1 = left >> 8, p2 = right & 0xFF, s2 = right >> 8;
    int p = 0, s = 0;
    switch (rule) {
    case DFE_PRECISION_SUM:
        // Keeps the longer fraction and the longer integer part, plus one digit for a carry:
        // (10,2) and (8,4) give scale 4 and precision 4 + 8 + 1 = 13.
        s = s1 > s2 ? s1 : s2;
        p = s + (p1 - s1 > p2 - s2 ? p1 - s1 : p2 - s2) + 1;
        break;
    case DFE_PRECISION_PRODUCT:
        // Digits and scales add up: (10,2) times (8,4) gives (18,6).
        s = s1 + s2;
        p = p1 + p2;
        break;
    case DFE_PRECISION_QUOTIENT:
        // For (10,2) over (8,4) the scale is 2 + 8 - 4 + 1 = 7 and the precision 19, which leaves
        // 12 integer digits.
        s = s1 + p2 - s2 + 1;
        p = p1 + p2 + 1;
        break;
    // Negation comes here: the left operand's shape is kept and the right is ignored.
    default:
        p = p1;
        s = s1;
        break;
    }
    // The unclamped rules can pass the word's 255 only for precisions no
    // option allows; the word keeps 255 at most, then the option clamp.
    if (p > 255) {
        // Precision and scale lose the same number of digits, so the integer part is kept while
        // the scale lasts: (300,90) becomes (255,45), with 210 integer digits both times.
        const int excess = p - 255;
        p = 255;
        s = s > excess ? s - excess : 0;
    }
    // Also covers an operand word whose scale exceeds its precision. Both numbers fit a byte by
    // now, as the packing below needs.
    if (s > p) s = p;
    d->length = uint16_t((p & 0xFF) | (s & 0xFF) << 8);
    dfe_domain_clamp_numeric(d, options);
}

// Gives an operand of any class a precision and scale word, so that integers can take part in the
// decimal rules. An integer has scale 0, so its digit count is already the whole word: a class 5
// operand is (10,0), and added to (8,2) it gives (13,2).
uint16_t dfe_numeric_word(const a_dfe_domain &d, const a_option_snapshot *options) {
    // Digits of the integer classes 1 to 8, indexed by class.
    static const uint8_t digits[9] = {0, 1, 3, 5, 5, 10, 10, 19, 20};
    const int c = d.storage_class();
    if (c == 9) return d.length;
    if (c >= 1 && c <= 8) return digits[c];
    a_dfe_domain dflt;
    // Other classes have no digit count of their own and take the default numeric word under the
    // current options.
    dfe_domain_init_with_options(&dflt, options, 9, -1, 0, 0);
    return dflt.length;
}

// Null options count as the setting being off. A code outside the four cases comes back unchanged,
// so callers may pass any opcode.
uint32_t dfe_checked_int_code(uint32_t code, const a_option_snapshot *options) {
    if (options == nullptr || optsnap_int_value(options, OPTSNAP_ANSI_INTEGER_OVERFLOW) == 0) return code;
    switch (code) {
    case DFE_OP_ADD_INT: return DFE_OP_ADD_INT_CHECKED;
    case DFE_OP_SUB_INT: return DFE_OP_SUB_INT_CHECKED;
    case DFE_OP_MUL_INT: return DFE_OP_MUL_INT_CHECKED;
    case DFE_OP_NEG_INT: return DFE_OP_NEG_INT_CHECKED;
    default: return code;
    }
}

// ---- + - * / ----

int dfe_Arith::ComputeAtBuildTime(dfe_Builder *builder, a_value &value, const dfv_Row *arguments) {
    return arith_kernel(this, builder, value, arguments);
}

// The base Init runs first because the result domain tested below must be settled. Precision is
// worked out only for a numeric result with both operands present; otherwise the domain stays as
// the base left it.
void dfe_Arith::InitArith(dfe_Builder *builder, const dfe_BuildArgs &args, int rule) {
    dfe_Binary::Init(builder, args);
    const a_option_snapshot *options = builder != nullptr ? builder->Options() : nullptr;
    opcode = dfe_checked_int_code(opcode, options);
    if (domain.storage_class() == 9 && left != nullptr && right != nullptr)
        dfe_arith_precision(&domain, rule, dfe_numeric_word(left->domain, options),
                            dfe_numeric_word(right->domain, options), options);
}

void dfe_Div::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_Binary::Init(builder, args);
    const a_option_snapshot *options = builder != nullptr ? builder->Options() : nullptr;
    const bool raises = options != nullptr && optsnap_int_value(options, OPTSNAP_DIVIDE_BY_ZERO_ERROR) != 0;
    // Unless the option makes division by zero an error, a zero divisor can yield NULL even from
    // operands that are never NULL, so the result must be nullable. Without options it is treated
    // the same way.
    dfe_set_nullable(this, !raises || (left != nullptr && left->IsNullable()) ||
                               (right != nullptr && right->IsNullable()));
    if (domain.storage_class() == 9 && left != nullptr && right != nullptr)
        dfe_arith_precision(&domain, DFE_PRECISION_QUOTIENT, dfe_numeric_word(left->domain, options),
                            dfe_numeric_word(right->domain, options), options);
}

dfe_Base *dfe_Add::Create(dfe_BuildHeap *heap) { return create<dfe_Add>(heap); }
dfe_Base *dfe_Sub::Create(dfe_BuildHeap *heap) { return create<dfe_Sub>(heap); }
dfe_Base *dfe_Mul::Create(dfe_BuildHeap *heap) { return create<dfe_Mul>(heap); }
dfe_Base *dfe_Div::Create(dfe_BuildHeap *heap) { return create<dfe_Div>(heap); }
dfe_Base *dfe_Neg::Create(dfe_BuildHeap *heap) { return create<dfe_Neg>(heap); }
// Each class repeats this one line so that copy is instantiated with its own type. The share
// argument is ignored.
dfe_Base *dfe_Add::CloneInto(dfe_BuildHeap *heap, int) { return copy(*this, heap); }
dfe_Base *dfe_Sub::CloneInto(dfe_BuildHeap *heap, int) { return copy(*this, heap); }
dfe_Base *dfe_Mul::CloneInto(dfe_BuildHeap *heap, int) { return copy(*this, heap); }
dfe_Base *dfe_Div::CloneInto(dfe_BuildHeap *heap, int) { return copy(*this, heap); }
dfe_Base *dfe_Neg::CloneInto(dfe_BuildHeap *heap, int) { return copy(*this, heap); }

// ---- unary minus ----

void dfe_Neg::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    // The arguments are const, so the change of domain is made in a local copy, which is what the
    // base Init below receives.
    dfe_BuildArgs b = args;
    dfe_Base *operand = args.children[0];
    if (operand != nullptr && operand->IsConstant() && operand->domain.domain() == 5) {
        // -32768 fits a smallint: the literal is typed so (the int code stays).
        a_value v;
        val_init(v);
        // Only the exact value qualifies: 32768 is one too large for a smallint, but its negative
        // fits, while 32769 stays an int. A NULL constant is left alone.
        if (operand->GetConstantValue(v) && !v.null && int32_t(uint32_t(v.word0)) == 32768) b.domain = 3;
        val_release(v);
    }
    dfe_Unary::Init(builder, b);
    const a_option_snapshot *options = builder != nullptr ? builder->Options() : nullptr;
    opcode = dfe_checked_int_code(opcode, options);
    if (domain.storage_class() == 9 && child != nullptr) {
        // The negation rule reads only the left word, so the operand's word is simply given twice.
        const uint16_t w = dfe_numeric_word(child->domain, options);
        dfe_arith_precision(&domain, DFE_PRECISION_NEGATION, w, w, options);
    }
}

int dfe_Neg::ComputeAtBuildTime(dfe_Builder *builder, a_value &value, const dfv_Row *arguments) {
    return arith_kernel(this, builder, value, arguments);
}

// ---- bitwise calls ----

namespace {
// AND, OR and XOR of bit strings: the longer length, long varbit when
// either operand is.
void type_bit_strings(dfe_Base *node) {
    // These calls also take other types; whatever is not a bit string keeps the domain from the
    // base Init, as does a call with a missing operand.
    if (node->domain.storage_class() != 20) return;
    dfe_Base *a = node->Child(0), *b = node->Child(1);
    if (a == nullptr || b == nullptr) return;
    const bool is_long = a->domain.domain() == 32 || b->domain.domain() == 32;
    const uint16_t length = a->domain.length > b->domain.length ? a->domain.length : b->domain.length;
    // Saved first because the domain is about to be rewritten in place.
    const int32_t char_length = node->domain.char_length;
    // Code 32 from either side wins, then 31 from the first operand, else the node keeps its own
    // code. Two operands of code 31 with lengths 8 and 16 give code 31 with length 16.
    dfe_domain_init(&node->domain, is_long ? 32 : a->domain.domain() == 31 ? 31 : node->domain.domain(), length, 0,
                    char_length);
}
}  // namespace

// Typing has to follow the base Init, since it reads the children and the domain class; the OR and
// XOR forms keep the same order.
void dfe_Bit_And::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_BuiltinFunction::Init(builder, args);
    type_bit_strings(this);
}
void dfe_Bit_Or::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_BuiltinFunction::Init(builder, args);
    type_bit_strings(this);
}
void dfe_Bit_Xor::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_BuiltinFunction::Init(builder, args);
    type_bit_strings(this);
}
void dfe_Bit_Not::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_BuiltinFunction::Init(builder, args);
    dfe_Base *a = Child(0);
    // With a single operand there is nothing to merge: inverting bits changes neither their number
    // nor the type, so code and length come straight from the operand.
    if (domain.storage_class() == 20 && a != nullptr) {
        const int32_t char_length = domain.char_length;
        dfe_domain_init(&domain, a->domain.domain(), a->domain.length, 0, char_length);
    }
}

dfe_Base *dfe_Bit_And::Create(dfe_BuildHeap *heap) { return create<dfe_Bit_And>(heap); }
dfe_Base *dfe_Bit_Or::Create(dfe_BuildHeap *heap) { return create<dfe_Bit_Or>(heap); }
dfe_Base *dfe_Bit_Xor::Create(dfe_BuildHeap *heap) { return create<dfe_Bit_Xor>(heap); }
dfe_Base *dfe_Bit_Not::Create(dfe_BuildHeap *heap) { return create<dfe_Bit_Not>(heap); }
dfe_Base *dfe_Bit_And::CloneInto(dfe_BuildHeap *heap, int) { return copy(*this, heap); }
dfe_Base *dfe_Bit_Or::CloneInto(dfe_BuildHeap *heap, int) { return copy(*this, heap); }
dfe_Base *dfe_Bit_Xor::CloneInto(dfe_BuildHeap *heap, int) { return copy(*this, heap); }
dfe_Base *dfe_Bit_Not::CloneInto(dfe_BuildHeap *heap, int) { return copy(*this, heap); }
