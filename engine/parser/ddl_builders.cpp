// Data-definition builders (see ddl_builders.h).
#include "engine/parser/ddl_builders.h"

#include <stdio.h>
#include <string.h>

#include "engine/parser/constants.h"
#include "engine/parser/expressions.h"
#include "engine/parser/queries.h"
#include "engine/parser/query_records.h"
#include "engine/store/heap.h"
#include "utils/etc/collation.h"

namespace {

// Compares by the context's collation and not by bytes, so whether two spellings count as one name
// depends on that collation. A null name equals only another null, which keeps Compare from ever
// receiving a null pointer.
bool same_name(pa_ParseContext *context, const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return a == b;
    return context->collation->Compare(a, b) == 0;
}

// Nameless entries are passed over: a column definition without a name is the carrier of a
// table-level constraint and can never be what an expression refers to. An empty list answers
// false.
bool has_column(pa_ParseContext *context, const pa_ColumnDef *columns, const char *name) {
    for (const pa_ColumnDef *c = columns; c != nullptr; c = c->next)
        if (c->name != nullptr && same_name(context, c->name, name)) return true;
    return false;
}

// Anything a default may not refer to: names, members, queries, user
// functions, aggregates, trigger tests, outer-join comparisons.
bool has_column_ref(const pa_Node *n) {
    // Walks the expression tree depth first and stops at the first hit. A null node counts as free
    // of references, so optional operands can be passed without a test. With the default 1 + 2 the
    // binary branch visits both constants and answers false; with 1 + a the right side is an
    // E_COLUMN and the answer is true.
    if (n == nullptr) return false;
    // These node types are settled before the class switch because their class alone would not
    // condemn them: an outer-join comparison, for example, must be refused even when both of its
    // sides are constants.
    switch (n->type) {
    case E_COLUMN:
    case E_MEMBER:
    case E_USER_FUNC:
    case E_DISTINCT_ARG:
    case E_UPDATE_TEST:
    case E_CONFLICT_TEST:
    case E_TRIGGER_EVENT:
    case E_LEFT_OUTER_EQ:
    case E_RIGHT_OUTER_EQ:
        return true;
    default:
        break;
    }
    switch (pa_node_class(n->type)) {
    case PA_CLASS_UNARY:
        return has_column_ref(static_cast<const pa_Unary *>(n)->operand);
    case PA_CLASS_BINARY:
        return has_column_ref(static_cast<const pa_Binary *>(n)->left) ||
               has_column_ref(static_cast<const pa_Binary *>(n)->right);
    case PA_CLASS_TERNARY: {
        const pa_Ternary *t = static_cast<const pa_Ternary *>(n);
        return has_column_ref(t->first) || has_column_ref(t->second) || has_column_ref(t->third);
    }
    case PA_CLASS_CALL: {
        const pa_Call *c = static_cast<const pa_Call *>(n);
        // A call of these kinds is refused before its arguments are looked at, so an aggregate
        // over a constant also answers true although no column is named in it. The remaining calls
        // are as good as their arguments.
        if ((c->call_flags & PA_CALL_AGGREGATE) || c->function_class == 3 || c->window != nullptr) return true;
        for (const pa_List *a = c->args; a != nullptr; a = a->next)
            if (has_column_ref(static_cast<const pa_Node *>(a->item))) return true;
        return false;
    }
    case PA_CLASS_IN_LIST: {
        const pa_InList *in = static_cast<const pa_InList *>(n);
        if (has_column_ref(in->operand)) return true;
        for (const pa_List *v = in->values; v != nullptr; v = v->next)
            if (has_column_ref(static_cast<const pa_Node *>(v->item))) return true;
        return false;
    }
    case PA_CLASS_CAST:
        return has_column_ref(static_cast<const pa_Cast *>(n)->operand) ||
               has_column_ref(static_cast<const pa_Cast *>(n)->style);
    case PA_CLASS_ALIAS:
        return has_column_ref(static_cast<const pa_Alias *>(n)->expr);
    // Whole queries, joins, members and view columns are refused as a class without a look inside.
    // Node classes that this switch does not name end in the default branch and count as free of
    // references.
    case PA_CLASS_BLOCK:
    case PA_CLASS_JOIN:
    case PA_CLASS_MEMBER:
    case PA_CLASS_VIEW_COLUMN:
        return true;
    default:
        return false;
    }
}

// Decides one name. A leading '@' passes without any lookup. When `only` is given it takes
// precedence and `columns` is ignored: for a check on column a, the name a passes, b fails even if
// the table has a column b, and @b passes. With both null, every name without '@' fails.
bool column_allowed(pa_ParseContext *context, const char *name, const pa_ColumnDef *columns,
                    const pa_ColumnDef *only) {
    if (name == nullptr) return false;
    if (name[0] == '@') return true;
    if (only != nullptr) return same_name(context, only->name, name);
    return has_column(context, columns, name);
}

// Declared ahead because the two functions call each other: check_list hands each item to
// check_columns_of, which comes back to check_list for call arguments and IN values.
void check_columns_of(pa_ParseContext *context, const pa_Node *n, const pa_ColumnDef *columns,
                      const pa_ColumnDef *only);

void check_list(pa_ParseContext *context, const pa_List *l, const pa_ColumnDef *columns, const pa_ColumnDef *only) {
    for (; l != nullptr; l = l->next) check_columns_of(context, static_cast<const pa_Node *>(l->item), columns, only);
}

// Walks a condition and raises at the first column that column_allowed refuses; returning normally
// means that all names it visited were accepted. Node classes missing from the switch, queries
// among them, are not entered, so the names inside a subquery pass through here unexamined.
void check_columns_of(pa_ParseContext *context, const pa_Node *n, const pa_ColumnDef *columns,
                      const pa_ColumnDef *only) {
    if (n == nullptr) return;
    // This test and the column test come before the class switch since they depend on the exact
    // node type. The DISTINCT marker is a syntax error in a condition wherever the walk meets it.
    if (n->type == E_DISTINCT_ARG) pa_syntax_error(context, "distinct");
    if (n->type == E_COLUMN) {
        const pa_ColumnRef *c = static_cast<const pa_ColumnRef *>(n);
        if (!column_allowed(context, c->name, columns, only)) pa_raise(context, PA_STATUS_UNKNOWN_COLUMN, c->name);
        return;
    }
    switch (pa_node_class(n->type)) {
    case PA_CLASS_UNARY:
        check_columns_of(context, static_cast<const pa_Unary *>(n)->operand, columns, only);
        return;
    case PA_CLASS_BINARY:
        check_columns_of(context, static_cast<const pa_Binary *>(n)->left, columns, only);
        check_columns_of(context, static_cast<const pa_Binary *>(n)->right, columns, only);
        return;
    case PA_CLASS_TERNARY: {
        const pa_Ternary *t = static_cast<const pa_Ternary *>(n);
        check_columns_of(context, t->first, columns, only);
        check_columns_of(context, t->second, columns, only);
        check_columns_of(context, t->third, columns, only);
        return;
    }
    case PA_CLASS_CALL: {
        const pa_Call *c = static_cast<const pa_Call *>(n);
        const pa_List *args = c->args;
        // The first argument of such a call is a date part and not a value. It is skipped so that
        // its word is not looked up as a column name; the second argument onwards is checked as
        // usual. The null test covers a call without arguments.
        if (args != nullptr && (c->call_flags & PA_CALL_DATEPART_FIRST)) args = args->next;
        check_list(context, args, columns, only);
        return;
    }
    case PA_CLASS_IN_LIST:
        check_columns_of(context, static_cast<const pa_InList *>(n)->operand, columns, only);
        check_list(context, static_cast<const pa_InList *>(n)->values, columns, only);
        return;
    case PA_CLASS_CAST:
        check_columns_of(context, static_cast<const pa_Cast *>(n)->operand, columns, only);
        return;
    case PA_CLASS_ALIAS:
        check_columns_of(context, static_cast<const pa_Alias *>(n)->expr, columns, only);
        return;
    case PA_CLASS_MEMBER: {
        const pa_Member *m = static_cast<const pa_Member *>(n);
        // A member whose target is itself an allowed column is accepted as it stands. Otherwise
        // the decision moves to the object the member is applied to, which must pass the same
        // walk.
        if (m->target != nullptr && m->target->type == E_COLUMN &&
            column_allowed(context, static_cast<const pa_ColumnRef *>(m->target)->name, columns, only))
            return;
        check_columns_of(context, m->object, columns, only);
        return;
    }
    default:
        return;
    }
}

pa_KeyConstraint *append_key(pa_KeyConstraint *list, pa_KeyConstraint *key) { return pa_chain_append(list, key); }

// Ties a key to the table's columns: each key column must exist in the table, and is then marked
// NOT NULL. It needs the complete column list, so pa_create_table calls it once all elements are
// in. The line after the raise uses `found`, which relies on pa_raise not returning.
void require_columns(pa_ParseContext *context, pa_TableDef *table, const pa_KeyConstraint *key) {
    for (const pa_IndexColumn *ic = key->columns; ic != nullptr; ic = ic->next) {
        pa_ColumnDef *found = nullptr;
        for (pa_ColumnDef *c = table->columns; c != nullptr && found == nullptr; c = c->next)
            if (c->name != nullptr && same_name(context, c->name, ic->name)) found = c;
        if (found == nullptr) pa_raise(context, PA_STATUS_UNKNOWN_COLUMN, ic->name);
        found->flags |= PA_COL_NOT_NULL;
    }
}

// Shared by all parses in the process and null until pa_set_password_hasher is called. While it is
// null, pa_hash_passwords wipes the passwords and raises an error, so a plain password is never
// stored in place of a hash.
pa_PasswordHasher password_hasher = nullptr;

}  // namespace

// ---- columns ------------------------------------------------------------------

pa_ColumnDef *pa_column_definition(pa_ParseContext *context, char *name, pa_DataType *type) {
    // Serves two purposes. With a name it is a real column; with a null name it is a carrier that
    // brings a key, foreign key, check or PCTFREE to pa_table_element, which tells the two apart
    // by the name. The three fields set below need explicit "not given" values so that later code
    // can tell an absent clause from a given one.
    pa_check_name_length(context, name);
    pa_ColumnDef *c = pa_new_record<pa_ColumnDef>(context, PA_TAG_COLUMN_DEF);
    c->name = name;
    c->data_type = type;
    c->pctfree = -1;
    c->inline_length = PA_LENGTH_NOT_GIVEN;
    c->prefix_length = PA_LENGTH_NOT_GIVEN;
    return c;
}

pa_ColumnDef *pa_column_default(pa_ParseContext *context, pa_ColumnDef *column, pa_Node *value) {
    // A column has a single `value` field for both its default and its COMPUTE expression, and the
    // flag tells which of them it holds. A second default, or a default after COMPUTE, would
    // overwrite the first value, so it is refused.
    if (column->flags & (PA_COL_DEFAULT | PA_COL_COMPUTE)) pa_syntax_error(context, "DEFAULT");
    column->value = value;
    column->flags |= PA_COL_DEFAULT;
    return column;
}

pa_ColumnDef *pa_column_compute(pa_ParseContext *context, pa_ColumnDef *column, pa_Node *expression) {
    // A null expression is the request to drop the computation: only the flag is set, and `value`
    // keeps what it had. It returns before the default test, so dropping is accepted on a column
    // that has a default.
    if (expression == nullptr) {
        column->flags |= PA_COL_DROP_COMPUTE;
        return column;
    }
    if (column->flags & PA_COL_DEFAULT) pa_raise_msg(context, PA_STATUS_SYNTAX_ERROR, PA_MSG_COMPUTE_AFTER_DEFAULT);
    column->value = expression;
    column->flags |= PA_COL_COMPUTE;
    return column;
}

pa_ColumnDef *pa_column_null(pa_ParseContext *, pa_ColumnDef *column) {
    column->flags |= PA_COL_NULL;
    return column;
}

pa_ColumnDef *pa_column_not_null(pa_ParseContext *, pa_ColumnDef *column) {
    column->flags |= PA_COL_NOT_NULL;
    return column;
}

pa_ColumnDef *pa_column_inline(pa_ParseContext *context, pa_ColumnDef *column, int32_t length) {
    // The "not given" value set by pa_column_definition doubles as the test for a repeated clause:
    // anything else in the field means that the clause was already seen.
    if (column->inline_length != PA_LENGTH_NOT_GIVEN) pa_syntax_error(context, nullptr);
    column->inline_length = length;
    return column;
}

pa_ColumnDef *pa_column_prefix(pa_ParseContext *context, pa_ColumnDef *column, int32_t length) {
    if (column->prefix_length != PA_LENGTH_NOT_GIVEN) pa_syntax_error(context, nullptr);
    column->prefix_length = length;
    return column;
}

pa_ColumnDef *pa_column_index_setting(pa_ParseContext *context, pa_ColumnDef *column, int32_t setting) {
    // Zero stands for "not given" here, so a repeated clause is noticed only if the first setting
    // was nonzero. pa_column_alteration uses the same convention when it merges.
    if (column->index_setting != 0) pa_syntax_error(context, nullptr);
    column->index_setting = setting;
    return column;
}

pa_ColumnDef *pa_column_compressed(pa_ParseContext *, pa_ColumnDef *column, int32_t setting) {
    column->compression = int16_t(setting);
    return column;
}

pa_ColumnDef *pa_column_key(pa_ParseContext *context, pa_ColumnDef *column, bool primary, char *name, int clustered,
                            int32_t options) {
    // A column carries at most one key of its own, either UNIQUE or PRIMARY KEY. The key built
    // below is a one-column key made from the column's own name, so pa_table_element can treat it
    // exactly like a table-level key.
    if (column->unique != nullptr || column->primary_key != nullptr) pa_syntax_error(context, nullptr);
    pa_KeyConstraint *key =
        pa_key_constraint(context, pa_index_column(context, column->name, 0), name, clustered, 0, options);
    (primary ? column->primary_key : column->unique) = key;
    // Set right away, so that pa_check_column_defaults finds the nullability decided and does not
    // apply the NULL default of the options to a key column.
    column->flags |= PA_COL_NOT_NULL;
    return column;
}

// Merges one parsed clause, held in `item` as a partly filled column, into the column being built.
// Only fields that differ from their "not given" value are taken over: a clause that sets just the
// prefix length leaves an earlier inline length untouched. The default goes through
// pa_column_default so that its test for duplicates applies here too.
pa_ColumnDef *pa_column_alteration(pa_ParseContext *context, pa_ColumnDef *column, pa_ColumnDef *item) {
    column->flags |= uint8_t(item->flags & (PA_COL_NULL | PA_COL_NOT_NULL));
    if (item->inline_length != PA_LENGTH_NOT_GIVEN) column->inline_length = item->inline_length;
    if (item->prefix_length != PA_LENGTH_NOT_GIVEN) column->prefix_length = item->prefix_length;
    if (item->compression != 0) column->compression = item->compression;
    if (item->index_setting != 0) column->index_setting = item->index_setting;
    if (item->flags & PA_COL_DEFAULT) pa_column_default(context, column, item->value);
    // PA_COL_CHECK_NULL counts as a check even though no list comes with it. A column may
    // therefore receive one check clause, with or without a condition, and a second one is an
    // error.
    if (item->checks != nullptr || (item->flags & PA_COL_CHECK_NULL)) {
        if (column->checks != nullptr || (column->flags & PA_COL_CHECK_NULL)) pa_syntax_error(context, nullptr);
        column->checks = item->checks;
        column->flags |= uint8_t(item->flags & PA_COL_CHECK_NULL);
        // The item had no column name when it was parsed, so its conditions can be checked only
        // now that the owning column is known. They may refer to that column alone.
        for (pa_CheckItem *ci = column->checks; ci != nullptr; ci = ci->next_item)
            pa_check_check_columns(context, ci->condition, nullptr, column);
    }
    return column;
}

// Hands back the same node when it is acceptable, so a caller can use the call in place of the
// value. A null value passes.
pa_Node *pa_check_default_value(pa_ParseContext *context, pa_Node *value) {
    if (has_column_ref(value)) pa_syntax_error(context, nullptr);
    return value;
}

void pa_default_timestamp(pa_ParseContext *context, pa_ColumnDef *column) {
    // Fills in a default only when the option asks for it and the column is named, has the
    // built-in base type tested below and has no default yet. A user-defined type over the same
    // base type is excluded by its type name. The column's other flags are not consulted.
    if (!(context->options->flags & PA_OPT_TIMESTAMP_DEFAULT) || column == nullptr || column->name == nullptr) return;
    const pa_DataType *t = column->data_type;
    if (t == nullptr || t->base_type != 27 || t->type_name != nullptr || (column->flags & PA_COL_DEFAULT)) return;
    column->value = pa_special_value(context, E_TIMESTAMP_DEFAULT);
    column->flags |= PA_COL_DEFAULT;
}

// A user-defined type's nullability would be asked of the database; until
// the domain lookup exists such a column is left for its type to decide.
void pa_check_column_defaults(pa_ParseContext *context, pa_ColumnDef *columns) {
    // Gives each named column without an explicit NULL or NOT NULL one of the two flags. Columns
    // already decided are skipped, so a second call changes nothing for them, and key columns keep
    // the NOT NULL that their key gave them.
    for (pa_ColumnDef *c = columns; c != nullptr; c = c->next) {
        if (c->name == nullptr || (c->flags & (PA_COL_NULL | PA_COL_NOT_NULL))) continue;
        const pa_DataType *t = c->data_type;
        if (t != nullptr && t->type_name != nullptr && context->database_service != nullptr) {
            // A user-defined type that fixes its nullability decides.
            int32_t base_type = 0, length = 0, scale = 0, id = 0;
            char nullable = 0;
            // When the lookup fails, or the type leaves its nullability open, control falls
            // through to the general rule below. Otherwise neither flag is set and the column
            // stays undecided in the parse tree.
            if (context->database_service->FindDomain(t->type_name, &base_type, &length, &scale, &nullable, &id) &&
                (nullable == 'Y' || nullable == 'N'))
                continue;
        }
        // Base type 1 becomes NOT NULL whatever the options say. For the others
        // PA_OPT_NULLS_BY_DEFAULT chooses: with it a plain column gets PA_COL_NULL, without it
        // PA_COL_NOT_NULL. A column with no type at all follows the option too.
        if (t != nullptr && t->base_type == 1)
            c->flags |= PA_COL_NOT_NULL;
        else
            c->flags |= (context->options->flags & PA_OPT_NULLS_BY_DEFAULT) ? PA_COL_NULL : PA_COL_NOT_NULL;
    }
}

// ---- CHECK --------------------------------------------------------------------

pa_CheckItem *pa_check_item(pa_ParseContext *context, pa_CheckItem *list, char *name, pa_Node *condition,
                            int on_commit) {
    pa_check_name_length(context, name);
    // The item takes the line of its condition, which may lie before the point the parser has
    // reached; the current line serves only when there is no condition.
    int line = condition != nullptr ? condition->line : pa_current_line(context);
    pa_CheckItem *item = static_cast<pa_CheckItem *>(pa_expr_node(context, E_CHECK_ITEM, line));
    item->condition = condition;
    item->next_item = nullptr;
    item->column_no = -1;
    item->check_name = name;
    item->check_flags = on_commit ? 0x01 : 0x00;
    if (list == nullptr) return item;
    // Goes to the end so that checks keep the order in which they were added, and returns the old
    // head. The walk makes each addition cost as much as the list is long.
    pa_CheckItem *p = list;
    while (p->next_item != nullptr) p = p->next_item;
    p->next_item = item;
    return list;
}

// Joins two conditions and wraps each side that is not already an AND or a parenthesis. Joining "a
// or b" with "c" gives "(a or b) and (c)"; joining that result with "d" leaves the left side
// alone, because it is an AND, and gives "(a or b) and (c) and (d)". A null side is passed on
// unwrapped.
pa_Node *pa_and_parens(pa_ParseContext *context, pa_Node *left, pa_Node *right) {
    if (left != nullptr && left->type != E_AND && left->type != E_PAREN) left = pa_unary(context, E_PAREN, left);
    if (right != nullptr && right->type != E_AND && right->type != E_PAREN) right = pa_unary(context, E_PAREN, right);
    return pa_binary(context, E_AND, left, right);
}

pa_ColumnDef *pa_check_constraint(pa_ParseContext *context, pa_ColumnDef *column, char *name, pa_Node *condition,
                                  int on_commit) {
    // No column means a table-level check: a nameless carrier takes it. Its condition is not
    // checked at this point because the table's columns are not at hand; pa_table_element does
    // that when the carrier reaches it. A named column's checks are tested below, against that
    // column alone.
    if (column == nullptr) column = pa_column_definition(context, nullptr, nullptr);
    column->checks = pa_check_item(context, column->checks, name, condition, on_commit);
    if (column->name != nullptr)
        for (pa_CheckItem *ci = column->checks; ci != nullptr; ci = ci->next_item)
            pa_check_check_columns(context, ci->condition, nullptr, column);
    return column;
}

void pa_check_check_columns(pa_ParseContext *context, pa_Node *condition, pa_ColumnDef *columns,
                            pa_ColumnDef *only) {
    check_columns_of(context, condition, columns, only);
}

// ---- keys ---------------------------------------------------------------------

pa_IndexColumn *pa_index_column(pa_ParseContext *context, char *name, int order) {
    pa_IndexColumn *c = pa_new_record<pa_IndexColumn>(context, PA_TAG_INDEX_COLUMN);
    c->name = name;
    c->order = order;
    return c;
}

pa_IndexColumn *pa_check_index_columns(pa_ParseContext *context, pa_IndexColumn *list, pa_IndexColumn *column) {
    // Names are compared by collation, so two spellings that the collation holds equal count as
    // the same column and raise an error. The new column goes to the end, since the order of
    // columns is part of the key.
    for (pa_IndexColumn *c = list; c != nullptr; c = c->next)
        if (same_name(context, c->name, column->name)) pa_raise(context, PA_STATUS_INDEX_COLUMN_TWICE, column->name);
    return pa_chain_append(list, column);
}

pa_KeyConstraint *pa_key_constraint(pa_ParseContext *context, pa_IndexColumn *columns, char *name, int clustered,
                                    int further, int32_t options) {
    pa_check_name_length(context, name);
    pa_KeyConstraint *k = pa_new_record<pa_KeyConstraint>(context, PA_TAG_KEY_CONSTRAINT);
    k->columns = columns;
    k->name = name;
    k->options = options;
    k->flags = uint8_t((clustered ? PA_KEY_CLUSTERED : 0) | (further ? PA_KEY_FURTHER : 0));
    return k;
}

// Wraps a table-level UNIQUE in a nameless column definition, so that the grammar can pass columns
// and constraints alike to pa_table_element, which moves the key to the table's list.
pa_ColumnDef *pa_unique_element(pa_ParseContext *context, pa_IndexColumn *columns, char *name, int clustered,
                                int further, int32_t options) {
    pa_ColumnDef *e = pa_column_definition(context, nullptr, nullptr);
    e->unique = pa_key_constraint(context, columns, name, clustered, further, options);
    return e;
}

// Builds the same kind of carrier for a table-level PRIMARY KEY. Whether the table already has one
// is not known here; pa_table_element raises the error for a second key.
pa_ColumnDef *pa_primary_key_element(pa_ParseContext *context, pa_IndexColumn *columns, char *name, int clustered,
                                     int further, int32_t options) {
    pa_ColumnDef *e = pa_column_definition(context, nullptr, nullptr);
    e->primary_key = pa_key_constraint(context, columns, name, clustered, further, options);
    return e;
}

pa_ColumnDef *pa_foreign_key(pa_ParseContext *context, pa_ColumnDef *column, char *name, char *role, int not_null,
                             int check_on_commit, pa_ObjectName *referenced, pa_IndexColumn *columns,
                             pa_List *referenced_columns, int match, int32_t actions, int clustered, int further,
                             int olap, int32_t options) {
    // Only one of the two may be given, because both end up in the single name field of the record
    // further down, where the role serves as the name if no name was written.
    if (name != nullptr && role != nullptr) pa_raise_msg(context, PA_STATUS_SYNTAX_ERROR, PA_MSG_FK_NAME_AND_ROLE);
    pa_check_name_length(context, name);
    pa_check_name_length(context, role);
    // The lists are paired by position, so their lengths must agree when both are present: (a, b)
    // against (x) is an error. With only one list there is nothing to compare.
    if (columns != nullptr && referenced_columns != nullptr) {
        size_t n = 0;
        for (const pa_IndexColumn *c = columns; c != nullptr; c = c->next) ++n;
        if (n != pa_list_length(referenced_columns))
            pa_raise_msg(context, PA_STATUS_SYNTAX_ERROR, PA_MSG_FK_COLUMN_COUNT);
    }
    pa_ColumnPair *pairs = nullptr;
    if (columns != nullptr) {
        const pa_List *r = referenced_columns;
        // Own columns (a, b) with referenced columns (x, y) give the pairs a-x and b-y. With no
        // referenced list the referenced side stays null in each pair, and the null tests on `r`
        // keep the walk valid.
        for (const pa_IndexColumn *c = columns; c != nullptr; c = c->next) {
            pa_ColumnPair *p = pa_new_record<pa_ColumnPair>(context, PA_TAG_COLUMN_PAIR);
            p->column = c->name;
            p->referenced = r != nullptr ? static_cast<char *>(r->item) : nullptr;
            p->order = c->order;
            pairs = pa_chain_append(pairs, p);
            if (r != nullptr) r = r->next;
        }
    } else {
        // Without own columns each referenced name is entered on both sides of its pair, so
        // REFERENCES t (x) gives x-x. With neither list the foreign key has no pairs at all.
        for (const pa_List *r = referenced_columns; r != nullptr; r = r->next) {
            pa_ColumnPair *p = pa_new_record<pa_ColumnPair>(context, PA_TAG_COLUMN_PAIR);
            p->column = static_cast<char *>(r->item);
            p->referenced = static_cast<char *>(r->item);
            pairs = pa_chain_append(pairs, p);
        }
    }
    pa_ForeignKey *fk = pa_new_record<pa_ForeignKey>(context, PA_TAG_FOREIGN_KEY);
    fk->name = name != nullptr ? name : role;
    fk->referenced_table = referenced;
    fk->pairs = pairs;
    fk->options = options;
    // Both actions arrive packed in one integer, the update action in bits 8 to 15 and the delete
    // action in bits 0 to 7. For example 0x0201 gives update action 2 and delete action 1.
    fk->update_action = (actions >> 8) & 0xff;
    fk->delete_action = actions & 0xff;
    fk->match = match;
    fk->flags = uint8_t((not_null ? PA_FK_NOT_NULL : 0) | (check_on_commit ? PA_FK_CHECK_ON_COMMIT : 0) |
                        (clustered ? PA_FK_CLUSTERED : 0) | (further ? PA_FK_CHECK_ON_COMMIT_LATE : 0) |
                        (olap ? PA_FK_OLAP : 0));
    if (column == nullptr) column = pa_column_definition(context, nullptr, nullptr);
    // The new key goes to the front of the column's list, so a column with several REFERENCES
    // clauses holds the latest first. A null column means a table-level constraint and gets a
    // nameless carrier.
    fk->next = column->foreign_keys;
    column->foreign_keys = fk;
    return column;
}

// A variant whose column pairs come ready made from pa_column_map, so no lengths need comparing.
// Both actions are fixed to PA_FK_NO_ACTION, and the result is a new nameless element for
// pa_table_element, never an existing column.
pa_ColumnDef *pa_foreign_key_for(pa_ParseContext *context, char *name, int not_null, int check_on_commit,
                                 pa_ObjectName *table, pa_ColumnPair *maps, int clustered, int further, int olap,
                                 int32_t options) {
    pa_check_name_length(context, name);
    pa_ForeignKey *fk = pa_new_record<pa_ForeignKey>(context, PA_TAG_FOREIGN_KEY);
    fk->name = name;
    fk->referenced_table = table;
    fk->pairs = maps;
    fk->options = options;
    fk->update_action = PA_FK_NO_ACTION;
    fk->delete_action = PA_FK_NO_ACTION;
    fk->flags = uint8_t((not_null ? PA_FK_NOT_NULL : 0) | (check_on_commit ? PA_FK_CHECK_ON_COMMIT : 0) |
                        (clustered ? PA_FK_CLUSTERED : 0) | (further ? PA_FK_CHECK_ON_COMMIT_LATE : 0) |
                        (olap ? PA_FK_OLAP : 0));
    pa_ColumnDef *e = pa_column_definition(context, nullptr, nullptr);
    e->foreign_keys = fk;
    return e;
}

pa_ColumnPair *pa_column_map(pa_ParseContext *context, char *column, char *referenced, pa_ColumnPair *list) {
    pa_ColumnPair *p = pa_new_record<pa_ColumnPair>(context, PA_TAG_COLUMN_PAIR);
    p->column = column;
    p->referenced = referenced;
    return pa_chain_append(list, p);
}

pa_ColumnDef *pa_pctfree(pa_ParseContext *context, int32_t value, const char *text) {
    // The text is there for the error message only. A value of 100 still passes and 101 is
    // refused. The carrier's default of -1 means "not given", which is what pa_table_element tests
    // for.
    if (value > 100) pa_syntax_error(context, text);
    pa_ColumnDef *e = pa_column_definition(context, nullptr, nullptr);
    e->pctfree = int16_t(value);
    return e;
}

// ---- tables -------------------------------------------------------------------

pa_TableDef *pa_table_element(pa_ParseContext *context, pa_TableDef *table, pa_ColumnDef *element) {
    // The table record is created by the first element, and later calls must pass the returned
    // record back in. For a table without any elements this function is not reached with a record,
    // and pa_create_table makes one itself.
    if (table == nullptr) {
        table = pa_new_record<pa_TableDef>(context, PA_TAG_TABLE_DEF);
        table->pctfree = -1;
    }
    // Distributes the contents of one element over the table. A named element joins the column
    // list; its keys and foreign keys go to the table's lists just like those of a nameless
    // carrier, so column-level and table-level constraints look alike afterwards.
    if (element->name != nullptr) table->columns = pa_chain_append(table->columns, element);
    if (element->unique != nullptr) table->uniques = append_key(table->uniques, element->unique);
    if (element->primary_key != nullptr) {
        // Column-level and table-level primary keys share this one field, so "a int primary key"
        // followed by a separate PRIMARY KEY clause is refused here.
        if (table->primary_key != nullptr) pa_syntax_error(context, "primary key");
        table->primary_key = element->primary_key;
    }
    for (pa_ForeignKey *fk = element->foreign_keys; fk != nullptr;) {
        // The successor is read before the key joins the table's list, so that this walk does not
        // depend on what the append does to the key's link.
        pa_ForeignKey *next = fk->next;
        if (element->flags & PA_COL_NOT_NULL) fk->flags |= PA_FK_NOT_NULL;
        table->foreign_keys = pa_chain_append(table->foreign_keys, fk);
        fk = next;
    }
    // The keys now belong to the table's list. Leaving the column's pointer in place would make
    // the same records reachable through two lists.
    element->foreign_keys = nullptr;
    if (element->name != nullptr) {
        for (pa_CheckItem *ci = element->checks; ci != nullptr; ci = ci->next_item)
            pa_check_check_columns(context, ci->condition, nullptr, element);
    } else if (element->checks != nullptr) {
        // A table-level check is tested against the columns gathered so far, so the order of
        // elements matters: a check on b that arrives before column b raises an unknown-column
        // error. For a named column, the branch above allows that column only and leaves the
        // checks with it.
        for (pa_CheckItem *ci = element->checks; ci != nullptr; ci = ci->next_item)
            pa_check_check_columns(context, ci->condition, table->columns, nullptr);
        pa_CheckItem *moved = element->checks;
        element->checks = nullptr;
        if (table->checks == nullptr) {
            table->checks = moved;
        } else {
            // The whole moved list is linked on at the end, so checks keep their order. The
            // carrier's pointer was cleared before, which leaves the table as the one owner.
            pa_CheckItem *p = table->checks;
            while (p->next_item != nullptr) p = p->next_item;
            p->next_item = moved;
        }
    }
    if (element->name == nullptr && element->pctfree != -1) table->pctfree = element->pctfree;
    return table;
}

pa_TableDef *pa_create_table(pa_ParseContext *context, pa_TableDef *table, pa_ObjectName *name,
                             pa_DbspaceName *dbspace, int kind_flags, int encrypted, intptr_t location,
                             char *location_text, int existing, int local_only) {
    // A temporary table written without bit 8 may not have an owner in its name; the error points
    // at the owner.
    if ((kind_flags & 1) && !(kind_flags & 8) && name != nullptr && name->owner != nullptr)
        pa_syntax_error(context, name->owner);
    if (table == nullptr) {
        table = pa_new_record<pa_TableDef>(context, PA_TAG_TABLE_DEF);
        table->pctfree = -1;
    }
    table->name = name;
    table->dbspace = dbspace;
    table->location = location;
    table->location_text = location_text;
    uint8_t f = PA_TABLE_CREATED;
    if (kind_flags & 1) f |= PA_TABLE_TEMPORARY;
    if (kind_flags & 2) f |= PA_TABLE_GLOBAL;
    if (kind_flags & 4) f |= PA_TABLE_DELETE_ROWS;
    if (kind_flags & 8) f |= PA_TABLE_CREATE_TEMPORARY;
    if (kind_flags & 32) f |= PA_TABLE_NOT_TRANSACTIONAL;
    if (kind_flags & 64) f |= PA_TABLE_SHARE_BY_ALL;
    if (encrypted) f |= PA_TABLE_ENCRYPTED;
    // Assigned and not merged, so whatever flags the record had before are replaced. Callers that
    // need to change a flag, such as pa_schema_element clearing PA_TABLE_CREATED, must do so after
    // this call.
    table->flags = f;
    table->flags2 = uint8_t((existing ? PA_TABLE_EXISTING : 0) | (local_only ? PA_TABLE_LOCAL_ONLY : 0));
    // Bit 64 demands bits 8 and 2 as well and excludes any location. For example 64 + 8 + 2 + 1 =
    // 75 without a location passes, while 64 + 8 + 1 = 73 is an error because bit 2 is absent.
    if ((kind_flags & 64) && (!(kind_flags & 8) || !(kind_flags & 2) || location != 0 || location_text != nullptr))
        pa_syntax_error(context, "share");
    // Keys come before the nullability defaults on purpose: they mark their columns NOT NULL, and
    // pa_check_column_defaults then leaves those alone. In the other order,
    // PA_OPT_NULLS_BY_DEFAULT could put PA_COL_NULL on a key column that would then carry both
    // flags.
    if (table->primary_key != nullptr) require_columns(context, table, table->primary_key);
    for (pa_KeyConstraint *u = table->uniques; u != nullptr; u = u->next) require_columns(context, table, u);
    pa_check_column_defaults(context, table->columns);
    return table;
}

// Folds a domain's checks into one. Conditions a, b and c become (a) and (b) and (c) in the first
// item, the rest are unlinked and the name is dropped, since it would belong to just one part. A
// single check keeps its condition as written but loses its name too.
pa_ColumnDef *pa_domain_checks(pa_ParseContext *context, pa_ColumnDef *domain) {
    pa_CheckItem *first = domain->checks;
    if (first == nullptr) return domain;
    for (pa_CheckItem *ci = first->next_item; ci != nullptr; ci = ci->next_item)
        first->condition = pa_and_parens(context, first->condition, ci->condition);
    first->next_item = nullptr;
    first->check_name = nullptr;
    return domain;
}

// ---- indexes ------------------------------------------------------------------

int32_t pa_hash_size(pa_ParseContext *context, int32_t size) {
    // Accepts 2 to 64 inclusive and sets bit 30 to mark that a size is present: 8 becomes
    // 0x40000008. The size is not required to be a power of two.
    if (size < 2 || size > 64) pa_syntax_error(context, nullptr);
    return size | (1 << 30);
}

int32_t pa_merge_index_options(pa_ParseContext *context, int32_t options, int32_t more) {
    // Any common bit is taken as an option given twice: 1 and 2 merge to 3, while 1 and 3 collide.
    // Two hash sizes always collide, whatever their values, because pa_hash_size puts bit 30 into
    // both.
    if (options & more) pa_syntax_error(context, nullptr);
    return options | more;
}

namespace {

// A built-in call over unqualified columns, casts of them, nested calls of
// the same kind, or expressions without column references.
bool simple_function(const pa_Node *n) {
    // For a call f over column a: f(a) and f(a, 1 + 2) are accepted, f(t.a) fails because of the
    // qualifier, and f(a + 1) fails because arithmetic is allowed only when it contains no column.
    // Null is accepted as an absent part.
    if (n == nullptr) return true;
    if (n->type == E_PAREN) return simple_function(static_cast<const pa_Unary *>(n)->operand);
    if (n->type == E_COLUMN) {
        const pa_ColumnRef *c = static_cast<const pa_ColumnRef *>(n);
        return c->qualifier == nullptr && c->owner == nullptr;
    }
    if (n->type == E_CAST) return simple_function(static_cast<const pa_Cast *>(n)->operand);
    if (n->type == E_FUNC) {
        const pa_Call *c = static_cast<const pa_Call *>(n);
        if (c->window != nullptr || (c->call_flags & PA_CALL_AGGREGATE)) return false;
        for (const pa_List *a = c->args; a != nullptr; a = a->next)
            if (!simple_function(static_cast<const pa_Node *>(a->item))) return false;
        return true;
    }
    return !has_column_ref(n);
}

}  // namespace

pa_IndexKeySpec *pa_index_key_spec(pa_ParseContext *context, pa_IndexColumn *columns, pa_Node *function) {
    // No function means an index on columns. When one is given, the node itself must be a plain
    // call: a bare column or a parenthesised call would satisfy simple_function but is refused by
    // the type test.
    if (function != nullptr &&
        (function->type != E_FUNC || static_cast<const pa_Call *>(function)->window != nullptr ||
         !simple_function(function)))
        pa_syntax_error(context, "function");
    pa_IndexKeySpec *k = pa_new_record<pa_IndexKeySpec>(context, PA_TAG_INDEX_KEY_SPEC);
    k->columns = columns;
    k->function = function;
    return k;
}

pa_CreateIndex *pa_create_index(pa_ParseContext *context, int unique, char *name, pa_ObjectName *table,
                                pa_IndexKeySpec *key, pa_DbspaceName *dbspace, int32_t options, int virtual_index,
                                int clustered, int olap, const pa_LoadOption *slot_options) {
    pa_check_name_length(context, name);
    pa_CreateIndex *i = pa_new_record<pa_CreateIndex>(context, PA_TAG_CREATE_INDEX);
    i->unique = int16_t(unique);
    i->options = options;
    i->name = name;
    i->table = table;
    i->key = key;
    i->dbspace = dbspace;
    i->kind = 4;
    i->virtual_index = virtual_index;
    i->flags = clustered ? PA_INDEX_CLUSTERED : 0;
    i->olap = olap;
    // Each recognised option kind has its own place in the record, and a later option of the same
    // kind overwrites an earlier one. Slot 20 also sets a flag, so its presence can be told even
    // when its values are zero. Unrecognised kinds are passed over without an error.
    for (const pa_LoadOption *o = slot_options; o != nullptr; o = o->next) {
        if (o->kind == PA_INDEX_OPTION_SLOT19) {
            i->option19 = o->value;
        } else if (o->kind == PA_INDEX_OPTION_SLOT20) {
            i->option20[0] = o->value;
            i->option20[1] = int32_t(o->value64_low);
            i->flags |= PA_INDEX_SLOT20;
        } else if (o->kind == PA_INDEX_OPTION_SLOT4) {
            i->option4 = o->value;
        }
    }
    return i;
}

pa_IndexObject *pa_index_object(pa_ParseContext *context, int kind, pa_ObjectName *table, char *name) {
    pa_check_name_length(context, name);
    pa_IndexObject *o = pa_new_record<pa_IndexObject>(context, PA_TAG_INDEX_OBJECT);
    o->table = table;
    o->name = name;
    o->kind = kind;
    return o;
}

pa_AlterIndex *pa_alter_index(pa_ParseContext *context, int action, pa_IndexObject *index, char *new_name,
                              int32_t setting) {
    pa_check_name_length(context, new_name);
    pa_AlterIndex *a = pa_new_record<pa_AlterIndex>(context, PA_TAG_ALTER_INDEX);
    a->action = action;
    a->index = index;
    a->new_name = new_name;
    a->setting = setting;
    return a;
}

pa_DropIndex *pa_drop_index(pa_ParseContext *context, pa_IndexObject *index) {
    pa_DropIndex *d = pa_new_record<pa_DropIndex>(context, PA_TAG_DROP_INDEX);
    d->index = index;
    return d;
}

// ---- ALTER, DROP --------------------------------------------------------------

pa_AlterAction *pa_alter_action(pa_ParseContext *context, int kind, void *item, char *name) {
    // What `item` points to depends on `kind`. For the rename kinds it is the name text, which is
    // why it is cast and measured here; for PA_ALTER_ADD, pa_alter_table reads it as a column
    // definition. A wrong pairing of kind and item is not noticed by the compiler.
    if (kind == PA_ALTER_RENAME) pa_check_name_length(context, static_cast<char *>(item));
    if (kind == PA_ALTER_RENAME_COLUMN || kind == PA_ALTER_RENAME_CONSTRAINT) {
        pa_check_name_length(context, static_cast<char *>(item));
        pa_check_name_length(context, name);
    }
    pa_AlterAction *a = pa_new_record<pa_AlterAction>(context, PA_TAG_ALTER_ACTION);
    a->kind = kind;
    a->item = item;
    a->name = name;
    return a;
}

pa_AlterAction *pa_alter_action_append(pa_AlterAction *list, pa_AlterAction *action) {
    return pa_chain_concat(list, action);
}

pa_AlterTable *pa_alter_table(pa_ParseContext *context, pa_ObjectName *name, pa_AlterAction *actions, int flag) {
    for (pa_AlterAction *a = actions; a != nullptr; a = a->next)
        if (a->kind == PA_ALTER_ADD && a->item != nullptr) {
            pa_ColumnDef *added = static_cast<pa_ColumnDef *>(a->item);
            // pa_check_column_defaults follows the `next` links, so the column is cut off for the
            // call and only this one is treated. The link is put back afterwards because the rest
            // of the chain hangs on it.
            pa_ColumnDef *next = added->next;
            added->next = nullptr;
            pa_check_column_defaults(context, added);
            added->next = next;
        }
    pa_AlterTable *t = pa_new_record<pa_AlterTable>(context, PA_TAG_ALTER_TABLE);
    t->name = name;
    t->actions = actions;
    t->flag = flag;
    return t;
}

pa_AlterTable *pa_alter_view_encrypted(pa_ParseContext *context, pa_ObjectName *name, pa_AlterAction *action) {
    pa_AlterTable *t = pa_new_record<pa_AlterTable>(context, PA_TAG_ALTER_TABLE);
    t->name = name;
    t->actions = action;
    t->flag = 1;
    // Views share the record type of ALTER TABLE, and this flag is what tells a reader of the
    // record that the name is that of a view.
    t->flags = PA_ALTER_OF_VIEW;
    return t;
}

pa_DropObject *pa_drop_object(pa_ParseContext *context, pa_ObjectName *name, int kind) {
    pa_DropObject *d = pa_new_record<pa_DropObject>(context, PA_TAG_DROP_OBJECT);
    d->name = name;
    d->kind = kind;
    return d;
}

pa_DropDbspace *pa_drop_dbspace(pa_ParseContext *context, pa_DbspaceName *name) {
    pa_DropDbspace *d = pa_new_record<pa_DropDbspace>(context, PA_TAG_DROP_DBSPACE);
    d->name = name;
    return d;
}

pa_RefreshView *pa_refresh_view(pa_ParseContext *context, pa_TableName *view, int isolation, int force_build) {
    pa_RefreshView *r = pa_new_record<pa_RefreshView>(context, PA_TAG_REFRESH_VIEW);
    r->view = view;
    r->isolation = isolation;
    r->force_build = force_build;
    return r;
}

// ---- dbspaces, statistics, comments, LOCK, schemas ------------------------------

pa_DbspaceName *pa_dbspace_name(pa_ParseContext *context, char *owner, char *name) {
    pa_check_name_length(context, name);
    pa_DbspaceName *d = pa_new_record<pa_DbspaceName>(context, PA_TAG_DBSPACE_NAME);
    d->owner = owner;
    d->name = name;
    return d;
}

pa_DbspaceStatement *pa_dbspace_statement(pa_ParseContext *context, pa_DbspaceName *name, pa_Node *file,
                                          int operation, int32_t amount, int unit) {
    pa_DbspaceStatement *d = pa_new_record<pa_DbspaceStatement>(context, PA_TAG_DBSPACE_STATEMENT);
    d->name = name;
    d->file_name = file;
    d->operation = operation;
    d->amount = amount;
    d->unit = unit;
    d->final_value = 3;
    return d;
}

namespace {

// One record serves three statements, and `value` means something different in each: a node
// pointer for CREATE, the enable setting for ALTER and the density setting for DROP. The record
// does not say which, so a reader must know the statement kind before it uses the field.
pa_Statistics *statistics(pa_ParseContext *context, pa_ObjectName *table, pa_List *columns, intptr_t value) {
    pa_Statistics *s = pa_new_record<pa_Statistics>(context, PA_TAG_STATISTICS);
    s->table = table;
    s->columns = columns;
    s->value = value;
    return s;
}

}  // namespace

pa_Statistics *pa_create_statistics(pa_ParseContext *context, pa_ObjectName *table, pa_List *columns,
                                    pa_Node *count) {
    return statistics(context, table, columns, reinterpret_cast<intptr_t>(count));
}

pa_Statistics *pa_alter_statistics(pa_ParseContext *context, pa_ObjectName *table, pa_List *columns, int enable) {
    return statistics(context, table, columns, enable);
}

pa_Statistics *pa_drop_statistics(pa_ParseContext *context, pa_ObjectName *table, pa_List *columns, int density) {
    return statistics(context, table, columns, density);
}

pa_CommentOn *pa_comment_on(pa_ParseContext *context, int kind, void *object, char *text, int preserve) {
    pa_CommentOn *c = pa_new_record<pa_CommentOn>(context, PA_TAG_COMMENT);
    c->kind = kind;
    c->object = object;
    // Stores the constant that the text belongs to and not the bare characters. A null text stays
    // null and so remains distinct from an empty one.
    c->text = text != nullptr ? pa_symbol_of(text) : nullptr;
    c->value = preserve;
    return c;
}

pa_ForeignKeyName *pa_foreign_key_name(pa_ParseContext *context, pa_ObjectName *table, char *name) {
    pa_check_name_length(context, name);
    pa_ForeignKeyName *f = pa_new_record<pa_ForeignKeyName>(context, PA_TAG_FOREIGN_KEY_NAME);
    f->table = table;
    f->name = name;
    return f;
}

pa_Lock *pa_lock_table(pa_ParseContext *context, int object_kind, pa_ObjectName *object, int with_hold, int mode) {
    pa_Lock *l = pa_new_record<pa_Lock>(context, PA_TAG_LOCK);
    l->object_kind = object_kind;
    l->object = object;
    l->with_hold = with_hold;
    l->mode = mode;
    return l;
}

pa_Statement *pa_schema_element(pa_ParseContext *context, int kind, void *record) {
    // Inside CREATE SCHEMA the elements are not statements of their own, so the mark that the
    // standalone builders set is cleared. The record must already be complete, and `kind` must
    // match its real type, because the casts are unchecked. The narrowed complement clears one bit
    // and keeps the rest.
    if (kind == PA_KIND_CREATE_TABLE) static_cast<pa_TableDef *>(record)->flags &= uint8_t(~PA_TABLE_CREATED);
    if (kind == PA_KIND_CREATE_VIEW) static_cast<pa_ViewDefinition *>(record)->flags &= uint8_t(~PA_VIEW_CREATED);
    if (kind == PA_KIND_GRANT) static_cast<pa_Grant *>(record)->flags &= uint8_t(~PA_GRANT_RECORD);
    return pa_statement(context, kind, record);
}

pa_Schema *pa_create_schema(pa_ParseContext *context, char *user, pa_List *elements) {
    pa_Schema *s = pa_new_record<pa_Schema>(context, PA_TAG_SCHEMA);
    s->user = user;
    s->elements = elements;
    return s;
}

// ---- GRANT --------------------------------------------------------------------

pa_Privilege *pa_privilege(pa_ParseContext *context, int32_t bits, pa_List *columns) {
    pa_Privilege *p = pa_new_record<pa_Privilege>(context, PA_TAG_PRIVILEGE);
    p->columns = columns;
    p->bits = bits;
    return p;
}

pa_Authority *pa_authority(pa_ParseContext *context, int encrypted, pa_List *passwords) {
    pa_Authority *a = pa_new_record<pa_Authority>(context, PA_TAG_AUTHORITY);
    a->passwords = passwords;
    a->encrypted = encrypted;
    return a;
}

namespace {
// The bits of the privileges that cover the whole object (no column list).
int32_t whole_object_bits(const pa_List *privileges) {
    // Privileges with a column list are left out, as their bits hold for those columns only. Bits
    // 1 and 4 without columns and bit 2 with columns give 5; the column privilege remains visible
    // in the full list that pa_grant_privileges stores beside the bits.
    int32_t bits = 0;
    for (const pa_List *l = privileges; l != nullptr; l = l->next) {
        const pa_Privilege *p = static_cast<const pa_Privilege *>(l->item);
        if (p->columns == nullptr) bits |= p->bits;
    }
    return bits;
}
}  // namespace

pa_Grant *pa_grant_privileges(pa_ParseContext *context, int kind, pa_ObjectName *object, pa_List *privileges,
                              pa_List *users, int grant_option, char *grantor) {
    pa_Grant *g = pa_new_record<pa_Grant>(context, PA_TAG_GRANT);
    g->kind = kind;
    g->bits = whole_object_bits(privileges);
    g->object = object;
    g->list = privileges;
    g->users = users;
    g->location = -1;
    g->flags = uint8_t(PA_GRANT_RECORD | (grant_option ? PA_GRANT_OPTION : 0));
    g->grantor = grantor;
    return g;
}

void pa_set_password_hasher(pa_PasswordHasher hasher) { password_hasher = hasher; }

namespace {

// The status a password fails with (0 when it passes) and the error's text,
// which never holds the password.
int password_problem(pa_ParseContext *context, const char *password, size_t length, char *text, size_t size) {
    // The tests run in a fixed order, length first, and the first failure decides the status.
    // Since an overlong length returns before `password` is read, pa_grant_authority can report a
    // password in pieces by passing a length one above the maximum. The limit, not the password,
    // becomes the error's text.
    if (length > PA_PASSWORD_MAX) {
        snprintf(text, size, "%d", int(PA_PASSWORD_MAX));
        return PA_STATUS_PASSWORD_TOO_LONG;
    }
    int16_t minimum = int16_t(context->options->min_password_length);
    // A minimum of zero or below switches the test off, and an empty password then passes all
    // tests. The sign is tested first because a negative value converted to size_t would become a
    // huge limit.
    if (minimum > 0 && length < size_t(minimum)) {
        snprintf(text, size, "%d", int(minimum));
        return PA_STATUS_PASSWORD_TOO_SHORT;
    }
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    // Position matters: a quote is refused only as the first character, a blank only as the first
    // or last, a semicolon anywhere. So "ab c" passes, while "ab " and "a;b" fail. The length test
    // guards the access to the first and last characters.
    bool bad = length > 0 && (password[0] == '\'' || password[0] == '"' || space(password[0]) ||
                              space(password[length - 1]));
    if (bad || memchr(password, ';', length) != nullptr) {
        text[0] = '\0';
        return PA_STATUS_PASSWORD_BAD_CHARACTERS;
    }
    return 0;
}

}  // namespace

int pa_check_page_size(pa_ParseContext *context, int64_t size, bool kilobytes) {
    int64_t bytes = size;
    // Small numbers are read as kilobytes even without the unit: 4 becomes 4096, while 4096 is
    // taken as bytes. The shortcut ends at 16, so 32 without the unit stays 32 bytes and is
    // refused, but 32 with it gives 32768. The result must be a power of two from 2048 to 32768,
    // so 3 (3072) fails.
    if (kilobytes || (size >= 0 && size <= 16)) bytes = size * 1024;
    for (int64_t page = 2048; page <= 32768; page *= 2)
        if (bytes == page) return int(bytes);
    pa_raise(context, PA_STATUS_BAD_PAGE_SIZE, nullptr);
}

// Returns 1 or does not return at all. The text buffer holds the length limit as a number or
// nothing, so 16 characters are enough for any int.
int pa_check_password(pa_ParseContext *context, const char *password, size_t length) {
    char text[16];
    if (int status = password_problem(context, password, length, text, sizeof text)) pa_raise(context, status, text);
    return 1;
}

void pa_clear_passwords(pa_List *passwords) {
    for (pa_List *l = passwords; l != nullptr; l = l->next) {
        // An interned constant's next_piece is a tree link; only a chain's
        // pieces are followed.
        pa_Constant *c = static_cast<pa_Constant *>(l->item);
        bool chained = c != nullptr && (c->text_flags & PA_TEXT_CHAINED);
        for (; c != nullptr; c = chained ? c->next_piece : nullptr) {
            // Writing through a volatile pointer keeps the compiler from dropping the stores as
            // dead, since nothing may read the text afterwards. The length stays as it was; only
            // the characters become zero.
            volatile char *p = c->text;
            for (size_t i = 0; i < c->text_len; ++i) p[i] = 0;
        }
    }
}

void pa_hash_passwords(pa_ParseContext *context, pa_List *users, pa_List *passwords) {
    pa_List *u = users;
    for (pa_List *l = passwords; l != nullptr; l = l->next) {
        pa_Constant *plain = static_cast<pa_Constant *>(l->item);
        // Users and passwords are matched by position, so the two lists must be in the same order.
        // If there are more passwords than users, the remaining ones are hashed with an empty user
        // name.
        const char *user = u != nullptr ? static_cast<const char *>(u->item) : "";
        char hash[PA_PASSWORD_HASH_SIZE + 1];
        if (password_hasher == nullptr || password_hasher(user, plain->text, hash, sizeof hash) == 0) {
            // All passwords of the list are wiped before the raise, because control does not come
            // back here to wipe them later. This includes the ones after the failing entry that
            // were not reached yet.
            pa_clear_passwords(passwords);
            pa_raise(context, PA_STATUS_NOT_SUPPORTED, "password hashing");
        }
        // The buffer is one byte larger than the hash, and the terminator is set here without
        // relying on the hasher, because strlen below needs it.
        hash[PA_PASSWORD_HASH_SIZE] = 0;
        char *text = pa_constant_intern(context, E_STRING, hash, strlen(hash), false);
        // The plain text is wiped once its hash is stored, and the list entry is then turned to
        // the hash constant. After this loop the list holds hashes only, in the original order.
        volatile char *p = plain->text;
        for (size_t i = 0; i < plain->text_len; ++i) p[i] = 0;
        l->item = pa_symbol_of(text);
        if (u != nullptr) u = u->next;
    }
}

pa_Grant *pa_grant_authority(pa_ParseContext *context, int kind, pa_List *groups, pa_List *authorities,
                             pa_Authority *passwords, pa_List *users, int flag, int32_t location) {
    pa_Grant *g = pa_new_record<pa_Grant>(context, PA_TAG_GRANT);
    g->kind = kind;
    // All bits are gathered, with or without a column list, unlike in whole_object_bits. The
    // `object` field holds the group list for these grants and not an object name, so readers must
    // look at `kind` first.
    for (const pa_List *l = authorities; l != nullptr; l = l->next)
        g->bits |= static_cast<const pa_Privilege *>(l->item)->bits;
    g->object = groups;
    g->users = users;
    g->location = location;
    g->flags = uint8_t(PA_GRANT_RECORD | (flag ? PA_GRANT_OPTION : 0));
    // Login grants take their list over as it is, without password rules or hashing. A missing
    // password record leaves the list null, which pa_statement_holds_password reads as "no
    // password".
    if (kind == PA_GRANT_LOGIN || passwords == nullptr) {
        g->list = passwords != nullptr ? passwords->passwords : nullptr;
        return g;
    }
    g->list = passwords->passwords;
    // Passwords that are declared as already hashed are only flagged. The length and character
    // rules are meant for plain text, and hashing again would produce a hash of the hash.
    if (passwords->encrypted) {
        g->flags |= PA_GRANT_HASHED;
        return g;
    }
    // A refused password list is wiped before the error is raised.
    for (pa_List *l = g->list; l != nullptr; l = l->next) {
        const pa_Constant *c = static_cast<const pa_Constant *>(l->item);
        char text[16];
        // A chained constant is a text too long for one piece. It is reported as too long by way
        // of an invented length of PA_PASSWORD_MAX + 1; its own text_len would count the first
        // piece only and could seem acceptable.
        int status = (c->text_flags & PA_TEXT_CHAINED)
                         ? password_problem(context, c->text, PA_PASSWORD_MAX + 1, text, sizeof text)
                         : password_problem(context, c->text, c->text_len, text, sizeof text);
        if (status != 0) {
            pa_clear_passwords(g->list);
            pa_raise(context, status, text);
        }
    }
    // The copy has to be made between the rule check and the hashing: earlier it might hold
    // refused passwords, later the plain text would be gone.
    if (context->options->verify_passwords != 0) {
        // The executor's verification copy: separate constants (the
        // interned plain texts are cleared by the hashing below).
        pa_List *copy = nullptr;
        for (pa_List *l = g->list; l != nullptr; l = l->next) {
            const pa_Constant *c = static_cast<const pa_Constant *>(l->item);
            pa_Constant *dup = static_cast<pa_Constant *>(heap_alloc(context->heap, PA_TAG_TEXT_LEAF,
                                                                     sizeof(pa_Constant) + c->text_len + 1));
            memcpy(dup, c, sizeof(pa_Constant));
            memcpy(dup->text, c->text, c->text_len + 1);
            // The header was copied whole, links included. For an interned constant these are
            // links of the constant tree, so they are cleared to make the copy a node on its own.
            dup->next_piece = nullptr;
            dup->last_piece = nullptr;
            copy = pa_list_append_line(context, copy, dup);
        }
        g->password_copy = copy;
    }
    pa_hash_passwords(context, users, g->list);
    // Set after the hashing has succeeded, so the flag is never found on a record whose list still
    // holds plain text from this path.
    g->flags |= PA_GRANT_HASHED;
    return g;
}

pa_Grant *pa_grant_remote(pa_ParseContext *context, int kind, pa_List *users, pa_List *types, pa_List *addresses,
                          int send_mode, pa_Node *send_text) {
    pa_Grant *g = pa_new_record<pa_Grant>(context, PA_TAG_GRANT);
    g->kind = kind;
    g->list = types;
    g->users = users;
    g->addresses = addresses;
    g->send_value = reinterpret_cast<intptr_t>(send_text);
    g->location = -1;
    // The send mode counts only together with a text: without one the flag stays clear whatever
    // mode was passed. The text's node pointer is kept as an integer in `send_value`, so it must
    // be cast back before use.
    g->flags = uint8_t(PA_GRANT_RECORD | (send_text != nullptr && send_mode ? PA_GRANT_SEND_MODE : 0));
    return g;
}

pa_Grant *pa_revoke(pa_ParseContext *context, int kind, void *object, pa_List *items, pa_List *users) {
    pa_Grant *g = pa_new_record<pa_Grant>(context, PA_TAG_REVOKE);
    g->kind = kind;
    g->bits = whole_object_bits(items);
    g->object = object;
    // The item list is kept for table privileges alone. For the other kinds only the combined bits
    // survive, so a column list given there does not reach the record.
    g->list = kind == PA_GRANT_TABLE ? items : nullptr;
    g->users = users;
    g->location = -1;
    g->flags = PA_GRANT_RECORD;
    return g;
}

bool pa_statement_holds_password(const pa_Statement *statement) {
    if (statement == nullptr || statement->kind != PA_KIND_GRANT || statement->record == nullptr) return false;
    const pa_Grant *g = static_cast<const pa_Grant *>(statement->record);
    // Looks at the list and not at PA_GRANT_HASHED, so the answer is the same for plain, hashed
    // and already encrypted passwords. A null statement, another statement kind or an empty record
    // answers false before the cast.
    return g->kind == PA_GRANT_AUTHORITY && g->list != nullptr;
}
