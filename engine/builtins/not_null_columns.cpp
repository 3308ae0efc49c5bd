/*
 * Marks the columns of one quantifier whose reads are reached below AND, comparison and BETWEEN
 * nodes. A visit answers 1 to let the walk descend and 0 to stop it at that node.
 */
#include "engine/builtins/not_null_columns.h"

#include "engine/catalog/column_def.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_row.h"
#include "utils/containers/a_bit_vector.h"

int V_dfe_ComputeNotNull::VisitBase(dfe_Base *) { return 0; }
int V_dfe_ComputeNotNull::VisitPredAnd(dfe_Base *) { return 1; }
int V_dfe_ComputeNotNull::VisitPredCmp(dfe_Base *) { return 1; }
int V_dfe_ComputeNotNull::VisitPredBetween(dfe_Base *) { return 1; }

int V_dfe_ComputeNotNull::VisitFieldRead(dfe_Base *node) {
    const a_column_def *column = node->GetColumn();
    if (column == nullptr) return 1;
    // A read of another quantifier's column proves nothing about this one.
    if (node->GetQuantifier() != quantifier) return 0;
    const uint32_t n = column->column_number();
    // A column number outside the vector is dropped: a proof is lost, but nothing is written past
    // the end.
    if (n < columns->get_bit_count()) columns->set(n);
    return 0;
}

void dfe_compute_not_null(const a_dfe_row *predicates, qog_Quantifier *q, a_bit_vector *bits) {
    if (predicates == nullptr) return;
    V_dfe_ComputeNotNull visitor(q, bits);
    for (uint32_t i = 0; i < predicates->get_count(); ++i)
        if (dfe_Base *p = predicates->node(i)) dfe_visit_preorder(&visitor, p);
}
