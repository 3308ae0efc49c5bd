// The build heap's built-in call frames and its procedure-variable look-up:
// frames go with the nodes they were made for (rollback and release judge
// them by their nodes' numbers), a reset between executions makes a frame
// call again instead of answering its last result, and each variable, level
// and flag has one node per heap.
#include <gtest/gtest.h>

#include <vector>

#include "engine/build/dfe_build_heap.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_var_nodes.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/values/compare_convert.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "tests/engine/build/build_support.h"

namespace {

int g_calls = 0;

int counting_callback(dfm_CallFrame *frame) {
    g_calls++;
    val_set_int32(frame->result, 5, int32_t(g_calls));
    return 1;
}

// A cast of the int constant k to varchar(10), adopted unfolded.
dfe_Base *cast_node(Build &b, int32_t k) {
    a_value v;
    val_init(v);
    val_set_int32(v, 5, k);
    dfe_Base *c = b.builder.BuildConstantValue(v, nullptr);
    val_release(v);
    a_dfe_domain d;
    dfe_domain_init(&d, 15, 10, 0, 0);
    return b.builder.BuildCast(c, d, nullptr, 2);
}

// Loads the int x as argument 0 and calls the frame.
void call_with(dfm_CallFrame *f, int32_t x) {
    a_value v;
    val_init(v);
    val_set_int32(v, 5, x);
    f->BeginArgs();
    f->SetArgValue(0, v);
    f->EndArgs();
    dfm_CallContext context{nullptr, nullptr, nullptr, 0, {}};
    val_init(context.scratch);
    f->Call(&context);
    val_release(context.scratch);
    val_release(v);
}

std::vector<dfm_CallFrame *> frames_of(const dfe_BuildHeap *heap) {
    std::vector<dfm_CallFrame *> out;
    for (dfm_CallFrame *f = heap->callFrames; f != nullptr; f = static_cast<dfm_CallFrame *>(f->next))
        out.push_back(f);
    return out;
}

TEST(BuildHeapFrames, FramesGoWithTheirNodesOnRollbackAndRelease) {
    OnRequest rq;
    Build b(&rq.conn);
    b.heap->noFolding = true;
    dfe_Base *n1 = cast_node(b, 1);
    dfe_Base *n2 = cast_node(b, 2);
    ASSERT_EQ(n1->GetKind(), DFE_KIND_Cast);
    dfm_CallFrame *f1 = dfe_heap_new_call_frame(b.heap, n1);
    dfm_CallFrame *f2 = dfe_heap_new_call_frame(b.heap, n2);
    const dfe_heap_mark_t mark = dfe_heap_mark(b.heap);
    dfe_Base *n3 = cast_node(b, 3);
    dfm_CallFrame *f3 = dfe_heap_new_call_frame(b.heap, n3);
    dfm_CallFrame *f3b = dfe_heap_new_call_frame(b.heap, n3);
    EXPECT_EQ(f1->owner, n1);
    EXPECT_EQ(f3->result_domain.domain(), 15);
    // Newest first.
    EXPECT_EQ(frames_of(b.heap), (std::vector<dfm_CallFrame *>{f3b, f3, f2, f1}));

    // Rolling back what was built after the mark takes its frames along;
    // the older frames stay in their order.
    dfe_heap_rollback(b.heap, mark);
    ASSERT_FALSE(err_pending());
    EXPECT_EQ(frames_of(b.heap), (std::vector<dfm_CallFrame *>{f2, f1}));
    EXPECT_EQ(dfe_heap_call_frame_count(b.heap), 2u);

    // A release from a number keeps the frames of the nodes below it.
    dfe_heap_release_from(b.heap, false, n2->nodeNumber);
    EXPECT_EQ(frames_of(b.heap), (std::vector<dfm_CallFrame *>{f1}));
    // A release of every built node takes every frame.
    dfe_heap_release(b.heap, false);
    EXPECT_EQ(dfe_heap_call_frame_count(b.heap), 0u);
    EXPECT_EQ(b.heap->callFrames, nullptr);

    // The heap's destruction frees the frames still on its list.
    dfe_Base *n4 = cast_node(b, 4);
    dfe_heap_new_call_frame(b.heap, n4);
    dfe_heap_new_call_frame(b.heap, n4);
    EXPECT_EQ(dfe_heap_call_frame_count(b.heap), 2u);
}

TEST(BuildHeapFrames, AResetBetweenExecutionsMakesEveryFrameCallAgain) {
    OnRequest rq;
    Build b(&rq.conn);
    b.heap->noFolding = true;
    dfm_CallFrame *frames[2] = {dfe_heap_new_call_frame(b.heap, cast_node(b, 1)),
                                dfe_heap_new_call_frame(b.heap, cast_node(b, 2))};
    for (dfm_CallFrame *f : frames) {
        f->callback = counting_callback;
        f->frame_flags |= dfm_CallFrame::FF_REUSABLE;
    }
    g_calls = 0;
    // The same argument twice: the second call answers the first result.
    call_with(frames[0], 7);
    call_with(frames[0], 7);
    call_with(frames[1], 8);
    EXPECT_EQ(g_calls, 2);
    EXPECT_TRUE(frames[0]->ResultValid());

    // Between executions every frame forgets its arguments and result...
    dfe_heap_reset_call_frames(b.heap);
    for (dfm_CallFrame *f : frames) {
        EXPECT_FALSE(f->ResultValid());
        EXPECT_TRUE(f->GetArg(0)->null);
        EXPECT_TRUE(f->result.null);
        // ...but keeps its callback and its node.
        EXPECT_EQ(f->callback, &counting_callback);
        EXPECT_NE(f->owner, nullptr);
    }
    // ...so the same argument calls again.
    call_with(frames[0], 7);
    call_with(frames[1], 8);
    EXPECT_EQ(g_calls, 4);
    int64_t x = 0;
    ASSERT_TRUE(val_get_int64_exact(frames[1]->result, &x));
    EXPECT_EQ(x, 4);
}

TEST(BuildHeapVariables, OneNodePerVariableLevelAndFlag) {
    OnRequest rq;
    Build b(&rq.conn);
    static const char kA[] = "a", kB[] = "b";
    a_dfe_domain d;
    dfe_domain_init(&d, 5, 0, 0, 0);
    const dfe_heap_mark_t mark = dfe_heap_mark(b.heap);
    dfe_Variable *a1 = dfe_Variable::Create(b.heap, kA, kA, 1, d);
    dfe_heap_adopt(b.heap, a1);
    dfe_Variable *a1f = dfe_Variable::Create(b.heap, kA, kA, 1, d);
    a1f->varFlag = 1;
    dfe_heap_adopt(b.heap, a1f);
    dfe_Variable *a0 = dfe_Variable::Create(b.heap, kA, kA, 0, d);
    dfe_heap_adopt(b.heap, a0);
    // A constant and a cast between them are no variables.
    b.heap->noFolding = true;
    cast_node(b, 9);
    const struct {
        const void *name;
        int32_t level;
        uint32_t flag;
        dfe_Base *want;
    } cases[] = {
        {kA, 1, 0, a1}, {kA, 1, 1, a1f}, {kA, 0, 0, a0}, {kA, 2, 0, nullptr}, {kA, 0, 1, nullptr},
        {kB, 1, 0, nullptr},
        // The name is its interned identity: an equal text elsewhere is
        // another name.
        {"a", 1, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + "/" + std::to_string(c.flag));
        EXPECT_EQ(dfe_heap_find_variable(b.heap, c.name, c.level, c.flag), c.want);
    }
    // Rolled back, the variables are gone from the heap.
    dfe_heap_rollback(b.heap, mark);
    EXPECT_EQ(dfe_heap_find_variable(b.heap, kA, 1, 0), nullptr);
}

}  // namespace
