// Table page bookkeeping: free space, fullness class, slot hint, placing,
// shifting and removing packed segments. Multi-byte fields are little-endian.
#include "engine/table/table_page.h"

#include <string.h>

// Keeps the slot array, data area and counters of one page image consistent, in place. An insert
// takes a slot number from tpage_next_free_slot and hands it to tpage_place_segment, which puts
// the segment just below the packed data. tpage_remove_segment frees the slot and lets
// tpage_shift_rows close the hole. Placing, shifting and removing each refresh the class in byte
// 17, which must follow the free space.
uint16_t tpage_get16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
void tpage_put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
uint32_t tpage_get32(const uint8_t *p) { return uint32_t(tpage_get16(p)) | uint32_t(tpage_get16(p + 2)) << 16; }
void tpage_put32(uint8_t *p, uint32_t v) {
    tpage_put16(p, uint16_t(v));
    tpage_put16(p + 2, uint16_t(v >> 16));
}

void tpage_init(uint8_t *page, uint32_t page_size, uint32_t table_id, bool extension, bool encrypted, bool clear) {
    if (clear) memset(page + TPAGE_HEADER, 0, page_size - TPAGE_OVERHEAD);
    page[TPAGE_OFF_USAGE] = TPAGE_USAGE;
    // Bits 5-7 survive; the old extension bit and the class go, leaving class 0, which is right
    // for a page without slots.
    page[TPAGE_OFF_CLASS] = uint8_t((page[TPAGE_OFF_CLASS] & 0xE0) | (extension ? TPAGE_EXTENSION : 0));
    tpage_put16(page + TPAGE_OFF_HINT, 0);
    tpage_put16(page + TPAGE_OFF_DATA_START, uint16_t(page_size - TPAGE_OVERHEAD));
    tpage_put16(page + TPAGE_OFF_SLOT_COUNT, 0);
    tpage_put32(page + TPAGE_OFF_TABLE_ID, table_id);
    if (encrypted) page[6] |= 0x04;
}

// Freed slots inside the array still cost their two bytes here.
uint16_t tpage_free_space(const uint8_t *page) { return uint16_t(tpage_data_start(page) - 2 * tpage_slot_count(page)); }

// With 4096-byte pages u is 4064: free space from 2032 up gives class 1, 813 to 2031 class 2, 204
// to 812 class 3, and less than 204 class 4.
int tpage_fullness_class(const uint8_t *page, uint32_t page_size) {
    uint32_t u = page_size - TPAGE_OVERHEAD, f = tpage_free_space(page);
    if (tpage_slot_count(page) == 0 || f >= u) return 0;
    if (2 * f >= u) return 1;
    if (5 * f >= u) return 2;
    if (20 * f < u) return 4;
    return 3;
}

int tpage_percent_used(const uint8_t *page, uint32_t page_size) {
    uint32_t u = page_size - TPAGE_OVERHEAD;
    return int((u - tpage_free_space(page)) * 100 / u);
}

bool tpage_update_class(uint8_t *page, uint32_t page_size) {
    uint8_t c = uint8_t(tpage_fullness_class(page, page_size));
    if ((page[TPAGE_OFF_CLASS] & TPAGE_CLASS_MASK) == c) return false;
    page[TPAGE_OFF_CLASS] = uint8_t((page[TPAGE_OFF_CLASS] & ~TPAGE_CLASS_MASK) | c);
    return true;
}

uint16_t tpage_next_free_slot(uint8_t *page) {
    uint16_t h = tpage_get16(page + TPAGE_OFF_HINT), count = tpage_slot_count(page);
    // The hint moves on before the returned slot is filled, so the caller must use that slot. With
    // slots used, free, used, free and hint 1, the answer is 1 and the hint becomes 3. A hint
    // equal to the count stays put until tpage_place_segment adds the slot.
    if (h != count) {
        uint16_t next = uint16_t(h + 1);
        while (next < count && tpage_slot_offset(page, next) != 0) next++;
        tpage_put16(page + TPAGE_OFF_HINT, next);
    }
    return h;
}

uint32_t segment_stored_size(uint32_t n, bool continued) {
    if (continued) return n + SEG_HEADER_CONTINUED;
    // Up to 6 data bytes are stored as 9, the size of a continued header; 7 bytes take 10.
    return n <= SEG_MIN_STORED - SEG_HEADER ? SEG_MIN_STORED : n + SEG_HEADER;
}

a_segment_header segment_read_header(const uint8_t *segment) {
    a_segment_header h{tpage_get16(segment), segment[2], 0, 0xFFFF};
    if (h.flags & SEG_CONTINUED) {
        h.next_page = tpage_get32(segment + 3);
        h.next_slot = tpage_get16(segment + 7);
    }
    return h;
}

void segment_write_header(uint8_t *segment, const a_segment_header &h) {
    tpage_put16(segment, h.length);
    segment[2] = h.flags;
    if (h.flags & SEG_CONTINUED) {
        // The top four bits of the page index are dropped on writing; reading does not mask them.
        tpage_put32(segment + 3, h.next_page & 0x0FFFFFFFu);
        tpage_put16(segment + 7, h.next_slot);
    }
}

uint8_t *tpage_place_segment(uint8_t *page, uint32_t page_size, uint16_t slot, const a_segment_header &h) {
    uint16_t count = tpage_slot_count(page);
    if (slot == count) {
        tpage_put16(page + TPAGE_OFF_SLOT_COUNT, uint16_t(count + 1));
        // Without this the hint would stay on the slot just filled.
        if (tpage_get16(page + TPAGE_OFF_HINT) == slot) tpage_put16(page + TPAGE_OFF_HINT, uint16_t(count + 1));
    }
    uint16_t start = uint16_t(tpage_data_start(page) - h.length);
    tpage_put16(page + TPAGE_OFF_DATA_START, start);
    tpage_put16(page + TPAGE_HEADER + 2 * slot, start);
    uint8_t *segment = page + TPAGE_HEADER + start;
    tpage_put16(segment, h.length);
    segment[2] = h.flags;
    tpage_update_class(page, page_size);
    return segment;
}

void tpage_shift_rows(uint8_t *page, uint32_t page_size, uint8_t *address, int delta) {
    uint16_t start = tpage_data_start(page);
    uint8_t *s = page + TPAGE_HEADER + start;
    // Source and target may overlap, hence memmove. Removing 20 bytes at offset 4030 with data
    // start 4000 moves offsets 4000-4029 to 4020-4049 and sets the data start to 4020.
    if (address != s) memmove(s + delta, s, size_t(address - s));
    tpage_put16(page + TPAGE_OFF_DATA_START, uint16_t(start + delta));
    uint32_t below = uint32_t(address - page - TPAGE_HEADER);
    for (uint16_t i = 0, n = tpage_slot_count(page); i < n; i++) {
        uint16_t off = tpage_slot_offset(page, i);
        if (off != 0 && off < below) tpage_put16(page + TPAGE_HEADER + 2 * i, uint16_t(off + delta));
    }
    tpage_update_class(page, page_size);
}

void tpage_remove_segment(uint8_t *page, uint32_t page_size, uint16_t slot) {
    uint8_t *segment = page + TPAGE_HEADER + tpage_slot_offset(page, slot);
    // The length must be read first, because the shift can overwrite this header.
    uint16_t length = tpage_get16(segment);
    tpage_put16(page + TPAGE_HEADER + 2 * slot, 0);
    tpage_shift_rows(page, page_size, segment, length);
    uint16_t count = tpage_slot_count(page);
    while (count > 0 && tpage_slot_offset(page, count - 1) == 0) count--;
    tpage_put16(page + TPAGE_OFF_SLOT_COUNT, count);
    uint16_t hint = tpage_get16(page + TPAGE_OFF_HINT);
    // The hint drops to the freed slot, then is capped by the shortened count, so it never points
    // past the array.
    if (slot < hint) hint = slot;
    if (hint > count) hint = count;
    tpage_put16(page + TPAGE_OFF_HINT, hint);
    // Dropping slots at the end freed more space after the shift computed the class.
    tpage_update_class(page, page_size);
}
