// Text helpers of the configuration texts: size numbers, numbered messages
// with their built-in texts, copies and wiping of secrets.
#include "utils/config/cfg_text.h"
#include "utils/config/cfg_fixed.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_format.h"

#include <atomic>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Reads bounded numbers, builds message texts and copies or wipes strings for the configuration
// code. A message lookup goes from the catalog passed in, or the shared one when that is null, to
// the built-in list and last to the bare number. The shared catalog pointer is the only state kept
// here; it is borrowed and never freed.
bool cfg_parse_size(const char *text, bool units, uint32_t *value) {
    if (!text) return false;
    const char *p = text;
    while (cfg_is_space(*p)) ++p;
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    bool any = false;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        for (;; ++p) {
            int d;
            if (*p >= '0' && *p <= '9')
                d = *p - '0';
            else if (*p >= 'a' && *p <= 'f')
                d = *p - 'a' + 10;
            else if (*p >= 'A' && *p <= 'F')
                d = *p - 'A' + 10;
            else
                break;
            v = v * 16 + d;
            any = true;
            // Checking after each digit keeps v small enough that the next multiplication cannot
            // overflow 64 bits.
            if (v > 0xFFFFFFFFull) return false;
        }
    } else {
        for (; *p >= '0' && *p <= '9'; ++p) {
            v = v * 10 + (*p - '0');
            any = true;
            if (v > 0xFFFFFFFFull) return false;
        }
    }
    // Refuses a bare 0x with no digit after it.
    if (!any) return false;
    if (units && *p) {
        uint64_t mult = 0;
        switch (*p) {
        case 'k':
        case 'K':
            mult = 1024;
            break;
        case 'm':
        case 'M':
            mult = 1024 * 1024;
            break;
        case 'g':
        case 'G':
            mult = 1024ull * 1024 * 1024;
            break;
        default:
            break;
        }
        if (mult) {
            v *= mult;
            ++p;
            // With units, 3g gives 3221225472 and passes, while 4g gives 4294967296, one past the
            // limit, and is refused.
            if (v > 0xFFFFFFFFull) return false;
        }
    }
    while (cfg_is_space(*p)) ++p;
    if (*p) return false;
    *value = (uint32_t)v;
    return true;
}

const char *cfg_msg_text(unsigned id) {
    for (const cfg_builtin_message *m = cfg_builtin_messages; m->text; ++m)
        if (m->id == id) return m->text;
    return nullptr;
}

namespace {
// Atomic, so a message formatted on one thread can load the pointer while another thread stores
// it.
std::atomic<msg_catalog *> g_catalog{nullptr};
}

void cfg_msg_set_catalog(msg_catalog *catalog) { g_catalog.store(catalog); }

void cfg_msg_format_in(msg_catalog *catalog, unsigned id, char *buffer, size_t size, const char *arg) {
    if (!buffer || size == 0) return;
    buffer[0] = 0;
    if (!arg) arg = "";
    if (!catalog) catalog = g_catalog.load();
    // The message file's text when there is one, else the built-in text.
    if (catalog && msg_format(catalog, id, buffer, size, arg) > 0) return;
    if (const char *t = cfg_msg_text(id)) {
        msg_format_text(buffer, size, t, arg);
        return;
    }
    char number[40];
    // An id unknown to both sources still shows as its number followed by the argument.
    msg_format_text(buffer, size, "%1 %2", txt_from_uint32(id, number, 10), arg);
}

void cfg_msg_format(unsigned id, char *buffer, size_t size, const char *arg) {
    cfg_msg_format_in(nullptr, id, buffer, size, arg);
}

char *cfg_strdup(const char *text) { return text ? strdup(text) : nullptr; }

char *cfg_strndup(const char *text, size_t n) {
    char *r = static_cast<char *>(malloc(n + 1));
    if (!r) return nullptr;
    // Copies n bytes without looking for a terminator, so text must hold at least that many.
    memcpy(r, text, n);
    r[n] = 0;
    return r;
}

// Stops at the first zero byte, so bytes behind an earlier terminator stay as they are.
void cfg_wipe(char *text) {
    if (!text) return;
    volatile char *p = text;
    while (*p) *p++ = 0;
}

void cfg_copy_cut(char *dst, size_t size, const char *src) {
    if (!dst || size == 0) return;
    size_t n = src ? strlen(src) : 0;
    if (n >= size) n = size - 1;
    if (n) memcpy(dst, src, n);
    dst[n] = 0;
}
