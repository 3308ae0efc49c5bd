// The placement test over parsed queries: where a conjunct can be evaluated
// in a FROM tree, whether an expression refers to a subtree, and whether a
// block needs the full placement pass (several tables, subqueries, or a
// conjunct that a single scan of its one table cannot evaluate).
//
// The parser leaves names unbound; `bind` below does the part of resolution
// these tests need: each qualified name is bound to the table reference of
// that correlation name in the nearest block that has one (a derived table's
// column becomes a view column standing for the body's select item of that
// name), every block passed on the way is marked correlated, and each
// subquery joins its enclosing block's subquery list.
#include <gtest/gtest.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "engine/parser/parse_nodes.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/semantic/node_utils.h"
#include "engine/semantic/parse_visitor.h"
#include "engine/semantic/placement.h"
#include "engine/semantic/scope_links.h"
#include "tests/engine/parser/parse_support.h"
#include "tests/engine/semantic/semantic_support.h"

namespace {

// The table-name records of a FROM tree, without entering derived bodies.
void from_tables(pa_Node *n, std::vector<pa_TableName *> *out) {
    if (n == nullptr) return;
    if (n->type == E_FROM_ITEM) {
        pa_Node *t = static_cast<pa_FromItem *>(n)->table;
        if (t != nullptr && t->type == E_TABLE_NAME) out->push_back(static_cast<pa_TableName *>(t));
        return;
    }
    if (n->type == E_GROUP) return from_tables(static_cast<pa_Block *>(n)->input, out);
    if (pa_node_class(n->type) != PA_CLASS_JOIN) return;
    for (pa_Node *c = static_cast<pa_Block *>(n)->input; c != nullptr; c = sem_next_of(c)) from_tables(c, out);
}

pa_Node *body_item(pa_TableName *t, const char *name) {
    pa_Node *q = t->derived_query;
    if (q == nullptr || q->type != E_SELECT) return nullptr;
    for (pa_List *l = static_cast<pa_Select *>(q)->select_list; l != nullptr; l = l->next) {
        pa_Node *item = static_cast<pa_Node *>(l->item);
        if (item->type == E_ALIAS && static_cast<pa_Alias *>(item)->alias_name != nullptr &&
            strcasecmp(static_cast<pa_Alias *>(item)->alias_name, name) == 0)
            return item;
    }
    return nullptr;
}

class Binder : public ParseTreeBaseVisitor {
public:
    Binder() : ParseTreeBaseVisitor(0) {}
    void VisitNode(pa_Node *node) override {
        // t.a reads as a member of t whose target is the qualified name.
        if (node->type == E_MEMBER) {
            ParseTreeAccept(static_cast<pa_Member *>(node)->target, this);
            return;
        }
        if (node->type == E_COLUMN) bind(static_cast<pa_ColumnRef *>(node), node);
        if (node->type == E_SELECT) register_subquery(static_cast<pa_Select *>(node));
        if (node->type == E_VIEW_COLUMN) return;  // its target is walked where it stands
        ParseTreeVisitChildren(node, this);
    }

private:
    static void bind(pa_ColumnRef *c, pa_Node *at) {
        std::vector<pa_Block *> passed;
        for (pa_Node *up = GetEnclosingNode(at); up != nullptr; up = GetEnclosingNode(up)) {
            if (up->type != E_SELECT) continue;
            std::vector<pa_TableName *> tables;
            from_tables(static_cast<pa_Block *>(up)->input, &tables);
            for (pa_TableName *t : tables) {
                const char *corr = t->correlation != nullptr ? t->correlation : t->table_name;
                if (c->qualifier != nullptr && strcasecmp(corr, c->qualifier) != 0) continue;
                if (c->qualifier == nullptr && t != tables[0]) continue;
                c->table = t;
                c->ref_flags = uint8_t(c->ref_flags & ~PA_REF_UNRESOLVED);
                if ((t->ref_flags & PA_TREF_BODY) != 0) {
                    c->type = E_VIEW_COLUMN;
                    c->ref_flags = uint8_t(c->ref_flags & ~PA_REF_MATERIALISED);
                    c->target = body_item(t, c->name);
                }
                for (pa_Block *b : passed) b->block_flags |= 0x10;
                return;
            }
            passed.push_back(static_cast<pa_Block *>(up));
        }
    }
    static void register_subquery(pa_Select *s) {
        for (pa_Node *up = GetEnclosingNode(s); up != nullptr; up = GetEnclosingNode(up)) {
            if (up->type == E_TABLE_NAME) return;  // a derived table's body
            if (up->type != E_SELECT) continue;
            pa_Select *holder = static_cast<pa_Select *>(up);
            pa_Node **tail = &holder->subqueries;
            for (; *tail != nullptr; tail = &static_cast<pa_Block *>(*tail)->next_subquery)
                if (*tail == s) return;
            *tail = s;
            s->enclosing_block = holder;
            return;
        }
    }
};

struct Query {
    ParseRun run;
    AnnotationContext ctx;
    a_request req;
    RequestScope scope{&req};
    pa_Select *select = nullptr;

    explicit Query(const std::string &text) : run(text, 0) {
        EXPECT_TRUE(run.ok()) << text;
        if (!run.ok()) return;
        ctx.heap = run.heap.owner();
        select = static_cast<pa_Select *>(run.root->record);
        EXPECT_EQ(select->type, uint32_t(E_SELECT)) << text;
        EXPECT_EQ(LinkScopes(&ctx, select, nullptr), 1) << text;
        Binder binder;
        ParseTreeAccept(select, &binder);
    }
    // The first subquery block (depth first) of the statement's outer block.
    pa_Select *inner() const { return static_cast<pa_Select *>(select->subqueries); }
    pa_Node *conjunct(pa_Select *s, size_t i) const {
        pa_List *l = s->predicates;
        for (; i > 0 && l != nullptr; --i) l = l->next;
        return l != nullptr ? static_cast<pa_Node *>(l->item) : nullptr;
    }
};

// The parser gives a WHERE (or HAVING) as one condition; the conjunct lists
// the placement passes see hold its AND operands, each linked under the
// list's holder.
void split_ands(AnnotationContext *ctx, pa_Block *holder) {
    if (holder == nullptr || holder->predicates == nullptr) return;
    std::vector<pa_Node *> parts, todo{static_cast<pa_Node *>(holder->predicates->item)};
    while (!todo.empty()) {
        pa_Node *n = todo.back();
        todo.pop_back();
        if (n == nullptr) continue;
        if (n->type == E_AND) {
            for (pa_Node *side : {static_cast<pa_Binary *>(n)->right, static_cast<pa_Binary *>(n)->left}) {
                RemoveScopeLink(ctx, side, n);
                todo.push_back(side);
            }
            RemoveScopeLink(ctx, n, GetEnclosingNode(n));
        } else {
            parts.push_back(n);
        }
    }
    pa_List *l = nullptr;
    for (pa_Node *p : parts) {
        l = pa_list_append_one(l, pa_list_cell(ctx->heap, p, 0));
        if (GetEnclosingNode(p) != holder) AddScopeLink(ctx, p, holder);
    }
    holder->predicates = l;
}

pa_FromItem *item_named(pa_Node *from, const char *name) {
    std::vector<pa_TableName *> tables;
    from_tables(from, &tables);
    for (pa_TableName *t : tables) {
        const char *corr = t->correlation != nullptr ? t->correlation : t->table_name;
        if (strcasecmp(corr, name) == 0) return static_cast<pa_FromItem *>(GetEnclosingNode(t));
    }
    return nullptr;
}

// A conjunct's columns against FROM nodes: placed where all its columns of
// the tree are, outer references ignored; independence of a subtree.
TEST(Placement, ColumnsDecideWhereAConjunctCanGo) {
    Query q(
        "SELECT 1 FROM o WHERE EXISTS (SELECT 1 FROM t JOIN u ON t.a = u.a LEFT OUTER JOIN w ON u.b = w.b "
        "WHERE t.x > o.x AND u.y < w.y AND t.z + u.z > 0)");
    pa_Select *s = q.inner();
    ASSERT_NE(s, nullptr);
    pa_Node *where = q.conjunct(s, 0);
    ASSERT_EQ(where->type, uint32_t(E_AND));
    // ((t.x > o.x AND u.y < w.y) AND t.z + u.z > 0)
    pa_Node *t_only = static_cast<pa_Binary *>(static_cast<pa_Binary *>(where)->left)->left;
    pa_Node *u_w = static_cast<pa_Binary *>(static_cast<pa_Binary *>(where)->left)->right;
    pa_Node *t_u = static_cast<pa_Binary *>(where)->right;
    pa_Node *root = s->input;
    pa_Node *outer_join = root, *inner_join = static_cast<pa_Block *>(root)->input;
    ASSERT_EQ(pa_node_class(inner_join->type), PA_CLASS_JOIN);
    pa_Node *t = item_named(root, "t"), *u = item_named(root, "u"), *w = item_named(root, "w");
    ASSERT_TRUE(t && u && w);
    struct Case {
        const char *what;
        pa_Node *conjunct, *target;
        int placeable;
    } cases[] = {
        {"t.x > o.x at t (the outer o does not count)", t_only, t, 1}, {"t.x > o.x at u", t_only, u, 0},
        {"t.x > o.x at the inner join", t_only, inner_join, 1},        {"t.x > o.x at the root", t_only, outer_join, 1},
        {"u.y < w.y at the inner join", u_w, inner_join, 0},           {"u.y < w.y at w", u_w, w, 0},
        {"u.y < w.y at the outer join", u_w, outer_join, 1},           {"t.z + u.z > 0 at t", t_u, t, 0},
        {"t.z + u.z > 0 at the inner join", t_u, inner_join, 1},       {"t.z + u.z > 0 at the block", t_u, s, 1},
    };
    for (const Case &c : cases) EXPECT_EQ(CanPlaceAt(&q.ctx, c.conjunct, root, c.target), c.placeable) << c.what;
    // Against the outer block's FROM tree every column of the inner tree is
    // an outer reference: placeable anywhere there.
    EXPECT_EQ(CanPlaceAt(&q.ctx, u_w, q.select->input, q.select->input), 1);

    EXPECT_EQ(IsIndependentOf(t_only, u), 1);
    EXPECT_EQ(IsIndependentOf(t_only, t), 0);
    EXPECT_EQ(IsIndependentOf(t_only, q.select->input), 0) << "o.x is a column of the outer FROM tree";
    EXPECT_EQ(IsIndependentOf(u_w, inner_join), 0);
    EXPECT_EQ(IsIndependentOf(u_w, t), 1);
    // The EXISTS refers to o through its correlated subquery; the outer
    // FROM tree's o is not under the inner block.
    pa_Node *exists = q.conjunct(q.select, 0);
    EXPECT_EQ(IsIndependentOf(exists, q.select->input), 0);
    EXPECT_EQ(IsIndependentOf(exists, s), 0) << "the subquery's own columns";
    EXPECT_EQ(IsIndependentOf(t_only, s->input), 0);
    EXPECT_FALSE(err_pending());
}

// Subqueries in a conjunct: correlated ones never move; uncorrelated ones
// only to a node whose marker matches and under which a table reference
// carries it.
TEST(Placement, SubqueriesMoveOnlyToTheirLocation) {
    Query q(
        "SELECT 1 FROM t, u WHERE t.a > (SELECT max(v.a) FROM v) AND u.b < (SELECT max(x.b) FROM x WHERE x.c = "
        "u.c)");
    pa_Select *s = q.select;
    pa_Node *where = q.conjunct(s, 0);
    pa_Node *plain = static_cast<pa_Binary *>(where)->left, *correlated = static_cast<pa_Binary *>(where)->right;
    pa_Block *root = static_cast<pa_Block *>(s->input);
    pa_Block *t = item_named(root, "t"), *u = item_named(root, "u");
    pa_Block *sub = static_cast<pa_Block *>(static_cast<pa_Binary *>(plain)->right);
    ASSERT_EQ(sub->type, uint32_t(E_SELECT));
    EXPECT_EQ(CanPlaceAt(&q.ctx, plain, root, t), 1) << "no location pass yet: every marker 0";
    EXPECT_EQ(CanPlaceAt(&q.ctx, plain, root, u), 0) << "t.a is not under u";
    EXPECT_EQ(CanPlaceAt(&q.ctx, correlated, root, u), 0) << "correlated";
    EXPECT_EQ(CanPlaceAt(&q.ctx, correlated, root, root), 0) << "correlated, even at the root";
    struct Case {
        int32_t subquery, target, t_item, u_item;
        int placeable;
    } cases[] = {
        {5, 5, 5, 7, 1},    // same marker, and t carries it
        {5, 7, 5, 7, 0},    // the target's marker differs
        {-2, -2, 5, 7, 0},  // a mixed subquery never moves
        {5, -2, 5, 7, 1},   // a mixed target: some table under it has 5
        {9, -2, 5, 7, 0},   // ... and none has 9
    };
    for (const Case &c : cases) {
        sub->location = c.subquery;
        root->location = c.target;
        t->location = c.t_item;
        u->location = c.u_item;
        EXPECT_EQ(CanPlaceAt(&q.ctx, plain, root, root), c.placeable)
            << c.subquery << " at " << c.target << " over " << c.t_item << "," << c.u_item;
    }
    EXPECT_EQ(HasLocation(root, 7), 1);
    EXPECT_EQ(HasLocation(t, 7), 0);
    EXPECT_EQ(HasLocation(s, 5), 1);
}

struct BlockCase {
    const char *text;
    int needs;
    const char *why;
};

// One table and conjuncts a scan of it can evaluate: 0; everything else 1.
// The block tested is the EXISTS subquery when there is one, else the query.
TEST(Placement, BlockNeedsFullPlacement) {
    const BlockCase cases[] = {
        {"SELECT 1 FROM t WHERE t.a > 1 AND t.b LIKE 'x%' AND t.c BETWEEN 1 AND 5 AND t.d <> 2", 0,
         "comparisons over one table"},
        {"SELECT 1 FROM t", 0, "no conjunct"},
        {"SELECT 1 FROM t WHERE t.a + 1 > 2", 0, "only column operands are tested"},
        {"SELECT t.a FROM t WHERE t.b >= 1 GROUP BY t.a HAVING t.a <= 5", 0, "HAVING, then the grouped WHERE"},
        {"SELECT 1 FROM t, u WHERE t.a > u.a", 1, "two tables"},
        {"SELECT 1 FROM t JOIN u ON t.a < u.a", 1, "two tables joined"},
        {"SELECT 1 FROM t WHERE t.a > (SELECT max(u.a) FROM u)", 1, "a subquery"},
        {"SELECT 1 FROM t WHERE t.a = 1", 1, "an equality is not among the comparisons tested per operand"},
        {"SELECT 1 FROM t WHERE t.a IS NULL", 1, "another conjunct type over the block"},
        {"SELECT 1 FROM t WHERE t.a > 1 OR t.b > 2", 1, "a disjunction over the block"},
        {"SELECT t.a FROM t WHERE t.b = 1 GROUP BY t.a", 1, "the grouped WHERE is the input's list"},
        {"SELECT 1 FROM o WHERE EXISTS (SELECT 1 FROM t WHERE t.a > o.a AND t.b LIKE o.b)", 0,
         "outer references do not count"},
        {"SELECT 1 FROM o WHERE EXISTS (SELECT 1 FROM t WHERE o.a = 5)", 0,
         "a conjunct that does not refer to the block"},
        {"SELECT 1 FROM o WHERE EXISTS (SELECT 1 FROM t WHERE t.a = o.a)", 1, "a correlation equality"},
        // The derived table's column stands for a correlated subquery of its
        // body: the comparison's column operand cannot be placed.
        {"SELECT 1 FROM o WHERE EXISTS (SELECT 1 FROM (SELECT (SELECT max(u.x) FROM u WHERE u.k = o.k) AS m "
         "FROM v) AS d WHERE d.m > 5)",
         1, "a view column over a correlated subquery"},
        {"SELECT 1 FROM o WHERE EXISTS (SELECT 1 FROM (SELECT (SELECT max(u.x) FROM u) AS m FROM v) AS d "
         "WHERE d.m > 5)",
         0, "a view column over an uncorrelated subquery"},
    };
    for (const BlockCase &c : cases) {
        Query q(c.text);
        ASSERT_NE(q.select, nullptr) << c.text;
        bool nested = strstr(c.text, "EXISTS") != nullptr;
        pa_Select *block = nested ? q.inner() : q.select;
        ASSERT_NE(block, nullptr) << c.text;
        split_ands(&q.ctx, block);
        if (block->input != nullptr && block->input->type == E_GROUP)
            split_ands(&q.ctx, static_cast<pa_Block *>(block->input));
        EXPECT_EQ(BlockNeedsFullPlacement(&q.ctx, block), c.needs) << c.why << ": " << c.text;
        EXPECT_FALSE(err_pending()) << c.text;
    }
    // A materialised view column is tested as a column of its derived table.
    Query q(
        "SELECT 1 FROM o WHERE EXISTS (SELECT 1 FROM (SELECT (SELECT max(u.x) FROM u WHERE u.k = o.k) AS m "
        "FROM v) AS d WHERE d.m > 5)");
    pa_Select *block = q.inner();
    pa_ColumnRef *m = static_cast<pa_ColumnRef *>(
        static_cast<pa_Member *>(static_cast<pa_Binary *>(q.conjunct(block, 0))->left)->target);
    ASSERT_EQ(m->type, uint32_t(E_VIEW_COLUMN));
    m->ref_flags |= PA_REF_MATERIALISED;
    EXPECT_EQ(BlockNeedsFullPlacement(&q.ctx, block), 0);
    // Only a SELECT block can be placed whole.
    EXPECT_EQ(BlockNeedsFullPlacement(&q.ctx, block->input), 1);
}

// With the stack short the test raises the stack error and places nothing.
TEST(Placement, ShortStackRaisesTheStackError) {
    Query q("SELECT 1 FROM t WHERE t.a > 1");
    pa_Node *conjunct = q.conjunct(q.select, 0);
    {
        ShortStack short_stack(SEM_STACK_RESERVE);
        EXPECT_EQ(CanPlaceAt(&q.ctx, conjunct, q.select, q.select), 0);
    }
    EXPECT_EQ(err_current_index(), 244);
    err_clear();
    {
        ShortStack short_stack(SEM_STACK_RESERVE);
        EXPECT_EQ(BlockNeedsFullPlacement(&q.ctx, q.select), 0) << "0 with the error pending";
    }
    EXPECT_EQ(err_current_index(), 244);
    err_clear();
}

}  // namespace
