// The statement front end's copy entry.
#include "engine/semantic/statement_copy.h"

#include <string.h>

#include "engine/parser/parser.h"
#include "engine/parser/query_records.h"
#include "engine/parser/statement_kinds.h"
#include "engine/request/request_error.h"
#include "engine/semantic/tree_copy.h"
#include "engine/store/heap.h"

// Null options give null, so a statement without query options gets a copy without them.
pa_QueryOptions *CopyQueryOptions(AnnotationContext *context, const pa_QueryOptions *options) {
    if (options == nullptr) return nullptr;
    pa_QueryOptions *n =
        static_cast<pa_QueryOptions *>(heap_alloc(context->heap, PA_TAG_QUERY_OPTION, sizeof(pa_QueryOptions)));
    // Cleared first, so a member that is not assigned below reads as null or zero in the copy.
    memset(n, 0, sizeof *n);
    n->plan = CopyParseTree(context, options->plan);
    n->matview = sem_copy_name(context, options->matview);
    // Bits above 0 and 1 are dropped: flags of 0x07 arrive as 0x03.
    n->flags = uint8_t(options->flags & 0x03);
    for (const pa_List *l = options->settings; l != nullptr; l = l->next) {
        const pa_OptionSetting *s = static_cast<const pa_OptionSetting *>(l->item);
        // A cell without a setting is skipped, so the new list can be shorter than the source's.
        if (s == nullptr) continue;
        // This record gets no memset, so a member added to pa_OptionSetting has to be assigned
        // here as well.
        pa_OptionSetting *m =
            static_cast<pa_OptionSetting *>(heap_alloc(context->heap, PA_TAG_OPTION_SETTING, sizeof(pa_OptionSetting)));
        m->name = sem_copy_name(context, s->name);
        m->value = CopyParseTree(context, s->value);
        m->setting_flags = uint8_t(s->setting_flags & 0x07);
        m->user = sem_copy_name(context, s->user);
        pa_List *cell = pa_list_cell(context->heap, m, l->line);
        cell->next = n->settings;  // the new list holds them in reverse order
        n->settings = cell;
    }
    return n;
}

namespace {

// Null means no usable copy: an unsupported kind, a record of the wrong type or a part that could
// not be copied. CopyStatementPart turns that into its 0.
void *copy_statement(AnnotationContext *c, pa_ParseContext *pc, const pa_Statement *source, bool forRewrite) {
    if (source->kind != PA_KIND_QUERY && source->kind != PA_KIND_SELECT_INTO_TABLE) return nullptr;
    pa_Statement *s = pa_statement_begin(pc);
    s->kind = source->kind;
    s->options = CopyQueryOptions(c, static_cast<const pa_QueryOptions *>(source->options));
    pa_Node *body = static_cast<pa_Node *>(source->record);
    if (source->kind == PA_KIND_QUERY) {
        s->record = forRewrite ? CopyForRewrite(c, body, true, nullptr, false) : CopyParseTree(c, body);
        return s->record != nullptr ? s : nullptr;
    }
    // For SELECT INTO the record is an insert node holding the target table and the query; a
    // record of another type is refused.
    if (body == nullptr || body->type != E_INSERT) return nullptr;
    const pa_Insert *insert = static_cast<const pa_Insert *>(body);
    // Only the line, the target table and the query reach the new insert node.
    pa_Insert *n = static_cast<pa_Insert *>(pa_node_new(c->heap, E_INSERT, body->line));
    if (insert->table != nullptr && insert->table->type == E_TABLE_NAME)
        n->table = CopyTableName(c, static_cast<pa_TableName *>(insert->table));
    n->query = CopyParseTree(c, insert->query);
    s->record = n;
    // Half a copy counts as none: both the target and the query must be there.
    return n->table != nullptr && n->query != nullptr ? s : nullptr;
}

}  // namespace

int CopyStatementPart(const void *heap, Connection *connection, const pa_ParseOptions *options, const void *source,
                      void **out, int what, bool forRewrite, bool keepBindings, SemSubstitution *substitutions,
                      int32_t ownerSource) {
    // Both contexts live on the stack for this call alone, while the copy is made in the caller's
    // heap and outlives them.
    pa_ParseContext pc;
    pa_context_init(&pc, options, connection, heap, nullptr, nullptr);
    AnnotationContext c;
    c.factory = &pc;
    c.heap = const_cast<void *>(heap);
    c.substitutions = substitutions;
    c.ownerSource = ownerSource;
    if (keepBindings) c.flags |= SEM_FLAG_KEEP_BINDINGS;
    void *made = nullptr;
    // An unknown kind leaves the result null and so returns 0.
    switch (what) {
    case SEM_COPY_STATEMENT:
        // copy_statement reads the source's kind at once, so a null source is stopped here; the
        // node, list and name copiers get their source as it is.
        if (source != nullptr) made = copy_statement(&c, &pc, static_cast<const pa_Statement *>(source), forRewrite);
        break;
    case SEM_COPY_NODE: made = CopyParseTree(&c, static_cast<pa_Node *>(const_cast<void *>(source))); break;
    case SEM_COPY_NODE_LIST:
        made = CopyNodeList(&c, static_cast<pa_List *>(const_cast<void *>(source)), 0);
        break;
    case SEM_COPY_NAME_LIST:
        // The last argument tells the two list copies apart: 1 for names, 0 for nodes.
        made = CopyNodeList(&c, static_cast<pa_List *>(const_cast<void *>(source)), 1);
        break;
    case SEM_COPY_NAME: made = sem_copy_name(&c, static_cast<const char *>(source)); break;
    default: break;
    }
    pa_context_release(&pc);
    if (out != nullptr) *out = made;
    // The slot is written before this test, so with an error pending it can hold a copy although
    // the result is 0. Callers have to go by the result, not by the pointer.
    return made != nullptr && !err_pending() ? 1 : 0;
}
