// A row's name on disk: the page (index within its dbspace) and the slot on
// that page. The page cache knows the page as dbspace << 28 | page index.
#pragma once

#include <stdint.h>

struct a_row_id {
    uint32_t page_index;  // only the low 28 bits are used
    uint16_t dbspace;
    uint16_t slot;  // 0xFFFF: no row
};

enum : uint32_t { ROW_PAGE_INDEX_MASK = 0x0FFFFFFFu };
enum : uint16_t { ROW_NO_SLOT = 0xFFFF };

inline uint32_t row_page_id(const a_row_id &rid) {
    return uint32_t(rid.dbspace) << 28 | (rid.page_index & ROW_PAGE_INDEX_MASK);
}
