// The row access object: what a consumer of one stored row is handed by the
// row operations. It owns the row's RowPtr and a copy of the null bitmap
// (inline up to 64 nullable columns, a heap piece above).
#pragma once

#include <stdint.h>

#include "engine/table/row_ptr.h"

struct a_row_access {
    a_row_access(TableDef *table, TablePages *pages, void *owner_, uint32_t nullable)
        : table_def(table), owner(owner_), row(table, pages), nullable_count(nullable) {}
    ~a_row_access();
    a_row_access(const a_row_access &) = delete;
    a_row_access &operator=(const a_row_access &) = delete;

    // Copies the bitmap at the data pointer (moving to the next segment when
    // at a segment end) and steps past it; mask 0x80.
    bool load_null_bits();
    // Whether the next nullable column has a value; advances the bit.
    bool next_present();

    TableDef *table_def;
    void *owner;
    uint8_t *null_bits = inline_bits;
    uint8_t mask = 0x80;
    RowPtr row;
    uint16_t user_a = 0, user_b = 0;
    uint32_t user_word = 0;
    uint32_t nullable_count;

private:
    uint8_t inline_bits[8] = {};
    uint32_t bit_index_ = 0;
};
