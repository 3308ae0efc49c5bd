// Trees for the semantic tests, built with the parser's node-making
// functions in a request heap of the test.
#pragma once

#include <string.h>

#include <initializer_list>

#include "engine/parser/parse_nodes.h"
#include "engine/parser/query_records.h"
#include "engine/store/heap.h"
#include "tests/engine/store/request_heap.h"
#include "tests/support/current_request.h"
#include "utils/tasking/task.h"

// Builds each node, list cell and record in the one heap member, so pieces made by one builder can
// point at each other, and none is released singly here.
struct TreeBuilder {
    RequestHeap heap;

    // The node maker sees only the type code, so T must be the struct that belongs to that code;
    // the cast checks nothing.
    template <class T>
    T *make(uint32_t type, int line = 1) {
        return static_cast<T *>(pa_node_new(heap.owner(), type, line));
    }
    pa_Node *integer(int32_t value) {
        pa_IntegerLeaf *n = make<pa_IntegerLeaf>(E_INTEGER);
        n->value = value;
        return n;
    }
    pa_Node *leaf(uint32_t type) { return pa_node_new(heap.owner(), type, 1); }
    // Stores the pointers as given: the texts must outlive the tree, and must be writable where a
    // test edits them.
    pa_ColumnRef *column(char *name, char *qualifier = nullptr) {
        pa_ColumnRef *n = make<pa_ColumnRef>(E_COLUMN);
        n->name = name;
        n->qualifier = qualifier;
        return n;
    }
    pa_Node *unary(uint32_t type, pa_Node *operand) {
        pa_Unary *n = make<pa_Unary>(type);
        n->operand = operand;
        return n;
    }
    pa_Node *binary(uint32_t type, pa_Node *left, pa_Node *right) {
        pa_Binary *n = make<pa_Binary>(type);
        n->left = left;
        n->right = right;
        return n;
    }
    pa_Node *ternary(uint32_t type, pa_Node *a, pa_Node *b, pa_Node *c) {
        pa_Ternary *n = make<pa_Ternary>(type);
        n->first = a;
        n->second = b;
        n->third = c;
        return n;
    }
    // Appends cell by cell, so the order of the items is kept; an empty braced list gives a null
    // list.
    template <class T>
    pa_List *list(std::initializer_list<T *> items) {
        pa_List *l = nullptr;
        for (T *i : items) l = pa_list_append_one(l, pa_list_cell(heap.owner(), i, 0));
        return l;
    }
    // Takes braces that mix node structs, where T could not be deduced. The explicit argument
    // picks the template; a plain call would choose this overload again without end.
    pa_List *list(std::initializer_list<pa_Node *> items) { return list<pa_Node>(items); }
    // An ORDER BY item and a SET item over expressions.
    pa_OrderItem *order(pa_Node *expr, int direction = PA_ORDER_ASC) {
        pa_OrderItem *o = record<pa_OrderItem>(PA_TAG_ORDER_ITEM);
        o->expr = expr;
        o->direction = direction;
        return o;
    }
    pa_SetItem *set_item(pa_Node *column, pa_Node *value) {
        pa_SetItem *s = record<pa_SetItem>(PA_TAG_SET_ITEM);
        s->target = column;
        s->value = value;
        return s;
    }
    template <class T>
    T *record(uint16_t tag) {
        T *r = static_cast<T *>(heap_alloc(heap.owner(), tag, sizeof(T)));
        // The fresh memory is zeroed so that fields the callers leave unset read as null or 0.
        memset(r, 0, sizeof(T));
        return r;
    }
};
