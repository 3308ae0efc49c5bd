// The statements of procedure, function, trigger and batch bodies: compound
// statements with their declarations and exception handlers, IF, CASE,
// loops, FOR loops over cursors, cursor declarations, OPEN and FETCH, CALL
// and EXECUTE, EXECUTE IMMEDIATE, PRINT, RAISERROR, MESSAGE and WAITFOR,
// and the second dialect's statement lists and DECLARE scopes.
//
// Each record becomes the record of a statement node (pa_statement with the
// kind the grammar gives); conditions and single values inside them are
// kind-137 condition statements, so each carries its own line.
#pragma once

#include <stdint.h>

#include "engine/parser/definitions.h"
#include "engine/parser/parser.h"
#include "engine/parser/query_records.h"
#include "engine/parser/statements.h"

enum : uint16_t {
    PA_TAG_CALL_STATEMENT = 100,
    PA_TAG_CASE_STATEMENT = 105,
    PA_TAG_CASE_WHEN = 106,
    PA_TAG_LOOP = 107,
    PA_TAG_COMPOUND = 108,
    PA_TAG_FOR_LOOP = 109,
    PA_TAG_DECLARE_SCOPE = 110,
    PA_TAG_DECLARATION = 111,
    PA_TAG_VARIABLE_DECLARATION = 83,
    PA_TAG_CURSOR = 113,
    PA_TAG_OPEN = 114,
    PA_TAG_FETCH = 115,
    PA_TAG_EXCEPTION_DECLARATION = 120,
    PA_TAG_EXCEPTION_HANDLER = 121,
    PA_TAG_PRINT = 140,
    PA_TAG_MESSAGE = 141,
    PA_TAG_RAISERROR = 142,
    PA_TAG_EXECUTE_IMMEDIATE = 176,
    PA_TAG_WAITFOR = 177,
};

// Status codes (rows of the SQL error table) the builders raise.
enum : int {
    PA_STATUS_DUPLICATE_VARIABLE = 564,  // SQLCODE -261
    PA_STATUS_DUPLICATE_CURSOR = 677,    // SQLCODE -110
    PA_STATUS_BAD_ISOLATION = 445,       // SQLCODE -676
};

enum : int32_t {
    PA_DECLARE_VARIABLE = 0,
    PA_DECLARE_CURSOR = 1,
    PA_DECLARE_EXCEPTION = 2,
    PA_DECLARE_TABLE = 3,
};

struct pa_Compound {
    pa_Statement *statements;
    pa_List *declarations;  // of pa_Declaration
    char *label;
    pa_List *handlers;  // of pa_ExceptionHandler
    uint16_t position;
    uint8_t atomic;
    void *reserved;
    uint16_t end_line;  // the line of END
};

struct pa_Declaration {
    void *object;
    uint16_t position;
    int32_t kind;
};

struct pa_VariableDeclaration {
    char *name;
    pa_DataType *data_type;
    pa_Node *default_value;
};

struct pa_ExceptionDeclaration {
    char *name;
    char *sqlstate;
};

// An exception handler: names is null for WHEN OTHERS.
struct pa_ExceptionHandler {
    pa_List *names;
    pa_Statement *statements;
};

struct pa_CaseWhen {
    pa_CaseWhen *next;
    pa_Statement *condition;
    pa_Statement *statements;
};

struct pa_CaseStatement {
    pa_Node *operand;
    pa_CaseWhen *whens;
    pa_Statement *else_statements;
};

struct pa_Loop {
    pa_Statement *body;
    char *label;
    pa_Statement *condition;  // none for a plain LOOP
};

// Cursor source kinds.
enum : int32_t { PA_CURSOR_SOURCE_QUERY = 0, PA_CURSOR_SOURCE_CALL = 2, PA_CURSOR_SOURCE_USING = 3 };
// Scroll flags merged into the FOR clause's cursor flags.
enum : uint16_t {
    PA_SCROLL_NO = 0x004,
    PA_SCROLL = 0x080,
    PA_SCROLL_SENSITIVE = 0x100,
    PA_SCROLL_INSENSITIVE = 0x400,
};

struct pa_CursorDeclaration {
    pa_CursorDeclaration *next;
    void *source;  // the query or CALL statement, or the USING name
    char *name;
    pa_ForClause *for_clause;
    int32_t number;
    int32_t source_kind;
};

struct pa_ForLoop {
    char *name;
    void *reserved0;
    pa_CursorDeclaration *cursor;
    pa_Statement *body;
    void *reserved1;
};

struct pa_OpenCursor {
    char *name;
    uint16_t no_hold;   // 1 without WITH HOLD
    int16_t isolation;  // -1 not given
};

enum : int32_t { PA_FETCH_ABSOLUTE = 0, PA_FETCH_RELATIVE = 1 };
enum : int32_t { PA_FETCH_FOR_UPDATE = 8 };
struct pa_Fetch {
    char *name;
    pa_List *into;  // of variable names
    int32_t offset;
    pa_Node *offset_expression;
    int32_t for_update;
    int32_t orientation;
    int32_t operand;
};

enum : uint8_t { PA_CALL_NAMED = 0x01, PA_CALL_CURSOR = 0x02 };
struct pa_CallStatement {
    pa_Node *procedure;
    pa_FromCallArg *arguments;
    pa_Node *result_variable;
    pa_CallStatement *next;
    int32_t reserved;
    uint8_t flags;
};

struct pa_Raiserror {
    pa_Node *number;
    pa_Statement *format;
    pa_List *arguments;  // of condition statements
};

struct pa_Print {
    pa_Node *format;
    pa_List *arguments;  // of condition statements
};

enum : int32_t { PA_MESSAGE_TYPE_NONE = 99 };
enum : int32_t {
    PA_MESSAGE_TO_CLIENT = 1,
    PA_MESSAGE_TO_CONSOLE = 3,
    PA_MESSAGE_TO_LOG = 4,
    PA_MESSAGE_TO_SYSTEM_LOG = 5,
};
struct pa_Message {
    pa_Statement *message;
    int16_t type;
    int32_t destination;
    int32_t connection;  // 0 none, -1 ALL
    uint8_t debug_only;
};

// Options of EXECUTE IMMEDIATE (pa_LoadOption records of these kinds).
enum : int32_t {
    PA_IMMEDIATE_QUOTES = 0,
    PA_IMMEDIATE_ESCAPES = 1,
    PA_IMMEDIATE_RESULT_SET = 14,
    PA_IMMEDIATE_BATCH = 15,
};
struct pa_ExecuteImmediate {
    pa_Node *text;
    pa_LoadOption *options;
};

struct pa_Waitfor {
    int32_t kind;  // 0 DELAY, 1 TIME
    pa_Node *value;
    int32_t interval;
    uint8_t after_message_break;
};

// The second dialect's DECLARE: the statements after it in its list are
// held here (the same first three fields as a compound statement).
struct pa_DeclareScope {
    pa_Statement *statements;
    pa_List *declarations;
    void *reserved;
};

// A trigger's name in DROP TRIGGER: the table it belongs to when written.
enum : uint16_t { PA_TAG_TRIGGER_NAME = 118 };
struct pa_TriggerName {
    pa_ObjectName *table;
    char *name;
};
pa_TriggerName *pa_trigger_name(pa_ParseContext *context, pa_ObjectName *table, char *name);

// The line of the look-ahead token, where a statement starts.
int pa_statement_start_line(pa_ParseContext *context);

// ---- compound statements -------------------------------------------------

pa_Compound *pa_compound(pa_ParseContext *context, char *label, char *end_label, pa_List *declarations,
                         pa_Statement *statements, int atomic, pa_List *handlers);
void pa_check_duplicate_declarations(pa_ParseContext *context, pa_List *declarations);
pa_Declaration *pa_declaration(pa_ParseContext *context, void *object, int kind);
pa_VariableDeclaration *pa_variable_declaration(pa_ParseContext *context, char *name, pa_DataType *data_type);
pa_ExceptionDeclaration *pa_exception_declaration(pa_ParseContext *context, char *name, char *sqlstate);
pa_ExceptionHandler *pa_exception_handler(pa_ParseContext *context, pa_List *names, pa_Statement *statements);

// ---- control flow --------------------------------------------------------------

pa_IfRecord *pa_if(pa_ParseContext *context, pa_Node *condition, pa_Statement *then_statements, pa_IfRecord *elseifs,
                   pa_Statement *else_statements);
pa_IfRecord *pa_elseif(pa_ParseContext *context, pa_IfRecord *list, pa_Node *condition, pa_Statement *statements);
pa_CaseStatement *pa_case_statement(pa_ParseContext *context, pa_Node *operand, pa_CaseWhen *whens,
                                    pa_Statement *else_statements);
// value is the WHEN value (E_NULL for WHEN NULL) of a simple CASE, which
// pa_case_statement then compares with the operand, or the search condition
// of a searched one.
pa_CaseWhen *pa_case_when(pa_ParseContext *context, pa_CaseWhen *list, pa_Node *value, pa_Statement *statements);
pa_Loop *pa_loop(pa_ParseContext *context, char *label, char *end_label, pa_Node *condition, pa_Statement *body);
// The compound statement (kind 37) that declares the cursor and holds the
// FOR statement (kind 51) with the line.
pa_Statement *pa_for_loop(pa_ParseContext *context, char *name, pa_CursorDeclaration *cursor, pa_Statement *body,
                          int line);
pa_Statement *pa_for_loop_label(pa_ParseContext *context, pa_Statement *loop, char *label, char *end_label);

// ---- cursors ----------------------------------------------------------------------

pa_CursorDeclaration *pa_cursor_source(pa_ParseContext *context, int kind, void *source, pa_ForClause *for_clause);
pa_CursorDeclaration *pa_cursor_spec(pa_ParseContext *context, pa_CursorDeclaration *cursor, char *name, int scroll);
pa_CursorDeclaration *pa_cursor_declaration(pa_ParseContext *context, pa_CursorDeclaration *cursor);
pa_OpenCursor *pa_open_cursor(pa_ParseContext *context, char *name, int no_hold, int isolation);
pa_Fetch *pa_fetch_orientation(pa_ParseContext *context, int kind, int offset);
pa_Fetch *pa_fetch_position(pa_ParseContext *context, int kind, pa_Node *offset);
pa_Fetch *pa_fetch_spec(pa_ParseContext *context, pa_Fetch *fetch, char *name, pa_List *into, int for_update);

// ---- calls ------------------------------------------------------------------------

pa_CallStatement *pa_call(pa_ParseContext *context, pa_Node *result_variable, pa_Node *procedure, pa_FromCallArg *arguments);
pa_Statement *pa_mark_call_statement(pa_ParseContext *context, pa_Statement *statement);
// A bare name argument of EXECUTE is the string of its text.
pa_Node *pa_name_to_string(pa_ParseContext *context, pa_Node *value);
pa_ExecuteImmediate *pa_execute_immediate(pa_ParseContext *context, pa_Node *text, pa_LoadOption *options);

// ---- messages -----------------------------------------------------------------------

pa_Raiserror *pa_raiserror(pa_ParseContext *context, pa_Node *number, pa_Node *format, pa_List *arguments);
pa_Print *pa_print(pa_ParseContext *context, pa_Node *format, pa_List *arguments);
pa_Message *pa_message(pa_ParseContext *context, pa_List *items, int type, int destination, int connection,
                       int debug_only);
pa_Waitfor *pa_waitfor(pa_ParseContext *context, int kind, pa_Node *value, pa_Node *interval,
                       int after_message_break);

// ---- second-dialect lists ---------------------------------------------------------------

pa_Statement *pa_statement_list_append(pa_ParseContext *context, pa_Statement *list, pa_Statement *statement);
pa_Statement *pa_declare_statement(pa_ParseContext *context, pa_List *declarations);
// A DECLARE of the second dialect that opens a scope (not a cursor).
bool pa_declare_opens_scope(const pa_Statement *statement);
