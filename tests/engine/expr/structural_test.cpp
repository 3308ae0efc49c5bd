// The structural node classes and the tree tests: child slots, Init from a
// build record, the result writer, constancy during an iteration, parallel
// safety, foldability and the small searches.
#include <gtest/gtest.h>

#include "engine/build/option_snapshot.h"
#include "engine/expr/dfe_structural.h"
#include "engine/expr/dfe_tree_tests.h"
#include "engine/values/compare_convert.h"
#include "tests/engine/expr/expr_support.h"
#include "tests/engine/value_strings/value_test_support.h"

namespace {

using namespace expr_test;

// The three child layouts treat a bad index differently. The unary node ignores the index, the
// binary node has no slot at index 2 and drops a store there, and the row node drops a store
// beyond its count without growing.
TEST(StructuralNodes, ChildSlots) {
    Heap heap;
    dfe_Base *a = konst(heap, 1), *b = konst(heap, 2), *x = konst(heap, 3);
    TNeg *n = neg(heap, a);
    EXPECT_EQ(n->ChildCount(), 1u);
    EXPECT_EQ(n->GetChild(5), &n->child);  // every index names the one child
    n->SetChild(3, b);
    EXPECT_EQ(n->child, b);
    TAdd *s = add(heap, a, b);
    EXPECT_EQ(s->GetChild(0), &s->left);
    EXPECT_EQ(s->GetChild(1), &s->right);
    EXPECT_EQ(s->GetChild(2), nullptr);
    s->SetChild(2, x);  // nothing
    EXPECT_EQ(s->left, a);
    EXPECT_EQ(s->right, b);
    s->SetChild(1, x);
    EXPECT_EQ(s->right, x);
    auto *call = nary<TBitAnd>(heap, {a, b});
    EXPECT_EQ(call->ChildCount(), 2u);
    call->SetChild(1, x);
    EXPECT_EQ(call->Child(1), x);
    call->SetChild(7, x);  // beyond the row: nothing
    EXPECT_EQ(call->ChildCount(), 2u);
    // A leaf has no slot even at index 0, so a caller must check GetChild for null before writing
    // through it.
    EXPECT_EQ(konst(heap, 1)->ChildCount(), 0u);
    EXPECT_EQ(konst(heap, 1)->GetChild(0), nullptr);
}

TEST(StructuralNodes, InitFromTheBuildRecord) {
    Heap heap;
    TestBuilder builder(heap);
    dfe_Base *a = konst(heap, 1), *b = node<TOuterRef>(heap);
    // Of the two operands just this one is nullable, so the checks below show that one nullable
    // child is enough to make the parent nullable.
    dfe_set_nullable(b, 1);
    dfe_BuildArgs args{};
    args.count = 2;
    args.children[0] = a;
    args.children[1] = b;
    args.domain = 9;
    args.opcode = 12;
    TAdd *s = node<TAdd>(heap);
    s->Init(&builder, args);
    EXPECT_EQ(s->left, a);
    EXPECT_EQ(s->right, b);
    EXPECT_TRUE(s->IsNullable());
    EXPECT_EQ(s->opcode, 12u);
    EXPECT_EQ(s->domain.precision(), 30);  // the snapshot's precision and scale
    EXPECT_EQ(s->domain.scale(), 6);
    auto *call = node<TBitAnd>(heap);
    // The record is reused: slots 0 and 1 still hold a and b, so the row becomes a, b, a, and b
    // again makes the call nullable. The count must be raised together with filling slot 2, as
    // Init takes its row size from it.
    args.count = 3;
    args.children[2] = a;
    call->Init(&builder, args);
    EXPECT_EQ(call->ChildCount(), 3u);
    EXPECT_EQ(call->childCount, 3);
    EXPECT_EQ(call->Child(2), a);
    EXPECT_TRUE(call->IsNullable());
    TNeg *n = node<TNeg>(heap);
    // The record still says three children and still carries the nullable b in slot 1. The unary
    // Init goes by slot 0 alone, so the result is not nullable.
    args.children[0] = a;
    n->Init(&builder, args);
    EXPECT_FALSE(n->IsNullable());
}

// The result writer pads when the statement's ansi_blanks is on and the
// database pads; a clone pads as its source does, and two writers are
// never equal.
TEST(StructuralNodes, ResultWriters) {
    Heap heap;
    TestBuilder builder(heap);
    static value_test::Coll latin("1252LATIN1", 'n');
    ASSERT_TRUE(latin.ok);
    // Static, because the resolver lambda below captures nothing and could not name a local of
    // automatic storage. It is built from latin, which therefore has to come first.
    static a_value_collations padding{latin.get(), latin.get(), latin.get(), true};
    dfe_BuildArgs args{};
    args.count = 1;
    args.children[0] = konst(heap, 1);
    args.domain = 5;
    for (int ansi : {0, 1}) {
        for (bool pads : {false, true}) {
            if (pads)
                val_set_collation_resolver([]() -> const a_value_collations * { return &padding; });
            else
                val_set_collation_resolver(nullptr);
            // Both settings must be in place before Init, because padBlanks is checked straight
            // after it. Of the four combinations only ansi 1 with a padding database gives 1; ansi
            // 1 with no resolver gives 0.
            builder.snapshot.values[OPTSNAP_ANSI_BLANKS] = uintptr_t(ansi);
            auto *w = ::new (heap_new(heap.h, 520, sizeof(dfe_PresWrite))) dfe_PresWrite(3, nullptr);
            w->Init(&builder, args);
            EXPECT_EQ(w->padBlanks, ansi && pads ? 1 : 0) << ansi << pads;
            // Even with a share argument of 1 the writer is copied rather than handed back, and
            // the copy keeps both the padding decision and the presentation type 3 given to the
            // constructor.
            dfe_Base *copy = w->Clone(heap, 1);
            ASSERT_NE(copy, w);
            EXPECT_EQ(static_cast<dfe_PresWrite *>(copy)->padBlanks, w->padBlanks);
            EXPECT_EQ(static_cast<dfe_PresWrite *>(copy)->presentationType, 3);
            EXPECT_FALSE(copy->Equivalent(w, 0));
            EXPECT_FALSE(w->Equivalent(w->Clone(heap, 1), 0));
        }
    }
    // The last pass leaves the resolver installed, and it outlives this test's loop, so it is
    // cleared here to keep padding out of tests that run later.
    val_set_collation_resolver(nullptr);
    EXPECT_STREQ(dfe_PresWrite::Meta()->name, "dfe_PresWrite");
    EXPECT_EQ(dfe_PresWrite::Meta()->id, DFE_META_INTERNAL_ID);
    EXPECT_EQ(dfe_PresWrite::Meta()->Overload(0)->opcode, DFE_OPCODE_NONE);
}

// An outer reference over the expression it stands for.
class TReadingOuter final : public dfe_Unary {
    // Has the kind of an outer reference but also a child, so a walk can either stop at it or go
    // into it. No test clones this node, so its CloneInto just yields null.
    DFE_NODE_KIND(OuterReference)
    dfe_Base *CloneInto(dfe_BuildHeap *, int) override { return nullptr; }
};

TEST(TreeTests, ConstancyDuringAnIteration) {
    Heap heap;
    TestQuantifier q(0);
    dfe_Base *outer = node<TOuterRef>(heap);
    struct Case {
        const char *what;
        dfe_Base *tree;
        // Expected answers for a second argument of 0, where outer references count as fixed, and
        // of 1, where the walk goes into them.
        bool constant_fixed_outer, constant_variable_outer;
    } cases[] = {
        {"constants", add(heap, konst(heap, 1), konst(heap, 2)), true, true},
        {"a column read", add(heap, konst(heap, 1), field(heap, 1, &q)), false, false},
        {"an aggregate", nary<TCount>(heap, {konst(heap, 1)}), false, false},
        // An outer reference counts as constant unless it is walked into;
        // this one refers to nothing that varies.
        {"an outer reference", neg(heap, outer), true, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(dfe_is_constant_during_iteration(c.tree, 0), c.constant_fixed_outer) << c.what;
        EXPECT_EQ(dfe_is_constant_during_iteration(c.tree, 1), c.constant_variable_outer) << c.what;
    }
    // An outer reference that stands for a column read: constant only
    // while outer references count as fixed.
    auto *ro = ::new (heap_new(heap.h, 523, sizeof(TReadingOuter))) TReadingOuter();
    ro->child = field(heap, 1, &q);
    // With 0 the answer is settled at ro itself; with 1 the walk reaches the column read below it
    // and the answer turns false.
    EXPECT_TRUE(dfe_is_constant_during_iteration(ro, 0));
    EXPECT_FALSE(dfe_is_constant_during_iteration(ro, 1));
    // The flags are computed once.
    dfe_Base *t = add(heap, konst(heap, 1), konst(heap, 2));
    // The query comes before the flag check because the query is what computes the constancy and
    // records it in stateFlags.
    EXPECT_FALSE(dfe_varies_within_iteration(t));
    EXPECT_TRUE(t->stateFlags & DFE_STATE_CONSTANCY_KNOWN);
    EXPECT_TRUE(dfe_varies_within_iteration(add(heap, konst(heap, 1), field(heap, 2, &q))));
}

TEST(TreeTests, ParallelSafety) {
    Heap heap;
    TestQuantifier q(0);
    THostVar *with_value = node<THostVar>(heap);
    THostVar *without_value = node<THostVar>(heap);
    // A fresh host variable has a value, which with_value relies on. Without one, the neg over
    // this variable is constant during the iteration but has no value, and that branch turns the
    // second IF false. The literal 0 branch is constant in both IFs too, but it has a value and
    // does no harm.
    without_value->has_value = false;
    auto *flagged = nary<TCount>(heap, {field(heap, 1, &q)});
    // This count differs from the plain count in the table by the flag alone, so the two cases
    // together show that the flag decides the answer.
    flagged->flagged = true;
    struct Case {
        const char *what;
        dfe_Base *tree;
        bool parallel;
    } cases[] = {
        {"arithmetic over columns", add(heap, field(heap, 1, &q), konst(heap, 2)), true},
        {"a user function", nary<TUserFn>(heap, {konst(heap, 1)}), false},
        {"an outer reference", neg(heap, node<TOuterRef>(heap)), false},
        {"a plain count", nary<TCount>(heap, {field(heap, 1, &q)}), true},
        {"a flagged count", flagged, false},
        // IF whose condition reads host variables that have values.
        {"IF over a host variable with a value", nary<TIf>(heap, {with_value, field(heap, 1, &q), konst(heap, 0)}),
         true},
        // A non-first branch constant during the iteration and without a
        // value: computed once and cached per iteration.
        {"IF with a constant branch without a value",
         nary<TIf>(heap, {field(heap, 1, &q), neg(heap, without_value), konst(heap, 0)}), false},
    };
    for (const Case &c : cases) EXPECT_EQ(c.tree->CanBeParallel(), c.parallel) << c.what;
}

TEST(TreeTests, FoldabilityAndSearches) {
    Heap heap;
    TestQuantifier q(0);
    EXPECT_FALSE(dfe_is_foldable_tree(field(heap, 1, &q)));
    EXPECT_TRUE(dfe_is_foldable_tree(konst(heap, 1)));
    EXPECT_TRUE(dfe_is_foldable_tree(add(heap, konst(heap, 1), konst(heap, 2))));
    // One column read anywhere among the operands is enough to stop folding, while two constants
    // under the same add fold.
    EXPECT_FALSE(dfe_is_foldable_tree(add(heap, konst(heap, 1), field(heap, 2, &q))));
    EXPECT_FALSE(dfe_is_foldable_tree(neg(heap, konst(heap, 1))));  // folds only at level 1

    dfe_Base *col = field(heap, 1, &q);
    dfe_Base *tree = add(heap, col, nary<TCount>(heap, {node<TOuterRef>(heap)}));
    EXPECT_FALSE(dfe_has_outer_reference(tree));  // inside the aggregate
    EXPECT_TRUE(dfe_has_outer_reference(node<TOuterRef>(heap)));
    // Built with the same argument as q, yet not found in the tree: quantifiers are matched by
    // identity, not by number.
    TestQuantifier other(0);
    EXPECT_TRUE(dfe_references_quantifier(tree, &q));
    EXPECT_FALSE(dfe_references_quantifier(tree, &other));
    EXPECT_NE(tree->FindOptimizerExtra(), nullptr);  // asking made the extras
    // Through a representative.
    dfe_Base *stand_in = konst(heap, 5);
    // The constant itself reads no column, so the search can find other only by following the
    // representative.
    stand_in->GetOptimizerExtra()->representative = field(heap, 4, &other);
    EXPECT_TRUE(dfe_references_quantifier(add(heap, stand_in, konst(heap, 1)), &other));
    EXPECT_FALSE(dfe_has_predicate(tree));
    EXPECT_TRUE(dfe_has_predicate(nary<TAnd>(heap, {col})));
    // Marks the column inside tree, not its root, so the search has to descend to find it. The
    // mark stays on for the rest of the test.
    col->stateFlags |= DFE_STATE_SHARED;
    EXPECT_TRUE(dfe_has_shared_subexpression(tree));
    EXPECT_FALSE(dfe_has_replaced_node(tree));
    dfe_Base *hidden = konst(heap, 9);
    hidden->stateFlags |= DFE_STATE_REPLACED;
    EXPECT_TRUE(dfe_has_replaced_node(nary<TCount>(heap, {hidden})));  // looks below aggregates
    dfe_Base *lv = konst(heap, 1);
    // The constant counts as a long value because of this domain, not its contents, and is found
    // one level down under the neg.
    dfe_domain_init(&lv->domain, 16, 0, 0, 0);
    EXPECT_TRUE(dfe_has_long_value(neg(heap, lv)));
    EXPECT_FALSE(dfe_has_long_value(tree));
    THostVar *absent = node<THostVar>(heap);
    absent->has_value = false;
    EXPECT_TRUE(dfe_has_execution_dependent(add(heap, konst(heap, 1), absent)));
    EXPECT_FALSE(dfe_has_execution_dependent(add(heap, konst(heap, 1), node<THostVar>(heap))));
    EXPECT_TRUE(dfe_is_deterministic(tree));
    // Set after a first true answer, so the next check would fail if that earlier answer were kept
    // and reused.
    tree->flags3 |= DFE_FLAG3_SKIP;
    EXPECT_FALSE(dfe_is_deterministic(tree));
    EXPECT_TRUE(dfe_has_aggregate_ref(tree));
    EXPECT_FALSE(dfe_has_aggregate_ref(col));
    EXPECT_EQ(tree->GetMaxCategory(), DFCAT_COMPARES);
    EXPECT_EQ(add(heap, konst(heap, 1), nary<TUserFn>(heap, {}))->GetMaxCategory(), DFCAT_USER_FUNC);
    // The user function below the count does not raise the category, while the same function
    // directly under an add does: the maximum is not taken through an aggregate.
    EXPECT_EQ(nary<TCount>(heap, {nary<TUserFn>(heap, {})})->GetMaxCategory(), DFCAT_COMPARES);
}

TEST(TreeTests, StringMarksAndNames) {
    Heap heap;
    TestQuantifier q(0);
    // Rewrites the node's domain in place and returns the same node, so calls can be wrapped
    // around the builders.
    auto text = [&](dfe_Base *n) {
        dfe_domain_init(&n->domain, 15, 10, 0, 0);
        return n;
    };
    dfe_Base *s1 = text(konst(heap, 1)), *s2 = text(konst(heap, 2));
    // Marking goes from the leaves up: both operands carry their marks before the concat over them
    // is marked.
    dfe_mark_string_expression(s1);
    dfe_mark_string_expression(s2);
    dfe_Base *concat = text(add(heap, s1, s2));
    dfe_mark_string_expression(concat);
    EXPECT_TRUE(concat->stateFlags & DFE_STATE_STRING_EXPRESSION);
    dfe_Base *col = text(field(heap, 1, &q));  // a column read never
    dfe_Base *reads = text(add(heap, s1, col));
    dfe_mark_string_expression(reads);
    EXPECT_FALSE(reads->stateFlags & DFE_STATE_STRING_EXPRESSION);
    dfe_Base *number = add(heap, konst(heap, 1), konst(heap, 2));
    // The mark is put on a numeric node by hand to show that the call also clears a stale mark,
    // not just sets a new one.
    number->stateFlags |= DFE_STATE_STRING_EXPRESSION;
    dfe_mark_string_expression(number);
    EXPECT_FALSE(number->stateFlags & DFE_STATE_STRING_EXPRESSION);

    dfe_Base *a = konst(heap, 1), *b = konst(heap, 2), *c = konst(heap, 3);
    // With no name set, a node resolves to itself.
    EXPECT_EQ(dfe_resolve_use_for_name(a), a);
    dfe_set_use_for_name(a, b);
    dfe_set_use_for_name(b, c);
    // The chain is followed to its end: a leads to b and b to c, so the answer is c rather than b.
    EXPECT_EQ(dfe_resolve_use_for_name(a), c);
    dfe_set_use_for_name(a, c);  // one extra, its expression replaced
    int names = 0;
    // The extras list is shared by several kinds, so just the name entries are counted; a second
    // one would mean that setting a name again had appended instead of replaced.
    for (a_dfe_extra *e = a->extras; e; e = e->next) names += e->kind == DFE_EXTRA_USE_FOR_NAME;
    EXPECT_EQ(names, 1);
    // The rows differ in length and both have gaps. Slot 0 pairs x with c, slot 1 has y but no
    // name, and slot 2 is unset in row and beyond the end of as, so the call must cope with both
    // and leave y resolving to itself.
    a_dfe_row *row = a_dfe_row::create(heap, 3), *as = a_dfe_row::create(heap, 2);
    dfe_Base *x = konst(heap, 7), *y = konst(heap, 8);
    row->set_node(0, x);
    row->set_node(1, y);
    as->set_node(0, c);
    dfe_row_set_use_for_names(row, as);
    EXPECT_EQ(dfe_resolve_use_for_name(x), c);
    EXPECT_EQ(dfe_resolve_use_for_name(y), y);
}

}  // namespace
