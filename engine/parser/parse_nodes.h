// The parse-tree node model shared by the parser, the semantic passes, the
// unparser and the expression builder.
//
// Every node begins with pa_Node (type, line, domain word, size, mark, scope
// list). The type's class (pa_node_class, from the generated class table)
// says how the node holds its children: generic routines look the class up
// first and switch on the type only where the class is not enough. Classes
// above 11 are never stored. Nodes, list cells and copied names live in the
// parse's heap and go with it; nothing frees a single node except the scope
// list operations and in-place replacement. A node may be reachable from
// several places; its scope list then holds several enclosing nodes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/parser/node_types_gen.h"

// Records chained through their `next` field: `more` (itself a chain, or
// none) goes after the last record of `list`; answers the head.
template <class T>
T *pa_chain_concat(T *list, T *more) {
    if (list == nullptr) return more;
    T *p = list;
    while (p->next != nullptr) p = p->next;
    p->next = more;
    return list;
}
// One record (its own `next` cleared) at the end of the chain.
template <class T>
T *pa_chain_append(T *list, T *item) {
    item->next = nullptr;
    return pa_chain_concat(list, item);
}

enum pa_NodeClass : uint8_t {
    PA_CLASS_LEAF = 0,
    PA_CLASS_UNARY = 1,
    PA_CLASS_BINARY = 2,
    PA_CLASS_TERNARY = 3,
    PA_CLASS_CALL = 4,
    PA_CLASS_BLOCK = 5,
    PA_CLASS_JOIN = 6,
    PA_CLASS_IN_LIST = 7,
    PA_CLASS_CAST = 8,
    PA_CLASS_ALIAS = 9,
    PA_CLASS_MEMBER = 10,
    PA_CLASS_VIEW_COLUMN = 11,
};

// Heap tags of the pieces of a parse (the heap names pieces by tag in dumps).
enum : uint16_t {
    PA_TAG_TEXT_LEAF = 29,
    PA_TAG_LINE_RECORD = 32,
    PA_TAG_LIST_CELL = 45,
    PA_TAG_UNARY = 47,
    PA_TAG_BINARY = 48,   // also in-list nodes
    PA_TAG_TERNARY = 49,  // also cast nodes
    PA_TAG_COLUMN_REF = 50,
    PA_TAG_COLUMN_CHECK = 51,
    PA_TAG_TABLE_NAME = 52,
    PA_TAG_CALL = 56,
    PA_TAG_STATEMENT = 58,
    PA_TAG_ALIAS = 93,
    PA_TAG_HOSTVAR = 99,
    PA_TAG_PARAMETER = 103,
    PA_TAG_WRITETEXT = 143,
    PA_TAG_READTEXT = 144,
    PA_TAG_SELECT = 149,
    PA_TAG_INSERT = 150,
    PA_TAG_UPDATE = 151,
    PA_TAG_DELETE = 152,
    PA_TAG_FROM_ITEM = 153,
    PA_TAG_JOIN = 154,
    PA_TAG_SET_OPERATION = 155,
    PA_TAG_GROUP = 156,
    PA_TAG_TRUNCATE = 173,
    PA_TAG_CHECK_ITEM = 175,
    PA_TAG_FIXED_LEAF = 178,
    PA_TAG_EXPR_STMT = 185,
    PA_TAG_SET_VAR = 186,
    PA_TAG_MEMBER = 187,
    PA_TAG_DATA_TYPE = 188,
    PA_TAG_PARSE_STACK = 190,
    PA_TAG_TOKEN_BUFFER = 191,
};

inline pa_NodeClass pa_node_class(uint32_t type) {
    return type < PA_NODE_TYPE_COUNT ? pa_NodeClass(pa_node_class_table[type]) : pa_NodeClass(0xFF);
}

struct pa_List;
struct pa_TableName;

// The common header of every node.
struct pa_Node {
    uint32_t type;         // pa_NodeType, 0..128
    int16_t line;          // source line of the construct
    uint16_t domain_word;  // bits 0-13 domain (0: untyped), bit 15 update mark
    uint16_t size;         // value length; exact numerics: precision byte, scale byte
    uint8_t mark;          // bit 0: equality marked by the rewrite passes
    pa_List *scope;        // enclosing nodes, newest first

    uint16_t domain() const { return domain_word & 0x3FFF; }
    void set_domain(uint16_t d) { domain_word = uint16_t((domain_word & 0xC000) | (d & 0x3FFF)); }
    bool update_mark() const { return (domain_word & 0x8000) != 0; }
    void set_update_mark(bool on) { domain_word = uint16_t(on ? domain_word | 0x8000 : domain_word & 0x7FFF); }
};

// A list cell; a list is a chain of cells, empty when null.
struct pa_List {
    pa_List *next;
    void *item;
    uint16_t line;  // 0, or the source line when the builder records it
};

struct pa_Unary : pa_Node {
    pa_Node *operand;
};

struct pa_Binary : pa_Node {
    pa_Node *left;
    pa_Node *right;
};

struct pa_Ternary : pa_Node {
    pa_Node *first;
    pa_Node *second;
    pa_Node *third;  // may be null
};

struct pa_InList : pa_Node {
    pa_Node *operand;
    pa_List *values;
};

// The data-type record of casts, columns and parameters.
struct pa_DataType {
    char *type_name;  // or null
    int32_t length;   // length or precision, -1 when not given
    int16_t scale;    // scale or length unit
    int32_t base_type;
};

struct pa_Cast : pa_Node {
    pa_Node *operand;
    pa_DataType *data_type;
    pa_Node *style;  // CONVERT style or FORMAT expression, E_NULL, or null
};

struct pa_Window;  // window definition record of the query builders

enum : uint8_t {
    PA_CALL_AGGREGATE = 0x01,
    PA_CALL_DATEPART_FIRST = 0x02,
    PA_CALL_CORRELATION_ARGS = 0x04,
    PA_CALL_WITH_NEW = 0x08,
    PA_CALL_FROM_DESCRIPTOR = 0x10,
    PA_CALL_OUTER_AGGREGATE = 0x20,
    PA_CALL_UPDATE_METHOD = 0x40,
    PA_CALL_GENERATED_ROWID = 0x80,
};

struct pa_Call : pa_Node {
    pa_Node *name;           // E_COLUMN (owner in its qualifier) or an E_MEMBER chain
    uint16_t function_id;    // 0 for a user function
    int32_t function_class;  // 3: aggregate class
    uint8_t call_flags;
    uint8_t call_flags2;  // bit 0 AS names, 1 xmlgen, 2-3 flagger marks, 4 IGNORE NULLS
    pa_List *args;
    pa_Window *window;
    pa_Node *owner_block;
};

struct pa_ColumnRef;

struct pa_Alias : pa_Node {
    pa_Node *expr;
    char *alias_name;
    pa_ColumnRef *first_ref;  // E_ALIAS_REF chain through next_ref
    int32_t declared;
};

struct pa_Member : pa_Node {
    pa_Node *object;  // or null
    pa_Node *member;
    pa_Node *target;
    uint8_t member_flags;  // bit 0 may be a column reference, bit 1 written ">>"
};

enum : uint8_t {
    PA_REF_READ = 0x01,
    PA_REF_ASSIGNED = 0x02,
    PA_REF_UNRESOLVED = 0x04,
    PA_REF_MATERIALISED = 0x08,
    PA_REF_STAYS_REFERENCE = 0x10,
    PA_REF_AGGREGATE_ARG = 0x20,
    PA_REF_QUALIFIER_ONLY = 0x40,
};

// E_COLUMN, E_ALIAS_REF, E_QUERY_COLUMN and E_VIEW_COLUMN.
struct pa_ColumnRef : pa_Node {
    char *qualifier;
    char *name;
    char *owner;
    uint32_t reserved;
    pa_Node *table;  // pa_TableName, or the query expression of E_QUERY_COLUMN
    pa_ColumnRef *next_in_table;
    pa_ColumnRef *next_ref;
    pa_Node *target;
    int32_t previous_ref_no;
    int32_t ref_no;
    int32_t column_no;
    uint8_t ref_flags;
};

enum : uint8_t {
    PA_TEXT_CHAINED = 0x01,
    PA_TEXT_NATIONAL = 0x02,
    PA_TEXT_NOT_SHARED = 0x04,
    // On the head of a chain of pieces: the text of a binary literal
    // (hexadecimal under the binary option) too long for one piece.
    PA_TEXT_BINARY = 0x08,
};

// Text leaves (E_IDENT, E_HEX_INTEGER, E_BINARY, E_FLOAT, E_STRING and the
// pieces of E_STRING_PIECES): the constant nodes. The text follows
// text_flags directly and always ends with a NUL.
struct pa_Constant : pa_Node {
    pa_Constant *next_piece;  // constant tree: lower neighbour; chain: next piece
    pa_Constant *last_piece;  // constant tree: higher neighbour; chain head: last piece
    uint16_t text_len;
    uint8_t text_flags;
    char text[1];
};

// Where the text begins in a constant node (the layout is fixed for i386;
// the compiler's warning about offsetof over a derived record is moot here).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
constexpr size_t PA_CONSTANT_TEXT_OFFSET = offsetof(pa_Constant, text);
#pragma GCC diagnostic pop

inline pa_Constant *pa_constant_of_text(const char *text) {
    return reinterpret_cast<pa_Constant *>(const_cast<char *>(text) - PA_CONSTANT_TEXT_OFFSET);
}

// E_INTEGER and E_DATEPART (twice the date-part index, plus 1 for the short name).
struct pa_IntegerLeaf : pa_Node {
    int32_t value;
};

struct pa_NumericLeaf : pa_Node {
    uint16_t precision_scale;  // precision byte, scale byte
    uint8_t value[1];          // the packed decimal: length byte, sign/exponent byte, digits
};

struct pa_HostVar : pa_Node {
    uint16_t index;
    char *var_name;
    uint32_t reserved;
};

struct pa_TypedLiteral : pa_Node {
    uint16_t value_no;
    uint8_t kind_letter;  // 'B', 'S', 's', 'I', 'i', 'T', 't', 'd', 'n'
};

struct pa_CheckItem : pa_Node {
    pa_Node *condition;
    pa_CheckItem *next_item;
    int32_t column_no;  // -1
    char *check_name;
    uint8_t check_flags;
    uint32_t constraint_id;  // the catalog's constraint a stored check was parsed from (0: none)
};

struct pa_ColumnCheck : pa_Node {
    pa_Node *condition;
    pa_ColumnCheck *next_check;
    int32_t column_no;
    pa_TableName *table;
};

// E_GLOBAL_AUTOINCREMENT: a leaf that still carries its partition size.
struct pa_GlobalAutoincrement : pa_Node {
    pa_Node *operand;
};

// The header shared by query blocks (class 5) and joins (class 6).
struct pa_Block : pa_Node {
    uint16_t reserved1;
    uint16_t paren_count;
    int32_t location;  // location marker of the placement passes: common value, -2 mixed, 0 none
    uint8_t block_flags;
    uint8_t block_flags2;
    pa_List *predicates;
    pa_List *alias_list;
    pa_List *order_by;
    pa_Node *input;
    pa_Node *next;
    pa_Node *enclosing_block;
    pa_Node *next_subquery;
    void *for_clause;  // FOR-clause record of the query builders
    pa_List *with_list;
    pa_List *outer_preds;
    pa_List *outer_preds2;
};

struct pa_RowLimit;
struct pa_IntoClause;

// What E_SELECT, E_INSERT, E_UPDATE and E_DELETE share after the block header.
struct pa_QueryHead : pa_Block {
    uint8_t query_flags;
    pa_RowLimit *row_limit;
    pa_List *table_refs;
    pa_Node *subqueries;
};

struct pa_Select : pa_QueryHead {
    pa_List *select_list;
    pa_IntoClause *into;
    pa_List *expr_list;
    pa_List *window_list;
    void *owner_statement;
    int32_t block_no;
    uint8_t group_flags;
    uint32_t reserved;
};

struct pa_Insert : pa_QueryHead {
    pa_Node *table;  // table-name record
    pa_List *columns;
    pa_List *values;
    pa_Node *query;
    void *options;
    char *option_text;
    uint16_t word;
    pa_Node *insert_expr;
    int32_t on_existing;  // 0 none, 1 ERROR, 2 SKIP, 3 UPDATE, 4 UPDATE DEFAULTS ON
    uint8_t insert_flags;
};

struct pa_Update : pa_QueryHead {
    pa_Node *table;
    pa_Node *from;
    pa_List *set_items;
    void *publication;
    pa_List *verify_columns;
    pa_List *verify_values;
    char *cursor_name;
};

struct pa_Delete : pa_QueryHead {
    pa_Node *table;
    pa_Node *from;
    char *cursor_name;
    int32_t word1;  // -1 when not given
    int32_t word2;  // -1 when not given
    uint8_t delete_flags;
};

struct pa_WriteText : pa_Block {
    pa_Node *table;
    pa_Node *column;
    pa_Node *text_pointer;
    pa_Node *data;
    int32_t with_log;
    pa_Node *timestamp;
    int32_t bulk;
};

struct pa_ReadText : pa_Block {
    pa_Node *table;
    pa_Node *column;
    pa_Node *text_pointer;
    pa_Node *offset;
    pa_Node *size_expr;
    int32_t holdlock;
};

struct pa_Truncate : pa_Block {
    pa_Node *table;
};

struct pa_GroupIter;

struct pa_Group : pa_Block {
    pa_List *group_list;
    pa_List *aggregate_list;
    pa_GroupIter *grouping_iter;
    uint8_t group_flags;
};

struct pa_FromItem : pa_Block {
    pa_Node *table;  // table-name record, or the query of a derived table
};

struct pa_SetOperation : pa_Block {
    pa_List *columns;
    uint8_t set_flags;  // bit 0 DISTINCT
    int32_t block_no;
};

struct pa_Join : pa_Block {
    pa_List *on_list;
    void *condition_tables;
    void *null_supplying_tables;
    int32_t join_no;
};

struct pa_ExprStmt : pa_Block {
    pa_Node *expr;
};

struct pa_SetVar : pa_Block {
    pa_Node *variable;
    pa_Node *expr;
    int32_t from_select;
};

enum : uint32_t {
    PA_TREF_IMPLICIT = 1u << 0,
    PA_TREF_NO_LOOKUP = 1u << 1,
    PA_TREF_TARGET = 1u << 2,
    PA_TREF_UPDATE_ALLOWED = 1u << 3,
    PA_TREF_INSERT_ALLOWED = 1u << 4,
    PA_TREF_DELETE_ALLOWED = 1u << 5,
    PA_TREF_UPDATE_TESTED = 1u << 6,
    PA_TREF_BODY = 1u << 8,
    PA_TREF_PROCEDURE = 1u << 9,
    PA_TREF_INLINED = 1u << 10,
    PA_TREF_MERGED = 1u << 11,
    PA_TREF_FROM_MERGE = 1u << 12,
    PA_TREF_OUTSIDE_SELECT = 1u << 13,
    PA_TREF_NULL_SUPPLYING = 1u << 14,
    PA_TREF_CHECK_OPTION = 1u << 15,  // a view declared WITH CHECK OPTION (its stored definition says so)
    PA_TREF_CONDITION_SET = 1u << 16,
    PA_TREF_FOR_XML = 1u << 17,
    PA_TREF_RECURSIVE = 1u << 18,
};

// The table-name record (type 59): a block by class, with its own fields.
struct pa_TableName : pa_Block {
    char *server;
    char *database;
    char *table_name;
    char *owner;
    char *correlation;
    char *display_name;
    pa_TableName *next_in_block;
    pa_TableName *linked;
    uint32_t reserved;
    pa_ColumnRef *ref_chain;
    // Filled by resolution from the table's definition: E_COLUMN identifiers
    // of the computed columns (each with its expression as target), the
    // CHECK constraints of single columns (E_COLUMN_CHECK chained through
    // next_check), the other CHECK constraints (E_CHECK_ITEM or
    // E_COLUMN_CHECK), and the publications' conditions.
    pa_List *computed_columns;
    pa_ColumnCheck *column_checks;
    pa_List *table_checks;
    void *publication_conditions;
    pa_Node *derived_query;
    void *call_args;
    void *column_defs;
    pa_List *attached;
    void *cte;
    pa_List *arg_list;
    pa_TableName *containing_view;
    int32_t top_table_no;
    pa_List *column_names;
    void *table_def;
    int32_t table_no;  // -1 when none
    int32_t previous_ref_no;
    int32_t ref_no;
    uint8_t lock_granularity;  // 255: not given
    uint8_t lock_mode;         // 255: not given
    uint8_t isolation;         // 255: not given
    uint8_t hint_flags;        // bit 0 READPAST, bit 1 FASTFIRSTROW
    int16_t parallel_degree;   // -1
    int32_t index_mode;        // 1 no hint, 2 NO INDEX, 3 clustered, 4 named
    int32_t index_number;      // -1
    char *index_name;
    void *heap;
    void *owner_context;
    uint32_t ref_flags;
    int32_t owner_resolved;
    uint8_t trigger_flags;
    // The check-option condition resolution collects for a base table
    // inside updatable views declared WITH CHECK OPTION: the WHERE
    // conditions of those views, combined with E_AND (null: none).
    pa_Node *check_option;
};

// Makes a node of the type in the heap that holds `heap_owner`, with the
// layout and heap tag of its kind: zeroed, type and line set, and the
// creation defaults of its layout (a new E_COLUMN has bits 3 and 4 of its
// reference flags; a table-name record has no hints, table number -1).
// Text leaves are made by the constant store (constants.h), not here.
pa_Node *pa_node_new(const void *heap_owner, uint32_t type, int line);
// The bytes and heap tag of a node type's layout (0 size for text leaves,
// whose size depends on their text).
size_t pa_node_layout_size(uint32_t type);
uint16_t pa_node_heap_tag(uint32_t type);

// A list cell holding item.
pa_List *pa_list_cell(const void *heap_owner, void *item, int line);
// Clears the cell's link and appends it at the end of the list: the list, or
// the cell when the list was empty.
pa_List *pa_list_append_one(pa_List *list, pa_List *cell);
size_t pa_list_length(const pa_List *list);
