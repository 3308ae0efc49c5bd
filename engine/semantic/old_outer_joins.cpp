// Old-style outer joins: a.x *= b.y (every row of a kept) and a.x =* b.y
// (every row of b kept) in WHERE become LEFT joins. Each such comparison
// makes its null-supplying table the partner of its preserved one
// (CollectOldOuterJoins, RecordOldOuterJoin); the block's left-deep comma
// chain is reordered in place so that the root preserved table comes
// first, the tables without partner next and each null-supplying table
// after them; then each predicate that uses a null-supplying table and
// only it and its partner (RefersOnlyToTables) moves into the ON condition
// of the comma join above that table, which becomes its LEFT join
// (MoveOuterJoinPredicate; the comparisons themselves become equalities).
// Predicates under OR, IF or CASE stay where they are.
//
// Allowed only with the connection's ksql_outer_joins option on (50). An
// operator left anywhere the conversion does not reach (an ON condition,
// HAVING, the select list, a statement without a FROM list, under OR) is
// refused with 440 or 441: the expression builder has no form for it.
#include <vector>

#include "engine/parser/parse_nodes.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/join_passes.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/scope_links.h"
#include "utils/messages/err_assertion.h"

namespace {

enum : int {
    ERR_NOT_ALLOWED = 50,     // SQLCODE -1099
    ERR_IN_ON = 440,          // SQLCODE -681
    ERR_BAD_OPERAND = 441,    // SQLCODE -680
    ERR_CONFLICT = 654,       // SQLCODE -136
};

bool is_old(const pa_Node *n) { return n != nullptr && (n->type == E_LEFT_OUTER_EQ || n->type == E_RIGHT_OUTER_EQ); }
bool is_set_op(const pa_Node *n) { return n->type == E_UNION || n->type == E_INTERSECT || n->type == E_EXCEPT; }
bool is_query_block(const pa_Node *n) { return n->type == E_SELECT || is_set_op(n); }

// Whether an old-style comparison is reachable from the node (subqueries
// not entered: they are converted on their own).
class FindOld : public ParseTreeBaseVisitor {
public:
    FindOld() : ParseTreeBaseVisitor(0) {}
    void VisitNode(pa_Node *n) override {
        if (found) return;
        if (is_old(n)) {
            found = true;
            return;
        }
        if (is_query_block(n)) return;
        ParseTreeVisitChildren(n, this);
    }
    bool found = false;
};

bool holds_old(pa_Node *n) {
    if (n == nullptr) return false;
    FindOld f;
    ParseTreeAccept(n, &f);
    return f.found;
}
bool list_holds_old(pa_List *l) {
    for (; l != nullptr; l = l->next)
        if (holds_old(static_cast<pa_Node *>(l->item))) return true;
    return false;
}

using namespace join_tree;

const char *name_of(const pa_TableName *t) {
    return t->correlation != nullptr ? t->correlation : t->table_name != nullptr ? t->table_name : "";
}

// The block's references the expression's columns are bound to; false when
// one is bound to a reference outside the block.
bool block_tables_of(pa_Node *expr, pa_Node *block, std::vector<pa_TableName *> *out) {
    class Tables : public ParseTreeBaseVisitor {
    public:
        Tables() : ParseTreeBaseVisitor(0) {}
        void VisitNode(pa_Node *n) override {
            if (n->type == E_COLUMN || n->type == E_VIEW_COLUMN) {
                pa_ColumnRef *c = static_cast<pa_ColumnRef *>(n);
                if ((n->type == E_VIEW_COLUMN || (c->ref_flags & PA_REF_UNRESOLVED) == 0) && c->table != nullptr &&
                    c->table->type == E_TABLE_NAME) {
                    pa_TableName *t = static_cast<pa_TableName *>(c->table);
                    bool seen = false;
                    for (pa_TableName *have : tables) seen = seen || have == t;
                    if (!seen) tables.push_back(t);
                }
            }
            if (n->type == E_TABLE_NAME) return;
            ParseTreeVisitChildren(n, this);
        }
        std::vector<pa_TableName *> tables;
    } v;
    ParseTreeAccept(expr, &v);
    for (pa_TableName *t : v.tables) {
        if (!ListContains(static_cast<pa_QueryHead *>(block)->table_refs, t)) return false;
        out->push_back(t);
    }
    return true;
}

// The table's reference of one table a side of the comparison uses, else
// null.
pa_TableName *single_table_of(pa_Node *side, pa_Node *block) {
    std::vector<pa_TableName *> tables;
    if (!block_tables_of(side, block, &tables) || tables.size() != 1) return nullptr;
    return tables.front();
}

pa_TableName *reference_of_item(pa_Node *item) { return record_of(item); }

// The FROM item of the reference that hangs directly under a comma join
// (its same-table ring searched too), else null.
pa_Node *comma_item_of(pa_TableName *t) {
    pa_TableName *r = t;
    do {
        pa_Node *item = GetEnclosingNode(r);
        if (item != nullptr && item->type == E_FROM_ITEM && reference_of_item(item) == r) {
            pa_Node *parent = GetEnclosingNode(item);
            if (parent != nullptr && parent->type == E_JOIN_COMMA) return item;
        }
        r = r->linked;
    } while (r != nullptr && r != t);
    return nullptr;
}

// The FROM item of the reference under the comma join the chain's order
// put above it, or under the LEFT join that join has become.
pa_Node *joined_item_of(pa_TableName *t) {
    pa_Node *item = GetEnclosingNode(t);
    if (item == nullptr || item->type != E_FROM_ITEM) return nullptr;
    pa_Node *parent = GetEnclosingNode(item);
    return parent != nullptr && (parent->type == E_JOIN_COMMA || parent->type == E_LEFT_JOIN) ? item : nullptr;
}

// The item takes the place of the comma join's right input; the one that
// stood there goes where the item was (under its comma join).
bool swap_right(AnnotationContext *c, pa_Node *s, pa_Node *item) {
    pa_Node *x = right_of(s);
    if (x == item) return true;
    pa_Node *j = GetEnclosingNode(item);
    if (j == nullptr || j->type != E_JOIN_COMMA || right_of(j) != item) return false;
    if (j == s) return true;
    // Both are right inputs: the left inputs' sibling links change.
    static_cast<pa_Block *>(left_of(j))->next = x;
    static_cast<pa_Block *>(left_of(s))->next = item;
    static_cast<pa_Block *>(x)->next = nullptr;
    static_cast<pa_Block *>(item)->next = nullptr;
    MoveScopeLink(c, item, j, s);
    MoveScopeLink(c, x, s, j);
    return true;
}

// The rows of the comma chain in the order the LEFT joins need: the root
// preserved table R at the bottom left, then the tables by the depth of
// their partner chains. False with 441 raised when the FROM tree is not a
// left-deep comma chain of the block's tables.
bool reorder_chain(AnnotationContext *c, pa_QueryHead *block, pa_Node *root, SemOldOuterJoins *joins) {
    // The depths.
    std::vector<pa_TableName *> refs;
    std::vector<uint32_t> depth;
    uint32_t most = 0;
    for (pa_List *l = block->table_refs; l != nullptr; l = l->next) {
        pa_TableName *t = static_cast<pa_TableName *>(l->item);
        uint32_t d = 0;
        for (pa_TableName *p = joins->PartnerOf(t); p != nullptr && d <= refs.size() + 1; p = joins->PartnerOf(p)) d++;
        refs.push_back(t);
        depth.push_back(d);
        if (d > most) most = d;
    }
    // The lowest comma join S and its left input L.
    if (root == nullptr || root->type != E_JOIN_COMMA) {
        err_raise(ERR_BAD_OPERAND);
        return false;
    }
    pa_Node *s = root;
    while (left_of(s) != nullptr && left_of(s)->type == E_JOIN_COMMA) s = left_of(s);
    pa_Node *l = left_of(s);
    // The root preserved table R.
    pa_TableName *r = nullptr;
    for (pa_TableName *t : refs)
        if (r == nullptr && joins->PartnerOf(t) != nullptr) r = t;
    for (uint32_t guard = 0; r != nullptr && joins->PartnerOf(r) != nullptr && guard <= refs.size(); guard++)
        r = joins->PartnerOf(r);
    pa_Node *f = r != nullptr ? comma_item_of(r) : nullptr;
    if (f == nullptr) {
        err_raise(ERR_BAD_OPERAND);
        return false;
    }
    // R's item becomes the leftmost.
    pa_Node *cj = GetEnclosingNode(f);
    if (cj != s) {
        if (right_of(cj) != f) {
            err_raise(ERR_BAD_OPERAND);
            return false;
        }
        pa_Node *lSibling = sem_next_of(l);
        static_cast<pa_Block *>(s)->input = f;
        static_cast<pa_Block *>(f)->next = lSibling;
        static_cast<pa_Block *>(left_of(cj))->next = l;
        static_cast<pa_Block *>(l)->next = nullptr;
        MoveScopeLink(c, f, cj, s);
        MoveScopeLink(c, l, s, cj);
    } else if (l != f) {
        static_cast<pa_Block *>(s)->input = f;
        static_cast<pa_Block *>(f)->next = l;
        static_cast<pa_Block *>(l)->next = nullptr;
    }
    // Then the others, depth by depth, each as the right input of the next
    // comma join up.
    for (uint32_t level = 0; level <= most; level++)
        for (size_t i = 0; i < refs.size(); i++) {
            if (refs[i] == r || depth[i] != level) continue;
            pa_Node *b = comma_item_of(refs[i]);
            if (b == nullptr || s == nullptr || !swap_right(c, s, b)) {
                err_raise(ERR_BAD_OPERAND);
                return false;
            }
            pa_Node *up = GetEnclosingNode(s);
            s = up != nullptr && up->type == E_JOIN_COMMA ? up : nullptr;
        }
    return true;
}

// The predicate the column reference is part of at the block's level: a
// reference inside a subquery counts as the subquery.
pa_Node *block_level_start(pa_Node *column, pa_Node *block) {
    pa_Node *start = column;
    for (pa_Node *up = GetEnclosingNode(column); up != nullptr && up != block; up = GetEnclosingNode(up))
        if (is_query_block(up)) start = up;
    return start;
}

void convert(AnnotationContext *c, pa_Node *node);

void convert_list(AnnotationContext *c, pa_Node *first) {
    for (pa_Node *b = first; b != nullptr && !err_pending(); b = static_cast<pa_Block *>(b)->next_subquery)
        convert(c, b);
}

// A block with a FROM tree: UPDATE and DELETE with a FROM list, or a
// SELECT (its grouping block's WHERE when grouped).
void convert_query(AnnotationContext *c, pa_QueryHead *q, pa_Node *from, pa_Node *whereOwner) {
    ConvertBlockOldOuterJoins(c, q, from, whereOwner);
    if (!err_pending()) convert_list(c, q->subqueries);
}

void convert(AnnotationContext *c, pa_Node *node) {
    if (node == nullptr || err_pending()) return;
    if (sem_stack_short()) {
        err_raise(SEM_ERR_STACK);
        return;
    }
    switch (node->type) {
    case E_INSERT: convert(c, static_cast<pa_Insert *>(node)->query); return;
    case E_UPDATE:
    case E_DELETE: {
        pa_QueryHead *q = static_cast<pa_QueryHead *>(node);
        pa_Node *target = node->type == E_UPDATE ? static_cast<pa_Update *>(node)->table : static_cast<pa_Delete *>(node)->table;
        pa_Node *from = node->type == E_UPDATE ? static_cast<pa_Update *>(node)->from : static_cast<pa_Delete *>(node)->from;
        // Without a FROM list there is nothing to join.
        if (from == nullptr || from == target) {
            if (list_holds_old(q->predicates) || (from != nullptr && RejectOuterJoinOpsInOn(c, from))) {
                if (!err_pending()) err_raise(ERR_IN_ON);
                return;
            }
            convert_list(c, q->subqueries);
            return;
        }
        convert_query(c, q, from, node);
        return;
    }
    case E_SELECT: {
        pa_Select *s = static_cast<pa_Select *>(node);
        // Outside WHERE nothing converts them.
        if (list_holds_old(s->select_list) || (s->input != nullptr && s->input->type == E_GROUP && list_holds_old(s->predicates))) {
            err_raise(ERR_IN_ON);
            return;
        }
        pa_Node *owner = s->input != nullptr && s->input->type == E_GROUP ? s->input : s;
        convert_query(c, s, static_cast<pa_Block *>(owner)->input, owner);
        return;
    }
    case E_UNION:
    case E_INTERSECT:
    case E_EXCEPT: {
        pa_Node *left = static_cast<pa_Block *>(node)->input;
        convert(c, left);
        if (left != nullptr) convert(c, sem_next_of(left));
        return;
    }
    default: return;
    }
}

// Whether RefersOnlyToTables holds for every column below, in the mode of
// one block.
class OnlyTables : public ParseTreeBaseVisitor {
public:
    OnlyTables(pa_TableName *t, pa_Node *block, const SemOldOuterJoins *joins)
        : ParseTreeBaseVisitor(0), t_(t), block_(block), joins_(joins) {}
    bool ok = true;
    void VisitNode(pa_Node *n) override {
        if (!ok) return;
        switch (n->type) {
        case E_COLUMN:
        case E_VIEW_COLUMN: {
            pa_ColumnRef *col = static_cast<pa_ColumnRef *>(n);
            if (n->type == E_COLUMN && ((col->ref_flags & PA_REF_UNRESOLVED) != 0 || col->table == nullptr)) return;
            ok = allowed(col->table);
            return;
        }
        case E_MEMBER: {
            pa_Member *m = static_cast<pa_Member *>(n);
            if (m->target != nullptr) ParseTreeAccept(m->target, this);
            else ParseTreeVisitChildren(n, this);
            return;
        }
        case E_ANY:
        case E_EXISTS: {
            pa_Node *q = static_cast<pa_Unary *>(n)->operand;
            ok = q != nullptr && q->type == E_SELECT && select_qualifies(q);
            return;
        }
        case E_SELECT: ok = select_qualifies(n); return;
        case E_DISTINCT_ARG: ok = false; return;
        default:
            if (pa_node_class(n->type) == PA_CLASS_BLOCK || pa_node_class(n->type) == PA_CLASS_JOIN) {
                ok = false;
                return;
            }
            ParseTreeVisitChildren(n, this);
        }
    }

private:
    // A plain SELECT subquery: every WHERE predicate, its own tables
    // allowed.
    bool select_qualifies(pa_Node *q) const {
        pa_Node *owner = q;
        pa_Node *in = static_cast<pa_Block *>(q)->input;
        if (in != nullptr && in->type == E_GROUP) owner = in;
        OnlyTables inner(t_, q, joins_);
        for (pa_List *l = static_cast<pa_Block *>(owner)->predicates; l != nullptr && inner.ok; l = l->next)
            if (l->item != nullptr) ParseTreeAccept(static_cast<pa_Node *>(l->item), &inner);
        return inner.ok;
    }
    bool allowed(pa_Node *table) const {
        if (table == nullptr || table->type != E_TABLE_NAME) return false;
        pa_TableName *ref = static_cast<pa_TableName *>(table);
        if (block_ != nullptr && ListContains(static_cast<pa_QueryHead *>(block_)->table_refs, ref)) return true;
        uint32_t guard = 0;
        for (pa_TableName *p = t_; p != nullptr && guard < 64; p = joins_->PartnerOf(p), guard++)
            if (p == ref) return true;
        return false;
    }
    pa_TableName *t_;
    pa_Node *block_;
    const SemOldOuterJoins *joins_;
};

bool is_comparison(uint32_t t) { return t >= E_EQ && t <= E_LT; }

}  // namespace

pa_TableName *SemOldOuterJoins::PartnerOf(const pa_TableName *t) const {
    for (const Pair &p : pairs)
        if (p.nullSupplying == t) return p.preserved;
    return nullptr;
}

void SemOldOuterJoins::SetPartner(pa_TableName *nullSupplying, pa_TableName *preserved) {
    for (Pair &p : pairs)
        if (p.nullSupplying == nullSupplying) {
            p.preserved = preserved;
            return;
        }
    pairs.push_back({nullSupplying, preserved});
}

void RecordOldOuterJoin(AnnotationContext *context, pa_Node *preserved, pa_Node *nullSupplying, pa_Node *block,
                        SemOldOuterJoins *joins) {
    if (context->connection == nullptr || opt_get(&context->connection->options, OPT_KSQL_OUTER_JOINS) == 0) {
        err_raise(ERR_NOT_ALLOWED);
        return;
    }
    pa_TableName *p = single_table_of(preserved, block);
    pa_TableName *n = single_table_of(nullSupplying, block);
    if (p == nullptr || n == nullptr) {
        err_raise(ERR_BAD_OPERAND);
        return;
    }
    if (p == n) {
        err_raise1(ERR_CONFLICT, name_of(p));
        return;
    }
    pa_TableName *pp = joins->PartnerOf(p);
    if (pp != nullptr && (joins->PartnerOf(pp) != nullptr || pp == n)) {
        err_raise1(ERR_CONFLICT, name_of(n));
        return;
    }
    pa_TableName *np = joins->PartnerOf(n);
    if (np == nullptr || np == p) {
        joins->SetPartner(n, p);
        if ((context->flags & SEM_FLAG_FLAGGER) != 0) err_raise_with_message(SEM_ERR_FLAGGER, name_of(p), 14846);
        return;
    }
    err_raise1(ERR_CONFLICT, name_of(p));
}

int CollectOldOuterJoins(AnnotationContext *context, pa_Node *predicate, pa_Node *block, SemOldOuterJoins *joins) {
    pa_Node *n = predicate;
    if (n == nullptr || err_pending()) return 0;
    switch (n->type) {
    case E_ESTIMATE: return CollectOldOuterJoins(context, static_cast<pa_Binary *>(n)->left, block, joins);
    case E_PAREN:
    case E_NOT: return CollectOldOuterJoins(context, static_cast<pa_Unary *>(n)->operand, block, joins);
    case E_AND:
    case E_OR: {
        const int a = CollectOldOuterJoins(context, static_cast<pa_Binary *>(n)->left, block, joins);
        const int b = CollectOldOuterJoins(context, static_cast<pa_Binary *>(n)->right, block, joins);
        return a || b ? 1 : 0;
    }
    case E_LEFT_OUTER_EQ:
        RecordOldOuterJoin(context, static_cast<pa_Binary *>(n)->left, static_cast<pa_Binary *>(n)->right, block, joins);
        return 1;
    case E_RIGHT_OUTER_EQ:
        RecordOldOuterJoin(context, static_cast<pa_Binary *>(n)->right, static_cast<pa_Binary *>(n)->left, block, joins);
        return 1;
    default: return 0;
    }
}

int RefersOnlyToTables(pa_TableName *reference, pa_Node *expression, pa_Node *block, const SemOldOuterJoins *joins) {
    if (expression == nullptr) return 1;
    OnlyTables v(reference, block, joins);
    ParseTreeAccept(expression, &v);
    return v.ok ? 1 : 0;
}

void MoveOuterJoinPredicate(AnnotationContext *context, pa_TableName *reference, pa_ColumnRef *column,
                            pa_Node *block, const SemOldOuterJoins *joins) {
    // 1. The predicate that uses the column.
    pa_Node *below = block_level_start(column, block);
    pa_Node *pred = nullptr;
    for (pa_Node *up = GetEnclosingNode(below); up != nullptr && pred == nullptr; below = up, up = GetEnclosingNode(up)) {
        if (is_comparison(up->type) || up->type == E_IS_NULL || is_old(up)) {
            pred = up;
        } else if (up->type == E_IN || up->type == E_CONTAINS) {
            if (static_cast<pa_InList *>(up)->operand != below) return;
            pred = up;
        } else if (up->type == E_LIKE || up->type == E_BETWEEN) {
            if (static_cast<pa_Ternary *>(up)->first != below) return;
            pred = up;
        } else if (up->type == E_ALIAS) {
            for (pa_ColumnRef *r = static_cast<pa_Alias *>(up)->first_ref; r != nullptr && !err_pending(); r = r->next_ref)
                MoveOuterJoinPredicate(context, reference, r, block, joins);
            return;
        } else if (pa_node_class(up->type) == PA_CLASS_BLOCK || pa_node_class(up->type) == PA_CLASS_JOIN) {
            return;
        }
    }
    if (pred == nullptr) return;
    // 2. Already in an ON condition, or in HAVING: it stays.
    pa_Node *w = OutermostTruthWrapper(pred);
    for (pa_Node *up = w; up != nullptr; up = GetEnclosingNode(up)) {
        if (up->type == E_LEFT_JOIN) return;
        if (up->type == E_GROUP) break;
        if (up->type == E_SELECT) {
            pa_Node *in = static_cast<pa_Block *>(up)->input;
            if (in != nullptr && in->type == E_GROUP) return;
            break;
        }
        if (pa_node_class(up->type) == PA_CLASS_BLOCK) break;
    }
    // 3. Under an OR it stays where it is.
    for (pa_Node *up = GetEnclosingNode(w); up != nullptr && up != block; up = GetEnclosingNode(up)) {
        if (up->type == E_OR) return;
        if (pa_node_class(up->type) == PA_CLASS_BLOCK || pa_node_class(up->type) == PA_CLASS_JOIN) break;
    }
    pa_Node *p = w;
    // 4. Its context: only conjuncts move.
    for (pa_Node *up = GetEnclosingNode(p); up != nullptr; up = GetEnclosingNode(up)) {
        const uint32_t t = up->type;
        if (t == E_ESTIMATE || t == E_NEG || t == E_AND || t == E_PAREN || t == E_NOT || t == E_CAST) continue;
        if (t == E_OR || t == E_IF || t == E_CASE || t == E_CASE_VALUE || t == E_WHEN) return;
        if (t == E_UPDATE || t == E_DELETE || t == E_GROUP || t == E_SELECT || is_set_op(up) || t == E_JOIN_COMMA ||
            t == E_LEFT_JOIN || t == E_RIGHT_JOIN || t == E_FULL_JOIN || t == E_FULL_OUTER_JOIN)
            break;
        err_raise(ERR_BAD_OPERAND);
        return;
    }
    // 5. Into the ON condition of the join above the table.
    if (RefersOnlyToTables(reference, p, nullptr, joins) != 1) {
        err_raise(ERR_BAD_OPERAND);
        return;
    }
    pa_Node *item = joined_item_of(reference);
    pa_Node *join = item != nullptr ? GetEnclosingNode(item) : nullptr;
    if (join == nullptr || !is_join(join) || right_of(join) != item) {
        err_assertion_request(107905, "Join node not located");
        return;
    }
    if (ReplaceExpr(context, GetEnclosingNode(p), p, nullptr) != 1) return;
    if (is_old(pred)) pred->type = E_EQ;
    join->type = E_LEFT_JOIN;
    pa_Join *j = static_cast<pa_Join *>(join);
    j->on_list = AndIntoPredicateList(context, j->on_list, p, join);
}

void ConvertBlockOldOuterJoins(AnnotationContext *context, pa_Node *block, pa_Node *from, pa_Node *whereOwner) {
    pa_QueryHead *q = static_cast<pa_QueryHead *>(block);
    if (from != nullptr && RejectOuterJoinOpsInOn(context, from)) return;
    pa_List **where = &static_cast<pa_Block *>(whereOwner)->predicates;
    // Every comparison of every WHERE item is recorded before the chain is
    // reordered once for all of them.
    SemOldOuterJoins joins;
    bool any = false;
    for (pa_List *l = *where; l != nullptr && !err_pending(); l = l->next)
        if (CollectOldOuterJoins(context, static_cast<pa_Node *>(l->item), block, &joins) != 0) any = true;
    if (err_pending() || !any) return;
    if ((q->query_flags & 0x20) != 0) {
        err_raise(ERR_IN_ON);
        return;
    }
    if (!reorder_chain(context, q, from, &joins)) return;
    for (const SemOldOuterJoins::Pair &p : joins.pairs)
        if (joins.PartnerOf(p.preserved) != nullptr) {
            err_raise(ERR_BAD_OPERAND);
            return;
        }
    for (const SemOldOuterJoins::Pair &p : joins.pairs) {
        for (pa_ColumnRef *col = p.nullSupplying->ref_chain; col != nullptr && !err_pending(); col = col->next_in_table)
            if ((col->ref_flags & PA_REF_READ) != 0) MoveOuterJoinPredicate(context, p.nullSupplying, col, block, &joins);
        if (err_pending()) return;
    }
    // An operator the conversion did not reach has no meaning left.
    if (list_holds_old(*where)) err_raise(ERR_BAD_OPERAND);
}

int RejectOuterJoinOpsInOn(AnnotationContext *context, pa_Node *from) {
    pa_Node *n = from;
    if (n != nullptr && n->type == E_GROUP) n = static_cast<pa_Block *>(n)->input;
    if (!is_join(n)) return 0;
    if (list_holds_old(static_cast<pa_Join *>(n)->on_list)) {
        err_raise(ERR_IN_ON);
        return 1;
    }
    if (RejectOuterJoinOpsInOn(context, left_of(n))) return 1;
    return RejectOuterJoinOpsInOn(context, right_of(n));
}

void ConvertOldOuterJoins(AnnotationContext *context, pa_Node *node) { convert(context, node); }
