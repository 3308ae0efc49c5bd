// A printed form of a parse tree that covers the fields a copy keeps and a
// parse of unparsed text reproduces, and the set of every node, list cell
// and name reachable from it: two trees are equal when their forms are, and
// a copy shares nothing with its source when the sets do not meet.
#pragma once

#include <set>
#include <string>

#include "engine/parser/parse_nodes.h"

// Every node, list cell and name reachable from a tree, and a printed form
// of the tree that covers the fields a copy keeps.
struct Walk {
    // Holds addresses, not contents, and keeps nodes, list cells, names and data types together as
    // untyped pointers. Two sets can be compared only while both trees are alive, since freed
    // memory may be handed out again at the same address.
    std::set<const void *> pieces;
    std::string out;
    bool skip_parens = false;  // compare with E_PAREN nodes looked through
    void name(const char *s) {
        if (s == nullptr) {
            out += "~";
            return;
        }
        // A name's address is recorded but a repeat is not looked for, so a name shared by two
        // nodes prints in full both times.
        pieces.insert(s);
        out += std::string("'") + s + "'";
    }
    void list(pa_List *l) {
        out += "[";
        // Every item is followed by a comma, so two items print as "[x,y,]" and a null list as
        // "[]". An empty cell still shows, as "-", which keeps lists of different lengths apart.
        for (; l != nullptr; l = l->next) {
            pieces.insert(l);
            node(static_cast<pa_Node *>(l->item));
            out += ",";
        }
        out += "]";
    }
    void node(pa_Node *n) {
        if (n == nullptr) {
            out += "-";
            return;
        }
        // This test comes before the node is recorded, so a skipped parenthesis leaves neither
        // text nor a piece, and trees that differ just in parentheses get the same form.
        if (skip_parens && n->type == E_PAREN) {
            node(static_cast<pa_Unary *>(n)->operand);
            return;
        }
        // The node is recorded before its children are walked. A reference whose target leads back
        // to a node already entered therefore ends in "^" instead of recursing without end.
        if (!pieces.insert(n).second) {
            out += "^";  // reached again (alias through its references)
            return;
        }
        out += "(" + std::to_string(n->type) + " d" + std::to_string(n->domain()) + " s" + std::to_string(n->size);
        switch (pa_node_class(n->type)) {
        case PA_CLASS_LEAF:
            switch (n->type) {
            case E_INTEGER: out += " " + std::to_string(static_cast<pa_IntegerLeaf *>(n)->value); break;
            case E_STRING:
            case E_IDENT:
            case E_FLOAT:
            case E_HEX_INTEGER:
            case E_BINARY:
            case E_STRING_PIECES: {
                pa_Constant *c = static_cast<pa_Constant *>(n);
                out += " n" + std::to_string(c->text_flags & PA_TEXT_NATIONAL) + " ";
                // Only E_STRING_PIECES follows the chain; the other constants stop after one
                // round. The text is taken by its length, so zero bytes inside it are kept. The
                // bar after each piece tells "ab|c|" from "abc|".
                for (; c != nullptr; c = n->type == E_STRING_PIECES ? c->next_piece : nullptr)
                    out += std::string(c->text, c->text_len) + "|";
                break;
            }
            case E_NUMERIC: {
                pa_NumericLeaf *d = static_cast<pa_NumericLeaf *>(n);
                out += " p" + std::to_string(d->precision_scale) + ":";
                // The first byte of the value sets how many are printed: with value[0] equal to 3
                // the loop prints bytes 0 to 4, the count itself included.
                for (int i = 0; i < d->value[0] + 2; ++i) out += std::to_string(d->value[i]) + ".";
                break;
            }
            case E_TYPED_LITERAL: {
                pa_TypedLiteral *t = static_cast<pa_TypedLiteral *>(n);
                out += std::string(" ") + char(t->kind_letter) + std::to_string(t->value_no);
                break;
            }
            case E_HOSTVAR:
                name(static_cast<pa_HostVar *>(n)->var_name);
                out += " #" + std::to_string(static_cast<pa_HostVar *>(n)->index);
                break;
            case E_GLOBAL_AUTOINCREMENT: node(static_cast<pa_GlobalAutoincrement *>(n)->operand); break;
            case E_CHECK_ITEM: node(static_cast<pa_CheckItem *>(n)->condition); break;
            case E_COLUMN:
            case E_ALIAS_REF:
            case E_QUERY_COLUMN: {
                pa_ColumnRef *c = static_cast<pa_ColumnRef *>(n);
                name(c->owner);
                name(c->qualifier);
                name(c->name);
                out += " f" + std::to_string(c->ref_flags);
                // Walks into what the reference points at, which is often a node met before and
                // then prints as "^". With no target it prints "-".
                node(c->target);
                break;
            }
            default: break;
            }
            break;
        case PA_CLASS_UNARY: node(static_cast<pa_Unary *>(n)->operand); break;
        case PA_CLASS_BINARY:
            node(static_cast<pa_Binary *>(n)->left);
            node(static_cast<pa_Binary *>(n)->right);
            break;
        case PA_CLASS_TERNARY: {
            pa_Ternary *t = static_cast<pa_Ternary *>(n);
            node(t->first);
            node(t->second);
            node(t->third);
            break;
        }
        case PA_CLASS_IN_LIST:
            node(static_cast<pa_InList *>(n)->operand);
            list(static_cast<pa_InList *>(n)->values);
            break;
        case PA_CLASS_CAST: {
            pa_Cast *c = static_cast<pa_Cast *>(n);
            node(c->operand);
            // The data type is not a node, so node() cannot record it and it is added by hand. A
            // cast must have one, as it is read without a null test.
            pieces.insert(c->data_type);
            out += " t" + std::to_string(c->data_type->base_type) + "/" + std::to_string(c->data_type->length) + "/" +
                   std::to_string(c->data_type->scale);
            name(c->data_type->type_name);
            node(c->style);
            break;
        }
        case PA_CLASS_CALL: {
            pa_Call *c = static_cast<pa_Call *>(n);
            out += " id" + std::to_string(c->function_id) + " f" + std::to_string(c->call_flags) + "/" +
                   std::to_string(c->call_flags2);
            node(c->name);
            list(c->args);
            break;
        }
        case PA_CLASS_ALIAS:
            name(static_cast<pa_Alias *>(n)->alias_name);
            node(static_cast<pa_Alias *>(n)->expr);
            break;
        case PA_CLASS_MEMBER:
            out += " m" + std::to_string(static_cast<pa_Member *>(n)->member_flags);
            node(static_cast<pa_Member *>(n)->object);
            node(static_cast<pa_Member *>(n)->member);
            break;
        case PA_CLASS_JOIN:
        case PA_CLASS_BLOCK: {
            pa_Block *k = static_cast<pa_Block *>(n);
            list(k->predicates);
            list(k->order_by);
            // The lists above belong to every block and join; these fields exist just in the types
            // tested, so each cast must stay behind its type test.
            if (n->type == E_SELECT) list(static_cast<pa_Select *>(n)->select_list);
            if (n->type == E_JOIN_COMMA || n->type == E_INNER_JOIN) list(static_cast<pa_Join *>(n)->on_list);
            if (n->type == E_FROM_ITEM) node(static_cast<pa_FromItem *>(n)->table);
            if (n->type == E_TABLE_NAME) {
                pa_TableName *t = static_cast<pa_TableName *>(n);
                name(t->table_name);
                name(t->correlation);
                name(t->owner);
            }
            // Inputs of a block are chained: the first hangs on input and the others follow
            // through next. A sibling is walked from the one before it, so its text stands inside
            // that one's parentheses.
            node(k->input);
            node(k->next);
            break;
        }
        // A node of another class shows its type, domain and size alone.
        default: break;
        }
        out += ")";
    }
};

