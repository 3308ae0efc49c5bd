// Statement nodes, dialect marks, source preservation, object names and view
// definitions.
#include "engine/parser/statements.h"

#include <stdio.h>
#include <string.h>

#include "engine/ddl/flagger.h"
#include "engine/parser/definitions.h"
#include "engine/parser/keywords.h"
#include "engine/parser/queries.h"
#include "engine/request/connection.h"
#include "engine/store/heap.h"
#include "utils/messages/msg_output.h"

namespace {

// Builds statement nodes and the object-name and view records they carry, cleared, on the parse's
// heap. A statement gets a node of its own (pa_statement) or fills context->root
// (pa_set_statement); both finish in pa_save_source_copy, which must come after kind and record
// are set because the source prefix is built from them. When a rule reads the kind and option
// clause before the node is filled, they wait in the context's pending fields for a from_context
// builder. The mark functions set flags on the root node or the lexer.
enum : uint32_t { FLAG_DIALECT2 = 0x008, MSG_VIEW_HOST_VARIABLES = 5074 };

// Appends "\"a\".\"b\"" (empty parts stay empty between the quotes).
void quoted_two_part(char *out, size_t size, const char *a, const char *b) {
    // Writing starts at the end of the text already in out, so out must be a terminated string.
    // snprintf gets only the room left: a long name is cut, but the result stays terminated.
    size_t n = strlen(out);
    if (n < size) snprintf(out + n, size - n, "\"%s\".\"%s\"", a != nullptr ? a : "", b != nullptr ? b : "");
}

// Answers an empty string when there is no connection or no user name, so callers can print the
// result without a null check.
const char *current_user_name(pa_ParseContext *context) {
    if (context->connection == nullptr) return "";
    const char *user = context->connection->UserName();
    return user != nullptr ? user : "";
}

pa_Statement *new_statement(pa_ParseContext *context) {
    pa_Statement *s = pa_new_record<pa_Statement>(context, PA_TAG_STATEMENT);
    // Numbers come from a counter in the context, so they rise in the order nodes are built here.
    s->node_number = context->next_node_id++;
    return s;
}

void append(char *out, size_t size, const char *text) {
    size_t n = strlen(out);
    // Needs room for at least one character beside the terminator: with size 8, 6 characters held
    // leave room for one more and 7 leave none.
    if (n + 1 < size) snprintf(out + n, size - n, "%s", text);
}

// The prefix of a definition that keeps its source, or false when the
// statement keeps nothing (its copy is then dropped).
bool source_prefix(pa_ParseContext *context, const pa_Statement *statement, char *prefix, size_t size) {
    const char *user = current_user_name(context);
    switch (statement->kind) {
    case PA_KIND_CREATE_VIEW:
    case PA_KIND_ALTER_VIEW: {
        const pa_ViewDefinition *view = static_cast<const pa_ViewDefinition *>(statement->record);
        // Only a view with a query keeps its source; hidden views and the other alterations carry
        // different kinds and stop here.
        if (view == nullptr || view->kind != PA_VIEW_QUERY) return false;
        const pa_ObjectName *name = view->name;
        const char *owner = name != nullptr ? name->owner : nullptr;
        append(prefix, size, "view ");
        // A view written without an owner is shown under the current user, for CREATE and ALTER
        // alike: user u1 and view v give view "u1"."v".
        quoted_two_part(prefix, size, owner != nullptr ? owner : user, name != nullptr ? name->name : nullptr);
        return true;
    }
    case PA_KIND_CREATE_PROCEDURE:
    case PA_KIND_ALTER_PROCEDURE: {
        const pa_RoutineDefinition *r = static_cast<const pa_RoutineDefinition *>(statement->record);
        // A procedure with no body, an external body or hidden text keeps no source.
        if (r == nullptr || r->body == nullptr || pa_external_body(r->body) || (r->flags & PA_ROUTINE_HIDDEN) ||
            r->hidden_text != nullptr)
            return false;
        const char *owner = r->name != nullptr ? r->name->owner : nullptr;
        // An ALTER's owner comes from the catalog's lookup, when it found one.
        if (owner == nullptr && statement->kind == PA_KIND_CREATE_PROCEDURE) owner = user;
        append(prefix, size, "procedure ");
        // An ALTER whose owner is still null shows as an empty first part, "".
        quoted_two_part(prefix, size, owner, r->name != nullptr ? r->name->name : nullptr);
        return true;
    }
    case PA_KIND_CREATE_TRIGGER:
    case PA_KIND_ALTER_TRIGGER: {
        const pa_TriggerDefinition *t = static_cast<const pa_TriggerDefinition *>(statement->record);
        if (t == nullptr || t->hidden_text != nullptr || (t->flags & PA_TRIGGER_HIDDEN)) return false;
        append(prefix, size, "trigger ");
        // A trigger is named in three parts, its table first: owner o, table t and trigger g give
        // trigger "o"."t"."g". A missing owner stays empty here and is not replaced by the user.
        quoted_two_part(prefix, size, t->table != nullptr ? t->table->owner : nullptr,
                        t->table != nullptr ? t->table->name : nullptr);
        append(prefix, size, ".\"");
        append(prefix, size, t->head != nullptr && t->head->name != nullptr ? t->head->name : "");
        append(prefix, size, "\"");
        return true;
    }
    case PA_KIND_CREATE_EVENT:
    case PA_KIND_ALTER_EVENT: {
        // Both event records begin with the event's name.
        const char *const *name = static_cast<const char *const *>(statement->record);
        append(prefix, size, "event \"");
        append(prefix, size, name != nullptr && *name != nullptr ? *name : "");
        append(prefix, size, "\"");
        return true;
    }
    default:
        return false;
    }
}

// This list must match the cases of source_prefix: a kind missing here never reaches it, and a
// kind only listed here falls to its default and has its copy dropped.
bool keeps_source_kind(int kind) {
    switch (kind) {
    case PA_KIND_CREATE_VIEW:
    case PA_KIND_ALTER_VIEW:
    case PA_KIND_CREATE_PROCEDURE:
    case PA_KIND_ALTER_PROCEDURE:
    case PA_KIND_CREATE_TRIGGER:
    case PA_KIND_ALTER_TRIGGER:
    case PA_KIND_CREATE_EVENT:
    case PA_KIND_ALTER_EVENT:
        return true;
    default:
        return false;
    }
}

}  // namespace

// ---- statement nodes ------------------------------------------------------

pa_Statement *pa_statement(pa_ParseContext *context, int kind, void *record) {
    pa_Statement *s = new_statement(context);
    s->kind = uint16_t(kind);
    pa_Statement *current = context->root;
    bool definition = kind == PA_KIND_CREATE_PROCEDURE || kind == PA_KIND_CREATE_TRIGGER ||
                      kind == PA_KIND_ALTER_TRIGGER || kind == PA_KIND_ALTER_PROCEDURE;
    // The root holds the mark pa_mark_dialect2 made while the text was read; a procedure or
    // trigger node takes it over, and other kinds start at 0.
    s->second_dialect = definition && current != nullptr ? current->second_dialect : 0;
    s->record = record;
    // Host variables belong to the innermost statement made after them.
    if (current != nullptr && (current->flags2 & PA_STMT_HAS_HOST_VARIABLES)) {
        // The mark is moved, not copied, so a later node cannot claim the same variables.
        current->flags2 &= uint8_t(~PA_STMT_HAS_HOST_VARIABLES);
        s->flags2 |= PA_STMT_HAS_HOST_VARIABLES;
    }
    return pa_save_source_copy(context, s);
}

pa_Statement *pa_set_statement(pa_ParseContext *context, int kind, void *record) {
    // Only kind and record are overwritten, so marks already on the root, such as its dialect or
    // host variables, survive.
    pa_Statement *s = context->root != nullptr ? context->root : pa_statement_begin(context);
    s->kind = uint16_t(kind);
    s->record = record;
    if (context->lexer.flags & PA_LEX_SAW_CRLF) s->flags1 |= PA_STMT_CRLF;
    return pa_save_source_copy(context, s);
}

void *pa_set_statement_kind(pa_ParseContext *context, int kind, void *record) {
    // The from_context builders read this kind but do not clear it, so each statement that goes
    // through them must record its own first. The record is passed through unchanged as the
    // action's value.
    context->pending_statement_kind = kind;
    return record;
}

void *pa_set_statement_options(pa_ParseContext *context, void *options, void *record) {
    context->pending_options = options;
    return record;
}

pa_Statement *pa_statement_from_context(pa_ParseContext *context, void *record) {
    pa_Statement *s = pa_statement(context, context->pending_statement_kind, record);
    if (context->pending_options != nullptr) {
        pa_attach_cursor_options(context, s, context->pending_options);
        // Cleared once used; otherwise the next statement built from the context would receive
        // this clause too.
        context->pending_options = nullptr;
    }
    return s;
}

pa_Statement *pa_statement_from_context_root(pa_ParseContext *context, void *record) {
    pa_Statement *s = pa_set_statement(context, context->pending_statement_kind, record);
    if (context->pending_options != nullptr) {
        pa_attach_cursor_options(context, s, context->pending_options);
        context->pending_options = nullptr;
    }
    return s;
}

pa_Statement *pa_statement_with_extra(pa_ParseContext *context, int kind, void *record, void *extra) {
    pa_Statement *s = pa_statement(context, kind, record);
    // Set after the source copy has been handled, which works because source_prefix does not look
    // at extra.
    s->extra = extra;
    return s;
}

pa_Statement *pa_statement_with_kind(pa_ParseContext *context, int line) {
    pa_Statement *s = pa_statement(context, PA_KIND_EMPTY, nullptr);
    s->line = uint16_t(line);
    return s;
}

pa_Statement *pa_attach_cursor_options(pa_ParseContext *, pa_Statement *statement, void *options) {
    statement->options = options;
    // The untyped pointer is read as pa_QueryOptions, so no other record may be passed. The force
    // option is mirrored in the node's own flags; attaching null options later removes the clause
    // but not that flag.
    if (options != nullptr && (static_cast<pa_QueryOptions *>(options)->flags & PA_OPTION_FORCE))
        statement->flags2 |= PA_STMT_FORCE_OPTIMIZATION;
    return statement;
}

pa_Statement *pa_set_statement_line(pa_ParseContext *, pa_Statement *statement, int line) {
    statement->line = uint16_t(line);
    return statement;
}

pa_Statement *pa_set_statement_label(pa_ParseContext *, pa_Statement *statement, char *label) {
    statement->label = label;
    return statement;
}

// ---- source preservation ----------------------------------------------------

pa_Statement *pa_save_source_copy(pa_ParseContext *context, pa_Statement *statement) {
    // Other kinds return without touching the lexer's copy. This matters for statements inside a
    // procedure body: their nodes pass through here while the copy begun by pa_mark_routine must
    // last until the procedure's own node is built.
    if (!(context->options->flags & PA_OPT_KEEP_SOURCE) || !keeps_source_kind(statement->kind)) return statement;
    pa_Lexer *lx = &context->lexer;
    char prefix[PA_SOURCE_PREFIX_SIZE];
    // Also gives the buffer its terminator, which the appending helpers need to find the end.
    snprintf(prefix, sizeof prefix, "comment to preserve format on ");
    if (!source_prefix(context, statement, prefix, sizeof prefix)) {
        // Dropped so that the text of this definition does not remain in the lexer for a later
        // one.
        pa_source_copy_reset(lx);
        return statement;
    }
    // The copy has to be taken before the reset. When there is none, source_text is left unset.
    pa_Constant *copy = pa_source_copy_finish(lx);
    pa_source_copy_reset(lx);
    if (copy == nullptr) return statement;
    append(prefix, sizeof prefix, " is {");
    // For view v of owner u1 the kept text begins: comment to preserve format on view "u1"."v" is
    // { and the copied source follows.
    statement->source_text = pa_chain_prepend(context, copy, prefix, strlen(prefix), false);
    return statement;
}

// ---- dialect and lexer marks --------------------------------------------------

pa_Statement *pa_mark_native_dialect(pa_ParseContext *context) {
    pa_Statement *s = context->root;
    // This must be set before any second-dialect construct is read, because pa_mark_dialect2 tests
    // it at that moment and nothing here looks back at marks already made.
    if (s != nullptr) s->flags1 |= PA_STMT_NATIVE_DIALECT;
    return s;
}

pa_Statement *pa_mark_dialect2(pa_ParseContext *context, const char *word) {
    pa_Statement *s = context->root;
    if (s == nullptr) return s;
    if (s->flags1 & PA_STMT_NATIVE_DIALECT) pa_syntax_error(context, word);
    s->second_dialect = 1;
    return s;
}

pa_ParseContext *pa_mark_variables_scope(pa_ParseContext *context) {
    context->lexer.flags |= PA_LEX_NO_AT_HOSTVARS;
    return context;
}

pa_ParseContext *pa_mark_block(pa_ParseContext *context) {
    context->lexer.flags |= PA_LEX_NO_AT_HOSTVARS;
    return context;
}

pa_ParseContext *pa_mark_routine(pa_ParseContext *context) {
    context->lexer.flags |= PA_LEX_NO_AT_HOSTVARS;
    // Starts the copy that pa_save_source_copy finishes. It starts whether or not
    // PA_OPT_KEEP_SOURCE is set; the option is tested only when the node is built.
    pa_source_copy_begin(&context->lexer, false);
    return context;
}

pa_ParseContext *pa_allow_backslash_names(pa_ParseContext *context) {
    context->lexer.flags |= PA_LEX_BACKSLASH_NAMES;
    return context;
}

// ---- names and views ----------------------------------------------------------

void *pa_record_new(pa_ParseContext *context, uint16_t tag, size_t size) {
    void *r = heap_alloc(context->heap, tag, size);
    // The builders rely on this clearing: fields they do not mention read as null or 0. No
    // constructor runs, so records must be plain data.
    memset(r, 0, size);
    return r;
}

void pa_check_name_length(pa_ParseContext *context, const char *name) {
    // Counts bytes, not characters: 128 pass and 129 raise the error. A null name passes.
    if (name != nullptr && strlen(name) > PA_NAME_MAX) pa_raise(context, PA_STATUS_NAME_TOO_LONG, name);
}

pa_ObjectName *pa_object_name(pa_ParseContext *context, char *server, char *database, char *owner, char *name) {
    // Only the last part is measured here; server, database and owner are stored as given.
    pa_check_name_length(context, name);
    pa_ObjectName *r = pa_new_record<pa_ObjectName>(context, PA_TAG_OBJECT_NAME);
    r->server = server;
    r->database = database;
    r->owner = owner;
    r->name = name;
    // The field named line receives the lexer's token offset, cut to 16 bits.
    r->line = uint16_t(context->lexer.token_offset);
    return r;
}

pa_ViewDefinition *pa_create_view(pa_ParseContext *context, pa_ObjectName *name, pa_List *columns, pa_Node *query,
                                  bool check_option, bool in_common_table_expression) {
    // A common table expression is built by this function too and may use host variables. The test
    // reads the root's mark, so it must run before pa_statement moves that mark to the new node.
    if (!in_common_table_expression && context->root != nullptr &&
        (context->root->flags2 & PA_STMT_HAS_HOST_VARIABLES)) {
        char text[PA_STATUS_TEXT_SIZE];
        msg_format_server(text, sizeof text, MSG_VIEW_HOST_VARIABLES, "A view definition may not use host variables");
        pa_raise(context, PA_STATUS_SYNTAX_ERROR, text);
    }
    pa_ViewDefinition *v = pa_new_record<pa_ViewDefinition>(context, PA_TAG_VIEW_DEFINITION);
    v->kind = PA_VIEW_QUERY;
    v->name = name;
    v->columns = columns;
    v->query = query;
    // The created bit is set in either case: 0x03 with the check option, 0x02 without. The hidden
    // and altered views below do not get it.
    v->flags = uint8_t((check_option ? PA_VIEW_CHECK_OPTION : 0) | PA_VIEW_CREATED);
    return v;
}

pa_ViewDefinition *pa_hidden_view(pa_ParseContext *context, pa_ObjectName *name, char *hidden_text,
                                  bool materialized) {
    pa_ViewDefinition *v = pa_new_record<pa_ViewDefinition>(context, PA_TAG_VIEW_DEFINITION);
    v->kind = PA_VIEW_HIDDEN;
    v->name = name;
    v->hidden_text = hidden_text;
    if (materialized) v->flags |= PA_VIEW_MATERIALIZED;
    return v;
}

pa_ViewDefinition *pa_alter_view(pa_ParseContext *context, pa_ObjectName *name, int alteration, bool materialized) {
    pa_ViewDefinition *v = pa_new_record<pa_ViewDefinition>(context, PA_TAG_VIEW_DEFINITION);
    // The alteration code shares this field with PA_VIEW_QUERY and PA_VIEW_HIDDEN, so it must not
    // be 1 or 2; a 1 would make source_prefix treat the alteration as a view with a query.
    v->kind = alteration;
    v->name = name;
    if (materialized) v->flags |= PA_VIEW_MATERIALIZED;
    return v;
}

pa_ViewDefinition *pa_materialized_view_options(pa_ParseContext *context, pa_ViewDefinition *view, char *dbspace,
                                                intptr_t option1, intptr_t option2, int value, int flags) {
    pa_ViewOptions *o = pa_new_record<pa_ViewOptions>(context, PA_TAG_VIEW_OPTIONS);
    o->dbspace = dbspace;
    o->option1 = option1;
    o->option2 = option2;
    o->value = int16_t(value);
    // Only the two low bits are kept, so 7 is stored as 3.
    o->flags = uint8_t(flags & 0x03);
    view->options = o;
    // pa_create_view has no parameter for this, so a view it made becomes materialized here.
    view->flags |= PA_VIEW_MATERIALIZED;
    return view;
}

// ---- grammar helpers ------------------------------------------------------------

char *pa_keyword_identifier(pa_ParseContext *context, intptr_t token) {
    const char *written = context->lexer.previous_keyword;
    size_t n = strlen(written);
    // The lexer's last keyword may not be the one meant, so its spelling is used only when it
    // looks up to the same token. Otherwise the keyword table's text stands in, or an empty name
    // when the table has none.
    if (n == 0 || pa_keyword_lookup(written, n, nullptr) != int(token)) {
        written = pa_keyword_text_of(int(token));
        if (written == nullptr) written = "";
        n = strlen(written);
    }
    return pa_constant_intern(context, E_IDENT, written, n, false);
}

void pa_flag_dialect2_construct(pa_ParseContext *context, const char *text) {
    if (context->flagger == nullptr) return;
    // Noted first, because the two tests below ask for the flagger's findings; the construct is
    // reported only when an error or a warning was found.
    flagger_note_construct(context->flagger, FLAG_DIALECT2);
    if (!flagger_error_found(context->flagger) && !flagger_warning_found(context->flagger)) return;
    pa_Lexer *lx = &context->lexer;
    pa_flag_construct(context, text, 0, int16_t(lx->line), int16_t(lx->token_offset));
}
