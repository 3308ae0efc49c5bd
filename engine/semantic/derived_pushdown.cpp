// Conjuncts pushed into the bodies of derived tables and views that stay
// derived (see join_passes.h).
//
// A conjunct placed on (or above) a derived table's reference that reads
// the derived table only through its output columns, and nothing else of
// the FROM tree, is rewritten over the body's select-list items and
// appended to the WHERE of every SELECT block of the body (each arm of a
// set operation; the HAVING list of a grouped block, from where the
// grouping's own placement moves what reads grouped values alone below
// the grouping). Filtering before DISTINCT, before grouping on the grouped
// values, or in each arm of UNION, INTERSECT or EXCEPT keeps the same rows.
//
// Never pushed:
// - into a body that orders or limits its rows or has a WINDOW list (in any
//   arm): the rows kept would change;
// - a conjunct with a plain column, a column of another table, an alias,
//   an aggregate or window call, a user function, a built-in whose value
//   may change from call to call, or a subquery;
// - over an item that is not built from columns, constants, arithmetic,
//   casts, IN lists and deterministic built-ins (an aggregate stays
//   outside);
// - into a set operation whose arms give the column different types (each
//   arm would compare in its own type, not the result's);
// - into a recursive reference's body.
#include <vector>

#include "engine/builtins/builtin_properties.h"
#include "engine/parser/parse_nodes.h"
#include "engine/parser/query_records.h"
#include "engine/request/request_error.h"
#include "engine/semantic/join_passes.h"
#include "engine/semantic/join_rewrites.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/scope_links.h"
#include "engine/semantic/tree_copy.h"

namespace {

bool is_set_operation(const pa_Node *n) {
    return n != nullptr && (n->type == E_UNION || n->type == E_INTERSECT || n->type == E_EXCEPT);
}

bool is_constant_leaf(uint32_t t) {
    switch (t) {
    case E_HOSTVAR:
    case E_NUMERIC:
    case E_INTEGER:
    case E_HEX_INTEGER:
    case E_BINARY:
    case E_FLOAT:
    case E_STRING:
    case E_STRING_PIECES:
    case E_TYPED_LITERAL:
    case E_NULL:
    case E_DATEPART:
    case E_CURRENT_USER:
    case E_CURRENT_DATE:
    case E_CURRENT_TIME:
    case E_CURRENT_TIMESTAMP:
    case E_CURRENT_UTC_TIMESTAMP:
    case E_CURRENT_DATABASE: return true;
    default: return false;
    }
}

// A built-in call that gives the same value for the same arguments and is
// neither an aggregate nor a window (built-in number 0 is abs: a user
// function is E_USER_FUNC, not a call with number 0).
bool deterministic_builtin(const pa_Node *n) {
    if (n->type != E_FUNC) return false;
    const pa_Call *c = static_cast<const pa_Call *>(n);
    if ((c->call_flags & PA_CALL_AGGREGATE) != 0 || c->function_class == 3 || c->window != nullptr) return false;
    return (blt_property_word(c->function_id) & BLT_PROP_DETERMINISM_MASK) == 0;
}

// The SELECT blocks of a body, through set-operation arms.
void select_blocks(pa_Node *q, std::vector<pa_Select *> *out) {
    if (q == nullptr) return;
    if (q->type == E_SELECT) {
        out->push_back(static_cast<pa_Select *>(q));
        return;
    }
    if (!is_set_operation(q)) return;
    pa_Node *left = static_cast<pa_Block *>(q)->input;
    select_blocks(left, out);
    if (left != nullptr) select_blocks(sem_next_of(left), out);
}

// ---- the conjunct ----

// Walks a conjunct: the derived table's columns in the order a relinking
// copy meets them; false at anything that cannot be pushed.
struct ConjunctScan {
    pa_TableName *ref;
    std::vector<pa_ColumnRef *> columns;

    bool scan(pa_Node *n, int depth) {
        if (n == nullptr) return true;
        if (depth > 200) return false;
        switch (pa_node_class(n->type)) {
        case PA_CLASS_VIEW_COLUMN: {
            pa_ColumnRef *v = static_cast<pa_ColumnRef *>(n);
            if (v->table != ref || (v->ref_flags & PA_REF_MATERIALISED) == 0) return false;
            columns.push_back(v);
            return true;
        }
        case PA_CLASS_LEAF:
            if (n->type == E_ALIAS_REF) {
                // A select-list item of the block the conjunct was pushed
                // into stands for its expression (a copy takes the
                // expression); a grouped value does not.
                pa_Node *t = static_cast<pa_ColumnRef *>(n)->target;
                if (t == nullptr || t->type != E_ALIAS) return false;
                pa_Node *holder = GetEnclosingNode(t);
                if (holder == nullptr || holder->type != E_SELECT ||
                    !ListContains(static_cast<pa_Select *>(holder)->select_list, t))
                    return false;
                return scan(UnwrapParseNode(n), depth + 1);
            }
            return is_constant_leaf(n->type);
        case PA_CLASS_UNARY:
            switch (n->type) {
            case E_NEG:
            case E_BITNOT:
            case E_PAREN:
            case E_NOT:
            case E_IS_NULL:
            case E_IS_FALSE:
            case E_IS_TRUE:
            case E_IS_UNKNOWN: return scan(static_cast<pa_Unary *>(n)->operand, depth + 1);
            default: return false;
            }
        case PA_CLASS_BINARY: {
            if (n->type == E_NONE || n->type == E_LEFT_OUTER_EQ || n->type == E_RIGHT_OUTER_EQ ||
                n->type == E_MEMBER_ASSIGN)
                return false;
            pa_Binary *b = static_cast<pa_Binary *>(n);
            return scan(b->left, depth + 1) && scan(b->right, depth + 1);
        }
        case PA_CLASS_TERNARY: {
            pa_Ternary *t = static_cast<pa_Ternary *>(n);
            return scan(t->first, depth + 1) && scan(t->second, depth + 1) && scan(t->third, depth + 1);
        }
        case PA_CLASS_CAST: {
            pa_Cast *c = static_cast<pa_Cast *>(n);
            return scan(c->operand, depth + 1) && scan(c->style, depth + 1);
        }
        case PA_CLASS_IN_LIST: {
            pa_InList *in = static_cast<pa_InList *>(n);
            if (!scan(in->operand, depth + 1)) return false;
            for (pa_List *l = in->values; l != nullptr; l = l->next)
                if (!scan(static_cast<pa_Node *>(l->item), depth + 1)) return false;
            return true;
        }
        case PA_CLASS_CALL: {
            if (!deterministic_builtin(n)) return false;
            for (pa_List *l = static_cast<pa_Call *>(n)->args; l != nullptr; l = l->next)
                if (!scan(static_cast<pa_Node *>(l->item), depth + 1)) return false;
            return true;
        }
        default: return false;  // aliases, members, blocks, joins
        }
    }
};

// ---- the select-list items ----

pa_List *nth_item(pa_List *list, int32_t ordinal) {
    for (int32_t i = 1; list != nullptr; list = list->next, ++i)
        if (i == ordinal) return list;
    return nullptr;
}

pa_Group *grouping_of(pa_Select *s) {
    return s->input != nullptr && s->input->type == E_GROUP ? static_cast<pa_Group *>(s->input) : nullptr;
}

// Whether a select-list expression of the block is built only from what
// a pushed conjunct may read below the block's output.
bool mappable(pa_Node *n, pa_Select *s, pa_Group *g, int depth) {
    if (n == nullptr) return true;
    if (depth > 200) return false;
    switch (pa_node_class(n->type)) {
    case PA_CLASS_VIEW_COLUMN: {
        pa_ColumnRef *v = static_cast<pa_ColumnRef *>(n);
        if ((v->ref_flags & PA_REF_MATERIALISED) != 0) return g == nullptr;
        return mappable(v->target, s, g, depth + 1);
    }
    case PA_CLASS_LEAF:
        if (n->type == E_COLUMN) {
            // Below a grouping every column reads a grouped value through
            // its alias; a plain one here is not mapped.
            const pa_ColumnRef *r = static_cast<pa_ColumnRef *>(n);
            return g == nullptr && (r->ref_flags & PA_REF_UNRESOLVED) == 0 && r->table != nullptr;
        }
        if (n->type == E_ALIAS_REF) {
            pa_Node *t = static_cast<pa_ColumnRef *>(n)->target;
            if (t == nullptr || t->type != E_ALIAS) return false;
            // A GROUP BY item of the block's grouping (an aggregate's alias
            // is not one).
            if (g != nullptr && GetEnclosingNode(t) == g && ListContains(g->group_list, t)) return true;
            return false;
        }
        return is_constant_leaf(n->type);
    case PA_CLASS_UNARY:
        if (n->type == E_NEG || n->type == E_PAREN) return mappable(static_cast<pa_Unary *>(n)->operand, s, g, depth + 1);
        return false;
    case PA_CLASS_BINARY: {
        pa_Binary *b = static_cast<pa_Binary *>(n);
        if (n->type == E_ESTIMATE) return mappable(b->left, s, g, depth + 1);
        if (n->type < E_ADD || n->type > E_MOD) return false;
        return mappable(b->left, s, g, depth + 1) && mappable(b->right, s, g, depth + 1);
    }
    case PA_CLASS_CAST: return mappable(static_cast<pa_Cast *>(n)->operand, s, g, depth + 1);
    case PA_CLASS_IN_LIST: {
        pa_InList *in = static_cast<pa_InList *>(n);
        if (!mappable(in->operand, s, g, depth + 1)) return false;
        for (pa_List *l = in->values; l != nullptr; l = l->next)
            if (!mappable(static_cast<pa_Node *>(l->item), s, g, depth + 1)) return false;
        return true;
    }
    case PA_CLASS_CALL: {
        if (!deterministic_builtin(n)) return false;
        for (pa_List *l = static_cast<pa_Call *>(n)->args; l != nullptr; l = l->next)
            if (!mappable(static_cast<pa_Node *>(l->item), s, g, depth + 1)) return false;
        return true;
    }
    default: return false;
    }
}

pa_Node *item_expression(pa_Node *item) {
    return item != nullptr && item->type == E_ALIAS ? static_cast<pa_Alias *>(item)->expr : item;
}

// Whether every column the conjunct reads maps onto every SELECT block.
bool columns_map(const std::vector<pa_ColumnRef *> &columns, const std::vector<pa_Select *> &blocks) {
    for (pa_ColumnRef *col : columns) {
        uint16_t domain = 0;
        for (size_t i = 0; i < blocks.size(); i++) {
            pa_List *cell = nth_item(blocks[i]->select_list, col->column_no);
            if (cell == nullptr || cell->item == nullptr) return false;
            pa_Node *e = item_expression(static_cast<pa_Node *>(cell->item));
            if (e == nullptr || !mappable(e, blocks[i], grouping_of(blocks[i]), 0)) return false;
            // The arms of a set operation must agree on the column's type.
            if (blocks.size() > 1) {
                if (e->domain() == 0) return false;
                if (i == 0) domain = e->domain();
                else if (e->domain() != domain) return false;
            }
        }
    }
    return true;
}

// ---- the copy ----

// Replaces, in preorder, each materialised view column under *slot by the
// next replacement.
bool substitute(pa_Node **slot, const std::vector<pa_Node *> &with, size_t *next, int depth) {
    pa_Node *n = *slot;
    if (n == nullptr) return true;
    if (depth > 200) return false;
    switch (pa_node_class(n->type)) {
    case PA_CLASS_VIEW_COLUMN:
        if (*next >= with.size()) return false;
        *slot = with[(*next)++];
        return true;
    case PA_CLASS_LEAF: return true;
    case PA_CLASS_UNARY: return substitute(&static_cast<pa_Unary *>(n)->operand, with, next, depth + 1);
    case PA_CLASS_BINARY: {
        pa_Binary *b = static_cast<pa_Binary *>(n);
        return substitute(&b->left, with, next, depth + 1) && substitute(&b->right, with, next, depth + 1);
    }
    case PA_CLASS_TERNARY: {
        pa_Ternary *t = static_cast<pa_Ternary *>(n);
        return substitute(&t->first, with, next, depth + 1) && substitute(&t->second, with, next, depth + 1) &&
               substitute(&t->third, with, next, depth + 1);
    }
    case PA_CLASS_CAST: {
        pa_Cast *c = static_cast<pa_Cast *>(n);
        return substitute(&c->operand, with, next, depth + 1) && substitute(&c->style, with, next, depth + 1);
    }
    case PA_CLASS_IN_LIST: {
        pa_InList *in = static_cast<pa_InList *>(n);
        if (!substitute(&in->operand, with, next, depth + 1)) return false;
        for (pa_List *l = in->values; l != nullptr; l = l->next)
            if (!substitute(reinterpret_cast<pa_Node **>(&l->item), with, next, depth + 1)) return false;
        return true;
    }
    case PA_CLASS_CALL:
        for (pa_List *l = static_cast<pa_Call *>(n)->args; l != nullptr; l = l->next)
            if (!substitute(reinterpret_cast<pa_Node **>(&l->item), with, next, depth + 1)) return false;
        return true;
    default: return false;
    }
}

// What stands for output column k inside block s: a reference to the
// select-list item (given an alias first); in a grouped block a copy of
// the item's expression over the grouping's aliases, so that the
// grouping's placement can take it below the grouping.
pa_Node *stand_in(AnnotationContext *c, pa_Select *s, int32_t k) {
    pa_List *cell = nth_item(s->select_list, k);
    if (cell == nullptr || cell->item == nullptr) return nullptr;
    if (grouping_of(s) != nullptr) {
        pa_Node *copy = CopyForRewrite(c, item_expression(static_cast<pa_Node *>(cell->item)), true, nullptr, true);
        return err_pending() ? nullptr : copy;
    }
    pa_Node *alias = EnsureAlias(c, static_cast<pa_Node *>(cell->item), s);
    if (alias == nullptr || err_pending()) return nullptr;
    pa_Node *ref = MakeAliasRef(c, alias, false);
    if (ref != nullptr) {
        const pa_Node *e = static_cast<pa_Alias *>(alias)->expr;
        ref->set_domain(e->domain());
        ref->size = e->size;
    }
    return ref;
}

// The conjunct rewritten for one SELECT block of the body, appended to its
// WHERE (HAVING when grouped). False when nothing was appended.
bool append_mapped(AnnotationContext *c, pa_Node *conjunct, const std::vector<pa_ColumnRef *> &columns, pa_Select *s) {
    pa_Node *copy = CopyForRewrite(c, conjunct, false, nullptr, true);
    if (copy == nullptr || err_pending()) return false;
    copy->mark &= uint8_t(~1u);
    std::vector<pa_Node *> with;
    for (pa_ColumnRef *col : columns) {
        pa_Node *n = stand_in(c, s, col->column_no);
        if (n == nullptr) return false;
        with.push_back(n);
    }
    size_t used = 0;
    if (!substitute(&copy, with, &used, 0) || used != with.size()) return false;
    pa_List *cell = pa_list_cell(c->heap, copy, 0);
    s->predicates = pa_list_append_one(s->predicates, cell);
    LinkScopes(c, copy, s);
    return !err_pending();
}

bool is_equality(const pa_Node *n) { return n != nullptr && n->type == E_EQ; }

}  // namespace

int IsNotPushableQuery(pa_Node *query) {
    if (query == nullptr) return 0;
    const pa_Block *b = static_cast<pa_Block *>(query);
    if (b->order_by != nullptr) return 1;
    if (query->type == E_SELECT) {
        const pa_Select *s = static_cast<const pa_Select *>(query);
        return s->window_list != nullptr || (s->row_limit != nullptr && s->row_limit->kind != 0) ? 1 : 0;
    }
    if (!is_set_operation(query)) return 0;
    pa_Node *left = b->input;
    if (IsNotPushableQuery(left)) return 1;
    return left != nullptr && IsNotPushableQuery(sem_next_of(left)) ? 1 : 0;
}

int PushIntoDerivedTable(AnnotationContext *context, pa_TableName *ref, pa_List **list, pa_Node *owner,
                         bool copyMode) {
    AnnotationContext *c = context;
    if (ref == nullptr || list == nullptr || ref->derived_query == nullptr) return 0;
    if ((ref->ref_flags & PA_TREF_RECURSIVE) != 0 || IsNotPushableQuery(ref->derived_query)) return 0;
    std::vector<pa_Select *> blocks;
    select_blocks(ref->derived_query, &blocks);
    if (blocks.empty()) return 0;
    int pushed = 0;
    for (pa_List *cell = *list; cell != nullptr && !err_pending();) {
        pa_List *next = cell->next;
        pa_Node *conjunct = static_cast<pa_Node *>(cell->item);
        // Copied before: the copy is inside already.
        if (copyMode && conjunct != nullptr && (conjunct->mark & 1u) != 0) {
            cell = next;
            continue;
        }
        ConjunctScan scan{ref, {}};
        if (conjunct == nullptr || !scan.scan(conjunct, 0) || scan.columns.empty() ||
            !columns_map(scan.columns, blocks)) {
            cell = next;
            continue;
        }
        bool ok = true;
        for (pa_Select *s : blocks) ok = ok && append_mapped(c, conjunct, scan.columns, s);
        if (!ok || err_pending()) return pushed;
        pushed++;
        if (copyMode && is_equality(conjunct)) {
            conjunct->mark |= 1u;
        } else {
            *list = ListRemoveCellLinked(c, *list, cell, owner);
        }
        cell = next;
    }
    return pushed;
}
