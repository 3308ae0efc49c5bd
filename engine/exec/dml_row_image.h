// The row codec of the DML writer: a stored row decoded into a row of values
// (the consumer a row scan hands each row to), and a row of values planned
// and written as a stored row image (what the row store packs).
//
// Stored forms: fixed classes as their little-endian data words (the
// class's row width; a date and the minute word of a timestamp counted from
// 1600-03-01, a smallint read back sign-extended), packed decimals as n + 2
// bytes, the string classes as a variable value of their bytes: the form the
// byte-code machine's field opcodes read and write. Nullable columns take one bit each in
// the row's null bitmap, in column order.
#pragma once

#include <stdint.h>

#include <vector>

#include "engine/table/row_ops.h"
#include "engine/table/row_scan.h"

class TableDef;
class a_column_def;
class dfv_Row;
class dfv_RowValues;
struct a_blob_column;

// The table's columns in column order.
std::vector<a_column_def *> dml_table_columns(TableDef *table);
// Column i becomes a NULL of the domain that takes part (it is defined:
// keys are built from it).
void dml_set_typed_null(dfv_Row *row, unsigned i, int domain);
// A row with one defined NULL of each column's domain, in the owner's heap.
dfv_RowValues *dml_typed_null_row(TableDef *table, const void *owner);
// Every column of the row undefined (a row of values nothing was given for).
void dml_undefine_all(dfv_Row *row);

// Decodes every row it is handed into its row of values (column order);
// the values live in the owner's heap.
class DmlRowDecoder final : public a_scan_consumer {
public:
    DmlRowDecoder(TableDef *table, const void *owner);
    ~DmlRowDecoder() override;
    DmlRowDecoder(const DmlRowDecoder &) = delete;
    DmlRowDecoder &operator=(const DmlRowDecoder &) = delete;

    bool Evaluate(a_row_access *access, const a_row_id &rid) override;
    void Withdraw() override { full_ = false; }
    bool Full() override { return full_; }
    const dfv_Row *RowValues() override;
    // Ready for the next row.
    void Next() { full_ = false; }
    bool Decode(a_row_access *access);

    dfv_RowValues *row = nullptr;
    a_row_id current{0, 0, ROW_NO_SLOT};

private:
    TableDef *table_;
    const void *owner_;
    std::vector<a_column_def *> cols_;
    bool full_ = false;
};

// The stored image of a row of values (every column read through the row,
// so a view over two rows can be written). A string column value longer
// than its column keeps in the row (the column's inline sizes) is stored
// as its in-row prefix and a reference to the whole value in the table's
// long-value storage. Written over a stored row, a column marked in
// may_keep (its value is the stored row's) keeps the long value the stored
// row names there: no new storage, no copy.
class DmlValuesImage final : public a_row_image {
public:
    DmlValuesImage(TableDef *table, const dfv_Row *values, const std::vector<uint8_t> *may_keep = nullptr);
    uint32_t NullableCount() override;
    bool Plan(a_row_writer *writer) override;
    bool Write(a_row_writer *writer) override;

private:
    uint32_t StoredSize(size_t i);
    bool PlanString(a_row_writer *w, size_t i, a_blob_column *column);
    TableDef *table_;
    std::vector<a_column_def *> cols_;
    const dfv_Row *values_;
    const std::vector<uint8_t> *may_keep_;
    // Per column: the value was planned through the writer's strings (a
    // prefix and a reference, or kept from the stored row).
    std::vector<uint8_t> long_;
};
