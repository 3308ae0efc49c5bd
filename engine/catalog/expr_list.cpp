/*
 * Keeps doubly linked lists of expression pointers whose nodes come from the heap of the list's
 * owner. The insert functions build a node with new_node and hand it to link_before, which alone
 * adds to the chain and the count; exprlist_unlink and exprlist_clear undo that and free nodes,
 * but leave the expressions alone. The heap tag given at allocation records which node type a
 * piece is, and exprlist_copy relies on it before casting.
 */
#include "engine/catalog/expr_list.h"

#include "engine/expr/dfe_base.h"
#include "engine/store/heap.h"

namespace {
// Fills only the fields common to the node types; the caller must set the extra ones (a and b, or
// word) itself.
template <class N>
N *new_node(const void *owner, uint16_t tag, dfe_Base *e) {
    N *n = static_cast<N *>(heap_alloc(owner, tag, sizeof(N)));
    n->expression = e;
    n->prev = n->next = nullptr;
    return n;
}

// A null before appends at the tail. That branch leaves n->next untouched, so it relies on
// new_node having set it to null.
void link_before(an_exprlist *list, an_exprlist_node *before, an_exprlist_node *n) {
    if (!before) {
        n->prev = list->last;
        if (list->last)
            list->last->next = n;
        else
            list->first = n;
        list->last = n;
    } else {
        n->next = before;
        n->prev = before->prev;
        if (before->prev)
            before->prev->next = n;
        else
            list->first = n;
        before->prev = n;
    }
    list->count++;
}
}  // namespace

void exprlist_clear(an_exprlist *list) {
    an_exprlist_node *n = list->first;
    while (n) {
        // The link has to be read before the node holding it is freed.
        an_exprlist_node *next = n->next;
        heap_free(n);
        n = next;
    }
    list->count = 0;
    list->first = list->last = nullptr;
}

an_exprlist_valued_node *exprlist_append_valued(an_exprlist *list, dfe_Base *e, uint32_t a, uint32_t b) {
    auto *n = new_node<an_exprlist_valued_node>(list->owner, EXPRLIST_TAG_VALUED, e);
    n->a = a;
    n->b = b;
    link_before(list, nullptr, n);
    return n;
}

an_exprlist_node *exprlist_append(an_exprlist *list, dfe_Base *e) { return exprlist_insert_before(list, nullptr, e); }

an_exprlist_node *exprlist_insert_before(an_exprlist *list, an_exprlist_node *before, dfe_Base *e) {
    auto *n = new_node<an_exprlist_node>(list->owner, EXPRLIST_TAG_PLAIN, e);
    link_before(list, before, n);
    return n;
}

// Duplicates are judged by pointer, so two equal but separate expressions are both kept.
int exprlist_add_unique(an_exprlist *list, dfe_Base *e) {
    if (exprlist_find(list, e)) return EXPRLIST_DUPLICATE;
    exprlist_append(list, e);
    return 0;
}

// Each copied node is a valued one, whatever its source; nodes without values get 0 and 0. Both
// lists then point at the same expressions.
int exprlist_copy(an_exprlist *target, const an_exprlist *source) {
    if (target->count != 0) return EXPRLIST_NOT_EMPTY;
    for (an_exprlist_node *n = source->first; n; n = n->next) {
        uint32_t a = 0, b = 0;
        if (heap_piece_tag(n) == EXPRLIST_TAG_VALUED) {
            a = static_cast<an_exprlist_valued_node *>(n)->a;
            b = static_cast<an_exprlist_valued_node *>(n)->b;
        }
        exprlist_append_valued(target, n->expression, a, b);
    }
    return 0;
}

// Takes only an empty target, and makes plain nodes, so a and b of valued ones are dropped.
int exprlist_append_list(an_exprlist *target, const an_exprlist *source) {
    if (target->count != 0) return EXPRLIST_NOT_EMPTY;
    for (an_exprlist_node *n = source->first; n; n = n->next) exprlist_insert_before(target, nullptr, n->expression);
    return 0;
}

an_exprlist_node *exprlist_find(const an_exprlist *list, const dfe_Base *e) {
    for (an_exprlist_node *n = list->first; n; n = n->next)
        if (n->expression == e) return n;
    return nullptr;
}

// Position n counts from 0. Past the end the answer is null and walked is the list's length: n = 5
// on three nodes gives 3.
an_exprlist_node *exprlist_at(const an_exprlist *list, uint32_t n, uint32_t *walked) {
    uint32_t i = 0;
    an_exprlist_node *at = list->first;
    while (at && i < n) {
        at = at->next;
        i++;
    }
    if (walked) *walked = i;
    return at;
}

an_exprlist_loose_node *exprlist_make_loose(const void *owner, dfe_Base *e) {
    auto *n = new_node<an_exprlist_loose_node>(owner, EXPRLIST_TAG_LOOSE, e);
    n->word = 0;
    return n;
}

// The node is freed here, so a caller walking the list must fetch its next first.
void exprlist_unlink(an_exprlist *list, an_exprlist_node *node) {
    if (node->prev)
        node->prev->next = node->next;
    else
        list->first = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        list->last = node->prev;
    heap_free(node);
    list->count--;
}

// Null expressions and those that are not non-window aggregates pass, so an empty list answers 1.
int exprlist_all_qualify(const an_exprlist *list) {
    for (const an_exprlist_node *n = list->first; n; n = n->next) {
        const dfe_Base *e = n->expression;
        if (e && e->IsNonWindowAggregate() && !(e->AggregateFlags() & DFE_AGGREGATE_QUALIFIES)) return 0;
    }
    return 1;
}

a_dfe_row *exprlist_to_row(const an_exprlist *list) {
    a_dfe_row *row = a_dfe_row::create(list->owner, list->count);
    if (!row) return nullptr;
    uint32_t i = 0;
    for (const an_exprlist_node *n = list->first; n && i < list->count; n = n->next) row->set_node(i++, n->expression);
    return row;
}
