// The aggregate and OLAP functions written in SQL and built through the
// registry's descriptors and factories: the result types, operations and
// flags of every kind as a table (SUM's precision rule among them), the
// DISTINCT and window rules with their errors (634, 656), and the values
// of the built trees over random groups with NULLs: COUNT, SUM and AVG
// against SQLite, the variances, deviations, covariances, correlation and
// regressions against python3's statistics module. A tree's value is
// found by walking it over the group: each COUNT and SUM accumulates its
// argument's values row by row as its operation says, and the arithmetic
// above them (the rewrite's) is computed on those results.
#include <gtest/gtest.h>
#include <math.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/option_snapshot.h"
#include "engine/builtins/builtin_registry.h"
#include "engine/catalog/column_def.h"
#include "engine/expr/dfe_aggregate.h"
#include "engine/expr/dfe_arith.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_cond.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_pred_cmp.h"
#include "engine/parser/query_records.h"
#include "engine/search/qog_quantifier.h"
#include "engine/values/decimal.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "tests/engine/build/build_support.h"
#include "tests/engine/aggregate_builtins/statistics_oracle.h"
#include "tests/support/python_oracle.h"

namespace {

// Stands in for the table that the columns belong to. ResolveColumn passes the address of one
// shared instance to the field reads it creates, so nothing here needs a real query block behind
// it.
struct Quant final : qog_Quantifier {
    int QuantifierKind() const override { return 1; }
    qog_DTB *OwningBlock() const override { return nullptr; }
};

// The columns the SQL texts name: code, length or precision/scale, NULLs.
struct ColumnSpec {
    const char *name;
    uint32_t code;
    int length;
    int precision, scale;
    bool nulls;
};
// A column's position in this array is also its index in Row::col. random_groups and the value
// tests write those positions as plain numbers: 0 for i, 1 for j and 10 for d. A new column
// therefore belongs at the end, since inserting one before d would make those tests fill and read
// the wrong column.
const ColumnSpec kColumns[] = {
    {"i", 5, 0, 0, 0, true},        {"j", 5, 0, 0, 0, true},         {"nn", 5, 0, 0, 0, false},
    {"s", 3, 0, 0, 0, true},        {"ti", 2, 0, 0, 0, true},        {"us", 4, 0, 0, 0, true},
    {"ui", 6, 0, 0, 0, true},       {"b", 7, 0, 0, 0, true},         {"ub", 8, 0, 0, 0, true},
    {"f", 11, 0, 0, 0, true},       {"d", 12, 0, 0, 0, true},        {"n25_10", 9, 0, 25, 10, true},
    {"n25_8", 9, 0, 25, 8, true},   {"n30_6", 9, 0, 30, 6, true},    {"n10_2", 9, 0, 10, 2, true},
    {"v", 15, 10, 0, 0, true},      {"nv", 19, 12, 0, 0, true},      {"dt", 26, 0, 0, 0, true},
    {"ts", 27, 0, 0, 0, true},      {"vb", 31, 40, 0, 0, true},      {"bt", 1, 0, 0, 0, true},
};

// Owns the column definitions. Two maps lead to them: columns finds one by its SQL name when a
// tree is built, and index gives its place in a Row when the tree is evaluated. Copying is
// disabled because two copies would delete the same definitions, and because field reads keep the
// address of q.
struct Table {
    std::map<std::string, a_column_def *> columns;
    std::map<const a_column_def *, int> index;
    Quant q;
    Table() {
        uint32_t id = 1;
        for (const ColumnSpec &c : kColumns) {
            auto *col = new a_column_def(nullptr);
            // Ids start at 1 while row positions start at 0, hence the id - 1 below. For d, the
            // eleventh entry, this gives column id 11, object id 111 and index 10.
            col->column_id_ = id;
            col->object_id = 100 + id;
            col->domain.code = c.code;
            col->domain.length = uint16_t(c.length);
            col->domain.precision = uint8_t(c.precision);
            col->domain.scale = uint8_t(c.scale);
            // Only nn stays without this flag. That difference lets count(nn) become a plain row
            // count with no child, while count(i) keeps its argument.
            if (c.nulls) col->flags_a |= COL_A_NULLS;
            index[col] = int(id - 1);
            columns[c.name] = col;
            id++;
        }
    }
    ~Table() {
        // Deleting through one map is enough: index holds the same pointers as its keys and owns
        // nothing.
        for (auto &c : columns) delete c.second;
    }
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;
};

// A statement being built: nothing but its build state.
struct BuiltStatement final : dfe_Statement {
    bool VariablesVary() const override { return false; }
    uint32_t StoredOptionCount() const override { return 0; }
    void StoredOption(uint32_t, uint32_t *, uint32_t *) const override {}
    a_hostvar_values *SuppliedHostvars() const override { return nullptr; }
    bool BuiltWithoutValues() const override { return false; }
};

// The builder's view of the outside world in these tests. It turns column names into field reads
// on the test table, and it records the windows that aggregates hand over, so a test can check
// after the build what was passed and in which state. The table and the statement are borrowed and
// must outlive the builds that use them.
struct ColumnManager final : dfe_BuildManagerSimple {
    Table *table;
    int windows = 0;  // windows handed over
    const dfe_Statement *statement = nullptr;  // none: outside a statement
    std::vector<uint8_t> flags_seen;  // the statement's build state at each window
    ColumnManager(dfe_BuildHeap *h, Table *t) : dfe_BuildManagerSimple(h), table(t) {}
    const dfe_Statement *GetStatement() override { return statement; }
    dfe_Base *ResolveColumn(dfe_ExprBuilder *builder, const pa_Node *column) override {
        // A name missing from kColumns gives a null node instead of a new definition, so an SQL
        // text in these tests can only use the columns listed there.
        auto it = table->columns.find(static_cast<const pa_ColumnRef *>(column)->name);
        if (it == table->columns.end()) return nullptr;
        return builder->FinishNode(dfe_FieldRead::Create(builder->Heap(), it->second, &table->q, nullptr));
    }
    const pa_Call *last_call = nullptr;  // the call the last window came with
    int AttachWindow(const pa_Node *call, a_dfe_row *) override {
        windows++;
        last_call = static_cast<const pa_Call *>(call);
        // The flags are copied at this moment because they change during a build: AVG sets its
        // mark and takes it back before build returns, so reading the statement afterwards would
        // no longer show it.
        if (statement != nullptr) flags_seen.push_back(statement->contextFlags);
        return 0;
    }
};

// One complete build environment per test. The order of the members matters, because C++
// initializes them in this order: the heap needs owner and rq, the manager needs the heap and the
// table, and the builder needs the manager.
struct AggBuild {
    OnRequest rq;
    Table table;
    RequestHeap owner;
    dfe_BuildHeap *heap;
    ColumnManager manager;
    dfe_ExprBuilder builder;
    std::vector<Parsed *> parses;  // built nodes may point into their parse
    AggBuild() : heap(dfe_heap_for_statement(owner.owner(), &rq.conn, nullptr)), manager(heap, &table), builder(&manager) {
        blt_registry_start();
        // The options are fixed before anything is built because expected types depend on them.
        // With precision 30 and scale 6, the sum of a numeric(25,10) would need 33 digits; three
        // are cut from the scale, giving numeric(30,7). For numeric(25,8) the same cut would leave
        // scale 5, so the result stays at the minimum of 6.
        a_option_snapshot *o = const_cast<a_option_snapshot *>(dfe_heap_options(heap));
        o->values[OPTSNAP_PRECISION] = 30;
        o->values[OPTSNAP_SCALE] = 6;
    }
    ~AggBuild() {
        // The heap goes before the parses because its nodes may still point into them. The table,
        // a member, is destroyed only after this body has run, so the column definitions outlive
        // the nodes as well.
        dfe_heap_destroy(heap);
        for (Parsed *p : parses) delete p;
    }
    AggBuild(const AggBuild &) = delete;
    AggBuild &operator=(const AggBuild &) = delete;
    // The built node, or none with *entry the error raised (cleared).
    dfe_Base *build(const std::string &sql, int *entry = nullptr) {
        // The parse is stored before its result is checked, so a failed one is released by the
        // destructor too. The newest entry is also how the ranking test gets back to the tree as
        // it was written.
        parses.push_back(new Parsed(sql));
        // A text that does not parse returns null and leaves *entry untouched. A caller that
        // starts entry at 0 and expects an error number therefore still fails, instead of
        // mistaking a syntax error for the expected one.
        if (!parses.back()->run.ok()) return nullptr;
        dfe_Base *n = builder.BuildExpr(parses.back()->node());
        // The error number has to be read here, before rq.clear() below drops it.
        const int e = err_pending() ? int(rq.entry()) : 0;
        if (entry != nullptr) *entry = e;
        if (e != 0) {
            // A caller that passes no entry pointer expects success, so an error is reported as a
            // test failure with its text. With a pointer the error is the caller's to judge. In
            // both cases it is cleared, so that the next build on this fixture does not find it
            // still pending.
            if (entry == nullptr) ADD_FAILURE() << sql << ": " << error_text(rq);
            rq.clear();
            return nullptr;
        }
        return n;
    }
};

// ---- result types, operations and flags ----

TEST(AggregateFactories, ResultTypesOperationsAndFlagsAsATable) {
    AggBuild b;
    const struct {
        const char *sql;
        int kind;         // node kind of the root
        int domain;       // result domain code
        // For domain 9 these are precision and scale; for other domains p is compared with the
        // length, as in min(v) with 15 and 10. avg(i) has domain 9 but p is -1, so only its domain
        // is checked.
        int p, s;         // numeric precision/scale, or -1; a string's length in p
        int nullable;     // -1 not checked
        // The rewrites whose root is a division, a subtraction, a condition or a function call use
        // 0 here, since the aggregate operations sit deeper in their trees.
        uint32_t opcode;  // 0 not checked
        int children;     // -1 not checked
        bool distinct;
    } cases[] = {
        // COUNT: rows unless the argument may be NULL or DISTINCT; the
        // operation by the argument's representation; never NULL.
        {"count(*)", DFE_KIND_Count, 5, -1, -1, 0, 104, 0, false},
        {"count(nn)", DFE_KIND_Count, 5, -1, -1, 0, 104, 0, false},
        {"count(DISTINCT nn)", DFE_KIND_Count, 5, -1, -1, 0, 105, 1, true},
        {"count(i)", DFE_KIND_Count, 5, -1, -1, 0, 105, 1, false},
        {"count(d)", DFE_KIND_Count, 5, -1, -1, 0, 105, 1, false},
        {"count(v)", DFE_KIND_Count, 5, -1, -1, 0, 106, 1, false},
        {"count(n25_10)", DFE_KIND_Count, 5, -1, -1, 0, 107, 1, false},
        // SUM: int, double or numeric with 8 more digits within
        // precision 30 and scale 6.
        {"sum(bt)", DFE_KIND_Sum, 5, -1, -1, 1, 126, 1, false},
        {"sum(ti)", DFE_KIND_Sum, 5, -1, -1, 1, 126, 1, false},
        {"sum(s)", DFE_KIND_Sum, 5, -1, -1, 1, 126, 1, false},
        {"sum(us)", DFE_KIND_Sum, 5, -1, -1, 1, 126, 1, false},
        {"sum(i)", DFE_KIND_Sum, 5, -1, -1, 1, 126, 1, false},
        {"sum(DISTINCT i)", DFE_KIND_Sum, 5, -1, -1, 1, 126, 1, true},
        {"sum(f)", DFE_KIND_Sum, 12, -1, -1, 1, 127, 1, false},
        {"sum(d)", DFE_KIND_Sum, 12, -1, -1, 1, 127, 1, false},
        {"sum(ui)", DFE_KIND_Sum, 9, 18, 0, 1, 128, 1, false},
        {"sum(b)", DFE_KIND_Sum, 9, 28, 0, 1, 128, 1, false},
        {"sum(ub)", DFE_KIND_Sum, 9, 28, 0, 1, 128, 1, false},
        {"sum(n10_2)", DFE_KIND_Sum, 9, 18, 2, 1, 128, 1, false},
        {"sum(n25_10)", DFE_KIND_Sum, 9, 30, 7, 1, 128, 1, false},
        {"sum(n25_8)", DFE_KIND_Sum, 9, 30, 6, 1, 128, 1, false},
        {"sum(n30_6)", DFE_KIND_Sum, 9, 30, 6, 1, 128, 1, false},
        // MIN and MAX: exactly the argument's domain; DISTINCT dropped.
        {"min(v)", DFE_KIND_MinMax, 15, 10, -1, 1, 153, 1, false},
        {"max(nv)", DFE_KIND_MinMax, 19, 12, -1, 1, 153, 1, false},
        {"min(i)", DFE_KIND_MinMax, 5, -1, -1, 1, 132, 1, false},
        {"max(i)", DFE_KIND_MinMax, 5, -1, -1, 1, 141, 1, false},
        {"min(DISTINCT i)", DFE_KIND_MinMax, 5, -1, -1, 1, 132, 1, false},
        {"max(ui)", DFE_KIND_MinMax, 6, -1, -1, 1, 142, 1, false},
        {"min(b)", DFE_KIND_MinMax, 7, -1, -1, 1, 135, 1, false},
        {"max(ub)", DFE_KIND_MinMax, 8, -1, -1, 1, 145, 1, false},
        {"min(f)", DFE_KIND_MinMax, 11, -1, -1, 1, 137, 1, false},
        {"max(d)", DFE_KIND_MinMax, 12, -1, -1, 1, 147, 1, false},
        {"min(dt)", DFE_KIND_MinMax, 26, -1, -1, 1, 134, 1, false},
        {"max(ts)", DFE_KIND_MinMax, 27, -1, -1, 1, 151, 1, false},
        {"max(n25_10)", DFE_KIND_MinMax, 9, 25, 10, 1, 152, 1, false},
        {"min(s)", DFE_KIND_MinMax, 3, -1, -1, 1, 132, 1, false},
        // first_value and last_value: the argument's domain and operation.
        {"first_value(v) OVER (ORDER BY j)", DFE_KIND_FirstLast, 15, 10, -1, 1, 114, 1, false},
        {"last_value(n25_8) OVER (ORDER BY j)", DFE_KIND_FirstLast, 9, 25, 8, 1, 119, 1, false},
        {"last_value(b) OVER (ORDER BY j)", DFE_KIND_FirstLast, 7, -1, -1, 1, 117, 1, false},
        {"first_value(i) OVER (ORDER BY j)", DFE_KIND_FirstLast, 5, -1, -1, 1, 112, 1, false},
        // LIST: long strings of the argument's kind, never NULL, a
        // delimiter always.
        {"list(v)", DFE_KIND_Aggregate, 16, -1, -1, 0, 124, 2, false},
        {"list(v, ';')", DFE_KIND_Aggregate, 16, -1, -1, 0, 124, 2, false},
        {"list(nv, v)", DFE_KIND_Aggregate, 20, -1, -1, 0, 124, 2, false},
        {"list(DISTINCT v)", DFE_KIND_Aggregate, 16, -1, -1, 0, 124, 2, true},
        // The bit aggregates and set_bits: long varbit.
        {"bit_and(vb)", DFE_KIND_Aggregate, 32, -1, -1, 1, 154, 1, false},
        {"bit_or(vb)", DFE_KIND_Aggregate, 32, -1, -1, 1, 155, 1, false},
        {"bit_xor(vb)", DFE_KIND_Aggregate, 32, -1, -1, 1, 156, 1, false},
        {"set_bits(ui)", DFE_KIND_Aggregate, 32, -1, -1, 1, 157, 1, false},
        // Ranking functions over an inline window.
        {"row_number() OVER (ORDER BY i)", DFE_KIND_Aggregate, 5, -1, -1, -1, 99, 0, false},
        {"rank() OVER (ORDER BY i)", DFE_KIND_Aggregate, 5, -1, -1, -1, 100, 0, false},
        {"dense_rank() OVER (ORDER BY i)", DFE_KIND_Aggregate, 5, -1, -1, -1, 101, 0, false},
        {"percent_rank() OVER (ORDER BY i)", DFE_KIND_Aggregate, 12, -1, -1, -1, 102, 0, false},
        {"cume_dist() OVER (ORDER BY i)", DFE_KIND_Aggregate, 12, -1, -1, -1, 103, 0, false},
        // The rewrites: AVG a division, the statistics doubles, regr_count
        // a COUNT.
        {"avg(d)", DFE_KIND_Div, 12, -1, -1, 1, 0, 2, false},
        {"avg(i)", DFE_KIND_Div, 9, -1, -1, 1, 0, 2, false},
        {"avg(n10_2)", DFE_KIND_Div, 9, -1, -1, 1, 0, 2, false},
        {"var_pop(i)", DFE_KIND_Div, 12, -1, -1, 1, 0, 2, false},
        {"var_samp(d)", DFE_KIND_Div, 12, -1, -1, 1, 0, 2, false},
        {"variance(n10_2)", DFE_KIND_Div, 12, -1, -1, 1, 0, 2, false},
        {"stddev(d)", DFE_KIND_BuiltinFunction, 12, -1, -1, 1, 0, 1, false},
        {"stddev_pop(i)", DFE_KIND_BuiltinFunction, 12, -1, -1, 1, 0, 1, false},
        {"regr_count(d, i)", DFE_KIND_Count, 5, -1, -1, 0, 105, 1, false},
        {"regr_avgx(d, i)", DFE_KIND_Div, 12, -1, -1, 1, 0, 2, false},
        {"covar_pop(d, j)", DFE_KIND_Div, 12, -1, -1, 1, 0, 2, false},
        {"corr(d, j)", DFE_KIND_If, 12, -1, -1, 1, 0, -1, false},
        {"regr_slope(d, j)", DFE_KIND_If, 12, -1, -1, 1, 0, -1, false},
        {"regr_sxx(d, j)", DFE_KIND_Sub, 12, -1, -1, 1, 0, 2, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        // No entry pointer is passed, so an error raised by a case is reported with its SQL text.
        // The nodes of all cases stay on the one heap until the fixture goes.
        dfe_Base *n = b.build(c.sql);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->GetKind(), c.kind) << n->ClassName();
        EXPECT_EQ(n->domain.domain(), c.domain);
        if (c.domain == 9 && c.p >= 0) {
            EXPECT_EQ(n->domain.precision(), c.p);
            EXPECT_EQ(n->domain.scale(), c.s);
        } else if (c.p >= 0) {
            EXPECT_EQ(n->domain.length, c.p);
        }
        if (c.nullable >= 0) {
            EXPECT_EQ(n->IsNullable(), c.nullable == 1);
        }
        if (c.opcode != 0) {
            EXPECT_EQ(n->opcode, c.opcode);
        }
        if (c.children >= 0) {
            EXPECT_EQ(int(n->ChildCount()), c.children);
        }
        // IsA also accepts the more specific kinds, such as Count and Sum, whose GetKind differs
        // from DFE_KIND_Aggregate. Roots like the division of AVG skip this check; their DISTINCT
        // handling is tested by walking the tree in DistinctAndWindowRules.
        if (n->IsA(DFE_KIND_Aggregate)) {
            EXPECT_EQ((static_cast<dfe_Aggregate *>(n)->aggFlags & DFE_AGG_DISTINCT) != 0, c.distinct);
        }
    }
}

TEST(AggregateFactories, StartValuesVariantsAndDelimiters) {
    AggBuild b;
    auto *count = static_cast<dfe_Count *>(b.build("count(i)"));
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->initKind, DFE_AGG_INIT_ZERO);
    EXPECT_EQ(count->variant, 1);
    auto *rank = static_cast<dfe_Aggregate *>(b.build("rank() OVER (ORDER BY i)"));
    ASSERT_NE(rank, nullptr);
    EXPECT_EQ(rank->initKind, DFE_AGG_INIT_ZERO);
    auto *sum = static_cast<dfe_Sum *>(b.build("sum(i)"));
    EXPECT_EQ(sum->initKind, DFE_AGG_INIT_NULL);
    // first_value keeps IGNORE NULLS (the skipping operation).
    auto *first = static_cast<dfe_FirstLast *>(b.build("first_value(v IGNORE NULLS) OVER (ORDER BY j)"));
    ASSERT_NE(first, nullptr);
    // variant is tested through a mask here because the skip flag may stand beside other bits.
    EXPECT_EQ(first->variant & DFE_AGG_SKIP_NULLS, DFE_AGG_SKIP_NULLS);
    // first_value on a string has operation 114 with or without IGNORE NULLS, as the table above
    // shows for the plain form, so only the variant tells them apart. last_value changes its
    // operation too: 120 when skipping NULLs and 118 when not.
    EXPECT_EQ(first->GetOpcode(), 114u);
    auto *last = static_cast<dfe_FirstLast *>(b.build("last_value(v IGNORE NULLS) OVER (ORDER BY j)"));
    EXPECT_EQ(last->GetOpcode(), 120u);
    auto *plain = static_cast<dfe_FirstLast *>(b.build("last_value(v) OVER (ORDER BY j)"));
    EXPECT_EQ(plain->variant & DFE_AGG_SKIP_NULLS, 0);
    EXPECT_EQ(plain->GetOpcode(), 118u);
    // LIST: "," when no delimiter is written; a delimiter that may be NULL
    // becomes the empty string where it is NULL; a constant one stays.
    auto *list = static_cast<dfe_Aggregate *>(b.build("list(v)"));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->variant, 2);
    EXPECT_EQ(list->initKind, DFE_AGG_INIT_EMPTY_STRING);
    // Child 0 of a LIST is the value and child 1 the delimiter, which is present even when the SQL
    // text names none.
    dfe_Base *comma = list->Child(1);
    ASSERT_TRUE(comma->IsConstant());
    a_value v;
    val_init(v);
    ASSERT_TRUE(comma->GetConstantValue(v));
    EXPECT_EQ(v.domain, 15);
    EXPECT_EQ(val_string_length(v), 1u);
    // Reading the constant filled v, so it is released once its domain and length have been
    // checked.
    val_release(v);
    EXPECT_EQ(comma->domain.domain(), 15);
    EXPECT_EQ(comma->domain.length, 1);
    auto *by_column = static_cast<dfe_Aggregate *>(b.build("list(v, v)"));
    ASSERT_NE(by_column, nullptr);
    dfe_Base *delimiter = by_column->Child(1);
    // The condition tests the delimiter for NULL; child 1 is the constant used when it is NULL,
    // and child 2 the other branch. TreeValue::eval picks the children of a condition in the same
    // way.
    ASSERT_EQ(delimiter->GetKind(), DFE_KIND_If);
    EXPECT_EQ(delimiter->Child(0)->GetKind(), DFE_KIND_PredIsNull);
    EXPECT_TRUE(delimiter->Child(1)->IsConstant());
    auto *national = static_cast<dfe_Aggregate *>(b.build("list(nv, nv)"));
    ASSERT_NE(national, nullptr);
    // The replacement string follows the kind of the delimiter: for an nv delimiter it has domain
    // 19, not 15, so both branches of the condition agree.
    EXPECT_EQ(national->Child(1)->Child(1)->domain.domain(), 19);
    auto *fixed = static_cast<dfe_Aggregate *>(b.build("list(v, ' | ')"));
    EXPECT_TRUE(fixed->Child(1)->IsConstant());
}

// ---- DISTINCT and windows ----

// The ranking functions rank the whole partition: the window handed to the
// manager has the default frame, whatever frame was written, and the same
// partition and order; other functions keep theirs. The parse tree is left
// as written.
TEST(AggregateFactories, RankingFunctionsHandOnTheirWindowWithTheDefaultFrame) {
    AggBuild b;
    const char *frame = " OVER (PARTITION BY j ORDER BY i ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)";
    const struct {
        const char *call;
        bool reset;
    } cases[] = {
        {"rank()", true},        {"dense_rank()", true}, {"percent_rank()", true}, {"cume_dist()", true},
        {"row_number()", true},  {"sum(i)", false},      {"count(*)", false},      {"first_value(i)", false},
        {"max(d)", false},
    };
    for (const auto &c : cases) {
        const std::string sql = std::string(c.call) + frame;
        // Cleared before each build; otherwise a case that handed over no window would be checked
        // against the call left by the previous case.
        b.manager.last_call = nullptr;
        ASSERT_NE(b.build(sql), nullptr) << sql;
        const pa_Call *seen = b.manager.last_call;
        ASSERT_NE(seen, nullptr) << sql;
        // build has just added this parse, so its last entry is the tree for the current text.
        // Comparing it with the call the manager saw shows whether the frame was dropped from a
        // separate window or from the parse itself.
        const auto *written = static_cast<const pa_Call *>(b.parses.back()->node());
        ASSERT_NE(written->window, nullptr);
        ASSERT_NE(written->window->frame, nullptr) << sql << ": the parse keeps its frame";
        ASSERT_NE(seen->window, nullptr) << sql;
        // Both directions are checked: a ranking function must arrive without a frame, and one
        // like sum(i) must arrive with the frame it was written with.
        EXPECT_EQ(seen->window->frame == nullptr, c.reset) << sql;
        EXPECT_EQ(seen->window->partition_by, written->window->partition_by) << sql;
        EXPECT_EQ(seen->window->order_by, written->window->order_by) << sql;
        // The argument list must be the very same one, not an equal copy, since the pointers are
        // compared.
        EXPECT_EQ(seen->args, written->args) << sql;
        EXPECT_EQ(seen->function_id, written->function_id) << sql;
    }
}

TEST(AggregateFactories, DistinctAndWindowRules) {
    AggBuild b;
    // Windows the functions take no OVER clause for: 656.
    for (const char *sql : {"bit_and(vb) OVER (ORDER BY i)", "bit_or(vb) OVER (PARTITION BY j)",
                            "bit_xor(vb) OVER (ORDER BY i)", "set_bits(ui) OVER (ORDER BY i)",
                            "list(v) OVER (ORDER BY i)", "ntile(4) OVER (ORDER BY i)"}) {
        // Starts at 0 for each text, so a build that raises nothing, or does not even parse,
        // cannot pass with the number from the previous one.
        int entry = 0;
        EXPECT_EQ(b.build(sql, &entry), nullptr) << sql;
        EXPECT_EQ(entry, 656) << sql;
    }
    // The others hand their window to the manager, inline or by name; an
    // ordered aggregate's ORDER BY is no window.
    const int before = b.manager.windows;
    // bit_and is refused with an inline window above but accepted here with a named one, so the
    // rule depends on how the window is written and not only on the function.
    for (const char *sql : {"rank() OVER (ORDER BY i)", "sum(i) OVER (PARTITION BY j)", "count(*) OVER w",
                            "bit_and(vb) OVER w", "first_value(i) OVER (ORDER BY j)", "list(v ORDER BY i)"}) {
        int entry = 0;
        EXPECT_NE(b.build(sql, &entry), nullptr) << sql;
        EXPECT_EQ(entry, 0) << sql;
    }
    // Six texts are built but only five windows arrive, because the ORDER BY inside list(...)
    // belongs to the aggregate itself.
    EXPECT_EQ(b.manager.windows - before, 5);
    // A rewrite hands the window of every SUM and COUNT it builds.
    const int at = b.manager.windows;
    ASSERT_NE(b.build("var_pop(d) OVER (ORDER BY i)"), nullptr);
    EXPECT_EQ(b.manager.windows - at, 4);
    // DISTINCT in the rewrites reaches every SUM and COUNT.
    dfe_Base *avg = b.build("avg(DISTINCT i)");
    ASSERT_NE(avg, nullptr);
    int aggregates = 0;
    // Walks the whole tree with an explicit stack. Nodes already seen are not remembered, so one
    // reachable by two paths would count twice. For AVG the total must be 2: the SUM and the COUNT
    // below the division.
    std::vector<dfe_Base *> stack = {avg};
    while (!stack.empty()) {
        dfe_Base *n = stack.back();
        stack.pop_back();
        if (n->IsA(DFE_KIND_Aggregate)) {
            aggregates++;
            EXPECT_TRUE(static_cast<dfe_Aggregate *>(n)->aggFlags & DFE_AGG_DISTINCT);
        }
        for (uint32_t k = 0; k < n->ChildCount(); k++)
            if (n->Child(k) != nullptr) stack.push_back(n->Child(k));
    }
    EXPECT_EQ(aggregates, 2);
    // A DISTINCT marker past the fourth argument: 634 before anything is
    // built. The call's list is lengthened by hand to v, v, v, v,
    // DISTINCT v (no aggregate takes five arguments in SQL).
    Parsed p("list(v, DISTINCT v)");
    ASSERT_TRUE(p.run.ok());
    auto *call = const_cast<pa_Call *>(static_cast<const pa_Call *>(p.node()));
    pa_List *second = call->args->next;
    // Both items are saved before the list is changed. plain is the unmarked v, which fills the
    // first four places, and marker is the DISTINCT v, which moves to the fifth.
    void *plain = call->args->item, *marker = second->item;
    pa_List extra[3] = {};
    second->item = plain;
    second->next = &extra[0];
    extra[0] = {&extra[1], plain, 0};
    extra[1] = {&extra[2], plain, 0};
    extra[2] = {nullptr, marker, 0};
    // Calls the builder directly because the fixture's build would parse a text of its own and
    // clear the error, while this test needs its altered tree and the pending number.
    dfe_Base *n = b.builder.BuildExpr(p.node());
    EXPECT_EQ(int(b.rq.entry()), 634);
    EXPECT_TRUE(n == nullptr || n->IsNullValue());
    b.rq.clear();
    // Puts the parse back as it was. The extra cells are declared after p and are destroyed before
    // it, so its list must not lead into them when p goes.
    second->item = marker;
    second->next = nullptr;
}

// In a statement an AVG marks it as building an average while its SUM and
// COUNT build (each hands its window over under the mark), gives the mark
// back as it found it, and narrows an integer argument's sum to
// numeric(28,0) and its count to numeric(20,0); SUM alone leaves the mark
// alone.
TEST(AggregateFactories, AvgMarksTheStatementWhileItBuilds) {
    AggBuild b;
    BuiltStatement statement;
    b.manager.statement = &statement;
    // before is what the statement's flags hold when the build starts, and they must hold it again
    // afterwards. during is the exact value expected at each window handed over, and windows says
    // how many of those there are.
    struct Case {
        const char *sql;
        uint8_t before;
        size_t windows;
        uint8_t during;
    };
    // The second case carries an unrelated bit, which must stay set next to the mark. The third
    // starts with the mark already set, so a build that simply cleared it at the end, instead of
    // restoring the old value, would fail. The last has no window, so only the restored flags can
    // be checked.
    const Case cases[] = {
        {"avg(i) OVER (ORDER BY j)", 0, 2, DFE_STMT_BUILDING_AVERAGE},
        {"avg(d) OVER (PARTITION BY i)", 0x01, 2, DFE_STMT_BUILDING_AVERAGE | 0x01},
        {"avg(i) OVER (ORDER BY j)", DFE_STMT_BUILDING_AVERAGE, 2, DFE_STMT_BUILDING_AVERAGE},
        {"sum(i) OVER (ORDER BY j)", 0, 1, 0},
        {"avg(i)", 0x20, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        statement.contextFlags = c.before;
        // The list grows across builds, so it is emptied to make its size the window count of this
        // case alone.
        b.manager.flags_seen.clear();
        dfe_Base *n = b.build(c.sql);
        ASSERT_NE(n, nullptr);
        // Checked before the loop below, which would pass without testing anything if no window
        // had been recorded.
        ASSERT_EQ(b.manager.flags_seen.size(), c.windows);
        for (uint8_t f : b.manager.flags_seen) EXPECT_EQ(f, c.during);
        EXPECT_EQ(statement.contextFlags, c.before) << "the mark given back";
    }
    // The narrow casts of an integer argument, only in a statement.
    for (bool in_statement : {true, false}) {
        SCOPED_TRACE(in_statement ? "in a statement" : "outside a statement");
        b.manager.statement = in_statement ? &statement : nullptr;
        dfe_Base *avg = b.build("avg(i)");
        ASSERT_NE(avg, nullptr);
        ASSERT_EQ(avg->GetKind(), DFE_KIND_Div);
        const dfe_Base *sum = avg->Child(0), *count = avg->Child(1);
        ASSERT_EQ(sum->domain.storage_class(), 9);
        if (in_statement) {
            EXPECT_EQ(sum->domain.precision(), 28);
            EXPECT_EQ(sum->domain.scale(), 0);
            ASSERT_EQ(count->domain.storage_class(), 9);
            EXPECT_EQ(count->domain.precision(), 20);
        } else {
            // The sum in the option precision; the count as the division
            // widens an int.
            EXPECT_EQ(sum->domain.precision(), 30);
            // Outside a statement only the absence of the narrow cast is checked; the exact
            // precision is left to the division.
            EXPECT_NE(count->domain.precision(), 20);
        }
    }
    // statement is declared after b and so is destroyed first; the manager must not keep a pointer
    // to it.
    b.manager.statement = nullptr;
}

// ---- values over random groups ----

using Value = std::optional<double>;
// One input row, with an empty value standing for NULL. Its columns start out as NULL, so a test
// only sets the ones its expression reads.
struct Row {
    Value col[sizeof kColumns / sizeof kColumns[0]];
};

// Evaluates a built tree over a group of rows in plain doubles, ignoring the nodes' result types.
// The flags are set and never reset, so a fresh object is used for each evaluation. unknown means
// the walk met something it cannot compute; the value is then meaningless, and the tests check the
// flag for that reason.
struct TreeValue {
    explicit TreeValue(const Table &t) : table(t) {}
    const Table &table;
    bool divided_by_zero = false;
    bool unknown = false;
    std::string unknown_kind;

    // Turns a literal into a double by its storage class. The value is released on both paths that
    // read it, after the number has been taken out.
    static Value constant(dfe_Base *n) {
        if (n->IsNullValue()) return std::nullopt;
        a_value v;
        val_init(v);
        if (!n->GetConstantValue(v) || v.null) {
            val_release(v);
            return std::nullopt;
        }
        double d;
        const int c = val_class_of_domain(v.domain);
        if (c == 10 || c == 11) {
            d = val_get_real(v);
        } else if (c == 9) {
            char text[200];
            // The limit of 199 leaves room in the 200 byte buffer for the terminator written next.
            // A length of 0 or below gives an empty text, which strtod reads as 0.
            const int len = dec_to_text(reinterpret_cast<a_numeric_buffer *>(v.word0)->payload, text, 199);
            text[len > 0 ? len : 0] = 0;
            d = strtod(text, nullptr);
        } else if (c == 6 || c == 4 || c == 2 || c == 1) {
            d = double(uint32_t(v.word0));
        } else if (c == 3) {
            d = double(int16_t(v.word0));
        } else {
            d = double(int32_t(v.word0));
        }
        val_release(v);
        return d;
    }

    // Reduces SQL's three-valued logic to two. A comparison with a NULL on either side counts as
    // false, so a condition takes its else branch, as it does in SQL. Only the test for NULL looks
    // at the missing value itself.
    bool truth(dfe_Base *p, const Row *row, const std::vector<Row> &group) {
        if (p->GetKind() == DFE_KIND_PredIsNull) return !eval(p->Child(0), row, group).has_value();
        if (p->GetKind() == DFE_KIND_PredCmp) {
            auto *c = static_cast<dfe_PredCmp *>(p);
            Value l = eval(c->leftOperand, row, group), r = eval(c->rightOperand, row, group);
            if (!l || !r) return false;
            switch (c->GetOp()) {
            case DFE_CMP_GT: return *l > *r;
            case DFE_CMP_GE: return *l >= *r;
            case DFE_CMP_LT: return *l < *r;
            case DFE_CMP_LE: return *l <= *r;
            case DFE_CMP_EQ: return *l == *r;
            case DFE_CMP_NE: return *l != *r;
            default: break;
            }
        }
        unknown = true;
        unknown_kind = p->ClassName();
        return false;
    }

    // row is null while the walk is above the aggregates. COUNT and SUM then go through the group
    // themselves and evaluate their argument once per row, passing that row down. The nodes above
    // them work on the finished results.
    Value eval(dfe_Base *n, const Row *row, const std::vector<Row> &group) {
        switch (n->GetKind()) {
        case DFE_KIND_Count: {
            // Operation 104 counts rows and may have no child, so the loop tests it before
            // touching Child(0). With 105, a group of 3, NULL, 5 gives 2. The DISTINCT flag is not
            // looked at, so a caller must remove duplicates first.
            double k = 0;
            for (const Row &r : group)
                if (n->opcode == 104 || eval(n->Child(0), &r, group).has_value()) k++;
            return k;
        }
        case DFE_KIND_Sum: {
            // Starts as NULL and becomes a number with the first value that is present: NULL, 2, 3
            // gives 5, while an empty or all-NULL group stays NULL.
            Value s;
            for (const Row &r : group) {
                Value x = eval(n->Child(0), &r, group);
                if (x) s = s.value_or(0) + *x;
            }
            return s;
        }
        case DFE_KIND_FieldRead: {
            // A column read with no current row would mean the tree uses it outside a COUNT or
            // SUM. That is flagged instead of guessed.
            if (row == nullptr) {
                unknown = true;
                unknown_kind = "column outside an aggregate";
                return std::nullopt;
            }
            return row->col[table.index.at(static_cast<dfe_FieldRead *>(n)->GetColumn())];
        }
        case DFE_KIND_Cast:
        // Casts pass the value through unchanged, so rounding to a numeric type is not modelled
        // here; the types themselves are checked in the factory tests.
        case DFE_KIND_BuiltinNop: return eval(n->Child(0), row, group);
        case DFE_KIND_Add:
        case DFE_KIND_Sub:
        case DFE_KIND_Mul:
        case DFE_KIND_Div: {
            Value l = eval(n->Child(0), row, group), r = eval(n->Child(1), row, group);
            // NULL is handled before the division looks at its divisor. AVG over an empty group is
            // NULL divided by a count of 0, which gives NULL and does not set divided_by_zero.
            if (!l || !r) return std::nullopt;
            switch (n->GetKind()) {
            case DFE_KIND_Add: return *l + *r;
            case DFE_KIND_Sub: return *l - *r;
            case DFE_KIND_Mul: return *l * *r;
            default:
                if (*r == 0) {
                    // The flag separates a NULL from a zero divisor from one that comes out of
                    // NULL input. The tests require it to stay false, so a rewrite must avoid the
                    // division by itself.
                    divided_by_zero = true;
                    return std::nullopt;
                }
                return *l / *r;
            }
        }
        case DFE_KIND_If: {
            // Only the chosen branch is evaluated. A rewrite can thus test a divisor first and
            // keep the division in the other branch without setting divided_by_zero.
            const bool t = truth(n->Child(0), row, group);
            dfe_Base *chosen = n->Child(t ? 1 : 2);
            return chosen != nullptr ? eval(chosen, row, group) : std::nullopt;
        }
        case DFE_KIND_BuiltinFunction:
            if (n->meta != nullptr && n->meta->id == 187) {  // sqrt: NULL for a negative
                Value x = eval(n->Child(0), row, group);
                if (!x || *x < 0) return std::nullopt;
                return sqrt(*x);
            }
            break;
        default:
            // Reached only for kinds not handled above, so arithmetic on literals is still
            // computed node by node.
            if (n->IsConstant()) return constant(n);
            break;
        }
        unknown = true;
        unknown_kind = n->ClassName();
        return std::nullopt;
    }
};

// Columns i, j (ints) and d (quarters, exact in binary), each NULL about a
// quarter of the time; some groups empty, single, all NULL or constant.
std::vector<std::vector<Row>> random_groups(std::mt19937 &rng) {
    // Positions in kColumns; they must change together with that array.
    const int ci = 0, cj = 1, cd = 10;
    std::vector<std::vector<Row>> groups;
    for (int g = 0; g < 60; g++) {
        std::vector<Row> rows;
        // Group 0 is empty, groups 1 to 3 have one row, and the others have 0 to 13 rows, so
        // further empty and single groups can turn up by chance.
        const int size = g == 0 ? 0 : g < 4 ? 1 : int(rng() % 14);
        // Groups 5, 16, 27, 38 and 49 are all NULL, and 7, 20, 33, 46 and 59 are constant. The two
        // sets do not overlap below 60.
        const bool all_null = g % 11 == 5, constant = g % 13 == 7;
        for (int k = 0; k < size; k++) {
            Row r;
            // Both bounds are included. In a constant group a present value is lo + 3, so i is
            // -37, j is -17 and d is -197 / 4 = -49.25, but NULLs still occur among them. An
            // all-NULL group draws no random number, so changing which groups are special also
            // changes the data of the groups after them.
            auto pick = [&](int lo, int hi) -> Value {
                if (all_null || rng() % 4 == 0) return std::nullopt;
                if (constant) return double(lo + 3);
                return double(lo + int(rng() % uint32_t(hi - lo + 1)));
            };
            r.col[ci] = pick(-40, 40);
            r.col[cj] = pick(-20, 30);
            Value q = pick(-200, 200);
            // This tests whether q is present, not whether it is zero, so a drawn 0 stays the
            // value 0. The quarters run from -50 to 50.
            r.col[cd] = q ? Value(*q / 4) : std::nullopt;
            rows.push_back(r);
        }
        groups.push_back(rows);
    }
    return groups;
}

std::string text_of(const Value &v) {
    if (!v) return "NULL";
    char t[64];
    // Seventeen significant digits are enough to read back exactly the same double, so the Python
    // side works on the same inputs as the tree.
    snprintf(t, sizeof t, "%.17g", *v);
    return t;
}

// b is the expected value and sets the scale. Above 1 in size the tolerance is relative, so 200
// with 1e-9 allows 2e-7; at or below 1 it is the plain 1e-9, which keeps expected zeros usable. A
// NULL matches only another NULL.
bool close(const Value &a, const Value &b, double rel) {
    if (!a || !b) return a.has_value() == b.has_value();
    return fabs(*a - *b) <= rel * (fabs(*b) > 1 ? fabs(*b) : 1);
}

TEST(AggregateValues, CountSumAndAvgOverRandomGroupsAgainstSqlite) {
    AggBuild b;
    std::mt19937 rng(80);
    const auto groups = random_groups(rng);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    // The columns have no declared type, so SQLite keeps the integers and doubles as they are
    // bound.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(g, i, j, d)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt *ins = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?,?,?,?)", -1, &ins, nullptr), SQLITE_OK);
    for (size_t g = 0; g < groups.size(); g++) {
        for (const Row &r : groups[g]) {
            sqlite3_bind_int(ins, 1, int(g));
            const int cols[] = {0, 1, 10};
            for (int k = 0; k < 3; k++) {
                const Value &v = r.col[cols[k]];
                if (!v)
                    sqlite3_bind_null(ins, k + 2);
                else if (k < 2)
                    sqlite3_bind_int(ins, k + 2, int(*v));
                else
                    sqlite3_bind_double(ins, k + 2, *v);
            }
            ASSERT_EQ(sqlite3_step(ins), SQLITE_DONE);
            // The statement must be reset before its parameters can be bound again. The old
            // bindings would survive that, which is why NULLs are bound explicitly too.
            sqlite3_reset(ins);
        }
    }
    sqlite3_finalize(ins);
    const char *exprs[] = {"count(*)", "count(i)", "count(DISTINCT i)", "sum(i)", "sum(d)", "avg(i)",
                           "avg(d)",   "count(d)", "sum(j)",            "avg(j)", "count(nn)"};
    for (const char *e : exprs) {
        SCOPED_TRACE(e);
        dfe_Base *n = b.build(e);
        ASSERT_NE(n, nullptr);
        // SQLite's answer per group (the empty group by a LEFT JOIN).
        std::string lite = e;
        // The SQLite table has no nn column. As nn cannot be NULL, its count is the number of
        // rows, and the tree gets it without reading the column, which random_groups leaves empty.
        if (lite == "count(nn)") lite = "count(*)";
        // An aggregate query without GROUP BY returns exactly one row even when nothing matches,
        // so the empty group gives a count of 0 and a NULL sum, and the step below can insist on a
        // row.
        const std::string sql = "SELECT " + lite + " FROM t WHERE g = ?";
        sqlite3_stmt *st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        for (size_t g = 0; g < groups.size(); g++) {
            sqlite3_bind_int(st, 1, int(g));
            ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
            // The type is asked first because sqlite3_column_double returns 0.0 for a NULL. The
            // value is copied out before the reset, which ends access to the row.
            const Value want = sqlite3_column_type(st, 0) == SQLITE_NULL ? Value() : Value(sqlite3_column_double(st, 0));
            sqlite3_reset(st);
            TreeValue t(b.table);
            // DISTINCT counts are the tree's COUNT over distinct values.
            std::vector<Row> rows = groups[g];
            if (std::string(e) == "count(DISTINCT i)") {
                // Keeps the first row for each i that is not NULL. Values 3, NULL, 3, 5 leave two
                // rows, and the tree then counts 2; dropping the NULL row changes nothing, as
                // COUNT skips it anyway.
                std::vector<Row> unique;
                std::vector<double> seen;
                for (const Row &r : rows)
                    if (r.col[0] && std::find(seen.begin(), seen.end(), *r.col[0]) == seen.end()) {
                        seen.push_back(*r.col[0]);
                        unique.push_back(r);
                    }
                rows = unique;
            }
            // The null row starts the walk above the aggregates, so a bare column there would be
            // flagged as unknown.
            const Value got = t.eval(n, nullptr, rows);
            ASSERT_FALSE(t.unknown) << t.unknown_kind;
            EXPECT_FALSE(t.divided_by_zero) << "group " << g;
            EXPECT_TRUE(close(got, want, 1e-12)) << "group " << g << ": " << text_of(got) << " want " << text_of(want);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
}


TEST(AggregateValues, StatisticalRewritesOverRandomGroupsAgainstPython) {
    AggBuild b;
    std::mt19937 rng(8080);
    const auto groups = random_groups(rng);
    const char *one[] = {"var_pop", "var_samp", "variance", "stddev_pop", "stddev_samp", "stddev"};
    const char *two[] = {"regr_count", "regr_avgx", "regr_avgy", "regr_sxx",  "regr_syy",       "regr_sxy", "covar_pop",
                         "covar_samp", "corr",      "regr_r2",   "regr_slope", "regr_intercept"};
    struct Check {
        std::string fn;
        size_t group;
        Value got;
    };
    std::vector<Check> checks;
    std::vector<std::string> lines;
    // Builds one expression and evaluates it over all groups, queuing a line for the oracle with
    // each result. An ASSERT in here leaves only this lambda, not the test, but lines and checks
    // are added as a pair and so stay aligned.
    auto run = [&](const std::string &fn, const std::string &sql, const std::vector<int> &cols) {
        dfe_Base *n = b.build(sql);
        ASSERT_NE(n, nullptr) << sql;
        for (size_t g = 0; g < groups.size(); g++) {
            TreeValue t(b.table);
            const Value got = t.eval(n, nullptr, groups[g]);
            ASSERT_FALSE(t.unknown) << sql << ": " << t.unknown_kind;
            EXPECT_FALSE(t.divided_by_zero) << sql << " group " << g;
            // A line is the function name followed by the row values in the order of cols, with N
            // for NULL. For covar_pop over the pairs (2.5, 1) and (NULL, 4) it reads
            // covar_pop|2.5|1|N|4, and an empty group is the name alone.
            std::string line = fn;
            for (const Row &r : groups[g])
                for (int c : cols) line += "|" + (r.col[c] ? text_of(r.col[c]) : std::string("N"));
            lines.push_back(line);
            checks.push_back({sql, g, got});
        }
    };
    for (const char *fn : one) {
        run(fn, std::string(fn) + "(d)", {10});
        // The integer column goes through the same rewrites, whose results are doubles for both
        // argument types.
        run(fn, std::string(fn) + "(i)", {0});
    }
    // f(y, x): y is d, x is j.
    for (const char *fn : two) run(fn, std::string(fn) + "(d, j)", {10, 1});
    // All lines go to Python in one call, and the answers are matched to the checks by position.
    // The size check below must therefore come before the loop.
    const std::vector<std::string> want = python_oracle(kStatisticsOracle, lines);
    ASSERT_EQ(want.size(), checks.size());
    int nulls = 0, values = 0;
    for (size_t k = 0; k < checks.size(); k++) {
        const Value w = want[k] == "N" ? Value() : Value(strtod(want[k].c_str(), nullptr));
        (w ? values : nulls)++;
        EXPECT_TRUE(close(checks[k].got, w, 1e-9))
            << checks[k].fn << " group " << checks[k].group << ": " << text_of(checks[k].got) << " want " << want[k]
            << " (" << lines[k] << ")";
    }
    // Both kinds of answer occur.
    EXPECT_GT(nulls, 50);
    // Guards the comparison itself: if the groups or the oracle degenerated into nearly all NULLs
    // or nearly no NULLs, the loop above could pass while testing little.
    EXPECT_GT(values, 300);
}

// The edge cases the rewrites promise, on hand-made groups.
TEST(AggregateValues, EdgeCasesOfTheRewrites) {
    AggBuild b;
    // Takes pairs in the order of the SQL arguments, y first: the first goes to d and the second
    // to j.
    auto group = [](std::vector<std::pair<Value, Value>> yx) {
        std::vector<Row> rows;
        for (auto &p : yx) {
            Row r;
            r.col[10] = p.first;
            r.col[1] = p.second;
            rows.push_back(r);
        }
        return rows;
    };
    auto value = [&](const char *sql, const std::vector<Row> &rows) {
        dfe_Base *n = b.build(sql);
        EXPECT_NE(n, nullptr) << sql;
        // A failed build also comes back as NULL, but the expectation above has already reported
        // it, so a test expecting NULL does not pass by accident.
        if (n == nullptr) return Value();
        TreeValue t(b.table);
        Value v = t.eval(n, nullptr, rows);
        EXPECT_FALSE(t.unknown) << sql << ": " << t.unknown_kind;
        EXPECT_FALSE(t.divided_by_zero) << sql;
        return v;
    };
    // With one row the sample forms would divide by n - 1 = 0. They must give NULL without the
    // tree reaching that division, which value checks, while the population variance of one value
    // is 0.
    const auto single = group({{2.5, 1.0}});
    EXPECT_FALSE(value("var_samp(d)", single));
    EXPECT_FALSE(value("stddev_samp(d)", single));
    EXPECT_EQ(value("var_pop(d)", single), Value(0.0));
    EXPECT_FALSE(value("covar_samp(d, j)", single));
    // With x always 4, the sum of squared deviations is 48 - 12 * 12 / 3 = 0, so there is no slope
    // to compute and the intercept goes with it.
    const auto same_x = group({{1.0, 4.0}, {2.0, 4.0}, {7.0, 4.0}});
    EXPECT_FALSE(value("regr_slope(d, j)", same_x));
    EXPECT_FALSE(value("regr_intercept(d, j)", same_x));
    const auto same_y = group({{3.0, 1.0}, {3.0, 2.0}, {3.0, 5.0}});
    EXPECT_FALSE(value("regr_r2(d, j)", same_y));
    // The points lie on y = 12 - 2x. Their deviation sums are -10 for xy, 5 for x and 20 for y,
    // and -10 / sqrt(5 * 20) is exactly -1, so no tolerance is needed.
    const auto negative = group({{10.0, 1.0}, {8.0, 2.0}, {6.0, 3.0}, {4.0, 4.0}});
    EXPECT_EQ(value("corr(d, j)", negative), Value(-1.0));
    // Pairs with a NULL on either side are left out of every result.
    const auto holes = group({{1.0, 1.0}, {Value(), 2.0}, {3.0, Value()}, {5.0, 3.0}});
    // The complete pairs are (1, 1) and (5, 3): the count is 2, the mean of x is (1 + 3) / 2 = 2
    // and the mean of y is (1 + 5) / 2 = 3.
    EXPECT_EQ(value("regr_count(d, j)", holes), Value(2.0));
    EXPECT_EQ(value("regr_avgx(d, j)", holes), Value(2.0));
    EXPECT_EQ(value("regr_avgy(d, j)", holes), Value(3.0));
    // Values whose sum of squares cancels below zero in doubles: the
    // variance is 0 and its deviation 0, never NULL or negative.
    // Three equal values x whose SUM(x * x) - SUM(x) * SUM(x) / 3 is below
    // zero when computed in doubles in that order.
    double x = 0;
    // Tries 0.101, 0.102 and so on, and stops at the first value with the wanted rounding. 0
    // serves as "not found", which no candidate can equal, and the assertion after the loop
    // catches a search without a hit.
    for (int k = 1; k < 100000 && x == 0; k++) {
        const double c = k * 0.001 + 0.1;
        const double s1 = c + c + c, s2 = c * c + c * c + c * c;
        if (s2 - s1 * s1 / 3 < 0) x = c;
    }
    ASSERT_NE(x, 0);
    std::vector<Row> close_values;
    for (int k = 0; k < 3; k++) {
        Row r;
        r.col[10] = x;
        close_values.push_back(r);
    }
    for (const char *sql : {"var_pop(d)", "var_samp(d)", "stddev_pop(d)", "stddev(d)"}) {
        const Value v = value(sql, close_values);
        ASSERT_TRUE(v.has_value()) << sql;
        // Exact zero is required. Without a lower limit in the rewrite, the variance would come
        // out slightly negative, and the deviation would be NULL because the evaluator's square
        // root gives NULL for a negative.
        EXPECT_EQ(*v, 0.0) << sql;
    }
}

}  // namespace
