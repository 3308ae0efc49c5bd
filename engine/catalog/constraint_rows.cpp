// The catalog rows of constraints (constraint_rows.h).
#include "engine/catalog/constraint_rows.h"

#include <stdio.h>
#include <strings.h>

#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/table_create.h"
#include "engine/catalog/table_def.h"
#include "engine/request/request_error.h"
#include "engine/values/value.h"

namespace {

// Reads and changes constraint rows by opening a catalog cursor for an operation, setting keys on
// the columns whose values are given and fetching the match. The two find functions hand their
// cursor, standing on the row, to the caller; the stepping function keeps its cursor in the
// caller's variable; the rest free theirs before returning. An insert writes the constraint row
// first and then, for checks, the condition row under the same id, while a delete removes the
// condition row first. Operations that change rows judge success by the request's pending error.
enum : uint32_t { CON_ID = 0, CON_TYPE = 1, CON_REF_OBJECT = 2, CON_TABLE_OBJECT = 3, CON_NAME = 4 };
enum : uint32_t { CHK_ID = 0, CHK_DEFN = 1 };
// A letter's position is its type code, from T at 0 to U at 4, so the order must match the
// CONSTRAINT_ values: 'F' is at 3, CONSTRAINT_FOREIGN_KEY.
const char kLetters[] = "TCPFU";

a_catalog_cursor *open_cursor(uint32_t id) { return cat_open_catalog_cursor(id); }

// The 64-bit key goes in as low half, then high half: 0x0000000200000005 is passed as 5 and 2. The
// insert stores object ids in the same order, which the lookups depend on.
void set_key64(a_catalog_cursor *c, uint32_t n, uint64_t v) { catcur_set_key_len(c, n, uint32_t(v), uint32_t(v >> 32)); }

bool has_object(uint64_t v) { return v != CONSTRAINT_NO_OBJECT; }

// Catalog and temporary tables have no constraint rows.
bool without_rows(const TableDef *t) {
    // A null table counts as having rows, so inserts and deletes may pass null and go by object id
    // alone.
    return t && (cat_is_system_table_id(t->table_id) || t->table_id >= TABLE_ID_TEMP_BASE);
}

std::string name_of(a_catalog_cursor *c) {
    if (catcur_is_null(c, CON_NAME)) return std::string();
    uint32_t n = 0;
    const uint8_t *b = catcur_get_bytes(c, CON_NAME, &n);
    return std::string(reinterpret_cast<const char *>(b), n);
}

int type_of_row(a_catalog_cursor *c) {
    uint32_t n = 0;
    const uint8_t *b = catcur_is_null(c, CON_TYPE) ? nullptr : catcur_get_bytes(c, CON_TYPE, &n);
    // A NULL or empty type column leaves n at 0 and answers CONSTRAINT_ANY without touching b.
    return n ? cat_constraint_type_of(char(b[0])) : CONSTRAINT_ANY;
}

// A type outside 0 to 4 sets no key, so rows of all types match.
void set_type_key(a_catalog_cursor *c, int type) {
    if (type >= CONSTRAINT_TABLE_CHECK && type < CONSTRAINT_ANY) {
        const char letter[2] = {cat_constraint_letter(type), 0};
        catcur_set_key_string(c, CON_TYPE, letter);
    }
}

// Removes the condition rows of the id. Finding none is a success, which lets callers use it for
// constraints that are not checks.
bool delete_check_row(uint32_t id) {
    a_catalog_cursor *c = open_cursor(CAT_TABLE_CHECK);
    if (!c) return false;
    catcur_set_key(c, CHK_ID, id);
    while (catcur_fetch_next(c))
        if (!catcur_delete_row(c, 1, 1)) break;
    catcur_free(c);
    return !err_pending();
}

bool no_error() { return !err_pending(); }

}  // namespace

char cat_constraint_letter(int type) { return type >= 0 && type < CONSTRAINT_ANY ? kLetters[type] : '?'; }

// The loop stops before the string's terminating zero, so a zero letter also answers
// CONSTRAINT_ANY.
int cat_constraint_type_of(char letter) {
    for (int i = 0; i < CONSTRAINT_ANY; i++)
        if (kLetters[i] == letter) return i;
    return CONSTRAINT_ANY;
}

std::string cat_constraint_default_name(uint32_t id) {
    char text[24];
    // The id prints as a signed int, at most 11 characters, so 24 bytes are ample. Insert and
    // cat_constraint_has_named both build the name here; a change of format would make default
    // names already stored look like given ones.
    snprintf(text, sizeof text, "OVX%d", int(id));
    return text;
}

a_catalog_cursor *cat_constraint_find(int type, uint64_t table_object_id, const char *name, uint64_t ref_object_id) {
    a_catalog_cursor *c = open_cursor(CAT_TABLE_CONSTRAINT);
    if (!c) return nullptr;
    set_type_key(c, type);
    if (has_object(table_object_id)) set_key64(c, CON_TABLE_OBJECT, table_object_id);
    if (has_object(ref_object_id)) set_key64(c, CON_REF_OBJECT, ref_object_id);
    if (name) catcur_set_key_string(c, CON_NAME, name);
    if (catcur_fetch_next(c)) return c;
    catcur_free(c);
    return nullptr;
}

a_catalog_cursor *cat_constraint_find_by_id(uint32_t id) {
    a_catalog_cursor *c = open_cursor(CAT_TABLE_CONSTRAINT);
    if (!c) return nullptr;
    catcur_set_key(c, CON_ID, id);
    if (catcur_fetch_next(c)) return c;
    catcur_free(c);
    return nullptr;
}

// The type and object are used only when the cursor is opened; later calls just step it. A caller
// that stops before the end must free the cursor itself. After the end it is null again, so
// another call would start over.
bool cat_constraint_next_of_type(a_catalog_cursor **cursor, int type, uint64_t ref_object_id, uint32_t *id,
                                 std::string *name) {
    if (!*cursor) {
        *cursor = open_cursor(CAT_TABLE_CONSTRAINT);
        if (!*cursor) return false;
        set_type_key(*cursor, type);
        if (has_object(ref_object_id)) set_key64(*cursor, CON_REF_OBJECT, ref_object_id);
    }
    if (!catcur_fetch_next(*cursor)) {
        catcur_free(*cursor);
        *cursor = nullptr;
        return false;
    }
    *id = catcur_get_int(*cursor, CON_ID);
    if (name) *name = name_of(*cursor);
    return true;
}

// False both when there is no row and when the condition is NULL; the caller's text is then left
// as it was.
bool cat_constraint_check_text(uint32_t id, std::string *text) {
    a_catalog_cursor *c = open_cursor(CAT_TABLE_CHECK);
    if (!c) return false;
    catcur_set_key(c, CHK_ID, id);
    bool found = false;
    if (catcur_fetch_next(c) && !catcur_is_null(c, CHK_DEFN)) {
        uint32_t n = 0;
        const uint8_t *b = catcur_get_bytes(c, CHK_DEFN, &n);
        text->assign(reinterpret_cast<const char *>(b), n);
        found = true;
    }
    catcur_free(c);
    return found;
}

// A NULL name reads as empty, differs from the default and so counts as a given name.
bool cat_constraint_has_named(int type, uint64_t ref_object_id) {
    a_catalog_cursor *c = nullptr;
    uint32_t id = 0;
    std::string name;
    while (cat_constraint_next_of_type(&c, type, ref_object_id, &id, &name))
        if (strcasecmp(name.c_str(), cat_constraint_default_name(id).c_str()) != 0) {
            // The walk stops early here, so the cursor has not been freed by the stepping
            // function.
            catcur_free(c);
            return true;
        }
    return false;
}

bool cat_constraint_id_by_ref(int type, uint64_t ref_object_id, const char *name, uint32_t *id) {
    a_catalog_cursor *c = cat_constraint_find(type, CONSTRAINT_NO_OBJECT, name, ref_object_id);
    if (!c) return false;
    *id = catcur_get_int(c, CON_ID);
    catcur_free(c);
    return true;
}

// The table must not be null, since its object id is read for the key. The id is written only when
// a row is found.
bool cat_constraint_id_by_table(int type, const TableDef *table, const char *name, uint32_t *id) {
    if (without_rows(table)) return false;
    a_catalog_cursor *c = cat_constraint_find(type, table->object_id, name, CONSTRAINT_NO_OBJECT);
    if (!c) return false;
    *id = catcur_get_int(c, CON_ID);
    catcur_free(c);
    return true;
}

int cat_constraint_type_by_name(const TableDef *table, const char *name, uint64_t *ref_object_id) {
    if (without_rows(table)) return CONSTRAINT_ANY;
    a_catalog_cursor *c = cat_constraint_find(CONSTRAINT_ANY, table->object_id, name, CONSTRAINT_NO_OBJECT);
    if (!c) return CONSTRAINT_ANY;
    const int type = type_of_row(c);
    if (ref_object_id) *ref_object_id = uint64_t(catcur_get_int64(c, CON_REF_OBJECT));
    catcur_free(c);
    return type;
}

bool cat_constraint_insert(int type, const char *name, const char *condition, const TableDef *table,
                           uint64_t table_object_id, uint64_t ref_object_id, uint32_t *new_id) {
    // 1. No rows for catalog and temporary tables.
    if (without_rows(table)) return true;
    // 2. The next id.
    a_catalog_cursor *c = open_cursor(CAT_TABLE_CONSTRAINT);
    if (!c) return false;
    a_value largest;
    val_init(largest);
    uint32_t id = 1;
    // An empty table gives a null maximum and the id stays 1; a maximum of 41 gives 42 and the
    // default name OVX42.
    if (catcur_max_value(c, CON_ID, largest, nullptr) && !largest.null) {
        const uint32_t top = uint32_t(largest.word0);
        // The last id that can be given out is CONSTRAINT_LAST_ID itself; once it is present the
        // insert is refused instead of wrapping to an id already used.
        if (top >= CONSTRAINT_LAST_ID) {
            val_release(largest);
            catcur_free(c);
            err_raise(CONSTRAINT_ST_NO_ID);
            return false;
        }
        id = top + 1;
    }
    val_release(largest);
    catcur_free(c);
    // 3-4. The row, named by default when no name is given.
    const std::string text = name ? std::string(name) : cat_constraint_default_name(id);
    c = open_cursor(CAT_TABLE_CONSTRAINT);
    if (!c) return false;
    const char letter[2] = {cat_constraint_letter(type), 0};
    cat_set_column_number(c, CON_ID, id);
    catcur_set_column_string(c, CON_TYPE, letter);
    cat_set_column_number(c, CON_REF_OBJECT, uint32_t(ref_object_id), uint32_t(ref_object_id >> 32));
    cat_set_column_number(c, CON_TABLE_OBJECT, uint32_t(table_object_id), uint32_t(table_object_id >> 32));
    catcur_set_column_string(c, CON_NAME, text.c_str());
    catcur_insert_row(c, 1, 1);
    catcur_free(c);
    if (err_pending()) {
        // The reason (a duplicate name) is reported as the name not being
        // usable.
        err_clear();
        err_raise(CONSTRAINT_ST_NOT_WRITTEN, text.c_str());
        return false;
    }
    // 5. The condition of a check.
    if (type == CONSTRAINT_TABLE_CHECK || type == CONSTRAINT_COLUMN_CHECK) {
        c = open_cursor(CAT_TABLE_CHECK);
        bool written = false;
        if (c) {
            cat_set_column_number(c, CHK_ID, id);
            // A check without a condition still gets its row, with NULL in it;
            // cat_constraint_check_text then answers false for it.
            if (condition)
                catcur_set_column_string(c, CHK_DEFN, condition);
            else
                catcur_set_column_null(c, CHK_DEFN);
            written = catcur_insert_row(c, 1, 1) != 0;
            catcur_free(c);
        }
        if (!written) {
            // The cause of the failure is dropped so that the caller sees one status,
            // CONSTRAINT_ST_NO_ID.
            err_clear();
            err_raise(CONSTRAINT_ST_NO_ID);
            return false;
        }
    }
    if (new_id) *new_id = id;
    return no_error();
}

bool cat_constraint_delete_by_id(uint32_t id) {
    // If the condition row cannot be removed the constraint row stays, so that no condition is
    // left without its constraint.
    if (!delete_check_row(id)) return false;
    a_catalog_cursor *c = cat_constraint_find_by_id(id);
    if (c) {
        catcur_delete_row(c, 1, 1);
        catcur_free(c);
    }
    return no_error();
}

// Each pass searches afresh and frees its cursor before deleting, so no open cursor stands on a
// row being removed. With all false it ends after one deletion. With type CONSTRAINT_ANY and
// neither object id given no key is set, and all would then take in the constraints of every
// table.
bool cat_constraint_delete_matching(bool all, int type, const TableDef *table, uint64_t table_object_id,
                                    uint64_t ref_object_id) {
    if (without_rows(table)) return true;
    for (;;) {
        a_catalog_cursor *c = cat_constraint_find(type, table_object_id, nullptr, ref_object_id);
        if (!c) break;
        const uint32_t id = catcur_get_int(c, CON_ID);
        catcur_free(c);
        // Only checks have an ISYSCHECK row; deleting by id removes it too.
        if (!cat_constraint_delete_by_id(id) || !all) break;
    }
    return no_error();
}

// An id without a condition row changes nothing and is no error; no row is added for it.
bool cat_constraint_set_check_text(uint32_t id, const char *text) {
    a_catalog_cursor *c = open_cursor(CAT_TABLE_CHECK);
    if (!c) return false;
    catcur_set_key(c, CHK_ID, id);
    if (catcur_fetch_next(c)) {
        catcur_set_column_string(c, CHK_DEFN, text);
        catcur_update_row(c, 1, 1);
    }
    catcur_free(c);
    return no_error();
}

// As with the condition text, an unknown id is passed over silently.
bool cat_constraint_rename(uint32_t id, const char *name) {
    a_catalog_cursor *c = cat_constraint_find_by_id(id);
    if (c) {
        catcur_set_column_string(c, CON_NAME, name);
        catcur_update_row(c, 1, 1);
        catcur_free(c);
    }
    return no_error();
}
