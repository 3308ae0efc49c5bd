// Integer index keys for the tree's tests and benchmark: the column bytes
// of a 4-byte value (0x60, big-endian) and the row-id part of row `row`
// (page row >> 8, slot row & 0xFF), 12 bytes in all.
#pragma once

#include <stdint.h>

#include "engine/table/index_key.h"

inline void blink_int_key(an_index_key &k, const an_index_ref *ref, uint32_t value, uint32_t row) {
    k.init(ref);
    k.flags = KEY_FLAG_DATA;
    uint8_t *b = k.bytes;
    b[0] = 0x60;
    for (int i = 0; i < 4; i++) b[1 + i] = uint8_t(value >> (24 - 8 * i));
    b[5] = KEY_ROWID_DATA;
    const uint32_t page = row >> 8;
    for (int i = 0; i < 4; i++) b[6 + i] = uint8_t(page >> (24 - 8 * i));
    const uint16_t slot = uint16_t((row & 0xFF) << 1);
    b[10] = uint8_t(slot >> 8);
    b[11] = uint8_t(slot);
    k.length = 12;
}
