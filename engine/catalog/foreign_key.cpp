/*
 * Builds reference-counted descriptions of foreign keys, either by reading catalog rows or by
 * walking the indexes of a loaded table definition. Both builders return objects of the same
 * class, which differ in whether they carry an index pointer. That pointer decides later how the
 * column pairs are found: from the index's entries in memory, or through a fresh catalog cursor on
 * each call. The caller owns one reference to each returned description and gives it up with
 * Release.
 */
#include "engine/catalog/foreign_key.h"

#include <string.h>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/table_def.h"

namespace {

// Only the first byte is looked at, in either case; a null or empty value counts as no.
bool is_yes(a_catalog_cursor *c, uint32_t n) {
    if (catcur_is_null(c, n)) return false;
    uint32_t length = 0;
    const uint8_t *b = catcur_get_bytes(c, n, &length);
    return b && length >= 1 && (b[0] == 'Y' || b[0] == 'y');
}

// Holds what is needed from one ISYSFKEY row, so that its cursor can be freed before the index
// rows are looked up.
struct a_key_row {
    uint32_t foreign_table, foreign_index, primary_table;
    uint8_t flags;
};
}  // namespace

const a_interface_id kIFKeyId = interface_id_make("5D1A7C43-2B8E-4F11-9A63-0C7E51B2D301", 1);

// The count starts at 0, so whoever creates a description must call AddRef before handing it out.
// The index pointer is stored without a reference and has to stay valid as long as column pairs
// are read through it.
SysFKey::SysFKey(Database *db, an_index *index, uint32_t primary_table, uint32_t foreign_table, uint32_t foreign_index,
                 const char *name, uint8_t flags)
    : db_(db),
      index_(index),
      primary_table_(primary_table),
      foreign_table_(foreign_table),
      foreign_index_(foreign_index),
      name_(name ? name : ""),
      flags_(flags) {}

int SysFKey::QueryInterface(const void *id, void **out) {
    if (interface_id_equal(id, kOVUnknownId) || interface_id_equal(id, kIFKeyId)) {
        // A successful query adds a reference that the caller must release.
        AddRef();
        *out = this;
        return 1;
    }
    *out = nullptr;
    return 0;
}

int32_t SysFKey::Release() {
    // The new count is kept in a local because the object, and refs_ with it, may be gone by the
    // time it is returned.
    const int32_t n = --refs_;
    if (n <= 0) delete this;
    return n;
}

// Each call searches all entries for the smallest child column id above the given one, so the walk
// needs no state in the object. For child columns stored as 5, 2, 9, starting from 0 yields 2, 5
// and 9, then 0 with the answer 0.
int SysFKey::NextColumnPair(uint32_t *column_id, uint32_t *value) {
    const uint32_t after = *column_id;
    bool found = false;
    uint32_t next = 0, parent = 0;
    if (index_) {
        for (const an_index_column &e : index_->columns) {
            if (!e.column) continue;
            const uint32_t id = e.column->column_id();
            // Skips ids already reported and ids no better than the best so far; of two entries
            // with the same id the first one wins.
            if (id <= after || (found && id >= next)) continue;
            found = true;
            next = id;
            parent = e.words[0];
        }
    } else if (a_catalog_cursor *c = cat_catalog_cursor(db_, CATID_ISYSIDXCOL)) {
        catcur_set_key(c, SYSIDXCOL_TABLE_ID, foreign_table_);
        catcur_set_key(c, SYSIDXCOL_INDEX_ID, foreign_index_);
        // The least column id above the one given, whatever order the rows
        // come in.
        while (catcur_fetch_next(c)) {
            const uint32_t id = catcur_get_int(c, SYSIDXCOL_COLUMN_ID);
            if (id <= after || (found && id >= next)) continue;
            found = true;
            next = id;
            // A null parent column is reported as 0, while the pair itself still counts as found.
            parent = catcur_is_null(c, SYSIDXCOL_PRIMARY_COLUMN_ID) ? 0 : catcur_get_int(c, SYSIDXCOL_PRIMARY_COLUMN_ID);
        }
        catcur_free(c);
    }
    *column_id = found ? next : 0;
    *value = found ? parent : 0;
    return found ? 1 : 0;
}

std::vector<SysFKey *> cat_fkeys_from_catalog(Database *db, uint32_t table_id, bool as_parent, const char *name) {
    std::vector<SysFKey *> out;
    std::vector<a_key_row> rows;
    a_catalog_cursor *c = cat_catalog_cursor(db, CATID_ISYSFKEY);
    if (!c) return out;
    // The same table id selects either the keys the table declares or the keys that refer to it,
    // depending on which column is keyed.
    catcur_set_key(c, as_parent ? SYSFKEY_PRIMARY_TABLE_ID : SYSFKEY_FOREIGN_TABLE_ID, table_id);
    while (catcur_fetch_next(c)) {
        a_key_row r;
        r.foreign_table = catcur_get_int(c, SYSFKEY_FOREIGN_TABLE_ID);
        r.foreign_index = catcur_get_int(c, SYSFKEY_FOREIGN_INDEX_ID);
        r.primary_table = catcur_get_int(c, SYSFKEY_PRIMARY_TABLE_ID);
        r.flags = uint8_t((is_yes(c, SYSFKEY_CHECK_ON_COMMIT) ? FKEY_FLAG_CHECK_ON_COMMIT : 0) |
                          (is_yes(c, SYSFKEY_NULLS) ? FKEY_FLAG_NULLS : 0));
        rows.push_back(r);
    }
    catcur_free(c);
    for (const a_key_row &r : rows) {
        a_catalog_cursor *k = cat_catalog_cursor(db, CATID_ISYSIDX);
        if (!k) break;
        catcur_set_key(k, SYSIDX_TABLE_ID, r.foreign_table);
        catcur_set_key(k, SYSIDX_INDEX_ID, r.foreign_index);
        // The name belongs to the index row, not the ISYSFKEY row, so the filter acts here: a key
        // whose index has another name finds no row and is left out.
        if (name) catcur_set_key_string(k, SYSIDX_INDEX_NAME, name);
        if (catcur_fetch_next(k)) {
            const char *index_name = catcur_is_null(k, SYSIDX_INDEX_NAME) ? "" : catcur_get_cstring(k, SYSIDX_INDEX_NAME);
            // The third flag comes from the index row, which is why it is added only now to the
            // two read earlier.
            const uint8_t flags = uint8_t(r.flags | (is_yes(k, SYSIDX_NOT_ENFORCED) ? FKEY_FLAG_NOT_ENFORCED : 0));
            auto *key = new SysFKey(db, nullptr, r.primary_table, r.foreign_table, r.foreign_index, index_name, flags);
            key->AddRef();
            out.push_back(key);
        }
        catcur_free(k);
    }
    return out;
}

std::vector<SysFKey *> cat_fkeys_from_table(TableDef *def) {
    std::vector<SysFKey *> out;
    for (an_index_ref *r = def->indexes; r; r = r->next) {
        for (an_index *ix = r->first; ix; ix = ix->next) {
            if (!ix->is_foreign()) continue;
            // An index whose parent table is not linked gets TABLE_ID_NONE instead of an id.
            const uint32_t primary = ix->primary_table ? ix->primary_table->table_id : TABLE_ID_NONE;
            // The commit flag belongs to the single index, but whether nulls are allowed is asked
            // of the reference that its indexes hang from.
            const uint8_t flags = uint8_t(((ix->fkey_flags & FKEY_AT_COMMIT) ? FKEY_FLAG_CHECK_ON_COMMIT : 0) |
                                          (r->allows_nulls() ? FKEY_FLAG_NULLS : 0));
            const char *name = cat_index_def_name(ix);
            auto *key = new SysFKey(def->database, ix, primary, def->table_id, ix->index_number, name, flags);
            key->AddRef();
            out.push_back(key);
        }
    }
    return out;
}
