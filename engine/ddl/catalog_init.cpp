// A new database's catalog and tables and indexes made as catalog rows (see
// catalog_init.h).
#include "engine/ddl/catalog_init.h"

#include <string.h>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/catalog_load.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/id_counters.h"
#include "engine/catalog/index_build_source.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/index_load.h"
#include "engine/catalog/physical_index.h"
#include "engine/catalog/physidx_state.h"
#include "engine/catalog/table_create.h"
#include "engine/catalog/table_def.h"
#include "engine/ddl/user_login.h"
#include "engine/ddl/catalog_layouts_gen.h"
#include "engine/ddl/new_catalog.h"
#include "engine/expr/dfe_domain.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/store/db_page.h"
#include "engine/table/blink.h"
#include "engine/table/blink_build.h"
#include "engine/values/row.h"
#include "engine/values/user_def.h"
#include "engine/values/value.h"

namespace {

// Catalog tables written here (their columns: catalog_columns.h).
enum : uint32_t {
    T_ISYSTAB = 1,
    T_ISYSTABCOL = 2,
    T_ISYSIDX = 3,
    T_ISYSPHYSIDX = 4,
    T_ISYSIDXCOL = 5,
    T_ISYSFKEY = 6,
    T_ISYSFILE = 7,
    T_ISYSUSER = 9,
    T_ISYSGROUP = 13,
    T_ISYSUSERAUTHORITY = 63,
    T_ISYSOBJECT = 60,
};

void set_word(dfv_RowValues &row, uint32_t n, uint32_t v) {
    a_value *p = row.ValuePtr(n);
    val_set_data(*p, uintptr_t(v), 0, p->domain, false);
    p->defined = 1;
}

void set_text(dfv_RowValues &row, uint32_t n, const char *text) {
    const int domain = row.ColumnDomain(n);
    row.SetColumnCString(n, text);
    row.ValuePtr(n)->domain = uint8_t(domain);
}

// The largest object id of a column of a catalog table (0 when none).
uint64_t largest_object_id(TableDef *table, uint32_t column) {
    if (!table) return 0;
    a_catalog_cursor *c = catcur_open_table(table);
    uint64_t best = 0;
    while (c && catcur_fetch_next(c) == 1) {
        if (catcur_is_null(c, column)) continue;
        const uint64_t v = uint64_t(catcur_get_int64(c, column));
        if (v != ~uint64_t(0) && v > best) best = v;
    }
    if (c) catcur_free(c);
    return best;
}

// A new index's object id, from the database's object-id counter (kept past
// every table's and every index's), with its ISYSOBJECT row.
uint64_t new_index_object_id(Database *db) {
    const uint64_t tables = largest_object_id(db->catalog.pinned[T_ISYSTAB], SYSTAB_OBJECT_ID);
    const uint64_t indexes = largest_object_id(db->catalog.pinned[T_ISYSIDX], SYSIDX_OBJECT_ID);
    return cat_alloc_object_id(db, OBJECT_KIND_INDEX, 1, tables > indexes ? tables : indexes);
}

int32_t next_physical_id(const TableDef *def) {
    int32_t best = 0;
    for (const an_index_ref *r = def->indexes; r; r = r->next)
        if (r->physical && r->physical->phys_index_id > best) best = r->physical->phys_index_id;
    return best + 1;
}

uint32_t next_index_number(const TableDef *def) {
    uint32_t best = 0;
    for (const an_index_ref *r = def->indexes; r; r = r->next)
        for (const an_index *d = r->first; d; d = d->next)
            if (d->index_number > best) best = d->index_number;
    return best + 1;
}

a_column_def *column_by_id(TableDef *def, uint32_t column_id) {
    for (a_column_def *c = def->columns; c; c = c->next)
        if (c->column_id() == column_id) return c;
    return nullptr;
}

bool write_fkey_row(TableDef *def, uint32_t number, const a_new_index &wanted) {
    a_catalog_cursor *c = catcur_create(def->database->catalog.pinned[T_ISYSFKEY], 0);
    catcur_set_column_data(c, SYSFKEY_FOREIGN_TABLE_ID, def->table_id);
    catcur_set_column_data(c, SYSFKEY_FOREIGN_INDEX_ID, number);
    catcur_set_column_data(c, SYSFKEY_PRIMARY_TABLE_ID, wanted.primary_table_id);
    catcur_set_column_data(c, SYSFKEY_PRIMARY_INDEX_ID, wanted.primary_index_id);
    catcur_set_column_data(c, SYSFKEY_MATCH_TYPE, 0);
    catcur_set_column_string(c, SYSFKEY_CHECK_ON_COMMIT, wanted.check_on_commit ? "Y" : "N");
    catcur_set_column_string(c, SYSFKEY_NULLS, wanted.nulls ? "Y" : "N");
    const bool ok = catcur_insert_row(c, ddl_catalog_row_log(def->database), 0) != 0;
    catcur_free(c);
    return ok;
}

bool write_index_rows(TableDef *def, uint32_t number, int32_t physical, const a_new_index &wanted) {
    Database *db = def->database;
    const uint64_t object_id = new_index_object_id(db);
    if (object_id == 0) return false;
    a_catalog_cursor *c = catcur_create(db->catalog.pinned[T_ISYSIDX], 0);
    catcur_set_column_data(c, SYSIDX_TABLE_ID, def->table_id);
    catcur_set_column_data(c, SYSIDX_INDEX_ID, number);
    catcur_set_column_bigint(c, SYSIDX_OBJECT_ID, uint32_t(object_id), uint32_t(object_id >> 32));
    catcur_set_column_data(c, SYSIDX_PHYS_INDEX_ID, uint32_t(physical));
    catcur_set_column_data(c, SYSIDX_FILE_ID, def->dbspace);
    catcur_set_column_data(c, SYSIDX_INDEX_CATEGORY, uint32_t(wanted.kind));
    catcur_set_column_data(c, SYSIDX_UNIQUE, wanted.kind == INDEX_KIND_OTHER ? wanted.unique : 0);
    catcur_set_column_string(c, SYSIDX_INDEX_NAME, wanted.name.c_str());
    catcur_set_column_string(c, SYSIDX_NOT_ENFORCED, "N");
    bool ok = catcur_insert_row(c, ddl_catalog_row_log(db), 0) != 0;
    catcur_free(c);
    for (uint32_t i = 0; ok && i < wanted.columns.size(); ++i) {
        const a_new_key_column &k = wanted.columns[i];
        c = catcur_create(db->catalog.pinned[T_ISYSIDXCOL], 0);
        catcur_set_column_data(c, SYSIDXCOL_TABLE_ID, def->table_id);
        catcur_set_column_data(c, SYSIDXCOL_INDEX_ID, number);
        catcur_set_column_data(c, SYSIDXCOL_SEQUENCE, i);
        catcur_set_column_data(c, SYSIDXCOL_COLUMN_ID, k.column_id);
        catcur_set_column_string(c, SYSIDXCOL_ORDER, k.ascending ? "A" : "D");
        if (wanted.kind == INDEX_KIND_FOREIGN)
            catcur_set_column_data(c, SYSIDXCOL_PRIMARY_COLUMN_ID, k.primary_column_id);
        else
            catcur_set_column_null(c, SYSIDXCOL_PRIMARY_COLUMN_ID);
        ok = catcur_insert_row(c, ddl_catalog_row_log(db), 0) != 0;
        catcur_free(c);
    }
    return ok && !err_pending();
}

// Deletes the rows of the table's index of that number from a catalog
// table keyed by (table id, index number) in its first two columns.
bool delete_keyed_rows(TableDef *catalog, uint32_t table_id, uint32_t number) {
    a_catalog_cursor *c = catcur_create(catalog, 0);
    catcur_set_key(c, 0, table_id);
    catcur_set_key(c, 1, number);
    bool ok = true;
    while (ok && catcur_fetch_next(c) == 1) ok = catcur_delete_row(c, ddl_catalog_row_log(catalog->database), 0) != 0;
    catcur_free(c);
    return ok;
}

// An index that could not be made leaves no rows: its ISYSIDX, ISYSIDXCOL
// and ISYSFKEY rows go again, with the error that ended it kept.
void delete_index_rows(TableDef *def, uint32_t number) {
    Database *db = def->database;
    a_request_error_state saved;
    req_save_error(&saved);
    err_clear();
    for (uint32_t id : {T_ISYSIDXCOL, T_ISYSIDX, T_ISYSFKEY}) delete_keyed_rows(db->catalog.pinned[id], def->table_id, number);
    err_clear();
    req_restore_error(&saved);
}

// Takes the index's reference off the definition again (its tree could
// not be built); the rows written stay for the transaction's rollback.
void take_back(TableDef *def, an_index *index) {
    an_index_ref *ref = index->ref;
    if (!ref || ref->first != index || index->next) return;
    for (an_index_ref **p = &def->indexes; *p; p = &(*p)->next)
        if (*p == ref) {
            *p = ref->next;
            ref->next = def->indexes;
            def->indexes = ref;
            delete cat_index_remove_first(def);
            cat_table_derive_index_flags(def, true);
            return;
        }
}

bool refuse(int status, const TableDef *def) {
    if (!err_pending()) err_raise1(status, def->NameText() ? def->NameText() : "");
    return false;
}

// The checks a new index's description must pass before any row is written.
bool index_described(TableDef *def, const a_new_index &wanted) {
    if (wanted.columns.empty() || wanted.columns.size() > 255 || wanted.name.empty() ||
        wanted.kind < INDEX_KIND_PRIMARY || wanted.kind > INDEX_KIND_OTHER)
        return refuse(IXLOAD_ST_NOT_MADE, def);
    for (const a_new_key_column &k : wanted.columns) {
        a_column_def *col = column_by_id(def, k.column_id);
        if (!col) return refuse(IXLOAD_ST_NOT_MADE, def);
        // A primary key's columns never hold NULL.
        if (wanted.kind == INDEX_KIND_PRIMARY && col->allows_null()) return refuse(IXLOAD_ST_NOT_MADE, def);
    }
    if (wanted.kind == INDEX_KIND_PRIMARY && cat_table_primary_key(def)) return refuse(IXLOAD_ST_NOT_MADE, def);
    if (wanted.kind == INDEX_KIND_OTHER && wanted.unique != NEW_INDEX_UNIQUE &&
        wanted.unique != NEW_INDEX_UNIQUE_CONSTRAINT && wanted.unique != NEW_INDEX_NOT_UNIQUE)
        return refuse(IXLOAD_ST_NOT_MADE, def);
    return true;
}

// The definition of the table from its catalog rows: the loaded one, else
// read by the database's loader, else (a loader that plays the catalog's
// part for some tables only) by the catalog's own.
TableDef *read_definition(Database *db, uint32_t id) {
    if (TableDef *def = cat_table_find_loaded(db, id)) return def;
    a_request_error_state saved;
    req_save_error(&saved);
    TableDef *def = cat_find_table(db, id, 0x20000, true, false);
    req_restore_error(&saved);
    if (def) return def;
    int status = CAT_ST_OK;
    return cat_table_load(db, id, false, &status);
}

// The object ids of a catalog table's column (-1 left out).
std::vector<uint64_t> object_ids_of(TableDef *table, uint32_t column) {
    std::vector<uint64_t> ids;
    a_catalog_cursor *c = catcur_open_table(table);
    while (c && catcur_fetch_next(c) == 1) {
        if (catcur_is_null(c, column)) continue;
        const uint64_t v = uint64_t(catcur_get_int64(c, column));
        if (v != ~uint64_t(0)) ids.push_back(v);
    }
    if (c) catcur_free(c);
    return ids;
}

// The ISYSOBJECT rows of the tables and indexes whose ids were handed out
// while the object table was not there yet.
bool write_missing_object_rows(Database *db) {
    TableDef *objects = cat_table_find_loaded(db, T_ISYSOBJECT);
    if (!objects) return false;
    std::vector<uint64_t> present = object_ids_of(objects, 0);
    bool ok = true;
    const struct {
        uint32_t table, column;
        int type;
    } sources[] = {{T_ISYSTAB, SYSTAB_OBJECT_ID, OBJECT_KIND_FIRST}, {T_ISYSIDX, SYSIDX_OBJECT_ID, OBJECT_KIND_INDEX}};
    for (const auto &src : sources) {
        TableDef *t = cat_table_find_loaded(db, src.table);
        if (!t) {
            ok = false;
            break;
        }
        for (uint64_t id : object_ids_of(t, src.column)) {
            bool known = false;
            for (uint64_t p : present) known = known || p == id;
            if (!known && ok) ok = cat_insert_object_row(db, id, src.type, 1);
        }
        t->Release();
    }
    objects->Release();
    return ok && !err_pending();
}

// The users a new database starts with: SYS, who owns the catalog, and the
// DBA user, each with its object id and the authorities DBA and RESOURCE
// (their ISYSUSERAUTHORITY rows), and the group PUBLIC (authority GROUP),
// of which the DBA user is a member (an ISYSGROUP row), so what is granted
// to PUBLIC is granted to it. SYS and PUBLIC never log in (no password);
// the DBA user gets the salted hash of the password the creating start was
// given, none when it was given none.
bool write_first_users(Database *db) {
    TableDef *users = cat_table_find_loaded(db, T_ISYSUSER);
    if (!users) return false;
    TableDef *authorities = cat_table_find_loaded(db, T_ISYSUSERAUTHORITY);
    if (!authorities) {
        users->Release();
        return false;
    }
    bool ok = true;
    const struct {
        uint32_t id;
        const char *name;
        uint32_t authorities[2];
    } first[] = {{USER_ID_SYS, "SYS", {USER_AUTH_DBA, USER_AUTH_RESOURCE}},
                 {USER_ID_DBA, "DBA", {USER_AUTH_DBA, USER_AUTH_RESOURCE}},
                 {USER_ID_PUBLIC, "PUBLIC", {USER_AUTH_GROUP, 0}}};
    for (const auto &u : first) {
        const uint64_t object_id = cat_alloc_object_id(db, OBJECT_KIND_USER, 1);
        if (!object_id) {
            ok = false;
            break;
        }
        a_catalog_cursor *c = catcur_create(users, 0);
        catcur_set_column_data(c, SYSUSER_USER_ID, u.id);
        catcur_set_column_bigint(c, SYSUSER_OBJECT_ID, uint32_t(object_id), uint32_t(object_id >> 32));
        catcur_set_column_string(c, SYSUSER_USER_NAME, u.name);
        const std::string &password = db->start_switches.dba_password;
        std::string hash = u.id == USER_ID_DBA && !password.empty() ? usr_password_hash(u.name, password.c_str()) : "";
        if (u.id == USER_ID_DBA && !password.empty() && hash.empty()) {
            catcur_free(c);
            ok = false;
            break;
        }
        if (hash.empty())
            catcur_set_column_null(c, SYSUSER_PASSWORD);
        else
            catcur_set_column_bytes(c, SYSUSER_PASSWORD, reinterpret_cast<const uint8_t *>(hash.data()),
                                    uint32_t(hash.size()));
        ok = catcur_insert_row(c, ddl_catalog_row_log(db), 0) != 0 && !err_pending();
        catcur_free(c);
        for (uint32_t bit : u.authorities) {
            if (!ok || bit == 0) break;
            a_catalog_cursor *a = catcur_create(authorities, 0);
            catcur_set_column_data(a, SYSUSERAUTHORITY_USER_ID, u.id);
            catcur_set_column_string(a, SYSUSERAUTHORITY_AUTH, user_authority_name(bit));
            ok = catcur_insert_row(a, ddl_catalog_row_log(db), 0) != 0 && !err_pending();
            catcur_free(a);
        }
        if (!ok) break;
    }
    authorities->Release();
    users->Release();
    if (!ok) return false;
    TableDef *groups = cat_table_find_loaded(db, T_ISYSGROUP);
    if (!groups) return false;
    a_catalog_cursor *g = catcur_create(groups, 0);
    catcur_set_column_data(g, SYSGROUP_GROUP_ID, USER_ID_PUBLIC);
    catcur_set_column_data(g, SYSGROUP_GROUP_MEMBER, USER_ID_DBA);
    ok = catcur_insert_row(g, ddl_catalog_row_log(db), 0) != 0 && !err_pending();
    catcur_free(g);
    groups->Release();
    return ok;
}

// ISYSFILE's row of the main dbspace: file 0, the database file, named
// "system"; its long-value map is written by the checkpoint.
bool write_main_dbspace(Database *db) {
    TableDef *files = cat_table_find_loaded(db, T_ISYSFILE);
    if (!files) return false;
    a_catalog_cursor *c = catcur_create(files, 0);
    catcur_set_column_data(c, SYSFILE_FILE_ID, DBSPACE_MAIN);
    catcur_set_column_string(c, SYSFILE_FILE_NAME, db->FileName());
    catcur_set_column_string(c, SYSFILE_DBSPACE_NAME, MAIN_DBSPACE_NAME);
    catcur_set_column_data(c, SYSFILE_STORE_TYPE, 1);
    catcur_set_column_null(c, SYSFILE_LOB_MAP);
    const bool ok = catcur_insert_row(c, ddl_catalog_row_log(db), 0) != 0 && !err_pending();
    catcur_free(c);
    files->Release();
    return ok;
}

}  // namespace

TableDef *ddl_create_table(Connection *conn, const char *name, int32_t creator,
                           const std::vector<a_new_column> &columns, int *status) {
    *status = CAT_ST_OK;
    Database *db = conn->database;
    TableDef *systab = db->catalog.pinned[T_ISYSTAB], *tabcol = db->catalog.pinned[T_ISYSTABCOL];
    if (!systab || !tabcol || columns.empty()) {
        *status = CAT_ST_NOT_MADE;
        if (!err_pending()) err_raise1(CAT_ST_NOT_MADE, name);
        return nullptr;
    }
    dfv_RowValues *row = cat_table_new_row_values(systab);
    set_word(*row, SYSTAB_CREATOR, uint32_t(creator));
    set_word(*row, SYSTAB_FILE_ID, 0);
    set_word(*row, SYSTAB_SERVER_TYPE, SERVER_TYPE_LOCAL);
    set_word(*row, SYSTAB_COMMIT_ACTION, 0);
    set_word(*row, SYSTAB_SHARE_TYPE, 0);
    set_text(*row, SYSTAB_ENCRYPTED, "N");
    *status = cat_table_create(conn, name, *row, nullptr, nullptr, nullptr, false);
    const uint32_t id = *status == CAT_ST_OK ? row->GetInt32(SYSTAB_TABLE_ID) : TABLE_ID_NONE;
    delete row;
    if (*status != CAT_ST_OK) return nullptr;
    for (uint32_t i = 0; i < columns.size(); ++i) {
        const a_new_column &c = columns[i];
        int scale = 0;
        const uint32_t width = dtype_default_length(int(c.domain), c.length, 0, &scale);
        if (!ddl_write_column_row(tabcol, id, i + 1, c.name.c_str(), c.domain, width, 0, c.nullable)) {
            *status = CAT_ST_NO_ID;
            if (!err_pending()) err_raise1(CAT_ST_NO_ID, name);
            return nullptr;
        }
    }
    // The definition the creation loaded, given its columns as the loader
    // reads them (one read now has them already); its index list is
    // complete: it has none yet.
    TableDef *def = cat_table_find_loaded(db, id);
    if (!def) def = read_definition(db, id);
    if (!def || (!def->columns && !cat_table_read_columns(def)) || def->column_count != columns.size()) {
        if (def) def->Release();
        *status = CAT_ST_NOT_MADE;
        if (!err_pending()) err_raise1(CAT_ST_NOT_MADE, name);
        return nullptr;
    }
    def->flags_a |= TAB_A_INDEXES_LOADED;
    return def;
}

an_index *ddl_create_index(TableDef *def, const a_new_index &wanted) {
    Database *db = def->database;
    for (uint32_t id : {T_ISYSIDX, T_ISYSPHYSIDX, T_ISYSIDXCOL, T_ISYSFKEY})
        if (!db->catalog.pinned[id]) {
            if (!err_pending()) err_raise1(IXLOAD_ST_NOT_MADE, cat_system_table_name(id));
            return nullptr;
        }
    if (!index_described(def, wanted)) return nullptr;
    const uint32_t number = wanted.kind == INDEX_KIND_PRIMARY ? 0 : next_index_number(def);
    const int32_t physical = next_physical_id(def);
    if ((wanted.kind == INDEX_KIND_FOREIGN && !write_fkey_row(def, number, wanted)) ||
        !write_index_rows(def, number, physical, wanted)) {
        refuse(IXLOAD_ST_NOT_MADE, def);
        delete_index_rows(def, number);
        return nullptr;
    }
    an_index *index = cat_table_read_new_index(def, number);
    if (!index) {
        delete_index_rows(def, number);
        return nullptr;
    }
    if (wanted.kind == INDEX_KIND_FOREIGN && !index->primary_def) {
        // The referenced table's key must be there to check the rows against.
        an_index *primary = nullptr;
        if (cat_fkey_primary_index(index, &primary) != IXLOAD_ST_OK || !primary) {
            take_back(def, index);
            refuse(IXLOAD_ST_NOT_MADE, def);
            delete_index_rows(def, number);
            return nullptr;
        }
    }
    // The tree, from the rows the table holds.
    a_physical_index *tree = index->ref ? index->ref->physical : nullptr;
    if (!tree) {
        take_back(def, index);
        refuse(IXLOAD_ST_NOT_MADE, def);
        delete_index_rows(def, number);
        return nullptr;
    }
    a_blink_caller caller;
    an_index_build_source rows(index->ref, def);
    const int built = tree->Build(caller, rows, true);
    rows.Close();
    if (built != BLINK_ST_OK) {
        if (!err_pending()) err_raise1(built, wanted.name.c_str());
        take_back(def, index);
        delete_index_rows(def, number);
        return nullptr;
    }
    // Its state as its ISYSPHYSIDX row (a temporary table keeps none).
    tree->dirty.store(1);
    if (physidx_save_state(tree, PHYSIDX_SAVE_WRITE, db->catalog.pinned[T_ISYSPHYSIDX]) != PHYSIDX_ST_OK) {
        take_back(def, index);
        refuse(IXLOAD_ST_NOT_MADE, def);
        delete_index_rows(def, number);
        return nullptr;
    }
    return index;
}

bool ddl_create_catalog_tables(Database *db) {
    Connection *conn = conn_current();
    if (!conn || !db->catalog.pinned[T_ISYSTAB] || !db->catalog.pinned[T_ISYSTABCOL]) {
        if (!err_pending()) err_raise1(CAT_ST_NOT_MADE, "ISYSTAB");
        return false;
    }
    // ISYSTAB holds its own row: definitions can be read from their rows.
    // Those of ISYSTAB and ISYSTABCOL replace the built-in ones, as at every
    // later start, so that checkpoints keep their rows' counts and pages.
    db->catalog.state_bits |= CAT_STATE_CATALOG_OPEN;
    db->catalog.state_bits |= CAT_STATE_FIRST_ROWS;
    for (uint32_t id = T_ISYSTAB; id <= T_ISYSTABCOL; ++id) {
        TableDef *def = read_definition(db, id);
        if (!def) {
            if (!err_pending()) err_raise1(CAT_ST_NOT_MADE, cat_system_table_name(id));
            return false;
        }
        cat_table_pin_catalog(def);
        def->Release();
    }
    std::vector<TableDef *> made;
    auto release_all = [&] {
        for (TableDef *t : made) t->Release();
    };
    // The tables first, with no index, so that each key's tree is built
    // over every row written before it and kept by every row after it.
    for (uint32_t i = 0; i < kCatalogLayoutCount; ++i) {
        const a_catalog_layout &l = kCatalogLayouts[i];
        std::vector<a_new_column> columns;
        for (uint32_t n = 0; n < l.column_count; ++n)
            columns.push_back({l.columns[n].name, l.columns[n].domain, l.columns[n].length, l.columns[n].nullable});
        int status = CAT_ST_OK;
        TableDef *def = ddl_create_table(conn, cat_system_table_name(l.table_id), 0, columns, &status);
        if (!def) {
            release_all();
            return false;
        }
        made.push_back(def);
        if (def->table_id != l.table_id) {
            release_all();
            if (!err_pending()) err_raise1(CAT_ST_NOT_MADE, cat_system_table_name(l.table_id));
            return false;
        }
        cat_table_pin_catalog(def);
    }
    for (uint32_t i = 0; i < kCatalogLayoutCount; ++i) {
        const a_catalog_layout &l = kCatalogLayouts[i];
        a_new_index key;
        key.name = cat_system_table_name(l.table_id);
        key.kind = l.primary ? INDEX_KIND_PRIMARY : INDEX_KIND_OTHER;
        key.unique = l.primary ? 0u : uint32_t(NEW_INDEX_NOT_UNIQUE);
        for (uint32_t k = 0; k < l.key_count; ++k) key.columns.push_back({l.key[k] + 1, true, 0});
        if (!ddl_create_index(made[i], key)) {
            release_all();
            return false;
        }
    }
    // The first rows: the objects made before the object table had its key,
    // the users the database starts with and its main dbspace.
    const bool rows = write_missing_object_rows(db) && write_first_users(db) && write_main_dbspace(db);
    release_all();
    if (!rows) {
        if (!err_pending()) err_raise1(CAT_ST_NOT_MADE, cat_system_table_name(T_ISYSOBJECT));
        return false;
    }
    // The catalog is open: lazy loads may run from now on.
    db->catalog.state_bits |= CAT_STATE_CATALOG_READY;
    return !err_pending();
}
