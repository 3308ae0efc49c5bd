// Result reuse of compiled built-in calls decided by the called built-in:
// the same test callback behind the descriptor of a deterministic built-in
// and of a non-deterministic one (rand), both compiled over one input
// column and run on repeated and changed values. The deterministic call
// answers a repeated argument from its frame; the non-deterministic one runs
// every time, and neither ever answers a changed argument from before.
// A call whose node asks for the expression cache answers arguments seen
// before (not just the last ones) from its frame's cache once the cache is
// warm, never with another argument's result; a non-deterministic one has
// no cache; rebinding empties it.
#include <gtest/gtest.h>

#include <vector>

#include "engine/build/dfe_build_context.h"
#include "engine/build/dfe_scope.h"
#include "engine/build/dfe_expr_cache.h"
#include "engine/builtins/builtin_registry.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_meta.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/machine/dfm_compile.h"
#include "engine/machine/dfm_machine.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "tests/engine/build/scope_support.h"

namespace {

int g_calls = 0;
int twice(dfm_CallFrame *f) {
    ++g_calls;
    val_set_data(f->result, uint32_t(2 * int32_t(f->GetArg(0)->word0)), 0, 5, false);
    return 0;
}

static const uint8_t kOneInt[8] = {5};
const dfe_Overload kTwiceRow(twice, 5, DFM_OPERATION_CALL, 1, 0, kOneInt);

// A built-in call whose node asks for the expression cache, as a user
// function's or a subquery's does.
struct CachedCall final : dfe_BuiltinFunction {
    bool UsesExpressionCache() const override { return true; }
};

// The test callback behind the descriptor of built-in `builtin`, as a call
// node of class Node over one int column, compiled.
template <class Node>
struct CompiledCall {
    OnRequest rq;
    Build b{&rq.conn};
    dfe_BuildContext context;
    dfe_LocationScope *scope = nullptr;
    dfv_RowValues *input = nullptr;
    Node *call = nullptr;
    a_dfe_row *targets = nullptr;
    dfm_ByteMachine *m = nullptr;

    explicit CompiledCall(int builtin) {
        blt_registry_start();
        dfm_installCompiler();
        context.Init(&b.manager);
        scope = context.NewChildScope();
        input = dfv_RowValues::New(b.heap, 1);
        dfe_Base *c0 = scope_test::column(b.heap, 0);
        a_dfe_row *cols = scope_test::row_of(b.heap, {c0});
        scope->BindToRow(input, cols, false);
        a_dfe_row::destroy(cols);
        call = scope_test::over<Node>(b.heap, {c0});
        call->overload = &kTwiceRow;
        call->opcode = DFM_OPERATION_CALL;
        call->meta = blt_find_by_id(builtin);
        targets = scope_test::row_of(b.heap, {call});
        m = context.CompileExprs(scope, targets);
    }
    ~CompiledCall() {
        context.UnbindRow(scope, targets);
        delete m;
        delete input;
    }
    // Runs the machine on x: its answer, -1 when it refused the row.
    int32_t Run(int x) {
        a_value v;
        val_init(v);
        val_set_data(v, uint32_t(x), 0, 5, false);
        input->SetValue(0, v);
        if (!m->Evaluate(nullptr)) return -1;
        return int32_t(m->resultRow->ValuePtr(0)->word0);
    }
};

TEST(CallReuse, OnlyDeterministicCallsAnswerRepeatedArgumentsFromTheFrame) {
    const struct {
        const char *name;
        int builtin;  // whose descriptor (and determinism) the call has
        int runs;
    } cases[] = {{"deterministic (abs)", 0, 3}, {"non-deterministic (rand)", 146, 6}};
    const int inputs[] = {4, 4, 4, 5, 5, 4};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CompiledCall<dfe_BuiltinFunction> f(c.builtin);
        ASSERT_NE(f.call->meta, nullptr);
        EXPECT_EQ(f.call->IsCacheable(), c.builtin == 0);
        ASSERT_NE(f.m, nullptr) << f.rq.entry();
        g_calls = 0;
        for (size_t i = 0; i < 6; ++i) EXPECT_EQ(f.Run(inputs[i]), 2 * inputs[i]) << "row " << i;
        EXPECT_EQ(g_calls, c.runs);
    }
}

TEST(CallReuse, ACachedCallAnswersEarlierArgumentsFromItsCacheOnly) {
    const struct {
        const char *name;
        int builtin;
        bool cached;
    } cases[] = {{"deterministic", 0, true}, {"non-deterministic", 146, false}};
    // Three values in turn, never one after itself, then new ones.
    std::vector<int> inputs;
    for (int k = 0; k < 30; ++k) inputs.push_back(1 + k % 3);
    for (int k = 0; k < 6; ++k) inputs.push_back(100 + k);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CompiledCall<CachedCall> f(c.builtin);
        ASSERT_NE(f.m, nullptr) << f.rq.entry();
        // The frame of the call site.
        dfm_CallFrame *frame = nullptr;
        dfm_CodeCursor cur;
        cur.Start(f.m->code);
        for (; cur.cur->instr.opcode != DFM_OP_end && frame == nullptr; cur.NextSlot())
            if (cur.cur->instr.opcode == DFM_OP_fcn_call_stackargs) {
                cur.NextSlot();
                frame = reinterpret_cast<dfm_CallFrame *>(uintptr_t(cur.cur->w[0]));
            }
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->result_cache != nullptr, c.cached);
        for (int pass = 0; pass < 2; ++pass) {
            g_calls = 0;
            for (size_t i = 0; i < inputs.size(); ++i)
                EXPECT_EQ(f.Run(inputs[i]), 2 * inputs[i]) << "pass " << pass << " row " << i;
            // Cached: the warm-up calls, each value once, and the new ones.
            if (c.cached) {
                EXPECT_LE(g_calls, 3 + 3 + 6 + 1) << "pass " << pass;
                EXPECT_GT(ExprCacheRowCount(&frame->result_cache->cache), 0u);
            } else {
                EXPECT_EQ(g_calls, int(inputs.size())) << "pass " << pass;
            }
            // Another connection: the cache starts again.
            f.m->Rebind(nullptr);
            if (c.cached) {
                EXPECT_EQ(ExprCacheRowCount(&frame->result_cache->cache), 0u);
            }
        }
    }
}

}  // namespace
