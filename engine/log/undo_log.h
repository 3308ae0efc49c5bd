// The rollback (undo) log of a connection: one record per change of its
// current transaction, kept in pages of the database's first file (usage
// 13) so that a checkpoint can make it persistent. Records are pushed
// through a 128-byte backward buffer and filled into pages downward, so a
// reader walking forward from the newest byte meets the newest record
// first, each starting with its 7-byte header (kind, row page u32, row slot
// u16). Reading consumes the log: every finished page is freed.
//
// Page (usage 13): used offset u16 @18 (lowest byte in use; E in a new
// page), owner connection u16 @20, older page index u32 @24 (0 = oldest),
// newer page index u32 @28 (0 = newest), record bytes from the used offset
// up to E = page size - 4. A record that does not fit the room left above
// the 32-byte header is split when more than 6 bytes of room remain (its
// last bytes there, its first bytes at the top of a new, newer page);
// otherwise the room is left unused.
//
// The directory (page 8, overflow pages of usage 14): entry count u16 @18,
// next directory page u32 @20, entries u32 from 24: the newest page of each
// open rollback log, written by every checkpoint and read (then emptied)
// at recovery.
//
// A log is used only by the task working for its connection, and by the
// checkpoint while connections are kept out.
#pragma once
#include <stdint.h>

#include <functional>
#include <vector>

#include "engine/values/value.h"

struct CacheInfo;
class Database;
class IDatabaseFile;
struct DbFileDatabase;
struct FileBitmaps;

enum : uint8_t {
    UNDO_INSERT = 0,
    UNDO_UPDATE = 1,
    UNDO_DELETE = 2,
    UNDO_COUNT_FILLER = 4,
    UNDO_TEMP_INSERT = 5,
    UNDO_TEMP_DELETE = 6,
    UNDO_TEMP_UPDATE = 7,
    UNDO_TABLE_CREATED = 8,
    UNDO_INDEX_CREATED = 9,
    UNDO_TABLE_CHANGED = 10,
    UNDO_TABLE_TRUNCATED = 11,
};
enum : uint32_t {
    UNDO_PAGE_USAGE = 13,
    UNDO_DIRECTORY_USAGE = 14,
    UNDO_DIRECTORY_PAGE = 8,
    UNDO_PAGE_HEADER = 32,
    UNDO_BUFFER_SIZE = 128,
};
// Fatal internal errors of the rollback log.
// 100711: a checkpoint ran while a held-off rollback undid records; 100942:
// a record that cannot be read (ours).
enum : uint32_t {
    UNDO_ERR_OLD_VALUE_MISSING = 100707,
    UNDO_ERR_NO_COLUMN_CHANGED = 100708,
    UNDO_ERR_CHECKPOINT_WHILE_UNDOING = 100711,
    UNDO_ERR_BAD_RECORD = 100942,
};

// One changed column of an update: its number, the DML image's second
// column set bit, and its old value (null pointer = undefined).
struct UndoImageEntry {
    uint16_t column;
    bool second_set;
    const a_value *old_value;
};

// A record read back.
struct UndoRecord {
    uint8_t kind = 0;
    uint32_t row_page = 0;
    uint16_t row_slot = 0;
    uint32_t table_id = 0;
    uint16_t delete_flags = 0;
    uint32_t count = 0;     // kind 4: m (standing for m + 1 changes)
    uint32_t index_id = 0;  // kind 9
    // Kinds 1 and 7: the changed-column image as stored (descriptors and
    // old values in their stored form).
    std::vector<uint8_t> image;
};

// The domain of a column of a table (for reading kind 1 images).
using UndoColumnDomain = std::function<int(uint32_t table_id, uint16_t column)>;

// A savepoint or statement mark: the log's position when it was taken.
struct UndoMark {
    uint32_t record_count = 0;
    int32_t savepoint_value = -1;
    uint32_t rollback_value = 0;
};

// What the undo and commit walks do to the tables, through the table code
// and the DML writer (which implement it). Each row operation gets the
// record read back; a row id is the table's dbspace with the record's page
// index and slot. Records of temporary tables and of tables that are gone
// are the implementation's to skip where the walks say so.
// The database's listener for rollbacks to a savepoint: told the
// connection and the savepoint value after each such rollback.
class UndoSavepointListener {
public:
    virtual ~UndoSavepointListener() = default;
    virtual void RolledBackToSavepoint(uint16_t connection, int32_t savepoint_value) = 0;
};

class UndoActions {
public:
    virtual ~UndoActions() = default;
    // The database's savepoint listener, or none.
    virtual UndoSavepointListener *SavepointListener() { return nullptr; }
    // The walks run during database recovery (temporary tables skipped).
    virtual bool Recovering() const { return false; }
    virtual int ColumnDomain(uint32_t table_id, uint16_t column) = 0;
    // Undo: kinds 0 and 5 (partial: a rollback to a mark, which also lets
    // the row's lock go), 2 and 6, 1 and 7, 8, 9, 10, 11.
    virtual void DeleteRow(const UndoRecord &r, bool temporary, bool partial) = 0;
    virtual void RestoreRow(const UndoRecord &r, bool temporary) = 0;
    virtual void UndoUpdate(const UndoRecord &r, bool temporary) = 0;
    virtual void DropCreatedTable(uint32_t table_id) = 0;
    virtual void DropCreatedIndex(uint32_t table_id, uint32_t index_id) = 0;
    virtual void DiscardDefinition(uint32_t table_id) = 0;
    virtual void EmptyTableAgain(uint32_t table_id) = 0;
    // Commit, with the commit's minute time and version: kinds 0, 2, 1, 6.
    virtual void CommitInsert(const UndoRecord &r, uint32_t minute, uint64_t version) = 0;
    virtual void CommitDelete(const UndoRecord &r, uint32_t minute, uint64_t version) = 0;
    virtual void CommitUpdate(const UndoRecord &r, uint32_t minute, uint64_t version) = 0;
    virtual void CommitTemporaryDelete(const UndoRecord &r) = 0;
    // The commit's clock and the database's version sequence.
    virtual uint32_t CommitMinute() = 0;
    virtual uint64_t NextVersion() = 0;
};

// Database counter 57: pages the rollback logs hold.
enum : int { DBC_UNDO_PAGES = 57 };

class UndoLog {
public:
    UndoLog(DbFileDatabase *db, IDatabaseFile *file, uint16_t connection, bool recording);
    ~UndoLog();
    UndoLog(const UndoLog &) = delete;
    UndoLog &operator=(const UndoLog &) = delete;

    // The writers. A record of an encrypted table goes into pages marked
    // for encrypted writing (the page it starts on is marked first, so such
    // data never shares an unmarked page with earlier records).
    void LogInsert(uint32_t table_id, bool temporary, uint32_t row_page, uint16_t slot, bool encrypted = false);
    void LogDelete(uint32_t table_id, bool temporary, uint16_t flags, uint32_t row_page, uint16_t slot,
                   bool encrypted = false);
    void LogUpdate(uint32_t table_id, bool temporary, uint32_t row_page, uint16_t slot,
                   const std::vector<UndoImageEntry> &entries, bool encrypted = false);
    void LogCountFiller(uint32_t n);
    void LogTableCreated(uint32_t table_id);
    void LogIndexCreated(uint32_t table_id, uint32_t index_id);
    void LogTableChanged(uint32_t table_id);
    void LogTableTruncated(uint32_t table_id);

    // Moves the buffered bytes into the log pages and lets the page go.
    void FlushBuffer();

    // The walks (undo_walks.cpp), newest record first, each consuming the
    // pages it finishes. Undo reverses the newest count records (-1: all);
    // stopping at a mark leaves the given rollback value, emptying the log
    // leaves 0. The request's error state is saved before and restored
    // after, so errors raised while undoing do not reach the request.
    void Undo(int64_t count, int32_t savepoint_value, uint32_t rollback_value, UndoActions &actions);
    void UndoAll(UndoActions &actions) { Undo(-1, -1, 0, actions); }
    // Finishes what the transaction's changes left pending.
    void Commit(UndoActions &actions);
    UndoMark Position() const { return UndoMark{record_count_, savepoint_value_, rollback_value_}; }
    bool HasRecords() const { return record_count_ != 0; }
    bool HasChanges() const { return record_count_ != 0 || rollback_value_ != 0; }
    bool recording() const { return (flags_ & 0x10) != 0; }
    // The newest record, consuming it; false when the log is empty.
    bool ReadRecord(UndoRecord *record, const UndoColumnDomain &domain_of);

    uint32_t record_count() const { return record_count_; }
    uint32_t newest_page() const { return newest_; }
    uint32_t oldest_page() const { return oldest_; }
    uint16_t connection() const { return connection_; }
    bool has_pages() const { return newest_ != 0; }
    uint64_t change_sequence() const { return change_sequence_; }
    // The database whose counter 57 (rollback-log pages) this log's pages
    // are counted in: one up for each page added, one down for each page
    // given back (none: not counted).
    void CountPagesIn(Database *db) { counted_ = db; }

    // The checkpoint's directory of the open logs in page 8 and overflow
    // pages; false when a page could not be had.
    static bool SaveDirectory(DbFileDatabase *db, IDatabaseFile *file, UndoLog *const *logs, uint32_t count);
    struct OpenLog {
        uint32_t newest, oldest;
        uint16_t connection;
    };
    // Recovery: the logs the directory names (the directory is emptied and
    // its overflow pages freed).
    static std::vector<OpenLog> ReadDirectory(DbFileDatabase *db, IDatabaseFile *file);
    // Positions a log rebuilt after a crash.
    void Attach(uint32_t newest, uint32_t oldest);
    // Recovery, before the transaction log is replayed: each open log the
    // checkpoint's directory names gets its recovery connection back
    // (conn_for_recovery) with the log attached and its transaction begun;
    // the directory is emptied. False when a log's connection cannot be had
    // (internal error 100710 reported).
    static bool AttachAfterCrash(Database *db);

    // Page sets of a tracked operation (undo_page_sets.cpp): per dbspace,
    // the pages the store allocated for the transaction (freed again by a
    // rollback) and the pages it freed (handed to the file at commit: the
    // first set freed at once, the second at the next checkpoint). Both
    // walks free the sets.
    void CreatePageSets(Database *db, uint16_t dbspace);
    void FreePageSets();
    // Makes this connection the database's page-tracking owner for the
    // table (whose pages live in dbspace), with its page sets; ended by
    // EndPageTracking when this connection still owns the tracking.
    // Beginning also marks the current task as tracking the table's pages
    // (its page-store word), so the database's files report each page they
    // allocate for the table and each one of it they give up to this log
    // (engine/store/page_tracking.h); ending clears the mark.
    void BeginPageTracking(Database *db, uint32_t table_id, uint16_t dbspace);
    void EndPageTracking();
    // Each answers whether the pages are in the sets now.
    bool TrackFreedPage(uint32_t page_id, bool first_set);
    bool TrackAllocatedPages(const uint32_t *page_ids, uint32_t count);
    // The sets of a dbspace (none when not made).
    const FileBitmaps *page_set(uint16_t dbspace) const;
    // Between records of a walk: no page stays pinned, and the worker
    // gives way to pending engine-wide exclusive access (a cancel does not
    // end a walk half way).
    void PauseForCancel();

private:
    void Push(const void *bytes, uint32_t k);
    void Push16(uint16_t v);
    void Push32(uint32_t v);
    void PushHeader(uint8_t kind, uint32_t row_page, uint16_t slot);
    void BeginEncrypted(bool on);
    void EndEncrypted(bool on);
    void MoveBuffer();
    void Reserve(uint32_t n);
    void Copy(const uint8_t *bytes, uint32_t n);
    void AddPage(CacheInfo *page);
    void ReleasePage();
    void PositionNewest(bool mark_changed);
    void MoveOlder();
    void Pin(uint32_t page);
    void Touch();
    uint32_t ReadBytes(void *destination, uint32_t n);
    void NextOlder();

    DbFileDatabase *db_;
    IDatabaseFile *file_;
    uint16_t connection_;
    uint32_t current_ = 0;
    uint16_t offset_ = 0;
    CacheInfo *entry_ = nullptr;
    uint32_t newest_ = 0;
    uint16_t mark_offset_ = 0;
    uint16_t usable_end_ = 0;
    uint32_t oldest_ = 0;
    uint32_t record_count_ = 0;
    int32_t savepoint_value_ = -1;
    uint32_t rollback_value_ = 0;
    uint64_t change_sequence_ = 0;
    uint8_t flags_ = 0;
    uint8_t buffer_[UNDO_BUFFER_SIZE];
    uint32_t cursor_ = UNDO_BUFFER_SIZE;  // backward cursor into buffer_
    // Page sets, one slot per dbspace (none until the first is made).
    void FreeAllocatedPagesAgain();
    void HandOverPageSets();
    FileBitmaps *SetsOf(uint16_t dbspace);
    FileBitmaps **page_sets_ = nullptr;
    Database *page_set_database_ = nullptr;
    Database *counted_ = nullptr;
};

class Connection;
class RedoLog;
class CheckpointGate;

// A connection's rollback log made when it is bound to its database (a
// log already there is kept).
UndoLog *undo_log_attach(Connection *c, DbFileDatabase *db, IDatabaseFile *file, bool recording);
// Rolls the connection back to a mark: the rollback-to-mark record goes to
// the transaction log (unless a DDL statement runs), checkpoints are held
// off while the records are undone (a checkpoint that ran meanwhile is fatal
// error 100711). Without undo recording the whole transaction is undone.
void undo_rollback_to(Connection *c, RedoLog *redo, CheckpointGate *gate, const UndoMark &mark,
                      UndoActions &actions);
