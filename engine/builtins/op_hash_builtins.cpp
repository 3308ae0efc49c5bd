// Order-preserving hashes, the index hash and the LIKE bounds (see
// op_hash_builtins.h).
#include "engine/builtins/op_hash_builtins.h"

#include <string.h>

#include <vector>

#include "engine/builtins/builtin_value_io.h"
#include "engine/expr/dtype.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/values/value.h"
#include "engine/values/value_key.h"
#include "engine/values/value_string.h"
#include "utils/etc/collation.h"

namespace {

enum : uint8_t { TRAILER_ALL_NULL = 1, TRAILER_ANY_NULL = 2 };

// A NULL flag counts as ascending, as does 0. Callers negate the answer because key_copy_ordered
// takes an ascending flag.
bool descending(dfm_CallFrame *f, uint32_t i) {
    const a_value *v = f->GetArg(i);
    return !v->null && uint32_t(v->word0) != 0;
}

// Starts with all set, so that no values at all give trailer 1. One NULL among other values gives
// 2, only NULLs give 3 and no NULL gives 0.
struct NullMarks {
    bool any = false, all = true;
    void Add(const a_value &v) {
        any = any || v.null;
        all = all && v.null;
    }
    uint8_t Trailer() const { return uint8_t((all ? TRAILER_ALL_NULL : 0) | (any ? TRAILER_ANY_NULL : 0)); }
};

// The room a value's key needs at first (grown on demand) and what it adds
// to the expected total.
void size_of(const a_value &v, size_t *need, size_t *adds) {
    if (v.null) {
        *need = 1;
        *adds = 1;
    } else if (v.owner == VAL_OWNER_STRING) {
        const a_string *s = reinterpret_cast<const a_string *>(v.word0);
        const size_t n = s != nullptr ? s->length : 0;
        *need = 3 * n + 2;
        *adds = 2 * n + 2;
    } else if (v.owner == VAL_OWNER_BUFFER) {
        const a_numeric_buffer *b = reinterpret_cast<const a_numeric_buffer *>(v.word0);
        *need = size_t(b->payload[0]) + 6;
        *adds = size_t(b->payload[0]) + 4;
    } else {
        *need = 8 + 2;
        *adds = 8 + 2;
    }
}

int op_hash(dfm_CallFrame *f, bool trailer) {
    // A key's room is a 16-bit count: a longer value's key is cut there, as
    // every key of the engine is.
    const size_t most = 65535;
    const uint32_t n = f->ArgCount();
    // Scratch starts at 1 and not 0, because doubling 0 would never make room.
    size_t scratch = 1, total = trailer ? 1 : 0;
    for (uint32_t i = 0; i < n; i += 2) {
        size_t need, adds;
        size_of(*f->GetArg(i), &need, &adds);
        if (need > scratch) scratch = need;
        total += adds < most ? adds : most;
    }
    std::vector<uint8_t> key, buf;
    key.reserve(total);
    NullMarks marks;
    for (uint32_t i = 0; i + 1 < n; i += 2) {
        const a_value &v = *f->GetArg(i);
        marks.Add(v);
        for (;;) {
            const size_t room = scratch < most ? scratch : most;
            if (buf.size() < room) buf.resize(room);
            const size_t got = key_copy_ordered(v, buf.data(), room, !descending(f, i + 1));
            // A key that fills its room exactly cannot be told from one that was cut, so it is
            // encoded again with twice the room. At 65535 the loop accepts the cut key. The larger
            // scratch is kept for the values that follow.
            if (got == room && room < most) {
                scratch *= 2;
                continue;
            }
            key.insert(key.end(), buf.begin(), buf.begin() + got);
            break;
        }
    }
    if (trailer) key.push_back(marks.Trailer());
    return blt_result_bytes(f, key.data(), uint32_t(key.size()));
}

int op_hash_prefix(dfm_CallFrame *f, bool trailer) {
    const uint32_t n = f->ArgCount();
    int32_t l = n > 0 && !f->GetArg(0)->null ? int32_t(f->GetArg(0)->word0) : 0;
    if (l < 0) l = 0;
    if (l > OP_HASH_PREFIX_MAX) l = OP_HASH_PREFIX_MAX;
    // The extra byte is for the trailer, which therefore does not count against the prefix length:
    // with a length of 4 the result has up to 5 bytes.
    std::vector<uint8_t> buf(size_t(l) + 1);
    size_t at = 0;
    NullMarks marks;
    // Ends once the prefix is full, so values beyond it are neither encoded nor counted in the
    // NULL marks.
    for (uint32_t i = 1; i + 1 < n && at < size_t(l); i += 2) {
        const a_value &v = *f->GetArg(i);
        marks.Add(v);
        at += key_copy_ordered(v, buf.data() + at, size_t(l) - at, !descending(f, i + 1));
    }
    if (trailer) buf[at++] = marks.Trailer();
    return blt_result_bytes(f, buf.data(), uint32_t(at));
}

int op_hash_big(dfm_CallFrame *f, bool trailer) {
    uint8_t buf[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    // With a trailer the last byte is reserved, leaving 7 for keys. Unused key bytes stay 0.
    const size_t area = trailer ? 7 : 8;
    size_t at = 0;
    NullMarks marks;
    const uint32_t n = f->ArgCount();
    for (uint32_t i = 0; i + 1 < n && at < area; i += 2) {
        const a_value &v = *f->GetArg(i);
        marks.Add(v);
        at += key_copy_ordered(v, buf + at, area - at, !descending(f, i + 1));
    }
    // At most 7 key bytes are used, so the count fits in three bits: 5 bytes with one NULL among
    // several values give 5 * 4 + 2 = 22.
    if (trailer) buf[7] = uint8_t(at << 2 | marks.Trailer());
    uint64_t x = 0;
    // The first key byte becomes the most significant one, so comparing the results as unsigned
    // integers gives the same order as comparing the bytes.
    for (uint8_t b : buf) x = x << 8 | b;
    val_release(f->result);
    val_set_data(f->result, uintptr_t(uint32_t(x)), uint32_t(x >> 32), f->result_domain.domain(), false);
    return 0;
}

}  // namespace

int fcn_op_hash(dfm_CallFrame *frame) { return op_hash(frame, true); }
int fcn_op_hash_plain(dfm_CallFrame *frame) { return op_hash(frame, false); }
int fcn_op_hash_big(dfm_CallFrame *frame) { return op_hash_big(frame, true); }
int fcn_op_hash_big_plain(dfm_CallFrame *frame) { return op_hash_big(frame, false); }
int fcn_op_hash_prefix(dfm_CallFrame *frame) { return op_hash_prefix(frame, true); }
int fcn_op_hash_prefix_plain(dfm_CallFrame *frame) { return op_hash_prefix(frame, false); }

int fcn_index_hash(dfm_CallFrame *frame) {
    const a_value &v = *frame->GetArg(0);
    if (v.null) return blt_result_null(frame);
    uint8_t key[255];
    // The buffer limits the key to 255 bytes, so long values that agree in that part can give the
    // same result.
    const uint16_t n = val_encode_key(v, key, sizeof key);
    return blt_result_bytes(frame, key, n);
}

int fcn_like_bound(dfm_CallFrame *frame, bool high) {
    const a_value &v = *frame->GetArg(0);
    if (v.null) return blt_result_null(frame);
    const UTCollationImplementationBase *c = dtype_collation(dtype_class(val_class_of_domain(v.domain)));
    uint8_t key[255], bound[255];
    size_t n = val_encode_key(v, key, sizeof key);
    // For the high bound the last key byte is left out, so a key of 6 bytes is passed on as 5. An
    // empty key has none to drop, and one that fills all 255 bytes is passed whole.
    if (high && n >= 1 && n <= 254) --n;
    // The collation of the value's type class computes the bound; a type without one uses the
    // plain bytewise form with the same arguments.
    const size_t m = c != nullptr ? c->KeyBound(high ? 1 : 0, bound, sizeof bound, key, n)
                                  : coll_key_bound_bytes(high ? 1 : 0, bound, sizeof bound, key, n);
    return blt_result_bytes(frame, bound, uint32_t(m));
}

int fcn_like_low(dfm_CallFrame *frame) { return fcn_like_bound(frame, false); }
int fcn_like_high(dfm_CallFrame *frame) { return fcn_like_bound(frame, true); }
