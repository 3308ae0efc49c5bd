// Null rejection: whether a predicate can be true while every column of a
// FROM subtree is NULL (the null-extended rows of an outer join), the
// conjuncts of a list that cannot, and whether a FROM tree holds an outer
// join. The outer-join simplification and predicate placement build on
// these.
//
// Classes: 0 the predicate is false or unknown whenever the subtree's
// columns are all NULL (it rejects the null-extended rows), 1 it may be
// true then, 2 it does not refer to the subtree.
//
// The dialect's concatenation is NULL-tolerant (NULL || 'x' is 'x'), and
// so is `+` where it may concatenate (an operand that is not known to be a
// number or a date): neither rejects NULLs through its operands, so an
// outer join filtered by one is never made inner.
#include "engine/parser/parse_nodes.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/parse_visitor.h"

namespace {

enum : int { REJECTS = 0, MAY_ACCEPT = 1, UNRELATED = 2 };

// Whether the table reference lies in the FROM subtree.
bool in_subtree(const pa_Node *subtree, const pa_Node *ref, int depth = 0) {
    if (subtree == nullptr || ref == nullptr || depth > 256) return false;
    if (subtree == ref) return true;
    switch (subtree->type) {
    case E_FROM_ITEM: return in_subtree(static_cast<const pa_FromItem *>(subtree)->table, ref, depth + 1);
    case E_GROUP: return in_subtree(static_cast<const pa_Block *>(subtree)->input, ref, depth + 1);
    default: break;
    }
    if (pa_node_class(subtree->type) != PA_CLASS_JOIN) return false;
    const pa_Node *left = static_cast<const pa_Block *>(subtree)->input;
    if (in_subtree(left, ref, depth + 1)) return true;
    return left != nullptr && in_subtree(static_cast<const pa_Block *>(left)->next, ref, depth + 1);
}

// A number or a date: `+` over two of them adds and never concatenates.
bool adds_only(const pa_Node *operand) {
    const uint16_t d = operand != nullptr ? operand->domain() : 0;
    return (d >= 1 && d <= 12) || (d >= 25 && d <= 28);
}

int first_related(int a, int b) { return a != UNRELATED ? a : b; }

int classify(const pa_Node *subtree, const pa_Node *p, int depth) {
    if (p == nullptr) return UNRELATED;
    if (sem_stack_short()) {
        err_raise(SEM_ERR_STACK);
        return MAY_ACCEPT;
    }
    switch (p->type) {
    case E_COLUMN: {
        const pa_ColumnRef *c = static_cast<const pa_ColumnRef *>(p);
        if ((c->ref_flags & PA_REF_UNRESOLVED) != 0) return UNRELATED;
        return in_subtree(subtree, c->table) ? REJECTS : UNRELATED;
    }
    case E_VIEW_COLUMN:
        return in_subtree(subtree, static_cast<const pa_ColumnRef *>(p)->table) ? REJECTS : UNRELATED;
    case E_NOT: {
        const pa_Node *operand = static_cast<const pa_Unary *>(p)->operand;
        while (operand != nullptr && operand->type == E_PAREN) operand = static_cast<const pa_Unary *>(operand)->operand;
        if (operand != nullptr && operand->type == E_IS_NULL) {
            const pa_Node *tested = static_cast<const pa_Unary *>(operand)->operand;
            while (tested != nullptr && tested->type == E_PAREN) tested = static_cast<const pa_Unary *>(tested)->operand;
            if (tested != nullptr && (tested->type == E_COLUMN || tested->type == E_VIEW_COLUMN) &&
                classify(subtree, tested, depth + 1) == REJECTS)
                return REJECTS;
        }
        return classify(subtree, operand, depth + 1);
    }
    case E_IS_NULL:
    case E_IS_FALSE:
    case E_IS_TRUE:
    case E_IS_UNKNOWN:
    case E_CONCAT:
    case E_CASE_VALUE:
    case E_IF:
    case E_CASE: return MAY_ACCEPT;
    case E_OR: {
        const pa_Binary *b = static_cast<const pa_Binary *>(p);
        const int left = classify(subtree, b->left, depth + 1);
        if (left != REJECTS) return left;
        return classify(subtree, b->right, depth + 1);
    }
    case E_EQ:
    case E_NE:
    case E_GT:
    case E_GE:
    case E_LE:
    case E_LT: {
        const pa_Binary *b = static_cast<const pa_Binary *>(p);
        if ((b->left != nullptr && b->left->type == E_ALL) || (b->right != nullptr && b->right->type == E_ALL))
            return UNRELATED;
        return first_related(classify(subtree, b->left, depth + 1), classify(subtree, b->right, depth + 1));
    }
    case E_ADD: {
        const pa_Binary *b = static_cast<const pa_Binary *>(p);
        const int either = first_related(classify(subtree, b->left, depth + 1), classify(subtree, b->right, depth + 1));
        // A possible concatenation keeps the other operand's value over a
        // NULL: it rejects nothing.
        if (either == REJECTS && !(adds_only(b->left) && adds_only(b->right))) return MAY_ACCEPT;
        return either;
    }
    case E_IN:
    case E_CONTAINS: {
        const pa_InList *in = static_cast<const pa_InList *>(p);
        const int operand = classify(subtree, in->operand, depth + 1);
        if (operand != UNRELATED) return operand;
        bool all_reject = in->values != nullptr;
        for (const pa_List *l = in->values; l != nullptr; l = l->next) {
            const int item = classify(subtree, static_cast<const pa_Node *>(l->item), depth + 1);
            if (item == MAY_ACCEPT) return MAY_ACCEPT;
            if (item != REJECTS) all_reject = false;
        }
        return all_reject ? REJECTS : UNRELATED;
    }
    default: break;
    }
    switch (pa_node_class(p->type)) {
    case PA_CLASS_CALL: return MAY_ACCEPT;
    case PA_CLASS_UNARY: return classify(subtree, static_cast<const pa_Unary *>(p)->operand, depth + 1);
    case PA_CLASS_BINARY: {
        const pa_Binary *b = static_cast<const pa_Binary *>(p);
        return first_related(classify(subtree, b->left, depth + 1), classify(subtree, b->right, depth + 1));
    }
    case PA_CLASS_TERNARY: {
        const pa_Ternary *t = static_cast<const pa_Ternary *>(p);
        return first_related(classify(subtree, t->first, depth + 1),
                             first_related(classify(subtree, t->second, depth + 1),
                                           classify(subtree, t->third, depth + 1)));
    }
    default: return UNRELATED;  // other leaves, subqueries, joins
    }
}

}  // namespace

int IsNullRejecting(pa_Node *subtree, pa_Node *predicate) { return classify(subtree, predicate, 0); }

int IsNullRejectingPredicate(pa_Node *subtree, pa_Node *predicate) {
    return IsNullRejecting(subtree, predicate) == REJECTS ? 1 : 0;
}

int CollectNullRejecting(AnnotationContext *context, pa_Node *subtree, pa_List *list, pa_List **collected,
                         bool *found) {
    for (pa_List *l = list; l != nullptr; l = l->next) {
        pa_Node *conjunct = static_cast<pa_Node *>(l->item);
        if (IsNullRejecting(subtree, conjunct) != REJECTS) continue;
        *collected = pa_list_append_one(*collected, pa_list_cell(context->heap, conjunct, 0));
        if (found != nullptr) *found = true;
    }
    return 1;
}

int HasOuterJoin(pa_Node *from) {
    if (from == nullptr) return 0;
    switch (from->type) {
    case E_LEFT_JOIN:
    case E_RIGHT_JOIN:
    case E_FULL_JOIN:
    case E_FULL_OUTER_JOIN: return 1;
    case E_FROM_ITEM: return HasOuterJoin(static_cast<pa_FromItem *>(from)->table);
    case E_GROUP: return HasOuterJoin(static_cast<pa_Block *>(from)->input);
    default: break;
    }
    if (pa_node_class(from->type) != PA_CLASS_JOIN) return 0;
    pa_Node *left = static_cast<pa_Block *>(from)->input;
    return HasOuterJoin(left) || (left != nullptr && HasOuterJoin(static_cast<pa_Block *>(left)->next));
}
