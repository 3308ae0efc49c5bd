// The buffers of a backup and its page queue (backup_buffers.h).
#include "engine/log/backup_buffers.h"

#include <stdlib.h>

namespace {
// Hands page-aligned buffers between tasks and queues the filled runs in a ring. A task takes a
// buffer from the pool, sends it on in a run through Push and Pop, and gives it back for the next
// take. Pool and queue each keep their state under a lock of their own, and waits sit in loops
// that test the state again after waking. Close and Abort end the waits; CloseInput still lets
// queued runs be popped.
uint8_t *aligned(uint32_t bytes) {
    void *p = nullptr;
    if (posix_memalign(&p, 4096, bytes) != 0) return nullptr;
    return static_cast<uint8_t *>(p);
}
}  // namespace

BackupBufferPool::BackupBufferPool(uint32_t count, uint32_t bytes) : bytes_(bytes) {
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t *p = aligned(bytes);
        if (!p) break;
        // all_ keeps the pointer for the destructor and the count, free_ only while nobody holds
        // the buffer, so a new one goes on both.
        all_.push_back(p);
        free_.push_back(p);
    }
}

BackupBufferPool::~BackupBufferPool() {
    // Buffers still out are freed too, so no holder may use one after this.
    for (uint8_t *p : all_) free(p);
}

bool BackupBufferPool::Grow(uint32_t max_pages, uint32_t page_size) {
    if (max_pages == 0 || page_size == 0) return false;
    tsk_lock(&lock_);
    // With 65536-byte buffers and 4096-byte pages a buffer is 16 pages, so a pool of 3 grows only
    // if max_pages is at least 64.
    const uint64_t pages = uint64_t(all_.size() + 1) * (bytes_ / page_size);
    uint8_t *p = pages <= max_pages && !closed_ ? aligned(bytes_) : nullptr;
    if (p) {
        all_.push_back(p);
        free_.push_back(p);
        if (waiters_) tsk_wake_one(&waiters_);
    }
    tsk_unlock(&lock_);
    return p != nullptr;
}

void BackupBufferPool::Close() {
    tsk_lock(&lock_);
    closed_ = true;
    if (waiters_) tsk_wake_all(&waiters_);
    tsk_unlock(&lock_);
}

uint8_t *backup_buffer_take(BackupBufferPool *pool) {
    tsk_lock(&pool->lock_);
    while (!pool->closed_ && pool->free_.empty()) tsk_wait_on_queue(&pool->waiters_, &pool->lock_);
    uint8_t *b = nullptr;
    // Closing wins over free buffers: a take after Close gets null even when some are left.
    if (!pool->closed_) {
        b = pool->free_.back();
        pool->free_.pop_back();
    }
    tsk_unlock(&pool->lock_);
    return b;
}

void backup_buffer_give(BackupBufferPool *pool, uint8_t *buffer) {
    // Lets a caller pass on the null that a take on a closed pool returned.
    if (!buffer) return;
    tsk_lock(&pool->lock_);
    pool->free_.push_back(buffer);
    if (pool->waiters_) tsk_wake_one(&pool->waiters_);
    tsk_unlock(&pool->lock_);
}

// ---- the page queue ----

bool BackupPageQueue::Push(const BackupRun &run) {
    tsk_lock(&lock_);
    while (!aborted_ && count_ == kCapacity) tsk_wait_on_queue(&not_full_, &lock_);
    const bool ok = !aborted_;
    if (ok) {
        runs_[tail_] = run;
        tail_ = (tail_ + 1) % kCapacity;
        ++count_;
        if (not_empty_) tsk_wake_one(&not_empty_);
    }
    tsk_unlock(&lock_);
    return ok;
}

bool BackupPageQueue::Pop(BackupRun *run) {
    tsk_lock(&lock_);
    while (!aborted_ && count_ == 0 && !closed_) tsk_wait_on_queue(&not_empty_, &lock_);
    // closed_ alone does not end the pops: runs queued before CloseInput still come out, oldest
    // first.
    const bool ok = !aborted_ && count_ != 0;
    if (ok) {
        // Counted before the removal, so the popped run is included: pops at depths 3 and 2 add 5
        // over 2 pops, a mean of 2.5.
        depth_sum_ += count_;
        ++pops_;
        *run = runs_[head_];
        bytes_popped_ += run->bytes;
        head_ = (head_ + 1) % kCapacity;
        --count_;
        if (not_full_) tsk_wake_one(&not_full_);
    }
    tsk_unlock(&lock_);
    return ok;
}

void BackupPageQueue::CloseInput() {
    tsk_lock(&lock_);
    closed_ = true;
    if (not_empty_) tsk_wake_all(&not_empty_);
    tsk_unlock(&lock_);
}

void BackupPageQueue::Abort() {
    tsk_lock(&lock_);
    aborted_ = true;
    if (not_empty_) tsk_wake_all(&not_empty_);
    if (not_full_) tsk_wake_all(&not_full_);
    tsk_unlock(&lock_);
}

// Never waits and ignores aborted_, so it can empty the ring after Abort, when Pop refuses; its
// runs stay out of the statistics.
bool BackupPageQueue::Drain(BackupRun *run) {
    tsk_lock(&lock_);
    const bool ok = count_ != 0;
    if (ok) {
        *run = runs_[head_];
        head_ = (head_ + 1) % kCapacity;
        --count_;
    }
    tsk_unlock(&lock_);
    return ok;
}

void BackupPageQueue::TakeStats(uint64_t *pops, uint64_t *depth_sum, uint64_t *bytes) {
    tsk_lock(&lock_);
    *pops = pops_;
    *depth_sum = depth_sum_;
    *bytes = bytes_popped_;
    pops_ = depth_sum_ = bytes_popped_ = 0;
    tsk_unlock(&lock_);
}
