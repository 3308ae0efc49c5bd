// Subquery predicates over a stand-in subquery runner: EXISTS, ANY and ALL
// on empty results, NULL left values and NULL among the values, as a table
// and over random value lists against SQL's reading of ANY as the OR, and
// ALL as the AND, of the comparisons in three-valued logic; children,
// nullability, no sharing; a clone evaluates and prints as its source.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/build/dfe_printer.h"
#include "engine/expr/dfe_pred_subquery.h"
#include "engine/plan/plan_text.h"
#include "engine/search/qog_quantifier.h"
#include "engine/values/value.h"
#include "tests/engine/build/scope_support.h"
#include "tests/engine/build_predicates/frame_call.h"
#include "utils/streams/ut_stream.h"

namespace {

using Values = std::vector<std::optional<int>>;

// The runner: each plan link names a list of select-list values.
std::map<const dfo_Base *, Values> g_results;
struct Run {
    const Values *values;
    size_t at = 0;
};
int g_open_runs = 0;
void *open_run(dfo_Base *link, const a_value *, uint32_t) {
    auto it = g_results.find(link);
    if (it == g_results.end()) return nullptr;
    ++g_open_runs;
    return new Run{&it->second};
}
bool next_value(void *run, a_value &v) {
    auto *r = static_cast<Run *>(run);
    if (r->at >= r->values->size()) return false;
    const auto &x = (*r->values)[r->at++];
    if (x)
        val_set_int32(v, 5, *x);
    else
        val_set_data(v, 0, 0, 5, true);
    return true;
}
void close_run(void *run) {
    --g_open_runs;
    delete static_cast<Run *>(run);
}
void print_plan(const dfo_Base *link, UTBufferedOStream *out, uint32_t) {
    const std::string s = "SubQ#" + std::to_string(reinterpret_cast<uintptr_t>(link) & 0xFF);
    out->Write(s.data(), uint32_t(s.size()));
}

struct Runner {
    Runner() {
        dfe_subqueryHooks = {open_run, next_value, close_run};
        plan_shortPlanHook.printShortPlan = print_plan;
    }
    ~Runner() {
        dfe_subqueryHooks = {nullptr, nullptr, nullptr};
        plan_shortPlanHook.printShortPlan = nullptr;
        g_results.clear();
        EXPECT_EQ(g_open_runs, 0) << "every run is closed";
    }
};

struct Quant final : qog_Quantifier {
    int kind = 3;
    int QuantifierKind() const override { return kind; }
    qog_DTB *OwningBlock() const override { return nullptr; }
};

dfo_Base *link_of(int n) { return reinterpret_cast<dfo_Base *>(uintptr_t(0x1000 + n)); }

a_value int_or_null(std::optional<int> x) {
    a_value v;
    val_init(v);
    if (x)
        val_set_int32(v, 5, *x);
    else
        val_set_data(v, 0, 0, 5, true);
    return v;
}

// Three-valued comparison of x and v under the mask, then ANY as the OR and
// ALL as the AND of them.
int reference(bool any, uint8_t mask, std::optional<int> x, const Values &vs) {
    int acc = any ? 0 : 1;
    for (const auto &v : vs) {
        int t;
        if (!x || !v) {
            t = -1;
        } else {
            const uint8_t outcome = *x > *v ? 1 : *x == *v ? 2 : 4;
            t = (outcome & mask) != 0 ? 1 : 0;
        }
        if (any) acc = (acc == 1 || t == 1) ? 1 : (acc == -1 || t == -1) ? -1 : 0;
        else acc = (acc == 0 || t == 0) ? 0 : (acc == -1 || t == -1) ? -1 : 1;
    }
    return acc;
}

struct Fixture {
    OnRequest rq;
    Build b{&rq.conn};
    Runner runner;
    Quant q;
    dfe_Base *Int(int32_t x) {
        a_value v;
        val_init(v);
        val_set_int32(v, 5, x);
        dfe_Base *n = b.builder.BuildConstantValue(v, nullptr);
        val_release(v);
        return n;
    }
    dfe_PredQuantifiedSubquery *AnyAll(bool any, uint8_t mask, int link, a_dfe_row *row = nullptr) {
        dfe_Base *n = b.builder.BuildAnyAll(any, Int(1), mask, Int(2), &q, row);
        EXPECT_TRUE(n->IsA(any ? DFE_KIND_PredAny : DFE_KIND_PredAll));
        n->SetPlanLink(link_of(link));
        return static_cast<dfe_PredQuantifiedSubquery *>(n);
    }
};

std::string printed(dfe_Base *node) {
    static char area[1 << 16];
    UTBufOStream out(area, sizeof area);
    dfe_print(node, &out, nullptr);
    return std::string(area, out.Length());
}

// The test's truth, which the node's call frame gives too.
int eval(dfe_PredQuantifiedSubquery *n, std::optional<int> x) {
    a_value args[1] = {int_or_null(x)};
    a_value result;
    val_init(result);
    const int t = dfe_PredQuantifiedSubquery::Test(n, args, 1, result);
    EXPECT_EQ(dfe_value_truth(result), t);
    val_release(args[0]);
    // The runner reads no correlation values: NULLs stand for them.
    std::vector<std::optional<int32_t>> frame_args(n->ChildCount());
    frame_args[0] = x;
    EXPECT_EQ(frame_truth(n, frame_args), t) << "through the call frame";
    return t;
}

TEST(SubqueryPredicates, TruthsOfExistsAnyAndAll) {
    Fixture f;
    // EXISTS: a row or none; never nullable.
    g_results[link_of(1)] = {};
    g_results[link_of(2)] = {std::nullopt};
    dfe_Base *e = f.b.builder.BuildExists(&f.q, nullptr);
    ASSERT_TRUE(e->IsA(DFE_KIND_PredExists));
    EXPECT_FALSE(e->IsNullable());
    EXPECT_EQ(e->ChildCount(), 0u);
    for (auto [link, want] : {std::pair{1, 0}, {2, 1}}) {
        e->SetPlanLink(link_of(link));
        a_value r;
        val_init(r);
        EXPECT_EQ(dfe_PredExists::Test(static_cast<dfe_PredExists *>(e), nullptr, 0, r), want) << link;
        EXPECT_EQ(dfe_value_truth(r), want);
        EXPECT_EQ(frame_truth(e, {}), want) << "through the call frame";
    }
    // ANY and ALL: (any, mask, left, values, truth).
    const struct {
        bool any;
        uint8_t mask;
        std::optional<int> left;
        Values values;
        int truth;
    } cases[] = {
        {true, 2, 1, {}, 0},                     // ANY over nothing: FALSE
        {false, 2, 1, {}, 1},                    // ALL over nothing: TRUE
        {true, 2, std::nullopt, {}, 0},          // even with a NULL left value
        {false, 2, std::nullopt, {}, 1},         //
        {true, 2, std::nullopt, {1, 2}, -1},     // NULL left, rows: UNKNOWN
        {false, 2, std::nullopt, {1, 2}, -1},    //
        {true, 2, 2, {1, std::nullopt, 2}, 1},   // one match beside a NULL: TRUE
        {true, 2, 3, {1, std::nullopt, 2}, -1},  // no match but a NULL: UNKNOWN
        {true, 2, 3, {1, 2}, 0},                 // no match: FALSE
        {false, 2, 2, {2, std::nullopt, 2}, -1}, // all non-NULL match, one NULL: UNKNOWN
        {false, 2, 2, {2, std::nullopt, 1}, 0},  // one that does not match: FALSE
        {false, 6, 2, {2, 3, 9}, 1},             // x <= ALL
        {false, 1, 2, {1, 3}, 0},                // x > ALL
        {true, 5, 2, {2, 2, 7}, 1},              // x <> ANY
        {true, 3, 2, {3, 4}, 0},                 // x >= ANY
    };
    int link = 10;
    for (const auto &c : cases) {
        ++link;
        g_results[link_of(link)] = c.values;
        dfe_PredQuantifiedSubquery *n = f.AnyAll(c.any, c.mask, link);
        EXPECT_TRUE(n->IsNullable());
        EXPECT_EQ(eval(n, c.left), c.truth) << (c.any ? "ANY" : "ALL") << " mask " << int(c.mask) << " case " << link;
        EXPECT_EQ(reference(c.any, c.mask, c.left, c.values), c.truth) << "reference, case " << link;
    }
    // Random value lists with NULLs over every mask.
    std::mt19937 rng(72);
    for (int i = 0; i < 2000; ++i) {
        const bool any = (rng() & 1) != 0;
        const uint8_t mask = uint8_t(1 + rng() % 6);
        Values vs(rng() % 5);
        for (auto &v : vs) {
            const uint32_t r = uint32_t(rng());
            if (r % 5 != 0) v = int(r / 5 % 4);
        }
        const uint32_t r = uint32_t(rng());
        std::optional<int> x;
        if (r % 6 != 0) x = int(r / 6 % 4);
        g_results[link_of(100)] = vs;
        dfe_PredQuantifiedSubquery *n = f.AnyAll(any, mask, 100);
        ASSERT_EQ(eval(n, x), reference(any, mask, x, vs)) << i;
    }
}

TEST(SubqueryPredicates, ChildrenNeverSharedAndClonesWhole) {
    Fixture f;
    dfe_Base *c1 = scope_test::column(f.b.heap, 1);
    dfe_Base *c2 = scope_test::column(f.b.heap, 2);
    // One child per correlation, plus the left operand for ANY and ALL.
    dfe_Base *e = f.b.builder.BuildExists(&f.q, scope_test::row_of(f.b.heap, {c1, c2}));
    EXPECT_EQ(e->ChildCount(), 2u);
    EXPECT_EQ(e->Child(1), c2);
    EXPECT_TRUE(e->HasCorrelations());
    EXPECT_EQ(e->GetCategory(), int(DFCAT_SUBQUERY));
    dfe_PredQuantifiedSubquery *a = f.AnyAll(true, 3, 7, scope_test::row_of(f.b.heap, {c1}));
    EXPECT_EQ(a->ChildCount(), 2u);
    EXPECT_EQ(a->Child(0), a->GetQuantifiedLeft());
    EXPECT_EQ(a->Child(1), c1);
    EXPECT_EQ(f.AnyAll(true, 2, 8)->ChildCount(), 1u);
    // Two predicates over one quantifier are not equal.
    dfe_Base *e2 = f.b.builder.BuildExists(&f.q, scope_test::row_of(f.b.heap, {c1, c2}));
    EXPECT_NE(e, e2);
    EXPECT_FALSE(e->Equivalent(e2, 0));
    // A clone holds every field of its source: it evaluates and prints as
    // the source does.
    g_results[link_of(7)] = {1, std::nullopt, 5};
    for (bool any : {true, false}) {
        dfe_PredQuantifiedSubquery *src = f.AnyAll(any, 6, 7, scope_test::row_of(f.b.heap, {c1}));
        auto *copy = static_cast<dfe_PredQuantifiedSubquery *>(src->Clone(f.b.heap, 1));
        ASSERT_NE(copy, nullptr);
        ASSERT_NE(copy, src);
        EXPECT_EQ(copy->GetKind(), src->GetKind());
        EXPECT_EQ(copy->GetQuantifier(), &f.q);
        EXPECT_EQ(copy->GetQuantifiedComparison(), 6);
        EXPECT_EQ(copy->GetQuantifiedLeft(), src->GetQuantifiedLeft());
        EXPECT_EQ(copy->GetQuantifiedSubqueryColumn(), src->GetQuantifiedSubqueryColumn());
        EXPECT_EQ(copy->GetQuantifiedSubqueryColumnArg(), src->GetQuantifiedSubqueryColumnArg());
        EXPECT_EQ(copy->leftArg, src->leftArg);
        EXPECT_EQ(copy->GetPlanLink(), src->GetPlanLink());
        EXPECT_NE(copy->children, src->children);
        EXPECT_EQ(copy->ChildCount(), src->ChildCount());
        EXPECT_TRUE(copy->IsNullable());
        for (std::optional<int> x : {std::optional<int>(0), std::optional<int>(1), std::optional<int>(9), std::optional<int>()})
            EXPECT_EQ(eval(copy, x), eval(src, x)) << any;
        EXPECT_EQ(printed(copy), printed(src));
        EXPECT_NE(printed(src).find(any ? "ANY" : "ALL"), std::string::npos) << printed(src);
    }
    auto *ecopy = e->Clone(f.b.heap, 1);
    ASSERT_NE(ecopy, nullptr);
    EXPECT_EQ(ecopy->GetQuantifier(), &f.q);
    EXPECT_EQ(ecopy->ChildCount(), 2u);
    EXPECT_FALSE(ecopy->IsNullable());
    e->SetPlanLink(link_of(7));
    ecopy->SetPlanLink(link_of(7));
    EXPECT_EQ(printed(ecopy), printed(e));
    // A correlated EXISTS hands its correlation values, NULLs too, to the
    // run: a frame's NULL argument makes no NULL result.
    EXPECT_EQ(frame_truth(ecopy, {std::nullopt, 4}), 1);
    EXPECT_EQ(frame_truth(e, {std::nullopt, std::nullopt}), 1);
    EXPECT_NE(printed(e).find("EXISTS"), std::string::npos);
    // A base-table quantifier's predicate is shared by Clone.
    f.q.kind = 0;
    EXPECT_EQ(e->Clone(f.b.heap, 1), e);
    // The optimizer's links go; the quantifier with them.
    e->ReleaseOptimizerLinks();
    EXPECT_EQ(e->GetQuantifier(), nullptr);
}

}  // namespace
