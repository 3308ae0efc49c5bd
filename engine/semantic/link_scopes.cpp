// The scope-linking pass and the alias lists it fills.
#include <string.h>

#include <initializer_list>

#include "engine/parser/query_records.h"
#include "engine/request/request_error.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/scope_links.h"
#include "engine/store/heap.h"

namespace {

// Walks a parse tree from the top down, links nodes to the node that encloses them and collects
// aliases in the alias list of their block. LinkScopes does the steps shared by the node classes
// and dispatches on the class; link_block takes over for statements and blocks, and both recurse
// through link. A node's own link has to be in place before its children are visited, because
// alias references and subqueries find their block by climbing those links. Failures travel as a
// pending error, not through the results of the inner calls.
constexpr int ERR_STACK_OR_MEMORY = 244;  // SQLCODE -890

bool is_statement(const pa_Node *n) { return n->type == E_INSERT || n->type == E_UPDATE || n->type == E_DELETE; }
// Relies on the set operation codes being contiguous from E_UNION to E_EXCEPT; a node type
// numbered between them would be taken for a set operation.
bool is_set_operation(const pa_Node *n) { return n->type >= E_UNION && n->type <= E_EXCEPT; }

// Drops the result on purpose of brevity: a failed child leaves its error pending, its siblings
// are still visited, and the outer LinkScopes turns the pending error into 0 at its end.
void link(AnnotationContext *c, pa_Node *node, pa_Node *enclosing) { LinkScopes(c, node, enclosing); }

void link_order_items(AnnotationContext *c, pa_OrderItem *items, pa_Node *enclosing) {
    for (pa_OrderItem *o = items; o != nullptr; o = o->next) link(c, o->expr, enclosing);
}

// An alias reference whose alias has no enclosing node yet: the alias goes
// under the statement or SELECT block that defines it.
void link_alias_of_reference(AnnotationContext *c, pa_ColumnRef *ref) {
    pa_Node *target = ref->target;
    if (target == nullptr || target->type != E_ALIAS || GetEnclosingNode(target) != nullptr) return;
    pa_Alias *alias = static_cast<pa_Alias *>(target);
    // The climb ends at the first statement, SELECT or set operation. A statement takes the alias
    // unconditionally; a SELECT takes it only when it is unnamed or stands in that select list,
    // and a named alias defined further out gets no link here.
    for (pa_Node *up = GetEnclosingNode(ref); up != nullptr; up = GetEnclosingNode(up)) {
        if (is_set_operation(up)) break;
        if (is_statement(up)) {
            AddToAliasList(c, alias, up);
            AddScopeLink(c, alias, up);
            break;
        }
        if (up->type == E_SELECT) {
            if (alias->alias_name == nullptr || ListContains(static_cast<pa_Select *>(up)->select_list, alias)) {
                AddToAliasList(c, alias, up);
                AddScopeLink(c, alias, up);
            }
            break;
        }
    }
    // Runs even when the climb found no block for the alias, so the nodes of its expression can
    // still be climbed as far as the alias.
    link(c, alias->expr, alias);
}

// The expressions resolution attached to a table reference: a computed
// column's expression under its identifier, a column's CHECK condition
// under its constraint node, every other CHECK condition under the
// reference.
void link_table_expressions(AnnotationContext *c, pa_TableName *t) {
    for (pa_List *l = t->computed_columns; l != nullptr; l = l->next) {
        pa_Node *identifier = static_cast<pa_Node *>(l->item);
        if (identifier != nullptr && identifier->type == E_COLUMN)
            link(c, static_cast<pa_ColumnRef *>(identifier)->target, identifier);
    }
    for (pa_ColumnCheck *k = t->column_checks; k != nullptr; k = k->next_check) link(c, k->condition, k);
    for (pa_List *l = t->table_checks; l != nullptr; l = l->next) {
        pa_Node *check = static_cast<pa_Node *>(l->item);
        if (check != nullptr && check->type == E_CHECK_ITEM)
            check = static_cast<pa_CheckItem *>(check)->condition;
        else if (check != nullptr && check->type == E_COLUMN_CHECK)
            check = static_cast<pa_ColumnCheck *>(check)->condition;
        // Wrapper nodes were replaced by their condition above, so the condition hangs directly
        // from the reference. Other node types are linked as they are, and LinkScopes ignores
        // null.
        link(c, check, t);
    }
}

// A SELECT block inside a select-list alias of an outer block is one of the
// outer block's subqueries.
void register_alias_subquery(pa_Select *block) {
    pa_Node *up = GetEnclosingNode(block);
    // A block directly under a statement or SELECT has no alias in between, so there is nothing to
    // register.
    if (up == nullptr || is_statement(up) || up->type == E_SELECT) return;
    bool through_alias = false;
    // For SELECT (SELECT MAX(x) FROM t) AS m FROM u, the climb from the inner block passes the
    // alias m, sets through_alias and stops at the outer SELECT, which becomes the holder.
    for (; up != nullptr; up = GetEnclosingNode(up)) {
        if (is_set_operation(up)) return;
        if (up->type == E_ALIAS) through_alias = true;
        if (is_statement(up) || up->type == E_SELECT) break;
    }
    // A non-null next_subquery shows that the block is already chained. The last block of a chain
    // has a null one, which is why the loop below also compares each entry with the block before
    // appending.
    if (up == nullptr || !through_alias || block->next_subquery != nullptr) return;
    pa_QueryHead *holder = static_cast<pa_QueryHead *>(up);
    pa_Node **tail = &holder->subqueries;
    for (; *tail != nullptr; tail = &static_cast<pa_Block *>(*tail)->next_subquery)
        if (*tail == block) return;
    *tail = block;
    block->enclosing_block = holder;
}

void link_block(AnnotationContext *c, pa_Node *node) {
    pa_Block *b = static_cast<pa_Block *>(node);
    switch (node->type) {
    case E_INSERT: {
        pa_Insert *n = static_cast<pa_Insert *>(node);
        link(c, n->table, node);
        link(c, n->query, node);
        // The values are walked only when the INSERT has subqueries, and they are given no
        // enclosing node, unlike the table and the query.
        if (n->subqueries != nullptr) LinkScopesList(c, n->values, nullptr);
        return;
    }
    case E_UPDATE: {
        pa_Update *n = static_cast<pa_Update *>(node);
        // A FROM clause takes the place of the target table here; the table is linked on its own
        // only without one.
        link(c, n->from != nullptr ? n->from : n->table, node);
        LinkScopesList(c, n->verify_values, node);
        LinkScopesList(c, b->predicates, node);
        for (pa_SetItem *item = pa_set_items(n->set_items); item != nullptr; item = item->next) {
            link(c, item->target, node);
            link(c, item->value, node);
        }
        link_order_items(c, pa_order_items(b->order_by), node);
        return;
    }
    case E_DELETE: {
        pa_Delete *n = static_cast<pa_Delete *>(node);
        link(c, n->from != nullptr ? n->from : n->table, node);
        LinkScopesList(c, b->predicates, node);
        link_order_items(c, pa_order_items(b->order_by), node);
        return;
    }
    case E_WRITETEXT: link(c, static_cast<pa_WriteText *>(node)->table, node); return;
    case E_EXPR_STMT: link(c, static_cast<pa_ExprStmt *>(node)->expr, node); return;
    case E_GROUP: {
        pa_Group *g = static_cast<pa_Group *>(node);
        LinkScopesList(c, b->predicates, node);
        LinkScopesList(c, g->group_list, node);
        LinkScopesList(c, g->aggregate_list, node);
        link(c, b->input, node);
        return;
    }
    case E_TABLE_NAME: {
        pa_TableName *t = static_cast<pa_TableName *>(node);
        // Keeps the counter above the numbers already in the tree. With the counter at 5, a
        // reference numbered 7 moves it to 8, so the pre-increment in AddTableRefToScope hands out
        // 9 next and cannot collide.
        if (t->ref_no >= c->nextTableRefId) c->nextTableRefId = t->ref_no + 1;
        link(c, t->derived_query, node);
        link_table_expressions(c, t);
        return;
    }
    case E_FROM_ITEM:
        LinkScopesList(c, b->predicates, node);
        link(c, static_cast<pa_FromItem *>(node)->table, node);
        return;
    case E_SELECT: {
        pa_Select *s = static_cast<pa_Select *>(node);
        LinkScopesList(c, s->select_list, node);
        for (pa_List *l = s->select_list; l != nullptr; l = l->next) {
            pa_Node *item = static_cast<pa_Node *>(l->item);
            // An alias may already be listed through a reference met while the items were linked;
            // AddToAliasList drops the duplicate.
            if (item != nullptr && item->type == E_ALIAS) AddToAliasList(c, item, node);
        }
        link(c, b->input, node);
        LinkScopesList(c, b->predicates, node);
        link_order_items(c, pa_order_items(b->order_by), node);
        // Depends on the enclosing link that LinkScopes added for this block before it called
        // link_block.
        register_alias_subquery(s);
        return;
    }
    case E_UNION:
    case E_INTERSECT:
    case E_EXCEPT: {
        pa_Node *left = b->input;
        pa_Node *right = sem_next_of(left);
        link(c, left, node);
        link(c, right, node);
        // The arms are linked first, so a nested set operation already carries the flag of its own
        // arms and one pass here moves it up another level. Arms outside the block and join
        // classes, and a null arm, are skipped because only those classes are read as pa_Block.
        for (pa_Node *arm : {left, right}) {
            pa_NodeClass cls = arm != nullptr ? pa_node_class(arm->type) : PA_CLASS_LEAF;
            if ((cls == PA_CLASS_BLOCK || cls == PA_CLASS_JOIN) && (static_cast<pa_Block *>(arm)->block_flags & 0x10))
                b->block_flags |= 0x10;
        }
        return;
    }
    case E_SET_VAR: link(c, static_cast<pa_SetVar *>(node)->expr, node); return;
    default: sem_internal_error(107906, "unknown expression type"); return;
    }
}

}  // namespace

// Appends the alias at most once and keeps the order of arrival. Blocks outside the block and join
// classes have no alias list and are ignored, as is null.
void AddToAliasList(AnnotationContext *context, pa_Node *alias, pa_Node *block) {
    if (alias == nullptr || block == nullptr) return;
    pa_NodeClass cls = pa_node_class(block->type);
    if (cls != PA_CLASS_BLOCK && cls != PA_CLASS_JOIN) return;
    pa_Block *b = static_cast<pa_Block *>(block);
    if (ListContains(b->alias_list, alias)) return;
    b->alias_list = pa_list_append_one(b->alias_list, pa_list_cell(context->heap, alias, 0));
}

pa_Node *EnclosingEstimateOf(pa_Node *node) { return EnclosingEstimate(node); }

// Climbs as long as the next node up is an estimate, a parenthesis or a NOT. For the comparison in
// NOT (a = b) it returns the NOT; below an AND it stops and returns the last node reached, which
// is the argument itself when nothing wraps it.
pa_Node *OutermostTruthWrapper(pa_Node *node) {
    pa_Node *top = node;
    for (pa_Node *up = GetEnclosingNode(top); up != nullptr; up = GetEnclosingNode(top)) {
        if (up->type != E_ESTIMATE && up->type != E_PAREN && up->type != E_NOT) break;
        top = up;
    }
    return top;
}

// Null counts as success, so callers pass optional children unchecked. A result of 0 means that
// some error is pending, which may have been raised before this call.
int LinkScopes(AnnotationContext *context, pa_Node *node, pa_Node *enclosing) {
    if (node == nullptr) return 1;
    // Tested on each visit because the recursion is as deep as the tree. The node is left unlinked
    // when the test fails.
    if (sem_stack_short() || (context->heap != nullptr && heap_usage_over_limit(context->heap))) {
        err_raise(ERR_STACK_OR_MEMORY);
        return 0;
    }
    // An earlier reference may have linked the alias already. Clearing has to come before
    // AddScopeLink, or the link made here would be lost as well.
    if (pa_node_class(node->type) == PA_CLASS_ALIAS) ClearScopeLinks(context, node);
    AddScopeLink(context, node, enclosing);
    switch (pa_node_class(node->type)) {
    case PA_CLASS_LEAF:
        if (node->type == E_ALIAS_REF) link_alias_of_reference(context, static_cast<pa_ColumnRef *>(node));
        break;
    case PA_CLASS_UNARY: link(context, static_cast<pa_Unary *>(node)->operand, node); break;
    case PA_CLASS_ALIAS: link(context, static_cast<pa_Alias *>(node)->expr, node); break;
    case PA_CLASS_BINARY:
        link(context, static_cast<pa_Binary *>(node)->left, node);
        link(context, static_cast<pa_Binary *>(node)->right, node);
        break;
    case PA_CLASS_MEMBER: {
        pa_Member *m = static_cast<pa_Member *>(node);
        link(context, m->target, node);
        link(context, m->object, node);
        link(context, m->member, node);
        break;
    }
    case PA_CLASS_TERNARY: {
        pa_Ternary *t = static_cast<pa_Ternary *>(node);
        link(context, t->first, node);
        link(context, t->second, node);
        link(context, t->third, node);
        break;
    }
    case PA_CLASS_CAST:
        link(context, static_cast<pa_Cast *>(node)->operand, node);
        link(context, static_cast<pa_Cast *>(node)->style, node);
        break;
    case PA_CLASS_CALL: {
        pa_Call *call = static_cast<pa_Call *>(node);
        LinkScopesList(context, call->args, node);
        // The parts of the window hang from the call itself, since the window is never passed on
        // as an enclosing node.
        if (pa_Window *w = call->window) {
            LinkScopesList(context, w->partition_by, node);
            link_order_items(context, w->order_by, node);
            if (w->frame != nullptr) {
                link(context, w->frame->start_offset, node);
                link(context, w->frame->end_offset, node);
            }
        }
        break;
    }
    case PA_CLASS_IN_LIST:
        link(context, static_cast<pa_InList *>(node)->operand, node);
        LinkScopesList(context, static_cast<pa_InList *>(node)->values, node);
        break;
    case PA_CLASS_VIEW_COLUMN: link(context, static_cast<pa_ColumnRef *>(node)->target, node); break;
    case PA_CLASS_BLOCK: link_block(context, node); break;
    case PA_CLASS_JOIN: {
        pa_Join *j = static_cast<pa_Join *>(node);
        LinkScopesList(context, j->on_list, node);
        LinkScopesList(context, j->predicates, node);
        link(context, j->input, node);
        // The second side of a join is the sibling of its input, not a field of the join.
        link(context, sem_next_of(j->input), node);
        break;
    }
    default: sem_internal_error(107907, "unknown expression type"); break;
    }
    return err_pending() ? 0 : 1;
}

// Goes on after an item fails; callers learn of the failure from the pending error.
void LinkScopesList(AnnotationContext *context, pa_List *list, pa_Node *enclosing) {
    for (pa_List *l = list; l != nullptr; l = l->next) LinkScopes(context, static_cast<pa_Node *>(l->item), enclosing);
}
