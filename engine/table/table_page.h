// The table page (usage 4) and the row segment header: byte layout and the
// space bookkeeping every storage operation uses. Functions here work on a
// page image the caller holds latched (exclusively for the changing ones).
//
// Page: bytes 0-15 the page store's common header, 16 usage, 17 fullness
// class (bits 0-3) and extension-set bit (0x10), 18 free-slot hint, 20 data
// start, 22 slot count, 24 owning table id, 28 the slot array (offsets
// relative to byte 28, 0 = free), then the free gap, then the segments packed
// without holes from 28 + data start up to the 4-byte trailer.
// Invariants: 2 x slot count <= data start <= page size - 32; the last slot
// is never free between operations; no slot below the hint is free.
// Segment header: u16 stored length (header included), u8 flags, and with
// flag 0x04 the next segment's u32 page index and u16 slot.
#pragma once

#include <stdint.h>

enum : uint8_t { TPAGE_USAGE = 4, TPAGE_EXTENSION = 0x10, TPAGE_CLASS_MASK = 0x0F };
enum : uint32_t {
    TPAGE_HEADER = 28,
    TPAGE_OVERHEAD = 32,  // header plus trailer
    TPAGE_OFF_USAGE = 16,
    TPAGE_OFF_CLASS = 17,
    TPAGE_OFF_HINT = 18,
    TPAGE_OFF_DATA_START = 20,
    TPAGE_OFF_SLOT_COUNT = 22,
    TPAGE_OFF_TABLE_ID = 24,
};

// Segment flags.
enum : uint8_t {
    SEG_DELETED = 0x01,
    SEG_DEFERRED = 0x02,
    SEG_CONTINUED = 0x04,
    SEG_INDEX_REF = 0x08,
    SEG_LONG_VALUE = 0x10,
    SEG_UNCOUNTED = 0x20,
};
enum : uint32_t { SEG_HEADER = 3, SEG_HEADER_CONTINUED = 9, SEG_MIN_STORED = 9 };

struct a_segment_header {
    uint16_t length;  // stored length, header included
    uint8_t flags;
    uint32_t next_page;  // with SEG_CONTINUED only
    uint16_t next_slot;
};

uint16_t tpage_get16(const uint8_t *p);
void tpage_put16(uint8_t *p, uint16_t v);
uint32_t tpage_get32(const uint8_t *p);
void tpage_put32(uint8_t *p, uint32_t v);

inline uint16_t tpage_slot_count(const uint8_t *page) { return tpage_get16(page + TPAGE_OFF_SLOT_COUNT); }
inline uint16_t tpage_data_start(const uint8_t *page) { return tpage_get16(page + TPAGE_OFF_DATA_START); }
inline uint16_t tpage_slot_offset(const uint8_t *page, uint32_t slot) {
    return tpage_get16(page + TPAGE_HEADER + 2 * slot);
}

// Makes the image an empty table page of table_id; bytes 0-15 and the
// trailer are the page store's. clear zeroes the body up to the trailer.
void tpage_init(uint8_t *page, uint32_t page_size, uint32_t table_id, bool extension, bool encrypted, bool clear);

uint16_t tpage_free_space(const uint8_t *page);
int tpage_fullness_class(const uint8_t *page, uint32_t page_size);
int tpage_percent_used(const uint8_t *page, uint32_t page_size);
// Stores the class in byte 17 when it changed; answers whether it did (the
// caller records a changed class in the file's free map).
bool tpage_update_class(uint8_t *page, uint32_t page_size);
// The slot to use next (the slot count: a new slot at the end); advances
// the hint past occupied slots.
uint16_t tpage_next_free_slot(uint8_t *page);

// The stored size of a segment of n data bytes.
uint32_t segment_stored_size(uint32_t n, bool continued);

a_segment_header segment_read_header(const uint8_t *segment);
// Writes 3 bytes, or 9 with SEG_CONTINUED.
void segment_write_header(uint8_t *segment, const a_segment_header &h);
inline uint32_t segment_header_size(uint8_t flags) {
    return (flags & SEG_CONTINUED) ? SEG_HEADER_CONTINUED : SEG_HEADER;
}

// Places a segment of stored length h.length in slot s (the caller checked
// the room: F >= L + 2 for a new slot, F >= L otherwise); answers the
// segment's address. The continuation pointer is the caller's to write.
uint8_t *tpage_place_segment(uint8_t *page, uint32_t page_size, uint16_t slot, const a_segment_header &h);
// Moves the segment bytes between the data start and address by delta and
// fixes the data start and the offsets of the segments below address.
void tpage_shift_rows(uint8_t *page, uint32_t page_size, uint8_t *address, int delta);
// Removes the segment of slot s: the segments below it move up over it, the
// slot is freed, free slots at the end of the array go, the hint follows.
void tpage_remove_segment(uint8_t *page, uint32_t page_size, uint16_t slot);
