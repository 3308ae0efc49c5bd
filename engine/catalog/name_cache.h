// The table-name cache of a database and the lookup of a table by name for
// a user and the groups the user belongs to.
//
// The cache maps an interned name to the creators that own a table of that
// name, each with its table id. It has 32 buckets, made with the database
// and freed with it; a name falls into bucket (identity >> 3) & 31, the
// identity being the address of its canonical interned entry, so names
// equal under the collation for names share one entry.
//
// What it guarantees: a lookup answers the table id the catalog holds for
// the creator, or -1; at most one task fills an entry from the catalog at a
// time (the others wait on the entry's queue and then see the filled
// list); owners are added one by one under the bucket's lock, so a reader
// sees either the old or the new list. A filled entry is complete: unknown
// creators answer -1 without a catalog read until the entry is
// invalidated (a table of that name was created) or dropped.
//
// States of an entry: made (no owners) -> being filled (bit 0) ->
// complete (bit 1) -> invalidated (bit 1 clear; the next lookup of an
// unknown creator fills again) ... -> freed when its last owner goes or a
// lookup finds it empty.
#pragma once

#include <stdint.h>

#include <string>

class Database;
class TableDef;
class a_column_def;
struct InternedName;

enum : int { CAT_ST_AMBIGUOUS = 276 };  // SQLCODE -852
enum : uint32_t { NAME_CACHE_BUCKETS = 32 };
enum : uint8_t { NAME_ENTRY_FILLING = 0x01, NAME_ENTRY_COMPLETE = 0x02 };
// Lock modes of the open after a hit.
enum : uint32_t { NAME_LOCK_EXCLUSIVE = 0x8000, NAME_LOCK_SHARED = 0x20000 };

struct a_name_cache;

// Made with the database, freed with it (after every definition went).
a_name_cache *cat_name_cache_create(Database *db);
void cat_name_cache_destroy(a_name_cache *cache);

// The bucket of a name.
uint32_t cat_name_cache_bucket(const InternedName *name);
// The table id of the creator's table of that name, or -1; fills the
// name's entry from ISYSTAB when the creator is not listed and the entry
// is not complete.
int64_t cat_name_cache_lookup(Database *db, int32_t creator, InternedName *name);
// Removes the creator's owner item; an entry left without owners goes.
void cat_name_cache_forget(Database *db, int32_t creator, InternedName *name);
// Unlinks and frees the name's entry when it has no owners and is not
// being filled.
void cat_name_cache_drop_empty(Database *db, InternedName *name);
// Clears the entry's complete bit.
void cat_name_cache_invalidate(Database *db, InternedName *name);

// What a test or the statistics read of an entry: owners listed (-1 when
// the name has no entry) and its flag byte.
int32_t cat_name_cache_owner_count(Database *db, InternedName *name, uint8_t *flags = nullptr);
// Catalog reads the fills made so far (all buckets).
uint64_t cat_name_cache_fills(Database *db);

// The table of that name for a user list (the user's id, then the ids of
// the groups the user belongs to, ended by -1), opened with a reference
// and the shared schema lock (the exclusive one when asked). The status:
// 715 found; 649 not found (SQLCODE -141); 276 owned by two of the groups
// and not by the user (SQLCODE -852); an open's own failure. The current
// connection's temporary tables of the name come first.
TableDef *cat_find_table_by_name(const int32_t *users, const char *name, bool compile, bool exclusive, int *status);
// 1 when the first user of the list owns a table of that name that is
// loaded now (no open, no lock), else 0.
int cat_table_name_exists(const int32_t *users, const char *name);
// The table's name from its ISYSTAB row; false when there is no row.
bool cat_table_name_by_id(Database *db, uint32_t table_id, std::string *out);
// The user name of the creator of the table of that name, found for the
// user and the groups the user belongs to (shared schema lock), copied
// into the owner's heap; null when the user is unknown, the name finds no
// table (or is ambiguous) or the creator is not a known user.
char *cat_table_owner_name(uint32_t user_id, const char *name, const void *heap_owner);
// What a by-name lookup may answer besides base tables: views, materialized
// views, temporary tables (global ones and the connection's declared ones).
// A name that finds an object of a kind switched off answers none: the
// name, read again, would find that object first, so no other object's
// owner may stand for it.
struct a_table_lookup_switches {
    bool views = true;
    bool materialized_views = true;
    bool temporary_tables = true;
};
// As above, answering only the kinds the switches let through.
char *cat_table_owner_name(uint32_t user_id, const char *name, const void *heap_owner,
                           const a_table_lookup_switches &switches);
// The column of that name (compared as names are) of the table, opened
// with the shared schema lock for the look and released again; null when
// the table cannot be opened or has no such column. The column stays
// owned by the definition.
a_column_def *cat_table_column_by_name(uint32_t table_id, const char *name);
