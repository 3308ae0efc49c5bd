// The node model on hand-built trees: kind tests through the parent kinds,
// structural hashes, equivalence (through pass-through nodes, replacements
// and the optimizer's links), what Clone shares and what it copies, and
// the node base's flags and values.
#include <gtest/gtest.h>

#include <string>

#include "engine/builtins/builtin_properties.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_structural.h"
#include "engine/store/heap_relocation.h"
#include "tests/engine/expr/expr_support.h"

namespace {

using namespace expr_test;

// IsKind matches the exact kind only, while IsA also accepts the kinds above it. The nodes are
// built without children or with null operands, since these tests depend on the node's own kind
// alone.
TEST(NodeKinds, KindTestsFollowTheParentKinds) {
    Heap heap;
    struct Case {
        dfe_Base *node;
        int kind;
        std::vector<int> is_a;      // kinds it is
        std::vector<int> is_not_a;  // kinds it is not
        const char *name;
    } cases[] = {
        {nary<TBitAnd>(heap, {}), 10, {10, 34, 32, 3, 1}, {2, 4, 5, 6, 33, 35, 56}, "dfe_Bit_And"},
        {add(heap, nullptr, nullptr), 7, {7, 6, 2, 1}, {3, 8, 14, 34}, "dfe_Add"},
        {konst(heap, 1), 18, {18, 17, 5, 1}, {19, 22, 49}, "dfe_ConstScalar"},
        {field(heap, 1), 27, {27, 49, 5, 1}, {50, 28, 17}, "dfe_FieldRead"},
        {nary<TAnd>(heap, {}), 73, {73, 67, 59, 56, 1}, {57, 74, 66, 3}, "dfe_PredAnd"},
        {nary<TCount>(heap, {}), 42, {42, 41, 32, 3, 1}, {34, 43}, "dfe_Count"},
        {nary<TIf>(heap, {}), 48, {48, 47, 3, 1}, {32, 56}, "dfe_If"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.node->GetKind(), c.kind);
        EXPECT_STREQ(c.node->ClassName(), c.name);
        EXPECT_TRUE(c.node->IsKind(c.kind));
        for (int k : c.is_a) {
            EXPECT_TRUE(c.node->IsA(k)) << c.name << " IsA " << k;
            // The node's own kind is also in the is_a list and is the one entry for which IsKind
            // must be true.
            if (k != c.kind) {
                EXPECT_FALSE(c.node->IsKind(k)) << c.name << " IsKind " << k;
            }
        }
        for (int k : c.is_not_a) EXPECT_FALSE(c.node->IsA(k)) << c.name << " IsA " << k;
        // Numbers that name no kind have to answer false, as a caller may pass one without
        // checking its range first.
        for (int k : {0, -1, 83, 1000}) EXPECT_FALSE(c.node->IsA(k)) << c.name << " IsA " << k;
    }
    EXPECT_TRUE(cases[0].node->SameKind(nary<TBitAnd>(heap, {})));
    EXPECT_FALSE(cases[0].node->SameKind(cases[1].node));
    // The is-a table against the parent chain of every kind.
    for (int k = 1; k <= DFE_KIND_COUNT; k++) {
        int chain = 0;
        // Parent 0 ends the walk above the root. For Add the steps are 7, 6, 2, 1, so chain
        // becomes 4; for PredAnd they are 73, 67, 59, 56, 1, so it becomes 5.
        for (int p = k; p != 0; p = dfe_kind_parents[p]) {
            EXPECT_TRUE(dfe_kind_is_a(k, p)) << k << " " << p;
            chain++;
        }
        EXPECT_LE(chain, 6) << k;  // a type test walks at most six levels of class
        EXPECT_TRUE(dfe_kind_is_a(k, DFE_KIND_Base));
    }
}

// A tree of constants, columns and operators in the shape the cases name.
struct Trees {
    Heap heap;
    TestQuantifier base_table{0}, derived{5};
    // Each call builds new nodes, so two equal results can only match by structure and not by
    // address. C++ leaves open which operand is built first, so no test may rely on the node
    // numbers of the two leaves.
    dfe_Base *sum(int a, int column) { return add(heap, konst(heap, a), field(heap, column, &base_table)); }
};

// Equivalence is structural and ordered: 1 + column and column + 1 are different trees here,
// although addition commutes. Pass-through nodes are looked through on either side and at any
// depth tried.
TEST(NodeHashes, EquivalentTreesHashAlike) {
    Trees t;
    struct Case {
        const char *what;
        dfe_Base *a, *b;
        bool equivalent;
    } cases[] = {
        {"two separately built sums", t.sum(1, 3), t.sum(1, 3), true},
        {"another constant", t.sum(1, 3), t.sum(2, 3), false},
        {"another column", t.sum(1, 3), t.sum(1, 4), false},
        {"operands swapped", t.sum(1, 3), add(t.heap, field(t.heap, 3, &t.base_table), konst(t.heap, 1)), false},
        {"a pass-through node on top", dfe_BuiltinNop::Wrap(t.heap, t.sum(1, 3)), t.sum(1, 3), true},
        {"pass-through nodes on both sides", dfe_BuiltinNop::Wrap(t.heap, dfe_BuiltinNop::Wrap(t.heap, t.sum(5, 1))),
         dfe_BuiltinNop::Wrap(t.heap, t.sum(5, 1)), true},
        {"unary over n-ary", neg(t.heap, nary<TBitAnd>(t.heap, {konst(t.heap, 7), konst(t.heap, 8)})),
         neg(t.heap, nary<TBitAnd>(t.heap, {konst(t.heap, 7), konst(t.heap, 8)})), true},
        {"an n-ary node with one child less", nary<TBitAnd>(t.heap, {konst(t.heap, 7), konst(t.heap, 8)}),
         nary<TBitAnd>(t.heap, {konst(t.heap, 7)}), false},
        {"another kind, same children", nary<TBitAnd>(t.heap, {konst(t.heap, 7)}),
         nary<TAnd>(t.heap, {konst(t.heap, 7)}), false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.a->Equivalent(c.b, 0), c.equivalent) << c.what;
        // The comparison is repeated with the sides exchanged, because a pass-through node may
        // stand on just one of them.
        EXPECT_EQ(c.b->Equivalent(c.a, 0), c.equivalent) << c.what;
        // Only equivalent pairs must share a hash. Different trees may collide, so nothing is
        // asserted about their hashes.
        if (c.equivalent) {
            EXPECT_EQ(c.a->GetHash(), c.b->GetHash()) << c.what;
        }
    }
    // A pass-through node hashes like its child.
    dfe_Base *s = t.sum(9, 9);
    EXPECT_EQ(dfe_BuiltinNop::Wrap(t.heap, s)->GetHash(), s->GetHash());
    // Asking for a hash leaves it on the node, marked as computed, so later calls can reuse it.
    EXPECT_TRUE(s->IsHashComputed());
    // The leaf formula: 1 XOR (kind << 4) XOR (opcode << 2) XOR domain.
    dfe_Base *leaf = node<TOuterRef>(t.heap);
    // With kind 55, opcode 1 and domain 5 this is 1 XOR 880 XOR 4 XOR 5 = 880. The literals pin
    // the defaults of a new node too: an opcode other than 1 would change the result.
    EXPECT_EQ(leaf->GetHash(), (1u ^ (55u << 4) ^ (1u << 2) ^ 5u));
}

// Each variation starts from a new copy of the same sum and is made before that copy is first
// compared, since a hash computed earlier would stay on the node and not reflect the change.
TEST(NodeHashes, OpcodeDomainAndFlagsTakePart) {
    Trees t;
    dfe_Base *a = t.sum(1, 3), *b = t.sum(1, 3);
    b->opcode = 2;
    EXPECT_FALSE(a->Equivalent(b, 0));
    dfe_Base *c = t.sum(1, 3);
    dfe_domain_init(&c->domain, 7, 0, 0, 0);
    EXPECT_FALSE(a->Equivalent(c, 0));
    dfe_Base *d = t.sum(1, 3);
    // Bits in flags fall into two groups: class flags change what a node means and count for
    // equivalence, marks are working notes and are ignored. A new flag has to be placed in the
    // right group.
    d->flags |= 0x04;  // a class flag
    EXPECT_FALSE(a->Equivalent(d, 0));
    dfe_Base *e = t.sum(1, 3);
    e->flags |= DFE_FLAG_MARK_C;  // marks do not
    EXPECT_TRUE(a->Equivalent(e, 0));
    dfe_Base *f = t.sum(1, 3);
    // One state bit counts as well: a string expression and an otherwise equal node without the
    // bit must not be merged.
    f->stateFlags |= DFE_STATE_STRING_EXPRESSION;
    EXPECT_FALSE(a->Equivalent(f, 0));
}

TEST(NodeEquivalence, ReplacementsAndOptimizerLinks) {
    Trees t;
    dfe_Base *a = t.sum(1, 3), *b = t.sum(2, 4), *c = t.sum(2, 4);
    EXPECT_FALSE(a->Equivalent(b, 0));
    // a replaced by c: a answers for c.
    a->AddExtra(new (a, HEAP_TAG_DFE_REPLACED_BY) a_dfe_replaced_by(c));
    a->stateFlags |= DFE_STATE_REPLACED;
    EXPECT_TRUE(a->Equivalent(b, 0));
    // The hash must follow the replacement even if the comparison above already left one on a;
    // otherwise equivalent nodes would land under different hashes.
    EXPECT_EQ(a->GetHash(), c->GetHash());
    // The optimizer's same-as link.
    dfe_Base *x = t.sum(5, 5), *y = t.sum(6, 6);
    EXPECT_FALSE(x->Equivalent(y, 0));
    // The link is stored on x alone, so the check with y on the left shows that both sides' extras
    // are consulted.
    x->GetOptimizerExtra()->same_as = y;
    EXPECT_TRUE(x->Equivalent(y, 0));
    EXPECT_TRUE(y->Equivalent(x, 0));
    EXPECT_TRUE(dfe_extras_linked(x, y));
    // Without a same-as link, only the node itself is linked.
    dfe_Base *z = t.sum(7, 7);
    // This creates an optimizer extra whose same_as is still unset. Having an extra must not count
    // as being linked to another node.
    z->GetOptimizerExtra();
    EXPECT_FALSE(dfe_extras_linked(z, y));
    EXPECT_TRUE(dfe_extras_linked(z, z));
}

TEST(NodeCloning, WhatIsSharedAndWhatIsCopied) {
    Trees t;
    TQuantRef *derived_ref = node<TQuantRef>(t.heap), *table_ref = node<TQuantRef>(t.heap);
    derived_ref->quantifier = &t.derived;
    table_ref->quantifier = &t.base_table;
    dfe_Base *shared_sum = t.sum(1, 2);
    // The bit only allows sharing; Clone uses it when its second argument asks for that. The same
    // node therefore appears twice in the cases, once shared and once copied.
    shared_sum->stateFlags |= DFE_STATE_SHARED;
    struct Case {
        const char *what;
        dfe_Base *node;
        int share;
        bool same;
    } cases[] = {
        {"a constant", konst(t.heap, 4), 0, true},
        {"a column read", field(t.heap, 1, &t.derived), 0, true},
        {"a reference to a base-table quantifier", table_ref, 0, true},
        {"a reference to a derived quantifier", derived_ref, 0, false},
        {"a shared subexpression with sharing", shared_sum, 1, true},
        {"a shared subexpression without sharing", shared_sum, 0, false},
        {"a sum", t.sum(3, 3), 1, false},
    };
    for (const Case &c : cases) {
        // The number of adopted nodes is taken first, so the growth can be put down to this one
        // Clone. It is checked as greater, not as one more, because a copied operator may bring
        // copied operands with it.
        const size_t before = t.heap->adopted.size();
        dfe_Base *copy = c.node->Clone(t.heap, c.share);
        ASSERT_NE(copy, nullptr) << c.what;
        EXPECT_EQ(copy == c.node, c.same) << c.what;
        if (!c.same) {
            EXPECT_TRUE(copy->Equivalent(c.node, 0)) << c.what;
            EXPECT_TRUE(t.heap->owns(copy)) << c.what;
            EXPECT_GT(t.heap->adopted.size(), before) << c.what;
        }
    }
    // A binary node copies its operator but shares its constant and column.
    dfe_Base *sum = t.sum(8, 9);
    // Both operands are leaves that Clone hands back as they are, so only the operator is new.
    // Code that changes such a leaf changes it for the source and the copy alike.
    auto *copy = static_cast<dfe_Binary *>(sum->Clone(t.heap, 0));
    EXPECT_NE(copy, sum);
    EXPECT_EQ(copy->left, static_cast<dfe_Binary *>(sum)->left);
    EXPECT_EQ(copy->right, static_cast<dfe_Binary *>(sum)->right);
    // Nested operators are copied.
    dfe_Base *nested = add(t.heap, t.sum(1, 1), neg(t.heap, konst(t.heap, 2)));
    // Sharing is requested here, but neither operand carries the shared bit, so both are copied
    // anyway.
    auto *nc = static_cast<dfe_Binary *>(nested->Clone(t.heap, 1));
    EXPECT_NE(nc->left, static_cast<dfe_Binary *>(nested)->left);
    EXPECT_NE(nc->right, static_cast<dfe_Binary *>(nested)->right);
    // An n-ary node gets its own row over the same children.
    dfe_Base *k1 = t.sum(1, 1), *k2 = t.sum(2, 2);
    auto *call = nary<TBitAnd>(t.heap, {k1, k2});
    // Unlike a binary node, an n-ary node does not clone its operands: k1 and k2 are sums, which
    // Clone would copy, yet the new row points at the originals.
    auto *cc = static_cast<dfe_NAry *>(call->Clone(t.heap, 0));
    EXPECT_NE(cc, call);
    EXPECT_NE(cc->children, call->children);
    EXPECT_EQ(cc->Child(0), k1);
    EXPECT_EQ(cc->Child(1), k2);
    EXPECT_EQ(cc->childCount, 2);
    // Writing through the copy shows that the rows are separate: a shared row would change the
    // source's first child as well.
    cc->SetChild(0, k2);
    EXPECT_EQ(call->Child(0), k1);  // the source's row is its own
    // A replaced node clones its replacement.
    dfe_Base *r = t.sum(4, 4), *by = neg(t.heap, konst(t.heap, 9));
    r->AddExtra(new (r, HEAP_TAG_DFE_REPLACED_BY) a_dfe_replaced_by(by));
    r->stateFlags |= DFE_STATE_REPLACED;
    // Clone looks through the replacement before it copies, so the result of cloning an Add is a
    // Neg. Callers must not assume that the copy has the kind of the node they cloned.
    dfe_Base *rc = r->Clone(t.heap, 1);
    EXPECT_EQ(rc->GetKind(), DFE_KIND_Neg);
    EXPECT_TRUE(rc->Equivalent(by, 0));
    // Every copy was adopted once.
    EXPECT_EQ(t.heap->readopted, 0);
}

// Sets state of each sort on the source to separate what describes the expression from what
// describes its place or its analysis. Of these, flags, opcode, the string-expression bit and the
// never-fold bit survive a copy.
TEST(NodeCloning, TheCopyKeepsWhatItShould) {
    Trees t;
    TestBuilder builder(t.heap);
    dfe_Base *s = t.sum(1, 2);
    s->stateFlags |= DFE_STATE_STRING_EXPRESSION | DFE_STATE_CONSTANCY_KNOWN;
    s->flags = DFE_FLAG_NULLABLE | 0x08 | DFE_FLAG_EVALUATED;
    s->flags2 = DFE_FLAG2_NEVER_FOLD | DFE_FLAG2_MARK_A | DFE_FLAG2_CLASS_USE;
    s->flags3 = DFE_FLAG3_ROOT | DFE_FLAG3_CSE_CANDIDATE;
    s->opcode = 77;
    // The low half of the word is the first bound and the high half the last, here 2 and 3. The
    // copy returns to all ones, which reads as -1 in both halves.
    s->SetRange(0x00030002u);
    s->GetOptimizerExtra();
    dfe_Base *c = s->Clone(t.heap, 0);
    EXPECT_EQ(c->stateFlags, DFE_STATE_STRING_EXPRESSION);
    EXPECT_EQ(c->flags, s->flags);
    EXPECT_EQ(c->flags2, DFE_FLAG2_NEVER_FOLD);
    EXPECT_EQ(c->flags3, 0);
    EXPECT_EQ(c->opcode, 77u);
    EXPECT_EQ(c->GetRange(), 0xFFFFFFFFu);
    // Extras stay behind because they belong to one node: an optimizer extra records its owner,
    // and that would still be the source.
    EXPECT_EQ(c->extras, nullptr);
    EXPECT_NE(c->nodeNumber, DFE_NO_NODE_NUMBER);
    // The copy gets a number of its own from the heap. Carrying over the source's would make Adopt
    // treat it as already adopted and leave it out of the heap's list.
    EXPECT_NE(c->nodeNumber, s->nodeNumber);
}

// A predicate duplicates as its clone; anything else as a pass-through node.
TEST(NodeCloning, Duplicates) {
    Trees t;
    dfe_Base *s = t.sum(1, 2);
    // The wrapper points at s itself and not at a clone, so both places keep using one subtree,
    // and a later change to s shows through the duplicate.
    dfe_Base *d = s->Duplicate(t.heap);
    EXPECT_EQ(d->GetKind(), DFE_KIND_BuiltinNop);
    EXPECT_EQ(d->Child(0), s);
    EXPECT_TRUE(dfe_domain_equal(d->domain, s->domain));
    EXPECT_TRUE(d->Equivalent(s, 0));
    EXPECT_STREQ(d->GetMeta()->name, "dfe_NOP");
    EXPECT_TRUE(t.heap->owns(d));
    dfe_Base *p = nary<TAnd>(t.heap, {s, konst(t.heap, 1)});
    dfe_Base *pd = p->Duplicate(t.heap);
    EXPECT_EQ(pd->GetKind(), DFE_KIND_PredAnd);
    EXPECT_NE(pd, p);
    EXPECT_TRUE(pd->Equivalent(p, 0));
    // A predicate marked as a shared subexpression still duplicates to a
    // node of its own, whose shared operands stay shared.
    dfe_Base *shared_operand = t.sum(3, 4);
    shared_operand->stateFlags |= DFE_STATE_SHARED;
    dfe_Base *sp = nary<TAnd>(t.heap, {shared_operand, konst(t.heap, 1)});
    sp->stateFlags |= DFE_STATE_SHARED;
    // The shared bit on a predicate would let a sharing Clone return the node itself. Duplicate
    // must not do that, since its caller needs a second node; only the operands may be shared.
    dfe_Base *spd = sp->Duplicate(t.heap);
    EXPECT_NE(spd, sp);
    EXPECT_EQ(spd->GetKind(), DFE_KIND_PredAnd);
    EXPECT_TRUE(spd->Equivalent(sp, 0));
    EXPECT_EQ(spd->Child(0), shared_operand);
    EXPECT_TRUE(t.heap->owns(spd));
    dfe_Base *sum_under = add(t.heap, shared_operand, konst(t.heap, 2));
    dfe_Base *bp = nary<TAnd>(t.heap, {sum_under});
    bp->stateFlags |= DFE_STATE_SHARED;
    auto *bpd = static_cast<dfe_NAry *>(bp->Duplicate(t.heap));
    EXPECT_NE(bpd, bp);
    EXPECT_EQ(bpd->Child(0), sum_under);  // an n-ary copy keeps its children
    EXPECT_EQ(t.heap->readopted, 0);
    // The pass-through node takes the child's exact domain.
    dfe_Base *v = node<TOuterRef>(t.heap);
    dfe_domain_init(&v->domain, 15, 42, 0, 1);
    dfe_Base *vd = v->Duplicate(t.heap);
    EXPECT_EQ(vd->domain.length, 42);
    EXPECT_EQ(vd->domain.char_length, 1);
}

// A small property table for the test below. Only id 146 is non-deterministic; the word for other
// ids must leave a builtin deterministic, which the row_number descriptor checks.
class Properties final : public blt_PropertyTable {
public:
    uint32_t PropertyWord(int id) const override { return id == 146 ? BLT_PROP_NON_DETERMINISTIC : 0x00080000u; }
};

TEST(NodeBase, FlagsValuesAndDescriptors) {
    Trees t;
    dfe_Base *s = t.sum(1, 2);
    EXPECT_FALSE(s->IsNullable());
    // The argument is not a plain truth value: 3 turns nullability on and 2 turns it off, although
    // both are non-zero.
    dfe_set_nullable(s, 3);
    EXPECT_TRUE(s->IsNullable());
    dfe_set_nullable(s, 2);
    EXPECT_FALSE(s->IsNullable());
    EXPECT_EQ(s->SetMarkC(), s);
    EXPECT_TRUE(s->IsMarkC());
    EXPECT_FALSE(s->IsMarkD());
    s->SetCseCandidate(true);
    s->SetRootExpression(true);
    EXPECT_TRUE(s->IsCseCandidate() && s->IsRootExpression() && !s->IsAlwaysEvaluated());
    s->SetCseCandidate(false);
    EXPECT_FALSE(s->IsCseCandidate());
    // The halves are signed 16-bit numbers: 0xFFFF in the low half reads as -1 and 0x0005 in the
    // high half as 5.
    s->SetRange(0x0005FFFFu);
    EXPECT_EQ(s->rangeFirst, -1);
    EXPECT_EQ(s->rangeLast, 5);

    // Truths of current values.
    EXPECT_EQ(konst(t.heap, 1)->ConstantTruth(), 1);
    EXPECT_EQ(konst(t.heap, 0)->ConstantTruth(), 0);
    // The truth of a node has three answers, so a caller that tests it as a boolean would take the
    // unknown -1 for true.
    EXPECT_EQ(s->ConstantTruth(), -1);  // no current value
    a_value v;
    val_init(v);
    EXPECT_FALSE(s->GetKnownValue(v));
    EXPECT_FALSE(s->HasKnownValue());
    val_set_int32(v, 5, 41);
    // An estimate makes a value known without making the node a constant. It is kept as an extra,
    // and the walk below counts those extras to show that a node holds one at most.
    dfe_record_estimate(s, v);
    val_set_int32(v, 5, 42);
    dfe_record_estimate(s, v);  // the second replaces the first
    int kept = 0;
    for (a_dfe_extra *e = s->extras; e; e = e->next) kept += e->kind == DFE_EXTRA_ESTIMATED_VALUE;
    EXPECT_EQ(kept, 1);
    a_value known;
    val_init(known);
    EXPECT_TRUE(s->HasKnownValue());
    EXPECT_TRUE(s->GetKnownValue(known));
    int64_t x = 0;
    EXPECT_TRUE(val_get_int64_exact(known, &x));
    EXPECT_EQ(x, 42);
    val_release(known);
    val_release(v);

    // Descriptors: non-determinism from the property word.
    static const uint8_t args[8] = {};
    static const dfe_SimpleMeta rand_meta("rand", 12, args, 0, 200, nullptr, 0, 146);
    static const dfe_SimpleMeta row_number("row_number", 5, args, 0, 201, nullptr, 0, DFE_BUILTIN_ROW_NUMBER);
    dfe_Base *call = nary<TBitAnd>(t.heap, {});
    call->meta = &rand_meta;
    // Id 146 is looked up in the installed property table, not stored in the descriptor, so
    // without a table the node passes as deterministic.
    EXPECT_FALSE(call->IsNonDeterministic());  // no registry: deterministic
    static const Properties properties;
    blt_set_property_table(&properties);
    // The node and its descriptor are unchanged since the last check; only the table is new. The
    // answer is therefore worked out at each call and not remembered on the node.
    EXPECT_TRUE(call->IsNonDeterministic());
    EXPECT_FALSE(call->IsCacheable());
    EXPECT_TRUE(call->IsBuiltin(146));
    EXPECT_FALSE(call->IsRowNumber());
    call->meta = &row_number;
    EXPECT_FALSE(call->IsNonDeterministic());
    EXPECT_TRUE(call->IsRowNumber());
    EXPECT_TRUE(call->IsCacheable());
    // The table is global, so it is taken out again: the first determinism check in this test
    // needs to start without one.
    blt_set_property_table(nullptr);
    EXPECT_EQ(rand_meta.OverloadCount(), 1);
    // A simple descriptor has a single overload and returns it for whatever index is asked, even
    // 5.
    EXPECT_EQ(rand_meta.Overload(5), rand_meta.Overload(0));
    EXPECT_EQ(rand_meta.Overload(0)->result_type, 12);

    // The expression cache: user functions and subqueries.
    EXPECT_TRUE(nary<TUserFn>(t.heap, {})->UsesExpressionCache());
    EXPECT_FALSE(s->UsesExpressionCache());
}

// A node holds one extra of a kind at a time. GetOptimizerExtra creates it on first use and then
// returns the same object, while FindOptimizerExtra only looks, so a null from it means that none
// was made.
TEST(NodeExtras, OneOfEachKind) {
    Trees t;
    dfe_Base *s = t.sum(1, 2);
    a_dfe_optimizer_extra *x = s->GetOptimizerExtra();
    EXPECT_EQ(s->GetOptimizerExtra(), x);
    EXPECT_EQ(x->owner, s);
    s->RemoveExtra(DFE_EXTRA_OPTIMIZER);
    EXPECT_EQ(s->FindOptimizerExtra(), nullptr);
    EXPECT_NE(s->GetOptimizerExtra(), nullptr);
    s->RemoveExtra(DFE_EXTRA_USE_FOR_NAME);  // none: nothing happens
    dfe_Base *r = konst(t.heap, 3), *r2 = konst(t.heap, 4);
    EXPECT_EQ(s->GetComputedReplacement(), nullptr);
    s->SetComputedReplacement(r);
    // The second call has to replace the first entry. If it only added one, the newest might still
    // be found, but the count below would be 2.
    s->SetComputedReplacement(r2);
    EXPECT_EQ(s->GetComputedReplacement(), r2);
    int computed = 0;
    for (a_dfe_extra *e = s->extras; e; e = e->next) computed += e->kind == DFE_EXTRA_COMPUTED_REPLACEMENT;
    EXPECT_EQ(computed, 1);
    // The representative: the optimizer's, else the replacement, else the node.
    dfe_Base *n = t.sum(5, 5);
    EXPECT_EQ(dfe_representative(n), n);
    n->AddExtra(new (n, HEAP_TAG_DFE_REPLACED_BY) a_dfe_replaced_by(r));
    n->stateFlags |= DFE_STATE_REPLACED;
    EXPECT_EQ(dfe_representative(n), r);
    // The optimizer's choice overrides the replacement while both are present; neither removes the
    // other.
    n->GetOptimizerExtra()->representative = r2;
    EXPECT_EQ(dfe_representative(n), r2);
    // Optimizer links and replaced children.
    dfe_Base *top = add(t.heap, n, konst(t.heap, 1));
    // The child n has a representative, r2, and a replacement, r. The parent is relinked to r, so
    // this step follows replacements only and leaves the optimizer's choice aside.
    top->ResolveReplacedChildren();
    EXPECT_EQ(top->Child(0), r);
    // Releasing drops the whole optimizer extra and with it the representative; asking for the
    // optimizer's predicate afterwards gives null and not an error.
    n->ReleaseOptimizerLinks();
    EXPECT_EQ(n->FindOptimizerExtra(), nullptr);
    EXPECT_EQ(n->GetOptimizerPredicate(), nullptr);
}

// Build heaps never relocate: no node, extra or collection tag has a
// pointer layout, so the store refuses them in a relocatable heap instead
// of leaving their pointers dangling after a move.
TEST(NodeHeaps, NodeTagsStayOutOfRelocatableHeaps) {
    for (int k = 1; k <= DFE_KIND_COUNT; k++) {
        // A tag of 0 means that the kind has no heap tag of its own, so there is nothing to ask
        // the store about.
        if (dfe_kind_heap_tags[k] != 0) {
            EXPECT_FALSE(heap_tag_relocatable(dfe_kind_heap_tags[k])) << k;
        }
    }
    // The casts give the list a single element type, which C++ needs to deduce it. A collection or
    // extra that gets a new tag has to be added here by hand, as no table is swept for these.
    for (uint16_t tag :
         {uint16_t(HEAP_TAG_DFE_ROW), uint16_t(HEAP_TAG_QOG_DICT_EXPR), uint16_t(468), uint16_t(469), uint16_t(470),
          uint16_t(471), uint16_t(472), uint16_t(473), uint16_t(474), uint16_t(476), uint16_t(477)})
        EXPECT_FALSE(heap_tag_relocatable(tag)) << tag;
}

}  // namespace
