// What a backup leaves behind: the target names of an image backup and the
// records of an archive (header, plan, file and store records), which the
// archive device set writes to its devices and RESTORE reads back. Every
// integer is little-endian and every text is a NUL-terminated byte string
// padded with zero bytes to its field; the store record's two markers are
// exactly 40 bytes with no terminator.
//
// Encoding is byte-exact into a caller's buffer of the record's size.
// Decoding trusts nothing it reads: a text without its terminator, a
// version that is not decimal or above 5, a page size that is not a power
// of two in 512..65536, a file index above 13, a role other than 1 or 2 or
// more file records than a database can have is refused (false), and
// nothing read is used as an allocation size.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>

enum : uint32_t {
    BACKUP_HEADER_BYTES = 1184,
    BACKUP_PLAN_BYTES = 88,
    BACKUP_FILE_BYTES = 1192,
    BACKUP_FILE_BYTES_V1 = 1188,
    BACKUP_STORE_BYTES = 128,
    BACKUP_FORMAT_VERSION = 5,
    BACKUP_LOG_INDEX = 13,     // file index of the transaction log
    BACKUP_MAX_FILES = 64,     // file records an archive may announce
    BACKUP_RUN_BYTES = 65536,  // the largest page run written at once
};

// Backup kinds (the code kept in parameters and store records).
enum : uint8_t {
    BACKUP_KIND_FULL = 0,
    BACKUP_KIND_INCREMENTAL = 1,
    BACKUP_KIND_SINCE_FULL = 2,
    BACKUP_KIND_DBFILES = 3,
    BACKUP_KIND_LOG_ONLY = 4,
};
// Target modes of a BACKUP (also the media kind of its header).
enum : uint8_t { BACKUP_MODE_NONE = 0, BACKUP_MODE_IMAGE = 1, BACKUP_MODE_ARCHIVE = 2 };

// "Full", "Incr", "InSF", "DBFO", "LGFO"; kind above 4: "DBFO".
const char *backup_kind_text(uint8_t kind);
// The code of a header's kind text: "Full" 0, "Incr" 1, "InSF" 2,
// "LGFO" 4, anything else 3.
uint8_t backup_kind_from_text(const char *text);
// "Othr", "Imag", "Arch".
const char *backup_media_text(uint8_t mode);

// The backup header record, kept in memory for the history too.
struct BackupHeader {
    char db_name[32] = {};     // database file base name
    char tag[8] = {};          // "OVXn" or "KJST"
    uint32_t words[6] = {};    // plan words 14-19
    char timestamp[32] = {};   // date and time of the backup
    char user[32] = {};        // who ran it
    char kind[8] = {};         // backup_kind_text
    char version[3] = {};      // decimal text, "5" when written
    char media[8] = {};        // backup_media_text
    char target[1024] = {};    // directory, or the first device text
};
// Sets a text field from s, cut to leave room for the terminator.
void backup_set_text(char *field, size_t width, const char *s);
#define BACKUP_SET(field, s) backup_set_text(field, sizeof(field), s)
// Fills the fields every header carries: tag, version "5", kind, media.
void backup_header_init(BackupHeader *h, const char *db_name, bool kj, uint8_t kind, uint8_t mode);
void backup_header_encode(const BackupHeader &h, uint8_t out[BACKUP_HEADER_BYTES]);
bool backup_header_decode(const uint8_t in[BACKUP_HEADER_BYTES], BackupHeader *h);
// The header's version: 1 for an empty field, else its decimal value; 0
// when the field is not a decimal number.
uint32_t backup_header_version(const BackupHeader &h);
bool backup_header_is_kj(const BackupHeader &h);

// One entry of an archive plan: one file record.
struct BackupFileEntry {
    char dbspace[128] = {};  // "translog" for the log
    char file_name[1024] = {};
    uint64_t pages = 0;
    uint32_t index = 0;    // 0-12 database files, 13 the log
    uint32_t role = 1;     // 1 copied into the archive, 2 recorded only
    uint32_t subkind = 0;  // role 2: 1 ordinary, 2 "KJ_SYSTEM_MSG", 3 "KJ_SYSTEM_TEMP"
};

// The plan record (the entries follow as file records).
struct BackupPlan {
    char db_name[32] = {};
    uint64_t page_size = 0;
    uint64_t total_pages = 0;  // of every role-1 entry
    uint32_t file_count = 0;
};
void backup_plan_encode(const BackupPlan &p, uint8_t out[BACKUP_PLAN_BYTES]);
bool backup_plan_decode(const uint8_t in[BACKUP_PLAN_BYTES], BackupPlan *p);

// bytes: BACKUP_FILE_BYTES, or BACKUP_FILE_BYTES_V1 for a version-1 archive.
void backup_file_encode(const BackupFileEntry &f, uint8_t out[BACKUP_FILE_BYTES]);
bool backup_file_decode(const uint8_t *in, uint32_t bytes, BackupFileEntry *f);

// The store records around the page runs.
struct BackupStoreRecord {
    char db_name[32] = {};
    uint8_t end = 0;  // 0 begin, 1 end
    uint8_t kind = 0;
};
void backup_store_encode(const BackupStoreRecord &s, uint8_t out[BACKUP_STORE_BYTES]);
// True when the block is a store record (both markers); that and an end
// flag of 0 or 1 and a terminated name make it decode.
bool backup_is_store_record(const uint8_t *block, uint32_t bytes);
bool backup_store_decode(const uint8_t *block, uint32_t bytes, BackupStoreRecord *s);

// The target of an image backup: directory, "/" unless it ends in one, the
// base name of the source path (after its last "/").
std::string backup_image_target(const char *directory, const char *source_path);
// The part of path after its last "/".
const char *backup_base_name(const char *path);
