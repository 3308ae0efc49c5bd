// The dispatcher and the child walker of the parse-tree visitor.
#include "engine/semantic/parse_visitor.h"

#include "engine/parser/query_records.h"
#include "engine/request/request_error.h"
#include "utils/messages/err_assertion.h"
#include "utils/tasking/task.h"

namespace {

// The expression of every ORDER BY item, in list order.
void accept_order_items(pa_OrderItem *items, ParseTreeVisitor *v) {
    for (pa_OrderItem *o = items; o != nullptr; o = o->next) ParseTreeAccept(o->expr, v);
}

constexpr int ERR_STACK_OR_MEMORY = 244;  // SQLCODE -890

// Each caller passes a number of its own, so the assertion tells which switch met the unknown
// type.
void unknown_node(uint32_t number) { sem_internal_error(number, "Unknown node type"); }

// Maps the leaf types onto a few visitor methods, so a method such as VisitText must look at
// node->type itself if the difference matters.
void accept_leaf(pa_Node *node, ParseTreeVisitor *v) {
    switch (node->type) {
    case E_COLUMN:
    case E_ALIAS_REF:
    case E_QUERY_COLUMN:
        v->VisitColumnRef(node);
        return;
    case E_NUMERIC:
        v->VisitNumeric(node);
        return;
    case E_HOSTVAR:
        v->VisitHostVariable(node);
        return;
    case E_IDENT:
    case E_HEX_INTEGER:
    case E_BINARY:
    case E_FLOAT:
    case E_STRING:
    case E_STRING_PIECES:
        v->VisitText(node);
        return;
    case E_DATEPART:
    case E_INTEGER:
        v->VisitInteger(node);
        return;
    // No visitor method is called for a typed literal, so a visitor does not learn of it from this
    // dispatcher.
    case E_TYPED_LITERAL:
        return;
    default:
        // A leaf type not listed above is no error, unlike an unlisted type in accept_block.
        v->VisitLeaf(node);
        return;
    }
}

// Calls one method and does not descend. Whether the children are seen is up to that method, which
// can call ParseTreeVisitChildren.
void accept_block(pa_Node *node, ParseTreeVisitor *v) {
    switch (node->type) {
    case E_INSERT: v->VisitInsert(node); return;
    case E_UPDATE: v->VisitUpdate(node); return;
    case E_DELETE: v->VisitDelete(node); return;
    case E_WRITETEXT: v->VisitWriteText(node); return;
    case E_READTEXT: v->VisitReadText(node); return;
    case E_TRUNCATE: v->VisitTruncate(node); return;
    case E_GROUP: v->VisitGroupBlock(node); return;
    case E_TABLE_NAME: v->VisitTableName(node); return;
    case E_FROM_ITEM: v->VisitFromItem(node); return;
    case E_SELECT: v->VisitSelect(node); return;
    case E_UNION:
    case E_INTERSECT:
    case E_EXCEPT: v->VisitSetOperation(node); return;
    case E_EXPR_STMT: v->VisitExpressionStatement(node); return;
    case E_SET_VAR: v->VisitSetVariable(node); return;
    default: unknown_node(107500); return;
    }
}

// The order of the calls is the order in which a visitor meets the children, and it differs by
// statement: a group gives its predicates before its input, a SELECT its input before its
// predicates.
void visit_block_children(pa_Node *node, ParseTreeVisitor *v) {
    pa_Block *b = static_cast<pa_Block *>(node);
    switch (node->type) {
    case E_INSERT: {
        pa_Insert *n = static_cast<pa_Insert *>(node);
        ParseTreeAccept(n->table, v);
        ParseTreeAccept(n->query, v);
        ParseTreeAccept(n->insert_expr, v);
        ParseTreeAcceptList(n->columns, v);
        ParseTreeAcceptList(n->values, v);
        return;
    }
    case E_UPDATE: {
        pa_Update *n = static_cast<pa_Update *>(node);
        // The plain target table is visited only if there is no FROM tree; with one, the target is
        // not visited separately.
        ParseTreeAccept(n->from != nullptr ? n->from : n->table, v);
        ParseTreeAcceptList(n->verify_values, v);
        ParseTreeAcceptList(n->predicates, v);
        // Only the assigned values are visited here, not the columns they are assigned to.
        for (pa_SetItem *item = pa_set_items(n->set_items); item != nullptr; item = item->next)
            ParseTreeAccept(item->value, v);
        accept_order_items(pa_order_items(n->order_by), v);
        return;
    }
    case E_DELETE: {
        pa_Delete *n = static_cast<pa_Delete *>(node);
        ParseTreeAccept(n->from != nullptr ? n->from : n->table, v);
        ParseTreeAcceptList(n->predicates, v);
        // The cursor name is a plain text here, not a node: nothing to visit.
        accept_order_items(pa_order_items(n->order_by), v);
        return;
    }
    case E_WRITETEXT:
    case E_READTEXT:
        return;
    case E_TRUNCATE:
        ParseTreeAccept(static_cast<pa_Truncate *>(node)->table, v);
        return;
    case E_GROUP:
        ParseTreeAcceptList(b->predicates, v);
        ParseTreeAccept(b->input, v);
        ParseTreeAcceptList(static_cast<pa_Group *>(node)->group_list, v);
        return;
    case E_TABLE_NAME:
        // Without a derived query the pointer is null, which ParseTreeAccept ignores.
        ParseTreeAccept(static_cast<pa_TableName *>(node)->derived_query, v);
        return;
    case E_FROM_ITEM:
        ParseTreeAcceptList(b->predicates, v);
        ParseTreeAccept(static_cast<pa_FromItem *>(node)->table, v);
        return;
    case E_SELECT: {
        pa_Select *n = static_cast<pa_Select *>(node);
        ParseTreeAccept(n->input, v);
        ParseTreeAcceptList(n->predicates, v);
        ParseTreeAcceptList(n->select_list, v);
        accept_order_items(pa_order_items(n->order_by), v);
        return;
    }
    case E_UNION:
    case E_INTERSECT:
    case E_EXCEPT:
        ParseTreeAccept(b->input, v);
        // The first operand's next link is the only way to the second one.
        ParseTreeAccept(sem_next_of(b->input), v);
        ParseTreeAcceptList(static_cast<pa_SetOperation *>(node)->columns, v);
        return;
    case E_EXPR_STMT:
        ParseTreeAccept(static_cast<pa_ExprStmt *>(node)->expr, v);
        return;
    case E_SET_VAR:
        ParseTreeAccept(static_cast<pa_SetVar *>(node)->expr, v);
        return;
    default:
        unknown_node(107502);
        return;
    }
}

}  // namespace

void sem_internal_error(uint32_t number, const char *text) {
    // The text goes through "%s", so a percent sign in it is not read as a format. The assertion
    // is reported first, then the request gets a fatal error; callers still return by themselves
    // afterwards.
    err_assertion(0, number, "%s", text);
    err_raise(ERR_FATAL, text);
}

// Only blocks and joins are read as a pa_Block with a next link; for other classes, and for null,
// there is no next node.
pa_Node *sem_next_of(const pa_Node *node) {
    if (node == nullptr) return nullptr;
    pa_NodeClass cls = pa_node_class(node->type);
    return cls == PA_CLASS_BLOCK || cls == PA_CLASS_JOIN ? static_cast<const pa_Block *>(node)->next : nullptr;
}

// Without a current task, or with a stack size of 0, the remaining stack cannot be judged and the
// answer is false. Recursive walks ask this before going deeper and raise the error themselves.
bool sem_stack_short() {
    Task *task = tsk_current();
    return task != nullptr && task->stack_size != 0 && tsk_stack_remaining(task) < SEM_STACK_RESERVE;
}

// Picks the visitor method by node class and calls it once. A deep tree alternates between this
// function, the visitor's method and ParseTreeVisitChildren, so the stack test here covers each
// level of such a walk. Null is ignored, which lets callers pass optional children unchecked.
void ParseTreeAccept(pa_Node *node, ParseTreeVisitor *visitor) {
    if (node == nullptr) return;
    // Skipping a subtree here would hand diagnostic tracing a partial
    // statement as if it were whole: the shortage is an error of the request.
    if (sem_stack_short()) {
        err_raise(ERR_STACK_OR_MEMORY);
        return;
    }
    switch (pa_node_class(node->type)) {
    case PA_CLASS_LEAF: accept_leaf(node, visitor); return;
    case PA_CLASS_UNARY:
    case PA_CLASS_BINARY:
    case PA_CLASS_TERNARY:
    case PA_CLASS_IN_LIST:
    case PA_CLASS_CAST: visitor->VisitOperator(node); return;
    case PA_CLASS_CALL: visitor->VisitCall(node); return;
    case PA_CLASS_BLOCK: accept_block(node, visitor); return;
    case PA_CLASS_JOIN: visitor->VisitJoin(node); return;
    case PA_CLASS_ALIAS: visitor->VisitAlias(node); return;
    case PA_CLASS_MEMBER: visitor->VisitMember(node); return;
    // View columns are a class of their own but reach the visitor through the same method as
    // ordinary columns.
    case PA_CLASS_VIEW_COLUMN: visitor->VisitColumnRef(node); return;
    default: unknown_node(107501); return;
    }
}

void ParseTreeAcceptList(pa_List *list, ParseTreeVisitor *visitor) {
    // The next cell is read after the visit, so a visitor must not free the cell it is being
    // called for.
    for (pa_List *c = list; c != nullptr; c = c->next) ParseTreeAccept(static_cast<pa_Node *>(c->item), visitor);
}

// Hands each child to ParseTreeAccept but does not call the visitor for the node itself. A visitor
// that wants the whole tree calls this from its own methods.
void ParseTreeVisitChildren(pa_Node *node, ParseTreeVisitor *visitor) {
    if (node == nullptr) return;
    switch (pa_node_class(node->type)) {
    case PA_CLASS_LEAF:
        // These two leaf types lead on to their target; the other leaves have no children here.
        if (node->type == E_COLUMN || node->type == E_ALIAS_REF)
            ParseTreeAccept(static_cast<pa_ColumnRef *>(node)->target, visitor);
        return;
    case PA_CLASS_UNARY: ParseTreeAccept(static_cast<pa_Unary *>(node)->operand, visitor); return;
    case PA_CLASS_ALIAS: ParseTreeAccept(static_cast<pa_Alias *>(node)->expr, visitor); return;
    case PA_CLASS_BINARY: {
        pa_Binary *n = static_cast<pa_Binary *>(node);
        // Operands are visited from last to first, here and for ternary nodes. A visitor that
        // depends on source order has to allow for that.
        ParseTreeAccept(n->right, visitor);
        ParseTreeAccept(n->left, visitor);
        return;
    }
    case PA_CLASS_TERNARY: {
        pa_Ternary *n = static_cast<pa_Ternary *>(node);
        ParseTreeAccept(n->third, visitor);
        ParseTreeAccept(n->second, visitor);
        ParseTreeAccept(n->first, visitor);
        return;
    }
    case PA_CLASS_CALL: {
        pa_Call *n = static_cast<pa_Call *>(node);
        ParseTreeAccept(n->name, visitor);
        ParseTreeAcceptList(n->args, visitor);
        // A call without a window ends with its arguments. With one, ORDER BY comes before
        // PARTITION BY, and the frame offsets follow only if there is a frame.
        if (const pa_Window *w = n->window) {
            accept_order_items(w->order_by, visitor);
            ParseTreeAcceptList(w->partition_by, visitor);
            if (w->frame != nullptr) {
                ParseTreeAccept(w->frame->start_offset, visitor);
                ParseTreeAccept(w->frame->end_offset, visitor);
            }
        }
        return;
    }
    case PA_CLASS_IN_LIST: {
        pa_InList *n = static_cast<pa_InList *>(node);
        ParseTreeAccept(n->operand, visitor);
        ParseTreeAcceptList(n->values, visitor);
        return;
    }
    case PA_CLASS_CAST: {
        pa_Cast *n = static_cast<pa_Cast *>(node);
        ParseTreeAccept(n->operand, visitor);
        ParseTreeAccept(n->style, visitor);
        return;
    }
    case PA_CLASS_MEMBER: {
        pa_Member *n = static_cast<pa_Member *>(node);
        ParseTreeAccept(n->target, visitor);
        ParseTreeAccept(n->object, visitor);
        ParseTreeAccept(n->member, visitor);
        return;
    }
    case PA_CLASS_VIEW_COLUMN: ParseTreeAccept(static_cast<pa_ColumnRef *>(node)->target, visitor); return;
    case PA_CLASS_JOIN: {
        pa_Join *n = static_cast<pa_Join *>(node);
        ParseTreeAcceptList(n->predicates, visitor);
        ParseTreeAcceptList(n->on_list, visitor);
        ParseTreeAccept(n->input, visitor);
        // The right input is the next link of the left one, so it can be reached only while the
        // left input is in place.
        ParseTreeAccept(sem_next_of(n->input), visitor);
        return;
    }
    case PA_CLASS_BLOCK: visit_block_children(node, visitor); return;
    default: unknown_node(107503); return;
    }
}

namespace {

// Gathers the topmost queries below a node. A query that is found is recorded and not entered, so
// queries nested inside it are left out.
class QueryCollector : public ParseTreeBaseVisitor {
public:
    QueryCollector() : ParseTreeBaseVisitor(0) {}
    std::vector<pa_Node *> found;
    void VisitNode(pa_Node *n) override {
        if (n->type == E_SELECT || n->type == E_UNION || n->type == E_INTERSECT || n->type == E_EXCEPT) {
            found.push_back(n);
            return;
        }
        ParseTreeVisitChildren(n, this);
    }
};

}  // namespace

// Starts from the children, so the node itself is not listed even if it is a query. For a SELECT
// whose WHERE holds a subquery with another one inside, only the first is returned. Null gives an
// empty list; if the stack runs short, an error is raised and the list holds just what was found
// by then.
std::vector<pa_Node *> ParseTreeQueriesBelow(pa_Node *node) {
    QueryCollector q;
    if (node != nullptr) ParseTreeVisitChildren(node, &q);
    return q.found;
}
