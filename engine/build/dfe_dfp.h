// Optimizer predicates for predicate nodes, and AND/OR flattening.
//
// Every predicate node the optimizer considers is paired with an optimizer
// predicate (engine/search/dfp_object.h), which is itself the node's extra
// of kind 1. The class follows the node's kind (first match of: comparison,
// BETWEEN, IS NULL, IN list, LIKE prefix, EXISTS, ANY, ALL, NOT, truth test
// by its tested value, AND, OR, LIKE, truth constant; anything else the
// plain class). The optimizer makes the objects (it installs dfe_dfpHooks);
// a new NOT predicate is handed to the build manager's NoteNotPredicate
// before it is attached. Without an installed maker no optimizer predicate
// can be made: internal error 108501 is raised and none answered.
//
// Flattening lists, left to right, the roots of the maximal subtrees that
// are not AND (OR) nodes below a tree of nested ANDs (ORs): a NOT, or any
// other node, above an AND hides it. Two walks: one counts, so the result
// vector is allocated once at its final size, one appends.
//
// All operations build through the builder, in its heap; vectors of
// optimizer predicates are pointer vectors of dfp_Object.
#pragma once

#include <stdint.h>

#include "engine/build/dfe_visitor.h"

class dfe_Base;
class dfe_ExprBuilder;
class dfp_Object;
class a_dfe_row;
class a_ptr_vector;
class dfo_Base;
class qog_Quantifier;
class volcano_vector_subset;
struct pa_Node;
struct pa_List;

struct dfe_DfpHooks {
    // A new optimizer predicate of the kind code over the node, in the
    // builder's heap, not yet attached.
    dfp_Object *(*create)(int dfpKind, dfe_ExprBuilder *builder, dfe_Base *node);
};
extern dfe_DfpHooks dfe_dfpHooks;

enum : uint32_t { DFE_ERR_UNEXPECTED_PREDICATE = 108500, DFE_ERR_NO_OPTIMIZER_PREDICATES = 108501 };

// The optimizer predicate class code for the node.
int dfe_dfp_kind_for(dfe_Base *node);
// The node's optimizer predicate: its kind-1 extra, else a new one.
dfp_Object *dfe_make_dfp(dfe_ExprBuilder *builder, dfe_Base *node);
// Folds the node, then gives every predicate reachable through predicate
// parents its optimizer predicate; the root's, or none when the root is no
// predicate.
dfp_Object *dfe_dfp_for_tree(dfe_ExprBuilder *builder, dfe_Base *node);
// A bloom-filter predicate over the filter operator and key row (the
// builder's rule: an operator that is no bloom filter gives its input),
// with its optimizer predicate of the bloom-filter class; none after a
// failure.
dfp_Object *dfe_make_bloom_filter_dfp(dfe_ExprBuilder *builder, dfo_Base *filterOperator, a_dfe_row *keyRow);
dfp_Object *dfe_dfp_truth(dfe_ExprBuilder *builder, int truth);
// dfe_BuildContext::BuildIsNullPredicate (dfe_build_context.h) makes IS
// NULL of an expression, and with negate its NOT, each with its predicate.
// Nulls fall away; else the AND of a's node and b's node.
dfp_Object *dfe_dfp_and2(dfe_ExprBuilder *builder, dfp_Object *a, dfp_Object *b);
// No (or an empty) vector: the extra; one member and no extra: it; else the
// AND of the members' nodes in order, then the extra's.
dfp_Object *dfe_dfp_conjoin(dfe_ExprBuilder *builder, const a_ptr_vector *predicates, dfp_Object *extra);
// The AND over a row of predicate nodes (the AND takes the row).
dfp_Object *dfe_dfp_and_row(dfe_ExprBuilder *builder, a_dfe_row *row);
dfp_Object *dfe_dfp_between(dfe_ExprBuilder *builder, dfe_Base *tested, dfe_Base *low, dfe_Base *high,
                            bool lowExclusive, bool highExclusive);
// ANY (isAny) or ALL: left, comparison code, the subquery's column, its
// quantifier and correlation row (as dfe_ExprBuilder::BuildAnyAll).
dfp_Object *dfe_dfp_quantified(dfe_ExprBuilder *builder, bool isAny, dfe_Base *left, uint8_t comparison,
                               dfe_Base *subqueryColumn, qog_Quantifier *quantifier, a_dfe_row *correlations);
dfp_Object *dfe_dfp_exists(dfe_ExprBuilder *builder, qog_Quantifier *quantifier, a_dfe_row *correlations);
// The assertion over a predicate, raising the violation's error when it
// fails (as dfe_ExprBuilder::BuildPredAssert).
dfp_Object *dfe_dfp_assert(dfe_ExprBuilder *builder, dfe_Base *operand, int32_t violation);
dfp_Object *dfe_dfp_compare(dfe_ExprBuilder *builder, dfe_Base *left, dfe_Base *right, uint8_t op);
// The LIKE prefix of the column and pattern with its optimizer predicate;
// none when the predicate cannot be built (its built-ins are missing).
dfp_Object *dfe_dfp_like_prefix(dfe_ExprBuilder *builder, dfe_Base *column, dfe_Base *pattern,
                                dfe_Base *likePattern);
// Builds the parse node; not a predicate: 108500 (unless an error is
// pending) and TRUE in its place. The parse node is recorded.
dfp_Object *dfe_dfp_from_parse(dfe_ExprBuilder *builder, const pa_Node *parse);
// The predicate nodes of each entry of the linked list, appended (to a new
// vector in the builder's heap when none is given).
a_dfe_row *dfe_dfp_from_parse_list(dfe_ExprBuilder *builder, const pa_List *list, a_dfe_row *vector);
// None for an empty list, one entry's predicate, else the AND of all.
dfp_Object *dfe_dfp_from_parse_conjunction(dfe_ExprBuilder *builder, const pa_List *list);
// dfe_dfp_for_tree on each; the last answer (none for an empty vector).
dfp_Object *dfe_dfp_for_each(dfe_ExprBuilder *builder, const a_ptr_vector *expressions);
// Each expression's kind-1 extra (none when it has none), position by
// position.
void dfe_dfps_of(const a_ptr_vector *expressions, a_ptr_vector *out);

// The AND operands of the members' nodes, member after member.
a_dfe_row *dfe_flatten_and(dfe_ExprBuilder *builder, const a_ptr_vector *predicates);
// The same over the subset's members (in position order) first, then the
// vector's.
a_dfe_row *dfe_flatten_and_subset(dfe_ExprBuilder *builder, const volcano_vector_subset *subset,
                                  const a_ptr_vector *predicates);
// The OR operands of the node.
a_dfe_row *dfe_flatten_or(dfe_ExprBuilder *builder, dfe_Base *node);

class V_FlattenAndCount : public dfe_VisitorBase {
public:
    int VisitBase(dfe_Base *) override;
    int VisitPredAnd(dfe_Base *) override { return 1; }
    int32_t count = 0;
};
class V_FlattentAndAppend : public dfe_VisitorBase {
public:
    explicit V_FlattentAndAppend(a_dfe_row *v) : operands(v) {}
    int VisitBase(dfe_Base *node) override;
    int VisitPredAnd(dfe_Base *) override { return 1; }
    a_dfe_row *operands;
};
class V_FlattenOrCount : public dfe_VisitorBase {
public:
    int VisitBase(dfe_Base *) override;
    int VisitPredOr(dfe_Base *) override { return 1; }
    int32_t count = 0;
};
class V_FlattentOrAppend : public dfe_VisitorBase {
public:
    explicit V_FlattentOrAppend(a_dfe_row *v) : operands(v) {}
    int VisitBase(dfe_Base *node) override;
    int VisitPredOr(dfe_Base *) override { return 1; }
    a_dfe_row *operands;
};
