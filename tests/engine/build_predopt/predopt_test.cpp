// Predicate pre-optimisation: the rewrites as a table of cases (contradictory
// ranges, merged bounds, ORs to one range or one IN list, transitive
// equalities across tables and not within one, the two internal switches),
// and by brute force: random conjunct lists over three small-domain columns
// with NULL are pre-optimised and the result accepts exactly the rows the
// original accepts, for every assignment, with and without range merging.
#include <gtest/gtest.h>

#include <stdint.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/build/dfe_build_context.h"
#include "engine/build/dfe_dfp.h"
#include "engine/build/dfe_predopt.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/catalog/tuning.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_pred.h"
#include "engine/expr/dfe_pred_cmp.h"
#include "engine/expr/dfe_row.h"
#include "engine/expr/dfe_value_set.h"
#include "engine/request/conn_settings.h"
#include "engine/search/dfp_object.h"
#include "engine/search/qog_quantifier.h"
#include "engine/values/value_convert.h"
#include "tests/engine/build/build_support.h"

namespace {

// Bare optimizer predicate for these tests: it stores the kind it was made with and does nothing
// when asked to drop optimizer references. The expression member the tests read later is not set
// here.
class TestDfp final : public dfp_Object {
public:
    explicit TestDfp(int k) : kind(k) {}
    void DropOptimizerReferences() override {}
    int DfpKind() const override { return kind; }
    int kind;
};

// Stands behind dfe_dfpHooks.create while a Fixture lives. The object is placed on the builder's
// heap, so it goes when that heap is destroyed and nothing deletes it. The expression argument is
// ignored.
dfp_Object *make_test_dfp(int kind, dfe_ExprBuilder *builder, dfe_Base *) {
    return new (builder->Heap(), HEAP_TAG_MISC) TestDfp(kind);
}

// One instance stands for each table; it reports kind 0 and belongs to no block.
struct Quant final : qog_Quantifier {
    int QuantifierKind() const override { return 0; }
    qog_DTB *OwningBlock() const override { return nullptr; }
};

// Table 1: x, y (nullable), z (NOT NULL), d; table 2: b; table 3: c. Column a
// is table 1's too.
struct Tables {
    TableDef t1{nullptr, 101}, t2{nullptr, 102}, t3{nullptr, 103};
    // Columns of one table share a quantifier. That is what sets the two equality cases apart: a,
    // b and c sit on three tables, so a=c is derived, while a and d both sit on q1, so no a=d
    // appears.
    Quant q1, q2, q3;
    struct Col {
        a_column_def *def;
        qog_Quantifier *q;
    };
    // Keyed by the name used in the condition text; an entry pairs the definition with the
    // quantifier of its table.
    std::map<std::string, Col> cols;
    Tables() {
        cols["x"] = {a_column_def::make_new(&t1, 1, "x", true, nullptr, 5), &q1};
        cols["y"] = {a_column_def::make_new(&t1, 2, "y", true, nullptr, 5), &q1};
        // The only column created with false for the nullable argument. The case "z IS NULL AND y
        // = 1" expects FALSE because of it, and the brute-force loop gives z no NULL.
        cols["z"] = {a_column_def::make_new(&t1, 3, "z", false, nullptr, 5), &q1};
        cols["a"] = {a_column_def::make_new(&t1, 4, "a", true, nullptr, 5), &q1};
        cols["d"] = {a_column_def::make_new(&t1, 5, "d", true, nullptr, 5), &q1};
        cols["b"] = {a_column_def::make_new(&t2, 1, "b", true, nullptr, 5), &q2};
        cols["c"] = {a_column_def::make_new(&t3, 1, "c", true, nullptr, 5), &q3};
        // Numbering comes after the last column of every table has been made; a column added to
        // the fixture belongs above these calls.
        t1.NumberColumns();
        t2.NumberColumns();
        t3.NumberColumns();
    }
};

// Resolves columns by bare name through the map, with no table qualifier, so names must be unique
// across the three tables. An unknown name gives nullptr.
struct ColumnManager final : dfe_BuildManagerSimple {
    Tables *tables;
    ColumnManager(dfe_BuildHeap *h, Tables *t) : dfe_BuildManagerSimple(h), tables(t) {}
    dfe_Base *ResolveColumn(dfe_ExprBuilder *builder, const pa_Node *column) override {
        auto it = tables->cols.find(static_cast<const pa_ColumnRef *>(column)->name);
        if (it == tables->cols.end()) return nullptr;
        return builder->FinishNode(dfe_FieldRead::Create(builder->Heap(), it->second.def, it->second.q, nullptr));
    }
};

// Owns all that one pre-optimisation run needs. Members are initialised in declaration order and
// each leans on earlier ones: heap uses owner and rq, manager uses heap and tables, builder uses
// manager. Reordering them would hand out uninitialised members.
struct Fixture {
    OnRequest rq;
    Tables tables;
    RequestHeap owner;
    dfe_BuildHeap *heap;
    ColumnManager manager;
    dfe_ExprBuilder builder;
    Fixture()
        : heap(dfe_heap_for_statement(owner.owner(), &rq.conn, nullptr)), manager(heap, &tables), builder(&manager) {
        // The hook is global, so only one Fixture should be alive at a time: the destructor of one
        // would clear the hook under the other.
        dfe_dfpHooks.create = make_test_dfp;
    }
    // Runs before any member is destroyed, so the connection and owner are still there when the
    // switches are cleared and the heap is destroyed. Nodes and predicates obtained from this
    // fixture are dangling afterwards.
    ~Fixture() {
        tuning_clear(conn_internal_options(&rq.conn));
        dfe_dfpHooks.create = nullptr;
        dfe_heap_destroy(heap);
    }
    // A copy would destroy the same heap twice, and its manager would still point at the source's
    // tables.
    Fixture(const Fixture &) = delete;
    Fixture &operator=(const Fixture &) = delete;

    // Turns on a named internal switch for this connection. Call it before optimise, so that the
    // entry is there when the pre-optimiser runs.
    void set_switch(const char *name) {
        a_tuning_entry *e = tuning_find_or_add(conn_internal_options(&rq.conn), name);
        e->kind = TUNING_SWITCH;
    }
    // The conjuncts of the condition as optimizer predicates.
    a_ptr_vector *predicates(const std::string &text) {
        Parsed p(text, kSearchCondition);
        dfe_Base *root = builder.BuildExpr(p.node());
        // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a
        // function that returns one.
        EXPECT_NE(root, nullptr) << text;
        EXPECT_FALSE(err_pending()) << text << ": " << error_text(rq);
        a_dfe_row *v = a_dfe_row::create(heap, 0);
        // The whole tree goes in as a single predicate, even when its root is an AND; splitting it
        // into conjuncts is left to PreOptimise.
        v->append(dfe_dfp_for_tree(&builder, root));
        return v;
    }
    // Parses, builds and pre-optimises the text, then returns the expressions of the surviving
    // predicates. They live on the fixture's heap, so use them before the fixture ends.
    std::vector<dfe_Base *> optimise(const std::string &text) {
        a_ptr_vector *v = predicates(text);
        dfe_PredOpt opt(&builder);
        a_ptr_vector *out = opt.PreOptimise(v);
        // The vector is rewritten in place: the result has to be the very vector passed in, which
        // the marks test relies on when it ignores the return value.
        EXPECT_EQ(out, v);
        EXPECT_FALSE(err_pending()) << text << ": " << error_text(rq);
        std::vector<dfe_Base *> nodes;
        for (uint32_t i = 0; i < out->get_count(); i++)
            nodes.push_back(static_cast<dfp_Object *>(out->get(i))->expression);
        return nodes;
    }
};

// Steps from a replaced node to its replacement, one hop only; a null or unreplaced node comes
// back as it is. The readers below call it first, so they see the rewritten tree and not the old
// operands.
dfe_Base *res(dfe_Base *n) {
    if (n != nullptr && (n->stateFlags & DFE_STATE_REPLACED) && n->Replacement() != nullptr) return n->Replacement();
    return n;
}

std::string value_text(const a_value &v) {
    if (v.null) return "NULL";
    // The estimate call gets a copy because the parameter is const.
    a_value copy = v;
    const double d = val_to_estimate(copy);
    const int whole = int(d);
    // Meant for whole and non-negative half values: 1.5 has whole part 1, differs from it and
    // prints as "1.5". Any other fraction would print as .5 too.
    return whole == d ? std::to_string(whole) : std::to_string(whole) + ".5";
}

std::string expr_text(dfe_Base *n) {
    n = res(n);
    if (n == nullptr) return "?";
    if (a_column_def *c = n->GetColumn()) return c->name();
    // One-child casts are looked through, so the expected strings don't depend on where a type
    // conversion was put in.
    if (n->GetKind() == DFE_KIND_Cast && n->ChildCount() == 1) return expr_text(n->Child(0));
    a_value v;
    val_init(v);
    if (n->GetConstantValue(v)) {
        std::string s = value_text(v);
        val_release(v);
        return s;
    }
    // Neither column nor constant: the class name shows up in the mismatch message instead of
    // failing here.
    return n->ClassName();
}

const char *op_text(uint8_t op) {
    switch (op) {
        case DFE_CMP_GT: return ">";
        case DFE_CMP_EQ: return "=";
        case DFE_CMP_GE: return ">=";
        case DFE_CMP_LT: return "<";
        case DFE_CMP_NE: return "<>";
        case DFE_CMP_LE: return "<=";
        default: return "?";
    }
}

// The shape of a predicate: comparisons by their operands, lists sorted.
std::string shape(dfe_Base *n) {
    n = res(n);
    switch (n->GetKind()) {
        case DFE_KIND_PredConst: {
            // The sign carries the truth: positive TRUE, zero FALSE, negative UNKNOWN.
            const int t = static_cast<dfe_PredConst *>(n)->truth;
            return t > 0 ? "TRUE" : t == 0 ? "FALSE" : "UNKNOWN";
        }
        case DFE_KIND_PredCmp: {
            auto *c = static_cast<dfe_PredCmp *>(n);
            std::string l = expr_text(c->leftOperand), r = expr_text(c->rightOperand);
            // Equalities of two columns in name order (normalisation puts
            // either side left).
            if (c->op == DFE_CMP_EQ && res(c->rightOperand)->GetColumn() != nullptr && r < l) std::swap(l, r);
            return l + op_text(c->op) + r;
        }
        case DFE_KIND_PredBetween: {
            auto *b = static_cast<dfe_PredBetween *>(n);
            // Bit 2 of a comparison code is the "equal" part, so it tells a closed end from an
            // open one. For x BETWEEN 1 AND 3 AND x > 2 the low end is a plain > and the high end
            // a <=, giving "x in (2,3]".
            return expr_text(b->tested) + " in " + ((b->lowOp & 2) ? "[" : "(") + expr_text(b->low) + "," +
                   expr_text(b->high) + ((b->highOp & 2) ? "]" : ")");
        }
        case DFE_KIND_PredIsNull:
            return expr_text(static_cast<dfe_PredIsNull *>(n)->operand) + " IS NULL";
        case DFE_KIND_PredNot:
            return "NOT " + shape(static_cast<dfe_PredNot *>(n)->child);
        case DFE_KIND_PredInList: {
            auto *in = static_cast<dfe_PredInList *>(n);
            // A set both orders the values and drops repeats, so 1, 2, 2 reads {1,2}. The low 32
            // bits of word0 are taken as the value, which suits the integer columns used here.
            std::set<int32_t> vals;
            for (uint32_t i = 0; i < in->values->Count(); i++) vals.insert(int32_t(uint32_t(in->values->At(i).word0)));
            // The tested side is a row; only its first element is printed, enough for lists over a
            // single column.
            std::string s = expr_text(in->tested->node(0)) + " IN {";
            for (int32_t v : vals) s += (s.back() == '{' ? "" : ",") + std::to_string(v);
            return s + "}";
        }
        case DFE_KIND_PredOr:
        case DFE_KIND_PredAnd: {
            std::vector<std::string> parts;
            for (uint32_t i = 0; i < n->ChildCount(); i++) parts.push_back(shape(n->Child(i)));
            // Sorted so that the order of the operands doesn't matter to the expected string.
            std::sort(parts.begin(), parts.end());
            std::string s = "(";
            for (auto &p : parts) s += (s.size() > 1 ? n->GetKind() == DFE_KIND_PredOr ? " OR " : " AND " : "") + p;
            return s + ")";
        }
        default:
            return n->ClassName();
    }
}

// Joins the shapes in byte order, which the expected column must follow: "(" comes before letters,
// capitals before small letters, and "<" before "=" before ">". Hence "x IN {1,2}" stands before
// "x in [1,2]". No predicates give an empty string.
std::string shapes(const std::vector<dfe_Base *> &nodes) {
    std::vector<std::string> parts;
    for (dfe_Base *n : nodes) parts.push_back(shape(n));
    std::sort(parts.begin(), parts.end());
    std::string s;
    for (auto &p : parts) s += (s.empty() ? "" : " ; ") + p;
    return s;
}

// Worth tracing: x IN (1, 2, 5) AND x > 4 keeps the list and adds (4,5], the 5 being the list's
// largest value. With x IN (1, 2) the same step leaves nothing above 4 and at most 2, so the
// condition is FALSE.
TEST(PreOptimise, RewritesAsATable) {
    const struct {
        const char *condition;
        const char *expected;  // shapes, sorted, joined by " ; "
        const char *switches;  // "", "betweens" or "preopt"
    } cases[] = {
        {"x > 5 AND x < 3", "FALSE", ""},
        {"x > 1 AND x < 5 AND y = 2", "x in (1,5) ; y=2", ""},
        {"x >= 3 AND x <= 3", "x=3", ""},
        {"x > 3 AND x <= 3", "FALSE", ""},
        {"x IS NULL AND x = 1", "FALSE", ""},
        {"z IS NULL AND y = 1", "FALSE", ""},
        {"x IS NULL AND x IS NULL AND y > 0", "x IS NULL ; y>0", ""},
        {"x = 1 OR x = 2 OR x = 2", "x IN {1,2} ; x in [1,2]", ""},
        {"x = 1 OR x = 2 OR x = 2", "x IN {1,2}", "betweens"},
        {"x < 3 OR x < 5", "x<5", ""},
        {"x = 1 OR y = 2", "(x=1 OR y=2)", ""},
        {"(x = 1 OR 1 = 1) AND y = 2", "y=2", ""},
        {"(x = 1 OR 1 = 0) AND y = 2", "x=1 ; y=2", ""},
        {"x IN (1, 2) OR x = 3", "x IN {1,2,3} ; x in [1,3]", ""},
        {"x >= 1 OR x > 1", "x>=1", ""},
        {"x BETWEEN 1 AND 3 AND x > 2", "x in (2,3]", ""},
        {"x IN (1, 2, 5) AND x > 4", "x IN {1,2,5} ; x in (4,5]", ""},
        {"x IN (1, 2) AND x > 4", "FALSE", ""},
        // Bounds that convert to the column's type inexactly give no range
        // bound (only "not NULL") and the comparisons stay.
        {"x < 1.5 AND x > 0", "x<1.5 ; x>0", ""},
        {"x > 0.5 AND x < 2.5", "NOT x IS NULL ; x<2.5 ; x>0.5", ""},
        {"a = b AND b = c", "a=b ; a=c ; b=c", ""},
        {"a = b AND b = d", "a=b ; b=d", ""},
        {"x = 2 AND x = y", "x=2 ; x=y ; y=2", ""},
        {"x > 1 AND x < 5", "x<5 ; x>1", "betweens"},
        {"(x = 1 OR x = 2) AND x > 1 AND x < 5", "x IN {1,2} ; x<5 ; x>1", "betweens"},
        {"a = b AND b = c", "a=b ; a=c ; b=c", "betweens"},
        {"x > 1 AND x < 5 AND (y = 1 OR y = 2)", "(x<5 AND x>1) ; (y=1 OR y=2)", "preopt"},
    };
    for (const auto &c : cases) {
        // A new fixture for each case, so that a switch set for one doesn't carry over to the
        // next.
        Fixture f;
        // The cases with this switch show its reach: ranges are not made, but ORs still become IN
        // lists and transitive equalities are still added.
        if (std::string(c.switches) == "betweens") f.set_switch("predopt_skip_betweens");
        if (std::string(c.switches) == "preopt") f.set_switch("predopt_skip_preopt");
        std::vector<dfe_Base *> out = f.optimise(c.condition);
        if (std::string(c.switches) == "preopt") {
            // Untouched: the one predicate handed in comes back.
            ASSERT_EQ(out.size(), 1u) << c.condition;
            std::vector<dfe_Base *> parts;
            for (uint32_t i = 0; i < out[0]->ChildCount(); i++) parts.push_back(out[0]->Child(i));
            // The tree is still binary here: the first two comparisons form a nested AND, which is
            // why the expected text has "(x<5 AND x>1)" as one part.
            EXPECT_EQ(shapes(parts), c.expected) << c.condition;
            continue;
        }
        EXPECT_EQ(shapes(out), c.expected) << c.condition;
    }
}

TEST(PreOptimise, MarksWhatItMadeAndWhatItDropped) {
    Fixture f;
    a_ptr_vector *v = f.predicates("x > 1 AND x < 5");
    dfe_Base *root = static_cast<dfp_Object *>(v->get(0))->expression;
    // The two comparisons are picked up before the rewrite, since afterwards the vector holds the
    // new range and no longer leads to them.
    dfe_Base *gt = root->Child(0), *lt = root->Child(1);
    dfe_PredOpt opt(&f.builder);
    opt.PreOptimise(v);
    // Both comparisons have been merged into one range, and reading element 0 below depends on it.
    ASSERT_EQ(v->get_count(), 1u);
    dfe_Base *range = static_cast<dfp_Object *>(v->get(0))->expression;
    EXPECT_EQ(range->GetKind(), DFE_KIND_PredBetween);
    EXPECT_NE(range->flags2 & DFE_FLAG2_PREOPT_MADE, 0);
    // The originals are still readable nodes; they are only marked as implied by the range that
    // took their place.
    EXPECT_NE(gt->flags2 & DFE_FLAG2_PREOPT_IMPLIED, 0);
    EXPECT_NE(lt->flags2 & DFE_FLAG2_PREOPT_IMPLIED, 0);
    // No working state is left on the column.
    EXPECT_EQ(static_cast<dfe_PredCmp *>(res(gt))->leftOperand->FindExtra(DFE_EXTRA_PREDOPT), nullptr);
}

// ---- brute force ----

// The generated condition: atoms over columns x, y (nullable) and z (NOT
// NULL) with values 0..3.
struct Atom {
    int kind;  // 0 cmp const, 1 between, 2 is null, 3 is not null, 4 in list, 5 cmp column
    // col and col2 index kCols, op indexes kOps. Which fields count depends on kind; the others
    // hold values that are ignored.
    int col, col2, op;
    double a, b;  // whole or half values
    std::vector<double> list;
};
using Conjunct = std::vector<Atom>;  // a disjunction

const char *kCols[] = {"x", "y", "z"};
// The position in this array is the operator code used by cmp3, op_of and the literal 5 (>=) and 3
// (<=) in atom_truth. Change the order in all of them together.
const char *kOps[] = {"=", "<>", "<", "<=", ">", ">="};

std::string num(double v) {
    const int whole = int(v);
    return whole == v ? std::to_string(whole) : std::to_string(whole) + ".5";
}

// Writes the SQL that the engine parses, while atom_truth evaluates the same atom directly. The
// two must agree on each kind, or the brute-force test compares different conditions.
std::string atom_text(const Atom &a) {
    const std::string c = kCols[a.col];
    switch (a.kind) {
        case 0: return c + " " + kOps[a.op] + " " + num(a.a);
        case 1: return c + " BETWEEN " + num(a.a) + " AND " + num(a.b);
        case 2: return c + " IS NULL";
        case 3: return c + " IS NOT NULL";
        case 4: {
            std::string s = c + " IN (";
            for (size_t i = 0; i < a.list.size(); i++) s += (i ? ", " : "") + num(a.list[i]);
            return s + ")";
        }
        default: return c + " " + kOps[a.op] + " " + kCols[a.col2];
    }
}

// Three-valued: 1 TRUE, 0 FALSE, -1 UNKNOWN.
int cmp3(std::optional<double> l, std::optional<double> r, int op) {
    // A NULL on either side makes the comparison UNKNOWN, whatever the operator.
    if (!l || !r) return -1;
    switch (op) {
        case 0: return *l == *r;
        case 1: return *l != *r;
        case 2: return *l < *r;
        case 3: return *l <= *r;
        case 4: return *l > *r;
        default: return *l >= *r;
    }
}
// FALSE decides an AND even beside UNKNOWN: and3(-1, 0) is 0, while and3(-1, 1) is -1.
int and3(int a, int b) { return a == 0 || b == 0 ? 0 : a == -1 || b == -1 ? -1 : 1; }
// The mirror image, where TRUE decides: or3(-1, 1) is 1 and or3(-1, 0) is -1.
int or3(int a, int b) { return a == 1 || b == 1 ? 1 : a == -1 || b == -1 ? -1 : 0; }

using Row = std::optional<int>[3];

// The reference side of the comparison: it works from the atom and the row alone and touches no
// engine code.
int atom_truth(const Atom &a, const Row &row) {
    const std::optional<double> v = row[a.col] ? std::optional<double>(*row[a.col]) : std::nullopt;
    switch (a.kind) {
        case 0: return cmp3(v, a.a, a.op);
        // BETWEEN is >= low AND <= high. With the bounds the wrong way round, such as 3 and 1, no
        // row gives TRUE.
        case 1: return and3(cmp3(v, a.a, 5), cmp3(v, a.b, 3));
        case 2: return v ? 0 : 1;
        case 3: return v ? 1 : 0;
        case 4: {
            // Generated lists hold no NULL, so UNKNOWN can come only from the tested column; a
            // value that isn't found is plainly FALSE.
            if (!v) return -1;
            for (double x : a.list)
                if (x == *v) return 1;
            return 0;
        }
        default: {
            const std::optional<double> w = row[a.col2] ? std::optional<double>(*row[a.col2]) : std::nullopt;
            return cmp3(v, w, a.op);
        }
    }
}

// The value of an expression node under the row.
std::optional<double> node_value(dfe_Base *n, const Row &row) {
    n = res(n);
    if (a_column_def *c = n->GetColumn()) {
        for (int i = 0; i < 3; i++)
            if (std::string(c->name()) == kCols[i]) return row[i] ? std::optional<double>(*row[i]) : std::nullopt;
        // The row has values for x, y and z alone, so any other column is reported as a failure
        // and read as NULL.
        ADD_FAILURE() << "column " << c->name();
        return std::nullopt;
    }
    if (n->GetKind() == DFE_KIND_Cast && n->ChildCount() == 1) return node_value(n->Child(0), row);
    a_value v;
    val_init(v);
    if (!n->GetConstantValue(v)) {
        ADD_FAILURE() << "no value for " << n->ClassName();
        return std::nullopt;
    }
    std::optional<double> out;
    // Doubles keep a half bound such as 1.5 as it is, so an integer column is compared with the
    // exact bound and not a rounded one.
    if (!v.null) out = val_to_estimate(v);
    val_release(v);
    return out;
}

// Translates the engine's comparison codes to positions in kOps, so both sides share cmp3.
// DFE_CMP_GE falls to the default.
int op_of(uint8_t op) {
    switch (op) {
        case DFE_CMP_EQ: return 0;
        case DFE_CMP_NE: return 1;
        case DFE_CMP_LT: return 2;
        case DFE_CMP_LE: return 3;
        case DFE_CMP_GT: return 4;
        default: return 5;
    }
}

// Evaluates the rewritten tree by recursion, in the same three values as atom_truth. A predicate
// kind that a new rewrite starts to produce needs a case here, or it is reported as unexpected.
int node_truth(dfe_Base *n, const Row &row) {
    n = res(n);
    switch (n->GetKind()) {
        case DFE_KIND_PredConst: {
            const int t = static_cast<dfe_PredConst *>(n)->truth;
            return t > 0 ? 1 : t == 0 ? 0 : -1;
        }
        case DFE_KIND_PredCmp: {
            auto *c = static_cast<dfe_PredCmp *>(n);
            return cmp3(node_value(c->leftOperand, row), node_value(c->rightOperand, row), op_of(c->op));
        }
        case DFE_KIND_PredBetween: {
            auto *b = static_cast<dfe_PredBetween *>(n);
            const std::optional<double> t = node_value(b->tested, row);
            // lowOp and highOp are read with the tested value on the left: for (1,5) the checks
            // are t > 1 and t < 5.
            return and3(cmp3(t, node_value(b->low, row), op_of(b->lowOp)),
                        cmp3(t, node_value(b->high, row), op_of(b->highOp)));
        }
        case DFE_KIND_PredIsNull:
            return node_value(static_cast<dfe_PredIsNull *>(n)->operand, row) ? 0 : 1;
        case DFE_KIND_PredNot: {
            const int t = node_truth(static_cast<dfe_PredNot *>(n)->child, row);
            // UNKNOWN stays UNKNOWN under NOT; 1 - t swaps the other two.
            return t < 0 ? -1 : 1 - t;
        }
        case DFE_KIND_PredInList: {
            auto *in = static_cast<dfe_PredInList *>(n);
            const std::optional<double> t = node_value(in->tested->node(0), row);
            if (!t) return -1;
            for (uint32_t i = 0; i < in->values->Count(); i++) {
                a_value v = in->values->At(i);
                if (val_to_estimate(v) == *t) return 1;
            }
            return 0;
        }
        case DFE_KIND_PredAnd:
        case DFE_KIND_PredOr: {
            const bool isAnd = n->GetKind() == DFE_KIND_PredAnd;
            // Starts from the value that changes nothing: TRUE for AND, FALSE for OR.
            int t = isAnd ? 1 : 0;
            for (uint32_t i = 0; i < n->ChildCount(); i++) {
                const int c = node_truth(n->Child(i), row);
                t = isAnd ? and3(t, c) : or3(t, c);
            }
            return t;
        }
        default:
            ADD_FAILURE() << "unexpected " << n->ClassName();
            return -1;
    }
}

Atom random_atom(std::mt19937 &rng) {
    std::uniform_int_distribution<int> kind(0, 9), col(0, 2), op(0, 5), val(0, 3), half(0, 3);
    // Mostly whole values; a half one now and then, which converts to the
    // integer columns inexactly.
    auto value = [&] { return double(val(rng)) + (half(rng) == 0 ? 0.5 : 0.0); };
    Atom a{};
    const int k = kind(rng);
    // Out of ten draws, four are comparisons with a constant, two are IN lists, and BETWEEN, IS
    // NULL, IS NOT NULL and column against column get one each.
    a.kind = k <= 3 ? 0 : k == 4 ? 1 : k == 5 ? 2 : k == 6 ? 3 : k <= 8 ? 4 : 5;
    a.col = col(rng);
    // Picks one of the two other columns, so a column is not compared with itself: for col 2 the
    // offsets 1 and 2 give 0 and 1.
    a.col2 = (a.col + 1 + col(rng) % 2) % 3;
    a.op = op(rng);
    a.a = value();
    a.b = value();
    if (a.kind == 4) {
        // val gives 0 to 3, so the length is 1, 2, 3 or 1 again. Values may repeat within the
        // list.
        const int n = 1 + val(rng) % 3;
        for (int i = 0; i < n; i++) a.list.push_back(value());
    }
    return a;
}

TEST(PreOptimise, BruteForceAcceptsTheSameRows) {
    const int kRounds = 1500;
    // A fixed seed, so a failing round can be run again.
    std::mt19937 rng(20261218);
    int checked = 0;
    for (int round = 0; round < kRounds; round++) {
        std::uniform_int_distribution<int> nconj(1, 4), ndisj(1, 3);
        std::vector<Conjunct> cond(nconj(rng));
        for (Conjunct &c : cond) {
            const int n = ndisj(rng);
            for (int i = 0; i < n; i++) c.push_back(random_atom(rng));
        }
        std::string text;
        for (const Conjunct &c : cond) {
            std::string d;
            for (const Atom &a : c) d += (d.empty() ? "" : " OR ") + atom_text(a);
            // The brackets are needed because AND binds tighter than OR; without them the parsed
            // condition would differ from the list of disjunctions evaluated below.
            text += (text.empty() ? "" : " AND ") + ("(" + d + ")");
        }
        for (const bool skipRanges : {false, true}) {
            // The same text is built afresh for the second pass, since the first one rewrote its
            // tree in place.
            Fixture f;
            if (skipRanges) f.set_switch("predopt_skip_betweens");
            std::vector<dfe_Base *> out = f.optimise(text);
            // An empty list accepts every row.
            std::string got = shapes(out);
            // Every assignment: x, y in {NULL, 0..3}; z in {0..3}.
            for (int xi = -1; xi < 4; xi++)
                for (int yi = -1; yi < 4; yi++)
                    for (int zi = 0; zi < 4; zi++) {
                        Row row;
                        row[0] = xi < 0 ? std::nullopt : std::optional<int>(xi);
                        row[1] = yi < 0 ? std::nullopt : std::optional<int>(yi);
                        row[2] = zi;
                        // The condition is an AND of ORs, so the outer value starts TRUE and the
                        // inner one FALSE.
                        int want = 1;
                        for (const Conjunct &c : cond) {
                            int t = 0;
                            for (const Atom &a : c) t = or3(t, atom_truth(a, row));
                            want = and3(want, t);
                        }
                        int have = 1;
                        for (dfe_Base *n : out) have = and3(have, node_truth(n, row));
                        // Only acceptance is compared, because a search condition keeps a row just
                        // when it is TRUE. For x > 5 AND x < 3 with x NULL the original is UNKNOWN
                        // and the rewritten one FALSE; both reject the row, so that counts as
                        // equal.
                        ASSERT_EQ(have == 1, want == 1)
                            << text << (skipRanges ? " (no range merging)" : "") << "\n  became " << got
                            << "\n  at x=" << xi << " y=" << yi << " z=" << zi;
                        checked++;
                    }
        }
    }
    // 5 values of x by 5 of y by 4 of z make 100 rows, checked in two passes for each round: 1500
    // * 2 * 100 = 300000. It guards against loops that quietly check less.
    EXPECT_EQ(checked, kRounds * 2 * 100);
}

}  // namespace
