// The stream layer's hook table and its message routes.
#include "engine/net/strm_hooks.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <strings.h>

#include <atomic>
#include <mutex>

#include "engine/net/strm_env.h"
#include "engine/net/strm_notifier.h"
#include "engine/net/strm_port.h"
#include "engine/net/strm_registry.h"
#include "utils/config/cfg_params.h"
#include "utils/config/cs_list.h"
#include "utils/containers/mem_alloc.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_output.h"

namespace {

// Carries text from the links to whichever output the engine installed, and starts the links named
// in a list. Numbered messages pass through route_message, which formats them for deliver;
// ready-made text goes to deliver directly, and a port's sink sends to its notifier instead. A
// link list is parsed and checked as a whole before its entries are started in order under one
// mutex. The hook table is copied in, while the catalogue and the engine services are kept as
// pointers and must outlive their use.
strm_hook_table g_hooks{};
std::atomic<msg_catalog *> g_catalog{nullptr};

enum Route { kDebug, kSecond, kConsole };

std::mutex g_start_mutex;  // serialises starting ports

enum : uint32_t {
    MSG_LIST_MEMORY = 7941,
    MSG_LIST_BRACKET = 7945,
    MSG_LINK_UNKNOWN = 7760,
    MSG_LIST_BAD = 6322,
    MSG_NO_TLS_ECC = 9501,
    MSG_NO_TLS_RSA = 10728,
    MSG_TLS_LINK_NEEDED = 9577,
};

// Debug and second-route text is dropped when its hook is missing, but console text falls back to
// msg_print. The console route ignores target and uses the table's own console_target, which is
// why its callers pass 0.
void deliver(Route route, int32_t target, const char *text) {
    if (route == kDebug) {
        if (g_hooks.debug_print) g_hooks.debug_print(target, text);
    } else if (route == kSecond) {
        if (g_hooks.second_print) g_hooks.second_print(target, text);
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
            // Formatting uses up a va_list, so each attempt works on a copy and args stays usable
            // for the next, larger buffer.
            va_list copy;
            va_copy(copy, args);
            n = msg_vformat(catalog, id, buffer, size, copy);
            va_end(copy);
        } else {
            buffer[0] = '\0';
        }
        // The line feed and terminator need room too: in the first buffer a length of 2045 passes
        // (2047 < 2048), while 2046 leads to a larger one.
        if (n + 2 < size) {
            buffer[n] = '\n';
            buffer[n + 1] = '\0';
            deliver(route, target, buffer);
            break;
        }
        size_t bigger = size + (size == sizeof local ? 2050 : 2048);
        char *grown = static_cast<char *>(mem_try_alloc(uint32_t(bigger)));
        if (!grown) {
            // When memory runs out, what the last attempt left in the buffer still goes out,
            // without an added line feed.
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

// The table is stored before it is checked, so a result of 1 leaves the incomplete table in force.
// Code here therefore tests each hook pointer before calling it.
int strm_set_hooks(const strm_hook_table *table) {
    g_hooks = *table;
    bool complete = table->alloc && table->free && table->resize && table->debug_print && table->second_print &&
                    table->debug_on && table->console_print;
    return complete ? 0 : 1;
}

void strm_get_hooks(strm_hook_table *table) { *table = g_hooks; }

void strm_set_message_catalog(msg_catalog *catalog) { g_catalog.store(catalog); }

bool strm_debug_on(int32_t debug_target) { return g_hooks.debug_on && g_hooks.debug_on(debug_target) != 0; }

// Does not ask strm_debug_on: the text reaches the debug hook whatever the setting, so a caller
// that wants it conditional must test first.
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
    // One byte is held back: at most 2046 characters are written, leaving index 2046 for the line
    // feed and 2047 for the terminator. Longer text is cut.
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

void strm_msg_error(int32_t target, uint32_t message_id, ...) {
    va_list args;
    va_start(args, message_id);
    route_message(kSecond, target, message_id, args);
    va_end(args);
}

// ---- link names ----

int strm_link_type_parse(const char *name) {
    if (!name) return 9;
    if (strcasecmp(name, "ALL") == 0) return 0;
    if (strcasecmp(name, "NONE") == 0) return 1;
    if (strcasecmp(name, "SharedMemory") == 0 || strcasecmp(name, "ShMem") == 0) return 2;
    if (strcasecmp(name, "TCPIP") == 0 || strcasecmp(name, "TCP") == 0) return 6;
    return 9;
}

const char *strm_link_type_name(int link_type) {
    if (link_type == 2) return "SharedMemory";
    if (link_type == 6) return "TCPIP";
    return nullptr;
}

char *strm_text_copy(const char *text) {
    if (!text) return nullptr;
    size_t n = strlen(text) + 1;
    char *copy = static_cast<char *>(mem_try_alloc(uint32_t(n)));
    if (copy) memcpy(copy, text, n);
    return copy;
}

// ---- the message sink ----

void c_strm_msg_sink::text(int32_t, const char *t) {
    if (target_) target_->message(t);
}

namespace {
// Formats into at most 255 characters, appends a line feed and sends it.
void sink_send(c_strm_msg_sink *sink, int32_t level, uint32_t message_id, va_list args) {
    msg_catalog *catalog = g_catalog.load();
    if (!catalog) catalog = msg_server_catalog();
    char buffer[257];
    // With n capped at 255, the line feed lands at index 255 at the latest and the terminator at
    // 256, the last byte. Longer messages are cut, not retried as in route_message.
    size_t n = catalog ? msg_vformat(catalog, message_id, buffer, 256, args) : 0;
    if (n > 255) n = 255;
    buffer[n] = '\n';
    buffer[n + 1] = '\0';
    sink->text(level, buffer);
}
}  // namespace

void c_strm_msg_sink::message(int32_t level, uint32_t message_id, ...) {
    va_list args;
    va_start(args, message_id);
    sink_send(this, level, message_id, args);
    va_end(args);
}

void c_strm_msg_sink::message_debug(int32_t level, uint32_t message_id, ...) {
    if (!strm_debug_on(level)) return;
    va_list args;
    va_start(args, message_id);
    sink_send(this, level, message_id, args);
    va_end(args);
}

void c_strm_msg_sink::text_debug(int32_t level, const char *t) {
    if (strm_debug_on(level)) text(level, t);
}

// ---- link lists ----

namespace {

// An id of 0 marks a text without a catalogue number; it is copied through "%s" so that percent
// signs in it are not read as formats.
void format_into(char *error_text, uint32_t id, const char *fallback, const char *argument = "") {
    if (!error_text) return;
    if (id == 0) {
        snprintf(error_text, 256, "%s", fallback);
        return;
    }
    msg_format_server(error_text, 256, id, fallback, argument);
}

// Parses and checks a list: 1 valid.
int parse_list(const char *list, a_cs_list_element_list *out, char *error_text) {
    // Syntax comes first, then each name is tried with strm_link_type_parse; the first unknown one
    // ends the check and is named in the message.
    int rc = cs_list_parse(list, out);
    if (rc != 0) {
        if (rc == 1)
            format_into(error_text, MSG_LIST_MEMORY, "Out of memory while reading the link list", "");
        else if (rc == 6)
            format_into(error_text, MSG_LIST_BRACKET, "A bracket group is not closed: '%1!s!'", list);
        else
            format_into(error_text, 0, "The link list cannot be read");
        return 0;
    }
    a_cs_list_element_iter it(*out);
    while (a_cs_list_element *e = it.next()) {
        if (strm_link_type_parse(e->name) == 9) {
            format_into(error_text, MSG_LINK_UNKNOWN, "Unknown link '%1!s!'", e->name);
            return 0;
        }
    }
    return 1;
}

}  // namespace

int strm_check_link_list(const char *list, char *error_text) {
    a_cs_list_element_list parsed;
    return parse_list(list, &parsed, error_text);
}

// The first link that fails to start ends the walk with 0. Links started before it are left
// running.
int strm_start_links(const char *list, c_strm_env *env, const char *server_name, int *started, char *error_text,
                     int32_t debug_target) {
    if (started) *started = 0;
    bool required = env->encryption_required();
    a_cs_list_element_list parsed;
    if (!parse_list(list, &parsed, nullptr)) {
        format_into(error_text, MSG_LIST_BAD, "The link list is not valid");
        return 0;
    }
    // An empty list is a success, returned before the final check that asks for a TLS link.
    if (parsed.count == 0) return 1;
    env->registry->set_server_name(server_name);
    uint16_t before = env->links_started;
    a_cs_list_element_iter it(parsed);
    while (a_cs_list_element *e = it.next()) {
        int kind = strm_link_type_parse(e->name);
        // Links named before NONE stay started: "TCPIP,NONE,SharedMemory" starts TCPIP alone.
        if (kind == 1) return 1;  // NONE: the rest is ignored
        if (kind == 0) {
            // strm_start_tcpip_default takes no lock itself, so it is taken here. Entries after
            // ALL are not looked at.
            std::lock_guard<std::mutex> g(g_start_mutex);
            return strm_start_tcpip_default(env, server_name, started, error_text, debug_target);
        }
        // Held from the has_port check through start_link, so two threads cannot both find a kind
        // missing and start it; released again after each entry.
        std::lock_guard<std::mutex> g(g_start_mutex);
        if (env->registry->has_port(kind)) continue;
        const char *name = strm_link_type_name(kind);
        if (required && !strm_kind_is_tcpip(kind)) {
            // A masked value of exactly 0x08 or 0x10 chooses MSG_NO_TLS_RSA; others, such as 0x18
            // or 0x04, choose MSG_NO_TLS_ECC. The link is skipped, which is not yet a failure.
            uint32_t mask = env->allowed_encryption & 0x1C;
            uint32_t id = (mask == 0x08 || mask == 0x10) ? MSG_NO_TLS_RSA : MSG_NO_TLS_ECC;
            strm_msg_conn(debug_target, id, name);
            continue;
        }
        // Cleared so that a text found here after a failure belongs to this attempt and not to an
        // earlier link.
        env->start_error[0] = '\0';
        int rc = env->start_link(kind, server_name, e->arguments, debug_target);
        if (rc == STRM_START_OK) {
            if (started) ++*started;
            ++env->links_started;
            continue;
        }
        uint32_t flags = strm_link_result_flags(rc);
        if (error_text) {
            if ((flags & STRM_FLAG_REFUSED) && env->start_error[0])
                snprintf(error_text, 256, "%s", env->start_error);
            else
                strm_link_error_text(flags, name, error_text, 256);
        }
        return 0;
    }
    // The counter is compared with its value on entry, so a list whose entries were all skipped
    // fails when encryption is required.
    if (required && env->links_started == before) {
        format_into(error_text, MSG_TLS_LINK_NEEDED, "No link that offers TLS could be started");
        return 0;
    }
    return 1;
}

// Full success needs STRM_START_OK without the unavailable flag. Otherwise the error text is
// requested, yet the result is still 1 when the registry's settings apply and say local-only.
int strm_start_tcpip_default(c_strm_env *env, const char *server_name, int *started, char *error_text,
                             int32_t debug_target) {
    env->start_error[0] = '\0';
    int rc = env->start_link(6, server_name, nullptr, debug_target);
    uint32_t flags = strm_link_result_flags(rc);
    int count = rc == STRM_START_OK ? 1 : 0;
    if (count) ++env->links_started;
    bool local_only = (env->registry->flags & c_strm_sconn_registry::F_SETTINGS) && env->registry->settings.local_only;
    if (started) *started = count;
    if (count != 0 && !(flags & STRM_FLAG_UNAVAILABLE)) return 1;
    strm_link_error_text(flags, "TCPIP", error_text, error_text ? 256 : 0);
    return local_only ? 1 : 0;
}

int strm_link_param_error(const char *text, const cfg_keyword *keywords, cfg_params *parsed, uint32_t *message_id,
                          char *argument, size_t argument_size) {
    if (argument && argument_size) argument[0] = '\0';
    unsigned rows = 0;
    while (keywords[rows].long_name) ++rows;
    if (!cfg_params_init(parsed, rows)) {
        *message_id = 7941;
        return 0;
    }
    int rc = cfg_params_parse(text, parsed, keywords, false, false, false);
    if (rc == 0) return 1;
    // Results 1 and 6 give the same ids as MSG_LIST_MEMORY and MSG_LIST_BRACKET; a result not
    // listed gives 7946.
    switch (rc) {
    case 1: *message_id = 7941; break;
    case 2: *message_id = 7942; break;
    case 3: *message_id = 7943; break;
    case 5: *message_id = 7944; break;
    case 6: *message_id = 7945; break;
    case 8: *message_id = 9371; break;
    case 9: *message_id = 9372; break;
    case 10: *message_id = 8340; break;
    default: *message_id = 7946; break;
    }
    // The failing text, unless it is a value: then the name it belongs to.
    const char *failing = cfg_params_error(parsed);
    if (argument && argument_size && failing && *failing) {
        const char *at = strstr(text, failing);
        // Matches inside a longer word are passed over: for "port" in "myport=1;port=2" the hit at
        // index 2 follows 'y' and is skipped, and the one at index 9 follows ';' and is taken.
        while (at && !(at == text || at[-1] == ';' || at[-1] == ' ')) {
            if (at[-1] == '=') break;
            at = strstr(at + 1, failing);
        }
        if (at && at > text && at[-1] == '=') {
            // Walks back from the '=' to the parameter's start: in "host=a;port=abc" with "abc"
            // failing, end is index 11 and begin stops at 7, giving "port".
            const char *end = at - 1;
            const char *begin = end;
            while (begin > text && begin[-1] != ';') --begin;
            while (begin < end && *begin == ' ') ++begin;
            snprintf(argument, argument_size, "%.*s", int(end - begin), begin);
        } else if (at || !strchr(failing, '=')) {
            // Text that starts a parameter is cut at its '='. If it was not found in the input and
            // contains '=', this branch is not reached and the argument stays empty.
            const char *eq = strchr(failing, '=');
            snprintf(argument, argument_size, "%.*s", int(eq ? eq - failing : int(strlen(failing))), failing);
        }
    }
    return 0;
}

// ---- engine services ----

namespace {
// Null until the engine installs its services; the queries below then answer false.
std::atomic<const strm_engine_services *> g_engine_services{nullptr};
}

void strm_set_engine_services(const strm_engine_services *services) { g_engine_services = services; }

bool strm_running_database(const char *name, char *buffer, size_t size) {
    const strm_engine_services *s = g_engine_services.load();
    if (!s || !s->running_databases || !buffer || size == 0) return false;
    struct Find {
        const char *name;
        char *buffer;
        size_t size;
        bool found;
    } f{name, buffer, size, false};
    // A lambda without captures converts to the plain function pointer the service takes, so its
    // state travels through context.
    s->running_databases(
        [](void *context, const char *db) {
            auto *f = static_cast<Find *>(context);
            // The callback cannot end the enumeration, so names after the first match are ignored.
            if (f->found || !db) return;
            if (f->name && strcasecmp(f->name, db) != 0) return;
            snprintf(f->buffer, f->size, "%s", db);
            f->found = true;
        },
        &f);
    return f.found;
}

bool strm_database_of_server_name(const char *server_name, char *buffer, size_t size) {
    const strm_engine_services *s = g_engine_services.load();
    if (!s || !s->database_of_server_name || !buffer || size == 0) return false;
    return s->database_of_server_name(server_name, buffer, size) != 0;
}

bool strm_stream_busy(void *owner) {
    const strm_engine_services *s = g_engine_services.load();
    return s && s->stream_busy && s->stream_busy(owner) != 0;
}

// Formats once into the caller's fixed buffer and uses up args. The buffer is emptied first, so it
// holds a valid string even when there is no catalogue.
size_t strm_vformat_message(char *buffer, size_t size, uint32_t message_id, va_list args) {
    if (!buffer || size == 0) return 0;
    buffer[0] = '\0';
    msg_catalog *catalog = g_catalog.load();
    if (!catalog) catalog = msg_server_catalog();
    return catalog ? msg_vformat(catalog, message_id, buffer, size, args) : 0;
}

// True says only that the request was passed on, not that the shutdown has happened.
bool strm_request_server_shutdown() {
    const strm_engine_services *s = g_engine_services.load();
    if (!s || !s->request_shutdown) return false;
    s->request_shutdown();
    return true;
}
