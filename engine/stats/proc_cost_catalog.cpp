// A procedure cost history's row in ISYSPROCEDURE (see proc_cost_history.h),
// read and written through the catalog cursor of the procedure's database.
// The table is opened quietly: a database made without it (the system
// scripts add it) has no row to read and none to write.
#include <string.h>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/name_cache.h"
#include "engine/catalog/table_def.h"
#include "engine/server/database.h"
#include "engine/stats/proc_cost_history.h"

namespace {

// ISYSPROCEDURE of the database with a reference; none when it has none.
TableDef *procedure_table(Database *db) {
    if (db == nullptr) return nullptr;
    int status = CAT_ST_OK;
    return cat_open_table(db, &status, CATID_ISYSPROCEDURE, NAME_LOCK_SHARED, false, false);
}

// A cursor standing on the procedure's row, or none (no table, no row).
a_catalog_cursor *open_row(Database *db, uint32_t proc_id) {
    TableDef *t = procedure_table(db);
    if (t == nullptr) return nullptr;
    a_catalog_cursor *c = catcur_open_table(t);
    t->Release();  // the cursor holds its own
    if (c == nullptr) return nullptr;
    catcur_set_key(c, SYSPROC_PROC_ID, proc_id);
    if (catcur_fetch_next(c) == 1) return c;
    catcur_free(c);
    return nullptr;
}

// A column the row has and holds a value in.
bool has_value(a_catalog_cursor *c, uint32_t n) { return catcur_column_count(c) > n && !catcur_is_null(c, n); }

uint32_t float_bits(float f) {
    uint32_t w;
    memcpy(&w, &f, 4);
    return w;
}

}  // namespace

bool CatalogProcCostStore::Read(a_row *row) {
    a_catalog_cursor *c = open_row(db_, proc_id_);
    if (c == nullptr) return false;
    *row = a_row();
    row->has_averages = has_value(c, SYSPROC_AVG_NUM_ROWS);
    if (row->has_averages) {
        row->avg_rows = catcur_get_float(c, SYSPROC_AVG_NUM_ROWS);
        // Written together with the rows; a row holding only the rows
        // keeps the history's own starting cost.
        row->avg_cost = has_value(c, SYSPROC_AVG_COST) ? catcur_get_float(c, SYSPROC_AVG_COST) : 10000.0f;
    }
    row->has_stats = has_value(c, SYSPROC_STATS);
    if (row->has_stats) {
        uint32_t length = 0;
        const uint8_t *b = catcur_get_bytes(c, SYSPROC_STATS, &length);
        if (b != nullptr) row->stats.assign(reinterpret_cast<const char *>(b), length);
    }
    catcur_free(c);
    return true;
}

uint32_t CatalogProcCostStore::ColumnCount() {
    TableDef *t = procedure_table(db_);
    if (t == nullptr) return 0;
    const uint32_t n = t->column_count;
    t->Release();
    return n;
}

bool CatalogProcCostStore::Write(const a_row &row) {
    a_catalog_cursor *c = open_row(db_, proc_id_);
    if (c == nullptr) return false;
    if (catcur_column_count(c) <= SYSPROC_STATS) {
        catcur_free(c);
        return false;
    }
    if (row.has_averages) {
        catcur_set_column_float(c, SYSPROC_AVG_NUM_ROWS, float_bits(row.avg_rows));
        catcur_set_column_float(c, SYSPROC_AVG_COST, float_bits(row.avg_cost));
    } else {
        catcur_set_column_null(c, SYSPROC_AVG_NUM_ROWS);
        catcur_set_column_null(c, SYSPROC_AVG_COST);
    }
    bool ok = true;
    if (row.has_stats)
        ok = catcur_set_column_bytes(c, SYSPROC_STATS, reinterpret_cast<const uint8_t *>(row.stats.data()),
                                     static_cast<uint32_t>(row.stats.size())) != 0;
    else
        catcur_set_column_null(c, SYSPROC_STATS);
    ok = ok && catcur_update_row(c, 0, 0) != 0;
    catcur_free(c);
    return ok;
}

bool CatalogProcCostStore::ReadOnly() const { return db_ != nullptr && db_->IsReadOnly(); }
