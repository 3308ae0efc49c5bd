// The placement check walk of the rewrite oracles: after the rewrite every
// placed conjunct that refers to its FROM tree sits where CanPlaceAt holds,
// at no input it could have gone to, never below the null-supplying input
// of an outer join, and no WHERE conjunct is left that its FROM root could
// take.
#pragma once

#include <string>
#include <vector>

#include "engine/parser/parse_nodes.h"
#include "engine/semantic/join_passes.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/placement.h"

namespace annotation_test {
namespace {

using namespace join_tree;

bool is_from_node(const pa_Node *n) { return n != nullptr && (n->type == E_FROM_ITEM || is_join(n)); }

// The placement check over one FROM tree: each placed conjunct that refers
// to the tree can be evaluated where it sits, at no input it could have
// gone to, and never below the null-supplying input of an outer join.
void check_placement(pa_Node *root, pa_Node *node, std::vector<std::string> *problems) {
    if (!is_from_node(node)) return;
    AnnotationContext none;
    std::vector<pa_Node *> inputs;
    if (is_join(node)) {
        if (node->type == E_JOIN_COMMA || node->type == E_CROSS_JOIN || node->type == E_INNER_JOIN)
            inputs = {left_of(node), right_of(node)};
        else if (node->type == E_LEFT_JOIN) inputs = {left_of(node)};
        else if (node->type == E_RIGHT_JOIN) inputs = {right_of(node)};
    }
    for (pa_List *l = static_cast<pa_Block *>(node)->predicates; l != nullptr; l = l->next) {
        pa_Node *c = static_cast<pa_Node *>(l->item);
        if (c == nullptr || IsIndependentOf(c, node)) continue;
        if (CanPlaceAt(&none, c, root, node) != 1) problems->push_back("a conjunct sits where it cannot be evaluated");
        for (pa_Node *in : inputs)
            if (is_from_node(in) && CanPlaceAt(&none, c, root, in) == 1)
                problems->push_back("a conjunct could go lower");
        if (NullSupplyingJoinAbove(node, root) != nullptr && node != root)
            problems->push_back("a conjunct sits on the null-supplying side of an outer join");
    }
    if (is_join(node)) {
        check_placement(root, left_of(node), problems);
        check_placement(root, right_of(node), problems);
    }
}

// Every SELECT block of the tree (subqueries and derived tables included)
// and UPDATE and DELETE: the FROM tree checked, and the WHERE holding
// nothing its FROM root could take.
class PlacementWalk : public ParseTreeBaseVisitor {
public:
    PlacementWalk() : ParseTreeBaseVisitor(0) {}
    std::vector<std::string> problems;
    void VisitNode(pa_Node *n) override {
        if (n->type == E_SELECT) {
            pa_Select *s = static_cast<pa_Select *>(n);
            pa_Node *owner = s, *root = s->input;
            if (root != nullptr && root->type == E_GROUP) {
                owner = root;
                root = static_cast<pa_Block *>(root)->input;
            }
            // A derived table that is the whole FROM and orders or limits
            // its rows keeps the WHERE above it.
            const pa_TableName *whole = record_of(root);
            const bool blocked = whole != nullptr && IsNotPushableQuery(whole->derived_query) != 0;
            check_block(owner, root, blocked);
        } else if (n->type == E_UPDATE || n->type == E_DELETE) {
            // Their FROM tree (the target alone without a FROM clause).
            check_block(n, static_cast<pa_Block *>(n)->input, false);
        }
        ParseTreeVisitChildren(n, this);
    }

private:
    void check_block(pa_Node *owner, pa_Node *root, bool blocked) {
        if (!is_from_node(root)) return;
        check_placement(root, root, &problems);
        if (blocked) return;
        AnnotationContext none;
        for (pa_List *l = static_cast<pa_Block *>(owner)->predicates; l != nullptr; l = l->next) {
            pa_Node *c = static_cast<pa_Node *>(l->item);
            if (c != nullptr && !IsIndependentOf(c, root) && CanPlaceAt(&none, c, root, root) == 1)
                problems.push_back("a WHERE conjunct was left above its FROM tree");
        }
    }
};

}  // namespace
}  // namespace annotation_test
