// Rows: ordered columns of value records that operators and expressions pass
// around. `dfv_Row` is the abstract row (its virtual operations are the whole
// interface callers use); `dfv_RowValues` keeps any number of records in a
// value vector it owns, `dfv_RowValuesSmall` keeps up to four inline.
//
// Invariants: a null stored record has data word 0 = 0 and no live owner;
// every operation that overwrites a stored record releases its owner first;
// records of a small row at or beyond its count stay null. Column numbers are
// not checked (a number at or beyond the count is the caller's error). A row
// belongs to one request at a time; nothing here locks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/values/value.h"
#include "utils/containers/a_base_vector.h"

enum : uint16_t {
    HEAP_TAG_VALUE_VECTOR = 16,
    HEAP_TAG_ROW_VALUES = 453,
};

// Kinds of a column source pair (bits 20-23 of its code word).
enum : uint32_t {
    DFV_SOURCE_VALUE = 0,
    DFV_SOURCE_ROW = 1,
    DFV_SOURCE_BUFFER = 2,
    DFV_SOURCE_EXPR = 3,
    DFV_SOURCE_RESULT = 4,
    DFV_SOURCE_ABSENT = 5,
};

// What supplies one column: an object and a code (column in bits 0-19, source
// kind in bits 20-23, binding flags in bits 24-31).
struct dfv_ColumnSource {
    const void *object;
    uint32_t code;
    uint32_t column() const { return code & 0xFFFFFu; }
    uint32_t kind() const { return (code >> 20) & 0xFu; }
    void set(const void *o, uint32_t kind, uint32_t column) {
        object = o;
        code = (code & 0xFF000000u) | (kind & 0xFu) << 20 | (column & 0xFFFFFu);
    }
};

// Two data words of a column.
struct dfv_Data {
    uintptr_t word0;
    uint32_t word1;
};

// A growable vector of value records; every record it creates is fresh and
// every record it drops is released first. It lives in a heap piece of tag
// 16 that starts with one word nobody sets, followed by the vector.
class a_value_base_vector : public a_struct_vector {
public:
    static a_value_base_vector *create(const void *heap_anchor, uint32_t n);
    // Releases every record, frees the storage and the piece.
    static void destroy(a_value_base_vector *v);
    a_value &get(uint32_t i) const { return *static_cast<a_value *>(at(i)); }
    void resize(uint32_t n);
    // Room for n records; the count stays.
    void reserve(uint32_t n) { set_capacity(n); }
    // Reserves n + 10 when the room is below n, then resize(n).
    void grow_to(uint32_t n);
    void clear();
    // Hands the storage pointers, then every record's owner, to a heap
    // relocation walk (tag 16's relocation function).
    void relocate(const HeapWordVisitor &visitor);

private:
    explicit a_value_base_vector(uint32_t n);
};

struct dfv_PackedLayout;

class dfv_Row {
public:
    dfv_Row() : heap_anchor(this) {}
    dfv_Row(const dfv_Row &) = delete;
    dfv_Row &operator=(const dfv_Row &) = delete;
    virtual ~dfv_Row() = default;
    // Heap rows are freed into their heap; rows embedded elsewhere are only
    // destroyed, never deleted.
    static void operator delete(void *p) { heap_delete(p); }

    virtual unsigned ColumnCount() const = 0;
    virtual int ColumnDomain(unsigned i) const = 0;
    virtual int ColumnStorageClass(unsigned i) const = 0;
    // A borrowed copy: valid while the row keeps the value; never released
    // by the caller.
    virtual void PeekValue(unsigned i, a_value &target) const = 0;
    // A shared copy (one more reference) the caller owns.
    virtual void GetValue(unsigned i, a_value &target) const = 0;
    virtual void SetValue(unsigned i, const a_value &source) = 0;
    virtual void StoreValue(unsigned i, const a_value &source);
    virtual uint32_t GetInt32(unsigned i) const;
    virtual dfv_Data GetData(unsigned i) const = 0;
    virtual void *GetPointer(unsigned i) const;
    virtual a_value *PrepareWrite(unsigned i);
    virtual a_value *WritableValue(unsigned i) = 0;
    virtual void SetInt32(unsigned i, uint32_t word) = 0;
    virtual void SetData(unsigned i, uintptr_t word0, uint32_t word1) = 0;
    virtual void SetData64(unsigned i, uint64_t data);
    // The data with one reference handed to the caller.
    virtual dfv_Data TakeData(unsigned i);
    virtual uintptr_t TakeWord(unsigned i);
    virtual bool IsDefined(unsigned i) const = 0;
    virtual bool IsNull(unsigned i) const = 0;
    virtual void SetNull(unsigned i) = 0;
    virtual void SetNullTyped(unsigned i, int domain);
    virtual a_value *ValuePtr(unsigned i) const;
    // Addresses of the stored records of columns start .. min(start + n,
    // count) - 1 into out; answers the column count (0 without records).
    virtual unsigned ValuePtrs(unsigned start, unsigned n, a_value **out) const;
    virtual bool IsContiguousAt(unsigned i) const;
    virtual void MarkAllDefined();
    virtual void Reset();
    virtual uint32_t HashColumns(unsigned n, uint32_t seed, uint32_t *mix) const;
    virtual void CopyDefinedFrom(const void *heap_anchor, const dfv_Row &source, unsigned n);
    virtual void SetAllNull();
    virtual void ClearRow(const void *context);
    // exchange_row: the row named by the connection's parallel-exchange
    // link record, or none; the heap anchor becomes it, else this row.
    virtual void Bind(const dfv_Row *exchange_row);
    virtual void DescribeColumn(dfv_ColumnSource &pair, unsigned i) const;
    // The packed row image belongs to the in-memory tables; a row without
    // that code compares unequal and writes nothing.
    virtual bool EqualsPacked(const dfv_PackedLayout *layout, const void *image, unsigned n) const;
    virtual void PackInto(const dfv_PackedLayout *layout, void *image, int n) const;
    virtual bool OwnsValues() const;
    virtual bool IsRowBuffer() const;

    // Convenience operations over the virtual ones (row_helpers.cpp). A
    // copy a reader needs is taken and released before it returns, so a
    // returned pointer stays valid only while the row keeps its value.
    bool IsNullOrUndefined(unsigned i) const { return IsNull(i) || !IsDefined(i); }
    uint32_t Int32At(unsigned i) const { return GetInt32(i); }
    int64_t GetInt64Or(unsigned i, int64_t default_value) const;
    uint16_t GetUInt16Or(unsigned i, uint16_t default_value) const;
    uintptr_t GetWordOr(unsigned i, uintptr_t default_value) const;
    uint16_t ColumnPrecisionScale(unsigned i) const;
    uint16_t ColumnPrecisionScaleWord(unsigned i) const;
    uint8_t ColumnFirstByte(unsigned i) const;
    uint32_t ColumnStringLength(unsigned i) const;
    bool ColumnEqualsText(unsigned i, const char *text, size_t n) const;
    bool ColumnEqualsTextNoCase(unsigned i, const char *text, size_t n) const;
    // The bytes of the stored record, made contiguous (NUL-terminated) in
    // place when needed; none for null or a row without stored records.
    const uint8_t *ColumnBytes(unsigned i, uint32_t *length);
    const char *ColumnCString(unsigned i);
    // The string's equal-bytes test; the column must not be null.
    bool ColumnEqualsBytes(unsigned i, const uint8_t *bytes, size_t n);
    // NUL-terminated bytes in a string of the value's own (the caller may
    // change them), the contiguous bytes, and copies on the engine heap (tag
    // 607) or from mem_alloc (freed with mem_free); none for null.
    char *ColumnPrivateCString(unsigned i);
    const uint8_t *ColumnContiguousBytes(unsigned i);
    char *ColumnDupCString(unsigned i);
    char *ColumnDupCStringSys(unsigned i);
    // The bytes interned in the current database's name table, one
    // reference for the caller; none for null or without a database.
    struct InternedName *ColumnInternName(unsigned i);
    const a_value_class &ColumnClassDesc(unsigned i) const { return val_class(ColumnStorageClass(i)); }
    const a_value_domain_row &ColumnDomainDesc(unsigned i) const { return val_domain(ColumnDomain(i)); }
    // A varchar copy of the text on the row's heap (null for none).
    void SetColumnCString(unsigned i, const char *text);
    void SetColumnBytes(unsigned i, const uint8_t *bytes, size_t n);
    void SetColumnCopy(unsigned i, const void *heap_anchor_for_copy, const a_value &v, bool force);
    void CopyAllFrom(const void *anchor, const dfv_Row &source) {
        CopyDefinedFrom(anchor, source, source.ColumnCount());
    }
    // Column i of source into column i of target: a copy on this row's heap
    // when the column's class has an owner, else a plain copy.
    void CopyColumn(unsigned i, const dfv_Row &source, dfv_Row &target, bool force) const;
    // Every defined stored value of the source into the matching stored
    // value of this row (shared owners; the defined flag comes along).
    void AssignDefinedFrom(const dfv_Row &source);
    void NullEachColumn();
    // A temporary string with room for min(n, 255) bytes on the row's heap.
    class a_string *NewTempString(uint32_t n) const;
    a_numeric_buffer *NewBuffer(int n) const;
    // Owners of string and buffer columns made private (count 1, freeable)
    // or static (never freed); null columns are passed over.
    void MakeOwnersPrivate();
    void MakeOwnersStatic();
    // 1, 2 or 4 as val_compare; the first unequal column of from .. to - 1
    // decides; initial for an empty range.
    int CompareColumn(const dfv_Row &other, unsigned i) const;
    int CompareColumns(int initial, const dfv_Row &other, unsigned from, unsigned to) const;
    bool ColumnEquals(const dfv_Row &other, unsigned i) const { return CompareColumn(other, i) == VAL_EQUAL; }
    bool ColumnsEqual(const dfv_Row &other, unsigned from, unsigned to) const;
    bool DefinedColumnsEqual(const dfv_Row &other) const;
    unsigned DefinedCount() const;
    bool HasDefinedNull() const;
    bool AllDefinedAreNull() const;
    bool AnyDefined() const;
    bool NotAllDefined() const;
    // One bit per column from bit 0x80 of the first byte down: 1 for a
    // column that holds a value, 0 for null or undefined; bits holds
    // (ColumnCount() + 7) / 8 bytes.
    void WriteNullBits(uint8_t *bits) const;
    // With a table definition only the columns that allow nulls get a bit,
    // in the order of the table's column list (the others still count as
    // columns); bits holds (nullable columns + 7) / 8 bytes. No table: as
    // above.
    void WriteNullBits(uint8_t *bits, const class TableDef *table) const;

    const void *heap_anchor;

protected:
    // Calls fn(record, user) for every stored record, fetching addresses ten
    // at a time.
    void for_each_stored(void (*fn)(a_value &, void *), void *user) const;
};

// The bytes a row of values of these types takes in memory (the in-memory
// table operators size their row storage with it): 16 x n + (n + 7) / 8 +
// 96, plus for each type given a string's share of its largest length (m +
// 36 up to 8 bytes, m / 2 + 36 up to 64, m / 4 + 36 up to 509, else 291)
// or a buffer's m + 16. A missing type (none) adds nothing.
struct a_dfe_domain;
uint32_t dfv_row_size_estimate(const a_dfe_domain *const *types, unsigned n);

class dfv_RowValues : public dfv_Row {
public:
    static dfv_RowValues *New(const void *heap_owner, unsigned n);
    static dfv_RowValues *NewCleared(const void *heap_owner, unsigned n);
    // One column per element of an expression list (dfv_ViewExpr elements),
    // each made null with the expression's domain (a missing element leaves
    // its column untyped), then Reset.
    static dfv_RowValues *NewForExprs(const void *heap_owner, const a_ptr_vector *exprs);
    static unsigned MaxColumns(const void *heap_owner);
    explicit dfv_RowValues(unsigned n);
    ~dfv_RowValues() override;

    unsigned ColumnCount() const override { return values->get_count(); }
    int ColumnDomain(unsigned i) const override { return at(i).domain; }
    int ColumnStorageClass(unsigned i) const override;
    void PeekValue(unsigned i, a_value &target) const override;
    void GetValue(unsigned i, a_value &target) const override;
    void SetValue(unsigned i, const a_value &source) override;
    void StoreValue(unsigned i, const a_value &source) override;
    uint32_t GetInt32(unsigned i) const override { return uint32_t(at(i).word0); }
    dfv_Data GetData(unsigned i) const override;
    a_value *PrepareWrite(unsigned i) override;
    a_value *WritableValue(unsigned i) override;
    void SetInt32(unsigned i, uint32_t word) override;
    void SetData(unsigned i, uintptr_t word0, uint32_t word1) override;
    bool IsDefined(unsigned i) const override { return at(i).defined != 0; }
    bool IsNull(unsigned i) const override { return at(i).null != 0; }
    void SetNull(unsigned i) override;
    void SetNullTyped(unsigned i, int domain) override;
    a_value *ValuePtr(unsigned i) const override { return &at(i); }
    unsigned ValuePtrs(unsigned start, unsigned n, a_value **out) const override;
    uint32_t HashColumns(unsigned n, uint32_t seed, uint32_t *mix) const override;
    void CopyDefinedFrom(const void *heap_anchor, const dfv_Row &source, unsigned n) override;
    void DescribeColumn(dfv_ColumnSource &pair, unsigned i) const override;
    bool OwnsValues() const override { return true; }

    a_value_base_vector *values;
    dfv_RowValues *next = nullptr;

private:
    a_value &at(unsigned i) const { return values->get(i); }
};

class dfv_RowValuesSmall : public dfv_Row {
public:
    static constexpr unsigned kMaxColumns = 4;
    dfv_RowValuesSmall() { Construct(); }
    explicit dfv_RowValuesSmall(unsigned n) { ConstructCount(n); }
    ~dfv_RowValuesSmall() override;
    void Construct();
    void ConstructCount(unsigned n);
    void ResetFrom(unsigned n);

    unsigned ColumnCount() const override { return count; }
    int ColumnDomain(unsigned i) const override { return values[i].domain; }
    int ColumnStorageClass(unsigned i) const override;
    void PeekValue(unsigned i, a_value &target) const override;
    void GetValue(unsigned i, a_value &target) const override;
    void SetValue(unsigned i, const a_value &source) override;
    void StoreValue(unsigned i, const a_value &source) override { SetValue(i, source); }
    dfv_Data GetData(unsigned i) const override;
    a_value *WritableValue(unsigned i) override;
    void SetInt32(unsigned i, uint32_t word) override;
    void SetData(unsigned i, uintptr_t word0, uint32_t word1) override;
    bool IsDefined(unsigned i) const override { return i < kMaxColumns; }
    bool IsNull(unsigned i) const override { return values[i].null != 0; }
    void SetNull(unsigned i) override;
    a_value *ValuePtr(unsigned i) const override { return const_cast<a_value *>(&values[i]); }
    unsigned ValuePtrs(unsigned start, unsigned n, a_value **out) const override;

    uint32_t count = 0;
    a_value values[kMaxColumns];
};

// A fresh null record (no owner), and a borrowed copy of a stored record into a
// target: the target's old owner is released before its words are overwritten,
// and the stored record's owner is not counted again.
void dfv_init_record(a_value &v);
void dfv_peek_record(const a_value &stored, a_value &target);
