// Normal-form factoring (see normal_form.h). The predicate tree handed in is
// one list's AND of conjuncts, detached from its owner: the simplifier
// clears and rebuilds the scope links of every conjunct afterwards, so the
// conversion edits plain trees and answers the node that takes a candidate's
// place.
//
// Soundness: the conversions use only commutativity, associativity,
// distributivity, absorption and idempotence of AND and OR, which hold for
// three-valued logic too, so a converted condition is TRUE, FALSE or UNKNOWN
// exactly where the given one is. A partial result is the given condition
// ANDed with clauses it implies; a one-term implied clause a may replace its
// occurrences in the given condition by TRUE (c AND a equals c[a := TRUE]
// AND a for a condition built from AND and OR). A two-term implied clause
// says nothing about either term alone, so its terms are never removed from
// the given condition.
#include "engine/semantic/normal_form.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "engine/builtins/builtin_properties.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/equivalence.h"
#include "engine/semantic/join_rewrites.h"
#include "engine/semantic/parse_visitor.h"

namespace {

// The two modes share their values with bits 0x40 and 0x80 of a candidate's flags. A mode names
// the form the clauses are in now, and nf_expand turns it into the other.
constexpr int kConjunctive = 64;   // an AND of OR clauses
constexpr int kDisjunctive = 128;  // an OR of AND clauses
// Upper bound for clauses times distinct terms, checked in measure before a matrix of that size is
// built.
constexpr int kMatrixLimit = 1000;
constexpr int64_t kWorkLimit = 100000;
// This limit holds for one IN list, the next one for the sum over a whole scan: three lists of 15
// values pass the first but reach 45 and fail the second.
constexpr int kInListLimit = 20;
constexpr int kInCountLimit = 40;

// False means stop at once: either an error was pending already or the stack error has just been
// raised. scan_term, scan_tree, find_walk, products and drop_implied ask it as they recurse, so
// they unwind when the stack runs short.
bool guard() {
    if (err_pending()) return false;
    if (sem_stack_short()) {
        err_raise(SEM_ERR_STACK);
        return false;
    }
    return true;
}

// 256 bits with a count of the bits found set already.
struct BitSet {
    // Different keys can share a bit, so hits may count more repeats than there are. That is
    // enough for a first screening, since measure later compares the terms themselves.
    uint8_t bits[32] = {};
    int hits = 0;
    bool test_and_set(uint32_t n) {
        n %= 256;
        const uint8_t mask = uint8_t(1u << (n % 8));
        const bool was = (bits[n / 8] & mask) != 0;
        bits[n / 8] |= mask;
        if (was) ++hits;
        return was;
    }
    void clear() { *this = BitSet(); }
};

// Maps a key to a bit number from 0 to 255 so that neighbouring keys land apart: 1 gives 121 and 2
// gives 243.
uint32_t spread(uint64_t v) { return uint32_t(((v * 2654435769ull) >> 8) % 256); }

struct Scan {
    BitSet columns, tables;
    int inValues = 0;
};

bool is_column_ref(uint32_t t) { return t == E_COLUMN || t == E_VIEW_COLUMN || t == E_QUERY_COLUMN; }

// A column reference bound to a table (or a view's or query's output).
bool is_plain_column(const pa_Node *n) {
    if (n == nullptr || !is_column_ref(n->type)) return false;
    const auto *c = static_cast<const pa_ColumnRef *>(n);
    return c->table != nullptr && (c->ref_flags & PA_REF_UNRESOLVED) == 0;
}

// A constant for the column tests: any leaf other than a plain column.
bool is_constant_leaf(const pa_Node *n) {
    return n != nullptr && pa_node_class(n->type) == PA_CLASS_LEAF && !is_plain_column(n) &&
           n->type != E_COLUMN && n->type != E_ALIAS_REF;
}

// Expects a node of the call class. User functions count as volatile without a lookup; any other
// call with function_id 0 passes as not volatile.
bool volatile_call(const pa_Node *n) {
    if (n->type == E_USER_FUNC) return true;
    const auto *call = static_cast<const pa_Call *>(n);
    return call->function_id != 0 && (blt_property_word(call->function_id) & BLT_PROP_DETERMINISM_MASK) != 0;
}

// The answer is a set of bits ORed together on the way up: 0x01 makes the tree ineligible and ends
// the scan early, 0x02 marks a scanned term, and 0x04 an IN list, which nf_normalize later passes
// to nf_convert as mergeIn.
int scan_term(Scan *sc, pa_Node *n) {
    if (!guard()) return 0x01;
    if (n == nullptr) return 0x02;
    if (is_column_ref(n->type)) {
        auto *c = static_cast<pa_ColumnRef *>(n);
        if (is_plain_column(n)) {
            // The table is counted only when the column is new, so one reference adds at most one
            // hit. For t.a, t.b, t.a the second reference hits the table and the third hits the
            // column.
            if (!sc->columns.test_and_set(spread(uint64_t(uint32_t(c->column_no + c->ref_no)))))
                sc->tables.test_and_set(spread(uint64_t(uint32_t(c->ref_no))));
        } else if (c->name != nullptr) {
            uint32_t h = 0;
            for (const char *p = c->name; *p != '\0'; ++p)
                h = (h << 6) ^ (h & 0xFFFFFC00u) ^ uint32_t(int32_t(static_cast<signed char>(*p)));
            sc->columns.test_and_set(h);
        }
        return 0x02;
    }
    switch (pa_node_class(n->type)) {
    case PA_CLASS_UNARY: return scan_term(sc, static_cast<pa_Unary *>(n)->operand);
    case PA_CLASS_CAST: return scan_term(sc, static_cast<pa_Cast *>(n)->operand);
    case PA_CLASS_ALIAS: return scan_term(sc, static_cast<pa_Alias *>(n)->expr);
    case PA_CLASS_MEMBER: return scan_term(sc, static_cast<pa_Member *>(n)->target);
    case PA_CLASS_BINARY: {
        const int l = scan_term(sc, static_cast<pa_Binary *>(n)->left);
        if (l & 0x01) return l;
        return l | scan_term(sc, static_cast<pa_Binary *>(n)->right);
    }
    case PA_CLASS_TERNARY: {
        auto *t = static_cast<pa_Ternary *>(n);
        int r = 0;
        for (pa_Node *o : {t->first, t->second, t->third}) {
            r |= scan_term(sc, o);
            if (r & 0x01) return r;
        }
        return r;
    }
    case PA_CLASS_CALL: {
        auto *call = static_cast<pa_Call *>(n);
        // Two calls of a function that may answer differently each time are
        // not the same term.
        if (volatile_call(n)) return 0x01;
        int r = 0x02;
        for (pa_List *l = call->args; l != nullptr; l = l->next) {
            r |= scan_term(sc, static_cast<pa_Node *>(l->item));
            if (r & 0x01) return r;
        }
        // A window's expressions stay out of the factoring altogether.
        if (call->window != nullptr) return 0x01;
        return r;
    }
    case PA_CLASS_BLOCK:
    case PA_CLASS_JOIN: return 0x01;  // a subquery
    case PA_CLASS_IN_LIST: {
        auto *in = static_cast<pa_InList *>(n);
        if (n->type != E_IN) return 0x01;
        int count = 0;
        for (pa_List *l = in->values; l != nullptr; l = l->next) ++count;
        sc->inValues += count;
        if (count > kInListLimit || sc->inValues > kInCountLimit) return 0x01;
        const int r = scan_term(sc, in->operand);
        if (r & 0x01) return r;
        // The values take part too: a subquery among them is not eligible.
        for (pa_List *l = in->values; l != nullptr; l = l->next)
            if (pa_node_class(static_cast<pa_Node *>(l->item)->type) == PA_CLASS_BLOCK) return 0x01;
        return r | 0x06;
    }
    default: return 0x02;
    }
}

// A whole AND/OR tree scanned: its connectives are walked, its leaves scanned.
int scan_tree(Scan *sc, pa_Node *n) {
    if (!guard()) return 0x01;
    if (n != nullptr && (n->type == E_AND || n->type == E_OR)) {
        const int l = scan_tree(sc, static_cast<pa_Binary *>(n)->left);
        if (l & 0x01) return l;
        return l | scan_tree(sc, static_cast<pa_Binary *>(n)->right);
    }
    return scan_term(sc, n);
}

// One column seen twice suffices. Otherwise three table hits are needed, which without shared bits
// takes four different columns of one table, or similar repeats spread over several tables.
bool repeats(const Scan &sc) { return sc.columns.hits > 0 || sc.tables.hits >= 3; }

struct Finder {
    CondNormalizer *state;
    Scan scan;
    std::vector<NfCandidate> found;
};

// The walk under an AND root: OR sub-trees that hold an AND are candidates
// of their own.
int find_walk(Finder *f, pa_Node **slot, bool underOr) {
    if (!guard()) return 0x01;
    pa_Node *n = *slot;
    if (n != nullptr && n->type == E_AND) {
        // The AND is reported and not entered, so its leaves are missing from f->scan and no
        // candidate can lie inside another. Slots collected earlier therefore stay valid while
        // other candidates are converted.
        if (underOr) return 0x08;
        auto *b = static_cast<pa_Binary *>(n);
        int r = 0;
        for (pa_Node **side : {&b->left, &b->right}) {
            if (*side != nullptr && (*side)->type == E_OR) {
                const int o = find_walk(f, side, true);
                if ((o & 0x08) != 0 && (o & 0x10) == 0) {
                    Scan own;
                    const int sc = scan_tree(&own, *side);
                    if ((sc & 0x01) == 0 && repeats(own)) f->found.push_back({side, 0x1A | sc | 0x80});
                }
                // An OR that holds an AND passes 0x08 up even when it was not accepted, which
                // keeps nf_find_candidates from offering the whole tree as an AND of ORs.
                r |= o;
            } else {
                r |= find_walk(f, side, false);
            }
        }
        return r;
    }
    if (n != nullptr && n->type == E_OR) {
        auto *b = static_cast<pa_Binary *>(n);
        const int l = find_walk(f, &b->left, true);
        if (l & 0x01) return l;
        return l | find_walk(f, &b->right, true);
    }
    return scan_term(&f->scan, n);
}

// ---- clauses -------------------------------------------------------------

struct Term {
    pa_Node *node;
    // Index into Converter::distinct, valid only after measure has run on these clauses; -1 until
    // then.
    int id = -1;
};
struct Clause {
    std::vector<Term> terms;
    bool optional = false;
};

void flatten(pa_Node *n, uint32_t connective, std::vector<pa_Node *> *out) {
    if (n != nullptr && n->type == connective) {
        flatten(static_cast<pa_Binary *>(n)->left, connective, out);
        flatten(static_cast<pa_Binary *>(n)->right, connective, out);
        return;
    }
    out->push_back(n);
}

std::vector<Clause> collect_clauses(pa_Node *tree, int mode) {
    // In conjunctive mode a AND (b OR c) becomes the clauses [a] and [b, c]; in disjunctive mode
    // (a AND b) OR c becomes [a, b] and [c].
    const uint32_t outer = mode == kConjunctive ? E_AND : E_OR;
    const uint32_t inner = mode == kConjunctive ? E_OR : E_AND;
    std::vector<pa_Node *> roots;
    flatten(tree, outer, &roots);
    std::vector<Clause> clauses;
    for (pa_Node *r : roots) {
        std::vector<pa_Node *> terms;
        flatten(r, inner, &terms);
        Clause c;
        for (pa_Node *t : terms) c.terms.push_back({t, -1});
        clauses.push_back(c);
    }
    return clauses;
}

// Depends on the node type alone, so terms of one type meet in one bucket. Terms of different
// types may be kept apart and get separate numbers, which costs a shared number but leaves the
// condition equivalent.
uint32_t bucket_of(const pa_Node *n) { return uint32_t(uint16_t((uint32_t(uint8_t(n->type)) * 40503u) >> 3)) % 32; }

bool comparison(uint32_t t) { return t == E_EQ || t == E_GT || t == E_GE || t == E_LE || t == E_LT; }

// The column a term restricts (a plain column compared with a constant by
// =, >, >=, <= or <, or BETWEEN two constants), or null.
pa_Node *restricted_column(pa_Node *n) {
    if (n == nullptr) return nullptr;
    if (comparison(n->type)) {
        auto *b = static_cast<pa_Binary *>(n);
        if (is_plain_column(b->left) && is_constant_leaf(b->right)) return b->left;
        if (is_plain_column(b->right) && is_constant_leaf(b->left)) return b->right;
        return nullptr;
    }
    if (n->type == E_BETWEEN) {
        auto *t = static_cast<pa_Ternary *>(n);
        if (is_plain_column(t->first) && is_constant_leaf(t->second) && is_constant_leaf(t->third)) return t->first;
    }
    return nullptr;
}

// The column of a positive IN list of constants, or of column = constant.
pa_Node *equality_column(pa_Node *n) {
    if (n == nullptr) return nullptr;
    if (n->type == E_EQ) return restricted_column(n);
    if (n->type == E_IN) {
        auto *in = static_cast<pa_InList *>(n);
        if (!is_plain_column(in->operand)) return nullptr;
        for (pa_List *l = in->values; l != nullptr; l = l->next)
            if (!is_constant_leaf(static_cast<pa_Node *>(l->item))) return nullptr;
        return in->operand;
    }
    return nullptr;
}

struct Converter {
    CondNormalizer *state;
    int mode = kConjunctive;
    std::vector<pa_Node *> distinct;  // one node per term number
    int inputTerms = 0;
};

bool same_expr(Converter *cv, pa_Node *a, pa_Node *b) { return ExprEquivalentCtx(cv->state->context, a, b, 1) != 0; }

struct Measure {
    bool worthwhile = false;
    bool mergeIn = false;
};

// Numbers the terms (equivalent terms share a number) and judges whether a
// conversion is worth its work.
Measure measure(Converter *cv, std::vector<Clause> *clauses) {
    Measure m;
    cv->distinct.clear();
    std::vector<int> buckets[32];
    int repeatCount = 0, inCandidates = 0, seen = 0;
    cv->inputTerms = 0;
    for (Clause &c : *clauses) {
        for (Term &t : c.terms) {
            ++cv->inputTerms;
            const uint32_t b = bucket_of(t.node);
            t.id = -1;
            for (int id : buckets[b])
                if (same_expr(cv, cv->distinct[size_t(id)], t.node)) {
                    t.id = id;
                    break;
                }
            if (t.id >= 0) {
                ++repeatCount;
                continue;
            }
            pa_Node *col = restricted_column(t.node);
            if (col != nullptr)
                for (int id : buckets[b]) {
                    pa_Node *other = restricted_column(cv->distinct[size_t(id)]);
                    if (other != nullptr && same_expr(cv, other, col)) {
                        ++inCandidates;
                        break;
                    }
                }
            t.id = int(cv->distinct.size());
            cv->distinct.push_back(t.node);
            buckets[b].push_back(t.id);
        }
        ++seen;
        // The product counts the clauses seen so far: 20 clauses with 50 distinct terms are
        // allowed, while a 51st term gives 1020 and an empty Measure, which says not worthwhile.
        if (int64_t(seen) * int64_t(cv->distinct.size()) > kMatrixLimit) return Measure();
        if (err_pending()) return Measure();
    }
    const int n = int(cv->distinct.size());
    // With fewer than 9 distinct terms a disjunctive input is taken without any repeat and a
    // conjunctive one needs a single repeat or shared column; from 9 terms on, both need two.
    if (n < 9) m.worthwhile = cv->mode == kDisjunctive || repeatCount + inCandidates > 0;
    else m.worthwhile = repeatCount + inCandidates > 1;
    m.mergeIn = inCandidates > 0;
    return m;
}

pa_Node *copy_term(Converter *cv, pa_Node *n) { return jr_copy_bound(cv->state->context, n); }

pa_Node *new_in(Converter *cv, pa_Node *column, int line) {
    auto *in = static_cast<pa_InList *>(pa_node_new(cv->state->context->heap, E_IN, line));
    in->operand = copy_term(cv, column);
    in->values = nullptr;
    return in;
}

void append_values(Converter *cv, pa_InList *to, pa_Node *from) {
    // Starts at the end of the existing list, so values keep the order of the terms. Duplicates
    // are not removed: a = 1 followed by a IN (1, 2) gives 1, 1, 2.
    pa_List **tail = &to->values;
    while (*tail != nullptr) tail = &(*tail)->next;
    auto add = [&](pa_Node *v) {
        *tail = pa_list_cell(cv->state->context->heap, copy_term(cv, v), v->line);
        tail = &(*tail)->next;
    };
    if (from->type == E_IN) {
        for (pa_List *l = static_cast<pa_InList *>(from)->values; l != nullptr; l = l->next)
            add(static_cast<pa_Node *>(l->item));
    } else {
        auto *b = static_cast<pa_Binary *>(from);
        add(is_plain_column(b->left) && is_constant_leaf(b->right) ? b->right : b->left);
    }
}

// Within each OR clause, equalities and IN lists on one column become one
// IN list. Answers whether anything merged.
bool merge_in_lists(Converter *cv, std::vector<Clause> *clauses) {
    // Valid for OR clauses only, since the terms of one clause must be alternatives: a = 1 OR b =
    // 2 OR a IN (3, 4) becomes a IN (1, 3, 4) OR b = 2. A merged term keeps its old id, so measure
    // has to run again before nf_expand.
    bool merged = false;
    for (Clause &c : *clauses) {
        for (size_t i = 0; i < c.terms.size() && !err_pending(); ++i) {
            pa_Node *col = equality_column(c.terms[i].node);
            if (col == nullptr) continue;
            pa_InList *in = nullptr;
            for (size_t j = i + 1; j < c.terms.size();) {
                pa_Node *other = equality_column(c.terms[j].node);
                if (other == nullptr || !same_expr(cv, col, other)) {
                    ++j;
                    continue;
                }
                // Built at the first partner found, so a lone equality keeps its own node. Operand
                // and values are copies, which leaves the given tree intact.
                if (in == nullptr) {
                    in = static_cast<pa_InList *>(new_in(cv, col, c.terms[i].node->line));
                    append_values(cv, in, c.terms[i].node);
                }
                append_values(cv, in, c.terms[j].node);
                c.terms.erase(c.terms.begin() + long(j));
            }
            if (in != nullptr) {
                c.terms[i].node = in;
                merged = true;
            }
        }
    }
    return merged;
}

// ---- expansion -------------------------------------------------------------

bool strip_wrappers_simple(pa_Node *n) {
    while (n != nullptr && (n->type == E_NOT || n->type == E_IS_NULL || n->type == E_IS_TRUE ||
                            n->type == E_IS_FALSE || n->type == E_IS_UNKNOWN))
        n = static_cast<pa_Unary *>(n)->operand;
    if (n == nullptr) return false;
    if (n->type == E_IN || n->type == E_LIKE || n->type == E_FUNC || n->type == E_USER_FUNC) return true;
    if (n->type == E_BETWEEN) return restricted_column(n) != nullptr;
    if (comparison(n->type) || n->type == E_NE) {
        auto *b = static_cast<pa_Binary *>(n);
        return (is_plain_column(b->left) || is_constant_leaf(b->left)) &&
               (is_plain_column(b->right) || is_constant_leaf(b->right));
    }
    return false;
}

bool clause_one_column(Converter *cv, const std::vector<pa_Node *> &terms, bool equalitiesOnly) {
    pa_Node *col = nullptr;
    for (pa_Node *t : terms) {
        pa_Node *c = equalitiesOnly ? equality_column(t) : (equality_column(t) ? equality_column(t) : restricted_column(t));
        if (c == nullptr) return false;
        if (col == nullptr) col = c;
        else if (!same_expr(cv, col, c)) return false;
    }
    return col != nullptr;
}

bool simple_clause(Converter *cv, const std::vector<pa_Node *> &terms) {
    // Decides which implied clauses emit keeps without weighing their cost: a single simple term,
    // or several terms that restrict the same column.
    if (terms.size() == 1 && strip_wrappers_simple(terms[0])) return true;
    return clause_one_column(cv, terms, true) || clause_one_column(cv, terms, false);
}

// Shared state of the recursion in products. flags holds 0x02 for a stop by guard, 0x08 for
// implied clauses left out and 0x10 for a spent budget.
struct Expansion {
    Converter *cv;
    // matrix[row][column]: the term's occurrence in that clause, or null.
    std::vector<std::vector<pa_Node *>> matrix;
    std::vector<int> rowTerm;  // term number of each row
    int64_t budget = 0;
    int flags = 0;
    int64_t produced = 0, kept = 0;
    std::vector<Clause> out;
};

void emit(Expansion *e, const std::vector<int> &rows) {
    Clause c;
    std::vector<pa_Node *> nodes;
    for (int r : rows) {
        pa_Node *occ = nullptr;
        for (pa_Node *p : e->matrix[size_t(r)])
            if (p != nullptr) {
                occ = p;
                break;
            }
        c.terms.push_back({occ, e->rowTerm[size_t(r)]});
        nodes.push_back(occ);
    }
    // Turning an OR of ANDs into an AND of ORs makes clauses that the input implies, so one may be
    // left out as long as 0x08 records it. For (a=1 AND b=1) OR (a=2 AND b=2) OR (a=3 AND b=3) the
    // input has 6 terms, the 8 products have 24, and the two clauses on a alone and b alone keep
    // 6; 6 + 6 < 24, so the other six go.
    if (e->cv->mode == kDisjunctive) {
        e->produced += int64_t(rows.size());
        if (simple_clause(e->cv, nodes)) {
            e->kept += int64_t(rows.size());
        } else if (e->cv->inputTerms + e->kept < e->produced) {
            e->flags |= 0x08;
            return;
        } else {
            c.optional = true;
        }
    }
    e->out.push_back(c);
}

void products(Expansion *e, std::vector<int> *partial, size_t column) {
    if (!guard()) {
        e->flags |= 0x02;
        return;
    }
    const size_t columns = e->matrix.empty() ? 0 : e->matrix[0].size();
    if (column >= columns) {
        emit(e, *partial);
        return;
    }
    // A clause that already holds one of the chosen terms needs no further pick; this is where a
    // shared term saves products.
    for (int r : *partial)
        if (e->matrix[size_t(r)][column] != nullptr) {
            products(e, partial, column + 1);
            return;
        }
    for (size_t r = 0; r < e->matrix.size(); ++r) {
        if (e->matrix[r][column] == nullptr) continue;
        if (e->budget <= 0) {
            e->flags |= 0x10;
            return;
        }
        e->budget -= int64_t(partial->size()) + 1;
        partial->push_back(int(r));
        products(e, partial, column + 1);
        partial->pop_back();
        if ((e->flags & 0x12) != 0) return;
    }
}

// True when each term of clause j is also in clause i, which makes i redundant: a OR (a AND b) is
// a. An empty column j is a subset of any other.
bool column_subset(const Expansion &e, size_t j, size_t i) {
    for (const auto &row : e.matrix)
        if (row[j] != nullptr && row[i] == nullptr) return false;
    return true;
}

void remove_column(Expansion *e, size_t i) {
    // The last column takes the place of i, so clause order is lost and the caller has to look at
    // index i again.
    for (auto &row : e->matrix) {
        row[i] = row.back();
        row.pop_back();
    }
}

bool contains_all(const Clause &big, const Clause &small) {
    for (const Term &s : small.terms) {
        bool found = false;
        for (const Term &b : big.terms)
            if (b.id == s.id) {
                found = true;
                break;
            }
        if (!found) return false;
    }
    return true;
}

// Expands the clauses into the other form; false when it failed (the
// result is then not to be used).
bool nf_expand(Converter *cv, const std::vector<Clause> &in, std::vector<Clause> *out, int *flags) {
    Expansion e;
    e.cv = cv;
    const size_t n = cv->distinct.size(), m = in.size();
    e.matrix.assign(n, std::vector<pa_Node *>(m, nullptr));
    for (size_t r = 0; r < n; ++r) e.rowTerm.push_back(int(r));
    for (size_t c = 0; c < m; ++c)
        for (const Term &t : in[c].terms) e.matrix[size_t(t.id)][c] = t.node;
    const int64_t size = int64_t(n) * int64_t(m);
    // 3 terms and 2 clauses give size 6 and a budget of 360; from size 100 on the cap of 100000
    // applies.
    e.budget = std::min<int64_t>(10 * size * size, kWorkLimit);
    // Each round emits the products that contain the pivot term, then removes its row, so later
    // rounds cover the products without it. (a AND b) OR (a AND c) gives [a] in the first round
    // and [b, c] in the second, that is a AND (b OR c).
    for (;;) {
        // Subsumed columns: a clause whose terms include all of another's.
        for (size_t i = 0; !e.matrix.empty() && i < e.matrix[0].size();) {
            bool removed = false;
            for (size_t j = 0; j < e.matrix[0].size(); ++j)
                if (j != i && column_subset(e, j, i)) {
                    remove_column(&e, i);
                    removed = true;
                    break;
                }
            if (!removed) ++i;
        }
        if (e.matrix.empty() || e.matrix[0].empty()) break;
        bool any = false;
        for (const auto &row : e.matrix)
            for (pa_Node *p : row) any = any || p != nullptr;
        // A clause whose terms have all been removed has become an empty column. It subsumed the
        // other columns above, and no product can cover it, so the work is done.
        if (!any) break;
        // The pivot: the term with the most entries, one in column 0 first.
        size_t best = 0;
        int bestCount = -1;
        for (size_t r = 0; r < e.matrix.size(); ++r) {
            int count = 0;
            for (pa_Node *p : e.matrix[r]) count += p != nullptr;
            const bool better = count > bestCount ||
                                (count == bestCount && e.matrix[r][0] != nullptr && e.matrix[best][0] == nullptr);
            if (better) {
                best = r;
                bestCount = count;
            }
        }
        std::swap(e.matrix[0], e.matrix[best]);
        std::swap(e.rowTerm[0], e.rowTerm[best]);
        // products starts at column 1 with row 0 chosen, so the pivot must cover column 0. If it
        // does not, a clause that holds it is swapped there in all rows.
        if (e.matrix[0][0] == nullptr)
            for (size_t c = 1; c < e.matrix[0].size(); ++c)
                if (e.matrix[0][c] != nullptr) {
                    for (auto &row : e.matrix) std::swap(row[0], row[c]);
                    break;
                }
        std::vector<int> partial{0};
        products(&e, &partial, 1);
        if (e.flags & 0x02) {
            *flags |= e.flags;
            return false;
        }
        e.matrix.erase(e.matrix.begin());
        e.rowTerm.erase(e.rowTerm.begin());
        if (e.flags & 0x10) {
            // Missing clauses of an OR would change the condition, so a conjunctive input fails
            // here. A disjunctive input yields an AND of implied clauses, and those emitted so far
            // still hold; 0x08 marks the result as partial.
            if (cv->mode == kConjunctive) {
                *flags |= e.flags;
                return false;
            }
            e.flags |= 0x18;
            break;
        }
    }
    // emit judged the optional clauses by the totals at that moment; here the final totals decide.
    // If the products hold more terms than the input and the kept clauses together, all optional
    // ones go.
    if (cv->mode == kDisjunctive && cv->inputTerms + e.kept < e.produced) {
        std::vector<Clause> keep;
        for (Clause &c : e.out)
            if (!c.optional) keep.push_back(c);
            else e.flags |= 0x08;
        e.out.swap(keep);
    }
    // Absorption: a clause holding every term of a smaller (or an equal
    // earlier) clause goes.
    std::vector<Clause> result;
    for (size_t i = 0; i < e.out.size(); ++i) {
        bool absorbed = false;
        for (size_t j = 0; j < e.out.size() && !absorbed; ++j) {
            if (i == j) continue;
            const size_t a = e.out[i].terms.size(), b = e.out[j].terms.size();
            // A smaller clause absorbs a larger one, and of equal ones the earliest stays. An
            // absorber may itself be absorbed, but then by a clause that both contain, so one
            // representative remains.
            if ((b < a || (b == a && j < i)) && contains_all(e.out[i], e.out[j])) absorbed = true;
        }
        if (!absorbed) result.push_back(e.out[i]);
    }
    *out = result;
    *flags |= e.flags;
    // The mode now describes the clauses in *out, so when nf_convert measures the result of its
    // first expansion the rule for disjunctive input applies.
    cv->mode = cv->mode == kConjunctive ? kDisjunctive : kConjunctive;
    return true;
}

// ---- rebuilding ---------------------------------------------------------

struct Builder {
    Converter *cv;
    std::vector<pa_Node *> used;  // given nodes already placed in the result
    bool copyAll = false;
};

pa_Node *place(Builder *b, pa_Node *n) {
    // A node can hang in one place of the tree. Emitted clauses share the node of a repeated term,
    // so the first use takes the node itself and the later ones take copies.
    if (!b->copyAll && std::find(b->used.begin(), b->used.end(), n) == b->used.end()) {
        b->used.push_back(n);
        return n;
    }
    return copy_term(b->cv, n);
}

pa_Node *join(Builder *b, uint32_t type, pa_Node *left, pa_Node *right) {
    if (left == nullptr) return right;
    if (right == nullptr) return left;
    auto *n = static_cast<pa_Binary *>(pa_node_new(b->cv->state->context->heap, type, left->line));
    n->left = left;
    n->right = right;
    return n;
}

// The clauses as a tree: terms joined by OR (conjunctive) or AND, clauses by
// the other connective, left-deep in order.
pa_Node *build(Builder *b, const std::vector<Clause> &clauses, int mode) {
    const uint32_t inner = mode == kConjunctive ? E_OR : E_AND;
    const uint32_t outer = mode == kConjunctive ? E_AND : E_OR;
    pa_Node *tree = nullptr;
    // Conjunctive clauses [a, b] and [c] become (a OR b) AND c. No clauses at all give null.
    for (const Clause &c : clauses) {
        pa_Node *clause = nullptr;
        for (const Term &t : c.terms) {
            pa_Node *p = place(b, t.node);
            if (p == nullptr) return nullptr;
            clause = join(b, inner, clause, p);
        }
        tree = join(b, outer, tree, clause);
    }
    return tree;
}

// The given condition with every occurrence equivalent to `term` taken as
// TRUE: null when the whole condition became TRUE.
pa_Node *drop_implied(Converter *cv, pa_Node *n, pa_Node *term) {
    if (n == nullptr || !guard()) return n;
    if (n->type == E_AND || n->type == E_OR) {
        auto *b = static_cast<pa_Binary *>(n);
        pa_Node *l = drop_implied(cv, b->left, term);
        pa_Node *r = drop_implied(cv, b->right, term);
        // TRUE on one side makes an OR TRUE, while an AND shrinks to its other side: with a
        // implied, (a AND b) OR (a AND c) becomes b OR c.
        if (n->type == E_OR && (l == nullptr || r == nullptr)) return nullptr;
        if (l == nullptr) return r;
        if (r == nullptr) return l;
        b->left = l;
        b->right = r;
        return n;
    }
    return same_expr(cv, n, term) ? nullptr : n;
}

pa_Node *nf_rebuild(Converter *cv, pa_Node *given, const std::vector<Clause> &clauses, int mode, bool partial) {
    Builder b;
    b.cv = cv;
    if (!partial) return build(&b, clauses, mode);
    // The given condition stays in the result beside the new clauses, so none of its nodes may be
    // linked twice and the clauses take copies.
    b.copyAll = true;
    pa_Node *rest = given;
    for (const Clause &c : clauses)
        if (c.terms.size() == 1 && rest != nullptr) rest = drop_implied(cv, rest, c.terms[0].node);
    pa_Node *added = build(&b, clauses, mode);
    if (added == nullptr) return nullptr;
    // rest is null when the one-term clauses made the whole condition TRUE; the added clauses then
    // stand alone.
    return join(&b, E_AND, added, rest);
}

}  // namespace

std::vector<NfCandidate> nf_find_candidates(CondNormalizer *state, pa_Node **tree) {
    Finder f;
    f.state = state;
    pa_Node *root = *tree;
    if (root == nullptr || (root->type != E_AND && root->type != E_OR)) return {};
    int flags;
    if (root->type == E_OR) {
        flags = scan_tree(&f.scan, root);
    } else {
        flags = find_walk(&f, tree, false);
    }
    if (err_pending()) return {};
    if (!f.found.empty()) return f.found;
    // 0x09 refuses a tree with an ineligible term or with an AND below an OR, which is no plain
    // AND of OR clauses.
    if ((flags & 0x09) != 0 || !repeats(f.scan)) return {};
    return {{tree, flags | (root->type == E_AND ? 0x40 : 0x80)}};
}

// Answers 1 when *slot was replaced and 0 when the condition stays. Disjunctive input is expanded
// once into an AND of ORs. Conjunctive input first has equalities merged into IN lists where
// possible, is then expanded to an OR of ANDs and back again, and falls back to the merged clauses
// when the expansion is not worthwhile or runs out of budget.
int nf_convert(CondNormalizer *state, pa_Node **slot, int mode, bool mergeIn, bool *partial) {
    Converter cv;
    cv.state = state;
    cv.mode = mode;
    *partial = false;
    pa_Node *given = *slot;
    std::vector<Clause> clauses = collect_clauses(given, mode);
    Measure m = measure(&cv, &clauses);
    if (err_pending()) return 0;
    bool merged = false;
    std::vector<Clause> mergedClauses;
    if (mode == kConjunctive) {
        if (mergeIn || m.mergeIn) {
            merged = merge_in_lists(&cv, &clauses);
            if (err_pending()) return 0;
            if (merged) {
                mergedClauses = clauses;
                m = measure(&cv, &clauses);
            }
        }
        auto rebuild_merged = [&]() {
            if (!merged) return 0;
            pa_Node *t = nf_rebuild(&cv, given, mergedClauses, kConjunctive, false);
            if (t == nullptr || err_pending()) return 0;
            *slot = t;
            return 1;
        };
        if (!m.worthwhile) return rebuild_merged();
        int flags = 0;
        std::vector<Clause> dnf;
        if (!nf_expand(&cv, clauses, &dnf, &flags)) return err_pending() ? 0 : rebuild_merged();
        clauses = dnf;
        // The new clauses need numbers of their own, and inputTerms now counts the OR of ANDs,
        // which is the size emit compares against.
        m = measure(&cv, &clauses);
        if (!m.worthwhile) return rebuild_merged();
    } else if (!m.worthwhile) {
        return 0;
    }
    int flags = 0;
    std::vector<Clause> cnf;
    if (!nf_expand(&cv, clauses, &cnf, &flags) || err_pending()) {
        if (err_pending()) return 0;
        if (!merged) return 0;
        pa_Node *t = nf_rebuild(&cv, given, mergedClauses, kConjunctive, false);
        if (t == nullptr) return 0;
        *slot = t;
        return 1;
    }
    // Clauses of equalities on one column that the expansion kept become IN
    // lists.
    bool oneColumn = false;
    for (const Clause &c : cnf) {
        std::vector<pa_Node *> nodes;
        for (const Term &t : c.terms) nodes.push_back(t.node);
        // One clause of this kind is enough to run the merge over the whole list; a one-term
        // clause does not trigger it, as it has nothing to merge.
        if (nodes.size() > 1 && clause_one_column(&cv, nodes, true)) oneColumn = true;
    }
    if (oneColumn) merge_in_lists(&cv, &cnf);
    *partial = (flags & 0x08) != 0;
    pa_Node *t = nf_rebuild(&cv, given, cnf, kConjunctive, *partial);
    if (t == nullptr || err_pending()) return 0;
    *slot = t;
    return 1;
}

pa_Node *nf_normalize(CondNormalizer *state, pa_Node *tree, bool *duplicates) {
    *duplicates = false;
    // A candidate for the whole tree points at this local pointer, so its replacement reaches the
    // caller through the return value.
    pa_Node *root = tree;
    std::vector<NfCandidate> candidates = nf_find_candidates(state, &root);
    for (const NfCandidate &c : candidates) {
        if (err_pending()) return tree;
        const int mode = (c.flags & 0x80) != 0 ? kDisjunctive : kConjunctive;
        bool partial = false;
        const int done = nf_convert(state, c.slot, mode, (c.flags & 0x04) != 0, &partial);
        // The new clauses of a sub-tree were compared with each other but not with the conjuncts
        // around it, so the AND may now hold equivalent conjuncts. A conversion of the root has
        // seen them all.
        if (done && c.slot != &root && mode == kDisjunctive) *duplicates = true;
    }
    if (err_pending()) return tree;
    return root;
}

bool nf_holds_volatile_call(pa_Node *tree) {
    bool found = false;
    jr_walk(tree, [&](pa_Node *n) {
        if (pa_node_class(n->type) == PA_CLASS_CALL && volatile_call(n)) found = true;
        return !found;
    });
    return found;
}
