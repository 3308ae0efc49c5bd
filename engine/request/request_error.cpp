// The error state rules: first error stands, interrupt always taken, nothing
// raised without a current request, clearing sets the success row.
#include "engine/request/request_error.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/request/request_context.h"
#include "utils/messages/err_table.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_output.h"

namespace {

// With six bits per character, the 2 of "02000" lands at bit 18 (2 << 18 = 0x80000), so states of
// classes 00 and 01 compare lower and do not count as errors.
constexpr int32_t kNoDataState = 0x80000;  // packed "02000"

a_request_error_state *current_state() {
    a_request *r = req_current();
    return r == nullptr ? nullptr : &r->error;
}

// An interrupt is reported as a cancel once the request has a cancel reason; every other entry
// passes through unchanged.
uint32_t effective_entry(const a_request_error_state *s, uint32_t entry) {
    if (entry == uint32_t(ERR_INTERRUPTED) && s->cancel_reason != 0) return ERR_CANCELLED;
    return entry;
}

void raise_on_current(int entry, const char *const *params, int count) {
    a_request_error_state *s = current_state();
    if (s == nullptr) return;
    // Only a real error blocks a later one: a warning or no-data entry is still replaced. An
    // interrupt skips this test and overwrites even a pending error.
    if (entry != ERR_INTERRUPTED && req_error_pending(s)) return;
    req_set_error(s, effective_entry(s, uint32_t(entry)), params, count);
}

}  // namespace

bool err_entry_is_error(uint32_t entry) {
    // Guards the table lookup below. A negative entry cast to unsigned also lands here and counts
    // as an error.
    if (entry >= uint32_t(ERR_TABLE_ROWS)) return true;
    return err_table[entry].sqlstate > kNoDataState;
}

// Reads cancel_reason before wiping, so the state must already be initialised; the a_request
// constructor zeroes it first for that reason.
void req_clear_error(a_request_error_state *s) {
    uint32_t reason = s->cancel_reason;
    memset(s, 0, sizeof *s);
    s->entry = ERR_SUCCESS;
    s->cancel_reason = reason;  // the cancel reason belongs to the request, not the error
}

bool req_error_pending(const a_request_error_state *s) { return err_entry_is_error(s->entry); }

// Replaces the state unconditionally; the first-error rule is applied by callers. Texts are packed
// back to back with their NULs: "ab" and "c" become ab\0c\0, with param_count 2 and param_length
// 5. The incoming texts must not point into s->params, which is cleared before they are copied.
void req_set_error(a_request_error_state *s, uint32_t entry, const char *const *params, int count) {
    s->entry = entry;
    s->specific_record = 0;
    s->user_error = 0;
    s->param_count = 0;
    s->param_length = 0;
    memset(s->params, 0, sizeof s->params);
    if (count > int(REQ_ERROR_MAX_PARAMS)) count = REQ_ERROR_MAX_PARAMS;
    size_t used = 0;
    for (int i = 0; i < count; ++i) {
        const char *p = params[i] != nullptr ? params[i] : "";
        // A text that filled the area leaves used equal to its size; going on would make the
        // unsigned room below wrap around. Later parameters are dropped and not counted.
        if (used >= sizeof s->params) break;
        size_t room = sizeof s->params - used - 1;  // keep one byte for the NUL
        size_t n = strlen(p);
        if (n > room) n = room;
        memcpy(s->params + used, p, n);
        s->params[used + n] = '\0';
        used += n + 1;
        s->param_count++;
    }
    s->param_length = uint16_t(used);
}

// Walks the packed texts by their terminators. The pointer refers to the state itself, so it holds
// only until the error is next set, cleared or restored.
const char *req_error_param(const a_request_error_state *s, int n) {
    if (n < 0 || n >= s->param_count) return nullptr;
    const char *p = s->params;
    for (int i = 0; i < n; ++i) p += strlen(p) + 1;
    return p;
}

// A null param stores no parameter at all, whereas err_raise1 with null stores one empty
// parameter.
void err_raise(int entry, const char *param) {
    if (param == nullptr)
        raise_on_current(entry, nullptr, 0);
    else
        raise_on_current(entry, &param, 1);
}

void err_raise1(int entry, const char *text) { raise_on_current(entry, &text, 1); }

void err_raise2(int entry, const char *t1, const char *t2) {
    const char *p[] = {t1, t2};
    raise_on_current(entry, p, 2);
}

void err_raise3(int entry, const char *t1, const char *t2, const char *t3) {
    const char *p[] = {t1, t2, t3};
    raise_on_current(entry, p, 3);
}

void err_raise4(int entry, const char *t1, const char *t2, const char *t3, const char *t4) {
    const char *p[] = {t1, t2, t3, t4};
    raise_on_current(entry, p, 4);
}

void req_set_error_str(int entry, const char *text, const void *specific) {
    a_request_error_state *s = current_state();
    if (s == nullptr) return;
    req_set_error(s, effective_entry(s, uint32_t(entry)), &text, text != nullptr ? 1 : 0);
    // Must follow req_set_error, which resets specific_record to 0.
    s->specific_record = uint32_t(reinterpret_cast<uintptr_t>(specific));
}

// Overrides a pending error, unlike the err_raise family; ERR_SUCCESS clears the state but keeps
// the cancel reason.
void req_set_status(int entry) {
    a_request_error_state *s = current_state();
    if (s == nullptr) return;
    if (entry == ERR_SUCCESS)
        req_clear_error(s);
    else
        req_set_error(s, effective_entry(s, uint32_t(entry)), nullptr, 0);
}

void err_clear() {
    if (a_request_error_state *s = current_state()) req_clear_error(s);
}

bool err_pending() {
    a_request_error_state *s = current_state();
    return s != nullptr && req_error_pending(s);
}

// Without a current request the answer is ERR_SUCCESS, the same as for a request with no error.
int err_current_index() {
    a_request_error_state *s = current_state();
    return s == nullptr ? int(ERR_SUCCESS) : int(s->entry);
}

void err_raise_if_clear(int entry) {
    a_request_error_state *s = current_state();
    // Stricter than err_raise: a warning already set also blocks the new entry, and an interrupt
    // gets no exception.
    if (s != nullptr && s->entry == uint32_t(ERR_SUCCESS))
        req_set_error(s, effective_entry(s, uint32_t(entry)), nullptr, 0);
}

// With no current request the area is left untouched, so the caller must not rely on it being
// filled.
void req_save_error(a_request_error_state *area) {
    if (a_request_error_state *s = current_state()) memcpy(area, s, sizeof *area);
}

void req_restore_error(const a_request_error_state *area) {
    if (a_request_error_state *s = current_state()) memcpy(s, area, sizeof *s);
}

void req_unwind(int status) { throw RequestUnwind{status}; }

// Only RequestUnwind is caught; other exceptions pass through. A body that returns normally gives
// 0, so an unwind with status 0 looks the same to the caller.
int req_run_under_frame(void (*body)(void *), void *arg) {
    try {
        body(arg);
        return 0;
    } catch (const RequestUnwind &u) {
        return u.status;
    }
}

// Allocated with malloc and filled by memcpy, so its members must stay plain data without
// constructors or destructors.
struct a_pushed_error {
    a_request_error_state state;
    a_pushed_error *next;
};

// Unlinks each node before freeing it and leaves the list null. The a_request destructor uses it
// to release pushes that were never popped.
void req_free_pushed_errors(a_request *request) {
    while (a_pushed_error *p = request->pushed_errors) {
        request->pushed_errors = p->next;
        free(p);
    }
}

// Copies the current error without clearing it, so an error pending before the push still blocks
// new ones afterwards.
void req_push_error() {
    a_request *r = req_current();
    if (r == nullptr) return;
    a_pushed_error *p = static_cast<a_pushed_error *>(malloc(sizeof *p));
    if (p == nullptr) {
        err_raise(ERR_NO_MEMORY);
        return;
    }
    memcpy(&p->state, &r->error, sizeof p->state);
    p->next = r->pushed_errors;
    r->pushed_errors = p;
}

void req_pop_error() {
    a_request *r = req_current();
    if (r == nullptr) return;
    a_pushed_error *p = r->pushed_errors;
    if (p == nullptr) {
        // Raised under the usual rule, so an error already pending stands instead.
        err_raise(ERR_ERROR_STACK_EMPTY);
        return;
    }
    r->pushed_errors = p->next;
    // The saved state replaces whatever was raised since the matching push.
    memcpy(&r->error, &p->state, sizeof r->error);
    free(p);
}

namespace {

// The server catalog's message (empty when it has none), cut to 256 bytes.
void format_message(char *out, uint32_t message_id, va_list args) {
    // Emptied first so that callers get a valid empty text when there is no catalog. The buffer
    // must hold MSG_TEXT_SIZE bytes.
    out[0] = '\0';
    if (msg_catalog *c = msg_server_catalog()) msg_vformat(c, message_id, out, MSG_TEXT_SIZE, args);
}

}  // namespace

void err_raise_fmt(int entry, uint32_t message_id, ...) {
    char text[MSG_TEXT_SIZE];
    va_list args;
    va_start(args, message_id);
    format_message(text, message_id, args);
    va_end(args);
    // The text may live on this stack frame because req_set_error copies it into the request's
    // state.
    err_raise1(entry, text);
}

void err_raise_with_message(int entry, const char *name, uint32_t message_id, ...) {
    char text[MSG_TEXT_SIZE];
    va_list args;
    va_start(args, message_id);
    format_message(text, message_id, args);
    va_end(args);
    // The name becomes parameter 0 and the formatted message parameter 1.
    err_raise2(entry, name, text);
}

void err_raise_permission(uint32_t message_id, const char *text) {
    char out[MSG_TEXT_SIZE];
    out[0] = '\0';
    if (msg_catalog *c = msg_server_catalog()) msg_format(c, message_id, out, sizeof out, text != nullptr ? text : "");
    err_raise1(ERR_PERMISSION, out);
}

void err_raise_syntax(const char *text) {
    char out[REQ_ERROR_TEXT_SIZE];
    // A space always follows the text, so a null text still gives the one-character parameter " ".
    snprintf(out, sizeof out, "%s ", text != nullptr ? text : "");
    err_raise1(ERR_SYNTAX, out);
}

// Formats like err_raise_fmt but replaces a pending error, since it goes through
// req_set_error_str.
void req_set_error_msg(int entry, uint32_t message_id, ...) {
    char text[MSG_TEXT_SIZE];
    va_list args;
    va_start(args, message_id);
    format_message(text, message_id, args);
    va_end(args);
    req_set_error_str(entry, text, nullptr);
}

void req_set_error_str2(int entry, const char *t1, const char *t2) {
    a_request_error_state *s = current_state();
    if (s == nullptr) return;
    const char *p[] = {t1, t2};
    req_set_error(s, effective_entry(s, uint32_t(entry)), p, 2);
}

// Not the opposite of err_pending: without a current request both answer false.
bool err_may_raise() {
    a_request_error_state *s = current_state();
    return s != nullptr && !req_error_pending(s);
}
