// Old-style outer joins: a.x *= b.y (every row of a kept) and a.x =* b.y
// (every row of b kept) in WHERE become LEFT joins. Each such comparison
// makes its null-supplying table the partner of its preserved one; the
// block's comma list is rebuilt left-deep with the root preserved table
// first, the tables without partner next and each null-supplying table
// after them; the comma join that brings in a null-supplying table becomes
// its LEFT join, and every top-level WHERE conjunct that names the table
// moves into that join's ON condition (the comparisons themselves become
// equalities). Conjuncts under OR stay where they are.
//
// Allowed only with the connection's ksql_outer_joins option on (50). An
// operator left anywhere the conversion does not reach (an ON condition,
// HAVING, the select list, under OR) is refused with 440 or 441: the
// expression builder has no form for it.
#include <algorithm>
#include <vector>

#include "engine/parser/parse_nodes.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/join_passes.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/scope_links.h"

namespace {

enum : int {
    ERR_NOT_ALLOWED = 50,     // SQLCODE -1099
    ERR_IN_ON = 440,          // SQLCODE -681
    ERR_BAD_OPERAND = 441,    // SQLCODE -680
    ERR_CONFLICT = 654,       // SQLCODE -136
};

bool is_old(const pa_Node *n) { return n != nullptr && (n->type == E_LEFT_OUTER_EQ || n->type == E_RIGHT_OUTER_EQ); }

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
        if (n->type == E_SELECT || n->type == E_UNION || n->type == E_INTERSECT || n->type == E_EXCEPT) return;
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

// The top-level conjuncts of a WHERE item (through AND and parentheses;
// an estimate or NOT stays one conjunct).
void conjuncts(pa_Node *n, std::vector<pa_Node *> *out) {
    pa_Node *bare = n;
    while (bare != nullptr && bare->type == E_PAREN) bare = static_cast<pa_Unary *>(bare)->operand;
    if (bare != nullptr && bare->type == E_AND) {
        conjuncts(static_cast<pa_Binary *>(bare)->left, out);
        conjuncts(static_cast<pa_Binary *>(bare)->right, out);
        return;
    }
    if (bare != nullptr) out->push_back(bare);
}

// The tables a conjunct names (outer references aside).
class TablesNamed : public ParseTreeBaseVisitor {
public:
    TablesNamed() : ParseTreeBaseVisitor(0) {}
    void VisitNode(pa_Node *n) override {
        if (n->type == E_COLUMN || n->type == E_VIEW_COLUMN) {
            pa_ColumnRef *c = static_cast<pa_ColumnRef *>(n);
            if ((n->type == E_VIEW_COLUMN || (c->ref_flags & PA_REF_UNRESOLVED) == 0) && c->table != nullptr &&
                c->table->type == E_TABLE_NAME) {
                pa_TableName *t = static_cast<pa_TableName *>(c->table);
                if (std::find(tables.begin(), tables.end(), t) == tables.end()) tables.push_back(t);
            }
        }
        if (n->type == E_TABLE_NAME) return;
        ParseTreeVisitChildren(n, this);
    }
    std::vector<pa_TableName *> tables;
};

std::vector<pa_TableName *> tables_named(pa_Node *n) {
    TablesNamed v;
    ParseTreeAccept(n, &v);
    return v.tables;
}

struct Pair {
    pa_TableName *preserved;
    pa_TableName *supplying;
};

struct Converter {
    AnnotationContext *c;
    pa_Select *block;
    std::vector<Pair> partners;  // N -> P

    pa_TableName *partner_of(pa_TableName *n) const {
        for (const Pair &p : partners)
            if (p.supplying == n) return p.preserved;
        return nullptr;
    }

    bool record(pa_Node *preservedSide, pa_Node *supplyingSide) {
        if (c->connection == nullptr || opt_get(&c->connection->options, OPT_KSQL_OUTER_JOINS) == 0) {
            err_raise(ERR_NOT_ALLOWED);
            return false;
        }
        pa_TableName *P = nullptr, *N = nullptr;
        if (SingleTableOfExpr(preservedSide, block, &P) != 1 || P == nullptr ||
            SingleTableOfExpr(supplyingSide, block, &N) != 1 || N == nullptr) {
            err_raise(ERR_BAD_OPERAND);
            return false;
        }
        if (P == N) {
            err_raise1(ERR_CONFLICT, name_of(P));
            return false;
        }
        pa_TableName *pp = partner_of(P);
        if (pp != nullptr && (partner_of(pp) != nullptr || pp == N)) {
            err_raise1(ERR_CONFLICT, name_of(N));
            return false;
        }
        pa_TableName *np = partner_of(N);
        if (np == nullptr) {
            partners.push_back({P, N});
            if ((c->flags & SEM_FLAG_FLAGGER) != 0) {
                err_raise_with_message(SEM_ERR_FLAGGER, name_of(P), 14846);
                return false;
            }
            return true;
        }
        if (np == P) return true;
        err_raise1(ERR_CONFLICT, name_of(P));
        return false;
    }

    // Records every comparison in the conjunct; 1 when there was one.
    bool collect(pa_Node *n) {
        if (n == nullptr || err_pending()) return false;
        switch (n->type) {
        case E_ESTIMATE: return collect(static_cast<pa_Binary *>(n)->left);
        case E_PAREN:
        case E_NOT: return collect(static_cast<pa_Unary *>(n)->operand);
        case E_AND:
        case E_OR: {
            const bool a = collect(static_cast<pa_Binary *>(n)->left);
            const bool b = collect(static_cast<pa_Binary *>(n)->right);
            return a || b;
        }
        case E_LEFT_OUTER_EQ:
            record(static_cast<pa_Binary *>(n)->left, static_cast<pa_Binary *>(n)->right);
            return true;
        case E_RIGHT_OUTER_EQ:
            record(static_cast<pa_Binary *>(n)->right, static_cast<pa_Binary *>(n)->left);
            return true;
        default: return false;
        }
    }
};

// The FROM items of a comma-only tree, left to right; false when any other
// join is met.
bool comma_items(pa_Node *n, std::vector<pa_Node *> *items, std::vector<pa_Node *> *joins) {
    if (n == nullptr) return false;
    if (n->type == E_FROM_ITEM) {
        items->push_back(n);
        return true;
    }
    if (n->type != E_JOIN_COMMA) return false;
    joins->push_back(n);
    return comma_items(left_of(n), items, joins) && comma_items(right_of(n), items, joins);
}

void unlink_child(AnnotationContext *c, pa_Node *child, pa_Node *parent) {
    if (child != nullptr) RemoveScopeLink(c, child, parent);
}

void convert_block(AnnotationContext *c, pa_Select *s, pa_Node *owner, pa_Node **fromSlot) {
    pa_Node *from = *fromSlot;
    if (from != nullptr && RejectOuterJoinOpsInOn(c, from)) return;
    pa_List **where = &static_cast<pa_Block *>(owner)->predicates;
    Converter conv{c, s, {}};
    bool any = false;
    for (pa_List *l = *where; l != nullptr && !err_pending(); l = l->next)
        if (conv.collect(static_cast<pa_Node *>(l->item))) any = true;
    if (err_pending() || !any) return;
    if ((s->query_flags & 0x20) != 0) {
        err_raise(ERR_IN_ON);
        return;
    }
    for (const Pair &p : conv.partners)
        if (conv.partner_of(p.preserved) != nullptr) {
            err_raise(ERR_BAD_OPERAND);
            return;
        }
    std::vector<pa_Node *> items, joins;
    if (!comma_items(from, &items, &joins) || items.size() < 2) {
        err_raise(ERR_BAD_OPERAND);
        return;
    }
    // Order: the root preserved table, the other tables without partner,
    // then each null-supplying table.
    pa_TableName *root = conv.partners.front().preserved;
    std::vector<pa_Node *> order;
    auto item_of = [&](pa_TableName *t) -> pa_Node * {
        for (pa_Node *i : items)
            if (record_of(i) == t) return i;
        return nullptr;
    };
    pa_Node *rootItem = item_of(root);
    if (rootItem == nullptr) {
        err_raise(ERR_BAD_OPERAND);
        return;
    }
    order.push_back(rootItem);
    for (pa_Node *i : items)
        if (i != rootItem && conv.partner_of(record_of(i)) == nullptr) order.push_back(i);
    for (pa_Node *i : items)
        if (i != rootItem && conv.partner_of(record_of(i)) != nullptr) order.push_back(i);
    // Unlink and rebuild the comma chain left-deep over the same join nodes.
    for (pa_Node *j : joins) {
        unlink_child(c, left_of(j), j);
        unlink_child(c, right_of(j), j);
        RemoveScopeLink(c, j, GetEnclosingNode(j));
    }
    for (pa_Node *i : items) static_cast<pa_Block *>(i)->next = nullptr;
    pa_Node *acc = order[0];
    std::vector<pa_Node *> joinOf(order.size(), nullptr);
    for (size_t k = 1; k < order.size(); k++) {
        pa_Join *j = static_cast<pa_Join *>(joins[k - 1]);
        static_cast<pa_Block *>(acc)->next = nullptr;
        j->input = acc;
        static_cast<pa_Block *>(acc)->next = order[k];
        static_cast<pa_Block *>(order[k])->next = nullptr;
        AddScopeLink(c, acc, j);
        AddScopeLink(c, order[k], j);
        joinOf[k] = j;
        acc = j;
    }
    static_cast<pa_Block *>(acc)->next = nullptr;
    *fromSlot = acc;
    AddScopeLink(c, acc, owner);
    // Each null-supplying table's join becomes its LEFT join and takes the
    // conjuncts that name it.
    std::vector<pa_Node *> all;
    for (pa_List *l = *where; l != nullptr; l = l->next) conjuncts(static_cast<pa_Node *>(l->item), &all);
    std::vector<pa_Node *> stay;
    for (pa_Node *conj : all) {
        std::vector<pa_TableName *> named = tables_named(conj);
        pa_TableName *target = nullptr;
        for (pa_TableName *t : named)
            if (conv.partner_of(t) != nullptr) target = t;
        if (target == nullptr) {
            stay.push_back(conj);
            continue;
        }
        for (pa_TableName *t : named)
            if (t != target && t != conv.partner_of(target)) {
                err_raise(ERR_BAD_OPERAND);
                return;
            }
        pa_Node *bare = SkipTruthWrappers(conj);
        if (bare != nullptr && bare->type == E_OR) {
            stay.push_back(conj);
            continue;
        }
        if (is_old(bare)) {
            pa_Binary *b = static_cast<pa_Binary *>(bare);
            if (bare->type == E_RIGHT_OUTER_EQ) std::swap(b->left, b->right);
            bare->type = E_EQ;
        }
        size_t k = 0;
        for (size_t i = 1; i < order.size(); i++)
            if (record_of(order[i]) == target) k = i;
        pa_Join *j = static_cast<pa_Join *>(joinOf[k]);
        if (j == nullptr) {
            err_raise(ERR_BAD_OPERAND);
            return;
        }
        j->type = E_LEFT_JOIN;
        ClearScopeLinks(c, conj);
        j->on_list = pa_list_append_one(j->on_list, pa_list_cell(c->heap, conj, 0));
        AddScopeLink(c, conj, j);
    }
    *where = nullptr;
    for (pa_Node *conj : stay) {
        if (holds_old(conj)) {
            err_raise(ERR_BAD_OPERAND);
            return;
        }
        ClearScopeLinks(c, conj);
        *where = pa_list_append_one(*where, pa_list_cell(c->heap, conj, 0));
        AddScopeLink(c, conj, owner);
    }
}

void convert(AnnotationContext *c, pa_Node *node);

void convert_list(AnnotationContext *c, pa_Node *first) {
    for (pa_Node *b = first; b != nullptr && !err_pending(); b = static_cast<pa_Block *>(b)->next_subquery)
        convert(c, b);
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
        if (list_holds_old(q->predicates) || (q->input != nullptr && RejectOuterJoinOpsInOn(c, q->input))) {
            if (!err_pending()) err_raise(ERR_IN_ON);
            return;
        }
        convert_list(c, q->subqueries);
        return;
    }
    case E_SELECT: {
        pa_Select *s = static_cast<pa_Select *>(node);
        // Outside WHERE nothing converts them.
        if (list_holds_old(s->select_list) || (s->input != nullptr && s->input->type == E_GROUP && list_holds_old(s->predicates))) {
            err_raise(ERR_IN_ON);
            return;
        }
        if (s->input != nullptr && s->input->type == E_GROUP) {
            pa_Block *g = static_cast<pa_Block *>(s->input);
            convert_block(c, s, g, &g->input);
        } else if (s->input != nullptr) {
            convert_block(c, s, s, &s->input);
        }
        if (!err_pending()) convert_list(c, s->subqueries);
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

}  // namespace

int RejectOuterJoinOpsInOn(AnnotationContext *context, pa_Node *from) {
    (void)context;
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
