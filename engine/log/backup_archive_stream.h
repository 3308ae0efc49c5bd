// An archive as a stream through a device set: the writer puts the header,
// plan and file records and the begin store record on every device, each
// role-1 file's pages in runs of at most 65536 bytes on the first, then the
// end store record as one page; the reader takes the records back from
// every device (they must agree), then the page blocks from the first:
// BLOCK FACTOR pages at a time (65536 bytes without one, one page for a
// version-1 archive) while more remain than a block holds, the rest page by
// page, the log page by page past its recorded count until a store record.
// RESTORE's file side (archive_restore_files) writes each block's pages at
// their page numbers into targets named by archive_restore_targets.
//
// The reader believes nothing about sizes: page counts only bound loops,
// never allocations; a store record inside a file, a missing end record, a
// version above 5 or a record that does not decode is entry 405.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "engine/log/backup_archive.h"
#include "engine/log/backup_files.h"

enum : int {
    ERR_RESTORE_WRITE = 403,       // SQLCODE -718, with the path
    ERR_RESTORE_TARGET = 404,      // SQLCODE -717, with the path
    ERR_ARCHIVE_UNREADABLE = 405,  // SQLCODE -716
};

// Gives pages of a file for the writer: *got pages from first into buffer
// (0 at the file's end); false on a failure (raised by the source).
class ArchivePageSource {
public:
    virtual bool Read(const BackupFileEntry &file, uint32_t first, void *buffer, uint32_t pages, uint32_t *got) = 0;

protected:
    ~ArchivePageSource() = default;
};

// Writes a whole archive; false with the error raised.
bool archive_write(ArchiveDeviceSet *set, const BackupHeader &header, const BackupPlan &plan,
                   const std::vector<BackupFileEntry> &files, uint8_t kind, ArchivePageSource *source);

struct ArchiveContents {
    BackupHeader header;
    uint32_t version = 0;
    BackupPlan plan;
    std::vector<BackupFileEntry> files;
    uint8_t kind = 0;
};
// Reads header, plan and file records from every device.
bool archive_read_records(ArchiveDeviceSet *set, ArchiveContents *c);

// Receives the pages read back.
class ArchivePageSink {
public:
    virtual bool BeginFile(const BackupFileEntry &file) = 0;
    // bytes: whole pages starting at page first.
    virtual bool Pages(const BackupFileEntry &file, uint32_t first, const uint8_t *data, uint32_t bytes) = 0;
    virtual bool EndFile(const BackupFileEntry &file) = 0;

protected:
    ~ArchivePageSink() = default;
};
// Reads the begin store record, every role-1 file's pages (kind 4 only the
// log, kind 3 none of it) and the end store record. block_factor 0: 65536
// bytes a block.
bool archive_read_pages(ArchiveDeviceSet *set, const ArchiveContents &c, uint32_t block_factor,
                        ArchivePageSink *sink);

// One RENAME of a RESTORE: dbspace name and new file name.
struct RestoreRename {
    std::string dbspace;
    std::string new_name;
};
// The target path of every file entry (same order): the main file gets
// db_file_name made absolute, with ".db" when it has no extension; every
// other entry its RENAME's new name, else its recorded name; a relative
// name is resolved under the main file's directory. A recorded name that
// is absolute or holds a ".." part is refused (entry 404 with the name)
// unless a RENAME names its dbspace; a RENAME of "system" or "translog", or
// of no dbspace of the archive, is message 7969 (entry 405 here, with the
// name).
// The main file's target alone: db_file_name made absolute (against the
// working directory, "." and ".." parts resolved), ".db" added when its
// base name has no extension.
bool archive_restore_main_path(const char *db_file_name, std::string *out);
// Every RENAME names a dbspace of the archive, never "system" or
// "translog" (message 7969, entry 404 here, with the name).
bool archive_restore_check_renames(const ArchiveContents &c, const std::vector<RestoreRename> &renames);
bool archive_restore_targets(const char *db_file_name, const ArchiveContents &c,
                             const std::vector<RestoreRename> &renames, std::vector<std::string> *targets);
// Writes every role-1 file into its target: a full archive's target must
// not exist (404), checked for every target before anything is read; a
// symbolic link or anything but a regular file at a target is refused
// (404). Each file is written into a hidden file of its own beside the
// target (".<name>.restore-XXXXXX", O_EXCL, 0600), pages at their numbers
// (403 on a failure), synced and closed; only after the end store record
// was read do the files take their names (a full archive never replacing a
// file), the main file last, each directory synced. On a failure the
// hidden files are removed and no target has changed.
bool archive_restore_files(ArchiveDeviceSet *set, const ArchiveContents &c, const std::vector<std::string> &targets,
                           uint32_t block_factor);
