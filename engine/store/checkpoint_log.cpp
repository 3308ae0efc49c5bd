// The checkpoint log while the database runs: saving pre-images through the
// page buffer, making them durable (Flush, Commit), the checkpoint steps,
// deferred frees, truncation and growth of the data part of the system file.
// Durability: the durable counter only moves after the log pages it covers
// were synchronised to disk and the information page names them, so a page
// write allowed by it can never reach disk before its pre-image.
// Recovery lives in checkpoint_recovery.cpp.
#include "engine/store/checkpoint_log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/file_header.h"
#include "engine/store/page_cache.h"
#include "engine/store/page_encoding.h"
#include "utils/messages/err_assertion.h"
#include "utils/messages/msg_output.h"

namespace {

CheckpointLogHooks g_hooks;

void *aligned_pages(uint32_t pages, uint32_t page_size) {
    void *p = nullptr;
    if (posix_memalign(&p, 4096, size_t(pages) * page_size) != 0) return nullptr;
    memset(p, 0, size_t(pages) * page_size);
    return p;
}

uint64_t read_counter(const void *image, uint32_t offset) { return page_decoded_counter(page_get64(image, offset)); }

}  // namespace

const CheckpointLogHooks &ckpt_hooks() { return g_hooks; }
void ckpt_set_hooks(const CheckpointLogHooks &hooks) { g_hooks = hooks; }

uint64_t ckpt_next_counter(DbFileDatabase *db) { return db->modification_counter.fetch_add(2) + 1; }

void ckpt_raise_counter(DbFileDatabase *db, uint64_t value) {
    uint64_t now = db->modification_counter.load();
    while (now < value && !db->modification_counter.compare_exchange_weak(now, value)) {
    }
}

PageEncodingSettings ckpt_encoding(IDatabaseFile *file) {
    PageEncodingSettings e = file->database()->settings->encoding();
    e.page_size = file->page_size();
    return e;
}

// ---- the information page ----

CheckpointLogRecord ckpt_read_record(const void *image, uint32_t offset) {
    CheckpointLogRecord r;
    r.start_page = page_get32(image, offset);
    r.end_page = page_get32(image, offset + 4);
    r.last_checkpoint_counter = read_counter(image, offset + 8);
    r.checkpoint_start_counter = read_counter(image, offset + 16);
    return r;
}

void ckpt_write_record(void *image, uint32_t offset, const CheckpointLogRecord &r) {
    page_put32(image, offset, r.start_page);
    page_put32(image, offset + 4, r.end_page);
    page_put64(image, offset + 8, r.last_checkpoint_counter);
    page_put64(image, offset + 16, r.checkpoint_start_counter);
}

static void put_info_header(void *image) {
    page_set_number(image, CKPT_INFO_PAGE);
    static_cast<uint8_t *>(image)[PAGE_OFF_USAGE] = PAGE_USAGE_CHECKPOINT_INFO;
    page_put32(image, CKPT_OFF_MAGIC, CKPT_INFO_MAGIC);
}

void ckpt_format_new_info_page(void *image, uint32_t page_size) {
    page_format(image, page_size, CKPT_INFO_PAGE, PAGE_USAGE_CHECKPOINT_INFO, true);
    put_info_header(image);
    ckpt_write_record(image, CKPT_OFF_RECORD_A, CheckpointLogRecord{0, 0, 0, 0});
    ckpt_write_record(image, CKPT_OFF_RECORD_B, CheckpointLogRecord{0, 0, 0, 0});
}

bool ckpt_info_page_valid(const void *image) {
    return page_get32(image, CKPT_OFF_MAGIC) == CKPT_INFO_MAGIC && page_usage(image) == PAGE_USAGE_CHECKPOINT_INFO &&
           page_stored_number(image) == CKPT_INFO_PAGE &&
           memcmp(static_cast<const uint8_t *>(image) + CKPT_OFF_RECORD_A,
                  static_cast<const uint8_t *>(image) + CKPT_OFF_RECORD_B, CKPT_RECORD_BYTES) == 0;
}

uint32_t ReadLogEnd(IDatabaseFile *file) {
    // A file too short to hold page 5 has no log (only a main file made by
    // database creation, 11 pages or more, carries the information page).
    if (file->dbspace() != DBFILE_DBSPACE_MAIN || file->page_count() <= CKPT_INFO_PAGE) return 0;
    uint8_t *image = static_cast<uint8_t *>(aligned_pages(1, file->page_size()));
    if (!image) return 0;
    uint32_t answer = 0;
    // A damaged information page gives no end here; the log made at open
    // finds it damaged and the database is refused.
    if (!file->ReadPage(CKPT_INFO_PAGE, image, false)) {
        err_assertion(0, CKPT_ERR_END_READ, "Checkpoint log: failed to read info page");
    } else if (!ckpt_info_page_valid(image)) {
        err_assertion(0, CKPT_ERR_END_INVALID, "Checkpoint log: info page is invalid");
    } else {
        CheckpointLogRecord r = ckpt_read_record(image, CKPT_OFF_RECORD_A);
        if (r.start_page != 0 && r.start_page != CKPT_NO_PAGE && r.end_page != 0 && r.end_page != CKPT_NO_PAGE)
            answer = r.end_page;
    }
    free(image);
    return answer;
}

void ClearBackupInfoExtent(IDatabaseFile *file, void *image, uint32_t page_index) {
    if (page_index + file->first_page_number() != CKPT_INFO_PAGE) return;
    for (uint32_t offset : {uint32_t(CKPT_OFF_RECORD_A), uint32_t(CKPT_OFF_RECORD_B)}) {
        page_put32(image, offset, 0);
        page_put32(image, offset + 4, 0);
    }
}

bool ckpt_preimage_pending(CacheInfo *entry) {
    if (!(entry->flags & CACHE_FLAG_PREIMAGE_PENDING)) return false;
    CheckpointLog *log = entry->file ? entry->file->database()->checkpoint_log : nullptr;
    if (log && !log->empty() && entry->preimage_mark > log->durable_counter()) {
        log->Flush(entry->preimage_mark, false);
        if (entry->preimage_mark > log->durable_counter()) return true;
    }
    entry->flags &= uint8_t(~CACHE_FLAG_PREIMAGE_PENDING);
    return false;
}

bool ckpt_make_preimage_durable(CacheInfo *entry) {
    if (!(entry->flags & CACHE_FLAG_PREIMAGE_PENDING)) return false;
    CheckpointLog *log = entry->file ? entry->file->database()->checkpoint_log : nullptr;
    if (log && !log->empty() && entry->preimage_mark > log->durable_counter()) log->Flush(entry->preimage_mark, true);
    return !ckpt_preimage_pending(entry);
}

// ---- taking the log ----

void CheckpointLog::Take() {
    tsk_lock(&log_lock_);
    while (busy_) tsk_wait_on_queue(&waiters_, &log_lock_);
    busy_ = true;
    tsk_unlock(&log_lock_);
}

void CheckpointLog::GiveBack() {
    tsk_lock(&log_lock_);
    busy_ = false;
    if (waiters_) tsk_wake_all(&waiters_);
    tsk_unlock(&log_lock_);
}

// ---- creation ----

uint32_t ckpt_buffer_bytes(uint32_t page_size, bool read_only, const CheckpointLogOptions &options) {
    if (read_only || options.small_buffer) return 65536;
    if (options.buffer_bytes >= 16384 && options.buffer_bytes <= 33554432) return options.buffer_bytes;
    return 16 * page_size > 65536 ? 16 * page_size : 65536;
}

CheckpointLog::CheckpointLog(DbFileDatabase *db, IDatabaseFile *file) : db_(db), file_(file) {}

CheckpointLog *CheckpointLog::Create(DbFileDatabase *db, IDatabaseFile *system_file,
                                     const CheckpointLogOptions &options) {
    CheckpointLog *log = new CheckpointLog(db, system_file);
    const uint32_t ps = system_file->page_size();
    const uint32_t bytes = ckpt_buffer_bytes(ps, db->read_only, options);
    LogPageBuffer &b = log->buffer_;
    b.owner = log;
    b.capacity = bytes / ps ? bytes / ps : 1;
    b.block_bytes = b.capacity * ps;
    b.buffer = static_cast<uint8_t *>(aligned_pages(b.capacity, ps));

    log->regions_.database = db;
    log->regions_.capacity = (ps - CKPT_OFF_REGIONS) / 4;
    log->regions_.recovering = 1;
    log->deferred_.capacity = 4 * b.capacity;
    log->deferred_.entries = new DeferredFreeList::Entry[log->deferred_.capacity];
    log->recovery_pending_ = 1;
    log->info_ = static_cast<uint8_t *>(aligned_pages(1, ps));
    if (!b.buffer || !log->info_) err_assertion(1, CKPT_ERR_INFO_READ, "Checkpoint log: failed to read info page");
    log->last_recorded_size_ = system_file->allocated_pages();
    log->ReadInfoPage();
    if (log->damaged()) {
        // Nothing of it is used: the opener refuses the database.
        log->regions_.entries = reinterpret_cast<uint32_t *>(log->info_ + CKPT_OFF_REGIONS);
        log->regions_.count = 0;
        return log;
    }
    log->LoadState();
    // Strictly above both: a pre-image saved from now on is newer than the
    // last checkpoint even in a new database whose counters are all 0, so a
    // restore never takes it for an image the checkpoint already covers.
    ckpt_raise_counter(db, log->last_checkpoint_ + 1);
    ckpt_raise_counter(db, log->checkpoint_start_.load() + 1);
    return log;
}

CheckpointLog::~CheckpointLog() {
    free(info_);
    delete[] deferred_.entries;
    free(buffer_.buffer);
}

void CheckpointLog::DeleteThis() { delete this; }

void CheckpointLog::ReadInfoPage() {
    if (!file_->ReadPage(CKPT_INFO_PAGE, info_, false))
        Damaged("its information page (page %d) could not be read", int(CKPT_INFO_PAGE));
    else if (!ckpt_info_page_valid(info_))
        Damaged("its information page (page %d) is not valid", int(CKPT_INFO_PAGE));
}

void CheckpointLog::Damaged(const char *format, ...) {
    char what[256];
    va_list args;
    va_start(args, format);
    vsnprintf(what, sizeof what, format, args);
    va_end(args);
    char text[640];
    snprintf(text, sizeof text, "The checkpoint log of %s is damaged: %s", file_->name() ? file_->name() : "(unnamed)",
             what);
    if (damage_.empty()) {
        damage_ = text;
        msg_error(text);
    }
}

void CheckpointLog::LoadState() {
    regions_.entries = reinterpret_cast<uint32_t *>(info_ + CKPT_OFF_REGIONS);
    regions_.count = 0;
    regions_.current = 0;
    CheckpointLogRecord r = ckpt_read_record(info_, CKPT_OFF_RECORD_A);
    if (r.start_page != 0 && r.start_page != CKPT_NO_PAGE) regions_.SetInitial(r.start_page, r.end_page);
    last_checkpoint_ = r.last_checkpoint_counter;
    checkpoint_start_.store(r.checkpoint_start_counter);
    if (regions_.count == 0 || regions_.Page(0) == 0 || regions_.Page(regions_.count - 1) == 0) FormatInfoPage();
    durable_counter_.store(0);
    PublishStats();
}

CheckpointLogRecord CheckpointLog::CurrentRecord() const {
    CheckpointLogRecord r;
    const bool empty = regions_.count == 0;
    r.start_page = empty ? CKPT_NO_PAGE : regions_.Page(0);
    r.end_page = empty ? CKPT_NO_PAGE : regions_.Page(regions_.count - 1);
    r.last_checkpoint_counter = last_checkpoint_;
    r.checkpoint_start_counter = checkpoint_start_.load();
    return r;
}

void CheckpointLog::FormatInfoPage() {
    put_info_header(info_);
    CheckpointLogRecord r = CurrentRecord();
    ckpt_write_record(info_, CKPT_OFF_RECORD_A, r);
    ckpt_write_record(info_, CKPT_OFF_RECORD_B, r);
}

bool CheckpointLog::WriteInfoPage() {
    // A failed write or sync leaves the counters where they were: nothing
    // the information page would have covered counts as durable.
    if (!file_->WritePage(CKPT_INFO_PAGE, info_) || !file_->Flush()) {
        Fail("the information page could not be written", 0);
        return false;
    }
    buffer_.written = 0;
    if (pending_counter_ > durable_counter_.load()) durable_counter_.store(pending_counter_, std::memory_order_release);
    return true;
}

void CheckpointLog::Fail(const char *what, int error) {
    char text[512];
    snprintf(text, sizeof text, "Checkpoint log of %s: %s (error %d)", file_->name() ? file_->name() : "(unnamed)",
             what, error);
    dbfile_note_failure(db_, text, true);
}

bool CheckpointLog::failed() const { return db_->failed.load(); }

bool CheckpointLog::RecordFileSize() {
    const uint32_t now = file_->allocated_pages();
    if (now == last_recorded_size_) return true;
    if (!file_->FlushAll()) return false;
    last_recorded_size_ = now;
    return true;
}

bool CheckpointLog::CommitInfo() {
    stats.commits.fetch_add(1);
    WriteOut();
    if (failed()) return false;
    // The information page names only log pages that are on disk.
    if (!file_->Flush() || !RecordFileSize()) {
        Fail("its pages could not be made durable", 0);
        return false;
    }
    CheckpointLogRecord now = CurrentRecord();
    CheckpointLogRecord a = ckpt_read_record(info_, CKPT_OFF_RECORD_A);
    if (memcmp(&now, &a, sizeof now) == 0 && now.start_page == a.start_page) return true;
    FormatInfoPage();
    return WriteInfoPage();
}

void CheckpointLog::PublishStats() {
    if (regions_.count == 0) {
        stats.log_pages.store(0);
        stats.used_pages.store(0);
        return;
    }
    stats.log_pages.store(regions_.Page(regions_.count - 1) - regions_.Page(0));
    stats.used_pages.store(regions_.UsedPages(false));
}

// ---- the page buffer ----

uint8_t *LogPageBuffer::PageAt(uint32_t i) {
    if (i >= count) err_assertion(1, CKPT_ERR_NOT_IN_BUFFER, "Checkpoint log: page not in buffer");
    return buffer + size_t(i) * (block_bytes / capacity);
}

void CheckpointLog::Append(CacheInfo *entry, uint32_t log_page) {
    LogPageBuffer &b = buffer_;
    if (b.count != 0 && (log_page != b.first_page + b.count || b.count == b.capacity)) WriteOut();
    if (b.count == 0) b.first_page = log_page;
    const uint32_t ps = file_->page_size();
    const uint64_t counter = db_->modification_counter.load();
    page_stamp_counter(entry->image, counter);  // 201502 when the page is newer than the database
    uint8_t *slot = b.buffer + size_t(b.count) * ps;
    memcpy(slot, entry->image, ps);
    const uint64_t c = page_get64(slot, PAGE_OFF_MOD_COUNTER);
    if (c > b.highest_counter) b.highest_counter = c;
    PageEncodingSettings enc = ckpt_encoding(file_);
    page_encode(&enc, slot, log_page, false, false);
    ++b.count;
    b.dirty = true;
}

void CheckpointLog::WriteOut() {
    LogPageBuffer &b = buffer_;
    if (b.count == 0 || !b.dirty) return;
    stats.buffer_writes.fetch_add(1);
    stats.pages_written.fetch_add(b.count);
    file_->ExtendAllocated(b.first_page + b.count);
    OSStatus st = file_->WriteRawPages(b.buffer, b.first_page, b.count);
    if (osf_failed(st)) {
        // The images are dropped: the durable counter never reaches them
        // (the failed database's syncs all fail), so no page they guard is
        // written.
        db_->write_failures.fetch_add(1);
        Fail(st.code == ENOSPC ? "pre-images could not be written (the device is full or the write stopped short)"
                               : "pre-images could not be written",
             st.code);
        b.first_page += b.count;
        b.count = 0;
        b.dirty = false;
        return;
    }
    b.first_page += b.count;
    b.written += b.count;
    b.count = 0;
    b.dirty = false;
    CheckpointLogRecord a = ckpt_read_record(info_, CKPT_OFF_RECORD_A);
    if (a.end_page != CKPT_NO_PAGE && regions_.count != 0 && a.end_page >= regions_.Page(regions_.count - 1)) {
        // The information page already names these pages; once they are on
        // disk the page writes they guard may follow.
        if (file_->Flush() && b.highest_counter > durable_counter_.load())
            durable_counter_.store(b.highest_counter, std::memory_order_release);
    } else if (b.highest_counter > pending_counter_) {
        pending_counter_ = b.highest_counter;
    }
    // Pages stamped from now on are newer than every pre-image written.
    ckpt_next_counter(db_);
}

void CheckpointLog::WriteAt(uint32_t log_page) {
    LogPageBuffer &b = buffer_;
    file_->ExtendAllocated(log_page + b.count);
    OSStatus st = file_->WriteRawPages(b.buffer, log_page, b.count);
    if (osf_failed(st)) {
        db_->write_failures.fetch_add(1);
        Fail("moved pre-images could not be written", st.code);
    }
    b.dirty = false;
}

uint32_t CheckpointLog::ReadRun(uint32_t log_page, uint32_t n) {
    LogPageBuffer &b = buffer_;
    if (b.dirty) err_assertion(1, CKPT_ERR_BUFFER_DIRTY, "Checkpoint log: page buffer dirty prior to read");
    const uint32_t want = std::min(n, b.capacity);
    uint32_t got = 0;
    OSStatus st = file_->ReadRawPages(b.buffer, log_page, want, &got);
    // A short read means the log's end lies beyond the file: nothing of a
    // log that was not read to its end may be relied on.
    if (osf_failed(st) || got < want) {
        Damaged("log pages from 0x%x could not be read (error %d, %u of %u pages)", log_page,
                osf_failed(st) ? st.code : 0, got, want);
        got = 0;
    }
    b.count = got;
    b.first_page = log_page;
    return got;
}

void CheckpointLog::DecodeAll(bool tolerant) {
    LogPageBuffer &b = buffer_;
    PageEncodingSettings enc = ckpt_encoding(file_);
    for (uint32_t i = 0; i < b.count; ++i) {
        const uint32_t log_page = b.first_page + i;
        // Every pre-image is of a formatted page: a log page without the
        // mark (zeroed, or never written) decodes, but holds nothing to trust.
        if (page_decode(&enc, b.PageAt(i), log_page, false, false, tolerant, tolerant) &&
            (b.PageAt(i)[PAGE_OFF_FLAGS] & PAGE_FLAG_FORMATTED))
            continue;
        // A log page that does not decode was torn by a crash while it was
        // being written. One is tolerated (the scan sees it on every pass).
        if (torn_page_ == log_page) continue;
        if (torn_page_ != 0) {
            Damaged("log pages 0x%x and 0x%x are both invalid", torn_page_, log_page);
            return;
        }
        torn_page_ = log_page;
    }
}

void CheckpointLog::EncodeAll(uint32_t log_page) {
    LogPageBuffer &b = buffer_;
    PageEncodingSettings enc = ckpt_encoding(file_);
    for (uint32_t i = 0; i < b.count; ++i) page_encode(&enc, b.PageAt(i), log_page + i, false, false);
}

void CheckpointLog::CopyRun(uint32_t from, uint32_t to, uint32_t n) {
    WriteOut();
    for (uint32_t done = 0; done < n;) {
        const uint32_t got = ReadRun(from + done, n - done);
        DecodeAll(false);
        if (damaged()) {
            // Pre-images the running database cannot move are pre-images it
            // can no longer promise.
            Fail(damage_.c_str(), 0);
            break;
        }
        EncodeAll(to + done);
        WriteAt(to + done);
        stats.pages_moved.fetch_add(got);
        done += got;
    }
    buffer_.count = 0;
    buffer_.dirty = false;
}

// ---- saving, flushing, committing ----

void CheckpointLog::SavePreImage(CacheInfo *entry, bool operation) {
    stats.saved.fetch_add(1);
    Taken taken(this);
    if (regions_.count == 0) {
        const uint32_t n = file_->allocated_pages();
        regions_.SetInitial(n, n + 1);
    }
    uint32_t got = 0;
    const uint32_t log_page = regions_.AllocateWithRoom(1, &got, LOG_REGION_CURRENT);
    if (got == 0) err_assertion(1, CKPT_ERR_NO_LOG_PAGE, "Checkpoint log: no log page could be handed out");
    uint8_t &flags = entry->image[PAGE_OFF_FLAGS];
    flags = operation ? uint8_t(flags | CKPT_PAGE_FLAG_OPERATION) : uint8_t(flags & ~CKPT_PAGE_FLAG_OPERATION);
    // A page a new file was written with without the formatted mark (its
    // page list and raw stream pages) gets it at its first change: recovery
    // takes a pre-image without the mark for a torn log page and refuses the
    // database.
    flags |= PAGE_FLAG_FORMATTED;
    Append(entry, log_page);
    if (!(entry->flags & CACHE_FLAG_DIRTY)) {
        if ((entry->page & PAGE_INDEX_MASK) != 0)
            err_assertion(1, CKPT_ERR_CLEAN_PAGE, "Checkpoint log: attempt to save preimage for a clean page");
        entry->flags |= CACHE_FLAG_DIRTY;
        if (entry->file) dbfile_count_dirty(entry->file);
    }
    entry->flags |= CACHE_FLAG_PREIMAGE_PENDING;
    entry->preimage_mark = page_get64(entry->image, PAGE_OFF_MOD_COUNTER);
    PublishStats();
}

void CheckpointLog::CommitDeferred() {
    tsk_lock(&deferred_.lock);
    deferred_.committed = deferred_.total;
    tsk_unlock(&deferred_.lock);
}

int CheckpointLog::Flush(uint64_t counter, bool force) {
    if (regions_.count == 0) err_assertion(1, CKPT_ERR_FLUSH_EMPTY, "Checkpoint log: flush issued to an empty log");
    struct FlushLock {
        LightLock *l;
        explicit FlushLock(LightLock *lock) : l(lock) { tsk_lock(l); }
        ~FlushLock() { tsk_unlock(l); }
    } flush_lock(&flush_lock_);
    if (durable_counter() >= counter) return 0;
    Taken taken(this);
    if (durable_counter() >= counter || !(force || buffer_.written > 4 * buffer_.capacity)) return 0;
    CommitDeferred();
    CommitInfo();
    if (durable_counter() < counter) {
        if (failed()) return -1;  // reported where it failed
        err_assertion(1, CKPT_ERR_COMMIT_FAILED, "Checkpoint log: commit was unsuccessful");
    }
    return 1;
}

uint32_t CheckpointLog::BackupHold(uint32_t first, uint32_t n, bool *held) {
    *held = false;
    if (regions_.count == 0 || first + n <= regions_.Page(0)) return n;
    Take();
    if (regions_.count == 0 || first + n <= regions_.Page(0)) {
        GiveBack();
        return n;
    }
    *held = true;
    WriteOut();
    const uint32_t end = regions_.Page(regions_.count - 1);
    return first + n > end ? (end > first ? end - first : 0) : n;
}

void CheckpointLog::BackupRelease() { GiveBack(); }

void CheckpointLog::Commit() {
    if (regions_.count == 0) return;
    Taken taken(this);
    CommitDeferred();
    CommitInfo();
}

void CheckpointLog::BeginCheckpoint() {
    Taken taken(this);
    checkpoint_start_.store(ckpt_next_counter(db_));
    if (regions_.count != 0) {
        regions_.ChangeState(LOG_REGION_CURRENT, LOG_REGION_CLOSING);
        CommitInfo();
        PublishStats();
    }
}

bool CheckpointLog::EndCheckpoint() {
    Taken taken(this);
    // The checkpoint counter moves only with the information page that
    // records it: a failed last write or sync leaves both counters where
    // they were (the database is failed by then) and fails the checkpoint.
    const uint64_t was_last = last_checkpoint_, was_start = checkpoint_start_.load();
    const auto keep_counters = [&] {
        last_checkpoint_ = was_last;
        checkpoint_start_.store(was_start);
        return false;
    };
    if (failed()) return false;
    last_checkpoint_ = checkpoint_start_.load();
    checkpoint_start_.store(0);
    if (recovery_pending_ && !db_->read_only) {
        // A database whose recovery was never ended saved no pre-image at
        // all, so a crash kept every page written since its checkpoints.
        // This checkpoint wrote and synchronised every page: the restored
        // images are no longer needed, and the log starts afresh as at the
        // end of recovery, so every change from now on saves its pre-image.
        bool written = true;
        if (regions_.count != 0) {
            FormatInfoPage();
            written = RecordFileSize() && file_->Flush() && WriteInfoPage();
            buffer_.count = 0;
            buffer_.dirty = false;
            PublishStats();
        }
        if (!written || failed()) return keep_counters();
        regions_.recovering = 0;
        recovery_pending_ = 0;
        return true;
    }
    if (regions_.count != 0) {
        regions_.ChangeState(LOG_REGION_CLOSING, LOG_REGION_FREE);
        const bool written = CommitInfo();
        PublishStats();
        if (!written) return keep_counters();
    }
    return true;
}

// ---- deferred frees ----

int CheckpointLog::DeferFree(IDatabaseFile *file, uint32_t page_number) {
    tsk_lock(&deferred_.lock);
    int queued = 0;
    if (deferred_.total < deferred_.capacity) {
        deferred_.entries[deferred_.total++] = DeferredFreeList::Entry{file, page_number};
        queued = 1;
    }
    tsk_unlock(&deferred_.lock);
    return queued;
}

int CheckpointLog::ProcessDeferredFrees() {
    tsk_lock(&deferred_.lock);
    const uint32_t n = deferred_.committed;
    if (n == 0) {
        tsk_unlock(&deferred_.lock);
        return 0;
    }
    if (deferred_.total < n) {
        tsk_unlock(&deferred_.lock);
        err_assertion(1, CKPT_ERR_DEFERRED, "Error in getting deferred free pages");
        return 0;
    }
    DeferredFreeList::Entry *taken = new DeferredFreeList::Entry[n];
    memcpy(taken, deferred_.entries, n * sizeof *taken);
    memmove(deferred_.entries, deferred_.entries + n, (deferred_.total - n) * sizeof *taken);
    deferred_.total -= n;
    deferred_.committed = 0;
    tsk_unlock(&deferred_.lock);
    for (uint32_t i = 0; i < n; ++i) {
        if (!taken[i].file || taken[i].file->database() != db_)
            err_assertion(1, CKPT_ERR_WRONG_DATABASE, "Attempt to defer freeing a page for the wrong database");
        if (g_hooks.free_page)
            g_hooks.free_page(taken[i].file, taken[i].page_number);
        else
            taken[i].file->FreePage(taken[i].page_number, true);
    }
    delete[] taken;
    return 1;
}

uint32_t CheckpointLog::deferred_count() {
    tsk_lock(&deferred_.lock);
    const uint32_t n = deferred_.total;
    tsk_unlock(&deferred_.lock);
    return n;
}

// ---- truncation and growth of the data part ----

void CheckpointLog::Truncate() {
    if (db_->read_only) return;
    Taken taken(this);
    if (regions_.UsedPages(false) != 0)
        err_assertion(1, CKPT_ERR_TRUNCATE_NOT_EMPTY, "Checkpoint log: the log is not empty during truncate");
    if (regions_.count == 0 || regions_.Page(0) == regions_.Page(regions_.count - 1)) return;
    uint8_t *header = static_cast<uint8_t *>(aligned_pages(1, file_->page_size()));
    // Without the header nobody can say the database is clean: the log
    // stays as it is.
    if (!header || !file_->ReadPage(0, header, false)) {
        free(header);
        Fail("the header could not be read to truncate the log", 0);
        return;
    }
    const DbFileHeader *h = reinterpret_cast<const DbFileHeader *>(header);
    for (uint32_t d = 0; d < 16; ++d)
        if (d != DBFILE_DBSPACE_LOG && h->dbspace_open[d]) {
            free(header);
            err_assertion(1, CKPT_ERR_TRUNCATE_NOT_CLEAN, "Checkpoint log: the database is not clean during truncate");
            return;
        }
    free(header);
    for (uint32_t offset : {uint32_t(CKPT_OFF_RECORD_A), uint32_t(CKPT_OFF_RECORD_B)}) {
        page_put32(info_, offset, 0);
        page_put32(info_, offset + 4, 0);
    }
    LoadState();
    FormatInfoPage();
    // The file is cut only below an information page that no longer names
    // the pages cut off (the log was empty: nothing in it is needed).
    if (!WriteInfoPage()) return;
    OSStatus st = file_->CutToPageCount();
    if (osf_failed(st)) {
        err_assertion(0, CKPT_ERR_TRUNCATE_FAILED, "Checkpoint log: truncation failed with status %d:%d", st.kind,
                      st.code);
        Fail("the file could not be cut to its data pages", st.code);
        return;
    }
    if (RecordFileSize()) file_->Flush();
    PublishStats();
}

void CheckpointLog::MoveRunsAbove(uint32_t p) {
    if (p < regions_.Page(0)) err_assertion(1, CKPT_ERR_RELOCATION, "Checkpoint log: invalid relocation");
    regions_.StartAllocationAt(p);
    uint32_t from = 0, to = 0;
    for (uint32_t dest; (dest = regions_.NextRelocation(p, &from, &to)) != LOG_REGION_NONE;)
        CopyRun(from, dest, to - from);
}

void CheckpointLog::MoveLog(uint32_t p) {
    const uint32_t first = regions_.Page(0);
    const uint32_t length = regions_.Page(regions_.count - 1) - first;
    WriteOut();
    CopyRun(first, p, length);
    regions_.ShiftAll(int32_t(p - first));
}

bool CheckpointLog::GrowDataArea(uint32_t new_end, void *buffer, uint32_t buffer_pages) {
    Taken taken(this);
    if (regions_.count == 0 || regions_.Page(0) >= new_end)
        return file_->FormatPageRun(file_->page_count(), new_end, buffer, buffer_pages);
    const uint32_t end_mark = regions_.Page(regions_.count - 1);
    uint32_t q;
    if (new_end < end_mark) {
        MoveRunsAbove(new_end);
        q = new_end;
    } else {
        if (!file_->FormatPageRun(end_mark, new_end, buffer, buffer_pages)) return false;
        q = end_mark;
        MoveLog(new_end);
    }
    // The moved pre-images and the new extent are durable before any page
    // below new_end is overwritten.
    CommitInfo();
    PublishStats();
    return file_->FormatPageRun(file_->page_count(), q, buffer, buffer_pages);
}
