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
#include "tests/support/python_oracle.h"

namespace {

using machine_test::I;
using machine_test::I2;
using machine_test::Program;

enum Kind { COL, CONST, NULLC, COALESCE, IF, ARGN, CMP, BTW, ISNULL, PTRUE, PFALSE, AND, OR, NOT, IST, ISF, ISU };

constexpr int kColumns = 5;  // c0..c3 nullable, c4 NOT NULL
using Row = std::array<std::optional<int>, kColumns>;

struct Node {
    Kind kind;
    int value = 0;     // column number, constant
    uint16_t mask = 0;  // comparison accept mask
    bool unknownIsFalse = false;
    std::vector<std::unique_ptr<Node>> kids;
    dfe_PredTargets t;
    uint32_t endLabel = 0;
    std::vector<uint32_t> caseLabels;

    explicit Node(Kind k) : kind(k) { t.Init(); }
    bool predicate() const { return kind >= CMP; }
    bool mayBeNull() const {
        switch (kind) {
        case COL: return value < 4;
        case CONST:
        case ISNULL:
        case PTRUE:
        case PFALSE:
        case IST:
        case ISF:
        case ISU: return false;
        case NULLC:
        case ARGN: return true;
        case COALESCE:
            for (auto &k : kids)
                if (!k->mayBeNull()) return false;
            return true;
        case IF: return kids[1]->mayBeNull() || kids[2]->mayBeNull() || (kids[0]->mayBeNull() && !unknownIsFalse);
        default:
            for (auto &k : kids)
                if (k->mayBeNull()) return true;
            return false;
        }
    }
};
using P = std::unique_ptr<Node>;

P node(Kind k, std::vector<P> kids = {}) {
    P n = std::make_unique<Node>(k);
    n->kids = std::move(kids);
    return n;
}
P column(int c) {
    P n = node(COL);
    n->value = c;
    return n;
}
P constant(int v) {
    P n = node(CONST);
    n->value = v;
    return n;
}
P compare(P a, P b, uint16_t mask) {
    std::vector<P> k;
    k.push_back(std::move(a));
    k.push_back(std::move(b));
    P n = node(CMP, std::move(k));
    n->mask = mask;
    return n;
}
P clone(const Node &n) {
    P c = std::make_unique<Node>(n.kind);
    c->value = n.value;
    c->mask = n.mask;
    c->unknownIsFalse = n.unknownIsFalse;
    for (auto &k : n.kids) c->kids.push_back(clone(*k));
    return c;
}

// --- the interpreter (SQL's three-valued logic) ----------------------------
int and3(int a, int b) { return a == 0 || b == 0 ? 0 : a == -1 || b == -1 ? -1 : 1; }
int or3(int a, int b) { return a == 1 || b == 1 ? 1 : a == -1 || b == -1 ? -1 : 0; }
int outcome(int a, int b) { return a == b ? 2 : a > b ? 1 : 4; }

std::optional<int> value_of(const Node &n, const Row &r);
int truth_of(const Node &n, const Row &r) {
    switch (n.kind) {
    case CMP: {
        auto a = value_of(*n.kids[0], r), b = value_of(*n.kids[1], r);
        if (!a || !b) return -1;
        return (outcome(*a, *b) & n.mask) != 0 ? 1 : 0;
    }
    case BTW: {
        auto x = value_of(*n.kids[0], r), lo = value_of(*n.kids[1], r), hi = value_of(*n.kids[2], r);
        const int above = !x || !lo ? -1 : *x >= *lo ? 1 : 0;
        const int below = !x || !hi ? -1 : *x <= *hi ? 1 : 0;
        return and3(above, below);
    }
    case ISNULL: return value_of(*n.kids[0], r) ? 0 : 1;
    case PTRUE: return 1;
    case PFALSE: return 0;
    case AND: {
        int v = 1;
        for (auto &k : n.kids) v = and3(v, truth_of(*k, r));
        return v;
    }
    case OR: {
        int v = 0;
        for (auto &k : n.kids) v = or3(v, truth_of(*k, r));
        return v;
    }
    case NOT: {
        const int v = truth_of(*n.kids[0], r);
        return v == -1 ? -1 : 1 - v;
    }
    case IST: return truth_of(*n.kids[0], r) == 1 ? 1 : 0;
    case ISF: return truth_of(*n.kids[0], r) == 0 ? 1 : 0;
    case ISU: return truth_of(*n.kids[0], r) == -1 ? 1 : 0;
    default: return -1;
    }
}
std::optional<int> value_of(const Node &n, const Row &r) {
    switch (n.kind) {
    case COL: return r[size_t(n.value)];
    case CONST: return n.value;
    case NULLC: return std::nullopt;
    case COALESCE:
        for (auto &k : n.kids)
            if (auto v = value_of(*k, r)) return v;
        return std::nullopt;
    case IF: {
        const int c = truth_of(*n.kids[0], r);
        if (c == 1) return value_of(*n.kids[1], r);
        if (c == 0 || n.unknownIsFalse) return value_of(*n.kids[2], r);
        return std::nullopt;
    }
    case ARGN: {
        auto i = value_of(*n.kids[0], r);
        if (!i || *i < 1 || size_t(*i) >= n.kids.size()) return std::nullopt;
        return value_of(*n.kids[size_t(*i)], r);
    }
    default: return std::nullopt;
    }
}

// --- SQL text for SQLite ----------------------------------------------------
const char *relation(uint16_t mask) {
    switch (mask) {
    case 2: return "=";
    case 5: return "<>";
    case 4: return "<";
    case 1: return ">";
    case 6: return "<=";
    default: return ">=";
    }
}
std::string sql(const Node &n) {
    auto list = [&n](const char *sep, size_t from = 0) {
        std::string s;
        for (size_t i = from; i < n.kids.size(); ++i) s += (i > from ? sep : "") + sql(*n.kids[i]);
        return s;
    };
    switch (n.kind) {
    case COL: return "c" + std::to_string(n.value);
    case CONST: return "(" + std::to_string(n.value) + ")";
    case NULLC: return "NULL";
    case COALESCE: return "COALESCE(" + list(", ") + ")";
    case IF:
        if (n.unknownIsFalse) return "(CASE WHEN " + sql(*n.kids[0]) + " THEN " + sql(*n.kids[1]) + " ELSE " + sql(*n.kids[2]) + " END)";
        return "(CASE WHEN " + sql(*n.kids[0]) + " THEN " + sql(*n.kids[1]) + " WHEN NOT " + sql(*n.kids[0]) + " THEN " +
               sql(*n.kids[2]) + " END)";
    case ARGN: {
        std::string s = "(CASE " + sql(*n.kids[0]);
        for (size_t i = 1; i < n.kids.size(); ++i) s += " WHEN " + std::to_string(i) + " THEN " + sql(*n.kids[i]);
        return s + " END)";
    }
    case CMP: return "(" + sql(*n.kids[0]) + " " + relation(n.mask) + " " + sql(*n.kids[1]) + ")";
    case BTW: return "(" + sql(*n.kids[0]) + " BETWEEN " + sql(*n.kids[1]) + " AND " + sql(*n.kids[2]) + ")";
    case ISNULL: return "(" + sql(*n.kids[0]) + " IS NULL)";
    case PTRUE: return "(1 = 1)";
    case PFALSE: return "(1 = 0)";
    case AND: return "(" + list(" AND ") + ")";
    case OR: return "(" + list(" OR ") + ")";
    case NOT: return "(NOT " + sql(*n.kids[0]) + ")";
    case IST: return "(" + sql(*n.kids[0]) + " IS TRUE)";
    case ISF: return "(" + sql(*n.kids[0]) + " IS FALSE)";
    case ISU: return "(" + sql(*n.kids[0]) + " IS NULL)";
    }
    return "";
}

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

struct Generator {
    std::mt19937 rng{7611};
    int pick(int n) { return int(rng() % uint32_t(n)); }
    P value(int depth) {
        const int k = depth > 0 ? pick(10) : pick(6);
        if (k < 3) return column(pick(kColumns));
        if (k < 5) return constant(pick(4) - 1);
        if (k == 5) return pick(3) == 0 ? node(NULLC) : column(pick(kColumns));
        if (k < 8) {
            std::vector<P> kids;
            for (int i = 0, n = 2 + pick(2); i < n; ++i) kids.push_back(value(depth - 1));
            return node(COALESCE, std::move(kids));
        }
        if (k == 8) {
            std::vector<P> kids;
            kids.push_back(predicate(depth - 1));
            kids.push_back(value(depth - 1));
            kids.push_back(value(depth - 1));
            P n = node(IF, std::move(kids));
            n->unknownIsFalse = pick(2) == 0;
            return n;
        }
        std::vector<P> kids;
        kids.push_back(pick(2) ? column(pick(kColumns)) : constant(pick(4)));
        for (int i = 0, n = 1 + pick(3); i < n; ++i) kids.push_back(value(depth - 1));
        return node(ARGN, std::move(kids));
    }
    P predicate(int depth) {
        static const uint16_t masks[] = {2, 5, 4, 1, 6, 3};
        const int k = depth > 0 ? pick(13) : pick(5);
        switch (k) {
        case 0:
        case 1: return compare(value(depth - 1), value(depth - 1), masks[pick(6)]);
        case 2: {
            std::vector<P> kids;
            for (int i = 0; i < 3; ++i) kids.push_back(value(depth - 1));
            return between(std::move(kids));
        }
        case 3: {
            std::vector<P> kids;
            kids.push_back(value(depth - 1));
            return node(ISNULL, std::move(kids));
        }
        case 4: return node(pick(3) ? PTRUE : PFALSE);
        case 5:
        case 6:
        case 7:
        case 8: {
            std::vector<P> kids;
            for (int i = 0, n = 2 + pick(2); i < n; ++i) kids.push_back(predicate(depth - 1));
            return node(k < 7 ? AND : OR, std::move(kids));
        }
        default: {
            std::vector<P> kids;
            kids.push_back(predicate(depth - 1));
            static const Kind unary[] = {NOT, IST, ISF, ISU};
            return node(unary[k - 9], std::move(kids));
        }
        }
    }
    // BETWEEN through pred_btw_val only when nothing in it may be NULL: with
    // a NULL bound the machine's single null indicator cannot tell which
    // side is UNKNOWN, so a nullable BETWEEN is the AND of its two
    // comparisons (NOT (5 BETWEEN NULL AND 3) is TRUE).
    static P between(std::vector<P> kids) {
        bool nullable = false;
        for (auto &k : kids) nullable = nullable || k->mayBeNull();
        if (!nullable) return node(BTW, std::move(kids));
        std::vector<P> both;
        both.push_back(compare(clone(*kids[0]), std::move(kids[1]), 3));
        both.push_back(compare(std::move(kids[0]), std::move(kids[2]), 6));
        return node(AND, std::move(both));
    }
};

std::vector<Row> test_rows() {
    std::vector<Row> rows;
    std::mt19937 rng(3);
    rows.push_back({std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0});
    rows.push_back({0, 1, 2, -1, 1});
    rows.push_back({1, 1, 1, 1, 1});
    for (int i = 0; i < 9; ++i) {
        Row r;
        for (int c = 0; c < kColumns; ++c) {
            const int v = int(rng() % 5) - 1;
            r[size_t(c)] = c < 4 && rng() % 3 == 0 ? std::nullopt : std::optional<int>(v > 2 ? 2 : v);
        }
        rows.push_back(r);
    }
    return rows;
}

std::string sqlite_script(const std::vector<Row> &rows) {
    std::string inserts;
    for (size_t i = 0; i < rows.size(); ++i) {
        inserts += "db.execute('INSERT INTO t VALUES (" + std::to_string(i);
        for (auto &v : rows[i]) inserts += ", " + (v ? std::to_string(*v) : std::string("NULL"));
        inserts += ")')\n";
    }
    return R"PY(
import sqlite3, sys
db = sqlite3.connect(":memory:")
db.execute("CREATE TABLE t (id INTEGER, c0 INTEGER, c1 INTEGER, c2 INTEGER, c3 INTEGER, c4 INTEGER NOT NULL)")
)PY" + inserts + R"PY(
with open(sys.argv[2], "w") as out:
    for line in open(sys.argv[1]).read().splitlines():
        expr, ours = line.split("\t")
        ids = ",".join(str(r[0]) for r in db.execute("SELECT id FROM t WHERE " + expr + " ORDER BY id"))
        out.write("ok\n" if ids == ours else "%s: sqlite [%s], ours [%s]\n" % (expr, ids, ours))
)PY";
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
