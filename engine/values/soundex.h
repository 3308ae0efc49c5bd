// Sound-alike codes and string similarity, read through a collation: its
// class table gives each character's byte length and the word separators,
// its one-character lower-casing and character comparison decide letters and
// equality (so letter case counts as equal in a caseless collation).
//
// Sound-alike code: bits 0-6 the first letter (lower-case ASCII), bits 7-9,
// 10-12 and 13-15 up to three digits 1-6 (0 where fewer were found). Unlike
// the classic rules, a letter of digit 0 (h and w included) separates two
// letters of one digit, so both are coded.
#pragma once

#include <stdint.h>

class UTCollationImplementationBase;

enum : uint32_t { SX_INDEX_MAX_BYTES = 255 };

uint16_t sx_code(const uint8_t *bytes, uint32_t length, const UTCollationImplementationBase *collation);
// 0-4: how many of the first letter and the three digits agree.
int sx_difference(const uint8_t *a, uint32_t alen, const uint8_t *b, uint32_t blen,
                  const UTCollationImplementationBase *collation);
// 0-100, by a greedy alignment that rewards runs of equal characters; only
// the first 255 bytes of each string take part.
int text_similarity(const uint8_t *a, uint32_t alen, const uint8_t *b, uint32_t blen,
                    const UTCollationImplementationBase *collation);

// The characters of the first 255 bytes of a string: the byte offset of
// each, and one more entry holding the end offset.
struct a_text_char_index {
    const uint8_t *bytes;
    uint32_t count;  // characters
    uint8_t offsets[SX_INDEX_MAX_BYTES + 1];
};
void text_char_index_init(a_text_char_index *index, const UTCollationImplementationBase *collation,
                          const uint8_t *bytes, uint32_t length);
