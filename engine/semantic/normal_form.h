// Normal-form factoring of one predicate list (the simplifier's step after
// truth folding): where an AND tree mixes AND and OR and some predicate,
// column or table repeats, the tree or an OR sub-tree of it is converted
// between conjunctive and disjunctive form with subsumption, so common
// factors come out, redundant clauses go, equalities on one column inside a
// disjunction become one IN list, and implied simple conjuncts are added
// when a full conversion would be too large. Every conversion is bounded by
// work budgets; past them the condition stays as it was.
#pragma once

#include <vector>

#include "engine/parser/parse_nodes.h"
#include "engine/semantic/rewrite_passes.h"

// Candidate flags: 0x01 not eligible, 0x02 scanned, 0x04 holds an IN list,
// 0x08 an AND under an OR, 0x40 AND-rooted, 0x80 OR-rooted.
struct NfCandidate {
    pa_Node **slot;  // where the candidate sub-tree hangs
    int flags;
};

// The sub-trees worth converting, in order; empty when there is nothing to do.
std::vector<NfCandidate> nf_find_candidates(CondNormalizer *state, pa_Node **tree);
// Converts the candidate at *slot (mode 64: an AND of OR clauses; 128: an
// OR of AND clauses). 1 when *slot was replaced; *partial set when the
// result is the given condition with implied clauses added.
int nf_convert(CondNormalizer *state, pa_Node **slot, int mode, bool mergeIn, bool *partial);
// The whole step over one list's AND tree: the tree that takes its place
// (always conjunctive at the top). *duplicates is set when the split
// conjuncts may repeat one another.
pa_Node *nf_normalize(CondNormalizer *state, pa_Node *tree, bool *duplicates);
// Whether the tree calls a user function or a built-in that may answer
// differently on each call (such a conjunct is never taken as a duplicate).
bool nf_holds_volatile_call(pa_Node *tree);
