// The compile visitor set, the region test and the prepare and complete
// policies (see dfe_compile_set.h).
#include "engine/build/dfe_compile_set.h"

#include <initializer_list>
#include <new>
#include <string.h>

#include "engine/build/dfe_scope.h"
#include "engine/expr/dfe_base.h"
#include "engine/request/request_error.h"
#include "engine/store/heap.h"

// Supports a compilation that walks each expression three times: the first walk hangs a numbered
// record on the nodes inside the region, the second reads and fills those records through
// dfe_comp_extra, and the third takes them off. The walks must run in that order, after
// dfe_compile_visitors_init has wired the walkers to their policies. The running number lives in
// the prepare policy, so it carries on from one expression to the next.
a_dfe_comp_extra::~a_dfe_comp_extra() {
    if (predTargets != nullptr) heap_free(predTargets);
    if (caseLabels != nullptr) delete caseLabels;
}

a_dfe_comp_extra *dfe_comp_extra(const dfe_Base *node) {
    return static_cast<a_dfe_comp_extra *>(node->FindExtra(DFE_EXTRA_COMPILE));
}

a_dfe_lazy_vector *a_dfe_lazy_vector::Create(const void *owner, uint32_t entrySize, uint32_t count) {
    void *mem = heap_new(owner, HEAP_TAG_DFE_LAZY_VECTOR, sizeof(a_dfe_lazy_vector));
    auto *v = ::new (mem) a_dfe_lazy_vector(entrySize, count);
    v->zero_fill();
    return v;
}

void a_dfe_lazy_vector::Destroy(a_dfe_lazy_vector *vector) { delete vector; }

// The order of the tests matters. A predicate is accepted before its location is looked up, so
// being marked used does not exclude it. Used is asked before the outputs are searched, so an
// output already marked used is outside. A bound node with no output list is outside too.
bool dfe_in_compile_region(dfe_LocationScope *scope, const a_ptr_vector *outputs, dfe_Base *node) {
    if (node->IsPredicate()) return true;
    const dfe_ValueLocation &l = scope->Location(node);
    if (l.Used()) return false;
    if (!l.Bound()) return true;
    return outputs != nullptr && outputs->vec_find(node, 0, 0) != a_ptr_vector::NOT_FOUND;
}

bool dfe_MachineRegion::InRegion(dfe_Base *node) const { return dfe_in_compile_region(scope, outputs, node); }

int dfe_PreparePolicy::prepare(dfe_Base *node, bool withLabels) {
    // A node reached twice, through a shared subtree for example, keeps its first number;
    // returning 1 lets the walk go on.
    if (node->FindExtra(DFE_EXTRA_COMPILE) != nullptr) return 1;
    if (region != nullptr && !region->InRegion(node)) return 1;
    // The counter is 32 bits wide so that it can pass the limit: 65535 is still handed out and
    // leaves 65536, and the next new node is refused here instead of being cast to 0 below.
    if (counter > DFE_MAX_SEQUENCE) {
        // One more would repeat a number an earlier node of this program
        // carries: the compilation is too large.
        if (!err_pending()) err_raise(DFE_ERR_STACK_EXHAUSTED);
        return 0;
    }
    auto *extra = new (node, HEAP_TAG_DFE_COMP_EXTRA) a_dfe_comp_extra();
    extra->prepareSeq = uint16_t(counter++);
    if (withLabels) {
        auto *labels = static_cast<dfe_JumpLabels *>(heap_alloc(node, HEAP_TAG_DFE_JUMP_LABELS, sizeof(dfe_JumpLabels)));
        memset(labels, 0, sizeof *labels);
        for (dfe_JumpGroup &g : labels->groups) {
            g.flags = 96;
            g.more &= uint8_t(~1u);
        }
        // The extra owns the labels from here on; its destructor gives them back with heap_free,
        // matching heap_alloc above.
        extra->predTargets = labels;
    }
    node->AddExtra(extra);
    return 1;
}

int dfe_PreparePolicy::EnterBase(dfe_Base *node, dfe_Base *) { return prepare(node, false); }
int dfe_PreparePolicy::EnterIf(dfe_Base *node, dfe_Base *) { return prepare(node, true); }
int dfe_PreparePolicy::EnterPred(dfe_Base *node, dfe_Base *) { return prepare(node, true); }

int dfe_CompletePolicy::LeaveBase(dfe_Base *node, dfe_Base *) {
    node->RemoveExtra(DFE_EXTRA_COMPILE);
    return 0;
}

dfe_CompileVisitorSet::dfe_CompileVisitorSet()
    : predAndStack(nullptr, nullptr),
      codeGen(nullptr, nullptr),
      prepareWalker(nullptr, nullptr),
      generateWalker(nullptr, nullptr),
      completeWalker(nullptr, nullptr) {}

// The walkers and chains keep pointers to members of this same set, so a set must not be copied or
// moved once it is filled.
void dfe_compile_visitors_init(dfe_CompileVisitorSet *set, dfe_BuildContext *context, dfm_ByteMachine *machine,
                               const dfm_Region *region, void *target, const dfe_CodeGenPolicies &policies) {
    set->context = context;
    set->machine = machine;
    set->region = region;
    set->target = target;
    set->prepare.counter = 1;
    set->prepare.region = region;
    set->pred = policies.pred;
    set->stack = policies.stack;
    set->generate = policies.generate;
    set->predAndStack.first = set->pred;
    set->predAndStack.second = set->stack;
    set->codeGen.first = &set->predAndStack;
    set->codeGen.second = set->generate;
    set->prepareWalker.policy = &set->prepare;
    set->prepareWalker.region = region;
    set->generateWalker.policy = &set->codeGen;
    set->generateWalker.region = region;
    set->completeWalker.policy = &set->complete;
    set->completeWalker.region = region;
}

// After this no walk may run until the set is filled again, since dfe_compile_walk calls through
// the policy pointer.
void dfe_compile_visitors_fini(dfe_CompileVisitorSet *set) {
    for (dfe_RegionVisitor *w : {&set->prepareWalker, &set->generateWalker, &set->completeWalker}) {
        w->policy = nullptr;
        w->region = nullptr;
    }
    for (dfe_ChainedVisitorPolicy *c : {&set->predAndStack, &set->codeGen}) c->first = c->second = nullptr;
    set->pred = set->stack = set->generate = nullptr;
    set->prepare.region = nullptr;
}

void dfe_compile_walk(dfe_RegionVisitor *walker, dfe_Base *expression) {
    if (expression == nullptr) return;
    walker->policy->Start();
    dfe_walk_full(walker, expression, nullptr);
}
