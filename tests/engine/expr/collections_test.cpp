// Expression rows, sets, subsets and dictionaries, and the reference
// collection that cross-indexes a query block's expressions through them.
#include <gtest/gtest.h>

#include "engine/expr/dfe_row.h"
#include "engine/optimizer/qog_block.h"
#include "tests/engine/expr/expr_support.h"

namespace {

using namespace expr_test;

std::vector<dfe_Base *> elements(const a_dfe_row_base &r) {
    std::vector<dfe_Base *> v;
    for (uint32_t i = 0; i < r.get_count(); i++) v.push_back(r.node(i));
    return v;
}

TEST(ExpressionRows, CopiesAndPointerOperations) {
    Heap heap;
    dfe_Base *a = konst(heap, 1), *b = konst(heap, 2), *c = konst(heap, 3);
    a_dfe_row *row = a_dfe_row::create(heap, 5);
    ASSERT_NE(row, nullptr);
    row->set_node(0, a);
    row->set_node(2, b);
    row->set_node(4, c);
    a_dfe_row *dense = a_dfe_row::copy_non_null(*row, heap);
    EXPECT_EQ(elements(*dense), (std::vector<dfe_Base *>{a, b, c}));
    uint32_t after = 0;
    a_dfe_row *mid = a_dfe_row::copy_range(*row, heap, 1, 4, &after);
    EXPECT_EQ(elements(*mid), (std::vector<dfe_Base *>{nullptr, b, nullptr}));
    EXPECT_EQ(after, 4u);
    EXPECT_EQ(elements(*a_dfe_row::copy_first(*row, heap, 2)), (std::vector<dfe_Base *>{a, nullptr}));
    EXPECT_EQ(elements(*a_dfe_row::copy_from(*row, heap, 3)), (std::vector<dfe_Base *>{nullptr, c}));
    EXPECT_EQ(a_dfe_row::copy_range(*row, heap, 4, 99)->get_count(), 1u);  // cut to the row

    a_dfe_row *dup = a_dfe_row::create(heap, 0);
    for (dfe_Base *e : {a, b, a, c, b}) dup->append_ptr(e);
    EXPECT_TRUE(dup->has_duplicate_ptrs());
    EXPECT_EQ(elements(*a_dfe_row::copy_first_unique(*dup, heap, 5)), (std::vector<dfe_Base *>{a, b, c}));
    EXPECT_EQ(elements(*a_dfe_row::copy_range_unique(*dup, heap, 2, 4)), (std::vector<dfe_Base *>{a, c}));
    EXPECT_EQ(dup->find_ptr_from(a, 1), 2);
    EXPECT_EQ(dup->find_ptr_from(c, 4), -1);

    a_dfe_row *holes = a_dfe_row::create(heap, 4);
    holes->set_node(0, a);
    holes->set_node(2, b);
    holes->compact_ptrs();
    EXPECT_EQ(elements(*holes), (std::vector<dfe_Base *>{a, b}));
    EXPECT_FALSE(holes->has_duplicate_ptrs());
    holes->add_ptr_unique(a);
    holes->add_ptr_unique(c);
    EXPECT_EQ(elements(*holes), (std::vector<dfe_Base *>{a, b, c}));
    EXPECT_EQ(holes->append_all(*dense), c);
    EXPECT_EQ(holes->get_count(), 6u);
    a_dfe_row *u = a_dfe_row::create(heap, 0);
    u->append_all_unique(*holes);
    EXPECT_EQ(elements(*u), (std::vector<dfe_Base *>{a, b, c}));
    EXPECT_EQ(a_dfe_row::create(heap, 0)->append_all(*a_dfe_row::create(heap, 0)), nullptr);
}

TEST(ExpressionSets, PositionsLiveInTheMembersExtras) {
    Heap heap;
    dfe_Base *a = konst(heap, 1), *b = konst(heap, 2), *c = konst(heap, 3);
    a_dfe_set *set = nullptr;
    EXPECT_EQ(dfe_set_add(a, &set, 2, heap), 0);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(dfe_set_add(b, &set, 2, heap), 1);
    EXPECT_EQ(dfe_set_add(a, &set, 2, heap), 0);  // already a member
    EXPECT_EQ(a->FindOptimizerExtra()->find_value(set), 0);
    EXPECT_EQ(set->find(b, 0), 1);
    EXPECT_EQ(set->find(c, 0), -1);
    // Removing leaves a null slot; adding again takes a new position.
    EXPECT_EQ(set->remove(a), 0);
    EXPECT_EQ(set->node(0), nullptr);
    EXPECT_EQ(a->FindOptimizerExtra()->find_value(set), -1);
    EXPECT_EQ(set->remove(a), -1);
    EXPECT_EQ(dfe_set_add(a, &set, 2, heap), 2);
    EXPECT_EQ(set->get_count(), 3u);
    // The capacity grows exactly to what is asked.
    EXPECT_EQ(set->get_capacity(), 3u);
    // A comparator finds a member the expression matches.
    dfe_Base *a_again = konst(heap, 1);
    set->comparator = [](dfe_Base *e, dfe_Base *x) {
        return static_cast<TConst *>(e)->value == static_cast<TConst *>(x)->value ? 0 : 1;
    };
    EXPECT_EQ(set->find(a_again, 0), 2);
    set->comparator = nullptr;
    // A destroyed set leaves no record behind in its members.
    a_dfe_optimizer_extra *xb = b->FindOptimizerExtra();
    a_dfe_set::destroy(set);
    EXPECT_EQ(xb->find_value(set), -1);
    EXPECT_EQ(xb->memberships, nullptr);
}

TEST(ExpressionSets, OptimizerExtraBookkeeping) {
    Heap heap;
    dfe_Base *a = konst(heap, 1);
    a_dfe_set *s1 = a_dfe_set::create(heap, 0), *s2 = a_dfe_set::create(heap, 0);
    a_dfe_optimizer_extra *x = a->GetOptimizerExtra();
    x->ptrmap_set(s1, 4);
    x->ptrmap_set(s2, 7);
    x->ptrmap_set(s1, 5);
    EXPECT_EQ(x->find_value(s1), 5);
    x->update_position(s2, 8);
    EXPECT_EQ(x->find_value(s2), 8);
    a_dfe_set *s3 = a_dfe_set::create(heap, 0);
    x->update_position(s3, 1);  // none recorded: nothing
    EXPECT_EQ(x->find_value(s3), -1);
    x->forget_set(s1);
    EXPECT_EQ(x->find_value(s1), -1);
    EXPECT_EQ(x->find_value(s2), 8);
    EXPECT_EQ(x->get_subset(0), nullptr);
    x->add_to_subset(2, 3, s2);
    x->add_to_subset(2, -1, s2);  // adds nothing
    ASSERT_NE(x->get_subset(2), nullptr);
    EXPECT_EQ(x->get_subset(2)->set, s2);
    EXPECT_TRUE(x->get_subset(2)->has(3));
    EXPECT_EQ(x->get_subset(2)->count(), 1u);
    EXPECT_EQ(x->get_subset(5), nullptr);
    a_dfe_subset copy(x->get_subset(2));
    EXPECT_TRUE(copy.has(3));
    EXPECT_EQ(copy.set, s2);
    a->RemoveExtra(DFE_EXTRA_OPTIMIZER);  // frees its entries and subsets
}

// A stand-in comparison: its sarg key is its column; it implies another
// when its bound is at least the other's.
class TRange final : public dfe_Leaf {
    EXPR_TEST_NODE(TRange, dfe_Leaf, PredCmp)
    bool IsPredicate() const override { return true; }
    bool HasSargKey() override { return true; }
    uint32_t SargKey() override { return uint32_t(column); }
    bool RangeImplies(dfe_Base *other) override { return bound >= static_cast<TRange *>(other)->bound; }
    int32_t column = 0, bound = 0;

private:
    void copy_fields(const TRange &s) {
        column = s.column;
        bound = s.bound;
    }
};

TEST(ExpressionDictionaries, EquivalentAndImplyingEntries) {
    Heap heap;
    dfe_dict dict;
    dfe_Base *a = add(heap, konst(heap, 1), konst(heap, 2));
    dfe_dict_add(&dict, a, a->GetHash());
    dfe_dict_add(&dict, a, a->GetHash());
    EXPECT_EQ(dict.count(), 1);  // one entry per expression
    EXPECT_TRUE(dfe_dict_contains(&dict, a, a->GetHash()));
    dfe_Base *same = add(heap, konst(heap, 1), konst(heap, 2));
    EXPECT_FALSE(dfe_dict_contains(&dict, same, same->GetHash()));
    EXPECT_EQ(dfe_dict_find_equivalent(&dict, same, nullptr), a);
    EXPECT_EQ(dfe_dict_find_equivalent(&dict, add(heap, konst(heap, 2), konst(heap, 2)), nullptr), nullptr);

    // With a set: a member is preferred over an earlier equivalent
    // non-member; without a member the last candidate with an extra.
    dfe_Base *b = add(heap, konst(heap, 1), konst(heap, 2)), *c = add(heap, konst(heap, 1), konst(heap, 2));
    dfe_dict_add(&dict, b, b->GetHash());
    dfe_dict_add(&dict, c, c->GetHash());
    a_dfe_set *set = nullptr;
    dfe_set_add(b, &set, 4, heap);
    a->GetOptimizerExtra();
    c->GetOptimizerExtra();
    EXPECT_EQ(dfe_dict_find_equivalent(&dict, same, set), b);
    // Without a member: the last qualifying candidate (in the bucket's order)
    // that has an optimizer extra.
    a_dfe_set *empty = a_dfe_set::create(heap, 0);
    const qog_DictExpr probe(same, uint16_t(same->GetHash() % 20));
    dfe_Base *last_with_extra = nullptr;
    c_utils_key_value_list *bucket = dict.bucket_of(&probe);
    for (c_utils_key_value *e = bucket->first(); e != nullptr; e = bucket->after(e))
        if (static_cast<dfe_Base *>(e->value)->FindOptimizerExtra())
            last_with_extra = static_cast<dfe_Base *>(e->value);
    EXPECT_EQ(dfe_dict_find_equivalent(&dict, same, empty), last_with_extra);
    b->RemoveExtra(DFE_EXTRA_OPTIMIZER);
    a->RemoveExtra(DFE_EXTRA_OPTIMIZER);
    EXPECT_EQ(dfe_dict_find_equivalent(&dict, same, empty), c);  // the only one with an extra
    // Implication through the sarg key.
    dfe_dict ranges;
    TRange *x5 = node<TRange>(heap), *x9 = node<TRange>(heap), *y9 = node<TRange>(heap);
    x5->column = 1, x5->bound = 5;
    x9->column = 1, x9->bound = 9;
    y9->column = 21, y9->bound = 9;  // the same bucket (21 % 20), another key
    dfe_dict_add(&ranges, x5, x5->SargKey());
    dfe_dict_add(&ranges, y9, y9->SargKey());
    EXPECT_EQ(dfe_dict_find_implying(&ranges, x9), x5);
    TRange *x3 = node<TRange>(heap);
    x3->column = 1, x3->bound = 3;
    EXPECT_EQ(dfe_dict_find_implying(&ranges, x3), nullptr);
    EXPECT_EQ(dfe_dict_find_implying(&ranges, konst(heap, 1)), nullptr);  // no sarg key
}

TEST(ExpressionSets, ReferenceCollectionCrossIndexes) {
    Heap heap;
    TestQuantifier q(0), other(0);
    TestBlock block(heap);
    block.in = &q;
    dfe_Base *col = field(heap, 1, &q), *foreign = field(heap, 2, &other), *outer = node<TOuterRef>(heap);
    dfe_Base *root = add(heap, add(heap, col, foreign), outer);
    // The root's own position in set 1.
    a_dfe_set *roots = block.ExpressionSet(1);
    dfe_set_add(root, &roots, 0, nullptr);
    root->CollectQuantifierRefs(root, &block, 1);
    EXPECT_EQ(block.sets[4]->get_count(), 1u);  // the column of the block's quantifier
    EXPECT_EQ(block.sets[4]->node(0), col);
    EXPECT_EQ(block.sets[3]->get_count(), 1u);  // the outer reference
    EXPECT_EQ(block.sets[3]->node(0), outer);
    a_dfe_optimizer_extra *rx = root->FindOptimizerExtra();
    ASSERT_NE(rx->get_subset(4), nullptr);
    EXPECT_TRUE(rx->get_subset(4)->has(0));
    EXPECT_TRUE(rx->get_subset(3)->has(0));
    ASSERT_NE(col->FindOptimizerExtra()->get_subset(1), nullptr);
    EXPECT_TRUE(col->FindOptimizerExtra()->get_subset(1)->has(0));  // the root's position
    EXPECT_EQ(foreign->FindOptimizerExtra(), nullptr);
}

}  // namespace
