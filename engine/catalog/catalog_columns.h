// The catalog table ids (CATID_<name>) and the column numbers (0-based, in
// table order) of the catalog tables that catalog code reads and writes by
// number, generated from catalog_columns.txt; the cursor over a catalog
// table by its id.
#pragma once

#include <stdint.h>

#include "engine/catalog/catalog_columns_gen.h"

class Database;
class TableDef;
struct a_catalog_cursor;

// The parameter kind of a result-set column (parm_type).
enum : uint32_t { PROCPARM_KIND_RESULT_COLUMN = 1 };

// The loaded definition of a catalog table with a reference (the caller
// releases it), or null when it is not loaded and cannot be opened.
TableDef *cat_catalog_table(Database *db, uint32_t table_id);
// A catalog cursor over catalog table table_id (it holds its own
// reference to the table); null when the table cannot be had.
a_catalog_cursor *cat_catalog_cursor(Database *db, uint32_t table_id);
// Sets a 64-bit integer column of the cursor's next write in the column's
// own domain (so its index keys match searches by that domain).
void cat_set_column_uint64(a_catalog_cursor *c, uint32_t n, uint64_t value);
