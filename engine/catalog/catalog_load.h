// Loading table definitions from the catalog, and starting the catalog of a
// database.
//
// A definition is made from its ISYSTAB row the first time it is opened:
// the row's values (cat_table_build), its columns from the ISYSTABCOL rows
// of the table (cat_table_add_column), then it is published. Catalog code
// reads catalog rows by logical column number (the column dictionary of
// catalog_columns.txt); a catalog table's definition lists its columns in
// that order, so logical number n is the definition's column n unless the
// columns carry names, which are then matched.
//
// The catalog start (cat_catalog_start) runs once per database on the task
// that starts it, before any connection can use it:
//   1. built-in definitions of ISYSTAB (page 2) and ISYSTABCOL (page 3),
//      pinned;
//   2. a database being created: their columns from the script
//      "boottabs.sql", and nothing more;
//   3. an existing one: the built-in columns of both tables, the rest of
//      their columns read from ISYSTABCOL;
//   4. the definitions of tables 0 to 2 built from their ISYSTAB rows
//      (state bit CAT_STATE_CATALOG_OPEN once ISYSTAB's own row was read),
//      5. CAT_STATE_FIRST_ROWS,
//   6. 7. their columns from ISYSTABCOL, numbered,
//   8. catalog tables 1 to 7 opened and pinned,
//   9. CAT_STATE_CATALOG_READY: the lazy loads may run from now on,
//  10. every loaded definition's indexes loaded,
//  11. the id counters refreshed.
#pragma once

class a_physical_index;

#include <stdint.h>

#include <string>

#include "engine/table/row_id.h"

class Database;
class TableDef;
class an_index;
class a_column_def;
struct a_catalog_cursor;
struct pa_Statement;

// Catalog state bit: ISYSTAB's rows of tables 0 to 2 were read.
enum : uint32_t { CAT_STATE_FIRST_ROWS = 0x20 };

// Statuses.
enum : int {
    CAT_ST_NOT_MADE = 307,          // the definition could not be made (SQLCODE -821)
    CAT_ST_BAD_SCRIPT = 705,        // a statement boottabs.sql may not hold (SQLCODE -82)
    CAT_ST_VIEW_NOT_DESCRIBED = 102,  // a view's columns could not be described (SQLCODE -1040)
};

// The highest column id the bootstrap reads for ISYSTAB and ISYSTABCOL.
enum : uint32_t { CAT_BOOTSTRAP_MAX_COLUMN_ID = 30 };

// ---- the column dictionary ----------------------------------------------

// The name of logical column n of catalog table t; none when t has no
// dictionary entry or n is past its columns.
const char *cat_logical_column_name(uint32_t table_id, uint32_t n);
uint32_t cat_logical_column_count(uint32_t table_id);
// The definition's column that stands for logical column n of its catalog
// table (by name when the definition's columns are named, else by place);
// -1 when it has none.
int cat_logical_to_physical(const TableDef *def, uint32_t n);

// The row a catalog cursor stands on, read by logical column number (NULL
// and a column the table lacks read alike: if_null, an empty text, false);
// a search value of a logical column (false when the table lacks it).
bool cat_row_is_null(a_catalog_cursor *row, uint32_t n);
uint32_t cat_row_u32(a_catalog_cursor *row, uint32_t n, uint32_t if_null = 0);
int64_t cat_row_i64(a_catalog_cursor *row, uint32_t n, int64_t if_null = 0);
std::string cat_row_text(a_catalog_cursor *row, uint32_t n);
bool cat_row_flag(a_catalog_cursor *row, uint32_t n);
bool cat_row_set_key(a_catalog_cursor *c, uint32_t n, uint32_t value);

// ---- the internal table scanner -----------------------------------------

// Reads a definition's rows in physical order, or those whose first column
// equals one integer (through the index when one is given).
struct a_cat_scanner;
a_cat_scanner *cat_scan_open(TableDef *def, an_index *index);
int cat_scan_first(a_cat_scanner *s);
int cat_scan_seek(a_cat_scanner *s, uint32_t value);
int cat_scan_next(a_cat_scanner *s);
// The cursor standing on the current row (its columns by place).
a_catalog_cursor *cat_scan_row(a_cat_scanner *s);
a_row_id cat_scan_row_id(a_cat_scanner *s);
void cat_scan_close(a_cat_scanner *s);

// ---- loading definitions ------------------------------------------------

// The published definition of the table with a reference, loaded from its
// ISYSTAB row; null with status 649 when there is no row or the catalog is
// not started, 307 when it could not be made.
TableDef *cat_table_load(Database *db, uint32_t table_id, bool compile, int *status);
// From an ISYSTAB row the cursor stands on (columns by logical number).
TableDef *cat_table_from_row(Database *db, const a_row_id &rid, a_catalog_cursor *row, bool compile, int *status);
// Builds the definition from the row (not yet given columns); lost_race is
// set when another task's published definition is answered instead.
TableDef *cat_table_build(Database *db, a_catalog_cursor *row, bool *lost_race, uint32_t server_type, bool compile,
                          int *status);
// Adds the column of the ISYSTABCOL row the cursor stands on; none when it
// is refused (a duplicate while refused, a domain without an entry).
a_column_def *cat_table_add_column(TableDef *def, a_catalog_cursor *row, uint16_t user_type, bool refuse_duplicates);
// Adds the columns of the definition's ISYSTABCOL rows, in column order
// (the loader's step; a new table's creation reads its rows the same way);
// false with an error pending when a row could not be added.
bool cat_table_read_columns(TableDef *def);

// The definition's indexes, loaded once; false when they could not be
// loaded (the definition is then not marked as having them).
bool cat_table_ensure_indexes_loaded(TableDef *def);

// ---- publication articles ------------------------------------------------

// Reads a table's articles (its ISYSARTICLE and ISYSARTICLECOL rows) into a
// list the definition then owns; installed by the transaction log's
// descriptors. Without one a table has no articles.
struct a_table_article;
using a_article_loader = void (*)(TableDef *def, a_table_article **list);
void cat_set_article_loader(a_article_loader loader);
// Loads the definition's articles once (flag A bit 2; bit 3 while one task
// loads, others wait). Nothing, and the bit left clear, for catalog tables,
// views and materialized views, and while the database has no publication
// (id counter 3 is 0): a later call loads them once one exists.
void cat_table_ensure_loaded(TableDef *def);
// Whether the table has an article, after cat_table_ensure_loaded.
bool cat_table_is_published(TableDef *def);

// ---- the encryption switch -----------------------------------------------

// A table's pages encrypted (flag E bit 0 set, its ISYSTAB row's encrypted
// "Y") or back in plain ("N"). Nothing when the table is so already. Setting
// it in a database that does not support encrypted tables raises 95; a
// definition that is encrypted there contradicts the database (a fatal
// internal error). False when the page store failed: the flag and the row
// stay as they were.
bool cat_table_set_encrypted(TableDef *def);
bool cat_table_clear_encrypted(TableDef *def);

// ---- the catalog start --------------------------------------------------

// 1 when the catalog started; 0 when it could not (the reason said).
int cat_catalog_start(Database *db);
// A definition without a catalog row: server type 1, object id -1, the
// system as creator, no free-space percentage or clustered index, and a table page
// list of the one page when page is nonzero.
TableDef *cat_builtin_table(Database *db, uint16_t dbspace, uint32_t table_id, uint32_t table_type, const char *name,
                            uint32_t page, uint32_t rows_low, uint32_t rows_high, uint32_t table_pages);
// DUMMY (table id 1000, one row, nothing stored), and the nameless
// definition of the same shape engine work tables start from.
TableDef *cat_builtin_dummy(Database *db);
TableDef *cat_builtin_work_table(Database *db);
// The built-in columns of ISYSTAB and ISYSTABCOL, then the rest of their
// columns from ISYSTABCOL; total is the column count of both. False (the
// reason said, error 307 raised) when a row cannot describe a column: a
// column id above CAT_BOOTSTRAP_MAX_COLUMN_ID, a domain without an entry or
// a column id missing between others.
bool cat_bootstrap_columns(Database *db, uint32_t *total);
// The primary key of ISYSTABCOL (table_id, column_id, both ascending), the
// catalog's own index, whose root the database header keeps
// (TarrowStore::CatalogIndexRoot): made on table 2's pinned definition and
// answered, or none when the header records no root on a database not being
// created (the bootstrap then scans). An existing key is answered as it is.
a_physical_index *cat_bootstrap_tabcol_index(Database *db);
// Gives a definition of ISYSTABCOL built from its row the catalog's key:
// the live state of the one the pinned definition holds (a catalog start,
// a new catalog), else the root the header keeps, else (a file that records
// none) a tree built from the table's rows, whose root the header then
// keeps. False with an error raised when the key cannot be made.
bool cat_tabcol_take_key(TableDef *def);
// Whether the physical index is the catalog's key of ISYSTABCOL; its state
// is saved as the header's root (cat_tabcol_save_key) instead of a row.
bool cat_is_tabcol_key(const a_physical_index *px);
void cat_tabcol_save_key(a_physical_index *px);
// One statement of boottabs.sql: the columns of CREATE TABLE SYS.ISYSTAB or
// SYS.ISYSTABCOL given to the pinned definition; anything else raises 705.
bool cat_boottabs_statement(Database *db, const char *statement);
// The storage values of a new or refreshed ISYSTAB row on the cursor's
// writer: live ones for tables 0 to 2, else none.
void cat_refresh_storage_values(Database *db, a_catalog_cursor *row, uint32_t table_id);
