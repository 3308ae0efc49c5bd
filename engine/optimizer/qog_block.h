// The optimizer's query blocks and objects as expression nodes see them,
// until the optimizer is built: the narrow interfaces that the node model
// calls (reference collection, derived columns, the aggregate computing
// object and the exclusion test of node operation 90). The optimizer's
// classes implement them; tests use stand-ins.
#pragma once

#include <stdint.h>

#include "engine/optimizer/volcano_object.h"

class dfe_Base;
class a_dfe_set;
class a_ptr_vector;
class qog_Quantifier;

// An optimizer object: its type (operation 6); type 7 is a quantifier's
// derived table.
class qog_Object : public volcano_Object {
public:
    virtual int ObjectType() const = 0;
};
enum : int { QOG_TYPE_DERIVED_TABLE = 7 };

// A query block: which quantifiers it ranges over, its numbered sets of
// expressions (3 outer references, 4 quantifier references), whether it
// accepts an outer reference and the block that stands for it.
class qog_DTB : public qog_Object {
public:
    virtual bool HasQuantifier(const qog_Quantifier *q) const = 0;
    // Set k, made on first use.
    virtual a_dfe_set *ExpressionSet(int k) = 0;
    // The set k if it exists, else none.
    virtual a_dfe_set *ExistingExpressionSet(int k) const = 0;
    virtual bool AcceptsOuterReference(const dfe_Base *node) const = 0;
    // The block that stands for this one (a block merged into another
    // names it), or none: the block stands for itself.
    virtual qog_DTB *Representative() const { return nullptr; }
};
enum : int { QOG_SET_OUTER_REFERENCES = 3, QOG_SET_QUANTIFIER_REFERENCES = 4 };

// The object that computes a block's aggregates (an aggregate's computing
// object): the aggregates it computes.
class qog_ComputingObject : public qog_Object {
public:
    virtual a_ptr_vector *Aggregates() = 0;
};

// The context of node operation 90 (ReferencesExcluded): whether the
// expression refers to a quantifier outside the context's allowed set.
class qog_ExclusionContext {
public:
    virtual bool ReferencesExcluded(dfe_Base *expression) = 0;

protected:
    ~qog_ExclusionContext() = default;
};
