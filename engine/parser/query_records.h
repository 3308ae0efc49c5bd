// The records that query nodes point to besides other nodes: row limits,
// ORDER BY items, window definitions and frames, table hints, FOR
// clauses, query options and their settings, the column definitions of a
// procedure call in FROM, INTO clauses and their variables, UPDATE's SET
// items and the option items of INSERT, LOAD and UNLOAD. The builders of
// queries.h, dml.h and query_statements.h fill them; the unparser prints
// them and the tree copy copies them. All but the table-hint record live
// in the parse's heap with the tags below.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/parser/parse_nodes.h"

struct pa_ObjectName;

// Heap tags of the query records.
enum : uint16_t {
    PA_TAG_PENDING_LIST = 46,
    PA_TAG_WINDOW_FRAME = 54,
    PA_TAG_WINDOW = 55,
    PA_TAG_QUERY_OPTION = 57,
    PA_TAG_SET_ITEM = 77,
    PA_TAG_ORDER_ITEM = 79,
    PA_TAG_OPTION_NAME = 95,
    PA_TAG_FOR_CLAUSE = 112,
    PA_TAG_OPTION_SETTING = 116,
    PA_TAG_DERIVED_COLUMN = 120,
    PA_TAG_CALL_ARGUMENT = 121,
    PA_TAG_LOAD_OPTION = 131,
    PA_TAG_INTO_VARIABLE = 210,
    PA_TAG_INTO_CLAUSE = 211,
    PA_TAG_ROW_LIMIT = 217,
};

// Row limit (TOP / FIRST): kind 0 none, 1 FIRST, 2 TOP. Every select block
// has one; kind 0 holds the constants 0 and 1.
enum : int32_t { PA_LIMIT_NONE = 0, PA_LIMIT_FIRST = 1, PA_LIMIT_TOP = 2 };
struct pa_RowLimit {
    int32_t kind;
    pa_Node *count;
    pa_Node *start;
};

// An ORDER BY item. Items chain through their first field, and the first
// two fields lie as a list cell's do, so a chain of items reads as a list of
// the item expressions (the blocks' `order_by` fields hold such chains).
enum : int32_t { PA_ORDER_ASC = 1, PA_ORDER_DESC = 2 };
struct pa_OrderItem {
    pa_OrderItem *next;
    pa_Node *expr;
    uint16_t reserved;
    int32_t direction;  // 1 ASC (the default), 2 DESC
};
static_assert(offsetof(pa_OrderItem, next) == offsetof(pa_List, next) &&
                  offsetof(pa_OrderItem, expr) == offsetof(pa_List, item),
              "an ORDER BY chain reads as a list");

// The ORDER BY chain a block's `order_by` field holds.
inline pa_OrderItem *pa_order_items(pa_List *order_by) { return reinterpret_cast<pa_OrderItem *>(order_by); }
inline const pa_OrderItem *pa_order_items(const pa_List *order_by) {
    return reinterpret_cast<const pa_OrderItem *>(order_by);
}

// FOR clause: cursor flags and FOR XML flags. The FOR UPDATE forms are
// combined values; the printer reads their BY LOCK and BY TIMESTAMP bits.
enum : uint16_t {
    PA_CURSOR_READ_ONLY = 0x0002,
    PA_CURSOR_FOR_UPDATE = 0x1000,
    PA_CURSOR_LOCK_BIT = 0x0200,
    PA_CURSOR_TIMESTAMP_BIT = 0x2000,
    PA_CURSOR_BY_LOCK = 0x1200,
    PA_CURSOR_BY_TIMESTAMP = 0x3000,
    PA_CURSOR_BY_VALUES = 0x3200,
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
    pa_List *columns;  // FOR UPDATE OF
};

// Window frame. Bound kinds: 0 UNBOUNDED PRECEDING, 1 UNBOUNDED FOLLOWING,
// 2 CURRENT ROW, 3 offset PRECEDING, 4 offset FOLLOWING; the printer also
// knows 5 FIRST and 6 LAST.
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
    int32_t exclusion;  // 0 none, 1 CURRENT ROW, 2 GROUP, 3 TIES, 4 NO OTHERS
    int32_t single_bound;  // 1 until a BETWEEN pair is filled in
};

// Window definition. A named window of the WINDOW clause is an E_ALIAS
// (in the block's `window_list`) whose expression slot holds the record.
enum : uint8_t {
    PA_WINDOW_ORDERED_AGGREGATE = 0x01,  // ORDER BY inside an ordered aggregate's parentheses
    PA_WINDOW_WITHIN_GROUP = 0x02,
    PA_WINDOW_NAME_ONLY = 0x04,  // OVER only names a window
    PA_WINDOW_NAMED_PARTITION = 0x08,
    PA_WINDOW_NAMED_ORDER = 0x10,
    PA_WINDOW_NAMED_FRAME = 0x20,
    PA_WINDOW_RANKING = 0x40,
};
struct pa_Window {
    char *name;  // the window it builds on or names, or null
    pa_List *partition_by;
    pa_OrderItem *order_by;
    pa_WindowFrame *frame;  // or null
    uint8_t flags;
};

// The window record of a WINDOW-clause definition (an E_ALIAS).
inline pa_Window *pa_window_of_definition(pa_Node *definition) {
    return reinterpret_cast<pa_Window *>(static_cast<pa_Alias *>(definition)->expr);
}
inline const pa_Window *pa_window_of_definition(const pa_Node *definition) {
    return reinterpret_cast<const pa_Window *>(static_cast<const pa_Alias *>(definition)->expr);
}

// Table-hint record (C allocator: it lives only while one FROM item is
// reduced; see queries.h).
struct pa_TableHints {
    uint8_t lock_granularity;  // 255 not given
    uint8_t lock_mode;         // 255, 1 UPDLOCK, 2 XLOCK
    uint8_t isolation;         // 255, 0 NOLOCK, 1 READCOMMITTED, 2 REPEATABLEREAD, 3 SERIALIZABLE
    uint8_t flags;             // bit 0 READPAST, bit 1 FASTFIRSTROW
    int16_t parallel_degree;   // -1
    int32_t index_mode;        // 1 none, 2 NO INDEX, 3 CLUSTERED INDEX, 4 INDEX(name)
    int32_t index_number;      // -1
    char *index_name;          // a copy in owner_heap
    const void *owner_heap;
};

// An option's name as written: [user '.'] name.
struct pa_OptionName {
    char *name;
    char *user;  // the user prefix, or null
};

// One option setting (of an OPTION clause, or of SET OPTION).
enum : uint8_t { PA_SETTING_INTERNAL = 0x01, PA_SETTING_TEMPORARY = 0x02, PA_SETTING_EXISTING = 0x04 };
struct pa_OptionSetting {
    char *name;
    pa_Node *value;  // a string leaf, or E_NULL for NULL or nothing
    uint8_t setting_flags;
    char *user;  // the user prefix of the name, or null
};

// Query-option record of an OPTION ( ... ) clause: the items merged into one.
enum : uint8_t { PA_OPTION_PLAN_FROM_FILE = 0x01, PA_OPTION_FORCE = 0x02 };
struct pa_QueryOptions {
    pa_Node *plan;      // PLAN FROM: the expression, or the FILE name
    char *matview;      // MATERIALIZED VIEW OPTIMIZATION setting
    pa_List *settings;  // pa_OptionSetting
    uint8_t flags;
};

// An argument of a procedure call in FROM (pa_TableName::call_args): the
// chain of records in source order.
struct pa_FromCallArg {
    pa_FromCallArg *next;
    char *name;  // the parameter name, or null
    pa_Node *expr;
    // 1 when the argument was written with OUTPUT (or OUT) after it, an
    // EXECUTE argument the procedure gives back: printed again.
    uint8_t output;
};

// A result column of a procedure call or OPENXML in FROM
// (pa_TableName::column_defs): the chain of its WITH ( ... ) list.
struct pa_DerivedColumn {
    char *name;
    pa_DataType *data_type;
    char *pattern;  // the string after the type (an XPath pattern), or null
    pa_DerivedColumn *next;
};

// INTO clause: the variables, or the table.
enum : uint8_t { PA_INTO_TABLE = 0x01, PA_INTO_TEMPORARY = 0x02 };
struct pa_IntoVariable {
    char *name;
    intptr_t reserved;
};
struct pa_IntoClause {
    pa_List *variables;  // of pa_IntoVariable
    pa_ObjectName *table;
    uint8_t flags;
};

// An UPDATE SET item; items chain through their first field (the
// `set_items` field of E_UPDATE holds the chain in source order).
struct pa_SetItem {
    pa_SetItem *next;
    pa_Node *target;  // E_COLUMN, or null for a member assignment
    pa_Node *value;   // the value, or the E_MEMBER_ASSIGN node
};
inline pa_SetItem *pa_set_items(pa_List *set_items) { return reinterpret_cast<pa_SetItem *>(set_items); }
inline const pa_SetItem *pa_set_items(const pa_List *set_items) {
    return reinterpret_cast<const pa_SetItem *>(set_items);
}

// A load, unload or insert option; items chain through their first field.
enum : int32_t { PA_LOAD_WITH_AUTO_NAME = 13, PA_LOAD_SKIP = 24 };
struct pa_LoadOption {
    pa_LoadOption *next;
    int32_t kind;
    char *text;
    int32_t value;
    uint32_t value64_low;
    int32_t value64_sign;
};

// A common table expression is a view-definition record of kind 1; this
// flag of its flag byte marks it RECURSIVE.
enum : uint8_t { PA_VIEW_RECURSIVE = 0x04 };  // within the bits a copy keeps
