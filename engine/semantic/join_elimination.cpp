// Join elimination: a table reference reached only through the equalities
// of a foreign key towards it, the second of two references to one table
// joined on its whole primary key, and the null-supplying side of an outer
// join that adds no rows and is not read outside its join, are removed.
#include "engine/catalog/column_def.h"
#include "engine/catalog/foreign_key.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/table_def.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/join_passes.h"
#include "engine/semantic/join_rewrites.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/scope_links.h"

namespace {

// Three passes take out FROM entries whose absence leaves the block's result unchanged.
// fk_join_eliminate and selfjoin_eliminate start from table_refs, prove a join redundant from
// catalog keys and the block's conjuncts, and have from_item_remove close the gap in the join
// tree; then they repair the column references that pointed to the removed table.
// outer_join_eliminate walks the join tree from the bottom up and puts the kept side in the join's
// place. In each pass the proof is complete before the join tree is changed, and *changed is set
// to 1 only after a removal.
bool block_kind(const pa_Node *b) {
    return b != nullptr && (b->type == E_SELECT || b->type == E_UPDATE || b->type == E_DELETE);
}

// For set operations and other nodes the passes return before the node is used as a pa_QueryHead.
bool answers_at_once(const pa_Node *b) {
    return !block_kind(b);
}

// The proofs rest on the keys of a TableDef, so references with a body, procedure calls and
// recursive references cannot take part.
bool catalog_table(AnnotationContext *c, pa_TableName *t) {
    return (t->ref_flags & (PA_TREF_BODY | PA_TREF_PROCEDURE | PA_TREF_RECURSIVE | PA_TREF_NO_LOOKUP)) == 0 &&
           SemTableOf(c, t) != nullptr;
}

// The node that stands for the reference in its FROM tree.
pa_Node *from_item_of(pa_TableName *t) {
    // Where a FROM item wraps the table name, the join holds the wrapper as its child, so the
    // wrapper is what must be taken out.
    pa_Node *up = GetEnclosingNode(t);
    return up != nullptr && up->type == E_FROM_ITEM ? up : t;
}

// Only inner joins between the reference's FROM item and the block.
bool inner_path(pa_Node *block, pa_TableName *t) {
    // An outer join on the way up may null-extend the reference or keep rows that do not match, so
    // a climb that meets one is refused. Reaching the block or its grouping node is success;
    // running out of parents is not.
    for (pa_Node *up = GetEnclosingNode(from_item_of(t)); up != nullptr; up = GetEnclosingNode(up)) {
        if (up == block || up->type == E_GROUP) return true;
        if (pa_node_class(up->type) != PA_CLASS_JOIN || !jr_is_inner_join(up->type)) return false;
    }
    return false;
}

bool same_inner_scope(pa_Node *block, pa_TableName *r1, pa_TableName *r2) {
    return inner_path(block, r1) && inner_path(block, r2);
}

// A top-level SELECT whose rows may be changed through it.
bool updatable_top(pa_Node *block) {
    return block->type == E_SELECT && (static_cast<pa_Block *>(block)->block_flags & 0x08) != 0 &&
           static_cast<pa_Block *>(block)->enclosing_block == nullptr;
}

bool from_merge(const pa_TableName *t) { return (t->ref_flags & PA_TREF_FROM_MERGE) != 0; }

// The conjuncts of the WHERE list and of the FROM root's predicates.
std::vector<pa_Node *> block_conjuncts(pa_Node *block) {
    // ON lists and predicates attached below the root are not gathered, so an equality found only
    // there does not count towards a proof.
    std::vector<pa_Node *> out;
    pa_List **w = jr_where_list(block);
    if (w != nullptr) jr_conjuncts(*w, &out);
    if (pa_Node *root = jr_from_root(block)) jr_conjuncts(static_cast<pa_Block *>(root)->predicates, &out);
    return out;
}

int32_t column_no_of(TableDef *def, uint32_t column_id) {
    a_column_def *col = nullptr;
    // The result uses the numbering of column_no in column references, one more than
    // column_number(): 0 becomes 1. An id the table does not know gives -1.
    if (!def->FindColumnById(column_id, &col) || col == nullptr) return -1;
    return int32_t(col->column_number() + 1);
}

pa_Node *other_operand(pa_Node *eq, pa_Node *mine) {
    pa_Binary *b = static_cast<pa_Binary *>(eq);
    // Parentheses are skipped only to find which side is mine. The other side comes back as
    // written, and null means mine is on neither side.
    if (SkipParens(b->left, nullptr) == mine) return b->right;
    if (SkipParens(b->right, nullptr) == mine) return b->left;
    return nullptr;
}

void remove_scope_ref(AnnotationContext *c, pa_Node *block, pa_TableName *t) {
    pa_QueryHead *q = static_cast<pa_QueryHead *>(block);
    // A cell left behind would let later loops over table_refs treat the removed table as still
    // present.
    for (pa_List **at = &q->table_refs; *at != nullptr; at = &(*at)->next)
        if ((*at)->item == t) {
            *at = (*at)->next;
            return;
        }
    (void)c;
}

// Moves every predicate of a list onto the node's predicates.
void move_predicates(AnnotationContext *c, pa_List **from, pa_Node *fromNode, pa_Node *to) {
    // The loop relies on each call taking the head cell off the source list.
    while (*from != nullptr) {
        pa_List *cell = *from;
        ListMoveCellLinked(c, cell, from, fromNode, &static_cast<pa_Block *>(to)->predicates, to);
    }
}

// The references a FROM subtree holds.
std::vector<pa_TableName *> tables_below(pa_Node *n) {
    std::vector<pa_TableName *> out;
    jr_from_tables(n, &out);
    return out;
}

// Climbs from the column until it meets the join; a use in its ON list or in the FROM tree below
// it counts as inside. Running out of parents first means that another clause reads the column.
bool used_only_inside(pa_ColumnRef *col, pa_Node *join) {
    pa_Node *below = col;
    for (pa_Node *up = GetEnclosingNode(col); up != nullptr; below = up, up = GetEnclosingNode(up)) {
        // A conjunct placed on the join filters its result: a use, not
        // part of the join.
        if (up == join) return !ListContains(static_cast<pa_Block *>(join)->predicates, below);
        // An alias can be read from somewhere else, so its references decide, not its own place,
        // and all of them must lie inside the join. An alias without references counts as an
        // outside use.
        if (up->type == E_ALIAS) {
            pa_Alias *a = static_cast<pa_Alias *>(up);
            for (pa_ColumnRef *r = a->first_ref; r != nullptr; r = r->next_ref)
                if (!used_only_inside(r, join)) return false;
            return a->first_ref != nullptr;
        }
    }
    return false;
}

}  // namespace

int from_item_remove(AnnotationContext *context, pa_Node *block, pa_Node *item) {
    // The tests up to the replacement refuse with 0 before anything is touched. The item must be a
    // direct child of a comma or inner join, so a block's only table cannot be removed here.
    pa_Node *join = GetEnclosingNode(item);
    if (join == nullptr || (join->type != E_JOIN_COMMA && join->type != E_INNER_JOIN)) return 0;
    pa_Node *parent = GetEnclosingNode(join);
    if (parent == nullptr) return 0;
    pa_Node *other = jr_left(join) == item ? jr_right(join) : jr_left(join);
    if (other == nullptr || (jr_left(join) != item && jr_right(join) != item)) return 0;
    if (!ReplaceJoinInput(context, parent, join, other)) return 0;
    // What the join and the item carried goes onto the survivor.
    pa_Join *j = static_cast<pa_Join *>(join);
    // Removing B from A JOIN B ON c leaves c on A's predicates, which for an inner join filters
    // the same rows. At this point c may still name columns of B; the calling pass repairs them
    // afterwards.
    move_predicates(context, &j->predicates, join, other);
    move_predicates(context, &j->on_list, join, other);
    move_predicates(context, &static_cast<pa_Block *>(item)->predicates, item, other);
    RemoveScopeLink(context, item, join);
    // The inputs of a join are chained through next, so the removed item must not go on pointing
    // at a node that is still in the tree.
    static_cast<pa_Block *>(item)->next = nullptr;
    std::vector<pa_TableName *> gone;
    jr_from_tables(item, &gone);
    for (pa_TableName *t : gone) remove_scope_ref(context, block, t);
    return 1;
}

pa_Node *fk_join_eliminate(AnnotationContext *c, pa_Node *block, int *changed) {
    if (answers_at_once(block)) return block;
    pa_QueryHead *q = static_cast<pa_QueryHead *>(block);
    std::vector<pa_TableName *> refs;
    for (pa_List *l = q->table_refs; l != nullptr; l = l->next) refs.push_back(static_cast<pa_TableName *>(l->item));
    for (pa_TableName *p : refs) {
        // A target of the statement has to stay, however redundant its join is.
        if (!catalog_table(c, p) || (p->ref_flags & PA_TREF_TARGET) != 0) continue;
        TableDef *pdef = SemTableOf(c, p);
        if (!pdef->EnsureIndexesLoaded() || pdef->PrimaryKey() == nullptr) continue;
        // Rows may be changed through an updatable top-level SELECT, so there only a reference
        // carrying the merge flag may go.
        if (!from_merge(p) && updatable_top(block)) continue;
        for (pa_TableName *ch : refs) {
            // A parent with the merge flag needs a child that has it too; a parent without it may
            // pair with either kind.
            if (ch == p || !catalog_table(c, ch) || (!from_merge(ch) && from_merge(p))) continue;
            TableDef *cdef = SemTableOf(c, ch);
            std::vector<pa_Node *> conj = block_conjuncts(block);
            // A key towards P from C's table, enforced at once: a key
            // checked at commit or not enforced may leave orphans the join
            // would drop.
            std::vector<std::pair<pa_Node *, pa_ColumnRef *>> uses;  // equality, C's column
            bool found = false;
            SysFKey *key = nullptr;
            while (!found && pdef->NextReferencingKey(&key) && key != nullptr) {
                if (key->ForeignTableId() != cdef->table_id || key->CheckOnCommit() || key->NotEnforced()) continue;
                std::vector<std::pair<int32_t, int32_t>> pairs;  // C's column, P's column
                uint32_t cid = 0, pid = 0;
                while (key->NextColumnPair(&cid, &pid)) pairs.push_back({column_no_of(cdef, cid), column_no_of(pdef, pid)});
                if (pairs.empty()) continue;
                uses.clear();
                std::vector<bool> covered(pairs.size(), false);
                bool ok = true;
                size_t count = 0;
                // Every use of the parent must be one side of a key equality with this child. In
                // o.cid = k.id the single reference k.id passes; selecting k.name as well adds a
                // reference whose enclosing node is no such equality, and the key is given up.
                for (pa_ColumnRef *e = p->ref_chain; e != nullptr && ok; e = e->next_in_table) {
                    count++;
                    pa_Node *eq = GetEnclosingNode(e);
                    while (eq != nullptr && eq->type == E_PAREN) eq = GetEnclosingNode(eq);
                    bool conjunct = false;
                    for (pa_Node *x : conj) conjunct = conjunct || x == eq;
                    pa_ColumnRef *f = conjunct && eq->type == E_EQ ? jr_plain_column(other_operand(eq, e)) : nullptr;
                    if (f == nullptr || f->table != ch) {
                        ok = false;
                        break;
                    }
                    bool pairOk = false;
                    // Both columns must belong to the same pair. For a key (a, b) towards (x, y),
                    // a = x covers pair 0 and b = y covers pair 1, while a = y matches neither and
                    // ends the attempt.
                    for (size_t i = 0; i < pairs.size(); i++)
                        if (pairs[i].second == e->column_no && pairs[i].first == f->column_no) {
                            covered[i] = true;
                            pairOk = true;
                        }
                    ok = pairOk;
                    if (ok) uses.push_back({eq, f});
                }
                // With one of two pairs missing, a child row could meet several parent rows, so
                // all must be covered. A parent without column references, a plain product, fails
                // here too because nothing covers its pairs.
                for (bool b : covered) ok = ok && b;
                found = ok && count > 0 && uses.size() == count;
            }
            // A search that stops at a match leaves key set, so it is released here whether or not
            // the removal goes ahead.
            if (key != nullptr) key->Release();
            if (!found || !same_inner_scope(block, p, ch)) continue;
            if (!from_item_remove(c, block, from_item_of(p))) continue;
            q->query_flags |= 0x02;
            *changed = 1;
            // The key promises a parent row only where the child's columns are not null, and the
            // join dropped the other rows. Each equality therefore becomes a null test: o.cid =
            // k.id turns into NOT (o.cid IS NULL), and a two-column key yields two such tests.
            for (auto &u : uses) {
                pa_Binary *eq = static_cast<pa_Binary *>(u.first);
                pa_Node *mine = SkipParens(eq->left, nullptr) == u.second ? eq->right : eq->left;
                pa_Node *keep = SkipParens(eq->left, nullptr) == u.second ? eq->left : eq->right;
                ClearScopeLinks(c, mine);
                RemoveScopeLink(c, keep, u.first);
                pa_Node *isnull = MakeUnaryLinked(c, E_IS_NULL, keep);
                if (isnull == nullptr) return block;
                isnull->domain_word = u.first->domain_word;
                // The equality node becomes the NOT in place, so the list cell holding it needs no
                // change. Both operands had to be picked out before this overwrites them.
                u.first->type = E_NOT;
                static_cast<pa_Unary *>(u.first)->operand = isnull;
                eq->right = nullptr;
                AddScopeLink(c, isnull, u.first);
            }
            // All references to the parent were operands of the equalities just rewritten, so none
            // is left to chain.
            p->ref_chain = nullptr;
            if (!from_merge(p) && from_merge(ch)) q->query_flags |= 0x08;
            break;
        }
    }
    return block;
}

pa_Node *selfjoin_eliminate(AnnotationContext *c, pa_Node *block, int *changed) {
    if (answers_at_once(block)) return block;
    pa_QueryHead *q = static_cast<pa_QueryHead *>(block);
    bool again = true;
    // A removal makes refs and the conjuncts stale, so the search starts over. It ends because
    // each repeat has one table reference less: a, b, c joined by a.id = b.id and b.id = c.id
    // shrink to a in two removals.
    while (again) {
        again = false;
        std::vector<pa_TableName *> refs;
        for (pa_List *l = q->table_refs; l != nullptr; l = l->next) refs.push_back(static_cast<pa_TableName *>(l->item));
        for (size_t i = 0; i < refs.size() && !again; i++)
            for (size_t j = i + 1; j < refs.size() && !again; j++) {
                pa_TableName *r1 = refs[i], *r2 = refs[j];
                if (!catalog_table(c, r1) || !catalog_table(c, r2) || SemTableOf(c, r1) != SemTableOf(c, r2)) continue;
                TableDef *def = SemTableOf(c, r1);
                if (!def->EnsureIndexesLoaded()) continue;
                an_index *pk = def->PrimaryKey();
                if (pk == nullptr || pk->columns.empty()) continue;
                std::vector<pa_Node *> conj = block_conjuncts(block);
                bool all = true;
                // Every primary key column must be equated with itself across the two references.
                // For a key (id, line), a.id = b.id AND a.line = b.line qualifies; a.id = b.id
                // alone does not, since a row could then meet several others.
                for (const an_index_column &col : pk->columns) {
                    if (col.column == nullptr) {
                        all = false;
                        break;
                    }
                    const int32_t no = int32_t(col.column->column_number() + 1);
                    bool seen = false;
                    for (pa_Node *x : conj) {
                        if (x->type != E_EQ) continue;
                        pa_ColumnRef *a = jr_plain_column(static_cast<pa_Binary *>(x)->left);
                        pa_ColumnRef *b = jr_plain_column(static_cast<pa_Binary *>(x)->right);
                        if (a == nullptr || b == nullptr || a->column_no != no || b->column_no != no) continue;
                        seen = seen || (a->table == r1 && b->table == r2) || (a->table == r2 && b->table == r1);
                    }
                    all = all && seen;
                }
                if (!all || !same_inner_scope(block, r1, r2)) continue;
                if (updatable_top(block) && !from_merge(r1) && !from_merge(r2)) continue;
                const bool t1 = (r1->ref_flags & PA_TREF_TARGET) != 0, t2 = (r2->ref_flags & PA_TREF_TARGET) != 0;
                // A target is the one kept, and with two targets neither can go. Without a target
                // r1 stays, unless it carries the merge flag; then r2 stays.
                if (t1 && t2) continue;
                pa_TableName *kept = t1 ? r1 : (t2 || from_merge(r1)) ? r2 : r1;
                pa_TableName *gone = kept == r1 ? r2 : r1;
                if (!from_item_remove(c, block, from_item_of(gone))) continue;
                // Readers of the removed reference now read the same column of the kept one. So
                // a.id = b.id becomes a.id = a.id, which holds in every row because primary key
                // columns are not null. The old chain advances before next_in_table is reused.
                while (pa_ColumnRef *r = gone->ref_chain) {
                    gone->ref_chain = r->next_in_table;
                    r->table = kept;
                    r->qualifier = kept->correlation != nullptr ? kept->correlation : kept->table_name;
                    r->ref_no = kept->ref_no;
                    r->next_in_table = kept->ref_chain;
                    kept->ref_chain = r;
                }
                *changed = 1;
                again = true;
            }
    }
    return block;
}

void outer_join_eliminate(AnnotationContext *c, pa_Node *block, pa_Node *node, int *changed) {
    if (node == nullptr || err_pending()) return;
    if (node == block && answers_at_once(block)) return;
    if (node->type == E_SELECT || node->type == E_GROUP) {
        outer_join_eliminate(c, block, static_cast<pa_Block *>(node)->input, changed);
        return;
    }
    if (node->type == E_UPDATE || node->type == E_DELETE) {
        outer_join_eliminate(c, block, jr_from_root(node), changed);
        return;
    }
    if (pa_node_class(node->type) != PA_CLASS_JOIN) return;
    if (jr_is_inner_join(node->type) || node->type == E_FULL_OUTER_JOIN || node->type == E_LEFT_JOIN ||
        node->type == E_RIGHT_JOIN) {
        // Inputs are handled before the join itself. The null-supplying and kept sides are read
        // again afterwards, because a removal below may have put another node in either place.
        pa_Node *r = jr_right(node), *l = jr_left(node);
        outer_join_eliminate(c, block, r, changed);
        outer_join_eliminate(c, block, l, changed);
    }
    if (node->type != E_LEFT_JOIN && node->type != E_RIGHT_JOIN) return;
    pa_Join *j = static_cast<pa_Join *>(node);
    pa_Node *nullSide = node->type == E_LEFT_JOIN ? jr_right(node) : jr_left(node);
    pa_Node *kept = node->type == E_LEFT_JOIN ? jr_left(node) : jr_right(node);
    if (nullSide == nullptr || kept == nullptr) return;
    std::vector<pa_TableName *> refs = tables_below(nullSide);
    // reserved1 keeps the uniqueness answer between calls, with 0 standing for not yet asked.
    if (j->reserved1 == 0) {
        pa_Block *n = static_cast<pa_Block *>(nullSide);
        pa_List *saved = n->predicates;
        // New cells over the same conjuncts form one combined list, so the side's own predicates
        // and the ON list are not chained together. It stands in only during the uniqueness test,
        // and the saved list is put back right after.
        pa_List *joined = nullptr;
        for (pa_List *l = saved; l != nullptr; l = l->next)
            joined = pa_list_append_one(joined, pa_list_cell(c->heap, l->item, 0));
        for (pa_List *l = j->on_list; l != nullptr; l = l->next)
            joined = pa_list_append_one(joined, pa_list_cell(c->heap, l->item, 0));
        n->predicates = joined;
        j->reserved1 = uint16_t(uq_subquery_unique(c, refs, nullSide, nullptr));
        n->predicates = saved;
    }
    // The block's own DISTINCT makes the join's extra rows moot only where
    // they reach nothing but DISTINCT: a grouped block counts them.
    const uint8_t qf = block->type == E_SELECT ? static_cast<pa_QueryHead *>(block)->query_flags : 0;
    const pa_Node *in = block->type == E_SELECT ? static_cast<pa_Block *>(block)->input : nullptr;
    const bool grouped = (in != nullptr && in->type == E_GROUP) ||
                         (block->type == E_SELECT && (static_cast<pa_Select *>(block)->group_flags & 0x03) != 0);
    // With U.id unique, T LEFT JOIN U ON U.id = T.uid returns each T row exactly once. If a T row
    // could match three U rows it would appear three times, and only the block's DISTINCT would
    // fold the copies together.
    if (j->reserved1 != 1 && !((qf & 0x01) != 0 && (qf & 0x10) == 0 && !grouped)) return;
    // A single use outside the join is enough to keep it.
    for (pa_TableName *t : refs)
        for (pa_ColumnRef *col = t->ref_chain; col != nullptr; col = col->next_in_table)
            if (!used_only_inside(col, node)) return;
    pa_Node *parent = GetEnclosingNode(node);
    if (parent == nullptr) return;
    if (!ReplaceJoinInput(c, parent, node, kept)) return;
    // Predicates attached to the join filter its result and must live on with the kept side. The
    // ON list is not moved, because it decides only which rows match: T LEFT JOIN U ON U.id =
    // T.uid AND T.x > 3 still returns a T row with x = 2.
    move_predicates(c, &j->predicates, node, kept);
    // The bodies of derived tables that went leave the block's subqueries.
    pa_QueryHead *q = static_cast<pa_QueryHead *>(block);
    for (pa_TableName *t : refs) {
        remove_scope_ref(c, block, t);
        if ((t->ref_flags & PA_TREF_BODY) == 0 || t->derived_query == nullptr) continue;
        // Going through the address of the link treats a body at the head of the subquery chain
        // like one further down.
        for (pa_Node **at = &q->subqueries; *at != nullptr; at = &static_cast<pa_Block *>(*at)->next_subquery)
            if (*at == t->derived_query) {
                *at = static_cast<pa_Block *>(t->derived_query)->next_subquery;
                static_cast<pa_Block *>(t->derived_query)->next_subquery = nullptr;
                break;
            }
    }
    *changed = 1;
}
