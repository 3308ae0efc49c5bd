// The optimizer's reads of predicate nodes (see dfe_dfp_access.h).
#include "engine/build/dfe_dfp_access.h"

#include "engine/expr/dfe_extra.h"
#include "engine/expr/dfe_row.h"
#include "engine/expr/dfe_value_set.h"
#include "engine/expr/dtype.h"
#include "engine/search/dfp_object.h"
#include "utils/containers/a_base_vector.h"

namespace {

// Gives the optimizer null-tolerant reads of the predicate node under an optimizer predicate.
// Typed lookups go through node_of, which checks the node's kind before it casts, and the field
// readers build on those lookups, so a node of another kind yields null, zero or false instead of
// being misread. Main operands pass through resolved, while cross casts, range bounds and patterns
// come back exactly as the node stores them. The one call meant to change a node is
// dfp_in_sort_values.
template <class T>
T *node_of(const dfp_Object *p) {
    // The exact kind match is what makes the static_cast below valid; a missing predicate, a
    // predicate without a node and a node of another kind all give the same null.
    if (p == nullptr || p->expression == nullptr || p->expression->GetKind() != T::kKind) return nullptr;
    return static_cast<T *>(p->expression);
}

// A null operand stays null here, so the readers can pass optional fields such as the common
// operands without testing them first.
dfe_Base *resolved(dfe_Base *node) { return node != nullptr ? dfe_representative(node) : nullptr; }

}  // namespace

dfe_PredCmp *dfp_cmp_node(const dfp_Object *p) { return node_of<dfe_PredCmp>(p); }
dfe_Base *dfp_cmp_left(const dfp_Object *p) {
    dfe_PredCmp *n = dfp_cmp_node(p);
    return n != nullptr ? resolved(n->leftOperand) : nullptr;
}
dfe_Base *dfp_cmp_right(const dfp_Object *p) {
    dfe_PredCmp *n = dfp_cmp_node(p);
    return n != nullptr ? resolved(n->rightOperand) : nullptr;
}
dfe_Base *dfp_cmp_left_common(const dfp_Object *p) {
    dfe_PredCmp *n = dfp_cmp_node(p);
    return n != nullptr ? resolved(n->leftCommon) : nullptr;
}
dfe_Base *dfp_cmp_right_common(const dfp_Object *p) {
    dfe_PredCmp *n = dfp_cmp_node(p);
    return n != nullptr ? resolved(n->rightCommon) : nullptr;
}
// The cross cast is not resolved, so it need not be the same object as a resolved operand for the
// same expression.
dfe_Base *dfp_cmp_left_cross(const dfp_Object *p) {
    dfe_PredCmp *n = dfp_cmp_node(p);
    return n != nullptr ? n->leftCrossCast : nullptr;
}
dfe_Base *dfp_cmp_right_cross(const dfp_Object *p) {
    dfe_PredCmp *n = dfp_cmp_node(p);
    return n != nullptr ? n->rightCrossCast : nullptr;
}
// Zero stands for "no comparison node"; a caller that has to tell this apart from a real code asks
// dfp_cmp_node first.
dfe_cmp_op dfp_cmp_op(const dfp_Object *p) {
    dfe_PredCmp *n = dfp_cmp_node(p);
    return n != nullptr ? n->GetOp() : dfe_cmp_op(0);
}
bool dfp_cmp_left_cross_inexact(const dfp_Object *p) {
    dfe_PredCmp *n = dfp_cmp_node(p);
    return n != nullptr && n->IsLeftCrossInexact();
}
bool dfp_cmp_is_plain_equality(const dfp_Object *p) {
    dfe_PredCmp *n = dfp_cmp_node(p);
    if (n == nullptr || n->IsLeftCrossInexact() || n->GetOp() != DFE_CMP_EQ) return false;
    dfe_Base *l = dfp_cmp_left(p), *r = dfp_cmp_right(p);
    if (l == nullptr || r == nullptr) return false;
    // The storage classes need not be equal: two different classes pass when their chains end in
    // the same widest class.
    return dtype_class(l->domain.storage_class()).widest == dtype_class(r->domain.storage_class()).widest;
}

dfe_PredBetween *dfp_between_node(const dfp_Object *p) { return node_of<dfe_PredBetween>(p); }
dfe_Base *dfp_between_tested(const dfp_Object *p) {
    dfe_PredBetween *n = dfp_between_node(p);
    return n != nullptr ? resolved(n->tested) : nullptr;
}
dfe_Base *dfp_between_low(const dfp_Object *p) {
    dfe_PredBetween *n = dfp_between_node(p);
    return n != nullptr ? n->low : nullptr;
}
dfe_Base *dfp_between_high(const dfp_Object *p) {
    dfe_PredBetween *n = dfp_between_node(p);
    return n != nullptr ? n->high : nullptr;
}
dfe_cmp_op dfp_between_low_op(const dfp_Object *p) {
    dfe_PredBetween *n = dfp_between_node(p);
    return n != nullptr ? n->lowOp : dfe_cmp_op(0);
}
dfe_cmp_op dfp_between_high_op(const dfp_Object *p) {
    dfe_PredBetween *n = dfp_between_node(p);
    return n != nullptr ? n->highOp : dfe_cmp_op(0);
}

dfe_PredInList *dfp_in_node(const dfp_Object *p) { return node_of<dfe_PredInList>(p); }
dfe_Base *dfp_in_tested(const dfp_Object *p) {
    dfe_PredInList *n = dfp_in_node(p);
    // Answers just the first tested expression; a list over several columns has to be read through
    // dfp_in_tested_row. The count test keeps node(0) from being reached on an empty row.
    return n != nullptr && n->tested != nullptr && n->tested->get_count() > 0 ? resolved(n->tested->node(0)) : nullptr;
}
a_dfe_row *dfp_in_tested_row(const dfp_Object *p) {
    dfe_PredInList *n = dfp_in_node(p);
    return n != nullptr ? n->tested : nullptr;
}
dfe_ValueSet *dfp_in_values(const dfp_Object *p) {
    dfe_PredInList *n = dfp_in_node(p);
    return n != nullptr ? n->values : nullptr;
}
bool dfp_in_fits_vector(const dfp_Object *p) {
    dfe_ValueSet *set = dfp_in_values(p);
    // The limit itself is excluded: were it 1000, a set of 999 values would fit and one of 1000
    // would not. Without a set the answer is false.
    return set != nullptr && set->Count() < vec_max_count(4, set, 0);
}
void dfp_in_sort_values(const dfp_Object *p) {
    // For a predicate of another kind this does nothing.
    if (dfe_PredInList *n = dfp_in_node(p)) n->SortValues();
}

dfe_PredLikePrefix *dfp_like_prefix_node(const dfp_Object *p) { return node_of<dfe_PredLikePrefix>(p); }
dfe_Base *dfp_like_prefix_hash_expr(const dfp_Object *p) {
    dfe_PredLikePrefix *n = dfp_like_prefix_node(p);
    return n != nullptr ? n->patternKey : nullptr;
}
dfe_Base *dfp_like_prefix_column(const dfp_Object *p) {
    dfe_PredLikePrefix *n = dfp_like_prefix_node(p);
    return n != nullptr ? resolved(n->column) : nullptr;
}
dfe_Base *dfp_like_prefix_pattern(const dfp_Object *p) {
    dfe_PredLikePrefix *n = dfp_like_prefix_node(p);
    return n != nullptr ? n->pattern : nullptr;
}
dfe_Base *dfp_like_prefix_like_pattern(const dfp_Object *p) {
    dfe_PredLikePrefix *n = dfp_like_prefix_node(p);
    return n != nullptr ? n->likePattern : nullptr;
}
