// The quantified-subquery rewrite: a comparison with ANY or ALL over a
// subquery becomes an EXISTS test over that subquery, with the comparison
// (or its complement, for ALL) added to the subquery's conjuncts. The EXISTS
// form answers only TRUE or FALSE, so the rewrite is made only where the
// comparison cannot be UNKNOWN or where an UNKNOWN answer is used exactly as
// the EXISTS form's answer would be.
#include <string.h>

#include <vector>

#include "engine/parser/query_records.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/rewrite_passes.h"
#include "engine/semantic/scope_links.h"
#include "engine/server/rewrite_settings.h"

namespace {

enum : uint8_t { BLOCK_CORRELATED = 0x10, QUERY_DISTINCT = 0x01, GROUP_CHECK_OPTION_COPY = 0x20 };

bool is_set_operation(const pa_Node *n) { return n->type == E_UNION || n->type == E_INTERSECT || n->type == E_EXCEPT; }

bool is_comparison(uint32_t t) {
    return t == E_EQ || t == E_NE || t == E_GT || t == E_GE || t == E_LE || t == E_LT;
}

uint32_t complement(uint32_t t) {
    switch (t) {
    case E_EQ: return E_NE;
    case E_NE: return E_EQ;
    case E_GT: return E_LE;
    case E_LE: return E_GT;
    case E_GE: return E_LT;
    case E_LT: return E_GE;
    default: return t;
    }
}

// A table reference of the block's scope carries the no-lookup flag.
bool block_has_flagged_ref(pa_Node *block) {
    if (block->type != E_SELECT && block->type != E_INSERT && block->type != E_UPDATE && block->type != E_DELETE)
        return false;
    for (pa_List *l = static_cast<pa_QueryHead *>(block)->table_refs; l != nullptr; l = l->next) {
        const pa_TableName *t = static_cast<const pa_TableName *>(l->item);
        if (t != nullptr && (t->ref_flags & PA_TREF_NO_LOOKUP) != 0) return true;
    }
    return false;
}

bool has_row_limit(const pa_Select *s) {
    // Every SELECT block has a row-limit record; kind 0 is no limit.
    return s->row_limit != nullptr && s->row_limit->kind != 0;
}

// Q may take a comparison into its conjuncts.
bool subquery_qualifies(const pa_Node *q) {
    if (q->type != E_SELECT) return false;
    const pa_Select *s = static_cast<const pa_Select *>(q);
    if ((s->query_flags & QUERY_DISTINCT) != 0 || s->order_by != nullptr) return false;
    if ((s->group_flags & GROUP_CHECK_OPTION_COPY) != 0) return false;
    if (has_row_limit(s) || s->window_list != nullptr) return false;
    // A subquery that is one of several chained after the quantifier is
    // not the quantifier's only operand.
    if (s->next != nullptr) return false;
    return s->select_list != nullptr && s->select_list->item != nullptr;
}

void try_rewrite(AnnotationContext *c, pa_Node *block, pa_Node *q) {
    if (!subquery_qualifies(q)) return;
    pa_Node *a = FirstNonWrapperUpward(GetEnclosingNode(q));
    if (a == nullptr || (a->type != E_ANY && a->type != E_ALL)) return;
    pa_Node *cmp = FirstNonWrapperUpward(GetEnclosingNode(a));
    if (cmp == nullptr || !is_comparison(cmp->type)) return;
    pa_Binary *cb = static_cast<pa_Binary *>(cmp);
    if (cb->left == nullptr) return;
    const bool any = a->type == E_ANY;
    const int may_be_null = ComparisonMayBeNull(c, cmp);
    const int truth = TruthContext(cmp);
    if (err_pending()) return;
    uint32_t new_type;
    if (any) {
        if (may_be_null && truth != 2 && truth != 5) return;
        new_type = cmp->type;
    } else {
        if (may_be_null && truth != 1 && truth != 4) return;
        new_type = complement(cmp->type);
    }
    pa_Select *s = static_cast<pa_Select *>(q);
    const bool correlated = (s->block_flags & BLOCK_CORRELATED) != 0;
    if (!correlated && !(any && cmp->type == E_EQ) && !(!any && cmp->type == E_NE)) return;
    const char *aggregate = nullptr;
    if (ContainsRestrictedCall(c, static_cast<pa_Node *>(s->select_list->item), &aggregate)) return;
    if (err_pending()) return;
    pa_Node *left = UnwrapParseNode(cb->left);
    const bool column = left != nullptr && left->type == E_COLUMN &&
                        (static_cast<pa_ColumnRef *>(left)->ref_flags & PA_REF_UNRESOLVED) == 0;
    if (!column && !IsNonColumnOperand(left)) return;

    RemoveScopeLink(c, q, a);
    RemoveScopeLink(c, cb->left, cmp);
    cmp->type = new_type;
    if (PushComparisonIntoSubquery(c, q, block, cmp, false) == nullptr) return;
    // The subquery now reads the outer operand: it is correlated whatever
    // it was before, so nothing may evaluate it once for every outer row.
    s->block_flags |= BLOCK_CORRELATED;
    if (any) {
        cmp->type = E_EXISTS;
        cb->left = q;
        cb->right = nullptr;
        AddScopeLink(c, q, cmp);
    } else {
        pa_Node *exists = MakeUnaryLinked(c, E_EXISTS, q);
        cmp->type = E_NOT;
        cb->left = exists;
        cb->right = nullptr;
        AddScopeLink(c, exists, cmp);
    }
}

}  // namespace

namespace {

// One block of the node's subquery list: the rewrites inside it first, then
// the block itself. False once an error is pending.
bool rewrite_listed(AnnotationContext *c, pa_Node *node, pa_Node *q) {
    RewriteQuantifiedSubqueries(c, q);
    if (err_pending()) return false;
    try_rewrite(c, node, q);
    return !err_pending();
}

}  // namespace

void RewriteQuantifiedSubqueries(AnnotationContext *c, pa_Node *node) {
    if (node == nullptr || err_pending()) return;
    if (srv_quantified_rewrite_off()) return;
    if (c->options != nullptr && c->options->quantifiedRewrite == 0) return;
    if (sem_stack_short()) {
        err_raise(SEM_ERR_STACK);
        return;
    }
    if (is_set_operation(node)) {
        pa_Node *left = static_cast<pa_Block *>(node)->input;
        if (left == nullptr) return;
        pa_Node *right = sem_next_of(left);
        RewriteQuantifiedSubqueries(c, left);
        RewriteQuantifiedSubqueries(c, right);
        return;
    }
    if (node->type == E_SET_VAR || node->type == E_EXPR_STMT) {
        // These keep no subquery list and no table references: the query
        // blocks right below the expression are the list.
        for (pa_Node *q : ParseTreeQueriesBelow(node))
            if (!rewrite_listed(c, node, q)) return;
        return;
    }
    if (node->type != E_SELECT && node->type != E_INSERT && node->type != E_UPDATE && node->type != E_DELETE) return;
    if (block_has_flagged_ref(node)) return;
    pa_Node *q = static_cast<pa_QueryHead *>(node)->subqueries;
    while (q != nullptr && !err_pending()) {
        pa_Node *next = static_cast<pa_Block *>(q)->next_subquery;
        if (!rewrite_listed(c, node, q)) return;
        q = next;
    }
}
