// Grouped queries: the placement checks of aggregates, grouped columns,
// ORDER BY items and the row-numbering calls (grouped_checks.cpp), and the
// rewrite that makes the split between a SELECT block and its grouping
// block explicit (grouped_rewrite.cpp): every aggregate and every grouped
// expression used above the grouping level becomes an alias computed by the
// grouping block, reached through an alias reference, and every other
// expression above it may use only grouped values.
#pragma once

#include "engine/semantic/annotation_context.h"

enum : int {
    SEM_ERR_ROWID_IN_OWN_TABLE = 34,   // SQLCODE -1115
    SEM_ERR_NUMBER_MISPLACED = 265,    // SQLCODE -864
    SEM_ERR_NOT_GROUPED = 641,         // SQLCODE -149
};

// ---- checks (run before the rewrite) ---------------------------------------

// Walks the subtree in slot: 1 when no error is pending afterwards.
int ValidateAggregates(AnnotationContext *context, pa_Node **slot, bool insideAlias);
int ValidateAggregatesList(AnnotationContext *context, pa_List *list, bool insideAlias);
// 641 with the column's name when a column of a grouped or DISTINCT block is
// used outside its grouped or selected values; 1 when accepted.
int CheckColumnInGroupedBlock(AnnotationContext *context, pa_ColumnRef *column);
// An ORDER BY item of a SELECT block, set operation, UPDATE or DELETE: 1, or
// 0 with 638, 274 or 265 raised.
int CheckOrderByItem(AnnotationContext *context, pa_Node *block, pa_Node *item);
int CheckOrderByExpr(AnnotationContext *context, pa_Node *expression, pa_Node *block);
int IsOrderByAcceptable(AnnotationContext *context, pa_Node *block, pa_Node *expression);
int CheckOrdinal(int32_t ordinal, pa_Node *query);
// The call's function class is the aggregate class.
int IsAggregateCall(AnnotationContext *context, pa_Node *call);
// The node (a select-list alias looked through) when it is a call of the
// named function, else null.
pa_Node *IsCallOf(AnnotationContext *context, pa_Node *node, const char *name);
int IsNumberOrIdentityCall(const pa_Node *call);
int ContainsNumberOrIdentity(pa_Node *expression);

// ---- grouping predicates (both files) ----------------------------------------

// The node lies in the block's FROM tree or directly in its grouping
// block's WHERE list.
int RefersToGroupedBlock(pa_Node *block, pa_Node *node);
// The node, or a select-list alias on the way up, is an item of the grouping
// block's GROUP BY list.
int IsGroupByItemRef(pa_Node *block, pa_Node *node);
// Some reference to the aggregate (an alias or its expression) lies below
// the grouping block or inside another aggregate owned by the block.
int AggregateRefInside(pa_Node *aggregate, pa_Node *block, pa_Node *group);
int IsEvaluatedBelowGrouping(pa_Node *block, pa_Node *node);
// Climbing from the node, a grouped SELECT block (block, or any when null)
// is reached whose HAVING list holds the expression containing it.
int InHavingList(pa_Node *block, pa_Node *node);
// The 1-based position of the select-list item of the block that contains
// the node, or 0; *throughAlias when a named, referenced alias is passed.
int SelectItemPosition(pa_Node *block, pa_Node *node, bool *throughAlias);
// The node or one of its enclosing expressions is equivalent to an item of
// the list.
int MatchesGroupingItem(AnnotationContext *context, pa_List *list, pa_Node *node);

// ---- the rewrite ---------------------------------------------------------------

// Rewrites the subtree in slot; 1 when no error is pending afterwards. 0
// without an error when a null-extension marker has a shape it cannot use.
int RewriteGroupedQueries(AnnotationContext *context, pa_Node **slot);
int RewriteGroupedQueriesList(AnnotationContext *context, pa_List *list);
// Moves references to a nullable_constant select item from WHERE, FROM and
// HAVING to an alias over its value alone.
void PlaceNullableConstants(AnnotationContext *context, pa_Node *node);
void PlaceNullableConstantsList(AnnotationContext *context, pa_Node *subqueries);
pa_Node *MoveIntoGroupingScope(AnnotationContext *context, pa_Node **slot, pa_Node *group, bool relink);
int ReplaceByGroupedRef(AnnotationContext *context, pa_Node *block, pa_Node **slot, bool toAggregates);
int WrapInMin(AnnotationContext *context, pa_Node **slot, pa_Node *owner, pa_Node *block);
int MoveGroupedAliases(AnnotationContext *context, pa_Node **slot);
int ValidateGroupedExpr(AnnotationContext *context, pa_Node **slot, pa_Node *group);
int ValidateGroupedExprList(AnnotationContext *context, pa_List *list, pa_Node *group);

// ---- placement around grouping (having_moves.cpp) -----------------------------

// The HAVING conjuncts of a grouped block that read the grouped rows only
// through GROUP BY items (and constants, built-in calls, uncorrelated
// subqueries, outer columns) move to the grouping block's WHERE, written
// over the items' expressions; none move under grouping sets or without a
// GROUP BY list. The number moved.
int MoveHavingConjuncts(AnnotationContext *context, pa_Node *block);
// Drops every conjunct that has an equivalent conjunct later in the list
// (the last of them stays); the list's head.
pa_List *DropDuplicateConjuncts(AnnotationContext *context, pa_List *list, pa_Node *owner);
// Drops every GROUP BY item of the grouping block that has an equivalent
// item later in its list (the last stays), the references to a dropped
// item's alias moved to the kept one's; nothing under grouping sets. The
// number dropped.
int DropDuplicateGroupItems(AnnotationContext *context, pa_Node *group);
