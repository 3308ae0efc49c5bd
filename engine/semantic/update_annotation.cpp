// UPDATE annotation: the target, the SET list (targets first, then the
// values once FROM and WHERE are known), WHERE, ORDER BY, the publication
// clause and the VERIFY lists, and the target's place in the statement's one
// FROM tree (SettleTarget: merged with a FROM-clause reference to the same
// table, else comma-joined on the right of the FROM clause).
#include <initializer_list>

#include "engine/parser/publication.h"
#include "engine/parser/query_records.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/statement_annotation.h"

namespace {

pa_TableName *ref_of(pa_Node *item) {
    if (item == nullptr) return nullptr;
    if (item->type == E_TABLE_NAME) return static_cast<pa_TableName *>(item);
    if (item->type == E_FROM_ITEM) return ref_of(static_cast<pa_FromItem *>(item)->table);
    return nullptr;
}

const char *column_name(const pa_Node *n) {
    if (n != nullptr && n->type == E_COLUMN && static_cast<const pa_ColumnRef *>(n)->name != nullptr)
        return static_cast<const pa_ColumnRef *>(n)->name;
    return "";
}

// 1 when the expression refers to the column (same reference and number).
bool refers_to(const pa_Node *n, const pa_ColumnRef *column, int depth) {
    if (n == nullptr || depth > 200) return false;
    switch (pa_node_class(n->type)) {
    case PA_CLASS_LEAF:
        if (n->type != E_COLUMN) return false;
        return static_cast<const pa_ColumnRef *>(n)->ref_no == column->ref_no &&
               static_cast<const pa_ColumnRef *>(n)->column_no == column->column_no;
    case PA_CLASS_UNARY: return refers_to(static_cast<const pa_Unary *>(n)->operand, column, depth + 1);
    case PA_CLASS_BINARY:
        return refers_to(static_cast<const pa_Binary *>(n)->left, column, depth + 1) ||
               refers_to(static_cast<const pa_Binary *>(n)->right, column, depth + 1);
    case PA_CLASS_TERNARY: {
        const pa_Ternary *t = static_cast<const pa_Ternary *>(n);
        return refers_to(t->first, column, depth + 1) || refers_to(t->second, column, depth + 1) ||
               refers_to(t->third, column, depth + 1);
    }
    case PA_CLASS_CALL:
        for (const pa_List *l = static_cast<const pa_Call *>(n)->args; l != nullptr; l = l->next)
            if (refers_to(static_cast<const pa_Node *>(l->item), column, depth + 1)) return true;
        return false;
    case PA_CLASS_CAST: return refers_to(static_cast<const pa_Cast *>(n)->operand, column, depth + 1);
    case PA_CLASS_ALIAS: return refers_to(static_cast<const pa_Alias *>(n)->expr, column, depth + 1);
    default: return false;
    }
}

// A SET item without a column: a.b = v (an E_MEMBER_ASSIGN value) or
// a.m(args) (a call of a method on a column) names its column through its
// member chain. A chain that resolves to the column itself must be an
// assignment, whose value becomes the item's value; a chain that reaches past
// a column (a member of the column's value) keeps the item's value whole.
int annotate_member_item(AnnotationContext *c, pa_SetItem *item) {
    pa_Node *v = item->value;
    pa_Node *chain = nullptr;
    if (v != nullptr && v->type == E_MEMBER_ASSIGN) chain = static_cast<pa_Binary *>(v)->left;
    else if (v != nullptr && pa_node_class(v->type) == PA_CLASS_CALL) chain = static_cast<pa_Call *>(v)->name;
    if (chain == nullptr || chain->type != E_MEMBER) {
        err_raise1(SEM_ERR_SET_ITEM, "");
        return 0;
    }
    pa_Node *resolved = nullptr;
    pa_Node *target = AnnotateQualifiedRef(c, static_cast<pa_Member *>(chain), nullptr, &resolved);
    if (err_pending()) return 0;
    if (resolved == nullptr || resolved->type != E_COLUMN) {
        err_raise1(SEM_ERR_SET_ITEM, "");
        return 0;
    }
    item->target = resolved;
    if (target != resolved) return 1;
    if (v->type != E_MEMBER_ASSIGN) {
        err_raise1(SEM_ERR_SET_ITEM, column_name(resolved));
        return 0;
    }
    item->value = static_cast<pa_Binary *>(v)->right;
    return 1;
}

}  // namespace

int AnnotateUpdateStatement(AnnotationContext *c, pa_Update *u) {
    // 1-3: the current record and its target.
    SetCurrentStatementRecord(c, u);
    pa_TableName *target = ref_of(u->table);
    if (target != nullptr && (target->ref_flags & PA_TREF_PROCEDURE) != 0) {
        err_raise(SEM_ERR_QUERY_NOT_UPDATABLE);
        return 0;
    }
    if (!AddJoinConditions(c, u->table)) return 0;
    MarkTargetTableRefs(ref_of(u->table));
    const bool positioned = u->cursor_name != nullptr;
    // 4: the SET targets.
    for (pa_SetItem *item = pa_set_items(u->set_items); item != nullptr; item = item->next) {
        if (item->target != nullptr) {
            pa_ColumnRef *col = item->target->type == E_COLUMN ? static_cast<pa_ColumnRef *>(item->target) : nullptr;
            const uint8_t read_bit = col != nullptr ? uint8_t(col->ref_flags & PA_REF_READ) : 0;
            char *qualifier = col != nullptr ? col->qualifier : nullptr;
            pa_Node *r = AnnotateExpr(c, item->target);
            if (r == nullptr) return 0;
            item->target = r;
            if (r->type == E_COLUMN) {
                pa_ColumnRef *bound = static_cast<pa_ColumnRef *>(r);
                bound->ref_flags = uint8_t((bound->ref_flags & ~PA_REF_READ) | read_bit);
                if (positioned) bound->qualifier = qualifier;
            }
        } else if (!annotate_member_item(c, item)) {
            return 0;
        }
    }
    // 5-6: FROM and WHERE.
    if (u->from != nullptr && !AddJoinConditions(c, u->from)) return 0;
    int ok = 1;
    for (pa_List *l = u->predicates; l != nullptr; l = l->next) {
        pa_Node *r = AnnotateExpr(c, static_cast<pa_Node *>(l->item));
        if (r == nullptr) ok = 0;
        else l->item = r;
        if (err_pending()) return 0;
    }
    if (!ok) return 0;
    // 7: the values, each column assigned once.
    int counted = 0;
    for (pa_SetItem *item = pa_set_items(u->set_items); item != nullptr; item = item->next) {
        pa_ColumnRef *col = item->target != nullptr && item->target->type == E_COLUMN
                                ? static_cast<pa_ColumnRef *>(item->target)
                                : nullptr;
        if (item->value != nullptr && item->value->type == E_MEMBER_ASSIGN) {
            // An assignment to a member of the column's value.
            ++counted;
            item->value = static_cast<pa_Binary *>(item->value)->right;
        } else if (col != nullptr && col->ref_no != 0) {
            ++counted;
            for (pa_SetItem *later = item->next; later != nullptr; later = later->next) {
                const pa_ColumnRef *other = later->target != nullptr && later->target->type == E_COLUMN
                                                ? static_cast<const pa_ColumnRef *>(later->target)
                                                : nullptr;
                if (other != nullptr && other->ref_no == col->ref_no && other->column_no == col->column_no) {
                    err_raise1(SEM_ERR_SET_ITEM, column_name(col));
                    return 0;
                }
            }
        }
        if (item->value != nullptr) {
            pa_Node *v = AnnotateExpr(c, item->value);
            if (v == nullptr) return 0;
            item->value = v;
        }
        if (col != nullptr && !(c->options != nullptr && c->options->reducedAnnotation)) {
            col->ref_flags |= PA_REF_ASSIGNED;
            if (col->table != nullptr && col->table->type == E_TABLE_NAME)
                MarkTargetTableRefs(static_cast<pa_TableName *>(col->table));
        }
    }
    // 8: something real must be assigned.
    if (u->set_items != nullptr && counted == 0) {
        err_raise(SEM_ERR_NOTHING_ASSIGNED);
        return 0;
    }
    // 9: ORDER BY: no positions; no assigned column when the request says so.
    for (pa_OrderItem *o = pa_order_items(u->order_by); o != nullptr; o = o->next) {
        pa_Node *r = AnnotateExpr(c, o->expr);
        if (r == nullptr) return 0;
        o->expr = r;
        if (r->type == E_INTEGER) {
            err_raise(SEM_ERR_ORDER_ITEM);
            return 0;
        }
        if (c->options != nullptr && c->options->refuseOrderOnAssigned) {
            for (const pa_SetItem *item = pa_set_items(u->set_items); item != nullptr; item = item->next) {
                if (item->target == nullptr || item->target->type != E_COLUMN) continue;
                const pa_ColumnRef *col = static_cast<const pa_ColumnRef *>(item->target);
                if (refers_to(r, col, 0)) {
                    err_raise1(SEM_ERR_ORDER_ON_ASSIGNED, column_name(col));
                    return 0;
                }
            }
        }
    }
    // 10: the publication clause, or the UPDATE privilege.
    if (u->publication == nullptr) {
        if (!priv_check_statement(c, u, SEM_PRIV_UPDATE)) return 0;
    } else {
        pa_PublicationClause *p = static_cast<pa_PublicationClause *>(u->publication);
        int published = 1;
        for (pa_Node **e : {&p->new_where, &p->new_subscribe_by, &p->old_where, &p->old_subscribe_by}) {
            if (*e == nullptr) continue;
            pa_Node *r = AnnotateExpr(c, *e);
            if (r == nullptr) published = 0;
            else *e = r;
            if (err_pending()) return 0;
        }
        pa_List *scope = u->table_refs;
        if (scope != nullptr && scope->item != nullptr) static_cast<pa_TableName *>(scope->item)->ref_flags |= PA_TREF_TARGET;
        if (scope != nullptr && scope->next != nullptr) {
            err_raise(SEM_ERR_NOTHING_ASSIGNED);
            return 0;
        }
        if (!published || !priv_check_statement(c, u, SEM_PRIV_UPDATE)) return 0;
    }
    // 11: one FROM tree with the target in it.
    if (err_pending()) return 0;
    if (!positioned) {
        if (u->table == nullptr || u->table->type != E_FROM_ITEM) return 0;
        if (!SettleTarget(c, u, &u->table, &u->from, true)) return 0;
    }
    // 12: the VERIFY lists.
    if (!AnnotateColumnList(c, u->verify_columns)) return 0;
    if (!AnnotateExprList(c, u->verify_values)) return 0;
    return err_pending() ? 0 : 1;
}
