// What the transaction log does for a backup (redo_log.h, backup_reads.h).
#include <string.h>

#include "engine/log/redo_log.h"
#include "engine/log/redo_log_page.h"
#include "engine/store/checkpoint_log.h"
#include "engine/store/page_encoding.h"

// Hands a backup the log's pages, with finished pages read in ranges and the page still being
// appended to copied on its own. Both paths take the current page index between BeginAppend and
// EndAppend. BackupEndPage leaves the buffer untouched unless index is that page, so callers must
// compare the returned index.
uint32_t RedoLog::BackupEndPage(uint32_t index, void *buffer) {
    BeginAppend();
    const uint32_t end = log_page_index(current_page_);
    if (end == index && image_) memcpy(buffer, image_, page_size_);
    EndAppend();
    return end;
}

bool RedoLog::BackupPage(uint32_t index, void *buffer) { return CopyBufferedPage(index, buffer); }

int RedoLog::BackupReadRange(uint32_t first, void *buffer, uint32_t bytes, uint32_t *read) {
    *read = 0;
    if (!log_file_ || page_size_ == 0) return BACKUP_LOG_FAILED;
    BeginAppend();
    const uint32_t end = log_page_index(current_page_);
    EndAppend();
    // The end page itself goes through BackupEndPage.
    if (first >= end) return BACKUP_LOG_DONE;
    uint32_t n = bytes / page_size_;
    // With 4096-byte pages, first 7, end 10 and bytes 20000, n drops from 4 to 3 and *read becomes
    // 12288.
    if (n > end - first) n = end - first;
    uint8_t *p = static_cast<uint8_t *>(buffer);
    PageEncodingSettings enc = ckpt_encoding(log_file_);
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t *img = p + size_t(i) * page_size_;
        // Buffered copies still need encoding, while raw file reads are kept as stored.
        if (CopyBufferedPage(first + i, img)) {
            if (!page_encode(&enc, img, first + i, false, log_file_->force_encryption())) return BACKUP_LOG_FAILED;
            continue;
        }
        uint32_t got = 0;
        OSStatus st = log_file_->ReadRawPages(img, first + i, 1, &got);
        // *read stays 0 on failure, even if earlier pages were already copied.
        if (osf_failed(st) || got != 1) return BACKUP_LOG_FAILED;
    }
    *read = n * page_size_;
    return 0;
}
