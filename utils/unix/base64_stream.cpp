// Base64 over byte streams. Input is gathered until a group is complete or
// the stream ends, so a source that delivers short reads loses nothing.
#include "utils/unix/base64_stream.h"

#include "utils/config/base64.h"
#include "utils/streams/ut_stream.h"

namespace {

// Reads up to n bytes, continuing after short reads until the input ends.
unsigned read_some(UTIStream *in, uint8_t *dst, unsigned n) {
    unsigned got = 0;
    while (got < n && !in->AtEnd()) {
        unsigned k = ut_read_inline(in, dst + got, n - got);
        if (k == 0) break;
        got += k;
    }
    return got;
}

bool put(UTOStream *out, const void *bytes, unsigned n) {
    if (n == 0) return !out->Failed();
    return ut_write_inline(out, bytes, n) == n && !out->Failed();
}

}  // namespace

bool b64_encode_stream(UTOStream *out, UTIStream *in, int line_length, bool break_lines) {
    if (line_length < 0 || line_length % 4 != 0) return false;
    if (line_length == 0 || line_length > 76) line_length = 76;
    int on_line = 0;
    for (;;) {
        uint8_t group[3];
        unsigned n = read_some(in, group, 3);
        if (n == 0) break;
        char text[4];
        b64_encode_group(text, group, int(n));
        if (!put(out, text, 4)) return false;
        on_line += 4;
        if (break_lines && on_line == line_length) {
            if (!put(out, "\n", 1)) return false;
            on_line = 0;
        }
        if (n < 3) break;
    }
    return true;
}

bool b64_decode_stream(UTOStream *out, UTIStream *in, uint32_t *count) {
    char group[4];
    int have = 0;
    for (;;) {
        uint8_t c;
        if (read_some(in, &c, 1) != 1) return have == 0;
        if (c == '\r' || c == '\n') continue;
        group[have++] = char(c);
        if (have < 4) continue;
        have = 0;
        uint8_t bytes[3];
        int k = b64_decode_group(bytes, group);
        if (k < 0) return false;
        if (!put(out, bytes, unsigned(k))) return false;
        if (count) *count += uint32_t(k);
        if (k < 3) return true;
    }
}
