// Sargable predicates: one tested operand against values fixed while the
// statement runs, so the optimizer can make index ranges of them, merge
// them and drop the ones another implies. `dfe_PredSargable` is the base of
// the comparison (`dfe_PredCmp`), BETWEEN (`dfe_PredBetween`) and IS NULL
// (`dfe_PredIsNull`) and the LIKE prefix (`dfe_PredLikePrefix`); the IN list (`dfe_PredInList`, a set of constant
// values) answers the same range operations.
//
// A comparison is normalised once, when it is made (InitComparison): the
// column read (else the record id, else the operand of lower hash) goes
// left with the operator mirrored, and both operands are cast to the
// canonical type of their common storage class; its operation code comes
// from the storage classes' compare-operation table (engine/builtins
// `compare_operation`) by that class and the operator. So 5 < c is stored
// as c > 5.
//
// Operator codes (`dfe_cmp_op`) are bit sets over the outcome of comparing
// left with right: 1 greater, 2 equal, 4 less; a comparison holds when the
// operator shares a bit with the three-way comparison of the values.
#pragma once

#include "engine/expr/dfe_pred.h"

class dfe_ExprBuilder;
class dfe_ValueSet;

typedef uint8_t dfe_cmp_op;
enum : dfe_cmp_op { DFE_CMP_GT = 1, DFE_CMP_EQ = 2, DFE_CMP_GE = 3, DFE_CMP_LT = 4, DFE_CMP_NE = 5, DFE_CMP_LE = 6 };
enum : uint32_t {
    DFE_OP_CMP_GENERIC = 217,
    DFE_OP_BETWEEN_GENERIC = 250,
    DFE_OP_IS_NULL = 279,
    DFE_OP_IN_LIST = 293,
};

// The operator with its operands exchanged (> and <, >= and <= trade).
inline dfe_cmp_op dfe_cmp_mirror(dfe_cmp_op op) { return dfe_cmp_op((op & 2) | (op & 1) << 2 | (op & 4) >> 2); }
// The operation code of a comparison in the class.
uint32_t dfe_cmp_opcode(int storage_class, dfe_cmp_op op);

// The descriptors "CMP", "BETWEEN", "LIKE_PREFIX", "is null" and "IN".
const a_dfe_meta *dfe_cmp_meta();
const a_dfe_meta *dfe_between_meta();
const a_dfe_meta *dfe_like_prefix_meta();
const a_dfe_meta *dfe_is_null_meta();
const a_dfe_meta *dfe_in_meta();

class dfe_PredSargable : public dfe_PredSimple {
public:
    using dfe_PredSimple::dfe_PredSimple;
};

// The key of a direct fetch by record id: page, dbspace, row (see
// a_rowid_key).
struct a_rowid_key;

class dfe_PredCmp final : public dfe_PredSargable {
    DFE_NODE_KIND(PredCmp)
public:
    static dfe_PredCmp *Create(dfe_BuildHeap *heap);
    dfe_PredCmp() { childCount = 2; }
    dfe_PredCmp(const dfe_PredCmp &source, dfe_BuildHeap *heap);

    // Normalises and types the two arguments and initialises the node.
    void InitComparison(dfe_ExprBuilder *builder, dfe_BuildArgs &args, dfe_cmp_op op);
    uint32_t ChildCount() const override { return 2; }
    dfe_Base **GetChild(uint32_t i) override { return i == 0 ? &leftCommon : &rightCommon; }
    int FoldLevel(int) override { return 3; }
    // The value of the comparison of the two argument values.
    int ComputeAtBuildTime(dfe_Builder *builder, a_value &value, const dfv_Row *arguments) override;
    // The base evaluation; a NULL operand folds to UNKNOWN even when the
    // other is not known.
    int EvaluateAtBuildTime(dfe_Builder *builder, int flags, a_value &value) override;
    void ResolveReplacedChildren() override;
    uint32_t ComputeHash() override { return dfe_Base::ComputeHash() ^ op; }
    bool EqualShallow(dfe_Base *other, int equality_flags) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;

    // Range operations.
    bool IsSargableAgainstConstants() override;
    uint32_t SargConstantKey() override;
    uint32_t SargKey() override { return leftCommon != nullptr ? leftCommon->GetHash() : 0; }
    bool HasSargKey() override;
    bool RangeImplies(dfe_Base *other) override;

    dfe_cmp_op GetOp() const { return op; }
    dfe_Base *GetLeftOperand() const { return leftOperand; }
    dfe_Base *GetRightCrossCast() const { return rightCrossCast; }
    bool IsLeftCrossInexact() const { return (flags2 & 0x01) != 0; }
    bool IsRightCrossInexact() const { return (flags2 & 0x02) != 0; }
    // An equality with a value the column's declared type cannot hold.
    bool IsKnownFalse() const;
    // The record id an equality names for a direct fetch (see the source
    // for the rules); false when it names none. With a quantifier, the
    // record-id side must refer to it.
    bool GetRowIdKey(a_rowid_key &key, const qog_Quantifier *quantifier);

    dfe_Base *leftCommon = nullptr;
    dfe_Base *rightCommon = nullptr;
    dfe_Base *leftOperand = nullptr;
    dfe_Base *rightOperand = nullptr;
    dfe_Base *leftCrossCast = nullptr;
    dfe_Base *rightCrossCast = nullptr;
    dfe_cmp_op op = DFE_CMP_EQ;
};

bool dfe_pred_is_known_false(dfe_Base *node);

// The operand a comparison, an IN list's tested expression or a LIKE
// prefix's column is taken as: a call of lcase, lower, ucase or upper over a
// character or national string loses that call (one level, never more) when
// the connection's collation for its class ignores case, since the call
// then changes no comparison's answer; anything else stays as it is.
enum : int { DFE_BUILTIN_LCASE = 101, DFE_BUILTIN_LOWER = 109, DFE_BUILTIN_UCASE = 213, DFE_BUILTIN_UPPER = 216 };
dfe_Base *dfe_strip_case_fold(dfe_ExprBuilder *builder, dfe_Base *expr);

class dfe_PredBetween final : public dfe_PredSargable {
    DFE_NODE_KIND(PredBetween)
public:
    static dfe_PredBetween *Create(dfe_BuildHeap *heap);
    dfe_PredBetween() { childCount = 3; }
    dfe_PredBetween(const dfe_PredBetween &source, dfe_BuildHeap *heap);

    void Init(dfe_Builder *, const dfe_BuildArgs &) override {}
    void InitBetween(dfe_Builder *builder, const dfe_BuildArgs &args, bool lowExclusive, bool highExclusive);
    uint32_t ChildCount() const override { return 3; }
    dfe_Base **GetChild(uint32_t i) override { return i == 0 ? &tested : i == 1 ? &low : &high; }
    int FoldLevel(int) override { return 3; }
    // Inside the bounds by the bound operators.
    int ComputeAtBuildTime(dfe_Builder *builder, a_value &value, const dfv_Row *arguments) override;
    // A NULL operand gives UNKNOWN, constant bounds low above high FALSE.
    int EvaluateAtBuildTime(dfe_Builder *builder, int flags, a_value &value) override;
    uint32_t ComputeHash() override { return dfe_Base::ComputeHash() ^ uint32_t(lowOp + highOp); }
    bool EqualShallow(dfe_Base *other, int equality_flags) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;

    bool IsSargableAgainstConstants() override;
    uint32_t SargConstantKey() override;
    uint32_t SargKey() override { return tested != nullptr ? tested->GetHash() : 0; }
    bool HasSargKey() override;
    bool RangeImplies(dfe_Base *other) override;

    dfe_Base *tested = nullptr;
    dfe_Base *low = nullptr;
    dfe_Base *high = nullptr;
    dfe_cmp_op lowOp = DFE_CMP_GE;
    dfe_cmp_op highOp = DFE_CMP_LE;
};

class dfe_PredIsNull final : public dfe_PredSargable {
    DFE_NODE_KIND(PredIsNull)
public:
    static dfe_PredIsNull *Create(dfe_BuildHeap *heap);
    dfe_PredIsNull() { childCount = 1; }
    dfe_PredIsNull(const dfe_PredIsNull &source, dfe_BuildHeap *heap);

    // The operand from the arguments; never nullable.
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    uint32_t ChildCount() const override { return 1; }
    dfe_Base **GetChild(uint32_t) override { return &operand; }
    int FoldLevel(int) override { return 3; }
    int ComputeAtBuildTime(dfe_Builder *builder, a_value &value, const dfv_Row *arguments) override;
    // FALSE at once over an operand that cannot be NULL.
    int EvaluateAtBuildTime(dfe_Builder *builder, int flags, a_value &value) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;

    dfe_Base *operand = nullptr;
};

// The index range a LIKE pattern with a fixed prefix implies: the index
// hash of the column (child 0) between the low and high keys of the
// pattern (children 1 and 2), compared as binary strings. `column` and
// `pattern` are the compared expression and the pattern cast to the LIKE
// class (long varchar, or long nvarchar when either is national);
// `likePattern` is the LIKE predicate's own pattern expression. Made by
// dfe_ExprBuilder::BuildLikePrefix.
class dfe_PredLikePrefix final : public dfe_PredSargable {
    DFE_NODE_KIND(PredLikePrefix)
public:
    static dfe_PredLikePrefix *Create(dfe_BuildHeap *heap);
    dfe_PredLikePrefix() { childCount = 3; }
    dfe_PredLikePrefix(const dfe_PredLikePrefix &source, dfe_BuildHeap *heap);

    // The three keys from the arguments; nullable when column or pattern is.
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    uint32_t ChildCount() const override { return 3; }
    dfe_Base **GetChild(uint32_t i) override {
        return i == 0 ? &columnKey : i == 1 ? &lowKey : i == 2 ? &highKey : nullptr;
    }
    int FoldLevel(int) override { return 3; }
    // A NULL key gives UNKNOWN; otherwise not evaluated while building.
    int ComputeAtBuildTime(dfe_Builder *builder, a_value &value, const dfv_Row *arguments) override;
    // The base evaluation; when that gives nothing now and the column or
    // the pattern is the NULL value, UNKNOWN.
    int EvaluateAtBuildTime(dfe_Builder *builder, int flags, a_value &value) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    // Both bounds have a current value, each NULL or a string of at most
    // 254 bytes.
    bool BoundsAreShort();

    dfe_Base *column = nullptr;
    dfe_Base *pattern = nullptr;
    dfe_Base *likePattern = nullptr;
    dfe_Base *columnKey = nullptr;
    dfe_Base *patternKey = nullptr;
    dfe_Base *lowKey = nullptr;
    dfe_Base *highKey = nullptr;
};

// The built-ins a LIKE prefix is made of (engine/builtins registers them).
enum : int { DFE_BUILTIN_OV_INDEX_HASH = 168, DFE_BUILTIN_OV_LIKE_LOW = 172, DFE_BUILTIN_OV_LIKE_HIGH = 173 };

class dfe_PredInList final : public dfe_PredSimple {
    DFE_NODE_KIND(PredInList)
public:
    // A node over the tested row and the value set, both taken over.
    static dfe_PredInList *Create(dfe_BuildHeap *heap, a_dfe_row *tested, dfe_ValueSet *values);
    dfe_PredInList(a_dfe_row *testedRow, dfe_ValueSet *valueSet);
    dfe_PredInList(const dfe_PredInList &source, dfe_BuildHeap *heap);
    ~dfe_PredInList() override;

    // Folds fresh constant tested expressions; nullable when one is.
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    uint32_t ChildCount() const override { return tested ? tested->get_count() : 0; }
    dfe_Base **GetChild(uint32_t i) override {
        return tested && i < tested->get_count() ? static_cast<dfe_Base **>(tested->at(i)) : nullptr;
    }
    // The tested value looked up in the set (NULL for a NULL value).
    int EvaluateAtBuildTime(dfe_Builder *builder, int flags, a_value &value) override;
    uint32_t ComputeHash() override;
    bool EqualShallow(dfe_Base *other, int equality_flags) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    void ReleaseRuntimeData() override;
    // The call of the machine's fcn_pred_var_args: the frame's first
    // argument (the tested value) NULL gives NULL, else TRUE when the set
    // holds it, else FALSE.
    void FillCallInfo(dfm_CallFrame *frame) override;
    // The value set in ascending order from now on (once; the optimizer asks
    // before it scans the values in order).
    void SortValues();

    bool IsSargableAgainstConstants() override;
    uint32_t SargConstantKey() override { return SargKey(); }
    uint32_t SargKey() override;
    bool HasSargKey() override;
    bool RangeImplies(dfe_Base *other) override;

    a_dfe_row *tested = nullptr;
    dfe_ValueSet *values = nullptr;
};
