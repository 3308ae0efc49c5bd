// Predicates with an effect beside their truth. `dfe_PredAssert` wraps a
// condition that must not be FALSE (a CHECK constraint, a view's WITH CHECK
// OPTION, the NULL-eliminated warning of an aggregate): when the condition
// is FALSE at run time the assertion raises what its `violation` names;
// TRUE and UNKNOWN pass, as SQL wants for CHECK. `dfe_PredMonitor` is the
// plain member of the monitor family. `dfe_PredBloomFilter` asks a join's
// bloom filter whether a row's key values may be present.
//
// Assertion states (`violation`): 0 CHECK (checkId, tableLevel, table,
// column name it), 1 WITH CHECK OPTION (table is the view), 2 the
// NULL-eliminated warning, 3 nothing (a bare node). An assertion is never
// shared and a FALSE operand is never reported while building: it stays for
// run time, where the machine calls RaiseViolation.
#pragma once

#include "engine/expr/dfe_pred.h"

class TableDef;
class a_column_def;

// 95 the assertion; 293 a predicate computed by the node's own callback over
// its children's values.
enum : uint32_t { DFE_OP_ASSERT = 95, DFE_OP_NODE_CALLBACK = 293 };
enum : int {
    DFE_ERR_CHECK_COLUMN = 592,   // SQLCODE -209
    DFE_ERR_CHECK_TABLE = 58,     // SQLCODE -1091
    DFE_ERR_WITH_CHECK = 489,     // SQLCODE -632
    DFE_WARN_NULL_ELIMINATED = 724,  // SQLCODE 109
};
enum : int32_t {
    DFE_VIOLATION_CHECK = 0,
    DFE_VIOLATION_WITH_CHECK = 1,
    DFE_VIOLATION_NULL_ELIMINATED = 2,
    DFE_VIOLATION_NONE = 3,
};
enum : uint32_t { DFE_ERR_EXPECTED_CHECK_PREDICATE = 105500, DFE_ERR_EXPECTED_WITH_CHECK_PREDICATE = 105501 };

class dfe_PredMonitorBase : public dfe_PredComplexUnary {
public:
    dfe_PredMonitorBase() = default;
    dfe_PredMonitorBase(const dfe_PredMonitorBase &source, dfe_BuildHeap *heap) : dfe_PredComplexUnary(source, heap) {}
    // Nullable as the operand.
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
};

class dfe_PredAssert final : public dfe_PredMonitorBase {
    DFE_NODE_KIND(PredAssert)
public:
    // A bare assertion: no operand, state 3.
    static dfe_PredAssert *Create(dfe_BuildHeap *heap);
    dfe_PredAssert(const dfe_PredAssert &source, dfe_BuildHeap *heap);

    // TRUE (answer 3) when the operand is known TRUE or UNKNOWN; otherwise
    // 1, so the assertion stays for run time.
    int EvaluateAtBuildTime(dfe_Builder *builder, int flags, a_value &value) override;
    int ComputeAtBuildTime(dfe_Builder *, a_value &, const dfv_Row *) override { return 1; }
    uint32_t ComputeHash() override { return 0; }
    bool EqualShallow(dfe_Base *, int) override { return false; }
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;

    void SetCheckViolation(uint32_t id, int32_t level, TableDef *owner, a_column_def *col);
    void SetViewCheckViolation(TableDef *view);
    // Raises what `violation` names into the current request.
    void RaiseViolation();
    // Installs the hook that finds a failed assertion by its node number in
    // the build heap and raises its violation, for the machine and for the
    // assertion kernel alike (once per process).
    static void InstallMachineHook();
    // "assert".
    static const a_dfe_meta *Meta();

    int32_t violation = DFE_VIOLATION_NONE;
    uint32_t checkId = 0;
    int32_t tableLevel = 0;
    TableDef *table = nullptr;
    a_column_def *column = nullptr;

    dfe_PredAssert() = default;
};

class dfe_PredMonitor final : public dfe_PredMonitorBase {
    DFE_NODE_KIND(PredMonitor)
public:
    static dfe_PredMonitor *Create(dfe_BuildHeap *heap);
    dfe_PredMonitor(const dfe_PredMonitor &source, dfe_BuildHeap *heap) : dfe_PredMonitorBase(source, heap) {}
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;

    dfe_PredMonitor() = default;
};

// What the bloom-filter predicate needs of the operators: whether an
// operator is a bloom-filter operator, the input of one that is not, and
// the probe of the filter with the row's key values (true: may be
// present). The operators install it; without it no operator is a bloom
// filter and every probe answers "may be present".
struct dfe_BloomHooks {
    bool (*is_bloom_filter)(dfo_Base *op);
    dfo_Base *(*input_of)(dfo_Base *op);
    bool (*probe)(dfo_Base *filter, const a_value *keys, uint32_t count);
};
extern dfe_BloomHooks dfe_bloomHooks;

// What a predicate's call-frame callback does (the frame's owner is the
// node, its arguments the values of the node's children, in child order):
// runs test over them into the frame's result and answers nonzero unless an
// error is pending. The arguments reach the test as they are, NULLs too.
typedef int (*dfe_TruthTest)(dfe_Base *node, const a_value *arguments, uint32_t count, a_value &result);
int dfe_frame_truth_test(dfm_CallFrame *frame, dfe_TruthTest test);

class dfe_PredBloomFilter final : public dfe_PredSimple {
    DFE_NODE_KIND(PredBloomFilter)
public:
    // The filter operator (an operator that is not one is replaced by its
    // input) over the key row it takes; initialised, not adopted.
    static dfe_PredBloomFilter *Create(dfe_Builder *builder, dfo_Base *filterOperator, a_dfe_row *keyRow);
    dfe_PredBloomFilter(const dfe_PredBloomFilter &source, dfe_BuildHeap *heap);
    // Frees the key row, never the keys.
    ~dfe_PredBloomFilter() override;

    uint32_t ChildCount() const override { return children ? children->get_count() : 0; }
    dfe_Base **GetChild(uint32_t i) override {
        return children && i < children->get_count() ? static_cast<dfe_Base **>(children->at(i)) : nullptr;
    }
    bool IsCacheable() const override { return false; }
    bool UsesExpressionCache() const override { return false; }
    int EvaluateAtBuildTime(dfe_Builder *, int, a_value &) override { return 1; }
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    // The frame's callback: Test over the key values.
    void FillCallInfo(dfm_CallFrame *frame) override;

    // The test: TRUE without a filter, else the probe.
    static int Test(dfe_PredBloomFilter *node, const a_value *keys, uint32_t count, a_value &result);
    void SetBloomFilter(dfo_Base *op);
    // Takes the row when every key, through casts, reads a column of the
    // quantifier; otherwise frees it and the current row and keeps no keys.
    void SetBloomKeys(a_dfe_row *row, const qog_Quantifier *quantifier);
    dfo_Base *GetBloomFilter() const { return filter; }
    a_dfe_row *GetBloomKeys() const { return children; }
    // "hashmap".
    static const a_dfe_meta *Meta();

    dfo_Base *filter = nullptr;
    a_dfe_row *children = nullptr;

    dfe_PredBloomFilter() = default;
};
