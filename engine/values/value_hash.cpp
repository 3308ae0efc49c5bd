// Value hashing, sort keys and trailing-blank trimming (see value_hash.h).
#include "engine/values/value_hash.h"

#include <string.h>

#include "engine/values/compare_convert.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "utils/etc/collation.h"

namespace {

// A null context keeps trailing blanks significant.
bool ignores_blanks(const a_compare_context *context) {
    return context != nullptr && (context->flags & CMP_IGNORE_TRAILING_BLANKS) != 0;
}

int order_of(int r) { return r > 0 ? VAL_GREATER : (r == 0 ? VAL_EQUAL : VAL_LESS); }

}  // namespace

// Each turn serves released blanks first, then the byte that released them, and only then reads
// the source, so state left from a full buffer carries into the next call. For "a", 300 blanks and
// "b", the first call gives "a" and 255 blanks, the second the other 45 and "b".
void RTrimIStream::Fill() {
    unsigned n = 0;
    while (n < sizeof buf_) {
        if (emit_ > 0) {
            const unsigned k = emit_ < sizeof buf_ - n ? emit_ : unsigned(sizeof buf_ - n);
            memset(buf_ + n, ' ', k);
            n += k;
            emit_ -= k;
            continue;
        }
        if (held_) {
            buf_[n++] = held_byte_;
            held_ = false;
            continue;
        }
        uint8_t c;
        if (ut_read_inline(source_, &c, 1) != 1) {
            pending_ = 0;  // the run at the end is dropped
            break;
        }
        if (c == ' ') {
            pending_++;
        } else if (pending_ > 0) {
            emit_ = pending_;
            pending_ = 0;
            held_byte_ = c;
            held_ = true;
        } else {
            buf_[n++] = c;
        }
    }
    // Bytes gathered before the source ended go out first; the end is set by a later call that
    // gathers nothing, or at once for a source of blanks alone.
    if (n == 0) {
        SetEnd();
        return;
    }
    cur_ = buf_;
    end_ptr_ = buf_ + n;
}

uint16_t string_sort_key(const UTCollationImplementationBase *c, const a_compare_context *context, uint8_t *out,
                         uint32_t size, const a_value &v) {
    // These cases have an empty key, so string_hash gives a null value the start number of
    // hash_bytes, 0x43551CF3.
    if (v.null || v.owner != VAL_OWNER_STRING || size == 0) return 0;
    a_string *s = reinterpret_cast<a_string *>(v.word0);
    const bool trim = ignores_blanks(context);
    size_t n;
    if (const uint8_t *p = s->contiguous_data_min(s->length)) {
        const size_t len = trim ? text_length_without_trailing_blanks(p, s->length) : s->length;
        n = c->SortKey(out, size, p, len);
    } else {
        DbStringReader in(s);
        if (trim) {
            RTrimIStream strip(in.get());
            n = c->SortKeyStream(out, size, &strip);
        } else {
            n = c->SortKeyStream(out, size, in.get());
        }
    }
    // The collation's count may exceed the room; the answer must not, because string_hash reads
    // that many bytes of its 32-byte key.
    if (n > size) n = size;
    return uint16_t(n > 0xFFFF ? 0xFFFF : n);
}

uint32_t string_hash(const UTCollationImplementationBase *c, const a_compare_context *context, const a_value &v) {
    uint8_t key[32];
    const uint16_t n = string_sort_key(c, context, key, sizeof key, v);
    return hash_bytes(key, n);
}

uint32_t bytes_hash(const UTCollationImplementationBase *c, uint32_t flags, const uint8_t *bytes, size_t length) {
    // Bit 0 stands in for the context's blank flag; it must agree with that flag for these hashes
    // to match those of string_hash.
    if (flags & 1u) length = text_length_without_trailing_blanks(bytes, length);
    uint8_t key[32];
    size_t n = c->SortKey(key, sizeof key, bytes, length);
    return hash_bytes(key, n < sizeof key ? n : sizeof key);
}

int string_stream_compare(const UTCollationImplementationBase *c, const a_compare_context *context,
                          UTBufferedIStream *a, UTBufferedIStream *b) {
    if (!ignores_blanks(context)) return order_of(c->CompareStreams(a, b));
    // The filters read ahead of what they pass on, so a and b cannot be read on from the point the
    // compare reached.
    RTrimIStream ta(a), tb(b);
    return order_of(c->CompareStreams(&ta, &tb));
}
