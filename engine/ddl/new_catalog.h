// The catalog of a new database: the rows that describe the catalog's own
// first tables. When a database is created, the catalog start gives
// ISYSTAB and ISYSTABCOL their columns from boottabs.sql; this writes their
// ISYSTAB rows and the ISYSTABCOL rows of their columns (named by the
// catalog's column dictionary), so that every later start reads the two
// tables' definitions from the catalog itself.
#pragma once

#include <stdint.h>

class Database;
class TableDef;

// On the creating start's connection, inside its transaction; false with
// an error pending when a row could not be written.
bool ddl_write_catalog_self_rows(Database *db);

// Whether catalog rows written now go to the rollback and transaction
// logs (the log flag of the catalog cursor's writes): always, except while
// the database is being created, whose start ends with a checkpoint and
// whose built-in definitions cannot be named in a log record.
int ddl_catalog_row_log(const Database *db);

// One ISYSTABCOL row: the column's place (from 1), name, domain code,
// stored width, scale and nullability; a plain column without default,
// user type or identity value. False with an error pending when the row
// could not be written.
bool ddl_write_column_row(TableDef *tabcol, uint32_t table_id, uint32_t column_id, const char *name,
                          uint32_t domain, uint32_t width, uint32_t scale, bool nullable);
