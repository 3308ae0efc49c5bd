// Where aggregates, grouped columns, ORDER BY items and the row-numbering
// calls may stand (see grouped_rewrite.h). The walk runs once over an
// annotated and scope-linked statement, before the grouped-query rewrite.
#include <string.h>
#include <strings.h>

#include <initializer_list>

#include "engine/parser/publication.h"
#include "engine/parser/query_records.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/equivalence.h"
#include "engine/semantic/grouped_rewrite.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/scope_links.h"
#include "utils/etc/collation.h"

namespace {

// Walks an annotated statement and raises an error where an aggregate, a grouped column, an ORDER
// BY item or a NUMBER(*), IDENTITY or ROWID call stands where it may not. The Validate functions
// start the walk with a fresh Walk record; walk dispatches on node class and hands calls to
// check_call, query blocks to walk_block and columns to CheckColumnInGroupedBlock. Enclosing-node
// links, alias reference chains and owner blocks must already be set, because the checks climb
// from a node to learn where it stands. The first failure raises an error and ends the walk, so
// the visiting order decides which error is reported.
constexpr int ERR_STACK = 244;  // SQLCODE -890

// The range test relies on the set operation types being consecutive from E_UNION to E_EXCEPT. A
// type inserted between them would be taken for a set operation here, while walk_block lists its
// three cases by name.
bool is_set_operation(const pa_Node *n) { return n != nullptr && n->type >= E_UNION && n->type <= E_EXCEPT; }
bool is_call(const pa_Node *n) { return n != nullptr && (n->type == E_FUNC || n->type == E_USER_FUNC); }
// Tests the flag set on the call, whereas IsAggregateCall tests the function class. The two can
// disagree, and check_call uses that to single out user aggregates that carry the class but not
// the flag.
bool is_aggregate(const pa_Node *n) {
    return is_call(n) && (static_cast<const pa_Call *>(n)->call_flags & PA_CALL_AGGREGATE) != 0;
}

// A grouped block keeps its grouping node as the input of its SELECT. With that node present, the
// SELECT's own predicates are the HAVING list and the grouping node's predicates are the
// conditions applied before grouping; without it, the SELECT's predicates are the WHERE list.
// Several checks below depend on this split.
pa_Group *group_of(pa_Node *block) {
    if (block == nullptr || block->type != E_SELECT) return nullptr;
    pa_Node *in = static_cast<pa_Select *>(block)->input;
    return in != nullptr && in->type == E_GROUP ? static_cast<pa_Group *>(in) : nullptr;
}

bool grouped_or_aggregates(const pa_Node *block) {
    return block != nullptr && block->type == E_SELECT &&
           (static_cast<const pa_Select *>(block)->group_flags & (SEM_GROUP_BLOCK | SEM_GROUP_AGGREGATE)) != 0;
}

bool is_distinct(const pa_Node *block) {
    return block != nullptr && block->type == E_SELECT && (static_cast<const pa_Select *>(block)->query_flags & 0x01);
}

// Returns null when the call has no name node or the name is not held in a column node, so callers
// test the result before comparing it or putting it in a message.
const char *call_name(const pa_Node *call) {
    const pa_Node *n = static_cast<const pa_Call *>(call)->name;
    if (n != nullptr && n->type == E_COLUMN) return static_cast<const pa_ColumnRef *>(n)->name;
    return nullptr;
}

// Gives an empty string instead of null when there is no name, so the result can go straight into
// an error message. A member access is named after its target.
const char *column_name(const pa_Node *n) {
    if (n == nullptr) return "";
    if (n->type == E_MEMBER) return column_name(static_cast<const pa_Member *>(n)->target);
    if (n->type == E_COLUMN || n->type == E_VIEW_COLUMN || n->type == E_ALIAS_REF) {
        const char *s = static_cast<const pa_ColumnRef *>(n)->name;
        return s != nullptr ? s : "";
    }
    return "";
}

// The node below `ancestor` on the way up from n (n itself when its
// enclosing node is the ancestor); null when the ancestor is not reached.
pa_Node *child_below(pa_Node *n, const pa_Node *ancestor) {
    for (pa_Node *at = n; at != nullptr; at = GetEnclosingNode(at)) {
        pa_Node *up = GetEnclosingNode(at);
        if (up == ancestor) return at;
    }
    return nullptr;
}

// Whether the block is reached climbing from n before another query block.
bool aggregate_between(pa_Node *n, pa_Node *block) {
    // The answer is true when an aggregate call owned by this block encloses n somewhere below the
    // block. An aggregate owned by another block does not count, and the climb goes on past it.
    for (pa_Node *up = GetEnclosingNode(n); up != nullptr && up != block; up = GetEnclosingNode(up))
        if (is_aggregate(up) && static_cast<pa_Call *>(up)->owner_block == block) return true;
    return false;
}

// State carried through one walk. The constructor-less form lets the entry points write Walk
// w{context}, which leaves ownTable null until walk_table_name sets it.
struct Walk {
    AnnotationContext *c;
    // Set while the walk is inside a table reference's own expressions
    // (computed columns, defaults and CHECKs): ROWID of that table is 34.
    pa_TableName *ownTable = nullptr;
};

// Returns 1 to go on and 0 once an error has been raised, and callers pass the 0 up at once. With
// inside_alias set, columns are not checked against the grouping of their block; nested calls and
// blocks are still examined.
int walk(Walk *w, pa_Node **slot, bool inside_alias);

// List items are untyped pointers, so the address of each item is reinterpreted as a node slot to
// fit walk. An empty list passes.
int walk_list(Walk *w, pa_List *l, bool inside_alias) {
    for (; l != nullptr; l = l->next)
        if (!walk(w, reinterpret_cast<pa_Node **>(&l->item), inside_alias)) return 0;
    return 1;
}

// Each item is checked as a sort key before its inside is walked, so an unacceptable key is
// reported ahead of an error nested in it. Window orderings pass check as false, since they are
// not tied to the block's select list.
int walk_orders(Walk *w, pa_Node *block, pa_OrderItem *o, bool inside_alias, bool check) {
    for (; o != nullptr; o = o->next) {
        if (check && !CheckOrderByItem(w->c, block, o->expr)) return 0;
        if (!walk(w, &o->expr, inside_alias)) return 0;
    }
    return 1;
}

// The select-list item of a SELECT block that n stands as whole (through
// an alias that is unnamed or never referenced), with its block and its
// 1-based position; null when n is not a whole item.
pa_Node *whole_select_item(pa_Node *n, pa_Select **block, int32_t *position) {
    pa_Node *item = n;
    pa_Node *up = GetEnclosingNode(n);
    if (up != nullptr && up->type == E_ALIAS) {
        const pa_Alias *a = static_cast<const pa_Alias *>(up);
        // A named alias with a reference means that the value is also read elsewhere, so the item
        // does not count as standing whole. In "select number(*) as n, n + 1" the call is refused
        // for this reason, provided the second n is linked to the alias.
        if (a->alias_name != nullptr && a->first_ref != nullptr) return nullptr;
        item = up;
        up = GetEnclosingNode(up);
    }
    if (up == nullptr || up->type != E_SELECT) return nullptr;
    pa_Select *s = static_cast<pa_Select *>(up);
    int32_t at = 1;
    // Items are compared by address, not by content, so two identical expressions in one list keep
    // their own positions. For the third item the counter goes 1, 2, 3 and 3 is returned.
    for (pa_List *l = s->select_list; l != nullptr; l = l->next, at++)
        if (l->item == item) {
            *block = s;
            *position = at;
            return item;
        }
    return nullptr;
}

// A block whose rows a whole select-list item at the position may number:
// not DISTINCT, not a block that takes no aggregates, the position not an
// ORDER BY ordinal of the block.
bool numbers_its_rows(const pa_Select *s, int32_t position) {
    if ((s->query_flags & 0x01) != 0 || (s->group_flags & SEM_GROUP_NO_AGG_2) != 0) return false;
    // An ordinal that names the numbered item would sort the rows by the numbers being produced.
    // With the call at position 2, "order by 2" gives false, while "order by 1" leaves the block
    // acceptable.
    for (pa_OrderItem *o = pa_order_items(s->order_by); o != nullptr; o = o->next)
        if (o->expr != nullptr && o->expr->type == E_INTEGER &&
            static_cast<pa_IntegerLeaf *>(o->expr)->value == position)
            return false;
    return true;
}

// The numbering at the position of block s reaches the result whole: s is
// the top level (or, for the call's own block, the source of an INSERT), or
// s is the body of a derived table outside the null-supplying side of any
// outer join whose column for the position is read exactly once, as a
// whole select-list item of a block that again passes (outside set
// operations, INSERT, UPDATE and DELETE).
bool numbering_reaches_result(pa_Select *s, int32_t position, bool own, int depth) {
    // Each level of derived table adds one to depth, and nesting beyond 64 is answered with false,
    // which the caller reports as a misplaced call.
    if (depth > 64 || !numbers_its_rows(s, position)) return false;
    pa_Node *above = GetEnclosingNode(s);
    if (above == nullptr) return true;
    // The recursive call passes own as false, so an INSERT is accepted directly above the block
    // that holds the call but not above a block that merely reads the numbers from a derived
    // table.
    if (above->type == E_INSERT) return own;
    if (above->type != E_TABLE_NAME) return false;
    pa_TableName *ref = static_cast<pa_TableName *>(above);
    if (ref->derived_query != s || (ref->ref_flags & PA_TREF_RECURSIVE) != 0) return false;
    pa_Node *holder = GetEnclosingNode(ref);
    // Rows that an outer join supplies with nulls would carry NULL in place of a number, so the
    // numbering would not arrive whole.
    if (holder != nullptr && NullSupplyingJoinAbove(holder, nullptr) != nullptr) return false;
    pa_ColumnRef *use = nullptr;
    // Counts the reads of this one column through the table's reference chain. For "select d.n
    // from (select number(*) as n, a from t) d" the position is 1; one reference has column_no 1,
    // it is a whole item of the outer block, and the test repeats there with position 1. A second
    // read of d.n gives false.
    for (pa_ColumnRef *r = ref->ref_chain; r != nullptr; r = r->next_in_table) {
        if (r->column_no != position) continue;
        if (use != nullptr) return false;
        use = r;
    }
    if (use == nullptr) return true;  // never read: nothing numbers the result wrongly
    pa_Select *outer = nullptr;
    int32_t at = 0;
    if (whole_select_item(use, &outer, &at) == nullptr) return false;
    return numbering_reaches_result(outer, at, false, depth + 1);
}

// A NUMBER(*) or IDENTITY call stands where it may number rows: in an
// UPDATE's SET values, or as a whole select-list item whose numbering
// reaches the result whole.
bool number_call_allowed(pa_Node *call) {
    // In an UPDATE's SET values.
    for (pa_Node *up = GetEnclosingNode(call); up != nullptr; up = GetEnclosingNode(up)) {
        // For "set a = number(*) + 1" the node just below the UPDATE on the way up is the
        // addition, which is that item's value and contains the call, so it is allowed. A call in
        // the WHERE condition leads to no SET value and is refused. A subquery's SELECT is met
        // before the UPDATE and ends this loop, leaving the call to the select-list rule.
        if (up->type == E_UPDATE) {
            for (pa_SetItem *i = pa_set_items(static_cast<pa_Update *>(up)->set_items); i != nullptr; i = i->next)
                if (i->value == call || (i->value != nullptr && ContainsNumberOrIdentity(i->value) &&
                                         child_below(call, up) == i->value))
                    return true;
            return false;
        }
        if (up->type == E_SELECT || up->type == E_DELETE || up->type == E_INSERT) break;
    }
    pa_Select *s = nullptr;
    int32_t position = 0;
    if (whole_select_item(call, &s, &position) == nullptr) return false;
    return numbering_reaches_result(s, position, true, 0);
}

// The tests run in order of precedence: ROWID on the table being defined, flagged aggregates,
// numbering calls, user aggregates, then windows. Whatever branch accepts the call, its arguments
// are walked afterwards, so errors nested in them are still found.
int check_call(Walk *w, pa_Call *call, bool inside_alias) {
    AnnotationContext *c = w->c;
    const char *name = call_name(call);
    if (name != nullptr && strcasecmp(name, "rowid") == 0 && (call->call_flags & PA_CALL_GENERATED_ROWID) == 0 &&
        w->ownTable != nullptr) {
        // The message names the table by its correlation name when it has one, as that is how the
        // statement refers to it.
        const char *t = w->ownTable->correlation != nullptr ? w->ownTable->correlation : w->ownTable->table_name;
        err_raise1(SEM_ERR_ROWID_IN_OWN_TABLE, t != nullptr ? t : "");
        return 0;
    }
    if ((call->call_flags & PA_CALL_AGGREGATE) != 0) {
        if ((call->call_flags & PA_CALL_OUTER_AGGREGATE) != 0) {
            // Finds the block in which the aggregate is written, as opposed to the outer block
            // that owns it. That block must be marked as holding an outer aggregate, otherwise the
            // call is reported as misplaced.
            pa_Node *s = call;
            while (s != nullptr && s->type != E_SELECT) s = GetEnclosingNode(s);
            if (s == nullptr || (static_cast<pa_Select *>(s)->group_flags & SEM_GROUP_OUTER_AGG) == 0) {
                err_raise(SEM_ERR_AGGREGATE_MISPLACED);
                return 0;
            }
            bool through = false;
            pa_Node *e = GetEnclosingNode(s);
            while (e != nullptr && e->type != E_SELECT) e = GetEnclosingNode(e);
            // An aggregate belonging to an outer block is accepted when the subquery holding it
            // lies in a HAVING list, or in a select-list item of the block directly around it.
            // Elsewhere, for instance when the subquery stands in a WHERE condition, it is
            // reported as too far from its block.
            const bool in_item = e != nullptr && static_cast<pa_Select *>(s)->enclosing_block == e &&
                                 SelectItemPosition(e, s, &through) != 0;
            if (!InHavingList(nullptr, s) && !in_item) {
                err_raise1(SEM_ERR_AGGREGATE_TOO_FAR, name != nullptr ? name : "");
                return 0;
            }
        }
        return walk_list(w, call->args, inside_alias);
    }
    if (IsNumberOrIdentityCall(call)) {
        if (!number_call_allowed(call)) {
            err_raise(SEM_ERR_NUMBER_MISPLACED);
            return 0;
        }
    } else if (call->type == E_USER_FUNC && IsAggregateCall(c, call)) {
        // A user aggregate where none may stand (a built-in aggregate with
        // a window is a window function: its alias may be read anywhere).
        pa_Node *block = EnclosingQueryBlock(call);
        bool through = false;
        // Two cases are refused: the block is marked as taking no aggregates, or the call lies in
        // a select-list item below a named alias that is referenced. SelectItemPosition sets
        // through only when it finds an item, so it is tested after the position.
        if ((block != nullptr && block->type == E_SELECT &&
             (static_cast<pa_Select *>(block)->group_flags & SEM_GROUP_NO_AGG_2) != 0) ||
            (block != nullptr && SelectItemPosition(block, call, &through) != 0 && through)) {
            err_raise1(SEM_ERR_AGGREGATE_IN_FRAGMENT, name != nullptr ? name : "");
            return 0;
        }
    } else if (const pa_Window *win = call->window) {
        // The null block and the false check flag make walk_orders visit the window's sort
        // expressions without applying the ORDER BY rules of a query.
        if (!walk_list(w, win->partition_by, inside_alias) ||
            !walk_orders(w, nullptr, win->order_by, inside_alias, false))
            return 0;
        if (win->frame != nullptr && (!walk(w, &win->frame->start_offset, inside_alias) ||
                                      !walk(w, &win->frame->end_offset, inside_alias)))
            return 0;
    }
    return walk_list(w, call->args, inside_alias);
}

int walk_table_name(Walk *w, pa_TableName *t, bool inside_alias) {
    // The derived query is walked before ownTable changes. A ROWID call inside it is therefore
    // judged against the table that was current outside, not against this reference.
    if (!walk(w, &t->derived_query, inside_alias)) return 0;
    // Saved and restored because a CHECK or computed column can contain a subquery with table
    // references of its own. The loops below stop on ok instead of returning, so the restore also
    // happens after a failure.
    pa_TableName *saved = w->ownTable;
    w->ownTable = t;
    int ok = 1;
    for (pa_List *l = t->computed_columns; ok && l != nullptr; l = l->next) {
        pa_Node *id = static_cast<pa_Node *>(l->item);
        // A computed column is listed as a column node with its expression hanging from target.
        // The expression is walked with inside_alias true because it belongs to the table and not
        // to the grouping of the query that reads it.
        if (id != nullptr && id->type == E_COLUMN) ok = walk(w, &static_cast<pa_ColumnRef *>(id)->target, true);
    }
    for (pa_ColumnCheck *k = t->column_checks; ok && k != nullptr; k = k->next_check)
        ok = walk(w, &k->condition, true);
    for (pa_List *l = t->table_checks; ok && l != nullptr; l = l->next) {
        pa_Node *check = static_cast<pa_Node *>(l->item);
        if (check != nullptr && check->type == E_CHECK_ITEM) ok = walk(w, &static_cast<pa_CheckItem *>(check)->condition, true);
        else if (check != nullptr && check->type == E_COLUMN_CHECK)
            ok = walk(w, &static_cast<pa_ColumnCheck *>(check)->condition, true);
    }
    // The publications' SUBSCRIBE BY and WHERE conditions.
    for (SemPublicationCondition *p = static_cast<SemPublicationCondition *>(t->publication_conditions);
         ok && p != nullptr; p = p->next)
        ok = walk(w, &p->subscribe_by, true) && walk(w, &p->where, true);
    w->ownTable = saved;
    return ok;
}

int walk_block(Walk *w, pa_Node *n, bool inside_alias) {
    pa_Block *b = static_cast<pa_Block *>(n);
    switch (n->type) {
    // The table and source query are walked first, and the value list only when the INSERT has
    // subqueries recorded.
    case E_INSERT: {
        pa_Insert *i = static_cast<pa_Insert *>(n);
        if (!walk(w, &i->table, inside_alias) || !walk(w, &i->query, inside_alias)) return 0;
        return i->subqueries == nullptr || walk_list(w, i->values, inside_alias);
    }
    case E_UPDATE: {
        pa_Update *u = static_cast<pa_Update *>(n);
        // When a FROM clause is present it is walked in place of the target table; the target is
        // walked by itself only without one.
        if (!walk(w, u->from != nullptr ? &u->from : &u->table, inside_alias)) return 0;
        if (!walk_list(w, u->verify_values, inside_alias)) return 0;
        if (pa_PublicationClause *p = static_cast<pa_PublicationClause *>(u->publication))
            for (pa_Node **part : {&p->new_where, &p->new_subscribe_by, &p->old_where, &p->old_subscribe_by})
                if (!walk(w, part, inside_alias)) return 0;
        if (!walk_list(w, b->predicates, inside_alias)) return 0;
        for (pa_SetItem *i = pa_set_items(u->set_items); i != nullptr; i = i->next)
            if (!walk(w, &i->value, inside_alias)) return 0;
        return walk_orders(w, n, pa_order_items(b->order_by), inside_alias, true);
    }
    case E_DELETE: {
        pa_Delete *d = static_cast<pa_Delete *>(n);
        if (!walk(w, d->from != nullptr ? &d->from : &d->table, inside_alias)) return 0;
        if (!walk_list(w, b->predicates, inside_alias)) return 0;
        return walk_orders(w, n, pa_order_items(b->order_by), inside_alias, true);
    }
    // The conditions applied before grouping and the grouping expressions are walked ahead of the
    // input below them, so their errors are reported before those of the input.
    case E_GROUP:
        return walk_list(w, b->predicates, inside_alias) &&
               walk_list(w, static_cast<pa_Group *>(n)->group_list, inside_alias) &&
               walk(w, &b->input, inside_alias);
    case E_FROM_ITEM:
        return walk_list(w, b->predicates, inside_alias) && walk(w, &static_cast<pa_FromItem *>(n)->table, inside_alias);
    case E_TABLE_NAME: return walk_table_name(w, static_cast<pa_TableName *>(n), inside_alias);
    // The input goes first, then the predicates, the select list and the ORDER BY items. An error
    // inside a derived table is therefore raised before one in the block that reads it.
    case E_SELECT: {
        pa_Select *s = static_cast<pa_Select *>(n);
        if (!walk(w, &s->input, inside_alias) || !walk_list(w, s->predicates, inside_alias) ||
            !walk_list(w, s->select_list, inside_alias))
            return 0;
        return walk_orders(w, n, pa_order_items(b->order_by), inside_alias, true);
    }
    case E_UNION:
    case E_INTERSECT:
    case E_EXCEPT: {
        // The sort items of a set operation are checked but not walked. Those that pass are
        // integers, host variables, typed literals or columns, which have nothing below them that
        // needs a visit.
        for (pa_OrderItem *o = pa_order_items(b->order_by); o != nullptr; o = o->next)
            if (!CheckOrderByItem(w->c, n, o->expr)) return 0;
        // The right operand is reached through the left one, so it is copied to a local variable
        // whose address can serve as the slot for walk.
        pa_Node *right = sem_next_of(b->input);
        if (!walk(w, &b->input, inside_alias)) return 0;
        return walk(w, &right, inside_alias);
    }
    case E_SET_VAR: return walk(w, &static_cast<pa_SetVar *>(n)->expr, inside_alias);
    case E_EXPR_STMT: return walk(w, &static_cast<pa_ExprStmt *>(n)->expr, inside_alias);
    default: sem_internal_error(107908, "unknown expression type"); return 0;
    }
}

int walk(Walk *w, pa_Node **slot, bool inside_alias) {
    // The walk recurses with the depth of the expression, so a long chain of operators could
    // exhaust the stack. The test stands before any node is read and turns that into an ordinary
    // error.
    if (sem_stack_short()) {
        err_raise(ERR_STACK);
        return 0;
    }
    pa_Node *n = *slot;
    if (n == nullptr) return 1;
    switch (pa_node_class(n->type)) {
    case PA_CLASS_LEAF: {
        if (n->type == E_COLUMN) {
            pa_ColumnRef *r = static_cast<pa_ColumnRef *>(n);
            // Unresolved columns, columns without a table and columns marked as aggregate
            // arguments are exempt from the grouping rule, as is everything walked with
            // inside_alias set.
            if ((r->ref_flags & PA_REF_UNRESOLVED) == 0 && r->table != nullptr && !inside_alias &&
                (r->ref_flags & PA_REF_AGGREGATE_ARG) == 0)
                return CheckColumnInGroupedBlock(w->c, r);
            return 1;
        }
        if (n->type == E_ALIAS_REF) {
            pa_ColumnRef *r = static_cast<pa_ColumnRef *>(n);
            // A nameless reference whose target is an alias is followed into the aliased
            // expression. Passing true stops the columns there from being tested for grouping from
            // this second place.
            if (r->name == nullptr && r->target != nullptr && r->target->type == E_ALIAS)
                return walk(w, &static_cast<pa_Alias *>(r->target)->expr, true);
        }
        return 1;
    }
    case PA_CLASS_UNARY: return walk(w, &static_cast<pa_Unary *>(n)->operand, inside_alias);
    case PA_CLASS_BINARY:
        return walk(w, &static_cast<pa_Binary *>(n)->left, inside_alias) &&
               walk(w, &static_cast<pa_Binary *>(n)->right, inside_alias);
    case PA_CLASS_TERNARY: {
        pa_Ternary *t = static_cast<pa_Ternary *>(n);
        return walk(w, &t->first, inside_alias) && walk(w, &t->second, inside_alias) && walk(w, &t->third, inside_alias);
    }
    case PA_CLASS_CAST:
        return walk(w, &static_cast<pa_Cast *>(n)->operand, inside_alias) &&
               walk(w, &static_cast<pa_Cast *>(n)->style, inside_alias);
    case PA_CLASS_MEMBER: return walk(w, &static_cast<pa_Member *>(n)->target, inside_alias);
    case PA_CLASS_IN_LIST:
        return walk(w, &static_cast<pa_InList *>(n)->operand, inside_alias) &&
               walk_list(w, static_cast<pa_InList *>(n)->values, inside_alias);
    case PA_CLASS_ALIAS: return walk(w, &static_cast<pa_Alias *>(n)->expr, inside_alias);
    case PA_CLASS_CALL: return check_call(w, static_cast<pa_Call *>(n), inside_alias);
    case PA_CLASS_JOIN: {
        pa_Join *j = static_cast<pa_Join *>(n);
        if (!walk_list(w, j->on_list, inside_alias) || !walk_list(w, j->predicates, inside_alias)) return 0;
        pa_Node *right = sem_next_of(j->input);
        return walk(w, &j->input, inside_alias) && walk(w, &right, inside_alias);
    }
    case PA_CLASS_BLOCK: return walk_block(w, n, inside_alias);
    case PA_CLASS_VIEW_COLUMN: {
        pa_ColumnRef *r = static_cast<pa_ColumnRef *>(n);
        if (r->table != nullptr && !inside_alias && (r->ref_flags & PA_REF_AGGREGATE_ARG) == 0 &&
            (r->ref_flags & PA_REF_UNRESOLVED) == 0)
            return CheckColumnInGroupedBlock(w->c, r);
        return 1;
    }
    default: sem_internal_error(107909, "unknown expression type"); return 0;
    }
}

// Lists the node classes that MatchesGroupingItem may climb through while it is still inside one
// expression. Blocks, joins and plain leaves end the climb; an alias reference is the one leaf
// that counts.
bool expression_class(const pa_Node *n) {
    switch (pa_node_class(n->type)) {
    case PA_CLASS_UNARY:
    case PA_CLASS_BINARY:
    case PA_CLASS_TERNARY:
    case PA_CLASS_CALL:
    case PA_CLASS_CAST:
    case PA_CLASS_ALIAS:
    case PA_CLASS_MEMBER:
    case PA_CLASS_IN_LIST: return true;
    case PA_CLASS_LEAF: return n->type == E_ALIAS_REF;
    default: return false;
    }
}

// Looks for a NUMBER(*) or IDENTITY call in the value that an expression stands for, not just in
// its own text, by following alias references and derived-table columns to their source. Those
// links leave the tree, so depth bounds the search; past 200 levels the answer is false.
bool contains_number(pa_Node *n, int depth) {
    if (n == nullptr || depth > 200) return false;
    switch (pa_node_class(n->type)) {
    case PA_CLASS_LEAF:
        if (n->type == E_ALIAS_REF) {
            pa_Node *t = static_cast<pa_ColumnRef *>(n)->target;
            return t != nullptr && contains_number(t, depth + 1);
        }
        if (n->type == E_COLUMN) {
            // A bound column of a derived table: the item it stands for.
            pa_ColumnRef *r = static_cast<pa_ColumnRef *>(n);
            if (r->table != nullptr && r->table->type == E_TABLE_NAME) {
                pa_Node *q = static_cast<pa_TableName *>(r->table)->derived_query;
                if (q != nullptr && q->type == E_SELECT) {
                    int32_t i = 1;
                    // The column number is the 1-based position in the derived table's select
                    // list. For column_no 2 the second item is searched, so a sort by d.n is
                    // recognised when n is numbered inside d. A derived table that is a set
                    // operation is not searched.
                    for (pa_List *l = static_cast<pa_Select *>(q)->select_list; l != nullptr; l = l->next, i++)
                        if (i == r->column_no) return contains_number(static_cast<pa_Node *>(l->item), depth + 1);
                }
            }
        }
        return false;
    case PA_CLASS_UNARY: return contains_number(static_cast<pa_Unary *>(n)->operand, depth + 1);
    case PA_CLASS_BINARY:
        return contains_number(static_cast<pa_Binary *>(n)->left, depth + 1) ||
               contains_number(static_cast<pa_Binary *>(n)->right, depth + 1);
    case PA_CLASS_TERNARY: {
        pa_Ternary *t = static_cast<pa_Ternary *>(n);
        return contains_number(t->first, depth + 1) || contains_number(t->second, depth + 1) ||
               contains_number(t->third, depth + 1);
    }
    case PA_CLASS_CAST: return contains_number(static_cast<pa_Cast *>(n)->operand, depth + 1);
    case PA_CLASS_ALIAS: return contains_number(static_cast<pa_Alias *>(n)->expr, depth + 1);
    case PA_CLASS_MEMBER: return contains_number(static_cast<pa_Member *>(n)->target, depth + 1);
    case PA_CLASS_IN_LIST: {
        pa_InList *in = static_cast<pa_InList *>(n);
        if (contains_number(in->operand, depth + 1)) return true;
        for (pa_List *l = in->values; l != nullptr; l = l->next)
            if (contains_number(static_cast<pa_Node *>(l->item), depth + 1)) return true;
        return false;
    }
    case PA_CLASS_CALL: {
        if (IsNumberOrIdentityCall(n)) return true;
        for (pa_List *l = static_cast<pa_Call *>(n)->args; l != nullptr; l = l->next)
            if (contains_number(static_cast<pa_Node *>(l->item), depth + 1)) return true;
        return false;
    }
    case PA_CLASS_VIEW_COLUMN: return contains_number(static_cast<pa_ColumnRef *>(n)->target, depth + 1);
    default: return false;
    }
}

// These leaves pass as sort items without being compared with the block. An unresolved column is
// let through because there is no table binding to judge it by.
bool is_leaf_accepted(const pa_Node *e) {
    if (e->type == E_HOSTVAR || e->type == E_TYPED_LITERAL) return true;
    if ((e->type == E_COLUMN || e->type == E_VIEW_COLUMN) &&
        (static_cast<const pa_ColumnRef *>(e)->ref_flags & PA_REF_UNRESOLVED) != 0)
        return true;
    return false;
}

// Follows the left input of nested set operations down to the first SELECT, whose select list sets
// how many ordinals the whole operation accepts. For (A union B) except C that is A. Null when the
// leftmost input is not a SELECT.
pa_Select *first_select(pa_Node *q) {
    while (is_set_operation(q)) q = static_cast<pa_Block *>(q)->input;
    return q != nullptr && q->type == E_SELECT ? static_cast<pa_Select *>(q) : nullptr;
}

}  // namespace

// ---- predicates ------------------------------------------------------------------

int RefersToGroupedBlock(pa_Node *block, pa_Node *node) {
    // Answers 1 for a node in the block's input, or in the conditions applied below its grouping
    // node. Grouping expressions, the select list and HAVING give 0, as does any node outside the
    // block; IsGroupByItemRef covers the grouping expressions.
    if (block == nullptr || block->type != E_SELECT || node == nullptr) return 0;
    pa_Select *s = static_cast<pa_Select *>(block);
    pa_Group *g = group_of(block);
    pa_Node *from = g != nullptr ? g->input : s->input;
    pa_Node *prev = node;
    for (pa_Node *up = node; up != nullptr; prev = up, up = GetEnclosingNode(up)) {
        if (up == from && from != nullptr) return 1;
        // prev is the child through which the climb arrived, so membership in the predicate list
        // tells a condition from a grouping expression. When the starting node is the grouping
        // node itself there is no such child, and the answer is 0.
        if (g != nullptr && up == g) return prev != g && ListContains(g->predicates, prev) ? 1 : 0;
        if (up == block) return 0;
        // A computed column's expression lies where its table reference lies.
        if (up->type == E_TABLE_NAME) continue;
    }
    return 0;
}

int IsGroupByItemRef(pa_Node *block, pa_Node *node) {
    if (!grouped_or_aggregates(block)) return 0;
    pa_Group *g = group_of(block);
    if (g == nullptr) return 0;
    // Climbs from the node to the block and accepts it once an enclosing expression is a grouping
    // item, either directly or through an alias. In "select a + b as x from t group by x", the
    // column a reaches the alias x, which is the target of the reference in the grouping list, so
    // the answer is 1.
    for (pa_Node *at = node; at != nullptr && at != block; at = GetEnclosingNode(at)) {
        if (ListContains(g->group_list, at)) return 1;
        if (at->type == E_ALIAS) {
            for (pa_List *l = g->group_list; l != nullptr; l = l->next) {
                // Parentheses are removed on both sides of an alias before comparing, so "group by
                // (x)" is matched in the same way as "group by x".
                pa_Node *item = SkipParens(static_cast<pa_Node *>(l->item), nullptr);
                if (item == at) return 1;
                if (item != nullptr && item->type == E_ALIAS) item = static_cast<pa_Alias *>(item)->expr;
                item = SkipParens(item, nullptr);
                if (item == at ||
                    (item != nullptr && item->type == E_ALIAS_REF && static_cast<pa_ColumnRef *>(item)->target == at))
                    return 1;
            }
        }
        if (at == g) return 0;
    }
    return 0;
}

int AggregateRefInside(pa_Node *aggregate, pa_Node *block, pa_Node *group) {
    // The aggregate must be the direct content of an alias. Then each reference to that alias is
    // followed upward, and one lying in the grouping node or inside another aggregate of the same
    // block gives 1. For "sum(a) + 1 as x" the addition encloses the aggregate, so the answer is
    // 0.
    pa_Node *alias = GetEnclosingNode(aggregate);
    if (alias == nullptr || alias->type != E_ALIAS) return 0;
    for (pa_ColumnRef *r = static_cast<pa_Alias *>(alias)->first_ref; r != nullptr; r = r->next_ref) {
        for (pa_Node *up = GetEnclosingNode(r); up != nullptr && up != block; up = GetEnclosingNode(up)) {
            if (up == group) return 1;
            if (is_aggregate(up) && static_cast<pa_Call *>(up)->owner_block == block) return 1;
        }
    }
    return 0;
}

int IsEvaluatedBelowGrouping(pa_Node *block, pa_Node *node) {
    pa_Group *g = group_of(block);
    if (g == nullptr) return 0;
    if (IsGroupByItemRef(block, node) || RefersToGroupedBlock(block, node)) return 1;
    // The climb starts at the node itself, so an aggregate owned by the block counts as evaluated
    // below the grouping. An expression written in the select list also counts when its alias is
    // read from a grouping item or from an aggregate's argument.
    for (pa_Node *up = node; up != nullptr && up != block; up = GetEnclosingNode(up)) {
        if (is_aggregate(up) && static_cast<pa_Call *>(up)->owner_block == block) return 1;
        if (up->type == E_ALIAS) {
            for (pa_ColumnRef *r = static_cast<pa_Alias *>(up)->first_ref; r != nullptr; r = r->next_ref)
                for (pa_Node *a = GetEnclosingNode(r); a != nullptr && a != block; a = GetEnclosingNode(a))
                    if (a == g || (is_aggregate(a) && static_cast<pa_Call *>(a)->owner_block == block)) return 1;
        }
    }
    return 0;
}

int InHavingList(pa_Node *block, pa_Node *node) {
    // A null block accepts the HAVING list of any enclosing SELECT, so the climb goes on past
    // blocks that do not match. With a block given, the answer is settled there. A grouping node
    // met on the way ends the search with 0, because what lies in it is evaluated before HAVING.
    pa_Node *prev = node;
    for (pa_Node *up = GetEnclosingNode(node); up != nullptr; prev = up, up = GetEnclosingNode(up)) {
        if (up->type == E_GROUP) return 0;
        if (up->type == E_SELECT && (block == nullptr || up == block)) {
            if (group_of(up) != nullptr && ListContains(static_cast<pa_Select *>(up)->predicates, prev)) return 1;
            if (block != nullptr) return 0;
        }
    }
    return 0;
}

int SelectItemPosition(pa_Node *block, pa_Node *node, bool *throughAlias) {
    // Returns the 1-based position of the item holding the node, or 0. For b in "select a, (b + 1)
    // as x" it is 2, and throughAlias becomes true if x is referenced. That output is written only
    // when an item is found, so callers give it a starting value. A null block means the nearest
    // enclosing SELECT.
    bool through = false;
    pa_Node *prev = node;
    for (pa_Node *up = node; up != nullptr; prev = up, up = GetEnclosingNode(up)) {
        if (up != node && up->type == E_SELECT && (block == nullptr || up == block)) {
            int position = 1;
            for (pa_List *l = static_cast<pa_Select *>(up)->select_list; l != nullptr; l = l->next, position++)
                if (l->item == prev) {
                    if (throughAlias != nullptr) *throughAlias = through;
                    return position;
                }
            return 0;
        }
        if (up->type == E_ALIAS && static_cast<pa_Alias *>(up)->alias_name != nullptr &&
            static_cast<pa_Alias *>(up)->first_ref != nullptr)
            through = true;
    }
    return 0;
}

int MatchesGroupingItem(AnnotationContext *context, pa_List *list, pa_Node *node) {
    // Tries the node, then each larger expression around it, against the grouping items. With
    // "group by a + b", the column a in "(a + b) * 2" fails alone but matches at a + b. In "a * 2"
    // neither level matches, and the climb ends with 0 at the first node that is not part of the
    // expression.
    for (pa_Node *at = node; at != nullptr; at = GetEnclosingNode(at)) {
        if (at != node && !expression_class(at)) return 0;
        for (pa_List *l = list; l != nullptr; l = l->next) {
            pa_Node *item = static_cast<pa_Node *>(l->item);
            if (item == nullptr) continue;
            // A grouping item wrapped in this kind of call is compared by its first argument,
            // since the query text contains the bare expression and not the wrapper.
            if (IsNullableConstantCall(context->nameCompare, UnwrapParseNode(item))) {
                pa_List *args = static_cast<pa_Call *>(UnwrapParseNode(item))->args;
                if (args != nullptr) item = static_cast<pa_Node *>(args->item);
            }
            if (ExprEquivalentCtx(context, at, item, 0)) return 1;
        }
    }
    return 0;
}

// ---- calls -------------------------------------------------------------------------

int IsAggregateCall(AnnotationContext *, pa_Node *call) {
    return is_call(call) && static_cast<pa_Call *>(call)->function_class == 3 ? 1 : 0;
}

pa_Node *IsCallOf(AnnotationContext *context, pa_Node *node, const char *name) {
    // Looks through one alias and returns the call below it, not the alias. User functions never
    // match. Names compare under the context's collation when there is one, and otherwise without
    // regard to case.
    if (node != nullptr && node->type == E_ALIAS) node = static_cast<pa_Alias *>(node)->expr;
    if (node == nullptr || node->type != E_FUNC) return nullptr;
    const char *have = call_name(node);
    if (have == nullptr) return nullptr;
    const UTCollationImplementationBase *cmp = context != nullptr ? context->nameCompare : nullptr;
    const bool same = cmp != nullptr ? cmp->Compare(have, name) == 0 : strcasecmp(have, name) == 0;
    return same ? node : nullptr;
}

int IsNumberOrIdentityCall(const pa_Node *call) {
    if (!is_call(call)) return 0;
    const char *name = call_name(call);
    return name != nullptr && (strcasecmp(name, "number") == 0 || strcasecmp(name, "identity") == 0) ? 1 : 0;
}

int ContainsNumberOrIdentity(pa_Node *expression) { return contains_number(expression, 0) ? 1 : 0; }

// ---- the checks ---------------------------------------------------------------------

int CheckColumnInGroupedBlock(AnnotationContext *context, pa_ColumnRef *column) {
    if ((column->ref_flags & (PA_REF_UNRESOLVED | PA_REF_AGGREGATE_ARG)) != 0 || column->table == nullptr) return 1;
    // owner is the block that supplies the column's table and user is the block that reads the
    // column; they differ for an outer reference from a subquery. Where they are the same, the
    // check goes on only for a DISTINCT block and a column outside its select list.
    pa_Node *owner = EnclosingQueryBlock(column->table);
    pa_Node *user = EnclosingQueryBlock(column);
    if (owner == nullptr || user == nullptr || owner->type != E_SELECT) return 1;
    pa_Select *o = static_cast<pa_Select *>(owner);
    bool in_item = false;
    if (owner == user) {
        if (!is_distinct(owner)) return 1;
        if (SelectItemPosition(owner, column, &in_item) != 0) return 1;
    }
    if (RefersToGroupedBlock(owner, column) || IsGroupByItemRef(owner, column)) return 1;
    // The WHERE list of a block without a grouping block is read below its
    // selection as well.
    if (group_of(owner) == nullptr) {
        pa_Node *top = child_below(column, owner);
        if (top != nullptr && ListContains(o->predicates, top)) return 1;
    }
    const bool grouped = grouped_or_aggregates(owner) && group_of(owner) != nullptr;
    if (grouped && aggregate_between(column, owner)) return 1;
    pa_List *reference = nullptr;
    bool have = false;
    if (grouped && InHavingList(owner, column)) {
        reference = group_of(owner)->group_list;
        have = true;
    } else if (grouped) {
        reference = group_of(owner)->group_list;
        have = true;
    }
    // For a DISTINCT block the select list replaces the grouping list as reference, because after
    // duplicates are removed only the selected values remain. With "select distinct a", a column b
    // used outside the select list has nothing to match and is reported.
    if (is_distinct(owner) && owner == user) {
        reference = o->select_list;
        have = true;
    }
    if (!have) return 1;
    if (MatchesGroupingItem(context, reference, column)) return 1;
    err_raise1(SEM_ERR_NOT_GROUPED, column_name(column));
    return 0;
}

int CheckOrdinal(int32_t ordinal, pa_Node *query) {
    if (ordinal >= 1) {
        if (query != nullptr && query->type == E_SELECT) {
            pa_List *l = static_cast<pa_Select *>(query)->select_list;
            // Steps to the item with this number. With two items, ordinal 2 ends on the second
            // one, while ordinal 3 runs off the list and falls through to the error at the end.
            // Zero and negative ordinals go there directly.
            for (int32_t i = 1; l != nullptr && i < ordinal; i++) l = l->next;
            if (l != nullptr) {
                if (ContainsNumberOrIdentity(static_cast<pa_Node *>(l->item))) {
                    err_raise(SEM_ERR_NUMBER_MISPLACED);
                    return 0;
                }
                return 1;
            }
        } else if (is_set_operation(query)) {
            // Columns of a set operation are numbered by its first SELECT, so with three items
            // there the ordinals 1 to 3 pass.
            pa_Select *first = first_select(query);
            if (first != nullptr && ordinal <= int32_t(pa_list_length(first->select_list))) return 1;
        }
    }
    err_raise(SEM_ERR_ORDER_ITEM);
    return 0;
}

// A 0 has two meanings: with an error pending the item is refused for good, and without one the
// expression is not acceptable as a whole but its parts may be. CheckOrderByExpr tells them apart
// with err_pending. The block must be a SELECT, as it is cast without a test.
int IsOrderByAcceptable(AnnotationContext *context, pa_Node *block, pa_Node *expression) {
    if (ContainsNumberOrIdentity(expression)) {
        err_raise(SEM_ERR_NUMBER_MISPLACED);
        return 0;
    }
    pa_Select *s = static_cast<pa_Select *>(block);
    // A select-list match comes first since it is valid for grouped, DISTINCT and plain blocks
    // alike. Failing that, a grouped block needs a grouping item, and a DISTINCT block has nothing
    // further to offer.
    for (pa_List *l = s->select_list; l != nullptr; l = l->next)
        if (l->item != nullptr && ExprEquivalentCtx(context, expression, static_cast<pa_Node *>(l->item), 0)) return 1;
    if (pa_Group *g = group_of(block)) {
        if ((s->group_flags & SEM_GROUP_BLOCK) != 0 || g->group_list != nullptr)
            return MatchesGroupingItem(context, g->group_list, expression);
        // Aggregates without GROUP BY: one row, nothing else to sort by.
        return 0;
    }
    return is_distinct(block) ? 0 : 1;
}

int CheckOrderByExpr(AnnotationContext *context, pa_Node *e, pa_Node *block) {
    if (e == nullptr) return 1;
    if (sem_stack_short()) {
        err_raise(ERR_STACK);
        return 0;
    }
    // An expression that is not acceptable whole is split into its operands. For "select a, b from
    // t group by a, b order by a + b", the sum matches nothing, but b and then a are each found,
    // so it passes.
    if (IsOrderByAcceptable(context, block, e)) return 1;
    if (err_pending()) return 0;
    switch (pa_node_class(e->type)) {
    case PA_CLASS_UNARY: return CheckOrderByExpr(context, static_cast<pa_Unary *>(e)->operand, block);
    case PA_CLASS_BINARY:
        // The right operand goes first, so when neither side is acceptable the error names the
        // column on the right.
        return CheckOrderByExpr(context, static_cast<pa_Binary *>(e)->right, block) &&
               CheckOrderByExpr(context, static_cast<pa_Binary *>(e)->left, block);
    case PA_CLASS_TERNARY: {
        pa_Ternary *t = static_cast<pa_Ternary *>(e);
        return CheckOrderByExpr(context, t->third, block) && CheckOrderByExpr(context, t->second, block) &&
               CheckOrderByExpr(context, t->first, block);
    }
    case PA_CLASS_CAST: return CheckOrderByExpr(context, static_cast<pa_Cast *>(e)->operand, block);
    case PA_CLASS_IN_LIST: {
        pa_InList *in = static_cast<pa_InList *>(e);
        for (pa_List *l = in->values; l != nullptr; l = l->next)
            if (!CheckOrderByExpr(context, static_cast<pa_Node *>(l->item), block)) return 0;
        return CheckOrderByExpr(context, in->operand, block);
    }
    case PA_CLASS_ALIAS: return CheckOrderByExpr(context, static_cast<pa_Alias *>(e)->expr, block);
    case PA_CLASS_CALL: {
        pa_Call *call = static_cast<pa_Call *>(e);
        if ((call->call_flags & PA_CALL_AGGREGATE) != 0) {
            // An aggregate is computed per group and can be sorted by without being selected, but
            // in a DISTINCT block it must match a select-list item, and that match has already
            // failed here.
            if (is_distinct(block)) {
                const char *name = call_name(call);
                err_raise1(SEM_ERR_ORDER_NAME, name != nullptr ? name : "");
                return 0;
            }
            return 1;
        }
        if (IsNumberOrIdentityCall(call)) {
            err_raise(SEM_ERR_NUMBER_MISPLACED);
            return 0;
        }
        pa_List *args = call->args;
        // The first argument of such a call is a date part keyword. It is skipped because the leaf
        // case below would refuse it as a sort item.
        if ((call->call_flags & PA_CALL_DATEPART_FIRST) != 0 && args != nullptr) args = args->next;
        for (pa_List *l = args; l != nullptr; l = l->next)
            if (!CheckOrderByExpr(context, static_cast<pa_Node *>(l->item), block)) return 0;
        if (const pa_Window *w = call->window) {
            for (pa_List *l = w->partition_by; l != nullptr; l = l->next)
                if (!CheckOrderByExpr(context, static_cast<pa_Node *>(l->item), block)) return 0;
            for (pa_OrderItem *o = w->order_by; o != nullptr; o = o->next)
                if (!CheckOrderByExpr(context, o->expr, block)) return 0;
        }
        return 1;
    }
    case PA_CLASS_MEMBER: {
        pa_Member *m = static_cast<pa_Member *>(e);
        // With a target present, only the target is tested, and it must be acceptable whole.
        // Without one, the check continues with the object the member is taken from.
        if (m->target == nullptr) return CheckOrderByExpr(context, m->object, block);
        if (IsOrderByAcceptable(context, block, m->target)) return 1;
        if (!err_pending()) err_raise1(SEM_ERR_ORDER_NAME, column_name(m->target));
        return 0;
    }
    case PA_CLASS_LEAF:
    case PA_CLASS_VIEW_COLUMN:
        if (e->type == E_TSEQUAL || e->type == E_IDENT || e->type == E_DATEPART) {
            err_raise(SEM_ERR_ORDER_ITEM);
            return 0;
        }
        // A column arriving here was not acceptable on its own and has no parts left to try, so it
        // is named in the error unless it is unresolved. Other leaves, such as constants, pass
        // because they do not depend on the grouping.
        if (e->type == E_COLUMN || e->type == E_VIEW_COLUMN) {
            if ((static_cast<pa_ColumnRef *>(e)->ref_flags & PA_REF_UNRESOLVED) != 0) return 1;
            err_raise1(SEM_ERR_ORDER_NAME, column_name(e));
            return 0;
        }
        return 1;
    default: return 1;
    }
}

int CheckOrderByItem(AnnotationContext *context, pa_Node *block, pa_Node *item) {
    if (item == nullptr || is_leaf_accepted(item)) return 1;
    // Integers are handled ahead of the null-block test, so an ordinal without a block is an error
    // while other expressions without one pass. An ordinal on an UPDATE or DELETE is also refused,
    // as CheckOrdinal knows only SELECT and set operations.
    if (item->type == E_INTEGER) return CheckOrdinal(static_cast<pa_IntegerLeaf *>(item)->value, block);
    if (block == nullptr) return 1;
    switch (block->type) {
    case E_UPDATE:
    case E_DELETE: return 1;
    case E_SELECT: return CheckOrderByExpr(context, item, block);
    case E_UNION:
    case E_INTERSECT:
    case E_EXCEPT: {
        // A set operation is sorted by result position, taken here from the column's number. Any
        // other expression becomes position 0, which CheckOrdinal rejects.
        const int32_t position =
            item->type == E_COLUMN ? static_cast<pa_ColumnRef *>(item)->column_no : 0;
        return CheckOrdinal(position, block);
    }
    default: err_raise(SEM_ERR_ORDER_ITEM); return 0;
    }
}

int ValidateAggregates(AnnotationContext *context, pa_Node **slot, bool insideAlias) {
    Walk w{context};
    // The result comes from the pending error and not from the value walk returns, so an error
    // already pending when this is called also yields 0.
    walk(&w, slot, insideAlias);
    return err_pending() ? 0 : 1;
}

// Checks a list of expressions that has no single root node, sharing one Walk record across the
// items and stopping at the first that fails.
int ValidateAggregatesList(AnnotationContext *context, pa_List *list, bool insideAlias) {
    Walk w{context};
    walk_list(&w, list, insideAlias);
    return err_pending() ? 0 : 1;
}
