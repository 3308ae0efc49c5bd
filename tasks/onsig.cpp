// The on-signal table, the library's signal handler and its installation,
// core-dump control and fork protection.
//
// Table invariant: a slot is in use exactly while its callback is not null;
// priority and value are written before the callback is published, so the
// handler (which takes no lock) never runs a half-filled slot. The highest
// index ever used only grows.
#include "tasks/onsig.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "tasks/tasks_internal.h"
#include "utils/unix/signal_return.h"

namespace {

constexpr int kSlots = 8;
constexpr int kHighestPriority = 32000;

OnSigSlot g_slots[kSlots];
int g_highest = -1;
pthread_mutex_t g_table_lock = PTHREAD_MUTEX_INITIALIZER;

// The handled signals, crash signals first; restoring follows this order.
struct HandledSignal {
    int sig;
    bool crash;
};
constexpr HandledSignal kHandled[] = {
    {SIGILL, true},  {SIGABRT, true}, {SIGBUS, true},   {SIGFPE, true},   {SIGSEGV, true},
    {SIGHUP, false}, {SIGINT, false}, {SIGQUIT, false}, {SIGTERM, false},
};
constexpr int kHandledCount = sizeof kHandled / sizeof kHandled[0];
// The crash signals lead the table.
constexpr int crash_count() {
    int n = 0;
    while (n < kHandledCount && kHandled[n].crash) ++n;
    return n;
}
constexpr int kCrashCount = crash_count();

// The disposition found when the library's handler was installed, kept
// only when it was a real handler (not default, ignore, error or hold).
struct SavedHandler {
    bool saved;
    struct sigaction action;
};
SavedHandler g_saved[kHandledCount];

volatile sig_atomic_t g_installed = 0;
volatile sig_atomic_t g_initialised = 0;
volatile sig_atomic_t g_core_delay = 0;
volatile sig_atomic_t g_will_do_cleanup = 0;
volatile sig_atomic_t g_in_forked_child = 0;
int g_fork_protection_count = 0;

int handled_index(int sig) {
    for (int i = 0; i < kHandledCount; ++i)
        if (kHandled[i].sig == sig) return i;
    return -1;
}

bool is_real_handler(const struct sigaction &a) {
    // Default, ignore, error and hold are the values -1 to 2.
    intptr_t h = (a.sa_flags & SA_SIGINFO) ? reinterpret_cast<intptr_t>(a.sa_sigaction)
                                           : reinterpret_cast<intptr_t>(a.sa_handler);
    return h < -1 || h > 2;
}

bool is_library_handler(const struct sigaction &a) {
    return (a.sa_flags & SA_SIGINFO) && a.sa_sigaction == os_signal_handler;
}

void call_previous(const struct sigaction &a, int sig, siginfo_t *info, void *context) {
    if (a.sa_flags & SA_SIGINFO)
        a.sa_sigaction(sig, info, context);
    else
        a.sa_handler(sig);
}

// Installs the library handler for sig and keeps what it replaced.
void install_one(int sig) {
    int i = handled_index(sig);
    struct sigaction previous;
    if (!os_set_signal_action(sig, &previous)) return;
    if (i < 0) return;
    // Re-installing over our own handler must not lose the handler saved
    // the first time.
    if (is_library_handler(previous)) return;
    g_saved[i].saved = is_real_handler(previous);
    if (g_saved[i].saved) g_saved[i].action = previous;
}

// Seconds to wait before the core is written: the decimal value of
// OV_LINUX_COREDUMP_DELAY, 2 when it is empty or unset.
unsigned core_delay_seconds() {
    const char *text = getenv("OV_LINUX_COREDUMP_DELAY");
    if (!text || !*text) return 2;
    long v = strtol(text, nullptr, 10);
    return v > 0 ? static_cast<unsigned>(v) : 0;
}

void on_fork_child() { g_in_forked_child = 1; }

}  // namespace

// ---- on-signal table -----------------------------------------------------

OnSigSlot *ut_onsig_call_add(int priority, OnSigCallback callback, void *value) {
    if (!callback) return nullptr;
    pthread_mutex_lock(&g_table_lock);
    OnSigSlot *slot = nullptr;
    for (int i = 0; i < kSlots; ++i) {
        if (!__atomic_load_n(&g_slots[i].callback, __ATOMIC_ACQUIRE)) {
            slot = &g_slots[i];
            slot->priority = priority;
            slot->value = value;
            __atomic_store_n(&slot->callback, callback, __ATOMIC_RELEASE);
            if (i > __atomic_load_n(&g_highest, __ATOMIC_RELAXED)) __atomic_store_n(&g_highest, i, __ATOMIC_RELEASE);
            break;
        }
    }
    pthread_mutex_unlock(&g_table_lock);
    return slot;
}

void ut_onsig_call_del(OnSigSlot *handle, OnSigCallback callback) {
    if (!handle) return;
    pthread_mutex_lock(&g_table_lock);
    if (handle >= g_slots && handle < g_slots + kSlots &&
        __atomic_load_n(&handle->callback, __ATOMIC_ACQUIRE) == callback)
        __atomic_store_n(&handle->callback, static_cast<OnSigCallback>(nullptr), __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_table_lock);
}

void ut_onsig_call_now(int sig, int changed, int chained, int will_end, siginfo_t *info, void *context) {
    int level = -1;
    for (;;) {
        int highest = __atomic_load_n(&g_highest, __ATOMIC_ACQUIRE);
        int next = kHighestPriority + 1;
        for (int i = 0; i <= highest && i < kSlots; ++i) {
            if (!__atomic_load_n(&g_slots[i].callback, __ATOMIC_ACQUIRE)) continue;
            int p = g_slots[i].priority;
            if (p > level && p < next) next = p;
        }
        if (next > kHighestPriority) return;
        for (int i = 0; i <= __atomic_load_n(&g_highest, __ATOMIC_ACQUIRE) && i < kSlots; ++i) {
            OnSigCallback cb = __atomic_load_n(&g_slots[i].callback, __ATOMIC_ACQUIRE);
            if (cb && g_slots[i].priority == next) cb(sig, g_slots[i].value, changed, chained, will_end, info, context);
        }
        level = next;
    }
}

int ut_onsig_will_do_cleanup(void) { return g_will_do_cleanup ? 1 : 0; }

// ---- installing and the handler ------------------------------------------

int os_set_signal_action(int sig, struct sigaction *previous) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = os_signal_handler;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, sig);
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    return sigaction(sig, &action, previous) == 0 ? 1 : 0;
}

void ut_onsig_install_signal_handlers(void *word) {
    if ((word && !g_initialised) || g_installed) return;
    char mode[8];
    if (!env_copy("OV_INSTALL_SIG_HANDLERS", mode, sizeof mode)) mode[0] = '\0';
    switch (mode[0]) {
    case 'N':
    case 'n':
        return;
    case 'C':
    case 'c':
    case 'S':
    case 's':
        for (int i = 0; i < kCrashCount; ++i) install_one(kHandled[i].sig);
        return;
    default:
        g_installed = 1;
        for (int i = 0; i < kHandledCount; ++i) install_one(kHandled[i].sig);
        return;
    }
}

void os_restore_signal_handlers() {
    if (!g_installed) return;
    g_installed = 0;
    for (int i = 0; i < kHandledCount; ++i) {
        if (g_saved[i].saved) {
            sigaction(kHandled[i].sig, &g_saved[i].action, nullptr);
            g_saved[i].saved = false;
        } else {
            signal(kHandled[i].sig, SIG_IGN);
        }
    }
}

void os_signal_handler(int sig, siginfo_t *info, void *context) {
    int i = handled_index(sig);
    bool crash = i < 0 || kHandled[i].crash;
    const struct sigaction *previous = (i >= 0 && g_saved[i].saved) ? &g_saved[i].action : nullptr;

    // Someone may have replaced our disposition since it was installed: put
    // ours back to find out, and theirs back again when it was not ours.
    int changed = 0;
    struct sigaction replaced;
    if (os_set_signal_action(sig, &replaced) && !is_library_handler(replaced)) {
        sigaction(sig, &replaced, nullptr);
        changed = 1;
    }
    int chained = previous ? 1 : 0;
    int will_end = 0;
    if (!changed && !chained) {
        will_end = 1;
        g_will_do_cleanup = 1;
    }

    ut_onsig_call_now(sig, changed, chained, will_end, info, context);
    if (previous) call_previous(*previous, sig, info, context);
    if (!will_end) {
        signal_keep_thread_descriptor();
        return;
    }

    bool restored = g_installed;
    os_restore_signal_handlers();
    if (!crash) ut_want_no_core();
    if (g_core_delay || getenv("OV_LINUX_COREDUMP_DELAY")) sleep(core_delay_seconds());
    // With only the crash handlers installed nothing was restored: abort's
    // SIGABRT must not enter this handler again and rerun the callbacks.
    if (!restored) signal(SIGABRT, SIG_DFL);
    abort();
}

// ---- core-dump control and the kernel check ------------------------------

int ut_want_no_core(void) {
    if (getenv("OV_ALWAYS_GEN_CORE")) return 0;
    struct rlimit limit;
    if (getrlimit(RLIMIT_CORE, &limit) != 0) return -1;
    limit.rlim_cur = 0;
    return setrlimit(RLIMIT_CORE, &limit);
}

void os_kernel_check() {
    g_initialised = 1;
    struct utsname name;
    if (uname(&name) != 0) return;
    int major = 0, minor = 0, patch = 0;
    if (sscanf(name.release, "%d.%d.%d", &major, &minor, &patch) == 3 && major == 2 && minor <= 4) g_core_delay = 1;
}

int os_core_dump_delay_flag() { return g_core_delay ? 1 : 0; }

// ---- fork protection -----------------------------------------------------

void UnixForkProtection_Init(void) {
    if (__atomic_fetch_add(&g_fork_protection_count, 1, __ATOMIC_ACQ_REL) != 0) return;
    g_in_forked_child = 0;
    pthread_atfork(nullptr, nullptr, on_fork_child);
}

int UnixForkProtection_IsChild(void) { return g_in_forked_child ? 1 : 0; }

void UnixForkProtection_Reset(void) { g_in_forked_child = 0; }
