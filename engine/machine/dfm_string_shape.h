// String shaping and the pattern services the machine shares with folding:
// cutting a string to a declared length, the first byte of a string (the
// LIKE escape), LIKE over the collation layer's pattern compiler and
// matchers (utils/etc/like.h), and a packed decimal sent to the client.
//
// A compiled pattern is a string whose byte 0 is the compiler's "simple"
// flag (non-zero: the direct byte matcher may answer) and whose bytes 1..n
// are the program; its length is n + 1. The program never outgrows the
// string it is compiled into: a pattern whose program does not fit fails
// with 515, never a write past the buffer.
#pragma once

#include <stdint.h>

class a_string;
class Connection;
struct a_numeric_buffer;
class UTCollationImplementationBase;

enum : int { DFM_ERR_RIGHT_TRUNCATION = 483, DFM_ERR_LIKE_ESCAPE = 492, DFM_ERR_PATTERN = 515 };

// At most n length units of str: unit 1 counts characters (under a
// multibyte collation), else bytes. The collation is the connection's NCHAR
// one when useNchar, else its CHAR one when useChar, else none. With
// checkTruncation a non-blank byte in the cut part raises 483 (the cut
// string is still answered). Cutting bytes under a multibyte CHAR collation
// moves back to a whole character. Answers a new reference: str itself when
// it fits, else a new prefix string.
a_string *dfm_fitString(Connection *connection, a_string *str, uint32_t n, int unit, const void *owner,
                        bool checkTruncation, bool useCharCollation, bool useNcharCollation);
// The first byte of the string (0 for an empty one).
uint8_t dfm_string_first_byte(a_string *str);

// Byte-level match of the two strings' bytes.
bool dfm_likeMatchShort(const UTCollationImplementationBase *collation, a_string *subject, a_string *pattern);
// The subject streamed through the compiled pattern (bytes 1.. of compiled);
// a subject lying whole in memory is read as a memory block.
bool dfm_likeMatchStream(Connection *connection, const UTCollationImplementationBase *collation, a_string *subject,
                         a_string *compiled, int flag);
// Compiles pattern (escape: none or exactly one byte, else 492) into out,
// a string with room for size bytes; mode 0 LIKE, 1 the search form. False
// with the error raised on failure (492, 515).
bool dfm_compilePattern(const UTCollationImplementationBase *collation, a_string *pattern, a_string *escape,
                        a_string *out, uint32_t size, int mode);

// The client decimal record of a packed decimal (value: length byte, sign
// and exponent byte, digits) at precision p and scale s: p, s, then p/2 + 1
// bytes of BCD (two digits a byte, the more significant in the high
// nibble, zero digits in front, the sign 0xC or 0xD in the last low
// nibble), after rounding half away from zero to p digits and s places.
// False, with nothing written, when the rounded value has more integer
// digits than p - s allows.
bool dfm_decimalRecord(const uint8_t *value, int p, int s, uint8_t *record);
// The decimal in buffer handed to the connection's presentation as one
// column value of kind 3 and p/2 + 3 bytes: its client decimal record at
// precision p (low byte of precScale) and scale s (high byte). False, with
// nothing sent, when the value does not fit that precision and scale or p
// is past the largest precision.
bool dfm_presWriteDecimal(Connection *connection, const a_numeric_buffer *buffer, uint32_t precScale);
