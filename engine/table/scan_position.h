// The scan position a table's layout makes for a table scan: the table it
// scans, the row it stands on (none before the first row) and the cursor
// position that holds the row lock on that row for the current connection.
//
// Rules: made by TableLayout::CreateScanPosition on the owner's heap (tag
// 36, the cursor position tag 602) and freed with table_scan_position_free,
// which lets a held row lock go first. One task uses a position at a time.
#pragma once

#include <stdint.h>

#include "engine/table/row_id.h"

class TableDef;
class CursorPos;

enum : uint16_t { HEAP_TAG_SCAN_POSITION = 36, HEAP_TAG_CURSOR_POS = 602 };

struct a_table_scan_position {
    TableDef *table;
    CursorPos *position;
    a_row_id row;  // the slot ROW_NO_SLOT: before the first row
};

// A zeroed position for def on the owner's heap, its cursor position owned
// by the current connection (none outside a request: no locks held).
a_table_scan_position *table_scan_position_create(TableDef *def, const void *owner_heap);
// Releases a held lock, then frees the cursor position and the record.
void table_scan_position_free(a_table_scan_position *p);
