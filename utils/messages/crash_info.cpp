// Crash log, mini core and the support tool. The callback runs inside the
// crash signal handler: it formats into static buffers (only the first
// caller gets past the once-counter, so they are never shared), writes with
// write(2) and forks with the raw system call, so that no C library lock a
// crashed thread may hold (malloc, stdio, the time-zone lock, fork handlers)
// is ever taken. Local time uses the UTC offset captured at set-up. The
// mini core is written by the forked child; the parent waits on a pipe
// with a bound, so a child that dies or hangs never hangs the parent.
#include "utils/messages/crash_info.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <initializer_list>

#include "tasks/onsig.h"
#include "utils/config/os_env.h"
#include "utils/messages/inst_search.h"

// Passed unchanged to the support tool by the execve in mini_core_run.
extern char **environ;

namespace {

constexpr const char *kVersion = "10.0.1.3715";
// crash_sequence cuts exactly this suffix off the log path to build the core path, so every log
// name it works with must end in it.
constexpr const char *kLogSuffix = ".crash_log";
constexpr const char *kCoreSuffix = ".mini_core";
constexpr const char *kToolName = "orvsupport";
// Bounds the threads taken from the process and from its saved contexts together. The arrays hold
// one more, for the crashing thread's signal context when no listed thread matches it.
constexpr int kMaxThreads = 500;
constexpr int kMaxMappings = 500;
// 5 MiB. A larger anonymous mapping is normally left out of the core; consider_mapping holds the
// exceptions.
constexpr uint32_t kBigAnonymous = 0x500000;
// The parent gives the child this long to report before it stops waiting.
constexpr int kChildReportMs = 300 * 1000;

// Published by crash_info_setup with a release store once the fields the handler reads are filled
// in, and read with an acquire load. It is null until then, and crash_sequence gives up on null.
crash_info *g_record = nullptr;
// Counts the callers of the crash sequence. Whoever gets the old value 0 runs it; the counter is
// never reset, so the sequence runs at most once per process.
int g_crash_once = 0;
// Also gives the crashing thread its id in the mini core. It is 0 until a crash sequence starts,
// and mini_core_write then falls back to the process id.
long g_crash_tid = 0;  // the thread writing the crash information
int g_crash_done = 0;  // set once that thread is through

// ---- formatting into a fixed buffer ---------------------------------------

struct Out {
    char *p;
    // Counts the terminating NUL, so at most cap - 1 characters of text fit.
    size_t cap;
    size_t len = 0;
    // Sticky: once a piece did not fit, all later pieces are dropped too, so callers can chain
    // freely and test this once at the end.
    bool ok = true;
    Out(char *buffer, size_t size) : p(buffer), cap(size) {
        if (cap) p[0] = '\0';
    }
    // All or nothing: a piece that does not fit together with its NUL is dropped whole, and the
    // buffer stays a valid string. With cap 10 and len 6, three characters fit (6 + 3 + 1 = 10)
    // and four do not.
    Out &put(const char *s, size_t n) {
        if (!ok || len + n + 1 > cap) {
            ok = false;
            return *this;
        }
        memcpy(p + len, s, n);
        len += n;
        p[len] = '\0';
        return *this;
    }
    Out &str(const char *s) { return s ? put(s, strlen(s)) : *this; }
    Out &ch(char c) { return put(&c, 1); }
    // Digits come out lowest first into t and are then emitted backwards. The padding counts
    // digits only and follows the sign: dec(-5, 2) gives "-05". The width must not exceed the 24
    // places of t.
    Out &dec(long long v, int width = 0, char pad = '0') {
        char t[24];
        int n = 0;
        bool neg = v < 0;
        // Negating in unsigned arithmetic gives the right magnitude even for the smallest long
        // long, whose signed negation would overflow.
        unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(v) : v;
        // The test comes last so that 0 still yields one digit.
        do {
            t[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u);
        while (n < width) t[n++] = pad;
        if (neg) ch('-');
        while (n) ch(t[--n]);
        return *this;
    }
    // Always eight lower-case digits, filled from the right: 0x1F gives "0000001f".
    Out &hex8(uint32_t v) {
        static const char digits[] = "0123456789abcdef";
        char t[8];
        for (int i = 7; i >= 0; --i, v >>= 4) t[i] = digits[v & 15];
        return put(t, 8);
    }
};

// Carries on after short writes and interrupted calls. On false, part of the data may already be
// in the file, and errno still holds the reason when write reported an error.
bool write_all(int fd, const void *data, size_t n) {
    const char *p = static_cast<const char *>(data);
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// ---- local time without the C library's time-zone state -------------------

struct Civil {
    // month runs from 1 to 12 and weekday from 0 (Sunday) to 6, which is what ctime_text indexes
    // its name tables with.
    int year, month, day, hour, minute, second, weekday;
};

// Converts seconds since 1970 to a calendar date by arithmetic alone, so it can run in the signal
// handler. Days are counted from 1 March of year 0 in eras of 400 years (146097 days); starting
// the year in March puts the leap day at its end, where it disturbs no month offset.
Civil civil_from(long long t) {
    long long days = t / 86400, rem = t % 86400;
    // Division truncates towards zero, so times before 1970 need a correction: t = -1 gives day 0
    // and remainder -1, which becomes day -1 and 86399, that is 23:59:59 on 31 December 1969.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    Civil c;
    c.hour = static_cast<int>(rem / 3600);
    c.minute = static_cast<int>(rem % 3600 / 60);
    c.second = static_cast<int>(rem % 60);
    // 11 is 4 (Thursday) plus 7, and the 7 keeps the sum positive when the remainder is negative.
    // Day 0 gives 11 % 7 = 4; day -1 gives 10 % 7 = 3, a Wednesday.
    c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    // 719468 is the number of days from 1 March of year 0 to 1 January 1970. Day 0 traced through:
    // era 4, doe 135080, yoe 369, doy 306, mp 10, hence day 1, month 1 and year 369 + 1600 + 1 =
    // 1970.
    long long z = days + 719468;
    // Subtracting 146096 first makes the division round down for negative z: z = -1 gives era -1,
    // not 0.
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    // Takes the leap days out of the day count before dividing by 365, so that the last day of a
    // leap year does not spill into the next year.
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month number counted from March = 0. Five months from March hold 153 days, and the same
    // pattern repeats from August, so a linear formula replaces a table.
    long long mp = (5 * doy + 2) / 153;
    c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so they belong to the next calendar year.
    c.year = static_cast<int>(yoe + era * 400 + (c.month <= 2));
    return c;
}

// clock_gettime may be called from a signal handler. On failure the time is 0, and names and
// timestamps then show the epoch.
long now_seconds() {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    return static_cast<long>(ts.tv_sec);
}

// localtime_r can take the time-zone lock, so this must stay out of the crash path.
// crash_info_setup stores the result in the record and crash_sequence uses that copy; a
// daylight-saving change after set-up is therefore not followed.
long local_offset_now() {
    time_t t = time(nullptr);
    struct tm tm;
    if (!localtime_r(&t, &tm)) return 0;
    return tm.tm_gmtoff;
}

// The ctime_r text: "Www Mmm dd hh:mm:ss yyyy\n".
void ctime_text(Out &o, long long local) {
    // Three letters per name, so weekday 4 starts at offset 12, "Thu", and month m at 3 * (m - 1).
    static const char days[] = "SunMonTueWedThuFriSat";
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    Civil c = civil_from(local);
    o.put(days + 3 * c.weekday, 3).ch(' ').put(months + 3 * (c.month - 1), 3).ch(' ');
    // The day is padded with a blank and the time with zeros, as in "Mar  5 09:07:03".
    o.dec(c.day, 2, ' ').ch(' ').dec(c.hour, 2).ch(':').dec(c.minute, 2).ch(':').dec(c.second, 2);
    o.ch(' ').dec(c.year).ch('\n');
}

// The override becomes a single file name inside the diagnostic directory, so anything that could
// lead out of that directory is refused.
bool valid_base_override(const char *v) {
    if (!v || !*v || strchr(v, '/')) return false;
    return strcmp(v, ".") != 0 && strcmp(v, "..") != 0;
}

// Builds prefix, local date and time, pid and suffix, such as "a_20240305_090703_1234.crash_log".
// OVDIAGFILE_BASENAME replaces all of it but the suffix. The offset is a parameter so that the
// signal handler can pass the stored one. Returns the length without the NUL, or 0 with an empty
// string.
size_t base_name_at(char *out, size_t size, const char *prefix, const char *suffix, long offset, long pid) {
    if (!out || !size) return 0;
    Out o(out, size);
    if (const char *v = getenv("OVDIAGFILE_BASENAME")) {
        // A variable that is set but unusable, even if only empty, makes the call fail; it does
        // not fall back to the generated name.
        if (!valid_base_override(v)) {
            out[0] = '\0';
            return 0;
        }
        o.str(v);
    } else {
        Civil c = civil_from(static_cast<long long>(now_seconds()) + offset);
        o.str(prefix).dec(c.year, 4).dec(c.month, 2).dec(c.day, 2).ch('_');
        o.dec(c.hour, 2).dec(c.minute, 2).dec(c.second, 2).ch('_').dec(pid);
    }
    o.str(suffix);
    // Callers keep the name in arrays of CRASH_BASE_MAX + 1 bytes, so a longer one is refused even
    // when this buffer could hold it.
    if (!o.ok || o.len > CRASH_BASE_MAX) {
        out[0] = '\0';
        return 0;
    }
    return o.len;
}

// Opens the crash log for appending. An existing file is used only when it
// is a regular file of this user that nobody else may read; a new one is
// created owner-only, never through a symbolic link.
int open_private_append(const char *path) {
    // Tries without O_CREAT first, so an existing file can be told from a new one. The checks
    // below use the open descriptor, so what is examined is the very file that will be written.
    int fd = open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        // Any permission bit for group or others disqualifies the file: 0600 & 077 is 0, but 0640
        // & 077 is 040.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077)) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // Only a missing file leads on to creation. Other failures, such as the one O_NOFOLLOW gives
    // for a symbolic link, end here.
    if (errno != ENOENT) return -1;
    // O_EXCL makes this fail if something took the name since the first open.
    return open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// SIGUSR1 counts as a crash here and SIGABRT does not; for a signal outside this list
// crash_signal_callback returns 1 and writes nothing.
bool is_crash_signal(int sig) {
    return sig == SIGILL || sig == SIGBUS || sig == SIGFPE || sig == SIGUSR1 || sig == SIGSEGV;
}

const char *text_or_empty(const char *s) { return s ? s : ""; }

// ---- the mini core --------------------------------------------------------

// i386 register set in the kernel's order (user_regs_struct).
enum Reg {
    // The order is binding: PTRACE_GETREGS fills Thread::regs directly, and write_core_file copies
    // the array as it stands into the thread's status note.
    kEbx,
    kEcx,
    kEdx,
    kEsi,
    kEdi,
    kEbp,
    kEax,
    kDs,
    kEs,
    kFs,
    kGs,
    kOrigEax,
    kEip,
    kCs,
    kEflags,
    kEsp,
    kSs,
    // 17 registers, or 68 bytes.
    kRegCount
};

struct Thread {
    // A kernel thread id, except for the entries of add_saved_contexts, which carry the address of
    // their record.
    long tid;
    uint32_t regs[kRegCount];
};

struct Mapping {
    // Becomes one load segment of the core. file_size is either size or 0; with 0 the segment is
    // listed without its bytes.
    uint32_t start, size, file_size, flags;
};

// Static so that the child needs no allocation; only one child ever runs.
Thread g_threads[kMaxThreads + 1];
// All entries of g_threads in use. The traced ones come first, followed by saved contexts and
// possibly the signal context.
int g_thread_count;
// How many entries at the front of g_threads are really attached. detach_all must touch only
// these, since the later ones are not kernel threads under trace.
int g_attached_count;
Mapping g_maps[kMaxMappings];
int g_map_count;
uint8_t g_user[284];
uint8_t g_auxv[8192];
size_t g_auxv_len;
uint8_t g_psinfo[124];
// The 52-byte ELF header and 32 bytes for each program header: one per mapping and one for the
// notes.
uint8_t g_headers[52 + 32 * (kMaxMappings + 1)];
// Room for the largest possible set of notes, because NoteWriter does not check bounds. Each costs
// 20 bytes of header and name plus its contents, and all the contents are multiples of 4, so no
// padding adds to the sum. A new kind of note needs its size added here.
uint8_t g_notes[(20 + 284) + (20 + 124) + (20 + sizeof g_auxv) + (kMaxThreads + 1) * (20 + 144)];
// 4000 bytes of scratch space, shared by the traced memory copy, the zeros for unreadable pages
// and the padding after the notes.
uint32_t g_words[1000];
char g_line[8192];
// Holds the result of proc_path; each call overwrites the one before.
char g_path[128];

// Registers from a signal context (the general registers of mcontext).
void regs_from_context(const void *context, uint32_t *r) {
    const ucontext_t *uc = static_cast<const ucontext_t *>(context);
    const greg_t *g = uc->uc_mcontext.gregs;
    r[kEbx] = g[REG_EBX];
    r[kEcx] = g[REG_ECX];
    r[kEdx] = g[REG_EDX];
    r[kEsi] = g[REG_ESI];
    r[kEdi] = g[REG_EDI];
    r[kEbp] = g[REG_EBP];
    r[kEax] = g[REG_EAX];
    r[kDs] = g[REG_DS];
    r[kEs] = g[REG_ES];
    r[kFs] = g[REG_FS];
    r[kGs] = g[REG_GS];
    // The signal context has no such value. All ones tells a debugger that the thread was not
    // stopped in a system call.
    r[kOrigEax] = 0xFFFFFFFFu;
    r[kEip] = g[REG_EIP];
    r[kCs] = g[REG_CS];
    r[kEflags] = g[REG_EFL];
    r[kEsp] = g[REG_ESP];
    r[kSs] = g[REG_SS];
}

// Process id 0 selects the caller itself: proc_path(0, "maps") is "/proc/self/maps". The result
// lives in g_path, so use it before the next call.
const char *proc_path(long pid, const char *leaf) {
    Out o(g_path, sizeof g_path);
    o.str("/proc/");
    if (pid)
        o.dec(pid);
    else
        o.str("self");
    o.ch('/').str(leaf);
    return g_path;
}

// Gives -1 if anything but digits is found and 0 for an empty string; attach_all skips both, as a
// thread id must be positive.
long parse_dec(const char *s) {
    long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) v = v * 10 + (*s - '0');
    return *s ? -1 : v;
}

// Clears the count, so calling it again does nothing, and every exit of mini_core_write can call
// it whether or not tracing worked. The register copies in g_threads stay usable.
void detach_all() {
    for (int i = 0; i < g_attached_count; ++i)
        ptrace(PTRACE_DETACH, static_cast<pid_t>(g_threads[i].tid), nullptr, nullptr);
    g_attached_count = 0;
}

// Attaches every thread of pid. False (nothing attached) when tracing is
// refused: by the system, by a security module or by an emulator.
bool attach_all(long pid) {
    int dir = open(proc_path(pid, "task/"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    char buf[256];
    bool ok = true;
    for (;;) {
        // The directory is read with the raw system call into a stack buffer, since opendir would
        // allocate memory.
        long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            // The kernel's directory record. The name runs on past the one declared byte, and
            // reclen leads to the next record.
            struct Entry {
                uint64_t ino;
                int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const Entry *e = reinterpret_cast<const Entry *>(buf + at);
            at += e->reclen;
            if (e->name[0] == '.') continue;
            long tid = parse_dec(e->name);
            // Threads beyond the limit are neither attached nor stopped.
            if (tid <= 0 || g_attached_count >= kMaxThreads) continue;
            // One refusal abandons tracing as a whole: the threads attached so far are released
            // below and the core is made from the forked copy instead.
            if (ptrace(PTRACE_ATTACH, static_cast<pid_t>(tid), nullptr, nullptr) != 0) {
                ok = false;
                break;
            }
            int status = 0;
            // An attached thread can be inspected only once it has stopped, hence the wait. __WALL
            // covers threads as well as child processes, and 0x7f in the low byte of the status
            // means stopped; a thread that ended instead is not listed.
            if (waitpid(static_cast<pid_t>(tid), &status, __WALL) == tid && (status & 0xff) == 0x7f) {
                g_threads[g_attached_count].tid = tid;
                ++g_attached_count;
            } else {
                ptrace(PTRACE_DETACH, static_cast<pid_t>(tid), nullptr, nullptr);
            }
        }
        if (!ok) break;
    }
    close(dir);
    if (!ok || g_attached_count == 0) {
        detach_all();
        return false;
    }
    g_thread_count = g_attached_count;
    return true;
}

// Needs the threads attached and stopped. Reads the user area of the first thread (71 words) and
// the registers of all of them; on false the caller detaches.
bool read_traced_state() {
    pid_t first = static_cast<pid_t>(g_threads[0].tid);
    for (size_t i = 0; i < sizeof g_user / 4; ++i) {
        // The word itself is the return value and may be -1, so only errno can tell an error, and
        // it must be cleared before each call.
        errno = 0;
        long w = ptrace(PTRACE_PEEKUSER, first, reinterpret_cast<void *>(i * 4), nullptr);
        // Offsets the kernel does not let a tracer read are stored as zero.
        if (errno == EIO)
            w = 0;
        else if (errno)
            return false;
        uint32_t v = static_cast<uint32_t>(w);
        memcpy(g_user + i * 4, &v, 4);
    }
    for (int i = 0; i < g_thread_count; ++i)
        if (ptrace(PTRACE_GETREGS, static_cast<pid_t>(g_threads[i].tid), nullptr, g_threads[i].regs) != 0) return false;
    return true;
}

// Reads until the end of the file or until cap bytes are in, so a longer file is cut. No NUL is
// added; the caller must go by len.
bool read_file(const char *path, uint8_t *buf, size_t cap, size_t *len) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    *len = 0;
    for (;;) {
        if (*len == cap) break;
        ssize_t n = read(fd, buf + *len, cap - *len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        *len += static_cast<size_t>(n);
    }
    close(fd);
    return true;
}

// Loads the auxiliary vector for its note and returns the address of the vdso, or 0 if there is
// none, which consider_mapping takes as no match.
uint32_t read_auxv(long pid) {
    g_auxv_len = 0;
    if (!read_file(proc_path(pid, "auxv"), g_auxv, sizeof g_auxv, &g_auxv_len)) return 0;
    // Entries are 8 bytes, a type and a value of 4 each; an incomplete one at the end is cut off,
    // so 163 bytes become 160.
    g_auxv_len &= ~size_t(7);
    uint32_t vdso = 0;
    for (size_t i = 0; i + 8 <= g_auxv_len; i += 8) {
        uint32_t type, value;
        memcpy(&type, g_auxv + i, 4);
        memcpy(&value, g_auxv + i + 4, 4);
        // Type 33 is AT_SYSINFO_EHDR, the address of the vdso's ELF header.
        if (type == 33) vdso = value;
    }
    return vdso;
}

// Stops at the first character that is no hex digit and leaves s there, so the caller can check
// the separator. No digits at all give 0.
uint32_t parse_hex(const char *&s) {
    uint32_t v = 0;
    for (;; ++s) {
        char c = *s;
        if (c >= '0' && c <= '9')
            v = v * 16 + static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            v = v * 16 + static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            v = v * 16 + static_cast<uint32_t>(c - 'A' + 10);
        else
            return v;
    }
}

struct MapLine {
    uint32_t start, end, offset;
    bool r, w, x, anonymous;
};

// Takes a line such as "08048000-0804c000 rw-p 00001000 08:01 1234 /x": range, permissions,
// offset, device, inode. The path is not looked at. False for a malformed line or an empty range;
// end is exclusive.
bool parse_map_line(const char *s, MapLine *m) {
    m->start = parse_hex(s);
    if (*s++ != '-') return false;
    m->end = parse_hex(s);
    if (*s++ != ' ') return false;
    // Makes sure three permission characters exist before they are read.
    if (!s[0] || !s[1] || !s[2]) return false;
    m->r = s[0] == 'r';
    m->w = s[1] == 'w';
    m->x = s[2] == 'x';
    while (*s && *s != ' ') ++s;
    while (*s == ' ') ++s;
    m->offset = parse_hex(s);
    while (*s == ' ') ++s;
    while (*s && *s != ' ') ++s;  // device
    while (*s == ' ') ++s;
    long inode = 0;
    for (; *s >= '0' && *s <= '9'; ++s) inode = inode * 10 + (*s - '0');
    // No file offset and no inode means no file behind the mapping; the heap and the stack count
    // as anonymous too.
    m->anonymous = m->offset == 0 && inode == 0;
    return m->end > m->start;
}

// Index of the thread whose stack pointer lies in [start, end), or -1.
int thread_in(uint32_t start, uint32_t end) {
    // The lowest index wins when several stack pointers lie in the range.
    for (int i = 0; i < g_thread_count; ++i) {
        uint32_t sp = g_threads[i].regs[kEsp];
        if (sp >= start && sp < end) return i;
    }
    return -1;
}

void consider_mapping(const MapLine &m, uint32_t vdso, uint32_t page, uint32_t ctx_sp, uint32_t *ctx_lo,
                      uint32_t *ctx_hi) {
    // Comes before every early return: mini_core_write needs the range around the signal context's
    // stack pointer even if the mapping itself is left out. Both limits stay 0 when no mapping
    // matches.
    if (ctx_sp >= m.start && ctx_sp < m.end) {
        *ctx_lo = m.start;
        *ctx_hi = m.end;
    }
    if (g_map_count >= kMaxMappings) return;
    bool is_vdso = vdso && m.start == vdso;
    if (!m.r && !is_vdso) return;
    // Readable, executable and not writable is how program code is mapped; such mappings get no
    // segment at all.
    if (m.r && !m.w && m.x) return;
    int holder = thread_in(m.start, m.end);
    // A large anonymous mapping is kept if a thread's stack pointer lies in it, or if two mappings
    // are already in the table, so that it would become the third. One of exactly 5 MiB is not yet
    // large.
    if (m.anonymous && m.end - m.start > kBigAnonymous && holder < 0 && g_map_count != 2) return;
    uint32_t start = m.start;
    // For any thread but the first, the unused part below the stack pointer is cut off, rounded
    // down to a page: 0xbf801234 with 4096-byte pages starts at 0xbf801000. Index 0 keeps its
    // whole mapping.
    if (holder > 0) start = g_threads[holder].regs[kEsp] & ~(page - 1);
    Mapping &out = g_maps[g_map_count++];
    out.start = start;
    out.size = m.end - start;
    // Memory that cannot be written is only described, without its contents, which keeps the core
    // small.
    out.file_size = (m.w || is_vdso) ? out.size : 0;
    // The segment permission bits of ELF: 4 read, 2 write, 1 execute.
    out.flags = (m.r ? 4u : 0u) | (m.w ? 2u : 0u) | (m.x ? 1u : 0u);
}

// Calls `fn` for every parsed line of the process's memory map.
template <typename Fn>
bool for_each_map_line(long pid, Fn fn) {
    // The map is read in pieces through g_line, and an unfinished line is carried over to the next
    // read, so no allocation is needed. The function called must not use g_line itself.
    int fd = open(proc_path(pid, "maps"), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t have = 0;
    for (;;) {
        // One byte is kept back for the NUL that ends a last line without a newline.
        ssize_t n = read(fd, g_line + have, sizeof g_line - 1 - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (have) {
                g_line[have] = '\0';
                MapLine m;
                if (parse_map_line(g_line, &m)) fn(m);
            }
            break;
        }
        have += static_cast<size_t>(n);
        size_t from = 0;
        for (size_t i = 0; i < have; ++i) {
            if (g_line[i] != '\n') continue;
            g_line[i] = '\0';
            MapLine m;
            if (parse_map_line(g_line + from, &m)) fn(m);
            from = i + 1;
        }
        // If a full buffer without a newline were kept, the next read would have no room, return 0
        // and be taken for the end of the file.
        if (from == 0 && have == sizeof g_line - 1) from = have;  // an overlong line is passed over
        // Moves the unfinished line to the front; source and target can overlap, so memcpy would
        // not do.
        memmove(g_line, g_line + from, have - from);
        have -= from;
    }
    close(fd);
    return true;
}

// Reads one word of a stopped, traced process. errno is the only sign of failure, because every
// return value is also a possible word.
bool peek(pid_t tracee, uint32_t addr, uint32_t *out) {
    errno = 0;
    long w = ptrace(PTRACE_PEEKDATA, tracee, reinterpret_cast<void *>(static_cast<uintptr_t>(addr)), nullptr);
    if (errno) return false;
    *out = static_cast<uint32_t>(w);
    return true;
}

// Threads of a user-level scheduler that keeps its saved contexts in a
// chain of 376-byte records, found through a marker at the end of an
// anonymous mapping. Only present when the traced program made them.
void add_saved_contexts(long pid) {
    constexpr uint32_t kMarker = 0x05AF1BE8;
    // The marker is the last word of the mapping's final 376 bytes (93 * 4 = 372), and the word at
    // 91 * 4 = 364 holds the reference to the chain.
    constexpr uint32_t kRecord = 376;
    pid_t first = static_cast<pid_t>(g_threads[0].tid);
    uint32_t head_ref = 0;
    for_each_map_line(pid, [&](const MapLine &m) {
        // The first mapping with the marker wins; after it the remaining lines are passed over.
        if (head_ref || !m.anonymous || !m.r || m.end - m.start < kRecord) return;
        uint32_t base = m.end - kRecord, marker = 0, ref = 0;
        if (peek(first, base + 93 * 4, &marker) && marker == kMarker && peek(first, base + 91 * 4, &ref))
            head_ref = ref;
    });
    uint32_t record = 0;
    // The reference points to the chain's head pointer and not to the first record, so one more
    // read is needed.
    if (!head_ref || !peek(first, head_ref, &record)) return;
    // Each record starts with the address of the next, and 0 ends the chain. The thread limit also
    // ends a chain that runs in a circle.
    while (record && g_thread_count < kMaxThreads) {
        uint32_t w[25];
        // The whole record is read before a slot is taken, so an unreadable one adds no
        // half-filled thread; those already added stay.
        for (uint32_t i = 0; i < 25; ++i)
            if (!peek(first, record + i * 4, &w[i])) return;
        Thread &t = g_threads[g_thread_count++];
        memset(t.regs, 0, sizeof t.regs);
        // These threads have no kernel id, so the address of the record tells them apart in the
        // notes.
        t.tid = static_cast<long>(record);
        t.regs[kGs] = w[6];
        t.regs[kFs] = w[7];
        t.regs[kEs] = w[8];
        // Words 10 to 17 hold the general registers in the order in which the pushad instruction
        // leaves them in memory.
        const int general[] = {kEdi, kEsi, kEbp, kEsp, kEbx, kEdx, kEcx, kEax};
        for (int i = 0; i < 8; ++i) t.regs[general[i]] = w[10 + i];
        t.regs[kEip] = w[20];
        t.regs[kCs] = w[21];
        t.regs[kEflags] = w[22];
        t.regs[kSs] = w[24];
        record = w[0];
    }
}

bool read_mappings(long pid, uint32_t vdso, uint32_t page, uint32_t ctx_sp, uint32_t *ctx_lo, uint32_t *ctx_hi) {
    return for_each_map_line(pid, [&](const MapLine &m) { consider_mapping(m, vdso, page, ctx_sp, ctx_lo, ctx_hi); });
}

// pid chooses the /proc directory to read (0 for the caller's own), while target is the process id
// recorded in the note. The offsets are those of the i386 process information note: id at 12,
// program name at 28, arguments at 44.
void fill_psinfo(long pid, long target) {
    memset(g_psinfo, 0, sizeof g_psinfo);
    g_psinfo[1] = 'R';
    int32_t p = static_cast<int32_t>(target);
    memcpy(g_psinfo + 12, &p, 4);
    char exe[CRASH_PATH_MAX];
    ssize_t n = readlink(proc_path(pid, "exe"), exe, sizeof exe - 1);
    // readlink adds no NUL, which is why one byte of exe was kept back.
    if (n > 0) {
        exe[n] = '\0';
        const char *slash = strrchr(exe, '/');
        const char *base = slash ? slash + 1 : exe;
        size_t len = strlen(base);
        // The field has 16 bytes; a name of 16 or more characters fills it without a NUL.
        memcpy(g_psinfo + 28, base, len < 16 ? len : 16);
    }
    uint8_t args[80];
    size_t len = 0;
    if (read_file(proc_path(pid, "cmdline"), args, sizeof args, &len)) {
        // The kernel separates the arguments with NULs; blanks turn them into one readable line,
        // cut at 80 bytes.
        for (size_t i = 0; i < len; ++i)
            if (!args[i]) args[i] = ' ';
        memcpy(g_psinfo + 44, args, len);
    }
}

struct NoteWriter {
    uint8_t *p;
    size_t len = 0;
    // Appends one note: three words of header, the name "CORE" (5 bytes with its NUL, padded to
    // 8), then the contents padded to a multiple of 4. The caller's buffer must be large enough.
    void add(uint32_t type, const void *desc, uint32_t size) {
        uint32_t head[3] = {5, size, type};
        memcpy(p + len, head, 12);
        memcpy(p + len + 12, "CORE\0\0\0\0", 8);
        len += 20;
        memcpy(p + len, desc, size);
        len += size;
        while (len % 4) p[len++] = 0;
    }
};

void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
void put16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }

// Set from the record at the start of mini_core_write; write_memory uses it to step over
// unreadable pages.
uint32_t g_page = 4096;
uint32_t page_of(const Mapping &) { return g_page; }

// Writes one mapping's bytes: through the tracer, or from this process's
// own copy of the memory (a page that cannot be read is written as zeros).
bool write_memory(int fd, const Mapping &m, bool traced, pid_t first) {
    uint32_t done = 0;
    while (done < m.file_size) {
        uint32_t chunk = m.file_size - done;
        // Word-by-word reading fills g_words, so a traced 4096-byte page goes out as 4000 and then
        // 96 bytes. Without tracing, up to 1 MiB is handed to write at once.
        uint32_t limit = traced ? sizeof g_words : 1u << 20;
        if (chunk > limit) chunk = limit;
        uint32_t addr = m.start + done;
        if (traced) {
            for (uint32_t i = 0; i < chunk / 4; ++i) {
                errno = 0;
                long w = ptrace(PTRACE_PEEKDATA, first, reinterpret_cast<void *>(addr + i * 4), nullptr);
                // With tracing, one unreadable word fails the whole core, unlike the zero-filled
                // page below.
                if (errno) return false;
                g_words[i] = static_cast<uint32_t>(w);
            }
            if (!write_all(fd, g_words, chunk)) return false;
        } else {
            // write takes the bytes straight from the mapped address. On an unreadable page the
            // kernel then reports EFAULT, where a copy made here would raise SIGSEGV.
            ssize_t w = write(fd, reinterpret_cast<const void *>(static_cast<uintptr_t>(addr)), chunk);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno == EFAULT) {
                // One page cannot be read: write it as zeros and go on.
                chunk = m.file_size - done < page_of(m) ? m.file_size - done : page_of(m);
                memset(g_words, 0, sizeof g_words);
                for (uint32_t left = chunk; left;) {
                    uint32_t n = left < sizeof g_words ? left : sizeof g_words;
                    if (!write_all(fd, g_words, n)) return false;
                    left -= n;
                }
            } else if (w <= 0) {
                return false;
            } else {
                // After a short write only the bytes really written count; the loop goes on from
                // there.
                chunk = static_cast<uint32_t>(w);
            }
        }
        done += chunk;
    }
    return true;
}

// File layout: ELF header, program headers, notes, padding up to a page boundary, then the memory
// of each mapping in table order. All offsets are worked out beforehand, so the writes below must
// follow the same order and sizes.
bool write_core_file(int fd, long target, uint32_t page, bool traced) {
    NoteWriter notes{g_notes};
    notes.add(4, g_user, sizeof g_user);
    notes.add(3, g_psinfo, sizeof g_psinfo);
    notes.add(6, g_auxv, static_cast<uint32_t>(g_auxv_len));
    for (int i = 0; i < g_thread_count; ++i) {
        uint8_t status[144];
        memset(status, 0, sizeof status);
        // In the 144-byte i386 status note the thread id is at offset 24 and the registers are at
        // 72; they end at 140 and the rest stays zero.
        put32(status + 24, static_cast<uint32_t>(g_threads[i].tid));
        memcpy(status + 72, g_threads[i].regs, sizeof g_threads[i].regs);
        notes.add(1, status, sizeof status);
    }
    uint32_t phnum = static_cast<uint32_t>(g_map_count) + 1;
    uint32_t note_off = 52 + 32 * phnum;
    // Rounds up to a page. With 3 mappings, 2 threads and 160 bytes of auxiliary vector, the notes
    // start at 52 + 32 * 4 = 180 and take 304 + 144 + 180 + 2 * 164 = 956 bytes; they end at 1136,
    // so the memory starts at 4096.
    uint32_t mem_off = (note_off + static_cast<uint32_t>(notes.len) + page - 1) & ~(page - 1);

    uint8_t *h = g_headers;
    memset(h, 0, 52 + 32 * phnum);
    // The ELF mark, then 32-bit, little-endian, version 1.
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1, 0};
    memcpy(h, ident, sizeof ident);
    put16(h + 16, 4);  // core
    put16(h + 18, 3);  // x86
    put32(h + 20, 1);
    put32(h + 28, 52);  // program headers follow the ELF header
    put16(h + 40, 52);
    put16(h + 42, 32);
    put16(h + 44, static_cast<uint16_t>(phnum));
    uint8_t *ph = h + 52;
    put32(ph, 4);  // the notes
    put32(ph + 4, note_off);
    put32(ph + 16, static_cast<uint32_t>(notes.len));
    // Running file offset. It grows by file_size and not by size, so a segment without contents
    // takes no space in the file.
    uint32_t off = mem_off;
    for (int i = 0; i < g_map_count; ++i) {
        uint8_t *e = ph + 32 * (i + 1);
        const Mapping &m = g_maps[i];
        put32(e, 1);
        put32(e + 4, off);
        put32(e + 8, m.start);
        put32(e + 16, m.file_size);
        put32(e + 20, m.size);
        put32(e + 24, m.flags);
        put32(e + 28, page);
        off += m.file_size;
    }
    if (!write_all(fd, h, 52 + 32 * phnum) || !write_all(fd, g_notes, notes.len)) return false;
    uint32_t pad = mem_off - note_off - static_cast<uint32_t>(notes.len);
    // g_words must be set here, as the padding is written from it; write_memory overwrites it
    // later.
    memset(g_words, 0xFF, sizeof g_words);
    while (pad) {
        uint32_t n = pad < sizeof g_words ? pad : sizeof g_words;
        if (!write_all(fd, g_words, n)) return false;
        pad -= n;
    }
    pid_t first = traced ? static_cast<pid_t>(g_threads[0].tid) : 0;
    for (int i = 0; i < g_map_count; ++i)
        if (g_maps[i].file_size && !write_memory(fd, g_maps[i], traced, first)) return false;
    (void)target;
    return true;
}

// Adds a line to the crash log from the child (the log is complete by then).
void note_in_crash_log(const char *text) {
    if (!g_record || !g_record->crash_file[0]) return;
    int fd = open_private_append(g_record->crash_file);
    if (fd < 0) return;
    write_all(fd, text, strlen(text));
    close(fd);
}

}  // namespace

// ---- names -----------------------------------------------------------------

size_t diag_file_base_name(char *out, size_t size, const char *prefix, const char *suffix) {
    // Looks up the current offset through the C library, so this and the functions built on it are
    // for normal code and not for the signal handler.
    return base_name_at(out, size, text_or_empty(prefix), text_or_empty(suffix), local_offset_now(),
                        static_cast<long>(getpid()));
}

size_t crash_log_base_name(char *out, size_t size, const char *prefix) {
    return diag_file_base_name(out, size, prefix, kLogSuffix);
}

size_t mini_core_base_name(char *out, size_t size, const char *prefix) {
    return diag_file_base_name(out, size, prefix, kCoreSuffix);
}

// Joins the name with the directory through diag_file_path. When no name can be built, out is left
// empty and the result is 0.
size_t diag_file_full_path(char *out, size_t size, const char *prefix, const char *suffix) {
    char base[CRASH_BASE_MAX + 1];
    if (!out || !size) return 0;
    out[0] = '\0';
    if (!diag_file_base_name(base, sizeof base, prefix, suffix)) return 0;
    return diag_file_path(base, out, size);
}

// Chooses the directory for crash files and returns its length, or 0 with an empty string if none
// is usable. It can create a directory and is called at set-up, so the crash path only has to join
// strings.
size_t crash_diag_dir(char *out, size_t size) {
    if (!out || !size) return 0;
    char dir[CRASH_PATH_MAX];
    if (!diag_dir(dir, sizeof dir)) {
        out[0] = '\0';
        return 0;
    }
    // A result of "." is not used, since the current directory can change; an absolute temporary
    // directory takes its place.
    if (strcmp(dir, ".") == 0) {
        const char *tmp = nullptr;
        // The first variable holding an absolute path wins; unset and relative ones are passed
        // over.
        for (const char *v : {"OVTMP", "TMP", "TMPDIR", "TEMP"})
            if ((tmp = getenv(v)) && *tmp == '/') break;
        // After the loop tmp may still hold the last variable's value, null or relative, so it is
        // tested again.
        if (!tmp || *tmp != '/') tmp = "/tmp";
        Out o(dir, sizeof dir);
        if (!o.str(tmp).ok) return out[0] = '\0', 0;
    }
    struct stat st;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return out[0] = '\0', 0;
    Out o(out, size);
    o.str(dir);
    // /tmp with its usual mode 1777 falls in here, so user 1000 gets /tmp/orv-diag-1000.
    if (st.st_mode & S_IWOTH) {
        // Anyone may write here: keep the files in a directory of our own.
        o.str("/orv-diag-").dec(static_cast<long>(geteuid()));
        if (!o.ok) return out[0] = '\0', 0;
        // An existing entry is accepted for now. The lstat that follows makes sure it is a real
        // directory, not a link, that belongs to this user and is closed to others.
        if (mkdir(out, 0700) != 0 && errno != EEXIST) return out[0] = '\0', 0;
        struct stat own;
        if (lstat(out, &own) != 0 || !S_ISDIR(own.st_mode) || own.st_uid != geteuid() || (own.st_mode & 077))
            return out[0] = '\0', 0;
    }
    return o.ok ? o.len : (out[0] = '\0', 0);
}

// ---- the record ------------------------------------------------------------

void crash_info_init(crash_info *record) {
    // Must run before crash_info_setup, which reads the active flag.
    if (!record) return;
    memset(record, 0, sizeof *record);
    record->page_size = 4096;
}

// Gathers everything the handler will need while allocation and locks are still allowed. Returns 1
// when the record is ready, also on a repeated call, and 0 when no directory was found; the
// handlers are then not installed.
int crash_info_setup(crash_info *record, void *sigs) {
    if (!record) return 0;
    if (record->active) return 1;
    record->crash_file[0] = '\0';
    // One byte is held back for the slash added below.
    size_t n = crash_diag_dir(record->diag_dir, sizeof record->diag_dir - 1);
    if (!n) return 0;
    if (record->diag_dir[n - 1] != '/') {
        record->diag_dir[n] = '/';
        record->diag_dir[n + 1] = '\0';
    }
    // An empty path means no tool: mini_core_run still writes the core but starts nothing.
    if (!inst_find_code_file(kToolName, record->tool_path, sizeof record->tool_path)) record->tool_path[0] = '\0';
    int status = 0;
    os_system_name(record->os_text, sizeof record->os_text, &status);
    os_processor_from_cpu(record->processor_text, sizeof record->processor_text);
    os_build_processor(record->exec_arch_text, sizeof record->exec_arch_text);
    if (!exe_path(record->exec_path_text, sizeof record->exec_path_text)) record->exec_path_text[0] = '\0';
    record->utc_offset = local_offset_now();
    long page = sysconf(_SC_PAGESIZE);
    record->page_size = page > 0 ? page : 4096;
    ut_onsig_install_signal_handlers(sigs);
    // Release order makes the fields written above visible to any thread that finds the pointer.
    __atomic_store_n(&g_record, record, __ATOMIC_RELEASE);
    record->active = true;
    return 1;
}

// Has no effect before a successful set-up. The callback ignores its pointer argument and takes
// the record from g_record.
void crash_info_register_callback(crash_info *record) {
    if (record && record->active) ut_onsig_call_add(0, crash_signal_callback, record);
}

// Copies before freeing, so the old text survives a failed allocation and text may even be the
// current value.
static void replace_text(char **slot, const char *text) {
    size_t n = strlen(text);
    char *copy = static_cast<char *>(malloc(n + 1));
    if (!copy) return;
    memcpy(copy, text, n + 1);
    free(*slot);
    *slot = copy;
}

// The record keeps its own copy, passed to the tool after -crashpn. A call before set-up, or with
// null, is ignored.
void crash_info_set_process_name(crash_info *record, const char *text) {
    if (record && record->active && text) replace_text(&record->process_name, text);
}

void crash_info_set_server_name(crash_info *record, const char *text) {
    if (record && record->active && text) replace_text(&record->server_name, text);
}

// Frees just the two names and clears them, so a second call does no harm. The record stays
// published, so its memory must remain valid as long as a crash can still be handled.
void crash_info_destroy(crash_info *record) {
    if (!record || !record->active) return;
    free(record->process_name);
    free(record->server_name);
    record->process_name = record->server_name = nullptr;
}

crash_info *crash_info_current() { return __atomic_load_n(&g_record, __ATOMIC_ACQUIRE); }

// ---- the crash sequence ----------------------------------------------------

static int crash_sequence(int sig, const siginfo_t *info, const void *log_context, const void *core_context) {
    // Writes the log first and the core only if the log succeeded. The two contexts are separate
    // because a fatal error without a signal has none for the log but still has registers for the
    // core.
    crash_info *rec = crash_info_current();
    if (!rec) return 0;
    static char base[CRASH_BASE_MAX + 1];
    long pid = static_cast<long>(syscall(SYS_getpid));
    if (!base_name_at(base, sizeof base, rec->prefix, kLogSuffix, rec->utc_offset, pid)) return 0;
    Out path(rec->crash_file, sizeof rec->crash_file);
    path.str(rec->diag_dir).str(base);
    if (!path.ok) return 0;
    if (!crash_log_write(rec->crash_file, pid, sig, info, log_context)) return 0;
    static char core[CRASH_PATH_MAX];
    Out c(core, sizeof core);
    // Log and core share one stem: "/d/a_1.crash_log" becomes "/d/a_1.mini_core". The subtraction
    // holds because base_name_at always ends the name with the suffix.
    c.put(rec->crash_file, path.len - strlen(kLogSuffix)).str(kCoreSuffix);
    if (!c.ok) return 0;
    return mini_core_run(rec->tool_path, core, pid, core_context);
}

// Another thread that crashes while the first crash is being written waits
// for it (bounded): returning at once would let the library end the process
// before the mini core is complete. The crashing thread itself never waits.
static void wait_for_first_crash() {
    long self = syscall(SYS_gettid);
    // A fault inside the crash sequence brings the same thread back here; it would otherwise wait
    // for itself until the time ran out.
    if (__atomic_load_n(&g_crash_tid, __ATOMIC_ACQUIRE) == self) return;
    struct timespec tick = {0, 20 * 1000 * 1000};
    // The bound is 310 seconds in steps of 20 ms, a little more than the 300 seconds the first
    // thread may wait for its child.
    for (long waited = 0; waited < kChildReportMs + 10000; waited += 20) {
        if (__atomic_load_n(&g_crash_done, __ATOMIC_ACQUIRE)) return;
        nanosleep(&tick, nullptr);
    }
}

// Returns 1 for signals that are no crash, the earlier call count (at least 1) for latecomers, and
// otherwise the result of the sequence: 1 only if log and core were both written.
int crash_signal_callback(int sig, void *, int, int, int, siginfo_t *info, void *context) {
    if (!is_crash_signal(sig)) return 1;
    int old = __atomic_fetch_add(&g_crash_once, 1, __ATOMIC_ACQ_REL);
    if (old) {
        wait_for_first_crash();
        return old;
    }
    // Stored before the sequence starts, so that a nested fault on this thread is recognised.
    __atomic_store_n(&g_crash_tid, static_cast<long>(syscall(SYS_gettid)), __ATOMIC_RELEASE);
    int r = crash_sequence(sig, info, context, context);
    // Set on failure too; otherwise waiting threads would stay until their limit.
    __atomic_store_n(&g_crash_done, 1, __ATOMIC_RELEASE);
    return r;
}

// Shares the once-counter with the signal path, so only one of the two writes files. A caller that
// comes second returns at once, without waiting.
int crash_info_write_fatal() {
    int old = __atomic_fetch_add(&g_crash_once, 1, __ATOMIC_ACQ_REL);
    if (old) return old;
    __atomic_store_n(&g_crash_tid, static_cast<long>(syscall(SYS_gettid)), __ATOMIC_RELEASE);
    // The log has no signal context; the mini core gets this thread's
    // registers as they are here.
    static ucontext_t here;
    const void *core_context = getcontext(&here) == 0 ? &here : nullptr;
    int r = crash_sequence(0, nullptr, nullptr, core_context);
    __atomic_store_n(&g_crash_done, 1, __ATOMIC_RELEASE);
    return r;
}

// Writes the log as KEY=value lines followed by a copy of the memory map. Works without a record,
// leaving the system texts empty. Returns 1 only if every write succeeded.
int crash_log_write(const char *path, long pid, int sig, const siginfo_t *info, const void *context) {
    if (!path || !*path) return 0;
    crash_info *rec = crash_info_current();
    int fd = open_private_append(path);
    if (fd < 0) return 0;
    static char buf[8192];
    Out o(buf, sizeof buf);
    o.str("TIMESTAMP=");
    ctime_text(o, static_cast<long long>(now_seconds()) + (rec ? rec->utc_offset : 0));
    o.str("VERSION=").str(kVersion).ch('\n');
    o.str("FILENAME=").str(path).ch('\n');
    o.str("OS=").str(rec ? rec->os_text : "").ch('\n');
    o.str("PROCESSOR=").str(rec ? rec->processor_text : "").ch('\n');
    o.str("EXEC_ARCH=").str(rec ? rec->exec_arch_text : "").ch('\n');
    if (rec && rec->exec_path_text[0]) o.str("EXEC_PATH=").str(rec->exec_path_text).ch('\n');
    o.str("PID=").dec(pid).ch('\n');
    o.str("SIG_CAUGHT=").dec(sig).ch('\n');
    // Many of these fields share storage in siginfo_t, so only those that belong to the signal
    // carry meaning; for SIGSEGV, si_pid merely shows the bits of the fault address.
    if (info) {
        o.str("SIG_INFO={si_signo=").dec(info->si_signo).str(",si_errno=").dec(info->si_errno);
        o.str(",si_code=").dec(info->si_code).str(",si_pid=").dec(info->si_pid);
        o.str(",si_uid=").dec(static_cast<long>(info->si_uid)).str(",si_status=").dec(info->si_status);
        o.str(",si_utime=").dec(static_cast<long>(info->si_utime));
        o.str(",si_stime=").dec(static_cast<long>(info->si_stime));
        o.str(",si_value=").dec(info->si_value.sival_int).str(",si_int=").dec(info->si_int);
        o.str(",si_ptr=").hex8(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info->si_ptr)));
        o.str(",si_add=").hex8(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info->si_addr)));
        o.str(",si_band=").dec(static_cast<long>(info->si_band)).str(",si_fd=").dec(info->si_fd);
        o.str("}\n");
    } else {
        o.str("SIG_INFO=NULL\n");
    }
    if (context) {
        o.str("CONTEXT=");
        const uint32_t *words = static_cast<const uint32_t *>(context);
        // The first 348 bytes of the context as raw words, 9 characters each, which makes 783
        // characters of the buffer.
        for (int i = 0; i < 87; ++i) o.hex8(words[i]).ch(' ');
        o.ch('\n');
    } else {
        o.str("CONTEXT=NULL\n");
    }
    o.str("MAP={\n");
    // The text goes out before the map is read, because the loop below reuses buf. If the text did
    // not fit, nothing is written and the call fails.
    bool ok = o.ok && write_all(fd, buf, o.len);
    int maps = ok ? open("/proc/self/maps", O_RDONLY | O_CLOEXEC) : -1;
    if (maps >= 0) {
        for (;;) {
            ssize_t n = read(maps, buf, 4096);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (!write_all(fd, buf, static_cast<size_t>(n))) {
                ok = false;
                break;
            }
        }
        close(maps);
    }
    ok = ok && write_all(fd, "}\n", 2);
    close(fd);
    return ok ? 1 : 0;
}

// The child writes the core, then turns into the support tool. Over the go pipe the parent lets it
// start; over the report pipe it sends back the 4-byte result. Returns that result, or 0 if no
// complete one arrived.
int mini_core_run(const char *tool_path, const char *core_path, long pid, const void *context) {
    int report[2], go[2];
    if (pipe2(report, O_CLOEXEC) != 0) return 0;
    if (pipe2(go, O_CLOEXEC) != 0) {
        close(report[0]);
        close(report[1]);
        return 0;
    }
    // The raw system call: the C library's fork would run fork handlers and
    // take locks that the crashed thread may hold.
    long child = syscall(SYS_fork);
    if (child < 0) {
        close(report[0]);
        close(report[1]);
        close(go[0]);
        close(go[1]);
        return 0;
    }
    if (child == 0) {
        // A fault in the child must end the child, not run the crash handler.
        for (int s : {SIGILL, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGUSR1}) signal(s, SIG_DFL);
        // The parent may be gone before the report is read: that must not end
        // the child before it has started the tool.
        signal(SIGPIPE, SIG_IGN);
        // The child drops the parent's pipe ends. If it kept go[1] open, the read below would
        // never see the end of the pipe should the parent die first.
        close(report[0]);
        close(go[1]);
        char byte;
        // Either the byte or the end of the pipe lets the child go on; only an interrupted call is
        // repeated.
        while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
        }
        close(go[0]);
        int32_t result = mini_core_write(core_path, pid, context);
        // Reported before the tool starts, so the parent does not wait for the tool.
        write_all(report[1], &result, sizeof result);
        crash_info *rec = crash_info_current();
        if (tool_path && *tool_path && result == 1 && rec) {
            // At most 8 arguments and the closing null are used. It is static because nothing can
            // be allocated here.
            static char *argv[11];
            int n = 0;
            argv[n++] = const_cast<char *>(tool_path);
            argv[n++] = const_cast<char *>("-crash");
            argv[n++] = rec->crash_file;
            if (rec->process_name) {
                argv[n++] = const_cast<char *>("-crashpn");
                argv[n++] = rec->process_name;
            }
            if (rec->server_name) {
                argv[n++] = const_cast<char *>("-crashsn");
                argv[n++] = rec->server_name;
            }
            if (rec->gui) argv[n++] = const_cast<char *>("-gui");
            argv[n] = nullptr;
            // The tool's path is absolute (the installation's own places only),
            // so it is started as found, never looked up along PATH.
            signal(SIGPIPE, SIG_DFL);
            // Returns only on failure. The pipe ends still open are close-on-exec, so the tool
            // does not inherit them.
            execve(tool_path, argv, environ);
        }
        // Ends the child at once, without exit handlers or flushing of buffers copied from the
        // parent.
        kill(static_cast<pid_t>(syscall(SYS_getpid)), SIGKILL);
        _exit(127);
    }
    // With its own copy of report[1] closed, the parent sees the end of the pipe when the child
    // dies without reporting.
    close(report[1]);
    close(go[0]);
    // Tracing by a child may need the parent's consent (a restricted ptrace
    // scope); the child starts only after it was given.
    prctl(PR_SET_PTRACER, static_cast<unsigned long>(child), 0, 0, 0);
    write_all(go[1], "g", 1);
    close(go[1]);
    int32_t result = 0;
    size_t got = 0;
    for (;;) {
        struct pollfd p = {report[0], POLLIN, 0};
        // The limit applies to each wait, and an interrupted wait starts over with the full time.
        int r = poll(&p, 1, kChildReportMs);
        if (r < 0 && errno == EINTR) continue;
        // Timeout or a poll error: the child is killed and the result stays 0.
        if (r <= 0) {
            kill(static_cast<pid_t>(child), SIGKILL);
            break;
        }
        ssize_t n = read(report[0], reinterpret_cast<char *>(&result) + got, sizeof result - got);
        if (n < 0 && errno == EINTR) continue;
        // The end of the pipe before 4 bytes means the child died early.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (got == sizeof result) break;
    }
    close(report[0]);
    return got == sizeof result ? result : 0;
}

// Builds the core in a fixed order: threads and registers, then the mappings, whose selection
// depends on the stack pointers, then the process information, and the file last. Returns 1 when
// the file is complete, otherwise 0 with no partial file left by this call.
int mini_core_write(const char *core_path, long pid, const void *context) {
    if (!core_path || !*core_path) return 0;
    crash_info *rec = crash_info_current();
    uint32_t page = static_cast<uint32_t>(rec ? rec->page_size : 4096);
    g_page = page;
    g_thread_count = g_attached_count = g_map_count = 0;
    memset(g_user, 0, sizeof g_user);

    // With tracing, the process's files are read by its id; without, this
    // child's own, which are the parent's as they were at the fork.
    bool traced = attach_all(pid) && read_traced_state();
    // Covers the case where attaching worked but reading the registers failed: no thread may be
    // left stopped.
    if (!traced) detach_all();
    // Must come before read_mappings, so that the stacks of these contexts are recognised and
    // kept.
    if (traced) add_saved_contexts(pid);
    long source = traced ? pid : 0;
    uint32_t ctx_regs[kRegCount];
    if (context) regs_from_context(context, ctx_regs);
    if (!traced) {
        // Without tracing, the signal context is the only source of registers. If that is missing
        // too, the core has no threads, only memory.
        g_thread_count = 0;
        if (context) {
            g_threads[0].tid = g_crash_tid ? g_crash_tid : pid;
            memcpy(g_threads[0].regs, ctx_regs, sizeof ctx_regs);
            // The user area starts with the registers, in the same order as Reg.
            memcpy(g_user, ctx_regs, sizeof ctx_regs);
            g_thread_count = 1;
        }
    }
    uint32_t vdso = read_auxv(source);
    uint32_t ctx_lo = 0, ctx_hi = 0;
    if (!read_mappings(source, vdso, page, context ? ctx_regs[kEsp] : 0, &ctx_lo, &ctx_hi)) {
        detach_all();
        return 0;
    }
    // A traced crashing thread is stopped inside the crash code, not at the fault. It is found as
    // the thread whose stack pointer lies in the same mapping as the context's, and is given the
    // registers from the moment of the crash.
    if (context && traced) {
        int t = ctx_hi ? thread_in(ctx_lo, ctx_hi) : -1;
        // No match, as when the handler runs on a separate stack: the context is added as an extra
        // thread, for which the arrays have their one spare slot.
        if (t < 0 && g_thread_count <= kMaxThreads) {
            t = g_thread_count++;
            g_threads[t].tid = g_crash_tid ? g_crash_tid : pid;
            memcpy(g_threads[t].regs, ctx_regs, sizeof ctx_regs);
        } else if (t >= 0) {
            // Segment registers and kOrigEax keep their traced values.
            for (int r : {kEbx, kEcx, kEdx, kEsi, kEdi, kEbp, kEax, kEsp, kEip, kEflags})
                g_threads[t].regs[r] = ctx_regs[r];
        }
    }
    fill_psinfo(source, pid);

    // Removes a leftover of the same name, since O_EXCL accepts only a new file. O_SYNC makes each
    // write reach the disk before the result is reported.
    unlink(core_path);
    int fd = open(core_path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_SYNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        detach_all();
        return 0;
    }
    if (!write_core_file(fd, pid, page, traced)) {
        // Closing, removing and detaching may change errno, so the cause of the failure is kept
        // for the caller.
        int saved = errno;
        close(fd);
        unlink(core_path);
        detach_all();
        errno = saved;
        return 0;
    }
    close(fd);
    // Lets the stopped threads run again, among them the parent's thread that waits for the
    // report.
    detach_all();
    if (!traced)
        note_in_crash_log(
            "MINI_CORE_NOTE=the process could not be traced: the mini core holds the memory as it "
            "was at the fork and only the crashing thread's registers\n");
    return 1;
}
