// Aggregate nodes: one aggregate or window function call (COUNT, SUM, MIN,
// MAX, FIRST_VALUE, LAST_VALUE, FOR XML and the others) in an expression
// tree, with the query block it belongs to (taken from the build manager at
// Init), whether it is DISTINCT, whether it accumulates in the inverse
// (removing) form, and the value its accumulator starts with. The aggregate
// factories of the built-ins make them through the overload build and set
// their operation code, initKind and flags.
//
// Equality: two aggregates are equal only within one query block (none:
// only a node with itself), neither linked to an optimizer object that
// computes it, with the same DISTINCT and inverse bits and the base's
// equality. A linked aggregate is no longer an aggregate (IsAggregate).
#pragma once

#include "engine/expr/dfe_builtin.h"

class dfe_ExprBuilder;

// initKind
enum : int32_t { DFE_AGG_INIT_NULL = 0, DFE_AGG_INIT_ZERO = 1, DFE_AGG_INIT_EMPTY_STRING = 2 };
// aggFlags
enum : uint8_t { DFE_AGG_DISTINCT = 0x01, DFE_AGG_INVERSE = 0x02 };
// variant of dfe_MinMax and dfe_FirstLast
enum : uint8_t { DFE_AGG_MAX = 1, DFE_AGG_MIN = 4, DFE_AGG_SKIP_NULLS = 0x01 };

class dfe_Aggregate : public dfe_Builtin {
    DFE_NODE_KIND(Aggregate)
public:
    dfe_Aggregate() = default;
    explicit dfe_Aggregate(a_dfe_row *arguments) : dfe_Builtin(arguments) {}
    // The copy rule: initKind, the computing object (whose list the copy
    // joins), the block and the two flag bits (variant by the classes that
    // use it).
    dfe_Aggregate(const dfe_Aggregate &source, dfe_BuildHeap *heap);
    static dfe_Base *Create(dfe_BuildHeap *heap);

    // The n-ary Init; nullable; the manager's aggregate context.
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    bool IsAggregate() const override { return computedBy == nullptr; }
    qog_DTB *GetAggregateContext() const override { return aggContext; }
    bool IsAggregateFlagged() const override { return (aggFlags & DFE_AGG_DISTINCT) != 0; }
    bool HasComputedCopy() const override { return computedBy != nullptr; }
    void SetComputedCopy(qog_ComputingObject *x) override { computedBy = x; }
    qog_ComputingObject *GetComputedCopy() const override { return computedBy; }
    bool AcceptsNullArguments() const override { return true; }
    void ReleaseOptimizerLinks() override;
    bool EqualShallow(dfe_Base *other, int equality_flags) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    // The aggregate that combines partial results of this one: a call of
    // the built-in `id` over this node with this node's aggregate fields,
    // finished; none when the built-in's descriptor is not registered.
    dfe_Base *CombineWith(dfe_ExprBuilder *builder, int id);
    // The combining aggregate (COUNT and SUM: a SUM; MIN a MIN, MAX a MAX).
    virtual dfe_Base *AsAggregateResult(dfe_ExprBuilder *builder) { return this; }
    using dfe_Base::AsAggregateResult;

    int32_t initKind = DFE_AGG_INIT_NULL;
    // The copy rule's last step: a node linked to a computing object joins
    // that object's list of aggregates.
    static void join_computed_list(dfe_Aggregate *node);
    qog_ComputingObject *computedBy = nullptr;
    qog_DTB *aggContext = nullptr;
    uint8_t aggFlags = 0;
    uint8_t variant = 0;
};

class dfe_Count final : public dfe_Aggregate {
    DFE_NODE_KIND(Count)
public:
    dfe_Count() = default;
    dfe_Count(const dfe_Count &source, dfe_BuildHeap *heap) : dfe_Aggregate(source, heap) {}
    static dfe_Base *Create(dfe_BuildHeap *heap);
    // Never nullable.
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    // 104-107 become 108-111 in the inverse form.
    uint32_t GetOpcode() const override;
    dfe_Base *AsAggregateResult(dfe_ExprBuilder *builder) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
};

class dfe_Sum final : public dfe_Aggregate {
    DFE_NODE_KIND(Sum)
public:
    dfe_Sum() = default;
    dfe_Sum(const dfe_Sum &source, dfe_BuildHeap *heap) : dfe_Aggregate(source, heap) {}
    static dfe_Base *Create(dfe_BuildHeap *heap);
    // 126-128 become 129-131 in the inverse form.
    uint32_t GetOpcode() const override;
    dfe_Base *AsAggregateResult(dfe_ExprBuilder *builder) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
};

class dfe_MinMax final : public dfe_Aggregate {
    DFE_NODE_KIND(MinMax)
public:
    dfe_MinMax() = default;
    dfe_MinMax(const dfe_MinMax &source, dfe_BuildHeap *heap) : dfe_Aggregate(source, heap) {
        variant = source.variant;
    }
    static dfe_Base *Create(dfe_BuildHeap *heap);
    // variant 1 for "max" (111), 4 for "min" (112).
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    bool EqualShallow(dfe_Base *other, int equality_flags) override;
    dfe_Base *AsAggregateResult(dfe_ExprBuilder *builder) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
};

class dfe_ForXML final : public dfe_Aggregate {
    DFE_NODE_KIND(ForXML)
public:
    dfe_ForXML() = default;
    dfe_ForXML(const dfe_ForXML &source, dfe_BuildHeap *heap) : dfe_Aggregate(source, heap) {}
    static dfe_Base *Create(dfe_BuildHeap *heap);
    bool IsForXml() const override { return true; }
    // The call's function is the FOR XML step (dfe_forxml_call_step).
    void FillCallInfo(dfm_CallFrame *frame) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
};

class dfe_FirstLast final : public dfe_Aggregate {
    DFE_NODE_KIND(FirstLast)
public:
    dfe_FirstLast() = default;
    dfe_FirstLast(const dfe_FirstLast &source, dfe_BuildHeap *heap) : dfe_Aggregate(source, heap) {
        variant = source.variant;
    }
    static dfe_Base *Create(dfe_BuildHeap *heap);
    // variant bit 0 cleared (the factory sets it from the call).
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    // 118 and 119 become 120 and 121 when NULL values are skipped.
    uint32_t GetOpcode() const override;
    bool EqualShallow(dfe_Base *other, int equality_flags) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
};

// The accumulator's starting value into column `column` of the row: NULL of
// the node's domain code (initKind 0), a real zero of it (1: a packed zero
// for numeric, an empty string for the string classes, zero words for the
// others), a new empty string (2); other kinds store nothing.
void dfe_aggregate_init_value(const dfe_Base *node, dfv_Row *row, unsigned column, const void *heap_anchor);

// The XML processing step of a FOR XML aggregate: on the first row (no
// state) it makes the state by the statement's mode, then adds the current
// row; answers the state's handle (0 after an error, the state then
// destroyed). XML processing installs it; without one the aggregate fails.
typedef uint64_t (*dfe_forxml_step_fn)(void *frame, uint64_t state);
void dfe_set_forxml_step(dfe_forxml_step_fn step);
uint64_t forxml_step(void *frame, uint64_t state);
// The call-frame function of a FOR XML aggregate, for one row: the running
// state is the call's running-state value (the accumulator the machine
// hands in, NULL before the first row); its two data words (0 when NULL)
// go to forxml_step, and the handle it answers goes back into that value,
// and into the result, as a non-NULL unsigned bigint (domain code 8),
// releasing what the value held. An error leaves handle 0 (the state is
// then gone) and the error pending.
int dfe_forxml_call_step(dfm_CallFrame *frame);
