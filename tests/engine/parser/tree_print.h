// The test printer of parse trees: NAME(children...) for inner nodes, the
// texts of names and literals for leaves, "-" for an absent child. Query
// blocks print their clauses by keyword (only those present); a block's
// parentheses are one "^" each after it.
//
// In detail mode every node also shows the fields a tree copy keeps and a
// parse of unparsed text reproduces ({d domain s size} and the flags,
// name parts and literal bytes of its kind), a node reached a second time
// prints as "^", and every node, list cell, name and record reached is
// collected: two trees are equal when their detailed prints are, and a copy
// shares nothing with its source when the collected sets do not meet.
#pragma once

#include <set>
#include <string>

#include "engine/parser/dml.h"
#include "engine/parser/grouping.h"
#include "engine/parser/node_types_gen.h"
#include "engine/parser/parse_nodes.h"
#include "engine/parser/queries.h"
#include "engine/parser/query_statements.h"
#include "engine/values/decimal.h"

namespace tree_print {

// print() is the way in: body() gives a node's plain text and calls print() again for the
// children, and detail mode adds extra() in braces. The pieces gathered last as long as the
// Printer, so in detail mode a second print of the same tree by the same Printer gives just "^".
// Use a fresh one for each tree. Plain mode never consults the set.
struct Printer {
    bool detail = false;
    bool skip_parens = false;  // look through E_PAREN nodes (detail mode)
    std::set<const void *> pieces;

    // A name, recorded as a piece; "~" for none (detail mode).
    std::string name(const char *t) {
        if (t == nullptr) return "~";
        // Records the address of the text, so equal names held in separate memory count as
        // separate pieces, which is what a check for sharing needs.
        pieces.insert(t);
        return std::string("'") + t + "'";
    }

    std::string print(const pa_Node *n) {
        if (n == nullptr) return "-";
        if (!detail) return body(n);
        // Looks through the parenthesis before recording it, so it adds no text and no piece. In
        // plain mode the line above has already returned, and skip_parens has no effect.
        if (skip_parens && n->type == E_PAREN) return print(static_cast<const pa_Unary *>(n)->operand);
        // Recording must come before body(): a reference that leads back to this node then finds
        // it in the set and the recursion ends.
        if (!pieces.insert(n).second) return "^";
        // body() finishes before extra() starts, so a node reached from both is printed whole by
        // the first and as "^" by the second.
        std::string s = body(n);
        return s + "{d" + std::to_string(n->domain()) + " s" + std::to_string(n->size) + extra(n) + "}";
    }

    // What detail mode adds to a node's print.
    std::string extra(const pa_Node *n) {
        // Calls, members, casts and aliases return from this switch, and leaves go on to the one
        // below. For the rest body() already shows what matters, so nothing is added.
        switch (pa_node_class(n->type)) {
        case PA_CLASS_CALL: {
            const pa_Call *c = static_cast<const pa_Call *>(n);
            return " id" + std::to_string(c->function_id) + " f" + std::to_string(c->call_flags) + "/" +
                   std::to_string(c->call_flags2);
        }
        case PA_CLASS_MEMBER:
            return " m" + std::to_string(static_cast<const pa_Member *>(n)->member_flags);
        case PA_CLASS_CAST: {
            const pa_DataType *t = static_cast<const pa_Cast *>(n)->data_type;
            // The type is not a node and would otherwise go unrecorded. Its base type, length and
            // scale are in the plain print, which leaves just the name to add here.
            pieces.insert(t);
            return " " + name(t->type_name);
        }
        case PA_CLASS_ALIAS:
            return " " + name(static_cast<const pa_Alias *>(n)->alias_name);
        case PA_CLASS_LEAF:
            break;
        default:
            return "";
        }
        switch (n->type) {
        case E_STRING:
        case E_IDENT:
        case E_FLOAT:
        case E_HEX_INTEGER:
        case E_BINARY:
        case E_STRING_PIECES: {
            const pa_Constant *c = static_cast<const pa_Constant *>(n);
            std::string s = " n" + std::to_string(c->text_flags & PA_TEXT_NATIONAL) + " ";
            // The step yields null for everything but E_STRING_PIECES, so other constants run the
            // loop once. Text is copied by length, which keeps zero bytes that the plain print
            // would stop at, and each piece ends with a bar.
            for (; c != nullptr; c = n->type == E_STRING_PIECES ? c->next_piece : nullptr)
                s += std::string(c->text, c->text_len) + "|";
            return s;
        }
        case E_NUMERIC: {
            const pa_NumericLeaf *d = static_cast<const pa_NumericLeaf *>(n);
            std::string s = " p" + std::to_string(d->precision_scale) + ":";
            // Prints value[0] + 2 bytes from the start of the value: a first byte of 1 gives bytes
            // 0, 1 and 2. This compares the stored form itself, where the plain print shows the
            // number as text.
            for (int i = 0; i < d->value[0] + 2; ++i) s += std::to_string(d->value[i]) + ".";
            return s;
        }
        case E_TYPED_LITERAL: {
            const pa_TypedLiteral *t = static_cast<const pa_TypedLiteral *>(n);
            return std::string(" ") + char(t->kind_letter) + std::to_string(t->value_no);
        }
        case E_HOSTVAR:
            return " " + name(static_cast<const pa_HostVar *>(n)->var_name) + " #" +
                   std::to_string(static_cast<const pa_HostVar *>(n)->index);
        case E_GLOBAL_AUTOINCREMENT:
            return " " + print(static_cast<const pa_GlobalAutoincrement *>(n)->operand);
        case E_CHECK_ITEM:
            return " " + print(static_cast<const pa_CheckItem *>(n)->condition);
        case E_COLUMN:
        case E_ALIAS_REF:
        case E_QUERY_COLUMN: {
            const pa_ColumnRef *c = static_cast<const pa_ColumnRef *>(n);
            // The target is followed here and not in body(), so plain mode does not chase
            // references. An alias reference or query column prints just its type name there, and
            // its name parts appear only in detail.
            return " " + name(c->owner) + name(c->qualifier) + name(c->name) + " f" + std::to_string(c->ref_flags) +
                   " " + print(c->target);
        }
        default:
            return "";
        }
    }

    // The items must be nodes. Spaces stand between items and not after the last, so two integers
    // print as "[1 2]" and a null list as "[]".
    std::string print_list(const pa_List *l) {
        std::string s = "[";
        for (; l != nullptr; l = l->next) {
            pieces.insert(l);
            s += print(static_cast<const pa_Node *>(l->item)) + (l->next ? " " : "");
        }
        return s + "]";
    }

    // Drops the first two characters of the entry in the name table, so the type must be a valid
    // index there and the entry at least two characters long, or substr throws.
    std::string type_name(const pa_Node *n) { return std::string(pa_node_type_names[n->type]).substr(2); }

    std::string print_order(const pa_OrderItem *o) {
        std::string s = "[";
        // The comma operator records the item and then yields the print of its expression. Only
        // direction 2 is marked, so an item with another direction prints its expression alone.
        for (; o != nullptr; o = o->next)
            s += (pieces.insert(o), print(o->expr)) + (o->direction == 2 ? " DESC" : "") + (o->next ? " " : "");
        return s + "]";
    }

    std::string print_window(const pa_Window *w) {
        std::string s = "(";
        // The window and its frame are records and not nodes, so they are collected by hand. The
        // window must not be null; the callers test or hold one before they come here.
        pieces.insert(w);
        if (w->frame) pieces.insert(w->frame);
        if (w->name) s += std::string(w->name) + " ";
        if (w->partition_by) s += "PARTITION " + print_list(w->partition_by) + " ";
        if (w->order_by) s += "ORDER " + print_order(w->order_by) + " ";
        if (const pa_WindowFrame *f = w->frame) {
            s += f->unit ? "RANGE " : "ROWS ";
            // Each bound is its kind, then a colon and the offset if it has one: start kind 1 with
            // offset 5 and end kind 2 without one print as "1:5..2".
            s += std::to_string(f->start_kind) + (f->start_offset ? ":" + print(f->start_offset) : "") + ".." +
                 std::to_string(f->end_kind) + (f->end_offset ? ":" + print(f->end_offset) : "") + " ";
        }
        // The flags are printed even when zero, so a window with no clauses is "(f0)" and not an
        // empty pair of parentheses.
        s += "f" + std::to_string(w->flags) + ")";
        return s;
    }

    // The grouping sets of an iterator, each as the positions it groups.
    std::string print_sets(pa_GroupIter *it) {
        std::string s;
        // Starts from the first set wherever the iterator stood. The second reset, after the loop,
        // leaves it at the start for the next user, and is why the parameter cannot be const.
        it->Reset();
        while (it->HasMore()) {
            uint64_t m = it->Next();
            s += s.empty() ? "(" : " (";
            bool first = true;
            // Each bit of the mask is a position: a mask of 5 prints "(0,2)" and a mask of 0
            // prints "()". The one is widened to 64 bits before the shift, as shifting a plain int
            // by 32 or more is undefined.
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

    std::string print_table_name(const pa_TableName *t) {
        std::string s;
        // FROM items and INSERT come here without going through print(), so the table records
        // itself. When print() did come first, the second insert changes nothing.
        if (detail) pieces.insert(t);
        if (detail)
            for (const char *part : {t->server, t->database, t->owner, t->table_name, t->correlation, t->index_name})
                s += name(part);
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
            // The separators differ by part, so a missing one can be told: server s, database d,
            // owner o and table t print as "s:d/o.t", while "d/t" has neither server nor owner.
            if (t->server) s += std::string(t->server) + ":";
            if (t->database) s += std::string(t->database) + "/";
            if (t->owner) s += std::string(t->owner) + ".";
            s += t->table_name ? t->table_name : "?";
        }
        // A procedure prints its brackets even with no arguments, so p called with none is "p[]"
        // and stays distinct from a table p.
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
        // Each hint is left out at its unset value: 255, 255, 0, -1 and, for the index mode, 1.
        // Every part added begins with a space and the first is cut off at the end, so isolation 3
        // and lock mode 2 give " {iso3 lock2}".
        if (t->isolation != 255) h += " iso" + std::to_string(t->isolation);
        if (t->lock_mode != 255) h += " lock" + std::to_string(t->lock_mode);
        if (t->hint_flags) h += " flags" + std::to_string(t->hint_flags);
        if (t->parallel_degree != -1) h += " par" + std::to_string(t->parallel_degree);
        if (t->index_mode != 1)
            h += " idx" + std::to_string(t->index_mode) + (t->index_name ? std::string(":") + t->index_name : "");
        if (!h.empty()) s += " {" + h.substr(1) + "}";
        if (t->ref_flags & PA_TREF_IMPLICIT) s += " implicit";
        if (t->ref_flags & PA_TREF_FOR_XML) s += " forxml-source";
        return s;
    }

    // Reads a field of pa_Block, so the node must be a block or a join. A count of 2 gives "^^",
    // and 0 gives nothing.
    std::string parens(const pa_Node *n) { return std::string(static_cast<const pa_Block *>(n)->paren_count, '^'); }

    // Most cases write the name, an open parenthesis and their own clauses, then break to the
    // shared tail, which adds ORDER, FOR and WITH and closes the parenthesis. A case that returns
    // early must finish its own text, since it skips that tail.
    std::string print_block(const pa_Node *n) {
        const pa_Block *b = static_cast<const pa_Block *>(n);
        std::string s;
        switch (n->type) {
        case E_SELECT: {
            const pa_Select *q = static_cast<const pa_Select *>(n);
            // These two records are not nodes and are collected by hand. Null is kept out, because
            // a null in the sets of two trees would look like a shared piece.
            for (const void *record : {static_cast<const void *>(q->row_limit), static_cast<const void *>(q->into)})
                if (record != nullptr) pieces.insert(record);
            s = "SELECT(";
            if (q->query_flags & 1) s += "DISTINCT ";
            // Kind 1 prints as a bare word. Kind 2 shows count and start, and a start that is
            // absent is "-", as in "TOP 5 START - ".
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
            if (q->predicates)
                s += std::string(q->group_flags & PA_SELECT_GROUPED ? " HAVING " : " WHERE ") +
                     print_list(q->predicates);
            if (q->window_list) {
                s += " WINDOW";
                for (const pa_List *l = q->window_list; l; l = l->next) {
                    const pa_Alias *a = static_cast<const pa_Alias *>(l->item);
                    // Here the alias's expr holds a window and not a node, so it needs the cast
                    // and print_window; print() would read a node type from memory that has none.
                    s += std::string(" ") + a->alias_name + "=" +
                         print_window(reinterpret_cast<const pa_Window *>(a->expr));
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
            // Both branches hang on one chain, the second being the next of the first, so input
            // must not be null. Bit 1 of the flags clear adds the suffix: a union without it
            // begins "UNION_ALL(".
            s = type_name(n) + ((o->set_flags & 1) ? "" : "_ALL") + "(" + print(b->input) + ", " +
                print(static_cast<const pa_Block *>(b->input)->next);
            break;
        }
        case E_FROM_ITEM: {
            const pa_FromItem *f = static_cast<const pa_FromItem *>(n);
            // A table name goes straight to print_table_name, since print() in plain mode would
            // give just the type name. The item returns without the shared tail and has no
            // parentheses of its own.
            s = std::string((b->block_flags2 & PA_BLOCK_LATERAL) ? "LATERAL " : "") +
                (f->table && f->table->type == E_TABLE_NAME
                     ? print_table_name(static_cast<const pa_TableName *>(f->table))
                     : print(f->table));
            return s + parens(n);
        }
        case E_INSERT: {
            const pa_Insert *i = static_cast<const pa_Insert *>(n);
            // The target is cast to a table name without a test, so an insert must have one.
            // Columns, options, values and query follow only when present.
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
            // Unlike in SELECT, a nonzero kind of either sort prints as TOP with its count, and no
            // start is shown.
            if (u->row_limit && u->row_limit->kind) s += "TOP " + print(u->row_limit->count) + " ";
            s += print(u->table) + " SET";
            for (const pa_List *l = u->set_items; l; l = l->next) {
                // The list cell is itself the set item, so the cast is on the cell and not on its
                // item field. An item without a target prints its value alone, with no "=".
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
            // Joins are recognised by class, so a new join type needs no case of its own. The left
            // side is input and the right side is its next, which means input must not be null.
            if (pa_node_class(n->type) == PA_CLASS_JOIN) {
                const pa_Join *j = static_cast<const pa_Join *>(n);
                s = type_name(n) + "(" + print(b->input) + ", " + print(static_cast<const pa_Block *>(b->input)->next);
                if (j->on_list) s += " ON " + print_list(j->on_list);
                break;
            }
            // Only detail mode needs the parts here. In plain mode a table name reached through
            // print() falls to the line below and shows its type name.
            if (detail && n->type == E_TABLE_NAME) return print_table_name(static_cast<const pa_TableName *>(n));
            return type_name(n);
        }
        // Shows predicates on blocks whose case did not print them. The four types excluded have
        // done so already; without the test their predicates would appear a second time, each as
        // "^".
        if (detail && b->predicates && n->type != E_SELECT && n->type != E_GROUP && n->type != E_UPDATE &&
            n->type != E_DELETE)
            s += " PRED " + print_list(b->predicates);
        // The field is declared as another type but holds a chain of order items, hence the cast.
        // Their direction would be lost if it were printed as a plain list.
        if (b->order_by) s += " ORDER " + print_order(reinterpret_cast<const pa_OrderItem *>(b->order_by));
        if (const pa_ForClause *f = static_cast<const pa_ForClause *>(b->for_clause))
            pieces.insert(f), s += " FOR " + std::to_string(f->cursor_flags) + "/" + std::to_string(f->xml_flags);
        // The named queries come last inside the parentheses, each as name=query. A definition
        // must have its name record, which is read without a test.
        if (b->with_list) {
            s += " WITH";
            if (b->block_flags2 & PA_BLOCK_RECURSIVE) s += " RECURSIVE";
            for (const pa_List *l = b->with_list; l; l = l->next) {
                const pa_ViewDefinition *v = static_cast<const pa_ViewDefinition *>(l->item);
                s += std::string(" ") + v->name->name + "=" + print(v->query);
            }
        }
        // The marks for the block's own parentheses follow the closing one, so a select in two
        // pairs ends with ")^^".
        return s + ")" + parens(n);
    }

    // Writes one node and leaves each child to print(), so detail, repeats and skipped parentheses
    // are handled at every level. Calling body() on a child directly would lose all three.
    std::string body(const pa_Node *n) {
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
            // The flags change the text around the call: NEW goes before it, while "method" and
            // "agg" are joined to the closing parenthesis. An OVER window comes after them.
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
            // The type is three numbers, base type, length and scale: 4, 10 and 2 would print as
            // "T4/10/2". A cast without a style ends with ", -)".
            return type_name(n) + "(" + print(c->operand) + ", T" + std::to_string(t->base_type) + "/" +
                   std::to_string(t->length) + "/" + std::to_string(t->scale) + ", " + print(c->style) + ")";
        }
        case PA_CLASS_ALIAS: {
            const pa_Alias *a = static_cast<const pa_Alias *>(n);
            return type_name(n) + "(" + print(a->expr) + " " + a->alias_name + ")";
        }
        case PA_CLASS_MEMBER: {
            const pa_Member *m = static_cast<const pa_Member *>(n);
            return type_name(n) + ((m->member_flags & 2) ? ">>" : "") + "(" + print(m->object) + ", " +
                   print(m->member) + ")";
        }
        case PA_CLASS_BLOCK:
        case PA_CLASS_JOIN:
            return print_block(n);
        default:
            break;
        }
        // Just leaves and classes not handled above get here. Those without a case print their
        // type name, and detail mode adds what tells them apart.
        switch (n->type) {
        case E_COLUMN: {
            const pa_ColumnRef *c = static_cast<const pa_ColumnRef *>(n);
            std::string s;
            if (c->owner) s += std::string(c->owner) + ".";
            if (c->qualifier) s += std::string(c->qualifier) + ".";
            // A column with no name stands for all of them, so qualifier t without a name prints
            // "t.*".
            return s + (c->name ? c->name : "*");
        }
        case E_INTEGER:
            return std::to_string(static_cast<const pa_IntegerLeaf *>(n)->value);
        case E_NUMERIC: {
            const pa_NumericLeaf *d = static_cast<const pa_NumericLeaf *>(n);
            char text[64];
            // The limit of 60 stays under the 64 bytes of the buffer. The low byte of
            // precision_scale is printed first and the high byte second, so 0x0205 ends the text
            // with "/5,2".
            dec_to_text(d->value, text, 60);
            return std::string("N") + text + "/" + std::to_string(d->precision_scale & 0xFF) + "," +
                   std::to_string(d->precision_scale >> 8);
        }
        case E_STRING:
            // Reads up to the first zero byte, so the text must end with one. Quotes inside it are
            // not doubled.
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
    std::string print_options(const pa_QueryOptions *o) {
        if (o == nullptr) return "";
        std::string s = "OPTION(";
        if (o->plan) s += "plan " + print(o->plan) + (o->flags & PA_OPTION_PLAN_FROM_FILE ? " file" : "") + " ";
        if (o->matview) s += std::string("matview '") + o->matview + "' ";
        if (o->flags & PA_OPTION_FORCE) s += "force ";
        for (const pa_List *l = o->settings; l; l = l->next) {
            const pa_OptionSetting *t = static_cast<const pa_OptionSetting *>(l->item);
            s += (t->user ? std::string(t->user) + "." : std::string()) + t->name + "=" + print(t->value) + " ";
        }
        // Every part ends with a space, and the last one is removed here. With no parts the text
        // still ends in "(", so nothing is cut and the result is "OPTION()".
        if (s.back() == ' ') s.pop_back();
        return s + ")";
    }
};

// These shortcuts make a new Printer for each call, in plain mode, and drop its pieces with it.
// Use Walk when the pieces are wanted.
inline std::string print(const pa_Node *n) { return Printer().print(n); }
inline std::string print_list(const pa_List *l) { return Printer().print_list(l); }
inline std::string print_sets(pa_GroupIter *it) { return Printer().print_sets(it); }
inline std::string print_options(const pa_QueryOptions *o) { return Printer().print_options(o); }
inline std::string print_table_name(const pa_TableName *t) { return Printer().print_table_name(t); }

}  // namespace tree_print

// The detailed print of a tree and the pieces it reaches.
struct Walk {
    // Gathered over all calls of node(), so one Walk can cover several trees that belong together.
    std::set<const void *> pieces;
    std::string out;
    bool skip_parens = false;  // compare with E_PAREN nodes looked through
    void node(const pa_Node *n) {
        // Each call starts with an empty set, so a node reached in two calls prints whole both
        // times, and "^" marks repeats within one call only. The text is appended to out with
        // nothing between the trees.
        tree_print::Printer p;
        p.detail = true;
        p.skip_parens = skip_parens;
        out += p.print(n);
        pieces.insert(p.pieces.begin(), p.pieces.end());
    }
};
