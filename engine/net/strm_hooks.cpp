// The stream layer's hook table and its message routes.
#include "engine/net/strm_hooks.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "utils/containers/mem_alloc.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_output.h"

namespace {

strm_hook_table g_hooks{};
std::atomic<msg_catalog *> g_catalog{nullptr};

enum Route { kDebug, kConsole };

void deliver(Route route, int32_t target, const char *text) {
    if (route == kDebug) {
        if (g_hooks.debug_print) g_hooks.debug_print(target, text);
    } else if (g_hooks.console_print) {
        g_hooks.console_print(g_hooks.console_target, text);
    } else {
        msg_print(text);
    }
}

// Formats into a 2048-byte buffer, then 4098, 6146, ... until the text and
// its line feed fit, and hands it to the route.
void route_message(Route route, int32_t target, uint32_t id, va_list args) {
    msg_catalog *catalog = g_catalog.load();
    if (!catalog) catalog = msg_server_catalog();
    char local[2048];
    char *buffer = local;
    size_t size = sizeof local;
    for (;;) {
        size_t n = 0;
        if (catalog) {
            va_list copy;
            va_copy(copy, args);
            n = msg_vformat(catalog, id, buffer, size, copy);
            va_end(copy);
        } else {
            buffer[0] = '\0';
        }
        if (n + 2 < size) {
            buffer[n] = '\n';
            buffer[n + 1] = '\0';
            deliver(route, target, buffer);
            break;
        }
        size_t bigger = size + (size == sizeof local ? 2050 : 2048);
        char *grown = static_cast<char *>(mem_try_alloc(uint32_t(bigger)));
        if (!grown) {
            deliver(route, target, buffer);
            break;
        }
        if (buffer != local) mem_free(buffer);
        buffer = grown;
        size = bigger;
    }
    if (buffer != local) mem_free(buffer);
}

}  // namespace

int strm_set_hooks(const strm_hook_table *table) {
    g_hooks = *table;
    bool complete = table->alloc && table->free && table->resize && table->debug_print && table->second_print &&
                    table->debug_on && table->console_print;
    return complete ? 0 : 1;
}

void strm_get_hooks(strm_hook_table *table) { *table = g_hooks; }

void strm_set_message_catalog(msg_catalog *catalog) { g_catalog.store(catalog); }

bool strm_debug_on(int32_t debug_target) { return g_hooks.debug_on && g_hooks.debug_on(debug_target) != 0; }

void strm_msg_conn(int32_t debug_target, uint32_t message_id, ...) {
    va_list args;
    va_start(args, message_id);
    route_message(kDebug, debug_target, message_id, args);
    va_end(args);
}

void strm_debug_text(int32_t debug_target, const char *text) {
    if (strm_debug_on(debug_target)) deliver(kDebug, debug_target, text);
}

void strm_msg_log(uint32_t message_id, ...) {
    va_list args;
    va_start(args, message_id);
    route_message(kConsole, 0, message_id, args);
    va_end(args);
}

void strm_log_printf(const char *format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text - 1, format, args);
    va_end(args);
    if (n < 0) return;
    size_t len = strlen(text);
    if (len == 0 || text[len - 1] != '\n') {
        text[len] = '\n';
        text[len + 1] = '\0';
    }
    deliver(kConsole, 0, text);
}
