// Annotation of query expressions: a SELECT block with its clauses, set
// operations and their arms, subqueries and derived tables as nested query
// expressions, and ORDER BY lists.
//
// A SELECT block is annotated in a fixed order: FROM (table references
// resolved, ON conditions annotated), star expansion, the select list
// (aliases checked for repeats), alias-reference depth, the grouping block
// made for an aggregate without GROUP BY, GROUP BY, WHERE, HAVING, then
// ORDER BY and the privilege check. The current block and the table-scope
// bit are saved on entry and put back on every way out.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/parser/query_records.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/node_init.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/tree_copy.h"
#include "utils/etc/collation.h"

namespace {

// A null name matches nothing, not even another null, so unnamed items can never collide or be
// found by name. Without an identifier comparer the comparison falls back to plain
// case-insensitive equality.
bool same_name(const AnnotationContext *c, const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return false;
    if (c->idCompare != nullptr) return c->idCompare->Compare(a, b) == 0;
    return strcasecmp(a, b) == 0;
}

bool is_set_operation(const pa_Node *n) {
    return n != nullptr && (n->type == E_UNION || n->type == E_INTERSECT || n->type == E_EXCEPT);
}

// A star is a column reference without a name. Its qualifier may still be set, so both * and t.*
// pass this test, and callers tell them apart by the qualifier.
bool is_star(const pa_Node *n) {
    return n != nullptr && n->type == E_COLUMN && static_cast<const pa_ColumnRef *>(n)->name == nullptr;
}

// A correlation name hides the table name: for FROM orders o the result is o, and orders is used
// only when no correlation name was given.
const char *ref_name(const pa_TableName *t) { return t->correlation != nullptr ? t->correlation : t->table_name; }

bool keep_as_written(const AnnotationContext *c) { return c->options != nullptr && c->options->keepAsWritten; }

// Removes the cell after `prev` (the head when prev is null) from the list.
void remove_after(pa_List **head, pa_List *prev, pa_List *cell) {
    // The unlinked cell keeps its own next pointer, but callers save what they need from it
    // beforehand because new cells may go in at the same place.
    if (prev == nullptr) *head = cell->next;
    else prev->next = cell->next;
}

// Annotates one SELECT block in place. Failure is reported through the pending request error, not
// a return value, so callers test err_pending(). Up to the ORDER BY step each early return must go
// through finish(), or the enclosing block would carry on with this block as the current one.
void annotate_select(AnnotationContext *c, uint32_t kind, pa_Select *s) {
    pa_Node *saved_block = c->currentBlock;
    // Only the table-scope bit is saved, because it is the only mode bit this routine changes
    // itself. finish() merges it back and leaves the other mode bits as they are at that moment.
    const uint8_t saved_scope = c->mode & SEM_MODE_IN_TABLE_SCOPE;
    s->enclosing_block = saved_block;
    c->mode &= uint8_t(~SEM_MODE_IN_TABLE_SCOPE);
    c->currentBlock = s;
    // Both chains start empty so that annotating a block a second time does not list its
    // references twice. Star expansion below reads table_refs, which is why the FROM step has to
    // come first.
    s->table_refs = nullptr;
    s->subqueries = nullptr;
    // A block that is already grouped keeps its FROM and WHERE one level down, in the E_GROUP
    // node: group->input is the FROM tree, group->predicates the WHERE list, and s->predicates the
    // HAVING list. An ungrouped block holds FROM and WHERE itself.
    const bool grouped_at_entry = (s->group_flags & SEM_GROUP_BLOCK) != 0;
    pa_Group *group = grouped_at_entry && s->input != nullptr && s->input->type == E_GROUP
                          ? static_cast<pa_Group *>(s->input)
                          : nullptr;
    pa_Node *from = group != nullptr ? group->input : s->input;
    pa_List **where = group != nullptr ? &group->predicates : &s->predicates;
    // The aggregate bit doubles as a probe. It is cleared before FROM, so finding it set
    // afterwards means that an ON condition contained an aggregate, which is an error. The value
    // from entry is then put back for the select list to add to.
    const uint8_t agg_at_entry = s->group_flags & SEM_GROUP_AGGREGATE;

    auto finish = [&] {
        c->currentBlock = saved_block;
        c->mode = uint8_t((c->mode & ~SEM_MODE_IN_TABLE_SCOPE) | saved_scope);
    };

    // FROM.
    s->group_flags &= uint8_t(~SEM_GROUP_AGGREGATE);
    if (from != nullptr && !AddJoinConditions(c, from)) {
        finish();
        return;
    }
    if ((s->group_flags & SEM_GROUP_AGGREGATE) != 0) {
        err_raise(SEM_ERR_AGGREGATE_MISPLACED);
        finish();
        return;
    }
    s->group_flags = uint8_t((s->group_flags & ~SEM_GROUP_AGGREGATE) | agg_at_entry);

    // Star expansion.
    const bool flagger = (c->flags & SEM_FLAG_FLAGGER) != 0;
    // With keepAsWritten the stars stay in the list, yet the loop still runs when the flagger is
    // on, because a star outside EXISTS must be reported even if it is not expanded.
    if ((!keep_as_written(c) || flagger) && !err_pending()) {
        pa_List *prev = nullptr;
        for (pa_List *cell = s->select_list; cell != nullptr;) {
            pa_Node *item = static_cast<pa_Node *>(cell->item);
            if (!is_star(item)) {
                prev = cell;
                cell = cell->next;
                continue;
            }
            if (kind != E_EXISTS && flagger) {
                err_raise_with_message(SEM_ERR_FLAGGER, "*", 14684);
                break;
            }
            if (keep_as_written(c)) {
                prev = cell;
                cell = cell->next;
                continue;
            }
            pa_ColumnRef *star = static_cast<pa_ColumnRef *>(item);
            // The successor is saved before the star is unlinked. For SELECT a, t.*, b with t(x,
            // y), prev is the cell of a, the star goes out, x and y go in after a, prev moves to
            // y, and the loop continues at b.
            pa_List *next = cell->next;
            if (star->qualifier != nullptr) {
                pa_TableName *t = FindTableRefByQualifier(c, star->qualifier, star);
                if (t == nullptr) break;
                // A body reference without column names offers nothing to expand from, so its
                // qualifier is reported as unknown instead of the star silently vanishing.
                if ((t->ref_flags & PA_TREF_BODY) != 0 && t->column_names == nullptr) {
                    err_raise1(SEM_ERR_UNKNOWN_QUALIFIER, star->qualifier);
                    break;
                }
                remove_after(&s->select_list, prev, cell);
                pa_List *last = ExpandStarForTable(c, t, prev);
                prev = last != nullptr ? last : prev;
                cell = next;
                continue;
            }
            remove_after(&s->select_list, prev, cell);
            // EXISTS needs no column values, so a star in last place becomes the constant 1. A
            // star with items after it is expanded like in other queries.
            if (kind == E_EXISTS && next == nullptr) {
                SetSelectListToOne(c, s, prev);
                break;
            }
            // Passing prev from one table to the next keeps the columns in table_refs order. A
            // null result means that nothing was inserted, so the insertion point must stay where
            // it was.
            for (pa_List *l = s->table_refs; l != nullptr; l = l->next) {
                pa_List *last = ExpandStarForTable(c, static_cast<pa_TableName *>(l->item), prev);
                if (last != nullptr) prev = last;
            }
            cell = next;
        }
    }
    if (err_pending()) {
        finish();
        return;
    }

    // The select list.
    for (pa_List *l = s->select_list; l != nullptr; l = l->next) {
        pa_Node *item = static_cast<pa_Node *>(l->item);
        if (is_star(item)) continue;
        pa_Node *r = AnnotateExpr(c, item);
        if (r == nullptr) {
            finish();
            return;
        }
        // AnnotateExpr may hand back a different node, which then replaces the item. An alias
        // stays in its cell regardless, since the repeat check and references to the alias need
        // the alias node itself.
        if (r != item && item->type != E_ALIAS) l->item = r;
        if ((c->mode & SEM_MODE_NULL_SUPPLYING) != 0) {
            pa_Node *kept = WrapNullableConstant(c, static_cast<pa_Node *>(l->item), s, false);
            if (kept == nullptr || err_pending()) {
                finish();
                return;
            }
            l->item = kept;
        }
        if (item->type == E_ALIAS) {
            pa_Alias *a = static_cast<pa_Alias *>(item);
            if (a->alias_name != nullptr) {
                // Comparing only with earlier items tests each pair once, when the later one is
                // reached. In SELECT a AS x, b AS y, c AS X the third item raises the error if the
                // comparer ignores case.
                for (pa_List *e = s->select_list; e != l; e = e->next) {
                    pa_Node *earlier = static_cast<pa_Node *>(e->item);
                    if (earlier->type == E_ALIAS &&
                        same_name(c, static_cast<pa_Alias *>(earlier)->alias_name, a->alias_name)) {
                        err_raise1(SEM_ERR_DUPLICATE_ALIAS, a->alias_name);
                        finish();
                        return;
                    }
                }
                // The alias is marked only after its expression has been annotated and its name
                // has passed the repeat check.
                a->declared = 1;
            }
        }
    }
    // This needs a loop of its own after the whole list is annotated, because the walk follows
    // alias references into other items. The counter is reset for each item, as depth is measured
    // per item and not over the list.
    for (pa_List *l = s->select_list; l != nullptr; l = l->next) {
        pa_Node *item = static_cast<pa_Node *>(l->item);
        if (is_star(item)) continue;
        c->aliasDepth = 0;
        if (!CheckAliasRefDepth(c, item)) {
            finish();
            return;
        }
    }

    // An aggregate without GROUP BY: a grouping block takes over FROM and WHERE.
    if ((s->group_flags & SEM_GROUP_AGGREGATE) != 0 && (s->group_flags & SEM_GROUP_BLOCK) == 0) {
        // For SELECT COUNT(*) FROM t WHERE a > 1 the new group node takes t as its input and a > 1
        // as its predicates, and the SELECT is left with the group as input and no predicates. The
        // pointer to the WHERE list must move along, or the WHERE step would look at the emptied
        // list. The variable group stays null, so the GROUP BY step is skipped.
        pa_Group *g = static_cast<pa_Group *>(pa_node_new(c->heap, E_GROUP, s->line));
        InitGroupNode(g);
        g->input = s->input;
        g->predicates = s->predicates;
        g->enclosing_block = s;
        s->predicates = nullptr;
        s->input = g;
        s->group_flags |= SEM_GROUP_BLOCK;
        where = &g->predicates;
    }
    // Cleared again so that the tests after GROUP BY and after WHERE see only aggregates found in
    // those clauses. HAVING is annotated last and has no such test, because aggregates are allowed
    // there.
    s->group_flags &= uint8_t(~SEM_GROUP_AGGREGATE);

    if (group != nullptr) {
        for (pa_List *l = group->group_list; l != nullptr; l = l->next) {
            pa_Node *item = static_cast<pa_Node *>(l->item);
            // The range test relies on the node types from E_CUBE to E_GROUP_LIST being
            // consecutive in the enumeration. These grouping constructs are not expressions and
            // are passed over.
            if (item == nullptr || (item->type >= E_CUBE && item->type <= E_GROUP_LIST)) continue;
            pa_Node *r = AnnotateExpr(c, item);
            if (r == nullptr) {
                finish();
                return;
            }
            if (group->grouping_iter != nullptr) {
                r = WrapNullableConstant(c, r, s, true);
                if (r == nullptr) {
                    finish();
                    return;
                }
            }
            l->item = r;
        }
        if ((s->group_flags & SEM_GROUP_AGGREGATE) != 0) {
            err_raise(SEM_ERR_AGGREGATE_MISPLACED);
            finish();
            return;
        }
    }
    if (!AnnotateExprList(c, *where)) {
        finish();
        return;
    }
    if ((s->group_flags & SEM_GROUP_AGGREGATE) != 0) {
        err_raise(SEM_ERR_AGGREGATE_MISPLACED);
        finish();
        return;
    }
    // When WHERE lives in a group node, s->predicates is the HAVING list. In an ungrouped block
    // both are the same list, and the pointer comparison prevents annotating it twice.
    if (where != &s->predicates && !AnnotateExprList(c, s->predicates)) {
        finish();
        return;
    }
    // State is restored before ORDER BY on purpose: AnnotateOrderBy makes the block current by
    // itself, and the privilege check runs with the enclosing block current again.
    finish();
    if (err_pending()) return;
    AnnotateOrderBy(c, s);
    if (err_pending()) return;
    if ((s->group_flags & (SEM_GROUP_NO_AGG_1 | SEM_GROUP_NO_AGG_2)) == 0) priv_check_statement(c, s, SEM_PRIV_SELECT);
}

// The aggregate call an ORDER BY item is, looked through wrappers, or null.
const pa_Call *aggregate_call(pa_Node *item) {
    // Parentheses and aliases are peeled off in any nesting, so (COUNT(*)) is recognised, while
    // COUNT(*) + 1 is not, since its top node is an operator.
    pa_Node *n = item;
    while (n != nullptr && (n->type == E_PAREN || n->type == E_ALIAS))
        n = n->type == E_PAREN ? static_cast<pa_Unary *>(n)->operand : static_cast<pa_Alias *>(n)->expr;
    if (n != nullptr && (n->type == E_FUNC || n->type == E_USER_FUNC) &&
        (static_cast<pa_Call *>(n)->call_flags & PA_CALL_AGGREGATE) != 0)
        return static_cast<pa_Call *>(n);
    return nullptr;
}

const char *call_name(const pa_Call *call) {
    const pa_Node *n = call->name;
    if (n != nullptr && n->type == E_COLUMN) return static_cast<const pa_ColumnRef *>(n)->name;
    return "";
}

}  // namespace

// Goes down the left inputs to the leftmost arm: for (A UNION B) EXCEPT C the result is A. The
// result is null when the leftmost node is missing or is not a SELECT.
pa_Select *FirstSelectBlock(pa_Node *query) {
    pa_Node *n = query;
    while (is_set_operation(n)) n = static_cast<pa_Block *>(n)->input;
    return n != nullptr && n->type == E_SELECT ? static_cast<pa_Select *>(n) : nullptr;
}

// Dispatches on the kind of query and makes the query's own WITH list current for the duration.
// The stack test comes before anything is changed, so that exit has nothing to restore.
void AnnotateQueryBlock(AnnotationContext *context, uint32_t kind, pa_Node *query) {
    if (query == nullptr) return;
    if (sem_stack_short()) {
        err_raise(SEM_ERR_STACK);
        return;
    }
    pa_List *saved_with = context->withList;
    pa_Block *b = pa_node_class(query->type) == PA_CLASS_BLOCK ? static_cast<pa_Block *>(query) : nullptr;
    if (b != nullptr && b->with_list != nullptr) context->withList = b->with_list;
    if (query->type == E_SELECT) {
        annotate_select(context, kind, static_cast<pa_Select *>(query));
    } else if (is_set_operation(query)) {
        pa_Node *n = query;
        // The right arm of a set operation is the next sibling of its left input. A chain of one
        // operator is walked in a loop, not by recursion, to save stack: for ((A UNION B) UNION C)
        // the arms are annotated in the order C, B, A. A different operator on the left ends the
        // loop and is annotated as a nested query.
        while (is_set_operation(n) && n->type == query->type && !err_pending()) {
            pa_Node *left = static_cast<pa_Block *>(n)->input;
            pa_Node *right = left != nullptr ? static_cast<pa_Block *>(left)->next : nullptr;
            if (right != nullptr) {
                static_cast<pa_Block *>(right)->enclosing_block = context->currentBlock;
                AnnotateQueryBlock(context, query->type, right);
            }
            n = left;
        }
        if (n != nullptr && !err_pending()) AnnotateQueryBlock(context, query->type, n);
        if (!err_pending()) {
            static_cast<pa_Block *>(query)->enclosing_block = context->currentBlock;
            // A width of 0 means that the arms disagree. The value -1, an unexpanded star, is let
            // through because the widths cannot be compared.
            if (SelectListWidth(query) == 0 && !err_pending()) err_raise(SEM_ERR_UNION_WIDTH);
        }
        if (!err_pending()) AnnotateOrderBy(context, query);
    } else {
        err_raise(SEM_ERR_EXPRESSION);
    }
    context->withList = saved_with;
}

// Returns the number of columns, -1 when a star leaves it unknown, and 0 for a mismatch or for
// something that is not a query. Running out of stack also gives -1, with an error raised.
int SelectListWidth(pa_Node *query) {
    if (sem_stack_short()) {
        err_raise(SEM_ERR_STACK);
        return -1;
    }
    if (query == nullptr) return 0;
    if (query->type == E_SELECT) {
        int n = 0;
        for (pa_List *l = static_cast<pa_Select *>(query)->select_list; l != nullptr; l = l->next) {
            if (is_star(static_cast<pa_Node *>(l->item))) return -1;
            n++;
        }
        return n;
    }
    if (!is_set_operation(query)) return 0;
    pa_Node *left = static_cast<pa_Block *>(query)->input;
    pa_Node *right = left != nullptr ? static_cast<pa_Block *>(left)->next : nullptr;
    int a = SelectListWidth(left), b = SelectListWidth(right);
    // The order of these tests matters: a mismatch found deeper down wins over an unknown width.
    // Arms of 3 and 3 give 3, 3 and 2 give 0, and -1 and 3 give -1.
    if (a == 0 || b == 0) return 0;
    if (a == -1 || b == -1) return -1;
    return a == b ? a : 0;
}

// Appends the query to the enclosing statement's subquery chain, keeping the order of arrival, and
// annotates it if asked. Enclosing nodes of other kinds get no chain entry.
void AnnotateSubquery(AnnotationContext *context, uint32_t kind, pa_Node *query, pa_Node *enclosing, bool annotate) {
    if (enclosing != nullptr && pa_node_class(enclosing->type) == PA_CLASS_BLOCK &&
        (enclosing->type == E_SELECT || enclosing->type == E_INSERT || enclosing->type == E_UPDATE ||
         enclosing->type == E_DELETE)) {
        pa_QueryHead *h = static_cast<pa_QueryHead *>(enclosing);
        pa_Node **at = &h->subqueries;
        bool listed = false;
        // A query already in the chain must not be appended again: clearing its next_subquery
        // would cut off the entries behind it. Walking by the address of the link makes an empty
        // chain and the end of a longer one the same case.
        while (*at != nullptr) {
            if (*at == query) {
                listed = true;
                break;
            }
            at = &static_cast<pa_Block *>(*at)->next_subquery;
        }
        if (!listed) {
            static_cast<pa_Block *>(query)->next_subquery = nullptr;
            *at = query;
        }
    }
    if (annotate) AnnotateQueryBlock(context, kind, query);
}

// Without keepOuter the current block is null while the query is annotated, so its enclosing_block
// becomes null and the outer block is not reachable from it that way. The query is still linked
// under the real outer block, which is why that is a separate step with annotate false.
void AnnotateDerivedTable(AnnotationContext *context, pa_Node *query, bool keepOuter) {
    context->derivedDepth++;
    pa_TableName *saved_stack = context->derivedStack;
    pa_Node *saved_block = context->currentBlock;
    if (!keepOuter) context->currentBlock = nullptr;
    AnnotateSubquery(context, E_TABLE_NAME, query, saved_block, false);
    AnnotateQueryBlock(context, E_TABLE_NAME, query);
    context->currentBlock = saved_block;
    context->derivedDepth--;
    context->derivedStack = saved_stack;
}

// Makes the node, or the first arm of a set operation, the current block while the items are
// annotated. Each loop stops at its first failing item, and control still reaches the restore at
// the end.
void AnnotateOrderBy(AnnotationContext *context, pa_Node *node) {
    pa_Block *b = static_cast<pa_Block *>(node);
    if (b->order_by == nullptr) return;
    pa_Node *saved = context->currentBlock;
    context->currentBlock = node;
    if (node->type == E_SELECT) {
        pa_Select *s = static_cast<pa_Select *>(node);
        // The grouping block for an aggregate is made before ORDER BY is looked at, so an
        // aggregate that first appears here comes too late and is refused. SELECT a FROM t ORDER
        // BY COUNT(*) fails with the function's name, and ORDER BY COUNT(*) + 1 with the general
        // error.
        const bool had = (s->group_flags & (SEM_GROUP_BLOCK | SEM_GROUP_AGGREGATE)) != 0;
        for (pa_OrderItem *o = pa_order_items(b->order_by); o != nullptr; o = o->next) {
            pa_Node *r = AnnotateExpr(context, o->expr);
            if (r == nullptr) break;
            o->expr = r;
            if (!had && (s->group_flags & SEM_GROUP_AGGREGATE) != 0) {
                if (const pa_Call *call = aggregate_call(o->expr)) err_raise1(SEM_ERR_ORDER_NAME, call_name(call));
                else err_raise(SEM_ERR_AGGREGATE_MISPLACED);
                break;
            }
        }
    } else if (node->type == E_DELETE) {
        for (pa_OrderItem *o = pa_order_items(b->order_by); o != nullptr; o = o->next) {
            pa_Node *r = AnnotateExpr(context, o->expr);
            if (r == nullptr) break;
            o->expr = r;
        }
    } else if (is_set_operation(node)) {
        // The rows of a set operation have no table behind them, so its ORDER BY accepts only
        // names from the first arm's select list or integer positions.
        pa_Select *first = FirstSelectBlock(node);
        if (first == nullptr) {
            err_raise(SEM_ERR_NO_FIRST_BLOCK);
        } else {
            context->currentBlock = first;
            for (pa_OrderItem *o = pa_order_items(b->order_by); o != nullptr; o = o->next) {
                pa_Node *e = o->expr;
                if (e != nullptr && e->type == E_COLUMN) {
                    pa_ColumnRef *name = static_cast<pa_ColumnRef *>(e);
                    int32_t pos = 1;
                    bool found = false;
                    // The name is bound to a position, the first match winning. For SELECT a, b
                    // FROM t UNION SELECT c, d FROM u ORDER BY b, the reference gets column_no 2
                    // and the domain and size of b.
                    for (pa_List *l = first->select_list; l != nullptr; l = l->next, pos++) {
                        pa_Node *item = static_cast<pa_Node *>(l->item);
                        if (same_name(context, ExprName(context, item), name->name)) {
                            name->column_no = pos;
                            name->set_domain(item->domain());
                            name->size = item->size;
                            found = true;
                            break;
                        }
                    }
                    if (!found) {
                        err_raise1(SEM_ERR_ORDER_NAME, name->name != nullptr ? name->name : "");
                        break;
                    }
                } else if (e != nullptr && e->type == E_INTEGER) {
                    // The literal's value is the position.
                    if (AnnotateExpr(context, e) == nullptr) break;
                } else {
                    err_raise(SEM_ERR_ORDER_ITEM);
                    break;
                }
            }
        }
    } else {
        err_raise(SEM_ERR_ORDER_ITEM);
    }
    context->currentBlock = saved;
}

namespace {

int alias_depth_walk(AnnotationContext *c, pa_Node *n);

int alias_depth_list(AnnotationContext *c, pa_List *l) {
    for (; l != nullptr; l = l->next)
        if (!alias_depth_walk(c, static_cast<pa_Node *>(l->item))) return 0;
    return 1;
}

int alias_depth_orders(AnnotationContext *c, pa_OrderItem *o) {
    for (; o != nullptr; o = o->next)
        if (!alias_depth_walk(c, o->expr)) return 0;
    return 1;
}

// Returns 1 when the expression passes and 0 once an error has been raised, and a 0 ends all the
// callers' walks. Alias references are followed into the expression they stand for; other nodes
// just pass the walk on to their children.
int alias_depth_walk(AnnotationContext *c, pa_Node *n) {
    if (n == nullptr) return 1;
    if (sem_stack_short()) {
        err_raise(SEM_ERR_STACK);
        return 0;
    }
    switch (pa_node_class(n->type)) {
    case PA_CLASS_LEAF:
        if (n->type == E_ALIAS_REF) {
            pa_ColumnRef *r = static_cast<pa_ColumnRef *>(n);
            // Twenty nested references pass and the twenty-first raises the error, which also ends
            // the walk if aliases refer to each other in a circle. The count drops on the way
            // back, so thirty references side by side count as depth one. On failure it is left
            // raised, and the caller's reset takes care of that.
            if (++c->aliasDepth > 20) {
                err_raise1(SEM_ERR_ALIAS_DEPTH, r->name != nullptr ? r->name : "");
                return 0;
            }
            int ok = 1;
            if (r->target != nullptr && r->target->type == E_ALIAS)
                ok = alias_depth_walk(c, static_cast<pa_Alias *>(r->target)->expr);
            c->aliasDepth--;
            return ok;
        }
        return 1;
    case PA_CLASS_UNARY: return alias_depth_walk(c, static_cast<pa_Unary *>(n)->operand);
    case PA_CLASS_BINARY:
        return alias_depth_walk(c, static_cast<pa_Binary *>(n)->left) &&
               alias_depth_walk(c, static_cast<pa_Binary *>(n)->right);
    case PA_CLASS_TERNARY: {
        pa_Ternary *t = static_cast<pa_Ternary *>(n);
        return alias_depth_walk(c, t->first) && alias_depth_walk(c, t->second) && alias_depth_walk(c, t->third);
    }
    case PA_CLASS_IN_LIST:
        return alias_depth_walk(c, static_cast<pa_InList *>(n)->operand) &&
               alias_depth_list(c, static_cast<pa_InList *>(n)->values);
    case PA_CLASS_CAST: return alias_depth_walk(c, static_cast<pa_Cast *>(n)->operand);
    case PA_CLASS_ALIAS: return alias_depth_walk(c, static_cast<pa_Alias *>(n)->expr);
    case PA_CLASS_MEMBER: return alias_depth_walk(c, static_cast<pa_Member *>(n)->object);
    case PA_CLASS_VIEW_COLUMN: return 1;
    case PA_CLASS_CALL: {
        pa_Call *call = static_cast<pa_Call *>(n);
        if (!alias_depth_list(c, call->args)) return 0;
        // A window's partition, order and frame offsets are held apart from the arguments, so
        // references in them have to be walked separately.
        if (const pa_Window *w = call->window) {
            if (!alias_depth_list(c, w->partition_by) || !alias_depth_orders(c, w->order_by)) return 0;
            if (w->frame != nullptr &&
                (!alias_depth_walk(c, w->frame->start_offset) || !alias_depth_walk(c, w->frame->end_offset)))
                return 0;
        }
        return 1;
    }
    case PA_CLASS_JOIN: {
        pa_Join *j = static_cast<pa_Join *>(n);
        if (!alias_depth_list(c, j->on_list) || !alias_depth_walk(c, j->input)) return 0;
        // As with set operations, the right side of a join is the next sibling of its left input.
        return j->input == nullptr || alias_depth_walk(c, static_cast<pa_Block *>(j->input)->next);
    }
    case PA_CLASS_BLOCK: {
        pa_Block *b = static_cast<pa_Block *>(n);
        if (n->type == E_SELECT) {
            pa_Select *s = static_cast<pa_Select *>(n);
            if (!alias_depth_list(c, s->select_list) || !alias_depth_list(c, s->predicates) ||
                !alias_depth_orders(c, pa_order_items(s->order_by)))
                return 0;
            // In a grouped block s->predicates is HAVING, and the WHERE list has to be fetched
            // from the group node.
            if (s->input != nullptr && s->input->type == E_GROUP &&
                !alias_depth_list(c, static_cast<pa_Block *>(s->input)->predicates))
                return 0;
            for (pa_Node *q = s->subqueries; q != nullptr; q = static_cast<pa_Block *>(q)->next_subquery)
                if (!alias_depth_walk(c, q)) return 0;
            return 1;
        }
        if (is_set_operation(n)) {
            pa_Node *left = b->input;
            return alias_depth_walk(c, left) && (left == nullptr || alias_depth_walk(c, static_cast<pa_Block *>(left)->next));
        }
        return 1;
    }
    default: return 1;
    }
}

}  // namespace

// The depth counter is not reset here. The caller sets context->aliasDepth to 0 before each
// expression, otherwise an earlier failure would count against this one.
int CheckAliasRefDepth(AnnotationContext *context, pa_Node *expression) {
    return alias_depth_walk(context, expression);
}

// Inserts one qualified column reference per column behind the cell after, or at the head of the
// list when after is null. The current block must be a SELECT. The new references are unresolved
// until the select list itself is annotated.
pa_List *ExpandStarForTable(AnnotationContext *context, pa_TableName *ref, pa_List *after) {
    pa_Select *s = static_cast<pa_Select *>(context->currentBlock);
    char *qualifier = sem_copy_name(context, ref_name(ref));
    pa_List *last = after;
    auto insert = [&](const char *name) {
        pa_ColumnRef *col = static_cast<pa_ColumnRef *>(pa_node_new(context->heap, E_COLUMN, ref->line));
        col->qualifier = qualifier;
        col->name = sem_copy_name(context, name);
        pa_List *cell = pa_list_cell(context->heap, col, 0);
        if (last == nullptr) {
            cell->next = s->select_list;
            s->select_list = cell;
        } else {
            cell->next = last->next;
            last->next = cell;
        }
        last = cell;
    };
    // References of these kinds, and those with an explicit column list, take their names from
    // column_names and never from a table definition. An empty list inserts nothing.
    if ((ref->ref_flags & (PA_TREF_BODY | PA_TREF_RECURSIVE | PA_TREF_PROCEDURE)) != 0 || ref->column_names != nullptr) {
        for (pa_List *l = ref->column_names; l != nullptr; l = l->next) insert(static_cast<const char *>(l->item));
        // Null tells the caller that nothing was inserted. A missing table definition gives the
        // same result, so the caller relies on err_pending() to recognise a failure.
        return last == after ? nullptr : last;
    }
    TableDef *def = SemTableOf(context, ref);
    if (def == nullptr) return nullptr;
    for (a_column_def *col = def->NextColumn(nullptr); col != nullptr; col = def->NextColumn(col)) insert(col->name());
    return last == after ? nullptr : last;
}

// Inserts the constant and removes nothing; the caller unlinks the star first. EXISTS (SELECT a, *
// FROM t) therefore ends up with the list a, 1.
void SetSelectListToOne(AnnotationContext *context, pa_Select *block, pa_List *position) {
    pa_List *cell = pa_list_cell(context->heap, MakeIntegerLeaf(context, 1), 0);
    if (position == nullptr) {
        cell->next = block->select_list;
        block->select_list = cell;
    } else {
        cell->next = position->next;
        position->next = cell;
    }
}

void SimplifyExistsSelectList(AnnotationContext *context, pa_Select *block) {
    pa_List *l = block->select_list;
    // A list that is already a single integer literal, whatever its value, is left alone, so
    // repeated calls do not allocate new nodes. Any other list, including an empty one, is
    // replaced as a whole.
    if (l != nullptr && l->next == nullptr && static_cast<pa_Node *>(l->item)->type == E_INTEGER) return;
    block->select_list = nullptr;
    SetSelectListToOne(context, block, nullptr);
}
