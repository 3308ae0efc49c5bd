// The ISYSPHYSIDX row of a physical index (catalog table 4), located by
// table_id and phys_index_id, as the row body stores it: a one-byte null
// bitmap (bit 0x80 allocation_bitmap, 0x40 long_value_bitmap; 1 = has a
// value), then in column order
//   0 table_id          unsigned 32-bit
//   1 phys_index_id     unsigned 32-bit
//   2 root              unsigned 32-bit (page number, 0: no pages)
//   3 key_value_count   signed 32-bit
//   4 leaf_page_count   signed 32-bit
//   5 depth             signed 16-bit
//   6 max_key_distance  signed 32-bit
//   7 seq_transitions   signed 32-bit
//   8 rand_transitions  signed 32-bit
//   9 rand_distance     signed 32-bit
//  10 allocation_bitmap  variable (the page set's text form)
//  11 long_value_bitmap  variable (the same)
// fixed values little-endian, variable ones behind the row body's length
// header. A NULL page set reads as an empty set. Page sets held outside
// the row (a long-value reference) are not read here.
#pragma once

#include <stdint.h>

#include <vector>

class a_physical_index;

enum : uint32_t {
    PHYSIDX_TABLE_ID = 4,
    PHYSIDX_FIXED_BYTES = 1 + 4 + 4 + 4 + 4 + 4 + 2 + 4 + 4 + 4 + 4,
};

struct a_physidx_row {
    uint32_t table_id = 0;
    uint32_t phys_index_id = 0;
    uint32_t root = 0;
    int32_t key_value_count = -1;
    int32_t leaf_page_count = -1;
    int16_t depth = -1;
    int32_t max_key_distance = -1;
    int32_t seq_transitions = 0;
    int32_t rand_transitions = 0;
    int32_t rand_distance = 0;
    bool has_allocation_bitmap = false;
    std::vector<uint8_t> allocation_bitmap;
    bool has_long_value_bitmap = false;
    std::vector<uint8_t> long_value_bitmap;
};

// Appends the row body to out; false (out unchanged) when a page set is
// too long to be held in the row.
bool physidx_row_encode(const a_physidx_row &row, std::vector<uint8_t> *out);
// Reads a row body of exactly length bytes; false (row unchanged) when the
// bytes are not such a row: short, a length header running past the end,
// a value held outside the row, unused null bits, or bytes left over.
bool physidx_row_decode(const uint8_t *bytes, uint32_t length, a_physidx_row *row);

// The longest text form of a page set a row takes (stored out of the row
// when it does not fit in it; physidx_row_encode keeps rows in-row only).
enum : uint32_t { PHYSIDX_MAX_PAGE_SET_TEXT = 0xFFFF };

// The row of the index's current state with the text forms of its page
// sets (a missing set is NULL); false when a set is longer than
// PHYSIDX_MAX_PAGE_SET_TEXT.
// And the state a row gives: the page sets the index holds are filled
// from the row (NULL: left empty), then the current copy and root, which
// are copied to the saved copy. A row of another index, or a page set that
// does not read, is refused.
bool physidx_row_from_state(const a_physical_index &px, a_physidx_row *row);
bool physidx_row_to_state(const a_physidx_row &row, a_physical_index *px);
