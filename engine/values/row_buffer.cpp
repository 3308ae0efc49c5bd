// Row buffers (see row_buffer.h).
#include "engine/values/row_buffer.h"

#include <new>

#include "engine/values/row_view.h"

namespace {
// Returns null for a missing list or an index past its end, so callers can pass any index and
// handle the absent expression themselves.
const dfv_ViewExpr *expr_at(const a_ptr_vector *exprs, unsigned i) {
    if (exprs == nullptr || i >= exprs->get_count()) return nullptr;
    return static_cast<const dfv_ViewExpr *>(exprs->get(i));
}
}  // namespace

dfv_RowBuffer *dfv_RowBuffer::New(const void *heap_owner, uint32_t capacity, const a_ptr_vector *exprs) {
    void *piece = heap_new(heap_owner, HEAP_TAG_ROW_BUFFER, sizeof(dfv_RowBuffer));
    return ::new (piece) dfv_RowBuffer(capacity, exprs);
}

// The first row links to itself, which matches the initial row count of 1. A capacity of 0
// therefore still gives one usable row.
dfv_RowBuffer::dfv_RowBuffer(uint32_t cap, const a_ptr_vector *list) : capacity(cap), exprs(list) {
    head = NewRow();
    head->next = head;
    tail = read_position = write_position = head;
}

dfv_RowBuffer::~dfv_RowBuffer() { DestroyRows(); }

dfv_RowValues *dfv_RowBuffer::NewRow() {
    dfv_RowValues *r = dfv_RowValues::NewForExprs(this, exprs);
    r->MarkAllDefined();
    const unsigned n = exprs != nullptr ? exprs->get_count() : 0;
    // A null list entry gets no typed null; its column stays as NewForExprs and MarkAllDefined
    // left it.
    for (unsigned i = 0; i < n; i++)
        if (const dfv_ViewExpr *e = expr_at(exprs, i)) r->SetNullTyped(i, e->ExprDomain());
    return r;
}

void dfv_RowBuffer::AppendRow() {
    dfv_RowValues *r = NewRow();
    tail->next = r;
    r->next = head;
    // A read position on the tail means the next read is the head. It has to move to the new tail,
    // or the consumer would step onto the row just added. With ring A and new row B, it moves from
    // A to B, and B's next is A.
    if (read_position == tail) read_position = r;
    row_count++;
    tail = r;
    // A full ring had its write position wrapped onto unread rows.
    if (filled != 0) write_position = r;
}

void dfv_RowBuffer::FillToCapacity() {
    while (row_count < capacity) AppendRow();
    write_position = head;
}

void dfv_RowBuffer::DestroyRows() {
    if (head == nullptr) return;
    tail->next = nullptr;  // the ring becomes a list ending at the tail
    for (dfv_RowValues *r = head; r != nullptr;) {
        // The link is read before the delete because it lives inside the row being freed.
        dfv_RowValues *next = r->next;
        delete r;
        r = next;
    }
    head = tail = read_position = write_position = current = nullptr;
    row_count = 0;
}

int dfv_RowBuffer::ColumnDomain(unsigned i) const {
    const dfv_ViewExpr *e = expr_at(exprs, i);
    return e ? e->ExprDomain() : 0;
}

int dfv_RowBuffer::ColumnStorageClass(unsigned i) const {
    const dfv_ViewExpr *e = expr_at(exprs, i);
    return e ? e->ExprStorageClass() : 0;
}

// Returns the total column count, not the number of pointers written; out[0] belongs to column
// start. With 12 columns, start 8 and n 10, it writes out[0] to out[3] and returns 12.
unsigned dfv_RowBuffer::ValuePtrs(unsigned start, unsigned n, a_value **out) const {
    const unsigned count = exprs != nullptr ? exprs->get_count() : 0;
    if (current == nullptr || start >= count || n == 0) return count;
    for (unsigned k = 0; k < n && start + k < count; k++) out[k] = current->ValuePtr(start + k);
    return count;
}

void dfv_RowBuffer::ClearRow(const void *) {
    filled = 0;
    // The consumer steps to the next row before reading, so parking on the tail makes its first
    // step land on the head.
    read_position = tail;
    write_position = head;
}

void dfv_RowBuffer::Bind(const dfv_Row *exchange_row) {
    dfv_Row::Bind(exchange_row);
    dfv_RowValues *r = head;
    // The test comes last because the walk starts at the row that also ends it; testing first
    // would visit nothing.
    do {
        r->SetAllNull();
        r = r->next;
    } while (r != head);
}

void dfv_RowBuffer::DescribeColumn(dfv_ColumnSource &pair, unsigned i) const {
    // The test is on capacity, not row count: a larger ring also starts with one row, and later
    // rows would make a pointer into the head wrong.
    if (capacity == 1)
        pair.set(head->ValuePtr(i), DFV_SOURCE_VALUE, 0);
    else
        pair.set(this, DFV_SOURCE_BUFFER, i);
}
