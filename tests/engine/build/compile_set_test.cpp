// The compile visitor set, run as the compiler's driver runs it (prepare walk
// over every output, generate walk, complete walk) with a recording code
// generator in place of the compiler's policies: sequence numbers across one
// compilation, the region of a machine over its scope and outputs, the label
// records of predicates, no compile extra left afterwards, and the refusal
// of a 65536th sequence number.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/build/dfe_build_context.h"
#include "engine/build/dfe_compile_set.h"
#include "tests/engine/build/scope_support.h"

using namespace scope_test;

namespace {

// What the generator was asked to emit: "enter N#S" (node number N, its
// sequence number S, 0 without a compile extra, L when it has labels),
// "between N" and "leave N".
class RecordingGenerator final : public dfe_VisitorPolicy {
public:
    int EnterBase(dfe_Base *node, dfe_Base *) override {
        const a_dfe_comp_extra *e = dfe_comp_extra(node);
        std::string s = "enter " + std::to_string(node->nodeNumber) + "#" + std::to_string(e ? e->prepareSeq : 0);
        if (e != nullptr && e->predTargets != nullptr) s += "L";
        log.push_back(s);
        return 1;
    }
    int BetweenBase(dfe_Base *node, dfe_Base *, int) override {
        log.push_back("between " + std::to_string(node->nodeNumber));
        return 0;
    }
    int LeaveBase(dfe_Base *node, dfe_Base *) override {
        log.push_back("leave " + std::to_string(node->nodeNumber));
        return 0;
    }
    void Start() override { starts++; }
    std::vector<std::string> log;
    int starts = 0;
};

// A policy that accepts everything and records nothing (the predicate and
// stack policies of the chain).
class Pass final : public dfe_VisitorPolicy {
public:
    int EnterBase(dfe_Base *, dfe_Base *) override { return 1; }
    int BetweenBase(dfe_Base *, dfe_Base *, int) override { return 0; }
    int LeaveBase(dfe_Base *, dfe_Base *) override { return 0; }
};

// Every node of the trees with its sequence number after the prepare walk.
struct Compilation {
    RecordingGenerator gen;
    Pass pred, stack;
    std::vector<std::string> prepared;  // "N#S" in tree pre-order
    bool extrasLeft = false;
};

void visit_all(dfe_Base *n, std::vector<dfe_Base *> &out) {
    out.push_back(n);
    for (uint32_t i = 0; i < n->ChildCount(); i++) visit_all(n->Child(i), out);
}

void compile(dfe_BuildContext &ctx, dfe_LocationScope *scope, a_dfe_row *outputs, Compilation &c) {
    dfe_MachineRegion region(scope, outputs);
    dfe_CompileVisitorSet set;
    dfe_compile_visitors_init(&set, &ctx, nullptr, &region, nullptr, dfe_CodeGenPolicies{&c.pred, &c.stack, &c.gen});
    for (uint32_t i = 0; i < outputs->get_count(); i++) dfe_compile_walk(&set.prepareWalker, outputs->node(i));
    std::vector<dfe_Base *> all;
    for (uint32_t i = 0; i < outputs->get_count(); i++) visit_all(outputs->node(i), all);
    for (dfe_Base *n : all) {
        const a_dfe_comp_extra *e = dfe_comp_extra(n);
        c.prepared.push_back(std::to_string(n->nodeNumber) + "#" + std::to_string(e ? e->prepareSeq : 0));
    }
    for (uint32_t i = 0; i < outputs->get_count(); i++) dfe_compile_walk(&set.generateWalker, outputs->node(i));
    for (uint32_t i = 0; i < outputs->get_count(); i++) dfe_compile_walk(&set.completeWalker, outputs->node(i));
    dfe_compile_visitors_fini(&set);
    EXPECT_EQ(set.generateWalker.policy, nullptr);
    for (dfe_Base *n : all) c.extrasLeft = c.extrasLeft || n->FindExtra(DFE_EXTRA_COMPILE) != nullptr;
}

struct Fixture {
    OnRequest rq;
    Build b{&rq.conn};
    dfe_BuildContext ctx;
    Fixture() { ctx.Init(&b.manager); }
    dfe_LocationScope *scope() { return ctx.CurrentScope(); }
};

std::string num(const dfe_Base *n) { return std::to_string(n->nodeNumber); }

TEST(CompileVisitorSet, SequenceNumbersRunInPreOrderAcrossTheCompilation) {
    Fixture f;
    dfe_BuildHeap *h = f.b.heap;
    auto *a = column(h, 1), *b = column(h, 2), *c = column(h, 3);
    auto *ab = plus(h, a, b), *ac = plus(h, a, c);
    Compilation comp;
    compile(f.ctx, f.scope(), row_of(h, {ab, ac}), comp);
    // a is met twice: it keeps the number of its first visit.
    const std::vector<std::string> want = {num(ab) + "#1", num(a) + "#2", num(b) + "#3",
                                           num(ac) + "#4", num(a) + "#2", num(c) + "#5"};
    EXPECT_EQ(comp.prepared, want);
    EXPECT_FALSE(comp.extrasLeft);
    EXPECT_EQ(comp.gen.starts, 2);
    // The generator saw the first tree in full-walk order with the numbers.
    ASSERT_GE(comp.gen.log.size(), 6u);
    const std::vector<std::string> first = {"enter " + num(ab) + "#1", "enter " + num(a) + "#2",
                                            "leave " + num(a),         "between " + num(ab),
                                            "enter " + num(b) + "#3",  "leave " + num(b)};
    EXPECT_EQ(std::vector<std::string>(comp.gen.log.begin(), comp.gen.log.begin() + 6), first);
}

TEST(CompileVisitorSet, TheRegionFollowsTheScopeAndTheOutputs) {
    Fixture f;
    dfe_BuildHeap *h = f.b.heap;
    auto *a = column(h, 1), *b = column(h, 2);
    auto *ab = plus(h, a, b);
    const dfe_ValueLocation somewhere = loc(DFE_LOC_ROW_COLUMN, 0x1230, 4);
    {
        // a + b read from the scope (bound and used there): a leaf, no extra.
        f.scope()->Bind(ab, somewhere);
        f.scope()->MarkUsed(ab);
        Compilation comp;
        a_dfe_row *other = row_of(h, {ab});
        dfe_LocationScope *s = f.scope();
        dfe_MachineRegion region(s, nullptr);  // ab is no output here
        EXPECT_FALSE(region.InRegion(ab));
        compile(f.ctx, s, other, comp);
        EXPECT_EQ(comp.prepared, (std::vector<std::string>{num(ab) + "#0", num(a) + "#0", num(b) + "#0"}));
        EXPECT_EQ(comp.gen.log, (std::vector<std::string>{"enter " + num(ab) + "#0", "leave " + num(ab)}));
    }
    {
        // a + b one of the machine's own outputs, bound to its lazy location:
        // inside; a is available from the scope, b is not.
        dfe_LocationScope *s = f.ctx.NewScope(nullptr);
        s->Bind(ab, dfe_location(DFE_LOC_LAZY_OUTPUT, reinterpret_cast<void *>(0x4560), 0));
        s->Bind(a, somewhere);
        Compilation comp;
        compile(f.ctx, s, row_of(h, {ab}), comp);
        EXPECT_EQ(comp.prepared, (std::vector<std::string>{num(ab) + "#1", num(a) + "#0", num(b) + "#2"}));
        EXPECT_FALSE(comp.extrasLeft);
    }
    {
        // A predicate bound in the scope is inside and gets its labels.
        dfe_LocationScope *s = f.ctx.NewScope(nullptr);
        dfe_Base *p = f.b.builder.BuildPredHostVarPresent(0);
        s->Bind(p, somewhere);
        s->MarkUsed(p);
        dfe_MachineRegion region(s, nullptr);
        EXPECT_TRUE(region.InRegion(p));
        dfe_CompileVisitorSet set;
        Compilation comp;
        dfe_compile_visitors_init(&set, &f.ctx, nullptr, &region, nullptr,
                                  dfe_CodeGenPolicies{&comp.pred, &comp.stack, &comp.gen});
        dfe_compile_walk(&set.prepareWalker, p);
        const a_dfe_comp_extra *e = dfe_comp_extra(p);
        ASSERT_NE(e, nullptr);
        ASSERT_NE(e->predTargets, nullptr);
        EXPECT_EQ(e->predTargets->lead, 0u);
        for (const dfe_JumpGroup &g : e->predTargets->groups) {
            EXPECT_EQ(g.flags, 96);
            EXPECT_EQ(g.more & 1, 0);
        }
        EXPECT_EQ(e->prepareSeq, 1);
        dfe_compile_walk(&set.generateWalker, p);
        EXPECT_EQ(comp.gen.log.front(), "enter " + num(p) + "#1L");
        dfe_compile_walk(&set.completeWalker, p);
        EXPECT_EQ(dfe_comp_extra(p), nullptr);
        dfe_compile_visitors_fini(&set);
    }
}

TEST(CompileVisitorSet, AnOverlongCompilationIsRefusedBeforeNumbersRepeat) {
    Fixture f;
    dfe_BuildHeap *h = f.b.heap;
    auto *a = column(h, 1), *b = column(h, 2);
    auto *ab = plus(h, a, b);
    dfe_MachineRegion region(f.scope(), nullptr);
    dfe_CompileVisitorSet set;
    Compilation comp;
    dfe_compile_visitors_init(&set, &f.ctx, nullptr, &region, nullptr,
                              dfe_CodeGenPolicies{&comp.pred, &comp.stack, &comp.gen});
    EXPECT_EQ(set.prepare.counter, 1u);
    set.prepare.counter = 65535;  // as after 65534 nodes
    dfe_compile_walk(&set.prepareWalker, ab);
    ASSERT_NE(dfe_comp_extra(ab), nullptr);
    EXPECT_EQ(dfe_comp_extra(ab)->prepareSeq, 65535);
    EXPECT_EQ(dfe_comp_extra(a), nullptr);
    EXPECT_EQ(dfe_comp_extra(b), nullptr);
    EXPECT_TRUE(err_pending());
    EXPECT_EQ(f.rq.entry(), DFE_ERR_STACK_EXHAUSTED);
    dfe_compile_walk(&set.completeWalker, ab);
    EXPECT_EQ(dfe_comp_extra(ab), nullptr);
    dfe_compile_visitors_fini(&set);
}

TEST(CompileVisitorSet, TheLazyVectorHasOneZeroedEntryPerExpression) {
    Fixture f;
    a_dfe_lazy_vector *v = a_dfe_lazy_vector::Create(f.b.heap, 6, 5);
    ASSERT_EQ(v->get_count(), 5u);
    for (uint32_t i = 0; i < 5; i++)
        for (uint32_t k = 0; k < 6; k++) EXPECT_EQ(static_cast<const uint8_t *>(v->at(i))[k], 0);
    a_dfe_lazy_vector::Destroy(v);
}

}  // namespace
