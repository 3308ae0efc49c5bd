// The parse-tree visitor: one operation per family of node types, the
// dispatcher that sends a node to its operation through the class table, and
// the child walker that hands every child of a node to the dispatcher in a
// fixed order. A visitor that wants the whole tree overrides VisitNode to
// call ParseTreeVisitChildren.
#pragma once

#include <stdint.h>

#include <vector>

#include "engine/parser/parse_nodes.h"

// Bytes of stack a walk step needs; with less left the walk raises the stack
// error (row 244) and goes no deeper.
constexpr uint32_t SEM_STACK_RESERVE = 16384;

class ParseTreeVisitor {
public:
    virtual ~ParseTreeVisitor() = default;
    virtual void VisitOperator(pa_Node *node) = 0;
    virtual void VisitCall(pa_Node *node) = 0;
    virtual void VisitExtra(pa_Node *node) = 0;
    virtual void VisitColumnRef(pa_Node *node) = 0;
    virtual void VisitMember(pa_Node *node) = 0;
    virtual void VisitNumeric(pa_Node *node) = 0;
    virtual void VisitHostVariable(pa_Node *node) = 0;
    virtual void VisitText(pa_Node *node) = 0;
    virtual void VisitTableName(pa_Node *node) = 0;
    virtual void VisitLeaf(pa_Node *node) = 0;
    virtual void VisitAlias(pa_Node *node) = 0;
    virtual void VisitInteger(pa_Node *node) = 0;
    virtual void VisitGroupBlock(pa_Node *node) = 0;
    virtual void VisitJoin(pa_Node *node) = 0;
    virtual void VisitFromItem(pa_Node *node) = 0;
    virtual void VisitSetOperation(pa_Node *node) = 0;
    virtual void VisitSetVariable(pa_Node *node) = 0;
    virtual void VisitDelete(pa_Node *node) = 0;
    virtual void VisitInsert(pa_Node *node) = 0;
    virtual void VisitReadText(pa_Node *node) = 0;
    virtual void VisitExpressionStatement(pa_Node *node) = 0;
    virtual void VisitSelect(pa_Node *node) = 0;
    virtual void VisitTruncate(pa_Node *node) = 0;
    virtual void VisitUpdate(pa_Node *node) = 0;
    virtual void VisitWriteText(pa_Node *node) = 0;
    virtual void VisitNode(pa_Node *node) = 0;
    virtual void VisitQueryPart(pa_Node *node) = 0;
    virtual void VisitQueryNode(pa_Node *node) = 0;
};

// Every operation forwards to VisitNode, the block and join operations
// through VisitQueryPart, the statement-level ones through VisitQueryNode;
// VisitNode does nothing.
class ParseTreeBaseVisitor : public ParseTreeVisitor {
public:
    explicit ParseTreeBaseVisitor(uint32_t word) : word_(word) {}
    void VisitOperator(pa_Node *node) override { VisitNode(node); }
    void VisitCall(pa_Node *node) override { VisitNode(node); }
    void VisitExtra(pa_Node *node) override { VisitNode(node); }
    void VisitColumnRef(pa_Node *node) override { VisitNode(node); }
    void VisitMember(pa_Node *node) override { VisitNode(node); }
    void VisitNumeric(pa_Node *node) override { VisitNode(node); }
    void VisitHostVariable(pa_Node *node) override { VisitNode(node); }
    void VisitText(pa_Node *node) override { VisitNode(node); }
    void VisitTableName(pa_Node *node) override { VisitNode(node); }
    void VisitLeaf(pa_Node *node) override { VisitNode(node); }
    void VisitAlias(pa_Node *node) override { VisitNode(node); }
    void VisitInteger(pa_Node *node) override { VisitNode(node); }
    void VisitGroupBlock(pa_Node *node) override { VisitQueryPart(node); }
    void VisitJoin(pa_Node *node) override { VisitQueryPart(node); }
    void VisitFromItem(pa_Node *node) override { VisitQueryPart(node); }
    void VisitSetOperation(pa_Node *node) override { VisitQueryPart(node); }
    void VisitSetVariable(pa_Node *node) override { VisitQueryNode(node); }
    void VisitDelete(pa_Node *node) override { VisitQueryNode(node); }
    void VisitInsert(pa_Node *node) override { VisitQueryNode(node); }
    void VisitReadText(pa_Node *node) override { VisitQueryNode(node); }
    void VisitExpressionStatement(pa_Node *node) override { VisitQueryNode(node); }
    void VisitSelect(pa_Node *node) override { VisitQueryNode(node); }
    void VisitTruncate(pa_Node *node) override { VisitQueryNode(node); }
    void VisitUpdate(pa_Node *node) override { VisitQueryNode(node); }
    void VisitWriteText(pa_Node *node) override { VisitQueryNode(node); }
    void VisitNode(pa_Node *) override {}
    void VisitQueryPart(pa_Node *node) override { VisitNode(node); }
    void VisitQueryNode(pa_Node *node) override { VisitQueryPart(node); }

    uint32_t word() const { return word_; }

private:
    uint32_t word_;
};

// True when the current task has fewer than SEM_STACK_RESERVE bytes of stack
// left (a thread without a task is never short).
bool sem_stack_short();

// Reports internal error `number` with the text and fails the request with
// row 533; the caller goes on past the node.
void sem_internal_error(uint32_t number, const char *text);
// The `next` of a block or join (the right input of a join, the right arm of
// a set operation); null for other nodes and for null.
pa_Node *sem_next_of(const pa_Node *node);

// Sends one node to its operation; a null node does nothing. With too little
// stack left it raises row 244 and visits nothing; an unknown class or block
// type is an internal error (107501, 107500) and the node is not visited.
// E_TYPED_LITERAL is never visited.
void ParseTreeAccept(pa_Node *node, ParseTreeVisitor *visitor);
// ParseTreeAccept on the item of every cell, in list order.
void ParseTreeAcceptList(pa_List *list, ParseTreeVisitor *visitor);
// ParseTreeAccept on each child of the node in the fixed order (binary:
// right before left; ternary: third, second, first; ...), not on the node.
void ParseTreeVisitChildren(pa_Node *node, ParseTreeVisitor *visitor);
// The query blocks (SELECT blocks and set operations) nearest below the
// node, in the child walk's order, none of them entered (deeper ones hang in
// their own subquery lists): what a SET or an expression statement, which
// keep no subquery list, has in its place.
std::vector<pa_Node *> ParseTreeQueriesBelow(pa_Node *node);
