// The builder's direct construction of subquery, assertion and bloom-filter
// predicates (engine/expr/dfe_pred_subquery.h, dfe_pred_assert.h).
#include <new>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/expr/dfe_pred_assert.h"
#include "engine/expr/dfe_pred_subquery.h"
#include "engine/request/request_error.h"
#include "utils/messages/err_assertion.h"

namespace {
// Allocates with the heap tag and size of the concrete kind T, then constructs in place. The node
// is not ready yet: the caller still has to run Init and FinishNode.
template <class T>
T *make_quantified(dfe_BuildHeap *heap, dfe_Base *left, uint8_t mask, dfe_Base *column, qog_Quantifier *q,
                   a_dfe_row *row) {
    return ::new (heap_new(heap, dfe_kind_heap_tags[T::kKind], sizeof(T))) T(heap, left, mask, column, q, row);
}

// Lists no children, because the left argument and the subquery column already reached the node
// through its constructor.
dfe_BuildArgs callback_args(const a_dfe_meta *meta) {
    dfe_BuildArgs b{};
    b.domain = 1;
    b.opcode = DFE_OP_NODE_CALLBACK;
    b.meta = meta;
    return b;
}

// Makes an initialised assertion over the operand but neither says what a violation reports nor
// adopts the node. Each caller does both, in that order.
dfe_Base *make_assert(dfe_ExprBuilder *builder, dfe_Base *operand) {
    // Runs for each assertion made, before the node exists, so no path that builds one through
    // here can miss the hook.
    dfe_PredAssert::InstallMachineHook();
    dfe_PredAssert *node = dfe_PredAssert::Create(builder->Heap());
    dfe_BuildArgs b{};
    b.count = 1;
    b.children[0] = operand;
    b.domain = 1;
    b.opcode = DFE_OP_ASSERT;
    b.meta = dfe_PredAssert::Meta();
    node->Init(builder, b);
    return node;
}
}  // namespace

dfe_Base *dfe_ExprBuilder::BuildExists(qog_Quantifier *q, a_dfe_row *row) {
    return FinishNode(dfe_PredExists::Create(this, q, row));
}

dfe_Base *dfe_ExprBuilder::BuildAnyAll(bool isAny, dfe_Base *leftArg, uint8_t comparison,
                                       dfe_Base *subqueryColumnArg, qog_Quantifier *q, a_dfe_row *row) {
    // The two branches give different pointer types, so one is cast to the common base to let the
    // conditional expression compile. The comparison mask is passed on unchanged in both.
    dfe_PredQuantifiedSubquery *node =
        isAny ? static_cast<dfe_PredQuantifiedSubquery *>(
                    make_quantified<dfe_PredAny>(heap, leftArg, comparison, subqueryColumnArg, q, row))
              : make_quantified<dfe_PredAll>(heap, leftArg, comparison, subqueryColumnArg, q, row);
    node->Init(this, callback_args(dfe_PredQuantifiedSubquery::Meta()));
    return FinishNode(node);
}

// Adopts the node directly instead of calling FinishNode, so what comes back is the assertion node
// made here.
dfe_Base *dfe_ExprBuilder::BuildPredAssert(dfe_Base *operand, int32_t violation) {
    dfe_Base *node = make_assert(this, operand);
    static_cast<dfe_PredAssert *>(node)->violation = violation;
    dfe_heap_adopt(heap, node);
    return node;
}

dfe_Base *dfe_ExprBuilder::BuildCheckConstraint(const pa_Node *condition, uint32_t checkId, int32_t tableLevel,
                                                TableDef *table, a_column_def *column) {
    dfe_Base *operand = BuildFromParseNode(condition);
    // A missing operand and one that is not a predicate end alike. The assertion is raised only
    // when no error is pending, so an error from building the condition keeps its own message. The
    // caller gets a NULL constant, not a null pointer, and must look at the pending error to
    // notice the failure.
    if (operand == nullptr || !operand->IsA(DFE_KIND_Pred)) {
        if (!err_pending())
            err_assertion_request(DFE_ERR_EXPECTED_CHECK_PREDICATE, "Expected predicate in check");
        return BuildNull();
    }
    dfe_Base *node = make_assert(this, operand);
    static_cast<dfe_PredAssert *>(node)->SetCheckViolation(checkId, tableLevel, table, column);
    dfe_heap_adopt(heap, node);
    return node;
}

dfe_Base *dfe_ExprBuilder::BuildWithCheck(TableDef *view, const pa_Node *condition) {
    dfe_Base *operand = BuildFromParseNode(condition);
    if (operand == nullptr || !operand->IsA(DFE_KIND_Pred)) {
        if (!err_pending())
            err_assertion_request(DFE_ERR_EXPECTED_WITH_CHECK_PREDICATE, "Expected predicate in with check");
        return BuildNull();
    }
    // IS TRUE turns an unknown condition into false before the assertion sees it. For a condition
    // x > 5 and a NULL x the comparison is unknown, and the assertion receives false.
    // BuildCheckConstraint passes its condition on unwrapped, so there an unknown reaches the
    // assertion as unknown.
    dfe_Base *is_true = dfe_PredIsTruth::Create(heap);
    dfe_BuildArgs b{};
    b.count = 1;
    b.children[0] = operand;
    b.domain = 1;
    b.opcode = DFE_OP_IS_TRUE;
    b.meta = dfe_PredIsTruth::Meta();
    is_true->Init(this, b);
    // This builds two nodes, and each is adopted on its own; the inner one is initialised and
    // adopted before the assertion takes it as its operand.
    dfe_heap_adopt(heap, is_true);
    dfe_Base *node = make_assert(this, is_true);
    static_cast<dfe_PredAssert *>(node)->SetViewCheckViolation(view);
    dfe_heap_adopt(heap, node);
    return node;
}

dfe_Base *dfe_ExprBuilder::BuildBloomFilter(dfo_Base *filterOperator, a_dfe_row *keyRow) {
    return FinishNode(dfe_PredBloomFilter::Create(this, filterOperator, keyRow));
}
