// The database file: open, create, read, write, grow and close one file of
// a running database over the OS file layer. Page images are plain in memory
// and in their disk form only between encode and write (or read and decode).
// A failed read or write and a damaged page are reported and answered as
// false; the database record keeps the first failure's error-table entry so
// the server can end the request or stop in an orderly way.
#include "engine/store/database_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "engine/store/cache_read.h"
#include "engine/store/checkpoint_log.h"
#include "engine/store/db_page.h"
#include "engine/store/dbfile_open_rules.h"
#include "engine/store/file_header.h"
#include "engine/store/fileset.h"
#include "engine/store/init_file_header.h"
#include "engine/store/page_bitmap.h"
#include "engine/store/page_cache.h"
#include "engine/txn/invalid_page_dump.h"
#include "utils/messages/err_assertion.h"
#include "utils/messages/msg_output.h"

std::atomic<uint32_t> g_cache_file_dirty{0};

void dbfile_note_failure(DbFileDatabase *db, const char *text, bool fail_database) {
    {
        std::lock_guard<std::mutex> guard(db->failure_lock);
        if (db->failure_text.empty()) db->failure_text = text;
    }
    if (fail_database && !db->failed.exchange(true)) {
        char line[768];
        snprintf(line, sizeof line,
                 "%s: the database stops; it is recovered from its last completed checkpoint when it is next opened",
                 text);
        msg_error(line);
        return;
    }
    msg_error(text);
}

std::string dbfile_failure_text(DbFileDatabase *db) {
    std::lock_guard<std::mutex> guard(db->failure_lock);
    return db->failure_text;
}

namespace {

constexpr uint32_t kFormatBufferPages = 33;

// Page buffers are aligned for direct I/O.
struct PageBuffer {
    void *data = nullptr;
    PageBuffer(uint32_t pages, uint32_t page_size) {
        if (posix_memalign(&data, 4096, size_t(pages) * page_size) != 0) data = nullptr;
    }
    ~PageBuffer() { free(data); }
    uint8_t *page(uint32_t i, uint32_t page_size) const { return static_cast<uint8_t *>(data) + size_t(i) * page_size; }
};

void report(const char *format, const char *name, int value) {
    char text[512];
    snprintf(text, sizeof text, format, name ? name : "(unnamed)", value);
    msg_error(text);
}

// A failed write: its text kept as the database's failure and, for a file
// a checkpoint writes (not the temporary file), counted.
void report_write(DbFileDatabase *db, uint32_t dbspace, const char *format, const char *name, int value) {
    char text[512];
    snprintf(text, sizeof text, format, name ? name : "(unnamed)", value);
    if (dbspace != DBFILE_DBSPACE_TEMP) db->write_failures.fetch_add(1);
    dbfile_note_failure(db, text, false);
}

std::string directory_of(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? std::string(path, size_t(slash - path)) : std::string(".");
}

// A file the cache serves has its pages, the header among them, written
// back from the cache: a header written past the cache would be undone by
// the next write of a cached copy.
bool served_by_cache(IDatabaseFile *file) {
    return g_cache && cache_file_of(file->database()->database_number, file->dbspace()) == file;
}

// Records a grown page count in a cache-served file's header page, latched
// exclusive and marked changed before it is written into (its pre-image is
// the checkpoint's). The main header goes through the file set, whose holder
// is answered again when the change rule records dbspace 0's open flag in
// it. The count never goes down: a growth that finished after this one may
// have recorded its larger count first.
void record_grown_count_in_cache(IDatabaseFile *file, uint32_t count) {
    DbFileDatabase *db = file->database();
    const bool main = file->dbspace() == DBFILE_DBSPACE_MAIN;
    CacheInfo *e =
        main ? fileset_header_page(db, true) : cache_get_page(file->first_page_number(), db->database_number, 0, 0, 0);
    if (!e) return;
    if (!main) cache_note_page_change(e);
    const DbFileHeader *h = reinterpret_cast<const DbFileHeader *>(e->image);
    if (!(h->state & HDR_STATE_PAGE_COUNT_VALID) || h->page_count < count) fileset_mark_grown(e->image, count);
    if (main)
        fileset_release_header(e);
    else
        cache_release_page(e);
}

}  // namespace

uint32_t dbfile_growth_pages(uint32_t allocated_pages, uint32_t page_size, bool temporary, uint32_t n) {
    uint64_t bytes = (uint64_t(allocated_pages) * page_size) / 64;
    bytes = (bytes + page_size - 1) / page_size * page_size;
    if (temporary) bytes *= 8;
    if (bytes <= 32767)
        bytes = 32768;
    else if (bytes > 33554432)
        bytes = 33554432;
    const uint32_t step = uint32_t(bytes / page_size);
    return step * ((n + step - 1) / step);
}

DbFilePageId dbfile_page_id(const IDatabaseFile *file, uint32_t page_index) {
    return DbFilePageId{file->first_page_number() | (page_index & PAGE_INDEX_MASK), file->database()->database_number};
}

void dbfile_count_dirty(IDatabaseFile *file) {
    file->changed_pages_.fetch_add(1);
    file->db_->dirty_pages.fetch_add(1);
    file->db_->checkpoint_dirty_pages.fetch_add(1);
    file->db_->recovery_ios.fetch_add(1);
    g_cache_file_dirty.fetch_add(1);
}

void dbfile_count_cleaned(IDatabaseFile *file) {
    file->changed_pages_.fetch_sub(1);
    file->db_->checkpoint_dirty_pages.fetch_sub(1);
    file->db_->recovery_ios.fetch_add(1);
    g_cache_file_dirty.fetch_sub(1);
}

IDatabaseFile::IDatabaseFile(DbFileDatabase *db, uint32_t dbspace)
    : first_page_(dbspace << PAGE_DBSPACE_SHIFT),
      end_page_((dbspace + 1) << PAGE_DBSPACE_SHIFT),
      dbspace_(dbspace),
      db_(db) {
    state_ &= DBF_STATE_KEPT;
    more_flags_ &= uint8_t(~3);
    osf_init(&os_file_);
    db_->file_count.fetch_add(1);
}

IDatabaseFile::~IDatabaseFile() {
    if (lob_map) lob_map->DeleteThis();
    osf_free(&os_file_);
    db_->file_count.fetch_sub(1);
}

DatabaseFile::DatabaseFile(DbFileDatabase *db, uint32_t dbspace) : IDatabaseFile(db, dbspace) {
    tsk_rwlock_init(&backup_lock);
}

DatabaseFile::~DatabaseFile() = default;

PageEncodingSettings DatabaseFile::encoding() const {
    PageEncodingSettings e = db_->settings->encoding();
    e.page_size = page_size_;
    return e;
}

void DatabaseFile::set_geometry(uint32_t exponent) {
    page_size_ = uint16_t(1u << exponent);
    map_data_start_ = 20;
    usable_bytes_ = uint16_t(page_size_ - 24);
    pages_per_map_page_ = uint16_t(usable_bytes_ & ~31u);
}

bool DatabaseFile::read_raw(uint32_t page_index, void *image, uint32_t count) {
    const uint32_t length = count * page_size_;
    uint32_t done = 0;
    OSStatus st = osf_read_blocks(&os_file_, image, length, page_index, page_size_, &done);
    if (osf_failed(st)) {
        const bool log = dbspace_ == DBFILE_DBSPACE_LOG;
        uint32_t expected = 0;
        db_->failed_entry.compare_exchange_strong(expected, log ? DBF_ENTRY_LOG_IO : DBF_ENTRY_IO_ERROR);
        report(log ? "I/O error reading the transaction log %s (error %d)" : "I/O error reading %s (error %d)",
               os_file_.name, st.code);
        return false;
    }
    if (done < length) {
        uint32_t expected = 0;
        db_->failed_entry.compare_exchange_strong(expected, DBF_ENTRY_SHORT_READ);
        report("Read of %s stopped at the end of the file (page %d)", os_file_.name, int(page_index));
        return false;
    }
    db_->disk_reads.fetch_add(count);
    return true;
}

bool DatabaseFile::decode(void *image, uint32_t page_index, bool check_table, bool tolerant) {
    PageEncodingSettings enc = encoding();
    if (page_decode(&enc, image, page_index, check_table, force_encryption_ != 0, true, tolerant)) return true;
    // A damaged page ends this read, not the server.
    if (page_index != 0 && !page_checksum_ok(&enc, page_size_, image) && !tolerant)
        err_assertion(0, PAGE_ERR_CHECKSUM, "Checksum failure on page %d of %s", int(page_index),
                      os_file_.name ? os_file_.name : "");
    else if (!tolerant)
        err_assertion(0, PAGE_ERR_READ_WITHOUT_KEY, "Page %d of %s could not be decoded", int(page_index),
                      os_file_.name ? os_file_.name : "");
    return false;
}

bool DatabaseFile::ReadPage(uint32_t page_index, void *image, bool tolerant) {
    return read_raw(page_index, image, 1) && decode(image, page_index, false, tolerant);
}

bool DatabaseFile::ReadPageChecked(uint32_t page_index, void *image) {
    return read_raw(page_index, image, 1) && decode(image, page_index, true, false);
}

bool DatabaseFile::ReadPageVerifyChecksum(uint32_t page_index, void *image) {
    uint32_t done = 0;
    OSStatus st = osf_read_blocks(&os_file_, image, page_size_, page_index, page_size_, &done);
    if (osf_failed(st) || done < page_size_) return false;
    PageEncodingSettings enc = encoding();
    return page_checksum_ok(&enc, page_size_, image);
}

void DatabaseFile::PageDataRange(const void *image, uint32_t *start, uint32_t *end) {
    if (page_usage(image) != PAGE_USAGE_FACADE) return;
    *start = 24;
    *end = uint16_t(24 + (page_size_ - 28));
}

bool DatabaseFile::write_raw(const void *images, uint32_t first_page_index, uint32_t n) {
    const uint32_t length = n * page_size_;
    for (;;) {
        uint32_t done = 0;
        OSStatus st = osf_write_blocks(&os_file_, images, length, first_page_index, page_size_, &done);
        const bool no_space = st.kind == OSF_KIND_ERRNO && st.code == ENOSPC;
        if (!osf_failed(st) && done == length) {
            db_->disk_writes.fetch_add(n);
            return true;
        }
        if (no_space && HandleDiskFull(st) == 0) continue;
        uint32_t expected = 0;
        // An error other than a lack of space is an I/O error however much
        // was written; only a full device or a short write counts as no space.
        if (osf_failed(st) && !no_space) {
            const bool log = dbspace_ == DBFILE_DBSPACE_LOG;
            db_->failed_entry.compare_exchange_strong(expected, log ? DBF_ENTRY_LOG_IO : DBF_ENTRY_IO_ERROR);
            report_write(db_, dbspace_, "I/O error writing %s (error %d)", os_file_.name, st.code);
        } else {
            db_->failed_entry.compare_exchange_strong(expected, done ? DBF_ENTRY_PARTIAL_WRITE : DBF_ENTRY_NO_SPACE);
            db_->out_of_space_dbspace.store(int(dbspace_));
            if (done)
                report_write(db_, dbspace_, "Write to %s stopped short (error %d)", os_file_.name, st.code);
            else
                report_write(db_, dbspace_, "No room on the device to write %s (error %d)", os_file_.name, st.code);
        }
        return false;
    }
}

bool DatabaseFile::WritePage(uint32_t page_index, void *image) {
    PageEncodingSettings enc = encoding();
    if (!page_encode(&enc, image, page_index, false, force_encryption_ != 0)) {
        report("Page of %s could not be encoded for writing (page %d)", os_file_.name, int(page_index));
        return false;
    }
    const bool ok = write_raw(image, page_index, 1);
    // The caller's image is plain again whatever the write did.
    page_decode(&enc, image, page_index, false, force_encryption_ != 0, true, true);
    return ok;
}

bool DatabaseFile::WritePagesEncoded(void *images, uint32_t first_page_index, uint32_t n) {
    PageEncodingSettings enc = encoding();
    uint8_t *p = static_cast<uint8_t *>(images);
    for (uint32_t i = 0; i < n; ++i) {
        if (!page_encode(&enc, p + size_t(i) * page_size_, first_page_index + i, false, force_encryption_ != 0)) {
            report("Page of %s could not be encoded for writing (page %d)", os_file_.name, int(first_page_index + i));
            return false;
        }
    }
    return write_raw(images, first_page_index, n);
}

bool DatabaseFile::WritePages(void *images, uint32_t first_page_index, uint32_t n) {
    const bool ok = WritePagesEncoded(images, first_page_index, n);
    PageEncodingSettings enc = encoding();
    uint8_t *p = static_cast<uint8_t *>(images);
    if (ok)
        for (uint32_t i = 0; i < n; ++i)
            page_decode(&enc, p + size_t(i) * page_size_, first_page_index + i, true, force_encryption_ != 0, true,
                        true);
    return ok;
}

bool DatabaseFile::Flush() {
    if (dbspace_ == DBFILE_DBSPACE_TEMP) return true;
    return sync(0);
}

bool DatabaseFile::FlushAll() {
    if (dbspace_ == DBFILE_DBSPACE_TEMP) {
        uint32_t shift = 0;
        while ((1u << shift) < page_size_) ++shift;
        return !osf_failed(osf_set_size(&os_file_, allocated_pages_, shift));
    }
    return sync(1);
}

// A failed sync may have cost the kernel's copy of pages written since the
// last one (Linux can drop them and report the next sync as a success), so
// it is never retried as if the data were safe: the database is failed and
// every later sync of it answers false.
bool DatabaseFile::sync(int full) {
    if (db_->failed.load()) return false;
    OSStatus st = osf_sync(&os_file_, full);
    if (!osf_failed(st)) return true;
    char text[512];
    snprintf(text, sizeof text, "Synchronising %s with the disk failed (error %d)",
             os_file_.name ? os_file_.name : "(unnamed)", st.code);
    dbfile_note_failure(db_, text, true);
    return false;
}

void DatabaseFile::fail_open() {
    if (os_file_.fd >= 0) {
        const bool was_writing = (os_file_.open_flags & O_ACCMODE) == O_RDWR;
        osf_close(&os_file_);
        // The open for writing made the file owner-writable: a refused file
        // goes back to read-only.
        if (was_writing && os_file_.name) osf_make_read_only(&os_file_, saved_mode_);
    }
    osf_clear(&os_file_);
}

OSStatus DatabaseFile::Open(const char *name, int open_flags, const char *directory, const char *reference) {
    const bool temporary = dbspace_ == DBFILE_DBSPACE_TEMP;
    const bool log = dbspace_ == DBFILE_DBSPACE_LOG;
    std::string path;
    bool is_new = false;
    if (!name) {
        // The temporary file: a fresh owner-only file of a unique name.
        std::string dir = !db_->temp_directory.empty() ? db_->temp_directory : directory ? directory : "/tmp";
        std::string pattern = dir + "/orvtemp_XXXXXX";
        int fd = mkstemp(&pattern[0]);
        if (fd < 0) {
            last_status_ = OSStatus{OSF_KIND_ERRNO, ENOENT};
            return last_status_;
        }
        close(fd);
        path = pattern;
        db_->temp_file_name = path;
        open_flags &= ~O_CREAT;
        is_new = true;
    } else if (name[0] != '/' && !db_->names_as_given && (directory || reference)) {
        path = (directory ? std::string(directory) : directory_of(reference)) + "/" + name;
    } else {
        path = name;
    }
    osf_set_name(&os_file_, path.c_str());

    if (db_->read_only && !temporary) open_flags &= ~O_ACCMODE;
    state_ &= uint8_t(~DBF_STATE_CHANGED);
    last_status_ = osf_ok();
    if (osf_failed(osf_get_mode(&os_file_, &saved_mode_))) saved_mode_ = 0;

    const int options = dbfile_open_options(int(dbspace_), db_->direct_io);
    OSFileOwner owner{-1, -1};
    bool owner_noted = false;
    if (open_flags & O_CREAT) {
        int probe = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (probe < 0) {
            is_new = true;
            if (reference) {
                OSFile ref;
                osf_init_named(&ref, reference);
                owner_noted = !osf_failed(osf_get_owner(&ref, &owner));
                osf_free(&ref);
            }
        } else {
            close(probe);
            if (open_flags & O_TRUNC)
                last_status_ = OSStatus{OSF_KIND_ERRNO, EACCES};  // never truncate an existing file
            open_flags &= ~(O_CREAT | O_TRUNC);
        }
    }
    // A file the database holds open under this name is handed over: the
    // OS layer accepts the same file once more and closes the held one.
    OSFile *held = db_->held_file;
    if (held != nullptr && (held->fd < 0 || held->name == nullptr || path != held->name)) held = nullptr;
    if (!osf_failed(last_status_))
        last_status_ = osf_open(&os_file_, open_flags, dbfile_open_sharing(open_flags), 0, 0600, options, held);
    if (held != nullptr && !osf_failed(last_status_)) db_->held_file = nullptr;
    if (!osf_failed(last_status_) && log && !is_new && osf_size(&os_file_) == 0) {
        osf_close(&os_file_);
        osf_set_mode(&os_file_, 0600);
        osf_unlink(&os_file_);
        last_status_ = OSStatus{OSF_KIND_ERRNO, ENOENT};
    }
    std::vector<uint8_t> header;
    if (!osf_failed(last_status_) && !is_new) {
        header.assign(HDR_SIZE, 0);
        uint32_t done = 0;
        OSStatus st = osf_read_blocks(&os_file_, header.data(), HDR_SIZE, 0, HDR_SIZE, &done);
        const DbFileHeader *h = reinterpret_cast<const DbFileHeader *>(header.data());
        if (osf_failed(st) || done < HDR_SIZE) {
            last_status_ = OSStatus{OSF_KIND_FILE, HDR_ERR_UNREADABLE};
        } else if (int rc = hdr_check_file(db_->settings, h, first_page_, db_->creating); rc != 0) {
            last_status_ = OSStatus{OSF_KIND_FILE, rc};
        } else if (db_->settings && (h->stamp != db_->settings->stamp || !hdr_same_identity(h, db_->settings))) {
            last_status_ = OSStatus{OSF_KIND_FILE, HDR_ERR_OTHER_DATABASE};
        }
    }
    if (!osf_failed(last_status_) && owner_noted) osf_set_owner(&os_file_, owner);
    growth_mark_ = DBF_NO_GROWTH;
    if (osf_failed(last_status_)) {
        fail_open();
        return last_status_;
    }

    if (is_new) {
        if (!Create()) {
            last_status_ = OSStatus{OSF_KIND_FILE, HDR_ERR_UNREADABLE};
            fail_open();
            return last_status_;
        }
        if (log) {
            // The new log's header must read back as the log of this database.
            uint8_t check[HDR_SIZE];
            uint32_t done = 0;
            OSStatus st = osf_read_blocks(&os_file_, check, HDR_SIZE, 0, HDR_SIZE, &done);
            int rc = osf_failed(st) || done < HDR_SIZE
                         ? HDR_ERR_UNREADABLE
                         : hdr_check_file(db_->settings, reinterpret_cast<const DbFileHeader *>(check),
                                          HDR_LOG_PAGE_NUMBER, false);
            if (rc != 0) {
                last_status_ = OSStatus{OSF_KIND_FILE, rc};
                fail_open();
            }
        }
        return last_status_;
    }

    const DbFileHeader *h = reinterpret_cast<const DbFileHeader *>(header.data());
    // A page size no database has (a damaged header) is refused before any
    // size is computed from it.
    if (!hdr_page_exponent_valid(h->page_size_exponent)) {
        report("The header of %s gives a page size no database has (exponent %d): the file is refused", os_file_.name,
               int(h->page_size_exponent));
        last_status_ = OSStatus{OSF_KIND_FILE, HDR_ERR_UNREADABLE};
        fail_open();
        return last_status_;
    }
    set_geometry(h->page_size_exponent);
    uint32_t shift = h->page_size_exponent;
    const uint32_t file_pages = osf_size_blocks(&os_file_, shift);
    checkpoint_page_count_ = previous_checkpoint_page_count_ = h->checkpoint_pages;
    uint32_t expected_pages;
    if (log) {
        uint32_t count = file_pages;
        if (h->state & HDR_STATE_PAGE_COUNT_VALID)
            count = h->checkpoint_pages > h->page_count ? h->checkpoint_pages : h->page_count;
        allocated_pages_ = page_count_ = published_page_count_ = count;
        expected_pages = count;
    } else {
        page_count_ = published_page_count_ = h->checkpoint_pages;
        // The system file's checkpoint log lies above its data pages.
        const uint32_t log_end = ReadLogEnd(this);
        allocated_pages_ = log_end ? log_end : page_count_;
        expected_pages = allocated_pages_;
    }
    // A file shorter than its header says is refused here rather than
    // stopping the server: the caller reports the open as failed. A grown
    // count is recorded only after the grown file was synchronised, so a
    // file below it lost pages (it was cut): never read as zeros.
    if (!log && (h->state & HDR_STATE_PAGE_COUNT_VALID) && h->page_count > file_pages && expected_pages <= file_pages) {
        char text[640];
        snprintf(text, sizeof text, "File %s has %u pages but its header records %u: it was cut short and is refused",
                 os_file_.name ? os_file_.name : "(unnamed)", file_pages, h->page_count);
        msg_error(text);
        expected_pages = h->page_count;
    }
    if (file_pages < expected_pages) {
        err_assertion(0, DBF_ERR_SHORTER_THAN_ALLOCATED, "File is shorter than expected");
        report("File %s is shorter than its header records (%d pages): the file is refused", os_file_.name,
               int(file_pages));
        last_status_ = OSStatus{OSF_KIND_FILE, HDR_ERR_UNREADABLE};
        fail_open();
        return last_status_;
    }
    if (file_pages > expected_pages) {
        state_ |= DBF_STATE_LONGER;
        if (!log) report("File %s is longer than its header records (%d pages)", os_file_.name, int(file_pages));
    }
    if (allocated_pages_ < page_count_) {
        err_assertion(0, DBF_ERR_SHORTER_THAN_COUNT, "File is shorter than expected");
        last_status_ = OSStatus{OSF_KIND_FILE, HDR_ERR_UNREADABLE};
        fail_open();
    }
    return last_status_;
}

bool DatabaseFile::Create() {
    checkpoint_page_count_ = previous_checkpoint_page_count_ = 0;
    allocated_pages_ = page_count_ = published_page_count_ = 1;
    const uint32_t ps = db_->settings->page_size;
    uint32_t exponent = 0;
    while ((1u << exponent) < ps) ++exponent;
    set_geometry(exponent);
    PageBuffer buffer(1, ps);
    if (!buffer.data || !InitFileHeader(buffer.data, db_, first_page_)) return false;
    return WritePage(0, buffer.data) && FlushAll();
}

void DatabaseFile::Close(bool remove) {
    const bool was_writing = os_file_.fd >= 0 && (os_file_.open_flags & O_ACCMODE) == O_RDWR;
    if (os_file_.fd >= 0) osf_close(&os_file_);
    if (!os_file_.name) return;
    if (remove) {
        osf_set_mode(&os_file_, 0600);
        last_status_ = osf_unlink(&os_file_);
        osf_clear(&os_file_);
    } else if (was_writing) {
        // Write permission only while the server holds the file open.
        last_status_ = osf_make_read_only(&os_file_, saved_mode_);
    }
}

uint32_t DatabaseFile::PageNumberOnPage(const void *image) { return page_stored_number(image); }

namespace {

void dump_page(void *context, const void *image, uint32_t page_size, a_page_number requested) {
    DatabaseFile *f = static_cast<DatabaseFile *>(context);
    const bool encrypted = f->database()->settings && f->database()->settings->encrypter;
    if (f->name()) db_dump_invalid_page(f->name(), image, page_size, requested, encrypted);
}

}  // namespace

bool DatabaseFile::CheckPageNumber(uint32_t page_number, const void *image, bool dump) {
    return page_check_number(image, page_size_, page_number, false, dump ? dump_page : nullptr, this);
}

uint8_t DatabaseFile::UsageCodeOfPage(const void *image) { return page_usage(image); }

uint8_t DatabaseFile::TablePageFlag(const void *image) {
    if (page_usage(image) != PAGE_USAGE_TABLE) return 0;
    return static_cast<const uint8_t *>(image)[PAGE_OFF_USAGE_FLAGS] & 0x10;
}

int DatabaseFile::HandleDiskFull(OSStatus status) {
    std::unique_lock<std::mutex> lock(disk_full_lock_);
    if (disk_full_running_) {
        const uint32_t round = disk_full_round_;
        ++disk_full_waiting_;
        disk_full_done_.wait(lock, [&] { return disk_full_round_ != round; });
        --disk_full_waiting_;
        return disk_full_result_;
    }
    disk_full_running_ = true;
    lock.unlock();
    int result = 1;  // give up without a handler
    if (db_->out_of_disk) result = db_->out_of_disk(os_file_.name ? os_file_.name : "", status.code);
    lock.lock();
    disk_full_result_ = result;
    disk_full_running_ = false;
    ++disk_full_round_;
    disk_full_done_.notify_all();
    return result;
}

uint32_t IDatabaseFile::disk_full_waiters() {
    std::lock_guard<std::mutex> lock(disk_full_lock_);
    return disk_full_waiting_;
}

void DatabaseFile::notify_growth() {
    const uint64_t kb = uint64_t(allocated_pages_) * page_size_ / 1024;
    if (last_notified_pages_ == 0xFFFFFFFFu) {
        last_notified_pages_ = allocated_pages_;  // the first call only records the size
        return;
    }
    const uint64_t last_kb = uint64_t(last_notified_pages_) * page_size_ / 1024;
    if (kb < last_kb + 128) return;
    last_notified_pages_ = allocated_pages_;
    if (db_->fire_growth_event) {
        const int kind = dbspace_ == DBFILE_DBSPACE_TEMP ? 2 : dbspace_ == DBFILE_DBSPACE_LOG ? 1 : 0;
        db_->fire_growth_event(db_->event_context, kind, uint32_t(kb / 1024));
    }
}

bool DatabaseFile::Grow(uint32_t n, bool format_all) {
    const bool temporary = dbspace_ == DBFILE_DBSPACE_TEMP;
    const uint32_t ps = page_size_;
    const uint32_t g = dbfile_growth_pages(allocated_pages_, ps, temporary, n);
    const bool header_in_cache = !temporary && served_by_cache(this);
    std::unique_lock<std::mutex> guard(free_map_lock_);
    PageBuffer buffer(kFormatBufferPages, ps);
    if (!buffer.data) return false;
    const uint32_t p = page_count_;
    state_ |= DBF_STATE_GROWING;
    growth_mark_ = p;
    (temporary ? db_->extend_temp : db_->extend_db).fetch_add(g);

    bool ok = true;
    if (dbspace_ == DBFILE_DBSPACE_MAIN) {
        if (allocated_pages_ < p + g) allocated_pages_ = p + g;
        // The checkpoint log moves above the new data pages and formats them.
        if (db_->checkpoint_log) ok = db_->checkpoint_log->GrowDataArea(p + g, buffer.data, kFormatBufferPages);
        page_count_ += g;
    } else {
        page_count_ += g;
        allocated_pages_ += g;
        ok = FlushAll();
    }
    if (cache_threshold_ < p) cache_threshold_ = p + p / 8;
    if (page_count_ > cache_threshold_) cache_threshold_ = page_count_ + page_count_ / 8;

    // New pages on disk, formatted as new pages, in batches of the buffer.
    if (ok && (format_all || !temporary) && !(dbspace_ == DBFILE_DBSPACE_MAIN && db_->checkpoint_log)) {
        for (uint32_t i = p; ok && i < page_count_;) {
            const uint32_t batch = page_count_ - i < kFormatBufferPages ? page_count_ - i : kFormatBufferPages;
            for (uint32_t k = 0; k < batch; ++k) {
                uint8_t *img = buffer.page(k, ps);
                memset(img, 0, ps);
                page_format(img, ps, first_page_ | (i + k), PAGE_USAGE_NEW, true);
                img[PAGE_OFF_FLAGS] = 0x01;
            }
            ok = WritePagesEncoded(buffer.data, i, batch);
            i += batch;
        }
        if (ok) ok = Flush() && FlushAll();
    }

    // The new pages become free in the allocation map.
    if (ok) ok = map_add_new_pages(p, page_count_);

    // The header records the new page count: here, straight on disk, when
    // no cache serves the file; else in the cached header once the lock is
    // released (below).
    if (ok && !temporary && !header_in_cache) {
        uint8_t *img = buffer.page(0, ps);
        ok = ReadPage(0, img, false);
        if (ok) {
            DbFileHeader *h = reinterpret_cast<DbFileHeader *>(img);
            h->state |= HDR_STATE_PAGE_COUNT_VALID;
            h->page_count = page_count_;
            ok = WritePage(0, img);
        }
    }
    state_ &= uint8_t(~DBF_STATE_GROWING);
    growth_mark_ = DBF_NO_GROWTH;
    if (!ok) {
        // The pages that could not be made do not exist.
        page_count_ = p;
        return false;
    }
    published_page_count_ = page_count_;
    const uint32_t grown = page_count_;
    notify_growth();
    // The header's change rule may take the main header's latch and the
    // checkpoint log, and the checkpoint holds a file's header latch while
    // it takes the free-map lock: the header is never latched under it.
    guard.unlock();
    if (header_in_cache) record_grown_count_in_cache(this, grown);
    if (temporary && db_->temp_file_grown) db_->temp_file_grown(db_, grown);
    return true;
}
