// The buffer pool of a backup (backup_buffers.h).
#include "engine/log/backup_buffers.h"

#include <stdlib.h>

BackupBufferPool::BackupBufferPool(uint32_t count, uint32_t bytes)
    : count_(count), bytes_(bytes), free_(new uint8_t *[count]), all_(new uint8_t *[count]), free_count_(count) {
    for (uint32_t i = 0; i < count; ++i) {
        void *p = nullptr;
        if (posix_memalign(&p, 4096, bytes) != 0) p = nullptr;
        all_[i] = free_[i] = static_cast<uint8_t *>(p);
    }
}

BackupBufferPool::~BackupBufferPool() {
    for (uint32_t i = 0; i < count_; ++i) free(all_[i]);
    delete[] all_;
    delete[] free_;
}

void BackupBufferPool::Close() {
    tsk_lock(&lock_);
    closed_ = true;
    if (waiters_) tsk_wake_all(&waiters_);
    tsk_unlock(&lock_);
}

uint8_t *backup_buffer_take(BackupBufferPool *pool) {
    tsk_lock(&pool->lock_);
    while (!pool->closed_ && pool->free_count_ == 0) tsk_wait_on_queue(&pool->waiters_, &pool->lock_);
    uint8_t *b = pool->closed_ ? nullptr : pool->free_[--pool->free_count_];
    tsk_unlock(&pool->lock_);
    return b;
}

void backup_buffer_give(BackupBufferPool *pool, uint8_t *buffer) {
    if (!buffer) return;
    tsk_lock(&pool->lock_);
    pool->free_[pool->free_count_++] = buffer;
    if (pool->waiters_) tsk_wake_one(&pool->waiters_);
    tsk_unlock(&pool->lock_);
}
