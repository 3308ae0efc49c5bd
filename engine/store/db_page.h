// What every database page has in common: the 32-bit page number (dbspace in
// bits 28-31, index in bits 0-27), the 20-byte common header, the usage codes
// with their fixed header lengths, the 4-byte trailer reserve, and the checks
// the file layer applies to page images (page number, table page, rollback
// page, modification counter). Page images are little-endian byte arrays; the
// accessors here never assume alignment. The checks report numbered fatal
// internal errors through err_assertion.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint32_t a_page_number;

enum : uint32_t {
    PAGE_INDEX_MASK = 0x0FFFFFFFu,
    PAGE_DBSPACE_SHIFT = 28,
    PAGE_HEADER_SIZE = 20,
    PAGE_TRAILER_SIZE = 4,
};

// Dbspace numbers with a fixed role.
enum : uint32_t {
    DBSPACE_MAIN = 0,
    DBSPACE_LAST_USER = 12,
    DBSPACE_LOG = 13,
    DBSPACE_REFUSED = 14,  // recognised by the header probe, never opened
    DBSPACE_TEMP = 15,
};

// Page flags (byte 6).
enum : uint8_t {
    PAGE_FLAG_FORMATTED = 0x01,
    PAGE_FLAG_TABLE_ENCRYPTED = 0x04,
    PAGE_FLAG_CHECKSUM = 0x08,
};

// Usage codes (byte 16).
enum : uint8_t {
    PAGE_USAGE_NEW = 1,
    PAGE_USAGE_ALLOC_MAP = 2,
    PAGE_USAGE_HEADER = 3,
    PAGE_USAGE_TABLE = 4,
    PAGE_USAGE_INDEX = 5,
    PAGE_USAGE_HEAP = 6,
    PAGE_USAGE_DIRECTORY = 7,
    PAGE_USAGE_HASH_INDEX = 8,
    PAGE_USAGE_RESERVED = 9,
    PAGE_USAGE_FACADE = 10,
    PAGE_USAGE_OTHER = 11,
    PAGE_USAGE_BITMAP = 12,
    PAGE_USAGE_BITMAP_CHAIN = 13,
    PAGE_USAGE_PAGE_LIST = 14,
    PAGE_USAGE_CHECKPOINT_INFO = 15,
    PAGE_USAGE_COLLATION = 16,
    PAGE_USAGE_TEMP_STRING = 17,
    PAGE_USAGE_TEXT = 18,
    PAGE_USAGE_BITMAP_SET = 19,
    PAGE_USAGE_RAW_STREAM = 20,
    PAGE_USAGE_CLEANABLE_STREAM = 21,
};

// Internal error numbers of the page checks.
enum : uint32_t {
    PAGE_ERR_NUMBER_MISMATCH = 201100,
    PAGE_ERR_HEADER_NUMBER_MISMATCH = 201114,
    PAGE_ERR_ROLLBACK_PAGE = 201118,
    PAGE_ERR_TABLE_COUNTS = 201417,
    PAGE_ERR_ROW_OFFSET = 201418,
    PAGE_ERR_MOD_COUNTER = 201502,
};

// Byte offsets of the common header fields.
enum : uint32_t {
    PAGE_OFF_INDEX = 0,
    PAGE_OFF_DBSPACE = 4,
    PAGE_OFF_FLAGS = 6,
    PAGE_OFF_MOD_COUNTER = 8,
    PAGE_OFF_USAGE = 16,
    PAGE_OFF_USAGE_FLAGS = 17,
    PAGE_OFF_USAGE_WORD = 18,
};

// Little-endian field access on unaligned page bytes.
uint16_t page_get16(const void *image, uint32_t offset);
uint32_t page_get32(const void *image, uint32_t offset);
uint64_t page_get64(const void *image, uint32_t offset);
void page_put16(void *image, uint32_t offset, uint16_t value);
void page_put32(void *image, uint32_t offset, uint32_t value);
void page_put64(void *image, uint32_t offset, uint64_t value);

inline a_page_number page_number_make(uint32_t dbspace, uint32_t index) {
    return (dbspace << PAGE_DBSPACE_SHIFT) | (index & PAGE_INDEX_MASK);
}
inline uint32_t page_number_index(a_page_number pn) { return pn & PAGE_INDEX_MASK; }
inline uint32_t page_number_dbspace(a_page_number pn) { return pn >> PAGE_DBSPACE_SHIFT; }

// The page number stored in an image: (16-bit dbspace at byte 4) << 28 | (32-bit index at byte 0).
a_page_number page_stored_number(const void *image);
// Stores a page number into the image's index and dbspace fields.
void page_set_number(void *image, a_page_number pn);

inline uint8_t page_usage(const void *image) { return static_cast<const uint8_t *>(image)[PAGE_OFF_USAGE]; }
inline uint8_t page_flags(const void *image) { return static_cast<const uint8_t *>(image)[PAGE_OFF_FLAGS]; }

// The fixed header length of a usage code (20 for codes without their own;
// the hash index page formats itself and answers 20 here).
uint32_t page_header_length(uint8_t usage);
// Usable bytes of a page kind: page size less its header and the trailer.
inline uint32_t page_usable_bytes(uint32_t page_size, uint8_t usage) {
    return page_size - page_header_length(usage) - PAGE_TRAILER_SIZE;
}

// Formats an image as a page of the given number and usage: header written,
// formatted flag set, counter 0, body from the header length up to the
// trailer cleared (when clear_body).
void page_format(void *image, uint32_t page_size, a_page_number pn, uint8_t usage, bool clear_body);

// The counter as used after decoding: a high word of all ones reads as 0.
uint64_t page_decoded_counter(uint64_t stored);
// Applies page_decoded_counter to the image's counter field.
void page_fix_counter_after_read(void *image);

// Stamps a changed page with the database counter. A page counter above the
// database counter is internal error 201502 (answers false, nothing stamped).
bool page_stamp_counter(void *image, uint64_t database_counter);

// Called by page_check_number when a mismatching image may be dumped; it
// writes the image (with the requested number) to the diagnostic dump.
typedef void (*page_dump_fn)(void *context, const void *image, uint32_t page_size, a_page_number requested);

// Page-number check after a read. On a mismatch with dump given, the image is
// dumped first and its number read again; a number that still differs is
// fatal internal error 201100 (201114 for a header page install). Answers
// whether the numbers match.
bool page_check_number(const void *image, uint32_t page_size, a_page_number requested, bool header_install,
                       page_dump_fn dump, void *dump_context);

// Table page check (usage 4 only; other pages pass). See the .cpp for the
// rules of check_rows and quiet.
bool page_check_table(const void *image, uint32_t page_size, bool check_rows, bool quiet);

// Rollback page check: usage 5, or usage 4 with the table number at byte 24
// equal to the logged one. Anything else is internal error 201118.
bool page_check_rollback(const void *image, uint32_t logged_table);
