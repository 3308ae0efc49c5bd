// Query builders: lists, select blocks, set operations, subqueries, the
// completion of a query expression and its FOR XML wrapper, row limits,
// ORDER BY items, stars and windows (see queries.h).
#include "engine/parser/queries.h"

#include <string.h>

#include "engine/parser/constants.h"
#include "engine/parser/expressions.h"
#include "engine/parser/grouping.h"
#include "engine/parser/query_statements.h"
#include "engine/parser/statements.h"
#include "engine/semantic/node_init.h"
#include "engine/store/heap.h"

namespace {

// One entry of the pending-list stack.
struct PendingList {
    // The head pointer identifies the list: pa_list_stack_add uses an entry when its head equals
    // the list passed in.
    pa_List *head;
    // The cell the next item is linked after. It must not be null when pa_list_stack_add uses the
    // entry, so a list is pushed with at least one cell.
    pa_List *last;
};

// Answers null for an empty list.
pa_List *last_cell(pa_List *list) {
    while (list != nullptr && list->next != nullptr) list = list->next;
    return list;
}

pa_Block *as_block(pa_Node *node) { return static_cast<pa_Block *>(node); }

// True when the expression holds an aggregate: a DISTINCT argument, or a
// call marked as an aggregate (through operands and call arguments).
bool contains_aggregate(const pa_Node *n) {
    // The last operand is followed by looping and the others by recursion, so a chain of unary
    // nodes or of right operands uses no extra stack. For SUM(x) + 1 the E_ADD case recurses into
    // the left operand, finds the marked call and answers true.
    while (n != nullptr) {
        switch (n->type) {
        case E_DISTINCT_ARG:
            return true;
        case E_FUNC:
        case E_USER_FUNC: {
            const pa_Call *c = static_cast<const pa_Call *>(n);
            if (c->call_flags & PA_CALL_AGGREGATE) return true;
            // A call that is no aggregate itself still counts when one of its arguments holds one,
            // as in ABS(SUM(x)).
            for (const pa_List *a = c->args; a != nullptr; a = a->next)
                if (contains_aggregate(static_cast<const pa_Node *>(a->item))) return true;
            return false;
        }
        case E_ADD: case E_SUB: case E_MUL: case E_DIV: case E_AND: case E_OR: case E_BITAND: case E_BITOR:
        case E_BITXOR: case E_EQ: case E_NE: case E_GT: case E_GE: case E_LE: case E_LT: case E_LEFT_OUTER_EQ:
        case E_RIGHT_OUTER_EQ: case E_CONCAT: case E_CASE_VALUE: {
            const pa_Binary *b = static_cast<const pa_Binary *>(n);
            if (contains_aggregate(b->left)) return true;
            n = b->right;
            break;
        }
        case E_LIKE: case E_BETWEEN: case E_IF: case E_CASE: case E_WHEN: {
            const pa_Ternary *t = static_cast<const pa_Ternary *>(n);
            if (contains_aggregate(t->first) || contains_aggregate(t->second)) return true;
            n = t->third;
            break;
        }
        case E_NEG: case E_BITNOT: case E_PAREN: case E_UPDATE_TEST: case E_CONFLICT_TEST: case E_NOT: case E_IS_NULL:
        case E_IS_FALSE: case E_IS_TRUE: case E_IS_UNKNOWN: case E_TSEQUAL:
            n = static_cast<const pa_Unary *>(n)->operand;
            break;
        case E_CAST:
            n = static_cast<const pa_Cast *>(n)->operand;
            break;
        case E_ALIAS:
            n = static_cast<const pa_Alias *>(n)->expr;
            break;
        // Other node types end the search. Query blocks are among them, so an aggregate inside a
        // subquery does not turn the enclosing block into an aggregate one.
        default:
            return false;
        }
    }
    return false;
}

}  // namespace

// ---- lists ------------------------------------------------------------------

pa_List *pa_list_push(pa_ParseContext *context, pa_List *list, void *item) {
    pa_check_heap(context);
    pa_List *cell = pa_list_cell(context->heap, item, 0);
    // The new cell becomes the head, so pushing 1, 2, 3 yields 3, 2, 1; pa_list_reverse restores
    // the written order.
    cell->next = list;
    return cell;
}

pa_List *pa_list_append(pa_ParseContext *context, pa_List *list, void *item) {
    pa_check_heap(context);
    return pa_list_append_one(list, pa_list_cell(context->heap, item, 0));
}

pa_List *pa_list_append_line(pa_ParseContext *context, pa_List *list, void *item) {
    pa_check_heap(context);
    // The cell carries the line of the current token, where pa_list_append stores 0.
    return pa_list_append_one(list, pa_list_cell(context->heap, item, pa_current_line(context)));
}

namespace {

// The link of a record chained through its first field.
void *link_of(const void *record) {
    // Copying the bytes lets one routine serve record types that share nothing but a next pointer
    // as their first field. A record whose link sits elsewhere would be corrupted by set_link.
    void *next;
    memcpy(&next, record, sizeof next);
    return next;
}
void set_link(void *record, void *next) { memcpy(record, &next, sizeof next); }
void *chain_end(pa_ParseContext *context, void *record) {
    // The record must not be null. Starting from a true end costs no step; list_steps counts the
    // links followed, so it shows how much walking the remembered ends did not save.
    for (void *next; (next = link_of(record)) != nullptr; ++context->list_steps) record = next;
    return record;
}

// The slot of the list ends for the depth of the reduction being made, or
// -1 outside a run of the driver. The two arrays follow the driver's
// stacks in size, so each stays within a heap piece as the stacks do.
int list_end_slot(pa_ParseContext *context) {
    int depth = context->stack_depth;
    // With no driver stacks, or a depth outside them, there is no slot, and the callers fall back
    // to walking the list from its head.
    if (context->stack_capacity <= 0 || depth < 0 || depth >= context->stack_capacity) return -1;
    if (depth >= context->list_end_capacity) {
        size_t n = size_t(context->stack_capacity);
        pa_check_heap(context);
        void *heads = context->list_heads == nullptr
                          ? heap_alloc(context->heap, PA_TAG_PARSE_STACK, n * sizeof(void *))
                          : heap_realloc(context->list_heads, n * sizeof(void *));
        if (heads == nullptr) return -1;
        // Stored before the second array is requested, so the context does not keep a stale
        // pointer if that request fails. The recorded capacity changes last, so a later call tries
        // again and still clears the new slots.
        context->list_heads = static_cast<const void **>(heads);
        void *lasts = context->list_lasts == nullptr
                          ? heap_alloc(context->heap, PA_TAG_PARSE_STACK, n * sizeof(void *))
                          : heap_realloc(context->list_lasts, n * sizeof(void *));
        if (lasts == nullptr) return -1;
        context->list_lasts = static_cast<void **>(lasts);
        // Clears just the added slots, which keeps the ends remembered at lower depths. Growing
        // from 200 to 400 slots clears 200 to 399.
        for (size_t i = size_t(context->list_end_capacity); i < n; ++i) {
            context->list_heads[i] = nullptr;
            context->list_lasts[i] = nullptr;
        }
        context->list_end_capacity = int32_t(n);
    }
    return depth;
}

}  // namespace

void *pa_chain_extend(pa_ParseContext *context, void *list, void *more) {
    // Nothing to add leaves both the list and its remembered end as they were.
    if (more == nullptr) return list;
    int slot = list_end_slot(context);
    if (list == nullptr) {
        list = more;
    } else {
        // The slot may still describe another list that was reduced at this depth earlier, so its
        // end is used only when the head matches. Otherwise the walk starts at the head of this
        // list.
        void *last = slot >= 0 && context->list_heads[slot] == list ? context->list_lasts[slot] : list;
        // Walking on from the remembered record covers a list that grew by another routine since
        // the slot was written; linking straight after it would cut off those records.
        set_link(chain_end(context, last), more);
    }
    if (slot >= 0) {
        context->list_heads[slot] = list;
        // The added part may itself be a chain, so its last record is remembered, not its first.
        context->list_lasts[slot] = chain_end(context, more);
    }
    return list;
}

void *pa_list_end_of(pa_ParseContext *context, const void *list) {
    int slot = list_end_slot(context);
    return slot >= 0 && list != nullptr && context->list_heads[slot] == list ? context->list_lasts[slot] : nullptr;
}

void pa_list_end_set(pa_ParseContext *context, const void *list, void *last) {
    int slot = list_end_slot(context);
    if (slot < 0) return;
    // Head and end are written together, because an end is trusted on the strength of its head
    // alone.
    context->list_heads[slot] = list;
    context->list_lasts[slot] = last;
}

pa_List *pa_list_extend(pa_ParseContext *context, pa_List *list, void *item) {
    pa_check_heap(context);
    // The head stays the same once the list has a cell, which is what lets the next reduction at
    // this depth recognise it.
    return static_cast<pa_List *>(pa_chain_extend(context, list, pa_list_cell(context->heap, item, 0)));
}

pa_List *pa_list_extend_line(pa_ParseContext *context, pa_List *list, void *item) {
    pa_check_heap(context);
    return static_cast<pa_List *>(
        pa_chain_extend(context, list, pa_list_cell(context->heap, item, pa_current_line(context))));
}

// Relinks the cells in place without allocating. The pointer passed in then refers to the last
// cell, so the caller must continue with the answer.
pa_List *pa_list_reverse(pa_List *list) {
    pa_List *out = nullptr;
    while (list != nullptr) {
        pa_List *next = list->next;
        list->next = out;
        out = list;
        list = next;
    }
    return out;
}

pa_List *pa_list_remove(pa_List *list, pa_List *cell) {
    if (cell == nullptr) return list;
    // Removing the first cell changes the head, so callers must keep the returned list and not the
    // pointer they passed.
    if (list == cell) {
        pa_List *rest = cell->next;
        cell->next = nullptr;
        return rest;
    }
    for (pa_List *p = list; p != nullptr; p = p->next)
        if (p->next == cell) {
            p->next = cell->next;
            cell->next = nullptr;
            break;
        }
    return list;
}

int pa_list_longer_than(const pa_List *list, size_t limit) {
    size_t n = 0;
    for (; list != nullptr; list = list->next)
        if (++n > limit) return 1;
    return 0;
}

pa_List *pa_list_stack_push(pa_ParseContext *context, pa_List *list) {
    // A list already on top is not pushed again, so repeated pushes of it are matched by a single
    // pop.
    if (context->pending_lists != nullptr &&
        static_cast<PendingList *>(context->pending_lists->item)->head == list)
        return list;
    pa_check_heap(context);
    PendingList *entry = static_cast<PendingList *>(heap_alloc(context->heap, PA_TAG_PENDING_LIST, sizeof *entry));
    entry->head = list;
    // The end is searched for once here; later additions through the entry move it along without a
    // walk.
    entry->last = last_cell(list);
    context->pending_lists = pa_list_push(context, context->pending_lists, entry);
    return list;
}

pa_List *pa_list_stack_add(pa_ParseContext *context, pa_List *list, void *item) {
    // Pushing onto an empty list makes a lone cell, ready to be linked at the end.
    pa_List *cell = pa_list_push(context, nullptr, item);
    PendingList *entry = context->pending_lists != nullptr ? static_cast<PendingList *>(context->pending_lists->item)
                                                           : nullptr;
    // A list that is not on top of the stack has no usable end here and takes the ordinary append,
    // which also handles an empty list's new head through its answer.
    if (entry == nullptr || entry->head != list) return pa_list_append_one(list, cell);
    entry->last->next = cell;
    entry->last = cell;
    return list;
}

pa_List *pa_list_stack_pop(pa_ParseContext *context, pa_List *list) {
    // Drops the top entry without comparing it with the list, so pushes and pops must nest
    // strictly.
    if (context->pending_lists != nullptr) context->pending_lists = context->pending_lists->next;
    return list;
}

// ---- select lists and blocks ------------------------------------------------------

int pa_current_line(pa_ParseContext *context) { return context->lexer.token_line; }

void pa_select_list_enter(pa_ParseContext *context) {
    // The mode is 0 while undecided, 1 after an assignment item and 2 after an ordinary one. It is
    // reset when an outermost list is entered, not when one is left, because pa_check_set_operand
    // and pa_check_exists_subquery read it after the depth is back at 0.
    if (context->select_depth == 0) context->select_mode = 0;
    ++context->select_depth;
}

void pa_select_list_leave(pa_ParseContext *context) {
    // The guard keeps an unmatched leave from driving the depth below zero, which would stop the
    // reset in pa_select_list_enter.
    if (context->select_depth > 0) --context->select_depth;
}

void pa_select_item_ordinary(pa_ParseContext *context) {
    // Items of nested select lists do not affect the mode of the outermost list.
    if (context->select_depth > 1) return;
    // An ordinary item after an assignment is refused, so SELECT @a = 1, b raises at b.
    if (context->select_mode == 1) pa_syntax_error(context, nullptr);
    context->select_mode = 2;
}

void pa_select_item_assignment(pa_ParseContext *context, const char *variable) {
    pa_mark_dialect2(context, variable);
    // Assignments belong to the outermost list and cannot follow an ordinary item. The two item
    // routines together keep a list wholly of one kind, whichever kind comes first.
    if (context->select_depth >= 2 || context->select_mode == 2) pa_syntax_error(context, "=");
    context->select_mode = 1;
}

pa_Node *pa_select_block(pa_ParseContext *context, int quantifier, pa_RowLimit *row_limit, pa_List *select_list,
                         pa_IntoClause *into, pa_Node *from, pa_Node *where, pa_List *group_by, pa_Node *having,
                         pa_List *windows, int line) {
    pa_check_heap(context);
    pa_Select *s = static_cast<pa_Select *>(pa_node_new(context->heap, E_SELECT, line));
    InitSelectNode(s, quantifier, row_limit);
    s->line = int16_t(line);
    s->select_list = select_list;
    s->into = into;
    // Set operations draw from the same counter, so a block number is not shared between the two
    // kinds of block.
    s->block_no = context->next_node_id++;
    s->owner_statement = context->root;
    // HAVING alone is enough to make the block grouped. The search for aggregates is needed only
    // when neither clause is given.
    if (group_by != nullptr || having != nullptr) {
        s->group_flags |= PA_SELECT_GROUPED;
    } else {
        for (pa_List *l = select_list; l != nullptr; l = l->next)
            if (contains_aggregate(static_cast<pa_Node *>(l->item))) {
                s->group_flags |= PA_SELECT_AGGREGATE_ONLY;
                break;
            }
    }
    // A grouped block becomes two nodes. For SELECT a FROM t WHERE b > 1 GROUP BY a HAVING
    // COUNT(*) > 2, the group node reads t and holds b > 1, and the select node reads the group
    // and holds the COUNT test. Swapping the predicates would filter rows after grouping and
    // groups before it.
    if (s->group_flags & PA_SELECT_GROUPED) {
        pa_Group *g = static_cast<pa_Group *>(pa_node_new(context->heap, E_GROUP, line));
        InitGroupNode(g);
        g->line = int16_t(line);
        // With HAVING but no GROUP BY the group node remains, without any grouping built into it.
        if (group_by != nullptr) pa_build_grouping(context, g, group_by);
        g->input = from;
        if (where != nullptr) g->predicates = pa_list_append(context, nullptr, where);
        s->input = g;
        if (having != nullptr) s->predicates = pa_list_append(context, nullptr, having);
    } else {
        // Without a group node the WHERE condition sits on the select node itself; blocks flagged
        // as aggregate-only take this path as well.
        if (where != nullptr) s->predicates = pa_list_append(context, nullptr, where);
        s->input = from;
    }
    s->window_list = windows;
    return s;
}

namespace {

pa_Node *set_operation(pa_ParseContext *context, uint32_t type, int distinct, pa_Node *left, pa_Node *right) {
    pa_check_heap(context);
    pa_SetOperation *n = static_cast<pa_SetOperation *>(pa_node_new(context->heap, type, left->line));
    InitSetOpNode(n, distinct, type);
    n->line = left->line;
    n->input = left;
    // The operands form a chain: input points at the left one, whose next points at the right one.
    // Code reaching the right operand goes through the left, as pa_check_set_operand does, so the
    // link must be made before that check runs.
    as_block(left)->next = right;
    n->block_no = context->next_node_id++;
    pa_check_set_operand(context, n);
    return n;
}

}  // namespace

pa_Node *pa_union(pa_ParseContext *context, int distinct, pa_Node *left, pa_Node *right) {
    return set_operation(context, E_UNION, distinct, left, right);
}

pa_Node *pa_except(pa_ParseContext *context, int distinct, pa_Node *left, pa_Node *right) {
    return set_operation(context, E_EXCEPT, distinct, left, right);
}

pa_Node *pa_intersect(pa_ParseContext *context, int distinct, pa_Node *left, pa_Node *right) {
    return set_operation(context, E_INTERSECT, distinct, left, right);
}

int pa_check_set_operand(pa_ParseContext *context, pa_Node *set_operation) {
    // INTO is refused on a select that is the right operand; the left one may carry it, as in
    // SELECT a INTO x FROM t UNION SELECT b FROM u.
    pa_Node *right = as_block(as_block(set_operation)->input)->next;
    if (right != nullptr && right->type == E_SELECT && static_cast<pa_Select *>(right)->into != nullptr)
        pa_syntax_error(context, "into");
    // Depth 0 means the select lists are closed, and the mode still tells that the last outermost
    // one assigned variables; such a select cannot be an operand.
    if (context->select_mode == 1 && context->select_depth == 0) pa_syntax_error(context, "=");
    return 1;
}

pa_Select *pa_leftmost_select(pa_Node *query) {
    // For (A UNION B) EXCEPT C the walk goes from EXCEPT to UNION to A. A null query, or one that
    // ends in something other than a select block, gives null.
    while (query != nullptr && (query->type == E_UNION || query->type == E_EXCEPT || query->type == E_INTERSECT))
        query = as_block(query)->input;
    return query != nullptr && query->type == E_SELECT ? static_cast<pa_Select *>(query) : nullptr;
}

pa_Node *pa_paren(pa_ParseContext *, pa_Node *query) {
    // A count rather than a flag, so ((q)) raises it by two.
    ++as_block(query)->paren_count;
    return query;
}

pa_Node *pa_check_subquery(pa_ParseContext *context, pa_Node *query, int xml_flags) {
    if (context->call_depth > 0) pa_syntax_error(context, nullptr);
    // Without FOR XML the query must deliver one column, counted on its leftmost select. With FOR
    // XML the count is skipped, since pa_for_xml_wrap puts a select list of a single call around
    // the query.
    if (xml_flags == 0) {
        pa_Select *s = pa_leftmost_select(query);
        if (s != nullptr && pa_list_length(s->select_list) != 1)
            pa_raise(context, PA_STATUS_SUBQUERY_COLUMNS, nullptr);
    }
    return query;
}

pa_Node *pa_check_exists_subquery(pa_ParseContext *context, pa_Node *query) {
    // Unlike pa_check_subquery, no column count is taken, as EXISTS asks only whether there are
    // rows.
    if (context->select_depth == 0 && context->select_mode == 1) pa_syntax_error(context, "=");
    if (context->call_depth > 0) pa_syntax_error(context, nullptr);
    return query;
}

pa_Node *pa_finish_query_expr(pa_ParseContext *context, pa_Node *query, pa_OrderItem *order_by,
                              pa_ForClause *for_clause) {
    pa_Block *b = as_block(query);
    if (order_by != nullptr) {
        // A query that already carries an ORDER BY, for instance from inside parentheses, cannot
        // be given a second one.
        if (b->order_by != nullptr) pa_syntax_error(context, nullptr);
        // The field is typed as a cell list but holds a chain of pa_OrderItem records, so readers
        // have to cast it back before using more than the link.
        b->order_by = reinterpret_cast<pa_List *>(order_by);
    }
    if (for_clause != nullptr) {
        b->for_clause = for_clause;
        // The answer is then a new outer block, so the caller must go on with the returned node.
        // ORDER BY was attached before this and therefore stays on the inner query.
        if (for_clause->xml_flags != 0) return pa_for_xml_wrap(context, query, for_clause->xml_flags);
    }
    return query;
}

pa_Node *pa_for_xml_wrap(pa_ParseContext *context, pa_Node *query, int xml_flags) {
    if ((xml_flags & PA_XML_EXPLICIT) && (xml_flags & PA_XML_ELEMENTS)) pa_syntax_error(context, "elements");
    pa_Lexer *lx = &context->lexer;
    int32_t saved_line = lx->token_line;
    // Builders that take their line from the lexer would otherwise stamp the wrapper's parts with
    // the token after the query. The line is borrowed from the query here and put back before
    // returning.
    lx->token_line = query->line;
    char *xmltab = pa_constant_intern(context, E_IDENT, "xmltab", 6, false);
    // The result has the shape SELECT forxml(xml_flags) FROM (query) xmltab, with the original
    // query as a derived table.
    pa_Node *from = pa_from_derived(context, query, xmltab, nullptr);
    static_cast<pa_TableName *>(static_cast<pa_FromItem *>(from)->table)->ref_flags |= PA_TREF_FOR_XML;
    char *forxml = pa_constant_intern(context, E_IDENT, "forxml", 6, false);
    pa_List *args = pa_list_append(context, nullptr, pa_integer(context, xml_flags));
    pa_Node *call = pa_function_call(context, pa_name(context, nullptr, nullptr, forxml), args, nullptr, nullptr, 0, 1, 0);
    pa_Select *wrapper = static_cast<pa_Select *>(
        pa_select_block(context, 1, pa_row_limit(context, 0, nullptr, nullptr), pa_list_append(context, nullptr, call),
                        nullptr, from, nullptr, nullptr, nullptr, nullptr, query->line));
    pa_Block *q = as_block(query);
    // WITH moves to the outer block and is cleared on the inner one, so a single block holds the
    // list.
    wrapper->with_list = q->with_list;
    q->with_list = nullptr;
    if (query->type == E_SELECT) {
        pa_Select *s = static_cast<pa_Select *>(query);
        // INTO moves outward likewise: it must receive the finished XML value, not the rows that
        // go into it.
        wrapper->into = s->into;
        s->into = nullptr;
    }
    lx->token_line = saved_line;
    return wrapper;
}

pa_Node *pa_with_clause(pa_ParseContext *, pa_Node *query, pa_List *common_tables, int recursive) {
    for (pa_List *l = common_tables; l != nullptr; l = l->next) {
        pa_ViewDefinition *v = static_cast<pa_ViewDefinition *>(l->item);
        // The bit is cleared as well as set, so the definitions end up agreeing with the clause
        // whatever they held before. The block's own flag is treated the same way below.
        v->flags = uint8_t(recursive ? v->flags | PA_VIEW_RECURSIVE : v->flags & ~PA_VIEW_RECURSIVE);
    }
    pa_Block *b = as_block(query);
    b->with_list = common_tables;
    b->block_flags2 = uint8_t(recursive ? b->block_flags2 | PA_BLOCK_RECURSIVE : b->block_flags2 & ~PA_BLOCK_RECURSIVE);
    return query;
}

pa_QueryOptions *pa_query_option_plan(pa_ParseContext *context, pa_Node *plan, int from_file) {
    pa_QueryOptions *o = pa_new_record<pa_QueryOptions>(context, PA_TAG_QUERY_OPTION);
    o->plan = plan;
    if (from_file) o->flags |= PA_OPTION_PLAN_FROM_FILE;
    return o;
}

pa_QueryOptions *pa_query_option_force(pa_ParseContext *context) {
    pa_QueryOptions *o = pa_new_record<pa_QueryOptions>(context, PA_TAG_QUERY_OPTION);
    o->flags |= PA_OPTION_FORCE;
    return o;
}

pa_QueryOptions *pa_merge_query_options(pa_ParseContext *context, pa_QueryOptions *collected, pa_QueryOptions *item) {
    if (item->plan != nullptr) {
        if (collected->plan != nullptr) pa_syntax_error(context, "PLAN");
        collected->plan = item->plan;
        // The from-file bit describes the plan, so it is replaced along with it; a plain OR could
        // leave the bit of an earlier state beside a new plan.
        collected->flags = uint8_t((collected->flags & ~PA_OPTION_PLAN_FROM_FILE) | (item->flags & PA_OPTION_PLAN_FROM_FILE));
    }
    if (item->matview != nullptr) {
        if (collected->matview != nullptr) pa_syntax_error(context, "MATERIALIZED");
        collected->matview = item->matview;
    }
    if (item->flags & PA_OPTION_FORCE) {
        if (collected->flags & PA_OPTION_FORCE) pa_syntax_error(context, "FORCE");
        collected->flags |= PA_OPTION_FORCE;
    }
    if (item->settings != nullptr) {
        // The item's settings go in front of those collected. As options are merged right to left,
        // this restores the written order: collected (b) and item (a) give (a, b). The item's last
        // cell is relinked, so its list now belongs to the collected record.
        pa_List *last = item->settings;
        while (last->next != nullptr) last = last->next;
        last->next = collected->settings;
        collected->settings = item->settings;
    }
    return collected;
}

pa_ForClause *pa_for_clause(pa_ParseContext *context, int cursor_flags, int xml_flags, pa_List *columns) {
    pa_ForClause *f = pa_new_record<pa_ForClause>(context, PA_TAG_FOR_CLAUSE);
    // Both flag sets are narrowed to 16 bits, so any higher bit passed in is lost.
    f->cursor_flags = uint16_t(cursor_flags);
    f->xml_flags = uint16_t(xml_flags);
    f->columns = columns;
    return f;
}

pa_RowLimit *pa_row_limit(pa_ParseContext *context, int kind, pa_Node *count, pa_Node *start) {
    pa_RowLimit *r = pa_new_record<pa_RowLimit>(context, PA_TAG_ROW_LIMIT);
    r->kind = kind;
    // Kind 0 ignores the arguments and stores count 0 and start 1; pa_for_xml_wrap uses it for its
    // outer block.
    if (kind == 0) {
        r->count = pa_integer(context, 0);
        r->start = pa_integer(context, 1);
    } else if (kind == 1) {
        // Count and start share one integer node here, so changing either in place would change
        // both.
        r->count = r->start = pa_integer(context, 1);
    } else {
        // Only a literal count can be judged at this point: TOP 0 raises, while a variable or
        // other expression passes through unchecked.
        if (count != nullptr && count->type == E_INTEGER && static_cast<pa_IntegerLeaf *>(count)->value <= 0)
            pa_raise(context, PA_STATUS_BAD_TOP_COUNT, nullptr);
        r->count = count;
        // A missing start means the first row, so TOP 5 is stored as count 5 and start 1.
        r->start = start != nullptr ? start : pa_integer(context, 1);
        pa_Node *bounds[2] = {r->count, r->start};
        // A bare name is parsed as a column reference. The flag marks it as a variable, since a
        // row limit has no row from which to take a column.
        for (pa_Node *n : bounds)
            if (n != nullptr && n->type == E_COLUMN) static_cast<pa_ColumnRef *>(n)->ref_flags |= PA_REF_VARIABLE;
    }
    return r;
}

pa_OrderItem *pa_order_item(pa_ParseContext *context, pa_Node *expr, int direction) {
    pa_OrderItem *o = pa_new_record<pa_OrderItem>(context, PA_TAG_ORDER_ITEM);
    o->expr = expr;
    o->direction = direction;
    return o;
}

pa_Node *pa_star(pa_ParseContext *context) {
    // While a CHECK constraint is parsed, the star is replaced by the integer 1; elsewhere it is a
    // name whose three parts are all null.
    if (context->flags & PA_CONTEXT_CHECK_PARSE) return pa_integer(context, 1);
    return pa_name(context, nullptr, nullptr, nullptr);
}

pa_Node *pa_qualified_star(pa_ParseContext *context, pa_Node *qualifier) {
    pa_Node *ref = pa_column_ref_parts(context, qualifier);
    // The raise has to leave this function, because the steps after it read through ref.
    if (ref == nullptr || ref->type != E_COLUMN) pa_syntax_error(context, ".*");
    pa_ColumnRef *c = static_cast<pa_ColumnRef *>(ref);
    // The parts move up by one place. In o.t.* the text before the star was read as column t
    // qualified by o; here o and t become the qualifying parts and the column name is left null,
    // which marks a star.
    pa_ColumnRef *n = static_cast<pa_ColumnRef *>(pa_name(context, c->qualifier, c->name, nullptr));
    n->line = qualifier->line;
    return n;
}

// ---- windows ----------------------------------------------------------------------

pa_Window *pa_window_spec(pa_ParseContext *context, char *name, pa_List *partition_by, pa_OrderItem *order_by,
                          pa_WindowFrame *frame, int ordered_aggregate, int within_group, int name_only) {
    // The ordered-aggregate and WITHIN GROUP forms take an ORDER BY and nothing else; a window
    // name, partition or frame beside them is an error.
    if ((ordered_aggregate || within_group) && (name != nullptr || partition_by != nullptr || frame != nullptr))
        pa_syntax_error(context, nullptr);
    pa_Window *w = pa_new_record<pa_Window>(context, PA_TAG_WINDOW);
    w->name = name;
    w->partition_by = partition_by;
    w->order_by = order_by;
    w->frame = frame;
    if (ordered_aggregate) w->flags |= PA_WINDOW_ORDERED_AGGREGATE;
    if (within_group) w->flags |= PA_WINDOW_WITHIN_GROUP;
    if (name_only) w->flags |= PA_WINDOW_NAME_ONLY;
    return w;
}

pa_WindowFrame *pa_window_bound_expr(pa_ParseContext *context, int kind, pa_Node *offset) {
    pa_WindowFrame *f = pa_new_record<pa_WindowFrame>(context, PA_TAG_WINDOW_FRAME);
    f->start_kind = kind;
    f->start_offset = offset;
    // A frame written with one bound ends at the current row, so ROWS 3 PRECEDING runs from three
    // rows back to the current one.
    f->end_kind = PA_BOUND_CURRENT_ROW;
    f->single_bound = 1;
    return f;
}

pa_WindowFrame *pa_window_bound(pa_ParseContext *context, int kind) {
    return pa_window_bound_expr(context, kind, nullptr);
}

pa_WindowFrame *pa_window_frame_between(pa_ParseContext *, pa_WindowFrame *start, pa_WindowFrame *end) {
    // Each bound arrives as a one-bound frame of its own, so the end's position lies in its start
    // fields. For BETWEEN 2 PRECEDING AND 1 FOLLOWING, the second frame's FOLLOWING and 1 move
    // into the end fields of the first, which is the one kept.
    start->end_kind = end->start_kind;
    start->end_offset = end->start_offset;
    start->single_bound = 0;
    return start;
}

pa_WindowFrame *pa_check_window_frame(pa_ParseContext *context, int unit, pa_WindowFrame *frame, int exclusion) {
    frame->unit = unit;
    frame->exclusion = exclusion;
    // Any exclusion other than 0 is refused.
    if (exclusion != 0) pa_syntax_error(context, "exclude");
    // A frame cannot start after its end. A lone 3 FOLLOWING is caught here too, because its end
    // was filled in as the current row; this is why the check must come after both bounds are in
    // place.
    if (frame->start_kind == PA_BOUND_UNBOUNDED_FOLLOWING ||
        (frame->start_kind == PA_BOUND_FOLLOWING && frame->end_kind == PA_BOUND_CURRENT_ROW))
        pa_syntax_error(context, "following");
    // The mirror case: the end may not be the partition's beginning, nor a preceding row when the
    // start is the current row or later. Kinds are compared here, not the offsets.
    if (frame->end_kind == PA_BOUND_UNBOUNDED_PRECEDING ||
        (frame->end_kind == PA_BOUND_PRECEDING &&
         (frame->start_kind == PA_BOUND_CURRENT_ROW || frame->start_kind == PA_BOUND_FOLLOWING)))
        pa_syntax_error(context, "preceding");
    return frame;
}

pa_Node *pa_window_definition(pa_ParseContext *context, char *name, pa_Window *window) {
    pa_Alias *a = static_cast<pa_Alias *>(pa_expr_node(context, E_ALIAS, pa_current_line(context)));
    // The window record is not a node, so code that meets this alias must not read a node type
    // through expr; it has to cast the pointer back to pa_Window.
    a->expr = reinterpret_cast<pa_Node *>(window);
    a->alias_name = name;
    a->first_ref = nullptr;
    a->declared = 0;
    return a;
}
