// Built-in calls through call frames: the frame's argument rows (inline up
// to four, a heap row beyond), its change tracking and result reuse, NULL in
// NULL out, the error and conversion services; and a test built-in compiled
// by the code generator into stack-argument and frame-argument calls over an
// input row with NULLs, run row after row; and the generator's overflow
// mark on SQL bigint arithmetic over the same fixture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/build/dfe_build_context.h"
#include "engine/build/dfe_compile_set.h"
#include "engine/build/dfe_scope.h"
#include "engine/build/option_snapshot.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_meta.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/machine/dfm_compile.h"
#include "engine/machine/dfm_machine.h"
#include "engine/request/request_error.h"
#include "utils/messages/err_assertion.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "tests/engine/build/scope_support.h"
#include "tests/engine/value_strings/value_test_support.h"

namespace {

// The test built-in: the sum of its arguments, NULL ones counting 100;
// counts its calls. A first argument of 13 raises the bad-argument error.
struct Calls {
    static inline int count = 0;
    static int sum(dfm_CallFrame *f) {
        ++count;
        int32_t s = 0;
        for (uint32_t i = 0; i < f->ArgCount(); ++i) {
            const a_value &v = *f->GetArg(i);
            s += v.null ? 100 : int32_t(v.word0);
        }
        if (f->ArgCount() > 0 && !f->GetArg(0)->null && int32_t(f->GetArg(0)->word0) == 13) {
            f->RaiseBadArgument("sum", 0);
            return 0;
        }
        val_set_int32(f->result, 5, s);
        return 0;
    }
};

a_dfe_domain int_domain() {
    a_dfe_domain d;
    dfe_domain_init(&d, 5, 0, 0, 0);
    return d;
}

void set_int_args(dfm_CallFrame &f, const std::vector<int> &xs) {
    f.BeginArgs();
    for (size_t i = 0; i < xs.size(); ++i) {
        if (xs[i] < 0)
            f.SetArgNull(uint32_t(i));
        else
            f.SetArgPointer(uint32_t(i), uint32_t(xs[i]));
    }
    f.EndArgs();
}

TEST(CallFrame, ArgumentsReuseAndNullInNullOut) {
    OnRequest rq;
    const struct {
        const char *name;
        bool reusable, nullInNullOut;
        std::vector<std::vector<int>> calls;  // -1 NULL
        std::vector<int> results;             // -1 NULL
        int runs;
    } cases[] = {
        {"repeated arguments reuse the result", true, true, {{1, 2}, {1, 2}, {1, 2}}, {3, 3, 3}, 1},
        {"a changed argument calls again", true, true, {{1, 2}, {1, 3}, {1, 3}, {2, 3}}, {3, 4, 4, 5}, 3},
        {"a frame that is not reusable always calls", false, true, {{1, 2}, {1, 2}, {1, 2}}, {3, 3, 3}, 3},
        {"a NULL gives NULL without a call", true, true, {{-1, 2}, {1, -1}, {1, 2}}, {-1, -1, 3}, 1},
        {"a row that takes NULLs is called with them", true, false, {{-1, 2}, {-1, 2}, {1, -1}}, {102, 102, 101}, 2},
        {"five arguments in the heap row", true, true, {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 6}}, {15, 15, 16}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        dfm_CallFrame f(int_domain(), nullptr);
        f.callback = Calls::sum;
        f.SetArgCount(uint32_t(c.calls[0].size()));
        EXPECT_EQ(f.args == &f.inline_args, c.calls[0].size() <= 4);
        for (uint32_t i = 0; i < f.ArgCount(); ++i) f.GetArg(i)->domain = 5;
        if (c.reusable) f.frame_flags |= dfm_CallFrame::FF_REUSABLE;
        if (c.nullInNullOut) f.frame_flags |= dfm_CallFrame::FF_NULL_IN_NULL_OUT;
        Calls::count = 0;
        for (size_t k = 0; k < c.calls.size(); ++k) {
            set_int_args(f, c.calls[k]);
            dfm_CallContext ctx{nullptr, nullptr, nullptr, 0, {}};
            f.Call(&ctx);
            EXPECT_EQ(f.result.null ? -1 : int32_t(f.result.word0), c.results[k]) << "call " << k;
        }
        EXPECT_EQ(Calls::count, c.runs);
        EXPECT_FALSE(err_pending());
    }
}

// Clear and an error drop the result: the next call runs; a NULL made NULL
// again is no change.
TEST(CallFrame, ClearErrorsAndNullsAreNoStaleResults) {
    OnRequest rq;
    dfm_CallFrame f(int_domain(), nullptr);
    f.callback = Calls::sum;
    f.SetArgCount(2);
    f.frame_flags |= dfm_CallFrame::FF_REUSABLE;
    Calls::count = 0;
    dfm_CallContext ctx{nullptr, nullptr, nullptr, 0, {}};
    set_int_args(f, {1, 2});
    f.Call(&ctx);
    f.Clear();
    EXPECT_TRUE(f.result.null);
    set_int_args(f, {1, 2});
    f.Call(&ctx);
    EXPECT_EQ(Calls::count, 2);
    EXPECT_EQ(int32_t(f.result.word0), 3);
    // The error leaves no valid result behind.
    set_int_args(f, {13, 2});
    f.Call(&ctx);
    EXPECT_TRUE(err_pending());
    EXPECT_EQ(rq.entry(), 59);
    EXPECT_TRUE(f.result.null);
    EXPECT_FALSE(f.ResultValid());
    err_clear();
    set_int_args(f, {13, 2});
    f.Call(&ctx);
    EXPECT_EQ(Calls::count, 4);
    err_clear();
    // SetArgNull on a NULL argument is no change.
    f.BeginArgs();
    f.SetArgNull(0);
    f.EndArgs();
    f.BeginArgs();
    f.SetArgNull(0);
    EXPECT_FALSE(f.ArgsChanged());
    f.EndArgs();
    // An unbound frame raises 106700.
    dfm_CallFrame none(int_domain(), nullptr);
    dfm_CallContext ctx2{nullptr, nullptr, nullptr, 0, {}};
    none.Call(&ctx2);
    EXPECT_TRUE(err_pending());
    EXPECT_EQ(rq.entry(), int(ERR_INDEX_REQUEST_ASSERTION));
    err_clear();
}

// A failed conversion: an error (632) with conversion_error on, NULL and the
// context's mark with it off.
TEST(CallFrame, ConversionFailuresByTheOption) {
    for (int on = 0; on < 2; ++on) {
        SCOPED_TRACE(on);
        OnRequest rq;
        Build b{&rq.conn};
        a_option_snapshot *o = const_cast<a_option_snapshot *>(dfe_heap_options(b.heap));
        ASSERT_NE(o, nullptr);
        o->values[OPTSNAP_CONVERSION_ERROR] = on;
        dfm_CallFrame f(int_domain(), nullptr);
        f.SetArgCount(1);
        val_set_int32(*f.GetArg(0), 5, 70000);
        dfm_CallContext ctx{b.heap, o, nullptr, 0, {}};
        f.eval_context = &ctx;
        f.ConversionFailed();
        f.eval_context = nullptr;
        EXPECT_EQ(ctx.conversion_failed, 1u);
        EXPECT_EQ(err_pending(), on == 1);
        if (on == 1) {
            EXPECT_EQ(rq.entry(), 632);
            EXPECT_FALSE(f.result.null);  // the zero value of the domain
            err_clear();
        } else {
            EXPECT_TRUE(f.result.null);
        }
    }
}

// The test built-in as a call node over c0 (int) and c1 (nullable int),
// compiled: without NULL arguments a stack-argument call behind a null
// guard; with them a frame-argument call.
struct CallFixture {
    OnRequest rq;
    Build b{&rq.conn};
    dfe_BuildContext context;
    dfe_LocationScope *scope = nullptr;
    dfv_RowValues *input = nullptr;
    dfe_Base *c0 = nullptr, *c1 = nullptr;

    CallFixture() {
        dfm_installCompiler();
        context.Init(&b.manager);
        scope = context.NewChildScope();
        input = dfv_RowValues::New(b.heap, 2);
        c0 = scope_test::column(b.heap, 0);
        c1 = scope_test::column(b.heap, 1);
        c1->flags |= DFE_FLAG_NULLABLE;
        a_dfe_row *cols = scope_test::row_of(b.heap, {c0, c1});
        scope->BindToRow(input, cols, false);
        a_dfe_row::destroy(cols);
    }
    ~CallFixture() {
        delete input;
        for (uint16_t tag : {uint16_t(HEAP_TAG_BYTE_MACHINE), uint16_t(HEAP_TAG_CALL_FRAME), uint16_t(HEAP_TAG_CODE)})
            EXPECT_EQ(value_test::pieces_tagged(b.owner.owner(), tag), 0) << "tag " << tag;
    }
    void Set(int a, int c) {
        a_value v;
        val_init(v);
        val_set_int32(v, 5, a);
        input->SetValue(0, v);
        if (c < 0) {
            input->SetNullTyped(1, 5);
        } else {
            val_set_int32(v, 5, c);
            input->SetValue(1, v);
        }
    }
    dfe_Base *Call(const dfe_Overload *row) {
        auto *n = scope_test::over<dfe_BuiltinFunction>(b.heap, {c0, c1});
        n->overload = row;
        n->opcode = DFM_OPERATION_CALL;
        n->flags |= DFE_FLAG_NULLABLE;
        return n;
    }
};

TEST(CallFrame, CompiledCallsReuseAndPassNulls) {
    static const uint8_t two_ints[8] = {5, 5};
    const dfe_Overload strict(Calls::sum, 5, DFM_OPERATION_CALL, 2, 0, two_ints);
    const dfe_Overload takes_null(Calls::sum, 5, DFM_OPERATION_CALL, 2, DFE_OVERLOAD_NULL_ARGUMENTS, two_ints);
    const struct {
        const char *name;
        const dfe_Overload *row;
        uint16_t callOp;
        std::vector<int> want;  // per row below, -1 NULL
        int runs;
    } cases[] = {
        {"stack arguments", &strict, DFM_OP_fcn_call_stackargs, {3, 3, -1, 4, 4}, 2},
        {"frame arguments", &takes_null, DFM_OP_fcn_call_varargs, {3, 3, 101, 4, 4}, 3},
    };
    const int rows[][2] = {{1, 2}, {1, 2}, {1, -1}, {1, 3}, {1, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CallFixture f;
        a_dfe_row *targets = scope_test::row_of(f.b.heap, {f.Call(c.row)});
        dfm_ByteMachine *m = f.context.CompileExprs(f.scope, targets);
        ASSERT_NE(m, nullptr) << f.rq.entry();
        bool found = false;
        dfm_CodeCursor cur;
        cur.Start(m->code);
        for (; cur.cur->instr.opcode != DFM_OP_end; cur.NextSlot()) found = found || cur.cur->instr.opcode == c.callOp;
        EXPECT_TRUE(found);
        Calls::count = 0;
        for (size_t i = 0; i < 5; ++i) {
            f.Set(rows[i][0], rows[i][1]);
            EXPECT_TRUE(m->Evaluate(nullptr)) << i;
            const a_value *r = m->resultRow->ValuePtr(0);
            EXPECT_EQ(r->null ? -1 : int32_t(r->word0), c.want[i]) << "row " << i;
            EXPECT_TRUE(m->valueStack->Empty());
        }
        EXPECT_EQ(Calls::count, c.runs);
#ifdef ORV_MACHINE_CHECKED
        // The compiled depth is what the run needed (the frame pointer
        // under each frame argument).
        EXPECT_EQ(m->valueStack->peak, m->stackDepth);
#endif
        // Another connection: the frames forget their results.
        m->Rebind(nullptr);
        f.Set(1, 3);
        EXPECT_TRUE(m->Evaluate(nullptr));
        EXPECT_EQ(Calls::count, c.runs + 1);
        f.context.UnbindRow(f.scope, targets);
        delete m;
    }
}

}  // namespace

namespace {

// SQL bigint arithmetic compiled over a column: with ansi_integer_overflow
// on the generator marks the add, so 9223372036854775807 + 1 raises 632
// and the row is rejected; with it off the sum wraps.
TEST(ArithCodegen, BigintOverflowFollowsTheOption) {
    for (int ansi = 0; ansi < 2; ++ansi) {
        SCOPED_TRACE(ansi);
        CallFixture f;
        a_option_snapshot *o = const_cast<a_option_snapshot *>(dfe_heap_options(f.b.heap));
        ASSERT_NE(o, nullptr);
        o->values[OPTSNAP_ANSI_INTEGER_OVERFLOW] = uint32_t(ansi);
        dfe_domain_init(&f.c0->domain, 7, 0, 0, 0);
        a_value one;
        val_init(one);
        val_set_int64(one, 7, 1, f.b.heap);
        dfe_Base *sum = f.b.builder.BuildAdd(f.c0, f.b.builder.BuildConstant(one));
        ASSERT_FALSE(err_pending()) << f.rq.entry();
        a_dfe_row *targets = scope_test::row_of(f.b.heap, {sum});
        dfm_ByteMachine *m = f.context.CompileExprs(f.scope, targets);
        ASSERT_NE(m, nullptr) << f.rq.entry();
        a_value v;
        val_init(v);
        val_set_int64(v, 7, INT64_MAX, f.b.heap);
        f.input->SetValue(0, v);
        f.input->SetNullTyped(1, 5);
        const bool accepted = m->Evaluate(nullptr);
        if (ansi == 1) {
            EXPECT_FALSE(accepted);
            EXPECT_EQ(f.rq.entry(), 632);
            err_clear();
        } else {
            EXPECT_TRUE(accepted);
            EXPECT_FALSE(err_pending()) << f.rq.entry();
            const a_value *r = m->resultRow->ValuePtr(0);
            EXPECT_EQ(uint64_t(r->word1) << 32 | uint32_t(r->word0), uint64_t(1) << 63);
        }
        f.context.UnbindRow(f.scope, targets);
        delete m;
    }
}

}  // namespace
