// Node utilities that look upwards, answer questions about expressions and
// edit children and lists with their scope links.
#include <string.h>

#include "engine/parser/parser.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/parser/query_records.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/placement.h"
#include "engine/semantic/scope_links.h"
#include "engine/semantic/tree_copy.h"
#include "engine/store/heap.h"

namespace {

// Reads and rewrites parse trees whose nodes hold their children in fields and are climbed through
// scope links. Questions about position follow GetEnclosingNode to the first ancestor that decides
// the answer; questions about content recurse by node class. The editing functions change a child
// field or list cell together with its scope link, so that a later climb finds the new holder.
// PushComparisonIntoSubquery builds on them: EnsureAlias gives an operand a shared definition, and
// the Make functions join references to it into a predicate. Since 0 or null can also be an
// ordinary answer, err_pending tells a failure apart.
constexpr int ERR_NOT_FOUND = 394;    // SQLCODE -727
constexpr int ERR_AGGREGATE_HERE = 245;  // SQLCODE -889
constexpr int32_t AGGREGATE_CLASS = 3;

// The statements, group blocks and SELECT blocks: where a climb through a
// FROM tree ends.
bool ends_from_climb(uint32_t type) {
    // E_FROM_ITEM, the joins and the set operations are not listed, so a climb passes through
    // them.
    return type == E_INSERT || type == E_UPDATE || type == E_DELETE || type == E_GROUP || type == E_SELECT;
}

// Joins count as well, because both classes keep children in lists that block_list can return.
bool is_block(const pa_Node *n) {
    pa_NodeClass c = pa_node_class(n->type);
    return c == PA_CLASS_BLOCK || c == PA_CLASS_JOIN;
}

}  // namespace

// Parentheses directly above are skipped and the first other ancestor decides. A node inside two
// E_PAREN nodes under an E_ESTIMATE gets the estimate's right operand; with an E_AND directly
// above, the result is null.
pa_Node *EnclosingEstimate(pa_Node *node) {
    for (pa_Node *up = GetEnclosingNode(node); up != nullptr; up = GetEnclosingNode(up)) {
        if (up->type == E_PAREN) continue;
        if (up->type == E_ESTIMATE) return static_cast<pa_Binary *>(up)->right;
        return nullptr;
    }
    return nullptr;
}

// Returns the closest outer join that can fill node's side with NULLs. In "a LEFT JOIN b" a climb
// from a arrives through input and goes on, while a climb from b does not and returns the join.
// Null means that a statement, group, SELECT block, stop or the root came first.
pa_Node *NullSupplyingJoinAbove(pa_Node *node, pa_Node *stop) {
    pa_Node *below = node;
    // below trails up by one step, because the side is judged by the join's direct child on the
    // path and not by the node the climb began with.
    for (pa_Node *up = GetEnclosingNode(node); up != nullptr; below = up, up = GetEnclosingNode(up)) {
        if (ends_from_climb(up->type)) return nullptr;
        switch (up->type) {
        case E_LEFT_JOIN:
        case E_NATURAL_LEFT_JOIN:
        case E_KEY_LEFT_JOIN:
            if (static_cast<pa_Join *>(up)->input != below) return up;
            break;
        case E_RIGHT_JOIN:
        case E_NATURAL_RIGHT_JOIN:
        case E_KEY_RIGHT_JOIN:
            if (static_cast<pa_Join *>(up)->input == below) return up;
            break;
        // A full join can supply NULLs for both inputs, so the side the climb came from does not
        // matter.
        case E_FULL_JOIN:
        case E_NATURAL_FULL_JOIN:
        case E_KEY_FULL_JOIN:
        case E_FULL_OUTER_JOIN:
        case E_NATURAL_FULL_OUTER_JOIN:
        case E_KEY_FULL_OUTER_JOIN: return up;
        default: break;
        }
        // Tested after the switch, so the stop node can itself be the join returned.
        if (up == stop) return nullptr;
    }
    return nullptr;
}

// Gives 1 when a negation-like test or a function call lies between node and its nearest SELECT
// block. Negations are not counted, so a node under two E_NOT nodes also gives 1.
int UnderNegationOrCall(pa_Node *node) {
    for (pa_Node *up = GetEnclosingNode(node); up != nullptr; up = GetEnclosingNode(up)) {
        // This depends on the order of the node type codes. A type added to the switch must lie
        // between E_NOT and E_SELECT, or it is skipped here.
        if (up->type < E_NOT || up->type > E_SELECT) continue;
        switch (up->type) {
        case E_NOT:
        case E_IS_FALSE:
        case E_IS_UNKNOWN:
        case E_FUNC:
        case E_USER_FUNC: return 1;
        case E_SELECT: return 0;
        default: break;
        }
    }
    return 0;
}

// Searches down to the first block and does not look inside it, as finding it settles the answer.
// A null expression gives 0, and so does a short stack.
int ContainsQueryBlock(pa_Node *expr) {
    if (sem_stack_short()) return 0;
    pa_Node *n = UnwrapParseNode(expr);
    if (n == nullptr) return 0;
    switch (pa_node_class(n->type)) {
    case PA_CLASS_BLOCK: return 1;
    case PA_CLASS_BINARY:
        return ContainsQueryBlock(static_cast<pa_Binary *>(n)->left) ||
               ContainsQueryBlock(static_cast<pa_Binary *>(n)->right);
    case PA_CLASS_TERNARY: {
        pa_Ternary *t = static_cast<pa_Ternary *>(n);
        return ContainsQueryBlock(t->first) || ContainsQueryBlock(t->second) || ContainsQueryBlock(t->third);
    }
    case PA_CLASS_CALL: {
        pa_Call *c = static_cast<pa_Call *>(n);
        if (ContainsQueryBlock(c->name)) return 1;
        for (pa_List *l = c->args; l != nullptr; l = l->next)
            if (ContainsQueryBlock(static_cast<pa_Node *>(l->item))) return 1;
        // A block may sit in the window alone, as in SUM(x) OVER (ORDER BY (SELECT ...)), so
        // ordering, partitioning and both frame offsets are searched as well as the arguments.
        if (pa_Window *w = c->window) {
            for (pa_OrderItem *o = w->order_by; o != nullptr; o = o->next)
                if (ContainsQueryBlock(o->expr)) return 1;
            for (pa_List *l = w->partition_by; l != nullptr; l = l->next)
                if (ContainsQueryBlock(static_cast<pa_Node *>(l->item))) return 1;
            if (w->frame != nullptr && (ContainsQueryBlock(w->frame->start_offset) ||
                                        ContainsQueryBlock(w->frame->end_offset)))
                return 1;
        }
        return 0;
    }
    case PA_CLASS_MEMBER: {
        pa_Member *m = static_cast<pa_Member *>(n);
        // When a member has a target, that is searched in place of object.
        return ContainsQueryBlock(m->target != nullptr ? m->target : m->object);
    }
    case PA_CLASS_UNARY: return ContainsQueryBlock(static_cast<pa_Unary *>(n)->operand);
    case PA_CLASS_CAST: return ContainsQueryBlock(static_cast<pa_Cast *>(n)->operand);
    default: return 0;
    }
}

// Works as a list of permitted classes: calls, blocks and other classes without a case give 0, and
// a compound expression passes when its operands all pass. A short stack also gives 0, the
// cautious answer.
int IsCallFreeExpr(pa_Node *expr) {
    if (sem_stack_short()) return 0;
    pa_Node *n = UnwrapParseNode(expr);
    // A missing operand counts as call free, so a ternary with an empty third operand is judged by
    // the other two.
    if (n == nullptr) return 1;
    switch (pa_node_class(n->type)) {
    case PA_CLASS_LEAF: return 1;
    // The definition behind a view column is not examined here; the flag alone decides.
    case PA_CLASS_VIEW_COLUMN: return (static_cast<pa_ColumnRef *>(n)->ref_flags & PA_REF_MATERIALISED) != 0;
    case PA_CLASS_UNARY: return IsCallFreeExpr(static_cast<pa_Unary *>(n)->operand);
    case PA_CLASS_CAST: return IsCallFreeExpr(static_cast<pa_Cast *>(n)->operand);
    case PA_CLASS_BINARY:
        return IsCallFreeExpr(static_cast<pa_Binary *>(n)->left) && IsCallFreeExpr(static_cast<pa_Binary *>(n)->right);
    case PA_CLASS_TERNARY: {
        pa_Ternary *t = static_cast<pa_Ternary *>(n);
        return IsCallFreeExpr(t->first) && IsCallFreeExpr(t->second) && IsCallFreeExpr(t->third);
    }
    case PA_CLASS_MEMBER: {
        pa_Member *m = static_cast<pa_Member *>(n);
        if (m->target != nullptr) return IsCallFreeExpr(m->target);
        // Unlike a null expression, a member with neither target nor object does not pass.
        return m->object != nullptr && IsCallFreeExpr(m->object);
    }
    default: return 0;
    }
}

// Follows alias references to what they stand for and then classifies that node. A reference chain
// that ends in null counts as a non-column.
int IsNonColumnOperand(pa_Node *node) {
    while (node != nullptr && node->type == E_ALIAS_REF) node = static_cast<pa_ColumnRef *>(node)->target;
    if (node == nullptr) return 1;
    // An unresolved name counts as a non-column, since it may denote a variable (see
    // variable_domain). The column types are settled before the leaf test below, which answers 1
    // for whatever leaf reaches it.
    if (node->type == E_COLUMN) return (static_cast<pa_ColumnRef *>(node)->ref_flags & PA_REF_UNRESOLVED) ? 1 : 0;
    if (node->type == E_QUERY_COLUMN) return 0;
    if (pa_node_class(node->type) == PA_CLASS_LEAF) return 1;
    // A block qualifies when bit 0x10 of its flags is clear and an E_ALIAS directly encloses it. A
    // block held by something else falls through to 0.
    if (pa_node_class(node->type) == PA_CLASS_BLOCK && (static_cast<pa_Block *>(node)->block_flags & 0x10) == 0) {
        pa_Node *up = GetEnclosingNode(node);
        if (up != nullptr && up->type == E_ALIAS) return 1;
    }
    return 0;
}

// The new node takes its source line from the operand, or 0 when there is none. It is linked to
// its operand but not yet to a holder; the caller places it and adds that link.
pa_Node *MakeUnaryLinked(AnnotationContext *context, uint32_t type, pa_Node *operand) {
    pa_Unary *n = static_cast<pa_Unary *>(pa_node_new(context->heap, type, operand != nullptr ? operand->line : 0));
    n->operand = operand;
    AddScopeLink(context, operand, n);
    return n;
}

// Adds links but removes none. A caller that moves an operand from another holder takes off the
// old link first, as PushComparisonIntoSubquery does before it joins two predicates with E_AND.
pa_Node *MakeBinaryLinked(AnnotationContext *context, uint32_t type, pa_Node *left, pa_Node *right) {
    pa_Binary *n = static_cast<pa_Binary *>(pa_node_new(context->heap, type, left != nullptr ? left->line : 0));
    n->left = left;
    n->right = right;
    AddScopeLink(context, left, n);
    AddScopeLink(context, right, n);
    return n;
}

pa_Node *MakeIntegerLeaf(AnnotationContext *context, int32_t value) {
    // There is no operand to borrow a line from, so the lexer's current line is used when a
    // factory is present.
    int line = context->factory != nullptr ? context->factory->lexer.line : 0;
    pa_IntegerLeaf *n = static_cast<pa_IntegerLeaf *>(pa_node_new(context->heap, E_INTEGER, line));
    n->value = value;
    return n;
}

namespace {

// Maps a list kind to the address of the list's head, so callers can replace the head too. Kind 1
// is the predicates, kind 2 the select list, and kind 3 depends on the type: ON conditions, GROUP
// BY items, or the columns of a set operation or INSERT. Null means the parent has no such list.
// The parent must be of block or join class, because kind 1 is returned without a type check.
pa_List **block_list(pa_Node *parent, int listKind) {
    pa_Block *b = static_cast<pa_Block *>(parent);
    switch (listKind) {
    case 1: return &b->predicates;
    case 2: return parent->type == E_SELECT ? &static_cast<pa_Select *>(parent)->select_list : nullptr;
    case 3:
        if (pa_node_class(parent->type) == PA_CLASS_JOIN) return &static_cast<pa_Join *>(parent)->on_list;
        if (parent->type == E_GROUP) return &static_cast<pa_Group *>(parent)->group_list;
        // The set operations must stay adjacent in the node type codes for this range test to
        // hold.
        if (parent->type >= E_UNION && parent->type <= E_EXCEPT) return &static_cast<pa_SetOperation *>(parent)->columns;
        if (parent->type == E_INSERT) return &static_cast<pa_Insert *>(parent)->columns;
        return nullptr;
    default: return nullptr;
    }
}

}  // namespace

// Returns the address of the field or list item that holds child, so the caller can overwrite it
// in place. listKind matters just for blocks and joins. If both operands of a binary node are the
// same child, the left slot is returned. A child that is not found, or a parent class without a
// case, raises ERR_NOT_FOUND.
pa_Node **FindChildSlot(AnnotationContext *, pa_Node *parent, pa_Node *child, int listKind) {
    if (parent == nullptr) {
        err_raise(ERR_NOT_FOUND);
        return nullptr;
    }
    switch (pa_node_class(parent->type)) {
    case PA_CLASS_UNARY: {
        pa_Unary *u = static_cast<pa_Unary *>(parent);
        if (u->operand == child) return &u->operand;
        break;
    }
    case PA_CLASS_BINARY: {
        pa_Binary *b = static_cast<pa_Binary *>(parent);
        if (b->left == child) return &b->left;
        if (b->right == child) return &b->right;
        break;
    }
    case PA_CLASS_BLOCK:
    case PA_CLASS_JOIN: {
        pa_List **list = block_list(parent, listKind);
        if (list == nullptr) break;
        for (pa_List *l = *list; l != nullptr; l = l->next)
            if (l->item == child) return reinterpret_cast<pa_Node **>(&l->item);
        break;
    }
    default: break;
    }
    err_raise(ERR_NOT_FOUND);
    return nullptr;
}

// Puts replacement where parent holds old and moves the scope link with it. The result is the
// replacement, or old when the replacement is null. Unary, binary, alias, block and join parents
// are supported; listKind selects the list for the last two.
pa_Node *ReplaceChild(AnnotationContext *context, pa_Node *old, pa_Node *replacement, pa_Node *parent, int listKind) {
    if (parent == nullptr) {
        err_raise(ERR_NOT_FOUND);
        return nullptr;
    }
    RemoveScopeLink(context, old, parent);
    switch (pa_node_class(parent->type)) {
    case PA_CLASS_UNARY:
    case PA_CLASS_BINARY: {
        pa_Node **slot = FindChildSlot(context, parent, old, listKind);
        if (slot == nullptr) return nullptr;
        *slot = replacement;
        break;
    }
    case PA_CLASS_ALIAS: {
        pa_Alias *a = static_cast<pa_Alias *>(parent);
        // An alias that holds a different expression keeps it: the function returns here with no
        // error raised and no link added for the replacement.
        if (old != nullptr && a->expr != old) return replacement != nullptr ? replacement : old;
        a->expr = replacement;
        break;
    }
    case PA_CLASS_BLOCK:
    case PA_CLASS_JOIN: {
        pa_List **list = block_list(parent, listKind);
        if (list == nullptr) {
            err_raise(ERR_NOT_FOUND);
            return nullptr;
        }
        if (replacement == nullptr) {
            *list = nullptr;
            return old;
        }
        // A null old means the first cell. cell is then already set and the search below does not
        // run; with an empty list it stays null and the error is raised.
        pa_List *cell = old == nullptr ? *list : nullptr;
        for (pa_List *l = *list; cell == nullptr && l != nullptr; l = l->next)
            if (l->item == old) cell = l;
        if (cell == nullptr) {
            err_raise(ERR_NOT_FOUND);
            return nullptr;
        }
        cell->item = replacement;
        break;
    }
    default: err_raise(ERR_NOT_FOUND); return nullptr;
    }
    AddScopeLink(context, replacement, parent);
    return replacement != nullptr ? replacement : old;
}

// Returns the new head, which the caller must store. The cell's next pointer is overwritten, so
// the cell has to be out of its former list beforehand.
pa_List *ListPushLinked(AnnotationContext *context, pa_List *list, pa_List *cell, pa_Node *enclosing) {
    if (cell == nullptr) return list;
    cell->next = list;
    AddScopeLink(context, static_cast<pa_Node *>(cell->item), enclosing);
    return cell;
}

// Cells are matched by address, not by item. If the cell is not in the list, the list and the
// links stay as they were.
pa_List *ListRemoveCellLinked(AnnotationContext *context, pa_List *list, pa_List *cell, pa_Node *enclosing) {
    // at points at the pointer that leads to the current cell, so the head needs no special case.
    // Removing A from A, B, C writes B into the local list variable, which is why the head is
    // returned.
    for (pa_List **at = &list; *at != nullptr; at = &(*at)->next) {
        if (*at != cell) continue;
        *at = cell->next;
        cell->next = nullptr;
        RemoveScopeLink(context, static_cast<pa_Node *>(cell->item), enclosing);
        return list;
    }
    return list;
}

// Removal has to come first, because pushing overwrites the next pointer through which the source
// list reaches its tail. When both lists are the same one, the cell ends up at its front.
void ListMoveCellLinked(AnnotationContext *context, pa_List *cell, pa_List **from, pa_Node *fromEnclosing,
                        pa_List **to, pa_Node *toEnclosing) {
    *from = ListRemoveCellLinked(context, *from, cell, fromEnclosing);
    *to = ListPushLinked(context, *to, cell, toEnclosing);
}

// Returns an alias that defines expr, reusing one where possible and otherwise putting a new one
// in expr's place. Callers must continue with the returned node, as expr may now sit beneath it.
pa_Node *EnsureAlias(AnnotationContext *context, pa_Node *expr, pa_Node *block) {
    if (expr == nullptr) return nullptr;
    if (expr->type == E_ALIAS) return expr;
    if (expr->type == E_ALIAS_REF) {
        pa_Node *alias = static_cast<pa_ColumnRef *>(expr)->target;
        pa_Node *above = GetEnclosingNode(alias);
        // An alias held directly by a GROUP block is not reused; the reference itself is then
        // wrapped in a new alias.
        if (alias != nullptr && alias->type == E_ALIAS && (above == nullptr || above->type != E_GROUP)) return alias;
    }
    // Read before links change, because this node gives both the slot to overwrite and the link to
    // remove.
    pa_Node *parent = GetEnclosingNode(expr);
    pa_Alias *alias = static_cast<pa_Alias *>(pa_node_new(context->heap, E_ALIAS, expr->line));
    if (parent != nullptr) {
        // The alias takes the expression's place in whatever held it.
        pa_NodeClass cls = pa_node_class(parent->type);
        if (cls == PA_CLASS_UNARY || cls == PA_CLASS_BINARY || cls == PA_CLASS_ALIAS) {
            ReplaceChild(context, expr, alias, parent, 0);
        } else if (is_block(parent)) {
            // The caller does not say which list holds expr, so the kinds are tried in turn:
            // predicates, select list, then the list particular to the block's type.
            for (int kind = 1; kind <= 3; ++kind) {
                pa_List **list = block_list(parent, kind);
                if (list != nullptr && ListContains(*list, expr)) {
                    ReplaceChild(context, expr, alias, parent, kind);
                    break;
                }
            }
        }
        RemoveScopeLink(context, expr, parent);
    }
    alias->expr = expr;
    AddScopeLink(context, expr, alias);
    // The caller's block wins. Without one, the climb uses the link that ReplaceChild gave the
    // alias and takes the nearest UPDATE, DELETE, GROUP or SELECT, passing over INSERT. If none is
    // found, the alias joins no alias list.
    pa_Node *owner = block;
    for (pa_Node *up = alias; owner == nullptr && up != nullptr; up = GetEnclosingNode(up))
        if (up != alias && up->type != E_INSERT && ends_from_climb(up->type)) owner = up;
    if (owner != nullptr) AddToAliasList(context, alias, owner);
    return err_pending() ? nullptr : alias;
}

// ---- nullability -------------------------------------------------------------

namespace {

// A column reference's number counts from 1 (resolution binds column n of
// the definition as n + 1).
const a_column_def *column_of(const TableDef *table, int32_t number) {
    for (const a_column_def *c = table->columns; c != nullptr; c = c->next)
        if (int32_t(c->column_number()) + 1 == number) return c;
    return nullptr;
}

// The nearest statement, group or SELECT block (null) or outer join above
// node.
pa_Node *nearest_scope_or_outer_join(pa_Node *node) {
    for (pa_Node *up = GetEnclosingNode(node); up != nullptr; up = GetEnclosingNode(up)) {
        if (ends_from_climb(up->type)) return nullptr;
        if (up->type == E_LEFT_JOIN || up->type == E_RIGHT_JOIN || up->type == E_FULL_OUTER_JOIN) return up;
    }
    return nullptr;
}

}  // namespace

namespace {

// A reference to a GROUP BY item of a grouping block with grouping sets
// (ROLLUP, CUBE, GROUPING SETS): the item reads NULL in the rows of the
// sets that leave it out, whatever its column declares.
bool grouping_set_value(pa_Node *n) {
    // The depth limit ends the walk even if the references form a cycle; the answer is then false.
    for (int depth = 0; n != nullptr && depth < 64; depth++) {
        if (n->type == E_PAREN || n->type == E_ESTIMATE) {
            n = static_cast<pa_Unary *>(n)->operand;
        } else if (n->type == E_ALIAS) {
            n = static_cast<pa_Alias *>(n)->expr;
        } else if (n->type == E_ALIAS_REF) {
            pa_Node *t = static_cast<pa_ColumnRef *>(n)->target;
            if (t == nullptr || t->type != E_ALIAS) return false;
            pa_Node *up = GetEnclosingNode(t);
            // Membership in group_list is required because a group block has predicates as well,
            // and the sets leave out just GROUP BY items. With ROLLUP (city), a city column
            // declared NOT NULL still reads NULL in the total row.
            if (up != nullptr && up->type == E_GROUP && static_cast<pa_Group *>(up)->grouping_iter != nullptr &&
                ListContains(static_cast<pa_Group *>(up)->group_list, t))
                return true;
            // An alias that is not such an item may itself be defined by one further down, so the
            // walk goes on into its expression.
            n = t;
        } else {
            return false;
        }
    }
    return false;
}

}  // namespace

// Answers 1 unless NULL can be ruled out. That takes a constant leaf, or a resolved column of an
// ordinary table that is declared NOT NULL and that no outer join above can fill with NULLs. The
// grouping test runs on expr before unwrapping, since it decides by the alias reference.
int MayBeNull(TableDef *const *tables, int32_t tableCount, pa_Node *expr, pa_Node *node, bool outerCheck) {
    if (grouping_set_value(expr)) return 1;
    pa_Node *n = UnwrapParseNode(expr);
    if (IsConstantLeaf(n)) return 0;
    if (n->type != E_COLUMN) return 1;
    pa_ColumnRef *c = static_cast<pa_ColumnRef *>(n);
    if (c->ref_flags & PA_REF_UNRESOLVED) return 1;
    if (c->table == nullptr || c->table->type != E_TABLE_NAME) return 1;
    pa_TableName *t = static_cast<pa_TableName *>(c->table);
    if (t->ref_flags & (PA_TREF_BODY | PA_TREF_PROCEDURE | PA_TREF_RECURSIVE)) return 1;
    // table_no indexes the tables array. A number outside it, or an empty entry, leaves the
    // column's declaration unknown, hence 1.
    if (t->table_no < 0 || tables == nullptr || t->table_no >= tableCount || tables[t->table_no] == nullptr) return 1;
    const a_column_def *column = column_of(tables[t->table_no], c->column_no);
    if (column == nullptr || column->allows_null()) return 1;
    pa_Node *supplier = NullSupplyingJoinAbove(GetEnclosingNode(t), nullptr);
    if (supplier == nullptr) return 0;
    if (!outerCheck) return 1;
    // Inside the ON condition of the supplying join, the NULL-filled rows do not exist yet. For "a
    // LEFT JOIN b ON a.x = b.y" with b.y NOT NULL, a climb from that comparison meets the same
    // join and gives 0. From the WHERE clause it meets the SELECT block first, gets null and gives
    // 1.
    return nearest_scope_or_outer_join(node) == supplier ? 0 : 1;
}

namespace {

// An unresolved name may denote one of the connection's variables: its
// declared type, 1 when there is such a variable.
int variable_domain(const pa_ColumnRef *c, a_typed_domain *out) {
    Connection *connection = conn_current();
    if (c->name == nullptr || connection == nullptr) return 0;
    a_variable_domain d;
    if (!connection->DescribeVariable(c->name, c->qualifier, &d)) return 0;
    *out = a_typed_domain();
    out->code = d.code;
    // size means precision for the two exact numeric types and length for the others:
    // NUMERIC(10,2) gives precision 10 and scale 2. The fields not set here keep the defaults
    // assigned above.
    if (d.code == DOM_NUMERIC || d.code == DOM_DECIMAL) {
        out->precision = uint8_t(d.size);
        out->scale = uint8_t(d.scale);
    } else {
        out->length = uint16_t(d.size);
    }
    return 1;
}

}  // namespace

// Finds the declared type of a column, following view columns through their definitions until a
// table column or a variable supplies it. When the result is 0, out has not been written.
int ColumnDomain(AnnotationContext *context, pa_Node *expr, a_typed_domain *out) {
    pa_Node *n = expr;
    // Column and view-column nodes are taken as they stand, so a view column's own table is tried
    // before its definition.
    if (n != nullptr && n->type != E_COLUMN && n->type != E_VIEW_COLUMN) n = UnwrapParseNode(n);
    while (n != nullptr && (n->type == E_COLUMN || n->type == E_VIEW_COLUMN)) {
        pa_ColumnRef *c = static_cast<pa_ColumnRef *>(n);
        if (c->ref_flags & PA_REF_UNRESOLVED) return variable_domain(c, out);
        if (c->table != nullptr && c->table->type == E_TABLE_NAME) {
            const pa_TableName *t = static_cast<const pa_TableName *>(c->table);
            if (t->table_no >= 0 && context->tables != nullptr && t->table_no < context->tableCount &&
                context->tables[t->table_no] != nullptr) {
                const a_column_def *column = column_of(context->tables[t->table_no], c->column_no);
                if (column != nullptr) {
                    *out = column->domain;
                    return 1;
                }
            }
        }
        if (n->type != E_VIEW_COLUMN) return 0;
        pa_Node *next = UnwrapParseNode(c->target);
        // Stops a definition that unwraps to the same node from looping for ever.
        if (next == n) return 0;
        n = next;
    }
    return 0;
}

// Tests both operands with MayBeNull, passing the predicate so that its position in an ON
// condition counts. A node that is not a comparison, or lacks an operand, gives 1.
int ComparisonMayBeNull(AnnotationContext *context, pa_Node *predicate) {
    if (predicate == nullptr || predicate->type < E_EQ || predicate->type > E_LT) return 1;
    pa_Binary *b = static_cast<pa_Binary *>(predicate);
    if (b->left == nullptr || b->right == nullptr) return 1;
    // For a quantified operand, the value compared is the subquery's first select item. In "x =
    // ANY (SELECT y FROM t)", x and y are therefore the two expressions tested.
    auto side = [](pa_Node *x) {
        x = UnwrapParseNode(x);
        if (x != nullptr && (x->type == E_ANY || x->type == E_ALL)) {
            pa_Node *q = static_cast<pa_Unary *>(x)->operand;
            if (q != nullptr && q->type == E_SELECT) {
                pa_List *items = static_cast<pa_Select *>(q)->select_list;
                x = items != nullptr ? static_cast<pa_Node *>(items->item) : nullptr;
            }
        }
        return x;
    };
    if (MayBeNull(context->tables, context->tableCount, side(b->left), predicate, true)) return 1;
    return MayBeNull(context->tables, context->tableCount, side(b->right), predicate, true);
}

// ---- aggregate calls ------------------------------------------------------------

namespace {

// ORDER BY items form their own chain type, so ContainsRestrictedCallList cannot walk them.
int restricted_in_order(AnnotationContext *c, pa_OrderItem *items, const char **name) {
    for (pa_OrderItem *o = items; o != nullptr; o = o->next)
        if (ContainsRestrictedCall(c, o->expr, name)) return 1;
    return 0;
}

// A member name is read through its target. The result is null when the name does not lead to an
// E_COLUMN node.
const char *call_name(const pa_Call *call) {
    const pa_Node *n = call->name;
    if (n != nullptr && n->type == E_MEMBER && static_cast<const pa_Member *>(n)->target != nullptr)
        n = static_cast<const pa_Member *>(n)->target;
    return n != nullptr && n->type == E_COLUMN ? static_cast<const pa_ColumnRef *>(n)->name : nullptr;
}

}  // namespace

// Finds the first aggregate call in the tree. With a non-null name the call's name is stored there
// and no error is raised for it; with a null name, ERR_AGGREGATE_HERE is raised. The result is 1
// in both cases.
int ContainsRestrictedCall(AnnotationContext *context, pa_Node *node, const char **name) {
    while (node != nullptr && node->type == E_ALIAS_REF) node = static_cast<pa_ColumnRef *>(node)->target;
    // With an error pending, the walk gives 0 without searching, so 0 means "none found" just when
    // err_pending is false.
    if (node == nullptr || err_pending()) return 0;
    if (sem_stack_short()) return 0;
    switch (pa_node_class(node->type)) {
    case PA_CLASS_LEAF:
        // A check item has the class of a leaf but carries a condition, which must be searched.
        if (node->type == E_CHECK_ITEM)
            return ContainsRestrictedCall(context, static_cast<pa_CheckItem *>(node)->condition, name);
        return 0;
    case PA_CLASS_UNARY: return ContainsRestrictedCall(context, static_cast<pa_Unary *>(node)->operand, name);
    case PA_CLASS_ALIAS: return ContainsRestrictedCall(context, static_cast<pa_Alias *>(node)->expr, name);
    case PA_CLASS_CAST: return ContainsRestrictedCall(context, static_cast<pa_Cast *>(node)->operand, name);
    case PA_CLASS_BINARY:
        return ContainsRestrictedCall(context, static_cast<pa_Binary *>(node)->left, name) ||
               ContainsRestrictedCall(context, static_cast<pa_Binary *>(node)->right, name);
    case PA_CLASS_TERNARY: {
        pa_Ternary *t = static_cast<pa_Ternary *>(node);
        return ContainsRestrictedCall(context, t->first, name) || ContainsRestrictedCall(context, t->second, name) ||
               ContainsRestrictedCall(context, t->third, name);
    }
    case PA_CLASS_IN_LIST:
        return ContainsRestrictedCall(context, static_cast<pa_InList *>(node)->operand, name) ||
               ContainsRestrictedCallList(context, static_cast<pa_InList *>(node)->values, name);
    case PA_CLASS_MEMBER: {
        pa_Member *m = static_cast<pa_Member *>(node);
        return m->target != nullptr && ContainsRestrictedCall(context, m->target, name);
    }
    case PA_CLASS_VIEW_COLUMN: {
        pa_ColumnRef *v = static_cast<pa_ColumnRef *>(node);
        // A view column's definition is searched when the column is flagged as materialised;
        // otherwise the reference gives 0.
        return (v->ref_flags & PA_REF_MATERIALISED) && ContainsRestrictedCall(context, v->target, name);
    }
    case PA_CLASS_CALL: {
        pa_Call *call = static_cast<pa_Call *>(node);
        // A user function's class is what its descriptor said when it was
        // resolved.
        if (call->function_class == AGGREGATE_CLASS) {
            const char *n = call_name(call);
            // The stored name can be null when the call has no simple name, so callers must go by
            // the return value.
            if (name != nullptr) *name = n;
            else err_raise(ERR_AGGREGATE_HERE, n != nullptr ? n : "");
            return 1;
        }
        if (ContainsRestrictedCallList(context, call->args, name)) return 1;
        if (pa_Window *w = call->window) {
            if (ContainsRestrictedCallList(context, w->partition_by, name) ||
                restricted_in_order(context, w->order_by, name))
                return 1;
            if (w->frame != nullptr && (ContainsRestrictedCall(context, w->frame->start_offset, name) ||
                                        ContainsRestrictedCall(context, w->frame->end_offset, name)))
                return 1;
        }
        return 0;
    }
    case PA_CLASS_JOIN: {
        // A join's input field holds the first input, and the second is that node's next sibling.
        pa_Join *j = static_cast<pa_Join *>(node);
        return ContainsRestrictedCallList(context, j->predicates, name) ||
               ContainsRestrictedCallList(context, j->on_list, name) ||
               ContainsRestrictedCall(context, j->input, name) ||
               ContainsRestrictedCall(context, sem_next_of(j->input), name);
    }
    case PA_CLASS_BLOCK:
        switch (node->type) {
        case E_GROUP: {
            pa_Group *g = static_cast<pa_Group *>(node);
            return ContainsRestrictedCallList(context, g->group_list, name) ||
                   ContainsRestrictedCallList(context, g->predicates, name) ||
                   ContainsRestrictedCall(context, g->input, name);
        }
        // The search covers a FROM item's own predicates and does not enter the table or query
        // behind it.
        case E_FROM_ITEM: return ContainsRestrictedCallList(context, static_cast<pa_Block *>(node)->predicates, name);
        case E_SELECT: {
            pa_Select *s = static_cast<pa_Select *>(node);
            if (ContainsRestrictedCallList(context, s->select_list, name) ||
                ContainsRestrictedCallList(context, s->expr_list, name) ||
                ContainsRestrictedCallList(context, s->predicates, name) ||
                restricted_in_order(context, pa_order_items(s->order_by), name) || ContainsRestrictedCall(context, s->input, name))
                return 1;
            for (pa_Node *q = s->subqueries; q != nullptr; q = static_cast<pa_Block *>(q)->next_subquery)
                if (ContainsRestrictedCall(context, q, name)) return 1;
            return 0;
        }
        case E_UNION:
        case E_INTERSECT:
        case E_EXCEPT: {
            // Both branches hang off input as siblings, and each is searched as a query of its
            // own.
            pa_Node *left = static_cast<pa_Block *>(node)->input;
            return ContainsRestrictedCall(context, left, name) ||
                   ContainsRestrictedCall(context, sem_next_of(left), name);
        }
        default: return 0;
        }
    default: return 0;
    }
}

int ContainsRestrictedCallList(AnnotationContext *context, pa_List *list, const char **name) {
    for (pa_List *l = list; l != nullptr; l = l->next)
        if (ContainsRestrictedCall(context, static_cast<pa_Node *>(l->item), name)) return 1;
    return 0;
}

// Adds a condition on the subquery's first select item to the subquery itself. With "a.x < ..." as
// comparison and SELECT t.y as query, the new predicate is a.x < t.y; with isNullTest it is t.y IS
// NULL. The result is the predicate now stored in the block.
pa_Node *PushComparisonIntoSubquery(AnnotationContext *context, pa_Node *query, pa_Node *outerBlock,
                                    pa_Node *comparison, bool isNullTest) {
    if (query == nullptr || err_pending()) return nullptr;
    // Both branches of a set operation receive the condition. There is no single predicate to
    // return, so null here does not by itself mean failure.
    if (query->type >= E_UNION && query->type <= E_EXCEPT) {
        pa_Node *left = static_cast<pa_Block *>(query)->input;
        PushComparisonIntoSubquery(context, left, outerBlock, comparison, isNullTest);
        PushComparisonIntoSubquery(context, sem_next_of(left), outerBlock, comparison, isNullTest);
        return nullptr;
    }
    if (query->type != E_SELECT) return nullptr;
    pa_Select *s = static_cast<pa_Select *>(query);
    if (s->select_list == nullptr || s->select_list->item == nullptr) return nullptr;
    // Through the alias, the select list and the new predicate share one definition of the item.
    pa_Node *item = EnsureAlias(context, static_cast<pa_Node *>(s->select_list->item), query);
    if (item == nullptr) return nullptr;
    pa_Node *inner_ref = MakeAliasRef(context, item, true);
    pa_Node *predicate;
    if (isNullTest) {
        predicate = MakeUnaryLinked(context, E_IS_NULL, inner_ref);
        if (s->predicates != nullptr) {
            pa_Node *first = static_cast<pa_Node *>(s->predicates->item);
            // The first conjunct moves beneath the new E_AND, so its direct link to the query has
            // to go. The E_AND is linked to the query in its place at the end.
            RemoveScopeLink(context, first, query);
            predicate = MakeBinaryLinked(context, E_AND, first, predicate);
            s->predicates->item = predicate;
        } else {
            s->predicates = pa_list_cell(context->heap, predicate, 0);
        }
    } else {
        if (comparison == nullptr || pa_node_class(comparison->type) != PA_CLASS_BINARY) return nullptr;
        pa_Binary *cmp = static_cast<pa_Binary *>(comparison);
        pa_Node *outer = cmp->left;
        if (outer == nullptr) return nullptr;
        pa_Node *outer_alias;
        // If the left operand is the alias itself, the comparison gets a reference in its place.
        // Otherwise EnsureAlias wraps the operand and registers the alias with outerBlock.
        if (outer->type == E_ALIAS) {
            outer_alias = outer;
            pa_Node *ref = MakeAliasRef(context, outer, true);
            ReplaceChild(context, outer, ref, comparison, 0);
        } else {
            outer_alias = EnsureAlias(context, outer, outerBlock);
        }
        if (outer_alias == nullptr) return nullptr;
        // The outer operand stays on the left, so an ordering operator keeps its direction.
        predicate = MakeBinaryLinked(context, comparison->type, MakeAliasRef(context, outer_alias, true), inner_ref);
        pa_List *cell = pa_list_cell(context->heap, predicate, 0);
        cell->next = s->predicates;
        s->predicates = cell;
    }
    AddScopeLink(context, predicate, query);
    return err_pending() ? nullptr : predicate;
}

namespace {

// Table references in a FROM tree, without entering derived bodies.
int from_tree_table_count(const pa_Node *n) {
    if (n == nullptr) return 0;
    if (n->type == E_FROM_ITEM || n->type == E_TABLE_NAME) return 1;
    if (n->type == E_GROUP) return from_tree_table_count(static_cast<const pa_Block *>(n)->input);
    if (pa_node_class(n->type) != PA_CLASS_JOIN) return 0;
    int count = 0;
    // A join's inputs are siblings, so nested joins add up: (a JOIN b) JOIN c gives 2 + 1 = 3.
    for (const pa_Node *child = static_cast<const pa_Block *>(n)->input; child != nullptr; child = sem_next_of(child))
        count += from_tree_table_count(child);
    return count;
}

bool is_column_like(const pa_Node *n) {
    if (n == nullptr) return false;
    // An unresolved name is not treated as a column, because it may denote a variable.
    if (n->type == E_COLUMN) return (static_cast<const pa_ColumnRef *>(n)->ref_flags & PA_REF_UNRESOLVED) == 0;
    return n->type == E_VIEW_COLUMN || n->type == E_QUERY_COLUMN;
}

// 1 when the conjunct keeps the block from being placed whole.
int conjunct_needs_placement(AnnotationContext *c, pa_Node *conjunct, pa_Node *block) {
    pa_Node *n = SkipParens(conjunct, nullptr);
    if (n == nullptr) return 0;
    pa_Node *operands[3] = {nullptr, nullptr, nullptr};
    if (n->type >= E_NE && n->type <= E_LT) {
        operands[0] = static_cast<pa_Binary *>(n)->left;
        operands[1] = static_cast<pa_Binary *>(n)->right;
    } else if (n->type == E_LIKE || n->type == E_BETWEEN) {
        pa_Ternary *t = static_cast<pa_Ternary *>(n);
        operands[0] = t->first;
        operands[1] = t->second;
        operands[2] = t->third;
    } else {
        // Other forms of conjunct are judged whole: they must be independent of the block and also
        // placeable at it.
        if (IsIndependentOf(n, block) == 0) return 1;
        return CanPlaceAt(c, n, block, block) == 1 ? 0 : 1;
    }
    // For comparisons, LIKE and BETWEEN, just the operands that are columns are tested. Constants
    // and compound expressions do not force placement here.
    for (pa_Node *operand : operands) {
        pa_Node *o = SkipExprWrappers(operand);
        if (is_column_like(o) && CanPlaceAt(c, o, block, block) != 1) return 1;
    }
    return 0;
}

}  // namespace

// The cheap tests come first: a node that is not a SELECT, a subquery, or more than one table in
// the FROM tree gives 1 at once. Otherwise the conjuncts of the block and of its direct input are
// checked until one needs placement.
int BlockNeedsFullPlacement(AnnotationContext *context, pa_Node *block) {
    if (block == nullptr || block->type != E_SELECT) return 1;
    pa_Select *s = static_cast<pa_Select *>(block);
    if (s->subqueries != nullptr || from_tree_table_count(s->input) > 1) return 1;
    // The predicates field exists just in blocks and joins, so the class is checked before the
    // cast. A missing input is treated as a leaf and contributes no list.
    pa_NodeClass input_class = s->input != nullptr ? pa_node_class(s->input->type) : PA_CLASS_LEAF;
    pa_List *input_list = input_class == PA_CLASS_BLOCK || input_class == PA_CLASS_JOIN
                              ? static_cast<pa_Block *>(s->input)->predicates
                              : nullptr;
    pa_List *lists[2] = {s->predicates, input_list};
    for (pa_List *list : lists)
        for (pa_List *l = list; l != nullptr; l = l->next) {
            int needs = conjunct_needs_placement(context, static_cast<pa_Node *>(l->item), block);
            // An error also ends the check with 0, so the caller has to look at err_pending before
            // relying on that answer.
            if (err_pending()) return 0;
            if (needs) return 1;
        }
    return 0;
}
