// The grouped-query rewrite and the nullable-constant placement (see
// grouped_rewrite.h). A grouped SELECT block reads its rows from its
// grouping block (E_GROUP): the grouping block holds the FROM tree, WHERE,
// GROUP BY and the aggregates; the SELECT block the select list, HAVING and
// ORDER BY. After the rewrite every GROUP BY item and every aggregate is an
// unnamed alias of the grouping block (its alias list; the aggregates also
// on its aggregate list), and what the SELECT block computes from them
// reaches them through alias references.
#include <string.h>
#include <strings.h>

#include <initializer_list>

#include "engine/builtins/function_registry.h"
#include "engine/catalog/column_def.h"
#include "engine/parser/parser.h"
#include "engine/parser/publication.h"
#include "engine/parser/query_records.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/equivalence.h"
#include "engine/semantic/grouped_rewrite.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/scope_links.h"
#include "engine/semantic/tree_copy.h"

namespace {

constexpr int ERR_STACK = 244;  // SQLCODE -890

bool is_set_operation(const pa_Node *n) { return n != nullptr && n->type >= E_UNION && n->type <= E_EXCEPT; }

pa_Group *group_of(pa_Node *block) {
    if (block == nullptr || block->type != E_SELECT) return nullptr;
    pa_Node *in = static_cast<pa_Select *>(block)->input;
    return in != nullptr && in->type == E_GROUP ? static_cast<pa_Group *>(in) : nullptr;
}

bool grouping_marker(const pa_Node *n) { return n != nullptr && n->type >= E_CUBE && n->type <= E_GROUP_LIST; }

// A built-in call over the arguments, typed as its first argument.
pa_Call *builtin_call(AnnotationContext *c, const char *name, pa_List *args, int line) {
    pa_Call *call = MakeNamedCall(c, name, line);
    call->args = args;
    if (args != nullptr && args->item != nullptr) {
        const pa_Node *first = static_cast<const pa_Node *>(args->item);
        call->set_domain(first->domain());
        call->size = first->size;
    }
    return call;
}

pa_Alias *new_alias(AnnotationContext *c, pa_Node *expr, const char *name) {
    pa_Alias *a = static_cast<pa_Alias *>(pa_node_new(c->heap, E_ALIAS, expr != nullptr ? expr->line : 0));
    a->expr = expr;
    a->alias_name = name != nullptr ? sem_copy_name(c, name) : nullptr;
    if (expr != nullptr) {
        a->set_domain(expr->domain());
        a->size = expr->size;
    }
    return a;
}

// Takes the reference out of its alias's chain.
void unchain_ref(pa_ColumnRef *ref) {
    if (ref->target == nullptr || ref->target->type != E_ALIAS) return;
    pa_Alias *a = static_cast<pa_Alias *>(ref->target);
    for (pa_ColumnRef **at = &a->first_ref; *at != nullptr; at = &(*at)->next_ref)
        if (*at == ref) {
            *at = ref->next_ref;
            ref->next_ref = nullptr;
            return;
        }
}

// An alias reference to the alias that takes over the scope list of the
// node it replaces.
pa_Node *ref_in_place_of(AnnotationContext *c, pa_Node *alias, pa_List *scope) {
    pa_Node *r = MakeAliasRef(c, alias, false);
    if (r == nullptr) return nullptr;
    r->scope = scope;
    r->set_domain(alias->domain());
    r->size = alias->size;
    return r;
}

int rewrite(AnnotationContext *c, pa_Node **slot);

int rewrite_list(AnnotationContext *c, pa_List *l) {
    for (; l != nullptr; l = l->next)
        if (!rewrite(c, reinterpret_cast<pa_Node **>(&l->item))) return 0;
    return 1;
}

int rewrite_orders(AnnotationContext *c, pa_OrderItem *o) {
    for (; o != nullptr; o = o->next)
        if (!rewrite(c, &o->expr)) return 0;
    return 1;
}

// Step 1 of the SELECT block: the nullable_constant items of a grouped
// block. 0 without an error when a marker has a shape it cannot use.
int settle_nullable_items(AnnotationContext *c, pa_Select *s, pa_Group *g) {
    for (pa_List *l = s->select_list; l != nullptr; l = l->next) {
        pa_Node *item = static_cast<pa_Node *>(l->item);
        pa_Alias *alias = item != nullptr && item->type == E_ALIAS ? static_cast<pa_Alias *>(item) : nullptr;
        pa_Node *call_node = IsCallOf(c, item, "nullable_constant");
        if (call_node == nullptr) continue;
        pa_Call *call = static_cast<pa_Call *>(call_node);
        if (call->args == nullptr || call->args->next == nullptr) continue;
        pa_Node *e = static_cast<pa_Node *>(call->args->item);
        pa_List *marker_cell = call->args->next;
        pa_Node *k = static_cast<pa_Node *>(marker_cell->item);
        bool grouped = false;
        for (pa_List *gl = g->group_list; gl != nullptr && !grouped; gl = gl->next) {
            pa_Node *gi = static_cast<pa_Node *>(gl->item);
            if (gi != nullptr && (ExprEquivalentCtx(c, gi, e, 0) || ExprEquivalentCtx(c, gi, call, 0))) grouped = true;
        }
        if (grouped) {
            call->args->next = nullptr;  // the marker is dropped
            continue;
        }
        bool referenced_below = false;
        if (alias != nullptr)
            for (pa_ColumnRef *r = alias->first_ref; r != nullptr && !referenced_below; r = r->next_ref)
                if (RefersToGroupedBlock(s, r) || IsGroupByItemRef(s, r)) referenced_below = true;
        if (referenced_below) {
            if (g->grouping_iter != nullptr) {
                err_raise1(SEM_ERR_NOT_GROUPED, alias->alias_name != nullptr ? alias->alias_name : "");
                return 0;
            }
            // A marker of its own, grouped: one when the row was not
            // null-extended.
            pa_Cast *one = static_cast<pa_Cast *>(pa_node_new(c->heap, E_CAST, call->line));
            one->operand = MakeIntegerLeaf(c, 1);
            one->data_type = pa_make_datatype(c->heap, c->connection, DOM_TINYINT, -1, 0, nullptr);
            pa_Node *typed_one = AnnotateExpr(c, one);
            if (typed_one == nullptr) return 0;
            pa_Node *annotated = builtin_call(c, "nullable_constant", pa_list_cell(c->heap, typed_one, 0), call->line);
            LinkScopes(c, annotated, g);
            pa_List *cell = pa_list_cell(c->heap, annotated, 0);
            g->group_list = pa_list_append_one(g->group_list, cell);
            pa_Node *moved = MoveIntoGroupingScope(c, reinterpret_cast<pa_Node **>(&cell->item), g, true);
            if (moved == nullptr) return 0;
            pa_List *scope = k->scope;
            k->scope = nullptr;
            pa_Node *r = ref_in_place_of(c, moved, scope);
            if (r == nullptr) return 0;
            marker_cell->item = r;
            continue;
        }
        if (IsCallOf(c, k, "rowid") != nullptr) {
            if (!WrapInMin(c, reinterpret_cast<pa_Node **>(&marker_cell->item), call, s)) return 0;
        } else if (pa_Node *co = IsCallOf(c, k, "coalesce")) {
            for (pa_List *a = static_cast<pa_Call *>(co)->args; a != nullptr; a = a->next)
                if (!WrapInMin(c, reinterpret_cast<pa_Node **>(&a->item), co, s)) return 0;
        } else {
            return 0;
        }
    }
    return 1;
}

int rewrite_select(AnnotationContext *c, pa_Node **slot) {
    pa_Select *s = static_cast<pa_Select *>(*slot);
    if (!rewrite(c, &s->input) || !rewrite_list(c, s->predicates) || !rewrite_list(c, s->select_list) ||
        !rewrite_orders(c, pa_order_items(s->order_by)))
        return 0;
    if (!MoveGroupedAliases(c, slot) || err_pending()) return 0;
    pa_Group *g = group_of(s);
    if (g == nullptr) return 1;
    if (!settle_nullable_items(c, s, g)) return 0;
    for (pa_List *l = g->group_list; l != nullptr; l = l->next) {
        if (grouping_marker(static_cast<pa_Node *>(l->item))) continue;
        if (MoveIntoGroupingScope(c, reinterpret_cast<pa_Node **>(&l->item), g, true) == nullptr) return 0;
    }
    if (!ValidateGroupedExprList(c, s->select_list, g) || !ValidateGroupedExprList(c, s->predicates, g)) return 0;
    for (pa_OrderItem *o = pa_order_items(s->order_by); o != nullptr; o = o->next)
        if (!ValidateGroupedExpr(c, &o->expr, g)) return 0;
    for (pa_List *l = g->aggregate_list; l != nullptr; l = l->next) {
        pa_Node *a = static_cast<pa_Node *>(l->item);
        pa_Node *call = a != nullptr && a->type == E_ALIAS ? static_cast<pa_Alias *>(a)->expr : a;
        if (call != nullptr && AggregateRefInside(call, s, g)) {
            err_raise(SEM_ERR_AGGREGATE_MISPLACED);
            return 0;
        }
    }
    for (pa_List *l = g->aggregate_list; l != nullptr; l = l->next) {
        pa_Node *a = static_cast<pa_Node *>(l->item);
        if (pa_Node *call = IsCallOf(c, a, "grouping"))
            if (!ValidateGroupedExprList(c, static_cast<pa_Call *>(call)->args, g)) return 0;
    }
    return 1;
}

int rewrite_call(AnnotationContext *c, pa_Node **slot) {
    pa_Call *call = static_cast<pa_Call *>(*slot);
    if ((call->call_flags & PA_CALL_AGGREGATE) != 0 && call->owner_block != nullptr &&
        call->owner_block->type == E_SELECT) {
        const int moved = ReplaceByGroupedRef(c, call->owner_block, slot, true);
        if (err_pending()) return 0;
        // An equivalent aggregate was there already: this one is gone.
        if (moved && *slot != nullptr && (*slot)->type == E_ALIAS_REF) {
            pa_Node *t = static_cast<pa_ColumnRef *>(*slot)->target;
            if (t == nullptr || t->type != E_ALIAS || static_cast<pa_Alias *>(t)->expr != call) return 1;
        }
    } else if (pa_Window *w = call->window) {
        if (!rewrite_list(c, w->partition_by) || !rewrite_orders(c, w->order_by)) return 0;
        if (w->frame != nullptr && (!rewrite(c, &w->frame->start_offset) || !rewrite(c, &w->frame->end_offset)))
            return 0;
    }
    return rewrite_list(c, call->args);
}

int rewrite_block(AnnotationContext *c, pa_Node **slot) {
    pa_Node *n = *slot;
    pa_Block *b = static_cast<pa_Block *>(n);
    switch (n->type) {
    case E_INSERT: {
        pa_Insert *i = static_cast<pa_Insert *>(n);
        if (!rewrite(c, &i->table) || !rewrite(c, &i->query)) return 0;
        return i->subqueries == nullptr || rewrite_list(c, i->values);
    }
    case E_UPDATE: {
        pa_Update *u = static_cast<pa_Update *>(n);
        if (!rewrite(c, u->from != nullptr ? &u->from : &u->table)) return 0;
        if (!rewrite_list(c, u->verify_values)) return 0;
        if (pa_PublicationClause *p = static_cast<pa_PublicationClause *>(u->publication))
            for (pa_Node **part : {&p->new_where, &p->new_subscribe_by, &p->old_where, &p->old_subscribe_by})
                if (!rewrite(c, part)) return 0;
        if (!rewrite_list(c, b->predicates)) return 0;
        for (pa_SetItem *i = pa_set_items(u->set_items); i != nullptr; i = i->next)
            if (!rewrite(c, &i->value)) return 0;
        return rewrite_orders(c, pa_order_items(b->order_by));
    }
    case E_DELETE: {
        pa_Delete *d = static_cast<pa_Delete *>(n);
        if (!rewrite(c, d->from != nullptr ? &d->from : &d->table)) return 0;
        return rewrite_list(c, b->predicates) && rewrite_orders(c, pa_order_items(b->order_by));
    }
    case E_GROUP:
        return rewrite_list(c, b->predicates) && rewrite_list(c, static_cast<pa_Group *>(n)->group_list) &&
               rewrite(c, &b->input);
    case E_TABLE_NAME: {
        pa_TableName *t = static_cast<pa_TableName *>(n);
        return rewrite(c, &t->derived_query) && rewrite_list(c, t->attached);
    }
    case E_FROM_ITEM:
        return rewrite_list(c, b->predicates) && rewrite(c, &static_cast<pa_FromItem *>(n)->table);
    case E_SELECT: return rewrite_select(c, slot);
    case E_UNION:
    case E_INTERSECT:
    case E_EXCEPT: {
        if (!MoveGroupedAliases(c, slot)) return 0;
        pa_Node *left = b->input;
        if (!rewrite(c, &b->input)) return 0;
        if (b->input != left) return 0;  // an arm is never replaced
        pa_Node *right = sem_next_of(b->input);
        return rewrite(c, &right);
    }
    case E_SET_VAR: return rewrite(c, &static_cast<pa_SetVar *>(n)->expr);
    case E_EXPR_STMT: return rewrite(c, &static_cast<pa_ExprStmt *>(n)->expr);
    default: sem_internal_error(107910, "unknown expression type"); return 0;
    }
}

int rewrite(AnnotationContext *c, pa_Node **slot) {
    if (sem_stack_short()) {
        err_raise(ERR_STACK);
        return 0;
    }
    pa_Node *n = *slot;
    if (n == nullptr) return 1;
    switch (pa_node_class(n->type)) {
    case PA_CLASS_LEAF:
        if (n->type == E_ALIAS_REF) {
            pa_ColumnRef *r = static_cast<pa_ColumnRef *>(n);
            if (r->name == nullptr && r->target != nullptr && r->target->type == E_ALIAS)
                return rewrite(c, &static_cast<pa_Alias *>(r->target)->expr);
        }
        return 1;
    case PA_CLASS_UNARY: return rewrite(c, &static_cast<pa_Unary *>(n)->operand);
    case PA_CLASS_BINARY:
        return rewrite(c, &static_cast<pa_Binary *>(n)->left) && rewrite(c, &static_cast<pa_Binary *>(n)->right);
    case PA_CLASS_TERNARY: {
        pa_Ternary *t = static_cast<pa_Ternary *>(n);
        return rewrite(c, &t->first) && rewrite(c, &t->second) && rewrite(c, &t->third);
    }
    case PA_CLASS_CAST:
        return rewrite(c, &static_cast<pa_Cast *>(n)->operand) && rewrite(c, &static_cast<pa_Cast *>(n)->style);
    case PA_CLASS_MEMBER: return rewrite(c, &static_cast<pa_Member *>(n)->target);
    case PA_CLASS_IN_LIST:
        return rewrite(c, &static_cast<pa_InList *>(n)->operand) && rewrite_list(c, static_cast<pa_InList *>(n)->values);
    case PA_CLASS_VIEW_COLUMN: {
        pa_ColumnRef *v = static_cast<pa_ColumnRef *>(n);
        if ((v->ref_flags & PA_REF_MATERIALISED) != 0) return 1;
        return rewrite(c, &v->target);
    }
    case PA_CLASS_ALIAS: return rewrite(c, &static_cast<pa_Alias *>(n)->expr);
    case PA_CLASS_CALL: return rewrite_call(c, slot);
    case PA_CLASS_JOIN: {
        pa_Join *j = static_cast<pa_Join *>(n);
        if (!rewrite_list(c, j->on_list) || !rewrite_list(c, j->predicates)) return 0;
        pa_Node *left = j->input;
        if (!rewrite(c, &j->input) || j->input != left) return 0;
        pa_Node *right = sem_next_of(j->input);
        return rewrite(c, &right);
    }
    case PA_CLASS_BLOCK: return rewrite_block(c, slot);
    default: sem_internal_error(107911, "unknown expression type"); return 0;
    }
}

// ValidateGroupedExpr's walk of a FROM tree inside a subquery.
int validate_from(AnnotationContext *c, pa_Node *n, pa_Node *g) {
    if (n == nullptr) return 1;
    switch (n->type) {
    case E_FROM_ITEM:
        return ValidateGroupedExprList(c, static_cast<pa_Block *>(n)->predicates, g) &&
               validate_from(c, static_cast<pa_FromItem *>(n)->table, g);
    case E_TABLE_NAME: {
        pa_Node *q = static_cast<pa_TableName *>(n)->derived_query;
        return q == nullptr || ValidateGroupedExpr(c, &q, g);
    }
    case E_GROUP:
        return ValidateGroupedExprList(c, static_cast<pa_Block *>(n)->predicates, g) &&
               ValidateGroupedExprList(c, static_cast<pa_Group *>(n)->group_list, g) &&
               validate_from(c, static_cast<pa_Block *>(n)->input, g);
    default:
        if (pa_node_class(n->type) == PA_CLASS_JOIN) {
            pa_Join *j = static_cast<pa_Join *>(n);
            return ValidateGroupedExprList(c, j->on_list, g) && ValidateGroupedExprList(c, j->predicates, g) &&
                   validate_from(c, j->input, g) && validate_from(c, sem_next_of(j->input), g);
        }
        return 1;
    }
}

const char *name_of_column(const pa_Node *n) {
    const char *s = n != nullptr ? static_cast<const pa_ColumnRef *>(n)->name : nullptr;
    return s != nullptr ? s : "";
}

// The block a nullable_constant alias's reference reaches the block
// through: true for the select list, ORDER BY and (grouped) GROUP BY.
bool reference_left_alone(pa_Select *s, pa_Node *ref) {
    pa_Node *prev = ref;
    for (pa_Node *up = GetEnclosingNode(ref); up != nullptr; prev = up, up = GetEnclosingNode(up)) {
        if (up == s) {
            if (ListContains(s->select_list, prev)) return true;
            for (pa_OrderItem *o = pa_order_items(s->order_by); o != nullptr; o = o->next)
                if (o->expr == prev) return true;
            return false;
        }
        pa_Group *g = group_of(s);
        if (g != nullptr && up == g) return ListContains(g->group_list, prev);
    }
    return true;  // not below the block at all
}

void place_in_select(AnnotationContext *c, pa_Select *s) {
    for (pa_List *l = s->select_list; l != nullptr; l = l->next) {
        pa_Node *item = static_cast<pa_Node *>(l->item);
        if (item == nullptr || item->type != E_ALIAS) continue;
        pa_Alias *alias = static_cast<pa_Alias *>(item);
        pa_Node *call_node = IsCallOf(c, alias, "nullable_constant");
        if (call_node == nullptr) continue;
        pa_Call *call = static_cast<pa_Call *>(call_node);
        if (call->args == nullptr) continue;
        pa_Alias *plain = nullptr;
        for (pa_ColumnRef **at = &alias->first_ref; *at != nullptr;) {
            pa_ColumnRef *r = *at;
            if (reference_left_alone(s, r)) {
                at = &r->next_ref;
                continue;
            }
            if (plain == nullptr) {
                pa_Node *e = static_cast<pa_Node *>(call->args->item);
                plain = new_alias(c, e, alias->alias_name);
                pa_Group *g = group_of(s);
                AddToAliasList(c, plain, g != nullptr ? static_cast<pa_Node *>(g) : s);
                AddScopeLink(c, plain, call);
                call->args->item = plain;
                MoveScopeLink(c, e, call, plain);
            }
            *at = r->next_ref;
            r->target = plain;
            r->next_ref = plain->first_ref;
            plain->first_ref = r;
        }
    }
}

}  // namespace

// ---- the rewrite's entries ---------------------------------------------------------

int RewriteGroupedQueries(AnnotationContext *context, pa_Node **slot) {
    const int ok = rewrite(context, slot);
    return ok && !err_pending() ? 1 : 0;
}

int RewriteGroupedQueriesList(AnnotationContext *context, pa_List *list) {
    for (pa_List *l = list; l != nullptr; l = l->next)
        if (!RewriteGroupedQueries(context, reinterpret_cast<pa_Node **>(&l->item))) return 0;
    return 1;
}

pa_Node *MoveIntoGroupingScope(AnnotationContext *context, pa_Node **slot, pa_Node *group, bool relink) {
    AnnotationContext *c = context;
    pa_Node *n = *slot;
    if (n == nullptr) return nullptr;
    if (n->type == E_ALIAS && GetEnclosingNode(n) == group) {
        AddToAliasList(c, n, group);
        return n;
    }
    pa_Node *above = GetEnclosingNode(group);
    pa_Alias *via = nullptr;
    pa_ColumnRef *dropped = nullptr;
    while (n->type == E_ALIAS_REF) {
        pa_ColumnRef *r = static_cast<pa_ColumnRef *>(n);
        if (r->target == nullptr || r->target->type != E_ALIAS || GetEnclosingNode(r->target) != above) return nullptr;
        if (dropped == nullptr) dropped = r;
        via = static_cast<pa_Alias *>(r->target);
        n = via->expr;
        if (n == nullptr) return nullptr;
    }
    pa_Alias *a = new_alias(c, n, nullptr);
    AddToAliasList(c, a, group);
    MoveScopeLink(c, n, via != nullptr ? static_cast<pa_Node *>(via) : group, a);
    if (dropped != nullptr) {
        // The reference that stood in the slot is replaced by the alias.
        unchain_ref(dropped);
        RemoveScopeLink(c, dropped, group);
    }
    AddScopeLink(c, a, group);
    *slot = a;
    if (via != nullptr && relink) {
        pa_Node *r = MakeAliasRef(c, a, false);
        if (r == nullptr) return nullptr;
        r->set_domain(a->domain());
        r->size = a->size;
        via->expr = r;
        AddScopeLink(c, r, via);
    }
    return a;
}

int ReplaceByGroupedRef(AnnotationContext *context, pa_Node *block, pa_Node **slot, bool toAggregates) {
    AnnotationContext *c = context;
    pa_Group *g = group_of(block);
    pa_Node *e = *slot;
    if (g == nullptr || e == nullptr) return 0;
    if (GetEnclosingNode(GetEnclosingNode(e)) == g) return 0;
    pa_List *scope = e->scope;
    e->scope = nullptr;
    pa_List **list = toAggregates ? &g->aggregate_list : &g->group_list;
    pa_List *found = FindEquivalentInList(c, *list, e);
    if (found == nullptr) {
        found = pa_list_cell(c->heap, e, 0);
        found->next = *list;
        *list = found;
    }
    pa_Node *alias = MoveIntoGroupingScope(c, reinterpret_cast<pa_Node **>(&found->item), g, false);
    if (alias == nullptr) {
        e->scope = scope;
        return 0;
    }
    pa_Node *r = ref_in_place_of(c, alias, scope);
    if (r == nullptr) return 0;
    *slot = r;
    return 1;
}

int WrapInMin(AnnotationContext *context, pa_Node **slot, pa_Node *owner, pa_Node *block) {
    AnnotationContext *c = context;
    pa_Node *e = *slot;
    if (e == nullptr) return 0;
    ClearScopeLinks(c, e);
    pa_Node *annotated = builtin_call(c, "min", pa_list_cell(c->heap, e, 0), e->line);
    pa_Call *m = static_cast<pa_Call *>(annotated);
    m->call_flags |= PA_CALL_AGGREGATE;
    m->owner_block = block;
    AddScopeLink(c, e, m);
    *slot = m;
    AddScopeLink(c, m, owner);
    return ReplaceByGroupedRef(c, block, slot, true);
}

int MoveGroupedAliases(AnnotationContext *context, pa_Node **slot) {
    AnnotationContext *c = context;
    pa_Node *node = *slot;
    pa_Node *prev = node;
    for (pa_Node *up = GetEnclosingNode(node); up != nullptr; prev = up, up = GetEnclosingNode(up)) {
        if (up->type == E_SELECT || is_set_operation(up)) return 1;
        if (up->type != E_ALIAS) continue;
        pa_Alias *alias = static_cast<pa_Alias *>(up);
        pa_Node *block = GetEnclosingNode(alias);
        pa_Group *g = group_of(block);
        if (g == nullptr || !ListContains(static_cast<pa_Select *>(block)->select_list, alias)) continue;
        if (!IsEvaluatedBelowGrouping(block, node)) continue;
        if (g->grouping_iter != nullptr && FindEquivalentInList(c, g->group_list, alias->expr) == nullptr) {
            err_raise1(SEM_ERR_NOT_GROUPED, alias->alias_name != nullptr ? alias->alias_name : "");
            return 0;
        }
        ReplaceByGroupedRef(c, block, &alias->expr, false);
        if (err_pending()) return 0;
        (void)prev;
    }
    return 1;
}

int ValidateGroupedExpr(AnnotationContext *context, pa_Node **slot, pa_Node *group) {
    AnnotationContext *c = context;
    if (sem_stack_short()) {
        err_raise(ERR_STACK);
        return 0;
    }
    pa_Node *n = *slot;
    if (n == nullptr || n->type == E_ALIAS_REF) return 1;
    pa_Group *g = static_cast<pa_Group *>(group);
    bool shared = false;
    for (pa_List *l = g->group_list; l != nullptr; l = l->next) {
        pa_Node *item = static_cast<pa_Node *>(l->item);
        if (item == nullptr || grouping_marker(item)) continue;
        pa_Node *expr = item->type == E_ALIAS ? static_cast<pa_Alias *>(item)->expr : item;
        pa_Node *bare = SkipParens(expr, nullptr);
        if (n->type == E_ALIAS && bare != nullptr && bare->type == E_ALIAS_REF &&
            static_cast<pa_ColumnRef *>(bare)->target == n && item->type == E_ALIAS) {
            // The alias is grouped: its expression moves into the GROUP BY
            // item and the item's reference takes the expression's place.
            pa_Alias *a = static_cast<pa_Alias *>(n);
            pa_Alias *gi = static_cast<pa_Alias *>(item);
            pa_ColumnRef *r = static_cast<pa_ColumnRef *>(bare);
            unchain_ref(r);
            r->name = nullptr;
            r->target = gi;
            r->next_ref = gi->first_ref;
            gi->first_ref = r;
            pa_Node *old = a->expr;
            ClearScopeLinks(c, r);
            gi->expr = old;
            MoveScopeLink(c, old, a, gi);
            a->expr = r;
            AddScopeLink(c, r, a);
            return 1;
        }
        pa_Node *compare = expr;
        if (IsNullableConstantCall(c->nameCompare, compare) && static_cast<pa_Call *>(compare)->args != nullptr)
            compare = static_cast<pa_Node *>(static_cast<pa_Call *>(compare)->args->item);
        if (n->type != E_ALIAS && ExprEquivalentCtx(c, n, compare, 0)) {
            if (n->scope != nullptr && n->scope->next != nullptr) {
                shared = true;
                break;
            }
            pa_List *scope = n->scope;
            n->scope = nullptr;
            pa_Node *r = ref_in_place_of(c, item, scope);
            if (r == nullptr) return 0;
            *slot = r;
            return 1;
        }
    }
    (void)shared;
    switch (pa_node_class(n->type)) {
    case PA_CLASS_CALL: {
        pa_Call *call = static_cast<pa_Call *>(n);
        if ((call->call_flags & PA_CALL_AGGREGATE) != 0) return 1;
        if (!ValidateGroupedExprList(c, call->args, group)) return 0;
        if (pa_Window *w = call->window) {
            if (!ValidateGroupedExprList(c, w->partition_by, group)) return 0;
            for (pa_OrderItem *o = w->order_by; o != nullptr; o = o->next)
                if (!ValidateGroupedExpr(c, &o->expr, group)) return 0;
            if (w->frame != nullptr && (!ValidateGroupedExpr(c, &w->frame->start_offset, group) ||
                                        !ValidateGroupedExpr(c, &w->frame->end_offset, group)))
                return 0;
        }
        return 1;
    }
    case PA_CLASS_LEAF:
    case PA_CLASS_VIEW_COLUMN:
        if (n->type == E_COLUMN || n->type == E_VIEW_COLUMN) {
            pa_ColumnRef *r = static_cast<pa_ColumnRef *>(n);
            if ((r->ref_flags & PA_REF_UNRESOLVED) != 0 || r->table == nullptr) return 1;
            if (EnclosingQueryBlock(r->table) != EnclosingQueryBlock(group)) return 1;
            err_raise1(SEM_ERR_NOT_GROUPED, name_of_column(r));
            return 0;
        }
        if (n->type == E_IDENT || n->type == E_DATEPART) {
            err_raise(SEM_ERR_NOT_GROUPED);
            return 0;
        }
        return 1;
    case PA_CLASS_MEMBER: {
        pa_Member *m = static_cast<pa_Member *>(n);
        if (m->target == nullptr) return 1;
        return ValidateGroupedExpr(c, &m->target, group);
    }
    case PA_CLASS_ALIAS: return ValidateGroupedExpr(c, &static_cast<pa_Alias *>(n)->expr, group);
    case PA_CLASS_UNARY: return ValidateGroupedExpr(c, &static_cast<pa_Unary *>(n)->operand, group);
    case PA_CLASS_BINARY:
        if (n->type == E_TSEQUAL) {
            err_raise(SEM_ERR_NOT_GROUPED);
            return 0;
        }
        return ValidateGroupedExpr(c, &static_cast<pa_Binary *>(n)->left, group) &&
               ValidateGroupedExpr(c, &static_cast<pa_Binary *>(n)->right, group);
    case PA_CLASS_TERNARY: {
        pa_Ternary *t = static_cast<pa_Ternary *>(n);
        return ValidateGroupedExpr(c, &t->first, group) && ValidateGroupedExpr(c, &t->second, group) &&
               ValidateGroupedExpr(c, &t->third, group);
    }
    case PA_CLASS_CAST:
        return ValidateGroupedExpr(c, &static_cast<pa_Cast *>(n)->operand, group) &&
               ValidateGroupedExpr(c, &static_cast<pa_Cast *>(n)->style, group);
    case PA_CLASS_IN_LIST:
        return ValidateGroupedExpr(c, &static_cast<pa_InList *>(n)->operand, group) &&
               ValidateGroupedExprList(c, static_cast<pa_InList *>(n)->values, group);
    case PA_CLASS_BLOCK:
        if (n->type == E_SELECT) {
            pa_Select *s = static_cast<pa_Select *>(n);
            if (!validate_from(c, s->input, group) || !ValidateGroupedExprList(c, s->predicates, group) ||
                !ValidateGroupedExprList(c, s->select_list, group))
                return 0;
            for (pa_OrderItem *o = pa_order_items(s->order_by); o != nullptr; o = o->next)
                if (!ValidateGroupedExpr(c, &o->expr, group)) return 0;
            return 1;
        }
        if (is_set_operation(n)) {
            pa_Node *left = static_cast<pa_Block *>(n)->input;
            pa_Node *right = sem_next_of(left);
            if (!ValidateGroupedExpr(c, &left, group)) return 0;
            return ValidateGroupedExpr(c, &right, group);
        }
        if (n->type == E_GROUP) return validate_from(c, n, group);
        return 1;
    default: return 1;
    }
}

int ValidateGroupedExprList(AnnotationContext *context, pa_List *list, pa_Node *group) {
    for (pa_List *l = list; l != nullptr; l = l->next)
        if (!ValidateGroupedExpr(context, reinterpret_cast<pa_Node **>(&l->item), group)) return 0;
    return 1;
}

// ---- nullable-constant placement --------------------------------------------------

void PlaceNullableConstantsList(AnnotationContext *context, pa_Node *subqueries) {
    for (pa_Node *q = subqueries; q != nullptr && !err_pending(); q = static_cast<pa_Block *>(q)->next_subquery)
        PlaceNullableConstants(context, q);
}

void PlaceNullableConstants(AnnotationContext *context, pa_Node *node) {
    if (node == nullptr || err_pending()) return;
    if (sem_stack_short()) {
        err_raise(ERR_STACK);
        return;
    }
    switch (node->type) {
    case E_INSERT:
    case E_UPDATE:
    case E_DELETE: {
        pa_QueryHead *h = static_cast<pa_QueryHead *>(node);
        PlaceNullableConstantsList(context, h->subqueries);
        if (node->type == E_INSERT) PlaceNullableConstants(context, static_cast<pa_Insert *>(node)->query);
        return;
    }
    case E_UNION:
    case E_INTERSECT:
    case E_EXCEPT: {
        pa_Node *left = static_cast<pa_Block *>(node)->input;
        PlaceNullableConstants(context, left);
        PlaceNullableConstants(context, sem_next_of(left));
        return;
    }
    case E_SELECT: {
        pa_Select *s = static_cast<pa_Select *>(node);
        PlaceNullableConstantsList(context, s->subqueries);
        if (!err_pending()) place_in_select(context, s);
        return;
    }
    case E_SET_VAR:
    case E_EXPR_STMT: return;
    default: return;
    }
}
