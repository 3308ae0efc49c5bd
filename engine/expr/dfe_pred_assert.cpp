// Assertion, monitor and bloom-filter predicates (see dfe_pred_assert.h).
#include "engine/expr/dfe_pred_assert.h"

#include <new>
#include <vector>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_eval_kernels.h"
#include "engine/build/dfe_evaluate.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/machine/dfm_machine.h"
#include "engine/request/request_error.h"
#include "engine/values/value.h"

// Builds and runs predicates that do more than give a truth value. An assertion first tries to
// fold to TRUE while the tree is built; if it stays and fails at run time, raise_assertion finds
// the node by its number in the build heap and the node raises what its setter recorded. A
// bloom-filter predicate runs through a call-frame callback, which hands the frame's arguments to
// Test and so to the probe hook. The hooks are process-wide and start out null, so they must be
// installed before filter nodes are created.
dfe_BloomHooks dfe_bloomHooks = {nullptr, nullptr, nullptr};

namespace {
const uint8_t kAnyOne[8] = {0, 22, 22, 22, 0, 22, 22, 22};
const uint8_t kNoArgs[8] = {22, 22, 22, 22, 22, 22, 22, 22};

const char *or_empty(const char *s) { return s != nullptr ? s : ""; }
}  // namespace

void dfe_PredMonitorBase::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_PredComplexUnary::Init(builder, args);
    dfe_set_nullable(this, child != nullptr && child->IsNullable());
}

// ---- assertions ----

dfe_PredAssert *dfe_PredAssert::Create(dfe_BuildHeap *heap) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_PredAssert))) dfe_PredAssert();
}

// The operand is left to the base copy; table and column are copied as plain pointers, so source
// and copy name the same catalog objects.
dfe_PredAssert::dfe_PredAssert(const dfe_PredAssert &source, dfe_BuildHeap *heap)
    : dfe_PredMonitorBase(source, heap),
      violation(source.violation),
      checkId(source.checkId),
      tableLevel(source.tableLevel),
      table(source.table),
      column(source.column) {}

dfe_Base *dfe_PredAssert::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_PredAssert))) dfe_PredAssert(*this, heap);
}

int dfe_PredAssert::EvaluateAtBuildTime(dfe_Builder *builder, int flags, a_value &value) {
    if (child == nullptr) return DFE_EVAL_NOT_NOW;
    a_value operand;
    val_init(operand);
    const int code = dfe_evaluate_node(child, builder, flags, operand);
    // A truth of 0 stands for FALSE and also for an operand without an exact value, and both leave
    // the assertion to run time. UNKNOWN is nonzero and passes: for CHECK (x > 0) with x known to
    // be NULL the assertion folds to TRUE.
    const int truth = code == DFE_EVAL_EXACT ? dfe_value_truth(operand) : 0;
    val_release(operand);
    if (code != DFE_EVAL_EXACT || truth == 0) return DFE_EVAL_NOT_NOW;
    dfe_set_truth_value(value, 1);
    return DFE_EVAL_EXACT;
}

void dfe_PredAssert::SetCheckViolation(uint32_t id, int32_t level, TableDef *owner, a_column_def *col) {
    violation = DFE_VIOLATION_CHECK;
    checkId = id;
    tableLevel = level;
    table = owner;
    column = col;
}

void dfe_PredAssert::SetViewCheckViolation(TableDef *view) {
    violation = DFE_VIOLATION_WITH_CHECK;
    table = view;
}

void dfe_PredAssert::RaiseViolation() {
    switch (violation) {
    case DFE_VIOLATION_CHECK: {
        const char *name = nullptr;
        // Two separate choices: tableLevel decides whether the table or the column supplies the
        // constraint's name, and column decides which error is raised. A table-level check that
        // also has a column takes its name from the table but raises the column error.
        if (tableLevel != 0) {
            if (table != nullptr) name = table->ConstraintName(checkId);
        } else if (column != nullptr) {
            name = column->check_name(checkId);
        }
        const char *table_name = table != nullptr ? or_empty(table->TableName()) : "";
        if (column != nullptr) {
            err_raise3(DFE_ERR_CHECK_COLUMN, or_empty(name), or_empty(column->name()), table_name);
        } else {
            err_raise2(DFE_ERR_CHECK_TABLE, or_empty(name), table_name);
        }
        break;
    }
    case DFE_VIOLATION_WITH_CHECK:
        err_raise1(DFE_ERR_WITH_CHECK, table != nullptr ? or_empty(table->TableName()) : "");
        break;
    case DFE_VIOLATION_NULL_ELIMINATED:
        // A warning only where nothing else is to be reported.
        err_raise_if_clear(DFE_WARN_NULL_ELIMINATED);
        break;
    default: break;
    }
}

namespace {
// A number that finds no node, or finds a node of another kind, is ignored without an error. The
// kind test must come before the downcast.
void raise_assertion(void *heap, uint32_t number) {
    dfe_Base *node = dfe_heap_find_by_number(static_cast<dfe_BuildHeap *>(heap), int32_t(number));
    if (node != nullptr && node->IsA(DFE_KIND_PredAssert)) static_cast<dfe_PredAssert *>(node)->RaiseViolation();
}
}  // namespace

void dfe_PredAssert::InstallMachineHook() {
    dfm_machineHooks.raiseAssertion = raise_assertion;
    dfe_set_assertion_raiser(raise_assertion);
}

const a_dfe_meta *dfe_PredAssert::Meta() {
    static const dfe_SimpleMeta meta("assert", 1, kAnyOne, 1, DFE_OP_ASSERT, nullptr, 0, DFE_META_INTERNAL_ID);
    return &meta;
}

// ---- monitor ----

dfe_PredMonitor *dfe_PredMonitor::Create(dfe_BuildHeap *heap) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_PredMonitor))) dfe_PredMonitor();
}

dfe_Base *dfe_PredMonitor::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_PredMonitor))) dfe_PredMonitor(*this, heap);
}

// ---- bloom filter ----

namespace {
dfe_BuildArgs bloom_args() {
    dfe_BuildArgs b{};
    b.domain = 1;
    b.opcode = DFE_OP_NODE_CALLBACK;
    b.meta = dfe_PredBloomFilter::Meta();
    return b;
}

// Goes down one step at most: the input is taken without asking whether it is a bloom filter in
// turn. With neither hook installed the answer is null, and Test then answers TRUE.
dfo_Base *bloom_operator(dfo_Base *op) {
    if (op == nullptr) return nullptr;
    const bool is_bloom = dfe_bloomHooks.is_bloom_filter != nullptr && dfe_bloomHooks.is_bloom_filter(op);
    if (is_bloom) return op;
    return dfe_bloomHooks.input_of != nullptr ? dfe_bloomHooks.input_of(op) : nullptr;
}
}  // namespace

dfe_PredBloomFilter *dfe_PredBloomFilter::Create(dfe_Builder *builder, dfo_Base *filterOperator, a_dfe_row *keyRow) {
    dfe_BuildHeap *heap = builder->Heap();
    dfe_PredBloomFilter *node = ::new (alloc_node(heap, kKind, sizeof(dfe_PredBloomFilter))) dfe_PredBloomFilter();
    node->filter = bloom_operator(filterOperator);
    // The row goes in before Init because bloom_args carries no children. From here on the node
    // owns it, and the destructor destroys it.
    node->children = keyRow;
    node->Init(builder, bloom_args());
    node->childCount = uint16_t(node->ChildCount());
    return node;
}

dfe_PredBloomFilter::dfe_PredBloomFilter(const dfe_PredBloomFilter &source, dfe_BuildHeap *heap)
    : dfe_PredSimple(source, heap), filter(source.filter) {
    // The copy needs a row of its own, since both destructors destroy theirs and a shared row
    // would be freed twice. A null slot stays null, so key positions match the source.
    if (source.children != nullptr) {
        const uint32_t n = source.children->get_count();
        children = a_dfe_row::create(heap, n);
        for (uint32_t i = 0; i < n; i++) {
            dfe_Base *key = source.children->node(i);
            children->set_node(i, key != nullptr ? key->Clone(heap, 1) : nullptr);
        }
    }
    childCount = uint16_t(ChildCount());
}

dfe_PredBloomFilter::~dfe_PredBloomFilter() { a_dfe_row::destroy(children); }

dfe_Base *dfe_PredBloomFilter::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_PredBloomFilter))) dfe_PredBloomFilter(*this, heap);
}

int dfe_PredBloomFilter::Test(dfe_PredBloomFilter *node, const a_value *keys, uint32_t count, a_value &result) {
    bool present = true;
    if (node->filter != nullptr && dfe_bloomHooks.probe != nullptr) present = dfe_bloomHooks.probe(node->filter, keys, count);
    dfe_set_truth_value(result, present ? 1 : 0);
    return present ? 1 : 0;
}

void dfe_PredBloomFilter::FillCallInfo(dfm_CallFrame *frame) {
    // With the flag off, a NULL key does not settle the result by itself; the callback runs and
    // Test decides.
    frame->frame_flags &= uint8_t(~dfm_CallFrame::FF_NULL_IN_NULL_OUT);
    frame->callback = [](dfm_CallFrame *f) {
        return dfe_frame_truth_test(f, [](dfe_Base *node, const a_value *keys, uint32_t count, a_value &result) {
            return Test(static_cast<dfe_PredBloomFilter *>(node), keys, count, result);
        });
    };
}

int dfe_frame_truth_test(dfm_CallFrame *frame, dfe_TruthTest test) {
    const uint32_t n = frame->ArgCount();
    // Views of the frame's values, which keep their owners.
    std::vector<a_value> arguments(n);
    for (uint32_t i = 0; i < n; i++) arguments[i] = *frame->GetArg(i);
    // Released before the init, because val_init alone would forget a value the result still holds
    // from an earlier call.
    val_release(frame->result);
    val_init(frame->result);
    test(frame->owner, arguments.data(), n, frame->result);
    // The return value tells success, not truth: a FALSE predicate answers 1 here, with its 0 in
    // frame->result. What test returns is dropped.
    return err_pending() ? 0 : 1;
}

void dfe_PredBloomFilter::SetBloomFilter(dfo_Base *op) { filter = bloom_operator(op); }

void dfe_PredBloomFilter::SetBloomKeys(a_dfe_row *row, const qog_Quantifier *quantifier) {
    bool accepted = row != nullptr;
    for (uint32_t i = 0; accepted && i < row->get_count(); i++) {
        dfe_Base *key = row->node(i);
        while (key != nullptr && key->IsA(DFE_KIND_Cast)) key = key->Child(0);
        accepted = key != nullptr && key->IsQuantifierRef() && key->GetQuantifier() == quantifier;
    }
    if (accepted) {
        if (children != row) a_dfe_row::destroy(children);
        children = row;
    } else {
        // The row is consumed on refusal too, so the caller must not use it again. When it is the
        // current row, the next line destroys it, and destroying it here as well would free it
        // twice.
        if (row != children) a_dfe_row::destroy(row);
        a_dfe_row::destroy(children);
        children = nullptr;
    }
    childCount = uint16_t(ChildCount());
}

const a_dfe_meta *dfe_PredBloomFilter::Meta() {
    static const dfe_SimpleMeta meta("hashmap", 1, kNoArgs, 0, DFE_OP_NODE_CALLBACK, nullptr, 0,
                                     DFE_META_INTERNAL_ID);
    return &meta;
}
