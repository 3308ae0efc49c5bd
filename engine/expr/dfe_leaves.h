// The leaves that connect an expression to rows: a quantifier (a table or
// derived-table reference) used as an expression, the column reads and
// record-id reads over it, the next identity value of a column, scalar
// subqueries, the NUMBER(*) row counter, placeholders for values supplied
// later and references to an outer block's expressions.
//
// Equality: two reads of one column through one quantifier (the same or
// the same representative) are equal and hash alike; through two
// quantifiers they differ; without a quantifier a read equals only itself.
// Placeholders, identity values and outer references equal only
// themselves. A read through a NULL-supplying quantifier is nullable
// whatever its column says.
//
// The nodes hold no references they own except a subquery's row of
// correlation values.
#pragma once

#include "engine/expr/dfe_structural.h"

class dfe_Quantifier : public dfe_Leaf {
    DFE_NODE_KIND(Quantifier)
public:
    dfe_Quantifier(qog_Quantifier *q, qog_ColumnEntry *entry, bool nullable);
    dfe_Quantifier(const dfe_Quantifier &source, dfe_BuildHeap *heap);
    static dfe_Quantifier *Create(dfe_BuildHeap *heap, qog_Quantifier *q, qog_ColumnEntry *entry, bool nullable);

    bool IsQuantifierRef() const override { return quantifier != nullptr; }
    qog_Quantifier *GetQuantifier() const override { return quantifier; }
    qog_ColumnEntry *GetQuantifierInfo() const override { return columnEntry; }
    void SetQuantifierInfo(qog_ColumnEntry *entry) override { columnEntry = entry; }
    volcano_Object *GetQuantifierExtra() const override { return quantifierExtra; }
    void SetQuantifierExtra(volcano_Object *o) override { quantifierExtra = o; }
    bool IsForXml() const override;
    // The table object the optimizer gives the quantifier's rows (none
    // until it sets one); a copy keeps it.
    qog_Object *GetQuantifierTable() const override { return tableName; }
    void SetQuantifierTable(qog_Object *table) override { tableName = table; }
    void ReleaseOptimizerLinks() override;
    uint32_t ComputeHash() override;
    bool EqualShallow(dfe_Base *other, int equality_flags) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    static const a_dfe_meta *Meta();

    qog_Quantifier *quantifier = nullptr;
    qog_ColumnEntry *columnEntry = nullptr;
    qog_Object *tableName = nullptr;
    volcano_Object *quantifierExtra = nullptr;
};

class dfe_QuantifierRID : public dfe_Quantifier {
    DFE_NODE_KIND(QuantifierRID)
public:
    dfe_QuantifierRID(qog_Quantifier *q, qog_ColumnEntry *entry) : dfe_Quantifier(q, entry, false) {}
    dfe_QuantifierRID(const dfe_QuantifierRID &source, dfe_BuildHeap *heap) : dfe_Quantifier(source, heap) {}
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
};

class dfe_FieldRead final : public dfe_Quantifier {
    DFE_NODE_KIND(FieldRead)
public:
    // Nullable when the column allows NULL or the quantifier supplies NULLs;
    // the column's domain.
    dfe_FieldRead(a_column_def *c, qog_Quantifier *q, qog_ColumnEntry *entry);
    dfe_FieldRead(const dfe_FieldRead &source, dfe_BuildHeap *heap) : dfe_Quantifier(source, heap), column(source.column) {}
    static dfe_FieldRead *Create(dfe_BuildHeap *heap, a_column_def *c, qog_Quantifier *q, qog_ColumnEntry *entry);

    bool IsFieldRead() const override { return true; }
    a_column_def *GetColumn() const override { return column; }
    uint32_t ComputeHash() override;
    bool EqualShallow(dfe_Base *other, int equality_flags) override;
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    static const a_dfe_meta *Meta();

    a_column_def *column = nullptr;
};

// The column's domain as a typed domain.
void dfe_domain_of_column(a_dfe_domain *d, const a_column_def *column);

class dfe_FieldRID final : public dfe_QuantifierRID {
    DFE_NODE_KIND(FieldRID)
public:
    // Record id (domain code 29), opcode 296 (297 for the second record id).
    dfe_FieldRID(qog_Quantifier *q, qog_ColumnEntry *entry);
    dfe_FieldRID(const dfe_FieldRID &source, dfe_BuildHeap *heap) : dfe_QuantifierRID(source, heap), word(source.word) {}
    static dfe_FieldRID *Create(dfe_BuildHeap *heap, qog_Quantifier *q, qog_ColumnEntry *entry);
    bool IsRowIdField() const override { return true; }
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    uint32_t word = 0;
};

class dfe_FieldOrigRID final : public dfe_QuantifierRID {
    DFE_NODE_KIND(FieldOrigRID)
public:
    dfe_FieldOrigRID(qog_Quantifier *q, qog_ColumnEntry *entry);
    dfe_FieldOrigRID(const dfe_FieldOrigRID &source, dfe_BuildHeap *heap)
        : dfe_QuantifierRID(source, heap), word(source.word) {}
    static dfe_FieldOrigRID *Create(dfe_BuildHeap *heap, qog_Quantifier *q, qog_ColumnEntry *entry);
    bool IsOrigRowIdField() const override { return true; }
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    uint32_t word = 0;
};

class dfe_Identity final : public dfe_Leaf {
    DFE_NODE_KIND(Identity)
public:
    // The column's integer type (tinyint to bigint), else unsigned bigint;
    // nullable; opcode 170.
    explicit dfe_Identity(a_column_def *c);
    dfe_Identity(const dfe_Identity &source, dfe_BuildHeap *heap) : dfe_Leaf(source, heap), column(source.column) {}
    static dfe_Identity *Create(dfe_BuildHeap *heap, a_column_def *c);
    bool IsNonDeterministic() const override { return true; }
    bool EqualShallow(dfe_Base *, int) override { return false; }
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    a_column_def *column = nullptr;
};

// What the execution layer offers a scalar subquery: its plan evaluated
// for the frame's arguments (the correlation values) into the frame's
// result; false when it failed (an error is then pending).
struct dfe_SubselectHooks {
    bool (*evaluate)(dfo_Base *planLink, dfm_CallFrame *frame);
};
extern dfe_SubselectHooks dfe_subselectHooks;
enum : int { DFE_ERR_NO_SUBQUERY = 103000 };  // internal: "No subquery for subselect"

class dfe_Subselect final : public dfe_Quantifier {
    DFE_NODE_KIND(Subselect)
public:
    // Nullable; the correlation values are its children (the row is taken
    // over; an empty one is made when none is given).
    dfe_Subselect(qog_Quantifier *q, qog_ColumnEntry *entry, a_dfe_row *row, const a_dfe_domain &d);
    dfe_Subselect(const dfe_Subselect &source, dfe_BuildHeap *heap);
    ~dfe_Subselect() override;
    static dfe_Subselect *Create(dfe_BuildHeap *heap, qog_Quantifier *q, qog_ColumnEntry *entry, a_dfe_row *row,
                                 const a_dfe_domain &d);
    uint32_t ChildCount() const override { return correlations ? correlations->get_count() : 0; }
    dfe_Base **GetChild(uint32_t i) override {
        return correlations && i < correlations->get_count() ? static_cast<dfe_Base **>(correlations->at(i)) : nullptr;
    }
    bool IsSubquery() const override { return true; }
    bool IsSubselect() const override { return true; }
    bool HasCorrelations() const override { return correlations != nullptr && correlations->get_count() > 0; }
    dfo_Base *GetPlanLink() const override { return planLink; }
    void SetPlanLink(dfo_Base *p) override { planLink = p; }
    int GetCategory() const override { return DFCAT_SUBQUERY; }
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    // The subselect callback: the plan attached to the node evaluates the
    // subquery (internal error 103000 without one); correlation values
    // reach it NULL or not.
    void FillCallInfo(dfm_CallFrame *frame) override;

    a_dfe_row *correlations = nullptr;
    dfo_Base *planLink = nullptr;
};

class dfe_PlaceHolder final : public dfe_Leaf {
    DFE_NODE_KIND(PlaceHolder)
public:
    dfe_PlaceHolder() = default;
    dfe_PlaceHolder(const dfe_PlaceHolder &source, dfe_BuildHeap *heap) : dfe_Leaf(source, heap) {}
    static dfe_PlaceHolder *Create(dfe_BuildHeap *heap);
    bool IsPlaceHolderFlagged() const override { return flagged; }
    uint32_t ComputeHash() override { return uint32_t(reinterpret_cast<uintptr_t>(this)); }
    bool EqualShallow(dfe_Base *other, int) override { return other == this; }
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    static const a_dfe_meta *Meta();
    bool flagged = false;
};

class dfe_Number final : public dfe_Leaf {
    DFE_NODE_KIND(Number)
public:
    dfe_Number();
    dfe_Number(const dfe_Number &source, dfe_BuildHeap *heap) : dfe_Leaf(source, heap), planLink(source.planLink) {}
    static dfe_Number *Create(dfe_BuildHeap *heap);
    bool IsNumber() const override { return true; }
    bool IsNonDeterministic() const override { return true; }
    dfo_Base *GetPlanLink() const override { return planLink; }
    void SetPlanLink(dfo_Base *p) override { planLink = p; }
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    dfo_Base *planLink = nullptr;
};

class dfe_OuterReference final : public dfe_Leaf {
    DFE_NODE_KIND(OuterReference)
public:
    explicit dfe_OuterReference(dfe_Base *t);
    dfe_OuterReference(const dfe_OuterReference &source, dfe_BuildHeap *heap);
    static dfe_OuterReference *Create(dfe_BuildHeap *heap, dfe_Base *t);
    void SetTarget(dfe_Base *t) { target = t; }
    void SetTargetDomain(const a_dfe_domain &d);
    uint32_t ChildCount() const override { return 1; }
    dfe_Base **GetChild(uint32_t) override { return &target; }
    bool IsOuterReference() const override { return true; }
    // Through further outer references to the first node that is none.
    dfe_Base *OuterReferenceTarget() const override;
    qog_Quantifier *OuterTargetQuantifier() const override;
    a_column_def *OuterTargetColumn() const override;
    uint32_t ComputeHash() override;
    bool EqualShallow(dfe_Base *other, int) override { return other == this; }
    dfe_Base *CloneInto(dfe_BuildHeap *heap, int share) override;
    static const a_dfe_meta *Meta();

    dfe_Base *target = nullptr;
};
