// The table definition: the fields the column definitions and the row code
// need so far (identity, dbspace, the column list with its counts, the flag
// bytes the columns set, the light lock). The definition's lifecycle
// (making, opening, publishing, pinning, closing) is not built yet.
#pragma once

#include <stdint.h>

#include "engine/catalog/column_def.h"
#include "utils/tasking/light_lock.h"

class Database;

// Table flag bits set by column definitions.
enum : uint8_t {
    TAB_A_LOB_INDEX = 0x80,          // flag A bit 7
    TAB_B_AUTOINCREMENT = 0x01,      // flag B bit 0
    TAB_B_TIMESTAMP_DEFAULT = 0x40,  // flag B bit 6
    TAB_B_GENERATED_ID = 0x80,       // flag B bit 7
    TAB_C_LAST_USER = 0x04,          // flag C bit 2
    TAB_C_HAS_DEFAULTS = 0x20,       // flag C bit 5
    TAB_D_STATS_CHANGED = 0x40,      // flag D bit 6
};

// Called after the lock is released when a global autoincrement column
// hands out a value within the last hundredth of its partition (the
// "GlobalAutoincrement" system event, with "TableName" and
// "RemainingValues"). Unset: nothing is fired.
using a_global_autoincrement_hook = void (*)(Database *db, uint32_t table_id, uint32_t remaining);
void cat_set_global_autoincrement_hook(a_global_autoincrement_hook hook);

class TableDef {
public:
    TableDef(Database *db, uint32_t id) : database(db), table_id(id) {}
    ~TableDef();
    TableDef(const TableDef &) = delete;
    TableDef &operator=(const TableDef &) = delete;

    // Inserts the column by ascending column id; false (nothing changed)
    // for a duplicate name while names are checked, or a duplicate id.
    bool AddColumn(a_column_def *column);
    // Numbers the columns 0, 1, 2, ... in list order.
    void NumberColumns();

    // The first of count new values of an autoincrement or global
    // autoincrement column; 0 when the column's domain or partition has no
    // room for them (the value is then unchanged).
    int64_t NextAutoincrement(a_column_def *column, uint32_t count);
    // Stores value into every autoincrement column.
    void SetAutoincrementAll(int64_t value);

    Database *database;
    uint32_t table_id;
    uint16_t dbspace = 0;
    LightLock lock = 0;
    uint8_t flags_a = 0, flags_b = 0, flags_c = 0, flags_d = 0;
    bool row_needs_saving = false;
    bool check_names = true;
    a_column_def *columns = nullptr;
    uint32_t column_count = 0, nullable_count = 0, max_column_id = 0;
};
