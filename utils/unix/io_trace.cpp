// I/O trace writer. Each thread assembles a whole record in a buffer of its
// own and hands it to the shared stream with one fwrite, so records never
// interleave. Buffers sit on a push-only lock-free list and are freed at
// stop. The trace file is created with mode 0600: it can hold copies of
// database pages.
#include "utils/unix/io_trace.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

#include "utils/unix/version_record.h"

// Writes I/O events to a binary trace file chosen by the environment. io_trace_start parses the
// settings, opens the file, writes the opening records and sets the mask last; from then on
// io_trace_event packs its arguments into a small stack header, and emit joins the common fields,
// that header and the data in the thread's buffer. The settings, the file pointer and the clock
// anchor have no lock, so they must be settled before the mask lets other threads in.
// io_trace_stop clears the mask first and frees the buffers last.
volatile uint32_t io_trace_mask = 0;

namespace {

void print_stderr(const char *text) { fprintf(stderr, "%s\n", text); }

struct ThreadBuffer {
    ThreadBuffer *next;
    uint8_t *buffer;
    uint32_t capacity;
};

struct Settings {
    int32_t version = 1;
    uint32_t mask = 0xFFFFFFFFu;
    int flush = 1;
    // Limits on the data bytes copied per event: -1 copies the whole transfer, 0 nothing.
    int32_t wdlength = -1, rdlength = -1, wlength = -1, rlength = -1;
};

Settings g_settings;
FILE *g_file = nullptr;
bool g_started = false;  // set once; tracing never restarts
std::atomic<ThreadBuffer *> g_buffers{nullptr};
thread_local ThreadBuffer *t_buffer = nullptr;
bool g_anchor_set = false;
uint32_t g_anchor = 0;

struct Keyword {
    const char *word;
    uint32_t bit;
};

const Keyword kKeywords[] = {
    {"s", IOT_TEXT},          {"r", IOT_READ},        {"rd", IOT_READ_DONE},    {"w", IOT_WRITE},
    {"wd", IOT_WRITE_DONE},   {"ar", IOT_AREAD},      {"ard", IOT_AREAD_DONE},  {"aw", IOT_AWRITE},
    {"awd", IOT_AWRITE_DONE}, {"fs", IOT_FSYNC},      {"fsd", IOT_FSYNC_DONE},  {"ds", IOT_DSYNC},
    {"dsd", IOT_DSYNC_DONE},  {"sl", IOT_SETLEN},     {"sld", IOT_SETLEN_DONE}, {"o", IOT_OPEN},
    {"c", IOT_CLOSE},         {"cd", IOT_CLOSE_DONE}, {"gr", IOT_GREAD},        {"agr", IOT_AGREAD},
    {"gl", IOT_GETLEN},
};

// Record assembly into the thread's buffer.
struct Rec {
    uint8_t *p;
    uint32_t len = 0;
    void u32(uint32_t v) {
        // Shifting fixes the byte order whatever the host's: 0x01020304 is stored as 04 03 02 01.
        for (int i = 0; i < 4; ++i) p[len++] = uint8_t(v >> (8 * i));
    }
    void u64(uint64_t v) {
        u32(uint32_t(v));
        u32(uint32_t(v >> 32));
    }
    void bytes(const void *src, uint32_t n) {
        // memcpy must not get a null source even for zero bytes, and records without data pass
        // null.
        if (n) memcpy(p + len, src, n);
        len += n;
    }
};

uint64_t sign_extend(uintptr_t w) { return uint64_t(int64_t(intptr_t(w))); }

uint64_t seconds_now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return uint64_t(tv.tv_sec);
}

// Gives the calling thread a buffer of at least `need` bytes, or null, on which the callers drop
// the record. The old contents are not kept when it grows, since each record is assembled from the
// start.
ThreadBuffer *thread_buffer(uint32_t need) {
    ThreadBuffer *b = t_buffer;
    if (!b) {
        b = static_cast<ThreadBuffer *>(calloc(1, sizeof *b));
        if (!b) return nullptr;
        // A failed exchange loads the current head into `head`, so the next pointer is set again
        // before each try.
        ThreadBuffer *head = g_buffers.load();
        do b->next = head;
        while (!g_buffers.compare_exchange_weak(head, b));
        t_buffer = b;
    }
    if (b->capacity < need) {
        free(b->buffer);
        b->buffer = static_cast<uint8_t *>(malloc(need));
        // Capacity 0 after a failed malloc makes the next call try again instead of using the null
        // buffer.
        b->capacity = b->buffer ? need : 0;
        if (!b->buffer) return nullptr;
    }
    return b;
}

// Data bytes to copy: the setting, -1 meaning all `available` bytes; never
// more than the transfer holds.
uint32_t data_count(int32_t setting, int64_t available) {
    // A failed transfer reports a negative count and has no data. With 4096 bytes available, a
    // setting of 16 gives 16 and -1 gives 4096.
    if (available < 0) available = 0;
    if (setting < 0 || setting > available) return uint32_t(available);
    return uint32_t(setting);
}

void emit(uint32_t kind, const uint8_t *head, uint32_t head_len, const void *data, uint32_t n) {
    if (!g_file) return;
    ThreadBuffer *b = thread_buffer(12 + head_len + n);
    if (!b) return;
    Rec r{b->buffer};
    r.u32(io_trace_clock_ms());
    r.u32(uint32_t(pthread_self()));
    r.u32(kind);
    r.bytes(head, head_len);
    r.bytes(data, n);
    fwrite(b->buffer, 1, r.len, g_file);
    if (g_settings.flush) fflush(g_file);
}

bool starts_with(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// Turns a list such as "r,w" into mask bits; *mask changes only when every word is known. strtok_r
// skips empty words, so "r,,w" means the same, and an empty list leaves just the open and close
// kinds, which are added in any case.
bool parse_events(const char *list, uint32_t *mask) {
    uint32_t m = 0;
    char copy[150];
    snprintf(copy, sizeof copy, "%s", list);
    char *save = nullptr;
    for (char *w = strtok_r(copy, ",", &save); w; w = strtok_r(nullptr, ",", &save)) {
        if (strcmp(w, "a") == 0) {
            m = 0xFFFFFFFFu;
            continue;
        }
        bool known = false;
        for (const Keyword &k : kKeywords)
            if (strcmp(w, k.word) == 0) {
                m |= k.bit;
                known = true;
            }
        if (!known) return false;
    }
    *mask = m | IOT_OPEN | IOT_CLOSE | IOT_CLOSE_DONE;
    return true;
}

FILE *open_trace_file(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "wb");
    if (!f) close(fd);
    return f;
}

// Calls emit directly and so bypasses the mask, which is still 0 when io_trace_start writes its
// texts.
void text_record(const char *text) {
    uint8_t head[4];
    Rec r{head};
    uint32_t n = uint32_t(strlen(text));
    r.u32(n);
    emit(IOT_TEXT, head, r.len, text, n);
}

}  // namespace

void (*io_trace_print_hook)(const char *text) = print_stderr;

// Seconds times 1000 wraps in 32 bits, but the unsigned difference stays right across a wrap:
// anchor 4294967290 and ms 10 give 16. The first call sets the anchor and answers 0.
uint32_t io_trace_clock_ms() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    uint32_t ms = uint32_t(tv.tv_sec) * 1000u + uint32_t(tv.tv_usec) / 1000u;
    if (!g_anchor_set) {
        g_anchor_set = true;
        g_anchor = ms;
        return 0;
    }
    return ms - g_anchor;
}

void io_trace_start() {
    const char *env = getenv("OV_IO_TRACE");
    if (!env || g_started) return;
    // Set before parsing, so a start that fails is not tried again either.
    g_started = true;
    char value[150];
    snprintf(value, sizeof value, "%s", env);
    char items[152];
    // The closing ';' lets the loop cut every item the same way. `value` stays whole because the
    // start record stores it.
    snprintf(items, sizeof items, "%s%s", value, value[0] && value[strlen(value) - 1] == ';' ? "" : ";");
    FILE *file = nullptr;
    bool failed = false;
    for (char *item = items; *item && !failed;) {
        char *end = strchr(item, ';');
        if (!end || end == item) break;  // an empty item ends the parse
        *end = '\0';
        if (starts_with(item, "log=")) {
            if (file) fclose(file);
            file = open_trace_file(item + 4);
            if (!file) {
                io_trace_print_hook("IO tracing FAILED");
                return;
            }
            io_trace_print_hook("Starting IO tracing");
        } else if (starts_with(item, "events=")) {
            if (!parse_events(item + 7, &g_settings.mask)) failed = true;
        } else if (starts_with(item, "noflus")) {
            // Matches by prefix, so "noflush" is taken too. Items that match no branch are skipped
            // without an error.
            g_settings.flush = 0;
        } else if (starts_with(item, "rlength=")) {
            g_settings.rlength = atoi(item + 8);
        } else if (starts_with(item, "wlength=")) {
            g_settings.wlength = atoi(item + 8);
        } else if (starts_with(item, "rdlength=")) {
            g_settings.rdlength = atoi(item + 9);
        } else if (starts_with(item, "wdlength=")) {
            g_settings.wdlength = atoi(item + 9);
        }
        item = end + 1;
    }
    if (failed || !file) {
        // An unknown event keyword leaves tracing off and the file closed.
        if (file) fclose(file);
        return;
    }
    g_file = file;
    io_trace_clock_ms();
    uint8_t head[16];
    Rec r{head};
    uint32_t n = uint32_t(strlen(value));
    r.u64(seconds_now());
    r.u32(n);
    emit(IOT_START, head, r.len, value, n);
    char line[64];
    snprintf(line, sizeof line, "IOTRACE_VERSION=%d", g_settings.version);
    text_record(line);
    text_record(ORV_PRODUCT_VERSION);
    // Last, because a set bit lets call sites in, and they need the file and the settings ready.
    io_trace_mask = g_settings.mask;
}

void io_trace_event(uint32_t kind, uintptr_t a0, uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5) {
    if (!(kind & io_trace_mask) || !g_file) return;
    int saved = errno;
    uint8_t head[64];
    Rec r{head};
    const void *data = nullptr;
    uint32_t n = 0;
    switch (kind) {
    case IOT_TEXT: {
        const char *text = reinterpret_cast<const char *>(a0);
        n = text ? uint32_t(strlen(text)) : 0;
        r.u32(n);
        data = text;
        break;
    }
    case IOT_READ:
    case IOT_WRITE:
    case IOT_AREAD:
    case IOT_AWRITE:
    case IOT_GREAD: {
        bool write_kind = kind == IOT_WRITE || kind == IOT_AWRITE;
        int32_t setting = write_kind ? g_settings.wlength : g_settings.rlength;
        // A null buffer still gives a record with the requested length, but no data. The length is
        // unsigned here, while the done kinds take a signed count.
        n = a1 ? data_count(setting, int64_t(uint32_t(a2))) : 0;
        r.u32(uint32_t(a0));
        r.u64(sign_extend(a1));
        r.u32(uint32_t(a2));
        // Offsets arrive as two 32-bit halves so that they fit 32-bit words: low 0x10 and high 1
        // make 0x100000010.
        r.u64(uint64_t(uint32_t(a4)) << 32 | uint32_t(a3));
        r.u32(n);
        data = reinterpret_cast<const void *>(a1);
        break;
    }
    case IOT_READ_DONE:
    case IOT_WRITE_DONE:
    case IOT_AREAD_DONE:
    case IOT_AWRITE_DONE: {
        bool write_kind = kind == IOT_WRITE_DONE || kind == IOT_AWRITE_DONE;
        int32_t setting = write_kind ? g_settings.wdlength : g_settings.rdlength;
        // Read as signed: a count of -1 from a failed transfer gives n = 0.
        n = a2 ? data_count(setting, int64_t(int32_t(a0))) : 0;
        r.u32(uint32_t(a0));
        r.u32(uint32_t(a1));
        r.u32(n);
        data = reinterpret_cast<const void *>(a2);
        break;
    }
    case IOT_AGREAD:
        n = a2 ? data_count(g_settings.rlength, int64_t(uint32_t(a3))) : 0;
        r.u32(uint32_t(a0));
        r.u64(sign_extend(a1));
        r.u64(sign_extend(a2));
        r.u32(uint32_t(a3));
        r.u64(uint64_t(uint32_t(a5)) << 32 | uint32_t(a4));
        r.u32(n);
        data = reinterpret_cast<const void *>(a2);
        break;
    case IOT_FSYNC:
    case IOT_DSYNC:
    case IOT_CLOSE:
        r.u32(uint32_t(a0));
        break;
    case IOT_FSYNC_DONE:
    case IOT_DSYNC_DONE:
    case IOT_CLOSE_DONE:
    case IOT_SETLEN_DONE:
    case IOT_OTHER_A:
        r.u32(uint32_t(a0));
        r.u32(uint32_t(a1));
        break;
    case IOT_SETLEN:
    case IOT_GETLEN:
        r.u32(uint32_t(a0));
        r.u64(uint64_t(uint32_t(a2)) << 32 | uint32_t(a1));
        break;
    case IOT_OPEN: {
        const char *name = reinterpret_cast<const char *>(a0);
        uint8_t tail[8];
        Rec t{tail};
        t.u32(uint32_t(a1));
        t.u32(uint32_t(a2));
        // name length, name, descriptor, flags: the name sits in the middle.
        uint32_t full = name ? uint32_t(strlen(name)) : 0;
        // emit puts data last and cannot place the tail after the name, so the record is built
        // here. A 10-byte name takes 12 + 4 + 10 + 8 = 34 bytes.
        ThreadBuffer *b = thread_buffer(12 + 4 + full + 8);
        if (b) {
            Rec w{b->buffer};
            w.u32(io_trace_clock_ms());
            w.u32(uint32_t(pthread_self()));
            w.u32(kind);
            w.u32(full);
            w.bytes(name, full);
            w.bytes(tail, t.len);
            fwrite(b->buffer, 1, w.len, g_file);
            if (g_settings.flush) fflush(g_file);
        }
        errno = saved;
        return;
    }
    case IOT_OTHER_B:
        r.u64(sign_extend(a0));
        r.u32(uint32_t(a1));
        r.u32(uint32_t(a2));
        break;
    default:
        errno = saved;
        return;
    }
    emit(kind, head, r.len, data, n);
    errno = saved;
}

void io_trace_stop() {
    io_trace_mask = 0;
    if (g_file) {
        uint8_t head[8];
        Rec r{head};
        r.u64(seconds_now());
        // emit does not look at the mask, so this record still gets out; it needs the thread's
        // buffer, so the freeing comes later.
        emit(IOT_STOP, head, r.len, nullptr, 0);
        fclose(g_file);
        g_file = nullptr;
    }
    ThreadBuffer *b = g_buffers.exchange(nullptr);
    while (b) {
        ThreadBuffer *next = b->next;
        free(b->buffer);
        free(b);
        b = next;
    }
    // Clears just the stopping thread's pointer; other threads' pointers still name freed buffers,
    // so tracing must not be switched on again.
    t_buffer = nullptr;
}
