// Row views: rows that keep no values of their own. Each column is a column
// of another row (subset, permutation, union), the value an expression knows
// (known values) or the value a context binds to one expression (value view).
// Operators hand these on instead of copying values.
//
// Invariants: destroying a view never touches its sources; no view checks
// column numbers (a column outside the range is the caller's error); a view
// takes a real heap anchor only when it is bound to a source, until then its
// anchor is the marker kDfvViewAnchorMarker, never a valid address.
#pragma once

#include <stdint.h>

#include "engine/values/row.h"
#include "utils/containers/a_base_vector.h"

enum : uint16_t {
    HEAP_TAG_ROW_VIEW_SUBSET = 454,
    HEAP_TAG_ROW_VIEW_PERMUTATION = 455,
    HEAP_TAG_ROW_VIEW_UNION = 456,
    HEAP_TAG_ROW_VIEW = 457,
    HEAP_TAG_PHYS_HANDLE_VECTOR = 10,
};

constexpr uintptr_t kDfvViewAnchorMarker = 0xFEEBDAEDu;

// What a view needs of an expression node: its type, its value, its null
// test and the record it keeps (none when it keeps none). Expression nodes
// implement this.
class dfv_ViewExpr {
public:
    virtual ~dfv_ViewExpr() = default;
    virtual int ExprDomain() const = 0;
    virtual int ExprStorageClass() const = 0;
    // A shared copy of the value into target (the caller releases it).
    virtual void YieldValue(a_value &target) const = 0;
    virtual bool YieldsNull() const = 0;
    virtual a_value *KeptValue() const = 0;
};

// What a view needs of an execution context: the column source bound to an
// expression. Answers false (pair untouched) when nothing is bound.
class dfv_ViewContext {
public:
    virtual ~dfv_ViewContext() = default;
    virtual bool BindingOf(const dfv_ViewExpr *expr, dfv_ColumnSource &pair) const = 0;
};

// What a view needs of a compiled program bound as a machine result: the
// record holding result number c, evaluated when needed.
class dfv_ResultSource {
public:
    virtual ~dfv_ResultSource() = default;
    virtual a_value *ResultValue(uint32_t c) const = 0;
};

class dfv_RowViewBase : public dfv_Row {
public:
    dfv_RowViewBase() { heap_anchor = reinterpret_cast<const void *>(kDfvViewAnchorMarker); }
    // A view owns nothing to clear.
    void ClearRow(const void *) override {}
};

class dfv_RowViewSubset : public dfv_RowViewBase {
public:
    static dfv_RowViewSubset *Create(const void *heap_owner);
    dfv_RowViewSubset() = default;
    dfv_RowViewSubset(dfv_Row *source, unsigned offset, int n) { SetRange(source, offset, n); }
    // n negative: every source column from the offset on.
    void SetRange(dfv_Row *source, unsigned offset, int n);
    bool IsSet() const { return count >= 0; }

    unsigned ColumnCount() const override { return unsigned(count); }
    int ColumnDomain(unsigned i) const override { return source->ColumnDomain(i + offset); }
    int ColumnStorageClass(unsigned i) const override { return source->ColumnStorageClass(i + offset); }
    void PeekValue(unsigned i, a_value &t) const override { source->PeekValue(i + offset, t); }
    void GetValue(unsigned i, a_value &t) const override { source->GetValue(i + offset, t); }
    void SetValue(unsigned i, const a_value &v) override { source->SetValue(i + offset, v); }
    dfv_Data GetData(unsigned i) const override { return source->GetData(i + offset); }
    a_value *WritableValue(unsigned i) override { return source->WritableValue(i + offset); }
    void SetInt32(unsigned i, uint32_t w) override { source->SetInt32(i + offset, w); }
    void SetData(unsigned i, uintptr_t w0, uint32_t w1) override { source->SetData(i + offset, w0, w1); }
    bool IsDefined(unsigned i) const override { return source->IsDefined(i + offset); }
    bool IsNull(unsigned i) const override { return source->IsNull(i + offset); }
    void SetNull(unsigned i) override { source->SetNull(i + offset); }
    a_value *ValuePtr(unsigned i) const override { return source->ValuePtr(i + offset); }
    unsigned ValuePtrs(unsigned start, unsigned n, a_value **out) const override;

    dfv_Row *source = nullptr;
    uint32_t offset = 0;
    int32_t count = -1;
};

class dfv_RowViewPermutation : public dfv_RowViewBase {
public:
    static dfv_RowViewPermutation *New(const void *heap_owner);
    dfv_RowViewPermutation() = default;
    dfv_RowViewPermutation(dfv_Row *source, a_uint32_vector *map);

    unsigned ColumnCount() const override { return map->get_count(); }
    int ColumnDomain(unsigned i) const override { return source->ColumnDomain(col(i)); }
    int ColumnStorageClass(unsigned i) const override { return source->ColumnStorageClass(col(i)); }
    void PeekValue(unsigned i, a_value &t) const override { source->PeekValue(col(i), t); }
    void GetValue(unsigned i, a_value &t) const override { source->GetValue(col(i), t); }
    void SetValue(unsigned i, const a_value &v) override { source->SetValue(col(i), v); }
    dfv_Data GetData(unsigned i) const override { return source->GetData(col(i)); }
    a_value *WritableValue(unsigned i) override { return source->WritableValue(col(i)); }
    void SetInt32(unsigned i, uint32_t w) override { source->SetInt32(col(i), w); }
    void SetData(unsigned i, uintptr_t w0, uint32_t w1) override { source->SetData(col(i), w0, w1); }
    bool IsDefined(unsigned i) const override { return source->IsDefined(col(i)); }
    bool IsNull(unsigned i) const override { return source->IsNull(col(i)); }
    void SetNull(unsigned i) override { source->SetNull(col(i)); }
    a_value *ValuePtr(unsigned i) const override { return source->ValuePtr(col(i)); }
    unsigned ValuePtrs(unsigned start, unsigned n, a_value **out) const override;

    dfv_Row *source = nullptr;
    a_uint32_vector *map = nullptr;

private:
    unsigned col(unsigned i) const { return (*map)[i]; }
};

// Reads each column from the first row when it is defined there (or there is
// no second row), else from the second; writes always go to the first row,
// except through WritableValue, which hands out the chosen row's record.
class dfv_RowViewUnionRow : public dfv_RowViewBase {
public:
    static dfv_RowViewUnionRow *New(const void *heap_owner, dfv_Row *a, dfv_Row *b);
    dfv_RowViewUnionRow() = default;
    dfv_RowViewUnionRow(dfv_Row *a, dfv_Row *b) { Construct(a, b); }
    // Answers whether b was given.
    bool Construct(dfv_Row *a, dfv_Row *b);
    bool HasSecond() const { return second != nullptr; }

    unsigned ColumnCount() const override { return first->ColumnCount(); }
    int ColumnDomain(unsigned i) const override { return chosen(i)->ColumnDomain(i); }
    int ColumnStorageClass(unsigned i) const override { return chosen(i)->ColumnStorageClass(i); }
    void PeekValue(unsigned i, a_value &t) const override { chosen(i)->PeekValue(i, t); }
    void GetValue(unsigned i, a_value &t) const override { chosen(i)->GetValue(i, t); }
    void SetValue(unsigned i, const a_value &v) override { first->SetValue(i, v); }
    dfv_Data GetData(unsigned i) const override { return chosen(i)->GetData(i); }
    a_value *WritableValue(unsigned i) override { return chosen(i)->WritableValue(i); }
    void SetInt32(unsigned i, uint32_t w) override { first->SetInt32(i, w); }
    void SetData(unsigned i, uintptr_t w0, uint32_t w1) override { first->SetData(i, w0, w1); }
    bool IsDefined(unsigned i) const override { return chosen(i)->IsDefined(i); }
    bool IsNull(unsigned i) const override { return chosen(i)->IsNull(i); }
    void SetNull(unsigned i) override { first->SetNull(i); }
    a_value *ValuePtr(unsigned i) const override { return chosen(i)->ValuePtr(i); }
    unsigned ValuePtrs(unsigned start, unsigned n, a_value **out) const override;

    dfv_Row *first = nullptr;
    dfv_Row *second = nullptr;

private:
    dfv_Row *chosen(unsigned i) const { return second == nullptr || first->IsDefined(i) ? first : second; }
};

// Column i is the value expression i of the list knows; the view is read
// only (writes do nothing). An element of the list may be none: only
// IsDefined may be asked of such a column.
class dfv_RowViewKnownValues : public dfv_RowViewBase {
public:
    dfv_RowViewKnownValues() = default;
    dfv_RowViewKnownValues(const void *owner_object, a_ptr_vector *exprs) { Construct(owner_object, exprs); }
    void Construct(const void *owner_object, a_ptr_vector *exprs);

    unsigned ColumnCount() const override { return exprs->get_count(); }
    int ColumnDomain(unsigned i) const override { return expr(i)->ExprDomain(); }
    int ColumnStorageClass(unsigned i) const override { return expr(i)->ExprStorageClass(); }
    void PeekValue(unsigned i, a_value &t) const override;
    void GetValue(unsigned i, a_value &t) const override { expr(i)->YieldValue(t); }
    void SetValue(unsigned, const a_value &) override {}
    dfv_Data GetData(unsigned i) const override;
    a_value *WritableValue(unsigned) override { return nullptr; }
    void SetInt32(unsigned, uint32_t) override {}
    void SetData(unsigned, uintptr_t, uint32_t) override {}
    bool IsDefined(unsigned i) const override { return i < ColumnCount() && expr(i) != nullptr; }
    bool IsNull(unsigned i) const override { return expr(i)->YieldsNull(); }
    void SetNull(unsigned) override {}
    a_value *ValuePtr(unsigned i) const override { return expr(i)->KeptValue(); }
    unsigned ValuePtrs(unsigned start, unsigned n, a_value **out) const override;

    const void *owner = nullptr;
    a_ptr_vector *exprs = nullptr;

private:
    const dfv_ViewExpr *expr(unsigned i) const { return static_cast<const dfv_ViewExpr *>(exprs->get(i)); }
};

// The column source pairs a list view resolved at binding, one per column.
class a_dfe_phys_handle_vector : public a_struct_vector {
public:
    static a_dfe_phys_handle_vector *create(const void *heap_owner, uint32_t n);
    dfv_ColumnSource &pair(uint32_t i) const { return *static_cast<dfv_ColumnSource *>(at(i)); }

private:
    explicit a_dfe_phys_handle_vector(uint32_t n) : a_struct_vector(sizeof(dfv_ColumnSource), n) {}
};

// A view whose columns are resolved through the column source the context
// binds to each column's expression: from the cache when the view has one
// (filled at binding), else looked up at every access.
class dfv_RowViewContextBase : public dfv_RowViewBase {
public:
    virtual const dfv_ViewExpr *ColumnExpr(unsigned i) const = 0;
    // Copies every defined column into record i of target, marking it defined.
    virtual void CopyDefinedTo(dfv_RowValues &target) const;
    virtual bool IsContext() const { return true; }

    int ColumnDomain(unsigned i) const override;
    int ColumnStorageClass(unsigned i) const override;
    void PeekValue(unsigned i, a_value &t) const override;
    void GetValue(unsigned i, a_value &t) const override;
    void SetValue(unsigned i, const a_value &v) override;
    dfv_Data GetData(unsigned i) const override;
    a_value *WritableValue(unsigned i) override;
    void SetInt32(unsigned i, uint32_t w) override;
    void SetData(unsigned i, uintptr_t w0, uint32_t w1) override;
    bool IsDefined(unsigned i) const override;
    bool IsNull(unsigned i) const override;
    void SetNull(unsigned i) override;
    void SetAllNull() override;

    const dfv_ViewContext *context = nullptr;
    a_dfe_phys_handle_vector *cache = nullptr;

protected:
    // The pair bound to column i, or the cleared pair (kind absent).
    dfv_ColumnSource resolve(unsigned i) const;
    // The pair the context binds to expression e now.
    dfv_ColumnSource lookup(const dfv_ViewExpr *e) const;
    // Body of every context view's destructor: the cache goes, sources stay.
    void DestroyBase();
};

// One column per expression of a list (none: no columns).
class dfv_RowView : public dfv_RowViewContextBase {
public:
    // A view with a cache of one pair per expression, bound at once.
    static dfv_RowView *New(const void *heap_owner, const dfv_ViewContext *ctx, a_ptr_vector *exprs);
    static dfv_RowView *NewEmpty(const void *heap_owner);
    dfv_RowView() = default;
    ~dfv_RowView() override { DestroyBase(); }
    // Without a cache.
    void Construct(const dfv_ViewContext *ctx, a_ptr_vector *exprs) { SetExprs(ctx, exprs); }
    // Refreshes the cache from the context's bindings; without a list (or a
    // cache) the view is left without a cache.
    void BindColumns(const dfv_ViewContext *ctx, a_ptr_vector *exprs);
    // Stores context and list, resolves nothing.
    void SetExprs(const dfv_ViewContext *ctx, a_ptr_vector *exprs);

    unsigned ColumnCount() const override { return exprs != nullptr ? exprs->get_count() : 0; }
    const dfv_ViewExpr *ColumnExpr(unsigned i) const override {
        return static_cast<const dfv_ViewExpr *>(exprs->get(i));
    }
    a_value *ValuePtr(unsigned i) const override;
    unsigned ValuePtrs(unsigned start, unsigned n, a_value **out) const override;
    // The row hash over the records ValuePtr gives; an unbound column hashes
    // as null.
    uint32_t HashColumns(unsigned n, uint32_t seed, uint32_t *mix) const override;

    a_ptr_vector *exprs = nullptr;
};

// One column: the value bound to one expression.
class dfv_RowViewValue : public dfv_RowViewContextBase {
public:
    dfv_RowViewValue() = default;
    dfv_RowViewValue(const dfv_ViewContext *ctx, const dfv_ViewExpr *e) { Construct(ctx, e); }
    ~dfv_RowViewValue() override { DestroyBase(); }
    void Construct(const dfv_ViewContext *ctx = nullptr, const dfv_ViewExpr *e = nullptr);

    unsigned ColumnCount() const override { return 1; }
    const dfv_ViewExpr *ColumnExpr(unsigned) const override { return expr; }

    const dfv_ViewExpr *expr = nullptr;
};
