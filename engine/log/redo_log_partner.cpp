// Log pages copied out of a running log (redo_log.h): runs of pages for the
// mirroring partner, and the pages of a backup up to the newest one, which
// a final copy takes while the log is held by the log operation.
//
// Pages leave in their disk form. Pages already in the log file are read
// from it as they are; a page still in the block writer or being filled is
// copied from memory and encoded the way a write would encode it. The
// append exclusion is taken only when a copy reaches pages that are not in
// the file yet, and then kept to the end of the run, so the page being
// filled cannot change while it is copied.
#include <string.h>

#include "engine/log/redo_log.h"
#include "engine/log/redo_log_page.h"
#include "engine/store/checkpoint_log.h"
#include "engine/store/page_encoding.h"
#include "engine/txn/worker_context.h"
#include "utils/tasking/light_lock.h"

namespace {
constexpr uint32_t kBackupRetryMs = 500;
}  // namespace

uint32_t RedoLog::CurrentIndex() {
    tsk_lock(&append_lock_);
    const uint32_t current = log_page_index(current_page_);
    tsk_unlock(&append_lock_);
    return current;
}

void RedoLog::StampImage() {
    log_put32(image_, 0, current_page_ & 0x0FFFFFFFu);
    log_put16(image_, 4, LOG_FILE_NUMBER);
    log_put16(image_, LOG_OFF_USED, current_offset_);
}

bool RedoLog::PrepareForOutput(uint8_t *page, uint32_t index) {
    PageEncodingSettings enc = ckpt_encoding(log_file_);
    return page_encode(&enc, page, index, false, log_file_->force_encryption());
}

uint32_t RedoLog::ReadPagesForPartner(void *destination, uint32_t count, uint32_t p, uint32_t *current_page,
                                      uint16_t *used, bool *read_failed) {
    const uint16_t partner_used = *used;
    *used = 0;
    *current_page = 0;
    if (read_failed) *read_failed = false;
    if (!log_file_ || !image_ || count == 0 || p == 0 || p > CurrentIndex()) return 0;
    uint8_t *dst = static_cast<uint8_t *>(destination);
    uint32_t copied = 0;
    bool holding = false;
    for (;;) {
        if (!holding && p >= OldestUnwrittenPage()) {
            BeginAppend();
            holding = true;
            // Every complete page reaches the file, and so does the page
            // being filled, written as a writer's flush writes it: shipped
            // to the partner when shipping runs, then into the log file
            // and the mirror log file. Written once, the page is never
            // written again, so no writer ships it later: a run that ends
            // before it (its count reached) must not leave it unshipped.
            blocks_.Rotate(false);
            if (dirty_) WritePartialPage();
        }
        const uint32_t current = holding ? log_page_index(current_page_) : CurrentIndex();
        bool is_current = false;
        if (p == current) {
            if (copied == 0 && partner_used == current_offset_) {
                // The partner holds every byte: shipping can go live.
                if (mirror_) mirror_->EnableShipping();
                break;
            }
            StampImage();
            memcpy(dst, image_, page_size_);
            // The image may still grow: its copy carries no CRC flag of its own.
            dst[6] &= uint8_t(~0x08);
            is_current = true;
        } else if (!log_read_checked_page(db_, log_file_, p, dst, page_size_)) {
            // A page that cannot be read ends the run with its error: no
            // page of the run goes out, since the bytes left in the buffer
            // are not the log's.
            copied = 0;
            *current_page = 0;
            *used = 0;
            if (read_failed) *read_failed = true;
            break;
        }
        // A page that holds no records ends the run, uncounted.
        if (log_page_used(dst) == LOG_PAGE_HEADER_SIZE) break;
        const uint16_t page_used = log_page_used(dst);
        if (!PrepareForOutput(dst, p)) break;
        if (is_current) {
            *current_page = 1;
            *used = page_used;
        }
        ++copied;
        ++p;
        dst += page_size_;
        if (copied == count || p > (holding ? log_page_index(current_page_) : CurrentIndex())) break;
    }
    if (holding) EndAppend();
    return copied;
}

int RedoLog::ReadPagesForBackup(uint32_t p, void *destination, uint32_t length, bool final, bool may_wait,
                                bool no_open_transactions, bool retry, uint32_t *bytes, Connection *c,
                                const LogConnections &connections) {
    *bytes = 0;
    if (!log_file_ || page_size_ == 0) return LOG_BACKUP_ERROR;
    uint8_t *dst = static_cast<uint8_t *>(destination);
    const uint32_t pages = length / page_size_;
    if (pages == 0) return LOG_BACKUP_ERROR;
    uint32_t next = CurrentPage(p - 1, nullptr) + 1;
    if (p >= next) return LOG_BACKUP_NOTHING;
    for (;;) {
        const uint32_t oldest = OldestUnwrittenPage();
        if (p < oldest) {
            const uint32_t n = pages <= oldest - p ? pages : oldest - p;
            uint32_t got = 0;
            OSStatus st = log_file_->ReadRawPages(dst, p, n, &got);
            if (osf_failed(st) || got != n) return LOG_BACKUP_ERROR;
            *bytes = n * page_size_;
            return LOG_BACKUP_COPIED;
        }
        if (!may_wait) return LOG_BACKUP_COPIED;
        const uint64_t position = CurrentPosition();
        const uint32_t current = CurrentPage(p, dst);
        if (current < p) return LOG_BACKUP_NOTHING;
        if (current > p) {
            if (CopyBufferedPage(p, dst)) {
                if (!PrepareForOutput(dst, p)) return LOG_BACKUP_ERROR;
                *bytes = page_size_;
                return LOG_BACKUP_COPIED;
            }
            uint32_t got = 0;
            OSStatus st = log_file_->ReadRawPages(dst, p, 1, &got);
            if (osf_failed(st) || got != 1) return LOG_BACKUP_ERROR;
            *bytes = page_size_;
            return LOG_BACKUP_COPIED;
        }
        // The page being filled, copied by CurrentPage.
        *bytes = page_size_;
        dst[6] &= uint8_t(~0x08);
        if (!final || next != p + 1) return PrepareForOutput(dst, p) ? LOG_BACKUP_HELD : LOG_BACKUP_ERROR;
        const int entered = BeginLogOperation(c, no_open_transactions, connections);
        if (entered == LOG_ENTRY_OK && CurrentPosition() != position) {
            // The log moved on after the copy: the copy is not the last page.
            EndLogOperation(c);
        } else if (entered != LOG_ENTRY_REFUSED) {
            if (!PrepareForOutput(dst, p)) {
                EndLogOperation(c);
                return LOG_BACKUP_ERROR;
            }
            return LOG_BACKUP_HELD;
        }
        *bytes = 0;
        if (!retry) return LOG_BACKUP_NOT_HELD;
        tsk_sleep_ms(kBackupRetryMs);
        if (wrk_check_cancel(1)) {
            wrk_raise_interrupt();
            return LOG_BACKUP_ERROR;
        }
        next = CurrentPage(p, nullptr) + 1;
        if (p >= next) return LOG_BACKUP_NOTHING;
    }
}
