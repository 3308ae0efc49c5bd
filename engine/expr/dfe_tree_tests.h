// Tree-wide properties of expressions: the visitors that compute constancy
// during an iteration, parallel safety and replaced outer references, and
// the small tests the optimizer, the operators and the builder ask of a
// tree. Every test searches with dfe_find_node (engine/build/dfe_visitor.h)
// and, unless said otherwise, does not look below an aggregate. When the
// stack guard refuses part of a walk (error 244 raised), the answers fall on
// the safe side: not constant during the iteration (nothing cached), not
// parallel, not foldable, not deterministic, varying; a dfe_has_* search
// answers false.
#pragma once

#include "engine/build/dfe_visitor.h"

class dfe_Base;
class qog_Quantifier;
class volcano_Object;
class dfe_Builder;
class a_dfe_row;
class TableDef;

// Constant during an iteration: reads no column, holds no aggregate,
// placeholder or "nullable_constant" call, and (unless outer references
// are variable) refers to outer rows only through outer references.
class V_ConstantDuringIteration : public dfe_VisitorBase {
public:
    explicit V_ConstantDuringIteration(int outer_refs_are_variable) : outerRefsAreVariable(outer_refs_are_variable) {}
    int VisitBuiltin(dfe_Base *node) override;
    int VisitAggregate(dfe_Base *node) override;
    int VisitQuantifier(dfe_Base *node) override;
    int VisitPlaceHolder(dfe_Base *node) override;
    int VisitSubselect(dfe_Base *node) override;
    int VisitOuterReference(dfe_Base *node) override;
    int VisitBase(dfe_Base *node) override;

    int result = 1;
    int outerRefsAreVariable;
};

// Safe to evaluate in parallel plans: no user function, aggregate (unless
// a plain COUNT, SUM, MIN or MAX), subquery or outer reference, and no
// short-circuit node with a branch that is constant during the iteration,
// has no value yet and caches per iteration.
class V_CanBeParallel : public dfe_VisitorBase {
public:
    int VisitBase(dfe_Base *node) override;
    int VisitUserFunction(dfe_Base *node) override;
    int VisitAggregate(dfe_Base *node) override;
    int VisitSubselect(dfe_Base *node) override;
    int VisitOuterReference(dfe_Base *node) override;
    int VisitPredSubquery(dfe_Base *node) override;
    int VisitCount(dfe_Base *node) override;
    int VisitSum(dfe_Base *node) override;
    int VisitMinMax(dfe_Base *node) override;

    int result = 1;
};

// An outer reference that was replaced.
class V_HasReplacedOuterRefs : public dfe_VisitorBase {
public:
    int VisitBase(dfe_Base *) override { return 1; }
    int VisitOuterReference(dfe_Base *node) override;

    int result = 0;
    int walkOuterRefs = 0;
};

bool dfe_has_shared_subexpression(dfe_Base *tree);
bool dfe_has_nondeterministic(dfe_Base *tree);
bool dfe_has_long_value(dfe_Base *tree);
// Asking creates the optimizer extra of every node visited.
bool dfe_references_quantifier(dfe_Base *tree, const qog_Quantifier *quantifier);
bool dfe_references_quantifier_extra(dfe_Base *tree, const volcano_Object *object);
bool dfe_has_number_or_nondeterministic(dfe_Base *tree);
bool dfe_has_execution_dependent(dfe_Base *tree);
bool dfe_has_aggregate_ref(dfe_Base *tree);
bool dfe_has_aggregate_under_call(dfe_Base *tree);
bool dfe_has_outer_reference(dfe_Base *tree);
bool dfe_has_computed_aggregate(dfe_Base *tree);
bool dfe_has_predicate(dfe_Base *tree);
bool dfe_has_replaced_node(dfe_Base *tree);  // looks below aggregates too
bool dfe_reads_table(dfe_Base *tree, const TableDef *table);
bool dfe_is_foldable_tree(dfe_Base *tree);
bool dfe_is_deterministic(dfe_Base *tree);

bool dfe_is_constant_during_iteration(dfe_Base *node, int outer_refs_are_variable);
// Computes the constancy with outer references constant and keeps it in
// the node's state flags.
void dfe_update_constant_flags(dfe_Base *node);
bool dfe_varies_within_iteration(dfe_Base *node);
// Marks a node of string representation (not a quantifier) whose string
// children all carry the mark; clears the mark of every other node. The
// builder calls it bottom-up as it finishes nodes.
void dfe_mark_string_expression(dfe_Base *node);

void dfe_set_use_for_name(dfe_Base *node, dfe_Base *expression);
dfe_Base *dfe_resolve_use_for_name(dfe_Base *node);
void dfe_row_set_use_for_names(a_dfe_row *row, a_dfe_row *names);
