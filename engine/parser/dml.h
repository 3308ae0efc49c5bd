// Data-manipulation builders: the bodies of INSERT, UPDATE and DELETE, the
// SET items of UPDATE and the option items of INSERT (the records LOAD and
// UNLOAD share with it).
#pragma once

#include <stdint.h>

#include "engine/parser/parse_nodes.h"
#include "engine/parser/parser.h"
#include "engine/parser/query_records.h"

enum : int { PA_STATUS_UPDATE_JOIN_FROM = 656, PA_MSG_UPDATE_JOIN_FROM = 7954 };

// ON EXISTING of INSERT.
enum : int32_t {
    PA_ON_EXISTING_NONE = 0,
    PA_ON_EXISTING_ERROR = 1,
    PA_ON_EXISTING_SKIP = 2,
    PA_ON_EXISTING_UPDATE = 3,
    PA_ON_EXISTING_UPDATE_DEFAULTS = 4,
};

pa_LoadOption *pa_load_option_flag(pa_ParseContext *context, int kind, int on);
pa_LoadOption *pa_load_option_value(pa_ParseContext *context, int kind, int64_t value);
// The option list with one more item at its tail.
pa_LoadOption *pa_list_concat(pa_ParseContext *context, pa_LoadOption *list, pa_LoadOption *more);

// INSERT: a column list with WITH AUTO NAME is refused. The table may be
// absent (the grammar builds the source first).
pa_Node *pa_insert(pa_ParseContext *context, int on_existing, pa_TableName *table, pa_List *columns,
                   pa_List *values, pa_Node *query, pa_LoadOption *options);
// UPDATE: a join with a FROM clause is refused (-134); one target table
// with a FROM clause takes the correlation name of its FROM item (-139
// when it has one of its own and the FROM item has none). The SET chain
// arrives newest first.
pa_Node *pa_update(pa_ParseContext *context, pa_RowLimit *row_limit, pa_Node *tables, pa_Node *from,
                   pa_SetItem *set_items, void *publication, pa_List *verify_columns, pa_List *verify_values,
                   pa_Node *where, char *cursor, pa_OrderItem *order_by);
// DELETE, with the same correlation-name rule as UPDATE.
pa_Node *pa_delete(pa_ParseContext *context, pa_RowLimit *row_limit, pa_TableName *table, char *correlation,
                   pa_Node *from, pa_Node *where, char *cursor, intptr_t row_count, pa_OrderItem *order_by);
// A SET item: a member target becomes an E_MEMBER_ASSIGN with no target
// column; a plain name is the target; anything else is a syntax error.
// Linked in front of the previous items.
pa_SetItem *pa_assignment(pa_ParseContext *context, pa_Node *target, pa_Node *value, pa_SetItem *previous);
// SET a.m(arguments): a method call on a column, an item with no target
// column whose value is the call marked as an update method; the name must
// be qualified.
pa_SetItem *pa_method_assignment(pa_ParseContext *context, pa_Node *name, pa_List *args);
