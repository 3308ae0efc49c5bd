// Rows: fresh state of both value rows, fill / peek / get / take with the
// reference counts of counted buffers exact, null and defined flags through
// SetNull / Reset, the column hash (own and through the ten-at-a-time walk,
// which must agree), copies of defined columns, contiguity, binding, and
// owners freed when a row dies (a second free dies in a forked child).
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <vector>

#include "engine/store/heap.h"
#include "engine/values/decimal.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "tests/engine/value_strings/value_test_support.h"

namespace {

enum { D_INT = 5, D_BIGINT = 7, D_NUMERIC = 9, D_DOUBLE = 12, D_DATE = 26, D_TIMESTAMP = 27 };

a_numeric_buffer *numeric(const char *text) {
    uint8_t d[DEC_MAX_BYTES + 2];
    EXPECT_TRUE(dec_from_text(text, strlen(text), d, 40, nullptr));
    a_numeric_buffer *b = eval_new_numeric_buffer(nullptr, d[0] + 2);
    memcpy(b->payload, d, size_t(d[0]) + 2);
    return b;
}

a_value fresh() {
    a_value v = value_test::fresh();
    v.word1 = 0;
    return v;
}

using value_test::inline_value;

// A value holding a counted buffer the caller must release.
a_value numeric_value(const char *text) {
    a_value v = fresh();
    val_set_numeric(v, numeric(text));
    return v;
}

uint32_t refs_of(const a_value &v) { return reinterpret_cast<a_numeric_buffer *>(v.word0)->refs; }

struct RowDeleter {
    void operator()(dfv_Row *r) const { delete r; }
};
using RowPtr = std::unique_ptr<dfv_Row, RowDeleter>;

// A row that keeps its values in a value row but supplies only the pure
// operations and the record addresses, so the base walk does the hashing and
// the copies of defined columns.
class WalkRow : public dfv_Row {
public:
    explicit WalkRow(unsigned n) : inner(dfv_RowValues::New(nullptr, n)) {}
    ~WalkRow() override { delete inner; }
    unsigned ColumnCount() const override { return inner->ColumnCount(); }
    int ColumnDomain(unsigned i) const override { return inner->ColumnDomain(i); }
    int ColumnStorageClass(unsigned i) const override { return inner->ColumnStorageClass(i); }
    void PeekValue(unsigned i, a_value &t) const override { inner->PeekValue(i, t); }
    void GetValue(unsigned i, a_value &t) const override { inner->GetValue(i, t); }
    void SetValue(unsigned i, const a_value &s) override { inner->SetValue(i, s); }
    dfv_Data GetData(unsigned i) const override { return inner->GetData(i); }
    a_value *WritableValue(unsigned i) override { return inner->WritableValue(i); }
    void SetInt32(unsigned i, uint32_t w) override { inner->SetInt32(i, w); }
    void SetData(unsigned i, uintptr_t a, uint32_t b) override { inner->SetData(i, a, b); }
    bool IsDefined(unsigned i) const override { return inner->IsDefined(i); }
    bool IsNull(unsigned i) const override { return inner->IsNull(i); }
    void SetNull(unsigned i) override { inner->SetNull(i); }
    a_value *ValuePtr(unsigned i) const override { return inner->ValuePtr(i); }
    unsigned ValuePtrs(unsigned s, unsigned n, a_value **out) const override { return inner->ValuePtrs(s, n, out); }
    dfv_RowValues *inner;
};

// Rows under test, each with n columns (the small row at most four).
enum Kind { VALUES, SMALL, WALK };
RowPtr make_row(Kind kind, unsigned n) {
    switch (kind) {
    case VALUES:
        return RowPtr(dfv_RowValues::New(nullptr, n));
    case SMALL: {
        void *p = heap_new(nullptr, HEAP_TAG_MISC, sizeof(dfv_RowValuesSmall));
        return RowPtr(::new (p) dfv_RowValuesSmall(n));
    }
    case WALK: {
        void *p = heap_new(nullptr, HEAP_TAG_MISC, sizeof(WalkRow));
        return RowPtr(::new (p) WalkRow(n));
    }
    }
    return nullptr;
}

// Column by column through the value comparison (NULL lowest).
int compare_rows(const dfv_Row &a, const dfv_Row &b, unsigned n) {
    for (unsigned i = 0; i < n; i++) {
        a_value x = fresh(), y = fresh();
        a.PeekValue(i, x);
        b.PeekValue(i, y);
        x.domain = uint8_t(a.ColumnDomain(i));
        y.domain = uint8_t(b.ColumnDomain(i));
        const int c = val_compare(x, y);
        if (c != VAL_EQUAL) return c;
    }
    return VAL_EQUAL;
}

class RowKinds : public ::testing::TestWithParam<Kind> {};

TEST(Rows, FreshState) {
    RowPtr r = make_row(VALUES, 3);
    ASSERT_EQ(r->ColumnCount(), 3u);
    EXPECT_TRUE(r->OwnsValues());
    EXPECT_FALSE(r->IsRowBuffer());
    EXPECT_EQ(r->heap_anchor, r.get());
    for (unsigned i = 0; i < 3; i++) {
        EXPECT_TRUE(r->IsNull(i));
        EXPECT_TRUE(r->IsDefined(i));
        EXPECT_EQ(r->ColumnDomain(i), 0);
        EXPECT_EQ(r->ValuePtr(i)->owner, VAL_OWNER_INLINE);
        EXPECT_EQ(r->GetInt32(i), 0u);
    }
    RowPtr c(dfv_RowValues::NewCleared(nullptr, 2));
    for (unsigned i = 0; i < 2; i++) EXPECT_TRUE(c->IsNull(i) && !c->IsDefined(i));
    EXPECT_GT(dfv_RowValues::MaxColumns(nullptr), 1000u);

    const struct { unsigned asked, count; } counts[] = {{0, 0}, {1, 1}, {3, 3}, {4, 4}, {5, 0}, {100, 0}};
    for (const auto &k : counts) {
        dfv_RowValuesSmall s(k.asked);
        EXPECT_EQ(s.ColumnCount(), k.count) << k.asked;
        EXPECT_TRUE(s.IsDefined(3));
        EXPECT_FALSE(s.OwnsValues());
        for (unsigned i = 0; i < 4; i++) EXPECT_TRUE(s.IsNull(i));
    }
}

TEST_P(RowKinds, FillPeekGetCompare) {
    RowPtr r = make_row(GetParam(), 4), other = make_row(GetParam(), 4);
    const a_value cases[] = {inline_value(D_INT, uint32_t(-7)), inline_value(D_BIGINT, 5, 0x80000000u),
                             inline_value(D_DATE, 732253), inline_value(D_TIMESTAMP, 12, 34)};
    for (unsigned i = 0; i < 4; i++) {
        r->SetValue(i, cases[i]);
        other->SetValue(i, cases[i]);
        EXPECT_FALSE(r->IsNull(i));
        EXPECT_EQ(r->ColumnDomain(i), cases[i].domain);
        EXPECT_EQ(r->ColumnStorageClass(i), val_class_of_domain(cases[i].domain));
        const dfv_Data d = r->GetData(i);
        EXPECT_EQ(d.word0, cases[i].word0);
        EXPECT_EQ(d.word1, cases[i].word1);
        a_value got = fresh(), peeked = fresh();
        r->GetValue(i, got);
        r->PeekValue(i, peeked);
        EXPECT_EQ(val_compare(got, cases[i]), VAL_EQUAL);
        EXPECT_EQ(val_compare(peeked, cases[i]), VAL_EQUAL);
    }
    EXPECT_EQ(compare_rows(*r, *other, 4), VAL_EQUAL);
    other->SetInt32(2, 732254);
    EXPECT_EQ(compare_rows(*r, *other, 4), VAL_LESS);
    other->SetNull(0);  // NULL sorts lowest
    EXPECT_EQ(compare_rows(*r, *other, 4), VAL_GREATER);

    r->SetData64(1, 0x1122334455667788ull);
    EXPECT_EQ(r->GetData(1).word0, 0x55667788u);
    EXPECT_EQ(r->GetData(1).word1, 0x11223344u);
    EXPECT_EQ(r->TakeWord(0), uint32_t(-7));
    a_value *w = r->PrepareWrite(3);
    EXPECT_EQ(w, r->ValuePtr(3));
    r->SetNull(3);
    EXPECT_TRUE(r->IsNull(3));
    r->WritableValue(3)->word0 = 99;
    EXPECT_FALSE(r->IsNull(3));
    EXPECT_EQ(r->GetInt32(3), 99u);
}

TEST_P(RowKinds, BufferReferencesAreExact) {
    a_value num = numeric_value("12.50");
    {
        RowPtr r = make_row(GetParam(), 2);
        r->SetValue(0, num);
        EXPECT_EQ(refs_of(num), 2u);
        EXPECT_EQ(r->GetPointer(0), reinterpret_cast<void *>(num.word0));

        a_value borrowed = fresh();
        r->PeekValue(0, borrowed);
        EXPECT_EQ(refs_of(num), 2u);  // a peek adds no reference
        EXPECT_EQ(borrowed.owner, VAL_OWNER_BUFFER);
        EXPECT_EQ(val_compare(borrowed, num), VAL_EQUAL);

        a_value shared = fresh();
        r->GetValue(0, shared);
        EXPECT_EQ(refs_of(num), 3u);
        val_release(shared);
        EXPECT_EQ(refs_of(num), 2u);

        const dfv_Data taken = r->TakeData(0);
        EXPECT_EQ(taken.word0, num.word0);
        EXPECT_EQ(refs_of(num), 3u);  // the caller holds one now
        reinterpret_cast<a_numeric_buffer *>(taken.word0)->refs--;

        // A null column peeked into a target holding a buffer releases the
        // target's buffer and keeps the target's domain.
        a_value holder = fresh();
        val_copy(holder, num);
        EXPECT_EQ(refs_of(num), 3u);
        r->PeekValue(1, holder);
        EXPECT_EQ(refs_of(num), 2u);
        EXPECT_TRUE(holder.null);
        EXPECT_EQ(holder.word0, 0u);
        EXPECT_EQ(holder.domain, D_NUMERIC);

        // Overwriting with inline data releases the buffer first.
        r->SetValue(1, num);
        EXPECT_EQ(refs_of(num), 3u);
        r->SetValue(1, inline_value(D_INT, 5));
        EXPECT_EQ(refs_of(num), 2u);
        EXPECT_EQ(r->ValuePtr(1)->owner, VAL_OWNER_INLINE);
        r->SetValue(1, num);
        r->SetNull(1);
        EXPECT_EQ(refs_of(num), 2u);
        EXPECT_EQ(r->GetInt32(1), 0u);
    }
    EXPECT_EQ(refs_of(num), 1u);  // the row released its reference when it died
    val_release(num);
}

TEST_P(RowKinds, NullDefinedAndReset) {
    RowPtr r = make_row(GetParam(), 3);
    a_value num = numeric_value("3.25");
    r->SetValue(0, num);
    r->SetInt32(1, 1);
    r->SetNull(0);
    EXPECT_TRUE(r->IsDefined(0));  // SetNull leaves the defined flag
    EXPECT_EQ(refs_of(num), 1u);
    r->SetValue(2, num);
    r->Reset();
    EXPECT_EQ(refs_of(num), 1u);
    const bool small = GetParam() == SMALL;
    for (unsigned i = 0; i < 3; i++) {
        EXPECT_TRUE(r->IsNull(i));
        EXPECT_EQ(r->IsDefined(i), small) << i;  // the small row answers defined always
        EXPECT_EQ(r->ValuePtr(i)->defined, 0) << i;
    }
    r->MarkAllDefined();
    for (unsigned i = 0; i < 3; i++) EXPECT_TRUE(r->IsDefined(i));
    r->SetValue(1, num);
    r->ClearRow(nullptr);
    EXPECT_TRUE(r->IsNull(1));
    EXPECT_EQ(refs_of(num), 1u);
    val_release(num);
}

TEST_P(RowKinds, HashColumns) {
    RowPtr r = make_row(GetParam(), 3);
    for (uint32_t seed : {0u, 1u, 0xDEADBEEFu}) {
        uint32_t mix = 77;
        EXPECT_EQ(r->HashColumns(0, seed, &mix), 0u);
        EXPECT_EQ(mix, 0u);
    }
    a_value num = numeric_value("-0.75");
    r->SetValue(0, inline_value(D_INT, 0));
    r->SetValue(2, num);
    uint32_t h = 0;
    for (unsigned i = 0; i < 3; i++) h = h * 5 + val_hash(*r->ValuePtr(i));
    EXPECT_EQ(val_hash(*r->ValuePtr(0)), VAL_HASH_K);
    EXPECT_EQ(val_hash(*r->ValuePtr(1)), VAL_HASH_NULL);
    const uint32_t want_mix = (h * (h + 1)) ^ h;
    uint32_t mix = 0;
    EXPECT_EQ(r->HashColumns(3, 12345, &mix), h + 12345u * want_mix);
    EXPECT_EQ(mix, want_mix);
    // Only the first n columns count.
    uint32_t mix2 = 0;
    const uint32_t h2 = VAL_HASH_K * 5 + VAL_HASH_NULL;
    EXPECT_EQ(r->HashColumns(2, 3, &mix2), h2 + 3 * ((h2 * (h2 + 1)) ^ h2));
    r->SetAllNull();
    val_release(num);
}

TEST(Rows, OwnHashAgreesWithTheWalkAcrossBatches) {
    // 37 columns: the walk takes four batches, the last one partial.
    const unsigned n = 37;
    RowPtr own = make_row(VALUES, n), walk = make_row(WALK, n);
    a_value num = numeric_value("1234567.891");
    for (unsigned i = 0; i < n; i++) {
        if (i % 7 == 3) continue;  // stays null
        if (i % 5 == 0) {
            own->SetValue(i, num);
            walk->SetValue(i, num);
        } else {
            own->SetValue(i, inline_value(i % 2 ? D_BIGINT : D_DOUBLE, i * 2654435761u, i));
            walk->SetValue(i, inline_value(i % 2 ? D_BIGINT : D_DOUBLE, i * 2654435761u, i));
        }
    }
    for (unsigned k : {0u, 1u, 9u, 10u, 11u, 20u, 36u, 37u}) {
        uint32_t m1 = 0, m2 = 0;
        EXPECT_EQ(own->HashColumns(k, 99, &m1), walk->HashColumns(k, 99, &m2)) << k;
        EXPECT_EQ(m1, m2) << k;
    }
    EXPECT_EQ(compare_rows(*own, *walk, n), VAL_EQUAL);
    walk->Reset();  // the walk visits every batch
    for (unsigned i = 0; i < n; i++) EXPECT_TRUE(walk->IsNull(i) && !walk->IsDefined(i)) << i;
    own.reset();
    walk.reset();
    EXPECT_EQ(refs_of(num), 1u);
    val_release(num);
}

TEST(Rows, CopyDefinedFrom) {
    const unsigned n = 14;
    RowPtr src = make_row(VALUES, n);
    src->Reset();
    a_value num = numeric_value("42.5");
    for (unsigned i = 0; i < n; i++)
        if (i != 1 && i != 12) src->SetValue(i, i % 3 ? inline_value(D_INT, i) : num);
    src->SetNull(12);  // an undefined null
    src->ValuePtr(1)->defined = 0;

    // The base copy skips undefined source columns; the value row copies all.
    // The copies go to another request heap, so buffers are copied there.
    a_heap_handle other = 0;
    heap_create(&other, HEAP_KIND_PLAIN);
    const void *other_anchor = reinterpret_cast<const void *>(other);
    RowPtr base = make_row(WALK, n), values = make_row(VALUES, n);
    for (dfv_Row *t : {base.get(), values.get()}) {
        t->SetValue(1, inline_value(D_INT, 555));
        t->SetValue(12, inline_value(D_INT, 666));
        t->CopyDefinedFrom(other_anchor, *src, n);
    }
    EXPECT_EQ(base->GetInt32(1), 555u);
    EXPECT_EQ(base->GetInt32(12), 666u);
    EXPECT_TRUE(values->IsNull(1));
    EXPECT_TRUE(values->IsNull(12));
    for (dfv_Row *t : {base.get(), values.get()}) {
        for (unsigned i = 0; i < n; i++) {
            if (i == 1 || i == 12) continue;
            a_value a = fresh(), b = fresh();
            t->PeekValue(i, a);
            src->PeekValue(i, b);
            EXPECT_EQ(val_compare(a, b), VAL_EQUAL) << i;
            if (i % 3 == 0) {
                EXPECT_NE(t->GetPointer(i), reinterpret_cast<void *>(num.word0)) << i;
            }
        }
    }
    // The copies hold their own buffers: the source's count is untouched.
    const uint32_t before = refs_of(num);
    base.reset();
    values.reset();
    EXPECT_EQ(refs_of(num), before);
    // Copies onto the heap the buffer already lives on share it.
    RowPtr same = make_row(VALUES, n);
    same->CopyDefinedFrom(nullptr, *src, n);
    EXPECT_EQ(same->GetPointer(0), reinterpret_cast<void *>(num.word0));
    EXPECT_EQ(refs_of(num), before + 4);  // columns 0, 3, 6 and 9
    same.reset();
    heap_destroy(&other);
    src.reset();
    EXPECT_EQ(refs_of(num), 1u);
    val_release(num);

    // A small row fed from a small row through the base copy.
    dfv_RowValuesSmall from(2), to(2);
    from.SetValue(0, inline_value(D_INT, 9));
    to.CopyDefinedFrom(to.heap_anchor, from, 2);
    EXPECT_EQ(to.GetInt32(0), 9u);
    EXPECT_TRUE(to.IsNull(1));
}

TEST(Rows, ContiguityDescribeAndBind) {
    RowPtr r = make_row(VALUES, 3);
    EXPECT_FALSE(r->IsContiguousAt(0));
    EXPECT_TRUE(r->IsContiguousAt(1));
    EXPECT_TRUE(r->IsContiguousAt(2));
    dfv_RowValuesSmall s(4);
    EXPECT_FALSE(s.IsContiguousAt(0));
    EXPECT_TRUE(s.IsContiguousAt(3));
    a_value *ptrs[10] = {};
    EXPECT_EQ(s.ValuePtrs(2, 10, ptrs), 4u);
    EXPECT_EQ(ptrs[0], s.ValuePtr(2));
    EXPECT_EQ(ptrs[1], s.ValuePtr(3));
    EXPECT_EQ(ptrs[2], nullptr);

    dfv_ColumnSource pair{nullptr, 0xAB000000u};
    r->DescribeColumn(pair, 2);
    EXPECT_EQ(pair.kind(), DFV_SOURCE_VALUE);
    EXPECT_EQ(pair.object, r->ValuePtr(2));
    s.DescribeColumn(pair, 3);
    EXPECT_EQ(pair.kind(), DFV_SOURCE_ROW);
    EXPECT_EQ(pair.object, &s);
    EXPECT_EQ(pair.column(), 3u);
    EXPECT_EQ(pair.code >> 24, 0xABu);  // the binding flags stay

    // Bind points the anchor at the exchange row or back at the row itself,
    // and clears the row for a new fill.
    r->SetValue(0, inline_value(D_INT, 1));
    r->Bind(&s);
    EXPECT_EQ(r->heap_anchor, &s);
    EXPECT_TRUE(r->IsNull(0));
    r->Bind(nullptr);
    EXPECT_EQ(r->heap_anchor, r.get());

    // A plain row keeps no records: nothing to walk, nothing contiguous.
    WalkRow w(2);
    EXPECT_EQ(w.dfv_Row::ValuePtr(1), nullptr);
    EXPECT_EQ(w.dfv_Row::ValuePtrs(0, 10, ptrs), 0u);
}

TEST(Rows, TypedNullsAndSmallResize) {
    RowPtr r = make_row(VALUES, 2);
    r->SetNullTyped(0, D_NUMERIC);
    EXPECT_EQ(r->ColumnDomain(0), D_NUMERIC);
    EXPECT_EQ(r->ValuePtr(0)->owner, VAL_OWNER_BUFFER);
    EXPECT_TRUE(r->IsNull(0));
    r->SetNullTyped(1, D_DOUBLE);
    EXPECT_EQ(r->ColumnStorageClass(1), 11);

    dfv_RowValuesSmall s(4);
    s.SetNullTyped(0, D_NUMERIC);  // the base ignores the domain
    EXPECT_EQ(s.ColumnDomain(0), 0);
    a_value num = numeric_value("7");
    for (unsigned i = 0; i < 4; i++) s.SetValue(i, num);
    EXPECT_EQ(refs_of(num), 5u);
    s.ResetFrom(2);
    EXPECT_EQ(s.ColumnCount(), 2u);
    EXPECT_EQ(refs_of(num), 3u);
    EXPECT_TRUE(s.IsNull(2) && s.IsNull(3));
    s.ResetFrom(9);  // too many: no columns
    EXPECT_EQ(s.ColumnCount(), 0u);
    EXPECT_EQ(refs_of(num), 1u);
    val_release(num);
}

TEST(RowsDeath, DyingRowFreesTheLastReference) {
    a_value num = numeric_value("8");
    a_numeric_buffer *b = reinterpret_cast<a_numeric_buffer *>(num.word0);
    RowPtr r = make_row(VALUES, 1);
    r->SetValue(0, num);
    val_release(num);  // the row holds the only reference now
    EXPECT_EQ(b->refs, 1u);
    r.reset();
    EXPECT_DEATH(heap_delete(b), "");
}

TEST(Rows, WideRow) {
    const unsigned n = 3000;
    RowPtr r = make_row(VALUES, n);
    ASSERT_EQ(r->ColumnCount(), n);
    for (unsigned i = 0; i < n; i++) r->SetInt32(i, i * 3);
    uint64_t sum = 0;
    for (unsigned i = 0; i < n; i++) sum += r->GetInt32(i);
    EXPECT_EQ(sum, 3ull * n * (n - 1) / 2);
    a_value *ptrs[10];
    EXPECT_EQ(r->ValuePtrs(n - 3, 10, ptrs), n);
    EXPECT_EQ(ptrs[2], r->ValuePtr(n - 1));
}

INSTANTIATE_TEST_SUITE_P(AllKinds, RowKinds, ::testing::Values(VALUES, SMALL, WALK));

}  // namespace
