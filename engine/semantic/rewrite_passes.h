// Rewrite passes that run after the merge of views: the quantified-subquery
// rewrite (ANY and ALL comparisons as EXISTS tests) and the search-condition
// simplification (cond_). Each works on the annotated, scope-linked tree in
// place and answers through the request's error state.
#pragma once

#include "engine/semantic/annotation_context.h"

// x op ANY (q) becomes EXISTS (q with x op y added), x op ALL (q) NOT EXISTS
// (q with x op' y added, op' the complement), where the NULL semantics allow
// it. Walks a statement or query node and every subquery below it (for a
// SET or an expression statement, which keep no subquery list, the query
// blocks right below the expression); nothing happens with the server's
// switch off or the statement's setting at 0.
void RewriteQuantifiedSubqueries(AnnotationContext *context, pa_Node *node);

// The simplifier's state for one statement pass (on the caller's stack).
struct CondNormalizer {
    AnnotationContext *context = nullptr;
    int clauseKind = 1;  // 1 WHERE / attached, 2 select list, 3 ON list
    // The connection asks for standard NULL comparisons (ansinull on):
    // x = NULL stays a comparison that is never TRUE.
    bool standardNulls = true;
};

// Simplifies every predicate list of the statement or query tree (WHERE
// lists, attached and ON predicates, HAVING lists, subqueries), and removes
// additions and subtractions of zero from select lists. Answers node.
pa_Node *cond_normalize_statement(CondNormalizer *state, pa_Node *node);
// One predicate list owned by `owner`: the new first cell, null when every
// conjunct vanished. A list known to be false is the single conjunct 1 = 0.
pa_List *cond_normalize_list(CondNormalizer *state, pa_List *list, pa_Node *owner);
// Truth folding alone: TRUE conjuncts dropped, a FALSE one turns the list
// into 1 = 0.
pa_List *cond_fold_list(CondNormalizer *state, pa_List *list, pa_Node *owner);
