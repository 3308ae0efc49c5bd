// The checkpoint log: for every page changed since the last checkpoint, the
// page as it was at its first change (its pre-image), kept in log pages of
// the system file above its data pages and described by the information
// page (page 5 of dbspace 0). Write-ahead rule the whole store keeps: a page
// whose pre-image is in the log reaches disk only after that pre-image is
// durable, i.e. after durable_counter() has reached the counter recorded in
// its cache entry (Flush makes it so). Recovery (checkpoint_recovery.cpp)
// puts the files back to the last completed checkpoint from these images.
// One task at a time works on the log (the busy flag); Flush also holds the
// flush lock; the deferred-free list has its own lock. A failed write or
// sync of the log is reported and fails the database (DbFileDatabase::
// failed): the durable counter never moves again, so no page whose
// pre-image was not made durable is written. Broken invariants are fatal
// internal errors 2018xx.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>

#include "engine/store/log_region_list.h"
#include "utils/tasking/light_lock.h"

class IDatabaseFile;
struct DbFileDatabase;
struct CacheInfo;
class CheckpointLog;

enum : uint32_t {
    CKPT_INFO_PAGE = 5,
    CKPT_INFO_MAGIC = 0xC4ECB017u,
    CKPT_OFF_MAGIC = 20,
    CKPT_OFF_RECORD_A = 24,
    CKPT_OFF_RECORD_B = 48,
    CKPT_OFF_REGIONS = 72,
    CKPT_RECORD_BYTES = 24,
    CKPT_NO_PAGE = 0xFFFFFFFFu,
    CKPT_PAGE_FLAG_OPERATION = 0x02,        // pre-image saved for an operation that may be undone
    CKPT_PAGE_FLAG_TABLE_ENCRYPTED = 0x04,  // page of an encrypted table
    CKPT_DEFERRED_TAG = 598,
    CKPT_MSG_TORN_PAGE_REPAIRED = 18050,
};

// Internal errors.
enum : uint32_t {
    CKPT_ERR_FLUSH_EMPTY = 201802,
    CKPT_ERR_COMMIT_FAILED = 201804,
    CKPT_ERR_CLEAN_PAGE = 201805,
    CKPT_ERR_RELOCATION = 201807,
    CKPT_ERR_TRUNCATE_NOT_EMPTY = 201809,
    CKPT_ERR_TRUNCATE_NOT_CLEAN = 201810,
    CKPT_ERR_BUFFER_DIRTY = 201812,
    CKPT_ERR_BUFFER_READ = 201813,
    CKPT_ERR_NOT_IN_BUFFER = 201816,
    CKPT_ERR_INFO_READ = 201840,
    CKPT_ERR_INFO_INVALID = 201841,
    CKPT_ERR_INFO_WRITE = 201842,
    CKPT_ERR_END_READ = 201843,
    CKPT_ERR_END_INVALID = 201844,
    CKPT_ERR_TRUNCATE_FAILED = 201846,
    CKPT_ERR_WRITE = 201847,
    CKPT_ERR_WRITE_AT = 201848,
    CKPT_ERR_WRONG_DATABASE = 201861,
    CKPT_ERR_DEFERRED = 201862,
    CKPT_ERR_PAGE_NUMBER = 201864,
    CKPT_ERR_TWO_TORN = 201865,
    CKPT_ERR_TORN_NEEDED = 201866,
    CKPT_ERR_REPAIR_READ = 201867,
    CKPT_ERR_REPAIR_WRITE = 201868,
    CKPT_ERR_NO_LOG_PAGE = 201870,
};

// Record A (and its copy B) of the information page.
struct CheckpointLogRecord {
    uint32_t start_page;  // CKPT_NO_PAGE when the log is empty
    uint32_t end_page;    // CKPT_NO_PAGE when empty
    uint64_t last_checkpoint_counter;
    uint64_t checkpoint_start_counter;  // 0 when no checkpoint runs
};

// The information page image: a new database's (magic, usage 15, both
// records zero), reading and writing the records. A stored counter whose
// high word is all ones reads as its low word.
void ckpt_format_new_info_page(void *image, uint32_t page_size);
CheckpointLogRecord ckpt_read_record(const void *image, uint32_t offset);
void ckpt_write_record(void *image, uint32_t offset, const CheckpointLogRecord &r);
// Magic, usage 15, page number 5 and record B equal to record A.
bool ckpt_info_page_valid(const void *image);

// The end of the log above the data pages of `file` (its allocated pages at
// open), 0 for any file but the system file and for an empty log.
uint32_t ReadLogEnd(IDatabaseFile *file);
// A backup's copy of page 5 (page index within `file`) names an empty log.
void ClearBackupInfoExtent(IDatabaseFile *file, void *image, uint32_t page_index);

// Write-ahead check of the cache: true while the entry's pre-image is not
// durable and an unforced Flush up to its mark does not make it so (the
// page write must wait); otherwise the entry's pre-image flag is cleared.
bool ckpt_preimage_pending(CacheInfo *entry);
// The cache has no other page to take: the entry's log commits up to its
// mark (forced), so the page may be written. True when its pre-image is
// durable now (the pending flag is cleared then).
bool ckpt_make_preimage_durable(CacheInfo *entry);

// The database's modification counter: NextVersionSequence (adds 2 and
// answers the odd value between the old and the new one) and
// RaiseModCounter (at least value), both atomic.
uint64_t ckpt_next_counter(DbFileDatabase *db);
void ckpt_raise_counter(DbFileDatabase *db, uint64_t value);
// The encoding of the file's pages (log pages are encoded for their log
// position).
struct PageEncodingSettings ckpt_encoding(IDatabaseFile *file);

// What the log does through the rest of the store, replaceable (tests, a
// store without a cache). Defaults: a restored image goes through the file's
// InstallPageImage when the cache exists, else straight into the file; a
// deferred page is freed with the file's FreePage (now); the database's
// dirty pages are written with cache_flush_database; a file refreshes with
// RefreshAfterRestore.
struct CheckpointLogHooks {
    // Makes a restored image the page's current image (InstallPageImage).
    bool (*install_page_image)(IDatabaseFile *file, void *image) = nullptr;
    // Frees a page at once (the file's FreePage with now set).
    void (*free_page)(IDatabaseFile *file, uint32_t page_number) = nullptr;
    // Writes every dirty cached page of the database (cache_flush_database).
    void (*flush_database)(DbFileDatabase *db) = nullptr;
    // A file refreshes its state after a restore (after_recovery false) or
    // after FinishRecovery (true).
    void (*refresh_file)(IDatabaseFile *file, bool after_recovery) = nullptr;
};
void ckpt_set_hooks(const CheckpointLogHooks &hooks);
const CheckpointLogHooks &ckpt_hooks();

// Settings that size the page buffer.
struct CheckpointLogOptions {
    uint32_t buffer_bytes = 0;  // the configured size; used when in [16384, 33554432]
    bool small_buffer = false;  // the store entry's second setting: 65536 bytes
};

// The page buffer's size in bytes: 65536 for a read-only database or with
// small_buffer; else the configured size when in range; else 16 pages when
// that exceeds 65536 bytes, otherwise 65536.
uint32_t ckpt_buffer_bytes(uint32_t page_size, bool read_only, const CheckpointLogOptions &options);

// Pre-images on their way to the log: capacity page images, page-aligned,
// holding count images for consecutive log pages from first_page.
struct LogPageBuffer {
    CheckpointLog *owner = nullptr;
    uint8_t *buffer = nullptr;
    uint32_t block_bytes = 0;
    uint32_t capacity = 0;
    uint32_t count = 0;
    uint32_t written = 0;  // pages written since the information page was last written
    uint32_t first_page = CKPT_NO_PAGE;
    uint64_t highest_counter = 0;
    bool dirty = false;

    uint8_t *PageAt(uint32_t i);
};

// Pages freed while their pre-image may still be needed: given back only
// after the log committed (entries up to `committed`).
struct DeferredFreeList {
    struct Entry {
        IDatabaseFile *file;
        uint32_t page_number;
    };
    LightLock lock = 0;
    uint32_t committed = 0;
    uint32_t total = 0;
    uint32_t capacity = 0;  // 4 x the page buffer's capacity
    Entry *entries = nullptr;
};

class ICheckpointLog {
public:
    ICheckpointLog() = default;
    ICheckpointLog(const ICheckpointLog &) = delete;
    ICheckpointLog &operator=(const ICheckpointLog &) = delete;
    virtual ~ICheckpointLog() = default;
    virtual void DeleteThis() = 0;
    // Makes pre-images durable up to counter; 1 when this call committed,
    // -1 when the log failed (reported; nothing more becomes durable).
    virtual int Flush(uint64_t counter, bool force) = 0;
    virtual void Commit() = 0;
    // Frees every committed deferred page; 1 when there were any.
    virtual int ProcessDeferredFrees() = 0;
    // Queues a free until the next commit; 0 when the list is full.
    virtual int DeferFree(IDatabaseFile *file, uint32_t page_number) = 0;
    virtual void BeginCheckpoint() = 0;
    // Ends the checkpoint once its information page is durable; false (the
    // database failed, the checkpoint counter where it was) when its last
    // write or sync failed.
    virtual bool EndCheckpoint() = 0;
    virtual void Truncate() = 0;
    // Grows the data part of the system file to new_end pages, moving the
    // log above it; buffer (buffer_pages pages) formats the new pages.
    // False when the new pages could not be written (nothing is grown then;
    // a moved log stays valid where it went).
    virtual bool GrowDataArea(uint32_t new_end, void *buffer, uint32_t buffer_pages) = 0;
    virtual void RestoreSystemDbspace() = 0;
    virtual void RestoreOtherDbspaces() = 0;
    virtual void FinishRecovery() = 0;
    virtual void RestoreFlaggedPages() = 0;
    virtual void RestoreAll() = 0;
};

class CheckpointLog final : public ICheckpointLog {
public:
    // Made when the database opens its system file: reads the information
    // page, loads the extent as one free region (recovering) and raises the
    // database counter to both stored counters. The opener then calls
    // RestoreSystemDbspace.
    static CheckpointLog *Create(DbFileDatabase *db, IDatabaseFile *system_file, const CheckpointLogOptions &options);
    ~CheckpointLog() override;

    void DeleteThis() override;
    int Flush(uint64_t counter, bool force) override;
    void Commit() override;
    int ProcessDeferredFrees() override;
    int DeferFree(IDatabaseFile *file, uint32_t page_number) override;
    void BeginCheckpoint() override;
    bool EndCheckpoint() override;
    void Truncate() override;
    bool GrowDataArea(uint32_t new_end, void *buffer, uint32_t buffer_pages) override;
    void RestoreSystemDbspace() override;
    void RestoreOtherDbspaces() override;
    void FinishRecovery() override;
    void RestoreFlaggedPages() override;
    void RestoreAll() override;

    // First change of a cached page since the checkpoint (the caller holds
    // the entry latched exclusive): stamps the page with the database
    // counter, copies it into the page buffer for a new log page in state 2,
    // and marks the entry dirty with its pre-image pending at that counter.
    // operation: the pre-image may be restored by RestoreFlaggedPages.
    void SavePreImage(CacheInfo *entry, bool operation);

    // A backup reading pages [first, first + n) of the system file: when the
    // range reaches the log's first region, the log is held (its busy flag)
    // and its buffered pre-images are written out, and the answer is n cut
    // so the range ends at the log's end mark, with *held true; otherwise n
    // and *held false. BackupRelease gives a held log back.
    uint32_t BackupHold(uint32_t first, uint32_t n, bool *held);
    void BackupRelease();

    uint64_t durable_counter() const { return durable_counter_.load(std::memory_order_acquire); }
    uint64_t checkpoint_start_counter() const { return checkpoint_start_.load(std::memory_order_acquire); }
    uint64_t last_checkpoint_counter() const { return last_checkpoint_; }
    bool recovery_pending() const { return recovery_pending_ != 0; }
    uint32_t torn_page() const { return torn_page_; }
    // The log could not be trusted at open or restore (an unreadable or
    // invalid information page, a log page beyond the file, two torn pages,
    // a torn page recovery may need, a pre-image of no page of its file):
    // reported, nothing installed, and the database must not open.
    bool damaged() const { return !damage_.empty(); }
    const std::string &damage() const { return damage_; }
    uint32_t buffer_capacity() const { return buffer_.capacity; }
    // No region list yet (no pre-image since the log was emptied). Read
    // without the busy flag: an answer for a moment only.
    bool empty() const { return regions_.count == 0; }
    uint32_t deferred_count();
    DbFileDatabase *database() const { return db_; }
    IDatabaseFile *system_file() const { return file_; }
    // Under the busy flag only (tests and the facade's reports).
    LogRegionList &regions() { return regions_; }
    const uint8_t *info_image() const { return info_; }

    // Statistics (database counters 27-33).
    struct Stats {
        std::atomic<uint32_t> commits{0}, saved{0}, buffer_writes{0}, pages_written{0}, pages_moved{0};
        std::atomic<uint32_t> log_pages{0}, used_pages{0};
    } stats;

private:
    // Holds the busy flag for a scope (given back however the scope ends).
    class Taken {
    public:
        explicit Taken(CheckpointLog *log) : log_(log) { log_->Take(); }
        ~Taken() { log_->GiveBack(); }
        Taken(const Taken &) = delete;
        Taken &operator=(const Taken &) = delete;

    private:
        CheckpointLog *log_;
    };
    CheckpointLog(DbFileDatabase *db, IDatabaseFile *file);

    void Take();
    void GiveBack();
    void ReadInfoPage();
    void LoadState();
    CheckpointLogRecord CurrentRecord() const;
    void FormatInfoPage();
    bool WriteInfoPage();
    // Writes the buffered log pages, syncs them and writes the information
    // page when its record changed; false (reported, the database failed)
    // when a write or sync failed, or the database had failed before.
    bool CommitInfo();
    bool RecordFileSize();
    // A write or sync of the log failed: reported with the file's name, and
    // the database failed (it stops; its next open recovers).
    void Fail(const char *what, int error);
    void Damaged(const char *format, ...) __attribute__((format(printf, 2, 3)));
    bool failed() const;
    void PublishStats();
    void CommitDeferred();
    void Restore(uint32_t first_dbspace, uint32_t last_dbspace, bool flagged_only);
    void ScanLog(class RestoreFilter &filter, uint32_t first_dbspace, uint32_t last_dbspace, bool flagged_only,
                 bool install);
    void RepairTornPage();
    void refresh(IDatabaseFile *file, bool after_recovery);

    // Page buffer operations.
    void Append(CacheInfo *entry, uint32_t log_page);
    void WriteOut();
    void WriteAt(uint32_t log_page);
    uint32_t ReadRun(uint32_t log_page, uint32_t n);
    void DecodeAll(bool tolerant);
    void EncodeAll(uint32_t log_page);
    void CopyRun(uint32_t from, uint32_t to, uint32_t n);
    void MoveRunsAbove(uint32_t p);
    void MoveLog(uint32_t p);

    std::atomic<uint64_t> durable_counter_{0};
    std::atomic<uint64_t> checkpoint_start_{0};
    DbFileDatabase *db_;
    IDatabaseFile *file_;
    LogPageBuffer buffer_;
    LogRegionList regions_;
    uint8_t *info_ = nullptr;
    LightLock log_lock_ = 0;
    TaskQueue waiters_ = nullptr;
    bool busy_ = false;
    LightLock flush_lock_ = 0;
    uint64_t last_checkpoint_ = 0;
    uint64_t pending_counter_ = 0;
    uint32_t last_recorded_size_ = 0;
    DeferredFreeList deferred_;
    int recovery_pending_ = 1;
    uint32_t torn_page_ = 0;  // log pages lie above page 0, so 0 is none
    std::string damage_;
};
