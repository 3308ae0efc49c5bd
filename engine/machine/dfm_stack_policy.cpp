// Stack slots and stack depth (see dfm_stack_policy.h).
#include "engine/machine/dfm_stack_policy.h"

#include "engine/build/dfe_compile_set.h"
#include "engine/expr/dfe_base.h"
#include "engine/machine/dfm_compile.h"
#include "engine/machine/dfm_machine.h"
#include "engine/machine/dfm_pred_policy.h"

namespace {

uint8_t flags_of(const a_dfe_comp_extra *e) { return e != nullptr ? e->stackFlags : 0; }

void set_slot(dfe_Base *node, uint32_t slot) {
    if (a_dfe_comp_extra *e = dfe_comp_extra(node)) e->stackSlot = uint16_t(slot);
}

// The own jump record of a predicate asks for its truth value in the
// predicate register (mode bit 0 of its first label group).
bool three_valued(const a_dfe_comp_extra *e) {
    return e != nullptr && e->predTargets != nullptr && (e->predTargets->groups[0].more & 1) != 0;
}

}  // namespace

dfe_StackPolicy::dfe_StackPolicy(dfm_ByteMachine *m) : maxDepth(uint16_t(m->stackDepth)), machine(m) {}

void dfe_StackPolicy::Cover(uint32_t depth) {
    if (uint16_t(depth) > maxDepth) maxDepth = uint16_t(depth);
}

bool dfe_StackPolicy::NeedsNullPreserve(dfe_Base *node, dfe_Base *parent) {
    const uint8_t f = flags_of(dfe_comp_extra(node));
    if (f & DFE_SF_PRESERVE_NULL) return true;
    return (f & DFE_SF_HANDLES_NULL) != 0 && parent != nullptr &&
           (flags_of(dfe_comp_extra(parent)) & DFE_SF_HANDLES_NULL) == 0;
}

int dfe_StackPolicy::PlaceChildren(dfe_Base *node, dfe_Base *parent) {
    a_dfe_comp_extra *e = dfe_comp_extra(node);
    if (e == nullptr) {
        // Outside the region: read, not computed; its parent placed it.
        if (parent == nullptr) Cover(1);
        return 1;
    }
    if (parent == nullptr) e->stackSlot = 0;
    if (e->stackFlags & DFE_SF_ARGS_TO_FRAME) e->stackFlags |= DFE_SF_HANDLES_NULL;
    const uint32_t n = node->ChildCount();
    if (n > 0 && dfm_isCompiledHere(node, machine)) {
        if (NeedsNullPreserve(node, parent)) {
            e->stackFlags |= DFE_SF_PRESERVE_NULL;
            e->stackSlot = uint16_t(e->stackSlot + 1);
        }
        const uint32_t base = e->stackSlot;
        if (e->stackFlags & DFE_SF_ARGS_TO_FRAME) {
            // The frame pointer holds the node's slot while each argument
            // is computed in the slot above it: two cells from base.
            for (uint32_t i = 0; i < n; ++i) set_slot(node->Child(i), base + 1);
            Cover(base + 2);
        } else {
            for (uint32_t i = 0; i < n; ++i) set_slot(node->Child(i), base + i);
            Cover(base + n);
        }
    }
    Cover(uint32_t(e->stackSlot) + 1);
    return 1;
}

int dfe_StackPolicy::LeaveBase(dfe_Base *node, dfe_Base *) {
    a_dfe_comp_extra *e = dfe_comp_extra(node);
    if (e != nullptr && (e->stackFlags & DFE_SF_PRESERVE_NULL)) e->stackSlot = uint16_t(e->stackSlot - 1);
    return 0;
}

int dfe_StackPolicy::EnterBuiltinFunction(dfe_Base *node, dfe_Base *parent) {
    if (a_dfe_comp_extra *e = dfe_comp_extra(node)) {
        const bool frame =
            dfm_isCompiledHere(node, machine) && node->AcceptsNullArguments() && dfm_anyChildNullable(node);
        if (frame)
            e->stackFlags |= DFE_SF_ARGS_TO_FRAME;
        else
            e->stackFlags &= uint8_t(~DFE_SF_ARGS_TO_FRAME);
    }
    return PlaceChildren(node, parent);
}

int dfe_StackPolicy::EnterGreaterLesser(dfe_Base *node, dfe_Base *parent) {
    PlaceChildren(node, parent);
    // The two operands are duplicated before they are compared.
    if (a_dfe_comp_extra *e = dfe_comp_extra(node)) Cover(uint32_t(e->stackSlot) + 4);
    return 1;
}

int dfe_StackPolicy::PlaceCallChildren(dfe_Base *node, dfe_Base *parent) {
    a_dfe_comp_extra *e = dfe_comp_extra(node);
    if (e == nullptr) {
        if (parent == nullptr) Cover(1);
        return 1;
    }
    if (parent == nullptr) e->stackSlot = 0;
    if (dfm_isCompiledHere(node, machine)) {
        e->stackFlags |= DFE_SF_ARGS_TO_FRAME;
        if (node->ChildCount() > 0) return PlaceChildren(node, parent);
        if (NeedsNullPreserve(node, parent)) {
            e->stackFlags |= DFE_SF_PRESERVE_NULL;
            e->stackSlot = uint16_t(e->stackSlot + 1);
        }
    }
    Cover(uint32_t(e->stackSlot) + 1);
    return 1;
}

int dfe_StackPolicy::SingleSlot(dfe_Base *node, dfe_Base *parent, bool handlesNull) {
    a_dfe_comp_extra *e = dfe_comp_extra(node);
    if (e == nullptr) {
        if (parent == nullptr) Cover(1);
        return 1;
    }
    if (parent == nullptr) e->stackSlot = 0;
    if (handlesNull) e->stackFlags |= DFE_SF_HANDLES_NULL;
    if (dfm_isCompiledHere(node, machine)) {
        // The saved indicator takes the slot below the alternatives; Leave
        // takes the raise back (an IF raises by one as COALESCE does).
        if (handlesNull && NeedsNullPreserve(node, parent)) {
            e->stackFlags |= DFE_SF_PRESERVE_NULL;
            e->stackSlot = uint16_t(e->stackSlot + 1);
        }
        for (uint32_t i = 0; i < node->ChildCount(); ++i) set_slot(node->Child(i), e->stackSlot);
    }
    Cover(uint32_t(e->stackSlot) + 1);
    return 1;
}

int dfe_StackPolicy::EnterPredComplex(dfe_Base *node, dfe_Base *parent) {
    a_dfe_comp_extra *e = dfe_comp_extra(node);
    if (e == nullptr) return 1;
    if (parent == nullptr) e->stackSlot = 0;
    const uint32_t n = node->ChildCount();
    // A three-valued AND or OR that may be NULL keeps its partial result in
    // its own slot while the next child runs one above.
    const uint32_t later = e->stackSlot + (three_valued(e) && node->IsNullable() ? 1u : 0u);
    for (uint32_t i = 0; i < n; ++i) set_slot(node->Child(i), i == 0 ? e->stackSlot : later);
    Cover(e->stackSlot);
    return 1;
}

int dfe_StackPolicy::EnterPredIsNull(dfe_Base *node, dfe_Base *parent) {
    a_dfe_comp_extra *e = dfe_comp_extra(node);
    if (e != nullptr && dfm_isNullTestedInPlace(machine, node, nullptr)) {
        // Tested where its operand lies ("pred_null_opt"): no value is
        // pushed, and a predicate leaves none of its own.
        if (parent == nullptr) e->stackSlot = 0;
        Cover(e->stackSlot);
        return 1;
    }
    if (e != nullptr) {
        e->stackFlags |= DFE_SF_HANDLES_NULL;
        if (NeedsNullPreserve(node, parent)) e->stackFlags &= uint8_t(~DFE_SF_HANDLES_NULL);
    }
    return PlaceChildren(node, parent);
}
