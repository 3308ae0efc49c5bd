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
bool cfg_parse_size(const char *text, bool units, uint32_t *value);

struct msg_catalog;
// Formats message id with one text argument (%1, %1!s!) into buffer (cut,
// NUL-terminated): the catalog's text (the one set with cfg_msg_set_catalog
// when catalog is null), else the built-in text generated from the catalog
// source, so a message is readable before any message file is open.
void cfg_msg_format_in(msg_catalog *catalog, unsigned id, char *buffer, size_t size, const char *arg);
void cfg_msg_format(unsigned id, char *buffer, size_t size, const char *arg);
// The catalog that configuration messages use (start-up sets the server's).
void cfg_msg_set_catalog(msg_catalog *catalog);
const char *cfg_msg_text(unsigned id);

char *cfg_strdup(const char *text);
char *cfg_strndup(const char *text, size_t n);
// Overwrites a text with zero bytes, in a way the compiler keeps.
void cfg_wipe(char *text);
void cfg_copy_cut(char *dst, size_t size, const char *src);
inline bool cfg_is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }
