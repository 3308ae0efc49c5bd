// The build heap, the option snapshot, the literal and host-variable
// factories, overload selection and the builder core: literals parsed from
// SQL text become constants of the right class and domain, equal literals
// share one node, host variables have one node per number, unbuildable
// expressions report 634 with the outermost text, rollback restores the
// counter, a SET OPTION after the heap was made is not seen, and the stack
// guard answers 244.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_build_manager.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_evaluate.h"
#include "engine/build/dfe_factory.h"
#include "engine/build/option_snapshot.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/table_def.h"
#include "engine/ddl/options.h"
#include "engine/expr/dfe_const.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_extra.h"
#include "engine/expr/dfe_row.h"
#include "engine/expr/dfe_structural.h"
#include "engine/machine/dfm_compile.h"
#include "engine/parser/parse_nodes.h"
#include "engine/store/heap.h"
#include "engine/values/hostvar_values.h"
#include "engine/values/row.h"
#include "engine/values/value_convert.h"
#include "tests/engine/build/build_support.h"
#include "tests/engine/build/compiled_run.h"
#include "tests/engine/parser/parse_support.h"
#include "tests/support/current_request.h"

namespace {

TEST(Literals, ParsedLiteralsBecomeConstantsOfTheirDomains) {
    OnRequest rq;
    Build b(&rq.conn);
    const struct {
        std::string text;
        int kind;
        int domain;
        const char *value;  // the constant's integer value, when an integer
    } cases[] = {
        {"32767", DFE_KIND_ConstScalar, 3, "32767"},
        {"32768", DFE_KIND_ConstScalar, 5, "32768"},
        {"0", DFE_KIND_ConstScalar, 3, "0"},
        {"2147483647", DFE_KIND_ConstScalar, 5, "2147483647"},
        {"0x7FFF", DFE_KIND_ConstScalar, 3, "32767"},
        {"0x8000", DFE_KIND_ConstScalar, 5, "32768"},
        {"0xFFFF", DFE_KIND_ConstScalar, 5, "65535"},
        {"0xFFFFFFFF", DFE_KIND_ConstScalar, 3, "-1"},
        {"'abc'", DFE_KIND_ConstString, 14, nullptr},
        {"N'abc'", DFE_KIND_ConstString, 18, nullptr},
        {"0x0102030405", DFE_KIND_ConstString, 14, nullptr},  // more than four bytes read as a string
    };
    for (const auto &c : cases) {
        Parsed p(c.text);
        dfe_Base *n = b.builder.BuildExpr(p.node());
        const std::string shown = c.text.substr(0, 20);
        ASSERT_FALSE(err_pending()) << shown << ": " << error_text(rq);
        EXPECT_EQ(n->GetKind(), c.kind) << shown;
        EXPECT_EQ(n->domain.domain(), c.domain) << shown;
        EXPECT_NE(n->nodeNumber, DFE_NO_NODE_NUMBER) << shown;
        a_value v;
        val_init(v);
        ASSERT_TRUE(n->GetCurrentValue(v));
        if (c.value != nullptr) {
            int64_t x = 0;
            EXPECT_TRUE(val_get_int64_exact(v, &x));
            EXPECT_EQ(std::to_string(x), c.value) << shown;
        } else {
            EXPECT_EQ(val_string_length(v), c.text.size() - (c.text[0] == 'N' ? 3 : c.text[0] == '0' ? 7 : 2)) << shown;
        }
        val_release(v);
    }
}

// Hexadecimal literals as the lexer makes them (bytes, most significant
// first), including the ones it never makes from text.
pa_Constant *hex_node(RequestHeap &h, const std::vector<uint8_t> &bytes) {
    auto *c = static_cast<pa_Constant *>(heap_new(h.owner(), PA_TAG_TEXT_LEAF, sizeof(pa_Constant) + bytes.size() + 1));
    memset(c, 0, sizeof(pa_Constant));
    c->type = E_HEX_INTEGER;
    c->text_len = uint16_t(bytes.size());
    if (!bytes.empty()) memcpy(c->text, bytes.data(), bytes.size());
    c->text[bytes.size()] = 0;
    return c;
}

TEST(Literals, HexadecimalLiteralsAndTheFiveByteRefusal) {
    OnRequest rq;
    Build b(&rq.conn);
    RequestHeap parse;
    const struct {
        std::vector<uint8_t> bytes;
        int domain;
        int64_t value;
    } cases[] = {{{}, 3, 0}, {{0x80, 0x00}, 5, 32768}, {{0xFF, 0xFF}, 5, 65535}, {{0xFF, 0xFF, 0xFF, 0xFF}, 3, -1}};
    for (const auto &c : cases) {
        dfe_Base *n = b.builder.BuildExpr(hex_node(parse, c.bytes));
        ASSERT_FALSE(err_pending());
        EXPECT_EQ(n->domain.domain(), c.domain);
        a_value v;
        val_init(v);
        n->GetCurrentValue(v);
        int64_t x = 0;
        val_get_int64_exact(v, &x);
        EXPECT_EQ(x, c.value);
    }
    // Five bytes would keep only the last four: refused, naming the literal.
    dfe_Base *n = b.builder.BuildExpr(hex_node(parse, {1, 2, 3, 4, 5}));
    EXPECT_EQ(error_text(rq), "632 0x0102030405");
    EXPECT_TRUE(n->IsNullValue());
}

TEST(Literals, EqualLiteralsShareOneNodeUnlessSharingIsOff) {
    OnRequest rq;
    {
        Build b(&rq.conn);
        Parsed p1("42"), p2("42"), p3("'x'"), p4("'x'"), p5("'x '");
        dfe_Base *a = b.builder.BuildExpr(p1.node()), *a2 = b.builder.BuildExpr(p2.node());
        dfe_Base *s = b.builder.BuildExpr(p3.node()), *s2 = b.builder.BuildExpr(p4.node());
        dfe_Base *s3 = b.builder.BuildExpr(p5.node());
        EXPECT_EQ(a, a2);
        EXPECT_EQ(s, s2);
        EXPECT_NE(s, s3);  // 'x' and 'x ' are different values
        EXPECT_EQ(dfe_heap_list_length(b.heap, 0), 3u);
        // 0.0 and -0.0 compare equal but are different constants: a cast
        // of one to its binary image must not give the other's.
        Parsed z1("CAST(0 AS DOUBLE)"), z2("-CAST(0 AS DOUBLE)"), z3("CAST(0 AS DOUBLE)");
        dfe_Base *z = b.builder.BuildExpr(z1.node()), *nz = b.builder.BuildExpr(z2.node());
        EXPECT_EQ(b.builder.BuildExpr(z3.node()), z);
        ASSERT_NE(nz, z);
        for (dfe_Base *n : {z, nz}) {
            a_value v;
            val_init(v);
            n->GetCurrentValue(v);
            EXPECT_EQ(std::signbit(val_get_real(v)), n == nz);
            val_release(v);
        }
        // NULLs of one type are shared too.
        EXPECT_EQ(b.builder.BuildNull(), b.builder.BuildTypedNull(0));
        EXPECT_NE(b.builder.BuildTypedNull(5), b.builder.BuildNull());
    }
    {
        Build b(&rq.conn);
        b.heap->noSharing = true;
        Parsed p1("42"), p2("42");
        EXPECT_NE(b.builder.BuildExpr(p1.node()), b.builder.BuildExpr(p2.node()));
        EXPECT_EQ(dfe_heap_list_length(b.heap, 0), 2u);
    }
}

// ---- host variables ----

// A statement that supplies its host values.
struct TestStatement final : dfe_Statement {
    a_hostvar_values *supplied = nullptr;
    bool without_values = false;
    std::vector<std::pair<uint32_t, uint32_t>> stored;
    bool VariablesVary() const override { return false; }
    uint32_t StoredOptionCount() const override { return uint32_t(stored.size()); }
    void StoredOption(uint32_t i, uint32_t *row, uint32_t *value) const override {
        *row = stored[i].first;
        *value = stored[i].second;
    }
    a_hostvar_values *SuppliedHostvars() const override { return supplied; }
    bool BuiltWithoutValues() const override { return without_values; }
};

a_hostvar_values *values_list(const void *anchor, const std::vector<int> &ints) {
    a_hostvar_values *list = a_hostvar_values::create(anchor, nullptr);
    for (size_t i = 0; i < ints.size(); i++) {
        a_value v;
        val_init(v);
        if (ints[i] >= 0) val_set_int32(v, 5, ints[i]);  // negative: an untyped NULL
        list->set_value(uint32_t(i), v);
        val_release(v);
    }
    return list;
}

// Without supplied values the heap's own list receives the request's; the
// batch form empties it first, so the cast mark and the more-rows mark the
// statement before left on it go, while the plain form only loses the
// values when nothing arrives. Supplied values are installed by both, not
// owned.
TEST(HostVariables, TheBatchFormStartsItsOwnListAfresh) {
    OnRequest rq;
    RequestHeap values;
    for (const bool batch : {false, true}) {
        Build b(&rq.conn);
        a_hostvar_values *own = dfe_heap_hostvars(b.heap);
        a_value v;
        val_init(v);
        val_set_int32(v, 5, 11);
        own->set_value(0, v);
        val_release(v);
        own->needs_cast_flag = 1;
        own->more_rows_pending = 1;
        ASSERT_TRUE(dfe_heap_hostvar_valid(b.heap, 0));
        const bool installed = batch ? dfe_heap_bind_hostvars_batch(b.heap, true) : dfe_heap_bind_hostvars(b.heap, true);
        const char *what = batch ? "batch" : "plain";
        EXPECT_FALSE(installed) << what;
        EXPECT_TRUE(err_pending()) << what;  // no client link here: nothing arrives
        rq.clear();
        EXPECT_EQ(b.heap->hostVarValues, own) << what;
        EXPECT_TRUE(b.heap->hostVarValuesOwned) << what;
        EXPECT_FALSE(dfe_heap_hostvar_valid(b.heap, 0)) << what;
        EXPECT_EQ(own->needs_cast(), !batch) << what;
        EXPECT_EQ(own->more_rows(), !batch) << what;
    }
    TestStatement st;
    st.supplied = values_list(values.owner(), {3});
    Build b(&rq.conn, &st);
    EXPECT_TRUE(dfe_heap_bind_hostvars_batch(b.heap, true));
    EXPECT_EQ(b.heap->hostVarValues, st.supplied);
    EXPECT_FALSE(b.heap->hostVarValuesOwned);
    EXPECT_TRUE(dfe_heap_hostvar_valid(b.heap, 0));
    dfe_heap_clear_hostvars(b.heap);
}

TEST(HostVariables, OneNodePerNumberAnd613ForAMissingOne) {
    OnRequest rq;
    RequestHeap values;
    TestStatement st;
    st.supplied = values_list(values.owner(), {7, -1});
    {
        Build b(&rq.conn, &st);
        EXPECT_TRUE(dfe_heap_bind_hostvars(b.heap, false));
        Parsed p("? + ?");  // two references to host variables 0 and 1
        const auto *add = static_cast<const pa_Binary *>(p.node());
        dfe_Base *h0 = b.builder.BuildExpr(add->left);
        dfe_Base *h1 = b.builder.BuildExpr(add->right);
        ASSERT_FALSE(err_pending()) << error_text(rq);
        EXPECT_EQ(h0->GetKind(), DFE_KIND_HostVariable);
        EXPECT_EQ(b.builder.BuildExpr(add->left), h0);  // the same node again
        EXPECT_NE(h0, h1);
        EXPECT_FALSE(h0->EqualShallow(h1, 0));
        EXPECT_EQ(dfe_heap_list_length(b.heap, 1), 2u);
        a_value v;
        val_init(v);
        ASSERT_TRUE(h0->GetCurrentValue(v));
        EXPECT_EQ(int32_t(v.word0), 7);
        EXPECT_FALSE(h0->IsNullable());  // a supplied non-NULL value
        EXPECT_TRUE(h1->IsNullable());
        // Evaluated at build time, a host variable answers its value.
        EXPECT_EQ(dfe_evaluate_node(h0, &b.builder, 0, v), DFE_EVAL_EXACT);
        val_release(v);

        // Host variable 2 does not exist: 613 and the NULL in its place.
        auto *missing = static_cast<pa_HostVar *>(heap_new(values.owner(), PA_TAG_HOSTVAR, sizeof(pa_HostVar)));
        memset(missing, 0, sizeof *missing);
        missing->type = E_HOSTVAR;
        missing->index = 2;
        dfe_Base *n = b.builder.BuildExpr(missing);
        EXPECT_EQ(rq.entry(), 613u);
        EXPECT_TRUE(n->IsConstant());
        rq.clear();
        // A statement prepared without values gets a plan host variable.
        st.without_values = true;
        n = b.builder.BuildExpr(missing);
        EXPECT_FALSE(err_pending());
        EXPECT_EQ(n->GetKind(), DFE_KIND_PlanHostVariable);
        st.without_values = false;
        // With noFolding the reference becomes a constant of the value.
        b.heap->noFolding = true;
        n = b.builder.BuildExpr(add->left);
        EXPECT_TRUE(n->IsConstant());
        b.heap->noFolding = false;
    }
    // The statement's list outlived the heap that used it.
    EXPECT_EQ(st.supplied->count(), 2u);
    EXPECT_EQ(st.supplied->bound, nullptr);
    st.supplied->destroy();
}

// The host-variable leaves' values and equality: an untyped NULL reads as a
// NULL of the node's type, values that need conversion give no current
// value (and a nullable node), noFolding builds a NULL constant for an
// existing value not supplied, untyped plan host variables equal nothing
// and every plan host variable runs as NULL.
TEST(HostVariables, NullsConversionsAndPlanHostVariables) {
    OnRequest rq;
    RequestHeap values;
    dfm_installCompiler();
    TestStatement st;
    st.supplied = values_list(values.owner(), {7, -1, 9});
    st.supplied->mark_not_supplied(2);
    {
        Build b(&rq.conn, &st);
        ASSERT_TRUE(dfe_heap_bind_hostvars(b.heap, false));
        auto *untyped = static_cast<dfe_HostVariable *>(b.builder.HostVariableNode(1));
        ASSERT_NE(untyped, nullptr);
        a_dfe_domain int_domain;
        dfe_domain_init(&int_domain, 5, -1, 0, 0);
        untyped->SetDomain(int_domain);
        a_value v;
        val_init(v);
        ASSERT_TRUE(untyped->GetCurrentValue(v));
        EXPECT_TRUE(v.null);
        EXPECT_EQ(v.domain, 5);
        EXPECT_TRUE(untyped->IsNullValue());
        EXPECT_TRUE(untyped->IsNullable());
        val_release(v);

        auto *seven = static_cast<dfe_HostVariable *>(b.builder.HostVariableNode(0));
        EXPECT_FALSE(seven->IsNullable());
        seven->needsConversion = 1;
        EXPECT_FALSE(seven->HasCurrentValue());
        EXPECT_FALSE(seven->GetCurrentValue(v));
        EXPECT_TRUE(seven->IsNullable());
        seven->needsConversion = 0;

        // Host variable 2 exists but is not supplied: 613, or under
        // noFolding a NULL constant.
        auto *ref = static_cast<pa_HostVar *>(heap_new(values.owner(), PA_TAG_HOSTVAR, sizeof(pa_HostVar)));
        memset(ref, 0, sizeof *ref);
        ref->type = E_HOSTVAR;
        ref->index = 2;
        b.builder.BuildExpr(ref);
        EXPECT_EQ(rq.entry(), 613u);
        rq.clear();
        b.heap->noFolding = true;
        dfe_Base *n = b.builder.BuildExpr(ref);
        EXPECT_FALSE(err_pending());
        EXPECT_TRUE(n->IsConstant());
        EXPECT_TRUE(n->IsNullValue());
        b.heap->noFolding = false;

        dfe_Base *p1 = b.builder.BuildPlanHostVariable(), *p2 = b.builder.BuildPlanHostVariable();
        EXPECT_NE(p1, p2);
        EXPECT_FALSE(p1->EqualShallow(p2, 0));
        auto *t1 = static_cast<dfe_PlanHostVariable *>(dfe_PlanHostVariable::Create(b.heap));
        auto *t2 = static_cast<dfe_PlanHostVariable *>(dfe_PlanHostVariable::Create(b.heap));
        t1->AssignDomain(int_domain);
        t2->AssignDomain(int_domain);
        EXPECT_TRUE(t1->EqualShallow(t2, 0));
        for (dfe_Base *plan : {p1, b.builder.FinishNode(t1)}) {
            a_value r;
            val_init(r);
            val_set_int32(r, 5, 1);
            EXPECT_TRUE(compiled_value(r, plan, &b.manager));
            EXPECT_TRUE(r.null);
            val_release(r);
        }
        delete t2;
    }
    st.supplied->destroy();
}

// A statement's list that the caller forgets before the heap goes keeps no
// row of the heap's nodes: the next heap over it makes nodes of its own.
TEST(HostVariables, AForgottenListKeepsNoNodeOfTheHeap) {
    OnRequest rq;
    RequestHeap values;
    TestStatement st;
    st.supplied = values_list(values.owner(), {7});
    Parsed p("?");
    for (int round = 0; round < 2; round++) {
        Build b(&rq.conn, &st);
        EXPECT_TRUE(dfe_heap_bind_hostvars(b.heap, false));
        dfe_Base *h = b.builder.BuildExpr(p.node());
        ASSERT_EQ(h->GetKind(), DFE_KIND_HostVariable);
        EXPECT_EQ(static_cast<dfe_HostVariable *>(h)->buildHeap, b.heap);
        ASSERT_NE(st.supplied->bound, nullptr);
        dfe_heap_clear_hostvars(b.heap);
        EXPECT_EQ(st.supplied->bound, nullptr);
        EXPECT_EQ(b.heap->hostVarValues, nullptr);
    }
    EXPECT_EQ(st.supplied->count(), 1u);
    st.supplied->destroy();
}

TEST(HostVariables, AnOwnedListIsFreedOnceAndAnInstalledOneNever) {
    OnRequest rq;
    RequestHeap values;
    a_hostvar_values *kept = values_list(values.owner(), {1});
    Build b(&rq.conn);
    a_hostvar_values *own = dfe_heap_hostvars(b.heap);
    EXPECT_TRUE(b.heap->hostVarValuesOwned);
    EXPECT_EQ(dfe_heap_hostvars(b.heap), own);
    dfe_heap_set_hostvars(b.heap, kept, false);  // frees the heap's own list
    EXPECT_FALSE(b.heap->hostVarValuesOwned);
    EXPECT_TRUE(dfe_heap_hostvar_valid(b.heap, 0));
    EXPECT_FALSE(dfe_heap_hostvar_valid(b.heap, 1));
    dfe_heap_end_optimization(b.heap);  // the installed list stays the caller's
    EXPECT_EQ(b.heap->hostVarValues, nullptr);
    EXPECT_EQ(kept->count(), 1u);
    EXPECT_NE(dfe_heap_options(b.heap), nullptr);  // execution still reads the snapshot
    kept->destroy();
}

// ---- the 634 rule and the stack guard ----

// A parenthesis that builds its operand (the real factory comes with the
// special parse nodes).
dfe_Base *build_paren(dfe_ExprBuilder *builder, const pa_Node *parse) {
    return builder->BuildFromParseNode(static_cast<const pa_Unary *>(parse)->operand);
}

TEST(BuilderCore, UnbuildableExpressionsNameTheOutermostExpression) {
    OnRequest rq;
    Build b(&rq.conn);
    {
        Parsed p("1 || 2");  // nothing builds || yet (the built-ins' concatenation)
        dfe_Base *n = b.builder.BuildExpr(p.node());
        EXPECT_EQ(error_text(rq), "634 1 || 2");
        EXPECT_TRUE(n->IsNullValue());
        EXPECT_EQ(n->domain.domain(), 0);
        rq.clear();
    }
    {
        // + builds, and folds.
        Parsed p("1 + 2");
        dfe_Base *n = b.builder.BuildExpr(p.node());
        ASSERT_FALSE(err_pending()) << error_text(rq);
        ASSERT_TRUE(n->IsConstant());
        EXPECT_EQ(n->domain.domain(), 3);
        EXPECT_EQ(static_cast<dfe_Const *>(n)->value.word0, 3u);
    }
    static dfe_FactoryStaticMethod paren(E_PAREN, build_paren, nullptr, nullptr);
    {
        Parsed p("((1 || 2))");
        b.builder.BuildExpr(p.node());
        EXPECT_EQ(error_text(rq), "634 ((1 || 2))");
        rq.clear();
        Parsed q("(7)");
        dfe_Base *n = b.builder.BuildExpr(q.node());
        EXPECT_FALSE(err_pending());
        EXPECT_EQ(n->domain.domain(), 3);
    }
    {
        // An error other than 634 stays; the caller still gets a node.
        RequestHeap parse;
        pa_Node *outer = static_cast<pa_Node *>(heap_new(parse.owner(), PA_TAG_UNARY, sizeof(pa_Unary)));
        memset(outer, 0, sizeof(pa_Unary));
        outer->type = E_PAREN;
        static_cast<pa_Unary *>(outer)->operand = hex_node(parse, {1, 2, 3, 4, 5, 6});
        dfe_Base *n = b.builder.BuildExpr(outer);
        EXPECT_EQ(rq.entry(), 632u);
        EXPECT_NE(n, nullptr);
        rq.clear();
    }
    {
        ShortStack shallow(0x3000);
        Parsed p("5");
        dfe_Base *n = b.builder.BuildExpr(p.node());
        EXPECT_EQ(rq.entry(), 244u);
        EXPECT_TRUE(n->IsNullValue());
        rq.clear();
        a_value v;
        val_init(v);
        EXPECT_FALSE(b.builder.EvaluateConstant(p.node(), v));
        EXPECT_EQ(rq.entry(), 244u);
        rq.clear();
    }
}

// ---- heap numbering, rollback, release ----

TEST(BuildHeap, RollbackRestoresTheCounterAndReleaseKeepsHostVariables) {
    OnRequest rq;
    RequestHeap values;
    Build b(&rq.conn);
    dfe_heap_set_hostvars(b.heap, values_list(values.owner(), {5, 6}), true);
    dfe_Base *h0 = b.builder.HostVariableNode(0);
    ASSERT_NE(h0, nullptr);
    EXPECT_EQ(h0->nodeNumber, 0);
    EXPECT_EQ(b.builder.HostVariableNode(1)->nodeNumber, 1);
    Parsed p1("1"), p2("2"), p3("3");
    dfe_Base *one = b.builder.BuildExpr(p1.node());
    EXPECT_EQ(one->nodeNumber, 2);
    const dfe_heap_mark_t mark = dfe_heap_mark(b.heap);
    b.builder.BuildExpr(p2.node());
    b.builder.BuildExpr(p3.node());
    EXPECT_EQ(b.heap->nodeCounter, 5);
    dfe_heap_rollback(b.heap, mark);
    EXPECT_EQ(b.heap->nodeCounter, mark.node);
    EXPECT_EQ(dfe_heap_list_length(b.heap, 0), 1u);
    EXPECT_EQ(b.builder.BuildExpr(p1.node()), one);  // what was before the mark stays
    EXPECT_EQ(b.builder.BuildExpr(p2.node())->nodeNumber, 3);
    // EvaluateByBuilding leaves the heap as it was.
    a_value v;
    val_init(v);
    const int32_t before = b.heap->nodeCounter;
    Parsed p9("99");
    EXPECT_TRUE(b.builder.EvaluateByBuilding(p9.node(), v));
    EXPECT_EQ(int32_t(v.word0), 99);
    EXPECT_EQ(b.heap->nodeCounter, before);
    // Release of everything but the host variables renumbers those from 0.
    dfe_heap_release(b.heap, false);
    EXPECT_EQ(dfe_heap_list_length(b.heap, 0), 0u);
    EXPECT_EQ(dfe_heap_list_length(b.heap, 1), 2u);
    EXPECT_EQ(b.heap->nodeCounter, 2);
    EXPECT_EQ(b.builder.HostVariableNode(0), h0);
}

TEST(BuildHeap, NodeNumbersEndAt2147483646) {
    OnRequest rq;
    Build b(&rq.conn);
    b.heap->nodeCounter = DFE_LAST_NODE_NUMBER - 1;
    Parsed p1("1"), p2("2"), p3("3");
    EXPECT_EQ(b.builder.BuildExpr(p1.node())->nodeNumber, DFE_LAST_NODE_NUMBER - 1);
    EXPECT_FALSE(err_pending());
    EXPECT_EQ(b.builder.BuildExpr(p2.node())->nodeNumber, DFE_LAST_NODE_NUMBER);
    EXPECT_EQ(rq.entry(), 244u);
}

// ---- folding and sharing through finish ----

// An int sum whose build-time value comes from the kernels (the arithmetic
// node classes come with their factories).
class TestSum final : public dfe_Binary {
    DFE_NODE_KIND(Add)
public:
    TestSum() = default;
    TestSum(const TestSum &s, dfe_BuildHeap *h) : dfe_Binary(s, h) {}
    dfe_Base *CloneInto(dfe_BuildHeap *h, int) override {
        return ::new (alloc_node(h, kKind, sizeof(TestSum))) TestSum(*this, h);
    }
    int FoldLevel(int) override { return 3; }
    int ComputeAtBuildTime(dfe_Builder *builder, a_value &value, const dfv_Row *args) override {
        return dfe_run_kernel(builder, opcode, domain.domain(), value, args, domain.length, nullptr, domain.length)
                   ? 3
                   : 0;
    }
    static TestSum *make(dfe_ExprBuilder &b, dfe_Base *l, dfe_Base *r, uint32_t code) {
        auto *n = ::new (alloc_node(b.Heap(), kKind, sizeof(TestSum))) TestSum();
        dfe_BuildArgs a{};
        a.count = 2;
        a.children[0] = l;
        a.children[1] = r;
        a.domain = 5;
        a.opcode = code;
        n->Init(&b, a);
        return n;
    }
};

// A leaf that has no value at build time (a column, say).
class TestColumn final : public dfe_Leaf {
    DFE_NODE_KIND(FieldRead)
public:
    TestColumn() = default;
    TestColumn(const TestColumn &s, dfe_BuildHeap *h) : dfe_Leaf(s, h), column(s.column) {}
    dfe_Base *CloneInto(dfe_BuildHeap *h, int) override {
        return ::new (alloc_node(h, kKind, sizeof(TestColumn))) TestColumn(*this, h);
    }
    bool EqualShallow(dfe_Base *o, int f) override {
        return dfe_Leaf::EqualShallow(o, f) && static_cast<TestColumn *>(o)->column == column;
    }
    uint32_t ComputeHash() override { return dfe_Leaf::ComputeHash() ^ uint32_t(column); }
    static dfe_Base *make(dfe_ExprBuilder &b, int c) {
        auto *n = ::new (alloc_node(b.Heap(), kKind, sizeof(TestColumn))) TestColumn();
        dfe_BuildArgs a{};
        a.domain = 5;
        n->Init(&b, a);
        n->column = c;
        return b.FinishNode(n);
    }
    int column = 0;
};

dfe_Base *int_constant(dfe_ExprBuilder &b, int32_t x) {
    a_value v;
    val_init(v);
    val_set_int32(v, 5, x);
    return b.BuildConstant(v);
}

TEST(BuilderCore, FinishingFoldsConstantsAndSharesEqualExpressions) {
    OnRequest rq;
    Build b(&rq.conn);
    dfe_Base *folded = b.builder.FinishNode(TestSum::make(b.builder, int_constant(b.builder, 40), int_constant(b.builder, 2), 2));
    ASSERT_TRUE(folded->IsConstant());
    EXPECT_EQ(int32_t(static_cast<dfe_Const *>(folded)->value.word0), 42);
    // The checked code raises 632 with the operation's text and folds nothing.
    dfe_Base *big = int_constant(b.builder, 2147483647), *one = int_constant(b.builder, 1);
    dfe_Base *sum = b.builder.FinishNode(TestSum::make(b.builder, big, one, 11));
    EXPECT_EQ(error_text(rq), "632 2147483647 + 1");
    EXPECT_FALSE(sum->IsConstant());
    rq.clear();
    // Unchecked, the sum wraps.
    dfe_Base *wrapped = b.builder.FinishNode(TestSum::make(b.builder, big, one, 2));
    EXPECT_EQ(int32_t(static_cast<dfe_Const *>(wrapped)->value.word0), -2147483647 - 1);

    // Two equal expressions over a column: one node, unless sharing is off.
    dfe_Base *c1 = TestColumn::make(b.builder, 1);
    dfe_Base *x = b.builder.FinishNode(TestSum::make(b.builder, c1, one, 2));
    dfe_Base *y = b.builder.FinishNode(TestSum::make(b.builder, c1, one, 2));
    EXPECT_EQ(x, y);
    dfe_Base *other = b.builder.FinishNode(TestSum::make(b.builder, TestColumn::make(b.builder, 2), one, 2));
    EXPECT_NE(other, x);
    b.heap->noSharing = true;
    dfe_Base *w = b.builder.FinishNode(TestSum::make(b.builder, c1, one, 2));
    EXPECT_NE(w, x);
    b.heap->noSharing = false;
    // An equal node marked conditionally evaluated is not shared.
    x->stateFlags |= DFE_STATE_CONDITIONAL;
    w->stateFlags |= DFE_STATE_CONDITIONAL;
    const uint32_t nodes = dfe_heap_list_length(b.heap, 2);
    dfe_Base *z = b.builder.FinishNode(TestSum::make(b.builder, c1, one, 2));
    EXPECT_EQ(dfe_heap_list_length(b.heap, 2), nodes + 1);
    EXPECT_NE(z, x);
    // noFolding adopts as it is.
    b.heap->noFolding = true;
    dfe_Base *kept = b.builder.FinishNode(TestSum::make(b.builder, int_constant(b.builder, 1), one, 2));
    EXPECT_FALSE(kept->IsConstant());
}

// Replacement: the extra made once and answered, the flag cleared by a
// replacement of none with the extra kept; retiring moves the replaced
// node off its list onto the retired one, where a number finds it no more.
TEST(BuildHeap, ReplacementsAndRetiring) {
    OnRequest rq;
    Build b(&rq.conn);
    dfe_Base *c1 = TestColumn::make(b.builder, 1), *c2 = TestColumn::make(b.builder, 2);
    const int32_t number = c1->nodeNumber;
    EXPECT_EQ(dfe_heap_find_by_number(b.heap, number), c1);
    EXPECT_EQ(dfe_heap_set_replacement(b.heap, c1, nullptr), nullptr);  // none yet
    a_dfe_replaced_by *e = dfe_heap_set_replacement(b.heap, c1, c2);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(c1->Replacement(), c2);
    EXPECT_TRUE(b.heap->retiredChanged);
    EXPECT_EQ(dfe_heap_set_replacement(b.heap, c1, nullptr), e);
    EXPECT_EQ(c1->stateFlags & DFE_STATE_REPLACED, 0);
    EXPECT_EQ(dfe_heap_set_replacement(b.heap, c1, c2), e);
    const uint32_t nodes = dfe_heap_list_length(b.heap, 2);
    dfe_heap_retire(b.heap);
    EXPECT_EQ(dfe_heap_list_length(b.heap, 2), nodes - 1);
    EXPECT_EQ(dfe_heap_list_length(b.heap, 3), 1u);
    EXPECT_EQ(b.heap->retired, c1);
    EXPECT_EQ(dfe_heap_find_by_number(b.heap, number), nullptr);
    EXPECT_EQ(dfe_heap_find_by_number(b.heap, c2->nodeNumber), c2);
    // Rollback to before both pops the retired node too.
    dfe_heap_rollback(b.heap, dfe_heap_mark_t{number, dfe_heap_next_scope_number(b.heap)});
    EXPECT_EQ(dfe_heap_list_length(b.heap, 3), 0u);
    EXPECT_EQ(dfe_heap_list_length(b.heap, 2), nodes - 2);
}

// ---- the option snapshot ----

TEST(OptionSnapshot, TakenOnceAtHeapCreationWithItsReadMask) {
    OnRequest rq;
    const uint32_t precision = 2 * optsnap_option_row(OPTSNAP_PRECISION);
    const uint32_t date_format = 2 * optsnap_option_row(OPTSNAP_DATE_FORMAT);
    ASSERT_LT(optsnap_option_row(OPTSNAP_MAX_QUERY_TASKS), uint32_t(OPT_BUILTIN_ROWS));
    Build before(&rq.conn);
    const a_option_snapshot *s = dfe_heap_options(before.heap);
    EXPECT_EQ(s->read_mask, 0u);
    EXPECT_EQ(optsnap_int_value(s, OPTSNAP_PRECISION), 30u);
    EXPECT_EQ(optsnap_int_value(s, OPTSNAP_DIVIDE_BY_ZERO_ERROR), 1u);
    EXPECT_EQ(optsnap_string_length(s, OPTSNAP_DATE_FORMAT), strlen("YYYY-MM-DD"));
    // SET OPTION after the heap was made.
    opt_set(&rq.conn.options, precision, 20);
    opt_set_text(&rq.conn.options, date_format, "DD.MM.YYYY HH");
    EXPECT_EQ(optsnap_int_value(s, OPTSNAP_PRECISION), 30u);
    EXPECT_STREQ(optsnap_string_value(s, OPTSNAP_DATE_FORMAT)->text, "YYYY-MM-DD");
    Build after(&rq.conn);
    EXPECT_EQ(optsnap_int_value(dfe_heap_options(after.heap), OPTSNAP_PRECISION), 20u);
    EXPECT_STREQ(optsnap_string_value(dfe_heap_options(after.heap), OPTSNAP_DATE_FORMAT)->text, "DD.MM.YYYY HH");
    // The mask records what was read.
    a_option_snapshot *w = after.heap->options;
    optsnap_clear_mask(w);
    optsnap_int_value(w, OPTSNAP_OPTIMIZATION_LEVEL);
    EXPECT_EQ(w->read_mask, 1u << 23);
    // Overrides reach entries 21 to 25 only.
    EXPECT_EQ(optsnap_set_override(w, optsnap_option_row(OPTSNAP_PRECISION), 5), 0);
    EXPECT_EQ(optsnap_int_value(w, OPTSNAP_PRECISION), 20u);
    EXPECT_EQ(optsnap_set_override(w, optsnap_option_row(OPTSNAP_OPTIMIZATION_GOAL), 1), 1);
    EXPECT_EQ(optsnap_int_value(w, OPTSNAP_OPTIMIZATION_GOAL), 1u);
    // A string option with no value holds none.
    EXPECT_EQ(optsnap_string_value(w, OPTSNAP_SORT_COLLATION), nullptr);
}

TEST(OptionSnapshot, StatementStoredValuesGoOverTheOverrideSet) {
    OnRequest rq;
    TestStatement st;
    st.stored = {{optsnap_option_row(OPTSNAP_OPTIMIZATION_LEVEL), 3}, {optsnap_option_row(OPTSNAP_SCALE), 1}};
    Build b(&rq.conn, &st);
    const a_option_snapshot *s = dfe_heap_options(b.heap);
    EXPECT_EQ(optsnap_int_value(s, OPTSNAP_OPTIMIZATION_LEVEL), 3u);
    EXPECT_EQ(optsnap_int_value(s, OPTSNAP_OPTIMIZATION_GOAL), 2u);  // its default
    EXPECT_EQ(optsnap_int_value(s, OPTSNAP_SCALE), 6u);               // not an override entry
}

// ---- overload selection ----

struct Rows {
    std::vector<dfe_Overload> rows;
    void add(uint32_t count, std::initializer_list<int> classes, uint8_t flags = 0) {
        uint8_t a[8] = {};
        int i = 0;
        for (int c : classes) a[i++] = uint8_t(c);
        rows.emplace_back(nullptr, 5, 290, count, flags, a);
    }
};

TEST(OverloadSelection, EdgeCasesAsATable) {
    // Rows: 0 (int), 1 (double), 2 (int, int), 3 (string, string), 4 varargs.
    Rows r;
    r.add(1, {5});
    r.add(1, {11});
    r.add(2, {5, 5});
    r.add(2, {12, 12});
    Rows v = r;
    v.add(3, {12}, DFE_OVERLOAD_VARIABLE_COUNT);
    dfe_OverloadedMeta plain("f", nullptr, 1, false, r.rows.data(), int(r.rows.size()));
    dfe_OverloadedMeta later("hours", nullptr, 2, true, r.rows.data(), int(r.rows.size()));
    dfe_OverloadedMeta varargs("g", nullptr, 3, false, v.rows.data(), int(v.rows.size()));
    const int M = DFE_CLASS_MISSING;
    const struct {
        const a_dfe_meta *meta;
        uint32_t count;
        int classes[4];
        int want;
        const char *why;
    } cases[] = {
        {&plain, 1, {5, M, M, M}, 0, "exact first row"},
        {&plain, 1, {11, M, M, M}, 1, "exact later row"},
        {&plain, 1, {3, M, M, M}, 0, "smallint widens to int: exact"},
        {&plain, 1, {0, M, M, M}, 0, "untyped: the first row of that count"},
        {&later, 1, {0, M, M, M}, 1, "untyped under prefer-later: the last row of that count"},
        {&plain, 2, {0, 0, M, M}, 2, "two untyped"},
        {&later, 2, {0, 0, M, M}, 3, "two untyped, prefer-later"},
        {&plain, 0, {M, M, M, M}, 0, "no arguments: row 0 whatever it declares"},
        {&later, 0, {M, M, M, M}, 3, "no arguments, prefer-later: the last row"},
        {&plain, 2, {12, 12, M, M}, 3, "strings"},
        {&plain, 3, {5, 5, 5, M}, 3, "nothing takes three: the last row declaring fewer"},
        {&varargs, 3, {12, 12, 12, M}, 4, "variable count takes three"},
        {&plain, 1, {12, M, M, M}, 1, "a string fits no row: the last row declaring no more"},
    };
    for (const auto &c : cases) {
        const dfe_Overload *row = dfe_select_overload(c.count, c.meta, c.classes);
        int got = -1;
        for (int i = 0; i < c.meta->OverloadCount(); i++)
            if (c.meta->Overload(i) == row) got = i;
        EXPECT_EQ(got, c.want) << c.why;
    }
}

// A factory sits only at a parse-node type that has one; the literal and
// host-variable types have theirs. A factory made without a type is in no
// entry, and registering another factory for a type takes its place.
TEST(Factories, TheTableHoldsFactoriesOfTheirTypesOnly) {
    std::vector<uint32_t> may;
    const auto range = [&](uint32_t lo, uint32_t hi) {
        for (uint32_t t = lo; t <= hi; t++) may.push_back(t);
    };
    range(1, 19);
    range(22, 25);
    range(27, 38);
    range(40, 46);
    range(48, 50);
    range(61, 64);
    for (uint32_t t : {84u, 85u, 87u, 89u}) may.push_back(t);
    range(91, 98);
    range(100, 108);
    range(112, 113);
    for (uint32_t t = 0; t < DFE_FACTORY_TABLE_SIZE; t++) {
        if (t != 20 && dfe_factory_for(t) != nullptr) {  // 20: what this test registers below
            EXPECT_NE(std::find(may.begin(), may.end(), t), may.end()) << "type " << t;
        }
    }
    for (uint32_t t : {E_IDENT, E_HOSTVAR, E_INTEGER, E_HEX_INTEGER, E_BINARY, E_FLOAT, E_STRING, E_STRING_PIECES})
        EXPECT_NE(dfe_factory_for(t), nullptr) << "type " << t;
    EXPECT_EQ(dfe_factory_for(DFE_FACTORY_TABLE_SIZE), nullptr);

    struct Untyped final : dfe_Factory {
    } untyped;
    EXPECT_EQ(untyped.factoryType, DFE_NO_FACTORY_TYPE);
    for (uint32_t t = 0; t < DFE_FACTORY_TABLE_SIZE; t++) EXPECT_NE(dfe_factory_for(t), &untyped);
    // Type 20 has no factory of its own; what these register stays for the
    // program's life (a factory that builds nothing is what none is: 634).
    struct Typed final : dfe_Factory {
        explicit Typed(int type) : dfe_Factory(type) {}
    };
    alignas(Typed) static unsigned char storage[2][sizeof(Typed)];
    const Typed *first = ::new (storage[0]) Typed(20);
    EXPECT_EQ(dfe_factory_for(20), first);
    const Typed *second = ::new (storage[1]) Typed(20);
    EXPECT_EQ(dfe_factory_for(20), second);
}

// The selection from values, expressions and domains reads the classes of
// their first four and answers what the classes answer; a fifth argument
// is not looked at (the count is limited to four).
TEST(OverloadSelection, ValuesExpressionsAndDomainsSelectAsTheirClasses) {
    OnRequest rq;
    Build b(&rq.conn);
    Rows r;
    r.add(1, {5});
    r.add(1, {11});
    r.add(2, {5, 5});
    r.add(2, {12, 12});
    r.add(4, {12, 12, 5, 5});
    dfe_OverloadedMeta meta("f", nullptr, 1, false, r.rows.data(), int(r.rows.size()));
    const std::vector<std::vector<int>> calls = {
        {5}, {11}, {3}, {0}, {12, 12}, {5, 5}, {0, 0}, {12, 12, 5, 5}, {12, 12, 5, 5, 11}, {12}, {},
    };
    for (const auto &classes : calls) {
        const uint32_t count = uint32_t(classes.size());
        int first[4] = {DFE_CLASS_MISSING, DFE_CLASS_MISSING, DFE_CLASS_MISSING, DFE_CLASS_MISSING};
        a_dfe_row *exprs = a_dfe_row::create(b.heap, count);
        dfv_RowValuesSmall values(count < 4 ? count : 4);
        a_dfe_domain domains[5];
        for (uint32_t i = 0; i < count; i++) {
            const int code = classes[i] == 0 ? 0 : dtype_class(classes[i]).canonical_domain;
            if (i < 4) first[i] = classes[i];
            dfe_domain_init(&domains[i], code, -1, 0, 0);
            exprs->set_node(i, code == 0 ? b.builder.BuildNull() : b.builder.BuildTypedNull(code));
            if (i < 4) {
                a_value v;
                val_init(v);
                v.domain = uint8_t(code);
                values.SetValue(i, v);
            }
        }
        const dfe_Overload *want = dfe_select_overload(count < 4 ? count : 4, &meta, first);
        std::string what = "classes";
        for (int c : classes) what += " " + std::to_string(c);
        EXPECT_EQ(dfe_select_overload_for_exprs(exprs, &meta), want) << what;
        EXPECT_EQ(dfe_select_overload_for_domains(count, &meta, domains), want) << what;
        if (count <= 4) {
            EXPECT_EQ(dfe_select_overload_for_values(&values, &meta), want) << what;
        }
        if (exprs != nullptr) a_dfe_row::destroy(exprs);
    }
    EXPECT_EQ(dfe_select_overload_for_exprs(nullptr, &meta), meta.Overload(0));  // no arguments: row 0
}

// A call through the overload build: counts no row takes are refused with
// 145 before any node is made.
int created = 0;
dfe_Base *create_column(dfe_BuildHeap *heap) {
    created++;
    return ::new (heap_new(heap, HEAP_TAG_MISC, sizeof(TestColumn))) TestColumn();
}
struct CallFactory final : dfe_FactoryOverload {
    CallFactory() : dfe_FactoryOverload(create_column) {}
};

TEST(OverloadSelection, ArgumentCountsNoRowTakesAreRefusedBeforeAnythingRuns) {
    OnRequest rq;
    Build b(&rq.conn);
    Rows r;
    r.add(1, {5});
    r.add(2, {5, 5});
    dfe_OverloadedMeta meta("twoargs", nullptr, 1, false, r.rows.data(), int(r.rows.size()));
    static CallFactory factory;
    dfe_Base *arg = int_constant(b.builder, 1);
    const struct {
        const char *call;
        uint32_t entry;
        bool built;
    } cases[] = {
        {"f(1)", 0, true},
        {"f(1, 1)", 0, true},
        {"f()", 0, false},                 // too few: no node (634 from the builder)
        {"f(1, 1, 1)", 145, false},        // more than any row takes
        {"f(1, 1, 1, 1, 1)", 145, false},  // five operands reach the build with none
    };
    for (const auto &c : cases) {
        Parsed p(c.call);
        const auto *call = static_cast<const pa_Call *>(p.node());
        ASSERT_EQ(pa_node_class(call->type), PA_CLASS_CALL) << c.call;
        uint32_t n = 0;
        for (const pa_List *l = call->args; l != nullptr; l = l->next) n++;
        dfe_Base *args[4] = {};
        for (uint32_t i = 0; i < n && i < 4; i++) args[i] = n <= 4 ? arg : nullptr;
        created = 0;
        dfe_Base *node = factory.BuildFromArgs(&b.builder, &meta, call, args);
        EXPECT_EQ(node != nullptr, c.built) << c.call;
        EXPECT_EQ(created, c.built ? 1 : 0) << c.call;
        EXPECT_EQ(uint32_t(err_pending() ? rq.entry() : 0), c.entry) << c.call;
        if (c.entry == 145) {
            EXPECT_STREQ(req_error_param(&rq.req.error, 0), "twoargs");
        }
        rq.clear();
        if (node != nullptr) b.builder.FinishNode(node);
    }
}

}  // namespace

namespace {

// A short-circuit conjunction: its first operand always runs, its second
// only sometimes.
class TestAnd final : public dfe_Binary {
    DFE_NODE_KIND(PredAnd)
public:
    TestAnd() = default;
    TestAnd(const TestAnd &s, dfe_BuildHeap *h) : dfe_Binary(s, h) {}
    dfe_Base *CloneInto(dfe_BuildHeap *h, int) override {
        return ::new (alloc_node(h, kKind, sizeof(TestAnd))) TestAnd(*this, h);
    }
    bool EvaluatesAllChildren() const override { return false; }
    bool EvaluatesChildAlways(uint32_t i) const override { return i == 0; }
    static dfe_Base *make(dfe_ExprBuilder &b, dfe_Base *l, dfe_Base *r) {
        auto *n = ::new (alloc_node(b.Heap(), kKind, sizeof(TestAnd))) TestAnd();
        dfe_BuildArgs a{};
        a.count = 2;
        a.children[0] = l;
        a.children[1] = r;
        a.domain = 1;
        n->Init(&b, a);
        return b.FinishNode(n);
    }
};

// `a + 1` used twice: a common-subexpression candidate only when both uses
// lie on always-evaluated paths.
TEST(BuildHeap, SharedSubexpressionsOnAlwaysEvaluatedPathsOnly) {
    OnRequest rq;
    for (bool first_operand : {true, false}) {
        SCOPED_TRACE(first_operand);
        Build b(&rq.conn);
        dfe_Base *one = int_constant(b.builder, 1);
        dfe_Base *sum = b.builder.FinishNode(TestSum::make(b.builder, TestColumn::make(b.builder, 1), one, 2));
        dfe_Base *twice = b.builder.FinishNode(TestSum::make(b.builder, sum, sum, 2));
        dfe_Base *other = TestColumn::make(b.builder, 2);
        // AND(twice, other): twice always runs, and sum twice under it.
        // AND(other, twice): twice sits behind the short circuit.
        dfe_Base *root = first_operand ? TestAnd::make(b.builder, twice, other) : TestAnd::make(b.builder, other, twice);
        root->SetRootExpression(true);
        dfe_heap_mark_shared(b.heap);
        EXPECT_EQ(sum->IsCseCandidate(), first_operand);
        EXPECT_EQ(twice->IsAlwaysEvaluated(), first_operand);
        EXPECT_FALSE(dfe_heap_any_marked(b.heap));
        EXPECT_EQ(b.heap->regionCode, DFE_REGION_NONE);
        // The operands of an adopted short-circuit node are conditional, so
        // an equal expression built later is never shared with them.
        EXPECT_NE(twice->stateFlags & DFE_STATE_CONDITIONAL, 0);
        EXPECT_NE(b.builder.FinishNode(TestSum::make(b.builder, sum, sum, 2)), twice);
    }
}

// A builder made in the manager's heap works on that heap.
TEST(BuilderCore, CreatedInTheManagersHeap) {
    OnRequest rq;
    Build b(&rq.conn);
    dfe_ExprBuilder *made = dfe_Builder::Create(b.heap, &b.manager);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->Heap(), b.heap);
    EXPECT_EQ(made->Manager(), &b.manager);
    Parsed p("6 * 7");
    dfe_Base *n = made->BuildExpr(p.node());
    ASSERT_TRUE(n->IsConstant());
    EXPECT_EQ(n, b.builder.BuildExpr(p.node()));  // one heap: the constant is shared
    made->~dfe_ExprBuilder();
    heap_free(made);
}

// Expression texts (column defaults): evaluated in a parse heap of their
// own, or built with their parse kept by the statement's heap.
// The bypass's manager: a column is the row's expression at the column's
// position in the table (names compared as the database compares them),
// marked C first for a primary-key column or one flagged unique; ROWID is
// the row's last expression; a name it cannot answer is 647 (no variable
// or other look-up is tried after it).
TEST(BuildManagers, BypassColumnsAreTheRowsExpressionsByPosition) {
    OnRequest rq;
    RequestHeap owner;
    TestStatement statement;
    statement.without_values = true;
    dfe_BuildHeap *heap = dfe_heap_for_statement(owner.owner(), &rq.conn, &statement);
    TableDef table(nullptr, 700);
    a_column_def *id = a_column_def::make_new(&table, 1, "id", false, nullptr, 5);
    a_column_def::make_new(&table, 2, "name", true, nullptr, 5);
    a_column_def *code = a_column_def::make_new(&table, 3, "code", true, nullptr, 5);
    code->flags_a |= COL_A_UNIQUE_KEY;
    auto *key = new an_index;
    key->kind = INDEX_KIND_PRIMARY;
    key->columns.push_back(an_index_column{id});
    table.indexes = new an_index_ref;
    cat_index_attach(table.indexes, key);
    dfe_BuildManagerSimple plain(heap);
    dfe_ExprBuilder maker(&plain);
    a_dfe_row *row = a_dfe_row::create(heap, 4);
    for (uint32_t i = 0; i < 4; i++) {
        a_value v;
        val_init(v);
        val_set_int32(v, 5, int32_t(10 * (i + 1)));
        row->set_node(i, maker.BuildConstant(v));
    }
    df_BypassBuilder bypass(&statement, heap, &table, row);
    dfe_ExprBuilder builder(&bypass);
    const struct {
        const char *text;
        int position;  // -1: 647
        bool marked;
    } cases[] = {{"id", 0, true}, {"ID", 0, true}, {"name", 1, false}, {"Code", 2, true}, {"nothing", -1, false}};
    for (const auto &c : cases) {
        Parsed p(c.text);
        dfe_Base *n = builder.BuildExpr(p.node());
        if (c.position < 0) {
            EXPECT_EQ(error_text(rq), std::string("647 ") + c.text);
            rq.clear();
            continue;
        }
        ASSERT_FALSE(err_pending()) << c.text << ": " << error_text(rq);
        EXPECT_EQ(n, row->node(uint32_t(c.position))) << c.text;
        EXPECT_EQ(n->IsMarkC(), c.marked) << c.text;
    }
    Parsed sum("id + code");
    dfe_Base *s = builder.BuildExpr(sum.node());
    ASSERT_NE(s, nullptr);
    a_value total;
    val_init(total);
    ASSERT_TRUE(s->GetCurrentValue(total));
    EXPECT_EQ(val_get_int64(total), 40);
    val_release(total);
    EXPECT_EQ(bypass.GetRowIdSource(nullptr), row->node(3));
    EXPECT_EQ(bypass.GetStatement(), &statement);
    EXPECT_EQ(bypass.IsBuiltWithoutValues(), 1);
    EXPECT_EQ(bypass.GetHeap(), heap);
    // No table, or a row too short for the column: 647.
    df_BypassBuilder untabled(&statement, heap, nullptr, row);
    a_dfe_row *short_row = a_dfe_row::create(heap, 1);
    short_row->set_node(0, row->node(0));
    df_BypassBuilder shorter(nullptr, heap, &table, short_row);
    Parsed name("name");
    EXPECT_EQ(untabled.ResolveColumn(&builder, name.node()), nullptr);
    EXPECT_EQ(error_text(rq), "647 name");
    rq.clear();
    EXPECT_EQ(shorter.ResolveColumn(&builder, name.node()), nullptr);
    EXPECT_EQ(error_text(rq), "647 name");
    rq.clear();
    EXPECT_EQ(shorter.IsBuiltWithoutValues(), 0);
    EXPECT_EQ(shorter.GetRowIdSource(nullptr), row->node(0));
    a_dfe_row::destroy(short_row);
    a_dfe_row::destroy(row);
    dfe_heap_destroy(heap);
}

TEST(BuilderCore, ExpressionTextsEvaluateAndBuild) {
    OnRequest rq;
    Build b(&rq.conn);
    const struct {
        const char *text;
        const char *want;  // the value as text, or "none"
    } cases[] = {
        {"42", "int 42"},          {"(((7)))", "int 7"},    {"6 * 7", "int 42"},
        {"'abc' ", "string abc"},  {"1 +", "none"},         {"", "none"},
        {"2147483647 + 1", "632"},
    };
    for (const auto &c : cases) {
        a_value v;
        val_init(v);
        std::string got;
        if (!b.builder.EvaluateSqlText(c.text, v)) {
            got = err_pending() ? std::to_string(rq.entry()) : "none";
        } else if (dtype_class_of(v.domain) == 12) {
            got = "string " + std::string(val_get_cstr(v));
        } else {
            got = "int " + std::to_string(int32_t(uint32_t(v.word0)));
        }
        val_release(v);
        EXPECT_EQ(got, c.want) << c.text;
        rq.clear();
        dfe_Base *n = b.builder.BuildFromSqlText(c.text);
        if (std::string(c.want) == "none") {
            EXPECT_EQ(n, nullptr) << c.text;
        } else if (std::string(c.want) != "632") {
            ASSERT_NE(n, nullptr) << c.text;
            EXPECT_TRUE(n->IsConstant()) << c.text;
        }
        rq.clear();
    }
}

// The domain of a built expression goes into its parse node, the operands'
// too, only for a statement that asks for it; otherwise the parse tree is
// left as the parser made it.
TEST(BuilderCore, BuiltDomainsAreRecordedInTheParseTreeOnlyWhenAsked) {
    struct Recording final : dfe_Statement {
        bool record = false;
        bool VariablesVary() const override { return false; }
        uint32_t StoredOptionCount() const override { return 0; }
        void StoredOption(uint32_t, uint32_t *, uint32_t *) const override {}
        a_hostvar_values *SuppliedHostvars() const override { return nullptr; }
        bool BuiltWithoutValues() const override { return false; }
        bool RecordsBuiltDomains() const override { return record; }
    };
    struct Manager final : dfe_BuildManagerSimple {
        const dfe_Statement *statement;
        Manager(dfe_BuildHeap *h, const dfe_Statement *s) : dfe_BuildManagerSimple(h), statement(s) {}
        const dfe_Statement *GetStatement() override { return statement; }
    };
    OnRequest rq;
    for (const bool record : {false, true}) {
        Recording st;
        st.record = record;
        Build b(&rq.conn, &st);
        b.heap->noFolding = true;  // the cast and its operand stay nodes
        Manager m(b.heap, &st);
        dfe_ExprBuilder builder(&m);
        Parsed p("CAST(CAST(12 AS numeric(7,2)) AS varchar(9))");
        const auto *outer = static_cast<const pa_Cast *>(dfe_skip_parens(p.node()));
        const pa_Node *inner = outer->operand;
        const uint16_t before[2] = {p.node()->domain_word, p.node()->size};
        dfe_Base *n = builder.BuildExpr(p.node());
        ASSERT_FALSE(err_pending()) << error_text(rq);
        ASSERT_EQ(n->domain.domain(), 15);  // varchar
        if (record) {
            EXPECT_EQ(p.node()->domain(), 15);
            EXPECT_EQ(p.node()->size, 9);
            ASSERT_NE(inner, nullptr);
            EXPECT_EQ(inner->domain(), n->Child(0)->domain.domain());
            EXPECT_EQ(inner->size, 7 | 2 << 8);
        } else {
            EXPECT_EQ(p.node()->domain_word, before[0]);
            EXPECT_EQ(p.node()->size, before[1]);
        }
    }
}

}  // namespace
