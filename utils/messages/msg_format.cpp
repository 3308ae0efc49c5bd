// Message formatting: pattern parsing, argument collection and substitution.
// A pattern is parsed once per call into at most nine placeholder records;
// arguments are then taken in placeholder-number order (not text order), and
// the pattern is copied with each recorded placeholder replaced by its value.
// A value is copied byte for byte: a '%' inside an argument is never altered.
#include "utils/messages/msg_format.h"

#include <string.h>

namespace {

const char kUnknown[] = "???";

struct Suffix {
    const char *text;
    int type;
};

// Looked up in this order; the first suffix the pattern continues with wins.
const Suffix kSuffixes[] = {
    {"", MSG_ARG_TEXT},     {"!s!", MSG_ARG_S},   {"!d!", MSG_ARG_D},   {"!c!", MSG_ARG_C},
    {"!u!", MSG_ARG_U},     {"!ld!", MSG_ARG_LD}, {"!lu!", MSG_ARG_LU}, {"!lld!", MSG_ARG_LLD},
    {"!llu!", MSG_ARG_LLU}, {"!4x!", MSG_ARG_X4}, {"!8x!", MSG_ARG_X8}, {"!at!", MSG_ARG_AT},
};

bool is_text_type(int type) { return type == MSG_ARG_TEXT || type == MSG_ARG_S || type == MSG_ARG_AT; }

size_t suffix_length(int type) {
    for (const Suffix &s : kSuffixes)
        if (s.type == type) return strlen(s.text);
    return 0;
}

struct Placeholder {
    long pos = -1;  // offset of its '%' in the pattern
    int type = MSG_ARG_GAP;
    uint32_t word[2] = {0, 0};
    const char *text = nullptr;
    bool as_text = false;  // array forms: the text prints whatever the type
};

struct Parsed {
    Placeholder p[10];  // index 1..9
    int count = 0;      // highest placeholder number present
};

void parse(const char *pattern, Parsed &out) {
    for (long i = 0; pattern[i]; ++i) {
        if (pattern[i] != '%' || pattern[i + 1] < '1' || pattern[i + 1] > '9') continue;
        int n = pattern[i + 1] - '0';
        const char *after = pattern + i + 2;
        int type = MSG_ARG_TEXT;
        for (const Suffix &s : kSuffixes) {
            if (!*s.text) continue;
            if (strncmp(after, s.text, strlen(s.text)) == 0) {
                type = s.type;
                break;
            }
        }
        out.p[n].pos = i;
        out.p[n].type = type;
        if (n > out.count) out.count = n;
    }
}

// Output bounded to size - 1 bytes.
struct Out {
    char *buf;
    size_t size;
    size_t len = 0;
    bool full() const { return len + 1 >= size; }
    void put(char c) {
        if (!full()) buf[len++] = c;
    }
    void put(const char *s) {
        while (*s && !full()) buf[len++] = *s++;
    }
};

char *u64_text(uint64_t v, char *end) {
    *--end = '\0';
    do {
        *--end = char('0' + v % 10);
        v /= 10;
    } while (v);
    return end;
}

void hex_digits(uint32_t v, int digits, char *out) {
    static const char hex[] = "0123456789abcdef";
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = hex[v & 15];
        v >>= 4;
    }
    out[digits] = '\0';
}

void value_text(const Placeholder &p, Out &out) {
    char tmp[40];
    if (p.as_text) {
        out.put(p.text);
        return;
    }
    switch (p.type) {
    case MSG_ARG_TEXT:
    case MSG_ARG_S:
    case MSG_ARG_AT:
        if (p.text) out.put(p.text);
        return;
    case MSG_ARG_D:
    case MSG_ARG_LD:
        out.put(txt_from_int32(int32_t(p.word[0]), tmp, 10));
        return;
    case MSG_ARG_U:
    case MSG_ARG_LU:
        out.put(txt_from_uint32(p.word[0], tmp, 10));
        return;
    case MSG_ARG_C:
        if (p.word[0] & 0xFF) out.put(char(p.word[0] & 0xFF));
        return;
    case MSG_ARG_LLD:
    case MSG_ARG_LLU: {
        uint64_t v = uint64_t(p.word[1]) << 32 | p.word[0];
        bool neg = p.type == MSG_ARG_LLD && int64_t(v) < 0;
        if (neg) {
            out.put('-');
            v = 0 - v;
        }
        out.put(u64_text(v, tmp + sizeof tmp));
        return;
    }
    case MSG_ARG_X4:
        hex_digits(p.word[0] & 0xFFFF, 4, tmp);
        out.put(tmp);
        return;
    case MSG_ARG_X8:
        hex_digits(p.word[0], 8, tmp);
        out.put(tmp);
        return;
    default:
        return;
    }
}

size_t substitute(char *buffer, size_t size, const char *pattern, const Parsed &parsed) {
    if (size == 0) return 0;
    Out out{buffer, size};
    for (long i = 0; pattern[i] && !out.full();) {
        char c = pattern[i];
        if (c != '%') {
            out.put(c);
            ++i;
            continue;
        }
        char d = pattern[i + 1];
        if (d >= '1' && d <= '9') {
            const Placeholder &p = parsed.p[d - '0'];
            if (p.pos == i && p.type != MSG_ARG_GAP) {
                value_text(p, out);
                i += 2 + long(suffix_length(p.type));
                continue;
            }
        }
        out.put('%');
        i += d == '%' ? 2 : 1;
    }
    buffer[out.len] = '\0';
    return out.len;
}

// Fills the records of the array forms: placeholder n takes element n-1
// (printed as text whatever its type) until the first null element.
void take_texts(Parsed &parsed, const char *const *texts) {
    bool ended = texts == nullptr;
    for (int n = 1; n <= parsed.count; ++n) {
        const char *t = ended ? nullptr : texts[n - 1];
        if (!t) ended = true;
        Placeholder &p = parsed.p[n];
        if (p.type == MSG_ARG_GAP) continue;
        p.as_text = true;
        p.text = t ? t : kUnknown;
    }
}

// Parses the pattern; a null pattern leaves an empty result and answers false.
bool parse_or_clear(char *buffer, size_t size, const char *pattern, Parsed &parsed) {
    if (!pattern) {
        if (size) buffer[0] = '\0';
        return false;
    }
    parse(pattern, parsed);
    return true;
}

}  // namespace

size_t msg_vformat_text(char *buffer, size_t size, const char *pattern, va_list args) {
    Parsed parsed;
    if (!parse_or_clear(buffer, size, pattern, parsed)) return 0;
    for (int n = 1; n <= parsed.count; ++n) {
        Placeholder &p = parsed.p[n];
        if (is_text_type(p.type)) {
            const char *t = va_arg(args, const char *);
            p.text = t ? t : kUnknown;
        } else if (p.type == MSG_ARG_LLD || p.type == MSG_ARG_LLU) {
            p.word[0] = va_arg(args, uint32_t);
            p.word[1] = va_arg(args, uint32_t);
        } else {
            p.word[0] = va_arg(args, uint32_t);
        }
    }
    return substitute(buffer, size, pattern, parsed);
}

size_t msg_format_text(char *buffer, size_t size, const char *pattern, ...) {
    va_list ap;
    va_start(ap, pattern);
    size_t n = msg_vformat_text(buffer, size, pattern, ap);
    va_end(ap);
    return n;
}

size_t msg_format_text_argv(char *buffer, size_t size, const char *pattern, const char *const *texts) {
    Parsed parsed;
    if (!parse_or_clear(buffer, size, pattern, parsed)) return 0;
    take_texts(parsed, texts);
    return substitute(buffer, size, pattern, parsed);
}

size_t msg_format_text_strings(char *buffer, size_t size, const char *pattern, const char *block, size_t block_length) {
    const char *texts[11] = {};
    size_t at = 0;
    for (int k = 0; block && k < 10 && at < block_length; ++k) {
        const void *nul = memchr(block + at, '\0', block_length - at);
        if (!nul) break;  // an unterminated tail is not a text
        texts[k] = block + at;
        at = size_t(static_cast<const char *>(nul) - block) + 1;
    }
    return msg_format_text_argv(buffer, size, pattern, texts);
}

char *txt_from_uint32(uint32_t value, char *buffer, int base) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    if (base < 2 || base > 36) {
        buffer[0] = '\0';
        return buffer;
    }
    char tmp[33];
    int n = 0;
    do {
        tmp[n++] = digits[value % uint32_t(base)];
        value /= uint32_t(base);
    } while (value);
    for (int i = 0; i < n; ++i) buffer[i] = tmp[n - 1 - i];
    buffer[n] = '\0';
    return buffer;
}

char *txt_from_int32(int32_t value, char *buffer, int base) {
    // A bad base gives the empty text through the unsigned form.
    if (base == 10 && value < 0) {
        buffer[0] = '-';
        txt_from_uint32(0u - uint32_t(value), buffer + 1, 10);
        return buffer;
    }
    return txt_from_uint32(uint32_t(value), buffer, base);
}
