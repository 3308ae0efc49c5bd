// Column defaults, computed columns and the expressions of inserted rows
// (the builder operations are declared with dfe_ExprBuilder; this header
// holds what their callers hand in).
//
// A column's default flags are its flags A (engine/catalog/column_def.h):
// 0x08 and 0x10 the two autoincrement kinds, 0x20 DEFAULT TIMESTAMP, 0x40
// DEFAULT UTC TIMESTAMP, 0x80 the current user, and 0x01 (the column takes
// NULL) lets an explicit value, NULL included, stand in an autoincrement
// column. A computed column (flags B 0x02) is never given a value.
//
// Computed columns are built inside a defaults context: the table, the
// description of its computed columns, the stored-value expressions (the
// reads of the stored column values, by column number) and the row being
// built, whose slot holds the context itself while that column's
// expression is being built, so a column reached again through its own
// expression is a cycle (71).
#pragma once

#include <stdint.h>

struct pa_Node;
class TableDef;
class a_dfe_row;
class dfe_Base;
class dfe_ExprBuilder;

// One computed column: its column id and its expression's parse.
struct a_dfe_computed_entry {
    uint32_t columnId;
    const pa_Node *expression;
};
struct a_dfe_computed_columns {
    const a_dfe_computed_entry *entries;
    uint32_t count;
};

struct a_dfe_defaults_context {
    TableDef *table;
    const a_dfe_computed_columns *description;
    const a_dfe_row *stored;
    a_dfe_row *row;
};

enum : int {
    DFE_ERR_COMPUTED_CYCLE = 71,    // SQLCODE -1078
    DFE_ERR_VALUE_OUT_OF_RANGE = 632,  // SQLCODE -158
};

// The identifier rule's step while a defaults context is set: a column
// reference that is one of the stored-value expressions of a computed
// column becomes that column's computed expression (built on demand);
// anything else comes back as it is.
dfe_Base *dfe_defaults_replace_reference(dfe_ExprBuilder *builder, dfe_Base *reference);
