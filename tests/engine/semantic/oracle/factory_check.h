// The check walk of the rewrite oracles: after the rewrite no expression
// node may be of a type the expression builder has no factory for.
#pragma once

#include <stdint.h>

#include <set>
#include <utility>

#include "engine/parser/parse_nodes.h"
#include "engine/semantic/parse_visitor.h"

namespace annotation_test {

// The node types the expression builder has a factory for.
inline bool builder_builds(uint32_t type) {
    static const std::pair<uint32_t, uint32_t> ranges[] = {{1, 19},   {22, 25},  {27, 38},  {40, 46},  {48, 50},
                                                           {61, 64},  {84, 85},  {87, 87},  {89, 89},  {91, 98},
                                                           {100, 108}, {112, 113}};
    for (const auto &r : ranges)
        if (type >= r.first && type <= r.second) return true;
    return false;
}

// Collects the expression nodes (everything but the FROM and statement
// structure: blocks, joins, table names) that no factory builds.
class FactoryCheck : public ParseTreeBaseVisitor {
public:
    FactoryCheck() : ParseTreeBaseVisitor(0) {}
    std::set<uint32_t> found;
    void VisitNode(pa_Node *n) override {
        const pa_NodeClass cls = pa_node_class(n->type);
        if (cls != PA_CLASS_BLOCK && cls != PA_CLASS_JOIN && !builder_builds(n->type)) found.insert(n->type);
        // A materialised view column is built as a column of its derived
        // table's output, not from its target; a set operation's output
        // list (E_QUERY_COLUMN) describes that output and is no expression.
        if (n->type == E_VIEW_COLUMN && (static_cast<pa_ColumnRef *>(n)->ref_flags & PA_REF_MATERIALISED) != 0) return;
        if (n->type >= E_UNION && n->type <= E_EXCEPT) {
            pa_Block *b = static_cast<pa_Block *>(n);
            ParseTreeAccept(b->input, this);
            ParseTreeAccept(sem_next_of(b->input), this);
            return;
        }
        ParseTreeVisitChildren(n, this);
    }
};

}  // namespace annotation_test
