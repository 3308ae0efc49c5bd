// Predicates through the compile driver: random trees of the builder's own
// predicate and conditional nodes (comparisons, BETWEEN, IS NULL, truth
// constants, AND, OR, NOT, IS TRUE/FALSE/UNKNOWN, COALESCE, ARGN, IF and
// CASE) over five integer columns bound to an input row, compiled by the
// code generator as a WHERE list (dfm_compilePredicates) and as the value
// IF(p, 1, 0) (the build context's compile operation); the rows each accepts
// are checked against the tree interpreter of pred_tree_support.h and against
// SQLite's WHERE for the same expression. BETWEEN keeps its nodes here, NULL
// bounds included, so the generator's own two-comparison form is what runs.
// Trees with arithmetic and calls whose every branch some row reaches show
// the stack depth compiled to be the most the checked machine's runs use.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/build/dfe_build_context.h"
#include "engine/build/dfe_compile_set.h"
#include "engine/build/dfe_scope.h"
#include "engine/builtins/builtin_registry.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_cond.h"
#include "engine/expr/dfe_pred.h"
#include "engine/expr/dfe_pred_cmp.h"
#include "engine/machine/dfm_compile.h"
#include "engine/machine/dfm_emitter.h"
#include "engine/machine/dfm_machine.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "tests/engine/build/scope_support.h"
#include "tests/engine/machine/pred_tree_nodes.h"
#include "tests/engine/machine/pred_tree_support.h"
#include "tests/engine/value_strings/value_test_support.h"
#include "tests/support/python_oracle.h"

namespace {

using namespace pred_tree;

struct Fixture {
    OnRequest rq;
    Build b{&rq.conn};
    dfe_BuildContext context;
    dfe_LocationScope *scope = nullptr;
    dfv_RowValues *input = nullptr;
    dfe_Base *cols[kColumns] = {};
    NodeMaker nodes{b, cols};

    Fixture() {
        dfm_installCompiler();
        context.Init(&b.manager);
        scope = context.NewChildScope();
        input = dfv_RowValues::New(b.heap, kColumns);
        for (int c = 0; c < kColumns; ++c) {
            cols[c] = scope_test::column(b.heap, c);
            if (c < 4) cols[c]->flags |= DFE_FLAG_NULLABLE;
        }
        a_dfe_row *row = scope_test::row_of(b.heap, {cols[0], cols[1], cols[2], cols[3], cols[4]});
        scope->BindToRow(input, row, false);
        a_dfe_row::destroy(row);
    }
    ~Fixture() {
        delete input;
        for (uint16_t tag : {uint16_t(HEAP_TAG_BYTE_MACHINE), uint16_t(HEAP_TAG_CODE), uint16_t(HEAP_TAG_CODE_PAGE),
                             uint16_t(HEAP_TAG_OPERAND_STACK), uint16_t(HEAP_TAG_DFE_COMP_EXTRA)})
            EXPECT_EQ(value_test::pieces_tagged(b.owner.owner(), tag), 0) << "tag " << tag;
    }

    void SetRow(const Row &r) {
        for (int c = 0; c < kColumns; ++c) {
            if (r[size_t(c)]) {
                a_value v;
                val_init(v);
                val_set_int32(v, 5, *r[size_t(c)]);
                input->SetValue(uint32_t(c), v);
            } else {
                input->SetNullTyped(uint32_t(c), 5);
            }
        }
    }

    // The builder's tree for a model tree.
    dfe_Base *Tree(const Node &n) { return nodes.Tree(n); }

    // What a machine's runs took of its value stack: the depth compiled and
    // the most cells in use at once (the checked build counts them).
    struct StackUse {
        uint32_t depth = 0, peak = 0;
        void Take(const dfm_ByteMachine *m) {
            depth = m->stackDepth;
#if ORV_MACHINE_CHECKED
            peak = m->valueStack != nullptr ? m->valueStack->peak : 0;
#endif
        }
    };

    // The predicate as a WHERE list of one: the rows it accepts.
    std::vector<bool> Where(dfe_Base *p, const std::vector<Row> &rows, StackUse *use = nullptr) {
        std::vector<bool> out;
        a_dfe_row *preds = nodes.RowOf({p});
        dfm_Emitter *e = nullptr;
        dfm_ByteMachine *m = dfm_createMachine(&context, scope, nullptr, nullptr, &e);
        e->Begin(-1);  // the predicates are the whole program
        bool ok = dfm_compilePredicates(&context, m, e, preds, 0);
        if (ok) ok = m->FinishCompile();
        dfm_discardEmitter(e);
        EXPECT_TRUE(ok) << rq.entry();
        if (ok) {
            for (const Row &r : rows) {
                SetRow(r);
                out.push_back(m->Evaluate(nullptr));
                EXPECT_TRUE(m->valueStack == nullptr || m->valueStack->Empty());
                EXPECT_FALSE(err_pending()) << rq.entry();
            }
            if (use != nullptr) use->Take(m);
        }
        delete m;
        a_dfe_row::destroy(preds);
        return out;
    }

    // The value as an output, per row (none for NULL).
    std::vector<std::optional<int>> Values(dfe_Base *v, const std::vector<Row> &rows, StackUse *use = nullptr) {
        std::vector<std::optional<int>> out;
        a_dfe_row *targets = nodes.RowOf({v});
        dfm_ByteMachine *m = context.CompileExprs(scope, targets);
        EXPECT_NE(m, nullptr) << rq.entry();
        if (m == nullptr) {
            a_dfe_row::destroy(targets);
            return out;
        }
        for (const Row &r : rows) {
            SetRow(r);
            EXPECT_TRUE(m->Evaluate(nullptr));
            const a_value *res = m->resultRow->ValuePtr(0);
            out.push_back(res->null ? std::nullopt : std::optional<int>(int32_t(res->word0)));
            EXPECT_FALSE(err_pending()) << rq.entry();
        }
        if (use != nullptr) use->Take(m);
        context.UnbindRow(scope, targets);
        delete m;  // with its targets and result row
        return out;
    }

    // IF(p, 1, 0) as an output: 1, 0 or NULL (-1) per row.
    std::vector<int> AsValue(dfe_Base *p, const std::vector<Row> &rows, StackUse *use = nullptr) {
        std::vector<int> out;
        for (const std::optional<int> &v : Values(b.builder.BuildIf(p, nodes.Int(1), nodes.Int(0)), rows, use))
            out.push_back(v ? *v : -1);
        return out;
    }
};

TEST(PredCompile, RandomTreesAgreeWithTheInterpreterAndSqlite) {
    const std::vector<Row> rows = test_rows();
    Generator g;
    g.keepBetween = true;
    std::vector<std::string> lines;
    for (int n = 0; n < 300; ++n) {
        P tree = g.predicate(1 + n % 4);
        const std::string text = sql(*tree);
        Fixture f;
        dfe_Base *p = f.Tree(*tree);
        ASSERT_NE(p, nullptr) << text;
        ASSERT_FALSE(err_pending()) << text << ": " << f.rq.entry();
        const std::vector<bool> where = f.Where(p, rows);
        const std::vector<int> value = f.AsValue(p, rows);
        ASSERT_EQ(where.size(), rows.size()) << text;
        ASSERT_EQ(value.size(), rows.size()) << text;
        std::string ids;
        for (size_t i = 0; i < rows.size(); ++i) {
            const int want = truth_of(*tree, rows[i]);
            EXPECT_EQ(where[i], want == 1) << text << " row " << i;
            EXPECT_EQ(value[i], want) << "IF(" << text << ", 1, 0) row " << i;
            if (where[i]) ids += (ids.empty() ? "" : ",") + std::to_string(i);
        }
        lines.push_back(text + "\t" + ids);
    }
    expect_oracle_agrees(sqlite_script(rows), lines);
}

// The shapes one null indicator cannot decide: a NULL bound of BETWEEN, on
// its own and under NOT, IS FALSE, IS UNKNOWN and OR.
TEST(PredCompile, NullBoundsOfBetweenDecideAsTwoComparisons) {
    const std::vector<Row> rows = {
        {std::nullopt, 3, std::nullopt, std::nullopt, 5},  // c4 = 5 BETWEEN NULL AND 3: FALSE
        {std::nullopt, 7, std::nullopt, std::nullopt, 5},  // BETWEEN NULL AND 7: UNKNOWN
        {6, std::nullopt, std::nullopt, std::nullopt, 5},  // BETWEEN 6 AND NULL: FALSE
        {1, std::nullopt, std::nullopt, std::nullopt, 5},  // BETWEEN 1 AND NULL: UNKNOWN
        {1, 7, std::nullopt, std::nullopt, 5},             // TRUE
        {1, 7, 0, 0, 5},
    };
    auto btw = [] {
        std::vector<P> k;
        k.push_back(column(4));
        k.push_back(column(0));
        k.push_back(column(1));
        return node(BTW, std::move(k));
    };
    std::vector<P> trees;
    trees.push_back(btw());
    {
        std::vector<P> k;
        k.push_back(btw());
        trees.push_back(node(NOT, std::move(k)));
    }
    {
        std::vector<P> k;
        k.push_back(btw());
        trees.push_back(node(ISF, std::move(k)));
    }
    {
        std::vector<P> k;
        k.push_back(btw());
        trees.push_back(node(ISU, std::move(k)));
    }
    {
        std::vector<P> k, n;
        n.push_back(btw());
        k.push_back(node(NOT, std::move(n)));
        k.push_back(compare(column(2), column(3), 2));
        trees.push_back(node(OR, std::move(k)));
    }
    const std::vector<std::vector<int>> want = {
        {0, -1, 0, -1, 1, 1}, {1, -1, 1, -1, 0, 0}, {1, 0, 1, 0, 0, 0}, {0, 1, 0, 1, 0, 0}, {1, -1, 1, -1, -1, 1},
    };
    std::vector<std::string> lines;
    for (size_t t = 0; t < trees.size(); ++t) {
        Fixture f;
        dfe_Base *p = f.Tree(*trees[t]);
        const std::vector<bool> where = f.Where(p, rows);
        const std::vector<int> value = f.AsValue(p, rows);
        ASSERT_EQ(where.size(), rows.size());
        ASSERT_EQ(value.size(), rows.size());
        std::string ids;
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(truth_of(*trees[t], rows[i]), want[t][i]) << sql(*trees[t]) << " row " << i;
            EXPECT_EQ(value[i], want[t][i]) << sql(*trees[t]) << " row " << i;
            EXPECT_EQ(where[i], want[t][i] == 1) << sql(*trees[t]) << " row " << i;
            if (where[i]) ids += (ids.empty() ? "" : ",") + std::to_string(i);
        }
        lines.push_back(sql(*trees[t]) + "\t" + ids);
    }
    expect_oracle_agrees(sqlite_script(rows), lines);
}

}  // namespace

// Random trees whose every branch some row reaches, values (arithmetic,
// mod through its call, greater, lesser, COALESCE, IF, ARGN) and
// predicates over them, run on every row of five columns: the values and
// the rows accepted agree with the interpreter and SQLite, and the stack
// depth compiled for each is the most the checked machine's runs use at
// once (never less, or a run would overflow; never more than some run
// needs).
TEST(PredCompile, RandomTreesNeedTheStackTheirDepthSays) {
    blt_registry_start();
    const std::vector<Row> rows = every_row();
    std::vector<std::string> lines;
    uint32_t deepest = 0;
    int trees = 0;
    for (uint32_t seed = 1; seed <= 160; ++seed) {
        // A tree some branch of which no row reaches says nothing of the
        // depth its runs use: another is drawn.
        ReachableGenerator g(seed);
        const int depth = 1 + int(seed % 4);
        P tree;
        for (int tries = 0; tries < 20 && tree == nullptr; ++tries) {
            tree = seed % 2 ? g.value(depth) : g.predicate(depth);
            if (tree->kind == COL) tree = g.binary(ADD, 1);
            if (!every_node_reached(*tree, rows, false) || !every_node_reached(*tree, rows, true)) tree.reset();
        }
        if (tree == nullptr) continue;
        ++trees;
        const std::string text = sql(*tree);
        SCOPED_TRACE(text);
        Fixture f;
        dfe_Base *t = f.Tree(*tree);
        ASSERT_NE(t, nullptr);
        ASSERT_FALSE(err_pending()) << f.rq.entry();
        std::vector<Fixture::StackUse> uses;
        if (tree->predicate()) {
            Fixture::StackUse where, value;
            const std::vector<bool> accepted = f.Where(t, rows, &where);
            const std::vector<int> truth = f.AsValue(t, rows, &value);
            ASSERT_EQ(accepted.size(), rows.size());
            ASSERT_EQ(truth.size(), rows.size());
            std::string ids;
            for (size_t i = 0; i < rows.size(); ++i) {
                const int want = truth_of(*tree, rows[i]);
                EXPECT_EQ(accepted[i], want == 1) << "row " << i;
                EXPECT_EQ(truth[i], want) << "row " << i;
                if (accepted[i]) ids += (ids.empty() ? "" : ",") + std::to_string(i);
            }
            lines.push_back(text + "\t" + ids);
            uses = {where, value};
        } else {
            Fixture::StackUse use;
            const std::vector<std::optional<int>> got = f.Values(t, rows, &use);
            ASSERT_EQ(got.size(), rows.size());
            std::string ids;
            for (size_t i = 0; i < rows.size(); ++i) {
                const std::optional<int> want = value_of(*tree, rows[i]);
                EXPECT_EQ(got[i], want) << "row " << i;
                if (want && *want > 0) ids += (ids.empty() ? "" : ",") + std::to_string(i);
            }
            // SQLite's rows where the value is positive.
            lines.push_back("(" + text + ") > 0\t" + ids);
            uses = {use};
        }
        for (size_t i = 0; i < uses.size(); ++i) {
            deepest = std::max(deepest, uses[i].depth);
#if ORV_MACHINE_CHECKED
            EXPECT_EQ(uses[i].peak, uses[i].depth) << (uses.size() == 1 ? "value" : i == 0 ? "WHERE" : "IF(p, 1, 0)");
#endif
        }
    }
    EXPECT_GE(trees, 150);
    EXPECT_GE(deepest, 6u);
    expect_oracle_agrees(sqlite_script(rows), lines);
}
