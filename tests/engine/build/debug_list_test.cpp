// The expression debug listing: DBA only, one character-string argument
// (108600, 108601), 44 output columns (108603), and one row per node of the
// prepared plan's build heap.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/build/dfe_debug_list.h"
#include "engine/expr/dfe_base.h"
#include "engine/request/connection.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "tests/engine/build/build_support.h"

namespace {

// Prepares by building the query text's expression in a heap of its own.
struct Preparer final : dfe_DebugListPreparer {
    Build *b;
    bool answer = true;
    std::string seen;
    explicit Preparer(Build *build) : b(build) { dfe_set_debug_list_preparer(this); }
    ~Preparer() { dfe_set_debug_list_preparer(nullptr); }
    dfe_BuildHeap *Prepare(Connection *, const char *query) override {
        seen = query;
        if (!answer) return nullptr;
        Parsed p(query);
        b->builder.BuildExpr(p.node());
        return b->heap;
    }
    void Release(dfe_BuildHeap *) override {}
};

void set_text(dfv_Row &row, unsigned i, const void *anchor, const char *text) {
    a_value v;
    val_init(v);
    ASSERT_TRUE(val_set_cstr_temp(v, anchor, text, 15));
    row.SetValue(i, v);
    val_release(v);
}

std::string text_at(dfv_Row &row, unsigned i) {
    if (row.IsNull(i)) return "NULL";
    const char *p = row.ColumnCString(i);
    return p != nullptr ? p : "?";
}

TEST(DebugListing, OnlyADbaWithOneStringArgument) {
    OnRequest rq;
    Build b(&rq.conn);
    Preparer prep(&b);
    dfv_RowValuesSmall one(1);
    set_text(one, 0, b.owner.owner(), "1 + 2");
    {
        dfe_DebugExpressions list;  // a plain user
        EXPECT_EQ(list.Open(0, &one), DFE_DEBUG_LIST_FAILED);
        EXPECT_EQ(rq.entry(), uint32_t(ERR_PERMISSION));
        EXPECT_TRUE(prep.seen.empty());  // nothing was prepared
        rq.clear();
    }
    rq.conn.log_flags |= CONN_LOG_INTERNAL;
    dfv_RowValuesSmall none(0), two(2), number(1);
    set_text(two, 0, b.owner.owner(), "1");
    set_text(two, 1, b.owner.owner(), "2");
    a_value n;
    val_init(n);
    val_set_data(n, 5, 0, 5, false);
    number.SetValue(0, n);
    const struct {
        const dfv_Row *args;
        const char *number;
    } cases[] = {{&none, "108600"}, {&two, "108600"}, {&number, "108601"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.number);
        dfe_DebugExpressions list;
        EXPECT_EQ(list.Open(0, c.args), DFE_DEBUG_LIST_FAILED);
        EXPECT_TRUE(err_pending());
        EXPECT_NE(error_text(rq).find(c.number), std::string::npos) << error_text(rq);
        rq.clear();
    }
    // A text that prepares no plan fails the call.
    prep.answer = false;
    dfe_DebugExpressions list;
    EXPECT_EQ(list.Open(0, &one), DFE_DEBUG_LIST_FAILED);
    EXPECT_EQ(prep.seen, "1 + 2");
}

TEST(DebugListing, OneRowOfFortyFourColumnsPerNode) {
    OnRequest rq;
    rq.conn.log_flags |= CONN_LOG_INTERNAL;
    Build b(&rq.conn);
    b.heap->noFolding = true;
    Preparer prep(&b);
    dfv_RowValuesSmall arg(1);
    set_text(arg, 0, b.owner.owner(), "(1 + 2) * 3");
    dfe_DebugExpressions list;
    ASSERT_EQ(list.Open(0, &arg), DFE_DEBUG_LIST_ROW) << error_text(rq);
    dfv_RowValues narrow(43);
    EXPECT_EQ(list.Fetch(0, &narrow), DFE_DEBUG_LIST_FAILED);
    EXPECT_NE(error_text(rq).find("108603"), std::string::npos) << error_text(rq);
    rq.clear();
    dfv_RowValues row(DFE_DEBUG_LIST_COLUMNS);
    std::vector<std::string> classes;
    int rows = 0;
    while (list.Fetch(0, &row) == DFE_DEBUG_LIST_ROW) {
        rows++;
        classes.push_back(text_at(row, 4));
        EXPECT_FALSE(row.IsNull(0));
        EXPECT_NE(text_at(row, 1), "NULL");
        EXPECT_EQ(row.Int32At(11), 65535u);  // no range pair
        EXPECT_EQ(row.Int32At(12), 65535u);
        EXPECT_EQ(text_at(row, 8), "DFCAT_COMPARES");
        EXPECT_TRUE(row.IsNull(2));  // no column
        for (unsigned i = 21; i <= 24; i++) EXPECT_TRUE(row.IsNull(i)) << i;  // no optimizer predicate
        EXPECT_TRUE(row.IsNull(43));
        if (text_at(row, 4) == "dfe_Mul") {
            EXPECT_EQ(text_at(row, 6), "int");
            EXPECT_FALSE(row.IsNull(17));
            EXPECT_FALSE(row.IsNull(18));
            EXPECT_TRUE(row.IsNull(19));
        }
    }
    EXPECT_FALSE(err_pending()) << error_text(rq);
    EXPECT_EQ(uint32_t(rows), dfe_heap_list_length(b.heap, 1) + dfe_heap_list_length(b.heap, 2) +
                                  dfe_heap_list_length(b.heap, 3));
    EXPECT_NE(std::find(classes.begin(), classes.end(), "dfe_Mul"), classes.end());
    EXPECT_NE(std::find(classes.begin(), classes.end(), "dfe_Add"), classes.end());
    EXPECT_EQ(list.Fetch(0, &row), DFE_DEBUG_LIST_END);
}

}  // namespace
