// Small node routines shared by the annotation and rewrite passes, the
// optimizer and the executors: looking through wrapper nodes, questions about
// leaves, and making alias references.
#pragma once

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
// The node itself unless it is E_ESTIMATE or E_PAREN, else the first
// enclosing node upwards that is neither; null when none.
pa_Node *FirstNonWrapperUpward(pa_Node *node);
// How the truth value of a predicate is used, from its enclosing nodes
// (E_ESTIMATE and E_PAREN passed, E_NOT counted): 1 or 2 at the top, a
// statement, SELECT block or inner/outer join (odd or even NOTs); 1, 2, 4, 5
// under IS FALSE and IS TRUE; 3 or 6 under IS UNKNOWN (6 when negated); 3
// under IF.
int TruthContext(pa_Node *node);
