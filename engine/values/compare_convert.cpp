// String, binary and bit-string comparisons, the blank-stripping stream, the
// string made from bytes and the integer, decimal and hexadecimal readers.
//
// What must stay true: the in-memory and the stream comparison of the same
// two values give the same answer (trailing blanks included), so a value's
// order never depends on where its bytes live.
#include "engine/values/compare_convert.h"
#include "engine/values/value_hash.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <new>

#include "engine/values/decimal.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "utils/etc/collation.h"
#include "utils/streams/bit_runs.h"
#include "utils/streams/ut_stream.h"
#include "utils/unix/number_text.h"

namespace {

// Compares values as text under a collation, as raw bytes or as bit strings, and converts bytes,
// integers, decimals and hexadecimal text. Text and binary strings are compared in memory if both
// lie in one piece and otherwise through streams, while two different bit strings go through
// streams in either case. Collation and blank rule come in as arguments, which callers can take
// from val_current_collations and val_compare_context. The resolver kept here is atomic, so it can
// be replaced while other threads read it.
std::atomic<val_collation_resolver> g_resolver{nullptr};

// The "C" collation for all three uses and no blank padding: what a value
// compares under while no database has installed its collations.
const a_value_collations &default_collations() {
    // Both objects are static: the record points into the storage, which has to live as long, and
    // the initialiser runs once even when threads race to it.
    static CollationStorage storage;
    static const a_value_collations c = [] {
        coll_init_default(&storage, nullptr);
        const UTCollationImplementationBase *k = storage.get();
        return a_value_collations{k, k, k, false};
    }();
    return c;
}

int order_of(int r) { return r == 0 ? VAL_EQUAL : (r < 0 ? VAL_LESS : VAL_GREATER); }

// A stored bit-string word in bit order: its first bit most significant.
uint32_t bit_order(uint32_t stored) {
    // Bytes are joined first to last whatever the machine's byte order: stored bytes 01 00 00 02
    // give 0x01000002, so an unsigned compare decides by the earliest differing bit.
    uint8_t b[4];
    memcpy(b, &stored, 4);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

int hex_nibble(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

static_assert(sizeof(RTrimIStream) <= sizeof(a_blank_strip_storage), "blank strip storage");

// Built in the caller's storage. Storage and source must outlive the stream, and blank_strip_close
// must run before the storage goes.
UTBufferedIStream *blank_strip_open(a_blank_strip_storage *storage, UTIStream *source) {
    return ::new (storage->bytes) RTrimIStream(source);
}
// Runs the destructor alone; a delete would try to release memory that belongs to the caller.
void blank_strip_close(UTBufferedIStream *stream) {
    if (stream != nullptr) stream->~UTBufferedIStream();
}

void val_set_collation_resolver(val_collation_resolver resolver) { g_resolver.store(resolver); }

const a_value_collations &val_current_collations() {
    // Loaded once into a local, so a resolver removed by another thread cannot turn null between
    // the test and the call.
    const val_collation_resolver r = g_resolver.load();
    if (r != nullptr) {
        const a_value_collations *c = r();
        // A record lacking one of its three collations is passed over as a whole in favour of the
        // default.
        if (c != nullptr && c->database != nullptr && c->national != nullptr && c->names != nullptr) return *c;
    }
    return default_collations();
}

a_compare_context val_compare_context(const a_value_collations &c) {
    return a_compare_context{c.blank_padding ? CMP_IGNORE_TRAILING_BLANKS : 0u};
}

size_t text_length_without_trailing_blanks(const uint8_t *text, size_t length) {
    while (length > 0 && text[length - 1] == ' ') length--;
    return length;
}

int text_compare_bytes(const a_compare_context *context, const UTCollationImplementationBase *collation,
                       const uint8_t *a, size_t length_a, const uint8_t *b, size_t length_b) {
    if (a == b && length_a == length_b) return VAL_EQUAL;
    if (context != nullptr && (context->flags & CMP_IGNORE_TRAILING_BLANKS)) {
        // Blanks go before the collation sees the bytes: "ab  " and "ab" both reach it with length
        // 2.
        length_a = text_length_without_trailing_blanks(a, length_a);
        length_b = text_length_without_trailing_blanks(b, length_b);
    }
    if (collation == nullptr) return bin_compare_bytes(a, length_a, b, length_b);
    return order_of(collation->CompareSized(a, length_a, b, length_b));
}

int text_compare(const a_compare_context *context, const UTCollationImplementationBase *collation, a_string *a,
                 a_string *b) {
    if (a == b) return VAL_EQUAL;
    const uint8_t *pa = dbstr_whole_bytes(a), *pb = dbstr_whole_bytes(b);
    // One value in a single piece is not enough; if the other is spread out, both are read as
    // streams.
    if (pa != nullptr && pb != nullptr) return text_compare_bytes(context, collation, pa, a->length, pb, b->length);
    DbStringReader ia(a), ib(b);
    if (collation != nullptr) return string_stream_compare(collation, context, ia.get(), ib.get());
    UTBufferedIStream *sa = ia.get(), *sb = ib.get();
    a_blank_strip_storage ka, kb;
    const bool strip = context != nullptr && (context->flags & CMP_IGNORE_TRAILING_BLANKS);
    if (strip) {
        sa = blank_strip_open(&ka, sa);
        sb = blank_strip_open(&kb, sb);
    }
    const int r = bin_compare_streams(sa, sb);
    // The stripping streams read from ia and ib and lie in ka and kb, so they are ended here,
    // before those leave scope.
    if (strip) {
        blank_strip_close(sa);
        blank_strip_close(sb);
    }
    return r;
}

int bin_compare_streams(UTIStream *a, UTIStream *b) {
    uint8_t ba[1024], bb[1024];
    // Starts small so that an early difference costs little reading; the sizes run 16, 32, 64,
    // 128, 256, 512 and then stay at 1024.
    unsigned chunk = 16;
    for (;;) {
        const unsigned ra = dbstr_read_full(a, ba, chunk), rb = dbstr_read_full(b, bb, chunk);
        const unsigned n = ra < rb ? ra : rb;
        const int r = n ? memcmp(ba, bb, n) : 0;
        if (r != 0) return r > 0 ? VAL_GREATER : VAL_LESS;
        // With "abc" against "abcd" the 3 shared bytes match and the read counts 3 and 4 decide:
        // less.
        if (ra != rb) return ra > rb ? VAL_GREATER : VAL_LESS;
        // Equal values ending exactly at a chunk border fill this pass and are found equal in the
        // next, where both reads give 0.
        if (ra < chunk) return VAL_EQUAL;  // both ended in this pass
        if (chunk <= 1023 / 2)
            chunk *= 2;
        else
            chunk = 1024;
    }
}

int bin_compare(a_string *a, a_string *b) {
    if (a == b) return VAL_EQUAL;
    const uint8_t *pa = dbstr_whole_bytes(a), *pb = dbstr_whole_bytes(b);
    if (pa != nullptr && pb != nullptr) return bin_compare_bytes(pa, a->length, pb, b->length);
    DbStringReader ia(a), ib(b);
    return bin_compare_streams(ia.get(), ib.get());
}

int bits_compare_streams(UTIStream *a, UTIStream *b) {
    uint8_t ca[4] = {0, 0, 0, 0}, cb[4] = {0, 0, 0, 0};
    uint32_t count_a = 0, count_b = 0;
    // A stream too short for its count keeps the count 0 and so compares as an empty bit string.
    if (dbstr_read_full(a, ca, 4) == 4) memcpy(&count_a, ca, 4);
    if (dbstr_read_full(b, cb, 4) == 4) memcpy(&count_b, cb, 4);
    // Widened to 64 bits because a count near the 32-bit limit would wrap when 31 is added; 33
    // bits need (33 + 31) / 32 = 2 words.
    const uint32_t wa = uint32_t((uint64_t(count_a) + 31) / 32), wb = uint32_t((uint64_t(count_b) + 31) / 32);
    BitRunReader ra(a), rb(b);
    ra.Start(wa);
    rb.Start(wb);
    // A side with fewer words reads on as zero words.
    const uint32_t words = wa > wb ? wa : wb;
    for (uint32_t i = 0; i < words; i++) {
        const uint32_t x = i < wa ? bit_order(ra.NextWord()) : 0;
        const uint32_t y = i < wb ? bit_order(rb.NextWord()) : 0;
        if (x != y) return x > y ? VAL_GREATER : VAL_LESS;
        // Once both sides are used up or their input gave out, every word
        // left reads as zero on both: a damaged count costs no long walk.
        if ((i + 1 >= wa || ra.AtEnd()) && (i + 1 >= wb || rb.AtEnd())) break;
    }
    // Reached with equal words, as for the bits 1 and 10, both 0x80000000: the counts 1 and 2 make
    // the second greater.
    if (count_a == count_b) return VAL_EQUAL;
    return count_a > count_b ? VAL_GREATER : VAL_LESS;
}

int bits_compare(a_string *a, a_string *b) {
    if (a == b) return VAL_EQUAL;
    DbStringReader ia(a), ib(b);
    return bits_compare_streams(ia.get(), ib.get());
}

a_string *text_from_bytes(const void *owner, const uint8_t *bytes, uint32_t length) {
    if (length > 254) return dbstr_new_temp_from_bytes(bytes, length, owner);
    // Short texts go straight into the inline bytes.
    DbTempString *t = dbstr_new_temp(owner, length, 1, nullptr, nullptr, false);
    if (t == nullptr) return nullptr;
    // A zero length skips the copy, so bytes may then be null.
    if (length) memcpy(t->bytes(), bytes, length);
    t->length = length;
    return t;
}

bool val_set_bytes(a_value &v, int domain, const void *owner, const uint8_t *bytes, uint32_t length) {
    a_string *s = text_from_bytes(owner, bytes, length);
    val_set_string(v, s, domain);
    return s != nullptr;
}

bool ParseInteger(const char *text, int64_t *out, bool is_signed) {
    if (text == nullptr) return false;
    const char *digits = text;
    if (*digits == '+' || (is_signed && *digits == '-')) digits++;
    // Checked before converting, so a leading blank or a lone sign fails here; the sign stays in
    // the text that is converted.
    if (*digits < '0' || *digits > '9') return false;
    // errno carries the range signal, so it is cleared for the conversion and then put back,
    // leaving the caller's value unchanged.
    const int saved = errno;
    errno = 0;
    const char *end = text;
    const int64_t v = is_signed ? txt_to_int64(text, &end, 10) : int64_t(txt_to_uint64(text, &end, 10));
    const bool out_of_range = errno == ERANGE;
    errno = saved;
    if (out_of_range || end == text) return false;
    while (*end == ' ') end++;
    if (*end != 0) return false;
    *out = v;
    return true;
}

bool ParseDecimal(const char *text, size_t length, uint8_t *out, int precision, int scale) {
    if (text == nullptr || precision < 1 || scale < 0 || scale > precision) return false;
    // Enough digits that rounding to the scale sees every digit that matters.
    const int p = precision + scale + 4 < 2 * (DEC_MAX_BYTES - 1) ? precision + scale + 4 : 2 * (DEC_MAX_BYTES - 1);
    uint8_t d[DEC_MAX_BYTES + 2];
    if (!dec_from_text_checked(text, length, d, precision, scale, p)) return false;
    // The first byte holds a count and the copy takes that many bytes plus 2; out needs room for
    // them. With a null out the text is merely checked.
    if (out != nullptr) memcpy(out, d, size_t(d[0]) + 2);
    return true;
}

size_t hex_decode_stream(UTIStream *in, UTBufferedOStream *out, bool *bad) {
    if (bad != nullptr) *bad = false;
    size_t written = 0;
    uint8_t pair[2];
    // A single character left at the end is dropped without setting bad. The pair 4 and 1 gives
    // the byte 0x41.
    while (dbstr_read_full(in, pair, 2) == 2) {
        const int hi = hex_nibble(pair[0]), lo = hex_nibble(pair[1]);
        if (hi < 0 || lo < 0) {
            if (bad != nullptr) *bad = true;
            break;
        }
        const uint8_t byte = uint8_t(hi << 4 | lo);
        // A refused write ends the loop too, without setting bad; the returned count leaves that
        // byte out.
        if (ut_write_inline(out, &byte, 1) != 1) break;
        written++;
    }
    return written;
}
