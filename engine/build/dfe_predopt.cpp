// Predicate pre-optimisation (see dfe_predopt.h).
#include "engine/build/dfe_predopt.h"

#include <algorithm>
#include <new>

#include "engine/build/dfe_build_context.h"
#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_dfp.h"
#include "engine/catalog/tuning.h"
#include "engine/expr/dfe_pred.h"
#include "engine/expr/dfe_pred_cmp.h"
#include "engine/expr/dfe_row.h"
#include "engine/expr/dfe_value_set.h"
#include "engine/request/conn_settings.h"
#include "engine/search/dfp_object.h"
#include "engine/search/qog_quantifier.h"

// Simplifies the conjunct list of a filter before optimization. PreOptimise flattens the ANDs,
// sends each OR through RewriteOr, merges the predicates on a column into one range, adds
// equalities that follow from others, sorts the result and writes it back into the caller's
// vector. The link between the steps is dfe_predopt_range: a predicate is turned into a range,
// ranges are intersected for AND or united for OR, and the outcome is turned back into a
// predicate. Per-column state hangs on the column node as a DFE_EXTRA_PREDOPT record, which
// MergeRanges and AddTransitiveEqualities share, so it may be removed only after both have run.
enum : uint16_t { HEAP_TAG_DFE_PREDOPT_EXTRA = 474 };

namespace {

dfe_Base *resolved(dfe_Base *n) {
    if (n == nullptr || !(n->stateFlags & DFE_STATE_REPLACED)) return n;
    dfe_Base *r = n->Replacement();
    return r != nullptr ? r : n;
}

// Under the NOTs, and whether their number is odd.
dfe_Base *peel_nots(dfe_Base *n, bool *odd) {
    // The parity decides the meaning: two NOTs cancel and three act as one. Replacements are
    // followed at each level, so a NOT that was itself replaced is not counted by mistake.
    bool negated = false;
    n = resolved(n);
    while (n != nullptr && n->GetKind() == DFE_KIND_PredNot) {
        negated = !negated;
        n = resolved(static_cast<dfe_PredNot *>(n)->child);
    }
    if (odd != nullptr) *odd = negated;
    return n;
}

bool fixed(dfe_Base *n) { return n != nullptr && resolved(n)->HasCurrentValue(); }

// 1, 2 or 4 as a compares with b, in the class of the column's type.
int compare_values(const a_value &a, const a_value &b, const dfe_Base *column) {
    // The codes are 4 when a is below b, 2 when they are equal and 1 when a is above b, so
    // comparing 3 with 5 gives 4. The class-specific comparison may give 0, and then the general
    // one decides.
    const int cls = column != nullptr ? column->domain.storage_class() : 0;
    const int c = val_compare_by_class(a, b, cls);
    return c != 0 ? c : val_compare(a, b);
}

// A null bound value means the range is open on that side, not that it is bounded by SQL NULL.
// Code that meets a real NULL bound has to record it in the state instead.
bool has_low(const dfe_predopt_range &r) { return !r.lowValue.null; }
bool has_high(const dfe_predopt_range &r) { return !r.highValue.null; }

void set_value(dfe_predopt_range &r, a_value &slot, const a_value &v) {
    // The slot is released before v is read, so v must not be the slot itself. A null v leaves the
    // slot null, which opens that side of the range. The copy lives on the range's own heap and
    // therefore outlives v.
    val_release(slot);
    val_init(slot);
    if (!v.null) val_copy_to_heap(slot, v, r.heap, true);
}

// The estimate the optimizer predicate stands for.
double dfp_selectivity(const dfp_Object *p) {
    if (p == nullptr) return 1.0;
    // The flag overrides both estimates. Otherwise an alternative, when there is one, takes
    // precedence over the predicate's own estimate, and dfp_source makes the same choice so that
    // the number and its source bits belong together.
    if (p->flagByte & DFP_FLAG_SELECTIVITY_ONE) return 1.0;
    return p->alternative != nullptr ? p->alternative->selectivity : p->estimate.selectivity;
}
uint16_t dfp_source(const dfp_Object *p) {
    if (p == nullptr) return 1;
    return p->alternative != nullptr ? p->alternative->source : p->estimate.source;
}

dfp_Object *dfp_of(dfe_Base *n) {
    return n != nullptr ? static_cast<dfp_Object *>(n->FindExtra(DFE_EXTRA_OPTIMIZER_PREDICATE)) : nullptr;
}

bool internal_switch(dfe_ExprBuilder *builder, const char *name) {
    // A missing heap or connection reads as the switch being off, so the full rewrite runs in that
    // case.
    Connection *c = builder->Heap() != nullptr ? builder->Heap()->connection : nullptr;
    return c != nullptr && tuning_flag_is_set(conn_internal_options(c), name) == 1;
}

a_dfe_row *new_row(const void *heap, uint32_t capacity) {
    a_dfe_row *row = a_dfe_row::create(heap, 0);
    if (row != nullptr && capacity > 0) row->set_capacity(capacity);
    return row;
}

// The row's entries that are set, in order.
a_dfe_row *compacted(const void *heap, a_ptr_vector *v) {
    a_dfe_row *out = new_row(heap, v->get_count());
    for (uint32_t i = 0; i < v->get_count(); i++)
        if (v->get(i) != nullptr) out->append_ptr(v->get(i));
    return out;
}

// The sort is stable, so nodes that the order treats as equal keep their relative places. The cost
// orders dereference both nodes, so a vector with cleared slots has to go through compacted first.
void sort_nodes(a_ptr_vector *v, bool (*before)(dfe_Base *, dfe_Base *)) {
    const uint32_t n = v->get_count();
    std::vector<dfe_Base *> items(n);
    for (uint32_t i = 0; i < n; i++) items[i] = static_cast<dfe_Base *>(v->get(i));
    std::stable_sort(items.begin(), items.end(), before);
    for (uint32_t i = 0; i < n; i++) v->vec_set_at(i, items[i]);
}

// These bind the direction flag, because sort_nodes takes a plain two-argument function.
bool cost_conjunct(dfe_Base *p, dfe_Base *q) { return dfe_predopt_order_by_cost(p, q, true); }
bool cost_disjunct(dfe_Base *p, dfe_Base *q) { return dfe_predopt_order_by_cost(p, q, false); }

bool is_true_constant(dfe_Base *n) {
    n = resolved(n);
    return n != nullptr && n->GetKind() == DFE_KIND_PredConst && static_cast<dfe_PredConst *>(n)->truth > 0;
}

}  // namespace

// ---- range records ----

void dfe_predopt_range_init(dfe_predopt_range &r, const void *heap) {
    // Reset begins by releasing both bounds, so they must already be valid values when it is
    // called on fresh memory.
    val_init(r.lowValue);
    val_init(r.highValue);
    r.heap = heap;
    r.column = nullptr;
    dfe_predopt_range_reset(r);
}

void dfe_predopt_range_reset(dfe_predopt_range &r) {
    val_release(r.lowValue);
    val_release(r.highValue);
    val_init(r.lowValue);
    val_init(r.highValue);
    // The heap is left as it was, since set_value still needs it. With no bounds and state ALL the
    // range admits everything, NULL included, and an estimate of 1.0 is neutral when the two sides
    // are multiplied.
    r.column = nullptr;
    r.state = DFE_RANGE_ALL;
    r.lowExclusive = r.highExclusive = 0;
    r.lowEstimate = r.highEstimate = 1.0;
    r.lowEstimateFlags = r.highEstimateFlags = 1;
}

void dfe_predopt_range_release(dfe_predopt_range &r) {
    val_release(r.lowValue);
    val_release(r.highValue);
    // Initialising again after the release lets the range be reset or released a second time.
    // State and column are not touched, so a released range must be reset before it is used as a
    // range.
    val_init(r.lowValue);
    val_init(r.highValue);
}

void dfe_predopt_range_copy(dfe_predopt_range &to, const dfe_predopt_range &from) {
    // Copying onto itself would release the bounds before they are read. The target keeps its own
    // heap, and the bounds are duplicated onto it.
    if (&to == &from) return;
    set_value(to, to.lowValue, from.lowValue);
    set_value(to, to.highValue, from.highValue);
    to.column = from.column;
    to.state = from.state;
    to.lowExclusive = from.lowExclusive;
    to.highExclusive = from.highExclusive;
    to.lowEstimate = from.lowEstimate;
    to.lowEstimateFlags = from.lowEstimateFlags;
    to.highEstimate = from.highEstimate;
    to.highEstimateFlags = from.highEstimateFlags;
}

a_dfe_predopt_extra::a_dfe_predopt_extra(dfe_Base *node, const void *heap)
    : a_dfe_extra(DFE_EXTRA_PREDOPT), expression(node) {
    dfe_predopt_range_init(range, heap);
    // This has to follow the init, which clears the column. The range starts as ALL, so the first
    // intersection simply takes over the first predicate's range.
    range.column = node;
}

a_dfe_predopt_extra::~a_dfe_predopt_extra() { dfe_predopt_range_release(range); }

a_dfe_predopt_extra *dfe_predopt_extra(dfe_Base *node, const void *heap) {
    // Finding before creating is what lets several predicates on one column node accumulate into a
    // single record.
    if (auto *e = static_cast<a_dfe_predopt_extra *>(node->FindExtra(DFE_EXTRA_PREDOPT))) return e;
    auto *e = new (node, HEAP_TAG_DFE_PREDOPT_EXTRA) a_dfe_predopt_extra(node, heap);
    node->AddExtra(e);
    return e;
}

// ---- classes and order ----

int dfe_predopt_classify(dfe_Base *pred) {
    // The classes are 0 comparison with a fixed right side, 1 BETWEEN with fixed ends, 2 IN list,
    // 3 IS NULL, 4 IS NOT NULL, 5 constant and 6 everything else. NOTs are looked through for the
    // NULL test alone: one NOT above it gives 4 and two give 3, while a NOT above a comparison
    // gives 6.
    bool odd = false;
    dfe_Base *under = peel_nots(pred, &odd);
    if (under != nullptr && under->GetKind() == DFE_KIND_PredIsNull) return odd ? 4 : 3;
    dfe_Base *p = resolved(pred);
    if (p == nullptr) return 6;
    switch (p->GetKind()) {
        case DFE_KIND_PredCmp:
            return fixed(static_cast<dfe_PredCmp *>(p)->rightCommon) ? 0 : 6;
        case DFE_KIND_PredBetween: {
            auto *b = static_cast<dfe_PredBetween *>(p);
            return fixed(b->low) && fixed(b->high) ? 1 : 6;
        }
        case DFE_KIND_PredInList:
            return 2;
        case DFE_KIND_PredConst:
            return 5;
        default:
            return 6;
    }
}

// Gives a column only when the tested operand is a plain quantifier reference. For a comparison of
// a + 1 with 5 the class is 0 but the result is null, and callers then leave the predicate out of
// range merging.
dfe_Base *dfe_predopt_column(dfe_Base *pred) {
    dfe_Base *p = resolved(pred);
    dfe_Base *c = nullptr;
    switch (dfe_predopt_classify(p)) {
        case 0:
            c = static_cast<dfe_PredCmp *>(p)->leftOperand;
            break;
        case 1:
        case 2:
            c = p->ChildCount() > 0 ? p->Child(0) : nullptr;
            break;
        case 3:
        case 4:
            c = static_cast<dfe_PredIsNull *>(peel_nots(p, nullptr))->operand;
            break;
        default:
            return nullptr;
    }
    c = resolved(c);
    return c != nullptr && c->IsQuantifierRef() ? c : nullptr;
}

bool dfe_predopt_is_rangeable(dfe_Base *pred) {
    const int cls = dfe_predopt_classify(pred);
    // Constants qualify without a column because they stand for ALL or EMPTY on whichever column
    // they are combined with.
    return cls == 5 || (cls <= 4 && dfe_predopt_column(pred) != nullptr);
}

bool dfe_predopt_order_by_column(dfe_Base *p, dfe_Base *q) {
    dfe_Base *cp = dfe_predopt_column(p), *cq = dfe_predopt_column(q);
    // Predicates without a column go last, and two of them compare as equal. Both tests are needed
    // in this order, since answering true for a pair of nulls would break the strict ordering the
    // sort relies on.
    if (cq == nullptr) return false;
    if (cp == nullptr) return true;
    // Equivalent columns are ordered by class and then by node number, which puts them side by
    // side. RewriteOr depends on that, because it gathers a run by looking at neighbours only.
    if (cp->Equivalent(cq, 0)) {
        const int kp = dfe_predopt_classify(p), kq = dfe_predopt_classify(q);
        if (kp != kq) return kp < kq;
        return peel_nots(p, nullptr)->nodeNumber < peel_nots(q, nullptr)->nodeNumber;
    }
    return cp->GetHash() < cq->GetHash();
}

bool dfe_predopt_order_by_cost(dfe_Base *p, dfe_Base *q, bool conjunctOrder) {
    // The category outranks selectivity, so a low selectivity never moves a predicate ahead of one
    // in a lower category.
    const int cp = p->GetMaxCategory(), cq = q->GetMaxCategory();
    if (cp != cq) return cp < cq;
    const dfp_Object *op = dfp_of(p), *oq = dfp_of(q);
    if (op != nullptr && oq != nullptr) {
        const double sp = dfp_selectivity(op), sq = dfp_selectivity(oq);
        // With estimates 0.01 and 0.5, an AND tests 0.01 first, as it rejects the most rows early,
        // and an OR tests 0.5 first, as it is the likelier to settle the result. Node numbers
        // break ties and keep the order repeatable.
        if (sp != sq) return conjunctOrder ? sp < sq : sp > sq;
    }
    return p->nodeNumber < q->nodeNumber;
}

void dfe_predopt_sort(a_ptr_vector *nodes, bool conjunctOrder) {
    if (nodes != nullptr) sort_nodes(nodes, conjunctOrder ? cost_conjunct : cost_disjunct);
}

// ---- the range of one predicate ----

bool dfe_predopt_set_from_predicate(dfe_predopt_range &range, dfe_Base *pred, bool approximate,
                                    dfe_ExprBuilder *holder) {
    // A false result means no range could be taken and the contents must not be used. With
    // approximate set, the range may be wider than the predicate, which is fine for narrowing but
    // not for proving the predicate redundant. Passing a holder makes sure the optimizer predicate
    // exists before its estimate is read.
    dfe_predopt_range_reset(range);
    pred = resolved(pred);
    if (pred == nullptr) return false;
    if (holder != nullptr) dfe_make_dfp(holder, pred);
    int cls = dfe_predopt_classify(pred);
    if (cls == 0) {
        auto *c = static_cast<dfe_PredCmp *>(pred);
        dfe_Base *cross = resolved(c->rightCrossCast);
        // Classification looked at rightCommon, but the bound is read from rightCrossCast, so a
        // class 0 predicate may still have no value to use here.
        const bool usable = cross != nullptr && cross->HasCurrentValue();
        // An inexact bound could be stricter than the comparison: only the
        // column's being non-NULL is taken from it.
        if (!usable || c->IsRightCrossInexact() || c->IsLeftCrossInexact()) {
            if (!approximate) return false;
            cls = 4;
        } else if (c->op == DFE_CMP_NE) {
            // A range cannot leave out a single point, so a <> 7 becomes BETWEEN with no bounds,
            // meaning all non-NULL values. The predicate itself must then stay in the list.
            if (!approximate) return false;
            range.column = dfe_predopt_column(pred);
            range.state = DFE_RANGE_BETWEEN;
            return true;
        } else {
            a_value v;
            val_init(v);
            cross->GetCurrentValue(v);
            const dfp_Object *o = dfp_of(pred);
            const double est = dfp_selectivity(o);
            const uint16_t src = dfp_source(o);
            // The operator codes are bit sets: GE and LE carry the EQ bit and GT and LT do not, so
            // a missing bit means the bound itself is outside the range.
            const bool exclusive = (c->op & DFE_CMP_EQ) == 0;
            if (c->op == DFE_CMP_EQ) {
                set_value(range, range.lowValue, v);
                set_value(range, range.highValue, v);
                range.state = DFE_RANGE_SINGLE;
                // The estimate goes on the low side only and the high side keeps 1.0, so a later
                // product of both sides counts an equality once.
                range.lowEstimate = est;
                range.lowEstimateFlags = src;
            } else if (c->op == DFE_CMP_GT || c->op == DFE_CMP_GE) {
                set_value(range, range.lowValue, v);
                range.lowExclusive = exclusive;
                range.lowEstimate = est;
                range.lowEstimateFlags = src;
                range.state = DFE_RANGE_BETWEEN;
            } else {
                set_value(range, range.highValue, v);
                range.highExclusive = exclusive;
                range.highEstimate = est;
                range.highEstimateFlags = src;
                range.state = DFE_RANGE_BETWEEN;
            }
            // A NULL bound admits no value.
            if (v.null) range.state = DFE_RANGE_EMPTY;
            val_release(v);
            range.column = dfe_predopt_column(pred);
            // A predicate known to be false admits nothing, whatever its bounds say, so this
            // overrides the state chosen above.
            if (dfe_pred_is_known_false(pred)) range.state = DFE_RANGE_EMPTY;
            return true;
        }
    }
    switch (cls) {
        case 4:
            // Reached by IS NOT NULL and also by a comparison whose bound was inexact. BETWEEN
            // with both sides open stands for all non-NULL values, which differs from ALL because
            // ALL admits NULL too.
            range.column = dfe_predopt_column(pred);
            range.state = DFE_RANGE_BETWEEN;
            if (dfe_pred_is_known_false(pred)) range.state = DFE_RANGE_EMPTY;
            return range.column != nullptr;
        case 1: {
            auto *b = static_cast<dfe_PredBetween *>(pred);
            a_value lo, hi;
            val_init(lo);
            val_init(hi);
            resolved(b->low)->GetCurrentValue(lo);
            resolved(b->high)->GetCurrentValue(hi);
            set_value(range, range.lowValue, lo);
            set_value(range, range.highValue, hi);
            // The two ends carry separate operators, so a range can be open at one end and closed
            // at the other. The estimates keep their reset values, whose source bit 1 normally
            // makes dfe_predopt_to_predicate leave the rebuilt predicate's own estimate alone.
            range.lowExclusive = (b->lowOp & DFE_CMP_EQ) == 0;
            range.highExclusive = (b->highOp & DFE_CMP_EQ) == 0;
            range.state = lo.null || hi.null ? DFE_RANGE_EMPTY : DFE_RANGE_BETWEEN;
            val_release(lo);
            val_release(hi);
            range.column = dfe_predopt_column(pred);
            return true;
        }
        case 2: {
            // The range runs from the smallest to the largest member and so also admits values
            // between them. It may narrow a column but cannot replace the list.
            if (!approximate) return false;
            auto *in = static_cast<dfe_PredInList *>(pred);
            range.column = dfe_predopt_column(pred);
            if (in->values == nullptr || in->values->Count() == 0) {
                range.state = DFE_RANGE_EMPTY;
                return true;
            }
            // For the list 7, 3, 9 both indexes start at 7, then 3 becomes the low end and 9 the
            // high end, giving 3 to 9 even though 5 is not a member.
            uint32_t lo = 0, hi = 0;
            for (uint32_t i = 1; i < in->values->Count(); i++) {
                if (compare_values(in->values->At(i), in->values->At(lo), range.column) == 4) lo = i;
                if (compare_values(in->values->At(i), in->values->At(hi), range.column) == 1) hi = i;
            }
            set_value(range, range.lowValue, in->values->At(lo));
            set_value(range, range.highValue, in->values->At(hi));
            range.state = DFE_RANGE_BETWEEN;
            return true;
        }
        case 3: {
            range.column = dfe_predopt_column(pred);
            // IS NULL on a column that cannot be NULL admits no row, so it counts as a
            // contradiction rather than as the NULL state.
            range.state = range.column != nullptr && range.column->IsNullable() ? DFE_RANGE_NULL : DFE_RANGE_EMPTY;
            return true;
        }
        case 5:
            // A truth that is not above zero admits no row in a filter, so false and unknown are
            // treated alike.
            range.state = static_cast<dfe_PredConst *>(pred)->truth > 0 ? DFE_RANGE_ALL : DFE_RANGE_EMPTY;
            return true;
        default:
            return false;
    }
}

// ---- range algebra ----

bool dfe_predopt_contains(const dfe_predopt_range &t, const dfe_predopt_range &m) {
    // True when each value of m is also in t. The order of these tests matters: EMPTY fits into
    // anything, even another EMPTY, so that has to be settled before an EMPTY t is rejected. NULL
    // fits only NULL or ALL, since bounded ranges hold no NULLs.
    if (t.state == DFE_RANGE_ALL || m.state == DFE_RANGE_EMPTY) return true;
    if (t.state == DFE_RANGE_EMPTY || m.state == DFE_RANGE_ALL) return false;
    if (t.state == DFE_RANGE_NULL || m.state == DFE_RANGE_NULL) return t.state == m.state;
    const dfe_Base *col = t.column != nullptr ? t.column : m.column;
    if (has_low(t)) {
        if (!has_low(m)) return false;
        const int c = compare_values(m.lowValue, t.lowValue, col);
        if (c == 4) return false;
        // At equal bounds only one mix fails: a > 5 does not contain a >= 5, because 5 itself is
        // in m but not in t. The high side follows the same rule.
        if (c == 2 && t.lowExclusive && !m.lowExclusive) return false;
    }
    if (has_high(t)) {
        if (!has_high(m)) return false;
        const int c = compare_values(m.highValue, t.highValue, col);
        if (c == 1) return false;
        if (c == 2 && t.highExclusive && !m.highExclusive) return false;
    }
    return true;
}

bool dfe_predopt_is_disjoint(const dfe_predopt_range &a, const dfe_predopt_range &b) {
    // Only the bounds are compared, so callers must deal with ALL, EMPTY and NULL first. Ranges 1
    // to 5 and 5 to 9 share the value 5, but they become disjoint as soon as either one excludes
    // it.
    const dfe_Base *col = a.column != nullptr ? a.column : b.column;
    if (has_high(a) && has_low(b)) {
        const int c = compare_values(a.highValue, b.lowValue, col);
        if (c == 4 || (c == 2 && (b.lowExclusive || a.highExclusive))) return true;
    }
    if (has_high(b) && has_low(a)) {
        const int c = compare_values(b.highValue, a.lowValue, col);
        if (c == 4 || (c == 2 && (b.highExclusive || a.lowExclusive))) return true;
    }
    return false;
}

void dfe_predopt_intersect(dfe_predopt_range &m, const dfe_predopt_range &r) {
    if (m.state == DFE_RANGE_EMPTY || r.state == DFE_RANGE_ALL) return;
    if (m.state == DFE_RANGE_ALL || r.state == DFE_RANGE_EMPTY) {
        // The range copied from a constant predicate has no column, so the one already known is
        // put back. Without it the result could not be turned into a predicate later.
        dfe_Base *keep = m.column;
        dfe_predopt_range_copy(m, r);
        if (m.column == nullptr) m.column = keep;
        return;
    }
    if (m.state == DFE_RANGE_NULL || r.state == DFE_RANGE_NULL) {
        if (m.state != r.state) m.state = DFE_RANGE_EMPTY;
        return;
    }
    if (dfe_predopt_is_disjoint(m, r)) {
        // Only the state changes here and the old bounds remain, so the state must be checked
        // before the bounds are trusted.
        m.state = DFE_RANGE_EMPTY;
        return;
    }
    const dfe_Base *col = m.column != nullptr ? m.column : r.column;
    if (has_low(r)) {
        // An open low side in m counts as lower than r's bound, so r's bound is taken. For a >= 3
        // and a > 5 the comparison gives 4, and m becomes a > 5 along with that predicate's
        // estimate. At equal bounds the exclusive one is stricter and wins.
        const int c = has_low(m) ? compare_values(m.lowValue, r.lowValue, col) : 4;
        if (c == 2) {
            m.lowExclusive = m.lowExclusive || r.lowExclusive;
        } else if (c == 4) {
            set_value(m, m.lowValue, r.lowValue);
            m.lowExclusive = r.lowExclusive;
            m.lowEstimate = r.lowEstimate;
            m.lowEstimateFlags = r.lowEstimateFlags;
        }
    }
    if (has_high(r)) {
        // The mirror case: an open high side counts as above r's bound, so the smaller bound wins.
        const int c = has_high(m) ? compare_values(m.highValue, r.highValue, col) : 1;
        if (c == 2) {
            m.highExclusive = m.highExclusive || r.highExclusive;
        } else if (c == 1) {
            set_value(m, m.highValue, r.highValue);
            m.highExclusive = r.highExclusive;
            m.highEstimate = r.highEstimate;
            m.highEstimateFlags = r.highEstimateFlags;
        }
    }
    if (!has_low(m) || !has_high(m) || compare_values(m.lowValue, m.highValue, col) != 2) {
        m.state = DFE_RANGE_BETWEEN;
        return;
    }
    // A BETWEEN can arrive with equal ends of which one is exclusive, which leaves no value. The
    // disjoint test compares two different ranges and does not notice this inside one.
    if (m.lowExclusive || m.highExclusive) {
        m.state = DFE_RANGE_EMPTY;
        return;
    }
    // Here two sides have met at one value, as with a >= 5 and a <= 5. With estimates 0.3 and 0.4
    // the low side gets 0.12, since only the low estimate is read for a single value. Two single
    // values already describe the same equality, so their estimates are not multiplied.
    if (m.state != DFE_RANGE_SINGLE || r.state != DFE_RANGE_SINGLE) {
        m.lowEstimateFlags = uint16_t(m.lowEstimateFlags | m.highEstimateFlags | 256);
        m.lowEstimate = m.lowEstimate * m.highEstimate;
    }
    m.state = DFE_RANGE_SINGLE;
}

bool dfe_predopt_union(dfe_predopt_range &q, const dfe_predopt_range &t) {
    // Returns false and leaves q alone when the two do not form one range. An EMPTY q takes over
    // t, which is how MergeOrRun starts its accumulation.
    if (q.state == DFE_RANGE_ALL || t.state == DFE_RANGE_EMPTY) return true;
    if (q.state == DFE_RANGE_EMPTY || t.state == DFE_RANGE_ALL) {
        dfe_Base *keep = q.column;
        dfe_predopt_range_copy(q, t);
        if (q.column == nullptr) q.column = keep;
        return true;
    }
    if (q.state == DFE_RANGE_NULL || t.state == DFE_RANGE_NULL) return q.state == t.state;
    // Joining ranges with a gap would admit values from neither, so they are refused. Ranges that
    // touch at a bound which either side excludes are refused as well.
    if (dfe_predopt_is_disjoint(q, t)) return false;
    const dfe_Base *col = q.column != nullptr ? q.column : t.column;
    if (q.state == DFE_RANGE_SINGLE && t.state != DFE_RANGE_SINGLE) q.state = t.state;
    if (has_low(q)) {
        if (!has_low(t)) {
            // The low bound of t is null here, so this clears q's bound and opens the side. A side
            // that is already open in q needs no work, as nothing can widen it.
            set_value(q, q.lowValue, t.lowValue);
            q.lowExclusive = 0;
        } else {
            const int c = compare_values(t.lowValue, q.lowValue, col);
            if (c == 4) {
                set_value(q, q.lowValue, t.lowValue);
                q.lowExclusive = t.lowExclusive;
                q.lowEstimate = t.lowEstimate;
                q.lowEstimateFlags = t.lowEstimateFlags;
            } else if (c == 2) {
                // The union holds the shared bound if either side does, so it stays exclusive only
                // when both are. This is the reverse of the intersection rule.
                q.lowExclusive = q.lowExclusive && t.lowExclusive;
            }
        }
    }
    if (has_high(q)) {
        if (!has_high(t)) {
            set_value(q, q.highValue, t.highValue);
            q.highExclusive = t.highExclusive;
        } else {
            const int c = compare_values(t.highValue, q.highValue, col);
            // Uniting 1 to 5 with 3 to 9 keeps the low end 1 and takes 9 as the high end, because
            // the wider bound wins on each side.
            if (c == 1) {
                set_value(q, q.highValue, t.highValue);
                q.highExclusive = t.highExclusive;
                q.highEstimate = t.highEstimate;
                q.highEstimateFlags = t.highEstimateFlags;
            } else if (c == 2) {
                q.highExclusive = q.highExclusive && t.highExclusive;
            }
        }
    }
    // Two equal single values stay one; anything wider is a range.
    if (q.state == DFE_RANGE_SINGLE &&
        (!has_low(q) || !has_high(q) || compare_values(q.lowValue, q.highValue, col) != 2))
        q.state = DFE_RANGE_BETWEEN;
    return true;
}

dfp_Object *dfe_predopt_to_predicate(const dfe_predopt_range &r, dfe_ExprBuilder *b) {
    dfe_Base *col = r.column;
    uint16_t f = 0;
    double product = 1.0;
    bool both = false;
    dfp_Object *out = nullptr;
    switch (r.state) {
        case DFE_RANGE_ALL:
            return dfe_dfp_truth(b, 1);
        case DFE_RANGE_EMPTY:
            return dfe_dfp_truth(b, 0);
        case DFE_RANGE_NULL:
            return col != nullptr ? dfe_BuildContext::BuildIsNullPredicate(b, col, false) : nullptr;
        case DFE_RANGE_SINGLE:
            if (col == nullptr) return nullptr;
            out = dfe_dfp_compare(b, col, b->BuildConstant(r.lowValue), DFE_CMP_EQ);
            f = r.lowEstimateFlags;
            product = r.lowEstimate;
            break;
        default: {
            if (col == nullptr) return nullptr;
            if (has_low(r) && has_high(r)) {
                dfe_Base *lo = b->BuildConstant(r.lowValue), *hi = b->BuildConstant(r.highValue);
                // This compares nodes, not values, so it catches equal ends when BuildConstant
                // hands back the same node for both. The result is then an equality, or false if
                // either end is excluded.
                if (lo == hi) {
                    if (r.lowExclusive || r.highExclusive) return dfe_dfp_truth(b, 0);
                    out = dfe_dfp_compare(b, col, lo, DFE_CMP_EQ);
                    f = r.lowEstimateFlags;
                    product = r.lowEstimate;
                } else {
                    out = dfe_dfp_between(b, col, lo, hi, r.lowExclusive != 0, r.highExclusive != 0);
                    f = uint16_t(r.lowEstimateFlags | r.highEstimateFlags);
                    product = r.lowEstimate * r.highEstimate;
                    both = true;
                }
            } else if (has_low(r)) {
                out = dfe_dfp_compare(b, col, b->BuildConstant(r.lowValue), r.lowExclusive ? DFE_CMP_GT : DFE_CMP_GE);
                f = r.lowEstimateFlags;
                product = r.lowEstimate;
            } else if (has_high(r)) {
                out = dfe_dfp_compare(b, col, b->BuildConstant(r.highValue), r.highExclusive ? DFE_CMP_LT : DFE_CMP_LE);
                f = r.highEstimateFlags;
                product = r.highEstimate;
            } else {
                // With both sides open the range says no more than non-NULL, which is trivially
                // true for a column that cannot be NULL.
                return col->IsNullable() ? dfe_BuildContext::BuildIsNullPredicate(b, col, true) : dfe_dfp_truth(b, 1);
            }
        }
    }
    if (out != nullptr) {
        const uint16_t g = dfp_source(out);
        // The carried estimate replaces the fresh one when its source has bit 32, or when the
        // fresh source has bit 1 and the carried one does not. With sides 2 and 4 and a fresh
        // source of 1, f is 6, so the product is stored with source 6 | 256 = 262.
        if ((f & 32) != 0 || ((g & 1) != 0 && (f & 1) == 0)) {
            out->estimate.selectivity = product;
            out->estimate.source = both ? uint16_t(f | 256) : f;
        }
    }
    return out;
}

// ---- the pre-optimiser ----

dfe_PredOpt::dfe_PredOpt(dfe_ExprBuilder *builder) : builder_(builder), heap_(builder->Heap()) {
    // New nodes and predicates are made through this clone, while builder_ itself serves only to
    // supply the heap and to read the switches.
    dfe_holder_clone_builder(&holder_, builder);
}

dfe_PredOpt::~dfe_PredOpt() { dfe_holder_release(&holder_); }

void dfe_PredOpt::WriteBack(a_ptr_vector *predicates, const a_ptr_vector *nodes) {
    // The target is emptied before the nodes are read, so the two vectors must not be the same
    // one. Null entries are skipped.
    predicates->reset(0);
    for (uint32_t i = 0; i < nodes->get_count(); i++) {
        auto *n = static_cast<dfe_Base *>(nodes->get(i));
        if (n == nullptr) continue;
        if (dfp_Object *p = dfe_make_dfp(holder_, n)) predicates->append(p);
    }
}

a_ptr_vector *dfe_PredOpt::PreOptimise(a_ptr_vector *predicates) {
    // The caller gets its own vector back in all cases, either untouched or refilled in place.
    if (predicates == nullptr || predicates->get_count() == 0 || internal_switch(builder_, "predopt_skip_preopt"))
        return predicates;
    a_dfe_row *conjuncts = dfe_flatten_and(holder_, predicates);
    for (uint32_t i = 0; i < conjuncts->get_count(); i++) {
        dfe_Base *c = resolved(conjuncts->node(i));
        if (c != nullptr && c->IsA(DFE_KIND_PredOr)) c = RewriteOr(c);
        conjuncts->set_node(i, c);
    }
    WriteBack(predicates, conjuncts);
    a_dfe_row::destroy(conjuncts);

    // The list is flattened a second time because the ORs may have been replaced, and range
    // merging has to see the conjuncts as they now stand.
    a_dfe_row *v = dfe_flatten_and(holder_, predicates);
    for (uint32_t i = 0; i < v->get_count(); i++) v->set_node(i, resolved(v->node(i)));
    const bool skipRanges = internal_switch(builder_, "predopt_skip_betweens");
    // When range merging is switched off, w is the same row as v, which is why the row is compared
    // before it is destroyed further down.
    a_ptr_vector *w = skipRanges ? v : MergeRanges(v);
    AddTransitiveEqualities(w);
    // MergeRanges left its records on the columns of v, and w may no longer contain those
    // predicates, so the cleanup walks v. Stale records would otherwise be found and narrowed
    // again on a later run.
    for (uint32_t i = 0; i < v->get_count(); i++)
        if (dfe_Base *c = dfe_predopt_column(v->node(i))) c->RemoveExtra(DFE_EXTRA_PREDOPT);
    dfe_predopt_sort_conjuncts(w);
    WriteBack(predicates, w);
    if (w != v) a_dfe_row::destroy(static_cast<a_dfe_row *>(w));
    a_dfe_row::destroy(v);
    return predicates;
}

a_ptr_vector *dfe_PredOpt::MergeRanges(a_ptr_vector *v) {
    // Works in two passes: the first narrows a record per column, the second emits each range and
    // drops the conjuncts it implies. From a > 3, a > 5, a < 9 and a <> 7, the range above 5 and
    // below 9 is emitted, the first three are dropped and a <> 7 stays.
    sort_nodes(v, dfe_predopt_order_by_column);
    a_dfe_row *w = new_row(heap_, v->get_count() + 1);
    dfe_predopt_range own;
    dfe_predopt_range_init(own, heap_);
    bool contradiction = false;
    for (uint32_t i = 0; i < v->get_count() && !contradiction; i++) {
        auto *p = static_cast<dfe_Base *>(v->get(i));
        dfe_make_dfp(holder_, p);
        if (dfe_pred_is_known_false(p)) {
            contradiction = true;
            break;
        }
        dfe_Base *c = dfe_predopt_column(p);
        if (c == nullptr || !dfe_predopt_is_rangeable(p)) continue;
        a_dfe_predopt_extra *e = dfe_predopt_extra(c, heap_);
        // An approximate range is sound here, because a conjunct is dropped later only if its
        // exact range contains the merged one.
        if (!dfe_predopt_set_from_predicate(own, p, true, holder_)) continue;
        dfe_predopt_intersect(e->range, own);
        e->range.column = c;
        if (e->range.state == DFE_RANGE_EMPTY) contradiction = true;
    }
    if (contradiction) {
        // One impossible conjunct makes the whole AND false, so the others are discarded and a
        // single false predicate is returned.
        dfp_Object *f = dfe_dfp_truth(holder_, 0);
        if (f != nullptr && f->expression != nullptr) {
            f->expression->flags2 |= DFE_FLAG2_PREOPT_MADE;
            w->append_ptr(f->expression);
        }
        dfe_predopt_range_release(own);
        return w;
    }
    dfe_Base *last = nullptr;
    for (uint32_t i = 0; i < v->get_count(); i++) {
        auto *p = static_cast<dfe_Base *>(v->get(i));
        dfe_Base *c = dfe_predopt_column(p);
        a_dfe_predopt_extra *e =
            c != nullptr ? static_cast<a_dfe_predopt_extra *>(c->FindExtra(DFE_EXTRA_PREDOPT)) : nullptr;
        // The sort brought the predicates of a column together, so remembering the last column is
        // enough to emit its range once, ahead of its remaining conjuncts.
        if (c != nullptr && c != last && e != nullptr) {
            if (dfp_Object *r = dfe_predopt_to_predicate(e->range, holder_)) {
                if (r->expression != nullptr) {
                    r->expression->flags2 |= DFE_FLAG2_PREOPT_MADE;
                    // The rebuilt predicate may be the very node that is already a conjunct, so
                    // the unique add keeps it from appearing twice.
                    w->add_ptr_unique(r->expression);
                }
            }
            last = c;
        }
        // A conjunct is implied when its exact range contains the column's merged range.
        // Approximation is off here, so an IN list or <> gives no range and is kept. No holder is
        // passed, as the first pass has already made the optimizer predicates.
        bool implied = false;
        if (dfe_predopt_is_rangeable(p)) {
            if (c != nullptr && e != nullptr)
                implied = e->range.state == DFE_RANGE_EMPTY ||
                          (dfe_predopt_set_from_predicate(own, p, false, nullptr) && dfe_predopt_contains(own, e->range));
            else if (c == nullptr)
                implied = is_true_constant(p);
        }
        if (implied) {
            p->flags2 |= DFE_FLAG2_PREOPT_IMPLIED;
            continue;
        }
        w->add_ptr_unique(p);
    }
    // An emitted range that is one of the conjuncts is kept, not dropped.
    for (uint32_t i = 0; i < w->get_count(); i++) w->node(i)->flags2 &= uint8_t(~DFE_FLAG2_PREOPT_IMPLIED);
    dfe_predopt_range_release(own);
    return w;
}

dfe_Base *dfe_PredOpt::RewriteOr(dfe_Base *node) {
    a_dfe_row *d = dfe_flatten_or(holder_, node);
    for (uint32_t i = 0; i < d->get_count(); i++) {
        d->set_node(i, resolved(d->node(i)));
        dfe_make_dfp(holder_, d->node(i));
    }
    // The last entry moves into the removed slot and i stays put, so the moved entry is examined
    // next. The order is lost, but the list is sorted again later. The loop stops at one entry so
    // that the OR never becomes empty.
    for (uint32_t i = 0; i < d->get_count() && d->get_count() > 1;) {
        dfe_Base *p = d->node(i);
        bool remove = false;
        if (p->HasCurrentValue() && p->GetKind() == DFE_KIND_PredConst) {
            // One true disjunct makes the whole OR true, so it is returned in place of the OR. A
            // constant that is false or unknown admits no row and is simply removed.
            if (static_cast<dfe_PredConst *>(p)->truth > 0) {
                a_dfe_row::destroy(d);
                return p;
            }
            remove = true;
        } else if (dfe_pred_is_known_false(p)) {
            remove = true;
        }
        if (!remove) {
            i++;
            continue;
        }
        const uint32_t lastIndex = d->get_count() - 1;
        d->set_node(i, d->node(lastIndex));
        d->set_count(lastIndex);
    }
    // The loop can stop before it looks at the last survivor. With false and then true, removing
    // false moves true into its slot, the count drops to 1 and the loop ends, so the true constant
    // is caught here.
    if (d->get_count() == 1) {
        dfe_Base *only = d->node(0);
        if (only->HasCurrentValue() && only->GetKind() == DFE_KIND_PredConst &&
            static_cast<dfe_PredConst *>(only)->truth > 0) {
            a_dfe_row::destroy(d);
            return only;
        }
    }
    if (d->get_count() > 1) {
        sort_nodes(d, dfe_predopt_order_by_column);
        uint32_t start = 0;
        while (start < d->get_count()) {
            dfe_Base *c = dfe_predopt_column(d->node(start));
            uint32_t end = start + 1;
            while (c != nullptr && end < d->get_count()) {
                dfe_Base *e = dfe_predopt_column(d->node(end));
                if (e == nullptr || !e->Equivalent(c, 0)) break;
                end++;
            }
            // A run of one has nothing to merge. Merging clears slots but does not shrink the row,
            // so start and end stay valid for the runs that follow.
            if (end - start > 1) MergeOrRun(d, start, end);
            start = end;
        }
        // Merged runs leave null slots behind, and the cost sort below dereferences each entry, so
        // they have to be squeezed out first.
        a_dfe_row *kept = compacted(heap_, d);
        a_dfe_row::destroy(d);
        d = kept;
    }
    dfe_predopt_sort(d, false);
    dfe_Base *out = holder_->BuildOr(d);
    if (out != nullptr) {
        out->flags2 |= DFE_FLAG2_PREOPT_MADE;
        dfe_dfp_for_tree(holder_, out);
    }
    return out;
}

void dfe_PredOpt::MergeOrRun(a_ptr_vector *d, uint32_t start, uint32_t end) {
    dfe_Base *column = dfe_predopt_column(static_cast<dfe_Base *>(d->get(start)));
    if (column == nullptr) return;
    dfe_predopt_range q, it;
    dfe_predopt_range_init(q, heap_);
    dfe_predopt_range_init(it, heap_);
    // The accumulator must begin as EMPTY. The init leaves it at ALL, which would seem to contain
    // each disjunct at once and turn the OR into true.
    q.state = DFE_RANGE_EMPTY;
    q.column = column;
    const uint32_t n = end - start;
    bool covered = false, changed = true;
    // Passes repeat because a later disjunct can bridge a gap. With 1 to 3, 5 to 9 and 2 to 6, the
    // first pass reaches 1 to 6 and skips 5 to 9, the second reaches 1 to 9, and the third finds
    // all three contained. Only such a clean pass sets covered.
    for (uint32_t pass = 0; changed && pass <= n; pass++) {
        changed = false;
        covered = true;
        for (uint32_t i = start; i < end; i++) {
            if (!dfe_predopt_set_from_predicate(it, static_cast<dfe_Base *>(d->get(i)), false, holder_)) {
                // A disjunct without an exact range, such as <> or an IN list, rules out replacing
                // the run with one range.
                covered = false;
                continue;
            }
            if (dfe_predopt_contains(q, it)) continue;
            covered = false;
            if (dfe_predopt_union(q, it)) changed = true;
        }
    }
    q.column = column;
    // The predicate is built while q still owns its bounds, so the releases come afterwards.
    dfp_Object *merged = covered ? dfe_predopt_to_predicate(q, holder_) : nullptr;
    dfe_predopt_range_release(q);
    dfe_predopt_range_release(it);
    if (merged != nullptr && merged->expression != nullptr) {
        merged->expression->flags2 |= DFE_FLAG2_PREOPT_MADE;
        // The merged predicate takes the first slot and the rest are cleared, not removed, which
        // keeps RewriteOr's indexes right.
        d->vec_set_at(start, merged->expression);
        for (uint32_t i = start + 1; i < end; i++) d->vec_set_at(i, nullptr);
        return;
    }
    OrRunToInList(d, start, end);
}

bool dfe_PredOpt::OrRunToInList(a_ptr_vector *d, uint32_t start, uint32_t end) {
    dfe_Base *column = dfe_predopt_column(static_cast<dfe_Base *>(d->get(start)));
    if (column == nullptr) return false;
    // This loop only checks and counts, so a false result leaves the run unchanged. For a = 1 OR a
    // IN (2, 3) the count is 3, and repeated values are counted each time.
    uint32_t count = 0;
    for (uint32_t i = start; i < end; i++) {
        auto *p = resolved(static_cast<dfe_Base *>(d->get(i)));
        if (p->GetKind() == DFE_KIND_PredInList) {
            auto *in = static_cast<dfe_PredInList *>(p);
            if (in->values == nullptr) return false;
            count += in->values->Count();
            continue;
        }
        if (dfe_predopt_classify(p) != 0) return false;
        auto *c = static_cast<dfe_PredCmp *>(p);
        dfe_Base *cross = resolved(c->rightCrossCast);
        // The comparison must be an equality with an exact, known value, because a rounded member
        // would make the list match other rows than the original did.
        if (c->op != DFE_CMP_EQ || cross == nullptr || !cross->HasCurrentValue() || c->IsRightCrossInexact() ||
            c->IsLeftCrossInexact())
            return false;
        count++;
    }
    a_dfe_row *key = a_dfe_row::create(heap_, 1);
    key->set_node(0, column);
    dfe_ValueSet *set = dfe_ValueSet::Open(heap_, column->domain.storage_class(), count);
    for (uint32_t i = start; i < end; i++) {
        auto *p = resolved(static_cast<dfe_Base *>(d->get(i)));
        if (p->GetKind() == DFE_KIND_PredInList) {
            auto *in = static_cast<dfe_PredInList *>(p);
            for (uint32_t k = 0; k < in->values->Count(); k++) set->Insert(in->values->At(k));
            continue;
        }
        a_value v;
        val_init(v);
        resolved(static_cast<dfe_PredCmp *>(p)->rightCrossCast)->GetCurrentValue(v);
        // An equality with NULL is never true, so leaving NULL out of the list admits the same
        // rows.
        if (!v.null) set->Insert(v);
        val_release(v);
    }
    dfe_Base *list = holder_->BuildInListNode(key, set, nullptr);
    list->flags2 |= DFE_FLAG2_PREOPT_MADE;
    // FinishNode may return another node than it was given, so its result is the one stored.
    list = holder_->FinishNode(list);
    dfe_dfp_for_tree(holder_, list);
    d->vec_set_at(start, list);
    for (uint32_t i = start + 1; i < end; i++) d->vec_set_at(i, nullptr);
    return true;
}

namespace {

bool acceptable_member(dfe_Base *e) {
    // Only constants and references to a quantifier of a suitable kind may appear in a new
    // equality. Other expressions can still link two members together.
    if (e->IsConstant()) return true;
    if (!e->IsQuantifierRef()) return false;
    const qog_Quantifier *q = e->GetQuantifier();
    return q != nullptr && qog_kind_shares_reads(q->QuantifierKind());
}

bool is_plain_equality(dfe_Base *p) {
    if (p == nullptr || p->GetKind() != DFE_KIND_PredCmp) return false;
    auto *c = static_cast<dfe_PredCmp *>(p);
    // Equality carries over from a = b and b = c to a = c only when no operand was changed by an
    // inexact cast, so such comparisons are left out.
    return c->op == DFE_CMP_EQ && !c->IsLeftCrossInexact() && !c->IsRightCrossInexact() &&
           !dfe_pred_is_known_false(p) && c->leftOperand != nullptr && c->rightOperand != nullptr;
}

}  // namespace

void dfe_PredOpt::AddTransitiveEqualities(a_ptr_vector *w) {
    if (w == nullptr || w->get_count() < 2) return;
    std::vector<a_dfe_predopt_extra *> members;
    auto member_of = [&](dfe_Base *e) -> a_dfe_predopt_extra * {
        // Equivalent expressions share one member, so b in a = b and b in b = c meet at the same
        // point. The record's setIndex is its position in members, so that vector must only grow
        // while the indexes are in use.
        e = resolved(e);
        for (a_dfe_predopt_extra *m : members)
            if (m->expression == e || m->expression->Equivalent(e, 0)) return m;
        a_dfe_predopt_extra *x = dfe_predopt_extra(e, heap_);
        x->setIndex = int32_t(members.size());
        members.push_back(x);
        return x;
    };
    auto add_equal = [&](a_dfe_predopt_extra *a, a_dfe_predopt_extra *b) {
        // The link is stored in both directions and counted only when new, so a = b followed by b
        // = a counts once. The bit vectors grow on demand, which is why has_equal checks the size
        // first.
        for (auto [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
            if (x->equalMembers.size() <= size_t(y->setIndex)) x->equalMembers.resize(y->setIndex + 1, false);
            if (!x->equalMembers[y->setIndex]) {
                x->equalMembers[y->setIndex] = true;
                x->equalityCount++;
            }
        }
    };
    auto has_equal = [](const a_dfe_predopt_extra *x, size_t i) {
        return i < x->equalMembers.size() && x->equalMembers[i];
    };
    // The count is fixed before anything is appended, and new equalities enter the graph through
    // add_equal instead of this scan.
    const uint32_t n = w->get_count();
    for (uint32_t i = 0; i < n; i++) {
        dfe_Base *p = resolved(static_cast<dfe_Base *>(w->get(i)));
        if (!is_plain_equality(p)) continue;
        auto *c = static_cast<dfe_PredCmp *>(p);
        a_dfe_predopt_extra *l = member_of(c->leftOperand), *r = member_of(c->rightOperand);
        if (l != r) add_equal(l, r);
    }
    for (size_t ei = 0; ei < members.size(); ei++) {
        a_dfe_predopt_extra *e = members[ei];
        if (e->equalityCount == 0) continue;
        // Collects the neighbours of e and their neighbours, which includes e itself. Longer
        // chains are still closed, because added links are seen by later members: with a = b, b =
        // c and c = d, a yields a = c, and then b yields a = d and b = d.
        std::vector<bool> m(members.size(), false);
        int32_t u = e->equalityCount;
        for (size_t k = 0; k < members.size(); k++) {
            if (!has_equal(e, k)) continue;
            m[k] = true;
            u += members[k]->equalityCount;
            for (size_t j = 0; j < members.size(); j++)
                if (has_equal(members[k], j)) m[j] = true;
        }
        int32_t h = 0;
        for (bool b : m) h += b ? 1 : 0;
        // Compares the known links with the number of pairs among h members, to skip groups that
        // are complete. For a = b and b = c, starting at a, u is 1 + 2 = 3, so 1 is below 3 pairs
        // and a = c is added. Starting at b afterwards, u is 6 and 3 pairs are known, so it is
        // skipped.
        if (u / 2 >= h * (h - 1) / 2) continue;
        for (size_t vi = 0; vi < members.size(); vi++) {
            if (!m[vi] || !acceptable_member(members[vi]->expression)) continue;
            for (size_t wi = 0; wi < members.size(); wi++) {
                if (wi == vi || !m[wi] || has_equal(members[vi], wi)) continue;
                dfe_Base *ve = members[vi]->expression, *we = members[wi]->expression;
                if (!acceptable_member(we)) continue;
                const qog_Quantifier *qv = ve->GetQuantifier(), *qw = we->GetQuantifier();
                // Two columns of the same quantifier are not equated. A side without a quantifier
                // does not block the pair, so a = b and a = 5 can yield b = 5.
                if (qw != nullptr && qv != nullptr && qv->SameAs(qw)) continue;
                dfe_Base *eq = holder_->BuildCompare(ve, we, DFE_CMP_EQ);
                if (eq == nullptr) continue;
                eq->flags2 |= DFE_FLAG2_PREOPT_MADE;
                dfe_dfp_for_tree(holder_, eq);
                w->append(eq);
                // Recording the link at once keeps the reversed pair from being built when the
                // loops reach it.
                add_equal(members[vi], members[wi]);
            }
        }
    }
    // The indexes mean nothing outside this call. The removal also discards ranges that
    // MergeRanges kept in the same records, so it has to come after those were emitted.
    for (a_dfe_predopt_extra *x : members) x->expression->RemoveExtra(DFE_EXTRA_PREDOPT);
}
