// Page numbers, the common page header, header lengths per usage code and
// the page checks of the file layer. The checks report through the fatal
// assertion path, which does not come back in a running server; the answers
// after a report are for the paths where it does (a fatal exit in progress).
#include "engine/store/db_page.h"

#include <string.h>

#include "utils/messages/err_assertion.h"

uint16_t page_get16(const void *image, uint32_t offset) {
    const uint8_t *p = static_cast<const uint8_t *>(image) + offset;
    return uint16_t(p[0] | (p[1] << 8));
}

uint32_t page_get32(const void *image, uint32_t offset) {
    const uint8_t *p = static_cast<const uint8_t *>(image) + offset;
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint64_t page_get64(const void *image, uint32_t offset) {
    return uint64_t(page_get32(image, offset)) | (uint64_t(page_get32(image, offset + 4)) << 32);
}

void page_put16(void *image, uint32_t offset, uint16_t value) {
    uint8_t *p = static_cast<uint8_t *>(image) + offset;
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
}

void page_put32(void *image, uint32_t offset, uint32_t value) {
    uint8_t *p = static_cast<uint8_t *>(image) + offset;
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(value >> (8 * i));
}

void page_put64(void *image, uint32_t offset, uint64_t value) {
    page_put32(image, offset, uint32_t(value));
    page_put32(image, offset + 4, uint32_t(value >> 32));
}

a_page_number page_stored_number(const void *image) {
    return (uint32_t(page_get16(image, PAGE_OFF_DBSPACE)) << PAGE_DBSPACE_SHIFT) | page_get32(image, PAGE_OFF_INDEX);
}

void page_set_number(void *image, a_page_number pn) {
    page_put32(image, PAGE_OFF_INDEX, page_number_index(pn));
    page_put16(image, PAGE_OFF_DBSPACE, uint16_t(page_number_dbspace(pn)));
}

uint32_t page_header_length(uint8_t usage) {
    switch (usage) {
    case PAGE_USAGE_ALLOC_MAP:
    case PAGE_USAGE_FACADE:
    case PAGE_USAGE_TEMP_STRING:
    case PAGE_USAGE_RAW_STREAM:
    case PAGE_USAGE_CLEANABLE_STREAM:
        return 24;
    case PAGE_USAGE_HEADER:
        return 700;
    case PAGE_USAGE_TABLE:
    case PAGE_USAGE_OTHER:
    case PAGE_USAGE_PAGE_LIST:
        return 28;
    case PAGE_USAGE_INDEX:
        return 48;
    case PAGE_USAGE_HEAP:
        return 248;
    case PAGE_USAGE_DIRECTORY:
        return 36;
    case PAGE_USAGE_BITMAP:
    case PAGE_USAGE_BITMAP_CHAIN:
    case PAGE_USAGE_BITMAP_SET:
        return 32;
    case PAGE_USAGE_CHECKPOINT_INFO:
        return 72;
    case PAGE_USAGE_COLLATION:
        return 1944;
    case PAGE_USAGE_TEXT:
        return 21;
    default:
        return 20;
    }
}

void page_format(void *image, uint32_t page_size, a_page_number pn, uint8_t usage, bool clear_body) {
    uint8_t *p = static_cast<uint8_t *>(image);
    memset(p, 0, PAGE_HEADER_SIZE);
    page_set_number(p, pn);
    p[PAGE_OFF_FLAGS] = PAGE_FLAG_FORMATTED;
    p[PAGE_OFF_USAGE] = usage;
    if (clear_body) {
        uint32_t from = page_header_length(usage);
        uint32_t to = page_size - PAGE_TRAILER_SIZE;
        if (from < to) memset(p + from, 0, to - from);
    }
}

uint64_t page_decoded_counter(uint64_t stored) {
    if ((stored >> 32) == 0xFFFFFFFFu) return stored & 0xFFFFFFFFu;
    return stored;
}

void page_fix_counter_after_read(void *image) {
    page_put64(image, PAGE_OFF_MOD_COUNTER, page_decoded_counter(page_get64(image, PAGE_OFF_MOD_COUNTER)));
}

bool page_stamp_counter(void *image, uint64_t database_counter) {
    uint64_t current = page_get64(image, PAGE_OFF_MOD_COUNTER);
    if (current > database_counter) {
        err_assertion(1, PAGE_ERR_MOD_COUNTER, "Inconsistent page modification counter value");
        return false;
    }
    page_put64(image, PAGE_OFF_MOD_COUNTER, database_counter);
    return true;
}

bool page_check_number(const void *image, uint32_t page_size, a_page_number requested, bool header_install,
                       page_dump_fn dump, void *dump_context) {
    if (page_stored_number(image) == requested) return true;
    if (dump != nullptr) {
        dump(dump_context, image, page_size, requested);
        // Read again: another task may have installed the right image while
        // the dump was written.
        if (page_stored_number(image) == requested) return true;
    }
    err_assertion(1, header_install ? PAGE_ERR_HEADER_NUMBER_MISMATCH : PAGE_ERR_NUMBER_MISMATCH,
                  "Page number on page does not match page requested");
    return false;
}

// Header test: the free-space offset (byte 20) at most page size - 32 and the
// row count (byte 22) at most half of it, as 16-bit values. A failing header
// is always reported unless both check_rows and quiet are set; then the rows
// are still checked. Each row offset (from byte 28) must leave 20 bytes
// before the page end; a bad one is reported unless quiet.
bool page_check_table(const void *image, uint32_t page_size, bool check_rows, bool quiet) {
    if (page_usage(image) != PAGE_USAGE_TABLE) return true;
    uint16_t free_offset = page_get16(image, 20);
    uint16_t rows = page_get16(image, 22);
    bool ok = true;
    if (free_offset > uint16_t(page_size - 32) || rows > free_offset / 2) {
        if (!(check_rows && quiet)) {
            err_assertion(1, PAGE_ERR_TABLE_COUNTS, "Invalid count or free space offset detected on a table page");
            return false;
        }
        ok = false;
    }
    if (check_rows) {
        // The row array cannot run past the page whatever the count says.
        uint32_t max_rows = (page_size - 28) / 2;
        uint32_t n = rows < max_rows ? rows : max_rows;
        for (uint32_t r = 0; r < n; ++r) {
            uint32_t offset = page_get16(image, 28 + 2 * r);
            if (offset + 20 >= page_size) {
                if (!quiet)
                    err_assertion(1, PAGE_ERR_ROW_OFFSET, "Row (0x%x:0x%x) has an invalid offset",
                                  unsigned(page_get32(image, PAGE_OFF_INDEX)), unsigned(r));
                return false;
            }
        }
    }
    return ok;
}

bool page_check_rollback(const void *image, uint32_t logged_table) {
    uint8_t usage = page_usage(image);
    uint32_t tid = page_get32(image, 24);
    if (usage == PAGE_USAGE_INDEX || (usage == PAGE_USAGE_TABLE && tid == logged_table)) return true;
    err_assertion(1, PAGE_ERR_ROLLBACK_PAGE, "Invalid rollback page (usage = %d, tid = %d, tid_logged = %d)",
                  int(usage), int(tid), int(logged_table));
    return false;
}
