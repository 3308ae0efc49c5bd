// The catalog of a new database: the rows that describe the catalog's own
// first tables. When a database is created, the catalog start gives
// ISYSTAB and ISYSTABCOL their columns from boottabs.sql; this writes their
// ISYSTAB rows and the ISYSTABCOL rows of their columns (named by the
// catalog's column dictionary), so that every later start reads the two
// tables' definitions from the catalog itself.
#pragma once

class Database;

// On the creating start's connection, inside its transaction; false with
// an error pending when a row could not be written.
bool ddl_write_catalog_self_rows(Database *db);
