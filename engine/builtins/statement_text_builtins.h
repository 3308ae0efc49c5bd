// The built-ins that take a statement's text as data: the dialect it is
// written in (sqldialect), the text printed in the server's own or the
// second dialect (tarrowsql, kolvarsql) and its conformance to a level of
// the SQL standard (sqlflagger). The text is only parsed and printed: it
// is never run, and nothing of it is built.
#pragma once

#include <stddef.h>

#include <string>

class Connection;
class dfm_CallFrame;

int fcn_sqldialect(dfm_CallFrame *frame);
int fcn_kolvarsql(dfm_CallFrame *frame);
int fcn_tarrowsql(dfm_CallFrame *frame);
int fcn_sqlflagger(dfm_CallFrame *frame);

// The dialect's name ("Tarrow-SQL" or "Kolvar-SQL") of the text, or
// "Error at character N" when neither dialect parses it.
std::string statement_dialect_text(Connection *connection, const std::string &text);
// The text printed in the second dialect (second true) or the server's own;
// a text that does not parse gives the error-position text. False when the
// printer failed (its error raised).
bool statement_translate(Connection *connection, const std::string &text, bool second, std::string *out);
// The flagger setting of a level word ("SQL:2003/Core" 0x8040 ...), 0 for
// none; words compare without ASCII case.
int flagger_level_of(const char *word);
// "00000", or the error's SQLSTATE, a blank and its message, of the text
// parsed under the flagger setting.
std::string statement_flagger_text(Connection *connection, int level, const std::string &text);
