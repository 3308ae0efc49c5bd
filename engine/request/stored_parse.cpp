// Stored definitions parsed with the fixed stored options, and a parse's
// status raised into the request.
#include "engine/request/stored_parse.h"

#include <stdio.h>
#include <string.h>

#include "engine/request/request_error.h"
#include "engine/request/statement_front.h"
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

pa_Statement *ps_parse_stored_definition(const void *heap, Connection *connection, const char *text, size_t length,
                                         int kind, pa_ParseStatus *status, uint32_t flags) {
    pa_ParseOptions options;
    ps_stored_parse_options(&options);
    pa_ParseStatus local;
    pa_ParseStatus *st = status != nullptr ? status : &local;
    pa_parse_status_reset(st);
    if (text == nullptr) text = "";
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
