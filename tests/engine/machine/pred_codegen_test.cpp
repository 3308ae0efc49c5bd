// Predicate and conditional code generation: random trees of AND, OR, NOT,
// IS TRUE/FALSE/UNKNOWN, IS NULL, comparisons, BETWEEN, COALESCE, ARGN and
// IF over rows with NULLs are compiled through the jump-record rewrites and
// run on the machine, as WHERE predicates and as values (IF(p, 1, 0)); the
// rows accepted and the values computed are checked against a small tree
// interpreter here and against SQLite's WHERE for the same expressions. The
// layouts of the basic shapes (a AND b, a OR b, NOT, IS UNKNOWN over an AND)
// are checked by the instructions they emit.
//
// The walk below stands in for the code generator's visitor: it runs the
// rewrites in the pre step, emits each node's own instruction (pred_cmp_val
// over int values, pred_null, pred_set_true/false) and calls the generation
// steps between children and after them.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/machine/dfe_pred_jumps.h"
#include "engine/machine/dfm_opdesc.h"
#include "tests/engine/machine/machine_test_support.h"
#include "tests/engine/machine/pred_tree_support.h"
#include "tests/support/python_oracle.h"

namespace {

using machine_test::I;
using machine_test::I2;
using machine_test::Program;

using namespace pred_tree;

// --- the walk that stands in for the generator ------------------------------
struct Compiler {
    Program &p;
    const Row &row;
    dfm_Emitter *e() { return p.e; }

    // parentHandlesNull: the parent is COALESCE or IF (or there is none);
    // under any other parent a COALESCE or IF keeps the null indicator its
    // siblings set ("prsv_null" ... "unprsv_null", the stack policy's rule).
    void value(Node &n, bool parentHandlesNull = false) {
        if ((n.kind == COALESCE || n.kind == IF) && !parentHandlesNull) {
            p.emit(I(DFM_OP_prsv_null));
            value(n, true);
            p.emit(I(DFM_OP_unprsv_null));
            return;
        }
        switch (n.kind) {
        case COL:
            if (row[size_t(n.value)]) {
                p.emit(I2(DFM_OP_push_64, 0, uint32_t(*row[size_t(n.value)]), 0));
            } else {
                dfe_EmitPushNull(e());
            }
            return;
        case CONST: p.emit(I2(DFM_OP_push_64, 0, uint32_t(n.value), 0)); return;
        case NULLC: dfe_EmitPushNull(e()); return;
        case COALESCE:
            n.endLabel = e()->NewTarget();
            for (size_t i = 0; i < n.kids.size(); ++i) {
                if (i > 0) dfe_CoalesceStep(e(), n.endLabel, DFM_OP_drop_fix);
                value(*n.kids[i], true);
            }
            e()->PlaceTarget(n.endLabel);
            return;
        case IF:
            n.endLabel = e()->NewTarget();
            dfe_PredRewrites::If(e(), n.t, n.unknownIsFalse, &n.kids[0]->t);
            predicate(*n.kids[0]);
            value(*n.kids[1], true);
            dfe_IfStep(e(), n.t, n.endLabel);
            value(*n.kids[2], true);
            dfe_IfFinish(e(), n.t, n.endLabel, n.kids[0]->mayBeNull(), n.unknownIsFalse);
            return;
        case ARGN:
            n.caseLabels.resize(n.kids.size());
            dfe_ArgnTargets(e(), uint32_t(n.kids.size()), n.caseLabels.data(), &n.endLabel);
            for (size_t i = 0; i < n.kids.size(); ++i) {
                dfe_ArgnStep(e(), uint32_t(i), n.caseLabels.data(), uint32_t(n.kids.size()), n.endLabel);
                value(*n.kids[i]);
            }
            e()->PlaceTarget(n.endLabel);
            return;
        default: FAIL() << "not a value";
        }
    }

    bool any_kid_null(const Node &n) {
        for (auto &k : n.kids)
            if (k->mayBeNull()) return true;
        return false;
    }

    void predicate(Node &n) {
        const bool null = n.mayBeNull();
        switch (n.kind) {
        case CMP:
            dfe_PredRewrites::ThreeValuedDecision(n.t.own, null);
            value(*n.kids[0]);
            value(*n.kids[1]);
            p.emit(I(DFM_OP_pred_cmp_val, 5u | uint32_t(n.mask) << 16));
            dfe_PredFinish(e(), n.t, any_kid_null(n));
            return;
        case BTW:
            dfe_PredRewrites::ThreeValuedDecision(n.t.own, null);
            for (auto &k : n.kids) value(*k);
            p.emit(I(DFM_OP_pred_btw_val, 5u | 6u << 16 | 3u << 24));
            dfe_PredFinish(e(), n.t, any_kid_null(n));
            return;
        case ISNULL:
            dfe_PredRewrites::ThreeValuedDecision(n.t.own, null);
            value(*n.kids[0]);
            p.emit({I(DFM_OP_pred_null), I(DFM_OP_drop_fix)});
            dfe_PredFinish(e(), n.t, any_kid_null(n));
            return;
        case PTRUE:
        case PFALSE:
            dfe_PredRewrites::ThreeValuedDecision(n.t.own, false);
            if (dfe_PredConstTrueShortcut(n.t, n.kind == PTRUE)) return;
            p.emit(I(n.kind == PTRUE ? DFM_OP_pred_set_true : DFM_OP_pred_set_false));
            dfe_PredFinish(e(), n.t, false);
            return;
        case AND:
        case OR: {
            std::vector<dfe_PredTargets *> kids;
            for (auto &k : n.kids) kids.push_back(&k->t);
            const uint16_t combine = n.kind == AND ? DFM_OP_pred_and : DFM_OP_pred_or;
            if (n.kind == AND) dfe_PredRewrites::And(e(), n.t, null, kids.data(), uint32_t(kids.size()));
            else dfe_PredRewrites::Or(e(), n.t, null, kids.data(), uint32_t(kids.size()));
            for (size_t i = 0; i < n.kids.size(); ++i) {
                dfe_PredCombineStep(e(), n.t, uint32_t(i), null, combine);
                predicate(*n.kids[i]);
            }
            dfe_PredNAryFinish(e(), n.t, null, combine);
            return;
        }
        case NOT:
            dfe_PredRewrites::Not(n.t, null, n.kids[0]->t);
            predicate(*n.kids[0]);
            dfe_PredUnaryFinish(e(), n.t, DFM_OP_pred_not);
            return;
        case IST:
        case ISF:
        case ISU: {
            const uint32_t op = n.kind == IST ? DFE_OP_IS_TRUE : n.kind == ISF ? DFE_OP_IS_FALSE : DFE_OP_IS_UNKNOWN;
            dfe_PredRewrites::IsTruth(n.t, op, null, n.kids[0]->t);
            predicate(*n.kids[0]);
            dfe_PredUnaryFinish(e(), n.t,
                                n.kind == IST ? DFM_OP_pred_is_true : n.kind == ISF ? DFM_OP_pred_is_false : DFM_OP_pred_is_unknown);
            return;
        }
        default: FAIL() << "not a predicate";
        }
    }
};

// Accepts the row as a WHERE predicate.
bool accepts(const Node &tree, const Row &row) {
    P t = clone(tree);
    Program p;
    Compiler c{p, row};
    c.predicate(*t);
    p.finish(64);
    const dfm_RunState s = p.run();
    const bool accepted = (s.runFlags & RF_ACCEPT) != 0;
    if (accepted) {
        EXPECT_TRUE(p.stack().empty()) << sql(tree);
    }
    p.clear_stack();
    return accepted;
}

// The predicate as a value: IF(p, 1, 0), NULL when p is UNKNOWN.
std::optional<int> as_value(const Node &tree, const Row &row) {
    P cond = clone(tree);
    std::vector<P> k;
    k.push_back(std::move(cond));
    k.push_back(constant(1));
    k.push_back(constant(0));
    P t = node(IF, std::move(k));
    Program p;
    Compiler c{p, row};
    c.value(*t, true);
    p.finish(64);
    const dfm_RunState s = p.run();
    const std::vector<uint32_t> st = p.stack();
    EXPECT_EQ(st.size(), 1u) << sql(tree);
    p.clear_stack();
    if (s.nullFlag != 0) return std::nullopt;
    return st.empty() ? -99 : int(st.back());
}


TEST(PredCodegen, RandomTreesAgreeWithTheInterpreterAndSqlite) {
    const std::vector<Row> rows = test_rows();
    Generator g;
    std::vector<std::string> lines;
    for (int n = 0; n < 400; ++n) {
        P tree = g.predicate(1 + n % 4);
        std::string ids;
        for (size_t i = 0; i < rows.size(); ++i) {
            const int want = truth_of(*tree, rows[i]);
            const bool got = accepts(*tree, rows[i]);
            EXPECT_EQ(got, want == 1) << sql(*tree) << " row " << i;
            const std::optional<int> v = as_value(*tree, rows[i]);
            const std::optional<int> want_v = want == -1 ? std::nullopt : std::optional<int>(want);
            EXPECT_EQ(v, want_v) << "IF(" << sql(*tree) << ", 1, 0) row " << i;
            if (got) ids += (ids.empty() ? "" : ",") + std::to_string(i);
        }
        lines.push_back(sql(*tree) + "\t" + ids);
    }
    expect_oracle_agrees(sqlite_script(rows), lines);
}

// The instructions of the shapes the rewrites are for.
std::vector<uint16_t> opcodes_of(Node &tree, const Row &row) {
    Program p;
    Compiler c{p, row};
    c.predicate(tree);
    p.finish(16);
    std::vector<uint16_t> out;
    dfm_CodeCursor cur;
    cur.Start(p.m->code);
    for (;;) {
        const uint16_t op = cur.cur->instr.opcode;
        if (op == DFM_OP_end) break;
        if (op == DFM_OP_pagepad) {
            cur.NextPage();
            continue;
        }
        out.push_back(op);
        for (uint32_t i = 0; i < dfm_slotCount(op); ++i) cur.NextSlot();
    }
    return out;
}

TEST(PredCodegen, LayoutsOfTheBasicShapes) {
    const Row row{1, 2, 3, 4, 5};
    auto cmp = [](int col, int v) { return compare(column(col), constant(v), 2); };
    auto two = [](P a, P b, Kind k) {
        std::vector<P> kids;
        kids.push_back(std::move(a));
        kids.push_back(std::move(b));
        return node(k, std::move(kids));
    };
    const uint16_t push = DFM_OP_push_64, cmpv = DFM_OP_pred_cmp_val, unset = DFM_OP_unset_null;
    {
        // Neither may be NULL: a; rj_if_false; b; rj_if_false; no pred_and.
        P t = two(cmp(4, 5), cmp(4, 6), AND);
        EXPECT_EQ(opcodes_of(*t, row), (std::vector<uint16_t>{push, push, cmpv, DFM_OP_rj_if_false, push, push, cmpv,
                                                              DFM_OP_rj_if_false}));
    }
    {
        // Nullable: rj_if_not_true after each operand.
        P t = two(cmp(0, 5), cmp(1, 6), AND);
        EXPECT_EQ(opcodes_of(*t, row), (std::vector<uint16_t>{push, push, cmpv, unset, DFM_OP_rj_if_not_true, push, push,
                                                              cmpv, unset, DFM_OP_rj_if_not_true}));
    }
    {
        // a OR b: br_if_true done after each, then reject.
        P t = two(cmp(4, 5), cmp(4, 6), OR);
        EXPECT_EQ(opcodes_of(*t, row), (std::vector<uint16_t>{push, push, cmpv, DFM_OP_br_if_true, push, push, cmpv,
                                                              DFM_OP_br_if_true, DFM_OP_reject}));
    }
    {
        // NOT a: the jumps exchanged, no pred_not.
        std::vector<P> k;
        k.push_back(cmp(4, 5));
        P t = node(NOT, std::move(k));
        EXPECT_EQ(opcodes_of(*t, row), (std::vector<uint16_t>{push, push, cmpv, DFM_OP_rj_if_true}));
    }
    {
        // (a AND b) IS UNKNOWN over nullable operands: the AND is
        // three-valued, its operands materialise and combine.
        std::vector<P> k;
        k.push_back(two(cmp(0, 5), cmp(1, 6), AND));
        P t = node(ISU, std::move(k));
        EXPECT_EQ(opcodes_of(*t, row),
                  (std::vector<uint16_t>{push, push, cmpv, unset, DFM_OP_rj_if_false, DFM_OP_pred_store_result, push, push,
                                         cmpv, unset, DFM_OP_pred_and, DFM_OP_rj_if_true, DFM_OP_rj_if_false}));
    }
    {
        // A constant TRUE at the root emits nothing; FALSE its instruction.
        P t = node(PTRUE);
        EXPECT_TRUE(opcodes_of(*t, row).empty());
        P f = node(PFALSE);
        EXPECT_EQ(opcodes_of(*f, row), (std::vector<uint16_t>{DFM_OP_pred_set_false, DFM_OP_rj_if_false}));
    }
}

// IS NULL over a value in a value location: one pred_null_opt at the root.
TEST(PredCodegen, IsNullOverAStoredValueIsOneInstruction) {
    value_test::RequestHeap heap;
    for (bool null : {false, true}) {
        a_value v;
        val_init(v);
        val_set_data(v, 3, 0, 5, null);
        Program p;
        dfe_PredTargets t;
        t.Init();
        dfe_PredRewrites::ThreeValuedDecision(t.own, false);
        ASSERT_TRUE(dfe_PredIsNullShortcut(p.e, t, false, 0, &v));
        p.finish(4);
        const dfm_RunState s = p.run();
        EXPECT_EQ((s.runFlags & RF_ACCEPT) != 0, null);
        EXPECT_EQ(p.m->code->firstPage->slots()[0].instr.opcode, DFM_OP_pred_null_opt);
        EXPECT_EQ(p.m->code->firstPage->slots()[0].instr.aux, 0);
    }
    // Compiled here, or three-valued: the ordinary path.
    Program p;
    dfe_PredTargets t;
    t.Init();
    EXPECT_FALSE(dfe_PredIsNullShortcut(p.e, t, true, 0, nullptr));
    p.finish(4);
}

}  // namespace
