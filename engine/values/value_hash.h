// Hashing and collation keys of values: the byte hash and the combining
// step every value hash is made of, collation sort keys and hashes of
// string values, the collation compare of two string streams, and
// RTrimIStream, the input filter that drops a string's trailing blanks so
// that blank-padded compares and keys ignore them.
//
// Stored data depends on these numbers: string histograms keep the hashes
// of their values, so hash_bytes, hash_combine and string_hash must keep
// giving what they give today. Pure functions over caller data; no state,
// no locks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "utils/streams/ut_stream.h"

class UTCollationImplementationBase;
struct a_compare_context;
struct a_value;

// h starts at 0x43551CF3; each whole 4-byte group (little-endian) and then
// each remaining byte is added after multiplying h by 5, modulo 2^32.
inline uint32_t hash_bytes(const uint8_t *p, size_t n) {
    uint32_t h = 0x43551CF3u;
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        h = 5 * h + (uint32_t(p[i]) | uint32_t(p[i + 1]) << 8 | uint32_t(p[i + 2]) << 16 | uint32_t(p[i + 3]) << 24);
    for (; i < n; i++) h = 5 * h + p[i];
    return h;
}
inline uint32_t hash_combine(uint32_t h, uint32_t x) { return 5 * (h + 0x50A990BFu) + x; }

// Passes its source on without the blank run (0x20) that ends it: a run is
// held back until a non-blank shows it is not the last; the run still held
// when the source ends is dropped. Every other run passes unchanged.
class RTrimIStream final : public UTBufferedIStream {
public:
    explicit RTrimIStream(UTIStream *source) : source_(source) { cur_ = end_ptr_ = buf_; }
    void Fill() override;

private:
    UTIStream *source_;
    uint32_t pending_ = 0;  // blanks read and held back
    uint32_t emit_ = 0;     // held blanks known not to be the last run
    uint8_t held_byte_ = 0;
    bool held_ = false;
    uint8_t buf_[256];
};

// The collation sort key of a string value (at most size bytes; its length
// is answered). Trailing blanks are left out when the context ignores them.
// A value whose bytes are not in one piece is read through its stream.
uint16_t string_sort_key(const UTCollationImplementationBase *c, const a_compare_context *context, uint8_t *out,
                         uint32_t size, const a_value &v);
// hash_bytes of the first 32 bytes of the value's sort key: strings equal
// under the collation hash equally.
uint32_t string_hash(const UTCollationImplementationBase *c, const a_compare_context *context, const a_value &v);
// The same over plain bytes; flag bit 0 drops trailing blanks first.
uint32_t bytes_hash(const UTCollationImplementationBase *c, uint32_t flags, const uint8_t *bytes, size_t length);
// The collation's compare of two streams, each through an RTrimIStream when
// the context ignores trailing blanks: 1 a greater, 2 equal, 4 less.
int string_stream_compare(const UTCollationImplementationBase *c, const a_compare_context *context,
                          UTBufferedIStream *a, UTBufferedIStream *b);
