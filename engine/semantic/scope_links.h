// Scope links: every node's list of the nodes that enclose it, newest first,
// each at most once, and the list operations the passes keep them right with.
#pragma once

#include "engine/semantic/annotation_context.h"

// The first item of the node's scope list; null for null or an empty list.
pa_Node *GetEnclosingNode(const pa_Node *node);
// Puts enclosing in front unless it is already there: 1 when the list was
// empty before (a null node: 1, nothing done), else 0.
int AddScopeLink(AnnotationContext *context, pa_Node *node, pa_Node *enclosing);
// Unlinks and frees the cell holding enclosing: 1 when found, else 0.
int RemoveScopeLink(AnnotationContext *context, pa_Node *node, pa_Node *enclosing);
// RemoveScopeLink (from), then AddScopeLink (to); the removal's result.
int MoveScopeLink(AnnotationContext *context, pa_Node *node, pa_Node *from, pa_Node *to);
void ClearScopeLinks(AnnotationContext *context, pa_Node *node);
// With after null the enclosing node, else the item after `after` (null when
// it is last or absent).
pa_Node *NextEnclosingNode(const pa_Node *node, const pa_Node *after);
// The second list's cells follow the first's last cell; either may be empty.
pa_List *ListConcat(pa_List *first, pa_List *second);
int ListContains(const pa_List *list, const void *item);
// 1 when an item of the list is equivalent to the expression
// (ExprEquivalentCtx, IN lists never equivalent).
int ListContainsEquivalent(AnnotationContext *context, const pa_List *list, pa_Node *expr);
// 0 and error 567 (the text as parameter) for a name longer than 128 bytes.
int CheckNameLength(AnnotationContext *context, const char *text);
// Follows E_ESTIMATE, E_PAREN and E_NOT operands downwards.
pa_Node *SkipTruthWrappers(pa_Node *node);
// The nearest enclosing E_INSERT, E_UPDATE, E_DELETE or E_SELECT, or null.
pa_Node *EnclosingQueryBlock(const pa_Node *node);
// The percent constant of the estimate around a predicate (EnclosingEstimate).
pa_Node *EnclosingEstimateOf(pa_Node *node);
// Appends the alias to the block's alias list unless it is there already.
void AddToAliasList(AnnotationContext *context, pa_Node *alias, pa_Node *block);
// Climbs while the enclosing node is an E_ESTIMATE, E_PAREN or E_NOT and
// answers the highest such wrapper (the node itself when there is none).
pa_Node *OutermostTruthWrapper(pa_Node *node);
// The linking pass: links node under enclosing and every node below it
// under its parent, fills the alias lists of statements and SELECT blocks,
// registers subqueries met inside select-list aliases, and keeps
// nextTableRefId above every table-reference number seen. 1 when no error
// is pending afterwards; row 244 when the stack runs short or the
// statement's memory is over its limit.
int LinkScopes(AnnotationContext *context, pa_Node *node, pa_Node *enclosing);
// LinkScopes on each item of the list.
void LinkScopesList(AnnotationContext *context, pa_List *list, pa_Node *enclosing);
