// The keyword table: lookup of a word's keyword through the two-level hash
// generated from keywords.txt, the text of a keyword token, whether a name
// needs quotes, and keyword sets (29-byte bitmaps over the reserved tokens
// 549..773 whose set bits demote reserved words to identifiers).
//
// A lookup costs two short hashes over at most the first 5 bytes, two table
// reads and one comparison with the single candidate; the generator sizes
// every bucket so that no bucket needs probing. All of it is read-only data,
// so any number of parses look words up at once.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/parser/keyword_table_gen.h"

class Connection;
class UTBufferedIStream;
class UTCollationImplementationBase;
struct pa_ParseOptions;

enum : size_t { PA_KEYWORD_SET_BYTES = 29 };

// The hash of a text (bucket and slot value), as the generator computes them.
uint32_t pa_keyword_bucket(const char *text, size_t length);
uint32_t pa_keyword_slot_value(const char *text, size_t length);

// A keyword token 256..773, or 139 when the text is no keyword or is a
// reserved word the set demotes. Upper-case input letters match.
int pa_keyword_lookup(const char *text, size_t length, const uint8_t *keyword_set);
// Copies the text of a token 248..773 with its NUL; answers its length (0
// and an empty text for other tokens). The buffer holds at least 21 bytes.
size_t pa_keyword_text(int token, char *buffer);
// The text of a token 248..773, or null.
const char *pa_keyword_text_of(int token);
// True when the name must be quoted to read back as the same identifier.
bool pa_needs_quotes(const char *name, const UTCollationImplementationBase *collation);

inline bool pa_keyword_set_has(const uint8_t *set, int token) {
    int k = token - PA_KEYWORD_RESERVED_FIRST;
    return set != nullptr && k >= 0 && token <= PA_KEYWORD_LAST && (set[k >> 3] >> (k & 7)) & 1;
}
inline void pa_keyword_set_add(uint8_t *set, int token) {
    int k = token - PA_KEYWORD_RESERVED_FIRST;
    if (k >= 0 && token <= PA_KEYWORD_LAST) set[k >> 3] = uint8_t(set[k >> 3] | (1 << (k & 7)));
}
size_t pa_keyword_set_count(const uint8_t *set);

// The set as a comma-separated list of its words in token order (no set:
// empty). Stops while the next word could still not fit; size >= 23.
int pa_keyword_set_text(const uint8_t *set, char *buffer, size_t size);

// Parses a non_keywords value: reserved words and predefined set names
// (keywords_4_0..., keywords_5_0...) separated by commas. 1 when the whole
// text is valid (the bitmap holds the set), else 0.
int pa_parse_keyword_list(UTBufferedIStream *input, Connection *connection, const void *heap,
                          const pa_ParseOptions *options, uint8_t bitmap[PA_KEYWORD_SET_BYTES]);
