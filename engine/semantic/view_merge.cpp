// View and derived-table merging: the walk over statements, blocks and FROM
// trees, one body merged or bound (MergeViewRef), the column references of a
// view turned into E_VIEW_COLUMN nodes, and the list and scope bookkeeping
// that moves a body's tables, subqueries and aliases into the block that
// takes it in.
#include "engine/semantic/view_merge.h"

#include <strings.h>

#include <vector>

#include "engine/parser/publication.h"
#include "engine/parser/queries.h"
#include "engine/parser/query_records.h"
#include "engine/parser/statement_kinds.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/grouped_rewrite.h"
#include "engine/semantic/join_passes.h"
#include "engine/semantic/node_init.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/scope_links.h"
#include "engine/semantic/statement_annotation.h"
#include "engine/semantic/tree_copy.h"

namespace {

enum : uint32_t {
    GENERATED_DERIVED = 0x20000u,  // generated derived table: never merged
    RECURSIVE_WITH = 0x40000u,     // recursive WITH reference: never merged
};
enum : uint8_t {
    LATERAL_MARK = 0x10,      // block_flags2 bit 4 of a FROM item
    STRING_COPY_MARK = 0x02,  // mark bit 1: a string item's private copy
};

// The range test relies on the set-operation kinds being numbered in one run from E_UNION to
// E_EXCEPT, so a kind numbered between them would be taken for a set operation too.
bool is_set_op(const pa_Node *n) { return n != nullptr && n->type >= E_UNION && n->type <= E_EXCEPT; }
// These are the kinds that the list helpers below cast to pa_QueryHead. Set operations and null
// give false, and those helpers then return without changing anything.
bool is_query_head(const pa_Node *n) {
    return n != nullptr && (n->type == E_SELECT || n->type == E_INSERT || n->type == E_UPDATE || n->type == E_DELETE);
}

// The trigger mark together with the modification-target flag.
bool marked_target(const pa_TableName *r) {
    return (r->trigger_flags & SEM_TRIGGER_FOR_EVENT) != 0 && (r->ref_flags & PA_TREF_TARGET) != 0;
}

// Accepts a bare table reference as well as a FROM item around one, because INSERT, UPDATE and
// DELETE targets may be either. Joins, empty items and null give null, so callers can pass a node
// without checking its kind first.
pa_TableName *ref_of_item(pa_Node *n) {
    if (n == nullptr) return nullptr;
    if (n->type == E_TABLE_NAME) return static_cast<pa_TableName *>(n);
    if (n->type != E_FROM_ITEM) return nullptr;
    pa_Node *t = static_cast<pa_FromItem *>(n)->table;
    return t != nullptr && t->type == E_TABLE_NAME ? static_cast<pa_TableName *>(t) : nullptr;
}

bool has_body(const pa_TableName *r) { return r != nullptr && r->derived_query != nullptr; }

// Removes the first cell holding item; the list's new head.
pa_List *list_remove(pa_List *list, const void *item) {
    // Holds the address of the link rather than the cell, so the head and an inner cell are
    // unlinked in the same way. An item that is not listed leaves the list as it was.
    pa_List **at = &list;
    while (*at != nullptr) {
        if ((*at)->item == item) {
            *at = (*at)->next;
            break;
        }
        at = &(*at)->next;
    }
    return list;
}

// Returns the list's head, which the caller must store back: an append to an empty list creates
// the head. The cell comes from the context's heap.
pa_List *list_append(AnnotationContext *c, pa_List *list, void *item) {
    return pa_list_append_one(list, pa_list_cell(c->heap, item, 0));
}

// Ordinals count from 1, as column numbers do. In a list of three cells ordinal 3 gives the last
// cell, while 0 and 4 both give null.
pa_List *nth_cell(pa_List *list, int32_t ordinal) {
    for (int32_t i = 1; list != nullptr; list = list->next, ++i)
        if (i == ordinal) return list;
    return nullptr;
}

// The name of a call is itself kept as a column node, and the text is read from there. Calls whose
// name has another form count as unnamed.
const char *call_name_of(const pa_Node *n) {
    if (n == nullptr || (n->type != E_FUNC && n->type != E_USER_FUNC)) return nullptr;
    const pa_Node *name = static_cast<const pa_Call *>(n)->name;
    if (name == nullptr || name->type != E_COLUMN) return nullptr;
    return static_cast<const pa_ColumnRef *>(name)->name;
}
// The comparison ignores case, so MIN and min are the same function here, and a node that is not a
// call simply does not match.
bool call_named(const pa_Node *n, const char *what) {
    const char *name = call_name_of(n);
    return name != nullptr && strcasecmp(name, what) == 0;
}

// The column references inside an expression, subqueries left out.
class ColumnCollector : public ParseTreeBaseVisitor {
public:
    ColumnCollector() : ParseTreeBaseVisitor(0) {}
    std::vector<pa_ColumnRef *> found;
    void VisitNode(pa_Node *n) override {
        if (pa_node_class(n->type) == PA_CLASS_BLOCK) return;
        if (n->type == E_COLUMN || n->type == E_VIEW_COLUMN) {
            found.push_back(static_cast<pa_ColumnRef *>(n));
            // A plain column ends the descent, whereas a view column is recorded and its children
            // are visited as well, so one expression can yield several entries.
            if (n->type == E_COLUMN) return;
        }
        ParseTreeVisitChildren(n, this);
    }
};

// Unlinks the column reference from its table reference's chain.
void unlink_from_chain(pa_ColumnRef *col) {
    // A column bound to a query body or to nothing has no chain of this kind to leave.
    if (col->table == nullptr || col->table->type != E_TABLE_NAME) return;
    pa_TableName *t = static_cast<pa_TableName *>(col->table);
    for (pa_ColumnRef **at = &t->ref_chain; *at != nullptr; at = &(*at)->next_in_table) {
        if (*at == col) {
            *at = col->next_in_table;
            // Clearing the link breaks a walk that stands on this column, so a caller that goes on
            // along the chain must read next_in_table beforehand, as ExpandDerivedColumnRefs does.
            col->next_in_table = nullptr;
            return;
        }
    }
}

// The slot of a FROM tree (the tree's root slot, or a join input) that
// holds node; null when it is not there.
pa_Node **find_in_from(pa_Node **slot, pa_Node *node) {
    if (*slot == nullptr) return nullptr;
    if (*slot == node) return slot;
    if (pa_node_class((*slot)->type) != PA_CLASS_JOIN) return nullptr;
    pa_Block *j = static_cast<pa_Block *>(*slot);
    if (pa_Node **in = find_in_from(&j->input, node)) return in;
    if (j->input == nullptr) return nullptr;
    return find_in_from(&static_cast<pa_Block *>(j->input)->next, node);
}

// The FROM item of a FROM tree whose table reference is ref; null when none.
pa_Node *from_item_of(pa_Node *from, const pa_TableName *ref) {
    if (from == nullptr) return nullptr;
    if (from->type == E_FROM_ITEM) return ref_of_item(from) == ref ? from : nullptr;
    if (pa_node_class(from->type) != PA_CLASS_JOIN) return nullptr;
    // A join keeps its left input in input, and the right input is the left one's next sibling.
    // Both subtrees are searched, left first, and the match is by reference identity rather than
    // by name.
    pa_Node *left = static_cast<pa_Block *>(from)->input;
    if (pa_Node *f = from_item_of(left, ref)) return f;
    return from_item_of(sem_next_of(left), ref);
}

// Puts replacement where old stands in the FROM tree held at *root, its
// sibling link and its scope link to the parent taken over.
void replace_in_from(AnnotationContext *c, pa_Node **root, pa_Node *old, pa_Node *replacement, pa_Node *rootParent) {
    // With the same node on both sides, the sibling hand-over below would copy the link onto
    // itself and then clear it, which would cut off the right input of a join.
    if (old == replacement) return;
    pa_Node **slot = root;
    pa_Node *parent = rootParent;
    if (*root != old) {
        // Find the join that holds it, for the scope link.
        std::vector<pa_Node *> stack{*root};
        slot = nullptr;
        // The search uses its own stack instead of recursion and descends through join nodes only.
        // It stops at the first join that has the old node as its left or right input.
        while (!stack.empty() && slot == nullptr) {
            pa_Node *n = stack.back();
            stack.pop_back();
            if (n == nullptr || pa_node_class(n->type) != PA_CLASS_JOIN) continue;
            pa_Block *j = static_cast<pa_Block *>(n);
            if (j->input == old) {
                slot = &j->input;
                parent = n;
            } else if (j->input != nullptr && static_cast<pa_Block *>(j->input)->next == old) {
                slot = &static_cast<pa_Block *>(j->input)->next;
                parent = n;
            } else {
                stack.push_back(j->input);
                stack.push_back(sem_next_of(j->input));
            }
        }
        // The old node is not in this tree, so neither the tree nor the scope links are touched.
        if (slot == nullptr) return;
    }
    // The sibling link has to move along because a join finds its right input through its left
    // one. When M replaces A in A JOIN B, M takes over the link to B; without this B would drop
    // out of the join.
    static_cast<pa_Block *>(replacement)->next = static_cast<pa_Block *>(old)->next;
    static_cast<pa_Block *>(old)->next = nullptr;
    *slot = replacement;
    if (parent != nullptr) {
        RemoveScopeLink(c, old, parent);
        AddScopeLink(c, replacement, parent);
    }
}

// Moves every conjunct of the list onto the FROM tree's attached
// predicates (ANDed into its first), scope links moved from `from`.
void and_into_tree(AnnotationContext *c, pa_List *list, pa_Node *from, pa_Node *tree) {
    pa_Block *t = static_cast<pa_Block *>(tree);
    for (pa_List *l = list; l != nullptr; l = l->next) {
        pa_Node *p = static_cast<pa_Node *>(l->item);
        if (p == nullptr) continue;
        // The link to the old holder is dropped before AndIntoPredicateList is given the tree as
        // the new one, so a predicate does not stay linked under a block it has left. The list
        // cells are not changed here; the caller clears the source list itself.
        RemoveScopeLink(c, p, from);
        t->predicates = AndIntoPredicateList(c, t->predicates, p, tree);
    }
}

// Whether the select item is what one of the reference's column
// references stands for.
bool item_used(const pa_TableName *ref, const pa_Node *item) {
    for (pa_ColumnRef *r = ref->ref_chain; r != nullptr; r = r->next_in_table) {
        // Only expanded references count, so the answer is meaningful only after
        // ExpandDerivedColumnRefs has run over the chain.
        if (r->type != E_VIEW_COLUMN || r->target == nullptr) continue;
        const pa_Node *t = r->target;
        if (t == item) return true;
        // One step through an alias reference is enough: expansion points a column either at the
        // item itself or at a new reference to the item's alias.
        if (t->type == E_ALIAS_REF && static_cast<const pa_ColumnRef *>(t)->target == item) return true;
    }
    return false;
}

// A body's WHERE, I's attached conditions and R's outer references onto
// the FROM tree that replaces I.
void move_body_conditions(AnnotationContext *c, pa_TableName *r, pa_Node *item, pa_Select *b, bool secondList) {
    // The body must have a FROM tree, since everything below is hung onto its root. MergeViewRef
    // checks that before it calls this.
    pa_Node *tree = b->input;
    and_into_tree(c, b->predicates, b, tree);
    // The source list is emptied after the move so that each condition has a single holder and is
    // not applied from two places.
    b->predicates = nullptr;
    // The target of an INSERT can be a bare table reference, which brings no attached conditions
    // of its own.
    if (item != nullptr && item != r && pa_node_class(item->type) == PA_CLASS_BLOCK) {
        pa_Block *i = static_cast<pa_Block *>(item);
        and_into_tree(c, i->predicates, item, tree);
        i->predicates = nullptr;
    }
    pa_Block *t = static_cast<pa_Block *>(tree);
    // The two outer-reference lists are kept apart: the caller chooses the second one for a FROM
    // item that carries LATERAL_MARK. Existing entries stay in front of the ones added.
    if (r->attached != nullptr) {
        if (secondList) t->outer_preds2 = ListConcat(t->outer_preds2, r->attached);
        else t->outer_preds = ListConcat(t->outer_preds, r->attached);
        r->attached = nullptr;
    }
    // When the body reads a single table, that table takes on the name the view had in the
    // enclosing query. For FROM v AS x over a body FROM t, the display name of t becomes x;
    // without a correlation name it is v. A join gets no such name because no one table stands for
    // the view.
    if (tree->type == E_FROM_ITEM) {
        if (pa_TableName *only = ref_of_item(tree))
            only->display_name = r->correlation != nullptr ? r->correlation : r->table_name;
    }
}

}  // namespace

// Answers 1 for a reference without a body as well, so the result alone does not show that there
// is something to merge; callers test for a body separately.
int IsMergeable(const pa_TableName *ref) {
    if ((ref->ref_flags & (GENERATED_DERIVED | RECURSIVE_WITH)) != 0 || marked_target(ref)) return 0;
    if (ref->derived_query == nullptr) return 1;
    const pa_Node *q = ref->derived_query;
    // A set operation has no single FROM tree that could take the view's place.
    if (q->type != E_SELECT) return 0;
    // Merging carries over the FROM tree, the WHERE conjuncts and the select items. The tests that
    // follow refuse bodies with DISTINCT, grouping, ordering, windows or a row limit, because
    // these act on the body's whole result and would be lost or applied to the wrong rows.
    const pa_Select *s = static_cast<const pa_Select *>(q);
    if ((s->query_flags & 0x01) != 0) return 0;  // DISTINCT
    if ((s->group_flags & (SEM_GROUP_BLOCK | 0x02 | SEM_GROUP_AGGREGATE)) != 0) return 0;
    if (s->input != nullptr && s->input->type == E_GROUP) return 0;
    if (s->order_by != nullptr || s->window_list != nullptr) return 0;
    // A row limit record may be present without limiting anything: kind 0 does not prevent the
    // merge.
    if (s->row_limit != nullptr && s->row_limit->kind != 0) return 0;
    return 1;
}

pa_Node *CopyStringItem(AnnotationContext *context, pa_Node *item) {
    // The mark makes the call repeatable: an item that is already a private copy is returned as it
    // is. A caller can tell that a copy was made by comparing the result with its argument, since
    // a failed copy also returns the original.
    if (item == nullptr || (item->mark & STRING_COPY_MARK) != 0) return item;
    pa_Node *copy = CopyParseTree(context, item);
    if (copy == nullptr) return item;
    copy->mark |= STRING_COPY_MARK;
    return copy;
}

// A merged view is no longer a row source of its own, so its rowid is replaced by the rowids of
// the tables in its body. With a body over t1 and t2, a coalesce of the view's rowid becomes a
// coalesce of the rowids of t1 and t2, which is non-null as soon as one of them supplies a row.
// New arguments go to the end of the list.
void ReplaceRowidInCoalesce(AnnotationContext *context, pa_Node *body, pa_Call *coalesce, pa_Node *argument,
                            pa_Node *outerBlock) {
    AnnotationContext *c = context;
    coalesce->args = list_remove(coalesce->args, argument);
    RemoveScopeLink(c, argument, coalesce);
    if (body == nullptr || body->type != E_SELECT) return;
    pa_Node *saved = c->currentBlock;
    // The new calls name tables of the body, so they are annotated with the body as the current
    // block. The previous block is restored at the end.
    c->currentBlock = body;
    for (pa_List *l = static_cast<pa_Select *>(body)->table_refs; l != nullptr; l = l->next) {
        pa_Node *call = AnnotateExpr(c, MakeRowidCall(c, static_cast<pa_TableName *>(l->item)));
        // Leaves the loop instead of returning, so that the saved current block is still put back.
        if (call == nullptr || err_pending()) break;
        // The cell is kept in a variable because WrapInMin works through the address of its item.
        // It must already be in the argument list, and the call linked under the coalesce, when
        // that happens.
        pa_List *cell = pa_list_cell(c->heap, call, 0);
        coalesce->args = pa_list_append_one(coalesce->args, cell);
        LinkScopes(c, call, coalesce);
        // Under a grouped block the witness is read above the grouping
        // level: each rowid is the group's min, computed by the grouping
        // block.
        if (outerBlock != nullptr && !WrapInMin(c, reinterpret_cast<pa_Node **>(&cell->item), coalesce, outerBlock))
            break;
    }
    c->currentBlock = saved;
}

namespace {

// The grouped form of a row-presence witness: the generated rowid call is
// the argument of a min that the grouping block computes as an aggregate
// alias, read by the coalesce calls of the witnesses through alias
// references. Each such coalesce takes the min of every rowid of the merged
// body instead, and the alias leaves the aggregate list. False (nothing
// changed) when the call stands anywhere else or the alias is read outside
// a coalesce.
bool replace_grouped_rowid(AnnotationContext *c, pa_Node *body, pa_Node *rowid) {
    // Checks the whole path upward from the rowid before anything is edited: min, alias, grouping
    // node, SELECT block. A step of another kind gives false, and the caller then raises its
    // error.
    pa_Node *min = GetEnclosingNode(rowid);
    if (!call_named(min, "min")) return false;
    pa_Node *holder = GetEnclosingNode(min);
    // A min the grouped rewrite found an equal of in the aggregate list is
    // left out of the tree: the alias of its equal stands for it.
    if (holder == nullptr && static_cast<pa_Call *>(min)->owner_block != nullptr) return true;
    if (holder == nullptr || holder->type != E_ALIAS) return false;
    pa_Alias *alias = static_cast<pa_Alias *>(holder);
    pa_Node *group = GetEnclosingNode(alias);
    if (group == nullptr || group->type != E_GROUP) return false;
    pa_Group *g = static_cast<pa_Group *>(group);
    if (!ListContains(g->aggregate_list, alias)) return false;
    pa_Node *block = GetEnclosingNode(group);
    if (block == nullptr || block->type != E_SELECT) return false;
    // The uses are collected before any is rewritten. One reader outside a coalesce must refuse
    // the whole change while the tree is still untouched, and the rewrite removes these same
    // references from their argument lists.
    std::vector<std::pair<pa_ColumnRef *, pa_Call *>> uses;
    for (pa_ColumnRef *r = alias->first_ref; r != nullptr; r = r->next_ref) {
        pa_Node *user = GetEnclosingNode(r);
        if (!call_named(user, "coalesce")) return false;
        uses.emplace_back(r, static_cast<pa_Call *>(user));
    }
    for (const auto &use : uses) {
        // Passing the block makes each new rowid a min over the group, because the coalesce is
        // evaluated above the grouping.
        ReplaceRowidInCoalesce(c, body, use.second, use.first, block);
        if (err_pending()) return false;
    }
    // With its readers gone, the alias is emptied and taken out of the aggregate list, so the
    // grouping no longer computes the min of a rowid that has no row source.
    alias->first_ref = nullptr;
    g->aggregate_list = list_remove(g->aggregate_list, alias);
    RemoveScopeLink(c, alias, group);
    return true;
}

}  // namespace

// Binds one column of the reference to the body's output item with the same number by changing the
// node in place to E_VIEW_COLUMN and setting its target. Nodes that hold the column therefore need
// no update. Failures are reported through the pending error, not through a result.
void ExpandDerivedColumnRef(AnnotationContext *context, pa_TableName *ref, pa_List *output, bool materialised,
                            pa_ColumnRef *col) {
    AnnotationContext *c = context;
    if (col->type == E_VIEW_COLUMN) {
        // Bound materialised before; the body merged now: the reference
        // stands for what its target refers to.
        if (!materialised) col->ref_flags &= uint8_t(~PA_REF_MATERIALISED);
        return;
    }
    // Nodes of other kinds on the chain are left as they are.
    if (col->type != E_COLUMN) return;
    pa_Node *body = ref->derived_query;
    // A generated rowid call over the view is handled before the normal binding, because a rowid
    // is not an output column of the body. A materialised body keeps its own rows, so its
    // reference goes the normal way.
    if (!materialised) {
        pa_Node *up = GetEnclosingNode(col);
        if (up != nullptr && (up->type == E_FUNC || up->type == E_USER_FUNC) &&
            (static_cast<pa_Call *>(up)->call_flags & PA_CALL_GENERATED_ROWID) != 0 && body != nullptr &&
            body->type == E_SELECT && IsMergeable(ref)) {
            pa_Node *above = GetEnclosingNode(up);
            // The direct form, coalesce around the rowid call. No outer block is passed, so the
            // new rowids are not wrapped in min.
            if (above != nullptr && call_named(above, "coalesce")) {
                // The column disappears together with its rowid call, so it must leave the chain;
                // otherwise later walks of the chain would still count it as a reader of the view.
                unlink_from_chain(col);
                ReplaceRowidInCoalesce(c, body, static_cast<pa_Call *>(above), up, nullptr);
                return;
            }
            if (replace_grouped_rowid(c, body, up)) {
                unlink_from_chain(col);
                return;
            }
            // replace_grouped_rowid also returns false after an error of its own, and that earlier
            // error must not be replaced by this one.
            if (!err_pending()) err_raise1(SEM_ERR_UNKNOWN_QUALIFIER, col->name != nullptr ? col->name : "for rowid");
            return;
        }
    }
    col->type = E_VIEW_COLUMN;
    if (materialised) col->ref_flags |= PA_REF_MATERIALISED;
    else col->ref_flags &= uint8_t(~PA_REF_MATERIALISED);
    // The column number is the 1-based position in the output list: column_no 2 binds to the
    // second select item whatever its name is.
    pa_List *cell = nth_cell(output, col->column_no);
    // A number beyond the body's output means the definition does not supply the column. The error
    // names the correlation if there is one, then the table, then nothing.
    if (cell == nullptr || cell->item == nullptr) {
        err_raise1(SEM_ERR_NO_VIEW_DEFINITION, ref->correlation != nullptr ? ref->correlation
                                               : ref->table_name != nullptr ? ref->table_name
                                                                            : "");
        return;
    }
    pa_Node *item = static_cast<pa_Node *>(cell->item);
    // The copy is stored back into the output cell, so a second reference to the same column finds
    // the marked item and shares that copy instead of making another.
    if (!materialised && (item->type == E_STRING || item->type == E_STRING_PIECES) &&
        (item->mark & STRING_COPY_MARK) == 0) {
        pa_Node *copy = CopyStringItem(c, item);
        if (copy != item) {
            // The holder is looked up before the link is removed, because it is found through that
            // link.
            pa_Node *holder = GetEnclosingNode(item);
            RemoveScopeLink(c, item, holder);
            AddScopeLink(c, copy, holder);
            cell->item = copy;
            item = copy;
        }
    }
    // An item read from more than one place is computed once under an alias. With two references
    // to column 1, each finds the other in the loop and both go through the alias; a lone
    // reference takes the expression itself. A materialised item counts as shared from the start,
    // since the body still outputs it.
    bool shared = materialised;
    for (pa_ColumnRef *r = ref->ref_chain; r != nullptr && !shared; r = r->next_in_table)
        if (r != col && r->column_no == col->column_no) shared = true;
    // An output column of a set operation is already a plain reference point, so it becomes the
    // target directly and needs no alias.
    if (item->type == E_QUERY_COLUMN) {
        col->target = item;
        AddScopeLink(c, item, col);
        return;
    }
    if (item->type != E_ALIAS && shared) {
        pa_Node *alias = EnsureAlias(c, item, body);
        if (alias == nullptr) return;
        item = alias;
    }
    if (item->type == E_ALIAS) {
        // Each reader gets an alias reference node of its own, linked under the column, while the
        // aliased expression stays in one place.
        pa_Node *a = MakeAliasRef(c, item, true);
        if (a == nullptr) return;
        col->target = a;
        AddScopeLink(c, a, col);
        return;
    }
    // The only reader of a merged item takes over the expression itself. Its scope link moves from
    // the body to this column, so that an upward walk from the expression ends in the enclosing
    // query.
    col->target = item;
    if (!materialised) {
        RemoveScopeLink(c, item, GetEnclosingNode(item));
        AddScopeLink(c, item, col);
    }
}

void ExpandDerivedColumnRefs(AnnotationContext *context, pa_TableName *ref, pa_List *output, bool materialised) {
    pa_ColumnRef *next = nullptr;
    for (pa_ColumnRef *r = ref->ref_chain; r != nullptr && !err_pending(); r = next) {
        // The successor is read first because the rowid forms unlink the current column and clear
        // its link.
        next = r->next_in_table;
        ExpandDerivedColumnRef(context, ref, output, materialised, r);
    }
}

// Gives the enclosing block the body's tables as part of its own scope. The reference may be null;
// then only the table list is extended, and the caller has to set the merged flag itself.
void MergeScopeTables(AnnotationContext *context, pa_Node *outer, pa_Node *body, pa_TableName *ref, bool mark) {
    if (!is_query_head(outer) || !is_query_head(body)) return;
    pa_QueryHead *o = static_cast<pa_QueryHead *>(outer);
    pa_QueryHead *b = static_cast<pa_QueryHead *>(body);
    for (pa_List *l = b->table_refs; l != nullptr; l = l->next) {
        pa_TableName *t = static_cast<pa_TableName *>(l->item);
        // The body's tables inherit these two marks, so when the view is the target of an UPDATE
        // or DELETE, the table below it is marked as the target in its place.
        if (ref != nullptr) t->ref_flags |= ref->ref_flags & (PA_TREF_FROM_MERGE | PA_TREF_TARGET);
        if (mark) t->ref_flags |= PA_TREF_FROM_MERGE;
        if (!ListContains(o->table_refs, t)) o->table_refs = list_append(context, o->table_refs, t);
    }
    // From here on MergeViewRef returns at once for this reference, and DetachDroppedItemColumns
    // follows columns through it to the tables beneath.
    if (ref != nullptr) ref->ref_flags |= PA_TREF_MERGED;
}

void MergeSubqueryLists(AnnotationContext *, pa_Node *outer, pa_Node *body) {
    if (!is_query_head(outer) || !is_query_head(body)) return;
    pa_QueryHead *o = static_cast<pa_QueryHead *>(outer);
    pa_QueryHead *b = static_cast<pa_QueryHead *>(body);
    pa_Node *next = nullptr;
    for (pa_Node *q = b->subqueries; q != nullptr; q = next) {
        pa_Block *qb = static_cast<pa_Block *>(q);
        // The list is threaded through the blocks themselves, so the successor is saved before the
        // block's link is cleared and reused in the outer list.
        next = qb->next_subquery;
        qb->next_subquery = nullptr;
        // Only blocks that stood directly in the body are given the new enclosing block; one that
        // names another block keeps it.
        if (qb->enclosing_block == body) qb->enclosing_block = outer;
        // Walks to the end of the outer list, which both finds a block that is already listed and
        // leaves the address where a new one is appended. The body's subqueries thus keep their
        // order behind the outer ones.
        pa_Node **at = &o->subqueries;
        bool listed = false;
        for (; *at != nullptr; at = &static_cast<pa_Block *>(*at)->next_subquery)
            if (*at == q) listed = true;
        if (!listed) *at = q;
    }
    b->subqueries = nullptr;
}

// Takes a body out of the enclosing block's scope: the query from the subquery list and the
// reference that holds it from the table list. A query that is listed in neither place changes
// nothing.
void UnlinkDerivedQueries(AnnotationContext *, pa_Node *outer, pa_Node *query) {
    if (!is_query_head(outer) || query == nullptr) return;
    pa_QueryHead *o = static_cast<pa_QueryHead *>(outer);
    for (pa_Node **at = &o->subqueries; *at != nullptr; at = &static_cast<pa_Block *>(*at)->next_subquery) {
        if (*at == query) {
            *at = static_cast<pa_Block *>(query)->next_subquery;
            static_cast<pa_Block *>(query)->next_subquery = nullptr;
            break;
        }
    }
    for (pa_List *l = o->table_refs; l != nullptr; l = l->next) {
        pa_TableName *t = static_cast<pa_TableName *>(l->item);
        if (t->derived_query == query) {
            // The list is edited while it is being walked, which works because the loop ends right
            // here. At most one reference is removed.
            o->table_refs = list_remove(o->table_refs, t);
            break;
        }
    }
}

void MergeAliasLists(AnnotationContext *context, pa_Node *target, pa_Node *source) {
    if (target == nullptr || source == nullptr) return;
    // A join may receive aliases too, because the tree that replaces a view can be one. The source
    // is cast without a check and must be a block.
    if (pa_node_class(target->type) != PA_CLASS_BLOCK && pa_node_class(target->type) != PA_CLASS_JOIN) return;
    pa_Block *t = static_cast<pa_Block *>(target);
    // Items already present are skipped, so merging the same pair twice adds nothing. The source
    // keeps its own list.
    for (pa_List *l = static_cast<pa_Block *>(source)->alias_list; l != nullptr; l = l->next)
        if (!ListContains(t->alias_list, l->item)) t->alias_list = list_append(context, t->alias_list, l->item);
}

// After a merge the select items nobody reads are gone, yet their columns still sit on the
// reference chains of the tables below. For a view SELECT a, b FROM t of which only a is read, the
// column b leaves the chain of t, so t no longer appears to need it. Must run after the references
// are expanded, since item_used reads their targets.
void DetachDroppedItemColumns(AnnotationContext *, pa_Node *body, pa_TableName *ref) {
    if (body == nullptr || body->type != E_SELECT) return;
    pa_Select *b = static_cast<pa_Select *>(body);
    for (pa_List *l = b->select_list; l != nullptr; l = l->next) {
        pa_Node *item = static_cast<pa_Node *>(l->item);
        if (item == nullptr) continue;
        // An alias with readers is still in use. Its item is kept, and its references merely lose
        // the mark that holds them as references.
        if (item->type == E_ALIAS && static_cast<pa_Alias *>(item)->first_ref != nullptr) {
            for (pa_ColumnRef *r = static_cast<pa_Alias *>(item)->first_ref; r != nullptr; r = r->next_ref)
                r->ref_flags &= uint8_t(~PA_REF_STAYS_REFERENCE);
            continue;
        }
        if (item_used(ref, item)) continue;
        ColumnCollector cols;
        ParseTreeAccept(item, &cols);
        for (pa_ColumnRef *col : cols.found) {
            // Through view columns of merged references to the column they
            // stand for; the first one bound to a reference that is not
            // merged leaves its chain.
            pa_ColumnRef *at = col;
            // One view may stand on another, so the column can belong to a reference that has
            // itself been merged. Each round moves one level down, through alias references and
            // aliases, to the column found there.
            while (at != nullptr && at->table != nullptr && at->table->type == E_TABLE_NAME &&
                   (static_cast<pa_TableName *>(at->table)->ref_flags & PA_TREF_MERGED) != 0) {
                pa_Node *t = at->target;
                while (t != nullptr && t->type == E_ALIAS_REF) t = static_cast<pa_ColumnRef *>(t)->target;
                while (t != nullptr && t->type == E_ALIAS) t = static_cast<pa_Alias *>(t)->expr;
                // The view column stands for an expression, a constant or an unresolved name, so
                // there is no single column below it to detach.
                if (t == nullptr || (t->type != E_COLUMN && t->type != E_VIEW_COLUMN) ||
                    (static_cast<pa_ColumnRef *>(t)->ref_flags & PA_REF_UNRESOLVED) != 0) {
                    at = nullptr;
                    break;
                }
                at = static_cast<pa_ColumnRef *>(t);
            }
            if (at == nullptr || at->table == nullptr) continue;
            // A column written directly in the item is detached only if its table belongs to the
            // body; a correlated column of an outer block stays on its chain. One reached through
            // a merged reference is detached without that test.
            if (ListContains(b->table_refs, at->table) || at != col) unlink_from_chain(at);
        }
    }
}

// The result tells the caller what happened: the same item when the body was not merged, the
// body's FROM tree when it was, and null after an error. The scope lists of the enclosing block
// are not updated here; the caller does that when the result differs from its item.
pa_Node *MergeViewRef(AnnotationContext *context, pa_TableName *ref, pa_Node *item, int mode, bool secondList) {
    AnnotationContext *c = context;
    pa_Node *body = ref->derived_query;
    // Nothing to do for a base table, and a reference merged earlier must not have its conditions
    // moved a second time.
    if (body == nullptr || (ref->ref_flags & PA_TREF_MERGED) != 0) return item;
    pa_Node *result = nullptr;
    // The later pass, for a body that was bound materialised the first time and may have become
    // mergeable since. The columns are then already view columns, and expansion mostly just clears
    // their materialised flag. A body that still does not qualify is left in place.
    if (mode == SEM_MERGE_AGAIN) {
        if (body->type != E_SELECT || !IsMergeable(ref) || static_cast<pa_Select *>(body)->input == nullptr)
            return item;
        pa_Select *b = static_cast<pa_Select *>(body);
        move_body_conditions(c, ref, item, b, secondList);
        ExpandDerivedColumnRefs(c, ref, b->select_list, false);
        result = b->input;
    } else if (body->type != E_SELECT) {
        // A set operation: its output columns 1..n, bound materialised.
        pa_SetOperation *s = static_cast<pa_SetOperation *>(body);
        // The output columns are made once and kept on the set operation, so later calls bind to
        // the same nodes.
        if (s->columns == nullptr) {
            pa_Select *first = FirstSelectBlock(body);
            // The number of columns is taken from the first SELECT of the set operation; without
            // such a block there are none.
            const size_t n = first != nullptr ? pa_list_length(first->select_list) : 0;
            pa_List *names = ref->column_names;
            for (size_t i = 1; i <= n; ++i) {
                pa_ColumnRef *q = static_cast<pa_ColumnRef *>(pa_node_new(c->heap, E_QUERY_COLUMN, body->line));
                q->column_no = int32_t(i);
                q->table = body;
                // Names are handed out in step with the columns and may run out. With three
                // columns and the names a and b, columns 1 and 2 are named and column 3 stays
                // without a name.
                if (names != nullptr) {
                    q->name = sem_copy_name(c, static_cast<const char *>(names->item));
                    names = names->next;
                }
                s->columns = list_append(c, s->columns, q);
                AddScopeLink(c, q, body);
            }
        }
        // The set operation remains a row source of its own, so the references are bound as
        // materialised and the FROM item is returned unchanged.
        ExpandDerivedColumnRefs(c, ref, s->columns, true);
        return err_pending() ? nullptr : item;
    } else {
        pa_Select *b = static_cast<pa_Select *>(body);
        // A body without FROM, such as SELECT 1, passes the mergeable test but has no tree to put
        // in the item's place, so it is bound like a materialised one.
        const bool merge = IsMergeable(ref) && b->input != nullptr;
        if (merge) {
            move_body_conditions(c, ref, item, b, secondList);
            result = b->input;
        }
        ExpandDerivedColumnRefs(c, ref, b->select_list, !merge);
        if (!merge) return err_pending() ? nullptr : item;
    }
    if (err_pending()) return nullptr;
    // Comes after the expansion on purpose: before it no item has a reader yet, and columns that
    // are still needed would be taken off their chains.
    DetachDroppedItemColumns(c, body, ref);
    // The body block leaves the query, so the aliases it held, including those just made for
    // shared items, move to the tree that stays.
    MergeAliasLists(c, result, body);
    return result;
}

void MergeViewsList(AnnotationContext *context, pa_Node *first, pa_Node *block) {
    // The list may change under the walk (merged bodies leave it): the
    // queries are taken first.
    std::vector<pa_Node *> queries;
    for (pa_Node *q = first; q != nullptr; q = static_cast<pa_Block *>(q)->next_subquery) queries.push_back(q);
    for (pa_Node *q : queries) {
        if (err_pending()) return;
        // The result can be ignored: for SELECT blocks and set operations the walk returns the
        // node it was given and changes it in place.
        MergeViewsWalk(context, q, nullptr, block, SEM_MERGE_FIRST);
    }
}

namespace {

// The walk of a FROM item: its body merged and the bookkeeping done in the
// enclosing block.
pa_Node *walk_from_item(AnnotationContext *c, pa_Node *node, pa_Node *parent, pa_Node *block, int mode) {
    pa_TableName *r = ref_of_item(node);
    if (!has_body(r)) return node;
    pa_Node *body = r->derived_query;
    // Read before the merge, because the mark is on the FROM item that the merge replaces.
    const bool second = (static_cast<pa_Block *>(node)->block_flags2 & LATERAL_MARK) != 0;
    pa_Node *result = MergeViewRef(c, r, node, mode, second);
    if (result == nullptr) return nullptr;
    if (result != node) {
        if (block != nullptr) {
            // The view is taken out before its contents come in. With outer tables (v, t3) and
            // body tables (t1, t2), the list becomes (t3) and then (t3, t1, t2). The body's own
            // lists are still complete at this point, since only the body as a whole was unlinked.
            UnlinkDerivedQueries(c, block, body);
            MergeSubqueryLists(c, block, body);
            MergeScopeTables(c, block, body, r, false);
        }
        // The tree was linked under the body as its FROM. That link goes first, so that the parent
        // set below becomes the enclosing node.
        RemoveScopeLink(c, result, body);
        if (parent != nullptr) {
            RemoveScopeLink(c, node, parent);
            AddScopeLink(c, result, parent);
        }
        // The new tree takes the item's place among its siblings, which keeps the right input of a
        // join reachable.
        static_cast<pa_Block *>(result)->next = static_cast<pa_Block *>(node)->next;
    }
    return result;
}

// A join's or set operation's two inputs walked and stored.
void walk_pair(AnnotationContext *c, pa_Node *node, pa_Node *block, int mode) {
    pa_Block *b = static_cast<pa_Block *>(node);
    pa_Node *left = b->input;
    if (left == nullptr) return;
    // The right input hangs on the left one, so it is fetched before the left is walked and
    // possibly replaced.
    pa_Node *right = sem_next_of(left);
    pa_Node *nl = MergeViewsWalk(c, left, node, block, mode);
    if (nl == nullptr || err_pending()) return;
    b->input = nl;
    if (right == nullptr) return;
    pa_Node *nr = MergeViewsWalk(c, right, node, block, mode);
    if (nr == nullptr || err_pending()) return;
    // Stored on the new left input, since the right side may have been replaced as well.
    static_cast<pa_Block *>(nl)->next = nr;
}

// An INSERT column followed through view columns ends at a base column.
bool maps_to_base_column(pa_Node *n) {
    // The step limit ends the walk even if the targets form a loop; a chain that is cut off there
    // ends on a node that is not a column and gives false.
    for (int guard = 0; n != nullptr && guard < 1000; ++guard) {
        if (n->type == E_ALIAS_REF) n = static_cast<pa_ColumnRef *>(n)->target;
        else if (n->type == E_ALIAS) n = static_cast<pa_Alias *>(n)->expr;
        else if (n->type == E_VIEW_COLUMN) n = static_cast<pa_ColumnRef *>(n)->target;
        else break;
    }
    // A view column defined as an expression such as a + 1 ends here: there is no stored column
    // that could take the inserted value.
    if (n == nullptr || n->type != E_COLUMN) return false;
    const pa_ColumnRef *col = static_cast<const pa_ColumnRef *>(n);
    return (col->ref_flags & PA_REF_UNRESOLVED) == 0 && col->table != nullptr && col->table->type == E_TABLE_NAME &&
           !has_body(static_cast<const pa_TableName *>(col->table));
}

// A DELETE or UPDATE target that is a view: merged onto its base table.
// 609 when it does not map onto one.
bool settle_view_target(AnnotationContext *c, pa_Node *statement, pa_Node **target, pa_Node **from, int mode) {
    pa_TableName *r = ref_of_item(*target);
    if (!has_body(r) || marked_target(r)) return true;
    pa_Node *item = *target;
    // A bare reference is only the name of the target; what must be replaced is the FROM item that
    // holds it. If the FROM tree has none, the target is left alone.
    if (item->type == E_TABLE_NAME) {
        item = from_item_of(*from, r);
        if (item == nullptr) return true;
    }
    pa_Node *body = r->derived_query;
    pa_Node *result = MergeViewRef(c, r, item, mode, false);
    if (result == nullptr) return false;
    pa_TableName *base = ref_of_item(result);
    // A body that turns out to be a join, or an item without a table reference, offers no single
    // table to modify. The error carries the name of the view.
    if (result->type != E_FROM_ITEM || base == nullptr || (has_body(base) && IsMergeable(base))) {
        err_raise1(SEM_ERR_QUERY_NOT_UPDATABLE, r->table_name != nullptr ? r->table_name : "");
        return false;
    }
    UnlinkDerivedQueries(c, statement, body);
    MergeSubqueryLists(c, statement, body);
    // The reference is passed along so that its target mark reaches the table below.
    MergeScopeTables(c, statement, body, r, false);
    RemoveScopeLink(c, result, body);
    // With a FROM tree the item may lie deep inside joins and is exchanged there. Without one it
    // hangs directly on the statement, so the sibling and scope links are moved by hand.
    if (*from != nullptr) replace_in_from(c, from, item, result, statement);
    else {
        static_cast<pa_Block *>(result)->next = static_cast<pa_Block *>(item)->next;
        RemoveScopeLink(c, item, statement);
        AddScopeLink(c, result, statement);
    }
    *target = result;
    return true;
}

}  // namespace

// Returns the node that now stands in the place of the one passed in, and the caller has to store
// it. Only FROM items are exchanged; the other kinds update their inputs in place. Null means an
// error, and callers then keep what they had.
pa_Node *MergeViewsWalk(AnnotationContext *context, pa_Node *node, pa_Node *parent, pa_Node *block, int mode) {
    AnnotationContext *c = context;
    if (node == nullptr || err_pending()) return node;
    // The walk recurses once per nesting level, so a deeply nested query is refused with an error
    // before the stack runs out.
    if (sem_stack_short()) {
        err_raise(SEM_ERR_STACK);
        return nullptr;
    }
    switch (node->type) {
    case E_INSERT: {
        pa_Insert *ins = static_cast<pa_Insert *>(node);
        // Subqueries go first, so that the body of a view has settled its own views before it is
        // taken into this statement. The later mode does not enter the subquery lists.
        if (mode == SEM_MERGE_FIRST) MergeViewsList(c, ins->subqueries, node);
        pa_TableName *r = ref_of_item(ins->table);
        if (!err_pending() && has_body(r) && !marked_target(r)) {
            // Without a column list the INSERT means all columns of the view. They are written out
            // while the view is still there, so that the merge can turn each one into the column
            // below it.
            if (mode == SEM_MERGE_FIRST && ins->columns == nullptr) {
                pa_Node *saved = c->currentBlock;
                c->currentBlock = node;
                // The expansion goes after a cell of our own (without one it
                // would go into a SELECT block's select list).
                pa_List head{};
                ExpandStarForTable(c, r, &head);
                ins->columns = head.next;
                for (pa_List *l = ins->columns; l != nullptr && !err_pending(); l = l->next) {
                    pa_Node *col = static_cast<pa_Node *>(l->item);
                    // Resolving puts the column on the reference's chain, which is how the
                    // expansion in MergeViewRef finds it.
                    if (col != nullptr && col->type == E_COLUMN) ResolveColumnRef(c, static_cast<pa_ColumnRef *>(col));
                    AddScopeLink(c, col, node);
                }
                c->currentBlock = saved;
                if (err_pending()) return node;
            }
            pa_Node *body = r->derived_query;
            pa_Node *result = MergeViewRef(c, r, ins->table, mode, false);
            if (result == nullptr) return node;
            pa_TableName *base = ref_of_item(result);
            // The view must come down to one table. A join, or a table reference that still has a
            // body and no trigger mark, cannot take the inserted rows.
            if (result->type != E_FROM_ITEM || base == nullptr || (has_body(base) && !marked_target(base))) {
                err_raise1(SEM_ERR_QUERY_NOT_UPDATABLE, r->table_name != nullptr ? r->table_name : "");
                return node;
            }
            RemoveScopeLink(c, ins->table, node);
            // An INSERT keeps the table reference itself, not a FROM item, so the reference is
            // detached from its item and linked straight under the statement.
            RemoveScopeLink(c, base, result);
            RemoveScopeLink(c, result, body);
            ins->table = base;
            AddScopeLink(c, base, node);
            if (mode == SEM_MERGE_FIRST) {
                for (pa_List *l = ins->columns; l != nullptr; l = l->next) {
                    // Each column of the list must lead to a stored column. Inserting into a view
                    // column defined as a + 1 is rejected here, even though the view reads a
                    // single table.
                    if (!maps_to_base_column(static_cast<pa_Node *>(l->item))) {
                        err_raise1(SEM_ERR_QUERY_NOT_UPDATABLE, r->table_name != nullptr ? r->table_name : "");
                        return node;
                    }
                }
            }
            UnlinkDerivedQueries(c, node, body);
            MergeSubqueryLists(c, node, body);
            // No reference is passed, so the view's marks are not copied to the table; the merged
            // flag that would have been set there is set by the next statement.
            MergeScopeTables(c, node, body, nullptr, false);
            r->ref_flags |= PA_TREF_MERGED;
        }
        // The source query is walked with the statement as both parent and enclosing block, after
        // the target has been settled.
        if (ins->query != nullptr && !err_pending()) ins->query = MergeViewsWalk(c, ins->query, node, node, mode);
        return node;
    }
    case E_UPDATE: {
        pa_Update *u = static_cast<pa_Update *>(node);
        if (mode == SEM_MERGE_FIRST) MergeViewsList(c, u->subqueries, node);
        if (err_pending()) return node;
        // The target is settled before the FROM tree is walked. Otherwise the walk would merge the
        // target's item like any other, without the check that one table remains to be modified.
        if (!settle_view_target(c, node, &u->table, &u->from, mode)) return node;
        if (u->from != nullptr) {
            pa_Node *f = MergeViewsWalk(c, u->from, node, node, mode);
            if (f == nullptr) return node;
            u->from = f;
            // from and input refer to the same tree, so both are set whenever the walk replaces
            // it.
            u->input = f;
        }
        return node;
    }
    case E_DELETE: {
        pa_Delete *d = static_cast<pa_Delete *>(node);
        if (mode == SEM_MERGE_FIRST) MergeViewsList(c, d->subqueries, node);
        if (err_pending()) return node;
        // The same order as for UPDATE: subqueries, then the target, then the remaining FROM
        // items.
        if (!settle_view_target(c, node, &d->table, &d->from, mode)) return node;
        if (d->from != nullptr) {
            pa_Node *f = MergeViewsWalk(c, d->from, node, node, mode);
            if (f == nullptr) return node;
            d->from = f;
            // As in UPDATE, input has to follow from, or one of them would still point to the
            // replaced tree.
            d->input = f;
        }
        return node;
    }
    case E_FROM_ITEM: return walk_from_item(c, node, parent, block, mode);
    case E_SELECT: {
        pa_Select *s = static_cast<pa_Select *>(node);
        if (mode == SEM_MERGE_FIRST) MergeViewsList(c, s->subqueries, node);
        if (err_pending() || s->input == nullptr) return node;
        // The SELECT passes itself as the enclosing block, so tables and subqueries of views
        // merged anywhere in its FROM tree end up in its own lists.
        pa_Node *in = MergeViewsWalk(c, s->input, node, node, mode);
        if (in != nullptr) s->input = in;
        return node;
    }
    case E_GROUP: {
        pa_Block *g = static_cast<pa_Block *>(node);
        if (g->input == nullptr) return node;
        // A grouping node has no scope lists. It becomes the parent for the links, while the
        // enclosing block is passed through unchanged.
        pa_Node *in = MergeViewsWalk(c, g->input, node, block, mode);
        if (in != nullptr) g->input = in;
        return node;
    }
    case E_UNION:
    case E_INTERSECT:
    // The given block is passed on, but a SELECT operand replaces it by itself for its own FROM
    // tree, so the operands do not share their scopes.
    case E_EXCEPT: walk_pair(c, node, block, mode); return node;
    case E_EXPR_STMT:
    case E_SET_VAR: {
        if (mode != SEM_MERGE_FIRST) return node;
        // The query blocks right below the expression (the walk reaches
        // deeper ones through the blocks' own subquery lists).
        for (pa_Node *query : ParseTreeQueriesBelow(node)) {
            if (err_pending()) break;
            MergeViewsWalk(c, query, nullptr, nullptr, mode);
        }
        return node;
    }
    default:
        // Joins pass the enclosing block through in the same way, and this one test covers all
        // join kinds. Other nodes contain nothing the walk changes.
        if (pa_node_class(node->type) == PA_CLASS_JOIN) walk_pair(c, node, block, mode);
        return node;
    }
}

// Returns 1 on success and also for statement kinds that are not walked, and 0 when an error is
// pending. After an error the tree may be partly merged and is not put back.
int MergeViews(AnnotationContext *context, pa_Statement *statement) {
    switch (statement->kind) {
    case PA_KIND_DELETE:
    case PA_KIND_INSERT:
    case PA_KIND_QUERY:
    case PA_KIND_UPDATE:
    case PA_KIND_SET_VARIABLE:
    case PA_KIND_SELECT_INTO_TABLE:
    case PA_KIND_EXPRESSION_STATEMENT: break;
    default: return 1;
    }
    pa_Node *tree = static_cast<pa_Node *>(statement->record);
    pa_Node *r = MergeViewsWalk(context, tree, nullptr, tree, SEM_MERGE_FIRST);
    if (err_pending()) return 0;
    if (r != nullptr) statement->record = r;
    return 1;
}

namespace {

enum : uint8_t { GROUP_CHECK_OPTION_COPY = 0x20 };  // group_flags bit 5

bool in_subquery_list(const pa_QueryHead *h, const pa_Node *q) {
    for (const pa_Node *s = h->subqueries; s != nullptr; s = static_cast<const pa_Block *>(s)->next_subquery)
        if (s == q) return true;
    return false;
}

// The check-option condition of one reference replaced by its own copy,
// linked with no enclosing node. The statement's subqueries the copy took
// with it are listed too, their copies in front of the statement's
// subquery list (a copied SELECT block marked as a check-option copy, which
// no rewrite turns into another form).
void copy_check_option(AnnotationContext *c, pa_Node *statement, pa_TableName *t) {
    if (t == nullptr || t->check_option == nullptr) return;
    // The copy also fills the context's copy map with pairs of source and copied nodes, which is
    // how the copied subqueries are found below.
    pa_Node *copy = CopyForRewrite(c, t->check_option, false, nullptr, false);
    if (copy != nullptr) {
        LinkScopes(c, copy, nullptr);
        t->check_option = copy;
        pa_QueryHead *h = static_cast<pa_QueryHead *>(statement);
        for (SemCopyPair *p = c->copyMap; p != nullptr; p = p->next) {
            // Only sources listed directly in this statement matter. Copies put in front of the
            // list do not disturb the test, because it looks for the sources.
            if (p->copy == nullptr || !in_subquery_list(h, p->source)) continue;
            pa_Block *q = static_cast<pa_Block *>(p->copy);
            if (q->type == E_SELECT) static_cast<pa_Select *>(p->copy)->group_flags |= GROUP_CHECK_OPTION_COPY;
            q->enclosing_block = statement;
            q->next_subquery = h->subqueries;
            h->subqueries = q;
        }
    }
    // The map is emptied even when the copy failed, so the next reference's condition does not see
    // pairs left over from this one.
    c->copyMap = nullptr;
}

}  // namespace

namespace {

enum : uint8_t {
    BLOCK_LIST_VALUED = 0x01,   // block_flags bit 0: the query stands for a list of values
    BLOCK_LIST_WRAPPED = 0x02,  // block_flags bit 1: wrapped into one LIST value
    GROUP_BUILDER_AGGREGATE = 0x02,  // group_flags bit 1
};

// The slot that holds a list-valued query: the second or fourth part of an
// UPDATE's publication clause, or the SUBSCRIBE BY part of a publication's
// conditions on a table reference of the block's scope. Null elsewhere.
pa_Node **list_query_slot(pa_Node *block, pa_Node *query) {
    if (block->type == E_UPDATE) {
        // The clause is optional, and the comparison is by node identity. The address is returned
        // so that the caller can put another query into the same slot.
        auto *p = static_cast<pa_PublicationClause *>(static_cast<pa_Update *>(block)->publication);
        if (p != nullptr && p->new_subscribe_by == query) return &p->new_subscribe_by;
        if (p != nullptr && p->old_subscribe_by == query) return &p->old_subscribe_by;
    }
    std::vector<pa_TableName *> refs;
    if (is_query_head(block))
        for (pa_List *l = static_cast<pa_QueryHead *>(block)->table_refs; l != nullptr; l = l->next)
            refs.push_back(static_cast<pa_TableName *>(l->item));
    // The target of an INSERT or WRITETEXT is added separately, so its conditions are searched
    // whether or not the table list holds it. ref_of_item may give null, which the loop skips.
    if (block->type == E_INSERT) refs.push_back(ref_of_item(static_cast<pa_Insert *>(block)->table));
    if (block->type == E_WRITETEXT) refs.push_back(ref_of_item(static_cast<pa_WriteText *>(block)->table));
    for (pa_TableName *t : refs) {
        if (t == nullptr) continue;
        for (auto *p = static_cast<SemPublicationCondition *>(t->publication_conditions); p != nullptr; p = p->next)
            if (p->subscribe_by == query) return &p->subscribe_by;
    }
    return nullptr;
}

// SELECT list(_**tabS.X) FROM (query) AS _**tabS (X), grouped, in the
// query's place; the query merged into it when it can be.
pa_Node *wrap_in_list(AnnotationContext *c, pa_Node *block, pa_Node *query, pa_Node **slot) {
    static char kCorrelation[] = "_**tabS";
    static char kColumn[] = "X";
    const int line = query->line;
    pa_ParseContext pc;
    pa_context_init(&pc, c->options != nullptr ? c->options->parse : nullptr, c->connection, c->heap, c->stmtInfo,
                    nullptr);
    pa_Node *from = pa_from_derived(&pc, query, sem_copy_name(c, kCorrelation),
                                    pa_list_cell(c->heap, sem_copy_name(c, kColumn), line));
    pa_TableName *ref = ref_of_item(from);
    // The derived table gets a fresh number from the context, and the column below carries the
    // same one.
    ref->ref_no = ++c->nextTableRefId;
    ref->correlation = ref->table_name;
    // The type of X comes from the first select item of the query's first SELECT; if there is
    // none, the new node's type is left as created.
    pa_Select *first = FirstSelectBlock(query);
    const pa_Node *item = first != nullptr && first->select_list != nullptr
                              ? static_cast<const pa_Node *>(first->select_list->item)
                              : nullptr;
    pa_ColumnRef *x = static_cast<pa_ColumnRef *>(pa_node_new(c->heap, E_COLUMN, line));
    x->qualifier = ref->table_name;
    x->name = sem_copy_name(c, kColumn);
    x->table = ref;
    x->column_no = 1;
    x->ref_no = ref->ref_no;
    if (item != nullptr) {
        x->set_domain(item->domain());
        x->size = item->size;
    }
    // The merge finds the columns of a view through this chain. Without the entry X would not be
    // bound to the query's item.
    ref->ref_chain = x;
    pa_Call *list = MakeNamedCall(c, "list", line);
    list->args = pa_list_cell(c->heap, x, line);
    list->call_flags |= PA_CALL_AGGREGATE;
    pa_Group *g = static_cast<pa_Group *>(pa_node_new(c->heap, E_GROUP, line));
    InitGroupNode(g);
    g->input = from;
    pa_Select *s = static_cast<pa_Select *>(
        pa_select_block(&pc, 0, pa_row_limit(&pc, 0, nullptr, nullptr), pa_list_cell(c->heap, list, line), nullptr,
                        g, nullptr, nullptr, nullptr, nullptr, line));
    pa_context_release(&pc);
    // The aggregate belongs to the new block, and the grouping node reports to it as well.
    list->owner_block = s;
    g->enclosing_block = s;
    s->group_flags |= uint8_t(SEM_GROUP_BLOCK | SEM_GROUP_AGGREGATE) | uint8_t(GROUP_BUILDER_AGGREGATE);
    // The new block's scope consists of the one derived table, and its only subquery is the query
    // itself, cut loose from the siblings it had.
    s->table_refs = pa_list_cell(c->heap, ref, line);
    s->subqueries = query;
    static_cast<pa_Block *>(query)->next_subquery = nullptr;
    static_cast<pa_Block *>(query)->enclosing_block = s;
    s->enclosing_block = block;
    // In the query's place, linked under what held it.
    pa_Node *holder = GetEnclosingNode(query);
    ClearScopeLinks(c, query);
    *slot = s;
    if (!LinkScopes(c, s, holder)) return nullptr;
    // Works through the address of the select item, so the list call in the select list can be
    // exchanged for a reference into the grouping.
    if (!ReplaceByGroupedRef(c, s, reinterpret_cast<pa_Node **>(&s->select_list->item), true)) return nullptr;
    // Walks the new block so that the query is merged into it where possible. For a query SELECT a
    // FROM t, X then stands for a and the block reads t directly, while a DISTINCT query stays a
    // derived table. A SELECT is returned as itself, so the result is the new block.
    return MergeViewsWalk(c, s, holder, s, SEM_MERGE_FIRST);
}

}  // namespace

void WrapListDerivedTables(AnnotationContext *context, pa_Node *block) {
    AnnotationContext *c = context;
    if (block == nullptr || err_pending()) return;
    if (block->type != E_INSERT && block->type != E_UPDATE && block->type != E_DELETE && block->type != E_SELECT &&
        block->type != E_WRITETEXT)
        return;
    if (!is_query_head(block)) return;  // a WRITETEXT keeps no subquery list
    pa_QueryHead *h = static_cast<pa_QueryHead *>(block);
    // The marked queries are collected first, because unlinking them rewrites the list that this
    // loop walks.
    std::vector<pa_Node *> marked;
    for (pa_Node *q = h->subqueries; q != nullptr; q = static_cast<pa_Block *>(q)->next_subquery)
        if ((static_cast<pa_Block *>(q)->block_flags & BLOCK_LIST_VALUED) != 0) marked.push_back(q);
    for (pa_Node *q : marked) {
        UnlinkDerivedQueries(c, block, q);
        // Clearing the bit keeps the query from being picked up again if the block is processed a
        // second time.
        static_cast<pa_Block *>(q)->block_flags &= uint8_t(~BLOCK_LIST_VALUED);
        pa_Node *now = q;
        if (q->type == E_SELECT || is_set_op(q)) {
            // A marked query without a publication slot keeps its form, yet it receives the same
            // mark and annotation as a wrapped one.
            if (pa_Node **slot = list_query_slot(block, q)) {
                now = wrap_in_list(c, block, q, slot);
                if (now == nullptr || err_pending()) return;
            }
        }
        static_cast<pa_Block *>(now)->block_flags |= BLOCK_LIST_WRAPPED;
        // Annotates whatever now stands in the slot, so a new block is handled with its final
        // tree, after wrapping and merging.
        AnnotateSubquery(c, E_SELECT, now, block, false);
    }
}

void CopyCheckOptionConditions(AnnotationContext *context, pa_Node *statement) {
    if (statement == nullptr || err_pending()) return;
    switch (statement->type) {
    case E_INSERT:
        // An INSERT has a single target, and only the condition on that reference is copied.
        copy_check_option(context, statement, ref_of_item(static_cast<pa_Insert *>(statement)->table));
        return;
    case E_UPDATE:
    case E_DELETE:
    case E_SELECT:
        for (pa_List *l = static_cast<pa_QueryHead *>(statement)->table_refs; l != nullptr; l = l->next)
            copy_check_option(context, statement, static_cast<pa_TableName *>(l->item));
        return;
    case E_UNION:
    case E_INTERSECT:
    case E_EXCEPT: {
        // A set operation has no table list of its own, so both operands are visited, and each
        // SELECT reached takes the copies into its own subquery list. Nested set operations are
        // handled by the recursion.
        pa_Node *left = static_cast<pa_Block *>(statement)->input;
        CopyCheckOptionConditions(context, left);
        CopyCheckOptionConditions(context, sem_next_of(left));
        return;
    }
    default: return;
    }
}
