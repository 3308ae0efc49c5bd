// The table of guarded shared mappings and the SIGBUS handler that mends
// faults in them.
#include "engine/net/shm_guard.h"

#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>


#include "utils/unix/signal_return.h"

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

// How far above the faulting address the address the handler is told
// lies. Zero where the kernel reports faults itself; an emulator that
// reports its own view of the address (one page off has been seen) is
// measured by the probe at installation, since mending the page the report
// names instead of the one that faulted would zero a healthy page and
// leave the faulting access faulting for ever.
uintptr_t g_report_offset = 0;
// While the probe runs: the thread running it and the address it touches.
long g_probe_thread = 0;
uintptr_t g_probe_address = 0;
bool g_probe_hit = false;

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
        if (__atomic_load_n(&g_probe_thread, __ATOMIC_ACQUIRE) == syscall(SYS_gettid) && g_probe_address) {
            g_report_offset = (a & page_mask()) - (g_probe_address & page_mask());
            g_probe_hit = replace_page(g_probe_address);
            if (g_probe_hit) {
                signal_keep_thread_descriptor();
                return;
            }
        }
        a -= g_report_offset;
        int high = __atomic_load_n(&g_high, __ATOMIC_ACQUIRE);
        for (int i = 0; i < high; ++i) {
            Slot &s = g_slots[i];
            if (__atomic_load_n(&s.state, __ATOMIC_ACQUIRE) != SLOT_LIVE) continue;
            if (a < s.start || a - s.start >= s.length) continue;
            if (mend(s, a)) {
                signal_keep_thread_descriptor();
                return;
            }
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

// Measures g_report_offset: a two-page file mapping is cut to nothing and
// a byte in its first page is touched; the handler, told the address, takes
// the difference to what it is given and replaces the page. Runs once, with
// the handler in place and before any mapping is registered.
void probe_report_offset() {
    int fd = int(syscall(SYS_memfd_create, "shm-guard-probe", 1u /* close on exec */));
    if (fd < 0) return;
    const size_t page = size_t(~page_mask() + 1);
    void *map = MAP_FAILED;
    if (ftruncate64(fd, off64_t(2 * page)) == 0)
        map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
        volatile uint8_t *p = static_cast<volatile uint8_t *>(map);
        p[0] = 1;
        if (ftruncate64(fd, 0) == 0) {
            g_probe_address = reinterpret_cast<uintptr_t>(map) + 16;
            __atomic_store_n(&g_probe_thread, long(syscall(SYS_gettid)), __ATOMIC_RELEASE);
            p[16] = 1;  // faults once; the handler replaces the page
            __atomic_store_n(&g_probe_thread, 0L, __ATOMIC_RELEASE);
            g_probe_address = 0;
            // An offset that is no whole number of pages, or a probe the
            // handler never saw, is not trusted.
            if (!g_probe_hit || (g_report_offset & ~page_mask()) != 0) g_report_offset = 0;
        }
        munmap(map, 2 * page);
    }
    close(fd);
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
        probe_report_offset();
    });
}

uintptr_t shm_guard_report_offset() { return g_report_offset; }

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
