// The converter holder and the rule that picks a converter class for an
// ordered pair (target, source). A holder always ends with some converter in
// place; when no exact converter exists Select returns 0 and the fallback in
// place converts with substitutes but keeps its valid flag at 0, so callers
// that check it report the missing conversion themselves.
#include "utils/locale/converters.h"

// Each build destroys the converter tried before it, so a failed attempt releases what it held and
// earlier pointers into the slot go stale. When this returns false the slot is not empty: it still
// holds the last failed attempt.
bool cs_build_to_utf16(CharsetContext *ctx, ToUtf16Slot &slot, const CharsetDef *source, bool last_resort_allowed) {
    const CharsetDef *u16 = ctx->utf16();
    if (slot.build<SBCSToUTF16MapCharsetConverter>(ctx, u16, source)->valid) return true;
    if (slot.build<UTF8ToUTF16CharsetConverter>(ctx, u16, source)->valid) return true;
    if (slot.build<ToUTF16ICUCharsetConverter>(ctx, u16, source)->valid) return true;
    if (!last_resort_allowed) return false;
    // The last-resort class leaves its valid flag at 0, so success is returned outright instead of
    // being read from the flag.
    slot.build<ToUTF16LastResortCharsetConverter>(ctx, u16, source);
    return true;
}

bool cs_build_from_utf16(CharsetContext *ctx, FromUtf16Slot &slot, const CharsetDef *target, bool last_resort_allowed) {
    const CharsetDef *u16 = ctx->utf16();
    if (slot.build<UTF16ToUTF8CharsetConverter>(ctx, target, u16)->valid) return true;
    if (slot.build<FromUTF16ICUCharsetConverter>(ctx, target, u16)->valid) return true;
    if (!last_resort_allowed) return false;
    slot.build<FromUTF16LastResortCharsetConverter>(ctx, target, u16);
    return true;
}

int CSConverter::Init(CharsetContext *ctx, const CharsetDef *target, const CharsetDef *source) {
    context_ = ctx;
    // Select's reuse test compares only target and source, so a converter built for an earlier
    // context has to be gone before it runs.
    slot_.destroy();
    return Select(target, source);
}

int CSConverter::Select(const CharsetDef *target, const CharsetDef *source) {
    CharsetContext *ctx = context_;
    if (CharsetConverterBase *c = slot_.get()) {
        // Only a valid converter is reused. A fallback keeps valid at 0, so asking again for the
        // same pair repeats the search and returns 0 again, not 1.
        if (c->valid) {
            if (c->target == target && c->source == source) return 1;
            c->Close();
        }
    }
    if (target == nullptr || source == nullptr) {
        // A null charset still leaves a callable converter, and clearing valid keeps the test
        // above from reusing it.
        slot_.build<IdentityCharsetConverter>(ctx, ctx->us_ascii(), ctx->us_ascii())->valid = 0;
        return 0;
    }
    if (target == source) {
        slot_.build<IdentityCharsetConverter>(ctx, target, source);
        return 1;
    }
    if (target->single_byte() && source->single_byte()) {
        if (slot_.build<BytemapCharsetConverter>(ctx, target, source)->valid) return 1;
    }
    if (target->id == kCharsetIdUtf16) {
        if (slot_.build<SBCSToUTF16MapCharsetConverter>(ctx, target, source)->valid) return 1;
        if (slot_.build<UTF8ToUTF16CharsetConverter>(ctx, target, source)->valid) return 1;
        if (slot_.build<ToUTF16ICUCharsetConverter>(ctx, target, source)->valid) return 1;
    } else if (source->id == kCharsetIdUtf16) {
        if (slot_.build<UTF16ToUTF8CharsetConverter>(ctx, target, source)->valid) return 1;
        if (slot_.build<FromUTF16ICUCharsetConverter>(ctx, target, source)->valid) return 1;
    }
    // Last-resort halves are refused on this try; the final branch below permits them, but the
    // result is 0 either way.
    if (slot_.build<PivotCharsetConverter>(ctx, target, source, false)->valid) return 1;
    if (target->id == kCharsetIdUtf16)
        slot_.build<ToUTF16LastResortCharsetConverter>(ctx, target, source);
    else if (source->id == kCharsetIdUtf16)
        slot_.build<FromUTF16LastResortCharsetConverter>(ctx, target, source);
    else
        slot_.build<PivotCharsetConverter>(ctx, target, source, true);
    return 0;
}

// Converts one complete text per call. Init or Select must have run first, since an empty slot
// yields a null converter.
int CSConverter::ConvertBuffer(uint8_t *out, size_t out_size, size_t *out_len, const uint8_t *in, size_t in_size) {
    CharsetConverterBase *c = slot_.get();
    // Drops carried bytes and sticky status flags left by an earlier text.
    c->Reset();
    ConvertScratch scratch;
    uint8_t *o = out;
    const uint8_t *i = in;
    // Passing true for final marks the end of input, so a character cut off there is not held back
    // for a later call.
    int r = c->Convert(&scratch, &o, out + out_size, &i, in + in_size, true);
    // Set whatever the result, so after an error it counts the bytes written before the stop.
    if (out_len != nullptr) *out_len = size_t(o - out);
    return r;
}
