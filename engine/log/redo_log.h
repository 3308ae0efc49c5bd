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
#include <sys/time.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "engine/log/log_block_writer.h"
#include "engine/log/log_mirror.h"
#include "engine/log/log_table.h"
#include "engine/store/backup_reads.h"
#include "engine/store/database_file.h"
#include "utils/tasking/light_lock.h"
#include "utils/unix/os_file.h"

class CheckpointGate;
class Connection;
class DelayedCommitTimer;
class LogReplayServices;
class LogRecoveryConnections;
class Database;
class LogPageSender;
struct DbFileHeader;

// What a checkpoint's records and a new log file's start walk: the
// database's connections (for unlogged change counts, open transactions and
// announcements).
struct LogConnections {
    Connection *const *list = nullptr;
    uint32_t count = 0;
};

// File status codes of the log (kind 1).
enum : int32_t { LOG_STATUS_BAD_PAGE = -29989, LOG_STATUS_NO_MORE_PAGES = -29966 };
// Answers of RedoLog::ReadPagesForBackup.
enum : int {
    LOG_BACKUP_COPIED = 0,     // pages copied (or none yet)
    LOG_BACKUP_ERROR = 1,      // a read failed, or the request was cancelled
    LOG_BACKUP_HELD = 2,       // the newest page was copied (the log is held when asked)
    LOG_BACKUP_NOTHING = 3,    // nothing more exists at the page asked for
    LOG_BACKUP_NOT_HELD = 4,   // the log could not be held and no retry was asked for
};
// Internal errors of the log.
enum : uint32_t {
    LOG_ERR_TWO_DAMAGED_PAGES = 100919,
    LOG_ERR_DAMAGED_PAGE = 100920,
    LOG_ERR_NULL_IN_NOT_NULL = 100900,
    LOG_ERR_KEY_VALUE_MISSING = 100901,
    LOG_ERR_ARTICLES_MISMATCH = 100905,
    LOG_ERR_STRING_TOO_LONG = 100913,
    LOG_ERR_TOO_MANY_CHARACTERS = 100914,
    LOG_ERR_RESTART = 100915,
    LOG_ERR_RENAME_BEFORE_DELETE = 100910,
    LOG_ERR_DELETE_LOG = 100909,
    LOG_ERR_DELETE_MIRROR = 100908,
    LOG_ERR_DOES_NOT_FIT = 100930,
};
// Status codes of opening and restarting (kind 1).
enum : int32_t {
    LOG_STATUS_NO_LOG_NAME = -29965,
    LOG_STATUS_MIRROR_BAD = -29982,
    LOG_STATUS_FILES_DISAGREE = -29981,
    LOG_STATUS_SHORT_LOG = -29991,
    LOG_STATUS_READ_ONLY = -29996,
    LOG_STATUS_MIRROR_WHILE_MIRRORING = -29949,
    LOG_STATUS_NOT_FOUND = -29998,
};
// Error-table entries of the log operation.
enum : int { LOG_ENTRY_OK = 715, LOG_ENTRY_REFUSED = 575 };
// The console notice for a table whose rows have no key in the log.
enum : int { LOG_NOTICE_NO_KEY = 1 };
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
// Bit 1: DDL statement text is being collected; bit 4: the connection flag
// written by opcode 42.
enum : uint8_t {
    LOG_CONN_LOG_CATALOG = 0x01,
    LOG_CONN_COLLECT_TEXT = 0x02,
    LOG_CONN_FLAG_RECORD = 0x10,
    LOG_CONN_ANNOUNCED_OPEN = 0x80,
};
// The connection's procedure-call flag byte: bit 2 logs every outermost call.
enum : uint8_t { LOG_CONN_LOG_CALLS = 0x04 };
// Subscription statement kinds with flag bytes of their own.
enum : uint32_t { LOG_SUB_FIRST_KIND = 84, LOG_SUB_LAST_KIND = 88 };
// The highest event type a reader replays.
enum : uint16_t { LOG_EVENT_LAST_TYPE = 10 };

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

    // The log's life on a running database (redo_log_files.cpp).
    //
    // Open opens the log file and, when named, the mirror file (the names
    // last opened when none is given; create in the flags makes missing
    // ones), then places the writer where the database header says the log
    // stood at the last checkpoint, or at page 1 of a new log. Answers
    // (1, -29996) on a read-only database, (1, -29965) with no name known,
    // (1, -29989) a log file missing or damaged, (1, -29982) a mirror file
    // missing or damaged, (1, -29981) two files that disagree, (1, -29991) a
    // log that does not reach the recorded position. With reconcile, a
    // mirror file that stopped short of the log file (or the reverse) is
    // repaired from the other first.
    OSStatus Open(const char *log_name, const char *mirror_name, int open_flags, bool reconcile,
                  const char *directory);
    // Closes both files (the page count kept in their headers with
    // keep_page_count); unless quiet, the database header records the log
    // file closed.
    void CloseFiles(bool keep_page_count, bool quiet);
    // Makes the log durable, then closes its files.
    void Close(bool keep_page_count);
    // Closes the log, renames its files to unused archive names (or deletes
    // them), runs the checkpoint the database gives and starts a new log
    // file whose positions continue from the old end. Called inside a log
    // operation, which it ends. The new archive name of the log file comes
    // back through new_name when asked.
    OSStatus Restart(Connection *c, bool delete_files, std::string *new_name, const LogConnections &connections,
                     const std::function<void()> &checkpoint);
    // Opens a fresh log file under the names last opened and writes its log
    // start (announcing open transactions when announce is set).
    OSStatus StartNewLog(bool announce, const LogConnections &connections);
    // Log truncation at a checkpoint (restart set): the log is made durable
    // and its files are replaced by fresh ones of the same names whose
    // positions continue from the position the checkpoint recorded; writing
    // resumes at page 1 with a log start announcing the open transactions.
    // Each fresh file is made under a temporary name and renamed over the
    // old one, so a crash leaves either the old file or the new, never
    // none. Nothing is done while records stand after the recorded position
    // (they would be lost), nor on a worker that starts a database. Without
    // restart the files are closed as Close does. Answers the status of the
    // new files' open (a failure reports fatal error 100915).
    OSStatus RestartInPlace(Connection *c, bool restart, const LogConnections &connections);
    // The log operation: the checkpoint gate entered exclusively for c, then
    // engine-wide exclusive access; with no_open_transactions it is refused
    // while a connection's rollback log holds changes. 715 or 575.
    int BeginLogOperation(Connection *c, bool no_open_transactions, const LogConnections &connections);
    void EndLogOperation(Connection *c);
    void set_checkpoint_gate(CheckpointGate *gate) { gate_ = gate; }

    // The database header's record of where the log stands (page id @32,
    // offset @36, start offset @184 of the main file's header page).
    bool SavePosition();
    bool SavePositionAt(uint32_t page_id, uint16_t offset, uint64_t start);
    bool ReadSavedPosition(uint32_t *page_id, uint16_t *offset, uint64_t *start);
    // The log file's in-use mark in the database header (set with the
    // first record after the log was opened, cleared when it is closed).
    bool MarkFileOpen(bool open);
    // Whether the database header marks the log file in use (true when the
    // database has no main file to ask).
    bool FileMarkedInUse();
    bool MarkFileClosed();
    // The database option kept in bit 0x200 of the header flags
    // (HDR_STATE_LOG_NAME_KEPT): SetHeaderOption sets or clears it in both
    // log files, SetDatabaseOption in the database header (and the settings
    // new files are made from), then in both log files.
    bool SetHeaderOption(bool on);
    bool SetDatabaseOption(bool on);
    // The page being filled: stamps the image; when index is the current
    // page's and a destination is given, copies it there (the next record
    // then carries its table id and connection number in full). Answers the
    // current page index.
    uint32_t CurrentPage(uint32_t index, void *destination);
    // Start offset, current page identifier and offset, under the append lock.
    void WritePosition(uint64_t *start, uint32_t *page_id, uint16_t *offset);
    // The partner's pages on a mirror copy: the position they go to, a page
    // image, and the feed flag (the clean form also drops the dirty mark).
    void SetPosition(uint32_t page_id, uint16_t offset);
    void LoadPageImage(const void *image);
    void SetPartnerFeed() { partner_feed_ = 1; }
    void SetPartnerFeedClean() {
        partner_feed_ = 1;
        dirty_ = 0;
    }
    bool partner_feed() const { return partner_feed_ != 0; }
    // One page to one file, after the block writer's previous block; counted
    // for the database and the current connection.
    bool WritePage(IDatabaseFile *file, uint8_t *image, uint32_t index);
    // Hands written pages to the mirroring partner (1 when the database is
    // not mirrored or the run was taken); a trailing empty page is not sent.
    int ShipPages(const uint8_t *pages, uint32_t count, uint32_t first_id, bool urgent);
    // The mirror manager of a mirrored database (none: not mirrored), and
    // the running database its page sender works for. Set before Open: Open
    // makes the page sender when the mirror asks for one.
    void set_mirror(LogMirror *mirror, Database *database) {
        mirror_ = mirror;
        mirror_database_ = database;
    }
    LogMirror *mirror() const { return mirror_; }
    // True while the mirror forbids writing log pages locally.
    bool LocalWritesForbidden() const { return mirror_ && mirror_->LocalWritesForbidden(); }
    LogPageSender *page_sender() const { return page_sender_; }
    // A run of log pages for the mirroring partner, from page index p on,
    // in their disk form: pages in the log file are read from it, pages
    // still in the block writer are forced into the file first, and the
    // page being filled is copied last (*current_page 1, *used its used
    // length). On entry *used is the used length of the current page the
    // partner holds already: when nothing was added since, no page is
    // copied and the mirror is told that shipping may go live. A page that
    // holds no records ends the run. Answers the pages copied. A page of the
    // file that cannot be read fails the whole run: 0 pages, *read_failed
    // set (when given), so that nothing of it is shipped.
    uint32_t ReadPagesForPartner(void *destination, uint32_t count, uint32_t p, uint32_t *current_page,
                                 uint16_t *used, bool *read_failed = nullptr);
    // The mirroring partner's side (redo_log_mirror.cpp). A copy of a page
    // in cache form made fit to travel (its disk form, as a write would
    // make it); false when it could not be encoded.
    bool EncodeForPartner(uint8_t *page, uint32_t index) { return PrepareForOutput(page, index); }
    // Stores pages the partner sent (disk form, count pages from page index
    // first) into the log file (and the mirror log file): each must decode
    // and be the log page of its index, and the files grow by 256 KB when
    // the run reaches their end. A first or last page this log already
    // holds with records must agree with it (the shorter copy the start of
    // the longer; the longer kept), else the logs have parted. With
    // durable the files are synced after. False at the first page that is
    // not fit or a write that failed (nothing after it is written);
    // *last_used the used length of the last page stored.
    bool StorePartnerPages(const uint8_t *pages, uint32_t first, uint32_t count, bool durable, uint16_t *last_used);
    // The page this log ended on when the mirror began to follow: the
    // partner's first copy of it must hold all of this log's records on
    // it, and not fewer bytes (a shorter one means the logs have parted).
    void CheckPartnerPage(uint32_t index) { partner_check_ = index; }
    // A page of the log file read back in cache form and checked to be the
    // log page of its index.
    bool ReadStoredPage(uint32_t index, uint8_t *page);
    // A mirror copy that takes over: the writer goes on after the last page
    // stored from the partner (index, or nothing stored: page 1), as it
    // does after a replay, and the log is open for appending.
    bool ContinueAfterPartner(uint32_t index);
    // A primary that may no longer answer commits (it lost its mirror and
    // the arbiter): the log fails, so no commit after this is told durable.
    void FailForPartner() { __atomic_store_n(&failed_, 1, __ATOMIC_RELEASE); }
    // Log pages for a backup from page index p, in their disk form, into
    // destination (length bytes, whole pages); *bytes the bytes copied.
    // Answers LOG_BACKUP_*: with final and may_wait, a copy of the newest
    // page begins the log operation (c, no_open_transactions) and answers
    // LOG_BACKUP_HELD with it begun (the caller ends it); when the log
    // moved meanwhile or the operation was refused, it tries again every
    // 500 ms with retry, or answers LOG_BACKUP_NOT_HELD without. A cancel
    // while it waits raises the interrupt and answers LOG_BACKUP_ERROR.
    int ReadPagesForBackup(uint32_t p, void *destination, uint32_t length, bool final, bool may_wait,
                           bool no_open_transactions, bool retry, uint32_t *bytes, Connection *c,
                           const LogConnections &connections);
    // Where the console notice about a key-less table names its database.
    void set_notice_database(Database *database, const std::string &name) {
        notice_database_ = database;
        notice_database_name_ = name;
    }
    uint32_t page_writes() const { return __atomic_load_n(&page_writes_, __ATOMIC_RELAXED); }
    // Open for appending: not while it is read, nor while recovery replays
    // it (the changes replay redoes write no records of their own: their
    // bytes would overwrite the page being read). The row, commit,
    // rollback and disconnect records are written only then.
    bool is_open() const { return log_file_ != nullptr && open_for_append_; }
    const std::string &log_name() const { return log_name_; }
    const std::string &mirror_name() const { return mirror_name_; }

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

    // Commit durability (commit.cpp). MakeDurable waits until the log is
    // durable up to (page_id, offset), sharing the write with concurrent
    // committers, or, with delayed commits on and force clear, arms the
    // delayed write and returns at once. Delayed commits are the
    // connection's options `delayed_commits` (off by default) and
    // `delayed_commit_timeout` (ms, 500 by default); a call without a
    // connection never delays. False when the log cannot be made durable (a
    // write or sync failed): the commit has failed.
    bool MakeDurable(Connection *c, uint32_t page_id, uint16_t offset, bool force);
    // MakeDurable without force, when the log is open for appending and was
    // not restarted since the position was taken (its start offset is
    // still start); true when there is nothing to wait for.
    bool RecordPositionIfCurrent(Connection *c, uint32_t page_id, uint16_t offset, uint64_t start);
    bool delayed_flush_pending() const { return __atomic_load_n(&delayed_pending_, __ATOMIC_ACQUIRE) != 0; }
    // When the delayed write is due (task clock, ms); 0 when none is armed.
    uint64_t delayed_flush_due() const;
    // Commits that found their position durable without writing.
    uint64_t commits_found_durable() const { return __atomic_load_n(&found_durable_, __ATOMIC_RELAXED); }
    // The delayed write's body: durable when a delayed flush is pending.
    void RunDelayedFlush();

    // Recovery (redo_replay.cpp): replays the log from where the reader
    // stands (Open placed it at the position of the last checkpoint) to
    // its end, through the services and the connections recovery gives,
    // then cleans the end (a torn last record and anything after it
    // removed) and leaves the writer just after the last complete record.
    // With recovery_needed clear it only checks that nothing but log start
    // records follow (-29990 otherwise, nothing changed). When the last
    // record replayed was a legacy log start (11), or none was and the
    // header did not mark the log in use, the log holds nothing to keep
    // open for: the position is recorded without a checkpoint record and
    // the log is closed (is_open() is then false; the database start opens
    // it again to write). Answers (1, 0), (1, -29989) for a log that does
    // not match the database or a record that could not be applied (why in
    // *error), or the log file's error.
    OSStatus Replay(bool recovery_needed, LogReplayServices *services, LogRecoveryConnections *connections,
                    std::string *error);
    // The position of the record being replayed.
    uint64_t replay_record_position() const { return replay_record_position_; }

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
    // The counters-refresh flag: set while replayed catalog changes have
    // moved the catalog's id counters, so that a rollback refreshes them
    // (through the refresher the catalog installs) and a commit keeps them.
    void SetCountersRefresh(bool on) { counters_refresh_ = on ? 1 : 0; }
    bool counters_refresh() const { return counters_refresh_ != 0; }
    void set_counters_refresher(std::function<void()> refresh) { counters_refresher_ = std::move(refresh); }
    // Refreshes the id counters when the flag is set, and clears it.
    void RefreshCountersIfMarked();
    uint64_t previous_checkpoint_position() const { return previous_checkpoint_position_; }
    LogWriteResult LogRollbackToMark(Connection *c, uint32_t n);
    // Replay of an open transaction announced at the start of a log file
    // (log_replay.cpp): its begin position is kept and it is counted; the
    // commit or rollback that ends it lets the count go down again, and the
    // last one marks the second position in the log headers.
    void NoteOpenTransaction(Connection *c, uint64_t begin);
    void EndOpenTransaction(Connection *c);
    void CountConnectionRecord(Connection *c);
    // Writes the table's definition records when this log file (or this
    // checkpoint interval) does not hold them yet; answers whether the table
    // is logged, its log key in *key (null: rows identified by image).
    bool EnsureDefinitionLogged(Connection *c, LogTable *t, const std::vector<uint16_t> **key);
    // Chooses the table's log key when needed (object status 1: the
    // definition is loaded); writes nothing.
    void LogDefinitionOnce(Connection *c, LogTable *t, int object_status);

    // Checkpoint records (log_statement_records.cpp). LogOp12 writes the
    // unlogged change counts of the connections, then the checkpoint record
    // (12, or 50 when the cache flush runs outside exclusive access) with
    // the previous checkpoint's position and the oldest begin position of
    // an open transaction; it clears the told state of every table,
    // procedure and connection, records the writing position in the
    // database header, makes the log durable and stores the record's
    // position in both log headers. Without write only the bookkeeping runs.
    // The record's position comes back through position.
    LogWriteResult LogOp12(Connection *c, const LogConnections &connections, bool write, bool synchronous,
                           uint64_t *position = nullptr);
    LogWriteResult LogOp51(Connection *c, bool write);
    // The position of the last checkpoint record the log header names.
    bool ReadCheckpointPosition(uint64_t *position);

    // Statement, procedure and replication records (log_statement_records.cpp).
    LogWriteResult LogOp34(Connection *c, int ddl_kind);
    LogWriteResult LogOp35(Connection *c, bool rollback_on_error, const std::function<void()> &rollback);
    LogWriteResult LogOp36(Connection *c, const std::string &text, uint8_t f1, uint8_t f2, uint8_t f3);
    LogWriteResult LogOp15(Connection *c);
    LogWriteResult LogOp16(Connection *c);
    LogWriteResult LogOp29(Connection *c);
    LogWriteResult LogOp30(Connection *c);
    // A call of p with one argument per kind-0 parameter (null: no value).
    LogWriteResult LogOp19(Connection *c, LogProcedure *p, const std::vector<const a_value *> &arguments);
    LogWriteResult LogOp20(Connection *c, LogProcedure *p);
    // A subscription: tables whose articles belong to the publication get
    // their definitions first; subscribers are user ids.
    LogWriteResult LogOp25(Connection *c, uint32_t kind, uint32_t publication_id, const std::string *text,
                           bool flag, const std::vector<uint32_t> &subscribers, LogTable *const *tables,
                           uint32_t table_count);
    LogWriteResult LogOp18(Connection *c, uint32_t value);
    LogWriteResult LogOp22(Connection *c, uint32_t value);
    LogWriteResult LogOp26(Connection *c, uint32_t value, const std::string *text);
    LogWriteResult LogOp31(Connection *c, uint32_t remote_user, uint8_t kind, uint64_t first, uint64_t second);
    LogWriteResult LogOp41(Connection *c, uint16_t type, uint8_t byte, const std::string *t1, const std::string *t2,
                           const std::string *t3);
    LogWriteResult LogOp42(Connection *c, uint8_t byte, uint32_t value);
    // Subtype 0: three strings then the number; subtype 1: the number then
    // three strings (an absent first string written as empty).
    LogWriteResult LogOp45(Connection *c, uint8_t subtype, const std::string *s1, const std::string *s2,
                           const std::string *s3, uint32_t number);
    void set_event_clock(void (*clock)(struct timeval *)) { event_clock_ = clock; }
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
    bool page_sealed() const { return sealed_; }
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
    void RefreshTold(LogTableState &s) const;
    uint32_t MinuteNow() const;
    void WriteConnectionFlagReset(Connection *c);
    int WriteTimedHeader(Connection *c, uint8_t op, uint64_t *position);
    void WriteProcedureDefinition(Connection *c, LogProcedure *p);
    bool ProcedureCallLogged(Connection *c, LogProcedure *p) const;
    void WriteLongString(const std::string &s);
    void WriteShortString(const std::string &s);
    void WriteText(const std::string &s);
    bool CheckTexts(std::initializer_list<const std::string *> texts, uint32_t limit, const char *what);
    bool FlushDurableHeld();
    // The part of a durable flush that needs the append exclusion (held):
    // the delayed flush cancelled, the full pages and the partly filled
    // page written, the page count recorded; the position written up to in
    // (*page_id, *offset). False when any log write failed.
    bool WriteForSync(uint32_t *page_id, uint16_t *offset);
    // The part that does not: both files synchronised with the disk, then
    // the flushed position moved up to (page_id, offset) unless it stands
    // beyond already. False (and the log failed) when a sync failed.
    bool SyncUpTo(uint32_t page_id, uint16_t offset);
    LogWriteResult WriteBracket(Connection *c, uint8_t op);
    OSStatus OpenFiles(const char *log_name, const char *mirror_name, int flags, const char *directory);
    OSStatus ReconcileFiles();
    uint32_t PagesInUse(IDatabaseFile *file, uint32_t file_pages, uint8_t *page);
    // Records the file object's page count in the file's header page when
    // the header records another (or none).
    bool UpdateHeaderPageCount(IDatabaseFile *file);
    void SetGeometry();
    void ClearToldState();
    void WriteTableDefinition(Connection *c, LogTable *t);
    void WriteRowImage(LogTable *t, const LogRow &row);
    void WriteRowKey(const LogRowContext &row);
    void WriteArticleStates(const LogRowContext &row, bool update, bool is_delete);
    void WriteUpdateEntries(const LogRowContext &row);
    void WriteShortName(const std::string &name);
    void WriteValue(const a_value &v);
    // Renders what body writes (a record's values) apart from the log and,
    // when every value gave all its bytes, writes it; a value whose bytes
    // could not all be read refuses the record before any byte of the body
    // reaches the log, so the caller must stage before writing the header.
    // Answers whether the body was rendered whole (what is refused is
    // reported); nothing is written by it.
    bool StageBody(const std::function<void()> &body, uint32_t table_id);
    void WriteStagedBody();
    void WriteU8(uint8_t v) { Write(&v, 1); }
    void WriteU16(uint16_t v);
    void WriteU32(uint32_t v);
    void WriteU64(uint64_t v);
    // The checks that make a record readable back exactly, run before any
    // byte of it is written.
    bool CheckRowImage(LogTable *t, const LogRow &row);
    bool CheckRowRecord(Connection *c, const LogRowContext &row, bool update, bool is_delete, bool image);
    bool CheckDefinition(Connection *c, LogTable *t);
    void ChooseLogKey(LogTable *t);
    bool ReportFailure(IDatabaseFile *file);
    bool UpdateHeader(IDatabaseFile *file, const std::function<void(DbFileHeader *)> &change);
    bool UpdateBothHeaders(const std::function<void(DbFileHeader *)> &change);
    void EndAnnouncedTransaction(Connection *c);

    void ClearDelayedFlush();
    void DropDelayedTimer();
    DelayedCommitTimer *EnsureDelayedTimer();
    bool CleanEnd(uint32_t page_id, uint16_t offset, uint32_t highest);
    bool WriteBothPages(uint8_t *image, uint32_t index);

    void WakeAfterAppend();
    bool WritePartialPage();
    // A sealed page is left as it is on disk: writing goes on at offset 20
    // of a fresh image of the next page.
    void LeaveSealedPage();
    // Full pages of the current block, then the partly filled page, to the
    // files (append exclusion held); false when any log write failed.
    // MakeDurable's forced write and sync inside the append exclusion, and
    // the count of a commit found durable already (counter 53).
    bool MakeDurableForced(Connection *c, uint32_t page_id, uint16_t offset);
    void CountFoundDurable(Connection *c);
    bool WriteOut();
    bool ReadPageImage(uint32_t index, bool *damaged);
    int LoadPartnerPage(bool advance);
    void DeletePageSender();
    uint32_t CurrentIndex();
    void StampImage();
    bool PrepareForOutput(uint8_t *page, uint32_t index);
    // Whether a page after index (with next_only, the one right after it)
    // is an intact log page holding records.
    bool LaterIntactPage(uint32_t index, bool next_only = false);

    DbFileDatabase *db_;
    uint32_t page_size_ = 0;
    uint32_t shift_ = 0;
    uint32_t tail_ = 4;
    uint32_t usable_end_ = 0;
    uint64_t start_offset_ = 0;

    // Writing and reading position. An appender moving onto another page
    // changes the pair through MoveToPage, with position_seq_ odd while it
    // does, so WritePosition, which holds no append exclusion, takes the
    // pair whole: a page with another page's offset names a place the log
    // has not reached.
    uint32_t current_page_ = 0;
    uint16_t current_offset_ = 0;
    uint32_t position_seq_ = 0;
    void MoveToPage(uint32_t page_id, uint16_t offset);
    uint8_t *image_ = nullptr;
    int dirty_ = 0;
    // The page being filled is on disk as it stands (a flush wrote it, or
    // the log was opened or recovered on it) and holds records: it is never
    // written again, since a torn write of it would take those records with
    // it. The next byte goes at offset 20 of the next page.
    bool sealed_ = false;

    // Append exclusion.
    int append_busy_ = 0;
    uint32_t append_waiters_ = 0;
    LightLock append_lock_ = 0;
    TaskQueue append_queue_ = nullptr;
    TaskQueue flush_queue_ = nullptr;
    // Group commit: one committer at a time writes the log for a sync
    // (syncing_ 1) and syncs it outside the append exclusion (syncing_ 2),
    // both under sync_lock_, a light lock of its own so that committers
    // waiting for a sync never hold up appenders; committers that come
    // meanwhile wait on sync_queue_ until it ends. CloseFiles waits for a
    // sync that runs. The lock is never taken with append_lock_ held, nor
    // append_lock_ with it.
    LightLock sync_lock_ = 0;
    int syncing_ = 0;
    TaskQueue sync_queue_ = nullptr;

    LogBlockWriter blocks_;
    IDatabaseFile *log_file_ = nullptr;
    IDatabaseFile *mirror_file_ = nullptr;
    uint32_t page_count_ = 0;           // pages of both files
    uint32_t recorded_page_count_ = 0;  // the count the headers hold
    int failed_ = 0;
    int reported_ = 0;

    // A record body being rendered apart (StageBody): Write appends to it
    // while staging_ is set. Kept between records (the append exclusion
    // makes it one writer's at a time).
    std::vector<uint8_t> body_;
    bool staging_ = false;
    bool body_short_ = false;  // a value gave fewer bytes than its length

    // Record header compression.
    uint32_t last_table_id_ = 0xFFFFFFFFu;
    uint16_t last_connection_ = 0;

    uint64_t previous_checkpoint_position_ = ~uint64_t(0);
    uint32_t announced_ = 0;
    int encrypted_data_ = 0;  // a row record of an encrypted table is being written  // open transactions announced at the start of this file

    // The flushed position, changed under append_lock_ (SetFlushed), and
    // the same as log_place_mark published for committers that read it
    // without a lock (an 8-byte atomic, stored after the pair).
    uint32_t flushed_page_ = 0;
    uint16_t flushed_offset_ = 0;
    uint64_t flushed_mark_ = 0;
    void SetFlushed(uint32_t page_id, uint16_t offset);
    bool FlushedCovers(uint32_t page_id, uint16_t offset) const;

    // Reading.
    OSStatus read_status_{OSF_KIND_ERRNO, 0};
    uint32_t first_damaged_page_ = 0;
    uint32_t highest_page_read_ = 0;
    bool reading_ = false;

    uint32_t (*minute_clock_)() = nullptr;
    void (*event_clock_)(struct timeval *) = nullptr;

    // Epochs of the told state (see LogTableState): a new log file takes a
    // new file epoch, a checkpoint a new checkpoint epoch, both from one
    // process-wide sequence (a definition outlives the log objects that
    // wrote it), never 0.
    static uint32_t NextEpoch();
    uint32_t file_epoch_ = NextEpoch();
    uint32_t checkpoint_epoch_ = NextEpoch();
    bool marked_open_ = false;

    // Life on a running database.
    bool open_for_append_ = false;
    int partner_feed_ = 0;
    uint32_t partner_check_ = 0;  // the page to check against the partner's copy
    std::string log_name_, mirror_name_, directory_;
    int open_flags_ = 0;
    CheckpointGate *gate_ = nullptr;
    LogMirror *mirror_ = nullptr;
    Database *mirror_database_ = nullptr;
    LogPageSender *page_sender_ = nullptr;
    bool no_page_sender_ = false;
    int counters_refresh_ = 0;
    std::function<void()> counters_refresher_;
    Database *notice_database_ = nullptr;
    std::string notice_database_name_;
    uint32_t page_writes_ = 0;
    uint64_t base_position_ = 0;

    // Commit durability.
    DelayedCommitTimer *delayed_timer_ = nullptr;  // made by the first delayed commit
    int delayed_pending_ = 0;
    uint64_t found_durable_ = 0;
    uint64_t replay_record_position_ = 0;
};

// Reads page index of a log file in its cache form: false when it cannot be
// read or fails its checks as a log page (as the header page for index 0).
bool log_read_checked_page(DbFileDatabase *db, IDatabaseFile *file, uint32_t index, uint8_t *page, uint32_t size);

// Holds the log's append exclusion for a scope.
struct LogAppendHold {
    explicit LogAppendHold(RedoLog *l) : log(l) { log->BeginAppend(); }
    ~LogAppendHold() { log->EndAppend(); }
    LogAppendHold(const LogAppendHold &) = delete;
    LogAppendHold &operator=(const LogAppendHold &) = delete;
    RedoLog *log;
};
