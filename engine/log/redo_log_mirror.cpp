// The partner's pages stored into the log of a mirror copy. The mirror
// does not write log records of its own while it follows the primary: the
// pages come whole from the primary, are checked to be the log pages they
// say they are, and are written where the primary has them.
#include <stdlib.h>
#include <string.h>

#include "engine/log/redo_log.h"
#include "engine/log/redo_log_page.h"
#include "engine/store/page_encoding.h"

bool RedoLog::StorePartnerPages(const uint8_t *pages, uint32_t first, uint32_t count, bool durable,
                                uint16_t *last_used) {
    if (!log_file_ || count == 0 || first == 0) return false;
    uint8_t *copy = static_cast<uint8_t *>(malloc(size_t(page_size_) * 2));
    if (!copy) return false;
    uint8_t *held = copy + page_size_;
    PageEncodingSettings enc = db_->settings->encoding();
    bool ok = true;
    BeginAppend();
    for (uint32_t i = 0; i < count && ok; ++i) {
        const uint32_t index = first + i;
        memcpy(copy, pages + size_t(i) * page_size_, page_size_);
        ok = page_checksum_ok(&enc, page_size_, copy) && page_decode(&enc, copy, index, false, false, true, true) &&
             copy[16] == LOG_PAGE_USAGE && log_stored_id(copy) == log_page_id(index) &&
             log_page_used(copy) >= LOG_PAGE_HEADER_SIZE && log_page_used(copy) <= usable_end_;
        if (!ok) break;
        // Only the first and the last page of a run can be part-filled
        // pages held before: the page this log ended on when it began to
        // follow, or a page stored before in another copy. Of the two
        // copies the shorter must be the start of the longer, or the logs
        // have parted (records this log holds that the primary never
        // wrote there): nothing is stored. A page already held with more
        // of it (a run overtaken by a later copy of its last page) keeps
        // the longer copy.
        // The page this log ended on when it began to follow must come
        // with all of its records (CheckPartnerPage).
        const bool checked = index == partner_check_;
        if ((i == 0 || i + 1 == count || checked) && index < page_count_ &&
            log_read_checked_page(db_, log_file_, index, held, page_size_) && log_page_used(held) > LOG_PAGE_HEADER_SIZE) {
            const uint32_t held_used = log_page_used(held), copy_used = log_page_used(copy);
            const uint32_t common = held_used < copy_used ? held_used : copy_used;
            if (memcmp(held + LOG_PAGE_HEADER_SIZE, copy + LOG_PAGE_HEADER_SIZE, common - LOG_PAGE_HEADER_SIZE) != 0 ||
                (checked && copy_used < held_used)) {
                ok = false;
                break;
            }
            if (held_used > copy_used) {
                *last_used = uint16_t(held_used);
                continue;
            }
        }
        if (checked) partner_check_ = 0;
        // 256 KB more whenever the run reaches the end of the file.
        if (index >= page_count_) ok = Extend(index - page_count_ + (0x40000u >> shift_), false);
        if (ok) *last_used = log_page_used(copy);
        ok = ok && WritePage(log_file_, copy, index);
        if (ok && mirror_file_) {
            memcpy(copy, pages + size_t(i) * page_size_, page_size_);
            ok = page_decode(&enc, copy, index, false, false, true, true) && WritePage(mirror_file_, copy, index);
        }
    }
    EndAppend();
    free(copy);
    if (ok && durable) ok = log_file_->Flush() && (!mirror_file_ || mirror_file_->Flush());
    return ok;
}

bool RedoLog::ReadStoredPage(uint32_t index, uint8_t *page) {
    return log_file_ && log_read_checked_page(db_, log_file_, index, page, page_size_);
}

bool RedoLog::ContinueAfterPartner(uint32_t index) {
    if (!log_file_ || !image_) return false;
    BeginAppend();
    if (index == 0) index = 1;
    const uint32_t id = log_page_id(index);
    sealed_ = false;
    if (!log_read_checked_page(db_, log_file_, index, image_, page_size_)) {
        log_page_format(image_, page_size_, id);
    } else {
        // A page that holds records is never written again: the writer
        // goes on at the next page.
        sealed_ = log_page_used(image_) > LOG_PAGE_HEADER_SIZE;
    }
    MoveToPage(id, uint16_t(log_page_used(image_)));
    dirty_ = 0;
    SetFlushed(current_page_, current_offset_);
    last_table_id_ = 0xFFFFFFFFu;
    last_connection_ = 0;
    partner_feed_ = 0;
    open_for_append_ = true;
    EndAppend();
    return FlushDurable();
}
