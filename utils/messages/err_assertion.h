// Internal consistency checks (numbered assertions), the fatal-error path
// and the process-wide record of the first fatal error.
//
// A failed check has a six-digit internal error number. Its text is message
// 5100 with the number, the version suffix " (10.0.1.3715)" and, when given,
// a newline and the detail, cut to 199 bytes. A plain check prints at the
// error level and the request goes on; a request check fails the current
// request (row 534); a fatal check takes the fatal path (row 533).
// The fatal path records only the first fatal error (fatal_index goes once
// from 715 to that row), logs it, prints it, fails the current request,
// writes crash information, then aborts or leaves the process running
// defunct; a current request is then unwound with RequestUnwind (status -1)
// so that destructors and lock guards run. Any thread may call these.
#pragma once

#include <stdint.h>

struct msg_catalog;

enum : uint32_t {
    ERR_INDEX_SUCCESS = 715,
    ERR_INDEX_FATAL_ASSERTION = 533,
    ERR_INDEX_REQUEST_ASSERTION = 534,
    ERR_INDEX_NOT_ABORTING = 530,  // SQLCODE -304: leaves the process running by default
    ERR_MSG_INTERNAL_ERROR = 5100,
};

// fatal_action values.
enum : int { ERR_FATAL_DEFAULT = 0, ERR_FATAL_ABORT = 1, ERR_FATAL_DEFUNCT = 2 };

// Reports internal error `number`; detail_format (or null) follows printf
// rules. A fatal check does not return to its caller: it aborts, unwinds the
// current request, or (defunct mode, no request) parks the calling thread.
void err_assertion(int fatal, uint32_t number, const char *detail_format, ...) __attribute__((format(printf, 3, 4)));
// The same text; fails only the current request with row 534.
void err_assertion_request(uint32_t number, const char *detail_format, ...) __attribute__((format(printf, 2, 3)));

// Builds the assertion text into buffer (at most size - 1 bytes and a NUL);
// answers its length.
uint32_t err_assertion_text(char *buffer, uint32_t size, uint32_t number, const char *detail);

// The catalog that assertion texts are taken from (the server's catalog once
// the message files are open); none uses the built-in English text.
void err_assertion_set_catalog(msg_catalog *catalog);

// The error-table index of the first fatal error; 715 while none occurred.
uint32_t err_fatal_index();
// The first fatal error's text (empty while none).
const char *err_fatal_text();

// The fatal-error path. Returns only when no request is current and the
// process is not aborted.
void err_fatal(uint32_t error_index, const char *text);
void err_fatal_message(uint32_t error_index, uint32_t message_id, ...);
void err_fatal_numbers(int32_t a, int32_t b, int32_t c);
// Unrecoverable condition: reports, shows a message box, exit(1).
[[noreturn]] void err_fatal_exit(const char *text);
// The allocator's out-of-memory hook: 1 when the communication environment
// released buffers (retry once), else reports fatally and answers 0.
int err_out_of_memory();
// Installs err_out_of_memory and err_fatal_exit into the allocator.
void err_install_memory_hooks();

// Start-up state (set from command-line switches).
void err_set_fatal_action(int action);
int err_fatal_action();
void err_set_crash_on_fatal(int on);
void fatal_log_set_path(const char *path);  // null leaves it unchanged
void fatal_log_free_path();
// Appends a text to the fatal-error log: 1 done (or nothing to do for a
// non-null text), 0 for a null text.
int fatal_log_append(const char *text);
int err_oom_mode();
void err_set_oom_mode();

// What the fatal path needs from the crash reporter and the server; unset
// hooks do nothing (and no shutdown is asked for).
struct ErrFatalHooks {
    void (*crash_info_write_fatal)(uint32_t error_index, const char *text);
    int (*server_running_with_shutdown_target)();
    void (*srv_fatal_shutdown)(int reason);
};
void err_set_fatal_hooks(const ErrFatalHooks &hooks);
