// Asynchronous-I/O workers, the loadable AIO library table, synchronous and
// deferred file I/O. Each worker owns a ring of request records guarded by
// its own mutex; a new request goes to the worker with the shortest queue.
// Completions run on the worker thread (thread mode) or are queued to the
// foreground ready queue for a soak thread (fiber mode).
#include "utils/tasking/task_io.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "engine/server/server_startup.h"
#include "utils/tasking/fiber.h"
#include "utils/tasking/task.h"
#include "utils/tasking/task_system.h"
#include "utils/unix/io_trace.h"

namespace {

struct Request {
    Request *next;
    int fd;
    uint32_t size;
    void *buffer;
    uint32_t offset_low, offset_high;
    int write;
};

struct ControlObject {
    IODeferral *owner;
    Request request;
};
static_assert(sizeof(ControlObject) == 32, "control object of the built-in workers is 32 bytes");

struct Worker {
    pthread_t thread;
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    Request *tail;  // ring: tail links to head
    int length;
};

typedef int (*LibVersion)();
typedef int (*LibInit)(int, AioCallback);
typedef int (*LibFini)();
typedef int (*LibIo)(int, void *, uint32_t, uint32_t, uint32_t, void *, int);
typedef int (*LibTest)(const char *);

struct LibraryRow {
    const char *name;
    uint32_t control_size;
};
const LibraryRow kLibraries[] = {{"liborvlaiod.so", 64}, {"liborvlaioa.so", 64}, {"liborvpaio.so", 144}};

Worker *g_workers = nullptr;
int g_worker_count = 0;
std::atomic<int> g_stop{0};
AioCallback g_callback = nullptr;
std::atomic<uint32_t> g_served{0};
uint32_t g_control_size = sizeof(ControlObject);

void *g_lib = nullptr;
const char *g_lib_name = nullptr;
LibInit g_lib_init = nullptr;
LibFini g_lib_fini = nullptr;
LibIo g_lib_read = nullptr, g_lib_write = nullptr;
LibTest g_lib_test = nullptr;
LibVersion g_lib_version = nullptr;

pthread_once_t g_start_once = PTHREAD_ONCE_INIT;
int g_start_result = 0;

ssize_t pread_full(int fd, void *buf, size_t n, off_t off) {
    for (;;) {
        ssize_t r = pread(fd, buf, n, off);
        if (r >= 0 || errno != EINTR) return r;
    }
}

ssize_t pwrite_full(int fd, const void *buf, size_t n, off_t off) {
    for (;;) {
        ssize_t r = pwrite(fd, buf, n, off);
        if (r >= 0 || errno != EINTR) return r;
    }
}

inline off_t offset_of(uint32_t low, uint32_t high) {
    return static_cast<off_t>((static_cast<uint64_t>(high) << 32) | low);
}

void *worker_main(void *p) {
    Worker *w = static_cast<Worker *>(p);
    bool finished_one = false;
    for (;;) {
        pthread_mutex_lock(&w->mutex);
        if (finished_one) --w->length;
        while (!w->tail && !g_stop.load()) pthread_cond_wait(&w->cond, &w->mutex);
        if (g_stop.load()) {
            pthread_mutex_unlock(&w->mutex);
            return nullptr;
        }
        Request *head = w->tail->next;
        if (head == w->tail)
            w->tail = nullptr;
        else
            w->tail->next = head->next;
        pthread_mutex_unlock(&w->mutex);
        ControlObject *c =
            reinterpret_cast<ControlObject *>(reinterpret_cast<char *>(head) - offsetof(ControlObject, request));
        errno = 0;
        ssize_t r =
            head->write
                ? pwrite_full(head->fd, head->buffer, head->size, offset_of(head->offset_low, head->offset_high))
                : pread_full(head->fd, head->buffer, head->size, offset_of(head->offset_low, head->offset_high));
        int err = r < 0 ? errno : 0;
        g_served.fetch_add(1);
        g_callback(c->owner, static_cast<int>(r), err);
        finished_one = true;
    }
}

void try_libraries(int n, AioCallback callback) {
    int major = 0, minor = 0, patch = 0;
    if (os_kernel_version(&major, &minor, &patch)) {
        bool old = major < 2 || (major == 2 && minor < 6) || (major == 2 && minor == 6 && patch <= 11);
        if (old) {
            // The text of message 17773.
            srv_console_message("The kernel is older than 2.6.12: asynchronous I/O libraries are not used");
            return;
        }
    }
    for (const LibraryRow &row : kLibraries) {
        void *h = dlopen(row.name, RTLD_NOW | RTLD_LOCAL);
        if (!h) continue;
        LibInit init = reinterpret_cast<LibInit>(dlsym(h, "Init"));
        LibFini fini = reinterpret_cast<LibFini>(dlsym(h, "Fini"));
        LibIo rd = reinterpret_cast<LibIo>(dlsym(h, "Read"));
        LibIo wr = reinterpret_cast<LibIo>(dlsym(h, "Write"));
        LibTest test = reinterpret_cast<LibTest>(dlsym(h, "TestIo"));
        LibVersion version = reinterpret_cast<LibVersion>(dlsym(h, "Version"));
        if (init && fini && rd && wr && test && version && version() == 1 && init(n, callback)) {
            g_lib = h;
            g_lib_name = row.name;
            g_lib_init = init;
            g_lib_fini = fini;
            g_lib_read = rd;
            g_lib_write = wr;
            g_lib_test = test;
            g_lib_version = version;
            g_control_size = (row.control_size > 28 ? row.control_size : 28) + 4;
            return;
        }
        dlclose(h);
    }
}

int queue_request(int fd, void *buffer, uint32_t size, uint32_t lo, uint32_t hi, void *control, int write) {
    if (!g_worker_count) return ENXIO;
    ControlObject *c = static_cast<ControlObject *>(control);
    Request *r = &c->request;
    r->fd = fd;
    r->size = size;
    r->buffer = buffer;
    r->offset_low = lo;
    r->offset_high = hi;
    r->write = write;
    // Lengths are read without the workers' mutexes: the choice is a hint.
    int lengths[256];
    int n = g_worker_count < 256 ? g_worker_count : 256;
    for (int i = 0; i < n; ++i) lengths[i] = __atomic_load_n(&g_workers[i].length, __ATOMIC_RELAXED);
    Worker *w = &g_workers[aio_pick_worker(lengths, n)];
    pthread_mutex_lock(&w->mutex);
    // Only a worker whose ring was empty waits for the condition; one that
    // is busy finds the request when it takes its next one.
    const bool was_empty = !w->tail;
    if (was_empty) {
        r->next = r;
    } else {
        r->next = w->tail->next;
        w->tail->next = r;
    }
    w->tail = r;
    ++w->length;
    pthread_mutex_unlock(&w->mutex);
    // Signalled after the mutex is given up, so the woken worker does not
    // wait for it at once.
    if (was_empty) pthread_cond_signal(&w->cond);
    return 0;
}

// Takes a request back from the ring of the built-in worker it waits on, if
// no worker has taken it yet, and runs it on the calling thread; 1 when it
// ran here (its byte count and error then stand as a worker's would).
int serve_here(void *control, int *byte_count, int *error) {
    Request *r = &static_cast<ControlObject *>(control)->request;
    bool found = false;
    for (int i = 0; i < g_worker_count && !found; ++i) {
        Worker *w = &g_workers[i];
        pthread_mutex_lock(&w->mutex);
        if (Request *tail = w->tail) {
            Request *prev = tail;
            do {
                Request *cur = prev->next;
                if (cur == r) {
                    if (cur == prev)
                        w->tail = nullptr;
                    else {
                        prev->next = cur->next;
                        if (cur == tail) w->tail = prev;
                    }
                    --w->length;
                    found = true;
                    break;
                }
                prev = cur;
            } while (prev != tail);
        }
        pthread_mutex_unlock(&w->mutex);
    }
    if (!found) return 0;
    errno = 0;
    const ssize_t n = r->write ? pwrite_full(r->fd, r->buffer, r->size, offset_of(r->offset_low, r->offset_high))
                               : pread_full(r->fd, r->buffer, r->size, offset_of(r->offset_low, r->offset_high));
    *error = n < 0 ? errno : 0;
    *byte_count = static_cast<int>(n);
    g_served.fetch_add(1);
    return 1;
}

void start_default() {
    const char *env = getenv("OV_ASYNC_IOS");
    int n = env && *env ? atoi(env) : 255;
    g_start_result = aio_start(n, aio_complete, 0);
}

}  // namespace

IODeferral::~IODeferral() { free(control); }

void *aio_control_new(IODeferral *owner) {
    void *c = calloc(1, g_control_size);
    if (!c) {
        fputs("out of memory for an I/O control object\n", stderr);
        exit(1);
    }
    *static_cast<IODeferral **>(c) = owner;
    return c;
}

int aio_queue_length(int worker) {
    if (worker < 0 || worker >= g_worker_count) return 0;
    return __atomic_load_n(&g_workers[worker].length, __ATOMIC_RELAXED);
}

int aio_pick_worker(const int *lengths, int count) {
    int best = 0;
    for (int i = 1; i < count && lengths[best] > 0; ++i)
        if (lengths[i] < lengths[best]) best = i;
    return best;
}

int aio_start(int n, AioCallback callback, int no_library) {
    g_stop.store(0);
    g_callback = callback;
    int workers = aio_workers_for(n, getenv("OV_AIO_WORKERS"));
    g_workers = static_cast<Worker *>(calloc(static_cast<size_t>(workers), sizeof(Worker)));
    if (!g_workers) return 0;
    for (int i = 0; i < workers; ++i) {
        pthread_mutex_init(&g_workers[i].mutex, nullptr);
        pthread_cond_init(&g_workers[i].cond, nullptr);
        if (pthread_create(&g_workers[i].thread, nullptr, worker_main, &g_workers[i]) != 0) {
            g_worker_count = i;
            return 0;
        }
        pthread_detach(g_workers[i].thread);
        g_worker_count = i + 1;
    }
    if (!no_library) try_libraries(n, callback);
    if (!g_lib) {
        g_lib_init = nullptr;
        g_lib_fini = nullptr;
        g_lib_read = g_lib_write = nullptr;
        g_lib_test = nullptr;
        g_lib_version = nullptr;
    }
    return 1;
}

int aio_workers_for(int n, const char *env) {
    int workers = n / 50;
    if (env && *env) workers = atoi(env);
    // Fewer than one worker would leave requests with nobody to serve them.
    return workers < 1 ? 1 : workers;
}

int aio_ensure_started() {
    pthread_once(&g_start_once, start_default);
    return g_start_result;
}

int aio_worker_count() { return g_worker_count; }
int aio_library_loaded() { return g_lib != nullptr; }
const char *aio_library_name() { return g_lib_name; }
uint32_t aio_control_size() { return g_control_size; }
uint32_t aio_requests_served() { return g_served.load(); }

int aio_read(int fd, void *buffer, uint32_t size, uint32_t lo, uint32_t hi, void *control, int direct) {
    if (direct && g_lib_read) return g_lib_read(fd, buffer, size, lo, hi, static_cast<char *>(control) + 4, direct);
    return queue_request(fd, buffer, size, lo, hi, control, 0);
}

int aio_write(int fd, const void *buffer, uint32_t size, uint32_t lo, uint32_t hi, void *control, int direct) {
    if (direct && g_lib_write)
        return g_lib_write(fd, const_cast<void *>(buffer), size, lo, hi, static_cast<char *>(control) + 4, direct);
    return queue_request(fd, const_cast<void *>(buffer), size, lo, hi, control, 1);
}

int aio_test_io(const char *path) { return g_lib_test ? g_lib_test(path) : 0; }

void aio_complete(Deferral *d, int byte_count, int error) {
    IODeferral *io = static_cast<IODeferral *>(d);
    io->byte_count = byte_count;
    io->result_kind = 0;
    io->result_code = error;
    if (tsk_thread_mode())
        d->Post();
    else
        tsk_foreground_queue()->Put(d);
}

void SynchronousIO::Post() {
    Task *t = task;
    done.store(1);  // from here on the waiter may return and the object may be gone
    t->WakeRun(TSK_REASON_SYNC_IO);
}

// ---- synchronous I/O -------------------------------------------------------
// Trace records (when tracing is on): before (descriptor, buffer, size,
// offset) and after (count, error, buffer).
static inline void trace(uint32_t kind, uintptr_t a0, uintptr_t a1, uintptr_t a2, uintptr_t a3 = 0, uintptr_t a4 = 0) {
    if (io_trace_mask & kind) io_trace_event(kind, a0, a1, a2, a3, a4);
}

static OSStatus sync_io(TaskIoFile *file, void *buffer, uint32_t size, uint32_t lo, uint32_t hi, uint32_t *count,
                        bool write) {
    OSStatus st = {0, 0};
    const uint32_t before = write ? IOT_WRITE : IOT_READ, after = write ? IOT_WRITE_DONE : IOT_READ_DONE;
    trace(before, static_cast<uintptr_t>(file->fd), reinterpret_cast<uintptr_t>(buffer), size, lo, hi);
    if (tsk_thread_mode()) {
        ssize_t r = write ? pwrite_full(file->fd, buffer, size, offset_of(lo, hi))
                          : pread_full(file->fd, buffer, size, offset_of(lo, hi));
        if (r < 0) {
            st.code = errno;
            *count = 0;
        } else {
            *count = static_cast<uint32_t>(r);
        }
        trace(after, static_cast<uintptr_t>(r), static_cast<uintptr_t>(st.code), reinterpret_cast<uintptr_t>(buffer));
        return st;
    }
    Task *self = tsk_current_or_adopt();
    aio_ensure_started();
    SynchronousIO io(self);
    io.control = aio_control_new(&io);
    int rc = write ? aio_write(file->fd, buffer, size, lo, hi, io.control, file->direct)
                   : aio_read(file->fd, buffer, size, lo, hi, io.control, file->direct);
    if (rc != 0) {
        st.code = rc;
        *count = 0;
        trace(after, 0, static_cast<uintptr_t>(rc), reinterpret_cast<uintptr_t>(buffer));
        return st;
    }
    // A buffered write is a copy into the file system's cache: it is done on
    // this thread at once, as the worker would, rather than handed to it and
    // waited for (the worker's wake-up and this task's trip back through the
    // ready queue cost several times the copy; a durable commit writes its
    // log page so). Reads, which may wait for the device, and direct writes
    // stay with the workers while this thread runs other tasks.
    int served = 0, error = 0;
    if (write && !file->direct && serve_here(io.control, &served, &error)) {
        io.byte_count = served;
        io.result_kind = 0;
        io.result_code = error;
        io.done.store(1);
    }
    while (!io.done.load()) self->Wait(TSK_REASON_SYNC_IO);
    st.kind = io.result_kind;
    st.code = io.result_code;
    *count = io.byte_count < 0 ? 0 : static_cast<uint32_t>(io.byte_count);
    trace(after, static_cast<uintptr_t>(io.byte_count), static_cast<uintptr_t>(st.code),
          reinterpret_cast<uintptr_t>(buffer));
    return st;
}

OSStatus osf_sync_read(TaskIoFile *file, void *buffer, uint32_t size, uint32_t lo, uint32_t hi, uint32_t *count) {
    return sync_io(file, buffer, size, lo, hi, count, false);
}

OSStatus osf_sync_write(TaskIoFile *file, const void *buffer, uint32_t size, uint32_t lo, uint32_t hi,
                        uint32_t *count) {
    return sync_io(file, const_cast<void *>(buffer), size, lo, hi, count, true);
}

OSStatus osf_sync_read_into(TaskIoFile *file, MultipageBuffer *b, uint32_t size, uint32_t lo, uint32_t hi,
                            uint32_t *count) {
    OSStatus st = osf_sync_read(file, b->data, size, lo, hi, count);
    multipage_buffer_complete(b);
    return st;
}

OSStatus osf_truncate(TaskIoFile *file, uint32_t lo, uint32_t hi) {
    OSStatus st = {0, 0};
    trace(IOT_SETLEN, static_cast<uintptr_t>(file->fd), lo, hi);
    while (ftruncate(file->fd, offset_of(lo, hi)) != 0) {
        if (errno == EINTR) continue;
        st.code = errno;
        break;
    }
    trace(IOT_SETLEN_DONE, st.code ? static_cast<uintptr_t>(-1) : 0, static_cast<uintptr_t>(st.code), 0);
    return st;
}

OSStatus osf_truncate_sync(TaskIoFile *file, uint32_t lo, uint32_t hi) {
    OSStatus st = osf_truncate(file, lo, hi);
    if (st.code) return st;
    trace(IOT_FSYNC, static_cast<uintptr_t>(file->fd), 0, 0);
    while (fsync(file->fd) != 0) {
        if (errno == EINTR) continue;
        st.code = errno;
        break;
    }
    trace(IOT_FSYNC_DONE, static_cast<uintptr_t>(file->fd), static_cast<uintptr_t>(st.code ? -1 : 0), 0);
    return st;
}

// ---- deferred I/O ----------------------------------------------------------
namespace {
constexpr uint32_t kInProgress = 1u << 16;

void dio_start(TaskIoFile *file, void *target, uint32_t size, uint32_t lo, uint32_t hi, DeferredIO *d, uint32_t op) {
    aio_ensure_started();
    d->file = file;
    d->target = target;
    d->size = size;
    d->offset_low = lo;
    d->offset_high = hi;
    d->result_kind = 0;
    d->result_code = 0;
    d->byte_count = 0;
    d->status.store((op << 24) | kInProgress);
    if (!d->control) d->control = aio_control_new(d);
    void *buffer = op == 2 ? static_cast<MultipageBuffer *>(target)->data : target;
    trace(op == 1 ? IOT_AWRITE : IOT_AREAD, static_cast<uintptr_t>(file->fd), reinterpret_cast<uintptr_t>(buffer), size,
          lo, hi);
    int rc = op == 1 ? aio_write(file->fd, buffer, size, lo, hi, d->control, file->direct)
                     : aio_read(file->fd, buffer, size, lo, hi, d->control, file->direct);
    if (rc != 0) {
        d->byte_count = 0;
        d->result_code = rc;
        d->Post();
    }
}
}  // namespace

void DeferredIO::Post() {
    uint32_t op = status.load() >> 24;
    trace(op == 1   ? IOT_AWRITE_DONE
          : op == 2 ? IOT_OTHER_B
                    : IOT_AREAD_DONE,
          static_cast<uintptr_t>(byte_count), static_cast<uintptr_t>(result_code), reinterpret_cast<uintptr_t>(target));
    if (op == 2 && !(result_kind == 0 && result_code == EAGAIN))
        multipage_buffer_complete(static_cast<MultipageBuffer *>(target));
    uint32_t w = status.load();
    while (!status.compare_exchange_weak(w, w & ~(0xFFu << 16))) {
    }
    // The waiter may free this deferral as soon as the flag is clear: use only
    // the id taken in the swap.
    uint32_t waiter = w & 0xFFFF;
    if (waiter)
        if (Task *t = tsk_task_by_id(static_cast<uint16_t>(waiter))) t->Wake(TSK_REASON_DEFERRED_IO);
}

void dio_read(TaskIoFile *file, void *target, uint32_t size, uint32_t lo, uint32_t hi, DeferredIO *d) {
    dio_start(file, target, size, lo, hi, d, 0);
}

void dio_write(TaskIoFile *file, const void *target, uint32_t size, uint32_t lo, uint32_t hi, DeferredIO *d) {
    dio_start(file, const_cast<void *>(target), size, lo, hi, d, 1);
}

void dio_read_into(TaskIoFile *file, MultipageBuffer *target, uint32_t size, uint32_t lo, uint32_t hi, DeferredIO *d) {
    dio_start(file, target, size, lo, hi, d, 2);
}

int dio_wait(DeferredIO *d, Task *task, int retry) {
    for (;;) {
        uint32_t w = d->status.load();
        if (!(w & kInProgress)) {
            if (d->result_code == 0) return 1;
            if (!retry) return 0;
            uint32_t op = w >> 24, count = 0;
            OSStatus st;
            if (op == 1)
                st = osf_sync_write(d->file, d->target, d->size, d->offset_low, d->offset_high, &count);
            else if (op == 2)
                st = osf_sync_read_into(d->file, static_cast<MultipageBuffer *>(d->target), d->size, d->offset_low,
                                        d->offset_high, &count);
            else
                st = osf_sync_read(d->file, d->target, d->size, d->offset_low, d->offset_high, &count);
            d->result_kind = st.kind;
            d->result_code = st.code;
            d->byte_count = st.code ? -1 : static_cast<int>(count);
            return st.code == 0 ? 1 : 0;  // a failed retry is not reported as done
        }
        if (!retry) return 0;
        // A transfer still queued to a worker is done here instead of waited
        // for: on a busy machine the worker's wake-up and the completion's
        // trip through the ready queue to this task cost more than the
        // transfer (a page group the file system has cached is a copy).
        int served = 0, error = 0;
        if (d->control && serve_here(d->control, &served, &error)) {
            d->byte_count = served;
            d->result_kind = 0;
            d->result_code = error;
            d->Post();
            continue;
        }
        uint32_t nw = (w & 0xFFFF0000u) | task->id;
        if (!d->status.compare_exchange_strong(w, nw)) continue;
        task->Wait(TSK_REASON_DEFERRED_IO);
    }
}
