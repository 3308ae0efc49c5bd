// What the predicate code generation tests share: a small model of
// predicate and value trees (AND, OR, NOT, IS TRUE/FALSE/UNKNOWN, IS NULL,
// comparisons, BETWEEN, COALESCE, ARGN, IF over five integer columns, c0..c3
// nullable, c4 NOT NULL), its interpreter in SQL's three-valued logic, its
// SQL text for SQLite, a random tree generator, test rows with NULLs and the
// python3 script that asks SQLite which rows a WHERE accepts.
#pragma once

#include <stdint.h>

#include <array>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/machine/dfe_pred_jumps.h"

namespace pred_tree {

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

inline std::optional<int> value_of(const Node &n, const Row &r);
inline int truth_of(const Node &n, const Row &r) {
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
inline std::optional<int> value_of(const Node &n, const Row &r) {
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
