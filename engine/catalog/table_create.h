// Creating table definitions: a new table, view or materialized view gets
// its ISYSTAB row (and ISYSVIEW row) and its definition; a connection
// declares a temporary table or takes a private copy of a table's shape;
// the engine describes a named derived table without any catalog row; and
// the free-space setting kept both in the definition and in the catalog.
//
// What it guarantees: a failed creation leaves the table-id counter as it
// was; a created table is published before its name's cache entry is
// invalidated, so a concurrent lookup either misses it and reads the
// catalog again or finds it; a temporary declaration stores dbspace 15 in
// its row as 0 and its definition lives in dbspace 15.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "engine/catalog/catalog_columns.h"
#include "engine/table/row_id.h"

class Connection;
class Database;
class TableDef;
class BaseTableChain;
class a_column_def;
class dfv_RowValues;
struct a_catalog_cursor;
struct a_value;

// Statuses.
enum : int { CAT_ST_NO_ID = 677 };  // SQLCODE -110

// The table id of ISYSVIEW.
enum : uint32_t { CAT_TABLE_VIEW = 58 };
// Object types of new tables.
enum : int { OBJECT_TYPE_TABLE = 1, OBJECT_TYPE_VIEW = 2, OBJECT_TYPE_MATERIALIZED_VIEW = 3 };
// Views of the system user are numbered above this.
constexpr uint32_t CAT_FIRST_SYSTEM_VIEW_ID = 500;

// Where the table-id counter and new object ids come from (the catalog
// services keep them); unset, the counter is the largest table id in
// ISYSTAB (at least 67) and a new object id one more than the largest
// object_id there.
struct a_table_id_seams {
    uint32_t (*table_id_counter)(Database *db) = nullptr;
    void (*set_table_id_counter)(Database *db, uint32_t value) = nullptr;
    // Counter entry n read again from the catalog.
    void (*refresh_counter)(Database *db, int entry) = nullptr;
    uint64_t (*new_object_id)(Database *db, int object_type) = nullptr;
};
void cat_set_table_id_seams(const a_table_id_seams *seams);

struct a_mv_settings {
    char build_type = 'I';
    char refresh_type = 'M';
    bool use_in_optimization = true;
};

// A catalog cursor on a catalog table of the current database, opened with
// the shared schema lock; null with the open's status raised when the
// table cannot be opened. The caller frees it (catcur_free).
a_catalog_cursor *cat_open_catalog_cursor(uint32_t table_id);

// Sets a numeric column of the cursor's next write in the column's own
// domain (low and high words), so index keys built from it match keys
// searched in that domain.
void cat_set_column_number(a_catalog_cursor *c, uint32_t n, uint32_t low, uint32_t high = 0);

// A row-value buffer with one slot per column, typed by the columns'
// domains (all NULL).
dfv_RowValues *cat_table_new_row_values(TableDef *def, const void *heap_owner = nullptr);

// Inserts a row into the pinned catalog table 0..7 through a catalog
// cursor; 1 when no error is pending afterwards (the new row's id in *out).
int cat_row_insert(Database *db, a_row_id *out, uint32_t catalog_table, dfv_RowValues &values, int check);

// A new table, view (view_definition given) or materialized view (mv given
// too): 715, or 677 when no id is left or a catalog row could not be
// written. second (optional) is a cursor whose row is inserted after the
// ISYSTAB row, its column 0 taking the object id.
int cat_table_create(Connection *conn, const char *name, dfv_RowValues &row, const char *view_definition,
                     const a_mv_settings *mv, a_catalog_cursor *second, bool global);

// A declared temporary table built from ISYSTAB row values: 715, or 311
// when the connection has no temporary id left.
int cat_temp_table_declare(Database *db, dfv_RowValues &row, TableDef **out = nullptr);
// A private copy of a table's shape (shared: unnamed, in no chain); null
// when no temporary id is left.
TableDef *cat_temp_table_copy(TableDef *source, bool shared, BaseTableChain *chain);

// What a cursor tells of one column of its result set (the SQL layer's
// cursor implements it): 1-based column numbers; false past the last one.
struct a_result_column {
    uint32_t domain = 0;
    uint16_t width = 0;
    uint8_t scale = 0;
    bool nullable = true;
    const char *name = nullptr;  // none: the column has no name
};
class a_result_describer {
public:
    virtual ~a_result_describer() = default;
    virtual bool DescribeColumn(uint32_t number, a_result_column *out) = 0;
};

// A procedure's result set as a definition in no chain (table type 23,
// dbspace 0, row count and mark 100; its chain field names the
// connection's result-table chain), one column per column the cursor
// describes; the name is interned when given.
TableDef *cat_result_table_new(Connection *conn, a_result_describer *cursor, const char *name, uint32_t server_type);
// Adds column number n as the cursor describes it ("expr_" and its number
// when it has no name): 1, or 0 when the cursor has no such column.
int cat_result_table_add_column(TableDef *def, a_result_describer *cursor, uint32_t number);

// A named derived table: one nullable column of domain 0 per name.
TableDef *cat_derived_table_new(Database *db, const std::vector<std::string> &names);

// New in-memory columns, inserted into the list without a duplicate check.
a_column_def *cat_table_new_column(TableDef *def, uint32_t column_id, const char *name, bool nullable);
a_column_def *cat_table_new_column_typed(TableDef *def, uint32_t column_id, const char *name, uint32_t domain,
                                         uint16_t width, uint8_t scale, bool nullable);

// The free-space percentage: the layout's reserve and the pct_free of the
// table's ISYSTAB row (found by object_id) kept together.
void cat_table_reset_pct_free(TableDef *def);
void cat_table_set_pct_free(TableDef *def, int32_t percent);
// Whether a materialized view is used in optimization: when the usable
// bit changes, mv_use_in_optimization of its ISYSVIEW row ("Y" or "N")
// changes with it; false when that row could not be written (the bit then
// stays as it was).
bool cat_table_set_mv_usable(TableDef *def, bool usable);
