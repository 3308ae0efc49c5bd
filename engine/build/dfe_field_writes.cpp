// The row of column writes of a table (see dfe_builder.h).
#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/expr/dfe_row.h"
#include "engine/expr/dfe_var_nodes.h"

// Pairs the table's columns, in list order, with the location nodes of the same index; three
// columns and five locations give three writes.
a_dfe_row *dfe_ExprBuilder::BuildFieldWrites(const a_dfe_row *locations, TableDef *table) {
    uint32_t n = 0;
    for (a_column_def *c = table->columns; c != nullptr; c = c->next) n++;
    // Checked before the row is created, since the loop below takes one location for every column.
    if (locations == nullptr || locations->get_count() < n) return nullptr;
    a_dfe_row *row = a_dfe_row::create(heap, n);
    uint32_t i = 0;
    for (a_column_def *c = table->columns; c != nullptr; c = c->next, i++) {
        dfe_FieldWrite *w = dfe_FieldWrite::Create(heap, locations->node(i), c);
        dfe_heap_adopt(heap, w);
        row->set_node(i, w);
    }
    return row;
}
