// Query statements: a complete query becomes a statement here -- a query
// returning a result set or assigning to variables (kind 19), a SET of one
// variable from an assignment select without FROM (kind 33), or an INSERT
// into a table when the select has INTO a table (kind 111) -- with the
// INTO clause records.
#pragma once

#include <stdint.h>

#include "engine/parser/parse_nodes.h"
#include "engine/parser/parser.h"
#include "engine/parser/query_records.h"
#include "engine/parser/statements.h"

pa_IntoClause *pa_into_clause(pa_ParseContext *context, pa_List *variables, pa_ObjectName *table, int into_table);
pa_IntoVariable *pa_variable_ref(pa_ParseContext *context, char *name);
// The statement of a query: a new node inside a body, the context's
// current node at the statement level; the option clause attached.
pa_Statement *pa_query_statement(pa_ParseContext *context, pa_Node *query, int in_body, void *options);
// SET variable = expression (kind 33): the E_SET_VAR, not made from a select.
pa_Node *pa_set_variable(pa_ParseContext *context, pa_Node *target, pa_Node *value);
