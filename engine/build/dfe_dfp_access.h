// What the optimizer reads of the predicate node under one of its
// predicate objects: comparisons, BETWEEN, IN lists and LIKE prefixes.
// Each takes the optimizer predicate whose node is of the kind named (none
// when it is not); an operand called resolved is the one the optimizer
// sees: its optimizer representative, else its replacement, else itself.
#pragma once

#include <cstdint>

#include "engine/expr/dfe_pred_cmp.h"

class dfp_Object;
class dfe_ValueSet;
class a_dfe_row;

dfe_PredCmp *dfp_cmp_node(const dfp_Object *p);
dfe_Base *dfp_cmp_left(const dfp_Object *p);
dfe_Base *dfp_cmp_right(const dfp_Object *p);
dfe_Base *dfp_cmp_left_common(const dfp_Object *p);
dfe_Base *dfp_cmp_right_common(const dfp_Object *p);
dfe_Base *dfp_cmp_left_cross(const dfp_Object *p);
dfe_Base *dfp_cmp_right_cross(const dfp_Object *p);
dfe_cmp_op dfp_cmp_op(const dfp_Object *p);
bool dfp_cmp_left_cross_inexact(const dfp_Object *p);
// An equality with no inexact cross cast whose resolved operands have
// classes of one widening chain.
bool dfp_cmp_is_plain_equality(const dfp_Object *p);

dfe_PredBetween *dfp_between_node(const dfp_Object *p);
dfe_Base *dfp_between_tested(const dfp_Object *p);
dfe_Base *dfp_between_low(const dfp_Object *p);
dfe_Base *dfp_between_high(const dfp_Object *p);
dfe_cmp_op dfp_between_low_op(const dfp_Object *p);
dfe_cmp_op dfp_between_high_op(const dfp_Object *p);

dfe_PredInList *dfp_in_node(const dfp_Object *p);
dfe_Base *dfp_in_tested(const dfp_Object *p);
a_dfe_row *dfp_in_tested_row(const dfp_Object *p);
dfe_ValueSet *dfp_in_values(const dfp_Object *p);
// The value count is below what a vector of 4-byte elements holds in the
// heap of the set.
bool dfp_in_fits_vector(const dfp_Object *p);
// Puts the value set in ascending order (once; dfe_PredInList::SortValues).
void dfp_in_sort_values(const dfp_Object *p);

dfe_PredLikePrefix *dfp_like_prefix_node(const dfp_Object *p);
dfe_Base *dfp_like_prefix_hash_expr(const dfp_Object *p);
dfe_Base *dfp_like_prefix_column(const dfp_Object *p);
dfe_Base *dfp_like_prefix_pattern(const dfp_Object *p);
dfe_Base *dfp_like_prefix_like_pattern(const dfp_Object *p);
