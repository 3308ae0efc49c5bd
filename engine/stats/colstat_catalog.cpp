// The ISYSCOLSTAT row (catalog table 50) read and written through the
// catalog cursor of the current worker's database.
//
// Loading reads the row the cursor stands on into an a_colstat_row and loads
// it as colstat_row.cpp does (a damaged row loads as no histogram). Saving
// (Flush) folds pending feedback counters in, stamps the update time and
// writes the row: inserted when the histogram has no row yet, else updated
// at its row id. The row is written without the rollback and transaction
// logs, like the other state rows of the catalog: statistics are rebuilt
// when lost, and the checkpoint makes the written page durable. With
// page_only nothing is written; the page holding the existing row is only
// marked changed, so that the next checkpoint writes it as it is.
//
// A row id kept from an earlier save may no longer name this column's row
// (the row was deleted and its slot given to another column's): the row at
// the id is updated only when its table_id and column_id are this
// histogram's; otherwise the row is looked up by those two keys, and
// inserted when there is none, so one column's save never overwrites
// another column's histogram.
#include <string.h>

#include <string>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/table_def.h"
#include "engine/request/request_error.h"
#include "engine/stats/hist_column.h"
#include "engine/stats/histogram.h"
#include "engine/table/table_layout_pages.h"

namespace {

a_row_id to_row_id(const a_colstat_row_id &id) {
    return a_row_id{id.page, id.a, static_cast<uint16_t>(id.b)};
}

a_colstat_row_id from_row_id(const a_row_id &rid) {
    return a_colstat_row_id{rid.page_index, rid.dbspace, static_cast<int16_t>(rid.slot)};
}

// The bytes of a long binary column of the current row; empty for NULL.
std::string read_bytes(a_catalog_cursor *c, uint32_t n) {
    uint32_t length = 0;
    const uint8_t *b = catcur_get_bytes(c, n, &length);
    return b ? std::string(reinterpret_cast<const char *>(b), length) : std::string();
}

bool keys_match(a_catalog_cursor *c, uint32_t table_id, uint32_t column_id) {
    return !catcur_is_null(c, SYSCOLSTAT_TABLE_ID) && !catcur_is_null(c, SYSCOLSTAT_COLUMN_ID) &&
           catcur_get_int(c, SYSCOLSTAT_TABLE_ID) == table_id && catcur_get_int(c, SYSCOLSTAT_COLUMN_ID) == column_id;
}

// A cursor standing on the column's row: at the kept row id when the row
// there is the column's, else found by its keys. None when there is no row
// (*failed when the table could not be read).
a_catalog_cursor *open_row(const a_colstat_row_id &kept, uint32_t table_id, uint32_t column_id, bool *failed) {
    *failed = false;
    if (!kept.none()) {
        if (a_catalog_cursor *c = catcur_open_positioned(CATID_ISYSCOLSTAT, to_row_id(kept), 0, 0, 0)) {
            if (keys_match(c, table_id, column_id)) return c;
            catcur_free(c);
        }
        if (err_pending()) {
            *failed = true;
            return nullptr;
        }
    }
    a_catalog_cursor *c = catcur_open(CATID_ISYSCOLSTAT);
    if (c == nullptr) {
        *failed = true;
        return nullptr;
    }
    catcur_set_key(c, SYSCOLSTAT_TABLE_ID, table_id);
    catcur_set_key(c, SYSCOLSTAT_COLUMN_ID, column_id);
    if (catcur_fetch_next(c) == 1) return c;
    catcur_free(c);
    *failed = err_pending();
    return nullptr;
}

uint32_t float_bits(float f) {
    uint32_t w;
    memcpy(&w, &f, 4);
    return w;
}

}  // namespace

int BaseHistogram::ReadStepValues(a_catalog_cursor *c) {
    if (catcur_is_null(c, SYSCOLSTAT_STEP_VALUES)) return 0;
    return DecodeStepValues(read_bytes(c, SYSCOLSTAT_STEP_VALUES));
}

bool BaseHistogram::LoadFromCursor(a_catalog_cursor *c) {
    a_colstat_row row;
    row.table_id = catcur_get_int(c, SYSCOLSTAT_TABLE_ID);
    row.column_id = catcur_get_int(c, SYSCOLSTAT_COLUMN_ID);
    row.format_id = catcur_get_short(c, SYSCOLSTAT_FORMAT_ID);
    const a_catcur_pair t = catcur_get_pair_or(c, SYSCOLSTAT_UPDATE_TIME, a_catcur_pair{0, 0});
    row.update_time = a_timestamp{t.first, t.second};
    row.density = catcur_get_float_or(c, SYSCOLSTAT_DENSITY, -1.0f);
    row.max_steps = catcur_get_short(c, SYSCOLSTAT_MAX_STEPS);
    row.actual_steps = catcur_get_short(c, SYSCOLSTAT_ACTUAL_STEPS);
    row.step_values = read_bytes(c, SYSCOLSTAT_STEP_VALUES);
    row.frequencies = read_bytes(c, SYSCOLSTAT_FREQUENCIES);
    return LoadFromRow(row, from_row_id(catcur_current_rowid(c)));
}

void BaseHistogram::WriteRow(int page_only) {
    const uint32_t table_id = column_->TableId(), column_id = column_->ColumnId();
    if (page_only) {
        // Only the page of the existing row, changed from here on.
        bool failed = false;
        if (a_catalog_cursor *c = open_row(row_id_, table_id, column_id, &failed)) {
            row_id_ = from_row_id(catcur_current_rowid(c));
            TableLayout *layout = TableLayout::Of(c->table);
            if (CacheInfo *e = layout ? layout->Fetch(row_page_id(to_row_id(row_id_)), false) : nullptr) {
                layout->PrepareForChange(e);
                layout->Release(e);
            }
            catcur_free(c);
        }
        return;
    }
    StampUpdateTime();
    a_colstat_row row;
    FillRow(row);
    bool failed = false;
    a_catalog_cursor *c = open_row(row_id_, table_id, column_id, &failed);
    const bool insert = c == nullptr;
    if (insert && !failed) c = catcur_open(CATID_ISYSCOLSTAT);
    if (c == nullptr) return;
    catcur_set_column_uint(c, SYSCOLSTAT_TABLE_ID, row.table_id);
    catcur_set_column_uint(c, SYSCOLSTAT_COLUMN_ID, row.column_id);
    catcur_set_column_short(c, SYSCOLSTAT_FORMAT_ID, static_cast<uint16_t>(row.format_id));
    catcur_set_column_timestamp(c, SYSCOLSTAT_UPDATE_TIME, row.update_time.minutes, row.update_time.micros);
    catcur_set_column_float(c, SYSCOLSTAT_DENSITY, float_bits(row.density));
    catcur_set_column_short(c, SYSCOLSTAT_MAX_STEPS, static_cast<uint16_t>(row.max_steps));
    catcur_set_column_short(c, SYSCOLSTAT_ACTUAL_STEPS, static_cast<uint16_t>(row.actual_steps));
    bool ok = catcur_set_column_bytes(c, SYSCOLSTAT_STEP_VALUES, reinterpret_cast<const uint8_t *>(row.step_values.data()),
                                      static_cast<uint32_t>(row.step_values.size())) != 0;
    ok = ok && catcur_set_column_bytes(c, SYSCOLSTAT_FREQUENCIES,
                                       reinterpret_cast<const uint8_t *>(row.frequencies.data()),
                                       static_cast<uint32_t>(row.frequencies.size())) != 0;
    ok = ok && (insert ? catcur_insert_row(c, 0, 0) : catcur_update_row(c, 0, 0)) != 0;
    if (ok) row_id_ = from_row_id(catcur_current_rowid(c));
    catcur_free(c);
}

void NormalHistogram::Flush(int, int page_only) {
    if (temporary() || column_ == nullptr) return;
    LockExclusive();
    if (!page_only) FoldCounters(column_->TableRowCount());
    WriteRow(page_only);
    Unlock();
}
