// Synchronous and deferred file I/O for tasks. Thread mode: a synchronous
// read or write is a positioned system call on the caller's thread. Fiber
// mode: the request goes to the asynchronous-I/O worker threads (or to a
// loaded AIO library for descriptors opened for direct I/O) and the task
// waits with reason 4, so no soak thread ever blocks in the kernel. Deferred
// I/O (DeferredIO) completes later and wakes, with reason 512, the task that
// waits for it.
#pragma once
#include <stdint.h>

#include <atomic>

#include "utils/tasking/deferral.h"

class Task;
struct MultipageBuffer;

// The status pair of file operations: kind 0 with code = errno (0 = success).
struct OSStatus {
    int kind;
    int code;
};

// What the I/O calls need to know of an open file; the OS file layer's file
// object carries one.
struct TaskIoFile {
    int fd;
    int direct;        // served by a loaded AIO library when one is loaded
    const char *name;  // for messages
};

typedef void (*AioCallback)(Deferral *deferral, int byte_count, int error);

class IODeferral : public Deferral {
public:
    int result_kind = 0;
    int result_code = 0;
    int byte_count = 0;  // what the read or write returned, -1 on failure
    uint32_t size = 0, offset_low = 0, offset_high = 0;
    void *control = nullptr;  // control object: first word points back here
    TaskIoFile *file = nullptr;
    virtual ~IODeferral();

protected:
    IODeferral() = default;
};

class SynchronousIO : public IODeferral {
public:
    explicit SynchronousIO(Task *waiter) : task(waiter) {}
    void Post() override;
    const char *Name() override { return "synchronous IO"; }
    Task *task;
    std::atomic<int> done{0};  // set last, just before the waiter is woken
};

// Status word: bits 0-15 the waiting task's id, bit 16 in progress, bits
// 24-31 the operation (0 read, 1 write, 2 read into a multi-page buffer).
class DeferredIO : public IODeferral {
public:
    void Post() override;  // the completion
    const char *Name() override { return "asynchronous IO"; }
    void *target = nullptr;
    std::atomic<uint32_t> status{0};
    int in_progress() const { return (status.load() >> 16) & 0xFF; }
};

// ---- asynchronous-I/O workers ----------------------------------------------
// Starts max(n / 50, 1) workers (OV_AIO_WORKERS overrides, at least 1) and,
// unless no_library, tries the AIO libraries. 1 when every worker started.
int aio_start(int n, AioCallback callback, int no_library);
// Starts the workers once with OV_ASYNC_IOS (default 255) and aio_complete.
int aio_ensure_started();
// Workers for n asynchronous I/Os: n / 50, or the value of the
// OV_AIO_WORKERS text when given; never fewer than 1.
int aio_workers_for(int n, const char *workers_env);
int aio_worker_count();
// Requests queued to a built-in worker and not yet finished (for tests and
// diagnostics; 0 for no such worker).
int aio_queue_length(int worker);
// Which worker the next request goes to (shortest queue, lowest index on ties).
int aio_pick_worker(const int *lengths, int count);
int aio_read(int fd, void *buffer, uint32_t size, uint32_t offset_low, uint32_t offset_high, void *control, int direct);
int aio_write(int fd, const void *buffer, uint32_t size, uint32_t offset_low, uint32_t offset_high, void *control,
              int direct);
int aio_test_io(const char *path);
// 1 when a loadable AIO library is in use; its file name (or null).
int aio_library_loaded();
const char *aio_library_name();
// Bytes of a new control object: 32, or max(s, 28) + 4 for a library's size s.
uint32_t aio_control_size();
// The completion callback used with the built-in workers.
void aio_complete(Deferral *deferral, int byte_count, int error);
// Requests served by the built-in workers since start (for tests).
uint32_t aio_requests_served();
// A fresh control object for a deferral (zeroed; first word = the deferral).
void *aio_control_new(IODeferral *owner);

// ---- synchronous and deferred I/O ------------------------------------------
OSStatus osf_sync_read(TaskIoFile *file, void *buffer, uint32_t size, uint32_t offset_low, uint32_t offset_high,
                       uint32_t *byte_count);
OSStatus osf_sync_write(TaskIoFile *file, const void *buffer, uint32_t size, uint32_t offset_low, uint32_t offset_high,
                        uint32_t *byte_count);
OSStatus osf_sync_read_into(TaskIoFile *file, MultipageBuffer *buffer, uint32_t size, uint32_t offset_low,
                            uint32_t offset_high, uint32_t *byte_count);
OSStatus osf_truncate(TaskIoFile *file, uint32_t size_low, uint32_t size_high);
OSStatus osf_truncate_sync(TaskIoFile *file, uint32_t size_low, uint32_t size_high);

void dio_read(TaskIoFile *file, void *target, uint32_t size, uint32_t offset_low, uint32_t offset_high,
              DeferredIO *deferral);
void dio_write(TaskIoFile *file, const void *target, uint32_t size, uint32_t offset_low, uint32_t offset_high,
               DeferredIO *deferral);
void dio_read_into(TaskIoFile *file, MultipageBuffer *target, uint32_t size, uint32_t offset_low, uint32_t offset_high,
                   DeferredIO *deferral);
// 1 when the I/O is done (successfully, or retried synchronously with retry
// set); 0 when it failed or, without retry, is still in progress.
int dio_wait(DeferredIO *deferral, Task *task, int retry);
