#include "engine/exec/dml_clustered_hint.h"

#include "engine/catalog/index_def.h"
#include "engine/catalog/physical_index.h"
#include "engine/catalog/table_def.h"
#include "engine/exec/dml_writer.h"
#include "engine/table/index_key.h"
#include "engine/table/table_layout_pages.h"
#include "engine/values/row.h"

bool dml_clustered_hint(DMLRowWriter *w, a_row_id *out) {
    an_index_ref *ref = w->clustered_index;
    if (ref == nullptr || ref->is_virtual() || ref->physical == nullptr || w->new_values == nullptr) return false;
    TableLayout *layout = TableLayout::Of(w->table);
    if (layout == nullptr) return false;
    // A bound key (no row id) of the columns the statement gives: it
    // stands before every entry of equal columns.
    an_index_key key;
    key.init(ref);
    key.build_from_row(*w->new_values, false, nullptr);
    const uint32_t pages = __atomic_load_n(&layout->main.page_count, __ATOMIC_ACQUIRE);
    a_row_id row{0, 0, ROW_NO_SLOT};
    if (!ref->physical->PlacementHint(key, pages, &row)) return false;
    row.dbspace = w->table->dbspace;
    *out = row;
    return true;
}

void dml_page_hint_of(DMLRowWriter *w, const a_row_id &row, a_page_hint *hint) {
    TableLayout *layout = TableLayout::Of(w->table);
    const int32_t changes = layout ? __atomic_load_n(&layout->main.change_count, __ATOMIC_ACQUIRE) : 0;
    hint->page_id = row_page_id(row);
    // The arena's count only grows: one below it is never current again.
    hint->changes = int32_t(uint32_t(changes) - 1u);
}
