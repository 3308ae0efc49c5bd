// Node extras: records that later phases chain onto an expression node
// (newest first) instead of widening the node classes. Each carries a kind;
// a node holds at most one of each kind because every creator looks for an
// existing one first, and lookups take the first of the kind. Extras live
// in the heap that holds their node and die with it or when a phase
// removes them (through their deleting destructor).
//
// Kinds: 0 compile data (the compile pipeline), 1 the optimizer's
// predicate object (engine/search/dfp_object.h), 2 replaced-by (the build
// heap), 3 use-for-name, 4 computed replacement, 5 estimated value, 6 the
// optimizer's per-node bookkeeping, 7 the predicate pre-optimiser's data.
#pragma once

#include <stdint.h>

#include "engine/optimizer/volcano_object.h"

class dfe_Base;
class a_dfe_set;
class a_dfe_subset;
struct a_value;

enum : int32_t {
    DFE_EXTRA_COMPILE = 0,
    DFE_EXTRA_OPTIMIZER_PREDICATE = 1,
    DFE_EXTRA_REPLACED_BY = 2,
    DFE_EXTRA_USE_FOR_NAME = 3,
    DFE_EXTRA_COMPUTED_REPLACEMENT = 4,
    DFE_EXTRA_ESTIMATED_VALUE = 5,
    DFE_EXTRA_OPTIMIZER = 6,
    DFE_EXTRA_PREDOPT = 7,
};

enum : uint16_t {
    HEAP_TAG_DFE_REPLACED_BY = 468,
    HEAP_TAG_DFE_COMPUTED_REPLACEMENT = 469,
    HEAP_TAG_DFE_USE_FOR_NAME = 470,
    HEAP_TAG_DFE_ESTIMATED_VALUE = 471,
    HEAP_TAG_DFE_MEMBERSHIP = 472,
    HEAP_TAG_DFE_OPTIMIZER_EXTRA = 473,
    HEAP_TAG_DFE_SUBSET = 476,
};

class a_dfe_extra : public volcano_Object {
public:
    explicit a_dfe_extra(int32_t extra_kind) : next(nullptr), kind(extra_kind) {}
    const char *ClassName() const override { return "a_dfe_extra"; }

    a_dfe_extra *next;
    int32_t kind;
};

// Destroys every extra of the list, first to last, and empties the head.
void dfe_destroy_extras(a_dfe_extra **head);

// Kind 2: the expression that stands for a replaced node (the node's
// replaced flag is set while it has one).
class a_dfe_replaced_by : public a_dfe_extra {
public:
    explicit a_dfe_replaced_by(dfe_Base *by) : a_dfe_extra(DFE_EXTRA_REPLACED_BY), expression(by) {}
    dfe_Base *expression;
};

// Kind 3: the expression printed in place of the node.
class a_dfe_use_for_name : public a_dfe_extra {
public:
    explicit a_dfe_use_for_name(dfe_Base *e) : a_dfe_extra(DFE_EXTRA_USE_FOR_NAME), expression(e) {}
    dfe_Base *expression;
};

// Kind 4: an expression computing the node's value from values computed
// elsewhere.
class a_dfe_computed_replacement : public a_dfe_extra {
public:
    explicit a_dfe_computed_replacement(dfe_Base *e) : a_dfe_extra(DFE_EXTRA_COMPUTED_REPLACEMENT), expression(e) {}
    dfe_Base *expression;
};

// Kind 5: the value build-time evaluation could only estimate, in a value
// record of the node's heap; released and freed with the extra.
class a_dfe_estimated_value : public a_dfe_extra {
public:
    explicit a_dfe_estimated_value(a_value *v) : a_dfe_extra(DFE_EXTRA_ESTIMATED_VALUE), value(v) {}
    ~a_dfe_estimated_value() override;
    a_value *value;
};

// Kind 6: the optimizer's bookkeeping: the node's position in every set
// that holds it, the expression standing for it, one found to compute the
// same value, and five subsets made on first use.
struct a_dfe_membership {
    a_dfe_set *set;
    a_dfe_membership *next;
    int32_t position;
};
class a_dfe_optimizer_extra : public a_dfe_extra {
public:
    enum : int { SUBSETS = 5 };
    explicit a_dfe_optimizer_extra(dfe_Base *node);
    ~a_dfe_optimizer_extra() override;

    a_dfe_subset *get_subset(int i) const { return i >= 0 && i < SUBSETS ? subsets[i] : nullptr; }
    // Makes subset i over the set when it has none, then adds the position
    // (-1 adds nothing).
    void add_to_subset(int i, int32_t position, a_dfe_set *set);
    int32_t find_value(const a_dfe_set *set) const;  // -1 when none is recorded
    void ptrmap_set(a_dfe_set *set, int32_t position);
    void update_position(const a_dfe_set *set, int32_t position);
    void forget_set(const a_dfe_set *set);

    a_dfe_membership *memberships;
    dfe_Base *representative;
    dfe_Base *same_as;
    dfe_Base *owner;
    a_dfe_subset *subsets[SUBSETS];
};

// Replaces the node's estimate by a copy of the value in the node's heap.
void dfe_record_estimate(dfe_Base *node, const a_value &value);
// a is b, or one's optimizer extra links to the other (its same-as
// expression when set, else its own node).
bool dfe_extras_linked(dfe_Base *a, dfe_Base *b);
// The optimizer's representative of the node, else its replacement, else
// the node.
dfe_Base *dfe_representative(dfe_Base *node);
