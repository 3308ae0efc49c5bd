// The scope-list operations.
#include "engine/semantic/scope_links.h"

#include <string.h>

#include "engine/request/request_error.h"
#include "engine/semantic/equivalence.h"
#include "engine/store/heap.h"

namespace {
constexpr int ERR_NAME_TOO_LONG = 567;  // SQLCODE -250
constexpr size_t NAME_LIMIT = 128;
}  // namespace

// The head of the scope list, which is the link added last, since AddScopeLink puts new cells in
// front.
pa_Node *GetEnclosingNode(const pa_Node *node) {
    if (node == nullptr || node->scope == nullptr) return nullptr;
    return static_cast<pa_Node *>(node->scope->item);
}

// The answer tells whether the node had no links before the call, not whether one was added. A
// node already linked to `enclosing` keeps its list as it is.
int AddScopeLink(AnnotationContext *context, pa_Node *node, pa_Node *enclosing) {
    if (node == nullptr) return 1;
    int was_empty = node->scope == nullptr ? 1 : 0;
    if (ListContains(node->scope, enclosing)) return was_empty;
    pa_List *cell = pa_list_cell(context->heap, enclosing, 0);
    cell->next = node->scope;
    node->scope = cell;
    return was_empty;
}

int RemoveScopeLink(AnnotationContext *, pa_Node *node, pa_Node *enclosing) {
    if (node == nullptr || enclosing == nullptr) return 0;
    // Walking by the address of each link lets the head cell be unhooked like any other.
    for (pa_List **at = &node->scope; *at != nullptr; at = &(*at)->next) {
        if ((*at)->item != enclosing) continue;
        pa_List *cell = *at;
        *at = cell->next;
        heap_free(cell);
        return 1;
    }
    return 0;
}

// Removal comes first: were `from` and `to` the same node, adding first would find the link
// present and the removal would then lose it. `to` is linked even when `from` was not found.
int MoveScopeLink(AnnotationContext *context, pa_Node *node, pa_Node *from, pa_Node *to) {
    if (node == nullptr) return 0;
    int removed = RemoveScopeLink(context, node, from);
    AddScopeLink(context, node, to);
    return removed;
}

void ClearScopeLinks(AnnotationContext *, pa_Node *node) {
    if (node == nullptr) return;
    while (node->scope != nullptr) {
        pa_List *cell = node->scope;
        // The head moves on before its cell is freed.
        node->scope = cell->next;
        heap_free(cell);
    }
}

// Also gives null when `after` is no longer linked, so a caller that unlinks nodes while walking
// must fetch the next one first.
pa_Node *NextEnclosingNode(const pa_Node *node, const pa_Node *after) {
    if (after == nullptr) return GetEnclosingNode(node);
    if (node == nullptr) return nullptr;
    for (const pa_List *c = node->scope; c != nullptr; c = c->next)
        if (c->item == after) return c->next != nullptr ? static_cast<pa_Node *>(c->next->item) : nullptr;
    return nullptr;
}

// Joins the cells themselves without copying, so `second` becomes the tail of the result. Passing
// one list as both arguments would close it into a ring.
pa_List *ListConcat(pa_List *first, pa_List *second) {
    if (first == nullptr) return second;
    pa_List *last = first;
    while (last->next != nullptr) last = last->next;
    last->next = second;
    return first;
}

// Compares addresses; ListContainsEquivalent is the search for an equal expression held in another
// node.
int ListContains(const pa_List *list, const void *item) {
    for (; list != nullptr; list = list->next)
        if (list->item == item) return 1;
    return 0;
}

int ListContainsEquivalent(AnnotationContext *context, const pa_List *list, pa_Node *expr) {
    for (; list != nullptr; list = list->next)
        if (ExprEquivalentCtx(context, static_cast<pa_Node *>(list->item), expr, 0)) return 1;
    return 0;
}

int CheckNameLength(AnnotationContext *, const char *text) {
    // The limit is in bytes: 128 pass, 129 raise the error.
    if (text == nullptr || strlen(text) <= NAME_LIMIT) return 1;
    err_raise(ERR_NAME_TOO_LONG, text);
    return 0;
}

// Steps through NOT as well, so the result tells which predicate is inside but not whether it is
// negated.
pa_Node *SkipTruthWrappers(pa_Node *node) {
    while (node != nullptr) {
        if (node->type == E_ESTIMATE) node = static_cast<pa_Binary *>(node)->left;
        else if (node->type == E_PAREN || node->type == E_NOT) node = static_cast<pa_Unary *>(node)->operand;
        else break;
    }
    return node;
}

// Begins above `node`, so a query block passed in gets the block around it, not itself. Follows
// the first scope link at each level.
pa_Node *EnclosingQueryBlock(const pa_Node *node) {
    for (pa_Node *up = GetEnclosingNode(node); up != nullptr; up = GetEnclosingNode(up)) {
        if (up->type == E_INSERT || up->type == E_UPDATE || up->type == E_DELETE || up->type == E_SELECT) return up;
        // Stops a chain of links that leads back to the starting node.
        if (up == node) break;
    }
    return nullptr;
}
