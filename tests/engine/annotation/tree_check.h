// The validator the tests run after every pass: each table reference of a
// FROM tree is on its block's scope list (itself, or through the ring of
// references sharing its number), and, once scopes are linked, every node
// the walk reaches holds the node it was reached from in its scope list.
#pragma once

#include <string>
#include <vector>

#include "engine/parser/parse_nodes.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/scope_links.h"

namespace annotation_test {

class TreeCheck : public ParseTreeBaseVisitor {
public:
    explicit TreeCheck(bool linked) : ParseTreeBaseVisitor(0), linked_(linked) {}
    void VisitNode(pa_Node *node) override {
        pa_Node *parent = parents_.empty() ? nullptr : parents_.back();
        bool skip_link = parent == nullptr || parent->type == E_ALIAS_REF;
        if (parent != nullptr && parent->type == E_INSERT) {
            pa_Insert *insert = static_cast<pa_Insert *>(parent);
            if (node != insert->table && node != insert->query) skip_link = true;
        }
        if (parent != nullptr && pa_node_class(parent->type) == PA_CLASS_CALL &&
            node == static_cast<pa_Call *>(parent)->name)
            return;
        if (linked_ && !skip_link && !ListContains(node->scope, parent))
            problems.push_back("no link to its parent: node type " + std::to_string(node->type));
        if (node->type == E_SELECT || node->type == E_DELETE || node->type == E_UPDATE) check_scope(node);
        parents_.push_back(node);
        ParseTreeVisitChildren(node, this);
        parents_.pop_back();
    }
    std::vector<std::string> problems;

private:
    void collect(pa_Node *from, std::vector<pa_TableName *> *out) {
        if (from == nullptr) return;
        if (from->type == E_TABLE_NAME) {
            out->push_back(static_cast<pa_TableName *>(from));
        } else if (from->type == E_FROM_ITEM) {
            collect(static_cast<pa_FromItem *>(from)->table, out);
        } else if (from->type == E_GROUP) {
            collect(static_cast<pa_Block *>(from)->input, out);
        } else if (pa_node_class(from->type) == PA_CLASS_JOIN) {
            pa_Node *left = static_cast<pa_Block *>(from)->input;
            collect(left, out);
            if (left != nullptr) collect(static_cast<pa_Block *>(left)->next, out);
        }
    }
    void check_scope(pa_Node *block) {
        std::vector<pa_TableName *> refs;
        pa_QueryHead *h = static_cast<pa_QueryHead *>(block);
        if (block->type == E_SELECT) collect(h->input, &refs);
        else if (block->type == E_DELETE) {
            collect(static_cast<pa_Delete *>(block)->table, &refs);
            collect(static_cast<pa_Delete *>(block)->from, &refs);
        } else {
            collect(static_cast<pa_Update *>(block)->table, &refs);
            collect(static_cast<pa_Update *>(block)->from, &refs);
        }
        for (pa_TableName *t : refs) {
            // A reference whose resolution failed before it took its place
            // in scope has no number; the statement is abandoned.
            if (t->ref_no <= 0) continue;
            bool listed = false;
            pa_TableName *r = t;
            do {
                if (ListContains(h->table_refs, r)) listed = true;
                r = r->linked;
            } while (!listed && r != nullptr && r != t);
            if (!listed)
                problems.push_back(std::string("table reference not on its block's list: ") +
                                   (t->table_name != nullptr ? t->table_name : "?"));
        }
    }
    bool linked_;
    std::vector<pa_Node *> parents_;
};

}  // namespace annotation_test
