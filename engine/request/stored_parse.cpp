// Stored definitions parsed with the fixed stored options, and a parse's
// status raised into the request.
#include "engine/request/stored_parse.h"

#include <stdio.h>
#include <string.h>

#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/request/statement_front.h"
#include "utils/etc/collation.h"
#include "utils/streams/ut_stream.h"

void ps_stored_parse_options(pa_ParseOptions *options) {
    memset(options, 0, sizeof *options);
    // Bits 1 (@ host variables), 13 (% comments) and 22 (source copies)
    // stay clear; 0 (quoted identifiers) and 14 (backslash escapes) are
    // what the unparser writes stored text for. A stored definition that
    // calls a user function was accepted when it was made, so bit 3 is set.
    options->flags = PA_OPT_QUOTED_IDENTIFIER | PA_OPT_BACKSLASH_ESCAPES | PA_OPT_USER_FUNCTIONS;
    options->decimal_digits = 30;
}

void ps_raise_parse_status(const pa_ParseStatus *status) {
    if (status == nullptr || status->code == PA_STATUS_SUCCESS) return;
    char line[16], offset[16];
    snprintf(line, sizeof line, "%d", int(status->line));
    snprintf(offset, sizeof offset, "%d", int(status->offset));
    err_raise3(status->code, status->text, line, offset);
}

bool ps_text_cut_by_nul(const Connection *connection, const char *text, size_t length, pa_ParseStatus *status) {
    const char *nul = text != nullptr ? static_cast<const char *>(memchr(text, 0, length)) : nullptr;
    if (nul == nullptr) return false;
    const size_t at = size_t(nul - text);
    size_t rest = at;
    while (rest < length && text[rest] == '\0') ++rest;
    if (rest == length) return false;
    // Lines as the lexer counts them: the blanks and line ends before the
    // first token are skipped uncounted, a carriage return and a line feed
    // together are one line end.
    size_t i = 0;
    while (i < at && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    int line = 1;
    for (; i < at; ++i) {
        if (text[i] == '\n') {
            ++line;
        } else if (text[i] == '\r') {
            ++line;
            if (i + 1 < at && text[i + 1] == '\n') ++i;
        }
    }
    // The offset is where the lexer's scan of a token at the NUL begins:
    // the character position after the last token before it (blanks
    // included), or the NUL's own when only blanks come before it.
    size_t end = at;
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' || text[end - 1] == '\n'))
        --end;
    if (end == 0) end = at;
    const UTCollationImplementationBase *names =
        connection != nullptr && connection->name_collation != nullptr ? connection->name_collation
                                                                       : pa_default_collation();
    int offset = 1;
    for (size_t j = 0; j < end; ++offset) j += 1 + (names != nullptr ? names->Trail(uint8_t(text[j])) : 0);
    pa_parse_status_set(status, PA_STATUS_SYNTAX_ERROR, "\\0", offset, line);
    return true;
}

pa_Statement *ps_parse_stored_definition(const void *heap, Connection *connection, const char *text, size_t length,
                                         int kind, pa_ParseStatus *status, uint32_t flags) {
    pa_ParseOptions options;
    ps_stored_parse_options(&options);
    pa_ParseStatus local;
    pa_ParseStatus *st = status != nullptr ? status : &local;
    pa_parse_status_reset(st);
    if (text == nullptr) text = "";
    if (ps_text_cut_by_nul(connection, text, length, st)) {
        if (!(flags & PS_PARSE_NO_RAISE)) ps_raise_parse_status(st);
        return nullptr;
    }
    UTBufIStream in(text, unsigned(length));
    pa_Statement *root = nullptr;
    pa_parse_statement(&in, connection, heap, &options, st, &root, kind, nullptr);
    if (st->code != PA_STATUS_SUCCESS || root == nullptr) {
        if (st->code == PA_STATUS_SUCCESS) pa_parse_status_set(st, PA_STATUS_SYNTAX_ERROR, nullptr, 0, 0);
        if (!(flags & PS_PARSE_NO_RAISE)) ps_raise_parse_status(st);
        return nullptr;
    }
    return root;
}
