// Predicates, page-change counters, foreign-key walks and the access check
// of a table definition (table_interface.h).
#include "engine/catalog/table_interface.h"

#include <utility>
#include <vector>

#include "engine/catalog/index_def.h"
#include "engine/catalog/table_def.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/table/blink.h"

namespace {

constexpr uint32_t SCHEMA_LOCK_SHARED = 0x20000;

bool is_temporary_type(uint32_t type) {
    return type == TABLE_TYPE_GLOBAL_TEMPORARY || type == TABLE_TYPE_LOCAL_TEMPORARY;
}

// A temporary table without the shared flag. Its page changes stay out of the database's counters.
bool connection_private(const TableDef *def) {
    return is_temporary_type(def->table_type) && !(def->flags_b & TAB_B_SHARED_GLOBAL_TEMP);
}

// The order of both walks: table id, then index id.
using a_key_order = std::pair<uint32_t, uint32_t>;
// A key without a table sorts as if its table id were 0.
a_key_order order_of(const an_index *k) { return {k->table ? k->table->table_id : 0, k->index_number}; }

// The first candidate after key in the order (the first of all for null).
an_index *next_in_order(const std::vector<an_index *> &candidates, const an_index *key) {
    an_index *best = nullptr;
    for (an_index *c : candidates) {
        // The comparison is strict, so key itself drops out, and so does a second entry with the
        // same two ids; this is what keeps a key collected twice from being returned twice. With
        // candidates (5,2), (5,7) and (9,1), key (5,2) leads to (5,7). The place in the walk is
        // taken from key's ids, so key must still be readable on the next call.
        if (key && !(order_of(key) < order_of(c))) continue;
        if (!best || order_of(c) < order_of(best)) best = c;
    }
    return best;
}

}  // namespace

// Dummies and version copies are turned away first, whatever their type. After that a temporary
// table passes even without a creator, while the other types need a nonzero one.
bool cat_table_is_user_data(const TableDef *def) {
    if ((def->flags_d & TAB_D_DUMMY) || (def->flags_f & TAB_F_VERSION_COPY)) return false;
    return is_temporary_type(def->table_type) || def->creator != 0;
}

bool cat_table_counts_changes(const TableDef *def) {
    if (!cat_table_is_user_data(def)) return false;
    // A table that is not temporary has already shown a nonzero creator in the test above; a
    // temporary one has not, so the last line asks for it.
    if (!is_temporary_type(def->table_type)) return true;
    return def->creator != 0 && !(def->flags_b & TAB_B_COMMIT_ACTION_3);
}

bool cat_table_is_shared_user_table(const TableDef *def) {
    if (!cat_table_is_user_data(def)) return false;
    if (def->table_type == TABLE_TYPE_BASE) return true;
    return is_temporary_type(def->table_type) && (def->flags_b & TAB_B_SHARED_GLOBAL_TEMP) &&
           !(def->flags_b & TAB_B_COMMIT_ACTION_3);
}

// A materialized view passes on its type alone, without the dummy, version-copy and creator tests.
bool cat_table_is_shared_user_table_or_mv(const TableDef *def) {
    return cat_table_is_shared_user_table(def) || def->table_type == TABLE_TYPE_MATERIALIZED_VIEW;
}

void cat_table_count_page_change(TableDef *def, const a_row_id &rid) {
    if (connection_private(def) || (def->flags_f & TAB_F_VERSION_COPY) || !def->database) return;
    // The mask keeps the slot within 0 to 127, so page 300 shares slot 44 with page 44.
    def->database->change_counters[rid.page_index & 127].fetch_add(1);
}

an_index *cat_table_next_foreign_key(TableDef *def, const an_index *key) {
    std::vector<an_index *> own;
    for (an_index_ref *r = def->indexes; r != nullptr; r = r->next)
        for (an_index *d = r->first; d != nullptr; d = d->next)
            if (d->is_foreign() && d->table == def) own.push_back(d);
    return next_in_order(own, key);
}

an_index *cat_table_next_referencing_key(TableDef *def, const an_index *key) {
    std::vector<an_index *> referencing;
    for (an_index_ref *r = def->indexes; r != nullptr; r = r->next) {
        // The referencing keys hang on the B-link tree, so an index with no physical part, or one
        // of another kind, is passed over.
        BLink *tree = dynamic_cast<BLink *>(r->physical);
        if (!tree) continue;
        // A foreign key whose primary table is not set is accepted as well, since it was found on
        // this table's own tree.
        for (an_index *fk : tree->referencing)
            if (fk && fk->is_foreign() && (fk->primary_table == def || fk->primary_table == nullptr))
                referencing.push_back(fk);
    }
    return next_in_order(referencing, key);
}

int cat_table_check_access(TableDef *def, const char *name) {
    int status = CAT_ST_OK;
    TableDef *opened = cat_open_table(def->database, &status, def->table_id, SCHEMA_LOCK_SHARED, false, false);
    if (!opened) {
        err_raise(status, name ? name : def->NameText());
        return 0;
    }
    opened->Release();
    return 1;
}

// Ids 1, 2 and 5 give 6: gaps are not filled.
uint32_t cat_table_next_free_index_id(const TableDef *def) {
    uint32_t largest = 0;
    for (an_index_ref *r = def->indexes; r != nullptr; r = r->next)
        for (an_index *d = r->first; d != nullptr; d = d->next)
            if (d->index_number > largest) largest = d->index_number;
    return largest + 1;
}

uint64_t cat_table_disk_reads(const TableDef *def) {
    if (def->server_type != SERVER_TYPE_LOCAL || !def->cache_counter) return 0;
    return def->cache_counter->pages_read.load();
}
