// Message output: every write goes through the output router with its
// level; before a router exists, texts go to the standard streams so that
// nothing printed during start-up (or by threads that run no task) is lost.
#include "utils/messages/msg_output.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "engine/request/request_log.h"
#include "utils/containers/mem_alloc.h"
#include "utils/messages/err_assertion.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_format.h"
#include "utils/messages/msg_list.h"
#include "utils/streams/output_router.h"
#include "utils/unix/os_wrappers.h"

namespace {

// Turns texts and message numbers into writes at an output level. The print, error, info and box
// functions end in write_level, which hands the text to the router, to the standard streams when
// there is no router, or to plain write calls when the thread is already writing. Catalog, router
// and message list are process-wide pointers that may be null, so a function loads the pointer it
// needs once and works on that copy. The atomics guard the pointers, not the objects behind them.
// A message list must be set up by msg_server_list_init before msg_engine_start can open its log;
// msg_engine_stop takes it away again.
std::atomic<msg_catalog *> g_catalog{nullptr};
std::atomic<OutputRouter *> g_router{nullptr};
// Owned here once msg_server_list_init has stored it: msg_engine_stop frees it.
std::atomic<DBMsgList *> g_list{nullptr};
std::atomic<int32_t> g_debug_flags{0};
std::atomic<int> g_extra_assertions{0};

const char kListPicture[] = "MM/DD HH:NN:SS. ";
const char kBoxTitle[] = "Orvane";

void write_standard(int level, const char *text, uint32_t title_id) {
    int fd = (level == OUT_LEVEL_ERROR || level == OUT_LEVEL_BOX) ? 2 : 1;
    if (level == OUT_LEVEL_BOX) {
        // A quiet box drops the text as well as the title.
        if (output_mode() & OUT_MODE_QUIET_BOX) return;
        char title[MSG_TEXT_SIZE];
        // An empty title also leaves out the ": " separator.
        size_t n = msg_format_server(title, sizeof title, title_id, kBoxTitle);
        if (n) {
            (void)os_write_full(fd, title, n);
            (void)os_write_full(fd, ": ", 2);
        }
    }
    size_t len = strlen(text);
    (void)os_write_full(fd, text, len);
    if (len == 0 || text[len - 1] != '\n') (void)os_write_full(fd, "\n", 1);
}

// Depth of writes in progress on this thread. A write that starts while
// another is in progress on the same thread (a signal handler that prints,
// a channel that prints) would wait for locks its own thread holds: it goes
// straight to standard error with plain write calls instead.
thread_local int tl_write_depth = 0;

// Uses nothing but strlen and write, so it takes no lock and can run inside a signal handler. The
// level and message id are lost on this path.
void write_raw(const char *text) {
    size_t len = strlen(text);
    (void)!write(2, text, len);
    if (len == 0 || text[len - 1] != '\n') (void)!write(2, "\n", 1);
}

void write_level(int level, const char *text, uint32_t message_id = 0) {
    if (!text) return;
    if (tl_write_depth > 0) {
        write_raw(text);
        return;
    }
    // Must go up before the write and come down after it; a count left above zero would send this
    // thread's later texts to write_raw for good.
    ++tl_write_depth;
    if (OutputRouter *r = g_router.load())
        r->Write(level, text, message_id);
    else
        write_standard(level, text, message_id);
    --tl_write_depth;
}

}  // namespace

void msg_set_server_catalog(msg_catalog *catalog) {
    g_catalog.store(catalog);
    // The assertion code gets the same catalog, so both change together.
    err_assertion_set_catalog(catalog);
}
msg_catalog *msg_server_catalog() { return g_catalog.load(); }

// A length of 0 from the catalog counts as "no such text" and selects the fallback. With neither,
// the buffer holds an empty string and the result is 0.
size_t msg_format_server(char *buffer, size_t size, uint32_t id, const char *fallback, ...) {
    if (size == 0) return 0;
    buffer[0] = '\0';
    size_t n = 0;
    va_list args;
    if (msg_catalog *c = g_catalog.load()) {
        va_start(args, fallback);
        n = msg_vformat(c, id, buffer, size, args);
        va_end(args);
    }
    if (n == 0 && fallback) {
        // Formatting from the catalog may have used up the argument list, so it is started afresh
        // for the fallback.
        va_start(args, fallback);
        n = msg_vformat_text(buffer, size, fallback, args);
        va_end(args);
    }
    return n;
}

void msg_set_router(OutputRouter *router) { g_router.store(router); }
OutputRouter *msg_router() { return g_router.load(); }

void msg_print(const char *text) { write_level(OUT_LEVEL_NOTICE, text); }

// The catalog's text of id formatted with args (empty without a catalog),
// written at the level.
static void write_level_id(int level, uint32_t id, va_list args) {
    // Without a catalog the text stays empty and is still written; on the standard streams that
    // gives a bare newline.
    char text[MSG_TEXT_SIZE] = "";
    if (msg_catalog *c = g_catalog.load()) msg_vformat(c, id, text, sizeof text, args);
    write_level(level, text);
}

void msg_print_id(uint32_t id, ...) {
    va_list args;
    va_start(args, id);
    write_level_id(OUT_LEVEL_NOTICE, id, args);
    va_end(args);
}

void msg_error(const char *text) { write_level(OUT_LEVEL_ERROR, text); }

// Kinds other than 1 and 2 fall to level 3, so an unknown kind still prints.
void msg_print_typed(const char *text, int kind) { write_level(kind == 1 ? 4 : kind == 2 ? 5 : 3, text); }

void msg_info(const char *text) { write_level(OUT_LEVEL_INFO, text); }

void msg_info_id(uint32_t id, ...) {
    va_list args;
    va_start(args, id);
    write_level_id(OUT_LEVEL_INFO, id, args);
    va_end(args);
}

void msg_print_box(const char *text, uint32_t title_id, int unquiet) {
    if (!text) return;
    uint32_t mode = output_mode();
    // Clears the quiet bit for this one write; the saved mode is put back whole right after it.
    if (unquiet) output_mode_set(mode & ~OUT_MODE_QUIET_BOX);
    write_level(OUT_LEVEL_BOX, text, title_id);
    if (unquiet) output_mode_set(mode);
    if (err_fatal_index() == ERR_INDEX_SUCCESS) fatal_log_append(text);
}

void msg_print_box_default(const char *text) { msg_print_box(text, MSG_ID_BOX_TITLE, 0); }

void msg_box_id(uint32_t id, ...) {
    char text[MSG_TEXT_SIZE] = "";
    if (msg_catalog *c = g_catalog.load()) {
        va_list args;
        va_start(args, id);
        msg_vformat(c, id, text, sizeof text, args);
        va_end(args);
    }
    msg_print_box_default(text);
}

// Without a catalog, kinds 0 and 1 have built-in texts and other kinds leave the buffer empty.
char *msg_status_text_server(int32_t kind, int32_t code, char *buffer, size_t size, const char *first,
                             const char *second) {
    if (size == 0) return buffer;
    buffer[0] = '\0';
    msg_catalog *catalog = g_catalog.load();
    if (catalog) {
        msg_status_text(catalog, kind, code, buffer, size, first ? first : "", second ? second : "");
    } else if (kind == 0) {
        snprintf(buffer, size, "%s", strerror(code));  // no message file yet: the system's own text
    } else if (kind == 1) {
        snprintf(buffer, size, "status %d", int(code));
    }
    return buffer;
}

size_t msg_format_timestamp(char *buffer, size_t size, const a_timestamp &time) {
    if (size == 0) return 0;
    char picture[100];
    if (!msg_format_server(picture, sizeof picture, MSG_ID_DATETIME_PICTURE, "YYYY-MM-DD HH:NN:SS"))
        snprintf(picture, sizeof picture, "%s", "YYYY-MM-DD HH:NN:SS");
    return msg_format_picture(picture, time, buffer, size);
}

void msg_print_callback(void *, const char *text) { msg_print(text); }
void msg_error_callback(void *, const char *text) { msg_error(text); }

DBMsgList *msg_server_list() { return g_list.load(); }

void msg_server_list_init(DBMsgList *list, uint32_t entries) {
    char picture[40];
    // No fallback is given on purpose: a list without a picture can still receive one in
    // msg_engine_start, when the catalog may have been set.
    if (!msg_format_server(picture, sizeof picture, MSG_ID_LIST_TIME_PICTURE, nullptr)) picture[0] = '\0';
    msg_list_setup(list, entries, nullptr, picture[0] ? picture : nullptr);
    // Published after the setup, so that msg_list_append_line on another thread does not find a
    // half-built list.
    g_list.store(list);
}

void msg_list_append_line(const char *text) {
    if (DBMsgList *list = g_list.load()) msg_list_add_text(list, 0, text, 1);
}

// Reads the debug switches first, then prepares the message list and its log, and starts request
// logging last. A message log that cannot be opened returns 0 before the request log is touched.
int msg_engine_start(const MsgEngineParams *params, uint32_t *error_id) {
    const char *flags = getenv("OV_DEBUG_FLAGS");
    // Decimal only: "12abc" gives 12 and "0x10" gives 0.
    g_debug_flags.store(flags ? int32_t(strtol(flags, nullptr, 10)) : 0);
    // Only the presence of the variable counts, so a value of "0" also turns the switch on.
    g_extra_assertions.store(getenv("OV_EXTRA_ASSERTIONS") ? 1 : 0);
    err_install_memory_hooks();
    DBMsgList *list = g_list.load();
    if (list) {
        list->release_startup_hold();
        char picture[40];
        if (!msg_format_server(picture, sizeof picture, MSG_ID_LIST_TIME_PICTURE, kListPicture))
            snprintf(picture, sizeof picture, "%s", kListPicture);
        // A picture already set by msg_server_list_init wins over this one.
        msg_list_set_picture_if_empty(list, picture);
        if (params && params->message_log) {
            if (!msg_list_open_log(list, params->message_log)) {
                // One more attempt after half a second, for an open failure that passes quickly.
                usleep(500 * 1000);
                if (!msg_list_open_log(list, params->message_log)) {
                    if (error_id) *error_id = MSG_ID_MSGLOG_OPEN_FAILED;
                    return 0;
                }
            }
        }
    }
    // A request log that cannot be used is reported; the server starts all
    // the same, without request logging.
    reqlog_start(params ? params->request_log : nullptr);
    return 1;
}

void msg_engine_stop() {
    fatal_log_free_path();
    reqlog_stop();
    // The exchange makes the list unreachable before it is freed, and a second stop finds null and
    // frees nothing.
    if (DBMsgList *list = g_list.exchange(nullptr)) msg_list_free(list);
}

int32_t msg_debug_flags() { return g_debug_flags.load(); }
int msg_extra_assertions() { return g_extra_assertions.load(); }
