// The statement front end's copy of statements, nodes, lists and names
// into another heap.
#pragma once

#include <stdint.h>

#include "engine/semantic/annotation_context.h"

class Connection;
struct pa_ParseOptions;
struct pa_QueryOptions;

// What CopyStatementPart copies.
enum : int {
    SEM_COPY_STATEMENT = 0,  // a query statement (kind 19) or SELECT INTO a table (kind 111)
    SEM_COPY_NODE = 1,
    SEM_COPY_NODE_LIST = 2,
    SEM_COPY_NAME_LIST = 3,
    SEM_COPY_NAME = 4,
};

// Copies source (of the kind `what`) into heap and stores the copy in *out:
// 1 when a copy was made and no error is pending, else 0. A statement copy
// takes its kind and query options along (the settings in reverse order);
// forRewrite copies a query's body in relink mode with alias references
// staying references. Substitutions replace unqualified column names.
int CopyStatementPart(const void *heap, Connection *connection, const pa_ParseOptions *options, const void *source,
                      void **out, int what, bool forRewrite, bool keepBindings, SemSubstitution *substitutions,
                      int32_t ownerSource);

// A new query-option record: the PLAN node copied, the text duplicated,
// flag bits 0 and 1, and the option settings re-made in reverse order.
pa_QueryOptions *CopyQueryOptions(AnnotationContext *context, const pa_QueryOptions *options);
