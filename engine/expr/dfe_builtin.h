// Built-in call nodes: dfe_Builtin, the n-ary base of every call of a
// built-in function (its descriptor names the built-in, its children are
// the arguments); dfe_BuiltinNop, the pass-through node that gives an
// expression a second identity (the exact domain of its one child, hashed
// like it, looked through by equivalence); dfe_BuiltinFunction, a call
// through its overload row's callback; dfe_Cast, the conversion of its
// operand to the node's domain (made only by the builder's cast building);
// dfe_GreaterLesser (GREATER, LESSER); and the argument handlers
// dfe_Coalesce and dfe_ARGN, which evaluate only the arguments they need.
//
// Folding: a cast folds whenever its operand is known (the conversion of
// the value, or NULL / the conversion's error by the strictness the cast
// was made with); COALESCE folds only when its first non-NULL argument is
// known exactly (an estimate folds nothing); ARGN when its selector is
// known exactly.
#pragma once

#include "engine/expr/dfe_structural.h"

class dfe_Builtin : public dfe_NAry {
public:
    using dfe_NAry::dfe_NAry;
    // The n-ary hash XOR the descriptor's id.
    uint32_t ComputeHash() override;
    bool IsBuiltin(int id) const override { return meta != nullptr && meta->id == id; }
};

// Copies a domain into the node's (the result takes an argument's exact
// domain).
void dfe_set_domain(dfe_Base *node, const a_dfe_domain &d);

class dfe_BuiltinNop : public dfe_Builtin {
    DFE_NODE_KIND(BuiltinNop)
public:
    // A pass-through node over the child in the heap, with the descriptor
    // (the internal "dfe_NOP" when none is given); not adopted.
    static dfe_BuiltinNop *Wrap(dfe_BuildHeap *heap, dfe_Base *child, const a_dfe_meta *descriptor = nullptr);
    dfe_BuiltinNop(const dfe_BuiltinNop &source, dfe_BuildHeap *heap) : dfe_Builtin(source, heap) {}

    int FoldLevel(int) override { return 3; }
    uint32_t ComputeHash() override;  // the child's hash
    // The value of argument 0; exact.
    int ComputeAtBuildTime(dfe_Builder *builder, a_value &value, const dfv_Row *arguments) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    // "dfe_NOP": result domain 0, arguments 22, 22, 22, 22, id 253.
    static const a_dfe_meta *NopMeta();

private:
    dfe_BuiltinNop() = default;
};

// A call evaluated through the overload row of its descriptor.
class dfe_BuiltinFunction : public dfe_Builtin {
    DFE_NODE_KIND(BuiltinFunction)
public:
    dfe_BuiltinFunction() = default;
    dfe_BuiltinFunction(const dfe_BuiltinFunction &source, dfe_BuildHeap *heap);
    static dfe_Base *Create(dfe_BuildHeap *heap);

    // The n-ary Init, the overload row, and nullable unless the result is
    // nullable only through nullable arguments.
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    bool AcceptsNullArguments() const override {
        return overload != nullptr && (overload->flags & DFE_OVERLOAD_NULL_ARGUMENTS) != 0;
    }
    bool EqualShallow(dfe_Base *other, int equality_flags) override;
    bool IsForXmlToXml() const override { return meta != nullptr && meta->id == 243; }
    // 3 fully, 2 as an estimate, 1 not at all, by the descriptor's folding
    // class and the caller's flags.
    int FoldLevel(int flags) override;
    // The row's callback through a built-in call frame on the arguments: 3
    // with its value, 0 when it raised an error; 1 for a row with no
    // callback or of no call operation, so a call is never replaced by a
    // value nothing computed.
    int ComputeAtBuildTime(dfe_Builder *builder, a_value &value, const dfv_Row *arguments) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    // The row's callback; a NULL argument answers NULL without a call
    // unless the row takes NULL arguments.
    void FillCallInfo(dfm_CallFrame *frame) override;

    const dfe_Overload *overload = nullptr;
    uint8_t callFlags = 0;  // bit 0: nullable only through nullable arguments
};

// Flag bits of a cast (in dfe_Base::flags).
enum : uint8_t { DFE_CAST_STRICT = 0x04, DFE_CAST_RTRUNCATION = 0x08 };

class dfe_Cast final : public dfe_BuiltinFunction {
    DFE_NODE_KIND(Cast)
public:
    dfe_Cast() = default;
    dfe_Cast(const dfe_Cast &source, dfe_BuildHeap *heap) : dfe_BuiltinFunction(source, heap) {}
    static dfe_Cast *Create(dfe_BuildHeap *heap);

    // The call's Init, then strictness, truncation and nullability from the
    // operand and the target, and the length of a same-class or untyped
    // constant operand.
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    int FoldLevel(int) override { return 3; }
    uint32_t ComputeHash() override;
    bool AcceptsNullArguments() const override { return true; }
    // The operand's value converted to the node's domain: through its CAST
    // row's routine (operation 290 with a row that has one, as the compiled
    // cast runs it), through the kernel of a conversion step (codes 53-88
    // but 83), else by the value library's conversion. A value that does not convert gives the
    // conversion's error when the cast is strict, else NULL.
    int ComputeAtBuildTime(dfe_Builder *builder, a_value &value, const dfv_Row *arguments) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    // "dfe_Cast": result 0, one argument of any class, code 391, id 253.
    static const a_dfe_meta *Meta();
};

// The word handed to the conversion routines for a cast.
uint32_t dfe_cast_flags(const dfe_Base *cast);

class dfe_GreaterLesser final : public dfe_Builtin {
    DFE_NODE_KIND(GreaterLesser)
public:
    dfe_GreaterLesser() = default;
    dfe_GreaterLesser(const dfe_GreaterLesser &source, dfe_BuildHeap *heap)
        : dfe_Builtin(source, heap), cmpCode(source.cmpCode) {}
    static dfe_Base *Create(dfe_BuildHeap *heap);
    // cmpCode 1 for "greater" (id 78), else 4 ("lesser").
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    bool EqualShallow(dfe_Base *other, int equality_flags) override;
    int FoldLevel(int) override { return 3; }
    // The greater (lesser) of the two values; NULL when either is.
    int ComputeAtBuildTime(dfe_Builder *builder, a_value &value, const dfv_Row *arguments) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;

    uint8_t cmpCode = 1;
};

class dfe_BuiltinArgHandler : public dfe_Builtin {
public:
    using dfe_Builtin::dfe_Builtin;
    bool EvaluatesAllChildren() const override { return false; }
    bool EvaluatesChildAlways(uint32_t i) const override { return i == 0; }
    bool AcceptsNullArguments() const override { return true; }
};

class dfe_Coalesce final : public dfe_BuiltinArgHandler {
    DFE_NODE_KIND(Coalesce)
public:
    dfe_Coalesce() = default;
    dfe_Coalesce(const dfe_Coalesce &source, dfe_BuildHeap *heap) : dfe_BuiltinArgHandler(source, heap) {}
    static dfe_Base *Create(dfe_BuildHeap *heap);
    // Nullable only when every argument is.
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    // The first non-NULL argument's value when every argument before it is
    // known NULL and it is known exactly; 1 as soon as one is not exact.
    int EvaluateAtBuildTime(dfe_Builder *builder, int flags, a_value &value) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
};

class dfe_ARGN final : public dfe_BuiltinArgHandler {
    DFE_NODE_KIND(ARGN)
public:
    dfe_ARGN() = default;
    dfe_ARGN(const dfe_ARGN &source, dfe_BuildHeap *heap) : dfe_BuiltinArgHandler(source, heap) {}
    static dfe_Base *Create(dfe_BuildHeap *heap);
    // Always nullable.
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    // Argument n of ARGN(n, a1, a2, ...); NULL for a NULL, 0 or too large n.
    int EvaluateAtBuildTime(dfe_Builder *builder, int flags, a_value &value) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
};
