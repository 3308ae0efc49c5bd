// The records that query nodes point to besides other nodes: row limits,
// ORDER BY items, window specifications and frames, the WINDOW list,
// INTO clauses, FOR clauses and query options. The query builders fill
// them; the unparser prints them and the tree copy copies them. All live
// in the parse's heap with the tags below.
#pragma once

#include <stdint.h>

#include "engine/parser/parse_nodes.h"

struct pa_ObjectName;

enum : uint16_t {
    PA_TAG_WINDOW_FRAME = 54,
    PA_TAG_WINDOW = 55,
    PA_TAG_QUERY_OPTIONS = 57,
    PA_TAG_ORDER_ITEM = 79,
    PA_TAG_FOR_CLAUSE = 112,
    PA_TAG_INTO_CLAUSE = 113,
    PA_TAG_INTO_TARGET = 114,
    PA_TAG_WINDOW_ITEM = 115,
    PA_TAG_OPTION_SETTING = 116,
    PA_TAG_SET_ITEM = 117,
    PA_TAG_INSERT_OPTION = 118,
    PA_TAG_ROW_LIMIT = 217,
};

// TOP / FIRST: kind 0 none, 1 FIRST, 2 TOP.
enum : int32_t { PA_LIMIT_NONE = 0, PA_LIMIT_FIRST = 1, PA_LIMIT_TOP = 2 };
struct pa_RowLimit {
    int32_t kind;
    pa_Node *count;
    pa_Node *start;
};

// An item of an ORDER BY list (the list's cells hold the items).
enum : int32_t { PA_ORDER_ASC = 1, PA_ORDER_DESC = 2 };
struct pa_OrderItem {
    pa_OrderItem *next;  // 0: lists chain the items through their cells
    pa_Node *expr;
    int32_t reserved;
    int32_t direction;  // 0 not written, 1 ASC, 2 DESC
};

// Frame bounds: 0 UNBOUNDED PRECEDING, 1 UNBOUNDED FOLLOWING, 2 CURRENT
// ROW, 3 offset PRECEDING, 4 offset FOLLOWING, 5 FIRST, 6 LAST.
enum : int32_t {
    PA_BOUND_UNBOUNDED_PRECEDING = 0,
    PA_BOUND_UNBOUNDED_FOLLOWING = 1,
    PA_BOUND_CURRENT_ROW = 2,
    PA_BOUND_PRECEDING = 3,
    PA_BOUND_FOLLOWING = 4,
    PA_BOUND_FIRST = 5,
    PA_BOUND_LAST = 6,
};
struct pa_WindowFrame {
    int32_t unit;  // 0 ROWS, 1 RANGE
    int32_t start_kind;
    pa_Node *start_offset;
    int32_t end_kind;
    pa_Node *end_offset;
    int32_t exclude;       // 0 none, 1 CURRENT ROW, 2 GROUP, 3 TIES, 4 NO OTHERS
    int32_t single_bound;  // 1 until a BETWEEN pair is filled in
};

enum : uint8_t {
    PA_WINDOW_ORDERED_ARGUMENT = 0x01,  // ORDER BY inside an ordered aggregate's parentheses
    PA_WINDOW_WITHIN_GROUP = 0x02,
    PA_WINDOW_NAME_ONLY = 0x04,  // OVER only names a window
    PA_WINDOW_NAMED_PARTITION = 0x08,
    PA_WINDOW_NAMED_ORDER = 0x10,
    PA_WINDOW_NAMED_FRAME = 0x20,
    PA_WINDOW_RANKING = 0x40,
};
struct pa_Window {
    char *name;              // the window it builds on or names, or null
    pa_List *partition_by;   // expressions
    pa_List *order_by;       // pa_OrderItem
    pa_WindowFrame *frame;   // or null
    uint8_t window_flags;
};

// An entry of a SELECT block's WINDOW list.
struct pa_WindowItem {
    pa_Window *spec;
    char *name;
};

// A target of an INTO clause: the variable and one word.
struct pa_IntoTarget {
    pa_Node *expr;
    int32_t word;
};

enum : uint8_t { PA_INTO_TABLE = 0x01, PA_INTO_TEMPORARY = 0x02 };
struct pa_IntoClause {
    pa_List *targets;     // pa_IntoTarget
    pa_ObjectName *table; // INTO a table, or null
    uint8_t into_flags;
};

// FOR READ ONLY / FOR UPDATE / FOR XML.
enum : uint16_t {
    PA_CURSOR_READ_ONLY = 0x0002,
    PA_CURSOR_BY_LOCK = 0x0200,
    PA_CURSOR_UPDATE = 0x1000,
    PA_CURSOR_BY_TIMESTAMP = 0x2000,
};
enum : uint16_t {
    PA_XML_RAW = 1,
    PA_XML_AUTO = 2,
    PA_XML_EXPLICIT = 4,
    PA_XML_ELEMENTS = 32,
    PA_XML_ROOT = 128,
};
struct pa_ForClause {
    uint16_t cursor_flags;
    uint16_t xml_flags;
    pa_List *columns;  // FOR UPDATE OF: names
};

// The argument records and result-column definitions of a procedure
// call in FROM (pa_TableName::call_args, column_defs).
struct pa_FromCallArg {
    pa_FromCallArg *next;
    char *name;  // parameter name, or null
    pa_Node *expr;
};
struct pa_FromColumnDef {
    char *name;
    pa_DataType *data_type;
    pa_Node *default_value;  // the optional string (an XPath pattern for OPENXML), or null
    pa_FromColumnDef *next;
};

// A SET item of UPDATE (the items of pa_Update::set_items).
struct pa_SetItem {
    pa_SetItem *next;  // 0: the list's cells chain the items
    pa_Node *column;
    pa_Node *value;
};

// An insert-option record of INSERT (chained from pa_Insert::options).
struct pa_InsertOption {
    pa_InsertOption *next;
    char *name;
    intptr_t value;
};

// A common table expression is a view-definition record of kind 1; this
// flag of its flag byte marks it RECURSIVE.
enum : uint8_t { PA_VIEW_RECURSIVE = 0x04 };

// One option setting of an OPTION clause.
struct pa_OptionSetting {
    char *name;
    pa_Node *value;  // or null
    uint8_t setting_flags;  // bits 0-2
};

enum : uint8_t { PA_QOPT_PLAN_FROM_FILE = 0x01, PA_QOPT_FORCE_OPTIMIZATION = 0x02 };
struct pa_QueryOptions {
    pa_Node *plan;          // PLAN text or FROM FILE name, or null
    char *matview;          // MATERIALIZED VIEW OPTIMIZATION setting, or null
    pa_List *settings;      // pa_OptionSetting
    uint8_t option_flags;
};
