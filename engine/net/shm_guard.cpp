// The table of guarded shared mappings and the SIGBUS handler that mends
// faults in them.
#include "engine/net/shm_guard.h"

#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace {

enum : int32_t { SLOT_FREE = 0, SLOT_BUSY = 1, SLOT_LIVE = 2 };
// A connection maps its segment and object A, a client process its heap
// blocks, the server its blocks of 1 to 16 pages: room for thousands of
// connections.
constexpr int kSlots = 16384;
// Faults in an object of the server's whose file is long enough already
// (another thread grew it back first) are repeated this often before the
// page is replaced (the file system may have failed the page itself).
constexpr int32_t kRetries = 64;

struct Slot {
    int32_t state;
    uintptr_t start;
    uint32_t length;
    int32_t fd;
    uint64_t file_end;
    int32_t *faults;
    int32_t retries;
};

Slot g_slots[kSlots];
int32_t g_high = 0;  // slots at and above it were never used
uint32_t g_regrown = 0, g_replaced = 0;
struct sigaction g_previous;
std::once_flag g_install_once;

uintptr_t page_mask() {
    static const uintptr_t mask = [] {
        long p = sysconf(_SC_PAGESIZE);
        return ~(uintptr_t(p > 0 ? p : 4096) - 1);
    }();
    return mask;
}

// Replaces the page holding address with a private page of zeros.
bool replace_page(uintptr_t address) {
    void *page = reinterpret_cast<void *>(address & page_mask());
    size_t size = size_t(~page_mask() + 1);
    return mmap(page, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED;
}

// Mends a fault at address in slot s; false when it could not.
bool mend(Slot &s, uintptr_t address) {
    if (s.fd >= 0) {
        struct stat64 st;
        if (fstat64(s.fd, &st) == 0) {
            if (uint64_t(st.st_size) < s.file_end) {
                if (ftruncate64(s.fd, off64_t(s.file_end)) == 0) {
                    __atomic_add_fetch(&g_regrown, 1, __ATOMIC_RELAXED);
                    return true;
                }
            } else if (__atomic_add_fetch(&s.retries, 1, __ATOMIC_RELAXED) <= kRetries) {
                return true;
            }
        }
    }
    if (!replace_page(address)) return false;
    if (s.faults) __atomic_add_fetch(s.faults, 1, __ATOMIC_RELEASE);
    __atomic_add_fetch(&g_replaced, 1, __ATOMIC_RELAXED);
    return true;
}

void on_bus(int sig, siginfo_t *info, void *context) {
    // A kernel-made SIGBUS has a positive code and the faulting address.
    if (info && info->si_code > 0) {
        uintptr_t a = reinterpret_cast<uintptr_t>(info->si_addr);
        int high = __atomic_load_n(&g_high, __ATOMIC_ACQUIRE);
        for (int i = 0; i < high; ++i) {
            Slot &s = g_slots[i];
            if (__atomic_load_n(&s.state, __ATOMIC_ACQUIRE) != SLOT_LIVE) continue;
            if (a < s.start || a - s.start >= s.length) continue;
            if (mend(s, a)) return;
            break;
        }
    }
    // Not the link's: the disposition found at installation takes it. A
    // fault happens again when the access is repeated; a sent signal is
    // sent again.
    (void)context;
    sigaction(SIGBUS, &g_previous, nullptr);
    if (!info || info->si_code <= 0) raise(sig);
}

}  // namespace

void shm_guard_install() {
    std::call_once(g_install_once, [] {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_sigaction = on_bus;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigaction(SIGBUS, &action, &g_previous);
    });
}

bool shm_guard_add(void *address, uint32_t length, int own_fd, uint64_t file_end, int32_t *faults) {
    if (!address || length == 0) return false;
    for (int i = 0; i < kSlots; ++i) {
        Slot &s = g_slots[i];
        int32_t expected = SLOT_FREE;
        if (!__atomic_compare_exchange_n(&s.state, &expected, SLOT_BUSY, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            continue;
        s.start = reinterpret_cast<uintptr_t>(address);
        s.length = length;
        s.fd = own_fd;
        s.file_end = file_end;
        s.faults = faults;
        s.retries = 0;
        int32_t high = __atomic_load_n(&g_high, __ATOMIC_ACQUIRE);
        while (high < i + 1 &&
               !__atomic_compare_exchange_n(&g_high, &high, i + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        }
        __atomic_store_n(&s.state, SLOT_LIVE, __ATOMIC_RELEASE);
        return true;
    }
    return false;
}

void shm_guard_remove(void *address) {
    if (!address) return;
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    int high = __atomic_load_n(&g_high, __ATOMIC_ACQUIRE);
    for (int i = 0; i < high; ++i) {
        Slot &s = g_slots[i];
        if (__atomic_load_n(&s.state, __ATOMIC_ACQUIRE) != SLOT_LIVE || s.start != a) continue;
        int32_t expected = SLOT_LIVE;
        if (__atomic_compare_exchange_n(&s.state, &expected, SLOT_BUSY, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
            s.start = 0;
            s.length = 0;
            __atomic_store_n(&s.state, SLOT_FREE, __ATOMIC_RELEASE);
            return;
        }
    }
}

uint32_t shm_guard_regrown() { return __atomic_load_n(&g_regrown, __ATOMIC_RELAXED); }
uint32_t shm_guard_replaced() { return __atomic_load_n(&g_replaced, __ATOMIC_RELAXED); }
