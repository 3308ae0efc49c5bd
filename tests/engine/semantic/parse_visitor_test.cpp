/*
 * Checks how ParseTreeAccept picks a visitor operation from a node's type and in what order
 * ParseTreeVisitChildren walks the children. Two visitors collect what arrives: Recorder logs the
 * name of the specific operation that was called, while NodeOnly overrides just VisitNode and so
 * logs plain types through the base class's forwarding. Both log a node before descending, which
 * makes each expected list a pre-order trace. Trees are built by hand with TreeBuilder, and leaf
 * types are often picked only as markers for a position. The last tests cover a stack that is too
 * short and a type number that names no node.
 */
#include "engine/semantic/parse_visitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "tests/engine/semantic/semantic_support.h"
#include "utils/tasking/task.h"

namespace {

// Records "operation:type" for every node the dispatcher hands it, and walks
// the whole tree through VisitChildren.
struct Recorder : ParseTreeBaseVisitor {
    // Holds entries in call order, such as "VisitInteger:93": the operation's name, then the
    // numeric node type.
    std::vector<std::string> seen;
    // When false, a node is logged but its children are not entered, so a test sees the dispatch
    // of that single node.
    bool walk = true;
    Recorder() : ParseTreeBaseVisitor(0) {}
    void note(const char *op, pa_Node *n) {
        seen.push_back(std::string(op) + ":" + std::to_string(n->type));
        if (walk) ParseTreeVisitChildren(n, this);
    }
// The macro stringizes its argument, so the logged name is by construction the name of the
// overridden operation and the two cannot drift apart.
#define REC(op) \
    void op(pa_Node *n) override { note(#op, n); }
    // An operation missing from this list would run the base class's default instead and leave no
    // entry in `seen`.
    REC(VisitOperator) REC(VisitCall) REC(VisitExtra) REC(VisitColumnRef) REC(VisitMember) REC(VisitNumeric)
    REC(VisitHostVariable) REC(VisitText) REC(VisitTableName) REC(VisitLeaf) REC(VisitAlias) REC(VisitInteger)
    REC(VisitGroupBlock) REC(VisitJoin) REC(VisitFromItem) REC(VisitSetOperation) REC(VisitSetVariable)
    REC(VisitDelete) REC(VisitInsert) REC(VisitReadText) REC(VisitExpressionStatement) REC(VisitSelect)
    REC(VisitTruncate) REC(VisitUpdate) REC(VisitWriteText)
#undef REC
};

// Overrides VisitNode only: every node arrives there, through the defaults.
struct NodeOnly : ParseTreeBaseVisitor {
    std::vector<uint32_t> types;
    // The 7 is handed to the base class and read back through word() in FixedChildOrder; it has no
    // effect on the walk.
    NodeOnly() : ParseTreeBaseVisitor(7) {}
    void VisitNode(pa_Node *n) override {
        // Recording before the descent gives pre-order; the expected lists below rely on it.
        types.push_back(n->type);
        ParseTreeVisitChildren(n, this);
    }
};

// Works out the expected operation separately from the dispatcher: the node class decides first,
// then the table of single types, and whatever is left is a plain leaf. An empty string means that
// no operation is called for the type.
std::string expected_operation(uint32_t t) {
    switch (pa_node_class(t)) {
    case PA_CLASS_UNARY:
    case PA_CLASS_BINARY:
    case PA_CLASS_TERNARY:
    case PA_CLASS_IN_LIST:
    case PA_CLASS_CAST: return "VisitOperator";
    case PA_CLASS_CALL: return "VisitCall";
    case PA_CLASS_JOIN: return "VisitJoin";
    case PA_CLASS_ALIAS: return "VisitAlias";
    case PA_CLASS_MEMBER: return "VisitMember";
    case PA_CLASS_VIEW_COLUMN: return "VisitColumnRef";
    default: break;
    }
    // These types are not settled by their class in the switch above, so they are listed one at a
    // time. E_TYPED_LITERAL maps to the empty string because the dispatcher passes over it without
    // calling the visitor.
    static const std::pair<uint32_t, const char *> named[] = {
        {E_COLUMN, "VisitColumnRef"}, {E_ALIAS_REF, "VisitColumnRef"}, {E_QUERY_COLUMN, "VisitColumnRef"},
        {E_NUMERIC, "VisitNumeric"}, {E_HOSTVAR, "VisitHostVariable"}, {E_IDENT, "VisitText"},
        {E_HEX_INTEGER, "VisitText"}, {E_BINARY, "VisitText"}, {E_FLOAT, "VisitText"}, {E_STRING, "VisitText"},
        {E_STRING_PIECES, "VisitText"}, {E_DATEPART, "VisitInteger"}, {E_INTEGER, "VisitInteger"},
        {E_TYPED_LITERAL, ""}, {E_INSERT, "VisitInsert"}, {E_UPDATE, "VisitUpdate"}, {E_DELETE, "VisitDelete"},
        {E_WRITETEXT, "VisitWriteText"}, {E_READTEXT, "VisitReadText"}, {E_TRUNCATE, "VisitTruncate"},
        {E_GROUP, "VisitGroupBlock"}, {E_TABLE_NAME, "VisitTableName"}, {E_FROM_ITEM, "VisitFromItem"},
        {E_SELECT, "VisitSelect"}, {E_UNION, "VisitSetOperation"}, {E_INTERSECT, "VisitSetOperation"},
        {E_EXCEPT, "VisitSetOperation"}, {E_EXPR_STMT, "VisitExpressionStatement"},
        {E_SET_VAR, "VisitSetVariable"},
    };
    for (auto &p : named)
        if (p.first == t) return p.second;
    return "VisitLeaf";
}

// Runs over the whole range of type numbers, so a type added to the enum without a matching
// dispatch or table entry shows up here, with its number in the failure message.
TEST(ParseVisitor, EveryTypeReachesItsOperation) {
    TreeBuilder b;
    for (uint32_t t = 0; t < PA_NODE_TYPE_COUNT; ++t) {
        // A leaf type with layout size 0 has no record size to allocate by, so a bare node on the
        // stack stands in for it.
        if (pa_node_class(t) == PA_CLASS_LEAF && pa_node_layout_size(t) == 0) {
            // Text leaves come from the constant store; the dispatcher reads only the type.
            pa_Node n{};
            n.type = t;
            Recorder r;
            ParseTreeAccept(&n, &r);
            // Walking is still on here, so the single expected entry also shows that such a leaf
            // has no children to visit.
            ASSERT_EQ(r.seen, std::vector<std::string>{expected_operation(t) + ":" + std::to_string(t)}) << t;
            continue;
        }
        pa_Node *n = pa_node_new(b.heap.owner(), t, 1);
        Recorder r;
        // The fresh node has no real children filled in; only its own dispatch matters here.
        r.walk = false;
        ParseTreeAccept(n, &r);
        std::string want = expected_operation(t);
        if (want.empty()) {
            EXPECT_TRUE(r.seen.empty()) << t;
        } else {
            // An ASSERT, because the next line reads seen[0] and must not run on an empty vector.
            ASSERT_EQ(r.seen.size(), 1u) << t;
            EXPECT_EQ(r.seen[0], want + ":" + std::to_string(t));
        }
    }
    // A null node is accepted by both entry points as an empty tree: nothing is recorded.
    Recorder r;
    ParseTreeAccept(nullptr, &r);
    ParseTreeVisitChildren(nullptr, &r);
    EXPECT_TRUE(r.seen.empty());
}

// The defaults: statement blocks reach VisitNode through VisitQueryNode and
// VisitQueryPart, the rest directly.
TEST(ParseVisitor, DefaultsForwardToVisitNode) {
    // Each layer logs its letter and then calls the base version, so the log spells out the
    // forwarding chain. E_SELECT gives "QPN": VisitQueryNode, then VisitQueryPart, then VisitNode.
    // E_GROUP enters one layer lower and gives "PN".
    struct Layers : ParseTreeBaseVisitor {
        std::string log;
        Layers() : ParseTreeBaseVisitor(0) {}
        void VisitNode(pa_Node *) override { log += "N"; }
        void VisitQueryPart(pa_Node *n) override {
            log += "P";
            ParseTreeBaseVisitor::VisitQueryPart(n);
        }
        void VisitQueryNode(pa_Node *n) override {
            log += "Q";
            ParseTreeBaseVisitor::VisitQueryNode(n);
        }
    };
    TreeBuilder b;
    const struct {
        uint32_t type;
        const char *log;
    } cases[] = {{E_SELECT, "QPN"}, {E_SET_VAR, "QPN"}, {E_GROUP, "PN"}, {E_INNER_JOIN, "PN"},
                 {E_UNION, "PN"},   {E_ADD, "N"},       {E_INTEGER, "N"}};
    for (auto &c : cases) {
        Layers v;
        ParseTreeAccept(b.leaf(c.type), &v);
        EXPECT_EQ(v.log, c.log) << c.type;
    }
    EXPECT_EQ(Layers().word(), 0u);
}

// Operators visit their operands from last to first. Under AND the IN comes before the NOT, and
// BETWEEN yields 2, then y, then the subtraction, which in turn yields 1 before x. The IN node
// differs: its operand comes first, then its value list.
TEST(ParseVisitor, FixedChildOrder) {
    TreeBuilder b;
    char x[] = "x", y[] = "y";
    // (x - 1) BETWEEN y AND 2, under NOT, with an IN list beside it.
    pa_Node *between = b.ternary(E_BETWEEN, b.binary(E_SUB, b.column(x), b.integer(1)), b.column(y), b.integer(2));
    pa_InList *in = b.make<pa_InList>(E_IN);
    in->operand = b.column(y);
    in->values = b.list({b.integer(3), b.integer(4)});
    pa_Node *tree = b.binary(E_AND, b.unary(E_NOT, between), in);
    NodeOnly v;
    ParseTreeAccept(tree, &v);
    std::vector<uint32_t> want = {E_AND, E_IN, E_COLUMN, E_INTEGER, E_INTEGER, E_NOT, E_BETWEEN,
                                  E_INTEGER, E_COLUMN, E_SUB, E_INTEGER, E_COLUMN};
    EXPECT_EQ(v.types, want);
    EXPECT_EQ(v.word(), 7u);
}

// An alias reference enters its alias and through it the aliased expression.
TEST(ParseVisitor, AliasReferenceWalksIntoItsAlias) {
    TreeBuilder b;
    pa_Alias *alias = b.make<pa_Alias>(E_ALIAS);
    alias->expr = b.binary(E_MUL, b.integer(2), b.integer(3));
    pa_ColumnRef *ref = b.make<pa_ColumnRef>(E_ALIAS_REF);
    ref->target = alias;
    Recorder r;
    ParseTreeAccept(ref, &r);
    // The numbers are the raw type values: 89 is E_ALIAS_REF, 48 E_ALIAS, 4 E_MUL and 93
    // E_INTEGER. Renumbering the enum breaks this list even if the walk stays the same.
    std::vector<std::string> want = {"VisitColumnRef:89", "VisitAlias:48", "VisitOperator:4", "VisitInteger:93",
                                     "VisitInteger:93"};
    EXPECT_EQ(r.seen, want);
}

// A join gives its ON list and predicates before its inputs, while a SELECT gives its input first,
// then WHERE, select list and ORDER BY. The UNION reaches the second SELECT through `next` of the
// first, and visits its own columns last.
TEST(ParseVisitor, QueryBlocksInOrder) {
    TreeBuilder b;
    char t1[] = "t1", c[] = "c";
    // SELECT c FROM t1 JOIN t2 ON 1 WHERE 2 ORDER BY 3, then UNION with a
    // second SELECT; typed literals vanish from the walk.
    pa_TableName *n1 = b.make<pa_TableName>(E_TABLE_NAME);
    pa_TableName *n2 = b.make<pa_TableName>(E_TABLE_NAME);
    n1->table_name = t1;
    pa_FromItem *f1 = b.make<pa_FromItem>(E_FROM_ITEM);
    pa_FromItem *f2 = b.make<pa_FromItem>(E_FROM_ITEM);
    f1->table = n1;
    f2->table = n2;
    // The inputs of a join are siblings chained through `next`; the join itself points at the
    // first one.
    f1->next = f2;
    pa_Join *join = b.make<pa_Join>(E_INNER_JOIN);
    join->input = f1;
    join->on_list = b.list({b.integer(10)});
    join->predicates = b.list({b.integer(11)});
    pa_Select *s = b.make<pa_Select>(E_SELECT);
    s->input = join;
    s->predicates = b.list({b.integer(12)});
    s->select_list = b.list({b.column(c), b.leaf(E_TYPED_LITERAL)});
    s->order_by = reinterpret_cast<pa_List *>(b.order(b.integer(13)));
    pa_Select *s2 = b.make<pa_Select>(E_SELECT);
    s->next = s2;
    pa_SetOperation *u = b.make<pa_SetOperation>(E_UNION);
    u->input = s;
    u->columns = b.list({b.leaf(E_NULL)});
    NodeOnly v;
    ParseTreeAccept(u, &v);
    std::vector<uint32_t> want = {E_UNION,      E_SELECT,     E_INNER_JOIN, E_INTEGER, E_INTEGER,
                                  E_FROM_ITEM,  E_TABLE_NAME, E_FROM_ITEM,  E_TABLE_NAME, E_INTEGER,
                                  E_COLUMN,     E_INTEGER,    E_SELECT,     E_NULL};
    EXPECT_EQ(v.types, want);
}

TEST(ParseVisitor, WindowOfACall) {
    // f(a) OVER (PARTITION BY p ORDER BY o ROWS BETWEEN 1 PRECEDING AND 2
    // FOLLOWING): arguments, ORDER BY, PARTITION BY, then both offsets.
    TreeBuilder b;
    // Each position gets a different leaf type, so the resulting type list identifies the
    // position: E_COLUMN is the name, E_NULL the argument, E_TRUE the ordering, E_FALSE the
    // partition, and E_INTEGER and E_DEFAULT the two frame offsets.
    pa_Call *call = b.make<pa_Call>(E_FUNC);
    call->name = b.leaf(E_COLUMN);
    call->args = b.list({b.leaf(E_NULL)});
    pa_Window *w = b.record<pa_Window>(PA_TAG_WINDOW);
    w->order_by = b.order(b.leaf(E_TRUE));
    w->partition_by = b.list({b.leaf(E_FALSE)});
    pa_WindowFrame *f = b.record<pa_WindowFrame>(PA_TAG_WINDOW_FRAME);
    f->start_offset = b.integer(1);
    f->end_offset = b.leaf(E_DEFAULT);
    w->frame = f;
    call->window = w;
    NodeOnly v;
    ParseTreeAccept(call, &v);
    EXPECT_EQ(v.types,
              (std::vector<uint32_t>{E_FUNC, E_COLUMN, E_NULL, E_TRUE, E_FALSE, E_INTEGER, E_DEFAULT}));
}

// Covers the child order of UPDATE and INSERT, again with distinct leaf types as position markers.
TEST(ParseVisitor, StatementBlocks) {
    TreeBuilder b;
    pa_Update *u = b.make<pa_Update>(E_UPDATE);
    u->table = b.leaf(E_TABLE_NAME);
    u->verify_values = b.list({b.integer(1)});
    u->predicates = b.list({b.leaf(E_TRUE)});
    u->set_items = reinterpret_cast<pa_List *>(b.set_item(b.leaf(E_COLUMN), b.leaf(E_NULL)));
    u->order_by = reinterpret_cast<pa_List *>(b.order(b.leaf(E_FALSE)));
    NodeOnly v;
    ParseTreeAccept(u, &v);
    // The SET item contributes its value, E_NULL, but not its target: the E_COLUMN given to
    // set_item is absent from the list.
    EXPECT_EQ(v.types, (std::vector<uint32_t>{E_UPDATE, E_TABLE_NAME, E_INTEGER, E_TRUE, E_NULL, E_FALSE}));

    pa_Insert *ins = b.make<pa_Insert>(E_INSERT);
    ins->table = b.leaf(E_TABLE_NAME);
    ins->query = b.leaf(E_SELECT);
    ins->columns = b.list({b.leaf(E_COLUMN)});
    ins->values = b.list({b.leaf(E_DEFAULT)});
    NodeOnly w;
    ParseTreeAccept(ins, &w);
    EXPECT_EQ(w.types, (std::vector<uint32_t>{E_INSERT, E_TABLE_NAME, E_SELECT, E_COLUMN, E_DEFAULT}));
}

// With the stack short, the walk raises the stack error instead of leaving
// out the rest of the tree unnoticed.
TEST(ParseVisitor, ShortStackRaisesTheStackError) {
    TreeBuilder b;
    pa_Node *deep = b.integer(0);
    // 5000 negations over one integer make 5001 nodes, nested deeply enough that a recursive walk
    // exhausts a 64 KiB stack.
    for (int i = 0; i < 5000; ++i) deep = b.unary(E_NEG, deep);
    ShortStack short_stack(64 * 1024);
    a_request req;
    {
        RequestScope scope(&req);
        NodeOnly v;
        ParseTreeAccept(deep, &v);
        EXPECT_EQ(err_current_index(), 244);
        // Fewer than 5001 nodes shows that the walk stopped early, which is why the error has to
        // be raised.
        EXPECT_LT(v.types.size(), 5001u);
        // The pending error must go first, or the ERR_SUCCESS check after the second walk would
        // still see 244.
        err_clear();
        // Raising the size on the same task lets the same tree be walked in full, so the limit,
        // not the tree, caused the first error.
        short_stack.task->stack_size = 64 * 1024 * 1024;
        NodeOnly full;
        ParseTreeAccept(deep, &full);
        EXPECT_EQ(err_current_index(), ERR_SUCCESS);
        EXPECT_EQ(full.types.size(), 5001u);
    }
}

// Type 200 belongs to no node. It must not fall through to VisitLeaf as an ordinary leaf: nothing
// is recorded and ERR_FATAL is pending.
TEST(ParseVisitor, UnknownTypeIsAnInternalError) {
    pa_Node n{};
    n.type = 200;
    a_request req;
    RequestScope scope(&req);
    Recorder r;
    ParseTreeAccept(&n, &r);
    ParseTreeVisitChildren(&n, &r);
    EXPECT_TRUE(r.seen.empty());
    EXPECT_EQ(err_current_index(), ERR_FATAL);
}

}  // namespace
