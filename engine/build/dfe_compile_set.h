// The compile visitor set: everything the expression compiler's driver
// (engine/machine) walks an expression vector with when it compiles it into
// one byte-code machine. Three walks, each confined to the region of the
// trees that the machine itself computes:
//  1. prepare: every node of the region gets a compile extra (kind 0)
//     holding its sequence number, 1, 2, 3 ... in pre-order of first visit
//     across the whole compilation, and for IF and predicate nodes a
//     jump-label record;
//  2. generate: the code generator's three policies chained (predicate,
//     stack, generate) emit the program;
//  3. complete: every prepared node loses its compile extra when it is left.
//
// Region test: a predicate is always inside; any other node is outside when
// it is marked used in the machine's scope, inside when it is unbound there,
// and, bound there, inside only when it is one of the machine's own output
// expressions. A node outside looks like a leaf to the policies (Enter and
// Leave, nothing below), which is where the generator reads its location.
//
// The code generator's policies belong to the compiler: its driver makes
// them and hands them to dfe_compile_visitors_init. The set lives on the
// driver's stack for one compilation and owns nothing.
//
// Sequence numbers are 16-bit: a compilation that would number a 65536th
// node is refused with error 244 (the walk stops there), so no two nodes of
// one program share a number.
#pragma once

#include <stdint.h>

#include "engine/build/dfe_policy.h"
#include "engine/expr/dfe_extra.h"
#include "engine/machine/dfm_region.h"
#include "utils/containers/a_base_vector.h"

class dfe_BuildContext;
class dfe_LocationScope;
class dfm_ByteMachine;

enum : uint16_t { HEAP_TAG_DFE_COMP_EXTRA = 477, HEAP_TAG_DFE_LAZY_VECTOR = 10, HEAP_TAG_DFE_JUMP_LABELS = 1 };
enum : uint32_t { DFE_MAX_SEQUENCE = 65535 };

// One jump-target group of a label record: the code generator fills the
// targets (TRUE, FALSE, UNKNOWN, ALWAYS) and its action bits (flags) and
// mode (more); the flag byte starts at 96 (reject on FALSE and on UNKNOWN),
// bit 0 of the byte after it (three-valued) clear.
struct dfe_JumpGroup {
    uint32_t targets[4];
    uint8_t flags;
    uint8_t more;
    uint16_t spare;
};
// A predicate's or IF's jump labels, made by the prepare walk and filled by
// the code generator: lead is the target after the node's code, group 0 what
// the node's own truth value does, group 1 what an AND or OR hands its
// children (IF: its jump to the end).
struct dfe_JumpLabels {
    uint32_t lead;
    dfe_JumpGroup groups[2];
};

// The compile data of one node between the prepare and the complete walk.
class a_dfe_comp_extra : public a_dfe_extra {
public:
    a_dfe_comp_extra() : a_dfe_extra(DFE_EXTRA_COMPILE) {}
    // Frees the label record and destroys the attached vector.
    ~a_dfe_comp_extra() override;
    const char *ClassName() const override { return "a_dfe_comp_extra"; }

    // Present for predicates and IF only: their jump labels.
    dfe_JumpLabels *predTargets = nullptr;
    // The value-stack position of the node's result (the stack policy).
    uint16_t stackSlot = 0;
    // DFE_SF_* below; clear at creation.
    uint8_t stackFlags = 0;
    // A jump target of the emitter (COALESCE, ARGN and IF).
    uint32_t endLabel = 0;
    // The prepare walk's running number.
    uint16_t prepareSeq = 0;
    // An aggregate's position among its machine's outputs.
    uint32_t aggIndex = 0;
    // ARGN's jump targets, one per child; destroyed with the record.
    a_base_vector *caseLabels = nullptr;
};

// Stack flags of a compile extra.
enum : uint8_t {
    DFE_SF_PRESERVE_NULL = 0x01,  // the null indicator is saved below the node while it runs
    DFE_SF_ARGS_TO_FRAME = 0x02,  // arguments are moved one by one into the node's call frame
    DFE_SF_HANDLES_NULL = 0x04,   // the node looks at its children's NULL indications itself
};

// The compile extra of a node; none outside a compilation.
a_dfe_comp_extra *dfe_comp_extra(const dfe_Base *node);

// The entries computed on demand of one compiled vector: one entry of the
// machine's size per expression, those at lazy positions filled as their
// outputs are compiled (the entry's code position, whether the output is
// deterministic). Only its class differs from the base.
class a_dfe_lazy_vector : public a_struct_vector {
public:
    a_dfe_lazy_vector(uint32_t entrySize, uint32_t count) : a_struct_vector(entrySize, count) {}
    // In the heap of the owner, count entries of entrySize bytes, zeroed.
    static a_dfe_lazy_vector *Create(const void *owner, uint32_t entrySize, uint32_t count);
    static void Destroy(a_dfe_lazy_vector *vector);
};

// The region of a machine over its scope and its output expressions.
class dfe_MachineRegion : public dfm_Region {
public:
    dfe_MachineRegion(dfe_LocationScope *s, const a_ptr_vector *o) : scope(s), outputs(o) {}
    bool InRegion(dfe_Base *node) const override;

    dfe_LocationScope *scope;
    const a_ptr_vector *outputs;
};
// The region test of a machine with that scope and those outputs.
bool dfe_in_compile_region(dfe_LocationScope *scope, const a_ptr_vector *outputs, dfe_Base *node);

// The prepare walk's policy: a compile extra for every node entered inside
// the region. The region walker also enters the nodes outside (as leaves);
// those get none, so what the machine reads from its scope is never
// numbered.
class dfe_PreparePolicy : public dfe_VisitorPolicy {
public:
    int EnterBase(dfe_Base *node, dfe_Base *parent) override;
    int EnterIf(dfe_Base *node, dfe_Base *parent) override;
    int EnterPred(dfe_Base *node, dfe_Base *parent) override;
    int BetweenBase(dfe_Base *, dfe_Base *, int) override { return 0; }
    int LeaveBase(dfe_Base *, dfe_Base *) override { return 0; }

    // The next sequence number (set to 1 by the set).
    uint32_t counter = 1;
    const dfm_Region *region = nullptr;

private:
    int prepare(dfe_Base *node, bool withLabels);
};

// The complete walk's policy: the compile extra goes when a node is left.
class dfe_CompletePolicy : public dfe_VisitorPolicy {
public:
    int EnterBase(dfe_Base *, dfe_Base *) override { return 1; }
    int BetweenBase(dfe_Base *, dfe_Base *, int) override { return 0; }
    int LeaveBase(dfe_Base *node, dfe_Base *parent) override;
};

// The code generator's policies, made by the compiler's driver.
struct dfe_CodeGenPolicies {
    dfe_VisitorPolicy *pred;
    dfe_VisitorPolicy *stack;
    dfe_VisitorPolicy *generate;
};

class dfe_CompileVisitorSet {
public:
    dfe_CompileVisitorSet();

    dfe_BuildContext *context = nullptr;
    dfm_ByteMachine *machine = nullptr;
    const dfm_Region *region = nullptr;  // the machine's region
    void *target = nullptr;              // the compile target record
    dfe_PreparePolicy prepare;
    dfe_VisitorPolicy *pred = nullptr;
    dfe_VisitorPolicy *stack = nullptr;
    dfe_VisitorPolicy *generate = nullptr;
    dfe_CompletePolicy complete;
    dfe_ChainedVisitorPolicy predAndStack;
    dfe_ChainedVisitorPolicy codeGen;
    dfe_RegionVisitor prepareWalker;
    dfe_RegionVisitor generateWalker;
    dfe_RegionVisitor completeWalker;
};

// Fills the set in member order: the prepare counter at 1, the chains
// (pred, stack) and (that, generate), the three walkers over the region.
void dfe_compile_visitors_init(dfe_CompileVisitorSet *set, dfe_BuildContext *context, dfm_ByteMachine *machine,
                               const dfm_Region *region, void *target, const dfe_CodeGenPolicies &policies);
// Takes the set down: the walkers and chains point at nothing again.
void dfe_compile_visitors_fini(dfe_CompileVisitorSet *set);
// One walk of an expression: the walker's policy Start, then the full walk.
void dfe_compile_walk(dfe_RegionVisitor *walker, dfe_Base *expression);
