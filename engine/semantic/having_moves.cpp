// Predicate placement around grouping: HAVING conjuncts that read only
// grouped values move below the grouping, equivalent conjuncts of one
// list are dropped, and so are equivalent GROUP BY items (see
// grouped_rewrite.h).
#include "engine/parser/parse_nodes.h"
#include "engine/request/request_error.h"
#include "engine/semantic/equivalence.h"
#include "engine/semantic/grouped_rewrite.h"
#include "engine/semantic/join_rewrites.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/scope_links.h"
#include "engine/semantic/tree_copy.h"

namespace {

// Works on a block the grouped rewrite has already shaped, where a grouped value is read through a
// reference to an alias in group_list. MoveHavingConjuncts first asks qualifies about a whole
// conjunct, then lets to_grouped_values put the item expressions in place of the references, and
// only then carries the list cell to the grouping block; the test has to come first because the
// rewrite changes the tree in place. The two duplicate removers compare an entry with the later
// ones of its list through ExprEquivalentCtx and take out the earlier one.
bool group_item_alias(const pa_Node *alias, const pa_Group *g) {
    return alias != nullptr && alias->type == E_ALIAS && GetEnclosingNode(alias) == g &&
           ListContains(g->group_list, alias);
}

// Whether the conjunct reads the grouped rows only through GROUP BY items
// (after the grouped rewrite: references to their aliases), constants,
// built-in calls that are neither aggregates nor windows, uncorrelated
// subqueries and columns of enclosing blocks. *reads is set when it reads
// a GROUP BY item.
bool qualifies(pa_Node *n, const pa_Group *g, pa_Node *block, bool *reads, int depth) {
    if (n == nullptr) return true;
    // Past 200 levels the answer is no, which only leaves the conjunct in HAVING, where it gives
    // the same result. The limit also bounds to_grouped_values, which has none of its own and runs
    // only on conjuncts accepted here.
    if (depth > 200) return false;
    switch (pa_node_class(n->type)) {
    case PA_CLASS_LEAF:
        if (n->type == E_ALIAS_REF) {
            // With GROUP BY a HAVING a > 5 AND count(*) > 1, the reference to a has its target in
            // group_list and passes. The reference to count(*) leads to an alias outside that
            // list, so its conjunct stays above the grouping.
            if (group_item_alias(static_cast<pa_ColumnRef *>(n)->target, g)) {
                *reads = true;
                return true;
            }
            return false;
        }
        if (n->type == E_COLUMN || n->type == E_QUERY_COLUMN) {
            pa_ColumnRef *r = static_cast<pa_ColumnRef *>(n);
            if ((r->ref_flags & PA_REF_UNRESOLVED) != 0) return false;
            // A column that still points straight at a table of this block is a row value, not a
            // grouped one, and refuses the conjunct. A column of an enclosing block has the same
            // value above and below the grouping.
            return r->table != nullptr && EnclosingQueryBlock(r->table) != block;
        }
        return true;
    case PA_CLASS_UNARY: return qualifies(static_cast<pa_Unary *>(n)->operand, g, block, reads, depth + 1);
    case PA_CLASS_BINARY:
        return qualifies(static_cast<pa_Binary *>(n)->left, g, block, reads, depth + 1) &&
               qualifies(static_cast<pa_Binary *>(n)->right, g, block, reads, depth + 1);
    case PA_CLASS_TERNARY: {
        pa_Ternary *t = static_cast<pa_Ternary *>(n);
        return qualifies(t->first, g, block, reads, depth + 1) && qualifies(t->second, g, block, reads, depth + 1) &&
               qualifies(t->third, g, block, reads, depth + 1);
    }
    case PA_CLASS_CAST: return qualifies(static_cast<pa_Cast *>(n)->operand, g, block, reads, depth + 1);
    case PA_CLASS_IN_LIST: {
        pa_InList *in = static_cast<pa_InList *>(n);
        if (!qualifies(in->operand, g, block, reads, depth + 1)) return false;
        for (pa_List *l = in->values; l != nullptr; l = l->next)
            if (!qualifies(static_cast<pa_Node *>(l->item), g, block, reads, depth + 1)) return false;
        return true;
    }
    case PA_CLASS_CALL: {
        pa_Call *call = static_cast<pa_Call *>(n);
        // An aggregate or a window needs rows that WHERE has not finished producing, so it cannot
        // move there.
        if (n->type != E_FUNC || call->function_id == 0 || call->window != nullptr ||
            (call->call_flags & PA_CALL_AGGREGATE) != 0 || call->function_class == 3)
            return false;
        for (pa_List *l = call->args; l != nullptr; l = l->next)
            if (!qualifies(static_cast<pa_Node *>(l->item), g, block, reads, depth + 1)) return false;
        return true;
    }
    case PA_CLASS_BLOCK:
        // The subquery is not searched; its flag bit alone decides. to_grouped_values does not
        // descend into blocks either, so a reference to a group alias inside an accepted one would
        // be left unreplaced.
        if (n->type >= E_SELECT && n->type <= E_EXCEPT) return (static_cast<pa_Block *>(n)->block_flags & 0x10) == 0;
        return false;
    default: return false;
    }
}

// Every reference to a GROUP BY item's alias in the subtree becomes a copy
// of the item's expression, linked where the reference was.
bool to_grouped_values(AnnotationContext *c, pa_Node **slot, const pa_Group *g) {
    pa_Node *n = *slot;
    if (n == nullptr) return true;
    switch (pa_node_class(n->type)) {
    case PA_CLASS_LEAF: {
        if (n->type != E_ALIAS_REF) return true;
        pa_ColumnRef *r = static_cast<pa_ColumnRef *>(n);
        if (!group_item_alias(r->target, g)) return true;
        pa_Alias *a = static_cast<pa_Alias *>(r->target);
        // Each reference gets its own copy, since the alias keeps its expression as the GROUP BY
        // item and may be read more than once: GROUP BY a + 1 HAVING a + 1 > 5 AND a + 1 < 9 takes
        // two copies.
        pa_Node *copy = jr_copy_bound(c, a->expr);
        if (copy == nullptr) return false;
        // The reference is about to leave the tree, so it must leave the alias's chain too;
        // DropDuplicateGroupItems walks that chain and would otherwise reach a detached node.
        for (pa_ColumnRef **at = &a->first_ref; *at != nullptr; at = &(*at)->next_ref)
            if (*at == r) {
                *at = r->next_ref;
                break;
            }
        // The parent is read from the old reference, and the copy is then linked under that same
        // node.
        pa_Node *parent = GetEnclosingNode(r);
        *slot = copy;
        LinkScopes(c, copy, parent);
        return !err_pending();
    }
    case PA_CLASS_UNARY: return to_grouped_values(c, &static_cast<pa_Unary *>(n)->operand, g);
    case PA_CLASS_BINARY:
        return to_grouped_values(c, &static_cast<pa_Binary *>(n)->left, g) &&
               to_grouped_values(c, &static_cast<pa_Binary *>(n)->right, g);
    case PA_CLASS_TERNARY: {
        pa_Ternary *t = static_cast<pa_Ternary *>(n);
        return to_grouped_values(c, &t->first, g) && to_grouped_values(c, &t->second, g) &&
               to_grouped_values(c, &t->third, g);
    }
    case PA_CLASS_CAST: return to_grouped_values(c, &static_cast<pa_Cast *>(n)->operand, g);
    case PA_CLASS_IN_LIST: {
        pa_InList *in = static_cast<pa_InList *>(n);
        if (!to_grouped_values(c, &in->operand, g)) return false;
        for (pa_List *l = in->values; l != nullptr; l = l->next)
            if (!to_grouped_values(c, reinterpret_cast<pa_Node **>(&l->item), g)) return false;
        return true;
    }
    case PA_CLASS_CALL:
        for (pa_List *l = static_cast<pa_Call *>(n)->args; l != nullptr; l = l->next)
            if (!to_grouped_values(c, reinterpret_cast<pa_Node **>(&l->item), g)) return false;
        return true;
    default: return true;
    }
}

}  // namespace

int MoveHavingConjuncts(AnnotationContext *context, pa_Node *block) {
    AnnotationContext *c = context;
    if (block == nullptr || block->type != E_SELECT) return 0;
    pa_Select *s = static_cast<pa_Select *>(block);
    if (s->input == nullptr || s->input->type != E_GROUP) return 0;
    pa_Group *g = static_cast<pa_Group *>(s->input);
    // With grouping sets a grouped value is NULL in some rows and its
    // conjunct would filter the rows of every set; without GROUP BY a
    // conjunct on constants alone decides whether the one row exists.
    if (g->grouping_iter != nullptr || g->group_list == nullptr) return 0;
    int moved = 0;
    for (pa_List *cell = s->predicates; cell != nullptr;) {
        // Read now because the cell's next is cleared once it changes lists.
        pa_List *next = cell->next;
        pa_Node *conjunct = static_cast<pa_Node *>(cell->item);
        bool reads = false;
        if (conjunct != nullptr && qualifies(conjunct, g, block, &reads, 0)) {
            // The rewrite writes through this slot, so a conjunct that is nothing but an alias
            // reference is itself replaced; the cell has to take the result back.
            pa_Node *moved_conjunct = conjunct;
            if (!to_grouped_values(c, &moved_conjunct, g)) return moved;
            cell->item = moved_conjunct;
            s->predicates = ListRemoveCellLinked(c, s->predicates, cell, block);
            // The cell is reused in the other list, and a leftover next would drag the remaining
            // HAVING conjuncts along with it.
            cell->next = nullptr;
            g->predicates = pa_list_append_one(g->predicates, cell);
            // The enclosing node has to agree with the list that now holds the conjunct, so the
            // link moves from the SELECT to the grouping block.
            RemoveScopeLink(c, moved_conjunct, block);
            AddScopeLink(c, moved_conjunct, g);
            moved++;
        }
        cell = next;
    }
    return moved;
}

pa_List *DropDuplicateConjuncts(AnnotationContext *context, pa_List *list, pa_Node *owner) {
    for (pa_List *cell = list; cell != nullptr;) {
        pa_List *next = cell->next;
        pa_Node *conjunct = static_cast<pa_Node *>(cell->item);
        bool later = false;
        // Only later cells are compared, so one of several equivalent conjuncts survives: in p, q,
        // p the first p finds the last one and goes, q finds nothing, and q, p remains.
        for (pa_List *l = next; l != nullptr && !later; l = l->next)
            if (conjunct != nullptr && l->item != nullptr &&
                ExprEquivalentCtx(context, conjunct, static_cast<pa_Node *>(l->item), 1))
                later = true;
        // The removed cell may be the head, so the caller has to store the returned list.
        if (later) list = ListRemoveCellLinked(context, list, cell, owner);
        cell = next;
    }
    return list;
}

int DropDuplicateGroupItems(AnnotationContext *context, pa_Node *group) {
    if (group == nullptr || group->type != E_GROUP) return 0;
    pa_Group *g = static_cast<pa_Group *>(group);
    // Under grouping sets each item's position names a set member.
    if (g->grouping_iter != nullptr) return 0;
    int dropped = 0;
    for (pa_List *cell = g->group_list; cell != nullptr;) {
        pa_List *next = cell->next;
        pa_Node *item = static_cast<pa_Node *>(cell->item);
        pa_Node *kept = nullptr;
        // The nearest later equivalent is taken. With three equal items x1, x2, x3, the references
        // of x1 go to x2, and all of them go on to x3 when x2 is dropped in its turn; the result
        // is 2.
        for (pa_List *l = next; l != nullptr && kept == nullptr; l = l->next)
            if (item != nullptr && l->item != nullptr &&
                ExprEquivalentCtx(context, item, static_cast<pa_Node *>(l->item), 0))
                kept = static_cast<pa_Node *>(l->item);
        // Only items the grouped rewrite made aliases of the grouping block
        // are known with every reader: their references move to the kept one.
        if (kept != nullptr && group_item_alias(item, g) && group_item_alias(kept, g)) {
            pa_Alias *from = static_cast<pa_Alias *>(item), *to = static_cast<pa_Alias *>(kept);
            while (pa_ColumnRef *r = from->first_ref) {
                // The old chain advances before next_ref is overwritten for the new one; the loop
                // ends when the dropped alias has no readers left.
                from->first_ref = r->next_ref;
                r->target = to;
                r->next_ref = to->first_ref;
                to->first_ref = r;
            }
            g->group_list = ListRemoveCellLinked(context, g->group_list, cell, g);
            // With no reader left, the dropped alias need not be computed by the grouping block
            // either.
            for (pa_List **at = &g->alias_list; *at != nullptr; at = &(*at)->next)
                if ((*at)->item == item) {
                    *at = (*at)->next;
                    break;
                }
            dropped++;
        }
        cell = next;
    }
    return dropped;
}
