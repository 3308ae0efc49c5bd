// The BACKUP and RESTORE handlers: what the statement dispatcher calls with
// the parse trees of kinds 132 (a list of option nodes) and 133 (a database
// file name and a list of option nodes), on the issuing connection's
// worker. Each checks the disabled-features mask and the authority, builds
// its parameters (backup_statement.h), then runs:
//
// - an image backup (DIRECTORY): backup_run_image (backup_image.h);
// - an archive backup (TO): backup_run_archive, the running database
//   copied as an image backup would copy it (checkpoint, backup mode,
//   copy, repair from the carried pre-images) into a private scratch
//   folder beside the database file, then streamed from there through the
//   archive device set (header, plan, file and store records on every
//   device, page runs on the first); the scratch folder is removed on
//   every way out;
// - RESTORE: restore_run, the archive read back into hidden files beside
//   their targets, which take their names only once the whole archive was
//   read and every file is durable, the main file last
//   (archive_restore_files); with RENAME the restored database is started
//   under "a_restore" (b_restore, ... while the name is taken) and the
//   files table rows of the renamed dbspaces are given their new file
//   names directly (no statement text is made from the names), then it is
//   stopped.
//
// A backup runs with the connection's backup flag set (one at a time per
// connection), cleared on every way out. A backup or restore that fails
// leaves no history line, no history entry and no backup flag.
#pragma once
#include <stdint.h>

#include "engine/log/backup_statement.h"

class Connection;
class Database;
struct pa_Backup;
struct pa_Restore;

enum : int {
    ERR_RESTORE_DB_RUNNING = 710,   // SQLCODE -77: the RESTORE file's database runs
    ERR_RESTORE_NOT_STARTED = 402,  // SQLCODE -719: the restored database did not start
    ERR_RESTORE_PAGE_SIZE = 690,    // SQLCODE -97: the archive's pages are larger than the cache's
};

// Sets the connection's backup flag; false (raised, 424) when a backup of
// the connection is running already. The end clears it and frees the
// client-mode job the connection holds (its readers stopped first).
bool conn_begin_backup(Connection *c);
void conn_end_backup(Connection *c);

// An archive backup of db (mode 2) on the current connection; false with
// the error raised (or, when the library's init answers not ready, with
// nothing raised and nothing copied).
bool backup_run_archive(Database *db, const BackupParameters &p);

// RESTORE of the archive the parameters name, on the current connection.
bool restore_run(Connection *c, const RestoreParameters &p);

// The handlers; false with the error raised into the current request.
bool backup_statement(const pa_Backup *statement);
bool restore_statement(const pa_Restore *statement);
