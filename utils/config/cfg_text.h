// Small text helpers shared by the configuration texts: size numbers, the
// numbered messages with their built-in texts, and wiping secrets.
// Nothing here allocates except cfg_strdup/cfg_strndup (process memory,
// released with free()).
#pragma once
#include <cstddef>
#include <cstdint>

// Decimal or 0x hexadecimal number after leading blanks, the first character a
// digit; with units, one of k/m/g (1024-based, either case) may follow. Only
// blanks may follow the number. False when it does not parse or needs more
// than 32 bits.
bool cfg_parse_size(const char* text, bool units, uint32_t* value);

// Formats message id with one text argument (%1, %1!s!) into buffer (cut,
// NUL-terminated). Uses the built-in text of the message.
void cfg_msg_format(unsigned id, char* buffer, size_t size, const char* arg);
const char* cfg_msg_text(unsigned id);

char* cfg_strdup(const char* text);
char* cfg_strndup(const char* text, size_t n);
// Overwrites a text with zero bytes, in a way the compiler keeps.
void cfg_wipe(char* text);
void cfg_copy_cut(char* dst, size_t size, const char* src);
inline bool cfg_is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }
