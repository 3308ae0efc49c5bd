// Message formatting: numbered placeholders %1 to %9 with an optional type
// suffix (%1!d!, %2!8x!, ...) filled from a variable argument list, from a
// null-ended array of texts or from a packed block of NUL-ended texts.
// Contract: results are cut to size - 1 bytes and always end with a NUL (when
// size > 0); argument values are inserted exactly as given; "%%" in a pattern
// prints one '%'. Uses stack buffers only and never allocates.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// Placeholder types, in the order their suffixes are matched.
enum MsgArgType : int {
    MSG_ARG_TEXT = 0,  // no suffix
    MSG_ARG_S = 1,     // !s!
    MSG_ARG_D = 2,     // !d!   signed 32-bit
    MSG_ARG_C = 3,     // !c!   low byte as a character, nothing for 0
    MSG_ARG_U = 4,     // !u!   unsigned 32-bit
    MSG_ARG_LD = 5,    // !ld!
    MSG_ARG_LU = 6,    // !lu!
    MSG_ARG_LLD = 7,   // !lld! 64-bit, two words, low word first
    MSG_ARG_LLU = 8,   // !llu!
    MSG_ARG_X4 = 9,    // !4x!  low 16 bits, 4 lower-case hex digits
    MSG_ARG_X8 = 10,   // !8x!  8 lower-case hex digits
    MSG_ARG_AT = 11,   // !at!  text
    MSG_ARG_GAP = 12,  // a number below the highest that does not occur
};

// Formats `pattern` with arguments taken by placeholder number (1 first);
// a null text argument prints "???". Returns the result length.
size_t msg_format_text(char *buffer, size_t size, const char *pattern, ...);
size_t msg_vformat_text(char *buffer, size_t size, const char *pattern, va_list args);
// Text-array form: element n-1 fills placeholder n until the first null
// element; later placeholders and a null array print "???".
size_t msg_format_text_argv(char *buffer, size_t size, const char *pattern, const char *const *texts);
// Packed form: up to 10 NUL-ended texts back to back within block_length
// bytes, used as a text array.
size_t msg_format_text_strings(char *buffer, size_t size, const char *pattern, const char *block, size_t block_length);

// Number to text, digits 0-9 then lower-case letters, bases 2 to 36 (an
// invalid base gives an empty text). The buffer holds at least 34 bytes.
// Negative values print "-" and the magnitude only in base 10; other bases
// print the unsigned bit pattern. Both return the buffer.
char *txt_from_uint32(uint32_t value, char *buffer, int base);
char *txt_from_int32(int32_t value, char *buffer, int base);
