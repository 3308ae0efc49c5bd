// Stored definitions parsed back: a view's query, a column default, a CHECK
// condition, a procedure, trigger or event body, a system script's
// statement. Their texts were accepted once and are kept as the unparser
// wrote them, so they are read with one fixed set of parse options, never
// with whatever the parsing connection has set now: double quotes mark
// identifiers, backslash escapes are read, user functions may be called,
// `%` is the modulo operator, `@name` is never a host variable, no source
// copy is kept, exact literals convert with 30 digits and every keyword is
// reserved. No SQL flagger runs over them.
//
// A failed parse raises its status into the current request (the first
// error stands): the status code with three parameters, the offending
// token's text (or the status text), its line and its character offset.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/parser/parser.h"

class Connection;

// The fixed options of stored definitions.
void ps_stored_parse_options(pa_ParseOptions *options);

// Parses the text (length bytes) with the parse kind (0 a statement, 3 a
// search condition, 1 an expression, 4 a procedure statement list, ...) and
// the stored options into the caller's heap. The root (status 715) or null
// with the parse error raised; the status record, when given, holds the
// parser's answer in both cases. What a failed parse built stays in the heap
// until the caller frees it. flags: PS_PARSE_NO_RAISE (statement_front.h)
// answers a failure in the status only.
pa_Statement *ps_parse_stored_definition(const void *heap, Connection *connection, const char *text, size_t length,
                                         int kind, pa_ParseStatus *status = nullptr, uint32_t flags = 0);

// Raises a parse's status into the current request as above: nothing for
// 715; a flagger warning (723) as the warning it is, taken only while no
// error is pending.
void ps_raise_parse_status(const pa_ParseStatus *status);

// The lexer reads a NUL byte as the end of the text, so a text holding one
// with more text after it would be parsed cut short without a word
// ("DELETE FROM t<NUL> WHERE a = 1" as "DELETE FROM t"). Such a text is
// refused: true with *status the syntax error (659) at the NUL, its token
// text a backslash and a zero, the line the NUL is on and the character
// offset where the lexer's scan of a token there begins (after the token
// before it, under the connection's name collation), as for any wrong token.
// NUL bytes that only trail the text end it where it ends anyway and are let
// through.
bool ps_text_cut_by_nul(const Connection *connection, const char *text, size_t length, pa_ParseStatus *status);
