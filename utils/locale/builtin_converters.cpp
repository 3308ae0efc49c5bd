// The converters that need no external library: identity, the two byte-map
// converters, UTF-8 <-> UTF-16, the last-resort pair, the pivot converter and
// the shared carrying of the UTF-16 bases. What must stay true: a Step never
// splits a character; the UTF-16 side handed to a Step is even-aligned; carried
// bytes never exceed 16 on either side; malformed UTF-8 is never turned into
// another character or a NUL, it becomes U+FFFD (or stops) with status flag 1.
#include <cstring>

#include "utils/locale/converters.h"

namespace {

// Stores the low byte first whatever the host's byte order, one byte at a time, so p may have any
// alignment: 0xFFFD becomes FD FF.
inline void put_unit(uint8_t *p, uint16_t u) {
    p[0] = uint8_t(u);
    p[1] = uint8_t(u >> 8);
}
inline uint16_t get_unit(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

// ---- identity and byte maps ----

IdentityCharsetConverter::IdentityCharsetConverter(CharsetContext *ctx, const CharsetDef *t, const CharsetDef *s)
    : CharsetConverterBase(ctx, t, s) {
    // Compares the definitions by pointer, so two equal but separate CharsetDef objects do not
    // count as the same set.
    valid = t == s;
}

// Copies as many bytes as both sides allow and moves both pointers by that amount, so a caller can
// go on with a fresh output buffer where this call stopped. The limit is in bytes, not characters.
int IdentityCharsetConverter::Convert(ConvertScratch *, uint8_t **out, uint8_t *out_end, const uint8_t **in,
                                      const uint8_t *in_end, bool) {
    size_t n = size_t(in_end - *in);
    size_t room = size_t(out_end - *out);
    if (room < n) n = room;
    // memmove, unlike memcpy, keeps the result right when input and output overlap.
    memmove(*out, *in, n);
    *out += n;
    *in += n;
    // Output filled exactly by the last input byte is still kConvDone; only unread input makes it
    // kConvOutputFull.
    return *in < in_end ? kConvOutputFull : kConvDone;
}

BytemapCharsetConverter::BytemapCharsetConverter(CharsetContext *ctx, const CharsetDef *t, const CharsetDef *s)
    : CharsetConverterBase(ctx, t, s) {
    // A byte map needs one byte per character on both sides. If either set is wider, or the cache
    // has no map for the pair, map_ gets no table here and the converter is not valid.
    if (ctx != nullptr && t != nullptr && s != nullptr && t->single_byte() && s->single_byte()) {
        if (ByteMapCacheEntry *e = ctx->ByteMap(t, s, true, true)) map_ = e->map;
    }
    valid = map_ != nullptr;
}

// Each source byte indexes map_ and gives exactly one output byte, so input and output advance
// together. map_ is not checked here, so valid must be tested before the first call. No status
// flag is raised.
int BytemapCharsetConverter::Convert(ConvertScratch *, uint8_t **out, uint8_t *out_end, const uint8_t **in,
                                     const uint8_t *in_end, bool) {
    size_t n = size_t(in_end - *in);
    size_t room = size_t(out_end - *out);
    if (room < n) n = room;
    const uint8_t *src = *in;
    uint8_t *dst = *out;
    for (size_t i = 0; i < n; ++i) dst[i] = map_[src[i]];
    *out += n;
    *in += n;
    return *in < in_end ? kConvOutputFull : kConvDone;
}

SBCSToUTF16MapCharsetConverter::SBCSToUTF16MapCharsetConverter(CharsetContext *ctx, const CharsetDef *t,
                                                               const CharsetDef *s)
    : CharsetConverterBase(ctx, t, s) {
    if (ctx != nullptr && s != nullptr && t != nullptr && s->single_byte() && t->min_bytes >= 2)
        table_ = ctx->Utf16Table(s);
    valid = table_ != nullptr;
}

// Drops the held half unit, so a new text does not begin with a byte of the previous one. table_
// stays, and the converter can be used again.
void SBCSToUTF16MapCharsetConverter::Reset() {
    status = 0;
    pending_ = 0;
    reserved_ = 0;
}

// Convert reads table_ without a test, so after this it must not be given input.
void SBCSToUTF16MapCharsetConverter::Close() {
    valid = 0;
    table_ = nullptr;
}

// Writes one UTF-16 unit per source byte and accepts an output of odd length by splitting a unit
// across calls. With 3 bytes of room and input 41 42 it writes 41 00 42, holds the last 00 in
// pending_byte_ and returns kConvOutputFull; the next call writes that 00 first.
int SBCSToUTF16MapCharsetConverter::Convert(ConvertScratch *, uint8_t **out, uint8_t *out_end, const uint8_t **in,
                                            const uint8_t *in_end, bool) {
    uint8_t *o = *out;
    const uint8_t *i = *in;
    int result = kConvDone;
    // The held high byte must go out before any new unit. With no room for it the loop below does
    // not run either, so pending_byte_ is never overwritten while it is in use.
    if (pending_ && o < out_end) {
        *o++ = pending_byte_;
        pending_ = 0;
    }
    while (i < in_end && out_end - o >= 1) {
        uint16_t u = table_[*i];
        // A byte the set leaves undefined has U+FFFD in its table: report it
        // like any character without a mapping.
        if (u == 0xFFFD && *i >= 0x80) {
            status |= kCsUnmappable;
            // Without this mode bit the character is only noted in status, and the U+FFFD from the
            // table is written like any other unit.
            if (mode & kCsUnmappable) {
                result = kConvUnmappable;
                break;
            }
        }
        if (out_end - o >= 2) {
            put_unit(o, u);
            o += 2;
        } else {
            *o++ = uint8_t(u);  // low byte now, high byte on the next call
            pending_byte_ = uint8_t(u >> 8);
            pending_ = 1;
        }
        ++i;
    }
    *out = o;
    *in = i;
    if (result != kConvDone) return result;
    // A held byte counts as a full output even when all input is read; otherwise the caller would
    // stop and lose the high byte of the last unit.
    return (i < in_end || pending_) ? kConvOutputFull : kConvDone;
}

// ---- the UTF-16 bases ----

void Utf16SideConverterBase::WriteSubstitute(uint8_t **out) {
    // There is no room check here. Convert calls it only when a step has written nothing, so the
    // whole output window, at least 8 bytes, is still free.
    if (to_utf16_) {
        put_unit(*out, 0xFFFD);
        *out += 2;
    } else {
        memcpy(*out, target->subst, target->subst_len);
        *out += target->subst_len;
    }
}

// Drives Step over windows of input and output and hides from it odd addresses, small outputs and
// characters cut between calls. Bytes that cannot be handled yet wait in in_carry_ and out_carry_,
// so one text must go through one converter, in order, with final set on its last call.
int Utf16SideConverterBase::Convert(ConvertScratch *, uint8_t **out, uint8_t *out_end, const uint8_t **in,
                                    const uint8_t *in_end, bool final) {
    // 1. Output carried from the last call goes first.
    if (out_carry_n_ > 0) {
        int32_t n = int32_t(out_end - *out);
        if (n > out_carry_n_) n = out_carry_n_;
        memcpy(*out, out_carry_, size_t(n));
        *out += n;
        // If the carry does not fit completely, the output is now full and the loop below is
        // skipped. So out_carry_ is empty whenever the loop runs, and a later step may overwrite
        // it.
        memmove(out_carry_, out_carry_ + n, size_t(out_carry_n_ - n));
        out_carry_n_ -= n;
    }
    alignas(2) uint8_t local_in[512];
    alignas(2) uint8_t local_out[1024];
    // With final set the loop also runs without input, so that a carried partial character is
    // settled and a step can deliver what it still holds.
    while ((*in < in_end || final) && *out < out_end) {
        // a. The source window.
        const uint8_t *win;
        const uint8_t *win_end;
        size_t from_caller;
        bool win_final = final;
        // The step needs one contiguous, aligned source, so carried bytes, or UTF-16 at an odd
        // address, are gathered in local_in first.
        bool joined = in_carry_n_ > 0 || (!to_utf16_ && (reinterpret_cast<uintptr_t>(*in) & 1));
        if (joined) {
            memcpy(local_in, in_carry_, size_t(in_carry_n_));
            size_t avail = size_t(in_end - *in);
            from_caller = sizeof local_in - size_t(in_carry_n_);
            if (from_caller >= avail)
                from_caller = avail;
            else
                win_final = false;
            memcpy(local_in + in_carry_n_, *in, from_caller);
            win = local_in;
            win_end = local_in + in_carry_n_ + from_caller;
        } else {
            win = *in;
            win_end = in_end;
            from_caller = size_t(in_end - *in);
        }
        const uint8_t *step_in_end = win_end;
        // An odd last byte of UTF-16 is kept from the step but still counts in win_end, so on the
        // final call it is found below as a cut character.
        if (!to_utf16_) step_in_end = win + ((win_end - win) & ~ptrdiff_t(1));
        // b. The output window.
        size_t room = size_t(out_end - *out);
        uint8_t *ow;
        uint8_t *ow_end;
        // A step needs room for at least one whole character. The UTF-8 steps return kConvDone
        // when they run out of output too, so a tiny window would look like cut input in part d.
        bool local = room < 8 || (to_utf16_ && (reinterpret_cast<uintptr_t>(*out) & 1));
        if (local) {
            // The window exceeds the caller's room by at most 16 bytes, which bounds what can be
            // left for out_carry_. With 3 bytes of room it is 19 bytes, or 18 for UTF-16 after the
            // rounding below, so at most 15 are carried.
            size_t n = room + 16 < sizeof local_out ? room + 16 : sizeof local_out;
            ow = local_out;
            ow_end = local_out + n;
        } else {
            ow = *out;
            ow_end = out_end;
        }
        if (to_utf16_) ow_end = ow + ((ow_end - ow) & ~ptrdiff_t(1));
        // c. The step.
        const uint8_t *i = win;
        uint8_t *o = ow;
        int r = Step(&o, ow_end, &i, step_in_end, win_final);
        size_t consumed = size_t(i - win);
        // d. Nothing moved: a character cut by the end of the input.
        if (consumed == 0 && o == ow) {
            // Only at the true end of the text is an incomplete character an error. One substitute
            // then stands for all remaining bytes, and they count as consumed so that the loop can
            // end.
            if (win_final && win_end > win && r == kConvDone) {
                status |= kCsTruncated;
                if (mode & kCsTruncated) return kConvTruncated;
                WriteSubstitute(&o);
                consumed = size_t(win_end - win);
            } else if (r != kConvDone && r != kConvOutputFull) {
                return r;
            } else {
                // Either nothing is left, or the input ends inside a character that more input may
                // complete; the code after the loop carries those bytes.
                break;
            }
        }
        // e. Consumed bytes come off the input carry first.
        if (joined) {
            // Bytes taken from the caller into local_in are not consumed until the step has read
            // past the carry. For E2 82 AC split after E2, the carry is 1 and consumed is 3, so
            // *in moves by 2. If only part of the carry was read, *in stays and its bytes are
            // copied again next round.
            if (consumed < size_t(in_carry_n_)) {
                memmove(in_carry_, in_carry_ + consumed, size_t(in_carry_n_) - consumed);
                in_carry_n_ -= int32_t(consumed);
            } else {
                *in += consumed - size_t(in_carry_n_);
                in_carry_n_ = 0;
            }
        } else {
            *in += consumed;
        }
        // f. Output written locally goes out as far as it fits; the rest is carried.
        size_t produced = size_t(o - ow);
        if (local) {
            size_t n = produced < room ? produced : room;
            memcpy(*out, local_out, n);
            *out += n;
            memcpy(out_carry_, local_out + n, produced - n);
            out_carry_n_ = int32_t(produced - n);
        } else {
            *out = o;
        }
        // g. Decide whether to go on. A stop the step asked for is returned even
        // when it came with the last of the input.
        if (r != kConvDone && r != kConvOutputFull) return r;
        if (final && *in == in_end && in_carry_n_ == 0) {
            // More than 4 free bytes mean the step did not stop for lack of room, so the text is
            // complete. With less room left, another pass with empty input lets it deliver the
            // rest.
            if (ow_end - o > 4 && out_carry_n_ == 0) break;
            if (r != kConvDone) return r;
            continue;
        }
        if (r == kConvOutputFull) {
            // The step filled its window, not necessarily the caller's buffer, so conversion goes
            // on while the caller has room.
            if (*out < out_end) continue;
            return kConvOutputFull;
        }
        if (r != kConvDone) return r;
    }
    // 3. A partial character left at the end of the input is carried.
    if (*in < in_end && *out < out_end) {
        // Carried only while output room remains: with a full output the unread bytes may be whole
        // characters, and they stay with the caller. The new bytes are appended, so a character
        // may arrive one byte per call.
        size_t n = size_t(in_end - *in);
        if (n > size_t(16 - in_carry_n_)) n = size_t(16 - in_carry_n_);
        memcpy(in_carry_ + in_carry_n_, *in, n);
        in_carry_n_ += int32_t(n);
        *in += n;
        return kConvDone;
    }
    if (*out >= out_end && (*in < in_end || in_carry_n_ > 0 || out_carry_n_ > 0)) return kConvOutputFull;
    return kConvDone;
}

// ---- UTF-8 <-> UTF-16 ----

namespace {

// Length of the well-formed UTF-8 sequence at p (1-4), 0 when the bytes
// available form a valid but incomplete prefix, or -k when the first k bytes
// are a malformed sequence (its longest valid-looking prefix). Overlong forms,
// surrogates and values above U+10FFFF are malformed.
int utf8_sequence(const uint8_t *p, const uint8_t *end, uint32_t *cp) {
    uint8_t b = p[0];
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    int t;
    // Bounds for the second byte only. They are narrowed after E0 and F0 to refuse overlong forms,
    // after ED to refuse surrogates and after F4 to refuse values above U+10FFFF.
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        t = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        t = 2;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        t = 3;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return -1;  // lone continuation byte, C0, C1, F5-FF
    }
    // Keeps the payload bits of the lead byte: 5, 4 or 3 for t = 1, 2 or 3. For E2 82 AC, c goes
    // 0x2, 0x82, 0x20AC.
    uint32_t c = b & ((1u << (6 - t)) - 1);
    for (int k = 1; k <= t; ++k) {
        if (p + k >= end) return 0;
        uint8_t x = p[k];
        // The offending byte is not part of the k bytes, so the caller reads it again as a
        // possible start: E2 28 gives -1, and 28 is then read as an ordinary character.
        if (x < lo || x > hi) return -k;
        lo = 0x80;
        hi = 0xBF;
        c = c << 6 | (x & 0x3F);
    }
    *cp = c;
    return t + 1;
}

}  // namespace

UTF8ToUTF16CharsetConverter::UTF8ToUTF16CharsetConverter(CharsetContext *ctx, const CharsetDef *t, const CharsetDef *s)
    : ToUTF16CharsetConverterBase(ctx, t, s), utf8_(ctx ? ctx->utf8() : nullptr) {
    valid = s != nullptr && t != nullptr && s->id == kCharsetIdUtf8 && t->id == kCharsetIdUtf16;
}

// Converts whole sequences until the input ends, the next character does not fit, or a malformed
// one must stop it. Running out of input or output both return kConvDone; the base tells them
// apart by how far the pointers moved.
int UTF8ToUTF16CharsetConverter::Step(uint8_t **out, uint8_t *out_end, const uint8_t **in, const uint8_t *in_end,
                                      bool) {
    uint8_t *o = *out;
    const uint8_t *i = *in;
    int result = kConvDone;
    while (i < in_end) {
        if (*i < 0x80) {
            if (out_end - o < 2) break;
            put_unit(o, *i++);
            o += 2;
            continue;
        }
        uint32_t c = 0;
        int n = utf8_sequence(i, in_end, &c);
        if (n == 0) break;  // incomplete: the base carries it
        if (n < 0) {
            status |= kCsMalformed;
            if (mode & kCsMalformed) {
                result = kConvMalformed;
                break;
            }
            if (out_end - o < 2) break;
            put_unit(o, 0xFFFD);
            o += 2;
            // One U+FFFD replaces the whole malformed sequence: E2 82 41 becomes U+FFFD and then
            // 41.
            i += -n;
            continue;
        }
        if (c > 0xFFFF) {
            // Both halves of the pair are written or neither, so a pair is never split between
            // windows.
            if (out_end - o < 4) break;
            // 0xD7C0 is 0xD800 less 0x10000 >> 10, which takes off the 0x10000 offset in the same
            // addition. U+1F600 gives 0x7D + 0xD7C0 = 0xD83D, and the low unit is 0x200 | 0xDC00 =
            // 0xDE00.
            put_unit(o, uint16_t((c >> 10) + 0xD7C0));
            put_unit(o + 2, uint16_t((c & 0x3FF) | 0xDC00));
            o += 4;
        } else {
            if (out_end - o < 2) break;
            put_unit(o, uint16_t(c));
            o += 2;
        }
        i += n;
    }
    *out = o;
    *in = i;
    return result;
}

UTF16ToUTF8CharsetConverter::UTF16ToUTF8CharsetConverter(CharsetContext *ctx, const CharsetDef *t, const CharsetDef *s)
    : FromUTF16CharsetConverterBase(ctx, t, s), utf8_(ctx ? ctx->utf8() : nullptr) {
    valid = s != nullptr && t != nullptr && s->id == kCharsetIdUtf16 && t->id == kCharsetIdUtf8;
}

int UTF16ToUTF8CharsetConverter::Step(uint8_t **out, uint8_t *out_end, const uint8_t **in, const uint8_t *in_end,
                                      bool) {
    uint8_t *o = *out;
    const uint8_t *i = *in;
    int result = kConvDone;
    while (in_end - i >= 2) {
        uint16_t u = get_unit(i);
        if (u < 0x80) {
            if (o >= out_end) break;
            *o++ = uint8_t(u);
            i += 2;
            continue;
        }
        uint32_t c = u;
        int units = 1;
        bool bad = false;
        if (u >= 0xD800 && u <= 0xDBFF) {
            // The second half may come with the next input, so the high surrogate is left unread
            // for the base to carry or, at the end of the text, to replace.
            if (in_end - i < 4) break;  // carried
            uint16_t lo = get_unit(i + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                // The constant is (0xD800 << 10) + 0xDC00 - 0x10000, removing both surrogate bases
                // and adding the offset at once: D83D DE00 gives 0x1F600.
                c = (uint32_t(u) << 10) + lo - 0x35FDC00;
                units = 2;
            } else {
                bad = true;
            }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            bad = true;
        }
        if (bad) {
            status |= kCsMalformed;
            if (mode & kCsMalformed) {
                result = kConvMalformed;
                break;
            }
            // units is still 1 here, so only the unpaired surrogate is replaced, and the unit
            // after it is read on its own.
            c = 0xFFFD;
        }
        size_t need = utf8_code_point_size(c);
        if (size_t(out_end - o) < need) break;
        o += utf8_write_code_point(o, need, c);
        i += 2 * units;
    }
    *out = o;
    *in = i;
    return result;
}

// ---- last resort ----

int ToUTF16LastResortCharsetConverter::Step(uint8_t **out, uint8_t *out_end, const uint8_t **in, const uint8_t *in_end,
                                            bool) {
    uint8_t *o = *out;
    const uint8_t *i = *in;
    int result = kConvDone;
    const uint8_t *cls = source ? source->class_table : nullptr;
    while (i < in_end && out_end - o >= 2) {
        if (*i < 0x80) {
            put_unit(o, *i++);
            o += 2;
            continue;
        }
        // The table gives the number of trailing bytes for a lead byte; without a table each byte
        // counts as a character.
        size_t len = 1 + (cls ? (cls[kClassBits + *i] & kClassTrailMask) : 0);
        if (size_t(in_end - i) < len) break;
        status |= kCsUnmappable;
        if (mode & kCsUnmappable) {
            ++i;
            result = kConvUnmappable;
            break;
        }
        put_unit(o, 0xFFFD);
        o += 2;
        i += len;
    }
    *out = o;
    *in = i;
    return result;
}

// Passes ASCII through and writes the target's substitute for everything else, once per character,
// so a surrogate pair gives one substitute and not two.
int FromUTF16LastResortCharsetConverter::Step(uint8_t **out, uint8_t *out_end, const uint8_t **in,
                                              const uint8_t *in_end, bool) {
    uint8_t *o = *out;
    const uint8_t *i = *in;
    int result = kConvDone;
    while (in_end - i >= 2) {
        uint16_t u = get_unit(i);
        if (u < 0x80) {
            if (o >= out_end) break;
            *o++ = uint8_t(u);
            i += 2;
            continue;
        }
        int units = 1;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (in_end - i < 4) break;
            uint16_t lo = get_unit(i + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                units = 2;
            } else {
                // When malformed input does not stop the step, the unpaired surrogate goes on to
                // the code below and sets the unmappable flag as well.
                status |= kCsMalformed;
                if (mode & kCsMalformed) {
                    result = kConvMalformed;
                    break;
                }
            }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            status |= kCsMalformed;
            if (mode & kCsMalformed) {
                result = kConvMalformed;
                break;
            }
        }
        status |= kCsUnmappable;
        if (mode & kCsUnmappable) {
            // The character is passed before stopping, so a caller that goes on after the report
            // continues with the next one.
            i += 2 * units;
            result = kConvUnmappable;
            break;
        }
        // The substitute is written whole or not at all; the character stays unread until there is
        // room.
        if (size_t(out_end - o) < target->subst_len) break;
        memcpy(o, target->subst, target->subst_len);
        o += target->subst_len;
        i += 2 * units;
    }
    *out = o;
    *in = i;
    return result;
}

// ---- pivot ----

PivotCharsetConverter::PivotCharsetConverter(CharsetContext *ctx, const CharsetDef *t, const CharsetDef *s,
                                             bool last_resort_allowed)
    : CharsetConverterBase(ctx, t, s) {
    // A pair with UTF-16 on one side needs no pivot and is refused here.
    if (ctx == nullptr || t == nullptr || s == nullptr || t->id == kCharsetIdUtf16 || s->id == kCharsetIdUtf16) return;
    if (!cs_build_to_utf16(ctx, first_, s, last_resort_allowed)) return;
    if (!cs_build_from_utf16(ctx, second_, t, last_resort_allowed)) {
        // A pivot is useful only with both stages, so the one already built is closed.
        first_.get()->Close();
        return;
    }
    valid = first_.get()->valid && second_.get()->valid;
}

void PivotCharsetConverter::Reset() {
    status = 0;
    if (first_.get()) first_.get()->Reset();
    if (second_.get()) second_.get()->Reset();
}

void PivotCharsetConverter::Close() {
    if (first_.get()) first_.get()->Close();
    if (second_.get()) second_.get()->Close();
    valid = 0;
}

bool PivotCharsetConverter::HasState() const {
    return first_.get() && second_.get() && first_.get()->HasState() && second_.get()->HasState();
}

// Converts through UTF-16 in scratch->area: the first stage appends at scratch->fill, the second
// reads from the start of the area. Unread units stay there between calls, so the same scratch
// must be passed for the whole text, with fill equal to area at its start.
int PivotCharsetConverter::Convert(ConvertScratch *scratch, uint8_t **out, uint8_t *out_end, const uint8_t **in,
                                   const uint8_t *in_end, bool final) {
    CharsetConverterBase *s1 = first_.get();
    CharsetConverterBase *s2 = second_.get();
    // The stages do the actual checks, so they need the caller's stop bits on every call; their
    // status bits are merged back on each way out.
    s1->mode = mode;
    s2->mode = mode;
    uint8_t *const area = scratch->area;
    uint8_t *const area_end = area + sizeof scratch->area;
    int last = kConvDone;
    for (;;) {
        if (!final && *in == in_end) {
            status |= s1->status | s2->status;
            return last;
        }
        uint8_t *fill = scratch->fill;
        int r1 = s1->Convert(nullptr, &fill, area_end, in, in_end, final);
        scratch->fill = fill;
        if (r1 != kConvDone && r1 != kConvOutputFull) {
            last = r1;
            break;
        }
        // The first stage has only carried a partial character, so there is nothing for the second
        // stage yet.
        if (!final && scratch->fill == area) continue;
        // The second stage sees the end of the text only once the first stage has
        // delivered all of it; before that a surrogate pair may still be split
        // across the scratch area's refills.
        bool s2_final = final && *in == in_end && r1 == kConvDone;
        const uint8_t *p = area;
        uint8_t *before = *out;
        int r2 = s2->Convert(nullptr, out, out_end, &p, scratch->fill, s2_final);
        size_t left = size_t(scratch->fill - p);
        // Moves the unread UTF-16 to the front, which frees the rest of the area for the first
        // stage and keeps the units in order.
        memmove(area, p, left);
        scratch->fill = area + left;
        if (r2 != kConvDone) {
            last = r2;
            break;
        }
        // On the final call the stages run until a pass adds no output, because either may still
        // hold carried bytes after the input is used up.
        if (*out == before && (s2_final || *in == in_end) && r1 == kConvDone) {
            status |= s1->status | s2->status;
            return kConvDone;
        }
        last = kConvDone;
    }
    status |= s1->status | s2->status;
    return last;
}

// ---- UTF-8 helpers ----

size_t utf8_code_point_size(uint32_t cp) {
    // Returns 0 above U+10FFFF, which utf8_write_code_point treats as nothing to write. Surrogate
    // values are not refused here and count as 3 bytes.
    if (cp < 0x80) return 1;
    if (cp < 0x800) return 2;
    if (cp < 0x10000) return 3;
    if (cp <= 0x10FFFF) return 4;
    return 0;
}

// Returns the full encoded length even when size is smaller and only the first bytes were copied,
// so a result above size shows the cut. U+20AC with size 2 writes E2 82 and returns 3.
size_t utf8_write_code_point(uint8_t *buf, size_t size, uint32_t cp) {
    uint8_t tmp[4];
    size_t n = utf8_code_point_size(cp);
    switch (n) {
    case 1:
        tmp[0] = uint8_t(cp);
        break;
    case 2:
        tmp[0] = uint8_t(0xC0 | cp >> 6);
        tmp[1] = uint8_t(0x80 | (cp & 0x3F));
        break;
    case 3:
        tmp[0] = uint8_t(0xE0 | cp >> 12);
        tmp[1] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
        tmp[2] = uint8_t(0x80 | (cp & 0x3F));
        break;
    case 4:
        tmp[0] = uint8_t(0xF0 | cp >> 18);
        tmp[1] = uint8_t(0x80 | ((cp >> 12) & 0x3F));
        tmp[2] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
        tmp[3] = uint8_t(0x80 | (cp & 0x3F));
        break;
    default:
        return 0;
    }
    memcpy(buf, tmp, n < size ? n : size);
    return n;
}

// The result is above 0 for any non-empty input, so a loop that advances by it ends. *cp is 0 for
// empty or cut input and U+FFFD for a malformed sequence; the charset argument is not used.
size_t utf8_read_code_point(const CharsetDef *, const uint8_t *bytes, size_t length, uint32_t *cp) {
    *cp = 0;
    if (length == 0) return 0;
    uint32_t c = 0;
    int n = utf8_sequence(bytes, bytes + length, &c);
    if (n > 0) {
        *cp = c;
        return size_t(n);
    }
    if (n == 0) return length;  // cut short: the caller skips what there is
    *cp = 0xFFFD;
    return size_t(-n);
}
