// Row views: construction, the record-address walks, the known-values reads
// that go through a temporary, and the context views' per-kind dispatch.
//
// A temporary fetched for a peek or a data read is released before the call
// returns; the borrowed copy it leaves is valid only while the source keeps
// the value (the expression or the bound record), as with any peek.
#include "engine/values/row_view.h"

#include <new>

#include "engine/store/heap.h"

namespace {

// Writes at most n pointers, for columns start, start + 1 and so on, and returns the full column
// count however many were written. With total 5, start 3 and n 4 it fills out[0] and out[1] and
// returns 5; a start at or past total writes nothing.
template <class F>
unsigned fill_ptrs(unsigned start, unsigned n, a_value **out, unsigned total, F ptr) {
    // Comparing i - start with n avoids the sum start + n, which could wrap for a very large n.
    for (unsigned i = start; i < total && i - start < n; i++) out[i - start] = ptr(i);
    return total;
}

// The kind is set explicitly because the dispatch below goes by kind and not by the null object
// pointer.
dfv_ColumnSource cleared_pair() {
    dfv_ColumnSource p{nullptr, 0};
    p.set(nullptr, DFV_SOURCE_ABSENT, 0);
    return p;
}

// The pair holds its object untyped, so each of these casts is valid only for the matching kind.
// Check kind() before calling one.
const dfv_Row *row_of(const dfv_ColumnSource &p) { return static_cast<const dfv_Row *>(p.object); }
dfv_Row *mutable_row_of(const dfv_ColumnSource &p) {
    return const_cast<dfv_Row *>(static_cast<const dfv_Row *>(p.object));
}
a_value *record_of(const dfv_ColumnSource &p) { return const_cast<a_value *>(static_cast<const a_value *>(p.object)); }
const dfv_ViewExpr *expr_of(const dfv_ColumnSource &p) { return static_cast<const dfv_ViewExpr *>(p.object); }
// The call may evaluate the result, so code that needs the record twice should keep the pointer,
// as GetData does.
a_value *result_of(const dfv_ColumnSource &p) {
    return static_cast<const dfv_ResultSource *>(p.object)->ResultValue(p.column());
}

}  // namespace

// ---- subset ----

dfv_RowViewSubset *dfv_RowViewSubset::Create(const void *heap_owner) {
    void *piece = heap_new(heap_owner, HEAP_TAG_ROW_VIEW_SUBSET, sizeof(dfv_RowViewSubset));
    return ::new (piece) dfv_RowViewSubset();
}

// Needs a real source row, since its anchor is read here. A negative n is turned into a fixed
// count at once: 7 source columns with offset 2 give 5. The count is not recomputed if the source
// changes later.
void dfv_RowViewSubset::SetRange(dfv_Row *src, unsigned off, int n) {
    source = src;
    offset = off;
    heap_anchor = src->heap_anchor;
    count = n >= 0 ? n : int32_t(src->ColumnCount()) - int32_t(off);
}

// The source's return value is dropped because it counts the source's columns, while callers
// expect the width of this view.
unsigned dfv_RowViewSubset::ValuePtrs(unsigned start, unsigned n, a_value **out) const {
    source->ValuePtrs(start + offset, n, out);
    return ColumnCount();
}

// ---- permutation ----

dfv_RowViewPermutation *dfv_RowViewPermutation::New(const void *heap_owner) {
    // The new view has neither source nor map. Both must be set before any column call, as even
    // ColumnCount reads the map.
    void *piece = heap_new(heap_owner, HEAP_TAG_ROW_VIEW_PERMUTATION, sizeof(dfv_RowViewPermutation));
    return ::new (piece) dfv_RowViewPermutation();
}

// The map is borrowed and read again at each access, so it must outlive the view, and a change to
// it shows at once.
dfv_RowViewPermutation::dfv_RowViewPermutation(dfv_Row *src, a_uint32_vector *m) : source(src), map(m) {
    heap_anchor = src->heap_anchor;
}

// Neighbouring columns here need not be neighbours in the source, so each address is fetched
// singly. With map {4, 0, 2}, out[0] is the address of source column 4.
unsigned dfv_RowViewPermutation::ValuePtrs(unsigned start, unsigned n, a_value **out) const {
    return fill_ptrs(start, n, out, ColumnCount(), [this](unsigned i) { return source->ValuePtr(col(i)); });
}

// ---- union ----

dfv_RowViewUnionRow *dfv_RowViewUnionRow::New(const void *heap_owner, dfv_Row *a, dfv_Row *b) {
    void *piece = heap_new(heap_owner, HEAP_TAG_ROW_VIEW_UNION, sizeof(dfv_RowViewUnionRow));
    return ::new (piece) dfv_RowViewUnionRow(a, b);
}

// A lone row always ends up in first, because the column methods use first without a null test.
// When only b is given the answer is true although HasSecond() is then false.
bool dfv_RowViewUnionRow::Construct(dfv_Row *a, dfv_Row *b) {
    if (a == nullptr && b != nullptr) {
        first = b;
        second = nullptr;
    } else {
        first = a;
        second = b;
    }
    return b != nullptr;
}

// The row is chosen per column at the time of the call. If a column becomes defined in the first
// row afterwards, an address taken from the second row no longer matches what the view reads.
unsigned dfv_RowViewUnionRow::ValuePtrs(unsigned start, unsigned n, a_value **out) const {
    return fill_ptrs(start, n, out, ColumnCount(), [this](unsigned i) { return chosen(i)->ValuePtr(i); });
}

// ---- known values ----

void dfv_RowViewKnownValues::Construct(const void *owner_object, a_ptr_vector *list) {
    owner = owner_object;
    heap_anchor = owner_object;
    exprs = list;
}

// The temporary owns the yielded value while target only borrows it, so the release has to come
// after the peek.
void dfv_RowViewKnownValues::PeekValue(unsigned i, a_value &target) const {
    a_value temp;
    dfv_init_record(temp);
    GetValue(i, temp);
    dfv_peek_record(temp, target);
    val_release(temp);
}

dfv_Data dfv_RowViewKnownValues::GetData(unsigned i) const {
    a_value temp;
    dfv_init_record(temp);
    GetValue(i, temp);
    // The words are copied out before the release, since the record may not be read for its value
    // afterwards.
    const dfv_Data d{temp.word0, temp.word1};
    val_release(temp);
    return d;
}

unsigned dfv_RowViewKnownValues::ValuePtrs(unsigned start, unsigned n, a_value **out) const {
    return fill_ptrs(start, n, out, ColumnCount(), [this](unsigned i) {
        // A list element may be none. It gives a null pointer here, whereas ValuePtr calls the
        // expression without testing it.
        const dfv_ViewExpr *e = expr(i);
        return e != nullptr ? e->KeptValue() : nullptr;
    });
}

// ---- context views ----

a_dfe_phys_handle_vector *a_dfe_phys_handle_vector::create(const void *heap_owner, uint32_t n) {
    void *piece = heap_new(heap_owner, HEAP_TAG_PHYS_HANDLE_VECTOR, sizeof(a_dfe_phys_handle_vector));
    return ::new (piece) a_dfe_phys_handle_vector(n);
}

// Asks the context directly, bypassing the cache, which is what BindColumns needs to refresh it. A
// missing expression, a missing context and a refused binding all give the same cleared pair.
dfv_ColumnSource dfv_RowViewContextBase::lookup(const dfv_ViewExpr *e) const {
    dfv_ColumnSource p = cleared_pair();
    if (e == nullptr || context == nullptr) return p;
    if (!context->BindingOf(e, p)) return cleared_pair();
    return p;
}

// With a cache the context is not asked at all, so a binding that changed since BindColumns stays
// unseen until BindColumns runs again.
dfv_ColumnSource dfv_RowViewContextBase::resolve(unsigned i) const {
    if (cache != nullptr) return cache->pair(i);
    return lookup(ColumnExpr(i));
}

// The pointer is reset because this can run twice on one view, from BindColumns and then from the
// destructor. The second delete then gets null and does nothing.
void dfv_RowViewContextBase::DestroyBase() {
    delete cache;
    cache = nullptr;
}

// Type questions go to the expression and not to its binding, so they work for an unbound column
// but need a non-null expression.
int dfv_RowViewContextBase::ColumnDomain(unsigned i) const { return ColumnExpr(i)->ExprDomain(); }
int dfv_RowViewContextBase::ColumnStorageClass(unsigned i) const { return ColumnExpr(i)->ExprStorageClass(); }

void dfv_RowViewContextBase::GetValue(unsigned i, a_value &target) const {
    const dfv_ColumnSource p = resolve(i);
    switch (p.kind()) {
    case DFV_SOURCE_VALUE:
        val_copy(target, *record_of(p));
        break;
    case DFV_SOURCE_ROW:
    case DFV_SOURCE_BUFFER:
        // The column number comes from the pair, not from i: column 0 of this view may be bound to
        // column 6 of the source row.
        row_of(p)->GetValue(p.column(), target);
        break;
    case DFV_SOURCE_EXPR:
        expr_of(p)->YieldValue(target);
        break;
    case DFV_SOURCE_RESULT:
        val_copy(target, *result_of(p));
        break;
    default:
        break;  // absent: the target stays as it was
    }
}

void dfv_RowViewContextBase::PeekValue(unsigned i, a_value &target) const {
    // An absent column is handled first because GetValue would leave its target alone. If target
    // held 7, a peek at an unbound column makes it null, while GetValue would keep the 7.
    if (resolve(i).kind() == DFV_SOURCE_ABSENT) {
        val_release_to_null(target);
        return;
    }
    a_value temp;
    dfv_init_record(temp);
    GetValue(i, temp);
    dfv_peek_record(temp, target);
    val_release(temp);
}

// Only a bound record or row can be written. For a column bound to an expression or a result, or
// not bound, the write is silently dropped; the other setters follow the same rule.
void dfv_RowViewContextBase::SetValue(unsigned i, const a_value &v) {
    const dfv_ColumnSource p = resolve(i);
    switch (p.kind()) {
    case DFV_SOURCE_VALUE:
        val_copy(*record_of(p), v);
        break;
    case DFV_SOURCE_ROW:
    case DFV_SOURCE_BUFFER:
        mutable_row_of(p)->SetValue(p.column(), v);
        break;
    default:
        break;
    }
}

dfv_Data dfv_RowViewContextBase::GetData(unsigned i) const {
    const dfv_ColumnSource p = resolve(i);
    switch (p.kind()) {
    case DFV_SOURCE_VALUE:
        // The words are returned without looking at the null flag, so callers must ask IsNull
        // separately.
        return {record_of(p)->word0, record_of(p)->word1};
    case DFV_SOURCE_ROW:
    case DFV_SOURCE_BUFFER:
        return row_of(p)->GetData(p.column());
    case DFV_SOURCE_EXPR: {
        a_value temp;
        dfv_init_record(temp);
        expr_of(p)->YieldValue(temp);
        // Copied before the release, as in the known-values view; a pointer in these words is only
        // borrowed.
        const dfv_Data d{temp.word0, temp.word1};
        val_release(temp);
        return d;
    }
    case DFV_SOURCE_RESULT: {
        const a_value *r = result_of(p);
        return {r->word0, r->word1};
    }
    default:
        return {0, 0};  // nothing bound: zero words
    }
}

a_value *dfv_RowViewContextBase::WritableValue(unsigned i) {
    const dfv_ColumnSource p = resolve(i);
    switch (p.kind()) {
    case DFV_SOURCE_VALUE: {
        a_value *r = record_of(p);
        // The null flag is cleared in advance because the caller is about to fill the record. The
        // old words and the defined flag stay as they are.
        r->null = 0;
        return r;
    }
    case DFV_SOURCE_ROW:
    case DFV_SOURCE_BUFFER:
        return mutable_row_of(p)->WritableValue(p.column());
    default:
        // Expressions, results and unbound columns have no record to write, so the caller must
        // test for null.
        return nullptr;
    }
}

void dfv_RowViewContextBase::SetInt32(unsigned i, uint32_t w) {
    const dfv_ColumnSource p = resolve(i);
    switch (p.kind()) {
    case DFV_SOURCE_VALUE:
        // Only the first word changes; the second is passed back in unchanged.
        val_replace_words(*record_of(p), w, record_of(p)->word1);
        break;
    case DFV_SOURCE_ROW:
    case DFV_SOURCE_BUFFER:
        mutable_row_of(p)->SetInt32(p.column(), w);
        break;
    default:
        break;
    }
}

void dfv_RowViewContextBase::SetData(unsigned i, uintptr_t w0, uint32_t w1) {
    const dfv_ColumnSource p = resolve(i);
    switch (p.kind()) {
    case DFV_SOURCE_VALUE:
        val_replace_words(*record_of(p), w0, w1);
        break;
    case DFV_SOURCE_ROW:
    case DFV_SOURCE_BUFFER:
        mutable_row_of(p)->SetData(p.column(), w0, w1);
        break;
    default:
        break;
    }
}

bool dfv_RowViewContextBase::IsDefined(unsigned i) const {
    // The range test comes before resolve, which would otherwise index the cache or the list past
    // its end.
    if (i >= ColumnCount()) return false;
    const dfv_ColumnSource p = resolve(i);
    switch (p.kind()) {
    case DFV_SOURCE_VALUE:
        return record_of(p)->defined != 0;
    case DFV_SOURCE_ROW:
    case DFV_SOURCE_BUFFER:
        return row_of(p)->IsDefined(p.column());
    case DFV_SOURCE_EXPR:
    case DFV_SOURCE_RESULT:
        // Such a column counts as defined by its binding alone; nothing is evaluated to find out.
        return true;
    default:
        return false;
    }
}

bool dfv_RowViewContextBase::IsNull(unsigned i) const {
    const dfv_ColumnSource p = resolve(i);
    switch (p.kind()) {
    case DFV_SOURCE_VALUE:
        return record_of(p)->null != 0;
    case DFV_SOURCE_ROW:
    case DFV_SOURCE_BUFFER:
        return row_of(p)->IsNull(p.column());
    case DFV_SOURCE_EXPR:
        return expr_of(p)->YieldsNull();
    case DFV_SOURCE_RESULT:
        return result_of(p)->null != 0;
    default:
        // An unbound column is reported as not null, so false does not prove there is a value. Ask
        // IsDefined as well.
        return false;
    }
}

void dfv_RowViewContextBase::SetNull(unsigned i) {
    const dfv_ColumnSource p = resolve(i);
    switch (p.kind()) {
    case DFV_SOURCE_VALUE:
        val_release_to_null(*record_of(p));
        break;
    case DFV_SOURCE_ROW:
    case DFV_SOURCE_BUFFER:
        mutable_row_of(p)->SetNull(p.column());
        break;
    default:
        break;
    }
}

void dfv_RowViewContextBase::SetAllNull() {
    for (unsigned i = 0, n = ColumnCount(); i < n; i++) SetNull(i);
}

// Columns that are undefined here leave their target record untouched. One temporary serves the
// whole loop and is released once at the end.
void dfv_RowViewContextBase::CopyDefinedTo(dfv_RowValues &target) const {
    a_value temp;
    dfv_init_record(temp);
    for (unsigned i = 0, n = ColumnCount(); i < n; i++) {
        if (ColumnExpr(i) == nullptr || !IsDefined(i)) continue;
        GetValue(i, temp);
        a_value &slot = *target.ValuePtr(i);
        val_copy(slot, temp);
        // Set after the copy, so the slot ends up defined whatever the copy leaves in that flag.
        slot.defined = 1;
    }
    val_release(temp);
}

void dfv_RowViewValue::Construct(const dfv_ViewContext *ctx, const dfv_ViewExpr *e) {
    context = ctx;
    expr = e;
}

// ---- list view ----

dfv_RowView *dfv_RowView::New(const void *heap_owner, const dfv_ViewContext *ctx, a_ptr_vector *list) {
    void *piece = heap_new(heap_owner, HEAP_TAG_ROW_VIEW, sizeof(dfv_RowView));
    auto *view = ::new (piece) dfv_RowView();
    // The cache must exist before BindColumns, which fills one but never creates one. With no
    // list, an empty cache is made and BindColumns deletes it again.
    view->cache = a_dfe_phys_handle_vector::create(heap_owner, list != nullptr ? list->get_count() : 0);
    view->BindColumns(ctx, list);
    return view;
}

// The view has no columns until it is given a list. It also stays without a cache, even after
// BindColumns, and then looks bindings up at each access.
dfv_RowView *dfv_RowView::NewEmpty(const void *heap_owner) {
    void *piece = heap_new(heap_owner, HEAP_TAG_ROW_VIEW, sizeof(dfv_RowView));
    return ::new (piece) dfv_RowView();
}

void dfv_RowView::SetExprs(const dfv_ViewContext *ctx, a_ptr_vector *list) {
    context = ctx;
    heap_anchor = ctx;
    exprs = list;
}

void dfv_RowView::BindColumns(const dfv_ViewContext *ctx, a_ptr_vector *list) {
    SetExprs(ctx, list);
    if (cache == nullptr || list == nullptr) {
        DestroyBase();
        return;
    }
    const uint32_t n = list->get_count();
    // The cache only grows. Going from 5 expressions to 3 leaves two old pairs at the end, out of
    // reach because ColumnCount follows the list.
    if (cache->get_count() < n) cache->set_count(n);
    for (uint32_t j = 0; j < n; j++) cache->pair(j) = lookup(static_cast<const dfv_ViewExpr *>(list->get(j)));
}

// Gives the source's own record without copying. The result is null for an unbound column and for
// an expression that keeps no record.
a_value *dfv_RowView::ValuePtr(unsigned i) const {
    const dfv_ColumnSource p = resolve(i);
    switch (p.kind()) {
    case DFV_SOURCE_VALUE:
        return record_of(p);
    case DFV_SOURCE_ROW:
    case DFV_SOURCE_BUFFER:
        return row_of(p)->ValuePtr(p.column());
    case DFV_SOURCE_EXPR:
        return expr_of(p)->KeptValue();
    case DFV_SOURCE_RESULT:
        return result_of(p);
    default:
        return nullptr;
    }
}

unsigned dfv_RowView::ValuePtrs(unsigned start, unsigned n, a_value **out) const {
    return fill_ptrs(start, n, out, ColumnCount(), [this](unsigned i) { return ValuePtr(i); });
}

uint32_t dfv_RowView::HashColumns(unsigned n, uint32_t seed, uint32_t *mix) const {
    uint32_t h = 0;
    for (unsigned i = 0; i < n; i++) {
        const a_value *v = ValuePtr(i);
        // Multiplying by 5 makes column order count: column hashes 3 then 4 give 19, but 4 then 3
        // give 23. The null constant keeps a column's place in the chain when it has no record.
        h = h * 5 + val_hash(v != nullptr ? *v : *val_null_constant());
    }
    // Same final mix as every row's hash.
    const uint32_t m = (h * (h + 1)) ^ h;
    *mix = m;
    // For h = 19 the mix is (19 * 20) ^ 19 = 367, so a seed of 2 returns 19 + 734 = 753.
    return h + seed * m;
}
