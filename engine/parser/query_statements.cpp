// Query statements (see query_statements.h).
#include "engine/parser/query_statements.h"

#include "engine/parser/expressions.h"
#include "engine/parser/queries.h"
#include "engine/semantic/node_init.h"

namespace {

// True only when the input is a single FROM item over a table name flagged PA_TREF_IMPLICIT. A
// select whose input is null is not a match, so it does not take the SET path of
// pa_query_statement.
bool from_is_dummy(const pa_Select *s) {
    if (s->input == nullptr || s->input->type != E_FROM_ITEM) return false;
    const pa_Node *t = static_cast<const pa_FromItem *>(s->input)->table;
    return t != nullptr && t->type == E_TABLE_NAME &&
           (static_cast<const pa_TableName *>(t)->ref_flags & PA_TREF_IMPLICIT) != 0;
}

// A lone E_COLUMN with neither name, qualifier nor owner. A star that carries a qualifier fails,
// as does a list with a second item.
bool is_plain_star(const pa_List *list) {
    if (list == nullptr || list->next != nullptr) return false;
    const pa_Node *n = static_cast<const pa_Node *>(list->item);
    if (n == nullptr || n->type != E_COLUMN) return false;
    const pa_ColumnRef *c = static_cast<const pa_ColumnRef *>(n);
    return c->name == nullptr && c->qualifier == nullptr && c->owner == nullptr;
}

// Wraps the query in an E_INSERT that takes its line from the query, so query must not be null. A
// null owner leaves the table name unqualified.
pa_Node *insert_into(pa_ParseContext *context, char *owner, char *name, pa_Node *query) {
    pa_Insert *n = static_cast<pa_Insert *>(pa_node_new(context->heap, E_INSERT, query->line));
    InitInsertNode(n);
    n->line = query->line;
    n->table = pa_table_name(context, nullptr, nullptr, owner, name);
    n->query = query;
    return n;
}

}  // namespace

pa_IntoClause *pa_into_clause(pa_ParseContext *context, pa_List *variables, pa_ObjectName *table, int into_table) {
    pa_IntoClause *r = pa_new_record<pa_IntoClause>(context, PA_TAG_INTO_CLAUSE);
    r->variables = variables;
    r->table = table;
    if (table != nullptr && into_table) {
        r->flags |= PA_INTO_TABLE;
        // Temporary needs a leading '#' and no owner: #t gives flags 0x03, while an owned #t gives
        // 0x01.
        if (table->name != nullptr && table->name[0] == '#' && table->owner == nullptr) r->flags |= PA_INTO_TEMPORARY;
    }
    return r;
}

pa_IntoVariable *pa_variable_ref(pa_ParseContext *context, char *name) {
    pa_IntoVariable *v = pa_new_record<pa_IntoVariable>(context, PA_TAG_INTO_VARIABLE);
    v->name = name;
    return v;
}

pa_Node *pa_set_variable(pa_ParseContext *context, pa_Node *target, pa_Node *value) {
    pa_SetVar *v = static_cast<pa_SetVar *>(pa_node_new(context->heap, E_SET_VAR, target->line));
    InitSetVarNode(v);
    v->line = target->line;
    v->variable = target;
    v->expr = value;
    // Zero tells this node from the one pa_query_statement makes out of a select, which stores 1.
    v->from_select = 0;
    return v;
}

// The select list and INTO clause are read from one block, s, but the record starts as the entire
// query. The branches below replace the record and kind when the statement turns into a SET or an
// INSERT.
pa_Statement *pa_query_statement(pa_ParseContext *context, pa_Node *query, int in_body, void *options) {
    pa_Select *s = pa_leftmost_select(query);
    int kind = PA_KIND_QUERY;
    void *record = query;
    bool result_set = false;
    if (s != nullptr && context->select_mode == 1) {
        // A single aliased item with no real FROM and no predicates reads no rows, so it can
        // become a plain SET. The select is then dropped and only the alias name and its
        // expression are carried over.
        if (from_is_dummy(s) && pa_list_length(s->select_list) == 1 && s->predicates == nullptr &&
            s->select_list->item != nullptr && static_cast<pa_Node *>(s->select_list->item)->type == E_ALIAS) {
            pa_Alias *a = static_cast<pa_Alias *>(s->select_list->item);
            pa_SetVar *v = static_cast<pa_SetVar *>(pa_node_new(context->heap, E_SET_VAR, a->line));
            InitSetVarNode(v);
            v->line = a->line;
            v->variable = pa_name(context, nullptr, nullptr, a->alias_name);
            v->expr = a->expr;
            v->from_select = 1;
            kind = PA_KIND_SET_VARIABLE;
            record = v;
        } else {
            pa_List *variables = nullptr;
            for (pa_List *l = s->select_list; l != nullptr; l = l->next) {
                pa_Node *item = static_cast<pa_Node *>(l->item);
                if (item == nullptr || item->type != E_ALIAS) continue;
                pa_Alias *a = static_cast<pa_Alias *>(item);
                // The alias name becomes a variable and the bare expression takes its place in the
                // list: a = x, b = y leaves the select list x, y and the variables a, b, in
                // matching order.
                variables = pa_list_append_line(context, variables, pa_variable_ref(context, a->alias_name));
                l->item = a->expr;
            }
            s->into = pa_into_clause(context, variables, nullptr, 0);
        }
    } else if (s == nullptr || s->into == nullptr) {
        result_set = true;
    } else if (s->into->flags & PA_INTO_TABLE) {
        record = insert_into(context, s->into->table->owner, s->into->table->name, query);
        kind = PA_KIND_SELECT_INTO_TABLE;
    } else if (pa_list_length(s->into->variables) == 1 && is_plain_star(s->select_list)) {
        // One INTO name with a bare star is taken as a table name, since a star does not say how
        // many values would go into variables. The INSERT gets that name without an owner.
        record = insert_into(context, nullptr, static_cast<pa_IntoVariable *>(s->into->variables->item)->name, query);
        kind = PA_KIND_SELECT_INTO_TABLE;
    }
    pa_Statement *statement = in_body ? pa_statement(context, kind, record) : pa_set_statement(context, kind, record);
    if (options != nullptr) pa_attach_cursor_options(context, statement, options);
    // Only the first statement that returns a result set is recorded; later ones leave
    // result_query alone.
    if (result_set && context->result_query == nullptr) context->result_query = statement;
    return statement;
}
