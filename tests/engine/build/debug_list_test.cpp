// The expression debug listing: DBA only, one character-string argument
// (108600, 108601), 44 output columns (108603), and one row per node of the
// prepared plan's build heap.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine/build/dfe_debug_list.h"
#include "engine/build/dfe_dfp.h"
#include "engine/catalog/table_def.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_pred_cmp.h"
#include "engine/search/dfp_object.h"
#include "engine/server/name_intern.h"
#include "engine/store/heap.h"
#include "engine/stats/est_source.h"
#include "engine/request/connection.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "tests/engine/build/build_support.h"
#include "tests/engine/build/column_fixture.h"

namespace {

// Prepares by building the query text's expression in a heap of its own.
struct Preparer final : dfe_DebugListPreparer {
    Build *b;
    bool answer = true;
    std::string seen;
    // Registration is global, and the destructor sets it to null without restoring an earlier
    // preparer. Two of these must not overlap, since the first to go would unregister the other.
    explicit Preparer(Build *build) : b(build) { dfe_set_debug_list_preparer(this); }
    ~Preparer() { dfe_set_debug_list_preparer(nullptr); }
    dfe_BuildHeap *Prepare(Connection *, const char *query) override {
        // The text is noted before the refusal below, so a test can tell a preparer that was asked
        // and gave nothing from one that was never asked.
        seen = query;
        if (!answer) return nullptr;
        Parsed p(query);
        b->builder.BuildExpr(p.node());
        // This is the heap of the Build passed in, so a listing also shows whatever was built
        // there earlier.
        return b->heap;
    }
    // Nothing is released, because the heap belongs to the Build and the tests still read it after
    // the listing.
    void Release(dfe_BuildHeap *) override {}
};

void set_text(dfv_Row &row, unsigned i, const void *anchor, const char *text) {
    a_value v;
    val_init(v);
    // A failed ASSERT leaves only this helper: the column stays unset and the calling test runs
    // on.
    ASSERT_TRUE(val_set_cstr_temp(v, anchor, text, 15));
    row.SetValue(i, v);
    val_release(v);
}

// A NULL column reads as "NULL", and one that is not NULL but yields no text as "?", so the two
// cases stay apart in a failure message.
std::string text_at(dfv_Row &row, unsigned i) {
    if (row.IsNull(i)) return "NULL";
    const char *p = row.ColumnCString(i);
    return p != nullptr ? p : "?";
}

// The conditions are tried in the order Open meets them: permission, the argument's count and
// type, then preparation. Each failed Open is followed by rq.clear(), so that the next check sees
// its own error alone.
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
        // An empty seen proves that permission is checked before the preparer runs, so a plain
        // user's text is never built.
        EXPECT_TRUE(prep.seen.empty());  // nothing was prepared
        rq.clear();
    }
    // This flag is what lets the connection pass the permission check from here on.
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
        // No argument and two arguments give the same error, 108600. A single argument of the
        // wrong type, here the int 5, gives 108601.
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
    // A text that prepares no plan fails the call with an error, also when
    // the preparer raised none, and when nothing prepares statements.
    prep.answer = false;
    {
        dfe_DebugExpressions list;
        EXPECT_EQ(list.Open(0, &one), DFE_DEBUG_LIST_FAILED);
        EXPECT_EQ(prep.seen, "1 + 2");
        // Prepare returned null without raising anything, so the 656 comes from Open itself.
        // Without it the caller would see a failure with no error to report.
        EXPECT_EQ(rq.entry(), 656u);
        rq.clear();
    }
    dfe_set_debug_list_preparer(nullptr);
    dfe_DebugExpressions list;
    EXPECT_EQ(list.Open(0, &one), DFE_DEBUG_LIST_FAILED);
    EXPECT_EQ(rq.entry(), 656u);
    rq.clear();
}

TEST(DebugListing, OneRowOfFortyFourColumnsPerNode) {
    OnRequest rq;
    rq.conn.log_flags |= CONN_LOG_INTERNAL;
    Build b(&rq.conn);
    // Folding would reduce (1 + 2) * 3 to a constant, and the dfe_Add and dfe_Mul rows looked for
    // below depend on those nodes being kept.
    b.heap->noFolding = true;
    Preparer prep(&b);
    dfv_RowValuesSmall arg(1);
    set_text(arg, 0, b.owner.owner(), "(1 + 2) * 3");
    dfe_DebugExpressions list;
    ASSERT_EQ(list.Open(0, &arg), DFE_DEBUG_LIST_ROW) << error_text(rq);
    // One column fewer than the listing needs. The row count at the end also shows that this
    // failed fetch uses up no node: had it moved on, the loop would return one row too few.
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
        // A multiplication has two operands, so columns 17 and 18 are filled and 19 stays NULL.
        if (text_at(row, 4) == "dfe_Mul") {
            EXPECT_EQ(text_at(row, 6), "int");
            EXPECT_FALSE(row.IsNull(17));
            EXPECT_FALSE(row.IsNull(18));
            EXPECT_TRUE(row.IsNull(19));
        }
    }
    EXPECT_FALSE(err_pending()) << error_text(rq);
    // The listing walks the heap's lists 1, 2 and 3, and the sum of their lengths is the number of
    // rows expected. A node left out or listed twice breaks the equality.
    EXPECT_EQ(uint32_t(rows), dfe_heap_list_length(b.heap, 1) + dfe_heap_list_length(b.heap, 2) +
                                  dfe_heap_list_length(b.heap, 3));
    EXPECT_NE(std::find(classes.begin(), classes.end(), "dfe_Mul"), classes.end());
    EXPECT_NE(std::find(classes.begin(), classes.end(), "dfe_Add"), classes.end());
    // The loop has already met the end once. Fetching again must give the end once more, not a
    // failure or a fresh start.
    EXPECT_EQ(list.Fetch(0, &row), DFE_DEBUG_LIST_END);
}

// The optimizer predicate as the optimizer would attach it: its estimate
// and flags as set here, a truth value, and an answer for the fixture's
// quantifier alone.
struct ListedDfp final : dfp_Object {
    // This has to be set before a listing: while it is null, a null quantifier would match it and
    // be answered with 7.
    const qog_Quantifier *known = nullptr;
    void DropOptimizerReferences() override {}
    int DfpKind() const override { return DFP_KIND_COMPARES; }
    int TruthValue() const override { return 1; }
    uint8_t QuantifierAnswer(qog_Quantifier *q) const override { return q == known ? 7 : 0; }
};
// The hook is a plain function and cannot carry an object, so the predicate to hand out is passed
// through this global. It must be set before the hook is used.
ListedDfp *g_listed = nullptr;
dfp_Object *attach_listed(int, dfe_ExprBuilder *, dfe_Base *) { return g_listed; }

// The rows of a listing by class name (the last row of each class).
std::map<std::string, std::vector<std::string>> list_rows(dfe_BuildHeap *heap, const void *anchor,
                                                          std::map<std::string, std::vector<double>> *reals) {
    struct Answer final : dfe_DebugListPreparer {
        dfe_BuildHeap *heap;
        dfe_BuildHeap *Prepare(Connection *, const char *) override { return heap; }
        void Release(dfe_BuildHeap *) override {}
    } answer;
    // The preparer ignores the query text and hands back this ready heap, so the listing shows the
    // nodes the test has already built there.
    answer.heap = heap;
    dfe_set_debug_list_preparer(&answer);
    dfv_RowValuesSmall arg(1);
    set_text(arg, 0, anchor, "the query");
    dfe_DebugExpressions list;
    std::map<std::string, std::vector<std::string>> rows;
    EXPECT_EQ(list.Open(0, &arg), DFE_DEBUG_LIST_ROW);
    dfv_RowValues row(DFE_DEBUG_LIST_COLUMNS);
    while (list.Fetch(0, &row) == DFE_DEBUG_LIST_ROW) {
        std::vector<std::string> texts;
        std::vector<double> numbers;
        for (unsigned i = 0; i < DFE_DEBUG_LIST_COLUMNS; i++) {
            a_value v;
            val_init(v);
            row.PeekValue(i, v);
            // In the numeric form -1.0 stands for NULL, and only a double keeps its fraction. The
            // text form below turns doubles into integers, so an estimate such as 0.25 has to be
            // checked through reals.
            numbers.push_back(v.null ? -1.0 : v.domain == 12 ? val_get_real(v) : double(val_get_int64(v)));
            texts.push_back(v.null ? "NULL" : v.domain == 15 ? text_at(row, i) : std::to_string(val_get_int64(v)));
        }
        (*reals)[texts[4]] = numbers;
        // Column 4, the class name, is the key. The caller's reals map is not emptied first, so
        // listing again replaces the numbers of each class that appears.
        rows[texts[4]] = texts;
    }
    // The preparer is a local object, so it must be unregistered before the function returns.
    dfe_set_debug_list_preparer(nullptr);
    return rows;
}

// Columns i int, n int, s varchar(20) of table t, read through one
// quantifier.
struct NamedColumns final : dfe_BuildManagerSimple {
    TableDef table{nullptr, 100};
    InternedName name{};
    column_fixture::Quant q;
    explicit NamedColumns(dfe_BuildHeap *h) : dfe_BuildManagerSimple(h) {
        name.length = 1;
        name.text[0] = 't';
        table.name = &name;
        a_column_def::make_new(&table, 1, "i", true, nullptr, 5);
        a_column_def::make_new(&table, 2, "n", true, nullptr, 5);
        a_column_def::make_new(&table, 3, "s", true, nullptr, 15)->domain.length = 20;
        table.NumberColumns();
    }
    // Members are destroyed in reverse order, so name goes before table. Clearing the pointer
    // first keeps the table from being left with the address of a name whose lifetime is over.
    ~NamedColumns() { table.name = nullptr; }
    dfe_Base *ResolveColumn(dfe_ExprBuilder *builder, const pa_Node *column) override {
        a_column_def *c = nullptr;
        table.FindColumnByName(static_cast<const pa_ColumnRef *>(column)->name, &c);
        // A null return tells the builder that this manager does not know the column.
        if (c == nullptr) return nullptr;
        return builder->FinishNode(dfe_FieldRead::Create(builder->Heap(), c, &q, nullptr));
    }
};

// One heap holds three predicates, and only the comparison gets an optimizer predicate. The heap
// is listed three times, with just the fields of that optimizer predicate changed in between, so a
// difference between the listings comes from those fields.
TEST(DebugListing, PredicateRowsShowTheirOperandsAndTheirOptimizerPredicate) {
    OnRequest rq;
    rq.conn.log_flags |= CONN_LOG_INTERNAL;
    RequestHeap owner;
    dfe_BuildHeap *heap = dfe_heap_for_statement(owner.owner(), &rq.conn, nullptr);
    NamedColumns columns(heap);
    dfe_ExprBuilder builder(&columns);
    auto build = [&](const char *text, int kind) {
        Parsed p(text, kind);
        dfe_Base *n = builder.BuildExpr(p.node());
        EXPECT_FALSE(err_pending()) << text << ": " << error_text(rq);
        return n;
    };
    // The object is placed in the build heap, so it is never deleted by itself and must not be
    // used once the heap is destroyed.
    ListedDfp &listed = *new (heap, HEAP_TAG_MISC) ListedDfp();
    listed.known = &columns.q;
    // 0x11 is binary 0001 0001. Columns 24 and 32 thus read 1 for bits 0 and 4, and column 23
    // reads 0 for the clear bit 1.
    listed.flagByte = 0x11;  // bits 0 and 4
    listed.estimate = {0.25, EST_SOURCE_STATISTICS};
    g_listed = &listed;
    dfe_dfpHooks.create = attach_listed;
    // The constant is written first on purpose: the builder swaps the sides, and the left-hand
    // columns 33 and 40 must describe i, not 5.
    dfe_Base *eq = build("5 = i", kSearchCondition);
    ASSERT_EQ(eq->GetKind(), DFE_KIND_PredCmp);
    ASSERT_EQ(dfe_make_dfp(&builder, eq), &listed) << error_text(rq);
    // The hook is taken out before the other predicates are built, so that BETWEEN and IS NULL
    // stay without an optimizer predicate.
    dfe_dfpHooks.create = nullptr;
    auto *cmp = static_cast<dfe_PredCmp *>(eq);
    dfe_Base *btw = builder.BuildBetween(build("n", kExpression), build("1", kExpression), build("9", kExpression),
                                         false, false);
    ASSERT_EQ(btw->GetKind(), DFE_KIND_PredBetween);
    ASSERT_EQ(build("s IS NULL", kSearchCondition)->GetKind(), DFE_KIND_PredIsNull);

    std::map<std::string, std::vector<double>> reals;
    auto rows = list_rows(heap, owner.owner(), &reals);
    ASSERT_FALSE(err_pending()) << error_text(rq);
    ASSERT_EQ(rows.count("dfe_PredCmp"), 1u);
    const std::vector<std::string> &c = rows["dfe_PredCmp"];
    EXPECT_EQ(c[3], "CMP");
    EXPECT_EQ(reals["dfe_PredCmp"][21], 0.25);
    EXPECT_EQ(c[22], "Statistics");
    EXPECT_EQ(c[23], "0");  // flag bit 1
    EXPECT_EQ(c[24], "1");  // flag bit 0
    EXPECT_EQ(c[31], "1");  // no second link
    EXPECT_EQ(c[32], "1");  // flag bit 4
    EXPECT_EQ(c[35], "1");  // its truth value
    EXPECT_EQ(c[33], "7");  // the column's quantifier (the column went left)
    EXPECT_EQ(c[34], "0");  // a constant reads none
    EXPECT_EQ(c[36], std::to_string(cmp->leftOperand->nodeNumber));
    EXPECT_EQ(c[37], std::to_string(cmp->rightOperand->nodeNumber));
    EXPECT_EQ(c[38], "NULL");  // the constant is no column: no left cross cast
    EXPECT_EQ(c[39], cmp->rightCrossCast != nullptr ? std::to_string(cmp->rightCrossCast->nodeNumber) : "NULL");
    EXPECT_EQ(c[40], ".i");  // the quantifier has no correlation name
    EXPECT_EQ(c[41], "5");
    // A column read names its table and column.
    EXPECT_EQ(rows["dfe_FieldRead"][2], "t.i");
    // Predicates without an optimizer predicate: none in its columns, 0 for
    // the quantifier's answer.
    for (const char *name : {"dfe_PredBetween", "dfe_PredIsNull"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(rows.count(name), 1u);
        const std::vector<std::string> &r = rows[name];
        for (unsigned i : {21u, 22u, 23u, 24u, 31u, 32u, 35u}) EXPECT_EQ(r[i], "NULL") << i;
        EXPECT_EQ(r[33], "0");
        EXPECT_EQ(r[25], "0");
    }
    EXPECT_EQ(rows["dfe_PredBetween"][40], ".n");
    EXPECT_EQ(rows["dfe_PredIsNull"][40], "NULL");
    // A selectivity taken as 1.0, and an alternative estimate read in place
    // of the predicate's own.
    const dfp_Estimate user{0.5, EST_SOURCE_USER};
    // The predicate keeps its own estimate of 0.25, but while alternative is set the listing shows
    // 0.5 from there.
    listed.alternative = &user;
    list_rows(heap, owner.owner(), &reals);
    EXPECT_EQ(reals["dfe_PredCmp"][21], 0.5);
    // 0x04 sets bit 2 and clears bit 0. Column 21 then shows 1.0 although the alternative still
    // says 0.5, while the source in column 22 is still read from the alternative, and column 24
    // drops to 0.
    listed.flagByte = 0x04;
    listed.secondLink = &user;
    rows = list_rows(heap, owner.owner(), &reals);
    EXPECT_EQ(reals["dfe_PredCmp"][21], 1.0);
    EXPECT_EQ(rows["dfe_PredCmp"][22], "User");
    EXPECT_EQ(rows["dfe_PredCmp"][31], "0");
    EXPECT_EQ(rows["dfe_PredCmp"][24], "0");
    // Both pointers lead to a local estimate, so they are cleared before the heap that holds the
    // predicate is destroyed.
    listed.alternative = nullptr;
    listed.secondLink = nullptr;
    dfe_heap_destroy(heap);
}

}  // namespace
