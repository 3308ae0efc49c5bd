// The file header: the first 700 bytes of page 0 of every database file
// (main file, further dbspaces, transaction log). The record below is the
// stored layout byte for byte (little-endian, packed; the static_asserts pin
// every offset), so a page image can be viewed through it on this
// little-endian target. Fields the page store does not interpret are kept as
// opaque bytes and must be preserved when a header is rewritten.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum : uint32_t {
    HDR_SIZE = 700,
    HDR_SIGNATURE = 0xDA7ABA5Eu,           // a finished file
    HDR_SIGNATURE_CREATING = 0xDA7ABD55u,  // while the file is being created
    HDR_UNFINISHED_PAGE_WORD = 0xE0000000u,
    HDR_FORMAT_VERSION = 201,  // written; 200 and 201 are read
    HDR_FIXED_WORD = 0x03040100u,
};

// State flags (byte 154).
enum : uint32_t {
    HDR_STATE_TEXTS_ON_PAGE = 0x40,
    HDR_STATE_PAGE_COUNT_VALID = 0x80,
    HDR_STATE_BACKUP_MARK = 0x100,
    // The database option that its transaction log is kept: the header
    // texts (the log and mirror log file names) may not be set to empty.
    // The database header holds it, and the transaction log keeps the same
    // bit equal in both log files' headers.
    HDR_STATE_LOG_NAME_KEPT = 0x200,
    HDR_STATE_CAPABILITIES = 0x400,
    HDR_STATE_BACKUP_COPY = 0x800,
};

// Capability word 1 bits.
enum : uint32_t { HDR_CAP1_CHECKSUMS = 0x2, HDR_CAP1_REQUIRED = 0x10000 };

// Encryption kinds (byte 238).
enum : uint8_t { HDR_ENCRYPT_NONE = 0, HDR_ENCRYPT_DATABASE = 1, HDR_ENCRYPT_TABLES = 2 };

struct __attribute__((packed)) DbFileHeader {
    uint8_t page_header[20];       // common page header: index 0, usage 3
    uint32_t signature;            // 20
    uint16_t format_version;       // 24
    uint16_t page_size_exponent;   // 26: page size = 1 << value
    uint32_t checkpoint_pages;     // 28: page count at the last checkpoint
    uint8_t opaque_32[6];          // 32
    uint32_t log_offset_low;       // 38: log file only
    uint32_t stamp;                // 42: bit 0 = whole database encrypted
    uint8_t first_text[40];        // 46: or the text page index (state 0x40)
    uint8_t dbspace_open[16];      // 86: byte d = 1 while dbspace d is open for writing
    uint32_t cleanable_set_page;   // 102
    uint8_t opaque_106[40];        // 106
    uint32_t catalog_index_root;   // 146: root page index of the catalog's built-in index (0: none yet)
    uint32_t checkpoint_minute;    // 150: minutes since 1600-03-01
    uint32_t state;                // 154
    uint8_t opaque_158[6];         // 158
    uint32_t fixed_word;           // 164: HDR_FIXED_WORD
    uint32_t facade_word;          // 168
    uint32_t setting_a;            // 172
    uint32_t setting_b;            // 176
    uint16_t setting_c;            // 180
    uint8_t padding_182[2];        // 182
    uint64_t log_offset;           // 184
    uint64_t setting_d;            // 192
    uint32_t page_count;           // 200: valid with state 0x80
    uint64_t setting_e;            // 204
    uint64_t setting_f;            // 212
    uint32_t capabilities[4];      // 220: valid with state 0x400
    uint8_t encryption_algorithm;  // 236: 1 = "simple"
    uint8_t opaque_237;            // 237
    uint8_t encryption_kind;       // 238
    uint8_t crypto_provider;       // 239: id << 4 | version
    uint8_t opaque_240[72];        // 240
    uint8_t key_check[16];         // 312: verification text under the key
    uint64_t identity;             // 328: random identity of the database (0: none recorded)
    uint64_t setting_g;            // 336
    uint64_t setting_h;            // 344
    uint64_t setting_i;            // 352
    uint8_t opaque_360[4];         // 360
    char collation[48];            // 364
    char charset[48];              // 412
    char collation2[48];           // 460
    char charset2[48];             // 508
    uint8_t marker_front[8];       // 556
    uint8_t facade_text[128];      // 564
    uint8_t marker_back[8];        // 692
};

static_assert(sizeof(DbFileHeader) == HDR_SIZE, "the file header is 700 bytes");
static_assert(offsetof(DbFileHeader, signature) == 20);
static_assert(offsetof(DbFileHeader, format_version) == 24);
static_assert(offsetof(DbFileHeader, page_size_exponent) == 26);
static_assert(offsetof(DbFileHeader, checkpoint_pages) == 28);
static_assert(offsetof(DbFileHeader, log_offset_low) == 38);
static_assert(offsetof(DbFileHeader, stamp) == 42);
static_assert(offsetof(DbFileHeader, first_text) == 46);
static_assert(offsetof(DbFileHeader, dbspace_open) == 86);
static_assert(offsetof(DbFileHeader, cleanable_set_page) == 102);
static_assert(offsetof(DbFileHeader, catalog_index_root) == 146);
static_assert(offsetof(DbFileHeader, checkpoint_minute) == 150);
static_assert(offsetof(DbFileHeader, state) == 154);
static_assert(offsetof(DbFileHeader, fixed_word) == 164);
static_assert(offsetof(DbFileHeader, facade_word) == 168);
static_assert(offsetof(DbFileHeader, setting_a) == 172);
static_assert(offsetof(DbFileHeader, setting_b) == 176);
static_assert(offsetof(DbFileHeader, setting_c) == 180);
static_assert(offsetof(DbFileHeader, log_offset) == 184);
static_assert(offsetof(DbFileHeader, setting_d) == 192);
static_assert(offsetof(DbFileHeader, page_count) == 200);
static_assert(offsetof(DbFileHeader, setting_e) == 204);
static_assert(offsetof(DbFileHeader, setting_f) == 212);
static_assert(offsetof(DbFileHeader, capabilities) == 220);
static_assert(offsetof(DbFileHeader, encryption_algorithm) == 236);
static_assert(offsetof(DbFileHeader, encryption_kind) == 238);
static_assert(offsetof(DbFileHeader, crypto_provider) == 239);
static_assert(offsetof(DbFileHeader, key_check) == 312);
static_assert(offsetof(DbFileHeader, identity) == 328);
static_assert(offsetof(DbFileHeader, setting_g) == 336);
static_assert(offsetof(DbFileHeader, setting_h) == 344);
static_assert(offsetof(DbFileHeader, setting_i) == 352);
static_assert(offsetof(DbFileHeader, collation) == 364);
static_assert(offsetof(DbFileHeader, charset) == 412);
static_assert(offsetof(DbFileHeader, collation2) == 460);
static_assert(offsetof(DbFileHeader, charset2) == 508);
static_assert(offsetof(DbFileHeader, marker_front) == 556);
static_assert(offsetof(DbFileHeader, facade_text) == 564);
static_assert(offsetof(DbFileHeader, marker_back) == 692);

// The two markers: DA 7A BA 5E 00 45 4D 3D at 556 and the reverse at 692.
extern const uint8_t kHdrMarkerFront[8];
extern const uint8_t kHdrMarkerBack[8];

// Fills [start, end) of buffer with the fill text repeated from its first byte.
void hdr_fill_pattern(uint8_t *buffer, uint32_t start, uint32_t end);

// Probe of the start of a file before a database is started on it. Answers
// false when the bytes are no database file header (neither signature and
// the first word is not the unfinished-page word) and also when fewer than
// the 700 header bytes are given: a short file is the caller's error, not a
// reason to stop the server. Otherwise stores the page-size exponent, state
// flag 0x100 (0/1), the format class when asked (3 with capability bit
// 0x10000, else 2 with word 0 bit 31, else word 0 bit 6), copies the
// capability block when state 0x400 is set and a copy is asked for, and
// answers true exactly when flag 0x100 is clear.
// Page sizes are 2048 << 0..4 bytes: exponents 11 to 15.
enum : uint32_t { HDR_MIN_PAGE_EXPONENT = 11, HDR_MAX_PAGE_EXPONENT = 15 };
inline bool hdr_page_exponent_valid(uint32_t exponent) {
    return exponent >= HDR_MIN_PAGE_EXPONENT && exponent <= HDR_MAX_PAGE_EXPONENT;
}

bool hdr_probe(const void *buffer, uint32_t length, uint32_t *page_size_exponent, uint32_t *backup_mark,
               uint32_t *format_class, uint8_t *capability_copy);
