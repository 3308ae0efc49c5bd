// Process and machine environment queries. Memory figures are computed in
// 64 bits, so machines with 4 GB or more report their real size. Mount,
// device and disk queries read /etc/mtab and /proc/partitions; the *_in
// forms take those files as arguments so that any table can be examined.
// What must stay true: every text result is terminated and cut to its
// buffer, and every read of a system file is bounded.
#include "utils/config/os_env.h"

#include "engine/values/datetime.h"
#include "engine/values/timestamp.h"
#include "utils/config/locale_aliases_gen.h"
#include "utils/unix/clock.h"

#include <cpuid.h>
#include <fcntl.h>
#include <mntent.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace {

// Null text counts as empty, and a size of 0 leaves the buffer untouched because not even the NUL
// would fit. With size 4, "abcdef" becomes "abc" plus the NUL.
void copy_cut(char *buffer, size_t size, const char *text) {
    if (!buffer || size == 0) return;
    size_t n = text ? std::strlen(text) : 0;
    if (n > size - 1) n = size - 1;
    if (n) std::memcpy(buffer, text, n);
    buffer[n] = '\0';
}

// Appends words separated by single spaces, each cut to what still fits.
void join_words(char *buffer, size_t size, const char *const *words, int count) {
    // Rejecting size 0 here also keeps size - 1 below from wrapping round to a huge unsigned
    // bound.
    if (!buffer || size == 0) return;
    size_t at = 0;
    buffer[0] = '\0';
    for (int i = 0; i < count; ++i) {
        // One byte stays reserved for the NUL, so the words "ab" and "cd" in a buffer of 5 give
        // "ab c". An empty word still gets its space.
        if (i > 0 && at < size - 1) buffer[at++] = ' ';
        for (const char *p = words[i]; *p && at < size - 1; ++p) buffer[at++] = *p;
    }
    buffer[at] = '\0';
}

// 2 GiB less 128 KiB: the ceiling for the address-space answers, and the answer when the limit
// cannot be read.
constexpr int64_t kAddressSpaceCap = 2147352576;  // 0x7FFE0000
constexpr int64_t kCacheReserve = 268435456;      // 256 MiB

// major.minor of the running kernel; false when the release is unreadable.
bool kernel_version(int *major, int *minor) {
    struct utsname u;
    if (uname(&u) != 0) return false;
    int ma = 0, mi = 0, pa = 0;
    // Three numbers are required: "5.10.0-8" gives 5 and 10, while "5.10-rc1" yields only two and
    // counts as unreadable. The outputs are written only on success.
    if (std::sscanf(u.release, "%d.%d.%d", &ma, &mi, &pa) != 3) return false;
    *major = ma;
    *minor = mi;
    return true;
}

// The member pointer selects which counter of the structure to report, so one routine serves the
// RAM and swap queries. A failed sysinfo call gives 0.
int64_t sysinfo_figure(unsigned long sysinfo::*field) {
    struct sysinfo si;
    if (sysinfo(&si) != 0) return 0;
    int ma = -1, mi = 0;
    // A negative major tells os_memory_figure that the version is unknown; the failed call need
    // not have left anything in ma.
    if (!kernel_version(&ma, &mi)) ma = -1;
    return os_memory_figure(uint64_t(si.*field), si.mem_unit, ma, mi);
}

// Reads a small system file (at most size - 1 bytes), terminated.
ssize_t read_small_file(const char *path, char *buffer, size_t size) {
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    size_t got = 0;
    // One read may return less than the file holds, so reading goes on until end of file, an error
    // or a full buffer. An error part way keeps what has arrived; only a failed open gives -1. The
    // caller must pass a size of at least 1.
    while (got < size - 1) {
        ssize_t r = ::read(fd, buffer + got, size - 1 - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += size_t(r);
    }
    ::close(fd);
    buffer[got] = '\0';
    return ssize_t(got);
}

// Guards the three pids below, in which 0 means not yet set.
std::mutex g_cache_lock;
int g_cached_pid = 0;
int g_signal_owner_pid = 0;
int g_main_pid = 0;

// Case-sensitive search; a null on either side counts as not found.
bool contains(const char *text, const char *part) { return text && part && std::strstr(text, part) != nullptr; }

}  // namespace

// Each number equals the row's index. X86 is also a prefix of X86_64, which matters to the
// substring and suffix searches that use this table.
const os_processor_row os_processor_table[8] = {
    {0, "X86", false}, {1, "IA64", false}, {2, "X86_64", false}, {3, "SPARC", true},
    {4, "PPC", true},  {5, "ARM", false},  {6, "MIPS", false},   {7, "PA_RISC", true},
};

// ---- Operating system and processor ---------------------------------------

// The system's name, release and version, with the machine when `count`
// is 4; empty words when the kernel does not answer.
static void uname_words(char *buffer, size_t size, int count) {
    struct utsname u;
    // Zeroing makes each field an empty string, so after a failure the result holds just the
    // joining spaces.
    if (uname(&u) != 0) std::memset(&u, 0, sizeof u);
    const char *words[] = {u.sysname, u.release, u.version, u.machine};
    join_words(buffer, size, words, count);
}

void os_system_name(char *buffer, size_t size, int *status) {
    uname_words(buffer, size, 3);
    if (status) *status = 0;
}

void os_system_name_long(char *buffer, size_t size) { uname_words(buffer, size, 4); }

void os_build_processor(char *buffer, size_t size) { copy_cut(buffer, size, "X86"); }

void os_processor_from_cpu(char *buffer, size_t size) {
    unsigned a, b, c, d;
    const char *name = "X86";
    // The order of these tests matters: leaf 0x80000000 returns the highest extended leaf in a,
    // and only if that reaches 0x80000001 may the next leaf be asked. Bit 29 of its d register
    // reports 64-bit long mode.
    if (__get_cpuid(0x80000000u, &a, &b, &c, &d) && a >= 0x80000001u && __get_cpuid(0x80000001u, &a, &b, &c, &d) &&
        (d & (1u << 29))) {
        name = "X86_64";
    } else if (__get_cpuid(1, &a, &b, &c, &d) && (d & (1u << 30))) {
        name = "IA64";
    }
    copy_cut(buffer, size, name);
}

const char *os_processor_for_machine(const char *machine) {
    if (!machine) return "X86";
    if (std::strcmp(machine, "x86_64") == 0) return "X86_64";
    if (std::strcmp(machine, "ia64") == 0) return "IA64";
    return "X86";  // the i386 family and every other machine
}

void os_processor_from_uname(char *buffer, size_t size) {
    struct utsname u;
    // A failed uname passes null, which the mapping turns into "X86".
    copy_cut(buffer, size, os_processor_for_machine(uname(&u) == 0 ? u.machine : nullptr));
}

bool os_platform_compatible(const char *platform_text, const char *os_text, bool *known) {
    bool k = true, ok;
    // This substring test also accepts "X86_64", so both x86 names are compatible whatever os_text
    // says.
    if (contains(platform_text, "X86")) {
        ok = true;
    } else {
        const os_processor_row *row = nullptr;
        for (const auto &r : os_processor_table)
            if (contains(platform_text, r.name)) {
                row = &r;
                break;
            }
        if (row) {
            // Little-endian processors are compatible, except row 1 (IA64) when the system text
            // names HP-UX. "PPC" therefore gives false with known true.
            ok = !row->big_endian && !(row->number == 1 && contains(os_text, "HP-UX"));
        } else {
            // With no processor name recognised, the system text decides. Without "Linux" in it
            // the answer is no and known is false, which tells this default from a real mismatch.
            ok = contains(os_text, "Linux");
            k = ok;
        }
    }
    if (known) *known = k;
    return ok;
}

int platform_arch_class(const char *word, bool *known) {
    const os_processor_row *best = nullptr;
    size_t n = word ? std::strlen(word) : 0, best_len = 0;
    for (const auto &r : os_processor_table) {
        size_t k = std::strlen(r.name);
        // The name must end the word, and the longest match wins. For "LINUX_PPC", n is 9 and k is
        // 3, so the comparison starts at offset 6 and finds "PPC", a big-endian row, giving 1.
        if (k <= n && k > best_len && std::strcmp(word + n - k, r.name) == 0) {
            best = &r;
            best_len = k;
        }
    }
    // An unrecognised word also returns 0, so a caller needs known to tell it from a little-endian
    // processor.
    if (known) *known = best != nullptr;
    return best && best->big_endian ? 1 : 0;
}

// ---- Memory and limits ----------------------------------------------------

int64_t os_page_size() { return int64_t(sysconf(_SC_PAGESIZE)); }

// Turns a raw sysinfo counter into bytes. Minus one page size is the mark for an unreadable
// figure, so callers must check the sign before using the result as a size.
int64_t os_memory_figure(uint64_t raw, uint32_t unit, int kernel_major, int kernel_minor) {
    if (kernel_major < 0) return raw != 0 ? int64_t(raw) : -os_page_size();
    // From kernel 2.4 on the counter is in units of mem_unit: raw 2097152 with unit 4096 gives
    // 8589934592 bytes, 8 GiB. For older kernels the raw value is already in bytes.
    bool scaled = kernel_major > 2 || (kernel_major == 2 && kernel_minor >= 4);
    if (!scaled) return int64_t(raw);
    // A unit of 0 is taken as 1, which leaves the figure unscaled and keeps the divisor in use.
    uint64_t u = unit ? unit : 1;
    // 64-bit product: a 32-bit process on a machine with 4 GB or more gets
    // its real figure. Only a product beyond 63 bits is unreadable.
    if (raw != 0 && u > uint64_t(INT64_MAX) / raw) return -os_page_size();
    return int64_t(raw * u);
}

// The kernel's own kB figure of a meminfo line, in bytes; -1 when missing.
static int64_t meminfo_figure(const char *key) {
    char text[4096];
    if (read_small_file("/proc/meminfo", text, sizeof text) <= 0) return -1;
    size_t klen = std::strlen(key);
    for (const char *line = text; line && *line;) {
        // The key is compared only at the start of a line and carries its colon, so a longer name
        // that merely contains it does not match.
        if (std::strncmp(line, key, klen) == 0) {
            unsigned long long kb = 0;
            if (std::sscanf(line + klen, " %llu", &kb) == 1) return int64_t(kb) * 1024;
            return -1;
        }
        const char *eol = std::strchr(line, '\n');
        line = eol ? eol + 1 : nullptr;
    }
    return -1;
}

// /proc/meminfo first: a 32-bit sysinfo structure can arrive cut to 32 bits
// (an emulator's or an old kernel's translation), the kB figures cannot.
static int64_t total_figure(const char *key, unsigned long sysinfo::*field) {
    int64_t v = meminfo_figure(key);
    // Zero is a valid figure, as on a machine without swap, so only a negative value falls back to
    // sysinfo. If that fails too, the caller gets 0 or minus one page size.
    return v >= 0 ? v : sysinfo_figure(field);
}

int64_t os_total_memory() { return total_figure("MemTotal:", &sysinfo::totalram); }
int64_t os_total_swap() { return total_figure("SwapTotal:", &sysinfo::totalswap); }
int64_t os_free_swap() { return total_figure("SwapFree:", &sysinfo::freeswap); }

// Adds the MemFree and Cached figures, as cached pages can be reclaimed. One of them is enough for
// an answer; with neither the result is -1. 1000 kB free and 500 kB cached give 1536000 bytes.
int64_t os_meminfo_free(const char *text) {
    bool have_free = false, have_cached = false;
    int64_t total = 0;
    const char *line = text;
    while (line && *line && !(have_free && have_cached)) {
        const char *eol = std::strchr(line, '\n');
        char word[32];
        unsigned long long kb = 0;
        // Comparing the whole first word keeps "SwapCached:" from being taken for "Cached:". The
        // width 31 leaves room for the NUL in word.
        if (std::sscanf(line, "%31s %llu", word, &kb) == 2) {
            if (!have_free && std::strcmp(word, "MemFree:") == 0) {
                have_free = true;
                total += int64_t(kb) * 1024;
            } else if (!have_cached && std::strcmp(word, "Cached:") == 0) {
                have_cached = true;
                total += int64_t(kb) * 1024;
            }
        }
        line = eol ? eol + 1 : nullptr;
    }
    return have_free || have_cached ? total : -1;
}

int64_t os_free_memory() {
    char text[1024];
    if (read_small_file("/proc/meminfo", text, sizeof text) < 0) return -os_page_size();
    int64_t v = os_meminfo_free(text);
    // The parser's -1 becomes minus one page size, the same mark that os_memory_figure uses.
    return v < 0 ? -os_page_size() : v;
}

// Field 24 (resident pages) of a /proc/<pid>/stat line; 0 when missing.
static long long stat_resident_pages(const char *text) {
    // The command name (field 2) may hold spaces and parentheses: count the
    // fields from the last ')', which ends it.
    const char *p = std::strrchr(text, ')');
    if (!p) return 0;
    // The ')' closes field 2 and each later space opens the next field, so after 22 spaces p
    // stands at the start of field 24. A line that ends sooner gives 0.
    int field = 2;
    ++p;
    while (*p && field < 24) {
        if (*p == ' ') ++field;
        ++p;
    }
    if (field != 24 || !*p) return 0;
    return std::strtoll(p, nullptr, 10);
}

int64_t os_process_resident() {
    // Named by the current pid on every call, so a forked child reports its
    // own pages.
    char stat_path[64], statm[sizeof stat_path + 2];
    std::snprintf(stat_path, sizeof stat_path, "/proc/%d/stat", int(getpid()));
    // The whole line: with a long command name or large counters field 24
    // lies beyond the first 127 bytes.
    char text[1024];
    long long pages = 0;
    if (read_small_file(stat_path, text, sizeof text) > 0) pages = stat_resident_pages(text);
    if (pages <= 0) {
        // Some process emulators fill the stat line with zeros; statm's
        // second field is the same resident page count.
        std::snprintf(statm, sizeof statm, "%sm", stat_path);
        if (read_small_file(statm, text, sizeof text) > 0) {
            long long size = 0;
            // Both numbers must parse; the first, the total size, is read only to reach the
            // resident count.
            if (std::sscanf(text, "%lld %lld", &size, &pages) != 2) pages = 0;
        }
    }
    return pages > 0 ? pages * os_page_size() : 0;
}

// Combines the two limits, where 0 means unlimited. A soft limit of 3 GiB is cut to 2147352576;
// soft 0 with a hard limit of 1 GiB starts at the cap and then drops to 1073741824.
int64_t os_address_space_from(uint64_t soft, uint64_t hard, bool ok) {
    if (!ok) return kAddressSpaceCap;
    int64_t v = (soft == 0 || soft > uint64_t(kAddressSpaceCap)) ? kAddressSpaceCap : int64_t(soft);
    if (hard != 0 && hard < uint64_t(v)) v = int64_t(hard);
    return v;
}

int64_t os_address_space_limit() {
    struct rlimit64 rl;
    if (getrlimit64(RLIMIT_AS, &rl) != 0) return os_address_space_from(0, 0, false);
    // Infinity is turned into 0, the value os_address_space_from reads as no limit.
    uint64_t soft = rl.rlim_cur == RLIM64_INFINITY ? 0 : uint64_t(rl.rlim_cur);
    uint64_t hard = rl.rlim_max == RLIM64_INFINITY ? 0 : uint64_t(rl.rlim_max);
    return os_address_space_from(soft, hard, true);
}

int64_t os_cache_address_space() {
    int64_t limit = os_address_space_limit();
    // Leaves 256 MiB of the address space to everything but the cache. At the cap that is
    // 2147352576 - 268435456 = 1878917120; a limit at or below the reserve gives 0 instead of a
    // negative size.
    return limit > kCacheReserve ? limit - kCacheReserve : 0;
}

// ---- Process ids ----------------------------------------------------------

int os_cached_pid() {
    std::lock_guard<std::mutex> g(g_cache_lock);
    // The first call fixes the answer for good: a child forked afterwards inherits the value and
    // still gets its parent's pid. os_process_resident calls getpid itself for that reason.
    if (!g_cached_pid) g_cached_pid = int(getpid());
    return g_cached_pid;
}

void os_set_signal_owner_pid() {
    std::lock_guard<std::mutex> g(g_cache_lock);
    g_signal_owner_pid = int(getpid());
}

int os_signal_owner_pid() {
    std::lock_guard<std::mutex> g(g_cache_lock);
    // Until an owner has been recorded the calling process stands in, and that default is not
    // stored.
    return g_signal_owner_pid ? g_signal_owner_pid : int(getpid());
}

void os_remember_main_pid() {
    std::lock_guard<std::mutex> g(g_cache_lock);
    g_main_pid = int(getpid());
}

int os_main_pid() {
    std::lock_guard<std::mutex> g(g_cache_lock);
    // Stays 0 until os_remember_main_pid has run.
    return g_main_pid;
}

int os_enable_async_signals(int fd) {
    // Descriptor 1 is left alone and reported as a success.
    if (fd == 1) return 0;
    sigset_t all, old;
    sigfillset(&all);
    // Signals are held back in this thread while owner and flags change, so no handler runs here
    // on a half-configured descriptor. The saved mask is restored on the success and failure paths
    // alike.
    pthread_sigmask(SIG_BLOCK, &all, &old);
    int rc = 0;
    // The owner is set before O_ASYNC is switched on; in the other order an early signal could
    // miss the intended process.
    if (fcntl(fd, F_SETOWN, os_signal_owner_pid()) < 0) {
        rc = 1;
    } else {
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl | O_ASYNC) < 0) rc = 1;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return rc;
}

// ---- Files, disks and devices ---------------------------------------------

size_t os_mount_of_in(const char *mtab, const char *path, char *device, size_t device_size, char *type,
                      size_t type_size) {
    // Clearing both outputs first means that every early return leaves terminated, empty texts.
    copy_cut(device, device_size, "");
    copy_cut(type, type_size, "");
    if (!path) return 0;
    FILE *f = setmntent(mtab, "r");
    if (!f) return 0;
    size_t best = 0;
    struct mntent ent;
    char work[4096];
    while (getmntent_r(f, &ent, work, sizeof work)) {
        size_t len = std::strlen(ent.mnt_dir);
        // The longest mount directory that begins the path wins: for /home/a, an entry "/home" (5)
        // beats "/" (1). Even "/" has length 1, so a result of 0 means that nothing matched.
        if (len > best && std::strncmp(path, ent.mnt_dir, len) == 0) {
            best = len;
            // The entry's strings point into work, which the next getmntent_r call overwrites, so
            // they are copied now.
            copy_cut(device, device_size, ent.mnt_fsname);
            copy_cut(type, type_size, ent.mnt_type);
        }
    }
    endmntent(f);
    return best;
}

size_t os_mount_of(const char *path, char *device, size_t device_size, char *type, size_t type_size) {
    return os_mount_of_in("/etc/mtab", path, device, device_size, type, type_size);
}

// Block and character devices have separate major numbers, so the major alone does not settle the
// kind. Major 9 is removable as a character device but unknown as a block device.
int os_device_kind_of(unsigned major, bool block_device, bool char_device) {
    switch (major) {
    case 1:
        return block_device ? OS_DEV_RAMDISK : OS_DEV_UNKNOWN;
    case 2:
        return block_device ? OS_DEV_REMOVABLE : OS_DEV_UNKNOWN;
    case 9:
    case 12:
    case 37:
    case 206:
        return char_device ? OS_DEV_REMOVABLE : OS_DEV_UNKNOWN;
    case 11:
    case 15:
    case 16:
    case 17:
    case 18:
    case 20:
    case 23:
    case 24:
    case 25:
    case 26:
    case 27:
    case 28:
    case 29:
    case 32:
        return block_device ? OS_DEV_CD : OS_DEV_REMOVABLE;
    default:
        // A block device whose major is not listed counts as a fixed disk, for example major 8.
        return block_device ? OS_DEV_FIXED : OS_DEV_UNKNOWN;
    }
}

int os_device_kind_in(const char *mtab, const char *path) {
    if (!path) return OS_DEV_UNRESOLVED;
    char real[PATH_MAX];
    // Mount directories are compared by prefix, so symbolic links and relative parts must be
    // resolved first. Failure here means the path itself is unusable, which is reported apart from
    // an unknown device.
    if (!realpath(path, real)) return OS_DEV_UNRESOLVED;
    char device[4096], type[256];
    if (os_mount_of_in(mtab, real, device, sizeof device, type, sizeof type) == 0) return OS_DEV_UNKNOWN;
    struct stat st;
    if (stat(device, &st) != 0) {
        // A network mount's source is usually no local file, so stat fails on it and the file
        // system type has to tell. Other sources without a node, such as tmpfs, stay unknown.
        if (!std::strcmp(type, "nfs") || !std::strcmp(type, "smb") || !std::strcmp(type, "smbfs")) return OS_DEV_REMOTE;
        return OS_DEV_UNKNOWN;
    }
    // st_rdev is the device that the node stands for; st_dev would name the file system that holds
    // the node.
    return os_device_kind_of(major(st.st_rdev), S_ISBLK(st.st_mode), S_ISCHR(st.st_mode));
}

int os_device_kind(const char *path) { return os_device_kind_in("/etc/mtab", path); }

const char *os_device_kind_text(int kind) {
    switch (kind) {
    case OS_DEV_CD:
        return "CD";
    case OS_DEV_REMOTE:
        return "REMOTE";
    case OS_DEV_FIXED:
        return "FIXED";
    case OS_DEV_RAMDISK:
        return "RAMDISK";
    // Kinds without a text of their own, removable among them, read as "UNKNOWN".
    default:
        return "UNKNOWN";
    }
}

bool os_device_kind_name(const char *path, char *buffer, size_t size) {
    int kind = os_device_kind(path);
    // Only an unresolved path is a failure; an unknown device still returns true with the text
    // "UNKNOWN".
    if (kind == OS_DEV_UNRESOLVED) {
        copy_cut(buffer, size, "");
        return false;
    }
    copy_cut(buffer, size, os_device_kind_text(kind));
    return true;
}

// Numbers the disks of each major in table order and packs major and ordinal into one id. Given
// sda, sda1 and sdb, all of major 8, a path on /dev/sdb1 skips sda1, reaches sdb as ordinal 1 and
// returns (8 << 16) | 1 = 524289. Failures give -1.
int os_disk_id_in(const char *mtab, const char *partitions, const char *path) {
    if (!path) return -1;
    char real[PATH_MAX];
    if (!realpath(path, real)) return -1;
    char device[4096], type[256];
    if (os_mount_of_in(mtab, real, device, sizeof device, type, sizeof type) == 0 ||
        std::strncmp(device, "/dev/", 5) != 0)
        return -1;
    const char *dev_name = device + 5;
    FILE *f = std::fopen(partitions, "re");
    if (!f) return -1;
    char line[1024];
    int lineno = 0, prev_major = -1, ordinal = -1, result = -1;
    char prev_disk[256] = "";
    while (std::fgets(line, sizeof line, f)) {
        // /proc/partitions starts with a heading and a blank line.
        if (++lineno <= 2) continue;
        unsigned maj = 0, min = 0;
        unsigned long long blocks = 0;
        char name[256];
        if (std::sscanf(line, "%u %u %llu %255s", &maj, &min, &blocks, name) != 4) continue;
        // A new major restarts the count, and its first entry is taken as a whole disk. This
        // relies on the table listing a disk before its partitions.
        if (int(maj) != prev_major) {
            prev_major = int(maj);
            ordinal = 0;
            copy_cut(prev_disk, sizeof prev_disk, name);
        } else if (prev_disk[0] && std::strncmp(name, prev_disk, std::strlen(prev_disk)) == 0) {
            continue;  // a partition of the previous disk
        } else {
            ++ordinal;
            copy_cut(prev_disk, sizeof prev_disk, name);
        }
        // The table's name need only begin the device name, so the row for the whole disk also
        // answers for a partition on it.
        if (std::strncmp(dev_name, name, std::strlen(name)) == 0) {
            result = int((maj << 16) | unsigned(ordinal));
            break;
        }
    }
    std::fclose(f);
    return result;
}

int os_disk_id(const char *path) { return os_disk_id_in("/etc/mtab", "/proc/partitions", path); }

void os_host_name(char *buffer, size_t size) {
    char name[64];
    if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    // gethostname need not terminate a name that it had to cut, so the last byte is set here.
    name[sizeof name - 1] = '\0';
    copy_cut(buffer, size, name);
}

// Kind 0 already carries an errno and passes through; kinds other than 0 and 1 give 0. Kind 1 is
// translated: the codes listed get their own errno, the ranges below become EINVAL, and the rest
// return unchanged. So -29990 gives EINVAL, while -29948 stays -29948.
int os_status_to_errno(int32_t kind, int32_t code) {
    if (kind == 0) return code;
    if (kind != 1) return 0;
    switch (code) {
    case 0:
        return 0;
    case -29999:
    case -29976:
    case -29960:
        return EACCES;
    case -29985:
    case -29984:
        return ENOENT;
    case -29983:
        return EPERM;
    case -29962:
        return EIO;
    case -29961:
        return EMFILE;
    case -29958:
        return ENOSPC;
    default:
        break;
    }
    bool invalid = code == -30000 || (code >= -29998 && code <= -29986) || (code >= -29982 && code <= -29977) ||
                   (code >= -29975 && code <= -29963) || code == -29959 || (code >= -29957 && code <= -29949);
    return invalid ? EINVAL : code;
}

extern "C" char **environ;

// Returns the program's exit status when wait is set, or 0 once it has started when it is not. A
// failed start, or death by a signal while waited for, gives -1. The path goes to execve as it is,
// with no search of PATH.
int os_run_program(const char *path, const char *const *args, bool wait) {
    if (!path || !*path) return -1;
    // The argument list is built before the fork, because in a process with threads the child
    // should not allocate memory before exec.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path));
    for (const char *const *a = args; a && *a; ++a) argv.push_back(const_cast<char *>(*a));
    argv.push_back(nullptr);
    // A close-on-exec pipe tells whether the program started: a successful
    // exec closes it empty, a failed one sends the errno first.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return -1;
    }
    if (pid == 0) {
        ::close(report[0]);
        // Not waited for: the program runs in a grandchild that init
        // adopts, so no zombie stays behind.
        if (!wait) {
            pid_t grandchild = fork();
            if (grandchild < 0) {
                int e = errno;
                (void)!::write(report[1], &e, sizeof e);
                _exit(127);
            }
            // The middle process exits at once, so the parent's waitpid below is short and the
            // grandchild is left to be adopted.
            if (grandchild > 0) _exit(0);
        }
        execve(path, argv.data(), environ);
        int e = errno;
        (void)!::write(report[1], &e, sizeof e);
        _exit(127);
    }
    ::close(report[1]);
    // The parent has closed its own write end by now; otherwise this read would never see end of
    // file after a successful exec. Without wait, the grandchild's copy keeps the pipe open until
    // its exec succeeds or fails.
    int child_errno = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got > 0) {
        // It could not start: collect the child and report the failure.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        // Set after waitpid, which may itself change errno.
        errno = child_errno;
        return -1;
    }
    if (!wait) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return 0;
    }
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    // A program ended by a signal has no exit status, so it is reported as -1.
    if (r < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// fopen for diagnostic files: a file that is created gets mode 0600 (these
// files hold internal state, and a daemon runs with umask 0), and a
// symbolic link planted under the name is not followed.
static FILE *open_private(const char *name, const char *mode) {
    // Modes that do not start with w or a go to plain fopen, since they create no file.
    if (mode[0] != 'w' && mode[0] != 'a') return std::fopen(name, mode);
    bool update = std::strchr(mode, '+') != nullptr;
    // Spells out what fopen would do for the mode: "w+" becomes O_RDWR with O_CREAT and O_TRUNC,
    // "a" becomes O_WRONLY with O_CREAT and O_APPEND.
    int flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (mode[0] == 'w' ? O_TRUNC : O_APPEND);
    int fd;
    do {
        fd = ::open(name, flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, mode);
    // When fdopen fails the descriptor still belongs to this function, so it is closed here.
    if (!f) ::close(fd);
    return f;
}

// Tries OV_DIAG_DIR, the current directory and one temporary directory, in that order, and returns
// the first file that opens. On success *path receives an allocated copy of the name, which the
// caller frees; on failure it stays null.
FILE *diag_file_open(const char *base, const char *mode, char **path) {
    if (path) *path = nullptr;
    if (!base || !mode) return nullptr;
    // Three slots cover the most that can be filled: one per step of the search. Each holds up to
    // 150 characters, and a longer directory is cut.
    char dirs[3][151];
    int ndirs = 0;
    if (const char *d = std::getenv("OV_DIAG_DIR")) copy_cut(dirs[ndirs++], sizeof dirs[0], d);
    dirs[ndirs++][0] = '\0';  // the current directory
    for (const char *v : {"OVTMP", "TMP", "TMPDIR", "TEMP"})
        if (const char *d = std::getenv(v)) {
            copy_cut(dirs[ndirs++], sizeof dirs[0], d);
            // Only the first of these variables that is set is used, even if its directory then
            // proves unusable.
            break;
        }
    for (int i = 0; i < ndirs; ++i) {
        char name[4200];
        if (dirs[i][0])
            std::snprintf(name, sizeof name, "%s/OV_%s", dirs[i], base);
        else
            std::snprintf(name, sizeof name, "OV_%s", base);
        FILE *f = open_private(name, mode);
        if (f) {
            if (path) *path = strdup(name);
            return f;
        }
    }
    return nullptr;
}

// Strips spaces only; tabs and newlines stay. Text made of nothing but spaces gives an empty
// string, not null. The caller frees the copy.
char *text_trim_copy(const char *text) {
    if (!text) return nullptr;
    while (*text == ' ') ++text;
    size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == ' ') --n;
    char *out = static_cast<char *>(std::malloc(n + 1));
    if (!out) return nullptr;
    std::memcpy(out, text, n);
    out[n] = '\0';
    return out;
}

// ---- Terminal -------------------------------------------------------------

bool os_term_raw(int fd, void *saved) {
    struct termios t;
    if (tcgetattr(fd, &t) != 0) return false;
    // saved must have room for a whole struct termios. It is filled before any change, so
    // os_term_restore can put the old settings back.
    if (saved) std::memcpy(saved, &t, sizeof t);
    t.c_iflag = IGNBRK | BRKINT | IGNPAR | IXON;
    // Dropping the other local flags turns off echo and line editing, while ISIG keeps the
    // interrupt and quit keys working.
    t.c_lflag = ISIG;
    // With a minimum of 1 and no timer, a read blocks until one byte arrives and then returns.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

bool os_term_restore(int fd, const void *saved) {
    if (!saved) return false;
    return tcsetattr(fd, TCSANOW, static_cast<const struct termios *>(saved)) == 0;
}

// ---- Locale ---------------------------------------------------------------

const char *os_locale_name() {
    // The first variable that is set decides, even when its value is empty. The result points into
    // the environment and is not a copy.
    for (const char *v : {"LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LANG"})
        if (const char *value = std::getenv(v)) return value;
    return nullptr;
}

const char *os_locale_canonical(const char *name) {
    if (!name) return nullptr;
    // Aliases match without regard to letter case. A name that is no alias comes back as the
    // caller's own pointer, so the result must not be freed.
    for (const auto &a : kLocaleAliases)
        if (strcasecmp(a.alias, name) == 0) return kLocaleCanonical[a.canonical];
    return name;
}

bool os_locale_is_english_latin1(const char *name) {
    const char *c = os_locale_canonical(name);
    // The length 15 is "en_" (3), a two-letter territory and ".ISO8859-1" (10), as in
    // "en_US.ISO8859-1". Checking it first guarantees that c + 5 lies within the text.
    return c && std::strlen(c) == 15 && strncasecmp(c, "en_", 3) == 0 && strcasecmp(c + 5, ".ISO8859-1") == 0;
}

// ---- Process clock anchor -------------------------------------------------

namespace {
// Guards the three values below, which belong together: a clock reading and the calendar time
// taken at that moment.
std::mutex g_anchor_lock;
bool g_anchor_set = false;
uint64_t g_anchor_reading = 0;
a_timestamp g_anchor_ts{0, 0};

// The caller must hold g_anchor_lock. The two clocks are read back to back because any gap between
// them would shift each converted timestamp.
void take_anchor_locked() {
    g_anchor_reading = clock_read_ms();
    dt_now_timestamp(&g_anchor_ts);
    g_anchor_set = true;
}
}  // namespace

// Takes a fresh anchor even if one exists, so later conversions follow the calendar time of this
// call.
void clock_anchor_init() {
    std::lock_guard<std::mutex> g(g_anchor_lock);
    take_anchor_locked();
}

void clock_to_timestamp(uint64_t reading, a_timestamp *timestamp) {
    uint64_t anchor_reading;
    a_timestamp anchor_ts;
    {
        std::lock_guard<std::mutex> g(g_anchor_lock);
        // The first conversion takes the anchor itself if clock_anchor_init has not run.
        if (!g_anchor_set) take_anchor_locked();
        anchor_reading = g_anchor_reading;
        anchor_ts = g_anchor_ts;
    }
    // Works on copies of the pair made under one lock, so it cannot mix an old reading with a new
    // timestamp, and the conversion runs without holding the lock.
    clock_to_timestamp_at(reading, timestamp, anchor_reading, anchor_ts);
}

void clock_now(uint64_t *reading) { clock_read_ms(reading); }

int64_t clock_elapsed_ms(uint64_t later, uint64_t earlier) { return clock_diff_ms(later, earlier); }

int64_t clock_elapsed_us(uint64_t later, uint64_t earlier) { return clock_diff_us(later, earlier); }
