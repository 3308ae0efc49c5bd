// Loading a table definition's index lists from the catalog, and the
// lookups over them.
//
// A definition's indexes are read on first need, once, by one task
// (cat_table_load_indexes): the ISYSIDX rows of the table, each made into
// an index definition (cat_index_from_row) with its key columns from
// ISYSIDXCOL (cat_index_add_column) and, for a foreign key, its ISYSFKEY
// row; each is attached to the reference of its physical index
// (cat_table_attach_index), the primary key's reference first, the others
// in the order of attachment, and within a reference by rank:
//   1 primary key, 2 a unique key that is no foreign key (flag 0x01),
//   3 a unique definition (flag 0x02), 4 a foreign key, 5 the clustered
//   index, 10 anything else (the first rule that applies).
// Then the implied flags are derived (unique in effect, clustered
// prefixes). Foreign keys are bound to the key they reference lazily in
// both directions: when the referenced table is opened or already loaded,
// and a referenced key loads the keys that reference it only when asked
// (cat_index_load_referencing). The loader installs itself as the binder
// and the referencing loader of index_def.h (cat_index_loading_install).
//
// A definition whose index list could not be read (no ISYSIDX, a row that
// names a column the table lacks, an unreadable physical index state) is
// never marked as having its indexes: writes would otherwise skip their
// maintenance. The load fails with the error raised; a later request
// tries again.
#pragma once

#include <stdint.h>

class TableDef;
class an_index;
struct an_index_ref;
class a_physical_index;
struct a_catalog_cursor;

// Statuses.
enum : int {
    IXLOAD_ST_OK = 715,
    IXLOAD_ST_NOT_FOREIGN = 534,  // SQLCODE -300
    IXLOAD_ST_NOT_MADE = 307,     // SQLCODE -821
};

// Primary table id "any" for cat_table_load_indexes.
constexpr uint32_t IXLOAD_ANY_TABLE = 0xFFFFFFFFu;

// Installs the foreign-key binder and the referencing-key loader of this
// file in index_def.h (idempotent; the catalog start calls it).
void cat_index_loading_install();

// The server-wide switch that skips loading the indexes of temporary and
// user-owned tables.
void cat_set_skip_user_index_loading(bool skip);

// ---- the loader ----------------------------------------------------------

// Makes sure the definition's indexes are loaded; with them already loaded,
// binds the foreign keys that reference primary_table_id and are not bound
// yet. 715, or the status of the failure (raised). Nothing is done, with
// 715, before the catalog is open, for a definition made from another one
// or one marked never to read indexes.
int cat_table_load_indexes(TableDef *def, uint32_t primary_table_id = IXLOAD_ANY_TABLE);
// Reads the ISYSIDX rows of the table and attaches a definition for each
// (only the primary key's row when primary_only). 715 or the status.
int cat_table_read_indexes(TableDef *def, uint32_t primary_table_id, bool primary_only);
// The index of that number, newly written into ISYSIDX and ISYSIDXCOL (and
// ISYSFKEY), read from its rows and attached with a physical index of its
// own that starts empty (its state has no ISYSPHYSIDX row yet); the implied
// flags derived again. Null with the error raised when the rows cannot be
// read. The caller fills the tree from the table's rows.
an_index *cat_table_read_new_index(TableDef *def, uint32_t index_number);

// A new index definition of the table; *made is a new physical index when
// the table has none of that id (or the id is -1), else none. With as_key:
// a primary key, unique word 0, flags 0x01, 0x02 and 0x08 set, 0x10 clear.
an_index *cat_index_new(TableDef *def, int32_t phys_index_id, bool as_key, a_physical_index **made);
// The definition of the ISYSIDX row the cursor stands on; fkey_row is the
// foreign key's ISYSFKEY row, or none to have it fetched. Null with an
// error raised when a row it needs is missing or the physical index's state
// cannot be read.
an_index *cat_index_from_row(TableDef *def, a_catalog_cursor *idx_row, bool load, a_physical_index **made,
                             a_catalog_cursor *fkey_row);
// The key column of the ISYSIDXCOL row the cursor stands on; false (error
// raised) when the table has no column of that id.
bool cat_index_add_column(TableDef *def, an_index *index, a_catalog_cursor *ixcol_row);
// Attaches the definition to the reference of its physical index (made for
// physical when there is none), by rank; answers the reference.
an_index_ref *cat_table_attach_index(TableDef *def, an_index *index, a_physical_index *physical);
// The rank the definition takes by the rules above.
uint32_t cat_index_rank(const TableDef *def, const an_index *index);

// ---- implied flags ----------------------------------------------------------

void cat_table_derive_index_flags(TableDef *def, bool reset);
void cat_index_derive_unique(an_index *p, const an_index *q);
void cat_table_mark_clustered_prefixes(TableDef *def, const an_index *clustered);
void cat_table_clear_clustered_prefixes(TableDef *def);

// ---- foreign keys ------------------------------------------------------------

// Binds a foreign key, opening the referenced table when needed: 715 with
// *primary set; 534 for a definition that is no foreign key; 307 when the
// referenced definition is missing; the open's status when it failed.
int cat_fkey_primary_index(an_index *fk, an_index **primary);
// Binds to the referenced table's definition of the key's primary index
// number; none (the key left unbound) when it has no such definition.
an_index *cat_fkey_bind(an_index *fk, TableDef *referenced);
// The bound definition, or the one of the referenced table when that table
// is loaded already; none otherwise.
an_index *cat_fkey_bind_if_loaded(an_index *fk);
// Binds every foreign key of the table not bound yet; the first failure's
// status is raised with the table's name and answered.
int cat_table_bind_fkeys(TableDef *def);
// The foreign keys that reference a key definition (flag 0x01), loaded
// once; the error pending before is kept. 715 or the first open's status.
int cat_index_load_referencing(an_index *key);
int cat_table_load_referencing(TableDef *def);
// Unlinks a bound foreign key from its referenced definition's list (which
// is then no longer complete).
void cat_fkey_unlink(an_index *fk);
// Every foreign key bound to the key forgets it.
void cat_index_clear_referencing(an_index *key);

// ---- lookups -------------------------------------------------------------------

an_index *cat_table_primary_key(TableDef *def);
an_index *cat_table_find_unique_index(TableDef *def);
an_index *cat_table_clustered_index(TableDef *def, bool fall_back_to_primary);
an_index *cat_table_index_by_name(TableDef *def, const char *name);
an_index *cat_table_fkey_by_name(TableDef *def, const char *name);
an_index *cat_table_fkey_by_id(TableDef *def, uint32_t index_number);
an_index *cat_table_index_by_id(TableDef *def, uint32_t index_number);
an_index *cat_table_index_by_object_id(TableDef *def, uint64_t object_id);
a_physical_index *cat_table_physical_by_id(TableDef *def, int32_t phys_index_id, int must_be_zero);
bool cat_table_owns_reference(const TableDef *def, const an_index_ref *ref);
// Truncates every reference's physical index in list order.
void cat_table_truncate_indexes(TableDef *def);
