// The expression node model. A scalar expression, predicate or aggregate is
// a tree of nodes, each an object of one of 82 classes rooted in dfe_Base
// (which implements the node interface a_dfe). A node knows its result
// domain, its built-in descriptor when it is a call, its children (held by
// the structural classes, dfe_structural.h), a chain of extras and its flag
// bits. Type tests ask the node's kind (GetKind, IsKind, IsA), never the
// language's run-time type information; the kind table with its parent
// kinds is data (dfe_kinds.txt), and every class takes its per-kind
// operations from DFE_NODE_KIND.
//
// Ownership: nodes live in the engine heap of their build heap and die with
// it; nothing in a tree owns another tree. Constants, column reads and
// shared subexpressions may have several parents (Clone shares them).
// A node is adopted by its build heap exactly once: Clone adopts the copy
// that CloneInto built, and the builder adopts the nodes it finishes.
// Build heaps never relocate: the node, extra and collection tags have no
// pointer layout, so the store refuses them in a relocatable heap.
//
// Depth: every recursive operation over a tree (hashing, equivalence,
// cloning, reference collection and the walks of engine/build) first asks
// dfe_stack_ok, which refuses, with error 244, to go deeper when the task
// has less than 0x4000 bytes of stack left; the operation then answers its
// failure value (hash not cached, not equivalent, no clone) and nothing it
// computed on the way is kept.
//
// One task builds and reads a tree at a time; nothing here locks.
#pragma once

#include <stdint.h>

#include "engine/build/dfe_visitor.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_extra.h"
#include "engine/expr/dfe_meta.h"
#include "engine/expr/dfe_row.h"

struct a_value;
class dfv_Row;
class a_column_def;
struct pa_Node;
class dfe_Builder;
class dfe_BuildHeap;
class dfm_CallFrame;
class dfo_Base;
class dfp_Object;
class qog_Quantifier;
class qog_ColumnEntry;
class qog_DTB;
class qog_Object;
class qog_ComputingObject;
class qog_ExclusionContext;

enum : int { DFE_ERR_STACK_EXHAUSTED = 244 };  // SQLCODE -890
enum : uint32_t { DFE_STACK_GUARD = 0x4000 };
// True while the current task has at least DFE_STACK_GUARD bytes of stack
// left (and always outside a task that knows its stack); otherwise raises
// error 244 on the current request, counts a refusal and answers false.
bool dfe_stack_ok();
// Refusals on this thread so far: an operation compares the count before
// and after a walk to learn whether some part of it was refused.
uint32_t dfe_stack_refusals();

enum : int32_t { DFE_NO_NODE_NUMBER = 2147483647 };
// stateFlags
enum : uint8_t {
    DFE_STATE_SHARED = 0x01,             // a shared subexpression
    DFE_STATE_REPLACED = 0x02,           // carries a replaced-by extra
    DFE_STATE_STRING_EXPRESSION = 0x04,  // see dfe_mark_string_expression
    DFE_STATE_CONSTANCY_KNOWN = 0x08,
    DFE_STATE_CONSTANT_IN_ITERATION = 0x10,  // valid with CONSTANCY_KNOWN
    DFE_STATE_CONDITIONAL = 0x20,            // under a short-circuit node: evaluated only sometimes
};
// flags
enum : uint8_t {
    DFE_FLAG_NULLABLE = 0x01,
    DFE_FLAG_HASHED = 0x02,
    DFE_FLAG_CLASS_BITS = 0x1C,  // three class flags that take part in equality
    DFE_FLAG_EVALUATED = 0x20,   // build-time evaluation was attempted
    DFE_FLAG_MARK_C = 0x40,
    DFE_FLAG_MARK_D = 0x80,
};
// flags2
enum : uint8_t {
    DFE_FLAG2_CLASS_USE = 0x03,
    DFE_FLAG2_NEVER_FOLD = 0x04,
    DFE_FLAG2_MARK_A = 0x20,
    DFE_FLAG2_MARK_B = 0x80
};
// flags3
enum : uint8_t {
    DFE_FLAG3_PREDICATE_MARK = 0x01,
    DFE_FLAG3_ROOT = 0x02,
    DFE_FLAG3_ALWAYS_EVALUATED = 0x04,
    DFE_FLAG3_CSE_CANDIDATE = 0x08,
    DFE_FLAG3_SKIP = 0x10,  // read by the determinism test
};
// Categories (GetCategory).
enum : int { DFCAT_COMPARES = 0, DFCAT_LIKE = 1, DFCAT_SUBQUERY = 2, DFCAT_USER_FUNC = 3 };

// What a node's Init receives.
struct dfe_BuildArgs {
    uint32_t count;
    dfe_Base *children[4];
    int32_t domain;
    int32_t char_length;
    uint32_t opcode;
    const dfe_Overload *overload;
    const a_dfe_meta *meta;
    const pa_Node *parse_node;
};

// The per-kind operations of a node class: its kind, the kind tests, its
// class name and the four visitor entries, each one virtual call.
#define DFE_NODE_KIND(Name)                                                                                         \
public:                                                                                                             \
    static constexpr int kKind = DFE_KIND_##Name;                                                                   \
    int GetKind() const override { return kKind; }                                                                  \
    bool IsKind(int k) const override { return k == kKind; }                                                        \
    bool IsA(int k) const override { return dfe_kind_is_a(kKind, k); }                                              \
    const char *ClassName() const override { return dfe_kind_class_names[kKind]; }                                  \
    int Accept(dfe_Visitor *v) override { return v->Visit##Name(this); }                                            \
    int AcceptEnter(dfe_VisitorNR *v, dfe_Base *parent) override { return v->Enter##Name(this, parent); }           \
    int AcceptBetween(dfe_VisitorNR *v, dfe_Base *same, int i) override { return v->Between##Name(this, same, i); } \
    int AcceptLeave(dfe_VisitorNR *v, dfe_Base *parent) override { return v->Leave##Name(this, parent); }

// Kind k is `kind` or one of its parent kinds.
inline bool dfe_kind_is_a(int kind, int k) {
    return kind > 0 && kind <= DFE_KIND_COUNT && k > 0 && k <= DFE_KIND_COUNT &&
           (dfe_kind_is_a_sets[kind][k >> 5] >> (k & 31) & 1u) != 0;
}

// The node interface: the common fields and the operations every node
// answers.
class a_dfe : public HeapObject {
public:
    a_dfe *nextInHeap = nullptr;  // the build heap's list; none until adopted
    const a_dfe_meta *meta = nullptr;
    a_dfe_domain domain;
    int32_t nodeNumber = DFE_NO_NODE_NUMBER;
    a_dfe_extra *extras = nullptr;  // newest first
    uint16_t childCount = 0;        // equal to ChildCount()
    uint8_t stateFlags = 0;

    virtual bool IsA(int) const { return false; }
    virtual bool IsPredMarkA() const { return false; }
    virtual bool IsPredMarkB() const { return false; }
    virtual void ReleaseRuntimeData() {}
    const a_dfe_meta *GetMeta() const { return meta; }

protected:
    a_dfe() = default;
};

class dfe_Base : public a_dfe {
public:
    // Fields dfe_Base adds.
    void *locationRanges = nullptr;  // the value-location range records, freed with the node
    uint32_t opcode = 1;
    int16_t rangeFirst = -1, rangeLast = -1;
    uint32_t hash = 0;
    uint8_t flags = 0;
    uint8_t flags2 = 0;
    uint8_t flags3 = 0;

    dfe_Base();
    // The copy: descriptor, opcode, hash and flags, the shared and string
    // marks, the never-fold flag and the domain; no extras, no number, not
    // adopted (Clone adopts the finished copy).
    dfe_Base(const dfe_Base &source, dfe_BuildHeap *heap);
    ~dfe_Base() override;
    dfe_Base(const dfe_Base &) = delete;
    dfe_Base &operator=(const dfe_Base &) = delete;

    // 2: the result domain from the builder's option snapshot and the
    // record's domain code (length unspecified), the operation code and the
    // descriptor.
    virtual void Init(dfe_Builder *builder, const dfe_BuildArgs &args);
    // 3, 29, 30, 32, 101-104: per class (DFE_NODE_KIND).
    virtual int Accept(dfe_Visitor *visitor) = 0;
    virtual bool IsKind(int k) const = 0;
    bool IsA(int k) const override = 0;
    virtual const char *ClassName() const = 0;
    virtual int GetKind() const = 0;
    virtual int AcceptEnter(dfe_VisitorNR *visitor, dfe_Base *parent) = 0;
    virtual int AcceptBetween(dfe_VisitorNR *visitor, dfe_Base *same, int index) = 0;
    virtual int AcceptLeave(dfe_VisitorNR *visitor, dfe_Base *parent) = 0;
    bool SameKind(const dfe_Base *other) const { return GetKind() == other->GetKind(); }

    // 4: a distinct node computing the same value: a predicate's clone
    // (without sharing at the top when the predicate itself is shared), any
    // other node wrapped in a new pass-through node (adopted by the heap).
    dfe_Base *Duplicate(dfe_BuildHeap *heap);
    virtual bool IsNullable() const { return (flags & DFE_FLAG_NULLABLE) != 0; }
    // The domain copied as it is and the nullable flag from bit 0 of
    // `nullable` (a placeholder's builder sets both).
    void SetDomainAndNullable(const a_dfe_domain &d, int nullable);

    // Extras (7, 9-12).
    a_dfe_extra *FindExtra(int32_t kind) const;
    a_dfe_optimizer_extra *FindOptimizerExtra() const;
    a_dfe_optimizer_extra *GetOptimizerExtra();
    void RemoveExtra(int32_t kind);
    void AddExtra(a_dfe_extra *extra);
    dfe_Base *GetComputedReplacement() const;
    void SetComputedReplacement(dfe_Base *expression);
    // The expression of the replaced-by extra (none when there is none).
    dfe_Base *Replacement() const;

    // Children (13-15, 100).
    virtual uint32_t ChildCount() const { return 0; }
    virtual dfe_Base **GetChild(uint32_t) { return nullptr; }
    dfe_Base *Child(uint32_t i) {
        dfe_Base **slot = GetChild(i);
        return slot ? *slot : nullptr;
    }
    virtual bool EvaluatesAllChildren() const { return true; }
    virtual bool EvaluatesChildAlways(uint32_t) const { return EvaluatesAllChildren(); }

    uint32_t GetRange() const { return uint32_t(uint16_t(rangeFirst)) | uint32_t(uint16_t(rangeLast)) << 16; }
    void SetRange(uint32_t pair) {
        rangeFirst = int16_t(pair & 0xFFFF);
        rangeLast = int16_t(pair >> 16);
    }
    virtual uint32_t GetOpcode() const { return opcode; }

    // Structural hashing and equivalence (20-22, 114, 118).
    bool IsHashComputed() const { return (flags & DFE_FLAG_HASHED) != 0; }
    uint32_t GetHash();
    bool Equivalent(dfe_Base *other, int equality_flags);
    virtual uint32_t ComputeHash();
    virtual bool EqualShallow(dfe_Base *other, int equality_flags);

    // Sargable predicates (23-27).
    virtual uint32_t SargConstantKey() { return 0; }
    virtual bool HasSargKey() { return false; }
    virtual uint32_t SargKey() { return 0; }
    virtual bool RangeImplies(dfe_Base *) { return false; }
    virtual bool IsSargableAgainstConstants() { return false; }

    // Values and class tests (33-53).
    virtual bool IsConstant() const { return false; }
    virtual bool GetConstantValue(a_value &value);
    virtual bool IsHostVariable() const { return false; }
    virtual bool HasCurrentValue() const { return false; }
    virtual bool GetCurrentValue(a_value &value) { return GetConstantValue(value); }
    virtual a_value *CurrentValueAddress() { return nullptr; }
    bool GetKnownValue(a_value &value);
    virtual bool IsNullValue() const { return false; }
    virtual bool IsBuiltin(int) const { return false; }
    virtual bool IsRowIdField() const { return false; }
    virtual bool IsOrigRowIdField() const { return false; }
    virtual bool IsAggregate() const { return false; }
    virtual bool IsPredicate() const { return false; }
    bool IsPredMarkA() const override { return (flags2 & DFE_FLAG2_MARK_A) != 0; }
    bool IsPredMarkB() const override { return (flags2 & DFE_FLAG2_MARK_B) != 0; }
    virtual qog_DTB *GetAggregateContext() const { return nullptr; }
    virtual bool IsForXml() const { return false; }
    virtual bool IsForXmlToXml() const { return false; }
    virtual bool IsPlaceHolderFlagged() const { return false; }
    virtual bool IsAggregateFlagged() const { return false; }
    virtual bool Test53() const { return false; }

    // Quantifiers, columns and subqueries (54-74).
    virtual bool IsQuantifierRef() const { return false; }
    virtual qog_Object *GetQuantifierTable() const { return nullptr; }
    virtual void SetQuantifierTable(qog_Object *) {}
    virtual qog_Quantifier *GetQuantifier() const { return nullptr; }
    virtual qog_ColumnEntry *GetQuantifierInfo() const { return nullptr; }
    virtual void SetQuantifierInfo(qog_ColumnEntry *) {}
    virtual bool IsFieldRead() const { return false; }
    virtual a_column_def *GetColumn() const { return nullptr; }
    // From the node along derived columns of quantifiers outside the block
    // to the expression that defines them.
    dfe_Base *FollowDerivedColumn(const qog_DTB *block);
    virtual bool IsSubquery() const { return false; }
    virtual bool HasCorrelations() const { return false; }
    virtual bool IsSubselect() const { return false; }
    virtual dfo_Base *GetPlanLink() const { return nullptr; }
    virtual void SetPlanLink(dfo_Base *) {}
    bool IsRowNumber() const { return meta != nullptr && meta->id == DFE_BUILTIN_ROW_NUMBER; }
    virtual bool IsNumber() const { return false; }
    virtual bool HasComputedCopy() const { return false; }
    virtual void SetComputedCopy(qog_ComputingObject *) {}
    virtual qog_ComputingObject *GetComputedCopy() const { return nullptr; }
    virtual volcano_Object *GetQuantifierExtra() const { return nullptr; }
    virtual void SetQuantifierExtra(volcano_Object *) {}

    // Determinism and caching (75-77).
    virtual bool IsNonDeterministic() const;
    virtual bool IsCacheable() const;
    virtual bool UsesExpressionCache() const;

    // Outer references (78-81).
    virtual bool IsOuterReference() const { return false; }
    virtual dfe_Base *OuterReferenceTarget() const { return nullptr; }
    virtual qog_Quantifier *OuterTargetQuantifier() const { return nullptr; }
    virtual a_column_def *OuterTargetColumn() const { return GetColumn(); }

    // 82: the current value as a truth: -1 NULL (or no value), 1 when the
    // first data byte is nonzero, else 0.
    int ConstantTruth();
    virtual dfe_Base *AsAggregateResult(dfe_BuildHeap *) { return this; }

    bool IsMarkC() const { return (flags & DFE_FLAG_MARK_C) != 0; }
    bool IsMarkD() const { return (flags & DFE_FLAG_MARK_D) != 0; }
    dfe_Base *SetMarkC() {
        flags |= DFE_FLAG_MARK_C;
        return this;
    }
    dfe_Base *SetMarkD() {
        flags |= DFE_FLAG_MARK_D;
        return this;
    }

    // Tree properties (88-93).
    bool CanBeParallel();
    bool CachesPerIteration() const { return true; }
    bool ReferencesExcluded(qog_ExclusionContext *context);
    bool HasReplacedOuterRefs();
    // Records in the optimizer extras which nodes of the tree refer to the
    // block's quantifiers (set 4) or are outer references it accepts (set
    // 3), cross-indexed with the root's position in set `set_number`.
    void CollectQuantifierRefs(dfe_Base *root, qog_DTB *block, int set_number);
    int GetMaxCategory();

    bool IsAlwaysEvaluated() const { return (flags3 & DFE_FLAG3_ALWAYS_EVALUATED) != 0; }
    void SetAlwaysEvaluated(bool b) { set_flag3(DFE_FLAG3_ALWAYS_EVALUATED, b); }
    bool IsCseCandidate() const { return (flags3 & DFE_FLAG3_CSE_CANDIDATE) != 0; }
    void SetCseCandidate(bool b) { set_flag3(DFE_FLAG3_CSE_CANDIDATE, b); }
    bool IsRootExpression() const { return (flags3 & DFE_FLAG3_ROOT) != 0; }
    void SetRootExpression(bool b) { set_flag3(DFE_FLAG3_ROOT, b); }

    // Cloning (105, 115): the node itself for what is shared, else an
    // adopted copy built by CloneInto; none when the stack guard refused.
    dfe_Base *Clone(dfe_BuildHeap *heap, int share);
    // A copy of the node in the heap, not yet adopted.
    virtual dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) = 0;

    virtual bool AcceptsNullArguments() const { return false; }
    bool HasKnownValue() const;
    virtual int GetCategory() const { return DFCAT_COMPARES; }
    // The call frame the machine makes for the node's call: its callback
    // (and procedure word), and whether a NULL argument answers NULL without
    // a call (nothing for nodes that are not called).
    virtual void FillCallInfo(dfm_CallFrame *) {}
    virtual void ReleaseOptimizerLinks();
    dfp_Object *GetOptimizerPredicate() const;
    virtual int FoldLevel(int) { return 1; }
    virtual void ResolveReplacedChildren();
    // 117: the value from the argument values; 3 (exact) and the value
    // unchanged in the base.
    virtual int ComputeAtBuildTime(dfe_Builder *builder, a_value &value, const dfv_Row *arguments);
    // Build-time evaluation (engine/build/dfe_evaluate.h): the base
    // evaluates the children and computes the value when every child is
    // known; 3 exact, 2 estimate, 1 not now, 0 failed.
    virtual int EvaluateAtBuildTime(dfe_Builder *builder, int flags, a_value &value);

    // The catalog's expression lists ask these of aggregates (a window
    // aggregate is not one; flag bit 0: it qualifies where a CHECK
    // condition is judged).
    virtual bool IsNonWindowAggregate() const { return false; }
    virtual uint32_t AggregateFlags() const { return 0; }

protected:
    // Allocates a node of the class in the heap (the class's tag).
    static void *alloc_node(dfe_BuildHeap *heap, int kind, size_t size);

private:
    void set_flag3(uint8_t bit, bool b) { flags3 = uint8_t(b ? flags3 | bit : flags3 & ~bit); }
};

// Bit 0 of an aggregate's flag word (see AggregateFlags).
enum : uint32_t { DFE_AGGREGATE_QUALIFIES = 0x01 };

void dfe_set_nullable(dfe_Base *node, int b);
