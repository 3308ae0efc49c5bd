// Row buffers: a ring of value rows, all shaped by one expression list, that
// lets an operator produce several rows before the next one consumes them.
// The buffer is itself a row whose column operations act on its current
// row (none after construction: set by the operator).
//
// Invariants: 1 <= row count <= max(capacity, 1); filled <= row count; the
// tail's next is the head; every ring row has one column per expression and
// its columns are typed and defined. Rows are reused across batches (a
// rewind, never a reallocation); the ring only grows until the buffer is
// destroyed. One operator tree owns a buffer: nothing locks.
//
// Producer: when filled reached the row count, AppendRow (while below the
// capacity) or stop (full); then current = write position, fill it, filled
// + 1, write position = its next, current = read position. Consumer: filled
// - 1, read position = its next, which becomes current.
#pragma once

#include "engine/values/row.h"

enum : uint16_t { HEAP_TAG_ROW_BUFFER = 447 };

class dfv_RowBuffer : public dfv_Row {
public:
    static dfv_RowBuffer *New(const void *heap_owner, uint32_t capacity, const a_ptr_vector *exprs);
    dfv_RowBuffer(uint32_t capacity, const a_ptr_vector *exprs);
    ~dfv_RowBuffer() override;

    // A ring row: all null, all defined, typed by the expressions.
    dfv_RowValues *NewRow();
    // A row after the tail (callers check the capacity first).
    void AppendRow();
    // Rows until the count reaches the capacity; the write position then
    // goes to the head.
    void FillToCapacity();
    void DestroyRows();

    unsigned ColumnCount() const override { return head->ColumnCount(); }
    int ColumnDomain(unsigned i) const override;
    int ColumnStorageClass(unsigned i) const override;
    void PeekValue(unsigned i, a_value &target) const override { current->PeekValue(i, target); }
    void GetValue(unsigned i, a_value &target) const override { current->GetValue(i, target); }
    void SetValue(unsigned i, const a_value &source) override { current->SetValue(i, source); }
    uint32_t GetInt32(unsigned i) const override { return current->GetInt32(i); }
    dfv_Data GetData(unsigned i) const override { return current->GetData(i); }
    a_value *PrepareWrite(unsigned i) override { return current->PrepareWrite(i); }
    a_value *WritableValue(unsigned i) override { return current->WritableValue(i); }
    void SetInt32(unsigned i, uint32_t word) override { current->SetInt32(i, word); }
    void SetData(unsigned i, uintptr_t word0, uint32_t word1) override { current->SetData(i, word0, word1); }
    bool IsDefined(unsigned i) const override { return current != nullptr && current->IsDefined(i); }
    bool IsNull(unsigned i) const override { return current->IsNull(i); }
    void SetNull(unsigned i) override { current->SetNull(i); }
    a_value *ValuePtr(unsigned i) const override { return current->ValuePtr(i); }
    unsigned ValuePtrs(unsigned start, unsigned n, a_value **out) const override;
    bool IsContiguousAt(unsigned i) const override { return head->IsContiguousAt(i); }
    void MarkAllDefined() override { current->MarkAllDefined(); }
    void Reset() override { current->Reset(); }
    // Rewinds: nothing filled, reading starts at the head again.
    void ClearRow(const void *context) override;
    // The base binding (anchor, rewind), then every ring row null.
    void Bind(const dfv_Row *exchange_row) override;
    // Capacity 1: the single row's record (kind 0); else this buffer's
    // column (kind 2), whichever row is current when it is read.
    void DescribeColumn(dfv_ColumnSource &pair, unsigned i) const override;
    bool IsRowBuffer() const override { return true; }

    uint32_t capacity;
    uint32_t row_count = 1;
    uint32_t filled = 0;
    dfv_RowValues *head = nullptr;
    dfv_RowValues *tail = nullptr;
    dfv_RowValues *read_position = nullptr;
    dfv_RowValues *write_position = nullptr;
    dfv_RowValues *current = nullptr;
    uint32_t filling = 0;
    const a_ptr_vector *exprs;
};
