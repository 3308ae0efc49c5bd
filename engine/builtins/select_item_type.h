// The data type of a query's select-list item as SQL text (exprtype): the
// text is parsed, annotated as a real query is (names bound, the caller's
// privileges checked) and the item built by the expression builder into a
// heap of its own; nothing is run or optimized, and nothing of the build
// outlives the call.
#pragma once

#include <stdint.h>

#include <string>

class Connection;
class dfm_CallFrame;

// exprtype(query text, item number): the type text, or NULL.
int fcn_exprtype(dfm_CallFrame *frame);

// The type of select-list item `item` (from 1) of the query text, written
// with its length or precision and scale ("varchar(20)", "numeric(10,2)"):
// true with *out set. False with nothing raised when the text does not
// parse, is not a query, or has no such item; false with the error raised
// when annotating or building the query fails (an unknown column, a table
// the user may not read).
bool exprtype_of_select_item(Connection *connection, const std::string &text, int64_t item, std::string *out);
