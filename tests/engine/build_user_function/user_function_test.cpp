// User-defined function calls over a stand-in procedure layer that records
// what it was asked: a user without EXECUTE gets the permission error on
// building, on build-time evaluation and inside a larger expression, and the
// function is neither bound nor run; with EXECUTE the call binds, builds a
// node of the function's result domain over its arguments and runs only when
// evaluated while building; without a procedure layer every call raises 642.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/build/dfe_printer.h"
#include "engine/build/dfe_user_functions.h"
#include "engine/expr/dfe_row.h"
#include "engine/expr/dfe_user_function.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/request_error.h"
#include "engine/values/value.h"
#include "tests/engine/build/build_support.h"
#include "utils/streams/ut_stream.h"

namespace {

std::string called(const pa_Call *call) {
    const auto *c = static_cast<const pa_ColumnRef *>(call->name);
    return c != nullptr && c->name != nullptr ? c->name : "";
}

struct Procedures final : dfe_UserFunctionServices {
    std::set<std::string> executable;  // functions the user may execute
    std::set<std::string> volatile_;   // declared non-deterministic
    int checks = 0, binds = 0, runs = 0;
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
    bool RunAtBuild(dfe_ExprBuilder *, const pa_Call *, a_value &v) override {
        runs++;
        val_set_data(v, 42, 0, 5, false);
        return true;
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

TEST(UserFunctions, WithoutAProcedureLayerEveryCallRaises642) {
    OnRequest rq;
    Build b(&rq.conn);
    Parsed p("f(1)");
    b.builder.BuildExpr(p.node());
    EXPECT_EQ(rq.entry(), uint32_t(DFE_ERR_PROCEDURES_UNAVAILABLE));
}

}  // namespace
