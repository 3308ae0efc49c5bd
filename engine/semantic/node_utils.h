// Small node routines shared by the annotation and rewrite passes, the
// optimizer and the executors: looking through wrapper nodes, questions about
// leaves, and making alias references.
#pragma once

struct a_typed_domain;

#include "engine/semantic/annotation_context.h"

// Looks through E_ESTIMATE, E_PAREN and E_ALIAS (their first operand),
// E_MEMBER with a target, E_VIEW_COLUMN that is not materialised, and
// E_ALIAS_REF (their target), until none applies.
pa_Node *UnwrapParseNode(pa_Node *node);
// The same without looking through E_ALIAS and E_VIEW_COLUMN.
pa_Node *SkipExprWrappers(pa_Node *node);
// Follows E_PAREN operands; `last` (when given) receives the last E_PAREN passed.
pa_Node *SkipParens(pa_Node *node, pa_Node **last);
// 1 for the constant leaves (literals, CURRENT ..., TRUE, FALSE) and null,
// through alias references; 0 for everything else, NULL and typed literals too.
int IsConstantLeaf(pa_Node *node);
// A new alias reference to the alias of node (an E_ALIAS, or the alias an
// E_ALIAS_REF refers to), in front of the alias's reference chain, bit 4 of
// its flags = keep. Any other node: internal error 107700 and null.
pa_Node *MakeAliasRef(AnnotationContext *context, pa_Node *node, bool keep);
// A call of the function named so, without arguments: the built-in's number
// and class when the name is a built-in's, else neither.
pa_Call *MakeNamedCall(AnnotationContext *context, const char *name, int line);
// The node itself unless it is E_ESTIMATE or E_PAREN, else the first
// enclosing node upwards that is neither; null when none.
pa_Node *FirstNonWrapperUpward(pa_Node *node);
// How the truth value of a predicate is used, from its enclosing nodes
// (E_ESTIMATE and E_PAREN passed, E_NOT counted): 1 or 2 at the top, a
// statement, SELECT block or inner/outer join (odd or even NOTs); 1, 2, 4, 5
// under IS FALSE and IS TRUE; 3 or 6 under IS UNKNOWN (6 when negated); 3
// under IF.
int TruthContext(pa_Node *node);

// ---- looking upwards and questions about expressions ----------------------

// Climbs enclosing nodes through E_PAREN: the percent constant of an
// E_ESTIMATE met so, else null.
pa_Node *EnclosingEstimate(pa_Node *node);
// The outer join above a FROM-tree node that supplies NULLs to it (a LEFT
// join's right input, a RIGHT join's left input, any FULL join; their
// NATURAL and KEY forms alike, before the join types are normalised); null
// at a statement, group or SELECT block, or after passing stop.
pa_Node *NullSupplyingJoinAbove(pa_Node *node, pa_Node *stop);
// 1 when a NOT, IS FALSE, IS UNKNOWN or a call encloses the node below the
// nearest SELECT block; types outside 32-61 are passed over.
int UnderNegationOrCall(pa_Node *node);
// 1 when a query block is reachable from the expression (through operands,
// call names, arguments and window parts, member targets or objects).
int ContainsQueryBlock(pa_Node *expr);
// 1 when the expression holds only leaves and materialised view columns
// joined by unary, cast, binary, ternary and member nodes.
int IsCallFreeExpr(pa_Node *expr);
// 0 for a resolved column, a query column or a non-leaf node (except a
// scalar subquery item under an alias); 1 for the other leaves.
int IsNonColumnOperand(pa_Node *node);

// 0 when the expression cannot be NULL: a constant leaf, or a NOT NULL
// column of a table in the array (indexed by table number) that no outer
// join null-supplies; with outerCheck, also a column null-supplied only by
// the join that node itself sits in. 1 otherwise.
int MayBeNull(TableDef *const *tables, int32_t tableCount, pa_Node *expr, pa_Node *node, bool outerCheck);
// The declared type of a column: for an E_COLUMN or E_VIEW_COLUMN (the
// node unwrapped first when it is neither) bound to a table of the
// context's table array, 1 with the column's typed domain in *out; a view
// column not answered so goes on with its target. An unresolved name is
// looked up with its qualifier among the current connection's variables:
// 1 with the variable's declared type. 0 otherwise.
int ColumnDomain(AnnotationContext *context, pa_Node *expr, a_typed_domain *out);
// 1 for a null predicate, anything but a comparison with both operands, or
// one whose operands may be NULL (ANY/ALL over a SELECT: its first item).
int ComparisonMayBeNull(AnnotationContext *context, pa_Node *predicate);
// For a SELECT block: 1 when its conjuncts cannot all be evaluated at the
// block as a single table scan would: more than one table reference in its
// FROM tree, any subquery, a conjunct (of its own list, then of its input's)
// that refers to the block and is not a comparison <>, >, >=, <=, <, LIKE or
// BETWEEN, or such a comparison with a column operand that the placement
// test (placement.h) refuses at the block. 0 when all pass; also 0 with an
// error pending (the stack error). Anything but a SELECT block gives 1.
int BlockNeedsFullPlacement(AnnotationContext *context, pa_Node *block);
// 1 when an aggregate call (function class 3) is reachable from the node,
// through expressions, check items and blocks; its name goes to *name when
// name is given, else row 245 is raised with it.
int ContainsRestrictedCall(AnnotationContext *context, pa_Node *node, const char **name);
int ContainsRestrictedCallList(AnnotationContext *context, pa_List *list, const char **name);

// ---- making and editing nodes; scope lists kept right ------------------------

pa_Node *MakeUnaryLinked(AnnotationContext *context, uint32_t type, pa_Node *operand);
pa_Node *MakeBinaryLinked(AnnotationContext *context, uint32_t type, pa_Node *left, pa_Node *right);
pa_Node *MakeIntegerLeaf(AnnotationContext *context, int32_t value);
// The alias an expression has, or a new unnamed alias around it, linked
// where the expression was and registered in the alias list of block (or of
// the nearest enclosing statement, group or SELECT block).
pa_Node *EnsureAlias(AnnotationContext *context, pa_Node *expr, pa_Node *block);
// Replaces old by new under parent. listKind chooses a block's list: 1
// predicates, 2 select list, 3 ON list / GROUP BY list / columns; old null
// means the list's head cell; new null empties that list. The answer is new
// (old when new is null); a mismatch raises row 394 and answers null.
pa_Node *ReplaceChild(AnnotationContext *context, pa_Node *old, pa_Node *replacement, pa_Node *parent, int listKind);
// Where parent holds child (its operand, left or right, or the item of a
// list cell chosen by listKind); row 394 and null when not found.
pa_Node **FindChildSlot(AnnotationContext *context, pa_Node *parent, pa_Node *child, int listKind);
// Moves a comparison with the query's first select item into the query: the
// item becomes an alias; with isNullTest an IS NULL of it is ANDed into the
// first conjunct (or becomes the only one); otherwise the comparison's left
// operand becomes an alias of outerBlock and a comparison of the same type
// between references to the two aliases goes in front of the predicates.
// The new predicate is answered; set operations handle both arms (null).
pa_Node *PushComparisonIntoSubquery(AnnotationContext *context, pa_Node *query, pa_Node *outerBlock,
                                    pa_Node *comparison, bool isNullTest);
// List edits that link and unlink the items' scope links.
pa_List *ListPushLinked(AnnotationContext *context, pa_List *list, pa_List *cell, pa_Node *enclosing);
pa_List *ListRemoveCellLinked(AnnotationContext *context, pa_List *list, pa_List *cell, pa_Node *enclosing);
void ListMoveCellLinked(AnnotationContext *context, pa_List *cell, pa_List **from, pa_Node *fromEnclosing,
                        pa_List **to, pa_Node *toEnclosing);
