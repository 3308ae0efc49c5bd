// The placement test of predicate placement: whether a conjunct (or one of
// its operands) can be evaluated at a node of a FROM tree, and the questions
// it is built from. The passes that move conjuncts (placement, push-down into
// derived tables) build on these; the test itself moves nothing.
//
// A column belongs to a node when the node is its table reference or lies on
// the way up from that reference through FROM items, joins and the grouping
// block to the block whose FROM tree holds it (the block itself included).
// The way up follows the scope links, so the linking pass must have run.
#pragma once

#include "engine/semantic/annotation_context.h"

// Location marker of a node whose children do not share one.
constexpr int32_t SEM_LOCATION_MIXED = -2;

// 1 when the expression refers to no column that belongs to the node
// (columns inside subqueries of the expression included).
int IsIndependentOf(pa_Node *expr, pa_Node *subtree);
// The location pass: every table reference of the statement or block
// (subqueries, derived bodies and set-operation arms included) takes the
// location of its table (its remote server's number, 0 for a local table
// or one without a definition); FROM items, joins, grouping blocks, query
// blocks and set operations the common marker of their children, or
// SEM_LOCATION_MIXED when they differ (0 without children); an UPDATE's
// or DELETE's target and FROM tree are marked the same way.
void ComputeLocations(AnnotationContext *context, pa_Node *node);
// 1 when some table reference of the FROM tree under the node carries the
// location marker.
int HasLocation(pa_Node *node, int32_t marker);
// 1 when the conjunct can be evaluated at target: every column of it that
// belongs to fromRoot belongs to target, and every subquery in it is
// uncorrelated, has a marker other than -2, the target's marker (unless that
// is -2), and the marker of a table reference under target. Columns outside
// fromRoot (outer references) do not matter. A view column that is not
// materialised is tested through the expression it stands for. With the
// stack short: row 244 raised, and 0.
int CanPlaceAt(AnnotationContext *context, pa_Node *conjunct, pa_Node *fromRoot, pa_Node *target);
