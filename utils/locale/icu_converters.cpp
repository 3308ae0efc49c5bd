// The two ICU converters. Each installs its own callback in front of ICU's
// substituting one: the callback records the status flags and, when a mode
// flag asks to stop, returns without substituting so that ICU stops with its
// error, which Step maps to a result code. A handle is owned from construction
// to Close; the destructor closes, so a converter that opened with a warning
// (and is therefore not valid) never leaks its handle.
#include "utils/locale/converters.h"

namespace {

int result_of(IcuStatus s) {
    if (s <= 0) return kConvDone;
    switch (s) {
    case kIcuInvalidCharFound:
        return kConvUnmappable;
    case kIcuTruncatedCharFound:
        return kConvTruncated;
    case kIcuIllegalCharFound:
        return kConvMalformed;
    case kIcuBufferOverflow:
        return kConvOutputFull;
    default:
        return kConvFailed;
    }
}

// Shared decision of both callbacks: true means "stop here, do not substitute".
bool stop_for(CharsetConverterBase *c, int32_t reason, IcuStatus *err) {
    if (reason == kIcuUnassigned) {
        c->status |= kCsUnmappable;
        if (c->mode & kCsUnmappable) return true;
        c->status |= kCsMalformed;
        return (c->mode & kCsMalformed) != 0;
    }
    if (reason == kIcuIllegal || reason == kIcuIrregular) {
        // ICU reports input that ends inside a character as an illegal sequence
        // with its own error code; it belongs to the truncation flag.
        if (*err == kIcuTruncatedCharFound) {
            c->status |= kCsTruncated;
            return (c->mode & kCsTruncated) != 0;
        }
        c->status |= kCsMalformed;
        return (c->mode & kCsMalformed) != 0;
    }
    return false;
}

void to_u_callback(const void *context, IcuToUnicodeArgs *args, const char *units, int32_t length, int32_t reason,
                   IcuStatus *err) {
    auto *c = static_cast<ToUTF16ICUCharsetConverter *>(const_cast<void *>(context));
    if (stop_for(c, reason, err)) return;
    if (c->old_callback_ != nullptr) c->old_callback_(c->old_context_, args, units, length, reason, err);
}

void from_u_callback(const void *context, IcuFromUnicodeArgs *args, const IcuUChar *units, int32_t length,
                     int32_t code_point, int32_t reason, IcuStatus *err) {
    auto *c = static_cast<FromUTF16ICUCharsetConverter *>(const_cast<void *>(context));
    if (stop_for(c, reason, err)) return;
    if (c->old_callback_ != nullptr) c->old_callback_(c->old_context_, args, units, length, code_point, reason, err);
}

}  // namespace

ToUTF16ICUCharsetConverter::ToUTF16ICUCharsetConverter(CharsetContext *ctx, const CharsetDef *t, const CharsetDef *s)
    : ToUTF16CharsetConverterBase(ctx, t, s), icu_(ctx ? ctx->icu() : nullptr) {
    if (icu_ == nullptr || s == nullptr) return;
    IcuStatus st = kIcuZeroError;
    handle_ = icu_->ucnv_open(cs_charset_name(s, kSchemeIcu), &st);
    if (handle_ != nullptr) {
        icu_->ucnv_setFallback(handle_, 1);
        icu_->ucnv_setToUCallBack(handle_, to_u_callback, this, &old_callback_, &old_context_, &st);
    }
    valid = handle_ != nullptr && st == kIcuZeroError;
}

void ToUTF16ICUCharsetConverter::Reset() {
    Utf16SideConverterBase::Reset();
    if (handle_ != nullptr) icu_->ucnv_resetToUnicode(handle_);
}

void ToUTF16ICUCharsetConverter::Close() {
    if (handle_ != nullptr) {
        icu_->ucnv_close(handle_);
        handle_ = nullptr;
    }
    valid = 0;
}

int ToUTF16ICUCharsetConverter::Step(uint8_t **out, uint8_t *out_end, const uint8_t **in, const uint8_t *in_end,
                                     bool final) {
    if (handle_ == nullptr) return kConvFailed;
    IcuStatus st = kIcuZeroError;
    IcuUChar *o = reinterpret_cast<IcuUChar *>(*out);
    const char *i = reinterpret_cast<const char *>(*in);
    icu_->ucnv_toUnicode(handle_, &o, reinterpret_cast<IcuUChar *>(out_end), &i, reinterpret_cast<const char *>(in_end),
                         nullptr, final ? 1 : 0, &st);
    *out = reinterpret_cast<uint8_t *>(o);
    *in = reinterpret_cast<const uint8_t *>(i);
    return result_of(st);
}

FromUTF16ICUCharsetConverter::FromUTF16ICUCharsetConverter(CharsetContext *ctx, const CharsetDef *t,
                                                           const CharsetDef *s)
    : FromUTF16CharsetConverterBase(ctx, t, s), icu_(ctx ? ctx->icu() : nullptr) {
    if (icu_ == nullptr || t == nullptr) return;
    IcuStatus st = kIcuZeroError;
    handle_ = icu_->ucnv_open(cs_charset_name(t, kSchemeIcu), &st);
    if (handle_ != nullptr) {
        icu_->ucnv_setFallback(handle_, 1);
        icu_->ucnv_setFromUCallBack(handle_, from_u_callback, this, &old_callback_, &old_context_, &st);
    }
    valid = handle_ != nullptr && st == kIcuZeroError;
}

void FromUTF16ICUCharsetConverter::Reset() {
    Utf16SideConverterBase::Reset();
    if (handle_ != nullptr) icu_->ucnv_resetFromUnicode(handle_);
}

void FromUTF16ICUCharsetConverter::Close() {
    if (handle_ != nullptr) {
        icu_->ucnv_close(handle_);
        handle_ = nullptr;
    }
    valid = 0;
}

int FromUTF16ICUCharsetConverter::Step(uint8_t **out, uint8_t *out_end, const uint8_t **in, const uint8_t *in_end,
                                       bool final) {
    if (handle_ == nullptr) return kConvFailed;
    IcuStatus st = kIcuZeroError;
    char *o = reinterpret_cast<char *>(*out);
    const IcuUChar *i = reinterpret_cast<const IcuUChar *>(*in);
    icu_->ucnv_fromUnicode(handle_, &o, reinterpret_cast<char *>(out_end), &i,
                           reinterpret_cast<const IcuUChar *>(in_end), nullptr, final ? 1 : 0, &st);
    *out = reinterpret_cast<uint8_t *>(o);
    *in = reinterpret_cast<const uint8_t *>(i);
    return result_of(st);
}
