// Interned names of a database: one entry per name text, shared by every
// holder and counted (the count changes under the table's lock; the entry
// goes when the count reaches 0). Names that are equal under the database's
// collation for names share one canonical entry, whose address is the
// name's identity: two names are the same name exactly when their canonical
// entries are the same. Texts and keys are cut to 128 bytes.
#pragma once
#include <stddef.h>
#include <stdint.h>

class Database;

enum : size_t { NAME_KEY_LIMIT = 128 };

struct NameTable;

// The canonical entry of the names that are equal under the collation.
struct CanonicalName {
    uint32_t hash;
    uint32_t names;  // interned names sharing it
    uint16_t key_length;
    uint8_t key[2 * NAME_KEY_LIMIT + 8];  // the collation key of the (cut) text
    CanonicalName *next;
};

struct InternedName {
    CanonicalName *canonical;  // the name's identity
    int32_t references;        // under the table's lock
    uint16_t length;           // text bytes, at most 128
    char text[NAME_KEY_LIMIT + 1];
    InternedName *next;
    NameTable *table;
};

NameTable *nametab_create(Database *db);
// Every name must have been released.
void nametab_destroy(NameTable *table);
// The interned name of the text (made when missing) with a reference.
InternedName *nametab_intern(NameTable *table, const char *bytes, size_t length);
// An interned name equal to the text under the name collation (the text
// itself when interned), with a reference; null when none: never makes one.
InternedName *nametab_find(NameTable *table, const char *bytes, size_t length);
void nametab_release(InternedName *name);
void nametab_add_ref(InternedName *name);
// Entries of the table: interned names and canonical entries.
uint32_t nametab_count(NameTable *table);
uint32_t nametab_canonical_count(NameTable *table);
// nametab_intern on the current database's table (the worker's attached
// database, else the current connection's); null without one.
InternedName *name_intern(const char *bytes, size_t length);
// nametab_find on that table: never makes a name; null without one.
InternedName *name_find(const char *bytes, size_t length);
