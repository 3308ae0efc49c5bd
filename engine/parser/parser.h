// The parser's front door: the status, options and context records, the
// parse entry points and the error frame.
//
// Every parse runs under one error frame that pa_run_parser sets up with
// pa_try. Any error of the lexer, the driver or a builder is raised with
// pa_raise*: the status record gets the code, the text and the position,
// and the frame is unwound to with the engine's one request-unwinding
// exception, so destructors on the way run and nothing the parse owns is
// left behind; the entry point then returns normally with the status.
// Codes: 715 success, 723 success with a flagger warning, 659 syntax error,
// 494 flagger error, and whatever builders raise (244 heap limit, ...).
// There is no error recovery: the first error ends the parse.
//
// Everything a parse builds lives in the caller's heap; the context lives
// on the entry point's stack for one call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/parser/lexer.h"
#include "engine/parser/parse_nodes.h"

class Connection;
class UTCollationImplementationBase;
struct a_flagger_settings;

enum : int {
    PA_STATUS_SUCCESS = 715,
    PA_STATUS_FLAGGER_WARNING = 723,
    PA_STATUS_FLAGGER_ERROR = 494,
    PA_STATUS_SYNTAX_ERROR = 659,
    PA_STATUS_NAME_TOO_LONG = 567,
    PA_STATUS_STACK_OR_MEMORY = 244,
};

enum : uint32_t {
    PA_MSG_END_OF_TEXT = 5049,  // "the end of the statement", for errors at the end
    PA_INTERNAL_NO_FRAME = 107600,
};

enum : size_t { PA_STATUS_TEXT_SIZE = 256 };

struct pa_ParseStatus {
    int32_t code;
    int32_t offset;  // characters before the offending token's scan began
    int32_t line;    // first line 1
    char text[PA_STATUS_TEXT_SIZE];
};

void pa_parse_status_set(pa_ParseStatus *record, int code, const char *text, int offset, int line);
void pa_parse_status_reset(pa_ParseStatus *record);

// Option flag bits the parser reads.
enum : uint32_t {
    PA_OPT_QUOTED_IDENTIFIER = 1u << 0,
    PA_OPT_AT_HOSTVARS = 1u << 1,
    PA_OPT_USER_FUNCTIONS = 1u << 3,
    PA_OPT_HEX_IS_BINARY = 1u << 7,
    PA_OPT_TIMESTAMP_DEFAULT = 1u << 8,
    PA_OPT_FLOAT_IS_DOUBLE = 1u << 9,
    PA_OPT_NULLS_BY_DEFAULT = 1u << 12,
    PA_OPT_PERCENT_COMMENT = 1u << 13,
    PA_OPT_BACKSLASH_ESCAPES = 1u << 14,
    PA_OPT_KEEP_SOURCE = 1u << 22,
};

struct pa_ParseOptions {
    uint32_t flags;
    uint16_t decimal_digits;
    const uint8_t *keyword_set;   // 29 bytes, or none for the full keyword table
    int32_t min_password_length;  // read as a signed 16-bit value
    uint32_t connection_flag;
    int32_t verify_passwords;
};

// A line record of a statement (comments and marks kept for the unparser).
struct pa_LineRecord {
    pa_LineRecord *next;
    uint16_t value16;
    uint16_t line;
    int32_t kind;  // comments: 0 "--", 1 "%", 2 "//", 3 block
    uintptr_t value32;
};

// The statement node (heap tag 58): the fields the parser entry and the
// lexer fill so far; the builders of statements add theirs.
struct pa_Statement {
    pa_Statement *next;
    int32_t node_number;
    uint16_t kind;
    uint8_t second_dialect;
    void *record;
    pa_List *host_variables;
    pa_LineRecord *line_records;  // the last element of a circular list
    pa_Constant *source_text;
    char *label;
    pa_List *cursors;
    uint16_t line;
    void *extra;
    void *options;
    uint8_t flags1;          // bit 0 CR LF met, bit 4 expression parse result, bit 5 native dialect
    uint8_t flags2;          // bit 0 force optimization, bit 6 has host variables
    pa_Constant *constants;  // root of the statement's constant tree
    // The front end's fields: the statement's table list (kept across runs,
    // owned by the semantic passes), the pre-query expression, and the flag
    // byte (0x02 annotated before: rebind only; 0x04 grouped rewrite done).
    void *table_list;
    pa_Node *pre_query;
    uint8_t front_flags;
    uint8_t reserved_bytes[3];
    uint32_t reserved[5];
};
static_assert(sizeof(void *) != 4 || sizeof(pa_Statement) == 88, "the statement node keeps its size");

// One slot of the driver's value stack: what a grammar symbol stands for
// (a node, a text, a list, a statement, a keyword's token number, a small
// integer or flags, 0 for an absent part). One machine word.
union pa_Value {
    void *ptr;
    intptr_t num;
    char *text;
    pa_Node *node;
    pa_List *list;
    struct pa_Statement *stmt;
};
static_assert(sizeof(pa_Value) == sizeof(void *), "a value slot is one word");

struct pa_ParseContext;

// What the builders ask of the database the statement is parsed for (its
// catalog). A parse without one knows no user-defined types.
class pa_DatabaseService {
public:
    virtual ~pa_DatabaseService() = default;
    // A user-defined data type by name: true with its base type code,
    // length or precision, scale or length unit, nullability ('Y' or 'N' when
    // the type fixes it, else 0) and id.
    virtual bool FindDomain(const char *name, int32_t *base_type, int32_t *length, int32_t *scale, char *nullable,
                            int32_t *id) = 0;
};

// The nine packed tables of a grammar (gen_parse_tables.py) and its
// reduction actions.
struct pa_ParseTables {
    const uint16_t *packed;          // action rows and goto rows, overlapped
    const uint16_t *action_base;     // per state: where its action row begins
    const uint16_t *state_row;       // per state: byte offset of its token bit row
    const uint8_t *token_rows;       // bit t of a row: token t has an entry in the row
    const uint16_t *default_action;  // per state: the action of tokens not in its row
    const uint16_t *goto_offset;     // per state: goto of nonterminal n at packed[n + offset]
    const uint16_t *rule_lhs;        // per rule: left side (774 on; 0 for a rule never reduced)
    const uint16_t *rule_length;     // per rule: right-hand symbols
    const uint32_t *rule_flags;      // per rule: the SQL flagger word
    int32_t state_count;
    int32_t rule_count;
    pa_Value (*reduce)(pa_ParseContext *context, int rule, pa_Value *values);
};

// The error frame a parse is unwound to.
struct pa_ErrorFrame {
    pa_ErrorFrame *outer;
    int32_t raised;
    int32_t value;
};

struct pa_ParseContext {
    pa_Lexer lexer;
    Connection *connection;
    const UTCollationImplementationBase *collation;       // classifies the text
    const UTCollationImplementationBase *text_collation;  // fixed words, keyword-set names
    pa_DatabaseService *database_service;
    const pa_ParseOptions *options;
    a_flagger_settings *flagger;
    pa_ParseStatus *status_record;
    const void *heap;  // owner address of the request heap
    pa_Statement *root;
    pa_ErrorFrame *frame;
    int32_t status;
    int32_t next_node_id;
    size_t constant_piece_limit;
    int32_t string_comparisons;
    // The statement whose constant tree the count below is for.
    const pa_Statement *counted_tree;
    size_t constant_count;
    uint32_t flags;  // bit 0 result sets, bit 2 CHECK constraint parse, bit 4 secret text (below)
    pa_List *procedure_lists[2];
    int32_t pending_statement_kind;  // 157 (none) until a statement's rule records one
    void *pending_options;           // the option clause the statement level attaches
    struct pa_TriggerReferencing *referencing;  // a trigger's correlation names, one per parse
    // The driver's five parallel stacks (one depth, one capacity), in the
    // statement heap for one run of pa_lalr_drive.
    int16_t *state_stack;
    pa_Value *value_stack;
    uint32_t *token_stack;
    uint16_t *line_stack;
    uint16_t *offset_stack;
    int32_t stack_depth;
    int32_t stack_capacity;
    // By value-stack depth, the head and the last record of the list a
    // left-recursive rule grows there (pa_chain_extend); freed with the
    // stacks.
    const void **list_heads;
    void **list_lasts;
    int32_t list_end_capacity;
    uint32_t list_steps;  // links walked to find list ends, for tests
    const pa_ParseTables *tables;  // the SQL grammar's unless a caller sets others
    // Called, when set, for every token the driver reads (event 0) and every
    // reduction it makes (event 1, the rule number): a view of the parse for
    // tools and tests; it must not raise.
    void (*trace)(void *data, int event, int value);
    void *trace_data;
    void *routine_data;  // what the routine run under pa_try works on, if anything
    // Query building: the select-list nesting depth and the mode of the
    // outermost list (0 none yet, 1 assignments, 2 ordinary items), the
    // depth of procedure-call argument lists, the pending-list stack, the
    // parse's result-set query, and the table-hint record being built (C
    // allocator; freed by pa_context_release when an error left it).
    int32_t select_depth;
    int32_t select_mode;
    int32_t call_depth;
    pa_List *pending_lists;
    pa_Statement *result_query;
    struct pa_TableHints *pending_hints;
};

enum : int { PA_STRING_COMPARISON_LIMIT = 32 };
// Context flag: the tokens from here on may be passwords (set after the
// IDENTIFIED of GRANT), so an error at a token names the clause, never the
// token's text.
enum : uint32_t { PA_CONTEXT_SECRET_TEXT = 0x10 };
#define PA_SECRET_TEXT_MASK "identified by"


// Parses the text with the kind (0-9); the outcome is in the status record
// and the root is stored in every case. Always answers 1.
int pa_parse_statement(UTBufferedIStream *input, Connection *connection, const void *heap,
                       const pa_ParseOptions *options, pa_ParseStatus *status, pa_Statement **root, int kind,
                       a_flagger_settings *flagger);
void pa_run_parser(pa_ParseContext *context, UTBufferedIStream *input, int kind, pa_ParseStatus *status,
                   pa_Statement **root);
void pa_context_init(pa_ParseContext *context, const pa_ParseOptions *options, Connection *connection, const void *heap,
                     pa_Statement *root, a_flagger_settings *flagger);
void pa_context_release(pa_ParseContext *context);
// The "C" collation, for parses without a database.
const UTCollationImplementationBase *pa_default_collation();

// Runs routine(context) under a new frame nested in *frame: 0 when it
// returned, else the value raised (-1).
int pa_try(int (*routine)(pa_ParseContext *), pa_ParseContext *context, pa_ErrorFrame **frame);
[[noreturn]] void pa_throw(int value, pa_ErrorFrame *frame);
[[noreturn]] void pa_raise(pa_ParseContext *context, int code, const char *text);
[[noreturn]] void pa_raise_msg(pa_ParseContext *context, int code, uint32_t message_id, ...);
[[noreturn]] void pa_raise_at_token(pa_ParseContext *context, int code, const char *text);
[[noreturn]] void pa_syntax_error(pa_ParseContext *context, const char *text);
// The SQL flagger's report of a construct (text, or the keyword token, or 0).
void pa_flag_construct(pa_ParseContext *context, const char *text, int keyword_token, int line, int offset);
// Raises 244 when the statement heap is past the server's memory limit
// (only while a parse runs under its frame).
void pa_check_heap_limit(pa_ParseContext *context);

// The statement node and line records (the lexer's part of them).
pa_Statement *pa_statement_begin(pa_ParseContext *context);
pa_LineRecord *pa_trace_line(pa_ParseContext *context, int kind, uint16_t value16, uintptr_t value32);

// The LALR driver: 0 after accept, 1 when it stopped without. Runs under
// the frame of pa_run_parser; syntax errors leave through it.
int pa_lalr_drive(pa_ParseContext *context);
// The driver's stacks: allocation (50 entries), growth by 50 (the new
// capacity; raises "parse stack overflow" past the heap's largest piece; 0
// when the heap failed) and release.
int pa_parse_stack_alloc(pa_ParseContext *context);
int pa_parse_stack_grow(pa_ParseContext *context, int old_capacity);
void pa_parse_stacks_free(pa_ParseContext *context);
enum : int { PA_PARSE_STACK_STEP = 50 };

// The SQL grammar (grammar.y) and its reduction actions: the action of the
// rule over the right-hand values (values[0..n-1]; for an empty rule the
// fresh slot), answering the left side's value.
extern const pa_ParseTables pa_sql_tables;
pa_Value pa_reduce_action(pa_ParseContext *context, int rule, pa_Value *values);

// Node-making outside a parse (DDL and procedure code); each runs a
// throwaway context on the caller's heap without an error frame.
char *pa_make_identifier(const void *heap, Connection *connection, pa_Statement *statement, const char *text,
                         size_t length);
pa_DataType *pa_make_datatype(const void *heap, Connection *connection, int base_type, int length, int scale,
                              const char *type_name);
// The parameter record of a routine's result column.
struct pa_Parameter {
    pa_Parameter *next;
    char *name;
    pa_DataType *data_type;
    pa_Node *default_value;
    int32_t kind;  // 0 ordinary, 2 SQLSTATE, 3 SQLCODE, 4 function result
    int32_t mode;  // 0 IN, 1 OUT, 2 INOUT, 3 not written
};
pa_Parameter *pa_make_result_column(const void *heap, Connection *connection, char *name, pa_DataType *data_type);
// The string's characters as an E_STRING constant of the statement, or a
// chain of pieces of the constant piece limit when it is that long.
char *pa_make_string_constant(UTBufferedIStream *value, size_t length, const void *heap, Connection *connection,
                              pa_Statement *statement, const pa_ParseOptions *options);
