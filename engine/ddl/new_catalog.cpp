// The rows of a new catalog's own tables (see new_catalog.h).
#include "engine/ddl/new_catalog.h"

#include <string>

#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/catalog_load.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/values/value.h"

namespace {

// Describes a table from its pinned definition, one row per column in list order. The definition
// is used unchecked, so the caller must have made sure that it is there.
bool write_column_rows(Database *db, TableDef *tabcol, uint32_t table_id) {
    TableDef *def = db->catalog.pinned[table_id];
    uint32_t position = 0;
    for (a_column_def *col = def->columns; col; col = col->next) {
        // Names are looked up by a position from 0, but the row's column id counts from 1. The
        // increment between the two calls makes the shift: the first column is looked up as 0 and
        // written as 1.
        const char *name = cat_logical_column_name(table_id, position);
        ++position;
        if (!name) return false;
        if (!ddl_write_column_row(tabcol, table_id, position, name, col->domain_code(), col->width(), col->scale(),
                                  col->allows_null()))
            return false;
    }
    return true;
}

// Fills one ISYSTAB row field by field and inserts it. Unlike the column rows, it passes a fixed 0
// as the insert's second argument instead of asking ddl_catalog_row_log.
bool write_table_row(Database *db, TableDef *tab, uint32_t table_id) {
    a_catalog_cursor *c = catcur_create(tab, 0);
    catcur_set_column_data(c, 0, table_id);
    catcur_set_column_data(c, 1, 0);
    catcur_set_column_data(c, 3, 0);
    catcur_set_column_data(c, 6, 0);
    catcur_set_column_data(c, 7, 0);
    catcur_set_column_bigint(c, 8, 0xFFFFFFFFu, 0xFFFFFFFFu);
    catcur_set_column_null(c, 9);
    catcur_set_column_string(c, 10, cat_system_table_name(table_id));
    catcur_set_column_data(c, 11, TABLE_TYPE_BASE);
    catcur_set_column_string(c, 12, "N");
    catcur_set_column_data(c, 13, SERVER_TYPE_LOCAL);
    catcur_set_column_null(c, 16);
    catcur_set_column_null(c, 17);
    catcur_set_column_string(c, 18, "N");
    // Runs after the table's column rows are in, and before the insert, so that the row is stored
    // with the refreshed values.
    cat_refresh_storage_values(db, c, table_id);
    const bool ok = catcur_insert_row(c, 0, 0) != 0;
    catcur_free(c);
    return ok;
}

}  // namespace

// The insert argument for catalog rows: 0 while the database is being created, 1 afterwards.
// ddl_write_column_row asks for it on each call, so the same writer serves both situations.
int ddl_catalog_row_log(const Database *db) { return db->creating ? 0 : 1; }

// Here column_id counts from 1, while the cursor's own column numbers below count from 0.
bool ddl_write_column_row(TableDef *tabcol, uint32_t table_id, uint32_t column_id, const char *name,
                          uint32_t domain, uint32_t width, uint32_t scale, bool nullable) {
    a_catalog_cursor *c = catcur_create(tabcol, 0);
    catcur_set_column_data(c, 0, table_id);
    catcur_set_column_data(c, 1, column_id);
    // The row holds the domain's catalog id, not the domain code the caller passes, so the code is
    // translated here.
    catcur_set_column_data(c, 2, uint32_t(val_domain(int(domain)).catalog_id));
    catcur_set_column_string(c, 3, nullable ? "Y" : "N");
    catcur_set_column_data(c, 4, width);
    catcur_set_column_data(c, 5, scale);
    catcur_set_column_bigint(c, 6, 0xFFFFFFFFu, 0xFFFFFFFFu);
    catcur_set_column_null(c, 7);
    catcur_set_column_string(c, 8, name);
    catcur_set_column_null(c, 9);
    catcur_set_column_null(c, 10);
    catcur_set_column_string(c, 11, "R");
    catcur_set_column_data(c, 12, 0);
    catcur_set_column_data(c, 13, 1);
    for (uint32_t n = 14; n <= 16; ++n) catcur_set_column_null(c, n);
    // The result is kept so that the cursor is freed whether or not the insert succeeded.
    const bool ok = catcur_insert_row(c, ddl_catalog_row_log(tabcol->database), 0) != 0;
    catcur_free(c);
    return ok;
}

// Needs both definitions pinned with their columns already attached, since the rows are derived
// from them. It stops at the first row that fails and does not remove those already written.
bool ddl_write_catalog_self_rows(Database *db) {
    TableDef *tab = db->catalog.pinned[1], *tabcol = db->catalog.pinned[2];
    if (!tab || !tabcol || !tab->columns || !tabcol->columns) {
        // An error that is already pending is kept, as it tells more about the cause than the
        // general one raised here.
        if (!err_pending()) err_raise1(CAT_ST_NOT_MADE, "ISYSTAB");
        return false;
    }
    // The column rows first, so that the ISYSTAB rows take the counts and
    // page lists the tables have once they hold them.
    for (uint32_t id = 1; id <= 2; ++id)
        if (!write_column_rows(db, tabcol, id)) return false;
    for (uint32_t id = 1; id <= 2; ++id)
        if (!write_table_row(db, tab, id)) return false;
    return true;
}
