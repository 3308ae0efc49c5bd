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

TEST(CallReuse, OnlyDeterministicCallsAnswerRepeatedArgumentsFromTheFrame) {
    blt_registry_start();
    static const uint8_t one_int[8] = {5};
    const dfe_Overload row(twice, 5, DFM_OPERATION_CALL, 1, 0, one_int);
    const struct {
        const char *name;
        int builtin;  // whose descriptor (and determinism) the call has
        int runs;
    } cases[] = {{"deterministic (abs)", 0, 3}, {"non-deterministic (rand)", 146, 6}};
    const int inputs[] = {4, 4, 4, 5, 5, 4};
    const int want[] = {8, 8, 8, 10, 10, 8};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        OnRequest rq;
        Build b{&rq.conn};
        dfm_installCompiler();
        dfe_BuildContext context;
        context.Init(&b.manager);
        dfe_LocationScope *scope = context.NewChildScope();
        dfv_RowValues *input = dfv_RowValues::New(b.heap, 1);
        dfe_Base *c0 = scope_test::column(b.heap, 0);
        a_dfe_row *cols = scope_test::row_of(b.heap, {c0});
        scope->BindToRow(input, cols, false);
        a_dfe_row::destroy(cols);
        auto *call = scope_test::over<dfe_BuiltinFunction>(b.heap, {c0});
        call->overload = &row;
        call->opcode = DFM_OPERATION_CALL;
        call->meta = blt_find_by_id(c.builtin);
        ASSERT_NE(call->meta, nullptr);
        EXPECT_EQ(call->IsCacheable(), c.builtin == 0);
        a_dfe_row *targets = scope_test::row_of(b.heap, {call});
        dfm_ByteMachine *m = context.CompileExprs(scope, targets);
        ASSERT_NE(m, nullptr) << rq.entry();
        g_calls = 0;
        for (size_t i = 0; i < 6; ++i) {
            a_value v;
            val_init(v);
            val_set_data(v, uint32_t(inputs[i]), 0, 5, false);
            input->SetValue(0, v);
            ASSERT_TRUE(m->Evaluate(nullptr)) << i;
            EXPECT_EQ(int32_t(m->resultRow->ValuePtr(0)->word0), want[i]) << "row " << i;
        }
        EXPECT_EQ(g_calls, c.runs);
        context.UnbindRow(scope, targets);
        delete m;
        delete input;
    }
}

// A built-in call whose node asks for the expression cache, as a user
// function's or a subquery's does.
struct CachedCall final : dfe_BuiltinFunction {
    bool UsesExpressionCache() const override { return true; }
};

TEST(CallReuse, ACachedCallAnswersEarlierArgumentsFromItsCacheOnly) {
    blt_registry_start();
    static const uint8_t one_int[8] = {5};
    const dfe_Overload row(twice, 5, DFM_OPERATION_CALL, 1, 0, one_int);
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
        OnRequest rq;
        Build b{&rq.conn};
        dfm_installCompiler();
        dfe_BuildContext context;
        context.Init(&b.manager);
        dfe_LocationScope *scope = context.NewChildScope();
        dfv_RowValues *input = dfv_RowValues::New(b.heap, 1);
        dfe_Base *c0 = scope_test::column(b.heap, 0);
        a_dfe_row *cols = scope_test::row_of(b.heap, {c0});
        scope->BindToRow(input, cols, false);
        a_dfe_row::destroy(cols);
        auto *call = scope_test::over<CachedCall>(b.heap, {c0});
        call->overload = &row;
        call->opcode = DFM_OPERATION_CALL;
        call->meta = blt_find_by_id(c.builtin);
        a_dfe_row *targets = scope_test::row_of(b.heap, {call});
        dfm_ByteMachine *m = context.CompileExprs(scope, targets);
        ASSERT_NE(m, nullptr) << rq.entry();
        // The frame of the call site.
        dfm_CallFrame *frame = nullptr;
        dfm_CodeCursor cur;
        cur.Start(m->code);
        for (; cur.cur->instr.opcode != DFM_OP_end && frame == nullptr; cur.NextSlot())
            if (cur.cur->instr.opcode == DFM_OP_fcn_call_stackargs) {
                cur.NextSlot();
                frame = reinterpret_cast<dfm_CallFrame *>(uintptr_t(cur.cur->w[0]));
            }
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->result_cache != nullptr, c.cached);
        for (int pass = 0; pass < 2; ++pass) {
            g_calls = 0;
            for (size_t i = 0; i < inputs.size(); ++i) {
                a_value v;
                val_init(v);
                val_set_data(v, uint32_t(inputs[i]), 0, 5, false);
                input->SetValue(0, v);
                ASSERT_TRUE(m->Evaluate(nullptr)) << i;
                EXPECT_EQ(int32_t(m->resultRow->ValuePtr(0)->word0), 2 * inputs[i]) << "pass " << pass << " row " << i;
            }
            // Cached: the warm-up calls, each value once, and the new ones.
            if (c.cached) {
                EXPECT_LE(g_calls, 3 + 3 + 6 + 1) << "pass " << pass;
                EXPECT_GT(ExprCacheRowCount(&frame->result_cache->cache), 0u);
            } else {
                EXPECT_EQ(g_calls, int(inputs.size())) << "pass " << pass;
            }
            // Another connection: the cache starts again.
            m->Rebind(nullptr);
            if (c.cached) {
                EXPECT_EQ(ExprCacheRowCount(&frame->result_cache->cache), 0u);
            }
        }
        context.UnbindRow(scope, targets);
        delete m;
        delete input;
    }
}

}  // namespace
