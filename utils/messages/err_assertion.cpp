// Numbered assertions and the fatal-error path. fatal_index is tested before
// and after the slow steps of the fatal path, so that only the first
// recorder sets it; no lock is taken (compare-and-swap decides the race).
#include "utils/messages/err_assertion.h"

#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "engine/net/strm_env.h"
#include "engine/request/request_context.h"
#include "engine/values/datetime.h"
#include "utils/containers/mem_alloc.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_format.h"
#include "utils/messages/msg_list.h"
#include "utils/messages/msg_output.h"
#include "utils/unix/os_wrappers.h"

namespace {

// Builds the text of a numbered assertion and carries a fatal error from its detection to the end
// of the request, the thread or the process. The fatal entry points each format a text and end in
// err_fatal, which logs and prints it, claims g_fatal_index and then aborts, asks for a shutdown
// or unwinds the current request. A plain assertion is only printed, and a request assertion is
// only stored in the request; both fall silent once g_fatal_index has left 715. Catalog, log path,
// hooks and fatal action are process-wide settings, with built-in texts standing in while no
// catalog is set.
std::atomic<uint32_t> g_fatal_index{ERR_INDEX_SUCCESS};
char g_fatal_text[256];
std::atomic<msg_catalog *> g_catalog{nullptr};
std::atomic<int> g_oom_mode{0};
std::atomic<int> g_fatal_action{ERR_FATAL_DEFAULT};
std::atomic<int> g_crash_on_fatal{0};
std::atomic<char *> g_fatal_log_path{nullptr};
ErrFatalHooks g_hooks = {nullptr, nullptr, nullptr};
// Set while err_fatal_exit reports: the process ends with exit(1) there, so
// the fatal path neither aborts nor unwinds for it.
thread_local bool tl_in_fatal_exit = false;

// Used until the message files are open, and when they lack the message.
const char kInternalErrorText[] = "Internal error %1!d!";
const char kFatalPrefixText[] = "*** Fatal error:";
const char kFatalNumbersText[] = "Fatal error: %1!d! %2!d! %3!d!";
const char kOomPicture[] = "mm/dd hh:nn:ss. ";
const char kDefaultLogPicture[] = "MM/DD HH:NN:SS. ";

// The thread can neither go on (its caller's state is broken) nor stop the
// process (defunct mode keeps it for inspection): it waits for the end.
[[noreturn]] void park_thread() {
    // pause returns after a signal handler has run, so a single call would let the thread
    // continue.
    for (;;) pause();
}

void copy_to_request_text(const char *text) {
    if (req_current()) req_set_error_str(int(ERR_INDEX_FATAL_ASSERTION), text, nullptr);
}

}  // namespace

uint32_t err_fatal_index() { return g_fatal_index.load(); }
const char *err_fatal_text() { return g_fatal_text; }

void err_assertion_set_catalog(msg_catalog *catalog) { g_catalog.store(catalog); }

int err_oom_mode() { return g_oom_mode.load(); }
void err_set_oom_mode() { g_oom_mode.store(1); }
void err_set_fatal_action(int action) { g_fatal_action.store(action); }
int err_fatal_action() { return g_fatal_action.load(); }
void err_set_crash_on_fatal(int on) { g_crash_on_fatal.store(on); }
void err_set_fatal_hooks(const ErrFatalHooks &hooks) { g_hooks = hooks; }

void fatal_log_set_path(const char *path) {
    if (!path) return;
    // The exchange hands each old pointer to exactly one caller, so two threads setting the path
    // do not free the same string.
    char *old = g_fatal_log_path.exchange(mem_strdup(path));
    mem_free(old);
}

void fatal_log_free_path() { mem_free(g_fatal_log_path.exchange(nullptr)); }

int fatal_log_append(const char *text) {
    if (!text) return 0;
    const char *path = g_fatal_log_path.load();
    // The test for an empty text also protects text[len - 1] below, which would index before the
    // string when len is 0.
    if (!path || !*text) return 1;
    int fd = os_open_locked(path, O_WRONLY | O_CREAT | O_APPEND, OS_SHARE_READ, 0644);
    if (fd < 0) return 1;  // the text still reaches the outputs
    char prefix[40];
    a_timestamp now;
    dt_now_timestamp(&now);
    // In out-of-memory mode the prefix comes from a fixed picture, without a message lookup.
    if (g_oom_mode.load()) {
        msg_format_picture(kOomPicture, now, prefix, sizeof prefix);
    } else {
        char picture[40];
        // The message text is itself a time picture: it is fetched first, and the current time is
        // then rendered through it into prefix.
        if (!msg_format_server(picture, sizeof picture, MSG_ID_LIST_TIME_PICTURE, kDefaultLogPicture))
            snprintf(picture, sizeof picture, "%s", kDefaultLogPicture);
        msg_format_picture(picture, now, prefix, sizeof prefix);
    }
    size_t len = strlen(text);
    (void)os_write_full(fd, prefix, strlen(prefix));
    (void)os_write_full(fd, text, len);
    if (text[len - 1] != '\n') (void)os_write_full(fd, "\n", 1);
    os_close(fd);
    return 1;
}

uint32_t err_assertion_text(char *buffer, uint32_t size, uint32_t number, const char *detail) {
    if (size == 0) return 0;
    size_t n = 0;
    if (g_oom_mode.load()) {
        n = size_t(snprintf(buffer, size, "%s", "*** ERROR *** Out of memory"));
        // snprintf answers the length it wanted, not the length it wrote. The fixed text has 27
        // characters, so with size 20 n would be 27 and is brought back to 19, the position of the
        // NUL.
        if (n >= size) n = size - 1;
    } else {
        if (msg_catalog *catalog = g_catalog.load())
            n = msg_format(catalog, ERR_MSG_INTERNAL_ERROR, buffer, size, int32_t(number));
        if (n == 0) n = msg_format_text(buffer, size, kInternalErrorText, int32_t(number));
    }
    if (n + 1 < size) n += size_t(snprintf(buffer + n, size - n, " (%d.%d.%d.%d)", 10, 0, 1, 3715));
    // This clamp must come before the next append, because size - n is unsigned and would wrap if
    // n were larger. With size 200 and n at 190, the 14-character version suffix gives 204, cut to
    // 199.
    if (n >= size) n = size - 1;
    if (detail && n + 1 < size) n += size_t(snprintf(buffer + n, size - n, "\n%s", detail));
    if (n >= size) n = size - 1;
    buffer[n] = '\0';
    return uint32_t(n);
}

namespace {

void assertion_v(int fatal, uint32_t number, const char *detail_format, va_list args) {
    // After the first recorded fatal error a plain assertion prints nothing. A fatal one still
    // must not return to its caller, except inside err_fatal_exit, which has its message box and
    // exit(1) ahead.
    if (g_fatal_index.load() != ERR_INDEX_SUCCESS) {
        if (fatal && !tl_in_fatal_exit) {
            if (req_current()) req_unwind(-1);  // the request cannot go on past a failed fatal check
            park_thread();
        }
        return;
    }
    char detail[200];
    if (detail_format) vsnprintf(detail, sizeof detail, detail_format, args);
    char text[200];
    err_assertion_text(text, sizeof text, number, detail_format ? detail : nullptr);
    if (!fatal) {
        msg_error(text);
        return;
    }
    err_fatal(ERR_INDEX_FATAL_ASSERTION, text);
    if (tl_in_fatal_exit) return;
    // err_fatal returned: no request is current and the process is not
    // aborted (defunct mode). The caller's state is broken, so the thread
    // does not return into it.
    park_thread();
}

}  // namespace

void err_assertion(int fatal, uint32_t number, const char *detail_format, ...) {
    va_list args;
    va_start(args, detail_format);
    assertion_v(fatal, number, detail_format, args);
    va_end(args);
}

// Neither prints nor logs: the text goes only to the current request, and is dropped when there is
// none.
void err_assertion_request(uint32_t number, const char *detail_format, ...) {
    if (g_fatal_index.load() != ERR_INDEX_SUCCESS) return;
    char detail[200];
    if (detail_format) {
        va_list args;
        va_start(args, detail_format);
        vsnprintf(detail, sizeof detail, detail_format, args);
        va_end(args);
    }
    char text[200];
    err_assertion_text(text, sizeof text, number, detail_format ? detail : nullptr);
    if (req_current()) req_set_error_str(int(ERR_INDEX_REQUEST_ASSERTION), text, nullptr);
}

void err_fatal(uint32_t error_index, const char *text) {
    if (!text) text = "";
    int action = g_fatal_action.load();
    // Under ERR_FATAL_DEFAULT index 533 aborts and 530 does not; ERR_FATAL_DEFUNCT aborts for
    // neither.
    bool do_abort = !tl_in_fatal_exit && (action == ERR_FATAL_ABORT ||
                                          (action == ERR_FATAL_DEFAULT && error_index != ERR_INDEX_NOT_ABORTING));
    if (g_fatal_index.load() == ERR_INDEX_SUCCESS) {
        // Raised before anything is logged or recorded, so the handler still sees g_fatal_index at
        // 715.
        if (g_crash_on_fatal.load()) raise(SIGFPE);  // the crash handler records the process state
        fatal_log_append(text);
        msg_error(text);
        uint32_t expected = ERR_INDEX_SUCCESS;
        // Two threads can both pass the load above and both log and print. Only the one whose
        // exchange succeeds stores the text, calls the hooks and may abort; the other goes on to
        // the unwinding at the end.
        if (g_fatal_index.compare_exchange_strong(expected, error_index)) {
            snprintf(g_fatal_text, sizeof g_fatal_text, "%s", text);
            if (req_current()) req_set_error_str(int(error_index), text, nullptr);
            if (g_hooks.crash_info_write_fatal) g_hooks.crash_info_write_fatal(error_index, text);
            // abort does not return, so the request's error and the crash information have to be
            // written before it.
            if (do_abort) abort();
            if (g_hooks.server_running_with_shutdown_target && g_hooks.server_running_with_shutdown_target() &&
                g_hooks.srv_fatal_shutdown)
                g_hooks.srv_fatal_shutdown(1);
        }
    } else {
        msg_error(text);  // a later fatal error is printed, not recorded
    }
    // Reached by first and later fatal errors alike. Without a request the function returns, and
    // assertion_v then parks the thread.
    if (req_current() && !tl_in_fatal_exit) req_unwind(-1);
}

void err_fatal_message(uint32_t error_index, uint32_t message_id, ...) {
    char text[256];
    size_t n = msg_format_server(text, sizeof text, MSG_ID_FATAL_PREFIX, kFatalPrefixText);
    // The space is added only if a byte remains for the NUL after it.
    if (n < sizeof text - 1) text[n++] = ' ';
    text[n] = '\0';
    va_list args;
    va_start(args, message_id);
    msg_catalog *catalog = msg_server_catalog();
    size_t m = catalog ? msg_vformat(catalog, message_id, text + n, sizeof text - n, args) : 0;
    va_end(args);
    // The longest fallback is a ten-digit id in parentheses, 12 characters and a NUL. The test
    // lets n reach 243, which leaves exactly 13 of the 256 bytes.
    if (m == 0 && n < sizeof text - 12) snprintf(text + n, sizeof text - n, "(%u)", message_id);
    // err_fatal stores a text in the request only for the first fatal error; this copy also gives
    // a request hit by a later one its text.
    if (text[0] && strlen(text) < 200) copy_to_request_text(text);
    err_fatal(error_index, text);
}

void err_fatal_numbers(int32_t a, int32_t b, int32_t c) {
    char text[200];
    msg_format_server(text, sizeof text, MSG_ID_FATAL_NUMBERS, kFatalNumbersText, a, b, c);
    copy_to_request_text(text);
    err_fatal(ERR_INDEX_FATAL_ASSERTION, text);
}

void err_fatal_exit(const char *text) {
    // Set before reporting, so that the assertion text and the log prefix below use their fixed
    // forms instead of the message catalog.
    g_oom_mode.store(1);
    if (!text) text = "Unknown fatal error";
    // Must precede the report: without it err_fatal could abort or unwind, and the message box and
    // exit(1) would not be reached.
    tl_in_fatal_exit = true;
    if (req_current())
        err_assertion(1, 105600, "%s", text);
    else
        err_fatal(ERR_INDEX_FATAL_ASSERTION, text);
    msg_print_box(text, MSG_ID_BOX_TITLE, 0);
    exit(1);
}

int err_out_of_memory() {
    if (strm_env_release_memory()) return 1;
    g_oom_mode.store(1);
    if (!req_current()) err_fatal_exit("Out of memory");
    err_assertion(1, 105601, "Out of memory");
    // Reached only when this thread is already inside err_fatal_exit; otherwise the fatal
    // assertion above does not return.
    return 0;
}

void err_install_memory_hooks() {
    mem_set_out_of_memory_hook(err_out_of_memory);
    mem_set_fatal_exit(err_fatal_exit);
}
