// Query builders: the records and nodes the grammar's query rules make --
// select blocks with their clauses, set operations, FROM items and joins,
// table names and table hints, derived and lateral tables, common table
// expressions, ORDER BY items, TOP/FIRST, the FOR clause and its FOR XML
// wrapper, window definitions and frames -- and the list routines every
// builder uses. Each builder makes its piece in the statement heap, runs
// the checks of its construct and raises through the context on an error.
//
// The one piece not in the statement heap is the table-hint record: it
// lives only while one FROM item is reduced, so it comes from the C
// allocator; the context holds it until pa_from_table consumes it, and
// pa_context_release frees one that a raised error left behind.
#pragma once

#include <stdint.h>

#include "engine/parser/parse_nodes.h"
#include "engine/parser/parser.h"
#include "engine/parser/query_records.h"

// Error-table rows raised by the query builders.
enum : int {
    PA_STATUS_GROUPING_LIMIT = 193,    // SQLCODE -944
    PA_STATUS_BAD_TOP_COUNT = 447,     // SQLCODE -674
    PA_STATUS_SUBQUERY_COLUMNS = 639,  // SQLCODE -151
    PA_STATUS_CORRELATION = 651,       // SQLCODE -139
    PA_STATUS_DUPLICATE_COLUMN = 677,  // SQLCODE -110
};

// Flag bits the query builders set.
enum : uint8_t {
    PA_SELECT_GROUPED = 0x01,         // group_flags: GROUP BY or HAVING
    PA_SELECT_AGGREGATE_ONLY = 0x02,  // group_flags: aggregates without GROUP BY
    PA_BLOCK_RECURSIVE = 0x08,        // block_flags2: WITH RECURSIVE
    PA_BLOCK_LATERAL = 0x10,          // block_flags2 of a FROM item: LATERAL
    PA_REF_VARIABLE = 0x80,           // ref_flags of a TOP/START name: a variable
};
enum : uint32_t { PA_CONTEXT_CHECK_PARSE = 0x04 };  // context flags: a CHECK constraint parse

// ---- lists --------------------------------------------------------------

pa_List *pa_list_push(pa_ParseContext *context, pa_List *list, void *item);
pa_List *pa_list_append(pa_ParseContext *context, pa_List *list, void *item);
pa_List *pa_list_append_line(pa_ParseContext *context, pa_List *list, void *item);
// The lists of left-recursive rules (X_list: X_list ',' X): the same
// results as pa_list_append and pa_list_append_line, in constant time. The
// list being grown sits at the value-stack depth of the reduction, and the
// context keeps its last record for that depth (pa_chain_extend).
pa_List *pa_list_extend(pa_ParseContext *context, pa_List *list, void *item);
pa_List *pa_list_extend_line(pa_ParseContext *context, pa_List *list, void *item);
// `more` (one record or a chain, each record linked through its first
// field) after the last record of `list`, which the reduction being made
// grows; answers the head. The end is looked up for the depth of the
// reduction, checked against the head and walked forward from there, so a
// list grown some other way is still appended to at its true end; outside
// a parse (no driver stacks) the whole list is walked.
void *pa_chain_extend(pa_ParseContext *context, void *list, void *more);
// The last record remembered for `list` at the depth of the reduction (null
// when none is), and remembering one, for lists whose end is found by
// rules of their own (second-dialect statement lists).
void *pa_list_end_of(pa_ParseContext *context, const void *list);
void pa_list_end_set(pa_ParseContext *context, const void *list, void *last);
pa_List *pa_list_reverse(pa_List *list);
// The list without the cell (its link cleared); unchanged when absent.
pa_List *pa_list_remove(pa_List *list, pa_List *cell);
int pa_list_longer_than(const pa_List *list, size_t limit);
// The pending-list stack: a list grows at its end in constant time while
// lists nested in it are built.
pa_List *pa_list_stack_push(pa_ParseContext *context, pa_List *list);
pa_List *pa_list_stack_add(pa_ParseContext *context, pa_List *list, void *item);
pa_List *pa_list_stack_pop(pa_ParseContext *context, pa_List *list);

// ---- select blocks and query expressions ------------------------------------

// The source line of the current token (the grammar's line markers).
int pa_current_line(pa_ParseContext *context);

// Select-list mode: entering and leaving a select list, and the two kinds
// of items (an assignment names its variable for the dialect mark).
void pa_select_list_enter(pa_ParseContext *context);
void pa_select_list_leave(pa_ParseContext *context);
void pa_select_item_ordinary(pa_ParseContext *context);
void pa_select_item_assignment(pa_ParseContext *context, const char *variable);

pa_Node *pa_select_block(pa_ParseContext *context, int quantifier, pa_RowLimit *row_limit, pa_List *select_list,
                         struct pa_IntoClause *into, pa_Node *from, pa_Node *where, pa_List *group_by,
                         pa_Node *having, pa_List *windows, int line);
pa_Node *pa_union(pa_ParseContext *context, int distinct, pa_Node *left, pa_Node *right);
pa_Node *pa_except(pa_ParseContext *context, int distinct, pa_Node *left, pa_Node *right);
pa_Node *pa_intersect(pa_ParseContext *context, int distinct, pa_Node *left, pa_Node *right);
int pa_check_set_operand(pa_ParseContext *context, pa_Node *set_operation);
// The leftmost select block of a query (through the inputs of set operations).
pa_Select *pa_leftmost_select(pa_Node *query);
pa_Node *pa_paren(pa_ParseContext *context, pa_Node *query);
pa_Node *pa_check_subquery(pa_ParseContext *context, pa_Node *query, int xml_flags);
// The EXISTS check of the select-list mode.
pa_Node *pa_check_exists_subquery(pa_ParseContext *context, pa_Node *query);
pa_Node *pa_finish_query_expr(pa_ParseContext *context, pa_Node *query, pa_OrderItem *order_by, pa_ForClause *for_clause);
pa_Node *pa_for_xml_wrap(pa_ParseContext *context, pa_Node *query, int xml_flags);
pa_Node *pa_with_clause(pa_ParseContext *context, pa_Node *query, pa_List *common_tables, int recursive);

pa_ForClause *pa_for_clause(pa_ParseContext *context, int cursor_flags, int xml_flags, pa_List *columns);
pa_RowLimit *pa_row_limit(pa_ParseContext *context, int kind, pa_Node *count, pa_Node *start);
pa_OrderItem *pa_order_item(pa_ParseContext *context, pa_Node *expr, int direction);
pa_Node *pa_star(pa_ParseContext *context);
pa_Node *pa_qualified_star(pa_ParseContext *context, pa_Node *qualifier);

// OPTION items: PLAN FROM (an expression, or FROM FILE a name), FORCE
// OPTIMIZATION; merged right to left, a second PLAN or FORCE refused.
pa_QueryOptions *pa_query_option_plan(pa_ParseContext *context, pa_Node *plan, int from_file);
pa_QueryOptions *pa_query_option_force(pa_ParseContext *context);
pa_QueryOptions *pa_merge_query_options(pa_ParseContext *context, pa_QueryOptions *collected, pa_QueryOptions *item);

// ---- FROM -----------------------------------------------------------------

pa_Node *pa_join(pa_ParseContext *context, int type, pa_Node *left, pa_Node *right, pa_Node *on);
pa_TableName *pa_table_name(pa_ParseContext *context, char *server, char *database, char *owner, char *table);
pa_Node *pa_from_item_node(pa_ParseContext *context, pa_Node *wrapped);
pa_Node *pa_from_table(pa_ParseContext *context, pa_TableName *table, char *correlation, pa_TableHints *hints);
pa_Node *pa_from_table_plain(pa_ParseContext *context, pa_TableName *table, char *correlation);
pa_Node *pa_from_derived(pa_ParseContext *context, pa_Node *query, char *correlation, pa_List *columns);
pa_Node *pa_from_lateral(pa_ParseContext *context, pa_Node *tree_or_query, char *correlation, pa_List *columns,
                         int is_from_tree);
pa_Node *pa_from_dummy(pa_ParseContext *context);
pa_Node *pa_from_with_columns(pa_ParseContext *context, pa_TableName *table, pa_FromCallArg *args,
                              pa_DerivedColumn *columns, char *correlation, pa_TableHints *hints);
// One argument of a procedure call (name = value, or the value alone;
// DEFAULT is an E_DEFAULT value), and the chain with one more at its end.
pa_FromCallArg *pa_call_argument(pa_ParseContext *context, char *name, pa_Node *value);
pa_FromCallArg *pa_call_argument_append(pa_FromCallArg *list, pa_FromCallArg *argument);
// The argument marked as written with OUTPUT.
pa_FromCallArg *pa_output_argument(pa_FromCallArg *argument);
pa_DerivedColumn *pa_derived_column(pa_ParseContext *context, char *name, pa_DataType *type, char *pattern,
                                    pa_DerivedColumn *rest);

// The hint record being built (a new one with nothing given when there is
// none yet), and the setters of the grammar's hint words.
pa_TableHints *pa_table_hints(pa_ParseContext *context, pa_TableHints *hints);
pa_TableHints *pa_hint_isolation(pa_ParseContext *context, int level);
pa_TableHints *pa_hint_lock_mode(pa_ParseContext *context, int mode);
pa_TableHints *pa_hint_flag(pa_ParseContext *context, int bit);
pa_TableHints *pa_hint_index(pa_ParseContext *context, int mode, const char *name);
pa_TableHints *pa_hint_parallel(pa_ParseContext *context, intptr_t degree);
// Frees a hint record (and the context's hold on it).
void pa_table_hints_free(pa_ParseContext *context, pa_TableHints *hints);
// Hint records made and not yet freed, over the process (for tests).
long pa_table_hints_live();
char *pa_dotted_name2(pa_ParseContext *context, const char *a, const char *b);
char *pa_dotted_name3(pa_ParseContext *context, const char *a, const char *b, const char *c);

// ---- windows ------------------------------------------------------------------

pa_Window *pa_window_spec(pa_ParseContext *context, char *name, pa_List *partition_by, pa_OrderItem *order_by,
                          pa_WindowFrame *frame, int ordered_aggregate, int within_group, int name_only);
pa_WindowFrame *pa_window_bound(pa_ParseContext *context, int kind);
pa_WindowFrame *pa_window_bound_expr(pa_ParseContext *context, int kind, pa_Node *offset);
pa_WindowFrame *pa_window_frame_between(pa_ParseContext *context, pa_WindowFrame *start, pa_WindowFrame *end);
pa_WindowFrame *pa_check_window_frame(pa_ParseContext *context, int unit, pa_WindowFrame *frame, int exclusion);
// A named window of the WINDOW clause: an E_ALIAS whose expression slot
// holds the window record.
pa_Node *pa_window_definition(pa_ParseContext *context, char *name, pa_Window *window);
