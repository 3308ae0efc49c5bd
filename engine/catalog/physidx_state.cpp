// Loading and saving a physical index's state (see physidx_state.h).
#include "engine/catalog/physidx_state.h"

#include "engine/catalog/catalog_load.h"

#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/physical_index.h"
#include "engine/catalog/physidx_row.h"
#include "engine/catalog/table_def.h"
#include "engine/request/request_error.h"
#include "engine/store/page_cache.h"
#include "engine/table/table_layout_pages.h"

namespace {

// Column numbers of the row.
enum : uint32_t {
    // The values are positions in the catalog table and must follow its column order, since the
    // cursor calls address columns by number alone.
    PX_TABLE_ID = 0,
    PX_PHYS_INDEX_ID,
    PX_ROOT,
    PX_KEY_VALUE_COUNT,
    PX_LEAF_PAGE_COUNT,
    PX_DEPTH,
    PX_MAX_KEY_DISTANCE,
    PX_SEQ_TRANSITIONS,
    PX_RAND_TRANSITIONS,
    PX_RAND_DISTANCE,
    PX_ALLOCATION_BITMAP,
    PX_LONG_VALUE_BITMAP,
};

// A cursor on the index's row: at the remembered row id when it still
// names the index's row, else found by its two key columns. None when
// there is no such row.
a_catalog_cursor *open_row(a_physical_index *px, TableDef *physidx) {
    // The cursor returned belongs to the caller, who must free it. A null result has two meanings,
    // no such row or an error, and callers tell them apart with err_pending.
    a_catalog_cursor *c = catcur_open_table(physidx);
    if (c == nullptr) return nullptr;
    catcur_set_key(c, PX_TABLE_ID, px->lock_table_id);
    catcur_set_key(c, PX_PHYS_INDEX_ID, uint32_t(px->phys_index_id));
    if (catcur_fetch_next(c) == 1) return c;
    catcur_free(c);
    return nullptr;
}

// The bytes are copied out, so the row stays usable after the cursor is freed. A value that is
// present but gives no bytes keeps *has true with an empty vector, which physidx_row_to_state
// takes as an empty set.
void read_bytes(a_catalog_cursor *c, uint32_t n, bool *has, std::vector<uint8_t> *out) {
    *has = !catcur_is_null(c, n);
    out->clear();
    if (!*has) return;
    uint32_t length = 0;
    const uint8_t *b = catcur_get_bytes(c, n, &length);
    if (b != nullptr) out->assign(b, b + length);
}

// Returns false only when the cursor refuses the bytes; setting the column to NULL counts as
// success.
bool write_bytes(a_catalog_cursor *c, uint32_t n, bool has, const std::vector<uint8_t> &bytes) {
    if (!has) {
        catcur_set_column_null(c, n);
        return true;
    }
    return catcur_set_column_bytes(c, n, bytes.data(), uint32_t(bytes.size())) != 0;
}

}  // namespace

// A null table counts as keeping no state, so callers can pass px->table without testing it.
bool physidx_keeps_state(const TableDef *table) {
    return table != nullptr && table->table_type != TABLE_TYPE_GLOBAL_TEMPORARY &&
           table->table_type != TABLE_TYPE_LOCAL_TEMPORARY;
}

// The id is set first because open_row searches by it and physidx_row_to_state compares the row
// with it. Reopen then empties the statistics and page sets, so what the row leaves NULL stays
// empty.
int physidx_load_state(a_physical_index *px, TableDef *table, int32_t phys_index_id, TableDef *physidx) {
    px->phys_index_id = phys_index_id;
    px->Reopen(table);
    // With no row to read, the freshly cleared state is the result, and copying it makes the saved
    // copy agree with it.
    if (!physidx_keeps_state(px->table) || physidx == nullptr) {
        px->copy_current_to_saved();
        return PHYSIDX_ST_OK;
    }
    a_catalog_cursor *c = open_row(px, physidx);
    // A pending error means the search itself failed, which must not be reported as an index
    // without a row.
    if (c == nullptr) return err_pending() ? PHYSIDX_ST_BAD_ROW : PHYSIDX_ST_NO_ROW;
    a_physidx_row row;
    row.table_id = catcur_get_int(c, PX_TABLE_ID);
    row.phys_index_id = catcur_get_int(c, PX_PHYS_INDEX_ID);
    row.root = catcur_get_int(c, PX_ROOT);
    row.key_value_count = int32_t(catcur_get_int(c, PX_KEY_VALUE_COUNT));
    row.leaf_page_count = int32_t(catcur_get_int(c, PX_LEAF_PAGE_COUNT));
    row.depth = catcur_get_short(c, PX_DEPTH);
    row.max_key_distance = int32_t(catcur_get_int(c, PX_MAX_KEY_DISTANCE));
    row.seq_transitions = int32_t(catcur_get_int(c, PX_SEQ_TRANSITIONS));
    row.rand_transitions = int32_t(catcur_get_int(c, PX_RAND_TRANSITIONS));
    row.rand_distance = int32_t(catcur_get_int(c, PX_RAND_DISTANCE));
    read_bytes(c, PX_ALLOCATION_BITMAP, &row.has_allocation_bitmap, &row.allocation_bitmap);
    read_bytes(c, PX_LONG_VALUE_BITMAP, &row.has_long_value_bitmap, &row.long_value_bitmap);
    // The row id is taken while the cursor still stands on the row.
    const a_row_id rid = catcur_current_rowid(c);
    catcur_free(c);
    // The row id and the dirty flag are touched only after the row is accepted.
    if (!physidx_row_to_state(row, px)) return PHYSIDX_ST_BAD_ROW;
    px->catalog_row = rid;
    px->dirty = 0;
    return PHYSIDX_ST_OK;
}

// An unchanged index, a temporary table or a missing catalog definition ends in success with
// nothing written. Otherwise write mode stores the row and clears the dirty flag, while any other
// mode touches only the row's page and leaves the flag set, so a later write still happens.
int physidx_save_state(a_physical_index *px, int mode, TableDef *physidx) {
    // The catalog's key of ISYSTABCOL keeps its root in the database header.
    if (cat_is_tabcol_key(px)) {
        // In mark mode nothing is done for this key, as it has no row whose page could be marked.
        if (mode == PHYSIDX_SAVE_WRITE && px->dirty.load() != 0) cat_tabcol_save_key(px);
        return PHYSIDX_ST_OK;
    }
    if (px->dirty.load() == 0 || !physidx_keeps_state(px->table) || physidx == nullptr) return PHYSIDX_ST_OK;
    if (mode != PHYSIDX_SAVE_WRITE) {
        // Only the row's page: latched, and changed from here on.
        TableLayout *layout = TableLayout::Of(physidx);
        if (layout == nullptr) return PHYSIDX_ST_NO_ROW;
        if (px->catalog_row.slot == ROW_NO_SLOT) {
            // Not written since the start: the row is found by its key and
            // remembered, as the write would.
            a_catalog_cursor *c = open_row(px, physidx);
            if (c == nullptr) return err_pending() ? PHYSIDX_ST_BAD_ROW : PHYSIDX_ST_NO_ROW;
            px->catalog_row = catcur_current_rowid(c);
            catcur_free(c);
        }
        CacheInfo *e = layout->Fetch(row_page_id(px->catalog_row), false);
        if (e == nullptr) return PHYSIDX_ST_NO_ROW;
        // The page must be prepared while it is still held from Fetch, and released only
        // afterwards.
        layout->PrepareForChange(e);
        layout->Release(e);
        return PHYSIDX_ST_OK;
    }
    a_physidx_row row;
    // The row is built before a cursor is opened, so a page set too long to store returns here
    // with nothing to free.
    if (!physidx_row_from_state(*px, &row)) return PHYSIDX_ST_BAD_ROW;
    a_catalog_cursor *c = open_row(px, physidx);
    // No cursor means the index has no row yet, which decides between insert and update further
    // down.
    const bool insert = c == nullptr;
    if (insert) {
        // After a failed search the row may still exist, and inserting then could give the index a
        // second one.
        if (err_pending()) return PHYSIDX_ST_BAD_ROW;
        c = catcur_open_table(physidx);
        if (c == nullptr) return PHYSIDX_ST_BAD_ROW;
    }
    // The key columns are set for an update too. They keep their values, since the row was found
    // by these same two.
    catcur_set_column_data(c, PX_TABLE_ID, row.table_id);
    catcur_set_column_data(c, PX_PHYS_INDEX_ID, row.phys_index_id);
    catcur_set_column_data(c, PX_ROOT, row.root);
    catcur_set_column_int(c, PX_KEY_VALUE_COUNT, row.key_value_count);
    catcur_set_column_int(c, PX_LEAF_PAGE_COUNT, row.leaf_page_count);
    catcur_set_column_int(c, PX_DEPTH, row.depth);
    catcur_set_column_int(c, PX_MAX_KEY_DISTANCE, row.max_key_distance);
    catcur_set_column_int(c, PX_SEQ_TRANSITIONS, row.seq_transitions);
    catcur_set_column_int(c, PX_RAND_TRANSITIONS, row.rand_transitions);
    catcur_set_column_int(c, PX_RAND_DISTANCE, row.rand_distance);
    bool ok = write_bytes(c, PX_ALLOCATION_BITMAP, row.has_allocation_bitmap, row.allocation_bitmap);
    ok = ok && write_bytes(c, PX_LONG_VALUE_BITMAP, row.has_long_value_bitmap, row.long_value_bitmap);
    // Each step runs only if the one before succeeded, so a page set that could not be set never
    // leads to a half-filled row being written.
    ok = ok && (insert ? catcur_insert_row(c, 0, 0) : catcur_update_row(c, 0, 0)) != 0;
    // On failure the dirty flag and the saved copy stay as they were, so the next save tries
    // again. The row id is taken afresh because an insert has just created it.
    if (ok) {
        px->catalog_row = catcur_current_rowid(c);
        px->copy_current_to_saved();
        px->dirty = 0;
    }
    catcur_free(c);
    return ok ? PHYSIDX_ST_OK : PHYSIDX_ST_BAD_ROW;
}
