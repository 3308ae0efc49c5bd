// The shadow copy of a table definition that a schema change works on, and
// the copy back into the shared definition at its end. The copy is made
// under the database's definition-copy lock and copied back under the
// shared definition's chain lock, so finders never see a half-copied
// definition. The copy holds its own name reference and its own use of the
// layout, so discarding it leaves the shared definition whole. The copy has
// no index list: the shared definition keeps its own, whose key columns
// name the copied-back columns of the same ids after the copy back.
#include <string.h>

#include <vector>

#include "engine/catalog/index_def.h"
#include "engine/catalog/table_chain.h"
#include "engine/catalog/table_def.h"
#include "engine/catalog/table_stats.h"
#include "engine/server/database.h"
#include "engine/server/name_intern.h"
#include "engine/table/table_layout.h"

namespace {
// Every field but the lock, the wait queue, the reference count, the chain
// link, the columns and the per-holder resources (name reference, layout
// use, cache counter), which the callers settle.
void copy_fields(TableDef *to, const TableDef *from) {
    to->database = from->database;
    to->table_id = from->table_id;
    to->object_id = from->object_id;
    to->row_width = from->row_width;
    to->connection_owned = from->connection_owned;
    to->creating_connection = from->creating_connection;
    to->scope_level = from->scope_level;
    to->creator = from->creator;
    to->catalog_row = from->catalog_row;
    to->object_status = from->object_status;
    to->flags_a = from->flags_a;
    to->flags_b = from->flags_b;
    to->flags_c = from->flags_c;
    to->flags_d = from->flags_d;
    to->row_needs_saving = from->row_needs_saving;
    to->flags_e = from->flags_e;
    to->dbspace = from->dbspace;
    to->table_type = from->table_type;
    to->server_type = from->server_type;
    to->remote_location = from->remote_location;
    to->has_remote_location = from->has_remote_location;
    to->remote_server_id = from->remote_server_id;
    to->log_position = from->log_position;
    to->clustered_index_id = from->clustered_index_id;
    to->pct_free = from->pct_free;
    to->schema_version = from->schema_version;
    to->flags_f = from->flags_f;
    to->check_names = from->check_names;
    to->mv = from->mv;
}

void set_name_ref(TableDef *to, InternedName *name) {
    if (name) nametab_add_ref(name);
    if (to->name) nametab_release(to->name);
    to->name = name;
}

void set_layout_use(TableDef *to, a_table_layout *layout) {
    if (layout) {
        layout->use_count++;
        layout->AddUser(to);
    }
    a_table_layout *old = to->layout;
    to->layout = layout;
    cat_layout_drop_use(to, old);
}

// Clones the columns of from onto to, in list order, with the column-order
// array pointing at the clones.
void clone_columns(TableDef *to, const TableDef *from) {
    a_column_def **tail = &to->columns;
    for (const a_column_def *c = from->columns; c; c = c->next) {
        a_column_def *copy = c->copy(to, true);
        *tail = copy;
        tail = &copy->next;
    }
    to->max_column_id = from->max_column_id;
    to->column_count = from->column_count;
    to->nullable_count = from->nullable_count;
    to->column_order.clear();
    for (const a_column_def *c : from->column_order) {
        const a_column_def *f = from->columns;
        a_column_def *t = to->columns;
        while (f && f != c) {
            f = f->next;
            t = t->next;
        }
        to->column_order.push_back(t);
    }
}

// The key columns of the definition's indexes, each with the id of the
// column it names, taken while those columns still exist.
struct a_key_column_ref {
    a_column_def **slot;
    uint32_t column_id;
};
std::vector<a_key_column_ref> key_columns_of(TableDef *def) {
    std::vector<a_key_column_ref> out;
    auto keep = [&](a_column_def **slot) {
        if (*slot) out.push_back({slot, (*slot)->column_id()});
    };
    for (an_index_ref *r = def->indexes; r; r = r->next) {
        if (r->virtual_index)
            for (a_column_def *&c : r->virtual_index->columns) keep(&c);
        for (an_index *d = r->first; d; d = d->next)
            for (an_index_column &k : d->columns) keep(&k.column);
    }
    return out;
}

// The definition's indexes belong to it, and their key columns name its
// columns of the same ids (none where it has no such column any more).
void point_indexes_at(TableDef *def, const std::vector<a_key_column_ref> &keys) {
    for (const a_key_column_ref &k : keys) {
        a_column_def *c = def->columns;
        while (c && c->column_id() != k.column_id) c = c->next;
        *k.slot = c;
    }
    for (an_index_ref *r = def->indexes; r; r = r->next)
        for (an_index *d = r->first; d; d = d->next) cat_index_set_table(d, def);
}
}  // namespace

TableDef *cat_table_shadow_copy(TableDef *def) {
    Database *db = def->database;
    TableDef *copy = new TableDef(db, def->table_id);
    if (db) tsk_lock(&db->catalog.copy_lock);
    copy_fields(copy, def);
    set_name_ref(copy, def->name);
    set_layout_use(copy, def->layout);
    clone_columns(copy, def);
    if (db) tsk_unlock(&db->catalog.copy_lock);
    return copy;  // one reference, in no chain
}

void cat_table_copy_back(TableDef *shared, TableDef *shadow) {
    const std::vector<a_key_column_ref> keys = key_columns_of(shared);
    shared->FreeColumns();
    BaseTableChain *chain = shared->chain;
    if (chain) chain->LockExclusive();
    if (shared->row_needs_saving) shadow->row_needs_saving = true;
    copy_fields(shared, shadow);
    // The columns move to the shared definition.
    shared->columns = shadow->columns;
    shared->column_order = shadow->column_order;
    shared->max_column_id = shadow->max_column_id;
    shared->column_count = shadow->column_count;
    shared->nullable_count = shadow->nullable_count;
    for (a_column_def *c = shared->columns; c; c = c->next) c->table = shared;
    point_indexes_at(shared, keys);
    cat_table_row_width(shared);
    shadow->columns = nullptr;
    shadow->column_order.clear();
    shadow->column_count = shadow->nullable_count = shadow->max_column_id = 0;
    set_name_ref(shared, shadow->name);
    set_layout_use(shared, shadow->layout);
    if (chain) chain->Unlock();
    shadow->Release();
}
