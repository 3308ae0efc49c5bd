// The statement front end: a statement's text parsed for the engine, and
// parse trees printed back as text.
//
// Every parse runs in a heap of its own (HEAP_KIND_PLAIN) that the parse
// record lives in: the record, the tree and every text of it go with
// ps_parse_free. A parse that fails destroys its heap whole before it
// returns, so a stream of bad texts leaves nothing behind, and raises its
// status into the current request (the first error stands): the status
// row (659 syntax error, SQLCODE -131; 494 flagger error; or what a builder
// raised) with three parameters, the offending token's text, its line and
// its character offset. A text holding a NUL byte with more after it is
// refused with the syntax error at the NUL (ps_text_cut_by_nul), never read
// cut short.
//
// Modes are the parser's parse kinds (1 an expression, 2 a CHECK
// constraint, 3 a search condition, 4 a procedure statement, 5 a statement
// of the second dialect, 6 a qualified name, 8 and 9 expressions with their
// marks; 7, the keyword list, is ps_parse_keyword_set's and is refused
// here), except mode 0: one statement of either dialect. Mode 0 tries the
// dialects the caller allows in turn, the connection's own dialect first
// (Connection::dialect); the first that parses wins. When every dialect
// tried fails, the error reported is the one that got further into the
// text (the larger line, then the larger offset), so that its position
// points where the text is wrong in either reading; on a tie the
// connection's own dialect's error is reported.
//
// Options: a parse of the connection's text reads the connection's current
// options (conn_parse_options_copy) and its SQL flagger levels
// (sql_flagger_error_level, sql_flagger_warning_level); a flagger warning
// leaves the statement parsed with warning 723 in the request. A stored
// definition (PS_PARSE_STORED) reads the fixed options of stored_parse.h,
// runs no flagger and in mode 0 tries the server's own dialect first,
// whatever the connection has set (a view's query on a connection of the
// second dialect still reads as the query, not as a batch holding it).
//
// Nothing here is shared between parses: every parse works on its own
// heap, context and records, so connections parse on as many threads as
// they like.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "engine/parser/keywords.h"
#include "engine/parser/parser.h"
#include "engine/store/heap.h"

class Connection;
class Database;
struct a_flagger_settings;
struct a_string;
struct a_value;

// Dialects a mode-0 parse may try.
enum : uint32_t {
    PS_DIALECT_NATIVE = 0x1,  // the server's own (parse kind 0)
    PS_DIALECT_SECOND = 0x2,  // the second dialect (parse kind 5)
    PS_DIALECT_ANY = 0x3,
};
// Parse flags.
enum : uint32_t {
    PS_PARSE_STORED = 0x1,    // the fixed options of stored definitions, no flagger
    PS_PARSE_NO_RAISE = 0x2,  // a failure is answered in the status only, nothing raised
};
enum : int { PS_MODE_STATEMENT = 0, PS_MODE_LAST = 9 };
// Heap tag of the parse record.
enum : uint16_t { HEAP_TAG_PARSED_STATEMENT = 58 };
// The statement node's front-end flag byte (pa_Statement::front_flags):
// annotated once (a later annotate request binds its table list again
// instead of annotating an annotated tree), and the grouped rewrite done
// (set by the semantic passes).
enum : uint8_t { PS_STMT_ANNOTATED = 0x02, PS_STMT_GROUPED_REWRITE_DONE = 0x04 };

// A parsed statement. It lives in its own heap with everything it points to.
struct a_parsed_statement {
    a_heap_handle heap;
    pa_Statement *root;
    uint16_t kind;          // the root's statement kind (7 DELETE, 18 INSERT, 19 SELECT, 20 UPDATE, ...)
    uint8_t dialect;        // 0 the server's own, 1 the second dialect
    int32_t mode;           // the mode asked
    int32_t parse_kind;     // the parse kind that parsed it
    pa_ParseStatus status;  // 715, or 723 with the first flagged construct
    char *text;             // the statement's own text, kept in its constant tree
    uint8_t hidden;         // 1: a hidden definition (ps_hidden_text gives its scrambled form)
};

// Copies the connection's current parse options into the record: double
// quotes (quoted_identifier), hexadecimal constants as binary
// (ksql_hex_constant), TIMESTAMP defaults (automatic_timestamp), FLOAT as
// DOUBLE (float_as_double), nulls by default (allow_nulls_by_default),
// `%` comments (percent_as_comment), backslash escapes (escape_character),
// source copies (preserve_source_format), user functions, the decimal
// digits (precision), the keyword set (non_keywords), the minimum password
// length and whether passwords are verified (verify_password_function); the
// connection flag is the connection's flags word. Without a connection the
// options are the stored ones.
void conn_parse_options_copy(pa_ParseOptions *record, const Connection *connection);
// Reads a value of the non_keywords option (reserved words and names of the
// predefined sets, keywords_4_0... and keywords_5_0..., separated by
// commas) into the keyword set conn_parse_options_copy hands the parser:
// true with the set in bitmap (all clear for an empty text, which demotes
// nothing), false with bitmap cleared when the text is no such list ("set"
// and "option" can never be demoted). Words are read with the connection's
// options but every reserved word as reserved, so a word the connection's
// current set demotes can be listed again.
bool ps_parse_keyword_set(Connection *connection, const char *text, size_t length,
                          uint8_t bitmap[PA_KEYWORD_SET_BYTES]);
// The connection's SQL flagger levels into the record (flagger_settings_init
// first). False when both levels are off: no flagger need run.
bool ps_flagger_settings(a_flagger_settings *record, const Connection *connection);

// Parses text (length bytes) for the connection in the mode. Options: the
// caller's record, or (null) the connection's (stored ones with
// PS_PARSE_STORED). The parse record, or null after the failure was raised
// (unless PS_PARSE_NO_RAISE); *status (when given) receives the parser's
// answer either way, with the error that was reported.
a_parsed_statement *ps_parse_statement_ex(Connection *connection, const char *text, size_t length, int mode,
                                          const pa_ParseOptions *options, uint32_t dialects, uint32_t flags,
                                          pa_ParseStatus *status);
// The same for the current request's connection with its own options and
// both dialects.
a_parsed_statement *ps_parse_statement(const char *text, size_t length, int mode, pa_ParseStatus *status);
// Frees the record, its tree and its heap (null: nothing).
void ps_parse_free(a_parsed_statement *parsed);
// The hidden-definition marker: a CREATE or ALTER of a view, procedure,
// function or trigger written as HIDDEN 'scrambled text' is a hidden
// definition: true, with its whole scrambled text in *text (every piece the
// parser kept a long text in, joined); false for any other statement. The compilers of stored definitions turn it back into the
// plain definition and parse that.
bool ps_hidden_text(const a_parsed_statement *parsed, std::string *text);

// The statement semantic analysis builds (annotation and rewrite of the
// statement, its table list) is reached through this interface, which the
// semantic subsystem installs; none installed: ps_parse_with_context
// answers the parsed statement unannotated, and the annotate entries below
// refuse with the internal error (534).
//
// Request words select engine-only shortcuts (binding without annotating,
// reduced annotation for internal statements, names left unresolved). Only
// the engine's own callers pass them: the client paths (statements of a
// connection, ps_parse_with_context) always pass 0, so no client text or
// option can skip a check.
enum : uint32_t {
    PS_REQUEST_BIND_ONLY = 0x01,
    PS_REQUEST_REDUCED = 0x02,
    PS_REQUEST_DEFERRED_NAMES = 0x04,
    PS_REQUEST_STOP_AFTER_OUTER_JOINS = 0x08,
    PS_REQUEST_REFUSE_ORDER_ON_ASSIGNED = 0x10,  // UPDATE ... ORDER BY an assigned column: 314
    PS_REQUEST_HINT_RECONCILIATION = 0x20,       // one table named twice: hints reconciled, 167
};
struct a_statement_tables;  // the table array of one run, the semantic subsystem's
class IStatementSemantics {
public:
    virtual ~IStatementSemantics() = default;
    // Annotates and rewrites the parsed statement for the connection: false
    // with the error raised.
    virtual bool Compile(Database *database, Connection *connection, a_parsed_statement *parsed) = 0;
    // Binds and annotates the statement (tables: in/out, the run's table
    // array; consumed and replaced); false with the error raised.
    // The defaults refuse with the internal error (534).
    virtual bool Annotate(Connection *connection, a_parsed_statement *parsed, uint32_t request_words,
                          a_statement_tables **tables);
    // Binds the statement's table list again (an annotated statement).
    virtual bool AnnotateTables(Connection *connection, a_parsed_statement *parsed, a_statement_tables **tables);
    // Runs the rewrite passes over an annotated statement; false with the
    // error raised, or (stop-after-outer-joins only) false with none.
    virtual bool Rewrite(Connection *connection, a_parsed_statement *parsed, uint32_t request_words,
                         a_statement_tables *tables);
    // Gives back a run's table array, and the statement's table list.
    virtual void ReleaseTables(a_statement_tables *tables) { (void)tables; }
    virtual void ReleaseStatement(a_parsed_statement *parsed) { (void)parsed; }
};
// The engine's annotate entries over the installed semantics. A statement
// annotated before (PS_STMT_ANNOTATED) is not annotated again:
// ps_annotate_statement binds its table list again (AnnotateTables).
bool ps_annotate_statement(Connection *connection, a_parsed_statement *parsed, uint32_t request_words,
                           a_statement_tables **tables);
bool ps_annotate_tables(Connection *connection, a_parsed_statement *parsed, a_statement_tables **tables);
bool ps_semantic_pass(Connection *connection, a_parsed_statement *parsed, uint32_t request_words,
                      a_statement_tables *tables);
void ps_release_tables(a_statement_tables *tables);
void ps_set_statement_semantics(IStatementSemantics *semantics);
// Parses a stored text (a view's query described again, REFRESH
// MATERIALIZED VIEW) for the connection of the database with the stored
// options and compiles it through the installed semantics: 715 with *out
// set, else the error's row (raised) with *out null. flags: 0.
int ps_parse_with_context(Database *database, Connection *connection, const char *text, size_t length,
                          a_parsed_statement **out, uint32_t flags);

// ---- unparsing ------------------------------------------------------------

// The tree (of the pa_unparse root kind) as text into a new string value
// with one reference (its owner: the current heap), for the connection with
// its quoted-identifier setting; none with the printer's error raised.
// one_line turns line ends into blanks. A second-dialect statement prints
// in its dialect.
a_string *ps_unparse_to_string(Connection *connection, const void *root, uint32_t root_kind, bool one_line);
class OVCursor;
// A statement (list) as text; cursor: the cursor the statement belongs to,
// or none.
a_string *ps_unparse_statement(OVCursor *cursor, const pa_Statement *statement);
// The tree into the value record (a string, or null after an error);
// false after raising.
bool ps_unparse_to_value(a_value &value, const pa_Statement *statement);
// As ps_unparse_to_value with the root kind and one-line choice:
// (value, cursor or none, root, root kind, one_line).
bool ps_unparse_cursor_to_value(a_value &value, OVCursor *cursor, const void *root, uint32_t root_kind,
                                bool one_line);
// An expression node as SQL text in a new string value (one line), or none.
a_string *ps_node_to_sql_text(OVCursor *cursor, const pa_Node *expression, bool one_line);
// True when the name must be written in double quotes to read back as the
// same identifier (empty, a keyword, or characters an identifier has not).
bool ps_identifier_needs_quotes(const char *name);

// A NUL-terminated copy of text (length bytes; -1: up to its NUL) in the
// current heap; none for no text.
char *heap_strdup_len(const char *text, int32_t length);
