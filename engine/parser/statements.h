// Statement nodes and the definitions of stored objects: the builders the
// grammar's actions call to make statement nodes, record their kinds and
// option clauses, mark the dialect, keep the source text of created views
// (and, once their grammar exists, procedures, triggers and events), and
// build object-name and view-definition records.
//
// A statement of a family that both dialects share is reduced in two steps:
// its own rule records the kind (pa_set_statement_kind) and option clause
// (pa_set_statement_options) in the context, and the statement level fills
// the current node with them (pa_statement_from_context_root), or a body
// makes a new node (pa_statement_from_context).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/parser/parser.h"
#include "engine/parser/statement_kinds.h"

// First flag byte of a statement node.
enum : uint8_t {
    PA_STMT_CRLF = 0x01,
    PA_STMT_EXPRESSION = 0x10,
    PA_STMT_NATIVE_DIALECT = 0x20,  // server-dialect procedure text: the second dialect is refused
    PA_STMT_OPTIMIZE_MAY_SKIP = 0x40,
};
// Second flag byte.
enum : uint8_t {
    PA_STMT_FORCE_OPTIMIZATION = 0x01,
    PA_STMT_DBSPACE_RECORD = 0x02,  // kind 0 is CREATE DBSPACE, not an expression entry's answer
    PA_STMT_HAS_HOST_VARIABLES = 0x40,
};

enum : uint16_t {
    PA_TAG_VIEW_OPTIONS = 75,
    PA_TAG_VIEW_DEFINITION = 76,
    PA_TAG_OBJECT_NAME = 209,
};

enum : size_t { PA_NAME_MAX = 128, PA_SOURCE_PREFIX_SIZE = 512 };

// Object-name record (tables, views, procedures): absent parts are null.
struct pa_ObjectName {
    char *server;
    char *database;
    char *owner;
    char *name;
    uint16_t line;
};

// Materialized-view options record.
struct pa_ViewOptions {
    char *dbspace;
    intptr_t option1;
    intptr_t option2;
    int16_t value;   // -1 from CREATE MATERIALIZED VIEW
    uint8_t flags;   // bits 0 and 1 from the grammar; CREATE MATERIALIZED VIEW sets bit 0
};

// View definition record.
enum : int32_t { PA_VIEW_QUERY = 1, PA_VIEW_HIDDEN = 2 };
enum : uint8_t { PA_VIEW_CHECK_OPTION = 0x01, PA_VIEW_CREATED = 0x02, PA_VIEW_MATERIALIZED = 0x20 };
struct pa_ViewDefinition {
    int32_t kind;  // 1 query, 2 hidden text, else ALTER VIEW's alteration code
    pa_ObjectName *name;
    pa_List *columns;
    pa_Node *query;
    void *reserved;  // left cleared
    char *hidden_text;
    pa_ViewOptions *options;
    uint8_t flags;
};

// ---- statement nodes ----------------------------------------------------

// A new node of the kind over the record; the host variables met so far
// belong to it; its source is kept when the kind asks for it.
pa_Statement *pa_statement(pa_ParseContext *context, int kind, void *record);
// Fills the context's current (top-level) node instead.
pa_Statement *pa_set_statement(pa_ParseContext *context, int kind, void *record);
void *pa_set_statement_kind(pa_ParseContext *context, int kind, void *record);
void *pa_set_statement_options(pa_ParseContext *context, void *options, void *record);
pa_Statement *pa_statement_from_context(pa_ParseContext *context, void *record);
pa_Statement *pa_statement_from_context_root(pa_ParseContext *context, void *record);
pa_Statement *pa_statement_with_extra(pa_ParseContext *context, int kind, void *record, void *extra);
// An empty statement (kind 149) carrying the line.
pa_Statement *pa_statement_with_kind(pa_ParseContext *context, int line);
// The option clause of a statement.
pa_Statement *pa_attach_cursor_options(pa_ParseContext *context, pa_Statement *statement, void *options);
pa_Statement *pa_set_statement_line(pa_ParseContext *context, pa_Statement *statement, int line);
pa_Statement *pa_set_statement_label(pa_ParseContext *context, pa_Statement *statement, char *label);

// Keeps the lexer's source copy as the node's source text, behind a
// "comment to preserve format on ..." prefix, when the options ask for it
// and the kind keeps its source; drops the copy of a definition that keeps
// nothing.
pa_Statement *pa_save_source_copy(pa_ParseContext *context, pa_Statement *statement);

// ---- dialect and lexer marks ----------------------------------------------

pa_Statement *pa_mark_native_dialect(pa_ParseContext *context);
// A construct only the second dialect has: a syntax error near the word (or
// the current token) in server-dialect procedure text, else the statement
// is marked second-dialect.
pa_Statement *pa_mark_dialect2(pa_ParseContext *context, const char *word);
pa_ParseContext *pa_mark_variables_scope(pa_ParseContext *context);
pa_ParseContext *pa_mark_block(pa_ParseContext *context);
pa_ParseContext *pa_mark_routine(pa_ParseContext *context);
pa_ParseContext *pa_allow_backslash_names(pa_ParseContext *context);

// ---- names and views --------------------------------------------------------

// Raises the name-length error (SQLCODE -250) for a name over 128 bytes.
pa_ObjectName *pa_object_name(pa_ParseContext *context, char *server, char *database, char *owner, char *name);
pa_ViewDefinition *pa_create_view(pa_ParseContext *context, pa_ObjectName *name, pa_List *columns, pa_Node *query,
                                  bool check_option, bool in_common_table_expression);
pa_ViewDefinition *pa_hidden_view(pa_ParseContext *context, pa_ObjectName *name, char *hidden_text,
                                  bool materialized);
pa_ViewDefinition *pa_alter_view(pa_ParseContext *context, pa_ObjectName *name, int alteration, bool materialized);
pa_ViewDefinition *pa_materialized_view_options(pa_ParseContext *context, pa_ViewDefinition *view, char *dbspace,
                                                intptr_t option1, intptr_t option2, int value, int flags);

// ---- grammar helpers --------------------------------------------------------

// A cleared record of the parse's heap.
void *pa_record_new(pa_ParseContext *context, uint16_t tag, size_t size);
template <class T>
T *pa_new_record(pa_ParseContext *context, uint16_t tag) {
    return static_cast<T *>(pa_record_new(context, tag, sizeof(T)));
}
// Raises the name-length error (SQLCODE -250) for a name over 128 bytes.
void pa_check_name_length(pa_ParseContext *context, const char *name);

// A keyword standing for a name: an identifier of the keyword's text as
// written (the lexer keeps the last keyword's text), else as the keyword
// table spells it.
char *pa_keyword_identifier(pa_ParseContext *context, intptr_t token);
// A construct of the second dialect reported to the SQL flagger by its text.
void pa_flag_dialect2_construct(pa_ParseContext *context, const char *text);
