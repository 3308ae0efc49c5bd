// HTML character references decoded into a character set. Named references
// come from the generated table of 253 names (data/html_entities.txt).
// Decoding never produces a zero byte, a UTF-16 surrogate or a value beyond
// U+10FFFF: such references are copied as they were read, like every other
// reference that cannot be decoded, so a decoded text stays a valid C string.
#include <string.h>

#include "utils/locale/charset_context.h"
#include "utils/locale/converters.h"
#include "utils/streams/html_url_escape.h"
#include "utils/streams/ut_stream.h"

namespace {

struct HtmlEntity {
    char name[10];  // with its semicolon, NUL-padded
    uint16_t code;
};
#include "html_entities.inc"
static_assert(sizeof(HtmlEntity) == 12, "an entity row is 12 bytes");

int entity_lookup(const uint8_t *text, size_t n) {
    if (n == 0 || n > 10) return -1;
    for (const HtmlEntity &e : kHtmlEntities) {
        if (memcmp(e.name, text, n) == 0 && (n == 10 || e.name[n] == '\0')) return e.code;
    }
    return -1;
}

class EntityDecoder {
public:
    EntityDecoder(CharsetContext *ctx, UTBufferedIStream *in, UTBufferedOStream *out, const CharsetDef *charset)
        : in_(in), out_(out), charset_(charset) {
        latin1_like_ = cs_name_matches(charset, "ISO_8859-1:1987", kSchemeAny) ||
                       cs_name_matches(charset, "windows-1252", kSchemeAny);
        utf8_target_ = charset != nullptr && charset->id == kCharsetIdUtf8;
        converter_.Init(ctx, charset, ctx->utf8());
    }
    ~EntityDecoder() { converter_.Close(); }

    size_t Run() {
        uint8_t b;
        while (Next(&b)) {
            if (b != '&') {
                Put(&b, 1);
                continue;
            }
            uint8_t c;
            if (!Next(&c)) {
                Put("&", 1);
                break;
            }
            if (c == '#')
                Numeric();
            else
                Named(c);
        }
        return written_;
    }

private:
    bool Next(uint8_t *b) {
        if (back_n_ > 0) {
            *b = back_[0];
            memmove(back_, back_ + 1, --back_n_);
            return true;
        }
        return ut_read_inline(in_, b, 1) == 1;
    }
    // Bytes pushed back are read again before the stream, in their order.
    void PushBack(const uint8_t *bytes, size_t n) {
        memmove(back_ + n, back_, back_n_);
        memcpy(back_, bytes, n);
        back_n_ += n;
    }
    void Put(const void *bytes, size_t n) { written_ += ut_write_inline(out_, bytes, unsigned(n)); }

    // The bytes of code point v in the target set; false when it has none.
    bool Encode(uint32_t v, bool substitution_test, uint8_t *out, size_t *n) {
        if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
        if (v < 128 || (v < 256 && latin1_like_)) {
            out[0] = uint8_t(v);
            *n = 1;
            return true;
        }
        uint8_t utf8[4];
        size_t len = utf8_write_code_point(utf8, sizeof utf8, v);
        if (len == 0) return false;
        if (utf8_target_) {
            memcpy(out, utf8, len);
            *n = len;
            return true;
        }
        size_t got = 0;
        int r = converter_.ConvertBuffer(out, 4, &got, utf8, len);
        if (got == 0) return false;
        if (substitution_test) {
            if (r != kConvDone) return false;
            if (charset_ != nullptr && charset_->subst_len > 0 && out[0] == charset_->subst[0] &&
                v != charset_->subst[0])
                return false;
        }
        *n = got;
        return true;
    }

    // After "&#".
    void Numeric() {
        uint8_t raw[40] = {'&', '#'};
        size_t raw_n = 2;
        uint8_t c;
        if (!Next(&c)) {
            Put(raw, raw_n);
            return;
        }
        unsigned base = 10;
        if (c == 'x' || c == 'X') {
            base = 16;
            raw[raw_n++] = c;
            if (!Next(&c)) {
                Put(raw, raw_n);
                return;
            }
        }
        bool have = true;
        unsigned zeros = 0;
        while (have && c == '0') {
            zeros++;
            have = Next(&c);
        }
        if (have && zeros > 0 && c == ';') {
            // "&#00;" reads as the single digit 0.
            static const uint8_t kZero[2] = {'0', ';'};
            PushBack(kZero, 2);
            zeros--;
            have = Next(&c);
        }
        // The skipped zeros belong to the text written back when undecoded;
        // keep at most what fits beside the digits.
        for (unsigned i = 0; i < zeros && raw_n < 24; i++) raw[raw_n++] = '0';
        size_t digits = 0;
        uint64_t value = 0;
        bool decoded = false, ended_by_byte = have;
        while (have) {
            int d = hex_digit_value(c);
            if (d < 0 || unsigned(d) >= base) {
                if (c == ';' && digits > 0) {
                    ended_by_byte = false;
                    decoded = Emit(value);
                    if (!decoded) ended_by_byte = true;  // the semicolon is copied after the text
                }
                break;
            }
            raw[raw_n++] = c;
            digits++;
            value = value * base + unsigned(d);
            if (base == 10 && digits == 11) {
                ended_by_byte = false;
                decoded = Emit(value);
                break;
            }
            if (base == 16 && digits == 9) {
                ended_by_byte = false;
                break;
            }
            have = Next(&c);
            ended_by_byte = have;
        }
        if (decoded) return;
        Put(raw, raw_n);
        if (ended_by_byte) {
            if (c == '&')
                PushBack(&c, 1);
            else
                Put(&c, 1);
        }
    }

    bool Emit(uint64_t value) {
        uint8_t bytes[4];
        size_t n = 0;
        if (value > 0x10FFFF || !Encode(uint32_t(value), true, bytes, &n)) return false;
        Put(bytes, n);
        return true;
    }

    // After "&" and its first byte.
    void Named(uint8_t first) {
        uint8_t name[9];
        size_t n = 0;
        name[n++] = first;
        uint8_t c = first;
        while (c != ';' && n < sizeof name && Next(&c)) name[n++] = c;
        int code = entity_lookup(name, n);
        uint8_t bytes[4];
        size_t len = 0;
        if (code > 0 && Encode(uint32_t(code), false, bytes, &len)) {
            Put(bytes, len);
            return;
        }
        Put("&", 1);
        PushBack(name, n);
    }

    UTBufferedIStream *in_;
    UTBufferedOStream *out_;
    const CharsetDef *charset_;
    CSConverter converter_;
    bool latin1_like_ = false;
    bool utf8_target_ = false;
    uint8_t back_[16];
    size_t back_n_ = 0;
    size_t written_ = 0;
};

}  // namespace

size_t CharsetContext::DecodeEntities(UTBufferedIStream *in, UTBufferedOStream *out, const CharsetDef *charset) {
    EntityDecoder decoder(this, in, out, charset);
    return decoder.Run();
}
