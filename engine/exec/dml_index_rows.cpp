#include "engine/exec/dml_index_rows.h"

#include <atomic>

#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/table_def.h"
#include "engine/exec/dml_row_image.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/table/row_ops.h"
#include "engine/table/row_scan.h"
#include "engine/values/row.h"

namespace {

// Reading a row for a tree must not leave an error behind: a row that is
// not there answers false, and the operation goes on.
struct QuietReads {
    QuietReads() {
        req_save_error(&saved);
        err_clear();
    }
    ~QuietReads() { req_restore_error(&saved); }
    a_request_error_state saved;
};

BLinkRows *make_rows(TableDef *table) { return new DmlIndexRows(table); }

}  // namespace

dfv_RowValues *DmlIndexRows::ReadRow(const a_row_id &row) {
    QuietReads quiet;
    DmlRowDecoder reader(table_, nullptr);
    a_scan_definition d;
    d.table = table_;
    d.consumer = &reader;
    d.flags = SCAN_NO_ROW_LOCKS;
    a_row_id target = row;
    df_RowScanValues *scan = row_scan_create_warp(d, &target);
    scan->Open();
    scan->Restart(1);
    const int st = scan->Fetch(1);
    const bool got = st == SCAN_ROWS && reader.Full() && row_page_id(reader.current) == row_page_id(row) &&
                     reader.current.slot == row.slot;
    scan->Close();
    delete scan;
    if (!got) return nullptr;
    dfv_RowValues *values = reader.row;
    reader.row = nullptr;
    return values;
}

bool DmlIndexRows::LoadKeyValues(const a_row_id &row, an_index_key &key) {
    dfv_RowValues *values = ReadRow(row);
    if (values == nullptr) return false;
    key.free_values();
    key.values = nullptr;
    key.decoded = values;
    key.value_order = 1;
    return true;
}

void DmlIndexRows::MarkIndexReference(const a_row_id &row) { row_set_index_reference(row, table_); }

void DmlIndexRows::DropIndexReference(const a_row_id &row) {
    row_drop_index_reference(row, table_, conn_current());
}

bool DmlIndexRows::CopyRow(const a_row_id &row, a_row_id *copy) {
    dfv_RowValues *values = ReadRow(row);
    if (values == nullptr) return false;
    DmlValuesImage image(table_, values);
    const int st = row_store_index_copy(table_, &image, copy);
    delete values;
    return st == ERR_SUCCESS;
}

bool DmlIndexRows::InsertPlaceholderRow(const an_index_key &key, a_row_id *row) {
    a_catalog_cursor *c = catcur_open_table(table_);
    if (c == nullptr) return false;
    const uint32_t n = cat_index_column_count(key.ref);
    for (uint32_t i = 0; i < n; i++) {
        a_value v;
        if (!key.column_value(i, v)) {
            // Only the values themselves make the row (a long key's bytes
            // are cut).
            catcur_free(c);
            return false;
        }
        catcur_set_column(c, cat_index_column(key.ref, i)->column_number(), v);
    }
    a_row_id at{0, 0, ROW_NO_SLOT};
    const int stored = catcur_store_row(c, &at, 1);
    catcur_free(c);
    if (!stored) return false;
    *row = at;
    return true;
}

bool DmlIndexRows::IsPlaceholderRow(const a_row_id &row) {
    // Stored and seen by no reader: only a placeholder is named by a live
    // entry so (a deleted row's entries leave with it or are marked).
    return row_stored_hidden(row, table_);
}

void dml_install_index_rows() {
    static std::atomic<bool> installed{false};
    if (installed.load(std::memory_order_acquire)) return;
    blink_set_rows_factory(make_rows);
    installed.store(true, std::memory_order_release);
}
