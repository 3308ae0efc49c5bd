// The tree edits the join rewrites share: ANDing predicates together or
// into a predicate list, taking a predicate out of (or putting another in)
// its place, and replacing an input of a join, block or statement by
// another FROM tree. Each keeps the scope links of what it moves right.
#include "engine/parser/parse_nodes.h"
#include "engine/request/request_error.h"
#include "engine/semantic/join_passes.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/scope_links.h"
#include "utils/messages/err_assertion.h"

namespace {

// An E_OR operand of a new E_AND is put in parentheses (the printer
// would otherwise bind it looser than the AND).
pa_Node *parenthesised(AnnotationContext *c, pa_Node *p) {
    // Other predicates come back as they are, so p OR q joined with r becomes (p OR q) AND r,
    // while p joined with r gets no extra node.
    return p != nullptr && p->type == E_OR ? MakeUnaryLinked(c, E_PAREN, p) : p;
}

}  // namespace

// Returns the combined predicate with its scope link on owner, but stores it nowhere; the caller
// puts it in its list or slot. With one operand null the other is returned itself, and with both
// null the result is null.
pa_Node *AndPredicates(AnnotationContext *context, pa_Node *a, pa_Node *b, pa_Node *owner) {
    if (a == nullptr || b == nullptr) {
        pa_Node *alone = a != nullptr ? a : b;
        if (alone == nullptr) return nullptr;
        pa_Node *from = GetEnclosingNode(alone);
        // A lone predicate already linked to owner is left alone; otherwise its old link goes
        // before the new one is added.
        if (from != owner) {
            if (from != nullptr) RemoveScopeLink(context, alone, from);
            AddScopeLink(context, alone, owner);
        }
        return alone;
    }
    // No earlier link of a or b is removed on this path, so a caller whose operand is still linked
    // elsewhere removes that link first, as AndIntoPredicateList does.
    pa_Node *both = MakeBinaryLinked(context, E_AND, parenthesised(context, a), parenthesised(context, b));
    // The new AND takes this word from a as it was passed in, not from the parentheses that may
    // now surround it.
    both->domain_word = a->domain_word;
    AddScopeLink(context, both, owner);
    return both;
}

// The predicate is ANDed into the first item, so the list does not grow: p, q with r becomes p AND
// r, q. The caller must store the returned list, since a null list gets a new cell.
pa_List *AndIntoPredicateList(AnnotationContext *context, pa_List *list, pa_Node *predicate, pa_Node *owner) {
    if (predicate == nullptr) return list;
    if (list == nullptr || list->item == nullptr) {
        // Called only to move the scope link; with one operand null the predicate itself comes
        // back, so the result is not needed.
        AndPredicates(context, predicate, nullptr, owner);
        if (list == nullptr) return pa_list_cell(context->heap, predicate, 0);
        list->item = predicate;
        return list;
    }
    pa_Node *first = static_cast<pa_Node *>(list->item);
    RemoveScopeLink(context, first, owner);
    list->item = AndPredicates(context, first, predicate, owner);
    return list;
}

// A null replacement removes old. Returns 1 when the edit was made and 0 when old is not found
// under parent or the parent's type does not allow it. The loop runs again only when an AND
// disappears and its remaining operand must take its place one level up.
int ReplaceExpr(AnnotationContext *context, pa_Node *parent, pa_Node *old, pa_Node *replacement) {
    for (;;) {
        // Parentheses around old are replaced together with it: with (p) in a WHERE list and r as
        // replacement, the cell ends up holding r, not (r).
        while (parent != nullptr && parent->type == E_PAREN) {
            old = parent;
            parent = GetEnclosingNode(parent);
        }
        if (parent == nullptr) {
            err_assertion_request(107900, "expression cannot be replaced");
            return 0;
        }
        switch (parent->type) {
        case E_AND: {
            pa_Binary *b = static_cast<pa_Binary *>(parent);
            pa_Node *bare = SkipTruthWrappers(old);
            // Both sides are compared without their wrappers, so old matches whether or not it was
            // passed with them.
            const bool left = SkipTruthWrappers(b->left) == bare;
            if (!left && SkipTruthWrappers(b->right) != bare) return 0;
            if (replacement != nullptr) {
                (left ? b->left : b->right) = replacement;
                break;
            }
            // Without a replacement the AND gives way to its other operand.
            RemoveScopeLink(context, left ? b->left : b->right, parent);
            pa_Node *other = left ? b->right : b->left;
            // Removing p from a WHERE item p AND q: the AND becomes old, q the replacement and the
            // SELECT the parent, so the next round puts q in the cell that held the AND. The link
            // from q to the AND is dropped at the end of that round.
            old = parent;
            parent = GetEnclosingNode(parent);
            replacement = other;
            continue;
        }
        case E_OR: err_assertion_request(107902, "attempting to replace OR argument"); return 0;
        case E_NOT:
            if (replacement == nullptr) err_assertion_request(107903, "removing NOT expression");
            static_cast<pa_Unary *>(parent)->operand = replacement;
            break;
        case E_UPDATE:
        case E_DELETE:
        case E_GROUP:
        case E_SELECT: {
            // The WHERE item that holds it; the others stay.
            pa_List **where = &static_cast<pa_Block *>(parent)->predicates;
            // Items are compared by identity, with no wrappers skipped, so old must be the list
            // item itself; the climb through parentheses above makes it the outermost one.
            pa_List *cell = *where;
            while (cell != nullptr && cell->item != old) cell = cell->next;
            if (cell == nullptr) return 0;
            if (replacement != nullptr) cell->item = replacement;
            else *where = ListRemoveCellLinked(context, *where, cell, parent);
            break;
        }
        default: return 0;
        }
        RemoveScopeLink(context, old, parent);
        if (replacement != nullptr) {
            // The replacement may still be linked where it came from, as the surviving operand of
            // a dropped AND is, and that link must go before it gets its new parent.
            pa_Node *from = GetEnclosingNode(replacement);
            if (from != nullptr && from != parent) RemoveScopeLink(context, replacement, from);
            AddScopeLink(context, replacement, parent);
        }
        return 1;
    }
}

// Inputs hang in a chain: a join's left input is its input field and the right one is the left's
// next. Each branch therefore sets both the slot and the replacement's next. When old is not an
// input of parent, 0 is returned before anything changes.
int ReplaceJoinInput(AnnotationContext *context, pa_Node *parent, pa_Node *old, pa_Node *replacement) {
    if (parent == nullptr || old == nullptr || replacement == nullptr) return 0;
    pa_Block *p = static_cast<pa_Block *>(parent);
    switch (parent->type) {
    case E_UPDATE:
    case E_DELETE: {
        pa_Node **from = parent->type == E_UPDATE ? &static_cast<pa_Update *>(parent)->from
                                                  : &static_cast<pa_Delete *>(parent)->from;
        pa_Node **target = parent->type == E_UPDATE ? &static_cast<pa_Update *>(parent)->table
                                                    : &static_cast<pa_Delete *>(parent)->table;
        const bool inFrom = *from == old, isTarget = *target == old;
        if (!inFrom && !isTarget) return 0;
        if (inFrom) *from = replacement;
        else *target = replacement;
        // The statement's input is its FROM tree too.
        if (p->input == old) p->input = replacement;
        // A FROM root has no sibling; a next kept from the replacement's former join would look
        // like a second input.
        static_cast<pa_Block *>(replacement)->next = nullptr;
        break;
    }
    case E_GROUP:
    case E_SELECT:
        if (p->input != old) return 0;
        p->input = replacement;
        static_cast<pa_Block *>(replacement)->next = nullptr;
        break;
    default: {
        if (pa_node_class(parent->type) != PA_CLASS_JOIN || p->input == nullptr) return 0;
        pa_Block *left = static_cast<pa_Block *>(p->input);
        if (p->input == old) {
            pa_Node *sibling = left->next;
            p->input = replacement;
            // For a join of A and B, putting X for A gives X with next B. If B itself replaces A,
            // its next would point to itself and walks would not end, so it becomes null.
            static_cast<pa_Block *>(replacement)->next = sibling != replacement ? sibling : nullptr;
        } else if (left->next == old) {
            left->next = replacement;
            static_cast<pa_Block *>(replacement)->next = nullptr;
        } else {
            return 0;
        }
        break;
    }
    }
    // The detached node must not lead back to its former sibling. If old and replacement are the
    // same node, its next was just set above and has to stay.
    if (old != replacement) static_cast<pa_Block *>(old)->next = nullptr;
    if (pa_node_class(old->type) == PA_CLASS_JOIN) {
        pa_Node *oldLeft = static_cast<pa_Block *>(old)->input;
        // When a join J of A and B gives way to B, A still points to B and is cut off here. When
        // it gives way to A, the next of A is already J's former sibling and must be kept.
        if (oldLeft != nullptr && oldLeft != replacement) static_cast<pa_Block *>(oldLeft)->next = nullptr;
    }
    RemoveScopeLink(context, old, parent);
    pa_Node *from = GetEnclosingNode(replacement);
    if (from != parent) {
        // A replacement that was an input of old is linked to old, so that link is tried first; if
        // there was none, the link to wherever it is enclosed is removed instead.
        if (RemoveScopeLink(context, replacement, old) == 0 && from != nullptr) RemoveScopeLink(context, replacement, from);
        AddScopeLink(context, replacement, parent);
    }
    return 1;
}
