// The transaction log file layer (see redo_log.h): opening for writing or
// reading, the append exclusion, the stream of bytes into pages, flushes,
// growth and reading back with the torn-end rule.
#include "engine/log/redo_log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include <functional>

#include "engine/log/redo_log_page.h"
#include "engine/store/file_header.h"
#include "engine/store/page_encoding.h"
#include "engine/txn/worker_context.h"
#include "utils/messages/err_assertion.h"

namespace {

constexpr uint32_t kAlign = 4096;

uint8_t *page_alloc(uint32_t size) {
    void *p = nullptr;
    if (posix_memalign(&p, kAlign, size) != 0) return nullptr;
    memset(p, 0, size);
    return static_cast<uint8_t *>(p);
}

uint32_t shift_of(uint32_t page_size) {
    uint32_t s = 0;
    while ((1u << s) < page_size) ++s;
    return s;
}

bool all_zero(const uint8_t *p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

}  // namespace

RedoLog::RedoLog(DbFileDatabase *db) : db_(db) {
    if (db_ && !db_->backup_log) db_->backup_log = this;
}

RedoLog::~RedoLog() {
    if (db_ && db_->backup_log == this) db_->backup_log = nullptr;
    DropDelayedTimer();
    CloseFiles();
}

void RedoLog::CloseFiles() {
    open_for_append_ = false;
    // A committer's sync outside the append exclusion ends before its file goes.
    tsk_lock(&sync_lock_);
    while (syncing_ == 2) tsk_wait_on_queue(&sync_queue_, &sync_lock_);
    tsk_unlock(&sync_lock_);
    marked_open_ = false;
    DeletePageSender();
    blocks_.Release();
    for (IDatabaseFile **f : {&log_file_, &mirror_file_}) {
        if (*f) {
            (*f)->Close(false);
            delete *f;
            *f = nullptr;
        }
    }
    free(image_);
    image_ = nullptr;
    current_page_ = 0;
    current_offset_ = 0;
    dirty_ = 0;
}

OSStatus RedoLog::Create(const char *log_name, const char *mirror_name, const char *directory) {
    CloseFiles();
    page_size_ = db_->settings->page_size;
    shift_ = shift_of(page_size_);
    tail_ = db_->settings->trailer_reserve ? db_->settings->trailer_reserve : 4;
    usable_end_ = page_size_ - tail_;
    failed_ = reported_ = 0;
    const char *names[2] = {log_name, mirror_name};
    IDatabaseFile **files[2] = {&log_file_, &mirror_file_};
    for (int k = 0; k < 2; ++k) {
        if (!names[k]) continue;
        DatabaseFile *f = new DatabaseFile(db_, LOG_FILE_NUMBER);
        OSStatus st = f->Open(names[k], O_RDWR | O_CREAT | DBF_OPEN_EXCLUSIVE, directory, nullptr);
        if (osf_failed(st)) {
            delete f;
            CloseFiles();
            return st;
        }
        *files[k] = f;
    }
    image_ = page_alloc(page_size_);
    if (!image_ || !blocks_.Setup(page_size_, log_file_, mirror_file_, this)) {
        CloseFiles();
        return OSStatus{OSF_KIND_ERRNO, ENOMEM};
    }
    // The start offset comes from the new header.
    if (!log_file_->ReadPage(0, image_, false)) {
        CloseFiles();
        return OSStatus{OSF_KIND_ERRNO, EIO};
    }
    start_offset_ = reinterpret_cast<const DbFileHeader *>(image_)->log_offset;
    page_count_ = recorded_page_count_ = log_file_->page_count();
    current_page_ = log_page_id(1);
    current_offset_ = LOG_PAGE_HEADER_SIZE;
    log_page_format(image_, page_size_, current_page_);
    dirty_ = 0;
    sealed_ = false;
    SetFlushed(current_page_, current_offset_);
    last_table_id_ = 0xFFFFFFFFu;
    last_connection_ = 0;
    reading_ = false;
    log_name_ = log_name;
    mirror_name_ = mirror_name ? mirror_name : "";
    directory_ = directory ? directory : "";
    open_flags_ = O_RDWR;
    file_epoch_ = NextEpoch();
    previous_checkpoint_position_ = ~uint64_t(0);
    open_for_append_ = true;
    return osf_ok();
}

OSStatus RedoLog::OpenForReading(const char *log_name, const char *directory) {
    CloseFiles();
    page_size_ = db_->settings->page_size;
    shift_ = shift_of(page_size_);
    tail_ = db_->settings->trailer_reserve ? db_->settings->trailer_reserve : 4;
    usable_end_ = page_size_ - tail_;
    DatabaseFile *f = new DatabaseFile(db_, LOG_FILE_NUMBER);
    OSStatus st = f->Open(log_name, O_RDONLY, directory, nullptr);
    if (osf_failed(st)) {
        delete f;
        return st;
    }
    log_file_ = f;
    image_ = page_alloc(page_size_);
    if (!image_ || !log_file_->ReadPage(0, image_, false)) {
        CloseFiles();
        return OSStatus{OSF_KIND_ERRNO, image_ ? EIO : ENOMEM};
    }
    start_offset_ = reinterpret_cast<const DbFileHeader *>(image_)->log_offset;
    // Pages beyond the count the header recorded may hold bytes written
    // before a crash: the reader goes by the file's size.
    const uint32_t on_disk = osf_size_blocks(f->os_file(), shift_);
    page_count_ = on_disk > log_file_->page_count() ? on_disk : log_file_->page_count();
    read_status_ = osf_ok();
    first_damaged_page_ = 0;
    highest_page_read_ = 0;
    reading_ = true;
    SetReadPosition(log_page_id(1), LOG_PAGE_HEADER_SIZE);
    if (!LoadPage(false)) current_page_ = 0;
    return osf_ok();
}

// ---- append exclusion ----

void RedoLog::BeginAppend() {
    // Records are short: a busy exclusion is watched a while before queueing.
    tsk_spin_while([this] { return __atomic_load_n(&append_busy_, __ATOMIC_RELAXED) != 0; });
    tsk_lock(&append_lock_);
    while (append_busy_) {
        ++append_waiters_;
        tsk_wait_on_queue(&append_queue_, &append_lock_);
        --append_waiters_;
    }
    append_busy_ = 1;
    tsk_unlock(&append_lock_);
}

void RedoLog::WakeAfterAppend() {
    if (append_waiters_ && append_queue_) tsk_wake_one(&append_queue_);
}

void RedoLog::EndAppend() {
    tsk_lock(&append_lock_);
    append_busy_ = 0;
    WakeAfterAppend();
    tsk_unlock(&append_lock_);
}

// ---- writing ----

uint64_t RedoLog::Position() const {
    return log_position(start_offset_, log_page_index(current_page_), current_offset_, shift_, usable_end_);
}

uint64_t RedoLog::CurrentPosition() {
    BeginAppend();
    const uint64_t p = Position();
    EndAppend();
    return p;
}

uint64_t RedoLog::EndPosition() {
    BeginAppend();
    const uint64_t p = start_offset_ + (uint64_t(log_page_index(current_page_)) << shift_) + current_offset_;
    EndAppend();
    return p;
}

void RedoLog::Write(const void *bytes, uint32_t n) {
    const uint8_t *b = static_cast<const uint8_t *>(bytes);
    if (staging_) {
        body_.insert(body_.end(), b, b + n);
        return;
    }
    if (sealed_) LeaveSealedPage();
    const uint32_t room = usable_end_ - current_offset_;
    const uint32_t first = n < room ? n : room;
    memcpy(image_ + current_offset_, b, first);
    __atomic_store_n(&current_offset_, uint16_t(current_offset_ + first), __ATOMIC_RELAXED);
    dirty_ = 1;
    if (first == n) return;
    uint32_t rest = n - first;
    b += first;
    const uint32_t usable = usable_end_ - LOG_PAGE_HEADER_SIZE;
    const uint32_t need = (rest + usable - 1) / usable;
    const uint32_t last = log_page_index(current_page_) + need;
    if (last >= page_count_) Extend(last + 1 - page_count_, false);
    while (rest > 0) {
        NextPage(false);
        const uint32_t next = current_page_ + 1;
        log_page_format(image_, page_size_, next);
        if (encrypted_data_) image_[6] |= 0x04;  // the record goes on encrypted
        const uint32_t k = rest < usable ? rest : usable;
        memcpy(image_ + LOG_PAGE_HEADER_SIZE, b, k);
        MoveToPage(next, uint16_t(LOG_PAGE_HEADER_SIZE + k));
        dirty_ = 1;
        b += k;
        rest -= k;
    }
}

bool RedoLog::ReportFailure(IDatabaseFile *file) {
    if (!__atomic_exchange_n(&reported_, 1, __ATOMIC_ACQ_REL)) {
        char text[600];
        snprintf(text, sizeof text, "%s of %s failed; the transaction log cannot be written",
                 file == mirror_file_ ? "A write of the mirror log file" : "A write of the transaction log",
                 file && file->name() ? file->name() : "(unnamed)");
        err_fatal(LOG_ENTRY_IO, text);
    }
    return false;
}

void RedoLog::NextPage(bool synchronous) {
    if (failed() || !blocks_.writes_good()) {
        __atomic_store_n(&failed_, 1, __ATOMIC_RELEASE);
        ReportFailure(log_file_);
    }
    const uint32_t index = log_page_index(current_page_);
    if (index >= page_count_) Extend(1, false);
    StampImage();
    if (!synchronous) {
        blocks_.AddPage(image_, index, false);
    } else {
        blocks_.AddPage(image_, index, true);
        tsk_lock(&append_lock_);
        append_busy_ = 0;
        WakeAfterAppend();
        tsk_unlock(&append_lock_);
        blocks_.Rotate(true);
        BeginAppend();
    }
    dirty_ = 0;
}

void RedoLog::LeaveSealedPage() {
    sealed_ = false;
    const uint32_t next = current_page_ + 1;
    log_page_format(image_, page_size_, next);
    if (encrypted_data_) image_[6] |= 0x04;
    MoveToPage(next, LOG_PAGE_HEADER_SIZE);
    dirty_ = 0;
}

void RedoLog::MoveToPage(uint32_t page_id, uint16_t offset) {
    // Only an appender writes the pair (under the append exclusion); a
    // reader that saw the count odd or changed reads again.
    __atomic_store_n(&position_seq_, position_seq_ + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    __atomic_store_n(&current_page_, page_id, __ATOMIC_RELAXED);
    __atomic_store_n(&current_offset_, offset, __ATOMIC_RELAXED);
    __atomic_store_n(&position_seq_, position_seq_ + 1, __ATOMIC_RELEASE);
}

bool RedoLog::WritePartialPage() {
    const uint32_t index = log_page_index(current_page_);
    if (index >= page_count_) Extend(1, false);
    StampImage();
    // The page may still grow: it carries no CRC flag of its own (the store
    // checksums it when the database checksums every page).
    image_[6] &= uint8_t(~0x08);
    // The partner gets the page before the file does (see WriteBlock).
    ShipPages(image_, 1, current_page_, false);
    bool ok = WritePage(log_file_, image_, index);
    if (ok && mirror_file_) ok = WritePage(mirror_file_, image_, index);
    dirty_ = 0;
    // The records on the page may now be told durable: the page is not
    // written again (a page that was written, even in part, counts).
    sealed_ = current_offset_ > LOG_PAGE_HEADER_SIZE;
    if (!ok) __atomic_store_n(&failed_, 1, __ATOMIC_RELEASE);
    return ok;
}

bool RedoLog::WriteOut() {
    blocks_.Rotate(false);
    if (dirty_) WritePartialPage();
    if (!blocks_.writes_good()) __atomic_store_n(&failed_, 1, __ATOMIC_RELEASE);
    return !failed();
}

bool RedoLog::Flush() {
    if (!log_file_) return false;
    // A mirror copy that may not write its own log has nothing to force.
    if (LocalWritesForbidden()) return !failed();
    BeginAppend();
    const bool ok = WriteOut();
    EndAppend();
    return ok;
}

bool RedoLog::FlushDurable() {
    if (!log_file_) return false;
    BeginAppend();
    const bool ok = FlushDurableHeld();
    EndAppend();
    return ok;
}

bool RedoLog::FlushDurableHeld() {
    uint32_t page = 0;
    uint16_t offset = 0;
    return WriteForSync(&page, &offset) && SyncUpTo(page, offset);
}

bool RedoLog::WriteForSync(uint32_t *page_id, uint16_t *offset) {
    ClearDelayedFlush();
    if (WriteOut() && page_count_ != recorded_page_count_) {
        bool ok = StorePageCount(log_file_);
        if (ok && mirror_file_) ok = StorePageCount(mirror_file_);
        if (ok)
            recorded_page_count_ = page_count_;
        else
            __atomic_store_n(&failed_, 1, __ATOMIC_RELEASE);
    }
    *page_id = current_page_;
    *offset = current_offset_;
    return !failed();
}

bool RedoLog::SyncUpTo(uint32_t page_id, uint16_t offset) {
    // Every byte up to the position was handed to the files before the
    // sync starts; bytes appended while it runs wait for the next one.
    const bool ok = !failed() && log_file_->Flush() && (!mirror_file_ || mirror_file_->Flush());
    if (!ok) {
        __atomic_store_n(&failed_, 1, __ATOMIC_RELEASE);
        return false;
    }
    tsk_lock(&append_lock_);
    // Syncs may end out of order (a forced flush beside a committer's):
    // the flushed position only moves forward.
    const uint32_t fi = log_page_index(flushed_page_), pi = log_page_index(page_id);
    if (pi > fi || (pi == fi && offset > flushed_offset_)) SetFlushed(page_id, offset);
    if (flush_queue_) wrk_wake_all(&flush_queue_);
    tsk_unlock(&append_lock_);
    return true;
}

bool RedoLog::Extend(uint32_t pages, bool format_all) {
    blocks_.Rotate(false);
    const uint32_t step = 0x10000u >> shift_;
    const uint32_t want = pages > 32 ? pages : 32;
    const uint32_t old = page_count_;
    const uint32_t count = (old + want + step - 1) / step * step;
    const uint32_t first = format_all ? old : old + pages;
    bool ok = first >= count || blocks_.WriteEmptyPages(first, count - first);
    log_file_->ExtendAllocated(count);
    if (mirror_file_) mirror_file_->ExtendAllocated(count);
    page_count_ = count;
    if (!ok) __atomic_store_n(&failed_, 1, __ATOMIC_RELEASE);
    return ok;
}

bool RedoLog::Grow(uint32_t pages) {
    BeginAppend();
    bool ok = Extend(pages, true);
    EndAppend();
    return FlushDurable() && ok;
}

void RedoLog::SetFlushed(uint32_t page_id, uint16_t offset) {
    flushed_page_ = page_id;
    flushed_offset_ = offset;
    __atomic_store_n(&flushed_mark_, log_place_mark(page_id, offset), __ATOMIC_RELEASE);
}

bool RedoLog::FlushedCovers(uint32_t page_id, uint16_t offset) const {
    return __atomic_load_n(&flushed_mark_, __ATOMIC_ACQUIRE) >= log_place_mark(page_id, offset);
}

void RedoLog::FlushedPosition(uint32_t *page_id, uint16_t *offset, uint64_t *start) {
    tsk_lock(&append_lock_);
    *page_id = flushed_page_;
    *offset = flushed_offset_;
    *start = start_offset_;
    tsk_unlock(&append_lock_);
}

int RedoLog::WaitForFlush(uint32_t page_id, uint16_t offset) {
    tsk_lock(&append_lock_);
    while (flushed_page_ == page_id && flushed_offset_ == offset) {
        if (!wrk_wait_queue(&flush_queue_, &append_lock_)) {
            tsk_unlock(&append_lock_);
            return 0;
        }
    }
    tsk_unlock(&append_lock_);
    return 1;
}

bool RedoLog::UpdateHeader(IDatabaseFile *file, const std::function<void(DbFileHeader *)> &change) {
    uint8_t *h = page_alloc(page_size_);
    if (!h) return false;
    bool ok = file->ReadPage(0, h, false);
    if (ok) {
        change(reinterpret_cast<DbFileHeader *>(h));
        ok = file->WritePage(0, h);
    }
    free(h);
    return ok;
}

bool RedoLog::StorePageCount(IDatabaseFile *file) {
    const uint32_t count = log_page_index(current_page_) + 1;
    return UpdateHeader(file, [count](DbFileHeader *hd) {
        hd->state |= HDR_STATE_PAGE_COUNT_VALID;
        hd->page_count = count;
    });
}

bool RedoLog::UpdateBothHeaders(const std::function<void(DbFileHeader *)> &change) {
    // Data pages reach the files before a header that points at them.
    blocks_.Rotate(false);
    bool ok = true;
    for (IDatabaseFile *f : {log_file_, mirror_file_})
        if (f && ok) ok = UpdateHeader(f, change);
    if (!ok) __atomic_store_n(&failed_, 1, __ATOMIC_RELEASE);
    return ok;
}

bool RedoLog::MarkFirstPosition(uint64_t position) {
    return UpdateBothHeaders([position](DbFileHeader *hd) {
        hd->setting_g = position;
        hd->setting_h = ~uint64_t(0);
    });
}

bool RedoLog::MarkSecondPosition(uint64_t position) {
    return UpdateBothHeaders([position](DbFileHeader *hd) {
        if (hd->setting_g != ~uint64_t(0) && hd->setting_h == ~uint64_t(0)) hd->setting_h = position;
    });
}

bool RedoLog::CopyBufferedPage(uint32_t index, void *destination) { return blocks_.CopyPage(index, destination); }

uint32_t RedoLog::OldestUnwrittenPage() {
    const uint32_t first = blocks_.FirstPageOfCurrentBlock();
    const uint32_t current = log_page_index(current_page_);
    return first && first <= current ? first : current;
}

// ---- reading ----

void RedoLog::SetReadPosition(uint32_t page_id, uint16_t offset) {
    current_page_ = page_id;
    current_offset_ = offset;
}

uint64_t RedoLog::ReadPosition() const {
    return start_offset_ + (uint64_t(log_page_index(current_page_)) << shift_) + current_offset_;
}

bool RedoLog::ReadPageImage(uint32_t index, bool *damaged) {
    uint32_t got = 0;
    OSStatus st = log_file_->ReadRawPages(image_, index, 1, &got);
    if (osf_failed(st) || got < 1) return false;
    PageEncodingSettings enc = db_->settings->encoding();
    *damaged = !page_checksum_ok(&enc, page_size_, image_);
    if (!*damaged && !page_decode(&enc, image_, index, false, false, true, true)) *damaged = true;
    return true;
}

bool RedoLog::LaterIntactPage(uint32_t index, bool next_only) {
    uint8_t *p = page_alloc(page_size_);
    if (!p) return true;  // cannot tell: not the torn end
    PageEncodingSettings enc = db_->settings->encoding();
    bool found = false;
    for (uint32_t i = index + 1; i < page_count_ && !found; ++i) {
        uint32_t got = 0;
        OSStatus st = log_file_->ReadRawPages(p, i, 1, &got);
        if (osf_failed(st) || got < 1) break;
        const bool intact = page_checksum_ok(&enc, page_size_, p) && page_decode(&enc, p, i, false, false, true, true);
        found = intact && p[16] == LOG_PAGE_USAGE && log_stored_id(p) == log_page_id(i) &&
                log_page_used(p) > LOG_PAGE_HEADER_SIZE;
        if (next_only) break;
    }
    free(p);
    return found;
}

int RedoLog::LoadPage(bool advance) {
    if (current_page_ == 0) return 0;
    // Fed by the partner: the image already holds the page being read.
    if (partner_feed_) return advance ? LoadPartnerPage(advance) : 1;
    const uint32_t index = log_page_index(current_page_);
    if (index >= page_count_) {
        if (!advance) return 0;
        return LoadPartnerPage(advance);
    }
    bool damaged = false;
    if (!ReadPageImage(index, &damaged)) {
        read_status_ = OSStatus{OSF_KIND_FILE, LOG_STATUS_BAD_PAGE};
        current_page_ = 0;
        return 0;
    }
    const uint8_t kind = index == 0 ? LOG_HEADER_USAGE : LOG_PAGE_USAGE;
    const bool valid = !damaged && image_[16] == kind && log_stored_id(image_) == current_page_ &&
                       log_page_used(image_) >= LOG_PAGE_HEADER_SIZE && log_page_used(image_) <= usable_end_;
    if (!valid) {
        // A page never written (all zero) or whose checksum fails is the
        // torn end of the log when nothing intact follows it; its bytes
        // are never read as records.
        const bool torn = damaged || all_zero(image_, page_size_);
        if (damaged && first_damaged_page_ == 0) first_damaged_page_ = index;
        if (torn && !LaterIntactPage(index)) {
            if (advance) return LoadPartnerPage(advance);
            current_page_ = 0;
            return 0;
        }
        if (torn) err_assertion(0, LOG_ERR_DAMAGED_PAGE, "Transaction log page 0x%x is corrupted", index);
        read_status_ = OSStatus{OSF_KIND_FILE, LOG_STATUS_BAD_PAGE};
        current_page_ = 0;
        return 0;
    }
    if (index > highest_page_read_) highest_page_read_ = index;
    if (advance) {
        if (log_page_used(image_) == LOG_PAGE_HEADER_SIZE) return LoadPartnerPage(advance);
        current_offset_ = LOG_PAGE_HEADER_SIZE;
    }
    return 1;
}

// The local log has ended at the current page (or, fed by the partner, the
// partner's next page is due). Without mirroring the readable log ends
// here. On a mirrored database the mirror decides at the local end: as the
// mirror the server goes on with the pages the partner sends; as the
// primary recovery ends with the local log; a mirror that gave up fails
// the read.
int RedoLog::LoadPartnerPage(bool advance) {
    if (!mirror_ || !advance) {
        current_page_ = 0;
        return 0;
    }
    if (!partner_feed_) {
        const int role = mirror_->DecideRole(current_page_ - 1, current_offset_);
        if (role == LOG_MIRROR_PRIMARY) {
            current_page_ = 0;
            return 0;
        }
        if (role != LOG_MIRROR_MIRROR) {
            if (!osf_failed(read_status_)) read_status_ = OSStatus{OSF_KIND_FILE, LOG_STATUS_NO_MORE_PAGES};
            current_page_ = 0;
            return 0;
        }
        partner_feed_ = 1;
    }
    const uint32_t after = log_page_index(current_page_ - 1);
    if (mirror_->NextLogPage(this, after) != LOG_MIRROR_PAGE_LOADED) {
        if (!osf_failed(read_status_)) read_status_ = OSStatus{OSF_KIND_FILE, LOG_STATUS_NO_MORE_PAGES};
        current_page_ = 0;
        return 0;
    }
    // The page loaded is the one after `after`: reading goes on at its first byte.
    current_page_ = log_page_id(after + 1);
    current_offset_ = LOG_PAGE_HEADER_SIZE;
    if (after + 1 > highest_page_read_) highest_page_read_ = after + 1;
    return 1;
}

int RedoLog::Read(void *destination, uint32_t n) {
    uint8_t *d = static_cast<uint8_t *>(destination);
    while (current_page_ != 0) {
        const uint32_t used = log_page_used(image_);
        if (used == LOG_PAGE_HEADER_SIZE) break;
        if (current_offset_ < used) {
            const uint32_t avail = used - current_offset_;
            const uint32_t k = n < avail ? n : avail;
            memcpy(d, image_ + current_offset_, k);
            current_offset_ = uint16_t(current_offset_ + k);
            d += k;
            n -= k;
            if (n == 0) return 1;
        }
        // A page that is not full was sealed by a flush: the stream goes on
        // at offset 20 of the next page (an empty or never written one ends
        // it). On a mirrored database more of this page may still come from
        // the partner unless the local file already goes on past it: the
        // reader then keeps its place.
        if (used < usable_end_ && mirror_ && !mirror_->GivenUp() &&
            (partner_feed_ || !LaterIntactPage(log_page_index(current_page_), true)))
            return 0;
        current_page_ += 1;
        if (!LoadPage(true)) break;
    }
    current_page_ = 0;
    return 0;
}
