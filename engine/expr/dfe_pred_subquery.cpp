// Subquery predicates (see dfe_pred_subquery.h).
#include "engine/expr/dfe_pred_subquery.h"

#include <new>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/expr/dfe_domain.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/values/value.h"

// Builds, copies and evaluates the predicates that test the rows of a subquery. The correlation
// expressions are a node's children, so their values reach the callback FillCallInfo installs, and
// the callback passes them to Test. Test opens a run through this table with the node's planLink,
// pulls values until the truth is settled, and closes the run. All nodes share the table; while
// its open entry is null, EXISTS gives FALSE and the quantified comparisons give UNKNOWN.
dfe_SubqueryHooks dfe_subqueryHooks = {nullptr, nullptr, nullptr};

namespace {
const uint8_t kNoArgs[8] = {22, 22, 22, 22, 22, 22, 22, 22};
const uint8_t kQuantifierArgs[8] = {0, 22, 22, 22, 0, 22, 22, 22};
}  // namespace

// ---- the base ----

dfe_PredSubquery::dfe_PredSubquery(dfe_BuildHeap *heap, qog_Quantifier *q, a_dfe_row *row)
    : quantifier(q), children(row != nullptr ? row : a_dfe_row::create(heap, 0)) {
    // Counts the row only: a base constructor cannot reach a derived ChildCount, so the quantified
    // constructors set the count again.
    childCount = uint16_t(children->get_count());
}

dfe_PredSubquery::dfe_PredSubquery(const dfe_PredSubquery &source, dfe_BuildHeap *heap)
    : dfe_PredSimple(source, heap), quantifier(source.quantifier), planLink(source.planLink) {
    // The copy needs a row of its own because the destructor destroys the row; a shared one would
    // be freed twice.
    children = source.children != nullptr ? a_dfe_row::copy(*source.children, heap) : a_dfe_row::create(heap, 0);
    childCount = uint16_t(children->get_count());
}

dfe_PredSubquery::~dfe_PredSubquery() { a_dfe_row::destroy(children); }

void dfe_PredSubquery::ReleaseOptimizerLinks() {
    dfe_Base::ReleaseOptimizerLinks();
    // planLink is kept, since Test still opens its run with it.
    quantifier = nullptr;
}

// ---- EXISTS ----

dfe_PredExists *dfe_PredExists::Create(dfe_Builder *builder, qog_Quantifier *q, a_dfe_row *row) {
    dfe_BuildHeap *heap = builder->Heap();
    dfe_PredExists *node = ::new (alloc_node(heap, kKind, sizeof(dfe_PredExists))) dfe_PredExists(heap, q, row);
    dfe_BuildArgs args{};
    args.domain = 1;
    args.opcode = DFE_OP_NODE_CALLBACK;
    args.meta = Meta();
    node->Init(builder, args);
    return node;
}

void dfe_PredExists::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_Pred::Init(builder, args);
    // Comes after the base Init so that its setting is the final one; Test yields only 1 or 0.
    dfe_set_nullable(this, 0);
    childCount = uint16_t(ChildCount());
}

dfe_Base *dfe_PredExists::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_PredExists))) dfe_PredExists(*this, heap);
}

void dfe_PredExists::FillCallInfo(dfm_CallFrame *frame) {
    // A NULL correlation value must still reach Test, because the subquery can yield rows in spite
    // of it.
    frame->frame_flags &= uint8_t(~dfm_CallFrame::FF_NULL_IN_NULL_OUT);
    frame->callback = [](dfm_CallFrame *f) {
        return dfe_frame_truth_test(f, [](dfe_Base *node, const a_value *arguments, uint32_t count, a_value &result) {
            return Test(static_cast<dfe_PredExists *>(node), arguments, count, result);
        });
    };
}

int dfe_PredExists::Test(dfe_PredExists *node, const a_value *arguments, uint32_t count, a_value &result) {
    bool found = false;
    if (dfe_subqueryHooks.open != nullptr) {
        void *run = dfe_subqueryHooks.open(node->planLink, arguments, count);
        a_value v;
        val_init(v);
        // One row settles the answer, so next is called at most once; a run that could not be
        // opened counts as no row.
        found = run != nullptr && dfe_subqueryHooks.next(run, v);
        val_release(v);
        if (run != nullptr) dfe_subqueryHooks.close(run);
    }
    dfe_set_truth_value(result, found ? 1 : 0);
    return found ? 1 : 0;
}

const a_dfe_meta *dfe_PredExists::Meta() {
    static const dfe_SimpleMeta meta("EXISTS", 1, kNoArgs, 0, DFE_OP_NODE_CALLBACK, nullptr, 0, DFE_META_INTERNAL_ID);
    return &meta;
}

// ---- ANY and ALL ----

dfe_PredQuantifiedSubquery::dfe_PredQuantifiedSubquery(dfe_BuildHeap *heap, dfe_Base *leftOperand, uint8_t mask,
                                                       dfe_Base *columnOperand, qog_Quantifier *q, a_dfe_row *row)
    : dfe_PredSubquery(heap, q, row), comparison(mask), leftArg(leftOperand), subqueryColumnArg(columnOperand) {
    flags |= DFE_FLAG_NULLABLE;
    // ChildCount now adds the left operand, so two correlations give 3. Until Init runs, left
    // itself is null and only leftArg holds the operand.
    childCount = uint16_t(ChildCount());
}

dfe_PredQuantifiedSubquery::dfe_PredQuantifiedSubquery(const dfe_PredQuantifiedSubquery &source, dfe_BuildHeap *heap)
    : dfe_PredSubquery(source, heap),
      comparison(source.comparison),
      left(source.left),
      subqueryColumn(source.subqueryColumn),
      leftArg(source.leftArg),
      subqueryColumnArg(source.subqueryColumnArg) {
    flags |= DFE_FLAG_NULLABLE;
    childCount = uint16_t(ChildCount());
}

void dfe_PredQuantifiedSubquery::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_Pred::Init(builder, args);
    // The cast works on this local pair, so leftArg and subqueryColumnArg keep the operands as
    // given while left and subqueryColumn take the results. Without an expression builder or with
    // an operand missing, both pairs stay equal.
    dfe_Base *pair[2] = {leftArg, subqueryColumnArg};
    dfe_ExprBuilder *expr = builder->Expr();
    if (expr != nullptr && pair[0] != nullptr && pair[1] != nullptr) {
        a_dfe_domain common;
        expr->CastRangeToCommonDomain(pair, 0, 2, common, args.parse_node);
    }
    left = pair[0];
    subqueryColumn = pair[1];
    childCount = uint16_t(ChildCount());
}

void dfe_PredQuantifiedSubquery::FillCallInfo(dfm_CallFrame *frame) {
    // A NULL left value must not settle the result early: ALL over an empty subquery is TRUE even
    // then.
    frame->frame_flags &= uint8_t(~dfm_CallFrame::FF_NULL_IN_NULL_OUT);
    frame->callback = [](dfm_CallFrame *f) {
        return dfe_frame_truth_test(f, [](dfe_Base *node, const a_value *arguments, uint32_t count, a_value &result) {
            return Test(static_cast<dfe_PredQuantifiedSubquery *>(node), arguments, count, result);
        });
    };
}

int dfe_PredQuantifiedSubquery::Test(dfe_PredQuantifiedSubquery *node, const a_value *arguments, uint32_t count,
                                     a_value &result) {
    // The count includes the left value, so three arguments mean the left value and two
    // correlations; with no arguments there is nothing to compare.
    const int truth = count == 0 ? -1
                                 : dfe_quantified_compare(node->IsA(DFE_KIND_PredAny), node->comparison, node->planLink,
                                                          arguments[0], arguments + 1, count - 1);
    dfe_set_truth_value(result, truth);
    return truth;
}

const a_dfe_meta *dfe_PredQuantifiedSubquery::Meta() {
    static const dfe_SimpleMeta meta("dfe_Quantifier", 34, kQuantifierArgs, 0, DFE_OP_NODE_CALLBACK, nullptr, 0,
                                     DFE_META_INTERNAL_ID);
    return &meta;
}

dfe_Base *dfe_PredAny::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_PredAny))) dfe_PredAny(*this, heap);
}

dfe_Base *dfe_PredAll::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_PredAll))) dfe_PredAll(*this, heap);
}

int dfe_quantified_compare(bool any, uint8_t mask, dfo_Base *planLink, const a_value &x, const a_value *correlations,
                           uint32_t count) {
    if (dfe_subqueryHooks.open == nullptr) return -1;
    void *run = dfe_subqueryHooks.open(planLink, correlations, count);
    if (run == nullptr) return -1;
    bool unknown = false;
    // -2 means undecided, kept apart from -1, which is the UNKNOWN returned to the caller.
    int decided = -2;
    a_value v;
    val_init(v);
    while (decided == -2 && dfe_subqueryHooks.next(run, v)) {
        if (x.null || v.null) {
            // A NULL does not end the loop, because a later value can still decide.
            unknown = true;
        } else {
            // With x = 5, mask 3 (greater or equal) and the values 7, NULL, 5, ANY passes over 7
            // and NULL and is TRUE at 5; ALL is FALSE at 7 already.
            const bool match = (val_compare(x, v) & mask) != 0;
            if (any && match) decided = 1;
            if (!any && !match) decided = 0;
        }
        val_release(v);
        // Each fetch gets a fresh value, and the release after the loop is valid whether the loop
        // ended on a decision or on the last row.
        val_init(v);
    }
    val_release(v);
    dfe_subqueryHooks.close(run);
    if (decided != -2) return decided;
    if (unknown) return -1;
    return any ? 0 : 1;
}
