// Row access: the null bitmap copy.
#include "engine/table/row_access.h"

#include <stdlib.h>

// Only a bitmap that load_null_bits put on the heap is freed; inline_bits is part of the object.
a_row_access::~a_row_access() {
    if (null_bits != inline_bits) free(null_bits);
}

bool a_row_access::load_null_bits() {
    uint32_t n = (nullable_count + 7) / 8;
    if (n > sizeof inline_bits && null_bits == inline_bits) {
        null_bits = static_cast<uint8_t *>(malloc(n));
        if (null_bits == nullptr) {
            // Back to the inline buffer, so null_bits never stays null and a later call can try
            // the allocation again.
            null_bits = inline_bits;
            return false;
        }
    }
    mask = 0x80;
    bit_index_ = 0;
    if (n == 0) return true;
    return row.ReadBytes(null_bits, n);
}

bool a_row_access::next_present() {
    bool present = (null_bits[bit_index_ / 8] & mask) != 0;
    mask = uint8_t(mask >> 1);
    // The ninth column starts byte 1 at 0x80.
    if (mask == 0) mask = 0x80;
    bit_index_++;
    return present;
}
