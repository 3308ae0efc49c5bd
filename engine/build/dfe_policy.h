// Visitor policies: the Enter, Between and Leave callbacks of dfe_VisitorNR
// as a pluggable strategy with a Start hook. A policy is never walked
// directly: dfe_FullVisitor adapts one to the full walk (Walk: Start, then
// dfe_walk_full of the root), dfe_ChainedVisitorPolicy runs two as one
// (Enter reaches the second only when the first accepted and accepts when
// both did; Between and Leave go to both, first to second), and
// dfe_RegionVisitor confines a walk to the nodes a byte-code machine
// computes: a node outside its region gets Enter and, when accepted, Leave
// at once, never Between, and its subtree is not seen. The adapters hold
// plain pointers to policies and regions that the caller keeps alive for
// the walk.
#pragma once

#include "engine/build/dfe_policies_gen.h"
#include "engine/build/dfe_visitor.h"
