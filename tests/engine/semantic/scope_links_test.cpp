/*
 * Checks the links that tie an expression node to the nodes enclosing it, and the helpers that
 * read meaning from those links. Each test builds nodes with a TreeBuilder and points the
 * context's heap at the builder's owner before the first call that takes the context. Building a
 * leaf links it to nothing, so the tests add upward links themselves and then query them. The same
 * links drive the search for a query block, the truth context of a predicate and the upward skip
 * over wrappers. List, name-length and downward-unwrapping helpers are checked alongside.
 */
#include "engine/semantic/scope_links.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/semantic/node_utils.h"
#include "tests/engine/semantic/semantic_support.h"

namespace {

TEST(ScopeLinks, AddRemoveMoveKeepOneCellPerEnclosingNode) {
    TreeBuilder b;
    AnnotationContext ctx;
    ctx.heap = b.heap.owner();
    pa_Node *n = b.integer(1), *a = b.leaf(E_ADD), *bb = b.leaf(E_SUB), *c = b.leaf(E_MUL);
    EXPECT_EQ(AddScopeLink(&ctx, n, a), 1);
    EXPECT_EQ(AddScopeLink(&ctx, n, a), 0);
    EXPECT_EQ(pa_list_length(n->scope), 1u);
    // The result does not say whether a cell was added: this returns 0, yet bb is now linked and
    // has become the nearest enclosing node.
    EXPECT_EQ(AddScopeLink(&ctx, n, bb), 0);
    EXPECT_EQ(GetEnclosingNode(n), bb);
    EXPECT_EQ(NextEnclosingNode(n, nullptr), bb);
    // The walk runs from newest to oldest, null to bb to a, then null. A node that was never
    // linked, such as c, also yields null, so null alone does not prove the end was reached.
    EXPECT_EQ(NextEnclosingNode(n, bb), a);
    EXPECT_EQ(NextEnclosingNode(n, a), nullptr);
    EXPECT_EQ(NextEnclosingNode(n, c), nullptr);
    EXPECT_EQ(RemoveScopeLink(&ctx, n, bb), 1);
    EXPECT_EQ(GetEnclosingNode(n), a);
    EXPECT_EQ(RemoveScopeLink(&ctx, n, bb), 0);
    EXPECT_EQ(MoveScopeLink(&ctx, n, a, c), 1);
    EXPECT_EQ(GetEnclosingNode(n), c);
    EXPECT_EQ(pa_list_length(n->scope), 1u);
    // a was already replaced by c, so the move reports 0, but bb is still linked and the length
    // grows from 1 to 2.
    EXPECT_EQ(MoveScopeLink(&ctx, n, a, bb), 0);
    EXPECT_EQ(pa_list_length(n->scope), 2u);
    ClearScopeLinks(&ctx, n);
    EXPECT_EQ(n->scope, nullptr);
    EXPECT_EQ(GetEnclosingNode(nullptr), nullptr);
    EXPECT_EQ(AddScopeLink(&ctx, nullptr, a), 1);
    EXPECT_EQ(RemoveScopeLink(&ctx, nullptr, a), 0);
    EXPECT_EQ(MoveScopeLink(&ctx, nullptr, a, c), 0);

    // The nearest enclosing statement or SELECT block.
    pa_Node *sel = b.leaf(E_SELECT), *upd = b.leaf(E_UPDATE);
    AddScopeLink(&ctx, n, a);
    AddScopeLink(&ctx, a, sel);
    AddScopeLink(&ctx, sel, upd);
    // The search starts above the given node, which is why sel yields upd rather than itself.
    EXPECT_EQ(EnclosingQueryBlock(n), sel);
    EXPECT_EQ(EnclosingQueryBlock(sel), upd);
    EXPECT_EQ(EnclosingQueryBlock(upd), nullptr);
}

TEST(ScopeLinks, ListsNamesAndTruthWrappers) {
    TreeBuilder b;
    AnnotationContext ctx;
    ctx.heap = b.heap.owner();
    pa_Node *x = b.integer(1), *y = b.integer(2), *z = b.integer(3);
    pa_List *l = ListConcat(b.list({x}), b.list({y, z}));
    EXPECT_EQ(pa_list_length(l), 3u);
    EXPECT_EQ(ListContains(l, z), 1);
    EXPECT_EQ(ListContains(l, nullptr), 0);
    EXPECT_EQ(ListConcat(nullptr, l), l);

    // Equivalence, not identity: b + a is in a list holding a + b; b - a is
    // not in one holding a - b; IN lists never match.
    static char name_a[] = "a", name_b[] = "b";
    pa_Node *col_a = b.column(name_a), *col_b = b.column(name_b);
    pa_List *exprs = b.list({b.binary(E_ADD, col_a, col_b), b.binary(E_SUB, col_a, col_b)});
    // Fresh column nodes are built here so that a pointer comparison could not produce the match.
    EXPECT_EQ(ListContainsEquivalent(&ctx, exprs, b.binary(E_ADD, b.column(name_b), b.column(name_a))), 1);
    EXPECT_EQ(ListContainsEquivalent(&ctx, exprs, b.binary(E_SUB, b.column(name_a), b.column(name_b))), 1);
    EXPECT_EQ(ListContainsEquivalent(&ctx, exprs, b.binary(E_SUB, b.column(name_b), b.column(name_a))), 0);
    EXPECT_EQ(ListContainsEquivalent(&ctx, nullptr, col_a), 0);
    pa_InList *in[2];
    for (pa_InList *&i : in) {
        i = b.make<pa_InList>(E_IN);
        i->operand = col_a;
        i->values = b.list({b.integer(1)});
    }
    // Both nodes share col_a and hold an equal value list, so the mismatch does not come from
    // their contents.
    EXPECT_EQ(ListContainsEquivalent(&ctx, b.list({in[0]}), in[1]), 0);
    EXPECT_EQ(ListConcat(l, nullptr), l);

    pa_Node *inner = b.leaf(E_EQ);
    pa_Node *wrapped = b.unary(E_NOT, b.unary(E_PAREN, b.binary(E_ESTIMATE, inner, b.integer(50))));
    // NOT is stripped along with the parentheses and the estimate, so the node returned does not
    // carry the polarity of the whole expression.
    EXPECT_EQ(SkipTruthWrappers(wrapped), inner);
    EXPECT_EQ(SkipTruthWrappers(nullptr), nullptr);

    a_request req;
    RequestScope scope(&req);
    // 128 characters is the longest accepted name; 129 is the first to fail.
    std::string ok(128, 'n'), too_long(129, 'n');
    EXPECT_EQ(CheckNameLength(&ctx, ok.c_str()), 1);
    EXPECT_EQ(CheckNameLength(&ctx, nullptr), 1);
    // Must run before the overlong name, because it shows that the two accepted inputs recorded no
    // error.
    EXPECT_EQ(err_current_index(), ERR_SUCCESS);
    EXPECT_EQ(CheckNameLength(&ctx, too_long.c_str()), 0);
    EXPECT_EQ(err_current_index(), 567);
}

}  // namespace

namespace {

// Chains nodes upwards: each node's enclosing node is the next one.
void chain_up(AnnotationContext *ctx, std::initializer_list<pa_Node *> nodes) {
    // Null until the first node has been seen, so an empty or one-node list adds no link.
    pa_Node *below = nullptr;
    for (pa_Node *n : nodes) {
        if (below != nullptr) AddScopeLink(ctx, below, n);
        below = n;
    }
}

TEST(NodeUtils, TruthContextFromEnclosingNodes) {
    TreeBuilder b;
    AnnotationContext ctx;
    ctx.heap = b.heap.owner();
    // A NOT below the IS test swaps 1 and 2, and a NOT above it adds 3. For NOT, IS_FALSE, NOT:
    // IS_FALSE alone gives 1, the inner NOT makes it 2, and the outer one makes it 5. Paired NOTs
    // with no IS test between them cancel, while a NOT above IF leaves 3 unchanged.
    const struct {
        std::vector<uint32_t> above;  // enclosing nodes, innermost first
        int want;
    } cases[] = {
        {{}, 2},
        {{E_SELECT}, 2},
        {{E_NOT, E_SELECT}, 1},
        {{E_PAREN, E_NOT, E_ESTIMATE, E_NOT, E_LEFT_JOIN}, 2},
        {{E_AND, E_NOT}, 1},
        {{E_IS_TRUE}, 2},
        {{E_IS_TRUE, E_NOT}, 5},
        {{E_IS_TRUE, E_PAREN, E_NOT}, 5},
        {{E_NOT, E_IS_TRUE}, 1},
        {{E_NOT, E_IS_TRUE, E_NOT}, 4},
        {{E_IS_FALSE}, 1},
        {{E_IS_FALSE, E_NOT}, 4},
        {{E_NOT, E_IS_FALSE, E_NOT}, 5},
        {{E_IS_UNKNOWN, E_SELECT}, 3},
        {{E_IS_UNKNOWN, E_NOT}, 6},
        {{E_IF, E_NOT}, 3},
        {{E_KEY_JOIN, E_NOT, E_SELECT}, 1},
    };
    for (auto &c : cases) {
        pa_Node *pred = b.leaf(E_EQ);
        pa_Node *below = pred;
        for (uint32_t t : c.above) {
            pa_Node *up = b.leaf(t);
            chain_up(&ctx, {below, up});
            below = up;
        }
        std::string path;
        for (uint32_t t : c.above) path += std::to_string(t) + " ";
        EXPECT_EQ(TruthContext(pred), c.want) << path;
    }
    pa_Node *p = b.leaf(E_PAREN), *e = b.leaf(E_ESTIMATE), *top = b.leaf(E_OR);
    chain_up(&ctx, {p, e, top});
    EXPECT_EQ(FirstNonWrapperUpward(p), top);
    // The starting node is tested too, so a node that is not a wrapper returns itself.
    EXPECT_EQ(FirstNonWrapperUpward(top), top);
    EXPECT_EQ(FirstNonWrapperUpward(e), top);
    pa_Node *lone = b.leaf(E_PAREN);
    // A wrapper with nothing above it gives null, which callers must expect.
    EXPECT_EQ(FirstNonWrapperUpward(lone), nullptr);
}

}  // namespace
