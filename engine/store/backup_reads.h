// Reading a database for a backup, and mending an image copy afterwards.
// A backup reads each file in page ranges (backup_read_range): dbspace 0's
// range may reach into the checkpoint log above its data pages, and while
// it does the log is held (its busy flag) so no pre-image moves under the
// read; the range then ends at the log's end mark. The first page of a
// range that starts at 0 is the file's header as of the backup's start,
// and every image handed out is in its disk form (backup_prepare_image).
// An image copy read that way may hold pages changed after its start; the
// checkpoint log pages it carries hold their pre-images, and
// backup_repair_copy writes those back into the copy (each page once, as
// the backup record decides), so the copy is the database as of the last
// checkpoint plus the log it must replay.
// The transaction log (dbspace 13) answers for its own pages through the
// BackupLogSource the database installs; without one it is read as a file.
#pragma once
#include <stdint.h>

#include "engine/store/sparse_page_set.h"
#include "utils/unix/os_file.h"

struct DbFileDatabase;
class IDatabaseFile;

enum : uint32_t {
    BACKUP_ERR_DIRTY_PAGE = 201132,
    BACKUP_ERR_INFO_PAGE = 201134,
    BACKUP_LAST_FILE = 12,  // dbspaces 0-12 are database files
};

// Answers of the transaction log's range read (and of backup_read_page).
enum : int { BACKUP_LOG_FAILED = 1, BACKUP_LOG_DONE = 2 };

// What the transaction log does for a backup.
class BackupLogSource {
public:
    // The log's current end page index; when it is index, its image (plain)
    // is copied into buffer.
    virtual uint32_t BackupEndPage(uint32_t index, void *buffer) = 0;
    // True when the log gave page index (plain) from what it still holds in
    // memory.
    virtual bool BackupPage(uint32_t index, void *buffer) = 0;
    // Reads pages [first, first + bytes / page size) of the log in their
    // disk form into buffer: BACKUP_LOG_FAILED, BACKUP_LOG_DONE when
    // nothing more is to be read (*read 0), else 0 with *read the bytes.
    virtual int BackupReadRange(uint32_t first, void *buffer, uint32_t bytes, uint32_t *read) = 0;

protected:
    ~BackupLogSource() = default;
};

// Pages a repair already wrote, per dbspace, and the counters that decide
// which pre-images still apply.
struct BackupRecord {
    DbFileDatabase *db = nullptr;
    uint64_t start_counter = 0;
    uint64_t counter_bound = 0;  // 0: none
    SparsePageSet *sets[16] = {};
};
void backup_record_init(BackupRecord *r, DbFileDatabase *db, uint64_t start_counter, uint64_t counter_bound);
void backup_record_free(BackupRecord *r);
// False when counter is not above the start counter; true without a bound
// or below it; else true when the page was not written yet.
bool backup_record_needs(BackupRecord *r, uint32_t page_number, uint64_t counter);
// Below the bound: the page counts as written.
void backup_record_add(BackupRecord *r, uint32_t page_number, uint64_t counter);

// Flags of a backup's read state.
enum : uint32_t {
    BACKUP_STATE_OWN_HEADER = 0x1,  // page 0 of dbspace 0 is the file's own, not the one saved at begin
    BACKUP_STATE_KEEP_INFO = 0x2,   // dbspace 0's page 5 is kept in info_page
};

// A backup's state across its range reads, kept by the backup.
struct BackupReadState {
    uint32_t flags = 0;
    // Where the backed-up transaction log starts (both 0: no log goes with
    // the copy, so its header's page count is not claimed valid).
    uint32_t start_words[2] = {0, 0};
    // The main header as the backup began (backup_begin_copy), page size.
    uint8_t *main_header = nullptr;
    // Dbspace 0's page 5 (disk form) while BACKUP_STATE_KEEP_INFO is set.
    uint8_t *info_page = nullptr;
    int log_answer = 0;            // the transaction log's last answer
    OSStatus read_error{0, 0};     // the first failed read
};

// Starts the copying (backup_begin) and copies the main file's header as
// it is now into header (page size) for the read state.
int backup_begin_copy(DbFileDatabase *db, void *header);
// A plain image of page index of file in the form written to a backup:
// the log's header loses its valid page count flag, the main header gets
// the backup mark while the database asks for it, page 5 names an empty
// checkpoint log, then the page is encoded. False when it could not be.
bool backup_prepare_image(IDatabaseFile *file, void *image, uint32_t index);
// Reads pages of dbspace from first into buffer (bytes: whole pages) for
// the backup; *read the bytes given. False on a failure (kept in state).
bool backup_read_range(DbFileDatabase *db, uint32_t dbspace, uint32_t first, void *buffer, uint32_t bytes,
                       uint32_t *read, BackupReadState *state);

// The target of an image copy: one OS file per dbspace 0-12 (null: none),
// with each file's page count, and the page buffer the repair reads
// through (buffer_pages pages, from the backup's buffer pool).
struct BackupImageCopy {
    OSFile *targets[BACKUP_LAST_FILE + 1] = {};
    uint32_t pages[BACKUP_LAST_FILE + 1] = {};
    class BackupBufferPool *pool = nullptr;
    // The least counter the copy's header and last checkpoint get: the
    // database counter when the copying ended (0: none), above every page
    // the copy took from the files and the transaction log's records.
    uint64_t counter_floor = 0;
    // The copy's page 0 as read (disk form), when the copy holds it zeroed
    // (null: read from the copy), and where the stamped header goes instead
    // of the copy (null: written into the copy). The caller writing it last,
    // after every other page is durable, keeps a copy cut short unstartable.
    const uint8_t *header_image = nullptr;
    uint8_t *header_out = nullptr;
};
// Writes the checkpoint log's pre-images carried in the copy of dbspace 0
// back to their pages in the copies, stamps the copy's header and its
// page 5's last checkpoint with a counter above every page of the copy
// (at least counter_floor), so the copy starts with a database counter no
// page of it exceeds, and sets every target's size. False on any failure.
bool backup_repair_copy(DbFileDatabase *db, BackupImageCopy *copy);
