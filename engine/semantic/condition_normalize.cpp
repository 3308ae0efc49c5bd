// Search-condition simplification: each conjunct of every predicate list of
// a statement has its selectivity estimates pushed to the leaves, its
// comparisons with NULL rewritten when the connection's NULL comparisons are
// not the standard ones, its one-value IN lists turned into equalities, NOT
// pushed inward and its constants folded. A conjunct folded to TRUE goes; a
// conjunct folded to FALSE turns the list into the single conjunct 1 = 0, so
// no folded TRUE or FALSE node is left in the tree for the expression
// builder. The list is then split again at its AND nodes and its scope
// links are rebuilt under the list's owner.
//
// The conjuncts are edited as plain trees (each routine answers the node that
// takes its input's place); the scope links inside a conjunct are dropped
// and rebuilt once the conjunct is final, so no stale link to a removed
// parenthesis or folded node survives.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>
#include <vector>

#include "engine/parser/constants.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/equivalence.h"
#include "engine/semantic/normal_form.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/rewrite_passes.h"
#include "engine/semantic/scope_links.h"
#include "engine/store/heap.h"
#include "engine/values/decimal.h"

namespace {

// Where a predicate sits: under an odd number of NOTs, under an IS TRUE, IS
// FALSE or IS UNKNOWN. UNKNOWN counts as FALSE only with neither.
struct Place {
    // Flips at every NOT, so two nested NOTs cancel out; the truth-test flag, once set, stays set
    // for everything below.
    bool negated = false;
    bool underTruthTest = false;
    // A WHERE clause drops a row for UNKNOWN just as for FALSE, so there one may replace the
    // other. Under NOT they differ: NOT FALSE is TRUE and lets the row in, while NOT UNKNOWN is
    // still UNKNOWN. Rewrites that swap the two ask this first.
    bool unknownIsFalse() const { return !negated && !underTruthTest; }
    // The place of the operand of NOT or of an IS truth test of type t.
    Place inside(uint32_t t) const {
        Place p = *this;
        if (t == E_NOT) p.negated = !p.negated;
        else p.underTruthTest = true;
        return p;
    }
};

// Every recursive pass starts here. On a pending error or a short stack the pass hands its node
// back unchanged, so the recursion unwinds quickly and the list routines find the error at the
// end.
bool stack_guard() {
    if (err_pending()) return false;
    if (sem_stack_short()) {
        err_raise(SEM_ERR_STACK);
        return false;
    }
    return true;
}

bool is_comparison(uint32_t t) {
    return t == E_EQ || t == E_NE || t == E_GT || t == E_GE || t == E_LE || t == E_LT;
}
// Means the folded truth nodes only, not literals such as 1 or 'a'.
bool is_constant(const pa_Node *n) { return n != nullptr && (n->type == E_TRUE || n->type == E_FALSE); }

// Valid in three-valued logic as well: NOT (a < b) and a >= b are both UNKNOWN exactly when an
// operand is NULL. Any other type comes back unchanged.
uint32_t complement(uint32_t t) {
    switch (t) {
    case E_EQ: return E_NE;
    case E_NE: return E_EQ;
    case E_GT: return E_LE;
    case E_LE: return E_GT;
    case E_GE: return E_LT;
    case E_LT: return E_GE;
    default: return t;
    }
}

pa_Node *new_node(CondNormalizer *s, uint32_t type, int line) { return pa_node_new(s->context->heap, type, line); }
// Takes the line number from the operand, so messages about a node made here still point into the
// statement text.
pa_Node *unary(CondNormalizer *s, uint32_t type, pa_Node *operand) {
    auto *n = static_cast<pa_Unary *>(new_node(s, type, operand != nullptr ? operand->line : 0));
    n->operand = operand;
    return n;
}
pa_Node *binary(CondNormalizer *s, uint32_t type, pa_Node *left, pa_Node *right) {
    auto *n = static_cast<pa_Binary *>(new_node(s, type, left != nullptr ? left->line : 0));
    n->left = left;
    n->right = right;
    return n;
}
pa_Node *integer(CondNormalizer *s, int32_t value, int line) {
    auto *n = static_cast<pa_IntegerLeaf *>(new_node(s, E_INTEGER, line));
    n->value = value;
    return n;
}
pa_Node *truth(CondNormalizer *s, bool value, int line) { return new_node(s, value ? E_TRUE : E_FALSE, line); }

// Only looks past the parentheses; they stay in the tree unless the caller stores the answer.
pa_Node *skip_parens(pa_Node *n) {
    while (n != nullptr && n->type == E_PAREN) n = static_cast<pa_Unary *>(n)->operand;
    return n;
}

// A copy of a small operand (columns, literals, variables and operators
// over them), for the IS NULL tests the NULL mode adds.
pa_Node *copy_simple(CondNormalizer *s, pa_Node *n) {
    if (n == nullptr) return nullptr;
    const size_t size = pa_node_layout_size(n->type);
    // A type without a fixed layout size cannot be copied by size, so the node itself is used in
    // both places.
    if (size == 0) return n;  // text leaves are shared constants
    pa_Node *c = new_node(s, n->type, n->line);
    // Copies what follows the common header. The header was set up by new_node, and the three
    // assignments after this take over only what describes the value.
    memcpy(reinterpret_cast<char *>(c) + sizeof(pa_Node), reinterpret_cast<char *>(n) + sizeof(pa_Node),
           size - sizeof(pa_Node));
    c->domain_word = n->domain_word;
    c->size = n->size;
    // The copy gets a parent of its own, so it must not start out with the scope links of the
    // original.
    c->scope = nullptr;
    switch (pa_node_class(n->type)) {
    // The block copy above took over only the child pointers. Each child is copied too; otherwise
    // original and copy would share a subtree that can have one parent only.
    case PA_CLASS_UNARY: static_cast<pa_Unary *>(c)->operand = copy_simple(s, static_cast<pa_Unary *>(n)->operand); break;
    case PA_CLASS_BINARY:
        static_cast<pa_Binary *>(c)->left = copy_simple(s, static_cast<pa_Binary *>(n)->left);
        static_cast<pa_Binary *>(c)->right = copy_simple(s, static_cast<pa_Binary *>(n)->right);
        break;
    default: break;
    }
    if (n->type == E_COLUMN) {
        // The copy is one more reference of its table: chained after the
        // original, so binding walks see it.
        auto *o = static_cast<pa_ColumnRef *>(n);
        auto *k = static_cast<pa_ColumnRef *>(c);
        k->next_in_table = o->next_in_table;
        o->next_in_table = k;
    }
    return c;
}

// ---- 1: parentheses and estimates ----------------------------------------

pa_Node *push_not(CondNormalizer *s, pa_Node *n);

// The percentage of an estimate as a number, when it is a literal.
bool percentage_of(pa_Node *n, double *out) {
    // Answers false for anything but an integer or numeric literal, such as a host variable, whose
    // value is not known yet; the estimate is then left where it is.
    n = skip_parens(n);
    if (n == nullptr) return false;
    if (n->type == E_INTEGER) {
        *out = static_cast<pa_IntegerLeaf *>(n)->value;
        return true;
    }
    if (n->type == E_NUMERIC) {
        char text[80];
        if (dec_to_text(static_cast<pa_NumericLeaf *>(n)->value, text, int(sizeof text) - 1) == 0) return false;
        *out = strtod(text, nullptr);
        return true;
    }
    return false;
}

// A percentage literal of ten significant digits.
pa_Node *percentage_literal(CondNormalizer *s, double p, int line) {
    char text[64];
    // Rounding to ten digits first decides whether the value is whole. An estimate of 50 over an
    // AND gives 70.71067812 for each side, while 25 gives 50 and becomes a plain integer. The size
    // limit keeps the conversion to 32 bits within range.
    snprintf(text, sizeof text, "%.10g", p);
    double rounded = strtod(text, nullptr);
    if (rounded == floor(rounded) && fabs(rounded) < 2147483647.0) return integer(s, int32_t(rounded), line);
    uint8_t packed[dec_buffer_size(32)];
    // A text the decimal routine does not accept falls back to the whole part of the number, so
    // the caller always gets a literal.
    if (!dec_from_text(text, 0, packed, 32, nullptr)) return integer(s, int32_t(rounded), line);
    const size_t value_bytes = size_t(packed[0]) + 3;
    const size_t size = sizeof(pa_NumericLeaf) + value_bytes;
    auto *n = static_cast<pa_NumericLeaf *>(heap_alloc(s->context->heap, PA_TAG_FIXED_LEAF, size));
    // The allocation is one byte longer than the value copied below; clearing it first leaves that
    // byte zero.
    memset(n, 0, size);
    n->type = E_NUMERIC;
    n->line = int16_t(line);
    int scale = 0;
    int precision = dec_digit_count(packed, &scale);
    if (scale < 0) scale = 0;
    // A value below one can have fewer digits than decimal places: 0.05 has one digit and scale 2,
    // so the precision is raised to 2. Zero still gets precision 1.
    if (precision < scale) precision = scale;
    if (precision == 0) precision = 1;
    // Precision goes into the low byte and scale into the high byte: 70.71067812, with precision
    // 10 and scale 8, is stored as 0x080A.
    n->precision_scale = uint16_t((precision & 0xFF) | ((scale & 0xFF) << 8));
    memcpy(n->value, packed, value_bytes - 1);
    return n;
}

pa_Node *estimate(CondNormalizer *s, pa_Node *condition, double p, int line) {
    return binary(s, E_ESTIMATE, condition, percentage_literal(s, p, line));
}

// Removes parentheses between the logical operators and moves each literal estimate down to the
// conditions below it. The parent must store the answer, because a parenthesis or an estimate node
// may be replaced by what it enclosed.
pa_Node *strip(CondNormalizer *s, pa_Node *n, bool *sawNot) {
    if (n == nullptr || !stack_guard()) return n;
    switch (n->type) {
    case E_PAREN: return strip(s, static_cast<pa_Unary *>(n)->operand, sawNot);
    case E_AND:
    case E_OR: {
        auto *b = static_cast<pa_Binary *>(n);
        b->left = strip(s, b->left, sawNot);
        b->right = strip(s, b->right, sawNot);
        return n;
    }
    // Reports that a NOT occurs, so that cond_normalize_list runs the NOT pass only on conjuncts
    // that need it.
    case E_NOT: *sawNot = true; [[fallthrough]];
    case E_IS_FALSE:
    case E_IS_TRUE:
    case E_IS_UNKNOWN: {
        auto *u = static_cast<pa_Unary *>(n);
        u->operand = strip(s, u->operand, sawNot);
        return n;
    }
    case E_ESTIMATE: {
        auto *e = static_cast<pa_Binary *>(n);
        pa_Node *cond = skip_parens(e->left);
        double p = 0;
        // Without a literal percentage there is nothing to share out, so the estimate stays around
        // the whole condition and only the inside is cleaned.
        if (cond == nullptr || !percentage_of(e->right, &p)) {
            e->left = strip(s, cond, sawNot);
            return n;
        }
        if (cond->type == E_AND || cond->type == E_OR) {
            auto *b = static_cast<pa_Binary *>(cond);
            // The shares are chosen so that the parts combine to the original figure. Under AND,
            // 25 becomes 50 for each side, as 0.5 * 0.5 = 0.25. Under OR, 30 becomes 15 for each
            // side, as 15 + 15 = 30.
            const double q = cond->type == E_AND ? 100.0 * sqrt(p / 100.0) : p / 2.0;
            // Each side is wrapped in a new estimate and stripped again, which carries the share
            // on through nested ANDs and ORs.
            b->left = strip(s, estimate(s, b->left, q, n->line), sawNot);
            b->right = strip(s, estimate(s, b->right, q, n->line), sawNot);
            return cond;
        }
        if (cond->type == E_NOT) {
            *sawNot = true;
            pa_Node *pushed = push_not(s, cond);
            // The NOT could not be absorbed, as with NOT over LIKE, so the estimate goes inside it
            // with the opposite share: 30 for the negation means 70 for the condition itself.
            if (pushed != nullptr && pushed->type == E_NOT) {
                auto *u = static_cast<pa_Unary *>(pushed);
                u->operand = strip(s, estimate(s, u->operand, 100.0 - p, n->line), sawNot);
                return pushed;
            }
            // The NOT was absorbed and the condition has a new form, so it is stripped again under
            // the same estimate. With 30 on NOT (a = 1 AND b = 2) the condition becomes a <> 1 OR
            // b <> 2, and each side gets 15.
            e->left = pushed;
            return strip(s, n, sawNot);
        }
        e->left = strip(s, cond, sawNot);
        return n;
    }
    default: return n;
    }
}

// ---- 2: comparisons with NULL when NULL comparisons are not standard -------

bool is_simple(pa_Node *n) {
    // Accepts only what copy_simple can duplicate: columns, literals, host variables and operators
    // over them. Calls and subqueries are refused, so no rewrite makes one of them run twice.
    if (n == nullptr) return false;
    switch (n->type) {
    case E_INTEGER:
    case E_NUMERIC:
    case E_STRING:
    case E_FLOAT:
    case E_HEX_INTEGER:
    case E_BINARY:
    case E_NULL:
    case E_COLUMN:
    case E_VIEW_COLUMN:
    case E_HOSTVAR: return true;
    case E_PAREN:
    case E_NEG:
    case E_BITNOT: return is_simple(static_cast<pa_Unary *>(n)->operand);
    case E_ADD:
    case E_SUB:
    case E_MUL:
    case E_DIV:
    case E_MOD:
    case E_CONCAT:
    case E_BITAND:
    case E_BITOR:
    case E_BITXOR:
        return is_simple(static_cast<pa_Binary *>(n)->left) && is_simple(static_cast<pa_Binary *>(n)->right);
    default: return false;
    }
}

// The query block whose FROM clause the list's predicates are evaluated in.
pa_Node *owning_query(pa_Node *owner) {
    // The owner of a list may be a join, a grouping or a FROM item; outer references are judged
    // against the tables of the query block around it.
    if (owner == nullptr) return nullptr;
    if (owner->type == E_SELECT || owner->type == E_INSERT || owner->type == E_UPDATE || owner->type == E_DELETE)
        return owner;
    return EnclosingQueryBlock(owner);
}

// A column bound to a table of an enclosing block (an outer reference).
bool is_outer_column(pa_Node *n, pa_Node *query) {
    n = skip_parens(n);
    if (n == nullptr || n->type != E_COLUMN || query == nullptr) return false;
    auto *c = static_cast<pa_ColumnRef *>(n);
    if ((c->ref_flags & PA_REF_UNRESOLVED) != 0 || c->table == nullptr) return false;
    // A bound column whose table is missing from the block's own table list must come from a block
    // further out.
    return !ListContains(static_cast<pa_QueryHead *>(query)->table_refs, c->table);
}

// Rewrites = and <> so that NULL can match NULL, in two cases: against the NULL literal, and
// against a host variable or an outer column. Place records the NOTs and truth tests above, and so
// has to be followed while they are still where they were written.
pa_Node *null_mode(CondNormalizer *s, pa_Node *n, pa_Node *query, Place place) {
    if (n == nullptr || !stack_guard()) return n;
    switch (n->type) {
    case E_AND:
    case E_OR: {
        auto *b = static_cast<pa_Binary *>(n);
        b->left = null_mode(s, b->left, query, place);
        b->right = null_mode(s, b->right, query, place);
        return n;
    }
    case E_ESTIMATE: {
        auto *b = static_cast<pa_Binary *>(n);
        b->left = null_mode(s, b->left, query, place);
        return n;
    }
    case E_NOT:
    case E_IS_FALSE:
    case E_IS_TRUE:
    case E_IS_UNKNOWN: {
        // The operand is judged from inside the NOT or truth test, while AND, OR and an estimate
        // pass the place on unchanged.
        const Place inner = place.inside(n->type);
        auto *u = static_cast<pa_Unary *>(n);
        u->operand = null_mode(s, u->operand, query, inner);
        return n;
    }
    case E_EQ:
    case E_NE: break;
    default: return n;
    }
    auto *b = static_cast<pa_Binary *>(n);
    pa_Node *l = skip_parens(b->left), *r = skip_parens(b->right);
    if (l == nullptr || r == nullptr) return n;
    pa_Node *literal = l->type == E_NULL ? l : r->type == E_NULL ? r : nullptr;
    if (literal != nullptr) {
        pa_Node *other = literal == l ? r : l;
        // A comparison of two NULL literals, or of NULL with an expression that is not simple,
        // stays as written.
        if (other->type == E_NULL || !is_simple(other)) return n;
        FlagNonStandard(s->context, 0x83300008u, "null", literal->line);
        pa_Node *test = unary(s, E_IS_NULL, other);
        // x = NULL becomes x IS NULL, and x <> NULL becomes NOT (x IS NULL); both are always TRUE
        // or FALSE, never UNKNOWN.
        return n->type == E_EQ ? test : unary(s, E_NOT, test);
    }
    const bool outer = is_outer_column(l, query) || is_outer_column(r, query);
    const bool host = l->type == E_HOSTVAR || r->type == E_HOSTVAR;
    // A comparison between columns of the same block, or with a literal, keeps its standard
    // meaning.
    if (!(outer || host) || !is_simple(l) || !is_simple(r)) return n;
    pa_Node *named = l->type == E_HOSTVAR || is_outer_column(l, query) ? l : r;
    const char *text = named->type == E_HOSTVAR ? static_cast<pa_HostVar *>(named)->var_name
                                                 : static_cast<pa_ColumnRef *>(named)->name;
    FlagNonStandard(s->context, 0x83300008u, text != nullptr ? text : "?", named->line);
    // Where UNKNOWN and FALSE lead to different results, IS TRUE turns an UNKNOWN comparison into
    // FALSE. In a plain WHERE position the extra node would change nothing and is left out.
    pa_Node *kept = place.unknownIsFalse() ? n : unary(s, E_IS_TRUE, n);
    const bool both_nullable = MayBeNull(s->context->tables, s->context->tableCount, l, nullptr, false) &&
                               MayBeNull(s->context->tables, s->context->tableCount, r, nullptr, false);
    // If either side can never be NULL, the case of both being NULL cannot occur and no extra test
    // is needed.
    if (!both_nullable) return kept;
    // The operands stay in the original comparison, so the tests work on copies; sharing a node
    // would give it two parents.
    pa_Node *ln = unary(s, E_IS_NULL, copy_simple(s, l));
    pa_Node *rn = unary(s, E_IS_NULL, copy_simple(s, r));
    // With both sides NULL the comparison itself does not hold, but the right branch, l IS NULL
    // AND r IS NULL, is TRUE and the row matches.
    if (n->type == E_EQ) return binary(s, E_OR, kept, binary(s, E_AND, ln, rn));
    return binary(s, E_AND, kept, binary(s, E_OR, unary(s, E_NOT, ln), unary(s, E_NOT, rn)));
}

// ---- 3: one-value IN lists ----------------------------------------------

pa_Node *single_in(CondNormalizer *s, pa_Node *n) {
    // Turns x IN (5) into x = 5 wherever it occurs below the logical operators. Running it before
    // the NOT pass lets NOT (x IN (5)) end as x <> 5.
    if (n == nullptr || !stack_guard()) return n;
    switch (n->type) {
    case E_AND:
    case E_OR: {
        auto *b = static_cast<pa_Binary *>(n);
        b->left = single_in(s, b->left);
        b->right = single_in(s, b->right);
        return n;
    }
    case E_ESTIMATE: {
        auto *b = static_cast<pa_Binary *>(n);
        b->left = single_in(s, b->left);
        return n;
    }
    case E_NOT:
    case E_IS_FALSE:
    case E_IS_TRUE:
    case E_IS_UNKNOWN: {
        auto *u = static_cast<pa_Unary *>(n);
        u->operand = single_in(s, u->operand);
        return n;
    }
    case E_IN: {
        auto *in = static_cast<pa_InList *>(n);
        // An empty list and a list of two or more values stay an IN.
        if (in->values == nullptr || in->values->next != nullptr) return n;
        pa_Node *value = skip_parens(static_cast<pa_Node *>(in->values->item));
        // A subquery in the list may yield many rows, whereas = takes a single value, so this IN
        // stays.
        if (value == nullptr || pa_node_class(value->type) == PA_CLASS_BLOCK) return n;
        return binary(s, E_EQ, in->operand, value);
    }
    default: return n;
    }
}

// ---- 4: NOT pushed inward -----------------------------------------------

pa_Node *push_not(CondNormalizer *s, pa_Node *n) {
    // Answers the node that takes the place of its input. AND, OR and comparison nodes are changed
    // in place rather than copied, so the tree passed in must not be used in its old form
    // afterwards.
    if (n == nullptr || !stack_guard()) return n;
    switch (n->type) {
    case E_NOT: {
        auto *u = static_cast<pa_Unary *>(n);
        pa_Node *x = skip_parens(u->operand);
        if (x == nullptr) return n;
        // De Morgan's rule: NOT (a = 1 AND b > 2) becomes a <> 1 OR b <= 2. Each side gets a NOT
        // of its own, which the recursive call pushes further or cancels.
        if (x->type == E_AND || x->type == E_OR) {
            auto *b = static_cast<pa_Binary *>(x);
            x->type = x->type == E_AND ? E_OR : E_AND;
            b->left = push_not(s, unary(s, E_NOT, b->left));
            b->right = push_not(s, unary(s, E_NOT, b->right));
            return x;
        }
        if (is_comparison(x->type)) {
            auto *b = static_cast<pa_Binary *>(x);
            pa_Node *q = skip_parens(b->right);
            x->type = complement(x->type);
            // Negating a quantified comparison swaps the quantifier as well: NOT (x = ANY (q)) is
            // x <> ALL (q). Turning the operator alone would give x <> ANY (q), which is TRUE as
            // soon as one value differs.
            if (q != nullptr && (q->type == E_ANY || q->type == E_ALL)) q->type = q->type == E_ANY ? E_ALL : E_ANY;
            return x;
        }
        // Two NOTs cancel, also in three-valued logic, and the pass continues with what was under
        // them.
        if (x->type == E_NOT) return push_not(s, static_cast<pa_Unary *>(x)->operand);
        // Conditions without an opposite operator here, such as LIKE, IN or IS NULL, keep the NOT
        // above them; only their inside is treated.
        u->operand = push_not(s, x);
        return n;
    }
    case E_AND:
    case E_OR: {
        auto *b = static_cast<pa_Binary *>(n);
        b->left = push_not(s, b->left);
        b->right = push_not(s, b->right);
        return n;
    }
    case E_IS_FALSE:
    case E_IS_TRUE:
    case E_IS_UNKNOWN: {
        auto *u = static_cast<pa_Unary *>(n);
        // A NOT found below a truth test is pushed further inside, but none moves across the test
        // itself.
        u->operand = push_not(s, u->operand);
        return n;
    }
    default: return n;
    }
}

// ---- arithmetic folding -------------------------------------------------

bool numeric_domain(uint16_t d) { return (d >= 2 && d <= 6) || (d >= 10 && d <= 12); }

// Looks past aliases as well as parentheses, unlike skip_parens, so a select item can be judged by
// its expression.
pa_Node *look_through(pa_Node *n) {
    while (n != nullptr && (n->type == E_PAREN || n->type == E_ALIAS))
        n = n->type == E_PAREN ? static_cast<pa_Unary *>(n)->operand : static_cast<pa_Alias *>(n)->expr;
    return n;
}

bool is_column_leaf(pa_Node *n) {
    if (n->type == E_COLUMN) return (static_cast<pa_ColumnRef *>(n)->ref_flags & PA_REF_UNRESOLVED) == 0;
    return n->type == E_VIEW_COLUMN;
}

// The expression is made of +, -, * over literals and numeric columns;
// *numeric is set when a numeric literal occurs, *ops counts the operators.
bool arithmetic(pa_Node *n, bool *numeric, int *ops) {
    // Decides whether fold_arith may touch the expression at all. One other operand, such as a
    // host variable, a division or a string column, rules the whole expression out. The two
    // outputs mean something only when the answer is true.
    n = look_through(n);
    if (n == nullptr || !stack_guard()) return false;
    switch (n->type) {
    case E_INTEGER: return true;
    case E_NUMERIC: *numeric = true; return true;
    case E_ADD:
    case E_SUB:
    case E_MUL:
        ++*ops;
        return arithmetic(static_cast<pa_Binary *>(n)->left, numeric, ops) &&
               arithmetic(static_cast<pa_Binary *>(n)->right, numeric, ops);
    default: return is_column_leaf(n) && numeric_domain(n->domain());
    }
}

bool is_zero(pa_Node *n, bool numeric) {
    n = look_through(n);
    if (n == nullptr) return false;
    if (n->type == E_INTEGER) return static_cast<pa_IntegerLeaf *>(n)->value == 0;
    // A numeric zero such as 0.00 counts only when the expression is known to hold numeric
    // literals.
    return numeric && n->type == E_NUMERIC && dec_is_zero(static_cast<pa_NumericLeaf *>(n)->value);
}

// Folds integer arithmetic (without numeric literals) and removes the zero
// terms; foldConstants off keeps everything but the zero removal.
pa_Node *fold_arith(CondNormalizer *s, pa_Node *n, bool numeric, bool foldConstants) {
    // The caller must have checked the expression with arithmetic() first. The numeric flag speaks
    // for the whole expression: a single numeric literal anywhere in it turns integer folding off
    // throughout.
    if (n == nullptr || !stack_guard()) return n;
    pa_Node *x = look_through(n);
    if (x == nullptr || (x->type != E_ADD && x->type != E_SUB && x->type != E_MUL)) return n;
    auto *b = static_cast<pa_Binary *>(x);
    // Working from the leaves up lets a folded result feed the next operator: (1 + 2) * 4 becomes
    // 3 * 4 and then 12.
    b->left = fold_arith(s, b->left, numeric, foldConstants);
    b->right = fold_arith(s, b->right, numeric, foldConstants);
    pa_Node *l = look_through(b->left), *r = look_through(b->right);
    if (foldConstants && !numeric && l->type == E_INTEGER && r->type == E_INTEGER) {
        const int64_t a = static_cast<pa_IntegerLeaf *>(l)->value, c = static_cast<pa_IntegerLeaf *>(r)->value;
        const int64_t v = x->type == E_ADD ? a + c : x->type == E_SUB ? a - c : a * c;
        // The arithmetic is done in 64 bits, where a product of two 32-bit values always fits, and
        // the result is used only from 0 to 2147483646. So 2 - 5 stays an expression, and 100000 *
        // 100000 does not wrap round.
        if (v >= 0 && v <= 2147483646) return integer(s, int32_t(v), x->line);
        return n;
    }
    // 0 + a becomes a.
    if (x->type == E_ADD && is_zero(l, numeric)) return b->right;
    // a + 0 and a - 0 become a, but 0 - a has to stay because it changes the sign.
    if ((x->type == E_ADD || x->type == E_SUB) && is_zero(r, numeric)) return b->left;
    return n;
}

pa_Node *fold_operand(CondNormalizer *s, pa_Node *n) {
    bool numeric = false;
    int ops = 0;
    // With no operator in it there is nothing to fold, so a bare column or literal comes back as
    // it is.
    if (n == nullptr || !arithmetic(n, &numeric, &ops) || ops == 0) return n;
    return fold_arith(s, n, numeric, true);
}

// ---- 5: truth folding ----------------------------------------------------

bool is_isnull_call(CondNormalizer *s, pa_Node *n) {
    // Recognises ISNULL(x, x) with two equivalent arguments and no third. Such a call always has
    // the value of x, which lets fold_comparison use x directly.
    if (n == nullptr || n->type != E_FUNC) return false;
    auto *call = static_cast<pa_Call *>(n);
    if (call->name == nullptr || call->name->type != E_COLUMN) return false;
    const char *name = static_cast<pa_ColumnRef *>(call->name)->name;
    if (name == nullptr || strcasecmp(name, "isnull") != 0) return false;
    if (call->args == nullptr || call->args->next == nullptr || call->args->next->next != nullptr) return false;
    return ExprEquivalentCtx(s->context, static_cast<pa_Node *>(call->args->item),
                             static_cast<pa_Node *>(call->args->next->item), 0) != 0;
}

// Takes the sign of a comparison, negative, zero or positive, and answers 1 or 0, or -1 when op is
// no comparison.
int compare_outcome(uint32_t op, int d) {
    switch (op) {
    case E_EQ: return d == 0;
    case E_NE: return d != 0;
    case E_GT: return d > 0;
    case E_GE: return d >= 0;
    case E_LE: return d <= 0;
    case E_LT: return d < 0;
    default: return -1;
    }
}

bool cannot_be_null(CondNormalizer *s, pa_Node *n) {
    return MayBeNull(s->context->tables, s->context->tableCount, n, nullptr, false) == 0;
}

pa_Node *fold_comparison(CondNormalizer *s, pa_Node *n, Place place) {
    auto *b = static_cast<pa_Binary *>(n);
    // The operands are reduced first, so that 1 + 1 = 2 reaches the test below as two integer
    // literals and becomes TRUE.
    b->left = fold_operand(s, b->left);
    b->right = fold_operand(s, b->right);
    for (pa_Node **side : {&b->left, &b->right}) {
        pa_Node *x = skip_parens(*side);
        if (is_isnull_call(s, x)) *side = static_cast<pa_Node *>(static_cast<pa_Call *>(x)->args->item);
    }
    pa_Node *l = UnwrapParseNode(b->left), *r = UnwrapParseNode(b->right);
    // Only operands of the same kind are compared: 1 = 1.0, an integer against a numeric literal,
    // is left to execution.
    if (l == nullptr || r == nullptr || l->type != r->type) return n;
    switch (l->type) {
    case E_INTEGER: {
        const int32_t a = static_cast<pa_IntegerLeaf *>(l)->value, c = static_cast<pa_IntegerLeaf *>(r)->value;
        return truth(s, compare_outcome(n->type, a < c ? -1 : a > c ? 1 : 0) == 1, n->line);
    }
    case E_NUMERIC: {
        const uint8_t *a = static_cast<pa_NumericLeaf *>(l)->value, *c = static_cast<pa_NumericLeaf *>(r)->value;
        // An invalid decimal has no order, so the comparison is kept.
        if (dec_is_invalid(a) || dec_is_invalid(c)) return n;
        const int d = dec_compare(a, c);
        return truth(s, compare_outcome(n->type, d < 0 ? -1 : d > 0 ? 1 : 0) == 1, n->line);
    }
    case E_STRING:
        // Only equal constants are decided here. Different texts prove nothing, since a collation
        // may treat 'a' and 'A' as equal, and their order depends on it too.
        if (!pa_constant_equal(static_cast<pa_Constant *>(l), static_cast<pa_Constant *>(r))) return n;
        return truth(s, n->type == E_EQ || n->type == E_GE || n->type == E_LE, n->line);
    case E_COLUMN:
    case E_VIEW_COLUMN: {
        if (n->type != E_EQ && n->type != E_GE && n->type != E_LE) return n;
        // For a NULL column x = x is UNKNOWN, while the test that replaces it is FALSE. The swap
        // is therefore made only where the two count the same.
        if (!place.unknownIsFalse()) return n;
        if (l->type == E_COLUMN && (static_cast<pa_ColumnRef *>(l)->ref_flags & PA_REF_UNRESOLVED) != 0) return n;
        if (!ExprEquivalentCtx(s->context, l, r, 0)) return n;
        if (cannot_be_null(s, l)) return truth(s, true, n->line);
        // For x = x, x >= x and x <= x alike, every row with a value passes, so x IS NOT NULL is
        // all that remains to be tested.
        return unary(s, E_NOT, unary(s, E_IS_NULL, b->left));
    }
    default: return n;
    }
}

// Reports a literal together with its kind, and fills iv for an integer or dv for a numeric. The
// caller must compare only values of the same kind; dv points into the tree and is no copy.
bool literal_value(pa_Node *n, bool *integerKind, int64_t *iv, const uint8_t **dv) {
    n = UnwrapParseNode(n);
    if (n == nullptr) return false;
    if (n->type == E_INTEGER) {
        *integerKind = true;
        *iv = static_cast<pa_IntegerLeaf *>(n)->value;
        return true;
    }
    if (n->type == E_NUMERIC && !dec_is_invalid(static_cast<pa_NumericLeaf *>(n)->value)) {
        *integerKind = false;
        *dv = static_cast<pa_NumericLeaf *>(n)->value;
        return true;
    }
    return false;
}

// Negative, zero or positive comparing two literals of one kind.
int literal_compare(bool integerKind, int64_t a, const uint8_t *da, int64_t b, const uint8_t *db) {
    if (integerKind) return a < b ? -1 : a > b ? 1 : 0;
    const int d = dec_compare(da, db);
    return d < 0 ? -1 : d > 0 ? 1 : 0;
}

pa_Node *fold_between(CondNormalizer *s, pa_Node *n, Place place) {
    auto *t = static_cast<pa_Ternary *>(n);
    bool ki = false, kl = false, kh = false;
    int64_t vi = 0, vl = 0, vh = 0;
    const uint8_t *di = nullptr, *dl = nullptr, *dh = nullptr;
    const bool low = literal_value(t->second, &kl, &vl, &dl);
    const bool high = literal_value(t->third, &kh, &vh, &dh);
    // Both bounds must be literals of one kind; 1 AND 2.5 is left alone.
    if (!low || !high || kl != kh) return n;
    if (literal_value(t->first, &ki, &vi, &di) && ki == kl) {
        // With three literals the result is known: 5 BETWEEN 1 AND 10 gives 1 <= 5 and 5 <= 10, so
        // TRUE. Both bounds belong to the range.
        return truth(s, literal_compare(kl, vl, dl, vi, di) <= 0 && literal_compare(kl, vi, di, vh, dh) <= 0, n->line);
    }
    // No value lies in BETWEEN 10 AND 1, but a NULL operand gives UNKNOWN rather than FALSE, so
    // the folding is limited to places where that makes no difference.
    if (literal_compare(kl, vl, dl, vh, dh) > 0 && place.unknownIsFalse()) return truth(s, false, n->line);
    return n;
}

// Works from the bottom up and answers the replacement node, so truth nodes made deep inside move
// upward until an AND, OR, NOT or truth test absorbs them. One that reaches the top is handled by
// the list routines.
pa_Node *fold(CondNormalizer *s, pa_Node *n, Place place) {
    if (n == nullptr || !stack_guard()) return n;
    switch (n->type) {
    case E_PAREN: return fold(s, static_cast<pa_Unary *>(n)->operand, place);
    case E_AND:
    case E_OR: {
        auto *b = static_cast<pa_Binary *>(n);
        b->left = fold(s, b->left, place);
        b->right = fold(s, b->right, place);
        // FALSE decides an AND and TRUE decides an OR, whatever the other side is.
        const uint32_t absorbing = n->type == E_AND ? E_FALSE : E_TRUE;
        if (is_constant(b->left) && b->left->type == absorbing) return b->left;
        if (is_constant(b->right) && b->right->type == absorbing) return b->right;
        // A constant that did not decide the result is neutral, TRUE under AND or FALSE under OR,
        // so the other side alone remains. With two neutral constants the right one is returned.
        if (is_constant(b->left)) return b->right;
        if (is_constant(b->right)) return b->left;
        return n;
    }
    case E_NOT:
    case E_IS_FALSE:
    case E_IS_TRUE:
    case E_IS_UNKNOWN: {
        const Place inner = place.inside(n->type);
        auto *u = static_cast<pa_Unary *>(n);
        u->operand = fold(s, u->operand, inner);
        if (!is_constant(u->operand)) return n;
        const bool value = u->operand->type == E_TRUE;
        switch (n->type) {
        // On a known TRUE or FALSE operand, NOT and IS FALSE give the same answer; they differ
        // only for UNKNOWN.
        case E_NOT:
        case E_IS_FALSE: return truth(s, !value, n->line);
        case E_IS_TRUE: return u->operand;
        // This is IS UNKNOWN: a constant is never UNKNOWN, so the test is FALSE.
        default: return truth(s, false, n->line);
        }
    }
    case E_ESTIMATE: {
        // An estimate over a folded condition is the condition.
        auto *b = static_cast<pa_Binary *>(n);
        b->left = fold(s, b->left, place);
        return is_constant(b->left) ? b->left : n;
    }
    case E_BETWEEN: return fold_between(s, n, place);
    case E_IS_NULL: {
        auto *u = static_cast<pa_Unary *>(n);
        // Only the case of an operand that can never be NULL is decided, and it is FALSE. The NULL
        // literal is excluded by type, without asking about its nullability.
        if (skip_parens(u->operand) != nullptr && skip_parens(u->operand)->type != E_NULL && cannot_be_null(s, u->operand))
            return truth(s, false, n->line);
        return n;
    }
    default:
        if (is_comparison(n->type)) return fold_comparison(s, n, place);
        return n;
    }
}

// ---- scope links of a finished conjunct -----------------------------------

// Drops the scope links of the conjunct's expression nodes (and of the
// subqueries directly under them) so the linking pass can give each its one
// parent again.
void clear_links(CondNormalizer *s, pa_Node *n) {
    if (n == nullptr || !stack_guard()) return;
    const pa_NodeClass cls = pa_node_class(n->type);
    ClearScopeLinks(s->context, n);
    switch (cls) {
    case PA_CLASS_UNARY: clear_links(s, static_cast<pa_Unary *>(n)->operand); break;
    case PA_CLASS_BINARY:
        clear_links(s, static_cast<pa_Binary *>(n)->left);
        clear_links(s, static_cast<pa_Binary *>(n)->right);
        break;
    case PA_CLASS_TERNARY:
        clear_links(s, static_cast<pa_Ternary *>(n)->first);
        clear_links(s, static_cast<pa_Ternary *>(n)->second);
        clear_links(s, static_cast<pa_Ternary *>(n)->third);
        break;
    case PA_CLASS_IN_LIST:
        clear_links(s, static_cast<pa_InList *>(n)->operand);
        for (pa_List *l = static_cast<pa_InList *>(n)->values; l != nullptr; l = l->next)
            clear_links(s, static_cast<pa_Node *>(l->item));
        break;
    default: break;  // calls, casts, aliases, blocks: their insides keep their links
    }
}

// Going left before right keeps the conjuncts in their written order. Anything that is not an AND
// gets a cell of its own, so an OR that contains ANDs stays whole.
void split_and(pa_Node *n, pa_List **head, pa_List **tail, void *heap) {
    if (n != nullptr && n->type == E_AND) {
        split_and(static_cast<pa_Binary *>(n)->left, head, tail, heap);
        split_and(static_cast<pa_Binary *>(n)->right, head, tail, heap);
        return;
    }
    pa_List *cell = pa_list_cell(heap, n, 0);
    if (*tail == nullptr) *head = cell;
    else (*tail)->next = cell;
    *tail = cell;
}

// Conjuncts equivalent to an earlier one go; the first occurrence stays.
pa_List *drop_duplicates(CondNormalizer *s, pa_List *list) {
    // The buckets go by node type, so a conjunct is compared only with earlier ones that share its
    // bucket instead of with all of them.
    std::vector<pa_Node *> buckets[32];
    pa_List *head = nullptr, **tail = &head;
    for (pa_List *l = list; l != nullptr; l = l->next) {
        pa_Node *p = static_cast<pa_Node *>(l->item);
        const uint32_t b = uint32_t(uint16_t((uint32_t(uint8_t(p->type)) * 40503u) >> 3)) % 32;
        bool seen = false;
        // Two calls of a volatile function may give different values, so a conjunct that holds one
        // is never dropped as a repeat: it is compared against an empty list.
        const bool keep = nf_holds_volatile_call(p);
        for (pa_Node *q : keep ? std::vector<pa_Node *>() : buckets[b])
            if (ExprEquivalentCtx(s->context, q, p, 1)) {
                seen = true;
                break;
            }
        if (seen) continue;
        buckets[b].push_back(p);
        *tail = l;
        // The cells of the given list are relinked rather than copied, so the old list must not be
        // used afterwards.
        tail = &l->next;
    }
    *tail = nullptr;
    return head;
}

pa_List *false_list(CondNormalizer *s, int line) {
    // Written as a comparison because the expression builder is to see no truth nodes. This list
    // must not be folded again, since 1 = 0 would turn back into FALSE.
    pa_Node *eq = binary(s, E_EQ, integer(s, 1, line), integer(s, 0, line));
    return pa_list_cell(s->context->heap, eq, 0);
}

// Rebuilds the list from its conjuncts: split at AND, links made under owner.
pa_List *finish_list(CondNormalizer *s, pa_List *conjuncts, pa_Node *owner) {
    pa_List *head = nullptr, *tail = nullptr;
    for (pa_List *l = conjuncts; l != nullptr; l = l->next) split_and(static_cast<pa_Node *>(l->item), &head, &tail, s->context->heap);
    // All links are cleared before any new one is made. Clearing and linking conjunct by conjunct
    // could wipe out fresh links.
    for (pa_List *l = head; l != nullptr; l = l->next) clear_links(s, static_cast<pa_Node *>(l->item));
    // With an error pending the links are not rebuilt; the callers must test for the error and not
    // use this list.
    if (err_pending()) return head;
    LinkScopesList(s->context, head, owner);
    return head;
}

// The predicate lists of the statement walk.
void normalize_block_list(CondNormalizer *s, pa_List **list, pa_Node *owner, int kind) {
    if (*list == nullptr || err_pending()) return;
    // Kept in a local and put back at the end, because a list may be normalized while an outer
    // clause of another kind is still being worked on.
    const int saved = s->clauseKind;
    s->clauseKind = kind;
    pa_List *result = cond_normalize_list(s, *list, owner);
    // After an error the block goes on pointing at its old list, never at a half-built one.
    if (!err_pending()) *list = result;
    s->clauseKind = saved;
}

void normalize_subqueries(CondNormalizer *s, pa_Node *node) {
    for (pa_Node *q = static_cast<pa_QueryHead *>(node)->subqueries; q != nullptr && !err_pending();
         q = static_cast<pa_Block *>(q)->next_subquery)
        cond_normalize_statement(s, q);
}

void zero_removal_select_list(CondNormalizer *s, pa_Select *sel) {
    for (pa_List *l = sel->select_list; l != nullptr && !err_pending(); l = l->next) {
        pa_Node *item = static_cast<pa_Node *>(l->item);
        bool numeric = false;
        int ops = 0;
        // Items that are not pure arithmetic, or that have no operator, are passed over.
        if (item == nullptr || !arithmetic(item, &numeric, &ops) || ops == 0) continue;
        pa_Node *inner = item->type == E_ALIAS ? static_cast<pa_Alias *>(item)->expr : item;
        // Constants are not folded here: a + 0 becomes a, but 1 + 2 stays as written.
        pa_Node *folded = fold_arith(s, inner, numeric, false);
        if (folded == inner) continue;
        // The surviving node still has the removed operator as its parent. That link has to go
        // before the node is attached to the alias or to the block.
        ClearScopeLinks(s->context, folded);
        // The alias node stays and only its expression changes, so the select item keeps its name.
        if (item->type == E_ALIAS) {
            static_cast<pa_Alias *>(item)->expr = folded;
            AddScopeLink(s->context, folded, item);
        } else {
            l->item = folded;
            AddScopeLink(s->context, folded, sel);
        }
    }
}

}  // namespace

// Runs the truth folding alone over a finished list, without the rewriting passes of
// cond_normalize_list.
pa_List *cond_fold_list(CondNormalizer *s, pa_List *list, pa_Node *owner) {
    pa_List *kept = nullptr, *tail = nullptr;
    bool changed = false;
    for (pa_List *l = list; l != nullptr && !err_pending(); l = l->next) {
        pa_Node *p = static_cast<pa_Node *>(l->item);
        pa_Node *f = fold(s, p, Place());
        if (err_pending()) return list;
        if (f != p) changed = true;
        // A TRUE conjunct restricts nothing. If all of them go, the rebuilt list is empty and
        // there is no predicate left.
        if (f != nullptr && f->type == E_TRUE) continue;
        // One FALSE conjunct decides the whole AND, so the conjuncts already kept are thrown away
        // and the rest are not looked at.
        if (f != nullptr && f->type == E_FALSE) return finish_list(s, false_list(s, f->line), owner);
        pa_List *cell = pa_list_cell(s->context->heap, f, 0);
        if (tail == nullptr) kept = cell;
        else tail->next = cell;
        tail = cell;
    }
    // When every conjunct came back as the same node, the given list is returned with its cells
    // and its links.
    if (!changed) return list;
    return finish_list(s, kept, owner);
}

// The order of the passes matters. Parentheses go first, the NULL rewriting sees the NOTs where
// they were written, IN lists become equalities before NOT can turn them round, and folding comes
// last. An empty answer means that no predicate is left.
pa_List *cond_normalize_list(CondNormalizer *s, pa_List *list, pa_Node *owner) {
    pa_Node *query = owning_query(owner);
    pa_List *kept = nullptr, *tail = nullptr;
    for (pa_List *l = list; l != nullptr; l = l->next) {
        if (!stack_guard()) return list;
        pa_Node *p = static_cast<pa_Node *>(l->item);
        bool saw_not = false;
        p = strip(s, p, &saw_not);
        if (!s->standardNulls) p = null_mode(s, p, query, Place());
        p = single_in(s, p);
        // The flag was set by strip. NOTs added later by the NULL rewriting sit directly above IS
        // NULL tests and cannot go any deeper, so they need no pass of their own.
        if (saw_not) p = push_not(s, p);
        p = fold(s, p, Place());
        if (err_pending()) return list;
        if (p == nullptr || p->type == E_TRUE) continue;
        // One FALSE conjunct makes the whole list FALSE; the conjuncts after it are not even
        // rewritten.
        if (p->type == E_FALSE) return finish_list(s, false_list(s, p->line), owner);
        pa_List *cell = pa_list_cell(s->context->heap, p, 0);
        if (tail == nullptr) kept = cell;
        else tail->next = cell;
        tail = cell;
    }
    if (kept == nullptr) return nullptr;
    // The normal-form step over the AND of the conjuncts, then truth folding
    // once more: the factoring never leaves a TRUE or FALSE node, but the
    // fold makes sure none reaches the expression builder.
    pa_Node *tree = nullptr;
    // The normal-form step takes a single tree, so p, q, r are joined as (p AND q) AND r;
    // split_and later takes this apart again in the same order.
    for (pa_List *l = kept; l != nullptr; l = l->next)
        tree = tree == nullptr ? static_cast<pa_Node *>(l->item) : binary(s, E_AND, tree, static_cast<pa_Node *>(l->item));
    bool duplicates = false;
    pa_Node *factored = nf_normalize(s, tree, &duplicates);
    if (err_pending()) return list;
    // Another root means that the tree was rebuilt, and only then can new truth nodes have come
    // up.
    if (factored != tree) {
        factored = fold(s, factored, Place());
        if (err_pending()) return list;
        if (factored == nullptr || factored->type == E_TRUE) return nullptr;
        if (factored->type == E_FALSE) return finish_list(s, false_list(s, factored->line), owner);
    }
    pa_List *head = nullptr, *last = nullptr;
    split_and(factored, &head, &last, s->context->heap);
    // Comparing conjuncts pairwise costs time, so it is done only when the normal-form step
    // reported repeats.
    if (duplicates) head = drop_duplicates(s, head);
    return finish_list(s, head, owner);
}

// Walks a statement and edits its predicate lists in place; the node given is also the node
// returned. Subqueries are done before the block's own lists, so a conjunct that contains one is
// rewritten around a finished subquery.
pa_Node *cond_normalize_statement(CondNormalizer *s, pa_Node *node) {
    if (node == nullptr || !stack_guard()) return node;
    switch (node->type) {
    case E_INSERT: {
        auto *ins = static_cast<pa_Insert *>(node);
        normalize_subqueries(s, node);
        cond_normalize_statement(s, ins->query);
        return node;
    }
    case E_UPDATE: {
        auto *u = static_cast<pa_Update *>(node);
        normalize_subqueries(s, node);
        normalize_block_list(s, &u->predicates, node, 1);
        // Without a FROM clause the walk goes to the updated table's node instead.
        cond_normalize_statement(s, u->from != nullptr ? u->from : u->table);
        return node;
    }
    case E_DELETE: {
        auto *d = static_cast<pa_Delete *>(node);
        normalize_subqueries(s, node);
        normalize_block_list(s, &d->predicates, node, 1);
        if (d->from != nullptr) cond_normalize_statement(s, d->from);
        return node;
    }
    case E_FROM_ITEM: {
        auto *f = static_cast<pa_FromItem *>(node);
        normalize_block_list(s, &f->predicates, node, 1);
        return node;
    }
    case E_SELECT: {
        auto *sel = static_cast<pa_Select *>(node);
        normalize_subqueries(s, node);
        const int saved = s->clauseKind;
        // The clause kind is 2 while the select list is worked on, 1 for the predicate lists and 3
        // for the ON lists of joins.
        s->clauseKind = 2;
        zero_removal_select_list(s, sel);
        s->clauseKind = saved;
        [[fallthrough]];
    }
    case E_GROUP: {
        auto *b = static_cast<pa_Block *>(node);
        // Shared by SELECT and grouping blocks, as the SELECT case falls through to here: first
        // the block's own predicates, then whatever feeds it.
        normalize_block_list(s, &b->predicates, node, 1);
        cond_normalize_statement(s, b->input);
        return node;
    }
    case E_UNION:
    case E_INTERSECT:
    case E_EXCEPT: {
        // The two operands are chained: the input is the left one and its successor the right one.
        // A set operation has no predicate list of its own to handle here.
        pa_Node *left = static_cast<pa_Block *>(node)->input;
        if (left == nullptr) return node;
        pa_Node *right = sem_next_of(left);
        cond_normalize_statement(s, left);
        cond_normalize_statement(s, right);
        return node;
    }
    default:
        // Relies on the join types being numbered without a gap between these two; a join type
        // added outside the range would be passed over without a message.
        if (node->type >= E_JOIN_COMMA && node->type <= E_KEY_FULL_OUTER_JOIN) {
            auto *j = static_cast<pa_Join *>(node);
            normalize_block_list(s, &j->predicates, node, 1);
            // The ON conditions are kept apart from the join's other predicates, because in an
            // outer join an ON condition that fails does not remove the preserved row.
            normalize_block_list(s, &j->on_list, node, 3);
            pa_Node *left = j->input;
            if (left == nullptr) return node;
            pa_Node *right = sem_next_of(left);
            cond_normalize_statement(s, left);
            cond_normalize_statement(s, right);
        }
        return node;
    }
}
