// The load and save of a physical index's state through its ISYSPHYSIDX
// row (catalog table 4), located by table_id and phys_index_id.
//
// Load: the state is made again (Reopen), then the row's statistics, root
// and page sets fill the current copy, which is copied to the saved copy.
// Save, mode 0: when the state changed, the current copy becomes the saved
// one and the row is written (inserted when the index has none yet); any
// other mode only latches the row's page and marks it changed, so the next
// checkpoint keeps the page as it is. Temporary tables keep no row.
//
// The caller passes the definition of catalog table 4 it holds (the
// catalog opens it); the row is read and written through a catalog cursor.
#pragma once

#include <stdint.h>

class TableDef;
class a_physical_index;

enum : int {
    PHYSIDX_ST_OK = 715,
    PHYSIDX_ST_NO_ROW = 716,   // the index has no row (nothing loaded)
    PHYSIDX_ST_BAD_ROW = 534,  // the row does not read as an index's state
};
enum : int { PHYSIDX_SAVE_WRITE = 0, PHYSIDX_SAVE_MARK = 1 };

// Whether the table keeps its indexes' state in the catalog.
bool physidx_keeps_state(const TableDef *table);
int physidx_load_state(a_physical_index *px, TableDef *table, int32_t phys_index_id, TableDef *physidx);
int physidx_save_state(a_physical_index *px, int mode, TableDef *physidx);
