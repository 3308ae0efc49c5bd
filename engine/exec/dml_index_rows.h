// The rows of a table as its B-link trees read them: a long key's values
// read back from the row its entry names, the row's index-reference bit,
// and the copy of a row that keeps a long key readable after the row's
// delete, and the placeholder row of a long key a foreign key holds.
// Installed as the trees' row source (blink_set_rows_factory) when
// the first DML writer is made.
#pragma once

#include "engine/table/blink.h"

class TableDef;
class dfv_RowValues;

class DmlIndexRows final : public BLinkRows {
public:
    explicit DmlIndexRows(TableDef *table) : table_(table) {}
    // Deleted rows (and copies) are read too: an entry may still name one.
    bool LoadKeyValues(const a_row_id &row, an_index_key &key) override;
    void MarkIndexReference(const a_row_id &row) override;
    void DropIndexReference(const a_row_id &row) override;
    bool CopyRow(const a_row_id &row, a_row_id *copy) override;
    // Through the catalog cursor: the key's column values, the other
    // columns' defaults, stored as a row no reader sees, its
    // index-reference bit set (it goes when the entry gives it back).
    bool InsertPlaceholderRow(const an_index_key &key, a_row_id *row) override;
    bool IsPlaceholderRow(const a_row_id &row) override;

private:
    // The row's values in column order (values on the shared heap, the
    // caller deletes them); null when the row is not there.
    dfv_RowValues *ReadRow(const a_row_id &row);
    TableDef *table_;
};

void dml_install_index_rows();
