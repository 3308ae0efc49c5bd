// View and derived-table merging (the pass table's stage 5): a view or
// derived table in FROM whose body is a plain SELECT block is merged into
// the block that names it (its FROM tree takes the FROM item's place, its
// WHERE moves onto that tree, its tables and subqueries join the outer
// block, and every column reference to it stands for the body's select-list
// expression); any other body stays a derived table whose column
// references are bound to its output columns. The same walk maps INSERT,
// UPDATE and DELETE targets that are views onto their base tables.
// Raises 609 (a target that does not map onto one base table, an INSERT
// column that is not a base column), 673 (a column past the body's output
// list) and 648 (a generated rowid of a merged body outside a coalesce or
// a grouped min).
#pragma once

#include "engine/parser/parse_nodes.h"
#include "engine/parser/parser.h"
#include "engine/semantic/annotation_context.h"

enum : int {
    SEM_MERGE_FIRST = 0,  // from MergeViews, after old-style outer joins
    SEM_MERGE_AGAIN = 1,  // from the join rewrite loop, after its rewrites
};

// Statement kinds 7, 18, 19, 20, 33, 111 and 137: the tree merged; 0 when
// an error is pending afterwards, else 1 (trace stage 5). Other kinds: 1.
int MergeViews(AnnotationContext *context, pa_Statement *statement);
// The node with its views merged; the node that takes its place.
pa_Node *MergeViewsWalk(AnnotationContext *context, pa_Node *node, pa_Node *parent, pa_Node *block, int mode);
// Each query of a subquery list (next_subquery chain), first mode.
void MergeViewsList(AnnotationContext *context, pa_Node *first, pa_Node *block);
// One view or derived-table body: the node that replaces the FROM item
// (the item itself when not merged), null on error.
pa_Node *MergeViewRef(AnnotationContext *context, pa_TableName *ref, pa_Node *item, int mode, bool secondList);
int IsMergeable(const pa_TableName *ref);
// Binds the reference's column references to the output list.
void ExpandDerivedColumnRefs(AnnotationContext *context, pa_TableName *ref, pa_List *output, bool materialised);
void ExpandDerivedColumnRef(AnnotationContext *context, pa_TableName *ref, pa_List *output, bool materialised,
                            pa_ColumnRef *column);
void MergeScopeTables(AnnotationContext *context, pa_Node *outer, pa_Node *body, pa_TableName *ref, bool mark);
void MergeSubqueryLists(AnnotationContext *context, pa_Node *outer, pa_Node *body);
void UnlinkDerivedQueries(AnnotationContext *context, pa_Node *outer, pa_Node *query);
void DetachDroppedItemColumns(AnnotationContext *context, pa_Node *body, pa_TableName *ref);
void MergeAliasLists(AnnotationContext *context, pa_Node *target, pa_Node *source);
// A private copy of a string-literal select item, marked so that it is not
// copied again; the item itself when it is marked already.
pa_Node *CopyStringItem(AnnotationContext *context, pa_Node *item);
// The argument leaves the coalesce call; rowid of each table of the body's
// scope takes its place (each wrapped in min and moved into the outer
// block's grouping level when an outer block is given).
void ReplaceRowidInCoalesce(AnnotationContext *context, pa_Node *body, pa_Call *coalesce, pa_Node *argument,
                            pa_Node *outerBlock);
// Each list-valued query of the block's subquery list (a SUBSCRIBE BY
// query) becomes SELECT list(X) over it as a derived table, merged when it
// can be, and is listed again marked as wrapped.
void WrapListDerivedTables(AnnotationContext *context, pa_Node *block);
// The check-option conditions of the statement's table references replaced
// by copies of their own.
void CopyCheckOptionConditions(AnnotationContext *context, pa_Node *statement);
