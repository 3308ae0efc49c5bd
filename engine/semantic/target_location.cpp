// Target location of DELETE (and of UPDATE, which shares it): after
// annotation the statement has one FROM tree in which its target is a real
// member. A target that names a table of the FROM clause is merged with that
// reference (the FROM clause's reference stands for both); any other target
// is joined to the FROM clause on the right of a comma join; without a FROM
// clause the target is the FROM tree.
#include <string.h>

#include "engine/parser/parse_nodes.h"
#include "engine/parser/parser.h"
#include "engine/parser/queries.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/store/heap.h"
#include "utils/messages/err_assertion.h"

namespace {

enum : uint16_t { SEM_TAG_INDEX_NAME = 605 };

pa_TableName *ref_of(pa_Node *item) {
    if (item == nullptr) return nullptr;
    if (item->type == E_TABLE_NAME) return static_cast<pa_TableName *>(item);
    if (item->type == E_FROM_ITEM) return ref_of(static_cast<pa_FromItem *>(item)->table);
    return nullptr;
}

template <typename T>
void take_if_unset(T &to, const T &from) {
    if (to == T{}) to = from;
}

}  // namespace

void SetIndexHintName(AnnotationContext *context, pa_TableName *to, void *heap, const char *name) {
    char *copy = nullptr;
    if (name != nullptr) {
        const size_t n = strlen(name) + 1;
        copy = static_cast<char *>(heap_alloc(heap != nullptr ? heap : context->heap, SEM_TAG_INDEX_NAME, n));
        memcpy(copy, name, n);
    }
    // The text a reference holds is a piece of its own (the parser's copy
    // or one made here).
    if (to->index_name != nullptr) heap_free(to->index_name);
    to->index_name = copy;
}

void MergeTableRefs(AnnotationContext *context, pa_TableName *t, pa_TableName *f, pa_Node *statement) {
    // 1. T's column references now name F, in front of F's own.
    pa_ColumnRef *last = nullptr;
    for (pa_ColumnRef *r = t->ref_chain; r != nullptr; r = r->next_in_table) {
        r->table = f;
        r->ref_no = f->ref_no;
        last = r;
    }
    if (last != nullptr) {
        last->next_in_table = f->ref_chain;
        f->ref_chain = t->ref_chain;
        t->ref_chain = nullptr;
    }
    for (pa_List *l = t->computed_columns; l != nullptr; l = l->next) {
        pa_Node *n = static_cast<pa_Node *>(l->item);
        if (n != nullptr && n->type == E_COLUMN) static_cast<pa_ColumnRef *>(n)->table = f;
    }
    // 2. F takes T's place in the statement's scope list.
    if (statement != nullptr && pa_node_class(statement->type) == PA_CLASS_BLOCK) {
        pa_QueryHead *h = static_cast<pa_QueryHead *>(statement);
        for (pa_List *l = h->table_refs; l != nullptr; l = l->next)
            if (l->item == t) l->item = f;
    }
    f->next_in_block = t->next_in_block;
    t->next_in_block = nullptr;
    // 3. What F leaves unset comes from T.
    take_if_unset(f->server, t->server);
    take_if_unset(f->database, t->database);
    take_if_unset(f->owner, t->owner);
    take_if_unset(f->derived_query, t->derived_query);
    take_if_unset(f->column_names, t->column_names);
    take_if_unset(f->computed_columns, t->computed_columns);
    take_if_unset(f->column_checks, t->column_checks);
    take_if_unset(f->table_checks, t->table_checks);
    take_if_unset(f->check_option, t->check_option);
    // The target's publication conditions stay with the reference that
    // stands for it.
    take_if_unset(f->publication_conditions, t->publication_conditions);
    take_if_unset(f->table_def, t->table_def);
    if (f->table_no < 0) f->table_no = t->table_no;
    take_if_unset(f->top_table_no, t->top_table_no);
    take_if_unset(f->containing_view, t->containing_view);
    if (f->lock_granularity > 2) f->lock_granularity = t->lock_granularity;
    if (f->lock_mode > 2) f->lock_mode = t->lock_mode;
    if (f->isolation == 255) f->isolation = t->isolation;
    if (f->index_mode == 1 && t->index_mode != 1) {
        f->heap = t->heap;
        SetIndexHintName(context, f, t->heap, t->index_name);
        f->index_mode = t->index_mode;
        f->index_number = t->index_number;
    }
    f->ref_flags |= t->ref_flags & (0x1FFu | 0x1000u);
    f->trigger_flags |= uint8_t(t->trigger_flags & 0x01);
    f->hint_flags |= uint8_t(t->hint_flags & 0x03);
}

int SettleTarget(AnnotationContext *context, pa_Node *statement, pa_Node **target, pa_Node **from, bool update) {
    pa_Block *block = static_cast<pa_Block *>(statement);
    if (*from == nullptr) {
        *from = *target;
        block->input = *target;
        return 1;
    }
    pa_TableName *t = ref_of(*target);
    if (t == nullptr) return 0;
    pa_TableName *f = t->linked;
    if (f != nullptr && f != t) {
        MergeTableRefs(context, t, f, statement);
        pa_FromItem *item = (*target)->type == E_FROM_ITEM ? static_cast<pa_FromItem *>(*target) : nullptr;
        if (item != nullptr) item->table = f;
        else *target = f;
        return 1;
    }
    if (*from == *target || static_cast<pa_Block *>(*from)->next == *target) {
        if (update) err_assertion_request(107001, "Duplicate table in UPDATE statement");
        else err_assertion_request(107000, "Duplicate table in DELETE statement");
    }
    pa_ParseContext pc;
    pa_context_init(&pc, context->options != nullptr ? context->options->parse : nullptr, context->connection,
                    context->heap, context->stmtInfo, nullptr);
    pa_Node *join = pa_join(&pc, E_JOIN_COMMA, *from, *target, nullptr);
    pa_context_release(&pc);
    *from = join;
    block->input = join;
    return err_pending() ? 0 : 1;
}
