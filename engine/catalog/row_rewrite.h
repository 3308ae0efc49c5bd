// Rewriting a table's stored rows after a column alteration produced a new
// definition of it: whether the rows must be rewritten, and the rewrite of
// every row in place (same row id) in the new row layout.
//
// During the alteration each column of the new definition carries in its
// column number the position of the old column it takes its values from
// (0xFFFF: none, the column starts NULL).
//
// What it guarantees: after a successful rewrite every stored row reads
// back through the new definition with the values of its source columns;
// a column made narrower either keeps every stored value (all fit) or the
// rewrite is refused with the string truncation error before any row is
// changed; a NOT NULL column without a value refuses with 606. Rows are
// never cut short silently.
#pragma once

#include <stdint.h>

class TableDef;
class dfv_Row;
class dfv_RowValues;

enum : int {
    REWRITE_ST_OK = 715,
    REWRITE_ST_INTERRUPTED = 535,
    REWRITE_ST_NOT_NULL = 606,   // SQLCODE -195
    REWRITE_ST_TRUNCATED = 483,  // SQLSTATE 22001: a stored value does not fit
};
constexpr uint32_t REWRITE_NO_SOURCE = 0xFFFF;

// Whether the rows of the table must be rewritten for the new definition.
bool cat_rewrite_needed(TableDef *old_def, TableDef *new_def);
// Rewrites every row (when needed): 715, 535 when cancelled, else the
// error raised (its entry pending on the request). The new definition's
// columns are numbered 0, 1, ... afterwards.
int cat_rewrite_rows(TableDef *old_def, TableDef *new_def);
// Lets every string of the row give up the pages it points into.
void cat_rewrite_unpin_row_strings(dfv_Row *row);

// A table change's pending catalog steps for the table, a singly linked
// list of nodes: whether the node owns its object, the object (a row of
// values), the next node, the step's kind (the maker's choice) and a 16-bit
// value.
struct a_ddl_step_node {
    uint32_t owns_object;
    dfv_RowValues *object;
    a_ddl_step_node *next;
    uint32_t kind;
    uint16_t value;
};
enum : uint16_t { DDL_STEP_NODE_HEAP_TAG = 582 };
// Clears the flag, the object, the next node and the value; the kind is
// left to the maker.
void ddl_step_node_init(a_ddl_step_node *node);
// A node made on heap_owner's heap at the end of *list, with the kind,
// owning a new row of values typed from the table's column list (each
// column NULL of its column's domain).
a_ddl_step_node *ddl_step_node_add(a_ddl_step_node **list, const void *heap_owner, TableDef *table, uint32_t kind);
// Frees every node of the list and each object a node owns; *list is none
// afterwards.
void ddl_step_list_free(a_ddl_step_node **list);
