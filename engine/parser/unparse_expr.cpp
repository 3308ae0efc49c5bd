// The unparser's expression printer: every expression node type, search
// conditions, condition lists and the WHERE walk of a query, and data types.
//
// Parentheses written in the source are E_PAREN nodes and come back as
// written. A tree that a rewrite built or changed may lack them where the
// grammar's precedence needs them (x OR (c AND (NOT a OR NOT b)) with its
// E_PAREN nodes removed), so the printer adds parentheses around an operand
// that binds looser than its place allows; a tree the parser built never
// needs them, so its text is unchanged by this.
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "engine/builtins/function_registry.h"
#include "engine/parser/keywords.h"
#include "engine/parser/query_records.h"
#include "engine/parser/unparse_writer.h"
#include "engine/request/connection.h"
#include "utils/etc/collation.h"

namespace {

// Binding levels, loosest first: OR, AND, NOT, predicates, ||, + -, * /,
// prefix - ~, & | ^, primaries.
enum Level : int {
    // Only the order of the values counts: operand() adds parentheses when an operand's level is
    // less than the least its place accepts.
    L_OR = 1,
    L_AND = 2,
    L_NOT = 3,
    L_PREDICATE = 4,
    L_CONCAT = 5,
    L_ADD = 6,
    L_MUL = 7,
    // Prefix operators bind looser than the bit operators. So -(a & b) needs no added parentheses
    // (9 is not below 8), while a negated left operand of & gets them (8 is below 9).
    L_PREFIX = 8,
    L_BIT = 9,
    L_PRIMARY = 10,
};

// Declared ahead because not_level and level_of call each other.
int level_of(const pa_UnparseContext *u, const pa_Node *n);

// Gives the level of the text print_not will write, so the two switches must stay in step. NOT
// around IN, LIKE, BETWEEN or IS NULL is folded into the predicate, as in a NOT IN (...), and then
// binds as a predicate does.
int not_level(const pa_UnparseContext *u, const pa_Node *n) {
    const pa_Node *x = static_cast<const pa_Unary *>(n)->operand;
    if (x == nullptr) return L_NOT;
    switch (x->type) {
    case E_IN:
    case E_CONTAINS:
    case E_LIKE:
    case E_BETWEEN:
    case E_IS_NULL:
        return L_PREDICATE;
    case E_NOT:
        // Two NOTs cancel and the inner operand is printed bare, so its own level counts. NOT NOT
        // (a OR b) has level 1 and gets parentheses beneath an AND.
        return level_of(u, static_cast<const pa_Unary *>(x)->operand);
    default:
        return L_NOT;
    }
}

// Rates a node by the text it will print as, not by its type alone: folded NOTs, negative numbers
// and references that stand for an expression are looked through. A null node prints nothing and
// so never needs parentheses.
int level_of(const pa_UnparseContext *u, const pa_Node *n) {
    if (n == nullptr) return L_PRIMARY;
    switch (n->type) {
    case E_OR: return L_OR;
    case E_AND: return L_AND;
    case E_NOT: return not_level(u, n);
    case E_EQ:
    case E_NE:
    case E_GT:
    case E_GE:
    case E_LE:
    case E_LT:
    case E_LEFT_OUTER_EQ:
    case E_RIGHT_OUTER_EQ:
    case E_IN:
    case E_CONTAINS:
    case E_LIKE:
    case E_BETWEEN:
    case E_EXISTS:
    case E_IS_NULL:
    case E_IS_FALSE:
    case E_IS_TRUE:
    case E_IS_UNKNOWN:
    case E_TRUE:
        return L_PREDICATE;
    case E_CONCAT: return L_CONCAT;
    case E_ADD:
    case E_SUB: return L_ADD;
    case E_MUL:
    case E_DIV: return L_MUL;
    // With the percent option on, the operator is printed as a call of remainder, which needs no
    // parentheses in any place.
    case E_MOD: return (u->option_flags & PA_OPT_PERCENT_COMMENT) ? L_PRIMARY : L_MUL;
    case E_NEG:
    case E_BITNOT: return L_PREFIX;
    case E_BITAND:
    case E_BITOR:
    case E_BITXOR: return L_BIT;
    // A negative value prints with a leading minus and binds like a prefix operator: -5 & 3
    // becomes (-5) & 3.
    case E_INTEGER: return static_cast<const pa_IntegerLeaf *>(n)->value < 0 ? L_PREFIX : L_PRIMARY;
    case E_ALIAS_REF:
    case E_VIEW_COLUMN: {
        // Printed as what it stands for when it does.
        const pa_ColumnRef *r = static_cast<const pa_ColumnRef *>(n);
        if (r->target == nullptr) return L_PRIMARY;
        // This must give the same answer as the test in print_name_reference. Otherwise the
        // parentheses would be chosen for a name while a whole expression is printed, or the other
        // way round.
        bool stands_for = n->type == E_VIEW_COLUMN ? (r->ref_flags & PA_REF_MATERIALISED) == 0
                                                   : (r->ref_flags & PA_REF_STAYS_REFERENCE) == 0 || r->name == nullptr;
        if (!stands_for) return L_PRIMARY;
        const pa_Node *t = r->target;
        if (t->type == E_ALIAS) t = static_cast<const pa_Alias *>(t)->expr;
        return level_of(u, t);
    }
    // Leaves, calls and casts end up here, and so does E_PAREN, which is why parentheses already
    // in the tree are not doubled.
    default:
        return L_PRIMARY;
    }
}

// The operand, in parentheses when it binds looser than `least`.
void operand(pa_UnparseContext *u, const pa_Node *n, int least) {
    // With a + b as the left operand of *, level 6 is below the required 7, so ( a + b ) * c is
    // printed. Equal levels add nothing.
    if (n != nullptr && level_of(u, n) < least) {
        // The move to the operand's line comes before the parenthesis, so that the parenthesis
        // opens on that line and not at the end of the one before.
        unp_goto_line(u, n->line);
        unp_put_token(u, '(');
        unp_expression(u, n);
        unp_put_token(u, ')');
        return;
    }
    unp_expression(u, n);
}

// Operators of one character are their own token; the comparisons, outer joins and || have
// numbers. These don't follow the case order: 130 is less-than, 131 less-or-equal and 132
// greater-or-equal.
int binary_token(uint32_t type) {
    switch (type) {
    case E_ADD: return '+';
    case E_SUB: return '-';
    case E_MUL: return '*';
    case E_DIV: return '/';
    case E_MOD: return '%';
    case E_AND: return PA_KW_AND;
    case E_OR: return PA_KW_OR;
    case E_BITAND: return '&';
    case E_BITOR: return '|';
    case E_BITXOR: return '^';
    case E_EQ: return 127;
    case E_NE: return 128;
    case E_GT: return 129;
    case E_GE: return 132;
    case E_LE: return 131;
    case E_LT: return 130;
    case E_LEFT_OUTER_EQ: return 133;
    case E_RIGHT_OUTER_EQ: return 134;
    case E_CONCAT: return 155;
    default: return 0;
    }
}

// The least levels of a binary operator's two operands.
void operand_levels(uint32_t type, int *left, int *right) {
    switch (type) {
    // The right side must bind tighter than the operator itself. A chain leaning left, (a OR b) OR
    // c, prints bare, while a OR (b OR c) keeps its grouping.
    case E_OR: *left = L_OR, *right = L_AND; return;
    case E_AND: *left = L_AND, *right = L_NOT; return;
    case E_CONCAT: *left = L_ADD, *right = L_CONCAT; return;  // right-associative
    case E_ADD:
    // The stricter right side guards the value as well: 9 - (4 - 3) is 8, but without parentheses
    // it would read as (9 - 4) - 3, which is 2.
    case E_SUB: *left = L_ADD, *right = L_MUL; return;
    case E_MUL:
    case E_DIV:
    case E_MOD: *left = L_MUL, *right = L_PREFIX; return;
    case E_BITAND:
    case E_BITOR:
    case E_BITXOR: *left = L_BIT, *right = L_PRIMARY; return;
    // A comparison used as an operand of another comparison has level 4, below 5, and gets
    // parentheses.
    default: *left = L_CONCAT, *right = L_CONCAT; return;  // comparisons take expressions
    }
}

void print_binary(pa_UnparseContext *u, const pa_Binary *b) {
    int left, right;
    operand_levels(b->type, &left, &right);
    // In the second dialect a comparison with a literal NULL on the right is written as IS NULL or
    // IS NOT NULL. Both forms are predicates, so the level the caller worked out still holds. A
    // NULL on the left takes the ordinary path.
    if (u->dialect == PA_DIALECT_SECOND && (b->type == E_EQ || b->type == E_NE) && b->right != nullptr &&
        b->right->type == E_NULL) {
        operand(u, b->left, L_CONCAT);
        unp_put_token(u, PA_KW_IS);
        if (b->type == E_NE) unp_put_token(u, PA_KW_NOT);
        unp_put_token(u, PA_KW_NULL);
        return;
    }
    operand(u, b->left, left);
    // The line is changed before the operator is written, so in text spread over lines the
    // operator begins the line of the right operand.
    if (b->right != nullptr) unp_goto_line(u, b->right->line);
    unp_put_token(u, binary_token(b->type));
    operand(u, b->right, right);
}

// Serves the plain predicate and the folded NOT: print_not passes true, which puts NOT after the
// operand and before the keyword.
void print_in_list(pa_UnparseContext *u, const pa_InList *n, bool negated) {
    operand(u, n->operand, L_CONCAT);
    if (negated) unp_put_token(u, PA_KW_NOT);
    unp_put_token(u, n->type == E_IN ? PA_KW_IN : PA_KW_CONTAINS);
    unp_paren_list(u, n->values);
}

void print_like(pa_UnparseContext *u, const pa_Ternary *t, bool negated) {
    operand(u, t->first, L_CONCAT);
    if (negated) unp_put_token(u, PA_KW_NOT);
    unp_put_token(u, PA_KW_LIKE);
    operand(u, t->second, L_CONCAT);
    // The escape text is optional; without it the predicate ends at the pattern.
    if (t->third != nullptr) {
        unp_put_token(u, PA_KW_ESCAPE);
        operand(u, t->third, L_CONCAT);
    }
}

void print_between(pa_UnparseContext *u, const pa_Ternary *t, bool negated) {
    operand(u, t->first, L_CONCAT);
    if (negated) unp_put_token(u, PA_KW_NOT);
    unp_put_token(u, PA_KW_BETWEEN);
    // The bounds are held to the level of ||, so a bound that is itself an AND gets parentheses.
    // Bare, its AND would be taken for the one that separates the two bounds.
    operand(u, t->second, L_CONCAT);
    unp_put_token(u, PA_KW_AND);
    operand(u, t->third, L_CONCAT);
}

void print_not(pa_UnparseContext *u, const pa_Unary *n) {
    const pa_Node *x = n->operand;
    switch (x != nullptr ? x->type : 0u) {
    case E_IN:
    case E_CONTAINS: print_in_list(u, static_cast<const pa_InList *>(x), true); return;
    case E_LIKE: print_like(u, static_cast<const pa_Ternary *>(x), true); return;
    case E_BETWEEN: print_between(u, static_cast<const pa_Ternary *>(x), true); return;
    // The pair of NOTs is dropped. No parentheses are considered here, as the caller has already
    // done so with the level from not_level.
    case E_NOT: unp_expression(u, static_cast<const pa_Unary *>(x)->operand); return;
    case E_IS_NULL:
        operand(u, static_cast<const pa_Unary *>(x)->operand, L_CONCAT);
        unp_put_token(u, PA_KW_IS);
        unp_put_token(u, PA_KW_NOT);
        unp_put_token(u, PA_KW_NULL);
        return;
    default:
        unp_put_token(u, PA_KW_NOT);
        // An AND or OR beneath NOT gets parentheses, since bare NOT a AND b would negate a alone.
        // A comparison binds tighter, so NOT a = b stays as it is.
        operand(u, x, L_NOT);
        return;
    }
}

// Recognises a call by its function name, which must be held as a plain column node; other forms
// of call don't match. The connection's character set decides whether the names are equal, and
// without one the bytes must match exactly.
bool is_nullable_constant(const pa_UnparseContext *u, const pa_Call *c) {
    if (c->type != E_FUNC || c->name == nullptr || c->name->type != E_COLUMN) return false;
    const char *name = static_cast<const pa_ColumnRef *>(c->name)->name;
    if (name == nullptr) return false;
    return u->charset != nullptr ? u->charset->Compare(name, "nullable_constant") == 0
                                 : strcmp(name, "nullable_constant") == 0;
}

void print_call(pa_UnparseContext *u, const pa_Call *c) {
    if (is_nullable_constant(u, c)) {
        // The wrapper is left out of the text and its first argument is printed in its place.
        if (c->args != nullptr) unp_expression(u, static_cast<const pa_Node *>(c->args->item));
        return;
    }
    if (c->call_flags & PA_CALL_WITH_NEW) unp_put_token(u, PA_KW_NEW);
    unp_expression(u, c->name);
    const pa_Window *w = c->window;
    unp_put_token(u, '(');
    // A call with no argument list prints a star, as in COUNT(*). A star can also come from a null
    // item within a list, which unp_item_list handles.
    if (c->args != nullptr) {
        unp_expression_list(u, c->args);
        // An ordered aggregate has its ORDER BY inside the parentheses, after the arguments. The
        // window part after the closing parenthesis skips it for that reason.
        if (w != nullptr && (w->flags & PA_WINDOW_ORDERED_AGGREGATE)) {
            unp_put_token(u, PA_KW_ORDER);
            unp_put_token(u, PA_KW_BY);
            unp_order_items(u, w->order_by);
        }
        // IGNORE NULLS is written before the closing parenthesis, and just when there are
        // arguments for it to follow.
        if (c->call_flags2 & 0x10) {
            unp_put_token(u, PA_KW_IGNORE);
            unp_put_token(u, PA_KW_NULLS);
        }
    } else {
        unp_put_token(u, '*');
    }
    unp_put_token(u, ')');
    if (w != nullptr && !(w->flags & PA_WINDOW_ORDERED_AGGREGATE)) {
        if (w->flags & PA_WINDOW_WITHIN_GROUP) {
            unp_put_token(u, PA_KW_WITHIN);
            unp_put_token(u, PA_KW_GROUP);
        } else {
            unp_put_token(u, PA_KW_OVER);
        }
        // A reference to a named window prints the name alone after OVER or WITHIN GROUP;
        // otherwise the whole specification is written.
        if (w->flags & PA_WINDOW_NAME_ONLY) unp_put_identifier(u, w->name);
        else unp_window_spec(u, w);
    }
}

// IF, CASE and the WHEN chain.
void print_conditional(pa_UnparseContext *u, const pa_Ternary *t) {
    // Kept because t moves along the chain while the closing word depends on where it began: ENDIF
    // for IF, END for CASE. A chain entered at WHEN closes with nothing, as the E_CASE_VALUE
    // caller writes END itself.
    uint32_t head = t->type;
    if (head == E_CASE) {
        if (t->first != nullptr) unp_goto_line(u, t->first->line);
        unp_put_token(u, PA_KW_CASE);
    }
    for (;;) {
        unp_put_token(u, t->type == E_IF ? PA_KW_IF : PA_KW_WHEN);
        unp_expression(u, t->first);
        unp_put_token(u, PA_KW_THEN);
        unp_expression(u, t->second);
        const pa_Node *third = t->third;
        // A WHEN in the third place is the next branch; anything else there is the ELSE value.
        // With CASE (a, 1, WHEN (b, 2, 3)) the loop runs twice and prints CASE WHEN a THEN 1 WHEN
        // b THEN 2 ELSE 3 END.
        if (third != nullptr && third->type == E_WHEN) {
            t = static_cast<const pa_Ternary *>(third);
            continue;
        }
        if (third != nullptr) {
            // An ELSE value without a source line gets a line break of its own, since it gives no
            // line to move to.
            if (third->line == 0) unp_line_break(u);
            unp_put_token(u, PA_KW_ELSE);
            unp_expression(u, third);
            unp_line_break(u);
        } else if (t->first != nullptr && t->second != nullptr && t->first->line != t->second->line) {
            unp_line_break(u);
        }
        break;
    }
    if (head == E_IF) unp_put_token(u, PA_KW_ENDIF);
    else if (head == E_CASE) unp_put_token(u, PA_KW_END);
}

void print_cast(pa_UnparseContext *u, const pa_Cast *c) {
    // CAST has no place for a style, so a style forces CONVERT in either dialect. The order turns
    // round with it: CONVERT takes the type first, CAST the operand.
    if (u->dialect == PA_DIALECT_SECOND || c->style != nullptr) {
        unp_put_token(u, PA_KW_CONVERT);
        unp_put_token(u, '(');
        unp_data_type(u, c->data_type);
        unp_put_token(u, ',');
        unp_expression(u, c->operand);
        // A style node that is NULL selects the CONVERT form but is not printed as a third
        // argument.
        if (c->style != nullptr && c->style->type != E_NULL) {
            unp_put_token(u, ',');
            unp_expression(u, c->style);
        }
        unp_put_token(u, ')');
        return;
    }
    unp_put_token(u, PA_KW_CAST);
    unp_put_token(u, '(');
    unp_expression(u, c->operand);
    unp_put_token(u, PA_KW_AS);
    unp_data_type(u, c->data_type);
    unp_put_token(u, ')');
}

void print_alias(pa_UnparseContext *u, const pa_Alias *a) {
    // The second dialect's name = expression form only for an item of a
    // select list: elsewhere (an XMLFOREST argument, say) it would read as
    // a comparison or a named argument, and a name beginning with "@"
    // would read as an assignment to that variable.
    if (u->dialect == PA_DIALECT_SECOND && a->alias_name != nullptr && u->select_item == a &&
        a->alias_name[0] != '@') {
        // In this form a name that needs quoting is written as a string literal; other names are
        // written as plain words.
        if (pa_needs_quotes(a->alias_name, u->charset)) unp_put_string_literal(u, a->alias_name, strlen(a->alias_name));
        else unp_put_word(u, a->alias_name, strlen(a->alias_name));
        unp_put_token(u, '=');
        unp_expression(u, a->expr);
        return;
    }
    // The general form, expression AS name. An alias node without a name prints just its
    // expression.
    unp_expression(u, a->expr);
    if (a->alias_name != nullptr) {
        unp_put_token(u, PA_KW_AS);
        unp_put_identifier(u, a->alias_name);
    }
}

// Tries the cases in a fixed order: the host's printer for an unresolved column, the expression a
// reference stands for, and last the name with its owner and qualifier.
void print_name_reference(pa_UnparseContext *u, const pa_ColumnRef *r) {
    if ((u->flags & PA_UNP_HOST_PRINTER) && r->type == E_COLUMN && (r->ref_flags & PA_REF_UNRESOLVED)) {
        // The host's printer writes straight to the output, past the writer, so the writer's state
        // is kept by hand: the pending space is put first, and afterwards the column is moved on,
        // the last character forgotten and a space requested.
        if (u->flags & PA_UNP_PENDING_SPACE) unp_put_char(u, ' ');
        u->host_printer->PrintNameReference(u->out, r);
        u->column++;
        u->last = 0;
        u->flags |= PA_UNP_PENDING_SPACE;
        return;
    }
    // A plain column is printed by name even when it has a target; view columns and alias
    // references are the types that can give way to what they point to.
    if (r->target != nullptr) {
        bool stands_for = r->type == E_VIEW_COLUMN ? (r->ref_flags & PA_REF_MATERIALISED) == 0
                        : r->type == E_ALIAS_REF ? (r->ref_flags & PA_REF_STAYS_REFERENCE) == 0 || r->name == nullptr
                                                 : false;
        if (stands_for) {
            const pa_Node *t = r->target;
            // The alias wrapper is taken off so that AS and the name don't turn up in the middle
            // of an expression.
            if (r->type == E_ALIAS_REF && t->type == E_ALIAS) t = static_cast<const pa_Alias *>(t)->expr;
            unp_expression(u, t);
            return;
        }
    }
    unp_set_line(u, r->line);
    bool prefix = false;
    if (r->owner != nullptr) {
        unp_put_identifier(u, r->owner);
        unp_put_dot(u);
        prefix = true;
    }
    // Here the qualifier is the whole reference: it ends the text, with no dot and no column after
    // it.
    if (r->ref_flags & PA_REF_QUALIFIER_ONLY) {
        unp_put_identifier(u, r->qualifier);
        return;
    }
    if (r->qualifier != nullptr) {
        // A column of a table that took a merged view's place is qualified
        // by the name the table prints under.
        const char *qualifier = r->qualifier;
        if (r->type == E_COLUMN && r->table != nullptr && r->table->type == E_TABLE_NAME) {
            const pa_TableName *t = static_cast<const pa_TableName *>(r->table);
            // A correlation name wins, since a table that has one is known by it in the rest of
            // the query. The display name replaces the qualifier when there is none.
            if (t->correlation == nullptr && t->display_name != nullptr) qualifier = t->display_name;
        }
        unp_put_identifier(u, qualifier);
        unp_put_dot(u);
        prefix = true;
    }
    if (r->name == nullptr) {
        // A reference without a name means all columns. The star is put as a bare character, and
        // after a prefix no space is added, so that t.* stays together.
        if (!prefix && (u->flags & PA_UNP_PENDING_SPACE)) unp_put_char(u, ' ');
        unp_put_char(u, '*');
        u->flags |= PA_UNP_PENDING_SPACE;
        return;
    }
    // A name standing alone goes through the variable printer; after a dot it is a plain
    // identifier.
    if (prefix) unp_put_identifier(u, r->name);
    else unp_put_variable_name(u, r->name);
}

// With neither object nor member the node is just a shell around its target, which is printed
// instead.
void print_member(pa_UnparseContext *u, const pa_Member *m) {
    if (m->object == nullptr && m->member == nullptr) {
        unp_expression(u, m->target);
        return;
    }
    if (m->object != nullptr) unp_expression(u, m->object);
    if (m->member_flags & 0x02) unp_put_token(u, 136);
    else unp_put_dot(u);
    unp_expression(u, m->member);
}

void print_text_pieces(pa_UnparseContext *u, const pa_Constant *c) {
    // The N must touch the opening quote, as in N'abc'. A pending space is therefore written
    // before the N and the request cleared after it.
    if (c->text_flags & PA_TEXT_NATIONAL) {
        if (u->flags & PA_UNP_PENDING_SPACE) unp_put_char(u, ' ');
        unp_put_char(u, 'N');
        u->flags &= uint8_t(~PA_UNP_PENDING_SPACE);
    }
    if (c->type == E_STRING) {
        unp_put_string_literal(u, c->text, c->text_len);
        return;
    }
    if (c->text_flags & PA_TEXT_BINARY) {
        // A long binary literal: one hexadecimal text over all its pieces.
        static const char digits[] = "0123456789ABCDEF";
        // The first piece goes through the binary printer; the loop then appends bare digits, high
        // half first, so a byte A7 in a later piece adds A and 7 to the same literal.
        unp_put_binary(u, reinterpret_cast<const uint8_t *>(c->text), c->text_len);
        for (const pa_Constant *p = c->next_piece; p != nullptr; p = p->next_piece)
            for (size_t i = 0; i < p->text_len; ++i) {
                const uint8_t b = uint8_t(p->text[i]);
                unp_put_char(u, digits[b >> 4]);
                unp_put_char(u, digits[b & 15]);
            }
        return;
    }
    // A chain of pieces: one pair of quotes around them all.
    if (u->flags & PA_UNP_PENDING_SPACE) unp_put_char(u, ' ');
    unp_put_char(u, '\'');
    // Each piece is escaped by itself while the quotes are written once outside the loop, so the
    // chain reads back as one string.
    for (const pa_Constant *p = c; p != nullptr; p = p->next_piece) unp_put_escaped(u, p->text, p->text_len, '\'');
    u->last = 0;
    unp_put_char(u, '\'');
    // No pending space after it, as after a float text.
    u->flags &= uint8_t(~PA_UNP_PENDING_SPACE);
}

// Prints the number from its stored text, with no conversion that could change its digits.
void print_float(pa_UnparseContext *u, const pa_Constant *c) {
    if (u->flags & PA_UNP_PENDING_SPACE) unp_put_char(u, ' ');
    unp_put_text(u, c->text, c->text_len);
    // A following word must not join the number: "5else" would read as an
    // exponent.
    u->flags |= PA_UNP_PENDING_SPACE;
}

// There are three forms: the host's own printing, a colon and the variable's name, or a numbered
// marker such as ?(3) for index 3.
void print_host_variable(pa_UnparseContext *u, const pa_HostVar *h) {
    if (u->flags & PA_UNP_PENDING_SPACE) unp_put_char(u, ' ');
    if (u->flags & PA_UNP_HOST_PRINTER) {
        u->host_printer->PrintHostVariable(u->out, h->index);
        u->column++;
        u->last = 0;
    } else if (h->var_name != nullptr) {
        unp_put_char(u, ':');
        unp_put_cstr(u, h->var_name);
    } else {
        // A parameter marker: its number keeps its place among the
        // statement's host variables when read back.
        char text[16];
        snprintf(text, sizeof text, "?(%u)", unsigned(h->index));
        unp_put_cstr(u, text);
    }
    u->flags |= PA_UNP_PENDING_SPACE;
}

// "(" X1 "," X2 ")".
void print_pair(pa_UnparseContext *u, const pa_Binary *b) {
    unp_put_token(u, '(');
    unp_expression(u, b->left);
    unp_put_token(u, ',');
    unp_expression(u, b->right);
    unp_put_token(u, ')');
}

void print_words(pa_UnparseContext *u, std::initializer_list<int> tokens) {
    for (int t : tokens) unp_put_token(u, t);
}

// Reached for the leaf class only. Each case casts the node to the record its type implies, so a
// new leaf type needs its own case; without one it raises.
void print_leaf(pa_UnparseContext *u, const pa_Node *n) {
    switch (n->type) {
    case E_COLUMN:
    case E_ALIAS_REF:
    case E_QUERY_COLUMN:
        print_name_reference(u, static_cast<const pa_ColumnRef *>(n));
        return;
    case E_IDENT: unp_put_identifier(u, static_cast<const pa_Constant *>(n)->text); return;
    case E_HOSTVAR: print_host_variable(u, static_cast<const pa_HostVar *>(n)); return;
    case E_NUMERIC: unp_put_decimal(u, static_cast<const pa_NumericLeaf *>(n)->value); return;
    case E_INTEGER: unp_put_int32(u, static_cast<const pa_IntegerLeaf *>(n)->value); return;
    // A hexadecimal integer is kept as bytes and is written just like a binary literal.
    case E_HEX_INTEGER:
    case E_BINARY: {
        const pa_Constant *c = static_cast<const pa_Constant *>(n);
        unp_put_binary(u, reinterpret_cast<const uint8_t *>(c->text), c->text_len);
        return;
    }
    case E_FLOAT: print_float(u, static_cast<const pa_Constant *>(n)); return;
    case E_STRING:
    case E_STRING_PIECES: print_text_pieces(u, static_cast<const pa_Constant *>(n)); return;
    case E_TYPED_LITERAL: {
        const pa_TypedLiteral *t = static_cast<const pa_TypedLiteral *>(n);
        char text[24];
        // The letter and number are written inside the marker, as in ?(!d7) for letter d and
        // number 7. The buffer holds the longest form, which takes 16 characters with its final
        // zero.
        snprintf(text, sizeof text, "?(!%c%u)", t->kind_letter, unsigned(t->value_no));
        if (u->flags & PA_UNP_PENDING_SPACE) unp_put_char(u, ' ');
        unp_put_cstr(u, text);
        u->flags |= PA_UNP_PENDING_SPACE;
        return;
    }
    case E_NULL: unp_put_token(u, PA_KW_NULL); return;
    case E_CURRENT_USER: print_words(u, {PA_KW_CURRENT, PA_KW_USER}); return;
    case E_CURRENT_REMOTE_USER: print_words(u, {PA_KW_CURRENT, PA_KW_REMOTE, PA_KW_USER}); return;
    case E_CURRENT_PUBLISHER: print_words(u, {PA_KW_CURRENT, PA_KW_PUBLISHER}); return;
    case E_CURRENT_DATABASE: print_words(u, {PA_KW_CURRENT, PA_KW_DATABASE}); return;
    case E_CURRENT_DATE: print_words(u, {PA_KW_CURRENT, PA_KW_DATE}); return;
    case E_CURRENT_TIME: print_words(u, {PA_KW_CURRENT, PA_KW_TIME}); return;
    case E_CURRENT_TIMESTAMP: print_words(u, {PA_KW_CURRENT, PA_KW_TIMESTAMP}); return;
    case E_CURRENT_UTC_TIMESTAMP: print_words(u, {PA_KW_CURRENT, PA_KW_UTC, PA_KW_TIMESTAMP}); return;
    case E_SQLCODE: unp_put_token(u, PA_KW_SQLCODE); return;
    case E_SQLSTATE: unp_put_token(u, PA_KW_SQLSTATE); return;
    case E_AUTOINCREMENT: unp_put_token(u, PA_KW_AUTOINCREMENT); return;
    case E_GLOBAL_AUTOINCREMENT: {
        print_words(u, {PA_KW_GLOBAL, PA_KW_AUTOINCREMENT});
        const pa_Node *size = static_cast<const pa_GlobalAutoincrement *>(n)->operand;
        // The partition size is optional. A missing node and a NULL node both print the words
        // alone, without parentheses.
        if (size != nullptr && size->type != E_NULL) {
            unp_put_token(u, '(');
            unp_expression(u, size);
            unp_put_token(u, ')');
        }
        return;
    }
    case E_DEFAULT: unp_put_token(u, PA_KW_DEFAULT); return;
    case E_TIMESTAMP_DEFAULT: unp_put_token(u, PA_KW_TIMESTAMP); return;
    case E_UTC_TIMESTAMP_DEFAULT: print_words(u, {PA_KW_UTC, PA_KW_TIMESTAMP}); return;
    case E_LAST_USER: print_words(u, {PA_KW_LAST, PA_KW_USER}); return;
    // A check item has no text of its own and prints as its condition.
    case E_CHECK_ITEM: unp_expression(u, static_cast<const pa_CheckItem *>(n)->condition); return;
    case E_TRUE:
        // Truth is written as a comparison, which is why level_of rates this leaf as a predicate.
        // The text brings its own spaces, so the pending one is dropped.
        u->last = 0;
        unp_put_cstr(u, " 1=1 ");
        u->flags &= uint8_t(~PA_UNP_PENDING_SPACE);
        return;
    case E_DATEPART: {
        // An odd code was written as the short name, an even one as the long.
        const char *name = datepart_name(static_cast<const pa_IntegerLeaf *>(n)->value);
        // Tested before the length is taken: an unknown code has no name.
        if (name == nullptr) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
        unp_put_word(u, name, strlen(name));
        return;
    }
    default: unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    }
}

void print_unary(pa_UnparseContext *u, const pa_Unary *n) {
    const pa_Node *x = n->operand;
    switch (n->type) {
    case E_NEG:
        unp_put_token(u, '-');
        // A sum is looser than the prefix level (6 against 8) and gets parentheses, so -(a + b)
        // doesn't turn into (-a) + b.
        operand(u, x, L_PREFIX);
        return;
    case E_BITNOT:
        unp_put_token(u, '~');
        operand(u, x, L_PREFIX);
        return;
    case E_PAREN:
        unp_put_token(u, '(');
        // No level is checked here: the parentheses being written already hold an operand of any
        // level together.
        unp_expression(u, x);
        unp_put_token(u, ')');
        return;
    case E_ANY: unp_put_token(u, PA_KW_ANY); unp_expression(u, x); return;
    case E_ALL: unp_put_token(u, PA_KW_ALL); unp_expression(u, x); return;
    case E_EXISTS: unp_put_token(u, PA_KW_EXISTS); unp_expression(u, x); return;
    case E_UPDATE_TEST:
    case E_CONFLICT_TEST:
        unp_put_token(u, n->type == E_UPDATE_TEST ? PA_KW_UPDATE : PA_KW_CONFLICT);
        unp_put_token(u, '(');
        unp_expression(u, x);
        unp_put_token(u, ')');
        return;
    case E_TRIGGER_EVENT: {
        // The operand is an integer holding the node type of a statement, so E_INSERT in it prints
        // INSERTING.
        int32_t v = x != nullptr && x->type == E_INTEGER ? static_cast<const pa_IntegerLeaf *>(x)->value : 0;
        if (v == E_INSERT) unp_put_token(u, PA_KW_INSERTING);
        else if (v == E_UPDATE) unp_put_token(u, PA_KW_UPDATING);
        else if (v == E_DELETE) unp_put_token(u, PA_KW_DELETING);
        return;
    }
    case E_NOT: print_not(u, n); return;
    case E_IS_NULL:
    case E_IS_FALSE:
    case E_IS_TRUE:
    case E_IS_UNKNOWN: {
        operand(u, x, L_CONCAT);
        unp_put_token(u, PA_KW_IS);
        static const int words[] = {PA_KW_NULL, PA_KW_FALSE, PA_KW_TRUE, PA_KW_UNKNOWN};
        // The index is the distance from E_IS_NULL. The table must keep the order of the four node
        // types, which must be consecutive.
        unp_put_token(u, words[n->type - E_IS_NULL]);
        return;
    }
    case E_DISTINCT_ARG: unp_put_token(u, PA_KW_DISTINCT); unp_expression(u, x); return;
    // The operand is a call used as a carrier for the arguments: its list is printed and its own
    // name is not.
    case E_TSEQUAL: {
        unp_put_token(u, PA_KW_TSEQUAL);
        unp_put_token(u, '(');
        if (x != nullptr && pa_node_class(x->type) == PA_CLASS_CALL)
            unp_expression_list(u, static_cast<const pa_Call *>(x)->args);
        unp_put_token(u, ')');
        return;
    }
    default:
        unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    }
}

}  // namespace

// Dispatches on the node's class, which tells the record to cast to, and then on the type within
// it. Null prints nothing, so a caller whose syntax needs an operand must test for it. The
// printers call back into this function for their operands, hence the stack check at each level.
void unp_expression(pa_UnparseContext *u, const pa_Node *n) {
    if (n == nullptr) return;
    unp_check_stack(u);
    unp_goto_line(u, n->line);
    switch (pa_node_class(n->type)) {
    case PA_CLASS_LEAF: print_leaf(u, n); return;
    case PA_CLASS_UNARY: print_unary(u, static_cast<const pa_Unary *>(n)); return;
    case PA_CLASS_BINARY: {
        const pa_Binary *b = static_cast<const pa_Binary *>(n);
        switch (n->type) {
        case E_ESTIMATE:
            print_pair(u, b);
            return;
        case E_MOD:
            if ((u->option_flags & PA_OPT_PERCENT_COMMENT) == 0) {
                // "%" reads back as the same operator; where it starts a
                // comment the function form stands in.
                print_binary(u, b);
                return;
            }
            // The two operands are separated by the comma and the parentheses of the call, so they
            // are printed without regard to their levels.
            unp_put_word(u, "remainder", 9);
            print_pair(u, b);
            return;
        // CASE with a value to compare: the left side is that value, the right side a WHEN chain.
        // print_conditional closes such a chain with nothing, so END is written here.
        case E_CASE_VALUE:
            unp_put_token(u, PA_KW_CASE);
            unp_expression(u, b->left);
            unp_expression(u, b->right);
            unp_put_token(u, PA_KW_END);
            return;
        case E_MEMBER_ASSIGN:
            unp_expression(u, b->left);
            unp_put_token(u, '=');
            unp_expression(u, b->right);
            return;
        case E_NONE: unp_raise(u, PA_STATUS_UNPARSE_ERROR);
        default: print_binary(u, b); return;
        }
    }
    case PA_CLASS_TERNARY: {
        const pa_Ternary *t = static_cast<const pa_Ternary *>(n);
        if (n->type == E_LIKE) print_like(u, t, false);
        else if (n->type == E_BETWEEN) print_between(u, t, false);
        else print_conditional(u, t);
        return;
    }
    case PA_CLASS_CALL: print_call(u, static_cast<const pa_Call *>(n)); return;
    case PA_CLASS_IN_LIST: print_in_list(u, static_cast<const pa_InList *>(n), false); return;
    case PA_CLASS_CAST: print_cast(u, static_cast<const pa_Cast *>(n)); return;
    case PA_CLASS_ALIAS: print_alias(u, static_cast<const pa_Alias *>(n)); return;
    case PA_CLASS_MEMBER: print_member(u, static_cast<const pa_Member *>(n)); return;
    case PA_CLASS_VIEW_COLUMN: print_name_reference(u, static_cast<const pa_ColumnRef *>(n)); return;
    case PA_CLASS_BLOCK:
    case PA_CLASS_JOIN:
        // Table names and variable assignments share these classes with queries, so they are
        // picked out by type before the query test.
        if (n->type == E_TABLE_NAME) {
            unp_table_reference(u, static_cast<const pa_TableName *>(n), UNP_NO_STATEMENT);
        } else if (n->type == E_SET_VAR) {
            const pa_SetVar *s = static_cast<const pa_SetVar *>(n);
            unp_expression(u, s->variable);
            unp_put_token(u, '=');
            unp_expression(u, s->expr);
        } else if ((n->type >= E_FROM_ITEM && n->type <= E_EXCEPT) || pa_node_class(n->type) == PA_CLASS_JOIN) {
            unp_query(u, n);
        } else {
            unp_raise(u, PA_STATUS_UNPARSE_ERROR);
        }
        return;
    default:
        unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    }
}

void unp_keyword_expression(pa_UnparseContext *u, int token, const pa_Node *node) {
    // An absent clause prints neither its keyword nor an expression, so callers can pass an
    // optional node untested.
    if (node == nullptr) return;
    unp_goto_line(u, node->line);
    unp_put_token(u, token);
    unp_expression(u, node);
}

void unp_expression_list(pa_UnparseContext *u, const pa_List *list) { unp_item_list(u, list, false); }

void unp_item_list(pa_UnparseContext *u, const pa_List *list, bool select_list) {
    for (const pa_List *l = list; l != nullptr; l = l->next) {
        const pa_Node *item = static_cast<const pa_Node *>(l->item);
        // A null item in a list stands for the star.
        if (item == nullptr) {
            unp_put_token(u, '*');
        } else {
            const pa_Node *saved = u->select_item;
            // Tells print_alias which node is itself a select-list item. Other lists clear the
            // mark, so an alias among a function's arguments doesn't take the name = expression
            // form. The old value is put back because an item may contain a query with a list of
            // its own.
            u->select_item = select_list ? item : nullptr;
            // An item that is a comparison or looser gets parentheses; arithmetic and || print
            // bare.
            operand(u, item, L_CONCAT);
            u->select_item = saved;
        }
        if (l->next != nullptr) {
            unp_put_token(u, ',');
            if (l->next->line != 0) unp_goto_line(u, l->next->line);
        }
    }
}

void unp_paren_list(pa_UnparseContext *u, const pa_List *list) {
    // Asks for a space ahead of the parenthesis whatever was printed before. The space after the
    // closing one is written at once, so the request is cleared at the end to avoid a second.
    u->flags |= PA_UNP_PENDING_SPACE;
    unp_put_token(u, '(');
    unp_put_char(u, ' ');
    unp_expression_list(u, list);
    unp_put_token(u, ')');
    unp_put_char(u, ' ');
    u->flags &= uint8_t(~PA_UNP_PENDING_SPACE);
}

// Walks down the right side in a loop and recurses for the left. A chain leaning left, (a AND b)
// AND c, prints as a AND b AND c.
void unp_search_condition(pa_UnparseContext *u, const pa_Node *n) {
    while (n != nullptr) {
        unp_check_stack(u);
        unp_goto_line(u, n->line);
        if (n->type == E_AND) {
            const pa_Binary *b = static_cast<const pa_Binary *>(n);
            // An OR on either side keeps its grouping, and so does an AND on
            // the right (the chain reads back leaning left).
            if (b->left != nullptr && level_of(u, b->left) < L_AND) operand(u, b->left, L_AND);
            else unp_search_condition(u, b->left);
            if (b->right != nullptr) unp_goto_line(u, b->right->line);
            unp_put_token(u, PA_KW_AND);
            if (b->right != nullptr && (b->right->type == E_AND || level_of(u, b->right) < L_NOT)) {
                // The right side is an AND or OR here, at level 1 or 2, so asking for the primary
                // level is sure to put parentheses around it: a AND (b AND c) keeps its shape.
                operand(u, b->right, L_PRIMARY);
                return;
            }
            n = b->right;
            continue;
        }
        if (n->type == E_PAREN) {
            unp_put_token(u, '(');
            // The inside is printed as a search condition again, so the same grouping rules hold
            // within the parentheses.
            unp_search_condition(u, static_cast<const pa_Unary *>(n)->operand);
            unp_put_token(u, ')');
            return;
        }
        unp_expression(u, n);
        return;
    }
}

void unp_condition_list(pa_UnparseContext *u, int token, const pa_List *list) {
    const pa_List *last = nullptr;
    for (const pa_List *l = list; l != nullptr; l = l->next) {
        const pa_Node *c = static_cast<const pa_Node *>(l->item);
        if (c != nullptr) unp_goto_line(u, c->line);
        // The first condition gets the caller's keyword and the later ones AND. A list of x and y
        // under WHERE prints WHERE x AND y.
        unp_put_token(u, l == list ? token : PA_KW_AND);
        // Each item is one operand of the joining ANDs. An OR has to be enclosed, or WHERE a AND b
        // OR c would change the meaning of the list a, b OR c; an AND is enclosed too and stays
        // one group.
        if (c != nullptr && level_of(u, c) < L_NOT) {
            unp_put_token(u, '(');
            unp_expression(u, c);
            unp_put_token(u, ')');
        } else {
            unp_expression(u, c);
        }
        last = l;
    }
    // A list cell carries a line number apart from its condition's. The text moves on to the last
    // cell's line before whatever follows.
    if (last != nullptr && last->line != 0) unp_goto_line(u, last->line);
}

namespace {

// The WHERE walk below one node: its attached conditions, then down its
// input; a join's left input is walked first, then its right input.
void where_walk(pa_UnparseContext *u, int *token, const pa_Node *n) {
    while (n != nullptr) {
        unp_check_stack(u);
        pa_NodeClass cls = pa_node_class(n->type);
        // A table name falls within these classes but ends the walk before the cast to a block; so
        // does any node of another class.
        if ((cls != PA_CLASS_BLOCK && cls != PA_CLASS_JOIN) || n->type == E_TABLE_NAME) return;
        const pa_Block *b = static_cast<const pa_Block *>(n);
        if (b->predicates != nullptr) {
            // The token is shared through the pointer: the first block with conditions uses it,
            // typically WHERE, and from then on it is AND. Blocks without conditions leave it
            // alone.
            unp_condition_list(u, *token, b->predicates);
            *token = PA_KW_AND;
        }
        if (cls == PA_CLASS_JOIN) {
            // The conditions placed on the null-supplying input of a LEFT or
            // RIGHT join filter that input only: the join prints them with
            // its ON condition.
            const pa_Node *left = b->input;
            if (left == nullptr) return;
            // In a RIGHT join the left input supplies the nulls and is passed over. Its conditions
            // moved up to WHERE would also remove the rows the join fills with nulls.
            if (!unp_supplies_nulls(n->type, false)) where_walk(u, token, left);
            pa_NodeClass lc = pa_node_class(left->type);
            // The right input has no field of its own in the join: it is linked behind the left
            // one through next.
            n = lc == PA_CLASS_BLOCK || lc == PA_CLASS_JOIN ? static_cast<const pa_Block *>(left)->next : nullptr;
            // In a LEFT join the right input supplies the nulls, so the walk ends here. For a LEFT
            // JOIN b the conditions on a are printed and those on b are left to the join.
            if (unp_supplies_nulls(b->type, true)) return;
            continue;
        }
        // A FROM item's table (or derived query) has conditions of its own.
        // UPDATE and DELETE go on into their FROM tree as a SELECT does.
        if (n->type != E_SELECT && n->type != E_GROUP && n->type != E_UPDATE && n->type != E_DELETE) return;
        n = b->input;
        // A nested SELECT or set operation prints its own WHERE, so its conditions must not be
        // drawn into this one.
        if (n != nullptr && (n->type == E_SELECT || (n->type >= E_UNION && n->type <= E_EXCEPT))) return;
    }
}

}  // namespace

// Works on its own copy of the token, so the caller isn't told whether anything was printed.
void unp_where_of(pa_UnparseContext *u, int token, const pa_Node *query) { where_walk(u, &token, query); }

// Here the caller's token changes with the first condition, so several walks, or a walk and
// further conditions, can share one WHERE.
void unp_where_walk(pa_UnparseContext *u, int *token, const pa_Node *node) { where_walk(u, token, node); }

// A LEFT join fills in nulls for its right input, a RIGHT join for its left. The range tests rely
// on the join types of each side being numbered together, from the plain form up to the KEY form.
bool unp_supplies_nulls(uint32_t join_type, bool right_input) {
    if (right_input) return join_type >= E_LEFT_JOIN && join_type <= E_KEY_LEFT_JOIN;
    return join_type >= E_RIGHT_JOIN && join_type <= E_KEY_RIGHT_JOIN;
}

// ---- data types -----------------------------------------------------------------

void unp_data_type(pa_UnparseContext *u, const pa_DataType *t) {
    if (t == nullptr) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    // A type known by name is printed by that name, and its base type, length and scale are not
    // looked at.
    if (t->type_name != nullptr) {
        unp_put_identifier(u, t->type_name);
        return;
    }
    auto length_part = [u, t](bool characters_allowed) {
        // A length below 1 means none was given, and the parentheses are left out.
        if (t->length < 1) return;
        unp_put_token(u, '(');
        unp_put_int32(u, t->length);
        // For character types a scale of 1 marks a length counted in characters: length 20 with
        // scale 1 prints VARCHAR(20 CHAR). The other types pass false and ignore it.
        if (characters_allowed && t->scale == 1) unp_put_token(u, PA_KW_CHAR);
        unp_put_token(u, ')');
    };
    switch (t->base_type) {
    case 1: unp_put_token(u, PA_KW_BIT); return;
    case 2: unp_put_token(u, PA_KW_TINYINT); return;
    case 3: unp_put_token(u, PA_KW_SMALLINT); return;
    case 4: print_words(u, {PA_KW_UNSIGNED, PA_KW_SMALLINT}); return;
    case 5: unp_put_token(u, PA_KW_INTEGER); return;
    case 6: print_words(u, {PA_KW_UNSIGNED, PA_KW_INTEGER}); return;
    case 7: unp_put_token(u, PA_KW_BIGINT); return;
    case 8: print_words(u, {PA_KW_UNSIGNED, PA_KW_BIGINT}); return;
    case 9:
    case 10:
        unp_put_token(u, t->base_type == 9 ? PA_KW_NUMERIC : PA_KW_DECIMAL);
        if (t->length >= 1) {
            unp_put_token(u, '(');
            unp_put_int32(u, t->length);
            // The scale is held in the low 16 bits, and a zero scale is left out: precision 10
            // with scale 2 prints (10, 2), with scale 0 just (10).
            if ((t->scale & 0xFFFF) != 0) {
                unp_put_token(u, ',');
                unp_put_int32(u, t->scale & 0xFFFF);
            }
            unp_put_token(u, ')');
        }
        return;
    case 11:
    case 12:
        // With a length both codes print as FLOAT(n). Without one the code decides: 11 is REAL, 12
        // is DOUBLE.
        if (t->length >= 1) {
            unp_put_token(u, PA_KW_FLOAT);
            unp_put_token(u, '(');
            unp_put_int32(u, t->length);
            unp_put_token(u, ')');
        } else {
            if (t->base_type == 11) unp_put_token(u, PA_KW_REAL);
            else unp_put_token(u, PA_KW_DOUBLE);
        }
        return;
    // Codes 13 and 15 give the same text, as do 17 and 18 below, so the printed type doesn't show
    // which code it came from.
    case 13:
    case 15: unp_put_token(u, PA_KW_VARCHAR); length_part(true); return;
    case 14: unp_put_token(u, PA_KW_CHAR); length_part(true); return;
    case 16: print_words(u, {PA_KW_LONG, PA_KW_VARCHAR}); return;
    case 17:
    case 18: unp_put_token(u, PA_KW_NCHAR); length_part(false); return;
    case 19: unp_put_token(u, PA_KW_NVARCHAR); length_part(false); return;
    case 20: print_words(u, {PA_KW_LONG, PA_KW_NVARCHAR}); return;
    case 21: unp_put_token(u, PA_KW_BINARY); length_part(false); return;
    case 22: unp_put_token(u, PA_KW_VARBINARY); length_part(false); return;
    case 23: print_words(u, {PA_KW_LONG, PA_KW_BINARY}); return;
    case 24: unp_put_token(u, PA_KW_UNIQUEIDENTIFIER); return;
    case 25: unp_put_token(u, PA_KW_TIME); return;
    case 26: unp_put_token(u, PA_KW_DATE); return;
    case 27: unp_put_token(u, PA_KW_TIMESTAMP); return;
    case 31: unp_put_token(u, PA_KW_VARBIT); length_part(false); return;
    case 32: print_words(u, {PA_KW_LONG, PA_KW_VARBIT}); return;
    case 33: unp_put_token(u, PA_KW_XML); return;
    // A code without a spelling, 28 to 30 among them, raises, so no statement is written with a
    // type missing.
    default: unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    }
}
