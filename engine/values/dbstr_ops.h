// String operations: copying, appending, reading out, comparing, measuring,
// trimming, cutting and searching value strings through the a_string
// interface and its streams, so every string kind is served alike. None of
// them consumes the caller's reference; those that answer a string answer a
// new reference (none when the heap or the storage refused).
#pragma once

#include <stdint.h>

#include "engine/values/value_string.h"

class UTBufferedOStream;
class UTBufferedIStream;
struct a_value;

enum : uint32_t {
    DBSTR_ALL = 0xFFFFFFFFu,  // n = -1: every byte
    ERR_JOIN_NON_STRING = 102700,
};

// Copying and appending. The append operations answer true when every byte
// went in (the target's output stream did not fail).
UTBufferedOStream *dbstr_copy_to_ostream(UTBufferedOStream *out, a_string *s, uint32_t n);
bool dbstr_append_string(DbMutableString *target, a_string *s, uint32_t n);
bool dbstr_append_bytes(DbMutableString *target, const uint8_t *bytes, uint32_t n);
bool dbstr_copy_range_to(DbMutableString *target, a_string *s, uint32_t n, uint32_t offset);
a_string *dbstr_prefix_copy(const void *owner, a_string *s, uint32_t n);
// The first n bytes of s as a string of its own: s itself with one more
// reference when n covers it, else the string's own prefix operation. The
// first argument is unused (the operation tables pass an owner).
a_string *dbstr_prefix_ref(const void *ignored, uint32_t n, a_string *s);
bool dbstr_fill_from_istream(DbMutableString *target, UTBufferedIStream *in);
// Joins the second value's string onto the first's (SQL value records of
// owner kind 1; anything else fails the request with internal error 102700).
void val_join_strings(a_value &first, const a_value &second);

// Reading out.
// Copies n bytes of a stored short value (1-byte length prefix, or 3 bytes
// when the first is 255) into a light string and sets its length.
void dbstr_light_fill_stored(DbLightString *s, const uint8_t *stored, uint32_t n);
uint32_t extarg_read_piece(a_string *s, uint32_t offset, uint8_t *buffer, uint32_t size);
// A NUL-terminated contiguous view of at most n bytes (0: no limit) of the
// string in the holder, replacing it by a copy when needed.
const char *dbstr_get_contiguous_cstr(a_string **holder, uint32_t n);
const char *dbstr_make_private_cstr(a_string **holder, uint32_t n);
// Shortens the string in the holder to n bytes: in place when held once,
// else the holder gets a copy of the prefix (other holders keep theirs).
void dbstr_truncate_held(a_string **holder, uint32_t n);

// Comparing and measuring.
bool dbstr_has_nonblank_from(Connection *c, a_string *s, uint32_t offset);
uint32_t dbstr_skip_chars(UTBufferedIStream *in, uint32_t count, const UTCollationImplementationBase *collation);

// Trimming, cutting, searching.
uint32_t dbstr_leading_blank_bytes(a_string *s, const UTCollationImplementationBase *collation);
uint32_t dbstr_trimmed_end(a_string *s, const UTCollationImplementationBase *collation);
a_string *dbstr_ltrim(a_string *s, const void *owner, const UTCollationImplementationBase *collation);
a_string *dbstr_rtrim(a_string *s, const void *owner, const UTCollationImplementationBase *collation);
a_string *dbstr_trim(a_string *s, const void *owner, const UTCollationImplementationBase *collation);
a_string *dbstr_delete_range(a_string *s, const void *owner, uint32_t start, uint32_t count,
                             const UTCollationImplementationBase *collation);
a_string *dbstr_replace_range(a_string *s, const void *owner, a_string *insert, uint32_t start, uint32_t count,
                              const UTCollationImplementationBase *collation);
// The 1-based character position of the first occurrence of the pattern at
// or after character start (0-based; negative counts as 0); 0 when absent,
// for an empty pattern, or when a cancellation stopped the search.
uint32_t dbstr_locate(a_string *s, const uint8_t *pattern, uint32_t pattern_length, int32_t start,
                      const UTCollationImplementationBase *collation, Connection *c, bool cancellable);

// Sending and receiving (the presentation is the connection's when none is
// given). Sends n bytes of the value from offset as a value of the type;
// character types 33-36 of a converting connection announce their converted
// length. 0 when a call failed, the value ended early or the request has an
// error pending; else the last call's answer.
class Pres;
class CSConverter;
int dbstr_send_to_client(a_string *s, uint32_t offset, int type, uint32_t n, uint32_t client_length, void *extra,
                         Pres *pres);
// Writes a long value arriving in pieces (the first n bytes long) into the
// output stream; the presentation's finish answer, 0 on a failed read.
int dbstr_receive_client_pieces(UTBufferedOStream *out, uint32_t n);
// The same for a character value converted through the holder on the way,
// judged by the connection's conversion check before the finish.
int dbstr_receive_client_converted(UTBufferedOStream *target, uint32_t n, CSConverter *holder);
