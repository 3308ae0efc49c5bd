// The database file: one open file of a running database (a dbspace 0-12,
// the transaction log 13 or the temporary file 15). It owns the OS file,
// knows the page geometry and the page counts, reads and writes pages in
// their disk form (page_encode/page_decode), grows the file in steps of 1/64
// of its size and closes it read-only. Reads and writes never stop the
// process: a failure is reported, remembered in the database record and
// answered as false, and a damaged page is never handed back as data.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "engine/store/header_settings.h"
#include "engine/store/sparse_page_set.h"
#include "utils/tasking/rwlock.h"
#include "utils/unix/os_file.h"

// Dbspace numbers with their own rules.
enum : uint32_t { DBFILE_DBSPACE_MAIN = 0, DBFILE_DBSPACE_LOG = 13, DBFILE_DBSPACE_TEMP = 15 };

// State flags of a file.
enum : uint8_t {
    DBF_STATE_CHANGED = 0x01,
    DBF_STATE_OPEN_RECORDED = 0x02,
    DBF_STATE_GROWING = 0x04,
    DBF_STATE_LONGER = 0x08,
    DBF_STATE_CLEANABLE = 0x10,
    DBF_STATE_CHECKPOINT = 0x20,
    DBF_STATE_KEPT = 0xC0,
};

// More flags of a file.
enum : uint8_t {
    DBF_MORE_CLEANABLE_CHANGED = 0x01,
    DBF_MORE_SYNC_AT_CHECKPOINT = 0x02,
    DBF_MORE_SET_SIZE = 0x08,
};

enum : uint32_t { DBF_NO_GROWTH = 0x10000000u };

// Internal errors of the file (reported, never fatal here).
enum : uint32_t {
    DBF_ERR_SHORTER_THAN_ALLOCATED = 201129,
    DBF_ERR_SHORTER_THAN_COUNT = 201130,
    DBF_ERR_RELEASE_HEADER = 201121,
};

// Error-table entries a failed read or write is remembered with.
enum : uint32_t {
    DBF_ENTRY_IO_ERROR = 529,       // SQLCODE -305
    DBF_ENTRY_NO_SPACE = 530,       // SQLCODE -304
    DBF_ENTRY_PARTIAL_WRITE = 531,  // SQLCODE -303
    DBF_ENTRY_SHORT_READ = 533,     // SQLCODE -301
    DBF_ENTRY_LOG_IO = 680,         // SQLCODE -107
};

// Open flag asking that an existing file be refused (with O_CREAT).
enum : int { DBF_OPEN_EXCLUSIVE = 0x200 };

class IDatabaseFile;
class CheckpointLog;
struct CacheInfo;
class a_page_bit_map;

// What the file needs of the database that owns it. The database fills it
// in before opening its files; the file raises the counters atomically.
struct DbFileDatabase {
    HeaderSettings *settings = nullptr;  // the main file's settings: stamp, page size, encrypter
    uint32_t database_number = 0;
    bool read_only = false;
    bool names_as_given = false;  // keep relative names as given
    // An OS file the database holds open already (the one its start-up
    // probe read): the file of the same name takes it over instead of
    // opening the file a second time; it is null once handed over.
    OSFile *held_file = nullptr;
    bool creating = false;       // the database is being created (header checks)
    bool direct_io = false;      // the server's I/O option asks for direct I/O
    std::string temp_directory;  // where the temporary file is made
    std::string temp_file_name;  // set when the temporary file is named
    // Collation and character set names of a new file's header.
    std::string collation, charset, collation2, charset2;

    std::atomic<uint32_t> dirty_pages{0};             // changed pages in the cache
    std::atomic<uint32_t> checkpoint_dirty_pages{0};  // the automatic checkpoint's count
    // The I/Os a recovery would need now, as the automatic checkpoint
    // estimates them: 1 for each page that became dirty and 1 for each dirty
    // page of a file other than the temporary file written; the automatic
    // checkpoint sets it to 0 at each checkpoint.
    std::atomic<uint32_t> recovery_ios{0};
    std::atomic<uint32_t> disk_reads{0}, disk_writes{0}, extend_db{0}, extend_temp{0};
    std::atomic<uint32_t> file_count{0};  // file objects made for the database
    std::atomic<uint32_t> map_pages{0};   // "MapPages": backup directory pages and copies
    // What the transaction log does for a backup (backup_reads.h); null:
    // the log file is read as any other file.
    class BackupLogSource *backup_log = nullptr;
    // A counter taken as the running backup began: every page changed
    // since carries a higher one (backup_copies.h).
    uint64_t backup_start_counter = 0;
    // The cleanable-page set of each dbspace that keeps one
    // (cleanable_set.h); a freed page leaves it.
    class CleanableSet *cleanable[16] = {};
    // The file set (fileset.h): the file object of each dbspace number
    // (13 the transaction log, 15 the temporary file), made on first use.
    IDatabaseFile *files[16] = {};
    uint32_t file_slots_in_use = 0;
    // The main file's checkpoint log, and the minute number taken when the
    // running checkpoint began.
    CheckpointLog *checkpoint_log = nullptr;
    uint32_t checkpoint_start_minute = 0;
    bool no_main_file = false;             // the database has no dbspace 0 of its own
    bool encrypt_temp_file = false;        // tables may be encrypted: so is the temporary file
    bool unclean_close_allowed = false;    // closing with open flags recorded is no error
    std::atomic<uint32_t> checkpoints{0};  // "Chkpt"
    // The database's modification counter: a changed page is stamped with it
    // (a page counter above it is internal error 201502); raised atomically.
    std::atomic<uint64_t> modification_counter{0};
    // Allocation and page change (database_file_alloc.cpp, page_change.cpp):
    // the highest page index a file may have (a new page beyond it ends the
    // server), the lock of the changed-page sets' chunks, and "ChkptPage".
    uint32_t page_limit = 0x0FFFFFFFu;
    std::mutex page_set_lock;
    std::atomic<uint32_t> checkpoint_page_saves{0};

    // The first failed read or write: its error-table entry, and the file
    // that ran out of space (dbspace number, -1 for none).
    std::atomic<uint32_t> failed_entry{0};
    std::atomic<int> out_of_space_dbspace{-1};
    // Every failed page write counts (a checkpoint that saw one does not
    // complete). A failed sync of a database file or of the checkpoint log
    // fails the database for good: what the kernel held for the file may be
    // lost, so no later sync is trusted; the database must stop and is
    // recovered from its last completed checkpoint at its next open.
    // failure_text names the first failure's file and cause.
    std::atomic<uint32_t> write_failures{0};
    // Pages a reader found damaged or missing (each read counts): the
    // database needs repair; the requests that read them failed.
    std::atomic<uint32_t> damaged_pages{0};
    std::atomic<bool> failed{false};
    uint32_t checkpoint_write_failures = 0;  // write_failures when the running checkpoint began
    std::mutex failure_lock;
    std::string failure_text;

    // Growth events: kind 0 dbspace, 1 log, 2 temporary; size in megabytes.
    void (*fire_growth_event)(void *context, int kind, uint32_t megabytes) = nullptr;
    void *event_context = nullptr;
    // Told the temporary file's new page count after it grew.
    void (*temp_file_grown)(DbFileDatabase *db, uint32_t pages) = nullptr;
    // The server's out-of-disk handler: 0 = retry the write, else give up.
    int (*out_of_disk)(const char *file_name, int os_error) = nullptr;
    // Page tracking (page_tracking.h): takes the pages a file allocated for
    // the table the current task tracks (freed false), or the one page of
    // it the file is asked to give up (freed true); true when the tracking
    // rollback log holds them. Installed by the rollback log; null: no page
    // is tracked.
    bool (*page_tracker)(DbFileDatabase *db, const uint32_t *pages, uint32_t n, bool freed) = nullptr;
};

// The server-wide count of changed cached pages of all files.
extern std::atomic<uint32_t> g_cache_file_dirty;

// Records a failure of one of the database's files (the first text is
// kept) and reports it; fail_database also marks the database failed.
void dbfile_note_failure(DbFileDatabase *db, const char *text, bool fail_database);
// The text of the first failure recorded ("" while none).
std::string dbfile_failure_text(DbFileDatabase *db);

// The pages to add for a request of n pages to a file of allocated_pages
// pages: whole growth steps of 1/64 of the file (times 8 for the temporary
// file), at least 32 KiB and at most 32 MiB each.
uint32_t dbfile_growth_pages(uint32_t allocated_pages, uint32_t page_size, bool temporary, uint32_t n);

class IDatabaseFile;
struct DbFilePageId {
    uint32_t page_number;
    uint32_t database_number;
};
// The cache key of a page of the file.
DbFilePageId dbfile_page_id(const IDatabaseFile *file, uint32_t page_index);
// One newly changed cached page / one changed page written back.
void dbfile_count_dirty(IDatabaseFile *file);
void dbfile_count_cleaned(IDatabaseFile *file);

// The catalog's flags of a file: a pending step is due; the long-value map
// changed since its ISYSFILE row was written.
enum : uint8_t { DBF_MAP_PENDING_STEP = 0x01, DBF_MAP_LOB_CHANGED = 0x02 };

class IDatabaseFile {
public:
    IDatabaseFile(DbFileDatabase *db, uint32_t dbspace);
    IDatabaseFile(const IDatabaseFile &) = delete;
    IDatabaseFile &operator=(const IDatabaseFile &) = delete;
    virtual ~IDatabaseFile();

    virtual bool ReadPage(uint32_t page_index, void *image, bool tolerant) = 0;
    virtual bool ReadPageVerifyChecksum(uint32_t page_index, void *image) = 0;
    virtual bool ReadPageChecked(uint32_t page_index, void *image) = 0;
    virtual void PageDataRange(const void *image, uint32_t *start, uint32_t *end) = 0;
    virtual bool WritePage(uint32_t page_index, void *image) = 0;
    virtual bool WritePagesEncoded(void *images, uint32_t first_page_index, uint32_t n) = 0;
    virtual bool WritePages(void *images, uint32_t first_page_index, uint32_t n) = 0;
    virtual bool Flush() = 0;
    virtual bool FlushAll() = 0;
    // Answers the (kind, code) status of the open; the page count is then
    // available through page_count().
    virtual OSStatus Open(const char *name, int open_flags, const char *directory, const char *reference) = 0;
    virtual void Close(bool remove) = 0;
    virtual uint32_t PageNumberOnPage(const void *image) = 0;
    virtual int HandleDiskFull(OSStatus status) = 0;
    // The page-number check after a read of page_number (db_page.h,
    // page_check_number): with dump, a mismatching image goes to the
    // invalid-page dump beside the file first; fatal 201100 when it still
    // differs. Answers whether the numbers match.
    virtual bool CheckPageNumber(uint32_t page_number, const void *image, bool dump) = 0;
    virtual uint8_t UsageCodeOfPage(const void *image) = 0;
    virtual uint8_t TablePageFlag(const void *image) = 0;
    virtual bool Create() = 0;
    virtual bool Grow(uint32_t n, bool format_all) = 0;
    // Asynchronous page I/O of the cache through the task system's deferred
    // I/O (channel: the caller's slot naming the descriptor while the I/O is
    // in flight). A read lands raw: FinishReadPages waits for it (a failed or
    // short transfer is read again synchronously, which reports it) and
    // DecodeReadPage checks and decodes each page in place. StartWritePage
    // encodes the image in place and starts its write; FinishWritePage waits,
    // writes again synchronously after a failure (out-of-disk handling and
    // reports included) and leaves the image plain. False is a reported
    // failure, never data.
    virtual void StartReadPages(uint32_t page_index, void *buffer, uint32_t n, DeferredIO *io, TaskIoFile *channel) = 0;
    virtual bool FinishReadPages(uint32_t page_index, void *buffer, uint32_t n, DeferredIO *io) = 0;
    virtual bool DecodeReadPage(uint32_t page_index, void *image) = 0;
    virtual bool StartWritePage(uint32_t page_index, void *image, DeferredIO *io, TaskIoFile *channel) = 0;
    virtual bool FinishWritePage(uint32_t page_index, void *image, DeferredIO *io) = 0;
    // The checkpoint log's area above the data pages of the system file
    // (database_file_ckpt.cpp). Raw positioned I/O of pages already in their
    // disk form; a write short of space is retried while HandleDiskFull
    // answers 0. *got: the pages read.
    virtual OSStatus WriteRawPages(const void *images, uint32_t first_page_index, uint32_t n) = 0;
    virtual OSStatus ReadRawPages(void *images, uint32_t first_page_index, uint32_t n, uint32_t *got) = 0;
    // The log reaches page n - 1: the allocated pages become at least n.
    virtual void ExtendAllocated(uint32_t n) = 0;
    // An empty log: the allocated pages become the page count and the OS
    // file is cut to them.
    virtual OSStatus CutToPageCount() = 0;
    // Writes pages [from, to) as new formatted pages through buffer.
    virtual bool FormatPageRun(uint32_t from, uint32_t to, void *buffer, uint32_t buffer_pages) = 0;
    // After a restore (or the end of recovery) the file re-reads what it
    // keeps from its header page: the checkpoint page count (byte 28).
    virtual void RefreshAfterRestore(bool after_recovery) = 0;
    // Allocation map and page change (database_file_alloc.cpp,
    // page_change.cpp). Page numbers are full numbers (dbspace << 28 |
    // index) unless an index is named. AllocatePages answers n, or 0 when
    // the file cannot grow (nothing is then allocated); hint (or null) is a
    // page number to search from and receives where the search stopped.
    virtual CacheInfo *AllocateFormattedPage(uint8_t usage, uint32_t owner, uint32_t count) = 0;
    virtual uint32_t AllocatePages(uint8_t usage, uint32_t *hint, uint32_t n, uint32_t *result, uint32_t owner) = 0;
    virtual CacheInfo *NewPageImage(uint32_t page_index) = 0;
    virtual void MarkPageChanged(CacheInfo *entry) = 0;
    virtual void FreePageSet(a_page_bit_map *set, bool now) = 0;
    virtual void FreePage(uint32_t page_number, bool now) = 0;
    virtual bool IsPageFree(uint32_t page_number) = 0;
    virtual uint32_t CountFreePages() = 0;
    virtual bool InstallPageImage(void *image) = 0;
    virtual void ReleasePage(CacheInfo *entry, uint32_t page_index, uint8_t usage, uint32_t owner) = 0;
    virtual void ReleasePageNumber(uint32_t page_index, uint8_t usage, uint32_t owner) = 0;
    virtual void SetPageFillLevel(uint32_t page_number, uint32_t level) = 0;
    virtual void SetPageMark(uint32_t page_number, bool set) = 0;
    virtual uint32_t FindPageWithFillLevel(a_page_bit_map *set, uint32_t start, uint32_t level) = 0;
    // The file set's part of opens and checkpoints. The deferred-free set
    // holds pages freed since the last checkpoint whose checkpoint image is
    // still needed: the checkpoint frees them in the map and empties the
    // set; an open empties it. The changed-page set is sized to the
    // checkpoint page count at open (or on first use); at a checkpoint it
    // becomes the previous set, the checkpoint page count takes the page
    // count and a new empty set is sized; the checkpoint's end clears the
    // previous set; a close clears both.
    virtual void FreeDeferredPages() = 0;
    virtual void ResetDeferredFreeSet() = 0;
    virtual uint32_t DeferredFreeCount() = 0;
    virtual void SizeChangedPageSet() = 0;
    virtual void StartChangedPageInterval() = 0;
    virtual void ClearPreviousChangedPageSet() = 0;
    virtual void ClearChangedPageSets() = 0;
    // A checkpoint runs for this file and counter is older than its start:
    // the page's pre-image of the running interval is not saved yet.
    bool IsOlderThanCheckpoint(uint64_t counter) const;

    uint32_t dbspace() const { return dbspace_; }
    uint32_t first_page_number() const { return first_page_; }
    uint32_t page_size() const { return page_size_; }
    uint32_t page_count() const { return page_count_; }
    uint32_t published_page_count() const { return published_page_count_; }
    uint32_t allocated_pages() const { return allocated_pages_; }
    uint32_t checkpoint_page_count() const { return checkpoint_page_count_; }
    uint32_t usable_bytes() const { return usable_bytes_; }
    bool force_encryption() const { return force_encryption_ != 0; }
    uint32_t pages_per_map_page() const { return pages_per_map_page_; }
    uint8_t state() const { return state_; }
    uint32_t changed_pages() const { return changed_pages_.load(); }
    const char *name() const { return os_file_.name; }
    OSStatus last_status() const { return last_status_; }
    // Writers waiting for the running out-of-disk handler call.
    uint32_t disk_full_waiters();
    DbFileDatabase *database() const { return db_; }
    // The file set's view of the file (fileset.cpp): whether the OS file is
    // open, and the state and more flags, changed atomically.
    bool is_open() const { return os_file_.fd >= 0; }
    OSFile *os_file() { return &os_file_; }
    void change_state(uint8_t set, uint8_t clear) {
        __atomic_and_fetch(&state_, uint8_t(~clear), __ATOMIC_ACQ_REL);
        __atomic_or_fetch(&state_, set, __ATOMIC_ACQ_REL);
    }
    uint8_t more_flags() const { return __atomic_load_n(&more_flags_, __ATOMIC_ACQUIRE); }
    void change_more_flags(uint8_t set, uint8_t clear) {
        __atomic_and_fetch(&more_flags_, uint8_t(~clear), __ATOMIC_ACQ_REL);
        __atomic_or_fetch(&more_flags_, set, __ATOMIC_ACQ_REL);
    }
    // The catalog's flags of the file (DBF_MAP_*), changed atomically, and
    // its long-value map (the text form is its ISYSFILE row's lob_map; made
    // and read by the catalog, freed with the file).
    uint8_t map_flags() const { return __atomic_load_n(&map_flags_, __ATOMIC_ACQUIRE); }
    void change_map_flags(uint8_t set, uint8_t clear) {
        __atomic_and_fetch(&map_flags_, uint8_t(~clear), __ATOMIC_ACQ_REL);
        __atomic_or_fetch(&map_flags_, set, __ATOMIC_ACQ_REL);
    }
    a_page_bit_map *lob_map = nullptr;
    // The file's pending step, run by the checkpoint when DBF_MAP_PENDING_STEP
    // is set (the checkpoint then clears the bit); false when it failed.
    virtual bool RunPendingStep() { return true; }

protected:
    friend void dbfile_count_dirty(IDatabaseFile *);
    friend void dbfile_count_cleaned(IDatabaseFile *);

    OSFile os_file_;
    uint32_t first_page_;
    uint32_t end_page_;
    uint16_t page_size_ = 0;
    uint16_t map_data_start_ = 20;
    uint16_t usable_bytes_ = 0;
    uint16_t pages_per_map_page_ = 0;
    uint32_t checkpoint_page_count_ = 0;
    uint32_t previous_checkpoint_page_count_ = 0;
    uint32_t allocated_pages_ = 0;
    uint32_t last_notified_pages_ = 0xFFFFFFFFu;
    uint32_t page_count_ = 0;
    uint32_t spare_a_ = 0xFFFFFFFFu, spare_b_ = 0xFFFFFFFFu;
    uint32_t published_page_count_ = 0;
    uint32_t growth_mark_ = DBF_NO_GROWTH;
    uint32_t dbspace_;
    uint8_t state_ = 0;
    uint8_t more_flags_ = 0;
    uint8_t map_flags_ = 0;
    uint16_t saved_mode_ = 0;
    OSStatus last_status_{OSF_KIND_ERRNO, 0};
    DbFileDatabase *db_;
    std::mutex free_map_lock_;
    std::atomic<uint32_t> changed_pages_{0};
    uint32_t cache_threshold_ = 0;
    // Out-of-disk handling shared by all writers that run out of space.
    std::mutex disk_full_lock_;
    std::condition_variable disk_full_done_;
    bool disk_full_running_ = false;
    uint32_t disk_full_round_ = 0;
    uint32_t disk_full_waiting_ = 0;
    int disk_full_result_ = 1;
    uint32_t force_encryption_ = 0;
};

class DatabaseFile final : public IDatabaseFile {
public:
    DatabaseFile(DbFileDatabase *db, uint32_t dbspace);
    ~DatabaseFile() override;

    bool ReadPage(uint32_t page_index, void *image, bool tolerant) override;
    bool ReadPageVerifyChecksum(uint32_t page_index, void *image) override;
    bool ReadPageChecked(uint32_t page_index, void *image) override;
    void PageDataRange(const void *image, uint32_t *start, uint32_t *end) override;
    bool WritePage(uint32_t page_index, void *image) override;
    bool WritePagesEncoded(void *images, uint32_t first_page_index, uint32_t n) override;
    bool WritePages(void *images, uint32_t first_page_index, uint32_t n) override;
    bool Flush() override;
    bool FlushAll() override;
    OSStatus Open(const char *name, int open_flags, const char *directory, const char *reference) override;
    void Close(bool remove) override;
    uint32_t PageNumberOnPage(const void *image) override;
    int HandleDiskFull(OSStatus status) override;
    bool CheckPageNumber(uint32_t page_number, const void *image, bool dump) override;
    uint8_t UsageCodeOfPage(const void *image) override;
    uint8_t TablePageFlag(const void *image) override;
    bool Create() override;
    bool Grow(uint32_t n, bool format_all) override;
    void StartReadPages(uint32_t page_index, void *buffer, uint32_t n, DeferredIO *io, TaskIoFile *channel) override;
    bool FinishReadPages(uint32_t page_index, void *buffer, uint32_t n, DeferredIO *io) override;
    bool DecodeReadPage(uint32_t page_index, void *image) override;
    bool StartWritePage(uint32_t page_index, void *image, DeferredIO *io, TaskIoFile *channel) override;
    bool FinishWritePage(uint32_t page_index, void *image, DeferredIO *io) override;
    OSStatus WriteRawPages(const void *images, uint32_t first_page_index, uint32_t n) override;
    OSStatus ReadRawPages(void *images, uint32_t first_page_index, uint32_t n, uint32_t *got) override;
    void ExtendAllocated(uint32_t n) override;
    OSStatus CutToPageCount() override;
    // A log file keeps pages [0, n): the OS file is cut (or extended) to n
    // pages and the page count, published count and allocated pages become
    // n. A failed cut changes nothing.
    OSStatus CutLogTo(uint32_t n);
    bool FormatPageRun(uint32_t from, uint32_t to, void *buffer, uint32_t buffer_pages) override;
    void RefreshAfterRestore(bool after_recovery) override;
    CacheInfo *AllocateFormattedPage(uint8_t usage, uint32_t owner, uint32_t count) override;
    uint32_t AllocatePages(uint8_t usage, uint32_t *hint, uint32_t n, uint32_t *result, uint32_t owner) override;
    CacheInfo *NewPageImage(uint32_t page_index) override;
    void MarkPageChanged(CacheInfo *entry) override;
    void FreePageSet(a_page_bit_map *set, bool now) override;
    void FreePage(uint32_t page_number, bool now) override;
    bool IsPageFree(uint32_t page_number) override;
    uint32_t CountFreePages() override;
    bool InstallPageImage(void *image) override;
    void ReleasePage(CacheInfo *entry, uint32_t page_index, uint8_t usage, uint32_t owner) override;
    void ReleasePageNumber(uint32_t page_index, uint8_t usage, uint32_t owner) override;
    void SetPageFillLevel(uint32_t page_number, uint32_t level) override;
    void SetPageMark(uint32_t page_number, bool set) override;
    uint32_t FindPageWithFillLevel(a_page_bit_map *set, uint32_t start, uint32_t level) override;
    void FreeDeferredPages() override;
    void ResetDeferredFreeSet() override;
    uint32_t DeferredFreeCount() override;
    void SizeChangedPageSet() override;
    void StartChangedPageInterval() override;
    void ClearPreviousChangedPageSet() override;
    void ClearChangedPageSets() override;

    // The page mark (bitmap 6) of a page.
    bool PageMark(uint32_t page_number);
    // The lowest page index that may be free.
    uint32_t allocation_hint() const { return uint32_t(hint_word_.load()); }
    const SparsePageSet *changed_page_set() { return changed_set(); }

    // Every page of this file is encrypted regardless of the database.
    void set_force_encryption(bool on) { force_encryption_ = on ? 1 : 0; }

    // The page directory of the backup running over this file (backup_copies.h):
    // its root page in the temporary file, 0 when no backup runs. Read under
    // the backup lock shared, set and cleared under it exclusive.
    uint32_t backup_root = 0;
    TaskRwLock backup_lock{};

private:
    bool sync(int full);
    void note_deferred_free();
    PageEncodingSettings encoding() const;
    bool read_raw(uint32_t page_index, void *image, uint32_t count);
    bool decode(void *image, uint32_t page_index, bool check_table, bool tolerant);
    bool write_raw(const void *images, uint32_t first_page_index, uint32_t n);
    void set_geometry(uint32_t exponent);
    void notify_growth();
    void fail_open();

    // Allocation map (database_file_alloc.cpp).
    CacheInfo *map_latch(uint32_t map_index, bool shared);
    void map_changed(CacheInfo *map_entry);
    uint32_t map_allocate(uint32_t *hint, uint32_t n, uint32_t *result);
    void map_free_now(const uint32_t *pages, uint32_t count);
    void map_free_locked(const uint32_t *pages, uint32_t count);
    void map_change_bits(uint32_t page_number, uint32_t bitmap, uint32_t level, bool on);
    // Growth: the new pages [from, to) become free in the map and new map
    // page positions get empty map pages (the free-map lock is held).
    bool map_add_new_pages(uint32_t from, uint32_t to);
    void lower_hint(uint32_t index);
    a_page_bit_map *deferred_set();
    // Page change (page_change.cpp).
    void record_open();
    SparsePageSet *changed_set();
    void size_set(SparsePageSet *set);

    struct DeferredFreeSet {
        a_page_bit_map *map = nullptr;
        ~DeferredFreeSet();
    } deferred_free_;
    // The allocation hint in the low half, a count of frees in the high half.
    std::atomic<uint64_t> hint_word_{0};
    uint32_t cleaner_position_ = 0;
    SparsePageSet changed_set_;
    SparsePageSet previous_changed_set_;
};
