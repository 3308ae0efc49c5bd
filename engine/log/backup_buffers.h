// The buffers of a backup and the queue its readers hand them on by.
// The pool: page-aligned buffers of one size that readers and writers pass
// between them. Taking waits while every buffer is out and answers none
// once the pool is closed; giving one back wakes a waiter. It may grow by
// one buffer at a time while the pages it holds stay within a cap.
// The page queue: up to 16 runs {buffer, first page, bytes, file index}
// from readers to writers. A push waits while it is full, a pop while it is
// empty; a pop answers none once the input is closed and the queue is
// empty, or once it is aborted (the runs still queued are then drained by
// the aborting side). Waits are task waits under each object's light lock.
#pragma once
#include <stdint.h>

#include <vector>

#include "utils/tasking/light_lock.h"

class BackupBufferPool {
public:
    // count buffers of bytes each (whole pages of the backup). A buffer
    // that cannot be had leaves the pool smaller (see buffer_count).
    BackupBufferPool(uint32_t count, uint32_t bytes);
    ~BackupBufferPool();
    BackupBufferPool(const BackupBufferPool &) = delete;
    BackupBufferPool &operator=(const BackupBufferPool &) = delete;

    uint32_t buffer_bytes() const { return bytes_; }
    uint32_t buffer_count() const { return uint32_t(all_.size()); }
    // One buffer more when (buffers + 1) x pages per buffer stays within
    // max_pages (0: the pool never grows); false otherwise.
    bool Grow(uint32_t max_pages, uint32_t page_size);
    // Wakes every waiter; later takes answer none.
    void Close();

private:
    friend uint8_t *backup_buffer_take(BackupBufferPool *pool);
    friend void backup_buffer_give(BackupBufferPool *pool, uint8_t *buffer);
    uint32_t bytes_;
    std::vector<uint8_t *> free_;  // the buffers not taken
    std::vector<uint8_t *> all_;
    bool closed_ = false;
    LightLock lock_ = 0;
    TaskQueue waiters_ = nullptr;
};

uint8_t *backup_buffer_take(BackupBufferPool *pool);
void backup_buffer_give(BackupBufferPool *pool, uint8_t *buffer);

struct BackupRun {
    uint8_t *buffer = nullptr;
    uint32_t first_page = 0, bytes = 0, file = 0;
};

class BackupPageQueue {
public:
    static constexpr uint32_t kCapacity = 16;
    // False when the queue is aborted (the run stays the caller's).
    bool Push(const BackupRun &run);
    // False when closed and empty, or aborted.
    bool Pop(BackupRun *run);
    void CloseInput();
    // Wakes every waiter; the runs left are answered by Drain.
    void Abort();
    bool Drain(BackupRun *run);
    // The interval's pops, the entries seen at those pops and the bytes
    // popped, each reset by the read.
    void TakeStats(uint64_t *pops, uint64_t *depth_sum, uint64_t *bytes);

private:
    BackupRun runs_[kCapacity];
    uint32_t count_ = 0, head_ = 0, tail_ = 0;
    bool closed_ = false, aborted_ = false;
    uint64_t pops_ = 0, depth_sum_ = 0, bytes_popped_ = 0;
    LightLock lock_ = 0;
    TaskQueue not_full_ = nullptr, not_empty_ = nullptr;
};
