// The pattern kernels (see dfe_pattern_kernels.h).
#include "engine/build/dfe_pattern_kernels.h"

#include <string>

#include "engine/request/request_error.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "utils/etc/collation.h"
#include "utils/etc/like.h"
#include "utils/streams/ut_stream.h"

namespace {

// The bytes of a string value, read into the holder when not contiguous;
// false when they cannot all be read.
bool bytes_of(const a_value &v, std::string &holder, const uint8_t **bytes, size_t *length) {
    // The pointer handed back aims either at the value's own storage or into the holder, so both
    // must outlive every use of the bytes.
    a_string *s = val_string(v);
    *bytes = reinterpret_cast<const uint8_t *>("");
    *length = 0;
    // A value without a string object counts as an empty string: success with length 0 and a
    // pointer that is still not null.
    if (s == nullptr) return true;
    uint32_t count = 0;
    const uint8_t *p = s->contiguous_data(&count);
    // The contiguous run may be shorter than the string; a partial run is not used, and the whole
    // string is read from offset 0 into the holder instead.
    if (p != nullptr && count >= s->length) {
        *bytes = p;
        *length = s->length;
        return true;
    }
    holder.assign(s->length, '\0');
    const uint32_t got = s->length != 0 ? dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&holder[0]), s->length) : 0;
    // A short read leaves the outputs at the empty string and length 0, which the escape handling
    // in dfe_compile_pattern relies on.
    if (got != s->length) return false;
    *bytes = reinterpret_cast<const uint8_t *>(holder.data());
    *length = got;
    return true;
}

// Shared body of the two compile kernels, with three outcomes: a NULL argument gives a NULL result
// without an error, a failed compile sets both failed and result_null, and success returns the
// address of the compiled string in the first word.
dfe_kernel_words compile_kernel(const a_value *args, dfe_eval_context *ctx, uint32_t aux, const void *collation,
                                bool search) {
    uint8_t compiled[kLikeProgramMax];
    size_t room = aux & 0xFFFF;
    // The low 16 bits can ask for up to 65535 bytes, more than the local buffer holds, so the room
    // is cut to the buffer's size. An aux of 0x10040 means a room of 64 with the escape flag set.
    if (room > sizeof compiled) room = sizeof compiled;
    // A search ignores the escape flag even when it is set. args[1] is touched only when this
    // pointer is set, so a caller without an escape need not supply it.
    const a_value *escape = !search && (aux & DFE_PATTERN_ESCAPE_GIVEN) != 0 ? &args[1] : nullptr;
    size_t length = 0;
    if (args[0].null || (escape != nullptr && escape->null)) {
        *ctx->result_null = 1;
        return dfe_kernel_words{0, 0};
    }
    if (!dfe_compile_pattern(static_cast<const UTCollationImplementationBase *>(collation), args[0], escape, search,
                             compiled, room, &length)) {
        ctx->failed = 1;
        *ctx->result_null = 1;
        return dfe_kernel_words{0, 0};
    }
    // The compiled bytes sit in a local array that ends with this call, so the result is a new
    // string made in the context's value heap.
    a_string *s = dbstr_new_temp_from_bytes(compiled, uint32_t(length), ctx->value_heap);
    return dfe_kernel_words{reinterpret_cast<uintptr_t>(s), 0};
}

}  // namespace

bool dfe_compile_pattern(const UTCollationImplementationBase *collation, const a_value &pattern,
                         const a_value *escape, bool search, uint8_t *out, size_t room, size_t *length) {
    *length = 0;
    // An int, so that -1 can stand for no escape while all byte values 0 to 255 remain usable as
    // one.
    int esc = -1;
    if (escape != nullptr) {
        std::string eh;
        const uint8_t *e = nullptr;
        size_t elen = 0;
        // The result is not tested: an escape that cannot be read leaves elen at 0 and so fails
        // the one-byte test below.
        bytes_of(*escape, eh, &e, &elen);
        if (elen != 1) {
            // The error text quotes at most the first 40 bytes of the escape.
            const std::string text(reinterpret_cast<const char *>(e), elen < 40 ? elen : 40);
            err_raise(ERR_BAD_ESCAPE_VALUE, text.c_str());
            return false;
        }
        esc = e[0];
    }
    std::string ph;
    const uint8_t *p = nullptr;
    size_t plen = 0;
    if (!bytes_of(pattern, ph, &p, &plen)) {
        err_raise(ERR_PATTERN_TOO_LONG);
        return false;
    }
    if (room > kLikeProgramMax) room = kLikeProgramMax;
    // One byte goes to the flag and at least one to the program, so a room of 2 is the smallest
    // that can work.
    if (room < 2) {
        err_raise(ERR_PATTERN_TOO_LONG);
        return false;
    }
    size_t programLength = 0;
    int simple = 0;
    // The program is written after the flag byte, hence out + 1 and one byte less room.
    if (!like_compile(collation, p, plen, esc, out + 1, room - 1, search, &programLength, &simple)) {
        // An error the compiler raised itself, such as 491 for a misused escape, is kept; the
        // general one is raised only when nothing is pending.
        if (!err_pending()) err_raise(ERR_PATTERN_TOO_LONG);
        return false;
    }
    // A pattern with an escape is never flagged simple, because the simple match reads the raw
    // pattern text and knows nothing of the escape. The length counts the flag byte: a program of
    // 7 bytes gives 8.
    out[0] = uint8_t(simple != 0 && esc < 0);
    *length = programLength + 1;
    return true;
}

int dfe_match_compiled(const UTCollationImplementationBase *collation, const a_value &string, const a_value &pattern,
                       const uint8_t *compiled, size_t length) {
    // Without even a flag byte there is nothing to run, and the answer is no match rather than an
    // error.
    if (length < 1) return 0;
    std::string sh, ph;
    const uint8_t *s = nullptr, *p = nullptr;
    size_t slen = 0, plen = 0;
    if (!bytes_of(string, sh, &s, &slen) || !bytes_of(pattern, ph, &p, &plen)) {
        err_raise(ERR_PATTERN_TOO_LONG);
        return -2;
    }
    const bool single = collation == nullptr || collation->multibyte == 0;
    int match;
    // All three conditions must hold. A string of 254 bytes can still take the short path, one of
    // 255 goes through the program; no collation counts as single-byte.
    if (slen < 255 && compiled[0] != 0 && single) {
        match = like_match_simple(collation, s, slen, p, plen);
    } else {
        UTBufIStream in(s, unsigned(slen));
        match = like_match(collation, &in, compiled + 1, length - 1, false);
    }
    // Neither matcher's return value is relied on to report an error; the pending error decides,
    // and it overrides whatever match was found.
    if (err_pending()) return -2;
    return match != 0 ? 1 : 0;
}

dfe_kernel_words dfe_kernel_like_match(const a_value *args, dfe_eval_context *ctx, uint32_t, const void *collation) {
    // Set first, so that the NULL and failure exits below leave the truth unknown.
    ctx->truth = DFE_TRUTH_UNKNOWN;
    if (args[0].null || args[1].null || args[2].null) return dfe_kernel_words{0, 0};
    std::string holder;
    const uint8_t *program = nullptr;
    size_t length = 0;
    if (!bytes_of(args[1], holder, &program, &length)) {
        err_raise(ERR_PATTERN_TOO_LONG);
        ctx->failed = 1;
        return dfe_kernel_words{0, 0};
    }
    // The argument order changes here: the string is args[2] and the pattern args[0].
    const int match = dfe_match_compiled(static_cast<const UTCollationImplementationBase *>(collation), args[2],
                                         args[0], program, length);
    // -2 has to be tested before the truth is set, since as a nonzero number it would otherwise
    // count as a match.
    if (match == -2)
        ctx->failed = 1;
    else
        ctx->truth = match != 0 ? DFE_TRUTH_TRUE : DFE_TRUTH_FALSE;
    return dfe_kernel_words{0, 0};
}

dfe_kernel_words dfe_kernel_like_compile(const a_value *args, dfe_eval_context *ctx, uint32_t aux,
                                         const void *collation) {
    return compile_kernel(args, ctx, aux, collation, false);
}

dfe_kernel_words dfe_kernel_search_compile(const a_value *args, dfe_eval_context *ctx, uint32_t aux,
                                           const void *collation) {
    return compile_kernel(args, ctx, aux, collation, true);
}
