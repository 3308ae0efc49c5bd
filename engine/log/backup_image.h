// An image backup of a running database into a directory, on the calling
// worker (attached to the database): a checkpoint, the page store's backup
// mode, every open file 0-13 copied range by range (the main file's range
// reaching into the checkpoint log, the transaction log to its current
// end), the backup mode ended, then the copy mended from the pre-images it
// carries, so the copy is the database as of the checkpoint plus the log
// that brings it to the backup's end. Writers go on meanwhile.
//
// The directory is created owner-only (0700) when missing and must be a
// directory; each target is its source's base name in it. An existing
// target is removed relative to the opened directory (a symbolic link
// there is refused, never followed) and created anew with O_EXCL |
// O_NOFOLLOW, mode 0600. Kind 4 copies only the log, kind 3 all but it.
// With TRANSACTION LOG RENAME or TRUNCATE the log is then restarted (the
// old file kept under an archive name, or deleted); with RENAME MATCH the
// copied log takes the old log's new base name.
#pragma once
#include <string>
#include <vector>

#include "engine/log/backup_statement.h"

class Database;

enum : int {
    ERR_BACKUP_DIRECTORY = 424,  // with the path and the system's text
    ERR_BACKUP_TARGET_EXISTS = 170,  // SQLCODE -967, with the path
    ERR_BACKUP_NO_CONNECTION = 685,  // SQLCODE -102: a reader has no connection
    ERR_BACKUP_NO_DATABASE = 704,    // SQLCODE -83: a reader cannot attach the database
    ERR_BACKUP_LOG_RESTART = 680,    // SQLCODE -107: the log could not be renamed or truncated
    ERR_BACKUP_DBSPACE_OPEN = 70,    // SQLCODE -1079: a dbspace file cannot be opened, with its name
};
enum : uint32_t { ERR_BACKUP_END_CHECKPOINT = 104500 };  // not fatal

// Copies the files (every dbspace of the files table opened first, entry
// 70 when one cannot be); targets receives the paths written. False with the
// error raised; targets already written stay.
// indexes, when given, receives each target's file index (13: the log).
bool backup_image_copy(Database *db, const BackupParameters &p, std::vector<std::string> *targets,
                       std::vector<uint32_t> *indexes = nullptr);

// The bytes an image backup of the kind copies: the page counts of the
// database's open files (log only: the log alone; database files only:
// without the log) times the page size. The temporary file is no file of
// the backup.
uint64_t backup_image_total_bytes(Database *db, uint8_t kind);
enum : uint64_t { BACKUP_SIZE_ANNOUNCED_ABOVE = 5368709120ull };  // 5 GiB
// Tells the database's backup-size hook of a total above 5 GiB; true when
// it was told.
bool backup_announce_size(Database *db, uint64_t total_bytes);

// The image backup of a BACKUP statement (mode 1) on the current
// connection: with CHECKPOINT LOG AUTO and no WAIT BEFORE START the total
// announced (backup_announce_size); then the copy (backup_image_copy); on
// success the database
// history entry of the last backup ("Type:<kind> '<media>'"), a checkpoint
// (104500, not fatal, when it fails) and the "BACKUP" line of the backup
// history file. A failed copy leaves neither the entry nor the line.
bool backup_run_image(Database *db, const BackupParameters &p);

// The header record of a backup of db by the current connection: its file,
// kind tag, time, user, kind, media and target (the directory, or the
// first device's text).
struct BackupHeader;
void backup_header_for(Database *db, const BackupParameters &p, BackupHeader *h);
// What a backup that ended well leaves: the LAST_BACKUP history entry, a
// checkpoint (checkpoint_error, not fatal, when it fails) and the "BACKUP"
// line of the backup history file.
void backup_record_done(Database *db, const BackupHeader &h, const BackupParameters &p, uint32_t checkpoint_error);
enum : uint32_t { ERR_ARCHIVE_END_CHECKPOINT = 104501 };  // not fatal
