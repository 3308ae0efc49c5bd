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

// The key of a direct fetch by record id, taken from a 64-bit record-id
// value V: page bits 16 to 43, dbspace bits 48 to 51, row bits 0 to 15. A
// value names a row only when V < 2^52 and bits 48 to 51 repeat bits 44 to
// 47; rowid_key_from_value answers false (the key untouched) otherwise.
struct a_rowid_key {
    uint32_t page;
    uint16_t dbspace;
    uint16_t row;
};

inline bool rowid_key_from_value(uint64_t v, a_rowid_key *key) {
    if (v >= (uint64_t(1) << 52) || ((v >> 48) & 0xF) != ((v >> 44) & 0xF)) return false;
    key->page = uint32_t(v >> 16) & ROW_PAGE_INDEX_MASK;
    key->dbspace = uint16_t((v >> 48) & 0xF);
    key->row = uint16_t(v & 0xFFFF);
    return true;
}
