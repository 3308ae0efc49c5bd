// The leaves over rows and their calls: outer references built by the
// builder, the table object a quantifier reference keeps, scalar subqueries
// handed to the build manager, the call a subselect and an IN list install
// in their call frames (a subselect's plan through the execution layer's
// hook, 103000 without one; an IN list's look-up in its value set), and the
// IN list's refusal when memory is short.
#include <gtest/gtest.h>

#include <vector>

#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_pred_cmp.h"
#include "engine/expr/dfe_value_set.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/optimizer/qog_block.h"
#include "engine/store/heap.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "utils/messages/err_assertion.h"
#include "tests/engine/build/build_support.h"

namespace {

// A node with no value while building, of int, nullable or not.
dfe_Base *unknown_int(Build &b, bool nullable) {
    a_dfe_domain d;
    dfe_domain_init(&d, 5, -1, 0, 0);
    return b.builder.BuildPlaceHolder(d, nullable);
}

TEST(LeafNodes, OuterReferencesTakeTheirTargetsDomainAndNullability) {
    OnRequest rq;
    Build b(&rq.conn);
    a_dfe_domain d;
    dfe_domain_init(&d, 15, 12, 0, 0);
    dfe_Base *target = b.builder.BuildPlaceHolder(d, false);
    dfe_Base *r = b.builder.BuildOuterReference(target);
    ASSERT_EQ(r->GetKind(), DFE_KIND_OuterReference);
    EXPECT_TRUE(dfe_domain_equal(r->domain, d));
    EXPECT_FALSE(r->IsNullable());
    EXPECT_NE(r->nodeNumber, DFE_NO_NODE_NUMBER);  // finished
    EXPECT_EQ(r->ChildCount(), 1u);
    EXPECT_EQ(r->Child(0), target);
    // Through a reference to the reference, to the innermost target; each
    // equals only itself.
    dfe_Base *rr = b.builder.BuildOuterReference(r);
    EXPECT_EQ(rr->OuterReferenceTarget(), target);
    EXPECT_NE(rr, b.builder.BuildOuterReference(r));
    EXPECT_TRUE(b.builder.BuildOuterReference(unknown_int(b, true))->IsNullable());
    EXPECT_EQ(b.builder.BuildOuterReference(nullptr), nullptr);
    ASSERT_FALSE(err_pending()) << error_text(rq);
}

struct Table final : qog_Object {
    int ObjectType() const override { return QOG_TYPE_DERIVED_TABLE; }
};

TEST(LeafNodes, AQuantifierReferenceKeepsItsTableObjectThroughACopy) {
    OnRequest rq;
    Build b(&rq.conn);
    dfe_Base *q = dfe_Quantifier::Create(b.heap, nullptr, nullptr, false);
    EXPECT_EQ(q->GetQuantifierTable(), nullptr);
    Table table;
    q->SetQuantifierTable(&table);
    EXPECT_EQ(q->GetQuantifierTable(), &table);
    dfe_Base *copy = q->CloneInto(b.heap, 0);
    EXPECT_EQ(copy->GetQuantifierTable(), &table);
    b.builder.FinishNode(q);
    b.builder.FinishNode(copy);
}

// A manager that makes a subselect for every query it is asked for.
struct SubqueryManager final : dfe_BuildManagerSimple {
    using dfe_BuildManagerSimple::dfe_BuildManagerSimple;
    std::vector<int> asked;
    dfe_Base *BuildSubselect(const pa_Node *subquery) override {
        asked.push_back(subquery->type);
        a_dfe_domain d;
        dfe_domain_init(&d, 5, -1, 0, 0);
        return dfe_Subselect::Create(heap, nullptr, nullptr, nullptr, d);
    }
};

TEST(LeafNodes, ScalarSubqueriesAreTheManagersToBuild) {
    OnRequest rq;
    RequestHeap owner;
    dfe_BuildHeap *heap = dfe_heap_for_statement(owner.owner(), &rq.conn, nullptr);
    {
        SubqueryManager manager(heap);
        dfe_ExprBuilder builder(&manager);
        for (const char *text : {"(SELECT 1) + 2", "(SELECT 1 UNION SELECT 2) + 2"}) {
            Parsed p(text);
            dfe_Base *n = builder.BuildExpr(p.node());
            ASSERT_FALSE(err_pending()) << text << ": " << error_text(rq);
            ASSERT_NE(n, nullptr) << text;
            ASSERT_EQ(n->ChildCount(), 2u) << text;
            dfe_Base *s = n->Child(0)->IsSubselect() ? n->Child(0) : n->Child(1);
            EXPECT_TRUE(s->IsSubselect()) << text;
            EXPECT_FALSE(s->HasCorrelations()) << text;
            EXPECT_TRUE(s->IsNullable()) << text;
        }
        EXPECT_EQ(manager.asked, (std::vector<int>{E_SELECT, E_UNION}));
    }
    dfe_heap_destroy(heap);
}

// The execution layer's stand-in: the subquery answers the sum of its
// correlation values plus 100, counting NULL ones as 0.
int g_evaluations = 0;
bool evaluate_plan(dfo_Base *, dfm_CallFrame *frame) {
    g_evaluations++;
    int32_t sum = 100;
    for (uint32_t i = 0; i < frame->ArgCount(); i++)
        if (!frame->GetArg(i)->null) sum += int32_t(frame->GetArg(i)->word0);
    val_release(frame->result);
    val_init(frame->result);
    val_set_int32(frame->result, 5, sum);
    return true;
}

TEST(LeafNodes, ASubselectsCallRunsItsPlanOr103000) {
    OnRequest rq;
    Build b(&rq.conn);
    a_dfe_row *row = a_dfe_row::create(b.heap, 1);
    row->set_node(0, unknown_int(b, true));
    a_dfe_domain d;
    dfe_domain_init(&d, 5, -1, 0, 0);
    dfe_Base *s = dfe_Subselect::Create(b.heap, nullptr, nullptr, row, d);
    b.builder.FinishNode(s);
    dfm_CallFrame *frame = dfm_CallFrame::Create(b.heap, s);
    dfm_CallContext ctx{b.heap, nullptr, nullptr, 0, {}};
    auto call = [&](bool null, int32_t x) {
        frame->BeginArgs();
        if (null) {
            frame->SetArgNull(0);
        } else {
            a_value v;
            val_init(v);
            val_set_int32(v, 5, x);
            frame->SetArgValue(0, v);
        }
        frame->EndArgs();
        frame->Call(&ctx);
    };
    // No plan attached, and no execution layer to run one: the request
    // fails with internal error 103000.
    call(false, 1);
    EXPECT_EQ(rq.entry(), uint32_t(ERR_INDEX_REQUEST_ASSERTION)) << error_text(rq);
    rq.clear();
    static char plan;
    s->SetPlanLink(reinterpret_cast<dfo_Base *>(&plan));
    call(false, 1);
    EXPECT_EQ(rq.entry(), uint32_t(ERR_INDEX_REQUEST_ASSERTION)) << error_text(rq);
    rq.clear();
    dfe_subselectHooks.evaluate = evaluate_plan;
    g_evaluations = 0;
    call(false, 7);
    ASSERT_FALSE(err_pending()) << error_text(rq);
    EXPECT_EQ(val_get_int64(frame->result), 107);
    // A NULL correlation value still runs the subquery.
    call(true, 0);
    ASSERT_FALSE(frame->result.null);
    EXPECT_EQ(val_get_int64(frame->result), 100);
    EXPECT_EQ(g_evaluations, 2);
    dfe_subselectHooks.evaluate = nullptr;
    dfm_CallFrame::Destroy(frame);
}

TEST(LeafNodes, AnInListsCallLooksTheValueUpInItsSet) {
    OnRequest rq;
    Build b(&rq.conn);
    a_dfe_row *tested = a_dfe_row::create(b.heap, 1);
    tested->set_node(0, unknown_int(b, true));
    dfe_ValueSet *set = dfe_ValueSet::Open(b.heap, 5, 2);
    for (int32_t x : {3, 9}) {
        a_value v;
        val_init(v);
        val_set_int32(v, 5, x);
        set->Insert(v);
    }
    dfe_Base *in = b.builder.FinishNode(b.builder.BuildInListNode(tested, set, nullptr));
    ASSERT_EQ(in->GetKind(), DFE_KIND_PredInList);
    dfm_CallFrame *frame = dfm_CallFrame::Create(b.heap, in);
    dfm_CallContext ctx{b.heap, nullptr, nullptr, 0, {}};
    const struct {
        bool null;
        int32_t x;
        int truth;
    } cases[] = {{false, 3, 1}, {false, 9, 1}, {false, 4, 0}, {true, 0, -1}};
    for (const auto &c : cases) {
        frame->BeginArgs();
        if (c.null) {
            frame->SetArgNull(0);
        } else {
            a_value v;
            val_init(v);
            val_set_int32(v, 5, c.x);
            frame->SetArgValue(0, v);
        }
        frame->EndArgs();
        frame->Call(&ctx);
        ASSERT_FALSE(err_pending()) << error_text(rq);
        EXPECT_EQ(frame->result.null ? -1 : int(frame->result.word0 & 0xFF), c.truth) << c.x;
        EXPECT_EQ(frame->result.domain, 1) << c.x;
    }
    dfm_CallFrame::Destroy(frame);
}

TEST(LeafNodes, AnInListIsRefusedWhenMemoryIsShort) {
    OnRequest rq;
    Build b(&rq.conn);
    Parsed constant("5 IN (1, 2, 3)", kSearchCondition);
    // A cache too small for any query's share: every page is over it.
    HeapQuotaFacts facts{};
    facts.cache_max_pages = 10;
    facts.worker_tasks = 1;
    facts.active_requests = 1;
    heap_set_quota_facts(facts);
    heap_set_request_page_limit(1);
    dfe_Base *n = b.builder.BuildExpr(constant.node());
    const uint32_t entry = rq.entry();
    heap_set_request_page_limit(0);
    heap_set_quota_facts(HeapQuotaFacts{});
    EXPECT_EQ(entry, 244u);
    rq.clear();
    EXPECT_TRUE(n == nullptr || n->IsConstant());
    // With room again the same list builds and folds.
    dfe_Base *again = b.builder.BuildExpr(constant.node());
    ASSERT_FALSE(err_pending()) << error_text(rq);
    ASSERT_EQ(again->GetKind(), DFE_KIND_PredConst);
    EXPECT_EQ(static_cast<dfe_PredConst *>(again)->truth, 0);
}

}  // namespace
