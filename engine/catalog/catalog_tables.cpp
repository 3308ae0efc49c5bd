// The catalog tables by id: their names come from the generated table.
#include "engine/catalog/catalog_tables_gen.h"
#include "engine/catalog/table_def.h"
#include "engine/server/database.h"

static_assert(CATALOG_TABLE_LAST_ID + 1 == TABLE_ID_FIRST_USER, "catalog ids run 1 to 67");

const char *cat_system_table_name(uint32_t id) {
    return id >= 1 && id <= CATALOG_TABLE_LAST_ID ? kCatalogTableNames[id] : nullptr;
}

uint32_t cat_system_table_id(const Database *db, const char *name) {
    if (!name) return 0;
    for (uint32_t id = 1; id <= CATALOG_TABLE_LAST_ID; id++)
        if (db_compare_names(kCatalogTableNames[id], name, db) == 0) return id;
    return 0;
}
