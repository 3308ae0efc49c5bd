// Row buffers: a ring filled past its size by the producer protocol (rows
// appended while below the capacity, refused when full), consumed in order
// across the wrap, rewound and reused; the column operations on the current
// row, binding, and the column source pairs of capacity 1 and above.
#include <gtest/gtest.h>

#include <vector>

#include "engine/values/row.h"
#include "engine/values/row_buffer.h"
#include "engine/values/row_view.h"
#include "engine/values/value.h"
#include "tests/engine/value_strings/value_test_support.h"

namespace {

using value_test::fresh;
using value_test::inline_value;

struct TypedExpr : dfv_ViewExpr {
    int domain;
    explicit TypedExpr(int d) : domain(d) {}
    int ExprDomain() const override { return domain; }
    int ExprStorageClass() const override { return val_class_of_domain(domain); }
    void YieldValue(a_value &t) const override { val_init(t); }
    bool YieldsNull() const override { return true; }
    a_value *KeptValue() const override { return nullptr; }
};

struct Shape {
    TypedExpr a{5}, b{7};
    a_ptr_vector list;
    Shape() {
        list.set_count(3);
        list.zero_fill();
        list.vec_set_at(0, &a);
        list.vec_set_at(2, &b);
    }
};

// The producer side as the operators run it; false when the buffer is full.
bool produce(dfv_RowBuffer *buf, uint32_t x) {
    if (buf->filled == buf->row_count) {
        if (buf->row_count >= buf->capacity) return false;
        buf->AppendRow();
    }
    buf->current = buf->write_position;
    buf->filling = 1;
    buf->SetInt32(0, x);
    a_value big = inline_value(7, x * 3, 0);
    buf->SetValue(2, big);
    buf->filled++;
    buf->write_position = buf->write_position->next;
    buf->filling = 0;
    buf->current = buf->read_position;
    return true;
}

bool consume(dfv_RowBuffer *buf, uint32_t *x) {
    if (buf->filled == 0) return false;
    buf->filled--;
    buf->read_position = buf->read_position->next;
    buf->current = buf->read_position;
    *x = buf->GetInt32(0);
    EXPECT_EQ(buf->GetData(2).word0, *x * 3);
    return true;
}

unsigned ring_length(const dfv_RowBuffer *buf) {
    unsigned n = 0;
    const dfv_RowValues *r = buf->head;
    do {
        ++n;
        r = r->next;
    } while (r != buf->head && n < 1000);
    return n;
}

TEST(RowBuffer, RingFilledPastItsSizeKeepsOrderAndCapacity) {
    Shape shape;
    dfv_RowBuffer *buf = dfv_RowBuffer::New(nullptr, 4, &shape.list);
    EXPECT_EQ(buf->row_count, 1u);
    EXPECT_FALSE(buf->IsDefined(0));  // no current row yet
    EXPECT_EQ(buf->ColumnCount(), 3u);
    EXPECT_EQ(buf->ColumnDomain(0), 5);
    EXPECT_EQ(buf->ColumnDomain(1), 0);
    EXPECT_EQ(buf->ColumnStorageClass(2), 7);
    EXPECT_TRUE(buf->IsRowBuffer());

    // Six rows into a ring of at most four: the ring grows to four, then the
    // producer is refused; what was produced comes out in order.
    std::vector<uint32_t> produced, consumed;
    uint32_t next = 1;
    while (produce(buf, next)) produced.push_back(next++);
    EXPECT_EQ(produced.size(), 4u);
    EXPECT_EQ(buf->row_count, 4u);
    EXPECT_EQ(ring_length(buf), 4u);
    EXPECT_EQ(buf->tail->next, buf->head);
    uint32_t x;
    // Take two, put three more (wrapping onto the freed rows), drain.
    for (int i = 0; i < 2 && consume(buf, &x); i++) consumed.push_back(x);
    for (int i = 0; i < 3; i++)
        if (produce(buf, next)) produced.push_back(next++);
    while (consume(buf, &x)) consumed.push_back(x);
    EXPECT_EQ(consumed, produced);
    EXPECT_EQ(produced.size(), 6u);  // one of the three met a full ring
    EXPECT_EQ(buf->row_count, 4u);

    // A rewind reuses the rows.
    buf->ClearRow(nullptr);
    EXPECT_EQ(buf->filled, 0u);
    EXPECT_EQ(buf->read_position, buf->tail);
    EXPECT_EQ(buf->write_position, buf->head);
    ASSERT_TRUE(produce(buf, 99));
    ASSERT_TRUE(consume(buf, &x));
    EXPECT_EQ(x, 99u);
    EXPECT_EQ(ring_length(buf), 4u);

    // Binding nulls every ring row and rewinds.
    buf->Bind(nullptr);
    const dfv_RowValues *r = buf->head;
    do {
        for (unsigned i = 0; i < 3; i++) {
            EXPECT_TRUE(r->IsNull(i));
            EXPECT_TRUE(r->IsDefined(i));
        }
        EXPECT_EQ(r->ColumnDomain(0), 5);
        r = r->next;
    } while (r != buf->head);
    EXPECT_EQ(buf->filled, 0u);
    delete buf;
}

TEST(RowBuffer, AppendMovesAReadPositionAtTheTailAndFillToCapacityClosesTheRing) {
    Shape shape;
    dfv_RowBuffer *buf = dfv_RowBuffer::New(nullptr, 3, &shape.list);
    ASSERT_EQ(buf->read_position, buf->tail);
    buf->AppendRow();
    EXPECT_EQ(buf->read_position, buf->tail);
    EXPECT_EQ(buf->row_count, 2u);
    buf->FillToCapacity();
    EXPECT_EQ(buf->row_count, 3u);
    EXPECT_EQ(ring_length(buf), 3u);
    EXPECT_EQ(buf->write_position, buf->head);
    buf->FillToCapacity();  // never past the capacity
    EXPECT_EQ(buf->row_count, 3u);
    buf->current = buf->head;
    a_value *ptrs[4] = {};
    EXPECT_EQ(buf->ValuePtrs(1, 4, ptrs), 3u);
    EXPECT_EQ(ptrs[0], buf->head->ValuePtr(1));
    EXPECT_EQ(ptrs[1], buf->head->ValuePtr(2));
    dfv_ColumnSource pair{nullptr, 0};
    buf->DescribeColumn(pair, 2);
    EXPECT_EQ(pair.kind(), DFV_SOURCE_BUFFER);
    EXPECT_EQ(pair.object, buf);
    EXPECT_EQ(pair.column(), 2u);
    delete buf;

    dfv_RowBuffer *one = dfv_RowBuffer::New(nullptr, 1, &shape.list);
    one->DescribeColumn(pair, 2);
    EXPECT_EQ(pair.kind(), DFV_SOURCE_VALUE);
    EXPECT_EQ(pair.object, one->head->ValuePtr(2));
    delete one;
}

}  // namespace
