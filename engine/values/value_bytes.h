// Byte-level helpers shared by the value code, the connection and the
// built-in functions: the unsigned byte-string order, integers written most
// significant byte first, the finiteness test of doubles and the escaping of
// control bytes in XML output. Comparisons answer 1 (first greater), 2
// (equal) or 4 (first less), as the value record's comparisons do.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Unsigned over the shorter length; on a common prefix the shorter is less.
int bin_compare_bytes(const uint8_t *a, size_t length_a, const uint8_t *b, size_t length_b);

bool dbl_is_not_finite(double d);

// The value most significant byte first; a shorter buffer gets the leading
// bytes that fit. Answers the bytes written (min(length, width)).
size_t int16_to_bytes(uint8_t *buffer, size_t length, int16_t value);
size_t int32_to_bytes(uint8_t *buffer, size_t length, int32_t value);
size_t int64_to_bytes(uint8_t *buffer, size_t length, int64_t value);

// A byte below 0x20 and the markup characters " & ' < > become "_xHH_"
// (upper-case hex); others are copied.
// out holds at least 5 bytes; answers the bytes written.
size_t xml_escape_control(uint8_t byte, char *out);
