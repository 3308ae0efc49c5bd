// Same-table reference unification (the pass table's stage 4): each ring of
// references to one table under one name in a block's scope becomes one
// reference. Raises 653 (members not joined by a comma or cross join on
// preserved sides) and, with hint reconciliation, 167 (conflicting hints).
#pragma once

#include "engine/parser/parse_nodes.h"
#include "engine/semantic/annotation_context.h"

// UPDATE, DELETE and SELECT blocks and their subqueries; set operations
// through both arms; any other node gives 1. 0 when an error is pending.
int UnifySameTableRefs(AnnotationContext *context, pa_Node *node);
// Each block of a subquery list (linked through next_subquery).
int UnifySameTableRefsList(AnnotationContext *context, pa_Node *first);
