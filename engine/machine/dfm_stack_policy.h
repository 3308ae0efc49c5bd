// The stack policy of the code generator: before a node's code is
// generated it decides at which value-stack position the node's result lies
// (stackSlot of its compile extra), which stack flags the node carries
// (DFE_SF_PRESERVE_NULL, DFE_SF_ARGS_TO_FRAME, DFE_SF_HANDLES_NULL) and how
// deep the machine's value stack must be (maxDepth). Its Enter runs after
// the predicate policy's and before the generate policy's for the same node,
// so the flags it sets steer the generator.
//
// Positions are relative to the stack at the start of one root expression;
// an n-ary node finds its operands in consecutive slots from its own, and
// its result replaces them at its own slot. maxDepth starts at the
// machine's stackDepth and only grows (16-bit, unsigned), so several
// compiles into one machine keep the largest need. A node outside the
// machine's region carries no compile extra: its slot was placed by its
// parent, and only a root outside the region counts here (one slot).
#pragma once

#include <stdint.h>

#include "engine/build/dfe_policy.h"

class dfm_ByteMachine;

class dfe_StackPolicy : public dfe_VisitorPolicy {
public:
    explicit dfe_StackPolicy(dfm_ByteMachine *m);

    int EnterBase(dfe_Base *node, dfe_Base *parent) override { return PlaceChildren(node, parent); }
    int BetweenBase(dfe_Base *, dfe_Base *, int) override { return 0; }
    int LeaveBase(dfe_Base *node, dfe_Base *parent) override;

    int EnterCast(dfe_Base *node, dfe_Base *parent) override { return PlaceChildren(node, parent); }
    int EnterBuiltinFunction(dfe_Base *node, dfe_Base *parent) override;
    int EnterGreaterLesser(dfe_Base *node, dfe_Base *parent) override;
    int EnterUserFunction(dfe_Base *node, dfe_Base *parent) override { return PlaceCallChildren(node, parent); }
    int EnterXMLGen(dfe_Base *node, dfe_Base *parent) override { return PlaceCallChildren(node, parent); }
    int EnterForXML(dfe_Base *node, dfe_Base *parent) override { return PlaceCallChildren(node, parent); }
    int EnterSubselect(dfe_Base *node, dfe_Base *parent) override { return PlaceCallChildren(node, parent); }
    int EnterPredInList(dfe_Base *node, dfe_Base *parent) override { return PlaceCallChildren(node, parent); }
    int EnterPredBloomFilter(dfe_Base *node, dfe_Base *parent) override { return PlaceCallChildren(node, parent); }
    int EnterPredSubquery(dfe_Base *node, dfe_Base *parent) override { return PlaceCallChildren(node, parent); }
    int EnterCoalesce(dfe_Base *node, dfe_Base *parent) override { return SingleSlot(node, parent, true); }
    int EnterIf(dfe_Base *node, dfe_Base *parent) override { return SingleSlot(node, parent, true); }
    int EnterARGN(dfe_Base *node, dfe_Base *parent) override { return SingleSlot(node, parent, false); }
    int EnterPredComplex(dfe_Base *node, dfe_Base *parent) override;
    int EnterPredIsNull(dfe_Base *node, dfe_Base *parent) override;
    // A LIKE compile without an escape pushes a null one (dfm_pattern_gen.cpp).
    int EnterRegexpCompile(dfe_Base *node, dfe_Base *parent) override;

    // The default rule: children in consecutive slots from the node's own
    // (one above it after a saved null indicator; all in the slot above it
    // when they go to the call frame).
    int PlaceChildren(dfe_Base *node, dfe_Base *parent);
    // Calls that always take their arguments through the frame.
    int PlaceCallChildren(dfe_Base *node, dfe_Base *parent);
    bool NeedsNullPreserve(dfe_Base *node, dfe_Base *parent);
    void Cover(uint32_t depth);

    uint16_t maxDepth;
    dfm_ByteMachine *machine;

private:
    // COALESCE and IF (handlesNull) and ARGN: every child in the node's slot.
    int SingleSlot(dfe_Base *node, dfe_Base *parent, bool handlesNull);
};
