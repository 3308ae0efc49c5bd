// Expression equivalence: whether two parse trees compute the same value,
// structurally, with names compared by the database's identifier
// collation. GROUP BY items are matched by it, duplicate conjuncts
// dropped, equalities closed.
#pragma once

#include "engine/parser/parse_nodes.h"

class UTCollationImplementationBase;

// 1 when the trees are equivalent. list_mode 1 also compares IN lists
// (with 0 two IN lists are never equivalent). Commutative: + * AND OR = <>
// (the bitwise operators are not); < against > and <= against >= with
// the operands swapped.
int ExprEquivalent(const UTCollationImplementationBase *comparer, pa_Node *a, pa_Node *b, int list_mode);
// The first cell whose unwrapped item is equivalent (list mode 0) to the
// unwrapped expression, or null.
pa_List *FindEquivalentInList(const UTCollationImplementationBase *comparer, pa_List *list, pa_Node *expr);
