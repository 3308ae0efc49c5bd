// The transaction log's life on a running database (see redo_log.h): open
// with the mirror pair reconciled, close, restart with renamed or deleted
// files and a new log file that continues the positions, the log
// operation, the database header's record of where the log stands, the
// header option bit, the page handed out for backups and the partner, and
// the single-page write and shipping to the mirroring partner.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "engine/log/checkpoint_gate.h"
#include "engine/log/log_page_sender.h"
#include "engine/log/redo_log.h"
#include "engine/log/redo_log_page.h"
#include "engine/log/undo_log.h"
#include "engine/request/connection.h"
#include "engine/server/database.h"
#include "engine/store/db_page.h"
#include "engine/store/file_header.h"
#include "engine/store/header_settings.h"
#include "engine/store/fileset.h"
#include "engine/store/page_cache.h"
#include "engine/store/page_encoding.h"
#include "engine/txn/worker_access.h"
#include "engine/txn/worker_context.h"
#include "utils/containers/mem_alloc.h"
#include "utils/messages/err_assertion.h"
#include "utils/unix/log_rotate.h"

// After the engine headers: it defines names the lock modes also use.
#include <fcntl.h>

namespace {

constexpr uint32_t kAlign = 4096;
constexpr uint64_t kNone = ~uint64_t(0);

OSStatus file_status(int32_t code) { return OSStatus{OSF_KIND_FILE, code}; }

bool not_found(OSStatus st) { return st.kind == OSF_KIND_ERRNO && st.code == ENOENT; }

struct PageBuffer {
    explicit PageBuffer(uint32_t size) {
        void *p = nullptr;
        if (posix_memalign(&p, kAlign, size) == 0) memset(p, 0, size);
        data = static_cast<uint8_t *>(p);
    }
    ~PageBuffer() { free(data); }
    uint8_t *data = nullptr;
};

uint32_t shift_of(uint32_t page_size) {
    uint32_t s = 0;
    while ((1u << s) < page_size) ++s;
    return s;
}

// The archive name of a log file: its directory and name with the first
// free of .L00 ... .L99 (.M00 ... for the mirror) added.
bool archive_name(const std::string &path, char letter, std::string *out) {
    for (int n = 0; n < 100; ++n) {
        char suffix[8];
        snprintf(suffix, sizeof suffix, ".%c%02d", letter, n);
        std::string candidate = path + suffix;
        struct stat st;
        if (lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) {
            *out = candidate;
            return true;
        }
    }
    return false;
}

WorkerContext *attached_worker() {
    WorkerContext *w = wrk_current();
    return w && w->access.access ? w : nullptr;
}

}  // namespace

void RedoLog::SetGeometry() {
    page_size_ = db_->settings->page_size;
    shift_ = shift_of(page_size_);
    tail_ = db_->settings->trailer_reserve ? db_->settings->trailer_reserve : 4;
    usable_end_ = page_size_ - tail_;
}

// ---- the database header's record of the log ----

bool RedoLog::ReadSavedPosition(uint32_t *page_id, uint16_t *offset, uint64_t *start) {
    *page_id = 0;
    *offset = 0;
    *start = 0;
    if (!db_->files[0]) return false;
    CacheInfo *entry = fileset_header_page(db_, false);
    if (!entry) return false;
    *page_id = log_get32(entry->image, 32);
    *offset = log_get16(entry->image, 36);
    *start = reinterpret_cast<const DbFileHeader *>(entry->image)->log_offset;
    fileset_release_header(entry);
    return true;
}

bool RedoLog::SavePositionAt(uint32_t page_id, uint16_t offset, uint64_t start) {
    if (!db_->files[0]) return false;
    CacheInfo *entry = fileset_header_page(db_, true);
    if (!entry) return false;
    log_put32(entry->image, 32, page_id);
    log_put16(entry->image, 36, offset);
    reinterpret_cast<DbFileHeader *>(entry->image)->log_offset = start;
    page_stamp_counter(entry->image, db_->modification_counter.load());
    fileset_release_header(entry);
    return true;
}

bool RedoLog::SavePosition() {
    uint32_t id;
    uint16_t offset;
    uint64_t start;
    WritePosition(&start, &id, &offset);
    return SavePositionAt(id, offset, start);
}

bool RedoLog::MarkFileOpen(bool open) {
    if (!log_file_ || !db_->files[0]) return false;
    fileset_record_open(db_, log_file_, open);
    marked_open_ = open;
    return true;
}

bool RedoLog::FileMarkedInUse() {
    if (!db_->files[0]) return true;
    return fileset_open_flag_set(db_, page_number_make(DBFILE_DBSPACE_LOG, 0));
}

bool RedoLog::MarkFileClosed() {
    LogAppendHold hold(this);
    return MarkFileOpen(false);
}

bool RedoLog::SetHeaderOption(bool on) {
    if (!log_file_) return false;
    bool ok = UpdateBothHeaders([on](DbFileHeader *hd) {
        if (on)
            hd->state |= HDR_STATE_LOG_NAME_KEPT;
        else
            hd->state &= ~uint32_t(HDR_STATE_LOG_NAME_KEPT);
    });
    // The option holds once both files have it on disk: a crash after the
    // answer never finds one file with it and the other without.
    for (IDatabaseFile *f : {log_file_, mirror_file_})
        if (f && ok) ok = f->Flush();
    if (!ok) __atomic_store_n(&failed_, 1, __ATOMIC_RELEASE);
    return ok;
}

bool RedoLog::SetDatabaseOption(bool on) {
    if (!db_->files[0]) return false;
    CacheInfo *entry = fileset_header_page(db_, true);
    if (!entry) return false;
    DbFileHeader *h = reinterpret_cast<DbFileHeader *>(entry->image);
    if (on)
        h->state |= HDR_STATE_LOG_NAME_KEPT;
    else
        h->state &= ~uint32_t(HDR_STATE_LOG_NAME_KEPT);
    page_stamp_counter(entry->image, db_->modification_counter.load());
    fileset_release_header(entry);
    // Files made from now on (a restarted log) carry the option too.
    if (on)
        db_->settings->state |= HDR_STATE_LOG_NAME_KEPT;
    else
        db_->settings->state &= ~uint32_t(HDR_STATE_LOG_NAME_KEPT);
    return !log_file_ || SetHeaderOption(on);
}

// ---- positions and page images ----

uint32_t RedoLog::CurrentPage(uint32_t index, void *destination) {
    LogAppendHold hold(this);
    const uint32_t current = log_page_index(current_page_);
    if (!image_) return current;
    StampImage();
    if (destination && index == current) {
        memcpy(destination, image_, page_size_);
        // The reader of the copy starts here: the next record names its
        // table and connection in full.
        last_table_id_ = 0xFFFFFFFFu;
        last_connection_ = 0;
    }
    return current;
}

void RedoLog::WritePosition(uint64_t *start, uint32_t *page_id, uint16_t *offset) {
    for (;;) {
        const uint32_t seq = __atomic_load_n(&position_seq_, __ATOMIC_ACQUIRE);
        if (seq & 1) continue;  // an appender is between the two stores
        *start = start_offset_;
        *page_id = __atomic_load_n(&current_page_, __ATOMIC_RELAXED);
        *offset = __atomic_load_n(&current_offset_, __ATOMIC_RELAXED);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&position_seq_, __ATOMIC_RELAXED) == seq) return;
    }
}

void RedoLog::SetPosition(uint32_t page_id, uint16_t offset) {
    MoveToPage(page_id, offset);
    sealed_ = false;
}

void RedoLog::LoadPageImage(const void *image) {
    if (image_) memcpy(image_, image, page_size_);
}

// ---- single pages and the partner ----

bool RedoLog::WritePage(IDatabaseFile *file, uint8_t *image, uint32_t index) {
    // Header and partial pages never overtake the data pages before them.
    blocks_.Rotate(false);
    __atomic_add_fetch(&page_writes_, 1, __ATOMIC_RELAXED);
    WorkerContext *w = wrk_current();
    if (w && w->connection) ++w->connection->log_page_writes;
    // The worker's activity says what it waits for while the write runs.
    const uint8_t activity = w ? w->activity : 0;
    if (w) w->activity = WRK_ACTIVITY_LOG_PAGE_WRITE;
    const bool ok = file->WritePage(index, image);
    if (w) w->activity = activity;
    if (!ok) __atomic_store_n(&failed_, 1, __ATOMIC_RELEASE);
    return ok;
}

int RedoLog::ShipPages(const uint8_t *pages, uint32_t count, uint32_t first_id, bool urgent) {
    if (!mirror_ || count == 0) return 1;
    // A trailing page that holds no records is not sent.
    if (log_page_used(pages + uint64_t(count - 1) * page_size_) == LOG_PAGE_HEADER_SIZE) --count;
    if (count == 0) return 1;
    return mirror_->SendPages(pages, count, first_id, urgent);
}

// ---- opening and closing ----

OSStatus RedoLog::OpenFiles(const char *log_name, const char *mirror_name, int flags, const char *directory) {
    DatabaseFile *f = new DatabaseFile(db_, LOG_FILE_NUMBER);
    OSStatus st = f->Open(log_name, flags, directory, nullptr);
    const bool log_ok = !osf_failed(st);
    if (!log_ok) {
        delete f;
        f = nullptr;
        if (not_found(st)) st = file_status(LOG_STATUS_BAD_PAGE);
    }
    if (!mirror_name || !*mirror_name) {
        if (!log_ok) return st;
        log_file_ = f;
        return osf_ok();
    }
    DatabaseFile *m = new DatabaseFile(db_, LOG_FILE_NUMBER);
    if (!log_ok && (flags & O_CREAT)) {
        delete m;
        return st;
    }
    if (!log_ok) {
        // The mirror stands in for a lost log file: the log file is made
        // again and reconciled from it.
        OSStatus ms = m->Open(mirror_name, flags, directory, nullptr);
        if (osf_failed(ms)) {
            delete m;
            return not_found(ms) ? file_status(LOG_STATUS_MIRROR_BAD) : ms;
        }
        f = new DatabaseFile(db_, LOG_FILE_NUMBER);
        st = f->Open(log_name, flags | O_CREAT, directory, nullptr);
        if (osf_failed(st)) {
            delete f;
            m->Close(false);
            delete m;
            return not_found(st) ? file_status(LOG_STATUS_BAD_PAGE) : st;
        }
    } else {
        OSStatus ms = m->Open(mirror_name, flags | O_CREAT, directory, nullptr);
        if (osf_failed(ms)) {
            delete m;
            f->Close(false);
            delete f;
            return not_found(ms) ? file_status(LOG_STATUS_MIRROR_BAD) : ms;
        }
    }
    log_file_ = f;
    mirror_file_ = m;
    return osf_ok();
}

bool log_read_checked_page(DbFileDatabase *db, IDatabaseFile *file, uint32_t index, uint8_t *page, uint32_t size) {
    uint32_t got = 0;
    OSStatus st = file->ReadRawPages(page, index, 1, &got);
    if (osf_failed(st) || got < 1) return false;
    PageEncodingSettings enc = db->settings->encoding();
    if (!page_checksum_ok(&enc, size, page) || !page_decode(&enc, page, index, false, false, true, true)) return false;
    const uint8_t kind = index == 0 ? LOG_HEADER_USAGE : LOG_PAGE_USAGE;
    return page[16] == kind && (index == 0 || log_stored_id(page) == log_page_id(index));
}

// The pages of a file in use: the count its file object holds (the count
// its header records), and past it, of the file's first file_pages, every
// page that holds records up to the first that does not. A crash leaves
// records past the count the header last recorded (it is stored when the
// log grows, and the writer then fills the grown pages), so those pages
// count; the first page past the count that is empty, or is no valid log
// page at all (grown ahead of the writer and never written), ends them.
uint32_t RedoLog::PagesInUse(IDatabaseFile *file, uint32_t file_pages, uint8_t *page) {
    uint32_t n = file->page_count() > 1 ? file->page_count() : 1;
    if (n > file_pages) n = file_pages;
    while (n < file_pages && log_read_checked_page(db_, file, n, page, page_size_) &&
           log_page_used(page) != LOG_PAGE_HEADER_SIZE)
        ++n;
    return n;
}

bool RedoLog::UpdateHeaderPageCount(IDatabaseFile *file) {
    PageBuffer header(page_size_);
    if (!header.data || !file->ReadPage(0, header.data, false)) return false;
    DbFileHeader *h = reinterpret_cast<DbFileHeader *>(header.data);
    const uint32_t count = file->page_count();
    if ((h->state & HDR_STATE_PAGE_COUNT_VALID) && h->page_count == count) return true;
    h->state |= HDR_STATE_PAGE_COUNT_VALID;
    h->page_count = count;
    return file->WritePage(0, header.data);
}

OSStatus RedoLog::ReconcileFiles() {
    if (!mirror_file_) return osf_ok();
    IDatabaseFile *files[2] = {log_file_, mirror_file_};
    const int32_t bad[2] = {LOG_STATUS_BAD_PAGE, LOG_STATUS_MIRROR_BAD};
    // Each file is sized by its file object's count and the records past
    // it, never by its length on disk: a crash after the log grew leaves
    // pages that were never written (zeros) and empty pages past the
    // records, which are no damage.
    PageBuffer a(page_size_), b(page_size_);
    if (!a.data || !b.data) return OSStatus{OSF_KIND_ERRNO, ENOMEM};
    uint32_t counts[2];
    for (int k = 0; k < 2; ++k)
        counts[k] = PagesInUse(files[k], osf_size_blocks(static_cast<DatabaseFile *>(files[k])->os_file(), shift_),
                               a.data);
    const uint32_t count = counts[0] < counts[1] ? counts[0] : counts[1];
    int good = -1;
    uint32_t repair = count;
    for (uint32_t i = 1; i < count && good < 0; ++i) {
        if (!log_read_checked_page(db_, files[0], i, a.data, page_size_)) return file_status(bad[0]);
        if (!log_read_checked_page(db_, files[1], i, b.data, page_size_)) return file_status(bad[1]);
        if (memcmp(a.data, b.data, page_size_) == 0) continue;
        const uint16_t ua = log_page_used(a.data), ub = log_page_used(b.data);
        const uint16_t low = ua < ub ? ua : ub;
        if (memcmp(a.data + LOG_PAGE_HEADER_SIZE, b.data + LOG_PAGE_HEADER_SIZE, low - LOG_PAGE_HEADER_SIZE) != 0)
            return file_status(LOG_STATUS_FILES_DISAGREE);
        good = ua >= ub ? 0 : 1;
        repair = i;
    }
    if (good < 0) {
        // Equal over the common pages: the longer file is the good one.
        if (counts[0] != counts[1]) good = counts[0] > counts[1] ? 0 : 1;
    } else {
        // Past the first difference the other file holds nothing.
        const int other = 1 - good;
        for (uint32_t i = repair + 1; i < count; ++i) {
            if (!log_read_checked_page(db_, files[other], i, b.data, page_size_)) return file_status(bad[other]);
            if (log_page_used(b.data) != LOG_PAGE_HEADER_SIZE) return file_status(bad[other]);
        }
    }
    uint32_t keep;
    if (good < 0) {
        // The same pages in both.
        keep = counts[0];
    } else {
        IDatabaseFile *from = files[good], *to = files[1 - good];
        for (uint32_t i = repair; i < counts[good]; ++i) {
            if (!log_read_checked_page(db_, from, i, a.data, page_size_)) return file_status(bad[good]);
            uint32_t got = 0;
            OSStatus st = from->ReadRawPages(a.data, i, 1, &got);
            if (osf_failed(st)) return st;
            st = to->WriteRawPages(a.data, i, 1);
            if (osf_failed(st)) return st;
        }
        if (!log_read_checked_page(db_, from, 0, a.data, page_size_)) return file_status(bad[good]);
        uint32_t got = 0;
        OSStatus st = from->ReadRawPages(a.data, 0, 1, &got);
        if (osf_failed(st)) return st;
        st = to->WriteRawPages(a.data, 0, 1);
        if (osf_failed(st)) return st;
        to->ExtendAllocated(counts[good]);
        // The copied pages and header are on disk before any page goes.
        if (!to->Flush()) return OSStatus{OSF_KIND_ERRNO, EIO};
        keep = counts[good];
    }
    // Both files end at the same page, and their headers record it. The
    // count kept is never below what a header of either file records, so
    // a crash between the cut and the header write leaves a file its next
    // open accepts.
    for (IDatabaseFile *f : files)
        if (f->page_count() > keep) keep = f->page_count();
    for (IDatabaseFile *f : {mirror_file_, log_file_}) {
        OSStatus st = static_cast<DatabaseFile *>(f)->CutLogTo(keep);
        if (osf_failed(st)) return st;
        if (!UpdateHeaderPageCount(f) || !f->Flush()) return OSStatus{OSF_KIND_ERRNO, EIO};
    }
    return osf_ok();
}

OSStatus RedoLog::Open(const char *log_name, const char *mirror_name, int open_flags, bool reconcile,
                       const char *directory) {
    if (db_->read_only) return file_status(LOG_STATUS_READ_ONLY);
    std::string log = log_name ? log_name : log_name_;
    std::string mirror = log_name ? (mirror_name ? mirror_name : "") : mirror_name_;
    if (log.empty()) return file_status(LOG_STATUS_NO_LOG_NAME);
    CloseFiles();
    SetGeometry();
    highest_page_read_ = 0;
    partner_feed_ = 0;
    failed_ = reported_ = 0;
    uint32_t saved_page = 0;
    uint16_t saved_offset = 0;
    uint64_t saved_start = 0;
    ReadSavedPosition(&saved_page, &saved_offset, &saved_start);
    base_position_ = db_->settings->log_end;
    if (saved_page != 0)
        base_position_ = saved_start + (uint64_t(log_page_index(saved_page)) << shift_) + saved_offset;
    OSStatus st = OpenFiles(log.c_str(), mirror.empty() ? nullptr : mirror.c_str(), open_flags, directory);
    if (osf_failed(st) && st.kind == OSF_KIND_FILE && st.code == HDR_ERR_LOG_AFTER_END && saved_page != 0 &&
        db_->settings->log_end != base_position_) {
        // A log restarted since the database header's record of the log
        // last reached the disk (a crash before the next checkpoint) starts
        // where that record ends.
        const uint64_t end = db_->settings->log_end;
        db_->settings->log_end = base_position_;
        st = OpenFiles(log.c_str(), mirror.empty() ? nullptr : mirror.c_str(), open_flags, directory);
        if (osf_failed(st)) db_->settings->log_end = end;
    }
    if (osf_failed(st)) return st;
    if (reconcile) {
        st = ReconcileFiles();
        if (osf_failed(st)) {
            CloseFiles();
            return st;
        }
    }
    log_name_ = log;
    mirror_name_ = mirror;
    directory_ = directory ? directory : "";
    open_flags_ = open_flags & ~(O_CREAT | DBF_OPEN_EXCLUSIVE);
    PageBuffer header(page_size_);
    void *img = nullptr;
    if (!header.data || posix_memalign(&img, kAlign, page_size_) != 0 || !log_file_->ReadPage(0, header.data, false)) {
        free(img);
        CloseFiles();
        return OSStatus{OSF_KIND_ERRNO, EIO};
    }
    image_ = static_cast<uint8_t *>(img);
    const DbFileHeader *h = reinterpret_cast<const DbFileHeader *>(header.data);
    start_offset_ = h->log_offset;
    if (mirror_file_) {
        PageBuffer mh(page_size_);
        if (mh.data && mirror_file_->ReadPage(0, mh.data, false)) {
            const DbFileHeader *m = reinterpret_cast<const DbFileHeader *>(mh.data);
            const bool lc = h->state & HDR_STATE_PAGE_COUNT_VALID, mc = m->state & HDR_STATE_PAGE_COUNT_VALID;
            if ((mc && !lc) || (mc && lc && m->log_offset > start_offset_)) start_offset_ = m->log_offset;
        }
    }
    if (!blocks_.Setup(page_size_, log_file_, mirror_file_, this)) {
        CloseFiles();
        return OSStatus{OSF_KIND_ERRNO, ENOMEM};
    }
    const uint32_t on_disk = osf_size_blocks(static_cast<DatabaseFile *>(log_file_)->os_file(), shift_);
    page_count_ = on_disk > log_file_->page_count() ? on_disk : log_file_->page_count();
    // The headers already record a count for the pages found (a file made
    // again from its partner took the partner's header with its count): a
    // flush records a new one only once the log grows. Comparing with the
    // count in the header instead would make the first flush store the
    // writer's count, lower than the pages a rebuilt file holds when the
    // writer stands before their end.
    recorded_page_count_ = page_count_;
    current_page_ = saved_page;
    current_offset_ = saved_offset;
    if (saved_page == 0 || start_offset_ == base_position_) {
        current_page_ = log_page_id(1);
        current_offset_ = LOG_PAGE_HEADER_SIZE;
    }
    log_page_format(image_, page_size_, current_page_);
    dirty_ = 0;
    sealed_ = false;
    if (current_page_ != log_page_id(1) || current_offset_ != LOG_PAGE_HEADER_SIZE) {
        // The log must reach the position the database header recorded.
        const uint16_t want = current_offset_;
        reading_ = true;
        const bool loaded = LoadPage(false) && log_page_used(image_) >= want;
        reading_ = false;
        if (!loaded) {
            CloseFiles();
            return file_status(LOG_STATUS_SHORT_LOG);
        }
        // The page is on disk with records: the writer goes on after it.
        sealed_ = log_page_used(image_) > LOG_PAGE_HEADER_SIZE;
        current_page_ = saved_page;
        current_offset_ = want;
        log_put16(image_, LOG_OFF_USED, want);
    }
    SetFlushed(current_page_, current_offset_);
    last_table_id_ = 0;
    last_connection_ = 0;
    file_epoch_ = NextEpoch();  // every definition is written again before its first use
    previous_checkpoint_position_ = kNone;
    open_for_append_ = true;
    read_status_ = osf_ok();
    // A mirrored database ships its partly filled page on a timer unless
    // the mirroring settings ask for no page sender.
    no_page_sender_ = mirror_ && mirror_->PageTimeout() == 0;
    if (mirror_ && !no_page_sender_ && mirror_database_)
        page_sender_ = new LogPageSender(mirror_database_, this, mirror_->PageTimeout());
    return osf_ok();
}

void RedoLog::CloseFiles(bool keep_page_count, bool quiet) {
    open_for_append_ = false;
    // A stopping database whose mirror gave up, not as the primary, leaves
    // the log marked open in the database header: the log is not known
    // to be complete.
    const uint32_t state = mirror_database_ ? mirror_database_->State() : DB_STATE_RUNNING;
    const bool mirror_gave_up = mirror_ && (state == DB_STATE_STOP_ASKED || state == DB_STATE_STOPPING) &&
                                mirror_->Role() != LOG_MIRROR_PRIMARY && mirror_->GivenUp();
    if (log_file_ && !quiet && !mirror_gave_up) MarkFileOpen(false);
    if (keep_page_count && image_) {
        for (IDatabaseFile *f : {log_file_, mirror_file_})
            if (f && !StorePageCount(f)) __atomic_store_n(&failed_, 1, __ATOMIC_RELEASE);
    }
    CloseFiles();
}

void RedoLog::DeletePageSender() {
    // Its timer is unlinked and no queued run is left when it is gone.
    delete page_sender_;
    page_sender_ = nullptr;
}

void RedoLog::Close(bool keep_page_count) {
    if (!log_file_) return;
    if (open_for_append_) FlushDurable();
    CloseFiles(keep_page_count, false);
}

// ---- the log operation ----

int RedoLog::BeginLogOperation(Connection *c, bool no_open_transactions, const LogConnections &connections) {
    if (gate_ && !gate_->BeginCheckpoint(c)) return LOG_ENTRY_REFUSED;
    // Exclusive access over the database the worker is attached to.
    WorkerContext *w = attached_worker();
    if (w) wrk_begin_exclusive(w, 1);
    if (!no_open_transactions) {
        BeginAppend();
        blocks_.Rotate(false);
        EndAppend();
        return LOG_ENTRY_OK;
    }
    for (uint32_t i = 0; i < connections.count; ++i) {
        const UndoLog *u = connections.list[i]->undo_log;
        if (u && u->HasChanges()) {
            if (w) wrk_end_exclusive(w);
            if (gate_) gate_->EndCheckpoint(c, false);
            return LOG_ENTRY_REFUSED;
        }
    }
    return LOG_ENTRY_OK;
}

void RedoLog::EndLogOperation(Connection *c) {
    WorkerContext *w = attached_worker();
    if (w) wrk_end_exclusive(w);
    if (gate_) gate_->EndCheckpoint(c, false);
}

// ---- restart ----

OSStatus RedoLog::StartNewLog(bool announce, const LogConnections &connections) {
    // The new file's positions continue from where the old one ended.
    uint32_t page_id = 0;
    uint16_t offset = 0;
    uint64_t start = 0;
    if (ReadSavedPosition(&page_id, &offset, &start) && page_id != 0)
        db_->settings->log_end = start + (uint64_t(log_page_index(page_id)) << shift_) + offset;
    const std::string log = log_name_, mirror = mirror_name_, dir = directory_;
    OSStatus st = Open(log.c_str(), mirror.empty() ? nullptr : mirror.c_str(),
                       open_flags_ | O_RDWR | O_CREAT | DBF_OPEN_EXCLUSIVE, false, dir.empty() ? nullptr : dir.c_str());
    if (osf_failed(st)) return st;
    MarkFileOpen(true);
    LogStart(connections.list, connections.count,
             [](const Connection *k) { return k->undo_log && k->undo_log->HasChanges(); }, announce);
    SavePosition();
    return osf_ok();
}

OSStatus RedoLog::Restart(Connection *c, bool delete_files, std::string *new_name, const LogConnections &connections,
                          const std::function<void()> &checkpoint) {
    const std::string log = directory_.empty() || log_name_[0] == '/' ? log_name_ : directory_ + "/" + log_name_;
    const std::string mirror =
        mirror_name_.empty() || directory_.empty() || mirror_name_[0] == '/' ? mirror_name_ : directory_ + "/" + mirror_name_;
    const uint32_t pages_in_use = log_page_index(current_page_) + 1;
    SavePosition();
    Close(!delete_files);
    if (checkpoint) checkpoint();
    if (mirror_) mirror_->ReleaseLogFile();
    bool renamed = false;
    std::string log_archive, mirror_archive;
    if (archive_name(log, 'L', &log_archive) && rename(log.c_str(), log_archive.c_str()) == 0) {
        renamed = true;
        if (!mirror.empty()) {
            if (!archive_name(mirror, 'M', &mirror_archive) || rename(mirror.c_str(), mirror_archive.c_str()) != 0) {
                // The pair stays together: the log file gets its name back.
                if (rename(log_archive.c_str(), log.c_str()) != 0)
                    err_assertion(1, LOG_ERR_RENAME_BEFORE_DELETE, "The transaction log file could not be given its name back");
                renamed = false;
            }
        }
    }
    if (delete_files) {
        if (!renamed) {
            char text[200];
            snprintf(text, sizeof text, "Error renaming transaction log file before deleting it. Error code: %d/%d",
                     OSF_KIND_ERRNO, errno);
            err_assertion(1, LOG_ERR_RENAME_BEFORE_DELETE, "%s", text);
        } else {
            if (unlink(log_archive.c_str()) != 0) err_assertion(1, LOG_ERR_DELETE_LOG, "Error deleting transaction log file");
            if (!mirror_archive.empty() && unlink(mirror_archive.c_str()) != 0)
                err_assertion(1, LOG_ERR_DELETE_MIRROR, "Error deleting mirror transaction log file");
        }
        log_archive.clear();
    } else if (renamed) {
        const off_t bytes = off_t(uint64_t(pages_in_use) << shift_);
        for (const std::string &p : {log_archive, mirror_archive})
            if (!p.empty() && truncate(p.c_str(), bytes) != 0) {
                // A longer archive holds only empty pages past its end.
            }
    }
    OSStatus st = StartNewLog(renamed || delete_files, connections);
    if (osf_failed(st)) {
        char text[200];
        snprintf(text, sizeof text, "Error restarting transaction log file. Error code: %d/%d", st.kind, st.code);
        err_assertion(1, LOG_ERR_RESTART, "%s", text);
    }
    EndLogOperation(c);
    if (mirror_ && renamed && !log_archive.empty()) {
        const size_t slash = log_archive.find_last_of('/');
        mirror_->SendRename(log_archive.c_str() + (slash == std::string::npos ? 0 : slash + 1));
    }
    if (new_name) *new_name = log_archive;
    return st;
}

// ---- truncation ----

OSStatus RedoLog::RestartInPlace(Connection *c, bool restart, const LogConnections &connections) {
    if (log_name_.empty() || !log_file_) return osf_ok();
    WorkerContext *w = wrk_current();
    if (w && (w->flags & WRK_FLAG_STARTING_DATABASE)) return osf_ok();
    const bool healthy = err_fatal_index() == ERR_INDEX_SUCCESS;
    if (!restart) {
        if (healthy && open_for_append_) FlushDurable();
        CloseFiles(true, !healthy);
        return osf_ok();
    }
    if (!open_for_append_) return osf_ok();
    if (healthy && !FlushDurable()) return OSStatus{OSF_KIND_ERRNO, EIO};
    // Only what the checkpoint made the database file hold may go.
    uint32_t saved_page = 0, page = 0;
    uint16_t saved_offset = 0, offset = 0;
    uint64_t saved_start = 0, start = 0;
    if (!ReadSavedPosition(&saved_page, &saved_offset, &saved_start) || saved_page == 0) return osf_ok();
    WritePosition(&start, &page, &offset);
    if (log_position(saved_start, log_page_index(saved_page), saved_offset, shift_, usable_end_) !=
        log_position(start, log_page_index(page), offset, shift_, usable_end_))
        return osf_ok();
    auto full = [this](const std::string &name) {
        return name.empty() || directory_.empty() || name[0] == '/' ? name : directory_ + "/" + name;
    };
    const std::string log = log_name_, mirror = mirror_name_;
    const std::string log_path = full(log), mirror_path = full(mirror);
    const std::string log_temp = log_path + ".new", mirror_temp = mirror.empty() ? "" : mirror_path + ".new";
    CloseFiles(true, !healthy);
    // A fresh file left by an earlier truncation that a crash cut short.
    for (const std::string &p : {log_temp, mirror_temp})
        if (!p.empty()) unlink(p.c_str());
    log_name_ = log + ".new";
    mirror_name_ = mirror.empty() ? "" : mirror + ".new";
    OSStatus st = StartNewLog(true, connections);
    log_name_ = log;
    mirror_name_ = mirror;
    if (!osf_failed(st)) {
        // The fresh pages reach the disk before they take the old file's
        // name; the mirror is replaced first, so a crash between the two
        // leaves the log file old, which open takes as the longer pair.
        if (!FlushDurable()) st = OSStatus{OSF_KIND_ERRNO, EIO};
        const std::pair<IDatabaseFile *, std::pair<std::string, std::string>> order[2] = {
            {mirror_file_, {mirror_temp, mirror_path}}, {log_file_, {log_temp, log_path}}};
        for (const auto &o : order) {
            if (!o.first || osf_failed(st)) continue;
            if (rename(o.second.first.c_str(), o.second.second.c_str()) != 0) {
                st = OSStatus{OSF_KIND_ERRNO, errno};
                break;
            }
            // The open file keeps its descriptor; only the name it reports changes.
            OSFile *of = static_cast<DatabaseFile *>(o.first)->os_file();
            char *renamed = mem_strdup(o.second.second.c_str());
            mem_free(of->name);
            of->name = renamed;
        }
        if (!osf_failed(st)) {
            const size_t slash = log_path.find_last_of('/');
            const std::string folder = slash == std::string::npos ? "." : log_path.substr(0, slash);
            const int d = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
            if (d < 0 || fsync(d) != 0) st = OSStatus{OSF_KIND_ERRNO, errno ? errno : EIO};
            if (d >= 0) ::close(d);
        }
    }
    if (osf_failed(st)) {
        __atomic_store_n(&failed_, 1, __ATOMIC_RELEASE);
        char text[200];
        snprintf(text, sizeof text, "Error restarting transaction log file. Error code: %d/%d", st.kind, st.code);
        err_assertion(1, LOG_ERR_RESTART, "%s", text);
        return st;
    }
    previous_checkpoint_position_ = 0;
    (void)c;
    return st;
}
