// Byte-level comparisons and conversions; no state, no allocation.
#include "engine/values/value_bytes.h"

#include <math.h>
#include <string.h>

namespace {
size_t put_big_endian(uint8_t *buffer, size_t length, uint64_t value, size_t width) {
    const size_t n = length < width ? length : width;
    for (size_t i = 0; i < n; i++) buffer[i] = uint8_t(value >> (8 * (width - 1 - i)));
    return n;
}
}  // namespace

int bin_compare_bytes(const uint8_t *a, size_t length_a, const uint8_t *b, size_t length_b) {
    if (a == b && length_a == length_b) return 2;
    const size_t n = length_a < length_b ? length_a : length_b;
    const int r = n ? memcmp(a, b, n) : 0;  // memcmp orders bytes as unsigned
    if (r != 0) return r > 0 ? 1 : 4;
    if (length_a == length_b) return 2;
    return length_a > length_b ? 1 : 4;
}

bool dbl_is_not_finite(double d) { return !isfinite(d); }

size_t int16_to_bytes(uint8_t *buffer, size_t length, int16_t value) {
    return put_big_endian(buffer, length, uint16_t(value), 2);
}
size_t int32_to_bytes(uint8_t *buffer, size_t length, int32_t value) {
    return put_big_endian(buffer, length, uint32_t(value), 4);
}
size_t int64_to_bytes(uint8_t *buffer, size_t length, int64_t value) {
    return put_big_endian(buffer, length, uint64_t(value), 8);
}

size_t xml_escape_control(uint8_t byte, char *out) {
    // The markup characters take the escaped form too, so no value text can
    // open or close an element, an attribute or an entity.
    const bool markup = byte == '"' || byte == '&' || byte == '\'' || byte == '<' || byte == '>';
    if (byte >= 0x20 && !markup) {
        out[0] = char(byte);
        return 1;
    }
    static const char kHex[] = "0123456789ABCDEF";
    out[0] = '_';
    out[1] = 'x';
    out[2] = kHex[byte >> 4];
    out[3] = kHex[byte & 15];
    out[4] = '_';
    return 5;
}
