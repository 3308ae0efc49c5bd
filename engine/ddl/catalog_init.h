// A new database's catalog, and the creation of tables and indexes as
// catalog rows.
//
// When a database is created, the catalog start gives ISYSTAB and
// ISYSTABCOL their columns (boottabs.sql) and new_catalog.h writes their
// own rows; ddl_create_catalog_tables then gives the database the rest of
// the catalog tables it starts with (engine/catalog/catalog_columns.txt: the index tables,
// ISYSFKEY, ISYSFILE, ISYSUSER, the constraint tables, ISYSVIEW, ISYSOBJECT
// and ISYSPROXYTAB), each with its ISYSTAB row, its ISYSTABCOL rows and its
// primary key, so that every later start loads them from their rows like
// any table.
//
// A table is created as its rows: the ISYSTAB row (cat_table_create), one
// ISYSTABCOL row per column, and the definition given the columns read
// back from those rows, as the loader reads them. An index is created as
// its rows too (ISYSFKEY for a foreign key, ISYSIDX, ISYSIDXCOL), its
// definition read back from them (cat_table_read_new_index), its tree
// built from the table's rows, and its state written as its ISYSPHYSIDX
// row; so a definition after a reopen equals the one made here.
//
// All of it runs on the current connection inside its transaction; a
// failure leaves the rows written so far to the transaction's rollback.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

class Connection;
class Database;
class TableDef;
struct an_index;

// A column of a new table: its name, domain code, declared length (sized
// types; 0 takes the domain's own) and whether it allows NULL.
struct a_new_column {
    std::string name;
    uint32_t domain = 0;
    uint16_t length = 0;
    bool nullable = true;
};

// One key column of a new index: the table's column id (from 1) and its
// order; for a foreign key, the referenced key's column id.
struct a_new_key_column {
    uint32_t column_id = 0;
    bool ascending = true;
    uint32_t primary_column_id = 0;
};

// The ISYSIDX unique word of an index of kind 3.
enum : uint32_t {
    NEW_INDEX_UNIQUE = 1,
    NEW_INDEX_UNIQUE_CONSTRAINT = 2,
    NEW_INDEX_NOT_UNIQUE = 4,
};

// A new index: its name, kind (INDEX_KIND_PRIMARY, _FOREIGN, _OTHER), the
// unique word of an index of kind 3, its key columns and, for a foreign
// key, the referenced table's id and index number, whether NULLs are
// allowed and whether the check waits for the commit.
struct a_new_index {
    std::string name;
    int32_t kind = 3;
    uint32_t unique = NEW_INDEX_NOT_UNIQUE;
    std::vector<a_new_key_column> columns;
    uint32_t primary_table_id = 0;
    uint32_t primary_index_id = 0;
    bool nulls = true;
    bool check_on_commit = false;
};

// A new base table of the creator in dbspace 0 with the columns (ids 1,
// 2, ...) and no indexes: its definition with a reference, or null with
// the status (677 and the error raised when a row could not be written;
// 307 when the definition could not be read back).
TableDef *ddl_create_table(Connection *conn, const char *name, int32_t creator,
                           const std::vector<a_new_column> &columns, int *status);

// A new index of the table (number 0 for a primary key, else the next free
// one) over the rows it holds: the definition, or null with the error
// raised (a unique index over duplicate keys, a key column the table does
// not have, a foreign key whose referenced key is missing, a row that
// could not be written).
an_index *ddl_create_index(TableDef *def, const a_new_index &wanted);

// The dbspace name of a new database's main file (its ISYSFILE row).
#define MAIN_DBSPACE_NAME "system"

// The new catalog tables of catalog_columns.txt with their keys, on the
// creating start's connection after the rows of ISYSTAB and ISYSTABCOL
// were written; the catalog is open and ready afterwards. False with an
// error pending when a table or key could not be made.
bool ddl_create_catalog_tables(Database *db);
