// Select-list items of a derived table on the null-supplying side of an
// outer join, and grouping expressions of ROLLUP, CUBE and GROUPING SETS,
// must read NULL in a row that is only null-extended. Such an item, when it
// could be non-NULL although every column of that row is NULL (a constant,
// COALESCE(x, 0), a concatenation with a constant), is wrapped as
// nullable_constant(item, witness): its value while the witness (the row id
// of the block's table, or the COALESCE of the row ids of all of its
// tables) is present, NULL when it is absent. A grouping expression is
// wrapped with the item alone.
#include <string.h>
#include <strings.h>

#include "engine/builtins/function_registry.h"
#include "engine/semantic/node_utils.h"
#include "engine/catalog/table_def.h"
#include "engine/request/request_error.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/tree_copy.h"
#include "utils/etc/collation.h"

namespace {

// The correlation name wins where there is one: for "employee e" the row id call must be written
// with e.
const char *ref_name(const pa_TableName *t) { return t->correlation != nullptr ? t->correlation : t->table_name; }

// A null a matches nothing, so a call without a plain name fails every name test; b must not be
// null. Without a collation the comparison ignores ASCII case.
bool name_is(const UTCollationImplementationBase *compare, const char *a, const char *b) {
    if (a == nullptr) return false;
    if (compare != nullptr) return compare->Compare(a, b) == 0;
    return strcasecmp(a, b) == 0;
}

const char *call_name(const pa_Call *call) {
    const pa_Node *n = call->name;
    if (n != nullptr && n->type == E_COLUMN) return static_cast<const pa_ColumnRef *>(n)->name;
    return nullptr;
}

// The functions whose result may be non-NULL with every argument NULL.
const char *const kNullTolerant[] = {"ifnull",    "nullif",         "coalesce",      "isnull",   "string",
                                     "xmlelement", "xmlconcat",     "xmlattributes", "xmlforest", "xmlgen"};

// For a function flagged as a row id function, the call is marked so that its arguments are taken
// as correlation names instead of column values.
pa_Call *new_call(AnnotationContext *c, const char *name, int line) {
    pa_Call *call = MakeNamedCall(c, name, line);
    const blt_FunctionInfo *info = builtin_describe(name);
    if (info != nullptr && (info->flags & BLT_FN_ROWID) != 0) call->call_flags |= PA_CALL_CORRELATION_ARGS;
    return call;
}

int may_be_non_null(AnnotationContext *c, pa_Node *n);

// One argument that must be NULL makes the whole call NULL, so 0 ends the walk. An empty list
// gives 1: a call without arguments does not depend on the row and can have a value in a
// null-extended one.
int all_args(AnnotationContext *c, pa_List *l) {
    for (; l != nullptr; l = l->next)
        if (!may_be_non_null(c, static_cast<pa_Node *>(l->item))) return 0;
    return 1;
}

// Answers for a row in which every column is NULL. 1 leads to wrapping, 0 leaves the item as it
// is, so the unclear cases (missing node, short stack, unresolved column) answer 1.
int may_be_non_null(AnnotationContext *c, pa_Node *n) {
    if (n == nullptr) return 1;
    if (sem_stack_short()) return 1;
    switch (pa_node_class(n->type)) {
    case PA_CLASS_LEAF: {
        if (n->type == E_COLUMN) {
            pa_ColumnRef *r = static_cast<pa_ColumnRef *>(n);
            if ((r->ref_flags & PA_REF_UNRESOLVED) != 0 || r->table == nullptr) return 1;
            if (r->table->type == E_TABLE_NAME) {
                pa_TableName *t = static_cast<pa_TableName *>(r->table);
                // A column of a derived table is judged by the select-list item that produces it.
                // Positions count from 1: column_no 2 of (select a, 0) leads to the constant 0 and
                // gives 1, column_no 1 leads to a and on to its own table.
                if ((t->ref_flags & PA_TREF_BODY) != 0 && t->derived_query != nullptr) {
                    if (t->derived_query->type != E_SELECT) return 0;
                    int32_t i = 1;
                    for (pa_List *l = static_cast<pa_Select *>(t->derived_query)->select_list; l != nullptr;
                         l = l->next, i++)
                        if (i == r->column_no) return may_be_non_null(c, static_cast<pa_Node *>(l->item));
                    return 0;
                }
            }
            return 0;
        }
        if (n->type == E_QUERY_COLUMN) return 0;
        if (n->type == E_ALIAS_REF) {
            pa_ColumnRef *r = static_cast<pa_ColumnRef *>(n);
            return r->target != nullptr ? may_be_non_null(c, r->target) : 1;
        }
        // The remaining leaves, constants among them, do not take their value from a row.
        return 1;
    }
    case PA_CLASS_UNARY: return may_be_non_null(c, static_cast<pa_Unary *>(n)->operand);
    case PA_CLASS_CAST: return may_be_non_null(c, static_cast<pa_Cast *>(n)->operand);
    case PA_CLASS_ALIAS: return may_be_non_null(c, static_cast<pa_Alias *>(n)->expr);
    case PA_CLASS_BINARY: {
        pa_Binary *b = static_cast<pa_Binary *>(n);
        // One operand that can have a value is enough here, since a concatenation reads NULL as an
        // empty string and + may also join strings. With x a base table column, x || 'a' gives 0
        // or 1, so 1.
        if (n->type == E_ADD || n->type == E_CONCAT) return may_be_non_null(c, b->left) || may_be_non_null(c, b->right);
        if (n->type == E_CASE_VALUE) return 1;
        // Other binary operators yield NULL when either operand is NULL, so both sides must be
        // able to have a value: with a column x and the constant 2 the result is 1 and 0, so 0.
        return may_be_non_null(c, b->left) && may_be_non_null(c, b->right);
    }
    case PA_CLASS_TERNARY: {
        // A condition that is not true can still select a constant branch, so the operands are not
        // looked at.
        if (n->type == E_IF || n->type == E_CASE) return 1;
        pa_Ternary *t = static_cast<pa_Ternary *>(n);
        return may_be_non_null(c, t->first) && may_be_non_null(c, t->second) &&
               (t->third == nullptr || may_be_non_null(c, t->third));
    }
    case PA_CLASS_CALL: {
        pa_Call *call = static_cast<pa_Call *>(n);
        const char *name = call_name(call);
        // Names are tested before the arguments: coalesce(x, y) over two columns gives 1 here,
        // although all_args would give 0.
        for (const char *f : kNullTolerant)
            if (name_is(c->nameCompare, name, f)) return 1;
        if ((call->call_flags & PA_CALL_AGGREGATE) != 0) return 0;
        return all_args(c, call->args);
    }
    // The range test relies on E_SELECT through E_EXCEPT being the query block types, adjacent in
    // the enumeration.
    case PA_CLASS_BLOCK: return n->type >= E_SELECT && n->type <= E_EXCEPT ? 1 : 0;
    case PA_CLASS_MEMBER: {
        pa_Member *m = static_cast<pa_Member *>(n);
        return may_be_non_null(c, m->object) && may_be_non_null(c, m->member) &&
               (m->target == nullptr || may_be_non_null(c, m->target));
    }
    case PA_CLASS_VIEW_COLUMN: {
        pa_ColumnRef *v = static_cast<pa_ColumnRef *>(n);
        return v->target != nullptr ? may_be_non_null(c, v->target) : 0;
    }
    default: return 0;
    }
}

}  // namespace

int MayBeNonNullWhenNullExtended(AnnotationContext *context, pa_Node *expression) {
    return may_be_non_null(context, expression);
}

// Builds rowid(name) with the reference's name as an E_COLUMN argument. The call is returned
// without annotation; WrapNullableConstant annotates it, alone or inside the COALESCE.
pa_Node *MakeRowidCall(AnnotationContext *context, pa_TableName *ref) {
    pa_Call *call = new_call(context, "rowid", ref->line);
    call->call_flags |= PA_CALL_GENERATED_ROWID;
    pa_ColumnRef *arg = static_cast<pa_ColumnRef *>(pa_node_new(context->heap, E_COLUMN, ref->line));
    arg->name = sem_copy_name(context, ref_name(ref));
    call->args = pa_list_cell(context->heap, arg, 0);
    return call;
}

int UsesSpecialTable(AnnotationContext *context, uint32_t role) {
    // A table's role word is its server type (ITable::ServerType): 1 for the
    // database's own tables, the other values for tables another server
    // keeps (3 a proxy table), which the rewrites leave as written.
    const SemTableArray *array = context != nullptr ? context->tableArray : nullptr;
    if (array == nullptr) return 0;
    for (uint32_t i = 0; i < array->count; i++) {
        const TableDef *def = array->defs[i];
        if (def != nullptr && def->server_type == role) return 1;
    }
    return 0;
}

int IsNullableConstantCall(const UTCollationImplementationBase *names, const pa_Node *expression) {
    // The node type is tested first because only these two types may be cast to pa_Call.
    if (expression == nullptr || (expression->type != E_FUNC && expression->type != E_USER_FUNC)) return 0;
    const pa_Call *call = static_cast<const pa_Call *>(expression);
    return name_is(names, call_name(call), "nullable_constant") ? 1 : 0;
}

// The caller must store the result: it is the item itself, a new call that replaces it, or null
// when the wrapper cannot be annotated. With grouping set, block is not read and may be null.
pa_Node *WrapNullableConstant(AnnotationContext *context, pa_Node *item, pa_Node *block, bool grouping) {
    AnnotationContext *c = context;
    if (item == nullptr) return item;
    if (UsesSpecialTable(c, 2)) return item;
    if (item->type == E_ALIAS_REF && !grouping) return item;
    // Parentheses are looked through, and they disappear when a new call is returned: (0) becomes
    // nullable_constant(0, rowid(t)).
    pa_Node *bare = item;
    while (bare != nullptr && bare->type == E_PAREN) bare = static_cast<pa_Unary *>(bare)->operand;
    if (!MayBeNonNullWhenNullExtended(c, bare)) return item;
    // Keeps an item that is itself such a call from being wrapped a second time.
    if (IsNullableConstantCall(c->nameCompare, bare)) return item;

    pa_Node *witness = nullptr;
    if (!grouping) {
        pa_List *refs = block != nullptr && block->type == E_SELECT ? static_cast<pa_Select *>(block)->table_refs : nullptr;
        // Without table references there is no row id to serve as witness, so the item stays
        // unwrapped.
        if (refs == nullptr) return item;
        pa_List *calls = nullptr;
        size_t count = 0;
        for (pa_List *l = refs; l != nullptr; l = l->next, count++)
            calls = pa_list_append_one(calls, pa_list_cell(c->heap, MakeRowidCall(c, static_cast<pa_TableName *>(l->item)), 0));
        const pa_TableName *only = static_cast<const pa_TableName *>(refs->item);
        // COALESCE is NULL only when all row ids are, so tables a and b give coalesce(rowid(a),
        // rowid(b)), which stays present while either has a row. A single table without
        // PA_TREF_BODY needs just rowid(t).
        if (count > 1 || (only->ref_flags & PA_TREF_BODY) != 0) {
            pa_Call *co = new_call(c, "coalesce", item->line);
            co->args = calls;
            witness = co;
        } else {
            witness = static_cast<pa_Node *>(calls->item);
        }
        witness = AnnotateExpr(c, witness);
        // A witness that fails annotation leaves the item as it was; a failing wrapper below
        // returns null instead.
        if (witness == nullptr) return item;
    }
    // For an aliased item the call goes inside the alias: "0 as k" becomes "nullable_constant(0,
    // rowid(t)) as k". The alias node and its name survive, and references that point to it see
    // the wrapped expression. A grouping expression that refers to an alias changes that alias in
    // the same way.
    pa_Alias *owner = nullptr;
    pa_Node *expr = bare;
    if (bare->type == E_ALIAS) {
        owner = static_cast<pa_Alias *>(bare);
        expr = owner->expr;
    } else if (bare->type == E_ALIAS_REF) {
        pa_ColumnRef *r = static_cast<pa_ColumnRef *>(bare);
        if (r->target != nullptr && r->target->type == E_ALIAS) {
            owner = static_cast<pa_Alias *>(r->target);
            expr = owner->expr;
        }
    }
    if (expr == nullptr) return item;
    pa_List *args = pa_list_cell(c->heap, expr, 0);
    if (witness != nullptr) args->next = pa_list_cell(c->heap, witness, 0);
    pa_Call *wrapper = new_call(c, "nullable_constant", item->line);
    if (AnnotateExpr(c, wrapper) == nullptr) return nullptr;
    wrapper->args = args;
    // The wrapper takes over the domain and size of the expression, so wrapping does not change
    // the type the item shows.
    wrapper->set_domain(expr->domain());
    wrapper->size = expr->size;
    if (owner != nullptr) {
        owner->expr = wrapper;
        return item;
    }
    return wrapper;
}

// Finds the name an item carries, going through parentheses and members; null means it has none,
// as for a constant or an ordinary call.
const char *ExprName(AnnotationContext *context, pa_Node *item) {
    if (item == nullptr) return nullptr;
    switch (item->type) {
    case E_ALIAS: return static_cast<pa_Alias *>(item)->alias_name;
    case E_COLUMN:
    case E_ALIAS_REF:
    case E_VIEW_COLUMN:
    case E_QUERY_COLUMN: return static_cast<pa_ColumnRef *>(item)->name;
    case E_PAREN: return ExprName(context, static_cast<pa_Unary *>(item)->operand);
    case E_MEMBER: {
        pa_Member *m = static_cast<pa_Member *>(item);
        // A resolved member is named by its target; otherwise its last part decides, by its text
        // when it is an identifier.
        if (m->target != nullptr) return ExprName(context, m->target);
        pa_Node *last = m->member;
        if (last != nullptr && last->type == E_IDENT) return static_cast<pa_Constant *>(last)->text;
        return ExprName(context, last);
    }
    case E_FUNC:
    case E_USER_FUNC:
        // Wrapping must not cost an item its name: nullable_constant(x, rowid(t)) is still called
        // x, taken from the first argument. Without a context the call is not recognised and has
        // no name.
        if (context != nullptr && IsNullableConstantCall(context->nameCompare, item)) {
            pa_List *args = static_cast<pa_Call *>(item)->args;
            return args != nullptr ? ExprName(context, static_cast<pa_Node *>(args->item)) : nullptr;
        }
        return nullptr;
    default: return nullptr;
    }
}
