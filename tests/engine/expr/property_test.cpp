// Properties over random trees: a clone is equivalent to its source and
// hashes alike from scratch, every copy is adopted once, and changing the
// clone never changes the source. And trees nested far deeper than the
// stack guard allows: every walk stops with error 244, keeps nothing it
// computed on the way, and nothing crashes.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "engine/build/dfe_policy.h"
#include "engine/build/dfe_visitor.h"
#include "engine/expr/dfe_tree_tests.h"
#include "engine/optimizer/qog_block.h"
#include "tests/engine/expr/expr_support.h"

namespace {

using namespace expr_test;

struct Random {
    std::mt19937 rng;
    Heap &heap;
    TestQuantifier &table;
    Random(uint32_t seed, Heap &h, TestQuantifier &q) : rng(seed), heap(h), table(q) {}
    int pick(int n) { return int(rng() % uint32_t(n)); }

    dfe_Base *tree(int depth) {
        const int choice = depth <= 0 ? pick(2) : pick(8);
        dfe_Base *n = nullptr;
        switch (choice) {
        case 0:
            n = konst(heap, pick(4));
            break;
        case 1:
            n = field(heap, pick(4), &table);
            break;
        case 2:
            n = add(heap, tree(depth - 1), tree(depth - 1));
            break;
        case 3:
            n = neg(heap, tree(depth - 1));
            break;
        case 4: {
            const int count = 1 + pick(3);
            auto *b = nary<TBitAnd>(heap, {});
            b->children = a_dfe_row::create(b, uint32_t(count));
            for (int i = 0; i < count; i++) b->children->set_node(uint32_t(i), tree(depth - 1));
            b->childCount = uint16_t(count);
            n = b;
            break;
        }
        case 5:
            n = dfe_BuiltinNop::Wrap(heap, tree(depth - 1));
            heap->Adopt(n);
            break;
        case 6:
            n = nary<TIf>(heap, {tree(depth - 1), tree(depth - 1), tree(depth - 1)});
            break;
        default:
            n = add(heap, tree(depth - 1), konst(heap, pick(4)));
            break;
        }
        n->opcode = uint32_t(1 + pick(3));
        if (n->ChildCount() > 0 && pick(6) == 0) n->stateFlags |= DFE_STATE_SHARED;
        return n;
    }
};

void reachable(dfe_Base *n, std::set<dfe_Base *> *out) {
    if (n == nullptr || !out->insert(n).second) return;
    for (uint32_t i = 0; i < n->ChildCount(); i++) reachable(n->Child(i), out);
}

// The shape and fields of a tree, node identities included.
std::string fingerprint(dfe_Base *n) {
    if (n == nullptr) return "-";
    std::string s = std::to_string(n->GetKind()) + "/" + std::to_string(n->opcode) + "@" +
                    std::to_string(reinterpret_cast<uintptr_t>(n));
    if (n->GetKind() == DFE_KIND_ConstScalar) s += "=" + std::to_string(static_cast<TConst *>(n)->value);
    s += "(";
    for (uint32_t i = 0; i < n->ChildCount(); i++) s += fingerprint(n->Child(i)) + ",";
    return s + ")";
}

// The hash of a tree computed again, every cache cleared first.
uint32_t fresh_hash(dfe_Base *root) {
    std::set<dfe_Base *> nodes;
    reachable(root, &nodes);
    for (dfe_Base *n : nodes) n->flags &= uint8_t(~DFE_FLAG_HASHED);
    return root->GetHash();
}

TEST(TreeProperties, ClonesOfRandomTrees) {
    Heap heap;
    TestQuantifier table(0);
    for (uint32_t seed = 1; seed <= 250; seed++) {
        Random r(seed, heap, table);
        dfe_Base *source = r.tree(1 + int(seed % 6));
        const std::string before = fingerprint(source);
        const uint32_t hash = fresh_hash(source);
        for (int share : {0, 1}) {
            const size_t adopted_before = heap->adopted.size();
            dfe_Base *copy = source->Clone(heap, share);
            ASSERT_NE(copy, nullptr) << seed;
            EXPECT_TRUE(copy->Equivalent(source, 0)) << seed;
            EXPECT_TRUE(source->Equivalent(copy, 0)) << seed;
            EXPECT_EQ(fresh_hash(copy), hash) << seed;
            // The copy's own nodes: adopted once, never reachable from the
            // source.
            std::set<dfe_Base *> own(heap->adopted.begin() + long(adopted_before), heap->adopted.end());
            EXPECT_EQ(own.size(), heap->adopted.size() - adopted_before) << seed;
            std::set<dfe_Base *> from_source;
            reachable(source, &from_source);
            for (dfe_Base *n : own) EXPECT_EQ(from_source.count(n), 0u) << seed;
            // Change every node the copy owns.
            for (dfe_Base *n : own) {
                n->opcode += 100;
                if (n->ChildCount() == 2) {
                    dfe_Base **l = n->GetChild(0), **rr = n->GetChild(1);
                    std::swap(*l, *rr);
                } else if (n->ChildCount() > 0 && n->GetKind() != DFE_KIND_BuiltinNop) {
                    *n->GetChild(0) = konst(heap, 99);
                }
            }
            EXPECT_EQ(fingerprint(source), before) << seed;
            EXPECT_EQ(fresh_hash(source), hash) << seed;
        }
    }
    EXPECT_EQ(heap->readopted, 0);
    // The heap's list holds every adopted node once.
    std::set<const a_dfe *> listed;
    for (const a_dfe *n = heap->head; n != nullptr; n = n->nextInHeap) ASSERT_TRUE(listed.insert(n).second);
    EXPECT_EQ(listed.size(), heap->adopted.size());
}

class Accept final : public dfe_VisitorBase {
public:
    int VisitBase(dfe_Base *) override { return 1; }
};
class EnterAll final : public dfe_VisitorNR {
public:
    int EnterBase(dfe_Base *, dfe_Base *) override { return 1; }
    int BetweenBase(dfe_Base *, dfe_Base *, int) override { return 0; }
    int LeaveBase(dfe_Base *, dfe_Base *) override { return 0; }
};
bool never(dfe_Base *) { return false; }

TEST(TreeProperties, TheStackGuardStopsEveryWalk) {
    Heap heap;
    TestQuantifier table(0);
    OnRequest request;
    // Deeper than any stack: nested on the first child, and on the last.
    enum { DEPTH = 20000 };
    dfe_Base *left = field(heap, 0, &table), *right = field(heap, 0, &table);
    dfe_Base *left2 = field(heap, 0, &table), *chain = konst(heap, 1);
    dfe_Base *right2 = field(heap, 0, &table), *chain2 = konst(heap, 1);
    for (int i = 0; i < DEPTH; i++) {
        left = add(heap, left, konst(heap, i & 3));
        left2 = add(heap, left2, konst(heap, i & 3));
        right = add(heap, konst(heap, i & 3), right);
        right2 = add(heap, konst(heap, i & 3), right2);
        chain = neg(heap, chain);
        chain2 = neg(heap, chain2);
    }
    dfe_Base *shallow = add(heap, add(heap, field(heap, 1, &table), konst(heap, 2)), neg(heap, konst(heap, 3)));
    for (int i = 0; i < 150; i++) shallow = add(heap, shallow, konst(heap, 1));
    TestBlock block(heap);
    ShortStack stack(256 * 1024);

    // A tree of moderate depth passes every walk without a refusal.
    {
        const uint32_t refusals = dfe_stack_refusals();
        request.clear();
        EXPECT_NE(shallow->Clone(heap, 0), nullptr);
        EXPECT_TRUE(shallow->Equivalent(shallow->Clone(heap, 0), 0));
        EnterAll full;
        dfe_walk_full(&full, shallow, nullptr);
        shallow->CollectQuantifierRefs(shallow, &block, 1);
        EXPECT_EQ(dfe_stack_refusals(), refusals);
        EXPECT_EQ(request.entry(), uint32_t(ERR_SUCCESS));
    }

    struct Walk {
        const char *name;
        // Runs the walk on a tree; answers whether it gave its failure value.
        bool (*run)(dfe_Base *tree, dfe_Base *twin, TestHeap *heap, TestBlock *block);
    } walks[] = {
        {"hash",
         [](dfe_Base *t, dfe_Base *, TestHeap *, TestBlock *) {
             t->GetHash();
             return !t->IsHashComputed();
         }},
        {"equivalence", [](dfe_Base *t, dfe_Base *twin, TestHeap *, TestBlock *) { return !t->Equivalent(twin, 0); }},
        {"clone", [](dfe_Base *t, dfe_Base *, TestHeap *h, TestBlock *) { return t->Clone(h, 0) == nullptr; }},
        {"full walk",
         [](dfe_Base *t, dfe_Base *, TestHeap *, TestBlock *) {
             EnterAll v;
             dfe_walk_full(&v, t, nullptr);
             return true;
         }},
        {"pre-order walk",
         [](dfe_Base *t, dfe_Base *, TestHeap *, TestBlock *) {
             Accept v;
             dfe_visit_preorder(&v, t);
             return true;
         }},
        {"search", [](dfe_Base *t, dfe_Base *, TestHeap *, TestBlock *) { return !dfe_find_node(t, never, false); }},
        {"reference collection",
         [](dfe_Base *t, dfe_Base *, TestHeap *, TestBlock *b) {
             t->CollectQuantifierRefs(t, b, 1);
             return true;
         }},
        {"parallel safety",
         [](dfe_Base *t, dfe_Base *, TestHeap *, TestBlock *) { return !t->CanBeParallel(); }},
        {"constancy",
         [](dfe_Base *t, dfe_Base *, TestHeap *, TestBlock *) { return !dfe_is_constant_during_iteration(t, 0); }},
        {"categories", [](dfe_Base *t, dfe_Base *, TestHeap *, TestBlock *) { return t->GetMaxCategory() == 0; }},
    };
    struct Shape {
        const char *name;
        dfe_Base *tree, *twin;
        // Which walks recurse on this shape (the pre-order walk iterates on
        // the last child, the search on the first).
        std::set<std::string> recursing;
    } shapes[] = {
        {"nested on the first child",
         left,
         left2,
         {"hash", "equivalence", "clone", "full walk", "pre-order walk", "reference collection", "parallel safety",
          "constancy"}},
        {"nested on the last child",
         right,
         right2,
         {"hash", "equivalence", "clone", "full walk", "search", "reference collection", "categories"}},
        {"a chain of one child",
         chain,
         chain2,
         {"hash", "equivalence", "clone", "full walk", "reference collection"}},
    };
    for (const Shape &s : shapes) {
        for (const Walk &w : walks) {
            request.clear();
            const uint32_t refusals = dfe_stack_refusals();
            const bool failed = w.run(s.tree, s.twin, heap, &block);
            const bool recursed = s.recursing.count(w.name) != 0;
            EXPECT_EQ(dfe_stack_refusals() > refusals, recursed) << w.name << " on " << s.name;
            if (recursed) {
                EXPECT_EQ(request.entry(), uint32_t(DFE_ERR_STACK_EXHAUSTED)) << w.name << " on " << s.name;
                EXPECT_TRUE(failed) << w.name << " on " << s.name;
            } else {
                EXPECT_EQ(request.entry(), uint32_t(ERR_SUCCESS)) << w.name << " on " << s.name;
            }
        }
    }
    // Nothing kept from a refused hash: the nodes near the root have no
    // cached hash.
    EXPECT_FALSE(left->IsHashComputed());
    EXPECT_FALSE(left->Child(0)->IsHashComputed());
}

// Counts the callbacks a full walk makes once the guard has refused.
class AfterRefusal final : public dfe_VisitorNR {
public:
    explicit AfterRefusal(uint32_t start) : start_refusals(start) {}
    int EnterBase(dfe_Base *, dfe_Base *) override { return note(); }
    int BetweenBase(dfe_Base *, dfe_Base *, int) override { return note(); }
    int LeaveBase(dfe_Base *, dfe_Base *) override { return note(); }
    int note() {
        calls++;
        if (dfe_stack_refusals() != start_refusals) late++;
        return 1;
    }
    uint32_t start_refusals;
    int calls = 0, late = 0;
};

class CountVisits final : public dfe_VisitorBase {
public:
    explicit CountVisits(uint32_t start) : start_refusals(start) {}
    int VisitBase(dfe_Base *) override {
        if (dfe_stack_refusals() != start_refusals) late++;
        return 1;
    }
    uint32_t start_refusals;
    int late = 0;
};

int g_tested_after_refusal = 0;
uint32_t g_search_start = 0;
bool never_counting(dfe_Base *) {
    if (dfe_stack_refusals() != g_search_start) g_tested_after_refusal++;
    return false;
}

// A refused walk stops where it is: no callback, visit or test runs after
// the refusal. And the tree properties computed over a refused walk answer
// on the safe side (not constant, not parallel, not foldable, not
// deterministic) and are not cached.
TEST(TreeProperties, RefusedWalksStopAndAnswerOnTheSafeSide) {
    Heap heap;
    TestQuantifier table(0);
    OnRequest request;
    enum { DEPTH = 20000 };
    // Left-deep over a column read, left-deep over a user function,
    // right-deep over a column read, and a bushy tree whose sides are both
    // deep (a walk that went on after the refusal would meet the second).
    dfe_Base *over_column = field(heap, 0, &table), *over_function = nary<TUserFn>(heap, {});
    dfe_Base *right = field(heap, 0, &table);
    dfe_Base *l = konst(heap, 1), *r = konst(heap, 1);
    for (int i = 0; i < DEPTH; i++) {
        over_column = add(heap, over_column, konst(heap, 1));
        over_function = add(heap, over_function, konst(heap, 1));
        right = add(heap, konst(heap, 1), right);
        l = add(heap, l, konst(heap, 1));
        r = add(heap, r, konst(heap, 1));
    }
    dfe_Base *bushy = add(heap, l, r);
    ShortStack stack(256 * 1024);

    struct Walk {
        const char *name;
        dfe_Base *tree;
    } full_walks[] = {{"left-deep", over_column}, {"bushy", bushy}};
    for (const Walk &w : full_walks) {
        request.clear();
        AfterRefusal v(dfe_stack_refusals());
        dfe_walk_full(&v, w.tree, nullptr);
        EXPECT_GT(v.calls, 0) << w.name;
        EXPECT_EQ(v.late, 0) << w.name;
        EXPECT_EQ(dfe_stack_refusals(), v.start_refusals + 1) << w.name;  // refused once
        EXPECT_EQ(request.entry(), uint32_t(DFE_ERR_STACK_EXHAUSTED)) << w.name;
    }
    {
        CountVisits v(dfe_stack_refusals());
        dfe_visit_preorder(&v, bushy);
        EXPECT_EQ(v.late, 0);
        EXPECT_EQ(dfe_stack_refusals(), v.start_refusals + 1);
    }
    {
        dfe_Base *bushy_right = add(heap, right, add(heap, konst(heap, 1), right));
        g_search_start = dfe_stack_refusals();
        g_tested_after_refusal = 0;
        EXPECT_FALSE(dfe_find_node(bushy_right, never_counting, false));
        EXPECT_EQ(g_tested_after_refusal, 0);
        EXPECT_EQ(dfe_stack_refusals(), g_search_start + 1);
    }

    struct Answer {
        const char *what;
        bool (*ask)(dfe_Base *);
        dfe_Base *tree;
    } answers[] = {
        {"constant during the iteration", [](dfe_Base *t) { return dfe_is_constant_during_iteration(t, 0); },
         over_column},
        {"parallel", [](dfe_Base *t) { return t->CanBeParallel(); }, over_function},
        {"foldable", [](dfe_Base *t) { return dfe_is_foldable_tree(t); }, right},
        {"does not vary", [](dfe_Base *t) { return !dfe_varies_within_iteration(t); }, over_column},
    };
    for (const Answer &a : answers) {
        request.clear();
        const uint32_t refusals = dfe_stack_refusals();
        EXPECT_FALSE(a.ask(a.tree)) << a.what;
        EXPECT_GT(dfe_stack_refusals(), refusals) << a.what;
        EXPECT_EQ(request.entry(), uint32_t(DFE_ERR_STACK_EXHAUSTED)) << a.what;
    }
    // A refused constancy is not kept.
    dfe_update_constant_flags(over_column);
    EXPECT_FALSE(over_column->stateFlags & DFE_STATE_CONSTANCY_KNOWN);
}

}  // namespace
