// Order-preserving key encoding of one value (see value_key.h).
#include "engine/values/value_key.h"

#include <string.h>

#include "engine/values/compare_convert.h"
#include "engine/values/string_bytes.h"
#include "engine/values/value.h"
#include "engine/values/value_bytes.h"
#include "engine/values/value_hash.h"
#include "engine/values/value_string.h"
#include "utils/etc/collation.h"
#include "utils/streams/bit_runs.h"

namespace {

// The room of the body: bytes after the header.
struct KeyOut {
    uint8_t *at;
    size_t room;
    size_t used = 0;
    bool put(uint8_t b) {
        if (used >= room) return false;
        at[used++] = b;
        return true;
    }
};

size_t put_big_endian(uint8_t *p, size_t room, uint64_t x, size_t width) {
    const size_t n = room < width ? room : width;
    for (size_t i = 0; i < n; i++) p[i] = uint8_t(x >> (8 * (width - 1 - i)));
    return n;
}

uint64_t u64_of(const a_value &v) { return (uint64_t(v.word1) << 32) | uint32_t(v.word0); }

// Digits from the most significant, 0x80 set, then the terminator; all
// complemented for a negative number. Zero is 0x80 0x00.
void put_numeric(KeyOut &o, const a_value &v) {
    const uint8_t *d = reinterpret_cast<const a_numeric_buffer *>(v.word0)->payload;
    const unsigned n = d[0];
    if (n == 0) {
        o.put(0x80);
        o.put(0x00);
        return;
    }
    const uint8_t m = (d[1] & 0x80) ? 0x00 : 0xFF;
    if (!o.put(uint8_t((((d[1] & 0x7F) + n) | 0x80) ^ m))) return;
    for (unsigned i = n; i > 0; i--)
        if (!o.put(uint8_t((d[1 + i] | 0x80) ^ m))) return;
    o.put(m);
}

// IEEE bits, sign bit set for a positive value, all bytes complemented for
// a negative one. A negative zero writes as a positive zero: the two compare
// equal, so they must find each other in an index.
void put_float_bits(KeyOut &o, uint64_t bits, size_t width) {
    const uint64_t sign = uint64_t(1) << (8 * width - 1);
    if (bits == sign) bits = 0;
    const uint64_t mask = width == 8 ? ~uint64_t(0) : 0xFFFFFFFFu;
    bits = (bits & sign) ? (~bits & mask) : (bits | sign);
    o.used += put_big_endian(o.at, o.room, bits, width);
}

// c + 1 for c up to 253, 0xFF c + 2 for 254 and 255; then the terminator 0.
void put_binary(KeyOut &o, a_string *s) {
    bool full = false;
    dbstr_for_each_byte(s, [&](uint8_t c) {
        if (c <= 253) {
            full = !o.put(uint8_t(c + 1));
        } else {
            full = !o.put(0xFF) || !o.put(uint8_t(c + 2));
        }
        return !full;
    });
    if (!full) o.put(0x00);
}

// The data bytes of a bit string in storage order (g + 1 up to 89, 0x5B g
// for 90 and 91, g itself from 92), then 0x00 and (count + 7) AND 7.
void put_bits(KeyOut &o, a_string *s) {
    DbStringReader in(s);
    uint8_t cb[4] = {0, 0, 0, 0};
    uint32_t count = 0;
    if (dbstr_read_full(in.get(), cb, 4) == 4) memcpy(&count, cb, 4);
    const uint32_t bytes = uint32_t((uint64_t(count) + 7) / 8);
    const uint32_t words = (bytes + 3) / 4;
    BitRunReader r(in.get());
    r.Start(words);
    uint32_t left = bytes;
    for (uint32_t w = 0; w < words && left > 0; w++) {
        const uint32_t word = r.NextWord();
        uint8_t b[4];
        memcpy(b, &word, 4);
        for (int i = 0; i < 4 && left > 0; i++, left--) {
            const uint8_t g = b[i];
            bool ok;
            if (g <= 89)
                ok = o.put(uint8_t(g + 1));
            else if (g >= 92)
                ok = o.put(g);
            else
                ok = o.put(0x5B) && o.put(g);
            if (!ok) return;
        }
    }
    if (o.put(0x00)) o.put(uint8_t((count + 7) & 7));
}

// The sort key under the collation of the class, trailing blanks dropped
// first under blank padding: the string sort key of the value.
void put_text(KeyOut &o, const a_value &v, int storage_class) {
    if (o.room == 0) return;
    const a_value_collations &k = val_current_collations();
    const a_compare_context context = val_compare_context(k);
    const size_t room = o.room - o.used;
    o.used += string_sort_key(storage_class == 13 ? k.national : k.database, &context, o.at + o.used,
                              uint32_t(room > 0xFFFF ? 0xFFFF : room), v);
}

// Record ids: page number, then the slot (one byte below 255, else 0xFF and
// two bytes), so that keys order as the comparison does for every slot.
void put_rowid(KeyOut &o, const a_value &v) {
    const uint32_t page = ((v.word1 & 0xFFFFu) << 28) | (uint32_t(v.word0) & 0x0FFFFFFFu);
    o.used += put_big_endian(o.at, o.room, page, 4);
    if (o.used < 4) return;
    const uint32_t slot = v.word1 >> 16;
    if (slot < 0xFF) {
        o.put(uint8_t(slot));
    } else if (o.put(0xFF)) {
        o.used += put_big_endian(o.at + o.used, o.room - o.used, slot, 2);
    }
}

}  // namespace

uint16_t val_encode_key(const a_value &v, uint8_t *buffer, size_t n) {
    if (n == 0) return 0;
    if (n > 0xFFFF) n = 0xFFFF;
    if (v.null) {
        buffer[0] = KEY_HEADER_NULL;
        return 1;
    }
    buffer[0] = KEY_HEADER_VALUE;
    KeyOut o{buffer + 1, n - 1};
    const uint32_t w0 = uint32_t(v.word0);
    const int c = val_class_of_domain(v.domain);
    switch (c) {
    case 1:
    case 2:
        o.put(uint8_t(w0));
        break;
    case 3:
        o.used += put_big_endian(o.at, o.room, uint16_t(w0 - 0x8000u), 2);
        break;
    case 4:
        o.used += put_big_endian(o.at, o.room, uint16_t(w0), 2);
        break;
    case 5:
        o.used += put_big_endian(o.at, o.room, w0 - 0x80000000u, 4);
        break;
    case 6:
    case 17:
        o.used += put_big_endian(o.at, o.room, w0, 4);
        break;
    case 7:
        o.used += put_big_endian(o.at, o.room, u64_of(v) ^ (uint64_t(1) << 63), 8);
        break;
    case 8:
        o.used += put_big_endian(o.at, o.room, u64_of(v), 8);
        break;
    case 9:
        put_numeric(o, v);
        break;
    case 10:
        put_float_bits(o, w0, 4);
        break;
    case 11:
        put_float_bits(o, u64_of(v), 8);
        break;
    case 12:
    case 13:
    case 21:
        if (val_string(v) != nullptr) put_text(o, v, c);
        break;
    case 14:
    case 15:
        if (a_string *s = val_string(v)) put_binary(o, s);
        break;
    case 16:
    case 18:
        o.used += put_big_endian(o.at, o.room, (uint64_t(w0) << 32) | v.word1, 8);
        break;
    case 19:
        put_rowid(o, v);
        break;
    case 20:
        if (a_string *s = val_string(v)) put_bits(o, s);
        break;
    default:
        break;
    }
    return uint16_t(1 + o.used);
}

uint16_t key_copy_ordered(const a_value &v, uint8_t *buffer, size_t n, bool ascending) {
    const uint16_t len = val_encode_key(v, buffer, n);
    if (!ascending)
        for (uint16_t i = 0; i < len; i++) buffer[i] = uint8_t(~buffer[i]);
    return len;
}
