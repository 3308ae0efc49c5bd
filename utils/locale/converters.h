// Character-set converters and the converter holder. A CSConverter embeds one
// converter object, built in place for an ordered pair (target, source) by
// the selection rule of Select; every converter implements the incremental
// CharsetConverterBase::Convert: input may be fed and output drained in
// pieces, partial characters are carried by the converter itself.
// Results: 0 input used up, 1 output full, 2 malformed input, 3 unmappable
// character, 4 input ended inside a character, 5 other library failure;
// callers keep the largest ("worst status"). Status flags are sticky until
// Reset; mode flags ask to stop instead of substituting. UTF-16 is always in
// the machine's (little-endian) order without a byte-order mark.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>

#include "utils/locale/charset_context.h"

enum : int {
    kConvDone = 0,
    kConvOutputFull = 1,
    kConvMalformed = 2,
    kConvUnmappable = 3,
    kConvTruncated = 4,
    kConvFailed = 5
};
// Status and mode flag bits.
enum : uint8_t { kCsMalformed = 1, kCsUnmappable = 2, kCsTruncated = 4 };

// The caller-owned pivot area: 1024 bytes and the fill position, which the
// caller sets to `area` before the first call and otherwise leaves alone.
struct ConvertScratch {
    uint8_t area[1024];
    uint8_t *fill;
    ConvertScratch() : fill(area) {}
};

class CharsetConverterBase {
public:
    CharsetConverterBase(CharsetContext *ctx, const CharsetDef *t, const CharsetDef *s)
        : context(ctx), source(s), target(t) {}
    virtual ~CharsetConverterBase() = default;
    virtual void Reset() { status = 0; }
    virtual int Convert(ConvertScratch *scratch, uint8_t **out, uint8_t *out_end, const uint8_t **in,
                        const uint8_t *in_end, bool final) = 0;
    virtual bool HasState() const = 0;
    virtual bool IsIdentity() const = 0;
    virtual void Close() = 0;

    CharsetContext *context;
    const CharsetDef *source;
    const CharsetDef *target;
    int32_t valid = 0;
    uint8_t status = 0;
    uint8_t mode = 0;
};

class IdentityCharsetConverter final : public CharsetConverterBase {
public:
    IdentityCharsetConverter(CharsetContext *ctx, const CharsetDef *t, const CharsetDef *s);
    void Reset() override {}
    int Convert(ConvertScratch *, uint8_t **out, uint8_t *out_end, const uint8_t **in, const uint8_t *in_end,
                bool final) override;
    bool HasState() const override { return false; }
    bool IsIdentity() const override { return true; }
    void Close() override { valid = 0; }
};

class SBCSToUTF16MapCharsetConverter final : public CharsetConverterBase {
public:
    SBCSToUTF16MapCharsetConverter(CharsetContext *ctx, const CharsetDef *t, const CharsetDef *s);
    void Reset() override;
    int Convert(ConvertScratch *, uint8_t **out, uint8_t *out_end, const uint8_t **in, const uint8_t *in_end,
                bool final) override;
    bool HasState() const override { return false; }
    bool IsIdentity() const override { return false; }
    void Close() override;

private:
    const uint16_t *table_ = nullptr;
    int32_t reserved_ = 0;
    int32_t pending_ = 0;
    uint8_t pending_byte_ = 0;
};

class BytemapCharsetConverter final : public CharsetConverterBase {
public:
    BytemapCharsetConverter(CharsetContext *ctx, const CharsetDef *t, const CharsetDef *s);
    void Reset() override {}
    int Convert(ConvertScratch *, uint8_t **out, uint8_t *out_end, const uint8_t **in, const uint8_t *in_end,
                bool final) override;
    bool HasState() const override { return false; }
    bool IsIdentity() const override { return false; }
    void Close() override {
        valid = 0;
        map_ = nullptr;
    }

private:
    const uint8_t *map_ = nullptr;
};

// The shared carrying and alignment of every converter into or out of
// UTF-16. The "units side" (output of a to-UTF-16 converter, input of a
// from-UTF-16 converter) is always handed to Step even-aligned with an even
// length; Step converts whole characters only and leaves the rest.
class Utf16SideConverterBase : public CharsetConverterBase {
public:
    void Reset() override {
        status = 0;
        in_carry_n_ = out_carry_n_ = 0;
    }
    int Convert(ConvertScratch *, uint8_t **out, uint8_t *out_end, const uint8_t **in, const uint8_t *in_end,
                bool final) override;
    virtual int Step(uint8_t **out, uint8_t *out_end, const uint8_t **in, const uint8_t *in_end, bool final) = 0;

protected:
    Utf16SideConverterBase(CharsetContext *ctx, const CharsetDef *t, const CharsetDef *s, bool to_utf16)
        : CharsetConverterBase(ctx, t, s), to_utf16_(to_utf16) {}
    // The substitution written when the input ends inside a character.
    void WriteSubstitute(uint8_t **out);

    int32_t in_carry_n_ = 0;
    int32_t out_carry_n_ = 0;
    uint8_t in_carry_[16];
    uint8_t out_carry_[16];
    bool to_utf16_;
};

class ToUTF16CharsetConverterBase : public Utf16SideConverterBase {
protected:
    ToUTF16CharsetConverterBase(CharsetContext *ctx, const CharsetDef *t, const CharsetDef *s)
        : Utf16SideConverterBase(ctx, t, s, true) {}
};

class FromUTF16CharsetConverterBase : public Utf16SideConverterBase {
protected:
    FromUTF16CharsetConverterBase(CharsetContext *ctx, const CharsetDef *t, const CharsetDef *s)
        : Utf16SideConverterBase(ctx, t, s, false) {}
};

class UTF8ToUTF16CharsetConverter final : public ToUTF16CharsetConverterBase {
public:
    UTF8ToUTF16CharsetConverter(CharsetContext *ctx, const CharsetDef *t, const CharsetDef *s);
    int Step(uint8_t **out, uint8_t *out_end, const uint8_t **in, const uint8_t *in_end, bool final) override;
    bool HasState() const override { return true; }
    bool IsIdentity() const override { return false; }
    void Close() override { valid = 0; }

private:
    const CharsetDef *utf8_;
};

class UTF16ToUTF8CharsetConverter final : public FromUTF16CharsetConverterBase {
public:
    UTF16ToUTF8CharsetConverter(CharsetContext *ctx, const CharsetDef *t, const CharsetDef *s);
    int Step(uint8_t **out, uint8_t *out_end, const uint8_t **in, const uint8_t *in_end, bool final) override;
    bool HasState() const override { return true; }
    bool IsIdentity() const override { return false; }
    void Close() override { valid = 0; }

private:
    const CharsetDef *utf8_;
};

// Used when nothing better exists: ASCII passes, every other character
// becomes the substitute and sets status flag 2. The valid flag stays 0.
class ToUTF16LastResortCharsetConverter final : public ToUTF16CharsetConverterBase {
public:
    ToUTF16LastResortCharsetConverter(CharsetContext *ctx, const CharsetDef *t, const CharsetDef *s)
        : ToUTF16CharsetConverterBase(ctx, t, s) {}
    int Step(uint8_t **out, uint8_t *out_end, const uint8_t **in, const uint8_t *in_end, bool final) override;
    bool HasState() const override { return true; }
    bool IsIdentity() const override { return false; }
    void Close() override {}
};

class FromUTF16LastResortCharsetConverter final : public FromUTF16CharsetConverterBase {
public:
    FromUTF16LastResortCharsetConverter(CharsetContext *ctx, const CharsetDef *t, const CharsetDef *s)
        : FromUTF16CharsetConverterBase(ctx, t, s) {}
    int Step(uint8_t **out, uint8_t *out_end, const uint8_t **in, const uint8_t *in_end, bool final) override;
    bool HasState() const override { return true; }
    bool IsIdentity() const override { return false; }
    void Close() override {}
};

// ICU converters: opened by the preferred ICU name of the source (to UTF-16)
// or of the target (from UTF-16); our callback stands in front of ICU's
// substituting one to record status flags and honour the mode flags.
class ToUTF16ICUCharsetConverter final : public ToUTF16CharsetConverterBase {
public:
    ToUTF16ICUCharsetConverter(CharsetContext *ctx, const CharsetDef *t, const CharsetDef *s);
    ~ToUTF16ICUCharsetConverter() override { Close(); }
    void Reset() override;
    int Step(uint8_t **out, uint8_t *out_end, const uint8_t **in, const uint8_t *in_end, bool final) override;
    bool HasState() const override { return true; }
    bool IsIdentity() const override { return false; }
    void Close() override;

    IcuConverter *handle_ = nullptr;
    const IcuEntryTable *icu_;
    IcuToUCallback old_callback_ = nullptr;
    const void *old_context_ = nullptr;
};

class FromUTF16ICUCharsetConverter final : public FromUTF16CharsetConverterBase {
public:
    FromUTF16ICUCharsetConverter(CharsetContext *ctx, const CharsetDef *t, const CharsetDef *s);
    ~FromUTF16ICUCharsetConverter() override { Close(); }
    void Reset() override;
    int Step(uint8_t **out, uint8_t *out_end, const uint8_t **in, const uint8_t *in_end, bool final) override;
    bool HasState() const override { return true; }
    bool IsIdentity() const override { return false; }
    void Close() override;

    IcuConverter *handle_ = nullptr;
    const IcuEntryTable *icu_;
    IcuFromUCallback old_callback_ = nullptr;
    const void *old_context_ = nullptr;
};

template <class... T>
constexpr size_t max_size_of() {
    size_t m = 0;
    ((m = sizeof(T) > m ? sizeof(T) : m), ...);
    return m;
}

// Storage for one converter built in place; the object, once built, is
// destroyed (and so closed) before another is built over it.
template <size_t N>
struct ConverterSlot {
    alignas(8) unsigned char bytes[N];
    bool built = false;
    CharsetConverterBase *get() {
        return built ? std::launder(reinterpret_cast<CharsetConverterBase *>(bytes)) : nullptr;
    }
    const CharsetConverterBase *get() const {
        return built ? std::launder(reinterpret_cast<const CharsetConverterBase *>(bytes)) : nullptr;
    }
    void destroy() {
        if (built) get()->~CharsetConverterBase();
        built = false;
    }
    template <class T, class... A>
    T *build(A... args) {
        static_assert(sizeof(T) <= N);
        destroy();
        T *p = new (bytes) T(args...);
        built = true;
        return p;
    }
    ConverterSlot() = default;
    ConverterSlot(const ConverterSlot &) = delete;
    ConverterSlot &operator=(const ConverterSlot &) = delete;
    ~ConverterSlot() { destroy(); }
};

using ToUtf16Slot = ConverterSlot<max_size_of<SBCSToUTF16MapCharsetConverter, UTF8ToUTF16CharsetConverter,
                                              ToUTF16ICUCharsetConverter, ToUTF16LastResortCharsetConverter>()>;
using FromUtf16Slot = ConverterSlot<
    max_size_of<UTF16ToUTF8CharsetConverter, FromUTF16ICUCharsetConverter, FromUTF16LastResortCharsetConverter>()>;

// The chains that build a converter into or out of UTF-16, first valid wins;
// with last_resort_allowed the last-resort class counts as success.
bool cs_build_to_utf16(CharsetContext *ctx, ToUtf16Slot &slot, const CharsetDef *source, bool last_resort_allowed);
bool cs_build_from_utf16(CharsetContext *ctx, FromUtf16Slot &slot, const CharsetDef *target, bool last_resort_allowed);

class PivotCharsetConverter final : public CharsetConverterBase {
public:
    PivotCharsetConverter(CharsetContext *ctx, const CharsetDef *t, const CharsetDef *s, bool last_resort_allowed);
    void Reset() override;
    int Convert(ConvertScratch *scratch, uint8_t **out, uint8_t *out_end, const uint8_t **in, const uint8_t *in_end,
                bool final) override;
    bool HasState() const override;
    bool IsIdentity() const override { return false; }
    void Close() override;

private:
    ToUtf16Slot first_;
    FromUtf16Slot second_;
};

class CSConverter {
public:
    CSConverter() = default;
    CSConverter(const CSConverter &) = delete;
    CSConverter &operator=(const CSConverter &) = delete;
    ~CSConverter() { slot_.destroy(); }

    int Init(CharsetContext *ctx, const CharsetDef *target, const CharsetDef *source);
    int Select(const CharsetDef *target, const CharsetDef *source);
    int ConvertBuffer(uint8_t *out, size_t out_size, size_t *out_len, const uint8_t *in, size_t in_size);
    void Close() {
        if (CharsetConverterBase *c = slot_.get()) c->Close();
    }
    CharsetConverterBase *converter() { return slot_.get(); }
    CharsetConverterBase *operator->() { return slot_.get(); }

private:
    CharsetContext *context_ = nullptr;
    ConverterSlot<max_size_of<IdentityCharsetConverter, BytemapCharsetConverter, SBCSToUTF16MapCharsetConverter,
                              UTF8ToUTF16CharsetConverter, UTF16ToUTF8CharsetConverter, ToUTF16ICUCharsetConverter,
                              FromUTF16ICUCharsetConverter, ToUTF16LastResortCharsetConverter,
                              FromUTF16LastResortCharsetConverter, PivotCharsetConverter>()>
        slot_;
};

// UTF-8 helpers for other layers.
size_t utf8_write_code_point(uint8_t *buf, size_t size, uint32_t cp);
// Malformed sequences (lone continuation bytes, overlong forms, surrogates,
// values above U+10FFFF, bad continuation bytes) give U+FFFD for their
// longest valid-looking prefix (at least one byte), never a NUL or another
// character. A sequence longer than the bytes available gives code point 0
// and the count available.
size_t utf8_read_code_point(const CharsetDef *set, const uint8_t *bytes, size_t length, uint32_t *cp);
size_t utf8_code_point_size(uint32_t cp);
