// Expression builders: the nodes the grammar's expression and search
// condition rules make -- operators of one, two and three operands, names
// and member chains, function calls, casts, IN lists, literals and the
// special-value leaves -- with the checks that belong to each construct.
// Every node is made in the statement heap by pa_expr_node.
#pragma once

#include <stdint.h>

#include "engine/parser/parse_nodes.h"
#include "engine/parser/parser.h"

// Error-table rows raised here.
enum : int {
    PA_STATUS_WRONG_ARGUMENTS = 636,    // SQLCODE -154
    PA_STATUS_UNKNOWN_FUNCTION = 642,   // SQLCODE -148
    PA_STATUS_NOT_SUPPORTED = 656,      // SQLCODE -134
};

// A node of the type with the common header set (domain word, size, mark
// and scope cleared) at the line; the heap limit is checked first.
pa_Node *pa_expr_node(pa_ParseContext *context, uint32_t type, int line);
// Raises while a parse runs and the statement heap is over its budget.
void pa_check_heap(pa_ParseContext *context);

pa_Node *pa_unary(pa_ParseContext *context, uint32_t type, pa_Node *operand);
pa_Node *pa_binary(pa_ParseContext *context, uint32_t type, pa_Node *left, pa_Node *right);
pa_Node *pa_binary_op(pa_ParseContext *context, uint32_t type, pa_Node *left, pa_Node *right);
// Three operands, any of them absent; at the first present one's line.
pa_Node *pa_ternary(pa_ParseContext *context, uint32_t type, pa_Node *first, pa_Node *second, pa_Node *third);
pa_Node *pa_like(pa_ParseContext *context, pa_Node *value, pa_Node *pattern, pa_Node *escape);
// E_IN over the operand and its list of values.
pa_Node *pa_in_list(pa_ParseContext *context, pa_Node *operand, pa_List *values);
// E_CAST of the operand to the type; style is CONVERT's style or CAST's
// FORMAT expression (or null).
pa_Node *pa_cast(pa_ParseContext *context, pa_Node *operand, pa_DataType *type, pa_Node *style);
// A searched CASE: the chain's first E_WHEN becomes the E_CASE node.
pa_Node *pa_searched_case(pa_ParseContext *context, pa_Node *first_when);

// A leaf without fields (E_NULL, E_CURRENT_*, E_SQLCODE, E_DEFAULT, ...) at
// the current token.
pa_Node *pa_special_value(pa_ParseContext *context, uint32_t type);
pa_Node *pa_integer(pa_ParseContext *context, int32_t value);
// The packed decimal of an integer token: E_INTEGER, or a syntax error near
// the number when it is not a 32-bit integer.
pa_Node *pa_integer_literal(pa_ParseContext *context, const uint8_t *packed);
// The packed decimal of an exact literal: E_NUMERIC holding it.
pa_Node *pa_numeric_literal(pa_ParseContext *context, const uint8_t *packed);
// The constant node of an interned text (the lexer's value of literals).
pa_Node *pa_symbol_of(const char *text);

// A `?` or `?(n)` marker: E_HOSTVAR numbered n, or by the count of host
// variables the statement already has; added to the statement's list.
pa_Node *pa_host_variable(pa_ParseContext *context, char *name);
// A `:name`: the statement's host variable of that (interned) name, or a
// new one.
pa_Node *pa_host_variable_ref(pa_ParseContext *context, char *name);

// E_COLUMN with the three texts (any may be null; no name stands for *).
pa_Node *pa_name(pa_ParseContext *context, char *owner, char *qualifier, char *name);
// left.right (member_operator 0) or left >> right (1): E_MEMBER, or right
// itself when there is no left operand.
pa_Node *pa_qualify(pa_ParseContext *context, int member_operator, pa_Node *left, pa_Node *right);
// The E_COLUMN a member chain of up to three plain names stands for.
pa_Node *pa_column_ref_parts(pa_ParseContext *context, pa_Node *chain);
pa_Node *pa_alias(pa_ParseContext *context, pa_Node *expr, char *alias_name);

// A call of the callee with the arguments: E_FUNC for a built-in of the
// registry (its number, class and flags; the argument count checked),
// E_USER_FUNC otherwise (-148 unless the options allow user functions).
// order_by is an ORDER BY chain inside the parentheses (ordered aggregates
// only), window an OVER or WITHIN GROUP clause (aggregates and ranking
// functions only); check asks for the argument checks; ignore_nulls is
// IGNORE NULLS written (FIRST_VALUE and LAST_VALUE only).
pa_Node *pa_function_call(pa_ParseContext *context, pa_Node *callee, pa_List *args, pa_List *order_by,
                          pa_Window *window, int check, int unused, int ignore_nulls);
// NEW name(arguments): the call, checked as any call, marked NEW.
pa_Node *pa_new_object(pa_ParseContext *context, pa_Node *name, pa_List *args);
// A date-part name as the first argument becomes an E_DATEPART leaf of
// its code: 1 when the argument was one and was replaced.
int pa_datepart_argument(pa_ParseContext *context, pa_List *first);
// The argument list with one more argument.
pa_List *pa_list_append_arg(pa_ParseContext *context, pa_List *list, pa_Node *argument);
[[noreturn]] void pa_using_not_supported(pa_ParseContext *context, const char *name);

// INSERTING, UPDATING, DELETING: E_TRIGGER_EVENT over an integer holding
// the block node type of INSERT, UPDATE or DELETE (52, 53, 54).
pa_Node *pa_trigger_event_test(pa_ParseContext *context, int event);

// The data-type record, with the length and scale checks of the base type
// (lengths -1 when not written).
pa_DataType *pa_data_type(pa_ParseContext *context, int base_type, int32_t length, int32_t scale);
// The same record without checks.
// A user-defined type name in a type position, resolved through the
// database service: its record keeps the name and the type's base type,
// length and scale; a name the database does not know is the syntax error
// near the name.
pa_DataType *pa_domain_type(pa_ParseContext *context, char *name);
// Parts of a dotted type name joined into one name.
char *pa_dotted_type_name(pa_ParseContext *context, const char *left, const char *right);
pa_DataType *pa_domain_type_record(pa_ParseContext *context, int base_type, int32_t length, int32_t scale);
