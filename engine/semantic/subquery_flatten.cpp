// Subquery flattening: a subquery of a WHERE conjunct (compared through
// ANY, compared directly, or tested by EXISTS) becomes an inner join of its
// block when its tables yield at most one row per outer row, or when the
// block's rows are known distinct and DISTINCT may be added to remove the
// duplicates the join brings. Subqueries under ANY, ALL and EXISTS are
// first cleaned of what cannot matter there.
#include "engine/parser/query_records.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/equivalence.h"
#include "engine/semantic/join_rewrites.h"
#include "engine/semantic/node_init.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/scope_links.h"
#include "engine/server/rewrite_settings.h"

namespace {

// A limit record of kind 0 counts as no limit; subquery_clean switches a limit off by setting that
// kind.
bool has_limit(const pa_QueryHead *q) { return q->row_limit != nullptr && q->row_limit->kind != 0; }

// With an order, a limit or window functions, removing duplicates can change more than the number
// of equal rows, so subquery_clean keeps the DISTINCT of such a block.
bool not_pushable(const pa_Select *s) {
    return s->order_by != nullptr || has_limit(s) || s->window_list != nullptr;
}

// Drops duplicate removal from a query expression where only the presence of a value matters. A
// SELECT loses bits 0x01, 0x04 and 0x10, so flags of 0x1D become 0x08; a set operation passes the
// call on to both operands, and only UNION has its own flag cleared.
void clear_distinct(pa_Node *q) {
    if (q == nullptr) return;
    if (q->type == E_SELECT) {
        static_cast<pa_Select *>(q)->query_flags &= uint8_t(~0x15u);
    } else if (q->type == E_UNION || q->type == E_INTERSECT || q->type == E_EXCEPT) {
        pa_SetOperation *so = static_cast<pa_SetOperation *>(q);
        if (q->type == E_UNION) so->set_flags &= uint8_t(~1u);
        clear_distinct(so->input);
        // The second operand is chained behind the first.
        clear_distinct(so->input != nullptr ? sem_next_of(so->input) : nullptr);
    }
}

// The nearest enclosing node that is not a parenthesis, or null for a block that nothing encloses.
pa_Node *enclosing_test(pa_Node *s) {
    pa_Node *up = GetEnclosingNode(s);
    while (up != nullptr && up->type == E_PAREN) up = GetEnclosingNode(up);
    return up;
}

// Relies on the comparison node types lying side by side from E_EQ to E_LT; a type inserted
// between them would count as a comparison.
bool is_comparison(uint32_t t) { return t >= E_EQ && t <= E_LT; }

// Compares node addresses, so an equal predicate elsewhere in the list does not match.
bool is_conjunct_of(pa_Node *pred, pa_List *list) {
    std::vector<pa_Node *> conj;
    jr_conjuncts(list, &conj);
    for (pa_Node *p : conj)
        if (p == pred) return true;
    return false;
}

// Takes a conjunct out of the list it lies in (its cell, or the AND that
// holds it, replaced by the other operand).
bool detach_conjunct(AnnotationContext *c, pa_Node *owner, pa_List **list, pa_Node *pred) {
    for (pa_List *l = *list; l != nullptr; l = l->next)
        if (SkipParens(static_cast<pa_Node *>(l->item), nullptr) == pred) {
            *list = ListRemoveCellLinked(c, *list, l, owner);
            return true;
        }
    // The predicate is no list item of its own, so it must be an operand of an AND. For a AND (b)
    // with b to go, child climbs to the parenthesis, the sibling is a, and a takes the place of
    // the AND.
    pa_Node *child = pred;
    pa_Node *up = GetEnclosingNode(pred);
    while (up != nullptr && up->type == E_PAREN) {
        child = up;
        up = GetEnclosingNode(up);
    }
    if (up == nullptr || up->type != E_AND) return false;
    pa_Binary *a = static_cast<pa_Binary *>(up);
    pa_Node *sibling = a->left == child ? a->right : a->left;
    pa_Node *parent = GetEnclosingNode(up);
    // The last refusal: up to here nothing has been changed, and from here on the links are.
    if (parent == nullptr) return false;
    // Both operands are unlinked from the AND before the sibling is moved up, so that neither
    // keeps a link to a node that leaves the tree.
    RemoveScopeLink(c, sibling, up);
    RemoveScopeLink(c, child, up);
    const int kind = pa_node_class(parent->type) == PA_CLASS_BLOCK || pa_node_class(parent->type) == PA_CLASS_JOIN ? 1 : 0;
    return ReplaceChild(c, up, sibling, parent, kind) != nullptr;
}

// Walks the addresses of the links, so the first subquery needs no special case; a block that is
// not in the chain changes nothing.
void unchain_subquery(pa_Node *block, pa_Node *s) {
    pa_Node **at = &static_cast<pa_QueryHead *>(block)->subqueries;
    for (; *at != nullptr; at = &static_cast<pa_Block *>(*at)->next_subquery)
        if (*at == s) {
            *at = static_cast<pa_Block *>(s)->next_subquery;
            static_cast<pa_Block *>(s)->next_subquery = nullptr;
            return;
        }
}

}  // namespace

// What may be cleaned depends on the test around the subquery. A block with no enclosing node,
// such as a statement's outermost one, is left as it is.
void subquery_clean(AnnotationContext *c, pa_Node *s) {
    pa_Node *test = enclosing_test(s);
    if (test == nullptr) return;
    if (s->type != E_SELECT) {
        if (test->type == E_ANY || test->type == E_ALL || test->type == E_EXISTS) clear_distinct(s);
        return;
    }
    pa_Select *q = static_cast<pa_Select *>(s);
    // An EXISTS asks only whether there is a row, so the select list hardly matters and a limit of
    // one row changes nothing. Switching the limit off has to come first: for EXISTS (SELECT
    // DISTINCT a ... ORDER BY a) limited to one row, kind 0 lets the next steps drop the ORDER BY
    // and then the DISTINCT.
    if (test->type == E_EXISTS) {
        if (q->input != nullptr) SimplifyExistsSelectList(c, q);
        if (q->row_limit != nullptr && uq_limit_is_one(q->row_limit)) q->row_limit->kind = 0;
    }
    if (test->type != E_ANY && test->type != E_ALL && test->type != E_EXISTS) return;
    // Under a limit the order decides which rows remain, so it is kept there.
    if (!has_limit(q)) q->order_by = nullptr;
    // Runs after the ORDER BY is gone, since not_pushable would otherwise hold the DISTINCT back.
    if (!not_pushable(q)) clear_distinct(q);
}

// Climbs from the subquery to the comparison, CONTAINS or EXISTS that tests it. The first node
// that is not passed over decides: ALL or an arithmetic operator in between gives null, so the
// subquery stays where it is.
pa_Node *subquery_predicate(AnnotationContext *, pa_Node *s, pa_Node *block, bool inWhere) {
    pa_Node *p = nullptr;
    for (pa_Node *up = GetEnclosingNode(s); up != nullptr; up = GetEnclosingNode(up)) {
        if (up->type == E_PAREN || up->type == E_ANY || up->type == E_ALIAS_REF) continue;
        // This check must precede the next line, which passes over the view columns without the
        // flag.
        if (up->type == E_VIEW_COLUMN && (static_cast<pa_ColumnRef *>(up)->ref_flags & 0x08) != 0) return nullptr;
        if (up->type == E_VIEW_COLUMN || up->type == E_ALIAS || up->type == E_MEMBER) continue;
        if (is_comparison(up->type) || up->type == E_CONTAINS || up->type == E_EXISTS) p = up;
        break;
    }
    // Without inWhere the predicate is returned wherever it stands. Otherwise it must be a
    // conjunct, since only then does each result row have to satisfy it, as a join condition
    // requires.
    if (p == nullptr || !inWhere) return p;
    pa_List **w = jr_where_list(block);
    pa_Node *root = jr_from_root(block);
    // The FROM root's predicates count too: an earlier flattening puts the predicates it keeps
    // there.
    if ((w != nullptr && is_conjunct_of(p, *w)) ||
        (root != nullptr && is_conjunct_of(p, static_cast<pa_Block *>(root)->predicates)))
        return p;
    return nullptr;
}

// Merges the subquery s, tested by predicate p, into the block b. The caller has already checked
// that the join keeps the result and that the select list is not empty; *changed is set to 1 once
// the merge is complete.
pa_Node *flatten_into(AnnotationContext *c, pa_Node *s, pa_Node *p, pa_Node *b, int *changed) {
    if (!(b->type == E_SELECT || b->type == E_UPDATE || b->type == E_DELETE)) return b;
    pa_Select *sq = static_cast<pa_Select *>(s);
    pa_Node *sFrom = sq->input;
    if (sFrom == nullptr) return b;
    // The predicate's operand that held the subquery gets its first item.
    if (p->type != E_EXISTS) {
        // Turns x = ANY (SELECT y FROM t) into x = y. Aliases around the item are stripped, as
        // their select list goes away.
        pa_Binary *bp = static_cast<pa_Binary *>(p);
        pa_Node *item = static_cast<pa_Node *>(sq->select_list->item);
        while (item->type == E_ALIAS) item = static_cast<pa_Alias *>(item)->expr;
        // The subquery is on the right when it stands there directly or under ANY; otherwise it
        // was the left operand.
        pa_Node *holder = SkipParens(bp->right, nullptr);
        pa_Node **slot = holder == s || (holder->type == E_ANY && static_cast<pa_Unary *>(holder)->operand == s)
                             ? &bp->right
                             : &bp->left;
        // The item is moved, not copied, so its links into the old select list go before it is
        // linked to the predicate.
        ClearScopeLinks(c, item);
        *slot = item;
        AddScopeLink(c, item, p);
    }
    pa_List **where = jr_where_list(b);
    pa_Node *whereOwner = jr_where_owner(b);
    pa_Node *root = jr_from_root(b);
    bool fromRoot = false;
    // The predicate may lie in the WHERE or on the FROM root, the two places subquery_predicate
    // accepts.
    if (!detach_conjunct(c, whereOwner, where, p)) {
        if (root == nullptr || !detach_conjunct(c, root, &static_cast<pa_Block *>(root)->predicates, p)) return b;
        fromRoot = true;
    }
    (void)fromRoot;
    // The new FROM tree: the subquery's FROM and the block's, side by side.
    pa_Node **rootSlot = jr_from_root_slot(b);
    // Read before the relinking below, which gives the root a new enclosing node.
    pa_Node *rootParent = root != nullptr ? GetEnclosingNode(root) : nullptr;
    RemoveScopeLink(c, sFrom, s);
    pa_Node *newRoot = sFrom;
    pa_Join *j = nullptr;
    // A block with a FROM gets a comma join whose input chain is the subquery's tree, then the old
    // root, then null. A block without one takes over the subquery's tree as its root.
    if (root != nullptr) {
        j = static_cast<pa_Join *>(pa_node_new(c->heap, E_JOIN_COMMA, s->line));
        InitFromTreeNode(j);
        j->input = sFrom;
        static_cast<pa_Block *>(sFrom)->next = root;
        static_cast<pa_Block *>(root)->next = nullptr;
        AddScopeLink(c, sFrom, j);
        // The old link goes before the new one is made, so the root is not linked to two parents.
        if (rootParent != nullptr) RemoveScopeLink(c, root, rootParent);
        AddScopeLink(c, root, j);
        newRoot = j;
    }
    *rootSlot = newRoot;
    // UPDATE's and DELETE's input is their FROM tree as well.
    if ((b->type == E_UPDATE || b->type == E_DELETE) && static_cast<pa_Block *>(b)->input == root)
        static_cast<pa_Block *>(b)->input = newRoot;
    // The new root takes the old root's parent; with no such parent it is linked to the WHERE
    // owner for a SELECT and to the block itself for UPDATE and DELETE.
    AddScopeLink(c, newRoot, rootParent != nullptr ? rootParent : (b->type == E_SELECT ? whereOwner : b));
    // The subquery's tables, subqueries and WHERE move to the block.
    pa_QueryHead *bq = static_cast<pa_QueryHead *>(b);
    // The cells themselves move, so each table belongs to one list only. The merge mark lets
    // subquery_flatten tell these tables from the block's own when it looks for view bodies.
    while (pa_List *cell = sq->table_refs) {
        sq->table_refs = cell->next;
        static_cast<pa_TableName *>(cell->item)->ref_flags |= PA_TREF_FROM_MERGE;
        bq->table_refs = pa_list_append_one(bq->table_refs, cell);
    }
    unchain_subquery(b, s);
    // The inner subqueries are taken from the front and appended at the end, which keeps their
    // order. Each needs the new enclosing block, since the old one disappears.
    while (pa_Node *inner = sq->subqueries) {
        sq->subqueries = static_cast<pa_Block *>(inner)->next_subquery;
        static_cast<pa_Block *>(inner)->next_subquery = nullptr;
        static_cast<pa_Block *>(inner)->enclosing_block = b;
        pa_Node **at = &bq->subqueries;
        while (*at != nullptr) at = &static_cast<pa_Block *>(*at)->next_subquery;
        *at = inner;
    }
    pa_Node *holder = j != nullptr ? static_cast<pa_Node *>(j) : newRoot;
    pa_List **target = &static_cast<pa_Block *>(holder)->predicates;
    // The subquery's conditions become join conditions, on the new join or, without one, on the
    // moved FROM tree. The loop empties the list cell by cell.
    pa_List **sWhere = jr_where_list(s);
    while (sWhere != nullptr && *sWhere != nullptr) ListMoveCellLinked(c, *sWhere, sWhere, jr_where_owner(s), target, holder);
    // An EXISTS is answered by the join finding a row, so its node is dropped. A comparison must
    // still hold and is put back as a join condition, unless the subquery carries block flag 0x40.
    const bool keep = p->type != E_EXISTS && (sq->block_flags & 0x40) == 0;
    if (keep) {
        AddScopeLink(c, p, holder);
        *target = pa_list_append_one(*target, pa_list_cell(c->heap, p, 0));
    }
    *changed = 1;
    return b;
}

// Cleans the block, finds out whether its rows are distinct, then tries each subquery two ways: a
// plain join when at most one row can match, else a join with DISTINCT added. Returns the same
// block; *changed is set to 1 when a subquery was merged and is otherwise left alone.
pa_Node *subquery_flatten(AnnotationContext *c, pa_Node *b, int *changed) {
    if (!(b->type == E_SELECT || b->type == E_UPDATE || b->type == E_DELETE)) return b;
    pa_QueryHead *bq = static_cast<pa_QueryHead *>(b);
    // KJ mode: the server fronts the analytic store and the statement uses
    // one of its tables (server type 2).
    const bool kj = srv_kj_mode() && UsesSpecialTable(c, 2);
    // The block may itself be a subquery under ANY, ALL or EXISTS; for an outermost block this
    // does nothing.
    subquery_clean(c, b);
    const bool grouped = b->type == E_SELECT && static_cast<pa_Block *>(b)->input != nullptr &&
                         static_cast<pa_Block *>(b)->input->type == E_GROUP;
    // The analysis leaves B's DISTINCT as it was: removing it is DISTINCT
    // elimination's step, which reports it.
    bool d = false;
    if (b->type == E_SELECT && !grouped) {
        const uint8_t kept = bq->query_flags & 0x15;
        d = block_rows_distinct(c, b) != 0;
        bq->query_flags |= kept;
    }
    // Flag 0x08 is worked out while it is not yet set, and this pass does not clear it. Special
    // tables, DELETE, procedures, recursive references and view bodies of the block's own set it.
    if ((bq->query_flags & 0x08) == 0) {
        bool mark = b->type == E_DELETE || UsesSpecialTable(c, 2) || UsesSpecialTable(c, 3);
        for (pa_List *l = bq->table_refs; l != nullptr; l = l->next) {
            pa_TableName *t = static_cast<pa_TableName *>(l->item);
            if ((t->ref_flags & PA_TREF_PROCEDURE) != 0) mark = true;
            // A body reference that came in by a merge does not count.
            if ((t->ref_flags & PA_TREF_BODY) != 0 && (t->ref_flags & PA_TREF_FROM_MERGE) == 0) mark = true;
            if ((t->ref_flags & PA_TREF_RECURSIVE) != 0) mark = true;
        }
        if (mark) bq->query_flags |= 0x08;
    }
    pa_Select *bs = b->type == E_SELECT ? static_cast<pa_Select *>(b) : nullptr;
    // With DISTINCT added, each ORDER BY item has to be a select-list position or match a
    // select-list item, because the removed duplicates could differ in other values. SELECT a ...
    // ORDER BY b therefore clears d, and such a block gets no DISTINCT from this pass.
    if (bs != nullptr && (bs->query_flags & 0x01) == 0 && d) {
        for (pa_OrderItem *o = pa_order_items(bs->order_by); o != nullptr && d; o = o->next) {
            bool ok = o->expr != nullptr && o->expr->type == E_INTEGER;
            for (pa_List *l = bs->select_list; l != nullptr && !ok; l = l->next)
                ok = ExprEquivalentCtx(c, o->expr, static_cast<pa_Node *>(l->item), 0) != 0;
            d = ok;
        }
    }
    // Duplicate removal by an added DISTINCT keeps the result only when the
    // block's own rows are known distinct or the block removes duplicates
    // anyway: nothing after this pass keeps the duplicates the block itself
    // would return.
    const bool r = bs != nullptr && (d || (bs->query_flags & 0x01) != 0) && bs->window_list == nullptr && !grouped;
    pa_Node *next = nullptr;
    for (pa_Node *s = bq->subqueries; s != nullptr; s = next) {
        // Read in advance, because a merge clears this link. Inner subqueries are appended at the
        // chain's end, so they are still visited when s was not the last one.
        next = static_cast<pa_Block *>(s)->next_subquery;
        if (err_pending()) return b;
        // Set operations are cleaned but not merged: they have no single FROM tree to move.
        if (s->type != E_SELECT) subquery_clean(c, s);
        if (s->type != E_SELECT) continue;
        subquery_clean(c, s);
        pa_Select *sq = static_cast<pa_Select *>(s);
        const bool sGrouped = sq->input != nullptr && sq->input->type == E_GROUP;
        // Grouping, limits, order and windows work on the subquery's rows as a whole and would
        // give other results over the joined rows. The last two tests make sure there is a FROM to
        // move and an item to compare.
        if (sq->order_by != nullptr || has_limit(sq) || (sq->group_flags & 0x21) != 0 || sGrouped ||
            sq->window_list != nullptr || sq->input == nullptr || sq->select_list == nullptr)
            continue;
        // A select-list alias that the subquery's own clauses refer to
        // would lose its list: such a subquery stays.
        bool referenced = false;
        for (pa_List *l = sq->select_list; l != nullptr && !referenced; l = l->next) {
            pa_Node *item = static_cast<pa_Node *>(l->item);
            referenced = item != nullptr && item->type == E_ALIAS && static_cast<pa_Alias *>(item)->first_ref != nullptr;
        }
        if (referenced) continue;
        pa_Node *p = subquery_predicate(c, s, b, true);
        if (p == nullptr) continue;
        if (kj && (sq->block_flags & 0x10) == 0) {
            // Uncorrelated, only over the one-row system table.
            bool dummies = sq->table_refs != nullptr;
            for (pa_List *l = sq->table_refs; l != nullptr && dummies; l = l->next)
                dummies = uq_is_system_dummy(c, static_cast<pa_TableName *>(l->item));
            if (!dummies) continue;
        }
        if (p->type == E_EXISTS) {
            // Outside KJ mode an EXISTS is merged only when the subquery is correlated and
            // BlockNeedsFullPlacement holds.
            if (!kj && ((sq->block_flags & 0x10) == 0 || !BlockNeedsFullPlacement(c, s))) continue;
            if (SkipParens(static_cast<pa_Unary *>(p)->operand, nullptr) != s) continue;
        } else if (p->type != E_CONTAINS) {
            pa_Node *right = SkipParens(static_cast<pa_Binary *>(p)->right, nullptr);
            pa_Node *left = SkipParens(static_cast<pa_Binary *>(p)->left, nullptr);
            // Only an ANY on the right side qualifies; a subquery compared directly may stand on
            // either side. One buried deeper in an operand is left alone.
            const bool viaAny = right != nullptr && right->type == E_ANY &&
                                SkipParens(static_cast<pa_Unary *>(right)->operand, nullptr) == s;
            if (!viaAny && right != s && left != s) continue;
        } else {
            continue;  // CONTAINS holds no subquery operand this pass can move
        }
        pa_Node *right = p->type != E_EXISTS ? SkipParens(static_cast<pa_Binary *>(p)->right, nullptr) : nullptr;
        // For = ANY the equality pins the selected item to one value, so the uniqueness test may
        // use the select list. With x > ANY (SELECT k ...) several rows can match even when k is
        // unique, so the list is withheld.
        const bool isIn = p->type == E_EQ && right != nullptr && right->type == E_ANY;
        const bool anyForm = right != nullptr && right->type == E_ANY;
        std::vector<pa_TableName *> tables;
        for (pa_List *l = sq->table_refs; l != nullptr; l = l->next) tables.push_back(static_cast<pa_TableName *>(l->item));
        const bool plain = (sq->query_flags & 0x01) == 0 && sq->into == nullptr;
        // With at most one match per outer row the join cannot multiply rows. No DISTINCT is
        // needed, so this way is also open to UPDATE and DELETE.
        if (plain && (anyForm || p->type == E_EXISTS || !anyForm) &&
            uq_subquery_unique(c, tables, s, isIn ? sq->select_list : nullptr)) {
            flatten_into(c, s, p, b, changed);
            continue;
        }
        bool procedure = false;
        for (pa_TableName *t : tables) procedure = procedure || (t->ref_flags & PA_TREF_PROCEDURE) != 0;
        // The way with DISTINCT takes EXISTS and the listed comparisons through ANY. A direct
        // comparison not shown to have one row stays, since the join would hide a second row that
        // SQL treats as an error.
        const bool form = (anyForm && (p->type == E_EQ || p->type == E_GT || p->type == E_GE || p->type == E_LE ||
                                       p->type == E_LT)) ||
                          p->type == E_EXISTS;
        // r is false for UPDATE and DELETE, so bs is not null past this line.
        if (!r || procedure || (sq->query_flags & 0x01) != 0 || !form) continue;
        // A counter of its own shows whether this merge took place; only then may DISTINCT be
        // added.
        int done = 0;
        flatten_into(c, s, p, b, &done);
        if (!done) continue;
        *changed = 1;
        // Sets 0x01 together with 0x10, two of the bits clear_distinct removes. A block that
        // already removes duplicates keeps its flags as they are.
        if ((bs->query_flags & 0x01) == 0) bs->query_flags |= 0x11;
        bs->group_flags &= uint8_t(~0x40u);
    }
    return b;
}
