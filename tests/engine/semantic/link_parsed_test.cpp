// The scope-linking pass over parsed statements: after it every node the
// walk reaches has its enclosing node, the node the walk reached it from
// (an alias reference's alias hangs under its block instead; an INSERT's
// VALUES expressions and a call's name node get none), and every expression's enclosing
// query block is found. A second run adds no link.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/parser/parse_nodes.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/scope_links.h"
#include "tests/engine/parser/parse_support.h"

namespace {

// Parses each statement of a corpus, runs the linking pass on its tree twice, then walks the tree
// with a visitor that keeps its own stack of open nodes, so the links are compared with a parent
// found independently of them. The visitor asserts nothing: it gathers the type codes of offending
// nodes by kind of fault, and the test expects each list to be empty, so one failure names all the
// node types concerned.
class LinkCheck : public ParseTreeBaseVisitor {
public:
    LinkCheck() : ParseTreeBaseVisitor(0) {}
    // The early returns come before the count, the push and the descent, so a skipped node's whole
    // subtree goes unchecked. For INSERT INTO t VALUES (1, 'x') the two literals are left out this
    // way, while the table is still checked.
    void VisitNode(pa_Node *node) override {
        pa_Node *parent = parents_.empty() ? nullptr : parents_.back();
        if (parent != nullptr && parent->type == E_INSERT) {
            pa_Insert *insert = static_cast<pa_Insert *>(parent);
            if (node != insert->table && node != insert->query) return;
        }
        // A call's name names the function; it is no expression of the query.
        if (parent != nullptr && pa_node_class(parent->type) == PA_CLASS_CALL &&
            node == static_cast<pa_Call *>(parent)->name)
            return;
        ++reached;
        // The root has no parent to compare with. A node under an alias reference skips only these
        // two link tests; it still gets the block test below and is descended into.
        if (parent != nullptr && parent->type != E_ALIAS_REF) {
            if (!ListContains(node->scope, parent)) missing.push_back(node->type);
            // Exactly one link is required: a repeat added by the second pass makes the length 2
            // and shows up here.
            if (pa_list_length(node->scope) != 1) relinked.push_back(node->type);
        }
        // Blocks and joins are exempt, so an outermost block with nothing above it is not
        // reported.
        pa_NodeClass cls = pa_node_class(node->type);
        if (cls != PA_CLASS_BLOCK && cls != PA_CLASS_JOIN && EnclosingQueryBlock(node) == nullptr)
            no_block.push_back(node->type);
        // Pushed only around the descent, so siblings see the same parent and the stack is empty
        // again once the root returns.
        parents_.push_back(node);
        ParseTreeVisitChildren(node, this);
        parents_.pop_back();
    }
    size_t reached = 0;
    std::vector<uint32_t> missing, relinked, no_block;

private:
    // Borrowed pointers into the tree being walked, innermost last.
    std::vector<pa_Node *> parents_;
};

// Codes 3 and 7 give "3 7 "; an empty list gives an empty string.
std::string types(const std::vector<uint32_t> &v) {
    std::string s;
    for (uint32_t t : v) s += std::to_string(t) + " ";
    return s;
}

TEST(LinkParsed, EveryNodeHasItsEnclosingNode) {
    const char *const corpus[] = {
        "SELECT a, b + 1 AS c FROM t WHERE a > 1 AND b LIKE 'x%' ORDER BY c",
        "SELECT * FROM a JOIN b ON a.x = b.x LEFT OUTER JOIN c ON b.y = c.y, d WHERE d.z BETWEEN 1 AND 2",
        "SELECT * FROM (SELECT a, max(b) AS m FROM t GROUP BY a) AS d WHERE d.m > 5",
        "SELECT * FROM t, LATERAL (SELECT a FROM u WHERE u.k = t.k) AS l",
        "SELECT a, count(*) FROM t WHERE b = 1 GROUP BY a HAVING count(*) > 1",
        "SELECT a FROM t GROUP BY ROLLUP (a, b)",
        "SELECT (SELECT max(x) FROM u WHERE u.k = t.k) AS s, CASE WHEN a = 1 THEN 2 ELSE 3 END FROM t",
        "SELECT * FROM t WHERE x IN (SELECT y FROM u) AND EXISTS (SELECT 1 FROM v WHERE v.a = t.a) OR "
        "z = ANY (SELECT w FROM v)",
        "SELECT a FROM t UNION ALL SELECT b FROM u INTERSECT SELECT c FROM v",
        "SELECT sum(x) OVER (PARTITION BY a ORDER BY b ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) FROM t",
        "WITH c (x) AS (SELECT 1) SELECT x FROM c WHERE x IN (1, 2)",
        "UPDATE t SET a = 1, b = b + (SELECT max(c) FROM u) WHERE c = 2",
        "UPDATE t AS x SET a = 1 FROM t AS x, u WHERE x.k = u.k",
        "DELETE t FROM t, u WHERE t.k = u.k AND NOT u.gone IS NULL",
        "INSERT INTO t (a) SELECT a FROM u WHERE a > 1",
        "INSERT INTO t VALUES (1, 'x')",
    };
    a_request req;
    RequestScope scope{&req};
    for (const char *text : corpus) {
        SCOPED_TRACE(text);
        ParseRun run(text, 0);
        ASSERT_TRUE(run.ok()) << run.status.text;
        AnnotationContext ctx;
        ctx.heap = run.heap.owner();
        pa_Node *root = static_cast<pa_Node *>(run.root->record);
        ASSERT_EQ(LinkScopes(&ctx, root, nullptr), 1);
        // Success is expected again on the already linked tree.
        ASSERT_EQ(LinkScopes(&ctx, root, nullptr), 1);
        LinkCheck check;
        ParseTreeAccept(root, &check);
        EXPECT_GE(check.reached, 2u);
        EXPECT_TRUE(check.missing.empty()) << "without their enclosing node: " << types(check.missing);
        EXPECT_TRUE(check.relinked.empty()) << "linked twice: " << types(check.relinked);
        EXPECT_TRUE(check.no_block.empty()) << "outside any query block: " << types(check.no_block);
        EXPECT_EQ(GetEnclosingNode(root), nullptr);
        EXPECT_FALSE(err_pending());
    }
}

}  // namespace
