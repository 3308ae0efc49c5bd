/*
 * Finds a system table's definition by number, loaded, pinned or freshly opened, and puts a cursor
 * over it that takes its own reference before the lookup's is released.
 */
#include "engine/catalog/catalog_columns.h"

#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/table_def.h"
#include "engine/server/database.h"
#include "engine/values/row.h"

TableDef *cat_catalog_table(Database *db, uint32_t table_id) {
    if (!db || table_id == 0 || !cat_is_system_table_id(table_id)) return nullptr;
    if (TableDef *d = cat_table_find_loaded(db, table_id)) return d;
    // Tables 1 to 7 can be pinned on the database; the reference added here is the one the caller
    // releases.
    if (table_id < 8 && db->catalog.pinned[table_id]) {
        db->catalog.pinned[table_id]->AddRef();
        return db->catalog.pinned[table_id];
    }
    int status = 0;
    return cat_open_table(db, &status, table_id, 0x20000, false, false);
}

a_catalog_cursor *cat_catalog_cursor(Database *db, uint32_t table_id) {
    TableDef *t = cat_catalog_table(db, table_id);
    if (!t) return nullptr;
    a_catalog_cursor *c = catcur_open_table(t);
    t->Release();
    return c;
}

void cat_set_column_uint64(a_catalog_cursor *c, uint32_t n, uint64_t value) {
    a_value v;
    val_init(v);
    val_set_data(v, uint32_t(value), uint32_t(value >> 32), c->search->ColumnDomain(n), false);
    catcur_set_column(c, n, v);
}
