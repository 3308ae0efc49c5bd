// The checkpoint's save of table counters (see table_counters.h).
#include "engine/log/table_counters.h"

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/physical_index.h"
#include "engine/catalog/physidx_state.h"
#include "engine/catalog/table_chain.h"
#include "engine/catalog/table_def.h"
#include "engine/catalog/table_stats.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/store/page_allocator.h"
#include "engine/table/table_layout_pages.h"

namespace {

enum : uint32_t { CATID_TABCOL = 2, CATID_PHYSIDX = 4, CATID_VIEW = 58 };
// Saving a catalog table's row changes the counters of another; the rounds
// over the three end once none needs saving, or after this many.
constexpr int kCatalogRounds = 8;

// A catalog definition that is loaded already; none is loaded here (a
// database whose catalog is not started has nothing to save into).
TableDef *loaded_catalog_table(Database *db, uint32_t id) {
    if (TableDef *d = cat_table_find_loaded(db, id)) return d;
    if (id < 8 && db->catalog.pinned[id]) {
        db->catalog.pinned[id]->AddRef();
        return db->catalog.pinned[id];
    }
    return nullptr;
}

// The page holding a catalog row, brought in and made ready for change
// (its pre-image saved when it is older than the running checkpoint), so
// that the checkpoint's own write of the row finds that work done.
void prepare_row_page(TableDef *catalog, const a_row_id &rid) {
    TableLayout *layout = TableLayout::Of(catalog);
    if (!layout || rid.slot == ROW_NO_SLOT) return;
    if (CacheInfo *e = layout->Fetch(row_page_id(rid), false)) {
        layout->PrepareForChange(e);
        layout->Release(e);
    }
}

bool is_temporary(const TableDef *t) {
    return t->table_type == TABLE_TYPE_GLOBAL_TEMPORARY || t->table_type == TABLE_TYPE_LOCAL_TEMPORARY;
}

// The table's ISYSTAB row: written with the counters, or only read.
bool save_table_row(Database *db, TableDef *t, bool touch_only) {
    TableDef *systab = loaded_catalog_table(db, CATID_ISYSTAB);
    if (!systab) return true;
    a_catalog_cursor *c = catcur_open_table(systab);
    systab->Release();
    if (!c) return !err_pending();
    catcur_set_key(c, SYSTAB_TABLE_ID, t->table_id);
    bool ok = true;
    if (catcur_fetch_next(c)) {
        if (touch_only) {
            prepare_row_page(systab, catcur_current_rowid(c));
            // The catalog's own page sets are saved into the page store's
            // reserved chains, not the row: their pages are made ready too.
            if (t->table_id == CATID_ISYSTAB)
                ok = rawpage_touch_object(db, 0) && rawpage_touch_object(db, 1);
        } else
            ok = cat_table_fill_counter_row(t, c) && catcur_update_row(c, 0, 0) != 0;
    } else if (!touch_only) {
        // A table the catalog holds no row of (being created or dropped):
        // its counters have nowhere to go.
        cat_table_counters_save_copy(t->layout, t);
    }
    catcur_free(c);
    return ok && !err_pending();
}

// The columns whose values live in their ISYSTABCOL rows (autoincrement
// maxima, the statistics switch): each row updated, or, when only
// touching, its page made ready for the change.
bool keeps_catalog_values(const a_column_def *col) {
    return (col->flags_a & (COL_A_AUTOINCREMENT | COL_A_GLOBAL_AUTOINCREMENT)) || (col->flags_b & COL_B_STATS_CHANGED);
}

bool save_column_rows(Database *db, TableDef *t, bool touch_only) {
    TableDef *tabcol = loaded_catalog_table(db, CATID_TABCOL);
    if (!tabcol) return true;
    bool ok = true;
    for (a_column_def *col = t->columns; col && ok; col = col->next) {
        if (!keeps_catalog_values(col)) continue;
        a_catalog_cursor *c = catcur_open_table(tabcol);
        if (!c) {
            ok = !err_pending();
            break;
        }
        catcur_set_key(c, 0, t->table_id);
        catcur_set_key(c, 1, col->column_id());
        if (catcur_fetch_next(c)) {
            if (touch_only) {
                prepare_row_page(tabcol, catcur_current_rowid(c));
            } else {
                ok = catcur_save_column_identity(c, col) != 0;
                if (ok) col->flags_b &= uint8_t(~COL_B_STATS_CHANGED);
            }
        }
        catcur_free(c);
        ok = ok && !err_pending();
    }
    tabcol->Release();
    if (ok && !touch_only) t->flags_d &= uint8_t(~TAB_D_STATS_CHANGED);
    return ok;
}

bool has_global_autoincrement(const TableDef *t) {
    for (const a_column_def *col = t->columns; col; col = col->next)
        if (col->flags_a & COL_A_GLOBAL_AUTOINCREMENT) return true;
    return false;
}

bool save_index_rows(Database *db, TableDef *t, bool touch_only) {
    if (!physidx_keeps_state(t)) return true;
    TableDef *physidx = nullptr;
    bool ok = true;
    for (an_index_ref *r = t->indexes; r && ok; r = r->next) {
        if (!r->physical || (!touch_only && r->physical->dirty.load() == 0)) continue;
        if (!physidx && !(physidx = loaded_catalog_table(db, CATID_PHYSIDX))) break;
        const int st = physidx_save_state(r->physical, touch_only ? PHYSIDX_SAVE_MARK : PHYSIDX_SAVE_WRITE, physidx);
        // An index the catalog has no row for yet, when only touching, is
        // no failure.
        ok = st == PHYSIDX_ST_OK || (touch_only && st == PHYSIDX_ST_NO_ROW);
    }
    if (physidx) physidx->Release();
    return ok && !err_pending();
}

}  // namespace

bool SaveTableCounters(TableDef *t, bool, bool touch_only) {
    Database *db = t ? t->database : nullptr;
    if (!db || db->IsReadOnly() || is_temporary(t)) return true;
    if (!t->layout) return true;
    const bool needed = cat_table_needs_saving(t, true);
    if (needed) {
        if (!save_table_row(db, t, touch_only)) return false;
        if (!save_index_rows(db, t, touch_only)) return false;
    }
    if ((needed && t->object_status == 1 && has_global_autoincrement(t)) || (t->flags_d & TAB_D_STATS_CHANGED))
        return save_column_rows(db, t, touch_only);
    return true;
}

bool SaveTableStatistics(Database *db, BaseTableIter &tables, bool touch_only) {
    const int state = db->State();
    const bool stopping = state == DB_STATE_STOP_ASKED || state == DB_STATE_STOPPING;
    bool ok = true;
    for (TableDef *t = tables.First(); t && ok; t = tables.Next()) ok = SaveTableCounters(t, stopping, touch_only);
    if (touch_only || !ok) return ok;
    if (stopping) {
        TableIterNoLock again(db);
        for (TableDef *t = again.First(); t && ok; t = again.Next()) ok = SaveTableCounters(t, false, false);
    }
    for (int round = 0; round < kCatalogRounds && ok; ++round) {
        bool any = false;
        for (uint32_t id : {uint32_t(CATID_ISYSTAB), uint32_t(CATID_PHYSIDX), uint32_t(CATID_VIEW)}) {
            TableDef *t = loaded_catalog_table(db, id);
            if (!t) continue;
            if (t->layout && cat_table_needs_saving(t, true)) {
                any = true;
                ok = ok && SaveTableCounters(t, false, false);
            }
            t->Release();
        }
        if (!any) break;
    }
    return ok;
}
