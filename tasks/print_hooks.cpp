// The two print hooks and env_copy. A hook is a (callback, user value)
// pair; the user value is published before the callback so a reader that
// sees the new callback also sees its value.
#include "tasks/print_hooks.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tasks/tasks_internal.h"

namespace {

constexpr size_t kFormatBuffer = 4096;

struct Hook {
    ut_PrintCallback callback;
    void *user;
};

Hook g_msg_hook = {nullptr, nullptr};
Hook g_err_hook = {nullptr, nullptr};

void *register_hook(Hook &hook, ut_PrintCallback callback, void *user) {
    __atomic_store_n(&hook.user, user, __ATOMIC_RELEASE);
    __atomic_store_n(&hook.callback, callback, __ATOMIC_RELEASE);
    return user;
}

int print_through(Hook &hook, FILE *stream, const char *text) {
    ut_PrintCallback callback = __atomic_load_n(&hook.callback, __ATOMIC_ACQUIRE);
    if (callback) return callback(__atomic_load_n(&hook.user, __ATOMIC_ACQUIRE), text);
    if (!text) return 0;
    fputs(text, stream);
    fflush(stream);
    return static_cast<int>(strlen(text));
}

int vprint_through(Hook &hook, FILE *stream, const char *format, va_list args) {
    char buffer[kFormatBuffer];
    // vsnprintf never writes past the buffer and always terminates it: a
    // longer text is cut to 4095 bytes.
    if (vsnprintf(buffer, sizeof buffer, format, args) < 0) buffer[0] = '\0';
    return print_through(hook, stream, buffer);
}

}  // namespace

void *ut_MsgPrint_Register(ut_PrintCallback callback, void *user) { return register_hook(g_msg_hook, callback, user); }

int ut_MsgPrint(const char *text) { return print_through(g_msg_hook, stdout, text); }

int ut_MsgPrintf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    int r = vprint_through(g_msg_hook, stdout, format, args);
    va_end(args);
    return r;
}

void *ut_ErrPrint_Register(ut_PrintCallback callback, void *user) { return register_hook(g_err_hook, callback, user); }

int ut_ErrPrint(const char *text) { return print_through(g_err_hook, stderr, text); }

int ut_ErrPrintf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    int r = vprint_through(g_err_hook, stderr, format, args);
    va_end(args);
    return r;
}

char *env_copy(const char *name, char *buffer, size_t size) {
    const char *value = getenv(name);
    if (!value || !buffer || size == 0) return nullptr;
    strncpy(buffer, value, size);
    buffer[size - 1] = '\0';
    return buffer;
}
