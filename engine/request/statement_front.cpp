// The statement front end: parse options, parses in heaps of their own with
// the mode-0 dialect rule, and the unparse entry points.
#include "engine/request/statement_front.h"

#include <string.h>

#include "engine/ddl/flagger.h"
#include "engine/ddl/options.h"
#include "engine/parser/constants.h"
#include "engine/parser/ddl_builders.h"
#include "engine/parser/definitions.h"
#include "engine/parser/keywords.h"
#include "engine/parser/statements.h"
#include "engine/parser/unparser.h"
#include "engine/request/conn_charset.h"
#include "engine/request/connection.h"
#include "engine/request/cursor_hooks.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/request/stored_parse.h"
#include "engine/values/value_string.h"
#include "utils/streams/ut_stream.h"

namespace {

// Turns SQL text into a parsed statement and a tree back into text. A parse takes its options from
// the connection or from the stored defaults, refuses text with a NUL byte, then makes one or two
// attempts, each in a new heap that also holds the returned record. Annotation, rewriting and
// compiling are handed to one installed semantics object. Unparsing prints into a temporary buffer
// and answers a separate string made from it.
enum : int { PARSE_KIND_NATIVE = 0, PARSE_KIND_SECOND = 5 };
enum : uint32_t { DOMAIN_VARCHAR = 15 };

// A plain pointer without a lock, so it has to be set before requests run in parallel. While it is
// null, annotation and rewriting raise ERR_RUNTIME, ps_parse_with_context skips the compile, and
// the release functions skip their call to it.
IStatementSemantics *g_semantics = nullptr;

// A flagger warning still comes with a usable tree, so it counts as success; the warning stays in
// the status for the caller.
bool parsed_ok(const pa_ParseStatus &s) {
    return s.code == PA_STATUS_SUCCESS || s.code == PA_STATUS_FLAGGER_WARNING;
}

// The scrambled text of a hidden definition, none for any other statement.
const char *hidden_text_of(const pa_Statement *root) {
    if (root == nullptr || root->record == nullptr) return nullptr;
    switch (root->kind) {
    case PA_KIND_CREATE_VIEW:
    case PA_KIND_ALTER_VIEW: {
        const auto *v = static_cast<const pa_ViewDefinition *>(root->record);
        // A view needs its kind to say hidden before the text counts; for routines and triggers
        // the pointer alone decides.
        return v->kind == PA_VIEW_HIDDEN ? v->hidden_text : nullptr;
    }
    case PA_KIND_CREATE_PROCEDURE:
    case PA_KIND_ALTER_PROCEDURE: return static_cast<const pa_RoutineDefinition *>(root->record)->hidden_text;
    case PA_KIND_CREATE_TRIGGER:
    case PA_KIND_ALTER_TRIGGER: return static_cast<const pa_TriggerDefinition *>(root->record)->hidden_text;
    default: return nullptr;
    }
}

// One parse with one parse kind into a new heap: the record, or null with
// the heap destroyed and *status holding the failure.
a_parsed_statement *parse_once(Connection *connection, const char *text, size_t length, int kind, int mode,
                               const pa_ParseOptions *options, bool flag, pa_ParseStatus *status) {
    a_flagger_settings flagger;
    bool flagging = flag && ps_flagger_settings(&flagger, connection);
    a_heap_handle heap = 0;
    heap_create(&heap, HEAP_KIND_PLAIN);
    // The heap handle, cast to a pointer, is the owner passed to the parser, the record and the
    // kept text, so destroying this one heap ends them all together.
    const void *owner = reinterpret_cast<const void *>(heap);
    UTBufIStream in(text, unsigned(length));
    pa_Statement *root = nullptr;
    pa_parse_status_reset(status);
    pa_parse_statement(&in, connection, owner, options, status, &root, kind, flagging ? &flagger : nullptr);
    if (!parsed_ok(*status) || root == nullptr) {
        // Success without a tree would give the caller null with a clean status, so it is turned
        // into a syntax error first.
        if (parsed_ok(*status)) pa_parse_status_set(status, PA_STATUS_SYNTAX_ERROR, nullptr, 0, 0);
        heap_destroy(&heap);
        return nullptr;
    }
    auto *p = static_cast<a_parsed_statement *>(heap_alloc(owner, HEAP_TAG_PARSED_STATEMENT, sizeof(a_parsed_statement)));
    p->heap = heap;
    p->root = root;
    p->kind = root->kind;
    // The parser can mark a tree as second dialect by itself, so dialect may be 1 although
    // parse_kind is PARSE_KIND_NATIVE.
    p->dialect = uint8_t(kind == PARSE_KIND_SECOND || root->second_dialect ? 1 : 0);
    p->mode = mode;
    p->parse_kind = kind;
    p->status = *status;
    p->text = nullptr;
    p->hidden = hidden_text_of(root) != nullptr ? 1 : 0;
    // The statement keeps its own text, unless the text held passwords.
    if (!pa_statement_holds_password(root)) {
        // The parser has already read from the first stream, so the text is read again from its
        // start through a new one.
        UTBufIStream again(text, unsigned(length));
        p->text = pa_make_string_constant(&again, length, owner, connection, root, options);
    }
    return p;
}

// Whether failure a got further into the text than failure b.
bool further(const pa_ParseStatus &a, const pa_ParseStatus &b) {
    return a.line != b.line ? a.line > b.line : a.offset > b.offset;
}

const UTCollationImplementationBase *names_of(const Connection *c) {
    return c != nullptr && c->name_collation != nullptr ? c->name_collation : pa_default_collation();
}

}  // namespace

// Without a connection the stored defaults are used. Otherwise the flags and numbers are copied,
// but keyword_set points into the connection's own option text, so the record must not be used
// after that option changes or the connection goes away.
void conn_parse_options_copy(pa_ParseOptions *record, const Connection *connection) {
    if (connection == nullptr) {
        ps_stored_parse_options(record);
        return;
    }
    memset(record, 0, sizeof *record);
    const a_option_set *o = &connection->options;
    struct Bit {
        uint32_t option;
        uint32_t bit;
    };
    // A non-zero option on the left sets the parser bit on the right. PA_OPT_USER_FUNCTIONS is not
    // in the table because it is set for every connection.
    static const Bit bits[] = {
        {OPT_QUOTED_IDENTIFIER, PA_OPT_QUOTED_IDENTIFIER},
        {OPT_KSQL_HEX_CONSTANT, PA_OPT_HEX_IS_BINARY},
        {OPT_AUTOMATIC_TIMESTAMP, PA_OPT_TIMESTAMP_DEFAULT},
        {OPT_FLOAT_AS_DOUBLE, PA_OPT_FLOAT_IS_DOUBLE},
        {OPT_ALLOW_NULLS_BY_DEFAULT, PA_OPT_NULLS_BY_DEFAULT},
        {OPT_PERCENT_AS_COMMENT, PA_OPT_PERCENT_COMMENT},
        {OPT_ESCAPE_CHARACTER, PA_OPT_BACKSLASH_ESCAPES},
        {OPT_PRESERVE_SOURCE_FORMAT, PA_OPT_KEEP_SOURCE},
    };
    uint32_t flags = PA_OPT_USER_FUNCTIONS;
    for (const Bit &b : bits)
        if (opt_get(o, b.option) != 0) flags |= b.bit;
    record->flags = flags;
    record->decimal_digits = uint16_t(opt_get(o, OPT_PRECISION));
    // Option texts are indexed by half the option number. This one holds a bitmap as raw bytes; a
    // text of any other length gives null, so the parser is never handed a bitmap that is too
    // short.
    const std::string &words = o->texts[OPT_NON_KEYWORDS / 2];
    record->keyword_set =
        words.size() == PA_KEYWORD_SET_BYTES ? reinterpret_cast<const uint8_t *>(words.data()) : nullptr;
    record->min_password_length = int32_t(opt_get(o, OPT_MIN_PASSWORD_LENGTH));
    record->connection_flag = connection->flags;
    record->verify_passwords = opt_text(o, OPT_VERIFY_PASSWORD_FUNCTION) != nullptr ? 1 : 0;
}

// Fills the bitmap from a list of words and answers whether the list parsed. On each failure path
// the bitmap is all zero, so a caller that ignores the answer gets an empty set, not part of one.
bool ps_parse_keyword_set(Connection *connection, const char *text, size_t length,
                          uint8_t bitmap[PA_KEYWORD_SET_BYTES]) {
    memset(bitmap, 0, PA_KEYWORD_SET_BYTES);
    if (text == nullptr) text = "";
    pa_ParseStatus cut;
    if (ps_text_cut_by_nul(connection, text, length, &cut)) return false;
    pa_ParseOptions options;
    conn_parse_options_copy(&options, connection);
    // The connection's present keyword set is left out, so the words of the new list are read the
    // same way whatever set is in force.
    options.keyword_set = nullptr;
    a_heap_handle heap = 0;
    heap_create(&heap, HEAP_KIND_PLAIN);
    int ok;
    {
        UTBufIStream in(text, unsigned(length));
        ok = pa_parse_keyword_list(&in, connection, reinterpret_cast<const void *>(heap), &options, bitmap);
    }
    heap_destroy(&heap);
    // A parse that fails midway may already have set bits for the words before the error.
    if (ok != 1) memset(bitmap, 0, PA_KEYWORD_SET_BYTES);
    return ok == 1;
}

// Fills the record in every case; the answer says whether there is anything to flag. It is true
// when either level is something other than FLAGGER_OFF and FLAGGER_WARNING_LEVEL, and parse_once
// passes the record to the parser only then.
bool ps_flagger_settings(a_flagger_settings *record, const Connection *connection) {
    flagger_settings_init(record);
    if (connection == nullptr) return false;
    flagger_settings_set_level(record, int(opt_get(&connection->options, OPT_SQL_FLAGGER_ERROR_LEVEL)));
    flagger_settings_set_level2(record, int(opt_get(&connection->options, OPT_SQL_FLAGGER_WARNING_LEVEL)));
    auto on = [](uint16_t level) { return level != FLAGGER_OFF && level != FLAGGER_WARNING_LEVEL; };
    return on(record->level) || on(record->level2);
}

// Answers a statement the caller must release with ps_parse_free, or null with the failure in the
// status. Unless PS_PARSE_NO_RAISE is given, the status is also handed to ps_raise_parse_status.
// Options passed in by the caller win over both the stored and the connection's own.
a_parsed_statement *ps_parse_statement_ex(Connection *connection, const char *text, size_t length, int mode,
                                          const pa_ParseOptions *options, uint32_t dialects, uint32_t flags,
                                          pa_ParseStatus *status) {
    if (text == nullptr) text = "";
    pa_ParseOptions own;
    if (options == nullptr) {
        if (flags & PS_PARSE_STORED)
            ps_stored_parse_options(&own);
        else
            conn_parse_options_copy(&own, connection);
        options = &own;
    }
    // Flagging follows the connection's settings, so a stored text goes without it.
    const bool flag = !(flags & PS_PARSE_STORED);
    // A mode outside 0-9 goes to the parser as a kind without a start
    // token, which fails at the first token.
    const int kind = mode < 0 || mode > PS_MODE_LAST ? PS_MODE_LAST + 1 : mode;
    // The status is optional for callers; a local one stands in so that the code below can write
    // through st unconditionally.
    pa_ParseStatus local;
    pa_ParseStatus *st = status != nullptr ? status : &local;
    // A text a NUL byte would cut is refused whole, in every mode.
    if (ps_text_cut_by_nul(connection, text, length, st)) {
        if (!(flags & PS_PARSE_NO_RAISE)) ps_raise_parse_status(st);
        return nullptr;
    }
    a_parsed_statement *p = nullptr;
    // In modes other than PS_MODE_STATEMENT the mode number itself is the parse kind: there is a
    // single attempt, and the dialects argument is ignored.
    if (kind != PS_MODE_STATEMENT) {
        p = parse_once(connection, text, length, kind, mode, options, flag, st);
    } else {
        // The connection's own dialect first (for a stored text the
        // server's own, whatever the connection's); the error that got
        // further stands, the dialect tried first's on a tie.
        const bool second_first = !(flags & PS_PARSE_STORED) && connection != nullptr && connection->dialect == 1;
        // A connection with dialect 1 gives second, then native; any other case, including no
        // connection, gives native, then second.
        const uint32_t order[2] = {second_first ? PS_DIALECT_SECOND : PS_DIALECT_NATIVE,
                                   second_first ? PS_DIALECT_NATIVE : PS_DIALECT_SECOND};
        // A mask naming neither dialect means both. This also makes sure that at least one attempt
        // runs, so best is filled before it is copied after the loop.
        if ((dialects & PS_DIALECT_ANY) == 0) dialects = PS_DIALECT_ANY;
        bool failed = false;
        pa_ParseStatus best;
        for (uint32_t d : order) {
            if (!(dialects & d)) continue;
            pa_ParseStatus attempt;
            p = parse_once(connection, text, length, d == PS_DIALECT_SECOND ? PARSE_KIND_SECOND : PARSE_KIND_NATIVE,
                           mode, options, flag, &attempt);
            if (p != nullptr) {
                *st = attempt;
                break;
            }
            if (!failed || further(attempt, best)) best = attempt;
            failed = true;
        }
        if (p == nullptr) *st = best;
    }
    // Reached after a success too, so a status that carries a flagger warning is passed on as
    // well.
    if (!(flags & PS_PARSE_NO_RAISE)) ps_raise_parse_status(st);
    return p;
}

a_parsed_statement *ps_parse_statement(const char *text, size_t length, int mode, pa_ParseStatus *status) {
    return ps_parse_statement_ex(conn_current(), text, length, mode, nullptr, PS_DIALECT_ANY, 0, status);
}

// The semantics object must let go of the statement first, while its memory still exists. The
// handle is copied to a local because the record that holds it lies inside the heap being
// destroyed.
void ps_parse_free(a_parsed_statement *parsed) {
    if (parsed == nullptr) return;
    if (g_semantics != nullptr) g_semantics->ReleaseStatement(parsed);
    a_heap_handle heap = parsed->heap;
    heap_destroy(&heap);
}

// The text is cleared first, so an answer of false leaves it empty. The result is still in
// scrambled form, copied out of the statement's heap and usable after ps_parse_free.
bool ps_hidden_text(const a_parsed_statement *parsed, std::string *text) {
    text->clear();
    const char *first = parsed != nullptr && parsed->hidden ? hidden_text_of(parsed->root) : nullptr;
    if (first == nullptr) return false;
    // A text longer than one constant piece is a chain of pieces; the
    // definition names the first.
    const pa_Constant *c = pa_constant_of_text(first);
    if (!(c->text_flags & PA_TEXT_CHAINED)) {
        text->assign(c->text, c->text_len);
        return true;
    }
    text->reserve(pa_chain_length(c));
    // Pieces are joined in chain order with nothing between them: "ab" followed by "cd" gives
    // "abcd". Lengths come from the pieces, so no terminator is relied on.
    for (const pa_Constant *piece = c; piece != nullptr; piece = piece->next_piece) text->append(piece->text, piece->text_len);
    return true;
}

void ps_set_statement_semantics(IStatementSemantics *semantics) { g_semantics = semantics; }

// The base versions of this method and the next two raise an error and answer false, so an
// implementation that leaves one out fails the statement instead of letting it pass unprocessed.
bool IStatementSemantics::Annotate(Connection *, a_parsed_statement *, uint32_t, a_statement_tables **) {
    err_raise(ERR_RUNTIME, "annotation");
    return false;
}
bool IStatementSemantics::AnnotateTables(Connection *, a_parsed_statement *, a_statement_tables **) {
    err_raise(ERR_RUNTIME, "annotation");
    return false;
}
bool IStatementSemantics::Rewrite(Connection *, a_parsed_statement *, uint32_t, a_statement_tables *) {
    err_raise(ERR_RUNTIME, "rewrite");
    return false;
}

bool ps_annotate_statement(Connection *connection, a_parsed_statement *parsed, uint32_t request_words,
                           a_statement_tables **tables) {
    if (g_semantics == nullptr || parsed == nullptr) {
        err_raise(ERR_RUNTIME, "no statement semantics");
        return false;
    }
    // A tree already marked as annotated is not annotated twice; only its tables are asked for,
    // and request_words goes unused.
    if (parsed->root != nullptr && (parsed->root->front_flags & PS_STMT_ANNOTATED) != 0)
        return g_semantics->AnnotateTables(connection, parsed, tables);
    return g_semantics->Annotate(connection, parsed, request_words, tables);
}

bool ps_annotate_tables(Connection *connection, a_parsed_statement *parsed, a_statement_tables **tables) {
    if (g_semantics == nullptr || parsed == nullptr) {
        err_raise(ERR_RUNTIME, "no statement semantics");
        return false;
    }
    return g_semantics->AnnotateTables(connection, parsed, tables);
}

// Passes the tables on as given, so they should come from an earlier annotation of the same
// statement and still be unreleased.
bool ps_semantic_pass(Connection *connection, a_parsed_statement *parsed, uint32_t request_words,
                      a_statement_tables *tables) {
    if (g_semantics == nullptr || parsed == nullptr) {
        err_raise(ERR_RUNTIME, "no statement semantics");
        return false;
    }
    return g_semantics->Rewrite(connection, parsed, request_words, tables);
}

void ps_release_tables(a_statement_tables *tables) {
    if (g_semantics != nullptr && tables != nullptr) g_semantics->ReleaseTables(tables);
}

// Answers PA_STATUS_SUCCESS with *out set, or the request's current error row with *out null. The
// text is parsed as a stored one: stored options, native dialect first, no flagging.
int ps_parse_with_context(Database *database, Connection *connection, const char *text, size_t length,
                          a_parsed_statement **out, uint32_t) {
    *out = nullptr;
    a_parsed_statement *p =
        ps_parse_statement_ex(connection, text, length, PS_MODE_STATEMENT, nullptr, PS_DIALECT_ANY, PS_PARSE_STORED,
                              nullptr);
    // The row is read back from the request's error state, so this relies on the parse raising its
    // failure; PS_PARSE_NO_RAISE must not be added to the call above.
    if (p == nullptr) return err_current_index();
    if (g_semantics != nullptr && !g_semantics->Compile(database, connection, p)) {
        ps_parse_free(p);
        // Compile may answer false without raising anything; a syntax error is then raised so that
        // the caller does not read the success row as the result.
        if (!err_pending()) err_raise(PA_STATUS_SYNTAX_ERROR);
        return err_current_index();
    }
    *out = p;
    return PA_STATUS_SUCCESS;
}

// ---- unparsing ------------------------------------------------------------

a_string *ps_unparse_to_string(Connection *connection, const void *root, uint32_t root_kind, bool one_line) {
    if (root == nullptr) return nullptr;
    pa_ParseOptions options;
    conn_parse_options_copy(&options, connection);
    pa_UnparseSettings settings{&options, PA_DIALECT_PER_STATEMENT, false, false};
    a_dbstr *buffer = dbstr_new_temp(DOMAIN_VARCHAR, 256);
    if (buffer == nullptr) {
        err_raise(ERR_NO_MEMORY);
        return nullptr;
    }
    pa_ParseStatus status;
    pa_parse_status_reset(&status);
    int printed;
    bool failed;
    {
        DbStrOStream out(buffer);
        printed = pa_unparse(&out, nullptr, connection, nullptr, &settings, &status, root, root_kind, false, one_line,
                             0, nullptr);
        failed = out.Failed();
    }
    // The stream is closed now (its failed mark set by the close), so only
    // a failure seen before the close counts.
    a_string *s = nullptr;
    // A failure of the printer is reported before one of the stream. If the printer named no row
    // of its own, the general unparse error is used.
    if (printed != 1) {
        err_raise(status.code != PA_STATUS_SUCCESS ? status.code : int(PA_STATUS_UNPARSE_ERROR), status.text);
    } else if (failed) {
        err_raise(ERR_NO_MEMORY);
    } else {
        // The result is a new string made from the buffer's bytes, so the buffer can be released
        // below on success and failure alike.
        s = dbstr_new_temp_from_bytes(buffer->data, buffer->length, static_cast<const void *>(nullptr));
        if (s == nullptr) err_raise(ERR_NO_MEMORY);
    }
    dbstr_release(buffer);
    return s;
}

a_string *ps_unparse_statement(OVCursor *cursor, const pa_Statement *statement) {
    // The cursor's connection supplies the options; without a cursor, or for one with no
    // connection, the current connection is used.
    Connection *c = cursor != nullptr && cursor->connection != nullptr ? cursor->connection : conn_current();
    return ps_unparse_to_string(c, statement, PA_UNPARSE_STATEMENTS, false);
}

bool ps_unparse_cursor_to_value(a_value &value, OVCursor *cursor, const void *root, uint32_t root_kind,
                                bool one_line) {
    Connection *c = cursor != nullptr && cursor->connection != nullptr ? cursor->connection : conn_current();
    a_string *s = ps_unparse_to_string(c, root, root_kind, one_line);
    // The value is set on failure too, with a null string, so it does not keep its old content;
    // the answer tells the two cases apart.
    val_set_string(value, s, int(DOMAIN_VARCHAR));
    return s != nullptr;
}

bool ps_unparse_to_value(a_value &value, const pa_Statement *statement) {
    return ps_unparse_cursor_to_value(value, nullptr, statement, PA_UNPARSE_STATEMENTS, false);
}

a_string *ps_node_to_sql_text(OVCursor *cursor, const pa_Node *expression, bool one_line) {
    Connection *c = cursor != nullptr && cursor->connection != nullptr ? cursor->connection : conn_current();
    return ps_unparse_to_string(c, expression, PA_UNPARSE_EXPRESSION, one_line);
}

// An empty or missing name can be written only in quotes. Other names are judged under the current
// connection's name collation, so the answer can differ between connections.
bool ps_identifier_needs_quotes(const char *name) {
    if (name == nullptr || *name == '\0') return true;
    return pa_needs_quotes(name, names_of(conn_current()));
}

// A negative length means the whole NUL-terminated text: "abc" with -1 allocates 4 bytes.
// Otherwise exactly that many bytes are copied, without stopping at a NUL, so they must all be
// readable: "abc" with 2 allocates 3 bytes and gives "ab". Null text gives null.
char *heap_strdup_len(const char *text, int32_t length) {
    if (text == nullptr) return nullptr;
    size_t n = length < 0 ? strlen(text) : size_t(length);
    char *copy = static_cast<char *>(heap_alloc_current(n + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}
