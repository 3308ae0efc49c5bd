// The backup history file, "backup.kml": one line appended for every BACKUP
// and RESTORE that ends well with HISTORY ON, shared by every database of
// the server machine's user. A line is made from the backup header record:
//   OP, 5.0, dbname, tag, 'date', user, kind, media, target, 'comment'
// (the comment's single quotes doubled; two quotes for none). The first
// eight fields are cut to 299 bytes together; the target follows whole.
// The file is placed by the log-directory rule (OVLOGDIR when it names a
// writable directory, else HOME + "/.backup.kml", else the user database's
// home, else the working directory), opened for appending owner-only
// (0600), never through a symbolic link, and each line is one write, so
// lines of concurrent statements stay whole.
#pragma once
#include <string>
#include <vector>

#include "engine/log/backup_files.h"

enum : int { WARN_BACKUP_HISTORY_FILE = 734 };  // SQLCODE 119, with the path

// The line without its line feed.
std::string backup_history_line(const char *operation, const BackupHeader &h, const char *comment);
// The file's path; empty when none can be formed.
std::string backup_history_path();
// Appends the line for operation ("BACKUP" or "RESTORE") unless history is
// off. A file that cannot be opened or written sends the current request
// warning 734 with the path and answers false; the statement goes on.
bool backup_history_append(const char *operation, const BackupHeader &h, const char *comment, bool history);

// One line read back.
struct BackupHistoryEntry {
    std::string operation, version, db_name, tag, timestamp, user, kind, media, target, comment;
};
// Splits one line (without its line feed); false when it is not a history
// line.
bool backup_history_parse(const std::string &line, BackupHistoryEntry *e);
// The system procedure's reading: every well-formed line of the history
// file in file order (lines that do not parse are passed over). False when
// the file cannot be read (none yet answers true with no entries).
bool ov_read_backup_history(std::vector<BackupHistoryEntry> *entries);
