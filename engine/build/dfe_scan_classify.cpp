// Scan predicate classification (see dfe_scan_classify.h).
#include "engine/build/dfe_scan_classify.h"

#include <algorithm>
#include <vector>

#include "engine/build/dfe_build_manager.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_predopt.h"
#include "engine/catalog/column_def.h"
#include "engine/expr/dfe_meta.h"
#include "engine/expr/dfe_pred.h"
#include "engine/expr/dfe_pred_cmp.h"
#include "engine/expr/dfe_row.h"
#include "engine/expr/dfe_tree_tests.h"
#include "engine/search/dfp_object.h"
#include "engine/search/qog_quantifier.h"
#include "engine/server/debug_flags.h"

namespace {

// Sorts a scan's predicates into those tested on stored columns, those postponed behind them,
// those left to the filter and those evaluated outside the scan. The classifier object carries the
// input and output vectors through the helpers, and accepting a comparison can append new IS NOT
// NULL guards to the input vector while it is being walked. Stored entries are then ordered by
// column and by the numeric order of these classes, so renumbering them changes the order of tests
// on a column. Postponed entries join the stored vector last, after the flags are set.
enum : int { kIsNull = 0, kCompare = 1, kBetween = 2, kLike = 3, kOther = 4 };

// Follows a single replacement step, and keeps the node itself when it is marked replaced but has
// no replacement.
dfe_Base *resolved(dfe_Base *n) {
    if (n == nullptr || !(n->stateFlags & DFE_STATE_REPLACED)) return n;
    dfe_Base *r = n->Replacement();
    return r != nullptr ? r : n;
}

// Replacements are resolved at each level, and the flag holds the parity of the NOTs: NOT NOT x
// gives x with false, NOT x gives x with true.
dfe_Base *strip_nots(dfe_Base *n, bool *negated) {
    *negated = false;
    n = resolved(n);
    while (n != nullptr && n->GetKind() == DFE_KIND_PredNot) {
        *negated = !*negated;
        n = resolved(static_cast<dfe_PredNot *>(n)->child);
    }
    return n;
}

int class_of(dfe_Base *p) {
    if (p == nullptr) return kOther;
    if (p->IsA(DFE_KIND_PredCmp)) return kCompare;
    if (p->IsA(DFE_KIND_PredIsNull)) return kIsNull;
    if (p->IsA(DFE_KIND_PredBetween)) return kBetween;
    if (p->IsA(DFE_KIND_PredLike)) return kLike;
    return kOther;
}

// The tested column read (one whose GetColumn gives a column), else none.
dfe_Base *tested_column(dfe_Base *p) {
    dfe_Base *t = nullptr;
    switch (class_of(p)) {
        // Only the left operand is looked at, so a column standing on the right of a comparison is
        // not found.
        case kCompare: t = static_cast<dfe_PredCmp *>(p)->leftOperand; break;
        case kBetween: t = static_cast<dfe_PredBetween *>(p)->tested; break;
        case kIsNull: t = static_cast<dfe_PredIsNull *>(p)->operand; break;
        default: return nullptr;
    }
    t = resolved(t);
    return t != nullptr && t->GetColumn() != nullptr ? t : nullptr;
}

// Created on first use, so a list that receives nothing stays null, and readers have to accept
// that as empty.
a_dfe_row *vector_of(dfe_BuildHeap *heap, a_dfe_row **slot) {
    if (*slot == nullptr) *slot = a_dfe_row::create(heap, 0);
    return *slot;
}

bool concerns(dfe_Base *node, void *user) {
    // A bloom filter counts as concerning whichever quantifier is asked about, which keeps it from
    // being moved outside the scan.
    if (node->IsA(DFE_KIND_PredBloomFilter)) return true;
    const qog_Quantifier *q = node->GetQuantifier();
    return q != nullptr && q == static_cast<const qog_Quantifier *>(user);
}

// An IS NOT NULL over the column read (not negated) among the entries.
bool has_is_not_null(const a_dfe_row *predicates, dfe_Base *column) {
    for (uint32_t i = 0; i < predicates->get_count(); i++) {
        bool neg = false;
        dfe_Base *p = strip_nots(predicates->node(i), &neg);
        // A negated IS NULL is IS NOT NULL. Columns are compared by node address, so a different
        // node reading the same column does not match.
        if (neg && class_of(p) == kIsNull && tested_column(p) == column) return true;
    }
    return false;
}

// Another entry tests the column in a comparison, BETWEEN or IS NOT NULL.
bool column_tested_elsewhere(const a_dfe_row *predicates, dfe_Base *self, dfe_Base *column) {
    for (uint32_t i = 0; i < predicates->get_count(); i++) {
        dfe_Base *e = predicates->node(i);
        // self is already resolved, so the entry has to be resolved as well before the two can be
        // compared.
        if (resolved(e) == self) continue;
        bool neg = false;
        dfe_Base *p = strip_nots(e, &neg);
        const int k = class_of(p);
        if ((k == kCompare || k == kBetween || (k == kIsNull && neg)) && tested_column(p) == column) return true;
    }
    return false;
}

dfe_Base *guard(dfe_ScanPredClassifier *c, dfe_Base *expression) {
    // The ready-made predicate is preferred; without one the same test is built as NOT over IS
    // NULL. The result can still be null, which callers check.
    dfp_Object *p = dfe_BuildContext::BuildIsNullPredicate(c->context.builder, expression, true);
    dfe_Base *n = p != nullptr ? p->expression : nullptr;
    if (n == nullptr) {
        n = c->context.builder->BuildNot(c->context.builder->BuildIsNull(expression, nullptr));
    }
    if (n != nullptr) n->flags2 |= DFE_FLAG2_SCAN_GUARD;
    return n;
}

bool is_stored(dfe_ScanPredClassifier *c, dfe_Base *p, bool negated) {
    const int k = class_of(p);
    if (k == kIsNull) {
        dfe_Base *col = tested_column(p);
        if (col == nullptr || !col->GetColumn()->allows_null()) return false;
        if (c->quantifier != nullptr && col->GetQuantifier() != c->quantifier) return false;
        // IS NOT NULL is accepted at once, but a plain IS NULL only when no other entry tests the
        // column: with both c IS NULL and c = 5 present, the IS NULL is not stored.
        return negated || !column_tested_elsewhere(c->predicates, p, col);
    }
    if (k != kCompare || negated) return false;
    auto *cmp = static_cast<dfe_PredCmp *>(p);
    if (cmp->IsLeftCrossInexact() || cmp->IsRightCrossInexact()) return false;
    dfe_Base *cross = resolved(cmp->rightCrossCast);
    dfe_Base *left = resolved(cmp->leftOperand);
    if (cross == nullptr || left == nullptr || left->GetColumn() == nullptr) return false;
    if (dfe_has_nondeterministic(cross)) return false;
    // The compared value must not depend on the scanned row. With a quantifier this is checked by
    // reference to it, otherwise by reads of the column's table.
    if (c->quantifier != nullptr) {
        if (left->GetQuantifier() != c->quantifier || dfe_references_quantifier(cross, c->quantifier)) return false;
    } else if (dfe_reads_table(cross, left->GetColumn()->table)) {
        return false;
    }
    // The rejecting tests are all above this point, because from here on the shared vectors change
    // and a refusal would leave entries behind.
    a_dfe_row *outside = vector_of(c->heap, c->outside);
    outside->append_ptr(cross);
    // A comparison with NULL is never true, so a nullable value brings its own IS NOT NULL test
    // along to the outside list.
    if (cross->IsNullable())
        if (dfe_Base *g = guard(c, cross)) outside->append_ptr(g);
    // The guard joins the input vector and is classified later in the same walk. For c > 5 AND c <
    // 9 over one column node, the second comparison finds the first one's guard and adds none.
    if (left->GetColumn()->allows_null() && !has_is_not_null(c->predicates, left))
        if (dfe_Base *g = guard(c, left)) c->predicates->append_ptr(g);
    return true;
}

// Column id decides first, then class: c3 = 5, c1 = 7, c3 IS NOT NULL becomes c1 = 7, c3 IS NOT
// NULL, c3 = 5, so the null test precedes the comparison.
bool stored_before(dfe_Base *a, dfe_Base *b) {
    bool na = false, nb = false;
    dfe_Base *pa = strip_nots(a, &na), *pb = strip_nots(b, &nb);
    dfe_Base *ca = tested_column(pa), *cb = tested_column(pb);
    if (ca == nullptr || cb == nullptr) return false;
    const uint32_t ia = ca->GetColumn()->column_id(), ib = cb->GetColumn()->column_id();
    if (ia != ib) return ia < ib;
    return class_of(pa) < class_of(pb);
}

void mark_all(a_dfe_row *v, bool flags3, uint8_t bit) {
    for (uint32_t i = 0; v != nullptr && i < v->get_count(); i++)
        if (flags3) v->node(i)->flags3 |= bit;
}

}  // namespace

int V_PostPred::VisitBase(dfe_Base *node) {
    if (context->NeedsComputeCurrent(node)) {
        result = 0;
        return 0;
    }
    return 1;
}

int V_PostPred::VisitBuiltin(dfe_Base *node) {
    // A builtin without a descriptor has no properties and therefore blocks postponing, like one
    // whose top property bit is clear.
    const uint32_t properties = node->meta != nullptr ? node->meta->get_properties() : 0;
    if ((properties & 0x80000000u) != 0) return 1;
    result = 0;
    return 0;
}

bool dfe_is_postponable(dfe_ScanPredClassifier *classifier, dfe_Base *predicate) {
    if (predicate == nullptr || dfe_has_long_value(predicate)) return false;
    V_PostPred v(&classifier->context);
    dfe_visit_preorder(&v, predicate);
    return v.result != 0;
}

void dfe_classify_scan_predicates(dfe_BuildManager *owner, qog_Quantifier *quantifier, const void *scanArgument,
                                  a_dfe_row *predicates, a_dfe_row **stored, a_dfe_row **filter,
                                  a_dfe_row **outside) {
    dfe_ScanPredClassifier c;
    c.owner = owner;
    c.context.Init(owner);
    c.heap = owner->GetHeap();
    c.quantifier = quantifier;
    c.scanArgument = scanArgument;
    c.predicates = predicates;
    c.stored = stored;
    c.filter = filter;
    c.outside = outside;
    const bool storePred = srv_debug_flag(DBG_STORE_PRED) != 0;
    // The count is read again on each pass because is_stored can append guards, which need
    // classifying too.
    for (uint32_t i = 0; predicates != nullptr && i < predicates->get_count(); i++) {
        dfe_Base *entry = predicates->node(i);
        if (entry == nullptr) continue;
        if (quantifier != nullptr && !dfe_find_node_with(entry, concerns, quantifier, true)) {
            vector_of(c.heap, outside)->append_ptr(entry);
            continue;
        }
        if (!storePred) {
            vector_of(c.heap, filter)->append_ptr(entry);
            continue;
        }
        bool negated = false;
        dfe_Base *p = strip_nots(entry, &negated);
        // The decision is made on the predicate under its NOTs, but the entry that goes into a
        // list is the original one, NOTs included.
        if (is_stored(&c, p, negated)) {
            vector_of(c.heap, stored)->append_ptr(entry);
        } else if (dfe_is_postponable(&c, entry)) {
            if (c.postponed == nullptr) c.postponed = a_dfe_row::create(c.heap, 0);
            c.postponed->append_ptr(entry);
        } else {
            vector_of(c.heap, filter)->append_ptr(entry);
        }
    }
    // Sorting happens before the postponed entries are appended, so they stay behind the stored
    // ones in their own order; the stable sort keeps ties in arrival order.
    if (*stored != nullptr) {
        const uint32_t n = (*stored)->get_count();
        std::vector<dfe_Base *> items(n);
        for (uint32_t i = 0; i < n; i++) items[i] = (*stored)->node(i);
        std::stable_sort(items.begin(), items.end(), stored_before);
        for (uint32_t i = 0; i < n; i++) (*stored)->set_node(i, items[i]);
    }
    if (c.postponed != nullptr) dfe_predopt_sort_conjuncts(c.postponed);
    // Flags are set while the lists are still separate; after the merge below, postponed entries
    // would be marked as stored too.
    mark_all(*stored, true, DFE_FLAG3_SCAN_STORED);
    mark_all(c.postponed, true, DFE_FLAG3_SCAN_POSTPONED);
    mark_all(*filter, true, DFE_FLAG3_SCAN_FILTER);
    if (c.postponed != nullptr) {
        // With no stored entries the postponed vector itself is handed over, so a non-null *stored
        // may hold nothing but postponed predicates, told apart by their flag.
        if (*stored != nullptr) {
            for (uint32_t i = 0; i < c.postponed->get_count(); i++) (*stored)->append_ptr(c.postponed->node(i));
            a_dfe_row::destroy(c.postponed);
        } else {
            *stored = c.postponed;
        }
        c.postponed = nullptr;
    }
}
