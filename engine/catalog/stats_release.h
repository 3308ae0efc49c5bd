// What the statistics layer keeps beside a column or a table definition
// (its statistics view) is let go when the definition goes: the layer
// installs the hooks, and the definitions' destructors call them first of
// all, while the definition is still whole.
#pragma once

class a_column_def;
class TableDef;

using a_column_release_hook = void (*)(a_column_def *column);
using a_table_release_hook = void (*)(TableDef *table);

// Installs both hooks (none: nothing is called); meant for start-up.
void cat_set_stats_release_hooks(a_column_release_hook column, a_table_release_hook table);
// Called by the destructors.
void cat_stats_column_released(a_column_def *column);
void cat_stats_table_released(TableDef *table);
