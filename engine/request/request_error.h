// The request's error state and the error-raising functions of the engine.
//
// An error is a row of the SQL error table (utils/messages/err_table.h) with
// up to four text parameters, recorded in the current request's error state.
// Rules that every caller relies on:
//  - The first error of a request stands: a later one is taken only while no
//    error is pending. An error is pending while the current row's packed
//    SQLSTATE is above that of the no-data state 02000 (success, warnings and
//    no-data are not errors).
//  - The interrupt row (535) is always taken; it becomes row 99 when the
//    request recorded a cancel reason.
//  - Nothing is raised while no request is current.
//  - Clearing sets the success row (715) and empties the parameters.
// The err_raise family returns to its caller, which then returns its own
// failure value. Unwinding to the request's error frame is one exception
// type, RequestUnwind, caught only by req_run_under_frame, so destructors and
// lock guards on the way run.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Rows of the SQL error table named by the engine code here.
enum : int {
    ERR_CHARSET_CONVERSION_FAILED = 74,  // SQLCODE -1075
    ERR_CANCELLED = 99,                  // SQLCODE -1043, interrupt with a cancel reason
    ERR_BAD_CONVERTER = 243,             // SQLCODE -891
    ERR_UNMAPPABLE_CHAR = 249,           // SQLCODE -881
    ERR_BAD_CHAR_DATA = 250,             // SQLCODE -879
    ERR_ERROR_STACK_EMPTY = 303,         // SQLCODE -825
    ERR_BAD_ESCAPE_SEQUENCE = 491,       // SQLCODE -630
    ERR_BAD_ESCAPE_VALUE = 492,          // SQLCODE -629
    ERR_PATTERN_TOO_LONG = 515,          // SQLCODE -606
    ERR_FILE_ERROR = 518,                // SQLCODE -602
    ERR_FATAL = 533,                     // SQLCODE -301
    ERR_RUNTIME = 534,                   // SQLCODE -300
    ERR_INTERRUPTED = 535,               // SQLCODE -299
    ERR_VALUE_OUT_OF_RANGE = 632,        // SQLCODE -158
    ERR_SYNTAX = 659,                    // SQLCODE -131
    ERR_NO_MEMORY = 660,                 // SQLCODE -130
    ERR_PERMISSION = 668,                // SQLCODE -121
    ERR_CANNOT_OPEN_FILE = 682,          // SQLCODE -105
    ERR_COMM_ERROR = 702,                // SQLCODE -85
    ERR_SUCCESS = 715,                   // SQLCODE 0
    WARN_BAD_CHAR_DATA = 739,            // SQLCODE +125
    WARN_UNMAPPABLE_CHAR = 740,          // SQLCODE +127
};

enum : size_t {
    REQ_ERROR_TEXT_SIZE = 200,  // parameter block, also the assertion text
    REQ_ERROR_STATE_SIZE = 260,
    REQ_ERROR_MAX_PARAMS = 4,
};

// The 260-byte error state of one request.
struct a_request_error_state {
    uint32_t entry;            // row of the SQL error table; 715 success
    uint32_t specific_record;  // a specific error record, or 0
    int32_t user_error;        // the user's error number for user-raised rows
    uint16_t param_count;
    uint16_t param_length;   // bytes used in params, NULs included
    uint32_t cancel_reason;  // non-zero: the interrupt reports as row 99
    uint8_t reserved[40];
    // Parameters, NUL-separated in raise order; texts that do not fit are cut.
    char params[REQ_ERROR_TEXT_SIZE];
};
static_assert(sizeof(a_request_error_state) == REQ_ERROR_STATE_SIZE, "error state is 260 bytes");

// True when the row counts as an error (packed SQLSTATE above 02000's);
// rows outside the table count as errors.
bool err_entry_is_error(uint32_t entry);

void req_clear_error(a_request_error_state *state);
bool req_error_pending(const a_request_error_state *state);
// Sets the row with the parameters, replacing whatever is there.
void req_set_error(a_request_error_state *state, uint32_t entry, const char *const *params, int count);
// The n-th parameter (0-based), or null.
const char *req_error_param(const a_request_error_state *state, int n);

// On the current request (nothing happens when none is current):
void err_raise(int entry, const char *param = nullptr);
void err_raise1(int entry, const char *text);
void err_raise2(int entry, const char *t1, const char *t2);
void err_raise3(int entry, const char *t1, const char *t2, const char *t3);
void err_raise4(int entry, const char *t1, const char *t2, const char *t3, const char *t4);
// Unconditional: the row with the text as its only parameter (none: no
// parameter); the third argument is a specific error record or null.
void req_set_error_str(int entry, const char *text, const void *specific);
// Unconditional; 715 clears, 535 follows the cancel-reason rule.
void req_set_status(int entry);
void err_clear();
bool err_pending();
// The current row; 715 when no request is current.
int err_current_index();
// Raises only while the current row is the success row.
void err_raise_if_clear(int entry);

void req_save_error(a_request_error_state *area);
void req_restore_error(const a_request_error_state *area);
// A stack of copies on the current request: push copies the state, pop puts
// the latest copy back; a pop of an empty stack raises row 303.
struct a_request;
void req_free_pushed_errors(a_request *request);
void req_push_error();
void req_pop_error();

// Raising with formatted texts (the server catalog's message, cut to 256
// bytes; same first-error-stands rule as err_raise).
void err_raise_fmt(int entry, uint32_t message_id, ...);
// Two parameters: the name and the formatted message.
void err_raise_with_message(int entry, const char *name, uint32_t message_id, ...);
// Row 668 (permission denied) with the formatted message.
void err_raise_permission(uint32_t message_id, const char *text);
// Row 659 (syntax error) with the text followed by a blank.
void err_raise_syntax(const char *text);
// Unconditional: the row with the formatted message as its parameter.
void req_set_error_msg(int entry, uint32_t message_id, ...);
// Two text parameters, replacing whatever is there.
void req_set_error_str2(int entry, const char *t1, const char *t2);
// Whether the current request may take a raised error now (none is pending).
bool err_may_raise();

// The unwinding to a request's error frame.
struct RequestUnwind {
    int status;
};
[[noreturn]] void req_unwind(int status);
// Runs body(arg) under an error frame: answers 0 when it returned, or the
// status it unwound with.
int req_run_under_frame(void (*body)(void *), void *arg);
