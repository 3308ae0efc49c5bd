// LIKE patterns: compiled once into a byte program of at most 255 bytes and
// run against a value read once, in order, through an input stream, every
// character compared under the value's collation (so case- and
// accent-insensitive collations match that way, multibyte characters whole).
// Wildcards: '%' any run, '_' one character, [...] / [^...] sets with x-y
// ranges; an optional escape character makes '%', '_', '[' or itself
// literal. Program: byte 0 the state count, then elements (literal 0x01-0x04
// + bytes, '_' 0x20, '%' 0x40, set 0x60 / negated set 0x80 + items + 0xC0).
#pragma once
#include <cstddef>
#include <cstdint>

class UTCollationImplementationBase;
class UTIStream;

enum : uint8_t {
    kLikeAny1 = 0x20,
    kLikeAnyRun = 0x40,
    kLikeSet = 0x60,
    kLikeNotSet = 0x80,
    kLikeSetEnd = 0xC0,
    kLikeRange = 0xA0
};
enum : size_t { kLikeProgramMax = 255 };

// escape < 0: none. 1 on success; 0 for a pattern ending in or inside a set
// (no error), a bad escape sequence (error 491) or a program that does not
// fit (error 515). *simple: single-byte collation and no '_', '[' or escape.
int like_compile(const UTCollationImplementationBase *c, const uint8_t *pattern, size_t length, int escape,
                 uint8_t *out, size_t outsize, bool search_mode, size_t *outlen, int *simple);
// 1 when the value read from `value` matches the program.
int like_match(const UTCollationImplementationBase *c, UTIStream *value, const uint8_t *program, size_t plen,
               bool check_cancel);
int like_match_simple(const UTCollationImplementationBase *c, const uint8_t *value, size_t vlen, const uint8_t *pattern,
                      size_t plength);
// Searches for the first character position where the pattern matches; a
// pattern that does not start with '%' is tried at the start only. The
// program is compiled in search mode.
int like_find(const UTCollationImplementationBase *c, const uint8_t *value, size_t vlen, const uint8_t *program,
              size_t plen, const uint8_t *pattern, size_t pattern_len, int escape, uint32_t *position,
              bool check_cancel);
// Bytes of whole characters before the first '%', '_', '[' or escape.
size_t like_prefix_length(const UTCollationImplementationBase *c, const uint8_t *pattern, size_t length, int escape);
// The literal prefix for index ranges: its byte length (0: none), its
// character count, and *residual set when LIKE must still run on the rows
// (something follows the prefix other than a final run of '%'). *residual
// keeps its value otherwise (callers start it at 1 for ICU collations).
size_t like_prefix_scan(const UTCollationImplementationBase *c, const uint8_t *pattern, size_t length, int escape,
                        uint32_t *count, int *residual);

struct a_value;
// The literal prefix of a pattern value as a value for index ranges (in the
// heap of owner): 1 when there is one, *exact = 1 when it is the whole
// pattern (the out value then shares the pattern), 0 for a null pattern or
// one without a prefix. *residual starts at 1 for ICU collations and when
// bit 0 of context_flags is set. The escape value is null for none.
int like_prefix_value(uint32_t context_flags, const UTCollationImplementationBase *c, const void *owner,
                      const a_value &pattern, const a_value &escape, a_value &out, int *exact, int *residual);
