// Expression equivalence: whether two parse trees compute the same value,
// structurally, with names compared by the database's identifier
// collation. GROUP BY items are matched by it, duplicate conjuncts
// dropped, equalities closed.
#pragma once

#include "engine/parser/parse_nodes.h"
#include "engine/semantic/annotation_context.h"

class UTCollationImplementationBase;

// 1 when the trees are equivalent. list_mode 1 also compares IN lists
// (with 0 two IN lists are never equivalent). Commutative: + * AND OR = <>
// (the bitwise operators are not); < against > and <= against >= with
// the operands swapped.
int ExprEquivalent(const UTCollationImplementationBase *comparer, pa_Node *a, pa_Node *b, int list_mode);
// The same with the context's identifier comparer.
int ExprEquivalentCtx(AnnotationContext *context, pa_Node *a, pa_Node *b, int list_mode);
// The first cell whose unwrapped item is equivalent (list mode 0) to the
// unwrapped expression, or null.
pa_List *FindEquivalentInList(AnnotationContext *context, pa_List *list, pa_Node *expr);

// The tree with every subexpression equivalent to `from` replaced by a
// rewrite copy of `to` (the tree itself when from ~ to); with copy_first
// the nodes on the way are copies, the source tree stays as it was.
// Blocks and joins are not entered. Null when a copy failed.
pa_Node *ReplaceExpr(AnnotationContext *context, pa_Node *tree, pa_Node *from, pa_Node *to, int copy_first);
// The same for parallel lists: a subexpression equivalent to the i-th item
// of from_list becomes the i-th item of to_list (an alias reference when
// that is an alias or alias reference, else a rewrite copy).
pa_Node *ReplaceExprList(AnnotationContext *context, pa_Node *tree, pa_List *from_list, pa_List *to_list,
                         int copy_first);
