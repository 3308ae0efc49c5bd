// Reading a secret (an encryption key, a password) from the console: the
// terminal's echo is off while it is typed, each kept character shows as '*',
// and the text goes only into the caller's buffer; nothing here logs it.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct msg_catalog;

typedef void (*SecretPrintFn)(const char *text);

// Prints the prompt, reads bytes from descriptor 0 until CR, LF or end of
// input; backspace removes the last character. At most *length characters
// are kept (the buffer holds *length + 1 bytes); *length receives the count.
bool read_secret_line(SecretPrintFn print, const char *prompt, char *buffer, size_t *length);
// The same with message `id` formatted with the arguments as the prompt.
bool prompt_secret(msg_catalog *catalog, uint32_t id, SecretPrintFn print, char *buffer, size_t *length, ...);
