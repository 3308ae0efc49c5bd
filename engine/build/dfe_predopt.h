// Predicate pre-optimisation: what the optimizer does to a query block's
// predicate list before it enumerates join orders.
//
// `dfe_PredOpt::PreOptimise` takes a vector of optimizer predicates
// (dfp_Object) and answers the same vector refilled:
// - every OR conjunct is rewritten: constant FALSE, UNKNOWN and known-false
//   disjuncts go, a TRUE disjunct stands for the whole OR, disjuncts on one
//   column merge into one range or one IN list, the likeliest first;
// - conjuncts on one column merge into the intersection of their ranges
//   (an empty one makes the whole list FALSE), one range predicate per
//   column is emitted and the conjuncts it implies are dropped;
// - equalities between columns of different tables (and constants) that
//   follow from the plain equalities by transitivity are added;
// - conjuncts are ordered by evaluation category, then selectivity.
// The connection's internal options "predopt_skip_preopt" (nothing done)
// and "predopt_skip_betweens" (no range merging) turn steps off.
//
// Range records (`dfe_predopt_range`) describe the values a predicate lets
// through for its restricted column: unrestricted, empty, IS NULL only, a
// range of non-NULL values between optional bounds, or a single value.
// Bounds are values of the column's type; a NULL value is no bound.
//
// A range is emitted only from bounds that are exact: a comparison whose
// constant converted to the column's type inexactly adds only "not NULL"
// to its column's range, so the emitted range is always implied by the
// conjuncts it stands beside (the comparison itself stays).
//
// The working state of a column (its range, its place among equal
// expressions) is the node's extra of kind 7, made on demand and removed
// before PreOptimise returns.
#pragma once

#include <stdint.h>

#include <vector>

#include "engine/expr/dfe_extra.h"
#include "engine/values/value.h"

class dfe_Base;
class dfe_ExprBuilder;
class dfp_Object;
class a_ptr_vector;

// Pre-optimiser marks in a node's flags2: made by the pre-optimiser, and
// dropped as implied by a merged range.
enum : uint8_t { DFE_FLAG2_PREOPT_MADE = 0x08, DFE_FLAG2_PREOPT_IMPLIED = 0x10 };

enum : int32_t {
    DFE_RANGE_ALL = 0,
    DFE_RANGE_EMPTY = 1,
    DFE_RANGE_NULL = 2,
    DFE_RANGE_BETWEEN = 3,
    DFE_RANGE_SINGLE = 4,
};

struct dfe_predopt_range {
    a_value lowValue;
    a_value highValue;
    dfe_Base *column;
    int32_t state;
    int32_t lowExclusive;
    int32_t highExclusive;
    double lowEstimate;
    uint16_t lowEstimateFlags;
    double highEstimate;
    uint16_t highEstimateFlags;
    // The heap that holds the bound values' copies.
    const void *heap;
};

// A reset record (values NULL, unrestricted) whose copies go to the heap.
void dfe_predopt_range_init(dfe_predopt_range &range, const void *heap);
void dfe_predopt_range_reset(dfe_predopt_range &range);
// Releases the values (the record may then be dropped).
void dfe_predopt_range_release(dfe_predopt_range &range);
void dfe_predopt_range_copy(dfe_predopt_range &to, const dfe_predopt_range &from);

// Kind 7: the pre-optimiser's data of an expression.
class a_dfe_predopt_extra : public a_dfe_extra {
public:
    a_dfe_predopt_extra(dfe_Base *node, const void *heap);
    ~a_dfe_predopt_extra() override;
    dfe_predopt_range range;
    dfe_Base *expression;
    int32_t setIndex = -1;
    std::vector<bool> equalMembers;
    int32_t equalityCount = 0;
};
// The node's kind-7 extra, made (in the heap) when it has none.
a_dfe_predopt_extra *dfe_predopt_extra(dfe_Base *node, const void *heap);

// Class 0 comparison with a fixed right side, 1 BETWEEN with fixed
// bounds, 2 IN list, 3 IS NULL, 4 IS NOT NULL (an odd number of NOTs above
// IS NULL), 5 truth constant, 6 anything else.
int dfe_predopt_classify(dfe_Base *pred);
// The quantifier column the predicate restricts, else none.
dfe_Base *dfe_predopt_column(dfe_Base *pred);
bool dfe_predopt_is_rangeable(dfe_Base *pred);
// Whether p comes before q when ordering by restricted column.
bool dfe_predopt_order_by_column(dfe_Base *p, dfe_Base *q);
// Whether p comes before q by category, then estimate (ascending in
// conjunct order, descending in disjunct order), then node number.
bool dfe_predopt_order_by_cost(dfe_Base *p, dfe_Base *q, bool conjunctOrder);
// Sorts a vector of predicate nodes in conjunct (or disjunct) order.
void dfe_predopt_sort(a_ptr_vector *nodes, bool conjunctOrder);
inline void dfe_predopt_sort_conjuncts(a_ptr_vector *nodes) { dfe_predopt_sort(nodes, true); }

// The range the predicate lets through; false when none can be given.
// With `approximate` a wider range is accepted (IN lists by their least and
// greatest values, <> and inexact comparisons as "not NULL"). With a
// builder the predicate gets its optimizer predicate and its estimate is
// copied to the bound.
bool dfe_predopt_set_from_predicate(dfe_predopt_range &range, dfe_Base *pred, bool approximate,
                                    dfe_ExprBuilder *holder);
// m becomes m ∩ r.
void dfe_predopt_intersect(dfe_predopt_range &m, const dfe_predopt_range &r);
// q becomes the smallest single range holding q and t; false (q possibly
// changed in its state only) when there is none.
bool dfe_predopt_union(dfe_predopt_range &q, const dfe_predopt_range &t);
// Every value of m lies in t.
bool dfe_predopt_contains(const dfe_predopt_range &t, const dfe_predopt_range &m);
bool dfe_predopt_is_disjoint(const dfe_predopt_range &a, const dfe_predopt_range &b);
// The predicate of the range, built through the builder, with its
// optimizer predicate; none when it cannot be built.
dfp_Object *dfe_predopt_to_predicate(const dfe_predopt_range &range, dfe_ExprBuilder *holder);

class dfe_PredOpt {
public:
    explicit dfe_PredOpt(dfe_ExprBuilder *builder);
    ~dfe_PredOpt();
    dfe_PredOpt(const dfe_PredOpt &) = delete;
    dfe_PredOpt &operator=(const dfe_PredOpt &) = delete;

    a_ptr_vector *PreOptimise(a_ptr_vector *predicates);

    // The steps, on vectors of predicate nodes.
    dfe_Base *RewriteOr(dfe_Base *node);
    a_ptr_vector *MergeRanges(a_ptr_vector *conjuncts);
    void AddTransitiveEqualities(a_ptr_vector *conjuncts);

private:
    void MergeOrRun(a_ptr_vector *d, uint32_t start, uint32_t end);
    bool OrRunToInList(a_ptr_vector *d, uint32_t start, uint32_t end);
    void WriteBack(a_ptr_vector *predicates, const a_ptr_vector *nodes);

    dfe_ExprBuilder *builder_;
    dfe_ExprBuilder *holder_ = nullptr;
    const void *heap_;
};
