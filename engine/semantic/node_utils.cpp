// Looking through nodes and making alias references.
#include "engine/semantic/node_utils.h"

#include "engine/builtins/function_registry.h"
#include "engine/request/request_error.h"
#include "engine/semantic/scope_links.h"
#include "engine/semantic/tree_copy.h"
#include "utils/messages/err_assertion.h"

// Each continue restarts the while loop with the inner node, so mixed wrappers peel off in one
// call: a paren around an alias of a column gives the column. Null comes back for null input or
// when an estimate, paren or alias holds a null operand; a member, view column or alias reference
// without a target is itself the answer.
pa_Node *UnwrapParseNode(pa_Node *node) {
    while (node != nullptr) {
        switch (node->type) {
        case E_ESTIMATE: node = static_cast<pa_Binary *>(node)->left; continue;
        case E_PAREN: node = static_cast<pa_Unary *>(node)->operand; continue;
        case E_ALIAS: node = static_cast<pa_Alias *>(node)->expr; continue;
        case E_MEMBER:
            if (static_cast<pa_Member *>(node)->target == nullptr) return node;
            node = static_cast<pa_Member *>(node)->target;
            continue;
        case E_VIEW_COLUMN: {
            pa_ColumnRef *v = static_cast<pa_ColumnRef *>(node);
            if ((v->ref_flags & PA_REF_MATERIALISED) != 0 || v->target == nullptr) return node;
            node = v->target;
            continue;
        }
        case E_ALIAS_REF:
            if (static_cast<pa_ColumnRef *>(node)->target == nullptr) return node;
            node = static_cast<pa_ColumnRef *>(node)->target;
            continue;
        default: return node;
        }
    }
    return node;
}

// Differs from UnwrapParseNode for a wrapper with nothing inside: that wrapper is answered, so the
// result is null only for null input. An alias reference that leads to an E_ALIAS ends the walk
// there.
pa_Node *SkipExprWrappers(pa_Node *node) {
    while (node != nullptr) {
        pa_Node *next = nullptr;
        switch (node->type) {
        case E_ESTIMATE: next = static_cast<pa_Binary *>(node)->left; break;
        case E_PAREN: next = static_cast<pa_Unary *>(node)->operand; break;
        case E_MEMBER: next = static_cast<pa_Member *>(node)->target; break;
        case E_ALIAS_REF: next = static_cast<pa_ColumnRef *>(node)->target; break;
        default: break;
        }
        if (next == nullptr) return node;
        node = next;
    }
    return node;
}

// Leaves *last untouched when node is not an E_PAREN, so a caller that reads it must set it
// beforehand.
pa_Node *SkipParens(pa_Node *node, pa_Node **last) {
    while (node != nullptr && node->type == E_PAREN) {
        if (last != nullptr) *last = node;
        node = static_cast<pa_Unary *>(node)->operand;
    }
    return node;
}

int IsConstantLeaf(pa_Node *node) {
    while (node != nullptr && node->type == E_ALIAS_REF) node = static_cast<pa_ColumnRef *>(node)->target;
    if (node == nullptr) return 1;
    switch (node->type) {
    case E_IDENT:
    case E_DATEPART:
    case E_NUMERIC:
    case E_INTEGER:
    case E_HEX_INTEGER:
    case E_BINARY:
    case E_FLOAT:
    case E_STRING:
    case E_STRING_PIECES:
    case E_CURRENT_USER:
    case E_CURRENT_DATE:
    case E_CURRENT_TIME:
    case E_CURRENT_TIMESTAMP:
    case E_CURRENT_UTC_TIMESTAMP:
    case E_RESERVED109:
    case E_TIMESTAMP_DEFAULT:
    case E_UTC_TIMESTAMP_DEFAULT:
    case E_TRUE:
    case E_FALSE: return 1;
    default: return 0;
    }
}

pa_Node *MakeAliasRef(AnnotationContext *context, pa_Node *node, bool keep) {
    pa_Alias *alias = nullptr;
    if (node != nullptr && node->type == E_ALIAS) alias = static_cast<pa_Alias *>(node);
    else if (node != nullptr && node->type == E_ALIAS_REF) {
        pa_Node *t = static_cast<pa_ColumnRef *>(node)->target;
        if (t != nullptr && t->type == E_ALIAS) alias = static_cast<pa_Alias *>(t);
    }
    if (alias == nullptr) {
        err_assertion(0, 107700, "Unexpected node type in MakeAliasRef");
        err_raise(ERR_FATAL, "Unexpected node type in MakeAliasRef");
        return nullptr;
    }
    // A name node carrying the alias name, turned into a reference to it.
    pa_ColumnRef *ref = static_cast<pa_ColumnRef *>(pa_node_new(context->heap, E_COLUMN, alias->line));
    ref->name = sem_copy_name(context, alias->alias_name);
    // The node is allocated as E_COLUMN and retyped afterwards, so it has a column node's layout,
    // which the casts to pa_ColumnRef for E_ALIAS_REF rely on.
    ref->type = E_ALIAS_REF;
    ref->target = alias;
    // The old head has to be read before it is overwritten: with r1 at the head, the new r2 points
    // to r1 and the alias points to r2.
    ref->next_ref = alias->first_ref;
    alias->first_ref = ref;
    ref->ref_flags = uint8_t(keep ? ref->ref_flags | PA_REF_STAYS_REFERENCE : ref->ref_flags & ~PA_REF_STAYS_REFERENCE);
    return ref;
}

namespace {
bool is_wrapper(const pa_Node *n) { return n->type == E_ESTIMATE || n->type == E_PAREN; }

bool truth_used_here(uint32_t type) {
    switch (type) {
    case E_INSERT:
    case E_UPDATE:
    case E_DELETE:
    case E_SELECT:
    case E_JOIN_COMMA:
    case E_CROSS_JOIN:
    case E_INNER_JOIN:
    case E_LEFT_JOIN:
    case E_RIGHT_JOIN:
    case E_FULL_JOIN:
    case E_FULL_OUTER_JOIN: return true;
    default: return false;
    }
}

// Looks just at the nearest enclosing node that is no wrapper, so a second NOT further out is not
// weighed: NOT NOT (p IS TRUE) still counts as negated.
bool negated_above(pa_Node *node) {
    pa_Node *up = FirstNonWrapperUpward(GetEnclosingNode(node));
    return up != nullptr && up->type == E_NOT;
}
}  // namespace

pa_Node *FirstNonWrapperUpward(pa_Node *node) {
    while (node != nullptr && is_wrapper(node)) node = GetEnclosingNode(node);
    return node;
}

// Climbs outward and counts the NOTs up to the first node that settles the answer. AND, OR and
// other unlisted types are passed over. For p in WHERE NOT (p OR q) the OR is passed, the NOT
// makes the count 1, and the SELECT block answers 1.
int TruthContext(pa_Node *node) {
    int nots = 0;
    for (pa_Node *up = GetEnclosingNode(node); up != nullptr; up = GetEnclosingNode(up)) {
        bool odd = (nots & 1) != 0;
        if (truth_used_here(up->type)) return odd ? 1 : 2;
        switch (up->type) {
        case E_NOT: ++nots; continue;
        // An odd number of NOTs below swaps the two tests: (NOT p) IS FALSE answers 2, just as p
        // IS TRUE does, and 5 instead when a NOT stands directly above the test.
        case E_IS_FALSE:
            if (!odd) return negated_above(up) ? 4 : 1;
            return negated_above(up) ? 5 : 2;
        case E_IS_TRUE:
            if (odd) return negated_above(up) ? 4 : 1;
            return negated_above(up) ? 5 : 2;
        // The count of NOTs below is ignored, because NOT of UNKNOWN is UNKNOWN again.
        case E_IS_UNKNOWN: return negated_above(up) ? 6 : 3;
        case E_IF: return 3;
        default: continue;
        }
    }
    return (nots & 1) != 0 ? 1 : 2;
}

pa_Call *MakeNamedCall(AnnotationContext *c, const char *name, int line) {
    pa_Call *call = static_cast<pa_Call *>(pa_node_new(c->heap, E_FUNC, line));
    pa_ColumnRef *id = static_cast<pa_ColumnRef *>(pa_node_new(c->heap, E_COLUMN, line));
    id->name = sem_copy_name(c, name);
    call->name = id;
    if (const blt_FunctionInfo *info = builtin_describe(name)) {
        call->function_id = info->number;
        call->function_class = info->function_class;
    }
    return call;
}
