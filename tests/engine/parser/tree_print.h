// A test-only printer of parse trees: NAME(children...) for inner nodes,
// the texts of names and literals for leaves, "-" for an absent child.
// Query blocks print their clauses by keyword (only those present); a
// block's parentheses are one "^" each after it.
#pragma once

#include <string>

#include "engine/parser/dml.h"
#include "engine/parser/grouping.h"
#include "engine/parser/node_types_gen.h"
#include "engine/parser/parse_nodes.h"
#include "engine/parser/queries.h"
#include "engine/parser/query_statements.h"
#include "engine/values/decimal.h"

namespace tree_print {

std::string print(const pa_Node *n);

inline std::string print_list(const pa_List *l) {
    std::string s = "[";
    for (; l != nullptr; l = l->next) s += print(static_cast<const pa_Node *>(l->item)) + (l->next ? " " : "");
    return s + "]";
}

inline std::string type_name(const pa_Node *n) { return std::string(pa_node_type_names[n->type]).substr(2); }

inline std::string print_order(const pa_OrderItem *o) {
    std::string s = "[";
    for (; o != nullptr; o = o->next) s += print(o->expr) + (o->direction == 2 ? " DESC" : "") + (o->next ? " " : "");
    return s + "]";
}

inline std::string print_window(const pa_Window *w) {
    std::string s = "(";
    if (w->name) s += std::string(w->name) + " ";
    if (w->partition_by) s += "PARTITION " + print_list(w->partition_by) + " ";
    if (w->order_by) s += "ORDER " + print_order(w->order_by) + " ";
    if (const pa_WindowFrame *f = w->frame) {
        s += f->unit ? "RANGE " : "ROWS ";
        s += std::to_string(f->start_kind) + (f->start_offset ? ":" + print(f->start_offset) : "") + ".." +
             std::to_string(f->end_kind) + (f->end_offset ? ":" + print(f->end_offset) : "") + " ";
    }
    s += "f" + std::to_string(w->flags) + ")";
    return s;
}

// The grouping sets of an iterator, each as the positions it groups.
inline std::string print_sets(pa_GroupIter *it) {
    std::string s;
    it->Reset();
    while (it->HasMore()) {
        uint64_t m = it->Next();
        s += s.empty() ? "(" : " (";
        bool first = true;
        for (int p = 0; p < 64; ++p)
            if (m & (uint64_t(1) << p)) {
                s += (first ? "" : ",") + std::to_string(p);
                first = false;
            }
        s += ")";
    }
    it->Reset();
    return s;
}

inline std::string print_table_name(const pa_TableName *t) {
    std::string s;
    if (t->ref_flags & PA_TREF_BODY) {
        s = "DERIVED(" + print(t->derived_query);
        if (t->column_names) {
            s += " (";
            for (const pa_List *l = t->column_names; l; l = l->next)
                s += std::string(static_cast<const char *>(l->item)) + (l->next ? "," : "");
            s += ")";
        }
        s += ")";
    } else {
        if (t->server) s += std::string(t->server) + ":";
        if (t->database) s += std::string(t->database) + "/";
        if (t->owner) s += std::string(t->owner) + ".";
        s += t->table_name ? t->table_name : "?";
    }
    if (t->call_args || (t->ref_flags & PA_TREF_PROCEDURE)) {
        s += "[";
        for (const pa_FromCallArg *a = static_cast<const pa_FromCallArg *>(t->call_args); a; a = a->next)
            s += print(a->expr) + (a->next ? " " : "");
        s += "]";
    }
    for (const pa_DerivedColumn *c = static_cast<const pa_DerivedColumn *>(t->column_defs); c; c = c->next)
        s += std::string(" col:") + c->name + "/T" + std::to_string(c->data_type->base_type) +
             (c->pattern ? std::string("'") + c->pattern + "'" : "");
    if (t->correlation) s += std::string(" AS ") + t->correlation;
    std::string h;
    if (t->isolation != 255) h += " iso" + std::to_string(t->isolation);
    if (t->lock_mode != 255) h += " lock" + std::to_string(t->lock_mode);
    if (t->hint_flags) h += " flags" + std::to_string(t->hint_flags);
    if (t->parallel_degree != -1) h += " par" + std::to_string(t->parallel_degree);
    if (t->index_mode != 1) h += " idx" + std::to_string(t->index_mode) + (t->index_name ? std::string(":") + t->index_name : "");
    if (!h.empty()) s += " {" + h.substr(1) + "}";
    if (t->ref_flags & PA_TREF_IMPLICIT) s += " implicit";
    if (t->ref_flags & PA_TREF_FOR_XML) s += " forxml-source";
    return s;
}

inline std::string parens(const pa_Node *n) { return std::string(static_cast<const pa_Block *>(n)->paren_count, '^'); }

inline std::string print_block(const pa_Node *n) {
    const pa_Block *b = static_cast<const pa_Block *>(n);
    std::string s;
    switch (n->type) {
    case E_SELECT: {
        const pa_Select *q = static_cast<const pa_Select *>(n);
        s = "SELECT(";
        if (q->query_flags & 1) s += "DISTINCT ";
        if (q->row_limit && q->row_limit->kind == 1) s += "FIRST ";
        if (q->row_limit && q->row_limit->kind == 2)
            s += "TOP " + print(q->row_limit->count) + " START " + print(q->row_limit->start) + " ";
        s += print_list(q->select_list);
        if (q->into) {
            s += " INTO ";
            if (q->into->table)
                s += std::string(q->into->table->owner ? std::string(q->into->table->owner) + "." : "") +
                     q->into->table->name + (q->into->flags & PA_INTO_TEMPORARY ? " temp" : "");
            for (const pa_List *l = q->into->variables; l; l = l->next)
                s += std::string(static_cast<const pa_IntoVariable *>(l->item)->name) + (l->next ? "," : "");
        }
        s += " FROM " + print(q->input);
        if (q->predicates) s += std::string(q->group_flags & PA_SELECT_GROUPED ? " HAVING " : " WHERE ") +
                                print_list(q->predicates);
        if (q->window_list) {
            s += " WINDOW";
            for (const pa_List *l = q->window_list; l; l = l->next) {
                const pa_Alias *a = static_cast<const pa_Alias *>(l->item);
                s += std::string(" ") + a->alias_name + "=" + print_window(reinterpret_cast<const pa_Window *>(a->expr));
            }
        }
        if (q->group_flags & PA_SELECT_AGGREGATE_ONLY) s += " aggregate";
        break;
    }
    case E_GROUP: {
        const pa_Group *g = static_cast<const pa_Group *>(n);
        s = "GROUP(" + print(g->input);
        if (g->predicates) s += " WHERE " + print_list(g->predicates);
        s += " BY " + print_list(g->group_list);
        if (g->grouping_iter) s += " SETS " + print_sets(g->grouping_iter);
        break;
    }
    case E_UNION:
    case E_EXCEPT:
    case E_INTERSECT: {
        const pa_SetOperation *o = static_cast<const pa_SetOperation *>(n);
        s = type_name(n) + ((o->set_flags & 1) ? "" : "_ALL") + "(" + print(b->input) + ", " +
            print(static_cast<const pa_Block *>(b->input)->next);
        break;
    }
    case E_FROM_ITEM: {
        const pa_FromItem *f = static_cast<const pa_FromItem *>(n);
        s = std::string((b->block_flags2 & PA_BLOCK_LATERAL) ? "LATERAL " : "") +
            (f->table && f->table->type == E_TABLE_NAME ? print_table_name(static_cast<const pa_TableName *>(f->table))
                                                        : print(f->table));
        return s + parens(n);
    }
    case E_INSERT: {
        const pa_Insert *i = static_cast<const pa_Insert *>(n);
        s = "INSERT(" + print_table_name(static_cast<const pa_TableName *>(i->table));
        if (i->columns) s += " " + print_list(i->columns);
        if (i->on_existing) s += " existing" + std::to_string(i->on_existing);
        for (const pa_LoadOption *o = static_cast<const pa_LoadOption *>(i->options); o; o = o->next)
            s += " opt" + std::to_string(o->kind) + "=" + std::to_string(o->value);
        if (i->values) s += " VALUES " + print_list(i->values);
        if (i->query) s += " " + print(i->query);
        break;
    }
    case E_UPDATE: {
        const pa_Update *u = static_cast<const pa_Update *>(n);
        s = "UPDATE(";
        if (u->row_limit && u->row_limit->kind) s += "TOP " + print(u->row_limit->count) + " ";
        s += print(u->table) + " SET";
        for (const pa_List *l = u->set_items; l; l = l->next) {
            const pa_SetItem *i = reinterpret_cast<const pa_SetItem *>(l);
            s += " " + (i->target ? print(i->target) + "=" : std::string()) + print(i->value);
        }
        if (u->from) s += " FROM " + print(u->from);
        if (u->predicates) s += " WHERE " + print_list(u->predicates);
        if (u->cursor_name) s += std::string(" CURRENT OF ") + u->cursor_name;
        break;
    }
    case E_DELETE: {
        const pa_Delete *d = static_cast<const pa_Delete *>(n);
        s = "DELETE(";
        if (d->row_limit && d->row_limit->kind) s += "TOP " + print(d->row_limit->count) + " ";
        s += print(d->table);
        if (d->from) s += " FROM " + print(d->from);
        if (d->predicates) s += " WHERE " + print_list(d->predicates);
        if (d->cursor_name) s += std::string(" CURRENT OF ") + d->cursor_name;
        break;
    }
    case E_SET_VAR: {
        const pa_SetVar *v = static_cast<const pa_SetVar *>(n);
        s = "SET_VAR(" + print(v->variable) + " = " + print(v->expr);
        break;
    }
    default:
        if (pa_node_class(n->type) == PA_CLASS_JOIN) {
            const pa_Join *j = static_cast<const pa_Join *>(n);
            s = type_name(n) + "(" + print(b->input) + ", " + print(static_cast<const pa_Block *>(b->input)->next);
            if (j->on_list) s += " ON " + print_list(j->on_list);
            break;
        }
        return type_name(n);
    }
    if (b->order_by) s += " ORDER " + print_order(reinterpret_cast<const pa_OrderItem *>(b->order_by));
    if (const pa_ForClause *f = static_cast<const pa_ForClause *>(b->for_clause))
        s += " FOR " + std::to_string(f->cursor_flags) + "/" + std::to_string(f->xml_flags);
    if (b->with_list) {
        s += " WITH";
        if (b->block_flags2 & PA_BLOCK_RECURSIVE) s += " RECURSIVE";
        for (const pa_List *l = b->with_list; l; l = l->next) {
            const pa_ViewDefinition *v = static_cast<const pa_ViewDefinition *>(l->item);
            s += std::string(" ") + v->name->name + "=" + print(v->query);
        }
    }
    return s + ")" + parens(n);
}

inline std::string print(const pa_Node *n) {
    if (n == nullptr) return "-";
    switch (pa_node_class(n->type)) {
    case PA_CLASS_UNARY:
        return type_name(n) + "(" + print(static_cast<const pa_Unary *>(n)->operand) + ")";
    case PA_CLASS_BINARY: {
        const pa_Binary *b = static_cast<const pa_Binary *>(n);
        return type_name(n) + "(" + print(b->left) + ", " + print(b->right) + ")";
    }
    case PA_CLASS_TERNARY: {
        const pa_Ternary *t = static_cast<const pa_Ternary *>(n);
        return type_name(n) + "(" + print(t->first) + ", " + print(t->second) + ", " + print(t->third) + ")";
    }
    case PA_CLASS_CALL: {
        const pa_Call *c = static_cast<const pa_Call *>(n);
        std::string s = type_name(n) + "(" + print(c->name) + ", " + print_list(c->args) + ")";
        if (c->call_flags & PA_CALL_WITH_NEW) s = "NEW " + s;
        if (c->call_flags & PA_CALL_UPDATE_METHOD) s += "method";
        if (c->call_flags & PA_CALL_AGGREGATE) s += "agg";
        if (c->window) s += " OVER" + print_window(c->window);
        return s;
    }
    case PA_CLASS_IN_LIST: {
        const pa_InList *i = static_cast<const pa_InList *>(n);
        return type_name(n) + "(" + print(i->operand) + ", " + print_list(i->values) + ")";
    }
    case PA_CLASS_CAST: {
        const pa_Cast *c = static_cast<const pa_Cast *>(n);
        const pa_DataType *t = c->data_type;
        return type_name(n) + "(" + print(c->operand) + ", T" + std::to_string(t->base_type) + "/" +
               std::to_string(t->length) + "/" + std::to_string(t->scale) + ", " + print(c->style) + ")";
    }
    case PA_CLASS_ALIAS: {
        const pa_Alias *a = static_cast<const pa_Alias *>(n);
        return type_name(n) + "(" + print(a->expr) + " " + a->alias_name + ")";
    }
    case PA_CLASS_MEMBER: {
        const pa_Member *m = static_cast<const pa_Member *>(n);
        return type_name(n) + ((m->member_flags & 2) ? ">>" : "") + "(" + print(m->object) + ", " + print(m->member) +
               ")";
    }
    case PA_CLASS_BLOCK:
    case PA_CLASS_JOIN:
        return print_block(n);
    default:
        break;
    }
    switch (n->type) {
    case E_COLUMN: {
        const pa_ColumnRef *c = static_cast<const pa_ColumnRef *>(n);
        std::string s;
        if (c->owner) s += std::string(c->owner) + ".";
        if (c->qualifier) s += std::string(c->qualifier) + ".";
        return s + (c->name ? c->name : "*");
    }
    case E_INTEGER:
        return std::to_string(static_cast<const pa_IntegerLeaf *>(n)->value);
    case E_NUMERIC: {
        const pa_NumericLeaf *d = static_cast<const pa_NumericLeaf *>(n);
        char text[64];
        dec_to_text(d->value, text, 60);
        return std::string("N") + text + "/" + std::to_string(d->precision_scale & 0xFF) + "," +
               std::to_string(d->precision_scale >> 8);
    }
    case E_STRING:
        return "'" + std::string(static_cast<const pa_Constant *>(n)->text) + "'";
    case E_FLOAT:
    case E_HEX_INTEGER:
    case E_IDENT:
        return type_name(n) + ":" + static_cast<const pa_Constant *>(n)->text;
    default:
        return type_name(n);
    }
}

// A statement's OPTION clause: PLAN, MATERIALIZED VIEW OPTIMIZATION, FORCE
// and the settings in their order; "" when there is none.
inline std::string print_options(const pa_QueryOptions *o) {
    if (o == nullptr) return "";
    std::string s = "OPTION(";
    if (o->plan) s += "plan " + print(o->plan) + (o->flags & PA_OPTION_PLAN_FROM_FILE ? " file" : "") + " ";
    if (o->matview) s += std::string("matview '") + o->matview + "' ";
    if (o->flags & PA_OPTION_FORCE) s += "force ";
    for (const pa_List *l = o->settings; l; l = l->next) {
        const pa_OptionSetting *t = static_cast<const pa_OptionSetting *>(l->item);
        s += (t->user ? std::string(t->user) + "." : std::string()) + t->name + "=" + print(t->value) + " ";
    }
    if (s.back() == ' ') s.pop_back();
    return s + ")";
}

}  // namespace tree_print
