// The printer and the validator of annotated trees (annotation_support.h).
#include "tests/engine/annotation/annotation_support.h"

#include <stdio.h>

#include "engine/parser/ddl_builders.h"
#include "engine/parser/dml_statements.h"
#include "engine/parser/query_records.h"
#include "engine/parser/statement_kinds.h"
#include "engine/semantic/annotation.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/scope_links.h"
#include "tests/engine/annotation/tree_check.h"

namespace annotation_test {

// Renders an annotated parse tree as one line of text that tests can compare, and picks the tree
// to render out of a parsed statement. print_node chooses the layout by node type first, then by
// node class for operators, calls and joins that share a shape. The helpers for lists, order
// items, table references and select blocks call back into print_node for their children, so the
// text grows by recursion over the tree, which is only read. The two statics belong to the test
// fixture: SetUpTestSuite fills db once and returns early while it is non-null, so later suites
// share the same database.
Database *ScratchDatabase::db = nullptr;
std::vector<TableDef *> ScratchDatabase::tables;

namespace {

// The bound check keeps an out-of-range type from indexing past the name table; it prints as "?".
// The "E_" prefix is dropped, so E_UNION prints as UNION.
std::string type_name(uint32_t t) {
    const char *n = t < PA_NODE_TYPE_COUNT ? pa_node_type_names[t] : "?";
    return strncmp(n, "E_", 2) == 0 ? n + 2 : n;
}

// The type suffix is ":domain/size", with the size left out when it is 0: domain 15 with size 20
// gives ":15/20", domain 5 with size 0 gives ":5". The buffer holds two ten-digit numbers with
// room to spare.
std::string typed(const pa_Node *n) {
    char b[32];
    if (n->size != 0) snprintf(b, sizeof b, ":%u/%u", n->domain(), n->size);
    else snprintf(b, sizeof b, ":%u", n->domain());
    return b;
}

// A null list prints "[]" and a null item prints "-". Items are cast to pa_Node unchecked, so only
// lists of nodes may be passed; a list of plain strings, such as a table's column names, needs its
// own loop.
std::string list(const pa_List *l) {
    std::string s = "[";
    for (; l != nullptr; l = l->next) {
        s += print_node(static_cast<const pa_Node *>(l->item));
        if (l->next != nullptr) s += ", ";
    }
    return s + "]";
}

// Order items chain through their own next pointer rather than through pa_List. Only the
// expression of each item is printed, so a difference elsewhere in the item doesn't show in the
// text.
std::string orders(const pa_OrderItem *o) {
    std::string s = "[";
    for (; o != nullptr; o = o->next) {
        s += print_node(o->expr);
        if (o->next != nullptr) s += ", ";
    }
    return s + "]";
}

// The name comes first, then the numbers, then each optional part that is present. Table t with
// correlation x, ref_no 1 and table_no 0 starts "t AS x#r1 t0"; a correlation equal to the table
// name is left out.
std::string table_ref(const pa_TableName *t) {
    std::string s = t->table_name != nullptr ? t->table_name : "?";
    // The null test on table_name has to come before strcmp, which can't take a null pointer.
    if (t->correlation != nullptr && (t->table_name == nullptr || strcmp(t->correlation, t->table_name) != 0))
        s += std::string(" AS ") + t->correlation;
    char b[48];
    snprintf(b, sizeof b, "#r%d", t->ref_no);
    s += b;
    // A negative table_no is left out entirely, so the text shows whether the reference has a
    // table number.
    if (t->table_no >= 0) {
        snprintf(b, sizeof b, " t%d", t->table_no);
        s += b;
    }
    if (t->index_mode == 4) s += " INDEX " + std::string(t->index_name != nullptr ? t->index_name : "?") + "=" +
                                 std::to_string(t->index_number);
    if (t->derived_query != nullptr) s += " (" + print_node(t->derived_query) + ")";
    if (t->column_names != nullptr) {
        s += " (";
        // These items are C strings, not nodes, so list() can't print them.
        for (const pa_List *l = t->column_names; l != nullptr; l = l->next) {
            s += static_cast<const char *>(l->item);
            if (l->next != nullptr) s += ",";
        }
        s += ")";
    }
    if ((t->ref_flags & PA_TREF_TARGET) != 0) s += " TARGET";
    // The table's own expressions and the check-option condition.
    if (t->table_checks != nullptr) {
        s += " CHECKS[";
        for (const pa_List *l = t->table_checks; l != nullptr; l = l->next) {
            // The list can mix table checks and column checks, which keep their condition in
            // different record types, so the node type decides the cast. Any other item adds no
            // text of its own, though its separator still prints.
            const pa_Node *k = static_cast<const pa_Node *>(l->item);
            if (k != nullptr && k->type == E_CHECK_ITEM) s += print_node(static_cast<const pa_CheckItem *>(k)->condition);
            else if (k != nullptr && k->type == E_COLUMN_CHECK)
                s += print_node(static_cast<const pa_ColumnCheck *>(k)->condition);
            if (l->next != nullptr) s += ", ";
        }
        s += "]";
    }
    if (t->check_option != nullptr) s += " CHECK OPTION(" + print_node(t->check_option) + ")";
    if (t->computed_columns != nullptr) {
        s += " COMPUTED[";
        for (const pa_List *l = t->computed_columns; l != nullptr; l = l->next) {
            // Each entry is a column reference whose target is the computing expression; both
            // sides print, as "column = expression".
            const pa_ColumnRef *id = static_cast<const pa_ColumnRef *>(l->item);
            s += print_node(id) + " = " + print_node(id->target) + (l->next != nullptr ? ", " : "");
        }
        s += "]";
    }
    if (t->publication_conditions != nullptr) {
        s += " PUBLICATIONS[";
        // Either side of a condition may be missing and then prints as "-": a publication 3 with
        // only a WHERE reads "3: - / " followed by the condition.
        for (const SemPublicationCondition *p = static_cast<const SemPublicationCondition *>(t->publication_conditions);
             p != nullptr; p = p->next)
            s += std::to_string(p->publication) + ": " + print_node(p->subscribe_by) + " / " + print_node(p->where) +
                 (p->next != nullptr ? ", " : "");
        s += "]";
    }
    if (t->column_checks != nullptr) {
        s += " COLUMN CHECKS[";
        // Column checks are chained through next_check, and the "c" number ties each condition to
        // its column.
        for (const pa_ColumnCheck *k = t->column_checks; k != nullptr; k = k->next_check)
            s += "c" + std::to_string(k->column_no) + " " + print_node(k->condition) + (k->next_check != nullptr ? ", " : "");
        s += "]";
    }
    return s;
}

std::string select(const pa_Select *s) {
    std::string out = "SELECT " + list(s->select_list);
    const pa_Node *from = s->input;
    // Grouping changes what the predicates mean. With a group node as input, the group's own
    // predicates are the WHERE and the select's are the HAVING; without one, the select's
    // predicates are the WHERE.
    if (from != nullptr && from->type == E_GROUP) {
        const pa_Group *g = static_cast<const pa_Group *>(from);
        out += " GROUP(" + list(g->group_list) + " FROM " + print_node(g->input);
        if (g->predicates != nullptr) out += " WHERE " + list(g->predicates);
        out += ")";
        if (s->predicates != nullptr) out += " HAVING " + list(s->predicates);
    } else {
        if (from != nullptr) out += " FROM " + print_node(from);
        if (s->predicates != nullptr) out += " WHERE " + list(s->predicates);
    }
    // The block's order_by must go through pa_order_items to become a chain of items, whereas a
    // call's window already holds such a chain.
    if (s->order_by != nullptr) out += " ORDER " + orders(pa_order_items(s->order_by));
    return out;
}

}  // namespace

std::string print_node(const pa_Node *n) {
    // Null prints as "-", which lets callers pass optional children without testing them.
    if (n == nullptr) return "-";
    switch (n->type) {
    case E_INTEGER: return std::to_string(static_cast<const pa_IntegerLeaf *>(n)->value) + typed(n);
    case E_STRING:
    case E_IDENT:
    case E_STRING_PIECES: {
        std::string s = "'";
        // Only E_STRING_PIECES follows next_piece; for the other two types the loop stops after
        // the first text. The type suffix comes from the head node, not from the pieces.
        for (const pa_Constant *p = static_cast<const pa_Constant *>(n); p != nullptr; p = p->next_piece) {
            s += p->text;
            if (n->type != E_STRING_PIECES) break;
        }
        return s + "'" + typed(n);
    }
    case E_COLUMN:
    case E_VIEW_COLUMN: {
        const pa_ColumnRef *c = static_cast<const pa_ColumnRef *>(n);
        std::string s = c->qualifier != nullptr ? std::string(c->qualifier) + "." : "";
        s += c->name != nullptr ? c->name : "*";
        // A column bound to a table shows its place in braces: ref 1, table number 0, column 1 and
        // domain 5 print as "a{r1 t0 c1}:5". The table number is read from the table reference,
        // the other two from the column itself, so a mismatch between the two nodes can be seen.
        if (c->table != nullptr) {
            char b[48];
            const pa_TableName *t = static_cast<const pa_TableName *>(c->table);
            if (t->table_no >= 0) snprintf(b, sizeof b, "{r%d t%d c%d}", c->ref_no, t->table_no, c->column_no);
            else snprintf(b, sizeof b, "{r%d c%d}", c->ref_no, c->column_no);
            s += b;
        } else if (c->column_no > 0) {
            s += "@" + std::to_string(c->column_no);  // a position in a set operation's select list
        }
        return s + typed(n);
    }
    case E_ALIAS_REF: {
        // A reference to an unnamed alias (one a rewrite made) shows what it
        // stands for.
        const pa_ColumnRef *r = static_cast<const pa_ColumnRef *>(n);
        if (r->name != nullptr) return std::string("^") + r->name + typed(n);
        const pa_Node *t = r->target;
        // Stepping through the alias prints its expression directly; otherwise the text would
        // carry a meaningless " AS ?". A named alias, handled above, prints its name without
        // descending into the target.
        if (t != nullptr && t->type == E_ALIAS) t = static_cast<const pa_Alias *>(t)->expr;
        return "^(" + print_node(t) + ")" + typed(n);
    }
    case E_ALIAS: {
        const pa_Alias *a = static_cast<const pa_Alias *>(n);
        return "(" + print_node(a->expr) + " AS " + (a->alias_name != nullptr ? a->alias_name : "?") + ")";
    }
    case E_SELECT: return select(static_cast<const pa_Select *>(n));
    case E_UNION:
    case E_INTERSECT:
    case E_EXCEPT: {
        // The operands are siblings: input is the first branch and input's next is the second. The
        // null test guards the step to the second, so a block without input prints "-" twice.
        const pa_Block *b = static_cast<const pa_Block *>(n);
        std::string s = type_name(n->type) + "(" + print_node(b->input) + " | " +
                        print_node(b->input != nullptr ? static_cast<const pa_Block *>(b->input)->next : nullptr) + ")";
        if (b->order_by != nullptr) s += " ORDER " + orders(pa_order_items(b->order_by));
        return s;
    }
    case E_FROM_ITEM: {
        // Conditions placed on the item print after it.
        const pa_FromItem *f = static_cast<const pa_FromItem *>(n);
        std::string s = print_node(f->table);
        if (f->predicates != nullptr) s += " PLACED[" + list(f->predicates) + "]";
        return s;
    }
    case E_WRITETEXT:
    case E_READTEXT: {
        // The two statements have separate record types with the same field names, so each field
        // is read through the cast that fits the node type.
        const pa_Node *table = n->type == E_WRITETEXT ? static_cast<const pa_WriteText *>(n)->table
                                                      : static_cast<const pa_ReadText *>(n)->table;
        const pa_Node *column = n->type == E_WRITETEXT ? static_cast<const pa_WriteText *>(n)->column
                                                       : static_cast<const pa_ReadText *>(n)->column;
        // The usage flags live in pa_ColumnRef, so they are read only when the column node really
        // is an E_COLUMN. With both flags set, the column is followed by " assigned read".
        const pa_ColumnRef *c = column != nullptr && column->type == E_COLUMN ? static_cast<const pa_ColumnRef *>(column)
                                                                              : nullptr;
        std::string marks = c != nullptr && (c->ref_flags & PA_REF_ASSIGNED) != 0 ? " assigned" : "";
        if (c != nullptr && (c->ref_flags & PA_REF_READ) != 0) marks += " read";
        return type_name(n->type) + "(" + print_node(table) + ", " + print_node(column) + marks + ")";
    }
    case E_UPDATE: {
        const pa_Update *u = static_cast<const pa_Update *>(n);
        std::string s = "UPDATE " + print_node(u->table) + " SET [";
        // set_items is turned into a typed chain first; each entry prints as target = value.
        for (const pa_SetItem *i = pa_set_items(u->set_items); i != nullptr; i = i->next)
            s += print_node(i->target) + " = " + print_node(i->value) + (i->next != nullptr ? ", " : "");
        s += "]";
        if (u->predicates != nullptr) s += " WHERE " + list(u->predicates);
        return s;
    }
    case E_DELETE: {
        const pa_Delete *d = static_cast<const pa_Delete *>(n);
        std::string s = "DELETE " + print_node(d->table);
        // The target table prints first; the separate FROM prints only when the statement has one.
        if (d->from != nullptr) s += " FROM " + print_node(d->from);
        if (d->predicates != nullptr) s += " WHERE " + list(d->predicates);
        return s;
    }
    case E_INSERT: {
        const pa_Insert *i = static_cast<const pa_Insert *>(n);
        std::string s = "INSERT " + print_node(i->table) + " " + list(i->columns);
        // Rows given as values and rows taken from a query sit in separate fields, and each prints
        // only if set.
        if (i->values != nullptr) s += " VALUES " + list(i->values);
        if (i->query != nullptr) s += " " + print_node(i->query);
        return s;
    }
    case E_TABLE_NAME: return table_ref(static_cast<const pa_TableName *>(n));
    default: break;
    }
    // Types without a layout of their own end up here and are printed by class. A new node type in
    // a known class therefore needs no case, unless it has fields the class layout would hide.
    switch (pa_node_class(n->type)) {
    case PA_CLASS_UNARY: return type_name(n->type) + "(" + print_node(static_cast<const pa_Unary *>(n)->operand) + ")" + typed(n);
    case PA_CLASS_BINARY: {
        const pa_Binary *b = static_cast<const pa_Binary *>(n);
        return type_name(n->type) + "(" + print_node(b->left) + ", " + print_node(b->right) + ")" + typed(n);
    }
    case PA_CLASS_TERNARY: {
        const pa_Ternary *t = static_cast<const pa_Ternary *>(n);
        // The third operand is optional and is omitted when null, rather than printed as "-".
        return type_name(n->type) + "(" + print_node(t->first) + ", " + print_node(t->second) +
               (t->third != nullptr ? ", " + print_node(t->third) : "") + ")" + typed(n);
    }
    case PA_CLASS_IN_LIST: {
        const pa_InList *in = static_cast<const pa_InList *>(n);
        return type_name(n->type) + "(" + print_node(in->operand) + ", " + list(in->values) + ")" + typed(n);
    }
    // The operand carries its own type suffix inside the parentheses and the cast's type follows
    // them, so both sides of the conversion are visible.
    case PA_CLASS_CAST: return "CAST(" + print_node(static_cast<const pa_Cast *>(n)->operand) + ")" + typed(n);
    case PA_CLASS_CALL: {
        const pa_Call *c = static_cast<const pa_Call *>(n);
        // The function name is stored as a column reference node; any other kind of name node
        // prints as "?".
        const char *name = c->name != nullptr && c->name->type == E_COLUMN ? static_cast<const pa_ColumnRef *>(c->name)->name : "?";
        // "!" marks an aggregate and "^" an outer aggregate, between the name and the arguments.
        // Unlike the other expression classes, a call prints no type suffix.
        std::string s = std::string(name) + ((c->call_flags & PA_CALL_AGGREGATE) != 0 ? "!" : "") +
                        ((c->call_flags & PA_CALL_OUTER_AGGREGATE) != 0 ? "^" : "") + list(c->args);
        // A window record flagged PA_WINDOW_ORDERED_AGGREGATE is not shown as an OVER clause, so
        // its presence can't be seen in the text.
        if (c->window != nullptr && (c->window->flags & PA_WINDOW_ORDERED_AGGREGATE) == 0)
            s += " OVER(" + list(c->window->partition_by) + " " + orders(c->window->order_by) + ")";
        return s;
    }
    case PA_CLASS_JOIN: {
        const pa_Join *j = static_cast<const pa_Join *>(n);
        // As with set operations, the right operand is the next sibling of the left one. The ON
        // list and the join's predicates print under separate labels, so a test can tell which of
        // the two holds a condition.
        std::string s = type_name(n->type) + "(" + print_node(j->input) + ", " +
                        print_node(j->input != nullptr ? static_cast<const pa_Block *>(j->input)->next : nullptr);
        if (j->on_list != nullptr) s += " ON " + list(j->on_list);
        if (j->predicates != nullptr) s += " PLACED " + list(j->predicates);
        return s + ")";
    }
    // Nodes of the remaining classes show only their name and type; any children they have are not
    // printed.
    default: return type_name(n->type) + typed(n);
    }
}

pa_Node *annotated_tree(const pa_Statement *st) {
    if (st == nullptr || st->record == nullptr) return nullptr;
    // The kind decides which type record is cast to, so the two must agree.
    switch (st->kind) {
    // For these kinds the record is not the tree itself but holds it in a field, which is returned
    // as it stands and may be null.
    case PA_KIND_ALTER_TABLE: return static_cast<const pa_AlterTable *>(st->record)->query_block;
    case PA_KIND_CREATE_INDEX: return static_cast<const pa_CreateIndex *>(st->record)->query_block;
    case PA_KIND_LOAD_TABLE: return static_cast<const pa_LoadTable *>(st->record)->query_block;
    case PA_KIND_UNLOAD_QUERY: return static_cast<const pa_UnloadQuery *>(st->record)->query;
    // For these kinds the record is itself the root node of the tree.
    case PA_KIND_DELETE:
    case PA_KIND_INSERT:
    case PA_KIND_QUERY:
    case PA_KIND_UPDATE:
    case PA_KIND_SET_VARIABLE:
    case PA_KIND_TRUNCATE_TABLE:
    case PA_KIND_WRITETEXT:
    case PA_KIND_READTEXT:
    case PA_KIND_SELECT_INTO_TABLE:
    case PA_KIND_EXPRESSION_STATEMENT: return static_cast<pa_Node *>(st->record);
    // Callers must expect null here; print_node accepts it and prints "-".
    default: return nullptr;
    }
}

}  // namespace annotation_test
