// User-defined data types of a running database: one record per type, found
// by name through the database's interned names (names equal under the
// database collation share one canonical entry, and so one dictionary key)
// or by 16-bit id through a 64-way radix tree.
//
// The database owns the set (dictionary, id tree, highest id); DDL and the
// database's start and stop change it, serialised by the catalog, so nothing
// here locks. A record holds one reference on its name entry and its own
// copies of the default and check texts. An id of 0xFFFF has no place in the
// tree: such a type is found by name only. No SQL errors are raised here.
#pragma once

#include <stdint.h>

#include "utils/containers/c_utils_dict.h"

class a_string;
struct a_value;
struct a_value_domain_row;
struct a_name_entry;  // an entry of the database's interned names

enum : uint16_t { HEAP_TAG_USER_TYPE = 609 };
enum : uint32_t { UDT_NO_ID = 0xFFFF, UDT_FIRST_ID = 100, UDT_DICT_BUCKETS = 101, UDT_TREE_FANOUT = 64 };

// The database's interned names, as user types and users need them.
class DbNameTable {
public:
    virtual ~DbNameTable() = default;
    // A referenced entry for the bytes, or null when the name cannot be had.
    virtual a_name_entry *Intern(const char *name, uint32_t length) = 0;
    // The entry shared by every name equal to this one under the collation.
    virtual const a_name_entry *Canonical(const a_name_entry *entry) = 0;
    virtual void Release(a_name_entry *entry) = 0;
    virtual const char *Text(const a_name_entry *entry, uint32_t *length) = 0;
};

struct a_user_type {
    int32_t type_id;     // low 16 bits; -1 when none
    int32_t base_datum;  // catalog column 1 as read; -1 when not set
    int32_t domain;
    uint16_t width;
    uint16_t scale;
    a_string *check_text;  // own copy, or none
    a_string *default_text;
    int32_t nulls;       // 'Y', 'N' or 'U'
    a_name_entry *name;  // one reference held
    const a_value_domain_row *domain_row;
};

class UserTypeKey final : public c_utils_key {
public:
    explicit UserTypeKey(const a_name_entry *canonical) : canonical(canonical) {}
    uint16_t hash() const override;
    const a_name_entry *canonical;
};

class a_user_type_dict final : public c_utils_dict_base {
public:
    a_user_type_dict() : c_utils_dict_base(UDT_DICT_BUCKETS) {}
    ~a_user_type_dict() override;

protected:
    int keys_equal(const c_utils_key *stored, const c_utils_key *probe) const override;
};

class a_user_type_dict_iter final : public c_utils_dict_iter_base {
public:
    explicit a_user_type_dict_iter(const a_user_type_dict *d) : c_utils_dict_iter_base(d) {}
};

// Five 6-bit digits, most significant first; ids of 2^30 or more have no place.
struct a_udt_id_tree {
    void **root;     // node of 64 slots, or none
    uint32_t nodes;  // nodes made
};

struct a_user_type_set {
    a_user_type_dict *dict;  // none while user types are not set up
    a_udt_id_tree tree;
    uint32_t highest_id;
};

// One row of the catalog's user type table, columns as read.
struct UserTypeRow {
    uint16_t type_id;          // column 0
    bool base_null;            // column 1 NULL
    int32_t base_datum;        // column 1's data word
    uint16_t catalog_type_id;  // column 2
    char nulls;                // column 3
    uint16_t width, scale;     // columns 4, 5
    const char *name;          // column 6
    uint32_t name_length;
    const uint8_t *default_text;  // column 7, null when NULL
    uint32_t default_length;
    const uint8_t *check_text;  // column 8, null when NULL
    uint32_t check_length;
};

// What user types need of their database (the server's database object
// implements it; tests use an in-memory one).
class UdtDatabase {
public:
    virtual ~UdtDatabase() = default;
    virtual a_user_type_set *UserTypes() = 0;
    virtual DbNameTable *Names() = 0;
    virtual bool BeingCreated() = 0;
    // Calls fn for every row of the user type table; false when no cursor
    // could be opened.
    virtual bool ScanUserTypes(void (*fn)(void *arg, const UserTypeRow &row), void *arg) = 0;
};

// Domain code of a catalog type id 0-38; -1 for ids without a domain.
int val_domain_of_type_id(int type_id);

void udt_load_all(UdtDatabase *db);
void udt_free_all(UdtDatabase *db);
// name: a referenced entry whose reference the record takes over (none: no name).
a_user_type *udt_add(UdtDatabase *db, uint32_t id, int32_t domain, int32_t base_datum, uint16_t width, uint16_t scale,
                     a_string *default_text, a_string *check_text, a_name_entry *name, int32_t nulls);
a_user_type *udt_find_by_name(UdtDatabase *db, const char *name);
a_user_type *udt_find_by_id(UdtDatabase *db, uint32_t id);
void udt_rename(UdtDatabase *db, const char *old_name, const char *new_name);
void udt_drop(UdtDatabase *db, const char *name);
a_string *udt_default_text(const a_user_type *t);
a_string *udt_check_text(const a_user_type *t);
void udt_default_value(const a_user_type *t, a_value &v);
void udt_check_value(const a_user_type *t, a_value &v);
void udt_init_record(a_user_type *t, int32_t domain);

// The radix tree alone (record or none into the slot of id).
bool udt_tree_set(a_udt_id_tree *tree, uint32_t id, a_user_type *record);
a_user_type *udt_tree_get(const a_udt_id_tree *tree, uint32_t id);
void udt_tree_free(a_udt_id_tree *tree);
