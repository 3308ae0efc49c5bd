// Message and error print hooks. Code of the support library and of the
// programs linking it prints informational and error texts through two
// hooks; without a registered hook the texts go to standard output and
// standard error. Hooks are registered at start-up, before other threads
// print, and may be called from any thread at once.
#pragma once

#include "tasks/ovt_export.h"

typedef int (*ut_PrintCallback)(void *user, const char *text);

// Replaces the hook; returns the user value.
OVT_API void *ut_MsgPrint_Register(ut_PrintCallback callback, void *user);
// With a hook: its result. Without: the text, written unchanged (never as
// a format), and standard output flushed; returns the text's length.
OVT_API int ut_MsgPrint(const char *text);
// Formats into 4096 bytes (a longer text is cut, always terminated), then
// ut_MsgPrint.
OVT_API int ut_MsgPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

OVT_API void *ut_ErrPrint_Register(ut_PrintCallback callback, void *user);
OVT_API int ut_ErrPrint(const char *text);
OVT_API int ut_ErrPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
