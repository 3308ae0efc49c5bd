// Same-table reference unification: a block that names one table twice
// under one name (FROM t, t; a modification target that also stands in its
// FROM clause) holds the references in a ring, the first in the block's
// scope list. Each ring becomes one reference: the comma or cross join that
// brings two members together is collapsed, the second member's column
// references move to the first, and with hint reconciliation the members'
// table hints must agree (or are copied to a member that has none).
// Members joined any other way, or on a null-supplying side, are refused.
#include <string.h>
#include <strings.h>

#include <vector>

#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/join_passes.h"
#include "engine/semantic/join_rewrites.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/same_table_unify.h"
#include "engine/semantic/scope_links.h"

namespace {

enum : int {
    ERR_SAME_TABLE = 653,      // SQLCODE -137
    ERR_HINT_CONFLICT = 167,   // SQLCODE -970
};

using join_tree::is_join;
using join_tree::left_of;
using join_tree::right_of;

const char *display_name(const pa_TableName *t) {
    if (t->correlation != nullptr) return t->correlation;
    return t->table_name != nullptr ? t->table_name : "";
}

bool is_comma_or_cross(const pa_Node *n) { return n != nullptr && (n->type == E_JOIN_COMMA || n->type == E_CROSS_JOIN); }

// Whether the child keeps its rows through its parent join.
bool preserved_side(const pa_Node *join, const pa_Node *child) {
    switch (join->type) {
    case E_LEFT_JOIN:
    case E_NATURAL_LEFT_JOIN:
    case E_KEY_LEFT_JOIN: return child != right_of(const_cast<pa_Node *>(join));
    case E_RIGHT_JOIN:
    case E_NATURAL_RIGHT_JOIN:
    case E_KEY_RIGHT_JOIN: return child != left_of(const_cast<pa_Node *>(join));
    case E_FULL_OUTER_JOIN:
    case E_NATURAL_FULL_OUTER_JOIN:
    case E_KEY_FULL_OUTER_JOIN: return false;
    default: return true;
    }
}

// The path from the FROM root down to the FROM item over the reference.
bool path_to(pa_Node *n, const pa_TableName *ref, std::vector<pa_Node *> *path) {
    if (n == nullptr) return false;
    path->push_back(n);
    if (n->type == E_FROM_ITEM && static_cast<pa_FromItem *>(n)->table == ref) return true;
    if (is_join(n) && (path_to(left_of(n), ref, path) || path_to(right_of(n), ref, path))) return true;
    path->pop_back();
    return false;
}

struct Meeting {
    pa_Node *join = nullptr;       // the lowest common join
    pa_Node *parent = nullptr;     // the join's parent join, null at the root
    pa_Node *branchA = nullptr, *branchB = nullptr;  // the join's children towards each
    pa_Node *itemA = nullptr, *itemB = nullptr;
    bool preservedA = true, preservedB = true;
};

bool meet(pa_Node *root, const pa_TableName *a, const pa_TableName *b, Meeting *m) {
    std::vector<pa_Node *> pa, pb;
    if (!path_to(root, a, &pa) || !path_to(root, b, &pb)) return false;
    size_t common = 0;
    while (common < pa.size() && common < pb.size() && pa[common] == pb[common]) ++common;
    if (common == 0 || common >= pa.size() || common >= pb.size()) return false;
    m->join = pa[common - 1];
    if (!is_join(m->join)) return false;
    m->parent = common >= 2 ? pa[common - 2] : nullptr;
    m->branchA = pa[common];
    m->branchB = pb[common];
    m->itemA = pa.back();
    m->itemB = pb.back();
    for (size_t i = common; i < pa.size(); ++i) m->preservedA = m->preservedA && preserved_side(pa[i - 1], pa[i]);
    for (size_t i = common; i < pb.size(); ++i) m->preservedB = m->preservedB && preserved_side(pb[i - 1], pb[i]);
    return true;
}

// The column references of `from` now name `to`, in front of its own.
void move_columns(pa_TableName *from, pa_TableName *to) {
    pa_ColumnRef *last = nullptr;
    for (pa_ColumnRef *r = from->ref_chain; r != nullptr; r = r->next_in_table) {
        r->table = to;
        r->ref_no = to->ref_no;
        last = r;
    }
    if (last == nullptr) return;
    last->next_in_table = to->ref_chain;
    to->ref_chain = from->ref_chain;
    from->ref_chain = nullptr;
}

void drop_body_link(AnnotationContext *c, pa_TableName *t) {
    if (t->derived_query != nullptr) RemoveScopeLink(c, t->derived_query, t);
}

bool has_hints(const pa_TableName *t) {
    return t->lock_granularity <= 2 || t->lock_mode <= 2 || t->isolation != 255 || (t->hint_flags & 0x03) != 0 ||
           t->parallel_degree != -1 || t->index_mode != 1;
}

bool same_hints(const pa_TableName *a, const pa_TableName *b) {
    auto word = [](const pa_TableName *t) {
        return (uint32_t(t->lock_granularity) | uint32_t(t->lock_mode) << 8 | uint32_t(t->isolation) << 16 |
                uint32_t(t->hint_flags) << 24) & 0x03FFFFFFu;
    };
    if (word(a) != word(b) || a->parallel_degree != b->parallel_degree || a->index_mode != b->index_mode ||
        a->index_number != b->index_number)
        return false;
    if ((a->index_name == nullptr) != (b->index_name == nullptr)) return false;
    return a->index_name == nullptr || strcasecmp(a->index_name, b->index_name) == 0;
}

void copy_hints(AnnotationContext *c, const pa_TableName *from, pa_TableName *to) {
    to->lock_granularity = from->lock_granularity;
    to->lock_mode = from->lock_mode;
    to->isolation = from->isolation;
    to->hint_flags = uint8_t((to->hint_flags & ~0x03u) | (from->hint_flags & 0x03u));
    to->parallel_degree = from->parallel_degree;
    to->index_mode = from->index_mode;
    to->index_number = from->index_number;
    SetIndexHintName(c, to, to->heap, from->index_name);
}

// Collapses the join that meets R and N: the join gives way to `keep`'s
// branch, in which the FROM item of the other member gives way to the
// other branch.
void collapse(AnnotationContext *c, pa_Node *block, const Meeting &m, bool keepB) {
    pa_Node *stays = keepB ? m.branchB : m.branchA;
    pa_Node *moves = keepB ? m.branchA : m.branchB;
    pa_Node *item = keepB ? m.itemB : m.itemA;
    // At the root the join hangs under the node that holds the FROM tree:
    // the grouping block of a grouped SELECT, else the block.
    pa_Node *parent = m.parent != nullptr ? m.parent : jr_where_owner(block);
    ReplaceJoinInput(c, parent, m.join, stays);
    if (item == stays) {
        // The branch is the FROM item itself: the other branch takes its place.
        ReplaceJoinInput(c, parent, stays, moves);
        return;
    }
    std::vector<pa_Node *> path;
    pa_TableName *ref = static_cast<pa_TableName *>(static_cast<pa_FromItem *>(item)->table);
    if (!path_to(stays, ref, &path) || path.size() < 2) return;
    ReplaceJoinInput(c, path[path.size() - 2], item, moves);
}

int unify_ring(AnnotationContext *c, pa_Node *block, pa_TableName *r) {
    std::vector<pa_TableName *> members;
    for (pa_TableName *n = r->linked; n != nullptr && n != r && members.size() < 10000; n = n->linked) members.push_back(n);
    const bool reconcile = c->options != nullptr && c->options->hintReconciliation;
    pa_TableName *p = r;
    for (pa_TableName *n : members) {
        if (err_pending()) return 0;
        if (sem_stack_short()) {
            err_raise(SEM_ERR_STACK);
            return 0;
        }
        Meeting m;
        if (!meet(jr_from_root(block), p, n, &m)) continue;  // not in this FROM tree
        if (!reconcile) {
            if (!(m.preservedA && m.preservedB && is_comma_or_cross(m.join))) {
                err_raise1(ERR_SAME_TABLE, display_name(r));
                return 0;
            }
            collapse(c, block, m, true);
            move_columns(n, r);
            drop_body_link(c, n);
            continue;
        }
        if (has_hints(p) && !has_hints(n)) {
            copy_hints(c, p, n);
        } else if (has_hints(p) && has_hints(n) && !same_hints(p, n)) {
            err_raise1(ERR_HINT_CONFLICT, n->table_name != nullptr ? n->table_name : "");
            return 0;
        }
        if (!((m.preservedA || m.preservedB) && is_comma_or_cross(m.join))) {
            err_raise1(ERR_SAME_TABLE, display_name(p));
            return 0;
        }
        if (!m.preservedB || (m.preservedA && !(m.branchB != nullptr && m.branchB->type == E_JOIN_COMMA))) {
            // P gives way: N's reference stands for both.
            collapse(c, block, m, false);
            MergeTableRefs(c, p, n, block);
            drop_body_link(c, p);
            p = n;
        } else {
            collapse(c, block, m, true);
            move_columns(n, p);
            drop_body_link(c, n);
        }
    }
    for (pa_TableName *n : members) n->linked = n;
    p->linked = p;
    if (p != r) r->linked = r;
    return err_pending() ? 0 : 1;
}

}  // namespace

int UnifySameTableRefs(AnnotationContext *context, pa_Node *node) {
    if (node == nullptr) return 1;
    if (err_pending()) return 0;
    switch (node->type) {
    case E_UPDATE:
    case E_DELETE:
    case E_SELECT: {
        pa_QueryHead *h = static_cast<pa_QueryHead *>(node);
        for (pa_List *l = h->table_refs; l != nullptr;) {
            pa_List *next = l->next;
            pa_TableName *r = static_cast<pa_TableName *>(l->item);
            if (r != nullptr && r->type == E_TABLE_NAME && r->linked != nullptr && r->linked != r &&
                !unify_ring(context, node, r))
                return 0;
            l = next;
        }
        return UnifySameTableRefsList(context, h->subqueries);
    }
    case E_UNION:
    case E_INTERSECT:
    case E_EXCEPT: {
        pa_Node *left = static_cast<pa_Block *>(node)->input;
        if (left == nullptr) return 1;
        if (!UnifySameTableRefs(context, left)) return 0;
        return UnifySameTableRefs(context, sem_next_of(left));
    }
    default: return 1;
    }
}

int UnifySameTableRefsList(AnnotationContext *context, pa_Node *first) {
    for (pa_Node *q = first; q != nullptr; q = static_cast<pa_Block *>(q)->next_subquery)
        if (!UnifySameTableRefs(context, q)) return 0;
    return err_pending() ? 0 : 1;
}
