// Base64 groups and blocks. A group decodes only when all of its significant
// characters are in the alphabet; padding is accepted in the last two places
// only, and a '=' in the third place must be followed by another.
#include "utils/config/base64.h"

namespace {

// Converts between bytes and base64 text, with one table for encoding and range tests for
// decoding. The group functions do the bit work on three bytes or four characters, and the block
// functions walk a whole buffer and call them once per group. The only state is local counters, so
// calls are independent. Callers must size the output buffers beforehand, because no function here
// is told their capacity.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// The bytes are packed from the top of a 24-bit word and cut into four 6-bit indexes. The single
// byte 0x41 gives v = 0x410000, indexes 16 and 16, and so "QQ==".
int b64_encode_group(char *out, const uint8_t *in, int n) {
    if (n < 1 || n > 3) return -1;
    uint32_t v = uint32_t(in[0]) << 16;
    if (n > 1) v |= uint32_t(in[1]) << 8;
    if (n > 2) v |= in[2];
    out[0] = kAlphabet[(v >> 18) & 63];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out[3] = n > 2 ? kAlphabet[v & 63] : '=';
    return 4;
}

int b64_decode_group(uint8_t *out, const char *in) {
    int a = value_of(in[0]), b = value_of(in[1]);
    if (a < 0 || b < 0) return -1;
    if (in[2] == '=') {
        if (in[3] != '=') return -1;
        out[0] = uint8_t(a << 2 | b >> 4);
        return 1;
    }
    int c = value_of(in[2]);
    if (c < 0) return -1;
    if (in[3] == '=') {
        out[0] = uint8_t(a << 2 | b >> 4);
        out[1] = uint8_t((b & 15) << 4 | c >> 2);
        return 2;
    }
    int d = value_of(in[3]);
    if (d < 0) return -1;
    out[0] = uint8_t(a << 2 | b >> 4);
    out[1] = uint8_t((b & 15) << 4 | c >> 2);
    out[2] = uint8_t((c & 3) << 6 | d);
    return 3;
}

size_t b64_encoded_size(size_t n, int line_length) {
    // A feed also follows a last line that is exactly full. For n = 10 and line_length = 8 this is
    // 16 characters plus 2 feeds, 18 in all.
    size_t chars = (n + 2) / 3 * 4;
    if (line_length > 0) chars += chars / size_t(line_length);
    return chars;
}

long b64_encode_block(char *out, const uint8_t *in, size_t n, int line_length) {
    // on_line grows in steps of 4 and is compared for equality, so a length such as 6 would never
    // match.
    if (line_length < 0 || line_length % 4 != 0) return -1;
    long written = 0;
    int on_line = 0;
    for (size_t i = 0; i < n; i += 3) {
        int k = n - i >= 3 ? 3 : int(n - i);
        b64_encode_group(out + written, in + i, k);
        written += 4;
        on_line += 4;
        if (line_length > 0 && on_line == line_length) {
            out[written++] = '\n';
            on_line = 0;
        }
    }
    return written;
}

long b64_decode_block(uint8_t *out, const char *in, size_t length) {
    long written = 0;
    char group[4];
    int have = 0;
    for (size_t i = 0; i < length; ++i) {
        char c = in[i];
        if (c == '\r' || c == '\n') continue;
        // Characters gather here across line breaks, so a group may be split over two lines.
        group[have++] = c;
        if (have == 4) {
            int k = b64_decode_group(out + written, group);
            if (k < 0) return -1;
            written += k;
            have = 0;
        }
    }
    return have == 0 ? written : -1;
}
