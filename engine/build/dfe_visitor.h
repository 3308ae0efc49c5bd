// The visitor families over expression trees and the walks that drive them.
// Every pass over a tree is a visitor that dispatches on the node's kind:
//  - dfe_Visitor / dfe_VisitorBase: one visit per kind; a visit answers
//    whether the pre-order walk descends into the node's children. A kind
//    a visitor does not override falls back along its parent kinds to
//    dfe_Base, which answers 0.
//  - dfe_VisitorNR: Enter, Between and Leave per kind, driven by the full
//    walk (Enter before the children, Between before every child but the
//    first, Leave after them); those of dfe_Base are pure.
//  - dfe_VisitorPolicy and its adapters (dfe_policy.h).
// The per-kind operations and their defaults are generated from the kind
// table (engine/expr/dfe_kinds.txt); forwarding follows the class
// hierarchy, never the kind numbers. A node's Accept, AcceptEnter,
// AcceptBetween and AcceptLeave call the operation of its own kind.
//
// Visitors live for one walk, usually on the stack of the pass, and own
// nothing; a walk changes the tree only through its callbacks. No walk
// allocates. Every recursion of a walk first asks the stack guard
// (dfe_stack_ok, engine/expr/dfe_base.h): a refused walk stops where it is,
// error 244 raised.
#pragma once

#include "engine/build/dfe_visitors_gen.h"
#include "engine/expr/dfe_kinds_gen.h"

// The full walk: Enter(node, parent); when it answers nonzero, each child
// (Between before every child but the first), then Leave(node, parent).
void dfe_walk_full(dfe_VisitorNR *visitor, dfe_Base *node, dfe_Base *parent);
// The pre-order walk: the node's visit, and when it answers nonzero its
// children first to last (the last one by iteration, not recursion).
void dfe_visit_preorder(dfe_Visitor *visitor, dfe_Base *node);
// The visit of each child, first to last, without descending; the last
// answer (0 for a leaf).
int dfe_visit_children(dfe_Visitor *visitor, dfe_Base *node);
// Whether some node passes the test, in pre-order with children taken from
// last to first; with the aggregate stop an aggregate that fails the test
// hides its subtree. A search refused by the stack guard answers false.
typedef bool (*dfe_node_test)(dfe_Base *node);
typedef bool (*dfe_node_test_with)(dfe_Base *node, void *user);
bool dfe_find_node(dfe_Base *node, dfe_node_test test, bool stop_at_aggregates);
bool dfe_find_node_with(dfe_Base *node, dfe_node_test_with test, void *user, bool stop_at_aggregates);
