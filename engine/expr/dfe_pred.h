// Predicates: the nodes whose value is a truth value (a "bit" of domain
// code 1: TRUE is bit 1, FALSE bit 0, UNKNOWN the NULL bit). The bases
// (`dfe_Pred`, `dfe_PredSimple`, `dfe_PredComplex` with its unary and n-ary
// forms), the truth constant `dfe_PredConst`, the host-variable presence
// test `dfe_PredHostVarPresent` and the connectives `dfe_PredNot`,
// `dfe_PredIsTruth` (IS TRUE, IS FALSE, IS UNKNOWN by operation code),
// `dfe_PredAnd` and `dfe_PredOr`.
//
// Three-valued folding: NOT and IS TRUTH fold whenever their operand is
// known (NULL included); AND (OR) folds to FALSE (TRUE) as soon as one
// operand is known FALSE (TRUE), whatever the others are, to UNKNOWN only
// when every operand is known and one is UNKNOWN, and otherwise stays.
//
// An AND or OR node owns its row of children (never the children); the
// other classes own nothing beyond dfe_Base.
#pragma once

#include "engine/expr/dfe_base.h"

// Operation codes of the predicates.
enum : uint32_t {
    DFE_OP_IS_TRUE = 91,
    DFE_OP_IS_FALSE = 92,
    DFE_OP_IS_UNKNOWN = 93,
    DFE_OP_NOT = 94,
    DFE_OP_HOSTVAR_PRESENT = 169,
    DFE_OP_AND = 281,
    DFE_OP_OR = 282,
    DFE_OP_SET_TRUE = 283,
    DFE_OP_SET_FALSE = 284,
    DFE_OP_SET_UNKNOWN = 285,
};

class dfe_Pred : public dfe_Base {
public:
    dfe_Pred() = default;
    dfe_Pred(const dfe_Pred &source, dfe_BuildHeap *heap) : dfe_Base(source, heap) {}
    // The base Init, then nullable.
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    bool IsPredicate() const override { return true; }
    bool AcceptsNullArguments() const override { return true; }
};

class dfe_PredSimple : public dfe_Pred {
public:
    using dfe_Pred::dfe_Pred;
};

class dfe_PredComplex : public dfe_Pred {
public:
    using dfe_Pred::dfe_Pred;
};

class dfe_PredComplexUnary : public dfe_PredComplex {
public:
    dfe_PredComplexUnary() { childCount = 1; }
    // The operand cloned with sharing.
    dfe_PredComplexUnary(const dfe_PredComplexUnary &source, dfe_BuildHeap *heap);
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    uint32_t ChildCount() const override { return 1; }
    dfe_Base **GetChild(uint32_t) override { return &child; }
    int FoldLevel(int) override { return 3; }
    // The truth kernel of the operation code over the operand's value.
    int ComputeAtBuildTime(dfe_Builder *builder, a_value &value, const dfv_Row *arguments) override;

    dfe_Base *child = nullptr;
};

class dfe_PredComplexNAry : public dfe_PredComplex {
public:
    dfe_PredComplexNAry() = default;
    // Takes the row over.
    explicit dfe_PredComplexNAry(a_dfe_row *row);
    // A new row of the children cloned with sharing.
    dfe_PredComplexNAry(const dfe_PredComplexNAry &source, dfe_BuildHeap *heap);
    // Frees the row, never the children.
    ~dfe_PredComplexNAry() override;
    // A row from the record's arguments when it holds some, else the row
    // the node was made with; nullable when a child is.
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    uint32_t ChildCount() const override { return children ? children->get_count() : 0; }
    dfe_Base **GetChild(uint32_t i) override {
        return children && i < children->get_count() ? static_cast<dfe_Base **>(children->at(i)) : nullptr;
    }
    bool EvaluatesAllChildren() const override { return false; }
    bool EvaluatesChildAlways(uint32_t i) const override { return i == 0; }

    a_dfe_row *children = nullptr;

protected:
    // The connective at build time: `deciding` is the truth that decides
    // at once (0 for AND, 1 for OR).
    int EvaluateConnective(dfe_Builder *builder, int flags, a_value &value, int deciding);
};

class dfe_PredConst final : public dfe_PredSimple {
    DFE_NODE_KIND(PredConst)
public:
    // TRUE for a positive truth, FALSE for 0, UNKNOWN for a negative one;
    // initialised (not adopted).
    static dfe_PredConst *Create(dfe_Builder *builder, dfe_BuildHeap *heap, int truth);
    dfe_PredConst(const dfe_PredConst &source, dfe_BuildHeap *heap);

    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    bool HasCurrentValue() const override { return true; }
    bool GetCurrentValue(a_value &value) override;
    bool IsNullValue() const override { return truth < 0; }
    int EvaluateAtBuildTime(dfe_Builder *builder, int flags, a_value &value) override;
    uint32_t ComputeHash() override { return dfe_Base::ComputeHash() ^ uint32_t(truth); }
    bool EqualShallow(dfe_Base *other, int equality_flags) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    static const a_dfe_meta *Meta();

    int32_t truth = 0;

    dfe_PredConst() = default;
};

class dfe_PredHostVarPresent final : public dfe_PredSimple {
    DFE_NODE_KIND(PredHostVarPresent)
public:
    static dfe_PredHostVarPresent *Create(dfe_Builder *builder, dfe_BuildHeap *heap, int32_t index);
    dfe_PredHostVarPresent(const dfe_PredHostVarPresent &source, dfe_BuildHeap *heap);

    int EvaluateAtBuildTime(dfe_Builder *, int, a_value &) override { return 1; }  // never folded
    uint32_t ComputeHash() override { return dfe_Base::ComputeHash() ^ uint32_t(hostVarIndex); }
    bool EqualShallow(dfe_Base *other, int equality_flags) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    static const a_dfe_meta *Meta();

    int32_t hostVarIndex = 0;

    dfe_PredHostVarPresent() = default;
};

class dfe_PredNot final : public dfe_PredComplexUnary {
    DFE_NODE_KIND(PredNot)
public:
    static dfe_Base *Create(dfe_BuildHeap *heap);
    dfe_PredNot(const dfe_PredNot &source, dfe_BuildHeap *heap) : dfe_PredComplexUnary(source, heap) {}
    // Nullable as its operand.
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    // "not" (built directly) and "dfe_PredNot" (the factory's).
    static const a_dfe_meta *Meta();
    static a_dfe_meta *FactoryMeta();

    dfe_PredNot() = default;
};

class dfe_PredIsTruth final : public dfe_PredComplexUnary {
    DFE_NODE_KIND(PredIsTruth)
public:
    static dfe_Base *Create(dfe_BuildHeap *heap);
    dfe_PredIsTruth(const dfe_PredIsTruth &source, dfe_BuildHeap *heap) : dfe_PredComplexUnary(source, heap) {}
    // Never nullable.
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    // "IS TRUTH" (built directly); the factories' "dfe_PredIsTrue",
    // "dfe_PredIsFalse", "dfe_PredIsUnknown" by operation code 91-93.
    static const a_dfe_meta *Meta();
    static a_dfe_meta *FactoryMeta(uint32_t opcode);

    dfe_PredIsTruth() = default;
};

class dfe_PredAnd final : public dfe_PredComplexNAry {
    DFE_NODE_KIND(PredAnd)
public:
    // A bare node (the factory initialises it), and the direct form over a
    // row it takes over, initialised.
    static dfe_Base *Create(dfe_BuildHeap *heap);
    static dfe_PredAnd *Create(dfe_Builder *builder, dfe_BuildHeap *heap, a_dfe_row *row);
    dfe_PredAnd(const dfe_PredAnd &source, dfe_BuildHeap *heap) : dfe_PredComplexNAry(source, heap) {}
    int EvaluateAtBuildTime(dfe_Builder *builder, int flags, a_value &value) override {
        return EvaluateConnective(builder, flags, value, 0);
    }
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    // "dfe_PredNAryAnd" (direct) and "dfe_PredAnd" (the factory's).
    static const a_dfe_meta *Meta();
    static a_dfe_meta *FactoryMeta();

    dfe_PredAnd() = default;
};

class dfe_PredOr final : public dfe_PredComplexNAry {
    DFE_NODE_KIND(PredOr)
public:
    static dfe_Base *Create(dfe_BuildHeap *heap);
    static dfe_PredOr *Create(dfe_Builder *builder, dfe_BuildHeap *heap, a_dfe_row *row);
    dfe_PredOr(const dfe_PredOr &source, dfe_BuildHeap *heap) : dfe_PredComplexNAry(source, heap) {}
    int EvaluateAtBuildTime(dfe_Builder *builder, int flags, a_value &value) override {
        return EvaluateConnective(builder, flags, value, 1);
    }
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    static const a_dfe_meta *Meta();
    static a_dfe_meta *FactoryMeta();

    dfe_PredOr() = default;
};

// The truth of a build-time value: -1 for NULL, else its first data byte
// nonzero.
int dfe_value_truth(const a_value &v);
// A bit value of the truth (NULL bit for unknown).
void dfe_set_truth_value(a_value &v, int truth);
