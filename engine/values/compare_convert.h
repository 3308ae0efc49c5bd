// String, binary and bit-string comparisons and the small conversions the
// value code, the connection and the built-in functions share.
//
// Every comparison answers 1 (first greater), 2 (equal) or 4 (first less),
// the codes of the value record. Values that fit in one piece are compared
// in memory; others through their input streams, which must give the same
// answer. The collations a value comparison uses come from the current
// database through one resolver (the "C" collation, no blank padding, until
// a database installs its own). Nothing here keeps state besides that
// resolver; nothing locks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/values/value_bytes.h"

class UTCollationImplementationBase;
class UTIStream;
class UTBufferedIStream;
class UTBufferedOStream;
class a_string;
struct a_value;

// The comparison context: bit 0 ignores trailing blanks of both operands.
enum : uint32_t { CMP_IGNORE_TRAILING_BLANKS = 1 };
struct a_compare_context {
    uint32_t flags;
};

// The collations of the current request's database: one for character and
// XML values, one for national character values, one for names, and whether
// the database compares with blank padding.
struct a_value_collations {
    const UTCollationImplementationBase *database;
    const UTCollationImplementationBase *national;
    const UTCollationImplementationBase *names;
    bool blank_padding;
};
// The database layer installs a resolver (none puts the default back); it
// must answer a record that stays valid for the current request.
typedef const a_value_collations *(*val_collation_resolver)();
void val_set_collation_resolver(val_collation_resolver resolver);
const a_value_collations &val_current_collations();
// The context the value comparisons use under these collations.
a_compare_context val_compare_context(const a_value_collations &c);

// The length without its last run of blanks (0x20).
size_t text_length_without_trailing_blanks(const uint8_t *text, size_t length);

// A collation of none compares bytes unsigned.
int text_compare_bytes(const a_compare_context *context, const UTCollationImplementationBase *collation,
                       const uint8_t *a, size_t length_a, const uint8_t *b, size_t length_b);
int text_compare(const a_compare_context *context, const UTCollationImplementationBase *collation, a_string *a,
                 a_string *b);

// Chunks of 16 bytes, doubling up to 1024; the first difference decides,
// then the stream that ran out first is less.
int bin_compare_streams(UTIStream *a, UTIStream *b);
int bin_compare(a_string *a, a_string *b);

// Bit strings: a 4-byte bit count, then the run-compressed words. Words
// compare unsigned in bit order; with every word equal the larger count is
// greater.
int bits_compare_streams(UTIStream *a, UTIStream *b);
int bits_compare(a_string *a, a_string *b);

// An input stream that passes its source on without its last run of blanks
// (a run is held back until a non-blank follows it): an RTrimIStream
// (value_hash.h) built in caller storage when a string is compared or hashed
// under blank padding.
struct a_blank_strip_storage {
    alignas(8) uint8_t bytes[384];
};
UTBufferedIStream *blank_strip_open(a_blank_strip_storage *storage, UTIStream *source);
void blank_strip_close(UTBufferedIStream *stream);

// A new plain temporary string near owner holding the bytes; none when the
// bytes do not fit the largest string piece.
a_string *text_from_bytes(const void *owner, const uint8_t *bytes, uint32_t length);
// The value holds such a string with the domain; false (value null) when
// the string could not be made.
bool val_set_bytes(a_value &v, int domain, const void *owner, const uint8_t *bytes, uint32_t length);

// Decimal integer text, signed or unsigned 64-bit (an unsigned result is
// stored as its bit pattern). Only blanks may follow the number. False for
// text without digits, a sign on an unsigned number, anything else after
// the number, or a value out of range; out is then unchanged.
bool ParseInteger(const char *text, int64_t *out, bool is_signed);
// Decimal text (length 0: zero-terminated) into the packed form at the
// precision and scale (more places are rounded); copies the byte count + 2
// bytes to out when given. False for text that is not a number or does not
// fit.
bool ParseDecimal(const char *text, size_t length, uint8_t *out, int precision, int scale);

// Two hexadecimal characters per byte written; stops when fewer than two
// characters remain. A character that is not a hexadecimal digit stops the
// decoding: answers the bytes written so far and sets *bad when given.
size_t hex_decode_stream(UTIStream *in, UTBufferedOStream *out, bool *bad);
