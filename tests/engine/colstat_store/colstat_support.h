// What the tests of stored histograms share: the ISYSCOLSTAT row of a
// column found by its keys, and the bytes of a long binary column.
#pragma once

#include <string>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"

namespace colstat_test {

// A cursor on the row of (table_id, column_id), or none.
inline a_catalog_cursor *find_row(uint32_t table_id, uint32_t column_id) {
    a_catalog_cursor *c = catcur_open(CATID_ISYSCOLSTAT);
    if (c == nullptr) return nullptr;
    catcur_set_key(c, SYSCOLSTAT_TABLE_ID, table_id);
    catcur_set_key(c, SYSCOLSTAT_COLUMN_ID, column_id);
    if (catcur_fetch_next(c) == 1) return c;
    catcur_free(c);
    return nullptr;
}

inline std::string bytes_of(a_catalog_cursor *c, uint32_t n) {
    uint32_t length = 0;
    const uint8_t *b = catcur_get_bytes(c, n, &length);
    return b ? std::string(reinterpret_cast<const char *>(b), length) : std::string();
}

}  // namespace colstat_test
