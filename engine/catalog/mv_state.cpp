/*
 * Keeps the refresh and staleness state of a materialized view in memory and writes it to the
 * view's catalog row. The staleness checks compare the modification marks of the tables passed in
 * with the mark of the last refresh and, when one is larger, change only the definition; the row
 * changes when the state is saved. The dependency list lives in a reference-counted holder that is
 * swapped under the definition's lock, so a reader must take and release its own reference.
 * Reading the stored view text uses the same row, found by the view's object id.
 */
#include "engine/catalog/mv_state.h"

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/table_def.h"
#include "engine/table/table_layout.h"

namespace {
std::atomic<a_view_dependencies_source> g_source{nullptr};

// Changes the definition only and writes no catalog row; row_needs_saving records that the row is
// now behind.
void mark_stale(TableDef *def, uint32_t known_stale) {
    def->flags_d |= TAB_D_MV_STALE;
    def->mv.has_known_stale = true;
    def->mv.known_stale = known_stale;
    def->row_needs_saving = true;
}
}  // namespace

void cat_set_view_dependencies_source(a_view_dependencies_source source) { g_source.store(source); }

void cat_mv_dependencies_release(a_mv_dependencies *holder) {
    // fetch_sub answers the count before the subtraction, so 1 means this was the last reference.
    if (holder && holder->refs.fetch_sub(1) == 1) delete holder;
}

a_mv_dependencies *cat_mv_dependencies(TableDef *def) {
    // Reading the pointer and adding the reference must happen under one lock. Otherwise a refresh
    // could swap the holder and free it between the two steps.
    tsk_lock(&def->lock);
    a_mv_dependencies *h = def->mv_dependencies;
    if (h) h->refs.fetch_add(1);
    tsk_unlock(&def->lock);
    return h;
}

void cat_mv_drop_dependencies(TableDef *def) {
    // No lock is taken here, unlike in the refresh, so no other task may still be using the
    // definition.
    a_mv_dependencies *old = def->mv_dependencies;
    def->mv_dependencies = nullptr;
    cat_mv_dependencies_release(old);
}

void cat_mv_refresh_dependencies(TableDef *def) {
    auto *made = new a_mv_dependencies;
    // The source runs before the lock is taken. If it fails, a partly filled list is emptied, so
    // the definition still gets a holder, with no table ids. The initial count of 1 becomes the
    // definition's own reference.
    if (a_view_dependencies_source source = g_source.load())
        if (!source(def->database, def->object_id, &made->table_ids)) made->table_ids.clear();
    // The holder is replaced whole: a reader keeps the one it took.
    tsk_lock(&def->lock);
    a_mv_dependencies *old = def->mv_dependencies;
    def->mv_dependencies = made;
    tsk_unlock(&def->lock);
    cat_mv_dependencies_release(old);
}

void cat_mv_check_stale(TableDef *def, const std::vector<TableDef *> &tables, bool force) {
    if (!def->mv.has_last_refresh) return;
    if (!force && def->mv.has_known_stale) return;
    uint64_t largest = 0;
    for (TableDef *t : tables) {
        // A null table or one without a layout counts as mark 0, which can't make the view stale.
        const uint64_t mark = t && t->layout ? t->layout->modified_mark : 0;
        if (mark > largest) largest = mark;
    }
    // With a refresh mark of 100 and tables at 90 and 120, largest is 120 and the view becomes
    // stale; at exactly 100 it stays fresh.
    if (largest > uint64_t(def->mv.refresh_mark)) mark_stale(def, uint32_t(largest));
}

void cat_mv_check_stale_subset(TableDef *def, const std::vector<TableDef *> &subset) {
    if (!def->mv.has_last_refresh || def->mv.has_known_stale) return;
    uint64_t largest = 0;
    uint64_t modified_at = 0;
    for (TableDef *t : subset) {
        const uint64_t mark = t && t->layout ? t->layout->modified_mark : 0;
        if (mark > largest) {
            largest = mark;
            // t and its layout can't be null here, because a mark above 0 was read through them.
            modified_at = t->layout->last_modified;
        }
    }
    if (largest > uint64_t(def->mv.refresh_mark)) mark_stale(def, uint32_t(modified_at));
}

bool cat_mv_save_state(TableDef *def, int update_flags, bool write_stale) {
    // Cleared before the row is looked for, so a failed save doesn't keep the bit from an earlier
    // one.
    def->mv.flags &= uint8_t(~MV_FLAG_KNOWN_STALE_NULL);
    a_catalog_cursor *c = cat_catalog_cursor(def->database, CATID_ISYSVIEW);
    if (!c) return false;
    catcur_set_key_len(c, SYSVIEW_VIEW_OBJECT_ID, uint32_t(def->object_id), uint32_t(def->object_id >> 32));
    if (!catcur_fetch_next(c)) {
        catcur_free(c);
        return false;
    }
    const a_mv_state &s = def->mv;
    if (s.has_last_refresh)
        catcur_set_column_timestamp(c, SYSVIEW_MV_LAST_REFRESHED_AT, uint32_t(s.last_refresh),
                                    uint32_t(s.last_refresh >> 32));
    else
        catcur_set_column_null(c, SYSVIEW_MV_LAST_REFRESHED_AT);
    if (s.has_known_stale)
        catcur_set_column_timestamp(c, SYSVIEW_MV_KNOWN_STALE_AT, s.known_stale, 0);
    else
        catcur_set_column_null(c, SYSVIEW_MV_KNOWN_STALE_AT);
    // The column is written the same way for both values of write_stale; the argument decides only
    // whether a missing time is also noted in the flags.
    if (!write_stale && !s.has_known_stale) def->mv.flags |= MV_FLAG_KNOWN_STALE_NULL;
    const bool ok = catcur_update_row(c, update_flags, 0) != 0;
    catcur_free(c);
    return ok;
}

bool cat_mv_set_state(TableDef *def, const uint64_t *last_refresh, uint32_t refresh_mark,
                      const uint32_t *known_stale, int update_flags, bool write_stale) {
    // The new state is in the definition before the save is tried and stays there when the save
    // answers false. A null pointer also zeroes the value, so no old time is left behind.
    def->mv.has_last_refresh = last_refresh != nullptr;
    def->mv.last_refresh = last_refresh ? *last_refresh : 0;
    def->mv.refresh_mark = refresh_mark;
    def->mv.has_known_stale = known_stale != nullptr;
    def->mv.known_stale = known_stale ? *known_stale : 0;
    return cat_mv_save_state(def, update_flags, write_stale);
}

bool cat_view_definition_text(TableDef *def, std::string *out) {
    // Cleared first, so a false answer leaves an empty string and not the caller's old text.
    out->clear();
    a_catalog_cursor *c = cat_catalog_cursor(def->database, CATID_ISYSVIEW);
    if (!c) return false;
    catcur_set_key_len(c, SYSVIEW_VIEW_OBJECT_ID, uint32_t(def->object_id), uint32_t(def->object_id >> 32));
    bool found = false;
    if (catcur_fetch_next(c) && !catcur_is_null(c, SYSVIEW_VIEW_DEF)) {
        uint32_t length = 0;
        const uint8_t *bytes = catcur_get_bytes(c, SYSVIEW_VIEW_DEF, &length);
        if (bytes != nullptr) {
            out->assign(reinterpret_cast<const char *>(bytes), length);
            found = true;
        }
    }
    catcur_free(c);
    return found;
}
