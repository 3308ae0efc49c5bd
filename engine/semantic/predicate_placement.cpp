// Predicate placement and outer-join simplification.
//
// PlacePredicatesRewrite (before the join rewrites): a block's WHERE
// conjuncts move onto its FROM root; then, to a fixpoint, inner joins'
// ON conditions join their placed lists (the joins become comma joins),
// placed conjuncts are pulled up to the top of each inner region (a
// LEFT join's null-supplying input gives its conjuncts to the join's ON
// list), and outer joins whose null-supplying side a conjunct above
// rejects are made simpler (SimplifyOuterJoins). The join rewrites then
// find every conjunct of an inner region in one list.
//
// PlacePredicates (after them): the same gathering, then each conjunct is
// pushed down to the lowest node where CanPlaceAt holds, through every
// input of comma joins and the preserved input of LEFT and RIGHT joins,
// never into the null-supplying input of a join that stays outer and
// never below a FULL join.
//
// Conjuncts keep their order where they stay; a moved conjunct goes to the
// end of its new list. Conjuncts of grouped blocks stay in the grouping
// block's WHERE or the HAVING list unless they can be placed on the
// grouping block's FROM root. PlacePredicates also drops equivalent GROUP
// BY items of a block without grouping sets.
#include <vector>

#include "engine/parser/parse_nodes.h"
#include "engine/parser/query_records.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/equivalence.h"
#include "engine/semantic/grouped_rewrite.h"
#include "engine/semantic/join_passes.h"
#include "engine/semantic/join_rewrites.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/placement.h"
#include "engine/semantic/rewrite_passes.h"
#include "engine/semantic/scope_links.h"
#include "engine/store/heap.h"

namespace {

using namespace join_tree;

bool is_inner(uint32_t t) { return t == E_JOIN_COMMA || t == E_CROSS_JOIN || t == E_INNER_JOIN; }
bool is_full(uint32_t t) { return t == E_FULL_JOIN || t == E_FULL_OUTER_JOIN; }
bool is_from_node(const pa_Node *n) { return n != nullptr && (n->type == E_FROM_ITEM || is_join(n)); }

pa_List **placed(pa_Node *n) { return &static_cast<pa_Block *>(n)->predicates; }

// Moves one cell to the end of another list, its conjunct's scope link
// following it.
void move_cell(AnnotationContext *c, pa_List *cell, pa_List **from, pa_Node *fromOwner, pa_List **to,
               pa_Node *toOwner) {
    *from = ListRemoveCellLinked(c, *from, cell, fromOwner);
    cell->next = nullptr;
    *to = pa_list_append_one(*to, cell);
    AddScopeLink(c, static_cast<pa_Node *>(cell->item), toOwner);
}

void move_all(AnnotationContext *c, pa_List **from, pa_Node *fromOwner, pa_List **to, pa_Node *toOwner) {
    while (*from != nullptr) move_cell(c, *from, from, fromOwner, to, toOwner);
}

bool stack_short() {
    if (!sem_stack_short()) return false;
    err_raise(SEM_ERR_STACK);
    return true;
}

// ---- outer-join simplification ----

struct Simplifier {
    AnnotationContext *c;
    bool full = false;
    bool oneSided = false;

    // The conjuncts of the lists that reject the subtree's NULLs.
    std::vector<pa_Node *> rejecting(pa_Node *subtree, const std::vector<pa_Node *> &from) const {
        std::vector<pa_Node *> out;
        for (pa_Node *p : from)
            if (IsNullRejecting(subtree, p) == 0) out.push_back(p);
        return out;
    }
    static void append(std::vector<pa_Node *> *to, pa_List *list) {
        for (pa_List *l = list; l != nullptr; l = l->next)
            if (l->item != nullptr) to->push_back(static_cast<pa_Node *>(l->item));
    }
    // The join becomes a comma join; its ON conjuncts join its placed list.
    // Below an input of a FULL join it becomes an inner join keeping its
    // ON list instead (the same rows): nothing may be placed there.
    void make_comma(pa_Join *j, bool underFull) {
        if (underFull) {
            j->type = E_INNER_JOIN;
            return;
        }
        j->type = E_JOIN_COMMA;
        while (j->on_list != nullptr) {
            pa_List *cell = j->on_list;
            j->on_list = cell->next;
            cell->next = nullptr;
            j->predicates = pa_list_append_one(j->predicates, cell);
        }
    }
    void walk(pa_Node *node, const std::vector<pa_Node *> &above, bool underFull = false) {
        if (node == nullptr || err_pending() || stack_short()) return;
        if (node->type == E_GROUP) {
            std::vector<pa_Node *> down = above;
            append(&down, static_cast<pa_Block *>(node)->predicates);
            walk(static_cast<pa_Block *>(node)->input, down, underFull);
            return;
        }
        if (!is_join(node)) return;
        pa_Join *j = static_cast<pa_Join *>(node);
        std::vector<pa_Node *> here = above;
        append(&here, j->predicates);
        if (is_inner(node->type)) {
            walk(left_of(node), here, underFull);
            walk(right_of(node), here, underFull);
            return;
        }
        if (node->type == E_LEFT_JOIN || node->type == E_RIGHT_JOIN) {
            const bool left = node->type == E_LEFT_JOIN;
            pa_Node *preserved = left ? left_of(node) : right_of(node);
            pa_Node *supplying = left ? right_of(node) : left_of(node);
            std::vector<pa_Node *> collected = rejecting(supplying, here);
            if (!collected.empty()) {
                append(&collected, j->on_list);
                make_comma(j, underFull);
                oneSided = true;
                walk(supplying, collected, underFull);
            } else {
                std::vector<pa_Node *> on;
                append(&on, j->on_list);
                walk(supplying, on, underFull);
            }
            walk(preserved, here, underFull);
            return;
        }
        if (is_full(node->type)) {
            pa_Node *l = left_of(node), *r = right_of(node);
            std::vector<pa_Node *> rejR = rejecting(r, here), rejL = rejecting(l, here);
            std::vector<pa_Node *> on;
            append(&on, j->on_list);
            if (!rejR.empty() && !rejL.empty()) {
                append(&rejR, j->on_list);
                append(&rejL, j->on_list);
                make_comma(j, underFull);
                full = true;
                walk(l, rejL, underFull);
                walk(r, rejR, underFull);
            } else if (!rejR.empty()) {
                // No row survives with the right side NULL: the right side
                // is preserved, the left one supplies NULLs.
                node->type = E_RIGHT_JOIN;
                full = true;
                walk(l, on, underFull);
                walk(r, rejR, underFull);
            } else if (!rejL.empty()) {
                node->type = E_LEFT_JOIN;
                full = true;
                walk(r, on, underFull);
                walk(l, rejL, underFull);
            } else {
                walk(l, {}, true);
                walk(r, {}, true);
            }
        }
    }
};

// ---- gathering (the fixpoint's first two steps) ----

// Inner joins' ON conditions go to their placed lists; placed conjuncts
// of the inputs of inner joins move up into the join; a LEFT join takes
// its preserved input's into its placed list and its null-supplying
// input's into its ON list (mirrored for RIGHT). FULL joins keep their
// inputs' lists. With full set (the first round, and each round after a
// FULL join was made simpler) a LEFT or RIGHT join's ON conjuncts that
// can be evaluated on its null-supplying input go there first: what the
// input gathers comes back to the ON list with them, so the ON list ends
// with every conjunct over that input alone.
void gather(AnnotationContext *c, pa_Node *root, pa_Node *node, bool full) {
    if (node == nullptr || err_pending() || stack_short()) return;
    if (!is_join(node)) return;
    // Nothing below a FULL join moves: a condition placed on one of its
    // inputs would filter that input before the join, which no ON or WHERE
    // condition can say.
    if (is_full(node->type)) return;
    pa_Join *j = static_cast<pa_Join *>(node);
    pa_Node *l = left_of(node), *r = right_of(node);
    if (full && (node->type == E_LEFT_JOIN || node->type == E_RIGHT_JOIN)) {
        pa_Node *supplying = node->type == E_LEFT_JOIN ? r : l;
        for (pa_List *cell = j->on_list; cell != nullptr && is_from_node(supplying);) {
            pa_List *next = cell->next;
            pa_Node *conjunct = static_cast<pa_Node *>(cell->item);
            if (conjunct != nullptr && CanPlaceAt(c, conjunct, root, supplying) == 1)
                move_cell(c, cell, &j->on_list, node, placed(supplying), supplying);
            if (err_pending()) return;
            cell = next;
        }
    }
    gather(c, root, l, full);
    gather(c, root, r, full);
    if (is_inner(node->type)) {
        move_all(c, &j->on_list, node, &j->predicates, node);
        if (node->type == E_INNER_JOIN) node->type = E_JOIN_COMMA;
        if (is_from_node(l)) move_all(c, placed(l), l, &j->predicates, node);
        if (is_from_node(r)) move_all(c, placed(r), r, &j->predicates, node);
        return;
    }
    if (node->type == E_LEFT_JOIN || node->type == E_RIGHT_JOIN) {
        pa_Node *preserved = node->type == E_LEFT_JOIN ? l : r;
        pa_Node *supplying = node->type == E_LEFT_JOIN ? r : l;
        if (is_from_node(preserved)) move_all(c, placed(preserved), preserved, &j->predicates, node);
        if (is_from_node(supplying)) move_all(c, placed(supplying), supplying, &j->on_list, node);
    }
}

void fixpoint(AnnotationContext *c, pa_Node *root) {
    bool full = true, oneSided = true;
    for (int round = 0; (full || oneSided) && round < 64 && !err_pending(); round++) {
        gather(c, root, root, full);
        if (err_pending() || !HasOuterJoin(root)) return;
        Simplifier s{c};
        std::vector<pa_Node *> none;
        s.walk(root, none);
        full = s.full;
        oneSided = s.oneSided;
    }
}

// ---- push down ----

// Truth folding, then the last of equivalent conjuncts kept.
pa_List *normalise_list(AnnotationContext *c, pa_List *list, pa_Node *owner) {
    CondNormalizer fold;
    fold.context = c;
    list = cond_fold_list(&fold, list, owner);
    if (err_pending()) return list;
    return DropDuplicateConjuncts(c, list, owner);
}

void push_down(AnnotationContext *c, pa_Node *root, pa_Node *node) {
    if (node == nullptr || err_pending() || stack_short()) return;
    // A derived table's conjuncts go into its body where they can.
    if (pa_TableName *ref = record_of(node); ref != nullptr && ref->derived_query != nullptr) {
        PushIntoDerivedTable(c, ref, placed(node), node, false);
        return;
    }
    if (!is_join(node)) return;
    pa_Join *j = static_cast<pa_Join *>(node);
    j->on_list = normalise_list(c, j->on_list, node);
    pa_Node *l = left_of(node), *r = right_of(node);
    std::vector<pa_Node *> targets;
    if (is_inner(node->type)) targets = {l, r};
    else if (node->type == E_LEFT_JOIN) targets = {l};
    else if (node->type == E_RIGHT_JOIN) targets = {r};
    for (pa_List *cell = j->predicates; cell != nullptr;) {
        pa_List *next = cell->next;
        pa_Node *conjunct = static_cast<pa_Node *>(cell->item);
        if (conjunct != nullptr && !IsIndependentOf(conjunct, node)) {
            for (pa_Node *t : targets) {
                if (!is_from_node(t)) continue;
                if (CanPlaceAt(c, conjunct, root, t) != 1) continue;
                move_cell(c, cell, &j->predicates, node, placed(t), t);
                break;
            }
        }
        if (err_pending()) return;
        cell = next;
    }
    // The null-supplying inputs of outer joins and the inputs of FULL
    // joins take nothing.
    for (pa_Node *t : targets) push_down(c, root, t);
}

// ---- blocks ----

// A derived table's query cannot take conjuncts moved onto it.
bool not_pushable(pa_Node *q) { return IsNotPushableQuery(q) != 0; }

// After the fixpoint: conjuncts above a derived table (on the way up
// through comma and inner joins and the preserved inputs of LEFT and
// RIGHT joins) that read only its columns go into its body; equalities
// are copied and stay where they are for the join rewrites.
void copy_into_derived(AnnotationContext *c, pa_Node *node, std::vector<pa_Node *> *holders) {
    if (node == nullptr || err_pending() || stack_short()) return;
    if (pa_TableName *ref = record_of(node); ref != nullptr && ref->derived_query != nullptr) {
        for (pa_Node *h : *holders) PushIntoDerivedTable(c, ref, placed(h), h, true);
        PushIntoDerivedTable(c, ref, placed(node), node, true);
        return;
    }
    if (!is_join(node)) return;
    std::vector<pa_Node *> inputs;
    if (is_inner(node->type)) inputs = {left_of(node), right_of(node)};
    else if (node->type == E_LEFT_JOIN) inputs = {left_of(node)};
    else if (node->type == E_RIGHT_JOIN) inputs = {right_of(node)};
    holders->push_back(node);
    for (pa_Node *in : inputs) copy_into_derived(c, in, holders);
    holders->pop_back();
}

// The WHERE conjuncts of owner that CanPlaceAt root move onto root.
void where_to_root(AnnotationContext *c, pa_Node *owner, pa_Node *root) {
    pa_List **where = placed(owner);
    for (pa_List *cell = *where; cell != nullptr;) {
        pa_List *next = cell->next;
        pa_Node *conjunct = static_cast<pa_Node *>(cell->item);
        if (conjunct != nullptr && CanPlaceAt(c, conjunct, root, root) == 1) move_cell(c, cell, where, owner, placed(root), root);
        if (err_pending()) return;
        cell = next;
    }
}

void derived_tables(AnnotationContext *c, pa_Node *from, bool final);

void place_block(AnnotationContext *c, pa_Node *node, bool final);

void place_list(AnnotationContext *c, pa_Node *first, bool final) {
    for (pa_Node *b = first; b != nullptr && !err_pending(); b = static_cast<pa_Block *>(b)->next_subquery)
        place_block(c, b, final);
}

// One FROM tree of the block, whose WHERE owner holds (the block or its
// grouping block): the conjuncts go onto the root, then the fixpoint, the
// push-down and the bodies of its derived tables.
void place_from(AnnotationContext *c, pa_Node *block, pa_Node *owner, pa_Node *root, bool blocked, bool final) {
    if (!blocked) where_to_root(c, owner, root);
    if (err_pending()) return;
    fixpoint(c, root);
    if (err_pending()) return;
    if (!final) {
        // The closure over what the fixpoint gathered, before equalities
        // are copied into derived tables.
        eq_infer_block(c, block, block, false);
        rewrite_report_closure(c);
        if (err_pending()) return;
        std::vector<pa_Node *> holders;
        copy_into_derived(c, root, &holders);
        if (err_pending()) return;
    }
    if (final) {
        // Pushed down, the conjuncts may reject NULLs of joins below
        // them: simplified once more, and gathered and pushed again
        // after a change.
        for (int round = 0; round < 64 && !err_pending(); round++) {
            *placed(root) = normalise_list(c, *placed(root), root);
            push_down(c, root, root);
            if (err_pending() || !HasOuterJoin(root)) break;
            Simplifier simplify{c};
            std::vector<pa_Node *> none;
            simplify.walk(root, none);
            if (!simplify.full && !simplify.oneSided) break;
            fixpoint(c, root);
        }
    }
    // The bodies of derived tables last: they hold what was pushed into
    // them.
    derived_tables(c, root, final);
}

void place_select(AnnotationContext *c, pa_Select *s, bool final) {
    pa_Node *owner = s;
    pa_Node *root = s->input;
    if (root != nullptr && root->type == E_GROUP) {
        owner = root;
        root = static_cast<pa_Block *>(root)->input;
    }
    if (is_from_node(root)) {
        // A derived table that is the whole FROM and keeps its own order
        // or row limit takes nothing.
        bool blocked = false;
        if (root->type == E_FROM_ITEM) {
            pa_Node *t = static_cast<pa_FromItem *>(root)->table;
            if (t != nullptr && t->type == E_TABLE_NAME) blocked = not_pushable(static_cast<pa_TableName *>(t)->derived_query);
            else blocked = not_pushable(t);
        }
        // HAVING conjuncts over grouped values alone go below the grouping.
        if (owner != s) MoveHavingConjuncts(c, s);
        if (err_pending()) return;
        place_from(c, s, owner, root, blocked, final);
        if (err_pending()) return;
    }
    // The GROUP BY list once, its readers kept on the item that stays.
    if (final && owner != s) DropDuplicateGroupItems(c, owner);
    if (!err_pending()) place_list(c, s->subqueries, final);
}

// UPDATE and DELETE: their one FROM tree (the target alone without a FROM
// clause) takes the WHERE conjuncts as a SELECT block's does.
void place_dml(AnnotationContext *c, pa_QueryHead *q, bool final) {
    pa_Node *root = q->input;
    if (is_from_node(root)) place_from(c, q, q, root, false, final);
    if (!err_pending()) place_list(c, q->subqueries, final);
}

void place_block(AnnotationContext *c, pa_Node *node, bool final) {
    if (node == nullptr || err_pending() || stack_short()) return;
    switch (node->type) {
    case E_INSERT:
        place_list(c, static_cast<pa_Insert *>(node)->subqueries, final);
        place_block(c, static_cast<pa_Insert *>(node)->query, final);
        return;
    case E_UPDATE:
    case E_DELETE: place_dml(c, static_cast<pa_QueryHead *>(node), final); return;
    case E_SELECT: place_select(c, static_cast<pa_Select *>(node), final); return;
    case E_UNION:
    case E_INTERSECT:
    case E_EXCEPT: {
        pa_Node *left = static_cast<pa_Block *>(node)->input;
        place_block(c, left, final);
        if (left != nullptr) place_block(c, sem_next_of(left), final);
        return;
    }
    default: return;
    }
}

// The bodies of the derived tables in a FROM tree are placed on their own.
void derived_tables(AnnotationContext *c, pa_Node *from, bool final) {
    if (from == nullptr || err_pending()) return;
    if (is_join(from)) {
        derived_tables(c, left_of(from), final);
        derived_tables(c, right_of(from), final);
        return;
    }
    if (from->type != E_FROM_ITEM) return;
    pa_Node *t = static_cast<pa_FromItem *>(from)->table;
    if (t != nullptr && t->type == E_TABLE_NAME) {
        pa_TableName *ref = static_cast<pa_TableName *>(t);
        if (ref->derived_query != nullptr && (ref->ref_flags & PA_TREF_RECURSIVE) == 0)
            place_block(c, ref->derived_query, final);
    } else if (t != nullptr) {
        place_block(c, t, final);
    }
}

}  // namespace

namespace {

// The column references of an expression for CollectColumnRefs: a
// subquery's own columns are skipped (its outer references are kept).
class ColumnCollector : public ParseTreeBaseVisitor {
public:
    ColumnCollector(AnnotationContext *c, pa_List *list, bool duplicates, int unwrap, pa_Node *subtree)
        : ParseTreeBaseVisitor(0), list(list), c_(c), duplicates_(duplicates), unwrap_(unwrap), subtree_(subtree) {}
    pa_List *list;
    void VisitNode(pa_Node *n) override {
        if (err_pending()) return;
        switch (n->type) {
        case E_COLUMN:
        case E_VIEW_COLUMN:
        case E_QUERY_COLUMN: {
            pa_ColumnRef *col = static_cast<pa_ColumnRef *>(n);
            if (n->type == E_COLUMN && (col->ref_flags & PA_REF_UNRESOLVED) != 0) return;
            // A view column that stands for an expression gives that
            // expression's columns too (with unwrapMode 1 only them).
            const bool standsFor =
                n->type == E_VIEW_COLUMN && (col->ref_flags & PA_REF_MATERIALISED) == 0 && col->target != nullptr;
            if ((!standsFor || unwrap_ == 0) && col->table != nullptr && !inner(col->table) &&
                (subtree_ == nullptr || IsInFromSubtree(col->table, subtree_) != 0))
                add(n);
            if (standsFor) ParseTreeAccept(col->target, this);
            return;
        }
        case E_ALIAS_REF: {
            // An alias of a subquery the walk is inside gives only the
            // outer references its expression holds.
            pa_Node *t = static_cast<pa_ColumnRef *>(n)->target;
            const bool alias = t != nullptr && t->type == E_ALIAS;
            if (alias && (unwrap_ != 0 || inner(t))) ParseTreeAccept(static_cast<pa_Alias *>(t)->expr, this);
            else if (unwrap_ == 0) add(n);
            return;
        }
        case E_TABLE_NAME: return;
        default: break;
        }
        const bool query = n->type == E_SELECT || n->type == E_UNION || n->type == E_INTERSECT || n->type == E_EXCEPT;
        if (query) entered_.push_back(n);
        ParseTreeVisitChildren(n, this);
        if (query) entered_.pop_back();
    }

private:
    // A table (or alias) of a subquery the walk is inside.
    bool inner(pa_Node *node) const {
        if (entered_.empty()) return false;
        for (pa_Node *up = EnclosingQueryBlock(node); up != nullptr; up = EnclosingQueryBlock(up))
            for (pa_Node *q : entered_)
                if (q == up) return true;
        return false;
    }
    void add(pa_Node *n) {
        if (!duplicates_ && FindEquivalentInList(c_, list, n) != nullptr) return;
        list = pa_list_append_one(list, pa_list_cell(c_->heap, n, 0));
    }
    AnnotationContext *c_;
    bool duplicates_;
    int unwrap_;
    pa_Node *subtree_;
    std::vector<pa_Node *> entered_;
};

}  // namespace

pa_List *CollectColumnRefs(AnnotationContext *context, pa_Node *expression, pa_List *list, bool allowDuplicates,
                           int unwrapMode, pa_Node *subtree) {
    if (expression == nullptr) return list;
    ColumnCollector v(context, list, allowDuplicates, unwrapMode, subtree);
    ParseTreeAccept(expression, &v);
    return v.list;
}

void FreeList(pa_List *list, bool freePayloads) {
    while (list != nullptr) {
        pa_List *next = list->next;
        if (freePayloads && list->item != nullptr) heap_free(list->item);
        heap_free(list);
        list = next;
    }
}

int IsNullSupplied(pa_Node *reference, pa_Node *from) {
    pa_Node *child = reference;
    for (pa_Node *up = GetEnclosingNode(reference); up != nullptr && child != from;
         child = up, up = GetEnclosingNode(up)) {
        if (!is_join(up)) {
            if (up->type == E_FROM_ITEM) continue;
            return 0;
        }
        if ((up->type == E_LEFT_JOIN && child == right_of(up)) || (up->type == E_RIGHT_JOIN && child == left_of(up)) ||
            is_full(up->type))
            return 1;
    }
    return 0;
}

void AddIsNotNullPredicates(AnnotationContext *context, pa_Node *join, const std::vector<pa_ColumnRef *> &columns) {
    if (join == nullptr || !is_inner(join->type) || !HasOuterJoinOrDerived(join)) return;
    pa_List **list = placed(join);
    for (pa_ColumnRef *m : columns) {
        if (err_pending()) return;
        if (m->table == nullptr || IsNullSupplied(m->table, join) != 0) continue;
        if (!MayBeNull(context->tables, context->tableCount, m, nullptr, false)) continue;
        pa_Node *copy = jr_copy_bound(context, m);
        if (copy == nullptr) return;
        pa_Node *isnull = MakeUnaryLinked(context, E_IS_NULL, copy);
        pa_Node *test = isnull != nullptr ? MakeUnaryLinked(context, E_NOT, isnull) : nullptr;
        if (test == nullptr) return;
        bool have = false;
        std::vector<pa_Node *> conj;
        jr_conjuncts(*list, &conj);
        for (pa_Node *p : conj) have = have || ExprEquivalentCtx(context, p, test, 0) != 0;
        if (have) continue;
        AddScopeLink(context, test, join);
        *list = pa_list_append_one(*list, pa_list_cell(context->heap, test, 0));
    }
}

void SimplifyOuterJoins(AnnotationContext *context, pa_Node *node, pa_List *above, bool *fullChanged,
                        bool *oneSidedChanged) {
    Simplifier s{context};
    std::vector<pa_Node *> from;
    Simplifier::append(&from, above);
    s.walk(node, from);
    if (fullChanged != nullptr) *fullChanged = s.full;
    if (oneSidedChanged != nullptr) *oneSidedChanged = s.oneSided;
}

int HasOuterJoinOrDerived(pa_Node *from) {
    if (from == nullptr) return 0;
    if (from->type == E_FROM_ITEM) {
        pa_Node *t = static_cast<pa_FromItem *>(from)->table;
        if (t == nullptr) return 0;
        if (t->type != E_TABLE_NAME) return 1;
        return static_cast<pa_TableName *>(t)->derived_query != nullptr ? 1 : 0;
    }
    if (from->type == E_GROUP) return HasOuterJoinOrDerived(static_cast<pa_Block *>(from)->input);
    if (!is_join(from)) return 0;
    if (from->type == E_LEFT_JOIN || from->type == E_RIGHT_JOIN || is_full(from->type)) return 1;
    return HasOuterJoinOrDerived(left_of(from)) || HasOuterJoinOrDerived(right_of(from));
}

int IsInFromSubtree(pa_Node *reference, pa_Node *node) {
    if (reference == nullptr || node == nullptr) return 0;
    std::vector<pa_Node *> todo;
    switch (node->type) {
    case E_INSERT: todo.push_back(static_cast<pa_Insert *>(node)->table); break;
    case E_UPDATE:
    case E_DELETE:
        todo.push_back(static_cast<pa_Block *>(node)->input);
        todo.push_back(node->type == E_UPDATE ? static_cast<pa_Update *>(node)->table
                                              : static_cast<pa_Delete *>(node)->table);
        break;
    case E_SELECT: todo.push_back(static_cast<pa_Block *>(node)->input); break;
    default: todo.push_back(node); break;
    }
    while (!todo.empty()) {
        pa_Node *n = todo.back();
        todo.pop_back();
        if (n == nullptr) continue;
        if (n == reference) return 1;
        if (n->type == E_FROM_ITEM) todo.push_back(static_cast<pa_FromItem *>(n)->table);
        else if (n->type == E_GROUP) todo.push_back(static_cast<pa_Block *>(n)->input);
        else if (is_join(n)) {
            todo.push_back(left_of(n));
            todo.push_back(right_of(n));
        }
    }
    return 0;
}

pa_Node *PlacePredicatesRewrite(AnnotationContext *context, pa_Node *node) {
    ComputeLocations(context, node);
    if (!err_pending()) place_block(context, node, false);
    return node;
}

pa_Node *PlacePredicates(AnnotationContext *context, pa_Node *node) {
    if (stack_short()) return node;
    ComputeLocations(context, node);
    if (!err_pending()) place_block(context, node, true);
    if (!err_pending()) rewrite_report_stage(context, 8);
    return node;
}
