// Bounded copy, append and format, and the size parser. All bounds are
// checked before a byte is written; a cut text is cut on a byte boundary
// (callers that need whole characters cut again themselves).
#include "utils/streams/txt_buffer.h"

#include <stdio.h>
#include <string.h>

size_t txt_bounded_length(const char *p, size_t n) {
    const void *nul = memchr(p, 0, n);
    return nul ? static_cast<size_t>(static_cast<const char *>(nul) - p) : n;
}

namespace {

// The common copy step. Fills end and left as the header describes.
int copy_into(char *dst, size_t size, const char *src, size_t srclen, char **end, size_t *left) {
    if (size == 0) {
        if (left) *left = 0;
        if (end) *end = dst;
        return 0;
    }
    size_t n = txt_bounded_length(src, srclen);
    int fit = 1;
    if (n > size - 1) {
        n = size - 1;
        fit = 0;
    }
    memmove(dst, src, n);
    dst[n] = '\0';
    size_t room = size - n;  // includes the terminator's byte
    if (room == 1) room = 0;
    if (left) *left = room;
    if (end) *end = dst + size - room;
    return fit;
}

}  // namespace

int txt_copy_n(char *dst, size_t size, const char *src, size_t srclen, char **end, size_t *left) {
    if (!src) return 0;
    return copy_into(dst, size, src, srclen, end, left);
}

int txt_copy(char *dst, size_t size, const char *src, char **end, size_t *left) {
    if (!src) return 0;
    return copy_into(dst, size, src, strlen(src), end, left);
}

int txt_append_n(char *buf, size_t size, const char *src, size_t srclen, char **end, size_t *left) {
    if (!src) return 0;
    size_t used = size ? txt_bounded_length(buf, size) : 0;
    if (used >= size) {
        // No terminator within the buffer: there is no room to append into.
        if (left) *left = 0;
        if (end) *end = buf + size;
        return 0;
    }
    return copy_into(buf + used, size - used, src, srclen, end, left);
}

int txt_append(char *buf, size_t size, const char *src, char **end, size_t *left) {
    if (!src) return 0;
    return txt_append_n(buf, size, src, strlen(src), end, left);
}

int txt_vformat(char *buf, size_t size, const char *format, va_list args) {
    if (size == 0) return -1;
    int n = vsnprintf(buf, size, format, args);
    buf[size - 1] = '\0';
    if (n < 0) {
        buf[0] = '\0';
        return -1;
    }
    return static_cast<size_t>(n) < size ? n : -1;
}

int txt_format(char *buf, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int n = txt_vformat(buf, size, format, args);
    va_end(args);
    return n;
}

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int txt_parse_size(const char *text, uint64_t *value, uint64_t total, int units_allowed, int strict,
                   const char **stop) {
    uint64_t v = 0;
    *value = 0;
    if (!text) return 1;
    const char *p = text;
    while (is_space(*p)) ++p;
    bool hex = false;
    if (p[0] == '0' && p[1] == 'x') {
        hex = true;
        p += 2;
    }
    int result = 1;
    for (; *p; ++p) {
        char c = *p;
        if (units_allowed) {
            int shift = 0;
            if (c == 'k' || c == 'K')
                shift = 10;
            else if (c == 'm' || c == 'M')
                shift = 20;
            else if (c == 'g' || c == 'G')
                shift = 30;
            if (shift) {
                // A value whose top bits would be shifted out is refused rather
                // than wrapped into a small size.
                if (v >> (64 - shift)) {
                    result = 0;
                    break;
                }
                v <<= shift;
                ++p;
                break;
            }
        }
        if (total != 0 && (c == 'p' || c == 'P' || c == '%')) {
            if (v > 100) {
                result = 0;
                break;
            }
            // total * v / 100 without a 64-bit overflow of the product.
            v = (total / 100) * v + (total % 100) * v / 100;
            ++p;
            break;
        }
        if (hex) {
            int d = hex_digit(c);
            if (d >= 0) {
                if (v >> 60) {
                    result = 0;
                    break;
                }
                v = (v << 4) | static_cast<uint64_t>(d);
                continue;
            }
        } else if (c >= '0' && c <= '9') {
            uint64_t d = static_cast<uint64_t>(c - '0');
            if (v > (UINT64_MAX - d) / 10) {
                result = 0;
                break;
            }
            v = v * 10 + d;
            continue;
        }
        result = strict ? 0 : 1;
        break;
    }
    *value = v;
    if (stop) *stop = p;
    return result;
}
