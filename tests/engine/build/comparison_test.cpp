// Comparisons, BETWEEN, IN lists and IS NULL: operand order and types,
// operation codes, folding, cross casts to a column's type, range
// implication, record-id keys; IN lists as value sets and disjunctions;
// the constant cases checked against SQLite.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/catalog/column_def.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_pred_cmp.h"
#include "engine/expr/dfe_value_set.h"
#include "engine/machine/dfm_opdesc.h"
#include "engine/search/qog_quantifier.h"
#include "engine/table/row_id.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "tests/engine/build/build_support.h"
#include "tests/support/python_oracle.h"

namespace {

// Builds predicates from SQL text or directly through the builder and inspects the resulting nodes
// without running them against rows. TableBuild carries the shared state: its build method parses
// a search condition, the builder resolves column names through TableManager, and the nodes live
// on a heap that is destroyed with the TableBuild. truth_of and as_cmp then sort results into
// folded constants and comparisons that still depend on a row. Tests that need a node shape SQL
// text does not give, such as a BETWEEN node or a record id, assemble it from column, integer and
// the builder's own calls.
struct Quant final : qog_Quantifier {
    bool null_supplying = false;
    uint32_t key = 7;
    int QuantifierKind() const override { return 1; }
    qog_DTB *OwningBlock() const override { return nullptr; }
    bool IsNullSupplying() const override { return null_supplying; }
    uint32_t GetHashKey() const override { return key; }
};

// Columns of a table t: name -> (domain code, allows NULL), read through
// one quantifier; a manager that resolves their references.
struct Table {
    std::map<std::string, a_column_def *> columns;
    Quant q;
    Table() {
        const struct {
            const char *name;
            uint32_t code;
            bool nulls;
        } cols[] = {{"c", 5, true},  {"d", 5, true},   {"n", 5, false},  {"t", 2, true},
                    {"s", 15, true}, {"f", 11, true},  {"w", 3, true}};
        uint32_t id = 1;
        for (const auto &c : cols) {
            auto *col = new a_column_def(nullptr);
            col->column_id_ = id;
            // Both ids come from one counter, raised after use: "c" gets 1 and 101, and "w", the
            // seventh, gets 7 and 107.
            col->object_id = 100 + id++;
            col->domain.code = c.code;
            // Only "s" has code 15; the length of 20 given here is what the column read test at
            // the end expects back from the node's domain.
            if (c.code == 15) col->domain.length = 20;
            if (c.nulls) col->flags_a |= COL_A_NULLS;
            columns[c.name] = col;
        }
    }
    ~Table() {
        for (auto &c : columns) delete c.second;
    }
    // The destructor deletes the columns through raw pointers, so two copies of a Table would
    // delete them twice.
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;
};

struct TableManager final : dfe_BuildManagerSimple {
    Table *table;
    TableManager(dfe_BuildHeap *h, Table *t) : dfe_BuildManagerSimple(h), table(t) {}
    dfe_Base *ResolveColumn(dfe_ExprBuilder *builder, const pa_Node *column) override {
        auto it = table->columns.find(static_cast<const pa_ColumnRef *>(column)->name);
        if (it == table->columns.end()) return nullptr;
        return builder->FinishNode(dfe_FieldRead::Create(builder->Heap(), it->second, &table->q, nullptr));
    }
};

struct TableBuild {
    OnRequest &rq;
    Table table;
    RequestHeap owner;
    dfe_BuildHeap *heap;
    TableManager manager;
    dfe_ExprBuilder builder;
    // Initialisation follows the order of the member declarations, not of this list. The table and
    // owner must stay declared before the heap and manager, and the manager before the builder, or
    // a later member would be built from one that does not exist yet.
    explicit TableBuild(OnRequest &r)
        : rq(r), heap(dfe_heap_for_statement(owner.owner(), &r.conn, nullptr)), manager(heap, &table), builder(&manager) {}
    ~TableBuild() { dfe_heap_destroy(heap); }
    TableBuild(const TableBuild &) = delete;
    TableBuild &operator=(const TableBuild &) = delete;

    dfe_Base *build(const std::string &text) {
        Parsed p(text, kSearchCondition);
        dfe_Base *n = builder.BuildExpr(p.node());
        EXPECT_FALSE(err_pending()) << text << ": " << error_text(rq);
        return n;
    }
    dfe_Base *column(const char *name) {
        return builder.FinishNode(dfe_FieldRead::Create(heap, table.columns[name], &table.q, nullptr));
    }
    dfe_Base *integer(int64_t x) {
        a_value v;
        val_init(v);
        // The domain code follows the size of the value: 300 gets code 5, while 2^52 does not fit
        // in 32 signed bits and gets code 7. The tests of record ids depend on the wider code for
        // their large values.
        val_set_int64(v, x >= -2147483648LL && x <= 2147483647LL ? 5 : 7, x, heap);
        dfe_Base *n = builder.BuildConstantValue(v, nullptr);
        val_release(v);
        return n;
    }
};

// Gives 'X' for a node that did not fold to a constant, so a test can tell "depends on the row"
// from the three truth values. In a folded node a positive truth is TRUE, zero is FALSE and a
// negative one is UNKNOWN.
char truth_of(dfe_Base *n) {
    if (n->GetKind() != DFE_KIND_PredConst) return 'X';
    const int t = static_cast<dfe_PredConst *>(n)->truth;
    return t > 0 ? 'T' : t == 0 ? 'F' : 'U';
}

// A wrong kind records a test failure but does not stop the test, and the result is then null.
// Callers that go on to read several fields put an ASSERT_NE on the pointer first.
dfe_PredCmp *as_cmp(dfe_Base *n) {
    EXPECT_EQ(n->GetKind(), DFE_KIND_PredCmp);
    return n->GetKind() == DFE_KIND_PredCmp ? static_cast<dfe_PredCmp *>(n) : nullptr;
}

TEST(Comparisons, OperandsAreOrderedTypedAndCoded) {
    OnRequest rq;
    TableBuild b(rq);
    // 5 < c is stored as c > 5, compared as int.
    dfe_PredCmp *lt = as_cmp(b.build("5 < c"));
    ASSERT_NE(lt, nullptr);
    EXPECT_TRUE(lt->leftCommon->IsFieldRead());
    // Swapping the operands of 5 < c to put the column on the left must also mirror the operator,
    // otherwise the node would mean c < 5.
    EXPECT_EQ(lt->op, DFE_CMP_GT);
    EXPECT_EQ(lt->GetOpcode(), 178u);  // pred_gt_Int32
    EXPECT_EQ(lt->rightCommon->domain.domain(), 5);
    EXPECT_TRUE(lt->IsNullable());
    EXPECT_FALSE(as_cmp(b.build("5 < n"))->IsNullable());
    // c = d: the operand with the lower hash goes left.
    dfe_PredCmp *cd = as_cmp(b.build("c = d"));
    ASSERT_NE(cd, nullptr);
    // The test allows equal hashes, because it fixes only the order of the two operands and not
    // that their hashes differ.
    EXPECT_LE(cd->leftCommon->GetHash(), cd->rightCommon->GetHash());
    dfe_PredCmp *dc = as_cmp(b.build("d = c"));
    // This compares pointers, not contents: both texts go through the same builder, and the read
    // of a column must come back as the same node. With the hash order on top, c = d and d = c end
    // up with the same left operand.
    EXPECT_EQ(dc->leftCommon, cd->leftCommon);
    EXPECT_EQ(cd->GetOpcode(), 175u);  // pred_eq_Int32
    // The operation-code table by class and operator: bit through int share
    // the Int32 compares.
    const struct {
        int cls;
        dfe_cmp_op op;
        uint32_t code;
        const char *opcode;
    } codes[] = {{1, DFE_CMP_NE, 176, "pred_neq_Int32"}, {2, DFE_CMP_EQ, 175, "pred_eq_Int32"},
                 {3, DFE_CMP_LT, 177, "pred_lt_Int32"},  {4, DFE_CMP_GT, 178, "pred_gt_Int32"},
                 {5, DFE_CMP_GE, 180, "pred_gte_Int32"}, {6, DFE_CMP_LT, 184, "pred_lt_UInt32"},
                 {7, DFE_CMP_LE, 193, "pred_lte_Int64"}, {8, DFE_CMP_GT, 199, "pred_gt_UInt64"},
                 {9, DFE_CMP_EQ, 217, "pred_cmp_val"},   {11, DFE_CMP_NE, 211, "pred_neq_Double"},
                 {12, DFE_CMP_LT, 217, "pred_cmp_val"},  {19, DFE_CMP_EQ, 217, "pred_cmp_val"}};
    // The operation code is an index into dfm_operationOpcodes, whose entry leads to the opcode's
    // name, so both steps of the mapping are checked. For example, class 3 with LT gives 177 and
    // then pred_lt_Int32. The rows for classes 9, 12 and 19 expect 217 for EQ as well as LT, so
    // there the operation code alone does not tell the operator.
    for (const auto &c : codes) {
        EXPECT_EQ(dfe_cmp_opcode(c.cls, c.op), c.code) << c.cls << " " << int(c.op);
        EXPECT_STREQ(dfm_opcodeName(dfm_operationOpcodes[dfe_cmp_opcode(c.cls, c.op)]), c.opcode)
            << c.cls << " " << int(c.op);
    }
    // Mirroring twice must give back the starting operator, since swapping operands twice changes
    // nothing. GE and LE trade places, while NE is symmetric and maps to itself.
    for (dfe_cmp_op op : {DFE_CMP_GT, DFE_CMP_EQ, DFE_CMP_GE, DFE_CMP_LT, DFE_CMP_NE, DFE_CMP_LE})
        EXPECT_EQ(dfe_cmp_mirror(dfe_cmp_mirror(op)), op);
    EXPECT_EQ(dfe_cmp_mirror(DFE_CMP_GE), DFE_CMP_LE);
    EXPECT_EQ(dfe_cmp_mirror(DFE_CMP_NE), DFE_CMP_NE);
}

TEST(Comparisons, ConstantsFoldAndNullIsUnknown) {
    OnRequest rq;
    TableBuild b(rq);
    const struct {
        const char *text;
        char truth;
    } cases[] = {{"1 < 2", 'T'}, {"2 < 1", 'F'}, {"c = NULL", 'U'}, {"NULL <> c", 'U'}, {"1 >= 1", 'T'},
                 {"'abc' < 'abd'", 'T'}, {"c = 1", 'X'}, {"n IS NULL", 'F'}, {"c IS NULL", 'X'},
                 {"NULL IS NULL", 'T'}, {"NOT (c IS NULL) OR 1 = 1", 'T'}};
    // A NULL operand makes a comparison UNKNOWN whatever the row holds, so c = NULL folds although
    // c is a column. n IS NULL folds to FALSE because n does not allow NULL, while the same test
    // on c must wait for the row. In the last case the TRUE right side decides the OR without c.
    for (const auto &c : cases) EXPECT_EQ(truth_of(b.build(c.text)), c.truth) << c.text;
}

TEST(Comparisons, AValueTheColumnCannotHoldIsKnownFalse) {
    OnRequest rq;
    TableBuild b(rq);
    dfe_PredCmp *p = as_cmp(b.build("t = 300"));
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->GetRightCrossCast(), nullptr);
    // 300 is beyond the range of t's type, so its cast to that type yields NULL and is flagged
    // inexact. Together these mark the equality as never true. The node is still a comparison, not
    // a folded constant.
    EXPECT_TRUE(p->GetRightCrossCast()->IsNullValue());
    EXPECT_TRUE(p->IsRightCrossInexact());
    EXPECT_TRUE(p->IsKnownFalse());
    EXPECT_TRUE(dfe_pred_is_known_false(p));
    // The comparison itself stays in the common class of tinyint and 300.
    a_value v;
    val_init(v);
    ASSERT_TRUE(p->rightOperand->GetCurrentValue(v));
    EXPECT_EQ(val_get_int64(v), 300);
    EXPECT_GT(p->rightCommon->domain.storage_class(), 2);
    val_release(v);
    // 100 fits: exact, the operand becomes the cast value, not known false.
    dfe_PredCmp *q = as_cmp(b.build("t = 100"));
    EXPECT_FALSE(q->IsRightCrossInexact());
    EXPECT_FALSE(q->IsKnownFalse());
    EXPECT_EQ(q->rightOperand->domain.domain(), 2);
}

// The implicit cast decides the class a column is compared in: a constant
// that the column's type holds exactly is cast to it; otherwise the
// comparison happens in the promoted class, with equality's lossy cast
// kept aside as the inexact cross cast.
TEST(Comparisons, ImplicitCastsPickTheComparedClass) {
    OnRequest rq;
    TableBuild b(rq);
    // Whether the constant survives the cast to the column's type decides the row. 3.0 becomes the
    // int 3 and stays in class 5, but 3.5 would lose its fraction and moves to class 9. For f,
    // 16777216 is 2^24 and 0.5 is a power of two, so a float holds both exactly; 16777217 needs
    // one bit more than a float's 24 and 0.1 has no finite binary form, so both are compared as
    // doubles.
    const struct {
        const char *text;
        int compared_class;
        const char *opcode;
        bool inexact;
    } cases[] = {
        {"c < 3.0", 5, "pred_lt_Int32", false},
        {"c = 3.0", 5, "pred_eq_Int32", false},
        {"c < 3.5", 9, "pred_cmp_val", true},
        {"c = 3.5", 9, "pred_cmp_val", true},
        {"3.5 > c", 9, "pred_cmp_val", true},
        {"c >= -7", 5, "pred_gte_Int32", false},
        {"f < 16777216e0", 10, "pred_lt_Float", false},
        {"f < 16777217e0", 11, "pred_lt_Double", true},
        {"f = 0.5e0", 10, "pred_eq_Float", false},
        {"f = 0.1e0", 11, "pred_eq_Double", true},
        // Two columns: the int column's cross cast to smallint may lose.
        {"w = c", 5, "pred_eq_Int32", true},
        {"t = 100", 2, "pred_eq_Int32", false},
        {"t < 300", 3, "pred_lt_Int32", true},  // 300 is a smallint
    };
    for (const auto &c : cases) {
        dfe_PredCmp *p = as_cmp(b.build(c.text));
        ASSERT_NE(p, nullptr) << c.text;
        EXPECT_EQ(p->leftCommon->domain.storage_class(), c.compared_class) << c.text;
        EXPECT_EQ(p->rightCommon->domain.storage_class(), c.compared_class) << c.text;
        EXPECT_STREQ(dfm_opcodeName(dfm_operationOpcodes[p->GetOpcode()]), c.opcode) << c.text;
        // Either side may carry the inexact cast, because the builder can swap operands: in w = c
        // the hashes choose which column goes left. The test therefore asks about both sides.
        EXPECT_EQ(p->IsRightCrossInexact() || p->IsLeftCrossInexact(), c.inexact) << c.text;
    }
}

TEST(Comparisons, RangeImplicationAsATable) {
    OnRequest rq;
    TableBuild b(rq);
    // Read a row as "whatever satisfies other also satisfies self": c > 5 against c > 7 is true
    // because values above 7 are above 5. A false answer only means that the implication was not
    // established. c > 5 against itself gives false, although it plainly holds, so callers must
    // not take false as proof of the opposite.
    const struct {
        const char *self, *other;
        bool implies;
    } cases[] = {
        {"c > 5", "c > 7", true},
        {"c > 5", "c > 5", false},  // equal exclusive bounds
        {"c >= 5", "c >= 5", true},
        {"c >= 5", "c = 5", false},
        {"c >= 5", "c > 5", false},  // equal bounds count only when both are >=
        {"c < 10", "c < 3", true},
        {"c <= 10", "c <= 10", true},
        {"c > 5", "c = 7", true},
        {"c > 5", "c < 7", false},
        {"c <> 5", "c = 7", false},
        {"c > 5", "c <> 7", false},
        {"c > 5", "d > 7", false},  // another operand
        {"c > 5", "c IN (6, 9)", true},
        {"c > 5", "c IN (5, 9)", false},
        {"c >= 5", "c IN (5, 9)", true},
        {"c IN (1, 2, 3)", "c = 2", true},
        {"c IN (1, 2, 3)", "c = 4", false},
        {"c IN (1, 2, 3)", "c IN (3, 1)", true},
        {"c IN (1, 2, 3)", "c IN (3, 4)", false},
        {"c IN (1, 2, 3)", "c > 2", false},
    };
    for (const auto &c : cases) {
        dfe_Base *self = b.build(c.self), *other = b.build(c.other);
        EXPECT_EQ(self->RangeImplies(other), c.implies) << c.self << " / " << c.other;
    }
    // BETWEEN nodes (the optimizer's form), c BETWEEN 1 AND 10.
    auto between = [&](int lo, int hi, bool lo_exclusive) {
        // The two trailing flags make the low and the high bound exclusive; the high bound stays
        // inclusive in this test.
        return b.builder.BuildBetween(b.column("c"), b.integer(lo), b.integer(hi), lo_exclusive, false);
    };
    dfe_Base *btw = between(1, 10, false);
    ASSERT_EQ(btw->GetKind(), DFE_KIND_PredBetween);
    EXPECT_TRUE(btw->RangeImplies(b.build("c IN (2, 3)")));
    EXPECT_FALSE(btw->RangeImplies(b.build("c IN (0, 3)")));
    // Between two BETWEEN nodes an equal low bound is not accepted, even with both inclusive,
    // whereas c >= 5 against c >= 5 is. Raising the other node's low bound to 2 puts it strictly
    // inside 1 to 10, and the answer becomes true.
    EXPECT_FALSE(btw->RangeImplies(between(1, 5, false)));  // equal low bounds
    EXPECT_TRUE(btw->RangeImplies(between(2, 5, false)));
    EXPECT_TRUE(btw->RangeImplies(b.build("c = 4")));
    // With the low bound exclusive, the list value 1 falls outside the range, and one value
    // outside is enough for a false answer.
    EXPECT_FALSE(between(1, 10, true)->RangeImplies(b.build("c IN (1, 2)")));
    EXPECT_TRUE(b.build("c >= 1")->RangeImplies(between(2, 5, false)));
    ASSERT_FALSE(err_pending()) << error_text(rq);
}

TEST(Comparisons, BetweenNodesFoldOnTheirBounds) {
    OnRequest rq;
    TableBuild b(rq);
    // No value is both at least 10 and at most 1, so the node folds to FALSE without looking at c.
    // Equal bounds, as in the next check, still admit the value 3 and leave the answer to the row.
    EXPECT_EQ(truth_of(b.builder.BuildBetween(b.column("c"), b.integer(10), b.integer(1), false, false)), 'F');
    EXPECT_EQ(truth_of(b.builder.BuildBetween(b.column("c"), b.integer(3), b.integer(3), false, false)), 'X');
    // One NULL bound leaves the node to the row: c BETWEEN NULL AND 3 is
    // FALSE for c above 3 and UNKNOWN otherwise. A NULL tested value, or
    // both bounds NULL, is UNKNOWN; constants fold in three-valued logic.
    EXPECT_EQ(truth_of(b.builder.BuildBetween(b.column("c"), b.builder.BuildTypedNull(5), b.integer(3), false, false)),
              'X');
    EXPECT_EQ(truth_of(b.builder.BuildBetween(b.builder.BuildTypedNull(5), b.column("c"), b.integer(3), false, false)),
              'U');
    EXPECT_EQ(truth_of(b.builder.BuildBetween(b.column("c"), b.builder.BuildTypedNull(5), b.builder.BuildTypedNull(5),
                                              false, false)),
              'U');
    // The two halves combine as an AND: 5 >= NULL is UNKNOWN, but 5 <= 3 is FALSE, and FALSE wins.
    // With 2 in the next check the upper half is TRUE, so the UNKNOWN half decides.
    EXPECT_EQ(truth_of(b.builder.BuildBetween(b.integer(5), b.builder.BuildTypedNull(5), b.integer(3), false, false)),
              'F');
    EXPECT_EQ(truth_of(b.builder.BuildBetween(b.integer(2), b.builder.BuildTypedNull(5), b.integer(3), false, false)),
              'U');
    // An exclusive low bound turns the first half into 3 > 3, which is FALSE; the inclusive form
    // below accepts the same three values.
    EXPECT_EQ(truth_of(b.builder.BuildBetween(b.integer(3), b.integer(3), b.integer(4), true, false)), 'F');
    EXPECT_EQ(truth_of(b.builder.BuildBetween(b.integer(3), b.integer(3), b.integer(4), false, false)), 'T');
    // SQL BETWEEN is >= AND <=.
    dfe_Base *n = b.build("c BETWEEN 1 AND 10");
    ASSERT_EQ(n->GetKind(), DFE_KIND_PredAnd);
    ASSERT_EQ(n->ChildCount(), 2u);
    EXPECT_EQ(as_cmp(n->Child(0))->op, DFE_CMP_GE);
    EXPECT_EQ(as_cmp(n->Child(1))->op, DFE_CMP_LE);
}

TEST(Comparisons, RecordIdKeysOnlyForValuesThatNameARow) {
    OnRequest rq;
    TableBuild b(rq);
    // The row is in the low 16 bits and the page starts at bit 16. The dbspace is at bit 48 and is
    // repeated at bit 44, and the two must agree. In the second case both hold 2, the repeated
    // bits are masked off the page, and the expected key is page 9, dbspace 2, row 1. In the
    // fourth they hold 2 and 1, so no key results.
    const struct {
        int64_t value;
        bool answer;
        uint32_t page;
        uint16_t dbspace, row;
    } cases[] = {
        {(int64_t(5) << 16) | 3, true, 5, 0, 3},
        {(int64_t(2) << 48) | (int64_t(2) << 44) | (int64_t(9) << 16) | 1, true, (2u << 28 | 9u) & 0x0FFFFFFFu, 2, 1},
        {int64_t(1) << 52, false, 0, 0, 0},                          // 2^52 names no row
        {(int64_t(2) << 48) | (int64_t(1) << 44), false, 0, 0, 0},  // dbspace bits disagree
        {-1, false, 0, 0, 0},
    };
    for (const auto &c : cases) {
        dfe_Base *rid = b.builder.FinishNode(dfe_FieldRID::Create(b.heap, &b.table.q, nullptr));
        dfe_Base *p = b.builder.BuildComparison(rid, b.integer(c.value), DFE_CMP_EQ, nullptr);
        ASSERT_FALSE(err_pending()) << c.value << ": " << error_text(rq);
        dfe_PredCmp *cmp = as_cmp(p);
        ASSERT_NE(cmp, nullptr);
        // The key starts with values that no case expects, so that a refused value can be seen to
        // leave the page as it was.
        a_rowid_key key{0xFFFFFFFFu, 0xFFFF, 0xFFFF};
        EXPECT_EQ(cmp->GetRowIdKey(key, nullptr), c.answer) << c.value;
        if (c.answer) {
            EXPECT_EQ(key.page, c.page) << c.value;
            EXPECT_EQ(key.dbspace, c.dbspace) << c.value;
            EXPECT_EQ(key.row, c.row) << c.value;
        } else {
            EXPECT_EQ(key.page, 0xFFFFFFFFu) << c.value;  // untouched
        }
        // Naming the record id's own quantifier must give the same answer as passing null for it.
        EXPECT_EQ(cmp->GetRowIdKey(key, &b.table.q), c.answer) << c.value;
    }
}

TEST(InLists, ValueSetsAndDisjunctions) {
    OnRequest rq;
    TableBuild b(rq);
    // x IN (1, 2, 2): one node of two values.
    dfe_Base *in = b.build("c IN (1, 2, 2)");
    ASSERT_EQ(in->GetKind(), DFE_KIND_PredInList);
    auto *list = static_cast<dfe_PredInList *>(in);
    ASSERT_NE(list->values, nullptr);
    EXPECT_EQ(list->values->Count(), 2u);
    // Only the tested operand is a child; the constants sit in the value set, so a walk over
    // children does not meet them.
    EXPECT_EQ(list->ChildCount(), 1u);
    EXPECT_TRUE(list->IsNullable());
    EXPECT_NE(in->GetHash(), b.build("c IN (1, 2, 3)")->GetHash());
    // Equality goes by the set of values: the order in the text and the repeated 2 make no
    // difference, so (1, 2, 2) equals (2, 1).
    EXPECT_TRUE(in->Equivalent(b.build("c IN (2, 1)"), 0));
    EXPECT_FALSE(in->Equivalent(b.build("c IN (1, 3)"), 0));
    // x IN (1, y, NULL): OR(x = y, UNKNOWN, IN {1}).
    dfe_Base *mixed = b.build("c IN (1, d, NULL)");
    ASSERT_EQ(mixed->GetKind(), DFE_KIND_PredOr);
    ASSERT_EQ(mixed->ChildCount(), 3u);
    EXPECT_EQ(mixed->Child(0)->GetKind(), DFE_KIND_PredCmp);
    EXPECT_EQ(truth_of(mixed->Child(1)), 'U');
    // The constants are gathered into one set placed last, although 1 came first in the text.
    ASSERT_EQ(mixed->Child(2)->GetKind(), DFE_KIND_PredInList);
    EXPECT_EQ(static_cast<dfe_PredInList *>(mixed->Child(2))->values->Count(), 1u);
    // NULL IN (...) is UNKNOWN; x IN (NULL) only compares with NULL.
    EXPECT_EQ(truth_of(b.build("NULL IN (1, 2)")), 'U');
    EXPECT_EQ(truth_of(b.build("c IN (NULL)")), 'U');
    // A copy has its own set with the same values.
    dfe_Base *copy = in->Clone(b.heap, 0);
    ASSERT_NE(copy, in);
    EXPECT_NE(static_cast<dfe_PredInList *>(copy)->values, list->values);
    EXPECT_TRUE(copy->Equivalent(in, 0));
    // Constant lists fold.
    EXPECT_EQ(truth_of(b.build("5 IN (1, 5)")), 'T');
    // 5 = 1 is FALSE and 5 = NULL is UNKNOWN, and their OR is UNKNOWN. Without the NULL the same
    // mismatch gives a plain FALSE, and a match gives TRUE.
    EXPECT_EQ(truth_of(b.build("5 IN (1, NULL)")), 'U');
    EXPECT_EQ(truth_of(b.build("5 IN (1, 2)")), 'F');
}

// Constant predicates: built (and folded) by us and evaluated by SQLite.
const char *const kSqliteOracle = R"PY(
import sqlite3, sys
db = sqlite3.connect(":memory:")
lines = open(sys.argv[1]).read().splitlines()
with open(sys.argv[2], "w") as out:
    for line in lines:
        expr, ours = line.split("\t")
        v = db.execute("SELECT " + expr).fetchone()[0]
        want = "NULL" if v is None else str(int(v))
        out.write("ok\n" if want == ours else "%s: sqlite %s, ours %s\n" % (expr, want, ours))
)PY";

TEST(InLists, ConstantCasesAgreeWithSqlite) {
    OnRequest rq;
    TableBuild b(rq);
    std::vector<std::string> texts;
    const char *values[] = {"NULL", "1", "3", "5", "7"};
    // Each x yields 25 BETWEEN texts, 6 single ones and 30 comparisons, 61 in all, so the five
    // values make 305 texts.
    for (const char *x : values) {
        for (const char *lo : values)
            for (const char *hi : values) texts.push_back(std::string(x) + " BETWEEN " + lo + " AND " + hi);
        texts.push_back(std::string(x) + " IN (1, NULL)");
        texts.push_back(std::string(x) + " IN (5, NULL)");
        texts.push_back(std::string(x) + " IN (3, 5, 7)");
        texts.push_back(std::string(x) + " NOT IN (1, 3)");
        texts.push_back(std::string(x) + " IS NULL");
        texts.push_back(std::string(x) + " IS NOT NULL");
        for (const char *y : values)
            for (const char *op : {"=", "<>", "<", "<=", ">", ">="})
                texts.push_back(std::string(x) + " " + op + " " + y);
    }
    std::vector<std::string> lines;
    for (const std::string &text : texts) {
        dfe_Base *n = b.build(text);
        const char t = truth_of(n);
        // The texts hold only constants, so an 'X' means that folding failed and there would be no
        // truth value to send to SQLite.
        ASSERT_NE(t, 'X') << text;
        // The parse-tree evaluation agrees with the built node.
        Parsed p(text, kSearchCondition);
        a_value v;
        val_init(v);
        ASSERT_TRUE(b.builder.EvaluateConstant(p.node(), v)) << text;
        // EvaluateConstant returns the truth as a value: the null flag stands for UNKNOWN, and
        // otherwise a nonzero low byte of word0 is TRUE.
        EXPECT_EQ(v.null ? 'U' : (v.word0 & 0xFF) != 0 ? 'T' : 'F', t) << text;
        val_release(v);
        // The script splits at the tab and compares the second part as text, so the truth must be
        // written exactly as it prints its own: NULL, 1 or 0.
        lines.push_back(text + "\t" + (t == 'U' ? "NULL" : t == 'T' ? "1" : "0"));
    }
    expect_oracle_agrees(kSqliteOracle, lines);
}

TEST(ColumnReads, EqualThroughOneQuantifierNullableThroughANullSupplyingOne) {
    OnRequest rq;
    TableBuild b(rq);
    a_column_def *n = b.table.columns["n"];
    Quant other;
    other.key = 9;
    // These reads are left unfinished while they are compared, so r1 and r2 are separate nodes and
    // Equivalent has to look at the column and quantifier. r3 reads the same column through a
    // quantifier with another key and must differ.
    dfe_Base *r1 = dfe_FieldRead::Create(b.heap, n, &b.table.q, nullptr);
    dfe_Base *r2 = dfe_FieldRead::Create(b.heap, n, &b.table.q, nullptr);
    dfe_Base *r3 = dfe_FieldRead::Create(b.heap, n, &other, nullptr);
    EXPECT_TRUE(r1->Equivalent(r2, 0));
    EXPECT_EQ(r1->GetHash(), r2->GetHash());
    EXPECT_FALSE(r1->Equivalent(r3, 0));
    EXPECT_FALSE(r1->IsNullable());
    // Without a quantifier a read equals only itself.
    dfe_Base *u1 = dfe_FieldRead::Create(b.heap, n, nullptr, nullptr);
    dfe_Base *u2 = dfe_FieldRead::Create(b.heap, n, nullptr, nullptr);
    EXPECT_FALSE(u1->Equivalent(u2, 0));
    EXPECT_TRUE(u1->Equivalent(u1, 0));
    // Through the NULL-supplying side of an outer join a NOT NULL column is
    // nullable, and so is its record id.
    Quant outer;
    outer.null_supplying = true;
    EXPECT_TRUE(dfe_FieldRead::Create(b.heap, n, &outer, nullptr)->IsNullable());
    EXPECT_TRUE(dfe_FieldRID::Create(b.heap, &outer, nullptr)->IsNullable());
    EXPECT_FALSE(dfe_FieldRID::Create(b.heap, &b.table.q, nullptr)->IsNullable());
    EXPECT_EQ(dfe_FieldRID::Create(b.heap, &b.table.q, nullptr)->domain.domain(), 29);
    // Column reads keep the column's domain.
    dfe_Base *s = dfe_FieldRead::Create(b.heap, b.table.columns["s"], &b.table.q, nullptr);
    EXPECT_EQ(s->domain.domain(), 15);
    EXPECT_EQ(s->domain.length, 20);
    // The builder finishes the reads only here, after the comparisons, since finishing may replace
    // equal nodes by one shared node.
    for (dfe_Base *x : {r1, r2, r3, u1, u2, s}) b.builder.FinishNode(x);
}

}  // namespace
