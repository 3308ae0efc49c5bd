// The unparser's working record and the operations its printers share: the
// character writer with spacing and indentation, line tracking with the
// replay of kept comments, tokens, names, literals, lists and the notes
// around pieces only the server's own dialect has. Used only by the
// unparse_*.cpp files.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/parser/parse_nodes.h"
#include "engine/parser/unparser.h"

class UTCollationImplementationBase;
struct pa_OrderItem;
struct pa_Window;
struct pa_DataType;
struct pa_ObjectName;

enum : uint8_t {
    PA_UNP_HOST_PRINTER = 0x02,
    PA_UNP_STORED_BODY = 0x04,
    PA_UNP_ONE_LINE = 0x08,
    PA_UNP_PENDING_SPACE = 0x10,
    PA_UNP_PER_STATEMENT = 0x20,
    PA_UNP_CRLF = 0x40,
};

struct pa_UnparseContext {
    UTBufferedOStream *out;
    const void *heap;
    const UTCollationImplementationBase *charset;  // character lengths, identifier classes
    Connection *connection;
    const pa_UnparseSettings *settings;
    uint32_t option_flags;  // the parse options' flag word (0 without options)
    pa_ParseStatus *status;
    pa_ErrorFrame *frame;
    pa_HostPrinter *host_printer;
    const void *root;
    uint32_t kind;
    uint32_t option_count;
    const uint32_t *option_ids;
    int32_t column;
    int32_t indent;
    int32_t note_depth;
    int32_t line;  // output lines so far: wider than the source lines a record keeps, so a long batch never wraps it
    pa_LineRecord *next_comment;
    pa_LineRecord *last_comment;
    pa_List *parameters;
    pa_List *declarations;  // the declaration lists of the enclosing compound statements, innermost first
    const pa_Node *select_item;  // the select-list item being printed, while its own node prints
    uint32_t dialect;
    uint8_t flags;
    char last;  // the last byte written, for the rule that keeps "--" and "/*" apart
};

// ---- the writer -------------------------------------------------------------

void unp_put_char(pa_UnparseContext *u, char c);
void unp_put_text(pa_UnparseContext *u, const char *text, size_t length);
void unp_put_cstr(pa_UnparseContext *u, const char *text);
// A word of its own (a keyword's text, a number, a name): one space before
// it when a space is pending; a space is pending after it.
void unp_put_word(pa_UnparseContext *u, const char *text, size_t length);
void unp_newline_if_needed(pa_UnparseContext *u);
void unp_goto_line(pa_UnparseContext *u, int line);
void unp_set_line(pa_UnparseContext *u, int line);
void unp_line_break(pa_UnparseContext *u);
// Prints the comments still pending (the end of a statement list).
void unp_flush_comments(pa_UnparseContext *u);

// Tokens: characters, operator tokens with their own spaces, keywords.
void unp_put_token(pa_UnparseContext *u, int token);
// The "." between the parts of a qualified name.
void unp_put_dot(pa_UnparseContext *u);
void unp_put_identifier(pa_UnparseContext *u, const char *name);
// A statement's label and its ":": the word as it stands.
void unp_put_label(pa_UnparseContext *u, const char *name);
void unp_put_variable_name(pa_UnparseContext *u, const char *name);
// The bytes as they stand between quotes: the quote doubled, escapes where
// the lexer reads them, multi-byte characters whole.
void unp_put_escaped(pa_UnparseContext *u, const char *bytes, size_t length, char quote);
void unp_put_quoted(pa_UnparseContext *u, const char *bytes, size_t length, char quote);
void unp_put_string_literal(pa_UnparseContext *u, const char *bytes, size_t length);
void unp_put_int32(pa_UnparseContext *u, int32_t value);
void unp_put_decimal(pa_UnparseContext *u, const uint8_t *packed);
void unp_put_binary(pa_UnparseContext *u, const uint8_t *bytes, size_t length);

// Notes around pieces only the server's dialect has (statement lists of
// kind 6 printed in the second dialect): whether one was opened.
bool unp_open_note(pa_UnparseContext *u);
void unp_close_note(pa_UnparseContext *u, bool opened);

[[noreturn]] void unp_raise(pa_UnparseContext *u, int code);
// Raises 244 when the task's stack is short.
void unp_check_stack(pa_UnparseContext *u);

// ---- the printers -------------------------------------------------------------

void unp_expression(pa_UnparseContext *u, const pa_Node *node);
void unp_keyword_expression(pa_UnparseContext *u, int token, const pa_Node *node);
// Elements separated by ",", the lines of the cells followed.
void unp_expression_list(pa_UnparseContext *u, const pa_List *list);
// The same; for a select list (select_list set), the items of the second
// dialect's name = expression form.
void unp_item_list(pa_UnparseContext *u, const pa_List *list, bool select_list);
// "(" " " elements ")" " ".
void unp_paren_list(pa_UnparseContext *u, const pa_List *list);
void unp_search_condition(pa_UnparseContext *u, const pa_Node *node);
void unp_condition_list(pa_UnparseContext *u, int token, const pa_List *list);
void unp_where_of(pa_UnparseContext *u, int token, const pa_Node *query);
// The conditions placed in a FROM tree below node, each after *token (which
// becomes AND once one is printed); the null-supplying input of a LEFT or
// RIGHT join is left to that join.
void unp_where_walk(pa_UnparseContext *u, int *token, const pa_Node *node);
// Whether that input (the right one, or the left one) of a join of the type
// supplies NULLs as a LEFT or RIGHT join's does.
bool unp_supplies_nulls(uint32_t join_type, bool right_input);
void unp_data_type(pa_UnparseContext *u, const pa_DataType *type);

void unp_query(pa_UnparseContext *u, const pa_Node *query);
// The body of an INSERT, UPDATE or DELETE statement.
void unp_data_manipulation(pa_UnparseContext *u, const pa_Node *body);
// SET variable = value (kind 33); in the second dialect an assignment
// select prints as SELECT and takes in the assignment selects of the
// statements after it on its line. Answers the statement after the last
// one printed.
const pa_Statement *unp_set_variable(pa_UnparseContext *u, const pa_Statement *s);
void unp_table_reference(pa_UnparseContext *u, const pa_TableName *table, int statement_kind);
void unp_object_name(pa_UnparseContext *u, const pa_ObjectName *name, int statement_kind);
void unp_order_by(pa_UnparseContext *u, const pa_OrderItem *items);
void unp_order_items(pa_UnparseContext *u, const pa_OrderItem *items);
void unp_window_spec(pa_UnparseContext *u, const pa_Window *window);
void unp_for_clause(pa_UnparseContext *u, const struct pa_ForClause *clause);
void unp_option_clause(pa_UnparseContext *u, const struct pa_QueryOptions *options);

// Names compared under the charset's identifier equality.
bool unp_same_name(const pa_UnparseContext *u, const char *a, const char *b);
// Whether the declaration (a pa_Declaration) declares the variable.
bool unp_declares_variable(const pa_UnparseContext *u, const void *declaration, const char *name);
// The printers of procedural statements and definitions: false for a kind
// they do not print.
bool unp_procedural_statement(pa_UnparseContext *u, const pa_Statement *s);

constexpr int UNP_NO_STATEMENT = -1;
// An owner's name as the owner lookups answer it, with its terminator.
constexpr size_t UNP_OWNER_NAME_SIZE = 129;
// The connection's authority user's name, the owner of what a definition
// creates without one; null when there is none.
const char *unp_authority_owner(pa_UnparseContext *u, char *owner);
// The owner of a name printed without one in a statement of the kind (the
// lookup's switches follow the kind): the creator of what the name resolves
// to, or null (no kind, an error already pending, no database open, nothing
// found). A failed lookup leaves no error behind.
const char *unp_looked_up_owner(pa_UnparseContext *u, const char *server, const char *database, const char *name,
                                int statement_kind, char *owner);

// ---- statements -------------------------------------------------------------

// Prints one statement (line, label, dialect, note, head, the kind's
// printer, OPTION clause); answers the statement after it, or after the
// ones it folded into its text.
const pa_Statement *unp_statement(pa_UnparseContext *u, const pa_Statement *s);
// Statement-list modes: a body (wrapped in BEGIN ... END unless it is a
// compound statement), a nested list (a lone plain compound statement is
// looked through; in the second dialect more than one statement is
// wrapped).
enum : uint32_t { UNP_LIST_BODY = 1, UNP_LIST_NESTED = 2 };
void unp_statement_list(pa_UnparseContext *u, const pa_Statement *first, uint32_t mode);
// The option list of LOAD, UNLOAD, INSERT and CREATE INDEX.
void unp_load_options(pa_UnparseContext *u, const struct pa_LoadOption *options);
void unp_option_setting(pa_UnparseContext *u, const struct pa_OptionSetting *setting);
void unp_referential_action(pa_UnparseContext *u, const pa_ReferentialAction *action);
// The definition statements' printers (tables, indexes, views, ALTER,
// dbspaces, GRANT, COMMENT, drops, LOCK); false for a kind they do not
// print.
bool unp_definition(pa_UnparseContext *u, const pa_Statement *s);
// The administration statements' printers (settings, utilities, database
// files, backups, servers and external logins); false for a kind they do
// not print.
bool unp_utility(pa_UnparseContext *u, const pa_Statement *s);
// The connection-setting statements named directly (SET name value, SET
// REMOTE ... OPTION); false for another kind.
bool unp_settings(pa_UnparseContext *u, const pa_Statement *s);
// The event and web-service statements; false for another kind.
bool unp_events(pa_UnparseContext *u, const pa_Statement *s);
// Publications, subscriptions, REMOTE, PASSTHROUGH and synchronization;
// false for another kind.
bool unp_replication(pa_UnparseContext *u, const pa_Statement *s);
// An isolation level's words (0-6; another code fails).
void unp_isolation_level(pa_UnparseContext *u, int32_t level);
// [user '.'] name = value of one option setting.
void unp_option_assignment(pa_UnparseContext *u, const struct pa_OptionSetting *setting);
// An object's name with its qualifiers as written; an index reference.
void unp_plain_object_name(pa_UnparseContext *u, const pa_ObjectName *name);
void unp_index_reference(pa_UnparseContext *u, const struct pa_IndexObject *index);
// A table's definition after its head (CREATE, DECLARE): "local temporary
// table", the name, the elements and the table's clauses, as the kind
// prints them.
void unp_table_body(pa_UnparseContext *u, const struct pa_TableDef *table, int kind);
// ALTER TABLE of exactly one ADD of a column: the one form both dialects
// share.
bool unp_alter_table_is_plain_add(const pa_Statement *s);
// The CHECK constraint root.
void unp_check_root(pa_UnparseContext *u, const pa_Node *check);
