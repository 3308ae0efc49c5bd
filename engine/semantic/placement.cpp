// The placement test (see placement.h).
#include "engine/semantic/placement.h"

#include "engine/catalog/table_def.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/scope_links.h"

namespace {

// This is the same row 244 that the walks raise when fewer than SEM_STACK_RESERVE bytes of stack
// are left.
constexpr int ERR_STACK_OR_MEMORY = 244;  // SQLCODE -890

// These are the nodes belongs_to may climb through on its way up. The first other node ends the
// climb, so a new kind of FROM node must be added here or its tables stop belonging to the joins
// above it.
bool is_from_tree_node(const pa_Node *n) {
    return n->type == E_FROM_ITEM || n->type == E_GROUP || pa_node_class(n->type) == PA_CLASS_JOIN;
}

bool is_subquery(const pa_Node *n) {
    return n->type == E_SELECT || n->type == E_UNION || n->type == E_INTERSECT || n->type == E_EXCEPT;
}

// The table reference a column-like node is bound to: the table-name record
// of a resolved E_COLUMN or of an E_VIEW_COLUMN, the query expression of an
// E_QUERY_COLUMN; null for anything else.
pa_Node *bound_reference(const pa_Node *n) {
    switch (n->type) {
    case E_COLUMN: {
        const pa_ColumnRef *c = static_cast<const pa_ColumnRef *>(n);
        // An unresolved column gives null, so it belongs to no node: it never makes an expression
        // dependent and never blocks a placement.
        return (c->ref_flags & PA_REF_UNRESOLVED) != 0 ? nullptr : c->table;
    }
    case E_VIEW_COLUMN:
    case E_QUERY_COLUMN:
        return static_cast<const pa_ColumnRef *>(n)->table;
    default:
        return nullptr;
    }
}

// 1 when node is the reference or lies above it within the FROM tree that
// holds it, up to and including that tree's block.
bool belongs_to(pa_Node *reference, pa_Node *node) {
    if (reference == nullptr || node == nullptr) return false;
    if (reference == node) return true;
    for (pa_Node *up = GetEnclosingNode(reference); up != nullptr; up = GetEnclosingNode(up)) {
        // Equality is tested before the node type, which is what lets the block itself count. For
        // a table T in item F under join J of SELECT S, the climb meets F, J and S and then stops.
        // A node outside S is not reached, so a table of a subquery does not belong to the FROM
        // tree around that subquery.
        if (up == node) return true;
        if (!is_from_tree_node(up)) return false;
    }
    return false;
}

int32_t location_of(const pa_Node *n) {
    pa_NodeClass cls = pa_node_class(n->type);
    // The marker is read only from the block and join classes; another node answers 0, the same
    // value as a local table.
    return cls == PA_CLASS_BLOCK || cls == PA_CLASS_JOIN ? static_cast<const pa_Block *>(n)->location : 0;
}

// Finds a column of the walked tree that belongs to the subtree.
class DependenceFinder : public ParseTreeBaseVisitor {
public:
    explicit DependenceFinder(pa_Node *subtree) : ParseTreeBaseVisitor(0), subtree_(subtree) {}
    void VisitNode(pa_Node *node) override {
        // The dispatcher keeps handing over the remaining siblings after a hit, so each later
        // visit has to return here at once.
        if (found || err_pending()) return;
        if (belongs_to(bound_reference(node), subtree_)) {
            found = true;
            return;
        }
        ParseTreeVisitChildren(node, this);
    }
    bool found = false;

private:
    pa_Node *subtree_;
};

// Walks a conjunct for the placement test; stops at the first column or
// subquery that cannot be placed.
class PlacementTest : public ParseTreeBaseVisitor {
public:
    PlacementTest(pa_Node *root, pa_Node *target) : ParseTreeBaseVisitor(0), root_(root), target_(target) {}
    void VisitNode(pa_Node *node) override {
        if (!placeable || err_pending()) return;
        // A subquery is judged as a whole and not entered. Its references to outer columns are
        // therefore not compared with the target one by one; the correlated flag rejects them
        // together.
        if (is_subquery(node)) {
            placeable = subquery_placeable(static_cast<pa_Block *>(node));
            return;
        }
        pa_Node *reference = bound_reference(node);
        // With root A JOIN B and target A, a column of B fails, a column of A passes, and a column
        // of an enclosing query's table passes because it does not belong to the root at all.
        if (reference != nullptr && belongs_to(reference, root_) && !belongs_to(reference, target_)) {
            placeable = false;
            return;
        }
        // A materialised view column is a column of its derived table and
        // nothing more; any other view column stands for its expression.
        if (node->type == E_VIEW_COLUMN && (static_cast<pa_ColumnRef *>(node)->ref_flags & PA_REF_MATERIALISED) != 0)
            return;
        // The walk ends at a table reference, so the body of a derived table is not searched for
        // columns.
        if (node->type == E_TABLE_NAME) return;
        ParseTreeVisitChildren(node, this);
    }
    bool placeable = true;

private:
    bool subquery_placeable(const pa_Block *query) const {
        if ((query->block_flags & 0x10) != 0) return false;  // correlated
        int32_t marker = query->location, at = location_of(target_);
        // This must come before the comparison below: a mixed subquery and a mixed target have
        // equal markers and would get past it.
        if (marker == SEM_LOCATION_MIXED) return false;
        if (marker != at && at != SEM_LOCATION_MIXED) return false;
        // Take a subquery with marker 3. A target marked 0 has already failed; a target marked 3
        // or mixed still needs a table reference marked 3 below it.
        return HasLocation(target_, marker) == 1;
    }
    pa_Node *root_;
    pa_Node *target_;
};

// ---- the location pass ----

// The common marker of two children: the one they share, else mixed; none
// (a child without a marker of its own is not met) takes the other's.
struct Common {
    // A separate flag is needed because 0 is a real marker (local) and cannot stand for "no child
    // met yet".
    bool any = false;
    int32_t value = 0;
    void add(int32_t v) {
        if (!any) {
            any = true;
            value = v;
        } else if (v != value) {
            // Mixed is final: 0 then 3 gives -2, and a further 3 differs from -2 and gives -2
            // again.
            value = SEM_LOCATION_MIXED;
        }
    }
};

int32_t locate(AnnotationContext *c, pa_Node *n);

// Each subquery stores its own marker for the placement test, but the result is dropped here, so a
// remote subquery does not make the block around it mixed.
void locate_subqueries(AnnotationContext *c, pa_Node *first) {
    for (pa_Node *q = first; q != nullptr && !err_pending(); q = static_cast<pa_Block *>(q)->next_subquery)
        locate(c, q);
}

// Works bottom up: the children are located first, their markers are merged in common, and the
// result is both stored in the node and returned to the parent.
int32_t locate(AnnotationContext *c, pa_Node *n) {
    if (n == nullptr || err_pending()) return 0;
    if (sem_stack_short()) {
        err_raise(ERR_STACK_OR_MEMORY);
        return 0;
    }
    pa_Block *b = static_cast<pa_Block *>(n);
    Common common;
    switch (n->type) {
    case E_TABLE_NAME: {
        pa_TableName *t = static_cast<pa_TableName *>(n);
        // A derived table takes the marker of its body, which is located on the way. A recursive
        // reference is not followed into its query and gets 0 below.
        if (t->derived_query != nullptr && (t->ref_flags & PA_TREF_RECURSIVE) == 0) {
            common.add(locate(c, t->derived_query));
        } else {
            const TableDef *def =
                (t->ref_flags & (PA_TREF_BODY | PA_TREF_PROCEDURE | PA_TREF_RECURSIVE)) == 0 ? SemTableOf(c, t) : nullptr;
            common.add(def != nullptr ? def->remote_server_id : 0);
        }
        break;
    }
    case E_FROM_ITEM: common.add(locate(c, static_cast<pa_FromItem *>(n)->table)); break;
    case E_GROUP: common.add(locate(c, b->input)); break;
    case E_SELECT:
        // Subqueries are located even when the SELECT has no FROM; the block's own marker is then
        // 0.
        locate_subqueries(c, static_cast<pa_Select *>(n)->subqueries);
        if (b->input != nullptr) common.add(locate(c, b->input));
        break;
    case E_INSERT:
        locate_subqueries(c, static_cast<pa_Insert *>(n)->subqueries);
        common.add(locate(c, static_cast<pa_Insert *>(n)->table));
        if (static_cast<pa_Insert *>(n)->query != nullptr) common.add(locate(c, static_cast<pa_Insert *>(n)->query));
        break;
    case E_UPDATE:
    case E_DELETE: {
        locate_subqueries(c, static_cast<pa_QueryHead *>(n)->subqueries);
        pa_Node *target = n->type == E_UPDATE ? static_cast<pa_Update *>(n)->table : static_cast<pa_Delete *>(n)->table;
        pa_Node *from = n->type == E_UPDATE ? static_cast<pa_Update *>(n)->from : static_cast<pa_Delete *>(n)->from;
        common.add(locate(c, target));
        // FROM may be the target node itself; the test keeps it from being walked twice.
        if (from != nullptr && from != target) common.add(locate(c, from));
        break;
    }
    default:
        // Expression nodes leave here, before the store at the end writes through the pa_Block
        // cast. The range test relies on E_UNION to E_EXCEPT being consecutive, with only set
        // operations between them.
        if (pa_node_class(n->type) != PA_CLASS_JOIN && !(n->type >= E_UNION && n->type <= E_EXCEPT)) return 0;
        for (pa_Node *child = b->input; child != nullptr; child = sem_next_of(child)) common.add(locate(c, child));
        break;
    }
    b->location = common.value;
    return common.value;
}

}  // namespace

void ComputeLocations(AnnotationContext *context, pa_Node *node) { locate(context, node); }

int IsIndependentOf(pa_Node *expr, pa_Node *subtree) {
    if (expr == nullptr || subtree == nullptr) return 1;
    DependenceFinder finder(subtree);
    // The base visitor forwards each operation to VisitNode, so this one call searches the
    // expression, subqueries included. If an error cuts the walk short, the answer is not
    // meaningful, and callers test err_pending.
    ParseTreeAccept(expr, &finder);
    return finder.found ? 0 : 1;
}

// Looks for single table references, so a join marked mixed still answers 1 for the marker of one
// of its tables. It reads what ComputeLocations stored, which must have run first.
int HasLocation(pa_Node *node, int32_t marker) {
    if (node == nullptr) return 0;
    if (sem_stack_short()) {
        err_raise(ERR_STACK_OR_MEMORY);
        return 0;
    }
    switch (node->type) {
    case E_FROM_ITEM: {
        if (static_cast<pa_Block *>(node)->location == marker) return 1;
        pa_Node *table = static_cast<pa_FromItem *>(node)->table;
        return table != nullptr && table->type == E_TABLE_NAME && static_cast<pa_Block *>(table)->location == marker
                   ? 1
                   : 0;
    }
    case E_TABLE_NAME:
        return static_cast<pa_Block *>(node)->location == marker ? 1 : 0;
    case E_SELECT:
    case E_GROUP:
        // Blocks are passed through to their FROM tree and their own marker is not compared;
        // without a FROM the null test above gives 0.
        return HasLocation(static_cast<pa_Block *>(node)->input, marker);
    default:
        if (pa_node_class(node->type) != PA_CLASS_JOIN) return 0;
        for (pa_Node *child = static_cast<pa_Block *>(node)->input; child != nullptr; child = sem_next_of(child))
            if (HasLocation(child, marker) == 1) return 1;
        return 0;
    }
}

int CanPlaceAt(AnnotationContext *, pa_Node *conjunct, pa_Node *fromRoot, pa_Node *target) {
    if (sem_stack_short()) {
        err_raise(ERR_STACK_OR_MEMORY);
        return 0;
    }
    if (conjunct == nullptr) return 1;
    PlacementTest test(fromRoot, target);
    ParseTreeAccept(conjunct, &test);
    // A pending error counts as a refusal, because a walk that stopped early has not tested the
    // whole conjunct.
    return test.placeable && !err_pending() ? 1 : 0;
}
