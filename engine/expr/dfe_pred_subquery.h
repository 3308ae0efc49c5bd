// Subquery predicates: EXISTS (`dfe_PredExists`) and the quantified
// comparisons ANY (`dfe_PredAny`) and ALL (`dfe_PredAll`) over a subquery
// quantifier. A node holds the quantifier, the correlation row (the outer
// expressions the subquery reads; its children) and, once a plan exists,
// the run-time object that runs the subquery (`planLink`). ANY and ALL also
// hold their left operand (child 0), the subquery's select-list expression
// and the comparison mask (1 greater, 2 equal, 4 less).
//
// Never folded while building and never shared. At run time the machine
// calls the node's callback, which asks the execution layer, through
// `dfe_subqueryHooks`, for the subquery's rows.
//
// Truths: EXISTS is TRUE when the subquery yields a row, never UNKNOWN.
// ANY is TRUE at the first value v with cmp(x, v) in the mask, else UNKNOWN
// when a comparison involved NULL, else FALSE (an empty subquery too). ALL
// is FALSE at the first value that does not match, else UNKNOWN when one
// involved NULL, else TRUE (an empty subquery too).
#pragma once

#include "engine/expr/dfe_pred_assert.h"

// What the execution layer offers subquery predicates: opening a run of
// the subquery with the current correlation values, the next select-list
// value of the run (false after the last row), and closing the run.
struct dfe_SubqueryHooks {
    void *(*open)(dfo_Base *planLink, const a_value *correlations, uint32_t count);
    bool (*next)(void *run, a_value &value);
    void (*close)(void *run);
};
extern dfe_SubqueryHooks dfe_subqueryHooks;

class dfe_PredSubquery : public dfe_PredSimple {
public:
    // Takes the row over (a new empty row when none is given).
    dfe_PredSubquery(dfe_BuildHeap *heap, qog_Quantifier *q, a_dfe_row *row);
    // dfe_Base part, plan link, quantifier and a copy of the row (the same
    // expressions).
    dfe_PredSubquery(const dfe_PredSubquery &source, dfe_BuildHeap *heap);
    // Frees the row, never its expressions.
    ~dfe_PredSubquery() override;

    uint32_t ChildCount() const override { return children ? children->get_count() : 0; }
    dfe_Base **GetChild(uint32_t i) override {
        return children && i < children->get_count() ? static_cast<dfe_Base **>(children->at(i)) : nullptr;
    }
    bool IsQuantifierRef() const override { return true; }
    qog_Quantifier *GetQuantifier() const override { return quantifier; }
    bool IsSubquery() const override { return true; }
    bool HasCorrelations() const override { return children != nullptr && children->get_count() > 0; }
    dfo_Base *GetPlanLink() const override { return planLink; }
    void SetPlanLink(dfo_Base *p) override { planLink = p; }
    int GetCategory() const override { return DFCAT_SUBQUERY; }
    void ReleaseOptimizerLinks() override;
    bool EqualShallow(dfe_Base *, int) override { return false; }

    qog_Quantifier *quantifier = nullptr;
    a_dfe_row *children = nullptr;
    dfo_Base *planLink = nullptr;
};

class dfe_PredExists final : public dfe_PredSubquery {
    DFE_NODE_KIND(PredExists)
public:
    // Initialised, not finished.
    static dfe_PredExists *Create(dfe_Builder *builder, qog_Quantifier *q, a_dfe_row *row);
    dfe_PredExists(const dfe_PredExists &source, dfe_BuildHeap *heap) : dfe_PredSubquery(source, heap) {}
    // Never nullable.
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    // The frame's callback: Test over the correlation values.
    void FillCallInfo(dfm_CallFrame *frame) override;
    // The test: TRUE when the run yields a row (the correlation values are
    // the arguments).
    static int Test(dfe_PredExists *node, const a_value *arguments, uint32_t count, a_value &result);
    // "EXISTS".
    static const a_dfe_meta *Meta();

    dfe_PredExists(dfe_BuildHeap *heap, qog_Quantifier *q, a_dfe_row *row) : dfe_PredSubquery(heap, q, row) {}
};

class dfe_PredQuantifiedSubquery : public dfe_PredSubquery {
public:
    dfe_PredQuantifiedSubquery(dfe_BuildHeap *heap, dfe_Base *leftOperand, uint8_t mask, dfe_Base *columnOperand,
                               qog_Quantifier *q, a_dfe_row *row);
    // Every field of the source, so a copy evaluates and prints as it does.
    dfe_PredQuantifiedSubquery(const dfe_PredQuantifiedSubquery &source, dfe_BuildHeap *heap);

    // The left operand and the select-list expression cast to their common
    // domain; nullable.
    void Init(dfe_Builder *builder, const dfe_BuildArgs &args) override;
    uint32_t ChildCount() const override { return dfe_PredSubquery::ChildCount() + 1; }
    dfe_Base **GetChild(uint32_t i) override { return i == 0 ? &left : dfe_PredSubquery::GetChild(i - 1); }
    // The frame's callback: Test over the left value and the correlation
    // values.
    void FillCallInfo(dfm_CallFrame *frame) override;
    // The test: argument 0 the left value, the rest the correlation
    // values.
    static int Test(dfe_PredQuantifiedSubquery *node, const a_value *arguments, uint32_t count, a_value &result);

    uint8_t GetQuantifiedComparison() const { return comparison; }
    dfe_Base *GetQuantifiedLeft() const { return left; }
    dfe_Base *GetQuantifiedSubqueryColumn() const { return subqueryColumn; }
    dfe_Base *GetQuantifiedSubqueryColumnArg() const { return subqueryColumnArg; }
    // "dfe_Quantifier" as subquery predicates carry it.
    static const a_dfe_meta *Meta();

    uint8_t comparison = 0;
    dfe_Base *left = nullptr;
    dfe_Base *subqueryColumn = nullptr;
    dfe_Base *leftArg = nullptr;
    dfe_Base *subqueryColumnArg = nullptr;
};

class dfe_PredAny final : public dfe_PredQuantifiedSubquery {
    DFE_NODE_KIND(PredAny)
public:
    using dfe_PredQuantifiedSubquery::dfe_PredQuantifiedSubquery;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
};

class dfe_PredAll final : public dfe_PredQuantifiedSubquery {
    DFE_NODE_KIND(PredAll)
public:
    using dfe_PredQuantifiedSubquery::dfe_PredQuantifiedSubquery;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
};

// The quantified comparison of x with the values of a run: 1 TRUE, 0
// FALSE, -1 UNKNOWN by the rules above.
int dfe_quantified_compare(bool any, uint8_t mask, dfo_Base *planLink, const a_value &x, const a_value *correlations,
                           uint32_t count);
