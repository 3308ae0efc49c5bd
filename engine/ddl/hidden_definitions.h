// Hidden definitions: the source text of a view, procedure or trigger kept
// in a scrambled form inside a CREATE ... HIDDEN 'text' statement, so that
// the catalog no longer shows the source while the engine can still restore
// it to compile it.
//
// The scrambled form hides the text from a reader of the catalog; it is no
// protection against anyone who has this program (the transformation is
// fixed and needs no key). It is made only of base64 characters, so it
// stands in a single-quoted SQL string as it is, and it carries the text's
// length and a check word, so a form that was changed or cut is refused
// instead of turning into a wrong definition.
//
// Form: the marker "h1", then base64 without padding of: the text's length
// (4 bytes, little-endian), the scrambled bytes, the check word (4 bytes).
#pragma once

#include <stddef.h>

#include <string>

// The scrambled form of the whole definition text.
std::string hidden_def_encode(const char *text, size_t length);
// The plain definition text of a scrambled form: false (out emptied) when
// the text is not one this program made, or was changed or cut.
bool hidden_def_decode(const char *hidden, size_t length, std::string *out);
