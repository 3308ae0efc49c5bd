// Allocation map pages: where they lie in a file, what their seven bitmaps
// mean, and the scan of one map page that allocation runs. A file's pages
// are described by map pages (usage code 2) at indexes 1, D + 1, 2D + 1, ...
// (D = pages per map page); page p >= 1 is bit (p - 1) mod D of its map page.
// Bitmap 0 is the free bit, 1-4 the fill level of a page in use (a
// thermometer code), 5 is cleared on free, 6 is the page mark. The helpers
// here work on a latched map page image and take no lock; DatabaseFile
// (database_file_alloc.cpp) fetches and latches the map pages.
#pragma once

#include <stdint.h>

#include "engine/store/db_page.h"

enum : uint32_t {
    MAP_DATA_START = 20,
    MAP_BITMAPS = 7,
    MAP_BIT_FREE = 0,
    MAP_BIT_FILL_FIRST = 1,  // bitmaps 1-4: fill level
    MAP_BIT_FILL_LAST = 4,
    MAP_BIT_FREED = 5,  // cleared when the page is freed
    MAP_BIT_MARK = 6,
    MAP_FIRST_ALLOCATABLE = 11,  // pages 0-10 are never handed out
    MAP_MAX_CANDIDATES = 64,
    MAP_MAX_RUN = 8,
    MAP_PAGE_FLAGS = 0x09,  // formatted and checksummed
};

// Internal errors of the allocation map (all fatal).
enum : uint32_t {
    MAP_ERR_FREE_BEYOND_COUNT = 201111,  // FreePage of a page past the file
    MAP_ERR_ALLOC_BEYOND_END = 201131,
    MAP_ERR_FREE_BEYOND_END = 201133,
    MAP_ERR_FREED_TWICE = 201135,
};

// Pages per map page for a page size: (page size - 24) rounded down to 32.
inline uint32_t map_pages_per_map(uint32_t page_size) { return (page_size - 24) & ~31u; }
// The map page index describing page index p (p >= 1), and p's bit there.
inline uint32_t map_page_of(uint32_t p, uint32_t d) { return (p - 1) / d * d + 1; }
inline uint32_t map_bit_of(uint32_t p, uint32_t d) { return (p - 1) % d; }
inline bool map_is_map_position(uint32_t p, uint32_t d) { return p >= 1 && (p - 1) % d == 0; }

// Bit b of bitmap j of a map page image.
inline bool map_test(const uint8_t *image, uint32_t d, uint32_t j, uint32_t b) {
    const uint32_t bit = j * d + b;
    return (image[MAP_DATA_START + bit / 8] >> (bit & 7)) & 1;
}
inline void map_set(uint8_t *image, uint32_t d, uint32_t j, uint32_t b, bool on) {
    const uint32_t bit = j * d + b;
    uint8_t &byte = image[MAP_DATA_START + bit / 8];
    const uint8_t mask = uint8_t(1u << (bit & 7));
    byte = on ? uint8_t(byte | mask) : uint8_t(byte & ~mask);
}

// Formats an image as an empty map page of page number pn: usage 2, body
// cleared (every page described as in use, level 4), flags 0x09, counter 0.
void map_format_page(uint8_t *image, uint32_t page_size, a_page_number pn);

// Fill level 0-4 of bit b: bits 1..level cleared, level+1..4 set.
void map_set_fill_level(uint8_t *image, uint32_t d, uint32_t b, uint32_t level);
// The level a valid page in use has (-1 when the four bits are not a
// thermometer code: a set bit follows a cleared one).
int map_fill_level(const uint8_t *image, uint32_t d, uint32_t b);
// The consistency rule of the map bits of one page: a free page has fill
// bits 1-4 cleared; a page in use has no set bit after a cleared one.
bool map_bits_consistent(const uint8_t *image, uint32_t d, uint32_t b);

// Marks bit b taken: free bit cleared, fill level 0. Marks it free: free bit
// set, bitmaps 1-5 cleared. The page mark (bitmap 6) is kept either way.
void map_take(uint8_t *image, uint32_t d, uint32_t b);
void map_give(uint8_t *image, uint32_t d, uint32_t b);

// The scan of one map page. The caller holds the map page latched and
// claims the answered pages (map_take) under the same latch.
struct MapScan {
    uint32_t position;        // in: first page index to look at; out: where the scan stopped
    uint32_t wanted;          // pages still wanted (> 0)
    uint32_t min_run;         // runs shorter than this are passed over once
    uint32_t max_candidates;  // at most MAP_MAX_CANDIDATES
    uint32_t skipped;         // in/out: first page of a passed-over short run, 0 = none
};
// Walks the map page `image` (describing indexes map_index .. map_index +
// d - 1) from scan->position up to `limit` (the published page count) and
// writes at most scan->wanted page indexes into result; answers their
// number. page_count is the file's page count: a free page at or beyond it
// is fatal internal error 201131.
uint32_t map_scan(const uint8_t *image, uint32_t d, uint32_t map_index, uint32_t limit, uint32_t page_count,
                  MapScan *scan, uint32_t *result);
