// The columns of one quantifier that a list of predicates proves not NULL:
// a row that passes the predicates cannot hold a NULL in them, so an
// operator may treat them as NOT NULL columns after the test.
//
// The caller sizes the bit vector to the quantifier's columns and clears
// it, then walks each predicate with the visitor in pre-order
// (dfe_visit_preorder); bit n is set for column number n.
//
// Only what rejects a NULL proves anything: the walk descends through AND
// and into the operands of comparisons and BETWEEN (each UNKNOWN for a
// NULL operand, so the row is rejected), and a column read found there
// sets its bit. Every other node stops the walk: OR (either side may pass
// alone), IS NULL, NOT, IS TRUE/FALSE/UNKNOWN, COALESCE, IF, CASE and the
// value nodes above a column (an operator that turns a NULL into a value
// would make the column prove nothing), so `c IS NULL OR d > 0` proves
// neither c nor d.
#pragma once

#include "engine/build/dfe_visitor.h"

class a_bit_vector;
class qog_Quantifier;

class V_dfe_ComputeNotNull final : public dfe_VisitorBase {
public:
    V_dfe_ComputeNotNull(qog_Quantifier *q, a_bit_vector *bits) : quantifier(q), columns(bits) {}
    V_dfe_ComputeNotNull(const V_dfe_ComputeNotNull &) = delete;
    V_dfe_ComputeNotNull &operator=(const V_dfe_ComputeNotNull &) = delete;

    int VisitBase(dfe_Base *node) override;
    int VisitPredAnd(dfe_Base *node) override;
    int VisitPredCmp(dfe_Base *node) override;
    int VisitPredBetween(dfe_Base *node) override;
    int VisitFieldRead(dfe_Base *node) override;

    qog_Quantifier *quantifier;
    a_bit_vector *columns;
};

// Walks every predicate of the row (null entries skipped) into bits.
class a_dfe_row;
void dfe_compute_not_null(const a_dfe_row *predicates, qog_Quantifier *q, a_bit_vector *bits);
