// Byte tables of HTML and URL escaping and the three stream loops.
#include "utils/streams/html_url_escape.h"

#include <string.h>

#include "utils/streams/ut_stream.h"

namespace {

const char kHex[] = "0123456789ABCDEF";

// Bytes from 0x21 to 0x7E that URL encoding still escapes.
bool url_reserved(uint8_t b) { return strchr("\"#%&+,;<>[\\]^`{|}", b) != nullptr && b != 0; }

bool next_byte(UTBufferedIStream *in, uint8_t *b) { return ut_read_inline(in, b, 1) == 1; }

size_t put(UTBufferedOStream *out, const char *text, size_t n) { return ut_write_inline(out, text, unsigned(n)); }

}  // namespace

// Zero is a valid digit value, so callers must test for a negative result, not for zero.
int hex_digit_value(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The result is not NUL-terminated; callers must use the returned length. Bytes from 0x20 up
// without a named form, including those above 0x7F, pass unchanged, so multibyte characters stay
// intact.
size_t html_escape_byte(uint8_t b, char *out) {
    const char *named = nullptr;
    switch (b) {
    case '"':
        named = "&quot;";
        break;
    case '&':
        named = "&amp;";
        break;
    case '\'':
        named = "&#39;";
        break;
    case '<':
        named = "&lt;";
        break;
    case '>':
        named = "&gt;";
        break;
    default:
        break;
    }
    if (named != nullptr) {
        size_t n = strlen(named);
        memcpy(out, named, n);
        return n;
    }
    // Control bytes take a fixed two-digit form: 0x0A gives "&#x0A;", 6 bytes, as long as the
    // longest named form, "&quot;".
    if (b < 0x20) {
        out[0] = '&';
        out[1] = '#';
        out[2] = 'x';
        out[3] = kHex[b >> 4];
        out[4] = kHex[b & 15];
        out[5] = ';';
        return 6;
    }
    out[0] = char(b);
    return 1;
}

size_t url_encode_byte(uint8_t b, char *out) {
    // A space becomes "%20", not '+', and a literal '+' becomes "%2B", so url_decode_stream
    // restores both. Bytes from 0x7F up are escaped, while '/', ':', '?' and '=' pass as they are.
    if (b > 0x20 && b < 0x7F && !url_reserved(b)) {
        out[0] = char(b);
        return 1;
    }
    out[0] = '%';
    out[1] = kHex[b >> 4];
    out[2] = kHex[b & 15];
    return 3;
}

namespace {

// Writes the escaped form of every byte of in; answers the bytes written.
size_t escape_all(UTBufferedIStream *in, UTBufferedOStream *out, size_t (*escape)(uint8_t, char *)) {
    size_t total = 0;
    uint8_t b;
    // Holds the longest escape of either function, 6 bytes.
    char buf[8];
    while (next_byte(in, &b)) total += put(out, buf, escape(b, buf));
    return total;
}

}  // namespace

size_t html_escape_stream(UTBufferedIStream *in, UTBufferedOStream *out) {
    return escape_all(in, out, html_escape_byte);
}

size_t url_encode_stream(UTBufferedIStream *in, UTBufferedOStream *out) { return escape_all(in, out, url_encode_byte); }

size_t url_decode_stream(UTBufferedIStream *in, UTBufferedOStream *out) {
    // Bytes of a refused escape are read again: only its percent sign stays
    // text, so "%%41" still decodes its "%41".
    uint8_t again[2] = {0, 0};
    int again_n = 0;
    auto read = [&](uint8_t *b) {
        if (again_n > 0) {
            *b = again[0];
            again[0] = again[1];
            again_n--;
            return true;
        }
        return next_byte(in, b);
    };
    size_t total = 0;
    uint8_t b;
    while (read(&b)) {
        // This applies only to a raw '+'. A decoded "%2B" is written directly further down and
        // stays a plus sign.
        if (b == '+') b = ' ';
        if (b != '%') {
            total += put(out, reinterpret_cast<const char *>(&b), 1);
            continue;
        }
        uint8_t d[2];
        if (!read(&d[0]) || !read(&d[1])) break;
        int hi = hex_digit_value(d[0]), lo = hex_digit_value(d[1]);
        // The OR is zero only when both digits are zero, so "%00" stays text while "%0A" (0 and
        // 10) decodes.
        if (hi < 0 || lo < 0 || (hi | lo) == 0) {
            total += put(out, "%", 1);
            // Nothing pending is overwritten: the percent sign and the two reads after it have
            // already used up the at most two bytes held here.
            again[0] = d[0];
            again[1] = d[1];
            again_n = 2;
            continue;
        }
        // For example, "%7e" gives 7 * 16 + 14 = 126, the byte '~'.
        char c = char(hi * 16 + lo);
        total += put(out, &c, 1);
    }
    return total;
}
