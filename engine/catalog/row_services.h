// Single-column writes of catalog rows, the mapping between catalog domain
// ids and engine domains, and the width a column row stores for its
// domain.
//
// What it guarantees: a column write changes one column of one existing
// row through a catalog cursor positioned on the row id, and answers 0
// (the error pending, or nothing written when the row is gone) otherwise;
// a domain read or written through a catalog cursor goes through the one
// domain table, so what one writes the other reads back.
#pragma once

#include <stdint.h>

#include <string>

#include "engine/table/row_id.h"

class Database;
class dfv_RowValues;
struct a_catalog_cursor;
struct a_value;

// ISYSTABCOL (catalog table 2) columns.
enum : uint32_t {
    CAT_TABLE_COLUMNS = 2,
    COLCOL_TABLE_ID = 0,
    COLCOL_COLUMN_ID = 1,
    COLCOL_DOMAIN_ID = 2,
    COLCOL_NULLS = 3,
    COLCOL_WIDTH = 4,
    COLCOL_SCALE = 5,
    COLCOL_OBJECT_ID = 6,
    COLCOL_MAX_IDENTITY = 7,
    COLCOL_COLUMN_NAME = 8,
    COLCOL_DEFAULT = 9,
    COLCOL_USER_TYPE = 10,
    COLCOL_COLUMN_TYPE = 11,
    COLCOL_COMPRESSED = 12,
};

// Sets column n of the row of catalog table table_id at rid to v and
// updates the row (logged, triggers run); 1 when the row was there and
// no error is pending afterwards.
int cat_row_set_column(uint32_t table_id, uint32_t n, const a_row_id &rid, const a_value &v);
// The text forms (NULL for no text): ISYSTAB table_name and replicate,
// ISYSTABCOL column_name and default.
int cat_row_set_table_name(const a_row_id &rid, const char *text);
int cat_row_set_replicate(const a_row_id &rid, const char *text);
int cat_row_set_column_name(const a_row_id &rid, const char *text);
int cat_row_set_column_default(const a_row_id &rid, const char *text);
// ISYSTABCOL compressed as "Y" or "N".
int cat_row_set_compressed(const a_row_id &rid, bool compressed);
// ISYSTABCOL user_type; NULL for 0.
int cat_row_set_user_type(const a_row_id &rid, uint16_t user_type);

// The engine domain of a catalog domain id 0-38, -1 for an id without one;
// the catalog domain id of an engine domain, -1 for a domain without one.
int cat_domain_of_catalog_id(int domain_id);
int cat_catalog_id_of_domain(int domain);
// Column 2 of an ISYSTABCOL row read (-1 when NULL or without a domain)
// and set (NULL for a domain without a catalog id) through a cursor.
int cat_col_domain(a_catalog_cursor *c);
void cat_col_set_domain(a_catalog_cursor *c, int domain);

// For ISYSTABCOL row values: width becomes the width the row's domain
// stores for the declared width and scale, and a numeric domain's scale
// the scale that goes with it (nothing changes for a domain id without a
// domain). Without keep_user_type the row's user_type becomes NULL: the
// row then describes a column of its domain alone. A kept user type does
// not change the width here: the declared width of a user-typed column is
// already the type's.
void cat_col_row_normalise_width(dfv_RowValues &row, bool keep_user_type);

// When the database reports its events (its checkpoint-notices flag), prints
// the numbered message with the database's name, the base name of its file
// (its name for the utility database) and the current time, and answers
// true (the text in *printed when asked); else false, nothing printed.
bool cat_db_event_message(uint32_t message_id, Database *db, std::string *printed = nullptr);

// ISYSFILE (catalog table 7) columns.
enum : uint32_t { CAT_TABLE_FILES = 7, FILECOL_FILE_ID = 0, FILECOL_FILE_NAME = 1, FILECOL_LOB_MAP = 4 };

// 1 when the dbspace's file is open: an open file answers at once; a file
// whose earlier open failed answers 0 without another attempt; otherwise
// the file name of its ISYSFILE row is read and the page store opens it.
int cat_dbspace_open(Database *db, uint32_t dbspace);
// The same for the current connection's database.
int cat_dbspace_open_current(uint32_t dbspace);

// Capability bits the database sets in its header when its options are
// set: word 0 always, and with bit 0 of the database's first property byte
// (Database::properties) the extended bits of words 0 and 1.
enum : uint32_t {
    CAT_CAP0_OPTIONS = 0x40800400u,
    CAT_CAP0_EXTENDED = 0x08000000u,
    CAT_CAP1_EXTENDED = 0x10u,
};
enum : uint8_t { DB_PROPERTY0_EXTENDED_CAPABILITIES = 0x01 };
// Sets the bits in the database's capability words and writes the words
// into the header page, which is latched and marked changed for the
// checkpoint (its pre-image saved) first; false when the header page
// cannot be had (nothing changed then).
bool cat_db_mark_capabilities(Database *db);
