// Expression builders (see expressions.h).
#include "engine/parser/expressions.h"

#include <stdio.h>
#include <string.h>

#include "engine/builtins/function_registry.h"
#include "engine/ddl/flagger.h"
#include "engine/parser/constants.h"
#include "engine/parser/queries.h"
#include "engine/parser/statements.h"
#include "engine/parser/lexer.h"
#include "engine/store/heap.h"
#include "engine/values/decimal.h"
#include "utils/etc/collation.h"

namespace {

// Builds the expression nodes of the parse tree from operands the grammar has already reduced.
// Nearly all builders get their node from pa_expr_node, which checks the heap limit and sets the
// common header, and then fill in their own fields. Names start as pa_name leaves, pa_qualify
// joins them into member chains, and pa_function_call takes such a name or chain as its callee.
// Host variables are shared through the statement's list and the lexer's parameter number, so
// their order of creation matters. Errors leave through pa_raise or pa_syntax_error, which do not
// return.
int current_line(pa_ParseContext *context) { return context->lexer.token_line; }

// An operator is reported where its first operand stands; without that operand the current token's
// line is the nearest known place.
int line_of(pa_ParseContext *context, const pa_Node *node) {
    return node != nullptr ? node->line : current_line(context);
}

// The rightmost name of a callee, for messages.
const char *callee_name(const pa_Node *callee) {
    while (callee != nullptr && callee->type == E_MEMBER) callee = static_cast<const pa_Member *>(callee)->member;
    // The loop has followed the right side of each member, so a.b.c ends at the leaf c.
    if (callee != nullptr && callee->type == E_COLUMN) {
        const char *name = static_cast<const pa_ColumnRef *>(callee)->name;
        // A column without a name is the star, so this result is not null for it; pa_function_call
        // therefore tests for that case separately.
        return name != nullptr ? name : "*";
    }
    return nullptr;
}

// Neither a star, whose name is null, nor a column that already carries a qualifier or an owner
// counts as plain.
bool is_plain_name(const pa_Node *n) {
    if (n == nullptr || n->type != E_COLUMN) return false;
    const pa_ColumnRef *c = static_cast<const pa_ColumnRef *>(n);
    return c->name != nullptr && c->qualifier == nullptr && c->owner == nullptr;
}

}  // namespace

void pa_check_heap(pa_ParseContext *context) { pa_check_heap_limit(context); }

pa_Node *pa_expr_node(pa_ParseContext *context, uint32_t type, int line) {
    pa_check_heap(context);
    pa_Node *n = pa_node_new(context->heap, type, line);
    // Running out of memory for the node ends the parse, so callers use the result without a null
    // test.
    if (n == nullptr) pa_raise(context, PA_STATUS_SYNTAX_ERROR, nullptr);
    n->domain_word = 0;
    n->size = 0;
    // Only the lowest bit is cleared; the other bits of mark keep what pa_node_new gave them.
    n->mark &= uint8_t(~1u);
    n->scope = nullptr;
    return n;
}

pa_Node *pa_unary(pa_ParseContext *context, uint32_t type, pa_Node *operand) {
    pa_Unary *n = static_cast<pa_Unary *>(pa_expr_node(context, type, line_of(context, operand)));
    n->operand = operand;
    return n;
}

pa_Node *pa_binary(pa_ParseContext *context, uint32_t type, pa_Node *left, pa_Node *right) {
    pa_Binary *n = static_cast<pa_Binary *>(pa_expr_node(context, type, line_of(context, left)));
    n->left = left;
    n->right = right;
    return n;
}

pa_Node *pa_binary_op(pa_ParseContext *context, uint32_t type, pa_Node *left, pa_Node *right) {
    return pa_binary(context, type, left, right);
}

pa_Node *pa_ternary(pa_ParseContext *context, uint32_t type, pa_Node *first, pa_Node *second, pa_Node *third) {
    // The line comes from the first operand that is present. With none present it is 0, not the
    // current token's line as in line_of.
    const pa_Node *at = first != nullptr ? first : second != nullptr ? second : third;
    pa_Ternary *n = static_cast<pa_Ternary *>(pa_expr_node(context, type, at != nullptr ? at->line : 0));
    n->first = first;
    n->second = second;
    n->third = third;
    return n;
}

// The operand order is fixed for readers of the node: value first, pattern second, escape third,
// the last being null when no ESCAPE is written.
pa_Node *pa_like(pa_ParseContext *context, pa_Node *value, pa_Node *pattern, pa_Node *escape) {
    return pa_ternary(context, E_LIKE, value, pattern, escape);
}

pa_Node *pa_in_list(pa_ParseContext *context, pa_Node *operand, pa_List *values) {
    pa_InList *n = static_cast<pa_InList *>(pa_expr_node(context, E_IN, line_of(context, operand)));
    n->operand = operand;
    n->values = values;
    return n;
}

pa_Node *pa_cast(pa_ParseContext *context, pa_Node *operand, pa_DataType *type, pa_Node *style) {
    pa_Cast *n = static_cast<pa_Cast *>(pa_expr_node(context, E_CAST, line_of(context, operand)));
    n->operand = operand;
    n->data_type = type;
    n->style = style;
    return n;
}

// Only the type changes: the node keeps its address, its fields and its links to the other arms.
// E_WHEN and E_CASE must therefore share one layout, and first_when must not be null.
pa_Node *pa_searched_case(pa_ParseContext *, pa_Node *first_when) {
    first_when->type = E_CASE;
    return first_when;
}

pa_Node *pa_special_value(pa_ParseContext *context, uint32_t type) {
    return pa_expr_node(context, type, current_line(context));
}

pa_Node *pa_integer(pa_ParseContext *context, int32_t value) {
    pa_IntegerLeaf *n = static_cast<pa_IntegerLeaf *>(pa_expr_node(context, E_INTEGER, current_line(context)));
    n->value = value;
    return n;
}

pa_Node *pa_integer_literal(pa_ParseContext *context, const uint8_t *packed) {
    int scale = 0;
    // The tests run from cheap to specific, and each relies on the one before: null, then invalid,
    // then range. The comma expression calls dec_digit_count only to fill scale, so 2.5 with scale
    // 1 is refused though its size would fit.
    if (packed == nullptr || dec_is_invalid(packed) || !dec_fits_int32(packed) ||
        (dec_digit_count(packed, &scale), scale > 0)) {
        char text[PA_DECIMAL_MAX_DIGITS + 8];
        // The message needs some text even when the decimal cannot be printed, hence the question
        // mark for a null or unprintable value.
        if (packed == nullptr || dec_to_text(packed, text, int(sizeof text) - 1) == 0) strcpy(text, "?");
        pa_syntax_error(context, text);
    }
    return pa_integer(context, dec_to_int32(packed));
}

pa_Node *pa_numeric_literal(pa_ParseContext *context, const uint8_t *packed) {
    pa_check_heap(context);
    // Length byte, sign and exponent byte, the digit bytes and a terminator.
    size_t value_bytes = size_t(packed[0]) + 3;
    // The leaf has a variable size, since the digits are stored with the node. That is why it is
    // allocated here and not by pa_expr_node, and why the heap check, the clearing, the type and
    // the line are all repeated by hand.
    size_t size = sizeof(pa_NumericLeaf) + value_bytes;
    pa_NumericLeaf *n = static_cast<pa_NumericLeaf *>(heap_alloc(context->heap, PA_TAG_FIXED_LEAF, size));
    memset(n, 0, size);
    n->type = E_NUMERIC;
    n->line = int16_t(current_line(context));
    int scale = 0;
    int precision = dec_digit_count(packed, &scale);
    // These corrections keep 0 <= scale <= precision and precision >= 1. One digit with scale 3,
    // as in 0.001, gets precision 3, and a value without digits gets precision 1.
    if (scale < 0) scale = 0;
    if (precision < scale) precision = scale;
    if (precision == 0) precision = 1;
    // Precision goes in the low byte and scale in the high byte: precision 5 with scale 2 gives
    // 0x0205.
    n->precision_scale = uint16_t((precision & 0xFF) | ((scale & 0xFF) << 8));
    // One byte less than was reserved is copied, so the last byte stays zero from the memset and
    // ends the value. With packed[0] equal to 3, six bytes are reserved and five copied.
    memcpy(n->value, packed, value_bytes - 1);
    return n;
}

pa_Node *pa_symbol_of(const char *text) { return pa_constant_of_text(text); }

pa_Node *pa_host_variable(pa_ParseContext *context, char *name) {
    // A marker can be the first thing that needs a statement, so one is begun here if there is
    // none yet to hold the list.
    pa_Statement *statement = context->root != nullptr ? context->root : pa_statement_begin(context);
    pa_HostVar *n = static_cast<pa_HostVar *>(pa_expr_node(context, E_HOSTVAR, current_line(context)));
    int32_t number = context->lexer.parameter_number;
    // A negative number means none was written. The index is then the length of the list before
    // this node joins it: with two variables listed, the new one gets 2. Appending first would
    // make it one too high.
    n->index = uint16_t(number >= 0 ? number : int32_t(pa_list_length(statement->host_variables)));
    n->var_name = name;
    n->reserved = 0;
    statement->host_variables = pa_list_append_one(statement->host_variables, pa_list_cell(context->heap, n, n->line));
    statement->flags2 |= 0x40;
    // The number belongs to this marker alone. Left in place, it would be given to the next marker
    // that has none of its own.
    context->lexer.parameter_number = -1;
    return n;
}

pa_Node *pa_host_variable_ref(pa_ParseContext *context, char *name) {
    if (context->root != nullptr)
        for (pa_List *l = context->root->host_variables; l != nullptr; l = l->next) {
            pa_HostVar *h = static_cast<pa_HostVar *>(l->item);
            // The same node is returned for each use of the name, so it can have several parents
            // in the tree, and a change made through one of them shows in all. The list and the
            // numbering gain nothing from a repeated name.
            if (h->var_name == name) return h;  // names are interned: one text per name
        }
    return pa_host_variable(context, name);
}

pa_Node *pa_name(pa_ParseContext *context, char *owner, char *qualifier, char *name) {
    pa_ColumnRef *n = static_cast<pa_ColumnRef *>(pa_expr_node(context, E_COLUMN, current_line(context)));
    n->owner = owner;
    n->qualifier = qualifier;
    n->name = name;
    n->ref_flags = PA_REF_MATERIALISED | PA_REF_STAYS_REFERENCE;
    return n;
}

// Chains nest to the left, so the walk meets the names in reverse: for a.b.c, parts holds c, b, a,
// which become name, qualifier and owner. The result is null when the chain does not stand for a
// column.
pa_Node *pa_column_ref_parts(pa_ParseContext *context, pa_Node *chain) {
    // The names from the right: a member chain of at most three plain names.
    char *parts[3] = {nullptr, nullptr, nullptr};
    int count = 0;
    pa_Node *p = chain;
    while (p != nullptr && p->type == E_MEMBER) {
        pa_Member *m = static_cast<pa_Member *>(p);
        // The count is tested before the store, which keeps parts within its three entries. A
        // star, a call or an already qualified name as a member also ends the attempt.
        if (!is_plain_name(m->member) || count == 3) return nullptr;
        parts[count++] = static_cast<pa_ColumnRef *>(m->member)->name;
        p = m->object;
    }
    // The leftmost operand is no member and is checked on its own. In a.b.c.d the loop takes d, c
    // and b, and a is refused here because the count is already 3.
    if (!is_plain_name(p) || count == 3) return nullptr;
    parts[count++] = static_cast<pa_ColumnRef *>(p)->name;
    // A single plain name is returned as it is, without a new node.
    if (count == 1) return p;
    if (count == 2) return pa_name(context, nullptr, parts[1], parts[0]);
    return pa_name(context, parts[2], parts[1], parts[0]);
}

pa_Node *pa_qualify(pa_ParseContext *context, int member_operator, pa_Node *left, pa_Node *right) {
    if (left == nullptr) return right;
    pa_Member *n = static_cast<pa_Member *>(pa_expr_node(context, E_MEMBER, left->line));
    n->object = left;
    n->member = right;
    if (member_operator) n->member_flags |= 0x02;
    // Bit 0x01 says that the chain starts at a column name, and it passes from each member to the
    // one built around it. A chain that starts at a call or another expression never gets it.
    bool candidate = left->type == E_COLUMN ||
                     (left->type == E_MEMBER && (static_cast<pa_Member *>(left)->member_flags & 0x01) != 0);
    if (candidate) {
        n->member_flags |= 0x01;
        // The target is worked out anew at each level, so a.b and the a.b.c around it have
        // separate column nodes. It is null for t.* and for chains of more than three names, which
        // then remain plain member access.
        n->target = right != nullptr ? pa_column_ref_parts(context, n) : nullptr;
    }
    return n;
}

pa_Node *pa_alias(pa_ParseContext *context, pa_Node *expr, char *alias_name) {
    pa_Alias *n = static_cast<pa_Alias *>(pa_expr_node(context, E_ALIAS, line_of(context, expr)));
    n->expr = expr;
    n->alias_name = alias_name;
    n->first_ref = nullptr;
    n->declared = 0;
    return n;
}

pa_List *pa_list_append_arg(pa_ParseContext *context, pa_List *list, pa_Node *argument) {
    // The argument must not be null, because its line is read for the list cell.
    return static_cast<pa_List *>(pa_chain_extend(context, list, pa_list_cell(context->heap, argument, argument->line)));
}

void pa_using_not_supported(pa_ParseContext *context, const char *name) {
    char text[48];
    // The precision in the format cuts the name to 32 bytes. With the six of the prefix and the
    // terminator that makes 39 at most, within the buffer.
    snprintf(text, sizeof text, "USING %.32s", name != nullptr ? name : "");
    pa_raise(context, PA_STATUS_NOT_SUPPORTED, text);
}

// The date part arrives parsed as an ordinary column name. A missing, qualified or computed
// argument, or a name that is no date part, returns 0 and leaves the list alone; the caller
// decides whether that is an error.
int pa_datepart_argument(pa_ParseContext *context, pa_List *first) {
    if (first == nullptr || !is_plain_name(static_cast<pa_Node *>(first->item))) return 0;
    int code = datepart_code(static_cast<pa_ColumnRef *>(first->item)->name);
    if (code < 0) return 0;
    pa_IntegerLeaf *leaf = static_cast<pa_IntegerLeaf *>(
        pa_expr_node(context, E_DATEPART, static_cast<pa_Node *>(first->item)->line));
    leaf->value = code;
    // The cell is kept and only its item is replaced, so list pointers the caller holds stay
    // valid.
    first->item = leaf;
    return 1;
}

pa_Node *pa_function_call(pa_ParseContext *context, pa_Node *callee, pa_List *args, pa_List *order_by,
                          pa_Window *window, int check, int, int ignore_nulls) {
    // 1. Only a name or a qualified name can be called; only a plain name
    // can be a built-in.
    const char *name = callee_name(callee);
    // The second test catches the bare star, for which callee_name returns a text and not null.
    if (name == nullptr || (callee->type == E_COLUMN && static_cast<pa_ColumnRef *>(callee)->name == nullptr))
        pa_syntax_error(context, nullptr);
    const blt_FunctionInfo *builtin =
        callee->type == E_COLUMN && is_plain_name(callee) ? builtin_describe(name) : nullptr;
    // A user function has no flags, so the steps below treat it as the plainest function: aliased
    // arguments, a window, an inner ORDER BY and IGNORE NULLS are all refused for it.
    uint16_t f = builtin != nullptr ? builtin->flags : 0;
    // 2. The argument count of a built-in; a user function only when the
    // options allow them.
    if (check) {
        if (builtin != nullptr) {
            size_t n = pa_list_length(args);
            // The upper limit is compared only when the registry gives one. With a minimum of 1
            // and a maximum of 2, calls with no argument or with three are refused.
            if (n < builtin->min_args || (builtin->max_args != BLT_ARGS_UNBOUNDED && n > builtin->max_args))
                pa_raise(context, PA_STATUS_WRONG_ARGUMENTS, name);
        } else if ((context->options->flags & PA_OPT_USER_FUNCTIONS) == 0) {
            pa_raise(context, PA_STATUS_UNKNOWN_FUNCTION, name);
        }
        // The built-in's conformance goes to the flagger, which reports the
        // call by the function's name when it lies outside the levels asked
        // for (an error does not return).
        if (builtin != nullptr && context->flagger != nullptr) {
            flagger_note_construct(context->flagger, builtin->flagger_word);
            if (flagger_error_found(context->flagger) || flagger_warning_found(context->flagger))
                pa_flag_construct(context, name, 0, current_line(context), context->lexer.token_offset);
        }
    }
    // 3-4. The node, positioned at the first argument.
    pa_Call *n = static_cast<pa_Call *>(
        pa_expr_node(context, builtin != nullptr ? E_FUNC : E_USER_FUNC,
                     args != nullptr ? line_of(context, static_cast<pa_Node *>(args->item)) : current_line(context)));
    n->name = callee;
    n->owner_block = nullptr;
    if (builtin != nullptr) {
        n->function_id = builtin->number;
        n->function_class = builtin->function_class;
        n->call_flags = uint8_t(((f & BLT_FN_AGGREGATE) ? PA_CALL_AGGREGATE : 0) |
                                ((f & BLT_FN_DATEPART_FIRST) ? PA_CALL_DATEPART_FIRST : 0) |
                                ((f & BLT_FN_ROWID) ? PA_CALL_CORRELATION_ARGS : 0));
        n->call_flags2 = 0;
        // The date part is replaced inside args before the node takes the list. An empty list is
        // passed over, so its count is judged only in step 2.
        if ((f & BLT_FN_DATEPART_FIRST) && args != nullptr && !pa_datepart_argument(context, args))
            pa_syntax_error(context, name);
    } else {
        n->function_id = 0;
        n->function_class = 0;
        n->call_flags = 0;
        n->call_flags2 = 0x0C;
    }
    // 5. Aliased arguments belong to the functions with named arguments.
    bool named = (f & BLT_FN_NAMED_ARGUMENTS) != 0;
    if (!named)
        for (pa_List *a = args; a != nullptr; a = a->next)
            if (a->item != nullptr && static_cast<pa_Node *>(a->item)->type == E_ALIAS) pa_syntax_error(context, "as");
    // 6. Windows: ranking functions and percentiles need one; other
    // functions that are not aggregates may have none.
    bool within = window != nullptr && (window->flags & PA_WINDOW_WITHIN_GROUP) != 0;
    if ((f & (BLT_FN_RANKING | BLT_FN_PERCENTILE)) && window == nullptr) pa_syntax_error(context, nullptr);
    if ((f & BLT_FN_PERCENTILE) && window != nullptr && !within) pa_syntax_error(context, "over");
    // The percentile flag alone does not open this gate: a percentile function passes only if its
    // registry entry also has the aggregate or the ranking flag.
    if (window != nullptr && !(f & (BLT_FN_AGGREGATE | BLT_FN_RANKING)))
        pa_syntax_error(context, within ? "within" : "over");
    if ((f & BLT_FN_RANKING) && !(f & BLT_FN_FIRST_LAST_VALUE)) {
        // The window cannot be null here, because step 6 has already refused a ranking function
        // without one.
        window->flags |= PA_WINDOW_RANKING;
        // With OVER such a function takes no arguments; with WITHIN GROUP it may, since the
        // arguments are then the values to be ranked.
        if (args != nullptr && !within) pa_raise(context, PA_STATUS_WRONG_ARGUMENTS, name);
    }
    // An aggregate with OVER does not group rows, so the node must not count as an aggregate.
    // WITHIN GROUP leaves the bit set.
    if (window != nullptr && !within) n->call_flags &= uint8_t(~PA_CALL_AGGREGATE);
    // 7. ORDER BY inside the call: the ordered aggregates only, as a window
    // of that ORDER BY alone.
    if (order_by != nullptr) {
        if (!(f & BLT_FN_ORDERED_AGGREGATE)) pa_syntax_error(context, "order by");
        if (window != nullptr) pa_syntax_error(context, nullptr);
        // The window is made only after step 6, so the call stays an aggregate and is not judged
        // as one with OVER. The chain behind order_by really consists of pa_OrderItem records; the
        // list type is only that of the parameter.
        window = pa_window_spec(context, nullptr, nullptr, reinterpret_cast<pa_OrderItem *>(order_by), nullptr, 1, 0, 0);
    }
    // 8. IGNORE NULLS: FIRST_VALUE and LAST_VALUE only.
    if (ignore_nulls) {
        if (!(f & BLT_FN_FIRST_LAST_VALUE)) pa_syntax_error(context, "ignore nulls");
        n->call_flags2 |= 0x10;
    }
    // 9. XMLGEN: its template (the first argument) is not aliased.
    if (named && context->text_collation->Compare(name, "xmlgen") == 0) {
        n->call_flags2 |= 0x02;
        if (args != nullptr && args->item != nullptr && static_cast<pa_Node *>(args->item)->type == E_ALIAS)
            pa_syntax_error(context, "as");
    }
    if (named) n->call_flags2 |= 0x01;
    // 10.
    n->call_flags &= 0x17;
    n->window = window;
    n->args = args;
    return n;
}

pa_Node *pa_new_object(pa_ParseContext *context, pa_Node *name, pa_List *args) {
    pa_Call *call = static_cast<pa_Call *>(pa_function_call(context, name, args, nullptr, nullptr, 1, 1, 0));
    // The flag is set after the call is complete, because pa_function_call masks call_flags at its
    // end.
    call->call_flags |= PA_CALL_WITH_NEW;
    return call;
}

pa_Node *pa_trigger_event_test(pa_ParseContext *context, int event) {
    return pa_unary(context, E_TRIGGER_EVENT, pa_integer(context, event));
}

pa_DataType *pa_domain_type_record(pa_ParseContext *context, int base_type, int32_t length, int32_t scale) {
    pa_check_heap(context);
    pa_DataType *t = static_cast<pa_DataType *>(heap_alloc(context->heap, PA_TAG_DATA_TYPE, sizeof(pa_DataType)));
    // A null name marks a type given by its base type alone; pa_domain_type fills the name in
    // afterwards.
    t->type_name = nullptr;
    t->length = length;
    t->scale = int16_t(scale);
    t->base_type = base_type;
    return t;
}

pa_DataType *pa_domain_type(pa_ParseContext *context, char *name) {
    int32_t base_type = 0, length = -1, scale = 0, id = 0;
    char nullable = 0;
    // Without a database service no name can be resolved, so the name is reported just like an
    // unknown one.
    if (context->database_service == nullptr ||
        !context->database_service->FindDomain(name, &base_type, &length, &scale, &nullable, &id))
        pa_syntax_error(context, name);
    pa_DataType *t = pa_domain_type_record(context, base_type, length, scale);
    t->type_name = name;
    return t;
}

char *pa_dotted_type_name(pa_ParseContext *context, const char *left, const char *right) {
    size_t l = strlen(left), r = strlen(right);
    char *joined = static_cast<char *>(__builtin_alloca(l + r + 2));
    memcpy(joined, left, l);
    joined[l] = '.';
    // The r + 1 bytes include the terminator. For parts of 1 and 2 characters the buffer has 5
    // bytes: the three letters, the dot and the terminator.
    memcpy(joined + l + 1, right, r + 1);
    pa_check_name_length(context, joined);
    // The joined text lives on the stack and ends with this function, so the caller gets the
    // interned text instead.
    return pa_constant_intern(context, E_IDENT, joined, l + r + 1, false);
}

// Checks the length and scale for the base type, and may change the base type, before the record
// is made. A length of -1 means none was written and passes the range checks.
pa_DataType *pa_data_type(pa_ParseContext *context, int base_type, int32_t length, int32_t scale) {
    char digits[16];
    auto near_length = [&](int32_t l) {
        snprintf(digits, sizeof digits, "%d", int(l));
        pa_syntax_error(context, digits);
    };
    switch (base_type) {
    case 9:
    case 10:  // NUMERIC, DECIMAL
        // The scale may not exceed the length, so NUMERIC(5,7) is an error at the closing
        // parenthesis, while NUMERIC(0,0) gets past this test and is reported near 0 by the next.
        if (length != -1 && length < scale) pa_syntax_error(context, ")");
        if (length != -1 && (length < 1 || length > 127)) near_length(length);
        break;
    case 11:  // REAL, FLOAT
        // Without a length the option decides between types 11 and 12, and the stored length
        // becomes 0 instead of -1.
        if (length == -1) {
            if ((context->options->flags & PA_OPT_FLOAT_IS_DOUBLE) != 0) base_type = 12;
            length = 0;
        } else if (length != 0) {
            if (length < scale) pa_syntax_error(context, ")");
            if (length < 1) near_length(length);
            // A precision of 1 to 24 keeps type 11 and a larger one selects type 12: FLOAT(24)
            // stays, FLOAT(25) changes.
            if (length > 24) base_type = 12;
        }
        break;
    case 14:
    case 15:
    case 18:
    case 19:
    case 21:
    case 22:
    case 31:
        // These types are limited by length only, from 1 to 32767; the scale is not looked at.
        if (length != -1 && (length < 1 || length > 32767)) near_length(length);
        break;
    default:
        if (length != -1 && length < scale) pa_syntax_error(context, ")");
        break;
    }
    return pa_domain_type_record(context, base_type, length, scale);
}
