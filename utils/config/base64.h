// Base64 (RFC 4648 alphabet A-Z a-z 0-9 + /, '=' padding): groups of up to
// three bytes to four characters and back, and whole blocks with optional
// line feeds. Output is never NUL-terminated; results are counts or -1.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Writes the 4 characters of n (1 to 3) bytes; 4, or -1 for another n.
int b64_encode_group(char *out, const uint8_t *in, int n);
// Decodes 4 characters; the byte count (1 to 3), or -1 when a character is
// outside the alphabet or the padding is misplaced.
int b64_decode_group(uint8_t *out, const char *in);
// Encodes n bytes with a line feed after every line_length characters (0: no
// line feeds); the count written, or -1 when line_length is not a multiple
// of 4. `out` holds b64_encoded_size(n, line_length) bytes.
long b64_encode_block(char *out, const uint8_t *in, size_t n, int line_length);
size_t b64_encoded_size(size_t n, int line_length);
// Decodes `length` characters, skipping CR and LF; the byte count, or -1 for
// a bad group or a partial group at the end. `out` holds length * 3 / 4 bytes.
long b64_decode_block(uint8_t *out, const char *in, size_t length);
