// The unparser's entry, the character writer, line tracking with comment
// replay, tokens, names and literals.
#include <ctype.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/parser/constants.h"
#include "engine/parser/keywords.h"
#include "engine/parser/query_records.h"
#include "engine/parser/statements.h"
#include "engine/parser/unparse_writer.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/values/decimal.h"
#include "utils/etc/collation.h"
#include "utils/streams/ut_stream.h"
#include "utils/tasking/task.h"

namespace {

// Turns parsed statements, expressions and smaller parse nodes back into SQL text on an output
// stream. pa_unparse fills a context on its own stack and runs run_driver under an error frame;
// the driver picks the dialect and hands the root to the printer for its kind. Printed text passes
// through unp_put_char, which keeps column, indent and last byte in step, while a pending-space
// flag tells whether the next word needs a blank. Line moves go through unp_goto_line, which
// replays kept comments as the source line passes them. A printer's failure goes through
// unp_raise, which stores the status and leaves for the frame.
constexpr uint32_t STACK_RESERVE = 16384;

// The raw byte path: into the stream's window while there is room.
void emit(pa_UnparseContext *u, char c) { ut_write_inline(u->out, &c, 1); }

}  // namespace

// ---- the writer -------------------------------------------------------------

void unp_put_char(pa_UnparseContext *u, char c) {
    // Indent is counted in levels of two blanks, and a level adds one to column: with indent 3 at
    // column 0, six blanks go out and column becomes 3. After that a byte adds one, so column
    // minus indent is the number of bytes written past the indentation.
    while (u->column < u->indent) {
        emit(u, ' ');
        emit(u, ' ');
        u->column++;
        u->last = ' ';
    }
    // "--" starts a comment and "/*" a block comment when read back: keep
    // such a pair apart (a - -b, - -a, a/ *b).
    if ((c == '-' && u->last == '-') || (c == '*' && u->last == '/') || (c == '/' && u->last == '/')) {
        emit(u, ' ');
        u->column++;
    }
    emit(u, c);
    u->last = c;
    u->column++;
}

void unp_put_text(pa_UnparseContext *u, const char *text, size_t length) {
    for (size_t i = 0; i < length; ++i) unp_put_char(u, text[i]);
}

void unp_put_cstr(pa_UnparseContext *u, const char *text) { unp_put_text(u, text, strlen(text)); }

namespace {
// Text written as it stands: comment markers and comment texts, which the
// pair rule must not split.
void put_raw(pa_UnparseContext *u, const char *text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        u->last = 0;
        unp_put_char(u, text[i]);
    }
}
void put_raw(pa_UnparseContext *u, const char *text) { put_raw(u, text, strlen(text)); }
}  // namespace

void unp_put_word(pa_UnparseContext *u, const char *text, size_t length) {
    // The blank is owed by what was printed before and paid here, so a word followed by a comma or
    // a line end leaves no stray blank.
    if (u->flags & PA_UNP_PENDING_SPACE) unp_put_char(u, ' ');
    unp_put_text(u, text, length);
    u->flags |= PA_UNP_PENDING_SPACE;
}

void unp_newline_if_needed(pa_UnparseContext *u) {
    // Column 0 means the output line is still empty: no line end is written, so repeated calls
    // leave no blank lines. In one-line output a blank stands in for the line end, and column
    // still returns to 0.
    if (u->column > 0) {
        if (u->flags & PA_UNP_ONE_LINE) {
            emit(u, ' ');
            u->last = ' ';
        } else {
            if (u->flags & PA_UNP_CRLF) emit(u, '\r');
            emit(u, '\n');
            u->last = 0;
        }
    }
    u->flags &= uint8_t(~PA_UNP_PENDING_SPACE);
    u->column = 0;
}

namespace {

const pa_Constant *comment_text(const pa_LineRecord *r) {
    return r->value32 != 0 ? pa_constant_of_text(reinterpret_cast<const char *>(r->value32)) : nullptr;
}

bool text_holds(const pa_LineRecord *r, const char *what) {
    for (const pa_Constant *p = comment_text(r); p != nullptr; p = p->next_piece)
        if (strstr(p->text, what) != nullptr) return true;
    return false;
}

void advance_comment(pa_UnparseContext *u) {
    // The records form a ring with last_comment as its tail. Without this test the walk would
    // start again at the first record.
    if (u->next_comment == u->last_comment) {
        u->next_comment = nullptr;
        return;
    }
    pa_LineRecord *r = u->next_comment->next;
    while (r != u->last_comment && r->kind > 3) r = r->next;
    // The walk can also stop because it met the tail, whose kind may be above 3, so the kind is
    // tested once more before the record is taken.
    u->next_comment = r->kind <= 3 ? r : nullptr;
}

void print_comment(pa_UnparseContext *u) {
    pa_LineRecord *r = u->next_comment;
    int form = r->kind;
    if (u->dialect == PA_DIALECT_SECOND && form != 3) form = 0;
    // On one output line a line comment would swallow what follows it: it
    // is written as a block comment there (or left out when its text holds
    // the block comment's end).
    bool one_line = (u->flags & PA_UNP_ONE_LINE) != 0 && form != 3;
    if (!one_line || !text_holds(r, "*/")) {
        if (u->column > u->indent) unp_put_char(u, ' ');
        const char *open = one_line || form == 3 ? "/*" : form == 2 ? "//" : "--";
        put_raw(u, open);
        for (const pa_Constant *p = comment_text(r); p != nullptr; p = p->next_piece) put_raw(u, p->text, p->text_len);
        if (one_line || form == 3) put_raw(u, "*/");
        u->flags &= uint8_t(~PA_UNP_PENDING_SPACE);
    }
    // The record is consumed even when its text was left out; otherwise the loops that call this
    // would meet the same comment again.
    u->line = r->line;
    advance_comment(u);
}

void end_output_line(pa_UnparseContext *u) {
    if (u->column > 0) unp_newline_if_needed(u);
}

}  // namespace

void unp_goto_line(pa_UnparseContext *u, int n) {
    if (u->line >= n) return;
    for (;;) {
        if (u->next_comment != nullptr && u->next_comment->value16 <= u->line) {
            print_comment(u);
            continue;
        }
        end_output_line(u);
        u->line++;
        if (u->line >= n) break;
    }
    u->flags &= uint8_t(~PA_UNP_PENDING_SPACE);
}

void unp_set_line(pa_UnparseContext *u, int n) {
    if (n == 0) return;
    unp_goto_line(u, n);
    u->line = n;
}

void unp_line_break(pa_UnparseContext *u) { unp_goto_line(u, u->line + 1); }

void unp_flush_comments(pa_UnparseContext *u) {
    if (u->last_comment == nullptr || u->next_comment == nullptr) return;
    int line = 0;
    pa_LineRecord *r = u->last_comment;
    while (r->kind > 3 && r->next != u->last_comment) r = r->next;  // the last comment kept
    line = r->value16 + 1;
    unp_goto_line(u, line);
    while (u->next_comment != nullptr) print_comment(u);
}

// ---- tokens and names ---------------------------------------------------------

void unp_put_token(pa_UnparseContext *u, int token) {
    static const char *const operators[] = {" = ", " <> ", " > ", " < ", " <= ", " >= ", " *= ", " =* ", " == ", " >> "};
    // Token 0 writes nothing, so a table of word pairs can hold 0 for a missing second word.
    if (token == 0) return;
    if (token < 127) {
        // Tokens below 127 are single characters and go out without the blank owed, so a name and
        // its "(" stay together. After ")" the next word gets a blank; after the others it does
        // not.
        unp_put_char(u, char(token));
        if (token == ')') u->flags |= PA_UNP_PENDING_SPACE;
        else u->flags &= uint8_t(~PA_UNP_PENDING_SPACE);
        return;
    }
    if (token >= 127 && token <= 136) {
        // The operator texts carry their own blanks, so the pending one is dropped instead of
        // doubled. Token 129 gives index 2, " > ".
        unp_put_cstr(u, operators[token - 127]);
        u->flags &= uint8_t(~PA_UNP_PENDING_SPACE);
        return;
    }
    if (token == 155 || token == 156) {
        unp_put_cstr(u, " || ");
        u->flags &= uint8_t(~PA_UNP_PENDING_SPACE);
        return;
    }
    const char *text = pa_keyword_text_of(token);
    // The length taken next relies on unp_raise not returning.
    if (text == nullptr) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    unp_put_word(u, text, strlen(text));
}

void unp_put_dot(pa_UnparseContext *u) {
    unp_put_char(u, '.');
    u->flags &= uint8_t(~PA_UNP_PENDING_SPACE);
}

namespace {
void put_hex_escape(pa_UnparseContext *u, uint8_t c) {
    char hex[5];
    snprintf(hex, sizeof hex, "\\x%02X", c);
    unp_put_cstr(u, hex);
}
}  // namespace

void unp_put_escaped(pa_UnparseContext *u, const char *bytes, size_t length, char quote) {
    bool escapes = (u->option_flags & PA_OPT_BACKSLASH_ESCAPES) != 0;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(bytes);
    for (size_t i = 0; i < length;) {
        uint8_t c = p[i];
        // How many bytes follow c within its character; without a collation the bytes are taken
        // one by one.
        size_t trail = u->charset != nullptr ? u->charset->Trail(c) : 0;
        u->last = 0;  // inside quotes no pair is a comment
        if (trail > 0 && i + trail < length) {
            // A whole multi-byte character is copied untouched: a trailing byte may have the value
            // of a quote or backslash, and doubling it would break the character. With trail 1,
            // two bytes go out and i moves by 2.
            for (size_t k = 0; k <= trail; ++k) {
                u->last = 0;
                unp_put_char(u, char(p[i + k]));
            }
            i += trail + 1;
            continue;
        }
        if (trail > 0) {
            // A character cut by the end of the text.
            if (escapes) put_hex_escape(u, c);
            else unp_put_char(u, char(c));
        } else if (c == uint8_t(quote)) {
            unp_put_char(u, char(c));
            unp_put_char(u, char(c));
        } else if (c == '\\') {
            unp_put_char(u, '\\');
            // With escapes on, the reader takes two backslashes as one; with them off, a single
            // one stands for itself.
            if (escapes) unp_put_char(u, '\\');
        } else if (c < 0x20 && (escapes || c == 0)) {
            // Without backslash escapes the lexer keeps "\x.." as it stands,
            // so only the NUL byte (which ends the text) is written so.
            put_hex_escape(u, c);
        } else {
            unp_put_char(u, char(c));
        }
        ++i;
    }
    u->last = 0;
}

void unp_put_quoted(pa_UnparseContext *u, const char *bytes, size_t length, char quote) {
    unp_put_char(u, quote);
    unp_put_escaped(u, bytes, length, quote);
    unp_put_char(u, quote);
}

void unp_put_string_literal(pa_UnparseContext *u, const char *bytes, size_t length) {
    // unp_put_char knows nothing of the pending blank, so it is paid here before the opening
    // quote.
    if (u->flags & PA_UNP_PENDING_SPACE) unp_put_char(u, ' ');
    unp_put_quoted(u, bytes, length, '\'');
    u->flags |= PA_UNP_PENDING_SPACE;
}

void unp_put_label(pa_UnparseContext *u, const char *name) {
    if (name == nullptr) return;
    // A word directly followed by ":" is a label even when it is a keyword;
    // quoted, it would not be one.
    bool word = name[0] != '\0' && !(name[0] >= '0' && name[0] <= '9');
    // Bytes from 0x80 up pass, so letters outside ASCII count as part of a word. An empty name, or
    // one starting with a digit, goes through unp_put_identifier.
    for (const char *p = name; *p != '\0' && word; ++p) {
        uint8_t c = uint8_t(*p);
        word = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '@' || c == '#' || c == '$';
    }
    if (word) unp_put_word(u, name, strlen(name));
    else unp_put_identifier(u, name);
    unp_put_char(u, ':');
    u->flags |= PA_UNP_PENDING_SPACE;  // ":name" would be a host variable
}

void unp_put_identifier(pa_UnparseContext *u, const char *name) {
    if (name == nullptr) return;
    if (!pa_needs_quotes(name, u->charset)) {
        unp_put_word(u, name, strlen(name));
        return;
    }
    if (u->flags & PA_UNP_PENDING_SPACE) unp_put_char(u, ' ');
    if ((u->option_flags & PA_OPT_QUOTED_IDENTIFIER) == 0 && strchr(name, ']') == nullptr) {
        // Without the quoted-identifier option text in double quotes is a
        // string: brackets keep the name a name.
        unp_put_char(u, '[');
        unp_put_cstr(u, name);
        unp_put_char(u, ']');
    } else {
        unp_put_quoted(u, name, strlen(name), '"');
    }
    u->flags |= PA_UNP_PENDING_SPACE;
}

bool unp_same_name(const pa_UnparseContext *u, const char *a, const char *b) {
    // An absent name matches nothing, not even another absent name.
    if (a == nullptr || b == nullptr) return false;
    return u->charset != nullptr ? u->charset->Compare(a, b) == 0 : strcmp(a, b) == 0;
}

void unp_put_variable_name(pa_UnparseContext *u, const char *name) {
    if (name == nullptr) return;
    // In the second dialect a name found among the parameters or declared variables is printed
    // with "@" in front. A name that already starts with "@" or "#" skips the search.
    if (u->dialect == PA_DIALECT_SECOND && name[0] != '@' && name[0] != '#') {
        bool known = false;
        for (const pa_List *l = u->parameters; l != nullptr && !known; l = l->next) {
            const pa_Parameter *p = static_cast<const pa_Parameter *>(l->item);
            known = p != nullptr && p->kind == 0 && unp_same_name(u, p->name, name);
        }
        for (const pa_List *scope = u->declarations; scope != nullptr && !known; scope = scope->next)
            for (const pa_List *l = static_cast<const pa_List *>(scope->item); l != nullptr && !known; l = l->next)
                known = unp_declares_variable(u, l->item, name);
        if (known) {
            if ((u->option_flags & PA_OPT_QUOTED_IDENTIFIER) && pa_needs_quotes(name, u->charset)) {
                if (u->flags & PA_UNP_PENDING_SPACE) unp_put_char(u, ' ');
                size_t n = strlen(name);
                // The "@" has to stand inside the quotes, so the name is copied behind it. For "my
                // var" n is 6: 8 bytes hold the mark, the name and its terminator, and 7 are
                // printed.
                char *both = static_cast<char *>(__builtin_alloca(n + 2));
                both[0] = '@';
                memcpy(both + 1, name, n + 1);
                unp_put_quoted(u, both, n + 1, '"');
                u->flags |= PA_UNP_PENDING_SPACE;
            } else {
                if (u->flags & PA_UNP_PENDING_SPACE) unp_put_char(u, ' ');
                unp_put_char(u, '@');
                unp_put_cstr(u, name);
                u->flags |= PA_UNP_PENDING_SPACE;
            }
            return;
        }
    }
    unp_put_identifier(u, name);
}

// ---- numbers ----------------------------------------------------------------------

void unp_put_int32(pa_UnparseContext *u, int32_t value) {
    char text[16];
    int n = snprintf(text, sizeof text, "%d", int(value));
    unp_put_word(u, text, size_t(n));
}

void unp_put_decimal(pa_UnparseContext *u, const uint8_t *packed) {
    // dec_to_text is given 128 of the 132 bytes, which leaves room for ".0" and its terminator.
    char text[132];
    int n = dec_to_text(packed, text, 128);
    if (n <= 0) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    int scale = 0;
    dec_digit_count(packed, &scale);
    // So 5 is printed as 5.0, while 5.25 stays as it is.
    if (scale <= 0 && dec_fits_int32(packed)) {
        // A whole value in the integer range reads back as an integer.
        memcpy(text + n, ".0", 3);
        n += 2;
    }
    unp_put_word(u, text, size_t(n));
}

void unp_put_binary(pa_UnparseContext *u, const uint8_t *bytes, size_t length) {
    if (u->flags & PA_UNP_PENDING_SPACE) unp_put_char(u, ' ');
    unp_put_cstr(u, "0x");
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < length; ++i) {
        unp_put_char(u, digits[bytes[i] >> 4]);
        unp_put_char(u, digits[bytes[i] & 15]);
    }
    u->flags |= PA_UNP_PENDING_SPACE;
}

// ---- notes and errors ------------------------------------------------------------

bool unp_open_note(pa_UnparseContext *u) {
    // The result must be handed to unp_close_note, which leaves the depth alone when no note was
    // opened.
    if (u->dialect == PA_DIALECT_SERVER || u->kind != PA_UNPARSE_STATEMENTS_NOTED) return false;
    // Nested notes share the outermost block comment: the depth goes 0, 1, 2 and back, and the end
    // is written when it is 0 again.
    if (u->note_depth == 0) {
        unp_newline_if_needed(u);
        put_raw(u, "/* Tarrow only");
        unp_newline_if_needed(u);
    }
    u->note_depth++;
    return true;
}

void unp_close_note(pa_UnparseContext *u, bool opened) {
    if (!opened) return;
    if (--u->note_depth == 0) {
        unp_newline_if_needed(u);
        put_raw(u, "*/");
    }
}

void unp_raise(pa_UnparseContext *u, int code) {
    // The status is stored first, with the source line reached, because pa_throw leaves for the
    // frame set up in pa_unparse.
    pa_parse_status_set(u->status, code, "Error unparsing", 0, u->line);
    pa_throw(-1, u->frame);
}

namespace {

// The lowest address of the calling thread's stack, for a thread that runs
// no task (a tool, a test, a thread of the platform): asked once per thread;
// 0 when the system does not say.
uintptr_t thread_stack_low() {
    thread_local uintptr_t low = [] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t(0);
        void *base = nullptr;
        size_t size = 0;
        int r = pthread_attr_getstack(&attr, &base, &size);
        pthread_attr_destroy(&attr);
        return r == 0 ? reinterpret_cast<uintptr_t>(base) : uintptr_t(0);
    }();
    return low;
}

}  // namespace

// Deep trees (an operator chain of 10^5 levels) end in a clear error, on a
// task's stack and on any other thread's.
void unp_check_stack(pa_UnparseContext *u) {
    Task *task = tsk_current();
    if (task != nullptr && task->stack_size != 0) {
        if (tsk_stack_remaining(task) < STACK_RESERVE) unp_raise(u, PA_STATUS_STACK_OR_MEMORY);
        return;
    }
    char here;
    uintptr_t low = thread_stack_low();
    uintptr_t at = reinterpret_cast<uintptr_t>(&here);
    // The address of a local stands for the current end of a stack that grows downward. The test
    // against low comes first because the unsigned difference would wrap to a huge number. With
    // 10000 bytes left the error is raised; with low at 0 nothing is checked.
    if (low != 0 && (at < low || at - low < STACK_RESERVE)) unp_raise(u, PA_STATUS_STACK_OR_MEMORY);
}

// ---- the entry ----------------------------------------------------------------------

namespace {

void print_statements(pa_UnparseContext *u, const pa_Statement *first) {
    // unp_statement returns the statement to go on with, so the links are not followed here.
    for (const pa_Statement *s = first; s != nullptr;) s = unp_statement(u, s);
}

// "set" "temporary" "option" name " = " [value] ";" on a line of its own.
void option_line(pa_UnparseContext *u, const char *name, const std::string *value) {
    unp_line_break(u);
    unp_put_token(u, PA_KW_SET);
    unp_put_token(u, PA_KW_TEMPORARY);
    unp_put_token(u, PA_KW_OPTION);
    unp_put_identifier(u, name);
    unp_put_token(u, 127);
    if (value != nullptr) unp_put_string_literal(u, value->data(), value->size());
    unp_put_token(u, ';');
}

// The statements inside a block that first sets each asked option to the
// connection's current value and afterwards sets it back to its default,
// so the text runs under the settings it was printed under. A value is
// printed whole even when it is longer than the usual 128 bytes: a cut
// value would set the option to something else.
void print_with_option_prologue(pa_UnparseContext *u, const pa_Statement *s) {
    std::vector<const char *> names;
    // The kept comments stay with the statements: none is replayed among
    // the settings in front of them.
    pa_LineRecord *comments = u->next_comment;
    u->next_comment = nullptr;
    unp_put_token(u, PA_KW_BEGIN);
    u->indent++;
    for (uint32_t i = 0; i < u->option_count && u->connection != nullptr; ++i) {
        const uint32_t id = u->option_ids[i];
        char text[128];
        const char *name = nullptr;
        size_t length = 0;
        if (!u->connection->OptionNameAndValue(id, text, sizeof text, &name, &length) || name == nullptr) continue;
        std::string value(text, length < sizeof text ? length : sizeof text - 1);
        // A length of 128 or more means the value did not fit with its terminator. For 300 bytes,
        // the first copy holds 127 and is replaced through a buffer of 301.
        if (length >= sizeof text) {
            std::vector<char> whole(length + 1);
            u->connection->OptionNameAndValue(id, whole.data(), whole.size(), &name, &length);
            value.assign(whole.data(), length);
        }
        option_line(u, name, &value);
        // Pointers are kept, not copies, so the names must stay valid until the loop that sets the
        // options back.
        names.push_back(name);
    }
    unp_line_break(u);
    u->next_comment = comments;
    while (s != nullptr) {
        s = unp_statement(u, s);
        unp_put_token(u, ';');
    }
    for (const char *name : names) option_line(u, name, nullptr);
    u->indent--;
    unp_line_break(u);
    unp_put_token(u, PA_KW_END);
    unp_line_break(u);
}

// Carries the context through the untyped argument that run_driver receives.
struct UnparseCall {
    pa_UnparseContext *u;
};

void run_driver(void *arg) {
    pa_UnparseContext *u = static_cast<UnparseCall *>(arg)->u;
    pa_parse_status_reset(u->status);
    u->line = 1;
    uint16_t dialect = u->settings != nullptr ? u->settings->dialect : 0;
    if (dialect == PA_DIALECT_PER_STATEMENT) {
        u->flags |= PA_UNP_PER_STATEMENT;
        u->dialect = PA_DIALECT_SERVER;
    } else {
        u->dialect = dialect;
    }
    if (u->kind > PA_UNPARSE_STATEMENTS_NOTED) {
        // An unknown kind is reported through the status alone, without unwinding, before a
        // printer has run.
        pa_parse_status_set(u->status, PA_STATUS_UNPARSE_ERROR, "Error unparsing", 0, 0);
        return;
    }
    switch (u->kind) {
    case PA_UNPARSE_STATEMENTS:
    case PA_UNPARSE_STATEMENTS_NOTED: {
        const pa_Statement *s = static_cast<const pa_Statement *>(u->root);
        if (s == nullptr) return;
        // The first statement's mark decides the line ends of the whole text.
        if (s->flags1 & PA_STMT_CRLF) u->flags |= PA_UNP_CRLF;
        if (s->line_records != nullptr) {
            u->last_comment = s->line_records;
            // line_records points to the ring's tail, so the first record is the one after it.
            pa_LineRecord *r = s->line_records->next;
            while (r != s->line_records && r->kind > 3) r = r->next;
            u->next_comment = r->kind <= 3 ? r : nullptr;
        }
        if (u->option_count > 0) print_with_option_prologue(u, s);
        else print_statements(u, s);
        // Comments behind the last statement have no later line move to bring them out.
        unp_flush_comments(u);
        return;
    }
    case PA_UNPARSE_EXPRESSION:
        unp_expression(u, static_cast<const pa_Node *>(u->root));
        return;
    case PA_UNPARSE_SEARCH_CONDITION:
        unp_search_condition(u, static_cast<const pa_Node *>(u->root));
        return;
    case PA_UNPARSE_CHECK:
        unp_check_root(u, static_cast<const pa_Node *>(u->root));
        return;
    case PA_UNPARSE_FOREIGN_KEY_ACTION:
        unp_referential_action(u, static_cast<const pa_ReferentialAction *>(u->root));
        return;
    case PA_UNPARSE_OPTION_SETTING:
        unp_option_setting(u, static_cast<const pa_OptionSetting *>(u->root));
        return;
    }
}

}  // namespace

int pa_unparse(UTBufferedOStream *out, const void *heap, Connection *connection, pa_HostPrinter *host_printer,
               const pa_UnparseSettings *settings, pa_ParseStatus *status, const void *root, uint32_t kind,
               bool host_printer_mode, bool one_line, uint32_t option_count, const uint32_t *option_ids) {
    pa_UnparseContext u;
    // Zeroing must come before the assignments: flags, indent, note depth and the comment pointers
    // rely on starting at zero.
    memset(&u, 0, sizeof u);
    u.out = out;
    u.heap = heap;
    u.connection = connection;
    u.charset = connection != nullptr ? connection->name_collation : nullptr;
    u.settings = settings;
    u.option_flags = settings != nullptr && settings->options != nullptr ? settings->options->flags : 0;
    u.status = status;
    u.host_printer = host_printer;
    u.root = root;
    u.kind = kind;
    u.option_count = option_count;
    u.option_ids = option_ids;
    if (host_printer_mode && host_printer != nullptr) u.flags |= PA_UNP_HOST_PRINTER;
    if (one_line) u.flags |= PA_UNP_ONE_LINE;
    u.last = 0;
    pa_ErrorFrame mine{nullptr, 0, 0};
    // The frame lives in this call, so a raise inside the driver ends here and becomes a return
    // value.
    u.frame = &mine;
    UnparseCall call{&u};
    int r = req_run_under_frame(run_driver, &call);
    if (r != 0 && !mine.raised) req_unwind(r);  // not ours: the request's own frame takes it
    return status->code == PA_STATUS_SUCCESS ? 1 : 0;
}
