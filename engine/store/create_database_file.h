// Whole-file operations of the page store: the eleven fixed pages of a new
// database's main file, page-by-page copies that take a database's
// encryption off or put a new key on, and the reading of the two collation
// information pages. Pages go through page encoding (checksums, the
// database cipher); the header page through the definition page check.
// Besides the minute stamp every new main file gets a random 64-bit
// identity at header byte 328 (copied into each further file of the
// database), so two databases made in the same minute are told apart.
#pragma once
#include <stdint.h>

#include "engine/store/header_settings.h"
#include "utils/unix/os_file.h"

enum : uint32_t {
    CREATE_PAGE_COUNT = 11,
    COLLATION_TABLE_SIZE = 1280,
    COLLATION_PAGE_HEADER = 1944,
    CREATE_ERR_PROVIDER_ID = 200300,
    CREATE_ERR_PROVIDER_VERSION = 200301,
    CREATE_ERR_VERIFICATION = 200302,
    COPY_ERR_PROVIDER_ID = 200900,
    COPY_ERR_PROVIDER_VERSION = 200901,
    COLLATION_ERR_LETTER1 = 201001,
    COLLATION_ERR_LETTER2 = 201002,
    COLLATION_ERR_LETTER3 = 201003,
    COLLATION_ERR_KIND = 201004,
    COPY_MSG_NOT_ENCRYPTED = 9838,
    COPY_MSG_SIMPLE = 9839,
    HDR_CAP1_TAILORED = 0x20000,
};

// SQL error-table rows raised here.
enum : int {
    CREATE_ENTRY_SIMPLE_REFUSED = 78,  // SQLCODE -1071
    CREATE_ENTRY_PROVIDER_CODE = 154,  // SQLCODE -984
    CREATE_ENTRY_PROVIDER_TEXT = 161,  // SQLCODE -976
    COPY_ENTRY_ENCRYPT_FAILED = 239,   // SQLCODE -895
    COPY_ENTRY_DECRYPT_FAILED = 277,   // SQLCODE -851
    CREATE_ENTRY_KEY = 288,            // SQLCODE -840
};

struct CollationOptions {
    char letters[3] = {'A', 'n', 'p'};  // first 'A'/'n'/'a', second 'n'/'y'/'f', third 'i'/'p'/'q'
    bool tailored = false;              // the third letter and the value come from here
    uint8_t tailoring_value = 0;
    const char *tailoring_text = nullptr;
};

struct CreationCollation {
    const char *name = "";
    char kind = 'L';                 // 'L' legacy, 'I' the other kind
    const uint8_t *table = nullptr;  // 1280 bytes, or none
    CollationOptions options;
};

// What the creator hands over.
struct DatabaseCreation {
    const char *first_text = nullptr, *second_text = nullptr;
    const char *key = nullptr;        // encryption key text
    const char *algorithm = nullptr;  // cipher name, or none
    bool checksum_all_pages = false;
    bool second_capability = false;  // capability word 1 bit 0x10
    uint32_t page_size = 4096;
    CreationCollation collation, collation2;
    const char *charset = "";
    const uint8_t *charset_table = nullptr;  // 1280 bytes: page 6 without a collation table
    const char *charset2 = "";
    const uint8_t *default_table = nullptr;  // 1280 bytes: page 7 without a collation table
    bool encrypt_database = false;
    bool state_bit0 = false;
    bool table_encryption = false;
    uint32_t stamp = 0;     // 0: the current minute
    uint64_t identity = 0;  // 0: a random one
};

// What ReadCollationInfo fills, one per collation.
struct DatabaseCollationRecord {
    char name[51];
    char charset[51];
    char text408[51];
    char text536[51];
    char text280[129];
    char tailoring_text[193];
    uint32_t letters[4];
    uint8_t tailoring_value;
    uint8_t table[COLLATION_TABLE_SIZE];
};

// Writes pages 0-10 of a new main file (open for writing). False when a
// write failed or the encryption could not be set up (raised).
bool CreateDatabaseFile(const DatabaseCreation &creation, OSFile *file);
// Copies every page of source (the database encrypted as a whole with key)
// into destination without encryption. False (raised) on any failure.
bool CopyDecrypted(OSFile *source, const char *key, OSFile *destination);
// Copies every page of source (old key, or none) into destination under a
// new key and cipher.
bool CopyEncrypted(OSFile *source, const char *new_key, const char *algorithm, const char *old_key,
                   OSFile *destination);
// Reads the names from page 0 and pages 6 and 7 of the main file into the
// two records. False when a page could not be read in full (raised 476);
// a page whose letters are out of range is a fatal internal error.
bool ReadCollationInfo(OSFile *main_file, const HeaderSettings *settings, DatabaseCollationRecord *first,
                       DatabaseCollationRecord *second);
// A random nonzero identity (from the system's random source).
uint64_t hdr_new_identity();
