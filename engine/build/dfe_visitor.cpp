// The tree walks (see dfe_visitor.h) and the start of the full visitor.
#include "engine/build/dfe_visitor.h"

#include "engine/build/dfe_policy.h"
#include "engine/expr/dfe_base.h"

// A refused walk stops where it is: once the guard has refused (below this
// node, or in a callback's own walk), no frame makes another callback, so
// no visitor sees a part of the tree after it missed another.

void dfe_walk_full(dfe_VisitorNR *visitor, dfe_Base *node, dfe_Base *parent) {
    // The count on entry is the yardstick: a later difference means some walk was refused in
    // between, which the void return cannot tell.
    const uint32_t refusals = dfe_stack_refusals();
    // A zero answer skips Leave as well as the children, so a visitor must not count on Leave to
    // undo what such an Enter did.
    if (!node->AcceptEnter(visitor, parent)) return;
    const uint32_t n = node->ChildCount();
    for (uint32_t i = 0; i < n; i++) {
        dfe_Base *child = node->Child(i);
        // Comes before the null test, so an empty slot still gets its Between: for children x,
        // null, y it is called with 1 and 2.
        if (i > 0) node->AcceptBetween(visitor, node, int(i));
        if (dfe_stack_refusals() != refusals) return;
        if (child == nullptr) continue;
        if (!dfe_stack_ok()) return;
        dfe_walk_full(visitor, child, node);
        if (dfe_stack_refusals() != refusals) return;
    }
    node->AcceptLeave(visitor, parent);
}

void dfe_visit_preorder(dfe_Visitor *visitor, dfe_Base *node) {
    const uint32_t refusals = dfe_stack_refusals();
    while (node != nullptr && node->Accept(visitor)) {
        const uint32_t n = node->ChildCount();
        // Leaving on zero children also keeps n - 1 below from wrapping.
        if (n == 0 || dfe_stack_refusals() != refusals) return;
        for (uint32_t i = 0; i + 1 < n; i++) {
            dfe_Base *child = node->Child(i);
            if (child == nullptr) continue;
            if (!dfe_stack_ok()) return;
            dfe_visit_preorder(visitor, child);
            if (dfe_stack_refusals() != refusals) return;
        }
        // A chain linked through last children is walked in one stack frame, however long it is. A
        // null last child ends the loop.
        node = node->Child(n - 1);
    }
}

int dfe_visit_children(dfe_Visitor *visitor, dfe_Base *node) {
    int last = 0;
    const uint32_t n = node->ChildCount();
    for (uint32_t i = 0; i < n; i++) {
        // A null child is skipped and leaves the previous answer standing.
        if (dfe_Base *child = node->Child(i)) last = child->Accept(visitor);
    }
    return last;
}

bool dfe_find_node_with(dfe_Base *node, dfe_node_test_with test, void *user, bool stop_at_aggregates) {
    const uint32_t refusals = dfe_stack_refusals();
    while (node != nullptr) {
        if (test(node, user)) return true;
        if (dfe_stack_refusals() != refusals) return false;
        if (stop_at_aggregates && node->IsAggregate()) return false;
        const uint32_t n = node->ChildCount();
        if (n == 0) return false;
        // Child 0 is left for the loop's next round, so three children are searched in the order
        // 2, 1, 0.
        for (uint32_t j = n - 1; j >= 1; j--) {
            dfe_Base *child = node->Child(j);
            if (child == nullptr) continue;
            if (!dfe_stack_ok()) return false;
            if (dfe_find_node_with(child, test, user, stop_at_aggregates)) return true;
            if (dfe_stack_refusals() != refusals) return false;
        }
        node = node->Child(0);
    }
    return false;
}

namespace {

// user points at dfe_find_node's own test parameter, which stays alive for the whole search.
bool plain_test(dfe_Base *node, void *user) { return (*static_cast<dfe_node_test *>(user))(node); }

}  // namespace

bool dfe_find_node(dfe_Base *node, dfe_node_test test, bool stop_at_aggregates) {
    return dfe_find_node_with(node, plain_test, &test, stop_at_aggregates);
}

void dfe_FullVisitor::Walk(dfe_Base *root) {
    // The policy is started before the root's Enter can run.
    policy->Start();
    dfe_walk_full(this, root, nullptr);
}

void dfe_ChainedVisitorPolicy::Start() {
    first->Start();
    second->Start();
}
