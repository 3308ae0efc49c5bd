// The block writer of the transaction log: full log pages are gathered into
// one of two 64 KB blocks and written behind the writer, one run per block
// per file (the log file, then the mirror log file while the log file is
// still good). The current block is filled while the previous one is
// written. Adding a page holds the block lock shared unless the block is
// full; swapping, writing, copying out a buffered page and writing empty
// pages hold it exclusively. The writer light lock serialises adders.
//
// On a mirrored database every block is handed to the mirroring partner
// (RedoLog::ShipPages) before it is written, urgently when the task
// writing it works for a connection that waits on the partner, so that a
// crash never leaves the file with records the partner never got; while
// the mirror forbids local log writes a block is neither written nor
// shipped.
#pragma once
#include <stdint.h>

#include "utils/tasking/light_lock.h"
#include "utils/tasking/rwlock.h"

class IDatabaseFile;
class RedoLog;

class LogBlockWriter {
public:
    LogBlockWriter();
    ~LogBlockWriter();
    LogBlockWriter(const LogBlockWriter &) = delete;
    LogBlockWriter &operator=(const LogBlockWriter &) = delete;

    // Allocates the two blocks; false when memory could not be had. The
    // owner (or none) ships written blocks to the mirroring partner.
    bool Setup(uint32_t page_size, IDatabaseFile *log, IDatabaseFile *mirror, RedoLog *owner = nullptr);
    // Copies a full page image (of log page index `index`) into the current
    // block, writing the previous one first when the current one is full.
    // With keep_lock the writer lock stays held for the caller (Rotate).
    void AddPage(const uint8_t *image, uint32_t index, bool keep_lock);
    // Makes the current block the previous one and writes it now.
    void Rotate(bool lock_held);
    // Writes count empty log pages from first on to both files in runs of up
    // to a block, each file's run formatted and encoded once (not decoded
    // back); false at the first failed write.
    bool WriteEmptyPages(uint32_t first, uint32_t count);
    // Index of the current block's first page, 0 when it is empty.
    uint32_t FirstPageOfCurrentBlock();
    // Copies a page still held in the current block; false when not there.
    bool CopyPage(uint32_t index, void *destination);
    void Release();

    // Every block write so far reached both files (false once one failed).
    bool writes_good() const { return __atomic_load_n(&failed_, __ATOMIC_ACQUIRE) == 0; }
    uint32_t pages_per_block() const { return pages_per_block_; }

private:
    void Swap();
    void WriteBlock();

    TaskRwLock block_lock_;
    LightLock writer_lock_ = 0;
    uint8_t *block_[2] = {nullptr, nullptr};
    uint32_t count_[2] = {0, 0};
    uint32_t first_[2] = {0, 0};
    uint32_t current_ = 0;
    uint32_t previous_ = 1;
    uint32_t pages_per_block_ = 0;
    uint32_t page_size_ = 0;
    IDatabaseFile *log_ = nullptr;
    IDatabaseFile *mirror_ = nullptr;
    RedoLog *owner_ = nullptr;
    int failed_ = 0;
};
