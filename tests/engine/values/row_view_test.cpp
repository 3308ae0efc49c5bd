// Row views: a subset over a range of a value row, a permutation by a column
// map, a union row choosing by the first row's defined flags, known values
// over an expression list with a missing element, and the one-value context
// view over each kind of column source. Reads through views must not move
// reference counts of counted buffers; writes must land in the right row.
#include <gtest/gtest.h>

#include <string.h>

#include <new>

#include "engine/store/heap.h"
#include "engine/values/decimal.h"
#include "engine/values/row.h"
#include "engine/values/row_view.h"
#include "engine/values/value.h"

namespace {

enum { D_INT = 5, D_NUMERIC = 9 };

a_value fresh() {
    a_value v;
    memset(&v, 0, sizeof v);
    val_init(v);
    return v;
}

a_value int_value(uint32_t w) {
    a_value v = fresh();
    val_set_data(v, w, 0, D_INT, false);
    return v;
}

a_value numeric_value(const char *text) {
    uint8_t d[DEC_MAX_BYTES + 2];
    EXPECT_TRUE(dec_from_text(text, strlen(text), d, 40, nullptr));
    a_numeric_buffer *b = eval_new_numeric_buffer(nullptr, d[0] + 2);
    memcpy(b->payload, d, size_t(d[0]) + 2);
    a_value v = fresh();
    val_set_numeric(v, b);
    return v;
}

uint32_t refs_of(const a_value &v) { return reinterpret_cast<a_numeric_buffer *>(v.word0)->refs; }

// A value row of n columns holding base + i in column i.
struct Rows {
    dfv_RowValues *row;
    explicit Rows(unsigned n, uint32_t base = 10) : row(dfv_RowValues::New(nullptr, n)) {
        for (unsigned i = 0; i < n; i++) {
            a_value v = int_value(base + i);
            row->SetValue(i, v);
        }
    }
    ~Rows() { delete row; }
};

TEST(RowViewSubset, RangeFromOffsetForwardsReadsAndWrites) {
    Rows src(5);
    dfv_RowViewSubset view;
    EXPECT_FALSE(view.IsSet());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(view.heap_anchor), kDfvViewAnchorMarker);
    view.SetRange(src.row, 2, -1);
    ASSERT_TRUE(view.IsSet());
    EXPECT_EQ(view.ColumnCount(), 3u);
    EXPECT_EQ(view.heap_anchor, src.row->heap_anchor);
    EXPECT_EQ(view.GetInt32(0), 12u);
    EXPECT_EQ(view.GetData(2).word0, 14u);

    view.SetInt32(1, 99);
    EXPECT_EQ(src.row->GetInt32(3), 99u);
    view.SetNull(0);
    EXPECT_TRUE(src.row->IsNull(2));
    EXPECT_TRUE(view.IsNull(0));

    a_value *ptrs[4] = {};
    EXPECT_EQ(view.ValuePtrs(1, 4, ptrs), 3u);
    EXPECT_EQ(ptrs[0], src.row->ValuePtr(3));
    EXPECT_EQ(ptrs[1], src.row->ValuePtr(4));
    EXPECT_EQ(ptrs[2], nullptr);  // past the source: untouched

    // The base hash walk over the view hashes just the shown columns.
    Rows same(3, 0);
    for (unsigned i = 0; i < 3; i++) {
        a_value v = fresh();
        src.row->GetValue(i + 2, v);
        same.row->SetValue(i, v);
        val_release(v);
    }
    uint32_t m1 = 0, m2 = 0;
    EXPECT_EQ(view.HashColumns(3, 7, &m1), same.row->HashColumns(3, 7, &m2));
    EXPECT_EQ(m1, m2);

    dfv_RowViewSubset explicit_n(src.row, 1, 2);
    EXPECT_EQ(explicit_n.ColumnCount(), 2u);
    EXPECT_EQ(explicit_n.GetInt32(0), 11u);
    EXPECT_TRUE(explicit_n.IsNull(1));

    // Heap-made subsets start unset and are freed into their heap.
    dfv_RowViewSubset *made = dfv_RowViewSubset::Create(nullptr);
    EXPECT_FALSE(made->IsSet());
    made->SetRange(src.row, 4, -1);
    EXPECT_EQ(made->ColumnCount(), 1u);
    delete made;
    EXPECT_EQ(src.row->GetInt32(4), 14u);  // destroying a view leaves its source
}

TEST(RowViewPermutation, MapOrdersColumnsAndWritesLandInSource) {
    Rows src(4);
    a_uint32_vector map(3);
    map[0] = 3;
    map[1] = 0;
    map[2] = 3;
    dfv_RowViewPermutation view(src.row, &map);
    EXPECT_EQ(view.ColumnCount(), 3u);
    EXPECT_EQ(view.heap_anchor, src.row->heap_anchor);
    EXPECT_EQ(view.GetInt32(0), 13u);
    EXPECT_EQ(view.GetInt32(1), 10u);
    view.SetInt32(1, 50);
    EXPECT_EQ(src.row->GetInt32(0), 50u);
    a_value *ptrs[3] = {};
    EXPECT_EQ(view.ValuePtrs(1, 5, ptrs), 3u);
    EXPECT_EQ(ptrs[0], src.row->ValuePtr(0));
    EXPECT_EQ(ptrs[1], src.row->ValuePtr(3));
    EXPECT_EQ(ptrs[2], nullptr);
    EXPECT_FALSE(view.IsContiguousAt(2));  // columns 0 and 3 of the source

    dfv_RowViewPermutation *made = dfv_RowViewPermutation::New(nullptr);
    EXPECT_EQ(made->source, nullptr);
    EXPECT_EQ(made->map, nullptr);
    delete made;
}

TEST(RowViewUnionRow, UndefinedColumnsOfFirstReadFromSecond) {
    Rows a(3, 10), b(3, 20);
    a.row->Reset();  // every column of a undefined and null
    a_value v0 = int_value(1);
    a.row->SetValue(0, v0);  // column 0 defined again
    dfv_RowViewUnionRow view;
    EXPECT_TRUE(view.Construct(a.row, b.row));
    EXPECT_TRUE(view.HasSecond());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(view.heap_anchor), kDfvViewAnchorMarker);
    EXPECT_EQ(view.GetInt32(0), 1u);
    EXPECT_EQ(view.GetInt32(1), 21u);
    EXPECT_TRUE(view.IsDefined(1));

    a_value w = int_value(7);
    view.SetValue(1, w);  // writes go to the first row
    EXPECT_EQ(a.row->GetInt32(1), 7u);
    EXPECT_EQ(b.row->GetInt32(1), 21u);
    EXPECT_EQ(view.GetInt32(1), 7u);  // now defined in the first row

    // WritableValue hands out the chosen row's record, here the second's.
    EXPECT_EQ(view.WritableValue(2), b.row->ValuePtr(2));
    a_value *ptrs[3] = {};
    EXPECT_EQ(view.ValuePtrs(0, 3, ptrs), 3u);
    EXPECT_EQ(ptrs[0], a.row->ValuePtr(0));
    EXPECT_EQ(ptrs[2], b.row->ValuePtr(2));

    view.Bind(nullptr);
    EXPECT_EQ(view.heap_anchor, &view);
    EXPECT_EQ(a.row->GetInt32(0), 1u);  // binding a view clears nothing

    // Built with (none, b): everything from b, no second row.
    dfv_RowViewUnionRow *only = dfv_RowViewUnionRow::New(nullptr, nullptr, b.row);
    EXPECT_FALSE(only->HasSecond());
    EXPECT_EQ(only->first, b.row);
    EXPECT_EQ(only->GetInt32(2), 22u);
    delete only;
    dfv_RowViewUnionRow alone;
    EXPECT_FALSE(alone.Construct(a.row, nullptr));
    EXPECT_TRUE(alone.IsNull(2));  // undefined but no second row: first row
}

// An expression that yields a held value and keeps it.
struct HeldExpr : dfv_ViewExpr {
    a_value held = fresh();
    ~HeldExpr() override { val_release(held); }
    int ExprDomain() const override { return held.domain; }
    int ExprStorageClass() const override { return val_class_of_domain(held.domain); }
    void YieldValue(a_value &t) const override { val_copy(t, held); }
    bool YieldsNull() const override { return held.null != 0; }
    a_value *KeptValue() const override { return const_cast<a_value *>(&held); }
};

// Three expressions: a numeric, none, an integer.
struct ExprList {
    HeldExpr num, three;
    a_ptr_vector list;
    ExprList() {
        num.held = numeric_value("12.5");
        three.held = int_value(3);
        list.set_count(3);
        list.zero_fill();
        list.vec_set_at(0, &num);
        list.vec_set_at(2, &three);
    }
};

TEST(RowValuesForExprs, TypedNullUndefinedColumns) {
    ExprList e;
    HeldExpr &three = e.three;
    a_ptr_vector &list = e.list;
    dfv_RowValues *row = dfv_RowValues::NewForExprs(nullptr, &list);
    ASSERT_EQ(row->ColumnCount(), 3u);
    const int domains[3] = {9, 0, three.held.domain};
    for (unsigned i = 0; i < 3; i++) {
        EXPECT_EQ(row->ColumnDomain(i), domains[i]) << i;
        EXPECT_TRUE(row->IsNull(i)) << i;
        EXPECT_FALSE(row->IsDefined(i)) << i;
        EXPECT_EQ(row->ValuePtr(i)->owner, val_class(val_class_of_domain(domains[i])).row.default_owner) << i;
    }
    delete row;
    dfv_RowValues *empty = dfv_RowValues::NewForExprs(nullptr, nullptr);
    EXPECT_EQ(empty->ColumnCount(), 0u);
    delete empty;
}

TEST(RowViewKnownValues, ReadsExpressionsWithoutMovingCountsAndIgnoresWrites) {
    ExprList e;
    HeldExpr &num = e.num, &three = e.three;
    a_ptr_vector &list = e.list;
    int owner = 0;
    dfv_RowViewKnownValues view(&owner, &list);
    EXPECT_EQ(view.heap_anchor, &owner);
    EXPECT_EQ(view.ColumnCount(), 3u);
    EXPECT_TRUE(view.IsDefined(0));
    EXPECT_FALSE(view.IsDefined(1));
    EXPECT_FALSE(view.IsDefined(3));
    EXPECT_EQ(view.ColumnDomain(0), D_NUMERIC);

    const uint32_t before = refs_of(num.held);
    a_value peeked = fresh();
    view.PeekValue(0, peeked);
    EXPECT_EQ(peeked.word0, num.held.word0);
    EXPECT_EQ(refs_of(num.held), before);
    EXPECT_EQ(view.GetData(0).word0, num.held.word0);
    EXPECT_EQ(refs_of(num.held), before);
    a_value got = fresh();
    view.GetValue(0, got);
    EXPECT_EQ(refs_of(num.held), before + 1);
    val_release(got);
    EXPECT_EQ(refs_of(num.held), before);

    view.SetInt32(2, 9);
    view.SetNull(2);
    EXPECT_EQ(view.WritableValue(2), nullptr);
    EXPECT_EQ(view.GetInt32(2), 3u);
    EXPECT_FALSE(view.IsNull(2));

    a_value *ptrs[3] = {};
    EXPECT_EQ(view.ValuePtrs(0, 3, ptrs), 3u);
    EXPECT_EQ(ptrs[0], &num.held);
    EXPECT_EQ(ptrs[1], nullptr);
    EXPECT_EQ(ptrs[2], &three.held);
    list.release();
}

// A context binding one expression to one pair; a result source holding one
// record per result number.
struct OneBinding : dfv_ViewContext {
    const dfv_ViewExpr *expr = nullptr;
    dfv_ColumnSource pair{nullptr, 0};
    bool BindingOf(const dfv_ViewExpr *e, dfv_ColumnSource &p) const override {
        if (e != expr) return false;
        p = pair;
        return true;
    }
};
struct Results : dfv_ResultSource {
    mutable a_value slots[2] = {fresh(), fresh()};
    a_value *ResultValue(uint32_t c) const override { return &slots[c]; }
};

TEST(RowViewValue, EachSourceKind) {
    HeldExpr e, bound_expr;
    e.held = int_value(0);
    bound_expr.held = int_value(77);
    OneBinding ctx;
    ctx.expr = &e;
    dfv_RowViewValue view(&ctx, &e);
    EXPECT_TRUE(view.IsContext());
    EXPECT_EQ(view.ColumnCount(), 1u);
    EXPECT_EQ(view.ColumnExpr(5), &e);
    EXPECT_FALSE(view.IsDefined(1));

    // Value record.
    a_value rec = numeric_value("3.25");
    ctx.pair.set(&rec, DFV_SOURCE_VALUE, 0);
    const uint32_t before = refs_of(rec);
    a_value got = fresh();
    view.GetValue(0, got);
    EXPECT_EQ(got.word0, rec.word0);
    EXPECT_EQ(refs_of(rec), before + 1);
    val_release(got);
    got = fresh();
    view.PeekValue(0, got);
    EXPECT_EQ(refs_of(rec), before);
    EXPECT_EQ(view.GetData(0).word0, rec.word0);
    a_value four = int_value(4);
    view.SetValue(0, four);
    EXPECT_EQ(rec.word0, 4u);
    view.SetInt32(0, 8);
    EXPECT_EQ(rec.word0, 8u);
    view.SetNull(0);
    EXPECT_TRUE(rec.null);
    EXPECT_EQ(view.WritableValue(0), &rec);
    EXPECT_FALSE(rec.null);

    // Row column.
    Rows row(3);
    ctx.pair.set(row.row, DFV_SOURCE_ROW, 2);
    EXPECT_EQ(view.GetInt32(0), 12u);
    view.SetInt32(0, 40);
    EXPECT_EQ(row.row->GetInt32(2), 40u);
    EXPECT_EQ(view.WritableValue(0), row.row->ValuePtr(2));
    view.SetAllNull();
    EXPECT_TRUE(row.row->IsNull(2));
    EXPECT_FALSE(row.row->IsNull(1));

    // Expression: always defined, read only.
    ctx.pair.set(&bound_expr, DFV_SOURCE_EXPR, 0);
    EXPECT_TRUE(view.IsDefined(0));
    EXPECT_EQ(view.GetData(0).word0, 77u);
    view.SetInt32(0, 1);
    EXPECT_EQ(bound_expr.held.word0, 77u);
    EXPECT_EQ(view.WritableValue(0), nullptr);

    // Machine result number 1.
    Results results;
    results.slots[1] = int_value(5);
    ctx.pair.set(&results, DFV_SOURCE_RESULT, 1);
    EXPECT_TRUE(view.IsDefined(0));
    EXPECT_FALSE(view.IsNull(0));
    EXPECT_EQ(view.GetInt32(0), 5u);

    // Nothing bound: not defined, not null, GetValue leaves, PeekValue nulls.
    ctx.expr = nullptr;
    EXPECT_FALSE(view.IsDefined(0));
    EXPECT_FALSE(view.IsNull(0));
    a_value keep = int_value(123);
    view.GetValue(0, keep);
    EXPECT_EQ(keep.word0, 123u);
    EXPECT_FALSE(keep.null);
    view.PeekValue(0, keep);
    EXPECT_TRUE(keep.null);
    EXPECT_EQ(view.GetData(0).word0, 0u);

    dfv_RowViewValue empty;
    empty.Construct();
    EXPECT_FALSE(empty.IsDefined(0));
    val_release(rec);
}

TEST(RowViewValue, CopyDefinedToSharesAndMarksDefined) {
    HeldExpr e;
    e.held = numeric_value("9.5");
    OneBinding ctx;
    ctx.expr = &e;
    ctx.pair.set(&e, DFV_SOURCE_EXPR, 0);
    dfv_RowViewValue view(&ctx, &e);
    Rows target(2);
    target.row->Reset();
    const uint32_t before = refs_of(e.held);
    view.CopyDefinedTo(*target.row);
    EXPECT_TRUE(target.row->IsDefined(0));
    EXPECT_FALSE(target.row->IsDefined(1));
    EXPECT_EQ(target.row->GetData(0).word0, e.held.word0);
    EXPECT_EQ(refs_of(e.held), before + 1);  // the target's share; the temporary's dropped
    target.row->SetNull(0);
    EXPECT_EQ(refs_of(e.held), before);

    ctx.expr = nullptr;  // unbound columns are skipped
    view.CopyDefinedTo(*target.row);
    EXPECT_TRUE(target.row->IsNull(0));
}
// A context binding up to four expressions.
struct Bindings : dfv_ViewContext {
    const dfv_ViewExpr *exprs[4] = {};
    dfv_ColumnSource pairs[4] = {};
    bool BindingOf(const dfv_ViewExpr *e, dfv_ColumnSource &p) const override {
        for (unsigned k = 0; k < 4; k++)
            if (exprs[k] == e && e != nullptr) {
                p = pairs[k];
                return true;
            }
        return false;
    }
};

TEST(RowView, CacheResolvesAtBindingAndLookupSeesChanges) {
    HeldExpr e0, e2;
    Rows row(3);
    a_value rec = int_value(500);
    Bindings ctx;
    ctx.exprs[0] = &e0;
    ctx.pairs[0].set(row.row, DFV_SOURCE_ROW, 1);
    ctx.exprs[1] = &e2;
    ctx.pairs[1].set(&rec, DFV_SOURCE_VALUE, 0);
    a_ptr_vector list;
    list.set_count(3);
    list.zero_fill();
    list.vec_set_at(0, &e0);
    list.vec_set_at(2, &e2);

    dfv_RowView *cached = dfv_RowView::New(nullptr, &ctx, &list);
    dfv_RowView plain;
    plain.Construct(&ctx, &list);
    ASSERT_NE(cached->cache, nullptr);
    EXPECT_EQ(plain.cache, nullptr);
    EXPECT_EQ(cached->heap_anchor, &ctx);
    for (dfv_RowView *v : {cached, &plain}) {
        EXPECT_EQ(v->ColumnCount(), 3u);
        EXPECT_EQ(v->GetInt32(0), 11u);
        EXPECT_FALSE(v->IsDefined(1));
        EXPECT_FALSE(v->IsDefined(3));
        EXPECT_EQ(v->GetInt32(2), 500u);
        a_value *ptrs[3] = {};
        EXPECT_EQ(v->ValuePtrs(0, 3, ptrs), 3u);
        EXPECT_EQ(ptrs[0], row.row->ValuePtr(1));
        EXPECT_EQ(ptrs[1], nullptr);
        EXPECT_EQ(ptrs[2], &rec);
    }

    // The hash equals a value row's over the same values, the unbound
    // column counting as null.
    Rows same(3, 0);
    same.row->SetValue(0, *row.row->ValuePtr(1));
    same.row->SetNull(1);
    same.row->SetValue(2, rec);
    uint32_t m1 = 0, m2 = 0;
    EXPECT_EQ(cached->HashColumns(3, 3, &m1), same.row->HashColumns(3, 3, &m2));
    EXPECT_EQ(m1, m2);

    // Rebinding e0 in the context: the plain view follows at once, the
    // cached one only after BindColumns.
    ctx.pairs[0].set(row.row, DFV_SOURCE_ROW, 2);
    EXPECT_EQ(plain.GetInt32(0), 12u);
    EXPECT_EQ(cached->GetInt32(0), 11u);
    cached->BindColumns(&ctx, &list);
    EXPECT_EQ(cached->GetInt32(0), 12u);

    // Writes through the list view land in the bound record and row.
    cached->SetInt32(2, 501);
    EXPECT_EQ(rec.word0, 501u);
    cached->SetAllNull();
    EXPECT_TRUE(row.row->IsNull(2));
    EXPECT_TRUE(rec.null);
    EXPECT_FALSE(row.row->IsNull(1));

    // Binding without a list drops the cache.
    cached->BindColumns(&ctx, nullptr);
    EXPECT_EQ(cached->cache, nullptr);
    EXPECT_EQ(cached->ColumnCount(), 0u);
    delete cached;

    dfv_RowView *empty = dfv_RowView::NewEmpty(nullptr);
    EXPECT_EQ(empty->ColumnCount(), 0u);
    EXPECT_FALSE(empty->IsDefined(0));
    delete empty;
    list.release();
}

}  // namespace
