// FROM builders: joins, table names, FROM items (tables, derived and
// lateral tables, the DUMMY table, calls with a column list) and the
// table-hint record (see queries.h).
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "engine/parser/constants.h"
#include "engine/parser/expressions.h"
#include "engine/parser/queries.h"
#include "engine/parser/statements.h"
#include "engine/semantic/node_init.h"
#include "engine/store/heap.h"
#include "utils/etc/collation.h"

namespace {

// Builds the FROM clause: a table name, derived table or call becomes a pa_TableName, is wrapped
// in a FROM item, and the items are combined by pa_join. Table hints take a side path. Each hint
// function adds to one record kept in context->pending_hints, until pa_from_table or
// pa_from_with_columns copies it onto the table and frees it. Hints must therefore be complete
// before their table is built. The counter follows the records that are allocated and not yet
// freed.
std::atomic<long> g_hints_live{0};

char *copy_text(const void *heap, const char *text) {
    size_t n = strlen(text);
    char *copy = static_cast<char *>(heap_alloc(heap, PA_TAG_TEXT_LEAF, n + 1));
    memcpy(copy, text, n + 1);
    return copy;
}

char *intern(pa_ParseContext *context, const char *text) {
    return pa_constant_intern(context, E_IDENT, text, strlen(text), false);
}

// Copies the hint settings onto a table name (the index name too when
// asked: a copy in the record's heap, the previous copy freed).
void copy_hints(pa_TableName *t, const pa_TableHints *h, bool with_index_name) {
    t->lock_granularity = h->lock_granularity;
    t->lock_mode = h->lock_mode;
    t->isolation = h->isolation;
    t->hint_flags = h->flags;
    t->parallel_degree = h->parallel_degree;
    t->index_mode = h->index_mode;
    t->index_number = h->index_number;
    // For calls with a column list the index name is not taken over; it goes when the hint record
    // is freed.
    if (!with_index_name) return;
    if (t->index_name != nullptr) heap_free(t->index_name);
    // The table needs its own copy, because pa_table_hints_free releases the text of the record
    // right after the copying.
    t->index_name = h->index_name != nullptr ? copy_text(t->heap, h->index_name) : nullptr;
}

}  // namespace

pa_Node *pa_join(pa_ParseContext *context, int type, pa_Node *left, pa_Node *right, pa_Node *on) {
    pa_check_heap(context);
    pa_Join *j = static_cast<pa_Join *>(pa_node_new(context->heap, uint32_t(type), left->line));
    InitJoinNode(j, uint32_t(type));
    // The line is set again after InitJoinNode, so the position does not depend on what the
    // initialisation does to the header.
    j->line = left->line;
    if (on != nullptr) j->on_list = pa_list_append(context, nullptr, on);
    j->input = left;
    // The join points to its left input only, and the right one follows as the next block of the
    // left. The left item must not be linked to another block yet, as that link would be
    // overwritten.
    static_cast<pa_Block *>(left)->next = right;
    return j;
}

pa_TableName *pa_table_name(pa_ParseContext *context, char *server, char *database, char *owner, char *table) {
    // Only the table part is checked for length here; server, database and owner may be null and
    // are stored as given.
    pa_check_name_length(context, table);
    pa_check_heap(context);
    pa_TableName *t = static_cast<pa_TableName *>(pa_node_new(context->heap, E_TABLE_NAME, pa_current_line(context)));
    t->server = server;
    t->database = database;
    t->owner = owner;
    t->table_name = table;
    return t;
}

pa_Node *pa_from_item_node(pa_ParseContext *context, pa_Node *wrapped) {
    pa_check_heap(context);
    pa_FromItem *f = static_cast<pa_FromItem *>(pa_node_new(context->heap, E_FROM_ITEM, wrapped->line));
    InitFromItemNode(f);
    f->line = wrapped->line;
    f->table = wrapped;
    return f;
}

pa_Node *pa_from_table(pa_ParseContext *context, pa_TableName *table, char *correlation, pa_TableHints *hints) {
    table->correlation = correlation;
    if (hints != nullptr) {
        copy_hints(table, hints, true);
        // Freeing the record also clears the pending one, so the next table does not inherit these
        // hints.
        pa_table_hints_free(context, hints);
    }
    return pa_from_item_node(context, table);
}

pa_Node *pa_from_table_plain(pa_ParseContext *context, pa_TableName *table, char *correlation) {
    return pa_from_table(context, table, correlation, nullptr);
}

pa_Node *pa_from_derived(pa_ParseContext *context, pa_Node *query, char *correlation, pa_List *columns) {
    // A derived table has no name of its own, so the correlation name serves as the table name too
    // and is subject to its length check.
    pa_TableName *t = pa_table_name(context, nullptr, nullptr, nullptr, correlation);
    t->ref_flags |= PA_TREF_BODY;
    t->derived_query = query;
    t->column_names = columns;
    return pa_from_table_plain(context, t, correlation);
}

pa_Node *pa_from_lateral(pa_ParseContext *context, pa_Node *tree_or_query, char *correlation, pa_List *columns,
                         int is_from_tree) {
    pa_Node *query = tree_or_query;
    // A bare FROM tree is not a query, so it is wrapped as SELECT * over that tree: a join of a
    // and b becomes SELECT * FROM the join. A query is used as it is.
    if (is_from_tree)
        query = pa_select_block(context, 1, pa_row_limit(context, 0, nullptr, nullptr),
                                pa_list_append(context, nullptr, pa_star(context)), nullptr, tree_or_query, nullptr,
                                nullptr, nullptr, nullptr, pa_current_line(context));
    pa_Node *item = pa_from_derived(context, query, correlation, columns);
    // The flag goes on the FROM item around the table, not on the query inside.
    static_cast<pa_Block *>(item)->block_flags2 |= PA_BLOCK_LATERAL;
    return item;
}

pa_Node *pa_from_dummy(pa_ParseContext *context) {
    pa_TableName *t = pa_table_name(context, nullptr, nullptr, intern(context, "SYS"), intern(context, "DUMMY"));
    t->ref_flags |= PA_TREF_IMPLICIT;
    return pa_from_table_plain(context, t, nullptr);
}

pa_DerivedColumn *pa_derived_column(pa_ParseContext *context, char *name, pa_DataType *type, char *pattern,
                                    pa_DerivedColumn *rest) {
    pa_DerivedColumn *c = pa_new_record<pa_DerivedColumn>(context, PA_TAG_DERIVED_COLUMN);
    c->name = name;
    c->data_type = type;
    c->pattern = pattern;
    // The new column goes in front of the list it is given, so a list must be built from its last
    // column back to keep the written order.
    c->next = rest;
    return c;
}

pa_FromCallArg *pa_call_argument(pa_ParseContext *context, char *name, pa_Node *value) {
    pa_FromCallArg *a = pa_new_record<pa_FromCallArg>(context, PA_TAG_CALL_ARGUMENT);
    a->next = nullptr;
    a->name = name;
    a->expr = value;
    return a;
}

pa_FromCallArg *pa_output_argument(pa_FromCallArg *argument) {
    argument->output = 1;
    return argument;
}

pa_FromCallArg *pa_call_argument_append(pa_FromCallArg *list, pa_FromCallArg *argument) {
    return pa_chain_concat(list, argument);
}

pa_Node *pa_from_with_columns(pa_ParseContext *context, pa_TableName *table, pa_FromCallArg *args,
                              pa_DerivedColumn *columns, char *correlation, pa_TableHints *hints) {
    table->correlation = correlation;
    table->call_args = args;
    table->column_defs = columns;
    table->ref_flags |= PA_TREF_PROCEDURE;
    // The same starting values as in pa_table_hints, so a call without hints gets the fields an
    // empty hint record would give.
    pa_TableHints plain = {255, 255, 255, 0, -1, 1, -1, nullptr, nullptr};
    copy_hints(table, hints != nullptr ? hints : &plain, false);
    // The record is freed before the column checks, since those may raise and would leave it
    // allocated.
    if (hints != nullptr) pa_table_hints_free(context, hints);
    bool openxml = context->text_collation->Compare(table->table_name, "openxml") == 0;
    for (pa_DerivedColumn *c = columns; c != nullptr; c = c->next) {
        // A column pattern is accepted for openxml only.
        if (!openxml && c->pattern != nullptr) pa_syntax_error(context, nullptr);
        // Each column is compared with those after it, under the database's collation. For a, b, a
        // the first pass meets the second a and raises with its name.
        for (pa_DerivedColumn *d = c->next; d != nullptr; d = d->next)
            if (context->collation->Compare(c->name, d->name) == 0)
                pa_raise(context, PA_STATUS_DUPLICATE_COLUMN, d->name);
    }
    return pa_from_item_node(context, table);
}

// ---- table hints --------------------------------------------------------------------

pa_TableHints *pa_table_hints(pa_ParseContext *context, pa_TableHints *hints) {
    // A record passed in comes first, then the pending one; a new one is made only when there is
    // neither. This is how several hints on one table end up in the same record.
    if (hints != nullptr) return hints;
    if (context->pending_hints != nullptr) return context->pending_hints;
    pa_TableHints *h = static_cast<pa_TableHints *>(malloc(sizeof(pa_TableHints)));
    if (h == nullptr) pa_raise(context, PA_STATUS_STACK_OR_MEMORY, nullptr);
    *h = {255, 255, 255, 0, -1, 1, -1, nullptr, context->heap};
    ++g_hints_live;
    // From here on the context holds the record, and it stays there until pa_table_hints_free.
    context->pending_hints = h;
    return h;
}

void pa_table_hints_free(pa_ParseContext *context, pa_TableHints *hints) {
    if (hints == nullptr) return;
    if (hints->index_name != nullptr) {
        // The text must go back to the allocator it came from: owner_heap is set when the name was
        // copied into a heap, and null when it came from strdup.
        if (hints->owner_heap != nullptr)
            heap_free(hints->index_name);
        else
            free(hints->index_name);
    }
    // Cleared before the record is freed, or the next hint would write to released memory.
    if (context->pending_hints == hints) context->pending_hints = nullptr;
    free(hints);
    --g_hints_live;
}

// Zero when every record has been freed; a count that stays above zero between parses means that
// some path kept one.
long pa_table_hints_live() { return g_hints_live.load(); }

pa_TableHints *pa_hint_isolation(pa_ParseContext *context, int level) {
    pa_TableHints *h = pa_table_hints(context, nullptr);
    // A later isolation hint replaces an earlier one, whereas pa_hint_flag collects its bits.
    h->isolation = uint8_t(level);
    return h;
}

pa_TableHints *pa_hint_lock_mode(pa_ParseContext *context, int mode) {
    pa_TableHints *h = pa_table_hints(context, nullptr);
    h->lock_mode = uint8_t(mode);
    return h;
}

pa_TableHints *pa_hint_flag(pa_ParseContext *context, int bit) {
    pa_TableHints *h = pa_table_hints(context, nullptr);
    h->flags |= uint8_t(bit);
    return h;
}

pa_TableHints *pa_hint_index(pa_ParseContext *context, int mode, const char *name) {
    pa_TableHints *h = pa_table_hints(context, nullptr);
    // The mode is set even without a name, and a name from an earlier hint then stays in the
    // record.
    h->index_mode = mode;
    if (name != nullptr) {
        // The record keeps its own copy and frees the one it replaces.
        char *copy;
        if (h->owner_heap != nullptr) {
            copy = copy_text(h->owner_heap, name);
        } else {
            copy = strdup(name);
            if (copy == nullptr) pa_raise(context, PA_STATUS_STACK_OR_MEMORY, nullptr);
        }
        // The old text is released only after the new copy exists, so name may point to the
        // record's own text, and a failed strdup leaves the record unchanged.
        if (h->index_name != nullptr) {
            if (h->owner_heap != nullptr)
                heap_free(h->index_name);
            else
                free(h->index_name);
        }
        h->index_name = copy;
    }
    return h;
}

pa_TableHints *pa_hint_parallel(pa_ParseContext *context, intptr_t degree) {
    pa_TableHints *h = pa_table_hints(context, nullptr);
    // The field has 16 bits. Without the limit a degree of 40000 would turn into -25536; with it,
    // 32767 is stored.
    h->parallel_degree = int16_t(degree > 32767 ? 32767 : degree);
    return h;
}

char *pa_dotted_name2(pa_ParseContext *context, const char *a, const char *b) {
    // One missing part makes the whole name null instead of a partial one.
    if (a == nullptr || b == nullptr) return nullptr;
    size_t la = strlen(a), lb = strlen(b);
    char *t = static_cast<char *>(heap_alloc(context->heap, PA_TAG_TEXT_LEAF, la + lb + 2));
    memcpy(t, a, la);
    t[la] = '.';
    memcpy(t + la + 1, b, lb + 1);
    return t;
}

char *pa_dotted_name3(pa_ParseContext *context, const char *a, const char *b, const char *c) {
    if (a == nullptr || b == nullptr || c == nullptr) return nullptr;
    // Joins from the left, first a.b and then a.b.c. The text for a.b is a separate heap
    // allocation and is not freed here.
    return pa_dotted_name2(context, pa_dotted_name2(context, a, b), c);
}
