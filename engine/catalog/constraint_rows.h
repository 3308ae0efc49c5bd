// The catalog rows of constraints: ISYSCONSTRAINT (catalog table 56: id,
// type letter, referenced object, table object, name) and ISYSCHECK (57:
// the condition text of table and column checks), found, inserted,
// renamed, changed and deleted for the DDL statements.
//
// What it guarantees: a new constraint takes the largest id + 1 (1 in an
// empty table) and, without a name, "OVX" followed by its id; a refused
// insert (a name already used, for instance) raises 677 with the name and
// writes no ISYSCHECK row; only table and column checks have an ISYSCHECK
// row, and deleting a constraint deletes that row with it. Catalog tables
// and temporary tables have no constraint rows: inserts and deletes do
// nothing for them and lookups by name answer "none".
//
// The operations that change rows answer true when no error is pending on
// the request afterwards.
#pragma once

#include <stdint.h>

#include <string>

class TableDef;
struct a_catalog_cursor;

enum : int {
    CONSTRAINT_TABLE_CHECK = 0,
    CONSTRAINT_COLUMN_CHECK = 1,
    CONSTRAINT_PRIMARY_KEY = 2,
    CONSTRAINT_FOREIGN_KEY = 3,
    CONSTRAINT_UNIQUE = 4,
    CONSTRAINT_ANY = 5,
};
enum : uint32_t { CAT_TABLE_CONSTRAINT = 56, CAT_TABLE_CHECK = 57 };
enum : int { CONSTRAINT_ST_NO_ID = 201, CONSTRAINT_ST_NOT_WRITTEN = 677 };
constexpr uint64_t CONSTRAINT_NO_OBJECT = ~uint64_t(0);
constexpr uint32_t CONSTRAINT_LAST_ID = 0xFFFFFFFEu;

// The type letter of a code and the code of a letter (5 for any other).
char cat_constraint_letter(int type);
int cat_constraint_type_of(char letter);
// "OVX" followed by the id.
std::string cat_constraint_default_name(uint32_t id);

// A cursor on the first ISYSCONSTRAINT row matching the values given (type
// 5, object ids of CONSTRAINT_NO_OBJECT and a null name leave that key
// unset), or null. The caller frees it (catcur_free).
a_catalog_cursor *cat_constraint_find(int type, uint64_t table_object_id, const char *name, uint64_t ref_object_id);
a_catalog_cursor *cat_constraint_find_by_id(uint32_t id);
// The next row of the type on the referenced object: its id and name;
// *cursor is opened on first use (null) and freed at the end.
bool cat_constraint_next_of_type(a_catalog_cursor **cursor, int type, uint64_t ref_object_id, uint32_t *id,
                                 std::string *name);
// The condition text of a table or column check.
bool cat_constraint_check_text(uint32_t id, std::string *text);
// Whether some constraint of the type on the object has a name other than
// its default one (compared without case).
bool cat_constraint_has_named(int type, uint64_t ref_object_id);
bool cat_constraint_id_by_ref(int type, uint64_t ref_object_id, const char *name, uint32_t *id);
bool cat_constraint_id_by_table(int type, const TableDef *table, const char *name, uint32_t *id);
// The type (0-4) of the table's constraint of that name and its referenced
// object; 5 when none (always for catalog and temporary tables).
int cat_constraint_type_by_name(const TableDef *table, const char *name, uint64_t *ref_object_id);

bool cat_constraint_insert(int type, const char *name, const char *condition, const TableDef *table,
                           uint64_t table_object_id, uint64_t ref_object_id, uint32_t *new_id = nullptr);
bool cat_constraint_delete_by_id(uint32_t id);
bool cat_constraint_delete_matching(bool all, int type, const TableDef *table, uint64_t table_object_id,
                                    uint64_t ref_object_id);
bool cat_constraint_set_check_text(uint32_t id, const char *text);
bool cat_constraint_rename(uint32_t id, const char *name);
