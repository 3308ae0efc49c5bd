// What the join rewrites share: plain columns, FROM trees and their
// tables, the WHERE list of a block, conjuncts, domain groups.
#include "engine/builtins/builtin_properties.h"
#include "engine/semantic/join_rewrites.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/scope_links.h"
#include "engine/semantic/tree_copy.h"

// The returned column's table is an E_TABLE_NAME node, so callers may cast it to pa_TableName. A
// column that is unbound, or bound to another kind of node, gives null, just as an expression
// does.
pa_ColumnRef *jr_plain_column(pa_Node *node) {
    node = SkipParens(node, nullptr);
    if (node == nullptr || (node->type != E_COLUMN && node->type != E_VIEW_COLUMN)) return nullptr;
    pa_ColumnRef *c = static_cast<pa_ColumnRef *>(node);
    if (c->table == nullptr || c->table->type != E_TABLE_NAME) return nullptr;
    return c;
}

// Tables are compared by node address, not by name: in a self-join, column 1 of each of the two
// references counts as two different columns.
bool jr_same_column(const pa_ColumnRef *a, const pa_ColumnRef *b) {
    return a->table == b->table && a->column_no == b->column_no;
}

bool jr_has_table(const std::vector<pa_TableName *> &tables, const pa_Node *ref) {
    for (pa_TableName *t : tables)
        if (t == ref) return true;
    return false;
}

pa_Node *jr_left(pa_Node *join) { return static_cast<pa_Block *>(join)->input; }

// A join stores only its left operand; the right one is the left's next sibling. Replacing or
// relinking the left node therefore has to carry its next link over, or the right operand is lost.
pa_Node *jr_right(pa_Node *join) {
    pa_Node *l = jr_left(join);
    return l != nullptr ? sem_next_of(l) : nullptr;
}

bool jr_is_inner_join(uint32_t type) { return type == E_JOIN_COMMA || type == E_CROSS_JOIN || type == E_INNER_JOIN; }

bool jr_is_outer_join(uint32_t type) {
    return type == E_LEFT_JOIN || type == E_RIGHT_JOIN || type == E_FULL_OUTER_JOIN;
}

// Appends tables in left-to-right order without clearing the vector. A FROM item that holds
// something other than a table name adds nothing, so tables inside a derived table there are not
// collected.
void jr_from_tables(pa_Node *node, std::vector<pa_TableName *> *out) {
    if (node == nullptr) return;
    switch (node->type) {
    case E_TABLE_NAME: out->push_back(static_cast<pa_TableName *>(node)); return;
    case E_FROM_ITEM: {
        pa_Node *t = static_cast<pa_FromItem *>(node)->table;
        if (t != nullptr && t->type == E_TABLE_NAME) out->push_back(static_cast<pa_TableName *>(t));
        return;
    }
    case E_GROUP:
    case E_SELECT: jr_from_tables(static_cast<pa_Block *>(node)->input, out); return;
    default: break;
    }
    if (pa_node_class(node->type) != PA_CLASS_JOIN) return;
    for (pa_Node *c = jr_left(node); c != nullptr; c = sem_next_of(c)) jr_from_tables(c, out);
}

// Gives the address of the link, so a caller can put a new root in place. For a SELECT the slot
// can exist and hold null; a grouped SELECT keeps its FROM tree one level down, under the GROUP
// node. UPDATE and DELETE fall back to their target table when they have no FROM.
pa_Node **jr_from_root_slot(pa_Node *block) {
    if (block == nullptr) return nullptr;
    switch (block->type) {
    case E_SELECT: {
        pa_Block *b = static_cast<pa_Block *>(block);
        if (b->input != nullptr && b->input->type == E_GROUP) return &static_cast<pa_Block *>(b->input)->input;
        return &b->input;
    }
    case E_UPDATE: {
        pa_Update *u = static_cast<pa_Update *>(block);
        return u->from != nullptr ? &u->from : &u->table;
    }
    case E_DELETE: {
        pa_Delete *d = static_cast<pa_Delete *>(block);
        return d->from != nullptr ? &d->from : &d->table;
    }
    default: return nullptr;
    }
}

pa_Node *jr_from_root(pa_Node *block) {
    if (block != nullptr && pa_node_class(block->type) == PA_CLASS_JOIN) return block;
    pa_Node **slot = jr_from_root_slot(block);
    return slot != nullptr ? *slot : nullptr;
}

// In a grouped SELECT the WHERE conjuncts hang on the GROUP node, so a condition added to the
// SELECT's own predicates would not join the WHERE list.
pa_Node *jr_where_owner(pa_Node *block) {
    if (block == nullptr) return nullptr;
    if (block->type == E_SELECT) {
        pa_Node *in = static_cast<pa_Block *>(block)->input;
        if (in != nullptr && in->type == E_GROUP) return in;
    }
    return block;
}

pa_List **jr_where_list(pa_Node *block) {
    pa_Node *owner = jr_where_owner(block);
    return owner != nullptr ? &static_cast<pa_Block *>(owner)->predicates : nullptr;
}

namespace {
// Flattens nested ANDs in source order: (a AND (b AND c)) gives a, b, c. An OR is kept whole as
// one conjunct.
void conjuncts_of(pa_Node *n, std::vector<pa_Node *> *out) {
    n = SkipParens(n, nullptr);
    if (n == nullptr) return;
    if (n->type == E_ESTIMATE) return conjuncts_of(static_cast<pa_Binary *>(n)->left, out);
    if (n->type == E_AND) {
        conjuncts_of(static_cast<pa_Binary *>(n)->left, out);
        conjuncts_of(static_cast<pa_Binary *>(n)->right, out);
        return;
    }
    out->push_back(n);
}
}  // namespace

void jr_conjuncts(pa_List *list, std::vector<pa_Node *> *out) {
    for (pa_List *l = list; l != nullptr; l = l->next) conjuncts_of(static_cast<pa_Node *>(l->item), out);
}

bool jr_is_free_builtin(const pa_Node *node) {
    if (node->type != E_FUNC) return false;
    const pa_Call *c = static_cast<const pa_Call *>(node);
    // Id 0 is turned away before the property lookup. The arguments are not examined, so a true
    // answer speaks for the call alone.
    if (c->function_id == 0 || (c->call_flags & PA_CALL_AGGREGATE) != 0 || c->window != nullptr) return false;
    return (blt_property_word(c->function_id) & BLT_PROP_DETERMINISM_MASK) == 0;
}

namespace {
int domain_group(uint16_t d) {
    if (d >= 1 && d <= 12) return 1;
    if (d >= 13 && d <= 20) return 2;
    if (d == 25 || d == 26 || d == 27) return 3;
    // Adding 100 keeps each remaining domain in a group of its own, clear of groups 1 to 3: domain
    // 30 gives 130.
    return 100 + d;
}
}  // namespace

bool jr_comparable(uint16_t a, uint16_t b) {
    if (a == b) return true;
    const int ga = domain_group(a), gb = domain_group(b);
    if (ga != gb) return false;
    // Time compares with timestamp, date with timestamp, not time with date.
    if (ga == 3) return a == 27 || b == 27;
    // Only groups 1 and 2 get here, since unequal domains never share a group of 100 or more. So 3
    // and 12 compare, while 12 and 13 were refused above.
    return true;
}

// Climbs from the node to its enclosing block, with child as the operand it came up through. In (A
// LEFT JOIN B) RIGHT JOIN C, A passes the left join unharmed, but that join is the left operand of
// the right join, so the answer for A is true. Outer joins beyond the block are not considered.
bool jr_null_supplied(pa_Node *node) {
    pa_Node *child = node;
    for (pa_Node *up = GetEnclosingNode(node); up != nullptr; child = up, up = GetEnclosingNode(up)) {
        switch (up->type) {
        case E_SELECT:
        case E_GROUP:
        case E_INSERT:
        case E_UPDATE:
        case E_DELETE: return false;
        case E_LEFT_JOIN:
            if (child == jr_right(up)) return true;
            break;
        case E_RIGHT_JOIN:
            if (child == jr_left(up)) return true;
            break;
        case E_FULL_OUTER_JOIN:
            if (child == jr_left(up) || child == jr_right(up)) return true;
            break;
        default: break;
        }
    }
    return false;
}

pa_Node *jr_copy_bound(AnnotationContext *context, pa_Node *source) {
    pa_Node *copy = CopyForRewrite(context, source, false, nullptr, true);
    if (copy == nullptr) return nullptr;
    // The copy's columns stand where the source's do (same walk order):
    // each is bound to its source's table reference and joins its chain.
    std::vector<pa_ColumnRef *> from, to;
    auto collect = [](pa_Node *tree, std::vector<pa_ColumnRef *> *out) {
        jr_walk(tree, [&](pa_Node *n) {
            if (n->type == E_COLUMN || n->type == E_VIEW_COLUMN) out->push_back(static_cast<pa_ColumnRef *>(n));
            return true;
        });
    };
    collect(source, &from);
    collect(copy, &to);
    // Columns are paired by position, so with unequal counts no pair can be relied on and the copy
    // is returned without this binding.
    if (from.size() != to.size()) return copy;
    for (size_t i = 0; i < from.size(); i++) {
        pa_ColumnRef *s = from[i], *d = to[i];
        // A copied column that already has a table is skipped, because linking it again would
        // overwrite its next_in_table.
        if (s->table == nullptr || s->table->type != E_TABLE_NAME || d->table != nullptr) continue;
        pa_TableName *t = static_cast<pa_TableName *>(s->table);
        d->table = t;
        d->ref_no = s->ref_no;
        d->column_no = s->column_no;
        // The copy goes in at the head of the chain: s becomes d, s. Its next link must take the
        // old head before ref_chain is changed, or the earlier references would drop off.
        d->next_in_table = t->ref_chain;
        t->ref_chain = d;
    }
    return copy;
}
