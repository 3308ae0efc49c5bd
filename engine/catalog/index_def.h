// Index definitions and index references of a table definition.
//
// An `an_index` stands for one catalog index, primary key, unique
// constraint or foreign key: kind, columns with their order, and flags. An
// `an_index_ref` groups the definitions of one table that share one
// physical index and summarises their flags; a virtual reference (flag
// 0x01) has no definitions and no pages.
//
// Definitions and references change only under the table definition's
// lock; readers that hold the definition read them without locks.
#pragma once

#include <stdint.h>

#include <vector>

#include <string>

class TableDef;
class a_column_def;
class a_physical_index;
struct an_index_ref;
struct InternedName;
class an_ixcol;

// Kinds of a definition.
enum : int32_t { INDEX_KIND_PRIMARY = 1, INDEX_KIND_FOREIGN = 2, INDEX_KIND_OTHER = 3 };

// Definition flags.
enum : uint8_t {
    INDEX_DEF_KEY = 0x01,
    INDEX_DEF_UNIQUE = 0x02,
    INDEX_DEF_KEPT = 0x04,
    INDEX_DEF_UNIQUE_IN_EFFECT = 0x08,
    INDEX_DEF_NULLS = 0x10,
    INDEX_DEF_PARENT_RESOLVED = 0x40,
    INDEX_DEF_CREATED = 0x50,
};

// Foreign-key flags of a definition.
enum : uint8_t { FKEY_ALL_OR_NONE = 0x02, FKEY_BY_VALUES = 0x04, FKEY_AT_COMMIT = 0x20 };

// Flags of a reference.
enum : uint8_t {
    INDEX_REF_VIRTUAL = 0x01,
    INDEX_REF_KEPT = 0x02,
    INDEX_REF_UNIQUE = 0x04,
    INDEX_REF_KEY = 0x08,
    INDEX_REF_UNIQUE_IN_EFFECT = 0x10,
    INDEX_REF_PRIMARY = 0x20,
    INDEX_REF_REFERENCEABLE = 0x40,
    INDEX_REF_HAS_FOREIGN = 0x80,
};
// Second flags of a reference.
enum : uint8_t {
    INDEX_REF2_NULLS = 0x01,
    INDEX_REF2_SOME_LOW_BITS = 0x02,
    INDEX_REF2_SOME_BIT0 = 0x04,
    INDEX_REF2_RESTRICTING_CHILD = 0x08,
};

// One key column: its definition, three words the loader fills and the
// order byte (bit 0: ascending).
struct an_index_column {
    a_column_def *column = nullptr;
    uint32_t words[3] = {0, 0, 0};
    uint8_t order = 1;
    bool ascending() const { return (order & 1) != 0; }
};
using an_index_column_vector = std::vector<an_index_column>;

class an_index {
public:
    an_index *next = nullptr;
    TableDef *table = nullptr;
    uint32_t word0 = 0;
    an_index_ref *ref = nullptr;
    int64_t object_id = -1;
    int32_t phys_index_id = -1;
    uint32_t word1 = 0;
    int32_t kind = INDEX_KIND_OTHER;
    uint8_t fkey_flags = 0;
    uint32_t unique = 0;
    uint32_t rank = 10;
    uint32_t index_number = 0;
    // The referenced table of a foreign key, and the ids its ISYSFKEY row
    // names (table, index number) with its match word.
    TableDef *primary_table = nullptr;
    uint32_t primary_table_id = 0, primary_index_id = 0;
    uint32_t match_type = 0;
    uint8_t load_flags = 0;  // 0x01 referencing foreign keys loaded
    an_index *primary_def = nullptr;
    void *further = nullptr;
    an_index_column_vector columns;
    uint8_t flags = INDEX_DEF_CREATED;
    uint8_t flags2 = 0;
    // One reference held; none for an unnamed definition.
    InternedName *name = nullptr;
    // The column objects built so far (build column objects).
    an_ixcol *ixcols = nullptr;

    an_index() = default;
    // Frees the column objects and drops the name's reference.
    ~an_index();
    an_index(const an_index &) = delete;
    an_index &operator=(const an_index &) = delete;

    bool is_key() const { return (flags & INDEX_DEF_KEY) != 0; }
    bool is_unique() const { return (flags & INDEX_DEF_UNIQUE) != 0; }
    bool allows_nulls() const { return (flags & INDEX_DEF_NULLS) != 0; }
    bool is_foreign() const { return kind == INDEX_KIND_FOREIGN; }
    bool is_primary() const { return kind == INDEX_KIND_PRIMARY; }
};

// A hypothetical index the index consultant invents: up to 8 columns,
// filled from slot 0 without gaps, with estimates but no pages.
enum : uint32_t { VIRTUAL_INDEX_COLUMNS = 8, VIRTUAL_ORDER_UNORDERED = 0, VIRTUAL_ORDER_ASC = 1,
                  VIRTUAL_ORDER_DESC = 2 };
struct a_virtual_index {
    a_column_def *columns[VIRTUAL_INDEX_COLUMNS] = {};
    uint32_t order[VIRTUAL_INDEX_COLUMNS] = {};
    float estimate = 1.0f;
    uint16_t levels = 1;
    bool unique = false;
    InternedName *name = nullptr;  // not owned
    // Holds the made-up name: the table name and up to 8 column names with
    // their separators.
    std::string name_buffer;

    uint32_t column_count() const;
};

struct an_index_ref {
    a_physical_index *physical = nullptr;
    an_index_ref *next = nullptr;
    // A real reference's first definition; a virtual one has none.
    an_index *first = nullptr;
    // A virtual reference's index (none for a real one).
    a_virtual_index *virtual_index = nullptr;
    uint8_t flags = 0;
    uint8_t flags2 = INDEX_REF2_NULLS;
    uint32_t referencing_loaded = 0;

    bool is_virtual() const { return (flags & INDEX_REF_VIRTUAL) != 0; }
    bool allows_nulls() const { return (flags2 & INDEX_REF2_NULLS) != 0; }
    bool is_primary() const { return (flags & INDEX_REF_PRIMARY) != 0; }
};

// Number of key columns, column definition of key column n (none beyond
// the last) and its direction (a reference without definitions answers
// ascending). A virtual reference answers from its slots: the filled ones,
// slot n for n up to 7, ascending unless the order word is 2.
uint32_t cat_index_column_count(const an_index_ref *ref);
a_column_def *cat_index_column(const an_index_ref *ref, uint32_t n);
bool cat_index_column_ascending(const an_index_ref *ref, uint32_t n);
// The table whose rows the reference indexes (none for a virtual one).
TableDef *cat_index_table(const an_index_ref *ref);

// The reference's name: the virtual index's (its name object, else
// "<table>.<col>,<col> desc," made in its buffer), else the first
// definition's; none when there is no name.
const char *cat_index_name(an_index_ref *ref);
// The definition's name, or none.
const char *cat_index_def_name(const an_index *def);
// Holds a reference to the new name (may be none) and drops the old one.
void cat_index_set_name(an_index *def, InternedName *name);
// Whether one of the definition's columns is the column.
bool cat_index_contains_column(const an_index *def, const a_column_def *column);
// For two virtual references of the same uniqueness and column count:
// whether every column of a is a column of b at the same position, or
// anywhere in b where either side is unordered. Real references answer no.
bool cat_index_same_virtual_columns(const an_index_ref *a, const an_index_ref *b);
// The column record at *position, which moves on; none past the last.
const an_index_column *cat_index_next_column(const an_index *def, uint32_t *position);
// The id of the key column after the one with column_id (the first for
// 0); 0 when there is none.
uint32_t cat_index_next_column_id(const an_index *def, uint32_t column_id);
// A key column as (column id, 'A' or 'D').
struct an_index_column_spec {
    uint32_t column_id;
    char order;
};
// Whether the definition has exactly these columns in this order with
// these directions.
bool cat_index_same_columns(const an_index *def, const an_index_column_spec *columns, uint32_t count);
// Sets the definition's table and its physical index's table.
void cat_index_set_table(an_index *def, TableDef *table);

// Estimates the cost model reads: levels (virtual: its count, 1 without an
// object), leaf pages (virtual: its estimate, 1.0 without an object), and
// the dbspace (virtual: the table of its first column, 15 without one).
int32_t cat_index_level_estimate(const an_index_ref *ref);
float cat_index_page_estimate(const an_index_ref *ref);
uint16_t cat_index_dbspace(const an_index_ref *ref);
// The row count of the definition's table.
double cat_index_table_row_count(const an_index *def);

// Recomputes the reference's flags from its definitions: bits 0x01, 0x02
// and second-flag 0x08 kept, NULLs allowed unless a definition refuses them.
void cat_index_summarise_flags(an_index_ref *ref);
// Takes the first definition out of the table's first reference (a bound
// foreign key unlinked from its referenced key, the foreign keys bound to
// a key made to forget it) and summarises the reference's flags again; a reference left without
// definitions is unlinked, its physical index released and the reference
// freed. Answers the definition (the caller's now), none when the table has
// no references.
an_index *cat_index_remove_first(TableDef *table);
// Inserts the definition into the reference's list by rank (after those of
// lower or equal rank) and summarises the flags.
void cat_index_attach(an_index_ref *ref, an_index *def);

// One key column of a definition as the interface sees it.
class IIndexColumn {
public:
    virtual uint32_t table_id() const = 0;
    virtual uint32_t index_number() const = 0;
    virtual uint32_t position() const = 0;
    virtual uint32_t column_id() const = 0;
    virtual bool ascending() const = 0;

protected:
    ~IIndexColumn() = default;
};

class an_ixcol final : public IIndexColumn {
public:
    an_ixcol(an_index *def, uint32_t position);
    uint32_t table_id() const override { return table_id_; }
    uint32_t index_number() const override { return index_number_; }
    uint32_t position() const override { return position_; }
    uint32_t column_id() const override { return column_id_; }
    bool ascending() const override { return ascending_; }

    an_index *def;
    an_ixcol *next = nullptr;

private:
    uint32_t table_id_;
    uint32_t index_number_;
    uint32_t position_;
    uint32_t column_id_;
    bool ascending_;
};

// Makes one column object for every key column not yet in the
// definition's list (same column id and position), appended in key order.
void cat_index_build_column_objects(an_index *def);
// The object after the cursor's (the first for none); none at the end.
an_ixcol *cat_index_next_column_object(const an_index *def, an_ixcol **cursor);

// ---- keys of one definition, foreign keys and inserts ----
struct an_index_key;
struct a_blink_caller;

enum : int {
    INDEX_ST_OK = 715,
    INDEX_ST_NOT_FOREIGN = 534,       // SQLCODE -300
    INDEX_ST_PARENT_UNKNOWN = 307,    // SQLCODE -821: the referenced index is missing
};

// Mark / unmark unique column: a unique definition of exactly one column
// sets / clears the column's unique-key flag (0x02 of flags A).
void cat_index_mark_unique_column(an_index *def);
void cat_index_unmark_unique_column(an_index *def);
// Whether a key column's definition has flag 0x01 of flags A set, and the
// first such position (none: *position untouched).
bool cat_index_any_column_flagged(const an_index *def, uint32_t *position);

// What binds a foreign key to the definition it references when it is not
// bound yet (the catalog's index loading installs it): 715 with *primary
// set, else the status.
typedef int (*a_fkey_binder)(an_index *fk, an_index **primary);
void cat_set_fkey_binder(a_fkey_binder binder);
// The referenced definition of a foreign key: 534 for a definition that is
// not one; 715 when it is bound (the parent-resolved flag set); else the
// binder's answer, 307 when there is no binder or it found none (the flag
// then cleared).
int cat_index_resolve_parent(an_index *fk, an_index **primary);
// The parent side of a foreign key for a child key: the referenced
// definition found, the parent key made of the child key's columns, and the
// parent's check and hold; *missing when the parent key is missing but
// held for a later check.
int cat_index_open_fkey_check(a_blink_caller &caller, an_index *fk, const an_index_key &key, bool *missing);

// What loads the foreign keys referencing a key definition (the catalog's
// index loading installs it); 715 or the status.
typedef int (*a_referencing_loader)(an_index *key_def);
void cat_set_referencing_loader(a_referencing_loader loader);
// For every definition of the reference that is a key and not a foreign
// key, its referencing foreign keys loaded (nothing for one whose load
// flag 0x01 is set); stops at the first failure. 534 when keys are left to
// load and no loader is installed. The reference's loaded word is set when
// every definition is loaded.
int cat_index_load_referencing_keys(an_index_ref *ref);

// The physical index's insert of the key (a virtual reference has none:
// 534).
int cat_index_call_insert(a_blink_caller &caller, an_index_ref *ref, const an_index_key &key,
                          const an_index **failed);
