// The visitor families and walks: the pre-order walk with forwarding to
// the parent kinds, the full walk's Enter, Between and Leave order, the
// refusals of chained policies, region visitors and the search with and
// without the aggregate stop.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/build/dfe_policy.h"
#include "engine/build/dfe_visitor.h"
#include "engine/machine/dfm_region.h"
#include "tests/engine/expr/expr_support.h"

namespace {

using namespace expr_test;

// Names nodes by a label set per node (their class name otherwise).
struct Labels {
    std::vector<std::pair<const dfe_Base *, std::string>> names;
    std::string of(const dfe_Base *n) const {
        for (const auto &p : names)
            if (p.first == n) return p.second;
        return n ? n->ClassName() : "none";
    }
};

std::string join(const std::vector<std::string> &v) {
    std::string s;
    for (const std::string &x : v) s += (s.empty() ? "" : " ") + x;
    return s;
}

// A tree: and(a, neg(b), count(c)) with the labels of its nodes.
struct Tree {
    Heap heap;
    Labels labels;
    dfe_Base *a, *b, *c, *neg, *count, *root;
    Tree() {
        a = konst(heap, 1);
        b = konst(heap, 2);
        c = konst(heap, 3);
        neg = expr_test::neg(heap, b);
        count = nary<TCount>(heap, {c});
        root = nary<TAnd>(heap, {a, neg, count});
        labels.names = {{a, "a"}, {b, "b"}, {c, "c"}, {neg, "neg"}, {count, "count"}, {root, "and"}};
    }
};

// Pre-order: a visitor answering 1 for every node sees the tree in order.
class Everything final : public dfe_VisitorBase {
public:
    explicit Everything(const Labels &l) : labels(l) {}
    int VisitBase(dfe_Base *node) override {
        seen.push_back(labels.of(node));
        return 1;
    }
    const Labels &labels;
    std::vector<std::string> seen;
};

// Overrides only the predicate visit: sees predicate kinds, stops at others.
class Predicates final : public dfe_VisitorBase {
public:
    int VisitPred(dfe_Base *node) override {
        kinds.push_back(node->GetKind());
        return 1;
    }
    std::vector<int> kinds;
};

class Nothing final : public dfe_VisitorBase {};

TEST(Visitors, PreorderAndTheParentKinds) {
    Tree t;
    Everything all(t.labels);
    dfe_visit_preorder(&all, t.root);
    EXPECT_EQ(join(all.seen), "and a neg b count c");
    Predicates preds;
    dfe_Base *inner = nary<TAnd>(t.heap, {t.root, konst(t.heap, 4)});
    dfe_visit_preorder(&preds, inner);
    EXPECT_EQ(preds.kinds, (std::vector<int>{DFE_KIND_PredAnd, DFE_KIND_PredAnd}));
    // Kinds outside the predicates fall back to dfe_Base: 0, not descended.
    EXPECT_EQ(t.count->Accept(&preds), 0);
    EXPECT_EQ(t.neg->Accept(&preds), 0);
    EXPECT_EQ(t.root->Accept(&preds), 1);
    Nothing nothing;
    EXPECT_EQ(t.root->Accept(&nothing), 0);
    dfe_visit_preorder(&nothing, t.root);  // the root once, nothing else
    EXPECT_EQ(dfe_visit_children(&all, t.root), 1);
    EXPECT_EQ(dfe_visit_children(&nothing, t.root), 0);
    EXPECT_EQ(dfe_visit_children(&nothing, t.a), 0);  // a leaf
}

// Records Enter, Between and Leave; Enter refuses the nodes in `refuse`.
class Recorder final : public dfe_VisitorNR {
public:
    explicit Recorder(const Labels &l) : labels(l) {}
    int EnterBase(dfe_Base *node, dfe_Base *parent) override {
        log.push_back("enter:" + labels.of(node) + "<" + (parent ? labels.of(parent) : "-"));
        return refuse.count(node) ? 0 : 1;
    }
    int BetweenBase(dfe_Base *node, dfe_Base *same, int index) override {
        log.push_back("between:" + labels.of(node) + std::to_string(index) + (same == node ? "" : "!"));
        return 0;
    }
    int LeaveBase(dfe_Base *node, dfe_Base *parent) override {
        log.push_back("leave:" + labels.of(node));
        return 0;
    }
    // A kind of its own: the unary node is walked without its child.
    int EnterNeg(dfe_Base *node, dfe_Base *parent) override {
        log.push_back("enterneg:" + labels.of(node));
        return skip_neg ? 0 : EnterUnary(node, parent);
    }
    const Labels &labels;
    std::set<const dfe_Base *> refuse;
    bool skip_neg = false;
    std::vector<std::string> log;
};

TEST(Visitors, FullWalkOrder) {
    Tree t;
    struct Case {
        const char *what;
        std::set<const dfe_Base *> refuse;
        bool skip_neg;
        const char *log;
    } cases[] = {
        {"everything",
         {},
         false,
         "enter:and<- enter:a<and leave:a between:and1 enterneg:neg enter:neg<and enter:b<neg leave:b leave:neg "
         "between:and2 enter:count<and enter:c<count leave:c leave:count leave:and"},
        {"the root refused", {t.root}, false, "enter:and<-"},
        {"a child refused",
         {t.count},
         false,
         "enter:and<- enter:a<and leave:a between:and1 enterneg:neg enter:neg<and enter:b<neg leave:b leave:neg "
         "between:and2 enter:count<and leave:and"},
        {"a kind's own Enter refusing",
         {},
         true,
         "enter:and<- enter:a<and leave:a between:and1 enterneg:neg between:and2 enter:count<and enter:c<count "
         "leave:c leave:count leave:and"},
    };
    for (const Case &c : cases) {
        Recorder r(t.labels);
        r.refuse = c.refuse;
        r.skip_neg = c.skip_neg;
        dfe_walk_full(&r, t.root, nullptr);
        EXPECT_EQ(join(r.log), c.log) << c.what;
    }
}

// A policy that logs under its name and refuses Enter for some nodes.
class LogPolicy final : public dfe_VisitorPolicy {
public:
    LogPolicy(const char *n, const Labels &l, std::vector<std::string> *out) : name(n), labels(l), log(out) {}
    void Start() override { log->push_back(name + ".start"); }
    int EnterBase(dfe_Base *node, dfe_Base *) override {
        log->push_back(name + ".enter:" + labels.of(node));
        return refuse.count(node) ? 0 : 1;
    }
    int BetweenBase(dfe_Base *node, dfe_Base *, int index) override {
        log->push_back(name + ".between:" + labels.of(node) + std::to_string(index));
        return 0;
    }
    int LeaveBase(dfe_Base *node, dfe_Base *) override {
        log->push_back(name + ".leave:" + labels.of(node));
        return 7;
    }
    std::string name;
    const Labels &labels;
    std::vector<std::string> *log;
    std::set<const dfe_Base *> refuse;
};

TEST(Visitors, PoliciesChainedAndRefused) {
    Tree t;
    // A smaller tree: neg(b) and two leaves under an and.
    dfe_Base *root = nary<TAnd>(t.heap, {t.neg, t.a});
    t.labels.names.push_back({root, "top"});
    struct Case {
        const char *what;
        std::set<const dfe_Base *> first_refuses, second_refuses;
        const char *log;
    } cases[] = {
        {"both accept",
         {},
         {},
         "1.start 2.start 1.enter:top 2.enter:top 1.enter:neg 2.enter:neg 1.enter:b 2.enter:b 1.leave:b 2.leave:b "
         "1.leave:neg 2.leave:neg 1.between:top1 2.between:top1 1.enter:a 2.enter:a 1.leave:a 2.leave:a 1.leave:top "
         "2.leave:top"},
        // The first refuses: the second never sees Enter, and nobody gets
        // Between or Leave for the node.
        {"the first refuses",
         {t.neg},
         {},
         "1.start 2.start 1.enter:top 2.enter:top 1.enter:neg 1.between:top1 2.between:top1 1.enter:a 2.enter:a "
         "1.leave:a 2.leave:a 1.leave:top 2.leave:top"},
        // The second refuses: the first saw Enter, but the children are
        // skipped and neither gets Between or Leave for the node.
        {"the second refuses",
         {},
         {t.neg},
         "1.start 2.start 1.enter:top 2.enter:top 1.enter:neg 2.enter:neg 1.between:top1 2.between:top1 1.enter:a "
         "2.enter:a 1.leave:a 2.leave:a 1.leave:top 2.leave:top"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> log;
        LogPolicy first("1", t.labels, &log), second("2", t.labels, &log);
        first.refuse = c.first_refuses;
        second.refuse = c.second_refuses;
        dfe_ChainedVisitorPolicy chained(&first, &second);
        EXPECT_EQ(chained.LeaveBase(t.a, nullptr), 7);  // the second's answer
        log.clear();
        dfe_FullVisitor full(&chained);
        full.Walk(root);
        EXPECT_EQ(join(log), c.log) << c.what;
    }
}

// A region of listed nodes.
class ListedRegion final : public dfm_Region {
public:
    bool InRegion(dfe_Base *node) const override { return inside.count(node) != 0; }
    std::set<const dfe_Base *> inside;
};

TEST(Visitors, RegionVisitorsSeeOutsideNodesAsLeaves) {
    Tree t;
    struct Case {
        const char *what;
        bool neg_inside, policy_refuses_neg;
        const char *log;
    } cases[] = {
        {"all inside", true, false,
         "p.start p.enter:and p.enter:a p.leave:a p.between:and1 p.enter:neg p.enter:b p.leave:b p.leave:neg "
         "p.between:and2 p.enter:count p.enter:c p.leave:c p.leave:count p.leave:and"},
        // Outside, accepted: Enter and Leave at once, nothing below, no Between.
        {"neg outside", false, false,
         "p.start p.enter:and p.enter:a p.leave:a p.between:and1 p.enter:neg p.leave:neg p.between:and2 "
         "p.enter:count p.enter:c p.leave:c p.leave:count p.leave:and"},
        // Outside and refused: Enter only.
        {"neg outside and refused", false, true,
         "p.start p.enter:and p.enter:a p.leave:a p.between:and1 p.enter:neg p.between:and2 p.enter:count "
         "p.enter:c p.leave:c p.leave:count p.leave:and"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> log;
        LogPolicy policy("p", t.labels, &log);
        if (c.policy_refuses_neg) policy.refuse.insert(t.neg);
        ListedRegion region;
        region.inside = {t.root, t.a, t.b, t.c, t.count};
        if (c.neg_inside) region.inside.insert(t.neg);
        dfe_RegionVisitor visitor(&policy, &region);
        visitor.Walk(t.root);
        EXPECT_EQ(join(log), c.log) << c.what;
    }
}

std::vector<std::string> *g_searched = nullptr;
const Labels *g_labels = nullptr;
bool log_and_fail(dfe_Base *n) {
    g_searched->push_back(g_labels->of(n));
    return false;
}
bool is_c(dfe_Base *n, void *user) { return n == user; }

TEST(Visitors, SearchOrderAndTheAggregateStop) {
    Tree t;
    std::vector<std::string> searched;
    g_searched = &searched;
    g_labels = &t.labels;
    EXPECT_FALSE(dfe_find_node(t.root, log_and_fail, false));
    EXPECT_EQ(join(searched), "and count c neg b a");  // pre-order, children last to first
    searched.clear();
    EXPECT_FALSE(dfe_find_node(t.root, log_and_fail, true));
    EXPECT_EQ(join(searched), "and count neg b a");  // the aggregate hides its argument
    // The only match lies inside the aggregate's arguments.
    EXPECT_FALSE(dfe_find_node_with(t.root, is_c, t.c, true));
    EXPECT_TRUE(dfe_find_node_with(t.root, is_c, t.c, false));
    // A matching aggregate itself is found.
    EXPECT_TRUE(dfe_find_node_with(t.root, is_c, t.count, true));
    EXPECT_TRUE(dfe_find_node_with(t.root, is_c, t.root, true));
}

}  // namespace
