// Expression lists: ordered, doubly linked lists of expression references
// that analysis and optimizer code use to collect expressions without
// duplicates. Nodes live in the heap of the owner given to the list; the
// list never owns its expressions (they are compared by address).
// A list belongs to one worker.
#pragma once

#include <stdint.h>

class dfe_Base;
class a_dfe_row;

enum : uint16_t { EXPRLIST_TAG_PLAIN = 202, EXPRLIST_TAG_LOOSE = 203, EXPRLIST_TAG_VALUED = 204 };
enum : int { EXPRLIST_DUPLICATE = -4, EXPRLIST_NOT_EMPTY = -12 };

struct an_exprlist_node {
    dfe_Base *expression;
    an_exprlist_node *prev, *next;
};
struct an_exprlist_valued_node : an_exprlist_node {
    uint32_t a, b;
};
struct an_exprlist_loose_node : an_exprlist_node {
    uint32_t word;
};

struct an_exprlist {
    uint32_t count = 0;
    an_exprlist_node *first = nullptr, *last = nullptr;
    const void *owner = nullptr;  // the heap the nodes come from
};

void exprlist_clear(an_exprlist *list);
an_exprlist_valued_node *exprlist_append_valued(an_exprlist *list, dfe_Base *e, uint32_t a, uint32_t b);
an_exprlist_node *exprlist_append(an_exprlist *list, dfe_Base *e);
// Before the node, or at the end when none is given.
an_exprlist_node *exprlist_insert_before(an_exprlist *list, an_exprlist_node *before, dfe_Base *e);
// 0, or EXPRLIST_DUPLICATE when a node already refers to the expression.
int exprlist_add_unique(an_exprlist *list, dfe_Base *e);
// Into an empty list, a valued node per node of source (values kept, 0 for
// plain nodes); EXPRLIST_NOT_EMPTY (nothing done) otherwise.
int exprlist_copy(an_exprlist *target, const an_exprlist *source);
// Each expression of source appended in order; EXPRLIST_NOT_EMPTY when the
// target is not empty.
int exprlist_append_list(an_exprlist *target, const an_exprlist *source);
an_exprlist_node *exprlist_find(const an_exprlist *list, const dfe_Base *e);
// The node at position n (0-based); past the end none, with the number of
// nodes walked in *walked.
an_exprlist_node *exprlist_at(const an_exprlist *list, uint32_t n, uint32_t *walked);
an_exprlist_loose_node *exprlist_make_loose(const void *owner, dfe_Base *e);
// Takes the node out (its neighbours and the ends fixed), frees it and
// lowers the count.
void exprlist_unlink(an_exprlist *list, an_exprlist_node *node);
// 1 for an empty list, 0 as soon as an expression is an aggregate that is
// not a window aggregate and whose flag bit 0 (DFE_AGGREGATE_QUALIFIES) is
// clear, else 1.
int exprlist_all_qualify(const an_exprlist *list);
// A new expression row (in the list owner's heap) with the list's
// expressions in order; none when it cannot be made.
a_dfe_row *exprlist_to_row(const an_exprlist *list);
