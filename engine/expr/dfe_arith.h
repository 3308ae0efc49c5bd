// Arithmetic and bitwise nodes. `+`, `-`, `*` and `/` are binary nodes of
// the dfe_Arith family, unary minus is dfe_Neg (a unary node, not a
// dfe_Arith); `&`, `|`, `^` and `~` are built-in calls (dfe_Bit_*) whose
// overload row's callback computes the value (operation code 290).
//
// The operation code comes from the overload row the factory chose
// (engine/build/dfe_arith_factories.cpp); Init adjusts it and types the
// result:
//   - with the statement's ansi_integer_overflow on, the plain int codes
//     of `+`, `-`, `*` and unary minus (2, 12, 22, 41) become the checked
//     ones (11, 21, 31, 47); smallint, tinyint and unsigned codes stay;
//   - a division is nullable when divide_by_zero_error is off (a division
//     by zero then answers NULL) or an operand is;
//   - a numeric result takes its precision and scale from the operands by
//     the operator's rule (dfe_arith_precision), clamped to the statement's
//     precision and scale options;
//   - unary minus of the int constant 32768 is typed smallint, so that the
//     literal -32768 is a smallint;
//   - a bit-string AND, OR or XOR takes the longer length and is long
//     varbit when either operand is.
//
// Arithmetic nodes fold whenever their operands are known, through the
// evaluation kernel of their code (engine/build/dfe_eval_kernels.h), which
// the byte-code machine shares. Bitwise nodes fold only for callers that
// ask for every built-in to be evaluated (their descriptors carry no
// property word), so the builder's folding leaves them as nodes.
#pragma once

#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_structural.h"

// The precision and scale rules of numeric results, over precision/scale
// words (precision in the low byte, scale in the high byte).
enum dfe_precision_rule : int {
    DFE_PRECISION_SUM = 0,       // + and -
    DFE_PRECISION_PRODUCT = 1,   // *
    DFE_PRECISION_QUOTIENT = 2,  // /
    DFE_PRECISION_NEGATION = 3,  // unary minus (the right word is the operand's)
};
// The rule's precision and scale of a numeric domain, clamped against the
// snapshot's precision and scale (the current connection's without one).
void dfe_arith_precision(a_dfe_domain *d, int rule, uint16_t left, uint16_t right, const a_option_snapshot *options);
// The precision/scale word an operand contributes: a numeric's own, an
// integer class its digits with scale 0, anything else the options'
// precision and scale.
uint16_t dfe_numeric_word(const a_dfe_domain &d, const a_option_snapshot *options);

// Operation codes of the arithmetic operators (dfe_eval_kernels.txt).
enum : uint32_t {
    DFE_OP_ADD_INT = 2,
    DFE_OP_ADD_INT_CHECKED = 11,
    DFE_OP_SUB_INT = 12,
    DFE_OP_SUB_INT_CHECKED = 21,
    DFE_OP_MUL_INT = 22,
    DFE_OP_MUL_INT_CHECKED = 31,
    DFE_OP_NEG_INT = 41,
    DFE_OP_NEG_INT_CHECKED = 47,
    DFE_OP_CALL_OVERLOAD = 290,
};
// The checked code of a plain int code when the snapshot's
// ansi_integer_overflow is on; the code unchanged otherwise.
uint32_t dfe_checked_int_code(uint32_t code, const a_option_snapshot *options);

class dfe_Arith : public dfe_Binary {
public:
    dfe_Arith() = default;
    dfe_Arith(const dfe_Arith &source, dfe_BuildHeap *heap) : dfe_Binary(source, heap) {}
    int FoldLevel(int) override { return 3; }
    // The kernel of the node's code over the operands with the node's type
    // and precision/scale word: 3, or 0 when the kernel failed.
    int ComputeAtBuildTime(dfe_Builder *builder, a_value &value, const dfv_Row *arguments) override;

protected:
    // dfe_Binary's Init, the checked code, then the numeric rule.
    void InitArith(dfe_Builder *builder, const dfe_BuildArgs &args, int rule);
};

class dfe_Add final : public dfe_Arith {
    DFE_NODE_KIND(Add)
public:
    dfe_Add() = default;
    dfe_Add(const dfe_Add &source, dfe_BuildHeap *heap) : dfe_Arith(source, heap) {}
    static dfe_Base *Create(dfe_BuildHeap *heap);
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override { InitArith(builder, args, DFE_PRECISION_SUM); }
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
};

class dfe_Sub final : public dfe_Arith {
    DFE_NODE_KIND(Sub)
public:
    dfe_Sub() = default;
    dfe_Sub(const dfe_Sub &source, dfe_BuildHeap *heap) : dfe_Arith(source, heap) {}
    static dfe_Base *Create(dfe_BuildHeap *heap);
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override { InitArith(builder, args, DFE_PRECISION_SUM); }
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
};

class dfe_Mul final : public dfe_Arith {
    DFE_NODE_KIND(Mul)
public:
    dfe_Mul() = default;
    dfe_Mul(const dfe_Mul &source, dfe_BuildHeap *heap) : dfe_Arith(source, heap) {}
    static dfe_Base *Create(dfe_BuildHeap *heap);
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override {
        InitArith(builder, args, DFE_PRECISION_PRODUCT);
    }
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
};

class dfe_Div final : public dfe_Arith {
    DFE_NODE_KIND(Div)
public:
    dfe_Div() = default;
    dfe_Div(const dfe_Div &source, dfe_BuildHeap *heap) : dfe_Arith(source, heap) {}
    static dfe_Base *Create(dfe_BuildHeap *heap);
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
};

class dfe_Neg final : public dfe_Unary {
    DFE_NODE_KIND(Neg)
public:
    dfe_Neg() = default;
    dfe_Neg(const dfe_Neg &source, dfe_BuildHeap *heap) : dfe_Unary(source, heap) {}
    static dfe_Base *Create(dfe_BuildHeap *heap);
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    int FoldLevel(int) override { return 3; }
    int ComputeAtBuildTime(dfe_Builder *builder, a_value &value, const dfv_Row *arguments) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
};

// The bitwise calls: NULL only through a NULL argument.
class dfe_Bit_And final : public dfe_BuiltinFunction {
    DFE_NODE_KIND(Bit_And)
public:
    dfe_Bit_And() { callFlags = 1; }
    dfe_Bit_And(const dfe_Bit_And &source, dfe_BuildHeap *heap) : dfe_BuiltinFunction(source, heap) {}
    static dfe_Base *Create(dfe_BuildHeap *heap);
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
};

class dfe_Bit_Or final : public dfe_BuiltinFunction {
    DFE_NODE_KIND(Bit_Or)
public:
    dfe_Bit_Or() { callFlags = 1; }
    dfe_Bit_Or(const dfe_Bit_Or &source, dfe_BuildHeap *heap) : dfe_BuiltinFunction(source, heap) {}
    static dfe_Base *Create(dfe_BuildHeap *heap);
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
};

class dfe_Bit_Xor final : public dfe_BuiltinFunction {
    DFE_NODE_KIND(Bit_Xor)
public:
    dfe_Bit_Xor() { callFlags = 1; }
    dfe_Bit_Xor(const dfe_Bit_Xor &source, dfe_BuildHeap *heap) : dfe_BuiltinFunction(source, heap) {}
    static dfe_Base *Create(dfe_BuildHeap *heap);
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
};

class dfe_Bit_Not final : public dfe_BuiltinFunction {
    DFE_NODE_KIND(Bit_Not)
public:
    dfe_Bit_Not() { callFlags = 1; }
    dfe_Bit_Not(const dfe_Bit_Not &source, dfe_BuildHeap *heap) : dfe_BuiltinFunction(source, heap) {}
    static dfe_Base *Create(dfe_BuildHeap *heap);
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
};
