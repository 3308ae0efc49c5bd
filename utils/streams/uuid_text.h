// Text forms of 16-byte UUIDs and the field-wise copy of a UUID record.
// The text forms take the 16 bytes in storage order; buffers must hold 37
// (uuid_to_text) or 33 (uuid_to_hex) bytes.
#pragma once

#include <stdint.h>

// A UUID as a record of its fields (16 bytes, no padding).
struct a_uuid_record {
    uint32_t time_low;
    uint16_t time_mid;
    uint16_t time_hi_and_version;
    uint8_t clock_seq_hi_and_reserved;
    uint8_t clock_seq_low;
    uint8_t node[6];
};
static_assert(sizeof(a_uuid_record) == 16, "a UUID record is 16 bytes");

// 8-4-4-4-12 lower-case hexadecimal digits and a zero byte; returns 36.
int uuid_to_text(const uint8_t bytes[16], char *buf);
// 32 lower-case hexadecimal digits and a zero byte; returns 32.
int uuid_to_hex(const uint8_t bytes[16], char *buf);
// Copies from into to, field by field.
void uuid_copy(const a_uuid_record *from, a_uuid_record *to);
// The same copy with the operands in the other order.
void uuid_assign(a_uuid_record *to, const a_uuid_record *from);
