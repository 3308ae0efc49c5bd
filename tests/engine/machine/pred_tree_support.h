// What the predicate code generation tests share: a small model of
// predicate and value trees (AND, OR, NOT, IS TRUE/FALSE/UNKNOWN, IS NULL,
// comparisons, BETWEEN, COALESCE, ARGN, IF, and the arithmetic +, -, *,
// mod, greater and lesser over five integer columns, c0..c3 nullable, c4
// NOT NULL), its interpreter in SQL's three-valued logic, its SQL text for
// SQLite, random tree generators (one whose every branch some row reaches),
// test rows with NULLs and the python3 script that asks SQLite which rows a
// WHERE accepts.
#pragma once

#include <stdint.h>

#include <array>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/machine/dfe_pred_jumps.h"

namespace pred_tree {

enum Kind { COL, CONST, NULLC, COALESCE, IF, ARGN, ADD, SUB, MUL, MOD, GREATER, LESSER, CMP, BTW, ISNULL, PTRUE, PFALSE, AND, OR, NOT, IST, ISF, ISU };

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

inline P node(Kind k, std::vector<P> kids = {}) {
    P n = std::make_unique<Node>(k);
    n->kids = std::move(kids);
    return n;
}
inline P column(int c) {
    P n = node(COL);
    n->value = c;
    return n;
}
inline P constant(int v) {
    P n = node(CONST);
    n->value = v;
    return n;
}
inline P compare(P a, P b, uint16_t mask) {
    std::vector<P> k;
    k.push_back(std::move(a));
    k.push_back(std::move(b));
    P n = node(CMP, std::move(k));
    n->mask = mask;
    return n;
}
inline P clone(const Node &n) {
    P c = std::make_unique<Node>(n.kind);
    c->value = n.value;
    c->mask = n.mask;
    c->unknownIsFalse = n.unknownIsFalse;
    for (auto &k : n.kids) c->kids.push_back(clone(*k));
    return c;
}

// --- the interpreter (SQL's three-valued logic) ----------------------------
inline int and3(int a, int b) { return a == 0 || b == 0 ? 0 : a == -1 || b == -1 ? -1 : 1; }
inline int or3(int a, int b) { return a == 1 || b == 1 ? 1 : a == -1 || b == -1 ? -1 : 0; }
inline int outcome(int a, int b) { return a == b ? 2 : a > b ? 1 : 4; }

// The outcomes a parent tells apart: the class of TRUE, FALSE and UNKNOWN.
// A predicate's truth is answered up to its class, and evaluation stops as
// soon as the class is known, as compiled code may: AND at FALSE (and at
// UNKNOWN where FALSE and UNKNOWN are one class, as under WHERE), OR at
// TRUE (and UNKNOWN where TRUE and UNKNOWN are one), COALESCE at the first
// value, IF and ARGN in the branch chosen only. Nodes evaluated are put in
// the reached set when one is given.
struct Outcomes {
    int t, f, u;
};
constexpr Outcomes kEveryOutcome{0, 1, 2};
constexpr Outcomes kTrueOrNot{0, 1, 1};  // WHERE, IS TRUE, IF under CASE
constexpr Outcomes kFalseOrNot{1, 0, 1};  // IS FALSE
using Reached = std::set<const Node *>;

inline std::optional<int> value_in(const Node &n, const Row &r, Reached *seen);
inline int truth_in(const Node &n, const Row &r, Outcomes want, Reached *seen) {
    if (seen != nullptr) seen->insert(&n);
    switch (n.kind) {
    case CMP: {
        auto a = value_in(*n.kids[0], r, seen), b = value_in(*n.kids[1], r, seen);
        if (!a || !b) return -1;
        return (outcome(*a, *b) & n.mask) != 0 ? 1 : 0;
    }
    case BTW: {
        // Compiled as the two comparisons when it may be NULL.
        auto x = value_in(*n.kids[0], r, seen), lo = value_in(*n.kids[1], r, seen);
        const int above = !x || !lo ? -1 : *x >= *lo ? 1 : 0;
        if (above == 0 || (above == -1 && want.f == want.u)) return above;
        auto hi = value_in(*n.kids[2], r, seen);
        const int below = !x || !hi ? -1 : *x <= *hi ? 1 : 0;
        return and3(above, below);
    }
    case ISNULL: return value_in(*n.kids[0], r, seen) ? 0 : 1;
    case PTRUE: return 1;
    case PFALSE: return 0;
    case AND: {
        // Only whether every child is TRUE, or whether some child is FALSE,
        // when the parent joins FALSE with UNKNOWN, or TRUE with UNKNOWN.
        const Outcomes kid = want.f == want.u ? kTrueOrNot : want.t == want.u ? kFalseOrNot : kEveryOutcome;
        int v = 1;
        for (auto &k : n.kids) {
            v = and3(v, truth_in(*k, r, kid, seen));
            if (v == 0 || (v == -1 && want.f == want.u)) return v;
        }
        return v;
    }
    case OR: {
        const Outcomes kid = want.f == want.u ? kTrueOrNot : want.t == want.u ? kFalseOrNot : kEveryOutcome;
        int v = 0;
        for (auto &k : n.kids) {
            v = or3(v, truth_in(*k, r, kid, seen));
            if (v == 1 || (v == -1 && want.t == want.u)) return v;
        }
        return v;
    }
    case NOT: {
        const int v = truth_in(*n.kids[0], r, Outcomes{want.f, want.t, want.u}, seen);
        return v == -1 ? -1 : 1 - v;
    }
    case IST: return truth_in(*n.kids[0], r, kTrueOrNot, seen) == 1 ? 1 : 0;
    case ISF: return truth_in(*n.kids[0], r, kFalseOrNot, seen) == 0 ? 1 : 0;
    case ISU: return truth_in(*n.kids[0], r, Outcomes{1, 1, 0}, seen) == -1 ? 1 : 0;
    default: return -1;
    }
}
inline std::optional<int> value_in(const Node &n, const Row &r, Reached *seen) {
    if (seen != nullptr) seen->insert(&n);
    switch (n.kind) {
    case COL: return r[size_t(n.value)];
    case CONST: return n.value;
    case NULLC: return std::nullopt;
    case COALESCE:
        for (auto &k : n.kids)
            if (auto v = value_in(*k, r, seen)) return v;
        return std::nullopt;
    case IF: {
        const int c = truth_in(*n.kids[0], r, n.unknownIsFalse ? kTrueOrNot : kEveryOutcome, seen);
        if (c == 1) return value_in(*n.kids[1], r, seen);
        if (c == 0 || n.unknownIsFalse) return value_in(*n.kids[2], r, seen);
        return std::nullopt;
    }
    case ARGN: {
        auto i = value_in(*n.kids[0], r, seen);
        if (!i || *i < 1 || size_t(*i) >= n.kids.size()) return std::nullopt;
        return value_in(*n.kids[size_t(*i)], r, seen);
    }
    case ADD:
    case SUB:
    case MUL:
    case MOD:
    case GREATER:
    case LESSER: {
        auto a = value_in(*n.kids[0], r, seen), b = value_in(*n.kids[1], r, seen);
        if (!a || !b) return std::nullopt;
        switch (n.kind) {
        case ADD: return *a + *b;
        case SUB: return *a - *b;
        case MUL: return *a * *b;
        case MOD: return *a % *b;  // divisors are never 0
        case GREATER: return *a > *b ? *a : *b;
        default: return *a < *b ? *a : *b;
        }
    }
    default: return std::nullopt;
    }
}
inline int truth_of(const Node &n, const Row &r) { return truth_in(n, r, kEveryOutcome, nullptr); }
inline std::optional<int> value_of(const Node &n, const Row &r) { return value_in(n, r, nullptr); }

// Whether every node of the tree is evaluated on some row: as a WHERE
// (TRUE against the rest) or as a value (a predicate as IF(p, 1, 0)).
inline bool every_node_reached(const Node &tree, const std::vector<Row> &rows, bool where) {
    Reached seen;
    for (const Row &r : rows) {
        if (!tree.predicate()) value_in(tree, r, &seen);
        else truth_in(tree, r, where ? kTrueOrNot : kEveryOutcome, &seen);
    }
    std::vector<const Node *> todo = {&tree};
    while (!todo.empty()) {
        const Node *n = todo.back();
        todo.pop_back();
        if (seen.count(n) == 0) return false;
        for (auto &k : n->kids) todo.push_back(k.get());
    }
    return true;
}

// --- SQL text for SQLite ----------------------------------------------------
inline const char *relation(uint16_t mask) {
    switch (mask) {
    case 2: return "=";
    case 5: return "<>";
    case 4: return "<";
    case 1: return ">";
    case 6: return "<=";
    default: return ">=";
    }
}
inline std::string sql(const Node &n) {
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
    case ADD: return "(" + sql(*n.kids[0]) + " + " + sql(*n.kids[1]) + ")";
    case SUB: return "(" + sql(*n.kids[0]) + " - " + sql(*n.kids[1]) + ")";
    case MUL: return "(" + sql(*n.kids[0]) + " * " + sql(*n.kids[1]) + ")";
    case MOD: return "(" + sql(*n.kids[0]) + " % " + sql(*n.kids[1]) + ")";
    case GREATER: return "max(" + list(", ") + ")";
    case LESSER: return "min(" + list(", ") + ")";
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

// A node over one child; a node over two or three predicates of the
// generator g (one pick of it for the count).
inline P over(Kind k, P kid) {
    std::vector<P> kids;
    kids.push_back(std::move(kid));
    return node(k, std::move(kids));
}
template <class G>
P over_predicates(G &g, Kind k, int depth) {
    std::vector<P> kids;
    for (int i = 0, n = 2 + g.pick(2); i < n; ++i) kids.push_back(g.predicate(depth - 1));
    return node(k, std::move(kids));
}
// IF(predicate, value, value) of the generator g, a CASE half the time.
template <class G>
P if_of(G &g, int depth) {
    std::vector<P> kids;
    kids.push_back(g.predicate(depth - 1));
    kids.push_back(g.value(depth - 1));
    kids.push_back(g.value(depth - 1));
    P n = node(IF, std::move(kids));
    n->unknownIsFalse = g.pick(2) == 0;
    return n;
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
        if (k == 8) return if_of(*this, depth);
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
        case 3: return over(ISNULL, value(depth - 1));
        case 4: return node(pick(3) ? PTRUE : PFALSE);
        case 5:
        case 6:
        case 7:
        case 8: return over_predicates(*this, k < 7 ? AND : OR, depth);
        default: {
            static const Kind unary[] = {NOT, IST, ISF, ISU};
            return over(unary[k - 9], predicate(depth - 1));
        }
        }
    }
    // BETWEEN through pred_btw_val only when nothing in it may be NULL: with
    // a NULL bound the machine's single null indicator cannot tell which
    // side is UNKNOWN, so a nullable BETWEEN is the AND of its two
    // comparisons (NOT (5 BETWEEN NULL AND 3) is TRUE). The hand walk of
    // the generator test splits it here; the code generator itself does so
    // (keepBetween: the tree keeps its BETWEEN nodes).
    bool keepBetween = false;
    P between(std::vector<P> kids) {
        bool nullable = false;
        for (auto &k : kids) nullable = nullable || k->mayBeNull();
        if (!nullable || keepBetween) return node(BTW, std::move(kids));
        std::vector<P> both;
        both.push_back(compare(clone(*kids[0]), std::move(kids[1]), 3));
        both.push_back(compare(std::move(kids[0]), std::move(kids[2]), 6));
        return node(AND, std::move(both));
    }
};

// Trees made to have every branch reached by some row of every_row()
// (every_node_reached tells which do): no constant decides a condition, an
// ARGN index or a COALESCE (constants stand only as the second operand of
// arithmetic), every COALESCE alternative but the last may be NULL, IS NULL
// and IS UNKNOWN look only at what may be NULL, and the divisor of mod is
// c4 or a positive constant.
struct ReachableGenerator {
    std::mt19937 rng;
    explicit ReachableGenerator(uint32_t seed) : rng(seed) {}
    int pick(int n) { return int(rng() % uint32_t(n)); }
    P nullable(int depth) {
        for (int i = 0; i < 4; ++i) {
            P v = value(depth);
            if (v->mayBeNull()) return v;
        }
        return column(pick(4));
    }
    P binary(Kind k, int depth) {
        std::vector<P> kids;
        kids.push_back(value(depth - 1));
        if (k == MOD) kids.push_back(pick(2) ? column(4) : constant(1 + pick(3)));
        else kids.push_back(pick(3) == 0 ? constant(pick(4) - 1) : value(depth - 1));
        return node(k, std::move(kids));
    }
    P value(int depth) {
        const int k = depth > 0 ? pick(11) : 0;
        switch (k) {
        case 0: return column(pick(kColumns));
        case 1:
        case 2: {
            std::vector<P> kids;
            const int n = 2 + pick(2);
            for (int i = 0; i + 1 < n; ++i) kids.push_back(nullable(depth - 1));
            kids.push_back(value(depth - 1));
            return node(COALESCE, std::move(kids));
        }
        case 3: return if_of(*this, depth);
        case 4: {
            // Indexes of the columns hold 1 and 2 in some rows.
            std::vector<P> kids;
            kids.push_back(column(pick(kColumns)));
            for (int i = 0, n = 1 + pick(2); i < n; ++i) kids.push_back(value(depth - 1));
            return node(ARGN, std::move(kids));
        }
        default: {
            static const Kind ops[] = {ADD, SUB, MUL, MOD, GREATER, LESSER};
            return binary(ops[(k - 5) % 6], depth);
        }
        }
    }
    P predicate(int depth) {
        static const uint16_t masks[] = {2, 5, 4, 1, 6, 3};
        const int k = depth > 0 ? pick(10) : pick(2);
        switch (k) {
        case 0: return compare(value(depth - 1), value(depth - 1), masks[pick(6)]);
        case 1: return over(ISNULL, nullable(depth - 1));
        case 2: {
            std::vector<P> kids;
            for (int i = 0; i < 3; ++i) kids.push_back(value(depth - 1));
            return node(BTW, std::move(kids));
        }
        case 3:
        case 4:
        case 5:
        case 6: return over_predicates(*this, k < 5 ? AND : OR, depth);
        default: {
            static const Kind unary[] = {NOT, IST, ISF};
            P kid = predicate(depth - 1);
            Kind u = unary[k - 7];
            if (kid->mayBeNull() && pick(3) == 0) u = ISU;
            return over(u, std::move(kid));
        }
        }
    }
};

// Every row of c0..c3 in NULL, -1, 1, 2 and c4 in 1, 2.
inline std::vector<Row> every_row() {
    static const std::optional<int> nullable[] = {std::nullopt, -1, 1, 2};
    std::vector<Row> rows;
    for (int i = 0; i < 4 * 4 * 4 * 4 * 2; ++i) {
        Row r;
        int k = i;
        for (int c = 0; c < 4; ++c, k /= 4) r[size_t(c)] = nullable[k % 4];
        r[4] = 1 + k % 2;
        rows.push_back(r);
    }
    return rows;
}

inline std::vector<Row> test_rows() {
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

inline std::string sqlite_script(const std::vector<Row> &rows) {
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

}  // namespace pred_tree
