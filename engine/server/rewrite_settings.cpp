// The rewrite's process-wide settings and the name joiner.
#include "engine/server/rewrite_settings.h"

#include <string.h>

#include <atomic>

namespace {
// Neither flag publishes other data, so relaxed order is enough; both start false, which leaves
// the quantified rewrite on.
std::atomic<bool> g_kj_mode{false};
std::atomic<bool> g_quantified_off{false};
}  // namespace

void srv_set_kj_mode(bool on) { g_kj_mode.store(on, std::memory_order_relaxed); }
bool srv_kj_mode() { return g_kj_mode.load(std::memory_order_relaxed); }

void srv_set_quantified_rewrite_off(bool off) { g_quantified_off.store(off, std::memory_order_relaxed); }
bool srv_quantified_rewrite_off() { return g_quantified_off.load(std::memory_order_relaxed); }

size_t name_list_join(const srv_NameCell *names, char *dest, size_t size, char separator) {
    if (dest == nullptr || size == 0) return 0;
    size_t used = 0;
    for (const srv_NameCell *n = names; n != nullptr; n = n->next) {
        const char *text = n->text != nullptr ? n->text : "";
        const size_t len = strlen(text);
        // Depends on the length written, not the position: empty or null parts at the front add no
        // separator, while "a", null, "b" joined by '.' gives "a..b".
        const size_t sep = used > 0 ? 1 : 0;
        // The part, its separator and the terminator must all fit.
        if (used + sep + len + 1 > size) break;
        if (sep != 0) dest[used++] = separator;
        memcpy(dest + used, text, len);
        used += len;
    }
    // Room is certain, as used stays below size: "ab" and "cd" need size 6, and size 5 yields just
    // "ab".
    dest[used] = '\0';
    return used;
}
