// Finding table references in a FROM tree by name.
#pragma once

#include "engine/parser/parse_nodes.h"

class UTCollationImplementationBase;

// The first table-name record of the FROM tree (joins, FROM items) that
// names the table of `target`: the same table name and, when the target
// names an owner, the same owner, under the identifier collation. Derived
// tables and calls in FROM never match. Null when none does.
pa_TableName *FindTableRefByName(const UTCollationImplementationBase *names, pa_Node *from,
                                 const pa_TableName *target);
