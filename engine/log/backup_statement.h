// The parameters of a BACKUP or RESTORE statement, built from its parse
// tree's option list (kinds 132 and 133), and the checks that come before:
// the disabled-features mask (entry 65 with "BACKUP" or "RESTORE") and the
// authority (the permission error, -121). A BACKUP's options are read in
// two passes: the first decides the target mode (DIRECTORY: image, once,
// not on a database of the analytic kind; TO: archive, any number of times,
// never with DIRECTORY); the second applies each option where the target
// mode and the options before it allow it. Anything else is the syntax
// error naming "backup option" (or "restore option").
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "engine/log/backup_archive.h"
#include "engine/log/backup_archive_stream.h"

class Connection;
class Database;
struct CharsetDef;
struct pa_BackupOption;
struct pa_Node;

enum : int {
    ERR_FEATURE_DISABLED = 65,     // SQLCODE -1084, with the statement's name
    ERR_WAIT_WITH_CHANGES = 114,   // SQLCODE -1028
    ERR_BACKUP_COMBINATION = 89,   // SQLCODE -1057, with the two clauses
    MSG_BACKUP_PERMISSION = 8295,
    MSG_RESTORE_PERMISSION = 8296,
};
enum : uint32_t { FEATURE_BACKUP = 0x8000, FEATURE_RESTORE = 0x10000 };
enum : uint32_t { CKPT_LOG_AUTO = 0, CKPT_LOG_COPY = 1, CKPT_LOG_NO_COPY = 2, CKPT_LOG_RECOVER = 3 };

struct BackupParameters {
    std::string target;  // DIRECTORY
    std::vector<BackupDevice> devices;
    std::string comment;
    uint32_t block_factor = 0;
    uint8_t mode = BACKUP_MODE_NONE;
    uint8_t crc = 1, attended = 1, rename = 0, truncate = 0, match = 0;
    uint8_t wait_before_start = 0, wait_after_end = 0, on_existing_error = 0, history = 1;
    uint8_t kind = BACKUP_KIND_FULL;
    uint32_t auto_tune_writers = 1;
    uint32_t checkpoint_log = CKPT_LOG_AUTO;
    uint32_t max_block_pages = 0;
    uint32_t max_parallel_read = 0;
};

struct RestoreParameters {
    std::string file_name;
    std::vector<BackupDevice> sources;
    std::vector<RestoreRename> renames;
    uint32_t block_factor = 0;
    uint8_t catalog_only = 0, history = 1;
    std::string key;  // read and kept; it has no further effect
};

// What the options are checked against.
struct BackupDatabaseFacts {
    bool analytic = false;  // a KJ database: archive backups only
    bool has_log = true;
    uint32_t log_truncation_block = 0;  // nonzero: TRUNCATE is refused
    uint32_t page_size = 4096;
    // The database's CHAR character set: option texts are converted from
    // it to the server character set (none: taken as they are).
    const CharsetDef *charset = nullptr;
};
BackupDatabaseFacts backup_database_facts(const Database *db);

// MAX BLOCK n in unit (1 pages, 2 bytes, 3 KB, 4 MB, 5 GB, 6 TB) as pages in
// 64-bit arithmetic, cut to 32 bits; 0 means no cap. A bare number (unit 0)
// counts as pages.
uint32_t backup_max_block_pages(uint64_t n, uint32_t unit, uint32_t page_size);

// Steps 1 and 2 of BACKUP: false with the error raised.
bool backup_allowed(const Connection *c);
// Steps 3-5: false with the error raised.
bool backup_build_parameters(Connection *c, const pa_BackupOption *options, const BackupDatabaseFacts &db,
                             BackupParameters *p);

// Step 4 of an image backup: DBFILE ONLY with a log RENAME or TRUNCATE,
// and WAIT BEFORE START with CHECKPOINT LOG COPY, are refused (entry 89
// naming both clauses); false with the error raised.
bool backup_image_combination_ok(const BackupParameters &p);

// Steps 1 and 2 of RESTORE (the server's utility-command level decides).
bool restore_allowed(const Connection *c);
// Step 3: the archive's name and the options; texts converted from
// db_charset (none: taken as they are) to the server character set.
bool restore_build_parameters(Connection *c, const pa_Node *archive, const pa_BackupOption *options,
                              RestoreParameters *p, const CharsetDef *db_charset = nullptr);

// An option's text from the database character set to the server's
// (shared by both statements' parameters): false when it cannot be
// converted whole. No charset on either side: unchanged.
bool backup_text_to_server(const CharsetDef *db_charset, const std::string &in, std::string *out);
