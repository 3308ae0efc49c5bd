// A running database with a catalog table of tables: a definition of
// ISYSTAB (its 19 columns, a unique index on table_id) pinned as catalog
// table 1, ISYSVIEW published as table 58, and a loader that builds a
// definition from the table's ISYSTAB row the way the catalog's loader
// does (values, then the definition made and published).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/name_cache.h"
#include "engine/catalog/table_create.h"
#include "engine/server/name_intern.h"
#include "engine/table/blink.h"
#include "engine/table/table_layout_pages.h"
#include "engine/values/row.h"
#include "tests/engine/table_storage/table_fixture.h"

namespace catalog_test {

struct a_column_shape {
    const char *name;
    uint32_t domain;
    bool nullable;
    uint16_t length;
};

// ISYSTAB's columns in catalog order.
inline const std::vector<a_column_shape> &systab_columns() {
    static const std::vector<a_column_shape> cols = {
        {"table_id", 6, false, 0},          {"file_id", 3, false, 0},       {"count", 8, false, 0},
        {"creator", 6, false, 0},           {"table_page_count", 6, false, 0}, {"ext_page_count", 6, false, 0},
        {"commit_action", 6, false, 0},     {"share_type", 6, false, 0},    {"object_id", 8, false, 0},
        {"last_modified_at", 27, true, 0},  {"table_name", 15, false, 128}, {"table_type", 6, false, 0},
        {"replicate", 15, false, 1},        {"server_type", 6, false, 0},   {"tab_page_list", 22, true, 0},
        {"ext_page_list", 22, true, 0},     {"pct_free", 6, true, 0},       {"clustered_index_id", 6, true, 0},
        {"encrypted", 15, true, 1}};
    return cols;
}
inline const std::vector<a_column_shape> &sysview_columns() {
    static const std::vector<a_column_shape> cols = {{"view_object_id", 8, false, 0},
                                                     {"view_def", 15, false, 0},
                                                     {"mv_build_type", 15, true, 1},
                                                     {"mv_refresh_type", 15, true, 1},
                                                     {"mv_use_in_optimization", 15, true, 1}};
    return cols;
}

// Columns (ids 1, 2, ...) and a count of nullable ones.
inline void add_columns(TableDef *t, const std::vector<a_column_shape> &shape) {
    t->check_names = false;
    uint32_t id = 1;
    for (const a_column_shape &s : shape) {
        a_column_def *c = a_column_def::make_new(t, id++, s.name, s.nullable, nullptr, s.domain);
        ASSERT_NE(c, nullptr);
        c->domain.length = s.length;
    }
    t->NumberColumns();
}

// An index over the columns (by number) with a B-link tree of its own.
inline an_index *add_index(TableDef *t, const std::vector<uint32_t> &columns, bool unique, int32_t phys_id) {
    auto *def = new an_index;
    auto *ref = new an_index_ref;
    for (uint32_t n : columns) {
        an_index_column ic;
        for (a_column_def *c = t->columns; c; c = c->next)
            if (c->column_number() == n) ic.column = c;
        ic.order = 1;
        def->columns.push_back(ic);
    }
    def->table = t;
    def->flags = uint8_t(INDEX_DEF_CREATED | (unique ? INDEX_DEF_UNIQUE : 0));
    def->kind = INDEX_KIND_OTHER;
    cat_index_attach(ref, def);
    an_index_ref **at = &t->indexes;
    while (*at != nullptr) at = &(*at)->next;
    *at = ref;
    ref->physical = new BLink(ref, t, t->database, t->dbspace, phys_id);
    return def;
}

// What the catalog's loader does with a table's ISYSTAB row: the values
// read, the definition made and published.
inline TableDef *load_from_systab(Database *db, uint32_t table_id, bool, int *status) {
    *status = CAT_ST_NOT_FOUND;
    TableDef *tab = db->catalog.pinned[1];
    if (!tab) return nullptr;
    a_catalog_cursor *c = catcur_open_table(tab);
    catcur_set_key(c, SYSTAB_TABLE_ID, table_id);
    TableDef *def = nullptr;
    if (catcur_fetch_next(c)) {
        a_table_values v;
        std::string name = catcur_get_cstring(c, SYSTAB_TABLE_NAME);
        v.name = name.c_str();
        v.table_id = table_id;
        v.creator = int32_t(catcur_get_int(c, SYSTAB_CREATOR));
        v.table_type = catcur_get_int(c, SYSTAB_TABLE_TYPE);
        v.server_type = catcur_get_int(c, SYSTAB_SERVER_TYPE);
        v.dbspace = catcur_get_ushort(c, SYSTAB_FILE_ID);
        v.object_id = uint64_t(catcur_get_int64(c, SYSTAB_OBJECT_ID));
        v.pct_free = catcur_is_null(c, SYSTAB_PCT_FREE) ? -1 : int32_t(catcur_get_int(c, SYSTAB_PCT_FREE));
        int made = 1;
        def = cat_table_make(db, v, &made);
        if (def && made == 0) cat_table_publish(def);
        if (def) *status = CAT_ST_OK;
    }
    catcur_free(c);
    return def;
}

// The storage fixture's table with its columns described: id int not null,
// note varchar(20) nullable (the layout of its test rows).
class DescribedTable : public table_test::TableStorage {
protected:
    void SetUp() override {
        TableStorage::SetUp();
        table->nullable_count = 0;
        table->column_count = 0;
        add_columns(table, {{"id", 5, false, 0}, {"note", 15, true, 20}});
    }
};

class CatalogDatabase : public table_test::TableStorage {
protected:
    void SetUp() override {
        TableStorage::SetUp();
        static const a_catalog_seams seams{table_layout_make, load_from_systab, nullptr};
        cat_set_seams(db, &seams);
        systab = cat_table_new(db, 0, TABLE_TYPE_BASE, SERVER_TYPE_LOCAL, true);
        systab->table_id = 1;
        systab->creator = 0;
        add_columns(systab, systab_columns());
        add_index(systab, {SYSTAB_TABLE_ID}, true, 1);
        db->catalog.pinned[1] = systab;
        sysview = cat_table_new(db, 0, TABLE_TYPE_BASE, SERVER_TYPE_LOCAL, true);
        sysview->table_id = CAT_TABLE_VIEW;
        sysview->creator = 0;
        cat_table_set_name(sysview, "ISYSVIEW");
        add_columns(sysview, sysview_columns());
        TableDef *in = db->catalog.chains[CAT_TABLE_VIEW & 63].Insert(sysview);
        ASSERT_EQ(in, sysview);
        cat_table_publish(sysview);
        db->catalog.state_bits |= CAT_STATE_CATALOG_OPEN;
    }
    void TearDown() override {
        db->catalog.pinned[1] = nullptr;
        drop_table(systab);
        TableStorage::TearDown();
    }

    // The ISYSTAB row values of a new base table of the creator.
    static dfv_RowValues *new_table_row(TableDef *systab, int32_t creator, uint16_t file_id = 0) {
        dfv_RowValues *row = cat_table_new_row_values(systab);
        a_value *p = row->ValuePtr(SYSTAB_CREATOR);
        val_set_data(*p, uintptr_t(uint32_t(creator)), 0, p->domain, false);
        p = row->ValuePtr(SYSTAB_FILE_ID);
        val_set_data(*p, file_id, 0, p->domain, false);
        p = row->ValuePtr(SYSTAB_SERVER_TYPE);
        val_set_data(*p, SERVER_TYPE_LOCAL, 0, p->domain, false);
        for (uint32_t n : {SYSTAB_COMMIT_ACTION, SYSTAB_SHARE_TYPE}) {
            p = row->ValuePtr(n);
            val_set_data(*p, 0, 0, p->domain, false);
        }
        return row;
    }
    // Creates the table; its id (0 when the creation failed).
    uint32_t create(table_test::Session &s, const char *name, int32_t creator, int *status = nullptr,
                    const char *view = nullptr) {
        dfv_RowValues *row = new_table_row(systab, creator);
        const int st = cat_table_create(s.conn, name, *row, view, nullptr, nullptr, false);
        if (status) *status = st;
        const uint32_t id = st == CAT_ST_OK ? row->GetInt32(SYSTAB_TABLE_ID) : 0;
        delete row;
        return id;
    }

    InternedName *intern(const char *text) { return nametab_intern(db->names, text, strlen(text)); }

    TableDef *systab = nullptr;
    TableDef *sysview = nullptr;
};

// Tables with a primary key on column 0 ("k") and foreign keys on column 1
// ("ref") made on demand; all deleted at the end.
class KeyedTables : public CatalogDatabase {
protected:
    TableDef *table_with_key(uint32_t id) {
        TableDef *t = cat_table_new(db, 0, TABLE_TYPE_BASE, SERVER_TYPE_LOCAL, false);
        t->table_id = id;
        t->creator = 3;
        add_columns(t, {{"k", 5, false, 0}, {"ref", 5, true, 0}});
        an_index *pk = add_index(t, {0}, true, 1);
        pk->kind = INDEX_KIND_PRIMARY;
        pk->index_number = 0;
        made.push_back(t);
        return t;
    }
    // A foreign key of child on its column 1 referencing parent's key.
    an_index *foreign_key(TableDef *child, TableDef *parent, uint32_t index_number) {
        an_index *fk = add_index(child, {1}, false, int32_t(10 + index_number));
        fk->kind = INDEX_KIND_FOREIGN;
        fk->index_number = index_number;
        fk->primary_table = parent;
        fk->primary_def = parent->indexes->first;
        dynamic_cast<BLink *>(parent->indexes->physical)->referencing.push_back(fk);
        return fk;
    }
    void TearDown() override {
        for (TableDef *t : made) t->DeleteThis();
        CatalogDatabase::TearDown();
    }
    std::vector<TableDef *> made;
};

}  // namespace catalog_test
