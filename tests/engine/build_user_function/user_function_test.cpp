// User-defined function calls over a stand-in procedure layer that records
// what it was asked: a user without EXECUTE gets the permission error on
// building, on build-time evaluation and inside a larger expression, and the
// function is neither bound nor run; with EXECUTE the call binds, builds a
// node of the function's result domain over its arguments and runs only when
// evaluated while building; without a procedure layer every call raises 642.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/build/dfe_printer.h"
#include "engine/build/dfe_user_functions.h"
#include "engine/expr/dfe_row.h"
#include "engine/expr/dfe_user_function.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/request_error.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/values/value.h"
#include "engine/txn/worker_context.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "tests/engine/build/build_support.h"
#include "utils/streams/ut_stream.h"
#include "utils/tasking/fiber.h"

namespace {

std::string called(const pa_Call *call) {
    const auto *c = static_cast<const pa_ColumnRef *>(call->name);
    return c != nullptr && c->name != nullptr ? c->name : "";
}

struct Procedures final : dfe_UserFunctionServices {
    std::set<std::string> executable;  // functions the user may execute
    std::set<std::string> volatile_;   // declared non-deterministic
    int checks = 0, binds = 0, prepares = 0, runs = 0;
    std::vector<uint32_t> procedures;  // the procedure word of each run
    std::vector<Fiber *> fibers;       // the fiber each run ran on
    RequestHeap own;                   // where g makes its result
    a_string *made = nullptr;
    bool MayExecute(dfe_ExprBuilder *, const pa_Call *call) override {
        checks++;
        return executable.count(called(call)) != 0;
    }
    bool Bind(dfe_ExprBuilder *, const pa_Call *call, a_dfe_row *, dfe_UserFunctionBinding *b) override {
        binds++;
        b->handle = called(call) == "f" ? 7 : 8;
        dfe_domain_init(&b->result, 5, 0, 0, 0);
        b->nonDeterministic = volatile_.count(called(call)) != 0;
        return true;
    }
    bool ResultDomain(dfe_ExprBuilder *, const pa_Call *, a_dfe_domain &d) override {
        dfe_domain_init(&d, 5, 0, 0, 0);
        return true;
    }
    // Build-time calls get one argument, 2.
    bool PrepareCall(dfe_ExprBuilder *, const pa_Call *call, dfm_CallFrame *frame) override {
        prepares++;
        dfe_domain_init(&frame->result_domain, 5, 0, 0, 0);
        frame->procedure = called(call) == "f" ? 7 : 8;
        frame->SetArgCount(1);
        a_value two;
        val_init(two);
        val_set_int32(two, 5, 2);
        frame->SetArgValue(0, two);
        return true;
    }
    // f (7) answers 40 plus its non-NULL arguments; g (8) the text "g" and
    // its argument count, in a string of its own heap.
    void RunFunction(dfm_CallFrame *frame) override {
        runs++;
        procedures.push_back(frame->procedure);
        fibers.push_back(fiber_current());
        val_release(frame->result);
        val_init(frame->result);
        if (frame->procedure == 8) {
            const std::string t = "g" + std::to_string(frame->ArgCount());
            made = dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(t.data()), uint32_t(t.size()),
                                             own.owner());
            val_set_string(frame->result, made, 15);
            return;
        }
        int32_t sum = 40;
        for (uint32_t i = 0; i < frame->ArgCount(); i++)
            if (!frame->GetArg(i)->null) sum += int32_t(uint32_t(frame->GetArg(i)->word0));
        val_set_int32(frame->result, 5, sum);
    }
    bool FunctionName(uint32_t handle, std::string *owner, std::string *name) override {
        if (handle != 7) return false;  // g's compiled body is not found
        *owner = "DBA";
        *name = "f";
        return true;
    }
};

std::string printed(dfe_Base *node) {
    static char area[4096];
    UTBufOStream out(area, sizeof area);
    dfe_print(node, &out, nullptr);
    return std::string(area, out.Length());
}

struct Installed {
    Procedures p;
    Installed() { dfe_set_user_function_services(&p); }
    ~Installed() { dfe_set_user_function_services(nullptr); }
};

TEST(UserFunctions, WithoutExecuteNothingIsBoundOrRun) {
    const struct {
        const char *text;
        bool evaluate;  // EvaluateConstant instead of building
    } cases[] = {
        {"f(1, 2)", false},
        {"f(1)", true},
        {"f(1) + 1", false},
        {"f(1) + 1", true},
        {"CASE WHEN f(2) = 1 THEN 1 ELSE 0 END", false},
    };
    for (const auto &c : cases) {
        OnRequest rq;
        Installed in;
        in.p.executable = {"g"};  // not f
        Build b(&rq.conn);
        Parsed p(c.text);
        if (c.evaluate) {
            a_value v;
            val_init(v);
            EXPECT_FALSE(b.builder.EvaluateConstant(p.node(), v)) << c.text;
            val_release(v);
        } else {
            b.builder.BuildExpr(p.node());
        }
        EXPECT_EQ(rq.entry(), uint32_t(ERR_PERMISSION)) << c.text;
        EXPECT_GE(in.p.checks, 1) << c.text;
        EXPECT_EQ(in.p.binds, 0) << c.text;
        EXPECT_EQ(in.p.prepares, 0) << c.text;
        EXPECT_EQ(in.p.runs, 0) << c.text;
    }
}

TEST(UserFunctions, WithExecuteTheCallBindsAndRunsOnlyWhenEvaluated) {
    OnRequest rq;
    Installed in;
    in.p.executable = {"f", "g"};
    in.p.volatile_ = {"g"};
    Build b(&rq.conn);
    Parsed p("f(1, 2)");
    dfe_Base *n = b.builder.BuildExpr(p.node());
    ASSERT_FALSE(err_pending()) << error_text(rq);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->GetKind(), DFE_KIND_UserFunction);
    auto *u = static_cast<dfe_UserFunction *>(n);
    EXPECT_EQ(u->procHandle, 7u);
    EXPECT_EQ(u->ChildCount(), 2u);
    EXPECT_EQ(u->domain.domain(), 5);
    EXPECT_TRUE(u->IsNullable());
    EXPECT_EQ(u->GetCategory(), int(DFCAT_USER_FUNC));
    EXPECT_EQ(in.p.binds, 1);
    EXPECT_EQ(in.p.runs, 0);

    a_value v;
    val_init(v);
    Parsed q("f(3)");
    ASSERT_TRUE(b.builder.EvaluateConstant(q.node(), v)) << error_text(rq);
    EXPECT_FALSE(v.null);
    EXPECT_EQ(int32_t(uint32_t(v.word0)), 42);
    EXPECT_EQ(in.p.runs, 1);
    val_release(v);

    // Calls of a deterministic function with equal arguments are equal;
    // calls of a non-deterministic one never are.
    Parsed f1("f(5)"), f2("f(5)"), g1("g(5)"), g2("g(5)");
    dfe_Base *a = b.builder.BuildExpr(f1.node()), *a2 = b.builder.BuildExpr(f2.node());
    dfe_Base *c = b.builder.BuildExpr(g1.node()), *c2 = b.builder.BuildExpr(g2.node());
    ASSERT_FALSE(err_pending()) << error_text(rq);
    EXPECT_TRUE(a->Equivalent(a2, 0));
    EXPECT_TRUE(c->IsNonDeterministic());
    EXPECT_FALSE(c->Equivalent(c2, 0));
    EXPECT_NE(c, c2);
}

// A call prints as "owner"."name"(arguments) while its function's compiled
// body is found, and as nothing when it is not.
TEST(UserFunctions, ACallPrintsItsFunctionsNameWhileItsBodyIsFound) {
    OnRequest rq;
    Installed in;
    in.p.executable = {"f", "g"};
    Build b(&rq.conn);
    Parsed p("f(1, 2)"), q("g(5)");
    dfe_Base *f = b.builder.BuildExpr(p.node()), *g = b.builder.BuildExpr(q.node());
    ASSERT_FALSE(err_pending()) << error_text(rq);
    EXPECT_EQ(printed(f), "\"DBA\".\"f\"(1,2)");
    EXPECT_EQ(printed(g), "");
}

// Build-time evaluation prepares a frame, runs the function on a stack of
// its own (the worker's procedure call) and takes the value; the node's
// frame runs the function of its handle with the frame's arguments, NULLs
// among them, and hands back a result in the heap the caller names.
TEST(UserFunctions, CallsRunThroughTheirFramesOnAStackOfTheirOwn) {
    ASSERT_NE(wrk_current(), nullptr) << "the tests run on a worker";
    OnRequest rq;
    Installed in;
    in.p.executable = {"f", "g"};
    Build b(&rq.conn);
    Fiber *caller = fiber_current();
    a_value v;
    val_init(v);
    Parsed q("f(3)");
    ASSERT_TRUE(b.builder.EvaluateConstant(q.node(), v)) << error_text(rq);
    EXPECT_EQ(int32_t(uint32_t(v.word0)), 42);
    EXPECT_EQ(in.p.prepares, 1);
    ASSERT_EQ(in.p.runs, 1);
    EXPECT_EQ(in.p.procedures.back(), 7u);
    EXPECT_NE(in.p.fibers.back(), nullptr);
    EXPECT_NE(in.p.fibers.back(), caller) << "the function ran on the caller's stack";
    val_release(v);

    Parsed p("f(1, 2)"), r("g(1)");
    dfe_Base *f = b.builder.BuildExpr(p.node());
    dfe_Base *g = b.builder.BuildExpr(r.node());
    ASSERT_FALSE(err_pending()) << error_text(rq);
    RequestHeap values;
    dfm_CallContext context{values.owner(), nullptr, nullptr, 0, {}};
    val_init(context.scratch);
    {
        dfm_CallFrame frame(f);
        EXPECT_EQ(frame.callback, &dfe_user_function_call);
        EXPECT_EQ(frame.procedure, 7u);
        const struct {
            std::optional<int32_t> a, b;
            int32_t want;
        } cases[] = {{1, 2, 43}, {5, std::nullopt, 45}, {std::nullopt, std::nullopt, 40}};
        for (const auto &c : cases) {
            frame.BeginArgs();
            for (uint32_t i = 0; i < 2; i++) {
                const std::optional<int32_t> x = i == 0 ? c.a : c.b;
                if (!x) {
                    frame.SetArgNull(i);
                    continue;
                }
                a_value arg;
                val_init(arg);
                val_set_int32(arg, 5, *x);
                frame.SetArgValue(i, arg);
            }
            frame.EndArgs();
            const int runs = in.p.runs;
            frame.Call(&context);
            ASSERT_FALSE(err_pending()) << error_text(rq);
            EXPECT_EQ(in.p.runs, runs + 1) << "NULL arguments reach the function";
            ASSERT_FALSE(frame.result.null);
            EXPECT_EQ(int32_t(uint32_t(frame.result.word0)), c.want);
        }
    }
    {
        dfm_CallFrame frame(g);
        EXPECT_EQ(frame.procedure, 8u);
        frame.BeginArgs();
        frame.SetArgNull(0);
        frame.EndArgs();
        frame.Call(&context);
        ASSERT_FALSE(err_pending()) << error_text(rq);
        a_string *got = val_string(frame.result);
        ASSERT_NE(got, nullptr);
        EXPECT_NE(got, in.p.made) << "the result is a copy in the caller's heap";
        uint8_t text[3] = {};
        ASSERT_EQ(dbstr_read(got, 0, text, 2), 2u);
        EXPECT_STREQ(reinterpret_cast<const char *>(text), "g1");
    }
    val_release(context.scratch);
    EXPECT_EQ(in.p.fibers.size(), 5u);
    for (Fiber *fb : in.p.fibers) EXPECT_NE(fb, caller);
}

TEST(UserFunctions, WithoutAProcedureLayerEveryCallRaises642) {
    OnRequest rq;
    Build b(&rq.conn);
    Parsed p("f(1)");
    b.builder.BuildExpr(p.node());
    EXPECT_EQ(rq.entry(), uint32_t(DFE_ERR_PROCEDURES_UNAVAILABLE));
}

}  // namespace
