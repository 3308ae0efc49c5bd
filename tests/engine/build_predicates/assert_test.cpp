// Assertions, monitors and bloom-filter predicates. CHECK and WITH CHECK
// OPTION assertions compiled by the code generator as a WHERE list over an
// input row: TRUE and UNKNOWN rows pass, a FALSE row raises 592 (column
// check), 58 (table check) or 489 (view) with the names; the NULL-eliminated
// warning 724 is raised only while nothing else is pending; build-time
// folding of TRUE and UNKNOWN conditions, never of FALSE; no sharing; the
// bloom-filter key rules.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/build/dfe_build_context.h"
#include "engine/build/dfe_eval_kernels.h"
#include "engine/build/dfe_scope.h"
#include "engine/catalog/check_constraints.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/expr/dfe_pred_assert.h"
#include "engine/expr/dfe_pred_cmp.h"
#include "engine/machine/dfm_compile.h"
#include "engine/machine/dfm_emitter.h"
#include "engine/machine/dfm_machine.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "tests/engine/build/scope_support.h"
#include "tests/engine/build_predicates/frame_call.h"

namespace {

struct Fixture {
    OnRequest rq;
    Build b{&rq.conn};
    dfe_BuildContext context;
    dfe_LocationScope *scope = nullptr;
    dfv_RowValues *input = nullptr;
    dfe_Base *col = nullptr;

    Fixture() {
        dfm_installCompiler();
        context.Init(&b.manager);
        scope = context.NewChildScope();
        input = dfv_RowValues::New(b.heap, 1);
        col = scope_test::column(b.heap, 0);
        col->flags |= DFE_FLAG_NULLABLE;
        a_dfe_row *row = scope_test::row_of(b.heap, {col});
        scope->BindToRow(input, row, false);
        a_dfe_row::destroy(row);
    }
    ~Fixture() { delete input; }

    dfe_Base *Int(int32_t x) {
        a_value v;
        val_init(v);
        val_set_int32(v, 5, x);
        dfe_Base *n = b.builder.BuildConstantValue(v, nullptr);
        val_release(v);
        return n;
    }

    // Per row value of the column: whether the WHERE list of the one
    // predicate accepted it, and the error entry it left.
    std::vector<std::pair<bool, uint32_t>> Run(dfe_Base *p, const std::vector<std::optional<int>> &rows) {
        std::vector<std::pair<bool, uint32_t>> out;
        a_dfe_row *preds = scope_test::row_of(b.heap, {p});
        dfm_Emitter *e = nullptr;
        dfm_ByteMachine *m = dfm_createMachine(&context, scope, nullptr, nullptr, &e);
        e->Begin(-1);
        bool ok = dfm_compilePredicates(&context, m, e, preds, 0);
        if (ok) ok = m->FinishCompile();
        dfm_discardEmitter(e);
        EXPECT_TRUE(ok) << rq.entry();
        for (const auto &r : rows) {
            if (!ok) break;
            if (r) {
                a_value v;
                val_init(v);
                val_set_int32(v, 5, *r);
                input->SetValue(0, v);
            } else {
                input->SetNullTyped(0, 5);
            }
            const bool accepted = m->Evaluate(nullptr);
            out.push_back({accepted, rq.entry()});
            rq.clear();
        }
        delete m;
        a_dfe_row::destroy(preds);
        return out;
    }
};

std::string param(OnRequest &rq, int n) {
    const char *p = req_error_param(&rq.req.error, n);
    return p != nullptr ? p : "<none>";
}

TEST(Assertions, CheckPassesTrueAndUnknownAndRaisesOnFalse) {
    TableDef table(nullptr, 510);
    table.checks = new a_check_spec(7, "positive_total", "total > 0");
    table.flags_d |= TAB_D_CONSTRAINTS_READ;
    a_column_def *price = a_column_def::make_new(&table, 1, "price", true, nullptr, 5);
    const std::vector<std::optional<int>> rows = {10, std::nullopt, 0, 5};
    const struct {
        const char *what;
        int32_t level;
        bool with_column;
        bool view;
        uint32_t entry;
        const char *p0, *p1;
    } cases[] = {
        {"column check", 0, true, false, DFE_ERR_CHECK_COLUMN, "", "price"},
        {"table check", 1, false, false, DFE_ERR_CHECK_TABLE, "positive_total", ""},
        {"with check option", 0, false, true, DFE_ERR_WITH_CHECK, "", "<none>"},
    };
    for (const auto &c : cases) {
        Fixture f;
        dfe_Base *cond = f.b.builder.BuildCompare(f.col, f.Int(0), DFE_CMP_GT);  // col > 0
        dfe_Base *a = f.b.builder.BuildPredAssert(cond, DFE_VIOLATION_CHECK);
        ASSERT_TRUE(a->IsA(DFE_KIND_PredAssert));
        auto *pa = static_cast<dfe_PredAssert *>(a);
        if (c.view)
            pa->SetViewCheckViolation(&table);
        else
            pa->SetCheckViolation(7, c.level, &table, c.with_column ? price : nullptr);
        const auto got = f.Run(a, rows);
        ASSERT_EQ(got.size(), rows.size()) << c.what;
        // 10: TRUE passes; NULL: UNKNOWN passes; 0: FALSE raises; 5: the
        // next row passes again.
        EXPECT_EQ(got[0], std::make_pair(true, 715u)) << c.what;
        EXPECT_EQ(got[1], std::make_pair(true, 715u)) << c.what;
        EXPECT_FALSE(got[2].first) << c.what;
        EXPECT_EQ(got[2].second, c.entry) << c.what;
        EXPECT_EQ(got[3], std::make_pair(true, 715u)) << c.what;
        // The parameters, raised again directly.
        pa->RaiseViolation();
        EXPECT_EQ(f.rq.entry(), c.entry);
        EXPECT_EQ(param(f.rq, 0), c.p0) << c.what;
        EXPECT_EQ(param(f.rq, 1), c.p1) << c.what;
        f.rq.clear();
        // The assertion kernel over a false operand raises the same through
        // the assertion its number names in the heap; true passes.
        for (const int truth : {0, 1}) {
            a_value operand, result;
            val_init(operand);
            val_init(result);
            val_set_data(operand, uint32_t(truth), 0, 1, false);
            int result_null = 0;
            dfe_eval_context ctx;
            dfe_eval_context_init(&ctx, f.b.heap, f.b.heap, dfe_heap_options(f.b.heap), &result_null);
            EXPECT_EQ(dfe_kernel_run_truth(DFE_OP_ASSERT, &operand, &ctx, true, uint32_t(pa->nodeNumber), nullptr,
                                           result),
                      truth == 1)
                << c.what;
            EXPECT_EQ(f.rq.entry(), truth == 1 ? 715u : c.entry) << c.what;
            if (truth == 0) {
                EXPECT_EQ(param(f.rq, 1), c.p1) << c.what;
            }
            f.rq.clear();
        }
    }
}

TEST(Assertions, NullEliminatedWarningOnlyWithNothingPending) {
    Fixture f;
    auto *a = static_cast<dfe_PredAssert *>(
        f.b.builder.BuildPredAssert(f.b.builder.BuildIsNull(f.col, nullptr), DFE_VIOLATION_NULL_ELIMINATED));
    a->RaiseViolation();
    EXPECT_EQ(f.rq.entry(), uint32_t(DFE_WARN_NULL_ELIMINATED));
    // An error already pending stays; so does another warning.
    for (uint32_t pending : {uint32_t(DFE_ERR_CHECK_TABLE), 100u /* row not found */}) {
        f.rq.clear();
        req_set_status(int(pending));
        a->RaiseViolation();
        EXPECT_EQ(f.rq.entry(), pending);
    }
    f.rq.clear();
    // State 3 raises nothing.
    a->violation = DFE_VIOLATION_NONE;
    a->RaiseViolation();
    EXPECT_EQ(f.rq.entry(), 715u);
}

TEST(Assertions, TrueAndUnknownFoldFalseStaysAndNoneIsShared) {
    Fixture f;
    const struct {
        int truth;
        int code;  // build-time answer
    } cases[] = {{1, 3}, {-1, 3}, {0, 1}};
    for (const auto &c : cases) {
        dfe_Base *a = f.b.builder.BuildPredAssert(f.b.builder.BuildPredConst(c.truth), DFE_VIOLATION_CHECK);
        a_value v;
        val_init(v);
        EXPECT_EQ(f.b.builder.EvaluateNode(a, v), c.code) << c.truth;
        if (c.code == 3) {
            EXPECT_EQ(dfe_value_truth(v), 1) << c.truth;
        }
        val_release(v);
        EXPECT_FALSE(err_pending()) << "a FALSE condition is never reported while building";
    }
    // Two assertions of one condition are two nodes; a clone keeps the state.
    dfe_Base *cond = f.b.builder.BuildCompare(f.col, f.Int(3), DFE_CMP_EQ);
    TableDef table(nullptr, 511);
    auto *a1 = static_cast<dfe_PredAssert *>(f.b.builder.BuildPredAssert(cond, DFE_VIOLATION_CHECK));
    a1->SetCheckViolation(9, 1, &table, nullptr);
    dfe_Base *a2 = f.b.builder.BuildPredAssert(cond, DFE_VIOLATION_CHECK);
    EXPECT_NE(a1, a2);
    EXPECT_FALSE(a1->Equivalent(a2, 0));
    auto *copy = static_cast<dfe_PredAssert *>(a1->Clone(f.b.heap, 1));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, a1);
    EXPECT_EQ(copy->violation, DFE_VIOLATION_CHECK);
    EXPECT_EQ(copy->checkId, 9u);
    EXPECT_EQ(copy->tableLevel, 1);
    EXPECT_EQ(copy->table, &table);
    EXPECT_TRUE(copy->IsNullable());
}

TEST(Assertions, CheckConditionsFromTheirParse) {
    Fixture f;
    TableDef table(nullptr, 512);
    // A constant TRUE condition folds away when evaluated; a constant FALSE
    // one stays for run time.
    Parsed yes("1 = 1", kSearchCondition), no("1 = 2", kSearchCondition), value("1 + 2", kExpression);
    dfe_Base *t = f.b.builder.BuildCheckConstraint(yes.node(), 3, 1, &table, nullptr);
    ASSERT_TRUE(t->IsA(DFE_KIND_PredAssert));
    dfe_Base *n = f.b.builder.BuildCheckConstraint(no.node(), 4, 1, &table, nullptr);
    ASSERT_TRUE(n->IsA(DFE_KIND_PredAssert));
    a_value v;
    val_init(v);
    EXPECT_EQ(f.b.builder.EvaluateNode(t, v), 3);
    val_release(v);
    val_init(v);
    EXPECT_EQ(f.b.builder.EvaluateNode(n, v), 1);
    val_release(v);
    EXPECT_EQ(static_cast<dfe_PredAssert *>(n)->checkId, 4u);
    // WITH CHECK OPTION asserts IS TRUE of the condition.
    dfe_Base *w = f.b.builder.BuildWithCheck(&table, no.node());
    ASSERT_TRUE(w->IsA(DFE_KIND_PredAssert));
    EXPECT_EQ(static_cast<dfe_PredAssert *>(w)->violation, DFE_VIOLATION_WITH_CHECK);
    EXPECT_TRUE(w->Child(0)->IsA(DFE_KIND_PredIsTruth));
    EXPECT_EQ(w->Child(0)->GetOpcode(), uint32_t(DFE_OP_IS_TRUE));
    EXPECT_FALSE(err_pending());
    // A condition that is no predicate: the internal error and NULL.
    dfe_Base *bad = f.b.builder.BuildCheckConstraint(value.node(), 5, 1, &table, nullptr);
    EXPECT_FALSE(bad->IsA(DFE_KIND_PredAssert));
    EXPECT_TRUE(err_pending());
    f.rq.clear();
    bad = f.b.builder.BuildWithCheck(&table, value.node());
    EXPECT_FALSE(bad->IsA(DFE_KIND_PredAssert));
    EXPECT_TRUE(err_pending());
    f.rq.clear();
}

struct Quant final : qog_Quantifier {
    int QuantifierKind() const override { return 1; }
    qog_DTB *OwningBlock() const override { return nullptr; }
};

TEST(BloomFilter, KeysMustReadTheQuantifiersColumns) {
    Fixture f;
    Quant mine, other;
    auto *k1 = static_cast<expr_test::TField *>(scope_test::column(f.b.heap, 1));
    auto *k2 = static_cast<expr_test::TField *>(scope_test::column(f.b.heap, 2));
    auto *k3 = static_cast<expr_test::TField *>(scope_test::column(f.b.heap, 3));
    k1->quantifier = &mine;
    k2->quantifier = &mine;
    k3->quantifier = &other;
    // Without a filter operator the test is always TRUE.
    dfe_Base *n = f.b.builder.BuildBloomFilter(nullptr, scope_test::row_of(f.b.heap, {k1}));
    ASSERT_TRUE(n->IsA(DFE_KIND_PredBloomFilter));
    auto *bf = static_cast<dfe_PredBloomFilter *>(n);
    EXPECT_EQ(bf->ChildCount(), 1u);
    EXPECT_FALSE(bf->IsCacheable());
    a_value keys[1], result;
    val_init(keys[0]);
    val_init(result);
    EXPECT_EQ(dfe_PredBloomFilter::Test(bf, keys, 1, result), 1);
    EXPECT_EQ(dfe_value_truth(result), 1);
    // Every key a column of the quantifier: taken.
    bf->SetBloomKeys(scope_test::row_of(f.b.heap, {k1, k2}), &mine);
    EXPECT_EQ(bf->ChildCount(), 2u);
    EXPECT_EQ(bf->childCount, 2u);
    // One key of another quantifier: no keys at all.
    bf->SetBloomKeys(scope_test::row_of(f.b.heap, {k1, k3}), &mine);
    EXPECT_EQ(bf->ChildCount(), 0u);
    EXPECT_EQ(bf->GetBloomKeys(), nullptr);
    // A clone copies its keys into a row of its own.
    bf->SetBloomKeys(scope_test::row_of(f.b.heap, {k2}), &mine);
    auto *copy = static_cast<dfe_PredBloomFilter *>(bf->Clone(f.b.heap, 1));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->GetBloomKeys(), bf->GetBloomKeys());
    EXPECT_EQ(copy->ChildCount(), 1u);
}

// The operators' filter: keys 1 and 3 (NULL among none) may be present.
dfo_Base *const kFilter = reinterpret_cast<dfo_Base *>(uintptr_t(0x5100));
dfo_Base *const kAboveFilter = reinterpret_cast<dfo_Base *>(uintptr_t(0x5200));
std::vector<std::vector<std::optional<int32_t>>> g_probes;
bool probe(dfo_Base *filter, const a_value *keys, uint32_t count) {
    EXPECT_EQ(filter, kFilter);
    std::vector<std::optional<int32_t>> seen;
    for (uint32_t i = 0; i < count; i++)
        seen.push_back(keys[i].null ? std::nullopt : std::optional<int32_t>(int32_t(uint32_t(keys[i].word0))));
    g_probes.push_back(seen);
    return count == 1 && seen[0] && (*seen[0] == 1 || *seen[0] == 3);
}

// Run as the machine calls it, the predicate probes the filter with the
// key values (a NULL key too, which the filter decides on) and answers TRUE
// or FALSE, never UNKNOWN; an operator above the filter is replaced by it.
TEST(BloomFilter, ACallProbesTheFilterWithTheKeyValues) {
    Fixture f;
    dfe_bloomHooks = {[](dfo_Base *op) { return op == kFilter; }, [](dfo_Base *op) {
                          return op == kAboveFilter ? kFilter : nullptr;
                      }, probe};
    g_probes.clear();
    Quant mine;
    auto *k1 = static_cast<expr_test::TField *>(scope_test::column(f.b.heap, 1));
    k1->quantifier = &mine;
    auto *bf = static_cast<dfe_PredBloomFilter *>(
        f.b.builder.BuildBloomFilter(kAboveFilter, scope_test::row_of(f.b.heap, {k1})));
    ASSERT_EQ(bf->GetBloomFilter(), kFilter);
    const struct {
        std::optional<int32_t> key;
        int truth;
    } cases[] = {{1, 1}, {2, 0}, {3, 1}, {std::nullopt, 0}};
    for (const auto &c : cases) EXPECT_EQ(frame_truth(bf, {c.key}), c.truth) << (c.key ? *c.key : -1);
    ASSERT_EQ(g_probes.size(), 4u) << "every call probes, a NULL key's too";
    EXPECT_EQ(g_probes[3][0], std::nullopt);
    // Without a filter operator: TRUE, nothing probed.
    auto *none = static_cast<dfe_PredBloomFilter *>(
        f.b.builder.BuildBloomFilter(nullptr, scope_test::row_of(f.b.heap, {k1})));
    EXPECT_EQ(frame_truth(none, {2}), 1);
    EXPECT_EQ(g_probes.size(), 4u);
    dfe_bloomHooks = {nullptr, nullptr, nullptr};
}

}  // namespace
