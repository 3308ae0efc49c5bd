// Signal handling, prioritised on-signal callbacks, core-dump control and
// fork protection.
//
// The library owns the handlers of the crash signals (SIGILL, SIGABRT,
// SIGBUS, SIGFPE, SIGSEGV) and the termination signals (SIGHUP, SIGINT,
// SIGQUIT, SIGTERM). On such a signal it runs the registered callbacks in
// ascending priority, chains to a handler installed before its own, or ends
// the process with abort. The callback table (8 slots) is filled at
// start-up, before signals are expected; the handler reads it without locks.
#pragma once

#include <signal.h>

#include "tasks/ovt_export.h"

// changed: the signal's disposition had been replaced by someone else;
// chained: a previous handler will be called; will_end: the process ends
// after the callbacks. The result is ignored.
typedef int (*OnSigCallback)(int sig, void *value, int changed, int chained, int will_end, siginfo_t *info,
                             void *context);

typedef struct OnSigSlot {
    int priority;
    OnSigCallback callback;  // null: free slot
    void *value;
} OnSigSlot;

// Priorities 0 to 32000 run, lowest first; equal priorities in slot order.
// Returns the slot as the registration handle, null when all 8 are taken.
OVT_API OnSigSlot *ut_onsig_call_add(int priority, OnSigCallback callback, void *value);
// Frees the slot when the handle is not null and holds this callback.
OVT_API void ut_onsig_call_del(OnSigSlot *handle, OnSigCallback callback);
OVT_API void ut_onsig_call_now(int sig, int changed, int chained, int will_end, siginfo_t *info, void *context);
// Installs the library handler as OV_INSTALL_SIG_HANDLERS asks ("C"/"S":
// crash signals only, "N": none, otherwise all nine). Returns at once when
// word is not null and the library is not initialised, or when the
// handlers are installed already.
OVT_API void ut_onsig_install_signal_handlers(void *word);
// 1 once the handler has decided that the process ends.
OVT_API int ut_onsig_will_do_cleanup(void);
// Soft core-file limit to 0, unless OV_ALWAYS_GEN_CORE is set.
OVT_API int ut_want_no_core(void);

// Fork protection: tells code whether it runs in a child created by fork.
OVT_API void UnixForkProtection_Init(void);
OVT_API int UnixForkProtection_IsChild(void);
OVT_API void UnixForkProtection_Reset(void);
