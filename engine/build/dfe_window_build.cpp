// Construction operations of the grouping and window operators: running
// counts beside the window functions that need one, the moving-window mark
// on SUM and COUNT, the accumulators' starting values, and a row flattened
// to its aggregates.
#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/expr/dfe_aggregate.h"
#include "engine/expr/dfe_row.h"
#include "engine/request/request_error.h"
#include "engine/values/row.h"

namespace {

// Prepares the row of expressions that a grouping or window operator evaluates.
// InsertRunningCounts puts a COUNT in front of each function that needs one, and running_count
// chooses what that COUNT counts. MarkSumCountForMovingWindow and InitAggregateAccumulators work
// on aggregates that are already built, the first on their flags, the second on the columns that
// hold their values. FlattenToLeaves reduces expressions to the aggregates inside them. The
// methods that return a row can destroy the one passed in, so callers go on with the returned
// pointer.
enum : int {
    kBuiltinCount = 30,
    kBuiltinCumeDist = 36,
    kBuiltinFirstValue = 70,
    kBuiltinPercentRank = 132,
    kBuiltinRank = 147,
    kBuiltinSum = 197,
};

bool needs_running_count(const dfe_Base *e) {
    if (e == nullptr || e->meta == nullptr) return false;
    switch (e->meta->id) {
    case kBuiltinRank:
    case kBuiltinPercentRank:
    case kBuiltinCumeDist:
    case kBuiltinFirstValue:
    case kBuiltinSum: return true;
    default: return false;
    }
}

// The count before a window function: of its first argument when it has
// one (FIRST_VALUE only when it skips NULLs), else of rows.
dfe_Base *running_count(dfe_ExprBuilder *b, dfe_Base *e) {
    dfe_Base *arg = e->ChildCount() > 0 ? e->Child(0) : nullptr;
    if (e->meta->id == kBuiltinFirstValue &&
        !(e->IsA(DFE_KIND_Aggregate) && (static_cast<dfe_Aggregate *>(e)->variant & DFE_AGG_SKIP_NULLS) != 0))
        arg = nullptr;
    dfe_Base *args[4] = {arg, nullptr, nullptr, nullptr};
    dfe_Base *count = b->BuildBuiltin(args, kBuiltinCount, nullptr);
    if (count != nullptr) count->SetComputedCopy(e->GetComputedCopy());
    return count;
}

// Runs in two passes: with no row it only counts, so that the row can be sized; with a row it
// stores each aggregate once, compared by pointer. The walk stops at an aggregate and does not
// look into its arguments.
void collect_leaves(dfe_Base *n, a_dfe_row *out, uint32_t *count) {
    if (n == nullptr || !dfe_stack_ok()) return;
    if (n->IsAggregate()) {
        if (out == nullptr) {
            ++*count;
        } else if (!out->contains_ptr(n)) {
            out->set_node((*count)++, n);
        }
        return;
    }
    for (uint32_t i = 0; i < n->ChildCount(); i++) collect_leaves(n->Child(i), out, count);
}

}  // namespace

a_dfe_row *dfe_ExprBuilder::InsertRunningCounts(a_dfe_row *row) {
    uint32_t extra = 0;
    for (uint32_t i = 0; i < row->get_count(); i++) extra += needs_running_count(row->node(i)) ? 1 : 0;
    if (extra == 0) return row;
    // For RANK, MAX, SUM the size is 3 + 2 = 5 and the result is COUNT, RANK, MAX, COUNT, SUM.
    a_dfe_row *out = a_dfe_row::create(heap, row->get_count() + extra);
    uint32_t at = 0;
    for (uint32_t i = 0; i < row->get_count(); i++) {
        dfe_Base *e = row->node(i);
        if (needs_running_count(e)) {
            dfe_Base *count = running_count(this, e);
            // On failure the partly filled row is dropped and the caller gets its own row back,
            // still intact.
            if (count == nullptr || err_pending()) {
                a_dfe_row::destroy(out);
                return row;
            }
            out->set_node(at++, count);
        }
        out->set_node(at++, e);
    }
    a_dfe_row::destroy(row);
    return out;
}

bool dfe_ExprBuilder::MarkSumCountForMovingWindow(a_dfe_row *row, bool inverse) {
    // Flags change as the walk goes, so elements before a refused one are already changed when the
    // answer is false. An empty row answers true.
    for (uint32_t i = 0; i < row->get_count(); i++) {
        dfe_Base *e = row->node(i);
        const int id = e != nullptr && e->meta != nullptr ? e->meta->id : -1;
        if ((id != kBuiltinSum && id != kBuiltinCount) || !e->IsA(DFE_KIND_Aggregate)) return false;
        auto *a = static_cast<dfe_Aggregate *>(e);
        a->aggFlags = uint8_t(inverse ? a->aggFlags | DFE_AGG_INVERSE : a->aggFlags & ~DFE_AGG_INVERSE);
    }
    return true;
}

void dfe_ExprBuilder::InitAggregateAccumulators(const a_dfe_row *aggregates, dfv_Row *row, uint32_t first,
                                                uint32_t first_column) {
    const uint32_t columns = row->ColumnCount();
    // Aggregate and column advance together and the shorter side ends the loop. With 5 aggregates,
    // first 2, first_column 4 and 6 columns, the pairs are (2, 4) and (3, 5). A skipped element
    // still uses up its column.
    for (uint32_t i = 0; first + i < aggregates->get_count() && first_column + i < columns; i++) {
        dfe_Base *a = aggregates->node(first + i);
        if (a != nullptr && a->IsA(DFE_KIND_Aggregate))
            dfe_aggregate_init_value(a, row, first_column + i, heap->allocationOwner);
    }
}

a_dfe_row *dfe_ExprBuilder::FlattenToLeaves(a_dfe_row *row, uint32_t keep, bool free_row) {
    uint32_t leaves = 0;
    for (uint32_t i = keep; i < row->get_count(); i++) collect_leaves(row->node(i), nullptr, &leaves);
    const uint32_t first = keep < row->get_count() ? keep : row->get_count();
    a_dfe_row *out = a_dfe_row::create(heap, first + leaves);
    uint32_t at = 0;
    for (; at < first; at++) out->set_node(at, row->node(at));
    // With keep 1 and the row k, A + B, A, the first pass counts 3 leaves and the new row has 4
    // places. This pass stores A and B once each and ends at 3. The kept elements are compared
    // too.
    for (uint32_t i = keep; i < row->get_count(); i++) collect_leaves(row->node(i), out, &at);
    // Leaves found twice leave the end of the row empty.
    a_dfe_row *result = at == out->get_count() ? out : a_dfe_row::copy_first(*out, heap, at);
    if (result != out) a_dfe_row::destroy(out);
    if (free_row) a_dfe_row::destroy(row);
    return result;
}
