// Transaction log pages and positions. The log is file number 13 of its
// database; a page of index i has the identifier 0xD0000000 | i, and adding
// 0x30000000 to an identifier (32-bit wrap) gives the index back. Page 0 of
// each log file is its header page; log bytes start on page 1, at offset 20
// of every page, and run on from page to page with no framing at page level.
//
// Log page (usage 9), cache form: page index u32 @0, file number u16 @4,
// page flags u16 @6 (0x04 encrypted-table data, 0x08 CRC trailer), counter
// u64 @8, usage u8 @16, store flags u8 @17, used length u16 @18 (20 in an
// empty page), log bytes from 20 up to page size - reserved tail. On disk
// the page store's encoding applies (engine/store/page_encoding.h).
//
// A log position is a 64-bit byte count that continues across log files:
// start offset of the file + (page index << log2 page size) + offset.
#pragma once
#include <stdint.h>
#include <string.h>

enum : uint32_t {
    LOG_FILE_NUMBER = 13,
    LOG_PAGE_USAGE = 9,
    LOG_HEADER_USAGE = 3,
    LOG_PAGE_HEADER_SIZE = 20,
    LOG_OFF_USED = 18,
    LOG_ID_SHIFT = 0x30000000u,
};

inline uint32_t log_page_id(uint32_t index) { return index - LOG_ID_SHIFT; }
inline uint32_t log_page_index(uint32_t id) { return id + LOG_ID_SHIFT; }

// A place in the log (page identifier, offset) as one number that grows
// with the place: the page's index above the offset.
inline uint64_t log_place_mark(uint32_t page_id, uint16_t offset) {
    return uint64_t(log_page_index(page_id)) << 16 | offset;
}
inline uint16_t log_get16(const uint8_t *p, uint32_t at) { return uint16_t(p[at] | p[at + 1] << 8); }
inline void log_put16(uint8_t *p, uint32_t at, uint16_t v) {
    p[at] = uint8_t(v);
    p[at + 1] = uint8_t(v >> 8);
}
inline uint32_t log_get32(const uint8_t *p, uint32_t at) {
    return uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 | uint32_t(p[at + 3]) << 24;
}
inline void log_put32(uint8_t *p, uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = uint8_t(v >> (8 * i));
}

// The page identifier a page says it has ((u16 @4) << 28 | (u32 @0)).
inline uint32_t log_stored_id(const uint8_t *page) { return uint32_t(log_get16(page, 4)) << 28 | log_get32(page, 0); }
inline uint16_t log_page_used(const uint8_t *page) { return log_get16(page, LOG_OFF_USED); }

// A fresh empty log page image of the given identifier.
inline void log_page_format(uint8_t *page, uint32_t page_size, uint32_t id) {
    memset(page, 0, page_size);
    log_put32(page, 0, id & 0x0FFFFFFFu);
    log_put16(page, 4, uint16_t(id >> 28));
    page[16] = LOG_PAGE_USAGE;
    log_put16(page, LOG_OFF_USED, LOG_PAGE_HEADER_SIZE);
}

// The position of (page index, offset) in a file starting at start. A full
// page (offset at the usable end) stands for offset 20 of the next page,
// where the next byte goes.
inline uint64_t log_position(uint64_t start, uint32_t index, uint32_t offset, uint32_t shift, uint32_t usable_end) {
    if (offset == usable_end) return start + (uint64_t(index + 1) << shift) + LOG_PAGE_HEADER_SIZE;
    return start + (uint64_t(index) << shift) + offset;
}
