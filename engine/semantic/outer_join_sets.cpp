// The outer-join table sets: the ON-condition scope check (an ON condition
// may name only tables of its own join's inputs, 304) and, per outer join,
// the tables on its null-supplying side (ref_flags bit 14) and those its
// condition depends on (bit 16). Both inputs of a FULL join supply NULLs,
// so the tables of both get bit 14. In SELECT DISTINCT blocks a table that
// gives no select-list column gets bit 13.
//
// The sets are kept per walk as vectors of table references (a block has
// few); the bits on the references are what later stages read. Marks are
// recomputed from the tree as it stands: a join the simplification made
// inner no longer marks its tables.
#include <algorithm>
#include <vector>

#include "engine/parser/parse_nodes.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/join_passes.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/scope_links.h"

namespace {

enum : int { ERR_ON_SCOPE = 304 };  // SQLCODE -824

typedef std::vector<pa_TableName *> TableSet;

void add(TableSet *s, pa_TableName *t) {
    if (t != nullptr && std::find(s->begin(), s->end(), t) == s->end()) s->push_back(t);
}
void add_all(TableSet *s, const TableSet &o) {
    for (pa_TableName *t : o) add(s, t);
}
bool has(const TableSet &s, const pa_TableName *t) { return std::find(s.begin(), s.end(), t) != s.end(); }
pa_TableName *first_common(const TableSet &a, const TableSet &b) {
    for (pa_TableName *t : a)
        if (has(b, t)) return t;
    return nullptr;
}
void remove_all(TableSet *s, const TableSet &o) {
    s->erase(std::remove_if(s->begin(), s->end(), [&](pa_TableName *t) { return has(o, t); }), s->end());
}

// The table references of every bound column of an expression (subqueries
// included: their outer references count).
class TablesOf : public ParseTreeBaseVisitor {
public:
    explicit TablesOf(TableSet *out) : ParseTreeBaseVisitor(0), out_(out) {}
    void VisitNode(pa_Node *n) override {
        if (err_pending()) return;
        if (n->type == E_COLUMN || n->type == E_VIEW_COLUMN) {
            pa_ColumnRef *c = static_cast<pa_ColumnRef *>(n);
            if ((n->type == E_VIEW_COLUMN || (c->ref_flags & PA_REF_UNRESOLVED) == 0) && c->table != nullptr &&
                c->table->type == E_TABLE_NAME)
                add(out_, static_cast<pa_TableName *>(c->table));
            if (n->type == E_VIEW_COLUMN && (c->ref_flags & PA_REF_MATERIALISED) != 0) return;
        }
        if (n->type == E_TABLE_NAME) return;
        ParseTreeVisitChildren(n, this);
    }

private:
    TableSet *out_;
};

void tables_of_list(pa_List *list, TableSet *out) {
    for (pa_List *l = list; l != nullptr; l = l->next) {
        pa_Node *n = static_cast<pa_Node *>(l->item);
        if (n == nullptr) continue;
        TablesOf v(out);
        ParseTreeAccept(n, &v);
    }
}

using namespace join_tree;



const char *name_of(const pa_TableName *t) {
    return t->correlation != nullptr ? t->correlation : t->table_name != nullptr ? t->table_name : "";
}

// ---- pass 1 ----

void check_scopes(pa_Node *node, TableSet *cond, TableSet *outer, TableSet *defined) {
    if (node == nullptr || err_pending()) return;
    if (sem_stack_short()) {
        err_raise(SEM_ERR_STACK);
        return;
    }
    if (is_join(node)) {
        pa_Join *j = static_cast<pa_Join *>(node);
        tables_of_list(j->outer_preds, cond);
        tables_of_list(j->outer_preds2, outer);
        TableSet c1, o1, d1, c2, o2, d2;
        pa_Node *first = node->type == E_RIGHT_JOIN ? right_of(node) : left_of(node);
        pa_Node *second = node->type == E_RIGHT_JOIN ? left_of(node) : right_of(node);
        check_scopes(first, &c1, &o1, &d1);
        check_scopes(second, &c2, &o2, &d2);
        if (err_pending()) return;
        pa_TableName *bad = first_common(c1, d2);
        if (bad == nullptr) bad = first_common(c2, d1);
        if (bad == nullptr && (node->type != E_JOIN_COMMA || (j->block_flags & 0x20) != 0)) {
            bad = first_common(o1, d2);
            if (bad == nullptr) bad = first_common(o2, d1);
        }
        if (bad != nullptr) {
            err_raise1(ERR_ON_SCOPE, name_of(bad));
            return;
        }
        add_all(cond, c1);
        add_all(cond, c2);
        add_all(defined, d1);
        add_all(defined, d2);
        add_all(outer, o1);
        add_all(outer, o2);
        tables_of_list(j->on_list, cond);
        return;
    }
    if (node->type == E_GROUP) {
        check_scopes(static_cast<pa_Block *>(node)->input, cond, outer, defined);
        return;
    }
    pa_TableName *t = record_of(node);
    if (t == nullptr) return;
    add(defined, t);
    if ((static_cast<pa_Block *>(node)->block_flags2 & 0x10) != 0) tables_of_list(t->attached, outer);
    else tables_of_list(t->attached, cond);
}

// ---- pass 2 ----

bool is_outer(uint32_t t) {
    return t == E_LEFT_JOIN || t == E_RIGHT_JOIN || t == E_FULL_JOIN || t == E_FULL_OUTER_JOIN;
}

void outer_join_sets(pa_Node *node, TableSet *tables, TableSet *refs) {
    if (node == nullptr || err_pending()) return;
    if (sem_stack_short()) {
        err_raise(SEM_ERR_STACK);
        return;
    }
    if (node->type == E_GROUP) {
        outer_join_sets(static_cast<pa_Block *>(node)->input, tables, refs);
        return;
    }
    if (!is_join(node)) {
        pa_TableName *t = record_of(node);
        if (t == nullptr) return;
        add(tables, t);
        tables_of_list(t->attached, refs);
        return;
    }
    pa_Join *j = static_cast<pa_Join *>(node);
    tables_of_list(j->outer_preds, refs);
    tables_of_list(j->outer_preds2, refs);
    if (node->type == E_JOIN_COMMA) {
        outer_join_sets(left_of(node), tables, refs);
        outer_join_sets(right_of(node), tables, refs);
        return;
    }
    pa_Node *preserved = left_of(node), *supplying = right_of(node);
    const bool full = node->type == E_FULL_JOIN || node->type == E_FULL_OUTER_JOIN;
    if (node->type == E_RIGHT_JOIN || full) std::swap(preserved, supplying);
    TableSet P, PR, N, NR;
    outer_join_sets(supplying, &N, &NR);
    outer_join_sets(preserved, &P, &PR);
    add_all(tables, P);
    add_all(tables, N);
    add_all(refs, PR);
    add_all(refs, NR);
    remove_all(refs, P);
    remove_all(refs, N);
    if (!is_outer(node->type)) return;
    TableSet null_supplying = N, condition;
    if (full) {
        // Both inputs of a FULL join supply NULLs.
        add_all(&null_supplying, P);
        condition = P;
    } else {
        tables_of_list(j->on_list, &condition);
        remove_all(&condition, N);
        add_all(&condition, *refs);
        add_all(refs, condition);
        remove_all(refs, P);
    }
    for (pa_TableName *t : condition) t->ref_flags |= PA_TREF_CONDITION_SET;
    for (pa_TableName *t : null_supplying) t->ref_flags |= PA_TREF_NULL_SUPPLYING;
}

pa_Node *from_of(pa_Node *block) { return static_cast<pa_Block *>(block)->input; }

template <typename F>
void walk_statement(AnnotationContext *c, pa_Node *node, F &&per_block) {
    if (node == nullptr || err_pending()) return;
    auto list = [&](pa_Node *first) {
        for (pa_Node *b = first; b != nullptr && !err_pending(); b = static_cast<pa_Block *>(b)->next_subquery)
            walk_statement(c, b, per_block);
    };
    switch (node->type) {
    case E_INSERT:
        list(static_cast<pa_Insert *>(node)->subqueries);
        walk_statement(c, static_cast<pa_Insert *>(node)->query, per_block);
        return;
    case E_UPDATE:
    case E_DELETE:
        list(static_cast<pa_QueryHead *>(node)->subqueries);
        per_block(node, from_of(node));
        return;
    case E_SELECT:
        list(static_cast<pa_Select *>(node)->subqueries);
        per_block(node, from_of(node));
        return;
    case E_UNION:
    case E_INTERSECT:
    case E_EXCEPT: {
        pa_Node *left = static_cast<pa_Block *>(node)->input;
        walk_statement(c, left, per_block);
        if (left != nullptr) walk_statement(c, sem_next_of(left), per_block);
        return;
    }
    default: return;
    }
}

void clear_marks(pa_Node *from) {
    if (from == nullptr) return;
    if (from->type == E_GROUP) return clear_marks(static_cast<pa_Block *>(from)->input);
    if (is_join(from)) {
        clear_marks(left_of(from));
        clear_marks(right_of(from));
        return;
    }
    if (pa_TableName *t = record_of(from)) t->ref_flags &= ~(PA_TREF_NULL_SUPPLYING | PA_TREF_CONDITION_SET);
}

}  // namespace

void CheckJoinScopes(AnnotationContext *context, pa_Node *node) {
    walk_statement(context, node, [](pa_Node *, pa_Node *from) {
        TableSet cond, outer, defined;
        check_scopes(from, &cond, &outer, &defined);
    });
}

int UsedOnlyOutsideSelectList(pa_Node *reference, pa_Node *block) {
    pa_Node *below = reference;
    int guard = 0;
    for (pa_Node *up = GetEnclosingNode(reference); up != nullptr && guard < 10000; up = GetEnclosingNode(up), guard++) {
        if (up == block) {
            if (block->type != E_SELECT) return 1;
            for (pa_List *l = static_cast<pa_Select *>(block)->select_list; l != nullptr; l = l->next)
                if (l->item == below) return 0;
            return 1;
        }
        if (up->type == E_ALIAS) {
            for (pa_ColumnRef *r = static_cast<pa_Alias *>(up)->first_ref; r != nullptr; r = r->next_ref)
                if (!UsedOnlyOutsideSelectList(r, block)) return 0;
        } else {
            const pa_NodeClass cls = pa_node_class(up->type);
            if (cls == PA_CLASS_BLOCK && up->type != E_FROM_ITEM && up->type != E_GROUP) return 0;
        }
        below = up;
    }
    return 1;
}

void MarkOuterJoinTables(AnnotationContext *context, pa_Node *node) {
    walk_statement(context, node, [](pa_Node *block, pa_Node *from) {
        clear_marks(from);
        TableSet tables, refs;
        outer_join_sets(from, &tables, &refs);
        if (err_pending() || block->type != E_SELECT) return;
        pa_Select *s = static_cast<pa_Select *>(block);
        if ((s->query_flags & 0x01) == 0 || (s->query_flags & 0x10) != 0 ||
            (s->input != nullptr && s->input->type == E_GROUP))
            return;
        const uint32_t keep = 0x3Fu | PA_TREF_FROM_MERGE | PA_TREF_NULL_SUPPLYING | PA_TREF_CONDITION_SET |
                              PA_TREF_FOR_XML | PA_TREF_RECURSIVE;
        for (pa_List *l = s->table_refs; l != nullptr; l = l->next) {
            pa_TableName *t = static_cast<pa_TableName *>(l->item);
            if (t == nullptr || t->type != E_TABLE_NAME || (t->ref_flags & keep) != 0 || t->attached != nullptr)
                continue;
            bool outside = true;
            for (pa_ColumnRef *r = t->ref_chain; r != nullptr && outside; r = r->next_in_table)
                outside = UsedOnlyOutsideSelectList(r, block) != 0;
            if (outside) t->ref_flags |= PA_TREF_OUTSIDE_SELECT;
        }
    });
}
