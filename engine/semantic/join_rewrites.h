// The join rewrites run after view merging: the equality closure
// (eq_), row uniqueness (uq_), join elimination (fk_ and the other
// eliminations), subquery flattening and the fixed-point driver that runs
// them per block, with DISTINCT elimination.
#pragma once

#include <stdint.h>

#include <vector>

#include "engine/semantic/annotation_context.h"

struct pa_RowLimit;

// ---- equality closure (equality_closure.cpp) ---------------------------------

// Closure over a block or join node and, unless noDescend, over every node
// of its FROM tree, left to right.
void eq_infer_block(AnnotationContext *context, pa_Node *node, pa_Node *scope, bool noDescend);
// One equivalence class of columns made equal by a list's equalities.
struct EqClass {
    EqClass *next;
    std::vector<pa_ColumnRef *> members;
    int16_t mark;  // -1: formed through two equalities with one common expression
};
// A column and the columns it is written equal to in the list.
struct EqPair {
    pa_ColumnRef *column;
    std::vector<pa_ColumnRef *> equal;
};
// The list with the transferred predicates and the transitive equalities
// appended (each new predicate linked under node). The classes and pairs
// are handed back when asked for (the caller frees them with eq_free).
pa_List *eq_infer_list(AnnotationContext *context, pa_Node *node, pa_List *list, pa_List *enclosing,
                       pa_Node *scope, EqClass **classesOut, std::vector<EqPair> *pairsOut);
void eq_free(EqClass *classes);
// The most equalities one column is written or given in one list: 10, or
// 5 in KJ mode when the statement uses a table of storage class 2.
int eq_limit(AnnotationContext *context);

// ---- row uniqueness (row_uniqueness.cpp) -------------------------------------

// With distinctList the select list is the one DISTINCT compares, where
// NULLs are alike: a column of a base table that may hold NULL fixes no
// row there (a unique index takes any number of NULL keys), so it is not
// bound by its place in the list.
void uq_collect_bound(AnnotationContext *context, const std::vector<pa_TableName *> &tables, pa_Node *block,
                      std::vector<pa_ColumnRef *> *bound, pa_List *selectList, bool distinctList = false);
bool uq_table_ref_unique(AnnotationContext *context, pa_TableName *ref, const std::vector<pa_ColumnRef *> &bound);
int uq_subquery_unique(AnnotationContext *context, const std::vector<pa_TableName *> &tables, pa_Node *block,
                       pa_List *selectList);
bool uq_derived_one_row(const pa_TableName *ref);
bool uq_limit_is_one(const pa_RowLimit *limit);
// Whether the reference is the one-row system table SYS.DUMMY.
bool uq_is_system_dummy(AnnotationContext *context, const pa_TableName *ref);

// ---- join elimination (join_elimination.cpp) ---------------------------------

pa_Node *fk_join_eliminate(AnnotationContext *context, pa_Node *block, int *changed);
pa_Node *selfjoin_eliminate(AnnotationContext *context, pa_Node *block, int *changed);
void outer_join_eliminate(AnnotationContext *context, pa_Node *block, pa_Node *node, int *changed);
int from_item_remove(AnnotationContext *context, pa_Node *block, pa_Node *item);

// ---- subquery flattening (subquery_flatten.cpp) ------------------------------

pa_Node *subquery_flatten(AnnotationContext *context, pa_Node *block, int *changed);
void subquery_clean(AnnotationContext *context, pa_Node *subquery);
pa_Node *subquery_predicate(AnnotationContext *context, pa_Node *subquery, pa_Node *block, bool inWhere);
pa_Node *flatten_into(AnnotationContext *context, pa_Node *subquery, pa_Node *predicate, pa_Node *block,
                      int *changed);

// ---- the driver (join_rewrite_driver.cpp) ------------------------------------

pa_Node *rewrite_joins(AnnotationContext *context, pa_Node *node);
pa_Node *rewrite_block(AnnotationContext *context, pa_Node *node);
pa_Node *distinct_eliminate(AnnotationContext *context, pa_Node *block, int *changed);
int block_rows_distinct(AnnotationContext *context, pa_Node *block);
int rewrite_report_closure(AnnotationContext *context);
// Reports a rewrite trace stage of the statement being rewritten.
void rewrite_report_stage(AnnotationContext *context, int stage);
// The rewrite pass of the driver's table: rewrite_joins over the
// statement's query, stored back.
int rewrite_joins_pass(AnnotationContext *context, pa_Statement *statement);

// ---- what the rewrites share (rewrite_common.cpp) ----------------------------

// The plain column an expression is (parentheses skipped): E_COLUMN or
// E_VIEW_COLUMN bound to a table-name record; else null.
pa_ColumnRef *jr_plain_column(pa_Node *node);
// The same column: the same table reference and column number.
bool jr_same_column(const pa_ColumnRef *a, const pa_ColumnRef *b);
bool jr_has_table(const std::vector<pa_TableName *> &tables, const pa_Node *ref);
// The table-name records of a FROM subtree, not entering derived bodies.
void jr_from_tables(pa_Node *node, std::vector<pa_TableName *> *out);
// The FROM root of a block: a SELECT block's input (or its grouping block's),
// the FROM tree (else the target) of UPDATE and DELETE, a join itself.
pa_Node *jr_from_root(pa_Node *block);
// The slot of a FROM root (for replacing it).
pa_Node **jr_from_root_slot(pa_Node *block);
// The WHERE list of a block (a grouped block's is its grouping block's).
pa_List **jr_where_list(pa_Node *block);
// The node the WHERE list hangs under.
pa_Node *jr_where_owner(pa_Node *block);
// The conjuncts of a list: its items with parentheses skipped, ANDs opened.
void jr_conjuncts(pa_List *list, std::vector<pa_Node *> *out);
// The children of a join (input, then input's next).
pa_Node *jr_left(pa_Node *join);
pa_Node *jr_right(pa_Node *join);
bool jr_is_inner_join(uint32_t type);
bool jr_is_outer_join(uint32_t type);
// Visits an expression's nodes (not entering query blocks, which are
// handed to the visit like any other node); the visit answers false to stop,
// and then so does the walk.
template <class F>
bool jr_walk(pa_Node *node, F &&visit);
// The built-in call that may be copied and compared freely (a
// deterministic built-in that is not an aggregate).
bool jr_is_free_builtin(const pa_Node *node);
// Domain groups: 1 numeric, 2 character, 3 time, date and timestamp, else
// the code itself (comparable only with itself).
bool jr_comparable(uint16_t a, uint16_t b);
// Whether the node lies below the null-supplying side of an outer join,
// searched upward to the nearest statement, grouping or SELECT block.
bool jr_null_supplied(pa_Node *node);

// A rewrite copy of an expression whose columns stay bound to the
// source's table references (and join their chains).
pa_Node *jr_copy_bound(AnnotationContext *context, pa_Node *source);

// ---- inline ----------------------------------------------------------------

template <class F>
bool jr_walk(pa_Node *node, F &&visit) {
    if (node == nullptr) return true;
    if (!visit(node)) return false;
    switch (pa_node_class(node->type)) {
    case PA_CLASS_UNARY: return jr_walk(static_cast<pa_Unary *>(node)->operand, visit);
    case PA_CLASS_BINARY:
        return jr_walk(static_cast<pa_Binary *>(node)->left, visit) &&
               jr_walk(static_cast<pa_Binary *>(node)->right, visit);
    case PA_CLASS_TERNARY:
        return jr_walk(static_cast<pa_Ternary *>(node)->first, visit) &&
               jr_walk(static_cast<pa_Ternary *>(node)->second, visit) &&
               jr_walk(static_cast<pa_Ternary *>(node)->third, visit);
    case PA_CLASS_CALL:
        for (pa_List *l = static_cast<pa_Call *>(node)->args; l != nullptr; l = l->next)
            if (!jr_walk(static_cast<pa_Node *>(l->item), visit)) return false;
        return true;
    case PA_CLASS_IN_LIST:
        if (!jr_walk(static_cast<pa_InList *>(node)->operand, visit)) return false;
        for (pa_List *l = static_cast<pa_InList *>(node)->values; l != nullptr; l = l->next)
            if (!jr_walk(static_cast<pa_Node *>(l->item), visit)) return false;
        return true;
    case PA_CLASS_CAST: return jr_walk(static_cast<pa_Cast *>(node)->operand, visit);
    case PA_CLASS_ALIAS: return jr_walk(static_cast<pa_Alias *>(node)->expr, visit);
    case PA_CLASS_MEMBER: return jr_walk(static_cast<pa_Member *>(node)->target, visit);
    default: return true;
    }
}
