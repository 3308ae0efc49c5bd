// The transaction (redo) log of a database: turns the byte stream of log
// records into pages of the log file (and of the mirror log file when one
// is configured), knows the position of every byte, writes full pages
// behind the writer in 64 KB blocks, forces the partly filled page out on
// request, and reads pages back.
//
// Writing state (current page, used length, page image, dirty flag, the
// record header caches) is touched only under the append exclusion: a busy
// flag under a light lock, never held across a block write. A failed write
// or sync is sticky: every later flush answers false and the next page
// switch reports the log failure; nothing is taken as durable after it.
//
// Reading: a page that fails its kind or identifier check ends the read
// with status -29989. A page whose checksum fails is never handed back as
// log bytes: when no intact non-empty page follows it, it is the torn end
// of the log and reading ends there; otherwise the log is damaged and the
// read fails (status -29989, internal error 100920 reported).
//
// The record writer (log_record_writer.cpp) appends records on behalf of a
// connection; every record, with the prefix records it needs, is written
// under one hold of the append exclusion.
#pragma once
#include <stdint.h>

#include <functional>
#include <string>

#include "engine/log/log_block_writer.h"
#include "engine/log/log_table.h"
#include "engine/store/backup_reads.h"
#include "engine/store/database_file.h"
#include "utils/tasking/light_lock.h"
#include "utils/unix/os_file.h"

class Connection;
struct DbFileHeader;

// File status codes of the log (kind 1).
enum : int32_t { LOG_STATUS_BAD_PAGE = -29989, LOG_STATUS_NO_MORE_PAGES = -29966 };
// Internal errors of the log.
enum : uint32_t {
    LOG_ERR_TWO_DAMAGED_PAGES = 100919,
    LOG_ERR_DAMAGED_PAGE = 100920,
    LOG_ERR_NULL_IN_NOT_NULL = 100900,
    LOG_ERR_KEY_VALUE_MISSING = 100901,
    LOG_ERR_ARTICLES_MISMATCH = 100905,
    LOG_ERR_STRING_TOO_LONG = 100913,
    LOG_ERR_DOES_NOT_FIT = 100930,
};
// Error-table entry of a failed log write, with the message of each file.
enum : uint32_t { LOG_ENTRY_IO = 680, LOG_MSG_LOG_FILE = 5071, LOG_MSG_MIRROR_FILE = 13365 };

// Connection log flag bits used by the record writer (the connection's log
// flag byte).
enum : uint8_t {
    LOG_CONN_NOT_LOGGED = 0x02,
    LOG_CONN_CONNECT_IN_FILE = 0x04,
    LOG_CONN_ANNOUNCED = 0x08,
    LOG_CONN_TRANSACTION_BEGUN = 0x10,
};
// Catalog-logging flag byte: bit 0 catalog row changes are logged (DDL);
// bit 7 the open transaction was announced at the start of this log file.
enum : uint8_t { LOG_CONN_LOG_CATALOG = 0x01, LOG_CONN_ANNOUNCED_OPEN = 0x80 };

// Results of the record operations: written, nothing to write (the table or
// connection is not logged, the log is not open), or refused because the
// record cannot be encoded so that a reader reads it back exactly (nothing
// of it was written; an internal error was reported).
enum LogWriteResult : int { LOG_REFUSED = -1, LOG_NOT_WRITTEN = 0, LOG_WRITTEN = 1 };

class RedoLog final : public BackupLogSource {
public:
    // The log answers for its pages to the database's backups while it lives.
    explicit RedoLog(DbFileDatabase *db);
    ~RedoLog();
    RedoLog(const RedoLog &) = delete;
    RedoLog &operator=(const RedoLog &) = delete;

    // Opening. Create makes a new log file (and mirror file when named)
    // whose start offset is the settings' log end, and places the writer at
    // page 1; OpenForReading opens an existing log file and places the
    // reader at page 1. Both answer the file open's status.
    OSStatus Create(const char *log_name, const char *mirror_name, const char *directory);
    OSStatus OpenForReading(const char *log_name, const char *directory);
    void CloseFiles();

    // The append exclusion.
    void BeginAppend();
    void EndAppend();

    // Writing; callers hold the append exclusion.
    uint64_t Position() const;
    void Write(const void *bytes, uint32_t n);
    void NextPage(bool synchronous);
    // Positions, each under the append exclusion.
    uint64_t CurrentPosition();
    uint64_t EndPosition();

    // Forces the partly filled page to both files after the full pages of
    // the current block: false when any log write so far failed.
    bool Flush();
    // Flush, then synchronise both files with the disk (fdatasync) and move
    // the flushed position: true only when everything up to the current
    // position is durable.
    bool FlushDurable();
    // Grows both files by at least pages pages (whole 64 KB steps, at least
    // 32 pages), writing the new pages as empty log pages.
    bool Extend(uint32_t pages, bool format_all);
    bool Grow(uint32_t pages);
    // The flushed position, and waiting until it moves (1 moved, 0 the wait
    // was ended by a cancel).
    void FlushedPosition(uint32_t *page_id, uint16_t *offset, uint64_t *start);
    int WaitForFlush(uint32_t page_id, uint16_t offset);
    // The number of pages in use (current index + 1) into a file's header.
    bool StorePageCount(IDatabaseFile *file);
    // The marked positions of both log files' headers (all ones = none):
    // the first is set and the second cleared; the second is set only where
    // a first is set and no second yet. Callers hold the append exclusion.
    bool MarkFirstPosition(uint64_t position);
    bool MarkSecondPosition(uint64_t position);
    // Copies a page still in the block writer's current block.
    bool CopyBufferedPage(uint32_t index, void *destination);
    // A backup's reads (redo_log_backup.cpp): the current end page (its
    // image when asked for it), pages still held in memory, and ranges of
    // written pages in their disk form (pages not yet written come from
    // memory, encoded).
    uint32_t BackupEndPage(uint32_t index, void *buffer) override;
    bool BackupPage(uint32_t index, void *buffer) override;
    int BackupReadRange(uint32_t first, void *buffer, uint32_t bytes, uint32_t *read) override;
    uint32_t OldestUnwrittenPage();

    // Reading.
    void SetReadPosition(uint32_t page_id, uint16_t offset);
    int LoadPage(bool advance);
    // n bytes of the stream into destination: 1 when all came, 0 at the end
    // of the readable log (bytes before the end are consumed).
    int Read(void *destination, uint32_t n);
    // Where the reader stands, as a log position.
    uint64_t ReadPosition() const;
    OSStatus read_status() const { return read_status_; }
    uint32_t first_damaged_page() const { return first_damaged_page_; }

    // Record writer (log_record_writer.cpp). Each takes the append
    // exclusion for the whole record and its prefixes.
    LogWriteResult LogOp1Row(Connection *c, const LogRowContext &row);
    LogWriteResult LogOp1(Connection *c, LogTable *t, const LogRow &row);
    LogWriteResult LogOp2(Connection *c, const LogRowContext &row);
    LogWriteResult LogOp3(Connection *c, const LogRowContext &row);
    LogWriteResult LogOp32(Connection *c, const LogRowContext &row);
    LogWriteResult LogCommit(Connection *c, const uint8_t *data, uint32_t n, uint64_t *position);
    LogWriteResult LogOp7(Connection *c);
    LogWriteResult LogOp9(Connection *c);
    LogWriteResult LogOp10();
    // The log start of a new log file (or a restart in place): opcode 48
    // when a logged connection's rollback log holds changes, else 10; then
    // the open transactions are announced (announce: restart in place, or
    // a new log started with open transactions) by opcode 49 each, and the
    // smallest begin position announced becomes the first marked position.
    // Connections not announced will announce themselves again.
    LogWriteResult LogStart(Connection *const *connections, uint32_t count,
                            const std::function<bool(const Connection *)> &has_changes, bool announce);
    uint32_t announced_transactions() const { return announced_; }
    uint64_t previous_checkpoint_position() const { return previous_checkpoint_position_; }
    LogWriteResult LogRollbackToMark(Connection *c, uint32_t n);
    void CountConnectionRecord(Connection *c);
    // Marks the page image (and the pages a record continues on) as holding
    // encrypted-table data while on; off removes the mark again when the
    // image holds no unwritten bytes. Callers hold the append exclusion.
    void SetEncryptedRecord(bool on);
    // Marks the start of a checkpoint interval for the told state: every
    // table and connection is announced again after it (the checkpoint
    // records themselves are the checkpoint's).
    void ForgetToldState(LogTable *const *tables, uint32_t table_count, Connection *const *connections,
                         uint32_t connection_count);
    // The label a connection is announced with.
    static const char *ConnectionLabel(const Connection *c, uint8_t opcode);

    // Readings.
    uint32_t page_size() const { return page_size_; }
    uint32_t usable_end() const { return usable_end_; }
    uint64_t start_offset() const { return start_offset_; }
    uint32_t page_count() const { return page_count_; }
    IDatabaseFile *log_file() { return log_file_; }
    IDatabaseFile *mirror_file() { return mirror_file_; }
    bool failed() const { return __atomic_load_n(&failed_, __ATOMIC_ACQUIRE) != 0; }
    uint32_t current_page_id() const { return current_page_; }
    uint16_t current_offset() const { return current_offset_; }
    // The clock of minute times in records (replaceable for tests).
    void set_minute_clock(uint32_t (*clock)()) { minute_clock_ = clock; }

private:
    // Record writer internals.
    friend class RecordWriterAccess;
    int WriteRecordHeader(Connection *c, uint8_t op, LogTable *t, uint64_t *position);
    int WriteConnectedHeader(Connection *c, uint8_t op, LogTable *t, uint64_t *position);
    int PrepareRowRecord(Connection *c, uint8_t op, LogTable *t);
    void BeginLoggedTransaction(Connection *c);
    int EnsureTableDefinition(Connection *c, LogTable *t, bool write);
    void WriteTableDefinition(Connection *c, LogTable *t);
    void WriteRowImage(LogTable *t, const LogRow &row);
    void WriteRowKey(const LogRowContext &row);
    void WriteArticleStates(const LogRowContext &row, bool update, bool is_delete);
    void WriteUpdateEntries(const LogRowContext &row);
    void WriteShortName(const std::string &name);
    void WriteValue(const a_value &v);
    void WriteU8(uint8_t v) { Write(&v, 1); }
    void WriteU16(uint16_t v);
    void WriteU32(uint32_t v);
    void WriteU64(uint64_t v);
    // The checks that make a record readable back exactly, run before any
    // byte of it is written.
    bool CheckRowImage(LogTable *t, const LogRow &row);
    bool CheckRowRecord(Connection *c, const LogRowContext &row, bool update, bool is_delete, bool image);
    bool CheckDefinition(Connection *c, LogTable *t);
    static void ChooseLogKey(LogTable *t);
    bool ReportFailure(IDatabaseFile *file);
    bool UpdateHeader(IDatabaseFile *file, const std::function<void(DbFileHeader *)> &change);
    bool UpdateBothHeaders(const std::function<void(DbFileHeader *)> &change);
    void EndAnnouncedTransaction(Connection *c);

    void WakeAfterAppend();
    bool WritePartialPage();
    // Full pages of the current block, then the partly filled page, to the
    // files (append exclusion held); false when any log write failed.
    bool WriteOut();
    bool ReadPageImage(uint32_t index, bool *damaged);
    bool LaterIntactPage(uint32_t index);

    DbFileDatabase *db_;
    uint32_t page_size_ = 0;
    uint32_t shift_ = 0;
    uint32_t tail_ = 4;
    uint32_t usable_end_ = 0;
    uint64_t start_offset_ = 0;

    // Writing and reading position.
    uint32_t current_page_ = 0;
    uint16_t current_offset_ = 0;
    uint8_t *image_ = nullptr;
    int dirty_ = 0;

    // Append exclusion.
    int append_busy_ = 0;
    uint32_t append_waiters_ = 0;
    LightLock append_lock_ = 0;
    TaskQueue append_queue_ = nullptr;
    TaskQueue idle_queue_ = nullptr;
    TaskQueue flush_queue_ = nullptr;

    LogBlockWriter blocks_;
    IDatabaseFile *log_file_ = nullptr;
    IDatabaseFile *mirror_file_ = nullptr;
    uint32_t page_count_ = 0;           // pages of both files
    uint32_t recorded_page_count_ = 0;  // the count the headers hold
    int failed_ = 0;
    int reported_ = 0;

    // Record header compression.
    uint32_t last_table_id_ = 0xFFFFFFFFu;
    uint16_t last_connection_ = 0;

    uint64_t previous_checkpoint_position_ = ~uint64_t(0);
    uint32_t announced_ = 0;
    int encrypted_data_ = 0;  // a row record of an encrypted table is being written  // open transactions announced at the start of this file

    uint32_t flushed_page_ = 0;
    uint16_t flushed_offset_ = 0;

    // Reading.
    OSStatus read_status_{OSF_KIND_ERRNO, 0};
    uint32_t first_damaged_page_ = 0;
    uint32_t highest_page_read_ = 0;
    bool reading_ = false;

    uint32_t (*minute_clock_)() = nullptr;
};
