// Order-preserving keys: one SQL value as a byte string whose unsigned byte
// order (a prefix first) agrees with val_compare within one storage class,
// NULL first. A key of several columns is the concatenation of the columns'
// keys; a descending column has every byte complemented.
//
// Layout: header 0x40 (NULL) or 0x60 (a value), then the body of the class,
// cut to the room left. Every variable-length body ends with a terminator
// below any of its other bytes, so no column's key is a proper prefix of
// another's and concatenations order column by column.
//
// Record ids: the page number (4 bytes big-endian), then the row slot in one
// byte when it is below 255 (every ordinary row), else 0xFF and the 16-bit
// slot big-endian, so that every slot keeps the comparison's order.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct a_value;

enum : uint8_t { KEY_HEADER_NULL = 0x40, KEY_HEADER_VALUE = 0x60 };

// Writes the key into buffer[0..n) (n at most 65535); answers the bytes
// written: 0 when n is 0, 1 for a null value.
uint16_t val_encode_key(const a_value &v, uint8_t *buffer, size_t n);
// val_encode_key; a descending column (ascending false) complements every
// byte written.
uint16_t key_copy_ordered(const a_value &v, uint8_t *buffer, size_t n, bool ascending);
