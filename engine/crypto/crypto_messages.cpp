// Placeholder substitution for numbered messages (see crypto_messages.h).
#include "engine/crypto/crypto_messages.h"

#include <cstdio>
#include <cstring>

#include "utils/messages/msg_catalog.h"

namespace {

// Expands numbered placeholders of a message text into a fixed buffer. The formatter asks the
// source for the text, walks it once and sends literal characters and converted arguments through
// one bounded writer, which cuts excess output and keeps the buffer terminated. The catalog source
// returns a buffer that its next call on the same thread overwrites, so a text must be used up
// before another is fetched.
struct Out {
    char *buf;
    size_t size, len = 0;
    void put(const char *s, size_t n) {
        if (size == 0) return;
        size_t room = size - 1 - len;
        if (n > room) n = room;
        std::memcpy(buf + len, s, n);
        len += n;
        buf[len] = '\0';
    }
};

}  // namespace

void crypto_format_message(const CryptoMessageSource *src, int id, const CryptoMessageArg *args, int nargs, char *buf,
                           size_t size) {
    if (!buf || size == 0) return;
    buf[0] = '\0';
    Out out{buf, size};
    const char *t = src ? src->message_text(id) : nullptr;
    if (!t) {
        char tmp[32];
        int n = std::snprintf(tmp, sizeof tmp, "message %d", id);
        out.put(tmp, size_t(n));
        return;
    }
    while (*t) {
        if (t[0] == '%' && t[1] == '%') {
            out.put("%", 1);
            t += 2;
            continue;
        }
        // The tests run left to right and stop at the terminator, so a cut-off placeholder is
        // never read past its end.
        if (t[0] == '%' && t[1] >= '1' && t[1] <= '9' && t[2] == '!' && t[3] && t[4] == '!') {
            int i = t[1] - '1';
            char kind = t[3];
            // A placeholder beyond nargs prints as empty text or 0.
            const CryptoMessageArg *a = i < nargs ? &args[i] : nullptr;
            char tmp[32];
            int n = 0;
            if (kind == 's') {
                const char *s = a && a->text ? a->text : "";
                out.put(s, std::strlen(s));
            } else {
                long v = a ? a->number : 0;
                if (kind == 'u')
                    n = std::snprintf(tmp, sizeof tmp, "%lu", static_cast<unsigned long>(v));
                else if (kind == 'x')
                    n = std::snprintf(tmp, sizeof tmp, "%lx", static_cast<unsigned long>(v));
                else
                    n = std::snprintf(tmp, sizeof tmp, "%ld", v);
                out.put(tmp, size_t(n));
            }
            // A placeholder such as %2!s! is five characters long; its digit 2 selects args[1].
            t += 5;
            continue;
        }
        // Anything else, including a lone percent sign, is copied as it stands.
        out.put(t, 1);
        ++t;
    }
}

const char *CatalogMessageSource::message_text(int id) const {
    thread_local char text[1024];
    if (!catalog_ || id <= 0) return nullptr;
    size_t n = msg_get_text(catalog_, uint32_t(id), text, sizeof text);
    // An empty result counts as unknown, so the formatter prints the id instead.
    return n ? text : nullptr;
}
