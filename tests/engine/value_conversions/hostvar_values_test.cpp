// Host-variable values: rows received from a scripted presentation, batches
// read ahead and fetched with the conversion to the bound expressions'
// types, not-supplied marks per row, the refusals (a batch where none is
// allowed, an input cut before its end-of-row marker, a count mismatch,
// an unknown connection variable), insert mode and copies.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "engine/expr/dfe_hostvar.h"
#include "engine/protocol/stub_pres.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/values/hostvar_values.h"
#include "engine/values/value_cast.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "tests/engine/value_strings/value_test_support.h"

namespace {

using value_test::fresh;
using value_test::RequestHeap;

// One item as the client sent it.
struct Item {
    uint32_t index;
    uint16_t type;
    std::string data;
    uint8_t flags;
};
Item int_item(uint32_t i, int32_t x) {
    std::string b(4, '\0');
    memcpy(&b[0], &x, 4);
    return {i, 4, b, 0};
}
Item text_item(uint32_t i, const std::string &t) { return {i, 0, t, 0}; }
Item marker(bool more) { return {0, 0, "", uint8_t(PRES_ITEM_END_OF_ROW | (more ? PRES_ITEM_MORE_ROWS : 0))}; }

class ScriptedPres final : public StubPres {
public:
    std::vector<Item> items;
    size_t next = 0;
    int begins = 0, rows = 0, ends = 0;
    int SendValue(int, const uint8_t *, uint32_t, uint32_t, void *, int) override { return 1; }
    int BeginLongValue(int, uint32_t, uint32_t, void *, int) override { return 1; }
    int SendPiece(const uint8_t *, uint32_t) override { return 1; }
    int EndLongValue(int) override { return 1; }
    uint32_t ConvertedLength(const uint8_t *, uint32_t n) override { return n; }
    uint32_t ReadPiece(uint8_t *, uint32_t) override { return 0; }
    uint32_t NextPieceLength() override { return 0; }
    int FinishReceive() override { return 1; }
    void BeginInput(int, int) override { begins++; }
    bool NextItem(a_hostvar_descriptor *d, uint32_t *index) override {
        if (next >= items.size()) return false;
        const Item &it = items[next++];
        d->data = reinterpret_cast<const uint8_t *>(it.data.data());
        d->length = uint32_t(it.data.size());
        d->client_type = it.type;
        d->flags = it.flags;
        *index = it.index;
        return true;
    }
    int NextRow() override { return ++rows, 1; }
    int EndInput() override { return ++ends, 1; }
};

struct HostvarExpr final : dfe_HostvarExpr {
    unsigned n;
    a_dfe_domain d;
    unsigned HostvarNumber() const override { return n; }
    const a_dfe_domain &ResultDomain() const override { return d; }
    void SetResultDomain(const a_dfe_domain &t) override { d = t; }
};
// Builds each host variable with the type of the statement's first row.
struct Builder final : dfe_HostvarBuilder {
    std::vector<HostvarExpr> exprs = std::vector<HostvarExpr>(16);
    int mode = 0;
    int BuildOption(int) const override { return mode; }
    dfe_HostvarExpr *NewHostVariable(unsigned n, const a_dfe_domain &declared) override {
        exprs[n].n = n;
        exprs[n].d = declared;
        return &exprs[n];
    }
};

struct Fixture {
    RequestHeap heap;
    Connection conn;
    a_request req;
    a_request_context ctx{&req, &conn};
    a_request_context *previous = ctx_current();
    ScriptedPres pres;
    a_hostvar_values *list;
    Fixture() {
        ctx_set_current(&ctx);
        conn.presentation = &pres;
        list = a_hostvar_values::create(heap.owner(), nullptr);
    }
    ~Fixture() {
        list->destroy();
        heap_free(list);
        ctx_set_current(previous);
    }
};

int64_t int_at(const a_hostvar_values &l, uint32_t i) {
    a_value v = fresh();
    EXPECT_TRUE(l.fetch(i, v));
    const int64_t x = val_get_int64(v);
    val_release(v);
    return x;
}

std::string text_at(const a_hostvar_values &l, uint32_t i) {
    a_value v = fresh();
    EXPECT_TRUE(l.fetch(i, v));
    const char *p = val_get_cstr(v);
    std::string s = p ? std::string(p, val_string_length(v)) : "<null>";
    val_release(v);
    return s;
}

TEST(HostvarValues, OneRow) {
    Fixture f;
    f.pres.items = {int_item(0, 7), text_item(1, "abc"), {2, 0, "", PRES_ITEM_NULL}, marker(false)};
    ASSERT_TRUE(f.list->receive(&f.conn, true));
    EXPECT_EQ(f.list->count(), 3u);
    EXPECT_FALSE(f.list->has_read_ahead());
    EXPECT_FALSE(f.list->more_rows());
    EXPECT_FALSE(f.list->needs_cast());
    EXPECT_EQ(int_at(*f.list, 0), 7);
    EXPECT_EQ(f.list->domain_at(0)->domain(), 5);
    EXPECT_EQ(text_at(*f.list, 1), "abc");
    EXPECT_EQ(f.list->domain_at(1)->domain(), 15);
    EXPECT_TRUE(f.list->value_at(2)->null);
    EXPECT_EQ(f.list->domain_at(2)->domain(), 0);
    a_value out = fresh();
    EXPECT_FALSE(f.list->fetch(3, out));  // index count
    EXPECT_TRUE(f.list->check_count(3));
    EXPECT_FALSE(f.list->check_count(2));
    EXPECT_EQ(err_current_index(), ERR_HOSTVAR_COUNT);
    EXPECT_EQ(f.pres.ends, 1);
}

// Rows 1-3 of a batch: row 2 is read ahead, row 3 read from the client; the
// values of later rows are converted to the types the statement was built
// for (row 2 sends text where row 1 sent an integer).
TEST(HostvarValues, BatchReceivedConvertedAndFetched) {
    Fixture f;
    Builder b;
    f.pres.items = {int_item(0, 1),  text_item(1, "one"), {1, 0, "", PRES_ITEM_NOT_SUPPLIED}, marker(true),
                    text_item(0, " 22 "), text_item(1, "two"), marker(true),
                    int_item(0, 3),  {1, 0, "", PRES_ITEM_NOT_SUPPLIED}, marker(false)};
    // Row 1 marks variable 1 as not supplied after sending it.
    ASSERT_TRUE(f.list->receive(&f.conn, true));
    EXPECT_TRUE(f.list->has_read_ahead());
    EXPECT_TRUE(f.list->more_rows());
    EXPECT_TRUE(f.list->needs_cast());
    EXPECT_EQ(f.list->count(), 2u);
    EXPECT_FALSE(f.list->is_supplied(1));
    EXPECT_TRUE(f.list->is_supplied(0));
    f.list->bind_expressions(&b);
    EXPECT_EQ(int_at(*f.list, 0), 1);

    ASSERT_TRUE(f.list->next_batch_row());  // swaps in row 2 without reading
    EXPECT_EQ(f.pres.rows, 1);
    EXPECT_FALSE(f.list->has_read_ahead());
    EXPECT_TRUE(f.list->is_supplied(1));  // supplied again in row 2
    a_value v = fresh();
    ASSERT_TRUE(f.list->fetch(0, v));  // text " 22 " converted to the int of row 1
    EXPECT_EQ(v.domain, 5);
    EXPECT_EQ(val_get_int64(v), 22);
    val_release(v);
    EXPECT_EQ(text_at(*f.list, 1), "two");  // bound as "any" in row 1: kept as it is

    ASSERT_TRUE(f.list->next_batch_row());  // reads row 3 from the client
    EXPECT_EQ(f.pres.rows, 2);
    EXPECT_EQ(int_at(*f.list, 0), 3);
    EXPECT_FALSE(f.list->is_supplied(1));
    EXPECT_FALSE(f.list->next_batch_row());
    EXPECT_FALSE(err_pending());

    // A value that does not convert to the bound type fails the fetch.
    f.pres.items = {int_item(0, 1), marker(true), text_item(0, "x"), marker(false)};
    f.pres.next = 0;
    ASSERT_TRUE(f.list->reset_and_receive(&f.conn, true));
    EXPECT_FALSE(f.list->more_rows());
    f.list->bind_expressions(&b);
    ASSERT_TRUE(f.list->next_batch_row());
    a_value w = fresh();
    EXPECT_FALSE(f.list->fetch(0, w));
    EXPECT_TRUE(err_pending());
    val_release(w);
}

TEST(HostvarValues, Refusals) {
    {
        // A batch where none is allowed: row 635, the rest drained.
        Fixture f;
        f.pres.items = {int_item(0, 1), marker(true), int_item(0, 2), marker(true), int_item(0, 3), marker(false)};
        EXPECT_FALSE(f.list->receive(&f.conn, false));
        EXPECT_EQ(err_current_index(), ERR_HOSTVAR_COUNT);
        EXPECT_EQ(f.list->count(), 0u);
        EXPECT_EQ(f.pres.next, f.pres.items.size());
        EXPECT_TRUE(f.list->more_rows());
    }
    {
        // The input ends before the row does: row 702, the row cleared.
        Fixture f;
        f.pres.items = {int_item(0, 1), int_item(1, 2)};
        EXPECT_FALSE(f.list->receive(&f.conn, true));
        EXPECT_EQ(err_current_index(), ERR_COMM_ERROR);
        EXPECT_EQ(f.list->count(), 0u);
    }
    {
        // Client data that does not convert, and an unknown variable.
        Fixture f;
        f.pres.items = {{0, 4, "abc", 0}, marker(false)};  // an int of 3 bytes
        EXPECT_FALSE(f.list->receive(&f.conn, true));
        EXPECT_EQ(err_current_index(), 633);
        err_clear();
        f.pres.items = {{0, PRES_CLIENT_TYPE_VARIABLE_NAME, "no_such_variable", 0}, marker(false)};
        f.pres.next = 0;
        EXPECT_FALSE(f.list->reset_and_receive(&f.conn, true));
        EXPECT_EQ(err_current_index(), ERR_HOSTVAR_COUNT);
        // An index far beyond any statement's variables grows nothing.
        err_clear();
        f.pres.items = {int_item(0xFFFFFFF0u, 1), marker(false)};
        f.pres.next = 0;
        EXPECT_FALSE(f.list->reset_and_receive(&f.conn, true));
        EXPECT_EQ(err_current_index(), ERR_HOSTVAR_COUNT);
        EXPECT_EQ(f.list->count(), 0u);
    }
    {
        // Not-supplied marks belong to their row: a mark of the read-ahead
        // row moves down with it, a mark of the first row does not.
        Fixture f;
        f.pres.items = {{0, 0, "", PRES_ITEM_NOT_SUPPLIED}, int_item(1, 5), marker(true),
                        int_item(0, 2), {1, 0, "", PRES_ITEM_NOT_SUPPLIED}, marker(false)};
        ASSERT_TRUE(f.list->receive(&f.conn, true));
        EXPECT_FALSE(f.list->is_supplied(0));
        EXPECT_TRUE(f.list->is_supplied(1));
        ASSERT_TRUE(f.list->next_batch_row());
        EXPECT_TRUE(f.list->is_supplied(0));
        EXPECT_FALSE(f.list->is_supplied(1));
        EXPECT_FALSE(f.list->more_rows());
        EXPECT_FALSE(f.list->next_batch_row());
    }
    {
        // An empty last row after the first: no read-ahead, nothing pending.
        Fixture f;
        f.pres.items = {int_item(0, 5), marker(true), marker(false)};
        ASSERT_TRUE(f.list->receive(&f.conn, true));
        EXPECT_FALSE(f.list->has_read_ahead());
        EXPECT_FALSE(f.list->more_rows());
        EXPECT_FALSE(f.list->next_batch_row());
    }
}

TEST(HostvarValues, InsertModeSettersAndCopies) {
    Fixture f;
    f.conn.hostvar_insert = true;
    f.pres.items = {int_item(0, 1), int_item(0, 2), int_item(1, 3), marker(false)};
    ASSERT_TRUE(f.list->receive(&f.conn, true));
    ASSERT_EQ(f.list->count(), 3u);  // each item opened its slot
    EXPECT_EQ(int_at(*f.list, 0), 2);
    EXPECT_EQ(int_at(*f.list, 1), 3);
    EXPECT_EQ(int_at(*f.list, 2), 1);

    a_value s = fresh();
    ASSERT_TRUE(val_set_cstring(s, f.heap.owner(), "server side", 15));
    f.list->set_value_typed(s, 5);
    val_release(s);
    EXPECT_EQ(f.list->count(), 6u);
    EXPECT_EQ(f.list->domain_at(5)->domain(), 15);
    EXPECT_TRUE(f.list->value_at(4)->null);
    f.list->mark_not_supplied(40);
    EXPECT_TRUE(f.list->is_not_supplied(40));
    EXPECT_FALSE(f.list->is_not_supplied(39));

    RequestHeap other;
    a_hostvar_values *copy = f.list->clone(other.owner());
    EXPECT_EQ(copy->count(), 6u);
    EXPECT_EQ(text_at(*copy, 5), "server side");
    EXPECT_TRUE(copy->is_not_supplied(40));
    EXPECT_FALSE(copy->has_read_ahead());
    copy->destroy();
    heap_free(copy);

    // Retyping converts the value and the expression's type.
    HostvarExpr e;
    e.n = 0;
    a_dfe_domain big;
    dfe_domain_init_with_connection(&big, 7, -1, 0);
    ASSERT_TRUE(f.list->retype(&e, big));
    EXPECT_EQ(f.list->value_at(0)->domain, 7);
    EXPECT_EQ(f.list->domain_at(0)->domain(), 7);
    EXPECT_EQ(e.d.domain(), 7);
    f.list->clear_values();
    EXPECT_TRUE(f.list->is_empty());
    EXPECT_FALSE(f.list->is_not_supplied(40));
}

}  // namespace
