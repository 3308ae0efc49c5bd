// Equality closure and predicate transfer: the columns a list's equalities
// make equal form classes; every single-column restriction is copied to
// the other members of its column's class, and the equalities between
// members not written yet are added, at most eq_limit per column.
#include <string.h>

#include "engine/semantic/equivalence.h"
#include "engine/semantic/join_passes.h"
#include "engine/semantic/join_rewrites.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/scope_links.h"
#include "engine/semantic/tree_copy.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/server/rewrite_settings.h"

namespace {

// Working state of one eq_infer_list call. The classes are heap nodes on a raw list with no
// destructor here, so that call either hands them to its caller or releases them with eq_free.
struct Closure {
    AnnotationContext *c;
    pa_Node *node;
    std::vector<pa_TableName *> scope;
    EqClass *classes = nullptr;
    // For a column, the columns it is directly equated with, whether the equality was in the list
    // or was added by transitive.
    std::vector<EqPair> pairs;
    uint16_t eqDomainWord = 0;  // the domain word of a written equality
};

bool in_scope(const Closure &k, const pa_ColumnRef *col) { return jr_has_table(k.scope, col->table); }

// Classes stay disjoint because join_columns merges them on contact, so the first hit is the
// column's one class. Null means no equality has touched the column.
EqClass *class_of(Closure &k, const pa_ColumnRef *col) {
    for (EqClass *e = k.classes; e != nullptr; e = e->next)
        for (pa_ColumnRef *m : e->members)
            if (jr_same_column(m, col)) return e;
    return nullptr;
}

void append_class(Closure &k, EqClass *e) {
    EqClass **tail = &k.classes;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = e;
}

// Unlinks e and deletes it; its members must have been copied out before, as join_columns does.
void remove_class(Closure &k, EqClass *e) {
    for (EqClass **p = &k.classes; *p != nullptr; p = &(*p)->next)
        if (*p == e) {
            *p = e->next;
            delete e;
            return;
        }
}

// Puts a and b in one class and returns it. With classes {a, b} and {c, d}, the equality b = c
// leaves {a, b, c, d} in the first and deletes the second. The surviving class keeps its own mark,
// and the mark of the deleted one is lost.
EqClass *join_columns(Closure &k, pa_ColumnRef *a, pa_ColumnRef *b) {
    EqClass *ea = class_of(k, a), *eb = class_of(k, b);
    if (ea == nullptr && eb == nullptr) {
        EqClass *e = new EqClass{nullptr, {a, b}, 0};
        append_class(k, e);
        return e;
    }
    if (ea == nullptr) {
        eb->members.push_back(a);
        return eb;
    }
    if (eb == nullptr) {
        ea->members.push_back(b);
        return ea;
    }
    // A redundant equality, such as a = c after a = b and b = c, changes nothing.
    if (ea == eb) return ea;
    for (pa_ColumnRef *m : eb->members) ea->members.push_back(m);
    remove_class(k, eb);
    return ea;
}

// The pointer is into the pairs vector and is good only until the next push_back, so don't hold it
// across record_pair.
EqPair *pair_of(Closure &k, const pa_ColumnRef *col) {
    for (EqPair &p : k.pairs)
        if (jr_same_column(p.column, col)) return &p;
    return nullptr;
}

// Stores the equality under both columns, so that written_equal needs to look up one side only.
// Duplicates are dropped: the size of equal is the number of distinct partners, which transitive
// counts against the limit.
void record_pair(Closure &k, pa_ColumnRef *a, pa_ColumnRef *b) {
    for (int side = 0; side < 2; side++) {
        pa_ColumnRef *x = side == 0 ? a : b, *y = side == 0 ? b : a;
        EqPair *p = pair_of(k, x);
        if (p == nullptr) {
            k.pairs.push_back(EqPair{x, {}});
            p = &k.pairs.back();
        }
        bool have = false;
        for (pa_ColumnRef *e : p->equal) have = have || jr_same_column(e, y);
        if (!have) p->equal.push_back(y);
    }
}

// Tests direct equalities only: after a = b and b = c, a and c share a class but are not yet
// written equal.
bool written_equal(Closure &k, const pa_ColumnRef *a, const pa_ColumnRef *b) {
    EqPair *p = pair_of(k, a);
    if (p == nullptr) return false;
    for (pa_ColumnRef *e : p->equal)
        if (jr_same_column(e, b)) return true;
    return false;
}

// An equality between two different plain columns of the scope.
bool join_equality(const Closure &k, pa_Node *pred, pa_ColumnRef **a, pa_ColumnRef **b) {
    // The outputs are set only on success. A column compared with itself is refused, since it
    // would make a class with the same member twice.
    if (pred->type != E_EQ) return false;
    pa_ColumnRef *x = jr_plain_column(static_cast<pa_Binary *>(pred)->left);
    pa_ColumnRef *y = jr_plain_column(static_cast<pa_Binary *>(pred)->right);
    if (x == nullptr || y == nullptr || jr_same_column(x, y) || !in_scope(k, x) || !in_scope(k, y)) return false;
    *a = x;
    *b = y;
    return true;
}

// Refers only to the scope's columns (and constants): no subqueries, no
// outer columns, no user functions.
bool scope_only(const Closure &k, pa_Node *e) {
    return jr_walk(e, [&](pa_Node *n) {
        switch (pa_node_class(n->type)) {
        case PA_CLASS_BLOCK:
        case PA_CLASS_JOIN: return false;
        case PA_CLASS_CALL: return jr_is_free_builtin(n);
        case PA_CLASS_VIEW_COLUMN: {
            pa_ColumnRef *col = jr_plain_column(n);
            return col != nullptr && in_scope(k, col);
        }
        case PA_CLASS_LEAF:
            if (n->type == E_COLUMN) {
                pa_ColumnRef *col = jr_plain_column(n);
                return col != nullptr && in_scope(k, col);
            }
            return n->type != E_ALIAS_REF && n->type != E_QUERY_COLUMN;
        default: return true;
        }
    });
}

// Works in two passes over the conjuncts: column = column first, then column = expression. The
// second pass records no pairs, because the equality it finds is not written anywhere; transitive
// can then add it. From a = x + 1 and b = x + 1 come the class {a, b} and later a = b.
void build_classes(Closure &k, const std::vector<pa_Node *> &conj) {
    for (pa_Node *p : conj) {
        pa_ColumnRef *a, *b;
        if (!join_equality(k, p, &a, &b)) continue;
        if (k.eqDomainWord == 0) k.eqDomainWord = p->domain_word;
        join_columns(k, a, b);
        record_pair(k, a, b);
    }
    // column = expression pairs: two with equivalent expressions make their
    // columns one class.
    struct ColExpr {
        pa_ColumnRef *col;
        pa_Node *expr;
    };
    std::vector<ColExpr> forms;
    for (pa_Node *p : conj) {
        if (p->type != E_EQ) continue;
        pa_Node *l = static_cast<pa_Binary *>(p)->left, *r = static_cast<pa_Binary *>(p)->right;
        pa_ColumnRef *cl = jr_plain_column(l), *cr = jr_plain_column(r);
        if (cl != nullptr && cr != nullptr) continue;
        // A constant side is left out, parenthesised or not: a = 5 is a restriction, which
        // transfer copies to the class of a, and not a form to match against b = 5.
        if (cl != nullptr && in_scope(k, cl) && !IsConstantLeaf(SkipParens(r, nullptr)) && scope_only(k, r))
            forms.push_back({cl, r});
        else if (cr != nullptr && in_scope(k, cr) && !IsConstantLeaf(SkipParens(l, nullptr)) && scope_only(k, l))
            forms.push_back({cr, l});
    }
    for (size_t i = 0; i < forms.size(); i++)
        for (size_t j = i + 1; j < forms.size(); j++) {
            // One column equal to the same expression twice gives nothing to join.
            if (jr_same_column(forms[i].col, forms[j].col)) continue;
            if (!ExprEquivalentCtx(k.c, forms[i].expr, forms[j].expr, 0)) continue;
            EqClass *e = join_columns(k, forms[i].col, forms[j].col);
            // The mark -1 keeps transitive from adding equalities between two columns of the same
            // table in this class.
            e->mark = -1;
        }
    // Marked again after the merging is done, because a merge can drop a mark. This also reaches
    // classes built from plain equalities alone when a member has an expression form: a = b with a
    // = x + 1 marks {a, b}.
    for (const ColExpr &f : forms)
        if (EqClass *e = class_of(k, f.col)) e->mark = -1;
}

// The one column of the scope a predicate restricts, or null.
pa_ColumnRef *restricted_column(const Closure &k, pa_Node *pred) {
    pa_ColumnRef *a, *b;
    if (join_equality(k, pred, &a, &b)) return nullptr;
    pa_ColumnRef *only = nullptr;
    bool ok = jr_walk(pred, [&](pa_Node *n) {
        switch (pa_node_class(n->type)) {
        case PA_CLASS_UNARY:
        case PA_CLASS_BINARY:
        case PA_CLASS_TERNARY:
        case PA_CLASS_MEMBER: return true;
        case PA_CLASS_CALL: return jr_is_free_builtin(n);
        case PA_CLASS_VIEW_COLUMN:
        case PA_CLASS_LEAF: {
            if (n->type == E_COLUMN || n->type == E_VIEW_COLUMN) {
                pa_ColumnRef *col = jr_plain_column(n);
                if (col == nullptr || !in_scope(k, col)) return false;
                // A second, different column ends the search: a > 1 restricts a, while a < b
                // restricts neither.
                if (only != nullptr && !jr_same_column(only, col)) return false;
                only = col;
                return n->type == E_COLUMN;  // a view column's target is not walked
            }
            return n->type != E_ALIAS_REF && n->type != E_QUERY_COLUMN;
        }
        // Casts and IN lists end up here along with blocks and joins.
        default: return false;
        }
    });
    // Still null for a predicate without columns, such as a comparison of two constants.
    return ok ? only : nullptr;
}

// Compares by meaning over the flattened conjuncts, so a restriction already present is not added
// twice, including when inference runs again over a list it has extended.
bool holds_equivalent(AnnotationContext *c, pa_List *list, pa_Node *pred) {
    std::vector<pa_Node *> conj;
    jr_conjuncts(list, &conj);
    for (pa_Node *p : conj)
        if (ExprEquivalentCtx(c, p, pred, 0)) return true;
    return false;
}

// The result may be null, and the list it points to may be empty; callers check for both.
pa_List **node_list(pa_Node *node) {
    if (pa_node_class(node->type) == PA_CLASS_JOIN || node->type == E_FROM_ITEM)
        return &static_cast<pa_Block *>(node)->predicates;
    return jr_where_list(node);
}

// The tables whose columns the enclosing predicates may not lend: those
// on the null-supplying side of the node.
void null_side_tables(pa_Node *node, std::vector<pa_TableName *> *out) {
    // Above t1 LEFT JOIN t2 ON t1.a = t2.a, the predicate t2.a IS NULL holds for null-extended
    // rows. Lent to the ON list as t1.a IS NULL, it would stop real matches and turn those rows
    // into null-extended ones. Other join types add no tables.
    if (node->type == E_LEFT_JOIN) jr_from_tables(jr_right(node), out);
    else if (node->type == E_RIGHT_JOIN) jr_from_tables(jr_left(node), out);
    else if (node->type == E_FULL_OUTER_JOIN) jr_from_tables(node, out);
}

// The returned head must be stored, since appending to an empty list makes a new one.
pa_List *append_linked(Closure &k, pa_List *list, pa_Node *pred) {
    AddScopeLink(k.c, pred, k.node);
    return pa_list_append_one(list, pa_list_cell(k.c->heap, pred, 0));
}

// Every column of tree that is col becomes a reference to m's column.
void rebind_columns(pa_Node *tree, const pa_ColumnRef *col, const pa_ColumnRef *m) {
    // The references are collected first and changed afterwards, so the walk does not run over
    // nodes whose type and target are being replaced.
    std::vector<pa_ColumnRef *> hits;
    jr_walk(tree, [&](pa_Node *n) {
        if (n->type == E_COLUMN || n->type == E_VIEW_COLUMN) {
            pa_ColumnRef *d = static_cast<pa_ColumnRef *>(n);
            if (d->table != nullptr && jr_same_column(d, col)) hits.push_back(d);
        }
        return true;
    });
    for (pa_ColumnRef *d : hits) {
        // The reference leaves its old table's chain before table is overwritten, because that
        // field is the way to the chain; it then goes to the head of the new table's chain.
        pa_TableName *from = static_cast<pa_TableName *>(d->table);
        for (pa_ColumnRef **at = &from->ref_chain; *at != nullptr; at = &(*at)->next_in_table)
            if (*at == d) {
                *at = d->next_in_table;
                break;
            }
        pa_TableName *to = static_cast<pa_TableName *>(m->table);
        d->type = m->type;
        d->table = to;
        d->qualifier = m->qualifier;
        d->name = m->name;
        d->target = m->target;
        d->ref_no = m->ref_no;
        d->column_no = m->column_no;
        // Type and size must follow the column, as the copied predicate now reads m's values.
        d->domain_word = m->domain_word;
        d->size = m->size;
        d->next_in_table = to->ref_chain;
        to->ref_chain = d;
    }
}

// Copies single-column restrictions to the rest of the column's class: with {a, b, c}, a > 5 adds
// b > 5 and c > 5. The predicates are a snapshot taken by the caller, so the copies are not
// transferred in turn. False means a copy could not be made.
bool transfer(Closure &k, pa_List **list, const std::vector<pa_Node *> &preds, bool enclosing) {
    std::vector<pa_TableName *> skip;
    if (enclosing) null_side_tables(k.node, &skip);
    // When an ON list is being extended, this is the join's separate predicate list; a restriction
    // found there is not repeated in the ON list.
    pa_List **own = node_list(k.node);
    for (pa_Node *p : preds) {
        pa_ColumnRef *col = restricted_column(k, p);
        if (col == nullptr || jr_has_table(skip, col->table)) continue;
        EqClass *e = class_of(k, col);
        if (e == nullptr) continue;
        std::vector<pa_ColumnRef *> members = e->members;
        for (pa_ColumnRef *m : members) {
            // Members whose types do not compare with the column's get no copy.
            if (jr_same_column(m, col) || !jr_comparable(m->domain(), col->domain())) continue;
            pa_Node *copy = jr_copy_bound(k.c, p);
            if (copy == nullptr) return false;
            rebind_columns(copy, col, m);
            // The check needs the rebound copy, since it is the predicate on m that may exist
            // already.
            if (holds_equivalent(k.c, *list, copy) || (own != nullptr && holds_equivalent(k.c, *own, copy))) continue;
            *list = append_linked(k, *list, copy);
        }
    }
    return true;
}

// Adds the missing equalities between class members. From a = b and b = c, a starts with one
// partner, b is skipped as written, and a = c is added; b then has both partners and gets nothing
// more.
bool transitive(Closure &k, pa_List **list) {
    const int limit = eq_limit(k.c);
    for (EqClass *e = k.classes; e != nullptr; e = e->next) {
        const std::vector<pa_ColumnRef *> members = e->members;
        for (size_t i = 0; i + 1 < members.size(); i++) {
            pa_ColumnRef *m = members[i];
            EqPair *p = pair_of(k, m);
            // Taken as a number now, because record_pair below may move the vector that p points
            // into.
            int count = p != nullptr ? int(p->equal.size()) : 0;
            for (size_t j = i + 1; j < members.size() && count < limit; j++) {
                pa_ColumnRef *n = members[j];
                if (jr_same_column(m, n) || written_equal(k, m, n)) continue;
                if (!jr_comparable(m->domain(), n->domain())) continue;
                // Under the lower limit of 5, same-table equalities are left out for unmarked
                // classes too.
                if ((e->mark == -1 || limit == 5) && m->table == n->table) continue;
                // The new equality gets its own column nodes; the members belong to the predicates
                // they came from.
                pa_Node *a = jr_copy_bound(k.c, m);
                pa_Node *b = a != nullptr ? jr_copy_bound(k.c, n) : nullptr;
                if (b == nullptr) return false;
                pa_Node *eq = MakeBinaryLinked(k.c, E_EQ, a, b);
                if (eq == nullptr) return false;
                eq->domain_word = k.eqDomainWord;
                *list = append_linked(k, *list, eq);
                // Recorded so that n's turn counts this partner, and so that pairsOut reports
                // added equalities along with written ones.
                record_pair(k, m, n);
                count++;
            }
        }
    }
    return true;
}

}  // namespace

// Storage class 2 is a table's server type (ITable::ServerType) 2: a table
// the analytic store keeps.
int eq_limit(AnnotationContext *c) { return srv_kj_mode() && UsesSpecialTable(c, 2) ? 5 : 10; }

// Frees the class nodes only; the member columns belong to the parse tree.
void eq_free(EqClass *classes) {
    while (classes != nullptr) {
        EqClass *n = classes->next;
        delete classes;
        classes = n;
    }
}

// Returns the extended list, the same list when there is nothing to infer, or null when a copy
// failed. A caller passing classesOut owns the classes, even after a failure, and must call
// eq_free. pairsOut is left untouched on the early returns.
pa_List *eq_infer_list(AnnotationContext *context, pa_Node *node, pa_List *list, pa_List *enclosing, pa_Node *scope,
                       EqClass **classesOut, std::vector<EqPair> *pairsOut) {
    if (classesOut != nullptr) *classesOut = nullptr;
    if (node->type == E_GROUP && node == scope) return list;
    Closure k;
    k.c = context;
    k.node = node;
    jr_from_tables(pa_node_class(scope->type) == PA_CLASS_JOIN ? scope : jr_from_root(scope), &k.scope);
    std::vector<pa_Node *> conj;
    jr_conjuncts(list, &conj);
    // Only the list's own equalities form classes. The enclosing predicates merely lend
    // restrictions to them.
    build_classes(k, conj);
    if (k.classes == nullptr) return list;
    bool ok = transfer(k, &list, conj, false);
    if (ok && enclosing != nullptr) {
        std::vector<pa_Node *> outer;
        jr_conjuncts(enclosing, &outer);
        ok = transfer(k, &list, outer, true);
    }
    if (ok) ok = transitive(k, &list);
    if (classesOut != nullptr) *classesOut = k.classes;
    else eq_free(k.classes);
    if (pairsOut != nullptr) *pairsOut = k.pairs;
    return ok ? list : nullptr;
}

namespace {

// Closes the node's own list, then a join's ON list, then goes down the FROM tree with the same
// scope.
void infer_node(AnnotationContext *c, pa_Node *node, pa_Node *scope, bool noDescend) {
    if (node == nullptr || err_pending()) return;
    pa_List **list = node_list(node);
    if (list != nullptr && *list != nullptr) {
        EqClass *classes = nullptr;
        pa_List *r = eq_infer_list(c, node, *list, nullptr, scope, &classes, nullptr);
        // On failure the node keeps the list pointer it had.
        if (r != nullptr) *list = r;
        std::vector<pa_ColumnRef *> members;
        for (EqClass *e = classes; e != nullptr; e = e->next) members.insert(members.end(), e->members.begin(), e->members.end());
        // An equality can be true only when both sides are non-null, so the class members are
        // passed on as columns to be tested for it. This comes after *list is stored, and the
        // scope links are made last over the list as it then stands.
        AddIsNotNullPredicates(c, node, members);
        LinkScopesList(c, *list, node);
        eq_free(classes);
    }
    if (pa_node_class(node->type) == PA_CLASS_JOIN) {
        pa_Join *j = static_cast<pa_Join *>(node);
        if (j->on_list != nullptr && !jr_null_supplied(node)) {
            pa_List *enclosing = nullptr;
            std::vector<pa_Node *> holders;
            if (scope->type == E_SELECT || scope->type == E_GROUP || scope->type == E_UPDATE ||
                scope->type == E_DELETE) {
                // The block's FROM root's predicates, and the WHERE list not
                // yet placed there.
                if (pa_Node *root = jr_from_root(scope)) holders.push_back(root);
                holders.push_back(jr_where_owner(scope));
            } else if (pa_node_class(scope->type) == PA_CLASS_JOIN) {
                holders.push_back(scope);
            }
            // New cells are made around the same predicates, so the holders' own lists are not
            // relinked. The node's own predicates do not count as enclosing when it is itself the
            // root or the scope.
            for (pa_Node *h : holders)
                for (pa_List *l = static_cast<pa_Block *>(h)->predicates; l != nullptr; l = l->next)
                    if (h != node) enclosing = pa_list_append_one(enclosing, pa_list_cell(c->heap, l->item, 0));
            if (enclosing != nullptr) {
                EqClass *classes = nullptr;
                // For t1 LEFT JOIN t2 ON t1.a = t2.a WHERE t1.a = 5, the ON list gives the class
                // {t1.a, t2.a} and gains t2.a = 5, while the WHERE list is not changed here.
                pa_List *r = eq_infer_list(c, node, j->on_list, enclosing, scope, &classes, nullptr);
                if (r != nullptr) j->on_list = r;
                LinkScopesList(c, j->on_list, node);
                eq_free(classes);
            }
        }
    }
    // Concerns the starting node only: the recursive calls below pass false.
    if (noDescend) return;
    if (pa_node_class(node->type) == PA_CLASS_JOIN) {
        for (pa_Node *ch = jr_left(node); ch != nullptr; ch = sem_next_of(ch)) infer_node(c, ch, scope, false);
    } else if (node->type != E_FROM_ITEM && node->type != E_TABLE_NAME) {
        infer_node(c, jr_from_root(node), scope, false);
    }
}

}  // namespace

// Changes the lists in place; a pending request error stops the descent.
void eq_infer_block(AnnotationContext *context, pa_Node *node, pa_Node *scope, bool noDescend) {
    infer_node(context, node, scope, noDescend);
}
