// The buffer pool of a backup: a fixed number of page-aligned buffers of one
// size that the backup's readers and writers pass between them. Taking waits
// while every buffer is out and answers none once the pool is closed;
// giving one back wakes a waiter. Waits are task waits under the pool's
// light lock.
#pragma once
#include <stdint.h>

#include "utils/tasking/light_lock.h"

class BackupBufferPool {
public:
    // count buffers of bytes each (whole pages of the backup).
    BackupBufferPool(uint32_t count, uint32_t bytes);
    ~BackupBufferPool();
    BackupBufferPool(const BackupBufferPool &) = delete;
    BackupBufferPool &operator=(const BackupBufferPool &) = delete;

    uint32_t buffer_bytes() const { return bytes_; }
    // Wakes every waiter; later takes answer none.
    void Close();

private:
    friend uint8_t *backup_buffer_take(BackupBufferPool *pool);
    friend void backup_buffer_give(BackupBufferPool *pool, uint8_t *buffer);
    uint32_t count_, bytes_;
    uint8_t **free_;  // the buffers not taken (free_count_ of them)
    uint8_t **all_;
    uint32_t free_count_;
    bool closed_ = false;
    LightLock lock_ = 0;
    TaskQueue waiters_ = nullptr;
};

uint8_t *backup_buffer_take(BackupBufferPool *pool);
void backup_buffer_give(BackupBufferPool *pool, uint8_t *buffer);
