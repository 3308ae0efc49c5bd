// Data-manipulation builders (see dml.h).
#include "engine/parser/dml.h"

#include "engine/parser/expressions.h"
#include "engine/parser/queries.h"
#include "engine/parser/statements.h"
#include "engine/semantic/node_init.h"
#include "engine/semantic/table_refs.h"

namespace {

// Yields the target only when it is one plain table name inside a FROM item. A join, a derived
// table or no tables at all gives null, which pa_update takes as "not a single target".
pa_TableName *single_table(pa_Node *tables) {
    if (tables == nullptr || tables->type != E_FROM_ITEM) return nullptr;
    pa_Node *t = static_cast<pa_FromItem *>(tables)->table;
    return t != nullptr && t->type == E_TABLE_NAME ? static_cast<pa_TableName *>(t) : nullptr;
}

// A target named again in the FROM list shares its correlation name.
void match_correlation(pa_ParseContext *context, pa_TableName *target, pa_Node *from) {
    // FindTableRefByName looks the target up under the collation of the parse. A target that FROM
    // doesn't repeat keeps whatever correlation name it had.
    pa_TableName *found = FindTableRefByName(context->collation, from, target);
    if (found == nullptr) return;
    // With both names written, the target keeps its own. With only the FROM item named, as in
    // UPDATE t ... FROM t AS x, the target becomes x too.
    if (target->correlation != nullptr && found->correlation == nullptr)
        pa_raise(context, PA_STATUS_CORRELATION, target->table_name);
    if (target->correlation == nullptr) target->correlation = found->correlation;
}

}  // namespace

// Stores the number twice: cut to 32 bits in value, and in full across the two value64 halves.
// 4294967301 gives value 5, value64_low 5 and value64_sign 1; -1 gives -1, 0xFFFFFFFF and -1. So
// value64_sign is the whole upper half, not just a sign, and a reader of large numbers must
// combine both halves.
pa_LoadOption *pa_load_option_value(pa_ParseContext *context, int kind, int64_t value) {
    pa_LoadOption *o = pa_new_record<pa_LoadOption>(context, PA_TAG_LOAD_OPTION);
    o->kind = kind;
    o->value = int32_t(value);
    o->value64_low = uint32_t(uint64_t(value));
    o->value64_sign = int32_t(uint64_t(value) >> 32);
    return o;
}

pa_LoadOption *pa_load_option_flag(pa_ParseContext *context, int kind, int on) {
    return pa_load_option_value(context, kind, on ? 1 : 0);
}

pa_LoadOption *pa_list_concat(pa_ParseContext *, pa_LoadOption *list, pa_LoadOption *more) {
    return pa_chain_concat(list, more);
}

pa_Node *pa_insert(pa_ParseContext *context, int on_existing, pa_TableName *table, pa_List *columns,
                   pa_List *values, pa_Node *query, pa_LoadOption *options) {
    // WITH AUTO NAME is looked for through the whole option chain, wherever it stands, but only
    // when a column list was written.
    if (columns != nullptr)
        for (pa_LoadOption *o = options; o != nullptr; o = o->next)
            if (o->kind == PA_LOAD_WITH_AUTO_NAME) pa_syntax_error(context, "with auto name");
    pa_check_heap(context);
    // The statement takes the line of its table; without a table it falls back to the line the
    // parser has reached.
    int line = table != nullptr ? table->line : pa_current_line(context);
    pa_Insert *n = static_cast<pa_Insert *>(pa_node_new(context->heap, E_INSERT, line));
    InitInsertNode(n);
    n->line = int16_t(line);
    n->table = table;
    n->columns = columns;
    n->values = values;
    n->query = query;
    n->options = options;
    n->option_text = nullptr;
    n->word = 0;
    n->insert_expr = nullptr;
    n->on_existing = on_existing;
    // Clears bit 0x01 alone; the other bits stay as InitInsertNode left them.
    n->insert_flags &= uint8_t(~0x01u);
    return n;
}

pa_Node *pa_update(pa_ParseContext *context, pa_RowLimit *row_limit, pa_Node *tables, pa_Node *from,
                   pa_SetItem *set_items, void *publication, pa_List *verify_columns, pa_List *verify_values,
                   pa_Node *where, char *cursor, pa_OrderItem *order_by) {
    // tables must not be null, since its line is read below. A join passes as long as there is no
    // FROM clause, because the target is needed only for matching against FROM.
    pa_TableName *target = single_table(tables);
    if (target == nullptr && from != nullptr) pa_raise_msg(context, PA_STATUS_UPDATE_JOIN_FROM, PA_MSG_UPDATE_JOIN_FROM);
    if (target != nullptr && from != nullptr) match_correlation(context, target, from);
    pa_check_heap(context);
    pa_Update *n = static_cast<pa_Update *>(pa_node_new(context->heap, E_UPDATE, tables->line));
    InitUpdateNode(n, 0, row_limit);
    n->line = tables->line;
    n->table = tables;
    n->from = from;
    n->input = from;
    // pa_assignment puts each new item in front, so SET a = 1, b = 2 arrives as b, a; reversing
    // restores the written order. The cast treats the SET items as plain list cells, so their link
    // must stay where pa_List has its own.
    n->set_items = pa_list_reverse(reinterpret_cast<pa_List *>(set_items));
    n->publication = publication;
    n->verify_columns = verify_columns;
    n->verify_values = verify_values;
    n->cursor_name = cursor;
    // The WHERE condition becomes the first item of a predicate list; without one the list stays
    // as InitUpdateNode set it.
    if (where != nullptr) n->predicates = pa_list_append(context, nullptr, where);
    n->order_by = reinterpret_cast<pa_List *>(order_by);
    return n;
}

pa_Node *pa_delete(pa_ParseContext *context, pa_RowLimit *row_limit, pa_TableName *table, char *correlation,
                   pa_Node *from, pa_Node *where, char *cursor, intptr_t, pa_OrderItem *order_by) {
    pa_check_heap(context);
    pa_Delete *n = static_cast<pa_Delete *>(
        pa_node_new(context->heap, E_DELETE, table != nullptr ? table->line : pa_current_line(context)));
    InitDeleteNode(n, 0, row_limit);
    n->line = table != nullptr ? table->line : int16_t(pa_current_line(context));
    if (table != nullptr) {
        // The order matters here: the written correlation name goes on the table first, so
        // match_correlation can compare it with FROM, and pa_from_table_plain then receives the
        // name finally settled on.
        if (correlation != nullptr) table->correlation = correlation;
        if (from != nullptr) match_correlation(context, table, from);
        n->table = pa_from_table_plain(context, table, table->correlation);
    }
    n->from = from;
    n->input = from;
    if (where != nullptr) n->predicates = pa_list_append(context, nullptr, where);
    n->cursor_name = cursor;
    n->order_by = reinterpret_cast<pa_List *>(order_by);
    n->delete_flags = 0;
    return n;
}

pa_SetItem *pa_assignment(pa_ParseContext *context, pa_Node *target, pa_Node *value, pa_SetItem *previous) {
    pa_SetItem *item = pa_new_record<pa_SetItem>(context, PA_TAG_SET_ITEM);
    if (target != nullptr && target->type == E_MEMBER) {
        // The member stays inside the E_MEMBER_ASSIGN expression, so consumers must expect a null
        // target and find the assigned place in value.
        item->target = nullptr;
        item->value = pa_binary(context, E_MEMBER_ASSIGN, target, value);
    } else if (target != nullptr && target->type == E_COLUMN) {
        item->target = target;
        item->value = value;
    } else {
        pa_syntax_error(context, nullptr);
    }
    item->next = previous;
    return item;
}

pa_SetItem *pa_method_assignment(pa_ParseContext *context, pa_Node *name, pa_List *args) {
    // The name must already be an E_MEMBER node; a plain column name is refused before the call is
    // built.
    if (name == nullptr || name->type != E_MEMBER) pa_syntax_error(context, nullptr);
    pa_Call *call = static_cast<pa_Call *>(pa_function_call(context, name, args, nullptr, nullptr, 0, 1, 0));
    // This bit is what distinguishes the call from an ordinary method call used as a value.
    call->call_flags |= PA_CALL_UPDATE_METHOD;
    pa_SetItem *item = pa_new_record<pa_SetItem>(context, PA_TAG_SET_ITEM);
    item->target = nullptr;
    item->value = call;
    return item;
}
